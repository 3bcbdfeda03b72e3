"""Sums of decays fitted to measured samples, with the number of decays chosen among
the models the data determine.

The model is f(t) = Σ_j A_j·e^(−λ_j·t) + b, every λ_j > 0, with an optional background
b (fitted or fixed); with an instrument response (IRF) on uniform bins, each decay is
integrated over its bin and convolved with the IRF, optionally shifted by a fitted
fraction of a bin. The native engine (`quandrel._engine.fit_decays`) refines every
model: variable projection with Levenberg–Marquardt for Gaussian noise, Poisson
maximum likelihood (the deviance) for counts.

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
import operator
import warnings
from collections.abc import Sequence
from typing import Any, Literal, SupportsIndex, get_args

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from . import _engine

FloatArray = npt.NDArray[np.float64]

Criterion = Literal["bic", "aic"]
NoiseModel = Literal["gaussian", "poisson"]
Method = Literal["auto", "lm"]

_EPS = float(np.finfo(np.float64).eps)
# Starting-rate grid: this many rates per decade over the resolvable range.
_GRID_PER_DECADE = 4
# A decay resolved by the sampling falls by at most e^3 (a factor 20) between two
# neighbouring samples; a faster one is seen in one sample only.
_RESOLVED_DECAY_PER_STEP = 3.0
# With a background, a decay slower than this many window lengths is indistinguishable
# from the constant over the window: that is the background's job.
_SLOWEST_WINDOWS = 10.0
# Starts refined per order (all in one call of the engine), and grid rates kept as
# candidates when one rate is added to the previous order's model.
_REFINED_STARTS = 4
_ADDED_CANDIDATES = 2
# The search for each order's minimum: the starts run at most _SEARCH_ITERATIONS
# steps (a start that needs more is drifting along a flat valley of a redundant term)
# on at most _SEARCH_SAMPLES samples (every stride-th of a long decay); the best is
# then refined on every sample to convergence, within _MAX_ITERATIONS steps.
_SEARCH_ITERATIONS = 20
_SEARCH_SAMPLES = 2048
_MAX_ITERATIONS = 200
# Two rates closer than this (relative) are one start: the decay model's same-rate rule.
_SAME_RATE = _engine.SAME_RATE
# Sample values are stored in double: a weighted residual sum below n·(this·eps·max|wf|)²
# is rounding, and an order that only fits rounding must not win. 16 ulps covers the
# evaluation error of a sum of a few exponentials and its least-squares solve.
_ROUNDING_ULPS = 16.0
# Warnings: residual sign runs below this z-score show structure (Wald–Wolfowitz runs
# test, one-sided at ~0.1 %); a reduced χ² with a tail probability below this is far
# from 1 for the given noise; fewer samples per parameter than this are too few.
_RUNS_Z = -3.0
_CHI2_TAIL = 1e-3
_SAMPLES_PER_PARAMETER = 3


class FitWarning(UserWarning):
    """A fit whose result is doubtful: the message says why; the same text is on the
    result's `warnings`."""


