"""Many decays decomposed at once: images, maps and fleets of signals on one time axis.

`decompose_many` reads as plan → backend → result: the arguments are checked into a
plan (`_plan`), its chunks run on a backend (`_backends`: native threads of this
process, this process chunk by chunk, a process pool, any `concurrent.futures.Executor`
or a Dask cluster), and the packed rows they return become a `BatchResult` of NumPy
arrays. "decompose" and "deflate" run on the engine module's own binding of the same
routines, which releases the interpreter lock, so threads share the work; "fit" is
Python around the engine and goes to processes.

A Dask array is decomposed block by block with `map_blocks` into a `LazyBatchResult`
whose fields are Dask arrays; Dask is imported only when a Dask array or a Dask client
is passed, and tqdm only when a progress bar is asked for (without tqdm there is simply
no bar).
"""

import dataclasses
import importlib
import uuid
from typing import Any, Protocol, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from . import _backends, _plan
from ._plan import ROW_HEAD, SLOT_FIELDS, BatchMethod, BatchStatus, FloatArray

__all__ = ["BatchResult", "BatchStatus", "LazyBatchResult", "decompose_many"]

IntArray = npt.NDArray[np.int64]

# The bar appears only when a run lasts longer than this (seconds).
_PROGRESS_DELAY = 1.0


# Written as functions of NumPy blocks so that the floating-point state is set where the
# arithmetic runs, also when a Dask worker computes it later.
def _reciprocal(rates: FloatArray) -> FloatArray:
    with np.errstate(divide="ignore"):
        return 1.0 / rates


def _weighted_mean(amplitudes: FloatArray, rates: FloatArray, n: IntArray) -> FloatArray:
    with np.errstate(divide="ignore", invalid="ignore"):
        weighted = np.nansum(amplitudes / rates, axis=-1)
        total = np.nansum(amplitudes, axis=-1)
        return np.where(n[..., 0] > 0, weighted / total, np.nan)


@dataclasses.dataclass(frozen=True, eq=False)
class BatchResult:
    """The outcome of `decompose_many`: maps of the components of every signal.

    With B the shape of F without its last (time) axis and K = max_components:

    status: int8, shape B, a `BatchStatus` code per signal (0 = decomposed).
    n_components: int64, shape B, the components found (0 for a signal that failed or
        in which nothing was found).
    amplitudes, rates, frequencies, phases, significances: float64, shape B + (K,), the
        components of each signal in slots ordered by rate, fastest first (largest rate,
        shortest decay time), so that slot j of every signal shows the same kind of
        decay; slots beyond n_components and every slot of a signal that failed are NaN.
        frequencies and phases are 0 except for oscillating components of "decompose".
    amplitude_errors, rate_errors: the standard errors of `fit` in the same slots; NaN
        for "decompose" and "deflate", which give none.
    messages: the exception of each signal whose status is not OK, "Type: text", keyed
        by its index in B.
    method: the method used.
    """

    method: str
    status: npt.NDArray[np.int8]
    n_components: IntArray
    amplitudes: FloatArray
    rates: FloatArray
    frequencies: FloatArray
    phases: FloatArray
    significances: FloatArray
    amplitude_errors: FloatArray
    rate_errors: FloatArray
    messages: dict[tuple[int, ...], str]

    @property
    def decay_times(self) -> FloatArray:
        """1/rate per slot (NaN where the slot is empty), shape B + (K,)."""
        return _reciprocal(self.rates)

    @property
    def mean_decay_time(self) -> FloatArray:
        """The amplitude-weighted mean decay time Σ A_j/λ_j / Σ A_j of each signal, shape B:
        the usual lifetime map of a multi-exponential image. NaN where no component was
        found; meaningful when the amplitudes are positive."""
        return _weighted_mean(self.amplitudes, self.rates, self.n_components[..., None])


_FIELDS = ("status", "n_components", *SLOT_FIELDS)


