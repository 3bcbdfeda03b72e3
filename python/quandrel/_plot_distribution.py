"""Figure of a distribution of decay times: the spectrum on a logarithmic decay-time
axis, and below it the data with the fitted model and the weighted residuals.
matplotlib is optional and imported only here, when a figure is made; the figure is a
plain `matplotlib.figure.Figure` (no pyplot state).
"""

from typing import TYPE_CHECKING

import numpy as np

from ._distribution import Distribution
from ._plot import drawn_unit, in_unit, label_unit, with_unit

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def plot_distribution(
    result: Distribution,
    *,
    title: str | None = None,
    log_y: bool | None = None,
    t_label: str = "t",
    f_label: str = "f(t)",
) -> "Figure":
    """The spectrum (amplitude per grid point against the decay time, logarithmic axis,
    each peak's position marked), the data with the fitted model, and the weighted
    residuals (residual/σ when σ is known). log_y: a logarithmic value axis for the data
    (default: for Poisson counts). The decay times carry the unit that t_label ends with
    ("t (ns)": ns), as decay times have the unit of t. Returns the figure."""
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise ImportError(
            "quandrel.plot_distribution needs matplotlib, an optional dependency: pip install 'quandrel[plot]'"
        ) from exc
    if not isinstance(result, Distribution):
        raise TypeError(f"quandrel.plot_distribution: expected a Distribution, got {type(result).__name__}")
    if log_y is None:
        log_y = result.noise == "poisson"
    fig = Figure(figsize=(8.0, 8.0), layout="constrained")
    spectrum_ax, data_ax, residual_ax = fig.subplots(3, 1, height_ratios=[2.2, 2.2, 1])
    residual_ax.sharex(data_ax)

    unit = label_unit(t_label)
    amplitude_unit = drawn_unit(result.spectrum)
    spectrum_ax.plot(result.decay_times, result.spectrum / amplitude_unit, "-o", color="C0", markersize=2.5,
                     linewidth=1.2)
    spectrum_ax.set_xscale("log")
    for k, peak in enumerate(result.peaks):
        spectrum_ax.axvline(peak.position, color=f"C{k + 1}", linestyle="--", linewidth=0.9,
                            label=f"{peak.position:.3g}{' ' + unit if unit else ''} ({100 * peak.fraction:.0f} %)")
    if result.peaks:
        spectrum_ax.legend(loc="best", fontsize="small", title="peaks")
    spectrum_ax.set_xlabel(with_unit("decay time τ", unit))
    spectrum_ax.set_ylabel(in_unit("amplitude", amplitude_unit))
    spectrum_ax.set_title(f"λ = {result.regularization:.3g} ({result.criterion}, {result.penalty})", fontsize="small")

    order = np.argsort(result.t, kind="stable")
    value_unit = drawn_unit(result.data, result.model, result.background)
    t, y, model = result.t[order], result.data[order] / value_unit, result.model[order] / value_unit
    data_ax.plot(t, y, ".", color="0.6", markersize=3, label="data")
    data_ax.plot(t, model, "-", color="C0", linewidth=1.4, label="model")
    if result.background != 0.0:
        data_ax.axhline(result.background / value_unit, color="0.4", linestyle=":", linewidth=1, label="background")
    if log_y:
        positive = y[y > 0]
        data_ax.set_yscale("log")
        # Half the least positive value, unless that is 0 (below the subnormals).
        if positive.size and 0.5 * positive.min() > 0:
            data_ax.set_ylim(0.5 * positive.min(), 2.0 * positive.max())
    data_ax.set_ylabel(in_unit(f_label, value_unit))
    data_ax.legend(loc="best", fontsize="small")
    residual_unit = 1.0 if result.sigma_known else value_unit  # without sigma: in the data's units
    residual_ax.plot(t, result.residuals[order] / residual_unit, ".", color="0.35", markersize=3)
    residual_ax.axhline(0.0, color="C0", linewidth=1)
    if result.sigma_known:
        for level in (-2.0, 2.0):
            residual_ax.axhline(level, color="0.7", linewidth=0.8, linestyle="--")
    residual_ax.set_ylabel("residual / σ" if result.sigma_known else in_unit("residual", value_unit))
    residual_ax.set_xlabel(t_label)
    if title is not None:
        fig.suptitle(title)
    return fig
