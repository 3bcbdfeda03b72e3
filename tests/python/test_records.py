"""The three record classes: defaults, attribute conversions and __repr__."""

import numpy as np
import pytest

import _quandrel as q

DEFAULTS = {
    q.TransformConfig: {"tol": 1e-10, "rel_tol": 1e-8, "max_levels": 20, "t_max": 1e6},
    q.DecomposeConfig: {
        "wavelet": "mexh", "n_scales": 64, "scale_min": 0.5, "scale_max": 4.0, "n_log_points": 512,
        "ridge_threshold": 0.05, "min_ridge_len": 4, "noise_sigma": -1.0, "snr_threshold": 3.0,
        "use_aic": True, "disable_als": False,
    },
    q.ExponentialComponent: dict.fromkeys(
        ["amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time"], 0.0),
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_defaults_types_and_field_order(cls):
    record = cls()
    fields = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert fields == list(DEFAULTS[cls])
    for name, value in DEFAULTS[cls].items():
        got = getattr(record, name)
        assert type(got) is type(value) and got == value, name


@pytest.mark.parametrize(
    ("cls", "doc"),
    [
        (q.TransformConfig, "Configuration for adaptive Gauss-Kronrod quadrature."),
        (q.DecomposeConfig, "Configuration for the exponential-component decomposition."),
        (q.ExponentialComponent, "A single exponential (or oscillatory-exponential) mode detected in a signal."),
    ],
    ids=lambda v: getattr(v, "__name__", "doc"),
)
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


def _component(**fields):
    c = q.ExponentialComponent()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def _transform(**fields):
    c = q.TransformConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize(
    ("record", "text"),
    [
        (q.TransformConfig(), "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"),
        (_transform(t_max=5.0), "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"),
        (_transform(tol=0.5, max_levels=-3), "<TransformConfig tol=0.500000 rel_tol=0.000000 max_levels=-3>"),
        (q.DecomposeConfig(), "<DecomposeConfig wavelet=mexh n_scales=64 n_log_points=512>"),
        (q.ExponentialComponent(),
         "<ExponentialComponent amplitude=0.000000 rate=0.000000 decay_time=0.000000 significance=0.000000>"),
        (_component(amplitude=-2.5, rate=1234.5678901, frequency=9.0, phase=1.0, log_time=3.0),
         "<ExponentialComponent amplitude=-2.500000 rate=1234.567890 decay_time=0.000000 significance=0.000000>"),
        (_component(amplitude=float("nan"), rate=float("-inf")),
         "<ExponentialComponent amplitude=nan rate=-inf decay_time=0.000000 significance=0.000000>"),
    ],
    ids=["transform-default", "t_max-not-printed", "transform-set", "decompose-default", "component-default",
         "component-rounding", "component-nonfinite"],
)
def test_repr(record, text):
    assert repr(record) == text


def test_repr_of_huge_value_is_not_truncated():
    # Python's own fixed formatting is correctly rounded, like the C library's.
    text = repr(_component(amplitude=1e308, rate=-1e300))
    assert text == (f"<ExponentialComponent amplitude={1e308:.6f} rate={-1e300:.6f} decay_time=0.000000 "
                    "significance=0.000000>")
    assert len(text) > 600


@pytest.mark.parametrize(
    ("field", "value", "stored"),
    [
        ("tol", 1, 1.0),
        ("tol", True, 1.0),
        ("tol", np.float32(0.5), 0.5),
        ("t_max", np.int64(7), 7.0),
        ("max_levels", 30, 30),
        ("max_levels", np.int16(-4), -4),
        ("max_levels", True, 1),
        ("max_levels", 2**31 - 1, 2**31 - 1),
    ],
)
def test_transform_config_accepts(field, value, stored):
    cfg = q.TransformConfig()
    setattr(cfg, field, value)
    got = getattr(cfg, field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    ("field", "value"),
    [("max_levels", 30.0), ("max_levels", 2**40), ("max_levels", -(2**31) - 1), ("max_levels", "3"),
     ("tol", "0.1"), ("tol", 1j), ("tol", None)],
)
def test_transform_config_refuses(field, value):
    cfg = q.TransformConfig()
    before = getattr(cfg, field)
    with pytest.raises(TypeError):
        setattr(cfg, field, value)
    assert getattr(cfg, field) == before


@pytest.mark.parametrize(
    ("value", "stored"),
    [(0, False), (None, False), (1, True), (2.5, True), (0.0, False), (np.bool_(True), True), (np.int8(0), False)],
)
def test_bool_field_truth_values(value, stored):
    cfg = q.DecomposeConfig()
    cfg.use_aic = not stored
    cfg.use_aic = value
    assert cfg.use_aic is stored


@pytest.mark.parametrize("value", ["yes", [1], object()])
def test_bool_field_refuses_non_numbers(value):
    cfg = q.DecomposeConfig()
    with pytest.raises(TypeError):
        cfg.use_aic = value
    assert cfg.use_aic is True


@pytest.mark.parametrize(("value", "stored"), [("haar", "haar"), (b"morl", "morl"), (bytearray(b"db4"), "db4"),
                                               ("\u00e9", "\u00e9")])
def test_wavelet_accepts_text_and_bytes(value, stored):
    cfg = q.DecomposeConfig()
    cfg.wavelet = value
    assert cfg.wavelet == stored
    assert repr(cfg) == f"<DecomposeConfig wavelet={stored} n_scales=64 n_log_points=512>"


def test_wavelet_with_invalid_utf8_cannot_be_read_back():
    cfg = q.DecomposeConfig()
    cfg.wavelet = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        _ = cfg.wavelet
    with pytest.raises(UnicodeDecodeError):
        repr(cfg)
    cfg.wavelet = "mexh"
    assert cfg.wavelet == "mexh"


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_no_arguments_and_no_instance_dict(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(tol=1e-3)
    record = cls()
    with pytest.raises(AttributeError):
        record.not_a_field = 1
    with pytest.raises(AttributeError):
        _ = record.not_a_field
    assert not hasattr(record, "__dict__")


def test_routines_read_the_instance_in_place():
    # The same instance, changed between calls, changes what the next call sees.
    calls = []

    def f(t):
        calls.append(t)
        return 1.0

    cfg = q.TransformConfig()
    cfg.max_levels = 0
    q.forward(f, 1.0, cfg)
    assert len(calls) == 21 * 15
    cfg.tol = cfg.rel_tol = 0.0
    cfg.max_levels = 1
    calls.clear()
    q.forward(f, 1.0, cfg)
    assert len(calls) == 21 * 15 * 3
