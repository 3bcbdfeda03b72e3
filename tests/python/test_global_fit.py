"""The global Poisson fit (rates and shift shared by all pixels): where its steps
take it, and that neither depends on the number of threads, also with pixels of
almost no counts and empty ones."""

import numpy as np
import pytest

from quandrel import _engine as E

RATES = 1.0 / np.array([0.4, 2.5])
T = 12.5 / 256 * np.arange(256)


def gaussian_irf(fwhm=0.25, centre=1.0):
    width = T[1] - T[0]
    sigma = fwhm / (2 * np.sqrt(2 * np.log(2)))
    g = np.exp(-0.5 * ((T + width / 2 - centre) / sigma) ** 2)
    return g / g.sum()


def image(pixels, peak, seed, shift=0.02):
    irf = gaussian_irf()
    unit = E.evaluate(T, RATES, np.ones(2), binned=True, irf=irf, shift=shift)
    amp = (peak - 2.0) / unit.max()
    mu = E.evaluate(T, RATES, np.array([amp, amp]), background=2.0, binned=True, irf=irf, shift=shift)
    return np.random.default_rng(seed).poisson(mu, size=(pixels, T.size)).astype(float), irf


def fit(data, irf, nonnegative=True, **kw):
    return E.fit_decays(data, T, RATES * 1.1, binned=True, irf=irf, fit_shift=True, background="fit",
                        noise="poisson", shared=True, nonnegative=nonnegative, **kw)


@pytest.fixture(scope="module")
def sparse_image():
    """Pixels of an image and, among them, ones whose counts fall in fewer bins than
    a pixel has amplitudes, and empty ones."""
    data, irf = image(40, 300, seed=21)
    data[3] = 0.0
    data[11] = 0.0
    data[11, 30] = 4.0  # one bin with counts
    data[17] = 0.0
    data[17, [25, 90]] = [2.0, 1.0]  # two bins
    data[29] = 0.0
    data[29, 200] = 1.0
    return data, irf


@pytest.mark.parametrize("nonnegative", [True, False], ids=["nonnegative", "signed"])
def test_results_are_bit_identical_for_any_thread_count_with_sparse_pixels(sparse_image, nonnegative):
    data, irf = sparse_image
    runs = [fit(data, irf, nonnegative=nonnegative, threads=n, model_values=True) for n in (1, 2, 3, 7)]
    for other in runs[1:]:
        for key in E.FitRecord.FIELDS:
            np.testing.assert_array_equal(np.asarray(getattr(other, key)), np.asarray(getattr(runs[0], key)),
                                          err_msg=key)


def test_sparse_and_empty_pixels_leave_the_shared_fit_converged(sparse_image):
    data, irf = sparse_image
    res = fit(data, irf, threads=2)
    # The sparse pixels add (almost) nothing on the rates: the fit of the others alone.
    full = np.array([3, 11, 17, 29])
    rest = fit(np.delete(data, full, axis=0), irf, threads=2)
    assert np.all(res.converged == 1)
    np.testing.assert_allclose(res.rates, rest.rates, rtol=2e-3)
    # An empty pixel's optimum is no decay and no background.
    np.testing.assert_allclose(res.amplitudes[3], 0.0, atol=1e-6)
    assert res.background[3] == pytest.approx(0.0, abs=1e-6)


def test_empty_pixels_with_signed_amplitudes_are_held_at_zero():
    """With amplitudes that may be negative, a pixel without counts has its optimum
    at every mean 0, which Fisher scoring only approaches from above: the fit used to
    run to its iteration cap, every pixel not converged. Such a pixel is held at zero
    amplitudes and background, reported as singular (it holds no information), and
    the others are fitted as without it."""
    data, irf = image(40, 300, seed=21)
    empty = [3, 11]
    data[empty] = 0.0
    res = fit(data, irf, nonnegative=False, threads=2)
    others = np.setdiff1d(np.arange(len(data)), empty)
    assert res.iterations[0] < 40
    assert np.all(res.converged == 1)
    assert np.all(res.status[others] == E.OK)
    assert np.all(res.status[empty] == E.SINGULAR)
    assert np.all(res.amplitudes[empty] == 0.0) and np.all(res.background[empty] == 0.0)
    assert np.all(np.isfinite(res.amplitudes)) and np.all(np.isfinite(res.rates))
    assert np.all(np.isfinite(res.amplitude_errors[others]))
    # The empty pixels change nothing on the shared parameters or on the others.
    rest = fit(data[others], irf, nonnegative=False, threads=2)
    np.testing.assert_allclose(res.rates, rest.rates, rtol=1e-7)
    np.testing.assert_allclose(res.amplitudes[others], rest.amplitudes, rtol=1e-6)


@pytest.mark.parametrize("peak", [1000, 100], ids=["1000-counts", "100-counts"])
def test_the_fit_is_a_stationary_point_of_every_pixels_deviance(peak):
    """At the optimum each pixel's deviance is flat in its amplitudes and background
    (all interior here): sum (1 - y/mu) c_j = 0 and sum (1 - y/mu) = 0."""
    data, irf = image(64, peak, seed=5)
    res = fit(data, irf, threads=2, model_values=True, step_tolerance=1e-6)
    assert np.all(res.status == E.OK)
    mu = res.model
    columns, _, _ = E.basis(T, res.rates, binned=True, irf=irf, shift=float(res.shift))
    factor = 1.0 - data / mu
    gradient = np.concatenate([factor @ columns, factor.sum(axis=1, keepdims=True)], axis=1)
    # Scale: the gradient's terms' size, sum |c_j| y/mu, at which a relative move of
    # 1e-6 of a parameter shows.
    scale = np.concatenate([(data / mu) @ columns, (data / mu).sum(axis=1, keepdims=True)], axis=1)
    assert np.all(np.abs(gradient) <= 1e-5 * scale)
