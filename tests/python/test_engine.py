"""The native fitting engine quandrel._engine: model, fits against slow SciPy
references, global analysis, thread invariance, statuses and argument checks."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from scipy import optimize

from quandrel import _engine as E
from quandrel import _layout as layout

# Lifetime-imaging grid: 256 bins over 12.5 ns (shortened where a slow
# reference has to run), decays of 0.4 and 2.5 ns.
RATES = 1.0 / np.array([0.4, 2.5])


def bins(n, width=12.5 / 256, start=0.0):
    return start + width * np.arange(n)


def measured_irf(t, centre=1.0, fwhm=0.25, tail=0.03):
    """A Gaussian of the given FWHM with a small exponential tail, as instruments record."""
    width = t[1] - t[0]
    mid = t + width / 2
    sigma = fwhm / (2 * np.sqrt(2 * np.log(2)))
    g = np.exp(-0.5 * ((mid - centre) / sigma) ** 2) + tail * np.exp(-(mid - centre) / 0.5) * (mid > centre)
    return g / g.sum()


def deviance(y, mu):
    ratio = np.where(y > 0, y, 1.0) / mu
    return 2 * np.sum(mu - y + np.where(y > 0, y * np.log(ratio), 0.0))


# ---------------------------------------------------------------- model


def direct_binned_irf_column(t, rate, irf, shift):
    """(1/Delta) int_bin (g_delta * exp(-rate .))(t) dt by quadrature: g_delta is the
    unit-sum IRF moved by `shift` with linear interpolation between bins, taken as a
    density g_k/Delta on bin k; the inner convolution integral is closed-form. Within
    one bin the integrand is analytic, so 24-point Gauss-Legendre is exact to rounding."""
    width = t[1] - t[0]
    n = len(t)
    s = shift / width
    whole = int(np.floor(s))
    frac = s - whole
    padded = np.concatenate([np.zeros(n + 2), irf, np.zeros(n + 2)])
    src = np.arange(n) - whole + n + 2
    g = (1 - frac) * padded[src] + frac * padded[src - 1]

    def response(x):  # convolution at the times x (array) measured from times[0]
        total = np.zeros_like(x)
        for k in range(n):
            lo, hi = np.minimum(k * width, x), np.minimum((k + 1) * width, x)
            total += g[k] / width * (np.exp(-rate * (x - hi)) - np.exp(-rate * (x - lo))) / rate
        return total

    # Composite rule: pieces no longer than 2/rate resolve the boundary layer.
    pieces = max(1, int(np.ceil(rate * width / 2)))
    nodes, weights = np.polynomial.legendre.leggauss(24)
    u = ((np.arange(pieces)[:, None] + (nodes[None, :] + 1) / 2) / pieces).ravel()
    w = np.tile(weights / 2 / pieces, pieces)
    return np.array([np.sum(w * response((i + u) * width)) for i in range(n)])


@pytest.mark.parametrize("rate", [1e-4, 0.5, 40.0, 3e3], ids=["tiny-x", "moderate", "large-x", "huge-x"])
@pytest.mark.parametrize("shift", [0.0, 0.0137, -0.06], ids=["unshifted", "sub-bin", "minus-bins"])
def test_binned_irf_basis_matches_direct_integration(rate, shift):
    # x = rate * width spans 5e-6 .. 150: the series and the closed forms of the
    # bin factors. The recursion loses a few ulps per bin.
    t = bins(24, width=0.05)
    irf = measured_irf(t, centre=0.4, fwhm=0.15)
    columns, _, _ = E.basis(t, np.array([rate]), binned=True, irf=irf, shift=shift)
    expected = direct_binned_irf_column(t, rate, irf, shift)
    np.testing.assert_allclose(columns[:, 0], expected, rtol=1e-10, atol=1e-14 * expected.max())


@pytest.mark.parametrize(
    "kwargs",
    [dict(binned=False), dict(binned=True), dict(binned=True, irf="irf", shift=0.021)],
    ids=["points", "bins", "bins-irf"],
)
def test_basis_derivatives_match_central_differences(kwargs):
    t = bins(64, width=0.1, start=0.0 if "irf" in kwargs else 0.7)
    if kwargs.get("irf") == "irf":
        kwargs = dict(kwargs, irf=measured_irf(t))
    rates = np.array([0.6, 3.0])
    cols, d_rate, d_shift = E.basis(t, rates, **kwargs)
    # Central differences: error h^2/6 |c'''| ~ 1e-8 relative at h = 1e-4 (1e-5 for delta).
    for j in range(2):
        h = 1e-4 * rates[j]
        up, down = rates.copy(), rates.copy()
        up[j] += h
        down[j] -= h
        fd = (E.basis(t, up, **kwargs)[0][:, j] - E.basis(t, down, **kwargs)[0][:, j]) / (2 * h)
        np.testing.assert_allclose(d_rate[:, j], fd, rtol=1e-6, atol=1e-7 * np.abs(fd).max())
    if "irf" in kwargs:
        h = 1e-5  # inside one bin (0.021 +- h): the interpolation is linear there
        fd = (E.basis(t, rates, **dict(kwargs, shift=kwargs["shift"] + h))[0]
              - E.basis(t, rates, **dict(kwargs, shift=kwargs["shift"] - h))[0]) / (2 * h)
        np.testing.assert_allclose(d_shift, fd, rtol=1e-6, atol=1e-7 * np.abs(fd).max())
    else:
        assert not d_shift.any()


def test_evaluate_points_and_bins_closed_forms():
    t = np.array([2.0, 0.0, 0.5, 7.0])  # any order, includes 0
    rates, amps = np.array([0.3, 2.0]), np.array([1.5, -0.25])
    exact = amps[0] * np.exp(-rates[0] * t) + amps[1] * np.exp(-rates[1] * t) + 0.125
    np.testing.assert_allclose(E.evaluate(t, rates, amps, background=0.125), exact, rtol=1e-15)
    tb = bins(8, width=0.25, start=3.0)
    mean = lambda r: (np.exp(-r * tb) - np.exp(-r * (tb + 0.25))) / (r * 0.25)  # noqa: E731
    np.testing.assert_allclose(E.evaluate(tb, rates, amps, binned=True),
                               amps[0] * mean(rates[0]) + amps[1] * mean(rates[1]), rtol=1e-13)


@pytest.mark.parametrize("background", ["none", "fit", "fixed"])
def test_project_is_the_weighted_linear_least_squares(background):
    t = bins(40, width=0.1, start=1.0)
    rng = np.random.default_rng(12)
    y = E.evaluate(t, RATES, np.array([3.0, 2.0]), background=0.4) + rng.normal(0, 0.01, t.size)
    w = rng.uniform(0.5, 2.0, t.size)
    amps, b, rss = E.project(y, t, RATES, background=background, background_value=0.4, weights=w)
    cols = np.exp(-np.outer(t, RATES))
    target = y - (0.4 if background == "fixed" else 0.0)
    if background == "fit":
        cols = np.column_stack([cols, np.ones_like(t)])
    coef, *_ = np.linalg.lstsq(cols * w[:, None], target * w, rcond=None)
    # A 40 x 3 problem of condition ~1e3: both solutions agree to ~1e-12 relative.
    np.testing.assert_allclose(amps, coef[:2], rtol=1e-10)
    assert b == (pytest.approx(coef[2], rel=1e-10) if background == "fit" else (0.4 if background == "fixed" else 0))
    assert rss == pytest.approx(np.sum((w * (target - cols @ coef)) ** 2), rel=1e-9)


# ---------------------------------------------------------------- fits against SciPy


def model_values(p, t, k, kwargs, background):
    """Model at p = (A_1, ln lambda_1, ..., b[, delta]): log rates keep SciPy's steps admissible."""
    rates, amps = np.exp(p[1:2 * k:2]), p[0:2 * k:2]
    b = p[2 * k] if background else 0.0
    shift = p[-1] if kwargs.get("fit_shift") else kwargs.get("shift", 0.0)
    return E.evaluate(t, rates, amps, background=b, binned=kwargs.get("binned", False),
                      irf=kwargs.get("irf"), shift=shift)