@dataclasses.dataclass(frozen=True, eq=False)
class FitResult:
    """The outcome of `fit`.

    components: the chosen decays, largest significance (|A|/Σ|A|) first; amplitudes at
        t = 0 of the data's time axis (with an IRF: at the IRF's time zero, per unit of
        the IRF normalised to unit sum).
    amplitude_errors, rate_errors: one standard error per component, in that order.
    covariance: of (A_1, λ_1, A_2, λ_2, …, b, δ) — b when the background was fitted, δ
        when the IRF shift was fitted — scaled by the residual variance when σ was
        estimated.
    background, background_error: the background (0 without one; the given value when
        fixed, with error 0) and its standard error.
    shift, shift_error: the IRF shift in time units (0 and NaN without one).
    residual: f − model at every sample given, in their order (also outside t_range).
    sigma: the standard deviation of every sample under the noise model: σ as given or
        estimated, √model for Poisson counts.
    order: the chosen number of decays (0: none determined; the model is the
        background alone).
    criterion, criteria: the information criterion and its value for every order tried;
        rejected: the orders that were not determined, with the reason.
    noise_model: "gaussian" or "poisson"; noise: the Gaussian noise level (σ given as one
        number, or estimated), NaN for per-sample σ and for counts.
    objective: the minimised sum: Σ((f − model)/σ)² (Gaussian; σ = 1 when estimated) or
        the Poisson deviance. chi2: Pearson's χ² (Σ((f − model)/σ)² with the σ above);
        dof: samples fitted − parameters; reduced_chi2 = chi2/dof (1 by construction when
        σ was estimated).
    converged: the refinement of the chosen model stopped on convergence.
    warnings: every doubt about the result (also issued as `FitWarning`).
    t_range: the window fitted (the first and last time inside it); n_fitted: samples in it.
    """

    components: list[_q.ExponentialComponent]
    amplitude_errors: FloatArray
    rate_errors: FloatArray
    covariance: FloatArray
    background: float
    background_error: float
    shift: float
    shift_error: float
    residual: FloatArray
    sigma: FloatArray
    order: int
    criterion: str
    criteria: dict[int, float]
    rejected: dict[int, str]
    noise_model: str
    noise: float
    objective: float
    chi2: float
    dof: int
    converged: bool
    warnings: tuple[str, ...]
    t_range: tuple[float, float]
    n_fitted: int
    sigma_estimated: bool = False
    irf: FloatArray | None = None  # with an IRF: the normalised IRF on `bins`
    bins: FloatArray | None = None

    @property
    def amplitudes(self) -> FloatArray:
        return np.array([c.amplitude for c in self.components], dtype=np.float64)

    @property
    def rates(self) -> FloatArray:
        return np.array([c.rate for c in self.components], dtype=np.float64)

    @property
    def decay_times(self) -> FloatArray:
        return np.array([c.decay_time for c in self.components], dtype=np.float64)

    @property
    def decay_time_errors(self) -> FloatArray:
        """Standard errors of the decay times 1/λ (first order: σ_λ/λ²)."""
        return self.rate_errors / self.rates**2

    def model(self, t: npt.ArrayLike) -> FloatArray:
        """The fitted model at times t (with an IRF: at the fitted bins only)."""
        return self._evaluate(t, self.amplitudes, self.background)

    def component_model(self, index: int, t: npt.ArrayLike) -> FloatArray:
        """Component `index` (in the order of `components`) alone, without background."""
        amplitudes = np.zeros(len(self.components))
        amplitudes[index] = self.components[index].amplitude
        return self._evaluate(t, amplitudes, 0.0)

    def _evaluate(self, t: npt.ArrayLike, amplitudes: FloatArray, background: float) -> FloatArray:
        tv = np.asarray(t, dtype=np.float64).reshape(-1)
        if self.irf is not None and (self.bins is None or not np.array_equal(tv, self.bins)):
            raise ValueError("quandrel.FitResult: a model with an IRF is defined on the fitted bins only")
        if not self.components:
            return np.full(tv.size, background)
        return np.asarray(
            _engine.evaluate(
                tv, self.rates, amplitudes, background=background, binned=self.irf is not None, irf=self.irf,
                shift=self.shift,
            ),
            dtype=np.float64,
        )

    @property
    def reduced_chi2(self) -> float:
        return self.chi2 / self.dof if self.dof > 0 else math.nan

    @property
    def weighted_residual(self) -> FloatArray:
        """residual/σ: standard normal where the model and the noise model are right."""
        return self.residual / self.sigma

    def to_dict(self) -> dict[str, Any]:
        """Plain Python values, valid JSON: every non-finite number becomes None."""
        data = {
            "order": self.order,
            "criterion": self.criterion,
            "criteria": {str(k): v for k, v in self.criteria.items()},
            "rejected": {str(k): v for k, v in self.rejected.items()},
            "noise_model": self.noise_model,
            "noise": self.noise,
            "objective": self.objective,
            "chi2": self.chi2,
            "dof": self.dof,
            "reduced_chi2": self.reduced_chi2,
            "sigma_estimated": self.sigma_estimated,
            "background": self.background,
            "background_error": self.background_error,
            "shift": self.shift,
            "shift_error": self.shift_error,
            "converged": self.converged,
            "t_range": list(self.t_range),
            "n_fitted": self.n_fitted,
            "warnings": list(self.warnings),
            "components": [
                {
                    "amplitude": c.amplitude,
                    "amplitude_error": float(da),
                    "rate": c.rate,
                    "rate_error": float(dr),
                    "decay_time": c.decay_time,
                    "decay_time_error": float(dt),
                    "significance": c.significance,
                }
                for c, da, dr, dt in zip(
                    self.components, self.amplitude_errors, self.rate_errors, self.decay_time_errors, strict=True
                )
            ],
        }
        safe: dict[str, Any] = json_safe(data)
        return safe

    def __str__(self) -> str:
        head = f"order {self.order}" + (" + background" if math.isfinite(self.background_error) else "")
        lines = [
            f"{head} chosen by {self.criterion} ({self.noise_model} noise); "
            f"{self.n_fitted} samples in [{self.t_range[0]:.6g}, {self.t_range[1]:.6g}]"
        ]
        for j, (c, da, dt) in enumerate(
            zip(self.components, self.amplitude_errors, self.decay_time_errors, strict=True), start=1
        ):
            lines.append(
                f"  τ{j} = {format_with_error(c.decay_time, dt)}   A{j} = {format_with_error(c.amplitude, da)}"
                f"   (significance {c.significance:.3f})"
            )
        if self.background != 0.0 or math.isfinite(self.background_error):
            error = self.background_error if math.isfinite(self.background_error) else math.nan
            kind = "" if math.isfinite(self.background_error) else " (fixed)"
            lines.append(f"  background = {format_with_error(self.background, error)}{kind}")
        if math.isfinite(self.shift_error):
            lines.append(f"  IRF shift = {format_with_error(self.shift, self.shift_error)}")
        if self.sigma_estimated:
            lines.append(f"  noise σ = {self.noise:.3g} (estimated: reduced χ² is 1 by construction; dof {self.dof})")
        else:
            lines.append(f"  reduced χ² = {self.reduced_chi2:.4g} (dof {self.dof})")
        tried = ", ".join(
            f"{k}: {v:.6g}" + (" (not determined)" if k in self.rejected else "") for k, v in self.criteria.items()
        )
        if tried:
            lines.append(f"  {self.criterion} by order: {tried}")
        lines.extend(f"  warning: {w}" for w in self.warnings)
        return "\n".join(lines)


