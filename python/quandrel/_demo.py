"""Demonstration on built-in signals: every result beside the exact value.

`demonstration()` runs every routine and returns the report (and the figure of the fit
on request); `run_image()` fits a simulated fluorescence-lifetime image pixel by pixel
and globally. `quandrel demo [--image]` prints the report and writes the figure.
"""

import cmath
import math
import os
import time
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np

import _quandrel as q

from ._fit import fit

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# The signal of the decomposition and fit sections: two decays a factor 25 apart in
# rate, 1,000 log-spaced samples over four decades, Gaussian noise of sigma 1e-3.
AMPLITUDES = (1.0, 0.5)
RATES = (0.2, 5.0)
NOISE = 1e-3
SEED = 7
# The counting section: a TCSPC decay of 256 bins of 48.8 ps × 4, lifetimes 0.5 and
# 3 ns in equal amplitudes, 10^4 counts at the peak, a background of 5 counts per bin.
COUNT_LIFETIMES = (0.5, 3.0)
COUNT_PEAK = 1e4
COUNT_BACKGROUND = 5.0


def two_decays() -> tuple[np.ndarray, np.ndarray]:
    t = np.logspace(-2, 2, 1000)
    clean = q.utils.gen_exp_sum(t, list(AMPLITUDES), list(RATES))
    return t, q.utils.add_noise(clean, NOISE, seed=SEED)


def forward_pairs() -> list[str]:
    lines = ["== forward: closed-form Laplace pairs"]
    pairs: list[tuple[str, Callable[[float], float], Callable[[complex], complex]]] = [
        ("exp(-t)", lambda t: math.exp(-t), lambda s: 1 / (s + 1)),
        ("t^2", lambda t: t * t, lambda s: 2 / s**3),
        ("sin(3t)", lambda t: math.sin(3 * t), lambda s: 3 / (s * s + 9)),
    ]
    for name, f, exact in pairs:
        for s in (1.0, 2.0 + 1.0j):
            got = q.forward(f, s)
            lines.append(f"  F[{name}]({s}) = {got:.12g}   exact {exact(s):.12g}   |error| {abs(got - exact(s)):.1e}")
    points = np.array([0.5, 1.0, 4.0 + 2.0j])
    batch = q.forward_batch(lambda t: math.exp(-t), points)
    errors = ", ".join(f"{abs(g - 1 / (s + 1)):.1e}" for g, s in zip(batch, points, strict=True))
    lines.append(f"  forward_batch exp(-t): {errors} (|error| per point)")
    return lines


def discrete_and_inverse() -> list[str]:
    lines = ["== forward_discrete: 400 samples of exp(-t) on [0, 40]"]
    t = np.linspace(0.0, 40.0, 400)
    points = np.array([0.5, 1.0, 2.0, 1.0 + 1.0j])
    for s, got in zip(points, q.forward_discrete(t, np.exp(-t), points), strict=True):
        lines.append(f"  F({s}) = {got:.8g}   exact {1 / (s + 1):.8g}")
    lines.append("== inverse_weeks: F(s) = 1/(s+1) back to exp(-t)")
    times = [0.5, 1.0, 2.0]
    for t_i, value in zip(times, q.inverse_weeks(lambda s: 1 / (s + 1), times), strict=True):
        lines.append(f"  f({t_i}) = {value:.8f}   exact {math.exp(-t_i):.8f}")
    return lines


def decompositions(t: np.ndarray, noisy: np.ndarray) -> list[str]:
    lines = ["== decompose / decompose_deflate: 1.0*exp(-0.2t) + 0.5*exp(-5t) with noise sigma 1e-3"]
    lines.append(f"  noise estimate {q.utils.estimate_noise(noisy):.2e}   true {NOISE:.1e}")
    lines.append("  true components: amplitude 1.0 rate 0.2; amplitude 0.5 rate 5.0")
    for name, found in (("decompose", q.decompose(t, noisy)), ("decompose_deflate", q.decompose_deflate(t, noisy))):
        for c in found:
            lines.append(f"  {name:17s} amplitude {c.amplitude:.4f} rate {c.rate:.4f} significance {c.significance:.3f}")
        model = np.array(q.reconstruct(found, t))
        lines.append(f"  {name:17s} rms residual {np.sqrt(np.mean((model - noisy) ** 2)):.2e}")
    c = q.ExponentialComponent()
    c.amplitude, c.rate = 2.0, 0.5
    lines.append("== reconstruct_laplace: 2/(s + 0.5) at s = 1.5")
    lines.append(f"  {q.reconstruct_laplace([c], [1.5])[0]}   exact {cmath.rect(1.0, 0.0)}")
    return lines