def with_rates(p, k):
    q = np.array(p, dtype=float)
    q[1:2 * k:2] = np.exp(q[1:2 * k:2])
    return q


def in_units_of_sigma(result, pixel, reference, cov):
    """Largest difference between the engine's parameters of one pixel and a
    reference vector, in units of the engine's standard errors."""
    k = result.amplitudes.shape[1]
    ours = np.empty(2 * k)
    ours[0::2] = result.amplitudes[pixel]
    ours[1::2] = np.atleast_2d(result.rates)[pixel if np.ndim(result.rates) == 2 else 0]
    m = cov.shape[0]
    extra = []
    if "background" in result.parameter_names:
        extra.append(result.background[pixel])
    if m > 2 * k + len(extra):
        extra.append(np.atleast_1d(result.shift)[pixel if np.ndim(result.shift) else 0])
    ours = np.concatenate([ours, extra])
    return np.max(np.abs(ours - reference) / np.sqrt(np.diag(cov)))


CASES = {
    "points-late-window": dict(times=bins(80, width=0.1, start=3.0), kwargs=dict(), background=True),
    "bins": dict(times=bins(96), kwargs=dict(binned=True), background=True),
    "bins-irf-shift": dict(times=bins(96), kwargs=dict(binned=True, irf="irf", fit_shift=True, shift=0.0),
                           background=True),
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request):
    c = dict(CASES[request.param])
    t = c["times"]
    kwargs = dict(c["kwargs"])
    if kwargs.get("irf") == "irf":
        kwargs["irf"] = measured_irf(t)
    rng = np.random.default_rng(7)
    truth = dict(shift=0.017) if kwargs.get("fit_shift") else {}
    amps = np.array([[600.0, 400.0], [300.0, 700.0], [200.0, 150.0]])
    if not kwargs.get("binned"):
        amps = amps * np.exp(RATES * t.min())  # about 1000 at the first sample
    mu = np.array([E.evaluate(t, RATES, a, background=2.0, binned=kwargs.get("binned", False),
                              irf=kwargs.get("irf"), **truth) for a in amps])
    data = rng.poisson(mu).astype(float)
    return t, kwargs, data, amps


def test_gaussian_fit_matches_scipy_least_squares(case):
    t, kwargs, data, amp_truth = case
    res = E.fit_decays(data, t, RATES * 1.3, background="fit", **kwargs)
    assert (res.status == E.OK).all() and res.converged.all()
    k = 2
    for p, y in enumerate(data):
        # SciPy starts from the truth, the engine from rates 30 % off.
        x0 = np.r_[amp_truth[p, 0], np.log(RATES[0]), amp_truth[p, 1], np.log(RATES[1]), 2.0]
        if kwargs.get("fit_shift"):
            x0 = np.r_[x0, 0.017]
        ref = optimize.least_squares(lambda q: model_values(q, t, k, kwargs, True) - y, x0, method="lm",
                                     xtol=1e-15, ftol=1e-15, gtol=1e-15, x_scale="jac")
        ref.x = with_rates(ref.x, k)
        # Both stop within ~1e-10 of the objective's minimum, i.e. ~1e-4 standard
        # errors away from it; the covariances agree to the same order.
        assert in_units_of_sigma(res, p, ref.x, res.covariance[p]) < 1e-3
        assert res.objective[p] == pytest.approx(2 * ref.cost, rel=1e-9)
        # Covariance (J^T J)^-1 assembled in NumPy from the analytic basis derivatives.
        jac = analytic_jacobian(res, p, t, kwargs)
        np.testing.assert_allclose(res.covariance[p], np.linalg.inv(jac.T @ jac), rtol=1e-7)


def analytic_jacobian(res, p, t, kwargs):
    """d mu / d (A_1, lambda_1, A_2, lambda_2, b[, delta]) at pixel p's fit."""
    rates, amps = res.rates[p], res.amplitudes[p]
    shift = res.shift[p] if kwargs.get("fit_shift") else kwargs.get("shift", 0.0)
    cols, d_rate, d_shift = E.basis(t, rates, binned=kwargs.get("binned", False), irf=kwargs.get("irf"),
                                    shift=shift)
    columns = [cols[:, 0], amps[0] * d_rate[:, 0], cols[:, 1], amps[1] * d_rate[:, 1], np.ones_like(t)]
    if kwargs.get("fit_shift"):
        columns.append(d_shift @ amps)
    return np.column_stack(columns)


