"""Distributions of decay times: the native inversion against SciPy's NNLS on the same
augmented system, the kernel against its formulas, each regularisation choice on a case
whose answer is known, the summaries and peaks, warnings, bad input, the image driver
(threads, chunks, Dask), the command line and the figure."""

import json
import math
import pathlib
import re
import warnings

import numpy as np
import pytest
from scipy.optimize import nnls

import quandrel
from quandrel import _engine
from quandrel._cli import main
from quandrel._distribution import find_peaks

DATA = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "data"
ATTO = DATA / "lifefit" / "Atto550_DNA_time_intensity.txt"

# 48 echoes at 5 ms (a multi-echo train), two decays of 20 and 80 ms with areas 0.2/0.8.
T_ECHO = 0.005 * np.arange(1, 49)


def two_decays(t, sigma=0.0, seed=0):
    y = 0.2 * np.exp(-t / 0.02) + 0.8 * np.exp(-t / 0.08)
    return y + np.random.default_rng(seed).normal(0.0, sigma, t.shape) if sigma else y


def second_differences(m):
    return np.eye(m)[:-2] - 2 * np.eye(m, k=1)[:-2] + np.eye(m, k=2)[:-2]


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quandrel.DistributionWarning)
        return fn(*args, **kwargs)


# ---------------------------------------------------------------- kernel and solver


@pytest.mark.parametrize("binned", [False, True], ids=["points", "bins"])
def test_kernel_matches_direct_formulas(binned):
    t = np.linspace(0.0, 2.0, 21)
    tau = np.geomspace(0.01, 50.0, 17)
    k = _engine.distribution_kernel(t, tau, binned=binned, background=True)
    width = t[1] - t[0]
    # Bin means of exp(-u/tau) over [t, t + width], without cancellation.
    expected = np.exp(-t[:, None] / tau) * (tau / width * -np.expm1(-width / tau) if binned else 1.0)
    np.testing.assert_allclose(k[:, :-1], expected, rtol=1e-13, atol=1e-300)
    assert np.all(k[:, -1] == 1.0)


def test_default_range_spans_first_spacing_to_four_records():
    assert _engine.distribution_range(np.array([0.3, 0.1, 0.2, 0.2])) == pytest.approx((0.1, 1.2), rel=1e-15)
    d = quiet(quandrel.distribution, T_ECHO, two_decays(T_ECHO), regularization=0.0)
    assert d.decay_times.size == 100
    assert d.decay_times[0] == pytest.approx(0.005, rel=1e-12)
    assert d.decay_times[-1] == pytest.approx(4 * 0.24, rel=1e-12)
    np.testing.assert_allclose(np.diff(np.log(d.decay_times)), math.log(0.96 / 0.005) / 99, rtol=1e-9)
    # With a background the default grid stops at the last time.
    assert _engine.distribution_range(T_ECHO, background=True) == pytest.approx((0.005, 0.24), rel=1e-12)
    d = quiet(quandrel.distribution, T_ECHO, two_decays(T_ECHO) + 0.05, regularization=0.0, background=True)
    assert d.decay_times[-1] == pytest.approx(0.24, rel=1e-12)


RANDOM_CASES = [
    # (samples, grid points, lambda as a fraction of the kernel's scale, random data or a decay)
    pytest.param(20, 8, 0.0, "noise", id="noise data, unregularised"),
    pytest.param(20, 8, 1e-3, "noise", id="noise data, regularised"),
    pytest.param(6, 30, 0.0, "decay", id="wide: rank-deficient"),
    pytest.param(40, 60, 1e-2, "decay", id="wide and regularised"),
    pytest.param(40, 12, 0.0, "negative", id="negative data: zero spectrum"),
]


