"""Writes tests/data/golden.json: inputs and outputs of the module, one call
group per line, so that tests/test_golden.py notices any change to an order.

Run once from the repository root with a built module:

    scripts/dev.sh python tests/data/make_golden.py

Every value written is first checked against the plain-Python model in
tests/reference.py (where the model is fast enough) and the worked values in
tests/worked.py, so the file records reviewed behaviour, not just
whatever the build of the day computes. Regenerate only for an intended
change of an order, and say so in the commit.
"""

import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent.parent))  # the tree's zephyl package holds the model

from test_golden import model  # noqa: E402

import reference as ref  # noqa: E402
from helpers import TOP, call_entry  # noqa: E402
from worked import checks  # noqa: E402


def sample_positions(n, limit=12):
    """All positions of a small domain, else its edges and a few inside."""
    if n <= limit:
        return list(range(n))
    picks = {0, 1, 2, n // 3, n // 2, n - 2, n - 1}
    return sorted(p for p in picks if 0 <= p < n)


def entries():
    for seed in (0, 1, 42, 0x61C8864680B583EB, 2**63, TOP):
        yield {"new": ["SplitMix64", seed], "method": "next", "args": [[]] * 5}
    pairs = [
        (0, 0),
        (1, 2),
        (2, 1),
        (3, 0),
        (42, 0),
        (0, 42),
        (0x61C8864680B583EB, 0),
        (TOP, TOP),
        (TOP, 1),
        (2**63, 7),
    ]
    yield {"new": None, "method": "SplitMix64.hash", "args": [list(p) for p in pairs]}
    yield {"new": None, "method": "SplitMix64.derive_key", "args": [list(p) for p in pairs]}

    feistel = [
        (42, 10, 6),
        (0, 10, 6),
        (99, 5, 6),
        (12345, 2, 6),
        (TOP, 3, 1),
        (42, 1000, 6),
        (7, TOP, 6),
        (42, 0, 6),
        (42, 1, 6),
        (5, 16, 6),
        (5, 17, 3),
        (9, 4**5 + 1, 6),
        (11, 2**32 - 1, 6),
        (13, 2**33 + 1, 7),
        (17, 2**50 + 1, 6),
        (19, 2**63, 6),
        (23, 2**63 + 1, 2),
        (42, 10, 0),
        (42, 1000, 1),
        (TOP, 2**64 - 2, 6),
    ]
    for key, n, rounds in feistel:
        xs = sample_positions(n)
        for method in ("permute", "inverse_permute"):
            yield {"new": ["FeistelPermutation", key, n, rounds], "method": method, "args": [[x] for x in xs]}
        yield {"new": ["SimpleShuffle", n, key, rounds], "method": "permute", "args": [[x] for x in xs[:4]]}

    shapes = [
        (0, 4),
        (1, 1),
        (3, 8),
        (5, 1),
        (5, 8),
        (10, 4),
        (12, 4),
        (13, 4),
        (1000, 7),
        (3000, 1024),
        (4**6 + 1, 33),
        (2**40 + 3, 2**20),
        (TOP, 1),
        (TOP, 2**40),
        (TOP, 2**63),
        (2**63 + 1, 2**63),
        (TOP, TOP),
    ]
    for n, b in shapes:
        for seed, rounds in ((42, 6), (TOP, 6), (3, 1)):
            new = ["IOBlockShuffle", n, b, seed, rounds]
            ps = sample_positions(n)
            yield {"new": new, "method": "permute", "args": [[p] for p in ps]}
            yield {"new": new, "method": "inverse_permute", "args": [[p] for p in ps]}
            blocks = -(-n // b)
            yield {"new": new, "method": "get_block_to_load", "args": [[s] for s in sample_positions(blocks)]}
            if blocks <= 64:
                yield {"new": new, "method": "get_block_order", "args": [[]]}
            last = max(blocks - 1, 0)
            for block in sorted({0, last}):
                size = min(b, n - block * b) if block < blocks else 0
                if size <= 64:
                    yield {"new": new, "method": "get_intra_block_order", "args": [[block]]}
                yield {"new": new, "method": "get_item_offset", "args": [[block, q] for q in sample_positions(size)]}

    for n, b, seed in ((12, 4, 42), (10, 4, 42), (3000, 1024, 42), (10, 1024, 42), (TOP, 2**32, 9)):
        for epoch in (0, 1, 2, 5, TOP):
            yield {
                "new": ["Sampler", n, b, seed, 6],
                "epoch": epoch,
                "method": "__getitem__",
                "args": [[p] for p in sample_positions(n)],
            }
        yield {
            "new": ["Sampler", n, b, seed, 6],
            "epoch": 3,
            "method": "get_block_to_load",
            "args": [[s] for s in sample_positions(-(-n // b))],
        }

    batches = [
        (42, 12, 4, 0, 12),
        (42, 10, 4, 0, 10),
        (42, 10, 4, 3, 4),
        (42, 8, 1, 0, 8),
        (0, 0, 4, 0, 0),
        (7, 3000, 1024, 1000, 60),
        (7, TOP, 2**40, TOP - 20, 20),
        (TOP, 2**63 + 1, 2**63, 2**63 - 9, 10),
        (ref.hash64(0, 42), 12, 4, 0, 12),
        (ref.hash64(1, 42), 12, 4, 0, 12),
        (5, 1000, 7, 990, 10),
    ]
    yield {"new": None, "method": "get_shuffled_indices", "args": [list(a) for a in batches]}
    yield {
        "new": None,
        "method": "get_all_shuffled_indices",
        "args": [[42, 12, 4], [42, 10, 4], [42, 8, 1], [1, 0, 3], [9, 100, 7], [TOP, 50, 64]],
    }


def main():
    for label, produce, expected in checks():
        assert produce() == expected, label
    lines = []
    checked = 0
    for entry in entries():
        entry["results"] = call_entry(entry)
        for args, got in zip(entry["args"], entry["results"]):
            want = model(entry, args)
            if want is not None:
                assert got == want, (entry, args, got, want)
                checked += 1
        lines.append(json.dumps(entry, separators=(", ", ": ")))
    (HERE / "golden.json").write_text("[\n" + ",\n".join(lines) + "\n]\n")
    calls = sum(len(json.loads(line)["args"]) for line in lines)
    print(f"wrote {len(lines)} lines, {calls} calls; {checked} checked against the model")


if __name__ == "__main__":
    main()
