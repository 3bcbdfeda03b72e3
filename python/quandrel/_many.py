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
from typing import Any, Literal, SupportsIndex, get_args

import numpy as np
import numpy.typing as npt

from . import _backends, _engine
from ._fit import NoiseModel, fit

FloatArray = npt.NDArray[np.float64]

# Pixels per call of the engine: large enough that the call's overhead vanishes, small
# enough that the working copy of a chunk stays small and progress is reported often.
_CHUNK_PIXELS = 4096
# The pixels' iteration stops when no step moves a parameter by more than this
# (relative): a millionth, four orders below the statistical error of a pixel's
# lifetimes (percents), where `fit` of a single decay goes on to full precision.
_STEP_TOLERANCE = 1e-6
# Default photon threshold for counts: pixels with fewer counts than this per fitted
# parameter are skipped (status BELOW_THRESHOLD): their lifetimes would not be determined.
_COUNTS_PER_PARAMETER = 20.0

STATUS_NAMES = {
    int(_engine.OK): "ok",
    int(_engine.NOT_CONVERGED): "not converged",
    int(_engine.SINGULAR): "singular",
    int(_engine.NON_FINITE): "non-finite",
    int(_engine.TOO_FEW): "too few samples",
    int(_engine.BELOW_THRESHOLD): "below threshold",
    int(_engine.OVERFLOW): "overflow",
}
# The status of the pixels of a chunk whose worker process was lost (not an engine code).
WORKER_LOST = 100
STATUS_NAMES[WORKER_LOST] = "worker lost"


@dataclasses.dataclass(frozen=True, eq=False)
class ImageFit:
    """Maps of `fit_many`: arrays shaped like the data without their time axis, with a
    last axis of components where there is one (fastest decay first). A pixel that
    failed or was skipped holds NaN and its `status` (see `STATUS_NAMES`; 0 is ok).

    amplitudes, amplitude_errors: per pixel and component (counts per bin at the IRF's
        time zero with an IRF, else at t = 0 of the time axis).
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

    @property
    def decay_times(self) -> FloatArray:
        return 1.0 / self.rates

    @property
    def decay_time_errors(self) -> FloatArray:
        """σ_λ/λ² (first order)."""
        return self.rate_errors / self.rates**2

    @property
    def amplitude_fractions(self) -> FloatArray:
        """a_j/Σa per pixel."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.amplitudes / np.sum(self.amplitudes, axis=-1, keepdims=True)

    @property
    def intensity_fractions(self) -> FloatArray:
        """a_j·τ_j/Σa·τ per pixel: the share of the photons of each decay."""
        weights = self.amplitudes * self.decay_times
        with np.errstate(invalid="ignore", divide="ignore"):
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

    def run(self, block: FloatArray) -> dict[str, Any]:
        out: dict[str, Any] = _engine.fit_decays(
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
        )
        return out


def _fit_chunk(settings: _Settings, block: FloatArray) -> dict[str, Any]:
    return settings.run(block)


