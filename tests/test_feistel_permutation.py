import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import FeistelPermutation

from helpers import TOP
from reference import Feistel
from worked import FEISTEL, FEISTEL_INVERSE, FEISTEL_PREFIX


@pytest.mark.parametrize(("key", "n", "rounds", "expected"), [(*args, order) for args, order in FEISTEL.items()])
def test_worked_permutations(key, n, rounds, expected):
    p = FeistelPermutation(key, n, rounds)
    assert [p.permute(i) for i in range(n)] == expected
    assert list(p) == expected


def test_worked_inverse_and_prefixes():
    assert [FeistelPermutation(42, 10).inverse_permute(i) for i in range(10)] == FEISTEL_INVERSE[(42, 10, 6)]
    for (key, n, rounds), prefix in FEISTEL_PREFIX.items():
        p = FeistelPermutation(key, n, rounds)
        assert [p[i] for i in range(len(prefix))] == prefix
        assert [p.inverse_permute(v) for v in prefix] == list(range(len(prefix)))


# Sizes around every kind of boundary of the power-of-four network domain.
SIZES = [2, 3, 4, 5, 7, 9, 15, 16, 17, 31, 63, 64, 65, 255, 256, 257, 1000, 1023, 1024, 1025, 4097]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("rounds", [0, 1, 3, 6])
def test_bijection_and_inverse(n, rounds):
    for key in (0, 42, TOP):
        p = FeistelPermutation(key, n, rounds)
        image = list(p)
        assert sorted(image) == list(range(n))
        assert [p.inverse_permute(v) for v in image] == list(range(n))
        if rounds == 0:
            assert image == list(range(n))


@given(st.integers(0, TOP), st.integers(2, 3000), st.integers(0, 8), st.data())
def test_matches_reference(key, n, rounds, data):
    i = data.draw(st.integers(0, n - 1))
    p, ref = FeistelPermutation(key, n, rounds), Feistel(key, n, rounds)
    assert p.permute(i) == p[i] == p.permute(index=i) == ref.forward(i)
    assert p.inverse_permute(i) == ref.backward(i)


@given(
    st.integers(0, TOP),
    st.integers(2, 63).map(lambda k: 2**k).flatmap(lambda b: st.sampled_from([b - 1, b, b + 1])),
    st.data(),
)
def test_large_domains_round_trip(key, n, data):
    """Sizes 2^k and 2^k +- 1 up to 2^63 + 1: exact sizing and wrapping arithmetic."""
    p, ref = FeistelPermutation(key, n), Feistel(key, n)
    i = data.draw(st.integers(0, n - 1))
    v = p.permute(i)
    assert v == ref.forward(i) and v < n and p.inverse_permute(v) == i


def test_sizing_of_domains_of_2k_plus_one():
    # 2^50 + 1 needs 51 bits, so halves of 26 bits: the network covers 2^52.
    n = 2**50 + 1
    assert Feistel(3, n).half_bits == 26
    assert FeistelPermutation(3, n)[n - 1] == Feistel(3, n).forward(n - 1)


def test_even_power_of_two_domains_need_one_pass():
    for n in (16, 1024 * 1024):
        ref = Feistel(42, n)
        assert all(ref.encrypt(i) < n for i in range(0, n, max(1, n // 4096)))
        assert FeistelPermutation(42, n)[12345 % n] == ref.encrypt(12345 % n)


def test_accessors_and_keywords():
    p = FeistelPermutation(seed=5, domain_size=12, rounds=3)
    assert (p.size(), p.key(), len(p)) == (12, 5, 12)
    assert FeistelPermutation(5, 12)[3] == FeistelPermutation(5, 12, 6)[3]
    big = FeistelPermutation(1, 2**63)
    assert big.size() == 2**63
    with pytest.raises(OverflowError):
        len(big)


@pytest.mark.parametrize("n", [0, 1])
def test_tiny_domains(n):
    p = FeistelPermutation(9, n)
    for i in (0, 1, 5, TOP):
        assert p.permute(i) == p.inverse_permute(i) == 0
    assert list(p) == [0] * n
    with pytest.raises(IndexError):
        p[n]


@pytest.mark.parametrize(("key", "n"), [(42, 10), (1, 2), (7, TOP)])
def test_out_of_range_indices_raise(key, n):
    p = FeistelPermutation(key, n)
    for call in (p.permute, p.inverse_permute, p.__getitem__):
        with pytest.raises(IndexError, match=f"index {n} is out of range for a domain of {n}"):
            call(n)
        with pytest.raises(IndexError):
            call(TOP)


def test_every_key_ends_the_walk_for_out_of_range_starts():
    """A cycle of the network can lie wholly outside [0, n); such starts must
    raise instead of walking forever."""
    for key in range(200):
        p = FeistelPermutation(key, 10)
        for i in range(10, 16):
            with pytest.raises(IndexError):
                p.permute(i)
        assert sorted(p) == list(range(10))  # iteration ends after len(p) values


def test_rounds_limit():
    assert FeistelPermutation(1, 10, 1024)[0] == Feistel(1, 10, 1024).forward(0)
    with pytest.raises(ValueError, match="rounds must be at most 1024"):
        FeistelPermutation(1, 10, 1025)
    with pytest.raises(ValueError):
        FeistelPermutation(1, 10, TOP)
