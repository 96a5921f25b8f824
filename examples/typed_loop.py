"""A typed training loop: checks cleanly with `mypy --strict` against the shipped stubs."""

from collections.abc import Iterator, Sequence

import numpy as np
import numpy.typing as npt

import _zephyl_native as zn


def batches(sampler: zn.Sampler, batch_size: int) -> Iterator[list[int]]:
    """Group one epoch of the sampler's order into lists of indices."""
    batch: list[int] = []
    for index in sampler:
        batch.append(index)
        if len(batch) == batch_size:
            yield batch
            batch = []
    if batch:
        yield batch


def epoch_slice(sampler: zn.Sampler, start: int, count: int) -> npt.NDArray[np.uint64]:
    """Positions [start, start + count) of the sampler's current epoch, as one array."""
    epoch_seed = zn.SplitMix64.hash(sampler.epoch(), sampler.seed())
    return zn.get_shuffled_indices(epoch_seed, len(sampler), sampler.block_size(), start, count)


def train(dataset: Sequence[str], epochs: int) -> dict[str, int]:
    seen: dict[str, int] = {}
    sampler = zn.Sampler(len(dataset), block_size=8, seed=1234)
    for epoch in range(epochs):
        sampler.set_epoch(epoch)
        for batch in batches(sampler, batch_size=10):
            for index in batch:
                seen[dataset[index]] = seen.get(dataset[index], 0) + 1
        # The batch function and the sampler agree on the epoch's order.
        tail = epoch_slice(sampler, len(dataset) - 5, 5)
        assert tail.tolist() == [sampler[p] for p in range(len(dataset) - 5, len(dataset))]
    return seen


if __name__ == "__main__":
    records = [f"record-{i:03d}" for i in range(50)]
    counts = train(records, epochs=3)
    assert counts == {record: 3 for record in records}  # every record once per epoch
    print(f"3 epochs over {len(records)} records, each seen {set(counts.values())} times")
