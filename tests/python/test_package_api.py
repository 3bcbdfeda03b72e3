"""The package quandrel: the re-exported extension surface, picklable records, and
its type annotations checked by mypy."""

import copy
import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import _quandrel as q
import quandrel as qd

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_every_public_name_of_the_extension_is_reexported():
    public = [name for name in dir(q) if not name.startswith("_")] + ["__version__"]
    for name in public:
        assert getattr(qd, name) is getattr(q, name), name
        assert name in qd.__all__, name


def test_importing_the_package_adds_nothing_to_the_extension():
    code = (
        "import _quandrel as q\n"
        "snap = lambda: {n: sorted(vars(getattr(q, n))) if isinstance(getattr(q, n), type) else None for n in dir(q)}\n"
        "before = snap()\n"
        "import quandrel\n"
        "print(snap() == before)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"


def filled(cls):
    """A record with every field away from its default (values chosen by hand)."""
    record = cls()
    values = {
        "tol": 1e-7, "rel_tol": 1e-5, "max_levels": 7, "t_max": 50.0,
        "wavelet": "morl", "n_scales": 12, "scale_min": 0.25, "scale_max": 2.5, "n_log_points": 96,
        "ridge_threshold": 0.125, "min_ridge_len": 3, "noise_sigma": 0.01, "snr_threshold": 2.5,
        "use_aic": False, "disable_als": True,
        "amplitude": -2.5, "rate": 0.125, "decay_time": 8.0, "frequency": 1.5, "phase": 0.25,
        "significance": 0.75, "log_time": 2.0794415416798357,
    }
    names = [n for n, v in vars(cls).items() if isinstance(v, property)]
    for name in names:
        setattr(record, name, values[name])
    return record, {name: values[name] for name in names}


RECORDS = [q.TransformConfig, q.DecomposeConfig, q.ExponentialComponent]


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_records_survive_pickle(cls, protocol):
    record, values = filled(cls)
    back = pickle.loads(pickle.dumps(record, protocol=protocol))
    assert type(back) is cls and back is not record
    assert {name: getattr(back, name) for name in values} == values


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
def test_records_copy_and_deepcopy_independently(cls):
    record, values = filled(cls)
    for clone in (copy.copy(record), copy.deepcopy([record])[0]):
        assert {name: getattr(clone, name) for name in values} == values
        first = next(iter(values))
        setattr(clone, first, getattr(cls(), first))
        assert getattr(record, first) == values[first]


def test_components_cross_a_process_boundary():
    # The receiving interpreter never imports quandrel itself: unpickling does.
    record, values = filled(q.ExponentialComponent)
    config, config_values = filled(q.DecomposeConfig)
    payload = pickle.dumps([record, config])
    code = (
        "import pickle, sys\n"
        "c, cfg = pickle.loads(sys.stdin.buffer.read())\n"
        "print(repr(c)); print(c.frequency, c.phase, c.log_time); print(cfg.wavelet, cfg.use_aic, cfg.n_scales)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True).stdout
    lines = out.decode().splitlines()
    assert lines[0] == repr(record)
    assert lines[1] == f"{values['frequency']} {values['phase']} {values['log_time']}"
    assert lines[2] == f"{config_values['wavelet']} {config_values['use_aic']} {config_values['n_scales']}"


@pytest.mark.slow
def test_package_passes_strict_mypy():
    env = dict(os.environ, MYPYPATH=str(ROOT / "stubs"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", str(ROOT / "python" / "quandrel")],
        capture_output=True, text=True, env=env, cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.slow
def test_annotations_reach_callers(tmp_path):
    # A caller's mistakes are caught through the package's annotations and the stub.
    script = tmp_path / "use.py"
    script.write_text(
        "import quandrel as qd\n"
        "r = qd.fit([1.0, 2.0], [1.0, 0.5])\n"
        "n: int = r.order\n"
        "s: str = r.rates\n"
        "qd.fit([1.0], [1.0], criterion='hqc')\n"
        "qd.decompose([1.0], [1.0], cfg=qd.TransformConfig())\n"
    )
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(ROOT / "stubs"), str(ROOT / "python")]))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", str(script)],
        capture_output=True, text=True, env=env, cwd=ROOT,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["4", "5", "6"], result.stdout


# Modules `import quandrel` must not load: SciPy, matplotlib, Dask, tqdm and the FLIM
# readers are loaded where they are used.
HEAVY = ("scipy", "matplotlib", "dask", "distributed", "tqdm", "ptufile", "sdtfile", "pandas")


def loaded_after(code):
    """The heavy top-level modules loaded after running `code` in a fresh interpreter."""
    probe = f"import sys\n{code}\nprint(sorted({{m.split('.')[0] for m in sys.modules}} & {set(HEAVY)!r}))"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.strip()


@pytest.mark.parametrize(
    ("code", "loaded"),
    [
        ("import quandrel", "[]"),
        ("import quandrel\nquandrel.io.read_flim", "[]"),
        ("import quandrel.io", "[]"),
        ("from quandrel import io, fit, fit_many, decompose_many, invert, plot_fit", "[]"),
        # SciPy arrives with the first fit that tests its χ² (a known σ).
        ("import numpy as np, quandrel\nt = np.arange(1, 40) / 4\n"
         "quandrel.fit(t, np.exp(-t) + 1e-3 * np.cos(7 * t), sigma=1e-3)", "['scipy']"),
    ],
    ids=["import", "io-attribute", "import-io", "from-import", "fit-loads-scipy"],
)
def test_import_loads_heavy_modules_only_when_used(code, loaded):
    assert loaded_after(code) == loaded


def test_lazy_submodules_and_unknown_names():
    assert qd.io.read_flim is __import__("quandrel.io", fromlist=["read_flim"]).read_flim
    assert "io" in dir(qd)
    with pytest.raises(AttributeError, match="^module 'quandrel' has no attribute 'no_such_name'$"):
        qd.no_such_name  # noqa: B018
