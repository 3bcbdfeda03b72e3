"""The command line: fit, transform, invert and demo, and one-line errors with exit
status 2 for unusable data. Most cases call main() in-process (an exception escaping
it would fail the test); the module entry point is run once as a real process."""

import inspect
import json
import math
import pathlib
import re
import subprocess
import sys
import types
import warnings

import numpy as np
import ptufile
import pytest
import sdtfile
from shared_data import SHARED, needs_shared

import _quandrel as q
import quandrel as qd
from quandrel import io
from quandrel._cli import cli_text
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
    png = tmp_path / "fit.png"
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
        # The library's refusal without its function name: the command names itself.
        ("1,1\n2,0.5\n3,0.25\n", "{path}: need at least 4 samples in the window, got 3"),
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


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param(["fit", "--counts", "--background"], id="fit"),
        pytest.param(["distribution", "--counts", "--binned", "--background"], id="distribution"),
    ],
)
def test_json_warnings_are_spelled_as_on_standard_error(tmp_path, capsys, argv):
    # Counts whose last 56 bins were not recorded: the advice names the window's end,
    # which a command line user gives as --t-max, in the JSON as on standard error.
    t = 0.05 * np.arange(200)
    f = np.random.default_rng(0).poisson(2000 * np.exp(-t / 1.5) + 50.0)
    f[144:] = 0
    path = write(tmp_path, "".join(f"{a!r},{int(b)}\n" for a, b in zip(t.tolist(), f.tolist())))
    status, out, err = run(capsys, argv[0], path, *argv[1:], "--json")
    assert status == 0, err
    in_json = json.loads(out)["warnings"]
    prefix = f"quandrel {argv[0]}: warning: "
    assert [line.removeprefix(prefix) for line in err.splitlines()] == in_json
    assert any("end the window with --t-max 7.15" in w for w in in_json)
    assert not any(re.search(r"\w=|t_range", w) for w in in_json), in_json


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
    # An IRF file on other times is passed on its own axis; one that does not overlap
    # the data's bins cannot be used, which is one line naming the data.
    late = write(tmp_path, "20,1\n20.05,2\n", "late.csv")
    status, _, err = run(capsys, "fit", data, "--irf", late)
    assert status == 2 and err.startswith(f"quandrel fit: error: {data}: ") and err.count("\n") == 1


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
        (["--s=-1"], "argument --s: every point needs Re s >= 0 (the transform of samples converges there), got -1"),
        (["--s", "1,-0.5+2j"], "argument --s: every point needs Re s >= 0 (the transform of samples converges there), "
         "got -0.5+2j"),
    ],
    ids=["word", "empty-field", "expression", "negative-real-part", "negative-complex"],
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



