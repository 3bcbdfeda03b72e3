"""quandrel.fit_many: per-pixel results equal to `fit` of each pixel, global analysis,
invariance under threads, chunks, executors and Dask, failing pixels recorded without
losing the rest, the argument checks, and the image demo."""

import concurrent.futures as cf
import math
import re
import warnings

import numpy as np
import pytest

import quandrel as qd
from quandrel import _engine
from quandrel.__main__ import main

TAUS = (0.5, 3.0)


def image(shape=(3, 4), *, peak=2000.0, background=3.0, seed=0, bins=128, width=0.1):
    """Poisson counts of two equal-share decays over a background, on bins of `width` ns;
    the fast fraction varies across the pixels."""
    t = width * np.arange(bins)
    rng = np.random.default_rng(seed)
    share = np.linspace(0.3, 0.7, int(np.prod(shape))).reshape(shape)
    mu = peak * (share[..., None] * np.exp(-t / TAUS[0]) + (1 - share[..., None]) * np.exp(-t / TAUS[1]))
    return t, rng.poisson(mu + background).astype(np.float64)


@pytest.fixture(scope="module")
def counts():
    return image()


@pytest.fixture(scope="module")
def per_pixel(counts):
    t, F = counts
    return qd.fit_many(t, F, progress=False)