def test_poisson_fit_matches_scipy_minimize_on_the_deviance():
    t = bins(128, start=0.0)
    irf = measured_irf(t)
    rng = np.random.default_rng(11)
    y = rng.poisson(E.evaluate(t, RATES, np.array([60.0, 40.0]), background=0.5, binned=True, irf=irf)).astype(float)
    res = E.fit_decays(y[None], t, RATES * 0.8, binned=True, irf=irf, background="fit", noise="poisson")
    assert res.status[0] == E.OK

    def objective(q):
        if np.any(q[[1, 3]] <= 0):
            return np.inf
        mu = E.evaluate(t, q[[1, 3]], q[[0, 2]], background=q[4], binned=True, irf=irf)
        return deviance(y, mu) if np.all(mu > 0) else np.inf

    x0 = np.r_[50.0, RATES[0] * 0.8, 50.0, RATES[1] * 0.8, 1.0]
    ref = optimize.minimize(objective, x0, method="Nelder-Mead",
                            options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000, maxfev=40000))
    ref = optimize.minimize(objective, ref.x, method="Nelder-Mead",
                            options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000, maxfev=40000))
    assert res.objective[0] <= ref.fun + 1e-9 * ref.fun
    # Nelder-Mead stops ~1e-5 standard errors from the minimum at these tolerances.
    assert in_units_of_sigma(res, 0, ref.x, res.covariance[0]) < 1e-2
    # Pearson chi^2 and the inverse Fisher information at the optimum.
    mu = E.evaluate(t, res.rates[0], res.amplitudes[0], background=res.background[0], binned=True, irf=irf)
    assert res.chi2[0] == pytest.approx(np.sum((y - mu) ** 2 / mu), rel=1e-12)
    cols, d_rate, _ = E.basis(t, res.rates[0], binned=True, irf=irf)
    jac = np.column_stack([cols[:, 0], res.amplitudes[0, 0] * d_rate[:, 0],
                           cols[:, 1], res.amplitudes[0, 1] * d_rate[:, 1], np.ones_like(t)])
    fisher = jac.T @ (jac / mu[:, None])
    np.testing.assert_allclose(res.covariance[0], np.linalg.inv(fisher), rtol=1e-8, atol=0)


def test_maximum_likelihood_beats_least_squares_at_low_counts():
    # At ~100 counts the peak, unit-weight least squares is no longer efficient.
    t = bins(256)
    rng = np.random.default_rng(5)
    mu = E.evaluate(t, RATES, np.array([49.0, 49.0]), background=2.0 / 10, binned=True)
    data = rng.poisson(mu, size=(300, t.size)).astype(float)
    spread = {}
    for noise in ("gaussian", "poisson"):
        res = E.fit_decays(data, t, RATES, binned=True, background="fit", noise=noise)
        tau = 1 / res.rates[res.status == E.OK]
        q75, q25 = np.percentile(tau, [75, 25], axis=0)
        spread[noise] = q75 - q25
    assert (spread["poisson"] < spread["gaussian"]).all()


def test_irf_decay_with_late_times_recovers_lifetimes_and_shift():
    # Poisson data convolved with a measured-looking IRF, bins that start at 5 ns.
    t = bins(256, start=5.0)
    irf = measured_irf(t, centre=6.0)
    rng = np.random.default_rng(3)
    truth = np.array([500.0, 500.0])
    data = rng.poisson(E.evaluate(t, RATES, truth, background=2.0, binned=True, irf=irf, shift=0.03),
                       size=(40, t.size)).astype(float)
    res = E.fit_decays(data, t, RATES * 1.2, binned=True, irf=irf, fit_shift=True, background="fit",
                       noise="poisson")
    assert (res.status == E.OK).all()
    # 40 pixels: the medians lie within a few standard errors / sqrt(40) of the truth.
    sigma = np.sqrt(np.median(res.covariance[:, [1, 3, 5], [1, 3, 5]], axis=0))
    assert np.all(np.abs(np.median(res.rates, 0) - RATES) < 4 * sigma[:2])
    assert abs(np.median(res.shift) - 0.03) < 4 * sigma[2]


def test_shifting_point_times_rescales_amplitudes_only():
    t = bins(60, width=0.1)
    rng = np.random.default_rng(9)
    y = rng.normal(E.evaluate(t, RATES, np.array([5.0, 3.0]), background=0.1), 0.01)[None]
    base = E.fit_decays(y, t, RATES, background="fit")
    later = E.fit_decays(y, t + 40.0, RATES, background="fit")
    # Same local problem to rounding: rates, errors and objective agree to ~1e-12.
    np.testing.assert_allclose(later.rates, base.rates, rtol=1e-11)
    np.testing.assert_allclose(later.objective, base.objective, rtol=1e-10)
    np.testing.assert_allclose(later.amplitudes, base.amplitudes * np.exp(base.rates * 40.0), rtol=1e-10)
    var_rate = lambda r: r.covariance[0, [1, 3], [1, 3]]  # noqa: E731
    np.testing.assert_allclose(var_rate(later), var_rate(base), rtol=1e-9)


# ---------------------------------------------------------------- global analysis


@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_global_fit_matches_stacked_scipy_reference(noise):
    t = bins(48, width=0.2)
    irf = measured_irf(t, centre=1.5)
    rng = np.random.default_rng(21)
    amps = rng.uniform(100, 400, size=(4, 2))
    data = np.array([rng.poisson(E.evaluate(t, RATES, a, background=1.0, binned=True, irf=irf, shift=0.04))
                     for a in amps]).astype(float)
    kw = dict(binned=True, irf=irf, fit_shift=True, background="fit")
    res = E.fit_decays(data, t, RATES * 1.2, shared=True, noise=noise, **kw)
    assert (res.status == E.OK).all()

    def pixel_mu(q, p):
        return E.evaluate(t, q[:2], q[3 + 3 * p:5 + 3 * p], background=q[5 + 3 * p], binned=True, irf=irf,
                          shift=q[2])

    def residual(q):
        return np.concatenate([pixel_mu(q, p) - data[p] for p in range(len(data))])

    x0 = np.r_[RATES * 1.2, 0.0, np.column_stack([amps, np.ones(4)]).ravel()]
    if noise == "gaussian":
        ref = optimize.least_squares(residual, x0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, x_scale="jac")
        x = ref.x
        assert res.objective.sum() == pytest.approx(2 * ref.cost, rel=1e-9)
    else:
        # Deviance residuals sign(y - mu) sqrt(d_i): their sum of squares is the deviance.
        def deviance_residuals(z):  # z: ln lambda_1, ln lambda_2, then as x
            q = np.r_[np.exp(z[:2]), z[2:]]
            out = []
            for p in range(len(data)):
                y, mu = data[p], pixel_mu(q, p)
                d = 2 * (mu - y + np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0))
                out.append(np.sign(y - mu) * np.sqrt(np.maximum(d, 0.0)))
            return np.concatenate(out)

        truth = np.r_[np.log(RATES), 0.04, np.column_stack([amps, np.ones(4)]).ravel()]
        z = optimize.least_squares(deviance_residuals, truth, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                                   x_scale="jac").x
        x = np.r_[np.exp(z[:2]), z[2:]]
        assert res.objective.sum() == pytest.approx(np.sum(deviance_residuals(z) ** 2), rel=1e-9)
    sigma = np.sqrt(np.diag(res.shared_covariance))
    # Both converged to ~1e-10 of the objective: ~1e-4 standard errors apart.
    np.testing.assert_array_less(np.abs(np.r_[res.rates, res.shift] - x[:3]), 1e-3 * sigma)
    # The shared block is the same in every pixel's covariance; the per-pixel blocks
    # come from the full inverse of the stacked information matrix.
    cols, d_rate, d_shift = E.basis(t, res.rates, binned=True, irf=irf, shift=res.shift)
    P = len(data)
    jac = np.zeros((P * t.size, 3 + 3 * P))
    mus = []
    for p in range(P):
        a = res.amplitudes[p]
        rows = slice(p * t.size, (p + 1) * t.size)
        jac[rows, 0] = a[0] * d_rate[:, 0]
        jac[rows, 1] = a[1] * d_rate[:, 1]
        jac[rows, 2] = d_shift @ a
        jac[rows, 3 + 3 * p:5 + 3 * p] = cols
        jac[rows, 5 + 3 * p] = 1.0
        mus.append(cols @ a + res.background[p])
    w2 = 1.0 / np.concatenate(mus) if noise == "poisson" else np.ones(P * t.size)
    full = np.linalg.inv(jac.T @ (jac * w2[:, None]))
    np.testing.assert_allclose(res.shared_covariance, full[:3, :3], rtol=1e-7)
    for p in range(P):
        order = [3 + 3 * p, 0, 4 + 3 * p, 1, 5 + 3 * p, 2]
        np.testing.assert_allclose(res.covariance[p], full[np.ix_(order, order)], rtol=1e-6,
                                   atol=1e-9 * np.abs(full[np.ix_(order, order)]).max())