def format_with_error(value: float, error: float) -> str:
    """value ± error with the value rounded to the error's second significant digit
    (all digits of the value when the error is not a positive finite number)."""
    if not math.isfinite(value):
        return f"{value} ± {error:.2g}"
    if not (math.isfinite(error) and error > 0):
        return f"{value:.6g} ± {error:.2g}" if math.isfinite(error) else f"{value:.6g} ± {error}"
    last = math.floor(math.log10(error)) - 1  # decimal exponent of the last digit shown
    if -6 <= last <= 0 and abs(value) < 1e7:
        return f"{value:.{-last}f} ± {error:.{-last}f}"
    digits = max(1, math.floor(math.log10(abs(value))) - last + 1) if value != 0 else 2
    return f"{value:.{digits - 1}e} ± {error:.2g}"


def json_safe(value: Any) -> Any:
    """Plain data for json.dumps(allow_nan=False): every non-finite float becomes None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, list | tuple):
        return [json_safe(v) for v in value]
    return value


@dataclasses.dataclass(frozen=True)
class _Problem:
    """The samples of the window and everything the engine needs besides the rates."""

    t: FloatArray
    f: FloatArray
    weights: FloatArray | None  # 1/σ per sample; None: all ones (σ estimated)
    noise: NoiseModel
    background: str  # "none", "fit" or "fixed"
    background_value: float
    irf: FloatArray | None
    fit_shift: bool
    rate_range: tuple[float, float]  # the rates the samples resolve (start grid)
    slowest_determined: float  # with a background, slower rates are the background's job

    @property
    def n(self) -> int:
        return int(self.t.size)

    def parameters(self, k: int) -> int:
        return 2 * k + (self.background == "fit") + self.fit_shift

    def search_problem(self) -> "_Problem":
        """The problem the starts are searched on: counts as least squares weighted by
        1/√max(f, 1) (variable projection leaves only the rates to search; the deviance
        is minimised from the best start), and of a long decay every stride-th sample, at
        most _SEARCH_SAMPLES of them (not with an IRF, whose convolution needs every bin).
        The problem itself when neither applies."""
        search = self
        if self.noise == "poisson":
            search = dataclasses.replace(self, noise="gaussian", weights=self._screen_weights())
        stride = -(-self.n // _SEARCH_SAMPLES)
        if stride > 1 and self.irf is None:
            weights = None if search.weights is None else search.weights[::stride]
            search = dataclasses.replace(search, t=self.t[::stride], f=self.f[::stride], weights=weights)
        return search

    def refine(self, starts: Sequence[Sequence[float]], max_iterations: int = _MAX_ITERATIONS) -> dict[str, Any]:
        """Every start (rows of equal length) refined by the engine in one call."""
        rates = np.asarray(starts, dtype=np.float64)
        data = np.ascontiguousarray(np.broadcast_to(self.f, (rates.shape[0], self.n)))
        out: dict[str, Any] = _engine.fit_decays(
            data,
            self.t,
            rates,
            binned=self.irf is not None,
            irf=self.irf,
            fit_shift=self.fit_shift,
            background=self.background,
            background_value=self.background_value,
            noise=self.noise,
            weights=self.weights,
            max_iterations=max_iterations,
            threads=1,
        )
        return out

    def added_residuals(self, base: Sequence[float], candidates: Sequence[float]) -> FloatArray:
        """The weighted residual sum of the linear fit at the rates `base` plus each one
        of `candidates` in turn, all at once: a cheap ranking of starts. Counts are
        weighted by 1/√max(f, 1), a Gaussian approximation that is enough to rank."""
        w = self._screen_weights()
        columns = [self._basis(base)] if len(base) else []
        if self.background == "fit":
            columns.append(np.ones((self.n, 1)))
        y = w * (self.f - (self.background_value if self.background == "fixed" else 0.0))
        candidate_columns = w[:, None] * self._basis(candidates)
        if columns:
            q = np.linalg.qr(w[:, None] * np.hstack(columns))[0]
            y = y - q @ (q.T @ y)
            candidate_columns = candidate_columns - q @ (q.T @ candidate_columns)
        norms = np.sum(candidate_columns * candidate_columns, axis=0)
        gains = np.zeros(norms.shape)
        kept = norms > 0
        gains[kept] = (candidate_columns[:, kept].T @ y) ** 2 / norms[kept]
        return np.asarray(float(y @ y) - gains, dtype=np.float64)

    def _basis(self, rates: Sequence[float]) -> FloatArray:
        # In the window's own time origin: only the ranking matters, and e^(−λt) of a
        # window that starts late would underflow.
        times = self.t if self.irf is not None else self.t - self.t[0]
        rates_v = np.asarray(rates, dtype=np.float64)
        return np.asarray(_engine.basis(times, rates_v, binned=self.irf is not None, irf=self.irf)[0])

    def _screen_weights(self) -> FloatArray:
        if self.noise == "poisson":
            return 1.0 / np.sqrt(np.maximum(self.f, 1.0))
        return self.weights if self.weights is not None else np.ones(self.n)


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


def _as_vector(x: npt.ArrayLike, name: str) -> FloatArray:
    try:
        v = np.asarray(x, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"quandrel.fit: {name} must be numbers") from None
    return v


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


def _best(out: dict[str, Any]) -> int | None:
    """The start of least objective with finite rates; among equal ones the first, so
    the choice is reproducible."""
    objective = np.asarray(out["objective"], dtype=np.float64)
    finite_rates = np.all(np.isfinite(np.reshape(out["rates"], (objective.size, -1))), axis=1)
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
    if search is not problem or not out["converged"][i]:
        # A rate that ran to zero in the search restarts far below the resolvable range.
        rates = np.maximum(np.asarray(out["rates"][i], dtype=np.float64), problem.rate_range[0] * 1e-3)
        out = problem.refine([list(rates)])
        i = _best(out)
        if i is None:
            return None
    objective = np.asarray(out["objective"], dtype=np.float64)
    cov = np.array(out["covariance"][i], dtype=np.float64)
    dof = problem.n - problem.parameters(k)
    if sigma_estimated and dof > 0:
        with np.errstate(invalid="ignore"):  # inf·0 in an undetermined covariance stays NaN
            cov = cov * (objective[i] / dof)
    rates = np.array(out["rates"][i], dtype=np.float64)
    amps = np.array(out["amplitudes"][i], dtype=np.float64)
    order = np.argsort(rates, kind="stable")
    # Components are stored by increasing rate: the covariance rows follow.
    perm = np.concatenate([np.ravel(np.column_stack([2 * order, 2 * order + 1])), np.arange(2 * k, cov.shape[0])])
    return _OrderFit(
        k=k,
        rates=rates[order],
        amplitudes=amps[order],
        background=float(out["background"][i]),
        shift=float(np.ravel(out["shift"])[i]),
        covariance=cov[np.ix_(perm, perm)],
        objective=float(objective[i]),
        chi2=float(out["chi2"][i]),
        converged=bool(out["converged"][i]),
    )


def _amplitudes_in_window(fit: _OrderFit, problem: _Problem) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Amplitudes at the window's first sample with their standard errors, and the rate
    errors. Whether an amplitude is determined is judged there, where the data see it:
    the amplitude at t = 0 of a window that starts late is an extrapolation, e^(λ·t0)
    times larger and with the rate's error t0·A·σ_λ on top, so judging it there would
    make the choice depend on the time origin."""
    k = fit.k
    t0 = 0.0 if problem.irf is not None else float(problem.t[0])
    scale = np.exp(-fit.rates * t0)
    # A_w = A·e^(−λ·t0): ∂A_w/∂A = e^(−λ·t0), ∂A_w/∂λ = −t0·A_w.
    jac = np.eye(fit.covariance.shape[0])
    for j in range(k):
        jac[2 * j, 2 * j] = scale[j]
        jac[2 * j, 2 * j + 1] = -t0 * fit.amplitudes[j] * scale[j]
    with np.errstate(invalid="ignore", over="ignore"):
        err = np.sqrt(np.diag(jac @ fit.covariance @ jac.T))
    return fit.amplitudes * scale, err[0 : 2 * k : 2], err[1 : 2 * k : 2]


