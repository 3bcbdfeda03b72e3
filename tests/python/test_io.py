"""quandrel.io: decays from text tables and .npy arrays, FLIM stacks from .ptu, .sdt and
.npy files. Every file is written by the test itself; the FLIM files by the writers of
ptufile and sdtfile, whose round trip checks counts, bin width and times."""

import re
import sys

import numpy as np
import ptufile
import pytest
import sdtfile
from shared_data import SHARED, needs_shared

from quandrel import io

# t = [0, 0.5], f = [1, 0.25] in every good table below.
T, F = [0.0, 0.5], [1.0, 0.25]


def write(tmp_path, content, name="data.csv"):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8", newline="")
    return path


@pytest.mark.parametrize(
    ("content", "labels"),
    [
        ("t,f\n0,1\n0.5,0.25\n", ("t", "f")),
        ("0,1\n0.5,0.25\n", ("t", "f")),
        ("time;value\r\n0;1\r\n0.5;0.25\r\n", ("time", "value")),
        ("# a decay\n\ntime\tcounts\n0\t1\n\n# more\n0.5\t0.25\n", ("time", "counts")),
        ("  0   1\n0.5 \t  0.25  \n", ("t", "f")),
        ('"t (ns)","f"\n"0","1"\n"0.5","0.25"\n', ("t (ns)", "f")),
        ('"time (ns)" "photon counts"\n0 1\n0.5 0.25\n', ("time (ns)", "photon counts")),
        (' "0" , "1" \n "0.5" , "0.25"\n', ("t", "f")),
        ("0,1\n   \n0.5,0.25", ("t", "f")),
        ("\ufefft,f\n0,1\n0.5,0.25\n", ("t", "f")),
        ("0,+1e0\n5E-1,2.5e-1\n", ("t", "f")),
        ("time\n0,1\n0.5,0.25\n", ("time", "f")),
        ('"",counts\n0,1\n0.5,0.25\n', ("t", "counts")),
    ],
    ids=["header", "no-header", "semicolons-crlf", "tabs-comments-blanks", "blank-runs", "quoted",
         "quoted-header-blank-separated", "blanks-around-quotes", "blank-line-no-final-newline", "bom",
         "exponents-signs", "one-field-header", "empty-name"],
)
def test_reads_every_layout(tmp_path, content, labels):
    decay = io.read_decay(write(tmp_path, content))
    assert decay.t.tolist() == T and decay.f.tolist() == F and decay.sigma is None
    assert (decay.t_label, decay.f_label) == labels
    assert decay.t.dtype == np.float64 and decay.path == str(tmp_path / "data.csv")


def test_third_column_is_sigma(tmp_path):
    decay = io.read_decay(write(tmp_path, "t,f,sigma\n0,1,0.1\n0.5,0.25,0.05\n"), sigma_column=True)
    assert decay.t.tolist() == T and decay.f.tolist() == F and decay.sigma.tolist() == [0.1, 0.05]


