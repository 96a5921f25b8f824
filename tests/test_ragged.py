"""Blocks of unequal sizes (ZEPHYLShuffle(n, blocks=starts)) against a plain-Python model of their order."""

import copy
import json
import os
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import zephyl._kernels
import zephyl.sampler.backends
from zephyl import ZEPHYLMixture, ZEPHYLShuffle
from zephyl.sampler import ragged
from zephyl.sampler.epoch import WINDOW_DOMAIN
from zephyl.storage import BlockLoader

from helpers import elastic_shares
from reference import Feistel, hash64

M = 2**64 - 1
ROOT = Path(__file__).resolve().parent.parent


class PythonShuffle(ZEPHYLShuffle):
    """The same sampler on the plain-Python backend (and the plain-Python fill)."""

    _backend = zephyl.sampler.backends.PythonBackend()


# -- the model -----------------------------------------------------------------------------------


def model_slots(n, starts, seed, epoch):
    """Epoch `epoch`'s slots, each (block, its records in order), straight from the definition:
    slot t reads block P(t), P keyed by hash(E, 0) over the block count; block j's records come
    in the order of the bijection of its size keyed by hash(j + 1, E); E = hash(epoch, seed)."""
    e = hash64(epoch, seed)
    ends = [*starts[1:], n]
    blocks = Feistel(hash64(e, 0), len(starts))
    slots = []
    for t in range(len(starts)):
        j = blocks.forward(t)
        intra = Feistel(hash64(j + 1, e), ends[j] - starts[j])
        slots.append((j, [starts[j] + intra.forward(o) for o in range(ends[j] - starts[j])]))
    return slots


