"""Becker & Hickl `.sdt` files through the optional dependency `sdtfile`."""

import math
import warnings

import numpy as np

from ._common import NS_PER_S, DataError, FileWarning, access_error
from ._flim import FlimData, check_bin_width, histograms, pick, reader_error

_SDT_MISSING = "reading .sdt files needs the optional dependency sdtfile (pip install sdtfile)"


def read_sdt(name: str, channel: int | None) -> FlimData:
    try:
        import sdtfile
    except ImportError:
        raise ImportError(_SDT_MISSING) from None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the checks below say what matters, once
            with sdtfile.SdtFile(name) as sdt:
                n_sets = len(sdt.data)
                index = pick(name, "channel", channel, n_sets)
                counts = np.asarray(sdt.data[index])
                info = sdt.block_measure_info(index)
                # The range is stored in single precision: its shortest decimal is the
                # setting, where the float64 of its bits would carry the float32 error.
                tac_range, tac_gain = float(str(np.float32(info.tac_r))), int(info.tac_g)
                adc_bins = int(info.adc_re)
    except DataError:
        raise
    except OSError as exc:
        raise access_error(name, exc) from None
    except Exception as exc:
        raise reader_error(name, "sdtfile", exc) from None
    if counts.dtype.kind != "u" or not 1 <= counts.ndim <= 3 or counts.size == 0:
        raise DataError(f"{name}: data set {index} has shape {counts.shape}, not (ny, nx, bins)")
    # A single decay (an IRF, a point measurement) is one pixel, a row of curves a line.
    counts = counts.reshape((1,) * (3 - counts.ndim) + counts.shape)
    n_bins = counts.shape[-1]
    if adc_bins != n_bins:
        warnings.warn(
            f"{name}: data set {index} holds {n_bins} bins per pixel where the ADC resolution says "
            f"{adc_bins}; the bin width is the TAC range over the {n_bins} bins held",
            FileWarning,
            stacklevel=3,
        )
    # The TAC range, divided by its gain, spans the ADC's bins (the range alone is the
    # setting before the gain: 5 × the span of the bins at gain 5).
    span = tac_range / tac_gain * NS_PER_S if tac_gain > 0 else math.nan
    width = check_bin_width(name, span / n_bins)
    metadata = {
        "format": "sdt",
        "point": counts.shape[:2] == (1, 1),
        "channel": index,
        "channels": n_sets,
        "tac_range": span,
        "tac_setting": tac_range * NS_PER_S,
        "tac_gain": tac_gain,
        "adc_bins": adc_bins,
    }
    return histograms(counts.astype(np.uint32), width, metadata)