@dataclasses.dataclass(frozen=True, eq=False)
class LazyBatchResult:
    """The outcome of `decompose_many` for a Dask array F: the fields of `BatchResult`
    as Dask arrays of the same shapes, computed block by block. `compute()` computes
    them all in one pass. There are no per-signal messages: the blocks return arrays
    only."""

    method: str
    status: Any
    n_components: Any
    amplitudes: Any
    rates: Any
    frequencies: Any
    phases: Any
    significances: Any
    amplitude_errors: Any
    rate_errors: Any

    @property
    def messages(self) -> dict[tuple[int, ...], str]:
        return {}

    @property
    def decay_times(self) -> Any:
        """1/rate per slot, lazily."""
        return self.rates.map_blocks(_reciprocal, dtype=np.float64)

    @property
    def mean_decay_time(self) -> Any:
        """The amplitude-weighted mean decay time of each signal, lazily, block by block
        (the slot axis is a single block)."""
        return self.amplitudes.map_blocks(
            _weighted_mean, self.rates, self.n_components[..., None], drop_axis=self.amplitudes.ndim - 1,
            dtype=np.float64,
        )

    def compute(self) -> BatchResult:
        """The same result with NumPy arrays, computed in one pass (the fields share their
        blocks, so computing them one by one would decompose every block again)."""
        values = importlib.import_module("dask").compute(*(getattr(self, name) for name in _FIELDS))
        return BatchResult(method=self.method, messages={}, **dict(zip(_FIELDS, values, strict=True)))


def _fields(packed: Any, k: int) -> dict[str, Any]:
    """The fields of a result from its packed rows (batch shape + (width,))."""
    fields: dict[str, Any] = {
        "status": packed[..., 0].astype(np.int8),
        "n_components": packed[..., 1].astype(np.int64),
    }
    for j, name in enumerate(SLOT_FIELDS):
        start = ROW_HEAD + j * k
        fields[name] = packed[..., start : start + k]
    return fields


def _progress_bar(total: int, enabled: bool, method: str) -> Any:
    if not enabled or total == 0:
        return None
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="signal", desc=f"decompose_many ({method})", delay=_PROGRESS_DELAY)


class _DaskArray(Protocol):
    """What tells a Dask array apart for the type checker: its task graph."""

    def __dask_graph__(self) -> Any: ...


@overload
def decompose_many(
    t: npt.ArrayLike,
    F: _DaskArray,
    *,
    method: BatchMethod = ...,
    cfg: _q.DecomposeConfig | None = ...,
    max_components: SupportsIndex = ...,
    executor: _backends.Executor = ...,
    chunk_size: SupportsIndex | None = ...,
    progress: bool = ...,
) -> LazyBatchResult: ...


@overload
def decompose_many(
    t: npt.ArrayLike,
    F: npt.ArrayLike,
    *,
    method: BatchMethod = ...,
    cfg: _q.DecomposeConfig | None = ...,
    max_components: SupportsIndex = ...,
    executor: _backends.Executor = ...,
    chunk_size: SupportsIndex | None = ...,
    progress: bool = ...,
) -> BatchResult: ...


