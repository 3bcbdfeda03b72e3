"""reconstruct on 10^6 times x 10 plain decays, Python list result included,
against two references measured in the same run:

* the floor: a native loop of the same 10^7 std::exp calls
  (benchmarks/bench_exp_floor.cpp; the executable built with the benchmarks is
  used, otherwise the script compiles the file itself with the project's
  floating-point flags);
* the NumPy expression a user would write:
  (amps[:, None] * np.exp(-np.outer(rates, t))).sum(0).

Usage: python benchmarks/bench_reconstruct.py [path/to/bench_exp_floor]
(or QUANDREL_EXP_FLOOR=path). Target: reconstruct / floor <= 1.2.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _quandrel as q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_TIMES = 1_000_000
N_COMPONENTS = 10
REPEATS = 5
TARGET = 1.2


def find_or_build_floor(tmpdir):
    candidates = sys.argv[1:2] + [os.environ.get("QUANDREL_EXP_FLOOR", "")]
    candidates.append(os.path.join(ROOT, "build", "bench", "bench_exp_floor"))
    candidates += sorted(glob.glob(os.path.join(ROOT, "build", "*", "bench_exp_floor")), key=os.path.getmtime,
                         reverse=True)
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        sys.exit("bench_reconstruct: no bench_exp_floor executable and no C++ compiler")
    exe = os.path.join(tmpdir, "bench_exp_floor")
    # Release flags of the build: -O3 -DNDEBUG, no contraction, no fast-math.
    subprocess.run([compiler, "-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math",
                    os.path.join(ROOT, "benchmarks", "bench_exp_floor.cpp"), "-o", exe], check=True)
    return exe


def run_floor(exe):
    out = subprocess.run([exe, str(REPEATS)], check=True, capture_output=True, text=True).stdout
    seconds, samples = None, {}
    for line in out.splitlines():
        if line.startswith("exp_floor_seconds="):
            seconds = float(line.split("=", 1)[1])
        elif line.startswith("sample="):
            index, value = line.split("=", 1)[1].split(":")
            samples[int(index)] = float(value)
    return seconds, samples


def best_of(fn):
    best = float("inf")
    result = None
    for _ in range(REPEATS):
        result = None  # free the previous result outside the timed region
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    # Same inputs as the floor program builds.
    t = np.arange(N_TIMES, dtype=np.float64) * (10.0 / (N_TIMES - 1))
    rates = np.array([0.1 * (k + 1) for k in range(N_COMPONENTS)])
    amps = np.array([1.0 / (k + 1) for k in range(N_COMPONENTS)])
    components = []
    for a, r in zip(amps, rates):
        c = q.ExponentialComponent()
        c.amplitude, c.rate = float(a), float(r)
        components.append(c)

    with tempfile.TemporaryDirectory() as tmpdir:
        exe = find_or_build_floor(tmpdir)
        floor_s, samples = run_floor(exe)
        ours_s, result = best_of(lambda: q.reconstruct(components, t))
        # run the floor again after ours and keep the better figure, so that
        # a noisy neighbour during one measurement does not flatter the ratio
        floor_again, _ = run_floor(exe)
        floor_s = min(floor_s, floor_again)
    numpy_s, numpy_result = best_of(lambda: (amps[:, None] * np.exp(-np.outer(rates, t))).sum(0))

    assert type(result) is list and len(result) == N_TIMES
    for index, value in samples.items():
        assert result[index] == value, (index, result[index], value)
    np.testing.assert_allclose(numpy_result, result, rtol=1e-13)

    calls = N_TIMES * N_COMPONENTS
    print(f"bench_reconstruct: {N_TIMES} times x {N_COMPONENTS} plain decays ({calls} exp), best of {REPEATS}")
    print(f"  floor (native loop, {os.path.relpath(exe, ROOT) if exe.startswith(ROOT) else 'compiled here'}): "
          f"{floor_s * 1e3:8.2f} ms  ({floor_s * 1e9 / calls:.2f} ns per exp)")
    print(f"  reconstruct -> list            : {ours_s * 1e3:8.2f} ms")
    print(f"  numpy expression               : {numpy_s * 1e3:8.2f} ms")
    ratio = ours_s / floor_s
    print(f"  ratio reconstruct / floor      : {ratio:.3f}  (target <= {TARGET}: {'met' if ratio <= TARGET else 'MISSED'})")
    print(f"  ratio reconstruct / numpy      : {ours_s / numpy_s:.3f}")


if __name__ == "__main__":
    main()
