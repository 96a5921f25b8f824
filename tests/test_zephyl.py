"""The zephyl package: ZEPHYLShuffle against the module's order, on both backends."""

import collections
import copy
import gc
import itertools
import json
import os
import pickle
import subprocess
import sys
import threading
import time
import tomllib
import tracemalloc
import weakref
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _zephyl_native as zn
import zephyl
import zephyl._iterate
import zephyl.sampler.backends
import zephyl.sampler.epoch
import zephyl.sampler.iteration
import zephyl.sampler.layout
import zephyl.sampler.share
import zephyl.sampler.shuffle
import zephyl.shuffle
from zephyl import ZEPHYLShuffle

from helpers import drain_in_threads, elastic_shares, peak_bytes

ROOT = Path(__file__).resolve().parent.parent
M = 2**64 - 1
CHUNK = zephyl.sampler.shuffle.CHUNK


class PythonShuffle(ZEPHYLShuffle):
    """The same sampler on the plain-Python backend."""

    _backend = zephyl.sampler.backends.PythonBackend()


def module_order(n, b, seed, epoch):
    sampler = zn.Sampler(n, b, seed)
    sampler.set_epoch(epoch)
    return list(sampler)


def configs(max_n):
    """Keyword arguments of ZEPHYLShuffle with every relation between N, B, ranks and windows."""
    return st.builds(
        lambda n, b, seed, replicas, rank, drop_last, k: dict(
            dataset_size=n, block_size=b, seed=seed, num_replicas=replicas,
            rank=rank % replicas, drop_last=drop_last, window_blocks=k,
        ),
        st.integers(0, max_n), st.integers(1, 40), st.integers(0, M), st.integers(1, 6),
        st.integers(0, 5), st.booleans(), st.sampled_from([1, 2, 3, 7]),
    )  # fmt: skip


def epoch_of(sampler, epoch):
    sampler.set_epoch(epoch)
    return list(sampler)


def test_backend_in_use_is_the_native_one():
    assert zephyl.BACKEND == zephyl.shuffle.BACKEND == "native"
    assert type(iter(ZEPHYLShuffle(10))) is zephyl._iterate.IndexIteration


def test_version_is_the_metadatas_and_the_modules():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert zephyl.__version__ == project["version"] == zn.__version__


@given(st.integers(0, 3000), st.integers(1, 1100), st.integers(0, M), st.integers(0, M))
def test_defaults_give_the_module_sampler_order(n, b, seed, epoch):
    assert epoch_of(ZEPHYLShuffle(n, b, seed), epoch) == module_order(n, b, seed, epoch)


def test_order_across_chunks_and_defaults():
    n = 3 * CHUNK + 5
    assert epoch_of(ZEPHYLShuffle(n), 3) == module_order(n, 1024, 42, 3)
    assert all(type(i) is int for i in itertools.islice(ZEPHYLShuffle(n), 5))


@given(configs(200), st.integers(0, M))
def test_backends_agree(config, epoch):
    native, python = ZEPHYLShuffle(**config), PythonShuffle(**config)
    assert epoch_of(native, epoch) == epoch_of(python, epoch)
    assert [w.indices.tolist() for w in native.windows()] == [w.indices.tolist() for w in python.windows()]
    assert [w.blocks.tolist() for w in native.windows()] == [w.blocks.tolist() for w in python.windows()]


@given(configs(300), st.integers(0, 3))
def test_shares_are_the_padded_or_trimmed_order(config, epoch):
    n, replicas = config["dataset_size"], config["num_replicas"]
    whole = epoch_of(ZEPHYLShuffle(**{**config, "num_replicas": 1, "rank": 0, "drop_last": False}), epoch)
    assert sorted(whole) == list(range(n))
    shares = [epoch_of(ZEPHYLShuffle(**{**config, "rank": r}), epoch) for r in range(replicas)]
    length = n // replicas if config["drop_last"] else -(-n // replicas)
    assert all(len(share) == length == len(ZEPHYLShuffle(**config)) for share in shares)
    assert sum(shares, []) == [whole[p % n] for p in range(length * replicas)]