@pytest.mark.parametrize(("n", "m", "lam_scale", "kind"), RANDOM_CASES)
def test_random_problems_reach_scipys_optimum(n, m, lam_scale, kind):
    rng = np.random.default_rng(n * 1000 + m)
    for _ in range(10):
        t = np.sort(rng.uniform(0.0, 1.0, n))
        tau = np.sort(rng.uniform(0.01, 3.0, m))
        if kind == "noise":
            y = rng.normal(size=n)
        elif kind == "negative":
            y = -np.abs(rng.normal(size=n))
        else:
            y = np.exp(-t / rng.uniform(0.05, 1.0)) + rng.normal(0, 0.01, n)
        k = _engine.distribution_kernel(t, tau)
        lam = lam_scale * math.sqrt((k**2).sum() / m)
        out = _engine.invert_distributions(y[None], t, tau, criterion="given", lambda_=lam)
        a = np.vstack([k, lam * np.eye(m)])
        b = np.r_[y, np.zeros(m)]
        x, rnorm = nnls(a, b, maxiter=20000)
        ours = out["spectra"][0]
        assert np.all(ours >= 0)
        objective = np.sum((a @ ours - b) ** 2)
        # The same optimum (to rounding of the normal equations): never worse than SciPy's.
        assert objective <= rnorm**2 * (1 + 1e-9) + 1e-24
        if kind == "negative":
            assert np.all(ours == 0.0)


@pytest.mark.parametrize("penalty", ["identity", "smooth"])
@pytest.mark.parametrize(("n", "m"), [(48, 40), (256, 100)], ids=["48x40", "256x100"])
@pytest.mark.parametrize("background", [False, True], ids=["", "background"])
def test_spectrum_matches_scipy_nnls_on_the_augmented_system(penalty, n, m, background):
    t = np.linspace(0.005, 0.24, n)
    y = two_decays(t, 0.005, seed=n + m) + (0.05 if background else 0.0)
    lo, hi = _engine.distribution_range(t)
    tau = np.geomspace(lo, hi, m)
    out = _engine.invert_distributions(y[None], t, tau, penalty=penalty, criterion="chi2", background=background)
    lam = float(out["lambda"][0])
    k = _engine.distribution_kernel(t, tau, background=background)
    pen = np.eye(m) if penalty == "identity" else second_differences(m)
    if background:
        # The background is free: SciPy's NNLS takes it as the difference of two columns.
        k = np.c_[k, -k[:, -1]]
        pen = np.c_[pen, np.zeros((pen.shape[0], 2))]
    a = np.vstack([k, lam * pen])
    x, _ = nnls(a, np.r_[y, np.zeros(pen.shape[0])], maxiter=20000)
    ours = out["spectra"][0]
    scale = np.abs(x[:m]).max()
    np.testing.assert_allclose(ours, x[:m], rtol=0, atol=1e-8 * scale)
    if background:
        assert out["background"][0] == pytest.approx(x[m] - x[m + 1], abs=1e-8 * scale)


@pytest.mark.parametrize("penalty", ["identity", "smooth"])
@pytest.mark.parametrize("background", [False, True], ids=["", "background"])
def test_dof_is_the_trace_of_the_influence_matrix_on_the_positive_set(penalty, background):
    # tr(A_P (A_P^T A_P + lambda^2 B_PP)^-1 A_P^T) by NumPy on the solution's positive set
    # P (with the background column), B = L^T L: the solver's value from its own factor.
    t = T_ECHO
    y = two_decays(t, 0.01, seed=4) + (0.05 if background else 0.0)
    tau = np.geomspace(0.005, 0.96, 40)
    w = 1.0 + 0.5 * np.sin(np.arange(t.size))  # uneven weights
    out = _engine.invert_distributions(y[None], t, tau, penalty=penalty, criterion="chi2", background=background,
                                       weights=w)
    lam = float(out["lambda"][0])
    a = w[:, None] * _engine.distribution_kernel(t, tau, background=background)
    pen = np.eye(40) if penalty == "identity" else second_differences(40)
    b = np.zeros((a.shape[1], a.shape[1]))
    b[:40, :40] = pen.T @ pen
    positive = np.r_[out["spectra"][0] > 0, [True] if background else []].astype(bool)
    ap = a[:, positive]
    h = ap.T @ ap + lam**2 * b[np.ix_(positive, positive)]
    expected = np.trace(ap @ np.linalg.solve(h, ap.T))
    assert out["dof"][0] == pytest.approx(expected, rel=1e-9)


