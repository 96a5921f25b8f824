"""Hostile arguments for every callable of the module.

Each callable gets every argument, one at a time, set to each value of VALUES
(and to the edges of the object's own ranges), plus the calls that ask for
huge results. A small oracle says what must happen: a result, or the
documented exception (TypeError for arguments that are not a u64, IndexError
for positions out of range, ValueError for block_size 0, too many rounds or a
list too long to exist, MemoryError where the memory cannot exist).

Any of these calls might walk a Feistel cycle forever if a range check were
lost, so the whole table runs in one child process under a timeout; the child
reports each call before making it, so a hang names its culprit.
"""

import inspect
import json
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np
import pytest

import _zephyl_native as zn

from helpers import SANITIZED, TOP, Index, resolve

MAX_ROUNDS = 1024
LIST_LIMIT = 2**61 - 1  # longer lists raise "vector too long"
NO_MEMORY = 2**44  # 2^47 bytes and more cannot be mapped on x86-64


# name -> (object passed, the u64 it converts to, or None when it is refused)
VALUES = {
    "0": (0, 0),
    "1": (1, 1),
    "2^63": (2**63, 2**63),
    "2^64-1": (TOP, TOP),
    "True": (True, 1),
    "__index__": (Index(3), 3),
    "np.uint64": (np.uint64(TOP), TOP),
    "-1": (-1, None),
    "2^64": (2**64, None),
    "float": (2.0, None),
    "np.float64": (np.float64(2.0), None),
    "np.int64(-1)": (np.int64(-1), None),
    "None": (None, None),
    "str": ("2", None),
}


