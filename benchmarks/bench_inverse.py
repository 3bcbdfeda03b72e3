"""inverse_weeks against mpmath.invertlaplace(..., method='stehfest') on
F(s) = 1/(s + 1) at 100 times: time ratio and the largest absolute difference
of the values (and of each against the exact inverse e^-t, for scale)."""

import math
import time

import mpmath
import numpy as np

import _quandrel as q

times = np.linspace(0.1, 10.0, 100)


def F(s):
    return 1 / (s + 1)


def best(fn, repeats: int) -> float:
    elapsed = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        elapsed.append(time.perf_counter() - start)
    return min(elapsed)


ours = q.inverse_weeks(F, times)
peer = [float(mpmath.invertlaplace(F, float(t), method="stehfest")) for t in times]
ours_time = best(lambda: q.inverse_weeks(F, times), 5)
peer_time = best(lambda: [mpmath.invertlaplace(F, float(t), method="stehfest") for t in times], 2)

exact = [math.exp(-t) for t in times]
print("bench_inverse: F(s) = 1/(s+1) at 100 times in [0.1, 10]")
print(f"  inverse_weeks:                {1e3 * ours_time:9.3f} ms")
print(f"  mpmath invertlaplace stehfest: {1e3 * peer_time:9.3f} ms (mp.dps = {mpmath.mp.dps})")
print(f"  time ratio: {peer_time / ours_time:.1f}x faster")
print(f"  largest |inverse_weeks - mpmath|: {max(abs(a - b) for a, b in zip(ours, peer)):.3e}")
print(f"  largest |inverse_weeks - e^-t|:   {max(abs(a - b) for a, b in zip(ours, exact)):.3e}")
print(f"  largest |mpmath - e^-t|:          {max(abs(a - b) for a, b in zip(peer, exact)):.3e}")