@pytest.mark.parametrize(
    ("content", "sigma_column", "message"),
    [
        # A line with any number in it is data: a typo there is an error, not a header.
        ("0.0,1x\n1,2\n", False, "{path}, line 1, field 2: '1x' is not a number"),
        ("1x,2\n1,2\n", False, "{path}, line 1, field 1: '1x' is not a number"),
        ("t,f\nx,y\n", False, "{path}, line 2, field 1: 'x' is not a number"),
        ("t,f\n0,1\n1,abc\n", False, "{path}, line 3, field 2: 'abc' is not a number"),
        ("# c\n\nt,f\n0,1\n1x,2\n", False, "{path}, line 5, field 1: '1x' is not a number"),
        ("0,\n", False, "{path}, line 1, field 2: '' is not a number"),
        ("0,1_000\n", False, "{path}, line 1, field 2: '1_000' is not a number"),
        ("0,\uff11\n", False, "{path}, line 1, field 2: '\uff11' is not a number"),
        ("0,1\n0.5\n", False, "{path}, line 2: 1 field, expected 2 (t, f)"),
        ("0,1\n0.5,1,2\n", False, "{path}, line 2: 3 fields, expected 2 (t, f)"),
        ("0,1,\n", False, "{path}, line 1: 3 fields, expected 2 (t, f)"),
        ("t,f\n0,1\n", True, "{path}, line 2: 2 fields, expected 3 (t, f, sigma)"),
        ("t,f\n0.5,1\n-0.1,0.4\n", False, "{path}, line 3, field 1: negative time -0.1"),
        ("0,inf\n", False, "{path}, line 1, field 2: 'inf' is not a finite number"),
        ("0,1e999\n", False, "{path}, line 1, field 2: '1e999' is not a finite number"),
        ("nan,1\n", False, "{path}, line 1, field 1: 'nan' is not a finite number"),
        ("0,1,nan\n", True, "{path}, line 1, field 3: 'nan' is not a finite number"),
        ("0,1,0.1\n1,0.5,0\n", True, "{path}, line 2, field 3: sigma 0 is not positive"),
        ("0,1,-0.5\n", True, "{path}, line 1, field 3: sigma -0.5 is not positive"),
        # The first unusable line in file order is reported, and its first bad field.
        ("0,1\n1,inf\n-1,2\n", False, "{path}, line 2, field 2: 'inf' is not a finite number"),
        ("0,1\n-1,inf\n", False, "{path}, line 2, field 1: negative time -1"),
        ("", False, "{path}: no data rows"),
        ("t,f\n\n# nothing\n", False, "{path}: no data rows"),
        (b"0,1\n\xff\xfe,3\n", False, "{path}, line 2: not UTF-8 text"),
    ],
    ids=["typo-first-row", "typo-first-field", "second-header", "word", "typo-after-comments", "empty-field",
         "digit-separator", "fullwidth-digit", "one-field", "three-fields", "trailing-separator",
         "sigma-missing", "negative-time", "infinite", "overflow", "nan-time", "nan-sigma", "zero-sigma",
         "negative-sigma", "first-line-wins", "first-field-wins", "empty", "header-only", "not-utf8"],
)
def test_bad_tables(tmp_path, content, sigma_column, message):
    path = write(tmp_path, content)
    with pytest.raises(io.DataError, match=f"^{re.escape(message.format(path=path))}$"):
        io.read_decay(path, sigma_column=sigma_column)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp_path: tmp_path / "missing.csv", "{path}: no such file"),
        (lambda tmp_path: tmp_path / "missing.npy", "{path}: no such file"),
        (lambda tmp_path: tmp_path, "{path}: is a directory, not a data file"),
    ],
    ids=["missing-text", "missing-npy", "directory"],
)
def test_unreadable_paths(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(io.DataError, match=f"^{re.escape(message.format(path=path))}$"):
        io.read_decay(path)


def test_data_error_is_value_error():
    assert issubclass(io.DataError, ValueError)


@pytest.mark.parametrize(
    ("array", "sigma_column"),
    [
        (np.array([T, F]).T, False),
        (np.array([[0, 1], [1, 3]], dtype=np.int32), False),
        (np.array([T, F, [0.1, 0.05]]).T, True),
    ],
    ids=["float", "int", "three-columns"],
)
def test_npy_decays(tmp_path, array, sigma_column):
    path = tmp_path / "data.npy"
    np.save(path, array)
    decay = io.read_decay(path, sigma_column=sigma_column)
    assert decay.t.tolist() == array[:, 0].tolist() and decay.f.tolist() == array[:, 1].tolist()
    assert (decay.sigma is None) == (not sigma_column)
    assert decay.t.dtype == np.float64 and (decay.t_label, decay.f_label) == ("t", "f")


@pytest.mark.parametrize(
    ("array", "sigma_column", "message"),
    [
        (np.zeros((2, 5)), False, "{path}: array of shape (2, 5), expected (n, 2) with one row per sample (t, f) "
         "(transpose it)"),
        (np.zeros((5, 3)), False, "{path}: array of shape (5, 3), expected (n, 2) with one row per sample (t, f)"),
        (np.zeros((5, 2)), True, "{path}: array of shape (5, 2), expected (n, 3) with one row per sample "
         "(t, f, sigma)"),
        (np.zeros(4), False, "{path}: array of shape (4,), expected (n, 2) with one row per sample (t, f)"),
        (np.zeros((0, 2)), False, "{path}: no data rows"),
        (np.zeros((3, 2), dtype=complex), False, "{path}: array of complex128, expected real numbers"),
        (np.array([[0, 1], [1, 2], [2, np.nan]]), False, "{path}, row 3, column 2: 'nan' is not a finite number"),
        (np.array([[0, 1], [-0.5, 2]]), False, "{path}, row 2, column 1: negative time -0.5"),
        (np.array([[0, 1, 0.0]]), True, "{path}, row 1, column 3: sigma 0.0 is not positive"),
    ],
    ids=["transposed", "three-columns", "two-for-three", "one-dimensional", "empty", "complex", "nan",
         "negative-time", "zero-sigma"],
)
def test_bad_npy_decays(tmp_path, array, sigma_column, message):
    path = tmp_path / "data.npy"
    np.save(path, array)
    with pytest.raises(io.DataError, match=f"^{re.escape(message.format(path=path))}$"):
        io.read_decay(path, sigma_column=sigma_column)


@pytest.mark.parametrize(
    "content",
    [b"0,1\n0.5,0.25\n", np.array([object()], dtype=object)],
    ids=["text", "pickled-objects"],
)
def test_npy_that_numpy_cannot_load(tmp_path, content):
    path = tmp_path / "data.npy"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        np.save(path, content, allow_pickle=True)
    with pytest.raises(io.DataError, match=f"^{re.escape(str(path))}: not a readable .npy file \\(.+\\)$"):
        io.read_decay(path)


def test_npz_archive_under_npy_name(tmp_path):
    path = tmp_path / "data.npy"
    with open(path, "wb") as stream:
        np.savez(stream, t=np.zeros(3), f=np.ones(3))
    with pytest.raises(io.DataError, match=f"^{re.escape(str(path))}: an .npz archive, not a .npy file$"):
        io.read_decay(path)


def test_million_rows(tmp_path):
    # Values with fractional parts, written by Python's shortest repr: the parse must
    # return them bit for bit, and an error after them must still name its line.
    k = np.arange(10**6)
    t, f = k / 4, k % 1000 / 8
    path = tmp_path / "big.csv"
    path.write_text("time,counts\n" + "".join(f"{a},{b}\n" for a, b in zip(t.tolist(), f.tolist())))
    decay = io.read_decay(path)
    assert np.array_equal(decay.t, t) and np.array_equal(decay.f, f)
    assert (decay.t_label, decay.f_label) == ("time", "counts")
    with open(path, "a", encoding="utf-8") as stream:
        stream.write("1,2\n3,-\n")
    with pytest.raises(io.DataError, match=f"^{re.escape(str(path))}, line 1000003, field 2: '-' is not a number$"):
        io.read_decay(path)


def test_long_table_with_spellings_only_the_line_pass_takes(tmp_path):
    # 25 000 rows, one of them with blanks around quoted fields and one comment line,
    # both past the first 10 000 lines: NumPy refuses the table, the chunks it
    # parses are kept and the refused one is read line by line, all in order.
    rows = [f"{k},{k / 8}" for k in range(25_000)]
    rows[12_345] = ' "12345" , "1543.125" '
    rows.insert(20_000, "# detector gain changed")
    path = write(tmp_path, "\n".join(rows) + "\n")
    decay = io.read_decay(path)
    assert np.array_equal(decay.t, np.arange(25_000)) and np.array_equal(decay.f, np.arange(25_000) / 8)


# FLIM stacks ---------------------------------------------------------------------

@pytest.fixture
def stack():
    # Two frames of a 3 × 4 image, two channels, 16 bins; every bin holds at least one
    # photon, so the decoded histogram keeps all 16.
    rng = np.random.default_rng(5)
    return (rng.poisson(3.0, size=(2, 3, 4, 2, 16)) + 1).astype(np.uint16)


@pytest.fixture
def ptu_path(tmp_path, stack):
    path = tmp_path / "stack.ptu"
    # 40 MHz laser (25 ns period), 250 ps bins.
    ptufile.imwrite(path, stack, 25e-9, 250e-12, dims="TYXCH")
    return path


def test_ptu_round_trip(ptu_path, stack):
    flim = io.read_flim(ptu_path, channel=1)
    assert flim.counts.dtype == np.uint32 and flim.counts.shape == (3, 4, 16)
    assert np.array_equal(flim.counts, stack[:, :, :, 1, :].sum(axis=0))
    assert flim.bin_width == pytest.approx(0.25, rel=1e-12)
    np.testing.assert_allclose(flim.times, 0.25 * np.arange(16), rtol=1e-12)
    assert flim.metadata["format"] == "ptu" and flim.metadata["frames"] == 2 and flim.metadata["channels"] == 2
    assert flim.metadata["sync_period"] == pytest.approx(25.0, rel=1e-12)
    one = io.read_flim(ptu_path, channel=0, frame=1)
    assert np.array_equal(one.counts, stack[1, :, :, 0, :])


def test_ptu_single_channel_needs_no_choice(tmp_path, stack):
    path = tmp_path / "one.ptu"
    ptufile.imwrite(path, np.ascontiguousarray(stack[0, :, :, 0, :]), 25e-9, 250e-12)
    assert np.array_equal(io.read_flim(path).counts, stack[0, :, :, 0, :])


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, "{path}: 2 channels; choose one with channel=0..1"),
        ({"channel": 2}, "{path}: no channel 2; the file has channels 0..1"),
        ({"channel": 0, "frame": 2}, "{path}: no frame 2; the file has frames 0..1"),
    ],
    ids=["channel-omitted", "channel-out-of-range", "frame-out-of-range"],
)
def test_ptu_bad_choice(ptu_path, kwargs, message):
    with pytest.raises(io.DataError, match=f"^{re.escape(message.format(path=ptu_path))}$"):
        io.read_flim(ptu_path, **kwargs)


