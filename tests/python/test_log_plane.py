"""utils.to_log_plane and utils.suggest_log_range."""

import bisect
import math
import re
import struct

import numpy as np
import pytest

import _quandrel as q


def bits(x):
    return struct.pack("<d", x)


def assert_same_bits(got, expected):
    assert len(got) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        assert bits(g) == bits(e), f"index {i}: {g!r} != {e!r}"


def log_plane_reference(t, f, n):
    """The resampling in plain Python floats (IEEE doubles, each operation
    rounded like the native one; math.exp/math.log are the platform libm).
    bisect_left halves [lo, hi) with mid = (lo + hi) // 2, which is the same
    probe sequence as a first/count lower-bound search, so it also pins the
    index found for unsorted times and NaNs."""
    m = len(t)
    a = math.log(t[0]) if t[0] > 0 else (-math.inf if t[0] == 0 else math.nan)
    b = math.log(t[-1]) if t[-1] > 0 else (-math.inf if t[-1] == 0 else math.nan)
    h = (b - a) / float(n - 1)
    xs, ys = [], []
    for i in range(n):
        x = i * h + a
        tau = math.exp(x) if not math.isnan(x) else math.nan
        k = bisect.bisect_left(t, tau)
        if k == m:
            v = f[m - 1]
        elif k == 0:
            v = f[0]
        else:
            v = (tau - t[k - 1]) / (t[k] - t[k - 1]) * (f[k] - f[k - 1]) + f[k - 1]
        xs.append(x)
        ys.append(v * tau)
    return xs, ys


E = math.e


@pytest.mark.parametrize(
    ("t", "f", "n"),
    [
        ([1.0, E, E * E], [1.0, 2.0, 3.0], 3),
        # grid runs past neither end, many points between each pair of samples
        ([0.01, 0.03, 0.2, 0.5, 1.7, 4.0, 25.0, 90.0], [5.0, 4.1, 3.3, 2.0, 1.1, 0.4, 0.02, -0.001], 200),
        # two samples, interpolation across the whole span
        ([1.0, 3.0], [0.0, 2.0], 9),
        # descending and unsorted times: the search still ends at a fixed index
        ([4.0, 1.0], [10.0, 20.0], 5),
        ([0.5, 3.0, 0.1, 7.0, 2.0], [1.0, -1.0, 2.0, 0.5, 3.0], 17),
        # NaN inside t (not at the ends) only steers the search
        ([0.5, math.nan, 2.0, 8.0], [1.0, 2.0, 3.0, 4.0], 11),
    ],
    ids=["on-samples", "many-between", "two-samples", "descending", "unsorted", "nan-inside"],
)
def test_to_log_plane_matches_reference_bit_for_bit(t, f, n):
    x_grid, f_tilde = q.utils.to_log_plane(t, f, n)
    ref_x, ref_f = log_plane_reference(t, f, n)
    assert_same_bits(x_grid, ref_x)
    assert_same_bits(f_tilde, ref_f)


def test_to_log_plane_result_types_and_sample_points():
    result = q.utils.to_log_plane(np.array([1.0, E, E * E]), np.array([1.0, 2.0, 3.0]), 3)
    assert type(result) is tuple and len(result) == 2
    assert all(type(part) is list for part in result)
    assert all(type(v) is float for part in result for v in part)
    x_grid, f_tilde = result
    # grid points fall on the samples: f_tilde = f * t there (hand values)
    assert x_grid == pytest.approx([0.0, 1.0, 2.0], abs=1e-15)
    assert f_tilde == pytest.approx([1.0, 2 * E, 3 * E * E], rel=1e-14)


def test_interpolation_is_linear_in_t_and_held_outside():
    # Between t = 1 and t = 3 the value is linear in t: v(tau) = tau - 1, so
    # f_tilde = (tau - 1) * tau with tau = exp(x) (hand-derived).
    t, f = [1.0, 3.0], [0.0, 2.0]
    x_grid, f_tilde = q.utils.to_log_plane(t, f, 5)
    for x, y in zip(x_grid[1:-1], f_tilde[1:-1]):
        tau = math.exp(x)
        assert y == pytest.approx((tau - 1.0) * tau, rel=1e-13)
    # Unsorted times [1, 2, 0.5, 0.25]: the grid runs from 1 down to 0.25
    # and, for 0.5 < tau <= 1, the search probes t[2] = 0.5 < tau, then
    # t[3] = 0.25 < tau and ends past the end (hand-traced): the last sample
    # is held, still multiplied by tau.
    x_grid, f_tilde = q.utils.to_log_plane([1.0, 2.0, 0.5, 0.25], [7.0, 9.0, 3.0, -5.0], 7)
    held = [(x, y) for x, y in zip(x_grid, f_tilde) if 0.5 < math.exp(x) <= 1.0]
    assert len(held) == 3
    for x, y in held:
        assert y == -5.0 * math.exp(x)


@pytest.mark.parametrize(
    ("t", "f", "n", "expected_len", "all_nan"),
    [
        ([1.0, 2.0], [1.0, 2.0], 0, 0, False),
        ([1.0, 2.0], [1.0, 2.0], 1, 1, True),  # (b - a) / 0, and 0 * inf
        ([1.0, 1.0], [1.0, 2.0], 1, 1, True),  # 0 / 0
        ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], 4, 4, True),  # ln 0 = -inf
        ([1.0, 2.0, -3.0], [1.0, 2.0, 3.0], 4, 4, True),  # ln of a negative time
        ([math.nan, 2.0], [1.0, 2.0], 3, 3, True),
    ],
    ids=["n0", "n1", "n1-flat", "zero-time", "negative-time", "nan-first"],
)
def test_degenerate_grids(t, f, n, expected_len, all_nan):
    x_grid, f_tilde = q.utils.to_log_plane(t, f, n)
    assert len(x_grid) == len(f_tilde) == expected_len
    if all_nan:
        assert all(math.isnan(v) for v in x_grid + f_tilde)


