"""The command line: `python -m quandrel` or the script `quandrel`.

One `add_<command>` (its arguments) and `cmd_<command>` (its run) per command; the
parser is built from the table `COMMANDS`. Bad input (a data file that cannot be used,
a malformed number, an argument the library refuses) is reported as one line on
standard error and exit status 2, without a traceback, in the command line's own
terms: the library's advice "try background=True" reads "try --background" here.
A missing optional dependency is one line and exit status 1.
"""

import argparse
import inspect
import json
import math
import os
import pathlib
import re
import sys
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any, NoReturn, get_args

import numpy as np

import _quandrel as q

from . import _demo
from ._cli_distribution import add_distribution
from ._fit import Criterion, FitWarning, NoiseModel, fit, json_safe
from ._invert import InversionWarning, Method, invert
from ._many import fit_many
from ._plot import figure_class, plot_fit, plot_image

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .io import Decay, FlimData

# --background without a value: the background is fitted.
_FITTED = object()
# The largest simulated image of `demo --image`: it is held in memory, about 6 kB a
# pixel over its arrays (counts, model, truth), 1.6 GB at 512 × 512.
DEMO_MAX_SIZE = 512

_TABLE_HELP = """\
DATA is a text file of two columns, time t and value f{sigma}, one sample a line,
separated by a comma, a semicolon, a tab or white space (fields may be quoted), or a
NumPy .npy array of those columns. The first line is a header, naming the columns in
figures, only if none of its fields is a number; blank lines and lines starting with
# are skipped. Times must not be negative."""
FIT_DATA_HELP = _TABLE_HELP.format(sigma=" (three with --sigma-column: t, f, sigma)") + """
DATA may also be a FLIM file (.ptu, .sdt): a point measurement, or an image whose
pixels are summed, fitted as photon counts (--channel, --frame choose what is read).
The IRF file is read the same way, on its own time axis: it is rebinned onto the
bins of DATA."""
# The tables and FLIM files of `quandrel distribution`.
DATA_HELP = _TABLE_HELP.format(sigma=" (three with --sigma-column: t, f, sigma)") + """
DATA may also be a FLIM file (.ptu, .sdt): a point measurement, or an image whose
pixels are summed, taken as photon counts over bins (--channel, --frame choose what
is read)."""
TRANSFORM_DATA_HELP = _TABLE_HELP.format(sigma="") + """
DATA may also be a FLIM file (.ptu, .sdt): a point measurement, or an image whose
pixels are summed (--channel, --frame choose what is read)."""


class UsageError(Exception):
    """Bad input: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line (no usage block): "quandrel fit: error: …"."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


# The library's keyword spellings in its messages and advice, as this command line
# spells them (applied in order; `channel` is replaced by the option of the file read).
_OPTION_SPELLINGS: tuple[tuple[str, str], ...] = (
    (r"^quandrel\.[\w.]+: ", ""),  # the command names itself already
    (r"\bbackground=True\b", "--background"),
    (r"\bbackground=False\b", "no --background"),
    (r"\bshared_rates=True\b", "--global"),
    (r"\bnoise=[\"']?poisson[\"']?", "--counts"),
    (r"\bnoise=[\"']?gaussian[\"']?", "--noise gaussian"),
    (r"\bn_components=(\w+) or [\"']auto[\"']", r"--components \1 or no --components (the order chosen)"),
    (r"\bn_components=(\w+)", r"--components \1"),
    (r"\bn_components\b", "--components"),
    (r"\bmax_components=(\w+)", r"--max-components \1"),
    (r"\bmax_components\b", "--max-components"),
    (r"\birf_background\b", "--irf-background"),
    (r"\birf_shift(=True)?\b", "--irf-shift"),
    (r"\bregularization='(\w+)' or '(\w+)'", r"--regularization \1 or \2"),
    (r"\bt_range=\(([^,()]+), \.\.\.\)", r"--t-min \1"),
    (r"\bt_range=\(\.\.\., ([^,()]+)\)", r"--t-max \1"),
    (r"\bwith t_range\b", "with --t-min"),
    (r"\bt_range\b", "--t-min/--t-max"),
    (r"\bgive an irf\b", "give --irf"),
    (r"\bmin_counts\b", "--min-counts"),
    (r"\bbinning=(\w+)", r"--binning \1"),
    (r"\bsigma_column\b", "--sigma-column"),
    (r"\bbin_width\b", "--bin-width"),
    (r"\bframe=(\S+)", r"--frame \1"),
    (r"\bframe\b(?= does not| applies)", "--frame"),
)


def cli_text(text: str, channel_option: str = "--channel") -> str:
    """A text of the library (a message, a result with its advice) in the command
    line's spelling, line by line."""
    return "\n".join(_spelled(line, channel_option) for line in str(text).split("\n"))


