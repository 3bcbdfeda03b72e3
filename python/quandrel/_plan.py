"""The plan of a batch decomposition, and the work on one chunk of it.

A plan holds what `decompose_many` was asked to do, checked: the times, the signals as
rows, the job (method, configuration record, component budget) and the chunks. The
job and a chunk's rows are all a worker receives; it returns the chunk's packed rows,
one per signal (its status, its number of components and seven values per component
slot), which keeps the transfer small, with the CPU time the chunk took.

"decompose" and "deflate" run on the engine module's second binding of the same two
routines (`_engine.DecompositionRun`), without the interpreter lock: the results are
`_quandrel`'s bit for bit, and threads of one process share the work.

This module imports neither SciPy nor Dask: a worker that runs "decompose" or
"deflate" chunks needs only NumPy and the two extensions.
"""

import dataclasses
import enum
import math
import operator
import os
import time
import typing
import warnings
from typing import Literal

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from . import _engine, _records

FloatArray = npt.NDArray[np.float64]
BatchMethod = Literal["fit", "decompose", "deflate"]
METHODS: tuple[str, ...] = typing.get_args(BatchMethod)


class BatchStatus(enum.IntEnum):
    """What happened to one signal of a batch: the values of `BatchResult.status`."""

    OK = 0
    # A sample is NaN or infinite (a masked pixel, a dropped reading): not decomposed.
    NON_FINITE = 1
    # The decomposition raised for this signal; numerical overflow, an invalid operation
    # or a division by zero in NumPy counts as raising. The message is in `messages`.
    FAILED = 2
    # The worker process or the connection that ran this signal's chunk failed (a crashed
    # or killed worker, a broken pool); the signal itself may be fine.
    WORKER_LOST = 3


# One packed row: status, number of components, then max_components slots of each of
# these per-component quantities, in this order.
SLOT_FIELDS = (
    "amplitudes",
    "rates",
    "frequencies",
    "phases",
    "significances",
    "amplitude_errors",
    "rate_errors",
)
ROW_HEAD = 2

# How often (seconds) a run on native threads returns to the interpreter while it waits:
# the progress bar moves and Ctrl-C is seen within this time.
POLL_SECONDS = 0.1

# Chunking by default (guided self-scheduling): each chunk takes this fraction of the
# signals left per worker, so chunks start large (little per-chunk overhead) and end
# small (the last chunk to finish leaves the other workers idle for a short time only).
_SHARE_PER_CHUNK = 4
# At most this many signals per chunk, so the progress bar moves, a lost worker loses
# little, and a chunk a worker has already taken delays the end of the batch little
# (64 signals of 256 samples are a 128 KB transfer against a few tenths of a second of
# work); and at least this many, so the per-chunk cost (a task round trip of about a
# millisecond) stays small against the work (milliseconds per signal).
MAX_CHUNK = 64
MIN_CHUNK = 8

Chunk = tuple[int, int]


@dataclasses.dataclass(frozen=True)
class Job:
    """What a worker needs besides the signals: the same for every chunk."""

    method: BatchMethod
    cfg: _q.DecomposeConfig  # picklable: quandrel registers its records with copyreg
    max_components: int

    @property
    def width(self) -> int:
        """The length of one packed row."""
        return ROW_HEAD + len(SLOT_FIELDS) * self.max_components


@dataclasses.dataclass(frozen=True, eq=False)
class Plan:
    """A checked batch: its signals as rows of one float64 array, and its chunks."""

    times: FloatArray
    signals: FloatArray  # (number of signals, samples)
    batch_shape: tuple[int, ...]  # the shape of F without its time axis
    job: Job
    chunks: tuple[Chunk, ...]

    @property
    def n(self) -> int:
        return int(self.signals.shape[0])


@dataclasses.dataclass(frozen=True)
class ChunkOutcome:
    """One chunk's packed rows and messages, and where its time went: the worker's
    process, its CPU clock (process_time, start-up included) and the wall clock
    (time.time, comparable across the processes of one machine) before and after."""

    packed: FloatArray
    messages: list[tuple[int, str]]
    pid: int
    cpu_before: float
    cpu_after: float
    wall_before: float
    wall_after: float


# ------------------------------------------------------------------ argument checks

_PREFIX = "quandrel.decompose_many: "


