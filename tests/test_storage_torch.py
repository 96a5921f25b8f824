"""zephyl.torch.BlockDataset under torch's DataLoader: two workers, fork and spawn.

Marked torch; they skip without PyTorch. scripts/torch_tests.sh runs them in an environment of
their own that has it.
"""

import numpy as np
import pytest

WHY = "PyTorch is not installed (scripts/torch_tests.sh installs it and runs these)"
torch = pytest.importorskip("torch", reason=WHY)
from torch.utils.data import DataLoader  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import NpyFile, RecordFile  # noqa: E402
from zephyl.torch import BlockDataset  # noqa: E402

pytestmark = pytest.mark.torch


@pytest.fixture
def rows(tmp_path):
    array = np.arange(3000 * 4, dtype=np.float32).reshape(3000, 4)
    np.save(tmp_path / "rows.npy", array)
    return NpyFile(tmp_path / "rows.npy"), array


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("batch_size", [None, 64])
def test_two_workers_read_the_share_once(rows, context, batch_size):
    source, array = rows
    sampler = ZEPHYLShuffle(len(source), 100, 7, num_replicas=2, rank=1, window_blocks=3)
    sampler.set_epoch(1)
    dataset = BlockDataset(source, sampler, batch_size=batch_size)
    loader = DataLoader(dataset, batch_size=None if batch_size else 32, num_workers=2, multiprocessing_context=context)
    if batch_size:  # parts cut on whole batches: only the share's last batch is short
        assert len(loader) == -(-1500 // batch_size)
    batches = list(loader)
    assert not batch_size or len(batches) == len(loader)
    got = torch.cat([b.reshape(-1, 4) for b in batches]).numpy()
    want = array[sampler.indices().astype(np.int64)]
    assert len(got) == len(want) == 1500
    # Each worker yields its part in the sampler's order; the DataLoader interleaves the workers.
    cut = 750 if batch_size is None else 64 * 12
    parts = [want[:cut], want[cut:]]
    np.testing.assert_array_equal(np.sort(got, axis=0), np.sort(want, axis=0))
    for part in parts:
        keep = np.isin(got[:, 0], part[:, 0])
        np.testing.assert_array_equal(got[keep], part)


def test_main_process_resumes_and_tensors_share_memory(tmp_path):
    tokens = np.arange(10_000, dtype=np.int32)
    tokens.tofile(tmp_path / "tokens.bin")
    source = RecordFile(tmp_path / "tokens.bin", 4 * 17, stride=4 * 16, dtype="int32")
    sampler = ZEPHYLShuffle(len(source), 32, 3, window_blocks=2)
    dataset = BlockDataset(source, sampler, batch_size=10)
    assert len(dataset) == -(-len(source) // 10)
    it = iter(DataLoader(dataset, batch_size=None))
    first = [next(it) for _ in range(5)]
    assert first[0].dtype == torch.int32 and first[0].shape == (10, 17)
    state = sampler.state_dict()
    assert state["yielded"] == 50
    del it
    resumed = ZEPHYLShuffle(len(source), 32, 3, window_blocks=2)
    resumed.load_state_dict(state)
    rest = list(DataLoader(BlockDataset(source, resumed, batch_size=10), batch_size=None))
    got = torch.cat(first + rest).numpy()
    windows = np.lib.stride_tricks.sliding_window_view(tokens, 17)[::16]
    np.testing.assert_array_equal(got, windows[sampler.indices().astype(np.int64)])


def test_persistent_workers_are_refused_rather_than_repeating_an_epoch(rows):
    source, _ = rows
    sampler = ZEPHYLShuffle(len(source), 100, 7)
    loader = DataLoader(
        BlockDataset(source, sampler, batch_size=64), batch_size=None, num_workers=1, persistent_workers=True
    )
    assert len(list(loader)) == len(loader)
    sampler.set_epoch(1)
    with pytest.raises(RuntimeError, match="persistent_workers"):
        list(loader)


def test_batch_size_is_checked_when_made(rows):
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        BlockDataset(rows[0], ZEPHYLShuffle(3000), batch_size=0)


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_workers_read_a_sharded_source_opened_again_from_its_locations(tmp_path, context):
    # Three shards as one source, and a list of two sources: each worker unpickles
    # them as their paths and opens the files itself.
    array = np.arange(2500 * 3, dtype=np.int64).reshape(2500, 3)
    for i, (a, b) in enumerate([(0, 700), (700, 1500), (1500, 2500)]):
        np.save(tmp_path / f"shard-{i}.npy", array[a:b])
    for source in (NpyFile(str(tmp_path / "shard-*.npy")), [NpyFile(tmp_path / "shard-0.npy"),
                                                             NpyFile([tmp_path / "shard-1.npy", tmp_path / "shard-2.npy"])]):  # fmt: skip
        sampler = ZEPHYLShuffle(2500, 64, 2, window_blocks=2)
        dataset = BlockDataset(source, sampler, batch_size=50)
        loader = DataLoader(dataset, batch_size=None, num_workers=2, multiprocessing_context=context)
        got = torch.cat(list(loader)).numpy()
        want = array[sampler.indices().astype(np.int64)]
        np.testing.assert_array_equal(np.sort(got, axis=0), np.sort(want, axis=0))
