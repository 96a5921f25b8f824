"""The mixing figures of benchmarks/curve.py, which the performance page quotes, against plain-Python models."""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from zephyl import ZEPHYLShuffle

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"


@pytest.fixture(scope="module")
def curve():
    if not (BENCHMARKS / "curve.py").exists():  # the suite run against an installed wheel has no benchmarks
        pytest.skip("benchmarks/curve.py is not beside the tests")
    sys.path.insert(0, str(BENCHMARKS))
    try:
        found = importlib.util.spec_from_file_location("curve", BENCHMARKS / "curve.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    finally:
        sys.path.remove(str(BENCHMARKS))


def jump_model(order):
    n = len(order)
    return sum(abs(int(b) - int(a)) for a, b in zip(order, order[1:])) / (n - 1) / n if n > 1 else 0.0


def blocks_model(order, block, batch):
    counts = [len({int(i) // block for i in order[s : s + batch]}) for s in range(0, len(order), batch)]
    return sum(counts) / len(counts)


def slices_model(order, share=0.01, slices=100):
    n = len(order)
    first = order[: max(1, int(n * share))]
    return len({int(i) * slices // n for i in first}) / slices


# uint64 orders, as the sampler returns them: a descending step must not wrap around.
orders = st.integers(1, 3000).flatmap(lambda n: st.permutations(range(n)).map(lambda p: np.array(p, dtype=np.uint64)))


@given(order=orders, block=st.integers(1, 200), batch=st.integers(1, 100))
def test_figures_match_plain_python(curve, order, block, batch):
    assert curve.mean_jump(order) == pytest.approx(jump_model(order))
    assert curve.blocks_per_batch(order, block, batch) == pytest.approx(blocks_model(order, block, batch))
    assert curve.early_slices(order) == pytest.approx(slices_model(order))


@pytest.mark.parametrize(
    ("order", "jump", "slices"),
    [
        (np.arange(200_000), 1 / 200_000, 0.01),  # sequential: neighbours, one slice
        (np.arange(200_000)[::-1].copy(), 1 / 200_000, 0.01),
        (ZEPHYLShuffle(200_000, 1, 3).indices(), 1 / 3, 1.0),  # a full shuffle: a third, every slice
    ],
)
def test_figures_at_the_ends_of_the_curve(curve, order, jump, slices):
    assert curve.mean_jump(order) == pytest.approx(jump, rel=0.02)
    assert curve.early_slices(order) == slices