def test_every_pixel_is_the_fit_of_that_pixel(counts, per_pixel):
    # fit_many starts every pixel from the rates of the summed decay, fit from its own
    # screened starts: both converge to the same minimum, fit to full precision and
    # fit_many until no step moves a parameter by more than 1e-6 (relative), so they
    # agree to that step (Fisher scoring converges at least linearly from there).
    t, F = counts
    assert per_pixel.rates.shape == (3, 4, 2) and per_pixel.status.shape == (3, 4)
    assert np.all(per_pixel.status == 0)
    for index in np.ndindex(F.shape[:-1]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", qd.FitWarning)  # doubts of a single pixel's fit
            single = qd.fit(t, F[index], n_components=2, noise="poisson", background=True)
        order = np.argsort(-single.rates)
        np.testing.assert_allclose(per_pixel.rates[index], single.rates[order], rtol=1e-5)
        np.testing.assert_allclose(per_pixel.amplitudes[index], single.amplitudes[order], rtol=1e-5)
        np.testing.assert_allclose(per_pixel.rate_errors[index], single.rate_errors[order], rtol=1e-4)
        np.testing.assert_allclose(per_pixel.background[index], single.background, rtol=1e-4)
        np.testing.assert_allclose(per_pixel.reduced_chi2[index], single.reduced_chi2, rtol=1e-5)
    # Fastest first, and the derived maps.
    assert np.all(per_pixel.decay_times[..., 0] < per_pixel.decay_times[..., 1])
    np.testing.assert_allclose(np.sum(per_pixel.amplitude_fractions, axis=-1), 1.0)
    tau, a = per_pixel.decay_times, per_pixel.amplitudes
    np.testing.assert_allclose(per_pixel.mean_decay_time, np.sum(a * tau, -1) / np.sum(a, -1))


def test_global_analysis_shares_the_rates(counts, per_pixel):
    t, F = counts
    shared = qd.fit_many(t, F, shared_rates=True, progress=False)
    assert shared.shared and np.all(shared.status == 0)
    assert np.all(shared.rates == shared.rates[0, 0])
    # One pair of lifetimes from every photon: closer to the truth than a single pixel
    # can say, and its error smaller than any pixel's.
    np.testing.assert_allclose(shared.decay_times[0, 0], TAUS, rtol=0.03)
    assert np.all(shared.rate_errors[0, 0] < np.min(per_pixel.rate_errors, axis=(0, 1)))
    # The fast fraction follows the pixels' shares.
    np.testing.assert_allclose(shared.amplitude_fractions[..., 0].ravel(), np.linspace(0.3, 0.7, 12), atol=0.05)


def assert_same(a, b):
    for name in ("amplitudes", "rates", "rate_errors", "background", "reduced_chi2", "status", "iterations"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)


def test_results_do_not_depend_on_threads_chunks_or_executors(counts, per_pixel):
    t, F = counts
    assert_same(qd.fit_many(t, F, threads=1, progress=False), per_pixel)
    with cf.ThreadPoolExecutor(2) as pool:
        assert_same(qd.fit_many(t, F, executor=pool, progress=False), per_pixel)


@pytest.mark.parametrize("background", [np.True_, np.array(True)], ids=["numpy-bool", "0-d-bool-array"])
def test_a_numpy_boolean_background_is_fitted_like_true(counts, per_pixel, background):
    # A NumPy boolean is a switch, as for fit, not the fixed background 1.0.
    t, F = counts
    result = qd.fit_many(t, F, background=background, progress=False)
    assert_same(result, per_pixel)
    assert np.all(np.isfinite(result.background_error))


def test_a_dask_array_is_fitted_block_by_block(counts, per_pixel):
    da = pytest.importorskip("dask.array")
    t, F = counts
    assert_same(qd.fit_many(t, da.from_array(F, chunks=(1, 2, -1)), progress=False), per_pixel)


@pytest.mark.slow
def test_a_dask_client_fits_the_chunks(counts, per_pixel):
    distributed = pytest.importorskip("distributed")
    t, F = counts
    with (
        distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                 dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        assert_same(qd.fit_many(t, F, executor=client, progress=False), per_pixel)


def test_failing_pixels_are_recorded_and_the_rest_kept(counts, per_pixel):
    t, F = counts
    spoiled = F.copy()
    spoiled[0, 1, 5] = np.nan
    spoiled[2, 3] = 0.0
    result = qd.fit_many(t, spoiled, progress=False, min_counts=100.0)
    assert result.status[0, 1] == _engine.NON_FINITE and result.status[2, 3] == _engine.BELOW_THRESHOLD
    assert np.all(np.isnan(result.rates[0, 1])) and np.isnan(result.background[2, 3])
    assert result.status_counts() == {"ok": 10, "non-finite": 1, "below min_counts": 1}
    keep = np.ones((3, 4), dtype=bool)
    keep[0, 1] = keep[2, 3] = False
    # The other pixels start from the rates of a different sum, so they agree to the
    # stopping rule (steps below 1e-6), not bit for bit.
    np.testing.assert_allclose(result.rates[keep], per_pixel.rates[keep], rtol=1e-5)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"F": np.zeros((2, 3))}, "quandrel.fit_many: the last axis of F must hold one value per time (128), not 3"),
        ({"n_components": "many"}, "quandrel.fit_many: n_components must be a number or 'auto', not 'many'"),
        ({"n_components": 0}, "quandrel.fit_many: n_components must be at least 1"),
        ({"noise": "normal"}, "quandrel.fit_many: noise must be 'gaussian' or 'poisson', not 'normal'"),
        ({"shared_rates": True, "executor": cf.ThreadPoolExecutor(1)},
         "quandrel.fit_many: shared_rates fits all pixels at once, in this process"),
        ({"threads": -1}, "quandrel.fit_many: threads must be a positive whole number or None, not -1"),
        ({"threads": 1.5}, "quandrel.fit_many: threads must be a positive whole number or None, not 1.5"),
        ({"binning": -1}, "quandrel.fit_many: binning must be a whole number of at least 0, not -1"),
        ({"binning": 1, "F": np.zeros((3, 128))},
         "quandrel.fit_many: binning needs an image: F of shape (..., ny, nx, samples), not (3, 128)"),
        ({"min_counts": -1.0}, "quandrel.fit_many: min_counts must be a finite number of at least 0, not -1.0"),
        ({"min_counts": math.nan}, "quandrel.fit_many: min_counts must be a finite number of at least 0, not nan"),
        ({"F": np.full((2, 128), object())}, "quandrel.fit_many: F must be numbers"),
        ({"t_range": (5.0, 5.1)}, "quandrel.fit_many: need at least 4 samples in the window, got 1"),
        ({"t_range": 3.5}, "quandrel.fit_many: t_range must be a pair (t_min, t_max) of numbers or None, not 3.5"),
        ({"background": "yes"}, "quandrel.fit_many: background must be True, False or a number"),
    ],
    ids=["time-axis", "components-name", "components-zero", "noise", "shared-with-executor", "threads-negative",
         "threads-fraction", "binning-negative", "binning-without-image", "min-counts-negative",
         "min-counts-nan", "object-dtype", "window-too-small", "t_range-number", "background-word"],
)
def test_argument_checks(counts, kwargs, message):
    t, F = counts
    F = kwargs.pop("F", F)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qd.fit_many(t, F, progress=False, **kwargs)


def test_image_demo_reports_both_fits_and_writes_the_maps(tmp_path, capsys):
    png = tmp_path / "maps.png"
    assert main(["demo", "--image", "--size", "6", "--plot", str(png)]) == 0
    out = capsys.readouterr().out
    assert "== fit_many: a 6×6 FLIM image" in out
    assert "  per pixel: " in out and "  global (shared lifetimes): " in out and "ok 36" in out
    assert png.read_bytes()[:4] == b"\x89PNG"


