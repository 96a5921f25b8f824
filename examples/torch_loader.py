"""A PyTorch DataLoader driven by ZEPHYLShuffle (runs only when torch is installed).

The sampler goes where a DataLoader takes one: a new block-aware order every
epoch after `set_epoch`, and with `num_replicas`/`rank` each training process
takes its own share of it.
"""

import sys

try:
    import torch
    from torch.utils.data import DataLoader, TensorDataset
except ImportError:
    print("torch is not installed; skipping the DataLoader example")
    sys.exit(0)

from zephyl import ZEPHYLShuffle

dataset = TensorDataset(torch.arange(100).float())
sampler = ZEPHYLShuffle(len(dataset), block_size=16, seed=7)
loader = DataLoader(dataset, sampler=sampler, batch_size=32)

for epoch in range(2):
    sampler.set_epoch(epoch)
    seen = torch.cat([batch for (batch,) in loader])
    assert sorted(seen.long().tolist()) == list(range(len(dataset)))  # every sample once per epoch
    print(f"epoch {epoch}: {len(seen)} samples, first batch starts {seen[:6].long().tolist()}")

# Two training processes, simulated here one after the other: each passes its
# rank and gets an equal share; joined, the shares are the epoch's order.
shares = []
for rank in range(2):
    ranked = ZEPHYLShuffle(len(dataset), block_size=16, seed=7, num_replicas=2, rank=rank)
    ranked.set_epoch(1)
    shares.append(torch.cat([batch for (batch,) in DataLoader(dataset, sampler=ranked, batch_size=32)]))
    print(f"rank {rank} of 2, epoch 1: {len(shares[-1])} samples, starting {shares[-1][:6].long().tolist()}")
assert torch.equal(torch.cat(shares), seen)
