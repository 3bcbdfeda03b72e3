"""quandrel.fit: order selection, accuracy and standard errors on the reference signals,
samples at t = 0, the errors it passes through and its own argument checks."""

import json
import math
import re

import numpy as np
import pytest

import _quandrel as q
import quandrel as qd

# 1.0·e^(−0.2t) + 0.5·e^(−5t) at 1,000 log-spaced times from 0.01 to 100 with Gaussian
# noise of sigma 1e-3 (utils.add_noise, seed 7): the signal on which the wavelet
# decomposition finds one component and the deflation's order cut keeps one.
TWO_AMPS, TWO_RATES, TWO_SIGMA = np.array([1.0, 0.5]), np.array([0.2, 5.0]), 1e-3
# 0.2·e^(−t) + 0.7·e^(−2.5t) + 1.4·e^(−6t) at t = 0.05 … 1.2 in steps of 0.05: rates a
# factor 2–3 apart seen over about one decay time of the slowest.
THREE_AMPS, THREE_RATES = np.array([0.2, 0.7, 1.4]), np.array([1.0, 2.5, 6.0])


@pytest.fixture(scope="module")
def two_decays():
    t = np.logspace(-2, 2, 1000)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, TWO_AMPS, TWO_RATES), TWO_SIGMA, seed=7)
    return t, f, qd.fit(t, f)


def by_rate(result):
    """Amplitudes, rates and their errors ordered by rate, to line up with the truth."""
    i = np.argsort(result.rates)
    return result.amplitudes[i], result.rates[i], result.amplitude_errors[i], result.rate_errors[i]


def test_two_decays_order_rates_and_coverage(two_decays):
    _, _, result = two_decays
    assert result.order == 2 and len(result.components) == 2
    amps, rates, amp_err, rate_err = by_rate(result)
    np.testing.assert_allclose(rates, TWO_RATES, rtol=0.01)
    # For this seed the estimates lie within 0.7 standard errors of the truth; two
    # standard errors is the 95 % interval the errors are meant to give.
    assert np.all(np.abs(rates - TWO_RATES) <= 2 * rate_err)
    assert np.all(np.abs(amps - TWO_AMPS) <= 2 * amp_err)
    # The fitted noise level is the true sigma to within its sampling spread (~2 % at n = 1000).
    assert result.noise == pytest.approx(TWO_SIGMA, rel=0.05)
    # Order 2 wins by a wide margin over 1 and 3.
    assert result.criteria[1] > result.criteria[2] + 1000
    assert result.criteria[3] > result.criteria[2]


@pytest.mark.parametrize("noise", [0.0, 1e-5], ids=["exact", "noise-1e-5"])
def test_three_close_decays(noise):
    t = 0.05 * np.arange(1, 25)
    f = q.utils.gen_exp_sum(t, THREE_AMPS, THREE_RATES)
    if noise:
        f = q.utils.add_noise(f, noise, seed=0)
    result = qd.fit(t, f)
    assert result.order == 3
    amps, rates, amp_err, rate_err = by_rate(result)
    if noise == 0.0:
        # 9 significant digits
        np.testing.assert_allclose(rates, THREE_RATES, rtol=5e-10)
        np.testing.assert_allclose(amps, THREE_AMPS, rtol=5e-10)
    else:
        # Each estimate within one standard error (seed 0: at most 0.4 of one).
        assert np.all(np.abs(rates - THREE_RATES) <= rate_err)
        assert np.all(np.abs(amps - THREE_AMPS) <= amp_err)


def test_covariance_matches_finite_difference_jacobian(two_decays):
    # Reference: the Jacobian of Σ A·e^(−λt) by (A_1, λ_1, A_2, λ_2), by central
    # differences in NumPy, and cov = rss/(n − 4)·(JᵀJ)⁻¹.
    t, f, result = two_decays
    params = np.ravel(np.column_stack([result.amplitudes, result.rates]))

    def model(p):
        return sum(a * np.exp(-lam * t) for a, lam in zip(p[0::2], p[1::2]))

    jac = np.empty((t.size, params.size))
    for j in range(params.size):
        h = 1e-6 * abs(params[j])
        up, down = params.copy(), params.copy()
        up[j] += h
        down[j] -= h
        jac[:, j] = (model(up) - model(down)) / (2 * h)
    rss = float(np.sum((f - model(params)) ** 2))
    expected = rss / (t.size - 4) * np.linalg.inv(jac.T @ jac)
    np.testing.assert_allclose(result.covariance, expected, rtol=1e-5)
    np.testing.assert_allclose(result.amplitude_errors, np.sqrt(np.diag(expected))[0::2], rtol=1e-5)
    np.testing.assert_allclose(result.rate_errors, np.sqrt(np.diag(expected))[1::2], rtol=1e-5)


