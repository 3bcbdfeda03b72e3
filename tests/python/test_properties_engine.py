"""Property tests of the fitting engine's entry points (fit_decays per pixel and
shared, evaluate, basis, project) under adversarial starts, data and settings.

Every call either raises ValueError naming the entry point or returns arrays of
the documented shapes whose values agree with their status: "ok" only with
finite, physical values (rates > 0, finite amplitudes, covariance and chi^2), NaN
wherever the status says the pixel has no values. These run under AddressSanitizer
(`make test-sanitize-quick`), where a read outside a buffer ends the run.
"""

import math
import pickle

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from properties_harness import examples
from quandrel import _engine as E

# Statuses whose pixels hold NaN results throughout.
NO_VALUES = {E.NON_FINITE, E.TOO_FEW, E.BELOW_THRESHOLD, E.INVALID_START}

# Start rates a caller might pass, relative to a scale drawn separately: equal,
# nearly equal (closer than the columns can be told apart), far apart, and the
# invalid ones the engine must refuse by name (zero, negative, NaN, infinite).
START_SHAPES = {
    "equal": [1.0, 1.0],
    "nearly-equal": [1.0, 1.0 + 4.6e-6],
    "ulp-apart": [1.0, math.nextafter(1.0, 2.0)],
    "apart": [0.3, 3.0],
    "one": [1.0],
    "three": [0.1, 1.0, 1.0 + 1e-9],
}
VALID_SCALES = [1e-300, 1e-12, 1e-3, 0.14330740503, 1.0, 40.0, 1e6, 1e300]
INVALID_STARTS = [[0.0, 1.0], [-1.0, 1.0], [np.nan, 1.0], [np.inf, 1.0]]


def times(n, offset):
    return offset + 0.048828125 * np.arange(n) * (256 / max(n, 2))


def simulated(rng, t, kind, scale):
    """Decays as data sources give them, and the degenerate ones."""
    n = t.size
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
    # Poisson decays of one or two lifetimes, with or without a background, late or
    # early in the window; `scale` stretches the counts over many decades.
    local = t - t[0]
    taus = rng.uniform(0.2, 6.0, size=2)
    mu = 3000.0 * np.exp(-local / taus[0])
    if kind.startswith("two"):
        mu = 0.5 * mu + 1500.0 * np.exp(-local / taus[1])
    if kind.endswith("background"):
        mu = mu + rng.uniform(0.5, 20.0)
    return rng.poisson(mu).astype(float) * scale


def gaussian_irf(t, centre):
    width = t[1] - t[0]
    mid = t + width / 2
    return np.exp(-0.5 * ((mid - centre) / (3 * width)) ** 2) + 1e-3


# Stop reasons of a pixel that converged, and of pixels refused before the solver.
CONVERGING = {"exact fit", "gain below tolerance", "step below tolerance", "decrease below tolerance",
              "gain below rounding", "damping limit"}
NOT_ITERATED = {E.NON_FINITE, E.TOO_FEW, E.BELOW_THRESHOLD}


def check_record(res, pixels, k, m, shared):
    assert len(res.parameter_names) == m
    assert res.stop.shape == (pixels,) and set(res.stop.tolist()) <= set(E.STOP_NAMES)
    back = pickle.loads(pickle.dumps(res))
    np.testing.assert_array_equal(back.status, res.status)
    np.testing.assert_array_equal(back.covariance, res.covariance)
    for p, (code, stop) in enumerate(zip(res.status.tolist(), res.stop.tolist(), strict=True)):
        if code in NOT_ITERATED:
            assert E.STOP_NAMES[stop] == "not iterated", E.STATUS_NAMES[code]
        if code == E.OK:
            assert E.STOP_NAMES[stop] in CONVERGING
    assert res.rates.shape == ((k,) if shared else (pixels, k))
    assert res.amplitudes.shape == (pixels, k)
    assert res.covariance.shape == (pixels, m, m)
    assert res.status.shape == (pixels,)
    assert set(res.status.tolist()) <= set(E.STATUS_NAMES)
    rates = np.broadcast_to(res.rates, (pixels, k))
    for p, code in enumerate(res.status.tolist()):
        if code in NO_VALUES:
            # Shared rates belong to the pixels that took part; a pixel without values
            # holds none of its own.
            assert shared or np.isnan(rates[p]).all(), E.STATUS_NAMES[code]
            assert np.isnan(res.amplitudes[p]).all(), E.STATUS_NAMES[code]
            assert np.isnan(res.chi2[p]) and not res.converged[p]
        if code == E.OK:
            assert np.all(rates[p] > 0) and np.isfinite(rates[p]).all()
            assert np.isfinite(res.amplitudes[p]).all()
            assert np.isfinite(res.covariance[p]).all()
            assert np.isfinite(res.chi2[p]) and np.isfinite(res.objective[p])
            assert res.converged[p]


