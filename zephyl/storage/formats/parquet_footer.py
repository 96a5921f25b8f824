"""A Parquet file's footer, read at open: its Arrow schema, its row groups' rows
and where each column chunk lies (`Footer`), read with one ranged read of the
file's tail (a second when the footer is larger), the files concurrently
when they are objects (`read_footers`).
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from typing import Any

import numpy as np

from zephyl.storage.formats.arrays import parse_all, read_bytes
from zephyl.storage.io.files import RangeReader

__all__ = ["TAIL_BYTES", "Footer", "leaf_count", "read_footers"]

_MAGIC = b"PAR1"
_ENCRYPTED = b"PARE"
# The tail read at open: most footers fit (a few KiB for tens of columns and
# row groups), so a file opens in one request; a larger one takes a second.
TAIL_BYTES = 64 << 10


def leaf_count(kind: Any) -> int:
    """The Parquet leaf columns an Arrow type is stored as."""
    import pyarrow as pa

    t = pa.types
    if isinstance(kind, pa.ExtensionType):
        return leaf_count(kind.storage_type)
    if t.is_struct(kind):
        return sum(leaf_count(kind.field(i).type) for i in range(kind.num_fields))
    if t.is_map(kind):
        return leaf_count(kind.key_type) + leaf_count(kind.item_type)
    if t.is_list(kind) or t.is_large_list(kind) or t.is_fixed_size_list(kind) or t.is_list_view(kind):
        return leaf_count(kind.value_type)
    if t.is_large_list_view(kind):
        return leaf_count(kind.value_type)
    if t.is_dictionary(kind):
        return leaf_count(kind.value_type)
    return 1


class Footer:
    """One file's footer: its Arrow schema, its row groups' rows, and where each column chunk lies.

    `lo[g, j]`, `hi[g, j]`: the bytes of leaf column j of row group g."""

    def __init__(self, reader: RangeReader, metadata: Any, schema: Any) -> None:
        self.reader, self.metadata, self.schema = reader, metadata, schema
        groups, columns = metadata.num_row_groups, metadata.num_columns
        self.rows = np.array([metadata.row_group(g).num_rows for g in range(groups)], dtype=np.int64)
        self.lo = np.zeros((groups, columns), dtype=np.int64)
        self.hi = np.zeros((groups, columns), dtype=np.int64)
        for g in range(groups):
            group = metadata.row_group(g)
            for j in range(columns):
                chunk = group.column(j)
                start = chunk.data_page_offset
                dictionary = chunk.dictionary_page_offset if chunk.has_dictionary_page else None
                if dictionary is not None and 0 < dictionary < start:
                    start = dictionary
                self.lo[g, j], self.hi[g, j] = start, start + chunk.total_compressed_size

    def leaves_of(self, fields: Sequence[int]) -> np.ndarray | None:
        """The leaf columns (ascending) holding the top-level fields at positions `fields`;
        None if the footer's columns cannot be matched to the schema's fields."""
        counts = [leaf_count(field.type) for field in self.schema]
        if sum(counts) != self.metadata.num_columns:
            return None
        firsts = np.concatenate([[0], np.cumsum(counts)])
        paths = [self.metadata.schema.column(j).path for j in range(self.metadata.num_columns)]
        for i, field in enumerate(self.schema):
            leaves = range(int(firsts[i]), int(firsts[i + 1]))
            if not all(paths[j] == field.name or paths[j].startswith(field.name + ".") for j in leaves):
                return None
        chosen = [j for i in sorted(fields) for j in range(int(firsts[i]), int(firsts[i + 1]))]
        return np.array(chosen, dtype=np.int64)


def _read_footer(reader: RangeReader) -> Footer:
    """Read and check one file's footer: one ranged read of its tail, a second if the footer is larger."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    name, size = reader.name, reader.size
    if size < 12:
        raise ValueError(f"{name}: {size} bytes, too few for a Parquet file (not one, or cut short)")
    tail = read_bytes(reader, size - min(size, TAIL_BYTES), min(size, TAIL_BYTES))
    if tail[-4:] == _ENCRYPTED:
        raise ValueError(f"{name}: a Parquet file with an encrypted footer, which cannot be read")
    if tail[-4:] != _MAGIC:
        raise ValueError(f"{name}: not a Parquet file, or cut short (it does not end with the Parquet magic)")
    (length,) = struct.unpack_from("<I", tail, len(tail) - 8)
    if length + 12 > size:
        raise ValueError(f"{name}: its footer claims {length} bytes, the file holds {size} (cut short?)")
    footer = tail[-8 - length :] if length + 8 <= len(tail) else read_bytes(reader, size - 8 - length, length + 8)
    try:
        # The schema as pyarrow's own reader gives it (pq.read_table): the stored Arrow
        # schema where the writer left one, extension types (JSON, UUID) of the
        # Parquet logical types otherwise, and the schema's metadata kept.
        parquet = pq.ParquetFile(pa.BufferReader(pa.py_buffer(_MAGIC + footer)))
        metadata, schema = parquet.metadata, parquet.schema_arrow
    except (pa.ArrowException, OSError) as error:  # pyarrow reports corrupt metadata as OSError
        raise ValueError(f"{name}: the Parquet footer cannot be read: {error}") from None
    file = Footer(reader, metadata, schema)
    body_end = size - 8 - length
    if len(file.rows) and file.rows.min() < 0:
        raise ValueError(f"{name}: its footer lists a row group of {file.rows.min()} rows: corrupt")
    full = file.rows > 0  # an empty row group's chunks may lie anywhere, even at 0: they are never read
    if full.any() and (file.lo[full].min() < 4 or file.hi[full].max() > body_end):
        raise ValueError(
            f"{name}: its footer places column chunks at bytes [{file.lo[full].min()}, {file.hi[full].max()}); "
            f"the file's data lies in [4, {body_end}): corrupt, or cut short"
        )
    if int(file.rows.sum()) != metadata.num_rows:
        raise ValueError(
            f"{name}: its footer says {metadata.num_rows} rows, its row groups hold {int(file.rows.sum())}"
        )
    return file


def read_footers(readers: list[RangeReader]) -> list[Footer]:
    """Every file's footer, in order: concurrently when they are objects, whose every read waits on a network."""
    return list(parse_all(readers, _read_footer))
