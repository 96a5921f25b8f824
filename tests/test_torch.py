"""ZEPHYLShuffle with PyTorch: DataLoader workers under fork and spawn, and a real two-process
torch.distributed job (gloo on 127.0.0.1) that is stopped mid-epoch and resumed.

Marked torch; they skip without PyTorch. scripts/torch_tests.sh runs them in an environment of
their own that has it.
"""

import json
import os
import socket
import subprocess
import sys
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(phase, out):
    port = free_port()
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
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
