"""The result of `fit`: the chosen model, its errors and statistics, and its
evaluation; `_result` assembles it from the chosen order's refinement."""

import dataclasses
import math
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

import _quandrel as _q

from . import _engine
from ._doubts import FitWarning, _doubts
from ._layout import amplitude_rows, background_row, component_rows, components_in_order, rate_rows, shift_row
from ._order import _OrderFit
from ._problem import _Problem, residual_variance
from ._report import fit_dict, fit_text
from ._timeaxis import UNIFORM_TOLERANCE

FloatArray = npt.NDArray[np.float64]


@dataclasses.dataclass(frozen=True, eq=False)
class FitResult:
    """The outcome of `fit`.

    components: the chosen decays, largest significance (|A|/Σ|A|) first; amplitudes at
        `amplitude_origin`, the start of the fit window (with an IRF: at the excitation,
        per unit of the IRF normalised to unit sum; `amplitude_origin` is then NaN).
        `amplitudes_at(t0)` refers them to any other time.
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
    amplitude_origin: float = 0.0

    def __repr__(self) -> str:
        taus = ", ".join(f"{tau:.4g}" for tau in self.decay_times)
        return (
            f"<FitResult order {self.order} ({self.noise_model}): decay times [{taus}], "
            f"reduced χ² {self.reduced_chi2:.4g}, {len(self.warnings)} warning(s)>"
        )

    def components_at(self, t0: float) -> tuple[list[_q.ExponentialComponent], FloatArray, FloatArray]:
        """The components with amplitudes referred to time t0 (most significant there
        first), those amplitudes' standard errors and the rates' standard errors in the
        same order: A' = A·e^(−λ·Δ), Δ = t0 −
        amplitude_origin, through the covariance of (A, λ) with ∂A'/∂A = e^(−λ·Δ) and
        ∂A'/∂λ = −Δ·A'."""
        moved = self.amplitudes_at(t0)
        delta = float(t0) - self.amplitude_origin
        errors = np.empty(moved.size)
        with np.errstate(over="ignore", invalid="ignore"):
            factors = np.exp(-self.rates * delta)
            for j in range(moved.size):
                jac = np.array([factors[j], -delta * moved[j]])
                block = self.covariance[component_rows(j), component_rows(j)]
                errors[j] = np.sqrt(jac @ block @ jac)
        components, rank = _components(moved, self.rates)
        return components, errors[rank], self.rate_errors[rank]

    def amplitudes_at(self, t0: float) -> FloatArray:
        """The amplitudes (in the order of `components`) referred to time t0:
        A_j·e^(−λ_j·(t0 − amplitude_origin)). Not for a fit with an IRF, whose amplitudes
        refer to the excitation by each of its bins."""
        if self.irf is not None:
            raise ValueError(
                "quandrel.FitResult.amplitudes_at: with an IRF the amplitudes refer to the excitation, "
                "not to a time of the axis"
            )
        with np.errstate(over="ignore"):  # an origin far before the window: inf
            moved: FloatArray = self.amplitudes * np.exp(-self.rates * (float(t0) - self.amplitude_origin))
        return moved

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
        if self.irf is not None:
            # Times that stand for the fitted bins (see _timeaxis) are those bins.
            bins = self.bins if self.bins is not None else np.empty(0)
            width = (bins[-1] - bins[0]) / (bins.size - 1) if bins.size > 1 else math.nan
            if tv.size != bins.size or not np.all(np.abs(tv - bins) <= UNIFORM_TOLERANCE * width):
                raise ValueError("quandrel.FitResult: a model with an IRF is defined on the fitted bins only")
            tv = bins
        else:
            tv = tv - self.amplitude_origin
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
        """residual/σ: standard normal where the model and the noise model are right
        (NaN or ±inf where σ is 0: data fitted exactly, to the last subnormal)."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return self.residual / self.sigma

    def to_dict(self) -> dict[str, Any]:
        """Plain Python values, valid JSON: every non-finite number becomes None."""
        return fit_dict(self)

    def __str__(self) -> str:
        return fit_text(self)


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
) -> FitResult:
    """The result in the user's units and time origin, from the chosen fit in the
    problem's (see `_Problem.origin` and `_Problem.scale`)."""
    n = problem.n
    if chosen_fit is None:
        # No decay: the model is the background alone (fitted as the mean of the window).
        level = problem.background_value
        if problem.background == "fit":
            level = float(np.mean(problem.f_fitted))
        chosen_fit = _OrderFit(0, np.empty(0), np.empty(0), level, 0.0, np.full((0, 0), np.nan), math.nan,
                               math.nan, True)
        order = 0
    fit = chosen_fit
    k = fit.k
    scale = problem.scale
    amplitudes, background = fit.amplitudes * scale, fit.background * scale
    components, rank = _components(amplitudes, fit.rates)
    perm = components_in_order(rank, fit.covariance.shape[0])
    cov_scaled = fit.covariance[np.ix_(perm, perm)] if fit.covariance.size else fit.covariance
    # Amplitudes and the background carry the data's unit; rates and the shift do not.
    units = np.ones(cov_scaled.shape[0])
    units[amplitude_rows(k)] = scale
    if problem.background == "fit" and k > 0:
        units[background_row(k)] = scale
    with np.errstate(over="ignore", invalid="ignore"):  # a variance beyond the double range is inf
        cov = cov_scaled * np.outer(units, units)
    err = np.sqrt(np.diag(cov_scaled)) * units if cov.size else np.empty(0)
    amp_err, rate_err = err[amplitude_rows(k)].copy(), err[rate_rows(k)].copy()
    background_fitted = problem.background == "fit" and k > 0
    bg_err = math.nan
    if background_fitted:
        bg_err = float(err[background_row(k)])
    elif problem.background == "fit" and n > 1:
        # The background alone is the window's mean: its error is that of a mean
        # (Poisson: the mean over n; otherwise the samples' scatter over n).
        spread = background / scale if problem.noise == "poisson" else float(np.var(problem.f_fitted, ddof=1))
        bg_err = math.sqrt(max(spread, 0.0) / n) * scale
    shift_err = float(err[shift_row(k, background_fitted)]) if problem.fit_shift and k > 0 else math.nan

    if problem.irf is None and tv.size >= _engine.LONG_DECAY_SAMPLES:
        residual = _long_residual(tv, fv, problem.origin, fit.rates, amplitudes, background)
    else:
        model = _engine.evaluate(
            tv - problem.origin if problem.irf is None else problem.t,
            fit.rates,
            amplitudes,
            background=background,
            binned=problem.irf is not None,
            irf=problem.irf,
            shift=fit.shift,
        )
        with np.errstate(over="ignore"):  # data of either sign near the largest double: inf
            residual = fv - (model if problem.irf is None else model[np.argsort(np.argsort(tv, kind="stable"))])
        del model
    dof = n - problem.parameters(k)
    # The objective in the data's units: Σ residual² when σ is estimated; χ² with σ
    # given and the deviance of counts do not depend on the unit.
    objective = fit.objective * scale * scale if sigma_estimated else fit.objective
    if problem.noise == "poisson":
        sigma = fv - residual  # the model, then √model in place
        np.sqrt(np.maximum(np.abs(sigma, out=sigma), np.finfo(np.float64).tiny, out=sigma), out=sigma)
        noise_level = math.nan
    elif sig_all is not None:
        sigma = sig_all
        noise_level = float(sig_all[0]) if np.all(sig_all == sig_all[0]) else math.nan
    else:
        noise_level = scale * math.sqrt(residual_variance(fit.objective, dof)) if k > 0 and dof > 0 else math.nan
        sigma = np.full(tv.size, noise_level)

    chi2 = fit.chi2 if k > 0 else math.nan
    if sigma_estimated and k > 0:
        chi2 = float(dof)  # by construction: σ² is RSS/dof
    notes = list(notes)
    if k > 0:
        bg_err_scaled = bg_err / scale
        notes.extend(_doubts(fit, problem, bg_err_scaled, residual, sigma, tv, chi2, dof, sigma_estimated))
    for message in notes:
        warnings.warn(message, FitWarning, stacklevel=3)
    return FitResult(
        components=components,
        amplitude_errors=amp_err,
        rate_errors=rate_err,
        covariance=cov,
        background=float(background),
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
        objective=objective,
        chi2=chi2,
        dof=dof,
        converged=fit.converged,
        warnings=tuple(notes),
        t_range=problem.t_range,
        n_fitted=n,
        sigma_estimated=sigma_estimated,
        irf=None if problem.irf is None else problem.irf / problem.irf.sum(),
        bins=None if problem.irf is None else problem.t,
        amplitude_origin=math.nan if problem.irf is not None else problem.origin,
    )


