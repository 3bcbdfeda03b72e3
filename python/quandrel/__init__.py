"""Quandrel: Laplace transforms of functions and samples, approximate inverses, and
decaying signals decomposed into exponential components.

Everything of the compiled module `_quandrel` is available here under the same names
(`quandrel.decompose`, `quandrel.utils.gen_exp_sum`, ...). On top of it:

- `fit(t, f)`: the number of decays and their amplitudes and rates with standard
  errors, refined by variable projection and chosen by an information criterion;
- `fit_many(t, F)`: every pixel of an image (or any stack of decays) fitted, pixel by
  pixel or with lifetimes shared by all pixels, with maps and a status per pixel
  (`ImageFit`);
- `distribution(t, f)`, `distribution_many(t, F)`: distributions of decay times
  (regularised, non-negative inverse Laplace transforms of decays; `Distribution`,
  `DistributionMaps`);
- `invert(F, t)`: numerical inverse Laplace transforms with an error estimate per value;
- `decompose_many(t, F)`: every signal of an image or a batch decomposed, on native
  threads, in worker processes or on a Dask cluster, with the results as maps
  (`BatchResult`, or `LazyBatchResult` for a Dask array);
- `plot_fit`, `plot_components`, `plot_image`, `plot_distribution`: figures of data,
  model, components, maps and spectra (matplotlib);
- `quandrel.io` (loaded on first use: `quandrel.io.read_flim` works after a plain
  `import quandrel`): `read_decay` for decays in text tables and `.npy` files,
  `read_flim` for FLIM stacks from `.ptu` (ptufile), `.sdt` (sdtfile) and `.npy`;
- the command line `python -m quandrel` (also the script `quandrel`).

Importing this package makes the record classes picklable. It loads NumPy and the two
extensions only: SciPy, matplotlib, Dask, tqdm and the file readers are imported by
the functions that use them, and the package's own names (`_LAZY_NAMES`) and
submodules (`_LAZY_SUBMODULES`) on first access (a module-level `__getattr__`), so that
`import quandrel` stays quick.
"""

import importlib
from typing import TYPE_CHECKING, Any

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

if TYPE_CHECKING:  # what the lazily loaded names are, for type checkers
    from ._batch import BatchResult, BatchStatus, LazyBatchResult, decompose_many
    from ._distribution import Distribution, DistributionMaps, DistributionWarning, distribution, distribution_many
    from ._fit import FitResult, FitWarning, fit
    from ._invert import InversionWarning, invert
    from ._many import ImageFit, fit_many
    from ._plot import plot_components, plot_fit, plot_image
    from ._plot_distribution import plot_distribution

_records.register()

# Names loaded from their module on first access (a module-level __getattr__, as SciPy
# does): the modules behind them cost more to import than NumPy itself. A new public
# name of the package is one line here (and one in the TYPE_CHECKING block above).
_LAZY_NAMES = {
    "BatchResult": "._batch",
    "BatchStatus": "._batch",
    "LazyBatchResult": "._batch",
    "decompose_many": "._batch",
    "Distribution": "._distribution",
    "DistributionMaps": "._distribution",
    "DistributionWarning": "._distribution",
    "distribution": "._distribution",
    "distribution_many": "._distribution",
    "FitResult": "._fit",
    "FitWarning": "._fit",
    "fit": "._fit",
    "InversionWarning": "._invert",
    "invert": "._invert",
    "ImageFit": "._many",
    "fit_many": "._many",
    "plot_components": "._plot",
    "plot_fit": "._plot",
    "plot_image": "._plot",
    "plot_distribution": "._plot_distribution",
}
# Submodules loaded on first access as attributes of the package.
_LAZY_SUBMODULES = ("io",)


def __getattr__(name: str) -> Any:
    if name in _LAZY_NAMES:
        value = getattr(importlib.import_module(_LAZY_NAMES[name], __name__), name)
        globals()[name] = value  # later accesses find it without this function
        return value
    if name in _LAZY_SUBMODULES:
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY_NAMES, *_LAZY_SUBMODULES})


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
