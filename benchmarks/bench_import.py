"""The time `import quandrel` takes in a fresh interpreter, against `import numpy` (the
package's functions need NumPy; `import quandrel` itself loads only the extensions and
leaves NumPy and its own modules to the first name used) measured in the same run, and
where the time goes from
`python -X importtime`: the modules with the largest cumulative import times, and
whether any heavy optional module (SciPy, matplotlib, Dask, tqdm, the FLIM readers)
was loaded. Each figure is the median of --runs interpreters started one after the
other; the load average is printed (other work on the machine stretches every time).

Run: .venv/bin/python benchmarks/bench_import.py [--runs N] [--top K]
"""

import argparse
import os
import statistics
import subprocess
import sys

TARGET_S = 0.25
HEAVY = ("scipy", "matplotlib", "dask", "distributed", "tqdm", "ptufile", "sdtfile")


def load() -> str:
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def import_times(module: str, breakdown: bool = False) -> tuple[float, dict[str, int]]:
    """Wall seconds of `import module` (self-reported by the interpreter, start-up
    excluded) and, with `breakdown`, the cumulative microseconds of every module from
    -X importtime (which slows the import itself, so the timed runs go without it)."""
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    flags = ["-X", "importtime"] if breakdown else []
    out = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, check=True)
    cumulative: dict[str, int] = {}
    for line in out.stderr.splitlines():
        if not line.startswith("import time:"):
            continue
        _, cumulative_us, name = line[len("import time:"):].split("|")
        if cumulative_us.strip().isdigit():  # not the header line
            cumulative[name.strip()] = int(cumulative_us)
    return float(out.stdout.strip()), cumulative


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--top", type=int, default=8)
    args = parser.parse_args()
    print(f"{load()}")
    numpy_s = statistics.median(import_times("numpy")[0] for _ in range(args.runs))
    runs = [import_times("quandrel") for _ in range(args.runs)]
    quandrel_s = statistics.median(seconds for seconds, _ in runs)
    print(f"import numpy:    {1e3 * numpy_s:.0f} ms (median of {args.runs})")
    print(f"import quandrel: {1e3 * quandrel_s:.0f} ms, {quandrel_s / numpy_s:.2f}× numpy "
          f"(target ≤ {1e3 * TARGET_S:.0f} ms: {'met' if quandrel_s <= TARGET_S else 'MISSED'}); {load()}")
    _, cumulative = import_times("quandrel", breakdown=True)
    heavy = sorted({name.split(".")[0] for name in cumulative} & set(HEAVY))
    print(f"heavy modules loaded: {heavy or 'none'}")
    print("largest cumulative import times (-X importtime, one run):")
    top = sorted(cumulative.items(), key=lambda item: -item[1])
    for name, us in [item for item in top if "." not in item[0] or item[0].startswith("quandrel")][: args.top]:
        print(f"  {us / 1e3:8.1f} ms  {name}")


if __name__ == "__main__":
    main()
