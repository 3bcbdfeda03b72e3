"""The pixels of an image as `fit_many` fits them: each screened on its own (values that
are not finite, not counts, or beyond what a fit can square get that pixel's status, not
the image's refusal), summed over its neighbourhood when asked, and the valid ones summed
into the decay the starting model is fitted to, so that no invalid pixel moves another.
"""

from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine

FloatArray = npt.NDArray[np.float64]
StatusArray = npt.NDArray[np.int8]

# Statuses of pixels refused before the engine sees them, beyond the engine's codes.
NOT_COUNTS = 16  # negative or fractional values under Poisson noise
# A value beyond this cannot be squared and summed over a decay in double (1e308): the
# pixel's status is the engine's "overflow".
LARGEST_VALUE = 1e150
# Pixels per block read from the data: the working copy of a block stays small.
CHUNK_PIXELS = 4096


def screen(block: FloatArray, noise: str) -> StatusArray:
    """The status of every row of `block` (pixels × samples): 0 when it can be fitted."""
    status = np.zeros(block.shape[0], dtype=np.int8)
    finite = np.all(np.isfinite(block), axis=1)
    status[~finite] = _engine.NON_FINITE
    with np.errstate(invalid="ignore"):
        large = finite & np.any(np.abs(block) > LARGEST_VALUE, axis=1)
        status[large] = _engine.OVERFLOW
        if noise == "poisson":
            odd = np.any((block < 0) | (block != np.round(block)), axis=1)
            status[finite & ~large & odd] = NOT_COUNTS
    return status


def rows(data: Any, pixels: int, n: int) -> Iterator[tuple[int, FloatArray]]:
    """(first pixel, float64 block of pixels × samples) over the whole image, in order;
    a Dask array is computed block by block."""
    flat = data.reshape(pixels, n)
    for start in range(0, pixels, CHUNK_PIXELS):
        block = flat[start : start + CHUNK_PIXELS]
        yield start, np.asarray(block, dtype=np.float64)


def survey(data: Any, pixels: int, n: int, noise: str) -> tuple[StatusArray, FloatArray]:
    """The screened status of every pixel and the sum of the valid ones (float64,
    whatever the stored type)."""
    status = np.zeros(pixels, dtype=np.int8)
    total = np.zeros(n)
    for start, block in rows(data, pixels, n):
        code = screen(block, noise)
        status[start : start + block.shape[0]] = code
        total += block[code == 0].sum(axis=0)
    return status, total


def neighbourhood_rows(
    data: Any, status: StatusArray, binning: int, window: npt.NDArray[np.bool_]
) -> Iterator[tuple[int, FloatArray]]:
    """(first pixel, block) of whole image rows, each pixel's decay summed over its
    (2·binning + 1)² neighbourhood (cut at the image's edges), invalid pixels left out of
    every sum; only the samples in `window`. data: (..., ny, nx, samples)."""
    *lead, ny, nx, n = data.shape
    layers = int(np.prod(lead, dtype=np.int64)) if lead else 1
    cube = np.asarray(data).reshape(layers, ny, nx, n)
    valid = (status == 0).reshape(layers, ny, nx)
    per_block = max(1, CHUNK_PIXELS // nx)
    x = np.arange(nx)
    x_lo, x_hi = np.clip(x - binning, 0, nx), np.clip(x + binning + 1, 0, nx)
    for layer in range(layers):
        for y0 in range(0, ny, per_block):
            y1 = min(ny, y0 + per_block)
            ya, yb = max(0, y0 - binning), min(ny, y1 + binning)
            block = cube[layer, ya:yb][..., window].astype(np.float64)
            block[~valid[layer, ya:yb]] = 0.0
            # Box sums from cumulative sums, along x and then along y.
            c = np.concatenate([np.zeros((yb - ya, 1, block.shape[-1])), np.cumsum(block, axis=1)], axis=1)
            across = c[:, x_hi] - c[:, x_lo]
            c = np.concatenate([np.zeros((1, nx, block.shape[-1])), np.cumsum(across, axis=0)], axis=0)
            y = np.arange(y0, y1) - ya
            y_lo, y_hi = np.clip(y - binning, 0, yb - ya), np.clip(y + binning + 1, 0, yb - ya)
            summed = c[y_hi] - c[y_lo]
            yield (layer * ny + y0) * nx, summed.reshape(-1, block.shape[-1])
