"""The number of decays: starting rates, the refinement of each order, whether the data
determine it, and the choice among the orders they determine.

Starting rates come from a logarithmic grid over the rates the samples resolve,
screened by the linear fit they allow; a model of order k + 1 starts from the best
model of order k plus the grid rate that lowers the screened residual most, or with
one of its rates split in two. An order takes part in the choice only when every
parameter is determined (see `_undetermined`); the information criterion chooses
among those.
"""

import dataclasses
import itertools
import math
import sys
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from . import _engine
from ._layout import components_in_order
from ._record import rise_notes, unrecorded_notes
from ._problem import MAX_ITERATIONS, SLOWEST_WINDOWS, _Problem, residual_variance

FloatArray = npt.NDArray[np.float64]

_EPS = float(np.finfo(np.float64).eps)
# Starting-rate grid: this many rates per decade over the resolvable range.
_GRID_PER_DECADE = 4
# Starts refined per order (all in one call of the engine), and grid rates kept as
# candidates when one rate is added to the previous order's model.
_REFINED_STARTS = 4
_ADDED_CANDIDATES = 2
# The starts run at most _SEARCH_ITERATIONS steps (a start that needs more is drifting
# along a flat valley of a redundant term) on the search problem (at most
# SEARCH_SAMPLES samples); the best is then refined on every sample to convergence,
# within MAX_ITERATIONS steps.
_SEARCH_ITERATIONS = 20
# Samples of the intermediate problem a long decay's best start settles on (see _refine).
_SETTLE_SAMPLES = 32768
# A refinement that stops at MAX_ITERATIONS goes on for this many more steps.
_EXTRA_ITERATIONS = 5 * MAX_ITERATIONS
# Two rates closer than this (relative) are one start: the decay model's same-rate rule.
_SAME_RATE = _engine.SAME_RATE
# Sample values are stored in double: a weighted residual sum below n·(this·eps·max|wf|)²
# is rounding, and an order that only fits rounding must not win; the engine's own
# floor, so that the iteration and the choice agree on what is rounding.
ROUNDING_ULPS = _engine.ROUNDING_ULPS


@dataclasses.dataclass
class _OrderFit:
    """The best refined model of one order."""

    k: int
    rates: FloatArray
    amplitudes: FloatArray
    background: float
    shift: float
    covariance: FloatArray  # scaled: standard errors are the square roots of its diagonal
    objective: float
    chi2: float
    converged: bool

    def errors(self) -> tuple[FloatArray, FloatArray]:
        """Standard errors of the amplitudes and of the rates. The problem's amplitudes
        refer to its window start (with an IRF, to the excitation), where the data see
        them: whether an amplitude is determined is judged there, not at an extrapolated
        t = 0, so that the choice does not depend on the time origin."""
        with np.errstate(invalid="ignore", over="ignore"):
            err = np.sqrt(np.diag(self.covariance))
        return err[0 : 2 * self.k : 2], err[1 : 2 * self.k : 2]


def _distinct(rates: Sequence[float]) -> list[float]:
    """Positive finite rates in their given order, each at least 5 % from those kept."""
    kept: list[float] = []
    for r in rates:
        if math.isfinite(r) and r > 0 and all(abs(r - k) >= _SAME_RATE * k for k in kept):
            kept.append(r)
    return kept


def _grid(lo: float, hi: float) -> list[float]:
    steps = max(1, math.ceil(math.log10(hi / lo) * _GRID_PER_DECADE))
    return [lo * (hi / lo) ** (i / steps) for i in range(steps + 1)]


def _starts(k: int, grid: list[float], previous: _OrderFit | None, problem: _Problem) -> list[list[float]]:
    """Starting rate sets of order k: the grid rates (one, or added to the best model of
    order k − 1) that lower the screened residual most, that model's rates split in two
    each, and k rates spread evenly over the grid."""
    base = [] if previous is None else [float(r) for r in previous.rates if math.isfinite(r) and r > 0]
    candidates = [c for c in grid if all(abs(c - r) >= _SAME_RATE * r for r in base)]
    best_added = np.argsort(problem.added_residuals(base, candidates), kind="stable")
    keep = _REFINED_STARTS if not base else _ADDED_CANDIDATES
    starts = [base + [candidates[i]] for i in best_added[:keep]]
    # Each rate split in two: two close decays that the smaller model saw as one.
    for j, r in enumerate(base):
        starts.append(base[:j] + base[j + 1 :] + [r / 1.5, r * 1.5])
    lo, hi = math.log(grid[0]), math.log(grid[-1])
    starts.append([math.exp(lo + (hi - lo) * (j + 0.5) / k) for j in range(k)])
    unique: list[list[float]] = []
    for s in starts:
        s = sorted(s)
        if len(s) == k and len(_distinct(s)) == k and s not in unique:
            unique.append(s)
    return unique