def _spelled(line: str, channel_option: str) -> str:
    for pattern, replacement in _OPTION_SPELLINGS:
        line = re.sub(pattern, replacement, line)
    line = re.sub(r"\bchannel=(\S+)", rf"{channel_option} \1", line)
    return re.sub(r"\bchannel\b(?= does not| applies)", channel_option, line)


def cli_line(text: str, channel_option: str = "--channel") -> str:
    """A message of the library as one line in the command line's spelling."""
    return cli_text(" ".join(str(text).split()), channel_option)


def cli_json(data: dict[str, Any]) -> dict[str, Any]:
    """A result's JSON (`to_dict()`) with the library's advice in it (the warnings, the
    reasons orders were rejected) spelled as the same command's standard error spells it."""
    out = dict(data)
    if "warnings" in out:
        out["warnings"] = [cli_line(w) for w in out["warnings"]]
    if "rejected" in out:
        out["rejected"] = {k: cli_line(why) for k, why in out["rejected"].items()}
    return out


def _refusal(source: str, exc: BaseException, channel_option: str = "--channel") -> UsageError:
    """A library's refusal as the command's one line, naming the file it concerns."""
    text = cli_line(str(exc), channel_option)
    return UsageError(text if text.startswith(source) else f"{source}: {text}")


def _report_warnings(command: str, caught: Iterable[warnings.WarningMessage], prefix: str = "warning") -> None:
    """Warnings of the library as lines on standard error (never Python's warning display)."""
    for w in caught:
        print(f"quandrel {command}: {prefix}: {cli_line(str(w.message))}", file=sys.stderr)


def _fields(text: str) -> list[str]:
    fields = [field.strip() for field in text.split(",")]
    if not all(fields):
        raise argparse.ArgumentTypeError(f"expected a comma-separated list of numbers, got {text!r}")
    return fields


def real_list(text: str) -> list[float]:
    """argparse type: comma-separated real numbers."""
    out = []
    for field in _fields(text):
        try:
            out.append(float(field))
        except ValueError:
            raise argparse.ArgumentTypeError(f"{field!r} is not a number") from None
    return out


def positive_times(text: str) -> list[float]:
    """argparse type: comma-separated positive finite times."""
    times = real_list(text)
    if any(not math.isfinite(x) or x <= 0 for x in times):
        raise argparse.ArgumentTypeError("times must be positive")
    return times


def complex_list(text: str) -> list[complex]:
    """argparse type: complex points written as Python literals (2, 0.5, 2+1j); complex()
    parses only numeric literals, so nothing of the text is evaluated."""
    out = []
    for field in _fields(text):
        try:
            out.append(complex(field.replace(" ", "")))
        except ValueError:
            raise argparse.ArgumentTypeError(f"{field!r} is not a number") from None
    return out


def positive_int(text: str) -> int:
    """argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def positive_float(text: str) -> float:
    """argparse type: a positive finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def nonnegative_float(text: str) -> float:
    """argparse type: a finite number of at least 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text}")
    return value


def nonnegative_int(text: str) -> int:
    """argparse type: an integer of at least 0."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be at least 0")
    return value


def irf_background(text: str) -> str | float:
    """argparse type: "auto" or a finite number (counts per bin)."""
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected auto or a finite number, got {text}")
    return value


def demo_size(text: str) -> int:
    """argparse type: the side of the simulated image, 1 … DEMO_MAX_SIZE."""
    value = positive_int(text)
    if value > DEMO_MAX_SIZE:
        raise argparse.ArgumentTypeError(f"at most {DEMO_MAX_SIZE} (the simulated image is held in memory), got {value}")
    return value