def model_epoch(n, starts, seed, epoch, k=1):
    """The whole epoch's order; with windows of k slots, each window's positions permuted by
    the bijection of its size keyed by hash(1, hash(hash(E, WINDOW_DOMAIN), w))."""
    slots = model_slots(n, starts, seed, epoch)
    if k == 1:
        return [i for _, items in slots for i in items]
    key = hash64(hash64(epoch, seed), WINDOW_DOMAIN)
    order = []
    for w in range(0, len(slots), k):
        items = [i for _, part in slots[w : w + k] for i in part]
        mix = Feistel(hash64(1, hash64(key, w // k)), len(items))
        order += [items[mix.forward(o)] for o in range(len(items))]
    return order


def share(order, replicas, rank, drop_last):
    length = len(order) // replicas if drop_last else -(-len(order) // replicas)
    return [order[p % len(order)] for p in range(rank * length, (rank + 1) * length)]


def block_of(starts, index):
    return int(np.searchsorted(np.asarray(starts), index, side="right")) - 1


LAYOUTS = {
    "one block": (50, [0]),
    "blocks of one": (40, list(range(40))),
    "one huge, many tiny": (1020, [0, *range(1000, 1020)]),
    "many tiny, one huge": (1020, [*range(20), 20]),
    "last block short": (40, [0, 13, 26, 39]),
    "irregular": (300, [0, 1, 7, 8, 50, 51, 52, 190, 200, 299]),
}


@pytest.fixture(params=list(LAYOUTS), ids=list(LAYOUTS))
def layout(request):
    return LAYOUTS[request.param]


# -- the order -----------------------------------------------------------------------------------


@pytest.mark.parametrize("epoch", [0, 1, M])
@pytest.mark.parametrize("k", [1, 2, 5])
def test_epochs_ranks_and_windows_follow_the_model(layout, epoch, k):
    n, starts = layout
    whole = model_epoch(n, starts, 9, epoch, k)
    for replicas, drop_last in ((1, False), (3, False), (3, True), (7, False)):
        for rank in range(replicas):
            sampler = ZEPHYLShuffle(n, seed=9, blocks=starts, num_replicas=replicas, rank=rank,
                                    drop_last=drop_last, window_blocks=k)  # fmt: skip
            sampler.set_epoch(epoch)
            mine = share(whole, replicas, rank, drop_last)
            assert list(sampler) == mine and len(sampler) == len(mine)
            assert sampler.indices().tolist() == mine
            assert np.concatenate([*sampler.batches(7), sampler.indices(0, 0)]).tolist() == mine
            windows = list(sampler.windows())
            assert np.concatenate([w.indices for w in windows] or [sampler.indices(0, 0)]).tolist() == mine
            for window in windows:  # the listed blocks are exactly those the indices come from
                assert set(window.blocks.tolist()) == {block_of(starts, i) for i in window.indices.tolist()}


@pytest.mark.parametrize("k", [1, 3])
def test_windows_read_their_slots_blocks_whole(layout, k):
    n, starts = layout
    sampler = ZEPHYLShuffle(n, seed=4, blocks=starts, window_blocks=k)
    sampler.set_epoch(2)
    slots = [block for block, _ in model_slots(n, starts, 4, 2)]
    windows = list(sampler.windows())
    assert [w.blocks.tolist() for w in windows] == [slots[i : i + k] for i in range(0, len(slots), k)]
    ends = [*starts[1:], n]
    for window in windows:
        firsts, stops = sampler.block_bounds(window.blocks)
        assert firsts.tolist() == [starts[j] for j in window.blocks.tolist()]
        assert stops.tolist() == [ends[j] for j in window.blocks.tolist()]
        assert sorted(window.indices.tolist()) == sorted(i for a, b in zip(firsts, stops, strict=True)
                                                         for i in range(int(a), int(b)))  # fmt: skip


@pytest.mark.parametrize("k", [1, 4])
def test_backends_agree(layout, k):
    n, starts = layout
    native, python = (cls(n, seed=3, blocks=starts, num_replicas=2, rank=1, window_blocks=k)
                      for cls in (ZEPHYLShuffle, PythonShuffle))  # fmt: skip
    for sampler in (native, python):
        sampler.set_epoch(5)
    assert list(native) == list(python)
    assert [w.blocks.tolist() for w in native.windows()] == [w.blocks.tolist() for w in python.windows()]


def layouts(max_n=400):
    """(n, starts): any number of records with any sorted set of starts that begins at 0."""
    return st.integers(1, max_n).flatmap(
        lambda n: st.tuples(st.just(n), st.sets(st.integers(0, n - 1), max_size=n).map(lambda s: sorted(s | {0})))
    )


@given(layouts(), st.integers(0, M), st.integers(0, M), st.sampled_from([1, 2, 7]))
def test_every_epoch_is_a_permutation_with_each_block_one_run(layout, seed, epoch, k):
    n, starts = layout
    sampler = ZEPHYLShuffle(n, seed=seed, blocks=starts)
    sampler.set_epoch(epoch)
    order = sampler.indices().tolist()
    assert sorted(order) == list(range(n))
    runs = [block_of(starts, i) for i in order]
    changes = sum(a != b for a, b in zip(runs, runs[1:], strict=False))
    assert changes == len(starts) - 1  # m blocks, m runs: no block is entered twice
    assert order == model_epoch(n, starts, seed, epoch)
    inverse = sampler._epoch.order.inverse  # a record's position, as the fixed order's inverse_permute
    assert [inverse(i) for i in order] == list(range(n))
    mixed = ZEPHYLShuffle(n, seed=seed, blocks=starts, window_blocks=k)
    mixed.set_epoch(epoch)
    assert mixed.indices().tolist() == model_epoch(n, starts, seed, epoch, k)


@given(st.integers(1, 3000), st.integers(1, 70), st.integers(0, M), st.integers(0, M))
def test_equal_blocks_give_the_fixed_order(n, b, seed, epoch):
    """The ragged order generalises the fixed one: starts 0, b, 2b, ... are block_size=b."""
    fixed, ragged_ = ZEPHYLShuffle(n, b, seed, window_blocks=3), ZEPHYLShuffle(n, seed=seed, blocks=range(0, n, b),
                                                                               window_blocks=3)  # fmt: skip
    for sampler in (fixed, ragged_):
        sampler.set_epoch(epoch)
    assert ragged_.indices().tolist() == fixed.indices().tolist()
    assert [w.blocks.tolist() for w in ragged_.windows()] == [w.blocks.tolist() for w in fixed.windows()]


@given(layouts(2000), st.integers(0, M), st.data())
def test_native_fill_is_the_plain_python_fill(layout, seed, data):
    n, starts = layout
    slots = ZEPHYLShuffle(n, seed=seed, blocks=starts)._epoch.ragged
    python_slots = PythonShuffle(n, seed=seed, blocks=starts)._epoch.ragged  # its table built in plain Python
    for table in ("slot_blocks", "slot_firsts", "slot_starts"):
        assert getattr(slots, table).tolist() == getattr(python_slots, table).tolist()
    start = data.draw(st.integers(0, n))
    count = data.draw(st.integers(0, n - start))
    native, python = np.empty(count, dtype=np.uint64), np.empty(count, dtype=np.uint64)
    args = (slots.slot_blocks, slots.slot_firsts, slots.slot_starts, slots.seed, start)
    zephyl._kernels.fill_ragged(native, *args)
    ragged.fill_python(python, *args)
    assert native.tolist() == python.tolist()


def test_a_huge_window_is_computed_position_by_position_as_a_whole_one():
    n, starts = 5000, [0, *range(7, 5000, 13)]
    whole = ZEPHYLShuffle(n, blocks=starts, window_blocks=400)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(zephyl.sampler.shuffle, "WINDOW_SLACK", 0)  # windows larger than 4x the call: one by one
        assert whole.indices(100, 140).tolist() == model_epoch(n, starts, 42, 0, 400)[100:140]


# -- resuming, elastic resuming, pickling ---------------------------------------------------------


@pytest.mark.parametrize("position", [0, 1, 17, 500, 1019])
@pytest.mark.parametrize("k", [1, 3])
def test_resume_continues_exactly(position, k):
    n, starts = LAYOUTS["one huge, many tiny"]
    sampler = ZEPHYLShuffle(n, seed=8, blocks=starts, window_blocks=k)
    sampler.set_epoch(3)
    full = list(sampler)
    it = iter(sampler)
    assert [next(it) for _ in range(position)] == full[:position]
    state = json.loads(json.dumps(sampler.state_dict()))
    assert state["yielded"] == position and "block_size" not in state and starts not in state.values()
    resumed = ZEPHYLShuffle(n, seed=8, blocks=np.array(starts, dtype=np.int32), window_blocks=k)
    resumed.load_state_dict(state)
    resumed.set_epoch(3)
    assert list(resumed) == full[position:]


@given(st.sampled_from(list(LAYOUTS)), st.integers(1, 5), st.booleans(),
       st.lists(st.tuples(st.integers(1, 6), st.floats(0, 1)), min_size=1, max_size=3), st.integers(0, 3))  # fmt: skip
def test_elastic_resume_cuts_what_remained_into_equal_shares(name, replicas, drop_last, changes, epoch):
    n, starts = LAYOUTS[name]
    config = dict(seed=6, blocks=starts, drop_last=drop_last, window_blocks=2)
    whole = model_epoch(n, starts, 6, epoch, 2)
    sizes, consumed = [replicas], []
    first = ZEPHYLShuffle(n, **config, num_replicas=replicas)
    first.set_epoch(epoch)
    samplers = [first]
    for ranks, fraction in changes:
        ranks = ranks if ranks != sizes[-1] else ranks + 1
        consumed.append(round(fraction * len(samplers[0])))
        state = json.loads(json.dumps(samplers[0].state_dict(consumed=consumed[-1])))
        sizes.append(ranks)
        samplers = [ZEPHYLShuffle(n, **config, num_replicas=ranks, rank=r) for r in range(ranks)]
        for sampler in samplers:
            sampler.load_state_dict(state)
        assert [list(s) for s in samplers] == elastic_shares(whole, sizes, consumed, drop_last)
    last = samplers[-1]
    assert np.concatenate([w.indices for w in last.windows()] or [last.indices(0, 0)]).tolist() == list(last)


def test_pickles_copies_and_replicas_keep_the_blocks():
    n, starts = LAYOUTS["irregular"]
    sampler = ZEPHYLShuffle(n, seed=2, blocks=starts, num_replicas=3, rank=2, window_blocks=2)
    sampler.set_epoch(4)
    full = list(sampler)
    it = iter(sampler)
    [next(it) for _ in range(30)]
    for clone in (pickle.loads(pickle.dumps(sampler)), copy.deepcopy(sampler), copy.copy(sampler)):
        assert clone.blocks.tolist() == starts and not clone.blocks.flags.writeable
        assert clone.state_dict() == sampler.state_dict()
        assert list(clone) == full[30:]
    other = sampler.replica(0, 2)
    assert other.blocks.tolist() == starts and other.num_replicas == 2 and other.rank == 0
    assert repr(sampler) == (
        "ZEPHYLShuffle(300, blocks=<10 starts>, seed=2, num_replicas=3, rank=2, drop_last=False, window_blocks=2)"
    )


def test_a_state_of_other_blocks_is_refused_and_changes_nothing():
    n, starts = LAYOUTS["irregular"]
    sampler = ZEPHYLShuffle(n, blocks=starts)
    sampler.set_epoch(1)
    state = sampler.state_dict(consumed=5)
    before = sampler.state_dict()
    moved = ZEPHYLShuffle(n, blocks=[0, *starts[2:]])  # one start fewer
    shifted = ZEPHYLShuffle(n, blocks=[s + (s == 52) for s in starts])  # the same count, one moved
    for other in (moved, shifted):
        with pytest.raises(ValueError, match="state was saved under another configuration: blocks="):
            other.load_state_dict(state)
    with pytest.raises(ValueError, match=r"missing keys \['block_size'\], unexpected keys \['blocks'\]"):
        ZEPHYLShuffle(n, 16).load_state_dict(state)
    with pytest.raises(ValueError, match=r"missing keys \['blocks'\], unexpected keys \['block_size'\]"):
        sampler.load_state_dict(ZEPHYLShuffle(n, 16).state_dict())
    with pytest.raises(ValueError, match="malformed state: blocks must be the fingerprint"):
        sampler.load_state_dict({**state, "blocks": starts})
    assert sampler.state_dict() == before


# -- arguments -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("n", "kwargs", "error", "match"),
    [
        (10, {"blocks": [0, 5], "block_size": 5}, ValueError, "pass either block_size or blocks"),
        (10, {"blocks": [0, 5], "block_size": 1024}, ValueError, "pass either block_size or blocks"),
        (10, {"blocks": [1, 5]}, ValueError, "blocks must start at 0, got 1"),
        (10, {"blocks": []}, ValueError, "blocks must start at 0, got no starts"),
        (10, {"blocks": [0, 5, 5]}, ValueError, r"strictly increasing: blocks\[2\] = 5 after blocks\[1\] = 5"),
        (10, {"blocks": [0, 6, 3]}, ValueError, r"strictly increasing: blocks\[2\] = 3 after blocks\[1\] = 6"),
        (10, {"blocks": [0, 10]}, ValueError, r"below dataset_size \(10\), got 10"),
        (10, {"blocks": [0, 2**64]}, ValueError, r"in \[0, 2\*\*64\), got 18446744073709551616"),
        (10, {"blocks": [0, -1]}, ValueError, r"in \[0, 2\*\*64\), got -1"),
        (0, {"blocks": [0]}, ValueError, "blocks of an empty dataset must be empty"),
        (10, {"blocks": [[0, 5]]}, ValueError, r"one-dimensional, got an array of shape \(1, 2\)"),
        (10, {"blocks": [0, 2.5]}, TypeError, "blocks must hold integers, not float64"),
        (10, {"blocks": [0, True]}, TypeError, "blocks must hold integers"),
        (10, {"blocks": "0"}, TypeError, "blocks must be a sequence of block starts"),
        (10, {"blocks": 3}, TypeError, "blocks must be a sequence of block starts"),
    ],
)
def test_bad_blocks(n, kwargs, error, match):
    with pytest.raises(error, match=match):
        ZEPHYLShuffle(n, **kwargs)


def test_starts_are_copied_read_only_and_of_any_integer_kind():
    mine = np.array([0, 3, 9], dtype=np.int16)
    sampler = ZEPHYLShuffle(12, blocks=mine)
    mine[1] = 4  # the caller's array changes later: the sampler's order does not
    assert sampler.blocks.dtype == np.uint64 and sampler.blocks.tolist() == [0, 3, 9]
    with pytest.raises(ValueError, match="read-only"):
        sampler.blocks[1] = 4
    states = [ZEPHYLShuffle(12, blocks=b).state_dict() for b in ([0, 3, 9], (0, 3, 9), np.uint64([0, 3, 9]))]
    assert states[0] == states[1] == states[2] != ZEPHYLShuffle(12, blocks=range(0, 12, 3)).state_dict()
    assert sampler.block_size == 6  # the largest block
    assert ZEPHYLShuffle(2**64 - 1, blocks=[0, 2**63]).blocks.tolist() == [0, 2**63]  # beyond int64
    empty = ZEPHYLShuffle(0, blocks=[])
    assert (len(empty), list(empty), list(empty.windows()), empty.blocks.tolist()) == (0, [], [], [])


def u64(*values):
    return np.array(values, dtype=np.uint64)


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        ((np.empty(3, np.uint64), u64(1), u64(0, 2), u64(0, 2, 5), 0, 0), ValueError, "one record per slot"),
        ((np.empty(3, np.uint64), u64(1, 0), u64(0, 2), u64(0, 2), 0, 0), ValueError, "one record per slot"),
        ((np.empty(6, np.uint64), u64(1, 0), u64(2, 0), u64(0, 3, 5), 0, 0), IndexError, "out of range for an order"),
        ((np.empty(2, np.uint64), u64(1, 0), u64(2, 0), u64(0, 3, 5), 0, 4), IndexError, "positions from 4"),
        ((np.empty(1, np.uint64), u64(1, 0), u64(2, 0), u64(1, 3, 5), 0, 1), IndexError, "out of range"),
        ((np.empty(5, np.uint64), u64(0, 1, 2), u64(0, 2, 2), u64(0, 2, 2, 5), 0, 0), ValueError, "holds no positi"),
        ((np.empty(5, np.uint64), u64(0, 1, 2), u64(0, 3, 2), u64(0, 3, 2, 5), 0, 0), ValueError, "increase strict"),
        ((np.empty(1, np.int64), u64(0), u64(0), u64(0, 1), 0, 0), TypeError, "out must be"),
        ((np.empty(1, np.uint64), u64(0), u64(0), u64(0, 1), -1, 0), OverflowError, "seed"),
        ((np.empty(1, np.uint64), u64(0), u64(0), u64(0, 1)), TypeError, "takes 6 arguments"),
    ],
)
def test_native_fill_refuses_what_would_read_outside_its_arrays(args, error, match):
    with pytest.raises(error, match=match):
        zephyl._kernels.fill_ragged(*args)


