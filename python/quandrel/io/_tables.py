"""Decays in text tables and `.npy` arrays (`read_decay`).

Text tables hold one sample a line: t, f (and σ with ``sigma_column=True``),
separated by commas, semicolons, tabs or other white space; any field may be quoted
with ``"``. Blank lines and lines starting with ``#`` are skipped; the file is UTF-8,
optionally with a byte-order mark. The first remaining line is a header if none of its
fields is a number, and then names the columns; a line with any number in it is data,
so a typo in the first row is reported rather than taken for a header. Times must not
be negative, every value must be finite and every σ positive.
"""

import csv
import dataclasses
import math
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._common import DataError, access_error, load_npy

FloatArray = npt.NDArray[np.float64]


@dataclasses.dataclass(frozen=True, eq=False)
class Decay:
    """One measured decay as read by `read_decay`.

    `t` and `f` are float64 arrays of equal length in file order; `sigma` the
    standard deviations of `f` (all positive) or None when the file has none;
    `t_label`, `f_label` the header's names of the first two columns ("t" and "f"
    without a header); `path` the file as given. From a FLIM file, `t` are the starts
    of the bins (ns), `f` the photon counts summed over every pixel, `counts` is True
    and `metadata` is that of `read_flim` (empty for tables).
    """

    t: FloatArray
    f: FloatArray
    sigma: FloatArray | None
    t_label: str
    f_label: str
    path: str
    counts: bool = False
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)


def read_decay(
    path: str | os.PathLike[str],
    *,
    sigma_column: bool = False,
    channel: int | None = None,
    frame: int | None = None,
) -> Decay:
    """The decay in a text table, a `.npy` file, or a FLIM file.

    Text: two columns t, f, or three t, f, σ with ``sigma_column=True`` (see the
    module documentation for separators, comments and the header rule).
    `.npy`: an array of shape (n, 2), or (n, 3) with ``sigma_column=True``, one row
    per sample; the transposed layout (2, n) is refused rather than guessed, since
    (2, 2) and (3, 3) arrays would be ambiguous. Errors in an array name its row and
    column, counted from 1.
    `.ptu`, `.sdt`: the histogram of a point measurement (or of an IRF), or of an
    image with its pixels summed (the pooled decay), read by `read_flim` with
    `channel` and `frame`, which apply to these files only.
    """
    name = os.fspath(path)
    if name.lower().endswith((".ptu", ".sdt")):
        if sigma_column:
            raise ValueError("quandrel.io.read_decay: sigma_column does not apply to FLIM files (they hold counts)")
        return _pooled(name, channel, frame)
    for what, value in (("channel", channel), ("frame", frame)):
        if value is not None:
            raise ValueError(f"quandrel.io.read_decay: {what} applies only to .ptu and .sdt files")
    columns = 3 if sigma_column else 2
    if name.lower().endswith(".npy"):
        table = _array_table(name, columns)
        labels = ("t", "f")
    else:
        labels, table = _text_table(name, _read_text(name), columns)
    return Decay(
        t=table[:, 0].copy(),
        f=table[:, 1].copy(),
        sigma=table[:, 2].copy() if sigma_column else None,
        t_label=labels[0],
        f_label=labels[1],
        path=name,
    )


def _pooled(name: str, channel: int | None, frame: int | None) -> Decay:
    """The photons of every pixel of a FLIM file in one decay."""
    from ._flim import read_flim

    flim = read_flim(name, channel=channel, frame=frame)
    f = flim.counts.sum(axis=(0, 1), dtype=np.float64)
    return Decay(
        t=flim.times, f=f, sigma=None, t_label="t (ns)", f_label="counts", path=name, counts=True,
        metadata=flim.metadata,
    )


def _column_names(columns: int) -> str:
    return "t, f, sigma" if columns == 3 else "t, f"


def _read_text(name: str) -> str:
    try:
        with open(name, "rb") as stream:
            raw = stream.read()
    except OSError as exc:
        raise access_error(name, exc) from None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = raw[: exc.start].count(b"\n") + 1
        raise DataError(f"{name}, line {line}: not UTF-8 text") from None


def _is_content(line: str) -> bool:
    stripped = line.strip()
    return bool(stripped) and not stripped.startswith("#")


def _separator(line: str) -> str | None:
    """Comma if the line has one, else semicolon, else white space (None)."""
    return "," if "," in line else ";" if ";" in line else None


def _split(line: str, sep: str | None) -> list[str]:
    """The fields of a line, quotes removed, surrounding blanks stripped."""
    if '"' not in line:  # the common case, without csv's per-call cost
        return line.split() if sep is None else [field.strip() for field in line.split(sep)]
    line = line.strip()
    if sep is None:
        # csv knows one delimiter character; runs of blanks collapse through
        # skipinitialspace once tabs are blanks.
        line = line.replace("\t", " ")
    row = next(csv.reader([line], delimiter=sep or " ", quotechar='"', skipinitialspace=True), [])
    return [field.strip() for field in row]


def _number(field: str) -> float | None:
    # Python's float() also takes digit separators and non-ASCII digits, which NumPy's
    # parser refuses; both must agree on what a number is.
    if not field.isascii() or "_" in field:
        return None
    try:
        return float(field)
    except ValueError:
        return None


