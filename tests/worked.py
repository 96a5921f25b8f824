"""Worked values: small orders of the module written down once, by hand,
independently of any build. The tests read them from here, and
tests/data/make_golden.py refuses to write the golden vectors unless every
one of them holds (checks())."""

from helpers import TOP

# SplitMix64(seed): its first outputs.
DRAWS = {
    0: [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F],
    42: [0xBDD732262FEB6E95, 0x28EFE333B266F103, 0x47526757130F9F52],
    0x61C8864680B583EB: [0],  # the state wraps to exactly 0
}

# SplitMix64.hash(key, data)
HASHES = {(0, 0): 0xE220A8397B1DCDAF, (1, 2): 0x1D0B14E4DB018FED, (2, 1): 0x1D0B14E4DB018FED,
          (3, 0): 0x1D0B14E4DB018FED, (0x61C8864680B583EB, 0): 0}  # fmt: skip

# FeistelPermutation(key, n, rounds): the whole order; SimpleShuffle(n, key,
# rounds) is the same order.
FEISTEL = {
    (42, 10, 6): [1, 3, 6, 4, 2, 9, 8, 0, 7, 5],
    (0, 10, 6): [2, 5, 1, 4, 3, 6, 9, 8, 0, 7],
    (99, 5, 6): [0, 4, 3, 1, 2],
    (12345, 2, 6): [1, 0],
    (TOP, 3, 1): [1, 2, 0],
}
FEISTEL_INVERSE = {(42, 10, 6): [7, 0, 4, 1, 3, 9, 2, 8, 6, 5]}
# The first elements of large domains.
FEISTEL_PREFIX = {
    (42, 1000, 6): [714, 24, 922, 205, 646, 738, 787, 494, 243, 278],
    (7, TOP, 6): [0x24B7F9844F814B1C, 0x55265F39BFC6432F, 0x9B9A51F4A418D6E1],
}

# IOBlockShuffle(n, block_size, seed): the whole order, which
# get_all_shuffled_indices(seed, n, block_size) returns as an array.
BLOCK_ORDERS = {
    (12, 4, 42): [8, 10, 11, 9, 2, 3, 0, 1, 4, 5, 6, 7],
    (10, 4, 42): [8, 9, 2, 3, 0, 1, 4, 5, 6, 7],
    (3, 8, 42): [2, 1, 0],
    (5, 1, 42): [1, 4, 3, 2, 0],
    (5, 8, 42): [4, 2, 0, 3, 1],
    (8, 1, 42): [5, 7, 3, 6, 0, 1, 2, 4],
}
BLOCK_INVERSES = {
    (12, 4, 42): [6, 7, 4, 5, 8, 9, 10, 11, 0, 3, 1, 2],
    (10, 4, 42): [4, 5, 2, 3, 6, 7, 8, 9, 0, 1],
}
# get_intra_block_order(b) for every block b.
INTRA_ORDERS = {
    (12, 4, 42): [[2, 3, 0, 1], [0, 1, 2, 3], [0, 2, 3, 1]],
    (10, 4, 42): [[2, 3, 0, 1], [0, 1, 2, 3], [0, 1]],
}

# Sampler(n, block_size, seed): the order of each epoch.
SAMPLER_EPOCHS = {
    (12, 4, 42): {
        0: [8, 11, 9, 10, 3, 0, 1, 2, 6, 5, 4, 7],
        1: [4, 7, 5, 6, 2, 1, 3, 0, 9, 11, 10, 8],
        2: [4, 7, 5, 6, 11, 8, 10, 9, 3, 2, 1, 0],
        5: [10, 11, 8, 9, 3, 1, 2, 0, 4, 7, 5, 6],
        TOP: [5, 4, 7, 6, 3, 1, 0, 2, 9, 8, 10, 11],
    },
    (10, 4, 42): {0: [8, 9, 3, 0, 1, 2, 6, 5, 4, 7]},
    (10, 1024, 42): {0: [8, 9, 6, 0, 3, 1, 5, 4, 7, 2]},  # Sampler(10): the defaults
}

# get_shuffled_indices(seed, n, block_size, start, count)
BATCHES = {(42, 10, 4, 3, 4): [3, 0, 1, 4]}


def checks():
    """(label, produce, expected) for every worked value, produce() calling the module."""
    import _zephyl_native as zn

    def draws(seed, k):
        g = zn.SplitMix64(seed)
        return [g.next() for _ in range(k)]

    def sampler_order(n, b, seed, epoch):
        s = zn.Sampler(n, b, seed)
        s.set_epoch(epoch)
        return list(s)

    out = [(f"SplitMix64({seed})", lambda s=seed, k=len(v): draws(s, k), v) for seed, v in DRAWS.items()]
    out.append(("hash", lambda: [zn.SplitMix64.hash(*a) for a in HASHES], list(HASHES.values())))
    for (key, n, rounds), order in FEISTEL.items():
        out.append((f"Feistel{key, n, rounds}", lambda a=(key, n, rounds): list(zn.FeistelPermutation(*a)), order))
        out.append((f"SimpleShuffle{n, key, rounds}", lambda a=(n, key, rounds): list(zn.SimpleShuffle(*a)), order))
    for args, inverse in FEISTEL_INVERSE.items():
        p = zn.FeistelPermutation(*args)
        out.append((f"Feistel{args} inverse", lambda p=p, n=args[1]: [p.inverse_permute(i) for i in range(n)], inverse))
    for args, prefix in FEISTEL_PREFIX.items():
        p = zn.FeistelPermutation(*args)
        out.append((f"Feistel{args} prefix", lambda p=p, k=len(prefix): [p[i] for i in range(k)], prefix))
    for (n, b, seed), order in BLOCK_ORDERS.items():
        out.append((f"IOBlockShuffle{n, b, seed}", lambda a=(n, b, seed): list(zn.IOBlockShuffle(*a)), order))
        out.append((f"get_all_shuffled_indices{seed, n, b}",
                    lambda a=(seed, n, b): zn.get_all_shuffled_indices(*a).tolist(), order))  # fmt: skip
    for args, inverse in BLOCK_INVERSES.items():
        s = zn.IOBlockShuffle(*args)
        out.append(
            (f"IOBlockShuffle{args} inverse", lambda s=s: [s.inverse_permute(i) for i in range(len(s))], inverse)
        )
    for args, intra in INTRA_ORDERS.items():
        s = zn.IOBlockShuffle(*args)
        out.append((f"IOBlockShuffle{args} intra orders",
                    lambda s=s: [s.get_intra_block_order(b) for b in range(s.num_blocks())], intra))  # fmt: skip
    for (n, b, seed), epochs in SAMPLER_EPOCHS.items():
        for epoch, order in epochs.items():
            out.append((f"Sampler{n, b, seed} epoch {epoch}", lambda a=(n, b, seed, epoch): sampler_order(*a), order))
    for args, batch in BATCHES.items():
        out.append((f"get_shuffled_indices{args}", lambda a=args: zn.get_shuffled_indices(*a).tolist(), batch))
    return out
