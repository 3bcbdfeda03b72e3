"""What a measured record holds besides its decay: the excitation inside the window,
and bins at its edges that the instrument did not record. Both are named to the user
with where the decay's window should start or end."""

import math

import numpy as np
import numpy.typing as npt

from . import _engine

FloatArray = npt.NDArray[np.float64]

# A run of zero counts at an edge is unrecorded when Poisson counts at the level of the
# bins beside it give it with a probability below this (e^-20.7), and that level is at
# least _EDGE_LEVEL counts: a dim tail that fades to nothing ends in zeros of its own.
_UNRECORDED_PROBABILITY = 1e-9
_EDGE_LEVEL = 3.0
# The level is the mean of this many bins beside the run; the bin at the edge of the
# recording is often filled only in part or piled up: up to _EDGE_BINS of them that stand
# more than _EDGE_SIGMAS Poisson deviations off their inner neighbour go with the run.
_LEVEL_BINS = 8
_EDGE_BINS = 2
_EDGE_SIGMAS = 5.0


def excitation_peak(t: FloatArray, f: FloatArray) -> float | None:
    """The time of the maximum of decay data that rise to it first (a measurement that
    holds its excitation, which no sum of decays from the first sample fits), or None
    when the data start at their maximum."""
    if f.size < 8:
        return None
    peak = int(np.argmax(f))
    # A few samples of rise are noise or a partial first bin; more is the excitation,
    # when the maximum stands far above what precedes it, in units of the sample-to-
    # sample scatter (the median absolute difference of neighbours, robust to the decay).
    if peak < 3:
        return None
    before = max(float(np.median(f[:peak])), 0.0)
    scatter = float(np.median(np.abs(np.diff(f)))) / (math.sqrt(2.0) * _engine.MAD_TO_SIGMA)
    if f[peak] <= 2.0 * before or f[peak] - before <= 10.0 * scatter:
        return None
    return float(t[peak])


def rise_notes(t: FloatArray, f: FloatArray, *, irf_advice: bool) -> list[str]:
    """The advice for data that rise to their maximum inside the window: where the window
    should start (or, where the caller takes one, that an IRF would model the rise)."""
    rise = excitation_peak(t, f)
    if rise is None:
        return []
    return [
        f"the data rise to their maximum at t = {rise:.6g}: a sum of decays fits only what follows it; "
        "start the window there with t_range" + (", or give an irf" if irf_advice else "")
    ]


def recorded_bins(f: FloatArray) -> tuple[int, int] | None:
    """The first and last index of the bins a counting instrument recorded, when a run of
    zeros at either edge of the counts f cannot be counts of the decay beside it (the
    recording window cut it, or the file pads it); None when both edges look recorded."""
    n = f.size
    filled = np.flatnonzero(f > 0)
    if filled.size < _LEVEL_BINS + 2 * _EDGE_BINS + 1:
        return None
    first = _recorded_edge(f, int(filled[0]), run=int(filled[0]), step=1)
    last = _recorded_edge(f, int(filled[-1]), run=n - 1 - int(filled[-1]), step=-1)
    if first is None and last is None:
        return None
    return (0 if first is None else first, n - 1 if last is None else last)


def _recorded_edge(f: FloatArray, edge: int, run: int, step: int) -> int | None:
    """The last recorded bin seen from a run of `run` zeros beside bin `edge` (the run
    lies before it for step=+1, after it for step=-1); None when the run may be counts."""
    beside = _level(f, edge, step)
    if run == 0 or beside < _EDGE_LEVEL or beside * run < -math.log(_UNRECORDED_PROBABILITY):
        return None
    for _ in range(_EDGE_BINS):
        # Against its inner neighbour, whose difference has the Poisson variance of their
        # sum: a decay changes little from one bin to the next, an edge bin a lot.
        here, inner = float(f[edge]), float(f[edge + step])
        if abs(here - inner) <= _EDGE_SIGMAS * math.sqrt(here + inner):
            break
        edge += step
    return edge


def _level(f: FloatArray, edge: int, step: int) -> float:
    """The mean count of the bins inside bin `edge` (after it for step=+1, before it for -1)."""
    inside = f[edge + 1 : edge + 1 + _LEVEL_BINS] if step > 0 else f[max(edge - _LEVEL_BINS, 0) : edge]
    return float(np.mean(inside)) if inside.size else 0.0


def unrecorded_notes(t: FloatArray, f: FloatArray) -> list[str]:
    """The advice for counts whose edges were not recorded: where the window should end
    (and start) to leave them out. t in time order, f the counts."""
    if not bool(np.all(t[1:] > t[:-1])):  # edges belong to a histogram's time axis
        return []
    edges = recorded_bins(f)
    if edges is None:
        return []
    first, last = edges
    notes = []
    if first > 0:
        notes.append(
            f"the counts at t < {t[first]:.6g} were not recorded (a run of zeros, or an edge bin filled in part, "
            f"beside about {_level(f, first - 1, 1):.3g} counts a bin): "
            f"start the window with t_range=({t[first]:.6g}, ...)"
        )
    if last < f.size - 1:
        notes.append(
            f"the counts at t > {t[last]:.6g} were not recorded (a run of zeros, or an edge bin filled in part, "
            f"beside about {_level(f, last + 1, -1):.3g} counts a bin): "
            f"end the window with t_range=(..., {t[last]:.6g})"
        )
    return notes
