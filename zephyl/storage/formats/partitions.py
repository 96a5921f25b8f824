"""Hive partitions: the `key=value` folders of Parquet files, read as columns of
their rows (`partitioning="hive"`), as pyarrow's dataset reader gives them.
"""

from __future__ import annotations

import os
import re
from typing import Any
from urllib.parse import unquote

import numpy as np

__all__ = ["Partitions", "partitions"]

_HIVE_NULL = "__HIVE_DEFAULT_PARTITION__"
_INTEGER = re.compile(r"[+-]?[0-9]+")


class Partitions:
    """The `key=value` folders of each file: `keys` in the order they first come,
    `fields` their columns' fields, and for file f, `index[key][f]` its value's
    position in the key's dictionary (-1 for a null)."""

    def __init__(self, keys: list[str], values: list[dict[str, str | None]]) -> None:
        import pyarrow as pa

        self.keys = keys
        self.fields: dict[str, Any] = {}
        self.dictionaries: dict[str, Any] = {}
        self.index: dict[str, list[int]] = {}
        for key in keys:
            seen = [v.get(key) for v in values]
            distinct = list(dict.fromkeys(v for v in seen if v is not None))
            # As pyarrow's dataset reader infers them: int32 where every value is one, else strings.
            numbers = all(_INTEGER.fullmatch(v) and -(2**31) <= int(v) < 2**31 for v in distinct) and distinct
            kind = pa.int32() if numbers else pa.string()
            self.dictionaries[key] = pa.array([int(v) for v in distinct] if numbers else distinct, type=kind)
            self.fields[key] = pa.field(key, pa.dictionary(pa.int32(), kind))
            self.index[key] = [-1 if v is None else distinct.index(v) for v in seen]

    def columns(self, f: int, rows: int) -> dict[str, Any]:
        """File f's partition columns, `rows` rows of its one value each."""
        import pyarrow as pa

        out = {}
        for key in self.keys:
            at = self.index[key][f]
            indices = pa.nulls(rows, pa.int32()) if at < 0 else pa.array(np.full(rows, at, dtype=np.int32))
            out[key] = pa.DictionaryArray.from_arrays(indices, self.dictionaries[key])
        return out


def partitions(path: Any, names: list[str]) -> Partitions:
    """The `key=value` folders between each file and the folder the files are read from:
    where a pattern starts matching, or the folder all the files share."""
    split = [name.replace(os.sep, "/").split("/")[:-1] for name in names]
    if isinstance(path, (str, os.PathLike)) and set("*?[") & set(os.fspath(path)):
        pattern = os.fspath(path).replace(os.sep, "/")
        base = len(pattern[: min(pattern.index(c) for c in "*?[" if c in pattern)].split("/")) - 1
    else:
        base = 0
        while all(len(s) > base and s[base] == split[0][base] for s in split):
            base += 1
    keys: list[str] = []
    values: list[dict[str, str | None]] = []
    for folders in split:
        mine: dict[str, str | None] = {}
        for folder in folders[base:]:
            key, equals, value = folder.partition("=")
            if equals and key:
                key, value = unquote(key), unquote(value)
                mine[key] = None if value == _HIVE_NULL else value
                if key not in keys:
                    keys.append(key)
        values.append(mine)
    return Partitions(keys, values)
