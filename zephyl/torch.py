"""PyTorch glue for zephyl.storage: `BlockDataset`, an IterableDataset over a BlockLoader.

    from zephyl.torch import BlockDataset
    dataset = BlockDataset(NpyFile("train.npy"), sampler, batch_size=256)
    for batch in torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2): ...

Each DataLoader worker reads its own contiguous part of the rank's share (cut
on whole batches with `batch_size`), so together the workers read every block
once and hand out the share's records, worker by worker in turn as the
DataLoader interleaves them. In a worker, numpy batches are made in shared
memory, so they reach the training process without a copy.

Resuming. The dataset has `state_dict()`/`load_state_dict()`, which
torchdata's `StatefulDataLoader` saves and restores in each worker (and in
the main process without workers): the epoch, the rank's layout, the
worker's part and how far the worker has got in it. A `StatefulDataLoader`
state restored into a new loader with the same `num_workers` and world size
goes on with exactly the rest of the epoch, reading nothing before it. That
state is the one source of truth for the position: restoring the sampler's
own `state_dict()` as well changes nothing. To go on with another number of
workers or ranks, `remaining(loader_states)` turns the saved state(s) into a
dataset state that holds what is left of every worker's part of every rank;
`dataset.load_state_dict()` it into a dataset whose sampler has the new world
size, and the rest is cut into equal shares as an elastic resume of the
sampler cuts them.

Numpy records and batches become tensors without a copy where torch supports
the dtype; pyarrow Tables and records are yielded as they are. Importing this
module does not import torch: that happens when `BlockDataset` is first used.
"""

from __future__ import annotations

import bisect
import copy
import inspect
import itertools
import math
import os
import secrets
import threading
import weakref
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from zephyl._validate import integer as _integer

__all__ = ["BlockDataset", "remaining"]

# Made by __getattr__ on first use, so that importing this module does not import torch.
BlockDataset: type

_cache: dict[str, type] = {}

# The keys of the two kinds of dataset state: where one pass (one worker's
# part, or the main process's share) has got to, and what remains of an epoch
# for a job of any shape.
_PASS_KEYS = ("kind", "sampler", "pieces", "num_replicas", "batch_size", "worker", "num_workers", "start", "stop",
              "position")  # fmt: skip
_REMAINING_KEYS = ("kind", "sampler", "pieces")
# remaining() lists a piece per worker of every rank: a job of a million ranks of
# sixteen workers is far beyond any that trains, and its list still fits in memory.
_MAX_PARTS = 1 << 24


def _malformed(message: str) -> ValueError:
    return ValueError(f"malformed BlockDataset state: {message}")


def _field(state: Mapping[str, Any], key: str, low: int, high: int | None = None) -> int:
    if key not in state:
        raise _malformed(f"missing key {key!r}")
    try:
        return _integer(key, state[key], low, high)
    except (TypeError, ValueError) as error:
        raise _malformed(str(error)) from None


def _pieces(value: object) -> list[tuple[int, int, int]] | None:
    """A state's "pieces": None, or [rank, lo, hi] triples of the saved sampler's shares."""
    if value is None:
        return None
    if not isinstance(value, (list, tuple)):
        raise _malformed(f"pieces must be a list of [rank, lo, hi] triples, not {type(value).__name__}")
    out = []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 3:
            raise _malformed(f"pieces must be a list of [rank, lo, hi] triples, not holding {item!r}")
        try:
            rank, lo, hi = (_integer(name, v, 0) for name, v in zip(("rank", "lo", "hi"), item, strict=True))
        except (TypeError, ValueError) as error:
            raise _malformed(f"pieces: {error}") from None
        if hi < lo:
            raise _malformed(f"pieces: a piece [{rank}, {lo}, {hi}] ends before it begins")
        out.append((rank, lo, hi))
    return out


