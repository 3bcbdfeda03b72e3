"""Distributions of decay times (quandrel._engine.invert_distributions) against
scipy.optimize.nnls on the same augmented system [K; lambda L] (same grid, same lambda),
and the whole job per signal.

1. One solve, one thread, 48 samples x 40 decay times and 256 x 100: the largest
   relative difference of the spectra, and the time per solve of each. SciPy is called
   in a Python loop, as users do today. Ours is timed twice: per solve inside one call
   on a batch of signals with the lambda given (the ratio against the target), and
   through one Python call per signal like SciPy's (its kernel, Gram matrix and
   factor then built in every call). Wall and CPU time (process_time) both: on a
   shared machine the CPU time is the steadier of the two. The three alternate within
   each of at least five rounds, and the ratios are taken within a round.
2. The whole job per signal with the chi2 criterion (48 echoes, 40 decay times):
   signals per second on one thread (wall and per CPU-second), two threads against
   one (wall), and the machine's own floor for two cores: the same signals split
   between two one-thread processes, alternated with the thread runs.
3. A 256 x 256 x 32 volume of echo trains on two threads (distribution_many, chi2) with 40
   decay times and with the default grid of 100, and the same maps from a Dask cluster
   (two worker processes) on a 64 x 64 x 32 part.
Every figure is measured --repeat times (3 by default; the runs and their median are
printed), with the load average before each part: the machine may be shared.

Run: .venv/bin/python benchmarks/bench_distribution.py [--quick] [--repeat N]
     .venv/bin/python benchmarks/bench_distribution.py --recovery   (the tables of docs/distribution.md)
"""

import math
import os
import statistics
import sys
import time

import numpy as np
from scipy.optimize import nnls

import quandrel
from quandrel import _engine as E
from _machine import TwoProcesses, steal_seconds

QUICK = "--quick" in sys.argv
RUNS = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 3


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def echo_train(n, spacing):
    return spacing * np.arange(1, n + 1)


def simulate(t, signals, snr=100.0, seed=0):
    """Two log-normal peaks (20 and 80 ms, areas 0.2/0.8) at the given SNR (amplitude at
    t = 0 over sigma)."""
    rng = np.random.default_rng(seed)
    tau = np.geomspace(1e-3, 2.0, 400)
    weights = 0.2 * _lognormal(tau, 0.02, 0.25) + 0.8 * _lognormal(tau, 0.08, 0.25)
    y = np.exp(-t[:, None] / tau) @ weights
    return y + rng.normal(0.0, 1.0 / snr, (signals, t.size))


def _lognormal(tau, centre, width):
    w = np.exp(-0.5 * (np.log(tau / centre) / width) ** 2)
    return w / w.sum()


def runs(fn):
    values = []
    out = None
    for _ in range(RUNS):
        start = time.perf_counter()
        out = fn()
        values.append(time.perf_counter() - start)
    return values, out


def cpu_runs(fn):
    """Wall and CPU (process_time) seconds of each run."""
    wall, cpu = [], []
    out = None
    for _ in range(RUNS):
        w, c = time.perf_counter(), time.process_time()
        out = fn()
        wall.append(time.perf_counter() - w)
        cpu.append(time.process_time() - c)
    return wall, cpu, out


def fmt(values, unit, scale=1.0):
    return ", ".join(f"{v * scale:.3g}" for v in values) + f" {unit} (median {statistics.median(values) * scale:.3g})"


