"""Pickling of the three record classes of `_quandrel`.

The extension's records hold their fields in a native struct and carry no pickle
support of their own, so components and configurations could not cross a process
boundary. Reducers registered with `copyreg` rebuild a record from its class and its
field values; `_quandrel` itself is left untouched. `copy.copy` and `copy.deepcopy`
use the same reducers.
"""

import copyreg
from typing import Any

import _quandrel as _q

Record = _q.TransformConfig | _q.DecomposeConfig | _q.ExponentialComponent
RECORD_CLASSES: tuple[type[Record], ...] = (_q.TransformConfig, _q.DecomposeConfig, _q.ExponentialComponent)


def fields(cls: type[Record]) -> tuple[str, ...]:
    """The record's field names in their declared order (its data attributes)."""
    return tuple(name for name, value in vars(cls).items() if isinstance(value, property))


def _restore(cls: type[Record], state: tuple[tuple[str, Any], ...]) -> Record:
    record = cls()
    for name, value in state:
        setattr(record, name, value)
    return record


def _reduce(record: Record) -> tuple[Any, ...]:
    cls = type(record)
    return _restore, (cls, tuple((name, getattr(record, name)) for name in fields(cls)))


def register() -> None:
    for cls in RECORD_CLASSES:
        copyreg.pickle(cls, _reduce)
