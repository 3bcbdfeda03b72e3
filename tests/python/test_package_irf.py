"""Time axes and instrument responses as files hold them: bins uniform to the rounding of a
text export, an IRF on its own (finer or unrelated) bins, an IRF's baseline; on simulated
counts with known lifetimes and on the real files in ../shared/data."""

import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import quandrel as qd
from quandrel import _engine, io
from quandrel._irf import baseline, on_bins

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"
TAUS = np.array([0.6, 2.5])
WIDTH = 0.05  # ns per data bin


def gaussian_irf(times, width, *, centre=1.5, fwhm=0.25):
    """The integral over each bin [t, t + width) of a unit-area Gaussian pulse."""
    from scipy.special import ndtr  # type: ignore[import-untyped]

    s = fwhm / 2.3548
    return ndtr((times + width - centre) / s) - ndtr((times - centre) / s)


@pytest.fixture(scope="module")
def counts():
    """Poisson counts of 0.6 and 2.5 ns decays convolved with a Gaussian IRF on 250 bins of
    0.05 ns, the IRF on those bins, and their fit."""
    t = WIDTH * np.arange(250)
    irf = gaussian_irf(t, WIDTH)
    mu = _engine.evaluate(t, 1 / TAUS, np.array([3e3, 3e3]), background=2.0, binned=True, irf=irf)
    f = np.random.default_rng(5).poisson(mu).astype(np.float64)
    return t, f, irf, fit(t, f, irf)


