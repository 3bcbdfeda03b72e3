"""The engine's and the fits' outputs on fixed simulated inputs against the stored
reference (tools/engine_reference.py): a change of structure leaves every array
bit-identical and every chosen order and status equal; a change of arithmetic made
on purpose is listed in TOLERANCES with its reason until the file is regenerated."""

import sys

import numpy as np
import pytest

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "tools"))
import engine_reference  # noqa: E402

# "case/field" -> relative tolerance, for arithmetic changed on purpose (empty: all exact).
# The Poisson deviances take ln(y/mu) from a vectorised logarithm within one unit in
# the last place of the library's: sums move by rounding, and a fit that stops on its
# step rule may stop a few iterations apart (the windowed global case: 43 against 46,
# rates 7e-9 and backgrounds 1.2e-6 apart; per pixel, a flat direction moves
# amplitudes by 2e-7), all far inside the standard errors.
_MOVED_BY_THE_LOGARITHM = {
    "bins-poisson-bg": 1e-10,
    "global-poisson-irf": 1e-11,
    "irf-poisson-shift-bg": 1e-13,
    "many-global-irf": 1e-11,
    "many-poisson-irf": 1e-7,
    "window-bins-poisson-bg": 1e-6,
    "window-global-irf-poisson": 1e-5,
    "window-irf-poisson-shift-bg": 1e-13,
}
_FIELDS = ("amplitude_errors", "amplitudes", "background", "chi2", "covariance", "model", "objective", "rates",
           "shared_covariance", "shift", "total_chi2", "window_amplitude_errors", "window_amplitudes")
TOLERANCES: dict[str, float] = {f"{case}/{field}": rtol for case, rtol in _MOVED_BY_THE_LOGARITHM.items()
                                for field in _FIELDS}
# Iteration counts of the fits that stop a step or two apart.
TOLERANCES |= {"bins-poisson-bg/iterations": 0.2, "window-global-irf-poisson/iterations": 0.1}
# Integral outcomes are compared exactly whatever the tolerances.
EXACT_FIELDS = ("status", "order", "n_components", "dof")


@pytest.fixture(scope="module")
def outputs():
    return engine_reference.compute()


@pytest.fixture(scope="module")
def stored():
    return dict(np.load(engine_reference.REFERENCE))


def test_reference_covers_the_same_cases(outputs, stored):
    assert sorted(outputs) == sorted(stored)


@pytest.mark.parametrize("kind", ["engine", "package"])
def test_outputs_equal_the_reference(outputs, stored, kind):
    cases = engine_reference._engine_cases() if kind == "engine" else engine_reference._package_cases()
    keys = [k for k in sorted(stored) if k.split("/")[0] in cases]
    assert keys
    for key in keys:
        got, want = outputs[key], stored[key]
        assert got.shape == want.shape, key
        tolerance = TOLERANCES.get(key)
        if tolerance is None or key.endswith(EXACT_FIELDS):
            np.testing.assert_array_equal(got, want, err_msg=key)
        else:
            np.testing.assert_allclose(got, want, rtol=tolerance, err_msg=key)
