"""The native fitting engine (quandrel._engine.fit_decays) against flimlib on the
same simulated lifetime-imaging pixels: 256 bins over 12.5 ns, lifetimes 0.4 and
2.5 ns in equal amplitudes, background 2, Poisson counts, ~1,000 counts at the peak.

Per pixel on one thread: time, spread (IQR over pixels) and medians of the
lifetimes, without an IRF and with a Gaussian IRF of FWHM 0.25 ns; flimlib starts
from the true values, the engine from a global fit of the summed decay. Then two
threads against one (alternated, with the CPU times, the serial part of the call and
the machine's own scaling: the same pixels split between two one-thread processes), the same
at 100 counts at the peak, and a 256 x 256 x 256 image with IRF, background and
shift, per pixel and global (with its iterations), with the peak RSS;
benchmarks/bench_global.py repeats the global fit alone.

Then the time from Ctrl-C (SIGINT) to KeyboardInterrupt in a running fit.

Run: .venv/bin/python benchmarks/bench_engine.py [--quick | --interrupt]
"""

import resource
import sys
import time

import numpy as np

from quandrel import _engine as E
from quandrel._many import _STEP_TOLERANCE  # the stopping rule of fit_many's pixels
from _machine import TwoProcesses, steal_seconds

try:
    import flimlib
except ImportError:  # the peer is a benchmark-only dependency
    flimlib = None

N_BINS, WINDOW = 256, 12.5
TAUS = np.array([0.4, 2.5])
RATES = 1.0 / TAUS
BACKGROUND = 2.0
T = WINDOW / N_BINS * np.arange(N_BINS)
WIDTH = T[1] - T[0]


def gaussian_irf(fwhm=0.25, centre=1.0):
    sigma = fwhm / (2 * np.sqrt(2 * np.log(2)))
    g = np.exp(-0.5 * ((T + WIDTH / 2 - centre) / sigma) ** 2)
    return g / g.sum()


def simulate(pixels, peak, irf=None, shift=0.0, seed=0):
    unit = E.evaluate(T, RATES, np.ones(2), binned=True, irf=irf, shift=shift)
    amp = (peak - BACKGROUND) / unit.max()
    mu = E.evaluate(T, RATES, np.array([amp, amp]), background=BACKGROUND, binned=True, irf=irf, shift=shift)
    rng = np.random.default_rng(seed)
    return rng.poisson(mu, size=(pixels, N_BINS)).astype(float), amp


def best_time(fn, repeat=3):
    best, out = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def summed_start(data, irf=None, noise="poisson"):
    """Start rates from a global fit of the summed decay (rough guesses 1 and 3 ns)."""
    total = data.sum(axis=0, keepdims=True)
    res = E.fit_decays(total, T, 1.0 / np.array([1.0, 3.0]), binned=True, irf=irf, background="fit", noise=noise)
    return np.sort(res.rates[0])[::-1]


def engine_lifetimes(res):
    ok = res.status == E.OK
    return np.sort(1.0 / res.rates[ok], axis=1), ok.mean()


def flimlib_fit(data, amp, irf=None):
    start = np.tile(np.array([BACKGROUND, amp, TAUS[0], amp, TAUS[1]]), (len(data), 1))
    kwargs = dict(noise_type="NOISE_POISSON_FIT", compute_fitted=False, compute_residuals=False,
                  compute_covar=False, compute_alpha=False, compute_erraxes=False)
    if irf is not None:
        kwargs["instr"] = irf
    res = flimlib.GCI_marquardt_fitting_engine(WIDTH, data.astype(np.float32), start, **kwargs)
    taus = np.asarray(res.param, dtype=float)[:, [2, 4]]
    ok = np.all(np.isfinite(taus), axis=1)
    return np.sort(taus[ok], axis=1), ok.mean()


def spread(taus):
    q75, q25 = np.percentile(taus, [75, 25], axis=0)
    return q75 - q25, np.median(taus, axis=0)


def line(name, per_pixel, taus, ok):
    iqr, med = spread(taus)
    return (f"  {name:<28} {1e3 * per_pixel:8.4f} ms/pixel  IQR {iqr[0]:.4f} {iqr[1]:.4f} ns  "
            f"median {med[0]:.4f} {med[1]:.4f} ns ({100 * (med[0] / TAUS[0] - 1):+.2f} %, "
            f"{100 * (med[1] / TAUS[1] - 1):+.2f} %)  fitted {100 * ok:.1f} %")