def test_a_reader_that_leaves_early_ends_the_command_quietly(tmp_path):
    # `quandrel fit data | head -1`: the pipe closes before the result is printed.
    data = tmp_path / "decay.csv"
    t = 0.1 * np.arange(60)
    data.write_text("".join(f"{a!r},{b!r}\n" for a, b in zip(t.tolist(), (100 * np.exp(-t / 1.5) + 1).tolist())))
    proc = subprocess.Popen([sys.executable, "-m", "quandrel", "fit", str(data)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait() == 141 and err == ""

# Files, options and messages of the FLIM commands ------------------------------

def supports(function, keyword):
    """Whether the library's `function` takes `keyword` (the IRF on its own axis, its
    baseline and the window with an IRF come with it)."""
    return keyword in inspect.signature(function).parameters


def fits_a_window_with_an_irf():
    """Whether the library fits a window of the bins together with an IRF."""
    t = 0.1 * np.arange(64)
    irf = np.exp(-0.5 * ((t - 0.5) / 0.1) ** 2)
    f = np.convolve(irf, 100 * np.exp(-t / 2.0))[: t.size] + 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            qd.fit(t, f, irf=irf, t_range=(1.0, None), n_components=1)
        except ValueError as exc:
            return "cannot cut" not in str(exc)
    return True


needs_irf_axis = pytest.mark.skipif(
    not supports(qd.fit, "irf_background"), reason="quandrel.fit without irf_background or an IRF on its own axis"
)
needs_irf_window = pytest.mark.skipif(
    not (supports(qd.fit, "irf_background") and fits_a_window_with_an_irf()),
    reason="quandrel.fit without a window of the bins together with an IRF",
)
needs_binning = pytest.mark.skipif(not supports(qd.fit_many, "binning"), reason="quandrel.fit_many without binning")


@pytest.fixture
def image_npy(tmp_path):
    # 4 × 4 pixels of a 2.5 ns decay over 64 bins of 0.1 ns, 400 counts at the peak.
    t = 0.1 * np.arange(64)
    counts = np.random.default_rng(12).poisson(400 * np.exp(-t / 2.5) + 1.0, size=(4, 4, 64)).astype(np.uint16)
    path = tmp_path / "image.npy"
    np.save(path, counts)
    return str(path)


@pytest.fixture
def image_ptu(tmp_path):
    # Two frames of 3 × 4 pixels, two channels, 32 bins of 0.25 ns within a 12.5 ns period.
    t = 0.25 * np.arange(32)
    rng = np.random.default_rng(13)
    counts = rng.poisson(60 * np.exp(-t / 2.0) + 0.5, size=(2, 3, 4, 2, 32)).astype(np.uint16)
    counts[..., -1] += 1  # every bin in use, so that all 32 are decoded
    path = tmp_path / "image.ptu"
    ptufile.imwrite(path, counts, 12.5e-9, 250e-12, dims="TYXCH")
    return str(path), counts


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["image", "{npy}"], "argument --bin-width: {npy} is a .npy array, which records no bin width; give it in ns"),
        (["image", "{npy}", "--bin-width", "-1"], "argument --bin-width: must be a positive number, got -1"),
        (["image", "{npy}", "--bin-width", "nan"], "argument --bin-width: must be a positive number, got nan"),
        (["image", "{npy}", "--bin-width", "0.1", "--channel", "0"],
         "argument --channel: applies only to .ptu and .sdt files, not .npy arrays"),
        (["image", "{npy}", "--bin-width", "0.1", "--frame", "0"], "argument --frame: applies only to .ptu files, "
         "not .npy"),
        (["image", "{ptu}", "--bin-width", "0.1"],
         "argument --bin-width: applies only to .npy arrays (.ptu files record their own)"),
        (["image", "{ptu}"], "{ptu}: 2 channels; choose one with --channel 0..1"),
        (["image", "{ptu}", "--channel", "0", "--frame", "2"], "{ptu}: no frame 2; the file has frames 0..1"),
        (["image", "{npy}", "--bin-width", "0.1", "--binning", "-1"], "argument --binning: must be at least 0"),
        (["image", "{npy}", "--bin-width", "0.1", "--min-counts", "inf"],
         "argument --min-counts: must be a number >= 0, got inf"),
        (["image", "{npy}", "--bin-width", "0.1", "--irf-shift"], "argument --irf-shift: needs --irf"),
        (["image", "{npy}", "--bin-width", "0.1", "--irf-background", "auto"], "argument --irf-background: needs --irf"),
        (["fit", "{csv}", "--irf", "{csv}", "--irf-background", "x"],
         "argument --irf-background: expected auto or a number, got 'x'"),
        (["fit", "{csv}", "--plot", "{tmp}/out.xyz"], "argument --plot: '{tmp}/out.xyz' names no figure format ({fmt})"),
        (["fit", "{csv}", "--plot", "{tmp}/missing/out.png"],
         "argument --plot: no directory '{tmp}/missing' to write out.png in"),
        (["fit", "{csv}", "--channel", "1"], "argument --channel: applies only to .ptu and .sdt files, not {csv}"),
        (["fit", "{ptu}"], "{ptu}: 2 channels; choose one with --channel 0..1"),
        (["fit", "{ptu}", "--channel", "0", "--sigma-column"],
         "argument --sigma-column: {ptu} holds photon counts, without a sigma column"),
        (["fit", "{csv}", "--irf", "{ptu}"], "{ptu}: 2 channels; choose one with --irf-channel 0..1"),
        (["fit", "{sdt}", "--frame", "0"], "argument --frame: applies only to .ptu files, not {sdt}"),
        (["fit", "{csv}", "--counts", "--noise", "gaussian"],
         "arguments --counts and --noise gaussian: give the noise one way"),
        (["demo", "--image", "--size", "100000"],
         "argument --size: at most 512 (the simulated image is held in memory), got 100000"),
    ],
    ids=["npy-without-bin-width", "negative-bin-width", "nan-bin-width", "channel-of-npy", "frame-of-npy",
         "bin-width-of-ptu", "channel-omitted", "frame-out-of-range", "negative-binning", "infinite-min-counts",
         "irf-shift-without-irf", "irf-background-without-irf", "irf-background-word", "plot-format",
         "plot-directory", "channel-of-a-table", "fit-channel-omitted", "sigma-column-of-counts",
         "irf-channel-omitted", "frame-of-sdt", "counts-and-gaussian", "demo-size"],
)
def test_bad_options_are_one_line_and_status_2(tmp_path, capsys, image_npy, image_ptu, argv, message):
    from matplotlib.backend_bases import FigureCanvasBase

    sdt = tmp_path / "image.sdt"
    sdtfile.sdtwrite(sdt, np.ones((2, 2, 8), dtype=np.uint16), 12.5e-9)
    names = {"npy": image_npy, "ptu": image_ptu[0], "csv": two_decay_csv(tmp_path), "tmp": str(tmp_path), "sdt": sdt,
             "fmt": ", ".join(f".{name}" for name in sorted(FigureCanvasBase.get_supported_filetypes()))}
    status, out, err = run(capsys, *(arg.format(**names) for arg in argv))
    assert status == 2 and out == ""
    assert err == f"quandrel {argv[0]}: error: {message.format(**names)}\n"
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("quandrel.fit: a rate ran to zero: the data hold a constant (try background=True)",
         "a rate ran to zero: the data hold a constant (try --background)"),
        ("f.ptu: 2 channels; choose one with channel=0..1", "f.ptu: 2 channels; choose one with --channel 0..1"),
        ("quandrel.fit_many: n_components=3 is not determined; try n_components=2",
         "--components 3 is not determined; try --components 2"),
        ("quandrel.fit_many: min_counts must be >= 0; binning=2 sums 25 pixels",
         "--min-counts must be >= 0; --binning 2 sums 25 pixels"),
        ("quandrel.fit_many: it determines 1: use n_components=1 or 'auto'",
         "it determines 1: use --components 1 or no --components (the order chosen)"),
        ("quandrel.fit: t_range with irf_shift", "--t-min/--t-max with --irf-shift"),
        ("quandrel.fit: with noise='poisson' and shared_rates=True", "with --counts and --global"),
        ("the background is constant", "the background is constant"),
        ("line one: background=True\nline two: irf_background", "line one: --background\nline two: --irf-background"),
    ],
    ids=["background-advice", "channel-choice", "order-advice", "order-or-auto", "binning-and-threshold",
         "window-and-shift", "noise-and-global", "plain-words-kept", "line-by-line"],
)
def test_library_text_in_option_syntax(text, expected):
    assert cli_text(text) == expected


