"""Property-based robustness tests over every exported function.

Every property draws arguments a careless or hostile caller might pass: arrays
of length 0 to 4 and large ones, of other dtypes and in other memory layouts
(strided, reversed, Fortran-ordered, unaligned, read-only, byte-swapped, lists
and scalars), NaN, infinities, -0.0, subnormal and huge values, unequal
lengths, unsorted and repeated times, integer settings from -2**31 to
2**31 - 1, empty component lists and callables that misbehave. Each call must
return the documented type or raise the documented exception with its message;
afterwards every argument holds exactly the bytes it held before and no
reference to it is left behind; the deterministic routines give the same bits
on a second call.

Cost: a NaN that reaches the integrand of forward makes every piece bisect down
to max_levels, 15*(2**(max_levels+1) - 1) evaluations per breakpoint interval
(and an infinite t_max gives about 540 intervals), so every property that can
produce one keeps max_levels <= 6.
"""

import gc
import math
import re
import struct
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quandrel as q

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
DOMAIN_MSG = "quandrel::forward requires Re(s) >= 0 for convergence"
CAST_PREFIX = "Unable to cast Python instance of type "
TOO_LONG = "vector too long"

# A complex array handed to a float64 argument is converted with NumPy's
# ComplexWarning (the imaginary part is dropped). Under this suite's
# "filterwarnings = error" the warning would turn into a refusal that users
# never see, so the properties that pass complex data where float64 is expected
# let it through.
complex_casts_allowed = pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")