def fit(t, f, irf, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        return qd.fit(t, f, noise="poisson", background=True, n_components=2, irf=irf, **kwargs)


def assert_same_fit(a, b, rtol=0.0):
    np.testing.assert_allclose(a.rates, b.rates, rtol=rtol)
    np.testing.assert_allclose(a.amplitudes, b.amplitudes, rtol=rtol)
    np.testing.assert_allclose(a.background, b.background, rtol=rtol)


def within_errors(result, sigmas=3.0):
    order = np.argsort(result.decay_times)
    taus, errors = result.decay_times[order], result.decay_time_errors[order]
    return np.all(np.abs(taus - TAUS) <= sigmas * errors)


# Times as files write them: a fit on them is the fit on the exact grid, to the grid's
# own rounding (1e-5 of a bin moves the rates by about that).
@pytest.mark.parametrize(
    "times",
    [
        lambda t: np.round(t, 4),
        lambda t: t.astype(np.float32).astype(np.float64),
        lambda t: t + WIDTH * 0.009 * np.sin(np.arange(t.size)),
        lambda t: np.round(t + 1e3, 4),
    ],
    ids=["four-decimals", "float32", "jitter-0.9%-of-a-bin", "late-start-rounded"],
)
def test_times_within_a_percent_of_a_bin_stand_for_their_grid(counts, times):
    t, f, irf, exact = counts
    messy = times(t)
    result = fit(messy, f, irf)
    # A grid that starts 1000 ns later holds the same decay: only the origin moves.
    np.testing.assert_allclose(result.rates, exact.rates, rtol=1e-4)
    np.testing.assert_allclose(result.residual, exact.residual, rtol=1e-3, atol=1e-3 * f.max())
    # The model is defined on the times that stand for the fitted bins.
    np.testing.assert_allclose(result.model(messy), f - result.residual, rtol=1e-12)


def shifted_bin(t):
    t = t.copy()
    t[17] += 0.032 * WIDTH
    return t


@pytest.mark.parametrize(
    ("function", "times", "message"),
    [
        ("fit", shifted_bin, "t is not uniformly binned: bin 17 is 3.2 % of a bin off the grid"),
        ("fit", lambda t: np.delete(t, 100), "t is not uniformly binned: bin 100 is 54 % of a bin off the grid"),
        ("fit_many", shifted_bin, "t is not uniformly binned: bin 17 is 3.2 % of a bin off the grid"),
        # fit sorts the samples with their IRF; fit_many takes the bins in their order.
        ("fit_many", lambda t: t[::-1].copy(), "t must increase from bin to bin"),
    ],
    ids=["one-bin-off", "missing-bin", "fit_many-one-bin-off", "fit_many-decreasing"],
)
def test_times_off_their_grid_are_refused_naming_the_worst_bin(counts, function, times, message):
    t, f, irf, _ = counts
    messy = times(t)
    n = messy.size
    with pytest.raises(ValueError, match=f"^{re.escape(f'quandrel.{function}: {message}')}$"):
        if function == "fit":
            qd.fit(messy, f[:n], irf=irf[:n])
        else:
            qd.fit_many(messy, f[None, :n], irf=irf[:n], progress=False)


def test_decreasing_bins_with_their_irf_are_sorted_by_fit(counts):
    t, f, irf, exact = counts
    assert_same_fit(fit(t[::-1], f[::-1], irf[::-1]), exact)


# An IRF recorded on 4 bins per data bin, starting 5 data bins before the data and
# ending 10 after, its times rounded to 5 decimals (not as the data's): summed onto the
# data's bins it is the IRF of those bins, and the fit is the same, bit for bit.
FINE = 4


@pytest.fixture(scope="module")
def fine_irf():
    times = WIDTH / FINE * np.arange(-5 * FINE, 260 * FINE)
    return np.round(times, 5), gaussian_irf(times, WIDTH / FINE)


@pytest.mark.parametrize(
    "form",
    [
        lambda times, values: (times, values),
        lambda times, values: io.Decay(t=times, f=values, sigma=None, t_label="t", f_label="f", path="irf.txt"),
        lambda times, values: io.FlimData(counts=np.stack([values / 2, values / 2]).reshape(2, 1, -1),
                                          times=times, bin_width=WIDTH / FINE, metadata={"format": "npy"}),
    ],
    ids=["pair", "decay-from-a-file", "stack-summed"],
)
def test_an_irf_on_finer_commensurate_bins_is_summed_onto_the_data_bins(counts, fine_irf, form):
    t, f, _, _ = counts
    times, values = fine_irf
    summed = values[5 * FINE : 5 * FINE + t.size * FINE].reshape(-1, FINE).sum(axis=1)
    assert_same_fit(fit(t, f, form(times, values)), fit(t, f, summed))


def test_fit_many_takes_the_irf_on_its_own_bins(counts, fine_irf):
    t, f, _, _ = counts
    times, values = fine_irf
    summed = values[5 * FINE : 5 * FINE + t.size * FINE].reshape(-1, FINE).sum(axis=1)
    image = np.stack([f, f])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        own = qd.fit_many(t, image, irf=(times, values), progress=False)
        given = qd.fit_many(t, image, irf=summed, progress=False)
    np.testing.assert_array_equal(own.rates, given.rates)
    np.testing.assert_array_equal(own.status, given.status)


@pytest.mark.parametrize(
    ("irf_width", "offset"),
    [(WIDTH / 2.5, 0.3), (WIDTH * 1.7, -0.45), (WIDTH / 3, 0.5)],
    ids=["2.5-per-bin", "coarser", "third-bins-half-off"],
)
def test_an_irf_on_unrelated_bins_is_integrated_onto_the_data_bins(counts, irf_width, offset):
    t, f, irf, _ = counts
    times = (offset + np.arange(-50, math.ceil(t[-1] / irf_width) + 50)) * irf_width
    values = gaussian_irf(times, irf_width)
    # A histogram of constant density within each of its bins, integrated over the
    # data's bins: the total is kept, and for this smooth pulse every bin is close to
    # its exact integral (closer the finer the IRF's bins).
    resampled = on_bins("quandrel.fit", values, times, t[0], WIDTH, t.size)
    assert math.isclose(resampled.sum(), values.sum(), rel_tol=1e-12)
    np.testing.assert_allclose(resampled, irf, atol=0.25 * irf.max() * min(1.0, irf_width / WIDTH))
    assert within_errors(fit(t, f, (times, values)))


def test_a_flat_histogram_is_spread_over_the_bins_it_covers():
    # Density 1 per IRF bin of width 0.02 from 0.01 to 0.21, onto data bins of 0.05 from
    # 0: 0.05/0.02 = 2.5 per full bin, the first bin covered from 0.01 only (2.0), the
    # last data bin [0.20, 0.25) up to 0.21 only (0.5), nothing beyond.
    resampled = on_bins("quandrel.fit", np.ones(10), 0.01 + 0.02 * np.arange(10), 0.0, 0.05, 6)
    np.testing.assert_allclose(resampled, [2.0, 2.5, 2.5, 2.5, 0.5, 0.0], atol=1e-12)


@pytest.mark.parametrize(
    ("irf", "message"),
    [
        ((100.0 + WIDTH * np.arange(10), np.ones(10)),
         "the irf's times (100 to 100.5) do not overlap the bins of t (0 to 12.5)"),
        ((WIDTH * np.arange(10), np.ones(9)), "the irf's times and values must have one length of at least 2 (10 and 9)"),
        ((WIDTH * np.array([0.0, 1.0, 2.0, 3.5]), np.ones(4)),
         "the irf's times is not uniformly binned: bin 2 is 17 % of a bin off the grid"),
        ((WIDTH * np.arange(10), [1.0] * 9 + [math.nan]), "irf must be finite"),
        ((WIDTH * np.arange(10), np.zeros(10)), "the irf has no positive response on the bins of t"),
        (np.ones(7), "irf must have one value per sample (7 for 250), or come with its own times as (times, values)"),
    ],
    ids=["no-overlap", "unequal-lengths", "irf-not-uniform", "nan-value", "all-zero", "wrong-length"],
)
def test_an_irf_that_cannot_be_used_is_refused(counts, irf, message):
    t, f, _, _ = counts
    with pytest.raises(ValueError, match=f"^{re.escape('quandrel.fit: ' + message)}$"):
        qd.fit(t, f, irf=irf)


# A measured IRF: Poisson counts of the pulse over a baseline of `level` counts per bin,
# with the file's unused channels (bins before 10) zero.
def measured_irf(t, level, seed=0, peak=3e4):
    mu = peak * gaussian_irf(t, WIDTH) / gaussian_irf(t, WIDTH).max() + level
    values = np.random.default_rng(seed).poisson(mu).astype(np.float64)
    values[:10] = 0.0
    return values


@pytest.mark.parametrize("level", [0.3, 1.0, 5.0, 40.0])
def test_the_auto_baseline_is_the_mean_before_the_rise(counts, level):
    t, _, _, _ = counts
    values = measured_irf(t, level)
    estimate, rise = baseline("quandrel.fit", values)
    # About 10..25 bins of baseline before the pulse at 1.5 ns: within 4 standard errors.
    quiet = np.flatnonzero(t < 1.5 - 0.25)
    assert abs(estimate - level) <= 4 * math.sqrt(level / (quiet.size - 10))
    assert 10 < rise <= np.argmax(values) and t[rise] > 1.5 - 0.6


def test_an_irf_baseline_subtracted_recovers_the_lifetimes(counts):
    # 1 count per bin under a pulse of 3e4 at peak (6e4 in all) adds 250 counts of
    # "response" at every delay: convolved in as given, they bias the lifetimes.
    t, f, _, _ = counts
    raw = measured_irf(t, 1.0, seed=3)
    auto = fit(t, f, raw, irf_background="auto")
    assert within_errors(auto)
    level, rise = baseline("quandrel.fit", raw)
    by_hand = np.maximum(raw - level, 0.0)
    by_hand[:rise] = 0.0
    assert_same_fit(auto, fit(t, f, by_hand))
    # A number is subtracted as given (negative remainders are no response).
    assert_same_fit(fit(t, f, raw, irf_background=1.0), fit(t, f, np.maximum(raw - 1.0, 0.0)))


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"irf_background": "yes"}, "irf_background must be None, 'auto' or a number, not 'yes'"),
        ({"irf_background": math.nan}, "irf_background must be finite"),
        ({"irf": None, "irf_background": "auto"}, "irf_background needs an irf"),
        ({"irf": np.r_[10.0, np.ones(249)], "irf_background": "auto"},
         "irf_background='auto' needs bins before the irf's rise, and the irf rises at its first bin: "
         "give the baseline as a number"),
        ({"irf": np.zeros(250), "irf_background": "auto"}, "the irf is zero everywhere"),
    ],
    ids=["word", "nan", "without-irf", "rise-at-first-bin", "all-zero"],
)
def test_irf_background_checks(counts, kwargs, message):
    t, f, irf, _ = counts
    kwargs = {"irf": irf} | kwargs
    with pytest.raises(ValueError, match=f"^{re.escape('quandrel.fit: ' + message)}$"):
        qd.fit(t, f, **kwargs)


