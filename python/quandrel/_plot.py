"""Figures of a decomposition: data, model and components on a logarithmic time axis,
with the residuals in a panel below. matplotlib is an optional dependency, imported
only when a figure is made; the figures are plain `matplotlib.figure.Figure` objects
(no pyplot state), so they work with any backend and can be saved directly.
"""

import math
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from ._fit import FitResult, format_with_error

FloatArray = npt.NDArray[np.float64]

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._many import ImageFit

# Points of the smooth model curves across the sampled time range.
_CURVE_POINTS = 400

# The unit at the end of an axis label, as the readers write it ("t (ns)") and as the
# headers of users' tables often do ("time (ms)", "time [s]").
_LABEL_UNIT = re.compile(r"\(\s*([^()]*?)\s*\)\s*$|\[\s*([^\[\]]*?)\s*\]\s*$")


def label_unit(label: str) -> str | None:
    """The unit an axis label ends with, in parentheses or brackets ("t (ns)" -> "ns");
    None when it names none."""
    match = _LABEL_UNIT.search(label)
    if match is None:
        return None
    return (match.group(1) if match.group(1) is not None else match.group(2)) or None


def with_unit(name: str, unit: str | None) -> str:
    """An axis label: the quantity's name and its unit, if any ("decay time (ns)")."""
    return f"{name} ({unit})" if unit else name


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


def figure_class(caller: str) -> "type[Figure]":
    """matplotlib's Figure, or ImportError naming the optional dependency and `caller`."""
    return _figure_class(caller)


def plot_fit(
    result: FitResult,
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    *,
    title: str | None = None,
    log_y: bool | None = None,
    t_label: str = "t",
    f_label: str = "f(t)",
) -> "Figure":
    """The data, the fitted model and each decay, with the weighted residuals
    (residual/σ, standard normal for a right model) in a panel below.

    The model, the decays and the residuals are drawn over the fitted window only
    (`result.t_range`); when the window leaves samples out (a tail fit), it is shaded
    and the samples outside it are shown as data only. log_y: a logarithmic value axis
    (default: for Poisson counts). The time axis is logarithmic for log-spaced samples
    (steps differing more than tenfold). The axes are scaled to the data: a component
    is drawn where it falls inside them. Legends give each decay time with its
    standard error, in the unit t_label ends with ("t (ns)": ns). Returns the figure."""
    figure_class = _figure_class("plot_fit")
    tv = np.asarray(t, dtype=np.float64).reshape(-1)
    fv = np.asarray(f, dtype=np.float64).reshape(-1)
    if log_y is None:
        log_y = result.noise_model == "poisson"
    order = np.argsort(tv, kind="stable")
    ts, fs = tv[order], fv[order]
    positive = ts[ts > 0]
    # Log-spaced samples get a logarithmic time axis, evenly spaced ones (bins) a linear one.
    steps = np.diff(positive)
    steps = steps[steps > 0]
    log_x = steps.size > 1 and steps.max() > 10.0 * steps.min()
    shown = ts > 0 if log_x else np.ones(ts.size, dtype=bool)
    first, last = (float(x) for x in result.t_range)
    fitted = (ts >= first) & (ts <= last)
    tail = not fitted.all()
    if result.irf is not None:
        # The model with an IRF is defined on the bins (convolved from the first one):
        # evaluated on all of them, drawn on the window's.
        grid = ts[fitted]

        def curve(values: FloatArray) -> FloatArray:
            return values[fitted]

        model = curve(result.model(ts))
        parts = [curve(result.component_model(i, ts)) for i in range(len(result.components))]
    else:
        lo = max(first, positive[0]) if log_x and positive.size else first
        grid = np.geomspace(lo, last, _CURVE_POINTS) if log_x and lo > 0 else np.linspace(first, last, _CURVE_POINTS)
        model = result.model(grid)
        parts = [result.component_model(i, grid) for i in range(len(result.components))]

    fig = figure_class(figsize=(8.0, 6.0), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[3, 1])
    unit = drawn_unit(fs[shown], model, result.background)
    top.plot(ts[shown], fs[shown] / unit, ".", color="0.6", markersize=3, label="data")
    top.plot(grid, model / unit, "-", color="C0", linewidth=1.5, zorder=4, label="model")
    errors = result.decay_time_errors
    time_unit = label_unit(t_label)
    for i, (c, err, values) in enumerate(zip(result.components, errors, parts, strict=True)):
        label = f"τ{i + 1} = {format_with_error(c.decay_time, float(err))}" + (f" {time_unit}" if time_unit else "")
        top.plot(grid, values / unit, "--", color=f"C{i + 1}", linewidth=1.2, label=label)
    if np.isfinite(result.background_error) or result.background != 0.0:
        label = f"background {format_with_error(result.background, result.background_error)}"
        top.axhline(result.background / unit, color="0.4", linestyle=":", linewidth=1, label=label)
    if tail:
        for axes in (top, bottom):
            axes.axvspan(first, last, color="C0", alpha=0.08, linewidth=0, label="fit window" if axes is top else None)
    _limit_to_data(top, fs[shown] / unit, log_y)
    top.set_ylabel(in_unit(f_label, unit))
    top.legend(loc="best", fontsize="small")
    weighted = result.weighted_residual[order]
    in_residuals = shown & fitted
    bottom.plot(ts[in_residuals], weighted[in_residuals], ".", color="0.35", markersize=3)
    bottom.axhline(0.0, color="C0", linewidth=1)
    for level in (-2.0, 2.0):
        bottom.axhline(level, color="0.7", linewidth=0.8, linestyle="--")
    bottom.set_ylabel("residual / σ")
    bottom.set_xlabel(t_label)
    if log_x:
        top.set_xscale("log")
    if title is None:
        title = f"{result.order} component{'s' if result.order != 1 else ''}, chosen by {result.criterion.upper()}"
    top.set_title(title)
    return fig


