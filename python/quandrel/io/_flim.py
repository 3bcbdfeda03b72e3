"""FLIM stacks: decay histograms of every pixel (`read_flim`), from PicoQuant `.ptu`
files (through `ptufile`), Becker & Hickl `.sdt` files (through `sdtfile`) and 3-D
`.npy` arrays. The vendors' formats live in `_ptu` and `_sdt`; what they share here."""

import dataclasses
import math
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from ._common import DataError, load_npy

FloatArray = npt.NDArray[np.float64]


@dataclasses.dataclass(frozen=True, eq=False)
class FlimData:
    """A stack of decay histograms as read by `read_flim`.

    `counts` has shape (ny, nx, n_bins): uint32 for .ptu and .sdt files (so that
    frames summed by `read_flim` cannot overflow), the stored integer type or float64
    for .npy arrays;
    `times` the start of every bin in ns (float64, `n_bins` values from 0);
    `bin_width` the width of a bin in ns; `metadata` what the file says about the
    measurement (at least "format").
    """

    counts: npt.NDArray[Any]
    times: FloatArray
    bin_width: float
    metadata: dict[str, Any]



def read_flim(
    path: str | os.PathLike[str],
    *,
    channel: int | None = None,
    frame: int | None = None,
    bin_width: float | None = None,
) -> FlimData:
    """The decay histograms of every pixel in a FLIM file, as (ny, nx, n_bins) counts.

    `.ptu` (PicoQuant T3 image or point measurement; needs `ptufile`): `channel` is
    the index along the file's channel axis and may be omitted when there is one
    channel; `frame` selects one frame of an image, by default all frames are summed.
    The histogram holds the bins wholly inside the laser period, up to the last bin in
    use: bins past the period are filled by part of their width only, and dropped.
    A point measurement is one pixel (shape (1, 1, n_bins)) holding every photon of
    its channel.
    `.sdt` (Becker & Hickl; needs `sdtfile`): `channel` is the data set, and may be
    omitted when there is one; `frame` does not apply. A single curve (an IRF) is
    one pixel.
    `.npy`: a 3-D array of finite, non-negative counts; `bin_width` (ns) is
    required since the array does not record it.
    `bin_width` applies only to `.npy` files: the others record their own.

    The header of a file is checked against its content before memory is spent on
    it: image sizes against the records and line markers of a .ptu file, the shape of
    a .npy array against the file's length (the array is memory-mapped). A damaged
    file is a `DataError`; a file read in part (a truncated .ptu) or whose metadata
    disagree with its data gives a `FileWarning` saying what is missing.

    `metadata` holds "format" ("ptu", "sdt" or "npy"); for .ptu and .sdt also
    "point" (a single decay), "channel" and "channels"; for .ptu "frame" (None: all
    summed), "frames", "sync_period" (ns, the laser period), "bins_in_period",
    "bins_dropped" (decoded bins past the period), "records_announced",
    "records_missing" (truncation) and "tags" (the file's tags as ptufile reads
    them); for .sdt "tac_range" (ns: the span of the bins, the TAC range setting
    over its gain), "tac_setting" (ns), "tac_gain" and "adc_bins".
    `counts` are uint32 for .ptu and .sdt files, the stored integer type or float64
    (whatever the stored precision, so that sums cannot overflow) for .npy arrays.
    """
    name = os.fspath(path)
    suffix = os.path.splitext(name)[1].lower()
    if suffix not in (".ptu", ".sdt", ".npy"):
        raise DataError(f"{name}: unknown FLIM format {suffix or '(no suffix)'!r}, expected .ptu, .sdt or .npy")
    if bin_width is not None and suffix != ".npy":
        raise ValueError(f"quandrel.io.read_flim: bin_width applies only to .npy files ({suffix} records its own)")
    if frame is not None and suffix != ".ptu":
        raise ValueError(f"quandrel.io.read_flim: frame applies only to .ptu files, not {suffix}")
    for what, index in (("channel", channel), ("frame", frame)):
        if index is not None and (isinstance(index, bool) or not isinstance(index, (int, np.integer))):
            raise TypeError(f"quandrel.io.read_flim: {what} must be an int, got {type(index).__name__}")
    if suffix == ".ptu":
        from ._ptu import read_ptu

        return read_ptu(name, channel, frame)
    if suffix == ".sdt":
        from ._sdt import read_sdt

        return read_sdt(name, channel)
    if channel is not None:
        raise ValueError("quandrel.io.read_flim: channel does not apply to .npy files")
    return _flim_npy(name, bin_width)


def histograms(counts: npt.NDArray[Any], bin_width: float, metadata: dict[str, Any]) -> FlimData:
    times = np.arange(counts.shape[-1], dtype=np.float64) * bin_width
    return FlimData(counts=counts, times=times, bin_width=bin_width, metadata=metadata)


def pick(name: str, what: str, index: int | None, count: int) -> int:
    """The index to read along an axis of `count` items: `index`, or the only one."""
    if index is None:
        if count != 1:
            raise DataError(f"{name}: {count} {what}s; choose one with {what}=0..{count - 1}")
        return 0
    if not 0 <= index < count:
        raise DataError(f"{name}: no {what} {index}; the file has {what}s 0..{count - 1}")
    return int(index)


def reader_error(name: str, reader: str, exc: Exception) -> DataError:
    # The readers raise many kinds of exception on a damaged file (KeyError for a
    # missing tag, AssertionError for a bad block, MemoryError for absurd sizes);
    # all mean the same to the caller.
    detail = " ".join(f"{type(exc).__name__}: {exc}".split())
    return DataError(f"{name}: {reader} cannot read it ({detail})")


def check_bin_width(name: str, width: float) -> float:
    if not (math.isfinite(width) and width > 0):
        raise DataError(f"{name}: the file records no usable bin width ({width} ns)")
    return width


def _flim_npy(name: str, bin_width: float | None) -> FlimData:
    if bin_width is None or not (math.isfinite(bin_width) and bin_width > 0):
        raise ValueError(f"quandrel.io.read_flim: .npy files need a positive, finite bin_width (ns), got {bin_width}")
    counts = load_npy(name)
    if counts.dtype.kind not in "iuf" or counts.ndim != 3:
        raise DataError(
            f"{name}: array of {counts.dtype} and shape {counts.shape}, expected real (ny, nx, bins) counts"
        )
    # Unsigned counts cannot be negative or non-finite: their pages stay unread until
    # the caller needs them.
    if counts.dtype.kind == "u":
        return histograms(counts, float(bin_width), {"format": "npy"})
    bad = (counts < 0) if counts.dtype.kind == "i" else ~(counts >= 0) | np.isinf(counts)
    if bad.any():
        y, x, k = (int(i) for i in np.argwhere(bad)[0])
        value = counts[y, x, k].item()
        raise DataError(f"{name}: pixel (y={y}, x={x}), bin {k}: count {value!r} is not finite and >= 0")
    if counts.dtype.kind == "f":
        counts = counts.astype(np.float64)  # a float16 sum overflows at 65504
    return histograms(counts, float(bin_width), {"format": "npy"})