def _undetermined(fit: _OrderFit, problem: _Problem) -> str | None:
    """Why the model is not determined by the data, or None when it is."""
    err = np.sqrt(np.diag(fit.covariance))
    # A decay time of a thousand window lengths and more is a constant over the window
    # (its rate drifts towards zero, ever slower).
    if not np.all(fit.rates >= problem.slowest_determined * 1e-2):
        return "a rate ran to zero: the data hold a constant (try background=True)"
    if not fit.converged:
        return f"the refinement did not converge within {_MAX_ITERATIONS} steps"
    if not np.all(np.isfinite(err)) or not np.all(np.isfinite(fit.amplitudes)):
        return "a standard error is not finite"
    amps, amp_err, rate_err = _amplitudes_in_window(fit, problem)
    small = np.flatnonzero(np.abs(amps) < 2.0 * amp_err)
    if small.size:
        return f"the amplitude at rate {fit.rates[small[0]]:.4g} is within two standard errors of zero"
    for i, j in itertools.combinations(range(fit.k), 2):
        if abs(fit.rates[i] - fit.rates[j]) <= rate_err[i] + rate_err[j]:
            return f"rates {fit.rates[i]:.4g} and {fit.rates[j]:.4g} are within their combined standard errors"
    fastest = problem.rate_range[1]
    if np.any(fit.rates > fastest):
        return f"a rate ({fit.rates.max():.4g}) is faster than the sampling resolves ({fastest:.4g})"
    if problem.background == "fit" and np.any(fit.rates < problem.slowest_determined):
        return (
            f"a rate ({fit.rates.min():.4g}) is slower than {_SLOWEST_WINDOWS:g} window lengths, "
            "indistinguishable from the background"
        )
    return None