# ---------------------------------------------------------------- threads


@pytest.mark.parametrize("shared", [False, True], ids=["per-pixel", "global"])
@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_results_are_bit_identical_for_any_thread_count(shared, noise):
    t = bins(128)
    irf = measured_irf(t)
    rng = np.random.default_rng(4)
    data = rng.poisson(E.evaluate(t, RATES, np.array([300.0, 300.0]), background=2.0, binned=True, irf=irf),
                       size=(37, t.size)).astype(float)
    runs = [E.fit_decays(data, t, RATES * 1.1, binned=True, irf=irf, fit_shift=True, background="fit",
                         noise=noise, shared=shared, threads=n) for n in (1, 2, 5)]
    for other in runs[1:]:
        for key in E.FitRecord.FIELDS:
            got, want = getattr(other, key), getattr(runs[0], key)
            assert (got is None) == (want is None), key
            if want is not None:
                np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=key)


@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_per_pixel_blocks_give_the_same_bits_whatever_thread_takes_them(noise):
    # Threads take blocks of pixels as they come free, so each thread's scratch sees
    # another sequence of pixels from run to run: easy and hard pixels, failures
    # (all zero, NaN, below the threshold, a spike) interleaved, enough of them for
    # many blocks per thread. Nothing one pixel leaves in the scratch may reach the next.
    t = bins(96)
    rng = np.random.default_rng(21)
    counts = rng.choice([5.0, 40.0, 400.0, 3000.0], size=300)
    mu = E.evaluate(t, RATES, np.array([1.0, 1.0]), background=0.0, binned=True)
    data = rng.poisson(counts[:, None] * mu / mu.sum() + 1.0).astype(float)
    data[7] = 0.0
    data[50, 10] = np.nan
    data[120, 30] = 1e6
    data[200:210] = 0.0
    starts = RATES * rng.uniform(0.7, 1.4, size=(300, 2))
    runs = [E.fit_decays(data, t, starts, binned=True, background="fit", noise=noise, min_counts=3.0,
                         model_values=True, threads=n) for n in (1, 2, 3, 7)]
    assert len(set(runs[0].status.tolist())) >= 3  # the mix of outcomes the test is about
    for n, other in zip((2, 3, 7), runs[1:]):
        for key in E.FitRecord.FIELDS:
            got, want = getattr(other, key), getattr(runs[0], key)
            assert (got is None) == (want is None), key
            if want is not None:
                np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=f"{key}, {n} threads")


def test_per_pixel_weights_and_rates_match_single_pixel_calls():
    t = bins(64)
    rng = np.random.default_rng(13)
    data = rng.poisson(E.evaluate(t, RATES, np.array([200.0, 300.0]), background=2.0, binned=True),
                       size=(3, 64)).astype(float)
    weights = 1.0 / np.sqrt(np.maximum(data, 1.0))
    starts = RATES * np.array([[1.1], [0.9], [1.3]])
    batch = E.fit_decays(data, t, starts, binned=True, background="fit", weights=weights)
    for p in range(3):
        one = E.fit_decays(data[p:p + 1], t, starts[p], binned=True, background="fit", weights=weights[p])
        for key in ("rates", "amplitudes", "covariance", "objective"):
            np.testing.assert_array_equal(getattr(batch, key)[p], getattr(one, key)[0], err_msg=key)


# ---------------------------------------------------------------- statuses


def test_failing_pixels_are_recorded_and_the_rest_kept():
    t = bins(64)
    rng = np.random.default_rng(8)
    good = rng.poisson(E.evaluate(t, RATES, np.array([300.0, 300.0]), background=2.0, binned=True)).astype(float)
    data = np.array([good, good, good, np.zeros_like(good)])
    data[1, 5] = np.nan
    res = E.fit_decays(data, t, RATES, binned=True, background="fit", min_counts=10.0, noise="poisson")
    assert res.status.tolist() == [E.OK, E.NON_FINITE, E.OK, E.BELOW_THRESHOLD]
    assert [E.STOP_NAMES[int(c)] for c in res.stop[[1, 3]]] == ["not iterated"] * 2
    for p in (1, 3):
        assert np.isnan(res.rates[p]).all() and np.isnan(res.covariance[p]).all()
        assert not res.converged[p]
    np.testing.assert_array_equal(res.rates[0], res.rates[2])
    alone = E.fit_decays(good[None], t, RATES, binned=True, background="fit", noise="poisson")
    np.testing.assert_array_equal(alone.rates[0], res.rates[0])


def test_too_few_samples():
    t = bins(5)
    res = E.fit_decays(np.ones((1, 5)), t, RATES, binned=True, background="fit")
    assert res.status[0] == E.TOO_FEW and np.isnan(res.amplitudes).all()


def test_undetermined_rates_give_an_infinite_covariance():
    # All-zero data: amplitudes 0, so the rates leave the model unchanged.
    t = bins(64)
    res = E.fit_decays(np.zeros((1, 64)), t, RATES, binned=True)
    assert res.status[0] == E.SINGULAR
    assert np.isposinf(res.covariance[0]).all()


def test_amplitude_overflow_at_time_zero():
    t = bins(50, width=0.1, start=2000.0)
    y = E.evaluate(t - 2000.0, RATES, np.array([1.0, 1.0]))[None]
    res = E.fit_decays(y, t, RATES)
    assert res.status[0] == E.OVERFLOW
    assert np.isposinf(res.amplitudes[0]).all()
    np.testing.assert_allclose(res.rates[0], RATES, rtol=1e-8)


