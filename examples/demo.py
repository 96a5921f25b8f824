"""Print what the package and the module compute: first `ZEPHYLShuffle`, the way in
for training loops (epochs, ranks, resuming), then a file read in its order by
`zephyl.storage`, then the module's primitives under it."""

import tempfile
from pathlib import Path

import numpy as np

import _zephyl_native as zn
from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, NpyFile

print(f"zephyl with _zephyl_native {zn.__version__}")
print()
print("from zephyl import ZEPHYLShuffle")
sampler = ZEPHYLShuffle(12, block_size=4, seed=42)
print(f"{sampler!r}")
for epoch in range(3):
    sampler.set_epoch(epoch)
    print(f"  epoch {epoch}: {list(sampler)}")

print("two ranks (num_replicas=2), epoch 0: each takes an equal share of the order")
for rank in range(2):
    print(f"  rank {rank}: {list(ZEPHYLShuffle(12, block_size=4, seed=42, num_replicas=2, rank=rank))}")

sampler.set_epoch(1)
drawing = iter(sampler)
first = [next(drawing) for _ in range(5)]
state = sampler.state_dict(consumed=5)
resumed = ZEPHYLShuffle(12, block_size=4, seed=42)
resumed.load_state_dict(state)
resumed.set_epoch(1)  # the top of the loop after a restart: the position stays
print(f"resume: epoch 1 stopped after {first}; state_dict(consumed=5) = {state}")
print(f"  a new sampler loaded with it goes on with {list(resumed)}")

print()
print("from zephyl.storage import BlockLoader, NpyFile: a file's records in that order")
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "records.npy"
    # 12 records of 3 values each; record i holds i, i + 100 and i + 200.
    np.save(path, np.arange(12)[:, None] + np.array([0, 100, 200]))
    sampler = ZEPHYLShuffle(12, block_size=4, seed=42)
    loader = BlockLoader(NpyFile(path), sampler)
    print(f"  {path.name}: 12 records of 3 values, read one whole block (4 records) per read")
    batches = loader.batches(5)
    print(f"  loader.batches(5) gives {len(batches)} batches; their first values: "
          f"{[batch[:, 0].tolist() for batch in batches]}")  # fmt: skip
    print(f"  the sampler's order, for comparison:        {list(sampler)}")

print()
print("import _zephyl_native as zn: the primitives")
gen = zn.SplitMix64(42)
print("SplitMix64(42), first three outputs:", [gen.next() for _ in range(3)])

perm = zn.FeistelPermutation(seed=42, domain_size=10)
forward = list(perm)
print("FeistelPermutation(42, 10):        ", forward)
print("its inverse:                       ", [perm.inverse_permute(i) for i in range(10)])
print("inverse after forward is identity: ", [perm.inverse_permute(v) for v in forward] == list(range(10)))

blocks = zn.IOBlockShuffle(dataset_size=10, block_size=4, seed=42)
print("IOBlockShuffle(10, 4, 42) blocks:  ", blocks.get_block_order())
print("its order:                         ", list(blocks))

sampler = zn.Sampler(12, block_size=4, seed=42)
print(f"Sampler(12, block_size=4, seed=42): {len(sampler)} items in {sampler.num_blocks()} blocks")
for epoch in range(3):
    sampler.set_epoch(epoch)
    slots = [sampler.get_block_to_load(s) for s in range(sampler.num_blocks())]
    print(f"Sampler epoch {epoch}: blocks {slots}, order {list(sampler)}")

batch = zn.get_shuffled_indices(zn.SplitMix64.hash(0, 42), 12, 4, 4, 4)
print("positions 4..7 of epoch 0 as a numpy array:", batch, batch.dtype)
