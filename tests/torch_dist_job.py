"""One rank of the torch.distributed (gloo) jobs that tests/test_torch.py starts.

    python tests/torch_dist_job.py RANK PORT PHASE OUT_DIR [WORLD_SIZE KILL_AT]

Each rank trains over a DataLoader driven by ZEPHYLShuffle, all-reducing a
tensor every step as data-parallel training does (so unequal step counts
would hang the job), and writes what it saw to OUT_DIR/PHASE-RANK.json.

- full: epochs 0 and 1 from the start.
- stop: epoch 1 up to STOP_STEPS steps, then saves the sampler's state with
  the number of samples actually trained on (the loader's workers have drawn
  more by then) and exits, as a job killed after a checkpoint would.
- resume: loads that state, calls set_epoch(1) as the usual loop does, and
  trains to the end of the epoch.
- elastic: one run of a job of WORLD_SIZE ranks that is killed and restarted,
  maybe at another size. It resumes epoch 1 from OUT_DIR/checkpoint.json if
  there is one, logs the samples of every step to OUT_DIR/log-RUN-RANK.jsonl
  before the step's all-reduce (so a checkpoint never runs ahead of the
  logs), and rank 0 checkpoints every CHECKPOINT_EVERY steps, atomically.
  After a checkpoint at KILL_AT steps of the run or more, the steps slow
  down, for the test to kill the run with SIGKILL.
"""

import json
import os
import sys
import time
from pathlib import Path

import torch
import torch.distributed as dist
from torch.utils.data import DataLoader

from zephyl import ZEPHYLShuffle

N, BLOCK, BATCH, SEED, STOP_STEPS = 1003, 32, 16, 7, 10
CHECKPOINT_EVERY = 2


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


def elastic(sampler: ZEPHYLShuffle, out: Path, kill_at: int) -> None:
    """Train epoch 1 from the last checkpoint, logging and checkpointing as the docstring says."""
    checkpoint = out / "checkpoint.json"
    run = len(list(out.glob("start-*-0.json"))) if sampler.rank == 0 else None
    # Every rank must name the run alike: rank 0 counts the runs, the others receive it.
    runs = [run]
    dist.broadcast_object_list(runs, src=0)
    run = runs[0]
    if checkpoint.exists():
        sampler.load_state_dict(json.loads(checkpoint.read_text())["sampler"])
    sampler.set_epoch(1)
    consumed = sampler.state_dict()["yielded"]  # 0 after a change of world size
    start = {"length": len(sampler), "resumed_at": consumed, "world": dist.get_world_size()}
    (out / f"start-{run}-{sampler.rank}.json").write_text(json.dumps(start))
    dist.barrier()  # the run is numbered before any rank starts the next one's count
    loader = DataLoader(range(N), sampler=sampler, batch_size=BATCH, num_workers=2)
    steps, slow = 0, False
    with (out / f"log-{run}-{sampler.rank}.jsonl").open("a") as log:
        for batch in loader:
            log.write(json.dumps(batch.tolist()) + "\n")
            log.flush()
            grad = torch.ones(1)
            dist.all_reduce(grad)  # the step: every rank has logged its batch by now
            steps, consumed = steps + 1, consumed + len(batch)
            if sampler.rank == 0 and steps % CHECKPOINT_EVERY == 0:
                state = {"sampler": sampler.state_dict(consumed=consumed), "run": run, "steps": steps}
                (out / "checkpoint.tmp").write_text(json.dumps(state))
                os.replace(out / "checkpoint.tmp", checkpoint)
                slow = slow or steps >= kill_at
            if slow:
                time.sleep(0.2)
    (out / f"done-{run}-{sampler.rank}.json").write_text(json.dumps({"steps": steps}))


def main() -> None:
    rank, port, phase, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], Path(sys.argv[4])
    world_size, kill_at = (int(sys.argv[5]), int(sys.argv[6])) if len(sys.argv) > 5 else (2, 0)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world_size)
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
    elif phase == "elastic":
        elastic(sampler, out, kill_at)
        dist.destroy_process_group()
        return
    else:
        raise SystemExit(f"unknown phase {phase!r}")
    (out / f"{phase}-{rank}.json").write_text(json.dumps(report))
    dist.barrier()
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