@given(configs(300), st.data())
def test_batches_indices_and_windows_follow_the_iteration(config, data):
    sampler = ZEPHYLShuffle(**config)
    share = list(sampler)
    start = data.draw(st.integers(0, len(share)))
    stop = data.draw(st.integers(start, len(share)))
    size = data.draw(st.integers(1, 50))
    batches = list(sampler.batches(size, start, stop))
    assert all(b.dtype == np.uint64 for b in batches) and all(len(b) == size for b in batches[:-1])
    assert np.concatenate([*batches, sampler.indices(0, 0)]).tolist() == share[start:stop]
    assert sampler.indices(start, stop).tolist() == share[start:stop]
    windows = list(sampler.windows(start, stop))
    assert np.concatenate([w.indices for w in windows] or [sampler.indices(0, 0)]).tolist() == share[start:stop]
    b = config["block_size"]
    for window in windows:  # the listed blocks are exactly the ones the indices come from
        assert set(window.blocks.tolist()) == set((window.indices // b).tolist())
    if (config["rank"] + 1) * len(share) <= config["dataset_size"]:  # no wrap-around padding in this share
        read = np.concatenate([w.blocks for w in windows] or [sampler.indices(0, 0)]).tolist()
        assert len(read) == len(set(read))  # each block is read once
    part = [sampler.worker_range(w, 3) for w in range(3)]
    assert [p.start for p in part] == [0, part[0].stop, part[1].stop] and part[2].stop == len(share)


@given(st.integers(1, 400), st.integers(1, 30), st.integers(0, M), st.integers(1, 9), st.integers(0, 5))
def test_windows_hold_their_slots_items(n, b, seed, k, epoch):
    """Window w holds exactly the items of block slots w*k .. w*k + k - 1 of the module's order."""
    sampler = ZEPHYLShuffle(n, b, seed, window_blocks=k)
    sampler.set_epoch(epoch)
    module = zn.Sampler(n, b, seed)
    module.set_epoch(epoch)
    slots = [module.get_block_to_load(s) for s in range(module.num_blocks())]
    windows = list(sampler.windows())
    assert [w.blocks.tolist() for w in windows] == [slots[i : i + k] for i in range(0, len(slots), k)]
    for window in windows:
        items = {i for block in window.blocks.tolist() for i in range(block * b, min(block * b + b, n))}
        assert sorted(window.indices.tolist()) == sorted(items)
    assert np.concatenate([w.indices for w in windows]).tolist() == list(sampler)


def test_windows_mix_blocks():
    """A loader holding k blocks sees items of many blocks in every stretch."""
    n, b = 64 * 1024, 1024
    for k, least in ((1, 1), (16, 8)):
        batches = ZEPHYLShuffle(n, b, window_blocks=k).batches(64)
        distinct = [len(set((batch // b).tolist())) for batch in batches]
        assert min(distinct) >= least and (k > 1 or max(distinct) <= 2)


@pytest.mark.parametrize("position", [0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 3])
@pytest.mark.parametrize("window_blocks", [1, 5])
def test_resume_continues_exactly(position, window_blocks):
    config = dict(dataset_size=2 * CHUNK + 3, block_size=1000, seed=9, num_replicas=1, window_blocks=window_blocks)
    sampler = ZEPHYLShuffle(**config)
    sampler.set_epoch(4)
    full = list(sampler)
    it = iter(sampler)
    assert list(itertools.islice(it, position)) == full[:position]
    state = sampler.state_dict()
    assert state["epoch"] == 4 and state["yielded"] == position
    resumed = ZEPHYLShuffle(**config)
    resumed.load_state_dict(state)
    assert resumed.state_dict() == state and resumed.epoch == 4
    resumed.set_epoch(4)  # the usual loop calls set_epoch right after loading: the position stays
    assert list(resumed) == full[position:]
    assert list(resumed) == full  # the following iteration is a whole epoch again
    assert list(it) == full[position:]  # the saved iteration itself was not disturbed


def test_resume_from_consumed_count_and_epoch_changes():
    sampler = ZEPHYLShuffle(1000, 64, seed=3, num_replicas=2, rank=1)
    sampler.set_epoch(2)
    full = list(sampler)
    it = iter(sampler)
    list(itertools.islice(it, 300))  # a loader prefetched 300 indices; training used 256
    state = sampler.state_dict(consumed=256)
    assert (state["yielded"], sampler.state_dict()["yielded"]) == (256, 300)
    other_rank = ZEPHYLShuffle(1000, 64, seed=3, num_replicas=2, rank=0)
    other_rank.load_state_dict(state)  # every rank of the job is at the same position
    resumed = ZEPHYLShuffle(1000, 64, seed=3, num_replicas=2, rank=1)
    resumed.load_state_dict(state)
    resumed.set_epoch(3)  # another epoch: from its start
    assert resumed.state_dict()["yielded"] == 0
    assert list(resumed) == epoch_of(ZEPHYLShuffle(1000, 64, 3, num_replicas=2, rank=1), 3)
    resumed.load_state_dict(state)
    assert list(resumed)[:1] == full[256:257]
    assert sampler.state_dict(consumed=len(sampler))["yielded"] == 500
    with pytest.raises(ValueError, match=r"consumed must be below len\(self\) \+ 1 \(501\), got 501"):
        sampler.state_dict(consumed=501)


def saved(**changes):
    state = ZEPHYLShuffle(100, 8, seed=1, num_replicas=2, rank=1).state_dict()
    state.update(changes)
    return state


@pytest.mark.parametrize(
    ("state", "match"),
    [
        (saved(block_size=16), r"another configuration: block_size=16 \(this sampler: 8\)"),
        (saved(seed=2, window_blocks=4), r"seed=2 \(this sampler: 1\), window_blocks=4 \(this sampler: 1\)"),
        (saved(num_replicas=0), r"malformed state: num_replicas must be at least 1, got 0"),
        (saved(num_replicas=-1), r"malformed state: num_replicas must be at least 1, got -1"),
        (saved(num_replicas=2.0), r"malformed state: num_replicas must be an integer, not float"),
        (saved(drop_last=True), r"drop_last=True \(this sampler: False\)"),
        (saved(yielded=51), r"yielded must be at most the share's length \(50\), got 51"),
        (saved(resharded=[[3, 30]], yielded=7), r"yielded must be at most the share's length \(6\), got 7"),
        (saved(resharded=[[3, 35]]), r"resharded consumed 35 of a share of 34 under 3 ranks"),
        (saved(resharded=[[0, 1]]), r"resharded num_replicas must be at least 1, got 0"),
        (saved(resharded=[[3, 1.0]]), r"resharded consumed must be an integer, not float"),
        (saved(resharded=[3, 1]), r"resharded must be a list of \[num_replicas, consumed\] pairs, not holding 3"),
        (saved(resharded="[[3, 1]]"), r"resharded must be a list .* not str"),
        (saved(resharded=[[3, [[0, 5]]]]), r"resharded spans must be \[rank, lo, hi\] triples"),
        (saved(resharded=[[3, [[0, 5, 2]]]]), r"resharded span \[0, 5, 2\] ends before it begins"),
        (saved(resharded=[[3, [[3, 0, 2]]]]), r"the span \[3, 0, 2\] is not within a share of 34 under 3 ranks"),
        (saved(resharded=[[3, [[1, 0, 35]]]]), r"the span \[1, 0, 35\] is not within a share of 34"),
        (saved(yielded=-1), r"malformed state: yielded must be at least 0, got -1"),
        (saved(epoch=2**64), r"epoch must be below 2\*\*64"),
        (saved(epoch="3"), r"malformed state: epoch must be an integer, not str"),
        (saved(yielded=True), r"yielded must be an integer, not bool"),
        (saved(drop_last=0), r"drop_last must be a bool, not int"),
        ({k: v for k, v in saved().items() if k != "epoch"}, r"missing keys \['epoch'\]"),
        (saved(rank=1), r"unexpected keys \['rank'\]"),
        ([("epoch", 1)], r"state must be a mapping .* not list"),
    ],
)
def test_bad_states_are_refused_and_change_nothing(state, match):
    sampler = ZEPHYLShuffle(100, 8, seed=1, num_replicas=2, rank=1)
    sampler.load_state_dict(saved(epoch=7, yielded=20))
    before = sampler.state_dict()
    with pytest.raises(ValueError, match=match):
        sampler.load_state_dict(state)
    assert sampler.state_dict() == before


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "match"),
    [
        ((10.0,), {}, TypeError, "dataset_size must be an integer, not float"),
        (("10",), {}, TypeError, "dataset_size must be an integer, not str"),
        ((True,), {}, TypeError, "dataset_size must be an integer, not bool"),
        ((10, None), {}, TypeError, "block_size must be an integer, not NoneType"),
        ((10, 4, 1), {"drop_last": 1}, TypeError, "drop_last must be a bool, not int"),
        ((10, 4, 4, 2), {}, TypeError, "takes from 2 to 4 positional arguments"),
        ((-1,), {}, ValueError, "dataset_size must be at least 0, got -1"),
        ((2**64,), {}, ValueError, r"dataset_size must be below 2\*\*64"),
        ((10, 0), {}, ValueError, "block_size must be at least 1, got 0"),
        ((10, 4, -1), {}, ValueError, "seed must be at least 0, got -1"),
        ((10, 4, 2**64), {}, ValueError, r"seed must be below 2\*\*64"),
        ((10,), {"num_replicas": 0}, ValueError, "num_replicas must be at least 1, got 0"),
        ((10,), {"num_replicas": 4, "rank": 4}, ValueError, r"rank must be below num_replicas \(4\), got 4"),
        ((10,), {"rank": -1}, ValueError, "rank must be at least 0, got -1"),
        ((10,), {"window_blocks": 0}, ValueError, "window_blocks must be at least 1, got 0"),
    ],
)
def test_bad_arguments(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        ZEPHYLShuffle(*args, **kwargs)


def test_bad_method_arguments():
    sampler = ZEPHYLShuffle(100, 8)
    with pytest.raises(ValueError, match=r"epoch must be below 2\*\*64"):
        sampler.set_epoch(2**64)
    with pytest.raises(TypeError, match="epoch must be an integer, not float"):
        sampler.set_epoch(1.0)
    assert sampler.epoch == 0
    with pytest.raises(ValueError, match=r"stop must be below len\(self\) \+ 1 \(101\), got 101"):
        sampler.indices(0, 101)
    # Generators of arrays check their arguments at the call, not at the first next().
    with pytest.raises(ValueError, match="stop must be at least 5, got 4"):
        sampler.windows(5, 4)
    with pytest.raises(ValueError, match="start must be at least 0, got -1"):
        sampler.windows(-1)
    with pytest.raises(ValueError, match="batch_size must be at least 1, got 0"):
        sampler.batches(0)
    with pytest.raises(TypeError, match=r"start must be an integer, not a numpy array of shape \(2,\)"):
        sampler.indices(np.array([1, 2]))
    with pytest.raises(TypeError, match=r"dataset_size must be an integer, not a numpy array of shape \(1,\)"):
        ZEPHYLShuffle(np.array([10]))
    with pytest.raises(TypeError, match=r"epoch must be an integer, not ndarray of array\(1\.5\)"):
        sampler.set_epoch(np.array(1.5))
    with pytest.raises(OverflowError, match=r"share has 18446744073709551615 indices, and len\(\) cannot report"):
        len(ZEPHYLShuffle(M))
    with pytest.raises(ValueError, match=r"worker_id must be below num_workers \(2\), got 2"):
        sampler.worker_range(2, 2)


def test_integer_like_arguments_are_accepted():
    sampler = ZEPHYLShuffle(np.uint64(100), np.int32(8), np.int64(5), num_replicas=np.int8(2), drop_last=np.bool_(True))
    config = (sampler.dataset_size, sampler.block_size, sampler.seed, len(sampler), sampler.drop_last)
    assert config == (100, 8, 5, 50, True)
    assert type(sampler.dataset_size) is int


def test_pickles_and_copies_keep_configuration_epoch_and_position():
    sampler = ZEPHYLShuffle(5000, 64, seed=11, num_replicas=3, rank=2, drop_last=True, window_blocks=3)
    sampler.set_epoch(6)
    full = list(sampler)
    it = iter(sampler)
    list(itertools.islice(it, 777))
    for clone in (pickle.loads(pickle.dumps(sampler)), copy.copy(sampler), copy.deepcopy(sampler)):
        assert repr(clone) == repr(sampler) and clone.state_dict() == sampler.state_dict()
        assert list(clone) == full[777:]
    assert list(it) == full[777:]
    assert repr(sampler) == (
        "ZEPHYLShuffle(5000, block_size=64, seed=11, num_replicas=3, rank=2, drop_last=True, window_blocks=3)"
    )
    fresh = ZEPHYLShuffle(5000, 64, 11, num_replicas=3, rank=2, drop_last=True, window_blocks=3)
    assert list(eval(repr(sampler))) == list(fresh)
    python = pickle.loads(pickle.dumps(PythonShuffle(50, 8, 1)))
    assert type(python) is PythonShuffle and list(python) == list(ZEPHYLShuffle(50, 8, 1))


def test_empty_and_tiny_datasets():
    assert list(ZEPHYLShuffle(0)) == [] and len(ZEPHYLShuffle(0, num_replicas=3, rank=2)) == 0
    assert list(ZEPHYLShuffle(0).windows()) == [] and list(ZEPHYLShuffle(0).batches(4)) == []
    # Fewer items than ranks: every rank gets one, wrapping around as often as needed.
    shares = [list(ZEPHYLShuffle(2, num_replicas=5, rank=r)) for r in range(5)]
    first = list(ZEPHYLShuffle(2))
    assert shares == [[first[r % 2]] for r in range(5)]
    assert [len(ZEPHYLShuffle(2, num_replicas=5, rank=r, drop_last=True)) for r in range(5)] == [0] * 5


def run_python(code, **env):
    """Run code in a fresh interpreter from the root of the tree, which finds this zephyl package."""
    return subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, env={**os.environ, **env}, timeout=120
    )


@pytest.mark.parametrize(
    ("prelude", "env", "backend", "iteration"),
    [
        ("", {"ZEPHYL_BACKEND": "python"}, "python", "zephyl.sampler.iteration"),
        # the extension cannot be imported
        ("import sys; sys.modules['_zephyl_native'] = None\n", {}, "python", "zephyl.sampler.iteration"),
        ("", {"ZEPHYL_BACKEND": "native"}, "native", "zephyl._iterate"),
        ("", {}, "native", "zephyl._iterate"),
        # the package's compiled iterator cannot be imported: the plain-Python one, same order
        ("import sys; sys.modules['zephyl._iterate'] = None\n", {}, "native", "zephyl.sampler.iteration"),
    ],
)
def test_backend_choice(prelude, env, backend, iteration):
    code = prelude + (
        "import sys, zephyl.shuffle as s\n"
        "from zephyl import ZEPHYLShuffle\n"
        "sampler = ZEPHYLShuffle(100, 8, 5, num_replicas=2, rank=1, window_blocks=3)\n"
        "order = list(sampler)\n"
        "print(s.BACKEND, type(iter(sampler)).__module__, 'torch' in sys.modules, order[:5])\n"
    )
    result = run_python(code, **env)
    assert result.returncode == 0, result.stderr
    expected = list(ZEPHYLShuffle(100, 8, 5, num_replicas=2, rank=1, window_blocks=3))[:5]
    assert result.stdout.strip().split(maxsplit=3) == [backend, iteration, "False", str(expected)]


def test_backend_choice_errors():
    result = run_python("import zephyl", ZEPHYL_BACKEND="fortran")
    assert "ZEPHYL_BACKEND is 'fortran'; set it to 'native' or 'python'" in result.stderr
    result = run_python("import sys; sys.modules['_zephyl_native'] = None\nimport zephyl", ZEPHYL_BACKEND="native")
    assert result.returncode != 0 and "import of _zephyl_native halted" in result.stderr
    result = run_python("import sys; sys.modules['zephyl._iterate'] = None\nimport zephyl", ZEPHYL_BACKEND="native")
    assert result.returncode != 0 and "import of zephyl._iterate halted" in result.stderr


def test_types_pass_mypy_strict_and_catch_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "from zephyl import ZEPHYLShuffle\n"
        "ZEPHYLShuffle(10, 4, 1, 2)\n"
        "x: list[int] = ZEPHYLShuffle(10).indices()\n"
        "ZEPHYLShuffle(10).windows()[0]\n"
        "from zephyl import ZEPHYLMixture\n"
        "from zephyl.storage import BlockLoader\n"
        "BlockLoader([], ZEPHYLShuffle(10)), BlockLoader([], ZEPHYLMixture([5], [1]))  # orders\n"
        "BlockLoader([], range(10))\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "zephyl", "examples/resume.py", str(misuse)],
        cwd=ROOT, capture_output=True, text=True,
    )  # fmt: skip
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert all("misuse.py" in e for e in errors), result.stdout
    assert [e.split(":")[1] for e in errors] == ["2", "3", "4", "8"], result.stdout


def test_huge_dataset_shares():
    n, b = 2**64 - 1, 2**40  # n is 3 * 6148914691236517205
    sampler = ZEPHYLShuffle(n, b, seed=5, num_replicas=3, rank=2)
    sampler.set_epoch(9)
    module = zn.Sampler(n, b, 5)
    module.set_epoch(9)
    first = 2 * len(sampler)
    assert list(itertools.islice(sampler, 5)) == [module[first + i] for i in range(5)]
    assert sampler.indices(len(sampler) - 3).tolist() == [module[i] for i in range(n - 3, n)]


def test_resume_position_survives_iterations_that_hand_out_nothing():
    sampler = ZEPHYLShuffle(5000, 64, seed=1, window_blocks=3)
    full = list(sampler)
    state = {**sampler.state_dict(), "yielded": 1234}
    sampler.load_state_dict(state)
    iter(sampler)  # dropped before its first item, as a retry after an error or a peek would
    assert sampler.state_dict()["yielded"] == 1234
    it = iter(sampler)
    assert next(it) == full[1234]
    assert sampler.state_dict()["yielded"] == 1235
    assert list(sampler) == full  # an iteration that handed out items is a pass: the next one is whole


def test_resume_position_survives_an_iteration_that_fails_before_its_first_item(monkeypatch):
    sampler = ZEPHYLShuffle(5000, 64, seed=1, window_blocks=3)
    full = list(sampler)
    sampler.load_state_dict({**sampler.state_dict(), "yielded": 1234})
    monkeypatch.setattr(sampler, "_backend", FlakyBackend({1}))
    sampler._epoch = zephyl.sampler.epoch.Epoch(sampler._backend, 5000, 64, 1, 0, 3)
    with pytest.raises(MemoryError):
        next(iter(sampler))
    assert sampler.state_dict()["yielded"] == 1234
    assert list(sampler) == full[1234:]


# Every way of reading a share without an explicit start, as the positions it hands out.
READS = {
    "iter": lambda sampler: list(sampler),
    "batches": lambda sampler: np.concatenate([*sampler.batches(37), np.empty(0, np.uint64)]).tolist(),
    "indices": lambda sampler: sampler.indices().tolist(),
    "windows": lambda sampler: [i for w in sampler.windows() for i in np.asarray(w.indices).tolist()],
}
SAMPLERS = {
    "shuffle": lambda: ZEPHYLShuffle(700, 16, seed=3, window_blocks=3, num_replicas=2, rank=1),
    "mixture": lambda: zephyl.ZEPHYLMixture([300, 500], [1, 2], seed=3, block_size=16, num_replicas=2, rank=1),
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("make", SAMPLERS.values(), ids=SAMPLERS.keys())
@given(st.data())
def test_a_loaded_position_is_where_every_read_without_a_start_begins(make, read, data):
    sampler = make()
    sampler.set_epoch(2)
    full = sampler.indices(0).tolist()
    yielded = data.draw(st.integers(0, len(full)))
    resumed = make()
    resumed.load_state_dict({**sampler.state_dict(), "yielded": yielded})
    assert read(resumed) == full[yielded:]
    assert resumed.indices(0).tolist() == full  # an explicit start is taken as given


def test_the_samplers_batches_follow_the_one_resume_rule():
    sampler = ZEPHYLShuffle(1000, 16, seed=4, window_blocks=2)
    full = sampler.indices(0)
    sampler.load_state_dict({**sampler.state_dict(), "yielded": 300})
    sampler.batches(64)  # dropped before its first batch: loses nothing
    batches = sampler.batches(64)
    np.testing.assert_array_equal(next(batches), full[300:364])
    assert sampler.state_dict()["yielded"] == 364  # the sampler's own iteration, as iter(sampler)
    assert sampler.resume_position() == 0  # used up: the next pass is a new one
    np.testing.assert_array_equal(np.concatenate(list(sampler.batches(64))), full)
    assert sampler.state_dict()["yielded"] == 1000
    list(sampler.batches(64, 900))  # a reader holding its own position: not the sampler's iteration
    assert sampler.state_dict()["yielded"] == 1000


class FlakyBackend(zephyl.sampler.backends.NativeBackend):
    """The native order, failing at the given calls of `indices` (counted from 1)."""

    def __init__(self, failing):
        self.failing, self.calls = failing, 0

    def indices(self, *args):
        self.calls += 1
        if self.calls in self.failing:
            raise MemoryError("no room for the next chunk")
        return super().indices(*args)


ITERATIONS = [zephyl._iterate.IndexIteration, zephyl.sampler.iteration.IndexIteration]


@pytest.fixture(params=ITERATIONS, ids=["native", "python"])
def iteration(request, monkeypatch):
    """Each iterator class in turn as the one `iter(sampler)` returns."""
    monkeypatch.setattr(zephyl.sampler.share, "ITERATION", request.param)  # where __iter__ lives
    return request.param


def test_one_iterator_shared_by_threads_hands_out_every_position_once(iteration):
    n = 6 * CHUNK + 5
    sampler = ZEPHYLShuffle(n, 64, seed=0, window_blocks=3)
    expected = sorted(sampler.indices().tolist())
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        for _ in range(3):
            it = iter(sampler)
            assert type(it) is iteration
            seen, errors = drain_in_threads(it, threads=8)
            assert errors == []
            assert sorted(sum(seen, [])) == expected
            assert sampler.state_dict()["yielded"] == n
    finally:
        sys.setswitchinterval(interval)


def test_an_error_while_iterating_is_raised_and_never_ends_the_epoch_early(monkeypatch, iteration):
    sampler = ZEPHYLShuffle(3 * CHUNK, 64, seed=2)
    full = list(sampler)
    monkeypatch.setattr(sampler, "_backend", FlakyBackend({2}))
    sampler._epoch = zephyl.sampler.epoch.Epoch(sampler._backend, 3 * CHUNK, 64, 2, 0, 1)
    it = iter(sampler)
    assert list(itertools.islice(it, CHUNK)) == full[:CHUNK]
    with pytest.raises(MemoryError):
        next(it)
    for _ in range(2):  # not a silent end of the share: every later next() says why it cannot go on
        with pytest.raises(RuntimeError, match=f"stopped at position {CHUNK} on an earlier error") as raised:
            next(it)
        assert isinstance(raised.value.__cause__, MemoryError)
    assert sampler.state_dict()["yielded"] == CHUNK
    sampler.load_state_dict(sampler.state_dict())  # the way to go on from there
    assert list(sampler) == full[CHUNK:]


def chunks_of(lengths, first=0):
    """uint64 arrays of the given lengths holding first, first + 1, ... in turn."""
    at = first
    for length in lengths:
        yield np.arange(at, at + length, dtype=np.uint64)
        at += length


@pytest.mark.parametrize("cls", ITERATIONS, ids=["native", "python"])
def test_iteration_shared_by_eight_threads_through_many_refills(cls):
    """Tiny chunks and a generator that lets other threads in while it refills: threads wait on
    the refill thousands of times, and still every item goes out once and the position is exact."""
    lengths = [k % 4 for k in range(3000)]

    def pieces():
        for chunk in chunks_of(lengths):
            time.sleep(0)
            yield chunk

    it = cls(pieces(), 5)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        seen, errors = drain_in_threads(it, threads=8)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert sorted(sum(seen, [])) == list(range(sum(lengths)))
    assert it.position == 5 + sum(lengths)


@given(st.lists(st.integers(0, 5), max_size=8), st.integers(0, 2**64 - 100), st.lists(st.integers(0, 7), max_size=6))
def test_native_iteration_is_the_plain_one(lengths, start, takes):
    """Items and positions of the native iterator, taken in any steps, are those of the plain-Python model."""
    iterations = [cls(chunks_of(lengths, 2**64 - 40), start) for cls in ITERATIONS]
    for take in [*takes, sum(lengths)]:
        items = [list(itertools.islice(it, take)) for it in iterations]
        assert items[0] == items[1] and all(type(i) is int for i in items[0])
        assert iterations[0].position == iterations[1].position <= start + sum(lengths)
    assert iterations[0].position == start + sum(lengths)
    assert [list(it) for it in iterations] == [[], []]  # ended for good


# Values on either side of the bounds of ints the native iterator makes afresh: the interpreter's
# shared small ints (up to 256), ints of one 30-bit digit, and longer ones.
EDGES = [0, 1, 255, 256, 257, 1000, 2**30 - 1, 2**30, 2**31, 2**63, 2**64 - 1]


@given(
    st.lists(st.sampled_from(EDGES) | st.integers(0, 2**64 - 1), max_size=80),
    st.integers(0, 3),
    st.lists(st.booleans(), min_size=1, max_size=7),
)
def test_ints_handed_out_keep_their_values_however_long_they_are_held(values, recent, keep):
    """The native iterator reuses an int once only it holds it: every int a consumer still holds,
    for one step, a few, or for good, keeps the value it was handed out with."""
    chunks = np.array(values, dtype=np.uint64)
    held = collections.deque(maxlen=recent)
    kept = []
    for k, item in enumerate(zephyl._iterate.IndexIteration(iter(np.array_split(chunks, 3)), 0)):
        assert type(item) is int and item == values[k]
        held.append(item)
        if keep[k % len(keep)]:
            kept.append(item)
        assert list(held) == values[k + 1 - len(held) : k + 1]
    assert kept == [v for k, v in enumerate(values) if keep[k % len(keep)]]
    # Consumers in C: pairs held in tuples, a running sum, a set of values.
    it = zephyl._iterate.IndexIteration(iter([chunks]), 0)
    assert list(zip(it, it, strict=False)) == list(zip(values[::2], values[1::2], strict=False))
    assert sum(zephyl._iterate.IndexIteration(iter([chunks]), 0)) == sum(values)
    assert set(zephyl._iterate.IndexIteration(iter([chunks]), 0)) == set(values)


@pytest.mark.parametrize(
    ("piece", "match"),
    [
        ([1, 2], "not list"),
        (np.arange(3, dtype=np.int64), "not numpy.ndarray"),
        (np.zeros((2, 2), np.uint64), "not numpy.ndarray"),
        (np.arange(6, dtype=np.uint64)[::2], "not numpy.ndarray"),
        (np.arange(3, dtype=np.uint32), "not numpy.ndarray"),
    ],
)
def test_native_iteration_refuses_what_is_not_a_chunk(piece, match):
    it = zephyl._iterate.IndexIteration(iter([np.arange(2, dtype=np.uint64), piece]), 5)
    assert list(itertools.islice(it, 2)) == [0, 1]
    with pytest.raises(TypeError, match=f"contiguous one-dimensional uint64 array, {match}"):
        next(it)
    with pytest.raises(RuntimeError, match="stopped at position 7 on an earlier error"):
        next(it)


def test_native_iteration_arguments():
    with pytest.raises(TypeError, match="pieces must be an iterator of uint64 arrays, not list"):
        zephyl._iterate.IndexIteration([np.arange(2, dtype=np.uint64)], 0)
    with pytest.raises(ValueError, match=r"start must be in \[0, 2\*\*64\), got -1"):
        zephyl._iterate.IndexIteration(iter(()), -1)
    with pytest.raises(TypeError):
        zephyl._iterate.IndexIteration(iter(()), 1.0)
    assert zephyl._iterate.IndexIteration(iter(()), np.uint64(2**64 - 1)).position == 2**64 - 1


@pytest.mark.parametrize("cls", ITERATIONS, ids=["native", "python"])
def test_iteration_refuses_a_reentrant_call(cls):
    """A refill that asks the same iterator for an item would wait for itself: it raises instead."""

    def pieces():
        yield np.arange(2, dtype=np.uint64)
        next(it)
        yield np.arange(2, dtype=np.uint64)

    it = cls(pieces(), 0)
    assert list(itertools.islice(it, 2)) == [0, 1]
    with pytest.raises(RuntimeError, match="reentrant call"):
        next(it)
    assert it.position == 2


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("cls", ITERATIONS, ids=["native", "python"])
def test_iteration_forked_while_another_thread_refills_raises_in_the_child(cls):
    """The child inherits a held lock with no thread to release it: next() raises rather than hang."""
    entered, release = threading.Event(), threading.Event()

    def pieces():
        yield np.arange(1, dtype=np.uint64)
        entered.set()
        release.wait(60)
        yield np.arange(1, 3, dtype=np.uint64)

    it = cls(pieces(), 0)
    assert next(it) == 0
    refiller = threading.Thread(target=lambda: next(it))
    refiller.start()
    assert entered.wait(60)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report what next() did, and leave at once
        try:
            next(it)
            message = b"no error"
        except RuntimeError as error:
            message = str(error).encode()
        os.write(write, message)
        os._exit(0)
    os.close(write)
    release.set()
    refiller.join()
    with os.fdopen(read, "rb") as pipe:
        message = pipe.read().decode()
    assert os.waitpid(pid, 0)[1] == 0
    assert "being refilled by another thread when the process forked" in message
    assert next(it) == 2 and list(it) == []  # the parent goes on


def test_native_iteration_holds_one_chunk_and_frees_everything():
    refs = []

    def pieces():
        for chunk in chunks_of([3, 3, 3]):
            refs.append(weakref.ref(chunk))
            yield chunk
            del chunk

    generator = pieces()
    it = zephyl._iterate.IndexIteration(generator, 0)
    generator_ref = weakref.ref(generator)
    del generator
    assert list(itertools.islice(it, 4)) == [0, 1, 2, 3]
    assert [ref() is None for ref in refs] == [True, False]  # the spent chunk is gone
    assert list(it) == [4, 5, 6, 7, 8]
    assert generator_ref() is None and all(ref() is None for ref in refs)  # ended: nothing held

    class Holder:  # a cycle through the iterator: the collector frees it
        pass

    holder = Holder()
    holder.it = zephyl._iterate.IndexIteration(iter([np.arange(2, dtype=np.uint64), holder]), 0)
    next(holder.it)
    holder_ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert holder_ref() is None


def test_native_iteration_keeps_memory_flat_through_its_error_paths():
    def failing():
        yield np.arange(3, dtype=np.uint64)
        raise MemoryError("no room")

    def round_trip():
        for _ in range(200):
            list(zephyl._iterate.IndexIteration(chunks_of([5, 0, 7]), 2**63 + 1))
            it = zephyl._iterate.IndexIteration(failing(), 1)
            for error in (MemoryError, RuntimeError, RuntimeError):
                try:
                    list(it)
                except error:
                    pass

    round_trip()  # warm up caches of the interpreter
    gc.collect()
    tracemalloc.start()
    try:
        round_trip()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        round_trip()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - first < 4096
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize(
    ("config", "call"),
    [
        (dict(dataset_size=10**8, block_size=10**4, window_blocks=10**4), lambda s: s.indices(0, 1)),
        (dict(dataset_size=M, block_size=2**32, window_blocks=2), lambda s: s.indices(5, 8)),
        (dict(dataset_size=M, block_size=2**32, window_blocks=2), lambda s: next(s.batches(3, 10))),
        (dict(dataset_size=3 * 10**7, block_size=1, window_blocks=3 * 10**7), lambda s: next(s.windows(0, 1))),
        (dict(dataset_size=M, block_size=1, window_blocks=2**64), lambda s: next(s.windows(10**19, 10**19 + 2))),
        (dict(dataset_size=10**9, block_size=10**4, window_blocks=10**3, num_replicas=3, rank=2),
         lambda s: next(s.windows(len(s) - 2))),
    ],
)  # fmt: skip
def test_a_few_positions_of_a_huge_window_cost_little_memory(config, call):
    sampler = ZEPHYLShuffle(**config)
    result, peak = peak_bytes(lambda: call(sampler))
    assert peak < 64 * 1024
    indices = result.indices if isinstance(result, zephyl.Window) else result
    assert 1 <= len(indices) <= 3 and all(i < sampler.dataset_size for i in indices.tolist())
    if isinstance(result, zephyl.Window):
        assert sorted(set((indices // np.uint64(sampler.block_size)).tolist())) == sorted(result.blocks.tolist())


@pytest.mark.parametrize("shuffle", [ZEPHYLShuffle, PythonShuffle])
def test_positions_computed_one_by_one_are_the_windows_order(shuffle, monkeypatch):
    config = dict(dataset_size=3001, block_size=10, seed=4, num_replicas=2, rank=1, window_blocks=40)
    share = list(shuffle(**config))  # iterating computes windows whole
    whole_windows = [(w.blocks.tolist(), w.indices.tolist()) for w in shuffle(**config).windows()]
    monkeypatch.setattr(zephyl.sampler.shuffle, "WINDOW_SLACK", 0)  # now small calls go position by position
    sampler = shuffle(**config)
    assert [sampler.indices(p, p + 1).tolist()[0] for p in range(0, len(share), 7)] == share[::7]
    assert sampler.indices(3, 50).tolist() == share[3:50]
    assert np.concatenate(list(sampler.batches(5, 100, 120))).tolist() == share[100:120]
    first = next(sampler.windows(0, 1))
    assert first.indices.tolist() == share[:1] and first.blocks.tolist() == [share[0] // 10]
    assert [(w.blocks.tolist(), w.indices.tolist()) for w in sampler.windows()] == whole_windows


@pytest.mark.parametrize(
    ("config", "call"),
    [
        (dict(dataset_size=10**6), lambda s: s.indices()),
        (dict(dataset_size=10**6, block_size=1000, num_replicas=3, rank=2), lambda s: s.indices()),  # wraps around
        (dict(dataset_size=10**6, block_size=1000, window_blocks=16), lambda s: s.indices(10, 900_000)),
        (dict(dataset_size=10**6, block_size=1000, num_replicas=3, rank=2), lambda s: next(s.batches(330_000, 3))),
        (dict(dataset_size=10**6, block_size=100, window_blocks=7), lambda s: next(s.batches(500_000, 3))),
    ],
)
def test_arrays_are_allocated_once(config, call):
    sampler = ZEPHYLShuffle(**config)
    result, peak = peak_bytes(lambda: call(sampler))
    assert peak < result.nbytes + 2**20  # the result, and pieces of at most 512 KiB on their way into it


def test_setstate_checks_types_before_converting():
    state = ZEPHYLShuffle(100, 8, seed=1, num_replicas=2, rank=1).__getstate__()
    fresh = ZEPHYLShuffle.__new__(ZEPHYLShuffle)
    with pytest.raises(TypeError, match="rank must be an integer, not float"):
        fresh.__setstate__({**state, "rank": 1.9})
    with pytest.raises(ValueError, match=r"malformed pickled state: missing keys \['rank'\]"):
        fresh.__setstate__({k: v for k, v in state.items() if k != "rank"})
    with pytest.raises(TypeError, match="dataset_size must be an integer, not str"):
        fresh.__setstate__({**state, "dataset_size": "100"})
    fresh.__setstate__(state)
    assert repr(fresh) == repr(ZEPHYLShuffle(100, 8, seed=1, num_replicas=2, rank=1))


# -- elastic resume -------------------------------------------------------------------------------


@given(configs(200), st.lists(st.tuples(st.integers(1, 6), st.floats(0, 1)), min_size=1, max_size=3), st.integers(0, 3))
def test_elastic_resume_cuts_what_remained_into_equal_shares(config, changes, epoch):
    whole = epoch_of(ZEPHYLShuffle(**{**config, "num_replicas": 1, "rank": 0, "drop_last": False}), epoch)
    sizes, consumed = [config["num_replicas"]], []
    samplers = [ZEPHYLShuffle(**{**config, "rank": 0})]
    samplers[0].set_epoch(epoch)
    for ranks, fraction in changes:
        ranks = ranks if ranks != sizes[-1] else ranks + 1  # a change of world size
        consumed.append(round(fraction * len(samplers[0])))
        state = json.loads(json.dumps(samplers[0].state_dict(consumed=consumed[-1])))
        sizes.append(ranks)
        samplers = [ZEPHYLShuffle(**{**config, "num_replicas": ranks, "rank": r}) for r in range(ranks)]
        for sampler in samplers:
            sampler.load_state_dict(state)
            sampler.set_epoch(epoch)  # the loop's usual call keeps the resumed layout
        expected = elastic_shares(whole, sizes, consumed, config["drop_last"])
        assert [list(sampler) for sampler in samplers] == expected
        assert [len(sampler) for sampler in samplers] == [len(share) for share in expected]
        assert samplers[0].state_dict()["resharded"] == [list(pair) for pair in zip(sizes, consumed, strict=False)]
    last = samplers[-1]
    share = list(last)
    assert last.indices().tolist() == share
    assert np.concatenate([*last.batches(7), last.indices(0, 0)]).tolist() == share
    windows = list(last.windows())
    assert np.concatenate([w.indices for w in windows] or [last.indices(0, 0)]).tolist() == share
    for window in windows:
        assert set(window.blocks.tolist()) == set((window.indices // config["block_size"]).tolist())


def test_elastic_resume_edges():
    def resumed(config, consumed, ranks):
        state = ZEPHYLShuffle(**config).state_dict(consumed=consumed)
        samplers = [ZEPHYLShuffle(**{**config, "num_replicas": ranks, "rank": r}) for r in range(ranks)]
        for sampler in samplers:
            sampler.load_state_dict(state)
        return samplers

    order = list(ZEPHYLShuffle(10, 4, 42))
    shares = [list(ZEPHYLShuffle(10, 4, 42, num_replicas=4, rank=r)) for r in range(4)]
    # Consumed at the end: nothing remains, every new share is empty, and the next epoch is whole.
    done = resumed(dict(dataset_size=10, block_size=4, num_replicas=4), 3, 2)
    assert [(len(s), list(s), list(s.windows()), list(s.batches(2))) for s in done] == [(0, [], [], [])] * 2
    assert epoch_of(done[1], 1) == epoch_of(ZEPHYLShuffle(10, 4, 42, num_replicas=2, rank=1), 1) != []
    # Fewer items left than ranks: one each, wrapping around the remainder's start as often as needed.
    few = resumed(dict(dataset_size=10, block_size=4, num_replicas=4), 2, 6)
    rest = [share[2] for share in shares]
    assert [list(s) for s in few] == [[rest[r % 4]] for r in range(6)]
    # drop_last with fewer items left than ranks: empty shares, the remainder dropped.
    trimmed = resumed(dict(dataset_size=10, block_size=4, num_replicas=2, drop_last=True), 4, 3)
    assert [len(s) for s in trimmed] == [0, 0, 0]
    # Nothing consumed: the padded order itself is cut, its padding included.
    fresh = resumed(dict(dataset_size=10, block_size=4, num_replicas=4), 0, 3)
    padded = order + order[:2]
    assert [list(s) for s in fresh] == [padded[0:4], padded[4:8], padded[8:12]]


def test_a_state_whose_ranks_stopped_at_different_places_resumes_what_remained():
    """resharded may list what remained as [rank, lo, hi] spans of the shares (what remaining() writes for
    a job whose workers got through different parts): the rest is those spans, in order, cut anew, and
    the state round-trips through JSON and pickle."""
    config = dict(dataset_size=500, block_size=16, seed=3, window_blocks=2)
    old = [ZEPHYLShuffle(**config, num_replicas=2, rank=r) for r in range(2)]
    for sampler in old:
        sampler.set_epoch(4)
    spans = [[0, 10, 125], [0, 130, 250], [1, 0, 40], [1, 190, 250]]
    left = [i for rank, lo, hi in spans for i in old[rank].indices(lo, hi).tolist()]
    state = {**old[0].state_dict(consumed=0), "num_replicas": 3, "resharded": [[2, spans]]}
    shares = []
    for rank in range(3):
        sampler = ZEPHYLShuffle(**config, num_replicas=3, rank=rank)
        sampler.load_state_dict(state)
        copied = pickle.loads(pickle.dumps(sampler))
        shares.append(list(sampler))
        assert json.loads(json.dumps(sampler.state_dict(consumed=0))) == state
        assert list(copied) == shares[-1]
    assert shares == elastic_shares(left, (3,), (), False)


def test_elastic_state_round_trips_and_the_next_epoch_is_the_ordinary_split():
    config = dict(dataset_size=1000, block_size=16, seed=3, window_blocks=3)
    old = ZEPHYLShuffle(**config, num_replicas=4, rank=1)
    old.set_epoch(2)
    new = ZEPHYLShuffle(**config, num_replicas=3, rank=2)
    new.load_state_dict(old.state_dict(consumed=100))
    new.set_epoch(2)
    share = list(new)
    assert len(new) == len(share) == 4 * 150 // 3
    it = iter(new)
    list(itertools.islice(it, 37))
    saved = new.state_dict()
    assert saved == {**config, "num_replicas": 3, "drop_last": False, "dataset_size": 1000, "epoch": 2, "yielded": 37,
                     "resharded": [[4, 100]]} | {"block_size": 16, "seed": 3}  # fmt: skip
    again = ZEPHYLShuffle(**config, num_replicas=3, rank=2)
    again.load_state_dict(json.loads(json.dumps(saved)))  # same size: exactly where it stopped
    assert list(again) == share[37:]
    assert list(pickle.loads(pickle.dumps(new))) == share[37:]
    # A state in the format of earlier versions, saved by 4 ranks, loads at 3 ranks too.
    earlier = {"dataset_size": 1000, "block_size": 16, "seed": 3, "num_replicas": 4, "drop_last": False,
               "window_blocks": 3, "epoch": 2, "yielded": 100}  # fmt: skip
    again.load_state_dict(earlier)
    assert list(again) == share and again.state_dict()["resharded"] == [[4, 100]]
    again.set_epoch(3)
    assert "resharded" not in again.state_dict()
    assert list(again) == epoch_of(ZEPHYLShuffle(**config, num_replicas=3, rank=2), 3)


def chain(n, drop_last, changes):
    """World sizes and consumed counts of a valid chain of cuts: `changes` holds
    (ranks, fraction of the share consumed before the change to those ranks)."""
    replicas, consumed, size = [changes[0][0]], [], n
    for (_, fraction), (ranks, _) in itertools.pairwise(changes):
        length = size // replicas[-1] if drop_last else -(-size // replicas[-1])
        consumed.append(round(fraction * length))
        size = replicas[-1] * (length - consumed[-1])
        replicas.append(ranks)
    return tuple(replicas), tuple(consumed)


@pytest.mark.parametrize("few", [zephyl.sampler.layout._FEW, 0])  # plain ints, then numpy arrays at every step
@given(
    st.integers(0, 120), st.booleans(),
    st.lists(st.tuples(st.integers(1, 7), st.floats(0, 1)), min_size=1, max_size=9), st.data(),
)  # fmt: skip
def test_layout_runs_are_the_list_model(few, n, drop_last, changes, data):
    replicas, consumed = chain(n, drop_last, changes)
    shares = elastic_shares(list(range(n)), replicas, consumed, drop_last)
    layout = zephyl.sampler.layout.Layout(n, drop_last, replicas, consumed)
    rank = data.draw(st.integers(0, replicas[-1] - 1))
    start = data.draw(st.integers(0, layout.length))
    stop = data.draw(st.integers(start, layout.length))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(zephyl.sampler.layout, "_FEW", few)
        # a stretch that breaks into more than a few runs is mapped in shorter ones
        patch.setattr(zephyl.sampler.layout, "_RUNS", data.draw(st.sampled_from([1, 2, 3, 1 << 16])))
        runs = list(layout.runs(rank, start, stop))
    assert [i for lo, hi in runs for i in range(lo, hi)] == shares[rank][start:stop]
    assert all(lo < hi for lo, hi in runs) and all(a[1] != b[0] for a, b in itertools.pairwise(runs))


@pytest.mark.parametrize("few", [zephyl.sampler.layout._FEW, 0])  # plain ints, then numpy arrays at every step
@given(
    st.integers(0, 120), st.booleans(),
    st.lists(st.tuples(st.integers(1, 6), st.lists(st.tuples(st.integers(0, 5), st.floats(0, 1), st.floats(0, 1)),
                                                   max_size=7)), min_size=1, max_size=5),
    st.data(),
)  # fmt: skip
def test_layout_with_spans_is_the_list_model(few, n, drop_last, cuts, data):
    """A cut after consumers that stopped at different places (what remains listed as spans of the
    shares, as a job's workers leave it) maps positions as the list model does, among other cuts."""
    replicas, consumed, size = [cuts[0][0]], [], n
    for (_, spans), (ranks, _) in itertools.pairwise(cuts):
        length = zephyl.sampler.layout.share_length(size, replicas[-1], drop_last)
        if data.draw(st.booleans()):  # a count every rank consumed
            consumed.append(data.draw(st.integers(0, length)))
            size = replicas[-1] * (length - consumed[-1])
        else:
            taken = [(r % replicas[-1], *sorted((round(a * length), round(b * length)))) for r, a, b in spans]
            consumed.append(taken)
            size = sum(hi - lo for _, lo, hi in taken)
        replicas.append(ranks)
    shares = elastic_shares(list(range(n)), replicas, consumed, drop_last)
    layout = zephyl.sampler.layout.Layout(
        n, drop_last, tuple(replicas),
        tuple(c if isinstance(c, int) else zephyl.sampler.layout.Spans(c) for c in consumed),
    )  # fmt: skip
    rank = data.draw(st.integers(0, replicas[-1] - 1))
    start = data.draw(st.integers(0, layout.length))
    stop = data.draw(st.integers(start, layout.length))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(zephyl.sampler.layout, "_FEW", few)
        patch.setattr(zephyl.sampler.layout, "_RUNS", data.draw(st.sampled_from([1, 2, 3, 1 << 16])))
        runs = list(layout.runs(rank, start, stop))
    assert [i for lo, hi in runs for i in range(lo, hi)] == shares[rank][start:stop]


@given(st.lists(st.tuples(st.integers(0, 3), st.integers(0, 20), st.integers(0, 20)), max_size=12))
def test_merged_spans_keep_the_positions_in_fewer_spans(spans):
    spans = [(rank, min(a, b), max(a, b)) for rank, a, b in spans]
    joined = zephyl.sampler.layout.merged(iter(spans))
    assert [(r, i) for r, lo, hi in joined for i in range(lo, hi)] == [
        (r, i) for r, lo, hi in spans for i in range(lo, hi)
    ]
    assert all(lo < hi for _, lo, hi in joined)
    assert not any(a[0] == b[0] and a[2] == b[1] for a, b in itertools.pairwise(joined))


def test_layout_of_a_huge_dataset_walks_in_python_ints():
    n = 2**64 - 1  # beyond int64: the walk's arrays hold Python ints
    layout = zephyl.sampler.layout.Layout(n, False, (2, 3, 5), (2**62, 7))
    remaining = [2 * (2**63 - 2**62), None]
    remaining[1] = 3 * (-(-remaining[0] // 3) - 7)
    assert layout.sizes == (n, remaining[0], remaining[1]) and layout.length == -(-remaining[1] // 5)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(zephyl.sampler.layout, "_FEW", 0)
        numpy_runs = list(layout.runs(4, 0, layout.length))
    assert numpy_runs == list(layout.runs(4, 0, layout.length))
    # rank 4's share is the last fifth of the remainder, then wraps onto its start
    assert sum(hi - lo for lo, hi in numpy_runs) == layout.length and numpy_runs[-1][1] <= n


def call_deep(frames, call):
    """call() from `frames` frames deeper than here, as inside a framework."""
    return call() if frames == 0 else call_deep(frames - 1, call)


def test_ten_thousand_changes_of_world_size_in_one_epoch():
    rng = np.random.default_rng(7)
    n, config = 12_000, dict(block_size=64, seed=3, window_blocks=2)
    replicas = rng.integers(1, 5, size=10_001)
    replicas[1:][replicas[1:] == replicas[:-1]] += 1  # every step a change
    consumed = (rng.random(10_000) < 0.2).astype(int)  # most changes before a rank consumed anything
    state = {**ZEPHYLShuffle(n, **config).state_dict(), "epoch": 1, "yielded": 0}
    state["resharded"] = [[int(w), int(c)] for w, c in zip(replicas[:-1], consumed, strict=True)]
    state["num_replicas"] = int(replicas[-1])
    # the list model with numpy: what remains after each cut, in order
    remaining = np.array(epoch_of(ZEPHYLShuffle(n, **config), 1), dtype=np.uint64)
    for ranks, taken in zip(replicas[:-1], consumed, strict=True):
        length = -(-len(remaining) // ranks)
        padded = remaining[np.arange(ranks * length) % len(remaining)]
        remaining = padded.reshape(ranks, length)[:, taken:].ravel()
    ranks = int(replicas[-1])
    length = -(-len(remaining) // ranks)
    padded = remaining[np.arange(ranks * length) % len(remaining)].reshape(ranks, length)

    last = ranks - 1  # the share that wraps around
    sampler = ZEPHYLShuffle(n, **config, num_replicas=ranks, rank=last)
    call_deep(300, lambda: sampler.load_state_dict(json.loads(json.dumps(state))))
    assert len(sampler) == length and sampler.state_dict()["resharded"] == state["resharded"]
    assert call_deep(300, lambda: list(sampler)) == padded[last].tolist()
    assert (
        call_deep(300, lambda: sampler.indices(length // 2, length // 2 + 5)).tolist()
        == padded[last][length // 2 : length // 2 + 5].tolist()
    )
    windows = call_deep(300, lambda: list(sampler.windows(0, 100)))
    assert np.concatenate([w.indices for w in windows]).tolist() == padded[last][:100].tolist()
