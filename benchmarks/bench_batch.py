"""decompose_many on the image of `quandrel demo --image`: 256 × 256 decays of 256
samples (two lifetimes per pixel, noise sigma 0.01), in this process, on the default
backend (one native thread per core in this process), and on a local Dask cluster of
one single-threaded worker process per core.

Settings suited to short decays:
- "deflate" (default): iterative deflation with a budget of two decays and the order
  cut switched off (cfg.use_aic = False), the model of a two-lifetime image; the
  deflation reads no other setting.
- "decompose": the wavelet decomposition on a 64-point log-time grid with 16 scales
  (instead of 512 and 64): decays of a few hundred samples span about two decades, which
  64 points resolve, and the ridges need no finer scale ladder. Its two most
  significant components are kept.
`fit` is not timed here: its starting wavelet decomposition runs the default 512-point
grid, about 0.2 s a decay, hours for the image.

The serial time is measured on every 16th decay (--serial-every 1: all of them); the
speed-ups compare that time per decay, times the number of decays, with the wall time
of the whole image, the cluster's own start-up (a one-off per session) printed apart. Results of the three runs must agree
signal for signal. Load averages are printed: other work on the machine lowers the
speed-ups.

The threads and cluster runs take decompose_many's own steps (plan → backend → result) so
that the backend's accounting of every worker process can be printed: when its first
chunk began and the CPU its start-up took, the CPU and wall time inside chunks (their
difference is time the process waited for a core), the time between chunks (waiting
for work and transfers), and how long it stood idle at the end. The parent's own CPU
time during the run is printed too.

Run: .venv/bin/python benchmarks/bench_batch.py [--method deflate|decompose] [--size N]
"""

import argparse
import os
import time

import numpy as np

import _quandrel as q
import quandrel as qd
from quandrel import _backends, _batch, _plan

# The decays of the benchmark: 256 samples at the bin centres of one 12.5 ns period, a
# fast decay of 0.4 ns and a slow one of 2.5 ns (4.0 ns inside a central disk), the fast
# share of the amplitude 0.2 at the left edge to 0.8 at the right, amplitudes summing
# to 1, Gaussian noise of sigma 0.01 (seed 3).
IMAGE_BINS = 256


def lifetime_image(size: int) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    t = (np.arange(IMAGE_BINS) + 0.5) * (12.5 / IMAGE_BINS)
    x = (np.arange(size) + 0.5) / size
    share = np.broadcast_to(0.2 + 0.6 * x, (size, size))[..., None]
    disk = (x[:, None] - 0.5) ** 2 + (x[None, :] - 0.5) ** 2 < 0.3**2
    slow = np.where(disk, 4.0, 2.5)[..., None]
    decays = share * np.exp(-t / 0.4) + (1.0 - share) * np.exp(-t / slow)
    decays += np.random.default_rng(3).normal(scale=0.01, size=decays.shape)
    # The amplitude-weighted mean lifetime Σaτ/Σa of every pixel.
    return t, decays, {"mean": (share * 0.4 + (1.0 - share) * slow)[..., 0]}


def image_settings() -> dict:
    """Two decays per pixel by iterative deflation, without the order cut."""
    cfg = q.DecomposeConfig()
    cfg.use_aic = False
    return {"method": "deflate", "cfg": cfg, "max_components": 2}

FIELDS = ("status", "n_components", "amplitudes", "rates", "frequencies", "phases", "significances",
          "amplitude_errors", "rate_errors")
# The targets of the issue on a 2-core machine.
THREADS_TARGET, DASK_TARGET, IMAGE_LIMIT_S = 1.9, 1.6, 300.0


def settings(method: str) -> dict:
    if method == "deflate":
        return image_settings()
    cfg = q.DecomposeConfig()
    cfg.n_log_points = 64
    cfg.n_scales = 16
    return {"method": "decompose", "cfg": cfg, "max_components": 2}


def same(a: qd.BatchResult, b: qd.BatchResult) -> bool:
    return all(np.array_equal(getattr(a, n), getattr(b, n), equal_nan=True) for n in FIELDS)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - start


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


def load() -> str:
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def workers_line(cpu: float, wall: float, n: int, serial_cpu: float, cores: int) -> str:
    # Cores obtained = CPU of the computing processes (the workers, and the calling
    # process when it computes too) / wall time: below the core count when other work
    # shares the machine. Their CPU per decay against the serial one is the efficiency
    # of the plumbing (start-up, transfers, collection) apart from the load; cores times
    # efficiency is the speed-up the run would reach with every core to itself.
    efficiency = serial_cpu * n / cpu
    return (f"         computing processes used {cpu:.0f} CPU-s: {1e3 * cpu / n:.3f} ms CPU per decay "
            f"(serial {1e3 * serial_cpu:.3f}, efficiency {efficiency:.2f}: {cores * efficiency:.2f}× on "
            f"{cores} idle cores); {cpu / wall:.2f} cores obtained on average")


