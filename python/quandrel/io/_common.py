"""What every reader shares: the error and warning classes, file access errors, and
`.npy` arrays checked against the file's length before memory is spent."""

import os
from typing import Any

import numpy as np
import numpy.typing as npt

# Both vendors' readers give times in seconds; decays are fitted in nanoseconds.
NS_PER_S = 1e9


class DataError(ValueError):
    """A data file that cannot be used; the message is one line naming the file."""


class FileWarning(UserWarning):
    """A file that is read, but not entirely as it claims (truncated records, metadata
    that disagrees with the data); the message is one line naming the file and what
    is missing or was corrected."""


def access_error(name: str, exc: OSError) -> DataError:
    if isinstance(exc, FileNotFoundError):
        return DataError(f"{name}: no such file")
    if isinstance(exc, IsADirectoryError):
        return DataError(f"{name}: is a directory, not a data file")
    return DataError(f"{name}: cannot read ({exc.strerror})")


def load_npy(name: str) -> npt.NDArray[Any]:
    """The array of a .npy file, memory-mapped: a header claiming more elements than
    the file holds is a DataError before any memory is spent on it."""
    try:
        with open(name, "rb") as stream:
            header = _npy_header(stream)
            if header is None:
                # Not a header read here: an .npz archive, another header version,
                # or no array at all; NumPy's loader says which (and maps an array).
                array = np.load(name, mmap_mode="r", allow_pickle=False)
                if not isinstance(array, np.ndarray):  # an .npz archive under a .npy name
                    array.close()
                    raise DataError(f"{name}: an .npz archive, not a .npy file")
                return array
            shape, dtype, fortran, offset = header
    except OSError as exc:
        raise access_error(name, exc) from None
    except (ValueError, EOFError) as exc:
        if isinstance(exc, DataError):
            raise
        raise DataError(f"{name}: not a readable .npy file ({exc})") from None
    size = os.path.getsize(name)
    needed = int(np.prod(shape, dtype=object)) * dtype.itemsize
    if offset + needed > size:
        raise DataError(
            f"{name}: the header claims shape {shape} of {dtype} ({needed} bytes), "
            f"the file holds {size - offset} bytes of data"
        )
    if needed == 0:
        return np.zeros(shape, dtype=dtype)
    # A copy-on-write map: the pages are read as the caller touches them, and the
    # caller may change the array without changing the file.
    if fortran:
        return np.asarray(np.memmap(name, dtype=dtype, mode="c", offset=offset, shape=shape, order="F"))
    return np.asarray(np.memmap(name, dtype=dtype, mode="c", offset=offset, shape=shape, order="C"))


def _npy_header(stream: Any) -> tuple[tuple[int, ...], np.dtype[Any], bool, int] | None:
    """(shape, dtype, Fortran order, data offset) of a .npy file, or None if it does not
    start like one of the header versions read here (NumPy's loader then decides)."""
    from numpy.lib import format as npy_format

    if stream.read(6) != npy_format.MAGIC_PREFIX:
        return None
    stream.seek(0)
    version = npy_format.read_magic(stream)
    if version == (1, 0):
        shape, fortran, dtype = npy_format.read_array_header_1_0(stream)
    elif version == (2, 0):
        shape, fortran, dtype = npy_format.read_array_header_2_0(stream)
    else:
        return None
    if dtype.hasobject:
        raise ValueError("Object arrays cannot be loaded when allow_pickle=False")
    return tuple(int(n) for n in shape), dtype, bool(fortran), stream.tell()
