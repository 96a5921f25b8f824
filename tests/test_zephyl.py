"""The zephyl package: ZEPHYLShuffle against the module's order, on both backends."""

import copy
import itertools
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _zephyl_native as zn
import zephyl
import zephyl.shuffle
from zephyl import ZEPHYLShuffle

ROOT = Path(__file__).resolve().parent.parent
M = 2**64 - 1
CHUNK = zephyl.shuffle._CHUNK


class PythonShuffle(ZEPHYLShuffle):
    """The same sampler on the plain-Python backend."""

    _backend = zephyl.shuffle._PythonBackend()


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
        (saved(num_replicas=3), r"num_replicas=3"),
        (saved(drop_last=True), r"drop_last=True \(this sampler: False\)"),
        (saved(yielded=51), r"yielded must be at most len\(self\) \(50\), got 51"),
        (saved(yielded=-1), r"yielded must be at least 0, got -1"),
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
    with pytest.raises(ValueError, match="stop must be at least 5, got 4"):
        list(sampler.windows(5, 4))
    with pytest.raises(ValueError, match="batch_size must be at least 1, got 0"):
        next(sampler.batches(0))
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
    ("prelude", "env", "backend"),
    [
        ("", {"ZEPHYL_BACKEND": "python"}, "python"),
        ("import sys; sys.modules['_zephyl_native'] = None\n", {}, "python"),  # the extension cannot be imported
        ("", {"ZEPHYL_BACKEND": "native"}, "native"),
    ],
)
def test_backend_choice(prelude, env, backend):
    code = prelude + (
        "import sys, zephyl.shuffle as s\n"
        "from zephyl import ZEPHYLShuffle\n"
        "order = list(ZEPHYLShuffle(100, 8, 5, num_replicas=2, rank=1, window_blocks=3))\n"
        "print(s.BACKEND, 'torch' in sys.modules, order[:5])\n"
    )
    result = run_python(code, **env)
    assert result.returncode == 0, result.stderr
    expected = list(ZEPHYLShuffle(100, 8, 5, num_replicas=2, rank=1, window_blocks=3))[:5]
    assert result.stdout.strip().split(maxsplit=2) == [backend, "False", str(expected)]


def test_backend_choice_errors():
    result = run_python("import zephyl", ZEPHYL_BACKEND="fortran")
    assert "ZEPHYL_BACKEND is 'fortran'; set it to 'native' or 'python'" in result.stderr
    result = run_python("import sys; sys.modules['_zephyl_native'] = None\nimport zephyl", ZEPHYL_BACKEND="native")
    assert result.returncode != 0 and "import of _zephyl_native halted" in result.stderr


def test_types_pass_mypy_strict_and_catch_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "from zephyl import ZEPHYLShuffle\n"
        "ZEPHYLShuffle(10, 4, 1, 2)\n"
        "x: list[int] = ZEPHYLShuffle(10).indices()\n"
        "ZEPHYLShuffle(10).windows()[0]\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "zephyl", "examples/resume.py", str(misuse)],
        cwd=ROOT, capture_output=True, text=True,
    )  # fmt: skip
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert all("misuse.py" in e for e in errors), result.stdout
    assert [e.split(":")[1] for e in errors] == ["2", "3", "4"], result.stdout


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