def test_scipy_agreement_on_degenerate_kernels():
    # Two grid points closer than rounding can separate (a dependent column) and a grid
    # far beyond the record (columns nearly constant): the residual is the optimum's.
    t = np.linspace(0.01, 0.3, 30)
    y = two_decays(t)
    tau = np.array([0.02, 0.02 * (1 + 1e-15) + 1e-17, 0.08, 50.0, 60.0, 70.0])
    out = _engine.invert_distributions(y[None], t, tau, criterion="given", lambda_=0.0)
    k = _engine.distribution_kernel(t, tau)
    _, rnorm = nnls(k, y, maxiter=2000)
    assert out["chi2"][0] == pytest.approx(rnorm**2, rel=1e-6, abs=1e-24)
    assert np.all(out["spectra"] >= 0)


# ---------------------------------------------------------------- regularisation choices


def test_exact_data_without_regularisation_recovers_grid_spikes():
    tau = np.geomspace(0.005, 0.96, 60)
    k = _engine.distribution_kernel(T_ECHO, tau)
    y = k[:, 15] * 0.3 + k[:, 40] * 0.7
    d = quandrel.distribution(T_ECHO, y, decay_times=tau, regularization=0.0)
    assert d.chi2 < 1e-20
    assert [p.position for p in d.peaks] == pytest.approx([tau[15], tau[40]], rel=0.02)
    assert [p.fraction for p in d.peaks] == pytest.approx([0.3, 0.7], abs=1e-4)


@pytest.mark.parametrize("factor", [1.02, 1.2])
def test_chi2_criterion_grows_chi2_by_its_factor(factor):
    y = two_decays(T_ECHO, 0.01, seed=3)
    d = quiet(quandrel.distribution, T_ECHO, y, regularization="chi2", chi2_factor=factor, sigma=0.01)
    chi2_min = d.curve["chi2"][d.curve["lambda"] == 0.0][0]
    assert d.chi2 / chi2_min == pytest.approx(factor, rel=1e-3)
    assert d.chi2 >= factor * chi2_min * (1 - 1e-12)
    # Smallest such lambda: every lambda searched below it has a smaller chi2.
    below = d.curve["lambda"] < d.regularization
    assert np.all(d.curve["chi2"][below] < factor * chi2_min)


def test_gcv_chooses_the_minimum_of_its_curve():
    y = two_decays(T_ECHO, 0.005, seed=5)
    d = quiet(quandrel.distribution, T_ECHO, y, regularization="gcv", penalty="smooth")
    best = np.argmin(d.curve["criterion"])
    assert d.regularization == d.curve["lambda"][best]
    # The GCV function itself: n chi2 / (n - dof)^2 at the chosen lambda.
    n = T_ECHO.size
    assert d.curve["criterion"][best] == pytest.approx(n * d.chi2 / (n - d.dof) ** 2, rel=1e-12)


def test_gcv_and_chi2_follow_the_noise_level():
    # More noise, more smoothing: lambda grows with sigma for both criteria.
    for reg in ("gcv", "chi2"):
        lams = [
            quiet(quandrel.distribution, T_ECHO, two_decays(T_ECHO, s, seed=1), regularization=reg).regularization
            for s in (0.001, 0.03)
        ]
        assert lams[1] > lams[0], reg


def test_lcurve_corner_is_its_largest_curvature():
    y = two_decays(T_ECHO, 0.01, seed=9)
    d = quiet(quandrel.distribution, T_ECHO, y, regularization="lcurve")
    kappa = d.curve["criterion"]
    best = np.nanargmax(kappa)
    assert d.regularization == d.curve["lambda"][best]
    assert kappa[best] >= _engine.DISTRIBUTION_MIN_CORNER_CURVATURE
    assert not d.warnings


def test_lcurve_without_a_corner_warns():
    # Noiseless data: the residual norm drops to rounding as lambda falls; with a
    # single grid point the curve is a straight line with no corner.
    y = np.exp(-T_ECHO / 0.05)
    with pytest.warns(quandrel.DistributionWarning, match="the L-curve has no corner") as record:
        d = quandrel.distribution(T_ECHO, y, decay_times=[0.05], regularization="lcurve")
    assert [str(w.message) for w in record] == list(d.warnings)


