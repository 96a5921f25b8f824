"""PyTorch glue for zephyl.storage: `BlockDataset`, an IterableDataset over a BlockLoader.

    from zephyl.torch import BlockDataset
    dataset = BlockDataset(NpyFile("train.npy"), sampler, batch_size=256)
    for batch in torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2): ...

Each DataLoader worker reads its own contiguous part of the rank's share
(`sampler.worker_range`; with `batch_size`, cut on whole batches), so together
the workers read every block once and hand out the share's records, worker by
worker in turn as the DataLoader interleaves them. With workers, what the
training loop has consumed is therefore a prefix of each worker's part, not of
the share: the sampler's `state_dict(consumed=n)` describes it only with
`num_workers=0` (or a BlockLoader driven directly), so resume mid-epoch from
such a run, or at an epoch's boundary. Numpy records and batches become tensors without a copy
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

    from zephyl._validate import integer as _integer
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

        BlockDataset(source, sampler, *, batch_size=None, prefetch=None, tensors=True)

        Yields records (or batches of `batch_size` records; pass
        `batch_size=None` to the DataLoader then). In the main process it
        follows the sampler's position (resumes, and is counted by its
        state_dict); in a worker it takes that worker's part of what remains
        of the share. Call `sampler.set_epoch` before each epoch, as usual:
        workers receive a copy of the sampler when each epoch's iteration
        begins (so persistent workers are refused). With workers, resume
        mid-epoch only from a run without them: see the module's docstring."""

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

        def __len__(self) -> int:
            # The DataLoader asks for this in the main process: all workers together.
            records = len(BlockLoader(self.source, self.sampler))
            return records if self.batch_size is None else -(-records // self.batch_size)

        def __iter__(self) -> Any:
            info = get_worker_info()
            if info is None:
                loader = BlockLoader(self.source, self.sampler, prefetch=self.prefetch)
            else:
                # A worker's copy of the sampler is the one the DataLoader
                # pickled when it started the worker: persistent workers would
                # read that epoch again and again without a word.
                self._worker_passes += 1
                if self._worker_passes > 1:
                    raise RuntimeError(
                        "BlockDataset was iterated twice in one DataLoader worker: with persistent_workers=True "
                        "the workers keep the sampler (and its epoch) of the first epoch; use persistent_workers=False"
                    )
                begin = self.sampler.resume_position()
                end = len(self.sampler)
                # Parts cut on whole batches, so that only the share's last batch is short.
                unit = self.batch_size or 1
                units = -(-(end - begin) // unit)
                workers, worker = info.num_workers, info.id
                loader = BlockLoader(
                    self.source,
                    self.sampler,
                    prefetch=self.prefetch,
                    start=min(end, begin + unit * (units * worker // workers)),
                    stop=min(end, begin + unit * (units * (worker + 1) // workers)),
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
