"""reconstruct and reconstruct_laplace: synthesis from component lists."""

import math
import struct

import numpy as np
import pytest

import _quandrel as q


def comp(amplitude, rate, frequency=0.0, phase=0.0):
    c = q.ExponentialComponent()
    c.amplitude, c.rate, c.frequency, c.phase = amplitude, rate, frequency, phase
    return c


def bits(x):
    return struct.pack("<d", x)


def time_reference(components, t):
    """Each term in plain Python floats with math.exp/math.cos (the platform
    libm, so bit-identical), summed from 0.0 in list order."""
    out = []
    for tau in t:
        total = 0.0
        for c in components:
            term = math.exp((-c.rate) * tau) * c.amplitude
            if c.frequency != 0.0:
                term = term * math.cos(c.frequency * tau + c.phase)
            total = total + term
        out.append(total)
    return out


MIXED = [
    (2.0, 0.5, 0.0, 1.0),  # plain decay: its phase is ignored
    (-0.7, 0.03, 2.5, 0.3),
    (1e-3, 4.0, 0.0, 0.0),
    (0.25, 0.0, -1.0, -2.0),  # undamped cosine
]


def test_reconstruct_matches_reference_bit_for_bit():
    components = [comp(*c) for c in MIXED]
    t = np.concatenate([[0.0, 1e-12], np.geomspace(1e-3, 50.0, 61), [-1.0]])
    got = q.reconstruct(components, t)
    assert type(got) is list and all(type(v) is float for v in got)
    ref = time_reference(components, t.tolist())
    assert [bits(v) for v in got] == [bits(v) for v in ref]


@pytest.mark.parametrize(
    ("components", "t", "expected"),
    [
        # hand values
        ([(2.0, 0.5, 0.0, 0.0)], [0.0], [2.0]),
        ([(2.0, 0.5, 0.0, 1.0)], [2.0], [2.0 * math.exp(-1.0)]),  # phase ignored when frequency is 0
        ([(1.0, 0.0, math.pi, 0.0)], [0.0], [1.0]),
        ([(3.0, -1.0, 0.0, 0.0)], [2.0], [math.exp(2.0) * 3.0]),  # negative rate grows
        # list order from 0.0: (0 + 1) + 1e16 rounds back to 1e16, minus 1e16 is 0;
        # any other order (or a compensated sum) would give 1.0
        ([(1.0, 0.0, 0.0, 0.0), (1e16, 0.0, 0.0, 0.0), (-1e16, 0.0, 0.0, 0.0)], [0.0], [0.0]),
        ([(-1e16, 0.0, 0.0, 0.0), (1e16, 0.0, 0.0, 0.0), (1.0, 0.0, 0.0, 0.0)], [0.0], [1.0]),
        ([], [0.0, 1.0, 5.0], [0.0, 0.0, 0.0]),
        ([(1.0, 1.0, 0.0, 0.0)], [], []),
    ],
    ids=["t0", "phase-ignored", "undamped", "growing", "list-order", "list-order-reversed", "no-components",
         "no-times"],
)
def test_reconstruct_values(components, t, expected):
    assert q.reconstruct([comp(*c) for c in components], t) == expected


def test_reconstruct_nan_frequency_counts_as_oscillating():
    got = q.reconstruct([comp(1.0, 1.0, math.nan, 0.0), comp(1.0, 0.0)], [0.0, 1.0])
    assert all(math.isnan(v) for v in got)


def test_reconstruct_two_dimensional_times_row_major():
    components = [comp(1.5, 0.4, 1.3, 0.2)]
    t = np.arange(6.0).reshape(2, 3)
    assert q.reconstruct(components, np.asfortranarray(t)) == q.reconstruct(components, t.ravel())


def laplace_point(A, lam, omega, s):
    """A / (s + lam - i omega) with Python's complex division, which is also a
    scaled (Smith) division and agrees with the native one for finite values
    (signed zeros aside, which == ignores)."""
    return A / complex(s.real + lam, s.imag - omega)