def make_job(method: object, cfg: object, max_components: typing.SupportsIndex) -> Job:
    if method not in METHODS:
        raise ValueError(f"{_PREFIX}method must be 'fit', 'decompose' or 'deflate', not {method!r}")
    k = operator.index(max_components)
    if k < 1:
        raise ValueError(f"{_PREFIX}max_components must be at least 1")
    if cfg is not None and not isinstance(cfg, _q.DecomposeConfig):
        raise TypeError(f"{_PREFIX}cfg must be a DecomposeConfig or None")
    if cfg is not None and method == "fit":
        raise ValueError(f"{_PREFIX}cfg applies to 'decompose' and 'deflate'; 'fit' sets its own")
    if cfg is not None:
        config_fields(cfg)
    return Job(typing.cast(BatchMethod, method), cfg if cfg is not None else _q.DecomposeConfig(), k)


def config_fields(cfg: _q.DecomposeConfig) -> dict[str, object]:
    """The record's fields by name: what the native runs and the pickled record carry.
    A wavelet name set from bytes that are not UTF-8 cannot be read back as text, so the
    record could neither be pickled to a worker nor handed to a thread: refused here,
    before any work starts (the name is only stored; any UTF-8 text will do)."""
    try:
        return {name: getattr(cfg, name) for name in _records.fields(type(cfg))}
    except UnicodeDecodeError:
        raise ValueError(f"{_PREFIX}cfg.wavelet holds bytes that are not UTF-8 text; set it to a str") from None


def check_chunk_size(chunk_size: typing.SupportsIndex | None) -> int | None:
    size = None if chunk_size is None else operator.index(chunk_size)
    if size is not None and size < 1:
        raise ValueError(f"{_PREFIX}chunk_size must be at least 1")
    return size


def check_times(t: npt.ArrayLike) -> FloatArray:
    tv = np.asarray(t, dtype=np.float64)
    if tv.ndim != 1:
        raise ValueError(f"{_PREFIX}t must be one-dimensional")
    if not np.all(np.isfinite(tv)):
        raise ValueError(f"{_PREFIX}t must be finite")
    return tv


def check_times_for(job: Job, times: FloatArray) -> None:
    """Times every signal would fail on, refused once for the whole batch. "decompose"
    needs 4 samples at positive times; "fit" decomposes its samples at t ≠ 0 and so
    needs 4 of them and no negative time; "deflate" takes any times."""
    if job.method == "decompose":
        if times.size < 4:
            raise ValueError(f"{_PREFIX}method 'decompose' needs at least 4 samples per signal")
        if np.any(times <= 0):
            raise ValueError(f"{_PREFIX}method 'decompose' needs positive times")
    elif job.method == "fit":
        if np.count_nonzero(times) < 4:
            raise ValueError(f"{_PREFIX}method 'fit' needs at least 4 samples at t ≠ 0 per signal")
        if np.any(times < 0):
            raise ValueError(f"{_PREFIX}method 'fit' needs times ≥ 0")


def check_signals(times: FloatArray, F: npt.ArrayLike) -> FloatArray:
    Fa = np.asarray(F, dtype=np.float64)
    check_shape(times, Fa.shape)
    return Fa


def check_shape(times: FloatArray, shape: tuple[int, ...]) -> None:
    if len(shape) == 0:
        raise ValueError(f"{_PREFIX}F must have a time axis (its last)")
    if shape[-1] != times.size:
        raise ValueError(
            f"{_PREFIX}t has {times.size} times but F has {shape[-1]} samples per signal (its last axis)"
        )


# ------------------------------------------------------------------ the plan

def fixed_chunks(n: int, size: int) -> tuple[Chunk, ...]:
    return tuple((first, min(first + size, n)) for first in range(0, n, size))


def guided_chunks(n: int, workers: int, max_chunk: int = MAX_CHUNK) -> tuple[Chunk, ...]:
    """Chunks of 1/(4·workers) of the signals left, between MIN_CHUNK and max_chunk."""
    chunks: list[Chunk] = []
    first = 0
    while first < n:
        size = min(max_chunk, max(MIN_CHUNK, math.ceil((n - first) / (_SHARE_PER_CHUNK * workers))))
        chunks.append((first, min(first + size, n)))
        first += size
    return tuple(chunks)


def make_plan(
    times: FloatArray, F: FloatArray, job: Job, chunk_size: int | None, workers: int, max_chunk: int = MAX_CHUNK
) -> Plan:
    signals = F.reshape(-1, times.size)
    n = int(signals.shape[0])
    chunks = fixed_chunks(n, chunk_size) if chunk_size is not None else guided_chunks(n, workers, max_chunk)
    return Plan(times, signals, F.shape[:-1], job, chunks)


