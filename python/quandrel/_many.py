"""Whole images of decays fitted by the native engine: every pixel on its own, or all
pixels at once with shared decay rates (global analysis).

The model and the noise are those of `fit` (binned exponentials convolved with the
instrument response when one is given, a constant background, Poisson counts or
Gaussian noise). The starting rates come from `fit` of the summed decay, which also
chooses the order when `n_components="auto"`. The pixels are fitted in chunks by
`quandrel._engine.fit_decays`, which runs native threads without the interpreter
lock; the results do not depend on the number of threads or on the chunking.
"""

import dataclasses
import importlib
import math
import operator
import warnings
from collections.abc import Iterator
from typing import Any, Literal, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import _backends, _engine
from ._doubts import FitWarning
from ._fit import FitResult, fit
from ._irf import check_irf_background
from ._layout import amplitude_rows, background_row, rate_rows, shift_row
from ._pixels import LARGEST_VALUE, NOT_COUNTS, neighbourhood_rows, rows, survey
from ._problem import (
    NoiseModel,
    as_vector,
    bin_window,
    check_background,
    check_choice,
    check_irf,
    check_order,
    check_window,
    irf_on_bins,
    residual_variance,
)
from ._timeaxis import regular_times

FloatArray = npt.NDArray[np.float64]

# The pixels' iteration stops when no step moves a parameter by more than this
# (relative): a millionth, four orders below the statistical error of a pixel's
# lifetimes (percents), where `fit` of a single decay goes on to full precision.
_STEP_TOLERANCE = 1e-6

# A pixel whose engine status is ok but whose values are not physical (checked here,
# where the meaning of the values is known).
NEGATIVE_AMPLITUDE = 17  # a decay amplitude below zero with nonnegative=True
NOT_PHYSICAL = 18  # a value not finite, or a rate of zero or below
NOT_DETERMINED = 19  # a rate within one standard error of zero: the data do not fix its decay time

# The engine's statuses by name (the threshold named by fit_many's argument), and the
# ones fit_many adds.
STATUS_NAMES = {int(code): name for code, name in _engine.STATUS_NAMES.items()} | {
    int(_engine.BELOW_THRESHOLD): "below min_counts",
    NOT_COUNTS: "not counts",
    NEGATIVE_AMPLITUDE: "negative amplitude",
    NOT_PHYSICAL: "not physical",
    NOT_DETERMINED: "not determined",
}
# The status of the pixels of a chunk whose worker process was lost (not an engine code).
WORKER_LOST = 100
STATUS_NAMES[WORKER_LOST] = "worker lost"


