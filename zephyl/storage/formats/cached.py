"""A source read through a cache of its objects' bytes on local disk: `Cached(source, folder)`.

The cache itself, its folder, extents, locks and promises, is `zephyl.storage.io.cache`;
this puts its range readers under a source of fixed-size records and fills it.
"""

from __future__ import annotations

import dataclasses
import functools
import os
import threading
import warnings
from collections.abc import Callable
from concurrent.futures import Future
from typing import Any

import numpy as np

from zephyl.storage.formats.source import Abilities
from zephyl.storage.io.cache import EXTENT_BYTES, FILL_CONCURRENCY, CachedObject, CacheWarning
from zephyl.storage.io.executor import Executor
from zephyl.storage.io.files import ALIGN

__all__ = ["Cached", "Filling"]


class Filling:
    """A fill of the cache under way or done: `done_bytes` of `total_bytes` held,
    `wait()` for its end (raising its error), `cancel()` to stop it."""

    def __init__(self, total: int) -> None:
        self.total_bytes, self.done_bytes = total, 0
        self._stop = threading.Event()
        self._finished = threading.Event()
        self._error: BaseException | None = None
        self._thread: threading.Thread | None = None

    @property
    def done(self) -> bool:
        return self._finished.is_set()

    def wait(self, timeout: float | None = None) -> bool:
        """Wait for the fill to end (True) or for `timeout` seconds (False); raises its error."""
        if not self._finished.wait(timeout):
            return False
        if self._error is not None:
            raise self._error
        return True

    def cancel(self) -> None:
        """Stop fetching (extents being written finish); returns at once."""
        self._stop.set()

    def __repr__(self) -> str:
        state = "done" if self.done else "filling"
        return f"Filling({self.done_bytes} of {self.total_bytes} bytes, {state})"


