"""PyTorch glue for zephyl.storage: `BlockDataset`, an IterableDataset over a BlockLoader.

    from zephyl.torch import BlockDataset
    dataset = BlockDataset(NpyFile("train.npy"), sampler, batch_size=256)
    for batch in torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2): ...

Each DataLoader worker reads its own contiguous part of the rank's share
(`sampler.worker_range`), so together the workers read every block once and
hand out the share's records, worker by worker in turn as the DataLoader
interleaves them. Numpy records and batches become tensors without a copy
where torch supports the dtype; pyarrow Tables and records are yielded as they
are. Importing this module does not import torch: that happens when
`BlockDataset` is first used.
"""

from __future__ import annotations

from typing import Any

__all__ = ["BlockDataset"]

# Made by __getattr__ on first use, so that importing this module does not import torch.
BlockDataset: type

_cache: dict[str, type] = {}


def _build() -> type:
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

    class BlockDataset(IterableDataset[Any]):  # type: ignore[misc,unused-ignore]
        """An IterableDataset over `BlockLoader(source, sampler, prefetch=prefetch)`.

        BlockDataset(source, sampler, *, batch_size=None, prefetch=2, tensors=True)

        Yields records (or batches of `batch_size` records; pass
        `batch_size=None` to the DataLoader then). In the main process it
        follows the sampler's position (resumes, and is counted by its
        state_dict); in a worker it takes that worker's part of what remains
        of the share. Call `sampler.set_epoch` before each epoch, as usual:
        workers receive a copy of the sampler when each epoch's iteration
        begins."""

        def __init__(
            self,
            source: Any,
            sampler: Any,
            *,
            batch_size: int | None = None,
            prefetch: int = 2,
            tensors: bool = True,
        ) -> None:
            super().__init__()
            BlockLoader(source, sampler, prefetch=prefetch)  # checks the arguments now, not in a worker
            self.source, self.sampler = source, sampler
            self.batch_size, self.prefetch, self.tensors = batch_size, prefetch, tensors

        def __len__(self) -> int:
            # The DataLoader asks for this in the main process: all workers together.
            records = len(BlockLoader(self.source, self.sampler))
            return records if self.batch_size is None else -(-records // self.batch_size)

        def __iter__(self) -> Any:
            info = get_worker_info()
            if info is None:
                loader = BlockLoader(self.source, self.sampler, prefetch=self.prefetch)
            else:
                begin = self.sampler._next_start()
                left = len(self.sampler) - begin
                workers, worker = info.num_workers, info.id
                loader = BlockLoader(
                    self.source,
                    self.sampler,
                    prefetch=self.prefetch,
                    start=begin + left * worker // workers,
                    stop=begin + left * (worker + 1) // workers,
                )
            items = iter(loader) if self.batch_size is None else loader.batches(self.batch_size)
            with items:  # a worker stopped half way stops the loader's threads too
                for item in items:
                    yield tensor(item) if self.tensors else item

    # Pickled by name (spawned DataLoader workers), found again through __getattr__.
    BlockDataset.__module__, BlockDataset.__qualname__ = __name__, "BlockDataset"
    return BlockDataset


def __getattr__(name: str) -> Any:
    if name == "BlockDataset":
        if name not in _cache:
            _cache[name] = _build()
        return _cache[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
