"""quandrel.fit: certified reference data, simulated photon counts with a background,
determined models only, windows and time origins, the noise models, the result's
diagnostics and JSON, and the argument checks."""

import json
import math
import re
import warnings

import numpy as np
import pytest

import _quandrel as q
import quandrel as qd
from nist_lanczos import CERTIFIED, DATA, X
from quandrel._fit import format_with_error

# 1.0·e^(−0.2t) + 0.5·e^(−5t) at 1,000 log-spaced times from 0.01 to 100 with Gaussian
# noise of sigma 1e-3 (utils.add_noise, seed 7).
TWO_AMPS, TWO_RATES, TWO_SIGMA = np.array([1.0, 0.5]), np.array([0.2, 5.0]), 1e-3


@pytest.fixture(scope="module")
def two_decays():
    t = np.logspace(-2, 2, 1000)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, TWO_AMPS, TWO_RATES), TWO_SIGMA, seed=7)
    return t, f, qd.fit(t, f)


def photon_counts(seed, *, start=0.0, bins=256, width=0.1952, taus=(0.5, 3.0), peak=1e4, background=5.0):
    """A TCSPC-like decay: Poisson counts of two equal-share decays (τ in ns, bins of
    0.1952 ns = 4 × 48.8 ps) over a constant background, `peak` expected counts at t = 0."""
    t = start + width * np.arange(bins)
    mu = sum(0.5 * peak * np.exp(-(t - start) / tau) for tau in taus) + background
    return t, np.random.default_rng(seed).poisson(mu).astype(np.float64)


def by_rate(result):
    i = np.argsort(result.rates)
    return result.amplitudes[i], result.rates[i], result.amplitude_errors[i], result.rate_errors[i]


@pytest.mark.parametrize("name", ["Lanczos1", "Lanczos2", "Lanczos3"])
def test_certified_reference_data(name):
    # Defaults only: the order is chosen (3), and every certified parameter is reproduced
    # to at least 9 significant digits (log relative error, LRE ≥ 9), the sample at t = 0
    # included. The refinement stops on a Gauss-Newton step below 1e-11 of the rates, so
    # the estimates sit at the minimum to far better than the 1e-9 asked here.
    result = qd.fit(X, DATA[name])
    assert result.order == 3 and result.converged and not result.warnings
    amps, rates, _, _ = by_rate(result)
    estimate = np.ravel(np.column_stack([amps, rates]))
    certified = np.array(CERTIFIED[name])
    lre = -np.log10(np.abs(estimate - certified) / np.abs(certified))
    assert np.all(lre >= 9.0), lre
    # Higher orders were tried and refused as not determined, not merely outscored.
    assert 4 in result.rejected


def test_poisson_counts_with_background_choose_order_two_and_cover_the_truth():
    # 20 simulated decays (τ 0.5 and 3 ns, 10^4 counts at the peak, background 5): order 2
    # with the background in at least 19, and two-standard-error intervals of τ1, τ2 and
    # the background that cover the truth about 95 % of the time (binomial spread over 60
    # intervals: ±2.8 %, so at least 88 %).
    chosen, covered = 0, []
    for seed in range(20):
        t, f = photon_counts(seed)
        result = qd.fit(t, f, noise="poisson", background=True)
        if result.order != 2:
            continue
        chosen += 1
        order = np.argsort(result.decay_times)
        covered += list(np.abs(result.decay_times[order] - [0.5, 3.0]) <= 2 * result.decay_time_errors[order])
        covered.append(abs(result.background - 5.0) <= 2 * result.background_error)
        # Pearson χ² of Poisson counts against a right model: dof ± a few √(2·dof).
        assert abs(result.reduced_chi2 - 1) < 4 * math.sqrt(2 / result.dof)
    assert chosen >= 19
    assert np.mean(covered) >= 0.88


