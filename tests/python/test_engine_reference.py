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
TOLERANCES: dict[str, float] = {}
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
