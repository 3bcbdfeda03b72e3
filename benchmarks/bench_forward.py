"""Cost per integrand evaluation of _quandrel.forward against scipy.integrate.quad.

Both integrate the same Python integrands at s = 1 and count their evaluations
with the same kind of counter. quad gets the integrand as its users write it,
f(t) * math.exp(-s*t) in Python, over [0, inf); forward gets f alone and forms
exp(-s*t) natively. Each figure is the median over several repeats of
(time of a batch of transforms) / (evaluations in that batch); the printed ratio
is ours / quad, lower is better. Times are the CPU time of the calling thread,
so other processes competing for the cores disturb the figures less. A plain Python loop calling the counted
integrand gives the floor that no caller of a Python integrand can beat.

Run: .venv/bin/python benchmarks/bench_forward.py   (with _quandrel importable)
"""

import math
import statistics
import time

from scipy.integrate import quad

import _quandrel as q

S = 1.0
REPEATS = 11
BATCH = 40  # transforms per timed repeat

INTEGRANDS = {
    "1": lambda t: 1.0,
    "exp(-t)": lambda t: math.exp(-t),
    "cubic": lambda t: ((0.5 * t - 2.0) * t + 3.0) * t + 1.0,
}


def counted(f):
    """f with a call counter; count() reads it."""
    calls = 0

    def wrapper(t):
        nonlocal calls
        calls += 1
        return f(t)

    def count():
        return calls

    return wrapper, count


def per_eval(runs):
    """Median seconds per evaluation of each run over REPEATS batches, and its
    evaluations per transform. The runs take turns within every repeat, so a
    change of machine load hits all of them alike; run() returns its evaluation count."""
    costs = [[] for _ in runs]
    evals = [0 for _ in runs]
    for _ in range(REPEATS):
        for i, run in enumerate(runs):
            start = time.thread_time()
            n = sum(run() for _ in range(BATCH))
            costs[i].append((time.thread_time() - start) / n)
            evals[i] = n // BATCH
    return [(statistics.median(c), n) for c, n in zip(costs, evals)]


def ours(f):
    def run():
        wrapper, count = counted(f)
        q.forward(wrapper, S)
        return count()

    return run


def scipy_quad(f):
    def run():
        wrapper, count = counted(lambda t: f(t) * math.exp(-S * t))
        quad(wrapper, 0.0, math.inf)
        return count()

    return run


def floor(f):
    points = [0.001 * k for k in range(500)]

    def run():
        wrapper, count = counted(f)
        for t in points:
            wrapper(t)
        return count()

    return run


def main():
    print(f"forward vs scipy.integrate.quad, s = {S}, median of {REPEATS} repeats of {BATCH} transforms")
    worst = 0.0
    for name, f in INTEGRANDS.items():
        (ours_cost, ours_n), (quad_cost, quad_n), (floor_cost, _) = per_eval([ours(f), scipy_quad(f), floor(f)])
        ratio = ours_cost / quad_cost
        worst = max(worst, ratio)
        print(
            f"f = {name:8s} ours {ours_cost * 1e9:7.1f} ns/eval ({ours_n} evals)  "
            f"quad {quad_cost * 1e9:7.1f} ns/eval ({quad_n} evals)  "
            f"python-loop floor {floor_cost * 1e9:6.1f} ns/eval  ratio ours/quad {ratio:.3f}x"
        )
    print(f"worst ratio ours/quad per evaluation: {worst:.3f}x (target <= 1.0x)")


if __name__ == "__main__":
    main()