def _criterion_value(name: str, fit: _OrderFit, problem: _Problem, sigma_estimated: bool, floor: float) -> float:
    """BIC or AIC from the likelihood of the model: n·ln(RSS/n) when σ is estimated,
    χ² when σ is given, the deviance for counts; p parameters, ln n or 2 each."""
    n, p = problem.n, problem.parameters(fit.k)
    penalty = p * (math.log(n) if name == "bic" else 2.0)
    if sigma_estimated:
        # A perfect fit is at the rounding floor: scored as the best possible, not as -inf.
        return n * math.log(max(fit.objective, floor, np.finfo(np.float64).tiny) / n) + penalty
    return fit.objective + penalty


def _runs_z(residual: FloatArray) -> float:
    """z-score of the number of sign runs of the residuals (Wald–Wolfowitz): strongly
    negative when the residuals keep their sign over stretches (structure the model misses)."""
    signs = residual[residual != 0] > 0
    n_pos, n_neg = int(signs.sum()), int((~signs).sum())
    n = n_pos + n_neg
    if n_pos == 0 or n_neg == 0 or n < 20:
        return math.nan
    runs = 1 + int(np.count_nonzero(signs[1:] != signs[:-1]))
    mean = 2.0 * n_pos * n_neg / n + 1.0
    var = (mean - 1.0) * (mean - 2.0) / (n - 1.0)
    return (runs - mean) / math.sqrt(var) if var > 0 else math.nan


def _components(fit: _OrderFit) -> tuple[list[_q.ExponentialComponent], npt.NDArray[np.intp]]:
    """Records of the decays, most significant first, and that order's permutation."""
    total = float(np.sum(np.abs(fit.amplitudes)))
    rank = np.argsort(-np.abs(fit.amplitudes), kind="stable")
    components = []
    for a, lam in zip(fit.amplitudes[rank], fit.rates[rank], strict=True):
        c = _q.ExponentialComponent()
        c.amplitude = float(a)
        c.rate = float(lam)
        c.decay_time = 1.0 / float(lam) if lam > 0 else math.inf
        c.log_time = math.log(c.decay_time)
        c.significance = abs(float(a)) / total if total > 0 else 0.0
        components.append(c)
    return components, rank