@pytest.mark.parametrize(
    ("args", "match"),
    [
        ((u64(0, 2), 5, u64(0, 2), np.empty(2, np.uint64), np.empty(3, np.uint64)), "reads block 2"),
        ((u64(0, 2), 2, u64(1, 0), np.empty(2, np.uint64), np.empty(3, np.uint64)), "block 1 holds no records"),
        ((u64(0, 2), 5, u64(1, 0), np.empty(2, np.uint64), np.empty(2, np.uint64)), "one entry per block"),
    ],
)
def test_native_table_refuses_blocks_it_cannot_place(args, match):
    with pytest.raises(ValueError, match=match):
        zephyl._kernels.build_ragged(*args)


def test_native_fill_writes_only_where_it_may():
    readonly = np.empty(1, np.uint64)
    readonly.flags.writeable = False
    with pytest.raises(TypeError, match="out must be a writable"):
        zephyl._kernels.fill_ragged(readonly, u64(0), u64(0), u64(0, 1), 0, 0)
    zephyl._kernels.fill_ragged(np.empty(0, np.uint64), u64(), u64(), u64(0), 0, 0)  # nothing asked, nothing read


@pytest.mark.parametrize(
    ("prelude", "env", "fill"),
    [
        ("", {}, "zephyl._kernels"),
        ("", {"ZEPHYL_BACKEND": "python"}, "zephyl.sampler.ragged"),
        # the package's compiled fill cannot be imported: the plain-Python one, same order
        ("import sys; sys.modules['zephyl._kernels'] = None\n", {}, "zephyl.sampler.ragged"),
    ],
)
def test_fill_choice(prelude, env, fill):
    code = prelude + (
        "from zephyl import ZEPHYLShuffle\n"
        "from zephyl.sampler import ragged\n"
        "sampler = ZEPHYLShuffle(300, blocks=[0, 1, 7, 8, 50, 190], window_blocks=2)\n"
        "print(ragged.FILL.__module__, sampler.indices().tolist())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True,
                            env={**os.environ, **env}, timeout=120)  # fmt: skip
    assert result.returncode == 0, result.stderr
    expected = ZEPHYLShuffle(300, blocks=[0, 1, 7, 8, 50, 190], window_blocks=2).indices().tolist()
    assert result.stdout.split(maxsplit=1) == [fill, f"{expected}\n"]


