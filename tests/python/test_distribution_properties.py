"""No data crashes the inversion into distributions of decay times: adversarial
signals (all zero, one count, spikes, equal and nearly equal grid points, zero and
huge decay times and values, NaN and infinities, negative values) through the native
solver and the public functions. Each call returns its documented result or raises
ValueError with a message naming the public function; run under AddressSanitizer by
`make test-sanitize-quick`."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quandrel
from quandrel import _engine

VALUES = st.sampled_from([0.0, 1.0, 1.0, 3.0, 1e-300, 5e-324, 1e3, 1e300, -5.0, -0.0, np.nan, np.inf, -np.inf])
# The public functions also see values at the top of the double range, where the
# solver's own numbers overflow (Poisson weights make the kernel vanish).
PUBLIC_VALUES = st.one_of(VALUES, st.sampled_from([1e307, 1.7e308, -1.7e308]))
TAUS = st.sampled_from([1e-300, 1e-12, 1e-3, 0.05, 0.05 * (1 + 1e-15), 1.0, 1e6, 1e300])
CRITERIA = st.sampled_from(["chi2", "gcv", "lcurve", "given"])


def _signals(values, n):
    count = max(1, len(values) // n)
    data = np.array((values * (count * n // max(1, len(values)) + 1))[: count * n], dtype=float)
    return data.reshape(count, n)


@given(
    values=st.lists(VALUES, min_size=4, max_size=40),
    n=st.integers(3, 12),
    taus=st.lists(TAUS, min_size=1, max_size=8, unique=True),
    criterion=CRITERIA,
    lam=st.sampled_from([0.0, 1e-300, 1e-8, 1.0, 1e300]),
    penalty=st.sampled_from(["identity", "smooth"]),
    background=st.booleans(),
    binned=st.booleans(),
    weights=st.sampled_from([None, "shared", "per signal", "zero"]),
    threads=st.integers(1, 3),
)
def test_native_solver_gives_statuses_not_crashes(values, n, taus, criterion, lam, penalty, background, binned,
                                                  weights, threads):
    data = _signals(values, n)
    t = 0.01 * np.arange(n)
    tau = np.sort(np.array(taus))
    w = None
    if weights == "shared":
        w = np.linspace(0.5, 2.0, n)
    elif weights == "per signal":
        w = np.abs(data) + 1.0
    elif weights == "zero":
        w = np.zeros(n)
    try:
        out = _engine.invert_distributions(data, t, tau, binned=binned, background=background, penalty=penalty,
                                           criterion=criterion, lambda_=lam, weights=w, keep_curves=True,
                                           threads=threads)
    except ValueError as exc:
        # Only the grid can be refused here (1/tau overflows for the subnormal-sized taus).
        assert str(exc).startswith("quandrel._engine.invert_distributions: decay times must"), str(exc)
        return
    status = out["status"]
    assert set(status.tolist()) <= {0, 1, 2, 3}
    spectra = out["spectra"]
    for s, code in enumerate(status):
        if code == _engine.DISTRIBUTION_NON_FINITE:
            assert np.isnan(spectra[s]).all()
        else:
            # A result returned as a result is finite and non-negative.
            assert np.all(np.isfinite(spectra[s])) and np.all(spectra[s] >= 0)
            assert math.isfinite(out["chi2"][s]) and math.isfinite(out["background"][s])
    assert len(out["curves"]) == data.shape[0]


@given(
    values=st.lists(PUBLIC_VALUES, min_size=3, max_size=30),
    criterion=st.sampled_from(["chi2", "gcv", "lcurve", 0.0, 1.0]),
    noise=st.sampled_from(["gaussian", "poisson"]),
    background=st.booleans(),
    window=st.booleans(),
)
def test_public_functions_refuse_or_return(values, criterion, noise, background, window):
    n = len(values)
    t = 0.003 * np.arange(1, n + 1)
    f = np.array(values, dtype=float)
    t_range = (t[n // 3], None) if window else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quandrel.DistributionWarning)
        try:
            d = quandrel.distribution(t, f, regularization=criterion, noise=noise, background=background,
                                      t_range=t_range, decay_times=20)
        except ValueError as exc:
            assert str(exc).startswith("quandrel.distribution: "), str(exc)
        else:
            assert d.spectrum.shape == (20,)
            assert np.all(np.isfinite(d.spectrum)) and np.all(d.spectrum >= 0)
            # Never a result whose solver left the double range (dof = -inf for counts near 1e307).
            assert math.isfinite(d.dof) and math.isfinite(d.regularization) and not math.isnan(d.chi2)
            assert isinstance(d.warnings, tuple)
        try:
            maps = quandrel.distribution_many(t, np.stack([f, f[::-1]]), regularization=criterion, noise=noise,
                                              background=background, t_range=t_range, decay_times=20, threads=2)
        except ValueError as exc:
            assert str(exc).startswith("quandrel.distribution_many: "), str(exc)
        else:
            assert maps.spectra.shape == (2, 20)
            assert set(maps.status.tolist()) <= {"ok", "non-finite data", "no signal", "not converged"}
            solved = np.isin(maps.status, ["ok", "not converged"])
            assert np.all(np.isfinite(maps.dof[solved])) and np.all(np.isfinite(maps.regularization[solved]))
            assert np.all(np.isfinite(maps.spectra[solved]))


@pytest.mark.parametrize(
    "signal",
    [
        pytest.param(np.zeros(48), id="all zeros"),
        pytest.param(np.r_[1.0, np.zeros(47)], id="one count"),
        pytest.param(np.r_[np.zeros(47), 1e300], id="late spike"),
        pytest.param(np.full(48, 1e-300), id="tiny"),
        pytest.param(np.tile([1.0, -1.0], 24), id="alternating"),
    ],
)
@pytest.mark.parametrize("criterion", ["chi2", "gcv", "lcurve"])
def test_adversarial_signals_in_a_batch(signal, criterion):
    t = 0.005 * np.arange(1, 49)
    good = np.exp(-t / 0.05)
    out = _engine.invert_distributions(np.stack([good, signal, good]), t, np.geomspace(0.005, 1.0, 40),
                                       criterion=criterion, background=True)
    # The neighbours of a bad signal are unaffected by it.
    np.testing.assert_array_equal(out["spectra"][0], out["spectra"][2])
    assert out["status"][0] == _engine.DISTRIBUTION_OK
    assert math.isfinite(out["chi2"][0])