# ---------------------------------------------------------------- summaries, peaks, warnings


def test_summaries_of_a_known_spectrum():
    tau = np.geomspace(0.001, 1.0, 31)
    k = _engine.distribution_kernel(T_ECHO, tau)
    x = np.zeros(31)
    x[10], x[20] = 1.0, 3.0
    d = quandrel.distribution(T_ECHO, k @ x, decay_times=tau, regularization=0.0)
    np.testing.assert_allclose(d.spectrum, x, atol=1e-6)
    assert d.geometric_mean == pytest.approx(math.exp((math.log(tau[10]) + 3 * math.log(tau[20])) / 4), rel=1e-5)
    assert d.fraction_between(tau[10], tau[10]) == pytest.approx(0.25, abs=1e-6)  # both ends included
    assert d.fraction_between(tau[11], 1.0) == pytest.approx(0.75, abs=1e-6)
    assert d.fraction_between(2.0, 3.0) == 0.0
    with pytest.raises(ValueError, match=re.escape("Distribution.fraction_between: need 0 <= lo <= hi")):
        d.fraction_between(0.5, 0.1)


@pytest.mark.parametrize(
    ("spectrum", "positions", "fractions"),
    [
        pytest.param([0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 2, 4, 2, 0], [2, 11], [4 / 12, 8 / 12], id="separated by zeros"),
        pytest.param([0, 1, 4, 1, 0.2, 1, 4, 1, 0], [2, None], [6 / 12.2, 6.2 / 12.2], id="deep valley"),
        pytest.param([0, 1, 4, 3, 2.5, 3, 1, 0], [None], [1.0], id="shallow valley: one peak"),
        pytest.param([0, 0, 5, 0, 0], [2], [1.0], id="single point"),
        pytest.param([0, 0, 0], [], [], id="empty"),
    ],
)
def test_peaks(spectrum, positions, fractions):
    tau = np.geomspace(0.01, 10.0, len(spectrum))  # a factor of 1.5 is about a grid step
    spectrum = np.asarray(spectrum, dtype=float)
    peaks = find_peaks(tau, spectrum)
    assert [p.fraction for p in peaks] == pytest.approx(fractions)
    for p, j in zip(peaks, positions, strict=True):
        if j is not None:
            assert p.position == pytest.approx(tau[j], rel=1e-12)
    assert sum(p.area for p in peaks) == pytest.approx(spectrum.sum())


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        pytest.param(dict(decay_times=np.geomspace(0.05, 1.0, 40)), "piles up at the short end", id="short end"),
        pytest.param(dict(decay_times=np.geomspace(0.001, 0.05, 40)), "piles up at the long end", id="long end"),
        pytest.param(dict(sigma=0.001), "is far above its expectation", id="chi2 above"),
        pytest.param(dict(sigma=1.0), "is far below its expectation", id="chi2 below"),
    ],
)
def test_doubts_warn_and_stay_on_the_result(kwargs, message):
    y = two_decays(T_ECHO, 0.01, seed=2)
    with pytest.warns(quandrel.DistributionWarning, match=message) as record:
        d = quandrel.distribution(T_ECHO, y, regularization="chi2", **kwargs)
    assert [str(w.message) for w in record] == list(d.warnings)
    assert any(message in w for w in d.to_dict()["warnings"])


def test_data_that_rise_to_their_maximum_are_named_with_where_the_tail_starts():
    # A record that holds its excitation: nothing for 45 ms, then the decay. No spectrum
    # of decays from the first sample fits that; the warning gives the maximum's time,
    # and the window from there has no such warning.
    y = np.where(T_ECHO < 0.0475, 0.0, two_decays(T_ECHO - 0.05, 0.001, seed=5))
    with pytest.warns(quandrel.DistributionWarning) as record:
        d = quandrel.distribution(T_ECHO, y, regularization="chi2", sigma=0.001)
    assert any(w.startswith("the data rise to their maximum at t = 0.05:") for w in d.warnings)
    assert [str(w.message) for w in record] == list(d.warnings)
    tail = quiet(quandrel.distribution, T_ECHO, y, regularization="chi2", sigma=0.001, t_range=(0.05, None))
    assert not any("rise" in w for w in tail.warnings)