def test_sdt_round_trip(tmp_path):
    rng = np.random.default_rng(6)
    counts = rng.poisson(3.0, size=(3, 5, 32)).astype(np.uint16)
    path = tmp_path / "stack.sdt"
    # 12.5 ns TAC range over 32 ADC bins: 0.390625 ns bins.
    sdtfile.sdtwrite(path, counts, 12.5e-9)
    flim = io.read_flim(path)
    assert flim.counts.dtype == np.uint32 and np.array_equal(flim.counts, counts)
    assert flim.bin_width == pytest.approx(0.390625, rel=1e-15)
    np.testing.assert_allclose(flim.times, 0.390625 * np.arange(32), rtol=1e-15)
    assert flim.metadata["format"] == "sdt" and flim.metadata["channels"] == 1


def test_npy_stack(tmp_path):
    counts = np.arange(2 * 3 * 8, dtype=np.uint16).reshape(2, 3, 8)
    path = tmp_path / "stack.npy"
    np.save(path, counts)
    flim = io.read_flim(path, bin_width=0.5)
    assert np.array_equal(flim.counts, counts) and flim.counts.dtype == np.uint16
    assert flim.bin_width == 0.5 and flim.times.tolist() == [0.5 * k for k in range(8)]
    assert flim.metadata == {"format": "npy"}


