"""Which dataset each position of a mixture's stream draws from.

The schedule is periodic: with integer shares a_k summing to A, every A
consecutive positions hold exactly a_k draws of dataset k, and the period is
laid out so that at every prefix of the stream, of length p, the count of
dataset k is floor(p * a_k / A) or ceil(p * a_k / A); so it never differs
from p * a_k / A by 1 or more.

The period is built once by earliest-deadline-first: the j-th draw of dataset
k (j from 0) may take any position in [floor(j * A / a_k), ceil((j + 1) * A / a_k)),
which is exactly the set of positions that keep both counts within bounds;
those windows have total density 1, and for unit jobs with release times and
deadlines on one machine, taking the released job with the earliest deadline
meets every deadline whenever any order does. The build checks the windows anyway.

Weights become shares as follows: integers, and floats that are (to within
float rounding) fractions with a common denominator of at most `PERIOD_LIMIT`,
give their exact shares with the smallest period. Other weights are rounded to
shares of `PERIOD_LIMIT` (largest remainders, at least 1 each), so the stream
keeps the rounded weights w'_k = a_k / A exactly, and at a prefix of length p
the count of dataset k is within 1 + p * |w_k - w'_k| of p * w_k, where
|w_k - w'_k| < 1 / A.
"""

from __future__ import annotations

import heapq
import itertools
import math
from fractions import Fraction
from typing import Final

import numpy as np
import numpy.typing as npt

__all__ = ["PERIOD_LIMIT", "Schedule", "shares"]

# The longest period laid out: 2**18 positions (about 2 MiB of tables, built in
# well under a second).
PERIOD_LIMIT: Final = 1 << 18
# A float weight times a candidate period must be this close to an integer for
# the integer to count as its exact share.
FLOAT_SLACK: Final = 1e-9
# Positions filled together when dataset draws are interleaved: the tables and
# buffers of one cell stay in the processor's cache.
CELL: Final = 1 << 16