def test_background_is_a_linear_parameter_not_a_fake_decay():
    t, f = photon_counts(3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        without = qd.fit(t, f, noise="poisson", max_components=3)
    assert any("try background=True" in str(w.message) for w in caught)
    # Without a background term the constant cannot be fitted: the model that would
    # need it is refused (a rate of zero), and the warning points to the background.
    assert any("rate ran to zero" in reason for reason in without.rejected.values())
    with_bg = qd.fit(t, f, noise="poisson", background=True)
    assert with_bg.order == 2 and with_bg.background == pytest.approx(5.0, abs=3 * with_bg.background_error)
    fixed = qd.fit(t, f, noise="poisson", background=5.0)
    assert fixed.order == 2 and fixed.background == 5.0 and math.isnan(fixed.background_error)
    assert fixed.covariance.shape == (4, 4) and with_bg.covariance.shape == (5, 5)


def test_a_rise_in_the_window_is_named_not_blamed_on_a_missing_background():
    # A measured decay with its excitation (a Gaussian response, then e^(-t/2.5)) on a
    # background, fitted from t = 0 without an IRF: the rise is what no sum of decays
    # fits, and the advice must say to start the window after it, not to add the
    # background the fit already has. The background alone then carries its error.
    rng = np.random.default_rng(4)
    t = 0.1 * np.arange(130)
    rise = np.exp(-0.5 * ((t - 3.0) / 0.15) ** 2)
    decay = np.convolve(rise, np.exp(-t / 2.5))[: t.size]
    f = rng.poisson(50 + 20000 * decay / decay.max()).astype(float)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qd.fit(t, f, noise="poisson", background=True, max_components=2)
    assert result.order == 0 and math.isfinite(result.background_error)
    reasons = " ".join(result.rejected.values())
    assert "try background=True" not in reasons
    peak = t[np.argmax(f)]
    assert any(f"the data rise to their maximum at t = {peak:.6g}" in str(w.message) for w in caught)
    assert any(f"the data rise to their maximum at t = {peak:.6g}" in note for note in result.warnings)
    tail = qd.fit(t, f, noise="poisson", background=True, t_range=(peak + 0.5, None))
    assert tail.order >= 1 and tail.decay_times[-1] == pytest.approx(2.5, rel=0.1)


def undetermined(result):
    """Non-finite errors, or two components whose rates agree within their errors."""
    if not (np.all(np.isfinite(result.amplitude_errors)) and np.all(np.isfinite(result.rate_errors))):
        return True
    amps, rates, _, rate_err = by_rate(result)
    return any(abs(rates[i + 1] - rates[i]) <= rate_err[i] + rate_err[i + 1] for i in range(rates.size - 1))


TAIL_T = 5.0 + 0.1 * np.arange(150)
DEGENERATE = {
    # The tail of a decay over a background, counted: the window starts 6 decay times late.
    "tail-with-background": (
        TAIL_T,
        np.random.default_rng(1).poisson(1e5 * np.exp(-TAIL_T / 0.8) + 3.0).astype(np.float64),
        {"noise": "poisson", "background": True},
    ),
    "decay-plus-constant": (
        np.linspace(0.0, 10.0, 200),
        np.exp(-np.linspace(0.0, 10.0, 200)) + 0.2 + np.random.default_rng(0).normal(0, 1e-3, 200),
        {},
    ),
    "stretched-exponential": (
        np.linspace(0.0, 10.0, 200),
        np.exp(-np.sqrt(np.linspace(0.0, 10.0, 200))) + np.random.default_rng(0).normal(0, 1e-3, 200),
        {},
    ),
    "noise-only": (np.linspace(0.0, 10.0, 200), np.random.default_rng(2).normal(0, 1, 200), {}),
}


@pytest.mark.parametrize("name", list(DEGENERATE))
def test_degenerate_signals_never_give_an_undetermined_model(name):
    t, f, kwargs = DEGENERATE[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qd.fit(t, f, **kwargs)
    assert not undetermined(result)
    assert all(issubclass(w.category, qd.FitWarning) for w in caught)
    assert tuple(str(w.message) for w in caught) == result.warnings
    # Every order above the chosen one that was tried and not determined says why.
    assert all(isinstance(reason, str) and reason for reason in result.rejected.values())


def test_no_determined_order_gives_order_zero_with_a_warning():
    t = np.linspace(0.0, 10.0, 200)
    with pytest.warns(qd.FitWarning, match="no order from 1 to") as caught:
        result = qd.fit(t, np.random.default_rng(2).normal(0, 1, 200))
    assert result.order == 0 and result.components == [] and len(caught) == 1
    with pytest.warns(qd.FitWarning, match="no order from 1 to"):
        zeros = qd.fit(t, np.zeros(200))
    assert zeros.order == 0 and np.all(zeros.residual == 0)


@pytest.mark.parametrize("offset", [3.2, 1.5e3], ids=["a-few-decay-times", "a-thousand-decay-times"])
def test_results_do_not_depend_on_the_time_origin(offset):
    # Shifting every time by c moves the amplitudes' origin (the window start) with it
    # and changes nothing else; referred to t = 0 each amplitude is e^(λc) larger. The
    # engine fits in the window's own origin, so the two fits differ only by the rounding
    # of t + c (relative 1e-16 of c/τ), amplified by the conditioning.
    t, f = photon_counts(5, start=0.0)
    base = qd.fit(t, f, noise="poisson", background=True)
    shifted = qd.fit(t + offset, f, noise="poisson", background=True)
    assert shifted.order == base.order == 2
    assert shifted.amplitude_origin == offset and base.amplitude_origin == 0.0
    amps, rates, amp_err, rate_err = by_rate(base)
    s_amps, s_rates, s_amp_err, s_rate_err = by_rate(shifted)
    tol = 1e-16 * offset / 0.5 * 1e6  # the rounding of t + c, amplified
    np.testing.assert_allclose(s_rates, rates, rtol=max(1e-8, tol))
    np.testing.assert_allclose(s_rate_err, rate_err, rtol=max(1e-6, tol))
    np.testing.assert_allclose(s_amps, amps, rtol=max(1e-7, tol))
    np.testing.assert_allclose(s_amp_err, amp_err, rtol=max(1e-6, tol))
    if offset < 100:
        at_zero = shifted.amplitudes_at(0.0)
        np.testing.assert_allclose(np.sort(at_zero), np.sort(shifted.amplitudes * np.exp(shifted.rates * offset)))
    # The criteria of the determined orders agree; an undetermined order's minimum lies
    # in a flat valley, where the two searches may stop at different points.
    determined = [k for k in base.criteria if k not in base.rejected]
    assert [shifted.criteria[k] for k in determined] == pytest.approx([base.criteria[k] for k in determined], rel=1e-9)
    assert shifted.rejected.keys() == base.rejected.keys()


def test_window_fits_only_the_samples_inside():
    t, f = photon_counts(6)
    window = (1.0, 30.0)
    inside = (t >= window[0]) & (t <= window[1])
    result = qd.fit(t, f, noise="poisson", background=True, t_range=window)
    cut = qd.fit(t[inside], f[inside], noise="poisson", background=True)
    # The same samples make the same problem: identical results, but the residual of
    # the windowed fit covers every sample given.
    np.testing.assert_array_equal(result.rates, cut.rates)
    assert result.n_fitted == inside.sum() and result.residual.size == t.size
    # The model is evaluated in each sample set's own time origin: equal to rounding.
    np.testing.assert_allclose(result.residual[inside], cut.residual, rtol=1e-12, atol=1e-12 * f.max())
    assert result.t_range == (t[inside][0], t[inside][-1])
    assert qd.fit(t, f, noise="poisson", background=True, t_range=(None, 30.0)).n_fitted == (t <= 30.0).sum()


def test_moving_the_window_start_keeps_the_order():
    # Starts from 0 to 5 bins (about 2 decay times of the fast component, which keeps
    # ~700 counts there); later starts leave it too few counts to be told apart.
    t, f = photon_counts(7)
    orders = {qd.fit(t, f, noise="poisson", background=True, t_range=(t[i], None)).order for i in range(0, 6)}
    assert orders == {2}


def test_scalar_sigma_and_constant_per_sample_sigma_are_the_same_computation():
    t = np.linspace(0.1, 10.0, 100)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0]), 1e-3, seed=5)
    base = qd.fit(t, f, sigma=1e-3)
    per_sample = qd.fit(t, f, sigma=np.full(t.size, 1e-3))
    np.testing.assert_array_equal(per_sample.rates, base.rates)
    np.testing.assert_array_equal(per_sample.covariance, base.covariance)
    with pytest.warns(qd.FitWarning, match="smaller than the noise allows"):
        double = qd.fit(t, f, sigma=2e-3)
    # Doubling σ halves every weight: the same minimum (to the stopping rule's 1e-11)
    # and errors twice as large.
    np.testing.assert_allclose(double.rates, base.rates, rtol=1e-9)
    np.testing.assert_allclose(double.rate_errors, 2 * base.rate_errors, rtol=1e-7)
    assert base.noise == 1e-3 and not base.sigma_estimated
    # A spoiled sample with a huge σ counts as if it were left out.
    spoiled, sigmas = f.copy(), np.full(t.size, 1e-3)
    spoiled[10] += 1.0
    sigmas[10] = 1e6
    without = qd.fit(np.delete(t, 10), np.delete(f, 10), sigma=1e-3)
    np.testing.assert_allclose(qd.fit(t, spoiled, sigma=sigmas).rates, without.rates, rtol=1e-6)