def _value_problem(column: int, x: float, text: str) -> str | None:
    """Why a parsed value cannot be used in its column (0 t, 1 f, 2 σ), or None."""
    if not math.isfinite(x):
        return f"{text!r} is not a finite number"
    if column == 0 and x < 0:
        return f"negative time {text}"
    if column == 2 and x <= 0:
        return f"sigma {text} is not positive"
    return None


def _usable(table: FloatArray) -> bool:
    """Whether every value passes `_value_problem`, checked on whole columns."""
    ok = bool(np.isfinite(table).all()) and bool((table[:, 0] >= 0).all())
    return ok and (table.shape[1] < 3 or bool((table[:, 2] > 0).all()))


def _text_table(name: str, text: str, columns: int) -> tuple[tuple[str, str], FloatArray]:
    """The header's labels and the (n, columns) values of a text table."""
    lines = text.split("\n")
    first = next((i for i, line in enumerate(lines) if _is_content(line)), len(lines))
    labels = ("t", "f")
    start = first
    if first < len(lines):
        fields = _split(lines[first], _separator(lines[first]))
        if all(_number(field) is None for field in fields):
            names = [*fields, "", ""]  # a missing or empty name keeps its default
            labels = (names[0] or "t", names[1] or "f")
            start = first + 1
    # NumPy skips empty lines itself; comment lines are removed only when there are
    # any, since filtering a million lines costs as much as a third of the parse.
    body = lines[start:]
    if "#" in text:
        body = [line for line in body if _is_content(line)]
    data_line = next((line for line in body if _is_content(line)), None)
    if data_line is None:
        raise DataError(f"{name}: no data rows")
    sep = _separator(data_line)
    table = _parse_fast(body, sep, columns)
    if table is None:
        # NumPy says only that something is wrong; the row-by-row pass finds where,
        # and returns the values itself for spellings only it accepts (blanks around
        # quoted fields).
        table = _parse_rows(name, lines, start, sep, columns)
    return labels, table


def _parse_fast(body: Sequence[str], sep: str | None, columns: int) -> FloatArray | None:
    """The values of the data lines by NumPy's parser, or None if any is unusable."""
    try:
        table = np.loadtxt(body, dtype=np.float64, delimiter=sep, quotechar='"', comments=None, ndmin=2)
    except ValueError:
        return None
    if table.shape[1] != columns or not _usable(table):
        return None
    return table


# Lines per chunk when a table NumPy refused is searched for its first bad line.
_CHUNK_LINES = 10_000


def _parse_rows(name: str, lines: Sequence[str], start: int, sep: str | None, columns: int) -> FloatArray:
    """The values of lines[start:], or DataError at the first unusable line and field.

    Chunks NumPy parses cleanly are kept; a chunk it refuses is gone through line by
    line, which finds the exact place of an error, or takes the spellings only that
    pass accepts (blanks around quoted fields). An error at the end of a million lines
    is so found in about the time of one NumPy parse.
    """
    tables = [np.empty((0, columns))]
    for first in range(start, len(lines), _CHUNK_LINES):
        chunk = lines[first : first + _CHUNK_LINES]
        if not any(_is_content(line) for line in chunk):
            continue
        table = _parse_fast(chunk, sep, columns)
        tables.append(_parse_exact(name, chunk, first + 1, sep, columns) if table is None else table)
    return np.concatenate(tables)


def _parse_exact(name: str, lines: Sequence[str], first: int, sep: str | None, columns: int) -> FloatArray:
    """The values line by line (the first is line `first` of the file), or DataError."""
    rows: list[list[float]] = []
    for number, line in enumerate(lines, start=first):
        if not _is_content(line):
            continue
        fields = _split(line, sep)
        where = f"{name}, line {number}"
        if len(fields) != columns:
            count = "1 field" if len(fields) == 1 else f"{len(fields)} fields"
            raise DataError(f"{where}: {count}, expected {columns} ({_column_names(columns)})")
        row = []
        for column, field in enumerate(fields):
            x = _number(field)
            problem = f"{field!r} is not a number" if x is None else _value_problem(column, x, field)
            if problem is not None:
                raise DataError(f"{where}, field {column + 1}: {problem}")
            assert x is not None
            row.append(x)
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(-1, columns)


def _array_table(name: str, columns: int) -> FloatArray:
    """The (n, columns) values of a .npy file, or DataError at the first bad row."""
    array = load_npy(name)
    if array.dtype.kind not in "iuf":
        raise DataError(f"{name}: array of {array.dtype}, expected real numbers")
    if array.ndim != 2 or array.shape[1] != columns:
        hint = " (transpose it)" if array.ndim == 2 and array.shape[0] == columns else ""
        raise DataError(
            f"{name}: array of shape {array.shape}, expected (n, {columns}) "
            f"with one row per sample ({_column_names(columns)}){hint}"
        )
    if array.shape[0] == 0:
        raise DataError(f"{name}: no data rows")
    table = array.astype(np.float64)
    if not _usable(table):
        for row_index, row in enumerate(table):
            for column, x in enumerate(row.tolist()):
                problem = _value_problem(column, x, repr(x))
                if problem is not None:
                    raise DataError(f"{name}, row {row_index + 1}, column {column + 1}: {problem}")
    return table
