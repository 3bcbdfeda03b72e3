"""reconstruct on 10^6 times x 10 plain decays, Python list result included,
against two references measured in the same run:

* the floor: a native loop of the same 10^7 std::exp calls
  (benchmarks/bench_exp_floor.cpp; the executable given on the command line,
  in QUANDREL_EXP_FLOOR or built by `make bench` in build/bench is used,
  otherwise the script compiles the file itself with the release flags);
* the NumPy expression a user would write:
  (amps[:, None] * np.exp(-np.outer(rates, t))).sum(0).

Usage: python benchmarks/bench_reconstruct.py [path/to/bench_exp_floor]
(or QUANDREL_EXP_FLOOR=path). Target: reconstruct / floor <= 1.2.
"""

import math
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
ROUNDS = 7
TARGET = 1.2


def find_or_build_floor(tmpdir):
    candidates = sys.argv[1:2] + [os.environ.get("QUANDREL_EXP_FLOOR", "")]
    # Only the build made by `make bench` is trusted: another build directory
    # may be a sanitizer or debug build, whose slower floor would flatter us.
    candidates.append(os.path.join(ROOT, "build", "bench", "bench_exp_floor"))
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path, path
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        sys.exit("bench_reconstruct: no bench_exp_floor executable and no C++ compiler")
    exe = os.path.join(tmpdir, "bench_exp_floor")
    # Release flags of the build: -O3 -DNDEBUG, no contraction, no fast-math.
    subprocess.run([compiler, "-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math",
                    os.path.join(ROOT, "benchmarks", "bench_exp_floor.cpp"), "-o", exe], check=True)
    return exe, "compiled by this script"


def run_floor(exe, repeats):
    out = subprocess.run([exe, str(repeats)], check=True, capture_output=True, text=True).stdout
    seconds, samples = None, {}
    for line in out.splitlines():
        if line.startswith("exp_floor_seconds="):
            seconds = float(line.split("=", 1)[1])
        elif line.startswith("sample="):
            index, value = line.split("=", 1)[1].split(":")
            samples[int(index)] = float(value)
    return seconds, samples


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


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

    def ours():
        return q.reconstruct(components, t)

    def overhead():  # the same call with no components: conversion in, list out
        return q.reconstruct([], t)

    def tolist():  # NumPy building the same list of 10^6 floats, for scale
        return t.tolist()

    def numpy_expression():
        return (amps[:, None] * np.exp(-np.outer(rates, t))).sum(0)

    # The measurements are interleaved round by round and the best of each
    # kept, so that load from other processes hits all of them alike.
    best = {"floor": math.inf, "ours": math.inf, "overhead": math.inf, "tolist": math.inf, "numpy": math.inf}
    with tempfile.TemporaryDirectory() as tmpdir:
        exe, floor_label = find_or_build_floor(tmpdir)
        for _ in range(ROUNDS):
            floor_s, samples = run_floor(exe, 1)
            best["floor"] = min(best["floor"], floor_s)
            for name, fn in (("ours", ours), ("overhead", overhead), ("tolist", tolist),
                             ("numpy", numpy_expression)):
                elapsed, value = timed(fn)
                best[name] = min(best[name], elapsed)
                if name == "ours":
                    result = value
                elif name == "numpy":
                    numpy_result = value
                value = None  # freed outside the timed region
    floor_s, ours_s, overhead_s, numpy_s = best["floor"], best["ours"], best["overhead"], best["numpy"]

    assert type(result) is list and len(result) == N_TIMES
    for index, value in samples.items():
        assert result[index] == value, (index, result[index], value)
    np.testing.assert_allclose(numpy_result, result, rtol=1e-13)

    calls = N_TIMES * N_COMPONENTS
    print(f"bench_reconstruct: {N_TIMES} times x {N_COMPONENTS} plain decays ({calls} exp), "
          f"best of {ROUNDS} interleaved rounds")
    print(f"  floor (native loop, {floor_label}): "
          f"{floor_s * 1e3:8.2f} ms  ({floor_s * 1e9 / calls:.2f} ns per exp)")
    print(f"  reconstruct -> list            : {ours_s * 1e3:8.2f} ms")
    print(f"    of which conversion + list   : {overhead_s * 1e3:8.2f} ms  (same call, no components)")
    print(f"    (t.tolist(), same list alone : {best['tolist'] * 1e3:8.2f} ms)")
    print(f"  numpy expression               : {numpy_s * 1e3:8.2f} ms")
    ratio = ours_s / floor_s
    verdict = "met" if ratio <= TARGET else "MISSED"
    print(f"  ratio reconstruct / floor      : {ratio:.3f}  (target <= {TARGET}: {verdict})")
    print(f"  ratio reconstruct / numpy      : {ours_s / numpy_s:.3f}")


if __name__ == "__main__":
    main()
