"""Where the chunks of a plan run: on native threads of this process, in this process
chunk by chunk, on a `concurrent.futures.Executor` (a process pool of our own by
default for "fit") or on a Dask cluster through its `Client`.

Every backend is the same submit/wait pair: `submit` sends one task and returns a
future, `wait_first` returns the futures that have finished. `drive` keeps a few tasks
per worker in flight and collects them as they finish, with the CPU time every worker
process spent (see `WorkerAccount`). "decompose" and "deflate" with the default
executor skip the chunks: one native run over the whole batch on every core.

A lost worker costs only the task it held. Each task running in a local worker
process notes itself in a marker file while it runs; a worker ended by its pool (the
pool ends every worker when one dies) removes its marker on the way out. When the pool
breaks, a task whose marker is left was in the worker that died: it is recorded as
lost. Every other unfinished task is computed by the calling process, which also
takes over whatever was not yet submitted.
"""

import concurrent.futures as cf
import contextlib
import dataclasses
import math
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Literal, Protocol

import numpy as np

from ._plan import (
    MAX_CHUNK,
    MIN_CHUNK,
    BatchStatus,
    Chunk,
    ChunkOutcome,
    FloatArray,
    Plan,
    run_chunk,
    run_native,
)

# Tasks submitted ahead of the results, per computing process: one running and one
# ready, so that no worker waits for the calling process to collect a result; more
# would only tie tasks to a worker that may turn out slower than the others.
_IN_FLIGHT_PER_WORKER = 2
# A Dask cluster keeps submitted tasks at its scheduler until a worker has room, so more
# can be in flight there, and each task costs the calling process (client and, for a
# LocalCluster, scheduler) some tens of milliseconds of CPU: fewer, larger chunks.
_DASK_IN_FLIGHT_PER_WORKER = 4
_DASK_MAX_CHUNK = 256
# A process pool sends each chunk through a pipe that holds 64 KiB (Linux): chunks of at
# most this many bytes of samples are in the pipe whole before the worker asks.
_PIPE_BYTES = 48 * 1024
# Seconds the workers of our own pool get to exit after being told to stop (Ctrl-C)
# before they are killed.
_WORKER_EXIT_SECONDS = 0.5

Executor = cf.Executor | Literal["serial"] | Any | None


class Backend(Protocol):
    def submit(self, fn: Callable[..., Any], *args: Any) -> Any: ...

    def wait_first(self, futures: list[Any]) -> Iterable[Any]: ...


class SerialBackend:
    """Runs each task in this process as it is submitted."""

    def submit(self, fn: Callable[..., Any], *args: Any) -> "cf.Future[Any]":
        future: cf.Future[Any] = cf.Future()
        future.set_result(fn(*args))
        return future

    def wait_first(self, futures: list[Any]) -> Iterable[Any]:
        return futures


@dataclasses.dataclass
class ExecutorBackend:
    executor: cf.Executor
    # Where local workers note the task they run (see the module's docstring).
    markers: str | None = None

    def submit(self, fn: Callable[..., Any], *args: Any) -> "cf.Future[Any]":
        if self.markers is None:
            return self.executor.submit(fn, *args)
        marker = os.path.join(self.markers, f"task-{next(_task_ids)}")
        future = self.executor.submit(tracked_call, marker, os.getpid(), fn, *args)
        future.marker = marker  # type: ignore[attr-defined]
        return future

    def wait_first(self, futures: list[Any]) -> Iterable[Any]:
        return cf.wait(futures, return_when=cf.FIRST_COMPLETED).done


@dataclasses.dataclass
class DaskBackend:
    client: Any  # dask.distributed.Client
    distributed: Any  # the dask.distributed module

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        return self.client.submit(fn, *args, pure=False)

    def wait_first(self, futures: list[Any]) -> Iterable[Any]:
        done: Iterable[Any] = self.distributed.wait(futures, return_when="FIRST_COMPLETED").done
        return done


_task_ids = iter(range(sys.maxsize))


