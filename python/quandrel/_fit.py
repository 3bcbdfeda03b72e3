"""Sums of decays fitted by variable projection, with the model order chosen by an
information criterion.

The model is f(t) = Σ_j A_j·e^(−λ_j·t) with every λ_j > 0. For a given set of rates
the amplitudes are the linear least-squares solution, so only the rates are searched
(variable projection); they are searched as θ_j = ln λ_j, which keeps them positive and
makes a step mean the same thing for a fast and for a slow decay.

Starting rates come from the two decompositions of `_quandrel` (with their own order
cut switched off), merged and deduplicated, and from a coarse logarithmic grid over
the rates the sampling can resolve. For every order several starts are screened by
their linear residual and the best few are refined; the orders are then compared by
the criterion on their refitted residuals.
"""

import dataclasses
import itertools
import math
import operator
from collections.abc import Sequence
from typing import Any, Literal, SupportsIndex

import numpy as np
import numpy.typing as npt
from scipy.optimize import least_squares  # type: ignore[import-untyped]

import _quandrel as _q

FloatArray = npt.NDArray[np.float64]

_EPS = float(np.finfo(np.float64).eps)
# Two rates closer than this (relative) are one start: the deflation uses the same
# 5 % to skip candidates next to a rate it already has.
_SAME_RATE = 0.05
# Neighbouring rates of the coarse start grid differ by this factor (half a decade).
_GRID_FACTOR = math.sqrt(10.0)
# Starts refined per order after screening, and candidates kept when one rate is added.
_REFINED_STARTS = 6
_ADDED_CANDIDATES = 3
# Tolerances of the refinement are at machine precision, so that exact data reach the
# rounding floor below; a start that does not converge within this many evaluations is
# a redundant term drifting along a flat valley and is left where it is.
_MAX_NFEV = 200
# Two refined fits whose residuals differ by less than this (relative) reached the
# same minimum.
_SAME_MINIMUM = 1e-6
# Subsets of the decomposition rates tried as starts for one order at most.
_MAX_SUBSETS = 20
# Sample values are stored in double: a residual below n·(this·eps·max|f|)² is rounding,
# and an order that only fits rounding must not win. 16 ulps covers the evaluation error
# of a sum of a few exponentials and its least-squares solve.
_ROUNDING_ULPS = 16.0

Criterion = Literal["bic", "aic"]
Method = Literal["auto", "trf", "dogbox", "lm"]


@dataclasses.dataclass(frozen=True, eq=False)
class FitResult:
    """The outcome of `fit`.

    components: the chosen decays, largest significance (|A|/Σ|A|) first.
    amplitude_errors, rate_errors: one standard error per component, in the order of
        `components`, from the Jacobian of the full model (amplitudes and rates) at the
        optimum, scaled by the residual variance, or by `sigma` when it was given.
    covariance: the covariance matrix of (A_1, λ_1, A_2, λ_2, ...) in that order.
    residual: f − model at every sample, in the order of the samples given.
    order: the chosen number of components (0 when the starting decompositions found
        nothing, as for an all-zero signal; the residual is then f itself).
    criterion: "bic" or "aic"; criteria: its value for every order tried.
    rss: the residual sum of squares of the chosen model (weighted by 1/sigma² when
        per-sample sigma was given).
    noise: the noise level behind the standard errors: `sigma` when given as one
        number, sqrt(rss / (n − 2·order)) when sigma is None, NaN for per-sample sigma
        (the weights then carry it) and for an empty result.
    """

    components: list[_q.ExponentialComponent]
    amplitude_errors: FloatArray
    rate_errors: FloatArray
    covariance: FloatArray
    residual: FloatArray
    order: int
    criterion: str
    criteria: dict[int, float]
    rss: float
    noise: float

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

    def to_dict(self) -> dict[str, Any]:
        """Plain Python values, ready for json.dumps."""
        return {
            "order": self.order,
            "criterion": self.criterion,
            "criteria": {str(k): v for k, v in self.criteria.items()},
            "rss": self.rss,
            "noise": None if math.isnan(self.noise) else self.noise,
            "components": [
                {
                    "amplitude": c.amplitude,
                    "amplitude_error": float(da),
                    "rate": c.rate,
                    "rate_error": float(dr),
                    "decay_time": c.decay_time,
                    "significance": c.significance,
                }
                for c, da, dr in zip(self.components, self.amplitude_errors, self.rate_errors, strict=True)
            ],
        }

    def __str__(self) -> str:
        if not self.components:
            return "no components found (order 0)"
        lines = [f"order {self.order} chosen by {self.criterion}; rss {self.rss:.6g}, noise {self.noise:.3g}"]
        for c, da, dr in zip(self.components, self.amplitude_errors, self.rate_errors, strict=True):
            lines.append(
                f"  amplitude {c.amplitude:.9g} ± {da:.2g}   rate {c.rate:.9g} ± {dr:.2g}"
                f"   decay_time {c.decay_time:.6g}   significance {c.significance:.3f}"
            )
        tried = ", ".join(f"{k}: {v:.6g}" for k, v in self.criteria.items())
        lines.append(f"  {self.criterion} by order: {tried}")
        return "\n".join(lines)


