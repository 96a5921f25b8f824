"""Locations: what a source is given (a path, a glob pattern, a URL, a range
reader, or a list of them) turned into range readers, in order.

Local paths open as `LocalFile`s; URLs, and every path given with an fsspec
file system, open through the object stores (`zephyl.storage.io.stores`),
several at once.
"""

from __future__ import annotations

import errno
import glob
import os
from collections.abc import Iterable, Mapping
from typing import Any

from zephyl.storage.io import stores
from zephyl.storage.io.files import LocalFile, RangeReader

__all__ = ["is_url", "local_paths", "location_list", "open_locations"]


def _is_reader(value: object) -> bool:
    """Whether `value` is a range reader (not a location): what `RangeReader` declares.
    A reader's members are read directly from then on."""
    return isinstance(value, RangeReader)


def _objstore() -> Any:
    """The stores (importing them imports neither obstore nor fsspec): every URL, and every
    path given with an fsspec file system, opens through their registry."""
    return stores


def is_url(location: str) -> bool:
    """Whether `location` names an object store or web object rather than a local path."""
    return bool(_objstore().is_remote(location))


def _remote(locations: list[str], storage_options: Mapping[str, Any] | None, filesystem: Any) -> list[RangeReader]:
    """The range readers of URLs (or of any path through an fsspec file system)."""
    return list(_objstore().open_remote(locations, storage_options=storage_options, filesystem=filesystem))


_GLOB = frozenset("*?[")


def local_paths(location: str) -> list[str]:
    """A path, or the files a glob pattern matches, sorted by name.

    The rule of every store: `**` stands for any number of folders, and names
    starting with a dot match only where the pattern spells the dot."""
    if location.startswith("file://"):
        location = location[len("file://") :]
    if os.path.lexists(location) or not _GLOB & set(location):
        return [location]
    matches = sorted(
        path for path in glob.glob(location, recursive=True, include_hidden=False) if not os.path.isdir(path)
    )
    if not matches:
        raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", location)
    return matches


def location_list(what: Any) -> list[Any]:
    """The locations of `what`: one path, URL, pattern or range reader, or any iterable of them
    (a list, or a generator such as `Path(folder).glob("*.npy")`), as a list."""
    if isinstance(what, (str, bytes, os.PathLike)) or _is_reader(what) or not isinstance(what, Iterable):
        return [what]
    return list(what)


def open_locations(
    what: Any,
    *,
    direct: bool | None = False,
    storage_options: Mapping[str, Any] | None = None,
    filesystem: Any = None,
) -> list[RangeReader]:
    """Range readers for `what`: a path, URL or glob pattern, a range reader, or a
    non-empty iterable of them, in order (a pattern's matches sorted by name);
    local files opened with `direct` (None: chosen per file, see LocalFile)."""
    items = location_list(what)
    if not items:
        raise ValueError("no files given: an empty list of locations")
    readers: list[RangeReader] = []
    remote: list[str] = []  # URLs in a row, opened together (concurrently)
    try:
        for item in items:
            location = None
            if not _is_reader(item):
                if not isinstance(item, (str, os.PathLike)):
                    missing = [m for m in ("name", "size", "remote", "read_into", "close") if not hasattr(item, m)]
                    lacks = f" (a range reader lacks {', '.join(missing)})" if hasattr(item, "read_into") else ""
                    raise TypeError(
                        f"a location must be a path, a URL or a range reader, not {type(item).__name__}{lacks}"
                    )
                location = os.fsdecode(os.fspath(item))
                if filesystem is not None or is_url(location):
                    remote.append(location)
                    continue
            if remote:
                readers += _remote(remote, storage_options, filesystem)
                remote = []
            if location is None:
                readers.append(item)
            else:
                readers += [LocalFile(path, direct=direct) for path in local_paths(location)]
        if remote:
            readers += _remote(remote, storage_options, filesystem)
    except BaseException:
        for reader in readers:
            if not any(reader is item for item in items):
                reader.close()
        raise
    return readers
