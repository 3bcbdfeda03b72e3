"""What a measured record holds besides its decay: bins at its edges the instrument did
not record, found in the counts and named with where the window should end."""

import numpy as np
import pytest

import quandrel as qd
from quandrel._record import recorded_bins, unrecorded_notes
from shared_data import SHARED, needs_shared

from test_package_cli import run

T = 0.05 * np.arange(200)


def counts(background, amplitude=2000.0, tau=1.5, seed=0):
    mean = background + amplitude * np.exp(-T / tau)
    return np.random.default_rng(seed).poisson(mean).astype(float)


def _cut(f, first=0, last=None, edge=()):
    """f with the bins before `first` and after `last` emptied, and `edge` values put on
    the last recorded bins (an edge filled in part, a piled-up bin)."""
    f = f.copy()
    last = f.size - 1 if last is None else last
    f[:first] = 0.0
    f[last + 1 :] = 0.0
    for k, value in enumerate(edge):
        f[last - k] = value
    return f


@pytest.mark.parametrize(
    ("f", "expected"),
    [
        pytest.param(counts(50.0), None, id="recorded throughout"),
        pytest.param(_cut(counts(50.0), last=179), (0, 179), id="trailing zeros"),
        pytest.param(_cut(counts(50.0), last=181, edge=(3.0, 140.0)), (0, 179), id="partial and piled-up edge bins"),
        pytest.param(_cut(counts(50.0), first=12), (12, 199), id="leading zeros"),
        # A decay without background fades to zeros of its own: nothing was cut.
        pytest.param(counts(0.0, amplitude=300.0, tau=0.4), None, id="dim tail fading out"),
        pytest.param(_cut(counts(0.5, amplitude=20.0), last=150), None, id="tail too dim to tell"),
        pytest.param(np.zeros(200), None, id="all zero"),
        pytest.param(np.eye(1, 200, 7).ravel(), None, id="one count"),
    ],
)
def test_recorded_bins(f, expected):
    assert recorded_bins(f) == expected


def test_notes_give_the_window_and_need_a_time_axis():
    f = _cut(counts(50.0), last=179)
    assert unrecorded_notes(T, f) == [
        "the counts at t > 8.95 were not recorded (a run of zeros, or an edge bin filled in part, beside about "
        f"{np.mean(f[172:180]):.3g} counts a bin): end the window with t_range=(..., 8.95)"
    ]
    assert unrecorded_notes(T[::-1], f) == []


def test_a_fit_of_counts_names_the_bins_and_the_window_without_them_is_clean():
    f = _cut(counts(50.0), last=179)
    with pytest.warns(qd.FitWarning) as record:
        qd.fit(T, f, noise="poisson", background=True)
    assert any("end the window with t_range=(..., 8.95)" in str(w.message) for w in record)
    clean = qd.fit(T, f, noise="poisson", background=True, t_range=(None, 8.95))
    assert clean.warnings == () and clean.decay_times[0] == pytest.approx(1.5, rel=0.05)


@needs_shared
@pytest.mark.parametrize("command", ["fit", "distribution"])
def test_the_dim_image_s_empty_last_bins_are_named_in_the_options_spelling(capsys, command):
    # SDT_c01 channel 1, all pixels summed: bins 247-255 hold nothing, bin 246 three
    # photons and bin 245 a pile-up of 490 beside about 250. Fitted with them, the
    # background comes out negative; the advice names the last bin to keep.
    data = str(SHARED / "pytcspc" / "SDT_c01.sdt")
    status, out, err = run(capsys, command, data, "--channel", "1", "--t-min", "3.3", "--background")
    assert status == 0, err
    assert "end the window with --t-max 11.4287" in out and "t_range" not in out
    status, out, err = run(capsys, command, data, "--channel", "1", "--t-min", "3.3", "--t-max", "11.4287",
                           "--background", "--json")
    assert status == 0, err
    assert "not recorded" not in out + err
    assert '"background": -' not in out
