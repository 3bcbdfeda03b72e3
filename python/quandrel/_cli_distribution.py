"""The command `quandrel distribution DATA`: the distribution of decay times of one
measured decay, printed as text or JSON, with an optional figure."""

import argparse
import json
import math
import pathlib
import warnings
from typing import Any

from ._distribution import DistributionWarning, distribution

_REGULARIZATIONS = ("gcv", "lcurve", "chi2")


def _regularization(text: str) -> str | float:
    """argparse type: gcv, lcurve, chi2 or a lambda >= 0."""
    if text in _REGULARIZATIONS:
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected gcv, lcurve, chi2 or a number >= 0, got {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"expected gcv, lcurve, chi2 or a number >= 0, got {text!r}")
    return value


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def _non_negative(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text!r}")
    return value


def _factor(text: str) -> float:
    value = _positive(text)
    if not value > 1:
        raise argparse.ArgumentTypeError(f"must be above 1, got {text!r}")
    return value


def _points(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 2:
        raise argparse.ArgumentTypeError("must be at least 2")
    return value


def add_distribution(subparsers: Any) -> None:
    """Registers the command on the parser's subparsers."""
    from ._cli import DATA_HELP, nonnegative_int

    p = subparsers.add_parser(
        "distribution",
        help="distribution of decay times of sampled data",
        description="The distribution of decay times of a decay: a non-negative spectrum on a logarithmic "
        "grid of decay times, regularised (Tikhonov) with lambda chosen by generalised cross-validation, "
        "the L-curve corner or the chi2 criterion; prints the peaks, the geometric mean decay time and "
        "the fit's chi2.",
        epilog=DATA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("data", metavar="DATA", help="data file (t, f[, sigma])")
    p.add_argument(
        "--regularization", type=_regularization, default="gcv", metavar="{gcv,lcurve,chi2,LAMBDA}",
        help="how lambda is chosen, or its value (default gcv)",
    )
    p.add_argument("--chi2-factor", type=_factor, default=1.02, metavar="F",
                   help="with --regularization chi2: chi2 allowed to grow by this factor (default 1.02)")
    p.add_argument("--penalty", choices=("identity", "smooth"), default="identity",
                   help="penalise the amplitudes (identity) or their second differences (smooth)")
    p.add_argument("--points", type=_points, default=None, metavar="N", help="grid points (default 100)")
    p.add_argument("--tau-min", type=_positive, default=None, metavar="TAU", help="shortest decay time of the grid")
    p.add_argument("--tau-max", type=_positive, default=None, metavar="TAU", help="longest decay time of the grid")
    p.add_argument("--t-min", type=float, metavar="T", help="use only samples at t >= T")
    p.add_argument("--t-max", type=float, metavar="T", help="use only samples at t <= T")
    p.add_argument("--background", action="store_true", help="fit a constant background")
    p.add_argument("--counts", action="store_true", help="the values are counts (Poisson weights)")
    p.add_argument("--binned", action="store_true", help="the values are counts over uniform bins starting at t")
    p.add_argument("--sigma", type=_positive, default=None, help="Gaussian noise standard deviation")
    p.add_argument("--sigma-column", action="store_true", help="read a third column of DATA as sigma per sample")
    p.add_argument("--fraction", type=_non_negative, nargs=2, metavar=("LO", "HI"), default=None,
                   help="also print the share of the area at LO <= tau <= HI")
    p.add_argument("--channel", type=nonnegative_int, metavar="C", help="channel of a multi-channel .ptu/.sdt file")
    p.add_argument("--frame", type=nonnegative_int, metavar="F", help="one frame of a .ptu image (default: all summed)")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.add_argument("--plot", metavar="PNG", help="also write a figure of the spectrum, the fit and the residuals")
    p.set_defaults(run=cmd_distribution)


def cmd_distribution(args: argparse.Namespace) -> None:
    from ._cli import UsageError, _decay, _report_warnings, cli_json, cli_text

    if args.sigma is not None and args.sigma_column:
        raise UsageError("arguments --sigma and --sigma-column: give the noise one way")
    if (args.sigma is not None or args.sigma_column) and args.counts:
        raise UsageError("argument --counts: counts weigh themselves, without --sigma or --sigma-column")
    if args.chi2_factor != 1.02 and args.regularization != "chi2":
        raise UsageError("argument --chi2-factor: applies only with --regularization chi2")
    if (args.tau_min is None) != (args.tau_max is None):
        raise UsageError("arguments --tau-min and --tau-max: give both or neither")
    if args.tau_min is not None and not args.tau_min < args.tau_max:
        raise UsageError("arguments --tau-min and --tau-max: need --tau-min < --tau-max")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise ImportError("--plot needs matplotlib, an optional dependency: pip install 'quandrel[plot]'") from None
    data = _decay(args.data, sigma_column=args.sigma_column, channel=args.channel, frame=args.frame,
                  command="distribution")
    if data.counts and args.sigma is not None:
        raise UsageError(f"argument --sigma: {args.data} holds photon counts, which weigh themselves")
    # A FLIM file holds photon counts over bins that start at its times.
    counts = args.counts or data.counts
    binned = args.binned or data.counts
    points = args.points
    if args.tau_min is not None:
        import numpy as np

        grid: Any = np.geomspace(args.tau_min, args.tau_max, 100 if points is None else points)
    else:
        grid = points
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DistributionWarning)
        try:
            result = distribution(
                data.t,
                data.f,
                decay_times=grid,
                regularization=args.regularization,
                chi2_factor=args.chi2_factor,
                penalty=args.penalty,
                sigma=data.sigma if args.sigma_column else args.sigma,
                noise="poisson" if counts else "gaussian",
                background=args.background,
                t_range=(args.t_min, args.t_max),
                binned=binned,
            )
        except ValueError as exc:
            raise UsageError(f"{args.data}: {cli_text(str(exc))}") from None
    fraction = None
    if args.fraction is not None:
        lo, hi = args.fraction
        if not lo <= hi:
            raise UsageError("argument --fraction: needs LO <= HI")
        fraction = result.fraction_between(lo, hi)
    if args.json:
        out = cli_json(result.to_dict())
        if fraction is not None:
            out["fraction"] = {"lo": args.fraction[0], "hi": args.fraction[1],
                               "value": fraction if math.isfinite(fraction) else None}
        print(json.dumps(out, indent=2, allow_nan=False))
        # The warnings are in the JSON; standard error says so for a reader of the terminal.
        _report_warnings("distribution", caught)
    else:
        print(f"{args.data}: {data.t.size} samples")
        print(cli_text(str(result)))
        if fraction is not None:
            print(f"  fraction at {args.fraction[0]:.4g} <= tau <= {args.fraction[1]:.4g}: {fraction:.4f}")
    if args.plot:
        from ._plot_distribution import plot_distribution

        figure = plot_distribution(result, title=args.data, t_label=data.t_label, f_label=data.f_label)
        path = pathlib.Path(args.plot)
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            figure.savefig(path, dpi=100)
        except OSError as exc:
            raise UsageError(f"{args.plot}: cannot write ({exc.strerror})") from None
