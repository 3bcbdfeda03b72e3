"""forward_discrete against the peer a user would write in SciPy: a natural
CubicSpline through the samples and integrate.quad of spline * exp(-s t) per
point (plus the closed-form tail of the constant beyond the last sample).

Same samples as bench_parallel.cpp: 1,000 samples of a sum of two decays,
256 real points spread over [0.5, 1.5]. The SciPy loop runs on a subset of
the points (it is slow) and is compared per point.
"""

import math
import time

import numpy as np
from scipy import integrate
from scipy.interpolate import CubicSpline

import _quandrel as q

t = 0.05 * np.arange(1000)
f = np.exp(-0.2 * t) + 0.5 * np.exp(-1.3 * t)
points = 0.5 + np.arange(256) / 255.0


def scipy_transform(cs: CubicSpline, s: float) -> float:
    body, _ = integrate.quad(lambda x: float(cs(x)) * math.exp(-s * x), t[0], t[-1], limit=500)
    return body + f[-1] * math.exp(-s * t[-1]) / s


def best(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


ours = q.forward_discrete(t, f, points)
ours_time = best(lambda: q.forward_discrete(t, f, points), 5)

subset = points[::8]  # 32 points
peer: list[float] = []


def run_peer() -> None:
    peer.clear()
    cs = CubicSpline(t, f, bc_type="natural")
    peer.extend(scipy_transform(cs, float(s)) for s in subset)


peer_time = best(run_peer, 2)

ours_per_point = ours_time / len(points)
peer_per_point = peer_time / len(subset)
diff = max(abs(ours[8 * i] - peer[i]) for i in range(len(subset)))
print("bench_discrete: 1000 samples; forward_discrete on 256 points, SciPy CubicSpline + quad on 32 of them")
print(f"  forward_discrete: {1e6 * ours_per_point:10.1f} us per point ({1e3 * ours_time:.2f} ms for 256)")
print(f"  SciPy peer:       {1e6 * peer_per_point:10.1f} us per point ({1e3 * peer_time:.2f} ms for 32)")
print(f"  per-point ratio: {peer_per_point / ours_per_point:.1f}x faster (target >= 20x)")
print(f"  largest |difference| of the values: {diff:.3e}")
