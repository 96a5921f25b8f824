"""The batch functions against element-by-element lookups, over the block
sizes where their kernels differ: tabulated rounds of every half width (the
vector kernel too, where the processor has it), cycle walks inside blocks, and
blocks too wide to tabulate. The C++ tests compare each kernel directly."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import IOBlockShuffle, get_all_shuffled_indices, get_shuffled_indices

from helpers import TOP

BLOCK_SIZES = st.one_of(
    st.integers(1, 5000),
    st.sampled_from([512, 1000, 1024, 2048, 3000, 16384, 40000, 65535, 65536, 65537]),
    st.integers(2**16, 2**26),
    st.integers(2**26, TOP),
)


@given(BLOCK_SIZES, st.integers(0, TOP), st.data())
def test_batch_equals_element_lookups(b, seed, data):
    # Datasets from inside one block to a few blocks and a partial one.
    n = data.draw(st.integers(1, min(TOP, 4 * b + b // 2 + 1)))
    start = data.draw(st.integers(0, n - 1))
    count = data.draw(st.integers(1, min(n - start, 3000)))
    shuffle = IOBlockShuffle(n, b, seed)
    got = get_shuffled_indices(seed, n, b, start, count)
    assert got.tolist() == [shuffle[p] for p in range(start, start + count)]


@pytest.mark.parametrize(
    ("n", "b"),
    [
        (10**5 + 17, 1000),  # walks in the block permutation and in most blocks
        (10**5, 1024),  # blocks that fill their Feistel domain exactly
        (5 * 3000 + 1, 3000),  # a one-item last block
        (2 * 65536 + 5, 65536),  # half width 8, the widest byte tables
        (3 * 2**18 + 99, 2**18),  # 16-bit tables
        (70000, 2**40),  # one block far wider than the dataset
    ],
)
def test_whole_epochs_are_the_element_order(n, b):
    seed = 0x5EED
    whole = get_all_shuffled_indices(seed, n, b)
    assert whole.tolist() == list(IOBlockShuffle(n, b, seed))
    assert np.array_equal(np.sort(whole), np.arange(n, dtype=np.uint64))


def test_consecutive_calls_of_different_orders():
    # Calls that alternate between orders, or that fail, must not leak one
    # order into another.
    shapes = [(10**5 + 17, 1000, 1), (10**5 + 17, 1000, 2), (10**5 + 17, 1024, 1), (10**5 + 18, 1000, 1)]
    want = {shape: list(IOBlockShuffle(shape[0], shape[1], shape[2])) for shape in shapes}
    for start, count in [(0, 300), (99_000, 1017), (5, 0), (12_345, 4096)]:
        for n, b, seed in shapes + shapes[::-1]:
            got = get_shuffled_indices(seed, n, b, start, count)
            assert got.tolist() == want[(n, b, seed)][start : start + count]
            with pytest.raises(ValueError):
                get_shuffled_indices(seed, n, 0, 0, 1)
            with pytest.raises(IndexError):
                get_shuffled_indices(seed, n, b, n, 1)