def _check_plot_target(target: str | None, caller: str) -> None:
    """Refuses, before any work, a figure that could not be written: no matplotlib, a
    format it does not write, a directory that does not exist (none is created)."""
    if target is None:
        return
    figure_class(caller)
    from matplotlib.backend_bases import FigureCanvasBase

    path = pathlib.Path(target)
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in formats:
        known = ", ".join(f".{name}" for name in sorted(formats))
        raise UsageError(f"argument --plot: {target!r} names no figure format ({known})")
    parent = path.parent
    if not parent.is_dir():
        raise UsageError(f"argument --plot: no directory {str(parent)!r} to write {path.name} in")
    if path.is_dir():
        raise UsageError(f"argument --plot: {target} is a directory")


def _save(figure: "Figure", target: str) -> None:
    try:
        figure.savefig(target, dpi=100)
    except OSError as exc:
        raise UsageError(f"{target}: cannot write ({exc.strerror})") from None


_FLIM_SUFFIXES = (".ptu", ".sdt")


def _decay(
    path: str,
    *,
    sigma_column: bool = False,
    channel: int | None = None,
    frame: int | None = None,
    channel_option: str = "--channel",
    command: str = "fit",
) -> "Decay":
    """The decay of a table, an array or a FLIM file, or the command's one-line error."""
    from .io import DataError, FileWarning, read_decay

    flim = path.lower().endswith(_FLIM_SUFFIXES)
    if not flim:
        for option, value in ((channel_option, channel), ("--frame", frame)):
            if value is not None:
                raise UsageError(f"argument {option}: applies only to .ptu and .sdt files, not {path}")
    elif frame is not None and not path.lower().endswith(".ptu"):
        raise UsageError(f"argument --frame: applies only to .ptu files, not {path}")
    elif sigma_column:
        raise UsageError(f"argument --sigma-column: {path} holds photon counts, without a sigma column")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FileWarning)
        try:
            if flim:
                decay = read_decay(path, channel=channel, frame=frame)
            else:
                decay = read_decay(path, sigma_column=sigma_column)
        except (DataError, ValueError, TypeError) as exc:
            raise _refusal(path, exc, channel_option) from None
    _report_warnings(command, caught)
    return decay


def _irf(args: argparse.Namespace, t: np.ndarray, command: str) -> dict[str, Any]:
    """The IRF keywords of fit and fit_many: the IRF file's values when it holds the
    data's times, else (times, values) for the library to rebin or resample; the
    baseline rule only when asked for."""
    if args.irf is None:
        for option, given in (("--irf-shift", args.irf_shift), ("--irf-background", args.irf_background is not None)):
            if given:
                raise UsageError(f"argument {option}: needs --irf")
        return {}
    response = _decay(args.irf, channel=args.irf_channel, channel_option="--irf-channel", command=command)
    same = response.t.shape == t.shape and np.array_equal(response.t, t)
    keywords: dict[str, Any] = {
        "irf": response.f if same else (response.t, response.f),
        "irf_shift": args.irf_shift,
    }
    if args.irf_background is not None:
        keywords["irf_background"] = args.irf_background
    return keywords


def _check_keywords(function: Callable[..., Any], keywords: dict[str, Any]) -> None:
    """Refuses an option the installed library function does not take yet, as the option."""
    accepted = inspect.signature(function).parameters
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in accepted.values()):
        return
    for keyword in keywords:
        if keyword not in accepted:
            option = "--" + keyword.replace("_", "-")
            raise UsageError(f"argument {option}: not supported by this version of quandrel.{function.__name__}")


def _add_irf_arguments(p: argparse.ArgumentParser, data: str) -> None:
    p.add_argument(
        "--irf", metavar="IRF",
        help=f"instrument response: a file of (t, value), or a .sdt/.ptu curve, on its own time axis (rebinned "
        f"onto the bins of {data} when the grids are commensurate, resampled otherwise)",
    )
    p.add_argument("--irf-channel", type=nonnegative_int, metavar="C", help="channel of a multi-channel .ptu/.sdt "
                   "IRF file")
    p.add_argument("--irf-shift", action="store_true", help="also fit a shift of the IRF")
    p.add_argument(
        "--irf-background", type=irf_background, metavar="auto|VALUE",
        help="baseline of the IRF subtracted before use: auto (estimated from the bins before its rise) or VALUE "
        "per bin (default: the IRF as given)",
    )