# ------------------------------------------------------------------ the work on one chunk

def _decompose_one(
    t: FloatArray, f: FloatArray, job: Job
) -> tuple[list[_q.ExponentialComponent], list[float], list[float]]:
    """The components of one signal by `fit`, with their standard errors."""
    # Imported here: SciPy is loaded only by the workers that fit.
    from ._fit import FitWarning, fit

    # One warning per signal would drown the batch: the doubts stay on each result.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitWarning)
        result = fit(t, f, max_components=job.max_components)
    # Amplitudes at t = 0, as in the records of the other methods.
    components, amp_err, rate_err = result.components_at(0.0)
    return components, amp_err.tolist(), rate_err.tolist()


def _pack(
    row: FloatArray, components: list[_q.ExponentialComponent], amp_err: list[float], rate_err: list[float]
) -> None:
    n = len(components)
    row[1] = n
    if n == 0:
        return
    values = np.array(
        [
            [c.amplitude, c.rate, c.frequency, c.phase, c.significance, da, dr]
            for c, da, dr in zip(components, amp_err, rate_err, strict=True)
        ],
        dtype=np.float64,
    )
    order = np.argsort(-values[:, 1], kind="stable")  # fastest first; a NaN rate goes last
    k = (row.size - ROW_HEAD) // len(SLOT_FIELDS)
    row[ROW_HEAD:].reshape(len(SLOT_FIELDS), k)[:, :n] = values[order].T


def run_native(
    t: FloatArray, block: FloatArray, job: Job, threads: int, progress: typing.Callable[[int], None] | None = None
) -> tuple[FloatArray, list[tuple[int, str]]]:
    """The packed rows and messages of "decompose" or "deflate" on every signal of the
    block, on `threads` native threads. Returns to the interpreter every POLL_SECONDS,
    so that Ctrl-C (KeyboardInterrupt) stops the run: the threads finish the signal
    they hold and are joined before the exception leaves."""
    run = _engine.DecompositionRun(
        job.method, t, np.ascontiguousarray(block, dtype=np.float64), config_fields(job.cfg), job.max_components,
        threads,
    )
    try:
        shown = 0
        while not run.wait(POLL_SECONDS):
            if progress is not None and run.done > shown:
                progress(run.done - shown)
                shown = run.done
        if progress is not None and run.done > shown:
            progress(run.done - shown)
    except BaseException:
        run.cancel()
        raise
    packed, messages = run.result()
    return packed, [(int(i), text) for i, text in messages]


def run_chunk(t: FloatArray, block: FloatArray, job: Job) -> ChunkOutcome:
    """Decompose the signals (rows) of one chunk. Runs in the worker; never raises for
    one signal."""
    wall_before, cpu_before = time.time(), time.process_time()
    if job.method != "fit":
        rows, notes = run_native(t, block, job, threads=1)
        return ChunkOutcome(rows, notes, os.getpid(), cpu_before, time.process_time(), wall_before, time.time())
    out = np.full((block.shape[0], job.width), np.nan)
    out[:, :ROW_HEAD] = 0.0
    messages: list[tuple[int, str]] = []
    for i, f in enumerate(block):
        if not np.all(np.isfinite(f)):
            out[i, 0] = BatchStatus.NON_FINITE
            messages.append((i, "ValueError: the signal holds NaN or infinite samples"))
            continue
        try:
            # NumPy's floating-point warnings become errors: an overflow inside a fit means a
            # meaningless result, and raising gives the same outcome in every process,
            # whatever its warning filters (np.errstate is per thread and per context).
            with np.errstate(over="raise", divide="raise", invalid="raise"):
                components, amp_err, rate_err = _decompose_one(t, f, job)
        except Exception as exc:
            out[i, 0] = BatchStatus.FAILED
            messages.append((i, f"{type(exc).__name__}: {exc}"))
            continue
        _pack(out[i], components, amp_err, rate_err)
    return ChunkOutcome(out, messages, os.getpid(), cpu_before, time.process_time(), wall_before, time.time())


def run_block(block: FloatArray, t: FloatArray, job: Job) -> FloatArray:
    """One block of a Dask array: the packed rows in the block's own batch shape."""
    packed = run_chunk(t, block.reshape(-1, block.shape[-1]), job).packed
    return packed.reshape(block.shape[:-1] + (packed.shape[1],))
