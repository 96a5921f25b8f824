"""Writes the seed corpus of fuzz/fuzz_core.cpp: one file per named draw.

Each draw is spelled in the target's input format (selector bytes followed by
their payload), so the seeds start the fuzzer at the sizes that matter: the
worked examples, empty and one-item datasets, a partial last block, powers of
four, and sizes and block sizes next to 2^64. Rerun after changing the format.
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).parent / "corpus"


def word(v):
    return struct.pack("<Q", v & (2**64 - 1))


def tiny(v):  # selector 0: v < 17
    return bytes([0, v])


def medium(v):  # selector 1: v < 65536
    return bytes([1, v & 0xFF, v >> 8])


def top(k):  # selector 2: 2^64 - 1 - k, k < 8
    return bytes([2, k])


def pow2(k, d):  # selector 3: 2^k + d, d in (-1, 0, 1)
    return bytes([3, k, d + 1])


def pow4(k, d):  # selector 4: 4^k + d
    return bytes([4, k, d + 1])


def near63(d):  # selector 5: 2^63 + d, -4 <= d
    return bytes([5, d + 4])


def raw(v):  # selector 7: any value
    return bytes([7, 0]) + word(v)


def pos(kind, w=0):  # positions: 0 in range, 1 last, 2 first, 3 past end, 4 near 2^64, 5 raw
    return bytes([kind]) + word(w)


def rounds_byte(r):  # an odd byte means 6 rounds; an even one r % 9
    return bytes([r if r % 2 == 0 else r + 9])


def draw(n, b, seed, rounds, epoch, positions):
    return n + b + word(seed) + rounds_byte(rounds) + word(epoch) + b"".join(positions)


EVERY = [
    pos(k, w)
    for k, w in [
        (0, 7),
        (1, 0),
        (2, 1),
        (3, 0),
        (4, 1),
        (0, 12345),
        (5, 2**63),
        (1, 2),
        (0, 3),
        (3, 2),
        (2, 0),
        (4, 0),
        (0, 99),
        (5, 5),
        (1, 1),
        (9, 0),
    ]
] + [bytes([37])]

SEEDS = {
    "worked_10_4_42": draw(medium(10), tiny(4), 42, 6, 0, EVERY),
    "worked_12_4_42": draw(medium(12), tiny(4), 42, 6, 1, EVERY),
    "sampler_3000": draw(medium(3000), medium(1024), 42, 6, 2, EVERY),
    "empty_dataset": draw(tiny(0), tiny(4), 1, 6, 0, EVERY),
    "one_item": draw(tiny(1), tiny(1), 2, 3, 5, EVERY),
    "block_size_zero": draw(tiny(5), tiny(0), 3, 6, 0, EVERY),
    "rounds_zero": draw(medium(1000), tiny(7), 4, 0, 9, EVERY),
    "pow4_plus_1": draw(pow4(10, 1), pow2(5, 1), 5, 6, 2**64 - 1, EVERY),
    "pow2_minus_1": draw(pow2(33, -1), pow2(16, 0), 6, 1, 7, EVERY),
    "max_size_unit_blocks": draw(top(0), tiny(1), 7, 6, 2**64 - 1, EVERY),
    "max_size_half_blocks": draw(top(0), near63(0), 2**64 - 1, 6, 3, EVERY),
    "max_size_max_block": draw(top(1), top(0), 8, 2, 0, EVERY),
    "two_blocks_partial": draw(near63(1), near63(0), 9, 6, 11, EVERY),
    "raw_everything": draw(raw(0xDEADBEEFCAFEF00D), raw(0x1234567), 2**63, 8, 2**63, EVERY),
}

if __name__ == "__main__":
    HERE.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (HERE / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {HERE}")
