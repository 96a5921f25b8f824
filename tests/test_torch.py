"""ZEPHYLShuffle with PyTorch: DataLoader workers under fork and spawn, torchdata's
StatefulDataLoader resuming mid-epoch, and real torch.distributed jobs (gloo on 127.0.0.1): one
stopped mid-epoch and resumed, one killed with SIGKILL and resumed at other world sizes.

Marked torch; they skip without PyTorch. scripts/torch_tests.sh runs them in an environment of
their own that has it.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

WHY = "PyTorch is not installed (scripts/torch_tests.sh installs it and runs these)"
torch = pytest.importorskip("torch", reason=WHY)
from torch.utils.data import DataLoader, Dataset, IterableDataset, get_worker_info  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402

pytestmark = pytest.mark.torch

ROOT = Path(__file__).resolve().parent.parent
JOB = Path(__file__).resolve().parent / "torch_dist_job.py"
CONTEXTS = ["fork", "spawn"]


def epoch_order(epoch, *args, **kwargs):
    sampler = ZEPHYLShuffle(*args, **kwargs)
    sampler.set_epoch(epoch)
    return list(sampler)


class Records(Dataset):
    """A map-style dataset that carries its own order, so workers receive a pickled ZEPHYLShuffle."""

    def __init__(self, n):
        self.order = ZEPHYLShuffle(n, 64, seed=5, window_blocks=2)

    def __len__(self):
        return self.order.dataset_size

    def __getitem__(self, index):
        return index


class Stream(IterableDataset):
    """An iterable dataset: each worker takes its own contiguous part of the share, one window at a time."""

    def __init__(self, n):
        self.order = ZEPHYLShuffle(n, 32, seed=8, window_blocks=3)

    def __iter__(self):
        info = get_worker_info()
        part = self.order.worker_range(info.id, info.num_workers) if info else range(len(self.order))
        for window in self.order.windows(part.start, part.stop):
            yield from window.indices.tolist()


@pytest.mark.parametrize("context", CONTEXTS)
def test_dataloader_with_zephylshuffle_as_sampler(context):
    dataset = Records(1000)
    loader = DataLoader(dataset, sampler=dataset.order, batch_size=32, num_workers=2, multiprocessing_context=context)
    assert len(loader) == 32
    for epoch in (0, 3):
        dataset.order.set_epoch(epoch)
        assert torch.cat(list(loader)).tolist() == epoch_order(epoch, 1000, 64, seed=5, window_blocks=2)


@pytest.mark.parametrize("context", CONTEXTS)
def test_iterable_dataset_split_between_workers(context):
    dataset = Stream(777)
    loader = DataLoader(dataset, batch_size=25, num_workers=2, multiprocessing_context=context)
    seen = torch.cat(list(loader)).tolist()
    assert sorted(seen) == list(range(777))
    # Each worker's indices keep their order: worker 0 has the first half of the epoch.
    order = epoch_order(0, 777, 32, seed=8, window_blocks=3)
    half = set(order[:388])
    assert [i for i in seen if i in half] == order[:388]


# torchdata 0.11 calls a torch function that torch 2.14 deprecates, when it is imported.
@pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning")
@pytest.mark.parametrize("workers", [0, 2])
@pytest.mark.parametrize(
    "config",
    [
        dict(block_size=16),
        dict(block_size=16, window_blocks=3, num_replicas=3, rank=2),
        dict(block_size=5, num_replicas=2, rank=1, drop_last=True),
    ],
)
def test_stateful_dataloader_resumes_mid_epoch(workers, config):
    """torchdata's StatefulDataLoader saves the sampler's state_dict with its own; a new loader over a new
    sampler that loads it delivers exactly the rest of the epoch, whatever its workers had prefetched."""
    stateful = pytest.importorskip("torchdata.stateful_dataloader", reason="torchdata is not installed")
    n, epoch = 1001, 2

    def loader_over(sampler):
        return stateful.StatefulDataLoader(range(n), sampler=sampler, batch_size=8, num_workers=workers)

    sampler = ZEPHYLShuffle(n, seed=3, **config)
    sampler.set_epoch(epoch)
    full = epoch_order(epoch, n, seed=3, **config)
    loader = loader_over(sampler)
    batches = iter(loader)
    seen = torch.cat([next(batches) for _ in range(7)]).tolist()
    state = loader.state_dict()
    assert sampler_states(state) == [sampler.state_dict(consumed=56)]  # the loader resumes through the sampler
    del batches, loader  # the job stops here
    resumed = loader_over(ZEPHYLShuffle(n, seed=3, **config))
    resumed.load_state_dict(state)
    rest = torch.cat(list(resumed)).tolist()
    assert seen == full[:56] and seen + rest == full


@pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning")
@pytest.mark.parametrize("workers", [0, 2])
def test_stateful_dataloader_resumes_at_another_world_size(workers):
    """A loader's state saved by rank 0 of 3 resumes every rank of a job of 2: their shares are the
    rest of the epoch, cut anew."""
    stateful = pytest.importorskip("torchdata.stateful_dataloader", reason="torchdata is not installed")
    n, config = 1001, dict(block_size=16, seed=3, window_blocks=3)
    old = [ZEPHYLShuffle(n, **config, num_replicas=3, rank=r) for r in range(3)]
    loader = stateful.StatefulDataLoader(range(n), sampler=old[0], batch_size=8, num_workers=workers)
    batches = iter(loader)
    seen = torch.cat([next(batches) for _ in range(5)]).tolist()
    state = loader.state_dict()
    del batches, loader
    rest = []
    for rank in range(2):
        resumed = stateful.StatefulDataLoader(range(n), sampler=ZEPHYLShuffle(n, **config, num_replicas=2, rank=rank),
                                              batch_size=8, num_workers=workers)  # fmt: skip
        resumed.load_state_dict(state)
        rest += torch.cat(list(resumed)).tolist()
    shares = [list(sampler) for sampler in old]
    remaining = [i for share in shares for i in share[40:]]  # each old rank's share from position 40 on
    assert seen == shares[0][:40] and rest == remaining  # 3 x 294 left: 2 shares of 441, no padding


def sampler_states(state):
    """The ZEPHYLShuffle states inside a loader's state."""
    if isinstance(state, dict) and "yielded" in state and "window_blocks" in state:
        return [state]
    children = state.values() if isinstance(state, dict) else []
    return [found for child in children for found in sampler_states(child)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(phase, out):
    port = free_port()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
    procs = [
        subprocess.Popen([sys.executable, str(JOB), str(rank), str(port), phase, str(out)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for rank in range(2)
    ]  # fmt: skip
    try:
        logs = [p.communicate(timeout=300)[0] for p in procs]
    finally:
        for p in procs:  # a failed rank leaves the other waiting for it
            p.kill()
    assert [p.returncode for p in procs] == [0, 0], "\n".join(logs)
    return [json.loads((out / f"{phase}-{rank}.json").read_text()) for rank in range(2)]


def test_distributed_job_shares_steps_and_resume(tmp_path):
    from torch_dist_job import BATCH, BLOCK, SEED, STOP_STEPS, N

    full = run_job("full", tmp_path)
    assert full[0]["length"] == full[1]["length"] == 502  # ceil(1003 / 2)
    for epoch in (0, 1):
        order = epoch_order(epoch, N, BLOCK, SEED)
        shares = [rank[f"epoch{epoch}"] for rank in full]
        assert shares[0] + shares[1] == order + order[:1]  # padded by wrapping to the start
        assert full[0][f"steps{epoch}"] == full[1][f"steps{epoch}"] == 32

    stopped = run_job("stop", tmp_path)
    resumed = run_job("resume", tmp_path)
    for rank in range(2):
        before, after = stopped[rank], resumed[rank]
        assert len(before["seen"]) == STOP_STEPS * BATCH
        assert before["state"]["yielded"] == STOP_STEPS * BATCH <= before["drawn"]  # the workers drew ahead
        assert before["seen"] + after["seen"] == full[rank]["epoch1"]
    assert resumed[0]["steps"] == resumed[1]["steps"] == 32 - STOP_STEPS


def run_killed(world_size, out, kill_at):
    """One run of the elastic job: killed with SIGKILL (its workers too) once rank 0 has checkpointed at
    `kill_at` steps of the run or more, and the checkpoint it left; with kill_at None, run to the end."""
    run = len(list(out.glob("start-*-0.json")))
    port = free_port()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
    procs = [
        subprocess.Popen([sys.executable, str(JOB), str(rank), str(port), "elastic", str(out), str(world_size),
                          str(kill_at or 10**9)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, start_new_session=True)
        for rank in range(world_size)
    ]  # fmt: skip
    try:
        if kill_at is None:
            logs = [p.communicate(timeout=300)[0] for p in procs]
            assert [p.returncode for p in procs] == [0] * world_size, "\n".join(logs)
            return None
        checkpoint, deadline = out / "checkpoint.json", time.monotonic() + 300
        while not (checkpoint.exists() and json.loads(checkpoint.read_text())["run"] == run
                   and json.loads(checkpoint.read_text())["steps"] >= kill_at):  # fmt: skip
            assert all(p.poll() is None for p in procs), "\n".join(p.communicate()[0] for p in procs)
            assert time.monotonic() < deadline
            time.sleep(0.02)
        for p in procs:
            os.killpg(p.pid, signal.SIGKILL)  # not a clean exit: nothing more is saved
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    assert [p.returncode for p in procs] == [-signal.SIGKILL] * world_size
    return json.loads((out / "checkpoint.json").read_text())


def test_killed_job_resumes_at_three_then_one_rank_with_every_sample_once(tmp_path):
    from torch_dist_job import BATCH, BLOCK, SEED, N

    checkpoints = [
        run_killed(2, tmp_path, kill_at=6),
        run_killed(3, tmp_path, kill_at=4),
        run_killed(1, tmp_path, None),
    ]
    trained = []
    for run, (world, checkpoint) in enumerate(zip((2, 3, 1), checkpoints, strict=True)):
        starts = [json.loads((tmp_path / f"start-{run}-{r}.json").read_text()) for r in range(world)]
        logs = [[json.loads(line) for line in (tmp_path / f"log-{run}-{r}.jsonl").read_text().splitlines()]
                for r in range(world)]  # fmt: skip
        # Every rank of a run has a share of the same length, so the same steps, and was at the same step
        # when killed (a rank logs its batch just before the step's all-reduce, so one more at most).
        assert len({s["length"] for s in starts}) == 1 and max(map(len, logs)) - min(map(len, logs)) <= 1
        assert starts[0]["resumed_at"] == 0  # each restart changed the world size: a new share from its start
        steps = checkpoint["steps"] if checkpoint else len(logs[0])
        assert steps <= len(logs[0])
        if checkpoint:
            assert checkpoint["sampler"]["yielded"] == sum(len(batch) for batch in logs[0][:steps])
        else:
            assert steps == -(-starts[0]["length"] // BATCH)
        trained += [i for log in logs for batch in log[:steps] for i in batch]
    assert checkpoints[1]["sampler"]["resharded"] == [[2, checkpoints[0]["sampler"]["yielded"]]]
    # Trained up to each run's last checkpoint, and in the final run: the epoch exactly once, and the
    # padding: the 2-rank split wraps 1 sample onto the epoch's start, the 3-rank cut of what remained
    # wraps onto the start of that remainder.
    order = ZEPHYLShuffle(N, BLOCK, SEED)
    order.set_epoch(1)
    order = list(order)
    length0, cut0 = -(-N // 2), checkpoints[0]["sampler"]["yielded"]
    padded = order + order[: 2 * length0 - N]
    remaining = [i for r in range(2) for i in padded[r * length0 + cut0 : (r + 1) * length0]]
    expected = padded + remaining[: 3 * -(-len(remaining) // 3) - len(remaining)]
    assert set(trained) == set(range(N)) and sorted(trained) == sorted(expected)