def _limit_to_data(axes: "Axes", values: npt.NDArray[np.float64], log_y: bool) -> None:
    """The value axis spans the data (with a margin): components and the model never
    stretch it."""
    finite = values[np.isfinite(values)]
    if log_y:
        axes.set_yscale("log")
        positive = finite[finite > 0]
        if positive.size:
            axes.set_ylim(positive.min() / 2.0, positive.max() * 2.0)
    elif finite.size:
        lo, hi = float(finite.min()), float(finite.max())
        margin = 0.05 * (hi - lo) if hi > lo else max(abs(hi), 1.0) * 0.05
        axes.set_ylim(lo - margin, hi + margin)


def plot_image(
    result: "ImageFit",
    intensity: npt.ArrayLike,
    *,
    title: str | None = None,
    time_unit: str = "ns",
    amplitude_origin: str | None = None,
) -> "Figure":
    """Maps of `fit_many`, each shown with its brightness scaled by the pixel's
    intensity (so that dim, uncertain pixels recede), with the panels that mean
    something for the order fitted: with two decays or more, the amplitude-weighted
    mean decay time and the amplitude fraction of the fastest decay, and (without
    shared rates) every pixel's decay times; with one decay, its decay time (or, with
    shared rates, where every pixel has the same, its amplitude); the reduced χ²
    always. Pixels whose status is not ok are grey. Colour bars in `time_unit`, their
    limits from the finite values of the ok pixels only.

    amplitude_origin: the time the amplitudes refer to, for the titles of the
    amplitude maps (e.g. "window start", "IRF zero"); by default the result's
    `amplitude_origin` time when it has one. Returns the figure."""
    figure_class = _figure_class("plot_image")
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    brightness = _brightness(np.asarray(intensity, dtype=np.float64))
    origin = _origin_text(result, amplitude_origin, time_unit)
    k = result.n_components
    panels: list[tuple[npt.NDArray[np.float64], str, str]] = []
    if k >= 2:
        panels.append((result.mean_decay_time, with_unit("mean decay time Σaτ/Σa", time_unit) + origin, time_unit))
        panels.append((result.amplitude_fractions[..., 0], f"amplitude fraction of the fastest decay{origin}", ""))
        if not result.shared:
            for j in range(k):
                panels.append((result.decay_times[..., j], with_unit(f"decay time {j + 1}", time_unit), time_unit))
    elif k == 1 and not result.shared:
        panels.append((result.decay_times[..., 0], with_unit("decay time", time_unit), time_unit))
    elif k == 1:
        panels.append((result.amplitudes[..., 0], f"amplitude{origin}", ""))
    panels.append((result.reduced_chi2, "reduced χ²", ""))
    columns = 2 if len(panels) > 1 else 1
    rows = (len(panels) + columns - 1) // columns
    fig = figure_class(figsize=(5.0 * columns, 4.2 * rows), layout="constrained")
    axes = np.atleast_1d(fig.subplots(rows, columns)).ravel()
    cmap = colormaps["viridis"]
    # Pixels whose fit is not "ok" are grey, whatever values they hold.
    status = getattr(result, "status", None)
    fitted = np.ones(brightness.shape, dtype=bool) if status is None else np.asarray(status) == 0
    for ax, (values, label, unit) in zip(axes, panels, strict=False):
        values = np.asarray(values, dtype=np.float64)
        finite = np.isfinite(values) & fitted
        lo, hi = _colour_limits(values[finite])
        rgba = cmap(_unit_scale(np.where(finite, values, lo), lo, hi))
        rgba[..., :3] *= brightness[..., None]
        rgba[~finite] = (0.5, 0.5, 0.5, 1.0)
        ax.imshow(rgba, interpolation="nearest")
        ax.set_title(label, fontsize="medium")
        ax.set_xticks([])
        ax.set_yticks([])
        bar = fig.colorbar(ScalarMappable(norm=Normalize(vmin=lo, vmax=hi), cmap=cmap), ax=ax, shrink=0.85)
        if unit:
            bar.set_label(unit)
    for ax in axes[len(panels) :]:
        ax.set_visible(False)
    if title:
        fig.suptitle(title)
    return fig


