"""PicoQuant `.ptu` files (T3 records) through the optional dependency `ptufile`."""

import numpy as np

from ._common import NS_PER_S, DataError, access_error
from ._flim import FlimData, check_bin_width, histograms, pick, reader_error

_PTU_MISSING = "reading .ptu files needs the optional dependency ptufile (pip install ptufile)"

# Tags holding marker bit numbers (1..15 in T3 records); ptufile raises 2 to their
# power, which for a damaged value takes minutes before it fails.
_PTU_MARKER_TAGS = ("ImgHdr_LineStart", "ImgHdr_LineStop", "ImgHdr_Frame")


def read_ptu(name: str, channel: int | None, frame: int | None) -> FlimData:
    try:
        import ptufile
    except ImportError:
        raise ImportError(_PTU_MISSING) from None
    try:
        with ptufile.PtuFile(name) as ptu:
            for tag in _PTU_MARKER_TAGS:
                bit = ptu.tags.get(tag, 1)
                if not (isinstance(bit, int) and 0 <= bit <= 64):
                    raise DataError(f"{name}: damaged header, {tag} = {bit!r}")
            dims = ptu.dims
            n_channels = ptu.shape[dims.index("C")] if "C" in dims else 1
            n_frames = ptu.shape[dims.index("T")] if "T" in dims else 1
            index = pick(name, "channel", channel, n_channels)
            if frame is not None:
                pick(name, "frame", frame, n_frames)
            counts = ptu.decode_image(
                channel=index if "C" in dims else None,
                frame=-1 if frame is None else frame,
                dtype=np.uint32,
                keepdims=False,
            )
            width = ptu.tcspc_resolution * NS_PER_S
            metadata = {
                "format": "ptu",
                "channel": index,
                "frame": frame,
                "channels": n_channels,
                "frames": n_frames,
                "sync_period": ptu.global_resolution * NS_PER_S,
                "tags": dict(ptu.tags),
            }
    except DataError:
        raise
    except OSError as exc:
        raise access_error(name, exc) from None
    except Exception as exc:
        raise reader_error(name, "ptufile", exc) from None
    if counts.ndim != 3:
        raise DataError(f"{name}: decoded to shape {counts.shape}, not (ny, nx, bins)")
    return histograms(counts, check_bin_width(name, width), metadata)