def test_a_trustworthy_result_has_no_warning():
    y = two_decays(T_ECHO, 0.01, seed=4)
    d = quandrel.distribution(T_ECHO, y, regularization="chi2", sigma=0.01, decay_times=np.geomspace(0.002, 2.0, 60))
    assert d.warnings == ()
    assert 0.5 < d.reduced_chi2 < 2.0


def test_background_is_fitted_and_weighted_residuals_are_kept():
    y = two_decays(T_ECHO, 0.002, seed=8) + 0.1
    d = quiet(quandrel.distribution, T_ECHO, y, regularization="chi2", sigma=0.002, background=True)
    assert d.background == pytest.approx(0.1, abs=0.02)
    np.testing.assert_allclose(d.residuals, (y - d.model) / 0.002, rtol=1e-12)
    k = _engine.distribution_kernel(T_ECHO, d.decay_times)
    np.testing.assert_allclose(d.model, k @ d.spectrum + d.background, rtol=1e-12)


def test_window_refers_amplitudes_to_its_start():
    t = 0.01 * np.arange(200)
    y = 5.0 * np.exp(-t / 0.3)
    d = quiet(quandrel.distribution, t, y, regularization=0.0, t_range=(0.5, None))
    assert d.amplitude_origin == pytest.approx(0.5)
    assert d.t[0] == pytest.approx(0.5)
    assert d.area == pytest.approx(5.0 * math.exp(-0.5 / 0.3), rel=1e-3)
    assert d.to_dict()["amplitude_origin"] == pytest.approx(0.5)


def test_poisson_counts_on_bins():
    rng = np.random.default_rng(12)
    t = 0.1 * np.arange(120)
    width = 0.1
    mean = 1e4 * (0.3 * 0.5 / width * -np.expm1(-width / 0.5) * np.exp(-t / 0.5)
                  + 0.7 * 3.0 / width * -np.expm1(-width / 3.0) * np.exp(-t / 3.0))
    counts = rng.poisson(mean).astype(float)
    d = quiet(quandrel.distribution, t, counts, noise="poisson", binned=True, regularization="chi2")
    assert [p.position for p in d.peaks[:2]] == pytest.approx([0.5, 3.0], rel=0.15)
    assert 0.5 < d.reduced_chi2 < 1.6
    assert d.to_dict()["noise"] == "poisson"
    json.dumps(d.to_dict(), allow_nan=False)


def test_str_names_the_choice_and_the_peaks():
    d = quiet(quandrel.distribution, T_ECHO, two_decays(T_ECHO, 0.01, seed=2), regularization="gcv")
    text = str(d)
    assert "regularization (gcv, identity): lambda = " in text
    assert "peak 1: at " in text
    assert "(sigma not given)" in text


# ---------------------------------------------------------------- bad input

GOOD = dict(t=T_ECHO, f=two_decays(T_ECHO, 0.01))