def _window_arguments(p: argparse.ArgumentParser, unit: str) -> None:
    p.add_argument("--t-min", type=float, metavar="T", help=f"fit only samples at t >= T{unit} (with --irf too: the "
                   "model is convolved over every bin, only the window is fitted)")
    p.add_argument("--t-max", type=float, metavar="T", help=f"fit only samples at t <= T{unit}")


def add_fit(sub: Any) -> None:
    p = sub.add_parser(
        "fit",
        help="fit a sum of decays to sampled data",
        description="Fit f(t) = Σ A·exp(−λt) to sampled data, choosing the number of terms by an "
        "information criterion; prints amplitudes and rates with standard errors.",
        epilog=FIT_DATA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("data", metavar="DATA", help="data file (t, f[, sigma]), or a .ptu/.sdt file")
    _window_arguments(p, "")
    p.add_argument(
        "--background", nargs="?", type=float, const=_FITTED, default=None, metavar="VALUE",
        help="a constant background: fitted, or fixed at VALUE",
    )
    p.add_argument(
        "--noise", choices=get_args(NoiseModel), default=None,
        help="gaussian (least squares) or poisson (counts, maximum likelihood); default gaussian, poisson for "
        ".ptu and .sdt files",
    )
    p.add_argument("--counts", action="store_true", help="the values are photon counts: same as --noise poisson")
    p.add_argument("--sigma", type=float, default=None, help="Gaussian noise standard deviation (default: estimated)")
    p.add_argument("--sigma-column", action="store_true", help="read a third column of DATA as sigma per sample")
    p.add_argument("--components", type=positive_int, metavar="K", help="fit exactly K decays instead of choosing")
    p.add_argument("--max-components", type=positive_int, default=5, metavar="N", help="highest order tried (default 5)")
    p.add_argument("--criterion", choices=get_args(Criterion), default="bic", help="order criterion (default bic)")
    _add_irf_arguments(p, "DATA")
    p.add_argument("--channel", type=nonnegative_int, metavar="C", help="channel of a multi-channel .ptu/.sdt file")
    p.add_argument("--frame", type=nonnegative_int, metavar="F", help="one frame of a .ptu image (default: all summed)")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.add_argument("--plot", metavar="PNG", help="also write a figure of data, model and residuals")
    p.add_argument(
        "--log-y", action=argparse.BooleanOptionalAction, default=None,
        help="logarithmic value axis in the figure (default: for counts)",
    )
    p.set_defaults(run=cmd_fit)


def cmd_fit(args: argparse.Namespace) -> None:
    if args.sigma is not None and args.sigma_column:
        raise UsageError("arguments --sigma and --sigma-column: give the noise one way")
    if args.counts and args.noise == "gaussian":
        raise UsageError("arguments --counts and --noise gaussian: give the noise one way")
    _check_plot_target(args.plot, "plot_fit")
    data = _decay(args.data, sigma_column=args.sigma_column, channel=args.channel, frame=args.frame)
    noise: NoiseModel = "poisson" if args.counts or (args.noise is None and data.counts) else args.noise or "gaussian"
    sigma = data.sigma if args.sigma_column else args.sigma
    irf = _irf(args, data.t, "fit")
    _check_keywords(fit, irf)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        try:
            result = fit(
                data.t,
                data.f,
                max_components=args.max_components,
                n_components=args.components,
                sigma=sigma,
                noise=noise,
                background=True if args.background is _FITTED else (args.background or False),
                t_range=(args.t_min, args.t_max),
                criterion=args.criterion,
                **irf,
            )
        except (ValueError, TypeError, ArithmeticError) as exc:
            raise _refusal(args.data, exc) from None
    if args.json:
        print(json.dumps(cli_json(result.to_dict()), indent=2, allow_nan=False))
        # The warnings are in the JSON; standard error says so for a reader of the terminal.
        _report_warnings("fit", caught)
    else:
        print(f"{args.data}: {data.t.size} samples")
        print(cli_text(str(result)))
    if args.plot:
        figure = plot_fit(
            result, data.t, data.f, title=args.data, log_y=args.log_y, t_label=data.t_label, f_label=data.f_label
        )
        _save(figure, args.plot)


def add_transform(sub: Any) -> None:
    p = sub.add_parser(
        "transform",
        help="Laplace transform of sampled data",
        description="Laplace transform F(s) of sampled data (cubic spline through the samples, "
        "held constant beyond its ends) at the given points.",
        epilog=TRANSFORM_DATA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("data", metavar="DATA", help="data file (t, f), or a .ptu/.sdt file")
    p.add_argument("--channel", type=nonnegative_int, metavar="C", help="channel of a multi-channel .ptu/.sdt file")
    p.add_argument("--frame", type=nonnegative_int, metavar="F", help="one frame of a .ptu image (default: all summed)")
    p.add_argument(
        "--s",
        required=True,
        type=complex_list,
        metavar="LIST",
        help="comma-separated points with Re s >= 0, complex ones written like 2+1j (e.g. --s 0.5,1,2+1j)",
    )
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.set_defaults(run=cmd_transform)


def cmd_transform(args: argparse.Namespace) -> None:
    points = args.s
    negative = [s for s in points if s.real < 0]
    if negative:
        first = negative[0]
        shown = f"{first.real:g}" if first.imag == 0 else f"{first:g}"
        raise UsageError(f"argument --s: every point needs Re s >= 0 (the transform of samples converges there), "
                         f"got {shown}")
    data = _decay(args.data, channel=args.channel, frame=args.frame, command="transform")
    try:
        values = q.forward_discrete(data.t, data.f, np.array(points, dtype=np.complex128))
    except ValueError as exc:
        raise _refusal(args.data, exc) from None
    if args.json:
        rows = [{"s": [s.real, s.imag], "F": [v.real, v.imag]} for s, v in zip(points, values, strict=True)]
        print(json.dumps(json_safe(rows), indent=2, allow_nan=False))
        return
    print(f"{'s':>24}  {'Re F(s)':>22}  {'Im F(s)':>22}")
    for s, v in zip(points, values, strict=True):
        print(f"{str(s):>24}  {v.real:22.15g}  {v.imag:22.15g}")


def add_invert(sub: Any) -> None:
    p = sub.add_parser(
        "invert",
        help="inverse Laplace transform of a rational function",
        description="Numerical inverse Laplace transform of the rational function "
        "F(s) = num(s)/den(s), given by polynomial coefficients, highest power first: "
        "--num 1 --den 1,3,2 is 1/(s² + 3s + 2), whose inverse is exp(−t) − exp(−2t). "
        "Each value is printed with the digits its error estimate supports; a warning on "
        "standard error says when the estimate exceeds the tolerance.",
    )
    p.add_argument("--num", required=True, type=real_list, metavar="COEFFS", help="numerator coefficients, highest power first")
    p.add_argument("--den", required=True, type=real_list, metavar="COEFFS", help="denominator coefficients, highest power first")
    p.add_argument("--t", required=True, type=positive_times, metavar="LIST", help="comma-separated positive times")
    p.add_argument(
        "--method",
        choices=get_args(Method),
        default="dehoog",
        help="de Hoog's accelerated Fourier series (default), the optimised Talbot contour, "
        "Abate-Whitt's Euler summation, or Gaver-Stehfest",
    )
    p.add_argument("--terms", type=positive_int, default=None, help="the method's term count (default: its best)")
    p.add_argument("--tol", type=float, default=None, help="warn when an error estimate exceeds tol·max|f|")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.set_defaults(run=cmd_invert)


def cmd_invert(args: argparse.Namespace) -> None:
    num, den, times = np.array(args.num), np.array(args.den), args.t
    if not np.any(den != 0):
        raise UsageError("argument --den: the denominator is zero")

    def transform(s: np.ndarray) -> np.ndarray:
        with np.errstate(all="ignore"):  # a pole at a point gives inf, refused by invert
            return np.polyval(num, s) / np.polyval(den, s)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", InversionWarning)
        try:
            values, errors = invert(
                transform, times, method=args.method, terms=args.terms, tol=args.tol, full_output=True
            )
        except ValueError as exc:
            raise UsageError(cli_text(str(exc))) from None
    for warning in caught:
        if issubclass(warning.category, InversionWarning):
            print(f"quandrel invert: warning: {warning.message}", file=sys.stderr)
        else:
            warnings.warn(warning.message, warning.category, stacklevel=1)
    if args.json:
        rows = [{"t": t, "f": v, "error": e} for t, v, e in zip(times, values.tolist(), errors.tolist(), strict=True)]
        print(json.dumps(json_safe(rows), indent=2, allow_nan=False))
        return
    print(f"{'t':>14}  {'f(t)':>22}  {'error estimate':>14}")
    for t_i, v, e in zip(times, values.tolist(), errors.tolist(), strict=True):
        print(f"{t_i:14.8g}  {_significant(v, e):>22}  {e:14.1e}")


def _significant(value: float, error: float) -> str:
    """The value with as many significant digits as its error estimate supports
    (at least one, at most 15)."""
    if not math.isfinite(value):
        return str(value)
    if not math.isfinite(error) or error >= abs(value):
        digits = 1
    elif error <= 0 or value == 0:
        digits = 15
    else:
        digits = min(15, max(1, math.floor(math.log10(abs(value) / error))))
    return f"{value:.{digits}g}"


def add_demo(sub: Any) -> None:
    p = sub.add_parser(
        "demo",
        help="demonstration on built-in signals",
        description="Runs every routine on built-in signals and prints each result beside the exact value, "
        "then fits a noisy two-decay signal and a photon-counting decay with a background. With --image: "
        "fits a simulated fluorescence-lifetime image (IRF, Poisson counts, background) pixel by pixel "
        "and globally on all cores, and compares the maps with the truth.",
    )
    p.add_argument("--plot", metavar="PNG", help="also write a figure of the fit (with --image: of the maps)")
    p.add_argument("--image", action="store_true", help="fit a simulated FLIM image instead")
    p.add_argument("--size", type=demo_size, metavar="N",
                   help=f"with --image: N×N pixels (default {_demo.IMAGE_SIZE}, at most {DEMO_MAX_SIZE})")
    p.set_defaults(run=cmd_demo)


def cmd_demo(args: argparse.Namespace) -> None:
    if args.size is not None and not args.image:
        raise UsageError("argument --size: applies only with --image")
    _check_plot_target(args.plot, "demo")  # fails early, before the demonstration has run
    if args.image:
        text, figure = _demo.run_image(_demo.IMAGE_SIZE if args.size is None else args.size, figure=bool(args.plot))
    else:
        text, figure = _demo.demonstration(figure=bool(args.plot))
    print(text)
    if figure is not None:
        _save(figure, args.plot)
        print(f"\nfigure written to {args.plot}")


def add_image(sub: Any) -> None:
    p = sub.add_parser(
        "image",
        help="fit every pixel of a FLIM image",
        description="Fit the decay of every pixel of a fluorescence-lifetime image (.ptu, .sdt, or a .npy "
        "array of pixels × bins with --bin-width) with a background and Poisson statistics, pixel by pixel "
        "or globally (lifetimes shared by all pixels); prints the lifetimes and writes lifetime and "
        "amplitude-fraction maps.",
    )
    p.add_argument("file", metavar="FILE", help="image file (.ptu, .sdt or .npy)")
    _add_irf_arguments(p, "FILE")
    p.add_argument("--global", dest="shared", action="store_true", help="lifetimes shared by all pixels")
    p.add_argument("--components", type=positive_int, metavar="K", help="decays per pixel (default: chosen on the sum)")
    _window_arguments(p, " (ns)")
    p.add_argument("--channel", type=nonnegative_int, metavar="C", help="detector channel of a multi-channel file")
    p.add_argument("--frame", type=nonnegative_int, metavar="F", help="one frame of a .ptu image (default: all summed)")
    p.add_argument("--bin-width", type=positive_float, metavar="NS", help="bin width of a .npy image (ns)")
    p.add_argument("--binning", type=nonnegative_int, default=0, metavar="N",
                   help="sum each pixel's decay over its (2N+1)×(2N+1) neighbourhood (default 0: none)")
    p.add_argument("--min-counts", type=nonnegative_float, default=0.0, metavar="C",
                   help="leave unfitted the pixels with fewer than C photons (after --binning)")
    p.add_argument("--plot", metavar="PNG", help="write the maps (intensity-weighted display)")
    p.set_defaults(run=cmd_image)


def _image(args: argparse.Namespace) -> "FlimData":
    """The image of `quandrel image`, its options checked against the file's format."""
    from .io import DataError, FileWarning, read_flim

    suffix = os.path.splitext(args.file)[1].lower()
    if suffix == ".npy":
        if args.bin_width is None:
            raise UsageError(f"argument --bin-width: {args.file} is a .npy array, which records no bin width; "
                             "give it in ns")
        if args.channel is not None:
            raise UsageError("argument --channel: applies only to .ptu and .sdt files, not .npy arrays")
    elif args.bin_width is not None and suffix in _FLIM_SUFFIXES:
        raise UsageError(f"argument --bin-width: applies only to .npy arrays ({suffix} files record their own)")
    if args.frame is not None and suffix in (".sdt", ".npy"):
        raise UsageError(f"argument --frame: applies only to .ptu files, not {suffix}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FileWarning)
        try:
            image = read_flim(args.file, channel=args.channel, frame=args.frame, bin_width=args.bin_width)
        except (DataError, ValueError, TypeError) as exc:
            raise _refusal(args.file, exc) from None
    _report_warnings("image", caught)
    return image


def cmd_image(args: argparse.Namespace) -> None:
    _check_plot_target(args.plot, "plot_image")
    image = _image(args)
    irf = _irf(args, image.times, "image")
    extra: dict[str, Any] = {}
    if args.binning:
        extra["binning"] = args.binning
    if args.min_counts:
        extra["min_counts"] = args.min_counts
    _check_keywords(fit_many, {**irf, **extra})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        try:
            result = fit_many(
                image.times,
                image.counts,
                n_components="auto" if args.components is None else args.components,
                background=True,
                shared_rates=args.shared,
                t_range=(args.t_min, args.t_max),
                progress=sys.stderr.isatty(),
                **irf,
                **extra,
            )
        except (ValueError, TypeError, ArithmeticError) as exc:
            raise _refusal(args.file, exc) from None
    _report_warnings("image", caught, "warning (summed decay)")
    ny, nx = result.status.shape
    print(f"{args.file}: {ny}×{nx} pixels, {image.times.size} bins of {image.bin_width:.6g} ns")
    print(f"  {'global' if result.shared else 'per-pixel'} fit, {result.n_components} decays: "
          + ", ".join(f"{k} {v}" for k, v in result.status_counts().items()))
    ok = result.status == 0
    for j in range(result.n_components):
        values = result.decay_times[..., j][ok]
        values = values[np.isfinite(values)]
        if values.size:
            q1, median, q3 = np.percentile(values, [25, 50, 75])
            print(f"  τ{j + 1}: median {median:.4g} ns, interquartile range {q1:.4g} … {q3:.4g} ns")
    if args.plot:
        intensity = image.counts.sum(axis=-1, dtype=np.float64)
        _save(plot_image(result, intensity, title=args.file, amplitude_origin=_origin(result, bool(irf))), args.plot)


def _origin(result: Any, with_irf: bool) -> str | None:
    """What the amplitudes of a result refer to, for the maps' titles: with an IRF its
    time zero (the excitation); without, the result's `amplitude_origin` when it has
    one (None: a result that does not say)."""
    if with_irf:
        return "the IRF's time zero"
    at = getattr(result, "amplitude_origin", None)
    if at is None:
        return None
    values = np.asarray(at, dtype=np.float64)
    values = values[np.isfinite(values)]
    return f"the window start, t = {float(np.median(values)):.4g} ns" if values.size else None


# The commands in the order `quandrel --help` lists them.
COMMANDS: tuple[Callable[[Any], None], ...] = (
    add_fit, add_transform, add_invert, add_demo, add_image, add_distribution,
)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quandrel",
        description="Laplace transforms and exponential decompositions of decaying signals.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {q.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in COMMANDS:
        add(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version, or an argument refused by its parser
        return exc.code if isinstance(exc.code, int) else 2
    try:
        args.run(args)
    except UsageError as exc:
        print(f"quandrel {args.command}: error: {exc}", file=sys.stderr)
        return 2
    except ImportError as exc:
        print(f"quandrel {args.command}: error: {exc}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"quandrel {args.command}: error: not enough memory for this input", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"quandrel {args.command}: interrupted", file=sys.stderr)
        return 130  # 128 + SIGINT, as shells report it
    except BrokenPipeError:
        # The reader of the output left (`| head`, a closed pager): stop quietly, with
        # standard output pointed at the null device so that Python's flush at exit does
        # not fail again (the recipe of the signal module's documentation).
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141  # 128 + SIGPIPE, as shells report it
    return 0
