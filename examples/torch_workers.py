"""DataLoader workers sharing a rank's share of the epoch, each reading its own blocks (needs torch).

An iterable dataset holds a ZEPHYLShuffle; each worker takes its contiguous
part of the rank's share with `worker_range`, and follows it one mixing window
at a time with `windows`: read the window's blocks, then yield its records in
order. Two ranks are simulated in one process here; in a job each process
passes its own rank.
"""

import sys

try:
    import torch
    from torch.utils.data import DataLoader, IterableDataset, get_worker_info
except ImportError:
    print("torch is not installed; skipping the DataLoader workers example")
    sys.exit(0)

from zephyl import ZEPHYLShuffle

N, BLOCK = 5_000, 100
blocks_read: list[int] = []


def read_block(block: int) -> list[int]:
    """Stand-in for one sequential read of a block of records from storage."""
    return [record * 10 for record in range(block * BLOCK, min(block * BLOCK + BLOCK, N))]


class BlockStream(IterableDataset):
    def __init__(self, rank: int, world_size: int) -> None:
        self.order = ZEPHYLShuffle(N, BLOCK, seed=3, num_replicas=world_size, rank=rank, window_blocks=4)

    def set_epoch(self, epoch: int) -> None:
        # Workers get a fresh copy of the dataset, epoch included, each time an
        # epoch's iterator starts (not with persistent_workers=True).
        self.order.set_epoch(epoch)

    def __iter__(self):
        info = get_worker_info()
        part = self.order.worker_range(info.id, info.num_workers) if info else range(len(self.order))
        for window in self.order.windows(part.start, part.stop):
            records = {block: read_block(block) for block in window.blocks.tolist()}  # each block read once
            for index in window.indices.tolist():
                yield index, records[index // BLOCK][index % BLOCK]


for epoch in range(2):
    seen = []
    for rank in range(2):
        dataset = BlockStream(rank, world_size=2)
        dataset.set_epoch(epoch)
        for indices, records in DataLoader(dataset, batch_size=50, num_workers=2):
            assert torch.equal(records, indices * 10)
            seen += indices.tolist()
    assert sorted(seen) == list(range(N))  # the two ranks' shares, split between workers, cover the epoch
    print(f"epoch {epoch}: {len(seen)} records from 2 ranks x 2 workers")
