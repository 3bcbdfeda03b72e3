"""Where each parameter sits in the engine's covariance rows, in the order of its
`parameter_names`: A1, rate1, ..., Ak, ratek, then the background when it is fitted,
then the shift when it is fitted. Every Python reader of those rows goes through here."""

import numpy as np
import numpy.typing as npt


def amplitude_rows(k: int) -> slice:
    return slice(0, 2 * k, 2)


def rate_rows(k: int) -> slice:
    return slice(1, 2 * k, 2)


def component_rows(j: int) -> slice:
    """The amplitude and rate rows of component j (from 0)."""
    return slice(2 * j, 2 * j + 2)


def background_row(k: int) -> int:
    return 2 * k


def shift_row(k: int, background_fitted: bool) -> int:
    return 2 * k + int(background_fitted)


def components_in_order(order: npt.NDArray[np.intp], size: int) -> npt.NDArray[np.intp]:
    """The row permutation that takes the components in `order` (each its amplitude row,
    then its rate row) and keeps the rows after the components where they are."""
    k = len(order)
    rows = np.ravel(np.column_stack([2 * order, 2 * order + 1])) if k else np.empty(0, dtype=np.intp)
    return np.concatenate([rows, np.arange(2 * k, size)]).astype(np.intp)
