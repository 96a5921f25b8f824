"""One rank of the two-process torch.distributed (gloo) job that tests/test_torch.py starts.

    python tests/torch_dist_job.py RANK PORT PHASE OUT_DIR

Each rank trains over a DataLoader driven by ZEPHYLShuffle, all-reducing a
tensor every step as data-parallel training does (so unequal step counts
would hang the job), and writes what it saw to OUT_DIR/PHASE-RANK.json.

- full: epochs 0 and 1 from the start.
- stop: epoch 1 up to STOP_STEPS steps, then saves the sampler's state with
  the number of samples actually trained on (the loader's workers have drawn
  more by then) and exits, as a job killed after a checkpoint would.
- resume: loads that state, calls set_epoch(1) as the usual loop does, and
  trains to the end of the epoch.
"""

import json
import sys
from pathlib import Path

import torch
import torch.distributed as dist
from torch.utils.data import DataLoader

from zephyl import ZEPHYLShuffle

N, BLOCK, BATCH, SEED, STOP_STEPS = 1003, 32, 16, 7, 10


def train(loader: DataLoader[int], max_steps: int | None = None) -> tuple[list[int], int]:
    seen: list[int] = []
    steps = 0
    for batch in loader:
        if steps == max_steps:
            break
        grad = torch.ones(1)
        dist.all_reduce(grad)  # every rank must reach every step
        assert grad.item() == dist.get_world_size()
        seen += batch.tolist()
        steps += 1
    return seen, steps


def main() -> None:
    rank, port, phase, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], Path(sys.argv[4])
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=2)
    sampler = ZEPHYLShuffle(N, BLOCK, SEED, num_replicas=dist.get_world_size(), rank=dist.get_rank())
    loader = DataLoader(range(N), sampler=sampler, batch_size=BATCH, num_workers=2)
    report: dict[str, object] = {"length": len(sampler)}
    if phase == "full":
        for epoch in (0, 1):
            sampler.set_epoch(epoch)
            report[f"epoch{epoch}"], report[f"steps{epoch}"] = train(loader)
    elif phase == "stop":
        sampler.set_epoch(1)
        report["seen"], steps = train(loader, STOP_STEPS)
        report["drawn"] = sampler.state_dict()["yielded"]
        report["state"] = sampler.state_dict(consumed=steps * BATCH)
    elif phase == "resume":
        saved = json.loads((out / f"stop-{rank}.json").read_text())
        sampler.load_state_dict(saved["state"])
        for epoch in (1,):
            sampler.set_epoch(epoch)
            report["seen"], report["steps"] = train(loader)
    else:
        raise SystemExit(f"unknown phase {phase!r}")
    (out / f"{phase}-{rank}.json").write_text(json.dumps(report))
    dist.barrier()
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
