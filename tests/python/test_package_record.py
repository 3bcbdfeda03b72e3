"""What a measured record holds besides its decay: bins at its edges the instrument did
not record, found in the counts and named with where the window should end."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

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


# Decays over 132 bins of 0.1 (as the hazelnut image's), in counts per bin, each with
# whether a partly recorded edge bin (scaled by 0.3) can be told from the counts beside
# it: not where they are a few counts, nor beside the excitation's rise or fall.
TAU_T = 0.1 * np.arange(132)


def _excited(tau, peak_at, amplitude, background, width=0.1):
    """A decay excited at `peak_at` through a Gaussian pulse (sd `width`) convolved with
    it, over a background: it rises, peaks and falls."""
    pulse = np.exp(-0.5 * ((TAU_T - peak_at) / width) ** 2)
    decay = np.convolve(pulse, np.exp(-TAU_T / tau))[: TAU_T.size]
    return amplitude * decay / decay.max() + background


DECAYS = [
    # id, mean counts, partial last bin detectable, partial first bin detectable
    ("slow, bright", 3e4 * np.exp(-TAU_T / 2.5) + 100.0, True, True),
    ("longer than the record", 2e3 * np.exp(-TAU_T / 50.0) + 10.0, True, True),
    ("fast, bright background", 3e5 * np.exp(-TAU_T / 0.3) + 200.0, True, True),
    ("two decays", 2e4 * np.exp(-TAU_T / 0.4) + 2e4 * np.exp(-TAU_T / 3.0) + 20.0, True, True),
    ("fast, falling to its last counts", 3e5 * np.exp(-TAU_T / 0.3) + 1.0, False, True),
    # Its tail ends in zeros of its own, beside bins that still fall steeply.
    ("fast, fading to nothing", 3e5 * np.exp(-TAU_T / 0.3), False, True),
    ("slow, dim", 30.0 * np.exp(-TAU_T / 2.5) + 1.0, False, False),
    ("fast, dim", 30.0 * np.exp(-TAU_T / 0.3) + 0.5, False, False),
    ("excited, then a decay", _excited(2.5, 3.0, 3e4, 100.0), True, True),
    ("excited in the first bins", _excited(2.5, 1.0, 3e4, 100.0), True, False),
    ("excited at the end", _excited(0.3, 12.4, 3e5, 300.0), False, True),
    ("rising from the first bin", _excited(2.5, 2.0, 3e4, 0.0, width=0.6), True, False),
]


@pytest.mark.parametrize(("mean", "last_told", "first_told"), [d[1:] for d in DECAYS], ids=[d[0] for d in DECAYS])
def test_a_partly_recorded_edge_bin_is_told_from_the_decay(mean, last_told, first_told):
    # Over 40 draws of Poisson counts: a decay as recorded is never cut; the same with
    # its last (or first) bin at 0.3 of its count is cut by that bin alone, in all but
    # a few draws where the counts beside it can tell (a decay whose neighbours bend
    # down by noise goes unjudged in 0.3 % of draws).
    rng = np.random.default_rng(7)
    n = mean.size
    told = {"last": 0, "first": 0}
    for _ in range(40):
        f = rng.poisson(mean).astype(float)
        assert recorded_bins(f) is None
        for edge, index, cut in (("last", -1, (0, n - 2)), ("first", 0, (1, n - 1))):
            partial = f.copy()
            partial[index] = np.round(0.3 * f[index])
            edges = recorded_bins(partial)
            assert edges in (None, cut)
            told[edge] += edges is not None
    assert told["last"] >= 38 or not last_told
    assert told["first"] >= 38 or not first_told


@given(
    n=st.integers(0, 300),
    amplitude=st.sampled_from([0.0, 1.0, 30.0, 1e4, 1e12]),
    rate=st.floats(0.0, 5.0),
    background=st.sampled_from([0.0, 0.2, 5.0, 1e9]),
    zeros=st.tuples(st.integers(0, 40), st.integers(0, 40)),
    edges=st.tuples(st.floats(0.0, 2.0), st.floats(0.0, 2.0)),
    spike=st.sampled_from([None, 0, 1, 2, -3, -2, -1]),
    seed=st.integers(0, 2**16),
)
def test_any_counts_give_edges_inside_the_record_without_numpy_warnings(
    n, amplitude, rate, background, zeros, edges, spike, seed
):
    # Decays of any brightness and speed, runs of zeros, edge bins scaled by 0..2, a spike
    # beside an edge; under filterwarnings=error a NumPy warning fails the example.
    k = np.arange(n, dtype=np.float64)
    f = np.random.default_rng(seed).poisson(amplitude * np.exp(-rate * k) + background).astype(np.float64)
    if n:
        f[: zeros[0]] = 0.0
        f[n - min(zeros[1], n) :] = 0.0
        f[0] *= edges[0]
        f[-1] = np.round(f[-1] * edges[1])
        if spike is not None and abs(spike) < n:
            f[spike] += 1e6
    cut = recorded_bins(f)
    assert cut is None or 0 <= cut[0] <= cut[1] < n
    notes = unrecorded_notes(0.1 * k, f)
    assert len(notes) == (0 if cut is None else (cut[0] > 0) + (cut[1] < n - 1))


def _partial(f, index):
    """f with bin `index` at 0.3 of its count (recorded during 30 % of its width)."""
    f = f.copy()
    f[index] = np.round(0.3 * f[index])
    return f


@pytest.mark.parametrize(
    ("f", "note"),
    [
        pytest.param(
            _cut(counts(50.0), last=179),
            "the counts at t > 8.95 were not recorded (a run of zeros, or an edge bin filled in part, beside about "
            f"{np.mean(counts(50.0)[172:180]):.3g} counts a bin): end the window with t_range=(..., 8.95)",
            id="trailing zeros",
        ),
        pytest.param(
            _partial(counts(200.0), -1),
            "the last bin (t = 9.95) holds 65 counts where the bins before it predict at least 207: it was recorded "
            "only in part; end the window with t_range=(..., 9.9)",
            id="partial last bin",
        ),
        pytest.param(
            _partial(counts(200.0), 0),
            "the first bin (t = 0) holds 666 counts where the bins after it predict at least 2.22e+03: it was "
            "recorded only in part; start the window with t_range=(0.05, ...)",
            id="partial first bin",
        ),
    ],
)
def test_notes_give_the_window_and_need_a_time_axis(f, note):
    # The floors of the partial bins are the decay's means there within their noise:
    # 2000 e^(-9.95/1.5) + 200 = 202.6 and 2000 + 200 (one decay: the floor is exact).
    assert unrecorded_notes(T, f) == [note]
    assert unrecorded_notes(T[::-1], f) == []


@pytest.mark.parametrize(
    ("f", "window"),
    [
        pytest.param(_cut(counts(50.0), last=179), (None, 8.95), id="trailing zeros"),
        pytest.param(_partial(counts(200.0), -1), (None, 9.9), id="partial last bin"),
    ],
)
def test_a_fit_of_counts_names_the_bins_and_the_window_without_them_is_clean(f, window):
    with pytest.warns(qd.FitWarning) as record:
        qd.fit(T, f, noise="poisson", background=True)
    assert any(f"end the window with t_range=(..., {window[1]:g})" in str(w.message) for w in record)
    clean = qd.fit(T, f, noise="poisson", background=True, t_range=window)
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


@needs_shared
@pytest.mark.parametrize("command", ["fit", "distribution"])
def test_the_hazelnut_image_s_partial_last_bin_is_named_in_the_options_spelling(capsys, command):
    # hazelnut_z2.ptu, all pixels summed: the converter's range ends inside the last bin,
    # which holds 36 photons beside about 120. Fitted with it, the background comes out
    # negative (-22 in fit, -363 in distribution); without it, positive.
    data = str(SHARED / "ptu" / "hazelnut_z2.ptu")
    status, out, err = run(capsys, command, data, "--t-min", "1.3", "--background")
    assert status == 0, err
    assert "the last bin (t = 12.703) holds 36 counts" in out
    assert "end the window with --t-max 12.6061" in out and "t_range" not in out
    status, out, err = run(capsys, command, data, "--t-min", "1.3", "--t-max", "12.6061", "--background", "--json")
    assert status == 0, err
    assert "recorded only in part" not in out + err
    assert '"background": -' not in out
