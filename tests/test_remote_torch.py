"""zephyl.torch.BlockDataset over sharded and remote sources in DataLoader workers.

Two workers read a RecordFile over an s3:// glob (served by the S3-API test
server on 127.0.0.1) and over a list of local shard files: each worker
unpickles the source as its locations and options and opens it again, and
together they hand out every record of the share exactly once. A worker forked
from a process that has used the object store's client raises a clear error
instead of waiting for ever.

Marked torch; they skip without PyTorch. scripts/torch_tests.sh runs them in an
environment of its own that has it.
"""

import numpy as np
import pytest

WHY = "PyTorch is not installed (scripts/torch_tests.sh installs it and runs these)"
torch = pytest.importorskip("torch", reason=WHY)
from torch.utils.data import DataLoader  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import RecordFile  # noqa: E402
from zephyl.torch import BlockDataset  # noqa: E402

from objservers import TEST_SECRET  # noqa: E402

pytestmark = pytest.mark.torch

RECORD = 64
SHARDS = (700, 1300, 1, 1000)  # records per shard: 3001 in all, one shard of a single record
# Forking a process that has threads (obstore's, the reader threads of earlier
# tests) is what these tests do on purpose.
FORK_WARNING = "ignore:This process .* is multi-threaded"
# A worker that hangs fails the test after this long rather than stalling the run.
WAIT = 120


def shard_bytes() -> list[bytes]:
    """Shards of records whose first 8 bytes hold their index across all shards."""
    out, first = [], 0
    for count in SHARDS:
        data = np.zeros((count, RECORD), dtype=np.uint8)
        data[:, :8] = np.arange(first, first + count, dtype="<u8").view(np.uint8).reshape(-1, 8)
        out.append(data.tobytes())
        first += count
    return out


def options(s3_bucket) -> dict[str, str]:
    # Given to the source rather than left to the environment: a fork server
    # keeps the environment it started with, which may be an earlier test's.
    return {
        "endpoint": s3_bucket.endpoint,
        "access_key_id": "testing",
        "secret_access_key": TEST_SECRET,
        "region": "us-east-1",
        "allow_http": "true",
    }


def read_all(source, context: str, batch_size: int | None) -> tuple[np.ndarray, ZEPHYLShuffle]:
    """The indices the records handed out by two workers hold, and the sampler."""
    n = sum(SHARDS)
    sampler = ZEPHYLShuffle(n, 128, seed=5, num_replicas=2, rank=1, window_blocks=2)
    sampler.set_epoch(3)
    dataset = BlockDataset(source, sampler, batch_size=batch_size, tensors=False)
    loader = DataLoader(
        dataset,
        batch_size=None if batch_size else 16,
        num_workers=2,
        multiprocessing_context=context,
        timeout=WAIT,
        collate_fn=None if batch_size else np.stack,
    )
    got = np.concatenate([np.asarray(batch).reshape(-1, RECORD) for batch in loader])
    return got[:, :8].copy().view("<u8").ravel(), sampler


def check_once(seen: np.ndarray, sampler: ZEPHYLShuffle) -> None:
    want = sampler.indices()
    assert len(seen) == len(want) == len(sampler)
    np.testing.assert_array_equal(np.sort(seen), np.sort(want))  # every record once, none other


@pytest.mark.parametrize("context", ["spawn", "forkserver"])
@pytest.mark.parametrize("batch_size", [None, 50])
def test_workers_read_an_s3_glob_once(s3_bucket, context, batch_size):
    for j, data in enumerate(shard_bytes()):
        s3_bucket.put(f"train/part-{j:03d}.bin", data)
    s3_bucket.put("train/readme.txt", b"not a shard")
    source = RecordFile(s3_bucket.url("train/part-*.bin"), record_size=RECORD, storage_options=options(s3_bucket))
    assert len(source) == sum(SHARDS)
    seen, sampler = read_all(source, context, batch_size)
    check_once(seen, sampler)


@pytest.mark.filterwarnings(FORK_WARNING)
@pytest.mark.parametrize("context", ["fork", "spawn", "forkserver"])
def test_workers_read_a_list_of_local_shards_once(tmp_path, context):
    paths = []
    for j, data in enumerate(shard_bytes()):
        path = tmp_path / f"train-{j:05d}.bin"
        path.write_bytes(data)
        paths.append(path)
    source = RecordFile(paths, record_size=RECORD)
    seen, sampler = read_all(source, context, 50)
    check_once(seen, sampler)


@pytest.mark.filterwarnings(FORK_WARNING)
def test_a_forked_worker_over_objects_raises_promptly_naming_forkserver(s3_bucket):
    s3_bucket.put("f/part-0.bin", shard_bytes()[0])
    # Opening the source reads object storage in this process: its client's threads
    # do not survive fork(), so a forked worker cannot read.
    source = RecordFile(s3_bucket.url("f/part-*.bin"), record_size=RECORD)
    sampler = ZEPHYLShuffle(len(source), 128, seed=1)
    loader = DataLoader(
        BlockDataset(source, sampler, batch_size=32),
        batch_size=None,
        num_workers=2,
        multiprocessing_context="fork",
        timeout=WAIT,
    )
    with pytest.raises(RuntimeError, match="multiprocessing_context='forkserver'") as caught:
        list(loader)
    assert "fork" in str(caught.value) and "DataLoader worker" in str(caught.value)
    # The parent's own client is unharmed: it reads on in this process.
    assert len(list(BlockDataset(source, sampler, batch_size=32, tensors=False))) == -(-len(source) // 32)
