"""Bit-exact orders: the worked values that define the module (tests/worked.py), and golden
vectors recorded once (tests/data/golden.json, made by make_golden.py) so
that any change to any order, on any compiler or platform, fails here."""

import json
import pathlib

import pytest

import reference as ref
from helpers import call_entry
from worked import checks

GOLDEN_FILE = pathlib.Path(__file__).parent / "data" / "golden.json"


WORKED = checks()


@pytest.mark.parametrize(("label", "produce", "expected"), WORKED, ids=[w[0] for w in WORKED])
def test_worked_values(label, produce, expected):
    assert produce() == expected


def model(entry, args):
    """The plain-Python model's value of one call, or None where it is too slow."""
    new, method = entry["new"], entry["method"]
    if new is None:
        if method in ("SplitMix64.hash", "SplitMix64.derive_key"):
            return ref.hash64(*args)
        seed, n, b, *rest = args
        start, count = rest if rest else (0, n)
        return ref.BlockShuffle(n, b, seed).order(start, count) if count <= 5000 else None
    kind, *ctor = new
    if kind == "FeistelPermutation" or kind == "SimpleShuffle":
        key, n, rounds = ctor if kind == "FeistelPermutation" else (ctor[1], ctor[0], ctor[2])
        p = ref.Feistel(key, n, rounds)
        return p.forward(args[0]) if method == "permute" else p.backward(args[0])
    if kind in ("IOBlockShuffle", "Sampler"):
        n, b, seed, rounds = ctor
        if kind == "Sampler":
            seed = ref.hash64(entry["epoch"], seed)
        s = ref.BlockShuffle(n, b, seed, rounds)
        if method in ("permute", "__getitem__"):
            return s.permute(args[0])
        if method == "inverse_permute":
            return s.inverse_permute(args[0])
        if method == "get_block_to_load":
            return s.blocks.forward(args[0])
        if method == "get_block_order":
            return [s.blocks.forward(k) for k in range(s.num_blocks)]
        if method == "get_intra_block_order":
            return [s.intra(args[0]).forward(k) for k in range(s.block_size(args[0]))]
        if method == "get_item_offset":
            return s.intra(args[0]).forward(args[1])
    return None


KINDS = [
    "SplitMix64",
    "SplitMix64.hash",
    "SplitMix64.derive_key",
    "FeistelPermutation",
    "SimpleShuffle",
    "IOBlockShuffle",
    "Sampler",
    "get_shuffled_indices",
    "get_all_shuffled_indices",
]


@pytest.fixture(scope="module")
def golden():
    return json.loads(GOLDEN_FILE.read_text())


@pytest.mark.parametrize("kind", KINDS)
def test_golden_vectors(golden, kind):
    lines = [e for e in golden if (e["method"] if e["new"] is None else e["new"][0]) == kind]
    assert lines, f"golden.json has nothing for {kind}"
    wrong = [
        (e["new"], e["method"], args, got, want)
        for e in lines
        for args, got, want in zip(e["args"], call_entry(e), e["results"], strict=True)
        if got != want
    ]
    assert not wrong, f"{len(wrong)} changed values, first: {wrong[0]}"


def test_golden_vectors_hold_for_the_plain_python_model(golden):
    """The model is also the zephyl package's fallback backend, so it must reproduce every recorded value."""
    checked, wrong = 0, []
    for entry in golden:
        for args, want in zip(entry["args"], entry["results"], strict=True):
            got = model(entry, args)
            if got is not None:
                checked += 1
                if got != want:
                    wrong.append((entry["new"], entry["method"], args, got, want))
    assert not wrong, f"{len(wrong)} values differ, first: {wrong[0]}"
    assert checked > len(golden)  # the model covers most of the file, not a token part