def test_npy_stack_is_mapped_and_may_be_changed_without_changing_the_file(tmp_path):
    counts = np.arange(24, dtype=np.int32).reshape(2, 3, 4)
    path = tmp_path / "stack.npy"
    np.save(path, counts)
    flim = io.read_flim(path, bin_width=1.0)
    flim.counts[0, 0, 0] = 99
    assert np.array_equal(np.load(path), counts) and flim.counts[0, 0, 0] == 99


@pytest.mark.parametrize(
    ("name", "content", "kwargs", "error", "message"),
    [
        ("stack.npy", np.zeros((2, 8)), {"bin_width": 1.0}, io.DataError,
         "{path}: array of float64 and shape (2, 8), expected real (ny, nx, bins) counts"),
        ("stack.npy", np.array([[[1.0, -1.0]]]), {"bin_width": 1.0}, io.DataError,
         "{path}: pixel (y=0, x=0), bin 1: count -1.0 is not finite and >= 0"),
        ("stack.npy", np.zeros((1, 1, 4)), {}, ValueError,
         "quandrel.io.read_flim: .npy files need a positive, finite bin_width (ns), got None"),
        ("stack.npy", np.zeros((1, 1, 4)), {"bin_width": float("nan")}, ValueError,
         "quandrel.io.read_flim: .npy files need a positive, finite bin_width (ns), got nan"),
        ("stack.npy", np.zeros((1, 1, 4)), {"bin_width": 1.0, "channel": 0}, ValueError,
         "quandrel.io.read_flim: channel does not apply to .npy files"),
        ("stack.ptu", b"PQTTTR\0\0", {"bin_width": 1.0}, ValueError,
         "quandrel.io.read_flim: bin_width applies only to .npy files (.ptu records its own)"),
        ("stack.sdt", b"", {"frame": 0}, ValueError,
         "quandrel.io.read_flim: frame applies only to .ptu files, not .sdt"),
        ("stack.ptu", b"", {"channel": "0"}, TypeError, "quandrel.io.read_flim: channel must be an int, got str"),
        ("stack.tif", b"II*\0", {}, io.DataError, "{path}: unknown FLIM format '.tif', expected .ptu, .sdt or .npy"),
        ("stack.ptu", None, {}, io.DataError, "{path}: no such file"),
        ("stack.sdt", "dir", {}, io.DataError, "{path}: is a directory, not a data file"),
    ],
    ids=["npy-two-dimensional", "npy-negative-count", "npy-no-bin-width", "npy-nan-bin-width",
         "npy-channel", "ptu-bin-width", "sdt-frame", "channel-type", "unknown-suffix", "missing", "directory"],
)
def test_bad_flim_requests(tmp_path, name, content, kwargs, error, message):
    path = tmp_path / name
    if isinstance(content, np.ndarray):
        np.save(path, content)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content == "dir":
        path.mkdir()
    with pytest.raises(error, match=f"^{re.escape(message.format(path=path))}$"):
        io.read_flim(path, **kwargs)


