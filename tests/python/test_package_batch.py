"""quandrel.decompose_many: every executor (in-process, a process pool, the default
pool, a real two-process Dask LocalCluster, Dask arrays) gives, signal for signal, what
the routines give one signal at a time; failures stay with their signal; the result's
layout; argument errors; the progress bar; and `quandrel demo --image`."""

import concurrent.futures as cf
import math
import warnings
import multiprocessing
import re
import sys

import numpy as np
import pytest

import _quandrel as q
import quandrel as qd
from quandrel import _backends, _batch, _plan
from quandrel.__main__ import main

FIELDS = ("status", "n_components", "amplitudes", "rates", "frequencies", "phases", "significances",
          "amplitude_errors", "rate_errors")
SLOTS = FIELDS[2:]
K = 3

# 24 samples at t = 0.25 … 6; a 2 × 3 batch: three two-decay signals (the first exact,
# the others with noise of utils.add_noise), an all-zero signal, a signal with one NaN
# sample and one scaled by 1e300, whose fit overflows.
T = 0.25 * np.arange(1, 25)
DECAYS = [([1.0, 0.5], [2.0, 0.3], 0.0), ([0.3, 0.9], [1.5, 0.4], 1e-3), ([0.7, 0.2], [3.0, 0.5], 1e-3)]


@pytest.fixture(scope="module")
def signals():
    rows = [q.utils.gen_exp_sum(T, amps, rates) for amps, rates, _ in DECAYS]
    rows = [q.utils.add_noise(row, noise, seed=i) if noise else row for i, (row, (_, _, noise)) in
            enumerate(zip(rows, DECAYS))]
    nan = rows[1].copy()
    nan[7] = np.nan
    rows += [np.zeros(T.size), nan, 1e300 * rows[0]]
    return np.array(rows).reshape(2, 3, T.size)


def tiny_config():
    # A coarse grid keeps the wavelet decomposition at about a millisecond a signal.
    cfg = q.DecomposeConfig()
    cfg.n_log_points = 32
    cfg.n_scales = 8
    return cfg


METHODS = {"fit": None, "decompose": tiny_config(), "deflate": tiny_config()}


def one_by_one(method, f):
    """The components of one signal and their errors, from the routine called directly."""
    if method == "fit":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", qd.FitWarning)  # the batch keeps them on each result
            r = qd.fit(T, f, max_components=K)
        components, amp_err, rate_err = r.components_at(0.0)  # the records' amplitudes are at t = 0
        return components, list(amp_err), list(rate_err)
    if method == "decompose":
        found = q.decompose(T, f, METHODS[method])[:K]
    else:
        found = q.decompose_deflate(T, f, METHODS[method], max_components=K)
    return found, [math.nan] * len(found), [math.nan] * len(found)


def reference(method, F):
    """The serial reference: every signal decomposed on its own in this process, its
    components put in slots by hand, fastest first; NaN signals and signals whose
    decomposition raises (NumPy floating-point warnings raised as errors) marked."""
    out = {name: [] for name in FIELDS}
    for f in F.reshape(-1, T.size):
        slots = {name: [math.nan] * K for name in SLOTS}
        status, found, amp_err, rate_err = 0, [], [], []
        if not np.all(np.isfinite(f)):
            status = 1
        else:
            try:
                with np.errstate(over="raise", divide="raise", invalid="raise"):
                    found, amp_err, rate_err = one_by_one(method, f)
            except (ValueError, ArithmeticError):
                status = 2
        rows = sorted(zip(found, amp_err, rate_err), key=lambda r: -r[0].rate)
        for j, (c, da, dr) in enumerate(rows):
            for name, value in zip(SLOTS, (c.amplitude, c.rate, c.frequency, c.phase, c.significance, da, dr)):
                slots[name][j] = value
        out["status"].append(status)
        out["n_components"].append(len(rows))
        for name in SLOTS:
            out[name].append(slots[name])
    shape = F.shape[:-1]
    return {name: np.array(v).reshape(shape + (() if name in FIELDS[:2] else (K,))) for name, v in out.items()}


@pytest.fixture(scope="module")
def references(signals):
    return {method: reference(method, signals) for method in METHODS}


