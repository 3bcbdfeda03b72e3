"""Distributions of decay times: the non-negative, Tikhonov-regularised inversion of a
decay onto a logarithmic grid of decay times, for one signal (`distribution`) and for
every pixel of an image or volume (`distribution_many`).

The numerical work is `quandrel._engine.invert_distributions` (native threads, no
interpreter lock, the same bits for any thread count); this module checks the input,
chooses the grid and the weights, and turns the spectra into summaries, peaks and
warnings.
"""

import math
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, get_args

import numpy as np
import numpy.typing as npt

from . import _engine
from ._record import rise_notes, unrecorded_notes
from ._many import _is_dask_array, _progress_bar
from ._problem import data_scale, data_scales

FloatArray = npt.NDArray[np.float64]
Regularization = Literal["gcv", "lcurve", "chi2"]
Penalty = Literal["identity", "smooth"]
NoiseModel = Literal["gaussian", "poisson"]

_ENGINE_PREFIX = "quandrel._engine.invert_distributions"

# Share of the spectrum's area in the first or last two grid points above which it
# "piles up" at that end: the decays lie at or beyond the grid's reach.
_PILE_POINTS = 2
_PILE_FRACTION = 0.05
# A chi2 whose upper or lower tail probability is below this is far from its expectation.
_CHI2_TAIL = 1e-3
# Peaks: spectrum values below this share of its maximum are empty grid points; a run of
# empty points spanning a factor of _PEAK_GAP in decay time separates two peaks, and so
# does a valley below _PEAK_VALLEY of the lower of its two maxima.
_PEAK_FLOOR = 1e-3
_PEAK_GAP = 1.5
_PEAK_VALLEY = 0.5
# Peaks with less than this share of the area are not listed.
_PEAK_MIN_FRACTION = 0.01
# Signals per chunk of distribution_many: one engine call each (threads inside), the
# unit of progress and of work sent to an executor.
_CHUNK_SIGNALS = 4096

STATUS_NAMES = {
    _engine.DISTRIBUTION_OK: "ok",
    _engine.DISTRIBUTION_NON_FINITE: "non-finite data",
    _engine.DISTRIBUTION_NO_SIGNAL: "no signal",
    _engine.DISTRIBUTION_NOT_CONVERGED: "not converged",
}


class DistributionWarning(UserWarning):
    """A distribution of decay times that cannot be fully trusted; the text is also kept
    on the result (`Distribution.warnings`)."""


@dataclass(frozen=True)
class Peak:
    """One peak of a spectrum: a run of grid points separated from the others by empty
    points or a deep valley."""

    position: float  #: geometric mean decay time of the peak (area-weighted mean of ln tau)
    area: float  #: sum of its amplitudes (amplitude at t = 0)
    fraction: float  #: area over the spectrum's total
    width: float  #: area-weighted standard deviation of ln tau (0 for a single grid point)

    def to_dict(self) -> dict[str, float]:
        return {"position": self.position, "area": self.area, "fraction": self.fraction, "width": self.width}


def geometric_mean(decay_times: FloatArray, spectra: FloatArray) -> FloatArray:
    """exp(sum x ln tau / sum x) along the last axis; NaN where the area is not positive."""
    spectra = spectra / _amplitude_units(spectra)
    total = spectra.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_log = (spectra * np.log(decay_times)).sum(axis=-1) / total
        return np.where(total > 0, np.exp(mean_log), np.nan)


def _amplitude_units(spectra: FloatArray) -> FloatArray:
    """A power of two near the largest amplitude of each spectrum (last axis), for
    dividing by: the same bits in every ratio, and no product with ln tau overflows for
    a spectrum near the largest double."""
    rows = spectra.reshape(-1, spectra.shape[-1])
    return data_scales(rows).reshape(spectra.shape[:-1] + (1,))


def fraction_between(decay_times: FloatArray, spectra: FloatArray, lo: float, hi: float, caller: str) -> FloatArray:
    """Share of the area at lo <= tau <= hi along the last axis; NaN where there is none."""
    if not (math.isfinite(lo) and math.isfinite(hi)) or lo < 0 or hi < lo:
        raise ValueError(f"{caller}: need 0 <= lo <= hi, both finite, got lo={lo!r}, hi={hi!r}")
    inside = (decay_times >= lo) & (decay_times <= hi)
    total = spectra.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, spectra[..., inside].sum(axis=-1) / total, np.nan)


