"""Bit-exact orders: the worked values that define the module, and golden
vectors recorded once (tests/data/golden.json, made by make_golden.py) so
that any change to any order, on any compiler or platform, fails here."""

import json
import pathlib

import numpy as np
import pytest

import _zephyl_native as zn

import reference as ref
from helpers import resolve

GOLDEN_FILE = pathlib.Path(__file__).parent / "data" / "golden.json"
TOP = 2**64 - 1


def draws(seed, k):
    g = zn.SplitMix64(seed)
    return [g.next() for _ in range(k)]


def sampler_order(n, b, seed, epoch):
    s = zn.Sampler(n, b, seed)
    s.set_epoch(epoch)
    return list(s)


# Hand-checked values of the design, each written down independently of this
# build; make_golden.py refuses to write the file unless all of them hold.
WORKED = [
    ("SplitMix64(0)", lambda: draws(0, 3), [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]),
    ("SplitMix64(42)", lambda: draws(42, 3), [0xBDD732262FEB6E95, 0x28EFE333B266F103, 0x47526757130F9F52]),
    ("SplitMix64 wrapping to 0", lambda: draws(0x61C8864680B583EB, 1), [0]),
    ("hash", lambda: [zn.SplitMix64.hash(*a) for a in [(0, 0), (1, 2), (2, 1), (3, 0), (0x61C8864680B583EB, 0)]],
     [0xE220A8397B1DCDAF] + [0x1D0B14E4DB018FED] * 3 + [0]),
    ("Feistel(42, 10)", lambda: list(zn.FeistelPermutation(42, 10)), [1, 3, 6, 4, 2, 9, 8, 0, 7, 5]),
    ("Feistel(42, 10) inverse", lambda: [zn.FeistelPermutation(42, 10).inverse_permute(i) for i in range(10)],
     [7, 0, 4, 1, 3, 9, 2, 8, 6, 5]),
    ("Feistel(0, 10)", lambda: list(zn.FeistelPermutation(0, 10)), [2, 5, 1, 4, 3, 6, 9, 8, 0, 7]),
    ("Feistel(99, 5)", lambda: list(zn.FeistelPermutation(99, 5)), [0, 4, 3, 1, 2]),
    ("Feistel(12345, 2)", lambda: list(zn.FeistelPermutation(12345, 2)), [1, 0]),
    ("Feistel(2^64-1, 3, 1 round)", lambda: list(zn.FeistelPermutation(TOP, 3, 1)), [1, 2, 0]),
    ("Feistel(42, 1000)", lambda: [zn.FeistelPermutation(42, 1000)[i] for i in range(10)],
     [714, 24, 922, 205, 646, 738, 787, 494, 243, 278]),
    ("Feistel(7, 2^64-1)", lambda: [zn.FeistelPermutation(7, TOP)[i] for i in range(3)],
     [0x24B7F9844F814B1C, 0x55265F39BFC6432F, 0x9B9A51F4A418D6E1]),
    ("IOBlockShuffle(12, 4, 42)", lambda: list(zn.IOBlockShuffle(12, 4, 42)), [8, 10, 11, 9, 2, 3, 0, 1, 4, 5, 6, 7]),
    ("IOBlockShuffle(12, 4, 42) inverse", lambda: [zn.IOBlockShuffle(12, 4, 42).inverse_permute(i) for i in range(12)],
     [6, 7, 4, 5, 8, 9, 10, 11, 0, 3, 1, 2]),
    ("IOBlockShuffle(12, 4, 42) intra orders",
     lambda: [zn.IOBlockShuffle(12, 4, 42).get_intra_block_order(b) for b in range(3)],
     [[2, 3, 0, 1], [0, 1, 2, 3], [0, 2, 3, 1]]),
    ("IOBlockShuffle(10, 4, 42)", lambda: list(zn.IOBlockShuffle(10, 4, 42)), [8, 9, 2, 3, 0, 1, 4, 5, 6, 7]),
    ("IOBlockShuffle(10, 4, 42) inverse", lambda: [zn.IOBlockShuffle(10, 4, 42).inverse_permute(i) for i in range(10)],
     [4, 5, 2, 3, 6, 7, 8, 9, 0, 1]),
    ("IOBlockShuffle(3, 8, 42)", lambda: list(zn.IOBlockShuffle(3, 8, 42)), [2, 1, 0]),
    ("IOBlockShuffle(5, 1, 42)", lambda: list(zn.IOBlockShuffle(5, 1, 42)), [1, 4, 3, 2, 0]),
    ("Sampler(12, 4, 42) epochs", lambda: [sampler_order(12, 4, 42, e) for e in (0, 1, 2, 5, TOP)],
     [[8, 11, 9, 10, 3, 0, 1, 2, 6, 5, 4, 7], [4, 7, 5, 6, 2, 1, 3, 0, 9, 11, 10, 8],
      [4, 7, 5, 6, 11, 8, 10, 9, 3, 2, 1, 0], [10, 11, 8, 9, 3, 1, 2, 0, 4, 7, 5, 6],
      [5, 4, 7, 6, 3, 1, 0, 2, 9, 8, 10, 11]]),
    ("Sampler(10, 4, 42)", lambda: sampler_order(10, 4, 42, 0), [8, 9, 3, 0, 1, 2, 6, 5, 4, 7]),
    ("Sampler(10)", lambda: list(zn.Sampler(10)), [8, 9, 6, 0, 3, 1, 5, 4, 7, 2]),
    ("get_all_shuffled_indices", lambda: [zn.get_all_shuffled_indices(*a).tolist() for a in
                                          [(42, 12, 4), (42, 10, 4), (42, 8, 1)]],
     [[8, 10, 11, 9, 2, 3, 0, 1, 4, 5, 6, 7], [8, 9, 2, 3, 0, 1, 4, 5, 6, 7], [5, 7, 3, 6, 0, 1, 2, 4]]),
    ("get_shuffled_indices", lambda: zn.get_shuffled_indices(42, 10, 4, 3, 4).tolist(), [3, 0, 1, 4]),
]


@pytest.mark.parametrize(("label", "produce", "expected"), WORKED, ids=[w[0] for w in WORKED])
def test_worked_values(label, produce, expected):
    assert produce() == expected


def call_entry(entry):
    """The results of one line of golden.json, computed by this build."""
    if entry["new"] is None:
        fn = resolve(entry["method"])
    else:
        kind, *ctor = entry["new"]
        obj = resolve(kind)(*ctor)
        if "epoch" in entry:
            obj.set_epoch(entry["epoch"])
        fn = getattr(obj, entry["method"])
    results = []
    for args in entry["args"]:  # in order: SplitMix64.next is stateful
        value = fn(*args)
        results.append(value.tolist() if isinstance(value, np.ndarray) else value)
    return results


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