def test_two_decays_order_rates_and_coverage(two_decays):
    _, _, result = two_decays
    assert result.order == 2
    amps, rates, amp_err, rate_err = by_rate(result)
    assert np.all(np.abs(rates - TWO_RATES) <= 2 * rate_err)
    # The amplitudes refer to the first sample (t = 0.01); the truth is at t = 0.
    assert result.amplitude_origin == 0.01
    truth_there = TWO_AMPS * np.exp(-TWO_RATES * 0.01)
    assert np.all(np.abs(amps - truth_there) <= 2 * amp_err)
    at_zero = result.amplitudes_at(0.0)[np.argsort(result.rates)]
    np.testing.assert_allclose(at_zero, amps * np.exp(rates * 0.01), rtol=1e-15)
    # The estimated noise level is the true σ within its sampling spread (~2 % at n = 1000).
    assert result.noise == pytest.approx(TWO_SIGMA, rel=0.05)
    assert result.sigma_estimated and result.reduced_chi2 == pytest.approx(1.0)


def test_covariance_matches_a_finite_difference_jacobian(two_decays):
    # Reference: the Jacobian of Σ A·e^(−λ(t − t0)) by (A_1, λ_1, A_2, λ_2) by central
    # differences in NumPy, and cov = rss/(n − 4)·(JᵀJ)⁻¹ (components in the result's
    # order): at the result's origin for its covariance, at t0 = 0 for components_at(0).
    t, f, result = two_decays

    def model(p, t0):
        return sum(a * np.exp(-lam * (t - t0)) for a, lam in zip(p[0::2], p[1::2]))

    def covariance(p, t0):
        jac = np.empty((t.size, p.size))
        for j in range(p.size):
            h = 1e-6 * abs(p[j])
            up, down = p.copy(), p.copy()
            up[j] += h
            down[j] -= h
            jac[:, j] = (model(up, t0) - model(down, t0)) / (2 * h)
        rss = float(np.sum((f - model(p, t0)) ** 2))
        return rss / (t.size - 4) * np.linalg.inv(jac.T @ jac)

    params = np.ravel(np.column_stack([result.amplitudes, result.rates]))
    np.testing.assert_allclose(result.covariance, covariance(params, result.amplitude_origin), rtol=1e-5)
    at_zero, amp_err, rate_err = result.components_at(0.0)
    errors = np.sqrt(np.diag(covariance(np.ravel([[c.amplitude, c.rate] for c in at_zero]), 0.0)))
    np.testing.assert_allclose(amp_err, errors[0::2], rtol=1e-5)
    np.testing.assert_allclose(rate_err, errors[1::2], rtol=1e-5)