def per_solve(n, m):
    t = np.linspace(0.005, 0.24, n)
    lo, hi = E.distribution_range(t)
    tau = np.geomspace(lo, hi, m)
    signals = 200 if QUICK else 2000
    data = simulate(t, signals, seed=n)
    # lambda of the first signal's chi2 criterion, then every signal solved at it.
    lam = float(E.invert_distributions(data[:1], t, tau, criterion="chi2")["lambda"][0])
    k = E.distribution_kernel(t, tau)
    a = np.vstack([k, lam * np.eye(m)])
    zeros = np.zeros(m)
    peer_signals = signals // 10

    def ours():
        return E.invert_distributions(data, t, tau, criterion="given", lambda_=lam, threads=1)

    def peer():
        return np.array([nnls(a, np.r_[y, zeros], maxiter=50 * m)[0] for y in data[:peer_signals]])

    def ours_per_call():
        return [E.invert_distributions(y[None], t, tau, criterion="given", lambda_=lam, threads=1)
                for y in data[:peer_signals]]

    def timed(fn, count):
        w, c = time.perf_counter(), time.process_time()
        out = fn()
        return (time.perf_counter() - w) / count, (time.process_time() - c) / count, out

    # Ours, SciPy and ours per call alternate within each round, so that a change of the
    # core's speed between rounds (it drifts on a shared machine) touches all three alike;
    # the ratio is taken within each round, then its median over the rounds.
    rounds = max(RUNS, 5)
    batch, per_call, scipy_each = [], [], []
    spectra = reference = None
    for _ in range(rounds):
        w, c, out = timed(ours, signals)
        batch.append((w, c))
        spectra = out["spectra"][:peer_signals]
        w, c, reference = timed(peer, peer_signals)
        scipy_each.append((w, c))
        w, c, _ = timed(ours_per_call, peer_signals)
        per_call.append((w, c))
    scale = np.abs(reference).max(axis=1, keepdims=True)
    rel = float((np.abs(spectra - reference) / scale).max())

    def column(pairs, index):
        return [p[index] for p in pairs]

    med = statistics.median
    print(f"{n} x {m}, lambda {lam:.3g}: largest difference from SciPy {rel:.2e} of the largest amplitude "
          "(target 1e-8)")
    for name, pairs in (("ours, batch of %d, per solve:" % signals, batch),
                        ("ours, one call per signal:     ", per_call),
                        ("SciPy, one call per signal:    ", scipy_each)):
        print(f"  {name} wall {fmt(column(pairs, 0), 'us', 1e6)}; CPU {fmt(column(pairs, 1), 'us', 1e6)}")
    in_batch = [s[1] / b[1] for s, b in zip(scipy_each, batch)]
    in_batch_wall = [s[0] / b[0] for s, b in zip(scipy_each, batch)]
    each_call = [s[1] / c[1] for s, c in zip(scipy_each, per_call)]
    print(f"  SciPy / ours, per solve in a batch, per round (CPU): " + ", ".join(f"{r:.1f}" for r in in_batch)
          + f"; median {med(in_batch):.1f}x CPU, {med(in_batch_wall):.1f}x wall (target >= 20x)")
    print(f"  SciPy / ours, one call each: median {med(each_call):.1f}x CPU")


_HALF = """
import sys
sys.path.insert(0, sys.argv[1])
import bench_distribution as B
from _machine import serve
signals, half = int(sys.argv[2]), int(sys.argv[3])
t = B.echo_train(48, 0.005)
tau = B.np.geomspace(*B.E.distribution_range(t), 40)
mine = B.simulate(t, signals, seed=1)[half * (signals // 2):(half + 1) * (signals // 2)]
serve(lambda: B.E.invert_distributions(mine, t, tau, criterion="chi2", threads=1))
"""


