import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import FeistelPermutation, SimpleShuffle

from helpers import TOP
from worked import FEISTEL, FEISTEL_INVERSE


@pytest.mark.parametrize(
    ("n", "seed", "expected"), [(n, key, order) for (key, n, rounds), order in FEISTEL.items() if rounds == 6]
)
def test_worked_values(n, seed, expected):
    s = SimpleShuffle(n, seed)
    assert list(s) == [s.permute(i) for i in range(n)] == expected
    assert [s.inverse_permute(v) for v in expected] == list(range(n))


def test_inverse_and_accessors():
    s = SimpleShuffle(dataset_size=10, seed=42)
    assert [s.inverse_permute(i) for i in range(10)] == FEISTEL_INVERSE[(42, 10, 6)]
    assert (s.seed(), s.dataset_size(), len(s)) == (42, 10, 10)
    assert (len(SimpleShuffle(42, 10)), SimpleShuffle(42, 10).seed()) == (42, 10)  # the size comes first


@given(st.integers(0, 2000), st.integers(0, TOP), st.integers(0, 8))
def test_same_as_feistel_permutation(n, seed, rounds):
    s, p = SimpleShuffle(n, seed, rounds), FeistelPermutation(seed, n, rounds)
    assert s.seed() == p.key()
    assert list(s) == list(p)
    if rounds == 0:
        assert list(s) == list(range(n))


@pytest.mark.parametrize("n", [0, 1])
def test_tiny_datasets(n):
    s = SimpleShuffle(n, 3)
    assert s.permute(TOP) == s.inverse_permute(5) == 0 and list(s) == [0] * n


def test_out_of_range_and_rounds():
    s = SimpleShuffle(10, 42)
    for call in (s.permute, s.inverse_permute, s.__getitem__):
        with pytest.raises(IndexError, match="index 10 is out of range for a domain of 10"):
            call(10)
    with pytest.raises(ValueError, match="rounds must be at most 1024"):
        SimpleShuffle(10, 42, 2000)