def test_result_records_residual_and_text(two_decays):
    t, f, result = two_decays
    sig = [c.significance for c in result.components]
    assert sig == sorted(sig, reverse=True) and math.fsum(sig) == pytest.approx(1.0)
    for c in result.components:
        assert c.decay_time == 1.0 / c.rate and c.log_time == math.log(c.decay_time)
    t_from_origin = t - result.amplitude_origin
    np.testing.assert_allclose(result.residual, f - np.array(q.reconstruct(result.components, t_from_origin)),
                               atol=1e-14)
    text = str(result)
    assert text.startswith("order 2 chosen by bic (gaussian noise); 1000 samples")
    assert "τ1 = " in text and "noise σ = " in text and "1 by construction" in text


def test_unsorted_samples_give_the_same_fit(two_decays):
    t, f, result = two_decays
    order = np.random.default_rng(1).permutation(t.size)
    shuffled = qd.fit(t[order], f[order])
    np.testing.assert_array_equal(shuffled.rates, result.rates)
    np.testing.assert_array_equal(shuffled.residual, result.residual[order])


def test_json_is_valid_with_non_finite_numbers_as_null():
    t, f = photon_counts(8)
    result = qd.fit(t, f, noise="poisson", background=True)
    data = json.loads(json.dumps(result.to_dict(), allow_nan=False))
    assert data["order"] == 2 and len(data["components"]) == 2
    assert data["components"][0]["rate"] == result.components[0].rate
    assert data["background_error"] == result.background_error and data["shift_error"] is None
    empty = json.loads(json.dumps(qd.fit(t, f, noise="poisson", background=5.0).to_dict(), allow_nan=False))
    assert empty["background_error"] is None