def _long_residual(
    tv: FloatArray, fv: FloatArray, origin: float, rates: FloatArray, amplitudes: FloatArray, background: float
) -> FloatArray:
    """f − model of a long decay of point samples, evaluated block by block so that no
    basis over every sample is held at once."""
    residual = np.empty(tv.size)
    block = _engine.LONG_DECAY_SAMPLES
    for lo in range(0, tv.size, block):
        hi = min(lo + block, tv.size)
        if rates.size:
            model = _engine.evaluate(tv[lo:hi] - origin, rates, amplitudes, background=background)
        else:
            model = np.full(hi - lo, background)
        np.subtract(fv[lo:hi], model, out=residual[lo:hi])
    return residual


def _components(amplitudes: FloatArray, rates: FloatArray) -> tuple[list[_q.ExponentialComponent], npt.NDArray[np.intp]]:
    """Records of the decays, most significant first, and that order's permutation;
    their decay times and significances by the decay model's rules."""
    rank = np.argsort(-np.abs(amplitudes), kind="stable")
    decay_time, log_time, significance = _engine.decay_components(amplitudes[rank], rates[rank])
    components = []
    for j, (a, lam) in enumerate(zip(amplitudes[rank], rates[rank], strict=True)):
        c = _q.ExponentialComponent()
        c.amplitude = float(a)
        c.rate = float(lam)
        c.decay_time = float(decay_time[j])
        c.log_time = float(log_time[j])
        c.significance = float(significance[j])
        components.append(c)
    return components, rank
