"""An epoch loop: one Sampler, a new order every epoch, storage read block by block."""

import _zephyl_native as zn

DATASET_SIZE = 20
sampler = zn.Sampler(DATASET_SIZE, block_size=6, seed=2024)

for epoch in range(3):
    sampler.set_epoch(epoch)
    blocks = [sampler.get_block_to_load(slot) for slot in range(sampler.num_blocks())]
    order = list(sampler)
    assert sorted(order) == list(range(DATASET_SIZE))  # every sample exactly once
    print(f"epoch {epoch}: read blocks {blocks} -> {order}")