class Cached:
    """A source read through a cache of its objects' bytes on local disk.

    Cached(source, folder, *, max_bytes=None, extent_bytes=4 MiB)

    `source` is a RecordFile or NpyFile whose files are objects (URLs); local
    files among them are read as they are. Reads of bytes the cache holds go to
    the local disk, past the page cache and many in flight; the rest fetch the
    missing `extent_bytes` extents (adjacent ones by one GET) and keep them.
    `max_bytes` bounds the bytes the folder's entries hold; when an extent would
    not fit, entries that no process has open are evicted, least recently opened
    first, and when none is left the cache keeps what it holds and reads the
    rest from the network, exactly the bytes asked for: under a shuffled order
    every extent is read once an epoch, so replacing kept extents by others
    would fetch more, not less. `fill()` fetches the whole source front to back.

    Use it as the source itself: `BlockLoader(Cached(source, folder), sampler)`."""

    def __init__(
        self,
        source: Any,
        folder: str | os.PathLike[str],
        *,
        max_bytes: int | None = None,
        extent_bytes: int = EXTENT_BYTES,
    ) -> None:
        if isinstance(source, Cached):
            raise TypeError("the source is already cached")
        state = getattr(source, "__getstate__", lambda: None)()
        if not isinstance(state, dict) or "readers" not in state or "parts" not in state:
            raise TypeError(
                f"Cached takes a RecordFile or NpyFile (a source of fixed-size records), not {type(source).__name__}"
            )
        if max_bytes is not None and (type(max_bytes) is not int or max_bytes < 0):
            raise ValueError(f"max_bytes must be None or an int of at least 0, got {max_bytes!r}")
        if type(extent_bytes) is not int or extent_bytes < ALIGN or extent_bytes % ALIGN:
            raise ValueError(f"extent_bytes must be a positive multiple of {ALIGN}, got {extent_bytes!r}")
        self.folder = os.fspath(folder)
        self.max_bytes, self.extent_bytes = max_bytes, extent_bytes
        readers = [
            CachedObject(r, self.folder, max_bytes=max_bytes, extent_bytes=extent_bytes)
            if getattr(r, "remote", False)
            else r
            for r in state["readers"]
        ]
        self.objects = [r for r in readers if isinstance(r, CachedObject)]
        uncacheable = [o.name for o in self.objects if not o.cacheable]
        if uncacheable:
            warnings.warn(
                f"{len(uncacheable)} objects ({uncacheable[0]}, ...) give no strong validator (a strong "
                "ETag): a replacement could not surely be told from the version kept, so they are read "
                "from the network, not cached",
                CacheWarning,
                stacklevel=2,
            )
        kind: Any = type(source)
        inner = kind.__new__(kind)
        inner.__setstate__({**state, "readers": readers})
        self.source = inner
        for obj in self.objects:
            obj.state()  # opens the entries now: a folder that cannot be made fails here

    # -- the source contract -----------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self.source)

    def read(self, start: int, count: int) -> Any:
        return self.source.read(start, count)

    def read_into(self, start: int, out: np.ndarray) -> None:
        self.source.read_into(start, out)

    def empty(self, count: int) -> np.ndarray:
        return self.source.empty(count)  # type: ignore[no-any-return]

    @property
    def dtype(self) -> np.dtype[Any]:
        return self.source.dtype  # type: ignore[no-any-return]

    @property
    def record_shape(self) -> tuple[int, ...]:
        return self.source.record_shape  # type: ignore[no-any-return]

    @property
    def unit_starts(self) -> np.ndarray:
        return self.source.unit_starts  # type: ignore[no-any-return]

    @property
    def abilities(self) -> Abilities:
        """Those of the source over the cache: reads past the page cache, many blocks
        per call, and the read-ahead of a remote source while extents are missing;
        once the cache holds every object, those of a local source read with
        `direct=True` (reading further ahead then only costs memory)."""
        abilities: Abilities = self.source.abilities
        if self.objects and all(o.complete() for o in self.objects):
            return dataclasses.replace(abilities, remote=False)
        return abilities

    def close(self) -> None:
        self.source.close()

    # -- the cache ------------------------------------------------------------------------------

    @property
    def kept_bytes(self) -> int:
        """Bytes of the source's objects the cache holds."""
        return sum(o.kept_bytes() for o in self.objects)

    @property
    def total_bytes(self) -> int:
        """Bytes of the source's cacheable objects."""
        return sum(o.size for o in self.objects if o.cacheable)

    def stats(self) -> dict[str, int]:
        """Network reads made by this process through the cache: `requests` and `fetched_bytes`."""
        return {
            "requests": sum(o.requests for o in self.objects),
            "fetched_bytes": sum(o.fetched_bytes for o in self.objects),
        }

    def fill(
        self,
        *,
        progress: Callable[[int, int], None] | None = None,
        background: bool = False,
        concurrency: int = FILL_CONCURRENCY,
    ) -> Filling:
        """Fetch every missing extent, objects in order and each front to back,
        `concurrency` GETs of one extent in flight. `progress(done_bytes, total_bytes)`
        is called as extents land. With `background=True` it returns at once and the
        source can be read meanwhile (a read of an extent being fetched waits for it);
        otherwise it returns when done. It stops early, with a CacheWarning, when the
        cache may keep no more."""
        if type(concurrency) is not int or concurrency < 1:
            raise ValueError(f"concurrency must be an int of at least 1, got {concurrency!r}")
        filling = Filling(self.total_bytes)
        if background:
            thread = threading.Thread(
                target=self._fill, args=(filling, progress, concurrency), name="zephyl-cache-fill", daemon=True
            )
            filling._thread = thread
            thread.start()
            return filling
        self._fill(filling, progress, concurrency)
        filling.wait()
        return filling

    def _fill(self, filling: Filling, progress: Callable[[int, int], None] | None, concurrency: int) -> None:
        # Twice the threads of the GETs in flight: a thread writing what it fetched
        # does not hold a GET back.
        pool = Executor(2 * concurrency, "zephyl-cache-fill")
        gate = threading.BoundedSemaphore(concurrency)
        try:
            filling.done_bytes = self.kept_bytes
            if progress is not None:
                progress(filling.done_bytes, filling.total_bytes)
            pending: list[tuple[Future[Any], CachedObject, int]] = []
            for obj in self.objects:
                state = obj.state()
                if state is None:
                    continue
                obj._refresh(state)
                for e in np.flatnonzero(~state.have).tolist():
                    if filling._stop.is_set() or not obj._admitting(state):
                        break
                    while len(pending) >= 3 * concurrency:
                        self._landed(filling, progress, pending.pop(0))
                    pending.append((pool.submit(functools.partial(obj.ensure, [e], gate=gate, wait=True)), obj, e))
            while pending:
                self._landed(filling, progress, pending.pop(0))
        except BaseException as error:
            pool.cancel()
            filling._error = error
        finally:
            pool.shutdown(1.0)
            filling._finished.set()

    @staticmethod
    def _landed(
        filling: Filling, progress: Callable[[int, int], None] | None, item: tuple[Future[Any], CachedObject, int]
    ) -> None:
        future, obj, e = item
        future.result()
        state = obj.state()
        if state is None or not state.have[e]:
            return  # fetched but not kept: the cache is full
        lo, hi = obj._bounds(e)
        filling.done_bytes = min(filling.total_bytes, filling.done_bytes + hi - lo)
        if progress is not None:
            progress(filling.done_bytes, filling.total_bytes)

    def __getstate__(self) -> dict[str, Any]:
        return {"source": self.source, "folder": self.folder, "max_bytes": self.max_bytes, "extent": self.extent_bytes}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.source, self.folder = state["source"], state["folder"]
        self.max_bytes, self.extent_bytes = state["max_bytes"], state["extent"]
        self.objects = [r for r in self.source._readers if isinstance(r, CachedObject)]

    def __repr__(self) -> str:
        return f"Cached({self.source!r} in {self.folder!r}, max_bytes={self.max_bytes})"