def test_image_command_on_an_npy_stack(tmp_path, capsys, counts):
    t, F = counts
    path = tmp_path / "stack.npy"
    np.save(path, F)
    png = tmp_path / "maps.png"
    status = main(["image", str(path), "--bin-width", "0.1", "--components", "2", "--plot", str(png)])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert "3×4 pixels, 128 bins" in out and "per-pixel fit, 2 decays: ok 12" in out
    assert png.read_bytes()[:4] == b"\x89PNG"


def one_decay(shape=(3, 4), seed=0, bins=128, width=0.1):
    t = width * np.arange(bins)
    mu = 2000 * np.exp(-t / 2.0) + 3.0
    return t, np.random.default_rng(seed).poisson(np.broadcast_to(mu, shape + (bins,))).astype(np.float64)


def test_the_order_comes_from_the_summed_decay_by_default():
    # One lifetime: the default finds one decay and fits every pixel with it.
    t, F = one_decay()
    result = qd.fit_many(t, F, progress=False)
    assert result.n_components == 1 and np.all(result.status == 0)
    np.testing.assert_allclose(result.decay_times, 2.0, rtol=0.05)


def test_an_order_the_summed_decay_does_not_determine_is_refused_naming_the_one_it_does():
    t, F = one_decay()
    message = re.escape("quandrel.fit_many: the summed decay does not determine 2 components (") + ".+" + re.escape(
        "); it determines 1: use n_components=1 or 'auto'"
    )
    with pytest.raises(ValueError, match=f"^{message}$"):
        qd.fit_many(t, F, n_components=2, progress=False)


def spoil(F, how):
    spoiled = F.copy()
    if how == "negative-count":
        spoiled[1, 2, 7] = -3.0
    elif how == "fractional-count":
        spoiled[1, 2, 7] += 0.5
    elif how == "infinite":
        spoiled[1, 2, 7] = np.inf
    elif how == "beyond-1e150":
        spoiled[1, 2] *= 1e200
    return spoiled


