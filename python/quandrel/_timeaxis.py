"""Time axes as files hold them: bins uniform up to the rounding of a text export or of
float32 times are uniform.

The grid is the least-squares line t_i ≈ start + width·i through the times; times within
1 % of a bin of it are taken as that grid, and beyond that the worst bin is named.
"""

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

# A bin may sit this far (in bins) off the least-squares grid: far above the rounding of
# times written with 4–6 decimals or stored as float32, far below a missing or doubled bin.
UNIFORM_TOLERANCE = 0.01
# Times this close to their grid (in bins) are passed on as given: the engine's own
# uniformity rule accepts them, and a grid rebuilt from the line would only move their
# last digits.
EXACT_TOLERANCE = 1e-9


def uniform_grid(caller: str, times: FloatArray, name: str = "t") -> tuple[float, float]:
    """(start, width) of the least-squares grid through `times` (in their order, at
    least two), refused when a bin is more than UNIFORM_TOLERANCE of a bin off it."""
    n = times.size
    index = np.arange(n, dtype=np.float64)
    centred = index - index.mean()
    width = float(np.dot(centred, times - times.mean()) / np.dot(centred, centred))
    if not width > 0:
        raise ValueError(f"{caller}: {name} must increase from bin to bin")
    start = float(times.mean() - width * index.mean())
    deviation = np.abs(times - (start + width * index)) / width
    worst = int(np.argmax(deviation))
    if not deviation[worst] <= UNIFORM_TOLERANCE:
        raise ValueError(
            f"{caller}: {name} is not uniformly binned: bin {worst} is {100 * deviation[worst]:.2g} % of a bin "
            "off the grid"
        )
    return start, width


def regular_times(caller: str, times: FloatArray, name: str = "t") -> FloatArray:
    """The uniform bins the times stand for: the times themselves when they are uniform
    to EXACT_TOLERANCE of a bin, else their least-squares grid."""
    start, width = uniform_grid(caller, times, name)
    grid = start + width * np.arange(times.size, dtype=np.float64)
    if np.max(np.abs(times - grid)) <= EXACT_TOLERANCE * width:
        return times
    return grid