def _check_choice(name: str, value: object, kind: Any) -> None:
    choices = get_args(kind)
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices[:-1]) + f" or {choices[-1]!r}"
        raise ValueError(f"quandrel.fit: {name} must be {listed}, not {value!r}")


def fit(
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    *,
    max_components: SupportsIndex = 5,
    n_components: SupportsIndex | None = None,
    sigma: float | npt.ArrayLike | None = None,
    noise: NoiseModel = "gaussian",
    background: bool | float = False,
    t_range: tuple[float | None, float | None] | None = None,
    criterion: Criterion = "bic",
    method: Method = "auto",
    irf: npt.ArrayLike | None = None,
    irf_shift: bool = False,
) -> FitResult:
    """Fit f(t) ≈ Σ A_j·e^(−λ_j·t) + b, the number of decays chosen among the models the
    data determine.

    t, f: the samples, in any order; times need not start at 0 (amplitudes refer to
        t = 0 of the time axis given; shifting every time by c only rescales each
        amplitude by e^(λ·c)).
    max_components: the highest order tried; orders are tried upwards until two in a row
        have not bettered the criterion. n_components: fit exactly this order instead.
    sigma: Gaussian noise standard deviation, one number or one per sample; None: estimated
        from the residual (then reduced χ² is 1 by construction).
    noise: "gaussian" (least squares weighted by 1/σ) or "poisson" (counts: maximum
        likelihood on the Poisson deviance, zero counts included; f must be non-negative
        integers, and sigma must be None).
    background: False (none), True (a constant b fitted as a linear parameter) or a
        number (b fixed at it).
    t_range: (t_min, t_max), either may be None: only samples with t_min ≤ t ≤ t_max are
        fitted (the residual covers every sample).
    criterion: "bic" or "aic".
    method: "auto" or "lm" — the refinement is variable projection with
        Levenberg–Marquardt in either case (Fisher scoring for counts).
    irf, irf_shift: an instrument response on the same uniform bins as t (t are the bin
        start times); each decay is then integrated over its bins and convolved with the
        IRF, and the rise is fitted with the decay. irf_shift=True also fits a shift of
        the IRF (time units, sub-bin by linear interpolation).

    An order is a candidate only when the data determine it: finite standard errors,
    every |A_j| at least twice its standard error, no two rates within their combined
    standard errors, no rate faster than the sampling resolves and, with a background,
    none slower than ten window lengths. The reasons for each excluded order are in
    `FitResult.rejected`; doubts about the result are issued as `FitWarning` and kept in
    `FitResult.warnings`.
    """
    _check_choice("criterion", criterion, Criterion)
    _check_choice("noise", noise, NoiseModel)
    _check_choice("method", method, Method)
    k_max = operator.index(max_components)
    if k_max < 1:
        raise ValueError("quandrel.fit: max_components must be at least 1")
    k_fixed = None if n_components is None else operator.index(n_components)
    if k_fixed is not None and k_fixed < 1:
        raise ValueError("quandrel.fit: n_components must be at least 1")
    tv, fv = _as_vector(t, "t"), _as_vector(f, "f")
    if tv.size != fv.size:
        raise ValueError(f"quandrel.fit: t and f must have the same length ({tv.size} and {fv.size})")
    if not (np.all(np.isfinite(tv)) and np.all(np.isfinite(fv))):
        raise ValueError("quandrel.fit: t and f must be finite")
    n_all = tv.size

    sig_all: FloatArray | None = None
    if sigma is not None:
        if noise == "poisson":
            raise ValueError("quandrel.fit: sigma applies to Gaussian noise; Poisson counts carry their own")
        sig = _as_vector(sigma, "sigma")
        if sig.size not in (1, n_all) or not np.all(np.isfinite(sig)) or not np.all(sig > 0):
            raise ValueError("quandrel.fit: sigma must be one positive number or one per sample")
        sig_all = np.broadcast_to(sig, (n_all,)).astype(np.float64)
    if noise == "poisson" and (np.any(fv < 0) or np.any(fv != np.round(fv))):
        raise ValueError("quandrel.fit: Poisson counts must be non-negative integers")

    if isinstance(background, bool | np.bool_):
        bg_mode, bg_value = ("fit" if background else "none"), 0.0
    else:
        try:
            bg_value = float(background)
        except (TypeError, ValueError):
            raise ValueError("quandrel.fit: background must be True, False or a number") from None
        if not math.isfinite(bg_value):
            raise ValueError("quandrel.fit: a fixed background must be finite")
        bg_mode = "fixed"

    irf_v: FloatArray | None = None
    if irf is not None:
        irf_v = _as_vector(irf, "irf")
        if irf_v.size != n_all:
            raise ValueError(f"quandrel.fit: irf must have one value per sample ({irf_v.size} for {n_all})")
    elif irf_shift:
        raise ValueError("quandrel.fit: irf_shift needs an irf")

    lo_t, hi_t = (None, None) if t_range is None else t_range
    inside = np.ones(n_all, dtype=bool)
    if lo_t is not None:
        inside &= tv >= float(lo_t)
    if hi_t is not None:
        inside &= tv <= float(hi_t)
    if irf_v is not None and not inside.all():
        # The convolution with the IRF runs from the first bin on.
        raise ValueError("quandrel.fit: t_range cannot cut the bins of a fit with an irf")
    order_t = np.argsort(tv, kind="stable")
    window = order_t[inside[order_t]]
    tw, fw = tv[window], fv[window]
    weights = None if sig_all is None else 1.0 / sig_all[window]
    n = tw.size
    if n < 4:
        raise ValueError(f"quandrel.fit: need at least 4 samples in the window, got {n}")
    spacing = np.diff(tw)
    spacing = spacing[spacing > 0]
    if spacing.size == 0:
        raise ValueError("quandrel.fit: the samples need at least two distinct times")
    length = float(tw[-1] - tw[0])
    fastest = _RESOLVED_DECAY_PER_STEP / float(spacing.min())
    slowest = 1.0 / (_SLOWEST_WINDOWS * length)
    problem = _Problem(
        t=tw,
        f=fw,
        weights=weights,
        noise=noise,
        background=bg_mode,
        background_value=bg_value,
        irf=irf_v,
        fit_shift=bool(irf_shift),
        rate_range=(slowest / 10.0 if bg_mode != "fit" else slowest, fastest),
        slowest_determined=slowest,
    )
    sigma_estimated = sig_all is None and noise == "gaussian"
    w_f = fw if weights is None else weights * fw
    floor = n * (_ROUNDING_ULPS * _EPS * float(np.max(np.abs(w_f)))) ** 2

    grid = _grid(*problem.rate_range)
    search = problem.search_problem()
    orders = [k_fixed] if k_fixed is not None else list(range(1, k_max + 1))
    fits: dict[int, _OrderFit] = {}
    criteria: dict[int, float] = {}
    rejected: dict[int, str] = {}
    previous: _OrderFit | None = None
    for k in orders:
        if problem.parameters(k) >= n:
            break
        starts = _starts(k, grid, previous, search) if k_fixed is None else _fixed_order_starts(k, grid, search)
        best = _refine(problem, k, starts, sigma_estimated, search) if starts else None
        if best is None:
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
        if chosen and chosen in rejected:
            notes.append(f"the {chosen}-component model is not determined by the data: {rejected[chosen]}")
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
        if criteria:
            notes.append(
                "no order from 1 to "
                f"{max(criteria)} is determined by the data ({rejected[min(rejected)]}); "
                "the result holds no decay"
            )
    # A model that needed a rate of zero and would have won: a constant the model lacks.
    constant = [j for j, reason in rejected.items() if "try background=True" in reason]
    if bg_mode == "none" and constant and (not chosen or criteria[constant[0]] < criteria[chosen]):
        notes.append(
            f"the {constant[0]}-component model fits better but needs a rate of zero: the data seem to hold "
            "a constant background (try background=True)"
        )
    return _result(tv, fv, sig_all, problem, fits.get(chosen), chosen, criterion, criteria, rejected, notes,
                   sigma_estimated, (float(tw[0]), float(tw[-1])))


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