def accounted_run(t, image, chosen, executor):
    """decompose_many's steps for a NumPy batch, keeping the backend's accounting: the
    result, the per-worker accounts, the wall-clock start and end, the parent's CPU."""
    job = _plan.make_job(chosen["method"], chosen["cfg"], chosen["max_components"])
    times = _plan.check_times(t)
    plan = _plan.make_plan(times, _plan.check_signals(times, image), job, None, *_backends.chunking(executor, times.size))
    start, parent_cpu = time.time(), time.process_time()
    collected = _backends.execute(plan, executor, None)
    end, parent_cpu = time.time(), time.process_time() - parent_cpu
    print(f"         {len(plan.chunks)} chunks of {plan.chunks[0][1] - plan.chunks[0][0]} down to "
          f"{plan.chunks[-1][1] - plan.chunks[-1][0]} decays; the parent used {parent_cpu:.2f} CPU-s")
    # CPU of the run: each worker process's up to its last chunk's end, from its start
    # when the run started it (the pool; its start-up is part of the run) or else from
    # its first chunk (a cluster started beforehand, and the calling process).
    counted_from_start = executor is None
    cpu = sum(a.end_cpu - (0.0 if counted_from_start and pid != os.getpid() else a.start_cpu)
              for pid, a in collected.accounts.items())
    for pid, a in sorted(collected.accounts.items()):
        print(f"         {'parent' if pid == os.getpid() else 'worker'} {pid}: {a.chunks} chunks, {a.signals} decays; first chunk at {a.first_wall - start:.2f} s "
              f"(process CPU before it {a.start_cpu:.2f} s); in chunks {a.cpu_in_chunks:.1f} CPU-s in "
              f"{a.wall_in_chunks:.1f} s ({1e3 * a.cpu_in_chunks / a.signals:.3f} ms CPU per decay); between "
              f"chunks {a.cpu_between_chunks:.2f} CPU-s, {a.wall_between_chunks:.2f} s; idle at the end "
              f"{end - a.last_wall:.2f} s")
    return _batch._result(plan, collected), end - start, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--method", choices=("deflate", "decompose"), default="deflate")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--serial-every", type=int, default=16)
    args = parser.parse_args()

    cores = os.process_cpu_count()
    t, image, truth = lifetime_image(args.size)
    n = image.shape[0] * image.shape[1]
    chosen = settings(args.method)
    print(f"{n} decays of {IMAGE_BINS} samples ({args.size}×{args.size}), method {chosen['method']}, "
          f"{cores} cores; {load()}")

    subset = image.reshape(-1, IMAGE_BINS)[:: args.serial_every]
    cpu = time.process_time()
    serial, serial_s = timed(lambda: qd.decompose_many(t, subset, executor="serial", progress=False, **chosen))
    serial_cpu = (time.process_time() - cpu) / subset.shape[0]
    per_signal = serial_s / subset.shape[0]
    serial_image = per_signal * n
    print(f"serial:  {1e3 * per_signal:.3f} ms per decay ({subset.shape[0]} decays in {serial_s:.1f} s, "
          f"{1e3 * serial_cpu:.3f} ms CPU); the whole image serially: {serial_image:.0f} s")

    pooled, pool_s, pool_cpu = accounted_run(t, image, chosen, None)
    speedup = serial_image / pool_s
    print(f"threads: whole image {pool_s:.1f} s (limit {IMAGE_LIMIT_S:.0f} s: {verdict(pool_s <= IMAGE_LIMIT_S)}); "
          f"speed-up {speedup:.2f}× (target ≥ {THREADS_TARGET}: {verdict(speedup >= THREADS_TARGET)}); {load()}")
    print(workers_line(pool_cpu, pool_s, n, serial_cpu, cores))

    from distributed import Client, LocalCluster

    def start_cluster():
        cluster = LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None)
        return cluster, Client(cluster)

    (cluster, client), start_s = timed(start_cluster)
    try:
        on_dask, dask_s, dask_cpu = accounted_run(t, image, chosen, client)
    finally:
        client.close()
        cluster.close()
    speedup = serial_image / dask_s
    print(f"dask:    whole image {dask_s:.1f} s (cluster start-up {start_s:.1f} s apart); "
          f"speed-up {speedup:.2f}× (target ≥ {DASK_TARGET}: {verdict(speedup >= DASK_TARGET)}); {load()}")
    print(workers_line(dask_cpu, dask_s, n, serial_cpu, cores))

    rows = qd.BatchResult(
        method=pooled.method, messages={},
        **{name: getattr(pooled, name).reshape((-1,) + getattr(pooled, name).shape[2:])[:: args.serial_every]
           for name in FIELDS},
    )
    print(f"results signal for signal: threads = dask {same(pooled, on_dask)}, "
          f"threads = serial on the subset {same(rows, serial)}")
    counts = np.bincount(pooled.status.ravel(), minlength=len(qd.BatchStatus))
    found = np.bincount(pooled.n_components.ravel())
    tau = pooled.decay_times
    medians = [f"{np.median(s[np.isfinite(s)]):.3f}" if np.isfinite(s).any() else "none"
               for s in (tau[..., 0], tau[..., 1])]
    error = np.abs(pooled.mean_decay_time - truth["mean"])
    print(f"status counts {dict((s.name, int(counts[s])) for s in qd.BatchStatus)}; components per decay "
          f"{dict(enumerate(found.tolist()))}; median lifetimes of slots 0 / 1: {' / '.join(medians)} ns "
          f"(true 0.4 / 2.5 and 4.0); mean-lifetime map median |error| {np.nanmedian(error):.3f} ns")


if __name__ == "__main__":
    main()
