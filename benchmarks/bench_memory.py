"""Peak memory of `quandrel.fit` on one long decay, in bytes per sample beyond the input
arrays, against the goal of 64.

Each measurement runs in a fresh interpreter: one that imports quandrel, builds the
inputs (t and f, float64) and touches them gives the baseline peak resident set
size; another does the same and then fits. The difference, divided by the number of
samples, is what the fit held at its peak (its result's residual and σ included).
Both noise models: Poisson counts and Gaussian noise (σ estimated), the order
chosen.

Run: .venv/bin/python benchmarks/bench_memory.py [--samples 1e7] [--repeat 3]
"""

import argparse
import os
import subprocess
import sys

GOAL = 64.0  # bytes per sample beyond the inputs

CHILD = r"""
import resource, sys, warnings
import numpy as np
import quandrel as qd

noise, n, do_fit = sys.argv[1], int(float(sys.argv[2])), sys.argv[3] == "fit"
# The inputs built in blocks, so that no temporary of the full length raises the peak.
t = np.arange(n, dtype=np.float64)
t *= 50.0 / n
f = np.empty(n)
rng = np.random.default_rng(0)
for lo in range(0, n, 1 << 16):
    tb = t[lo : lo + (1 << 16)]
    mu = 5e3 * np.exp(-tb / 0.5) + 5e3 * np.exp(-tb / 3.0) + 5.0
    f[lo : lo + tb.size] = rng.poisson(mu) if noise == "poisson" else mu + rng.normal(0.0, 10.0, tb.size)
del tb, mu
if do_fit:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qd.FitWarning)
        result = qd.fit(t, f, noise=noise, background=True)
    order = result.order
else:
    # The baseline also loads everything a fit loads (the engine module, SciPy).
    import scipy.special  # noqa: F401
    import quandrel._fit  # noqa: F401
    order = -1
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, order)
"""


def peak(noise: str, samples: int, fit: bool) -> tuple[int, int]:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, noise, str(samples), "fit" if fit else "baseline"],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    return int(out[0]), int(out[1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=float, default=1e7)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = int(args.samples)
    print(f"load average before: {os.getloadavg()}")
    print(f"quandrel.fit on {n:.3g} samples, peak RSS beyond the inputs (goal <= {GOAL:g} bytes per sample)")
    for noise in ("poisson", "gaussian"):
        per_sample = []
        for _ in range(args.repeat):
            base, _ = peak(noise, n, False)
            top, order = peak(noise, n, True)
            per_sample.append((top - base) / n)
        runs = ", ".join(f"{b:.1f}" for b in per_sample)
        print(f"  {noise:8s} order {order}: {runs} bytes per sample (best {min(per_sample):.1f}; "
              f"ratio to goal {min(per_sample) / GOAL:.2f})")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
