"""The plain-Python model of the module that the tests use as their oracle.

The model itself lives in the package (`zephyl._pure`), where it is also the
fallback backend of `zephyl.shuffle`; it is written straight from the
definitions, with no shortcuts, so that it is easy to check by eye. This file
adds what only the tests need.
"""

from zephyl._pure import GOLDEN_GAMMA, MASK, BlockShuffle, Feistel, bits_for, hash64, mix64

__all__ = ["GOLDEN_GAMMA", "MASK", "BlockShuffle", "Feistel", "bits_for", "clamped_order", "hash64", "mix64"]


def clamped_order(n, b, seed, rounds=6):
    """A naive block mapping, for comparison: the slot of position p is p // b,
    and the in-block offset is clamped to the size of the block read at that
    slot, so a partial block read before the last slot repeats its last item
    and leaves items of the last slot's block out. Where it is a bijection it
    agrees with BlockShuffle."""
    shuffle = BlockShuffle(n, b, seed, rounds)
    return [_clamped(shuffle, b, p) for p in range(n)]


def _clamped(shuffle, b, p):
    block = shuffle.blocks.forward(p // b)
    size = shuffle.block_size(block)
    offset = min(p % b, max(size, 1) - 1)
    return block * b + shuffle.intra(block).forward(offset)