@pytest.mark.parametrize(
    ("change", "message"),
    [
        pytest.param(dict(sigma=-1.0), "sigma must be positive and finite", id="negative sigma"),
        pytest.param(dict(sigma=np.zeros(48)), "sigma must be positive and finite", id="zero sigma"),
        pytest.param(dict(sigma=np.ones(3)), "sigma must be a number or one value per sample", id="sigma shape"),
        pytest.param(dict(sigma=1.0, noise="poisson"), "sigma applies to noise='gaussian' only", id="sigma poisson"),
        pytest.param(dict(decay_times=[]), "decay_times must not be empty", id="empty grid"),
        pytest.param(dict(decay_times=0), "decay_times must be a grid or a number of points >= 1", id="no points"),
        pytest.param(dict(decay_times=[0.1, -1.0]), "decay_times must be positive and finite", id="negative grid"),
        pytest.param(dict(decay_times=[0.2, 0.1]), "decay_times must increase", id="decreasing grid"),
        pytest.param(dict(f=np.zeros(48)), "f is all zeros: there is no decay to invert", id="all zeros"),
        pytest.param(dict(f=np.r_[np.nan, np.ones(47)]), "f must be finite", id="NaN data"),
        pytest.param(dict(t=np.r_[np.nan, T_ECHO[1:]]), "t must be finite", id="NaN time"),
        pytest.param(dict(f=np.ones(47)), "t and f must be one-dimensional and of the same length", id="lengths"),
        pytest.param(dict(f=-np.ones(48), noise="poisson"), "noise='poisson' needs non-negative counts", id="counts"),
        pytest.param(dict(regularization="aic"), "regularization must be 'gcv', 'lcurve', 'chi2' or a number",
                     id="unknown criterion"),
        pytest.param(dict(regularization=-0.1), "regularization must be 'gcv', 'lcurve', 'chi2' or a number",
                     id="negative lambda"),
        pytest.param(dict(regularization=math.nan), "regularization must be", id="NaN lambda"),
        pytest.param(dict(chi2_factor=1.0), "chi2_factor must be a finite number above 1", id="factor"),
        pytest.param(dict(penalty="ridge"), "penalty must be 'identity' or 'smooth'", id="penalty"),
        pytest.param(dict(noise="cauchy"), "noise must be 'gaussian' or 'poisson'", id="noise"),
        pytest.param(dict(t_range=(1.0, None)), "need at least 3 samples (in t_range), got 0", id="empty window"),
        pytest.param(dict(t=np.r_[T_ECHO[:-1], 0.3], binned=True), "bins must be uniform", id="uneven bins"),
        pytest.param(dict(t=np.zeros(48)), "need at least two distinct times", id="one time"),
    ],
)
def test_bad_input_names_the_public_function(change, message):
    kwargs = {**GOOD, **change}
    t, f = kwargs.pop("t"), kwargs.pop("f")
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        quandrel.distribution(t, f, **kwargs)
    assert str(info.value).startswith("quandrel.distribution: ")
    assert "_engine" not in str(info.value)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        pytest.param(dict(F=np.ones((3, 47))), "F must have the samples of t on its last axis", id="shape"),
        pytest.param(dict(threads=0), "threads must be a positive integer or None", id="threads"),
        pytest.param(dict(sigma=-2.0), "sigma must be positive and finite", id="sigma"),
        pytest.param(dict(F=-np.ones((2, 48)), noise="poisson"), "noise='poisson' needs non-negative counts",
                     id="counts"),
    ],
)
def test_bad_input_to_distribution_many(kwargs, message):
    kwargs = {"F": np.ones((2, 48)), **kwargs}
    with pytest.raises(ValueError, match="^" + re.escape("quandrel.distribution_many: " + message)):
        quandrel.distribution_many(T_ECHO, **kwargs)


# ---------------------------------------------------------------- many signals


@pytest.fixture(scope="module")
def volume():
    """3 x 4 x 5 decays: varying short fractions, one NaN pixel and one empty pixel."""
    rng = np.random.default_rng(21)
    frac = rng.uniform(0.1, 0.5, (3, 4, 5))
    F = (frac[..., None] * np.exp(-T_ECHO / 0.02) + (1 - frac[..., None]) * np.exp(-T_ECHO / 0.08)
         + rng.normal(0, 0.005, (3, 4, 5, 48)))
    F[0, 0, 0, 3] = np.nan
    F[1, 1, 1] = 0.0
    return F


@pytest.mark.parametrize("regularization", ["chi2", "gcv", 0.05])
def test_many_matches_single_distributions(volume, regularization):
    maps = quandrel.distribution_many(T_ECHO, volume, regularization=regularization, decay_times=40)
    assert maps.spectra.shape == (3, 4, 5, 40)
    assert maps.status[0, 0, 0] == "non-finite data" and np.isnan(maps.geometric_mean[0, 0, 0])
    assert maps.status[1, 1, 1] == "no signal" and np.isnan(maps.geometric_mean[1, 1, 1])
    for index in [(0, 1, 2), (2, 3, 4)]:
        d = quiet(quandrel.distribution, T_ECHO, volume[index], regularization=regularization, decay_times=40)
        assert maps.status[index] == "ok"
        np.testing.assert_array_equal(maps.spectra[index], d.spectrum)
        assert maps.regularization[index] == d.regularization
        assert maps.chi2[index] == d.chi2
        assert maps.geometric_mean[index] == pytest.approx(d.geometric_mean, rel=1e-14)
        assert maps.fraction_between(0.0, 0.04)[index] == pytest.approx(d.fraction_between(0.0, 0.04), rel=1e-14)


