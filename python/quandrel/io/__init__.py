"""Reading measured decays and FLIM stacks from the files users hold.

- `read_decay(path)`: one decay f(t), optionally with the standard deviation σ of
  every sample, from a text table or a `.npy` array;
- `read_flim(path)`: a stack of decay histograms, one per pixel, from a PicoQuant
  `.ptu` file (optional dependency `ptufile`), a Becker & Hickl `.sdt` file (optional
  dependency `sdtfile`) or a 3-D `.npy` array.

Every problem with a file's content or access is a `DataError` (a `ValueError`) whose
message is one line naming the file, and for a bad value its line and field, e.g.
"data.csv, line 7, field 2: '1x' is not a number".
"""

from ._common import DataError, FileWarning
from ._flim import FlimData, read_flim
from ._tables import Decay, read_decay

__all__ = ["DataError", "Decay", "FileWarning", "FlimData", "read_decay", "read_flim"]
