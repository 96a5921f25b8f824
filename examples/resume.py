"""Resume an interrupted epoch from the samples the training loop actually used.

A data loader draws indices ahead of the training step (DataLoader workers
prefetch batches), so when a job checkpoints, its sampler has handed out more
indices than were trained on. This loop imitates such a loader, checkpoints in
the middle of epoch 1 with `state_dict(consumed=...)`, dies, and resumes in a
new process-like restart: every sample of the epoch is trained on exactly once.
"""

import collections
import itertools
import json
from collections.abc import Iterator

from zephyl import ZEPHYLShuffle

N, BATCH, PREFETCH, EPOCHS = 10_000, 32, 4, 2


def prefetching_loader(sampler: ZEPHYLShuffle) -> Iterator[list[int]]:
    """Batches of the sampler's indices, drawn PREFETCH batches ahead of the consumer."""
    indices = iter(sampler)
    queue: collections.deque[list[int]] = collections.deque()
    while True:
        while len(queue) <= PREFETCH and (batch := list(itertools.islice(indices, BATCH))):
            queue.append(batch)
        if not queue:
            return
        yield queue.popleft()


def run(sampler: ZEPHYLShuffle, trained: dict[int, list[int]], stop_after: int | None = None) -> str | None:
    """Train from the sampler's epoch on; with stop_after, checkpoint after that many steps of epoch 1 and stop."""
    for epoch in range(sampler.epoch, EPOCHS):
        sampler.set_epoch(epoch)  # after a resume, the same epoch keeps the resumed position
        consumed = sampler.state_dict()["yielded"]
        for batch in prefetching_loader(sampler):
            trained.setdefault(epoch, []).extend(batch)  # the training step
            consumed += len(batch)
            if epoch == 1 and consumed == stop_after:
                drawn = sampler.state_dict()["yielded"]
                print(f"checkpoint in epoch {epoch}: trained on {consumed} samples, the loader had drawn {drawn}")
                return json.dumps(sampler.state_dict(consumed=consumed))
    return None


trained: dict[int, list[int]] = {}
checkpoint = run(ZEPHYLShuffle(N, block_size=256, seed=1), trained, stop_after=100 * BATCH)
assert checkpoint is not None  # ... and the job dies here

resumed = ZEPHYLShuffle(N, block_size=256, seed=1)
resumed.load_state_dict(json.loads(checkpoint))
print(f"resuming at epoch {resumed.epoch}, position {resumed.state_dict()['yielded']}")
run(resumed, trained)

for epoch in range(EPOCHS):
    assert sorted(trained[epoch]) == list(range(N)), epoch  # every sample exactly once per epoch
print(f"{EPOCHS} epochs of {N} samples, each sample trained on once per epoch")