def test_many_is_the_same_bits_for_any_threads_and_chunks(volume, monkeypatch):
    one = quandrel.distribution_many(T_ECHO, volume, regularization="chi2", threads=1, background=True)
    monkeypatch.setattr("quandrel._distribution._CHUNK_SIGNALS", 7)
    many = quandrel.distribution_many(T_ECHO, volume, regularization="chi2", threads=3, background=True)
    for name in ("spectra", "background", "regularization", "chi2", "dof"):
        np.testing.assert_array_equal(getattr(one, name), getattr(many, name), err_msg=name)


@pytest.mark.parametrize(
    "neighbour",
    [
        pytest.param("similar", id="similar decay"),
        pytest.param("other", id="a different spectrum"),
        pytest.param("zeros", id="no signal between"),
        pytest.param("nan", id="non-finite between"),
    ],
)
@pytest.mark.parametrize("penalty, background", [("identity", False), ("smooth", True)], ids=["identity", "smooth-bg"])
@pytest.mark.parametrize(
    "criterion",
    [
        pytest.param(dict(criterion="given", lambda_=0.05), id="given"),
        pytest.param(dict(criterion="chi2"), id="chi2"),
        pytest.param(dict(criterion="gcv"), id="gcv"),
        pytest.param(dict(criterion="lcurve"), id="lcurve"),
    ],
)
def test_a_solve_after_a_neighbour_is_the_same_bits_as_alone(neighbour, penalty, background, criterion):
    # A signal's first solve at a lambda starts from the positive set and factor the
    # previous signal of the batch had at that lambda (lambda given, or the first of a
    # search); the result must not depend on that start.
    rng = np.random.default_rng(8)
    target = np.exp(-T_ECHO / 0.02) + 2 * np.exp(-T_ECHO / 0.09) + rng.normal(0, 0.01, 48)
    before = {
        "similar": np.exp(-T_ECHO / 0.025) + 2 * np.exp(-T_ECHO / 0.08) + rng.normal(0, 0.01, 48),
        "other": 3 * np.exp(-T_ECHO / 0.006) + rng.normal(0, 0.01, 48),
        "zeros": np.zeros(48),
        "nan": np.full(48, np.nan),
    }[neighbour]
    tau = np.geomspace(0.005, 1.0, 40)
    kwargs = dict(criterion, penalty=penalty, background=background, threads=1)
    alone = _engine.invert_distributions(target[None], T_ECHO, tau, **kwargs)
    batch = _engine.invert_distributions(np.stack([target, before, target]), T_ECHO, tau, **kwargs)
    for key in ("spectra", "background", "chi2", "dof", "lambda"):
        np.testing.assert_array_equal(batch[key][0], alone[key][0], err_msg=key)
        np.testing.assert_array_equal(batch[key][2], alone[key][0], err_msg=key)


def test_many_on_dask_gives_the_same_maps(volume):
    da = pytest.importorskip("dask.array")
    reference = quandrel.distribution_many(T_ECHO, volume, regularization="chi2")
    lazy = da.from_array(volume, chunks=(2, 3, 2, 48))
    maps = quandrel.distribution_many(T_ECHO, lazy, regularization="chi2")
    np.testing.assert_array_equal(maps.spectra, reference.spectra)
    np.testing.assert_array_equal(maps.status, reference.status)


def test_many_on_an_executor_gives_the_same_maps(volume, monkeypatch):
    from concurrent.futures import ThreadPoolExecutor

    reference = quandrel.distribution_many(T_ECHO, volume, regularization="gcv")
    monkeypatch.setattr("quandrel._distribution._CHUNK_SIGNALS", 11)
    with ThreadPoolExecutor(2) as pool:
        maps = quandrel.distribution_many(T_ECHO, volume, regularization="gcv", executor=pool, progress=True)
    np.testing.assert_array_equal(maps.spectra, reference.spectra)


