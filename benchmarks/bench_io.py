"""read_decay on a 10^6-row text table, against the floor of NumPy's parser alone.

The table is what an instrument exports: a header, then t and f at full precision
(repr of a float64), comma separated. Also timed: the same file with an unparsable
field on its last line (the slowest error to locate), and a fresh interpreter that
imports quandrel.io and reads the file (the end-to-end cost a command pays).

FLIM stacks, against the floor of the reader alone: read_flim on a 256 × 256 .ptu
image (5 frames, 132 bins) against ptufile's decode_image of the same file (the
difference is the header checked against the records), and on a 512 × 512 × 256
uint16 .npy stack (memory-mapped) against np.load, each summed over its bins once; and
the time to
refuse a .npy header claiming 10^12 rows.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from quandrel.io import DataError, read_decay, read_flim

ROWS = 10**6


def best(fn, repeats: int, clock=time.perf_counter) -> float:
    times = []
    for _ in range(repeats):
        start = clock()
        fn()
        times.append(clock() - start)
    return min(times)


def read_bad(path: Path) -> None:
    try:
        read_decay(path)
    except DataError:
        return
    raise AssertionError("the bad row was not found")


with tempfile.TemporaryDirectory() as tmp:
    t = np.linspace(0.0, 50.0, ROWS)
    f = np.exp(-t / 3.7) + 1e-3 * np.random.default_rng(1).standard_normal(ROWS)
    good = Path(tmp) / "decay.csv"
    good.write_text("time (ns),counts\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(t.tolist(), f.tolist())))
    bad = Path(tmp) / "bad.csv"
    bad.write_text(good.read_text() + "50.1,1x\n")

    ours = best(lambda: read_decay(good), 3)
    # On a shared machine the processor time is the steadier figure.
    ours_cpu = best(lambda: read_decay(good), 3, clock=time.process_time)
    floor = best(lambda: np.loadtxt(good, delimiter=",", skiprows=1), 3)
    error = best(lambda: read_bad(bad), 3)
    command = f"from quandrel.io import read_decay; read_decay({str(good)!r})"
    fresh = best(lambda: subprocess.run([sys.executable, "-c", command], check=True), 3)
    imports = best(lambda: subprocess.run([sys.executable, "-c", "import quandrel.io"], check=True), 3)

def refuse(path: Path) -> None:
    try:
        read_decay(path)
    except DataError:
        return
    raise AssertionError("the lying header was not refused")


def flim_figures(tmp: str) -> list[str]:
    import ptufile

    rng = np.random.default_rng(2)
    stack = rng.poisson(0.3 * np.exp(-np.arange(132) / 20.0), size=(5, 256, 256, 132)).astype(np.uint16)
    stack[..., -1] = 1  # every bin in use
    ptu = Path(tmp) / "image.ptu"
    ptufile.imwrite(ptu, stack, 12.8e-9, 96.9e-12, dims="TYXH")
    del stack

    def decode() -> None:
        with ptufile.PtuFile(ptu) as image:
            image.decode_image(frame=-1, dtype=np.uint32, keepdims=False)

    ours_ptu = best(lambda: read_flim(ptu), 3)
    floor_ptu = best(decode, 3)
    npy = Path(tmp) / "stack.npy"
    np.save(npy, rng.poisson(2.0, size=(512, 512, 256)).astype(np.uint16))
    # Read and used once (each pixel's photons summed): a memory-mapped read costs
    # its pages when they are touched.
    ours_npy = best(lambda: read_flim(npy, bin_width=0.05).counts.sum(axis=-1), 3)
    floor_npy = best(lambda: np.load(npy).sum(axis=-1), 3)
    liar = Path(tmp) / "liar.npy"
    with open(liar, "wb") as stream:
        np.lib.format.write_array_header_1_0(stream, {"descr": "<f8", "fortran_order": False, "shape": (10**12, 2)})
        stream.write(bytes(64))
    lie = best(lambda: refuse(liar), 3)
    return [
        f"read_flim .ptu 256×256×132, 5 frames: {ours_ptu:.3f} s, ptufile decode alone {floor_ptu:.3f} s "
        f"(ratio {ours_ptu / floor_ptu:.2f})",
        f"read_flim .npy 512×512×256 uint16, summed: {ours_npy:.3f} s, np.load alone {floor_npy:.3f} s "
        f"(ratio {ours_npy / floor_npy:.2f})",
        f"a .npy header claiming (10^12, 2) refused in {1e3 * lie:.2f} ms",
    ]


with tempfile.TemporaryDirectory() as tmp:
    flim = flim_figures(tmp)

print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
print(f"read_decay, {ROWS} rows: {ours:.3f} s ({ROWS / ours:,.0f} rows/s; processor time {ours_cpu:.3f} s)")
print(f"np.loadtxt alone:        {floor:.3f} s (read_decay / loadtxt = {ours / floor:.2f})")
print(f"error on the last line:  {error:.3f} s")
print(f"fresh interpreter, import and read: {fresh:.3f} s (the import alone {imports:.3f} s)")
print("\n".join(flim))
