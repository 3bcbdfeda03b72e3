"""Demonstration on built-in signals: every result printed beside the exact value."""

import cmath
import math

import numpy as np

import _quandrel as q


def section(title: str) -> None:
    print(f"\n== {title}")


def forward_pairs() -> None:
    section("forward: closed-form Laplace pairs")
    pairs = [
        ("exp(-t)", lambda t: math.exp(-t), lambda s: 1 / (s + 1)),
        ("t^2", lambda t: t * t, lambda s: 2 / s**3),
        ("sin(3t)", lambda t: math.sin(3 * t), lambda s: 3 / (s * s + 9)),
    ]
    for name, f, exact in pairs:
        for s in (1.0, 2.0 + 1.0j):
            got = q.forward(f, s)
            print(f"  F[{name}]({s}) = {got:.12g}   exact {exact(s):.12g}   |error| {abs(got - exact(s)):.1e}")
    points = np.array([0.5, 1.0, 4.0 + 2.0j])
    got = q.forward_batch(lambda t: math.exp(-t), points)
    print("  forward_batch exp(-t):", ", ".join(f"{abs(g - 1 / (s + 1)):.1e}" for g, s in zip(got, points)),
          "(|error| per point)")


def discrete_and_inverse() -> None:
    section("forward_discrete: 400 samples of exp(-t) on [0, 40]")
    t = np.linspace(0.0, 40.0, 400)
    points = np.array([0.5, 1.0, 2.0, 1.0 + 1.0j])
    for s, got in zip(points, q.forward_discrete(t, np.exp(-t), points)):
        print(f"  F({s}) = {got:.8g}   exact {1 / (s + 1):.8g}")
    section("inverse_weeks: F(s) = 1/(s+1) back to exp(-t)")
    times = [0.5, 1.0, 2.0]
    for t_i, got in zip(times, q.inverse_weeks(lambda s: 1 / (s + 1), times)):
        print(f"  f({t_i}) = {got:.8f}   exact {math.exp(-t_i):.8f}")


def decompositions() -> None:
    section("decompose / decompose_deflate: 1.0*exp(-0.2t) + 0.5*exp(-5t) with noise sigma 1e-3")
    t = np.logspace(-2, 2, 1000)
    clean = q.utils.gen_exp_sum(t, [1.0, 0.5], [0.2, 5.0])
    noisy = q.utils.add_noise(clean, 1e-3, seed=7)
    print(f"  noise estimate {q.utils.estimate_noise(noisy):.2e}   true 1.0e-03")
    print("  true components: amplitude 1.0 rate 0.2; amplitude 0.5 rate 5.0")
    for name, found in (("decompose", q.decompose(t, noisy)), ("decompose_deflate", q.decompose_deflate(t, noisy))):
        for c in found:
            print(f"  {name:17s} amplitude {c.amplitude:.4f} rate {c.rate:.4f} significance {c.significance:.3f}")
        model = np.array(q.reconstruct(found, t))
        print(f"  {name:17s} rms residual {np.sqrt(np.mean((model - noisy) ** 2)):.2e}")


def main() -> None:
    print(q.__doc__, "version", q.__version__)
    forward_pairs()
    discrete_and_inverse()
    decompositions()
    c = q.ExponentialComponent()
    c.amplitude, c.rate = 2.0, 0.5
    section("reconstruct_laplace: 2/(s + 0.5) at s = 1.5")
    print(f"  {q.reconstruct_laplace([c], [1.5])[0]}   exact {cmath.rect(1.0, 0.0)}")


if __name__ == "__main__":
    main()
