"""forward_discrete: transform of sampled data through a natural cubic spline
held constant beyond its end knots, evaluated at many points in parallel."""

import cmath
import re

import numpy as np
import pytest

import _quandrel as q

DOMAIN_ERROR = "quandrel::forward requires Re(s) >= 0 for convergence"
TOO_FEW = "Need at least 2 points"
MISMATCH = "forward_discrete: t and f must have the same length"

# More points than hardware threads, so several chunks run at once.
POINTS = [0.5, 1.0, 2.0 + 1.0j, 0.25 - 3.0j, 7.0, 1e-3, 3.0 + 0.5j]


def test_straight_line_equals_forward_of_the_interpolant():
    # f = 2t + 1 sampled at t = 1..4: the spline has b = 2, c = d = 0, so the
    # interpolant is 3 below t = 1, 9 above t = 4 and a[i] + 2*(t - x[i]) on
    # interval i (x[i] < t <= x[i+1]); the trailing "+ 0*d + 0*d*d" of the
    # cubic adds +0.0 and changes no bits. Each parallel result must be the
    # bits of the sequential transform of that same function.
    knots = [1.0, 2.0, 3.0, 4.0]
    values = [3.0, 5.0, 7.0, 9.0]

    def line(t: float) -> float:
        if t <= 1.0:
            return 3.0
        if t >= 4.0:
            return 9.0
        i = 0 if t <= 2.0 else 1 if t <= 3.0 else 2
        return values[i] + 2.0 * (t - knots[i])

    result = q.forward_discrete(np.array(knots), np.array(values), np.array(POINTS))
    assert isinstance(result, list) and all(type(v) is complex for v in result)
    assert result == [q.forward(line, s) for s in POINTS]
    # Closed form of the integral from 0 to infinity: 3/s + 2(e^-s - e^-4s)/s^2;
    # the ladder leaves out [0, 1e-15] only.
    for s, v in zip(POINTS, result):
        assert v == pytest.approx(3 / s + 2 * (cmath.exp(-s) - cmath.exp(-4 * s)) / s**2, rel=1e-9)


def test_two_samples_are_a_line_then_a_constant():
    # t = 0, 2 and f = 1, 5: 1 + 2t up to t = 2, then 5; transform 1/s + 2(1 - e^-2s)/s^2.
    result = q.forward_discrete([0.0, 2.0], [1.0, 5.0], POINTS)
    for s, v in zip(POINTS, result):
        assert v == pytest.approx(1 / s + 2 * (1 - cmath.exp(-2 * s)) / s**2, rel=1e-9)


def test_exponential_samples_approach_the_pole():
    # e^-t sampled every 0.05 up to 40 transforms to about 1/(s + 1); the natural
    # end condition (zero curvature at t = 0, where e^-t has curvature 1) leaves
    # an error of about 3e-6.
    t = np.linspace(0.0, 40.0, 801)
    s_vals = np.array([0.0, 0.5, 1.0, 1.0 + 1.0j, 3.0 - 2.0j, 10.0])
    result = q.forward_discrete(t, np.exp(-t), s_vals)
    assert len(result) == len(s_vals)
    for s, v in zip(s_vals, result):
        assert abs(v - 1 / (s + 1)) < 1e-5


def test_no_points_give_an_empty_list():
    assert q.forward_discrete([0.0, 1.0], [1.0, 2.0], []) == []


@pytest.mark.parametrize(
    ("t", "f", "s_vals", "message"),
    [
        ([], [], [1.0], TOO_FEW),
        ([1.0], [2.0], [1.0], TOO_FEW),
        ([1.0], [2.0], [], TOO_FEW),
        # Too few times is reported first, whatever f holds.
        ([1.0], [2.0, 3.0, 4.0], [1.0], TOO_FEW),
        ([0.0, 1.0, 2.0], [1.0, 2.0], [1.0], MISMATCH),
        ([0.0, 1.0], [1.0, 2.0, 3.0], [], MISMATCH),
        # The samples are checked before any point is transformed.
        ([0.0, 1.0], [1.0], [-1.0], MISMATCH),
        ([0.0, 1.0], [1.0, 2.0], [1.0, 2.0, -1e-300 + 1j, 3.0], DOMAIN_ERROR),
    ],
    ids=["no-samples", "one-sample", "one-sample-no-points", "one-time-three-values", "fewer-values",
         "more-values-no-points", "mismatch-before-bad-point", "negative-real-part"],
)
def test_errors(t, f, s_vals, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        q.forward_discrete(t, f, s_vals)


def test_repeated_time_gives_nan():
    # A zero interval width makes the spline non-finite; the NaN integrand
    # bisects down to max_levels, so keep that small.
    cfg = q.TransformConfig()
    cfg.max_levels = 2
    result = q.forward_discrete([0.0, 1.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0], [1.0], cfg)
    assert cmath.isnan(result[0])
