"""Demonstration on built-in signals: every result printed beside the exact value.

Run by `quandrel demo` (or `python -m quandrel demo`); `--plot PATH` also writes the
figure of the fit.
"""

import cmath
import math
import pathlib
from collections.abc import Callable

import numpy as np

import _quandrel as q

from ._fit import FitResult, fit
from ._plot import plot_fit

# The signal of the decomposition and fit sections: two decays a factor 25 apart in
# rate, 1,000 log-spaced samples over four decades, Gaussian noise of sigma 1e-3.
AMPLITUDES = (1.0, 0.5)
RATES = (0.2, 5.0)
NOISE = 1e-3
SEED = 7


def two_decays() -> tuple[np.ndarray, np.ndarray]:
    t = np.logspace(-2, 2, 1000)
    clean = q.utils.gen_exp_sum(t, list(AMPLITUDES), list(RATES))
    return t, q.utils.add_noise(clean, NOISE, seed=SEED)


def section(title: str) -> None:
    print(f"\n== {title}")


def forward_pairs() -> None:
    section("forward: closed-form Laplace pairs")
    pairs: list[tuple[str, Callable[[float], float], Callable[[complex], complex]]] = [
        ("exp(-t)", lambda t: math.exp(-t), lambda s: 1 / (s + 1)),
        ("t^2", lambda t: t * t, lambda s: 2 / s**3),
        ("sin(3t)", lambda t: math.sin(3 * t), lambda s: 3 / (s * s + 9)),
    ]
    for name, f, exact in pairs:
        for s in (1.0, 2.0 + 1.0j):
            got = q.forward(f, s)
            print(f"  F[{name}]({s}) = {got:.12g}   exact {exact(s):.12g}   |error| {abs(got - exact(s)):.1e}")
    points = np.array([0.5, 1.0, 4.0 + 2.0j])
    batch = q.forward_batch(lambda t: math.exp(-t), points)
    errors = ", ".join(f"{abs(g - 1 / (s + 1)):.1e}" for g, s in zip(batch, points, strict=True))
    print("  forward_batch exp(-t):", errors, "(|error| per point)")


def discrete_and_inverse() -> None:
    section("forward_discrete: 400 samples of exp(-t) on [0, 40]")
    t = np.linspace(0.0, 40.0, 400)
    points = np.array([0.5, 1.0, 2.0, 1.0 + 1.0j])
    for s, got in zip(points, q.forward_discrete(t, np.exp(-t), points), strict=True):
        print(f"  F({s}) = {got:.8g}   exact {1 / (s + 1):.8g}")
    section("inverse_weeks: F(s) = 1/(s+1) back to exp(-t)")
    times = [0.5, 1.0, 2.0]
    for t_i, value in zip(times, q.inverse_weeks(lambda s: 1 / (s + 1), times), strict=True):
        print(f"  f({t_i}) = {value:.8f}   exact {math.exp(-t_i):.8f}")


def decompositions(t: np.ndarray, noisy: np.ndarray) -> None:
    section("decompose / decompose_deflate: 1.0*exp(-0.2t) + 0.5*exp(-5t) with noise sigma 1e-3")
    print(f"  noise estimate {q.utils.estimate_noise(noisy):.2e}   true {NOISE:.1e}")
    print("  true components: amplitude 1.0 rate 0.2; amplitude 0.5 rate 5.0")
    for name, found in (("decompose", q.decompose(t, noisy)), ("decompose_deflate", q.decompose_deflate(t, noisy))):
        for c in found:
            print(f"  {name:17s} amplitude {c.amplitude:.4f} rate {c.rate:.4f} significance {c.significance:.3f}")
        model = np.array(q.reconstruct(found, t))
        print(f"  {name:17s} rms residual {np.sqrt(np.mean((model - noisy) ** 2)):.2e}")


def fitted(t: np.ndarray, noisy: np.ndarray) -> FitResult:
    section("fit: the same signal, number of components chosen by BIC")
    result = fit(t, noisy)
    criteria = ", ".join(f"{k}: {v:.1f}" for k, v in result.criteria.items())
    print(f"  order {result.order} chosen   (BIC by order: {criteria})")
    truth = sorted(zip(RATES, AMPLITUDES, strict=True))
    for c, da, dr in zip(result.components, result.amplitude_errors, result.rate_errors, strict=True):
        rate, amplitude = min(truth, key=lambda pair: abs(math.log(pair[0] / c.rate)))
        print(
            f"  amplitude {c.amplitude:.5f} ± {da:.5f} (exact {amplitude})"
            f"   rate {c.rate:.5f} ± {dr:.5f} (exact {rate})"
        )
    print(f"  rms residual {np.sqrt(np.mean(result.residual**2)):.2e}   noise {NOISE:.1e}")
    return result


def run(plot: str | None = None) -> None:
    print(q.__doc__, "version", q.__version__)
    forward_pairs()
    discrete_and_inverse()
    t, noisy = two_decays()
    decompositions(t, noisy)
    c = q.ExponentialComponent()
    c.amplitude, c.rate = 2.0, 0.5
    section("reconstruct_laplace: 2/(s + 0.5) at s = 1.5")
    print(f"  {q.reconstruct_laplace([c], [1.5])[0]}   exact {cmath.rect(1.0, 0.0)}")
    result = fitted(t, noisy)
    if plot is not None:
        path = pathlib.Path(plot)
        path.parent.mkdir(parents=True, exist_ok=True)
        plot_fit(result, t, noisy, title="fit of 1.0·exp(−0.2t) + 0.5·exp(−5t), noise σ = 1e-3").savefig(path, dpi=100)
        print(f"\nplot written to {path}")