settings_strategy = st.fixed_dictionaries(
    dict(
        noise=st.sampled_from(["gaussian", "poisson"]),
        background=st.sampled_from(["none", "fit", "fixed"]),
        irf=st.booleans(),
        fit_shift=st.booleans(),
        binned=st.booleans(),
        shared=st.booleans(),
        weights=st.sampled_from([None, "ones", "tiny", "huge"]),
        nonnegative=st.booleans(),
    )
)
DATA_KINDS = ["zeros", "one-count", "spike", "nan", "constant", "one", "one-background", "two",
              "two-background"]


@examples(60)
@given(
    kinds=st.lists(st.sampled_from(DATA_KINDS), min_size=1, max_size=3),
    shape=st.sampled_from(sorted(START_SHAPES)),
    rate_scale=st.sampled_from(VALID_SCALES),
    data_scale=st.sampled_from([1.0, 1.0, 1e-200, 1e200]),
    n=st.sampled_from([4, 9, 64, 160]),
    offset=st.sampled_from([0.0, 3.0, 5e3]),
    cfg=settings_strategy,
    seed=st.integers(0, 2**32 - 1),
)
def test_fit_decays_any_input_gives_a_status(kinds, shape, rate_scale, data_scale, n, offset, cfg, seed):
    rng = np.random.default_rng(seed)
    binned = cfg["binned"] or cfg["irf"]
    t = times(n, 0.0 if cfg["irf"] else offset)
    data = np.array([simulated(rng, t, kind, data_scale) for kind in kinds])
    rates = rate_scale * np.array(START_SHAPES[shape])
    kwargs = dict(binned=binned, background=cfg["background"], background_value=2.0, noise=cfg["noise"],
                  shared=cfg["shared"], max_iterations=60, threads=2, nonnegative=cfg["nonnegative"])
    if cfg["irf"]:
        kwargs.update(irf=gaussian_irf(t, t[n // 4]), fit_shift=cfg["fit_shift"], shift=0.01)
    if cfg["weights"] is not None and cfg["noise"] == "gaussian":
        kwargs["weights"] = np.full(n, dict(ones=1.0, tiny=1e-300, huge=1e150)[cfg["weights"]])
    if cfg["noise"] == "poisson":
        data = np.abs(data)
    res = E.fit_decays(data, t, rates, **kwargs)
    k = rates.size
    m = E.parameter_count(k, background=cfg["background"], fit_shift=bool(cfg["irf"] and cfg["fit_shift"]))
    assert m == 2 * k + (cfg["background"] == "fit") + bool(cfg["irf"] and cfg["fit_shift"])
    check_record(res, len(kinds), k, m, cfg["shared"])
    if cfg["nonnegative"] and cfg["noise"] == "poisson":
        has_values = np.isfinite(res.amplitudes).all(axis=1)
        assert (res.amplitudes[has_values] >= 0).all()
        if cfg["background"] == "fit":
            assert (res.background[has_values] >= 0).all()


@examples(20)
@given(
    start=st.sampled_from(INVALID_STARTS),
    shared=st.booleans(),
    per_pixel=st.booleans(),
)
def test_fit_decays_refuses_invalid_starts_by_name(start, shared, per_pixel):
    t = times(32, 0.0)
    data = np.ones((2, 32))
    rates = np.array([start, start]) if per_pixel and not shared else np.array(start)
    with pytest.raises(ValueError, match="^quandrel._engine.fit_decays: start rates must be positive and finite$"):
        E.fit_decays(data, t, rates, binned=True, shared=shared)


# The two reported crashes (a Poisson start that gives no valid model left the
# report reading basis columns that were never computed), kept as fixed cases.
def _crash_two_near_rates():
    t = 0.048828125 * np.arange(1024)
    mu = 2 + 15000 * (0.5 * np.exp(-t / 1.5) + 0.5 * np.exp(-t / 3.7)) * (t > 3)
    c = np.random.default_rng(0).poisson(mu).astype(float)
    return c[None], t, np.array([[0.14330740503, 0.14330805763]])


def _crash_short_tail():
    t = 0.2 * np.arange(64)
    f = [341, 317, 251, 213, 173, 134, 113, 75, 68, 53, 44, 36, 19, 21, 16, 20, 11, 9, 4, 3, 2, 4, 1, 4, 5, 2, 3,
         3, 3, 3, 0, 2, 0, 0, 1] + [0] * 29
    return np.array(f, float)[None], t, np.array([0.05, 0.5])


@pytest.mark.parametrize("case", [_crash_two_near_rates, _crash_short_tail], ids=["near-equal-starts", "short-tail"])
@pytest.mark.parametrize("background", ["none", "fit"])
def test_poisson_starts_without_a_valid_model_give_a_status(case, background):
    data, t, rates = case()
    res = E.fit_decays(data, t, rates, noise="poisson", background=background, max_iterations=200, threads=1)
    check_record(res, 1, rates.shape[-1], res.covariance.shape[-1], False)
    # Started from the counts instead, the fit reaches a model.
    assert res.status[0] != E.INVALID_START


@examples(40)
@given(
    shape=st.sampled_from(sorted(START_SHAPES)),
    rate_scale=st.sampled_from(VALID_SCALES),
    n=st.sampled_from([1, 2, 5, 64]),
    binned=st.booleans(),
    irf=st.sampled_from([None, "gaussian", "spike", "last-bin"]),
    shift=st.sampled_from([0.0, 0.3, -7.0, 1e300, -1e300]),
    offset=st.sampled_from([0.0, 1e3, -1e5]),
    amplitude=st.sampled_from([1.0, 0.0, -3.0, 1e300, np.nan]),
    background=st.sampled_from([0.0, -1.0, np.inf]),
)
def test_evaluate_basis_and_project_any_rates(shape, rate_scale, n, binned, irf, shift, offset, amplitude,
                                              background):
    t = offset + 0.05 * np.arange(n)
    rates = rate_scale * np.array(START_SHAPES[shape])
    k = rates.size
    kwargs = dict(binned=binned or irf is not None, shift=shift)
    if irf is not None:
        g = dict(gaussian=gaussian_irf(t, t[0] + 0.05 * n / 3) if n > 1 else np.ones(1), spike=np.eye(1, n)[0],
                 **{"last-bin": np.eye(1, n, n - 1)[0]})[irf]
        kwargs["irf"] = g
    amplitudes = np.full(k, amplitude)
    outcomes = []
    for call in (
        lambda: E.evaluate(t, rates, amplitudes, background=background, **kwargs),
        lambda: E.basis(t, rates, **kwargs),
        lambda: E.project(np.linspace(1.0, 0.0, n), t, rates, background="fit", **kwargs),
    ):
        try:
            outcomes.append(call())
        except ValueError as e:
            assert str(e).startswith(("quandrel._engine.evaluate: ", "quandrel._engine.basis: ",
                                      "quandrel._engine.project: ")), str(e)
            outcomes.append(None)
    mu, columns, projected = outcomes
    if mu is not None:
        assert mu.shape == (n,)
    if columns is not None:
        assert all(c.shape == (n, k) for c in columns)
    if projected is not None:
        amps, b, objective = projected
        assert amps.shape == (k,)
        # The linear solve either succeeds or says it could not (NaN together).
        assert np.isnan(objective) == np.isnan(amps).any()


ADVERSARIAL = [0.0, -0.0, 1.0, -3.0, 5e-324, 1e-300, 1e300, np.inf, -np.inf, np.nan]


@examples(40)
@given(
    amplitudes=st.lists(st.sampled_from(ADVERSARIAL), min_size=0, max_size=6),
    rates=st.lists(st.sampled_from(ADVERSARIAL), min_size=0, max_size=6),
)
def test_decay_components_and_weights_any_values(amplitudes, rates):
    # Any values, any lengths: arrays of the input's length or a refusal by name, never
    # a read past the shorter input.
    a, r = np.array(amplitudes, dtype=float), np.array(rates, dtype=float)
    try:
        decay_time, log_time, significance = E.decay_components(a, r)
    except ValueError as e:
        assert len(a) != len(r) and str(e).startswith("quandrel._engine.decay_components: ")
    else:
        assert decay_time.shape == log_time.shape == significance.shape == r.shape
        positive = r > 0
        assert np.isposinf(decay_time[~positive]).all() and np.isneginf(log_time[~positive]).all()
    w = E.least_squares_weights(a, noise="poisson")
    assert w.shape == a.shape
    assert ((w >= 0) & (w <= 1) | np.isnan(a)).all()