def compare(pixels, peak, irf, flim_pixels):
    label = "Gaussian IRF FWHM 0.25 ns" if irf is not None else "no IRF"
    print(f"\n{label}, {peak} counts at the peak, {pixels} pixels (flimlib {flim_pixels}), one thread")
    data, amp = simulate(pixels, peak, irf=irf, seed=peak)
    start = summed_start(data, irf)
    def ours(noise):
        return E.fit_decays(data, T, start, binned=True, irf=irf, background="fit", noise=noise, threads=1,
                            step_tolerance=_STEP_TOLERANCE)

    def theirs():
        return flimlib_fit(data[:flim_pixels], amp, irf)

    # The engine and flimlib alternate, five runs each without an IRF (one with it,
    # where flimlib takes seconds), and the fastest of each counts: the speed of a
    # core drifts on this kind of machine, and runs taken in a row carry the drift
    # into the ratio.
    rounds = 1 if irf is not None else 5
    best = {"poisson": np.inf, "gaussian": np.inf, "flimlib": np.inf}
    out = {}
    for _ in range(rounds):
        for name, run in (("poisson", lambda: ours("poisson")), ("gaussian", lambda: ours("gaussian")),
                          ("flimlib", theirs if flimlib is not None else None)):
            if run is None:
                continue
            t0 = time.perf_counter()
            out[name] = run()
            best[name] = min(best[name], time.perf_counter() - t0)
    results = {}
    for noise in ("poisson", "gaussian"):
        taus, ok = engine_lifetimes(out[noise])
        results[noise] = (best[noise] / pixels, taus)
        print(line(f"engine, {noise}", best[noise] / pixels, taus, ok)
              + f"  iterations {out[noise].iterations.mean():.1f}")
    if flimlib is None:
        print("  flimlib not installed")
        return results, None
    seconds, (taus, ok) = best["flimlib"], out["flimlib"]
    print(line("flimlib (true start)", seconds / flim_pixels, taus, ok))
    ours, theirs = results["poisson"], (seconds / flim_pixels, taus)
    print(f"  time ratio engine/flimlib {ours[0] / theirs[0]:.3f};  IQR ratio "
          f"{spread(ours[1])[0][0] / spread(theirs[1])[0][0]:.3f} {spread(ours[1])[0][1] / spread(theirs[1])[0][1]:.3f}")
    return results, theirs


_HALF = """
import sys
sys.path.insert(0, sys.argv[1])
import bench_engine as B
from _machine import serve
pixels, half = int(sys.argv[2]), int(sys.argv[3])
irf = B.gaussian_irf()
data, _ = B.simulate(pixels, 1000, irf=irf, seed=5)
start = B.summed_start(data, irf)
mine = data[half * (pixels // 2):(half + 1) * (pixels // 2)]
serve(lambda: B.E.fit_decays(mine, B.T, start, binned=True, irf=irf, background="fit", noise="poisson", threads=1,
                             step_tolerance=B._STEP_TOLERANCE))
"""


def threads_speedup(pixels):
    irf = gaussian_irf()
    data, _ = simulate(pixels, 1000, irf=irf, seed=5)
    start = summed_start(data, irf)
    # One thread, two threads and two processes alternate, five runs each, and the
    # fastest of each counts: the speed of a core drifts on this kind of machine over
    # seconds, and runs of one kind taken in a row would carry that drift into the ratio.
    times, cpu = {1: np.inf, 2: np.inf}, {}
    processes = TwoProcesses(_HALF, [pixels])
    apart = np.inf
    steal_before = steal_seconds()
    for _ in range(5):
        for n in (1, 2):
            wall, start_cpu = time.perf_counter(), time.process_time()
            E.fit_decays(data, T, start, binned=True, irf=irf, background="fit", noise="poisson", threads=n,
                         step_tolerance=_STEP_TOLERANCE)
            wall, used = time.perf_counter() - wall, time.process_time() - start_cpu
            if wall < times[n]:
                times[n], cpu[n] = wall, used
        apart = min(apart, processes.run())
    processes.close()
    steal_after = steal_seconds()
    # The serial part: the same call with every pixel below min_counts validates the
    # data, allocates and packs the results and opens each pixel's report, but fits
    # nothing; no thread count shortens it.
    serial, _ = best_time(lambda: E.fit_decays(data, T, start, binned=True, irf=irf, background="fit",
                                               noise="poisson", threads=1, min_counts=1e300,
                                               step_tolerance=_STEP_TOLERANCE))
    # CPU time beside wall time: on a busy machine the second thread gets no core of
    # its own, and the CPU time shows whether the work itself grew.
    print(f"\nthreads, {pixels} pixels with IRF, Poisson: one {times[1]:.3f} s (CPU {cpu[1]:.3f} s), "
          f"two {times[2]:.3f} s (CPU {cpu[2]:.3f} s), speed-up {times[1] / times[2]:.2f}; "
          f"serial part {1e3 * serial:.1f} ms ({100 * serial / times[1]:.1f} % of one thread)")
    if steal_before is not None:
        # Time taken by the hypervisor during the ten runs: where it is not zero, the
        # machine, not the fit, decided part of the ratio.
        print(f"  CPU time stolen by the hypervisor during these runs: {steal_after - steal_before:.2f} s")
    # The floor of the comparison: what two cores of this machine give on this fit
    # without our threads (a ratio of two threads to two processes near 1: the threads
    # cost nothing of their own).
    print(f"  the machine: the same pixels in two processes of one thread each (a half each, alternated with the "
          f"runs above) {apart:.3f} s, {times[1] / apart:.2f} x one thread; two threads / two processes "
          f"{apart / times[2]:.2f}")


