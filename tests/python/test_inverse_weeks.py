"""inverse_weeks: the Gaver-Stehfest inverse with at most 18 terms."""

import math
import re

import numpy as np
import pytest

import _quandrel as q

LN2 = math.log(2.0)


class Recorder:
    """F(s) = 1/(s + shift), recording every point it is called at."""

    def __init__(self, shift: float = 0.0) -> None:
        self.shift = shift
        self.calls: list[complex] = []

    def __call__(self, s: complex) -> complex:
        self.calls.append(s)
        return 1 / (s + self.shift)


def test_points_and_order_of_calls():
    F = Recorder()
    times = [2.5, 0.0, -1.0, LN2, 2.5]
    q.inverse_weeks(F, times)
    assert all(type(s) is complex and s.imag == 0.0 for s in F.calls)
    # 18 calls per positive time at (j ln2)/t, j = 1..18; none for t <= 0; no caching.
    expected = [complex((j * LN2) / t) for t in (2.5, LN2, 2.5) for j in range(1, 19)]
    assert F.calls == expected
    # At t = ln 2 the points are exactly 1..18.
    assert F.calls[18:36] == [complex(j) for j in range(1, 19)]


def test_two_terms_invert_reciprocal_to_one():
    # N = 2: (ln2/t)(2/(ln2/t) - 2/(2 ln2/t)) = 1 up to rounding.
    result = q.inverse_weeks(lambda s: 1 / s, [0.01, 0.5, 1.0, 3.0, 1e5], N=2)
    assert result == pytest.approx([1.0] * 5, abs=1e-14)


def test_default_inverts_simple_pole():
    # 1/(s + 1) is the transform of e^-t; 18 terms give four decimals and more.
    result = q.inverse_weeks(lambda s: 1 / (s + 1), [0.0, 1.0])
    assert isinstance(result, list) and all(type(v) is float for v in result)
    assert result[0] == 0.0
    assert round(result[1], 4) == round(math.exp(-1), 4)
    assert abs(result[1] - math.exp(-1)) < 1e-5


@pytest.mark.parametrize(
    ("N", "same_as"),
    [(3, 4), (1, 2), (17, 18), (19, 18), (64, 18), (1000, 18), (2**31 - 1, 18)],
    ids=["3-is-4", "1-is-2", "17-is-18", "19-is-18", "64-is-18", "1000-is-18", "int32-max-is-18"],
)
def test_term_count_is_rounded_up_to_even_and_capped(N, same_as):
    times = np.array([0.3, 1.0, 4.0])
    F = lambda s: 1 / (s + 0.5)  # noqa: E731
    assert q.inverse_weeks(F, times, N=N) == q.inverse_weeks(F, times, N=same_as)
    assert q.inverse_weeks(F, times) == q.inverse_weeks(F, times, N=18)


@pytest.mark.parametrize("N", [0, -1])
@pytest.mark.parametrize("times", [[1.0, 2.0, 0.0], []], ids=["times", "no-times"])
def test_no_terms_give_zeros_without_calls(N, times):
    F = Recorder()
    assert q.inverse_weeks(F, times, N=N) == [0.0] * len(times)
    assert F.calls == []


@pytest.mark.parametrize("N", [-2, -3, -(2**31)])
@pytest.mark.parametrize("times", [[1.0, 2.0], []], ids=["times", "no-times"])
def test_negative_term_count_is_refused_before_any_call(N, times):
    F = Recorder()
    with pytest.raises(ValueError, match=re.escape("vector too long")):
        q.inverse_weeks(F, times, N=N)
    assert F.calls == []


def test_sigma_b_and_cfg_have_no_effect():
    cfg = q.TransformConfig()
    cfg.tol = 1.0
    cfg.max_levels = 0
    cfg.t_max = 1e-3
    times = [0.5, 2.0]
    F = lambda s: 1 / (s + 1)  # noqa: E731
    assert q.inverse_weeks(F, times, sigma=5.0, b=2.0, N=10, cfg=cfg) == q.inverse_weeks(F, times, N=10)


def test_exception_from_F_propagates():
    calls = 0

    def F(s):
        nonlocal calls
        calls += 1
        if calls == 3:
            raise KeyError("missing")
        return 1 / s

    with pytest.raises(KeyError, match="missing"):
        q.inverse_weeks(F, [1.0, 2.0])
    assert calls == 3


def test_imaginary_part_of_F_is_ignored():
    times = [0.5, 1.0, 3.0]
    real = q.inverse_weeks(lambda s: (1 / (s + 1)).real, times)
    assert q.inverse_weeks(lambda s: 1 / (s + 1) + 1e6j * s.real - 3j, times) == real