@pytest.fixture(scope="module")
def pool():
    with cf.ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as executor:
        yield executor


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as dask_client,
    ):
        yield dask_client


def assert_same(result, expected):
    for name in FIELDS:
        got = getattr(result, name)
        assert isinstance(got, np.ndarray), name
        assert got.dtype == ({"status": np.int8, "n_components": np.int64}.get(name, np.float64)), name
        assert got.shape == expected[name].shape, name
        np.testing.assert_array_equal(got, expected[name], err_msg=name)


def run(request, kind, signals, method):
    kwargs = {"method": method, "cfg": METHODS[method], "max_components": K, "progress": False}
    if kind == "serial":
        return qd.decompose_many(T, signals, executor="serial", **kwargs)
    if kind == "pool":  # uneven chunks: 4 + 2 signals
        return qd.decompose_many(T, signals, executor=request.getfixturevalue("pool"), chunk_size=4, **kwargs)
    if kind == "default-pool":
        return qd.decompose_many(T, signals, **kwargs)
    dask_client = request.getfixturevalue("client")
    if kind == "dask-client":
        return qd.decompose_many(T, signals, executor=dask_client, chunk_size=1, **kwargs)
    import dask.array as da

    # Blocks of 1 × 2 signals, the time axis split in two (rejoined by the call).
    lazy = da.from_array(signals, chunks=(1, 2, T.size // 2))
    result = qd.decompose_many(T, lazy, executor=dask_client if kind == "dask-array" else None, **kwargs)
    assert isinstance(result.rates, da.Array) and result.rates.shape == signals.shape[:-1] + (K,)
    assert result.messages == {}
    return result.compute()


CASES = [(m, e) for m in METHODS for e in ("serial", "pool", "dask-client", "dask-array")]
CASES += [("deflate", "default-pool"), ("decompose", "dask-array-lazy")]


@pytest.mark.parametrize(("method", "kind"), CASES, ids=[f"{m}-{e}" for m, e in CASES])
def test_every_executor_matches_the_serial_reference(request, signals, references, method, kind):
    result = run(request, kind, signals, method)
    assert result.method == method
    assert_same(result, references[method])
    if not kind.startswith("dask-array"):
        failed = {idx for idx, status in np.ndenumerate(references[method]["status"]) if status}
        assert set(result.messages) == failed


def test_slots_failures_and_maps(signals, references):
    # What the reference holds, checked against the known signals.
    result = qd.decompose_many(T, signals, method="fit", max_components=K, executor="serial", progress=False)
    status = result.status
    assert status.tolist() == [[0, 0, 0], [0, qd.BatchStatus.NON_FINITE, 0]]
    assert result.n_components.tolist() == [[2, 2, 2], [0, 0, 2]]
    # The exact two-decay signal: fit recovers it to ~1e-9 (its own test's accuracy);
    # slot 0 holds the faster decay.
    np.testing.assert_allclose(result.rates[0, 0, :2], [2.0, 0.3], rtol=1e-8)
    np.testing.assert_allclose(result.amplitudes[0, 0, :2], [1.0, 0.5], rtol=1e-8)
    assert np.all(np.isnan(result.rates[0, 0, 2:])) and np.all(result.rate_errors[0, 0, :2] >= 0)
    # Mean decay time Σ(A/λ)/ΣA = (1/2 + 0.5/0.3)/1.5, worked by hand.
    assert result.mean_decay_time[0, 0] == pytest.approx((0.5 + 0.5 / 0.3) / 1.5, rel=1e-8)
    np.testing.assert_array_equal(result.decay_times, 1.0 / result.rates)
    # The zero signal is decomposed (nothing found), the NaN one is not.
    for idx in [(1, 0), (1, 1)]:
        assert all(np.all(np.isnan(getattr(result, name)[idx])) for name in SLOTS)
        assert math.isnan(result.mean_decay_time[idx])
    assert sorted(result.messages) == [(1, 1)]
    assert result.messages[(1, 1)] == "ValueError: the signal holds NaN or infinite samples"
    # fit does not depend on the units of the data: 1e300 times the first signal is
    # its fit with 1e300 times the amplitudes.
    np.testing.assert_allclose(result.rates[1, 2, :2], result.rates[0, 0, :2], rtol=1e-9)
    np.testing.assert_allclose(result.amplitudes[1, 2, :2] / 1e300, result.amplitudes[0, 0, :2], rtol=1e-9)
    # The failures did not touch their neighbours: the good signals alone give the same rows.
    alone = qd.decompose_many(T, signals[0], method="fit", max_components=K, executor="serial", progress=False)
    np.testing.assert_array_equal(alone.rates, result.rates[0], strict=True)


@pytest.mark.parametrize(
    ("shape", "batch"),
    [((T.size,), ()), ((0, T.size), (0,)), ((1, 2, 1, T.size), (1, 2, 1))],
    ids=["one-signal", "empty", "four-axes"],
)
def test_result_shapes_follow_F(shape, batch):
    F = np.broadcast_to(q.utils.gen_exp_sum(T, [1.0], [0.5]), shape)
    result = qd.decompose_many(T, F, method="deflate", max_components=2, progress=False)
    assert result.status.shape == result.n_components.shape == result.mean_decay_time.shape == batch
    for name in SLOTS:
        assert getattr(result, name).shape == batch + (2,)
    assert np.all(result.rates[..., 0] == pytest.approx(0.5, rel=1e-3))


class LosingExecutor(cf.Executor):
    """Runs tasks in this process, except that submission number `refuse` raises
    BrokenExecutor (a pool that broke before), the future of submission `vanish` fails
    with ConnectionError (a Dask-like connection lost, the executor itself fine), and
    that of submission `die` fails with BrokenExecutor after its task noted itself as
    running (a worker process killed inside the task)."""

    def __init__(self, refuse=0, vanish=0, die=0):
        self.calls, self.refuse, self.vanish, self.die = 0, refuse, vanish, die

    def submit(self, fn, /, *args, **kwargs):
        self.calls += 1
        if self.calls == self.refuse:
            raise cf.BrokenExecutor("pool is broken")
        future = cf.Future()
        if self.calls == self.vanish:
            future.set_exception(ConnectionError("worker vanished"))
        elif self.calls == self.die:
            marker = args[0]  # _backends.tracked_call's marker: left behind by a killed worker
            open(marker, "w").close()
            future.set_exception(cf.BrokenExecutor("a worker died"))
        else:
            future.set_result(fn(*args, **kwargs))
        return future


# Chunks of 2 signals in flat order: chunk 2 is signals (0, 2), (1, 0); chunk 3 is (1, 1), (1, 2).
LOSSES = [
    (dict(refuse=2), {}),
    (dict(vanish=3), {(1, 1): "ConnectionError: worker vanished", (1, 2): "ConnectionError: worker vanished"}),
    (dict(die=2), {(0, 2): "BrokenExecutor: a worker died", (1, 0): "BrokenExecutor: a worker died"}),
]


@pytest.mark.parametrize(("failures", "lost"), LOSSES, ids=["pool-refuses", "connection-lost", "worker-killed"])
def test_a_lost_worker_costs_only_its_chunk(signals, references, failures, lost):
    # A broken pool (refused or killed) costs only the chunk of the worker that died:
    # the calling process computes the rest; a lost connection costs its chunk alone.
    result = qd.decompose_many(T, signals, method="deflate", cfg=METHODS["deflate"], max_components=K,
                               executor=LosingExecutor(**failures), chunk_size=2, progress=False)
    expected = {name: value.copy() for name, value in references["deflate"].items()}
    for idx in lost:
        expected["status"][idx] = qd.BatchStatus.WORKER_LOST
        expected["n_components"][idx] = 0
        for name in SLOTS:
            expected[name][idx] = np.nan
    assert_same(result, expected)
    failed = {idx for idx, status in np.ndenumerate(references["deflate"]["status"]) if status}
    assert set(result.messages) == failed | set(lost)
    assert {idx: result.messages[idx] for idx in lost} == lost


def test_a_killed_pool_worker_costs_only_its_task():
    # A real pool: one task aborts its worker process (SIGABRT) while the other worker
    # sleeps in its own task; the pool breaks and ends that worker too. Only the aborted
    # task is lost; every other task is done, by the pool or by the calling process.
    import os
    import time

    tasks = [(time.sleep, (0.3,)), (os.abort, ())] + [(pow, (2, i)) for i in range(6)]
    done, lost = {}, {}
    with cf.ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        with _backends.opened(pool, None) as (backend, _):
            _backends.run_tasks(backend, tasks, 4, done.__setitem__, lost.__setitem__)
    # The aborted task is lost. The sleeping one is lost too only when the pool ended its
    # worker before that worker could mark the task as not started (a loaded machine);
    # no task that no worker held is ever lost.
    assert 1 in lost and set(lost) <= {0, 1} and all(isinstance(e, cf.BrokenExecutor) for e in lost.values())
    assert done == {i: r for i, r in {0: None, **{2 + i: 2**i for i in range(6)}}.items() if i not in lost}


def test_fit_many_on_an_executor_loses_only_the_chunk_of_a_lost_worker(monkeypatch):
    from quandrel import _many, _pixels

    monkeypatch.setattr(_pixels, "CHUNK_PIXELS", 4)
    t = 0.1 * np.arange(64)
    rng = np.random.default_rng(5)
    F = rng.poisson(200 * np.exp(-t / 1.5) + 5, size=(12, t.size)).astype(float)
    kwargs = dict(n_components=1, progress=False)
    reference = qd.fit_many(t, F, **kwargs)
    result = qd.fit_many(t, F, executor=LosingExecutor(vanish=2), **kwargs)
    lost = np.arange(12) // 4 == 1  # the second chunk of 4 pixels
    assert np.all(result.status[lost] == _many.WORKER_LOST)
    assert np.all(np.isnan(result.rates[lost])) and np.all(np.isnan(result.amplitudes[lost]))
    np.testing.assert_array_equal(result.status[~lost], reference.status[~lost])
    np.testing.assert_array_equal(result.rates[~lost], reference.rates[~lost])
    assert result.status_counts()["worker lost"] == 4
    # A broken pool: the calling process fits every chunk itself, nothing is lost.
    whole = qd.fit_many(t, F, executor=LosingExecutor(refuse=1), **kwargs)
    np.testing.assert_array_equal(whole.rates, reference.rates)


def test_fit_many_executor_serial_works_and_others_are_refused_clearly():
    t = 0.1 * np.arange(64)
    F = np.random.default_rng(6).poisson(300 * np.exp(-t / 1.2) + 4, size=(3, t.size)).astype(float)
    kwargs = dict(n_components=1, progress=False)
    np.testing.assert_array_equal(qd.fit_many(t, F, executor="serial", **kwargs).rates,
                                  qd.fit_many(t, F, **kwargs).rates)
    message = ("quandrel.fit_many: executor must be None, 'serial', a concurrent.futures.Executor "
               "or a dask.distributed.Client")
    for executor in ("threads", object()):
        with pytest.raises(TypeError, match=re.escape(message) + "$"):
            qd.fit_many(t, F, executor=executor, **kwargs)


def test_default_backend_on_many_signals(signals, references):
    # 48 signals: the default backend runs them on native threads, one per core.
    copies = 8
    many = np.concatenate([signals.reshape(-1, T.size)] * copies)
    result = qd.decompose_many(T, many, method="deflate", cfg=METHODS["deflate"], max_components=K, progress=False)
    expected = {name: np.concatenate([v.reshape((-1,) + v.shape[2:])] * copies)
                for name, v in references["deflate"].items()}
    assert_same(result, expected)


def test_the_default_pool_leaves_the_computing_to_its_workers(signals, references):
    # "fit" goes to the default process pool; the calling process only hands out and
    # collects chunks, so that no worker ever waits for it.
    import os

    job = _plan.make_job("fit", None, K)
    plan = _plan.make_plan(T, signals, job, chunk_size=2, workers=2)
    collector = _backends.execute(plan, None, None)
    if (os.process_cpu_count() or 1) > 1:
        assert os.getpid() not in collector.accounts and len(collector.accounts) >= 1
    assert_same(_batch._result(plan, collector), references["fit"])


@pytest.mark.parametrize("workers", [1, 2, 7])
@pytest.mark.parametrize("n", [0, 1, 9, 1000, 16384])
def test_default_chunks_cover_the_batch_once_and_shrink_towards_its_end(n, workers):
    chunks = _plan.guided_chunks(n, workers)
    assert [first for first, _ in chunks] == [0, *(end for _, end in chunks)][: len(chunks)]
    assert (chunks[-1][1] if chunks else 0) == n
    sizes = [end - first for first, end in chunks]
    assert sizes == sorted(sizes, reverse=True)
    assert all(size <= _plan.MAX_CHUNK for size in sizes)
    assert all(size >= _plan.MIN_CHUNK for size in sizes[:-1])


def bad(**kwargs):
    return kwargs


@pytest.mark.parametrize(
    ("t", "F", "kwargs", "error", "message"),
    [
        (T, np.ones((2, T.size)), bad(method="prony"), ValueError,
         "quandrel.decompose_many: method must be 'fit', 'decompose' or 'deflate', not 'prony'"),
        (T, np.ones((2, T.size)), bad(max_components=0), ValueError,
         "quandrel.decompose_many: max_components must be at least 1"),
        (T, np.ones((2, T.size)), bad(cfg=q.TransformConfig(), method="deflate"), TypeError,
         "quandrel.decompose_many: cfg must be a DecomposeConfig or None"),
        (T, np.ones((2, T.size)), bad(cfg=q.DecomposeConfig()), ValueError,
         "quandrel.decompose_many: cfg applies to 'decompose' and 'deflate'; 'fit' sets its own"),
        (T, np.ones((2, T.size)), bad(chunk_size=0), ValueError,
         "quandrel.decompose_many: chunk_size must be at least 1"),
        (T, np.ones((2, T.size)), bad(executor="threads"), TypeError,
         "quandrel.decompose_many: executor must be None, 'serial', a concurrent.futures.Executor "
         "or a dask.distributed.Client"),
        (T[None, :], np.ones((2, T.size)), {}, ValueError, "quandrel.decompose_many: t must be one-dimensional"),
        (np.where(T == T[3], np.inf, T), np.ones((2, T.size)), {}, ValueError,
         "quandrel.decompose_many: t must be finite"),
        (T, 1.0, {}, ValueError, "quandrel.decompose_many: F must have a time axis (its last)"),
        (T, np.ones((T.size, 2)), {}, ValueError,
         "quandrel.decompose_many: t has 24 times but F has 2 samples per signal (its last axis)"),
        # Times every signal would fail on are refused at once, before any work is sent out.
        (T - 1.0, np.ones((2, T.size)), bad(method="decompose"), ValueError,
         "quandrel.decompose_many: method 'decompose' needs positive times"),
        (T[:3], np.ones((2, 3)), bad(method="decompose"), ValueError,
         "quandrel.decompose_many: method 'decompose' needs at least 4 samples per signal"),
        (np.r_[0.0, 0.0, T[:3]], np.ones((2, 5)), {}, ValueError,
         "quandrel.decompose_many: method 'fit' needs at least 4 samples at t ≠ 0 per signal"),
        (T - 1.0, np.ones((2, T.size)), {}, ValueError, "quandrel.decompose_many: method 'fit' needs times ≥ 0"),
    ],
    ids=["method", "max-components", "cfg-type", "cfg-with-fit", "chunk-size", "executor", "t-2d", "t-inf",
         "F-scalar", "F-length", "t-not-positive", "t-too-short", "fit-t-too-few-nonzero", "fit-t-negative"],
)
def test_bad_arguments(t, F, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        qd.decompose_many(t, F, progress=False, **kwargs)


def test_dask_array_refuses_chunk_size_and_plain_executors(pool):
    da = pytest.importorskip("dask.array")
    F = da.ones((4, T.size), chunks=(2, T.size))
    with pytest.raises(ValueError, match=re.escape("chunk_size does not apply to a Dask array; rechunk F instead")):
        qd.decompose_many(T, F, method="deflate", chunk_size=2)
    with pytest.raises(TypeError, match=re.escape("a Dask array is computed by Dask; pass a dask.distributed.Client, "
                                                  "'serial' or None as executor")):
        qd.decompose_many(T, F, method="deflate", executor=pool)


PROGRESS_KWARGS = {"method": "deflate", "cfg": METHODS["deflate"], "executor": "serial", "chunk_size": 2}


def test_progress_bar_shown_and_switched_off(signals, monkeypatch, capsys):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(_batch, "_PROGRESS_DELAY", 0.0)  # shown at once, not after a second
    qd.decompose_many(T, signals, **PROGRESS_KWARGS)
    err = capsys.readouterr().err
    assert "decompose_many (deflate)" in err and "6/6" in err
    qd.decompose_many(T, signals, progress=False, **PROGRESS_KWARGS)
    assert capsys.readouterr().err == ""


def test_without_tqdm_there_is_no_bar_and_the_same_result(signals, references, monkeypatch, capsys):
    monkeypatch.setattr(_batch, "_PROGRESS_DELAY", 0.0)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now raises ImportError
    result = qd.decompose_many(T, signals, max_components=K, **PROGRESS_KWARGS)
    assert capsys.readouterr().err == ""
    assert_same(result, references["deflate"])


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--size", "8"], "argument --size: applies only with --image"),
        (["--image", "--size", "0"], "argument --size: must be at least 1"),
    ],
    ids=["size-without-image", "size-zero"],
)
def test_demo_image_bad_size(capsys, argv, message):
    assert main(["demo", *argv]) == 2
    assert capsys.readouterr().err == f"quandrel demo: error: {message}\n"


# ------------------------------------------------------------------ native threads

def config(**fields):
    cfg = tiny_config()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


# Every kind of setting the two routines read, each away from its default; with the
# last, "decompose" raises for every signal (a negative grid size; "deflate" reads none).
CONFIGS = {
    "default": q.DecomposeConfig(),
    "tiny": tiny_config(),
    "no-order-cut": config(use_aic=False),
    "no-refinement": config(disable_als=True),
    "noise-given": config(noise_sigma=1e-3, snr_threshold=10.0),
    "ridges": config(ridge_threshold=0.2, min_ridge_len=2),
    "scales": config(scale_min=0.2, scale_max=6.0, n_scales=24),
    "grid": config(n_log_points=100),
    "wavelet-name": config(wavelet="morlet ñ"),
    "raises": config(n_log_points=-5),
}


def rows_one_by_one(method, t, block, cfg, k):
    """The packed rows and messages the routines of `_quandrel` give, one signal at a
    time, packed by the per-signal path (_plan._pack): the reference of the native run."""
    out = np.full((block.shape[0], _plan.ROW_HEAD + len(SLOTS) * k), np.nan)
    out[:, :_plan.ROW_HEAD] = 0.0
    messages = []
    for i, f in enumerate(block):
        if not np.all(np.isfinite(f)):
            out[i, 0] = qd.BatchStatus.NON_FINITE
            messages.append((i, "ValueError: the signal holds NaN or infinite samples"))
            continue
        try:
            if method == "decompose":
                found = q.decompose(t, f, cfg)[:k]
            else:
                found = q.decompose_deflate(t, f, cfg, max_components=k)
        except Exception as exc:
            out[i, 0] = qd.BatchStatus.FAILED
            messages.append((i, f"{type(exc).__name__}: {exc}"))
            continue
        _plan._pack(out[i], found, [math.nan] * len(found), [math.nan] * len(found))
    return out, messages


def noisy_batch(n, seed=0):
    rng = np.random.default_rng(seed)
    share = rng.uniform(0.2, 0.8, size=(n, 1))
    rows = share * np.exp(-T / 0.4) + (1 - share) * np.exp(-T / rng.uniform(1.5, 4.0, size=(n, 1)))
    return rows + rng.normal(scale=1e-2, size=rows.shape)


@pytest.mark.parametrize("threads", [1, 3], ids=["one-thread", "three-threads"])
@pytest.mark.parametrize("method", ["decompose", "deflate"])
@pytest.mark.parametrize("name", list(CONFIGS), ids=list(CONFIGS))
def test_native_run_is_bit_identical_to_the_routines_signal_for_signal(name, method, threads):
    cfg = CONFIGS[name]
    block = noisy_batch(10)
    block[3, 5] = np.nan
    block[4] = 0.0
    job = _plan.make_job(method, cfg, K)
    packed, messages = _plan.run_native(T, block, job, threads)
    expected, expected_messages = rows_one_by_one(method, T, block, cfg, K)
    np.testing.assert_array_equal(packed, expected, strict=True)
    assert messages == expected_messages
    if name == "raises" and method == "decompose":
        assert set(packed[:, 0]) == {qd.BatchStatus.FAILED, qd.BatchStatus.NON_FINITE}


def test_default_executor_matches_serial_and_a_thread_pool_on_a_larger_batch():
    block = noisy_batch(200, seed=1)
    kwargs = {"method": "decompose", "cfg": tiny_config(), "max_components": 2, "progress": False}
    default = qd.decompose_many(T, block, **kwargs)
    serial = qd.decompose_many(T, block, executor="serial", **kwargs)
    with cf.ThreadPoolExecutor(3) as threads:
        pooled = qd.decompose_many(T, block, executor=threads, chunk_size=7, **kwargs)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(default, name), getattr(serial, name), strict=True)
        np.testing.assert_array_equal(getattr(pooled, name), getattr(serial, name), strict=True)