def _result(
    tv: FloatArray,
    fv: FloatArray,
    sig_all: FloatArray | None,
    problem: _Problem,
    chosen_fit: _OrderFit | None,
    order: int,
    criterion: str,
    criteria: dict[int, float],
    rejected: dict[int, str],
    notes: list[str],
    sigma_estimated: bool,
    t_range: tuple[float, float],
) -> FitResult:
    n = problem.n
    if chosen_fit is None:
        # No decay: the model is the background alone (fitted as the mean of the window).
        level = problem.background_value
        if problem.background == "fit":
            level = float(np.mean(problem.f))
        chosen_fit = _OrderFit(0, np.empty(0), np.empty(0), level, 0.0, np.full((0, 0), np.nan), math.nan,
                               math.nan, True)
        order = 0
    fit = chosen_fit
    components, rank = _components(fit)
    k = fit.k
    perm = np.concatenate([np.ravel(np.column_stack([2 * rank, 2 * rank + 1])), np.arange(2 * k, fit.covariance.shape[0])])
    cov = fit.covariance[np.ix_(perm, perm)] if fit.covariance.size else fit.covariance
    err = np.sqrt(np.diag(cov)) if cov.size else np.empty(0)
    amp_err, rate_err = err[0 : 2 * k : 2].copy(), err[1 : 2 * k : 2].copy()
    next_index = 2 * k
    bg_err = math.nan
    if problem.background == "fit" and k > 0:
        bg_err = float(err[next_index])
        next_index += 1
    shift_err = float(err[next_index]) if problem.fit_shift and k > 0 else math.nan

    model = _engine.evaluate(
        tv if problem.irf is None else problem.t,
        fit.rates,
        fit.amplitudes,
        background=fit.background,
        binned=problem.irf is not None,
        irf=problem.irf,
        shift=fit.shift,
    )
    residual = fv - (model if problem.irf is None else model[np.argsort(np.argsort(tv, kind="stable"))])
    if problem.noise == "poisson":
        sigma = np.sqrt(np.maximum(np.abs(fv - residual), np.finfo(np.float64).tiny))
        noise_level = math.nan
    elif sig_all is not None:
        sigma = sig_all
        noise_level = float(sig_all[0]) if np.all(sig_all == sig_all[0]) else math.nan
    else:
        dof = n - problem.parameters(k)
        noise_level = math.sqrt(fit.objective / dof) if k > 0 and dof > 0 else math.nan
        sigma = np.full(tv.size, noise_level)

    dof = n - problem.parameters(k)
    chi2 = fit.chi2 if k > 0 else math.nan
    if sigma_estimated and k > 0:
        chi2 = float(dof)  # by construction: σ² is RSS/dof
    notes = list(notes)
    if k > 0:
        notes.extend(_doubts(fit, problem, bg_err, residual, sigma, tv, chi2, dof, sigma_estimated))
    for message in notes:
        warnings.warn(message, FitWarning, stacklevel=3)
    return FitResult(
        components=components,
        amplitude_errors=amp_err,
        rate_errors=rate_err,
        covariance=cov,
        background=float(fit.background),
        background_error=bg_err,
        shift=float(fit.shift) if problem.irf is not None else 0.0,
        shift_error=shift_err,
        residual=residual,
        sigma=np.asarray(sigma, dtype=np.float64),
        order=order,
        criterion=criterion,
        criteria=criteria,
        rejected=rejected,
        noise_model=problem.noise,
        noise=noise_level,
        objective=fit.objective,
        chi2=chi2,
        dof=dof,
        converged=fit.converged,
        warnings=tuple(notes),
        t_range=t_range,
        n_fitted=n,
        sigma_estimated=sigma_estimated,
        irf=None if problem.irf is None else problem.irf / problem.irf.sum(),
        bins=None if problem.irf is None else problem.t,
    )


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
    amps, amp_err, rate_err = _amplitudes_in_window(fit, problem)
    rel = [(f"τ = {1 / r:.4g}", e / r) for r, e in zip(fit.rates, rate_err, strict=True)]
    rel += [
        (f"the amplitude of τ = {1 / r:.4g}", e / abs(a) if a else math.inf)
        for a, e, r in zip(amps, amp_err, fit.rates, strict=True)
    ]
    if math.isfinite(bg_err):
        rel.append((f"background {fit.background:.4g}", bg_err / abs(fit.background) if fit.background else math.inf))
    loose = [name for name, r in rel if not r <= 1.0]
    if loose:
        notes.append(f"relative standard error above 1 for {', '.join(loose)}")
    if problem.background == "none" and np.any(fit.rates < problem.slowest_determined):
        notes.append(
            f"a decay time ({1 / fit.rates.min():.4g}) is longer than {_SLOWEST_WINDOWS:g} window lengths: "
            "it may be a constant background (try background=True)"
        )
    by_time = np.argsort(tv, kind="stable")
    window = residual[by_time[_in_window(tv, problem)[by_time]]]
    # Residuals at the rounding of the data (an exact fit) have no statistics to test.
    rounding = _ROUNDING_ULPS * _EPS * float(np.max(np.abs(problem.f)))
    z = _runs_z(window) if np.max(np.abs(window)) > rounding else math.nan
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
    inside: npt.NDArray[np.bool_] = (tv >= problem.t[0]) & (tv <= problem.t[-1])
    return inside
