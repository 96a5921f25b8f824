import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import IOBlockShuffle, Sampler, SplitMix64, get_all_shuffled_indices

from helpers import TOP
from worked import SAMPLER_EPOCHS

EPOCHS_12_4_42 = SAMPLER_EPOCHS[(12, 4, 42)]


def test_fresh_sampler():
    s = Sampler(12, block_size=4, seed=42)
    assert (s.epoch(), s.num_blocks(), len(s), s.size(), s.seed(), s.block_size()) == (0, 3, 12, 12, 42, 4)
    assert list(s) == EPOCHS_12_4_42[0]
    assert [s.get_block_to_load(p) for p in range(3)] == [2, 0, 1]
    assert s.get_intra_block_order(0) == [3, 0, 1, 2]


def test_epochs_in_any_order():
    s = Sampler(12, block_size=4, seed=42)
    for epoch in [1, 2, 5, TOP, 0, 2]:
        s.set_epoch(epoch)
        assert s.epoch() == epoch and s.seed() == 42
        assert list(s) == EPOCHS_12_4_42[epoch]
    s.set_epoch(1)
    assert [s.get_block_to_load(p) for p in range(3)] == [1, 0, 2]


def test_defaults():
    s = Sampler(10)
    assert (s.block_size(), s.num_blocks(), s.seed()) == (1024, 1, 42)
    assert list(s) == SAMPLER_EPOCHS[(10, 1024, 42)][0]


def test_partial_block_read_first_loses_nothing():
    assert list(Sampler(10, block_size=4, seed=42)) == SAMPLER_EPOCHS[(10, 4, 42)][0]


def test_every_epoch_of_3000_is_a_permutation():
    s = Sampler(3000)
    for epoch in range(4):
        s.set_epoch(epoch)
        assert sorted(s) == list(range(3000))


@given(st.integers(0, 400), st.integers(1, 50), st.integers(0, TOP), st.sampled_from([0, 1, 6]), st.integers(0, TOP))
def test_epoch_equals_block_shuffle_of_its_epoch_seed(n, b, seed, rounds, epoch):
    s = Sampler(n, b, seed, rounds)
    s.set_epoch(epoch)
    epoch_seed = SplitMix64.hash(epoch, seed)
    inner = IOBlockShuffle(n, b, epoch_seed, rounds)
    order = list(s)
    assert sorted(order) == list(range(n))
    assert order == list(inner)
    assert [s.get_block_to_load(p) for p in range(s.num_blocks())] == inner.get_block_order()
    if rounds == 6:
        assert order == get_all_shuffled_indices(epoch_seed, n, b).tolist()


def test_history_does_not_matter():
    a, b = Sampler(100, 7, 9), Sampler(100, 7, 9)
    for epoch in range(5):
        a.set_epoch(epoch)
    b.set_epoch(4)
    assert list(a) == list(b)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: Sampler(10, block_size=4)[10], IndexError, "position 10 is out of range for a dataset of 10 items"),
        (
            lambda: Sampler(10, block_size=4).get_block_to_load(3),
            IndexError,
            "block slot 3 is out of range for 3 blocks",
        ),
        (lambda: Sampler(10, block_size=0), ValueError, "block_size must be at least 1"),
        (lambda: Sampler(10, rounds=1025), ValueError, "rounds must be at most 1024"),
    ],
    ids=["position", "block slot", "block_size 0", "rounds"],
)
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_empty_dataset_and_blocks_past_the_end():
    assert list(Sampler(0)) == [] and Sampler(10, block_size=4).get_intra_block_order(3) == []


def test_huge_dataset_with_huge_epoch():
    s = Sampler(2**40, seed=TOP)
    s.set_epoch(TOP)
    assert len(s) == 2**40
    i = s[2**40 - 1]
    assert i == IOBlockShuffle(2**40, 1024, SplitMix64.hash(TOP, TOP))[2**40 - 1]