def test_single_sample_is_constant():
    x_grid, f_tilde = q.utils.to_log_plane([2.5], [4.0], 6)
    a = math.log(2.5)
    assert x_grid == [a] * 6
    assert f_tilde == [4.0 * math.exp(a)] * 6


TO_LOG_MSG = "to_log_plane: t and f must be non-empty and same size"


@pytest.mark.parametrize(
    ("t", "f", "n", "exc", "msg"),
    [
        ([], [], 4, ValueError, TO_LOG_MSG),
        ([1.0, 2.0], [1.0], 4, ValueError, TO_LOG_MSG),
        ([1.0], [1.0, 2.0], 4, ValueError, TO_LOG_MSG),
        ([], [1.0], 4, ValueError, TO_LOG_MSG),
        # the input check comes first, then the count
        ([], [], -1, ValueError, TO_LOG_MSG),
        ([1.0, 2.0], [1.0, 2.0], -1, ValueError, "vector too long"),
        ([1.0, 2.0], [1.0, 2.0], -(2**31), ValueError, "vector too long"),
    ],
    ids=["empty", "f-short", "f-long", "t-empty", "empty-and-negative-n", "n-1", "n-min"],
)
def test_to_log_plane_errors(t, f, n, exc, msg):
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        q.utils.to_log_plane(t, f, n)


@pytest.mark.parametrize("n", [2**31, 2.0], ids=["beyond-int32", "float"])
def test_to_log_plane_refuses_non_int32_count(n):
    with pytest.raises(TypeError):
        q.utils.to_log_plane([1.0, 2.0], [1.0, 2.0], n)


def test_to_log_plane_leaves_inputs_alone_and_default_n():
    t = np.geomspace(0.01, 100.0, 50)
    f = np.exp(-t)
    t0, f0 = t.copy(), f.copy()
    x_grid, f_tilde = q.utils.to_log_plane(t, f)
    assert len(x_grid) == len(f_tilde) == 512
    np.testing.assert_array_equal(t, t0)
    np.testing.assert_array_equal(f, f0)


# Expected windows are (lo * 0.1, hi * 10.0) of the hand-picked span, written
# as the same float products.
@pytest.mark.parametrize(
    ("t", "f", "expected"),
    [
        # 1 % of the peak 1.0 is 0.01: the last two samples are below it
        ([0.1, 1.0, 10.0, 100.0, 1000.0], [1.0, 0.5, 0.02, 0.001, 0.0], (0.1 * 0.1, 10.0 * 10.0)),
        # strictly greater: a sample at exactly 1 % does not count
        ([1.0, 2.0, 3.0], [1.0, 0.01, 0.011], (1.0 * 0.1, 3.0 * 10.0)),
        # magnitudes are compared, the peak keeps its sign
        ([1.0, 2.0, 3.0, 4.0], [1.0, -0.5, -0.005, 0.002], (1.0 * 0.1, 2.0 * 10.0)),
        # all zero: nothing qualifies, the window is (0.1 t[-1], 10 t[0])
        ([1.0, 2.0, 5.0], [0.0, 0.0, 0.0], (5.0 * 0.1, 1.0 * 10.0)),
        # all negative: the threshold is negative and every sample qualifies
        ([3.0, 1.0, 7.0, 2.0], [-1.0, -2.0, -3.0, -4.0], (1.0 * 0.1, 7.0 * 10.0)),
        # extra values of f count in the peak only
        ([1.0, 2.0], [1.0, 0.5, 1000.0], (2.0 * 0.1, 1.0 * 10.0)),
        ([1.0, 2.0], [1.0, 0.5], (1.0 * 0.1, 2.0 * 10.0)),
        # a NaN never becomes the peak and never qualifies
        ([1.0, 2.0, 3.0], [0.5, math.nan, 1.0], (1.0 * 0.1, 3.0 * 10.0)),
        # a NaN first value is the peak: the threshold is NaN, nothing qualifies
        ([1.0, 2.0, 3.0], [math.nan, 5.0, 1.0], (3.0 * 0.1, 1.0 * 10.0)),
        ([4.0], [2.0], (4.0 * 0.1, 4.0 * 10.0)),
    ],
    ids=["decay", "strict", "signed-peak", "all-zero", "all-negative", "f-longer", "f-same", "nan-inside",
         "nan-first", "single"],
)
def test_suggest_log_range(t, f, expected):
    result = q.utils.suggest_log_range(t, f)
    assert type(result) is tuple and all(type(v) is float for v in result)
    assert result == expected


@pytest.mark.parametrize(
    ("t", "f", "msg"),
    [
        ([], [], "suggest_log_range: empty input"),
        ([], [1.0], "suggest_log_range: empty input"),
        ([1.0, 2.0], [], "suggest_log_range: f must have at least as many values as t"),
        ([1.0, 2.0, 3.0], [1.0, 2.0], "suggest_log_range: f must have at least as many values as t"),
    ],
    ids=["both-empty", "t-empty", "f-empty", "f-short"],
)
def test_suggest_log_range_errors(t, f, msg):
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        q.utils.suggest_log_range(t, f)