def find_peaks(decay_times: FloatArray, spectrum: FloatArray) -> tuple[Peak, ...]:
    """The peaks of one spectrum, by increasing position."""
    unit = float(_amplitude_units(spectrum)[0])
    spectrum = spectrum / unit
    total = float(spectrum.sum())
    if not total > 0:
        return ()
    log_tau = np.log(decay_times)
    occupied = spectrum > _PEAK_FLOOR * spectrum.max()
    step = float(np.median(np.diff(log_tau))) if decay_times.size > 1 else 1.0
    gap = max(1, math.ceil(math.log(_PEAK_GAP) / step)) if step > 0 else 1
    runs: list[list[int]] = []
    empty = gap
    for j in range(decay_times.size):
        if occupied[j]:
            if empty >= gap or not runs:
                runs.append([])
            runs[-1].append(j)
            empty = 0
        else:
            empty += 1
    segments: list[list[int]] = []
    for run in runs:
        segments.extend(_split_at_valleys(run, spectrum))
    peaks = []
    for seg in segments:
        idx = np.asarray(seg)
        # Every point of the segment counts, occupied or not (their amplitudes are tiny).
        idx = np.arange(idx[0], idx[-1] + 1)
        a = spectrum[idx]
        area = float(a.sum())
        if area < _PEAK_MIN_FRACTION * total:
            continue
        mean = float((a * log_tau[idx]).sum() / area)
        var = float((a * (log_tau[idx] - mean) ** 2).sum() / area)
        peaks.append(Peak(math.exp(mean), area * unit, area / total, math.sqrt(max(var, 0.0))))
    return tuple(peaks)


def _split_at_valleys(run: list[int], spectrum: FloatArray) -> list[list[int]]:
    """Splits a run at its deepest valley while that valley is below _PEAK_VALLEY of the
    lower of the maxima on either side."""
    if len(run) < 3:
        return [run]
    values = spectrum[run]
    best: tuple[float, int] | None = None
    for k in range(1, len(run) - 1):
        left = values[:k].max()
        right = values[k + 1 :].max()
        depth = values[k] / min(left, right)
        if values[k] <= values[k - 1] and values[k] <= values[k + 1] and depth < _PEAK_VALLEY:
            if best is None or depth < best[0]:
                best = (depth, k)
    if best is None:
        return [run]
    k = best[1]
    return _split_at_valleys(run[:k], spectrum) + _split_at_valleys(run[k:], spectrum)


@dataclass(frozen=True)
class Distribution:
    """A distribution of decay times fitted to one decay.

    `spectrum[j]` is the amplitude at `amplitude_origin` (0, or the start of t_range) of the
    decay exp(-(t - origin)/tau_j) for the grid point `decay_times[j]`; `model` the fitted
    values at `t` (the samples used),
    `residuals` the weighted residuals (y - model)/sigma (plain differences without sigma).
    `regularization` is the chosen lambda of the problem
    min_{x >= 0} |W (K x - y)|^2 + lambda^2 |L x|^2 and `curve` the regularisation curve it
    was chosen on (lambda, chi2, penalty |L x|^2 and the criterion's value, by increasing
    lambda).
    """

    decay_times: FloatArray
    spectrum: FloatArray
    background: float
    amplitude_origin: float  #: the time the amplitudes refer to: 0, or the start of t_range
    t: FloatArray
    data: FloatArray
    model: FloatArray
    residuals: FloatArray
    chi2: float
    dof: float  #: effective number of parameters, the trace of the influence matrix
    regularization: float
    criterion: str
    penalty: str
    noise: str
    sigma_known: bool
    curve: dict[str, FloatArray]
    peaks: tuple[Peak, ...]
    warnings: tuple[str, ...] = field(default=())

    @property
    def reduced_chi2(self) -> float:
        free = self.t.size - self.dof
        return self.chi2 / free if free > 0 else math.nan

    @property
    def geometric_mean(self) -> float:
        """exp of the area-weighted mean of ln tau: the geometric mean decay time."""
        return float(geometric_mean(self.decay_times, self.spectrum))

    @property
    def area(self) -> float:
        return float(self.spectrum.sum())

    def fraction_between(self, lo: float, hi: float) -> float:
        """Share of the spectrum's area at decay times lo <= tau <= hi."""
        return float(fraction_between(self.decay_times, self.spectrum, lo, hi, "Distribution.fraction_between"))

    def to_dict(self) -> dict[str, Any]:
        """The result as JSON-ready values (non-finite numbers as None)."""
        return {
            "decay_times": _json(self.decay_times),
            "spectrum": _json(self.spectrum),
            "background": _json(self.background),
            "amplitude_origin": _json(self.amplitude_origin),
            "chi2": _json(self.chi2),
            "reduced_chi2": _json(self.reduced_chi2),
            "dof": _json(self.dof),
            "regularization": _json(self.regularization),
            "criterion": self.criterion,
            "penalty": self.penalty,
            "noise": self.noise,
            "geometric_mean": _json(self.geometric_mean),
            "peaks": [{k: _json(v) for k, v in p.to_dict().items()} for p in self.peaks],
            "warnings": list(self.warnings),
        }

    def __str__(self) -> str:
        lines = [
            f"distribution of decay times on {self.decay_times.size} points from "
            f"{self.decay_times[0]:.4g} to {self.decay_times[-1]:.4g}",
            f"  regularization ({self.criterion}, {self.penalty}): lambda = {self.regularization:.4g}",
            f"  chi2 = {self.chi2:.6g}"
            + (f", reduced chi2 = {self.reduced_chi2:.4g}" if self.sigma_known else " (sigma not given)")
            + f", effective parameters = {self.dof:.3g}",
            f"  geometric mean decay time = {self.geometric_mean:.4g}, area = {self.area:.6g}",
        ]
        if self.amplitude_origin != 0.0:
            lines.append(f"  amplitudes at t = {self.amplitude_origin:.6g} (the start of the window)")
        if self.background != 0.0:
            lines.append(f"  background = {self.background:.6g}")
        for k, p in enumerate(self.peaks, 1):
            lines.append(
                f"  peak {k}: at {p.position:.4g}, fraction {p.fraction:.3f}, area {p.area:.6g}, "
                f"width (sd of ln tau) {p.width:.3g}"
            )
        for w in self.warnings:
            lines.append(f"  warning: {w}")
        return "\n".join(lines)


