"""Blocks of unequal sizes: the order of a dataset read by its own units.

Block j is the records [starts[j], starts[j + 1]) (the last one up to n), of
z_j records. The order generalises the fixed-size one (`zephyl._pure`'s
`BlockShuffle`) with the same keys, so that starts 0, b, 2b, ... give exactly
the order of `block_size=b`:

- slot t reads block P(t), P the keyed bijection of [0, m) with key
  hash(E, 0) (E the epoch seed): the fixed order's block permutation over
  the m blocks;
- slot t holds the positions [S_t, S_t + z_P(t)), S_t the sizes of the
  blocks of the slots before it added up;
- offset o of block j's slot reads record starts[j] + F_j(o), F_j the keyed
  bijection of [0, z_j) with key hash(j + 1, E): the fixed order's intra
  permutation of block j.

Locating a position needs the sums S, so an epoch holds a table by slot:
P(t), starts[P(t)] and S_t (24 bytes per block), computed with the epoch,
so that a stretch of positions reads it front to back. The fill of a
stretch is native (`zephyl._kernels`, on the kernels of the fixed order)
where it was built, and this module's plain Python otherwise.
"""

from __future__ import annotations

import hashlib
import operator
from collections.abc import Callable, Sequence
from typing import Final

import numpy as np

from zephyl import _pure
from zephyl.sampler.backends import BACKEND, FORCED, Backend, BlockOrder, Indices

__all__ = [
    "BUILD",
    "DEFAULT_BLOCK_SIZE",
    "FILL",
    "RaggedBlocks",
    "RaggedSlots",
    "build_python",
    "check_starts",
    "fill_python",
]

_U64_MAX: Final = (1 << 64) - 1


class _DefaultBlockSize(int):
    """The default block_size, told apart from a block_size passed (which blocks= refuses)."""


DEFAULT_BLOCK_SIZE: Final = _DefaultBlockSize(1024)


def check_starts(value: object, n: int) -> Indices:
    """`value` (a sequence or array of ints) as the read-only uint64 starts of
    blocks over n records, or TypeError / ValueError naming the problem."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"blocks must be a sequence of block starts (integers), not {type(value).__name__}")
    if not isinstance(value, np.ndarray) and any(isinstance(x, (bool, np.bool_)) for x in value):
        raise TypeError("blocks must hold integers, not bools")
    array = np.asarray(value)
    if array.ndim != 1:
        raise ValueError(f"blocks must be one-dimensional, got an array of shape {array.shape}")
    if array.size and array.dtype.kind not in "iu":
        # Python ints beyond int64 make numpy guess floats or objects: the
        # items themselves say whether they are integers.
        items = list(value) if not isinstance(value, np.ndarray) else array.tolist()
        if array.dtype.kind == "b" or not all(
            isinstance(x, (int, np.integer)) and not isinstance(x, (bool, np.bool_)) for x in items
        ):
            raise TypeError(f"blocks must hold integers, not {array.dtype}")
        array = np.array([operator.index(x) for x in items], dtype=object)
    if array.size:
        low, high = int(array.min()), int(array.max())
        if low < 0 or high > _U64_MAX:
            raise ValueError(f"blocks must hold starts in [0, 2**64), got {low if low < 0 else high}")
    starts = np.array(array, dtype=np.uint64)  # a copy: the caller's array may change later
    if n == 0:
        if starts.size:
            raise ValueError(f"blocks of an empty dataset must be empty, got {starts.size} starts")
    elif not starts.size or starts[0] != 0:
        raise ValueError("blocks must start at 0" + (f", got {int(starts[0])}" if starts.size else ", got no starts"))
    if starts.size >= 2:
        bad = np.flatnonzero(starts[1:] <= starts[:-1])
        if bad.size:
            j = int(bad[0]) + 1
            raise ValueError(
                f"blocks must be strictly increasing: blocks[{j}] = {int(starts[j])} "
                f"after blocks[{j - 1}] = {int(starts[j - 1])}"
            )
    if starts.size and int(starts[-1]) >= n:
        raise ValueError(f"blocks must all lie below dataset_size ({n}), got {int(starts[-1])}")
    starts.flags.writeable = False
    return starts


class RaggedBlocks:
    """The blocks of a sampler: their starts (8 bytes per block), largest size and
    fingerprint, shared by its epochs."""

    def __init__(self, n: int, starts: Indices) -> None:
        self.n, self.starts, self.count = n, starts, len(starts)
        self.largest = int(np.diff(starts, append=np.uint64(n)).max()) if n else 0
        # What a state keeps instead of the starts: their count and a hash of
        # their little-endian bytes, enough to tell two layouts apart.
        digest = hashlib.blake2b(starts.astype("<u8").tobytes(), digest_size=16).hexdigest()
        self.fingerprint = f"{self.count}:{digest}"

    def epoch(self, backend: Backend, seed: int) -> RaggedSlots:
        return RaggedSlots(self, backend, seed)

    def bounds(self, blocks: Indices) -> tuple[Indices, Indices]:
        """The records [firsts[i], stops[i]) of each of `blocks`."""
        if blocks.size and int(blocks.max()) >= self.count:
            raise ValueError(f"block {int(blocks.max())} is out of range for {self.count} blocks")
        firsts = self.starts[blocks]
        following = np.minimum(blocks + np.uint64(1), np.uint64(max(self.count - 1, 0)))
        return firsts, np.where(blocks + np.uint64(1) < self.count, self.starts[following], np.uint64(self.n))


class RaggedSlots:
    """One epoch's slots over ragged blocks: which block each slot reads and where it starts."""

    def __init__(self, blocks: RaggedBlocks, backend: Backend, seed: int) -> None:
        self.blocks, self.backend, self.seed = blocks, backend, seed
        self.num_blocks = blocks.count
        # The fixed order of m records in blocks of one is its block permutation.
        slot_blocks = backend.indices(seed, blocks.count, 1, 0, blocks.count)
        slot_firsts = np.empty(blocks.count, dtype=np.uint64)
        slot_starts = np.empty(blocks.count + 1, dtype=np.uint64)
        build = build_python if backend.name == "python" else BUILD
        build(blocks.starts, blocks.n, slot_blocks, slot_firsts, slot_starts)
        for table in (slot_blocks, slot_firsts, slot_starts):
            table.flags.writeable = False
        self.slot_blocks, self.slot_firsts, self.slot_starts = slot_blocks, slot_firsts, slot_starts
        self._block_order = _pure.Feistel(_pure.hash64(seed, 0), blocks.count)
        self.order = BlockOrder(self.block_at, self.slot_of_block(blocks.count - 1) if blocks.count else 0,
                           self.permute, self.inverse)  # fmt: skip

    def block_at(self, slot: int) -> int:
        return int(self.slot_blocks[slot])

    def slot_start(self, slot: int) -> int:
        return int(self.slot_starts[slot])

    def slot_of(self, position: int) -> int:
        return int(np.searchsorted(self.slot_starts, np.uint64(position), side="right")) - 1

    def slot_of_block(self, block: int) -> int:
        return self._block_order.backward(block)

    def blocks_of(self, indices: Indices) -> Indices:
        """The block of each of `indices`."""
        return (np.searchsorted(self.blocks.starts, indices, side="right") - 1).astype(np.uint64)

    def indices(self, start: int, count: int) -> Indices:
        """Positions [start, start + count) of the epoch's order."""
        out = np.empty(count, dtype=np.uint64)
        fill = fill_python if self.backend.name == "python" else FILL
        fill(out, self.slot_blocks, self.slot_firsts, self.slot_starts, self.seed, start)
        return out

    def permute(self, position: int) -> int:
        return int(self.indices(position, 1)[0])

    def inverse(self, index: int) -> int:
        """The position of record `index` in the epoch's order."""
        block = int(np.searchsorted(self.blocks.starts, np.uint64(index), side="right")) - 1
        first = int(self.blocks.starts[block])
        size = (int(self.blocks.starts[block + 1]) if block + 1 < self.blocks.count else self.blocks.n) - first
        intra = _pure.Feistel(_pure.hash64(block + 1, self.seed), size)
        return self.slot_start(self.slot_of_block(block)) + intra.backward(index - first)


