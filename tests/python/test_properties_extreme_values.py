"""Data of absurd but finite size through every public entry: one decay
f = scale·e^(−t/1.5) on t = 0.1·(0 … 63) (counts rounded), at scales from the smallest
subnormal to the largest double, Gaussian and counts, with and without a background.
Each call gives a result whose numbers are honest (finite and physical, or named by a
status) or refuses with a ValueError naming the function called; the library warns only
of its own doubts (FitWarning, DistributionWarning), never with a NumPy warning. Data in
normal numbers give the result of the same decay near 1: the unit of the data does not
matter. These run under the sanitizers too
(`make test-sanitize-python SANITIZE_PYTEST=tests/python/test_properties_extreme_values.py`).
"""

import json
import math
import warnings

import numpy as np
import pytest

import quandrel as qd
from quandrel.__main__ import main

T = 0.1 * np.arange(64)
TAU = 1.5
OWN_DOUBTS = (qd.FitWarning, qd.DistributionWarning)

COUNTS_BEYOND = "quandrel.fit: counts beyond 1e+150 overflow the sums of a Poisson fit"
NO_PIXEL = "quandrel.fit_many: no pixel can be fitted, so no summed decay gives a start: 2 pixels 'overflow'"
SUM_BEYOND = "quandrel.fit_many: the valid pixels sum to counts beyond 1e+150"
SOLVER_OVERFLOW = "quandrel.distribution: the data overflow the solver (values near the largest double)"

# (id, scale, noise, background, what fit, fit_many and distribution refuse with; None:
# a result). fit_many screens pixels beyond 1e150 ("overflow"), so an image of them
# leaves no summed decay to start from; counts are fitted in their own unit, so fit
# refuses them beyond that limit too, and the distribution's weights 1/sqrt(count) make
# its kernel vanish next to counts near the largest double.
CASES = [
    ("gaussian-1e150", 1e150, "gaussian", False, None, None, None),
    ("gaussian-1e150-background", 1e150, "gaussian", True, None, NO_PIXEL, None),
    ("gaussian-1e200", 1e200, "gaussian", False, None, NO_PIXEL, None),
    ("gaussian-1e200-background", 1e200, "gaussian", True, None, NO_PIXEL, None),
    ("gaussian-1e300", 1e300, "gaussian", False, None, NO_PIXEL, None),
    ("gaussian-1e300-background", 1e300, "gaussian", True, None, NO_PIXEL, None),
    ("gaussian-1e307", 1e307, "gaussian", False, None, NO_PIXEL, None),
    ("gaussian-1e307-background", 1e307, "gaussian", True, None, NO_PIXEL, None),
    ("gaussian-1.7e308", 1.7e308, "gaussian", False, None, NO_PIXEL, None),
    ("gaussian-1.7e308-background", 1.7e308, "gaussian", True, None, NO_PIXEL, None),
    ("gaussian-1e-300", 1e-300, "gaussian", False, None, None, None),
    ("gaussian-1e-300-background", 1e-300, "gaussian", True, None, None, None),
    ("gaussian-5e-324", 5e-324, "gaussian", False, None, None, None),
    ("gaussian-5e-324-background", 5e-324, "gaussian", True, None, None, None),
    ("counts-1e150", 1e150, "poisson", False, None, SUM_BEYOND, None),
    ("counts-1e150-background", 1e150, "poisson", True, COUNTS_BEYOND, NO_PIXEL, None),
    ("counts-1e200", 1e200, "poisson", False, COUNTS_BEYOND, NO_PIXEL, None),
    ("counts-1e200-background", 1e200, "poisson", True, COUNTS_BEYOND, NO_PIXEL, None),
    ("counts-1e300", 1e300, "poisson", False, COUNTS_BEYOND, NO_PIXEL, None),
    ("counts-1e300-background", 1e300, "poisson", True, COUNTS_BEYOND, NO_PIXEL, None),
    ("counts-1e307", 1e307, "poisson", False, COUNTS_BEYOND, NO_PIXEL, SOLVER_OVERFLOW),
    ("counts-1e307-background", 1e307, "poisson", True, COUNTS_BEYOND, NO_PIXEL, SOLVER_OVERFLOW),
    ("counts-1.7e308", 1.7e308, "poisson", False, COUNTS_BEYOND, NO_PIXEL, SOLVER_OVERFLOW),
    ("counts-1.7e308-background", 1.7e308, "poisson", True, COUNTS_BEYOND, NO_PIXEL, SOLVER_OVERFLOW),
]


def decay(scale, noise, background):
    f = scale * np.exp(-T / TAU) + (0.05 * scale if background else 0.0)
    return np.round(f) if noise == "poisson" else f


def in_normal_numbers(f):
    """Whether every non-zero value is a normal double (no precision lost to the scale)."""
    return bool(np.all(np.abs(f[f != 0]) >= np.finfo(np.float64).tiny))


def outcome(call, refusal):
    """The result of call(), or None when it refuses as expected; only the library's own
    doubts may be warned of."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if refusal is None:
            result = call()
        else:
            with pytest.raises(ValueError) as error:
                call()
            assert str(error.value).startswith(refusal), str(error.value)
            result = None
    leaked = [f"{w.category.__name__}: {w.message}" for w in caught if not issubclass(w.category, OWN_DOUBTS)]
    assert not leaked
    return result


@pytest.fixture(scope="module")
def near_one():
    """fit and distribution of the Gaussian decay at scale 1, with and without a background."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", OWN_DOUBTS)
        return {bg: (qd.fit(T, decay(1.0, "gaussian", bg), background=bg),
                     qd.distribution(T, decay(1.0, "gaussian", bg), background=bg)) for bg in (False, True)}