def shares(weights: tuple[int | float, ...]) -> tuple[int, ...]:
    """The integer shares a_k (summing to the period) that the stream of `weights` keeps exactly."""
    integers = [w for w in weights if isinstance(w, int)]
    if len(integers) == len(weights):
        divisor = math.gcd(*integers)
        exact = tuple(w // divisor for w in integers)
        if sum(exact) <= PERIOD_LIMIT:
            return exact
    fractions = [Fraction(w) for w in weights]
    total = sum(fractions, Fraction(0))
    normalised = np.array([float(f / total) for f in fractions])
    # The smallest period whose shares match the weights to within float rounding.
    candidates = np.arange(1, PERIOD_LIMIT + 1, dtype=np.float64)
    for w in normalised:
        scaled = w * candidates
        nearest = np.rint(scaled)
        keep = (np.abs(scaled - nearest) <= FLOAT_SLACK) & (nearest >= 1)
        candidates = candidates[keep]
    for period in candidates.astype(np.int64).tolist():
        found = tuple(int(round(w * period)) for w in normalised)
        if sum(found) == period:
            return found
    return _rounded(fractions, total, max(PERIOD_LIMIT, len(weights)))


def _rounded(fractions: list[Fraction], total: Fraction, period: int) -> tuple[int, ...]:
    """Shares of `period` by largest remainders, each at least 1."""
    exact = [f * period / total for f in fractions]
    floors = [max(1, math.floor(x)) for x in exact]
    remainders = sorted(range(len(exact)), key=lambda k: (floors[k] - exact[k], k))
    short = period - sum(floors)
    for k in remainders[:short] if short > 0 else ():
        floors[k] += 1
    # Raising tiny weights to 1 may overshoot: take back from the largest shares.
    excess = max(0, -short)
    for k in sorted(range(len(floors)), key=lambda k: (-floors[k], k)):
        taken = min(excess, floors[k] - 1)
        floors[k] -= taken
        excess -= taken
    return tuple(floors)


def _layout(a: tuple[int, ...]) -> npt.NDArray[np.int32]:
    """The dataset at each position of one period, by earliest deadline first."""
    period = sum(a)
    slots = np.empty(period, dtype=np.int32)
    # (deadline, dataset, draw) of the draws that may be placed now; (release, dataset, draw) of the others.
    ready = [(-(-period // share), k, 0) for k, share in enumerate(a)]
    heapq.heapify(ready)
    waiting: list[tuple[int, int, int]] = []
    push, pop = heapq.heappush, heapq.heappop
    for t in range(period):
        _, k, j = pop(ready)
        slots[t] = k
        j += 1
        share = a[k]
        if j < share:
            release = j * period // share
            if release <= t + 1:
                push(ready, (-(-(j + 1) * period // share), k, j))
            else:
                push(waiting, (release, k, j))
        while waiting and waiting[0][0] <= t + 1:
            _, k, j = pop(waiting)
            push(ready, (-(-(j + 1) * period // a[k]), k, j))
    return slots


class Schedule:
    """The periodic schedule of shares `a`: counts and positions for any point of
    the stream in O(log A), and the tables that interleave the datasets' draws.

    The tables cover a tile: whole periods, about one cell long when the
    period is short. `slots` is the dataset of each of its positions;
    `keyed` holds, for each dataset k in turn, the positions where k draws,
    plus k * tile, so that one search finds every dataset's count at a point;
    `gather` maps each position of a cell to its draw in a buffer that holds
    the cell's draws dataset by dataset, each in order. `tile_positions`
    and `tile_groups` list the positions of the tile where each dataset
    draws, for the native fill."""

    def __init__(self, a: tuple[int, ...]) -> None:
        self.shares = a
        self.period = period = sum(a)
        slots = _layout(a)
        positions = [np.flatnonzero(slots == k) for k in range(len(a))]
        for k, where in enumerate(positions):  # every draw inside its window
            j = np.arange(len(where), dtype=np.int64)
            low, high = j * period // a[k], -(-(j + 1) * period // a[k])
            if len(where) != a[k] or not np.all((low <= where) & (where < high)):
                raise AssertionError(f"the schedule of shares {a} misplaces draws of dataset {k}")
        # The draw number within the period of each position's dataset.
        self.draws = np.empty(period, dtype=np.int32)
        for where in positions:
            self.draws[where] = np.arange(len(where))
        self.repeats = repeats = max(1, CELL // period)
        self.tile = tile = repeats * period
        self.slots = np.tile(slots.astype(np.min_scalar_type(len(a) - 1)), repeats)
        turns = np.arange(repeats, dtype=np.int64)[:, None] * period
        self.keyed = np.concatenate([(turns + where).ravel() + k * tile for k, where in enumerate(positions)])
        self.group = np.array([0, *itertools.accumulate(a_k * repeats for a_k in a)], dtype=np.int64)
        # The native fill (zephyl._kernels.fill_mixture) takes the tile as its
        # period: each dataset's positions in it, dataset by dataset, and where
        # each one's start; and at each position, which of its dataset's draws
        # in the tile it is (times 256) plus its dataset, when they fit.
        datasets = np.repeat(np.arange(len(a), dtype=np.int64), np.diff(self.group))
        self.tile_positions = (self.keyed - datasets * tile).astype(np.uint64)
        self.tile_groups = self.group.astype(np.uint64)
        self.tile_draws: npt.NDArray[np.uint32] | None = None
        if len(a) <= 256 and tile < 1 << 24:
            self.tile_draws = np.empty(tile, dtype=np.uint32)
            self.tile_draws[self.tile_positions] = (np.arange(tile) - self.group[datasets]) << 8 | datasets
        self.tile_keys = np.arange(len(a), dtype=np.int64) * tile
        self.gather = np.empty(tile, dtype=np.intp)
        # For each whole cell: each dataset's draws before it in the tile, its draws in it, and
        # where they start in the cell's buffer.
        self.cells: list[tuple[list[int], list[int], list[int]]] = []
        for cs in range(0, tile, CELL):
            cell = self.slots[cs : cs + CELL]
            # Within a cell, the draws of dataset k sit together in the buffer, in order.
            self.gather[cs : cs + len(cell)][np.argsort(cell, kind="stable")] = np.arange(len(cell))
            before, after = self.counts([cs, cs + len(cell)])
            held = after - before
            self.cells.append((before.tolist(), held.tolist(), (np.cumsum(held) - held).tolist()))

    def counts(self, points: list[int]) -> npt.NDArray[np.int64]:
        """counts[i, k]: the draws of dataset k before tile position points[i]."""
        keys = np.array(points, dtype=np.int64)[:, None] + self.tile_keys[None, :]
        return np.searchsorted(self.keyed, keys) - self.group[:-1]

    def count(self, k: int, p: int) -> int:
        """The number of draws of dataset k among the stream's first p positions."""
        q, r = divmod(p, self.tile)
        return (
            q * self.repeats * self.shares[k] + int(np.searchsorted(self.keyed, r + k * self.tile)) - int(self.group[k])
        )

    def position(self, k: int, j: int) -> int:
        """The stream position of dataset k's draw j."""
        q, i = divmod(j, self.shares[k])
        return q * self.period + int(self.keyed[self.group[k] + i]) - k * self.tile

    def dataset(self, p: int) -> int:
        """The dataset that stream position p draws from."""
        return int(self.slots[p % self.period])

    def draw(self, p: int) -> tuple[int, int]:
        """The dataset k that stream position p draws from, and which draw of k it is, in O(1)."""
        q, r = divmod(p, self.period)
        k = int(self.slots[r])
        return k, q * self.shares[k] + int(self.draws[r])