def blocks(n, b):
    return -(-n // b)


def block_len(n, b, k):
    nb = blocks(n, b)
    return 0 if k >= nb else (n - (nb - 1) * b if k == nb - 1 else b)


def index_error(ok):
    return None if ok else IndexError


def list_of(length):
    if length > LIST_LIMIT:
        return ValueError
    return MemoryError if length > NO_MEMORY else None


def array_of(count):
    # Past 2^63 - 1 elements the module refuses; below, numpy fails to allocate.
    if count > 2**63 - 1:
        return ValueError
    return (MemoryError, ValueError) if count > NO_MEMORY else None


def batch(n, b, start, count):
    if b == 0:
        return ValueError
    if count and (count > n or start > n - count):
        return IndexError
    return array_of(count)


def block_shuffle_members(n, b):
    return {
        "permute": (["index"], lambda i: index_error(i < n)),
        "inverse_permute": (["index"], lambda i: index_error(i < n)),
        "__getitem__": (["index"], lambda i: index_error(i < n)),
        "get_block_to_load": (["position"], lambda p: index_error(blocks(n, b) < 2 or p < blocks(n, b))),
        "get_block_size": (["block_id"], lambda k: None),
        "get_block_start": (["block_id"], lambda k: None),
        "get_intra_block_order": (["block_id"], lambda k: list_of(block_len(n, b, k))),
        "get_item_offset": (
            ["block_id", "position"],
            lambda k, p: index_error(block_len(n, b, k) < 2 or p < block_len(n, b, k)),
        ),
        "get_block_order": ([], lambda: list_of(blocks(n, b))),
        "expected_locality_factor": ([], lambda: None),
        "dataset_size": ([], lambda: None),
        "block_size": ([], lambda: None),
        "num_blocks": ([], lambda: None),
        "seed": ([], lambda: None),
        "len": ([], lambda: OverflowError if n >= 2**63 else None),
    }


def feistel_members(n, *accessors):
    return {
        "permute": (["index"], lambda i: index_error(n < 2 or i < n)),
        "inverse_permute": (["index"], lambda i: index_error(n < 2 or i < n)),
        "__getitem__": (["index"], lambda i: index_error(i < n)),
        "len": ([], lambda: OverflowError if n >= 2**63 else None),
    } | {name: ([], lambda: None) for name in accessors}


def sampler_members(n, b):
    return {
        "__getitem__": (["index"], lambda i: index_error(i < n)),
        "set_epoch": (["epoch"], lambda e: None),
        "get_block_to_load": (["position"], lambda p: index_error(blocks(n, b) < 2 or p < blocks(n, b))),
        "get_intra_block_order": (["block_id"], lambda k: list_of(block_len(n, b, k))),
        "size": ([], lambda: None),
        "block_size": ([], lambda: None),
        "num_blocks": ([], lambda: None),
        "epoch": ([], lambda: None),
        "seed": ([], lambda: None),
        "len": ([], lambda: OverflowError if n >= 2**63 else None),
    }


# Constructors and module functions: (target, valid arguments, oracle).
FREE = [
    ("get_shuffled_indices", (42, 100, 8, 10, 5), lambda s, n, b, st, c: batch(n, b, st, c)),
    ("get_all_shuffled_indices", (42, 100, 8), lambda s, n, b: batch(n, b, 0, n)),
    ("SplitMix64", (7,), lambda s: None),
    ("SplitMix64.hash", (1, 2), lambda k, d: None),
    ("SplitMix64.derive_key", (1, 2), lambda k, d: None),
    ("FeistelPermutation", (42, 10, 6), lambda k, n, r: ValueError if r > MAX_ROUNDS else None),
    ("IOBlockShuffle", (10, 4, 42, 6), lambda n, b, s, r: ValueError if b == 0 or r > MAX_ROUNDS else None),
    ("BlockShuffle", (10, 4, 42, 6), lambda n, b, s, r: ValueError if b == 0 or r > MAX_ROUNDS else None),
    ("SimpleShuffle", (10, 42, 6), lambda n, s, r: ValueError if r > MAX_ROUNDS else None),
    ("Sampler", (10, 4, 42, 6), lambda n, b, s, r: ValueError if b == 0 or r > MAX_ROUNDS else None),
]

# Objects whose members are attacked: small ones, and ones whose sizes sit at
# the extremes (lists too long to exist or to allocate, single huge blocks).
OBJECTS = [
    ("SplitMix64", (TOP,), {"next": ([], lambda: None)}),
    ("FeistelPermutation", (42, 10, 6), feistel_members(10, "size", "key")),
    ("FeistelPermutation", (7, TOP, 6), feistel_members(TOP, "size", "key")),
    ("FeistelPermutation", (1, 1, 6), feistel_members(1, "size", "key")),
    ("FeistelPermutation", (0, 0, 0), feistel_members(0, "size", "key")),
    ("FeistelPermutation", (3, 2**63 + 1, MAX_ROUNDS), feistel_members(2**63 + 1, "size", "key")),
    ("SimpleShuffle", (10, 42, 6), feistel_members(10, "dataset_size", "seed")),
    ("SimpleShuffle", (TOP, 9, 1), feistel_members(TOP, "dataset_size", "seed")),
    ("SimpleShuffle", (1, 0, 6), feistel_members(1, "dataset_size", "seed")),
    ("IOBlockShuffle", (10, 4, 42, 6), block_shuffle_members(10, 4)),
    ("IOBlockShuffle", (0, 4, 42, 6), block_shuffle_members(0, 4)),
    ("IOBlockShuffle", (1, 1, 0, 6), block_shuffle_members(1, 1)),
    ("IOBlockShuffle", (5, 8, 1, 0), block_shuffle_members(5, 8)),
    ("IOBlockShuffle", (TOP, 1, 7, 6), block_shuffle_members(TOP, 1)),
    ("IOBlockShuffle", (TOP, 2**8, 7, 6), block_shuffle_members(TOP, 2**8)),
    ("IOBlockShuffle", (TOP, 2**63, 7, 6), block_shuffle_members(TOP, 2**63)),
    ("IOBlockShuffle", (2**63 + 1, TOP, 7, 2), block_shuffle_members(2**63 + 1, TOP)),
    ("Sampler", (10, 4, 42, 6), sampler_members(10, 4)),
    ("Sampler", (0, 1024, 42, 6), sampler_members(0, 1024)),
    ("Sampler", (TOP, 2**8, 3, 6), sampler_members(TOP, 2**8)),
    ("Sampler", (TOP, 2**63, 1, 6), sampler_members(TOP, 2**63)),
]

# Whole calls beyond the one-argument-at-a-time table: huge batches.
EXTRA = [
    ("get_shuffled_indices", (1, TOP, 8, 0, 2**50)),
    ("get_shuffled_indices", (1, TOP, 8, 0, 2**61)),
    ("get_shuffled_indices", (1, TOP, 8, 0, 2**63)),
    ("get_shuffled_indices", (1, TOP, 8, 1, TOP - 1)),
    ("get_shuffled_indices", (1, TOP, 8, TOP, 1)),
    ("get_shuffled_indices", (1, TOP, 8, TOP - 1, 1)),
    ("get_shuffled_indices", (1, TOP, 8, 2, TOP)),
    ("get_shuffled_indices", (1, 0, 8, TOP, 0)),
    ("get_shuffled_indices", (1, 0, 8, 0, 1)),
    ("get_all_shuffled_indices", (1, 2**50, 8)),
    ("get_all_shuffled_indices", (1, TOP, 2**63)),
]


@dataclass
class Case:
    group: str
    label: str
    target: tuple  # (name,) for a free callable or (class, ctor args, member)
    args: tuple  # objects to pass
    expect: object  # None for a result, else an exception class or tuple of them


def edges(n):
    return [v for v in (n - 1, n, n + 1) if 0 <= v <= TOP]


def substitutions(base, extra_ints=()):
    """base with one argument at a time replaced by each value."""
    candidates = [(name, obj, conv) for name, (obj, conv) in VALUES.items()]
    candidates += [(str(v), v, v) for v in extra_ints]
    for pos in range(len(base)):
        for name, obj, conv in candidates:
            args = list(base)
            args[pos] = obj
            ints = [conv if k == pos else a for k, a in enumerate(base)]
            yield f"arg{pos}={name}", tuple(args), None if conv is None else ints


def build_cases():
    cases = []
    for name, base, oracle in FREE:
        for label, args, ints in substitutions(base):
            expect = TypeError if ints is None else oracle(*ints)
            cases.append(Case(name, label, (name,), args, expect))
    for name, args in EXTRA:
        oracle = dict((f[0], f[2]) for f in FREE)[name]
        cases.append(Case(name, repr(args), (name,), args, oracle(*args)))
    for cls, ctor, members in OBJECTS:
        group = f"{cls}{ctor}"
        size = ctor[1] if cls == "FeistelPermutation" else ctor[0]
        for member, (params, oracle) in members.items():
            target = (cls, ctor, member)
            if not params:
                cases.append(Case(group, member, target, (), oracle()))
                continue
            base = (0,) * len(params)
            for label, args, ints in substitutions(base, edges(size)):
                expect = TypeError if ints is None else oracle(*ints)
                cases.append(Case(group, f"{member} {label}", target, args, expect))
    return cases


CASES = build_cases()


def skipped(case):
    # ASan's operator new aborts instead of throwing std::bad_alloc, so lists
    # that cannot be allocated are left to the uninstrumented runs.
    if not SANITIZED:
        return False
    expect = case.expect if isinstance(case.expect, tuple) else (case.expect,)
    return MemoryError in expect and len(case.target) == 3


def call(case):
    if len(case.target) == 1:
        return resolve(case.target[0])(*case.args)
    cls, ctor, member = case.target
    obj = resolve(cls)(*ctor)
    if member == "len":
        return len(obj)
    return getattr(obj, member)(*case.args)


def well_formed(value):
    """A result has the module's shapes: a u64, a list of them, a uint64 array,
    a float, None, or a new object of the module."""
    if isinstance(value, int):
        return 0 <= value <= TOP
    if isinstance(value, list):
        return all(isinstance(v, int) and 0 <= v <= TOP for v in value)
    if isinstance(value, np.ndarray):
        return value.dtype == np.uint64 and value.ndim == 1
    return value is None or isinstance(value, float) or type(value).__module__ == "_zephyl_native"


def outcome(case):
    try:
        value = call(case)
    except Exception as exc:  # report the builtin class: numpy raises subclasses
        name = next(c.__name__ for c in type(exc).__mro__ if c.__module__ == "builtins")
        if name == "TypeError" and "incompatible" not in str(exc):
            return f"TypeError without the binding's message: {exc}"
        return name
    return "result" if well_formed(value) else f"malformed result {value!r:.80}"


def worker():
    """Child process: make every call, announcing each before it starts."""
    out = sys.stdout
    for i, case in enumerate(CASES):
        if skipped(case):
            continue
        print(json.dumps({"start": i}), file=out, flush=True)
        t0 = time.perf_counter()
        result = outcome(case)
        print(json.dumps({"done": i, "outcome": result, "seconds": time.perf_counter() - t0}), file=out, flush=True)


@pytest.fixture(scope="module")
def outcomes():
    # The timeout is generous: a call that walks forever is what it catches.
    try:
        proc = subprocess.run([sys.executable, __file__], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as exc:
        text = exc.stdout.decode() if isinstance(exc.stdout, bytes) else exc.stdout or ""
        started = [json.loads(x)["start"] for x in text.splitlines() if x.startswith('{"start": ') and x.endswith("}")]
        culprit = CASES[started[-1]] if started else None
        pytest.fail(f"the calls did not end; the last one started: {culprit}")
    assert proc.returncode == 0, f"the child process died (code {proc.returncode}):\n{proc.stderr[-3000:]}"
    done = {}
    for line in proc.stdout.splitlines():
        record = json.loads(line)
        if "done" in record:
            done[record["done"]] = record
    return done


def expected_names(case):
    expect = case.expect if isinstance(case.expect, tuple) else (case.expect,)
    return {"result" if e is None else e.__name__ for e in expect}


GROUPS = sorted({c.group for c in CASES})


def test_the_table_names_every_public_callable():
    """A function, class or method added to the module fails here until the
    tables above attack it too."""
    named = {name for name, _, _ in FREE}
    members = {}  # class -> the members OBJECTS attacks ("len" is __len__)
    for cls, _, table in OBJECTS:
        members.setdefault(resolve(cls), set()).update("__len__" if m == "len" else m for m in table)
    missing = []
    for name, value in vars(zn).items():
        if name.startswith("_") or not callable(value):
            continue
        if name not in named:
            missing.append(name)
        if not isinstance(value, type):
            continue
        for member in sorted(set(vars(value)) - {"__init__"}):
            if member.startswith("_") and member not in ("__getitem__", "__len__"):
                continue
            if isinstance(inspect.getattr_static(value, member), staticmethod):
                covered = f"{name}.{member}" in named
            else:
                covered = member in members.get(value, ())
            if not covered:
                missing.append(f"{name}.{member}")
    assert not missing, f"not in the hostile-argument table: {missing}"


@pytest.mark.parametrize("group", GROUPS)
def test_every_hostile_call_ends_with_a_result_or_the_documented_error(outcomes, group):
    wrong = []
    for i, case in enumerate(CASES):
        if case.group != group or skipped(case):
            continue
        record = outcomes.get(i)
        if record is None:
            wrong.append(f"{case.label}: never ran")
        elif record["outcome"] not in expected_names(case):
            wrong.append(f"{case.label} {case.args!r:.60}: {record['outcome']}, expected {expected_names(case)}")
        elif record["seconds"] > 5:  # far above the microseconds a call takes; catches runaway walks
            wrong.append(f"{case.label}: took {record['seconds']:.1f} s")
    assert not wrong, "\n".join(wrong)


if __name__ == "__main__":
    worker()