def tracked_call(marker: str, caller: int, fn: Callable[..., Any], *args: Any) -> Any:
    """fn(*args) in a worker, with a marker file that exists while it runs. Outside a
    worker process of its own (the calling process, a thread) it is fn(*args) alone.
    The pool ends its other workers with SIGTERM when one dies: the handler removes
    the marker, so that only the task of the worker that died keeps one."""
    if os.getpid() == caller or threading.current_thread() is not threading.main_thread():
        return fn(*args)
    with open(marker, "w"):
        pass

    def ended_by_pool(signum: int, frame: Any) -> None:
        with contextlib.suppress(OSError):
            os.unlink(marker)
        os._exit(128 + signum)

    previous = signal.signal(signal.SIGTERM, ended_by_pool)
    try:
        return fn(*args)
    finally:
        signal.signal(signal.SIGTERM, previous)
        with contextlib.suppress(OSError):
            os.unlink(marker)


def _worker_died_with(future: Any) -> bool:
    """Whether the task of a future that failed with a broken pool was running in the
    worker that died (its marker is left)."""
    marker = getattr(future, "marker", None)
    return marker is not None and os.path.exists(marker)


def loaded_module(name: str) -> Any:
    """A Dask module if Dask is already imported (a caller holding a Dask object has
    imported it), else None: Dask is never imported just to ask."""
    return sys.modules.get(name) if "dask" in sys.modules else None


def is_client(executor: object) -> bool:
    distributed = loaded_module("distributed")
    return distributed is not None and isinstance(executor, distributed.Client)


def check_executor(executor: object, caller: str = "decompose_many") -> None:
    serial = isinstance(executor, str) and executor == "serial"
    if not (executor is None or serial or isinstance(executor, cf.Executor) or is_client(executor)):
        raise TypeError(
            f"quandrel.{caller}: executor must be None, 'serial', a concurrent.futures.Executor "
            "or a dask.distributed.Client"
        )


