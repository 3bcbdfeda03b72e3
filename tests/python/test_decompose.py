"""decompose and decompose_deflate end to end: results, settings, errors."""

import re

import numpy as np
import pytest

import _quandrel as q

# Two decays far enough apart in ln t for separate ridges once the coarsest
# scale is 1.5 (at the default 4.0 they merge into one ridge).
T = np.geomspace(0.01, 100.0, 300)
AMPLITUDES = [1.0, 1.0]
RATES = [0.05, 20.0]


def config(**fields):
    """A smaller grid than the defaults (the transform costs n_scales * n_log_points^2)."""
    cfg = q.DecomposeConfig()
    cfg.n_log_points = 128
    cfg.n_scales = 24
    cfg.scale_max = 1.5
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def fields(components):
    return [(c.amplitude, c.rate, c.decay_time, c.frequency, c.phase, c.significance, c.log_time)
            for c in components]


@pytest.fixture(scope="module")
def signal():
    return q.utils.gen_exp_sum(T, AMPLITUDES, RATES)


def test_round_trip_recovers_the_components(signal):
    # Default grid and scales apart from the coarsest scale.
    cfg = q.DecomposeConfig()
    cfg.scale_max = 1.5
    components = q.decompose(T, signal, cfg)
    assert all(type(c) is q.ExponentialComponent for c in components)
    # Reference: the generating rates and amplitudes.
    assert [c.rate for c in components] == pytest.approx([20.0, 0.05], rel=1e-2)
    assert [c.amplitude for c in components] == pytest.approx([1.0, 1.0], rel=1e-2)
    model = np.array(q.reconstruct(components, T))
    assert np.max(np.abs(model - signal)) < 1e-2 * np.max(signal)


def test_ordering_disable_als_and_model_order():
    # Rates 1e-3 and 10 on [1e-5, 1e5]: three ridges, one of them oscillatory,
    # and the model-order cut keeps one.
    t = np.geomspace(1e-5, 1e5, 300)
    f = q.utils.gen_exp_sum(t, [1.0, 0.7], [1e-3, 10.0])
    full = q.decompose(t, f, config(use_aic=False))
    cut = q.decompose(t, f, config())
    raw = q.decompose(t, f, config(use_aic=False, disable_als=True))
    assert len(full) == 3 and len(raw) == 3
    for components in (full, cut, raw):
        sig = [c.significance for c in components]
        assert sig == sorted(sig, reverse=True)
    # The cut keeps a prefix of the ordered list.
    assert 1 <= len(cut) < len(full)
    assert fields(cut) == fields(full[:len(cut)])
    # Without the refinement every component stays where its ridge peaked:
    # on a grid point of the log plane, with the ridge strength as amplitude.
    x_grid, _ = q.utils.to_log_plane(t, f, 128)
    assert all(c.log_time in x_grid for c in raw)
    assert sum(c.significance for c in raw) == pytest.approx(1.0, abs=1e-12)
    assert max(c.amplitude for c in raw) > 100.0  # ridge strengths, not fitted amplitudes
    assert all(abs(c.amplitude) < 10.0 for c in full)


def test_single_component_is_returned_whatever_use_aic():
    # At the default coarsest scale a single decay leaves a single ridge.
    f = q.utils.gen_exp_sum(T, [2.0], [0.5])
    with_aic = q.decompose(T, f, config(scale_max=4.0))
    without = q.decompose(T, f, config(scale_max=4.0, use_aic=False))
    assert len(with_aic) == 1
    assert fields(with_aic) == fields(without)
    # Reference: the generating values.
    assert with_aic[0].rate == pytest.approx(0.5, rel=1e-6)
    assert with_aic[0].amplitude == pytest.approx(2.0, rel=1e-6)
    assert with_aic[0].significance == 1.0


@pytest.mark.parametrize("wavelet", ["morl", "", "anything at all"])
def test_wavelet_name_is_ignored(signal, wavelet):
    assert fields(q.decompose(T, signal, config(wavelet=wavelet))) == fields(q.decompose(T, signal, config()))


NEED_FOUR = "quandrel::decompose: need at least 4 (t,f) pairs"
POSITIVE = "quandrel::decompose: all t values must be > 0"