def test_native_asked_for_makes_a_missing_fill_an_error():
    halted = subprocess.run([sys.executable, "-c", "import sys; sys.modules['zephyl._kernels'] = None\nimport zephyl"],
                            cwd=ROOT, capture_output=True, text=True, env={**os.environ, "ZEPHYL_BACKEND": "native"},
                            timeout=120)  # fmt: skip
    assert halted.returncode != 0 and "import of zephyl._kernels halted" in halted.stderr


# -- reading by blocks ---------------------------------------------------------------------------


class Counted:
    """An in-memory source with its own units that records every read."""

    def __init__(self, n, starts, base=0):
        self.n, self.unit_starts, self.reads, self.base = n, np.array(starts, dtype=np.uint64), [], base
        self.lock = threading.Lock()

    def __len__(self):
        return self.n

    def read(self, start, count):
        with self.lock:
            self.reads.append((start, start + count))
        return (np.arange(start, start + count, dtype=np.int64) + self.base) * 10  # records know their index


@pytest.mark.parametrize("k", [1, 3])
def test_block_loader_reads_each_unit_whole_and_once(layout, k):
    n, starts = layout
    source = Counted(n, starts)
    sampler = ZEPHYLShuffle(n, seed=1, blocks=source.unit_starts, window_blocks=k)
    got = [int(record) for record in BlockLoader(source, sampler, prefetch=2)]
    assert got == [10 * i for i in model_epoch(n, starts, 1, 0, k)]
    ends = [*starts[1:], n]
    assert sorted(source.reads) == list(zip(starts, ends, strict=True))


