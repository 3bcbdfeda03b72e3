"""Doubts about a determined fit: what the user is warned of (`FitWarning`), with the
same text kept on the result."""

import math

import numpy as np
import numpy.typing as npt

from ._order import _EPS, ROUNDING_ULPS, _OrderFit
from ._problem import SLOWEST_WINDOWS, _Problem

FloatArray = npt.NDArray[np.float64]

# Residual sign runs below this z-score show structure (Wald–Wolfowitz runs test,
# one-sided at ~0.1 %); a reduced χ² with a tail probability below this is far from 1
# for the given noise; fewer samples per parameter than this are too few.
_RUNS_Z = -3.0
_CHI2_TAIL = 1e-3
_SAMPLES_PER_PARAMETER = 3


class FitWarning(UserWarning):
    """A fit whose result is doubtful: the message says why; the same text is on the
    result's `warnings`."""


def _doubts(
    fit: _OrderFit,
    problem: _Problem,
    bg_err: float,
    residual: FloatArray,
    sigma: FloatArray,
    tv: FloatArray,
    chi2: float,
    dof: int,
    sigma_estimated: bool,
) -> list[str]:
    """The warnings a determined fit can still deserve."""
    notes = []
    if not fit.converged:
        notes.append("the refinement stopped at its iteration cap before converging")
    amps = fit.amplitudes
    amp_err, rate_err = fit.errors()
    rel = [(f"τ = {1 / r:.4g}", e / r) for r, e in zip(fit.rates, rate_err, strict=True)]
    rel += [
        (f"the amplitude of τ = {1 / r:.4g}", e / abs(a) if a else math.inf)
        for a, e, r in zip(amps, amp_err, fit.rates, strict=True)
    ]
    if math.isfinite(bg_err):
        background = fit.background * problem.scale
        rel.append((f"background {background:.4g}", bg_err / abs(fit.background) if fit.background else math.inf))
    loose = [name for name, r in rel if not r <= 1.0]
    if loose:
        notes.append(f"relative standard error above 1 for {', '.join(loose)}")
    if problem.background == "none" and np.any(fit.rates < problem.slowest_determined):
        notes.append(
            f"a decay time ({1 / fit.rates.min():.4g}) is longer than {SLOWEST_WINDOWS:g} window lengths: "
            "it may be a constant background (try background=True)"
        )
    inside = _in_window(tv, problem)
    if bool(np.all(tv[1:] >= tv[:-1])):
        # Already in time order (long decays): no permutation of every sample.
        window = residual if bool(np.all(inside)) else residual[inside]
    else:
        by_time = np.argsort(tv, kind="stable")
        window = residual[by_time[inside[by_time]]]
    # Residuals at the rounding of the data (an exact fit) have no statistics to test.
    rounding = ROUNDING_ULPS * _EPS * _largest_magnitude(problem.f_fitted) * problem.scale
    z = _runs_z(window) if _largest_magnitude(window) > rounding else math.nan
    if z < _RUNS_Z:
        notes.append(f"the residuals show structure (runs test z = {z:.2f}): a component may be missing")
    if not sigma_estimated and dof > 0 and math.isfinite(chi2):
        # Imported where used: SciPy alone costs more than the rest of `import quandrel`.
        from scipy.special import chdtr, chdtrc  # type: ignore[import-untyped]

        upper = float(chdtrc(dof, chi2))  # P(χ²_dof > chi2)
        lower = float(chdtr(dof, chi2))
        if upper < _CHI2_TAIL:
            notes.append(
                f"reduced χ² = {chi2 / dof:.3g} is larger than the noise allows (p = {upper:.2g}): "
                "the model misses structure or σ is underestimated"
            )
        elif lower < _CHI2_TAIL:
            notes.append(f"reduced χ² = {chi2 / dof:.3g} is smaller than the noise allows: σ may be overestimated")
    if problem.n < _SAMPLES_PER_PARAMETER * problem.parameters(fit.k):
        notes.append(
            f"{problem.n} samples for {problem.parameters(fit.k)} parameters: "
            f"fewer than {_SAMPLES_PER_PARAMETER} per parameter"
        )
    return notes


def _in_window(tv: FloatArray, problem: _Problem) -> npt.NDArray[np.bool_]:
    inside: npt.NDArray[np.bool_] = (tv >= problem.t_range[0]) & (tv <= problem.t_range[1])
    return inside


def _largest_magnitude(x: FloatArray) -> float:
    """max|x| without a copy of x."""
    return max(float(np.max(x)), -float(np.min(x)))


def _runs_z(residual: FloatArray) -> float:
    """z-score of the number of sign runs of the residuals (Wald–Wolfowitz): strongly
    negative when the residuals keep their sign over stretches (structure the model misses)."""
    signs = (residual > 0)[residual != 0]
    n_pos, n_neg = int(signs.sum()), int((~signs).sum())
    n = n_pos + n_neg
    if n_pos == 0 or n_neg == 0 or n < 20:
        return math.nan
    runs = 1 + int(np.count_nonzero(signs[1:] != signs[:-1]))
    mean = 2.0 * n_pos * n_neg / n + 1.0
    var = (mean - 1.0) * (mean - 2.0) / (n - 1.0)
    return (runs - mean) / math.sqrt(var) if var > 0 else math.nan