@pytest.mark.parametrize(
    ("t", "f", "cfg", "message"),
    [
        ([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], {}, NEED_FOUR),
        ([], [], {}, NEED_FOUR),
        ([1.0, 2.0, 3.0, 4.0], [1.0, 1.0, 1.0], {}, NEED_FOUR),
        ([1.0, 2.0, 3.0, 4.0], [1.0] * 5, {}, NEED_FOUR),
        ([0.0, 1.0, 2.0], [1.0] * 3, {}, NEED_FOUR),  # the length is checked first
        ([1.0, 2.0, 0.0, 4.0], [1.0] * 4, {}, POSITIVE),
        ([1.0, 2.0, 3.0, -4.0], [1.0] * 4, {}, POSITIVE),
        ([1.0, 2.0, 3.0, 4.0], [1.0] * 4, {"n_log_points": -1}, "vector too long"),
        ([1.0, 2.0, 3.0, 4.0], [1.0] * 4, {"n_scales": -2}, "vector too long"),
    ],
    ids=["three", "empty", "f-shorter", "f-longer", "short-with-zero", "zero-time", "negative-time",
         "negative-points", "negative-scales"],
)
def test_decompose_errors(t, f, cfg, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        q.decompose(t, f, config(**cfg))


@pytest.mark.parametrize(
    "cfg",
    [{"n_scales": 0}, {"n_scales": 1}, {"n_log_points": 0}, {"n_log_points": 1}, {"n_log_points": 2},
     {"n_scales": 2}, {"scale_min": -1.0}],
    ids=["0-scales", "1-scale", "0-points", "1-point", "2-points", "2-scales-ridges-of-4", "negative-scale"],
)
def test_degenerate_settings_give_empty_list(signal, cfg):
    assert q.decompose(T, signal, config(**cfg)) == []


def test_zero_and_nan_signals_give_empty_list():
    assert q.decompose(T, np.zeros_like(T), config()) == []
    f = q.utils.gen_exp_sum(T, [1.0], [1.0])
    f[10] = np.nan
    assert q.decompose(T, f, config()) == []


# ---------------------------------------------------------------- decompose_deflate

T_DEFLATE = np.linspace(0.1, 10.0, 100)
F_DEFLATE = q.utils.gen_exp_sum(T_DEFLATE, [2.0], [0.5])


def test_deflate_single_decay():
    (component,) = q.decompose_deflate(T_DEFLATE, F_DEFLATE)
    # Reference: 2*exp(-0.5 t), the generating values.
    assert component.amplitude == pytest.approx(2.0, rel=1e-6)
    assert component.rate == pytest.approx(0.5, rel=1e-6)
    assert component.significance == 1.0
    assert (component.frequency, component.phase) == (0.0, 0.0)


@pytest.fixture(scope="module")
def three_decays():
    t = np.linspace(0.01, 30.0, 60)
    return t, q.utils.gen_exp_sum(t, [1.0, 1.0, 1.0], [0.1, 1.0, 10.0])


@pytest.mark.parametrize(
    ("given", "meant"),
    [((0, 1e-12), (5, 1e-12)), ((-4, 1e-12), (5, 1e-12)), ((5, 0.0), (5, 1e-6)), ((5, -3.0), (5, 1e-6))],
    ids=["budget-0", "budget-negative", "tol-0", "tol-negative"],
)
def test_deflate_setting_fallbacks(three_decays, given, meant):
    t, f = three_decays
    cfg = q.DecomposeConfig()
    cfg.use_aic = False
    got = q.decompose_deflate(t, f, cfg, max_components=given[0], energy_tol=given[1])
    assert got
    assert fields(got) == fields(q.decompose_deflate(t, f, cfg, max_components=meant[0], energy_tol=meant[1]))


def test_deflate_budget_and_energy_limits(three_decays):
    t, f = three_decays
    cfg = q.DecomposeConfig()
    cfg.use_aic = False
    assert len(q.decompose_deflate(t, f, cfg, max_components=2, energy_tol=1e-12)) == 2
    # A tolerance above 1 puts the stopping energy above the signal's own.
    assert q.decompose_deflate(t, f, cfg, energy_tol=1.5) == []
    assert q.decompose_deflate(t, np.zeros_like(f)) == []


def test_deflate_ignores_disable_als_and_other_settings():
    cfg = config(disable_als=True, n_scales=0, n_log_points=0)
    assert fields(q.decompose_deflate(T_DEFLATE, F_DEFLATE, cfg)) == fields(q.decompose_deflate(T_DEFLATE, F_DEFLATE))


@pytest.mark.parametrize(
    ("t", "f", "message"),
    [
        ([], [1.0], "quandrel::decompose_deflate: t is empty but f is not"),
        ([1.0, 2.0, 3.0], [1.0, 2.0], "quandrel::decompose_deflate: f has fewer values than t"),
        ([1.0], [], "quandrel::decompose_deflate: f has fewer values than t"),
    ],
    ids=["t-empty", "f-shorter", "f-empty"],
)
def test_deflate_shape_errors(t, f, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        q.decompose_deflate(t, f)


def test_deflate_accepts_what_it_does_not_validate():
    assert q.decompose_deflate([], []) == []
    # Extra samples beyond t count in the energy only; few samples and
    # non-positive times are not rejected.
    longer = np.append(F_DEFLATE, [0.0, 0.0])
    assert fields(q.decompose_deflate(T_DEFLATE, longer)) == fields(q.decompose_deflate(T_DEFLATE, F_DEFLATE))
    assert len(q.decompose_deflate([0.0, 1.0, 2.0], [1.0, 0.5, 0.25])) <= 5
    assert len(q.decompose_deflate([-1.0, 1.0], [1.0, 0.5])) <= 5
