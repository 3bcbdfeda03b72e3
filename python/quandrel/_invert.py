"""Numerical inverse Laplace transforms: `invert(F, t)`.

The native part (`quandrel._engine`) plans the complex points at which F is
needed, F is evaluated there by one Python call on a NumPy array, and the native
part combines the values into f(t) and an error estimate. The methods and their
sources are described in include/quandrel_invert.hpp and docs/inversion.md.

Each estimate must bound the error of its value, or the value must warn. A
method's own estimate compares two of its orders, which share its blind spots; so
Talbot, Euler and Stehfest are checked against de Hoog at the same times (from
the same call of F), and de Hoog probes F beyond the band its series samples: a
value that no series resolves (an oscillating f at large t) gets an infinite
estimate. With the default term count, de Hoog then tries once more with the most
terms (a band twice as wide) at those times.
"""

import math
import warnings
from collections.abc import Callable
from typing import Literal, get_args, overload

import numpy as np
import numpy.typing as npt

from . import _engine

Method = Literal["dehoog", "talbot", "euler", "stehfest"]
METHODS: tuple[str, ...] = get_args(Method)

# Warning threshold on the error estimate, relative to max|f| over the times: about
# a hundred times what each method's estimate shows on smooth transforms in double
# precision (docs/inversion.md), so that only a real loss of accuracy warns.
DEFAULT_TOL: dict[str, float] = {"dehoog": 1e-9, "talbot": 1e-10, "euler": 1e-7, "stehfest": 1e-3}


class InversionWarning(UserWarning):
    """An inverse Laplace transform whose error estimate exceeds the tolerance, or
    whose f appears to grow faster than the method can follow."""


class InversionResult(tuple[np.ndarray, np.ndarray]):
    """What `invert(..., full_output=True)` returns: the pair (f, error), which unpacks
    as before, with the text of every `InversionWarning` the call issued kept in
    `warnings` (empty when none)."""

    warnings: tuple[str, ...]

    def __new__(cls, f: np.ndarray, error: np.ndarray, notes: tuple[str, ...] = ()) -> "InversionResult":
        result = super().__new__(cls, (f, error))
        result.warnings = notes
        return result

    @property
    def f(self) -> np.ndarray:
        return self[0]

    @property
    def error(self) -> np.ndarray:
        return self[1]


@overload
def invert(
    F: Callable[[np.ndarray], npt.ArrayLike],
    t: npt.ArrayLike,
    *,
    method: Method = ...,
    terms: int | None = ...,
    tol: float | None = ...,
    full_output: Literal[False] = ...,
) -> np.ndarray: ...
@overload
def invert(
    F: Callable[[np.ndarray], npt.ArrayLike],
    t: npt.ArrayLike,
    *,
    method: Method = ...,
    terms: int | None = ...,
    tol: float | None = ...,
    full_output: Literal[True],
) -> InversionResult: ...
def invert(
    F: Callable[[np.ndarray], npt.ArrayLike],
    t: npt.ArrayLike,
    *,
    method: Method = "dehoog",
    terms: int | None = None,
    tol: float | None = None,
    full_output: bool = False,
) -> np.ndarray | InversionResult:
    """The inverse Laplace transform f(t) of F(s) at the times t (> 0).

    F is called with a 1-D complex NumPy array of points and must return an array
    of the same shape; it is called once per inversion, with every point the
    method needs for all times. A function of one complex number can be passed as
    ``numpy.vectorize(F, otypes=[complex])``. f is taken to be real (F(conj s) =
    conj F(s)).

    Methods: ``"dehoog"`` (de Hoog, Knight & Stokes: accelerated Fourier series,
    for smooth and oscillating f), ``"talbot"`` (optimised Talbot contour: fastest
    to full accuracy when the singularities of F lie on the negative real axis,
    wrong for oscillating f at large t), ``"euler"`` (Abate & Whitt), and
    ``"stehfest"`` (Gaver-Stehfest with exact weights, 4 to 7 digits).
    ``terms`` sets the method's term count (default: the best in double precision).

    Returns f with the shape of t; with ``full_output=True`` an `InversionResult`:
    the pair (f, error) with an estimate of the absolute error of each value, and
    the text of the call's warning in its ``warnings``. The estimate bounds the
    error or is infinite: Talbot's, Euler's and Stehfest's values are compared with
    de Hoog's at the same times, and de Hoog's series probe F beyond the frequencies
    they sample (an oscillating f at large t is not resolved: infinite estimate;
    with the default terms, de Hoog retries such times once with the most terms).
    An `InversionWarning` is issued when an estimate exceeds ``tol`` times max|f|
    over the times (default per method, `DEFAULT_TOL`), naming the likely cause: f
    growing exponentially (a singularity of F with positive real part), F not
    resolved at large t, Talbot's contour at too large a t, or too few terms.
    """
    if method not in METHODS:
        raise ValueError(f"quandrel.invert: unknown method {method!r} (dehoog, talbot, euler or stehfest)")
    who = f"quandrel.invert ({method})"
    if not callable(F):
        raise TypeError(f"{who}: F must be callable, got {type(F).__name__}")
    try:
        times = np.asarray(t, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"{who}: t must be an array of real numbers") from None
    flat = times.ravel()
    if not np.all(np.isfinite(flat) & (flat > 0)):
        raise ValueError(f"{who}: times must be positive and finite")
    n_terms = _terms(who, method, terms)
    tol = DEFAULT_TOL[method] if tol is None else _tolerance(who, tol)
    if flat.size == 0:
        empty = np.zeros(times.shape)
        return InversionResult(empty, empty.copy()) if full_output else empty

    f, error, aliasing, unresolved_retry = _invert_checked(F, flat, method, n_terms, who, terms is None)
    notes = _warn(who, method, flat, f, error, aliasing, tol, unresolved_retry)
    f, error = f.reshape(times.shape), error.reshape(times.shape)
    return InversionResult(f, error, notes) if full_output else f