needs_data = pytest.mark.skipif(not DATA.is_dir(), reason=f"the shared data folder {DATA} is absent")


@needs_data
def test_lifefit_decay_with_its_raw_irf_gives_the_published_lifetimes():
    # The published reconvolution fit (1.01 ns 29 %, 3.89 ns 71 % of the amplitude, IRF
    # shift 0.11 ns) is a least-squares fit of the counts; the bins outside 201–3889 are
    # zero in both files. The IRF's baseline (about 0.7 counts per bin) comes off "auto".
    decay = io.read_decay(DATA / "lifefit" / "Atto550_DNA_time_intensity.txt")
    irf = io.read_decay(DATA / "lifefit" / "irf_time_intensity.txt")
    bins = slice(201, 3890)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)  # the residuals of a real IRF show structure
        result = qd.fit(decay.t[bins], decay.f[bins], irf=irf, irf_background="auto", irf_shift=True,
                        background=True, n_components=2)
    order = np.argsort(result.decay_times)
    fractions = result.amplitudes[order] / result.amplitudes.sum()
    np.testing.assert_allclose(result.decay_times[order], [1.01, 3.89], rtol=0.03)
    np.testing.assert_allclose(fractions, [0.29, 0.71], rtol=0.03)
    assert abs(result.shift - 0.11) < 0.02