def large_image(side):
    irf = gaussian_irf()
    pixels = side * side
    data, _ = simulate(pixels, 1000, irf=irf, shift=0.02, seed=9)
    start = summed_start(data, irf)
    print(f"\n{side} x {side} x {N_BINS} image, Gaussian IRF, background, shift 0.02 ns, Poisson ({data.nbytes / 1e6:.0f} MB)")
    for shared in (False, True):
        t0 = time.perf_counter()
        res = E.fit_decays(data, T, start, binned=True, irf=irf, fit_shift=True, background="fit",
                           noise="poisson", shared=shared, step_tolerance=_STEP_TOLERANCE)
        seconds = time.perf_counter() - t0
        rates = np.atleast_2d(res.rates)
        med = np.median(np.sort(1 / rates, axis=1), axis=0)
        iterations = (f"  iterations {res.iterations[0]}, {seconds / max(res.iterations[0], 1):.3f} s each"
                      if shared else "")
        print(f"  {'global' if shared else 'per pixel':<10} {seconds:6.2f} s  median lifetimes {med[0]:.4f} "
              f"{med[1]:.4f} ns  shift {np.median(res.shift):.4f} ns  status OK {np.mean(res.status == E.OK):.3f}"
              + iterations)
    print(f"  peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3:.0f} MB")


_INTERRUPTED = """
import signal, sys, time, numpy as np
from quandrel import _engine as E
# A shell starts background jobs with SIGINT ignored, and Python then installs no
# handler of its own: restore it so that the signal raises KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)
t = 12.5 / 256 * np.arange(256)
mu = E.evaluate(t, np.array([2.5, 0.4]), np.array([30.0, 30.0]), background=0.5, binned=True)
rows = int(sys.argv[2])
data = np.random.default_rng(0).poisson(np.broadcast_to(mu, (rows, 256))).astype(float)
print("ready", flush=True)
try:
    E.fit_decays(data, t, np.array([3.0, 0.3]), binned=True, background="fit", noise="poisson",
                 shared=sys.argv[1] == "global", max_iterations=10**6, step_tolerance=1e-15, threads=1)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def interrupt_latency(rows, repeat=3):
    """Seconds from SIGINT to KeyboardInterrupt in a running fit (per pixel, global)."""
    import signal
    import subprocess

    print(f"\nCtrl-C during a fit of {rows} pixels (one thread): time from SIGINT to KeyboardInterrupt")
    for mode in ("pixels", "global"):
        delays = []
        for _ in range(repeat):
            child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED, mode, str(rows)], stdout=subprocess.PIPE,
                                     text=True)
            child.stdout.readline()
            time.sleep(2.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=120)
            delays.append(float(out.strip()) - sent)
        print(f"  {mode:7s} " + "  ".join(f"{d:.2f} s" for d in delays))


def main():
    quick = "--quick" in sys.argv
    if "--interrupt" in sys.argv:
        with open("/proc/loadavg") as f:
            print("load average:", f.read().strip())
        interrupt_latency(200000)
        return
    with open("/proc/loadavg") as f:
        print("load average:", f.read().strip())
    compare(1000 if quick else 4000, 1000, None, 1000 if quick else 4000)
    compare(1000 if quick else 4000, 1000, gaussian_irf(), 100 if quick else 400)
    low, _ = compare(1000 if quick else 4000, 100, None, 1000 if quick else 4000)
    better = np.all(spread(low["poisson"][1])[0] < spread(low["gaussian"][1])[0])
    print(f"  at 100 counts maximum likelihood {'beats' if better else 'does not beat'} least squares (IQR)")
    threads_speedup(2000 if quick else 8000)
    large_image(64 if quick else 256)
    interrupt_latency(20000 if quick else 200000)
    with open("/proc/loadavg") as f:
        print("\nload average:", f.read().strip())


if __name__ == "__main__":
    main()
