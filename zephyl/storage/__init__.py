"""Read records from storage in a ZEPHYLShuffle order, one whole block at a time.

Sources give records by position:

    RecordFile(path, record_size, *, offset=0, stride=None, dtype="u1")   fixed-size records of raw files
    NpyFile(path)                                                      the rows of .npy arrays
    ArrowFile(path)                                                    the rows of Arrow IPC files or streams
    ParquetFile(path, *, columns=None)                                 the rows of Parquet files, by row group

where `path` is a path, a glob pattern (its matches sorted by name), a URL of
an object store, a range reader, or a list of them: many files read as one
source, their records numbered in order. `BlockLoader(source, sampler)`
follows `sampler.windows()`: it reads each window's blocks with one read per
block in background threads, then hands out the window's records (or batches
of them) in the sampler's order.

The source contract (`Source`): any object with `__len__` (the number of
records) and `read(start, count)` (records [start, start + count) as a numpy
array of `count` rows or a pyarrow Table of `count` rows; IndexError for a
range beyond the records) can feed a BlockLoader. `read` is called from the
loader's threads, several at a time, so it must be safe to call concurrently
(a positioned read, as `os.pread`, is). A source may also give `unit_starts`
(the first record of each of its files or record batches) and `abilities`, an
`Abilities` value: the reads to keep in flight, whether reads wait on a
network or go past the page cache, a hint of reads to come, and, for an
`ArraySource` (`dtype`, `record_shape`, `empty(count)`, `read_into(start,
out)`), reads straight into the loader's arrays, many blocks per call
(`read_blocks`) where it can. RecordFile, NpyFile,
ArrowFile and ParquetFile give both.

Sources read bytes through range readers (`RangeReader`: `name`, `size`,
`remote`, `read_into(offset, out)`, `close()`), `LocalFile` for local files.
Sources and range readers pickle as their locations and options, and open
again in the process that unpickles them.

Importing this package imports numpy only; pyarrow is imported when an
ArrowFile or ParquetFile is opened (`pip install zephyl-native[arrow]`).
"""

from __future__ import annotations

from zephyl.storage.engine.iteration import RecordIteration, Throughput
from zephyl.storage.engine.loader import BlockLoader
from zephyl.storage.formats.arrays import NpyFile, RecordFile
from zephyl.storage.formats.arrow import ArrowFile
from zephyl.storage.formats.cached import Cached, Filling
from zephyl.storage.formats.parquet import ParquetFile
from zephyl.storage.formats.source import Abilities, ArraySource, Source, abilities_of
from zephyl.storage.io.cache import CacheWarning
from zephyl.storage.io.files import LocalFile, RangeReader
from zephyl.storage.io.stores import (
    ObjectChangedError,
    RemoteObject,
    SkippedObjectWarning,
    UnverifiedObjectWarning,
    open_remote,
)

__all__ = [
    "Abilities",
    "ArraySource",
    "ArrowFile",
    "BlockLoader",
    "CacheWarning",
    "Cached",
    "Filling",
    "LocalFile",
    "NpyFile",
    "ObjectChangedError",
    "ParquetFile",
    "RangeReader",
    "RecordFile",
    "RecordIteration",
    "RemoteObject",
    "SkippedObjectWarning",
    "Source",
    "Throughput",
    "UnverifiedObjectWarning",
    "abilities_of",
    "open_remote",
]
