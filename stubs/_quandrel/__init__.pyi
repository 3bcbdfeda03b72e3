"""Quandrel (compiled C++ core) — stable Laplace transforms via logarithmic-plane analysis"""

from collections.abc import Callable, Iterable
from typing import Any, SupportsComplex, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import utils as utils

__version__: str

_Real = SupportsFloat | SupportsIndex
_Complex = SupportsComplex | SupportsFloat | SupportsIndex
_RealArray = npt.ArrayLike
_ComplexArray = npt.ArrayLike

class TransformConfig:
    tol: float
    rel_tol: float
    max_levels: int
    t_max: float
    def __init__(self) -> None: ...

class DecomposeConfig:
    wavelet: str
    n_scales: int
    scale_min: float
    scale_max: float
    n_log_points: int
    ridge_threshold: float
    min_ridge_len: int
    noise_sigma: float
    snr_threshold: float
    use_aic: bool
    disable_als: bool
    def __init__(self) -> None: ...

class ExponentialComponent:
    amplitude: float
    rate: float
    decay_time: float
    frequency: float
    phase: float
    significance: float
    log_time: float
    def __init__(self) -> None: ...

def forward(f: Callable[[float], float] | Any, s: _Complex, cfg: TransformConfig = ...) -> complex: ...
def forward_batch(
    f: Callable[[float], float] | Any, s_vals: _ComplexArray, cfg: TransformConfig = ...
) -> list[complex]: ...
def forward_discrete(
    t: _RealArray, f: _RealArray, s_vals: _ComplexArray, cfg: TransformConfig = ...
) -> list[complex]: ...
def inverse_weeks(
    F: Callable[[complex], complex] | Any,
    t_eval: _RealArray,
    sigma: _Real = 0.0,
    b: _Real = 0.0,
    N: SupportsIndex = 64,
    cfg: TransformConfig = ...,
) -> list[float]: ...
def decompose(t: _RealArray, f: _RealArray, cfg: DecomposeConfig = ...) -> list[ExponentialComponent]: ...
def decompose_deflate(
    t: _RealArray,
    f: _RealArray,
    cfg: DecomposeConfig = ...,
    max_components: SupportsIndex = 5,
    energy_tol: _Real = 1e-06,
) -> list[ExponentialComponent]: ...
def reconstruct(components: Iterable[ExponentialComponent], t_eval: _RealArray) -> list[float]: ...
def reconstruct_laplace(components: Iterable[ExponentialComponent], s_eval: _ComplexArray) -> list[complex]: ...
