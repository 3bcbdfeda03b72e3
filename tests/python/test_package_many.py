"""quandrel.fit_many: per-pixel results equal to `fit` of each pixel, global analysis,
invariance under threads, chunks, executors and Dask, failing pixels recorded without
losing the rest, the argument checks, and the image demo."""

import concurrent.futures as cf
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
    result = qd.fit_many(t, spoiled, progress=False)
    assert result.status[0, 1] == _engine.NON_FINITE and result.status[2, 3] == _engine.BELOW_THRESHOLD
    assert np.all(np.isnan(result.rates[0, 1])) and np.isnan(result.background[2, 3])
    assert result.status_counts() == {"ok": 10, "non-finite": 1, "below threshold": 1}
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
    ],
    ids=["time-axis", "components-name", "components-zero", "noise", "shared-with-executor"],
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
