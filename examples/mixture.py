"""Mix three datasets 60:25:15 with ZEPHYLMixture, check the proportions, and resume mid-epoch.

    python examples/mixture.py

Three datasets of different sizes (web text, code, books) are drawn as one
stream: every prefix of it holds each dataset within one draw of its weighted
share. The small "books" dataset is repeated (in a new order each time it has
been shown whole); the large "web" one is drawn from partly in each epoch.
"""

import json

import numpy as np

from zephyl import ZEPHYLMixture

SIZES = {"web": 1_000_000, "code": 200_000, "books": 30_000}
WEIGHTS = [0.60, 0.25, 0.15]
EPOCH = 100_000  # positions of the stream per epoch

mixture = ZEPHYLMixture(list(SIZES.values()), WEIGHTS, num_samples=EPOCH, seed=7)
print(mixture)
print("indices start at", dict(zip(SIZES, mixture.offsets, strict=False)), "| period shares:", mixture.shares)

# Each batch of 20 holds exactly 12 web, 5 code and 3 books records (the period is 20 positions).
for batch in mixture.batches(20, 0, 60):
    print("batch by dataset:", np.bincount(mixture.dataset_of(batch), minlength=3).tolist())

# Every prefix of the stream is within one draw of its share, for every dataset.
order = mixture.indices()
counts = np.cumsum(np.eye(3, dtype=np.int64)[mixture.dataset_of(order)], axis=0)
expected = np.arange(1, EPOCH + 1)[:, None] * np.array(WEIGHTS)
print(f"largest deviation from the weighted share over {EPOCH} prefixes: {np.abs(counts - expected).max():.3f}")
assert np.abs(counts - expected).max() <= 1

# Epochs 0 and 1 draw 15,000 books each: together they show each of the 30,000 books once.
mixture.set_epoch(1)
stream = np.concatenate([order, mixture.indices()])
books = stream[mixture.dataset_of(stream) == 2]
assert len(books) == 30_000 and len(np.unique(books)) == 30_000

# Stop part-way through epoch 3, save the state as JSON, and resume in a fresh sampler.
mixture.set_epoch(3)
it = iter(mixture)
seen = [next(it) for _ in range(12_345)]
state = json.dumps(mixture.state_dict())
resumed = ZEPHYLMixture(list(SIZES.values()), WEIGHTS, num_samples=EPOCH, seed=7)
resumed.load_state_dict(json.loads(state))
rest = list(resumed)
assert seen + rest == mixture.indices().tolist()
print(f"resumed at position {len(seen)} of epoch 3 from a state of {len(state)} bytes; {len(rest)} to go")