def test_a_wavelet_name_that_is_not_utf8_is_refused_at_the_call():
    cfg = tiny_config()
    cfg.wavelet = b"\xff\xfe"
    message = "quandrel.decompose_many: cfg.wavelet holds bytes that are not UTF-8 text; set it to a str"
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        qd.decompose_many(T, noisy_batch(2), method="deflate", cfg=cfg, progress=False)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (("prony", T, np.ones((1, T.size)), 1), "method must be 'decompose' or 'deflate'"),
        (("deflate", T[None], np.ones((1, T.size)), 1), "t must be one-dimensional"),
        (("deflate", T, np.ones((1, T.size - 1)), 1), "signals must be (n, samples) with one sample per time"),
        (("deflate", T, np.ones(T.size), 1), "signals must be (n, samples) with one sample per time"),
        (("deflate", T, np.ones((1, T.size)), 0), "threads must be at least 1"),
    ],
    ids=["method", "t-2d", "samples", "signals-1d", "threads"],
)
def test_native_run_refuses_bad_arguments(arguments, message):
    from quandrel import _engine

    method, t, signals, threads = arguments
    fields = _plan.config_fields(tiny_config())
    with pytest.raises(ValueError, match=re.escape(f"quandrel._engine.DecompositionRun: {message}") + "$"):
        _engine.DecompositionRun(method, t, signals, fields, 2, threads)


