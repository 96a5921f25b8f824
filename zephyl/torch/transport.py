"""Batches in shared memory, moved from a DataLoader worker to the training process without a copy.

Imported by `zephyl.torch.dataset` (and, in the training process, by the
unpickling of a worker's batch), so it imports torch.
"""

from __future__ import annotations

import math
import os
import secrets
import threading
import weakref
from collections.abc import Iterator
from multiprocessing.reduction import ForkingPickler
from typing import Any

import numpy as np
import torch

__all__ = ["Pool", "SlotTensor", "slotted", "tensor"]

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


def tensor(item: Any) -> Any:
    """A numpy record or batch as a tensor over the same memory; anything else as it is."""
    if isinstance(item, np.ndarray):
        try:
            return torch.from_numpy(item)
        except TypeError:  # a dtype torch has no tensor for (e.g. strings): as it is
            return item
    return item


class SlotTensor(torch.Tensor):  # type: ignore[misc,unused-ignore]
    """A batch in a slot of a worker's segment. The queue to the training process
    sends it as the slot (`_send_slot`); anything else pickles it as a plain tensor.
    Operations on it give plain tensors."""

    __torch_function__ = torch._C._disabled_torch_function_impl
    _zephyl_slot: Any

    def __reduce_ex__(self, protocol: Any) -> Any:
        return self.as_subclass(torch.Tensor).__reduce_ex__(protocol)


def _send_slot(batch: SlotTensor) -> Any:
    handout = batch._zephyl_slot
    if batch.data_ptr() == handout.address:
        return handout.reduce()
    # Its memory is no longer the slot's: torch moves a storage into shared
    # memory of its own to send a view of it (a worker's transform may return
    # one), and this tensor shares that storage. Sent as torch sends tensors;
    # the slot is free again once nothing here is over it.
    from torch.multiprocessing.reductions import reduce_tensor

    return reduce_tensor(batch.as_subclass(torch.Tensor))


# Only the pickler of multiprocessing's queues (the DataLoader's) sends slots.
ForkingPickler.register(SlotTensor, _send_slot)


class Handout:
    __slots__ = ("address", "dtype", "last", "number", "pool", "shape", "slot")

    def __init__(self, pool: Pool, number: int, slot: int, view: np.ndarray) -> None:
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


def torch_has(dtype: np.dtype[Any]) -> bool:
    try:
        torch.from_numpy(np.empty(0, dtype))
    except (TypeError, ValueError):
        return False
    return True


class Pool:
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
        out = torch.from_numpy(view).as_subclass(SlotTensor)
        out._zephyl_slot = Handout(self, *where, view)
        return out


def slotted(items: Iterator[Any], pool: Pool) -> Iterator[Any]:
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
        if isinstance(ahead, SlotTensor):
            ahead._zephyl_slot.last = True
        yield ahead