# -- mixtures of datasets with their own units ---------------------------------------------------


MIXED = {  # (sizes, each dataset's starts, weights, options)
    "two": ([40, 300], [[0, 13, 26, 39], [0, 1, 7, 8, 50, 51, 52, 190, 200, 299]], [1, 3], {}),
    "windows, repeats": ([1020, 50, 40], [[0, *range(1000, 1020)], [0], list(range(40))], [1, 4, 2],
                         dict(window_blocks=2, num_samples=700)),
}  # fmt: skip


def mixture_model(mixture, sizes, starts, epoch):
    """The mixture's epoch from its datasets' ragged orders: draw j of dataset k is position
    j % sizes[k] of ZEPHYLShuffle(sizes[k], seed=dataset_seeds[k], blocks=starts[k]) in its
    epoch j // sizes[k] (that sampler is the model's above), which dataset_of and the fixed
    mixture's schedule place."""
    offsets = mixture.offsets
    fixed = ZEPHYLMixture(sizes, mixture.weights, seed=mixture.seed, num_samples=mixture.num_samples)
    fixed.set_epoch(epoch)
    which = fixed.dataset_of(fixed.indices()).tolist()
    before = ZEPHYLMixture(sizes, mixture.weights, seed=mixture.seed, num_samples=epoch * mixture.num_samples)
    drawn = [int(np.sum(before.dataset_of(before.indices()) == k)) for k in range(len(sizes))]
    out = []
    for k in which:
        number, r = divmod(drawn[k], sizes[k])
        order = ZEPHYLShuffle(sizes[k], seed=mixture.dataset_seeds[k], blocks=starts[k],
                              window_blocks=mixture.window_blocks)  # fmt: skip
        order.set_epoch(number)
        out.append(offsets[k] + int(order.indices(r, r + 1)[0]))
        drawn[k] += 1
    return out


