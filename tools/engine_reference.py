"""Reference outputs of the fitting engine and of the fits built on it, on fixed
simulated inputs, for tests/python/test_engine_reference.py.

    .venv/bin/python tools/engine_reference.py            # compare with the stored file
    .venv/bin/python tools/engine_reference.py --write    # regenerate it, deliberately

The cases cover point samples and bins, with and without an IRF and its shift,
background none/fixed/fitted, Gaussian (with and without weights) and Poisson
noise, per-pixel and global fits, and fit/fit_many with their chosen orders. Inputs
come from seeded generators only, so the same inputs are rebuilt on every run; the
stored arrays are the outputs. A change of the engine's structure must leave them
bit-identical; a change of its arithmetic on purpose is stated with its tolerance in
the test, and the file regenerated in the same commit.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

REFERENCE = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "data" / "engine_reference.npz"

WIDTH = 12.5 / 256


def _irf(t: np.ndarray, centre: float = 1.0, fwhm: float = 0.25) -> np.ndarray:
    mid = t + (t[1] - t[0]) / 2
    sigma = fwhm / (2 * np.sqrt(2 * np.log(2)))
    g = np.exp(-0.5 * ((mid - centre) / sigma) ** 2) + 0.02 * np.exp(-(mid - centre) / 0.5) * (mid > centre)
    return g / g.sum()


def _image(seed: int, pixels: int, t: np.ndarray, irf: np.ndarray | None, shift: float, background: float,
           counts: float) -> np.ndarray:
    from quandrel import _engine as E

    rng = np.random.default_rng(seed)
    rates = 1 / np.array([0.4, 2.5])
    out = []
    for p in range(pixels):
        share = 0.3 + 0.4 * p / max(pixels - 1, 1)
        amplitudes = counts * np.array([share, 1 - share])
        if irf is None:
            amplitudes = amplitudes * (t[1] - t[0])
        mu = E.evaluate(t, rates, amplitudes, background=background, binned=True, irf=irf, shift=shift)
        out.append(rng.poisson(np.maximum(mu, 0)).astype(float))
    return np.array(out)


def _engine_cases() -> dict[str, Callable[[], dict[str, Any]]]:
    from quandrel import _engine as E

    t = WIDTH * np.arange(256)
    irf = _irf(t)
    start = np.array([1.3 / 0.4, 0.8 / 2.5])
    image = _image(1, 6, t, irf, 0.03, 3.0, 3000.0)
    tail = _image(2, 4, t, None, 0.0, 2.0, 3000.0)
    points = 1.5 + 0.1 * np.arange(120)
    exact = 5.0 * np.exp(-0.7 * points) + 2.0 * np.exp(-0.1 * points)
    noisy = exact + np.random.default_rng(3).normal(0, 0.01, points.size)

    def fd(data, times, rates, **kw):
        return lambda: _engine_record(E.fit_decays(np.atleast_2d(data), times, rates, threads=1, model_values=True,
                                                   **kw))

    return {
        "points-gaussian": fd(noisy, points, np.array([1.0, 0.05])),
        "points-gaussian-weights": fd(noisy, points, np.array([1.0, 0.05]), weights=np.full(points.size, 100.0),
                                      background="fit"),
        "bins-poisson-bg": fd(tail, t, start, binned=True, background="fit", noise="poisson"),
        "bins-gaussian-fixed-bg": fd(tail, t, start, binned=True, background="fixed", background_value=2.0),
        "irf-poisson-shift-bg": fd(image, t, start, binned=True, irf=irf, fit_shift=True, background="fit",
                                   noise="poisson"),
        "irf-gaussian-none": fd(image, t, start, binned=True, irf=irf),
        "global-gaussian-irf-shift": fd(image, t, start, binned=True, irf=irf, fit_shift=True, background="fit",
                                        shared=True, max_iterations=500),
        "global-poisson-irf": fd(image, t, start, binned=True, irf=irf, background="fixed", background_value=3.0,
                                 noise="poisson", shared=True),
        "global-poisson-bins": fd(tail, t, start, binned=True, noise="poisson", shared=True),
        "window-points-gaussian": fd(noisy, points, np.array([1.0, 0.05]), window=(10, 110)),
        "window-bins-poisson-bg": fd(tail, t, start, binned=True, background="fit", noise="poisson",
                                     window=(20, 240)),
        "window-irf-poisson-shift-bg": fd(image, t, start, binned=True, irf=irf, fit_shift=True, background="fit",
                                          noise="poisson", window=(12, 241)),
        "window-global-irf-gaussian": fd(image, t, start, binned=True, irf=irf, background="fit", shared=True,
                                         window=(12, 241)),
        "window-global-irf-poisson": fd(image, t, start, binned=True, irf=irf, background="fit", noise="poisson",
                                        shared=True, window=(12, 241)),
    }


# The engine's fields kept in the reference; shared_covariance and total_chi2 only
# for global fits.
_ENGINE_FIELDS = ("rates", "shift", "shared_covariance", "amplitudes", "amplitude_errors", "window_amplitudes",
                  "window_amplitude_errors", "window_time", "model", "background", "covariance", "objective", "chi2",
                  "dof", "pixel_dof", "total_chi2", "iterations", "converged", "at_bound", "status")


def _engine_record(res: Any) -> dict[str, Any]:
    fields = _ENGINE_FIELDS if res.shared else tuple(f for f in _ENGINE_FIELDS if f not in ("shared_covariance",
                                                                                          "total_chi2"))
    return {name: getattr(res, name) for name in fields}


def _fit_record(res: Any) -> dict[str, Any]:
    return {
        "rates": np.array([c.rate for c in res.components], float),
        "amplitudes": np.asarray(res.amplitudes, float),
        "rate_errors": np.asarray(res.rate_errors, float),
        "amplitude_errors": np.asarray(res.amplitude_errors, float),
        "background": float(res.background),
        "shift": float(res.shift),
        "order": int(res.order),
        "objective": float(res.objective),
        "chi2": float(res.chi2),
        "dof": int(res.dof),
    }


def _many_record(res: Any) -> dict[str, Any]:
    return {
        "rates": np.asarray(res.rates, float),
        "amplitudes": np.asarray(res.amplitudes, float),
        "background": np.asarray(res.background, float),
        "status": np.asarray(res.status),
        "n_components": int(np.asarray(res.rates).shape[-1]),
    }


def _package_cases() -> dict[str, Callable[[], dict[str, Any]]]:
    import quandrel

    t = WIDTH * np.arange(256)
    irf = _irf(t)
    decay = _image(4, 1, t, irf, 0.02, 2.0, 20000.0)[0]
    tail = _image(5, 1, t, None, 0.0, 1.0, 20000.0)[0]
    points = 0.05 * np.arange(200)
    gauss = 3 * np.exp(-points / 0.5) + np.exp(-points / 3.0) + np.random.default_rng(6).normal(0, 0.003, 200)
    image = _image(7, 12, t, irf, 0.0, 1.0, 800.0).reshape(3, 4, 256)
    return {
        "fit-gaussian-auto": lambda: _fit_record(quandrel.fit(points, gauss)),
        "fit-poisson-bg-window": lambda: _fit_record(
            quandrel.fit(t, tail, noise="poisson", background=True, t_range=(1.0, None))),
        "fit-poisson-irf-shift": lambda: _fit_record(
            quandrel.fit(t, decay, noise="poisson", background=True, irf=irf, irf_shift=True, n_components=2)),
        "many-poisson-irf": lambda: _many_record(
            quandrel.fit_many(t, image, irf=irf, n_components=2, threads=1, progress=False)),
        "many-global-irf": lambda: _many_record(
            quandrel.fit_many(t, image, irf=irf, n_components=2, shared_rates=True, threads=1, progress=False)),
    }


def compute() -> dict[str, np.ndarray]:
    """Every case's outputs, flattened to "case/field" arrays."""
    out: dict[str, np.ndarray] = {}
    cases = {**_engine_cases(), **_package_cases()}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # doubts are part of the results, not of the reference
        for name, run in cases.items():
            for field, value in run().items():
                out[f"{name}/{field}"] = np.asarray(value)
    return out


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="regenerate the stored reference")
    parser.add_argument("--file", type=pathlib.Path, default=REFERENCE, help="the reference file (default: %(default)s)")
    args = parser.parse_args(argv)
    current = compute()
    if args.write:
        args.file.parent.mkdir(parents=True, exist_ok=True)
        np.savez_compressed(args.file, **current)
        print(f"wrote {len(current)} arrays to {args.file}")
        return 0
    stored = dict(np.load(args.file))
    differ = [k for k in sorted(set(stored) | set(current))
              if k not in stored or k not in current or not np.array_equal(stored[k], current[k], equal_nan=True)]
    for k in differ:
        print("differs:", k)
    print(f"{len(current) - len(differ)} of {len(current)} arrays bit-identical")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