class _Projection:
    """The variable-projection residual of a fixed sample set as a function of θ = ln λ.

    For rates λ the weighted design matrix Φ_ij = w_i·e^(−λ_j·t_i) is split by its SVD;
    the amplitudes are Φ⁺y and the residual Φ·A − y. The Jacobian is the exact one of
    Golub and Pereyra: ∂(ΦA − y)/∂θ_j = P⊥·D_j·A + (Φ⁺)ᵀ·D_jᵀ·(y − ΦA), where D_j is the
    derivative of Φ by θ_j (only column j, −λ_j·t·Φ_j) and P⊥ the projector onto the
    complement of Φ's range.
    """

    def __init__(self, t: FloatArray, f: FloatArray, w: FloatArray) -> None:
        self.t = t
        self.w = w
        self.y = w * f
        self._key: bytes | None = None

    def _solve(self, theta: FloatArray) -> None:
        key = theta.tobytes()
        if key == self._key:
            return
        with np.errstate(all="ignore"):
            lam = np.exp(theta)
            expo = _decays(self.t, lam)
            phi = self.w[:, None] * expo
            if not np.all(np.isfinite(phi)):
                phi = np.nan_to_num(phi, nan=0.0, posinf=0.0, neginf=0.0)
            u, s, vt = np.linalg.svd(phi, full_matrices=False)
            # Directions below the rounding of Φ are dropped, as a least-squares solver
            # with the default cut-off would do; this keeps two equal rates finite.
            keep = s > s[0] * max(phi.shape) * _EPS if s.size and s[0] > 0 else np.zeros(s.shape, bool)
            u, s, vt = u[:, keep], s[keep], vt[keep]
            coef = u.T @ self.y
            self.amplitudes: FloatArray = vt.T @ (coef / s)
            self.residual: FloatArray = u @ coef - self.y
            self.lam, self.phi, self.u, self.s, self.vt = lam, phi, u, s, vt
        self._key = key

    def fun(self, theta: FloatArray) -> FloatArray:
        self._solve(theta)
        return self.residual

    def jac(self, theta: FloatArray) -> FloatArray:
        self._solve(theta)
        with np.errstate(all="ignore"):
            d = -self.t[:, None] * self.lam[None, :] * self.phi
            projected = d - self.u @ (self.u.T @ d)
            second = self.u @ ((self.vt / self.s[:, None]) * (d.T @ -self.residual)[None, :])
            jac: FloatArray = projected * self.amplitudes[None, :] + second
        return np.nan_to_num(jac)

    def rss(self, rates: Sequence[float] | FloatArray) -> float:
        theta = np.log(np.asarray(rates, dtype=np.float64))
        r = self.fun(theta)
        return float(r @ r)


@dataclasses.dataclass
class _OrderFit:
    rates: FloatArray
    amplitudes: FloatArray
    rss: float