@pytest.mark.parametrize(
    ("scale", "noise", "background", "fit_refusal", "many_refusal", "distribution_refusal"),
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_any_size_of_data_gives_an_honest_result_or_a_named_refusal(
    near_one, scale, noise, background, fit_refusal, many_refusal, distribution_refusal
):
    f = decay(scale, noise, background)
    image = np.stack([f, f])
    same_as_near_one = noise == "gaussian" and in_normal_numbers(f)

    result = outcome(lambda: qd.fit(T, f, noise=noise, background=background), fit_refusal)
    if result is not None:
        for c in result.components:
            assert math.isfinite(c.rate) and c.rate > 0 and math.isfinite(c.amplitude)
        assert math.isfinite(result.background)
        if same_as_near_one:
            reference = near_one[background][0]
            assert result.order == reference.order
            np.testing.assert_allclose(result.rates, reference.rates, rtol=1e-6)

    maps = outcome(lambda: qd.fit_many(T, image, noise=noise, background=background, progress=False, threads=1),
                   many_refusal)
    if maps is not None:
        ok = maps.status == 0
        assert np.all(np.isfinite(maps.rates[ok])) and np.all(maps.rates[ok] > 0)
        assert np.all(np.isfinite(maps.amplitudes[ok])) and np.all(np.isfinite(maps.reduced_chi2[ok]))
        assert np.all(np.isnan(maps.rates[~ok]))

    d = outcome(lambda: qd.distribution(T, f, noise=noise, background=background), distribution_refusal)
    if d is not None:
        assert np.all(np.isfinite(d.spectrum)) and np.all(d.spectrum >= 0) and math.isfinite(d.area)
        assert math.isfinite(d.dof) and math.isfinite(d.regularization) and math.isfinite(d.background)
        # chi2 is in the data's units: inf where the residual sum leaves the double range
        # (and named so), never NaN.
        assert not math.isnan(d.chi2)
        if math.isinf(d.chi2):
            assert any("is beyond the largest double: inf" in w for w in d.warnings)
        if same_as_near_one:
            reference = near_one[background][1]
            assert d.dof == pytest.approx(reference.dof, rel=1e-6)
            assert d.geometric_mean == pytest.approx(reference.geometric_mean, rel=1e-6)
            assert d.area / scale == pytest.approx(reference.area, rel=1e-6)

    dmaps = outcome(lambda: qd.distribution_many(T, image, noise=noise, background=background, threads=1), None)
    if distribution_refusal is None:
        assert set(dmaps.status.tolist()) <= {"ok", "not converged"}
        assert np.all(np.isfinite(dmaps.spectra)) and np.all(np.isfinite(dmaps.dof))
        assert np.all(np.isfinite(dmaps.regularization)) and not np.any(np.isnan(dmaps.chi2))
        np.testing.assert_array_equal(dmaps.dof[0], d.dof)
    else:
        # The same signal in an image: its own status, NaN in its maps.
        assert dmaps.status.tolist() == ["non-finite data", "non-finite data"]
        assert np.all(np.isnan(dmaps.spectra)) and np.all(np.isnan(dmaps.dof))
        assert np.all(np.isnan(dmaps.geometric_mean))


# (id, scale, command line, the error it ends with; None: a result). The command line
# spells the library's advice in its options.
CLI_CASES = [
    ("fit-1.7e308", 1.7e308, ["fit", "--json"], None),
    ("fit-1e-300-background", 1e-300, ["fit", "--json", "--background"], None),
    ("fit-counts-1e200", 1e200, ["fit", "--json", "--counts"],
     "counts beyond 1e+150 overflow the sums of a Poisson fit (the largest is 1e+200); fit them as --noise gaussian"),
    ("distribution-1.7e308", 1.7e308, ["distribution", "--json"], None),
    ("distribution-5e-324-background", 5e-324, ["distribution", "--json", "--background"], None),
    ("distribution-counts-1e307", 1e307, ["distribution", "--json", "--counts"],
     "the data overflow the solver (values near the largest double)"),
]


@pytest.mark.parametrize(("scale", "argv", "error"), [case[1:] for case in CLI_CASES],
                         ids=[case[0] for case in CLI_CASES])
def test_command_line_on_extreme_values(tmp_path, capsys, scale, argv, error):
    # In this process, where a NumPy warning is an error that would escape main().
    counts = "--counts" in argv
    f = decay(scale, "poisson" if counts else "gaussian", False)
    path = tmp_path / "decay.csv"
    path.write_text("t,f\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(T.tolist(), f.tolist())))
    command, *options = argv
    status = main([command, str(path), *options])
    out, err = capsys.readouterr()
    if error is None:
        assert status == 0
        data = json.loads(out)
        assert all(line.startswith(f"quandrel {command}: warning: ") for line in err.splitlines())
        assert all(v is None or math.isfinite(v) for v in (data.get("dof"), data.get("regularization")))
    else:
        assert status == 2 and out == ""
        assert err == f"quandrel {command}: error: {path}: {error}\n"
