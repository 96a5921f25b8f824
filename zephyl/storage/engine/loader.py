"""`BlockLoader`: a sampler's records, read one whole block at a time (each pass a
`RecordIteration`, zephyl.storage.engine.iteration), and where its passes begin."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from zephyl._validate import integer as _integer
from zephyl.sampler.order import Order
from zephyl.sampler.resume import ResumePoint, new_generation
from zephyl.sampler.share import ShareSampler
from zephyl.storage.engine.iteration import Allocate, Cursor, Kept, RecordIteration, Throughput
from zephyl.storage.formats.concatenation import concatenation
from zephyl.storage.formats.source import abilities_of, is_source

__all__ = ["BlockLoader", "RecordIteration", "Throughput"]


class _Resumed:
    """A state loaded into the loader: a copy of the sampler at it (the user's is not
    touched), its resume point, and where the user's sampler stood when it was loaded."""

    __slots__ = ("loaded_at", "order", "point")

    def __init__(self, order: Order, point: ResumePoint, loaded_at: ResumePoint | None) -> None:
        self.order, self.point, self.loaded_at = order, point, loaded_at


def _resume_point(order: Order, position: int = 0) -> ResumePoint:
    """The resume point of `order`: the sampler's own, or, for an order that is not
    one of the package's samplers (whose states hold `yielded` only), `position`."""
    if isinstance(order, ShareSampler):
        return order.resume_point()
    return ResumePoint(position, len(order), new_generation(), {})