# ---------------------------------------------------------------- command line and figure


@pytest.fixture
def decay_file(tmp_path):
    path = tmp_path / "echoes.csv"
    y = two_decays(T_ECHO, 0.005, seed=6)
    path.write_text("t,signal\n" + "".join(f"{a:.17g},{b:.17g}\n" for a, b in zip(T_ECHO, y, strict=True)))
    return path


def test_cli_prints_the_distribution_and_writes_the_figure(decay_file, tmp_path, capsys):
    png = tmp_path / "out" / "d.png"
    code = main(["distribution", str(decay_file), "--regularization", "chi2", "--sigma", "0.005",
                 "--fraction", "0", "0.04", "--plot", str(png)])
    out = capsys.readouterr()
    assert code == 0, out.err
    assert "regularization (chi2, identity)" in out.out
    assert "fraction at 0 <= tau <= 0.04: " in out.out
    assert png.stat().st_size > 10_000


def test_cli_json(decay_file, capsys):
    assert main(["distribution", str(decay_file), "--json", "--penalty", "smooth", "--points", "50"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert len(out["spectrum"]) == 50
    assert out["penalty"] == "smooth" and out["criterion"] == "gcv"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["--regularization", "best"], "argument --regularization: expected gcv, lcurve, chi2 or a number",
                     id="regularization"),
        pytest.param(["--sigma", "0"], "argument --sigma: must be a positive number", id="sigma"),
        pytest.param(["--chi2-factor", "1.1"], "argument --chi2-factor: applies only with --regularization chi2",
                     id="factor without chi2"),
        pytest.param(["--tau-min", "0.01"], "arguments --tau-min and --tau-max: give both or neither", id="tau"),
        pytest.param(["--counts", "--sigma", "1"], "argument --counts: counts weigh themselves", id="counts"),
        pytest.param(["--t-min", "5"], "need at least 3 samples (in --t-min/--t-max), got 0", id="empty window"),
    ],
)
def test_cli_errors_are_one_line(decay_file, capsys, args, message):
    assert main(["distribution", str(decay_file), *args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("quandrel distribution: ")
    assert message in err
    assert "Traceback" not in err


def test_plot_draws_spectrum_data_and_residuals():
    pytest.importorskip("matplotlib")
    d = quiet(quandrel.distribution, T_ECHO, two_decays(T_ECHO, 0.01, seed=2), regularization="chi2", sigma=0.01)
    fig = quandrel.plot_distribution(d, title="echoes")
    spectrum_ax, data_ax, residual_ax = fig.axes[:3]
    assert spectrum_ax.get_xscale() == "log"
    np.testing.assert_array_equal(spectrum_ax.lines[0].get_ydata(), d.spectrum)
    np.testing.assert_array_equal(residual_ax.lines[0].get_ydata(), d.residuals)
    assert residual_ax.get_ylabel() == "residual / σ"
    with pytest.raises(TypeError, match="quandrel.plot_distribution: expected a Distribution"):
        quandrel.plot_distribution("spectrum")


@pytest.mark.skipif(not ATTO.exists(), reason="measured data not found at ../shared/data (CI puts shared/ beside)")
def test_measured_fluorescence_tail_from_the_command_line(capsys):
    # Atto550 on DNA (TCSPC counts): the tail after the peak at 28.4 ns, up to the last
    # filled bin. Published reconvolution fit: 1.01 ns (29 %) and 3.89 ns (71 %); a tail
    # without the IRF sees the long decay and an average of the short one's remains.
    code = main(["distribution", str(ATTO), "--counts", "--binned", "--t-min", "29", "--t-max", "106",
                 "--background", "--regularization", "chi2", "--json"])
    out = capsys.readouterr()
    assert code == 0, out.err
    result = json.loads(out.out)
    assert 3.0 < result["geometric_mean"] < 4.5
    main_peak = max(result["peaks"], key=lambda p: p["fraction"])
    assert 3.0 < main_peak["position"] < 4.5
