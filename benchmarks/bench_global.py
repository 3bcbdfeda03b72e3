"""The global fit (lifetimes and IRF shift shared by all pixels) of the 256 x 256
x 256 demonstration image: Gaussian IRF (FWHM 0.25 ns), shift 0.02 ns, background
2, Poisson counts with ~1,000 at the peak, lifetimes 0.4 and 2.5 ns (the image of
benchmarks/bench_engine.py). The engine starts from a fit of the summed decay.

For one thread and for two: wall and CPU time of each run, the iterations (the
least-squares start and the deviance together) and the time per iteration, the
shared lifetimes and shift against the truth and the share of pixels "ok"; then
the best time against the goal of 3 s and the speed-up of two threads over one.

Run: .venv/bin/python benchmarks/bench_global.py [--repeat N] [--side S]
"""

import argparse
import resource
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_engine as B  # noqa: E402  (the simulated image and the summed-decay start)

from quandrel import _engine as E  # noqa: E402
from quandrel._many import _STEP_TOLERANCE  # noqa: E402  (the stopping rule of fit_many)

GOAL_SECONDS = 3.0
SHIFT = 0.02


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(data, start, irf, threads):
    wall, cpu = time.perf_counter(), time.process_time()
    res = E.fit_decays(data, B.T, start, binned=True, irf=irf, fit_shift=True, background="fit", noise="poisson",
                       shared=True, nonnegative=True, step_tolerance=_STEP_TOLERANCE, threads=threads)
    return time.perf_counter() - wall, time.process_time() - cpu, res


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per thread count (default 3)")
    parser.add_argument("--side", type=int, default=256, help="image side in pixels (default 256)")
    args = parser.parse_args()
    print(f"load average: {load()}")
    irf = B.gaussian_irf()
    data, _ = B.simulate(args.side * args.side, 1000, irf=irf, shift=SHIFT, seed=9)
    start = B.summed_start(data, irf)
    print(f"{args.side} x {args.side} x {B.N_BINS} image, Gaussian IRF, background, shift {SHIFT} ns, Poisson "
          f"({data.nbytes / 1e6:.0f} MB); true lifetimes {B.TAUS[0]} and {B.TAUS[1]} ns")
    best = {}
    for threads in (1, 2):
        times = []
        for _ in range(args.repeat):
            wall, cpu, res = run(data, start, irf, threads)
            iterations = int(res.iterations[np.argmax(res.status == E.OK)])
            taus = np.sort(1.0 / np.asarray(res.rates))
            print(f"  threads {threads}  {wall:6.2f} s (CPU {cpu:6.2f} s)  iterations {iterations:3d}  "
                  f"{wall / max(iterations, 1):.3f} s/iteration  lifetimes {taus[0]:.5f} {taus[1]:.5f} ns  "
                  f"shift {float(np.ravel(res.shift)[0]):.5f} ns  ok {np.mean(res.status == E.OK):.4f}  "
                  f"load {load()}")
            times.append(wall)
        best[threads] = min(times)
    print(f"best with two threads {best[2]:.2f} s: {best[2] / GOAL_SECONDS:.2f} of the goal of {GOAL_SECONDS:.0f} s "
          f"(goal <= 1.00)")
    print(f"speed-up of two threads over one {best[1] / best[2]:.2f} (best of {args.repeat} each)")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3:.0f} MB")
    print(f"load average: {load()}")


if __name__ == "__main__":
    main()