@pytest.mark.parametrize(
    ("name", "reader"),
    [("stack.ptu", "ptufile"), ("stack.sdt", "sdtfile")],
)
@pytest.mark.parametrize(
    "content",
    [b"hello, not a measurement\n", bytes(range(256)) * 8],
    ids=["text", "binary"],
)
def test_damaged_flim_files(tmp_path, name, reader, content):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(io.DataError, match=f"^{re.escape(str(path))}: {reader} cannot read it \\(\\w+: .+\\)$"):
        io.read_flim(path)


def test_damaged_ptu_header(ptu_path):
    # A marker bit number of 2**40: the reader would raise 2 to that power.
    text = ptu_path.read_bytes()
    tag = b"ImgHdr_LineStart".ljust(32, b"\0")
    at = text.index(tag) + 32 + 4 + 4  # name, index, type code, then the 8-byte value
    ptu_path.write_bytes(text[:at] + (2**40).to_bytes(8, "little") + text[at + 8 :])
    message = f"{ptu_path}: damaged header, ImgHdr_LineStart = {2**40}"
    with pytest.raises(io.DataError, match=f"^{re.escape(message)}$"):
        io.read_flim(ptu_path, channel=0)


@pytest.mark.parametrize(
    ("name", "module", "message"),
    [
        ("stack.ptu", "ptufile", "reading .ptu files needs the optional dependency ptufile (pip install ptufile)"),
        ("stack.sdt", "sdtfile", "reading .sdt files needs the optional dependency sdtfile (pip install sdtfile)"),
    ],
)
def test_missing_reader(tmp_path, monkeypatch, name, module, message):
    # None in sys.modules makes the import fail as for a package that is not installed.
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=f"^{re.escape(message)}$"):
        io.read_flim(tmp_path / name)


# Files as instruments write them, and files that lie ----------------------------

def patch_tag(path, tag, value):
    """Overwrite the 8-byte value of a .ptu header tag (name, index, type code, value)."""
    text = path.read_bytes()
    at = text.index(tag.encode().ljust(32, b"\0")) + 32 + 4 + 4
    path.write_bytes(text[:at] + int(value).to_bytes(8, "little", signed=True) + text[at + 8 :])


def test_ptu_bins_past_the_laser_period_are_dropped(tmp_path):
    # A 4 ns period holds 16 bins of 250 ps; the two decoded past it are filled by
    # photons of part of their width only (here by the writer, as a long TAC would).
    rng = np.random.default_rng(8)
    counts = (rng.poisson(3.0, size=(3, 4, 18)) + 1).astype(np.uint16)
    path = tmp_path / "period.ptu"
    ptufile.imwrite(path, counts, 4e-9, 250e-12)
    flim = io.read_flim(path)
    assert np.array_equal(flim.counts, counts[..., :16])
    assert flim.times.size == 16 and flim.times[-1] + flim.bin_width == pytest.approx(4.0)
    assert (flim.metadata["bins_in_period"], flim.metadata["bins_dropped"]) == (16, 2)


@pytest.fixture
def marker_timed_ptu(tmp_path, stack):
    """A .ptu image whose lines are timed by their markers alone, as instruments write
    them: without the pixel-time tag, the header's pixels per line are all that divides
    a line (3 × 4 pixels, lines of 568 laser periods)."""
    path = tmp_path / "image.ptu"
    ptufile.imwrite(path, stack, 25e-9, 250e-12, dims="TYXCH")
    path.write_bytes(path.read_bytes().replace(b"ImgHdr_TimePerPixel\0", b"ImgHdr_TimePerPixeX\0"))
    return path


