"""Several Python threads sharing the same shuffles and samplers, and calling
the batch functions at once, see exactly what a single thread sees."""

import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pytest

import _zephyl_native as zn

from helpers import TOP

THREADS = 8


def run_together(job, n=THREADS):
    """Starts n threads at one barrier; returns each one's result of job(k)."""
    barrier = threading.Barrier(n)
    results = [None] * n
    errors = []

    def body(k):
        try:
            barrier.wait()
            results[k] = job(k)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(n)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # hand the interpreter lock over as often as possible
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    finally:
        sys.setswitchinterval(old)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, errors
    return results


def sampler_at(epoch, *args):
    s = zn.Sampler(*args)
    s.set_epoch(epoch)
    return s


SHARED = {
    "feistel": zn.FeistelPermutation(42, 10**6 + 7),
    "flat": zn.SimpleShuffle(TOP, 9),
    "blocks": zn.IOBlockShuffle(100_003, 97, 5),
    "huge blocks": zn.IOBlockShuffle(TOP, 2**40, 5),
    "sampler": sampler_at(3, 100_003, 97, 5),
    "huge sampler": sampler_at(TOP, TOP, 2**40, 5),
}
POSITIONS = list(range(0, 2000)) + [10**6 + 6, 2**63, 2**64 - 2]


def lookups(obj):
    n = obj.size() if hasattr(obj, "size") else obj.dataset_size()
    ps = [p for p in POSITIONS if p < n]
    if isinstance(obj, zn.Sampler):
        return [obj[p] for p in ps], [obj.get_block_to_load(p % obj.num_blocks()) for p in ps]
    return [obj.permute(p) for p in ps], [obj.inverse_permute(p) for p in ps], [obj[p] for p in ps]


@pytest.mark.parametrize("name", SHARED)
def test_shared_objects_read_at_once(name):
    obj = SHARED[name]
    alone = lookups(obj)
    assert run_together(lambda k: lookups(obj)) == [alone] * THREADS


def test_batch_functions_at_once():
    calls = [(k, 10_000 + 13 * k, 1 + 37 * k, 100 * k, 5_000) for k in range(THREADS)]
    calls += [(7, TOP, 2**20, 2**64 - 4097, 4096)]
    alone = [zn.get_shuffled_indices(*c) for c in calls] + [zn.get_all_shuffled_indices(3, 50_000, 1024)]

    def job(k):
        got = []
        for _ in range(3):  # the same calls again and again, in a different order per thread
            for c in calls[k:] + calls[:k]:
                got.append((c, zn.get_shuffled_indices(*c)))
            got.append(("all", zn.get_all_shuffled_indices(3, 50_000, 1024)))
        return got

    expected = dict(zip(calls, alone)) | {"all": alone[-1]}
    for got in run_together(job):
        for key, array in got:
            assert np.array_equal(array, expected[key]), key


def test_set_epoch_racing_lookups():
    """One thread flips a shared sampler between two epochs while the others
    read it. Each call runs whole, under the interpreter lock or (free-threaded
    CPython) in a critical section on the sampler, so every value read, and
    every block's whole order, belongs to one of the two epochs, and nothing breaks."""
    n = 4099
    sampler = sampler_at(1, n, 64, 3)
    orders = [list(sampler_at(e, n, 64, 3)) for e in (1, 2)]
    allowed = [set(pair) for pair in zip(*orders)]
    blocks = sampler.num_blocks()
    block_orders = [{tuple(sampler_at(e, n, 64, 3).get_intra_block_order(b)) for e in (1, 2)} for b in range(blocks)]
    flips = 20_000

    def job(k):
        if k == 0:
            for i in range(flips):
                sampler.set_epoch(1 + i % 2)
            return None
        bad = 0
        for i in range(flips // 2):
            p = (i * 7919 + k) % n
            bad += sampler[p] not in allowed[p]
            if i % 8 == 0:
                b = p % blocks
                bad += tuple(sampler.get_intra_block_order(b)) not in block_orders[b]
        return bad

    results = run_together(job)
    assert results[1:] == [0] * (THREADS - 1)
    assert sampler.epoch() == 2 and list(sampler) == orders[1]


def test_one_splitmix64_shared_by_threads_hands_out_each_value_once():
    """next() advances the generator's state: threads sharing one get between
    them the values of the sequence a single thread sees, each once, and each
    thread its own in the sequence's order."""
    per_thread = 5000
    shared = zn.SplitMix64(7)
    alone = zn.SplitMix64(7)
    place = {alone.next(): i for i in range(per_thread * THREADS)}
    got = run_together(lambda k: [shared.next() for _ in range(per_thread)])
    assert sorted(v for values in got for v in values) == sorted(place)
    for values in got:
        places = [place[v] for v in values]
        assert places == sorted(places)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="CPython with the GIL (not 3.13t)")
def test_importing_zephyl_leaves_the_gil_disabled():
    """Each native module says it runs without the GIL: a module that did not
    would make free-threaded CPython turn the GIL on as it is imported."""
    code = (
        "import sys, _zephyl_native, zephyl, zephyl._iterate, zephyl._kernels, zephyl._reads, zephyl.storage; "
        "print(sys._is_gil_enabled())"
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
