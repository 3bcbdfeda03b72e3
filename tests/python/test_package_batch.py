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
    """Runs chunks in this process, but the second submission fails at submit time and
    the third chunk's future fails: a broken pool and a worker that died."""

    def __init__(self):
        self.calls = 0

    def submit(self, fn, /, *args, **kwargs):
        self.calls += 1
        if self.calls == 2:
            raise cf.BrokenExecutor("pool is broken")
        future = cf.Future()
        if self.calls == 3:
            future.set_exception(ConnectionError("worker vanished"))
        else:
            future.set_result(fn(*args, **kwargs))
        return future


def test_lost_chunks_are_recorded_and_the_rest_kept(signals, references):
    result = qd.decompose_many(T, signals, method="deflate", cfg=METHODS["deflate"], max_components=K,
                               executor=LosingExecutor(), chunk_size=2, progress=False)
    expected = {name: value.copy() for name, value in references["deflate"].items()}
    # Chunks of 2 signals in flat order: the second (flat 2, 3) and third (4, 5) are lost.
    lost = [(0, 2), (1, 0), (1, 1), (1, 2)]
    for idx in lost:
        expected["status"][idx] = qd.BatchStatus.WORKER_LOST
        expected["n_components"][idx] = 0
        for name in SLOTS:
            expected[name][idx] = np.nan
    assert_same(result, expected)
    assert result.messages == {
        (0, 2): "BrokenExecutor: pool is broken", (1, 0): "BrokenExecutor: pool is broken",
        (1, 1): "ConnectionError: worker vanished", (1, 2): "ConnectionError: worker vanished",
    }


def test_default_backend_shares_the_work_with_the_calling_process(signals, references):
    # 48 signals make several chunks, so the default backend starts its pool (on more
    # than one core) and the calling process computes chunks beside it.
    copies = 8
    many = np.concatenate([signals.reshape(-1, T.size)] * copies)
    result = qd.decompose_many(T, many, method="deflate", cfg=METHODS["deflate"], max_components=K, progress=False)
    expected = {name: np.concatenate([v.reshape((-1,) + v.shape[2:])] * copies)
                for name, v in references["deflate"].items()}
    assert_same(result, expected)


class IdleExecutor(cf.Executor):
    """Accepts every chunk and never starts one: a pool whose workers are all busy."""

    def submit(self, fn, /, *args, **kwargs):
        return cf.Future()


def test_the_calling_process_takes_back_chunks_no_worker_has_started(signals, references):
    job = _plan.make_job("deflate", METHODS["deflate"], K)
    plan = _plan.make_plan(T, signals, job, chunk_size=1, workers=2)
    collector = _backends.Collector(plan.n, job.width, None)
    _backends.drive(_backends.ExecutorBackend(IdleExecutor(), parent_helps=True), plan, 4, collector)
    assert_same(_batch._result(plan, collector), references["deflate"])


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
