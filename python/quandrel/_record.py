"""What a measured record holds besides its decay: the excitation inside the window,
and bins at its edges that the instrument did not record. Both are named to the user
with where the decay's window should start or end."""

import math

import numpy as np
import numpy.typing as npt

from . import _engine
from ._pixels import LARGEST_VALUE

FloatArray = npt.NDArray[np.float64]

# A run of zero counts at an edge is unrecorded when Poisson counts of the decay beside
# it (its floor, below, carried on with the fall the bins beside show, never rising into
# the run) give it with a probability below this (e^-20.7), and the level of those bins
# is at least _EDGE_LEVEL counts: a dim tail, a fast one, or an excitation's rise from
# nothing has zeros of its own.
_UNRECORDED_PROBABILITY = 1e-9
_EDGE_LEVEL = 3.0
# The level is the mean of this many bins beside the run; the bin at the edge of the
# recording is often filled only in part or piled up: up to _EDGE_BINS of them that stand
# more than _EDGE_SIGMAS Poisson deviations off their inner neighbour go with the run.
_LEVEL_BINS = 8
_EDGE_BINS = 2
_EDGE_SIGMAS = 5.0
# An edge bin recorded only in part (the converter's range ends inside it) holds fewer
# counts than the decay beside it gives there: it is named when it lies more than
# _EDGE_SIGMAS standard deviations (its Poisson count's and the floor's own) below the
# floor the 2·_LEVEL_BINS bins beside it give (see _floor), and below _PARTIAL_SHARE of
# it: beside a flank of the excitation that the neighbours do not show as such, a
# bright record's counts depart from a sum of decays by more than their noise.
_PARTIAL_SHARE = 0.5
# The neighbours' bend is tested at a lower level than the edge bin: a decay passes
# two such tests but for 0.3 % of draws, when it merely goes unjudged.
_BEND_SIGMAS = 3.0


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
    with np.errstate(over="ignore"):  # medians and differences near the largest double: inf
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
    """The first and last index of the bins a counting instrument recorded in full, when
    a run of zeros at either edge of the counts f cannot be counts of the decay beside it
    (the recording window cut it, or the file pads it) or an edge bin holds far fewer
    than the decay gives there (recorded only in part); None when both edges look recorded."""
    n = f.size
    filled = np.flatnonzero(f > 0)
    if filled.size < _LEVEL_BINS + 2 * _EDGE_BINS + 1:
        return None
    if float(np.max(f)) > LARGEST_VALUE:
        # No instrument's counts: the sums of their neighbours overflow, and fit refuses them.
        return None
    first = _recorded_edge(f, int(filled[0]), run=int(filled[0]), step=1)
    last = _recorded_edge(f, int(filled[-1]), run=n - 1 - int(filled[-1]), step=-1)
    if first is None and last is None:
        return None
    return (0 if first is None else first, n - 1 if last is None else last)


def _recorded_edge(f: FloatArray, edge: int, run: int, step: int) -> int | None:
    """The last recorded bin seen from a run of `run` zeros beside bin `edge` (the run
    lies before it for step=+1, after it for step=-1); None when the run may be counts."""
    if run == 0:
        return edge + step if partial_floor(f, edge, step) is not None else None
    beside = _level(f, edge, step)
    if beside < _EDGE_LEVEL:
        return None
    # The decay carried on into the run: floor·fall^j at its j-th bin.
    floor, fall, _ = _floor(_inside(f, edge, step), rising=False)
    expected = floor * run if fall == 1.0 else floor * fall * (1.0 - fall**run) / (1.0 - fall)
    if expected < -math.log(_UNRECORDED_PROBABILITY):
        return None
    for _ in range(_EDGE_BINS):
        # Against its inner neighbour, whose difference has the Poisson variance of their
        # sum: a decay changes little from one bin to the next, an edge bin a lot.
        here, inner = float(f[edge]), float(f[edge + step])
        if abs(here - inner) <= _EDGE_SIGMAS * math.sqrt(here + inner):
            break
        edge += step
    return edge


def partial_floor(f: FloatArray, edge: int, step: int) -> float | None:
    """The least mean count the decay beside the edge bin `edge` (the first for step=+1,
    the last for step=-1) gives in it, when the bin holds far less: it was recorded only
    in part. None when its count may be the decay's, or nothing predicts it."""
    inside = _inside(f, edge, step)
    if inside.size < 2 * _LEVEL_BINS or not _decay_like(inside if step > 0 else inside[::-1]):
        return None
    # A decay's counts rise toward the first edge at least as steeply as its neighbours
    # show; toward the last one they fall by at most that factor, and never rise.
    floor, _, log_variance = _floor(inside, rising=step > 0)
    spread = math.sqrt(floor + floor * floor * log_variance)
    count = float(f[edge])
    return floor if count < _PARTIAL_SHARE * floor and floor - count > _EDGE_SIGMAS * spread else None


