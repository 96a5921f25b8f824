"""What a reader takes from a sampler: `Order`, one rank's share of an epoch as windows of blocks.

`BlockLoader` (and the torch dataset over it) reads any object that has these
four members; `ZEPHYLShuffle` and `ZEPHYLMixture` are two. A sampler of your
own plugs in by implementing them: it says how many records the dataset has,
how many positions the share has, which blocks each stretch of positions
needs and which records each block is.

An order says nothing of how far anyone has got through it: a consumer (an
iteration of the sampler, a loader's iteration, a user's loop) holds its own
position, and a job saves the positions of its consumers (see
`ShareSampler.state_dict(consumed=...)` and `RecordIteration.state_dict()`).
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Protocol, runtime_checkable

from zephyl.sampler.backends import Indices
from zephyl.sampler.epoch import Window

__all__ = ["Order"]


@runtime_checkable
class Order(Protocol):
    """One rank's share of an epoch, as a reader follows it block by block.

    `len(order)` positions; `windows(start, stop)` follows positions
    [start, stop) one `Window` at a time (the blocks to read, then the
    dataset indices to hand out from them, in order; every index lies in
    one of the window's blocks); `block_bounds(blocks)` gives the records
    [starts[i], stops[i]) of each block as the windows number them. Calls
    with the same arguments give the same answers: the order does not move
    while it is read (a sampler's `set_epoch` between two iterations is
    fine; each iteration takes its windows when it begins)."""

    @property
    def dataset_size(self) -> int:
        """The number of records the indices number (a source read in this order has as many)."""
        ...

    def __len__(self) -> int:
        """The number of positions of the share."""
        ...

    def windows(self, start: int, stop: int) -> Iterator[Window]:
        """The windows of positions [start, stop) of the share, in order."""
        ...

    def block_bounds(self, blocks: Indices) -> tuple[Indices, Indices]:
        """(starts, stops): the records [starts[i], stops[i]) of each of `blocks` (uint64 arrays)."""
        ...