def whole_job():
    t = echo_train(48, 0.005)
    tau = np.geomspace(*E.distribution_range(t), 40)
    signals = 4000 if QUICK else 40000
    data = simulate(t, signals, seed=1)
    # One thread, two threads and the same signals split between two one-thread processes
    # (the machine's floor: nothing shared between them) alternate within each round, so
    # that a drift of the cores' speed touches all three alike; the ratios are per round.
    processes = TwoProcesses(_HALF, [signals])
    steal_before = steal_seconds()
    rounds = max(RUNS, 5)
    one, one_cpu, two, two_cpu, apart = [], [], [], [], []
    out = out2 = None
    for _ in range(rounds):
        w, c = time.perf_counter(), time.process_time()
        out = E.invert_distributions(data, t, tau, criterion="chi2", threads=1)
        one.append(time.perf_counter() - w)
        one_cpu.append(time.process_time() - c)
        w, c = time.perf_counter(), time.process_time()
        out2 = E.invert_distributions(data, t, tau, criterion="chi2", threads=2)
        two.append(time.perf_counter() - w)
        two_cpu.append(time.process_time() - c)
        apart.append(processes.run())
    processes.close()
    steal_after = steal_seconds()
    same = all(np.array_equal(out[key], out2[key], equal_nan=True) for key in ("spectra", "lambda", "chi2", "dof"))
    med = statistics.median
    print(f"chi2 criterion, 48 echoes x 40 decay times, {signals} signals, {rounds} rounds:")
    print(f"  one thread: {fmt([signals / v for v in one], 'signals/s')}; "
          f"{fmt([signals / v for v in one_cpu], 'signals per CPU-second')} (target >= 10,000 per core)")
    # Signals per CPU-second that stay those of one thread mean the threads cost each other
    # nothing (no false sharing, no allocation in the loop): the wall ratio is then the
    # share of the two cores the machine gave.
    print(f"  two threads: {fmt([signals / v for v in two], 'signals/s')}; "
          f"{fmt([signals / v for v in two_cpu], 'signals per CPU-second')}")
    print(f"  two one-thread processes, half the signals each: {fmt([signals / v for v in apart], 'signals/s')}")
    threads = [a / b for a, b in zip(one, two)]
    floor = [a / b for a, b in zip(one, apart)]
    print(f"  two threads / one (wall), per round: " + ", ".join(f"{r:.2f}" for r in threads)
          + f"; median {med(threads):.2f}x (target >= 1.8x; same bits: {'yes' if same else 'NO'})")
    print(f"  the machine: two processes / one thread, per round: " + ", ".join(f"{r:.2f}" for r in floor)
          + f"; median {med(floor):.2f}x; two threads / two processes {med([a / b for a, b in zip(apart, two)]):.2f}")
    if steal_before is not None:
        print(f"  CPU time stolen by the hypervisor during these runs: {steal_after - steal_before:.2f} s")


def volume():
    t = echo_train(32, 0.01)
    side = 64 if QUICK else 256
    data = simulate(t, side * side, seed=2).reshape(side, side, 32)
    times, cpu, maps = cpu_runs(
        lambda: quandrel.distribution_many(t, data, regularization="chi2", decay_times=40, threads=2)
    )
    # The CPU seconds are those of both threads: on an idle machine the wall time is about half of them.
    print(f"{side} x {side} x 32 echoes, 40 decay times, chi2, two threads: {fmt(times, 's')} (target <= 10 s "
          f"for 256 x 256); CPU {fmt(cpu, 's')}")
    # As a user calls it: the default grid (100 decay times).
    times100, cpu100, _ = cpu_runs(lambda: quandrel.distribution_many(t, data, regularization="chi2", threads=2))
    print(f"{side} x {side} x 32 echoes, the default 100 decay times, chi2, two threads: {fmt(times100, 's')} "
          f"(target <= 10 s for 256 x 256); CPU {fmt(cpu100, 's')}")
    try:
        import dask.array as da
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("  Dask: not installed")
        return
    part = data[:64, :64]
    reference = quandrel.distribution_many(t, part, regularization="chi2", decay_times=40, threads=1)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            lazy = da.from_array(part, chunks=(16, 64, 32))
            dask_times, maps = runs(
                lambda: quandrel.distribution_many(t, lazy, regularization="chi2", decay_times=40, threads=1,
                                                   executor=client)
            )
    same = np.array_equal(maps.spectra, reference.spectra) and np.array_equal(maps.status, reference.status)
    print(f"  Dask cluster (2 worker processes), 64 x 64 x 32: {fmt(dask_times, 's')}; same maps: {same}")


