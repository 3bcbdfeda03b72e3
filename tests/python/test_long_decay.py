"""The engine's path for long decays (at least LONG_DECAY_SAMPLES point samples, no
IRF): sums over fixed chunks of samples on threads, so the bits do not depend on the
thread count; the same minimum as the short path; and a status, never a crash, for
adversarial inputs (the property test runs under AddressSanitizer in
`make test-sanitize-quick`).
"""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quandrel
from properties_harness import examples
from quandrel import _engine as E

LONG = E.LONG_DECAY_SAMPLES
KEYS = ["rates", "amplitudes", "background", "covariance", "objective", "chi2", "iterations", "converged", "status",
        "stop", "window_amplitudes", "window_amplitude_errors", "amplitude_errors"]


def decay(n, noise, seed=0, span=40.0, offset=0.0):
    t = offset + np.arange(n) * (span / n)
    local = t - offset
    mu = 3000.0 * np.exp(-local / 0.7) + 2000.0 * np.exp(-local / 4.0) + 10.0
    rng = np.random.default_rng(seed)
    y = rng.poisson(mu).astype(float) if noise == "poisson" else mu + rng.normal(0.0, 5.0, n)
    return t, y


# A decay not a whole number of chunks long, each noise model, with and without a
# fitted background, per-sample weights, times that are not a uniform grid, and a
# late time origin.
CASES = {
    "poisson-background": dict(noise="poisson", background="fit"),
    "poisson-nonnegative": dict(noise="poisson", background="fit", nonnegative=True),
    "gaussian": dict(noise="gaussian", background="none"),
    "gaussian-weights-fixed-background": dict(noise="gaussian", background="fixed", weights=True),
    "gaussian-uneven-times": dict(noise="gaussian", background="fit", uneven=True),
    "poisson-late-origin": dict(noise="poisson", background="fit", offset=30.0),
}


def run(case, threads, n=LONG + 4097, model_values=False):
    cfg = CASES[case]
    t, y = decay(n, cfg["noise"], offset=cfg.get("offset", 0.0))
    if cfg.get("uneven"):
        t = t + (40.0 / n) * 0.3 * np.sin(np.arange(n))
    kwargs = dict(background=cfg["background"], background_value=10.0, noise=cfg["noise"], threads=threads,
                  nonnegative=cfg.get("nonnegative", False), model_values=model_values)
    if cfg.get("weights"):
        kwargs["weights"] = np.full(n, 0.2) * (1.0 + 0.5 * np.cos(np.arange(n)))
    return E.fit_decays(y[None], t, np.array([0.5, 3.0]), **kwargs)


@pytest.mark.parametrize("case", sorted(CASES))
def test_long_decay_bits_do_not_depend_on_the_thread_count(case):
    one, two, three = (run(case, threads) for threads in (1, 2, 3))
    assert one.status[0] == E.OK
    for key in KEYS:
        for other in (two, three):
            assert np.asarray(getattr(one, key)).tobytes() == np.asarray(getattr(other, key)).tobytes(), key


def test_long_decay_model_values_are_the_model_on_every_sample():
    res = run("poisson-background", 2, model_values=True)
    t, _ = decay(LONG + 4097, "poisson")
    mu = E.evaluate(t, res.rates[0], res.amplitudes[0], background=res.background[0])
    np.testing.assert_allclose(res.model[0], mu, rtol=1e-13)


@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_long_path_finds_the_short_paths_minimum(noise):
    # Every sample twice: the same minimum, with objective and chi^2 doubled and the
    # covariance halved. The short path fits the decay, the long one (just above the
    # threshold) the doubled decay.
    n = LONG // 2 + 500
    t, y = decay(n, noise, seed=3)
    kwargs = dict(background="fit", noise=noise, threads=2)
    short = E.fit_decays(y[None], t, np.array([0.5, 3.0]), **kwargs)
    long = E.fit_decays(np.repeat(y, 2)[None], np.repeat(t, 2), np.array([0.5, 3.0]), **kwargs)
    assert n < LONG <= 2 * n
    assert short.status[0] == long.status[0] == E.OK
    # The engine's stopping rule leaves the parameters within ~1e-9 of the minimum
    # relative to their errors; the covariance is formed from the Fisher matrix.
    np.testing.assert_allclose(long.rates, short.rates, rtol=1e-8)
    np.testing.assert_allclose(long.amplitudes, short.amplitudes, rtol=1e-8)
    np.testing.assert_allclose(long.background, short.background, rtol=1e-7)
    np.testing.assert_allclose(long.objective, 2 * short.objective, rtol=1e-10)
    np.testing.assert_allclose(long.chi2, 2 * short.chi2, rtol=1e-8)
    np.testing.assert_allclose(long.covariance, short.covariance / 2, rtol=1e-6)


