import pytest
from hypothesis import given
from hypothesis import strategies as st

from _zephyl_native import SplitMix64

from helpers import TOP
from reference import hash64, mix64
from worked import DRAWS

u64s = st.integers(0, TOP)


@pytest.mark.parametrize(("seed", "outputs"), DRAWS.items())
def test_generator_sequences(seed, outputs):
    gen = SplitMix64(seed)
    assert [gen.next() for _ in outputs] == outputs


def test_generators_are_independent_and_wrap():
    a, b = SplitMix64(TOP), SplitMix64(TOP)
    first = a.next()
    assert first == mix64((TOP + 0x9E3779B97F4A7C15) % 2**64)
    assert b.next() == first and a.next() == b.next()


@pytest.mark.parametrize(
    ("key", "data", "expected"),
    [
        (0, 0, 0xE220A8397B1DCDAF),
        (1, 2, 0x1D0B14E4DB018FED),
        (2, 1, 0x1D0B14E4DB018FED),
        (3, 0, 0x1D0B14E4DB018FED),
        (0x61C8864680B583EB, 0, 0),
    ],
)
def test_hash_values(key, data, expected):
    assert SplitMix64.hash(key, data) == expected
    assert SplitMix64.hash(key=key, data=data) == expected


@given(u64s, u64s)
def test_hash_laws(key, data):
    h = SplitMix64.hash(key, data)
    assert h == hash64(key, data)
    assert h == SplitMix64.derive_key(base_key=key, data=data) == SplitMix64.hash(data, key)
    assert h == SplitMix64(key ^ data).next()
    assert SplitMix64(key).hash(key, data) == h  # static, callable on an instance


@pytest.mark.parametrize("seed", [-1, 2**64, 1.0])
def test_refused_seeds(seed):
    with pytest.raises(TypeError):
        SplitMix64(seed)
