import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import IOBlockShuffle, SplitMix64, get_all_shuffled_indices, get_shuffled_indices

from helpers import TOP, shapes
from worked import BATCHES, BLOCK_ORDERS, SAMPLER_EPOCHS

EPOCHS = SAMPLER_EPOCHS[(12, 4, 42)]


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((42, 12, 4), BLOCK_ORDERS[(12, 4, 42)]),
        ((42, 10, 4), BLOCK_ORDERS[(10, 4, 42)]),
        ((42, 8, 1), BLOCK_ORDERS[(8, 1, 42)]),
        ((SplitMix64.hash(0, 42), 12, 4), EPOCHS[0]),  # the sampler's epochs
        ((SplitMix64.hash(1, 42), 12, 4), EPOCHS[1]),
        ((42, 0, 4), []),
    ],
)
def test_whole_epochs(args, expected):
    result = get_all_shuffled_indices(*args)
    assert result.tolist() == expected
    assert result.dtype == np.uint64 and result.ndim == 1


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((42, 10, 4, 3, 4), BATCHES[(42, 10, 4, 3, 4)]),
        ((42, 5, 8, 0, 5), [4, 2, 0, 3, 1]),
        ((42, 10, 4, 99, 0), []),
        ((42, 0, 4, TOP, 0), []),
    ],
)
def test_batches(args, expected):
    assert get_shuffled_indices(*args).tolist() == expected


def test_array_is_new_contiguous_writeable_and_owned():
    a = get_shuffled_indices(seed=1, dataset_size=100, block_size=8, start_idx=10, count=50)
    b = get_shuffled_indices(1, 100, 8, 10, 50)
    assert a is not b and np.array_equal(a, b)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    assert a.strides == (8,) and a.shape == (50,)
    assert get_shuffled_indices(1, 100, 8, 0, 0).dtype == np.uint64


@given(shapes(), st.integers(0, TOP), st.data())
def test_batch_equals_element_lookups_and_batches_compose(shape, seed, data):
    n, b = shape
    whole = get_all_shuffled_indices(seed, n, b)
    assert whole.tolist() == list(IOBlockShuffle(n, b, seed))
    assert sorted(whole.tolist()) == list(range(n))
    start = data.draw(st.integers(0, n))
    cut = data.draw(st.integers(start, n))
    end = data.draw(st.integers(cut, n))
    first = get_shuffled_indices(seed, n, b, start, cut - start)
    second = get_shuffled_indices(seed, n, b, cut, end - cut)
    assert np.concatenate([first, second]).tolist() == whole[start:end].tolist()


def test_huge_dataset_batches():
    n, b = TOP, 2**40
    batch = get_shuffled_indices(7, n, b, n - 1000, 1000)
    s = IOBlockShuffle(n, b, 7)
    assert batch.tolist() == [s[p] for p in range(n - 1000, n)]


@pytest.mark.parametrize(
    ("args", "exc", "match"),
    [
        ((42, 10, 4, 8, 3), IndexError, "positions from 8 for a count of 3 are out of range for a dataset of 10 items"),
        ((42, 10, 4, TOP, 1), IndexError, "out of range"),
        ((42, 10, 4, 1, TOP), IndexError, "out of range"),  # start + count would wrap
        ((42, 0, 4, 0, 3), IndexError, "out of range"),
        ((42, 10, 0, 0, 0), ValueError, "block_size must be at least 1"),
        ((42, TOP, 4, 0, 2**63), ValueError, "too large for an array"),
    ],
)
def test_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        get_shuffled_indices(*args)


def test_whole_epoch_errors():
    with pytest.raises(ValueError, match="block_size must be at least 1"):
        get_all_shuffled_indices(1, 10, 0)
    # numpy's own error for an array it cannot make reaches the caller.
    with pytest.raises((ValueError, MemoryError)):
        get_all_shuffled_indices(1, 2**62, 1024)