def test_reconstruct_laplace_matches_complex_division():
    components = [comp(*c) for c in MIXED]
    s_vals = [complex(x, y) for x in (0.0, 0.1, 1.5, 40.0, -0.2) for y in (0.0, -3.0, 0.7, 1e3)]
    got = q.reconstruct_laplace(components, np.array(s_vals))
    assert type(got) is list and all(type(v) is complex for v in got)
    for s, value in zip(s_vals, got):
        expected = 0j
        for c in components:
            expected = expected + laplace_point(c.amplitude, c.rate, c.frequency, s)
        assert value == expected, s


TINY = 1e-30
ABOVE_TINY = float(np.nextafter(TINY, 1.0))


@pytest.mark.parametrize(
    ("component", "s", "expected"),
    [
        ((2.0, 0.5, 0.0, 0.0), 1.5, 1.0 + 0j),  # hand value: 2 / (1.5 + 0.5)
        # pole at s = -1 + 2i: hypot is 0, the component is skipped
        ((1.0, 1.0, 2.0, 0.0), complex(-1.0, 2.0), 0j),
        # the guard is "hypot > 1e-30": exactly 1e-30 is skipped, the next double is not
        ((1.0, 0.0, 0.0, 0.0), complex(TINY, 0.0), 0j),
        ((1.0, 0.0, 0.0, 0.0), complex(ABOVE_TINY, 0.0), complex(1.0 / ABOVE_TINY, 0.0)),
        ((1.0, 0.0, 0.0, 0.0), complex(0.0, ABOVE_TINY), complex(0.0, -1.0 / ABOVE_TINY)),
        # scaled division: p*p + q*q would overflow to inf, the quotient is finite
        ((1.0, 0.0, 0.0, 0.0), complex(1e300, 1e300), complex(1.0 / 2e300, -1.0 / 2e300)),
        ((3.0, 0.0, 0.0, 0.0), complex(4e307, -3e307), 3.0 / complex(4e307, -3e307)),
        # |p| == |q| takes the second branch: r = 1, w = 2q
        ((1.0, 0.0, 0.0, 0.0), complex(2.0, 2.0), complex(0.25, -0.25)),
        ((1.0, 0.0, 0.0, 0.0), complex(-2.0, 2.0), complex(-0.25, -0.25)),
        # phase plays no part
        ((1.0, 1.0, 2.0, 5.0), complex(0.0, 0.0), 1.0 / complex(1.0, -2.0)),
    ],
    ids=["hand", "pole", "guard-equal", "guard-above-re", "guard-above-im", "no-overflow", "no-overflow-2",
         "equal-parts", "equal-parts-neg", "phase-ignored"],
)
def test_reconstruct_laplace_values(component, s, expected):
    assert q.reconstruct_laplace([comp(*component)], [s]) == [expected]


@pytest.mark.parametrize(
    ("s", "skipped"),
    [
        (complex(math.nan, 0.0), True),  # hypot NaN: not greater than 1e-30
        (complex(math.inf, math.nan), False),  # hypot inf, a NaN part: NaN + NaN i
        (complex(math.inf, math.inf), False),  # r = inf/inf is NaN, so w is NaN
    ],
    ids=["nan", "inf-nan", "inf-inf"],
)
def test_reconstruct_laplace_non_finite_points(s, skipped):
    [value] = q.reconstruct_laplace([comp(1.0, 0.0), comp(2.0, 1.0)], [s])
    if skipped:
        assert value == 0j
    else:
        assert math.isnan(value.real) and math.isnan(value.imag)


def test_reconstruct_laplace_pole_skips_only_that_component():
    components = [comp(1.0, 1.0, 2.0), comp(2.0, 0.5)]
    [value] = q.reconstruct_laplace(components, [complex(-1.0, 2.0)])
    assert value == 2.0 / complex(-0.5, 2.0)


