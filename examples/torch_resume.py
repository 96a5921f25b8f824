"""Resuming BlockDataset mid-epoch with DataLoader workers, then with other workers and ranks (needs torch, torchdata).

A job of 2 ranks with 2 workers each reads a .npy through torchdata's
StatefulDataLoader and checkpoints the loader's state at step 10. It resumes
from that state with the same shape, and again from the same checkpoint with
5 ranks of 1 worker through `remaining()` (10,000 records
left: 2,000 a rank, no padding). The ranks run one after another in
this process; in a job each process passes its own rank.
"""

import sys
import tempfile
import warnings
from pathlib import Path

try:
    import torch
    from torchdata.stateful_dataloader import StatefulDataLoader
except ImportError:
    print("torch or torchdata is not installed; skipping the resume example")
    sys.exit(0)

import numpy as np

from zephyl import ZEPHYLShuffle
from zephyl.storage import NpyFile
from zephyl.torch import BlockDataset, remaining

N, EPOCH = 12_000, 4
# torchdata 0.11 calls torch.set_vital, which torch 2.9 and later deprecate.
warnings.filterwarnings("ignore", "'set_vital' is deprecated")


def loader(path, rank, world_size, num_workers, state=None):
    sampler = ZEPHYLShuffle(N, block_size=500, seed=7, num_replicas=world_size, rank=rank, window_blocks=2)
    sampler.set_epoch(EPOCH)
    dataset = BlockDataset(NpyFile(path), sampler, batch_size=100)
    if state is not None:  # a remaining() state goes into the dataset, before the loader is made
        dataset.load_state_dict(state)
    return StatefulDataLoader(dataset, batch_size=None, num_workers=num_workers)


def records(batches):
    return torch.cat(batches).tolist() if batches else []


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "train.npy"
        np.save(path, np.arange(N, dtype=np.int64))

        trained, checkpoints = [], []
        for rank in range(2):
            job = loader(path, rank, 2, num_workers=2)
            steps = iter(job)
            trained += records([next(steps) for _ in range(10)])
            checkpoints.append(job.state_dict())  # saved with the model at step 10
        print(f"before the stop: {len(trained)} records trained")

        rest = []
        for rank in range(2):  # the same shape: each rank loads its own loader state
            job = loader(path, rank, 2, num_workers=2)
            job.load_state_dict(checkpoints[rank])
            rest += records(list(job))
        assert sorted(trained + rest) == list(range(N))
        print(f"resumed with 2 ranks x 2 workers: the other {len(rest)} records, each once")

        plan = remaining(checkpoints)  # any number of ranks and workers
        rest = []
        for rank in range(5):
            rest += records(list(loader(path, rank, 5, num_workers=1, state=plan)))
        assert sorted(trained + rest) == list(range(N))
        print(f"resumed with 5 ranks x 1 worker: the other {len(rest)} records, each once")