# The colour scale spans these percentiles of a map's finite values, so that a few
# outlying pixels do not grey out the rest; and no more than this many decades of
# the largest magnitude, so that the colour bar's arithmetic cannot overflow.
_COLOUR_PERCENTILES = (1.0, 99.0)
_COLOUR_MAX = 1e150


def drawn_unit(*values: npt.ArrayLike) -> float:
    """The unit values are drawn in: 1, or the power of ten of their largest finite
    magnitude when that passes _COLOUR_MAX (matplotlib's transforms and our margins
    overflow for data near the largest double)."""
    largest = 0.0
    for v in values:
        magnitude = np.abs(np.asarray(v, dtype=np.float64))
        finite = magnitude[np.isfinite(magnitude)]
        if finite.size:
            largest = max(largest, float(finite.max()))
    return 1.0 if largest <= _COLOUR_MAX else 10.0 ** math.floor(math.log10(largest))


def in_unit(label: str, unit: float) -> str:
    """An axis label for values drawn in `unit` (see `drawn_unit`)."""
    return label if unit == 1.0 else f"{label} / 1e{round(math.log10(unit))}"


def _colour_limits(finite: FloatArray) -> tuple[float, float]:
    """Colour limits from finite values only; a flat or empty map gets a unit span."""
    if not finite.size:
        return 0.0, 1.0
    lo, hi = (float(x) for x in np.percentile(np.clip(finite, -_COLOUR_MAX, _COLOUR_MAX), _COLOUR_PERCENTILES))
    if not hi > lo:
        half = max(abs(lo) * 1e-3, 0.5)
        lo, hi = lo - half, hi + half
    return lo, hi


def _unit_scale(values: FloatArray, lo: float, hi: float) -> FloatArray:
    """values mapped onto [0, 1] between lo and hi (clipped first: no overflow)."""
    return (np.clip(values, lo, hi) - lo) / (hi - lo)


def _brightness(intensity: FloatArray) -> FloatArray:
    """Pixel intensities as brightness in [0, 1]: over the brightest finite pixel;
    pixels without a finite, positive intensity are dark."""
    finite = np.isfinite(intensity)
    values = np.where(finite, intensity, 0.0)
    peak = float(values.max()) if values.size else 0.0
    if not peak > 0:
        return np.ones_like(values) if not values.size or not finite.any() else np.zeros_like(values)
    return np.clip(values / peak, 0.0, 1.0)


def _origin_text(result: "ImageFit", origin: str | None, unit: str) -> str:
    """", amplitudes at …" for the titles of maps made of amplitudes."""
    if origin is None:
        at = getattr(result, "amplitude_origin", None)
        if at is None:
            return ""
        value = float(np.nanmedian(at)) if np.ndim(at) and np.isfinite(at).any() else float(np.asarray(at).flat[0])
        if not np.isfinite(value):
            return ""
        origin = f"t = {value:.4g} {unit}"
    return f"\n(amplitudes at {origin})"