def test_result_records_and_residual(two_decays):
    t, f, result = two_decays
    sig = [c.significance for c in result.components]
    assert sig == sorted(sig, reverse=True) and math.fsum(sig) == pytest.approx(1.0)
    total = sum(abs(c.amplitude) for c in result.components)
    for c in result.components:
        assert c.significance == pytest.approx(abs(c.amplitude) / total, rel=1e-15)
        assert c.decay_time == 1.0 / c.rate and c.log_time == math.log(c.decay_time)
        assert c.frequency == 0.0 and c.phase == 0.0
    np.testing.assert_allclose(result.residual, f - np.array(q.reconstruct(result.components, t)), atol=1e-15)
    assert result.rss == pytest.approx(float(result.residual @ result.residual), rel=1e-9)
    assert list(result.criteria) == list(range(1, len(result.criteria) + 1))
    assert result.order == min(result.criteria, key=result.criteria.__getitem__)
    assert result.criteria[2] == pytest.approx(q.utils.bic(result.rss, t.size, 4))


def test_criterion_aic_and_max_components():
    t = np.linspace(0.1, 10.0, 100)
    f = q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0])
    f = q.utils.add_noise(f, 1e-4, seed=3)
    aic = qd.fit(t, f, criterion="aic")
    bic = qd.fit(t, f)
    assert aic.order == bic.order == 2
    assert aic.criteria[2] == pytest.approx(q.utils.aic(aic.rss, 100, 4))
    one = qd.fit(t, f, max_components=1)
    assert list(one.criteria) == [1] and one.order == 1
    # Orders need 2·k < n samples: with 5 samples at most order 2 is tried.
    assert max(qd.fit(t[:5], f[:5]).criteria) <= 2


def test_samples_at_time_zero(monkeypatch):
    # Exact data sampled from t = 0: the decompositions see only t > 0, the
    # refinement every sample (moving the t = 0 sample moves the fit).
    t = np.linspace(0.0, 10.0, 201)
    f = q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0])
    seen = []
    for name in ("decompose", "decompose_deflate"):
        original = getattr(q, name)

        def spy(t_arg, f_arg, *args, _original=original, **kwargs):
            seen.append(np.asarray(t_arg))
            return _original(t_arg, f_arg, *args, **kwargs)

        monkeypatch.setattr(q, name, spy)
    result = qd.fit(t, f)
    assert len(seen) == 2 and all(s.size == 200 and s.min() > 0 for s in seen)
    np.testing.assert_allclose(np.sort(result.rates), [0.5, 3.0], rtol=1e-10)
    moved = f.copy()
    moved[0] += 1e-3
    # Without the t = 0 sample in the refinement the model would fit the other 200
    # samples exactly and leave the whole 1e-3 at t = 0.
    shifted = qd.fit(t, moved)
    assert abs(shifted.residual[0]) < 0.9e-3


def test_unsorted_samples_give_the_same_fit(two_decays):
    t, f, result = two_decays
    order = np.random.default_rng(1).permutation(t.size)
    shuffled = qd.fit(t[order], f[order])
    np.testing.assert_allclose(shuffled.rates, result.rates, rtol=1e-9)
    np.testing.assert_allclose(shuffled.residual, result.residual[order], atol=1e-12)