def test_uniform_grid_recurrence_matches_exponentials_per_sample():
    # One sample of weight 0 beyond the end makes the grid uneven (exp() per sample)
    # without changing the objective: the geometric columns of the uniform grid give
    # the same fit to rounding.
    n = LONG + 100
    t, y = decay(n, "gaussian", seed=5)
    w = np.ones(n)
    uniform = E.fit_decays(y[None], t, np.array([0.5, 3.0]), background="fit", weights=w)
    t_uneven = np.append(t, t[-1] + 7.3 * (t[1] - t[0]))
    uneven = E.fit_decays(np.append(y, 0.0)[None], t_uneven, np.array([0.5, 3.0]), background="fit",
                          weights=np.append(w, 0.0))
    for key in ("rates", "amplitudes", "background", "covariance", "objective", "chi2"):
        np.testing.assert_allclose(getattr(uneven, key), getattr(uniform, key), rtol=1e-9, err_msg=key)


@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_fit_of_a_long_decay_chooses_the_order_and_reports_its_residual(noise):
    t, y = decay(LONG + 1000, noise, seed=1, offset=100.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quandrel.FitWarning)
        res = quandrel.fit(t, y, noise=noise, background=True)
    assert res.order == 2
    np.testing.assert_allclose(np.sort(res.decay_times), [0.7, 4.0], rtol=0.02)
    # The residual, evaluated block by block, is f minus the model.
    np.testing.assert_allclose(res.residual, y - res.model(t), rtol=0, atol=1e-9 * np.max(np.abs(y)))


# ---------------------------------------------------------------- adversarial inputs

DATA = ["zeros", "one-count", "spike", "nan", "constant", "two", "huge", "tiny"]
STARTS = {"equal": [1.0, 1.0], "nearly-equal": [1.0, 1.0 + 4.6e-6], "apart": [0.3, 3.0], "one": [1.0],
          "three": [0.1, 1.0, 1.0 + 1e-9]}


def adversarial(kind, n, rng):
    if kind == "zeros":
        return np.zeros(n)
    if kind == "one-count":
        y = np.zeros(n)
        y[rng.integers(n)] = 1.0
        return y
    if kind == "spike":
        y = rng.poisson(3.0, n).astype(float)
        y[rng.integers(n)] = 1e6
        return y
    if kind == "nan":
        y = rng.poisson(50.0, n).astype(float)
        y[rng.integers(n)] = np.nan
        return y
    if kind == "constant":
        return np.full(n, 7.0)
    y = decay(n, "poisson", seed=int(rng.integers(2**31)))[1]
    return y * {"two": 1.0, "huge": 1e200, "tiny": 1e-200}[kind]


@examples(4)
@given(
    kind=st.sampled_from(DATA),
    start=st.sampled_from(sorted(STARTS)),
    rate_scale=st.sampled_from([1e-300, 1e-3, 1.0, 1e6, 1e300]),
    noise=st.sampled_from(["gaussian", "poisson"]),
    background=st.sampled_from(["none", "fit", "fixed"]),
    weights=st.sampled_from([None, "tiny", "huge"]),
    seed=st.integers(0, 2**32 - 1),
)
def test_long_decay_any_input_gives_a_status(kind, start, rate_scale, noise, background, weights, seed):
    rng = np.random.default_rng(seed)
    n = LONG + 37
    t = np.arange(n) * (40.0 / n)
    y = adversarial(kind, n, rng)
    if noise == "poisson":
        y = np.abs(y)
    rates = rate_scale * np.array(STARTS[start])
    kwargs = dict(background=background, background_value=2.0, noise=noise, max_iterations=6, threads=2,
                  model_values=True)
    if weights is not None and noise == "gaussian":
        kwargs["weights"] = np.full(n, 1e-300 if weights == "tiny" else 1e150)
    res = E.fit_decays(y[None], t, rates, **kwargs)
    k = rates.size
    m = 2 * k + (background == "fit")
    assert res.covariance.shape == (1, m, m) and res.model.shape == (1, n)
    status = int(res.status[0])
    assert status in E.STATUS_NAMES
    if status in {E.NON_FINITE, E.TOO_FEW, E.BELOW_THRESHOLD, E.INVALID_START}:
        assert np.isnan(res.rates[0]).all() and np.isnan(res.amplitudes[0]).all()
        assert np.isnan(res.chi2[0]) and not res.converged[0]
    if status == E.OK:
        assert np.all(res.rates[0] > 0) and np.isfinite(res.rates[0]).all()
        assert np.isfinite(res.amplitudes[0]).all() and np.isfinite(res.covariance[0]).all()
        assert math.isfinite(res.chi2[0]) and res.converged[0]
