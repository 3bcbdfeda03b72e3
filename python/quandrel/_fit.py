"""Sums of decays fitted to measured samples, with the number of decays chosen among
the models the data determine.

The model is f(t) = Σ_j A_j·e^(−λ_j·t) + b, every λ_j > 0, with an optional background
b (fitted or fixed); with an instrument response (IRF) on uniform bins, each decay is
integrated over its bin and convolved with the IRF, optionally shifted by a fitted
fraction of a bin. The native engine (`quandrel._engine.fit_decays`) refines every
model: variable projection with Levenberg–Marquardt for Gaussian noise, Poisson
maximum likelihood (the deviance) for counts.

The roles are in their own modules: `_problem` checks the arguments and holds the
window's samples, `_order` searches and chooses the order, `_doubts` finds what to
warn of, `_result` assembles `FitResult`, `_report` writes its text and JSON.
"""

from typing import Any, SupportsIndex

import numpy.typing as npt

from ._doubts import FitWarning
from ._irf import check_irf_background
from ._order import search_orders
from ._problem import (
    Criterion,
    Method,
    NoiseModel,
    check_background,
    check_choice,
    check_counts,
    check_irf,
    check_order,
    check_samples,
    check_sigma,
    check_window,
    make_problem,
)
from ._report import format_with_error, json_safe
from ._result import FitResult, _result

__all__ = ["Criterion", "FitResult", "FitWarning", "Method", "NoiseModel", "fit", "format_with_error", "json_safe"]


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
    irf: Any = None,
    irf_shift: bool = False,
    irf_background: float | str | None = None,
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
    irf, irf_shift: an instrument response; each decay is then integrated over its bins
        and convolved with the IRF, and the rise is fitted with the decay. t are then the
        bin start times of uniform bins: times within 1 % of a bin of the least-squares
        grid through them (text exports, float32 times) stand for that grid. The IRF is
        one value per sample of t, a pair (times, values) on its own uniform bins, or a
        decay read from a file (`quandrel.io.Decay`; a `read_flim` stack is summed); on
        its own bins it is summed onto the bins of t when they are whole multiples of
        its bins, else integrated onto them as a histogram. irf_shift=True also fits a
        shift of the IRF (time units, sub-bin by linear interpolation).
    irf_background: None (the IRF as given), "auto" (its baseline, the mean of its bins
        before the rise, subtracted) or a number subtracted from every IRF bin (on its
        own bins); what falls below zero is set to zero.

    An order is a candidate only when the data determine it: finite standard errors,
    every |A_j| at least twice its standard error, no two rates within their combined
    standard errors, no rate faster than the sampling resolves and, with a background,
    none slower than ten window lengths. The reasons for each excluded order are in
    `FitResult.rejected`; doubts about the result are issued as `FitWarning` and kept in
    `FitResult.warnings`.
    """
    caller = "quandrel.fit"
    check_choice(caller, "criterion", criterion, Criterion)
    check_choice(caller, "noise", noise, NoiseModel)
    check_choice(caller, "method", method, Method)
    k_max = check_order(caller, "max_components", max_components)
    k_fixed = None if n_components is None else check_order(caller, "n_components", n_components)
    tv, fv = check_samples(caller, t, f)
    sig_all = check_sigma(caller, sigma, noise, tv.size)
    check_counts(caller, fv, noise)
    bg = check_background(caller, background)
    irf_bg = check_irf_background(caller, irf_background)
    source = check_irf(caller, irf, irf_shift, irf_bg, tv)
    inside = check_window(caller, tv, t_range, source is not None)
    problem = make_problem(caller, tv, fv, sig_all, inside, noise, bg, source, irf_bg, irf_shift)
    sigma_estimated = sig_all is None and noise == "gaussian"

    if k_fixed is not None and problem.parameters(k_fixed) >= problem.n:
        most = (problem.n - 1 - problem.parameters(0)) // 2
        raise ValueError(
            f"{caller}: n_components={k_fixed} needs {problem.parameters(k_fixed)} parameters, and "
            f"{problem.n} samples fitted determine fewer (at most {max(most, 0)} components)"
        )
    found = search_orders(problem, criterion, k_max, k_fixed, sigma_estimated)
    return _result(
        tv, fv, sig_all, problem, found.fits.get(found.chosen), found.chosen, criterion, found.criteria,
        found.rejected, found.notes, sigma_estimated,
    )
