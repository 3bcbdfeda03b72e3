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
# Name of every stop reason (FitRecord.stop): the rule that ended a pixel's iteration.
STOP_NAMES: dict[int, str]

class FitRecord:
    """Results of fit_decays, one row per pixel; every array is read-only."""

    FIELDS: tuple[str, ...]
    @property
    def shared(self) -> bool: ...
    @property
    def rates(self) -> npt.NDArray[np.float64]: ...  # (pixels, K); shared: (K,)
    @property
    def amplitudes(self) -> npt.NDArray[np.float64]: ...  # at t = 0 of the data
    @property
    def amplitude_errors(self) -> npt.NDArray[np.float64]: ...
    @property
    def window_amplitudes(self) -> npt.NDArray[np.float64]: ...  # at window_time
    @property
    def window_amplitude_errors(self) -> npt.NDArray[np.float64]: ...
    @property
    def window_time(self) -> float: ...
    @property
    def background(self) -> npt.NDArray[np.float64]: ...
    @property
    def shift(self) -> npt.NDArray[np.float64]: ...  # (pixels,); shared: 0-d
    @property
    def covariance(self) -> npt.NDArray[np.float64]: ...  # (pixels, m, m) in the order of parameter_names
    @property
    def parameter_names(self) -> tuple[str, ...]: ...
    @property
    def shared_covariance(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def objective(self) -> npt.NDArray[np.float64]: ...
    @property
    def chi2(self) -> npt.NDArray[np.float64]: ...
    @property
    def dof(self) -> int: ...
    @property
    def pixel_dof(self) -> int: ...
    @property
    def total_chi2(self) -> float: ...
    @property
    def iterations(self) -> npt.NDArray[np.int32]: ...
    @property
    def converged(self) -> npt.NDArray[np.bool_]: ...
    @property
    def stop(self) -> npt.NDArray[np.uint8]: ...
    @property
    def status(self) -> npt.NDArray[np.int8]: ...
    @property
    def at_bound(self) -> npt.NDArray[np.uint8]: ...
    @property
    def model(self) -> npt.NDArray[np.float64] | None: ...

# The decay model's constants (include/quandrel_decay_model.hpp).
MAD_TO_SIGMA: float
SAME_RATE: float
LONG_DECAY_SAMPLES: int
# Rounding of an objective in ulps of its terms' scale (the engine's and the order choice's floor).
ROUNDING_ULPS: float

def parameter_count(components: int, *, background: str = "none", fit_shift: bool = False) -> int: ...
def least_squares_weights(values: npt.ArrayLike, *, noise: str) -> npt.NDArray[np.float64] | None: ...
def decay_components(
    amplitudes: npt.ArrayLike, rates: npt.ArrayLike
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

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
) -> FitRecord: ...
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