def counting_decay() -> tuple[np.ndarray, np.ndarray]:
    t = 0.1952 * np.arange(256)
    mu = sum(0.5 * COUNT_PEAK * np.exp(-t / tau) for tau in COUNT_LIFETIMES) + COUNT_BACKGROUND
    return t, np.random.default_rng(SEED).poisson(mu).astype(np.float64)


def demonstration(*, figure: bool = False) -> tuple[str, "Figure | None"]:
    """The report of every section, and with `figure` the figure of the counting fit."""
    from ._plot import plot_fit

    lines = [f"{q.__doc__} version {q.__version__}"]
    lines += forward_pairs()
    lines += discrete_and_inverse()
    t, noisy = two_decays()
    lines += decompositions(t, noisy)
    lines.append("== fit: the same signal, the number of decays chosen by BIC")
    lines.append(str(fit(t, noisy)))
    lines.append(f"  true decay times {1 / RATES[0]:g} and {1 / RATES[1]:g}")
    lines.append(
        f"== fit: photon counts, lifetimes {COUNT_LIFETIMES[0]} and {COUNT_LIFETIMES[1]} ns, "
        f"{COUNT_PEAK:g} counts at the peak, background {COUNT_BACKGROUND:g}; Poisson likelihood"
    )
    tc, counts = counting_decay()
    result = fit(tc, counts, noise="poisson", background=True)
    lines.append(str(result))
    fig = None
    if figure:
        fig = plot_fit(result, tc, counts, title="photon counts: two decays and a background",
                       t_label="time (ns)", f_label="counts per bin")
    return "\n".join(lines), fig


# The image of `demo --image`, a simulated fluorescence-lifetime (FLIM) measurement:
# 256 time bins over one 12.5 ns period of an 80 MHz laser, the true decay convolved
# with a Gaussian instrument response (FWHM 0.25 ns, peak at 1 ns, with a weak
# exponential tail as real detectors have), photon counts drawn from the model with a
# background of 2 counts per bin. Every pixel holds the same two lifetimes, 0.4 and
# 2.5 ns (a donor quenched by energy transfer beside the free donor, say); the
# amplitude fraction of the fast one runs from 0.2 at the left edge to 0.8 at the
# right, and is 0.5 inside a central disk. The brightness (peak counts 300 … 1,500)
# varies from top to bottom.
IMAGE_SIZE = 256
IMAGE_BINS = 256
IMAGE_PERIOD = 12.5
LIFETIMES = (0.4, 2.5)
IRF_FWHM = 0.25
IRF_PEAK = 1.0
IMAGE_BACKGROUND = 2.0
DISK_RADIUS = 0.3  # of the image width
IMAGE_SEED = 3


def instrument_response(t: np.ndarray) -> np.ndarray:
    """The IRF on the bins starting at t: a Gaussian with a 2 % exponential tail, unit sum."""
    width = t[1] - t[0]
    centre = t + width / 2
    sigma = IRF_FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    irf = np.exp(-0.5 * ((centre - IRF_PEAK) / sigma) ** 2)
    irf += 0.02 * np.where(centre > IRF_PEAK, np.exp(-(centre - IRF_PEAK) / 0.3), 0.0)
    return np.asarray(irf / irf.sum(), dtype=np.float64)