def test_a_cancelled_native_run_stops_and_joins_its_threads():
    from quandrel import _engine

    block = np.tile(noisy_batch(4), (500, 1))
    run = _engine.DecompositionRun("decompose", T, block, _plan.config_fields(q.DecomposeConfig()), 2, 2)
    run.cancel()
    assert run.cancelled and run.done < block.shape[0]
    with pytest.raises(ValueError, match="the run was cancelled"):
        run.result()
    del run  # the destructor joins nothing twice


# Adversarial signals for the native run, checked against the routines one by one
# (the same bits) under the sanitizer build as well (SANITIZE_PYTEST).
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from properties_harness import decompose_configs, examples  # noqa: E402

ADVERSARIAL = {
    "zeros": lambda t, rng: np.zeros(t.size),
    "one-count": lambda t, rng: np.eye(1, t.size, rng.integers(max(t.size, 1)))[0],
    "spike": lambda t, rng: np.where(np.arange(t.size) == t.size // 2, 1e6, 1.0),
    "equal-rates": lambda t, rng: np.exp(-t) + np.exp(-t * (1 + 1e-12)),
    "huge": lambda t, rng: 1e300 * np.exp(-t),
    "tiny": lambda t, rng: 5e-324 * np.ones(t.size),
    "zero-rate": lambda t, rng: np.ones(t.size),
    "huge-rate": lambda t, rng: np.exp(-1e6 * np.abs(t)),
    "nan": lambda t, rng: np.where(np.arange(t.size) == 1, np.nan, np.exp(-t)),
    "inf": lambda t, rng: np.where(np.arange(t.size) == 0, -np.inf, np.exp(-t)),
    "noise": lambda t, rng: rng.normal(size=t.size),
    "alternating": lambda t, rng: (-1.0) ** np.arange(t.size),
}


@st.composite
def native_batches(draw):
    samples = draw(st.sampled_from([0, 1, 3, 4, 5, 17, 64]))
    kind = draw(st.sampled_from(["positive", "with-zero", "negative", "repeated"]))
    t = np.geomspace(1e-3, 1e3, samples) if samples else np.zeros(0)
    if kind == "with-zero" and samples:
        t[0] = 0.0
    elif kind == "negative":
        t = t - 1.0
    elif kind == "repeated" and samples > 1:
        t[1] = t[0]
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    names = draw(st.lists(st.sampled_from(sorted(ADVERSARIAL)), min_size=0, max_size=5))
    block = np.array([ADVERSARIAL[name](t, rng) for name in names]).reshape(len(names), samples)
    cfg = draw(decompose_configs(samples))
    if not _wavelet_is_text(cfg):  # refused at the call (its own test above); unprintable here
        cfg.wavelet = "mexh"
    return t, block, cfg


@examples(40)
@given(native_batches(), st.sampled_from(["decompose", "deflate"]), st.integers(1, 6), st.integers(1, 4))
def test_native_run_on_adversarial_signals_equals_the_routines(batch, method, k, threads):
    t, block, cfg = batch
    job = _plan.make_job(method, cfg, k)
    expected, expected_messages = rows_one_by_one(method, t, block, cfg, k)
    packed, messages = _plan.run_native(t, block, job, threads)
    np.testing.assert_array_equal(packed, expected, strict=True)
    assert messages == expected_messages


def _wavelet_is_text(cfg):
    try:
        cfg.wavelet
    except UnicodeDecodeError:
        return False
    return True


# ------------------------------------------------------------------ Ctrl-C

INTERRUPTED_RUN = """
import signal, sys, numpy as np, _quandrel as q, quandrel as qd

if __name__ == "__main__":  # the pool's workers import this script too
    # Started from a shell's background job, the run inherits SIGINT ignored and Python
    # installs no handler of its own: restore it, as a terminal's foreground job has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    t = 0.05 * np.arange(1, 257)
    F = np.exp(-t / 0.8) + np.random.default_rng(0).normal(scale=1e-2, size=(20000, t.size))
    method, executor = sys.argv[1], (None if sys.argv[2] == "default" else sys.argv[2])
    cfg = None if method == "fit" else q.DecomposeConfig()
    print("started", flush=True)
    try:
        qd.decompose_many(t, F, method=method, cfg=cfg, executor=executor, progress=False)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(130)
"""


def session_processes(session):
    """The processes of a session still alive (zombies not counted)."""
    import pathlib

    alive = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            alive.append(int(stat.parent.name))
    return alive


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the session's processes from /proc")
@pytest.mark.parametrize(
    ("method", "executor"),
    [("decompose", "default"), ("decompose", "serial"), ("fit", "default")],
    ids=["native-threads", "serial", "fit-process-pool"],
)
def test_ctrl_c_stops_a_run_at_once_and_leaves_no_process(tmp_path, method, executor):
    import subprocess

    script = tmp_path / "run.py"
    script.write_text(INTERRUPTED_RUN)
    with subprocess.Popen([sys.executable, str(script), method, executor], stdout=subprocess.PIPE, text=True,
                          start_new_session=True) as child:
        interrupt_and_watch(child)


def interrupt_and_watch(child):
    import os
    import signal
    import time

    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(3.0)  # the pool's workers are computing by now
        assert child.poll() is None
        os.killpg(child.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole foreground group
        sent = time.monotonic()
        child.wait(timeout=30)
        elapsed = time.monotonic() - sent
        assert child.stdout.read() == "interrupted\n"
        assert child.returncode == 130
        # Within a second on an idle machine; the bound leaves room for a busy one.
        assert elapsed < 2.5, elapsed
        deadline = time.monotonic() + 2.0
        while session_processes(child.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert session_processes(child.pid) == []
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
