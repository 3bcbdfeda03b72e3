"""Type stub of the native extras: the fitting engine and the inverse transforms."""

from typing import Any

import numpy as np
import numpy.typing as npt

OK: int
NOT_CONVERGED: int
SINGULAR: int
NON_FINITE: int
TOO_FEW: int
BELOW_THRESHOLD: int
OVERFLOW: int
INVALID_START: int
RATE_ZERO: int
# Name of every status code, for users.
STATUS_NAMES: dict[int, str]

# The decay model's constants (include/quandrel_decay_model.hpp).
MAD_TO_SIGMA: float
SAME_RATE: float
MIN_RATE: float
RATE_RANGE_FACTOR: float

def fit_decays(
    data: npt.ArrayLike,
    times: npt.ArrayLike,
    rates: npt.ArrayLike,
    *,
    binned: bool = False,
    irf: npt.ArrayLike | None = None,
    shift: float = 0.0,
    fit_shift: bool = False,
    background: str = "none",
    background_value: float = 0.0,
    noise: str = "gaussian",
    weights: npt.ArrayLike | None = None,
    shared: bool = False,
    max_iterations: int = 200,
    step_tolerance: float = 1e-11,
    min_counts: float = 0.0,
    threads: int = 0,
    window: tuple[int, int] | None = None,
    nonnegative: bool = False,
    model_values: bool = False,
) -> dict[str, Any]: ...
def evaluate(
    times: npt.ArrayLike,
    rates: npt.ArrayLike,
    amplitudes: npt.ArrayLike,
    *,
    background: float = 0.0,
    binned: bool = False,
    irf: npt.ArrayLike | None = None,
    shift: float = 0.0,
) -> npt.NDArray[np.float64]: ...
def basis(
    times: npt.ArrayLike,
    rates: npt.ArrayLike,
    *,
    binned: bool = False,
    irf: npt.ArrayLike | None = None,
    shift: float = 0.0,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

def project(
    data: npt.ArrayLike,
    times: npt.ArrayLike,
    rates: npt.ArrayLike,
    *,
    binned: bool = False,
    irf: npt.ArrayLike | None = None,
    shift: float = 0.0,
    background: str = "none",
    background_value: float = 0.0,
    weights: npt.ArrayLike | None = None,
) -> tuple[npt.NDArray[np.float64], float, float]: ...

# Inverse Laplace transforms (src/engine_module/inversion.cpp).

class InversionPlan:
    @property
    def method(self) -> str: ...
    @property
    def terms(self) -> int: ...
    @property
    def points(self) -> npt.NDArray[np.complex128]: ...
    @property
    def n_groups(self) -> int: ...
    def combine(
        self, values: npt.ArrayLike
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

def inversion_plan(method: str, t: npt.ArrayLike, terms: int = 0, period_factor: float = 2.0) -> InversionPlan: ...
def inversion_terms(method: str) -> tuple[int, int, int, bool]: ...

# Distributions of decay times (src/engine_module/distribution.cpp).

DISTRIBUTION_OK: int
DISTRIBUTION_NON_FINITE: int
DISTRIBUTION_NO_SIGNAL: int
DISTRIBUTION_NOT_CONVERGED: int
DISTRIBUTION_GRID_POINTS: int
DISTRIBUTION_MIN_CORNER_CURVATURE: float

def invert_distributions(
    data: npt.ArrayLike,
    times: npt.ArrayLike,
    decay_times: npt.ArrayLike,
    *,
    binned: bool = False,
    background: bool = False,
    penalty: str = "identity",
    criterion: str = "chi2",
    lambda_: float = 0.0,
    chi2_factor: float = 1.02,
    weights: npt.ArrayLike | None = None,
    max_iterations: int = 0,
    keep_curves: bool = False,
    threads: int = 0,
) -> dict[str, Any]: ...
def distribution_kernel(
    times: npt.ArrayLike, decay_times: npt.ArrayLike, *, binned: bool = False, background: bool = False
) -> npt.NDArray[np.float64]: ...
def distribution_range(times: npt.ArrayLike, *, background: bool = False) -> tuple[float, float]: ...
# Batches of decompositions on native threads (src/engine_module/decomposition.cpp).

class DecompositionRun:
    def __init__(
        self,
        method: str,
        t: npt.ArrayLike,
        signals: npt.ArrayLike,
        cfg_fields: dict[str, Any],
        max_components: int,
        threads: int,
    ) -> None: ...
    def wait(self, timeout: float) -> bool: ...
    def cancel(self) -> None: ...
    @property
    def done(self) -> int: ...
    @property
    def cancelled(self) -> bool: ...
    def result(self) -> tuple[npt.NDArray[np.float64], list[tuple[int, str]]]: ...