def _decays(t: FloatArray, rates: FloatArray) -> FloatArray:
    """e^(−λ_j·t_i) as an n×k matrix, with values below e^(−600) set to 0: subnormal
    numbers would slow every later product a hundredfold and carry no information."""
    arg = np.outer(t, rates)
    with np.errstate(all="ignore"):
        return np.where(arg < 600.0, np.exp(-np.minimum(arg, 600.0)), 0.0)


def _distinct(rates: Sequence[float]) -> list[float]:
    """Positive finite rates in their given order, each at least 5 % from those kept."""
    kept: list[float] = []
    for r in rates:
        if math.isfinite(r) and r > 0 and all(abs(r - k) >= _SAME_RATE * k for k in kept):
            kept.append(r)
    return kept


def _seed_rates(deflated: list[_q.ExponentialComponent], wavelet: list[_q.ExponentialComponent]) -> list[float]:
    """The decompositions' rates, merged most significant first and deduplicated."""
    merged = sorted(deflated + wavelet, key=lambda c: -abs(c.significance))
    return _distinct([c.rate for c in merged])


def _grid(lam_lo: float, lam_hi: float) -> list[float]:
    steps = max(1, math.ceil(math.log(lam_hi / lam_lo) / math.log(_GRID_FACTOR)))
    return [lam_lo * (lam_hi / lam_lo) ** (i / steps) for i in range(steps + 1)]


def _starts(k: int, seeds: list[float], grid: list[float], previous: _OrderFit | None, proj: _Projection) -> list[list[float]]:
    """Candidate rate sets of order k, ranked by their linear (unrefined) residual."""
    starts: list[list[float]] = []
    # Subsets of the decomposition rates, most significant first.
    for combo in itertools.islice(itertools.combinations(seeds, k), _MAX_SUBSETS):
        starts.append(list(combo))
    # k rates spread evenly over the resolvable range.
    lo, hi = math.log(grid[0]), math.log(grid[-1])
    starts.append([math.exp(lo + (hi - lo) * (j + 0.5) / k) for j in range(k)])
    if previous is not None:
        base = [float(r) for r in previous.rates]
        # The best fit of one order less plus one more rate: the few candidates that
        # lower the linear residual most (never worse than the smaller model).
        candidates = [c for c in _distinct(seeds + grid) if all(abs(c - r) >= _SAME_RATE * r for r in base)]
        scored = sorted(candidates, key=lambda c: proj.rss(base + [c]))
        starts.extend(base + [c] for c in scored[:_ADDED_CANDIDATES])
        # Each rate of that fit split in two: two close decays that the smaller model
        # saw as one.
        for j, r in enumerate(base):
            rest = base[:j] + base[j + 1 :]
            starts.append(rest + [r / 1.5, r * 1.5])
    unique = {tuple(sorted(s)) for s in starts if len(_distinct(s)) == k}
    return sorted((list(s) for s in unique), key=proj.rss)


def _refine(proj: _Projection, rates: list[float], bounds: tuple[float, float], method: str) -> _OrderFit:
    lo, hi = math.log(bounds[0]), math.log(bounds[1])
    theta0 = np.clip(np.log(np.asarray(rates, dtype=np.float64)), lo, hi)
    if method in ("auto", "lm"):
        kwargs: dict[str, Any] = {"method": "lm"}
    else:
        kwargs = {"method": method, "bounds": (lo, hi)}
    sol = least_squares(
        proj.fun, theta0, jac=proj.jac, ftol=_EPS, xtol=_EPS, gtol=_EPS, max_nfev=_MAX_NFEV, **kwargs
    )
    theta = np.asarray(sol.x, dtype=np.float64)
    if method == "auto":
        # A rate that ran past the bounds belongs to a component the samples cannot
        # resolve (a redundant term of too high an order); it is held at the bound.
        theta = np.clip(theta, lo, hi)
    r = proj.fun(theta)
    return _OrderFit(rates=np.exp(theta), amplitudes=proj.amplitudes.copy(), rss=float(r @ r))


