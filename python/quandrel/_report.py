"""The text and JSON of a fit: numbers with their errors, every non-finite value made
valid JSON."""

import math
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._result import FitResult


def format_with_error(value: float, error: float) -> str:
    """value ± error with the value rounded to the error's second significant digit
    (all digits of the value when the error is not a positive finite number)."""
    if not math.isfinite(value):
        return f"{value} ± {error:.2g}"
    if not (math.isfinite(error) and error > 0):
        return f"{value:.6g} ± {error:.2g}" if math.isfinite(error) else f"{value:.6g} ± {error}"
    last = math.floor(math.log10(error)) - 1  # decimal exponent of the last digit shown
    if -6 <= last <= 0 and abs(value) < 1e7:
        return f"{value:.{-last}f} ± {error:.{-last}f}"
    digits = max(1, math.floor(math.log10(abs(value))) - last + 1) if value != 0 else 2
    return f"{value:.{digits - 1}e} ± {error:.2g}"


def json_safe(value: Any) -> Any:
    """Plain data for json.dumps(allow_nan=False): every non-finite float becomes None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, list | tuple):
        return [json_safe(v) for v in value]
    return value


def fit_dict(result: "FitResult") -> dict[str, Any]:
    """The result as plain Python values, valid JSON: every non-finite number becomes None."""
    data = {
        "order": result.order,
        "criterion": result.criterion,
        "criteria": {str(k): v for k, v in result.criteria.items()},
        "rejected": {str(k): v for k, v in result.rejected.items()},
        "noise_model": result.noise_model,
        "noise": result.noise,
        "objective": result.objective,
        "chi2": result.chi2,
        "dof": result.dof,
        "reduced_chi2": result.reduced_chi2,
        "sigma_estimated": result.sigma_estimated,
        "background": result.background,
        "background_error": result.background_error,
        "shift": result.shift,
        "shift_error": result.shift_error,
        "converged": result.converged,
        "t_range": list(result.t_range),
        "amplitude_origin": result.amplitude_origin,
        "n_fitted": result.n_fitted,
        "warnings": list(result.warnings),
        "components": [
            {
                "amplitude": c.amplitude,
                "amplitude_error": float(da),
                "rate": c.rate,
                "rate_error": float(dr),
                "decay_time": c.decay_time,
                "decay_time_error": float(dt),
                "significance": c.significance,
            }
            for c, da, dr, dt in zip(
                result.components, result.amplitude_errors, result.rate_errors, result.decay_time_errors, strict=True
            )
        ],
    }
    safe: dict[str, Any] = json_safe(data)
    return safe


def fit_text(result: "FitResult") -> str:
    """The result as text: the chosen model with its errors, the fit statistics, the
    criterion of every order tried and the warnings."""
    head = f"order {result.order}" + (" + background" if math.isfinite(result.background_error) else "")
    lines = [
        f"{head} chosen by {result.criterion} ({result.noise_model} noise); "
        f"{result.n_fitted} samples in [{result.t_range[0]:.6g}, {result.t_range[1]:.6g}]"
    ]
    if result.components:
        origin = "the excitation (IRF)" if result.irf is not None else f"t = {result.amplitude_origin:.6g}"
        lines.append(f"  amplitudes at {origin}")
    for j, (c, da, dt) in enumerate(
        zip(result.components, result.amplitude_errors, result.decay_time_errors, strict=True), start=1
    ):
        lines.append(
            f"  τ{j} = {format_with_error(c.decay_time, dt)}   A{j} = {format_with_error(c.amplitude, da)}"
            f"   (significance {c.significance:.3f})"
        )
    if result.background != 0.0 or math.isfinite(result.background_error):
        error = result.background_error if math.isfinite(result.background_error) else math.nan
        kind = "" if math.isfinite(result.background_error) else " (fixed)"
        lines.append(f"  background = {format_with_error(result.background, error)}{kind}")
    if math.isfinite(result.shift_error):
        lines.append(f"  IRF shift = {format_with_error(result.shift, result.shift_error)}")
    if result.sigma_estimated:
        lines.append(f"  noise σ = {result.noise:.3g} (estimated: reduced χ² is 1 by construction; dof {result.dof})")
    else:
        lines.append(f"  reduced χ² = {result.reduced_chi2:.4g} (dof {result.dof})")
    tried = ", ".join(
        f"{k}: {v:.6g}" + (" (not determined)" if k in result.rejected else "") for k, v in result.criteria.items()
    )
    if tried:
        lines.append(f"  {result.criterion} by order: {tried}")
    lines.extend(f"  warning: {w}" for w in result.warnings)
    return "\n".join(lines)