def _checked(state: object) -> dict[str, Any]:
    """A dataset state, its kind and fields checked (not yet against a sampler)."""
    if not isinstance(state, Mapping):
        raise ValueError(
            f"state must be a mapping as returned by BlockDataset.state_dict(), not {type(state).__name__}"
        )
    kind = state.get("kind")
    keys = _PASS_KEYS if kind == "pass" else _REMAINING_KEYS if kind == "remaining" else None
    if keys is None:
        if "_snapshot" in state or "dataset_state" in state:
            raise ValueError(
                "this is a StatefulDataLoader state: load it with loader.load_state_dict(), or turn it into "
                "a BlockDataset state with zephyl.torch.remaining() to go on with another number of workers or ranks"
            )
        raise _malformed(f"kind must be 'pass' or 'remaining', not {kind!r}")
    missing = [key for key in keys if key not in state]
    unexpected = sorted(str(key) for key in state if key not in keys)
    if missing or unexpected:
        raise _malformed(f"missing keys {missing}, unexpected keys {unexpected}")
    if not isinstance(state["sampler"], Mapping):
        raise _malformed(f"sampler must be a sampler's state_dict(), not {type(state['sampler']).__name__}")
    out = {key: state[key] for key in keys}
    out["sampler"] = copy.deepcopy(dict(state["sampler"]))
    out["pieces"] = _pieces(state["pieces"])
    if kind == "remaining" and out["pieces"] is None:
        raise _malformed("a 'remaining' state must list its pieces")
    if kind == "pass":
        out["num_replicas"] = _field(state, "num_replicas", 1)
        out["batch_size"] = None if state["batch_size"] is None else _field(state, "batch_size", 1)
        out["num_workers"] = _field(state, "num_workers", 1)
        out["worker"] = _field(state, "worker", 0, out["num_workers"])
        out["start"] = _field(state, "start", 0)
        out["stop"] = _field(state, "stop", out["start"])
        out["position"] = _field(state, "position", out["start"], out["stop"] + 1)
    return out


def _share_length(total: int, replicas: int, drop_last: bool) -> int:
    """The share of each of `replicas` ranks in `total` positions (the sampler's rule)."""
    return total // replicas if drop_last else -(-total // replicas)