@pytest.mark.parametrize(
    ("tag", "value", "message"),
    [
        ("ImgHdr_PixX", 10**6, "damaged header, ImgHdr_PixX = 1000000 pixels per line, but a line lasts 568 laser "
         "periods"),
        ("ImgHdr_PixX", 3 * 10**6, "damaged header, ImgHdr_PixX = 3000000 pixels per line, but a line lasts 568 "
         "laser periods"),
        ("ImgHdr_PixX", 0, "damaged header, ImgHdr_PixX = 0 pixels"),
        ("ImgHdr_PixX", -1, "damaged header, ImgHdr_PixX = -1 pixels"),
        ("ImgHdr_PixY", 0, "damaged header, ImgHdr_PixY = 0 pixels"),
        ("ImgHdr_PixY", 10**6, "damaged header, ImgHdr_PixY = 1000000 lines per frame, but the records mark 6 lines"),
    ],
    ids=["million-pixels-per-line", "three-million-pixels-per-line", "zero-pixels-per-line",
         "negative-pixels-per-line", "zero-lines", "million-lines"],
)
def test_ptu_header_that_lies_about_its_geometry(marker_timed_ptu, tag, value, message):
    # Refused from the header and the records, before the histogram is allocated.
    patch_tag(marker_timed_ptu, tag, value)
    with pytest.raises(io.DataError, match=f"^{re.escape(f'{marker_timed_ptu}: {message}')}$"):
        io.read_flim(marker_timed_ptu, channel=0)


def test_truncated_ptu_is_read_with_a_warning_naming_what_is_missing(ptu_path, stack):
    whole = io.read_flim(ptu_path, channel=0).counts.sum()
    announced = io.read_flim(ptu_path, channel=0).metadata["records_announced"]
    offset = ptu_path.stat().st_size - 4 * announced
    kept = announced // 2
    ptu_path.write_bytes(ptu_path.read_bytes()[: offset + 4 * kept + 3])  # and a torn record
    message = (f"{ptu_path}: truncated: {kept} of the {announced} records the header announces "
               f"({announced - kept} missing, {100 * (announced - kept) / announced:.1f} %); the histogram holds "
               "the rest")
    with pytest.warns(io.FileWarning, match=f"^{re.escape(message)}$"):
        flim = io.read_flim(ptu_path, channel=0)
    assert 0 < flim.counts.sum() < whole and flim.metadata["records_missing"] == announced - kept


def npy_header(path, shape, descr="<f8", data=b""):
    """A .npy file whose header claims `shape`, followed by `data` only."""
    with open(path, "wb") as stream:
        np.lib.format.write_array_header_1_0(stream, {"descr": descr, "fortran_order": False, "shape": shape})
        stream.write(data)
    return path


@pytest.mark.parametrize(
    ("read", "shape", "data", "message"),
    [
        (io.read_decay, (10**12, 2), bytes(64), "the header claims shape (1000000000000, 2) of float64 "
         "(16000000000000 bytes), the file holds 64 bytes of data"),
        (lambda p: io.read_flim(p, bin_width=1.0), (10**4, 10**4, 10**4), bytes(8), "the header claims shape "
         "(10000, 10000, 10000) of float64 (8000000000000 bytes), the file holds 8 bytes of data"),
        (io.read_decay, (100, 2), np.zeros((50, 2)).tobytes(), "the header claims shape (100, 2) of float64 "
         "(1600 bytes), the file holds 800 bytes of data"),
    ],
    ids=["decay-of-a-trillion-rows", "stack-of-a-trillion-cells", "half-of-the-rows"],
)
def test_npy_header_that_lies_about_its_shape(tmp_path, read, shape, data, message):
    path = npy_header(tmp_path / "lie.npy", shape, data=data)
    with pytest.raises(io.DataError, match=f"^{re.escape(f'{path}: {message}')}$"):
        read(path)


def test_float16_stack_is_summed_without_overflow(tmp_path):
    # 16 bins of 60 000 counts: representable in float16, their sum (960 000) is not.
    counts = np.full((2, 2, 16), 60_000, dtype=np.float16)
    path = tmp_path / "half.npy"
    np.save(path, counts)
    flim = io.read_flim(path, bin_width=0.25)
    assert flim.counts.dtype == np.float64 and flim.counts.sum(axis=-1).tolist() == [[960_000.0] * 2] * 2


