import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import BlockShuffle, IOBlockShuffle, SplitMix64

from helpers import TOP, shapes
from reference import BlockShuffle as RefBlockShuffle
from reference import clamped_order
from worked import BLOCK_INVERSES, BLOCK_ORDERS, INTRA_ORDERS


def test_divisible_dataset():
    s = IOBlockShuffle(12, 4, 42)
    assert s.num_blocks() == 3
    assert s.get_block_order() == [2, 0, 1]
    assert [s.get_intra_block_order(b) for b in range(3)] == INTRA_ORDERS[(12, 4, 42)]
    assert list(s) == BLOCK_ORDERS[(12, 4, 42)]
    assert [s.inverse_permute(i) for i in range(12)] == BLOCK_INVERSES[(12, 4, 42)]


def test_partial_block_read_first_loses_nothing():
    s = IOBlockShuffle(10, 4, 42)
    assert (s.num_blocks(), s.get_block_order()) == (3, [2, 0, 1])
    assert [s.get_block_size(b) for b in range(4)] == [4, 4, 2, 0]
    assert s.get_block_start(3) == 12
    assert [s.get_intra_block_order(b) for b in range(3)] == INTRA_ORDERS[(10, 4, 42)]
    assert [s[p] for p in range(10)] == BLOCK_ORDERS[(10, 4, 42)]
    assert [s.inverse_permute(i) for i in range(10)] == BLOCK_INVERSES[(10, 4, 42)]
    assert s.expected_locality_factor() == 0.4


@pytest.mark.parametrize(("n", "b"), [(3, 8), (5, 1), (5, 8)])
def test_single_block_and_unit_blocks(n, b):
    assert list(IOBlockShuffle(n, b, 42)) == BLOCK_ORDERS[(n, b, 42)]


def test_keys():
    assert SplitMix64.hash(42, 0) == 0xBDD732262FEB6E95  # block key for seed 42
    assert SplitMix64.hash(1, 42) == 0xBA69EC90EB4FEF88  # intra key of block 0


def test_empty_dataset():
    s = IOBlockShuffle(0, 4, 1)
    assert (s.num_blocks(), s.get_block_order(), len(s), list(s)) == (0, [], 0, [])
    assert s.expected_locality_factor() == math.inf
    assert s.get_block_to_load(0) == 0 and s.get_block_to_load(TOP) == 0


def test_zero_rounds_is_the_identity():
    s = IOBlockShuffle(10, 4, 42, rounds=0)
    assert list(s) == list(range(10))
    assert s.get_block_order() == [0, 1, 2] and s.get_intra_block_order(1) == [0, 1, 2, 3]


def test_accessors_and_alias():
    s = BlockShuffle(dataset_size=12, block_size=4, seed=7, rounds=5)
    assert (s.dataset_size(), s.block_size(), s.num_blocks(), s.seed(), len(s)) == (12, 4, 3, 7, 12)
    assert list(s) == list(IOBlockShuffle(12, 4, 7, 5))


@given(shapes(), st.integers(0, TOP), st.sampled_from([0, 1, 2, 6]))
def test_block_mapping_laws(shape, seed, rounds):
    n, b = shape
    s, ref = IOBlockShuffle(n, b, seed, rounds), RefBlockShuffle(n, b, seed, rounds)
    order = list(s)
    assert order == ref.order()
    assert sorted(order) == list(range(n))
    assert [s.inverse_permute(i) for i in order] == list(range(n))
    # The model's direct lookups, which the zephyl package's fallback backend uses.
    assert [ref.permute(p) for p in range(n)] == order
    assert [ref.inverse_permute(i) for i in range(n)] == [s.inverse_permute(i) for i in range(n)]
    assert all(ref.order(a, 3) == order[a : a + 3] for a in range(0, n - 2, 5))
    # Each slot's positions come from one whole block, in that block's order.
    p = 0
    for slot, block in enumerate(s.get_block_order()):
        assert block == s.get_block_to_load(slot)
        items = [s.get_block_start(block) + o for o in s.get_intra_block_order(block)]
        assert order[p : p + len(items)] == items
        assert all(s.get_item_offset(block, j) == o for j, o in enumerate(s.get_intra_block_order(block)))
        p += len(items)
    assert p == n


@given(shapes(), st.integers(0, TOP))
def test_agrees_with_clamped_mapping_whenever_that_is_a_bijection(shape, seed):
    n, b = shape
    clamped = clamped_order(n, b, seed)
    if sorted(clamped) == list(range(n)):
        assert list(IOBlockShuffle(n, b, seed)) == clamped


@pytest.mark.parametrize(("n", "b"), [(TOP, 2**63 + 1), (TOP, 2), (TOP, TOP), (2**63 + 5, 2**62)])
def test_sizes_near_the_top_of_the_range(n, b):
    """No wrap in the block count or slot arithmetic: positions near N still
    map into [0, N) and back."""
    s = IOBlockShuffle(n, b, 3)
    assert s.num_blocks() == -(-n // b)
    for p in (0, 1, n // 2, n - 2, n - 1):
        i = s.permute(p)
        assert i < n and s.inverse_permute(i) == p


def test_list_too_long_raises_without_allocating():
    s = IOBlockShuffle(TOP, 2**62, 1)
    with pytest.raises(ValueError, match="vector too long"):
        s.get_intra_block_order(0)
    assert s.get_intra_block_order(TOP) == []


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda s: s.permute(10), "position 10 is out of range for a dataset of 10 items"),
        (lambda s: s[TOP], "out of range"),
        (lambda s: s.inverse_permute(10), "index 10 is out of range for a dataset of 10 items"),
        (lambda s: s.get_block_to_load(3), "block slot 3 is out of range for 3 blocks"),
        (lambda s: s.get_item_offset(0, 4), "position 4 is out of range for block 0 of 4 items"),
    ],
)
def test_out_of_range_raises_index_error(call, match):
    with pytest.raises(IndexError, match=match):
        call(IOBlockShuffle(10, 4, 42))


def test_lenient_queries_past_the_end():
    s = IOBlockShuffle(10, 4, 42)
    assert [s.get_block_size(b) for b in (3, 2**62, TOP)] == [0, 0, 0]  # no wrap of b * B
    assert s.get_intra_block_order(7) == [] and s.get_item_offset(7, 5) == 0
    assert s.get_item_offset(2, 1) == 1 and s.get_block_start(TOP) == (TOP * 4) % 2**64
    single = IOBlockShuffle(5, 8, 1)
    assert single.get_block_to_load(99) == 0


def test_block_size_zero_and_too_many_rounds():
    with pytest.raises(ValueError, match="block_size must be at least 1"):
        IOBlockShuffle(10, 0, 1)
    with pytest.raises(ValueError, match="rounds must be at most 1024"):
        IOBlockShuffle(10, 4, 1, TOP)
