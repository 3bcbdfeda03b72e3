"""Becker & Hickl `.sdt` files through the optional dependency `sdtfile`."""

import math

import numpy as np

from ._common import NS_PER_S, DataError, access_error
from ._flim import FlimData, check_bin_width, histograms, pick, reader_error

_SDT_MISSING = "reading .sdt files needs the optional dependency sdtfile (pip install sdtfile)"


def read_sdt(name: str, channel: int | None) -> FlimData:
    try:
        import sdtfile
    except ImportError:
        raise ImportError(_SDT_MISSING) from None
    try:
        with sdtfile.SdtFile(name) as sdt:
            n_sets = len(sdt.data)
            index = pick(name, "channel", channel, n_sets)
            counts = np.asarray(sdt.data[index])
            info = sdt.block_measure_info(index)
            # The range is stored in single precision: its shortest decimal is the
            # setting, where the float64 of its bits would carry the float32 error.
            tac_range, tac_gain = float(str(np.float32(info.tac_r))), int(info.tac_g)
    except DataError:
        raise
    except OSError as exc:
        raise access_error(name, exc) from None
    except Exception as exc:
        raise reader_error(name, "sdtfile", exc) from None
    if counts.ndim != 3 or counts.dtype.kind != "u":
        raise DataError(f"{name}: data set {index} has shape {counts.shape}, not (ny, nx, bins)")
    # The TAC range, divided by its gain, spans the ADC's bins.
    width = tac_range / (tac_gain * counts.shape[-1]) * NS_PER_S if tac_gain > 0 else math.nan
    metadata = {"format": "sdt", "channel": index, "channels": n_sets, "tac_range": tac_range * NS_PER_S}
    return histograms(counts.astype(np.uint32), check_bin_width(name, width), metadata)