def test_reconstruct_laplace_empty_inputs():
    assert q.reconstruct_laplace([], [1.0, 2j]) == [0j, 0j]
    assert q.reconstruct_laplace([comp(1.0, 1.0)], []) == []


def test_plain_decays_are_a_transform_pair():
    # A e^(-lt) <-> A / (s + l): the Laplace value at s = 1 against a
    # trapezoid integral of the time-domain reconstruction (loose tolerance).
    components = [comp(2.0, 0.5), comp(-1.0, 3.0)]
    t = np.linspace(0.0, 60.0, 600001)
    f = np.array(q.reconstruct(components, t)) * np.exp(-t)
    integral = np.trapezoid(f, t)
    [value] = q.reconstruct_laplace(components, [1.0])
    assert value.imag == 0.0
    assert value.real == pytest.approx(integral, rel=1e-7)


# ------------------------------------------------------ component sequences

def component_sequences():
    base = [comp(1.0, 0.5), comp(-0.5, 2.0, 1.0, 0.1)]
    return [
        pytest.param(lambda: list(base), id="list"),
        pytest.param(lambda: tuple(base), id="tuple"),
        pytest.param(lambda: (c for c in base), id="generator"),
        pytest.param(lambda: map(lambda c: c, base), id="map"),
        pytest.param(lambda: {0: base[0], 1: base[1]}.values(), id="dict-values"),
    ]


@pytest.mark.parametrize("make", component_sequences())
def test_component_sequences_of_every_kind(make):
    expected_t = q.reconstruct([comp(1.0, 0.5), comp(-0.5, 2.0, 1.0, 0.1)], [0.0, 1.0, 2.0])
    expected_s = q.reconstruct_laplace([comp(1.0, 0.5), comp(-0.5, 2.0, 1.0, 0.1)], [1.0, 2j])
    assert q.reconstruct(make(), [0.0, 1.0, 2.0]) == expected_t
    assert q.reconstruct_laplace(make(), [1.0, 2j]) == expected_s


def test_sets_are_accepted():
    # one element each: a set's iteration order is not fixed, and the sum is
    # order-dependent in the last bits
    c = comp(1.5, 0.5)
    assert q.reconstruct({c}, [0.0]) == [1.5]
    assert q.reconstruct_laplace(frozenset([c]), [1.0]) == [1.0 + 0j]


def test_generator_is_consumed_whole():
    seen = []

    def gen():
        for c in (comp(1.0, 0.0), comp(2.0, 0.0), comp(4.0, 0.0)):
            seen.append(c)
            yield c

    g = gen()
    assert q.reconstruct(g, [0.0]) == [7.0]
    assert len(seen) == 3
    assert next(g, None) is None


@pytest.mark.parametrize(
    "components",
    [
        "abc",
        b"abc",
        [comp(1.0, 1.0), None],
        [None],
        [comp(1.0, 1.0), 1.0],
        comp(1.0, 1.0),  # a single record is not a sequence
        iter([comp(1.0, 1.0)]),  # nor is a plain iterator
        None,
    ],
    ids=["str", "bytes", "none-element", "only-none", "float-element", "bare-record", "iterator", "none"],
)
@pytest.mark.parametrize("function", [q.reconstruct, q.reconstruct_laplace], ids=["time", "laplace"])
def test_bad_component_sequences_raise_type_error(function, components):
    with pytest.raises(TypeError):
        function(components, [1.0])


def test_inputs_unchanged():
    components = [comp(1.0, 0.5, 2.0, 0.3)]
    before = repr(components[0])
    t = np.linspace(0.0, 3.0, 7)
    s = np.array([1.0 + 1j, 2.0 - 0.5j])
    t0, s0 = t.copy(), s.copy()
    q.reconstruct(components, t)
    q.reconstruct_laplace(components, s)
    assert repr(components[0]) == before
    np.testing.assert_array_equal(t, t0)
    np.testing.assert_array_equal(s, s0)
