"""ZEPHYLMixture against a plain-Python model of its rules, and the schedule's prefix bound."""

import collections
import copy
import functools
import itertools
import json
import pickle
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _zephyl_native as zn
import zephyl._kernels
import zephyl.sampler.backends
import zephyl.sampler.mixed
import zephyl.sampler.mixture
import zephyl.sampler.schedule
from zephyl import Window, ZEPHYLMixture, ZEPHYLShuffle
from zephyl.sampler.schedule import PERIOD_LIMIT, Schedule, shares
from zephyl.storage import BlockLoader, NpyFile

from helpers import elastic_shares, peak_bytes

DATASET_DOMAIN = 0x6461746173657473


class PythonMixture(ZEPHYLMixture):
    """The same mixture on the plain-Python backend."""

    _backend = zephyl.sampler.backends.PythonBackend()


# -- the model ------------------------------------------------------------------------------------


def edf(a, count):
    """The first `count` positions of the schedule of shares `a`, straight from its rule: at each
    position, of the datasets whose next draw may be placed (its window has opened), the one whose
    window closes first, the lower-numbered on a tie. Draw j of dataset k has the window
    [floor(j * A / a_k), ceil((j + 1) * A / a_k)) within each period of A = sum(a) positions."""
    period, out = sum(a), []
    done = [0] * len(a)
    for t in range(count):
        r = t % period
        if r == 0:
            done = [0] * len(a)
        ready = [k for k in range(len(a)) if done[k] < a[k] and done[k] * period // a[k] <= r]
        k = min(ready, key=lambda k: (-(-(done[k] + 1) * period // a[k]), k))
        out.append(k)
        done[k] += 1
    return out


@functools.cache
def dataset_order(size, block_size, seed, window_blocks, epoch):
    sampler = ZEPHYLShuffle(size, block_size, seed, window_blocks=window_blocks)
    sampler.set_epoch(epoch)
    return list(sampler)


def model_stream(sizes, a, block_size, seed, window_blocks, stop):
    """Indices at stream positions [0, stop): position p draws from dataset k = schedule[p], its j-th
    draw (j = the draws of k before p), which is position j % sizes[k] of dataset k's own order in its
    epoch j // sizes[k], numbered after the datasets before it."""
    schedule = edf(a, stop)
    root = zn.SplitMix64.hash(seed, DATASET_DOMAIN)
    seeds = [zn.SplitMix64.hash(root, k) for k in range(len(sizes))]
    offsets = [sum(sizes[:k]) for k in range(len(sizes))]
    drawn = [0] * len(sizes)
    out = []
    for k in schedule:
        epoch, r = divmod(drawn[k], sizes[k])
        out.append(offsets[k] + dataset_order(sizes[k], block_size, seeds[k], window_blocks, epoch)[r])
        drawn[k] += 1
    return out


def model_epoch(mixture, epoch):
    length = mixture.num_samples
    stream = model_stream(
        list(mixture.sizes), mixture.shares, mixture.block_size, mixture.seed, mixture.window_blocks,
        (epoch + 1) * length,
    )  # fmt: skip
    return stream[epoch * length :]


def epoch_of(sampler, epoch):
    sampler.set_epoch(epoch)
    return list(sampler)


def concatenated(arrays):
    return np.concatenate([*arrays, np.empty(0, dtype=np.uint64)]).tolist()


# (sizes, weights, the shares they give, options)
CASES = {
    "equal": ([10, 20, 5], [1, 1, 1], (1, 1, 1), dict(block_size=4)),
    "skewed": ([100, 7], [0.9, 0.1], (9, 1), dict(block_size=8, window_blocks=2, num_samples=500)),
    "tiny dataset, large weight": ([300, 2, 50], [2, 5, 3], (2, 5, 3), dict(block_size=16, seed=3)),
    "one dataset": ([50], [3], (1,), dict(block_size=7, window_blocks=3, num_samples=200)),
    "floats": ([40, 30, 20], [0.6, 0.25, 0.15], (12, 5, 3), dict(block_size=5, seed=7)),
    "irrational": ([60, 45], [2**0.5, 1.0], None, dict(block_size=8, num_samples=300)),
    "eight": (
        [33, 400, 2, 90, 17, 5, 64, 128], [5, 60, 1, 34, 3, 3, 9, 20], (5, 60, 1, 34, 3, 3, 9, 20),
        dict(block_size=16, window_blocks=4, num_samples=1000),
    ),
}  # fmt: skip


@pytest.fixture(params=["native fill", "cells of 2**16", "cells of 16"])
def cells(request, monkeypatch):
    """Fill natively, and in plain Python with the real cell size and with cells of 16
    positions, where nearly every call starts or ends inside a cell and a tile holds many cells."""
    if request.param != "native fill":
        monkeypatch.setattr(zephyl.sampler.mixed, "FILL_MIXTURE", None)
    if request.param == "cells of 16":
        monkeypatch.setattr(zephyl.sampler.schedule, "CELL", 16)
        monkeypatch.setattr(zephyl.sampler.mixture, "CELL", 16)
        monkeypatch.setattr(zephyl.sampler.mixed, "CELL", 16)
    zephyl.sampler.mixture._schedule.cache_clear()
    yield
    zephyl.sampler.mixture._schedule.cache_clear()


@pytest.mark.parametrize("case", CASES)
def test_epochs_ranks_and_arrays_follow_the_model(case, cells):
    sizes, weights, expected_shares, options = CASES[case]
    mixture = ZEPHYLMixture(sizes, weights, **options)
    if expected_shares is not None:
        assert mixture.shares == expected_shares
    for epoch in (0, 1, 3):
        whole = model_epoch(mixture, epoch)
        assert epoch_of(mixture, epoch) == whole
        for replicas, drop_last in ((3, False), (4, True)):
            expected = elastic_shares(whole, [replicas], [], drop_last)
            for rank in range(replicas):
                share = ZEPHYLMixture(sizes, weights, **options, num_replicas=replicas, rank=rank, drop_last=drop_last)
                share.set_epoch(epoch)
                assert list(share) == expected[rank]
                assert len(share) == len(expected[rank])
                assert share.indices().tolist() == expected[rank]
                assert concatenated(share.batches(7)) == expected[rank]
                assert concatenated(w.indices for w in share.windows()) == expected[rank]


@given(st.sampled_from(list(CASES)), st.data())
def test_any_range_of_a_share(case, data):
    sizes, weights, _, options = CASES[case]
    replicas = data.draw(st.integers(1, 3))
    mixture = ZEPHYLMixture(
        sizes, weights, **options, num_replicas=replicas, rank=data.draw(st.integers(0, replicas - 1))
    )
    mixture.set_epoch(data.draw(st.integers(0, 5)))
    share = list(mixture)
    start = data.draw(st.integers(0, len(share)))
    stop = data.draw(st.integers(start, len(share)))
    assert mixture.indices(start, stop).tolist() == share[start:stop]
    size = data.draw(st.integers(1, 40))
    batches = list(mixture.batches(size, start, stop))
    assert concatenated(batches) == share[start:stop] and all(len(b) == size for b in batches[:-1])
    assert concatenated(w.indices for w in mixture.windows(start, stop)) == share[start:stop]


@pytest.mark.parametrize("case", ["equal", "skewed", "eight"])
def test_backends_agree(case):
    sizes, weights, _, options = CASES[case]
    native, python = ZEPHYLMixture(sizes, weights, **options), PythonMixture(sizes, weights, **options)
    for epoch in (0, 2):
        assert epoch_of(native, epoch) == epoch_of(python, epoch)
        windows = [(w.blocks.tolist(), w.indices.tolist()) for w in native.windows()]
        assert [(w.blocks.tolist(), w.indices.tolist()) for w in python.windows()] == windows


def plain(sizes, weights, **options):
    """The mixture filled by the plain path, interleaving its datasets' batch calls in Python."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(zephyl.sampler.mixed, "FILL_MIXTURE", None)
        return ZEPHYLMixture(sizes, weights, **options)


@settings(max_examples=60)
@given(
    st.lists(st.integers(1, 3000), min_size=1, max_size=9),
    st.sampled_from(["integers", "floats"]),
    st.integers(1, 600),
    st.integers(0, 2**64 - 1),
    st.sampled_from([0, 1, 2**40, 2**64 - 1]),
    st.data(),
)
def test_the_native_fill_is_the_plain_one(sizes, kind, block_size, seed, epoch, data):
    """Any stretch of any epoch, the last stream positions below 2**64 included: long ones cross
    cells, tiles and the datasets' own epochs."""
    weights = [data.draw(st.integers(1, 40)) if kind == "integers" else data.draw(st.floats(0.01, 10)) for _ in sizes]
    options = dict(block_size=block_size, seed=seed, num_samples=2**63 - 1 if epoch else 200_000)
    native, python = ZEPHYLMixture(sizes, weights, **options), plain(sizes, weights, **options)
    assert native._datasets.native is not None and python._datasets.native is None
    for mixture in (native, python):
        mixture.set_epoch(epoch)
    start = data.draw(st.integers(0, 100_000) | st.integers(2**63 - 70_000, 2**63 - 1))
    start = min(start, len(native))
    stop = min(len(native), start + data.draw(st.integers(0, 70_000)))
    assert np.array_equal(native.indices(start, stop), python.indices(start, stop))


def tables(sizes=(5, 3), positions=(0, 2, 1), group=(0, 2, 3), draws=(0, 1, 256)):
    """fill_mixture's tables of a period of shares 2:1 that agree with each other (positions 0 and 2
    to dataset 0), with one table replaced."""
    return [
        np.uint64(positions), np.uint64(group), np.uint32(draws),
        np.uint64(sizes), np.uint64([0, 5]), np.uint64([11, 12]),
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        ((np.empty(4, np.int64), 0, *tables(), 4), TypeError, "out must be a one-dimensional uint64"),
        ((np.empty(4, np.uint64), 0, *tables()[:-1], 4), TypeError, "takes 9 arguments"),
        (
            (np.empty(4, np.uint64), 0, *tables()[:2], np.uint64([0, 1, 256]), *tables()[3:], 4),
            TypeError,
            "draws must be a one-dim",
        ),
        ((np.empty(4, np.uint64), -1, *tables(), 4), OverflowError, "position"),
        ((np.empty(4, np.uint64), 2**64 - 3, *tables(), 4), IndexError, "pass the end of the stream"),
        ((np.empty(4, np.uint64), 0, *tables(), 0), ValueError, "block_size"),
        ((np.empty(4, np.uint64), 0, *tables(sizes=(5, 0)), 4), ValueError, "dataset 1 holds no items"),
        ((np.empty(4, np.uint64), 0, *tables(group=(0, 2)), 4), ValueError, "group must hold one entry more"),
        ((np.empty(4, np.uint64), 0, *tables(group=(0, 3, 3)), 4), ValueError, "dataset 1 has no draws"),
        ((np.empty(4, np.uint64), 0, *tables(group=(1, 2, 3)), 4), ValueError, "group must start at 0"),
        ((np.empty(4, np.uint64), 0, *tables(draws=(0, 1)), 4), ValueError, "draws must hold one entry"),
        # Tables that disagree are caught where they would read outside the stretch's draws.
        ((np.empty(4, np.uint64), 0, *tables(draws=(0, 1, 7 << 8)), 4), ValueError, "do not cover the stream"),
        ((np.empty(4, np.uint64), 0, *tables(draws=(0, 9, 256)), 4), ValueError, "do not cover the stream"),
    ],
)
def test_native_fill_refuses_tables_that_are_not_a_schedule(args, error, match):
    with pytest.raises(error, match=match):
        zephyl._kernels.fill_mixture(*args)
    # The mixture's own tables give its stream.
    stream = ZEPHYLMixture([5, 3], [2, 1], block_size=4)
    schedule, out = stream._schedule, np.zeros(4, np.uint64)
    own = schedule.tile_positions, schedule.tile_groups, schedule.tile_draws
    zephyl._kernels.fill_mixture(out, 0, *own, *tables()[3:5], np.uint64(stream.dataset_seeds), 4)
    assert out.tolist() == stream.indices(0, 4).tolist()
    out.flags.writeable = False
    with pytest.raises(TypeError, match="out must be a writable"):
        zephyl._kernels.fill_mixture(out, 0, *tables(), 4)


def test_a_large_dataset_is_one_shuffle_and_a_single_dataset_is_its_order():
    mixture = ZEPHYLMixture([5000, 20], [1, 1], block_size=64, seed=5, num_samples=200)
    # The first 100 draws of the large dataset are the start of its own epoch-0 order.
    seed = mixture.dataset_seeds[0]
    assert seed == zn.SplitMix64.hash(zn.SplitMix64.hash(5, DATASET_DOMAIN), 0)
    big = [i for i in mixture if i < 5000]
    assert big == list(ZEPHYLShuffle(5000, 64, seed))[:100]
    # K = 1: the stream is the dataset's own order, epoch after epoch.
    single = ZEPHYLMixture([300], [0.25], block_size=16, seed=9, num_samples=450, window_blocks=2)
    own = [list(itertools.islice(epoch_of(ZEPHYLShuffle(300, 16, single.dataset_seeds[0], window_blocks=2), e), 300))
           for e in range(3)]  # fmt: skip
    assert epoch_of(single, 0) + epoch_of(single, 1) == sum(own, [])


# -- the schedule ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("weights", "expected"),
    [
        ([60, 25, 15], (12, 5, 3)),
        ([0.6, 0.25, 0.15], (12, 5, 3)),
        ([1 / 3, 1 / 3, 1 / 3], (1, 1, 1)),
        ([0.1] * 10, (1,) * 10),
        ([7], (1,)),
        ([2**40, 2**41], (1, 2)),
        ([0.5, 0.3, 0.1, 0.05, 0.03, 0.01, 0.005, 0.005], (100, 60, 20, 10, 6, 2, 1, 1)),
    ],
)
def test_weights_that_are_small_fractions_give_their_exact_shares(weights, expected):
    assert shares(tuple(weights)) == expected


@pytest.mark.parametrize(
    "weights",
    [[2**0.5, 1.0, 3**0.5], [1e-12, 1.0], [1234567, 2345678, 3456789], [1.0] + [1e-7] * 20, [10**30, 1, 7]],
)
def test_other_weights_are_rounded_to_the_longest_period(weights):
    a = shares(tuple(weights))
    assert sum(a) == PERIOD_LIMIT and min(a) >= 1
    total = sum(Fraction(w) for w in weights)
    # Largest remainders: within 1 of the exact share, except where a tiny weight was raised to 1.
    for w, share in zip(weights, a, strict=True):
        assert abs(share - Fraction(w) / total * PERIOD_LIMIT) < 1 + len(weights)


def prefix_deviation(a, stream):
    """The largest |count_k(p) - p * a_k / A| over every prefix p of `stream` (datasets per position)."""
    period = sum(a)
    worst = 0.0
    p = np.arange(len(stream) + 1)
    for k, share in enumerate(a):
        counts = np.concatenate([[0], np.cumsum(stream == k)])
        # in integers: |counts * A - p * a_k| / A
        worst = max(worst, np.abs(counts * period - p * share).max() / period)
    return worst


@given(st.lists(st.integers(1, 60), min_size=1, max_size=9))
def test_every_prefix_keeps_every_count_within_one(weights):
    a = shares(tuple(weights))
    schedule = Schedule(a)
    stream = np.tile(schedule.slots[: schedule.period], 3)
    assert prefix_deviation(a, stream) < 1
    assert stream[: schedule.period].tolist() == edf(a, schedule.period)  # the rule, position by position
    for k in range(len(a)):  # counts and positions from any point, without walking the stream
        for p in (0, 1, schedule.period - 1, 5 * schedule.period + 3, 10**30 + 7):
            j = schedule.count(k, p)
            assert j == p // schedule.period * a[k] + int(np.sum(stream[: p % schedule.period] == k))
            assert schedule.position(k, j) >= p and schedule.draw(schedule.position(k, j)) == (k, j)
            assert j == 0 or schedule.position(k, j - 1) < p


@settings(max_examples=12)  # each rounded period takes a third of a second to lay out
@given(st.lists(st.floats(1e-3, 1e3), min_size=2, max_size=6))
def test_float_weights_keep_counts_within_one_of_their_shares(weights):
    a = shares(tuple(weights))
    schedule = Schedule(a)
    assert prefix_deviation(a, schedule.slots[: schedule.period]) < 1


def test_long_streams_keep_every_dataset_within_one_of_its_weight():
    """Two million positions across 200 epochs, through the public interface: exact rational
    weights keep the bound, rounded ones keep it up to the drift of their rounding."""
    for weights in ([0.5, 0.3, 0.15, 0.05], [3**0.5, 2**0.5, 1.0, 0.1]):
        mixture = ZEPHYLMixture([1000, 37, 5000, 123], weights, block_size=32, num_samples=10007)
        stream = np.concatenate([mixture.dataset_of(np.array(epoch_of(mixture, e), dtype=np.uint64))
                                 for e in range(200)])  # fmt: skip
        p = np.arange(1, len(stream) + 1)
        total = sum(Fraction(w) for w in weights)
        a, period = mixture.shares, sum(mixture.shares)
        for k, w in enumerate(weights):
            normalised = float(Fraction(w) / total)
            drift = abs(normalised - a[k] / period)
            counts = np.cumsum(stream == k)
            assert np.all(np.abs(counts - p * normalised) <= 1 + p * drift + 1e-9)
            assert drift == 0 or period == PERIOD_LIMIT


def test_each_dataset_shows_every_item_before_repeating_one():
    sizes = [7, 300, 40]
    mixture = ZEPHYLMixture(sizes, [5, 1, 2], block_size=8, num_samples=347)
    stream = sum((epoch_of(mixture, e) for e in range(6)), [])
    offsets = mixture.offsets
    for k, size in enumerate(sizes):
        drawn = [i - offsets[k] for i in stream if offsets[k] <= i < offsets[k + 1]]
        for at in range(0, len(drawn) - size + 1, size):
            assert sorted(drawn[at : at + size]) == list(range(size))


# -- windows and blocks ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sizes", "weights", "options"),
    [
        ([100, 37, 250], [3, 1, 2], dict(block_size=8)),
        ([100, 37, 250], [0.5, 0.01, 0.49], dict(block_size=8, window_blocks=3, num_replicas=3, rank=2)),
        ([64, 64], [1, 1], dict(block_size=16, num_samples=1000, num_replicas=2, rank=1)),
        ([5], [1], dict(block_size=2, window_blocks=2, num_samples=23)),
    ],
)
def test_windows_list_each_open_unit_in_consecutive_windows(sizes, weights, options):
    mixture = ZEPHYLMixture(sizes, weights, **options)
    k = mixture.window_blocks
    mixture.set_epoch(1)
    windows = list(mixture.windows())
    assert all(isinstance(w, Window) and w.blocks.dtype == w.indices.dtype == np.uint64 for w in windows)
    assert concatenated(w.indices for w in windows) == list(mixture)
    starts, stops = mixture.block_bounds(np.arange(mixture.block_offsets[-1], dtype=np.uint64))
    dataset = mixture.dataset_of(starts)
    seen = {}
    for n, window in enumerate(windows):
        blocks = window.blocks.tolist()
        assert len(blocks) == len(set(blocks))
        # Each dataset has at most one unit (k blocks) open at a time.
        assert max(np.bincount(dataset[blocks], minlength=len(sizes))) <= k
        for index in window.indices.tolist():  # every item comes from a listed block
            assert any(starts[x] <= index < stops[x] for x in blocks)
        for block in blocks:
            seen.setdefault(block, []).append(n)
    # A block is listed by one run of consecutive windows for each of its dataset's epochs that the
    # share reaches (a small dataset drawn often is read again in its next epoch's order).
    share = np.array(list(mixture), dtype=np.uint64)
    drawn = np.bincount(mixture.dataset_of(share), minlength=len(sizes))
    reached = [-(-int(d) // size) + 1 for d, size in zip(drawn, sizes, strict=True)]
    for block, listed in seen.items():
        runs = 1 + sum(later - earlier > 1 for earlier, later in itertools.pairwise(listed))
        assert runs <= reached[dataset[block]], (block, listed)


@given(
    st.lists(st.tuples(st.integers(1, 120), st.integers(1, 9)), min_size=1, max_size=4),
    st.integers(1, 20), st.sampled_from([1, 2, 3]), st.integers(0, 400), st.integers(1, 3), st.data(),
)  # fmt: skip
def test_windows_of_any_mixture_cover_the_share_from_listed_blocks(datasets, b, k, length, replicas, data):
    sizes, weights = [size for size, _ in datasets], [weight for _, weight in datasets]
    rank = data.draw(st.integers(0, replicas - 1))
    mixture = ZEPHYLMixture(sizes, weights, block_size=b, window_blocks=k, num_samples=length,
                            num_replicas=replicas, rank=rank, seed=data.draw(st.integers(0, 2**64 - 1)))  # fmt: skip
    mixture.set_epoch(data.draw(st.integers(0, 3)))
    windows = list(mixture.windows())
    assert concatenated(w.indices for w in windows) == list(mixture)
    for window in windows:
        starts, stops = mixture.block_bounds(window.blocks)
        indices = window.indices.astype(np.int64)[:, None]
        assert np.all(np.any((starts.astype(np.int64) <= indices) & (indices < stops.astype(np.int64)), axis=1))
        assert max(np.bincount(mixture.dataset_of(starts), minlength=len(sizes)), default=0) <= k
        assert np.all(mixture.dataset_of(starts) == mixture.dataset_of(stops - np.uint64(1)))  # within one dataset


def test_block_bounds_number_the_blocks_across_datasets():
    mixture = ZEPHYLMixture([10, 3, 8], [1, 1, 1], block_size=4)
    assert mixture.block_offsets == (0, 3, 4, 6) and mixture.offsets == (0, 10, 13, 21)
    starts, stops = mixture.block_bounds(np.arange(6, dtype=np.uint64))
    assert list(zip(starts.tolist(), stops.tolist(), strict=True)) == [
        (0, 4), (4, 8), (8, 10), (10, 13), (13, 17), (17, 21)
    ]  # fmt: skip
    assert starts.dtype == stops.dtype == np.uint64
    with pytest.raises(ValueError, match="block 6 is out of range for the mixture's 6 blocks"):
        mixture.block_bounds(np.array([2, 6]))
    assert mixture.dataset_of(np.array([0, 9, 10, 12, 13, 20], dtype=np.uint64)).tolist() == [0, 0, 1, 1, 2, 2]
    with pytest.raises(ValueError, match="index 21 is out of range for the mixture's 21 items"):
        mixture.dataset_of(np.array([3, 21]))


def bounds_model(ends, b, block):
    """Plain-Python oracle of block_bounds: ends are the datasets' cumulative record counts."""
    offsets, first = [0, *ends], 0
    for start, end in itertools.pairwise(offsets):
        count = -(-(end - start) // b)
        if block < first + count:
            low = start + (block - first) * b
            return low, min(low + b, end)
        first += count
    raise AssertionError(block)


TOP = 2**64 - 1


@pytest.mark.parametrize(
    ("sampler", "ends"),
    [
        (ZEPHYLShuffle(TOP, block_size=1024), [TOP]),  # the last block's unclipped end is 2**64
        (ZEPHYLShuffle(TOP, block_size=2**63), [TOP]),
        (ZEPHYLShuffle(2**64 - 1024, block_size=1024), [2**64 - 1024]),
        (ZEPHYLMixture([2**64 - 100, 50], [1, 1], block_size=1024), [2**64 - 100, 2**64 - 50]),
        (ZEPHYLMixture([50, 2**64 - 100], [1, 1], block_size=1024), [50, 2**64 - 50]),
    ],
    ids=repr,
)
def test_block_bounds_near_the_top_of_the_u64_range_never_wrap(sampler, ends):
    """Blocks whose end computed as start + block_size would reach 2**64: the stops stay the true ends."""
    b = sampler.block_size
    total = sum(-(-(end - start) // b) for start, end in itertools.pairwise([0, *ends]))
    blocks = sorted({0, 1, total - 2, total - 1})
    starts, stops = sampler.block_bounds(np.array(blocks, dtype=np.uint64))
    assert list(zip(starts.tolist(), stops.tolist(), strict=True)) == [bounds_model(ends, b, x) for x in blocks]
    if isinstance(sampler, ZEPHYLMixture):
        last = np.array([ends[0] - 1, ends[0], ends[1] - 1], dtype=np.uint64)
        assert sampler.dataset_of(last).tolist() == [0, 1, 1]


@given(st.integers(1, 2**64 - 1), st.integers(1, 2**64 - 1), st.data())
def test_block_bounds_follow_the_plain_model_for_any_sizes(n, b, data):
    sampler = ZEPHYLShuffle(n, block_size=b)
    count = -(-n // b)
    blocks = data.draw(st.lists(st.integers(0, count - 1), max_size=5))
    starts, stops = sampler.block_bounds(np.array(blocks, dtype=np.uint64))
    assert list(zip(starts.tolist(), stops.tolist(), strict=True)) == [bounds_model([n], b, x) for x in blocks]


MIXTURE = ZEPHYLMixture([10, 3, 8], [1, 1, 1], block_size=4)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: MIXTURE.dataset_of([-1]), ValueError, "indices must be at least 0, got -1"),
        (lambda: MIXTURE.dataset_of(np.array([3, -5])), ValueError, "indices must be at least 0, got -5"),
        (lambda: MIXTURE.dataset_of([-1, 2**64 - 1]), ValueError, "indices must be at least 0, got -1"),
        (lambda: MIXTURE.dataset_of([2**64]), ValueError, "index 18446744073709551616 is out of range"),
        (lambda: MIXTURE.dataset_of([1.5]), TypeError, "indices must hold integers"),
        (lambda: MIXTURE.dataset_of(np.array([True])), TypeError, "indices must hold integers, not bool"),
        (lambda: MIXTURE.block_bounds([-1]), ValueError, "blocks must be at least 0, got -1"),
        (lambda: ZEPHYLShuffle(10, 4).block_bounds([-1]), ValueError, "blocks must be at least 0, got -1"),
        (lambda: ZEPHYLShuffle(10, 4).block_bounds([3]), ValueError, "block 3 is out of range for the dataset's 3 blocks"),
        (lambda: ZEPHYLShuffle(0, 4).block_bounds([0]), ValueError, "block 0 is out of range for the dataset's 0 blocks"),
    ],
)  # fmt: skip
def test_positions_out_of_range_raise_errors_naming_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call()


# -- resuming -------------------------------------------------------------------------------------


@pytest.mark.parametrize("case", ["skewed", "eight", "irrational"])
@pytest.mark.parametrize("fraction", [0, 0.01, 0.5, 1])
def test_resume_continues_exactly(case, fraction):
    sizes, weights, _, options = CASES[case]
    mixture = ZEPHYLMixture(sizes, weights, **options, num_replicas=2, rank=1)
    mixture.set_epoch(4)
    full = list(mixture)
    position = round(fraction * len(full))
    it = iter(mixture)
    assert list(itertools.islice(it, position)) == full[:position]
    state = json.loads(json.dumps(mixture.state_dict()))
    assert state["yielded"] == position and state["epoch"] == 4
    resumed = ZEPHYLMixture(sizes, weights, **options, num_replicas=2, rank=1)
    resumed.load_state_dict(state)
    resumed.set_epoch(4)
    assert resumed.state_dict() == state
    assert list(resumed) == full[position:]
    assert list(resumed) == full
    assert list(it) == full[position:]


@given(st.sampled_from(["equal", "tiny dataset, large weight", "eight"]), st.booleans(),
       st.lists(st.tuples(st.integers(1, 5), st.floats(0, 1)), min_size=1, max_size=3), st.integers(0, 2))  # fmt: skip
def test_elastic_resume_cuts_what_remained(case, drop_last, changes, epoch):
    sizes, weights, _, options = CASES[case]
    config = dict(options, drop_last=drop_last)
    whole = epoch_of(ZEPHYLMixture(sizes, weights, **options), epoch)
    world, consumed = [2], []
    rank0 = ZEPHYLMixture(sizes, weights, **config, num_replicas=2)
    rank0.set_epoch(epoch)
    for ranks, fraction in changes:
        ranks = ranks if ranks != world[-1] else ranks + 1
        consumed.append(round(fraction * len(rank0)))
        state = json.loads(json.dumps(rank0.state_dict(consumed=consumed[-1])))
        world.append(ranks)
        samplers = [ZEPHYLMixture(sizes, weights, **config, num_replicas=ranks, rank=r) for r in range(ranks)]
        for sampler in samplers:
            sampler.load_state_dict(state)
        expected = elastic_shares(whole, world, consumed, drop_last)
        assert [list(s) for s in samplers] == expected
        assert [s.indices().tolist() for s in samplers] == expected
        assert [concatenated(w.indices for w in s.windows()) for s in samplers] == expected
        assert samplers[0].state_dict()["resharded"] == [list(pair) for pair in zip(world, consumed, strict=False)]
        rank0 = samplers[0]


def test_pickles_copies_and_repr_keep_configuration_epoch_and_position():
    mixture = ZEPHYLMixture([500, 30, 70], [0.7, 0.1, 0.2], block_size=16, seed=11, num_samples=900,
                            num_replicas=3, rank=2, drop_last=True, window_blocks=3)  # fmt: skip
    mixture.set_epoch(6)
    full = list(mixture)
    it = iter(mixture)
    list(itertools.islice(it, 77))
    for clone in (pickle.loads(pickle.dumps(mixture)), copy.copy(mixture), copy.deepcopy(mixture)):
        assert repr(clone) == repr(mixture) and clone.state_dict() == mixture.state_dict()
        assert list(clone) == full[77:]
    assert repr(mixture) == (
        "ZEPHYLMixture([500, 30, 70], [0.7, 0.1, 0.2], block_size=16, seed=11, num_samples=900, "
        "num_replicas=3, rank=2, drop_last=True, window_blocks=3)"
    )
    fresh = eval(repr(mixture))
    fresh.set_epoch(6)
    assert list(fresh) == full
    state = mixture.state_dict()
    assert len(json.dumps(state)) < 400  # O(K + changes): nothing grows with the stream
    python = pickle.loads(pickle.dumps(PythonMixture([50, 8], [1, 1], block_size=8)))
    assert type(python) is PythonMixture and list(python) == list(ZEPHYLMixture([50, 8], [1, 1], block_size=8))


@pytest.mark.parametrize(
    "sampler",
    [
        ZEPHYLShuffle(300, 16, 4, num_replicas=2, rank=1, drop_last=True, window_blocks=3),
        ZEPHYLMixture([200, 30], [0.8, 0.2], block_size=16, seed=4, num_samples=250, num_replicas=2, rank=1),
    ],
    ids=["shuffle", "mixture"],
)
def test_a_replica_is_the_same_configuration_for_another_rank(sampler):
    sampler.set_epoch(3)
    list(itertools.islice(iter(sampler), 10))
    other = sampler.replica(0, 3)
    assert type(other) is type(sampler) and (other.rank, other.num_replicas, other.epoch) == (0, 3, 0)
    assert {**other.state_dict(), "num_replicas": 2} == {**sampler.state_dict(), "epoch": 0, "yielded": 0}
    other.load_state_dict(sampler.state_dict())  # an elastic resume of the saved position, under 3 ranks
    left = 2 * (len(sampler) - 10)
    assert len(other) == (left // 3 if sampler.drop_last else -(-left // 3))
    assert sampler.replica(1).state_dict() == {**sampler.state_dict(), "epoch": 0, "yielded": 0}
    with pytest.raises(ValueError, match=r"rank must be below num_replicas \(2\), got 2"):
        sampler.replica(2)


def saved(**changes):
    state = ZEPHYLMixture([100, 20], [3, 1], block_size=8, seed=1, num_replicas=2, rank=1).state_dict()
    state.update(changes)
    return state


@pytest.mark.parametrize(
    ("state", "match"),
    [
        (saved(sizes=[100, 21]), r"another configuration: sizes=\[100, 21\] \(this sampler: \[100, 20\]\)"),
        (saved(weights=[3, 2]), r"weights=\[3, 2\] \(this sampler: \[3, 1\]\)"),
        (saved(weights=[0.75, 0.25]), r"weights=\[0.75, 0.25\] \(this sampler: \[3, 1\]\)"),
        (saved(seed=2, block_size=4), r"block_size=4 \(this sampler: 8\), seed=2 \(this sampler: 1\)"),
        (saved(num_samples=119), r"num_samples=119 \(this sampler: 120\)"),
        (saved(sizes=[100]), r"sizes=\[100\] \(this sampler: \[100, 20\]\)"),
        (saved(sizes="100"), r"malformed state: sizes must be a sequence of integers, not str"),
        (saved(weights=[3, "1"]), r"malformed state: weights\[1\] must be a number, not str"),
        (saved(weights=[3, 0]), r"weights\[1\] must be a positive finite number, got 0"),
        (saved(yielded=61), r"yielded must be at most the share's length \(60\), got 61"),
        (saved(resharded=[[3, 41]]), r"resharded consumed 41 of a share of 40 under 3 ranks"),
        ({k: v for k, v in saved().items() if k != "weights"}, r"missing keys \['weights'\]"),
        (saved(dataset_size=120), r"unexpected keys \['dataset_size'\]"),
        (ZEPHYLShuffle(120, 8, 1, num_replicas=2).state_dict(), r"missing keys \['sizes', 'weights', 'num_samples'\]"),
    ],
)
def test_bad_states_are_refused_and_change_nothing(state, match):
    mixture = ZEPHYLMixture([100, 20], [3, 1], block_size=8, seed=1, num_replicas=2, rank=1)
    mixture.load_state_dict(saved(epoch=7, yielded=20))
    before = mixture.state_dict()
    with pytest.raises(ValueError, match=match):
        mixture.load_state_dict(state)
    assert mixture.state_dict() == before


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "match"),
    [
        ((10, [1]), {}, TypeError, "sizes must be a sequence of integers, not int"),
        (([], []), {}, ValueError, "sizes must name at least one dataset"),
        (([10, 0], [1, 1]), {}, ValueError, r"sizes\[1\] must be at least 1, got 0"),
        (([10, 2.0], [1, 1]), {}, TypeError, r"sizes\[1\] must be an integer, not float"),
        (([2**63, 2**63], [1, 1]), {}, ValueError, "fewer than 2\\*\\*64 items in all, got 18446744073709551616"),
        (([10], 1), {}, TypeError, "weights must be a sequence of numbers, not int"),
        (([10, 5], [1]), {}, ValueError, r"weights must give one weight per dataset \(2\), got 1"),
        (([10], [0]), {}, ValueError, r"weights\[0\] must be a positive finite number, got 0"),
        (([10], [-0.5]), {}, ValueError, r"weights\[0\] must be a positive finite number, got -0.5"),
        (([10], [float("nan")]), {}, ValueError, r"weights\[0\] must be a positive finite number, got nan"),
        (([10], [float("inf")]), {}, ValueError, r"weights\[0\] must be a positive finite number, got inf"),
        (([10], [True]), {}, TypeError, r"weights\[0\] must be a number, not bool"),
        (([10], ["1"]), {}, TypeError, r"weights\[0\] must be a number, not str"),
        (([10], [1]), {"block_size": 0}, ValueError, "block_size must be at least 1, got 0"),
        (([10], [1]), {"seed": 2**64}, ValueError, r"seed must be below 2\*\*64"),
        (([10], [1]), {"num_samples": -1}, ValueError, "num_samples must be at least 0, got -1"),
        (([10], [1]), {"num_samples": 1.5}, TypeError, "num_samples must be an integer, not float"),
        (([10], [1]), {"num_replicas": 2, "rank": 2}, ValueError, r"rank must be below num_replicas \(2\), got 2"),
        (([10], [1]), {"drop_last": 1}, TypeError, "drop_last must be a bool, not int"),
        (([10], [1]), {"window_blocks": 0}, ValueError, "window_blocks must be at least 1, got 0"),
        (([10], [1], 4), {}, TypeError, "takes 3 positional arguments"),
    ],
)
def test_bad_arguments(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        ZEPHYLMixture(*args, **kwargs)


def test_integer_like_arguments_and_method_checks():
    mixture = ZEPHYLMixture(np.array([100, 20]), (np.float32(0.75), Fraction(1, 4)), block_size=np.int64(8),
                            num_samples=np.uint64(50))  # fmt: skip
    assert mixture.sizes == (100, 20) and mixture.weights == (0.75, 0.25) and mixture.shares == (3, 1)
    assert type(mixture.sizes[0]) is int and len(mixture) == 50
    with pytest.raises(ValueError, match=r"stop must be below len\(self\) \+ 1 \(51\), got 51"):
        mixture.indices(0, 51)
    with pytest.raises(ValueError, match="stop must be at least 5, got 4"):
        mixture.windows(5, 4)
    with pytest.raises(ValueError, match="batch_size must be at least 1, got 0"):
        mixture.batches(0)
    with pytest.raises(ValueError, match=r"epoch must be below 2\*\*64"):
        mixture.set_epoch(2**64)
    with pytest.raises(ValueError, match=r"worker_id must be below num_workers \(2\), got 2"):
        mixture.worker_range(2, 2)
    with pytest.raises(OverflowError, match="cannot report 2\\*\\*63 or more"):
        len(ZEPHYLMixture([10], [1], num_samples=2**64 - 1))
    assert [mixture.worker_range(w, 3) for w in range(3)] == [range(0, 16), range(16, 33), range(33, 50)]


def test_empty_epochs_and_the_last_epochs():
    empty = ZEPHYLMixture([10, 5], [1, 1], num_samples=0, num_replicas=2, rank=1)
    assert list(empty) == [] and len(empty) == 0 and list(empty.windows()) == [] and list(empty.batches(3)) == []
    assert empty.indices().tolist() == []
    # The stream goes on to the last epoch; dataset epochs beyond 2**64 wrap their seeds.
    last = ZEPHYLMixture([3, 4], [1, 1], num_samples=2**63)
    last.set_epoch(2**64 - 1)
    at = last.indices(2**63 - 5).tolist()
    assert len(at) == 5 and all(0 <= i < 7 for i in at)
    assert at == [next(itertools.islice(last.windows(p, p + 1), 1)).indices[0] for p in range(2**63 - 5, 2**63)]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.indices(10**14, 10**14 + 3),
        lambda m: next(m.batches(3, 10**15)),
        lambda m: next(m.windows(7 * 10**13, 7 * 10**13 + 2)).indices,
    ],
)
def test_a_few_positions_of_a_huge_mixture_cost_little_memory(call):
    mixture = ZEPHYLMixture([10**12, 10**15, 3], [2**0.5, 1.0, 0.5], block_size=2**20)
    mixture.set_epoch(5)
    result, peak = peak_bytes(lambda: call(mixture))
    assert 1 <= len(result) <= 3 and peak < 64 * 1024


def test_a_whole_epoch_is_one_array_plus_a_cell():
    mixture = ZEPHYLMixture([300_000, 200_000, 500_000], [5, 3, 2])
    mixture.indices(0, 10)  # the schedule is built once per process
    result, peak = peak_bytes(mixture.indices)
    assert len(result) == 10**6 and peak < result.nbytes + 3 * 8 * zephyl.sampler.schedule.CELL


# -- reading ----------------------------------------------------------------------------------------


class CountingReads:
    """A source that counts the reads of each range."""

    def __init__(self, source):
        self.source, self.reads = source, collections.Counter()

    def __len__(self):
        return len(self.source)

    def read(self, start, count):
        self.reads[start, count] += 1
        return self.source.read(start, count)


@pytest.mark.parametrize("window_blocks", [1, 3])
def test_a_loader_reads_the_mixture_from_one_source_per_dataset(tmp_path, window_blocks):
    sizes = [70, 131, 45]  # not whole blocks: a block never spans two datasets
    records = np.arange(sum(sizes), dtype=np.int64)[:, None] * 10 + np.arange(3)
    sources = []
    for k, (start, stop) in enumerate(itertools.pairwise([0, *itertools.accumulate(sizes)])):
        np.save(tmp_path / f"{k}.npy", records[start:stop])
        sources.append(NpyFile(tmp_path / f"{k}.npy"))
    mixture = ZEPHYLMixture(sizes, [0.2, 0.5, 0.3], block_size=16, num_samples=300, window_blocks=window_blocks,
                            num_replicas=2, rank=1)  # fmt: skip
    mixture.set_epoch(2)
    order = mixture.indices().astype(np.int64)
    loader = BlockLoader(sources, mixture, prefetch=1)
    assert np.array_equal(np.array(list(loader)), records[order])
    assert np.array_equal(np.concatenate(list(loader.batches(32))), records[order])
    it = iter(loader)
    list(itertools.islice(it, 50))
    assert loader.state_dict() == it.state_dict() == mixture.state_dict(consumed=50)
    it.close()
    # Every read is one whole block of one dataset, as block_bounds gives it.
    counting = CountingReads(NpyFile([tmp_path / f"{k}.npy" for k in range(3)]))
    assert np.array_equal(np.array(list(BlockLoader(counting, mixture))), records[order])
    starts, stops = mixture.block_bounds(np.arange(mixture.block_offsets[-1], dtype=np.uint64))
    assert set(counting.reads) <= set(zip(starts.tolist(), (stops - starts).tolist(), strict=True))


@pytest.mark.parametrize(
    ("sizes", "weights"), [([9000, 3000, 500], [0.6, 0.25, 0.15]), ([3000] * 8, [8, 7, 6, 5, 4, 3, 2, 1])]
)
def test_the_loader_reads_a_block_that_consecutive_windows_list_once(tmp_path, sizes, weights):
    """A mixture's windows list each dataset's open block until its last draw; the loader reads
    such a block once for the windows it reads together, not once per window."""
    paths = []
    for k, size in enumerate(sizes):
        paths.append(tmp_path / f"{k}.npy")
        np.save(paths[-1], np.arange(size, dtype=np.int64)[:, None] + np.zeros(8, dtype=np.int64))
    source = NpyFile(paths)
    reads = collections.Counter()
    read_into = source.read_into

    def counted(start, out):
        reads[start] += 1
        read_into(start, out)

    source.read_into = counted
    mixture = ZEPHYLMixture(sizes, weights, block_size=64, num_samples=10_000)
    assert sum(len(batch) for batch in BlockLoader(source, mixture).batches(500)) == 10_000
    needed = listed = 0
    previous = set()
    for window in mixture.windows():  # a reader that kept the previous window's blocks would read these
        blocks = set(window.blocks.tolist())
        needed, listed, previous = needed + len(blocks - previous), listed + len(blocks), blocks
    assert sum(reads.values()) <= needed * 1.25 < listed / 2