def test_fixed_order_and_the_max_components_warning():
    t, f = photon_counts(9)
    two = qd.fit(t, f, noise="poisson", background=True, n_components=2)
    auto = qd.fit(t, f, noise="poisson", background=True)
    assert list(two.criteria) == [2] and two.order == 2
    np.testing.assert_allclose(np.sort(two.rates), np.sort(auto.rates), rtol=1e-9)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        one = qd.fit(t, f, noise="poisson", background=True, max_components=1)
    assert one.order == 1
    assert any("raise max_components" in str(w.message) for w in caught)


def test_reduced_chi2_far_from_one_is_a_warning():
    t = np.linspace(0.1, 10.0, 100)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [2.0], [0.5]), 1e-2, seed=1)
    for sigma, message in [(1e-3, "larger than the noise allows"), (1.0, "smaller than the noise allows")]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            qd.fit(t, f, sigma=sigma, n_components=1)
        assert any(message in str(w.message) for w in caught)


def test_residual_structure_is_a_warning():
    # Two decays fitted with one: the residual keeps its sign over long stretches.
    t = np.linspace(0.05, 10.0, 200)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [1.0, 1.0], [0.3, 3.0]), 1e-4, seed=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qd.fit(t, f, n_components=1)
    assert any("runs test" in str(w.message) for w in caught)


