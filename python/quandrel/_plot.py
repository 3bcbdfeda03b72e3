"""Figures of a decomposition: data, model and components on a logarithmic time axis,
with the residuals in a panel below. matplotlib is an optional dependency, imported
only when a figure is made; the figures are plain `matplotlib.figure.Figure` objects
(no pyplot state), so they work with any backend and can be saved directly.
"""

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from ._fit import FitResult

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# Points of the smooth model curves across the sampled time range.
_CURVE_POINTS = 400


def _figure_class(caller: str) -> "type[Figure]":
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise ImportError(
            f"quandrel.{caller} needs matplotlib, an optional dependency: pip install 'quandrel[plot]'"
        ) from exc
    return Figure


def _draw(
    caller: str,
    components: Sequence[_q.ExponentialComponent],
    t: npt.ArrayLike,
    f: npt.ArrayLike | None,
    labels: Sequence[str],
    title: str | None,
) -> "Figure":
    figure_class = _figure_class(caller)
    tv = np.asarray(t, dtype=np.float64).reshape(-1)
    shown = tv > 0  # a logarithmic axis has no place for t <= 0
    grid = np.geomspace(tv[shown].min(), tv[shown].max(), _CURVE_POINTS) if shown.any() else np.empty(0)

    fig = figure_class(figsize=(8.0, 6.0), layout="constrained")
    if f is not None:
        fv = np.asarray(f, dtype=np.float64).reshape(-1)
        top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[3, 1])
        top.plot(tv[shown], fv[shown], ".", color="0.6", markersize=3, label="data")
        residual = fv - np.asarray(_q.reconstruct(components, tv))
        bottom.plot(tv[shown], residual[shown], ".", color="0.35", markersize=3)
        bottom.axhline(0.0, color="C0", linewidth=1)
        bottom.set_ylabel("residual")
        bottom.set_xlabel("t")
    else:
        top = fig.subplots()
        top.set_xlabel("t")
    top.set_xscale("log")
    if components:
        top.plot(grid, _q.reconstruct(components, grid), "-", color="C0", linewidth=1.5, zorder=4, label="model")
    for i, (c, label) in enumerate(zip(components, labels, strict=True)):
        top.plot(grid, _q.reconstruct([c], grid), "--", color=f"C{i + 1}", linewidth=1.2, label=label)
    top.set_ylabel("f(t)")
    top.legend(loc="best", fontsize="small")
    if title:
        top.set_title(title)
    return fig


def plot_components(
    components: Sequence[_q.ExponentialComponent],
    t: npt.ArrayLike,
    f: npt.ArrayLike | None = None,
    *,
    title: str | None = None,
) -> "Figure":
    """Components (from `fit`, `decompose` or `decompose_deflate`) and their sum over the
    sampled times on a log-time axis; with `f`, the data and the residuals below.
    Returns the matplotlib figure. Samples at t <= 0 are not drawn."""
    components = list(components)
    labels = [f"A = {c.amplitude:.4g}, λ = {c.rate:.4g}" for c in components]
    return _draw("plot_components", components, t, f, labels, title)


def plot_fit(result: FitResult, t: npt.ArrayLike, f: npt.ArrayLike, *, title: str | None = None) -> "Figure":
    """The data, the fitted model and its components on a log-time axis, with the
    residuals below; components are labelled with their standard errors.
    Returns the matplotlib figure."""
    labels = [
        f"A = {c.amplitude:.4g} ± {da:.2g}, λ = {c.rate:.4g} ± {dr:.2g}"
        for c, da, dr in zip(result.components, result.amplitude_errors, result.rate_errors, strict=True)
    ]
    if title is None:
        title = f"{result.order} component{'s' if result.order != 1 else ''}, chosen by {result.criterion.upper()}"
    return _draw("plot_fit", result.components, t, f, labels, title)