def _part(begin: int, end: int, unit: int, worker: int, workers: int) -> tuple[int, int]:
    """Worker `worker`'s part of positions [begin, end): cut on whole units (batches),
    so that only the last batch of all is short."""
    units = -(-(end - begin) // unit)
    return (
        min(end, begin + unit * (units * worker // workers)),
        min(end, begin + unit * (units * (worker + 1) // workers)),
    )


class _Plan:
    """What remains of an epoch, as [rank, lo, hi] pieces of the saved sampler's shares,
    cut into equal shares for `replicas` ranks (wrapping around to pad, or trimmed
    with drop_last), as the sampler cuts an elastic resume."""

    def __init__(self, pieces: list[tuple[int, int, int]], replicas: int, drop_last: bool) -> None:
        self.pieces = pieces
        self.ends = list(itertools.accumulate(hi - lo for _, lo, hi in pieces))
        self.total = self.ends[-1] if self.ends else 0
        self.length = _share_length(self.total, replicas, drop_last)

    def segments(self, rank: int, lo: int, hi: int) -> Iterator[tuple[int, int, int]]:
        """Positions [lo, hi) of `rank`'s share, as (old rank, lo, hi) pieces in order."""
        at, stop = rank * self.length + lo, rank * self.length + hi
        while at < stop:
            q = at % self.total  # the padding repeats the sequence from its start
            i = bisect.bisect_right(self.ends, q)
            old, first, last = self.pieces[i]
            begin = self.ends[i] - (last - first)
            take = min(stop - at, self.ends[i] - q)
            yield old, first + q - begin, first + q - begin + take
            at += take


def _merged(segments: Iterator[tuple[int, int, int]]) -> list[list[int]]:
    out: list[list[int]] = []
    for rank, lo, hi in segments:
        if hi == lo:
            continue
        if out and out[-1][0] == rank and out[-1][2] == lo:
            out[-1][2] = hi
        else:
            out.append([rank, lo, hi])
    return out


def _loader_pass_states(state: object) -> list[dict[str, Any]]:
    """The BlockDataset pass states, one per worker in order, in a StatefulDataLoader's state
    (or a BlockDataset pass state itself)."""
    if not isinstance(state, Mapping):
        raise ValueError(f"a loader state must be a mapping, not {type(state).__name__}")
    if "_snapshot" in state:  # saved with workers
        if state.get("_steps_since_snapshot", 0) != 0:
            raise ValueError(
                f"the loader state is {state['_steps_since_snapshot']} steps past its last snapshot of the workers, "
                "so their positions are not known: save it with StatefulDataLoader(snapshot_every_n_steps=1)"
            )
        try:
            workers = state["_snapshot"]["_worker_snapshots"]
            found = [workers[f"worker_{i}"]["dataset_state"] for i in range(len(workers))]
        except (KeyError, TypeError) as error:
            raise ValueError(f"malformed StatefulDataLoader state: no worker snapshot {error}") from None
    elif "dataset_state" in state:  # saved without workers
        found = [state["dataset_state"]]
    else:
        found = [state]
    passes = []
    for item in found:
        if item is None:
            raise ValueError("the loader state holds no BlockDataset state (was its dataset a BlockDataset?)")
        checked = _checked(item)
        if checked["kind"] != "pass":
            raise ValueError("the loader state holds a 'remaining' state, not a pass: it was never iterated")
        passes.append(checked)
    return passes


def remaining(loader_states: Mapping[str, Any] | Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """What remains of the epoch in a saved job, to go on with any number of workers or ranks.

    `loader_states` is a `StatefulDataLoader.state_dict()` over a BlockDataset
    (or a `BlockDataset.state_dict()`), or a list of them, one per rank in rank
    order. One state stands for every rank: the ranks of one job, saved at the
    same step, have got equally far in their parts. The result, a dataset state
    of plain ints and lists, lists the rest of every worker's part of every
    rank, in rank order and then worker order; load it with
    `dataset.load_state_dict()` into a BlockDataset whose sampler has the new
    `num_replicas` (and rank), before the loader is made, and give the loader
    any `num_workers`. The rest is cut into `num_replicas` equal shares (padded
    by wrapping around, or trimmed with drop_last) and each share among that
    loader's workers; it holds while the sampler stays at the saved epoch.
    Raises ValueError if the states are malformed or are not of one job."""
    states = [loader_states] if isinstance(loader_states, Mapping) else list(loader_states)
    if not states:
        raise ValueError("remaining() needs at least one loader state")
    ranks = [_loader_pass_states(state) for state in states]
    first = ranks[0][0]
    shape = ("sampler", "pieces", "num_replicas", "batch_size", "num_workers")
    for passes in ranks:
        for i, state in enumerate(passes):
            if state["worker"] != i or any(state[key] != first[key] for key in shape):
                raise ValueError("the loader states are not of one job: their samplers, workers or batches differ")
        if len(passes) != first["num_workers"]:
            raise ValueError(
                f"a loader state holds {len(passes)} workers' states, not num_workers={first['num_workers']}"
            )
    replicas = first["num_replicas"]
    if replicas * first["num_workers"] > _MAX_PARTS:
        raise ValueError(
            f"{replicas} ranks of {first['num_workers']} workers each are more parts than remaining() lists "
            f"(at most {_MAX_PARTS})"
        )
    if len(ranks) not in (1, replicas):
        raise ValueError(f"pass one loader state, or one per rank ({replicas}), not {len(ranks)}")
    sampler = first["sampler"]
    plan = None
    if first["pieces"] is not None:
        plan = _Plan(first["pieces"], replicas, bool(sampler.get("drop_last")))
        if any(state["stop"] > plan.length for passes in ranks for state in passes):
            raise _malformed(f"a worker's part ends past the share of {plan.length} that its pieces give")

    def rest(rank: int) -> Iterator[tuple[int, int, int]]:
        for state in ranks[rank if len(ranks) > 1 else 0]:
            if plan is None:
                yield rank, state["position"], state["stop"]
            else:
                yield from plan.segments(rank, state["position"], state["stop"])

    pieces = _merged(itertools.chain.from_iterable(rest(rank) for rank in range(replicas)))
    return {"kind": "remaining", "sampler": copy.deepcopy(sampler), "pieces": pieces}


# -- batches in shared memory, moved between processes without a copy ---------------------------
#
# A DataLoader worker sends each tensor it yields through a queue; torch moves a
# tensor's memory into a fresh shared-memory segment and passes its file
# descriptor over a socket, about 0.75 ms a tensor whatever its size, which is
# more than reading the batch costs. So a worker keeps segments of a few batch
# slots, sends each segment once, and then sends a batch as (segment, slot,
# shape, dtype): the training process makes the tensor over its own mapping of
# the slot. Each slot has two counters in its segment's header, each written by
# one process only: `sent` (the worker, when it sends the slot) and `freed` (the
# training process, when the last tensor over the slot is gone). The worker
# reuses a slot only when the two are equal and it holds no tensor over it, so
# a batch the training loop still holds is never overwritten.

_SEGMENT_SLOTS = 4
_HEADER = 64 * -(-(2 * 8 * _SEGMENT_SLOTS) // 64)  # the counters, then the slots from a cache line on

# The training process's mappings: (worker pid, iteration token, segment number) -> the segment's bytes.
_segments: dict[tuple[int, int, int], Any] = {}
_tokens: dict[int, int] = {}  # worker pid -> the token of its current iteration
# Re-entrant: a tensor's finalizer may run while this thread holds it.
_segments_lock = threading.RLock()


def _forget(pid: int, token: int) -> None:
    for key in [key for key in _segments if key[:2] == (pid, token)]:
        del _segments[key]


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # there, but not ours to signal
        return True
    return True


def _freed(counters: Any, index: int) -> None:
    with _segments_lock:
        counters[index] += 1


def _rebuild_slot(
    pid: int, token: int, number: int, segment: Any, slot: int, shape: tuple[int, ...], dtype: str, last: bool
) -> Any:
    """In the training process: the tensor over a slot of a worker's segment (sent once, as a
    shared tensor, with the first batch that uses it)."""
    import numpy as np
    import torch

    with _segments_lock:
        if _tokens.get(pid) != token:
            # A new iteration: the segments of iterations that ended early (their
            # last batch never came) go, once their workers are gone.
            for other, old in list(_tokens.items()):
                if other == pid or not _alive(other):
                    _forget(other, old)
                    del _tokens[other]
            _tokens[pid] = token
        if segment is not None:
            _segments[pid, token, number] = segment.numpy()
        memory = _segments.get((pid, token, number))
        if last:  # the worker's last batch: the segments live on only in the tensors over them
            _forget(pid, token)
            del _tokens[pid]
    if memory is None:
        raise RuntimeError(f"a batch arrived from DataLoader worker {pid} for a segment it never sent")
    kind = np.dtype(dtype)
    size = kind.itemsize * math.prod(shape)
    slot_bytes = (len(memory) - _HEADER) // _SEGMENT_SLOTS
    at = _HEADER + slot * slot_bytes
    view = memory[at : at + size].view(kind).reshape(shape)
    counters = memory[:_HEADER].view(np.uint64)
    # `view` lives as long as any tensor over it (torch.from_numpy holds it).
    weakref.finalize(view, _freed, counters, _SEGMENT_SLOTS + slot)
    return torch.from_numpy(view)


def _build() -> type:
    from multiprocessing.reduction import ForkingPickler

    import numpy as np
    import torch
    from torch.utils.data import IterableDataset, get_worker_info

    from zephyl.storage import BlockLoader

    def tensor(item: Any) -> Any:
        if isinstance(item, np.ndarray):
            try:
                return torch.from_numpy(item)
            except TypeError:  # a dtype torch has no tensor for (e.g. strings): as it is
                return item
        return item

    class _SlotTensor(torch.Tensor):  # type: ignore[misc,unused-ignore]
        """A batch in a slot of a worker's segment. The queue to the training process
        sends it as the slot (`_send_slot`); anything else pickles it as a plain tensor.
        Operations on it give plain tensors."""

        __torch_function__ = torch._C._disabled_torch_function_impl
        _zephyl_slot: Any

        def __reduce_ex__(self, protocol: Any) -> Any:
            return self.as_subclass(torch.Tensor).__reduce_ex__(protocol)

    def _send_slot(tensor: _SlotTensor) -> Any:
        handout = tensor._zephyl_slot
        if tensor.data_ptr() == handout.address:
            return handout.reduce()
        # Its memory is no longer the slot's: torch moves a storage into shared
        # memory of its own to send a view of it (a worker's transform may return
        # one), and this tensor shares that storage. Sent as torch sends tensors;
        # the slot is free again once nothing here is over it.
        from torch.multiprocessing.reductions import reduce_tensor

        return reduce_tensor(tensor.as_subclass(torch.Tensor))

    # Only the pickler of multiprocessing's queues (the DataLoader's) sends slots.
    ForkingPickler.register(_SlotTensor, _send_slot)

    class _Handout:
        __slots__ = ("address", "dtype", "last", "number", "pool", "shape", "slot")

        def __init__(self, pool: _Pool, number: int, slot: int, view: np.ndarray) -> None:
            self.pool, self.number, self.slot = pool, number, slot
            self.shape, self.dtype, self.address = view.shape, view.dtype.str, view.ctypes.data
            self.last = False

        def reduce(self) -> Any:
            pool = self.pool
            # Counted before the bytes leave: the training process frees only what was sent.
            pool.counters[self.number][self.slot] += 1
            first = self.number not in pool.sent
            pool.sent.add(self.number)
            segment = pool.segments[self.number] if first else None
            args = (pool.pid, pool.token, self.number, segment, self.slot, self.shape, self.dtype, self.last)
            return _rebuild_slot, args

    def _takes_allocate(loader: Any) -> bool:
        """Whether the loader's batches() can write each batch where it is told."""
        try:
            return "allocate" in inspect.signature(loader.batches).parameters
        except (TypeError, ValueError):
            return False

    def torch_has(dtype: np.dtype[Any]) -> bool:
        try:
            torch.from_numpy(np.empty(0, dtype))
        except (TypeError, ValueError):
            return False
        return True

    class _Pool:
        """A worker's segments of batch slots in shared memory."""

        def __init__(self) -> None:
            self.pid, self.token = os.getpid(), secrets.randbits(63)
            self.slot_bytes = 0  # that of the first batch: a whole one, if any is
            self.segments: list[Any] = []
            self.counters: list[Any] = []  # per segment: sent[slots], then freed[slots]
            self.held: list[list[bool]] = []  # per segment and slot: an array of this process is over it
            self.sent: set[int] = set()
            self.lent: dict[int, tuple[int, int]] = {}  # address -> (segment, slot) of allocate()'s arrays

        def _slot(self, shape: tuple[int, ...], dtype: np.dtype[Any]) -> np.ndarray | None:
            """The array over a free slot for a batch of `shape` and `dtype`, or None if none fits."""
            size = math.prod(shape) * dtype.itemsize
            self.slot_bytes = self.slot_bytes or size
            if not 0 < size <= self.slot_bytes or not torch_has(dtype):
                return None
            number, slot = self._free_slot()
            at = _HEADER + slot * self.slot_bytes
            view: np.ndarray = self.segments[number].numpy()[at : at + size].view(dtype).reshape(shape)
            self.held[number][slot] = True
            weakref.finalize(view, self._release, number, slot, view.ctypes.data)
            return view

        def _free_slot(self) -> tuple[int, int]:
            for number, counters in enumerate(self.counters):
                for slot in range(_SEGMENT_SLOTS):
                    if not self.held[number][slot] and counters[slot] == counters[_SEGMENT_SLOTS + slot]:
                        return number, slot
            segment = torch.empty(_HEADER + _SEGMENT_SLOTS * self.slot_bytes, dtype=torch.uint8).share_memory_()
            segment[:_HEADER] = 0
            self.segments.append(segment)
            self.counters.append(segment.numpy()[:_HEADER].view(np.uint64))
            self.held.append([False] * _SEGMENT_SLOTS)
            return len(self.segments) - 1, 0

        def _release(self, number: int, slot: int, address: int) -> None:
            self.lent.pop(address, None)  # before the slot can be lent again
            self.held[number][slot] = False

        def allocate(self, shape: tuple[int, ...], dtype: Any) -> np.ndarray:
            """For `BlockLoader.batches(allocate=)`: the loader writes the batch into a slot."""
            dtype = np.dtype(dtype)
            view = self._slot(tuple(shape), dtype)
            if view is None:
                return np.empty(shape, dtype)
            self.lent[view.ctypes.data] = self._where(view)
            return view

        def _where(self, view: np.ndarray) -> tuple[int, int]:
            for number, segment in enumerate(self.segments):
                offset = view.ctypes.data - segment.data_ptr() - _HEADER
                if 0 <= offset < _SEGMENT_SLOTS * self.slot_bytes:
                    return number, offset // self.slot_bytes
            raise AssertionError("the array is over no slot")

        def tensor(self, batch: np.ndarray) -> Any:
            """`batch` as a tensor that pickles as its slot: the slot's own array if the loader
            wrote it there, else copied into a free slot; or as it is if none fits."""
            where = self.lent.pop(batch.ctypes.data, None)
            if where is not None and batch.flags.c_contiguous:
                view = batch
            else:
                found = self._slot(batch.shape, batch.dtype)
                if found is None:
                    return batch
                view = found
                np.copyto(view, batch)
                where = self._where(view)
            out = torch.from_numpy(view).as_subclass(_SlotTensor)
            out._zephyl_slot = _Handout(self, *where, view)
            return out

    def slotted(items: Iterator[Any], pool: _Pool) -> Iterator[Any]:
        """A worker's numpy batches as tensors in slots of shared memory, the last one marked
        so that the training process lets go of the worker's segments after it."""
        ahead: Any = None
        for item in items:
            if isinstance(item, np.ndarray):
                item = pool.tensor(item)
            if ahead is not None:
                yield ahead
            ahead = item
        if ahead is not None:
            if isinstance(ahead, _SlotTensor):
                ahead._zephyl_slot.last = True
            yield ahead

    def joined(parts: list[Any]) -> Any:
        if len(parts) == 1:
            return parts[0]
        if isinstance(parts[0], np.ndarray):
            return np.concatenate(parts)
        import pyarrow as pa

        return pa.concat_tables(parts)

    def size(item: Any) -> int:
        return len(item)

    def _failing(error: Exception) -> Iterator[Any]:
        raise error
        yield

    class _Pass:
        """One iteration's part and how far it has got: what state_dict() reports."""

        def __init__(self, sampler_state: dict[str, Any], plan_pieces: Any, replicas: int, batch: int | None,
                     worker: int, workers: int, start: int, stop: int, position: int) -> None:  # fmt: skip
            self.sampler_state, self.pieces, self.replicas, self.batch = sampler_state, plan_pieces, replicas, batch
            self.worker, self.workers, self.start, self.stop, self.position = worker, workers, start, stop, position
            self.pool: _Pool | None = None  # a worker's slots, that the loader may write batches into

        def state(self) -> dict[str, Any]:
            return {
                "kind": "pass",
                "sampler": copy.deepcopy(self.sampler_state),
                "pieces": None if self.pieces is None else [list(p) for p in self.pieces],
                "num_replicas": self.replicas,
                "batch_size": self.batch,
                "worker": self.worker,
                "num_workers": self.workers,
                "start": self.start,
                "stop": self.stop,
                "position": self.position,
            }

    class BlockDataset(IterableDataset[Any]):  # type: ignore[misc,unused-ignore]
        """An IterableDataset over `BlockLoader(source, sampler, prefetch=prefetch)`.

        BlockDataset(source, sampler, *, batch_size=None, prefetch=None, tensors=True)

        Yields records (or batches of `batch_size` records; pass
        `batch_size=None` to the DataLoader then). In the main process it
        follows the sampler's position (resumes, and is counted by its
        state_dict); in a worker it takes that worker's part of what remains
        of the share. Call `sampler.set_epoch` before each epoch, as usual:
        workers receive a copy of the sampler when each epoch's iteration
        begins (so persistent workers are refused).

        `state_dict()` is where the latest iteration (in this process, or in
        this worker) has got to; `load_state_dict()` makes the next iteration
        go on from there, or from a state of `zephyl.torch.remaining()`.
        torchdata's StatefulDataLoader calls both in each worker."""

        def __init__(
            self,
            source: Any,
            sampler: Any,
            *,
            batch_size: int | None = None,
            prefetch: int | None = None,
            tensors: bool = True,
        ) -> None:
            super().__init__()
            BlockLoader(source, sampler, prefetch=prefetch)  # checks the arguments now, not in a worker
            if batch_size is not None:
                batch_size = _integer("batch_size", batch_size, 1)
            self.source, self.sampler = source, sampler
            self.batch_size, self.prefetch, self.tensors = batch_size, prefetch, bool(tensors)
            self._worker_passes = 0  # iterations begun on this copy inside a DataLoader worker
            self._loaded: dict[str, Any] | None = None  # a pass state for the next iteration to go on from
            self._remaining: dict[str, Any] | None = None  # a remaining() state, for passes of its epoch
            self._pass: _Pass | None = None  # the latest iteration

        def __len__(self) -> int:
            # The DataLoader asks for this in the main process: all workers together.
            plan = self._plan()
            if plan is not None:
                records = _Plan(plan["pieces"], self.sampler.num_replicas, self.sampler.drop_last).length
            else:
                records = len(BlockLoader(self.source, self.sampler))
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
            `remaining()` state (for any; it sets the sampler's epoch to the saved
            one, and holds until `set_epoch` moves it to another). Raises
            ValueError, and changes nothing, if the state is malformed or does not
            fit this dataset."""
            checked = _checked(state)
            saved = checked["sampler"]
            if (
                checked["kind"] == "pass"
                and checked["pieces"] is None
                and saved.get("num_replicas") != checked["num_replicas"]
            ):
                raise _malformed("a pass of the sampler's own shares has the sampler's world size")
            if checked["kind"] == "pass" and checked["num_replicas"] != self.sampler.num_replicas:
                raise ValueError(
                    f"the state was saved with a world size of {checked['num_replicas']}, this sampler has "
                    f"num_replicas={self.sampler.num_replicas}: turn the saved loader state(s) into a state for "
                    "another world size with zephyl.torch.remaining()"
                )
            if checked["kind"] == "pass" and checked["batch_size"] != self.batch_size:
                raise ValueError(
                    f"the state was saved with batch_size={checked['batch_size']}, this dataset has "
                    f"batch_size={self.batch_size}"
                )
            # The sampler checks the saved configuration against its own.
            clone = self._at(saved) if checked["pieces"] is None else self._clone(saved, 0)
            for rank, lo, hi in checked["pieces"] or ():
                if rank >= saved.get("num_replicas", 1) or hi > len(clone):
                    raise _malformed(f"the piece [{rank}, {lo}, {hi}] is not within a share of {len(clone)}")
            if checked["kind"] == "pass":
                if checked["pieces"] is None:
                    begin, end = saved["yielded"], len(clone)
                else:
                    begin, end = 0, _Plan(checked["pieces"], checked["num_replicas"], self.sampler.drop_last).length
                worker, workers = checked["worker"], checked["num_workers"]
                part = _part(begin, end, self.batch_size or 1, worker, workers)
                if part != (checked["start"], checked["stop"]):
                    raise _malformed(
                        f"the part [{checked['start']}, {checked['stop']}) is not worker {worker}'s part "
                        f"[{part[0]}, {part[1]}) of {workers}"
                    )
            if checked["kind"] == "pass":
                self._loaded = checked
            else:
                self.sampler.set_epoch(saved["epoch"])
                self._loaded, self._remaining = None, checked
            self._pass = None

        def _at(self, saved: Mapping[str, Any]) -> Any:
            """A copy of the sampler at the saved state (of its own world size)."""
            clone = copy.copy(self.sampler)
            clone.load_state_dict(saved)
            return clone

        def _clone(self, saved: Mapping[str, Any], rank: int) -> Any:
            """A sampler of this one's configuration at the saved state, for rank `rank`
            of the saved world size."""
            # replica() rather than the constructor: a ZEPHYLMixture is built from other arguments.
            clone = self.sampler.replica(rank, _field(saved, "num_replicas", 1))
            clone.load_state_dict(saved)
            return clone

        def _plan(self) -> dict[str, Any] | None:
            """The remaining() state that the current epoch follows, if any."""
            plan = self._remaining
            if plan is not None and plan["sampler"]["epoch"] != self.sampler.epoch:
                self._remaining = plan = None  # a new epoch: back to the sampler's own shares
            return plan

        def _begin(self, peek: bool = False) -> _Pass:
            """The pass an iteration begun now takes, in this worker (or process)."""
            info = get_worker_info()
            worker, workers = (info.id, info.num_workers) if info is not None else (0, 1)
            unit = self.batch_size or 1
            loaded = self._loaded
            if loaded is not None:
                saved, pieces, replicas = loaded["sampler"], loaded["pieces"], loaded["num_replicas"]
                if (loaded["worker"], loaded["num_workers"]) != (worker, workers):
                    raise ValueError(
                        f"the state was saved by worker {loaded['worker']} of {loaded['num_workers']}, and is loaded "
                        f"into worker {worker} of {workers}: go on with another number of workers through "
                        "zephyl.torch.remaining()"
                    )
            elif (plan := self._plan()) is not None:
                saved, pieces, replicas = plan["sampler"], plan["pieces"], self.sampler.num_replicas
            else:
                saved = {**self.sampler.state_dict(), "yielded": self.sampler.resume_position()}
                pieces, replicas = None, self.sampler.num_replicas
            if loaded is not None:  # its part was checked when it was loaded
                start, stop, position = loaded["start"], loaded["stop"], loaded["position"]
                if not peek:
                    self._loaded = None
            else:
                if pieces is None:
                    begin, end = saved["yielded"], len(self.sampler)
                else:
                    begin, end = 0, _Plan(pieces, replicas, self.sampler.drop_last).length
                start, stop = _part(begin, end, unit, worker, workers)
                position = start
            return _Pass(saved, pieces, replicas, self.batch_size, worker, workers, start, stop, position)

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

        def _items(self, current: _Pass, in_worker: bool) -> Iterator[Any]:
            # Records stay as they are: the DataLoader's collate makes their batch in shared memory.
            if in_worker and self.batch_size and self.tensors:
                current.pool = _Pool()
                items = slotted(self._read(current), current.pool)
            else:
                items = self._read(current)
            for item in items:
                current.position += size(item) if self.batch_size else 1
                yield tensor(item) if self.tensors else item

        def _read(self, current: _Pass) -> Iterator[Any]:
            """The pass's records or batches from its position on."""
            if current.pieces is None and current.workers == 1 and get_worker_info() is None:
                # The main process follows the sampler itself, so that its state_dict counts what is handed out.
                if self.sampler.resume_position() != current.position or self._restored_sampler(current):
                    self.sampler.load_state_dict({**current.sampler_state, "yielded": current.position})
                loader = BlockLoader(self.source, self.sampler, prefetch=self.prefetch)
                yield from self._drain(loader)
                return
            if current.pieces is None:
                # In a worker the sampler is the worker's own copy.
                if self._restored_sampler(current):
                    self.sampler.load_state_dict(current.sampler_state)
                segments = [(self.sampler, current.position, current.stop)]
            else:
                plan = _Plan(current.pieces, current.replicas, self.sampler.drop_last)
                clones: dict[int, Any] = {}

                def sampler_of(rank: int) -> Any:
                    if rank not in clones:
                        clones[rank] = self._clone(current.sampler_state, rank)
                    return clones[rank]

                segments = [
                    (sampler_of(rank), lo, hi)
                    for rank, lo, hi in plan.segments(self.sampler.rank, current.position, current.stop)
                ]
            if self.batch_size is None:
                for sampler, lo, hi in segments:
                    yield from self._drain(BlockLoader(self.source, sampler, prefetch=self.prefetch, start=lo, stop=hi))
                return
            yield from self._batches(segments, self.batch_size, current.pool)

        def _restored_sampler(self, current: _Pass) -> bool:
            s = self.sampler.state_dict()
            return any(s.get(key) != current.sampler_state.get(key) for key in ("epoch", "resharded", "num_replicas"))

        def _drain(self, loader: Any, batch: int | None = None, allocate: Any = None) -> Iterator[Any]:
            size = batch or self.batch_size
            if size is None:
                items = iter(loader)
            elif allocate is not None and _takes_allocate(loader):
                items = loader.batches(size, allocate=allocate)
            else:
                items = loader.batches(size)
            with items:  # a worker stopped half way stops the loader's threads too
                yield from items

        def _batches(self, segments: list[tuple[Any, int, int]], batch: int, pool: _Pool | None) -> Iterator[Any]:
            """Batches of `batch` records over the segments in turn: whole batches from
            each segment's loader (written into the worker's slots), and a batch that
            spans two segments joined from both."""
            carry: list[Any] = []
            have = 0
            allocate = pool.allocate if pool is not None else None
            for i, (sampler, lo, hi) in enumerate(segments):

                def read(a: int, b: int, n: int, sampler: Any = sampler, allocate: Any = None) -> Iterator[Any]:
                    loader = BlockLoader(self.source, sampler, prefetch=self.prefetch, start=a, stop=b)
                    return self._drain(loader, n, allocate)

                if have:
                    take = min(batch - have, hi - lo)
                    carry += list(read(lo, lo + take, take))
                    have, lo = have + take, lo + take
                    if have == batch:
                        yield joined(carry)
                        carry, have = [], 0
                if not have and i == len(segments) - 1:  # the last: one loader, its last batch short
                    yield from read(lo, hi, batch, allocate=allocate)
                    break
                whole = (hi - lo) // batch * batch
                if whole:
                    yield from read(lo, lo + whole, batch, allocate=allocate)
                    lo += whole
                if lo < hi:
                    carry += list(read(lo, hi, hi - lo))
                    have += hi - lo
            if carry:
                yield joined(carry)

    # Pickled by name (spawned DataLoader workers), found again through __getattr__.
    BlockDataset.__module__, BlockDataset.__qualname__ = __name__, "BlockDataset"
    return BlockDataset


def __getattr__(name: str) -> Any:
    if name == "BlockDataset":
        if name not in _cache:
            _cache[name] = _build()
        return _cache[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
