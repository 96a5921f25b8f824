"""`BlockDataset`: a torch IterableDataset over `BlockLoader`, resumable in each DataLoader worker.

Imported when `zephyl.torch.BlockDataset` is first looked up (and by the
unpickling of a dataset in a spawned worker), so it imports torch.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from torch.utils.data import IterableDataset, get_worker_info

from zephyl._validate import integer
from zephyl.sampler.resume import ResumePoint
from zephyl.storage import BlockLoader
from zephyl.torch.state import Pass, checked, field, followed, malformed, part
from zephyl.torch.transport import Pool, slotted, tensor

if TYPE_CHECKING:
    from zephyl.sampler import ZEPHYLMixture, ZEPHYLShuffle

__all__ = ["BlockDataset"]


def _failing(error: Exception) -> Iterator[Any]:
    raise error
    yield


class BlockDataset(IterableDataset[Any]):  # type: ignore[misc,unused-ignore]
    """An IterableDataset over `BlockLoader(source, sampler, prefetch=prefetch)`.

    BlockDataset(source, sampler, *, batch_size=None, prefetch=None, tensors=True)

    Yields records (or batches of `batch_size` records; pass
    `batch_size=None` to the DataLoader then). In the main process it takes
    the rank's share, in a worker that worker's part of it, from where
    `iter(sampler)` would begin (so a sampler resumed with its own
    `load_state_dict` resumes the dataset). It never writes into the
    sampler: each iteration holds its own position, which `state_dict()`
    reports. Call `sampler.set_epoch` before each epoch, as usual: workers
    receive a copy of the sampler when each epoch's iteration begins (so
    persistent workers are refused).

    `state_dict()` is where the latest iteration (in this process, or in
    this worker) has got to; `load_state_dict()` makes the next iteration
    go on from there, or from a state of `zephyl.torch.remaining()`.
    torchdata's StatefulDataLoader calls both in each worker."""

    def __init__(
        self,
        source: Any,
        sampler: ZEPHYLShuffle | ZEPHYLMixture,
        *,
        batch_size: int | None = None,
        prefetch: int | None = None,
        tensors: bool = True,
    ) -> None:
        super().__init__()
        BlockLoader(source, sampler, prefetch=prefetch)  # checks the arguments now, not in a worker
        if batch_size is not None:
            batch_size = integer("batch_size", batch_size, 1)
        self.source, self.sampler = source, sampler
        self.batch_size, self.prefetch, self.tensors = batch_size, prefetch, bool(tensors)
        self._worker_passes = 0  # iterations begun on this copy inside a DataLoader worker
        self._loaded: dict[str, Any] | None = None  # a pass state for the next iteration to go on from
        # The sampler state of a remaining() state (what remains as one more cut of
        # the layout) for the passes of its epoch, and where the sampler stood when
        # it was loaded.
        self._remaining: tuple[dict[str, Any], ResumePoint] | None = None
        self._pass: Pass | None = None  # the latest iteration

    def __len__(self) -> int:
        # The DataLoader asks for this in the main process: all workers together.
        plan = self._plan()
        if plan is not None:
            records = len(self._clone(plan, self.sampler.rank))
        else:
            records = len(self.sampler) - self._sampler_start()[0]
        return records if self.batch_size is None else -(-records // self.batch_size)

    # -- state ------------------------------------------------------------------------------

    def state_dict(self) -> dict[str, Any]:
        """Where the latest iteration has got to (before any, where the next one would begin):
        plain ints, lists and the sampler's state."""
        if self._pass is None:
            return self._begin(peek=True).state()
        return self._pass.state()

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Go on from `state` in the next iteration: a `state_dict()` of the same
        worker of a loader with the same num_workers and world size, or a
        `remaining()` state (for any; the iterations follow its epoch until
        `set_epoch` moves the sampler to another). The sampler itself is left
        alone. Raises ValueError, and changes nothing, if the state is malformed
        or does not fit this dataset."""
        one = checked(state)
        saved = one["sampler"]
        if one["pieces"] is not None:
            # The sampler checks the saved configuration against its own.
            saved_share = len(self._clone(saved, 0))
            for rank, lo, hi in one["pieces"]:
                if rank >= saved.get("num_replicas", 1) or hi > saved_share:
                    raise malformed(f"the piece [{rank}, {lo}, {hi}] is not within a share of {saved_share}")
            # What remains is one more cut of the sampler's layout, for this world size (or, for a
            # pass saved by an earlier release, for the pass's).
            replicas = one["num_replicas"] if one["kind"] == "pass" else self.sampler.num_replicas
            saved = one["sampler"] = followed(saved, one["pieces"], replicas)
            one["pieces"] = None
        if one["kind"] == "pass" and saved.get("num_replicas") != one["num_replicas"]:
            raise malformed("a pass of the sampler's own shares has the sampler's world size")
        if one["kind"] == "pass" and one["num_replicas"] != self.sampler.num_replicas:
            raise ValueError(
                f"the state was saved with a world size of {one['num_replicas']}, this sampler has "
                f"num_replicas={self.sampler.num_replicas}: turn the saved loader state(s) into a state for "
                "another world size with zephyl.torch.remaining()"
            )
        if one["kind"] == "pass" and one["batch_size"] != self.batch_size:
            raise ValueError(
                f"the state was saved with batch_size={one['batch_size']}, this dataset has "
                f"batch_size={self.batch_size}"
            )
        # The sampler checks the saved configuration (and layout) against its own.
        clone = self._clone(saved, self.sampler.rank)
        if one["kind"] == "pass":
            worker, workers = one["worker"], one["num_workers"]
            expected = part(saved["yielded"], len(clone), self.batch_size or 1, worker, workers)
            if expected != (one["start"], one["stop"]):
                raise malformed(
                    f"the part [{one['start']}, {one['stop']}) is not worker {worker}'s part "
                    f"[{expected[0]}, {expected[1]}) of {workers}"
                )
            self._loaded = one
        else:
            self._loaded, self._remaining = None, (saved, self.sampler.resume_point())
        self._pass = None

    def _clone(self, saved: Mapping[str, Any], rank: int) -> Any:
        """A sampler of this one's configuration at the saved state, for rank `rank`
        of the saved world size: the order a pass reads, never the user's sampler."""
        # replica() rather than the constructor: a ZEPHYLMixture is built from other arguments.
        clone = self.sampler.replica(rank, field(saved, "num_replicas", 1))
        clone.load_state_dict(saved)
        return clone

    def _plan(self) -> dict[str, Any] | None:
        """The sampler state of the remaining() state that the current epoch follows, if
        any: it holds while the sampler's order is the one it was loaded with, or the
        sampler is at the saved epoch (the loop's set_epoch after loading)."""
        if self._remaining is None:
            return None
        plan, loaded_at = self._remaining
        if not self.sampler.resume_point().keeps(loaded_at, plan["epoch"]):
            self._remaining = None  # a new epoch: back to the sampler's own shares
            return None
        return plan

    def _sampler_start(self) -> tuple[int, ResumePoint]:
        """Where a pass of the sampler's own share begins (the rule of
        zephyl.sampler.resume: the sampler's resume point, until a pass of this
        dataset begun there has handed out an item), and the point it came from."""
        point = self.sampler.resume_point()
        latest = self._pass
        if latest is None:
            return point.position, point
        return point.start_after(latest.began, latest.start, latest.position), point

    def _begin(self, peek: bool = False) -> Pass:
        """The pass an iteration begun now takes, in this worker (or process)."""
        info = get_worker_info()
        worker, workers = (info.id, info.num_workers) if info is not None else (0, 1)
        loaded = self._loaded
        if loaded is not None:
            if (loaded["worker"], loaded["num_workers"]) != (worker, workers):
                raise ValueError(
                    f"the state was saved by worker {loaded['worker']} of {loaded['num_workers']}, and is loaded "
                    f"into worker {worker} of {workers}: go on with another number of workers through "
                    "zephyl.torch.remaining()"
                )
            if not peek:
                self._loaded = None
            # Its part was checked when it was loaded.
            return Pass(loaded["sampler"], loaded["num_replicas"], self.batch_size, worker, workers,
                        loaded["start"], loaded["stop"], loaded["position"])  # fmt: skip
        began: ResumePoint | None = None
        if (plan := self._plan()) is not None:
            saved, first, end = plan, 0, len(self._clone(plan, self.sampler.rank))
        else:
            first, began = self._sampler_start()
            saved, end = began.state_dict(first), len(self.sampler)
        start, stop = part(first, end, self.batch_size or 1, worker, workers)
        current = Pass(saved, self.sampler.num_replicas, self.batch_size, worker, workers, start, stop, start)
        current.began = began
        return current

    # -- iteration --------------------------------------------------------------------------

    def __iter__(self) -> Iterator[Any]:
        info = get_worker_info()
        try:
            if info is not None:
                # A worker's copy of the sampler is the one the DataLoader
                # pickled when it started the worker: persistent workers would
                # read that epoch again and again without a word.
                self._worker_passes += 1
                if self._worker_passes > 1:
                    raise RuntimeError(
                        "BlockDataset was iterated twice in one DataLoader worker: with persistent_workers=True "
                        "the workers keep the sampler (and its epoch) of the first epoch; "
                        "use persistent_workers=False"
                    )
            # Worked out now, not at the first item: the StatefulDataLoader asks
            # for the state as soon as the iterator is made.
            current = self._pass = self._begin()
        except Exception as error:
            # Raised at the first item, where the DataLoader hands it to the training loop.
            return _failing(error)
        return self._items(current, info is not None)

    def _items(self, current: Pass, in_worker: bool) -> Iterator[Any]:
        # Records stay as they are: the DataLoader's collate makes their batch in shared memory.
        if in_worker and self.batch_size and self.tensors:
            current.pool = Pool()
            items = slotted(self._read(current), current.pool)
        else:
            items = self._read(current)
        for item in items:
            # The pass's cursor counts what this iterator has handed out (the loaders
            # below it read ahead, and a worker's slots hold one batch back).
            current.position += len(item) if self.batch_size else 1
            yield tensor(item) if self.tensors else item

    def _read(self, current: Pass) -> Iterator[Any]:
        """The pass's records or batches from its position on, read by a BlockLoader over a
        copy of the sampler at the pass's state (never the user's sampler)."""
        order = self._clone(current.sampler_state, self.sampler.rank)
        loader = BlockLoader(self.source, order, prefetch=self.prefetch, start=current.position, stop=current.stop)
        if self.batch_size is None:
            items = iter(loader)
        else:
            allocate = current.pool.allocate if current.pool is not None else None
            items = loader.batches(self.batch_size, allocate=allocate)
        with items:  # a worker stopped half way stops the loader's threads too
            yield from items