@dataclasses.dataclass(frozen=True, eq=False)
class ImageFit:
    """Maps of `fit_many`: arrays shaped like the data without their time axis, with a
    last axis of components where there is one (fastest decay first). A pixel that
    failed or was skipped holds NaN and its `status` (see `STATUS_NAMES`; 0 is ok).

    amplitudes, amplitude_errors: per pixel and component (counts per bin at
        `amplitude_origin`, the window start; with an IRF at the excitation, and
        `amplitude_origin` is NaN).
    rates, rate_errors: per pixel and component; with shared rates every pixel holds the
        shared values and their errors from the global fit.
    background, background_error, shift: per pixel (shift: the shared value with shared
        rates); reduced_chi2: Pearson χ² per degree of freedom of every pixel.
    shared: whether the rates were shared; n_components; noise_model.
    """

    amplitudes: FloatArray
    amplitude_errors: FloatArray
    rates: FloatArray
    rate_errors: FloatArray
    background: FloatArray
    background_error: FloatArray
    shift: FloatArray
    shift_error: FloatArray
    reduced_chi2: FloatArray
    status: npt.NDArray[np.int8]
    iterations: npt.NDArray[np.int32]
    shared: bool
    n_components: int
    noise_model: str
    amplitude_origin: float = 0.0

    def __repr__(self) -> str:
        counts = ", ".join(f"{name} {n}" for name, n in self.status_counts().items())
        kind = "shared rates" if self.shared else "per pixel"
        return f"<ImageFit {self.status.shape} {self.n_components} decays ({kind}, {self.noise_model}): {counts}>"

    @property
    def decay_times(self) -> FloatArray:
        with np.errstate(divide="ignore"):
            return 1.0 / self.rates

    @property
    def decay_time_errors(self) -> FloatArray:
        """σ_λ/λ² (first order)."""
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            return self.rate_errors / self.rates**2

    @property
    def amplitude_fractions(self) -> FloatArray:
        """a_j/Σa per pixel."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.amplitudes / np.sum(self.amplitudes, axis=-1, keepdims=True)

    @property
    def intensity_fractions(self) -> FloatArray:
        """a_j·τ_j/Σa·τ per pixel: the share of the photons of each decay."""
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            weights = self.amplitudes * self.decay_times
            return weights / np.sum(weights, axis=-1, keepdims=True)

    @property
    def mean_decay_time(self) -> FloatArray:
        """Amplitude-weighted mean decay time Σa·τ/Σa per pixel."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.sum(self.amplitudes * self.decay_times, axis=-1) / np.sum(self.amplitudes, axis=-1)

    @property
    def intensity_weighted_decay_time(self) -> FloatArray:
        """Σa·τ²/Σa·τ per pixel."""
        tau = self.decay_times
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.sum(self.amplitudes * tau * tau, axis=-1) / np.sum(self.amplitudes * tau, axis=-1)

    def status_counts(self) -> dict[str, int]:
        codes, counts = np.unique(self.status, return_counts=True)
        return {STATUS_NAMES.get(int(c), str(int(c))): int(n) for c, n in zip(codes, counts, strict=True)}


@dataclasses.dataclass(frozen=True)
class _Settings:
    """Everything a chunk of pixels needs besides its data: it pickles to workers."""

    times: FloatArray
    rates: FloatArray
    binned: bool
    irf: FloatArray | None
    shift: float
    fit_shift: bool
    background: str
    background_value: float
    noise: str
    min_counts: float
    threads: int
    shared: bool
    window: tuple[int, int] | None = None  # with an IRF: the bins fitted of every bin given
    # Counts in a global fit: the engine keeps amplitudes and background >= 0 (without
    # it the shared iteration crawls along a zero mean and does not converge). Pixels
    # fitted one by one are screened afterwards (NEGATIVE_AMPLITUDE).
    nonnegative: bool = False

    def run(self, block: FloatArray) -> _engine.FitRecord:
        return _engine.fit_decays(
            np.ascontiguousarray(block, dtype=np.float64),
            self.times,
            self.rates,
            binned=self.binned,
            irf=self.irf,
            shift=self.shift,
            fit_shift=self.fit_shift,
            background=self.background,
            background_value=self.background_value,
            noise=self.noise,
            shared=self.shared,
            step_tolerance=_STEP_TOLERANCE,
            min_counts=self.min_counts,
            threads=self.threads,
            window=self.window,
            nonnegative=self.nonnegative,
        )


def _fit_chunk(settings: _Settings, block: FloatArray) -> _engine.FitRecord:
    return settings.run(block)


