"""forward and forward_batch: results, order and number of integrand calls, errors."""

import cmath
import math
import re
from fractions import Fraction

import numpy as np
import pytest

import _quandrel as q

DOMAIN_MSG = "quandrel::forward requires Re(s) >= 0 for convergence"
CAST_PREFIX = "Unable to cast Python instance of type "
INF = math.inf
NAN = math.nan

# The 15-point Kronrod table (published digits), stored order: 0, then each
# positive node followed by its negative; Gauss weight 0 at Kronrod-only nodes.
_X = ["0.207784955007898467600689403773245", "0.405845151377397166906606412076961",
      "0.586087235467691130294144845693013", "0.741531185599394439863864773280788",
      "0.864864423359769072789712788640926", "0.949107912342758524526189684047851",
      "0.991455371120812639206854697526329"]
_WK = ["0.204432940075298892414161999234649", "0.190350578064785409913256402421014",
       "0.169004726639267902826583426598550", "0.140653259715525918745189590510238",
       "0.104790010322250183839876322541518", "0.063092092629978553290700663189204",
       "0.022935322010529224963732008058970"]
_WG = ["0", "0.381830050505118944950369775488975", "0", "0.279705391489276667901467771423780", "0",
       "0.129484966168869693270611432679082", "0"]
NODES = [(0.0, 0.209482141084727828012999174891714, 0.417959183673469387755102040816327)]
for _x, _wk, _wg in zip(_X, _WK, _WG):
    NODES += [(float(_x), float(_wk), float(_wg)), (-float(_x), float(_wk), float(_wg))]


def reference_forward(f, s, tol=1e-10, rel_tol=1e-8, max_levels=20, t_max=1e6):
    """The transform written out in Python with the same operations in the same
    order; abs(complex) and cmath.exp round as the C library's hypot and cexp."""
    s = complex(s)
    modulus = abs(s)
    T = 1.0 / modulus if modulus > 0 else 1.0
    ladder = [1e-15]
    c = 1e-6
    while T > c:
        ladder.append(c)
        c = c * 4
    ladder.append(T)
    b = T * 4
    while t_max > b:
        ladder.append(b)
        b = b * 4
    ladder.append(t_max)
    ladder = sorted(set(ladder))

    def g(t):
        e = cmath.exp(complex(-s.real * t, -s.imag * t))
        v = float(f(t))
        return v * e.real, v * e.imag

    def gk(a, b, tol, depth):
        h = (b - a) * 0.5
        m = (b + a) * 0.5
        kr = ki = gr = gi = 0.0
        for x, wk, wg in NODES:
            yr, yi = g(h * x + m)
            kr = kr + wk * yr
            ki = ki + wk * yi
            gr = gr + wg * yr
            gi = gi + wg * yi
        kr, ki, gr, gi = h * kr, h * ki, h * gr, h * gi
        err = abs(complex(kr - gr, ki - gi))
        mag = abs(complex(kr, ki))
        if depth >= max_levels or tol > err or (mag > 0 and rel_tol > err / mag):
            return complex(kr, ki)
        right = gk(m, b, tol * 0.5, depth + 1)
        left = gk(a, m, tol * 0.5, depth + 1)
        return left + right

    result = 0j
    for a, b in zip(ladder, ladder[1:]):
        result = result + gk(a, b, tol, 0)
    return result


def config(tol=1e-10, rel_tol=1e-8, max_levels=20, t_max=1e6):
    cfg = q.TransformConfig()
    cfg.tol, cfg.rel_tol, cfg.max_levels, cfg.t_max = tol, rel_tol, max_levels, t_max
    return cfg


class Recorder:
    """An integrand that records its call points."""

    def __init__(self, f=lambda t: 1.0):
        self.f = f
        self.points = []

    def __call__(self, t):
        self.points.append(t)
        return self.f(t)


def decay(t):
    return math.exp(-t)


def same_bits(x, y):
    return all(
        a == b and math.copysign(1, a) == math.copysign(1, b) or (math.isnan(a) and math.isnan(b))
        for a, b in ((x.real, y.real), (x.imag, y.imag))
    )


# ---------------------------------------------------------------- bit-exact results and order


