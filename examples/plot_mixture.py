"""Draw the proportions of each dataset in consecutive batches of a mixture, and save the picture.

    python examples/plot_mixture.py OUTPUT.png       (needs matplotlib)
    python examples/plot_mixture.py docs/mixture.png (redraws the picture of docs/mixtures.md)

Three datasets weighted 60:25:15 are drawn in batches of 64, two ways: by ZEPHYLMixture's
schedule, and by the usual way of drawing a dataset at random by weight for every sample
(numpy's `choice` with p=weights). Top: the fraction of each batch that comes from each
dataset, for 150 consecutive batches; dashed lines are the weights. Bottom: over the first
100,000 samples, how far each dataset's count has drifted from its weighted share.
"""

import sys
from pathlib import Path

import numpy as np

from zephyl import ZEPHYLMixture

if len(sys.argv) != 2:
    sys.exit(f"usage: python {sys.argv[0]} OUTPUT.png  (docs/mixture.png is the docs' picture)")
output = Path(sys.argv[1])

try:
    import matplotlib
except ImportError:
    sys.exit("matplotlib is not installed; pip install matplotlib (or the plot extra: pip install '.[plot]')")
matplotlib.use("Agg")  # draw to a file; no display needed
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

NAMES, SIZES, WEIGHTS = ["web", "code", "books"], [1_000_000, 200_000, 30_000], [0.60, 0.25, 0.15]
BATCH, BATCHES, STREAM = 64, 150, 100_000
COLOURS = ["tab:blue", "tab:orange", "tab:green"]

mixture = ZEPHYLMixture(SIZES, WEIGHTS, num_samples=STREAM, seed=1)
scheduled = mixture.dataset_of(mixture.indices())
random = np.random.default_rng(1).choice(3, size=STREAM, p=WEIGHTS)

fig, axes = plt.subplots(2, 2, figsize=(11, 6.4), sharex="row", sharey="row", constrained_layout=True)
columns = [(scheduled, "ZEPHYLMixture: the schedule"), (random, "a dataset drawn at random by weight per sample")]
for column, (stream, title) in enumerate(columns):
    top, bottom = axes[0, column], axes[1, column]
    per_batch = stream[: BATCH * BATCHES].reshape(BATCHES, BATCH)
    counts = np.cumsum(np.eye(3, dtype=np.int64)[stream], axis=0)
    p = np.arange(1, STREAM + 1)
    for k, (name, weight, colour) in enumerate(zip(NAMES, WEIGHTS, COLOURS, strict=True)):
        top.plot(
            np.arange(BATCHES), (per_batch == k).mean(axis=1), color=colour, lw=1.2, label=f"{name} ({weight:.0%})"
        )
        top.axhline(weight, color=colour, ls="--", lw=0.8)
        bottom.plot(p, counts[:, k] - p * weight, color=colour, lw=1.0, label=name)
    top.set_title(title, fontsize=11)
    top.set_xlabel(f"batch number (batches of {BATCH} consecutive samples)")
    bottom.set_xlabel("samples drawn")
    bottom.axhline(0, color="black", lw=0.6)
    bottom.set_xscale("log")
axes[0, 0].set_ylabel("fraction of the batch")
axes[0, 0].set_ylim(0, 0.9)
axes[1, 0].set_ylabel("count drawn - weight x samples")
axes[0, 0].legend(loc="upper right", fontsize=9, ncol=3)
fig.suptitle("Three datasets mixed 60:25:15", fontsize=12)
fig.savefig(output, dpi=110)
print(f"saved {output}")