def lifetime_image(size: int = IMAGE_SIZE) -> tuple[np.ndarray, np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Bin start times (ns), the IRF, the size × size × 256 photon counts and the true
    maps (fast amplitude fraction, peak counts, disk mask)."""
    from . import _engine

    t = np.arange(IMAGE_BINS) * (IMAGE_PERIOD / IMAGE_BINS)
    irf = instrument_response(t)
    x = (np.arange(size) + 0.5) / size
    disk = (x[:, None] - 0.5) ** 2 + (x[None, :] - 0.5) ** 2 < DISK_RADIUS**2
    fraction = np.where(disk, 0.5, np.broadcast_to(0.2 + 0.6 * x, (size, size)))
    peak = np.broadcast_to((300.0 + 1200.0 * x)[:, None], (size, size))
    rates = 1.0 / np.array(LIFETIMES)
    shapes = np.stack([_engine.evaluate(t, rates[j : j + 1], np.ones(1), binned=True, irf=irf) for j in range(2)])
    unit = fraction[..., None] * shapes[0] + (1.0 - fraction[..., None]) * shapes[1]
    mu = unit * (peak / unit.max(axis=-1))[..., None] + IMAGE_BACKGROUND
    counts = np.random.default_rng(IMAGE_SEED).poisson(mu).astype(np.float64)
    return t, irf, counts, {"fraction": fraction, "peak": np.asarray(peak), "disk": disk}


def run_image(size: int = IMAGE_SIZE, *, figure: bool = False) -> tuple[str, "Figure | None"]:
    """Fits the simulated image pixel by pixel and globally; the report, and with
    `figure` the maps of the per-pixel fit."""
    from ._many import fit_many
    from ._plot import plot_image

    lines = [f"== fit_many: a {size}×{size} FLIM image, {IMAGE_BINS} bins over {IMAGE_PERIOD} ns"]
    t, irf, counts, truth = lifetime_image(size)
    lines.append(
        f"  lifetimes {LIFETIMES[0]} and {LIFETIMES[1]} ns; Gaussian IRF, FWHM {IRF_FWHM} ns; Poisson counts, "
        f"peak 300 … 1500, background {IMAGE_BACKGROUND}; fast fraction 0.2 → 0.8 left to right, 0.5 in a disk"
    )
    pixels = size * size
    results = {}
    for shared in (False, True):
        start = time.perf_counter()
        result = fit_many(t, counts, irf=irf, irf_shift=True, shared_rates=shared)
        elapsed = time.perf_counter() - start
        results[shared] = result
        name = "global (shared lifetimes)" if shared else "per pixel"
        tau = result.decay_times
        ok = result.status == 0
        error = result.amplitude_fractions[..., 0] - truth["fraction"]
        lines.append(
            f"  {name}: {elapsed:.2f} s on {os.process_cpu_count()} cores ({1e3 * elapsed / pixels:.3f} ms a pixel); "
            + ", ".join(f"{k} {v}" for k, v in result.status_counts().items())
        )
        for j, true in enumerate(LIFETIMES):
            values = tau[..., j][ok]
            q1, median, q3 = np.percentile(values, [25, 50, 75]) if values.size else (math.nan,) * 3
            lines.append(
                f"    τ{j + 1}: median {median:.4f} ns (true {true}), interquartile range {q3 - q1:.4f} ns"
            )
        miss, shift = _finite(np.abs(error)), _finite(result.shift)
        lines.append(
            f"    fast fraction: median |error| {_percentile(miss, 50):.4f}, "
            f"95th percentile {_percentile(miss, 95):.4f}; "
            f"IRF shift {_percentile(shift, 50):.4f} ns (true 0)"
        )
    fig = None
    if figure:
        fig = plot_image(results[False], truth["peak"], title="per-pixel fit of the simulated FLIM image")
    return "\n".join(lines), fig


def _finite(values: np.ndarray) -> np.ndarray:
    values = np.asarray(values, dtype=np.float64)
    return values[np.isfinite(values)]


def _percentile(values: np.ndarray, q: float) -> float:
    """A percentile of finite values, NaN (without NumPy's warning) when there are none."""
    return float(np.percentile(values, q)) if values.size else math.nan