def test_sigma_scales_the_errors():
    t = np.linspace(0.1, 10.0, 100)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0]), 1e-3, seed=5)
    base = qd.fit(t, f, sigma=1e-3)
    double = qd.fit(t, f, sigma=2e-3)
    per_sample = qd.fit(t, f, sigma=np.full(t.size, 1e-3))
    np.testing.assert_allclose(double.rates, base.rates, rtol=1e-9)
    np.testing.assert_allclose(double.rate_errors, 2 * base.rate_errors, rtol=1e-9)
    np.testing.assert_allclose(per_sample.rates, base.rates, rtol=1e-9)
    np.testing.assert_allclose(per_sample.rate_errors, base.rate_errors, rtol=1e-9)
    assert base.noise == 1e-3 and math.isnan(per_sample.noise)
    # Per-sample sigma weights the samples: a spoiled sample with a huge sigma counts
    # as if it were left out.
    spoiled = f.copy()
    spoiled[10] += 1.0
    sigmas = np.full(t.size, 1e-3)
    sigmas[10] = 1e6
    without = qd.fit(np.delete(t, 10), np.delete(f, 10))
    np.testing.assert_allclose(qd.fit(t, spoiled, sigma=sigmas).rates, without.rates, rtol=1e-6)


@pytest.mark.parametrize(
    ("t", "f", "error", "message"),
    [
        ([1.0, 2.0, 3.0], [1.0, 0.5, 0.25], ValueError, "quandrel::decompose: need at least 4 (t,f) pairs"),
        ([1.0, 2.0, 3.0, 4.0], [1.0, 0.5, 0.25], ValueError, "quandrel::decompose: need at least 4 (t,f) pairs"),
        # Four samples, one at t = 0: three are left for the decompositions.
        ([0.0, 1.0, 2.0, 3.0], [1.0, 0.5, 0.25, 0.1], ValueError, "quandrel::decompose: need at least 4 (t,f) pairs"),
        ([-1.0, 1.0, 2.0, 3.0, 4.0], [1.0] * 5, ValueError, "quandrel::decompose: all t values must be > 0"),
    ],
    ids=["three-samples", "unequal-lengths", "three-after-t0", "negative-time"],
)
def test_errors_of_the_decompositions_pass_through(t, f, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        qd.fit(t, f)


def test_all_zero_signal_gives_an_empty_result():
    t = np.logspace(-1, 1, 50)
    result = qd.fit(t, np.zeros(50))
    assert result.order == 0 and result.components == [] and result.criteria == {}
    assert result.amplitude_errors.size == 0 and result.rss == 0.0
    np.testing.assert_array_equal(result.residual, np.zeros(50))
    assert str(result) == "no components found (order 0)"


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"criterion": "hqc"}, "quandrel.fit: criterion must be 'bic' or 'aic', not 'hqc'"),
        ({"method": "newton"}, "quandrel.fit: method must be 'auto', 'trf', 'dogbox' or 'lm', not 'newton'"),
        ({"max_components": 0}, "quandrel.fit: max_components must be at least 1"),
        ({"sigma": -1.0}, "quandrel.fit: sigma must be one positive number or one per sample"),
        ({"sigma": [1e-3, 1e-3]}, "quandrel.fit: sigma must be one positive number or one per sample"),
        ({"sigma": float("nan")}, "quandrel.fit: sigma must be one positive number or one per sample"),
    ],
    ids=["criterion", "method", "max-components", "negative-sigma", "sigma-length", "nan-sigma"],
)
def test_argument_checks(kwargs, message):
    t = np.linspace(0.1, 5.0, 20)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qd.fit(t, np.exp(-t), **kwargs)


@pytest.mark.parametrize("method", ["trf", "dogbox", "lm"])
def test_every_refinement_method_recovers_two_decays(method):
    t = np.linspace(0.1, 10.0, 100)
    f = q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0])
    result = qd.fit(t, f, method=method)
    assert result.order == 2
    np.testing.assert_allclose(np.sort(result.rates), [0.5, 3.0], rtol=1e-8)


def test_result_as_json_and_text(two_decays):
    _, _, result = two_decays
    data = json.loads(json.dumps(result.to_dict()))
    assert data["order"] == 2 and len(data["components"]) == 2
    assert data["components"][0]["rate"] == result.components[0].rate
    assert data["components"][0]["rate_error"] == result.rate_errors[0]
    assert set(data["criteria"]) == {str(k) for k in result.criteria}
    text = str(result)
    assert text.startswith("order 2 chosen by bic") and text.count("amplitude") == 2