def _best(out: _engine.FitRecord) -> int | None:
    """The start of least objective with finite rates; among equal ones the first, so
    the choice is reproducible. A rate that ran to zero stays: that model tells of a
    constant the model lacks (see `_undetermined`)."""
    objective = np.asarray(out.objective, dtype=np.float64)
    finite_rates = np.all(np.isfinite(np.reshape(out.rates, (objective.size, -1))), axis=1)
    usable = np.isfinite(objective) & finite_rates
    if not usable.any():
        return None
    return int(np.flatnonzero(usable)[np.argmin(objective[usable])])


def _refine(
    problem: _Problem, k: int, starts: list[list[float]], sigma_estimated: bool, search: _Problem
) -> _OrderFit | None:
    """The best of the starts, searched on `search`, refined on `problem`."""
    out = search.refine(starts, _SEARCH_ITERATIONS)
    i = _best(out)
    if i is None:
        return None
    if problem.n >= _engine.LONG_DECAY_SAMPLES:
        # Every iteration on a long decay costs a pass over all its samples: the best
        # start first goes to the minimum of the search problem, then to that of every
        # stride-th sample with the decay's own noise model (_SETTLE_SAMPLES of them),
        # a few steps from the minimum of all of them.
        stride = -(-problem.n // _SETTLE_SAMPLES)
        weights = None if problem.weights is None else problem.weights[::stride]
        settle = dataclasses.replace(problem, t=problem.t[::stride], f=problem.f[::stride], weights=weights)
        for level in ([] if out.converged[i] else [search]) + [settle]:
            settled = level.refine([list(np.maximum(out.rates[i], problem.rate_range[0] * 1e-3))])
            j = _best(settled)
            if j is not None:
                out, i = settled, j
    if search is not problem or not out.converged[i]:
        # A rate that ran to zero in the search restarts far below the resolvable range.
        rates = np.maximum(np.asarray(out.rates[i], dtype=np.float64), problem.rate_range[0] * 1e-3)
        out = problem.refine([list(rates)])
        i = _best(out)
        if i is None:
            return None
    stopped = np.asarray(out.rates[i], dtype=np.float64)
    if not out.converged[i] and np.all(stopped > 0):
        # Stopped at the cap: a slow valley, not an undetermined model; it gets more
        # steps from where it stopped before it is judged.
        longer = problem.refine([list(stopped)], _EXTRA_ITERATIONS)
        j = _best(longer)
        if j is not None and not float(longer.objective[j]) > float(out.objective[i]):
            out, i = longer, j
    objective = np.asarray(out.objective, dtype=np.float64)
    cov = np.array(out.covariance[i], dtype=np.float64)
    dof = int(out.dof)
    if sigma_estimated and dof > 0:
        with np.errstate(invalid="ignore"):  # inf·0 in an undetermined covariance stays NaN
            cov = cov * residual_variance(objective[i], dof)
    rates = np.array(out.rates[i], dtype=np.float64)
    amps = np.array(out.amplitudes[i], dtype=np.float64)
    order = np.argsort(rates, kind="stable")
    # Components are stored by increasing rate: the covariance rows follow.
    perm = components_in_order(order, cov.shape[0])
    return _OrderFit(
        k=k,
        rates=rates[order],
        amplitudes=amps[order],
        background=float(out.background[i]),
        shift=float(np.ravel(out.shift)[i]),
        covariance=cov[np.ix_(perm, perm)],
        objective=float(objective[i]),
        chi2=float(out.chi2[i]),
        converged=bool(out.converged[i]),
    )


def _undetermined(fit: _OrderFit, problem: _Problem) -> str | None:
    """Why the model is not determined by the data, or None when it is."""
    err = np.sqrt(np.diag(fit.covariance))
    # A decay time of a thousand window lengths and more is a constant over the window
    # (its rate drifts towards zero, ever slower).
    if not np.all(fit.rates >= problem.slowest_determined * 1e-2):
        if problem.background == "fit":
            # With a background in the model, a rate that vanishes is a rise the model
            # lacks: the window holds the excitation, not only the decay.
            return ("a rate ran to zero: the window holds more than decays and a background; "
                    "start it after the maximum with t_range, or give an irf")
        return "a rate ran to zero: the data hold a constant (try background=True)"
    if not fit.converged:
        return f"the refinement did not converge within {MAX_ITERATIONS + _EXTRA_ITERATIONS} steps"
    if _beyond_double(fit, problem):
        return _BEYOND_DOUBLE
    if not np.all(np.isfinite(err)) or not np.all(np.isfinite(fit.amplitudes)):
        return "a standard error is not finite"
    amps = fit.amplitudes
    amp_err, rate_err = fit.errors()
    small = np.flatnonzero(np.abs(amps) < 2.0 * amp_err)
    if small.size:
        return f"the amplitude at rate {fit.rates[small[0]]:.4g} is within two standard errors of zero"
    # An amplitude at the rounding of the data is no decay, whatever its error says (a
    # constant fitted exactly leaves a component of 1e-16 with an error of 1e-17).
    rounding = ROUNDING_ULPS * _EPS * float(np.max(np.abs(problem.f_fitted)))
    tiny = np.flatnonzero(np.abs(amps) <= rounding)
    if tiny.size:
        return f"the amplitude at rate {fit.rates[tiny[0]]:.4g} is at the rounding of the data"
    for i, j in itertools.combinations(range(fit.k), 2):
        if abs(fit.rates[i] - fit.rates[j]) <= rate_err[i] + rate_err[j]:
            return f"rates {fit.rates[i]:.4g} and {fit.rates[j]:.4g} are within their combined standard errors"
    fastest = problem.rate_range[1]
    if np.any(fit.rates > fastest):
        return f"a rate ({fit.rates.max():.4g}) is faster than the sampling resolves ({fastest:.4g})"
    if problem.background == "fit" and np.any(fit.rates < problem.slowest_determined):
        return (
            f"a rate ({fit.rates.min():.4g}) is slower than {SLOWEST_WINDOWS:g} window lengths, "
            "indistinguishable from the background"
        )
    return None


# The reason an order whose amplitudes leave the double range in the data's units is
# not a result (data near the largest double: the fit runs in units of a power of two).
_BEYOND_DOUBLE = "an amplitude or the background exceeds the largest double in the data's units"


def _beyond_double(fit: _OrderFit, problem: _Problem) -> bool:
    """Whether an amplitude or the background times the data's scale overflows."""
    largest = float(np.max(np.abs(fit.amplitudes), initial=abs(fit.background)))
    return not largest <= sys.float_info.max / problem.scale


def _criterion_value(name: str, fit: _OrderFit, problem: _Problem, sigma_estimated: bool, floor: float) -> float:
    """BIC or AIC from the likelihood of the model: n·ln(RSS/n) when σ is estimated,
    χ² when σ is given, the deviance for counts; p parameters, ln n or 2 each."""
    n, p = problem.n, problem.parameters(fit.k)
    penalty = p * (math.log(n) if name == "bic" else 2.0)
    if sigma_estimated:
        # A perfect fit is at the rounding floor: scored as the best possible, not as -inf.
        # In the data's units: the problem's residual sum is (1/scale)² of theirs.
        units = 2.0 * n * math.log(problem.scale)
        return n * math.log(max(fit.objective, floor, np.finfo(np.float64).tiny) / n) + units + penalty
    return fit.objective + penalty


def _fixed_order_starts(k: int, grid: list[float], problem: _Problem) -> list[list[float]]:
    """Starts for a fixed order without the smaller orders: grown greedily from one rate."""
    previous: _OrderFit | None = None
    starts: list[list[float]] = []
    for j in range(1, k + 1):
        starts = _starts(j, grid, previous, problem)
        if not starts:
            return []
        best = starts[0]
        previous = _OrderFit(j, np.array(best), np.zeros(j), 0.0, 0.0, np.zeros((0, 0)), 0.0, 0.0, True)
    return starts


@dataclasses.dataclass
class OrderSearch:
    """The outcome of the search: the best model of every order refined, its criterion,
    the orders not determined (with the reason), the chosen order (0: none) and notes
    for the user."""

    fits: dict[int, _OrderFit]
    criteria: dict[int, float]
    rejected: dict[int, str]
    chosen: int
    notes: list[str]


def rounding_floor(problem: _Problem) -> float:
    """The weighted residual sum that is rounding of the data, not misfit."""
    f = problem.f_fitted
    w_f = f if problem.weights is None else problem.weights[problem.fitted] * f
    # A product, not a power: for data near the largest double it is inf (every misfit is
    # then rounding), where ** raises OverflowError.
    rounding = ROUNDING_ULPS * _EPS * float(np.max(np.abs(w_f)))
    return problem.n * rounding * rounding


def search_orders(
    problem: _Problem, criterion: str, k_max: int, k_fixed: int | None, sigma_estimated: bool
) -> OrderSearch:
    """Orders 1, 2, … (or k_fixed alone) refined and judged; the criterion chooses among
    the determined ones."""
    n = problem.n
    floor = rounding_floor(problem)
    grid = _grid(*problem.rate_range)
    search = problem.search_problem()
    orders = [k_fixed] if k_fixed is not None else list(range(1, k_max + 1))
    fits: dict[int, _OrderFit] = {}
    criteria: dict[int, float] = {}
    rejected: dict[int, str] = {}
    failed: dict[int, str] = {}  # orders that could not be refined at all
    previous: _OrderFit | None = None
    for k in orders:
        if problem.parameters(k) >= n:
            break
        starts = _starts(k, grid, previous, search) if k_fixed is None else _fixed_order_starts(k, grid, search)
        best = _refine(problem, k, starts, sigma_estimated, search) if starts else None
        if best is None:
            failed[k] = (
                f"no start of the {k}-component model kept its rates finite"
                if starts
                else f"the rates the samples resolve leave no {k} distinct starting rates"
            )
            break
        fits[k] = previous = best
        criteria[k] = _criterion_value(criterion, best, problem, sigma_estimated, floor)
        reason = _undetermined(best, problem)
        if reason is not None:
            rejected[k] = reason
        eligible = [j for j in criteria if j not in rejected]
        leader = min(eligible, key=lambda j: (criteria[j], j)) if eligible else 0
        # Orders go up until two in a row have not bettered the criterion, or one above
        # the best is not determined by the data (more decays will not be either).
        if k_fixed is None and (k >= leader + 2 or (k > leader and reason is not None and leader > 0)):
            break

    notes: list[str] = []
    eligible = [j for j in criteria if j not in rejected]

    if k_fixed is not None:
        chosen = k_fixed if k_fixed in fits else 0
        if chosen and not np.all(fits[chosen].rates > 0):
            # A rate of zero or below has no decay to report (nor a model to evaluate).
            failed[chosen] = f"{rejected[chosen]}; a rate is zero or negative"
            chosen = 0
        elif chosen and _beyond_double(fits[chosen], problem):
            # Nor has a model that does not fit in a double.
            failed[chosen] = _BEYOND_DOUBLE
            chosen = 0
        if chosen and chosen in rejected:
            notes.append(f"the {chosen}-component model is not determined by the data: {rejected[chosen]}")
        if k_fixed in failed:
            notes.append(f"the {k_fixed}-component model could not be fitted: {failed[k_fixed]}; the result holds no decay")
    elif eligible:
        chosen = min(eligible, key=lambda j: (criteria[j], j))
        if chosen == k_max and problem.parameters(k_max + 1) < n:
            # One order more, only to see whether the budget cut a determined, better model.
            starts = _starts(k_max + 1, grid, fits[k_max], search)
            extra = _refine(problem, k_max + 1, starts, sigma_estimated, search)
            if (
                extra is not None
                and _undetermined(extra, problem) is None
                and _criterion_value(criterion, extra, problem, sigma_estimated, floor) < criteria[chosen]
            ):
                notes.append(
                    f"the chosen order is max_components ({k_max}), and {k_max + 1} components are determined "
                    "and fit better: raise max_components"
                )
    else:
        chosen = 0
        if not criteria and failed:
            notes.append(f"no order could be fitted ({failed[min(failed)]}); the result holds no decay")
        if criteria:
            notes.append(
                "no order from 1 to "
                f"{max(criteria)} is determined by the data ({rejected[min(rejected)]}); "
                "the result holds no decay"
            )
    if problem.irf is None:  # with an IRF the model holds the rise
        notes.extend(rise_notes(problem.t[problem.fitted] + problem.origin, problem.f_fitted, irf_advice=True))
    if problem.noise == "poisson":
        notes.extend(unrecorded_notes(problem.t[problem.fitted] + problem.origin, problem.f_fitted))
    # A model that needed a rate of zero and would have won: a constant the model lacks.
    constant = [j for j, reason in rejected.items() if "try background=True" in reason]
    if problem.background == "none" and constant and (not chosen or criteria[constant[0]] < criteria[chosen]):
        notes.append(
            f"the {constant[0]}-component model fits better but needs a rate of zero: the data seem to hold "
            "a constant background (try background=True)"
        )
    return OrderSearch(fits, criteria, rejected, chosen, notes)