def fit_many(
    t: npt.ArrayLike,
    F: Any,
    *,
    n_components: SupportsIndex | Literal["auto"] = "auto",
    irf: Any = None,
    irf_shift: bool = False,
    irf_background: float | str | None = None,
    noise: NoiseModel = "poisson",
    background: bool | float = True,
    t_range: tuple[float | None, float | None] | None = None,
    shared_rates: bool = False,
    nonnegative: bool = True,
    binning: SupportsIndex = 0,
    min_counts: float | None = 0.0,
    threads: int | None = None,
    progress: bool = True,
    executor: Any = None,
) -> ImageFit:
    """Fit every decay of F (its last axis is time, on the samples t) by the model of
    `fit`, or all of them at once with shared rates.

    n_components: the number of decays, or "auto" (the default) to choose it on the
        summed decay; an order the summed decay does not determine is refused, naming
        the order it does determine.
    irf, irf_shift, irf_background, noise, background, t_range: as for `fit` (counts by
        default, with a fitted background).
    shared_rates: global analysis: the rates (and the IRF shift) shared by all pixels,
        amplitudes and background per pixel.
    nonnegative: a pixel with a negative decay amplitude is not "ok" but "negative
        amplitude" (its fractions would leave [0, 1]).
    binning: each pixel's decay summed over its (2·binning + 1)² neighbourhood (F of
        shape (..., ny, nx, samples); cut at the edges; invalid pixels left out).
    min_counts: pixels whose (binned) data sum to less are skipped ("below min_counts");
        None is the default, 0.
    threads: native threads, a positive integer (default: every core). progress: a tqdm
        bar when tqdm is installed. executor: a `concurrent.futures.Executor` or a
        `dask.distributed.Client` to fit the chunks on (each chunk with `threads` threads
        there; a lost worker costs only the chunk it held, status "worker lost", and the
        calling process fits the rest of a broken pool), or "serial" (this process, the
        default).
    F may be a NumPy array or a Dask array (fitted block by block). Every pixel is judged
    on its own: non-finite values, negative or fractional counts and values beyond
    1e150 give that pixel its status (see `STATUS_NAMES`) and NaN; the starting rates
    come from `fit` of the sum of the valid pixels, whose doubts are issued as
    `FitWarning`. Amplitudes refer to the window start (`amplitude_origin`; with an
    IRF, to the excitation).
    """
    caller = "quandrel.fit_many"
    check_choice(caller, "noise", noise, NoiseModel)
    auto = isinstance(n_components, str)
    if auto and n_components != "auto":
        raise ValueError(f"{caller}: n_components must be a number or 'auto', not {n_components!r}")
    k = None if auto else check_order(caller, "n_components", n_components)  # type: ignore[arg-type]
    n_bin = _check_count(caller, "binning", binning)
    threads_v = _check_threads(caller, threads)
    min_counts_v = _check_min_counts(caller, min_counts)
    _backends.check_executor(executor, "fit_many")
    if isinstance(executor, str):  # "serial": this process, as without an executor
        executor = None
    tv = as_vector(caller, t, "t")
    if not np.all(np.isfinite(tv)):
        raise ValueError(f"{caller}: t must be finite")
    dask_input = _is_dask_array(F)
    data: Any = F if dask_input else _as_array(caller, F)
    if data.ndim < 1 or data.shape[-1] != tv.size:
        raise ValueError(
            f"{caller}: the last axis of F must hold one value per time ({tv.size}), "
            f"not {data.shape[-1] if data.ndim else 'a scalar'}"
        )
    if n_bin and data.ndim < 3:
        raise ValueError(f"{caller}: binning needs an image: F of shape (..., ny, nx, samples), not {data.shape}")
    if shared_rates and (dask_input or executor is not None):
        raise ValueError(f"{caller}: shared_rates fits all pixels at once, in this process")
    window = check_window(caller, tv, t_range, irf is not None)
    bg_mode, bg_value = check_background(caller, background)
    irf_bg = check_irf_background(caller, irf_background)
    source = check_irf(caller, irf, irf_shift, irf_bg, tv)
    irf_v = None
    if source is not None:
        # The engine sees the uniform bins the times stand for, in their order.
        tv = regular_times(caller, tv)
        irf_v = irf_on_bins(caller, source, irf_bg, tv)
    # With an IRF every bin goes to the engine, which fits the window's bins only.
    bins = bin_window(window) if irf_v is not None else None
    if bins is not None:
        window = np.ones(tv.size, dtype=bool)

    shape = tuple(data.shape[:-1])
    pixels = math.prod(shape)
    screened, total = survey(data, pixels, tv.size, noise)
    if pixels and not np.any(screened == 0):
        raise ValueError(f"{caller}: no pixel can be fitted, so no summed decay gives a start: {_refusals(screened)}")
    seed = _seed(caller, tv, total, k, noise, background, t_range, irf_v, irf_shift)
    k = seed.order

    times = tv[window]
    origin = math.nan if irf_v is not None else float(times[0])
    settings = _Settings(
        # Amplitudes at the window start: the engine counts time from there.
        times=np.ascontiguousarray(times if irf_v is not None else times - origin),
        rates=np.asarray(seed.rates, dtype=np.float64),
        binned=irf_v is not None,
        irf=irf_v,
        shift=seed.shift,
        fit_shift=irf_shift,
        background=bg_mode,
        background_value=bg_value,
        noise=noise,
        min_counts=min_counts_v,
        threads=threads_v,
        shared=shared_rates,
        window=bins,
        nonnegative=bool(nonnegative) and shared_rates,
    )
    if n_bin:
        blocks = neighbourhood_rows(data, screened, n_bin, window)
    else:
        blocks = ((start, np.where((screened[start : start + b.shape[0]] == 0)[:, None], b[:, window], 0.0))
                  for start, b in rows(data, pixels, tv.size))
    outputs: list[tuple[slice, _engine.FitRecord | None]]
    if shared_rates:
        flat = np.concatenate([b for _, b in blocks]) if pixels else np.zeros((0, times.size))
        outputs = [(slice(0, pixels), settings.run(flat))]
    else:
        outputs = list(_chunked(blocks, settings, executor, progress, pixels))
    return _assemble(outputs, shape, pixels, k, settings, noise, screened, nonnegative, origin)


