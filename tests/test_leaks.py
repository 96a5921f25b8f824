"""A long run of every kind of call keeps memory flat and reference counts
balanced: construction, lookups, set_epoch, list results, batch arrays and
the error paths (an exception thrown through the binding is where a lost
reference or an unfreed object usually hides)."""

import resource
import sys
import tracemalloc

import numpy as np
import pytest

import _zephyl_native as zn

from helpers import SANITIZED, TOP, Index


def expect(error, fn, *args):
    try:
        fn(*args)
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error}")


BIG = 2**63 + 12345  # not an immortal small int, so its count is meaningful
INDEX = Index(7)
HUGE_UNITS = zn.IOBlockShuffle(TOP, 1, 3)
NEVER_INITIALISED = zn.Sampler.__new__(zn.Sampler)


def workload(iterations):
    """38 calls into the module per iteration."""
    for k in range(iterations):
        p = zn.FeistelPermutation(k, 1000 + k % 7)
        p.permute(k % 1000)
        p.inverse_permute(INDEX)
        p[k % 1000]
        zn.FeistelPermutation(k, TOP).permute(BIG)
        s = zn.IOBlockShuffle(1000 + k % 13, 64, k)
        s.permute(k % 1000)
        s.inverse_permute(k % 1000)
        s.get_block_order()
        s.get_intra_block_order(k % 16)
        s.get_item_offset(k % 16, 3)
        sampler = zn.Sampler(2000, 128, k)
        sampler.set_epoch(k)
        sampler.set_epoch(BIG)
        sampler.__init__(2000, 64, k)  # a second __init__ is ignored
        sampler[k % 2000]
        sampler.get_intra_block_order(1)
        list(zn.SimpleShuffle(4, k))  # iteration ends with an IndexError inside
        zn.get_shuffled_indices(k, 5000, 64, k % 4000, 100)
        zn.get_all_shuffled_indices(k, 300, 16)
        zn.SplitMix64(k).next()
        zn.SplitMix64.hash(k, BIG)
        expect(IndexError, p.permute, TOP)
        expect(IndexError, sampler.__getitem__, BIG)
        expect(IndexError, zn.get_shuffled_indices, k, 10, 4, 8, 3)
        expect(ValueError, zn.Sampler, 10, 0)
        expect(ValueError, zn.FeistelPermutation, 1, 10, TOP)
        expect(ValueError, HUGE_UNITS.get_block_order)
        expect(TypeError, s.permute, -1)
        expect(TypeError, zn.IOBlockShuffle, 10, 4, None)
        expect(TypeError, NEVER_INITIALISED.get_intra_block_order, 1)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def test_python_allocations_stay_flat():
    workload(1000)  # first-use allocations: numpy's import, caches, free lists
    tracemalloc.start()
    try:
        workload(200)
        # Bytes allocated since tracing started and still alive.
        before = tracemalloc.get_traced_memory()[0]
        workload(6000)  # ~228k calls
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    print(f"\nlive traced Python memory: {before} -> {after} bytes over ~228k calls")
    # One leaked object per iteration would add 168 kB or more.
    assert after - before < 64 * 1024


@pytest.mark.skipif(SANITIZED, reason="ASan's quarantine holds freed memory on purpose")
def test_resident_memory_stays_flat():
    workload(1000)
    before = rss_bytes()
    workload(20_000)  # ~760k calls
    after = rss_bytes()
    print(f"\nresident set: {before / 2**20:.2f} MiB -> {after / 2**20:.2f} MiB over ~760k calls")
    # Losing one small object (64 bytes and up) per iteration would add 1.2 MiB.
    assert after - before < 2**20


def test_reference_counts_balance():
    big_before = sys.getrefcount(BIG)
    index_before = sys.getrefcount(INDEX)
    types_before = [
        sys.getrefcount(t) for t in (zn.FeistelPermutation, zn.IOBlockShuffle, zn.Sampler, zn.SimpleShuffle)
    ]
    workload(2000)
    assert sys.getrefcount(BIG) == big_before
    assert sys.getrefcount(INDEX) == index_before
    assert [
        sys.getrefcount(t) for t in (zn.FeistelPermutation, zn.IOBlockShuffle, zn.Sampler, zn.SimpleShuffle)
    ] == types_before

    # Every returned object is new and held only by its receiver (the name in
    # held_once and getrefcount's argument).
    def held_once(make):
        obj = make()
        return sys.getrefcount(obj) == 2

    makers = [
        lambda: zn.IOBlockShuffle(TOP, 2**40, 9).permute(BIG),
        lambda: zn.SplitMix64.hash(BIG, 1),
        lambda: zn.IOBlockShuffle(1000, 8, 1).get_block_order(),
        lambda: zn.Sampler(3000).get_intra_block_order(0),
        lambda: zn.get_shuffled_indices(1, 1000, 8, 0, 100),
        lambda: zn.Sampler(10),
    ]
    assert all(held_once(make) for make in makers)
    # Entries above 256 are not cached ints: each is held by its list alone.
    order = zn.IOBlockShuffle(1000, 1, 1).get_block_order()
    assert all(sys.getrefcount(order[i]) == 2 for i in range(len(order)) if order[i] > 256)
    array = zn.get_all_shuffled_indices(1, 1000, 8)
    assert isinstance(array, np.ndarray) and array.base is None and array.flags.owndata