def chunking(executor: Executor, samples: int) -> tuple[int, int]:
    """The workers the chunks are planned for, and the largest chunk for signals of
    `samples` samples."""
    if is_client(executor):
        return workers_of(executor), _DASK_MAX_CHUNK
    return workers_of(executor), max(MIN_CHUNK, min(MAX_CHUNK, _PIPE_BYTES // (8 * max(samples, 1))))


def workers_of(executor: Executor) -> int:
    """The workers the chunks are planned for. An Executor does not tell its size, so a
    pool over this machine's cores is assumed; a Dask client counts its worker threads."""
    if isinstance(executor, str):
        return 1
    if is_client(executor):
        client: Any = executor
        return max(1, int(sum(client.nthreads().values())))
    return os.process_cpu_count() or 1


def native_threads(executor: Executor, plan: Plan) -> int:
    """The threads of a native run for this batch, or 0 when it goes by chunks: the
    default executor runs "decompose" and "deflate" on one thread per core."""
    if executor is not None or plan.job.method == "fit":
        return 0
    return max(1, min(workers_of(None), plan.n))


@contextlib.contextmanager
def opened(executor: Executor, plan: Plan | None) -> Iterator[tuple[Backend, int]]:
    """The backend for `executor` and the number of processes it computes in. The
    default (None) for "fit" is a pool of one worker process per core ('spawn'),
    started here and shut down on leaving; the calling process only hands out and
    collects the chunks, so that no worker ever waits for it. With a single chunk or a
    single core it is this process alone. Without a plan (tasks of fit_many) the
    executor must be given."""
    # Imported here: multiprocessing and tempfile (with shutil's compressors) would add a
    # tenth of `import quandrel`'s time for runs that never start a pool.
    import multiprocessing
    import tempfile

    workers = workers_of(executor)
    markers = None if is_client(executor) or isinstance(executor, str) else tempfile.mkdtemp(prefix="quandrel-")
    try:
        if isinstance(executor, str) or (executor is None and (plan is None or len(plan.chunks) <= 1 or workers <= 1)):
            yield SerialBackend(), 1
        elif is_client(executor):
            yield DaskBackend(executor, loaded_module("distributed")), workers
        elif executor is None:
            workers = min(workers, len(plan.chunks) if plan is not None else workers)
            pool = cf.ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn"))
            try:
                yield ExecutorBackend(pool, markers), workers
            except BaseException:
                end_workers(pool)
                raise
            finally:
                # Every result is in by now (or the run is abandoned): the workers are told
                # to exit and are joined by the pool's own thread, not waited for here.
                pool.shutdown(wait=False, cancel_futures=True)
        else:
            yield ExecutorBackend(executor, markers), workers
    finally:
        if markers is not None:
            with contextlib.suppress(OSError):
                for name in os.listdir(markers):
                    os.unlink(os.path.join(markers, name))
                os.rmdir(markers)


def end_workers(pool: "cf.ProcessPoolExecutor") -> None:
    """Ends the worker processes of a pool of our own at once (an interrupted run):
    they would otherwise finish the chunk they hold first. The pool does not list its
    processes publicly; its `_processes` map is read when it is there."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        with contextlib.suppress(Exception):
            process.terminate()
    for process in processes:
        with contextlib.suppress(Exception):
            process.join(_WORKER_EXIT_SECONDS)
            if process.is_alive():
                process.kill()
                process.join(_WORKER_EXIT_SECONDS)


@dataclasses.dataclass
class WorkerAccount:
    """Where the time of one worker process went during a run, from its chunks' clocks:
    what a benchmark reads to see why cores stood idle."""

    chunks: int = 0
    signals: int = 0
    cpu_in_chunks: float = 0.0  # CPU seconds inside run_chunk
    wall_in_chunks: float = 0.0  # wall seconds inside run_chunk
    start_cpu: float = math.inf  # process CPU when its first chunk began: its start-up (imports)
    end_cpu: float = 0.0  # process CPU when its last chunk ended
    first_wall: float = math.inf  # wall clock when its first chunk began
    last_wall: float = 0.0  # wall clock when its last chunk ended

    @property
    def cpu_between_chunks(self) -> float:
        """CPU seconds of the process between its chunks (receiving and sending them)."""
        return self.end_cpu - self.start_cpu - self.cpu_in_chunks

    @property
    def wall_between_chunks(self) -> float:
        """Wall seconds from its first chunk's start to its last chunk's end not spent in
        a chunk: waiting for work, or transfers."""
        return self.last_wall - self.first_wall - self.wall_in_chunks


class Collector:
    """Packed rows and messages of the whole batch, filled chunk by chunk."""

    def __init__(self, n: int, width: int, bar: Any) -> None:
        self.out = np.full((n, width), np.nan)
        self.messages: dict[int, str] = {}
        self.accounts: dict[int, WorkerAccount] = {}
        self.bar = bar

    def done(self, chunk: Chunk, packed: FloatArray, messages: list[tuple[int, str]]) -> None:
        first, end = chunk
        self.out[first:end] = packed
        for i, text in messages:
            self.messages[first + i] = text
        if self.bar is not None:
            self.bar.update(end - first)

    def finished(self, chunk: Chunk, outcome: ChunkOutcome) -> None:
        account = self.accounts.setdefault(outcome.pid, WorkerAccount())
        account.chunks += 1
        account.signals += chunk[1] - chunk[0]
        account.cpu_in_chunks += outcome.cpu_after - outcome.cpu_before
        account.wall_in_chunks += outcome.wall_after - outcome.wall_before
        account.start_cpu = min(account.start_cpu, outcome.cpu_before)
        account.end_cpu = max(account.end_cpu, outcome.cpu_after)
        account.first_wall = min(account.first_wall, outcome.wall_before)
        account.last_wall = max(account.last_wall, outcome.wall_after)
        self.done(chunk, outcome.packed, outcome.messages)

    def lost(self, chunk: Chunk, exc: BaseException) -> None:
        first, end = chunk
        packed = np.full((end - first, self.out.shape[1]), np.nan)
        packed[:, 0] = BatchStatus.WORKER_LOST
        packed[:, 1] = 0
        self.done(chunk, packed, [(i, f"{type(exc).__name__}: {exc}") for i in range(end - first)])


def run_tasks(
    backend: Backend,
    tasks: Sequence[tuple[Callable[..., Any], tuple[Any, ...]]],
    in_flight: int,
    done: Callable[[int, Any], None],
    lost: Callable[[int, BaseException], None],
) -> None:
    """Run every task fn(*args), keeping up to `in_flight` submitted, and report each as
    it finishes: done(i, value), or lost(i, exception) when its worker or connection
    failed. When the executor breaks (a worker process died, the pool refuses work),
    only the task the dead worker held is lost: the calling process computes every
    other unfinished task and every task not yet submitted."""
    pending: dict[Any, int] = {}
    queue = iter(range(len(tasks)))
    broken = False
    try:
        while not broken:
            while len(pending) < in_flight and (i := next(queue, None)) is not None:
                fn, args = tasks[i]
                try:
                    pending[backend.submit(fn, *args)] = i
                except cf.BrokenExecutor:
                    broken = True
                    pending[_unsent()] = i
                    break
                except Exception as exc:
                    lost(i, exc)
            if broken or not pending:
                break
            for future in backend.wait_first(list(pending)):
                if _failure(future) is not None:
                    broken = True  # settled with the others below
                    continue
                i = pending.pop(future)
                try:
                    value = future.result()
                except Exception as exc:
                    lost(i, exc)
                else:
                    done(i, value)
    except BaseException:
        for future in pending:
            future.cancel()
        raise
    if not broken:
        return
    # The pool is broken: wait until it has ended its workers, then sort what was in flight.
    _settle(backend)
    local = list(queue)
    for future, i in pending.items():
        if future.done() and not future.cancelled() and future.exception() is None:
            done(i, future.result())
        elif (failure := _failure(future)) is not None and _worker_died_with(future):
            lost(i, failure)
        else:
            local.append(i)
    for i in sorted(local):
        fn, args = tasks[i]
        done(i, fn(*args))


def _unsent() -> "cf.Future[Any]":
    """A stand-in future for a task the broken executor refused: never started."""
    future: cf.Future[Any] = cf.Future()
    future.cancel()
    return future


def _failure(future: Any) -> BaseException | None:
    """The exception of a finished future that broke with its executor, else None."""
    if not future.done() or future.cancelled():
        return None
    exc = future.exception()
    return exc if isinstance(exc, cf.BrokenExecutor) else None


def _settle(backend: Backend) -> None:
    """Waits until a broken process pool has ended its workers (each removing the marker
    of its task on the way out) and failed every future it held."""
    if isinstance(backend, ExecutorBackend) and isinstance(backend.executor, cf.ProcessPoolExecutor):
        backend.executor.shutdown(wait=True, cancel_futures=True)


def drive(backend: Backend, plan: Plan, in_flight: int, collector: "Collector") -> None:
    """Every chunk of the plan through `run_tasks`: a chunk whose worker was lost is
    recorded as lost; the others carry on."""
    tasks = [(run_chunk, (plan.times, plan.signals[first:end], plan.job)) for first, end in plan.chunks]
    run_tasks(
        backend,
        tasks,
        in_flight,
        lambda i, outcome: collector.finished(plan.chunks[i], outcome),
        lambda i, exc: collector.lost(plan.chunks[i], exc),
    )


def map_tasks(
    executor: Any, fn: Callable[..., Any], arguments: Sequence[tuple[Any, ...]]
) -> list[Any]:
    """fn(*args) for every tuple of arguments on `executor` (a `concurrent.futures.Executor`
    or a Dask client), in order: the value of each task, or the exception of a task whose
    worker was lost (only that task: see `run_tasks`)."""
    results: list[Any] = [None] * len(arguments)

    def keep(i: int, value: Any) -> None:
        results[i] = value

    with opened(executor, None) as (backend, workers):
        run_tasks(backend, [(fn, args) for args in arguments], _IN_FLIGHT_PER_WORKER * workers, keep, keep)
    return results


def execute(plan: Plan, executor: Executor, bar: Any) -> "Collector":
    """Run every chunk of the plan on the backend for `executor`."""
    collector = Collector(plan.n, plan.job.width, bar)
    threads = native_threads(executor, plan)
    if threads:
        _execute_native(plan, threads, collector)
        return collector
    with opened(executor, plan) as (backend, workers):
        per_worker = _DASK_IN_FLIGHT_PER_WORKER if isinstance(backend, DaskBackend) else _IN_FLIGHT_PER_WORKER
        drive(backend, plan, per_worker * workers, collector)
    return collector


def _execute_native(plan: Plan, threads: int, collector: "Collector") -> None:
    """The whole batch as one native run on `threads` threads of this process."""
    import time

    wall_before, cpu_before = time.time(), time.process_time()
    bar = collector.bar
    packed, messages = run_native(plan.times, plan.signals, plan.job, threads, None if bar is None else bar.update)
    outcome = ChunkOutcome(packed, messages, os.getpid(), cpu_before, time.process_time(), wall_before, time.time())
    collector.bar = None  # the run moved the bar signal by signal
    collector.finished((0, plan.n), outcome)
    collector.bar = bar
