"""Quandrel: Laplace transforms of functions and samples, approximate inverses, and
decaying signals decomposed into exponential components.

Everything of the compiled module `_quandrel` is available here under the same names
(`quandrel.decompose`, `quandrel.utils.gen_exp_sum`, ...). On top of it:

- `fit(t, f)`: the number of decays and their amplitudes and rates with standard
  errors, refined by variable projection and chosen by an information criterion;
- `decompose_many(t, F)`: every signal of an image or a batch decomposed, in worker
  processes or on a Dask cluster, with the results as maps (`BatchResult`, or
  `LazyBatchResult` for a Dask array);
- `plot_fit`, `plot_components`: figures of data, model and components (matplotlib);
- `quandrel.io` (imported on its own): `read_decay` for decays in text tables and `.npy`
  files, `read_flim` for FLIM stacks from `.ptu` (ptufile), `.sdt` (sdtfile) and `.npy`;
- the command line `python -m quandrel` (also the script `quandrel`).

Importing this package makes the record classes picklable.
"""

from _quandrel import (
    DecomposeConfig,
    ExponentialComponent,
    TransformConfig,
    __version__,
    decompose,
    decompose_deflate,
    forward,
    forward_batch,
    forward_discrete,
    inverse_weeks,
    reconstruct,
    reconstruct_laplace,
    utils,
)

from . import _records
from ._batch import BatchResult, BatchStatus, LazyBatchResult, decompose_many
from ._distribution import Distribution, DistributionMaps, DistributionWarning, distribution, distribution_many
from ._fit import FitResult, FitWarning, fit
from ._invert import InversionWarning, invert
from ._many import ImageFit, fit_many
from ._plot import plot_components, plot_fit, plot_image
from ._plot_distribution import plot_distribution

_records.register()

__all__ = [
    "BatchResult",
    "BatchStatus",
    "DecomposeConfig",
    "Distribution",
    "DistributionMaps",
    "DistributionWarning",
    "ExponentialComponent",
    "FitResult",
    "FitWarning",
    "ImageFit",
    "InversionWarning",
    "LazyBatchResult",
    "TransformConfig",
    "__version__",
    "decompose",
    "decompose_deflate",
    "decompose_many",
    "distribution",
    "distribution_many",
    "fit",
    "fit_many",
    "forward",
    "forward_batch",
    "forward_discrete",
    "inverse_weeks",
    "invert",
    "plot_components",
    "plot_distribution",
    "plot_fit",
    "plot_image",
    "reconstruct",
    "reconstruct_laplace",
    "utils",
]
