"""The instrument response as the engine needs it: on the data's bins, its baseline
removed when asked.

An IRF comes on the bins of t (one value per sample), as a pair (times, values) on its
own uniform time axis, or as a measured decay read from a file (`quandrel.io.Decay`,
whose `t` and `f` are used, or a stack read by `quandrel.io.read_flim`, whose decays are
summed). On its own axis it is moved onto the data's bins: summed over whole finer bins
when the two grids are commensurate (every data bin edge on an IRF bin edge), else
integrated as a histogram of constant density within each of its bins. Both keep the
IRF's total over the bins they cover.
"""

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine
from ._timeaxis import UNIFORM_TOLERANCE, uniform_grid

FloatArray = npt.NDArray[np.float64]

# "auto" baseline: bins above the baseline by more than this many robust standard
# deviations belong to the response.
_RISE_SIGMAS = 5.0


def irf_source(caller: str, irf: Any, tv: FloatArray) -> tuple[FloatArray, FloatArray | None]:
    """(values, times) of the IRF as given: times None when it is on the bins of t (the
    values then follow the samples' order)."""
    times: Any
    if hasattr(irf, "t") and hasattr(irf, "f"):  # a decay read from a file
        times, values = irf.t, irf.f
    elif hasattr(irf, "times") and hasattr(irf, "counts"):  # an image or stack: its decays summed
        counts = np.asarray(irf.counts)
        values = counts.reshape(-1, counts.shape[-1]).sum(axis=0, dtype=np.float64)
        times = irf.times
    elif isinstance(irf, tuple) and len(irf) == 2:
        times, values = irf
    else:
        times, values = None, irf
    values_v = _vector(caller, values, "irf")
    if times is None:
        if values_v.size != tv.size:
            raise ValueError(
                f"{caller}: irf must have one value per sample ({values_v.size} for {tv.size}), "
                "or come with its own times as (times, values)"
            )
        return values_v, None
    times_v = _vector(caller, times, "the irf's times")
    if times_v.size != values_v.size or times_v.size < 2:
        raise ValueError(
            f"{caller}: the irf's times and values must have one length of at least 2 "
            f"({times_v.size} and {values_v.size})"
        )
    order = np.argsort(times_v, kind="stable")
    return values_v[order], times_v[order]


def _vector(caller: str, x: Any, name: str) -> FloatArray:
    try:
        v = np.asarray(x, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"{caller}: {name} must be numbers") from None
    if not np.all(np.isfinite(v)):
        raise ValueError(f"{caller}: {name} must be finite")
    return v


def check_irf_background(caller: str, irf_background: Any) -> float | str | None:
    """None (the IRF as given), "auto" or a finite number."""
    if irf_background is None or (isinstance(irf_background, str) and irf_background == "auto"):
        return irf_background
    try:
        value = float(irf_background)
    except (TypeError, ValueError):
        raise ValueError(f"{caller}: irf_background must be None, 'auto' or a number, not {irf_background!r}") from None
    if not math.isfinite(value):
        raise ValueError(f"{caller}: irf_background must be finite")
    return value


def baseline(caller: str, values: FloatArray) -> tuple[float, int]:
    """The IRF's baseline, the mean of its bins before the rise (in time order), and the
    first bin of the rise. Leading bins of exactly zero are a file's unused channels,
    not baseline, and are left out."""
    nonzero = np.flatnonzero(values)
    if nonzero.size == 0:
        raise ValueError(f"{caller}: the irf is zero everywhere")
    first = int(nonzero[0])
    peak = int(np.argmax(values))
    half = first + int(np.argmax(values[first:] >= 0.5 * values[peak]))
    before = values[first:half]
    if before.size < 2:
        raise ValueError(
            f"{caller}: irf_background='auto' needs bins before the irf's rise, and the irf rises at its "
            "first bin: give the baseline as a number"
        )
    centre = float(np.median(before))
    spread = float(np.median(np.abs(before - centre))) / _engine.MAD_TO_SIGMA
    if np.all(values == np.round(values)):
        # Counts: Poisson noise of at least √max(baseline, 1), whatever the MAD of a few
        # small integers says.
        spread = max(spread, math.sqrt(max(centre, 1.0)))
    # The rise is the last run of bins above the baseline's noise that leads to half
    # maximum.
    quiet = np.flatnonzero(before <= centre + _RISE_SIGMAS * spread)
    rise = int(quiet[-1]) + 1 if quiet.size else 0
    level = float(np.mean(before[:rise])) if rise else centre
    return level, first + rise


def without_background(caller: str, values: FloatArray, irf_background: float | str | None) -> FloatArray:
    """The IRF less its baseline (per bin of its own axis). A response is never negative:
    remainders below zero are set to zero, and with "auto" every bin before the rise,
    which holds baseline only."""
    if irf_background is None:
        return values
    if irf_background == "auto":
        level, rise = baseline(caller, values)
        kept = np.maximum(values - level, 0.0)
        kept[:rise] = 0.0
        return kept
    return np.maximum(values - float(irf_background), 0.0)


def on_bins(caller: str, values: FloatArray, times: FloatArray, start: float, width: float, n: int) -> FloatArray:
    """The IRF given on its own uniform axis (bin start times `times`) on the n data bins
    of `width` from `start`."""
    irf_start, irf_width = uniform_grid(caller, times, "the irf's times")
    m = values.size
    irf_end, data_end = irf_start + m * irf_width, start + n * width
    if min(irf_end, data_end) <= max(irf_start, start):
        raise ValueError(
            f"{caller}: the irf's times ({irf_start:.6g} to {irf_end:.6g}) do not overlap the bins of t "
            f"({start:.6g} to {data_end:.6g})"
        )
    # The data's bin edges in units of IRF bins from the IRF's first edge.
    ratio = width / irf_width
    offset = (start - irf_start) / irf_width
    per_bin = round(ratio)
    first = round(offset)
    drift = max(abs(offset - first), abs(offset + n * ratio - first - n * per_bin))
    if per_bin >= 1 and drift <= UNIFORM_TOLERANCE:
        # Commensurate: each data bin is per_bin whole IRF bins; IRF zero outside its range.
        lo, hi = min(first, 0), max(first + n * per_bin, m)
        padded = np.zeros(hi - lo)
        padded[-lo : -lo + m] = values
        return np.asarray(padded[first - lo : first - lo + n * per_bin].reshape(n, per_bin).sum(axis=1))
    cumulative = np.concatenate(([0.0], np.cumsum(values)))
    edges = offset + ratio * np.arange(n + 1, dtype=np.float64)
    at_edges = np.interp(edges, np.arange(m + 1, dtype=np.float64), cumulative)
    return np.asarray(np.diff(at_edges))