POISSON_T = np.arange(6, dtype=float)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (([1.0, 2.0, 3.0, 4.0], [1.0, 0.5, 0.25]), {}, "quandrel.fit: t and f must have the same length (4 and 3)"),
        (([1.0, 2.0, 3.0], [1.0, 0.5, 0.25]), {}, "quandrel.fit: need at least 4 samples in the window, got 3"),
        (([1.0, np.nan, 3.0, 4.0], [1.0] * 4), {}, "quandrel.fit: t and f must be finite"),
        (([1.0] * 5, [1.0] * 5), {}, "quandrel.fit: the samples need at least two distinct times"),
        ((POISSON_T, [3, 2, -1, 0, 1, 0]), {"noise": "poisson"}, "quandrel.fit: Poisson counts must be non-negative integers"),
        ((POISSON_T, [3, 2, 1.5, 0, 1, 0]), {"noise": "poisson"}, "quandrel.fit: Poisson counts must be non-negative integers"),
        ((POISSON_T, [3, 2, 1, 0, 1, 0]), {"noise": "poisson", "sigma": 1.0},
         "quandrel.fit: sigma applies to Gaussian noise; Poisson counts carry their own"),
        ((POISSON_T, [1.0] * 6), {"criterion": "hqc"}, "quandrel.fit: criterion must be 'bic' or 'aic', not 'hqc'"),
        ((POISSON_T, [1.0] * 6), {"noise": "normal"}, "quandrel.fit: noise must be 'gaussian' or 'poisson', not 'normal'"),
        ((POISSON_T, [1.0] * 6), {"method": "trf"}, "quandrel.fit: method must be 'auto' or 'lm', not 'trf'"),
        ((POISSON_T, [1.0] * 6), {"max_components": 0}, "quandrel.fit: max_components must be at least 1"),
        ((POISSON_T, [1.0] * 6), {"n_components": 0}, "quandrel.fit: n_components must be at least 1"),
        ((POISSON_T, [1.0] * 6), {"sigma": -1.0}, "quandrel.fit: sigma must be one positive number or one per sample"),
        ((POISSON_T, [1.0] * 6), {"sigma": [1.0, 1.0]}, "quandrel.fit: sigma must be one positive number or one per sample"),
        ((POISSON_T, [1.0] * 6), {"background": "yes"}, "quandrel.fit: background must be True, False or a number"),
        ((POISSON_T, [1.0] * 6), {"background": math.inf}, "quandrel.fit: a fixed background must be finite"),
        ((POISSON_T, [1.0] * 6), {"irf_shift": True}, "quandrel.fit: irf_shift needs an irf"),
        ((POISSON_T, [1.0] * 6), {"irf": [1.0, 0.0]}, "quandrel.fit: irf must have one value per sample (2 for 6), or come with its own times as (times, values)"),
        ((POISSON_T, [1.0] * 6), {"t_range": (2.0, 3.0)}, "quandrel.fit: need at least 4 samples in the window, got 2"),
        ((POISSON_T, [1.0] * 6), {"t_range": 3.5},
         "quandrel.fit: t_range must be a pair (t_min, t_max) of numbers or None, not 3.5"),
        ((POISSON_T, [1.0] * 6), {"t_range": ("a", None)},
         "quandrel.fit: t_range must be a pair (t_min, t_max) of numbers or None, not ('a', None)"),
        ((POISSON_T, [1.0] * 6), {"t_range": (1, 2, 3)},
         "quandrel.fit: t_range must be a pair (t_min, t_max) of numbers or None, not (1, 2, 3)"),
        ((POISSON_T, [1.0] * 6), {"t_range": (math.nan, None)},
         "quandrel.fit: t_range must be a pair (t_min, t_max) of numbers or None, not (nan, None)"),
        ((POISSON_T, [1.0] * 6), {"n_components": 3},
         "quandrel.fit: n_components=3 needs 6 parameters, and 6 samples fitted determine fewer (at most 2 components)"),
        ((np.arange(200.0), np.exp(-np.arange(200.0))), {"n_components": 100, "background": True},
         "quandrel.fit: n_components=100 needs 201 parameters, and 200 samples fitted determine fewer "
         "(at most 99 components)"),
        ((POISSON_T, np.array([object()] * 6)), {}, "quandrel.fit: f must be numbers"),
    ],
    ids=[
        "unequal-lengths", "three-samples", "nan-time", "one-time", "negative-count", "fractional-count",
        "sigma-with-counts", "criterion", "noise", "method", "max-components", "n-components", "negative-sigma",
        "sigma-length", "background-kind", "background-inf", "shift-without-irf", "irf-length", "window-too-small",
        "t_range-number", "t_range-word", "t_range-three", "t_range-nan", "order-beyond-samples",
        "order-100-with-background", "object-dtype",
    ],
)
def test_argument_checks(args, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qd.fit(*args, **kwargs)


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [(0.40123, 0.0031, "0.4012 ± 0.0031"), (1234.5, 21.0, "1234 ± 21"), (5.0, math.inf, "5 ± inf"),
     (2.5e-9, 1.3e-11, "2.500e-09 ± 1.3e-11")],
    ids=["decimals", "integer-digits", "infinite-error", "tiny"],
)
def test_values_are_printed_to_the_digits_their_errors_support(value, error, text):
    assert format_with_error(value, error) == text


