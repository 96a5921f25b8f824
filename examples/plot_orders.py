"""Draw a flat shuffle against the block shuffle of the same small dataset and save the picture.

    python examples/plot_orders.py OUTPUT.png       (needs matplotlib)
    python examples/plot_orders.py docs/orders.png  (redraws the picture of docs/native.md)

Each dot is one position of the epoch's order (x) and the dataset index read there (y). The flat
shuffle scatters over the whole square; the block shuffle reads one whole block per slot, so its
dots form runs, one per block, in a shuffled block order. N is not a multiple of B here, so the
last block is partial: the slot that reads it is shorter and the slots after it move down.
"""

import argparse
import sys
from pathlib import Path

import _zephyl_native as zn

parser = argparse.ArgumentParser(
    description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 2)[2],
    formatter_class=argparse.RawDescriptionHelpFormatter,
)  # fmt: skip
parser.add_argument("output", type=Path, metavar="OUTPUT.png", help="where to write the picture (docs/orders.png)")
output = parser.parse_args().output

try:
    import matplotlib
except ImportError:
    sys.exit("matplotlib is not installed; pip install matplotlib (or the plot extra: pip install '.[plot]')")
matplotlib.use("Agg")  # draw to a file; no display needed
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

N, B, SEED = 250, 32, 7

flat = zn.SimpleShuffle(N, SEED)
blocks = zn.IOBlockShuffle(N, B, SEED)
positions = range(N)

fig, axes = plt.subplots(1, 2, figsize=(10, 4.6), sharey=True, constrained_layout=True)
panels = [
    (axes[0], [flat[p] for p in positions], f"SimpleShuffle({N}, seed={SEED})", "flat: any index at any position"),
    (axes[1], [blocks[p] for p in positions], f"IOBlockShuffle({N}, {B}, seed={SEED})",
     f"block: one whole block per slot (block {N // B} has {N % B} items)"),
]  # fmt: skip
for ax, order, title, subtitle in panels:
    ax.scatter(positions, order, s=6, color="tab:blue")
    ax.set_title(f"{title}\n{subtitle}", fontsize=10)
    ax.set_xlabel("position in the epoch's order")
    ax.set_xlim(-4, N + 4)
    ax.set_ylim(-4, N + 4)
axes[0].set_ylabel("dataset index read")

# Shade each block slot, found as a run of positions that read the same block, and name its block.
runs: list[tuple[int, int]] = []  # (first position, block)
for p in positions:
    if not runs or blocks[p] // B != runs[-1][1]:
        runs.append((p, blocks[p] // B))
for i, (first, block) in enumerate(runs):
    end = runs[i + 1][0] if i + 1 < len(runs) else N
    top = blocks.get_block_start(block) + blocks.get_block_size(block)
    axes[1].axvspan(first - 0.5, end - 0.5, color="0.9" if i % 2 else "0.97", zorder=0)
    axes[1].text((first + end) / 2, top + 3, f"block {block}", ha="center", va="bottom", fontsize=7, color="0.3")
axes[1].set_ylim(-4, N + 18)

output.parent.mkdir(parents=True, exist_ok=True)
fig.savefig(output, dpi=110)
print(f"wrote {output}")
