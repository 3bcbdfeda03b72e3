"""quandrel.invert: the four methods against closed-form transform pairs, the error
estimate and the warnings it drives, F called once per inversion, and the errors
for unusable callables and arguments."""

import math
import re
import warnings

import numpy as np
import pytest
from scipy.special import erfc

import quandrel
from quandrel import InversionWarning, invert

# Closed-form pairs F(s) <-> f(t) on the times of the accuracy target; every f here
# is bounded and the singularities of F lie on the non-positive real axis, except
# for sin t (poles at ±i), which Talbot's contour cannot follow at large t.
T_SMOOTH = np.linspace(0.1, 10.0, 40)
T_SIN = np.linspace(0.5, 20.0, 40)
PAIRS = {
    "exp": (lambda s: 1 / (s + 1), lambda t: np.exp(-t), T_SMOOTH),
    "inverse-sqrt": (lambda s: 1 / np.sqrt(s), lambda t: 1 / np.sqrt(np.pi * t), T_SMOOTH),
    "ramp": (lambda s: 1 / s**2, lambda t: t, T_SMOOTH),
    "t-exp": (lambda s: 1 / (s + 2) ** 2, lambda t: t * np.exp(-2 * t), T_SMOOTH),
    "three-decays": (
        lambda s: 1 / (s + 0.5) + 2 / (s + 1.5) + 0.5 / (s + 4),
        lambda t: np.exp(-0.5 * t) + 2 * np.exp(-1.5 * t) + 0.5 * np.exp(-4 * t),
        T_SMOOTH,
    ),
    "erfc": (lambda s: np.exp(-np.sqrt(s)) / s, lambda t: erfc(1 / (2 * np.sqrt(t))), T_SMOOTH),
    "sin": (lambda s: 1 / (s * s + 1), np.sin, T_SIN),
}

# Largest error / max|f| per method. Measured (docs/inversion.md): de Hoog ≤ 5e-13,
# Talbot ≤ 2e-14, Euler ≤ 1e-10, Stehfest ≤ 2e-4. The native code is deterministic,
# but F is evaluated by NumPy, whose exp and sqrt may differ in the last bit between
# processors; de Hoog's qd table amplifies such differences ~1e4-fold (3e-12 at most),
# so its bound is the target of 1e-11, not the measured figure.
BOUND = {"dehoog": 1e-11, "talbot": 1e-11, "euler": 1e-9, "stehfest": 1e-3}


def cases():
    for method, bound in BOUND.items():
        for name, (F, f, t) in PAIRS.items():
            if name == "sin" and method != "dehoog":
                continue  # only de Hoog is meant for oscillating f (warnings below)
            yield pytest.param(F, f, t, method, bound, id=f"{method}-{name}")


@pytest.mark.parametrize(("F", "f", "t", "method", "bound"), list(cases()))
def test_closed_form_pairs(F, f, t, method, bound):
    values, error = invert(F, t, method=method, full_output=True)
    exact = f(t)
    scale = np.max(np.abs(exact))
    assert np.max(np.abs(values - exact)) <= bound * scale
    # The estimate is an estimate, not a bound: within a factor of 10 of the actual
    # error above the rounding level of the values, point by point for de Hoog and
    # Talbot; Euler's and Stehfest's (a lower order's difference) only overall.
    actual = np.abs(values - exact)
    if method in ("dehoog", "talbot"):
        assert np.all(actual <= 10 * error + 1e-14 * scale)
    else:
        assert np.max(actual) <= 10 * np.max(error)


def test_values_keep_the_shape_of_t_and_a_scalar_time_works():
    F, f, _ = PAIRS["exp"]
    grid = np.array([[0.5, 1.0, 2.0], [3.0, 4.0, 5.0]])
    values, error = invert(F, grid, full_output=True)
    assert values.shape == error.shape == (2, 3)
    np.testing.assert_allclose(values, f(grid), rtol=0, atol=1e-13)
    assert invert(F, 1.0).shape == ()
    assert invert(F, []).shape == (0,)


def test_times_far_apart_use_one_series_per_group():
    # De Hoog groups times within a factor of three: an inversion at 0.001 and at
    # 1000 is as accurate as each alone, and one group costs 2·32 + 1 points and 12
    # probes of F beyond its band.
    F, f, _ = PAIRS["exp"]
    t = np.array([1e-3, 1e3, 2e-3, 1.0])
    calls = CountingF(F)
    np.testing.assert_allclose(invert(calls, t), f(t), rtol=1e-12, atol=1e-15)
    assert calls.sizes == [3 * (77 + 133)]  # and the check's series of 60 terms