@pytest.mark.parametrize("case", MIXED)
def test_a_mixture_reads_each_dataset_in_its_own_units(case):
    sizes, starts, weights, options = MIXED[case]
    for epoch in (0, 1):
        whole = ZEPHYLMixture(sizes, weights, seed=5, blocks=starts, **options)
        whole.set_epoch(epoch)
        order = mixture_model(whole, sizes, starts, epoch)
        assert list(whole) == order and whole.indices().tolist() == order
        for rank in range(3):
            mixture = ZEPHYLMixture(sizes, weights, seed=5, blocks=starts, num_replicas=3, rank=rank, **options)
            mixture.set_epoch(epoch)
            mine = share(order, 3, rank, False)
            assert list(mixture) == mine
            windows = list(mixture.windows())
            assert np.concatenate([w.indices for w in windows]).tolist() == mine
            for window in windows:  # every index lies in one of the blocks its window lists
                firsts, stops = mixture.block_bounds(window.blocks)
                inside = (window.indices[:, None] >= firsts) & (window.indices[:, None] < stops)
                assert inside.any(axis=1).all()
    datasets = [Counted(size, s, base) for size, s, base in zip(sizes, starts, whole.offsets, strict=False)]
    got = [int(r) // 10 for r in BlockLoader(datasets, whole)]
    assert got == whole.indices().tolist()
    for dataset, s, size in zip(datasets, starts, sizes, strict=True):  # each read one whole unit
        assert set(dataset.reads) <= set(zip(s, [*s[1:], size], strict=True))


def test_a_mixture_state_keeps_fingerprints_and_a_pickle_the_starts():
    sizes, starts, weights, options = MIXED["two"]
    mixture = ZEPHYLMixture(sizes, weights, blocks=starts)
    mixture.set_epoch(2)
    full = list(mixture)
    it = iter(mixture)
    [next(it) for _ in range(50)]
    state = json.loads(json.dumps(mixture.state_dict()))
    assert "block_size" not in state and len(state["blocks"]) == 2
    resumed = ZEPHYLMixture(sizes, weights, blocks=[np.array(s) for s in starts])
    resumed.load_state_dict(state)
    assert list(resumed) == full[50:]
    assert list(pickle.loads(pickle.dumps(mixture))) == full[50:]
    assert mixture.replica(1, 2).blocks[1].tolist() == starts[1]
    with pytest.raises(ValueError, match="another configuration: blocks="):
        ZEPHYLMixture(sizes, weights, blocks=[starts[0], starts[1][:-1]]).load_state_dict(state)
    with pytest.raises(ValueError, match="dataset 1: blocks must all lie below dataset_size"):
        ZEPHYLMixture(sizes, weights, blocks=[starts[0], [0, 300]])
    with pytest.raises(ValueError, match=r"block starts of each dataset \(2\), got 1"):
        ZEPHYLMixture(sizes, weights, blocks=[starts[0]])
    with pytest.raises(ValueError, match="pass either block_size or blocks"):
        ZEPHYLMixture(sizes, weights, blocks=starts, block_size=8)