def _seed(
    caller: str, tv: FloatArray, total: FloatArray, k: int | None, noise: str, background: Any,
    t_range: Any, irf: FloatArray | None, irf_shift: bool,
) -> FitResult:
    """`fit` of the summed decay: the order (when not given) and the starting rates. An
    order it does not determine is refused with the order it does determine."""
    arguments = dict(noise=noise, background=background, t_range=t_range, irf=irf, irf_shift=irf_shift)
    if noise == "poisson" and float(np.max(total, initial=0.0)) > LARGEST_VALUE:
        # Each pixel is below the screen's limit, their sum is not: fit would refuse it
        # as if the user had given such counts.
        raise ValueError(
            f"{caller}: the valid pixels sum to counts beyond {LARGEST_VALUE:g} (the largest is "
            f"{float(np.max(total)):.4g}), more than a Poisson fit of their summed decay can square and "
            "sum; fit them as noise='gaussian'"
        )
    try:
        if k is None:
            seed = fit(tv, total, **arguments)
        else:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                seed = fit(tv, total, n_components=k, **arguments)
            if seed.order == k and k not in seed.rejected:
                for w in caught:
                    warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
            else:
                reason = seed.rejected.get(k, "no start of that order could be fitted")
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", FitWarning)
                    determined = fit(tv, total, max_components=max(5, k), **arguments).order
                raise ValueError(
                    f"{caller}: the summed decay does not determine {k} component{'s' if k != 1 else ''} ({reason}); "
                    + (f"it determines {determined}: use n_components={determined} or 'auto'" if determined
                       else "it determines none")
                )
    except ValueError as error:
        # The checks of fit, for the arguments fit_many was given.
        message = str(error)
        if message.startswith("quandrel.fit: "):
            raise ValueError(caller + message[len("quandrel.fit") :]) from None
        raise
    if seed.order == 0:
        why = f" ({seed.rejected[min(seed.rejected)]})" if seed.rejected else ""
        raise ValueError(f"{caller}: the summed decay holds no determined decay to start from{why}")
    return seed


# Why the screen refused a pixel, in the words of fit_many's statuses.
_SCREENED = {
    int(_engine.NON_FINITE): "a value not finite",
    int(_engine.OVERFLOW): f"a value beyond {LARGEST_VALUE:g}",
    NOT_COUNTS: "negative or fractional counts",
}


def _refusals(screened: npt.NDArray[np.int8]) -> str:
    """The screened statuses with their counts, e.g. "2 pixels 'overflow' (a value beyond 1e+150)"."""
    codes, counts = np.unique(screened, return_counts=True)
    return ", ".join(
        f"{n} pixel{'s' if n != 1 else ''} '{STATUS_NAMES[int(c)]}' ({_SCREENED[int(c)]})"
        for c, n in zip(codes, counts, strict=True)
    )