def examples(n):
    """The relative weight `n` of a property: n * max_examples / 100 examples,
    so 2.5 * n under the default "ci" profile (250) and 20 * n under "long"
    (2000). The weights follow the cost of an example."""
    return settings(max_examples=max(1, n * settings.default.max_examples // 100))


# ------------------------------------------------------------------ values

SPECIALS = [
    math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300,
    1e300, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0,
]
special = st.sampled_from(SPECIALS)
moderate = st.floats(-1e3, 1e3)
positive = st.floats(1e-3, 1e3)
wild = st.one_of(special, moderate, st.floats())
int32 = st.one_of(st.sampled_from([INT32_MIN, INT32_MIN + 1, -2, -1, 0, 1, 2, 3, 4, INT32_MAX]),
                  st.integers(INT32_MIN, INT32_MAX))
# Rejected by every int argument: floats (even integral ones) and ints outside 32 bits.
bad_int = st.sampled_from([2**31, -(2**31) - 1, 2**63, 2.0, 1.5, math.nan, "3"])

SMALL = 12  # longer arrays come from a seeded generator: Hypothesis draws each element


@st.composite
def float_values(draw, large, elements=wild):
    """A float64 array: a drawn length (0-4, a few more, or `large`)."""
    n = draw(st.one_of(st.sampled_from([0, 1, 2, 3, 4]), st.integers(5, SMALL), st.just(large)))
    if n <= SMALL:
        return np.array(draw(st.lists(elements, min_size=n, max_size=n)), dtype=np.float64)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["ascending", "noise", "specials"]))
    if kind == "ascending":
        return np.sort(rng.uniform(1e-3, 1e3, n))
    values = rng.normal(0.0, 10.0, n)
    if kind == "specials":
        where = rng.integers(0, n, size=max(1, n // 50))
        values[where] = rng.choice(np.array(SPECIALS), size=where.size)
    return values


@st.composite
def positive_series(draw, large):
    """Ascending positive times and a sum of decays with noise: samples that
    pass validation and reach the numerics."""
    n = draw(st.one_of(st.sampled_from([4, 5, 8]), st.integers(4, 40), st.just(large)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    t = np.sort(rng.uniform(1e-3, 50.0, n)) if draw(st.booleans()) else np.logspace(-2, 2, n)
    f = np.zeros(n)
    for _ in range(draw(st.integers(1, 3))):
        f += rng.uniform(-2.0, 3.0) * np.exp(-np.exp(rng.uniform(-3.0, 1.6)) * t)  # rates 0.05 to 5
    f += draw(st.sampled_from([0.0, 1e-3, 0.1])) * rng.normal(size=n)
    return t, f


# ------------------------------------------------------------------ layouts

REAL_LAYOUTS = ["contiguous", "list", "tuple", "strided", "reversed", "fortran", "c2d", "unaligned", "readonly",
                "byteswapped", "float32", "int64", "bool", "object", "complex", "scalar"]
COMPLEX_LAYOUTS = ["contiguous", "list", "strided", "reversed", "fortran", "unaligned", "float64", "int64",
                   "scalar"]


def _factor(n):
    for r in range(2, int(math.isqrt(n)) + 1):
        if n % r == 0:
            return r, n // r
    return None


class Arg:
    """An argument built from `values` in one layout, with the object whose
    bytes must survive the call unchanged (the whole buffer behind a view)."""

    def __init__(self, values, layout):
        self.layout = layout
        self.count = len(values)  # elements the routine must see
        values = np.asarray(values)
        is_complex = values.dtype == np.complex128
        dtype = np.complex128 if is_complex else np.float64
        with np.errstate(all="ignore"):
            if layout == "list":
                self.value = self.owner = values.tolist()
            elif layout == "tuple":
                self.value = tuple(values.tolist())
                self.owner = self.value
            elif layout == "strided":
                big = np.full(2 * len(values), -7.25, dtype=dtype)
                big[::2] = values
                self.value, self.owner = big[::2], big
            elif layout == "reversed":
                base = np.array(values[::-1], dtype=dtype)
                self.value, self.owner = base[::-1], base
            elif layout in ("fortran", "c2d") and _factor(len(values)):
                shaped = np.array(values, dtype=dtype).reshape(_factor(len(values)))
                self.value = self.owner = np.asfortranarray(shaped) if layout == "fortran" else shaped
            elif layout == "unaligned":
                buffer = bytearray(values.size * np.dtype(dtype).itemsize + 1)
                view = np.frombuffer(buffer, dtype=dtype, count=values.size, offset=1)
                view[:] = values
                self.value, self.owner = view, buffer
            elif layout == "readonly":
                self.value = self.owner = np.array(values, dtype=dtype)
                self.value.flags.writeable = False
            elif layout == "byteswapped":
                self.value = self.owner = np.array(values, dtype=np.dtype(dtype).newbyteorder())
            elif layout == "float32":
                self.value = self.owner = values.astype(np.float32)
            elif layout == "float64":
                self.value = self.owner = values.real.astype(np.float64)
            elif layout == "int64":
                finite = np.where(np.isfinite(values.real), values.real, 0.0)
                self.value = self.owner = np.clip(finite, -2.0**62, 2.0**62).astype(np.int64)
            elif layout == "bool":
                self.value = self.owner = values != 0
            elif layout == "object":
                self.value = self.owner = np.array(values.tolist(), dtype=object)
            elif layout == "complex":
                self.value = self.owner = values + 0.5j
            elif layout == "scalar" and len(values) == 1:
                self.value = self.owner = values.tolist()[0]
            else:
                self.value = self.owner = np.array(values, dtype=dtype)
        self.before = snapshot(self.owner)
        # What the routine sees: the forced cast to float64 (complex128), flattened.
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            self.seen = np.asarray(self.value, dtype=dtype).ravel()


def arrays(values_strategy, layouts=REAL_LAYOUTS):
    return st.builds(Arg, values_strategy, st.sampled_from(layouts))


def complex_points(large, re=wild, im=wild):
    """Complex points; in a third of the draws some real parts are negative
    (refused by forward), otherwise none is."""
    pairs = st.lists(st.tuples(re, im), max_size=6)
    small = pairs.map(lambda p: np.array([complex(a, b) for a, b in p], dtype=np.complex128))

    @st.composite
    def big(draw):
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        return rng.uniform(-1.0, 10.0, large) + 1j * rng.uniform(-10.0, 10.0, large)

    @st.composite
    def points(draw):
        p = draw(st.one_of(small, big()))
        if draw(st.integers(0, 2)):
            p = p.copy()
            p.real = np.abs(p.real)  # in place: 1j * inf would make NaN
        return p

    return points()


# ------------------------------------------------------------------ snapshots and checks

def bits(value):
    """A comparable image of a result down to the last bit (NaN payloads and
    the sign of zero included)."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, complex):
        return struct.pack("<dd", value.real, value.imag)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return tuple(bits(v) for v in value)
    if isinstance(value, q.ExponentialComponent):
        return record_bits(value)
    return value


def record_bits(record):
    out = []
    for name in dir(record):
        if name.startswith("_"):
            continue
        try:
            out.append((name, bits(getattr(record, name))))
        except UnicodeDecodeError:  # wavelet stored from bytes that are not UTF-8
            out.append((name, "undecodable"))
    return tuple(out)


def snapshot(owner):
    if isinstance(owner, np.ndarray):
        return owner.dtype.str, owner.shape, owner.strides, owner.tobytes()
    if isinstance(owner, (bytes, bytearray)):
        return bytes(owner)
    if isinstance(owner, (list, tuple)):
        return tuple(bits(v) if isinstance(v, (float, complex)) else v for v in owner)
    return bits(owner)


def run(function, *args):
    """("ok", result) or ("raised", type, message). The exception itself is
    not kept: its traceback would hold references to the arguments."""
    try:
        return ("ok", function(*args))
    except Exception as error:  # noqa: BLE001 - every kind is checked by the caller
        return ("raised", type(error), str(error))


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def call(function, *args, deterministic=True):
    """Calls `function`; checks that no argument changed and that no reference
    to one was kept, and (when `deterministic`) that a second call gives the
    same bits, or the same error, after the same callable evaluations."""
    # Reference counts of the objects made for this example (numbers are
    # shared and immortal). The cyclic collector is held off meanwhile: it
    # would release references that earlier garbage holds at a random moment.
    watched = [a.owner if isinstance(a, Arg) else a for a in args
               if isinstance(a, (Arg, Callable, q.TransformConfig, q.DecomposeConfig, list))]
    gc.disable()
    try:
        counts = refcounts(watched)
        first = _checked_calls(function, args, deterministic)
        # Counted after the helper's frame (and its loop variables) has gone.
        assert refcounts(watched) == counts, "a reference to an argument was kept"
    finally:
        gc.enable()
    return first


def _checked_calls(function, args, deterministic):
    plain = [a.value if isinstance(a, Arg) else a for a in args]
    records = [record_bits(a) if isinstance(a, (q.TransformConfig, q.DecomposeConfig)) else None for a in plain]
    components = [[record_bits(c) for c in a] if isinstance(a, list) and a and
                  isinstance(a[0], q.ExponentialComponent) else None for a in plain]
    probes = [a for a in plain if isinstance(a, Callable)]
    for probe in probes:
        probe.calls = 0
    first = run(function, *plain)
    first_calls = [p.calls for p in probes]
    for arg in args:
        if isinstance(arg, Arg):
            assert snapshot(arg.owner) == arg.before, f"{arg.layout} argument changed"
    for arg, was in zip(plain, records):
        if was is not None:
            assert record_bits(arg) == was, "configuration record changed"
    for arg, was in zip(plain, components):
        if was is not None:
            assert [record_bits(c) for c in arg] == was, "component changed"
    if deterministic:
        for probe in probes:
            probe.calls = 0
        second = run(function, *plain)
        assert [p.calls for p in probes] == first_calls, "two calls evaluated the callable differently"
        assert first[0] == second[0]
        if first[0] == "ok":
            assert bits(first[1]) == bits(second[1]), "two calls gave different bits"
        else:
            assert first[1:] == second[1:]
    return first


def expect_ok(out):
    assert out[0] == "ok", f"unexpected {out[1].__name__}: {out[2]}"
    return out[1]


def expect_error(out, kind, message=None, prefix=None):
    assert out[0] == "raised", f"expected {kind.__name__}, got a result"
    assert out[1] is kind, f"expected {kind.__name__}, got {out[1].__name__}: {out[2]}"
    if message is not None:
        assert out[2] == message
    if prefix is not None:
        assert out[2].startswith(prefix), out[2]


def is_float_list(value, n):
    return type(value) is list and len(value) == n and all(type(v) is float for v in value)


def is_complex_list(value, n):
    return type(value) is list and len(value) == n and all(type(v) is complex for v in value)


def is_new_array(value, n):
    return (type(value) is np.ndarray and value.dtype == np.float64 and value.shape == (n,)
            and value.flags.owndata and value.flags.c_contiguous)


def is_component_list(value):
    return type(value) is list and all(type(c) is q.ExponentialComponent for c in value)


# ------------------------------------------------------------------ callables

class Boom(Exception):
    """Raised by a misbehaving callable; must reach the caller unchanged."""


class NotAFloat:
    def __float__(self):
        raise KeyError("no value")


# What a callable does on each call. Good ones return a number of some type;
# the rest fail on the call after `after` good ones. For F of inverse_weeks
# a complex value is good.
GOOD_REAL = ["smooth", "const", "int", "bool", "numpy", "index", "nan", "inf", "zero"]
FAILING = ["raise", "none", "str", "complex", "not_float"]


class Callable:
    def __init__(self, behaviour, after, laplace=False):
        self.behaviour = behaviour
        self.after = after
        self.laplace = laplace
        self.calls = 0

    @property
    def fails(self):
        return self.behaviour in FAILING and not (self.laplace and self.behaviour == "complex")

    def expected_error(self):
        if self.behaviour == "raise":
            return Boom, "boom", None
        return RuntimeError, None, CAST_PREFIX

    def __call__(self, x):
        self.calls += 1
        b = self.behaviour
        if b in FAILING and self.calls > self.after:
            if b == "raise":
                raise Boom("boom")
            return {"none": None, "str": "1.0", "complex": complex(1.0, 2.0), "not_float": NotAFloat()}[b]
        if b == "smooth":
            # Arithmetic only: never raises for any x (overflow gives inf, NaN stays NaN).
            return 1.0 / (1.0 + abs(x) * abs(x))
        return {"const": 2.5, "int": 3, "bool": True, "numpy": np.float64(0.75), "index": np.int32(2),
                "nan": math.nan, "inf": math.inf, "zero": -0.0}.get(b, 1.0)


callables = st.builds(Callable, st.sampled_from(GOOD_REAL + FAILING), st.sampled_from([0, 0, 1, 7, 50]))


@st.composite
def transform_configs(draw):
    cfg = q.TransformConfig()
    cfg.tol = draw(st.one_of(st.just(1e-10), st.sampled_from([0.0, -1.0, math.nan, math.inf, 1e-3]), moderate))
    cfg.rel_tol = draw(st.one_of(st.just(1e-8), st.sampled_from([0.0, -1.0, math.nan, 1e-3])))
    cfg.max_levels = draw(st.one_of(st.integers(-3, 6), st.just(INT32_MIN)))
    cfg.t_max = draw(st.one_of(st.just(1e6), st.sampled_from(
        [math.inf, -math.inf, math.nan, 0.0, -5.0, 1e-300, 1e-15, 1.0, 10.0, 1e300]), st.floats(-10.0, 1e8)))
    return cfg


# ------------------------------------------------------------------ transforms

@examples(60)
@given(f=callables, re=st.one_of(positive, wild), im=wild, cfg=transform_configs())
def test_forward(f, re, im, cfg):
    out = call(q.forward, f, complex(re, im), cfg)
    if re < 0:
        expect_error(out, ValueError, DOMAIN_MSG)
        assert f.calls == 0
    elif f.fails and f.calls > f.after:
        expect_error(out, *f.expected_error())
        assert f.calls == f.after + 1, "the integrand was called again after it failed"
    else:
        assert type(expect_ok(out)) is complex
        assert f.calls % 15 == 0, "every piece costs exactly 15 evaluations"


@examples(20)
@given(s=st.one_of(st.floats(0.0, 1e4), st.sampled_from([0.0, 1e-300, 1e15, math.inf])),
       max_levels=st.one_of(st.integers(7, INT32_MAX), st.just(INT32_MAX)),
       t_max=st.sampled_from([1e6, 10.0, 1e300, 0.0, 1e-300]))
def test_forward_large_max_levels(s, max_levels, t_max):
    # A smooth integrand with the default tolerances is accepted long before
    # any deep level, so the depth limit up to 2**31 - 1 costs nothing. (An
    # infinite or negative t_max is left out: a breakpoint interval then
    # reaches an infinity, the nodes or the integrand values become NaN, and
    # NaN bisects to max_levels.)
    cfg = q.TransformConfig()
    cfg.max_levels = max_levels
    cfg.t_max = t_max
    f = Callable("smooth", 0)
    value = expect_ok(call(q.forward, f, complex(s, 0.5 * s), cfg))
    assert type(value) is complex
    # Fewer than 600 breakpoint intervals, a few pieces each.
    assert f.calls < 15 * 2000


@st.composite
def batch_cases(draw):
    points = draw(complex_points(large=40))
    cfg = draw(transform_configs())
    if len(points) > 6:  # many points: keep the per-point cost low
        cfg.max_levels = min(cfg.max_levels, 1)
    return points, cfg


@examples(40)
@given(f=callables, case=batch_cases(), layout=st.sampled_from(COMPLEX_LAYOUTS))
def test_forward_batch(f, case, layout):
    points, cfg = case
    s_vals = Arg(points, layout)
    out = call(q.forward_batch, f, s_vals, cfg)
    failed = f.fails and f.calls > f.after
    if failed:
        expect_error(out, *f.expected_error())
        assert f.calls == f.after + 1
    elif any(s_vals.seen.real < 0):
        # The first refused point ends the call, before any later point is evaluated.
        expect_error(out, ValueError, DOMAIN_MSG)
    else:
        values = expect_ok(out)
        assert is_complex_list(values, s_vals.count)
        if not f.fails:  # point by point, exactly forward's values
            assert bits(values) == bits([q.forward(f, complex(p), cfg) for p in s_vals.seen])


@st.composite
def discrete_cases(draw):
    if draw(st.booleans()):
        t, f = draw(positive_series(large=2000))
        if draw(st.booleans()):  # repeated and unsorted times
            t = t.copy()
            t[len(t) // 2] = t[0]
    else:
        t = draw(float_values(large=2000))
        f = draw(float_values(large=2000)) if draw(st.booleans()) else np.resize(draw(float_values(large=20)), len(t))
    points = draw(complex_points(large=24, re=st.one_of(positive, wild)))
    cfg = draw(transform_configs())
    if len(points) > 6:
        cfg.max_levels = min(cfg.max_levels, 2)
    return t, f, points, cfg


@complex_casts_allowed
@examples(40)
@given(case=discrete_cases(), layouts=st.tuples(st.sampled_from(REAL_LAYOUTS), st.sampled_from(REAL_LAYOUTS),
                                                st.sampled_from(COMPLEX_LAYOUTS)))
def test_forward_discrete(case, layouts):
    t, f, points, cfg = case
    t, f, s_vals = Arg(t, layouts[0]), Arg(f, layouts[1]), Arg(points, layouts[2])
    out = call(q.forward_discrete, t, f, s_vals, cfg)
    if t.count < 2:
        expect_error(out, ValueError, "Need at least 2 points")
    elif f.count != t.count:
        expect_error(out, ValueError, "forward_discrete: t and f must have the same length")
    elif any(s_vals.seen.real < 0):
        expect_error(out, ValueError, DOMAIN_MSG)
    else:
        assert is_complex_list(expect_ok(out), s_vals.count)


def stehfest_terms(N):
    M = min(N, 18)
    return M + 1 if M % 2 else M


@complex_casts_allowed
@examples(50)
@given(F=st.builds(Callable, st.sampled_from(["smooth", "const", "nan", "inf", "complex", "int"] + FAILING),
                   st.sampled_from([0, 1, 17, 100]), st.just(True)),
       t_eval=arrays(float_values(large=300)), N=st.one_of(st.integers(-1, 40), int32),
       extras=st.tuples(wild, wild, st.one_of(st.none(), transform_configs())))
def test_inverse_weeks(F, t_eval, N, extras):
    sigma, b, cfg = extras
    args = (F, t_eval, sigma, b, N) + ((cfg,) if cfg is not None else ())
    out = call(q.inverse_weeks, *args)
    if N <= -2:
        expect_error(out, ValueError, TOO_LONG)
        assert F.calls == 0
        return
    # F is called M times for every time that is not <= 0 (NaN included).
    needed = stehfest_terms(N) * int(np.sum(~(t_eval.seen <= 0)))
    if F.fails and needed > F.after:
        expect_error(out, *F.expected_error())
        assert F.calls == F.after + 1
    else:
        values = expect_ok(out)
        assert is_float_list(values, t_eval.count)
        assert F.calls == needed
        assert all(v == 0.0 for v, t in zip(values, t_eval.seen) if t <= 0)


@complex_casts_allowed
@examples(10)
@given(N=st.one_of(st.integers(INT32_MIN, -2), st.just(INT32_MIN)), t_eval=arrays(float_values(large=10)))
def test_inverse_weeks_refuses_negative_term_counts_before_calling(N, t_eval):
    F = Callable("raise", 0, laplace=True)
    expect_error(call(q.inverse_weeks, F, t_eval, 0.0, 0.0, N), ValueError, TOO_LONG)
    assert F.calls == 0


# ------------------------------------------------------------------ decompositions

@st.composite
def decompose_configs(draw, samples):
    cfg = q.DecomposeConfig()
    # The transform costs n_scales * n_log_points**2 and the refinement grows
    # with the number of ridges times the number of samples, so the positive
    # sizes stay small when there are many samples; negative sizes of any
    # magnitude are refused before anything is allocated.
    small = 8 if samples > 300 else 40
    if not draw(st.booleans()):
        # Sizes only: settings under which ridges are found and refined.
        cfg.n_log_points = draw(st.integers(3, small))
        cfg.n_scales = draw(st.integers(2, 12))
        cfg.min_ridge_len = draw(st.integers(1, min(4, cfg.n_scales)))
        cfg.disable_als = draw(st.booleans())
        cfg.use_aic = draw(st.booleans())
        return cfg
    negative = st.one_of(st.integers(INT32_MIN, -1), st.just(INT32_MIN))
    cfg.n_log_points = draw(st.one_of(st.integers(0, small), st.integers(0, small), negative))
    cfg.n_scales = draw(st.one_of(st.integers(0, 12), st.integers(0, 12), negative))
    cfg.scale_min = draw(st.one_of(st.just(0.5), wild))
    cfg.scale_max = draw(st.one_of(st.just(4.0), wild))
    cfg.ridge_threshold = draw(st.one_of(st.just(0.05), wild))
    cfg.min_ridge_len = draw(st.one_of(st.just(4), int32))
    cfg.noise_sigma = draw(st.one_of(st.just(-1.0), wild))
    cfg.snr_threshold = draw(st.one_of(st.just(3.0), wild))
    cfg.use_aic = draw(st.booleans())
    cfg.disable_als = draw(st.booleans())
    cfg.wavelet = draw(st.one_of(st.just("mexh"), st.text(max_size=5), st.just(b"\xff\xfe")))
    return cfg


@st.composite
def sample_pairs(draw, large):
    if draw(st.integers(0, 2)):
        t, f = draw(positive_series(large))
    else:
        t = draw(float_values(large, elements=st.one_of(positive, wild)))
        f = draw(float_values(large)) if draw(st.booleans()) else np.resize(draw(float_values(20)), len(t))
    return t, f


@complex_casts_allowed
@examples(80)
@given(data=st.data(), layouts=st.tuples(st.sampled_from(REAL_LAYOUTS), st.sampled_from(REAL_LAYOUTS)))
def test_decompose(data, layouts):
    t, f = data.draw(sample_pairs(large=1000))
    cfg = data.draw(decompose_configs(len(t)))
    t, f = Arg(t, layouts[0]), Arg(f, layouts[1])
    out = call(q.decompose, t, f, cfg)
    if t.count != f.count or t.count < 4:
        expect_error(out, ValueError, "quandrel::decompose: need at least 4 (t,f) pairs")
    elif any(t.seen <= 0):
        expect_error(out, ValueError, "quandrel::decompose: all t values must be > 0")
    elif cfg.n_log_points < 0 or cfg.n_scales < 0:
        expect_error(out, ValueError, TOO_LONG)
    else:
        components = expect_ok(out)
        assert is_component_list(components)
        if cfg.n_scales <= 1 or cfg.n_log_points <= 2:
            assert components == []


# Every iteration of the deflation refits all rates found so far, so a call
# with K components costs about K**4 elementary steps, and the loop goes on
# while each new rate removes 2 % of the residual, which sums of decays and
# noise keep doing for a long time: positive budgets stay small here.
budgets = st.one_of(st.integers(INT32_MIN, 0), st.just(INT32_MIN), st.integers(1, 8))


@complex_casts_allowed
@examples(40)
@given(data=st.data(), layouts=st.tuples(st.sampled_from(REAL_LAYOUTS), st.sampled_from(REAL_LAYOUTS)),
       max_components=budgets, energy_tol=st.one_of(st.just(1e-6), wild), use_aic=st.booleans())
def test_decompose_deflate(data, layouts, max_components, energy_tol, use_aic):
    t, f = data.draw(sample_pairs(large=400))
    if len(t) > 100:  # many samples: every iteration refits them hundreds of times
        max_components = min(max_components, 3)
    cfg = q.DecomposeConfig()
    cfg.use_aic = use_aic
    t, f = Arg(t, layouts[0]), Arg(f, layouts[1])
    out = call(q.decompose_deflate, t, f, cfg, max_components, energy_tol)
    if t.count == 0 and f.count > 0:
        expect_error(out, ValueError, "quandrel::decompose_deflate: t is empty but f is not")
    elif f.count < t.count:
        expect_error(out, ValueError, "quandrel::decompose_deflate: f has fewer values than t")
    else:
        components = expect_ok(out)
        assert is_component_list(components)
        assert len(components) <= (max_components if max_components > 0 else 5)
        assert all(c.frequency == 0.0 and c.phase == 0.0 for c in components)


@examples(20)
@given(case=st.sampled_from(["zero", "tolerance", "one decay"]), amplitude=st.floats(0.5, 5.0),
       rate=st.floats(0.1, 2.0), n=st.integers(4, 60))
def test_decompose_deflate_largest_budget_stops_when_explained(case, amplitude, rate, n):
    # The budget 2**31 - 1 is reached only if the residual keeps falling; a
    # signal without energy, a tolerance above 1, or one decay within the
    # candidate grid end the loop at once.
    t = np.linspace(0.1, 10.0, n)
    f = np.zeros(n) if case == "zero" else amplitude * np.exp(-rate * t)
    tol = 2.0 if case == "tolerance" else 1e-6
    components = expect_ok(call(q.decompose_deflate, t, f, q.DecomposeConfig(), INT32_MAX, tol))
    assert is_component_list(components)
    assert len(components) == (1 if case == "one decay" else 0)


# ------------------------------------------------------------------ reconstruction

@st.composite
def components(draw):
    def one(values):
        c = q.ExponentialComponent()
        c.amplitude, c.rate, c.frequency, c.phase, c.decay_time, c.significance, c.log_time = values
        return c

    fields = st.tuples(wild, st.one_of(moderate, wild), st.one_of(st.just(0.0), wild), wild, wild, wild, wild)
    return draw(st.lists(fields.map(one), max_size=6))


SEQUENCE_FORMS = {
    "list": list, "tuple": tuple, "generator": lambda cs: (c for c in cs), "map": lambda cs: map(lambda c: c, cs),
    "dict_values": lambda cs: {i: c for i, c in enumerate(cs)}.values(),
}


@complex_casts_allowed
@examples(40)
@given(comps=components(), t_eval=arrays(float_values(large=20000)), form=st.sampled_from(sorted(SEQUENCE_FORMS)))
def test_reconstruct(comps, t_eval, form):
    sequence = SEQUENCE_FORMS[form](comps)
    values = expect_ok(call(q.reconstruct, sequence, t_eval, deterministic=(form in ("list", "tuple"))))
    assert is_float_list(values, t_eval.count)
    if not comps:
        assert all(v == 0.0 for v in values)
    if 0 < t_eval.count <= SMALL:
        # Element i depends only on t_eval[i] and the components.
        assert bits(values) == bits([q.reconstruct(comps, [t])[0] for t in t_eval.seen])


@examples(40)
@given(comps=components(), s_eval=st.builds(Arg, complex_points(large=20000), st.sampled_from(COMPLEX_LAYOUTS)))
def test_reconstruct_laplace(comps, s_eval):
    values = expect_ok(call(q.reconstruct_laplace, comps, s_eval))
    assert is_complex_list(values, s_eval.count)
    if not comps:
        assert all(v == 0j for v in values)


@pytest.mark.parametrize("function", [q.reconstruct, q.reconstruct_laplace], ids=["time", "laplace"])
@examples(10)
@given(bad=st.sampled_from(["abc", b"abc", [None], [1.0], 3, None]))
def test_component_sequences_refuse_other_objects(function, bad):
    expect_error(run(function, bad, [1.0]), TypeError)


# ------------------------------------------------------------------ utils

@complex_casts_allowed
@examples(40)
@given(data=st.data(), layouts=st.tuples(st.sampled_from(REAL_LAYOUTS), st.sampled_from(REAL_LAYOUTS)),
       n=st.one_of(st.integers(-3, 600), st.integers(INT32_MIN, -1), st.just(100000)))
def test_to_log_plane(data, layouts, n):
    t, f = data.draw(sample_pairs(large=5000))
    t, f = Arg(t, layouts[0]), Arg(f, layouts[1])
    out = call(q.utils.to_log_plane, t, f, n)
    if t.count == 0 or t.count != f.count:
        expect_error(out, ValueError, "to_log_plane: t and f must be non-empty and same size")
    elif n < 0:
        expect_error(out, ValueError, TOO_LONG)
    else:
        x, f_tilde = result = expect_ok(out)
        assert type(result) is tuple and is_float_list(x, n) and is_float_list(f_tilde, n)


@complex_casts_allowed
@examples(40)
@given(data=st.data(), layouts=st.tuples(st.sampled_from(REAL_LAYOUTS), st.sampled_from(REAL_LAYOUTS)))
def test_suggest_log_range(data, layouts):
    t, f = data.draw(sample_pairs(large=5000))
    t, f = Arg(t, layouts[0]), Arg(f, layouts[1])
    out = call(q.utils.suggest_log_range, t, f)
    if t.count == 0:
        expect_error(out, ValueError, "suggest_log_range: empty input")
    elif f.count < t.count:
        expect_error(out, ValueError, "suggest_log_range: f must have at least as many values as t")
    else:
        result = expect_ok(out)
        assert type(result) is tuple and len(result) == 2 and all(type(v) is float for v in result)


@examples(40)
@given(rss=wild, n=int32, k=int32)
def test_information_criteria(rss, n, k):
    for function in (q.utils.aic, q.utils.bic):
        value = expect_ok(call(function, rss, n, k))
        assert type(value) is float
        if rss <= 0 or n <= 0:
            assert value == 1e30


@pytest.mark.parametrize("function, make_args", [
    (q.inverse_weeks, lambda bad: (abs, [1.0], 0.0, 0.0, bad)),
    (q.decompose_deflate, lambda bad: ([1.0], [1.0], q.DecomposeConfig(), bad)),
    (q.utils.to_log_plane, lambda bad: ([1.0], [1.0], bad)),
    (q.utils.aic, lambda bad: (1.0, bad, 1)),
    (q.utils.bic, lambda bad: (1.0, 1, bad)),
    (q.utils.add_noise, lambda bad: ([1.0], 1.0, bad)),
], ids=lambda v: getattr(v, "__name__", ""))
@examples(10)
@given(bad=bad_int)
def test_int_arguments_refuse_floats_and_wide_ints(function, make_args, bad):
    with pytest.raises(TypeError, match=re.escape(function.__name__ + "(): incompatible function arguments")):
        function(*make_args(bad))


@complex_casts_allowed
@examples(40)
@given(t=arrays(float_values(large=50000)), p=st.tuples(wild, wild, wild, wild))
def test_generators(t, p):
    for function, args in [(q.utils.gen_step, p[:2]), (q.utils.gen_damped_sine, p),
                           (q.utils.gen_diffusion, p[:1])]:
        values = expect_ok(call(function, t, *args))
        assert is_new_array(values, t.count)
        assert values is not t.value


@complex_casts_allowed
@examples(40)
@given(t=arrays(float_values(large=20000)), amplitudes=arrays(float_values(large=10)),
       rates=arrays(float_values(large=10)))
def test_gen_exp_sum(t, amplitudes, rates):
    out = call(q.utils.gen_exp_sum, t, amplitudes, rates)
    if amplitudes.count != rates.count:
        expect_error(out, ValueError, "gen_exp_sum: amplitudes and rates must have equal length")
    else:
        assert is_new_array(expect_ok(out), t.count)


@complex_casts_allowed
@examples(40)
@given(f=arrays(float_values(large=50000)), sigma=wild, seed=int32)
def test_add_noise(f, sigma, seed):
    values = expect_ok(call(q.utils.add_noise, f, sigma, seed, deterministic=seed >= 0))
    assert is_new_array(values, f.count)
    assert values is not f.value


@complex_casts_allowed
@examples(40)
@given(f=arrays(float_values(large=50000)))
def test_estimate_noise(f):
    value = expect_ok(call(q.utils.estimate_noise, f))
    assert type(value) is float
    if f.count < 2:
        assert value == 0.0


# ------------------------------------------------------------------ arguments NumPy cannot convert

NOT_ARRAYS = ["abc", ["a", "b"], {"a": 1.0}, object(), [[1.0], [2.0, 3.0]], b"\x00" * 8]


@pytest.mark.parametrize("function, make_args", [
    (q.forward_batch, lambda bad: (abs, bad)),
    (q.forward_discrete, lambda bad: ([1.0, 2.0], [1.0, 2.0], bad)),
    (q.inverse_weeks, lambda bad: (abs, bad)),
    (q.decompose, lambda bad: (bad, [1.0] * 4)),
    (q.decompose_deflate, lambda bad: ([1.0] * 4, bad)),
    (q.reconstruct, lambda bad: ([], bad)),
    (q.reconstruct_laplace, lambda bad: ([], bad)),
    (q.utils.to_log_plane, lambda bad: (bad, [1.0])),
    (q.utils.suggest_log_range, lambda bad: ([1.0], bad)),
    (q.utils.gen_step, lambda bad: (bad,)),
    (q.utils.gen_damped_sine, lambda bad: (bad,)),
    (q.utils.gen_exp_sum, lambda bad: ([1.0], bad, [1.0])),
    (q.utils.gen_diffusion, lambda bad: (bad,)),
    (q.utils.add_noise, lambda bad: (bad, 1.0)),
    (q.utils.estimate_noise, lambda bad: (bad,)),
], ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("bad", NOT_ARRAYS, ids=["str", "str-list", "dict", "object", "ragged", "bytes"])
def test_unconvertible_arrays_raise_type_error(function, make_args, bad):
    args = make_args(bad)
    with pytest.raises(TypeError, match=re.escape(function.__name__ + "(): incompatible function arguments")):
        function(*args)


# ------------------------------------------------------------------ records without __init__

def _uninitialised(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize("use", [
    lambda: _uninitialised(q.TransformConfig).max_levels,
    lambda: q.forward(abs, 1.0, _uninitialised(q.TransformConfig)),
    lambda: q.forward_discrete([1.0, 2.0], [1.0, 2.0], [1.0], _uninitialised(q.TransformConfig)),
    lambda: _uninitialised(q.DecomposeConfig).wavelet,
    lambda: q.decompose([1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], _uninitialised(q.DecomposeConfig)),
    lambda: q.decompose_deflate([1.0, 2.0], [2.0, 1.0], _uninitialised(q.DecomposeConfig)),
    lambda: q.reconstruct([q.ExponentialComponent(), _uninitialised(q.ExponentialComponent)], [0.0]),
    lambda: q.reconstruct_laplace((_uninitialised(q.ExponentialComponent),), [1.0]),
    lambda: setattr(_uninitialised(q.ExponentialComponent), "rate", 1.0),
], ids=["read", "forward", "forward_discrete", "read-str", "decompose", "decompose_deflate",
        "reconstruct", "reconstruct_laplace", "write"])
def test_records_made_without_init_are_refused(use):
    # Record.__new__ alone allocates no struct: reading one would read
    # uninitialised memory (a DecomposeConfig of garbage sizes asked for
    # terabytes). Such an instance is refused like an argument of another type.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        use()


def test_record_made_without_init_works_once_initialised():
    # Its repr says what it is (the messages of the refusals above show it;
    # were repr refused too, building that message would recurse without end).
    cfg = _uninitialised(q.DecomposeConfig)
    assert repr(cfg) == "<DecomposeConfig uninitialised>"
    assert repr(_uninitialised(q.ExponentialComponent)) == "<ExponentialComponent uninitialised>"
    cfg.__init__()
    assert (cfg.wavelet, cfg.n_scales, cfg.n_log_points) == ("mexh", 64, 512)
    assert q.decompose([1.0, 2.0, 3.0, 4.0], [0.0] * 4, cfg) == []