def recovery():
    """The recovery table of docs/distribution.md: 48 echoes at 5 ms, 200 noise draws per
    row, Gaussian noise of sigma = 1/SNR (the amplitude at t = 0 is 1), a background of
    0.05 where fitted."""
    t = echo_train(48, 0.005)
    tau_fine = np.geomspace(1e-3, 2.0, 800)
    kernel = np.exp(-t[:, None] / tau_fine)
    cases = [
        ("two peaks 20/80 ms, 0.2/0.8", 0.2 * _lognormal(tau_fine, 0.02, 0.2) + 0.8 * _lognormal(tau_fine, 0.08, 0.2)),
        ("narrow peak 50 ms (sd ln 0.05)", _lognormal(tau_fine, 0.05, 0.05)),
        ("broad peak 50 ms (sd ln 0.6)", _lognormal(tau_fine, 0.05, 0.6)),
    ]
    draws = 200
    print("| case | SNR | background | regularization | short peak (ms) | long peak (ms) | short fraction "
          "| geometric mean (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, weights in cases:
        clean = kernel @ weights
        true_gm = math.exp(float((weights * np.log(tau_fine)).sum() / weights.sum()))
        true_fraction = float(weights[tau_fine < 0.04].sum() / weights.sum())
        for snr in (100.0, 300.0):
            for background in (False, True):
                rng = np.random.default_rng(int(snr) + background)
                data = clean + (0.05 if background else 0.0) + rng.normal(0, 1 / snr, (draws, t.size))
                for reg, penalty in (("chi2", "identity"), ("gcv", "smooth")):
                    maps = quandrel.distribution_many(t, data, regularization=reg, penalty=penalty, sigma=1 / snr,
                                                      background=background, decay_times=100)
                    grid = maps.decay_times
                    short = grid < 0.04
                    s = maps.spectra
                    with np.errstate(invalid="ignore", divide="ignore"):
                        pos_short = np.exp((s[:, short] * np.log(grid[short])).sum(1) / s[:, short].sum(1))
                        pos_long = np.exp((s[:, ~short] * np.log(grid[~short])).sum(1) / s[:, ~short].sum(1))
                    frac = maps.fraction_between(0.0, 0.04)
                    row = [
                        name, f"{snr:.0f}", "0.05" if background else "none", f"{reg}, {penalty}",
                        f"{1e3 * np.nanmedian(pos_short):.1f}" if name.startswith("two") else "-",
                        f"{1e3 * np.nanmedian(pos_long):.1f}" if name.startswith("two") else "-",
                        f"{np.mean(frac):.3f} ± {np.std(frac):.3f} (true {true_fraction:.3f})",
                        f"{1e3 * np.median(maps.geometric_mean):.1f} (true {1e3 * true_gm:.1f})",
                    ]
                    print("| " + " | ".join(row) + " |")


def cramer_rao():
    """The spread no unbiased estimator can beat on the two-peak case (Cramer-Rao bound):
    the model with the peaks' shapes known (log-normal, sd of ln tau 0.2), their positions,
    areas and the background free, Gaussian noise sigma = 1/SNR on the 48 echoes. The
    Fisher matrix J^T J / sigma^2 from central differences of the model."""
    t = echo_train(48, 0.005)
    tau_fine = np.geomspace(1e-3, 2.0, 800)
    kernel = np.exp(-t[:, None] / tau_fine)

    def model(p):
        ln_short, ln_long, a_short, a_long, b = p
        w = (a_short * _lognormal(tau_fine, math.exp(ln_short), 0.2)
             + a_long * _lognormal(tau_fine, math.exp(ln_long), 0.2))
        return kernel @ w + b

    p0 = np.array([math.log(0.02), math.log(0.08), 0.2, 0.8, 0.05])
    print("| SNR | background | sd of ln(short position) | sd of ln(long position) | sd of the short fraction |")
    print("|---|---|---|---|---|")
    for snr in (100.0, 300.0):
        for background in (False, True):
            free = [0, 1, 2, 3] + ([4] if background else [])
            columns = []
            for i in free:
                step = np.zeros(5)
                step[i] = 1e-6
                columns.append((model(p0 + step) - model(p0 - step)) / 2e-6 * snr)
            jac = np.array(columns).T
            cov = np.linalg.inv(jac.T @ jac)
            # fraction a_short / (a_short + a_long): gradient (a_long, -a_short) / total^2
            grad = np.zeros(len(free))
            grad[2], grad[3] = 0.8, -0.2
            sd = np.sqrt(np.diag(cov))
            print(f"| {snr:.0f} | {'fitted' if background else 'none'} | {sd[0]:.3f} | {sd[1]:.3f} | "
                  f"{math.sqrt(grad @ cov @ grad):.3f} |")


def main():
    if "--recovery" in sys.argv:
        recovery()
        print()
        cramer_rao()
        return
    print(load())
    for n, m in ((48, 40), (256, 100)):
        per_solve(n, m)
    print(load())
    whole_job()
    print(load())
    volume()
    print(load())


if __name__ == "__main__":
    main()