class CountingF:
    """Wraps F, recording the size of every batch it is called with."""

    def __init__(self, F):
        self.F = F
        self.sizes: list[int] = []

    def __call__(self, s):
        assert isinstance(s, np.ndarray) and s.dtype == np.complex128 and s.ndim == 1
        self.sizes.append(s.size)
        return self.F(s)


# Points per inversion at 40 times in [0.1, 10]: de Hoog 4 groups ([3.4, 10],
# [1.1, 3.1], [0.35, 0.86] and 0.1) of 2M + 1 = 65 and 12 probes beyond the band;
# Talbot 14 + 12 nodes per time; Euler 2M + 1 = 37 and 33 per time; Stehfest 16;
# each with the points of the series that check its estimate: de Hoog of period
# 3 t_max with 60 terms (121 + 12 per group) and, for the other methods, de Hoog.
DEHOOG, CHECK = 4 * 77, 4 * 133


@pytest.mark.parametrize(
    ("method", "points"),
    [("dehoog", DEHOOG + CHECK), ("talbot", 40 * 26 + DEHOOG + CHECK), ("euler", 40 * 70 + DEHOOG + CHECK),
     ("stehfest", 40 * 16 + DEHOOG + CHECK)],
)
def test_F_is_called_once_with_every_point(method, points):
    F = CountingF(PAIRS["exp"][0])
    invert(F, T_SMOOTH, method=method)
    assert F.sizes == [points]


def test_scalar_callable_through_vectorize():
    def scalar(s: complex) -> complex:
        return 1 / (s + 1)

    t = np.array([0.5, 2.0])
    np.testing.assert_allclose(invert(np.vectorize(scalar, otypes=[complex]), t), np.exp(-t), rtol=1e-12)
    message = "quandrel.invert (dehoog): F raised TypeError on an array of 210 points:"
    with pytest.raises(RuntimeError, match=re.escape(message)) as info:
        invert(lambda s: complex(1 / (s + 1)), [1.0])
    assert "numpy.vectorize" in str(info.value) and isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize(
    ("F", "t", "method", "match"),
    [
        # sin t: the poles ±i leave Talbot's contour (|Im s| < 0.34·28/t) beyond t ≈ 9.
        (PAIRS["sin"][0], [1.0, 10.0, 20.0], "talbot", "Talbot's contour, which shrinks as t grows"),
        # e^t: at t = 5 the damping of de Hoog's series, e^(-2·1.6·T), cannot outweigh
        # e^(t + 2T); the estimate sees the growth beyond the times.
        (lambda s: 1 / (s - 1), [5.0], "dehoog", "f appears to grow exponentially"),
        (lambda s: 1 / (s - 1), [5.0], "talbot", "Talbot's contour"),
        # sin t to t = 60: 32 terms do not resolve 10 periods in one series.
        (PAIRS["sin"][0], np.linspace(1.0, 60.0, 5), "dehoog", "more terms or fewer far-apart times may help"),
        (PAIRS["t-exp"][0], T_SMOOTH, "stehfest", "method='dehoog' is more accurate"),
    ],
    ids=["sin-talbot", "exp-growth-dehoog", "exp-growth-talbot", "sin-far-dehoog", "stehfest-tight"],
)
def test_warnings(F, t, method, match):
    tol = 1e-6 if method == "stehfest" else None
    with pytest.warns(InversionWarning, match=re.escape(match)):
        invert(F, t, method=method, tol=tol)


def test_growth_warning_reports_the_size_of_the_error():
    # e^t at t = 5: the error, e^(-2 gamma T) e^(t + 2T) = 7.2e-4, is what the
    # estimate says (within a factor of two), and the warning gives it relative to f.
    with pytest.warns(InversionWarning, match=r"error estimate up to 4\.\de-06·max\|f\| exceeds tol = 1e-09 at 1 of 1 times \(t = 5\)"):
        value, error = invert(lambda s: 1 / (s - 1), [5.0], full_output=True)
    actual = abs(value[0] - math.exp(5.0))
    assert actual / 2 < error[0] < 2 * actual


def test_growth_that_the_damping_outweighs_is_inverted_without_warning():
    # e^t on [0.1, 1]: T = 2, the damping e^(-16) outweighs e^(2T) = e^4.
    t = np.linspace(0.1, 1.0, 10)
    np.testing.assert_allclose(invert(lambda s: 1 / (s - 1), t), np.exp(t), rtol=1e-12)