def test_transform_help_mentions_only_its_own_options(capsys):
    assert main(["transform", "--help"]) == 0
    text = capsys.readouterr().out
    options = set(re.findall(r"--[a-z][a-z-]*", text))
    assert options <= {"--help", "--s", "--json", "--channel", "--frame"}, options


def test_image_of_a_ptu_frame_and_of_a_npy_array(tmp_path, capsys, image_npy, image_ptu):
    path, counts = image_ptu
    png = tmp_path / "maps.png"
    status, out, err = run(capsys, "image", path, "--channel", "1", "--frame", "0", "--components", "1",
                           "--plot", str(png))
    assert status == 0, err
    assert out.splitlines()[0] == f"{path}: 3×4 pixels, 32 bins of 0.25 ns"
    assert png.read_bytes()[:4] == b"\x89PNG"
    status, out, err = run(capsys, "image", image_npy, "--bin-width", "0.1", "--components", "1")
    assert status == 0, err
    tau = float(re.search(r"τ1: median ([\d.]+) ns", out).group(1))
    assert tau == pytest.approx(2.5, rel=0.1)


def test_transform_of_a_ptu_channel(capsys, image_ptu):
    path, counts = image_ptu
    status, out, err = run(capsys, "transform", path, "--channel", "1", "--s", "0.5", "--json")
    assert status == 0, err
    pooled = counts[..., 1, :].sum(axis=(0, 1, 2)).astype(float)
    expected = q.forward_discrete(0.25 * np.arange(32), pooled, np.array([0.5 + 0j]))[0]
    assert complex(*json.loads(out)[0]["F"]) == pytest.approx(expected, rel=1e-12)