class BlockLoader:
    """Read `source`'s records in `sampler`'s order, one whole block per read.

    BlockLoader(source, sampler, *, prefetch=None, start=None, stop=None, concurrency=None)

    `source` is a source, or a list of sources read as their concatenation
    (records numbered across them in order; a block that spans two is one
    read per piece). `sampler` is a `ZEPHYLShuffle`, a `ZEPHYLMixture`, or any
    `zephyl.sampler.Order`. Iterating yields this rank's records (positions
    [start, stop) of its share) exactly in the sampler's order (numpy records
    as arrays of their own, Arrow rows as dicts); `batches(n)` yields them as
    arrays (or pyarrow Tables) of n records, the last possibly shorter. Each
    window of `sampler.windows()` is read whole (one read per block, whose
    records `sampler.block_bounds` gives) by background threads, `prefetch`
    reads ahead of the consumer (a read is a window, or small windows
    together up to 4 MiB), so at most `prefetch + 1` reads of records are
    held, plus the batch being built; once an iteration has ended, the loader
    keeps its arrays for the next (a fresh array costs a page fault per page). `concurrency` is the reads kept in
    flight: by default the source's own (2 for a local file, 16 with
    `direct=True`), and for an object store as many blocks as hold 64 MiB,
    16 to 128 (16 blocks of 4 MiB, 128 of 512 KiB: its rate is the bytes in
    flight over its time to first byte). `prefetch=None` (the default) is 2
    for a local source, and for a remote one as many reads ahead as hold
    `concurrency` blocks and one more (at least 2), since an object store
    reaches its rate only with many requests in flight: about `concurrency`
    blocks and two reads of memory.

    Position. The loader never writes into the sampler: each iteration holds
    its own position (`RecordIteration.position`, the records handed out,
    not those read ahead), and `loader.state_dict()` is the latest one's, as
    a sampler state. By default an iteration starts where `iter(sampler)`
    would (so a sampler resumed with `load_state_dict` resumes the loader),
    or where `loader.load_state_dict(state)` said; once that iteration has
    handed out a record, the next one is a new pass. With `start` or `stop`,
    it reads that part only (e.g. a worker's `sampler.worker_range`).

    A read that fails (a file cut short, an I/O error) raises in the consumer
    as soon as it fails, at the first record that needs it or a read of its
    fetch still in flight (which is cancelled), and again on every later
    `next`. Iterations are safe to share between threads; `close()` one (or
    drop it) to stop its reads early: reads in flight are abandoned, not
    waited for."""

    def __init__(
        self,
        source: Any,
        sampler: Order,
        *,
        prefetch: int | None = None,
        start: int | None = None,
        stop: int | None = None,
        concurrency: int | None = None,
    ) -> None:
        if isinstance(source, (list, tuple)):
            source = concatenation(source)
        elif not is_source(source):
            raise TypeError(f"source must have __len__ and read(start, count), not {type(source).__name__}")
        if not isinstance(sampler, Order):
            raise TypeError(
                "sampler must be an order to read (dataset_size, __len__, windows(start, stop) and "
                f"block_bounds(blocks), as ZEPHYLShuffle has), not {type(sampler).__name__}"
            )
        if len(source) != sampler.dataset_size:
            raise ValueError(
                f"the source has {len(source)} records but the sampler orders dataset_size={sampler.dataset_size}"
            )
        self.source, self.sampler = source, sampler
        self.prefetch = None if prefetch is None else _integer("prefetch", prefetch, 0)
        # Left to the loader over objects, the reads in flight are scaled by the bytes of a block.
        self._scaled = concurrency is None and abilities_of(source).remote
        if concurrency is None:
            concurrency = abilities_of(source).concurrency
        self.concurrency = _integer("concurrency", concurrency, 1)
        share = len(sampler)
        self.start = None if start is None else _integer("start", start, 0)
        self.stop = None if stop is None else _integer("stop", stop, 0)
        low = self.start or 0
        if low > share or (self.stop is not None and not low <= self.stop <= share):
            raise ValueError(f"need 0 <= start <= stop <= len(sampler) ({share}), got start={start}, stop={stop}")
        self._kept = Kept()  # the last finished iteration's read arrays, for the next
        self._resumed: _Resumed | None = None  # a state loaded into the loader, until an iteration spends it
        self._latest: Cursor | None = None  # the position of the latest iteration

    def _next(self) -> tuple[Order, Cursor, int]:
        """The order, the cursor (at its start) and the stop of an iteration begun now
        (the rule of zephyl.sampler.resume: a resume point holds until a pass begun
        there has handed out a record)."""
        sampler, latest = self.sampler, self._latest
        if self.start is not None or self.stop is not None:
            stop = len(sampler) if self.stop is None else self.stop
            return sampler, Cursor(_resume_point(sampler), self.start or 0, None), stop
        began, start, reached = (latest.began, latest.start, latest.position) if latest is not None else (None, 0, 0)
        resumed = self._resumed
        if resumed is not None and resumed.loaded_at is not None:
            if not _resume_point(sampler).keeps(resumed.loaded_at, resumed.point.epoch):
                resumed = self._resumed = None
        if resumed is not None:
            point = resumed.point
            if not point.used_by(began, start, reached):
                return resumed.order, Cursor(point, point.position, point), len(resumed.order)
            self._resumed = None  # used up: a new pass of the sampler's own order
        point = _resume_point(sampler)
        return sampler, Cursor(point, point.start_after(began, start, reached), point), len(sampler)

    def _iteration(self, batch: int | None, allocate: Allocate | None) -> RecordIteration:
        order, cursor, stop = self._next()
        iteration = RecordIteration(self, order, cursor, max(stop, cursor.start), batch, allocate)
        self._latest = cursor
        return iteration

    def __len__(self) -> int:
        """The number of records an iteration begun now yields."""
        _, cursor, stop = self._next()
        return max(0, stop - cursor.start)

    def __iter__(self) -> RecordIteration:
        return self._iteration(None, None)

    def batches(self, batch_size: int, *, allocate: Allocate | None = None) -> RecordIteration:
        """The records in batches of `batch_size` (numpy arrays or pyarrow Tables), each one numpy take.

        `allocate(shape, dtype)`, if given, returns the array each numpy batch
        is written into (e.g. one backed by shared memory, so that the batch
        crosses to another process without a copy)."""
        size = _integer("batch_size", batch_size, 1)
        if allocate is not None and not callable(allocate):
            raise TypeError(f"allocate must be callable as allocate(shape, dtype), not {type(allocate).__name__}")
        return self._iteration(size, allocate)

    # -- position --------------------------------------------------------------------------------

    def state_dict(self) -> dict[str, Any]:
        """Where the latest iteration has got to (before any, where the next one would
        begin), as a sampler's `state_dict()`: its configuration, epoch and layout,
        and `yielded`, the records handed out counted from the share's start.

        Save it with the model; `load_state_dict()` of a new loader, or the
        sampler's own `load_state_dict()`, goes on from there."""
        if self._latest is not None:
            return self._latest.state_dict()
        return self._next()[1].state_dict()

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Go on from `state` (a `state_dict()` of a loader or of the sampler) in the
        next iteration, leaving the sampler itself alone.

        The sampler's configuration must match; a state saved under another
        `num_replicas` resumes elastically, as `sampler.load_state_dict` does.
        The state holds until an iteration has handed out a record from it, or
        until the sampler moves to an epoch other than the saved one. Raises
        ValueError, and changes nothing, if the state is malformed or does not
        fit the sampler. Over an order that is not one of the package's
        samplers, only `yielded` is read."""
        sampler = self.sampler
        if self.start is not None or self.stop is not None:
            raise ValueError("a loader of a fixed part (start or stop given) has no position to load")
        if not isinstance(state, Mapping):
            raise ValueError(f"state must be a mapping as returned by state_dict(), not {type(state).__name__}")
        if isinstance(sampler, ShareSampler):
            order = sampler.replica(sampler.rank)
            order.load_state_dict(state)
            resumed = _Resumed(order, order.resume_point(), sampler.resume_point())
        else:
            try:
                start = _integer("yielded", state.get("yielded"), 0, len(sampler) + 1, "len(sampler) + 1")
            except (TypeError, ValueError) as error:
                raise ValueError(f"malformed state: {error}") from None
            resumed = _Resumed(sampler, _resume_point(sampler, start), None)
        self._resumed, self._latest = resumed, None

    def __repr__(self) -> str:
        return (
            f"BlockLoader({self.source!r}, {self.sampler!r}, prefetch={self.prefetch}, concurrency={self.concurrency})"
        )
