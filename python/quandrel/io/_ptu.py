"""PicoQuant `.ptu` files (T3 records) through the optional dependency `ptufile`.

The header is checked against the records before the histogram is allocated: a
header's geometry sizes the array `ptufile` fills, and a damaged one (a million pixels
per line, zero or negative sizes) would otherwise cost gigabytes or give a silently
wrong image.
"""

import math
import os
import warnings
from typing import Any

import numpy as np

from ._common import NS_PER_S, DataError, FileWarning, access_error
from ._flim import FlimData, check_bin_width, histograms, pick, reader_error

_PTU_MISSING = "reading .ptu files needs the optional dependency ptufile (pip install ptufile)"

# Tags holding marker bit numbers (1..15 in T3 records); ptufile raises 2 to their
# power, which for a damaged value takes minutes before it fails.
_PTU_MARKER_TAGS = ("ImgHdr_LineStart", "ImgHdr_LineStop", "ImgHdr_Frame")
# Image sizes in pixels, used by ptufile as max(1, value): 0 or -1 would silently
# become a one-pixel axis.
_PTU_SIZE_TAGS = ("ImgHdr_PixX", "ImgHdr_PixY")
# The largest histogram read (cells of 4 bytes: 8 GiB); a header asking for more
# cannot describe a measurement this package can fit.
_MAX_CELLS = 2**31
# Relative tolerance of "the period holds a whole number of bins": the two times are
# stored rounded (the bin width to 10 digits), so 132.0000001 bins are 132.
_PERIOD_ROUNDING = 1e-6


def read_ptu(name: str, channel: int | None, frame: int | None) -> FlimData:
    try:
        import ptufile
    except ImportError:
        raise ImportError(_PTU_MISSING) from None
    try:
        # ptufile says what it finds odd through warnings of its own; the checks
        # below say it once, as a FileWarning naming the file.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with ptufile.PtuFile(name) as ptu:
                flim = _read(name, ptu, channel, frame)
    except (DataError, ImportError):
        raise
    except OSError as exc:
        raise access_error(name, exc) from None
    except Exception as exc:
        raise reader_error(name, "ptufile", exc) from None
    announced, missing = flim.metadata["records_announced"], flim.metadata["records_missing"]
    if missing:
        warnings.warn(
            f"{name}: truncated: {announced - missing} of the {announced} records the header announces "
            f"({missing} missing, {100.0 * missing / announced:.1f} %); the histogram holds the rest",
            FileWarning,
            stacklevel=3,
        )
    return flim


def _read(name: str, ptu: Any, channel: int | None, frame: int | None) -> FlimData:
    tags = ptu.tags
    for tag in _PTU_MARKER_TAGS:
        bit = tags.get(tag, 1)
        if not (isinstance(bit, int) and 0 <= bit <= 64):
            raise DataError(f"{name}: damaged header, {tag} = {bit!r}")
    if not ptu.is_t3:
        raise DataError(f"{name}: T2 records (photon times without a laser period) hold no decay histogram")
    image = ptu.measurement_ndim in (3, 4)
    if image:
        for tag in _PTU_SIZE_TAGS:
            size = tags.get(tag)
            if not (isinstance(size, int) and size >= 1):
                raise DataError(f"{name}: damaged header, {tag} = {size!r} pixels")
    announced, missing = _records(name, ptu)
    if image:
        _check_geometry(name, ptu)
    dims = ptu.dims
    n_channels = ptu.shape[dims.index("C")] if "C" in dims else 1
    # The frames of a point measurement are ptufile's fixed time slices, not scans.
    n_frames = ptu.shape[dims.index("T")] if image and "T" in dims else 1
    index = pick(name, "channel", channel, n_channels)
    if frame is not None:
        if not image:
            raise DataError(f"{name}: a point measurement has no frames to choose")
        pick(name, "frame", frame, n_frames)
    width = check_bin_width(name, ptu.tcspc_resolution * NS_PER_S)
    period = ptu.global_resolution * NS_PER_S
    used = int(ptu.number_bins)
    in_period = _bins_in_period(period, width)
    kept = max(1, min(used, in_period))
    if image:
        pixels = ptu.lines_in_frame * ptu.pixels_in_line
        if pixels * kept > _MAX_CELLS:
            raise DataError(
                f"{name}: the header describes {ptu.lines_in_frame}×{ptu.pixels_in_line} pixels of {kept} bins, "
                f"{pixels * kept * 4 / 2**30:.0f} GiB for {announced} records"
            )
        counts = ptu.decode_image(
            channel=index if "C" in dims else None,
            frame=-1 if frame is None else frame,
            dtime=kept,
            dtype=np.uint32,
            keepdims=False,
        )
    else:
        # Every photon of the measurement by channel: one pixel.
        histogram = ptu.decode_histogram(dtime=kept, dtype=np.uint32)
        counts = histogram.reshape(-1, histogram.shape[-1])[index].reshape(1, 1, -1)
    if counts.ndim != 3:
        raise DataError(f"{name}: decoded to shape {counts.shape}, not (ny, nx, bins)")
    metadata = {
        "format": "ptu",
        "point": not image,
        "channel": index,
        "frame": frame,
        "channels": n_channels,
        "frames": n_frames,
        "sync_period": period,
        "bins_in_period": in_period,
        "bins_dropped": used - kept if used > kept else 0,
        "records_announced": announced,
        "records_missing": missing,
        "tags": dict(tags),
    }
    return histograms(counts, width, metadata)


def _bins_in_period(period: float, width: float) -> int:
    """The bins wholly inside one laser period: the ones past it are filled only by the
    photons of part of their width (and by none after the next pulse), so they do not
    belong to the decay."""
    if not (math.isfinite(period) and period > 0):
        return 2**62  # no period recorded: keep every bin
    return max(1, math.floor(period / width * (1.0 + _PERIOD_ROUNDING)))


def _records(name: str, ptu: Any) -> tuple[int, int]:
    """The records the header announces, and how many of them the file lacks."""
    record_bytes = ptu.tags.get("TTResultFormat_BitsPerRecord", 32) // 8
    present = (os.path.getsize(name) - ptu.record_offset) // max(1, record_bytes)
    announced = ptu.tags.get("TTResult_NumberOfRecords")
    if not isinstance(announced, int) or announced < present:
        return present, 0
    return announced, announced - present


def _check_geometry(name: str, ptu: Any) -> None:
    """The header's image size against the records: a pixel lasts at least one laser
    period (the records time photons to the period, so more pixels per line than
    periods per line, as the line markers time them, are pixels no photon can be
    placed in), and a frame has no more lines than the records mark."""
    lines = ptu.number_lines
    if lines > 0 and ptu.lines_in_frame > lines:
        raise DataError(
            f"{name}: damaged header, ImgHdr_PixY = {ptu.lines_in_frame} lines per frame, "
            f"but the records mark {lines} lines"
        )
    if "ImgHdr_TimePerPixel" in ptu.tags:
        return  # the line time is then derived from the header itself
    periods = ptu.global_line_time
    pixels = ptu.pixels_in_line
    if periods > 0 and pixels > periods:
        raise DataError(
            f"{name}: damaged header, ImgHdr_PixX = {pixels} pixels per line, "
            f"but a line lasts {periods} laser periods"
        )
