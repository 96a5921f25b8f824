"""zephyl.torch.BlockDataset under torch's DataLoader: two workers, fork and spawn.

Marked torch; they skip without PyTorch. scripts/torch_tests.sh runs them in an environment of
their own that has it.
"""

import io

import numpy as np
import pytest

WHY = "PyTorch is not installed (scripts/torch_tests.sh installs it and runs these)"
torch = pytest.importorskip("torch", reason=WHY)
from torch.utils.data import DataLoader  # noqa: E402

from zephyl import ZEPHYLMixture, ZEPHYLShuffle  # noqa: E402
from zephyl.storage import NpyFile, RecordFile  # noqa: E402
from zephyl.torch import BlockDataset, remaining  # noqa: E402

# Three workers on a machine of two processors is what the tests mean to do.
pytestmark = [pytest.mark.torch, pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning")]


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


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_two_workers_read_blocks_of_unequal_sizes(rows, context):
    """The sampler's starts go to each worker with it (the state keeps only their fingerprint)."""
    source, array = rows
    starts = [0, 1, 90, 91, 700, 1300, 1301, 2950]
    sampler = ZEPHYLShuffle(len(source), seed=7, blocks=starts, num_replicas=2, rank=1, window_blocks=2)
    sampler.set_epoch(3)
    dataset = BlockDataset(source, sampler, batch_size=64)
    got = torch.cat(list(DataLoader(dataset, batch_size=None, num_workers=2, multiprocessing_context=context)))
    want = array[sampler.indices().astype(np.int64)]
    np.testing.assert_array_equal(np.sort(got.numpy(), axis=0), np.sort(want, axis=0))
    parts = [want[: 64 * 12], want[64 * 12 :]]  # each worker's part, in the sampler's order
    for part in parts:
        keep = np.isin(got.numpy()[:, 0], part[:, 0])
        np.testing.assert_array_equal(got.numpy()[keep], part)
    assert dataset.state_dict()["sampler"]["blocks"] == sampler.state_dict()["blocks"]


def test_two_workers_read_a_mixture_of_three_files(tmp_path):
    sizes = [900, 250, 70]
    array = np.arange(sum(sizes) * 4, dtype=np.float32).reshape(-1, 4)
    sources = []
    for k, (lo, hi) in enumerate([(0, 900), (900, 1150), (1150, 1220)]):
        np.save(tmp_path / f"{k}.npy", array[lo:hi])
        sources.append(NpyFile(tmp_path / f"{k}.npy"))
    sampler = ZEPHYLMixture(sizes, [0.6, 0.25, 0.15], block_size=50, seed=7, num_samples=1000, num_replicas=2, rank=1)
    sampler.set_epoch(2)
    loader = DataLoader(BlockDataset(sources, sampler, batch_size=20), batch_size=None, num_workers=2)
    got = torch.cat(list(loader)).numpy()
    want = array[sampler.indices().astype(np.int64)]
    assert len(got) == len(want) == 500

    # Each worker reads a contiguous part of the share in the mixture's order, in batches of 20,
    # and the DataLoader takes the workers' batches in turn.
    def interleaved(cut):
        first, second = np.split(want[:cut], cut // 20), np.split(want[cut:], (500 - cut) // 20)
        turns = [b for pair in zip(first, second, strict=False) for b in pair]
        rest = first[len(second) :] + second[len(first) :]
        return np.concatenate(turns + rest)

    assert any(np.array_equal(got, interleaved(cut)) for cut in range(20, 500, 20))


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
def test_worker_batches_cross_in_reused_slots_never_overwritten_while_held(rows, context):
    """Workers send batches as slots of shared memory that they reuse once the training loop lets go
    of them: a batch kept whole, or only through a view of it, holds its records to the end, memory
    follows what is held, and nothing of the workers' stays mapped after the epoch."""
    import zephyl.torch

    source, array = rows
    sampler = ZEPHYLShuffle(len(source), 100, 7)
    loader = DataLoader(
        BlockDataset(source, sampler, batch_size=16), batch_size=None, num_workers=2, multiprocessing_context=context
    )
    kept, copies, addresses = {}, [], set()
    for i, batch in enumerate(loader):
        copies.append(batch.clone())
        if i < 60:  # each dropped at once: the workers go round a few slots
            addresses.add(batch.data_ptr())
        elif i % 5 == 0:
            kept[i] = batch if i % 10 else batch[1::2]  # whole, or only a view of it
        del batch
    del loader
    assert len(addresses) <= 2 * 2 * 4  # per worker, two segments at most
    for i, batch in kept.items():
        assert torch.equal(batch, copies[i] if i % 10 else copies[i][1::2])
    got = torch.cat(copies).numpy()
    np.testing.assert_array_equal(np.sort(got, axis=0), np.sort(array, axis=0))
    assert not zephyl.torch._segments
    # An epoch left half way never sends its last batch: its segments go when the next one begins.
    dataset = BlockDataset(source, sampler, batch_size=16)
    left = iter(DataLoader(dataset, batch_size=None, num_workers=2, multiprocessing_context=context))
    next(left)
    del left
    assert zephyl.torch._segments
    assert len(list(DataLoader(dataset, batch_size=None, num_workers=2))) == len(dataset)
    assert not zephyl.torch._segments


def view_first(batch):
    assert isinstance(batch, torch.Tensor)
    batch *= 2
    return {"view": batch[:, :2], "whole": batch}


def whole_first(batch):
    batch *= 2
    saved = io.BytesIO()
    torch.save(batch, saved)  # anything but the DataLoader's queue pickles it as a plain tensor
    assert torch.equal(torch.load(io.BytesIO(saved.getvalue())), batch)
    return {"whole": batch, "view": batch[:, :2]}


@pytest.mark.parametrize("collate", [view_first, whole_first])
def test_worker_transforms_see_tensors_and_views_of_slots_stay_intact(rows, collate):
    """A collate_fn in the worker gets a tensor it may change in place, and what it returns, a view of
    the slot among it (which torch moves into memory of its own to send it), reaches the training
    process intact."""
    source, array = rows
    sampler = ZEPHYLShuffle(len(source), 100, 7)
    loader = DataLoader(
        BlockDataset(source, sampler, batch_size=64), batch_size=None, num_workers=2, collate_fn=collate
    )
    got = list(loader)
    assert all(type(item["view"]) is torch.Tensor and type(item["whole"]) is torch.Tensor for item in got)
    whole = torch.cat([item["whole"] for item in got]).numpy()
    np.testing.assert_array_equal(np.sort(whole, axis=0), np.sort(array * 2, axis=0))
    for item in got:
        assert torch.equal(item["view"], item["whole"][:, :2])


# -- resuming with workers: torchdata's StatefulDataLoader saves BlockDataset's state in each worker --


class Logged:
    """A source of int64 records (record i holds i and -i) that appends each read's range to a
    file, so that the reads of worker processes are seen too."""

    def __init__(self, n, log):
        self.n, self.log = n, str(log)

    def __len__(self):
        return self.n

    def read(self, start, count):
        with open(self.log, "a") as f:
            f.write(f"{start} {count}\n")
        first = np.arange(start, start + count, dtype=np.int64)
        return np.stack([first, -first], axis=1)

    def reads(self):
        try:
            with open(self.log) as f:
                return [tuple(map(int, line.split())) for line in f]
        finally:
            open(self.log, "w").close()


def stateful():
    return pytest.importorskip("torchdata.stateful_dataloader", reason="torchdata is not installed")


def records(batches):
    """The record numbers of a list of batches (or of records)."""
    return [int(r) for b in batches for r in torch.as_tensor(b).reshape(-1, 2)[:, 0]]


def make(n, log, workers, *, batch_size=64, rank=0, replicas=1, epoch=1, drop_last=False, **kwargs):
    sampler = ZEPHYLShuffle(n, 50, 11, num_replicas=replicas, rank=rank, drop_last=drop_last, window_blocks=2)
    sampler.set_epoch(epoch)
    dataset = BlockDataset(Logged(n, log), sampler, batch_size=batch_size)
    loader = stateful().StatefulDataLoader(
        dataset, batch_size=None if batch_size else 16, num_workers=workers, **kwargs
    )
    return sampler, dataset, loader


def take(loader, k):
    it = iter(loader)
    got = [next(it) for _ in range(k)]
    return got, loader.state_dict()


def no_fast_forward(caplog):
    assert not [r for r in caplog.records if "fast-forward" in r.getMessage()]


@pytest.mark.parametrize(
    ("workers", "where", "context"),
    [(w, where, None) for w in (0, 2, 3) for where in ("start", "first", "middle", "last")] + [(2, "middle", "spawn")],
)
def test_stateful_loader_resumes_with_workers_exactly_without_reading_what_was_consumed(
    tmp_path, caplog, workers, context, where
):
    """Saved after k batches and restored into a new loader with the same workers, the rest comes out
    exactly as the uninterrupted run has it, each record once, and the blocks read are only those of
    the rest: nothing is replayed."""
    n, log = 2000, tmp_path / "reads"
    options = {"multiprocessing_context": context} if context else {}
    sampler, _, loader = make(n, log, workers, **options)
    full = list(loader)
    share = len(full)
    k = {"start": 0, "first": 1, "middle": share // 2, "last": share}[where]
    Logged(n, log).reads()
    _, _, loader = make(n, log, workers, **options)
    first, state = take(loader, k)
    del loader
    Logged(n, log).reads()
    _, _, resumed = make(n, log, workers, **options)
    resumed.load_state_dict(state)
    rest = list(resumed)
    assert records(first + rest) == records(full)
    assert sorted(records(first + rest)) == sorted(sampler.indices().tolist())
    # Every block read holds a record of the rest.
    wanted = {i // 50 for i in records(rest)}
    assert {start // 50 for start, _ in Logged(n, log).reads()} == wanted
    no_fast_forward(caplog)


def test_records_resume_in_the_main_process_and_the_sampler_follows(tmp_path, caplog):
    """Without workers and with records batched by the loader, the sampler still counts what was handed out."""
    n, log = 700, tmp_path / "reads"
    sampler, _, loader = make(n, log, 0, batch_size=None)
    full = list(loader)
    _, _, loader = make(n, log, 0, batch_size=None)
    first, state = take(loader, 5)
    _, dataset, resumed = make(n, log, 0, batch_size=None)
    resumed.load_state_dict(state)
    it = iter(resumed)
    rest = [next(it)]
    assert dataset.sampler.state_dict()["yielded"] == 6 * 16
    rest += list(it)
    assert records(first + rest) == records(full)
    no_fast_forward(caplog)


@pytest.mark.parametrize("workers", [0, 2])
def test_restoring_the_sampler_state_too_skips_nothing(tmp_path, workers):
    """The loader's state is the one source of truth: a user who also restores the sampler's own
    state_dict() (as a plain loop would) gets the rest of the epoch once, not half of it skipped twice."""
    n, log = 2000, tmp_path / "reads"
    sampler, _, loader = make(n, log, workers)
    full = list(loader)
    _, _, loader = make(n, log, workers)
    first, state = take(loader, len(full) // 2)
    sampler_state = loader.dataset.sampler.state_dict()
    resumed_sampler, _, resumed = make(n, log, workers)
    resumed_sampler.load_state_dict(sampler_state)
    resumed.load_state_dict(state)
    resumed_sampler.set_epoch(1)  # the loop's set_epoch after restoring keeps the position
    rest = list(resumed)
    assert records(first + rest) == records(full)


def test_loader_states_refused_where_they_do_not_fit(tmp_path):
    n, log = 2000, tmp_path / "reads"
    _, _, loader = make(n, log, 2)
    _, state = take(loader, 3)
    _, _, other = make(n, log, 3)
    other.load_state_dict(state)
    with pytest.raises(ValueError, match=r"worker \d of 2, and is loaded into worker \d of 3.*remaining"):
        list(other)
    worker_state = state["_snapshot"]["_worker_snapshots"]["worker_0"]["dataset_state"]
    _, dataset, _ = make(n, log, 0, replicas=2)
    with pytest.raises(ValueError, match="world size of 1.*remaining"):
        dataset.load_state_dict(worker_state)
    _, dataset, _ = make(n, log, 0, batch_size=32)
    with pytest.raises(ValueError, match="batch_size=64"):
        dataset.load_state_dict(worker_state)
    _, dataset, single = make(n, log, 0)
    dataset.load_state_dict(worker_state)  # worker 0 of 2, loaded into a loader without workers
    with pytest.raises(ValueError, match="worker 0 of 2.*remaining"):
        list(single)
    _, dataset, _ = make(n, log, 0)
    with pytest.raises(ValueError, match="StatefulDataLoader state"):
        dataset.load_state_dict(state)
    for bad, match in [
        ({**worker_state, "position": -1}, "position must be at least"),
        ({**worker_state, "kind": "other"}, "kind must be"),
        ({k: v for k, v in worker_state.items() if k != "stop"}, "missing keys"),
        ({**worker_state, "sampler": {**worker_state["sampler"], "seed": 12}}, "another configuration"),
        ({**worker_state, "stop": worker_state["stop"] - 1}, "is not worker 0's part"),
        ({**worker_state, "sampler": {**worker_state["sampler"], "num_replicas": 10**30}}, "sampler's world size"),
        ({"kind": "remaining", "sampler": worker_state["sampler"], "pieces": [[0, 5]]}, "triples"),
        ({"kind": "remaining", "sampler": worker_state["sampler"], "pieces": [[3, 0, 5]]}, "not within"),
    ]:
        before = dataset.state_dict()
        with pytest.raises(ValueError, match=match):
            dataset.load_state_dict(bad)
        assert dataset.state_dict() == before


# -- going on with another number of workers or ranks: remaining() --


def run_job(n, log, replicas, workers, k, state=None, **kwargs):
    """Every rank of a job in lockstep: k batches each (all if k is None), then each rank's loader state."""
    got, states = [], []
    for rank in range(replicas):
        _, dataset, loader = make(n, log, workers, rank=rank, replicas=replicas, **kwargs)
        if state is not None:
            dataset.load_state_dict(state)
        if k is None:
            got += list(loader)
            continue
        batches, saved = take(loader, k)
        got += batches
        states.append(saved)
    return records(got), states


@pytest.mark.parametrize(
    ("before", "after"),
    [((2, 2), (3, 1)), ((3, 0), (2, 3)), ((1, 3), (1, 2)), ((2, 3), (4, 0))],
)
@pytest.mark.parametrize("drop_last", [False, True])
def test_remaining_goes_on_with_other_workers_and_ranks(tmp_path, caplog, before, after, drop_last):
    """The rest of every worker's part of every rank, cut into equal shares for the new world size and
    among the new workers: every record of the epoch once, plus the padding of the new cut."""
    n, log = 2400, tmp_path / "reads"  # a multiple of every world size here: no padding before
    (replicas, workers), (new_replicas, new_workers) = before, after
    consumed, states = run_job(n, log, replicas, workers, 5, drop_last=drop_last)
    plan = remaining(states)
    assert remaining(states[0]) == plan  # the ranks of one step have got equally far
    rest, _ = run_job(n, log, new_replicas, new_workers, None, plan, drop_last=drop_last)
    left = n - len(consumed)
    share = left // new_replicas if drop_last else -(-left // new_replicas)
    assert len(rest) == new_replicas * share
    assert len(set(consumed)) == len(consumed) and not set(consumed) & set(rest)
    if drop_last:
        assert len(set(rest)) == len(rest)
    else:
        assert set(consumed) | set(rest) == set(range(n))
    no_fast_forward(caplog)


def test_a_resumed_job_saves_and_resumes_again(tmp_path):
    """After a change of workers and ranks, the loader's state resumes with the same shape, and
    remaining() of it goes on with yet another: still every record once."""
    n, log = 1800, tmp_path / "reads"
    consumed, states = run_job(n, log, 3, 2, 4)
    plan = remaining(states)
    full, _ = run_job(n, log, 2, 3, None, plan)
    more, states = run_job(n, log, 2, 3, 3, plan)
    rest_per_rank = []
    for rank, state in enumerate(states):  # the same shape: exactly the rest of each rank's order
        _, _, loader = make(n, log, 3, rank=rank, replicas=2)
        loader.load_state_dict(state)
        rest_per_rank += records(list(loader))
    assert sorted(more + rest_per_rank) == sorted(full)
    last, _ = run_job(n, log, 1, 2, None, remaining(states))
    assert sorted(consumed + more + last) == list(range(n))


def test_remaining_refuses_states_of_different_jobs(tmp_path):
    n, log = 2000, tmp_path / "reads"
    _, states = run_job(n, log, 2, 2, 3)
    _, other = run_job(n, log, 2, 2, 3, epoch=2)
    with pytest.raises(ValueError, match="not of one job"):
        remaining([states[0], other[1]])
    with pytest.raises(ValueError, match="one per rank"):
        remaining(states + states)
    _, _, loader = make(n, log, 2, snapshot_every_n_steps=4)
    _, lagging = take(loader, 5)
    with pytest.raises(ValueError, match="snapshot_every_n_steps=1"):
        remaining(lagging)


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


@pytest.mark.parametrize("drop_last", [False, True])
def test_remaining_without_workers_is_the_samplers_elastic_resume(tmp_path, drop_last):
    """With one part a rank, what remains is each rank's share from the same position on: the re-cut
    hands out exactly the order of the sampler's own elastic resume, padding included."""
    n, log = 1000, tmp_path / "reads"
    _, states = run_job(n, log, 3, 0, 2, drop_last=drop_last, batch_size=48)
    plan = remaining(states)
    for rank in range(2):
        sampler = ZEPHYLShuffle(n, 50, 11, num_replicas=2, rank=rank, drop_last=drop_last, window_blocks=2)
        sampler.load_state_dict({**states[0]["dataset_state"]["sampler"], "yielded": 96})
        _, _, loader = make(n, log, 0, batch_size=48, rank=rank, replicas=2, drop_last=drop_last)
        loader.dataset.load_state_dict(plan)
        assert records(list(loader)) == sampler.indices().tolist()
