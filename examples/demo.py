"""Print what the module computes: permutations, their inverses and epoch orders."""

import _zephyl_native as zn

print(f"_zephyl_native {zn.__version__}")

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