def _json(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return [_json(v) for v in value.tolist()]
    v = float(value)
    return v if math.isfinite(v) else None


# ---------------------------------------------------------------- argument checks


@dataclass(frozen=True)
class _Settings:
    """Everything a chunk of signals needs besides its data: it pickles to workers."""

    origin: float  # time the amplitudes refer to; the engine sees times - origin
    times: FloatArray
    decay_times: FloatArray
    binned: bool
    background: bool
    penalty: str
    criterion: str
    lam: float
    chi2_factor: float
    noise: str
    weights: FloatArray | None  # 1/sigma on the samples used, shared by all signals; None: none
    keep_curves: bool
    threads: int

    def run(self, values: FloatArray, caller: str) -> dict[str, Any]:
        weights: FloatArray | None = self.weights
        if self.noise == "poisson":
            # Neyman's weights: 1/sqrt of the counts, a count of at least one.
            weights = 1.0 / np.sqrt(np.maximum(values, 1.0))
        # The solver sees each signal in units of a power of two near its largest value,
        # and shared weights in units of a power of two near theirs (exact divisions), so
        # that data of any size (1e-300 as 1e300) give the spectrum of the same data near
        # 1: otherwise their squares underflow or overflow inside it. With weights W and
        # data y scaled by 1/a and 1/c, the problem |W(Kx - y)|^2 + lambda^2 |Lx|^2 is
        # (ac)^2 times the one of x/c at lambda/a: spectra scale back by c, lambda by a,
        # chi2 by (ac)^2. Counts' weights, one row per signal, stay as they are.
        unit = data_scales(values)
        weight_unit = float(data_scale(weights)) if weights is not None and weights.ndim == 1 else 1.0
        try:
            out = dict(
                _engine.invert_distributions(
                    values / unit[:, None],
                    self.times,
                    self.decay_times,
                    binned=self.binned,
                    background=self.background,
                    penalty=self.penalty,
                    criterion=self.criterion,
                    lambda_=self.lam / weight_unit,
                    chi2_factor=self.chi2_factor,
                    weights=None if weights is None else weights / weight_unit,
                    keep_curves=self.keep_curves,
                    threads=self.threads,
                )
            )
        except ValueError as exc:
            raise ValueError(str(exc).replace(_ENGINE_PREFIX, caller)) from None
        # Judged on the solver's own numbers: a chi2 that leaves the double range only in
        # the data's units (a residual of 1e200 squared) is inf there, as in fit.
        _overflowed_as_non_finite(out)
        _in_data_units(out, unit, weight_unit, self.criterion)
        _overflowed_as_non_finite(out, keys=())
        return out


def _in_data_units(out: dict[str, Any], unit: FloatArray, weight_unit: float, criterion: str) -> None:
    """The solver's results for data divided by `unit` (per signal) and weights divided
    by `weight_unit`, in the data's units (see `_Settings.run`). Squares scale by two
    products, so that a chi2 of 0 stays 0 where the square of the unit overflows."""
    chi2_unit = weight_unit * unit
    with np.errstate(over="ignore"):  # beyond the double range: inf
        out["spectra"] = np.asarray(out["spectra"], dtype=np.float64) * unit[:, None]
        out["background"] = np.asarray(out["background"], dtype=np.float64) * unit
        out["lambda"] = np.asarray(out["lambda"], dtype=np.float64) * weight_unit
        for key in ("chi2", "chi2_min"):
            out[key] = np.asarray(out[key], dtype=np.float64) * chi2_unit * chi2_unit
        out["penalty"] = np.asarray(out["penalty"], dtype=np.float64) * unit * unit
        for curve, c, ac in zip(out.get("curves") or [], unit, chi2_unit, strict=False):
            curve["lambda"] = np.asarray(curve["lambda"], dtype=np.float64) * weight_unit
            curve["chi2"] = np.asarray(curve["chi2"], dtype=np.float64) * ac * ac
            curve["penalty"] = np.asarray(curve["penalty"], dtype=np.float64) * c * c
            if criterion == "gcv":  # n chi2 / (n - dof)^2; the others' values are ratios
                curve["criterion"] = np.asarray(curve["criterion"], dtype=np.float64) * ac * ac


def _overflowed_as_non_finite(out: dict[str, Any], keys: tuple[str, ...] = ("chi2", "dof", "lambda")) -> None:
    """A solve whose numbers left the double range is no result: its status becomes the
    solver's own for data it overflows on, with NaN in place of its values. Counts near
    the largest double make their kernel tiny through the weights 1/sqrt(count), so that
    lambda^2 underflows and the trace of the influence matrix (dof) overflows, while the
    solver still reports success; a spectrum whose area (plus the background) overflows
    has no model or mean to evaluate."""
    spectra = np.asarray(out["spectra"], dtype=np.float64)
    status = np.asarray(out["status"])
    with np.errstate(over="ignore", invalid="ignore"):
        reach = np.abs(spectra).sum(axis=-1) + np.abs(np.asarray(out["background"], dtype=np.float64))
    finite = np.isfinite(reach)
    for key in keys:
        finite &= np.isfinite(np.asarray(out[key], dtype=np.float64))
    lost = (status != _engine.DISTRIBUTION_NO_SIGNAL) & (status != _engine.DISTRIBUTION_NON_FINITE) & ~finite
    if not lost.any():
        return
    out["status"] = np.where(lost, _engine.DISTRIBUTION_NON_FINITE, status).astype(status.dtype)
    out["spectra"] = np.where(lost[:, None], np.nan, spectra)
    for key in ("chi2", "dof", "lambda", "background"):
        out[key] = np.where(lost, np.nan, np.asarray(out[key], dtype=np.float64))
    out["corner"] = np.where(lost, False, np.asarray(out["corner"]))


def _settings(
    caller: str,
    tv: FloatArray,
    *,
    decay_times: npt.ArrayLike | int | None,
    regularization: Regularization | float,
    chi2_factor: float,
    penalty: Penalty,
    sigma: npt.ArrayLike | None,
    noise: NoiseModel,
    background: bool,
    t_range: tuple[float | None, float | None] | None,
    binned: bool,
    keep_curves: bool,
    threads: int | None,
) -> tuple["_Settings", npt.NDArray[np.bool_]]:
    if tv.ndim != 1:
        raise ValueError(f"{caller}: t must be one-dimensional")
    if not np.all(np.isfinite(tv)):
        raise ValueError(f"{caller}: t must be finite")
    if noise not in get_args(NoiseModel):
        raise ValueError(f"{caller}: noise must be 'gaussian' or 'poisson', got {noise!r}")
    if penalty not in get_args(Penalty):
        raise ValueError(f"{caller}: penalty must be 'identity' or 'smooth', got {penalty!r}")
    if isinstance(regularization, str):
        if regularization not in get_args(Regularization):
            raise ValueError(
                f"{caller}: regularization must be 'gcv', 'lcurve', 'chi2' or a number >= 0, got {regularization!r}"
            )
        criterion: str = regularization
        lam = 0.0
    elif isinstance(regularization, (int, float, np.floating, np.integer)) and not isinstance(regularization, bool):
        lam = float(regularization)
        if not (math.isfinite(lam) and lam >= 0):
            raise ValueError(f"{caller}: regularization must be 'gcv', 'lcurve', 'chi2' or a number >= 0, got {lam!r}")
        criterion = "given"
    else:
        raise ValueError(
            f"{caller}: regularization must be 'gcv', 'lcurve', 'chi2' or a number >= 0, got {regularization!r}"
        )
    factor = float(chi2_factor)
    if not (math.isfinite(factor) and factor > 1):
        raise ValueError(f"{caller}: chi2_factor must be a finite number above 1, got {chi2_factor!r}")
    window = np.ones(tv.size, dtype=bool)
    if t_range is not None:
        lo, hi = t_range
        if lo is not None:
            window &= tv >= lo
        if hi is not None:
            window &= tv <= hi
    times = tv[window]
    if times.size < 3:
        raise ValueError(f"{caller}: need at least 3 samples (in t_range), got {times.size}")
    # A window's decays are referred to its start, as a fit's tail amplitudes are: the
    # decays before it are not seen, and amplitudes at t = 0 would grow as exp(t0/tau).
    origin = float(times.min()) if t_range is not None and t_range[0] is not None else 0.0
    times = times - origin
    weights = None
    if sigma is not None:
        if noise == "poisson":
            raise ValueError(f"{caller}: sigma applies to noise='gaussian' only (counts weigh themselves)")
        s = np.asarray(sigma, dtype=np.float64)
        if s.ndim == 0:
            s = np.full(tv.size, float(s))
        if s.shape != tv.shape:
            raise ValueError(f"{caller}: sigma must be a number or one value per sample")
        if not np.all(np.isfinite(s) & (s > 0)):
            raise ValueError(f"{caller}: sigma must be positive and finite")
        weights = 1.0 / s[window]
    grid = _grid(caller, times, decay_times, bool(background))
    settings = _Settings(
        origin=origin,
        times=times,
        decay_times=grid,
        binned=bool(binned),
        background=bool(background),
        penalty=penalty,
        criterion=criterion,
        lam=lam,
        chi2_factor=factor,
        noise=noise,
        weights=weights,
        keep_curves=keep_curves,
        threads=0 if threads is None else int(threads),
    )
    return settings, window


def _grid(caller: str, times: FloatArray, decay_times: npt.ArrayLike | int | None, background: bool) -> FloatArray:
    if decay_times is None or isinstance(decay_times, (int, np.integer)) and not isinstance(decay_times, bool):
        points = _engine.DISTRIBUTION_GRID_POINTS if decay_times is None else int(decay_times)
        if points < 1:
            raise ValueError(f"{caller}: decay_times must be a grid or a number of points >= 1, got {points}")
        try:
            lo, hi = _engine.distribution_range(times, background=background)
        except ValueError as exc:
            raise ValueError(f"{caller}: {str(exc).split(': ', 1)[-1]}") from None
        return np.geomspace(lo, hi, points)
    grid = np.asarray(decay_times, dtype=np.float64).reshape(-1)
    if grid.size == 0:
        raise ValueError(f"{caller}: decay_times must not be empty")
    if not np.all(np.isfinite(grid) & (grid > 0)):
        raise ValueError(f"{caller}: decay_times must be positive and finite")
    if np.any(np.diff(grid) <= 0):
        raise ValueError(f"{caller}: decay_times must increase")
    return grid


def _check_values(caller: str, values: FloatArray, noise: str, *, single: bool) -> None:
    if single:
        if not np.all(np.isfinite(values)):
            raise ValueError(f"{caller}: f must be finite (NaN or infinite samples)")
        if not np.any(values != 0):
            raise ValueError(f"{caller}: f is all zeros: there is no decay to invert")
    if noise == "poisson" and np.any(values < 0):
        raise ValueError(f"{caller}: noise='poisson' needs non-negative counts")


# ---------------------------------------------------------------- one signal


def distribution(
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    *,
    decay_times: npt.ArrayLike | int | None = None,
    regularization: Regularization | float = "gcv",
    chi2_factor: float = 1.02,
    penalty: Penalty = "identity",
    sigma: npt.ArrayLike | None = None,
    noise: NoiseModel = "gaussian",
    background: bool = False,
    t_range: tuple[float | None, float | None] | None = None,
    binned: bool = False,
) -> Distribution:
    """The distribution of decay times of one decay f(t): a non-negative spectrum x on a
    logarithmic grid of decay times with f(t) ~ sum_j x_j exp(-t/tau_j) (+ a background),
    made stable by Tikhonov regularisation.

    decay_times: the grid (increasing, positive), a number of points on the default range,
        or None: 100 points from the first sample spacing to four times the last time (to the
        last time with `background=True`: slower decays trade against the background).
    regularization: lambda chosen by generalised cross-validation ("gcv"), the L-curve
        corner ("lcurve"), the chi2 criterion ("chi2": the smallest lambda whose chi2 is
        chi2_factor times the unregularised one), or given as a number.
    penalty: "identity" (|x|^2) or "smooth" (the second differences of x).
    sigma: Gaussian noise per sample (a number or an array; residuals and chi2 are then
        weighted). noise="poisson": counts, weighted by 1/sqrt(max(count, 1)).
    background: fit a constant of either sign. t_range: (lo, hi) window of the samples
        fitted (None ends are open); with a lower end the amplitudes refer to the first
        sample in the window (`amplitude_origin`), else to t = 0.
    binned: the samples are counts over uniform bins starting at t (the kernel is the mean
        of each decay over a bin), else point samples.

    Warns (`DistributionWarning`, text kept on the result) when the spectrum piles up at an
    end of the grid, the L-curve has no corner, or chi2 is far from its expectation.
    """
    caller = "quandrel.distribution"
    tv = np.asarray(t, dtype=np.float64)
    fv = np.asarray(f, dtype=np.float64)
    if tv.ndim != 1 or fv.shape != tv.shape:
        raise ValueError(f"{caller}: t and f must be one-dimensional and of the same length")
    settings, window = _settings(
        caller, tv, decay_times=decay_times, regularization=regularization, chi2_factor=chi2_factor,
        penalty=penalty, sigma=sigma, noise=noise, background=background, t_range=t_range, binned=binned,
        keep_curves=True, threads=1,
    )
    values = fv[window]
    _check_values(caller, values, noise, single=True)
    out = settings.run(values[None, :], caller)
    if int(out["status"][0]) == _engine.DISTRIBUTION_NON_FINITE:
        raise ValueError(f"{caller}: the data overflow the solver (values near the largest double)")
    spectrum = np.asarray(out["spectra"][0], dtype=np.float64)
    bg = float(out["background"][0])
    kernel = _engine.distribution_kernel(settings.times, settings.decay_times, binned=settings.binned)
    model = kernel @ spectrum + bg
    if noise == "poisson":
        w = 1.0 / np.sqrt(np.maximum(values, 1.0))
    elif settings.weights is not None:
        w = settings.weights
    else:
        w = np.ones(values.size)
    with np.errstate(over="ignore"):  # data of either sign near the largest double: inf
        residuals = w * (values - model)
    curve_raw = out["curves"][0]
    order = np.argsort(curve_raw["lambda"], kind="stable")
    curve = {key: np.asarray(curve_raw[key], dtype=np.float64)[order] for key in ("lambda", "chi2", "penalty", "criterion")}
    sigma_known = sigma is not None or noise == "poisson"
    result = Distribution(
        decay_times=settings.decay_times,
        spectrum=spectrum,
        background=bg,
        amplitude_origin=settings.origin,
        t=tv[window],
        data=values,
        model=model,
        residuals=residuals,
        chi2=float(out["chi2"][0]),
        dof=float(out["dof"][0]),
        regularization=float(out["lambda"][0]),
        criterion=settings.criterion,
        penalty=settings.penalty,
        noise=noise,
        sigma_known=sigma_known,
        curve=curve,
        peaks=find_peaks(settings.decay_times, spectrum),
    )
    doubts = _doubts(result, corner=bool(out["corner"][0]), status=int(out["status"][0]), background=background)
    for text in doubts:
        warnings.warn(text, DistributionWarning, stacklevel=2)
    return Distribution(**{**result.__dict__, "warnings": tuple(doubts)})


def _pile_up(decay_times: FloatArray, spectrum: FloatArray, background: bool) -> list[str]:
    total = float(spectrum.sum())
    if not total > 0 or decay_times.size <= 2 * _PILE_POINTS:
        return []
    out = []
    first = float(spectrum[:_PILE_POINTS].sum()) / total
    last = float(spectrum[-_PILE_POINTS:].sum()) / total
    if first > _PILE_FRACTION:
        out.append(
            f"the spectrum piles up at the short end of the grid ({100 * first:.0f} % of its area at "
            f"tau <= {decay_times[_PILE_POINTS - 1]:.3g}): decays faster than the grid or the sampling resolves"
        )
    if last > _PILE_FRACTION:
        out.append(
            f"the spectrum piles up at the long end of the grid ({100 * last:.0f} % of its area at "
            f"tau >= {decay_times[-_PILE_POINTS]:.3g}): a decay slower than the record"
            + (", traded against the fitted background" if background else ", or a background (background=True)")
        )
    return out


def _doubts(result: Distribution, *, corner: bool, status: int, background: bool) -> list[str]:
    out = []
    if status == _engine.DISTRIBUTION_NOT_CONVERGED:
        out.append("the active-set solver reached its iteration cap: the spectrum may not be the minimum")
    out.extend(rise_notes(result.t, result.data, irf_advice=False))
    if result.noise == "poisson":
        out.extend(unrecorded_notes(result.t, result.data))
    out.extend(_pile_up(result.decay_times, result.spectrum, background))
    if result.criterion == "lcurve" and not corner:
        out.append(
            "the L-curve has no corner: lambda is its point of largest curvature, which does not "
            "separate noise from signal; try regularization='gcv' or 'chi2'"
        )
    if not result.sigma_known and math.isinf(result.chi2):
        out.append(
            "chi2 (the residual sum of squares, in the data's units) is beyond the largest double: inf; "
            "the spectrum, solved in units of the data's size, is not affected"
        )
    if result.sigma_known:
        free = result.t.size - result.dof
        # An infinite chi2 (beyond the double range in the data's units) is far above any.
        if 0 < free < math.inf and not math.isnan(result.chi2):
            # Tail probability of chi2 with `free` degrees of freedom by the Wilson-Hilferty
            # cube-root normal approximation (Proc. Natl. Acad. Sci. 17 (1931) 684),
            # close to the exact tail at the 1e-3 level for any free >= 1.
            v = 2.0 / (9.0 * free)
            z = ((result.chi2 / free) ** (1.0 / 3.0) - (1.0 - v)) / math.sqrt(v)
            tail = 0.5 * math.erfc(abs(z) / math.sqrt(2.0))
            if tail < _CHI2_TAIL:
                side = "above" if z > 0 else "below"
                out.append(
                    f"chi2 = {result.chi2:.4g} is far {side} its expectation {free:.3g} "
                    f"(reduced chi2 {result.reduced_chi2:.3g}): the noise level or the model is off"
                )
    return out


# ---------------------------------------------------------------- many signals


@dataclass(frozen=True)
class DistributionMaps:
    """Distributions of decay times of every pixel: maps of the shape of the data without
    its time axis. `spectra` has the grid as its last axis; `status` names each pixel's
    outcome ("ok", "non-finite data", "no signal", "not converged"), NaN maps where
    it is not "ok" or "not converged"."""

    decay_times: FloatArray
    spectra: FloatArray
    background: FloatArray
    regularization: FloatArray
    chi2: FloatArray
    dof: FloatArray
    geometric_mean: FloatArray
    status: npt.NDArray[np.str_]
    samples: int
    criterion: str
    corner: npt.NDArray[np.bool_]

    @property
    def reduced_chi2(self) -> FloatArray:
        free = self.samples - self.dof
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(free > 0, self.chi2 / free, np.nan)

    @property
    def area(self) -> FloatArray:
        return self.spectra.sum(axis=-1)

    def fraction_between(self, lo: float, hi: float) -> FloatArray:
        """Map of the share of each pixel's area at decay times lo <= tau <= hi."""
        return fraction_between(self.decay_times, self.spectra, lo, hi, "DistributionMaps.fraction_between")


def distribution_many(
    t: npt.ArrayLike,
    F: Any,
    *,
    decay_times: npt.ArrayLike | int | None = None,
    regularization: Regularization | float = "gcv",
    chi2_factor: float = 1.02,
    penalty: Penalty = "identity",
    sigma: npt.ArrayLike | None = None,
    noise: NoiseModel = "gaussian",
    background: bool = False,
    t_range: tuple[float | None, float | None] | None = None,
    binned: bool = False,
    threads: int | None = None,
    progress: bool = False,
    executor: Any = None,
) -> DistributionMaps:
    """Distributions of decay times of every decay in F (..., samples): an image, a volume
    or any stack, as a NumPy or Dask array, with the settings of `distribution` (sigma: one
    number or one value per sample, shared by all pixels). Pixels run on `threads` native
    threads (default: every core) in chunks; a Dask array is read block by block (on the
    cluster of an active `dask.distributed.Client`); `executor` (a
    `concurrent.futures.Executor` or a `dask.distributed.Client`) runs the chunks there.
    progress: a tqdm bar when tqdm is installed. The maps do not depend on the thread count,
    the chunking or where they were computed.
    """
    caller = "quandrel.distribution_many"
    tv = np.asarray(t, dtype=np.float64)
    dask_input = _is_dask_array(F)
    data: Any = F if dask_input else np.asarray(F, dtype=np.float64)
    if tv.ndim != 1 or data.ndim < 1 or data.shape[-1] != tv.size:
        raise ValueError(f"{caller}: F must have the samples of t on its last axis")
    if threads is not None and (not isinstance(threads, (int, np.integer)) or threads < 1):
        raise ValueError(f"{caller}: threads must be a positive integer or None")
    settings, window = _settings(
        caller, tv, decay_times=decay_times, regularization=regularization, chi2_factor=chi2_factor,
        penalty=penalty, sigma=sigma, noise=noise, background=background, t_range=t_range, binned=binned,
        keep_curves=False, threads=threads,
    )
    shape = tuple(data.shape[:-1])
    pixels = math.prod(shape)
    m = settings.decay_times.size
    spectra = np.full((pixels, m), np.nan)
    scalars = {key: np.full(pixels, np.nan) for key in ("background", "lambda", "chi2", "dof")}
    status = np.zeros(pixels, dtype=np.int8)
    corner = np.zeros(pixels, dtype=bool)
    for where, out in _chunked(data, window, settings, executor, progress, pixels, caller):
        spectra[where] = out["spectra"]
        for key in scalars:
            scalars[key][where] = out[key]
        status[where] = out["status"]
        corner[where] = out["corner"]
    names = np.array([STATUS_NAMES[int(s)] for s in range(len(STATUS_NAMES))])
    return DistributionMaps(
        decay_times=settings.decay_times,
        spectra=spectra.reshape(*shape, m),
        background=scalars["background"].reshape(shape),
        regularization=scalars["lambda"].reshape(shape),
        chi2=scalars["chi2"].reshape(shape),
        dof=scalars["dof"].reshape(shape),
        geometric_mean=geometric_mean(settings.decay_times, spectra).reshape(shape),
        status=names[status].reshape(shape),
        samples=int(settings.times.size),
        criterion=settings.criterion,
        corner=corner.reshape(shape),
    )


def _run_chunk(settings: _Settings, values: FloatArray, caller: str) -> dict[str, Any]:
    _check_values(caller, values, settings.noise, single=False)
    return settings.run(np.ascontiguousarray(values), caller)


def _chunked(
    data: Any, window: npt.NDArray[np.bool_], settings: _Settings, executor: Any, progress: bool, pixels: int,
    caller: str,
) -> Iterator[tuple[slice, dict[str, Any]]]:
    n = window.size
    if _is_dask_array(data):
        flat = data.reshape(pixels, n).rechunk({0: _CHUNK_SIGNALS, 1: -1})
        blocks: Iterator[tuple[int, Any]] = ((start, flat[start : start + size]) for start, size in _starts(flat.chunks[0]))
    else:
        flat = data.reshape(pixels, n)
        blocks = ((start, flat[start : start + _CHUNK_SIGNALS]) for start in range(0, pixels, _CHUNK_SIGNALS))
    bar = _progress_bar(pixels, "distribution_many") if progress else None
    try:
        if executor is None:
            for start, block in blocks:
                values = np.asarray(block, dtype=np.float64)[:, window]
                yield slice(start, start + values.shape[0]), _run_chunk(settings, values, caller)
                if bar is not None:
                    bar.update(values.shape[0])
        else:
            futures = []
            for start, block in blocks:
                values = np.asarray(block, dtype=np.float64)[:, window]
                futures.append((start, values.shape[0], executor.submit(_run_chunk, settings, values, caller)))
            for start, size, future in futures:
                yield slice(start, start + size), future.result()
                if bar is not None:
                    bar.update(size)
    finally:
        if bar is not None:
            bar.close()


def _starts(sizes: Sequence[int]) -> Iterator[tuple[int, int]]:
    start = 0
    for size in sizes:
        yield start, size
        start += size