def _as_array(caller: str, F: Any) -> Any:
    data = np.asarray(F)
    if data.dtype.kind not in "biuf":
        try:
            data = data.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"{caller}: F must be numbers") from None
    return data


def _check_count(caller: str, name: str, value: SupportsIndex) -> int:
    try:
        count = operator.index(value)
    except TypeError:
        raise ValueError(f"{caller}: {name} must be a whole number of at least 0, not {value!r}") from None
    if count < 0:
        raise ValueError(f"{caller}: {name} must be a whole number of at least 0, not {value!r}")
    return count


def _check_threads(caller: str, threads: int | None) -> int:
    """0 (every core) for None, else a positive count."""
    if threads is None:
        return 0
    try:
        count = operator.index(threads)
    except TypeError:
        count = 0
    if count < 1 or isinstance(threads, bool):
        raise ValueError(f"{caller}: threads must be a positive whole number or None, not {threads!r}")
    return count


def _check_min_counts(caller: str, min_counts: Any) -> float:
    if min_counts is None:  # the default: no threshold
        return 0.0
    try:
        value = float(min_counts)
    except (TypeError, ValueError):
        value = math.nan
    if not (math.isfinite(value) and value >= 0) or isinstance(min_counts, str | bool):
        raise ValueError(f"{caller}: min_counts must be a finite number of at least 0, not {min_counts!r}")
    return value


def _chunked(
    blocks: Iterator[tuple[int, FloatArray]], settings: _Settings, executor: Any, progress: bool, pixels: int
) -> Iterator[tuple[slice, _engine.FitRecord | None]]:
    """(pixel range, engine record) of every block, in pixel order. A block whose worker
    was lost (a killed process, a killed Dask worker) has no record (its pixels are
    marked "worker lost"); the other blocks of a broken pool are fitted in this process."""
    bar = _progress_bar(pixels) if progress else None
    try:
        if executor is None:
            for start, block in blocks:
                yield slice(start, start + block.shape[0]), settings.run(block)
                if bar is not None:
                    bar.update(block.shape[0])
        else:
            # A lost worker costs only its chunk (status "worker lost"); the calling
            # process fits the rest of a broken pool (see _backends.map_tasks).
            chunks = [(start, np.asarray(block)) for start, block in blocks]
            outcomes = _backends.map_tasks(executor, _fit_chunk, [(settings, block) for _, block in chunks])
            for (start, block), out in zip(chunks, outcomes, strict=True):
                lost = isinstance(out, BaseException)
                yield slice(start, start + block.shape[0]), None if lost else out
                if bar is not None:
                    bar.update(block.shape[0])
    finally:
        if bar is not None:
            bar.close()


def _assemble(
    outputs: list[tuple[slice, _engine.FitRecord | None]], shape: tuple[int, ...], pixels: int, k: int,
    settings: _Settings, noise: str, screened: npt.NDArray[np.int8], nonnegative: bool, origin: float,
) -> ImageFit:
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):  # failed pixels: NaN, judged below
        return _assemble_maps(outputs, shape, pixels, k, settings, noise, screened, nonnegative, origin)


