"""The command line: `python -m quandrel` or the script `quandrel`.

Bad input (a data file that cannot be used, a malformed number, an argument the
library refuses) is reported as one line on standard error and exit status 2, without
a traceback; a missing optional dependency as one line and exit status 1.
"""

import argparse
import json
import math
import pathlib
import sys
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, NoReturn, get_args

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

    from .io import Decay

# --background without a value: the background is fitted.
_FITTED = object()

DATA_HELP = """\
DATA is a text file of two columns, time t and value f (three with --sigma-column:
t, f, sigma), one sample a line, separated by a comma, a semicolon, a tab or white
space (fields may be quoted), or a NumPy .npy array of those columns. The first line
is a header, naming the columns in figures, only if none of its fields is a number;
blank lines and lines starting with # are skipped. Times must not be negative."""


class UsageError(Exception):
    """Bad input: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line (no usage block): "quandrel fit: error: …"."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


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


def _save(figure: "Figure", target: str) -> None:
    path = pathlib.Path(target)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        figure.savefig(path, dpi=100)
    except OSError as exc:
        raise UsageError(f"{target}: cannot write ({exc.strerror})") from None


def _decay(path: str, *, sigma_column: bool = False) -> "Decay":
    from .io import DataError, read_decay

    try:
        return read_decay(path, sigma_column=sigma_column)
    except DataError as exc:
        raise UsageError(str(exc)) from None


def cmd_fit(args: argparse.Namespace) -> None:
    data = _decay(args.data, sigma_column=args.sigma_column)
    if args.sigma is not None and args.sigma_column:
        raise UsageError("arguments --sigma and --sigma-column: give the noise one way")
    noise: NoiseModel = "poisson" if args.counts else args.noise
    sigma = data.sigma if args.sigma_column else args.sigma
    irf = None
    if args.irf is not None:
        irf_data = _decay(args.irf)
        if not np.array_equal(irf_data.t, data.t):
            raise UsageError(f"{args.irf}: the IRF must be given on the same times as {args.data}")
        irf = irf_data.f
    elif args.irf_shift:
        raise UsageError("argument --irf-shift: needs --irf")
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
                irf=irf,
                irf_shift=args.irf_shift,
            )
        except ValueError as exc:
            raise UsageError(f"{args.data}: {exc}") from None
    if args.json:
        print(json.dumps(result.to_dict(), indent=2, allow_nan=False))
        # The warnings are in the JSON; standard error says so for a reader of the terminal.
        for w in caught:
            print(f"quandrel fit: warning: {w.message}", file=sys.stderr)
    else:
        print(f"{args.data}: {data.t.size} samples")
        print(result)
    if args.plot:
        figure = plot_fit(
            result, data.t, data.f, title=args.data, log_y=args.log_y, t_label=data.t_label, f_label=data.f_label
        )
        _save(figure, args.plot)


def cmd_transform(args: argparse.Namespace) -> None:
    data = _decay(args.data)
    points = args.s
    try:
        values = q.forward_discrete(data.t, data.f, np.array(points, dtype=np.complex128))
    except ValueError as exc:
        raise UsageError(f"{args.data}: {exc}") from None
    if args.json:
        rows = [{"s": [s.real, s.imag], "F": [v.real, v.imag]} for s, v in zip(points, values, strict=True)]
        print(json.dumps(json_safe(rows), indent=2, allow_nan=False))
        return
    print(f"{'s':>24}  {'Re F(s)':>22}  {'Im F(s)':>22}")
    for s, v in zip(points, values, strict=True):
        print(f"{str(s):>24}  {v.real:22.15g}  {v.imag:22.15g}")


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
            raise UsageError(str(exc)) from None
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


def cmd_demo(args: argparse.Namespace) -> None:
    if args.size is not None and not args.image:
        raise UsageError("argument --size: applies only with --image")
    if args.plot:
        figure_class("demo")  # fails early, before the demonstration has run
    if args.image:
        text, figure = _demo.run_image(_demo.IMAGE_SIZE if args.size is None else args.size, figure=bool(args.plot))
    else:
        text, figure = _demo.demonstration(figure=bool(args.plot))
    print(text)
    if figure is not None:
        _save(figure, args.plot)
        print(f"\nfigure written to {args.plot}")


def cmd_image(args: argparse.Namespace) -> None:
    from .io import DataError, read_flim

    try:
        image = read_flim(args.file, channel=args.channel, bin_width=args.bin_width)
    except DataError as exc:
        raise UsageError(str(exc)) from None
    irf = None
    if args.irf is not None:
        irf_data = _decay(args.irf)
        if irf_data.f.size != image.times.size:
            raise UsageError(f"{args.irf}: {irf_data.f.size} IRF values for {image.times.size} time bins")
        irf = irf_data.f
    elif args.irf_shift:
        raise UsageError("argument --irf-shift: needs --irf")
    if args.plot:
        figure_class("plot_image")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        try:
            result = fit_many(
                image.times,
                image.counts,
                n_components="auto" if args.components is None else args.components,
                irf=irf,
                irf_shift=args.irf_shift,
                background=True,
                shared_rates=args.shared,
                t_range=(args.t_min, args.t_max),
                progress=sys.stderr.isatty(),
            )
        except ValueError as exc:
            raise UsageError(f"{args.file}: {exc}") from None
    for w in caught:
        print(f"quandrel image: warning (summed decay): {w.message}", file=sys.stderr)
    ny, nx = result.status.shape
    print(f"{args.file}: {ny}×{nx} pixels, {image.times.size} bins of {image.bin_width:.6g} ns")
    print(f"  {'global' if result.shared else 'per-pixel'} fit, {result.n_components} decays: "
          + ", ".join(f"{k} {v}" for k, v in result.status_counts().items()))
    ok = result.status == 0
    for j in range(result.n_components):
        values = result.decay_times[..., j][ok]
        if values.size:
            q1, median, q3 = np.percentile(values, [25, 50, 75])
            print(f"  τ{j + 1}: median {median:.4g} ns, interquartile range {q1:.4g} … {q3:.4g} ns")
    if args.plot:
        intensity = image.counts.sum(axis=-1)
        _save(plot_image(result, intensity, title=args.file), args.plot)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quandrel",
        description="Laplace transforms and exponential decompositions of decaying signals.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {q.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser(
        "fit",
        help="fit a sum of decays to sampled data",
        description="Fit f(t) = Σ A·exp(−λt) to sampled data, choosing the number of terms by an "
        "information criterion; prints amplitudes and rates with standard errors.",
        epilog=DATA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("data", metavar="DATA", help="data file (t, f[, sigma])")
    p.add_argument("--t-min", type=float, metavar="T", help="fit only samples at t >= T")
    p.add_argument("--t-max", type=float, metavar="T", help="fit only samples at t <= T")
    p.add_argument(
        "--background", nargs="?", type=float, const=_FITTED, default=None, metavar="VALUE",
        help="a constant background: fitted, or fixed at VALUE",
    )
    p.add_argument(
        "--noise", choices=get_args(NoiseModel), default="gaussian",
        help="gaussian (least squares) or poisson (counts, maximum likelihood); default gaussian",
    )
    p.add_argument("--counts", action="store_true", help="the values are photon counts: same as --noise poisson")
    p.add_argument("--sigma", type=float, default=None, help="Gaussian noise standard deviation (default: estimated)")
    p.add_argument("--sigma-column", action="store_true", help="read a third column of DATA as sigma per sample")
    p.add_argument("--components", type=positive_int, metavar="K", help="fit exactly K decays instead of choosing")
    p.add_argument("--max-components", type=positive_int, default=5, metavar="N", help="highest order tried (default 5)")
    p.add_argument("--criterion", choices=get_args(Criterion), default="bic", help="order criterion (default bic)")
    p.add_argument("--irf", metavar="IRF", help="instrument response file on the same times (bins) as DATA")
    p.add_argument("--irf-shift", action="store_true", help="also fit a shift of the IRF")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.add_argument("--plot", metavar="PNG", help="also write a figure of data, model and residuals")
    p.add_argument(
        "--log-y", action=argparse.BooleanOptionalAction, default=None,
        help="logarithmic value axis in the figure (default: for counts)",
    )
    p.set_defaults(run=cmd_fit)

    p = sub.add_parser(
        "transform",
        help="Laplace transform of sampled data",
        description="Laplace transform F(s) of sampled data (cubic spline through the samples, "
        "held constant beyond its ends) at the given points.",
        epilog=DATA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("data", metavar="DATA", help="data file (t, f)")
    p.add_argument(
        "--s",
        required=True,
        type=complex_list,
        metavar="LIST",
        help="comma-separated points with Re s >= 0, complex ones written like 2+1j (e.g. --s 0.5,1,2+1j)",
    )
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.set_defaults(run=cmd_transform)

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
    p.add_argument("--size", type=positive_int, metavar="N", help="with --image: N×N pixels (default 256)")
    p.set_defaults(run=cmd_demo)

    p = sub.add_parser(
        "image",
        help="fit every pixel of a FLIM image",
        description="Fit the decay of every pixel of a fluorescence-lifetime image (.ptu, .sdt, or a .npy "
        "array of pixels × bins with --bin-width) with a background and Poisson statistics, pixel by pixel "
        "or globally (lifetimes shared by all pixels); prints the lifetimes and writes lifetime and "
        "amplitude-fraction maps.",
    )
    p.add_argument("file", metavar="FILE", help="image file (.ptu, .sdt or .npy)")
    p.add_argument("--irf", metavar="IRF", help="instrument response: a file of (t, value) on the same bins")
    p.add_argument("--irf-shift", action="store_true", help="also fit a shift of the IRF")
    p.add_argument("--global", dest="shared", action="store_true", help="lifetimes shared by all pixels")
    p.add_argument("--components", type=positive_int, metavar="K", help="decays per pixel (default: chosen on the sum)")
    p.add_argument("--t-min", type=float, metavar="T", help="fit only bins at t >= T (ns; not with --irf)")
    p.add_argument("--t-max", type=float, metavar="T", help="fit only bins at t <= T (ns; not with --irf)")
    p.add_argument("--channel", type=int, metavar="C", help="detector channel of a multi-channel file")
    p.add_argument("--bin-width", type=float, metavar="NS", help="bin width of a .npy image (ns)")
    p.add_argument("--plot", metavar="PNG", help="write the maps (intensity-weighted display)")
    p.set_defaults(run=cmd_image)
    add_distribution(sub)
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
    return 0
