"""The orders of `_zephyl_native`, computed in plain Python.

`zephyl.shuffle` falls back to this module when the extension cannot be
imported, and the extension's own tests use it as their model, so it is
written straight from the definitions, to be checked by eye rather than to be
fast: tens of microseconds per index. Every value is reproduced bit for bit.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

MASK = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15


def mix64(z: int) -> int:
    """The SplitMix64 output function."""
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def hash64(key: int, data: int) -> int:
    """The keyed hash behind every key and round function (`SplitMix64.hash`)."""
    return mix64(((key ^ data) + GOLDEN_GAMMA) & MASK)


def bits_for(n: int) -> int:
    """Bits needed to number a domain of n elements (at least 1)."""
    return 1 if n <= 1 else (n - 1).bit_length()


class Feistel:
    """A keyed bijection of [0, n): a balanced Feistel network over the next
    power of four, walked until the value falls back inside [0, n)."""

    def __init__(self, key: int, n: int, rounds: int = 6) -> None:
        self.key, self.n, self.rounds = key, n, rounds
        self.half_bits = (bits_for(n) + 1) >> 1
        self.half_mask = (1 << self.half_bits) - 1
        self.round_keys = [hash64(key, r) for r in range(rounds)]

    def encrypt(self, x: int) -> int:
        left, right = x >> self.half_bits, x & self.half_mask
        for round_key in self.round_keys:
            left, right = right, (left ^ hash64(round_key, right)) & self.half_mask
        return (left << self.half_bits) | right

    def decrypt(self, y: int) -> int:
        left, right = y >> self.half_bits, y & self.half_mask
        for round_key in reversed(self.round_keys):
            left, right = (right ^ hash64(round_key, left)) & self.half_mask, left
        return (left << self.half_bits) | right

    def _walk(self, x: int, step: Callable[[int], int]) -> int:
        """Apply one pass, then more until the value lies inside [0, n)."""
        if self.n < 2:
            return 0
        x = step(x)
        while x >= self.n:
            x = step(x)
        return x

    def forward(self, x: int) -> int:
        return self._walk(x, self.encrypt)

    def backward(self, y: int) -> int:
        return self._walk(y, self.decrypt)


def slot_start(slot: int, b: int, last_slot: int, last_size: int) -> int:
    """First position of a block slot, given the slot that reads the partial
    last block and that block's size; the slot after the last one starts at n."""
    return slot * b if slot <= last_slot else slot * b - (b - last_size)


def slot_of(p: int, b: int, last_slot: int, last_size: int) -> int:
    """The block slot that holds position p (0 <= p < n)."""
    if p < last_slot * b + last_size:
        return p // b
    return (p + b - last_size) // b


class BlockShuffle:
    """The two-level block order of a dataset of n items in blocks of b.

    Slot s reads block `blocks.forward(s)` and yields its items in that
    block's own shuffled order. The slot that reads the partial last block
    (`last_slot`) holds only that block's r items, so the slots after it
    start b - r positions before a multiple of b: the order is a permutation
    of [0, n) for every n and b.
    """

    def __init__(self, n: int, b: int, seed: int, rounds: int = 6) -> None:
        if b < 1:
            raise ValueError("block_size must be at least 1")
        self.n, self.b, self.seed, self.rounds = n, b, seed, rounds
        self.num_blocks = -(-n // b)
        self.blocks = Feistel(hash64(seed, 0), self.num_blocks, rounds)
        self.last_slot = self.blocks.backward(self.num_blocks - 1) if self.num_blocks >= 2 else 0
        self.last_size = n - (self.num_blocks - 1) * b if n else 0

    def block_size(self, block: int) -> int:
        return max(0, min(self.b, self.n - block * self.b))

    def intra(self, block: int) -> Feistel:
        """The permutation of the items inside one block."""
        return Feistel(hash64(block + 1, self.seed), self.block_size(block), self.rounds)

    def slot_start(self, slot: int) -> int:
        return slot_start(slot, self.b, self.last_slot, self.last_size)

    def slot_of(self, p: int) -> int:
        return slot_of(p, self.b, self.last_slot, self.last_size)

    def permute(self, p: int) -> int:
        """The dataset index at position p of the order."""
        if not 0 <= p < self.n:
            raise IndexError(f"position {p} is out of range for a dataset of {self.n} items")
        slot = self.slot_of(p)
        block = self.blocks.forward(slot)
        return block * self.b + self.intra(block).forward(p - self.slot_start(slot))

    def inverse_permute(self, i: int) -> int:
        """The position of dataset index i in the order."""
        if not 0 <= i < self.n:
            raise IndexError(f"index {i} is out of range for a dataset of {self.n} items")
        block = i // self.b
        return self.slot_start(self.blocks.backward(block)) + self.intra(block).backward(i % self.b)

    def order(self, start: int = 0, count: int | None = None) -> list[int]:
        """Positions start .. start + count - 1 of the order (all of it by default)."""
        stop = self.n if count is None else start + count
        if stop == start:
            return []
        if not 0 <= start <= stop <= self.n:
            raise IndexError(f"positions from {start} to {stop} are out of range for a dataset of {self.n} items")
        out: list[int] = []
        p = start
        while p < stop:
            slot = self.slot_of(p)
            block = self.blocks.forward(slot)
            intra = self.intra(block)
            first, end = self.slot_start(slot), min(stop, self.slot_start(slot + 1))
            out += [block * self.b + intra.forward(j - first) for j in range(p, end)]
            p = end
        return out


def shuffled_indices(seed: int, n: int, b: int, start: int, count: int) -> npt.NDArray[np.uint64]:
    """`_zephyl_native.get_shuffled_indices`: positions [start, start + count)
    of the block order of (n, b, seed) with 6 rounds, as a uint64 array."""
    return np.array(BlockShuffle(n, b, seed).order(start, count), dtype=np.uint64)