def test_status_constants():
    codes = [E.OK, E.NOT_CONVERGED, E.SINGULAR, E.NON_FINITE, E.TOO_FEW, E.BELOW_THRESHOLD, E.OVERFLOW,
             E.INVALID_START, E.RATE_ZERO]
    assert codes == list(range(9))
    # Every code has its one name, from the engine's table.
    assert sorted(E.STATUS_NAMES) == codes
    assert E.STATUS_NAMES[E.OK] == "ok" and E.STATUS_NAMES[E.INVALID_START] == "invalid start"


def test_iteration_cap_reports_not_converged():
    t = bins(64)
    y = E.evaluate(t, RATES, np.array([300.0, 300.0]), binned=True)[None] + 1.0
    res = E.fit_decays(y, t, RATES * 3, binned=True, background="fit", max_iterations=1)
    assert res.status[0] == E.NOT_CONVERGED and not res.converged[0]
    assert res.iterations[0] == 1
    assert E.STOP_NAMES[int(res.stop[0])] == "iteration cap"


@given(
    values=st.lists(st.sampled_from([0.0, 1.0, 3.0, 1e3, 1e300, -5.0, np.nan, np.inf]), min_size=6, max_size=24),
    start=st.floats(1e-6, 1e6),
    noise=st.sampled_from(["gaussian", "poisson"]),
    shared=st.booleans(),
    irf=st.booleans(),
)
def test_any_data_gives_statuses_not_crashes(values, start, noise, shared, irf):
    # Degenerate, huge and non-finite samples: every pixel ends with a status, and
    # a result is finite exactly where the status says so.
    n = len(values) // 2
    data = np.array(values[:2 * n], dtype=float).reshape(2, n)
    if noise == "poisson":
        data = np.abs(data)
    t = bins(n)
    kwargs = dict(binned=True, irf=measured_irf(t, centre=t[n // 2]), fit_shift=True) if irf else {}
    res = E.fit_decays(data, t, np.array([start, start / 3]), background="fit", noise=noise, shared=shared,
                       **kwargs)
    assert set(res.status.tolist()) <= set(E.STATUS_NAMES)
    for p, code in enumerate(res.status):
        if code in (E.NON_FINITE, E.TOO_FEW, E.BELOW_THRESHOLD, E.INVALID_START):
            assert np.isnan(res.amplitudes[p]).all()


# ---------------------------------------------------------------- the record


@pytest.mark.parametrize(
    ("kwargs", "names"),
    [
        ({}, ["A1", "rate1", "A2", "rate2"]),
        ({"background": "fit"}, ["A1", "rate1", "A2", "rate2", "background"]),
        ({"fit_shift": True}, ["A1", "rate1", "A2", "rate2", "shift"]),
        ({"background": "fit", "fit_shift": True}, ["A1", "rate1", "A2", "rate2", "background", "shift"]),
        ({"background": "fit", "fit_shift": True, "shared": True},
         ["A1", "rate1", "A2", "rate2", "background", "shift"]),
    ],
    ids=["decays", "background", "shift", "both", "shared"],
)
def test_record_names_the_covariance_rows(kwargs, names):
    # The covariance's documented order, checked against the variances it should hold:
    # the rate rows carry the variance of the rates (from a fit per pixel, equal to
    # the diagonal of the shared block in a global fit), the background row that of b.
    t = bins(128)
    irf = measured_irf(t)
    rng = np.random.default_rng(21)
    data = rng.poisson(E.evaluate(t, RATES, np.array([400.0, 300.0]), background=3.0, binned=True, irf=irf,
                                  shift=0.02), size=(3, t.size)).astype(float)
    res = E.fit_decays(data, t, RATES * 1.2, binned=True, irf=irf, noise="poisson", **kwargs)
    assert list(res.parameter_names) == names
    # The Python readers of these rows find each parameter where the engine puts it.
    assert names[layout.amplitude_rows(2)] == ["A1", "A2"] and names[layout.rate_rows(2)] == ["rate1", "rate2"]
    fitted_background = kwargs.get("background") == "fit"
    if fitted_background:
        assert names[layout.background_row(2)] == "background"
    if kwargs.get("fit_shift"):
        assert names[layout.shift_row(2, fitted_background)] == "shift"
    m = len(names)
    assert res.covariance.shape == (3, m, m)
    assert (res.status == E.OK).all()
    shared = kwargs.get("shared", False)
    assert res.shared == shared
    if shared:
        q = 2 + kwargs.get("fit_shift", False)
        assert res.shared_covariance.shape == (q, q) and np.isfinite(res.total_chi2)
        for j in range(2):
            row = names.index(f"rate{j + 1}")
            np.testing.assert_allclose(res.covariance[:, row, row], res.shared_covariance[j, j], rtol=1e-12)
        assert res.rates.shape == (2,) and res.shift.shape == ()
    else:
        assert res.shared_covariance is None and np.isnan(res.total_chi2)
        assert res.rates.shape == (3, 2) and res.shift.shape == (3,)
        # The amplitude errors are the A rows' diagonal.
        for j in range(2):
            row = names.index(f"A{j + 1}")
            np.testing.assert_array_equal(res.amplitude_errors[:, j], np.sqrt(res.covariance[:, row, row]))
    if "background" in names:
        row = names.index("background")
        assert (res.covariance[:, row, row] > 0).all()


@pytest.mark.parametrize("shared", [False, True], ids=["per-pixel", "shared"])
def test_record_is_read_only_and_pickles_whole(shared):
    # fit_many's process pools and Dask workers send records back: every field must
    # survive, and stay read-only on the other side.
    import pickle

    t = bins(64)
    data = np.random.default_rng(22).poisson(
        E.evaluate(t, RATES, np.array([300.0, 300.0]), background=2.0, binned=True), size=(2, 64)).astype(float)
    res = E.fit_decays(data, t, RATES, binned=True, background="fit", noise="poisson", shared=shared,
                       model_values=True)
    back = pickle.loads(pickle.dumps(res))
    assert type(back) is E.FitRecord and repr(back) == repr(res)
    for key in E.FitRecord.FIELDS:
        got, want = getattr(back, key), getattr(res, key)
        assert (got is None) == (want is None), key
        if isinstance(want, np.ndarray):
            assert got.dtype == want.dtype and not got.flags.writeable, key
        if want is not None:
            np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=key)
    with pytest.raises(ValueError, match="read-only"):
        res.amplitudes[0, 0] = 1.0
    with pytest.raises(AttributeError):
        res.rates = np.zeros(2)  # type: ignore[misc]


def test_stop_names_and_converged_pixels_stop_by_a_convergence_rule():
    assert sorted(E.STOP_NAMES) == list(range(10))
    assert E.STOP_NAMES[0] == "not iterated"
    t = bins(64)
    data = np.random.default_rng(23).poisson(
        E.evaluate(t, RATES, np.array([300.0, 300.0]), background=2.0, binned=True), size=(6, 64)).astype(float)
    for noise in ("gaussian", "poisson"):
        res = E.fit_decays(data, t, RATES * 1.3, binned=True, background="fit", noise=noise)
        converging = {"exact fit", "gain below tolerance", "step below tolerance", "decrease below tolerance",
                      "gain below rounding", "damping limit"}
        assert res.converged.all()
        assert {E.STOP_NAMES[int(c)] for c in res.stop} <= converging


@pytest.mark.parametrize(
    ("k", "kwargs"),
    [(1, {}), (3, {}), (2, {"background": "fit"}), (2, {"background": "fixed"}), (2, {"fit_shift": True}),
     (2, {"background": "fit", "fit_shift": True})],
    ids=["one", "three", "background", "fixed-background", "shift", "both"],
)
def test_parameter_count_is_the_side_of_the_covariance(k, kwargs):
    # The count the Python layer uses (degrees of freedom, criteria) is the engine's layout.
    t = bins(64)
    irf = measured_irf(t) if kwargs.get("fit_shift") else None
    y = E.evaluate(t, RATES[:1].repeat(k) * (1 + np.arange(k)), np.full(k, 100.0), background=2.0, binned=True,
                   irf=irf)[None]
    extra = {"background_value": 2.0} if kwargs.get("background") == "fixed" else {}
    res = E.fit_decays(y, t, RATES[:1].repeat(k) * (1 + np.arange(k)), binned=True, irf=irf, **kwargs, **extra)
    m = E.parameter_count(k, **kwargs)
    assert res.covariance.shape[1:] == (m, m) and len(res.parameter_names) == m
    assert res.dof == t.size - m


def test_decay_components_follow_the_decay_model_rules():
    # A rate that is not positive has no finite decay time: +inf, and log time -inf
    # (the rule of the decay model, also for the components of a fit).
    decay_time, log_time, significance = E.decay_components(np.array([3.0, -1.0, 0.0, 2.0]),
                                                            np.array([2.0, 0.0, -1.0, np.nan]))
    np.testing.assert_array_equal(decay_time, [0.5, np.inf, np.inf, np.inf])
    np.testing.assert_array_equal(log_time, [np.log(0.5), -np.inf, -np.inf, -np.inf])
    np.testing.assert_allclose(significance, [0.5, 1 / 6, 0.0, 1 / 3], rtol=1e-15)
    # All amplitudes zero: no shares to give, each significance stays |A| = 0.
    np.testing.assert_array_equal(E.decay_components(np.zeros(2), np.ones(2))[2], [0.0, 0.0])
    with pytest.raises(ValueError, match=re.escape("quandrel._engine.decay_components: amplitudes and rates must")):
        E.decay_components(np.ones(2), np.ones(3))


def test_least_squares_weights_are_the_start_of_a_poisson_fit():
    # Neyman's weights 1/sqrt(max(y, 1)), from the noise table the engine starts a
    # Poisson fit with; Gaussian noise keeps the user's weights.
    y = np.array([0.0, 0.5, 1.0, 4.0, 100.0])
    np.testing.assert_array_equal(E.least_squares_weights(y, noise="poisson"), [1.0, 1.0, 1.0, 0.5, 0.1])
    assert E.least_squares_weights(y, noise="gaussian") is None
    with pytest.raises(ValueError, match=re.escape("quandrel._engine.least_squares_weights: noise must be")):
        E.least_squares_weights(y, noise="cauchy")


# ---------------------------------------------------------------- argument checks

T8 = bins(8)
Y8 = np.ones((2, 8))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((Y8, T8[:7], RATES), {}, "data must have as many samples per pixel as times"),
        ((Y8[0], T8, RATES), {}, "data must have shape (pixels, samples)"),
        ((Y8, T8, np.ones((3, 2))), {}, "rates must have shape (K,) or (pixels, K)"),
        ((Y8, T8, np.array([1.0, 0.0])), {}, "start rates must be positive and finite"),
        ((Y8, T8, RATES), dict(noise="normal"), "noise must be 'gaussian' or 'poisson', got 'normal'"),
        ((Y8, T8, RATES), dict(background="free"), "background must be 'none', 'fit' or 'fixed', got 'free'"),
        ((Y8, np.r_[0.0, 0.1, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], RATES), dict(binned=True),
         "bins must be uniform (times[i+1] - times[i] == times[1] - times[0])"),
        ((Y8, T8, RATES), dict(binned=True, irf=np.ones(7)), "irf must have the same length as times"),
        ((Y8, T8, RATES), dict(binned=True, irf=np.zeros(8)), "irf must not be all zeros"),
        ((Y8, T8, RATES), dict(binned=True, irf=-np.ones(8)), "irf must be finite and non-negative"),
        ((Y8, T8, RATES), dict(irf=np.ones(8)), "an IRF needs binned=True"),
        ((Y8, T8, RATES), dict(binned=True, fit_shift=True), "fit_shift=True needs an IRF"),
        ((-Y8, T8, RATES), dict(noise="poisson"), "noise='poisson' needs non-negative counts"),
        ((Y8, T8, RATES), dict(noise="poisson", weights=np.ones(8)), "weights apply to noise='gaussian' only"),
        ((Y8, T8, RATES), dict(weights=np.ones(7)), "weights must have shape (samples,) or (pixels, samples)"),
        ((Y8, T8, np.ones((2, 2))), dict(shared=True), "shared=True takes rates of shape (K,)"),
        ((Y8, T8, RATES), dict(max_iterations=0), "max_iterations must be at least 1"),
        ((Y8, T8 * np.nan, RATES), {}, "times must be finite"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_fit_decays_argument_errors(args, kwargs, message):
    with pytest.raises(ValueError, match=re.escape("quandrel._engine.fit_decays: " + message)):
        E.fit_decays(*args, **kwargs)


def test_evaluate_and_basis_argument_errors():
    with pytest.raises(ValueError, match=re.escape("quandrel._engine.evaluate: amplitudes and rates must have "
                                                   "the same length")):
        E.evaluate(T8, RATES, np.ones(3))
    with pytest.raises(ValueError, match=re.escape("quandrel._engine.basis: rates must be positive and finite")):
        E.basis(T8, np.array([-1.0]))


@pytest.mark.slow
def test_stub_matches_module():
    # python/quandrel/_engine.pyi against the built extension.
    allowlist = pathlib.Path(__file__).resolve().parents[2] / "stubs" / "engine_allowlist.txt"
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quandrel._engine", "--allowlist", str(allowlist)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------- fit window


def _window_image(pixels=3, seed=11, edge=(12, 241), shift=0.0):
    """Poisson decays convolved with an IRF on 256 bins whose edge bins are zeroed, as
    lifetime cameras record them: the window (edge) holds the only valid bins."""
    t = bins(256)
    irf = measured_irf(t, centre=1.2)
    rng = np.random.default_rng(seed)
    data = []
    for p in range(pixels):
        mu = E.evaluate(t, RATES, np.array([900.0, 1600.0]) * (1 + 0.2 * p), background=2.0, binned=True, irf=irf,
                        shift=shift)
        y = rng.poisson(mu).astype(float)
        y[: edge[0]] = 0.0
        y[edge[1]:] = 0.0
        data.append(y)
    return t, irf, np.array(data)


@pytest.mark.parametrize("shared", [False, True], ids=["per-pixel", "global"])
@pytest.mark.parametrize("noise", ["gaussian", "poisson"])
def test_window_ignores_every_sample_outside_it(shared, noise):
    # Whatever lies outside the window (zeroed bins, NaN, huge values), the fit is the
    # same to the bit: only the window enters the objective; the convolution still
    # runs from the first bin.
    t, irf, data = _window_image()
    kwargs = dict(binned=True, irf=irf, background="fit", noise=noise, shared=shared, window=(12, 241),
                  model_values=True)
    base = E.fit_decays(data, t, RATES * 1.2, **kwargs)
    spoiled = data.copy()
    spoiled[:, :12] = np.nan
    spoiled[:, 241:] = 1e9
    other = E.fit_decays(spoiled, t, RATES * 1.2, **kwargs)
    assert (base.status == E.OK).all()
    for key in ("rates", "amplitudes", "window_amplitudes", "covariance", "objective", "chi2", "model"):
        np.testing.assert_array_equal(getattr(base, key), getattr(other, key), err_msg=key)
    assert E.fit_decays(data, t, RATES * 1.2, **{**kwargs, "model_values": False}).model is None
    n_fitted = 241 - 12
    m = 2 * 2 + 1
    assert base.dof == (data.shape[0] * (n_fitted - 3) - 2 if shared else n_fitted - m)
    # One pixel's chi^2 against its own degrees of freedom: for counts, reduced chi^2
    # near 1 (least squares here assumes sigma = 1, so its chi^2 is the RSS).
    assert base.pixel_dof == n_fitted - (3 if shared else m)
    if noise == "poisson":
        assert np.all(np.abs(base.chi2 / base.pixel_dof - 1) < 0.3)
    if shared:
        assert base.total_chi2 == pytest.approx(base.chi2.sum(), rel=1e-14)


def test_window_with_irf_recovers_lifetimes_that_zeroed_bins_bias():
    t, irf, data = _window_image(pixels=1, seed=12)
    summed = data.sum(axis=0, keepdims=True)
    kwargs = dict(binned=True, irf=irf, background="fit", noise="poisson")
    windowed = E.fit_decays(summed, t, RATES * 1.2, window=(12, 241), **kwargs)
    whole = E.fit_decays(summed, t, RATES * 1.2, **kwargs)
    errors = np.sqrt(np.diagonal(windowed.covariance[0]))[[1, 3]]
    assert np.all(np.abs(windowed.rates[0] - RATES) < 3 * errors)
    # Over every bin the zeroed edges (seen as counts of 0 under a background of 2)
    # spoil the fit: reduced chi^2 2.6 instead of 1.2 here.
    assert whole.chi2[0] / whole.dof > 2 * windowed.chi2[0] / windowed.dof
    assert windowed.chi2[0] / windowed.dof < 1.5


@pytest.mark.parametrize("kind", ["points", "bins"])
def test_window_without_irf_equals_the_fit_of_the_sliced_samples(kind):
    # A tail fit on the window equals the fit of the window's samples alone; its
    # window amplitudes are that fit's amplitudes moved to the window start, errors too.
    t = bins(200, start=0.7)
    rng = np.random.default_rng(13)
    mu = E.evaluate(t, RATES, np.array([8000.0, 3000.0]), background=1.0, binned=kind == "bins")
    y = rng.poisson(mu).astype(float)[None]
    first, stop = 17, 180
    kw = dict(binned=kind == "bins", background="fit", noise="poisson")
    win = E.fit_decays(y, t, RATES * 0.9, window=(first, stop), **kw)
    cut = E.fit_decays(np.ascontiguousarray(y[:, first:stop]), t[first:stop], RATES * 0.9, **kw)
    assert win.status[0] == cut.status[0] == E.OK
    # Equal to far below the statistical errors (the bins' powers are reseeded at
    # other places, so the last bits differ).
    errors = np.sqrt(np.diagonal(cut.covariance[0]))
    np.testing.assert_array_less(np.abs(win.rates - cut.rates)[0], 1e-6 * errors[[1, 3]])
    np.testing.assert_allclose(win.amplitudes, cut.amplitudes, rtol=1e-8)
    assert win.window_time == t[first]
    moved = cut.amplitudes[0] * np.exp(-cut.rates[0] * t[first])
    np.testing.assert_allclose(win.window_amplitudes[0], moved, rtol=1e-8)
    np.testing.assert_allclose(win.window_amplitude_errors[0], cut.window_amplitude_errors[0], rtol=1e-6)
    assert win.dof == cut.dof == stop - first - 5
    np.testing.assert_allclose(win.chi2, cut.chi2, rtol=1e-8)


@pytest.mark.parametrize("irf", [False, True], ids=["no-irf", "irf"])
def test_window_amplitudes_and_model_follow_the_reported_parameters(irf):
    # A shift of a fraction of a bin: the interpolated IRF is not differentiable at
    # whole bins, where a fitted shift could stop short of the tolerance.
    t, g, data = _window_image(pixels=2, seed=14, shift=0.017)
    kwargs = dict(binned=True, irf=g if irf else None, background="fit", noise="poisson", fit_shift=irf)
    window = (40, 241) if not irf else (12, 241)
    res = E.fit_decays(data, t, RATES * 1.1, window=window, max_iterations=1000, model_values=True, **kwargs)
    assert (res.status == E.OK).all()
    t_w = t[window[0]]
    assert res.window_time == t_w
    for p in range(2):
        rates, amps = res.rates[p], res.amplitudes[p]
        # Amplitudes at t_w, whatever the origin they were fitted in.
        np.testing.assert_allclose(res.window_amplitudes[p], amps * np.exp(-rates * t_w), rtol=1e-12)
        # Their errors through the Jacobian of A(t_w) = A e^(-lambda t_w).
        cov = res.covariance[p]
        for j in range(2):
            grad = np.zeros(cov.shape[0])
            grad[2 * j] = np.exp(-rates[j] * t_w)
            grad[2 * j + 1] = -t_w * res.window_amplitudes[p, j]
            np.testing.assert_allclose(res.window_amplitude_errors[p, j], np.sqrt(grad @ cov @ grad), rtol=1e-6)
        np.testing.assert_allclose(res.amplitude_errors[p], np.sqrt(np.diagonal(cov)[[0, 2]]), rtol=1e-12)
        # The model on every sample, also outside the window.
        expected = E.evaluate(t, rates, amps, background=res.background[p], binned=True,
                              irf=g if irf else None, shift=res.shift[p])
        np.testing.assert_allclose(res.model[p], expected, rtol=1e-9, atol=1e-9 * expected.max())


@pytest.mark.parametrize(
    "window",
    [(5, 5), (-1, 4), (0, 9), (6, 2)],
    ids=["empty", "negative", "past-the-end", "reversed"],
)
def test_window_argument_errors(window):
    msg = (f"quandrel._engine.fit_decays: window must satisfy 0 <= first < stop <= samples, "
           f"got ({window[0]}, {window[1]}) for 8 samples")
    with pytest.raises(ValueError, match=re.escape(msg)):
        E.fit_decays(Y8, T8, RATES, window=window)


@pytest.mark.filterwarnings("ignore::quandrel.FitWarning")
def test_fit_and_fit_many_take_t_range_with_an_irf():
    # Zeroed edge bins and an IRF: the window over the valid bins is fitted with the
    # convolution run from the first bin, in fit, fit_many and the global fit alike.
    import quandrel

    t, irf, data = _window_image(pixels=4, seed=15)
    t_range = (t[12], t[240])
    single = quandrel.fit(t, data.sum(axis=0), noise="poisson", background=True, irf=irf, n_components=2,
                          t_range=t_range)
    assert single.n_fitted == 229 and single.dof == 229 - 5
    np.testing.assert_allclose(np.sort(single.rates), np.sort(RATES), rtol=0.05)
    assert single.reduced_chi2 < 1.5
    image = data.reshape(2, 2, 256)
    for shared in (False, True):
        many = quandrel.fit_many(t, image, irf=irf, n_components=2, t_range=t_range, shared_rates=shared,
                                 progress=False, threads=1)
        assert (many.status == E.OK).all()
        np.testing.assert_allclose(np.sort(many.rates, axis=-1), np.broadcast_to(np.sort(RATES), (2, 2, 2)),
                                   rtol=0.15)


# ---------------------------------------------------------------- non-negative amplitudes


def _dim_image(pixels=400, seed=16):
    """Dim pixels (tens of photons) of two decays over a background of 0 to 0.02
    counts per bin: many pixels' unconstrained optimum has a negative background."""
    t = bins(256)
    irf = measured_irf(t, centre=1.2)
    rng = np.random.default_rng(seed)
    share = rng.uniform(0.0, 1.0, pixels)
    total = rng.uniform(20, 300, pixels)
    rows = [E.evaluate(t, RATES, total[p] * np.array([share[p], 1 - share[p]]), background=0.02 * rng.uniform(),
                       binned=True, irf=irf) for p in range(pixels)]
    return t, irf, rng.poisson(np.array(rows)).astype(float)


@pytest.mark.parametrize("shared", [False, True], ids=["per-pixel", "global"])
def test_nonnegative_poisson_fits_converge_at_the_bound_and_flag_it(shared):
    t, irf, data = _dim_image()
    kwargs = dict(binned=True, irf=irf, background="fit", noise="poisson", shared=shared, step_tolerance=1e-6,
                  window=(10, 250))
    free = E.fit_decays(data, t, RATES * 1.2, **kwargs)
    bounded = E.fit_decays(data, t, RATES * 1.2, nonnegative=True, **kwargs)
    # Unconstrained, backgrounds and amplitudes go negative (and the global fit crawls
    # along mu -> 0 without converging).
    assert (free.background < 0).any() or (free.amplitudes < 0).any()
    # A component whose amplitude is at 0 leaves its rate free: singular, or run to zero.
    has_values = np.isin(bounded.status, [E.OK, E.SINGULAR, E.NOT_CONVERGED, E.RATE_ZERO])
    assert has_values.all()
    assert (bounded.background >= 0).all() and (bounded.amplitudes >= 0).all()
    at_zero = (bounded.background == 0) | (bounded.amplitudes == 0).any(axis=1)
    np.testing.assert_array_equal(bounded.at_bound, at_zero)
    assert at_zero.any()
    if shared:
        assert (bounded.status == E.OK).all() and bounded.iterations[0] < 100
        np.testing.assert_allclose(bounded.rates, RATES, rtol=0.1)
    else:
        # A pixel whose amplitude is at 0 does not determine that component's rate.
        assert (bounded.status[~at_zero] != E.NOT_CONVERGED).mean() > 0.95


def test_nonnegative_leaves_fits_inside_the_bounds_unchanged():
    t, irf, data = _window_image(pixels=2, seed=17)
    kwargs = dict(binned=True, irf=irf, background="fit", noise="poisson", window=(12, 241))
    a = E.fit_decays(data, t, RATES * 1.2, **kwargs)
    b = E.fit_decays(data, t, RATES * 1.2, nonnegative=True, **kwargs)
    for key in ("rates", "amplitudes", "background", "covariance", "chi2"):
        np.testing.assert_array_equal(getattr(a, key), getattr(b, key), err_msg=key)
    assert not b.at_bound.any()


# ---------------------------------------------------------------- interruption

_INTERRUPTED_CHILD = """
import signal, sys, time, numpy as np
from quandrel import _engine as E
# Started from a shell's background job, the child inherits SIGINT ignored and Python
# installs no handler of its own: restore it, as a terminal's foreground job has it.
signal.signal(signal.SIGINT, signal.default_int_handler)
shared = sys.argv[1] == "global"
t = 12.5 / 256 * np.arange(256)
mu = E.evaluate(t, np.array([2.5, 0.4]), np.array([30.0, 30.0]), background=0.5, binned=True)
rows = 200000 if shared else 20000
data = np.random.default_rng(0).poisson(np.broadcast_to(mu, (rows, 256))).astype(float)
print("ready", flush=True)
try:
    E.fit_decays(data, t, np.array([3.0, 0.3]), binned=True, background="fit", noise="poisson", shared=shared,
                 max_iterations=10**6, step_tolerance=1e-15, threads=1)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["pixels", "global"])
def test_sigint_stops_a_running_fit(mode):
    # Ctrl-C reaches the interpreter while the engine runs without the lock: the fit
    # stops between iterations and raises KeyboardInterrupt (the run would otherwise
    # last minutes; benchmarks/bench_engine.py measures how soon it stops).
    import signal
    import time

    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_CHILD, mode], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.strip() == "interrupted" and child.returncode == 0
