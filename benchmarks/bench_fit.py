"""quandrel.fit against scipy.optimize.curve_fit on the same photon-counting decays,
in the same run: the time per decay of `fit` with the order chosen (up to 5 decays)
and with the order given (`n_components=2`), beside `curve_fit` of the right model
(two decays and a background, Poisson weights 1/√max(f, 1)) started at the true
values — the floor of a fit that needs no search. Also 10^6 samples (with counts and
with the default Gaussian noise, and the command line on a text table of them), and the
accuracy of each on the same data.

The decays: lifetimes 0.5 and 3 ns in equal amplitudes, 10^4 counts at the peak, a
background of 5 counts per bin, over 50 ns in 256 or 4,096 bins (Poisson counts).

Run: .venv/bin/python benchmarks/bench_fit.py [--repeat 3] [--million-only]
(an idle machine; prints the load)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from scipy.optimize import curve_fit  # type: ignore[import-untyped]

import quandrel as qd

TAUS = (0.5, 3.0)
PEAK, BACKGROUND, SPAN = 1e4, 5.0, 50.0
SEEDS = range(8)
GOAL_FIT, GOAL_CLI = 3.0, 4.0  # seconds for 10^6 samples


def decay(bins, seed):
    t = np.arange(bins) * (SPAN / bins)
    mu = sum(0.5 * PEAK * np.exp(-t / tau) for tau in TAUS) + BACKGROUND
    return t, np.random.default_rng(seed).poisson(mu).astype(np.float64)


def model(t, a1, k1, a2, k2, b):
    return a1 * np.exp(-k1 * t) + a2 * np.exp(-k2 * t) + b


def timed(fn, repeat=3):
    best, value = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - start)
    return best, value


def run(bins):
    rows = {"auto": [], "two": [], "curve_fit": []}
    taus = {"auto": [], "two": [], "curve_fit": []}
    truth = [0.5 * PEAK, 1 / TAUS[0], 0.5 * PEAK, 1 / TAUS[1], BACKGROUND]
    for seed in SEEDS:
        t, f = decay(bins, seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", qd.FitWarning)
            dt, r = timed(lambda: qd.fit(t, f, noise="poisson", background=True))
            rows["auto"].append(dt)
            taus["auto"].append(np.sort(r.decay_times) if r.order == 2 else [np.nan, np.nan])
            dt, r = timed(lambda: qd.fit(t, f, noise="poisson", background=True, n_components=2))
            rows["two"].append(dt)
            taus["two"].append(np.sort(r.decay_times))
        sigma = np.sqrt(np.maximum(f, 1.0))
        dt, (p, _) = timed(lambda: curve_fit(model, t, f, p0=truth, sigma=sigma, absolute_sigma=True))
        rows["curve_fit"].append(dt)
        taus["curve_fit"].append(np.sort([1 / p[1], 1 / p[3]]))
    floor = np.median(rows["curve_fit"])
    print(f"{bins} bins ({len(SEEDS)} decays, best of 3 each; medians):")
    for name, label in (("auto", "fit, order chosen"), ("two", "fit, n_components=2"), ("curve_fit", "curve_fit, true start")):
        med = np.median(rows[name])
        tau = np.nanmedian(np.array(taus[name]), axis=0)
        print(f"  {label:24s} {1e3 * med:8.2f} ms   ratio to curve_fit {med / floor:6.1f}   median τ {tau[0]:.4f}, {tau[1]:.4f} ns")


def million(repeat):
    """10^6 samples: `fit` with the order chosen (counts, and the default Gaussian noise
    with σ estimated), `curve_fit` of the right model from the truth as the floor, and
    the command line end to end on a text table of the same samples (reading included)."""
    t, f = decay(1_000_000, 0)
    truth = [0.5 * PEAK, 1 / TAUS[0], 0.5 * PEAK, 1 / TAUS[1], BACKGROUND]
    sigma = np.sqrt(np.maximum(f, 1.0))
    floor = min(timed(lambda: curve_fit(model, t, f, p0=truth, sigma=sigma, absolute_sigma=True), 1)[0]
                for _ in range(repeat))
    print(f"10^6 samples ({repeat} runs each; goal: fit <= {GOAL_FIT:g} s, command line <= {GOAL_CLI:g} s):")
    print(f"  curve_fit, true start (floor)   {floor:6.2f} s")
    for noise in ("poisson", "gaussian"):
        times = []
        for _ in range(repeat):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", qd.FitWarning)
                dt, r = timed(lambda: qd.fit(t, f, noise=noise, background=True), 1)
            times.append(dt)
        runs = ", ".join(f"{x:.2f}" for x in times)
        print(f"  fit {noise:8s} order chosen      {runs} s   (order {r.order}, τ {np.round(np.sort(r.decay_times), 4)}; "
              f"best/floor {min(times) / floor:.1f}, best/goal {min(times) / GOAL_FIT:.2f})")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "decay.csv")
        np.savetxt(path, np.column_stack([t, f]), fmt=["%.8g", "%d"], delimiter=",", header="t,counts", comments="")
        start = time.perf_counter()
        qd.io.read_decay(path)
        reading = time.perf_counter() - start
        for flags in (["--counts", "--background"], ["--background"]):
            times = []
            for _ in range(repeat):
                start = time.perf_counter()
                subprocess.run([sys.executable, "-m", "quandrel", "fit", path, *flags], check=True,
                               capture_output=True)
                times.append(time.perf_counter() - start)
            runs = ", ".join(f"{x:.2f}" for x in times)
            print(f"  quandrel fit {' '.join(flags):22s} {runs} s   (best/goal {min(times) / GOAL_CLI:.2f}; "
                  f"reading the table alone {reading:.2f} s)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each 10^6-sample measurement")
    parser.add_argument("--million-only", action="store_true", help="only the 10^6-sample measurements")
    args = parser.parse_args()
    print(f"load average before: {os.getloadavg()}")
    if not args.million_only:
        for bins in (256, 4096):
            run(bins)
    million(args.repeat)
    print(f"load average after: {os.getloadavg()}")
