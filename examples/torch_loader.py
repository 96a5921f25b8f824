"""A PyTorch DataLoader driven by Sampler (runs only when torch is installed)."""

import sys

import _zephyl_native as zn

try:
    import torch
    from torch.utils.data import DataLoader, TensorDataset
except ImportError:
    print("torch is not installed; skipping the DataLoader example")
    sys.exit(0)

dataset = TensorDataset(torch.arange(100).float())
sampler = zn.Sampler(len(dataset), block_size=16, seed=7)
loader = DataLoader(dataset, sampler=sampler, batch_size=32)

for epoch in range(2):
    sampler.set_epoch(epoch)
    seen = torch.cat([batch for (batch,) in loader])
    assert sorted(seen.long().tolist()) == list(range(len(dataset)))
    print(f"epoch {epoch}: {len(seen)} samples, first batch starts {seen[:6].long().tolist()}")