def _criterion_value(name: str, rss: float, n: int, k: int, floor: float) -> float:
    # utils.aic/bic return 1e30 for rss <= 0; a perfect fit is at the rounding floor
    # instead, so it is scored as the best possible rather than the worst.
    value = max(rss, floor, np.finfo(np.float64).tiny)
    return _q.utils.bic(value, n, k) if name == "bic" else _q.utils.aic(value, n, k)


def _standard_errors(
    t: FloatArray, w: FloatArray, amps: FloatArray, rates: FloatArray, scale2: float
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Covariance of (A_1, λ_1, ...) from the Jacobian of the full model, and the two
    columns of standard errors. A rank-deficient Jacobian gives infinite errors."""
    expo = _decays(t, rates)
    jac = np.empty((t.size, 2 * rates.size))
    jac[:, 0::2] = w[:, None] * expo
    jac[:, 1::2] = w[:, None] * (-t[:, None] * amps[None, :] * expo)
    _, s, vt = np.linalg.svd(jac, full_matrices=False)
    if s.size == 0 or s[-1] <= s[0] * max(jac.shape) * _EPS:
        cov = np.full((jac.shape[1], jac.shape[1]), np.inf)
    else:
        cov = (vt.T / s**2) @ vt * scale2
    err = np.sqrt(np.diag(cov))
    return cov, err[0::2].copy(), err[1::2].copy()


def _empty(f: FloatArray, criterion: str, criteria: dict[int, float]) -> FitResult:
    none = np.empty(0)
    return FitResult([], none, none.copy(), np.empty((0, 0)), f.copy(), 0, criterion, criteria, float(f @ f), math.nan)


def _as_vector(x: npt.ArrayLike) -> FloatArray:
    return np.asarray(x, dtype=np.float64).reshape(-1)


def fit(
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    *,
    max_components: SupportsIndex = 5,
    sigma: float | npt.ArrayLike | None = None,
    criterion: Criterion = "bic",
    method: Method = "auto",
) -> FitResult:
    """Fit f(t) ≈ Σ A_j·e^(−λ_j·t) with the number of terms chosen by an information criterion.

    t, f: the samples (any order; times ≥ 0 — samples at t = 0 are used by the
        refinement but withheld from the starting decompositions, which need t > 0).
    max_components: the highest order tried (at least 1; orders with 2·k ≥ n samples are
        not tried). Orders are tried from 1 upwards until two in a row have not lowered
        the criterion.
    sigma: noise standard deviation, one number or one per sample. Per-sample values
        weight the residual by 1/sigma; either way the standard errors are scaled by
        sigma instead of the residual variance. None: estimated from the residual.
    criterion: "bic" (utils.bic) or "aic" (utils.aic), with 2 parameters per component.
    method: the scipy.optimize.least_squares method of the rate refinement. "auto":
        Levenberg-Marquardt ("lm"), with a rate that ends outside the resolvable range
        (widened a hundredfold) held at its edge; "trf" and "dogbox": bounded to that
        range; "lm": unbounded.

    Fewer than 4 samples (among those with t ≠ 0), negative times, or t and f of different
    lengths raise the errors of `decompose`; a signal in which neither decomposition finds
    anything (an all-zero signal) gives an empty result of order 0.
    """
    if criterion not in ("bic", "aic"):
        raise ValueError(f"quandrel.fit: criterion must be 'bic' or 'aic', not {criterion!r}")
    if method not in ("auto", "trf", "dogbox", "lm"):
        raise ValueError(f"quandrel.fit: method must be 'auto', 'trf', 'dogbox' or 'lm', not {method!r}")
    k_max = operator.index(max_components)
    if k_max < 1:
        raise ValueError("quandrel.fit: max_components must be at least 1")
    tv, fv = _as_vector(t), _as_vector(f)
    if tv.size != fv.size:
        _q.decompose(tv, fv)  # raises the decomposition's own length error
        raise ValueError("quandrel::decompose: need at least 4 (t,f) pairs")
    n = tv.size

    cfg = _q.DecomposeConfig()
    cfg.use_aic = False
    weights = np.ones(n)
    noise_given: float | None = None
    if sigma is not None:
        sig = _as_vector(sigma)
        if sig.size not in (1, n) or not np.all(np.isfinite(sig)) or not np.all(sig > 0):
            raise ValueError("quandrel.fit: sigma must be one positive number or one per sample")
        if np.ndim(sigma) == 0:
            noise_given = float(sig[0])
            cfg.noise_sigma = noise_given
        else:
            # Per-sample noise weights each residual by 1/sigma_i.
            weights = np.broadcast_to(1.0 / sig, (n,)).copy()

    order = np.argsort(tv, kind="stable")
    ts, fs, ws = tv[order], fv[order], weights[order]
    nonzero = ts != 0
    wavelet = _q.decompose(ts[nonzero], fs[nonzero], cfg)
    deflated = _q.decompose_deflate(ts[nonzero], fs[nonzero], cfg, max_components=k_max)
    seeds = _seed_rates(deflated, wavelet)
    if not seeds:
        return _empty(fv, criterion, {})

    # The rates the sampling resolves, as in the deflation: a quarter of the shortest
    # positive time to four times the longest.
    t_pos = ts[ts > 0]
    lam_lo = max(1e-6, 0.25 / float(t_pos.max()))
    lam_hi = 4.0 / float(t_pos.min())
    grid = _grid(lam_lo, lam_hi)
    bounds = (lam_lo / 100.0, lam_hi * 100.0)

    proj = _Projection(ts, fs, ws)
    floor = n * (_ROUNDING_ULPS * _EPS * float(np.max(np.abs(ws * fs)))) ** 2
    fits: dict[int, _OrderFit] = {}
    criteria: dict[int, float] = {}
    previous: _OrderFit | None = None
    for k in range(1, min(k_max, (n - 1) // 2) + 1):
        best: _OrderFit | None = None
        found: list[float] = []
        for start in _starts(k, seeds, grid, previous, proj)[:_REFINED_STARTS]:
            cand = _refine(proj, start, bounds, method)
            if not math.isfinite(cand.rss):
                continue
            if best is None or cand.rss < best.rss:
                best = cand
            found.append(cand.rss)
            # Two starts that reach the same least residual (or one that reaches the
            # rounding floor) mark the minimum of this order: more starts would only
            # find it again.
            if sum(r <= best.rss * (1 + _SAME_MINIMUM) + floor for r in found) >= 2 or best.rss <= floor:
                break
        if best is None:
            break
        fits[k] = previous = best
        criteria[k] = _criterion_value(criterion, best.rss, n, 2 * k, floor)
        # Orders are tried upwards until two in a row have not bettered the criterion.
        if k >= min(criteria, key=lambda j: (criteria[j], j)) + 2:
            break

    if not fits:
        return _empty(fv, criterion, criteria)
    chosen = min(criteria, key=lambda k: (criteria[k], k))
    best = fits[chosen]

    total = float(np.sum(np.abs(best.amplitudes)))
    rank = np.argsort(-np.abs(best.amplitudes), kind="stable")
    amps, rates = best.amplitudes[rank], best.rates[rank]
    components = []
    for a, lam in zip(amps, rates, strict=True):
        c = _q.ExponentialComponent()
        c.amplitude = float(a)
        c.rate = float(lam)
        c.decay_time = 1.0 / float(lam)
        c.log_time = math.log(c.decay_time)
        c.significance = abs(float(a)) / total if total > 0 else 0.0
        components.append(c)

    dof = n - 2 * chosen
    if noise_given is not None:
        scale2 = noise_given**2
        noise = noise_given
    elif sigma is not None:
        scale2, noise = 1.0, math.nan
    else:
        scale2 = best.rss / dof
        noise = math.sqrt(scale2)
    cov, amp_err, rate_err = _standard_errors(ts, ws, amps, rates, scale2)
    model = np.asarray(_q.reconstruct(components, tv), dtype=np.float64)
    return FitResult(components, amp_err, rate_err, cov, fv - model, chosen, criterion, criteria, best.rss, noise)