def test_interrupt_is_one_line_and_status_130(monkeypatch, capsys, tmp_path):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr("quandrel._cli.fit", interrupted)
    status, out, err = run(capsys, "fit", two_decay_csv(tmp_path))
    assert status == 130 and out == "" and err == "quandrel fit: interrupted\n"


def test_fit_of_a_ptu_image_is_its_pooled_decay_of_counts(capsys, image_ptu):
    path, counts = image_ptu
    status, out, err = run(capsys, "fit", path, "--channel", "0", "--frame", "1", "--background", "--json")
    assert status == 0, err
    data = json.loads(out)
    assert data["noise_model"] == "poisson" and data["n_fitted"] == 32
    assert data["components"][0]["decay_time"] == pytest.approx(2.0, rel=0.1)


def test_truncated_file_is_fitted_with_a_warning_line(tmp_path, capsys, image_ptu):
    path, _ = image_ptu
    raw = pathlib.Path(path).read_bytes()
    cut = tmp_path / "cut.ptu"
    cut.write_bytes(raw[: len(raw) - len(raw) // 8])  # the last eighth of the file gone, mid-record
    status, out, err = run(capsys, "fit", str(cut), "--channel", "0")
    lines = err.splitlines()
    assert status == 0 and lines and lines[0].startswith(f"quandrel fit: warning: {cut}: truncated: ")
    assert "records the header announces" in lines[0]


def irf_on_finer_bins(tmp_path):
    """Counts of a 2 ns decay convolved with a Gaussian IRF at 1 ns (bins of 50 ps), and
    an IRF file holding the response on bins four times finer, over a baseline of 1."""
    from quandrel import _engine

    t = 0.05 * np.arange(200)
    fine = 0.0125 * np.arange(800)
    irf_fine = np.exp(-0.5 * ((fine + 0.00625 - 1.0) / (0.25 / 2.3548)) ** 2)
    irf = irf_fine.reshape(200, 4).sum(axis=1)
    mu = _engine.evaluate(t, np.array([0.5]), np.array([2e4]), background=2.0, binned=True, irf=irf)
    f = np.random.default_rng(3).poisson(mu)
    data = write(tmp_path, "".join(f"{a!r},{int(b)}\n" for a, b in zip(t.tolist(), f.tolist())))
    rows = "".join(f"{a!r},{b + 1.0!r}\n" for a, b in zip(fine.tolist(), (1e3 * irf_fine).tolist()))
    return data, write(tmp_path, rows, "irf.csv")


@needs_irf_axis
@pytest.mark.parametrize(
    "window",
    [[], pytest.param(["--t-min", "0.5", "--t-max", "9"], marks=needs_irf_window)],
    ids=["all-bins", "window"],
)
def test_fit_with_an_irf_on_finer_bins_and_its_baseline(tmp_path, capsys, window):
    data, irf = irf_on_finer_bins(tmp_path)
    status, out, err = run(capsys, "fit", data, "--irf", irf, "--irf-background", "auto", "--irf-shift",
                           "--counts", "--background", *window, "--json")
    assert status == 0, err
    result = json.loads(out)
    assert result["order"] == 1 and result["components"][0]["decay_time"] == pytest.approx(2.0, rel=0.05)


@needs_binning
def test_image_binning_and_threshold(capsys, image_npy):
    status, out, err = run(capsys, "image", image_npy, "--bin-width", "0.1", "--components", "1", "--binning", "1",
                           "--min-counts", "1e9")
    assert status == 0, err
    assert "ok" not in out.splitlines()[1].split(":", 1)[1]


# The instrument files, used as a user would -------------------------------------

@needs_shared
@pytest.mark.parametrize(
    ("argv", "statuses"),
    [
        (["fit", "{d}/ptu/hydraharp_point_t3.ptu", "--channel", "0", "--background", "--t-min", "10"], {0}),
        (["fit", "{d}/lifefit/Atto550_DNA_time_intensity.txt", "--irf", "{d}/lifefit/irf_time_intensity.txt",
          "--irf-shift", "--counts", "--background", "--components", "2"], {0}),
        (["image", "{d}/ptu/hazelnut_z2.ptu", "--t-min", "1.5", "--plot", "{tmp}/hazelnut.png"], {0}),
        # The dim image: its pixels may all be too dim, or its summed decay may not
        # determine the order asked; either way the command ends in a result or a line.
        (["image", "{d}/pytcspc/SDT_c01.sdt", "--channel", "1", "--t-min", "3.3", "--components", "2"], {0, 2}),
        # The IRF of 4096 bins of 2.9 ps, rebinned onto the image's 256 bins of 46.8 ps.
        pytest.param(["fit", "{d}/pytcspc/SDT_c01.sdt", "--channel", "1", "--irf", "{d}/pytcspc/IRF.sdt",
                      "--irf-channel", "1", "--irf-shift", "--irf-background", "auto", "--background",
                      "--components", "2"], {0}, marks=needs_irf_axis),
        pytest.param(["image", "{d}/pytcspc/SDT_c01.sdt", "--channel", "1", "--irf", "{d}/pytcspc/IRF.sdt",
                      "--irf-channel", "1", "--irf-background", "auto", "--components", "2"], {0, 2},
                     marks=needs_irf_axis),
    ],
    ids=["point-ptu", "lifefit-with-irf", "hazelnut-image", "sdt-image", "sdt-pooled-with-finer-irf",
         "sdt-image-with-finer-irf"],
)
def test_instrument_files_through_the_command_line(tmp_path, capsys, argv, statuses):
    status, out, err = run(capsys, *(arg.format(d=SHARED, tmp=tmp_path) for arg in argv))
    assert status in statuses, err
    lines = err.splitlines()
    if status == 0:
        assert all(line.startswith(f"quandrel {argv[0]}: warning") for line in lines)
    else:
        assert out == "" and lines[-1].startswith(f"quandrel {argv[0]}: error: ")
        assert all(line.startswith(f"quandrel {argv[0]}: warning") for line in lines[:-1])


@needs_shared
@pytest.mark.parametrize("command", ["fit", "distribution"])
def test_a_decay_measured_with_its_rise_is_named_in_the_options_spelling(capsys, command):
    # The Atto550 counts from t = 0: zeros, the excitation, the maximum at 28.42 ns, then
    # the decay. Without an IRF no sum of decays from the first sample fits that (the fit
    # finds one decay of 76 ns), and the output must say where the tail starts and with
    # which option, in both commands; from the maximum on, the warning is gone.
    data = str(SHARED / "lifefit" / "Atto550_DNA_time_intensity.txt")
    status, out, err = run(capsys, command, data)
    assert status == 0, err
    advice = "the data rise to their maximum at t = 28.4225: a sum of decays fits only what follows it; " \
             "start the window there with --t-min"
    assert advice in out and "t_range" not in out
    status, out, err = run(capsys, command, data, "--counts", "--t-min", "28.5")
    assert status == 0, err
    assert "rise to their maximum" not in out + err


@needs_shared
@needs_irf_window
def test_lifefit_decay_with_its_raw_irf_is_the_library_fit_of_the_same_arguments(capsys):
    # The command passes the IRF file on its own axis, its baseline rule and the window
    # of the decay's non-zero bins (201-3889 of 0.02743484 ns) to quandrel.fit as they
    # are: the result is the library's, digit for digit (how close it comes to the
    # published 1.01 and 3.89 ns is the library's own test).
    decay = io.read_decay(SHARED / "lifefit" / "Atto550_DNA_time_intensity.txt")
    irf = io.read_decay(SHARED / "lifefit" / "irf_time_intensity.txt")
    window = (5.5, 106.75)
    status, out, err = run(
        capsys, "fit", decay.path, "--irf", irf.path, "--irf-background", "auto", "--irf-shift", "--counts",
        "--background", "--components", "2", "--t-min", str(window[0]), "--t-max", str(window[1]), "--json",
    )
    assert status == 0, err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        expected = qd.fit(decay.t, decay.f, irf=irf.f, irf_background="auto", irf_shift=True, noise="poisson",
                          background=True, n_components=2, t_range=window)
    got = json.loads(out)
    assert [c["decay_time"] for c in got["components"]] == expected.decay_times.tolist()
    assert got["shift"] == expected.shift and got["t_range"] == list(expected.t_range)


def test_an_option_the_library_does_not_take_is_named_as_the_option(monkeypatch, capsys, image_npy):
    # A library without binning (an older fit_many): the option is refused as such.
    def fit_many(t, F, *, n_components="auto", background=True, shared_rates=False, t_range=None, progress=False):
        raise AssertionError("not reached")

    monkeypatch.setattr("quandrel._cli.fit_many", fit_many)
    status, out, err = run(capsys, "image", image_npy, "--bin-width", "0.1", "--binning", "1")
    assert status == 2 and err == "quandrel image: error: argument --binning: not supported by this version of " \
                                  "quandrel.fit_many\n"


@pytest.mark.parametrize(
    ("with_irf", "origin", "expected"),
    [
        (True, None, "the IRF's time zero"),
        (False, 1.8, "the window start, t = 1.8 ns"),
        (False, None, None),
    ],
    ids=["irf", "window-start", "result-that-does-not-say"],
)
def test_maps_say_what_the_amplitudes_refer_to(tmp_path, capsys, monkeypatch, image_npy, with_irf, origin, expected):
    seen = {}

    def plot_image(result, intensity, *, title=None, amplitude_origin=None):
        seen["origin"] = amplitude_origin
        return types.SimpleNamespace(savefig=lambda *args, **kwargs: None)

    real_fit_many = qd.fit_many

    def fit_many(*args, **kwargs):
        result = real_fit_many(*args, **kwargs)
        fields = {name: getattr(result, name) for name in dir(result) if not name.startswith("_")}
        fields.pop("amplitude_origin", None)
        if origin is not None:
            fields["amplitude_origin"] = origin
        return types.SimpleNamespace(**fields)

    monkeypatch.setattr("quandrel._cli.plot_image", plot_image)
    monkeypatch.setattr("quandrel._cli.fit_many", fit_many)
    argv = ["image", image_npy, "--bin-width", "0.1", "--components", "1", "--plot", str(tmp_path / "maps.png")]
    if with_irf:
        t = 0.1 * np.arange(64)
        irf = write(tmp_path, "".join(f"{a!r},{float(k == 3)!r}\n" for k, a in enumerate(t.tolist())), "irf.csv")
        argv += ["--irf", irf]
    status, _, err = run(capsys, *argv)
    assert status == 0, err
    assert seen["origin"] == expected
