"""Properties of `fit` and `fit_many` on random decays as instruments record them: one
or two decays in Poisson counts or Gaussian noise, with and without a background, an
IRF on its own bins with a baseline, windows, odd scales and time origins, spoiled
pixels. Whatever is drawn, a call returns a result whose every "ok" value is finite and
physical, or refuses with a ValueError naming the function called, and no NumPy
warning escapes (the suite turns warnings into errors). These run under the
sanitizers too (`make test-sanitize-python SANITIZE_PYTEST=tests/python/test_properties_fit.py`).
"""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quandrel as qd
from properties_harness import examples

BINS = 96


@st.composite
def decays(draw):
    """(t, counts or values, settings) of a random one- or two-decay measurement."""
    width = draw(st.sampled_from([0.01, 0.0488, 0.2, 3.0]))
    k = draw(st.integers(1, 2))
    taus = [draw(st.floats(0.3, 40.0)) * width for _ in range(k)]
    if k == 2 and draw(st.booleans()):
        taus[1] = taus[0] * draw(st.floats(1.0, 1.05))  # nearly equal lifetimes
    peak = draw(st.sampled_from([0.0, 1.0, 30.0, 1e3, 1e6]))
    background = draw(st.sampled_from([0.0, 0.5, 5.0]))
    poisson = draw(st.booleans())
    origin = draw(st.sampled_from([0.0, 7.5, 1e3 * max(taus)]))
    seed = draw(st.integers(0, 2**16))
    t = origin + width * np.arange(BINS)
    mu = sum(peak / k * np.exp(-(t - origin) / tau) for tau in taus) + background
    rng = np.random.default_rng(seed)
    f = rng.poisson(mu).astype(np.float64) if poisson else mu + rng.normal(0.0, 0.01 * max(peak, 1.0), BINS)
    if not poisson:
        f *= draw(st.sampled_from([1.0, 1e-200, 1e150]))
    kwargs = {
        "noise": "poisson" if poisson else "gaussian",
        "background": draw(st.sampled_from([True, False, np.True_])),
        "t_range": draw(st.sampled_from([None, (t[3], None), (None, t[-10])])),
    }
    spike = draw(st.sampled_from([None, 0, BINS // 2]))
    if spike is not None:
        f[spike] += 1e6 if poisson else 1e6 * max(abs(f).max(), 1e-300)
    return t, f, kwargs


def assert_physical(result):
    for c in result.components:
        assert math.isfinite(c.rate) and c.rate > 0 and math.isfinite(c.amplitude)
    assert len(result.components) == result.order
    assert result.residual.shape == result.sigma.shape


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)  # doubts are results, not failures
        try:
            return call()
        except ValueError as error:
            assert str(error).startswith(("quandrel.fit: ", "quandrel.fit_many: ")), str(error)
            return None


@examples(24)
@given(decays(), st.sampled_from([None, 1, 2, 3]))
def test_fit_returns_a_physical_model_or_refuses_by_name(decay, n_components):
    t, f, kwargs = decay
    result = quietly(lambda: qd.fit(t, f, n_components=n_components, **kwargs))
    if result is not None:
        assert_physical(result)
        assert math.isfinite(result.amplitude_origin)


@examples(12)
@given(decays(), st.sampled_from([None, "auto", 0.5]), st.integers(0, 2))
def test_fit_with_an_irf_on_its_own_bins(decay, irf_background, fine):
    t, f, kwargs = decay
    kwargs = kwargs | {"t_range": None}
    width = t[1] - t[0]
    per_bin = 1 + 3 * fine
    times = t[0] - 5 * width + width / per_bin * np.arange((BINS + 10) * per_bin)
    irf = np.exp(-0.5 * ((times - t[10]) / (2 * width)) ** 2) * 1e3 + 1.0
    result = quietly(lambda: qd.fit(t, f, irf=(times, np.round(irf)), irf_background=irf_background,
                                    irf_shift=True, **kwargs))
    if result is not None:
        assert_physical(result)


SPOILERS = {
    "nan": lambda p: p.__setitem__(3, math.nan),
    "negative": lambda p: p.__setitem__(3, -1.0),
    "fraction": lambda p: p.__setitem__(3, 0.5),
    "huge": lambda p: p.__setitem__(slice(None), 1e200),
    "zeros": lambda p: p.__setitem__(slice(None), 0.0),
    "spike": lambda p: p.__setitem__(5, 1e7),
}


@examples(12)
@given(decays(), st.lists(st.sampled_from(sorted(SPOILERS)), max_size=3), st.integers(0, 1),
       st.sampled_from(["auto", 1, 2]), st.booleans())
def test_fit_many_gives_every_pixel_a_status(decay, spoilers, binning, n_components, shared):
    t, f, kwargs = decay
    image = np.stack([f * (1 + 0.1 * j) if kwargs["noise"] == "gaussian" else np.round(f * (1 + 0.1 * j))
                      for j in range(6)]).reshape(2, 3, BINS)
    for j, name in enumerate(spoilers):
        SPOILERS[name](image[j // 3, j % 3])
    result = quietly(lambda: qd.fit_many(t, image, n_components=n_components, binning=binning,
                                         shared_rates=shared, progress=False, threads=1, **kwargs))
    if result is None:
        return
    ok = result.status == 0
    assert np.all(np.isfinite(result.rates[ok])) and np.all(result.rates[ok] > 0)
    assert np.all(np.isfinite(result.amplitudes[ok])) and np.all(result.amplitudes[ok] >= 0)
    assert np.all(np.isnan(result.rates[~ok]))
    fractions = result.amplitude_fractions[ok]
    assert np.all((fractions >= 0) & (fractions <= 1))


@pytest.mark.parametrize("scale", [1e-300, 1e300])
def test_extreme_units_never_overflow(scale):
    t = 0.1 * np.arange(BINS)
    f = (np.exp(-t) + 0.01 * np.random.default_rng(1).normal(size=BINS)) * scale
    result = quietly(lambda: qd.fit(t, f))
    assert result is not None and result.order >= 1
    assert_physical(result)