def test_sdt_tac_range_is_the_span_of_the_bins(tmp_path):
    # A 12.5 ns TAC range at gain 4: the 32 bins span 3.125 ns.
    counts = np.random.default_rng(9).poisson(3.0, size=(2, 3, 32)).astype(np.uint16)
    path = tmp_path / "gain.sdt"
    sdtfile.sdtwrite(path, counts, 12.5e-9, tac_g=4)
    flim = io.read_flim(path)
    assert flim.bin_width == pytest.approx(3.125 / 32, rel=1e-15)
    assert flim.metadata["tac_range"] == pytest.approx(32 * flim.bin_width, rel=1e-15)
    assert (flim.metadata["tac_setting"], flim.metadata["tac_gain"], flim.metadata["adc_bins"]) == (12.5, 4, 32)


def test_flim_file_read_as_one_pooled_decay(ptu_path, stack):
    decay = io.read_decay(ptu_path, channel=1, frame=0)
    assert decay.f.tolist() == stack[0, :, :, 1, :].sum(axis=(0, 1)).tolist()
    np.testing.assert_allclose(decay.t, 0.25 * np.arange(16), rtol=1e-12)
    assert decay.counts and decay.sigma is None and (decay.t_label, decay.f_label) == ("t (ns)", "counts")
    assert decay.metadata["channel"] == 1 and decay.metadata["frame"] == 0


@pytest.mark.parametrize(
    ("name", "kwargs", "message"),
    [
        ("stack.ptu", {"sigma_column": True},
         "quandrel.io.read_decay: sigma_column does not apply to FLIM files (they hold counts)"),
        ("data.csv", {"channel": 0}, "quandrel.io.read_decay: channel applies only to .ptu and .sdt files"),
        ("data.npy", {"frame": 1}, "quandrel.io.read_decay: frame applies only to .ptu and .sdt files"),
    ],
    ids=["sigma-of-counts", "channel-of-a-table", "frame-of-an-array"],
)
def test_read_decay_options_that_do_not_apply(tmp_path, name, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        io.read_decay(tmp_path / name, **kwargs)


@needs_shared
def test_shared_point_measurement_is_one_decay_per_channel():
    path = SHARED / "ptu" / "hydraharp_point_t3.ptu"
    flim = io.read_flim(path, channel=0)
    # Every photon of channel 0 (48 001, as the records hold them), not the 28 of
    # the first millisecond slices a point measurement's frames would give.
    assert flim.counts.shape == (1, 1, 3125) and flim.counts.sum() == 48_001
    assert flim.metadata["point"] and flim.bin_width == pytest.approx(0.128, rel=1e-8)
    decay = io.read_decay(path, channel=1)
    assert decay.f.sum() == 46_559 and decay.t.size == 3125
    with pytest.raises(io.DataError, match="a point measurement has no frames to choose$"):
        io.read_flim(path, channel=0, frame=0)


@needs_shared
def test_shared_image_drops_the_bin_past_the_period_and_refuses_its_lying_copies(tmp_path):
    source = SHARED / "ptu" / "hazelnut_z2.ptu"
    flim = io.read_flim(source)
    # 12.817 ns / 0.09697 ns = 132.2: bin 132 is past the period.
    assert flim.counts.shape == (256, 256, 132) and flim.metadata["bins_dropped"] == 1
    for value in (10**6, 3 * 10**6):
        copy = tmp_path / f"pix{value}.ptu"
        copy.write_bytes(source.read_bytes())
        patch_tag(copy, "ImgHdr_PixX", value)
        with pytest.raises(io.DataError, match=f"ImgHdr_PixX = {value} pixels per line, but a line lasts 126464 "):
            io.read_flim(copy)


@needs_shared
def test_shared_sdt_files_bins_and_irf():
    image = io.read_flim(SHARED / "pytcspc" / "SDT_c01.sdt", channel=1)
    assert image.counts.shape == (512, 512, 256) and image.bin_width == pytest.approx(0.046839, rel=1e-5)
    assert image.metadata["tac_range"] == pytest.approx(256 * image.bin_width, rel=1e-12)
    irf = io.read_decay(SHARED / "pytcspc" / "IRF.sdt", channel=1)
    assert irf.t.size == 4096 and irf.counts and 16 * (irf.t[1] - irf.t[0]) == pytest.approx(image.bin_width)
