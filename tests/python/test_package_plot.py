"""plot_fit and plot_components: what the figures show, and the error without matplotlib."""

import sys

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


def test_plot_fit_shows_data_model_components_and_residuals(fitted, tmp_path):
    t, f, result = fitted
    fig = qd.plot_fit(result, t, f)
    top, bottom = fig.axes
    assert top.get_xscale() == "log" and bottom.get_xscale() == "log"
    labels = [line.get_label() for line in top.get_lines()]
    assert labels[:2] == ["data", "model"] and len(labels) == 2 + result.order
    assert all("±" in label for label in labels[2:])
    data, model = top.get_lines()[:2]
    np.testing.assert_array_equal(data.get_xdata(), t[1:])  # t = 0 is left out
    np.testing.assert_allclose(model.get_ydata(), qd.reconstruct(result.components, model.get_xdata()))
    residual = bottom.get_lines()[0]
    np.testing.assert_allclose(residual.get_ydata(), result.residual[1:], atol=1e-15)
    assert "2 components" in top.get_title()
    out = tmp_path / "fit.png"
    fig.savefig(out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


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
