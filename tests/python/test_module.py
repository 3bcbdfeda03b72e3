"""Import, registration order, docstrings and the hand-written stub.

The 3.13 version guard itself cannot be driven from inside a 3.13 interpreter
(the version string it reads is the running interpreter's); it is pybind11's own
guard, declared by the module macro.
"""

import importlib
import os
import pathlib
import subprocess
import sys

import pytest

import _quandrel as q

ROOT = pathlib.Path(__file__).resolve().parents[2]

MODULE_FUNCTIONS = [
    "forward",
    "forward_batch",
    "forward_discrete",
    "inverse_weeks",
    "decompose",
    "decompose_deflate",
    "reconstruct",
    "reconstruct_laplace",
]
UTILS_FUNCTIONS = [
    "to_log_plane",
    "suggest_log_range",
    "aic",
    "bic",
    "gen_step",
    "gen_damped_sine",
    "gen_exp_sum",
    "gen_diffusion",
    "add_noise",
    "estimate_noise",
]


def test_attributes_in_registration_order():
    names = [n for n in vars(q) if not (n.startswith("__") and n != "__version__")]
    assert names == ["TransformConfig", "DecomposeConfig", "ExponentialComponent",
                     *MODULE_FUNCTIONS, "utils", "__version__"]
    assert [n for n in vars(q.utils) if not n.startswith("__")] == UTILS_FUNCTIONS


def test_version_and_docstrings():
    assert q.__version__ == "0.1.0"
    assert q.__doc__.startswith("Quandrel ")
    assert q.__doc__.endswith(" \u2014 stable Laplace transforms via logarithmic-plane analysis")
    assert "\n" not in q.__doc__
    assert q.utils.__doc__ == "Signal-processing utilities."


def test_utils_is_registered_submodule():
    assert sys.modules["_quandrel.utils"] is q.utils
    assert q.utils.__file__ == q.__file__


def test_reimport_returns_same_module():
    saved = sys.modules.pop("_quandrel")
    try:
        again = importlib.import_module("_quandrel")
        assert again is saved
        assert again.TransformConfig is saved.TransformConfig
    finally:
        sys.modules["_quandrel"] = saved


def test_import_does_not_import_numpy():
    code = "import sys, _quandrel; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize(
    ("function", "docstring"),
    [
        (q.forward, "Compute F(s) = \u222b\u2080^\u221e f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature."),
        (q.forward_batch, "Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe)."),
        (q.forward_discrete, "Forward Laplace transform from discrete samples (cubic-spline interpolated)."),
        (q.inverse_weeks, "Approximate inverse Laplace transform via Weeks\u2013Laguerre method."),
        (q.decompose, "Decompose a time-series into exponential components using wavelet ridges in log-plane."),
        (q.decompose_deflate, "Decompose using iterative deflation: extracts dominant mode from residual "
                              "repeatedly, then joint ALS refinement."),
        (q.reconstruct, "Reconstruct f(t) = \u03a3 A_k exp(-\u03bb_k t) from ExponentialComponent list."),
        (q.reconstruct_laplace, "Compute F(s) = \u03a3 A_k / (s + \u03bb_k) analytically from "
                                "ExponentialComponent list."),
        (q.utils.to_log_plane, "Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde)."),
        (q.utils.suggest_log_range, "Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range."),
        (q.utils.aic, "Akaike Information Criterion: n*log(rss/n) + 2k."),
        (q.utils.bic, "Bayesian Information Criterion: n*log(rss/n) + k*log(n)."),
        (q.utils.gen_step, "Generate Heaviside step function (returns numpy array)."),
        (q.utils.gen_damped_sine, "Generate damped sinusoid (returns numpy array)."),
        (q.utils.gen_exp_sum, "Generate sum of real exponentials (returns numpy array)."),
        (q.utils.gen_diffusion, "Generate diffusion-like tail (returns numpy array)."),
        (q.utils.add_noise, "Add Gaussian white noise (returns numpy array)."),
        (q.utils.estimate_noise, "Estimate noise standard deviation from first differences (MAD estimator)."),
    ],
    ids=lambda v: getattr(v, "__name__", "doc"),
)
def test_function_docstrings(function, docstring):
    # pybind11 puts its generated signature line first, then the stored docstring.
    signature, _, stored = function.__doc__.strip().partition("\n")
    assert signature.startswith(function.__name__ + "(")
    assert stored.strip() == docstring


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (q.forward, "forward(f: object, s: "),
        (q.inverse_weeks, "N: typing.SupportsInt | typing.SupportsIndex = 64, cfg: _quandrel.TransformConfig = "
                          "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>)"),
        (q.decompose_deflate, "max_components: typing.SupportsInt | typing.SupportsIndex = 5, energy_tol: "),
        (q.decompose, "cfg: _quandrel.DecomposeConfig = <DecomposeConfig wavelet=mexh n_scales=64 "
                      "n_log_points=512>)"),
    ],
    ids=lambda v: getattr(v, "__name__", "sig"),
)
def test_signatures_show_defaults_through_repr(function, signature):
    assert signature in function.__doc__.partition("\n")[0]


def test_default_cfg_is_one_shared_instance():
    seen = []

    def f(t):
        seen.append(t)
        return 1.0

    cfg = q.TransformConfig()
    cfg.max_levels = 0
    assert q.forward(f, 1.0, cfg) == q.forward(f, 1.0, cfg)
    # Two calls without cfg see identical settings: the same default instance.
    seen.clear()
    first = q.forward(f, 1.0)
    calls = len(seen)
    assert q.forward(f, 1.0) == first
    assert len(seen) == 2 * calls


@pytest.mark.slow
def test_stub_matches_module():
    env = dict(os.environ, MYPYPATH=str(ROOT / "stubs"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_quandrel", "--allowlist", str(ROOT / "stubs" / "allowlist.txt")],
        capture_output=True, text=True, env=env, cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
