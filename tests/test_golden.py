"""Bit-exact orders: the worked values that define the module (tests/worked.py), and golden
vectors recorded once (tests/data/golden.json, made by make_golden.py) so
that any change to any order, on any compiler or platform, fails here."""

import json
import pathlib

import pytest

from helpers import call_entry
from worked import checks

GOLDEN_FILE = pathlib.Path(__file__).parent / "data" / "golden.json"


WORKED = checks()


@pytest.mark.parametrize(("label", "produce", "expected"), WORKED, ids=[w[0] for w in WORKED])
def test_worked_values(label, produce, expected):
    assert produce() == expected


KINDS = ["SplitMix64", "SplitMix64.hash", "SplitMix64.derive_key", "FeistelPermutation", "SimpleShuffle",
         "IOBlockShuffle", "Sampler", "get_shuffled_indices", "get_all_shuffled_indices"]


@pytest.fixture(scope="module")
def golden():
    return json.loads(GOLDEN_FILE.read_text())


@pytest.mark.parametrize("kind", KINDS)
def test_golden_vectors(golden, kind):
    lines = [e for e in golden if (e["method"] if e["new"] is None else e["new"][0]) == kind]
    assert lines, f"golden.json has nothing for {kind}"
    wrong = [(e["new"], e["method"], args, got, want)
             for e in lines
             for args, got, want in zip(e["args"], call_entry(e), e["results"], strict=True)
             if got != want]
    assert not wrong, f"{len(wrong)} changed values, first: {wrong[0]}"