def decompose_many(
    t: npt.ArrayLike,
    F: Any,
    *,
    method: BatchMethod = "fit",
    cfg: _q.DecomposeConfig | None = None,
    max_components: SupportsIndex = 5,
    executor: _backends.Executor = None,
    chunk_size: SupportsIndex | None = None,
    progress: bool = True,
) -> BatchResult | LazyBatchResult:
    """Decompose every signal of F (its last axis is time, sampled at `t`) into decays.

    t: the sample times, one-dimensional, one per sample of a signal, finite.
    F: signals × samples, or any array whose last axis is time (an image of decays is
        height × width × samples); a NumPy array-like or a Dask array.
    method: "fit" (`quandrel.fit`, with standard errors; slowest), "decompose" (the
        wavelet decomposition `decompose` with `cfg`, its max_components most significant
        components kept) or "deflate" (`decompose_deflate` with `cfg`).
    cfg: the `DecomposeConfig` of "decompose" and "deflate" (default: DecomposeConfig());
        "fit" takes none. For short decays of a few hundred samples, n_log_points = 64 and
        n_scales = 16 make "decompose" far faster than the defaults (512 and 64).
        "deflate" reads only `use_aic`: with it switched off and max_components = 2 it
        fits two decays to every signal, the usual model of a two-lifetime image.
    max_components: at most this many components per signal (at least 1); the number of
        slots of the result.
    executor: None, all cores (`os.process_cpu_count()`): "decompose" and "deflate" on
        one native thread per core in this process (results bit for bit those of the
        routines called one signal at a time); "fit" on a process pool of one worker per
        core ('spawn' start method: a script that calls this needs the
        `if __name__ == "__main__":` guard), the calling process handing out and
        collecting chunks; no pool is started when the batch fits in one chunk.
        "serial": in the calling process, one signal at a time. A
        `concurrent.futures.Executor` of your own (a thread pool speeds up "decompose"
        and "deflate", not "fit"), or a `dask.distributed.Client`, whose workers need
        quandrel installed.
    chunk_size: signals sent to a worker at a time (default: chunks that shrink from 64
        signals towards the end of the batch, so that the workers finish together). Not
        for Dask arrays, which go by their own blocks.
    progress: a tqdm progress bar on standard error for runs longer than a second (none
        when tqdm is not installed, and none for Dask arrays, which Dask's own
        diagnostics follow).

    Returns a `BatchResult`: arrays shaped like F without its time axis (status, number
    of components), and with a last axis of max_components slots for the per-component
    values, ordered fastest decay first and padded with NaN.

    A Dask array F gives a `LazyBatchResult` of Dask arrays, computed block by block with
    `map_blocks` (the time axis is rechunked into one block): lazily on Dask's current
    scheduler when `executor` is None, started at once on the cluster when it is a
    `Client`, or computed in the calling process with "serial".

    A signal that fails (NaN samples, an exception of the decomposition, a lost worker)
    is recorded with its status and NaN slots; the rest of the batch is kept. A worker
    process that dies costs only the chunk it held (status WORKER_LOST): when its pool
    breaks, the calling process computes every other unfinished chunk itself. Ctrl-C
    stops the run within a second or so (KeyboardInterrupt), with its threads joined
    and the worker processes of its own pool ended. Problems of the whole batch raise at
    once: a bad argument (also a cfg whose wavelet holds bytes that are not UTF-8), or
    times on which the method fails for every signal.
    """
    job = _plan.make_job(method, cfg, max_components)
    size = _plan.check_chunk_size(chunk_size)
    _backends.check_executor(executor)
    times = _plan.check_times(t)
    dask_array = _backends.loaded_module("dask.array")
    if dask_array is not None and isinstance(F, dask_array.Array):
        _plan.check_shape(times, F.shape)
        _plan.check_times_for(job, times)
        return _decompose_dask_array(times, F, job, executor, size)
    signals = _plan.check_signals(times, F)
    _plan.check_times_for(job, times)

    plan = _plan.make_plan(times, signals, job, size, *_backends.chunking(executor, times.size))
    bar = _progress_bar(plan.n, progress, job.method)
    try:
        collected = _backends.execute(plan, executor, bar)
    finally:
        if bar is not None:
            bar.close()
    return _result(plan, collected)


def _result(plan: _plan.Plan, collected: _backends.Collector) -> BatchResult:
    shape = plan.batch_shape
    messages = {tuple(int(j) for j in np.unravel_index(i, shape)): text for i, text in collected.messages.items()}
    packed = collected.out.reshape(shape + (plan.job.width,))
    # Each field copied out of the packed rows into an array of its own (C order).
    fields = {name: value.copy() for name, value in _fields(packed, plan.job.max_components).items()}
    return BatchResult(method=plan.job.method, messages=messages, **fields)


def _decompose_dask_array(
    times: FloatArray, F: Any, job: _plan.Job, executor: _backends.Executor, chunk_size: int | None
) -> LazyBatchResult:
    if chunk_size is not None:
        raise ValueError("quandrel.decompose_many: chunk_size does not apply to a Dask array; rechunk F instead")
    if executor is not None and not isinstance(executor, str) and not _backends.is_client(executor):
        raise TypeError(
            "quandrel.decompose_many: a Dask array is computed by Dask; pass a dask.distributed.Client, "
            "'serial' or None as executor"
        )
    if F.dtype != np.float64:
        F = F.astype(np.float64)
    F = F.rechunk({F.ndim - 1: -1})  # every block must hold whole signals
    packed = F.map_blocks(
        _plan.run_block,
        t=times,
        job=job,
        dtype=np.float64,
        chunks=F.chunks[:-1] + ((job.width,),),
        meta=np.empty((0,) * F.ndim, dtype=np.float64),
        # A key of its own for every call: Dask derives keys from the inputs, and a second
        # call on the same data, persisted on a cluster while the first is still held,
        # would otherwise reuse keys with a differently optimised graph.
        name=f"decompose_many-{uuid.uuid4().hex}",
    )
    if isinstance(executor, str):  # "serial"
        packed = packed.persist(scheduler="synchronous")
    elif executor is not None:
        client: Any = executor
        packed = client.persist(packed)
    return LazyBatchResult(method=job.method, **_fields(packed, job.max_components))
