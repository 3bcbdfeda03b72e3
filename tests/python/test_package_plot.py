"""plot_fit and plot_components: what the figures show, and the error without matplotlib."""

import re
import sys
import types
import warnings

import numpy as np
import pytest

import _quandrel as q
import quandrel as qd

pytest.importorskip("matplotlib")


@pytest.fixture(scope="module")
def fitted():
    # Exact two-decay data sampled from t = 0, so one sample has no place on a log axis.
    t = np.linspace(0.0, 10.0, 101)
    f = q.utils.gen_exp_sum(t, [2.0, 1.0], [0.5, 3.0])
    return t, f, qd.fit(t, f)


def test_plot_fit_shows_data_model_components_and_weighted_residuals(fitted, tmp_path):
    t, f, result = fitted
    fig = qd.plot_fit(result, t, f, t_label="time (ns)", f_label="counts")
    top, bottom = fig.axes
    # 0 … 10 is one decade: a linear time axis; Gaussian noise: a linear value axis.
    assert top.get_xscale() == "linear" and top.get_yscale() == "linear"
    labels = [line.get_label() for line in top.get_lines()]
    assert labels[:2] == ["data", "model"] and len(labels) == 2 + result.order
    # Each decay time in the unit the time axis names.
    assert all(label.startswith(f"τ{i + 1} = ") and "±" in label and label.endswith(" ns")
               for i, label in enumerate(labels[2:]))
    data, model = top.get_lines()[:2]
    np.testing.assert_array_equal(data.get_xdata(), t)
    np.testing.assert_allclose(model.get_ydata(), qd.reconstruct(result.components, model.get_xdata()), rtol=1e-12)
    residual = bottom.get_lines()[0]
    np.testing.assert_allclose(residual.get_ydata(), result.residual / result.sigma)
    assert bottom.get_ylabel() == "residual / σ" and bottom.get_xlabel() == "time (ns)"
    assert top.get_ylabel() == "counts" and "2 components" in top.get_title()
    # The value axis is the data's, whatever the components do.
    lo, hi = top.get_ylim()
    assert lo < f.min() and hi > f.max() and hi - lo < 1.2 * (f.max() - f.min())
    out = tmp_path / "fit.png"
    fig.savefig(out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_counts_default_to_a_log_value_axis_and_show_the_background():
    rng = np.random.default_rng(4)
    t = 0.2 * np.arange(200)
    f = rng.poisson(1000 * np.exp(-t / 2.0) + 3.0).astype(float)
    result = qd.fit(t, f, noise="poisson", background=True)
    fig = qd.plot_fit(result, t, f)
    top = fig.axes[0]
    assert top.get_yscale() == "log"
    assert any(line.get_label().startswith("background") for line in top.get_lines())
    assert top.get_ylim()[0] > 0


def test_plot_components_with_and_without_data(fitted):
    t, f, _ = fitted
    components = qd.decompose_deflate(t[1:], f[1:])
    alone = qd.plot_components(components, t)
    assert len(alone.axes) == 1 and alone.axes[0].get_xscale() == "log"
    assert len(alone.axes[0].get_lines()) == 1 + len(components)
    with_data = qd.plot_components(iter(components), t, f, title="deflation")
    assert len(with_data.axes) == 2 and with_data.axes[0].get_title() == "deflation"


@pytest.mark.parametrize("function", ["plot_fit", "plot_components"])
def test_missing_matplotlib_is_named(function, fitted, monkeypatch):
    t, f, result = fitted
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    first = result if function == "plot_fit" else result.components
    with pytest.raises(ImportError, match=rf"quandrel\.{function} needs matplotlib, an optional dependency"):
        getattr(qd, function)(first, t, f)


# Tail fits, maps by order, and no warning from extreme values ------------------------

def test_tail_fit_draws_model_and_residuals_over_the_window_only():
    # Counts of a 2 ns decay rising over the first ns: fitted from 1.5 ns, the model
    # and residuals would run to -400 σ before the window.
    t = 0.05 * np.arange(200)
    mu = np.where(t < 1.0, 2e3 * t, 2e3 * np.exp(-(t - 1.0) / 2.0)) + 50.0
    f = np.random.default_rng(14).poisson(mu).astype(float)
    result = qd.fit(t, f, noise="poisson", background=True, t_range=(1.5, None))
    fig = qd.plot_fit(result, t, f)
    top, bottom = fig.axes
    first, last = result.t_range
    data, model = top.get_lines()[:2]
    assert data.get_xdata().size == t.size  # the data are all shown
    for line in [model, *top.get_lines()[2 : 2 + result.order]]:
        x = np.asarray(line.get_xdata())
        assert x.min() >= first and x.max() <= last
    residual = np.asarray(bottom.get_lines()[0].get_xdata())
    assert residual.min() >= first and residual.size == result.n_fitted
    spans = [patch for patch in top.patches if patch.get_label() == "fit window"]
    assert len(spans) == 1 and len(bottom.patches) == 1
    x0, x1 = spans[0].get_x(), spans[0].get_x() + spans[0].get_width()
    assert (x0, x1) == pytest.approx((first, last))


def test_whole_range_fit_has_no_window_shading(fitted):
    t, f, result = fitted
    fig = qd.plot_fit(result, t, f)
    assert not fig.axes[0].patches and not fig.axes[1].patches


def image_result(k, shared, values=None, **extra):
    """The fields plot_image reads, on a 6 × 5 image (a stand-in for ImageFit)."""
    shape = (6, 5)
    rng = np.random.default_rng(15)
    tau = np.sort(rng.uniform(0.5, 4.0, size=(*shape, k)), axis=-1)
    amplitudes = rng.uniform(10.0, 100.0, size=(*shape, k))
    fields = {
        "n_components": k, "shared": shared, "decay_times": tau, "amplitudes": amplitudes,
        "amplitude_fractions": amplitudes / amplitudes.sum(axis=-1, keepdims=True) if k else amplitudes,
        "mean_decay_time": (amplitudes * tau).sum(axis=-1) / amplitudes.sum(axis=-1) if k else np.full(shape, np.nan),
        "reduced_chi2": rng.uniform(0.8, 1.2, size=shape),
    }
    fields.update(values or {})
    fields.update(extra)
    return types.SimpleNamespace(**fields)


def panel_titles(fig):
    return [ax.get_title() for ax in fig.axes if ax.get_visible() and ax.get_images()]


@pytest.mark.parametrize(
    ("k", "shared", "titles"),
    [
        (1, False, ["decay time (ns)", "reduced χ²"]),
        (1, True, ["amplitude", "reduced χ²"]),
        (2, False, ["mean decay time Σaτ/Σa (ns)", "amplitude fraction of the fastest decay", "decay time 1 (ns)",
                    "decay time 2 (ns)", "reduced χ²"]),
        (2, True, ["mean decay time Σaτ/Σa (ns)", "amplitude fraction of the fastest decay", "reduced χ²"]),
        (0, False, ["reduced χ²"]),
    ],
    ids=["one-decay", "one-shared-decay", "two-decays", "two-shared-decays", "no-decay"],
)
def test_map_panels_mean_something_for_the_order(k, shared, titles):
    fig = qd.plot_image(image_result(k, shared), np.ones((6, 5)))
    assert panel_titles(fig) == titles


@pytest.mark.parametrize(
    ("extra", "origin", "suffix"),
    [
        ({"amplitude_origin": 1.8}, None, "\n(amplitudes at t = 1.8 ns)"),
        ({"amplitude_origin": np.full((6, 5), 0.25)}, None, "\n(amplitudes at t = 0.25 ns)"),
        ({}, "the IRF's time zero", "\n(amplitudes at the IRF's time zero)"),
        ({}, None, ""),
    ],
    ids=["result-time", "per-pixel-times", "given", "unknown"],
)
def test_amplitude_map_titles_say_the_origin(extra, origin, suffix):
    fig = qd.plot_image(image_result(2, False, **extra), np.ones((6, 5)), amplitude_origin=origin)
    titles = panel_titles(fig)
    assert titles[0] == "mean decay time Σaτ/Σa (ns)" + suffix
    assert titles[1] == "amplitude fraction of the fastest decay" + suffix
    assert titles[2] == "decay time 1 (ns)"  # not made of amplitudes


def test_pixels_not_ok_are_grey_and_out_of_the_colour_scale():
    status = np.zeros((6, 5), dtype=int)
    status[2, 3] = 4
    result = image_result(1, False, status=status)
    result.decay_times[2, 3, 0] = -90.0  # what a failed pixel may hold
    fig = qd.plot_image(result, np.ones((6, 5)))
    rgba = np.asarray(fig.axes[0].get_images()[0].get_array(), dtype=np.float64)
    assert rgba[2, 3].tolist() == [0.5, 0.5, 0.5, 1.0] and rgba[2, 2].tolist() != [0.5, 0.5, 0.5, 1.0]
    bar = next(ax for ax in fig.axes if ax.get_visible() and not ax.get_images())
    assert bar.get_ylim()[0] > 0


@pytest.mark.parametrize(
    ("value", "intensity"),
    [
        (np.inf, 1.0),
        (1e308, 1.0),
        (-1e308, np.inf),
        (np.nan, np.nan),
        (5e-324, 0.0),
    ],
    ids=["infinite", "huge", "negative-huge-and-infinite-intensity", "nan", "subnormal-and-dark"],
)
def test_extreme_values_in_maps_give_finite_colour_limits_and_no_warning(tmp_path, value, intensity):
    # filterwarnings=error: an overflow in NumPy or matplotlib fails the test, as it
    # would reach the user.
    result = image_result(2, False)
    result.mean_decay_time[0, :3] = value
    result.reduced_chi2[:] = value  # a map with no ordinary value at all
    brightness = np.ones((6, 5))
    brightness[1, 1] = intensity
    fig = qd.plot_image(result, brightness)
    for ax in fig.axes:
        for image in ax.get_images():
            assert np.isfinite(np.asarray(image.get_array(), dtype=np.float64)).all()
    fig.savefig(tmp_path / "maps.png")
    bars = [ax.get_ylim() for ax in fig.axes if ax.get_visible() and not ax.get_images()]
    assert len(bars) == len(panel_titles(fig))
    assert all(np.isfinite(lo) and np.isfinite(hi) and hi > lo for lo, hi in bars)


@pytest.fixture(scope="module")
def spectrum():
    # Counts of 0.5 and 3 (time units) decays over 0.1-wide bins: two peaks.
    t = 0.1 * np.arange(200)
    f = np.random.default_rng(5).poisson(4000 * np.exp(-t / 0.5) + 2000 * np.exp(-t / 3.0)).astype(float)
    return qd.distribution(t, f, noise="poisson", binned=True)


@pytest.mark.parametrize(
    ("t_label", "unit"),
    [
        pytest.param("t (ns)", "ns", id="as the FLIM readers name it"),
        pytest.param("time [ms]", "ms", id="brackets"),
        pytest.param("Zeit ( µs ) ", "µs", id="blanks"),
        pytest.param("t", None, id="no unit"),
        pytest.param("t (ns) since the pulse", None, id="not at the end"),
        pytest.param("t ()", None, id="empty"),
    ],
)
def test_the_spectrum_s_decay_times_carry_the_unit_of_the_time_axis(spectrum, t_label, unit):
    # Decay times have the unit of t, which the time axis' label names (the same label
    # plot_fit draws): the spectrum's axis and its peaks say it, the data's axis is the label.
    fig = qd.plot_distribution(spectrum, t_label=t_label)
    spectrum_ax, _, residual_ax = fig.axes[:3]
    assert spectrum_ax.get_xlabel() == ("decay time τ" if unit is None else f"decay time τ ({unit})")
    peaks = [text.get_text() for text in spectrum_ax.get_legend().get_texts()]
    assert len(peaks) == len(spectrum.peaks) >= 2
    assert all(re.fullmatch(r"[0-9.e+-]+" + (f" {unit}" if unit else "") + r" \(\d+ %\)", p) for p in peaks), peaks
    assert residual_ax.get_xlabel() == t_label


T_EDGE = 0.1 * np.arange(64)


@pytest.mark.parametrize(
    ("f", "noise", "background", "unit"),
    [
        # A step of the smallest subnormal, fitted exactly (σ = 0, so the weighted
        # residual is 0/0), on a log axis whose half-minimum underflows to 0.
        (5e-324 * np.exp(-T_EDGE / 1.5), "gaussian", False, ""),
        (5e-324 * np.exp(-T_EDGE / 1.5) + 5e-324, "gaussian", True, ""),
        (5e-324 * np.exp(-T_EDGE / 1.5), "poisson", False, ""),
        # Near the largest double matplotlib's transforms overflow: drawn in units of 1e308.
        (1.7e308 * np.exp(-T_EDGE / 1.5), "gaussian", False, " / 1e308"),
        (1.7e308 * np.exp(-T_EDGE / 1.5) - 1.7e308 * 0.05, "gaussian", True, " / 1e308"),
        (np.tile([1.7e308, -1.7e308], 32), "gaussian", True, " / 1e308"),
    ],
    ids=["subnormal", "subnormal-background", "subnormal-counts", "largest", "largest-background", "alternating"],
)
def test_data_at_the_ends_of_the_double_range_draw_without_a_warning(tmp_path, f, noise, background, unit):
    # filterwarnings=error: a NumPy or matplotlib warning fails the test.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (qd.FitWarning, qd.DistributionWarning))  # the library's own doubts
        d = qd.distribution(T_EDGE, f, noise=noise, background=background)
        fig = qd.plot_distribution(d)
        fig.savefig(tmp_path / "distribution.png")
        assert fig.axes[1].get_ylabel() == "f(t)" + unit
        if noise == "gaussian":
            result = qd.fit(T_EDGE, f, background=background)
            fig = qd.plot_fit(result, T_EDGE, f)
            fig.savefig(tmp_path / "fit.png")
            assert fig.axes[0].get_ylabel() == "f(t)" + unit
