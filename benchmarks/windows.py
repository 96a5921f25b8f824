"""What mixing windows buy: block variety per batch and one epoch of SGD on label-sorted data.

    scripts/dev.sh build && scripts/dev.sh python benchmarks/windows.py [--plot docs/windows.png]

A synthetic classification set of 200,000 items, 10 classes of Gaussian
points in 16 dimensions, is stored sorted by label, as datasets written
class by class often are; blocks of 1024 consecutive items then hold one or
two classes each. A softmax (multinomial logistic) regression is trained by
plain SGD, batch 64, learning rate 0.05, for one epoch in each order, and
scored on 20,000 fresh test points. Orders: ZEPHYLShuffle with windows of 1,
4, 16 and 64 blocks, and numpy's full permutation of the epoch. Each figure
is the mean over five seeds of the order (the data stay the same), with the
range over the seeds. numpy only; the data are generated deterministically.
"""

import argparse
from pathlib import Path

import numpy as np

from zephyl import ZEPHYLShuffle

N, TEST, CLASSES, DIM = 200_000, 20_000, 10, 16
BLOCK, BATCH, LR = 1024, 64, 0.05
WINDOWS = (1, 4, 16, 64)
SEEDS = range(5)


def dataset():
    rng = np.random.default_rng(2024)
    means = rng.normal(0.0, 0.8, (CLASSES, DIM))

    def draw(labels):
        return means[labels] + rng.normal(0.0, 1.0, (len(labels), DIM)), labels

    train = draw(np.repeat(np.arange(CLASSES), N // CLASSES))  # stored sorted by label
    test = draw(rng.integers(0, CLASSES, TEST))
    return train, test


def sgd_accuracy(order, train, test):
    (x, y), (x_test, y_test) = train, test
    weights, bias = np.zeros((DIM, CLASSES)), np.zeros(CLASSES)
    for start in range(0, len(order), BATCH):
        idx = order[start : start + BATCH]
        xb, yb = x[idx], y[idx]
        logits = xb @ weights + bias
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        p[np.arange(len(idx)), yb] -= 1.0  # gradient of the cross-entropy with respect to the logits
        weights -= LR * xb.T @ p / len(idx)
        bias -= LR * p.mean(axis=0)
    return float(np.mean(np.argmax(x_test @ weights + bias, axis=1) == y_test))


def blocks_per_batch(order):
    blocks = order // BLOCK
    return float(np.mean([len(np.unique(blocks[s : s + BATCH])) for s in range(0, len(order), BATCH)]))


def orders(seed):
    for k in WINDOWS:
        yield f"window_blocks={k}", ZEPHYLShuffle(N, BLOCK, seed, window_blocks=k).indices().astype(np.int64)
    yield "full shuffle", np.random.default_rng(seed).permutation(N)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", type=Path, help="write the picture here (needs matplotlib)")
    args = parser.parse_args()
    train, test = dataset()
    results: dict[str, list[tuple[float, float]]] = {}
    for seed in SEEDS:
        for name, order in orders(seed):
            results.setdefault(name, []).append((blocks_per_batch(order), sgd_accuracy(order, train, test)))
    print(f"N = {N:,} sorted by label, block_size = {BLOCK}, batch {BATCH}, lr {LR}, one epoch, seeds {list(SEEDS)}\n")
    print("| order | distinct blocks per batch | test accuracy (mean) | range over seeds |")
    print("|---|---|---|---|")
    summary = {}
    for name, runs in results.items():
        blocks, acc = np.array(runs).T
        summary[name] = (blocks.mean(), acc.mean(), acc.min(), acc.max())
        print(f"| {name} | {blocks.mean():.1f} | {acc.mean():.3f} | {acc.min():.3f} to {acc.max():.3f} |")
    if args.plot:
        plot(summary, args.plot)


def plot(summary, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    full = summary.pop("full shuffle")
    ks = list(WINDOWS)
    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.4), constrained_layout=True)
    for ax, column, label in (
        (left, 0, "distinct blocks per batch of 64"),
        (right, 1, "test accuracy after one epoch"),
    ):
        values = [summary[f"window_blocks={k}"][column] for k in ks]
        ax.plot(ks, values, "o-", label="ZEPHYLShuffle")
        ax.axhline(full[column], color="gray", linestyle="--", label="full shuffle")
        if column == 1:
            low = [summary[f"window_blocks={k}"][2] for k in ks]
            high = [summary[f"window_blocks={k}"][3] for k in ks]
            ax.fill_between(ks, low, high, alpha=0.2, label="range over the seeds")
        ax.set_xscale("log", base=2)
        ax.set_xticks(ks, [str(k) for k in ks])
        ax.set_xlabel("window_blocks (blocks of 1024 mixed together)")
        ax.set_title(label)
        ax.legend(loc="lower right")
    fig.suptitle("200,000 items stored sorted by label: SGD on a softmax regression", fontsize=10)
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


if __name__ == "__main__":
    main()