@pytest.mark.parametrize(
    ("how", "status"),
    [("negative-count", "not counts"), ("fractional-count", "not counts"), ("infinite", "non-finite"),
     ("beyond-1e150", "overflow")],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_a_bad_pixel_gets_its_own_status_and_moves_no_other(counts, how, status):
    # Every other pixel's result is the one it gets when that pixel holds NaN: the
    # starting model comes from the valid pixels only, whatever the bad one holds.
    t, F = counts
    result = qd.fit_many(t, spoil(F, how), progress=False)
    reference = qd.fit_many(t, spoil(F, "infinite"), progress=False)
    assert result.status_counts() == {"ok": 11, status: 1}
    assert np.all(np.isnan(result.rates[1, 2])) and np.isnan(result.background[1, 2])
    others = np.ones((3, 4), dtype=bool)
    others[1, 2] = False
    for name in ("amplitudes", "rates", "rate_errors", "background", "reduced_chi2", "status", "iterations"):
        np.testing.assert_array_equal(getattr(result, name)[others], getattr(reference, name)[others], err_msg=name)


def test_ok_means_finite_and_physical(counts):
    # A pixel whose second component rises (negative amplitude): with nonnegative=True
    # (the default) it is "negative amplitude" and NaN, not "ok" with fractions outside
    # [0, 1]; with nonnegative=False it is a fit like any other.
    t, F = counts
    rising = F.copy()
    rising[1, 1] = np.random.default_rng(4).poisson(1000 * np.exp(-t / 3.0) - 600 * np.exp(-t / 0.5) + 400)
    strict = qd.fit_many(t, rising, n_components=2, progress=False)
    assert strict.status_counts() == {"ok": 11, "negative amplitude": 1}
    assert np.all(np.isnan(strict.amplitudes[1, 1]))
    ok = strict.status == 0
    assert np.all(np.isfinite(strict.rates[ok])) and np.all(strict.rates[ok] > 0)
    fractions = strict.amplitude_fractions[ok]
    assert np.all((fractions >= 0) & (fractions <= 1))
    loose = qd.fit_many(t, rising, n_components=2, progress=False, nonnegative=False)
    assert loose.status_counts() == {"ok": 12} and np.min(loose.amplitudes[1, 1]) < 0


def test_a_rate_within_one_standard_error_of_zero_is_not_determined(counts, per_pixel):
    # A pixel of about 15 counts at the peak: two decays and a background fitted to it
    # give a rate smaller than its standard error. Its decay time is no result: the
    # pixel is "not determined" and NaN, not "ok" with a lifetime of any length.
    t, F = counts
    dim = F.copy()
    dim[1, 1] = np.random.default_rng(4).poisson((F[0, 0] - 3.0) / 300.0 + 3.0)
    result = qd.fit_many(t, dim, n_components=2, progress=False)
    assert result.status_counts() == {"ok": 11, "not determined": 1}
    assert np.all(np.isnan(result.rates[1, 1])) and np.all(np.isnan(result.decay_times[1, 1]))
    ok = result.status == 0
    assert np.all(result.rate_errors[ok] < result.rates[ok])


def box_sum(F, n):
    """Each pixel's decay summed over its (2n+1)² neighbourhood, cut at the edges, by
    direct loops: the reference for binning."""
    ny, nx = F.shape[:2]
    out = np.zeros_like(F)
    for y in range(ny):
        for x in range(nx):
            out[y, x] = F[max(0, y - n) : y + n + 1, max(0, x - n) : x + n + 1].sum(axis=(0, 1))
    return out


def test_binning_sums_each_pixel_over_its_neighbourhood():
    # A dim image (60 photons at the peak of a pixel): alone a pixel's long lifetime
    # scatters by about 0.6 ns, summed over its 3×3 (or edge-cut) neighbourhood by a
    # quarter of that. A NaN pixel is left out of its neighbours' sums and keeps its
    # own status.
    t, F = image((5, 6), peak=60.0, background=0.2, seed=3)
    F[2, 3, 10] = np.nan
    clean = F.copy()
    clean[2, 3] = 0.0
    binned = qd.fit_many(t, F, n_components=2, binning=1, progress=False)
    # The same sums given directly: the engine sees the same pixels (the seed differs
    # only through the starting rates, so to the stopping rule).
    with warnings.catch_warnings():
        # The sum of overlapping neighbourhoods counts each photon up to 9 times: its
        # spread is not Poisson, and the seed fit says so.
        warnings.simplefilter("ignore", qd.FitWarning)
        direct = qd.fit_many(t, box_sum(clean, 1), n_components=2, progress=False)
    assert binned.status[2, 3] == _engine.NON_FINITE
    keep = np.ones((5, 6), dtype=bool)
    keep[2, 3] = False
    assert np.all(binned.status[keep] == 0)
    np.testing.assert_allclose(binned.rates[keep], direct.rates[keep], rtol=1e-4)
    np.testing.assert_allclose(binned.amplitudes[keep], direct.amplitudes[keep], rtol=1e-4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        alone = qd.fit_many(t, F, n_components=2, progress=False)
    assert np.nanstd(binned.decay_times[..., 1]) < 0.5 * np.nanstd(alone.decay_times[..., 1])


def test_min_counts_skips_the_dim_pixels(counts):
    t, F = counts
    totals = F.sum(axis=-1)
    threshold = float(np.median(totals))
    result = qd.fit_many(t, F, progress=False, min_counts=threshold)
    below = totals < threshold
    assert np.all(result.status[below] == _engine.BELOW_THRESHOLD) and np.all(result.status[~below] == 0)
    assert np.all(np.isnan(result.decay_times[below]))


class _BrokenPool(cf.Executor):
    """An executor whose every worker has died."""

    def submit(self, fn, /, *args, **kwargs):
        future = cf.Future()
        future.set_exception(cf.process.BrokenProcessPool("a worker died"))
        return future


def test_chunks_of_a_lost_worker_are_fitted_in_this_process(counts, per_pixel):
    t, F = counts
    assert_same(qd.fit_many(t, F, executor=_BrokenPool(), progress=False), per_pixel)


def test_repr_is_one_short_line(per_pixel):
    assert repr(per_pixel) == "<ImageFit (3, 4) 2 decays (per pixel, poisson): ok 12>"


def test_a_hot_pixel_does_not_sink_the_image():
    # One bin at 10^6 counts in one pixel of 64 (it raised for the whole image before):
    # that pixel gets a status of its own, the others their fits, to the stopping rule
    # of the fits with that pixel left out (its counts still shift the start).
    t, F = image((8, 8), seed=2)
    hot, gone = F.copy(), F.copy()
    hot[3, 3, 5] = 1e6
    gone[3, 3] = np.nan
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qd.fit_many(t, hot, progress=False)
    # The seed fit's doubts about the sum with its spike, nothing else.
    assert caught and all(w.category is qd.FitWarning for w in caught)
    without = qd.fit_many(t, gone, progress=False)
    others = np.ones((8, 8), dtype=bool)
    others[3, 3] = False
    assert result.n_components == 2 and np.all(result.status[others] == 0)
    np.testing.assert_allclose(result.rates[others], without.rates[others], rtol=1e-4)
