"""Where the orders come from: `_zephyl_native` when it can be imported, else `zephyl._pure`.

Both compute the very same orders; the plain-Python one is slow (tens of
microseconds per index). `BACKEND` says which one is in use ("native" or
"python"). Setting the environment variable `ZEPHYL_BACKEND` to "python"
before the first import forces the plain-Python one; "native" makes a missing
extension an `ImportError` instead of a silent fallback.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Final, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

from zephyl import _pure

__all__ = ["BACKEND", "DEFAULT", "FORCED", "Backend", "BlockOrder", "Indices", "NativeBackend", "PythonBackend"]

Indices = npt.NDArray[np.uint64]


class BlockOrder(NamedTuple):
    """One epoch's block order, as the calls the sampler needs from it."""

    block_at: Callable[[int], int]  # the block read at a slot
    last_slot: int  # the slot that reads the last block
    permute: Callable[[int], int]  # the dataset index at a position
    inverse: Callable[[int], int]  # the position of a dataset index


class Backend(Protocol):
    name: str

    def hash(self, key: int, data: int) -> int: ...

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices: ...

    def order(self, seed: int, n: int, b: int) -> BlockOrder:
        """The order of (n, b, seed), n >= 1."""
        ...


class NativeBackend:
    name = "native"

    def hash(self, key: int, data: int) -> int:
        return _zephyl_native.SplitMix64.hash(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _zephyl_native.get_shuffled_indices(seed, n, b, start, count)

    def order(self, seed: int, n: int, b: int) -> BlockOrder:
        shuffle = _zephyl_native.IOBlockShuffle(n, b, seed)
        last_block = shuffle.num_blocks() - 1
        # The slot reading the last block holds exactly its positions, so the
        # position of any of its items, divided by B, is that slot.
        last_slot = shuffle.inverse_permute(shuffle.get_block_start(last_block)) // b
        return BlockOrder(shuffle.get_block_to_load, last_slot, shuffle.permute, shuffle.inverse_permute)


class PythonBackend:
    name = "python"

    def hash(self, key: int, data: int) -> int:
        return _pure.hash64(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _pure.shuffled_indices(seed, n, b, start, count)

    def order(self, seed: int, n: int, b: int) -> BlockOrder:
        shuffle = _pure.BlockShuffle(n, b, seed)
        return BlockOrder(shuffle.blocks.forward, shuffle.last_slot, shuffle.permute, shuffle.inverse_permute)


# What ZEPHYL_BACKEND asks for ("" for nothing), read once: the orders and the
# compiled iteration (zephyl.sampler.iteration) both follow it.
FORCED: Final[str] = os.environ.get("ZEPHYL_BACKEND", "").strip().lower()
if FORCED not in ("", "native", "python"):
    raise ImportError(f"ZEPHYL_BACKEND is {FORCED!r}; set it to 'native' or 'python', or leave it unset")
DEFAULT: Backend = PythonBackend()
if FORCED != "python":
    try:
        import _zephyl_native
    except ImportError:
        if FORCED == "native":
            raise
    else:
        DEFAULT = NativeBackend()

BACKEND: Final[str] = DEFAULT.name
"""Where the orders come from: "native" (the `_zephyl_native` extension) or "python" (the
plain-Python fallback, `ZEPHYL_BACKEND=python`)."""
