"""The arguments of `fit` and `fit_many` checked, and the problem they define: the
samples of the fit window and everything the engine needs besides the rates.

Every check is a small `check_*` helper that names the public function the user called
(`caller`, e.g. "quandrel.fit"), so `fit` and `fit_many` refuse the same input with the
same words.
"""

import dataclasses
import math
import sys
import operator
from collections.abc import Sequence
from typing import Any, Literal, SupportsIndex, get_args

import numpy as np
import numpy.typing as npt

from . import _engine
from ._irf import irf_source, on_bins, without_background
from ._pixels import LARGEST_VALUE
from ._timeaxis import regular_times

FloatArray = npt.NDArray[np.float64]

Criterion = Literal["bic", "aic"]
NoiseModel = Literal["gaussian", "poisson"]
Method = Literal["auto", "lm"]

# A decay resolved by the sampling falls by at most e^3 (a factor 20) between two
# neighbouring samples; a faster one is seen in one sample only.
RESOLVED_DECAY_PER_STEP = 3.0
# With a background, a decay slower than this many window lengths is indistinguishable
# from the constant over the window: that is the background's job.
SLOWEST_WINDOWS = 10.0
# The search for each order's minimum runs on at most this many samples (every
# stride-th of a long decay); see `_Problem.search_problem`.
SEARCH_SAMPLES = 2048
# The refinement of the best start to convergence: at most this many steps.
MAX_ITERATIONS = 200


def check_choice(caller: str, name: str, value: object, kind: Any) -> None:
    choices = get_args(kind)
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices[:-1]) + f" or {choices[-1]!r}"
        raise ValueError(f"{caller}: {name} must be {listed}, not {value!r}")


def check_order(caller: str, name: str, value: SupportsIndex) -> int:
    """A number of decays: an integer of at least 1."""
    k = operator.index(value)
    if k < 1:
        raise ValueError(f"{caller}: {name} must be at least 1")
    return k


def as_vector(caller: str, x: npt.ArrayLike, name: str) -> FloatArray:
    try:
        v = np.asarray(x, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"{caller}: {name} must be numbers") from None
    return v