@pytest.fixture(scope="module")
def reconvolution():
    """Counts of 0.6 and 2.5 ns decays convolved with a measured-looking IRF (Gaussian,
    FWHM 0.25 ns, a 2 % exponential tail) that the measurement shifted by 0.12 ns
    against the IRF file, and their fit with the shift."""
    from quandrel import _engine

    t = 0.05 * np.arange(250)
    centre = t + 0.025
    irf = np.exp(-0.5 * ((centre - 1.5) / (0.25 / 2.3548)) ** 2)
    irf += 0.02 * np.where(centre > 1.5, np.exp(-(centre - 1.5) / 0.3), 0.0)
    mu = _engine.evaluate(t, 1 / np.array([0.6, 2.5]), np.array([3e3, 3e3]), background=2.0, binned=True, irf=irf,
                          shift=0.12)
    f = np.random.default_rng(11).poisson(mu).astype(np.float64)
    return t, f, irf, qd.fit(t, f, noise="poisson", background=True, irf=irf, irf_shift=True)


def test_instrument_response_reconvolution_recovers_lifetimes_and_shift(reconvolution):
    # The rise is fitted with the decay, no window cut by hand.
    t, f, irf, result = reconvolution
    assert result.order == 2
    taus, errors = result.decay_times, result.decay_time_errors
    order = np.argsort(taus)
    assert np.all(np.abs(taus[order] - [0.6, 2.5]) <= 3 * errors[order])
    assert abs(result.shift - 0.12) <= 3 * result.shift_error and result.shift_error < 0.01
    # The model of the result is the binned, convolved one: its residual is the data's.
    np.testing.assert_allclose(result.model(t), f - result.residual, rtol=1e-12)
    with pytest.raises(ValueError, match="defined on the fitted bins only"):
        result.model(t[:10])


def test_unsorted_bins_with_an_irf_give_the_same_fit(reconvolution):
    # The IRF is sorted with the bins it belongs to: a shuffled file gives the fit of
    # the sorted one, bit for bit, and the residual in the order given.
    t, f, irf, result = reconvolution
    order = np.random.default_rng(2).permutation(t.size)
    shuffled = qd.fit(t[order], f[order], noise="poisson", background=True, irf=irf[order], irf_shift=True)
    np.testing.assert_array_equal(shuffled.rates, result.rates)
    np.testing.assert_array_equal(shuffled.amplitudes, result.amplitudes)
    assert shuffled.shift == result.shift
    np.testing.assert_array_equal(shuffled.residual, result.residual[order])


@pytest.mark.parametrize("scale", [1e-200, 1e-100, 1e100, 1e200], ids=lambda s: f"{s:g}")
@pytest.mark.parametrize("sigma", [None, 1e-3], ids=["sigma-estimated", "sigma-given"])
def test_the_units_of_the_data_do_not_matter(scale, sigma):
    # Data and σ in other units give the rescaled result of the same data at scale 1
    # (no overflow, no order lost), to the rounding of the multiplication.
    t = np.linspace(0.0, 10.0, 200)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [2.0, 1.0], [2.0, 0.3]), 1e-3, seed=4)
    base = qd.fit(t, f, sigma=sigma)
    scaled = qd.fit(t, f * scale, sigma=None if sigma is None else sigma * scale)
    assert scaled.order == base.order == 2 and scaled.rejected.keys() == base.rejected.keys()
    np.testing.assert_allclose(scaled.rates, base.rates, rtol=1e-9)
    np.testing.assert_allclose(scaled.amplitudes / scale, base.amplitudes, rtol=1e-9)
    np.testing.assert_allclose(scaled.amplitude_errors / scale, base.amplitude_errors, rtol=1e-6)
    np.testing.assert_allclose(scaled.rate_errors, base.rate_errors, rtol=1e-6)
    np.testing.assert_allclose(scaled.residual / scale, base.residual, rtol=1e-6, atol=1e-12)
    assert scaled.reduced_chi2 == pytest.approx(base.reduced_chi2, rel=1e-9)
    if sigma is None:
        assert scaled.noise / scale == pytest.approx(base.noise, rel=1e-9)


