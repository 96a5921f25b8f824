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
worker's part and how far the worker has got in it; the dataset never writes
into the sampler, each iteration holds its own position. A `StatefulDataLoader`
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
package does not import torch: that happens when `BlockDataset` is first looked
up. Its modules: `state` (the dataset's states and `remaining`, plain data),
`transport` (batches in shared memory between processes) and `dataset`
(`BlockDataset`; these two import torch).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from zephyl.torch.state import remaining

if TYPE_CHECKING:
    from zephyl.torch.dataset import BlockDataset

__all__ = ["BlockDataset", "remaining"]


def __getattr__(name: str) -> Any:
    # BlockDataset subclasses a torch class: its module is imported, and torch
    # with it, when the name is first looked up. It pickles by its own module's
    # name (zephyl.torch.dataset.BlockDataset), which a spawned worker imports.
    if name == "BlockDataset":
        from zephyl.torch.dataset import BlockDataset

        return BlockDataset
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