def _assemble_maps(
    outputs: list[tuple[slice, _engine.FitRecord | None]], shape: tuple[int, ...], pixels: int, k: int,
    settings: _Settings, noise: str, screened: npt.NDArray[np.int8], nonnegative: bool, origin: float,
) -> ImageFit:
    amps = np.full((pixels, k), np.nan)
    rates = np.full((pixels, k), np.nan)
    amp_err = np.full((pixels, k), np.nan)
    rate_err = np.full((pixels, k), np.nan)
    bg = np.full(pixels, np.nan)
    bg_err = np.full(pixels, np.nan)
    shift = np.full(pixels, np.nan)
    shift_err = np.full(pixels, np.nan)
    chi2 = np.full(pixels, np.nan)
    status = np.zeros(pixels, dtype=np.int8)
    iterations = np.zeros(pixels, dtype=np.int32)
    for where, out in outputs:
        if out is None:  # the worker that held these pixels was lost
            status[where] = WORKER_LOST
            continue
        size = where.stop - where.start
        r = np.broadcast_to(np.asarray(out.rates, dtype=np.float64), (size, k))
        cov = np.asarray(out.covariance, dtype=np.float64)
        err = np.sqrt(np.abs(np.diagonal(cov, axis1=-2, axis2=-1)))
        if noise == "gaussian":
            # σ estimated per pixel: the covariance scaled by its residual variance.
            dof = np.asarray(out.pixel_dof, dtype=np.float64)
            err = err * np.sqrt(residual_variance(np.asarray(out.objective, dtype=np.float64), dof))[:, None]
        a = np.asarray(out.amplitudes, dtype=np.float64)
        if settings.shared:
            shared_cov = np.asarray(out.shared_covariance, dtype=np.float64)
            r_err = np.broadcast_to(np.sqrt(np.diag(shared_cov))[:k], (size, k))
        else:
            r_err = err[:, rate_rows(k)]
        # Fastest decay first in every pixel.
        order = np.argsort(-r, axis=1, kind="stable")
        take = np.take_along_axis
        amps[where] = take(a, order, axis=1)
        rates[where] = take(r, order, axis=1)
        amp_err[where] = take(err[:, amplitude_rows(k)], order, axis=1)
        rate_err[where] = take(np.asarray(r_err), order, axis=1)
        bg[where] = np.asarray(out.background, dtype=np.float64)
        if settings.background == "fit":
            bg_err[where] = err[:, background_row(k)]
        shift[where] = np.broadcast_to(np.asarray(out.shift, dtype=np.float64), (size,))
        if settings.fit_shift and not settings.shared:
            shift_err[where] = err[:, shift_row(k, settings.background == "fit")]
        with np.errstate(invalid="ignore", divide="ignore"):
            chi2[where] = np.asarray(out.chi2, dtype=np.float64) / np.asarray(out.pixel_dof, dtype=np.float64)
        status[where] = np.asarray(out.status, dtype=np.int8)
        iterations[where] = np.asarray(out.iterations, dtype=np.int32)
    # "ok" only when every value is finite and physical; screened pixels keep the status
    # they were refused with.
    ok = status == _engine.OK
    values = np.column_stack([amps, rates, amp_err, rate_err, bg, chi2])
    status[ok & ~(np.all(np.isfinite(values), axis=1) & np.all(rates > 0, axis=1))] = NOT_PHYSICAL
    if nonnegative:
        status[(status == _engine.OK) & np.any(amps < 0, axis=1)] = NEGATIVE_AMPLITUDE
    # A rate no larger than its standard error is not told apart from zero (a decay
    # time longer than the data can show, or one that trades off against the
    # background): its decay time, whatever its value, is not a result.
    status[(status == _engine.OK) & np.any(rate_err >= rates, axis=1)] = NOT_DETERMINED
    status[screened != 0] = screened[screened != 0]
    failed = status != _engine.OK
    for array in (amps, rates, amp_err, rate_err, bg[:, None], bg_err[:, None], chi2[:, None], shift[:, None],
                  shift_err[:, None]):
        array[failed] = np.nan
    return ImageFit(
        amplitudes=amps.reshape(shape + (k,)),
        amplitude_errors=amp_err.reshape(shape + (k,)),
        rates=rates.reshape(shape + (k,)),
        rate_errors=rate_err.reshape(shape + (k,)),
        background=bg.reshape(shape),
        background_error=bg_err.reshape(shape),
        shift=shift.reshape(shape),
        shift_error=shift_err.reshape(shape),
        reduced_chi2=chi2.reshape(shape),
        status=status.reshape(shape),
        iterations=iterations.reshape(shape),
        shared=settings.shared,
        n_components=k,
        noise_model=noise,
        amplitude_origin=origin,
    )


def _is_dask_array(value: Any) -> bool:
    return type(value).__module__.split(".")[0] == "dask" and hasattr(value, "chunks")


def _progress_bar(total: int, desc: str = "fit_many") -> Any:
    """A tqdm bar over `total` pixels, or None when tqdm is not installed."""
    try:
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tqdm's own notice about its notebook support
        return tqdm(total=total, unit="pixel", desc=desc, leave=False)