def _inside(f: FloatArray, edge: int, step: int) -> FloatArray:
    """The counts inside bin `edge`, nearest first (after it for step=+1, before it for
    step=-1): 2·_LEVEL_BINS of them, or the largest even number the record holds."""
    held = f.size - 1 - edge if step > 0 else edge
    size = min(2 * _LEVEL_BINS, held - held % 2)
    return f[edge + step * np.arange(1, size + 1)]


def _floor(inside: FloatArray, *, rising: bool) -> tuple[float, float, float]:
    """(floor, fall, variance of ln floor): the least mean count a sum of decays and a
    background gives in the bin beside the counts `inside` (nearest first), and the
    factor by which it changes per bin toward that bin, fall = (near/far)^(1/m) from
    the sums of the m nearest bins and the m after them, capped at 1
    unless `rising`; m is half their number. A sum of decays is log-convex: toward its
    last bins it falls by at most the factor its neighbours show, toward its first it
    rises at least as steeply, so near = Σ floor·fall^-k over k = 1..m gives the floor
    (exact for one decay)."""
    m = inside.size // 2
    near, far = float(inside[:m].sum()), float(inside[m : 2 * m].sum())
    if not near > 0:
        return 0.0, 1.0, math.inf
    extrapolated = far > 0 and (near < far or rising)
    drop = near / far if extrapolated else 1.0  # fall^m
    distance = np.arange(1, m + 1, dtype=np.float64)
    weights = drop ** ((m - distance) / m)  # fall^(m-k), at most 1 where fall <= 1
    floor = near * drop / float(weights.sum())
    # The variance by the delta method, the sums Poisson: ln floor = ln near − ln
    # Σ fall^-k, and d ln Σ fall^-k / d ln fall is minus the weighted mean distance.
    if extrapolated:
        mean_distance = float(np.dot(distance, weights) / weights.sum()) / m
        log_variance = (1.0 + mean_distance) ** 2 / near + mean_distance**2 / far
    else:
        log_variance = 1.0 / near
    return floor, drop ** (1.0 / m), log_variance


def _decay_like(counts: FloatArray) -> bool:
    """Whether counts in time order (2·_LEVEL_BINS of them) can be those of a sum of
    decays and a background: no bin and no block of a quarter of them rises above an
    earlier one by more than _EDGE_SIGMAS Poisson deviations, and the blocks' logarithm
    does not bend down by more than _BEND_SIGMAS (a sum of decays is log-convex; the
    flanks of an excitation bend down and steepen toward an edge beside them, where no
    floor holds). Blocks without counts cannot tell."""
    blocks = counts.reshape(4, -1).sum(axis=1)
    if not bool(np.all(blocks > 0)) or _rises(counts) or _rises(blocks):
        return False
    logs = np.log(blocks)
    bend = logs[:-2] - 2.0 * logs[1:-1] + logs[2:]
    spread = np.sqrt(1.0 / blocks[:-2] + 4.0 / blocks[1:-1] + 1.0 / blocks[2:])
    return bool(np.all(bend >= -_BEND_SIGMAS * spread))


def _rises(counts: FloatArray) -> bool:
    """Whether any of the counts (in time order) stands above an earlier one by more
    than _EDGE_SIGMAS Poisson deviations of their difference."""
    lowest = np.minimum.accumulate(counts)[:-1]
    later = counts[1:]
    return bool(np.any(later - lowest > _EDGE_SIGMAS * np.sqrt(later + lowest)))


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
    n = f.size
    notes = []
    if f[0] > 0 and first == 1:
        notes.append(
            f"the first bin (t = {t[0]:.6g}) holds {f[0]:.6g} counts where the bins after it predict at least "
            f"{partial_floor(f, 0, 1):.3g}: it was recorded only in part; start the window with "
            f"t_range=({t[1]:.6g}, ...)"
        )
    elif first > 0:
        notes.append(
            f"the counts at t < {t[first]:.6g} were not recorded (a run of zeros, or an edge bin filled in part, "
            f"beside about {_level(f, first - 1, 1):.3g} counts a bin): "
            f"start the window with t_range=({t[first]:.6g}, ...)"
        )
    if f[-1] > 0 and last == n - 2:
        notes.append(
            f"the last bin (t = {t[-1]:.6g}) holds {f[-1]:.6g} counts where the bins before it predict at least "
            f"{partial_floor(f, n - 1, -1):.3g}: it was recorded only in part; end the window with "
            f"t_range=(..., {t[last]:.6g})"
        )
    elif last < n - 1:
        notes.append(
            f"the counts at t > {t[last]:.6g} were not recorded (a run of zeros, or an edge bin filled in part, "
            f"beside about {_level(f, last + 1, -1):.3g} counts a bin): "
            f"end the window with t_range=(..., {t[last]:.6g})"
        )
    return notes
