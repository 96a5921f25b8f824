"""Objects in object storage (S3, GCS, Azure, HTTP) and fsspec file systems, read by byte range.

`open_remote(location)` resolves URLs and globs over object names to a list of
`RemoteObject`s; each reads `[offset, offset + len(out))` into a buffer with
one ranged request whose response streams into that buffer. The store of a URL
comes from the registry (`registry.py`: scheme -> store module): obstore for
s3://, gs://, az://, http(s)://...; an fsspec file system given as
`filesystem=` reads any path. What every store shares (options, retry bounds,
validators, the glob rule, secret-free messages) is in `common.py`.

Importing this package imports numpy, and neither obstore nor fsspec.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence
from typing import Any

from zephyl.storage.io.executor import concurrently
from zephyl.storage.io.stores import registry
from zephyl.storage.io.stores.common import (
    ObjectChangedError,
    RemoteObject,
    Retry,
    SkippedObjectWarning,
    UnverifiedObjectWarning,
    check_options,
    is_remote,
    public,
)

__all__ = [
    "ObjectChangedError",
    "RemoteObject",
    "SkippedObjectWarning",
    "UnverifiedObjectWarning",
    "is_remote",
    "open_remote",
    "unverified",
]


def open_remote(
    location: str | Sequence[str],
    *,
    storage_options: Mapping[str, Any] | None = None,
    filesystem: object | None = None,
) -> list[RemoteObject]:
    """The objects at `location`: one URL or glob, or a sequence of them, in that order.

    A glob (`*`, `?`, `[...]` within a name, `**` for any number of folders; names
    starting with a dot only where the pattern spells the dot) is resolved by one
    listing, its matches sorted by name; a pattern that matches nothing and a missing
    object raise FileNotFoundError naming them. Objects are opened concurrently, and
    Ctrl-C or the first failure stops the rest; sizes and validators (ETag,
    modification time) come from the listing or a HEAD request. Objects whose server
    gives no validator at all are opened with an UnverifiedObjectWarning, and their
    repr says so: a replacement of the same size cannot be detected while they are read.
    """
    locations = [location] if isinstance(location, str) else list(location)
    if not locations:
        raise ValueError("no location given")
    for item in locations:
        if not isinstance(item, str):
            raise TypeError(f"object locations must be strings, not {type(item).__name__}")
        if filesystem is None and not is_remote(item):
            raise ValueError(f"{public(item)}: not an object URL (s3://, gs://, az://, http(s)://)")
    options = check_options(storage_options)
    Retry(options)  # refused here, before any request, if the bounds are not valid
    if filesystem is not None:
        if not callable(getattr(filesystem, "cat_file", None)) or not callable(getattr(filesystem, "glob", None)):
            raise TypeError("filesystem= takes an fsspec file system (with cat_file and glob)")
    stores = [registry.opener(item, filesystem) for item in locations]

    def open_one(index: int) -> list[RemoteObject]:
        return stores[index].open_objects(locations[index], options, filesystem)

    groups = concurrently(open_one, range(len(locations)))
    objects = [obj for group in groups for obj in group]
    # (Through an fsspec file system no read is checked against a version: the docs say so.)
    unverified = [obj.name for obj in objects if obj._filesystem is None and not obj.validator.known]
    if unverified:
        warnings.warn(
            f"{len(unverified)} of {len(objects)} objects ({unverified[0]}{', ...' if len(unverified) > 1 else ''}) "
            "come from a server that gives no validator (no ETag, no Last-Modified): a replacement of the "
            "same size while they are read cannot be detected",
            UnverifiedObjectWarning,
            stacklevel=2,
        )
    weak = [o for o in objects if o._filesystem is None and o.validator.known and not o.validator.strong]
    if weak:
        warnings.warn(
            f"{len(weak)} of {len(objects)} objects ({weak[0].name}: {weak[0].validator.describe()}"
            f"{', ...' if len(weak) > 1 else ''}) are weakly verified: their server gives a weak ETag or only "
            "Last-Modified, so a replacement of the same size within the same second (or one the server calls "
            "equivalent) cannot be detected while they are read; a later one, or one of another size, can",
            UnverifiedObjectWarning,
            stacklevel=2,
        )
    return objects


def unverified(readers: Sequence[object]) -> str:
    """What a source's repr adds when some of its objects cannot be fully checked for a
    new version (their server gives no validator, or a weak one): '' when all can."""
    remote = [r for r in readers if isinstance(r, RemoteObject) and r._filesystem is None]
    none = sum(1 for r in remote if not r.validator.known)
    weak = sum(1 for r in remote if r.validator.known and not r.validator.strong)
    notes = []
    if none:
        notes.append(f"{none} objects unverified (their server gives no validator)")
    if weak:
        notes.append(f"{weak} objects weakly verified (a weak ETag or Last-Modified only)")
    return "".join(f", {note}" for note in notes)