def check_samples(caller: str, t: npt.ArrayLike, f: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """t and f as float vectors of one length, every value finite."""
    tv, fv = as_vector(caller, t, "t"), as_vector(caller, f, "f")
    if tv.size != fv.size:
        raise ValueError(f"{caller}: t and f must have the same length ({tv.size} and {fv.size})")
    if not (np.all(np.isfinite(tv)) and np.all(np.isfinite(fv))):
        raise ValueError(f"{caller}: t and f must be finite")
    return tv, fv


def check_sigma(caller: str, sigma: float | npt.ArrayLike | None, noise: str, n: int) -> FloatArray | None:
    """σ of every sample (None: estimated from the residual)."""
    if sigma is None:
        return None
    if noise == "poisson":
        raise ValueError(f"{caller}: sigma applies to Gaussian noise; Poisson counts carry their own")
    sig = as_vector(caller, sigma, "sigma")
    if sig.size not in (1, n) or not np.all(np.isfinite(sig)) or not np.all(sig > 0):
        raise ValueError(f"{caller}: sigma must be one positive number or one per sample")
    return np.broadcast_to(sig, (n,)).astype(np.float64)


def check_counts(caller: str, f: FloatArray, noise: str) -> None:
    if noise != "poisson":
        return
    if np.any(f < 0) or np.any(f != np.round(f)):
        raise ValueError(f"{caller}: Poisson counts must be non-negative integers")
    # Counts are fitted in their own unit (the deviance is not scale-free): beyond the
    # largest value a fit can square and sum, the residual sums overflow. fit_many gives
    # such a pixel the status "overflow"; Gaussian data of any size are scaled first.
    largest = float(np.max(f)) if f.size else 0.0
    if largest > LARGEST_VALUE:
        raise ValueError(
            f"{caller}: counts beyond {LARGEST_VALUE:g} overflow the sums of a Poisson fit "
            f"(the largest is {largest:.4g}); fit them as noise='gaussian'"
        )


def check_background(caller: str, background: bool | float) -> tuple[str, float]:
    """The engine's background mode ("none", "fit" or "fixed") and the fixed value."""
    # NumPy booleans (scalars and 0-d arrays) are switches like bool, not the number 1.
    if isinstance(background, bool | np.bool_) or (isinstance(background, np.ndarray) and background.dtype == bool
                                                    and background.ndim == 0):
        return ("fit" if background else "none"), 0.0
    try:
        value = float(background)
    except (TypeError, ValueError):
        raise ValueError(f"{caller}: background must be True, False or a number") from None
    if not math.isfinite(value):
        raise ValueError(f"{caller}: a fixed background must be finite")
    return "fixed", value


def check_irf(
    caller: str, irf: Any, irf_shift: bool, irf_background: Any, tv: FloatArray
) -> tuple[FloatArray, FloatArray | None] | None:
    """The IRF as given, (values, times): times None when it is on the bins of t."""
    if irf is None:
        if irf_shift:
            raise ValueError(f"{caller}: irf_shift needs an irf")
        if irf_background is not None:
            raise ValueError(f"{caller}: irf_background needs an irf")
        return None
    return irf_source(caller, irf, tv)


def irf_on_bins(
    caller: str, source: tuple[FloatArray, FloatArray | None], irf_background: float | str | None, bins: FloatArray
) -> FloatArray:
    """The IRF on the uniform, increasing `bins`, its baseline removed as asked. Values
    given on the bins of t must already follow `bins`' order."""
    values, times = source
    values = without_background(caller, values, irf_background)
    if times is not None:
        width = float(bins[-1] - bins[0]) / (bins.size - 1)
        values = on_bins(caller, values, times, float(bins[0]), width, bins.size)
    if not np.sum(values) > 0:
        raise ValueError(f"{caller}: the irf has no positive response on the bins of t")
    return values


def check_range(caller: str, t_range: Any) -> tuple[float | None, float | None]:
    """t_range as (t_min, t_max), each a number or None."""
    if t_range is None:
        return None, None
    message = f"{caller}: t_range must be a pair (t_min, t_max) of numbers or None, not {t_range!r}"
    if isinstance(t_range, str | bytes) or not isinstance(t_range, Sequence | np.ndarray) or len(t_range) != 2:
        raise ValueError(message)
    bounds: list[float | None] = []
    for value in t_range:
        if value is None:
            bounds.append(None)
            continue
        if isinstance(value, str | bytes):
            raise ValueError(message)
        try:
            number = float(value)
        except (TypeError, ValueError):
            raise ValueError(message) from None
        if math.isnan(number):
            raise ValueError(message)
        bounds.append(number)
    return bounds[0], bounds[1]


def check_window(
    caller: str, tv: FloatArray, t_range: tuple[float | None, float | None] | None, with_irf: bool
) -> npt.NDArray[np.bool_]:
    """The samples inside t_range (every one when it is None). With an IRF every bin
    stays in the problem (the convolution runs from the first bin) and the engine
    fits the window only; without one the window's samples alone are the problem."""
    lo_t, hi_t = check_range(caller, t_range)
    inside = np.ones(tv.size, dtype=bool)
    if lo_t is not None:
        inside &= tv >= lo_t
    if hi_t is not None:
        inside &= tv <= hi_t
    return inside


def bin_window(inside_sorted: npt.NDArray[np.bool_]) -> tuple[int, int] | None:
    """(first, stop) of the bins inside the window, in time order; None for all of them."""
    if inside_sorted.all():
        return None
    where = np.flatnonzero(inside_sorted)
    return int(where[0]), int(where[-1]) + 1


@dataclasses.dataclass(frozen=True)
class _Problem:
    """The samples of the window and everything the engine needs besides the rates."""

    t: FloatArray
    f: FloatArray
    weights: FloatArray | None  # 1/σ per sample; None: all ones (σ estimated)
    noise: NoiseModel
    background: str  # "none", "fit" or "fixed"
    background_value: float
    irf: FloatArray | None
    fit_shift: bool
    rate_range: tuple[float, float]  # the rates the samples resolve (start grid)
    slowest_determined: float  # with a background, slower rates are the background's job
    # The window's own units: t is counted from `origin` (the window start; 0 with an
    # IRF, whose model does not depend on where the axis starts) and f, the fixed
    # background and σ are in units of `scale` (a power of two near max|f|, so the
    # division is exact), so neither the time origin nor the units of the data change
    # what the engine sees beyond its amplitudes.
    origin: float = 0.0
    scale: float = 1.0
    t_range: tuple[float, float] = (math.nan, math.nan)  # the first and last time fitted
    # With an IRF: the bins (first, stop) fitted, of t and f that hold every bin; None:
    # every sample of t and f is fitted.
    window: tuple[int, int] | None = None

    @property
    def n(self) -> int:
        """Samples fitted."""
        return int(self.t.size) if self.window is None else self.window[1] - self.window[0]

    @property
    def fitted(self) -> slice:
        """The samples of t and f that are fitted."""
        return slice(None) if self.window is None else slice(*self.window)

    @property
    def f_fitted(self) -> FloatArray:
        return self.f[self.fitted]

    def parameters(self, k: int) -> int:
        return int(_engine.parameter_count(k, background=self.background, fit_shift=self.fit_shift))

    def search_problem(self) -> "_Problem":
        """The problem the starts are searched on: counts as least squares weighted by
        1/√max(f, 1) (variable projection leaves only the rates to search; the deviance
        is minimised from the best start), and of a long decay every stride-th sample, at
        most SEARCH_SAMPLES of them (not with an IRF, whose convolution needs every bin).
        The problem itself when neither applies."""
        search = self
        stride = -(-self.n // SEARCH_SAMPLES)
        if stride > 1 and self.irf is None:
            weights = None if self.weights is None else self.weights[::stride]
            search = dataclasses.replace(self, t=self.t[::stride], f=self.f[::stride], weights=weights)
        if self.noise == "poisson":
            # Weighted on the search's own samples: no array of the full length.
            search = dataclasses.replace(search, noise="gaussian", weights=search._screen_weights())
        return search

    def refine(self, starts: Sequence[Sequence[float]], max_iterations: int = MAX_ITERATIONS) -> _engine.FitRecord:
        """Every start (rows of equal length) refined by the engine in one call."""
        rates = np.asarray(starts, dtype=np.float64)
        data = np.ascontiguousarray(np.broadcast_to(self.f, (rates.shape[0], self.f.size)))
        return _engine.fit_decays(
            data,
            self.t,
            rates,
            binned=self.irf is not None,
            irf=self.irf,
            fit_shift=self.fit_shift,
            background=self.background,
            background_value=self.background_value,
            noise=self.noise,
            weights=self.weights,
            max_iterations=max_iterations,
            # A long decay is fitted on every thread inside the engine (the same bits
            # for any count); the few starts of a short one on one.
            threads=0 if self.n >= _engine.LONG_DECAY_SAMPLES else 1,
            window=self.window,
        )

    def added_residuals(self, base: Sequence[float], candidates: Sequence[float]) -> FloatArray:
        """The weighted residual sum of the linear fit at the rates `base` plus each one
        of `candidates` in turn, all at once: a cheap ranking of starts. Counts are
        weighted by 1/√max(f, 1), a Gaussian approximation that is enough to rank."""
        w = self._screen_weights()[self.fitted]
        columns = [self._basis(base)[self.fitted]] if len(base) else []
        if self.background == "fit":
            columns.append(np.ones((self.n, 1)))
        y = w * (self.f_fitted - (self.background_value if self.background == "fixed" else 0.0))
        candidate_columns = w[:, None] * self._basis(candidates)[self.fitted]
        if columns:
            q = np.linalg.qr(w[:, None] * np.hstack(columns))[0]
            y = y - q @ (q.T @ y)
            candidate_columns = candidate_columns - q @ (q.T @ candidate_columns)
        norms = np.sum(candidate_columns * candidate_columns, axis=0)
        gains = np.zeros(norms.shape)
        kept = norms > 0
        gains[kept] = (candidate_columns[:, kept].T @ y) ** 2 / norms[kept]
        return np.asarray(float(y @ y) - gains, dtype=np.float64)

    def _basis(self, rates: Sequence[float]) -> FloatArray:
        # t is in the window's own origin already (make_problem): no underflow.
        rates_v = np.asarray(rates, dtype=np.float64)
        return np.asarray(_engine.basis(self.t, rates_v, binned=self.irf is not None, irf=self.irf)[0])

    def _screen_weights(self) -> FloatArray:
        # The noise model's own least-squares weights (counts: the engine's start
        # weights), else the user's.
        start = _engine.least_squares_weights(self.f, noise=self.noise)
        if start is not None:
            return start
        return self.weights if self.weights is not None else np.ones(self.f.size)


def make_problem(
    caller: str,
    tv: FloatArray,
    fv: FloatArray,
    sigma: FloatArray | None,
    inside: npt.NDArray[np.bool_],
    noise: NoiseModel,
    background: tuple[str, float],
    irf: tuple[FloatArray, FloatArray | None] | None,
    irf_background: float | str | None,
    irf_shift: bool,
) -> _Problem:
    """The problem of the samples inside the window, sorted by time; with an IRF on the
    uniform bins the times stand for."""
    n = int(np.count_nonzero(inside))
    if n < 4:
        raise ValueError(f"{caller}: need at least 4 samples in the window, got {n}")
    bins: tuple[int, int] | None = None
    window: npt.NDArray[np.intp] | slice
    fitted: npt.NDArray[np.intp] | slice
    if irf is None and n == tv.size and bool(np.all(tv[1:] >= tv[:-1])):
        # Every sample, already in time order: views, not copies (long decays).
        window = fitted = slice(None)
    else:
        order_t = np.argsort(tv, kind="stable")
        # With an IRF every bin stays (the convolution runs from the first) and the
        # engine fits the window's bins; without one the window's samples are the problem.
        bins = bin_window(inside[order_t]) if irf is not None else None
        window = order_t if bins is not None else order_t[inside[order_t]]
        fitted = window if bins is None else window[bins[0] : bins[1]]
    tw, fw = tv[window], fv[window]
    weights = None if sigma is None else 1.0 / sigma[window]
    irf_v = None
    if irf is not None:
        tw = regular_times(caller, tw)
        values, times = irf
        # Values on the bins of t follow the bins' order, as t and f.
        irf_v = irf_on_bins(caller, (values[window] if times is None else values, times), irf_background, tw)
    t_fit = tw if bins is None else tw[bins[0] : bins[1]]
    spacing = np.diff(t_fit)
    spacing = spacing[spacing > 0]
    if spacing.size == 0:
        raise ValueError(f"{caller}: the samples need at least two distinct times")
    length = float(t_fit[-1] - t_fit[0])
    fastest = RESOLVED_DECAY_PER_STEP / float(spacing.min())
    slowest = 1.0 / (SLOWEST_WINDOWS * length)
    bg_mode, bg_value = background
    origin = 0.0 if irf_v is not None else float(tw[0])
    scale = data_scale(fv[fitted]) if noise == "gaussian" else 1.0
    if weights is not None:
        weights = weights * scale  # σ in units of the scale, as f
    return _Problem(
        t=tw - origin,
        f=fw / scale,
        weights=weights,
        noise=noise,
        background=bg_mode,
        background_value=bg_value / scale,
        irf=irf_v,
        fit_shift=bool(irf_shift),
        rate_range=(slowest / 10.0 if bg_mode != "fit" else slowest, fastest),
        slowest_determined=slowest,
        origin=origin,
        scale=scale,
        t_range=(float(t_fit[0]), float(t_fit[-1])),
        window=bins,
    )


def residual_variance(objective: Any, dof: Any) -> Any:
    """σ² of data whose σ is not given, estimated from a least-squares fit: the weighted
    residual sum per degree of freedom. The engine's unscaled covariance (J^T J)^-1
    times it is the covariance of the parameters; its square root is the noise level."""
    return objective / dof


def data_scale(f: FloatArray) -> float:
    """The power of two nearest max|f| (1 for all-zero data): dividing by it is exact."""
    return float(data_scales(f.reshape(1, -1))[0])


def data_scales(rows: FloatArray) -> FloatArray:
    """`data_scale` of every row of a 2-D array (1 for a row that is all zero or not
    finite)."""
    with np.errstate(invalid="ignore"):
        largest = np.maximum(np.max(rows, axis=1), -np.min(rows, axis=1))  # max|f| without a copy
    usable = (largest > 0) & np.isfinite(largest)
    # Below 2^1024, which is no double: data at the top of the range scale to (1, 2].
    exponents = np.minimum(np.frexp(np.where(usable, largest, 1.0))[1], sys.float_info.max_exp - 1)
    return np.where(usable, np.ldexp(1.0, exponents), 1.0)