def fit_many(
    t: npt.ArrayLike,
    F: Any,
    *,
    n_components: SupportsIndex | Literal["auto"] = 2,
    irf: npt.ArrayLike | None = None,
    irf_shift: bool = False,
    noise: NoiseModel = "poisson",
    background: bool | float = True,
    t_range: tuple[float | None, float | None] | None = None,
    shared_rates: bool = False,
    min_counts: float | None = None,
    threads: int | None = None,
    progress: bool = True,
    executor: Any = None,
) -> ImageFit:
    """Fit every decay of F (its last axis is time, on the samples t) by the model of
    `fit`, or all of them at once with shared rates.

    n_components: the number of decays, or "auto" to choose it on the summed decay.
    irf, irf_shift, noise, background, t_range: as for `fit` (counts by default, with a
        fitted background).
    shared_rates: global analysis: the rates (and the IRF shift) shared by all pixels,
        amplitudes and background per pixel.
    min_counts: pixels whose summed data fall below it are skipped (status "below
        threshold"); default for counts: 20 per fitted parameter, else none.
    threads: native threads (default: every core). progress: a tqdm bar when tqdm is
        installed. executor: a `concurrent.futures.Executor` or a `dask.distributed.Client`
        to fit the chunks on (each chunk with `threads` threads there; a lost worker costs
        only its chunk, status "worker lost"), or "serial" (this process, the default).
    F may be a NumPy array or a Dask array (fitted block by block). The starting rates
    come from `fit` of the summed decay; its doubts are issued as `FitWarning`.
    """
    if noise not in get_args(NoiseModel):
        raise ValueError(f"quandrel.fit_many: noise must be 'gaussian' or 'poisson', not {noise!r}")
    tv = np.asarray(t, dtype=np.float64).reshape(-1)
    dask_input = _is_dask_array(F)
    data: Any = F if dask_input else np.asarray(F)
    if data.ndim < 1 or data.shape[-1] != tv.size:
        raise ValueError(
            f"quandrel.fit_many: the last axis of F must hold one value per time ({tv.size}), "
            f"not {data.shape[-1] if data.ndim else 'a scalar'}"
        )
    _backends.check_executor(executor, "fit_many")
    if isinstance(executor, str):  # "serial": this process, as without an executor
        executor = None
    if shared_rates and (dask_input or executor is not None):
        raise ValueError("quandrel.fit_many: shared_rates fits all pixels at once, in this process")
    window = np.ones(tv.size, dtype=bool)
    if t_range is not None:
        lo, hi = t_range
        if lo is not None:
            window &= tv >= float(lo)
        if hi is not None:
            window &= tv <= float(hi)
        if irf is not None and not window.all():
            raise ValueError("quandrel.fit_many: t_range cannot cut the bins of a fit with an irf")
    irf_v = None if irf is None else np.asarray(irf, dtype=np.float64).reshape(-1)

    total = _summed_decay(data)
    auto = isinstance(n_components, str)
    if auto and n_components != "auto":
        raise ValueError(f"quandrel.fit_many: n_components must be a number or 'auto', not {n_components!r}")
    k = None if auto else operator.index(n_components)  # type: ignore[arg-type]
    if k is not None and k < 1:
        raise ValueError("quandrel.fit_many: n_components must be at least 1")
    seed = fit(
        tv,
        total,
        n_components=k,
        noise=noise,
        background=background,
        t_range=t_range,
        irf=irf_v,
        irf_shift=irf_shift,
    )
    if seed.order == 0:
        raise ValueError("quandrel.fit_many: the summed decay holds no determined decay to start from")
    k = seed.order

    bg_mode, bg_value = ("fit" if background else "none", 0.0) if isinstance(background, bool) else ("fixed", float(background))
    parameters = 2 * k + (bg_mode == "fit") + bool(irf_shift)
    if min_counts is None:
        min_counts = _COUNTS_PER_PARAMETER * parameters if noise == "poisson" else 0.0
    settings = _Settings(
        times=np.ascontiguousarray(tv[window]),
        rates=np.asarray(seed.rates, dtype=np.float64),
        binned=irf_v is not None,
        irf=irf_v,
        shift=seed.shift,
        fit_shift=irf_shift,
        background=bg_mode,
        background_value=bg_value,
        noise=noise,
        min_counts=float(min_counts),
        threads=0 if threads is None else int(threads),
        shared=shared_rates,
    )
    shape = tuple(data.shape[:-1])
    pixels = math.prod(shape)
    if shared_rates:
        flat = np.asarray(data).reshape(pixels, tv.size)[:, window]
        outputs = [(slice(0, pixels), settings.run(flat))]
    else:
        outputs = list(_chunked(data, window, settings, executor, progress, pixels))
    return _assemble(outputs, shape, pixels, k, settings, noise)


def _chunked(
    data: Any, window: npt.NDArray[np.bool_], settings: _Settings, executor: Any, progress: bool, pixels: int
) -> Iterator[tuple[slice, dict[str, Any]]]:
    """(pixel range, engine output) of every chunk, in pixel order."""
    n = window.size
    if _is_dask_array(data):
        # Block by block along the pixel axes; each block is one working copy.
        flat = data.reshape(pixels, n).rechunk({0: _CHUNK_PIXELS, 1: -1})
        blocks = ((start, flat[start : start + size]) for start, size in _starts(flat.chunks[0]))
    else:
        flat = np.asarray(data).reshape(pixels, n)
        blocks = ((start, flat[start : start + _CHUNK_PIXELS]) for start in range(0, pixels, _CHUNK_PIXELS))
    bar = _progress_bar(pixels) if progress else None
    try:
        if executor is None:
            for start, block in blocks:
                values = np.asarray(block)[:, window]
                yield slice(start, start + values.shape[0]), settings.run(values)
                if bar is not None:
                    bar.update(values.shape[0])
        else:
            # A lost worker costs only its chunk (status "worker lost"); see _backends.map_tasks.
            chunks = [(start, np.asarray(block)[:, window]) for start, block in blocks]
            outcomes = _backends.map_tasks(executor, _fit_chunk, [(settings, values) for _, values in chunks])
            for (start, values), out in zip(chunks, outcomes, strict=True):
                size = values.shape[0]
                yield slice(start, start + size), _lost_chunk(size, settings) if isinstance(out, BaseException) else out
                if bar is not None:
                    bar.update(size)
    finally:
        if bar is not None:
            bar.close()