# Every method is checked against de Hoog with another period (3 t_max instead of 2
# t_max per group: another abscissa, other frequencies), at the same times.
_CHECK = "dehoog"
_CHECK_PERIOD_FACTOR = 3.0
_CHECK_TERMS = 60
# Aliasing below this many units of rounding of max|f| is not read as growth.
_GROWTH_ABOVE_ROUNDING = 1e4


def _invert_checked(
    F: Callable[[np.ndarray], npt.ArrayLike], t: np.ndarray, method: str, terms: int, who: str, default_terms: bool
) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool]:
    """f, its error estimate and de Hoog's aliasing part at the times t, with F called
    once (twice when de Hoog retries with more terms), and whether a retry ran."""
    f, error, aliasing = _combined(F, t, method, terms, who)
    unresolved = np.isinf(error)
    if method != _CHECK or not (default_terms and unresolved.any()):
        return f, error, aliasing, False
    high = int(_engine.inversion_terms(method)[1])
    f_more, error_more, aliasing_more = _combined(F, t[unresolved], method, high, who)
    f, error, aliasing = f.copy(), error.copy(), aliasing.copy()
    f[unresolved], error[unresolved], aliasing[unresolved] = f_more, error_more, aliasing_more
    return f, error, aliasing, True


def _combined(
    F: Callable[[np.ndarray], npt.ArrayLike], t: np.ndarray, method: str, terms: int, who: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The method's values at t and an estimate that the checks by de Hoog back: with
    f_c the values of a check series and e_c its estimate, |f - f_c| + e_c bounds
    |f - f_true| whenever e_c bounds the check's own error, and series of other
    periods that miss F's structure (an oscillation beyond their bands) miss it
    differently. The checks: de Hoog with the period 3 t_max and the most terms, and,
    for the other methods, de Hoog as it runs by default. One call of F for all."""
    plans = [_engine.inversion_plan(method, t, terms)]
    plans.append(_engine.inversion_plan(_CHECK, t, _CHECK_TERMS, _CHECK_PERIOD_FACTOR))
    if method != _CHECK:
        plans.append(_engine.inversion_plan(_CHECK, t, 0))
    points = np.concatenate([plan.points for plan in plans])
    _check_points(points, t, who)
    values = _evaluate(F, points, who)
    ends = np.cumsum([plan.points.size for plan in plans])
    f, own, aliasing = plans[0].combine(values[: ends[0]])
    error = own
    # An f that grows (the estimate mostly aliasing, e^(ct) continued past the times) is
    # followed worse by a longer period: where the method and a check both see growth,
    # the method's own estimate, which measures it, stands.
    # (Aliasing at the rounding level of the values is noise, not growth.)
    finite = np.isfinite(f)
    rounding = _GROWTH_ABOVE_ROUNDING * np.finfo(float).eps * float(np.max(np.abs(f[finite]), initial=0.0))
    growth = (aliasing >= 0.5 * own) & (aliasing > rounding)
    for plan, start, end in zip(plans[1:], ends[:-1], ends[1:], strict=True):
        f_check, error_check, aliasing_check = plan.combine(values[start:end])
        with np.errstate(invalid="ignore", over="ignore"):
            backed = np.maximum(error, np.abs(f - f_check) + error_check)
        error = np.where(growth & (aliasing_check >= 0.5 * error_check), error, backed)
    return f, error, aliasing


def _check_points(points: np.ndarray, t: np.ndarray, who: str) -> None:
    """Times so small that the points where F is needed overflow are the times' fault."""
    if np.all(np.isfinite(points)):
        return
    raise ValueError(
        f"{who}: t = {float(t.min()):.6g} is too small: the points s ~ 1/t where F is needed overflow "
        "(times must be at least about 1e-300)"
    )


def _terms(who: str, method: str, terms: object) -> int:
    low, high, default, even = _engine.inversion_terms(method)
    if terms is None:
        return int(default)
    if isinstance(terms, bool) or not isinstance(terms, (int, np.integer)):
        raise TypeError(f"{who}: terms must be an integer, got {type(terms).__name__}")
    if not low <= terms <= high or (even and terms % 2):
        parity = "even and " if even else ""
        raise ValueError(f"{who}: terms must be {parity}between {low} and {high}, got {terms}")
    return int(terms)


def _tolerance(who: str, tol: object) -> float:
    if isinstance(tol, bool) or not isinstance(tol, (int, float, np.floating, np.integer)):
        raise TypeError(f"{who}: tol must be a number, got {type(tol).__name__}")
    if not (math.isfinite(tol) and tol > 0):
        raise ValueError(f"{who}: tol must be positive and finite, got {tol}")
    return float(tol)


def _evaluate(F: Callable[[np.ndarray], npt.ArrayLike], s: np.ndarray, who: str) -> np.ndarray:
    """F at the points s, in one call, checked."""
    n = s.size
    try:
        raw = F(s)
    except Exception as exc:
        # A TypeError is most often a function of one number given an array.
        hint = " (F must accept a complex NumPy array; wrap a scalar function in numpy.vectorize)"
        message = f"{who}: F raised {type(exc).__name__} on an array of {n} points: {exc}"
        raise RuntimeError(message + (hint if isinstance(exc, TypeError) else "")) from exc
    try:
        values = np.asarray(raw, dtype=np.complex128)
    except (TypeError, ValueError):
        raise TypeError(f"{who}: F returned {type(raw).__name__}, not numbers, for {n} points") from None
    if values.shape != s.shape:
        raise ValueError(f"{who}: F returned shape {values.shape} for {n} points")
    bad = ~np.isfinite(values)
    if bad.any():
        first = complex(s[np.argmax(bad)])
        raise ValueError(f"{who}: F returned {int(bad.sum())} non-finite values for {n} points (first at s = {first:.6g})")
    return values


def _warn(
    who: str, method: str, t: np.ndarray, f: np.ndarray, error: np.ndarray, aliasing: np.ndarray, tol: float,
    retried: bool = False,
) -> tuple[str, ...]:
    """One InversionWarning when an estimate exceeds tol·max|f|, saying why; its text."""
    finite = np.isfinite(f)
    scale = float(np.max(np.abs(f[finite]), initial=0.0))
    bad = ~(finite & (error <= tol * scale))
    if not bad.any():
        return ()
    worst = float(np.max(error[bad])) / scale if scale > 0 and finite[bad].all() else math.inf
    low, high = t[bad].min(), t[bad].max()
    span = f"{low:.6g}" if low == high else f"{low:.6g} … {high:.6g}"
    where = f"at {int(bad.sum())} of {t.size} times (t = {span})"
    if np.any(np.isinf(error[bad])):
        more = " even with the most terms" if retried else ""
        reason = (
            "F has structure beyond the frequencies its series sample at these times (an oscillating f at "
            f"large t): the values are not determined{more}; invert at smaller times"
        )
    elif np.any(aliasing[bad] >= 0.5 * error[bad]):
        reason = (
            "f appears to grow exponentially beyond the times, faster than the series' damping: "
            "F has a singularity with positive real part"
        )
    elif method == "talbot":
        reason = (
            "Talbot's contour, which shrinks as t grows, misses singularities of F off the negative real "
            "axis (an oscillating or growing f); method='dehoog' follows them"
        )
    elif method == "dehoog":
        reason = "more terms or fewer far-apart times may help"
    else:
        reason = "method='dehoog' is more accurate"
    text = f"{who}: error estimate up to {worst:.1e}·max|f| exceeds tol = {tol:g} {where}; {reason}"
    warnings.warn(text, InversionWarning, stacklevel=3)
    return (text,)
