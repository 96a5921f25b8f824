"""A batch loop: fetch an epoch's order in numpy batches, from any position."""

import numpy as np

import _zephyl_native as zn

DATASET_SIZE, BLOCK_SIZE, BATCH = 1000, 64, 128
base_seed, epoch = 42, 3
epoch_seed = zn.SplitMix64.hash(epoch, base_seed)  # the seed Sampler uses for this epoch

seen = []
for start in range(0, DATASET_SIZE, BATCH):
    count = min(BATCH, DATASET_SIZE - start)
    batch = zn.get_shuffled_indices(epoch_seed, DATASET_SIZE, BLOCK_SIZE, start, count)
    seen.append(batch)

order = np.concatenate(seen)
assert np.array_equal(order, zn.get_all_shuffled_indices(epoch_seed, DATASET_SIZE, BLOCK_SIZE))
assert np.array_equal(np.sort(order), np.arange(DATASET_SIZE, dtype=np.uint64))

sampler = zn.Sampler(DATASET_SIZE, BLOCK_SIZE, base_seed)
sampler.set_epoch(epoch)
assert order[:5].tolist() == [sampler[i] for i in range(5)]
print(f"{len(seen)} batches cover epoch {epoch} exactly once; first batch starts {order[:8].tolist()}")