@pytest.mark.parametrize(
    ("t", "f", "kwargs", "message"),
    [
        # A constant the model lacks: the second rate runs to zero (not a decay: an
        # engine error before), and the warning says so.
        (np.linspace(0, 10, 200), np.exp(-np.linspace(0, 10, 200)) + 0.5, {"n_components": 2},
         "a rate ran to zero: the data hold a constant (try background=True)"),
        # Eight parameters on ten samples: fitted, but not determined, and said so.
        (np.linspace(0, 10, 200)[:10], np.exp(-np.linspace(0, 10, 200)[:10]), {"n_components": 4},
         "the 4-component model is not determined by the data"),
    ],
    ids=["constant-without-background", "four-decays-on-ten-samples"],
)
def test_a_requested_order_that_cannot_be_fitted_is_not_dropped_silently(t, f, kwargs, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qd.fit(t, f, **kwargs)
    assert result.order in (0, kwargs["n_components"])
    assert any(message in w for w in result.warnings)
    assert any(message in str(w.message) and w.category is qd.FitWarning for w in caught)


def test_constant_data_with_a_background_hold_no_phantom_decay():
    # An exact constant: the background explains it to the last bit; a decay with an
    # amplitude at the rounding of the data is no decay.
    t = np.linspace(0.0, 10.0, 200)
    with pytest.warns(qd.FitWarning, match="no order from 1 to"):
        result = qd.fit(t, np.full(t.size, 2.0), background=True)
    assert result.order == 0 and result.background == 2.0
    assert all("at the rounding of the data" in reason for reason in result.rejected.values())


def test_an_order_stopped_at_the_iteration_cap_gets_more_steps(monkeypatch):
    # A slow valley, simulated: the engine is allowed 3 steps whenever the usual cap of
    # 200 is asked for. The two-decay model needs more; it must get them, converge and
    # be chosen, not be refused as "did not converge".
    from quandrel import _engine

    real = _engine.fit_decays

    def slow(*args, max_iterations=200, **kwargs):
        return real(*args, max_iterations=3 if max_iterations == 200 else max_iterations, **kwargs)

    monkeypatch.setattr(_engine, "fit_decays", slow)
    t, f = photon_counts(12)
    result = qd.fit(t, f, noise="poisson", background=True)
    assert result.order == 2 and result.converged


def test_tail_fit_amplitudes_refer_to_the_window_start():
    # A decay whose two components hold 20 % and 80 % of the amplitude at 1.8 ns (the
    # window start): at t = 0 they would read 0.75/0.25. The result says where its
    # amplitudes refer to and moves them anywhere else.
    t = 0.05 * np.arange(400)
    start, taus = 1.8, np.array([0.4, 2.5])
    at_start = np.array([0.2, 0.8]) * 1e4
    mu = sum(a * np.exp(-(t - start) / tau) for a, tau in zip(at_start, taus)) + 3.0
    f = np.random.default_rng(9).poisson(mu).astype(np.float64)
    result = qd.fit(t, f, noise="poisson", background=True, t_range=(start, None))
    assert result.order == 2 and result.amplitude_origin == t[t >= start][0]
    order = np.argsort(result.decay_times)
    fractions = result.amplitudes[order] / result.amplitudes.sum()
    np.testing.assert_allclose(fractions, [0.2, 0.8], atol=0.03)
    np.testing.assert_allclose(result.amplitudes_at(result.amplitude_origin), result.amplitudes, rtol=1e-15)
    np.testing.assert_allclose(result.amplitudes_at(0.0), result.amplitudes * np.exp(result.rates * start),
                               rtol=1e-12)
    # The model is the same function of t whatever the origin: the residual is f − model.
    np.testing.assert_allclose(result.model(t), f - result.residual, rtol=1e-12)
    assert f"amplitudes at t = {start:g}" in str(result)
    assert json.loads(json.dumps(result.to_dict()))["amplitude_origin"] == start


def test_an_irf_fit_has_no_time_origin_for_its_amplitudes(reconvolution):
    _, _, _, result = reconvolution
    assert math.isnan(result.amplitude_origin) and "amplitudes at the excitation (IRF)" in str(result)
    with pytest.raises(ValueError, match="with an IRF the amplitudes refer to the excitation"):
        result.amplitudes_at(0.0)
    assert result.to_dict()["amplitude_origin"] is None


def test_repr_is_one_short_line(two_decays):
    _, _, result = two_decays
    text = repr(result)
    assert "\n" not in text and len(text) < 150
    assert text.startswith("<FitResult order 2 (gaussian): decay times [")
