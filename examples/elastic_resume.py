"""Elastic resume: a job that loses ranks mid-epoch goes on with fewer, every sample trained once.

A job of 4 ranks trains epoch 3 in lockstep and checkpoints every 10 steps.
It dies after step 45 (the 5 steps since the checkpoint at step 40 are
lost), restarts on 3 ranks from that checkpoint, dies again after 33 steps,
and finishes on 2 ranks. The checkpoint is one rank's `state_dict()` as
JSON, a few dozen bytes whatever the dataset's size. In the end the samples
trained up to each run's last checkpoint, with the final run's, are the
epoch exactly once, apart from the padding that makes every rank's share the
same length.

    python examples/elastic_resume.py
"""

import json
from collections import Counter

from zephyl import ZEPHYLShuffle

N, BLOCK, SEED, BATCH, EPOCH = 10_000, 64, 42, 32, 3
EVERY = 10  # steps between checkpoints


def run(world_size: int, checkpoint: str | None, dies_after: int | None) -> tuple[list[int], str | None, int]:
    """One run of the job, all ranks in lockstep: the samples trained up to its last checkpoint (all of
    them if it finishes), that checkpoint, and the length of each rank's share."""
    samplers = [ZEPHYLShuffle(N, BLOCK, SEED, num_replicas=world_size, rank=r) for r in range(world_size)]
    for sampler in samplers:
        if checkpoint is not None:
            sampler.load_state_dict(json.loads(checkpoint))  # from any world size
        sampler.set_epoch(EPOCH)
    consumed = samplers[0].state_dict()["yielded"]  # 0 after a change of world size
    trained: list[int] = []
    kept: list[int] = []
    for step, batches in enumerate(zip(*(s.batches(BATCH, consumed) for s in samplers), strict=True), 1):
        trained += [i for batch in batches for i in batch.tolist()]
        consumed += len(batches[0])
        if step % EVERY == 0:
            checkpoint, kept = json.dumps(samplers[0].state_dict(consumed=consumed)), list(trained)
        if step == dies_after:
            return kept, checkpoint, len(samplers[0])
    return trained, checkpoint, len(samplers[0])


def main() -> None:
    order = ZEPHYLShuffle(N, BLOCK, SEED)
    order.set_epoch(EPOCH)
    everything: list[int] = []
    checkpoint = None
    left, padding = N, 0  # what remains of the epoch when a run starts; samples its shares repeat
    for world_size, dies_after in ((4, 45), (3, 33), (2, None)):
        kept, checkpoint, length = run(world_size, checkpoint, dies_after)
        everything += kept
        padding += world_size * length - left  # equal shares wrap around onto what remained
        if dies_after is not None and checkpoint is not None:
            left = world_size * (length - json.loads(checkpoint)["yielded"])
        print(f"{world_size} ranks, shares of {length}: {len(kept)} samples trained up to the last checkpoint")
    print(f"last checkpoint: {checkpoint}")
    counts = Counter(everything)
    assert set(counts) == set(range(N))  # every sample was trained
    twice = sum(c - 1 for c in counts.values())
    assert twice == padding
    print(f"epoch {EPOCH}: {N} samples, {len(everything)} trained, {twice} of them twice, all padding")


if __name__ == "__main__":
    main()