def fill_python(
    out: Indices, slot_blocks: Indices, slot_firsts: Indices, slot_starts: Indices, seed: int, start: int
) -> None:
    """Fill `out` with positions [start, start + len(out)) of the order (what
    `zephyl._kernels.fill_ragged` computes), straight from the definitions."""
    if not len(out):
        return
    slot = int(np.searchsorted(slot_starts, np.uint64(start), side="right")) - 1
    offset, at = start - int(slot_starts[slot]), 0
    while at < len(out):
        block, first = int(slot_blocks[slot]), int(slot_firsts[slot])
        size = int(slot_starts[slot + 1]) - int(slot_starts[slot])
        intra = _pure.Feistel(_pure.hash64(block + 1, seed), size)
        take = min(size - offset, len(out) - at)
        out[at : at + take] = [first + intra.forward(o) for o in range(offset, offset + take)]
        at, slot, offset = at + take, slot + 1, 0


def build_python(starts: Indices, n: int, slot_blocks: Indices, slot_firsts: Indices, slot_starts: Indices) -> None:
    """Fill an epoch's table by slot (what `zephyl._kernels.build_ragged` computes)."""
    sizes = np.diff(starts, append=np.uint64(n))
    slot_starts[0] = 0
    np.cumsum(sizes[slot_blocks], out=slot_starts[1:])
    np.take(starts, slot_blocks, out=slot_firsts)


def _native() -> tuple[Fill, Build]:
    if BACKEND == "python":
        return fill_python, build_python
    try:
        from zephyl._kernels import build_ragged, fill_ragged
    except ImportError:
        # As for the orders: "native" asked for makes a missing compiled part an error.
        if FORCED == "native":
            raise
        return fill_python, build_python
    return fill_ragged, build_ragged


Fill = Callable[[Indices, Indices, Indices, Indices, int, int], None]
Build = Callable[[Indices, int, Indices, Indices, Indices], None]
FILL, BUILD = _native()