@pytest.mark.parametrize(
    ("f", "s", "kwargs"),
    [
        (lambda t: 1.0, 1.0, {}),
        (lambda t: math.exp(-t) * math.cos(3 * t), 0.5 + 2j, {}),
        (lambda t: abs(t - 3.0), 0.2, {}),  # a kink: deep bisection in one interval
        (lambda t: math.sin(40 * t) / (1 + t), 1j, {"max_levels": 8}),
        (lambda t: t * t, 2 - 1j, {"tol": 0.0, "rel_tol": 0.0, "max_levels": 2, "t_max": 50.0}),
    ],
    ids=["one", "damped-cosine", "kink", "oscillating-imaginary-s", "zero-tolerances"],
)
def test_matches_reference_bit_for_bit(f, s, kwargs):
    ours, theirs = Recorder(f), Recorder(f)
    result = q.forward(ours, s, config(**kwargs))
    expected = reference_forward(theirs, s, **kwargs)
    assert same_bits(result, expected), (result, expected)
    assert ours.points == theirs.points


# ---------------------------------------------------------------- call counts and points


@pytest.mark.parametrize(
    ("s", "kwargs", "calls"),
    [
        # 21 intervals; at s = 1 two of them bisect once more and one twice: 27 pieces.
        (1.0, {}, 405),
        (1.0, {"max_levels": 0}, 21 * 15),
        (1.0, {"max_levels": -3}, 21 * 15),
        (1.0, {"tol": 0.0, "rel_tol": 0.0, "max_levels": 3}, 21 * 15 * 15),
        # NaN |s| uses T = 1; every piece bisects to depth 2.
        (complex(NAN, 0.0), {"max_levels": 2}, 21 * 15 * 7),
        # 1e15: the ladder has 36 values; each of its 35 intervals accepts at once.
        (1e15, {"max_levels": 0}, 35 * 15),
        # 0.001 with t_max = 10: 18 values up to T = 1000.
        (0.001, {"max_levels": 0, "t_max": 10.0}, 17 * 15),
    ],
    ids=["defaults", "max_levels-0", "max_levels-negative", "zero-tolerances", "nan-real-part", "s-1e15",
         "t_max-below-scale"],
)
def test_call_counts(s, kwargs, calls):
    f = Recorder()
    result = q.forward(f, s, config(**kwargs))
    assert len(f.points) == calls
    assert math.isnan(result.real) == math.isnan(complex(s).real)


def test_first_call_points():
    f = Recorder()
    q.forward(f, 0.3 + 0.4j)
    h = (1e-6 - 1e-15) * 0.5
    m = (1e-6 + 1e-15) * 0.5
    x1 = float("0.207784955007898467600689403773245")
    assert f.points[:3] == [m, h * x1 + m, h * -x1 + m]
    assert all(type(t) is float for t in f.points[:3])


# ---------------------------------------------------------------- values


@pytest.mark.parametrize(
    ("f", "s", "exact"),
    [
        (lambda t: math.exp(-t), 1.0, 0.5),
        (lambda t: math.exp(-t), 0.5 + 2j, 1 / (1.5 + 2j)),
        (lambda t: math.exp(-t), 3j, 1 / (1 + 3j)),
        (lambda t: t**3, 2.0, 6 / 2.0**4),
        (lambda t: t**3, 1 - 1j, 6 / (1 - 1j) ** 4),
        (lambda t: math.sin(2 * t), 0.5, 2 / (0.25 + 4)),
        (lambda t: math.sin(2 * t), 1 + 1j, 2 / ((1 + 1j) ** 2 + 4)),
    ],
    ids=["exp-real", "exp-complex", "exp-imaginary", "cube-real", "cube-complex", "sin-real", "sin-complex"],
)
def test_closed_form_pairs(f, s, exact):
    # e^-t <-> 1/(s+1), t^n <-> n!/s^(n+1), sin wt <-> w/(s^2+w^2).
    assert abs(q.forward(f, s) - exact) <= 1e-9 * abs(exact)


@pytest.mark.parametrize(
    ("s", "t_max", "expected"),
    [
        (1.0, 1e6, 1.0),  # 1 - 1e-15: the piece [0, 1e-15] is left out
        (0.0, 1e6, 1e6),  # the integral of 1 over the whole range
        (0.0, 250.0, 250.0),
        (0.001, 10.0, (1 - math.exp(-1)) / 0.001),  # range ends at T = 1000, not at t_max
    ],
    ids=["s-1", "s-0", "s-0-short-range", "t_max-below-scale"],
)
def test_range_of_the_ladder(s, t_max, expected):
    result = q.forward(lambda t: 1.0, s, config(t_max=t_max))
    assert result.real == pytest.approx(expected, rel=1e-12)
    assert result.imag == 0.0


def test_integrand_results_convert_by_the_float_protocol():
    class WithFloat:
        def __float__(self):
            return 1.0

    class WithIndex:
        def __index__(self):
            return 1

    expected = q.forward(lambda t: 1.0, 1.0)
    for value in (1, True, Fraction(1), WithFloat(), WithIndex()):
        assert q.forward(lambda t, v=value: v, 1.0) == expected, type(value)