def _lost_chunk(size: int, settings: _Settings) -> dict[str, Any]:
    """The engine's output for a chunk whose worker was lost: every pixel NaN, WORKER_LOST."""
    k = settings.rates.size
    p = 2 * k + (settings.background == "fit") + settings.fit_shift
    nan = np.full(size, np.nan)
    return {"rates": np.full((size, k), np.nan), "amplitudes": np.full((size, k), np.nan),
            "covariance": np.full((size, p, p), np.nan), "background": nan, "shift": nan, "chi2": nan,
            "objective": nan, "dof": nan, "status": np.full(size, WORKER_LOST, dtype=np.int8),
            "iterations": np.zeros(size, dtype=np.int32)}


def _starts(sizes: tuple[int, ...]) -> Iterator[tuple[int, int]]:
    start = 0
    for size in sizes:
        yield start, size
        start += size


def _assemble(
    outputs: list[tuple[slice, dict[str, Any]]], shape: tuple[int, ...], pixels: int, k: int,
    settings: _Settings, noise: str,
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
        size = where.stop - where.start
        r = np.broadcast_to(np.asarray(out["rates"], dtype=np.float64), (size, k))
        cov = np.asarray(out["covariance"], dtype=np.float64)
        err = np.sqrt(np.abs(np.diagonal(cov, axis1=-2, axis2=-1)))
        if noise == "gaussian":
            # σ estimated per pixel: the covariance scaled by its residual variance.
            dof = np.asarray(out["dof"], dtype=np.float64)
            err = err * np.sqrt(np.asarray(out["objective"], dtype=np.float64) / dof)[:, None]
        a = np.asarray(out["amplitudes"], dtype=np.float64)
        if settings.shared:
            shared_cov = np.asarray(out["shared_covariance"], dtype=np.float64)
            r_err = np.broadcast_to(np.sqrt(np.diag(shared_cov))[:k], (size, k))
        else:
            r_err = err[:, 1 : 2 * k : 2]
        # Fastest decay first in every pixel.
        order = np.argsort(-r, axis=1, kind="stable")
        take = np.take_along_axis
        amps[where] = take(a, order, axis=1)
        rates[where] = take(r, order, axis=1)
        amp_err[where] = take(err[:, 0 : 2 * k : 2], order, axis=1)
        rate_err[where] = take(np.asarray(r_err), order, axis=1)
        bg[where] = np.asarray(out["background"], dtype=np.float64)
        if settings.background == "fit":
            bg_err[where] = err[:, 2 * k]
        shift[where] = np.broadcast_to(np.asarray(out["shift"], dtype=np.float64), (size,))
        if settings.fit_shift and not settings.shared:
            shift_err[where] = err[:, -1]
        with np.errstate(invalid="ignore", divide="ignore"):
            chi2[where] = np.asarray(out["chi2"], dtype=np.float64) / np.asarray(out["dof"], dtype=np.float64)
        status[where] = np.asarray(out["status"], dtype=np.int8)
        iterations[where] = np.asarray(out["iterations"], dtype=np.int32)
    failed = status != _engine.OK
    for array in (amps, rates, amp_err, rate_err, bg[:, None], bg_err[:, None], chi2[:, None]):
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
    )


def _summed_decay(data: Any) -> FloatArray:
    """The sum of every pixel whose samples are all finite (NumPy's functions dispatch
    to Dask for a Dask array): the decay the starting rates are fitted to."""
    pixels = data.reshape(-1, data.shape[-1])
    finite = np.all(np.isfinite(pixels), axis=1, keepdims=True)
    return np.asarray(np.where(finite, pixels, 0).sum(axis=0), dtype=np.float64)


def _is_dask_array(value: Any) -> bool:
    return type(value).__module__.split(".")[0] == "dask" and hasattr(value, "chunks")


def _progress_bar(total: int) -> Any:
    try:
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tqdm's own notice about its notebook support
        return tqdm(total=total, unit="pixel", desc="fit_many", leave=False)

