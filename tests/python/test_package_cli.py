"""The command line: fit, transform, invert and demo, and one-line errors with exit
status 2 for unusable data. Most cases call main() in-process (an exception escaping
it would fail the test); the module entry point is run once as a real process."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import _quandrel as q
from quandrel.__main__ import main


def write(tmp_path, text, name="data.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def two_decay_csv(tmp_path, header="t,f\n", sep=","):
    # 1.0·e^(−0.2t) + 0.5·e^(−5t) at 200 log-spaced times, noise 1e-4 (seed 11), with a
    # first sample at t = 0.
    t = np.concatenate([[0.0], np.logspace(-2, 2, 200)])
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [1.0, 0.5], [0.2, 5.0]), 1e-4, seed=11)
    quote = '"' if sep == '","' else ""
    rows = "".join(f"{quote}{a!r}{sep}{b!r}{quote}\n" for a, b in zip(t.tolist(), f.tolist()))
    return write(tmp_path, header + rows)


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    ("header", "sep"),
    [("t,f\n", ","), ("", ","), ("# two decays\ntime\tvalue\n", "\t"), ("", " ; "), ('"t","f"\n', '","')],
    ids=["header", "no-header", "comment-and-tabs", "semicolons", "quoted"],
)
def test_fit_reads_every_layout(tmp_path, capsys, header, sep):
    path = two_decay_csv(tmp_path, header, sep)
    status, out, err = run(capsys, "fit", path, "--json")
    assert status == 0 and err == ""
    data = json.loads(out)
    assert data["order"] == 2
    rates = sorted(c["rate"] for c in data["components"])
    np.testing.assert_allclose(rates, [0.2, 5.0], rtol=0.01)


def test_fit_text_output_and_plot(tmp_path, capsys):
    path = two_decay_csv(tmp_path)
    png = tmp_path / "out" / "fit.png"
    status, out, _ = run(capsys, "fit", path, "--plot", str(png), "--criterion", "aic", "--max-components", "3")
    assert status == 0
    assert out.splitlines()[0] == f"{path}: 201 samples"
    assert "order 2 chosen by aic" in out and out.count("± ") == 4
    assert png.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (None, "{path}: no such file"),
        ("", "{path}: no data rows"),
        ("t,f\n\n# nothing\n", "{path}: no data rows"),
        ("t,f\n1,0.5\n2,abc\n", "{path}, line 3, field 2: 'abc' is not a number"),
        # A typo in the first row is an error, not a header: one of its fields is a number.
        ("0.0,1x\n1,2\n", "{path}, line 1, field 2: '1x' is not a number"),
        ("0.1,1\n0.2\n", "{path}, line 2: 1 field, expected 2 (t, f)"),
        ("t\n1\n2\n", "{path}, line 2: 1 field, expected 2 (t, f)"),
        ("1,2,3\n", "{path}, line 1: 3 fields, expected 2 (t, f)"),
        ("t,f\n0.5,1\n-1,0.4\n", "{path}, line 3, field 1: negative time -1"),
        ("1,inf\n", "{path}, line 1, field 2: 'inf' is not a finite number"),
        (b"1,2\n\xff\xfe,3\n", "{path}, line 2: not UTF-8 text"),
        ("1,1\n2,0.5\n3,0.25\n", "{path}: quandrel.fit: need at least 4 samples in the window, got 3"),
    ],
    ids=["missing", "empty", "header-only", "non-numeric", "typo-in-first-row", "one-column",
         "one-column-header", "three-columns", "negative-time", "infinite", "binary", "three-samples"],
)
def test_fit_bad_data_is_one_line_and_status_2(tmp_path, capsys, content, message):
    path = tmp_path / "data.csv"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    status, out, err = run(capsys, "fit", str(path))
    assert status == 2 and out == ""
    assert err == f"quandrel fit: error: {message.format(path=path)}\n"


def test_directory_instead_of_file(tmp_path, capsys):
    status, _, err = run(capsys, "fit", str(tmp_path))
    assert status == 2 and err.startswith(f"quandrel fit: error: {tmp_path}") and err.count("\n") == 1


def test_all_zero_data_fits_to_nothing_with_a_warning(tmp_path, capsys):
    path = write(tmp_path, "".join(f"{t},0\n" for t in range(1, 11)))
    status, out, err = run(capsys, "fit", path)
    assert status == 0 and err == ""
    assert out.splitlines()[1].startswith("order 0 chosen by bic") and "warning: no order from 1 to" in out


def counts_csv(tmp_path, *, sigma=False):
    """Photon counts of 0.5 and 3 ns decays over a background of 5 per bin, with a header."""
    t = 0.1952 * np.arange(256)
    f = np.random.default_rng(1).poisson(5000 * np.exp(-t / 0.5) + 5000 * np.exp(-t / 3.0) + 5.0)
    extra = [f",{max(math.sqrt(x), 1.0)!r}" for x in f] if sigma else [""] * t.size
    header = "time (ns),counts" + (",sigma" if sigma else "") + "\n"
    rows = "".join(f"{a!r},{int(b)}{e}\n" for a, b, e in zip(t.tolist(), f.tolist(), extra))
    return write(tmp_path, header + rows)


def test_fit_counts_with_background_window_and_valid_json(tmp_path, capsys):
    path = counts_csv(tmp_path)
    status, out, err = run(capsys, "fit", path, "--counts", "--background", "--t-min", "0.2", "--json")
    assert status == 0
    data = json.loads(out, parse_constant=lambda name: pytest.fail(f"{name} is not JSON"))
    assert data["order"] == 2 and data["noise_model"] == "poisson" and data["n_fitted"] == 254
    taus = sorted(c["decay_time"] for c in data["components"])
    np.testing.assert_allclose(taus, [0.5, 3.0], rtol=0.1)
    assert data["background"] == pytest.approx(5.0, abs=1.0) and data["background_error"] > 0
    # A fixed background and a fixed order, in text.
    status, out, _ = run(capsys, "fit", path, "--noise", "poisson", "--background", "5", "--components", "2")
    assert status == 0 and "background = 5 ± nan (fixed)" in out and "reduced χ² = " in out


def test_fit_sigma_column_and_plot_labels_from_the_header(tmp_path, capsys):
    path = counts_csv(tmp_path, sigma=True)
    png = tmp_path / "fit.png"
    status, out, _ = run(capsys, "fit", path, "--sigma-column", "--background", "--plot", str(png), "--log-y")
    assert status == 0 and "(gaussian noise)" in out and "reduced χ² = " in out
    assert png.read_bytes()[:4] == b"\x89PNG"
    status, _, err = run(capsys, "fit", path, "--sigma-column", "--sigma", "1")
    assert status == 2 and err == "quandrel fit: error: arguments --sigma and --sigma-column: give the noise one way\n"


def test_fit_with_an_instrument_response(tmp_path, capsys):
    # Counts of a 2 ns decay convolved with a Gaussian IRF (FWHM 0.25 ns at 1 ns).
    from quandrel import _engine

    t = 0.05 * np.arange(200)
    irf = np.exp(-0.5 * ((t - 1.0) / (0.25 / 2.3548)) ** 2)
    mu = _engine.evaluate(t, np.array([0.5]), np.array([2e4]), background=2.0, binned=True, irf=irf)
    f = np.random.default_rng(3).poisson(mu)
    data = write(tmp_path, "".join(f"{a!r},{int(b)}\n" for a, b in zip(t.tolist(), f.tolist())))
    irf_path = write(tmp_path, "".join(f"{a!r},{b!r}\n" for a, b in zip(t.tolist(), irf.tolist())), "irf.csv")
    status, out, err = run(capsys, "fit", data, "--irf", irf_path, "--irf-shift", "--counts", "--background", "--json")
    assert status == 0, err
    result = json.loads(out)
    assert result["order"] == 1 and result["components"][0]["decay_time"] == pytest.approx(2.0, rel=0.05)
    assert abs(result["shift"]) < 3 * result["shift_error"]
    short = write(tmp_path, "0,1\n0.05,2\n", "short.csv")
    status, _, err = run(capsys, "fit", data, "--irf", short)
    assert status == 2 and err == f"quandrel fit: error: {short}: the IRF must be given on the same times as {data}\n"


def test_transform_of_samples(tmp_path, capsys):
    # e^(−t) sampled on [0, 40]: F(s) = 1/(s + 1) to about 1e-4 (spline error).
    t = np.linspace(0.0, 40.0, 400)
    path = write(tmp_path, "".join(f"{a!r},{b!r}\n" for a, b in zip(t.tolist(), np.exp(-t).tolist())))
    status, out, _ = run(capsys, "transform", path, "--s", "1, 2+1j", "--json")
    assert status == 0
    rows = json.loads(out)
    for row, s in zip(rows, [1.0, 2 + 1j]):
        assert complex(*row["s"]) == s
        assert abs(complex(*row["F"]) - 1 / (s + 1)) < 1e-4
    status, out, _ = run(capsys, "transform", path, "--s", "1")
    assert status == 0 and len(out.splitlines()) == 2


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--s", "1,abc"], "argument --s: 'abc' is not a number"),
        (["--s", "1,,2"], "argument --s: expected a comma-separated list of numbers, got '1,,2'"),
        (["--s", "__import__('os')"], "argument --s: \"__import__('os')\" is not a number"),
        (["--s=-1"], "{path}: quandrel::forward requires Re(s) >= 0 for convergence"),
    ],
    ids=["word", "empty-field", "expression", "negative-real-part"],
)
def test_transform_bad_points(tmp_path, capsys, argv, message):
    path = write(tmp_path, "0,1\n1,0.5\n2,0.25\n")
    status, _, err = run(capsys, "transform", path, *argv)
    assert status == 2 and err == f"quandrel transform: error: {message.format(path=path)}\n"


def test_invert_rational_function(capsys):
    # 1/(s² + 3s + 2) = 1/(s+1) − 1/(s+2) ↔ e^(−t) − e^(−2t): de Hoog's series is good
    # to ~1e-13 here (the bound allows for NumPy's polyval differing by CPU).
    status, out, err = run(capsys, "invert", "--num", "1", "--den", "1,3,2", "--t", "0.5,1,2", "--json")
    assert status == 0 and err == ""
    for row in json.loads(out):
        assert row["f"] == pytest.approx(math.exp(-row["t"]) - math.exp(-2 * row["t"]), abs=1e-11)
        assert 0 < row["error"] < 1e-11


def parse_table(out):
    """(t, printed value, error estimate) of each row of the invert table."""
    lines = out.splitlines()
    assert lines[0].split() == ["t", "f(t)", "error", "estimate"]
    return [(float(t), value, float(error)) for t, value, error in (line.split() for line in lines[1:])]


@pytest.mark.parametrize(
    ("argv", "exact", "warning"),
    [
        # The cases of the issue: sin t at 10 and 20, and e^t at 5 (a pole at s = 1).
        (["--num", "1", "--den", "1,0,1", "--t", "10,20"], math.sin, None),
        (["--num", "1", "--den", "1,-1", "--t", "5"], math.exp, "f appears to grow exponentially"),
        (["--num", "1", "--den", "1,0,1", "--t", "10,20", "--method", "talbot"], math.sin, "Talbot's contour"),
        (["--num", "1", "--den", "1,3,2", "--t", "0.5,1,2", "--method", "stehfest", "--terms", "12", "--tol", "1e-2"],
         lambda t: math.exp(-t) - math.exp(-2 * t), None),
        (["--num", "1", "--den", "1,3,2", "--t", "1", "--method", "euler", "--tol", "1e-14"],
         lambda t: math.exp(-t) - math.exp(-2 * t), "exceeds tol = 1e-14"),
    ],
    ids=["sin-dehoog", "growth", "sin-talbot", "stehfest", "euler-tight-tol"],
)
def test_invert_prints_the_digits_the_estimate_supports(capsys, argv, exact, warning):
    status, out, err = run(capsys, "invert", *argv)
    assert status == 0
    if warning is None:
        assert err == ""
    else:
        assert err.startswith("quandrel invert: warning: quandrel.invert (") and warning in err
        assert err.count("\n") == 1
    for t, printed, error in parse_table(out):
        digits = len(printed.lstrip("-").replace(".", "").split("e")[0].lstrip("0"))
        value = float(printed)
        # As many significant digits as |f|/error supports (1 to 15), rounded from f.
        supported = min(15, max(1, math.floor(math.log10(abs(value) / error)))) if error < abs(value) else 1
        assert digits <= supported
        if warning is None:
            assert abs(value - exact(t)) <= error + 0.5 * 10 ** (math.floor(math.log10(abs(value))) - supported + 1)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--num", "1", "--den", "0,0", "--t", "1"], "argument --den: the denominator is zero"),
        (["--num", "x", "--den", "1,1", "--t", "1"], "argument --num: 'x' is not a number"),
        (["--num", "1", "--den", "1,1", "--t", "0,1"], "argument --t: times must be positive"),
        (["--num", "1", "--den", "1,1", "--t", "1", "--terms", "0"], "argument --terms: must be at least 1"),
        (["--num", "1", "--den", "1,1", "--t", "1", "--terms", "5"],
         "quandrel.invert (dehoog): terms must be between 6 and 60, got 5"),
        (["--num", "1", "--den", "1,1", "--t", "1", "--method", "stehfest", "--terms", "7"],
         "quandrel.invert (stehfest): terms must be even and between 4 and 20, got 7"),
        (["--num", "1", "--den", "1,1", "--t", "1", "--tol", "-1"],
         "quandrel.invert (dehoog): tol must be positive and finite, got -1.0"),
        # F = 1/s at Stehfest's points k·ln2: finite; at s = 0 it is never evaluated,
        # but a pole on the points is refused: (s − ln2)⁻¹ at t = 1.
        (["--num", "1", "--den", "1,-0.6931471805599453", "--t", "1", "--method", "stehfest"],
         "quandrel.invert (stehfest): F returned 1 non-finite values for 226 points (first at s = 0.693147+0j)"),
    ],
    ids=["zero-denominator", "word", "zero-time", "no-terms", "few-terms", "odd-terms", "negative-tol",
         "pole-on-a-point"],
)
def test_invert_bad_arguments(capsys, argv, message):
    status, _, err = run(capsys, "invert", *argv)
    assert status == 2 and err == f"quandrel invert: error: {message}\n"


def test_invert_values_that_are_not_finite(capsys):
    # At t = 1e300 de Hoog's coefficients are all ~1 and the qd table breaks down:
    # nan is printed as such with the warning, not a traceback.
    status, out, err = run(capsys, "invert", "--num", "1", "--den", "1,1", "--t", "1,1e300")
    assert status == 0 and "exceeds tol" in err
    assert parse_table(out)[1][1] == "nan"


def test_invert_method_choices_come_from_the_library(capsys):
    assert main(["invert", "--num", "1", "--den", "1,1", "--t", "1", "--method", "laplace"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("quandrel invert: error: argument --method:")
    assert "(choose from 'dehoog', 'talbot', 'euler', 'stehfest')" in err


def test_demo_prints_every_section_and_writes_the_plot(tmp_path, capsys):
    png = tmp_path / "demo.png"
    status, out, _ = run(capsys, "demo", "--plot", str(png))
    assert status == 0
    for heading in ("forward:", "forward_discrete:", "inverse_weeks:", "decompose / decompose_deflate:",
                    "reconstruct_laplace:", "fit:"):
        assert f"== {heading}" in out
    assert "order 2 chosen" in out and "order 2 + background chosen" in out and f"figure written to {png}" in out
    assert png.read_bytes()[:4] == b"\x89PNG"


def test_module_entry_point_exit_status_and_no_traceback(tmp_path):
    missing = tmp_path / "missing.csv"
    result = subprocess.run([sys.executable, "-m", "quandrel", "fit", str(missing)], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == f"quandrel fit: error: {missing}: no such file\n" and result.stdout == ""