# ---------------------------------------------------------------- degenerate points and settings


def test_subnormal_modulus_behaves_like_zero():
    # 1/1e-320 overflows; exp(-1e-320 t) is 1 over the whole range, as at s = 0.
    assert same_bits(q.forward(decay, 1e-320), q.forward(decay, 0.0))


def test_infinite_modulus_gives_zero_or_nan():
    f = Recorder()
    assert q.forward(f, complex(INF, 0.0)) == 0
    assert len(f.points) == 21 * 15  # T = 1 ladder, every interval accepted at once
    assert q.forward(lambda t: 1.0, complex(INF, INF)) == 0
    # A finite real part with an infinite imaginary part: exp gives NaN.
    assert cmath.isnan(q.forward(lambda t: 1.0, complex(1.0, INF), config(max_levels=1)))


def test_nan_t_max_ends_the_range_at_the_time_scale():
    at_scale = q.forward(decay, 0.5, config(t_max=2.0))  # t_max = T = 2
    assert same_bits(q.forward(decay, 0.5, config(t_max=NAN)), at_scale)
    assert at_scale.real == pytest.approx((1 - math.exp(-3)) / 1.5, rel=1e-12)


def test_nan_integrand_with_huge_max_levels_surfaces_the_callers_exception():
    # Every piece bisects towards depth 200000; the callable gives up first.
    class GaveUp(Exception):
        pass

    calls = 0

    def f(t):
        nonlocal calls
        calls += 1
        if calls > 100_000:
            raise GaveUp
        return NAN

    with pytest.raises(GaveUp):
        q.forward(f, 1.0, config(max_levels=200_000))
    assert calls == 100_001


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("s", [-1e-300, -1.0, complex(-2.0, 5.0), complex(-INF, 0.0)], ids=str)
def test_negative_real_part_refused_before_any_call(s):
    f = Recorder()
    with pytest.raises(ValueError, match=re.escape(DOMAIN_MSG)):
        q.forward(f, s)
    assert f.points == []


def test_negative_zero_real_part_accepted():
    f = Recorder(lambda t: math.exp(-t))
    assert abs(q.forward(f, complex(-0.0, 2.0)) - 1 / (1 + 2j)) < 1e-9
    assert f.points


def test_domain_error_comes_before_calling_f():
    # f is not callable, but is never called.
    with pytest.raises(ValueError, match=re.escape(DOMAIN_MSG)):
        q.forward(5, -1.0)
    with pytest.raises(TypeError, match="not callable"):
        q.forward(5, 1.0)


def test_exception_from_callable_propagates_unchanged():
    error = KeyError("missing")

    def f(t):
        raise error

    for call in (lambda: q.forward(f, 1.0), lambda: q.forward_batch(f, [1.0, 2.0])):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value is error


@pytest.mark.parametrize(("value", "type_name"), [(1j, "complex"), ("1.0", "str"), (None, "NoneType")],
                         ids=["complex", "str", "None"])
def test_unconvertible_result_is_a_cast_error(value, type_name):
    with pytest.raises(RuntimeError, match=re.escape(f"{CAST_PREFIX}<class '{type_name}'>")):
        q.forward(lambda t: value, 1j)


def test_cfg_none_is_refused():
    # pybind11 refuses None for the record reference while matching arguments.
    with pytest.raises(TypeError, match=re.escape("forward(): incompatible function arguments")):
        q.forward(lambda t: 1.0, 1.0, None)


# ---------------------------------------------------------------- forward_batch


def test_batch_is_forward_point_after_point():
    cfg = config(max_levels=6)
    batch, single = Recorder(decay), Recorder(decay)
    results = q.forward_batch(batch, [1.0, 2 + 1j, 0.0], cfg)
    expected = [q.forward(single, s, cfg) for s in (1.0, 2 + 1j, 0.0)]
    assert all(type(r) is complex for r in results)
    assert all(same_bits(r, e) for r, e in zip(results, expected, strict=True))
    assert batch.points == single.points


def test_batch_conversions():
    f = Recorder()
    assert q.forward_batch(f, []) == []
    assert q.forward_batch(5, []) == []  # f is never called
    assert f.points == []
    assert q.forward_batch(f, 2.0) == [q.forward(f, 2.0)]
    assert q.forward_batch(f, np.array([[1, 2], [3, 4]])[:, 0]) == [q.forward(f, 1.0), q.forward(f, 3.0)]


def test_batch_negative_point_ends_the_call():
    f = Recorder()
    with pytest.raises(ValueError, match=re.escape(DOMAIN_MSG)):
        q.forward_batch(f, [1.0, -0.5, 2.0])
    assert len(f.points) == 405  # only the first point was evaluated