def test_identically_zero_transform():
    values, error = invert(lambda s: np.zeros_like(s), [0.5, 5.0], full_output=True)
    assert values.tolist() == [0.0, 0.0] and error.tolist() == [0.0, 0.0]


def raises_value_error(s):
    raise ValueError("no transform here")


def pole_at_fourth_point(s):
    with np.errstate(divide="ignore", invalid="ignore"):
        return 1 / (s - s[3])


@pytest.mark.parametrize(
    ("F", "kwargs", "error", "message"),
    [
        (lambda s: s[:3], {}, ValueError, "quandrel.invert (dehoog): F returned shape (3,) for 210 points"),
        (lambda s: np.ones((210, 1)), {}, ValueError, "quandrel.invert (dehoog): F returned shape (210, 1) for 210 points"),
        (lambda s: 1.0, {"method": "talbot"}, ValueError, "quandrel.invert (talbot): F returned shape () for 236 points"),
        (lambda s: ["x"] * s.size, {}, TypeError, "quandrel.invert (dehoog): F returned list, not numbers, for 210 points"),
        (pole_at_fourth_point, {"method": "stehfest"}, ValueError,
         "quandrel.invert (stehfest): F returned 1 non-finite values for 226 points (first at s = 2.77259+0j)"),
        (raises_value_error, {"method": "euler"}, RuntimeError,
         "quandrel.invert (euler): F raised ValueError on an array of 280 points: no transform here"),
        (None, {}, TypeError, "quandrel.invert (dehoog): F must be callable, got NoneType"),
        (np.exp, {"method": "laplace"}, ValueError,
         "quandrel.invert: unknown method 'laplace' (dehoog, talbot, euler or stehfest)"),
        (np.exp, {"terms": 5}, ValueError, "quandrel.invert (dehoog): terms must be between 6 and 60, got 5"),
        (np.exp, {"method": "talbot", "terms": 41}, ValueError,
         "quandrel.invert (talbot): terms must be between 4 and 40, got 41"),
        (np.exp, {"method": "stehfest", "terms": 15}, ValueError,
         "quandrel.invert (stehfest): terms must be even and between 4 and 20, got 15"),
        (np.exp, {"terms": 12.0}, TypeError, "quandrel.invert (dehoog): terms must be an integer, got float"),
        (np.exp, {"terms": True}, TypeError, "quandrel.invert (dehoog): terms must be an integer, got bool"),
        (np.exp, {"tol": 0.0}, ValueError, "quandrel.invert (dehoog): tol must be positive and finite, got 0.0"),
        (np.exp, {"tol": math.nan}, ValueError, "quandrel.invert (dehoog): tol must be positive and finite, got nan"),
        (np.exp, {"tol": "1e-3"}, TypeError, "quandrel.invert (dehoog): tol must be a number, got str"),
    ],
    ids=["short", "column", "scalar", "strings", "pole-at-a-point", "raises", "not-callable", "method",
         "terms-low", "terms-high", "terms-odd", "terms-float", "terms-bool", "tol-zero", "tol-nan", "tol-str"],
)
def test_bad_callables_and_arguments(F, kwargs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        invert(F, [1.0], **kwargs)


@pytest.mark.parametrize("t", [[1.0, 0.0], [-1.0], [math.nan], [math.inf], [[1.0], [-2.0]]],
                         ids=["zero", "negative", "nan", "inf", "nested"])
def test_bad_times(t):
    with pytest.raises(ValueError, match=re.escape("quandrel.invert (dehoog): times must be positive and finite")):
        invert(np.exp, t)
    with pytest.raises(TypeError, match=re.escape("quandrel.invert (talbot): t must be an array of real numbers")):
        invert(np.exp, ["one"], method="talbot")


def test_exported_from_the_package():
    assert quandrel.invert is invert and issubclass(quandrel.InversionWarning, UserWarning)
    assert {"invert", "InversionWarning"} <= set(quandrel.__all__)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        invert(PAIRS["exp"][0], T_SMOOTH, method="talbot")  # accurate: no warning


# ------------------------------------------------------------------ estimates that hold

def _sqrt_pair(s):
    # 1/sqrt(s^2 + 1) with its branch cuts from ±i to the left (the analytic continuation
    # the contour methods need), J0's transform.
    return 1 / (np.sqrt(s - 1j) * np.sqrt(s + 1j))


# F ↔ f over t from 1e-2 to 1e3, f from NumPy and SciPy (scipy.special.j0, erfc).
WIDE_PAIRS = {
    "exp": (lambda s: 1 / (s + 1), lambda t: np.exp(-t)),
    "slow-exp": (lambda s: 1 / (s + 0.01), lambda t: np.exp(-0.01 * t)),
    "step": (lambda s: 1 / s, np.ones_like),
    "ramp": (lambda s: 1 / s**2, lambda t: t),
    "cubic": (lambda s: 6 / s**4, lambda t: t**3),
    "sin": (lambda s: 1 / (s * s + 1), np.sin),
    "sin-5t": (lambda s: 5 / (s * s + 25), lambda t: np.sin(5 * t)),
    "cos": (lambda s: s / (s * s + 1), np.cos),
    "cos-5t": (lambda s: s / (s * s + 25), lambda t: np.cos(5 * t)),
    "t-sin": (lambda s: 2 * s / (s * s + 1) ** 2, lambda t: t * np.sin(t)),
    "bessel-j0": (_sqrt_pair, lambda t: __import__("scipy.special").special.j0(t)),
    "erfc": (lambda s: np.exp(-np.sqrt(s)) / s, lambda t: erfc(1 / (2 * np.sqrt(t)))),
    "inverse-sqrt": (lambda s: 1 / np.sqrt(s), lambda t: 1 / np.sqrt(np.pi * t)),
    "shifted-sqrt": (lambda s: 1 / np.sqrt(s + 1), lambda t: np.exp(-t) / np.sqrt(np.pi * t)),
}
T_WIDE = np.logspace(-2, 3, 41)
METHODS = ["dehoog", "talbot", "euler", "stehfest"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", list(WIDE_PAIRS))
def test_every_estimate_bounds_its_error_or_the_value_warns(name, method):
    F, f = WIDE_PAIRS[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = invert(F, T_WIDE, method=method, full_output=True)
    values, error = result
    actual = np.abs(values - f(T_WIDE))
    # The values the warning covers: an estimate above tol·max|f| (the default tol).
    scale = np.max(np.abs(values[np.isfinite(values)]))
    warned = ~(error <= quandrel._invert.DEFAULT_TOL[method] * scale)
    holds = actual <= error
    assert np.all(holds | warned), (T_WIDE[~(holds | warned)], actual[~(holds | warned)], error[~(holds | warned)])
    texts = [str(w.message) for w in caught if issubclass(w.category, InversionWarning)]
    assert len(texts) == int(warned.any()) and list(result.warnings) == texts


@pytest.mark.parametrize(
    ("F", "f", "t", "determined"),
    [
        # sin t from t = 0.5 to 100 (the sweep's case, which inverted to 0 at 50 and 100
        # with estimates of 1e-13): the series no longer resolve the poles ±i there, even
        # after the retry with 60 terms.
        (WIDE_PAIRS["sin"][0], np.sin, [0.5, 1, 2, 5, 10, 20, 50, 100], [True] * 6 + [False] * 2),
        (WIDE_PAIRS["sin-5t"][0], WIDE_PAIRS["sin-5t"][1], [1, 5, 10, 20], [True, True, False, False]),
    ],
    ids=["sin", "sin-5t"],
)
def test_oscillations_beyond_the_series_are_reported_undetermined(F, f, t, determined):
    message = "F has structure beyond the frequencies its series sample at these times (an oscillating f at large t)"
    with pytest.warns(InversionWarning, match=re.escape(message)) as caught:
        result = invert(F, t, full_output=True)
    values, error = result
    assert result.warnings == (str(caught[0].message),) and "even with the most terms" in result.warnings[0]
    determined = np.array(determined)
    assert np.all(np.isinf(error[~determined])) and np.all(np.isfinite(error[determined]))
    actual = np.abs(values - f(np.array(t, dtype=float)))
    assert np.all(actual[determined] <= error[determined]) and np.all(actual[determined] < 1e-6)


@pytest.mark.parametrize("method", METHODS)
def test_a_time_whose_points_overflow_is_blamed_on_t(method):
    calls = CountingF(WIDE_PAIRS["exp"][0])
    message = f"quandrel.invert ({method}): t = 4.94066e-324 is too small: the points s ~ 1/t where F is needed overflow"
    with pytest.raises(ValueError, match=re.escape(message)):
        invert(calls, [5e-324, 1.0], method=method)
    assert calls.sizes == []