@needs_data
def test_pooled_dim_image_with_the_irf_on_sixteen_times_finer_bins():
    # Channel M2 of the NAD(P)H image summed over its pixels, bins 10–235; the IRF file
    # has 16 bins of 2.927 ps per image bin of 46.84 ps and a baseline of ~6 counts.
    # Published (least squares, no reconvolution stated): 0.330 ± 0.007 and
    # 2.567 ± 0.131 ns, long fraction 0.155. The Poisson fit with the IRF gives the short
    # lifetime within twice that error and the long one 0.3 ns shorter (within three).
    sdtfile = pytest.importorskip("sdtfile")
    image = io.read_flim(DATA / "pytcspc" / "SDT_c01.sdt", channel=1)
    pooled = image.counts.reshape(-1, image.counts.shape[-1]).sum(axis=0, dtype=np.float64)
    with sdtfile.SdtFile(DATA / "pytcspc" / "IRF.sdt") as irf_file:
        irf = (irf_file.times[1] * 1e9, irf_file.data[1].reshape(-1).astype(np.float64))
    bins = slice(10, 236)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        result = qd.fit(image.times[bins], pooled[bins], irf=irf, irf_background="auto", irf_shift=True,
                        background=True, n_components=2, noise="poisson")
    order = np.argsort(result.decay_times)
    taus = result.decay_times[order]
    assert abs(taus[0] - 0.330) <= 2 * 0.007 and abs(taus[1] - 2.567) <= 3 * 0.131
    assert abs(result.amplitudes[order][1] / result.amplitudes.sum() - 0.155) < 0.02
