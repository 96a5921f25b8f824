"""The states of `BlockDataset`, and `remaining()`: plain data, no torch.

Two kinds of dataset state, both plain ints, lists and a sampler's
`state_dict()`:

- a pass ("kind": "pass"): where one iteration (one DataLoader worker's part,
  or the main process's share) has got to: the sampler's state it follows
  (configuration, epoch, layout), the world size and batch size, the worker,
  its part [start, stop) of the share and its `position`;
- what remains ("kind": "remaining"): what `remaining()` makes of a saved job,
  the rest of every worker's part of every rank as [rank, lo, hi] spans of
  the saved sampler's shares (under the key "pieces"), to be cut into equal
  shares for any world size.

Both kinds are followed through the sampler's own layout: what remains is one
more cut of it (`zephyl.sampler.layout.Spans`, saved in the sampler state's
`resharded` chain), so that a dataset reads one order, as an elastic resume
of the sampler does. Passes saved with "pieces" of their own (by earlier
releases) are turned into that form when they are loaded.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping, Sequence
from typing import Any, Final

from zephyl._validate import integer
from zephyl.sampler.layout import merged, share_length
from zephyl.sampler.resume import ResumePoint

__all__ = ["Pass", "checked", "field", "followed", "malformed", "part", "remaining"]

# The keys of the two kinds of dataset state.
PASS_KEYS: Final = ("kind", "sampler", "pieces", "num_replicas", "batch_size", "worker", "num_workers", "start",
                    "stop", "position")  # fmt: skip
REMAINING_KEYS: Final = ("kind", "sampler", "pieces")
# remaining() lists a run per worker of every rank: a job of a million ranks of
# sixteen workers is far beyond any that trains, and its list still fits in memory.
MAX_PARTS: Final = 1 << 24

Runs = list[tuple[int, int, int]]


def malformed(message: str) -> ValueError:
    return ValueError(f"malformed BlockDataset state: {message}")


def field(state: Mapping[str, Any], key: str, low: int, high: int | None = None) -> int:
    if key not in state:
        raise malformed(f"missing key {key!r}")
    try:
        return integer(key, state[key], low, high)
    except (TypeError, ValueError) as error:
        raise malformed(str(error)) from None


def _runs(value: object) -> Runs | None:
    """A state's "pieces": None, or [rank, lo, hi] runs of the saved sampler's shares."""
    if value is None:
        return None
    if not isinstance(value, (list, tuple)):
        raise malformed(f"pieces must be a list of [rank, lo, hi] triples, not {type(value).__name__}")
    out = []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 3:
            raise malformed(f"pieces must be a list of [rank, lo, hi] triples, not holding {item!r}")
        try:
            rank, lo, hi = (integer(name, v, 0) for name, v in zip(("rank", "lo", "hi"), item, strict=True))
        except (TypeError, ValueError) as error:
            raise malformed(f"pieces: {error}") from None
        if hi < lo:
            raise malformed(f"pieces: a run [{rank}, {lo}, {hi}] ends before it begins")
        out.append((rank, lo, hi))
    return out


def checked(state: object) -> dict[str, Any]:
    """A dataset state, its kind and fields checked (not yet against a sampler)."""
    if not isinstance(state, Mapping):
        raise ValueError(
            f"state must be a mapping as returned by BlockDataset.state_dict(), not {type(state).__name__}"
        )
    kind = state.get("kind")
    keys = PASS_KEYS if kind == "pass" else REMAINING_KEYS if kind == "remaining" else None
    if keys is None:
        if "_snapshot" in state or "dataset_state" in state:
            raise ValueError(
                "this is a StatefulDataLoader state: load it with loader.load_state_dict(), or turn it into "
                "a BlockDataset state with zephyl.torch.remaining() to go on with another number of workers or ranks"
            )
        raise malformed(f"kind must be 'pass' or 'remaining', not {kind!r}")
    missing = [key for key in keys if key not in state]
    unexpected = sorted(str(key) for key in state if key not in keys)
    if missing or unexpected:
        raise malformed(f"missing keys {missing}, unexpected keys {unexpected}")
    if not isinstance(state["sampler"], Mapping):
        raise malformed(f"sampler must be a sampler's state_dict(), not {type(state['sampler']).__name__}")
    out = {key: state[key] for key in keys}
    out["sampler"] = copy.deepcopy(dict(state["sampler"]))
    out["pieces"] = _runs(state["pieces"])
    if kind == "remaining" and out["pieces"] is None:
        raise malformed("a 'remaining' state must list its pieces")
    if kind == "pass":
        out["num_replicas"] = field(state, "num_replicas", 1)
        out["batch_size"] = None if state["batch_size"] is None else field(state, "batch_size", 1)
        out["num_workers"] = field(state, "num_workers", 1)
        out["worker"] = field(state, "worker", 0, out["num_workers"])
        out["start"] = field(state, "start", 0)
        out["stop"] = field(state, "stop", out["start"])
        out["position"] = field(state, "position", out["start"], out["stop"] + 1)
    return out


def followed(sampler: dict[str, Any], runs: Runs, replicas: int) -> dict[str, Any]:
    """The sampler state whose layout goes on from `sampler`'s with what `runs` list
    of its shares, cut for `replicas` ranks, at the start of their shares."""
    cut = [sampler.get("num_replicas", 1), [list(run) for run in runs]]
    return {**sampler, "num_replicas": replicas, "yielded": 0, "resharded": [*sampler.get("resharded", []), cut]}


def part(begin: int, end: int, batch: int, worker: int, workers: int) -> tuple[int, int]:
    """Worker `worker`'s part of positions [begin, end): cut on whole batches of
    `batch`, so that only the last batch of all is short."""
    batches = -(-(end - begin) // batch)
    return (
        min(end, begin + batch * (batches * worker // workers)),
        min(end, begin + batch * (batches * (worker + 1) // workers)),
    )


class Pass:
    """One iteration's part and how far it has got (its cursor): what state_dict() reports."""

    def __init__(self, sampler_state: dict[str, Any], replicas: int, batch: int | None, worker: int, workers: int,
                 start: int, stop: int, position: int) -> None:  # fmt: skip
        self.sampler_state, self.replicas, self.batch = sampler_state, replicas, batch
        self.worker, self.workers, self.start, self.stop, self.position = worker, workers, start, stop, position
        self.pool: Any = None  # a worker's slots of shared memory, that the loader may write batches into
        self.began: ResumePoint | None = None  # the sampler's resume point its start came from, if any

    def state(self) -> dict[str, Any]:
        return {
            "kind": "pass",
            "sampler": copy.deepcopy(self.sampler_state),
            "pieces": None,
            "num_replicas": self.replicas,
            "batch_size": self.batch,
            "worker": self.worker,
            "num_workers": self.workers,
            "start": self.start,
            "stop": self.stop,
            "position": self.position,
        }


def _loader_pass_states(state: object) -> list[dict[str, Any]]:
    """The BlockDataset pass states, one per worker in order, in a StatefulDataLoader's state
    (or a BlockDataset pass state itself)."""
    if not isinstance(state, Mapping):
        raise ValueError(f"a loader state must be a mapping, not {type(state).__name__}")
    if "_snapshot" in state:  # saved with workers
        if state.get("_steps_since_snapshot", 0) != 0:
            raise ValueError(
                f"the loader state is {state['_steps_since_snapshot']} steps past its last snapshot of the workers, "
                "so their positions are not known: save it with StatefulDataLoader(snapshot_every_n_steps=1)"
            )
        try:
            workers = state["_snapshot"]["_worker_snapshots"]
            found = [workers[f"worker_{i}"]["dataset_state"] for i in range(len(workers))]
        except (KeyError, TypeError) as error:
            raise ValueError(f"malformed StatefulDataLoader state: no worker snapshot {error}") from None
    elif "dataset_state" in state:  # saved without workers
        found = [state["dataset_state"]]
    else:
        found = [state]
    passes = []
    for item in found:
        if item is None:
            raise ValueError("the loader state holds no BlockDataset state (was its dataset a BlockDataset?)")
        one = checked(item)
        if one["kind"] != "pass":
            raise ValueError("the loader state holds a 'remaining' state, not a pass: it was never iterated")
        if one["pieces"] is not None:  # saved by an earlier release: its part is of a share the runs make
            length = share_length(sum(hi - lo for _, lo, hi in one["pieces"]), one["num_replicas"],
                                  bool(one["sampler"].get("drop_last")))  # fmt: skip
            if one["stop"] > length:
                raise malformed(f"a worker's part ends past the share of {length} that its pieces give")
            one["sampler"] = followed(one["sampler"], one["pieces"], one["num_replicas"])
            one["pieces"] = None
        passes.append(one)
    return passes


def remaining(loader_states: Mapping[str, Any] | Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """What remains of the epoch in a saved job, to go on with any number of workers or ranks.

    `loader_states` is a `StatefulDataLoader.state_dict()` over a BlockDataset
    (or a `BlockDataset.state_dict()`), or a list of them, one per rank in rank
    order. One state stands for every rank: the ranks of one job, saved at the
    same step, have got equally far in their parts. The result, a dataset state
    of plain ints and lists, lists the rest of every worker's part of every
    rank, in rank order and then worker order; load it with
    `dataset.load_state_dict()` into a BlockDataset whose sampler has the new
    `num_replicas` (and rank), before the loader is made, and give the loader
    any `num_workers`. The rest is cut into `num_replicas` equal shares (padded
    by wrapping around, or trimmed with drop_last) and each share among that
    loader's workers, as one more cut of the sampler's layout; it holds while
    the sampler stays at the saved epoch. Raises ValueError if the states are
    malformed or are not of one job."""
    states = [loader_states] if isinstance(loader_states, Mapping) else list(loader_states)
    if not states:
        raise ValueError("remaining() needs at least one loader state")
    ranks = [_loader_pass_states(state) for state in states]
    first = ranks[0][0]
    shape = ("sampler", "pieces", "num_replicas", "batch_size", "num_workers")
    for passes in ranks:
        for i, state in enumerate(passes):
            if state["worker"] != i or any(state[key] != first[key] for key in shape):
                raise ValueError("the loader states are not of one job: their samplers, workers or batches differ")
        if len(passes) != first["num_workers"]:
            raise ValueError(
                f"a loader state holds {len(passes)} workers' states, not num_workers={first['num_workers']}"
            )
    replicas = first["num_replicas"]
    if replicas * first["num_workers"] > MAX_PARTS:
        raise ValueError(
            f"{replicas} ranks of {first['num_workers']} workers each are more parts than remaining() lists "
            f"(at most {MAX_PARTS})"
        )
    if len(ranks) not in (1, replicas):
        raise ValueError(f"pass one loader state, or one per rank ({replicas}), not {len(ranks)}")
    runs = merged(
        (rank, state["position"], state["stop"])
        for rank in range(replicas)
        for state in ranks[rank if len(ranks) > 1 else 0]
    )
    return {"kind": "remaining", "sampler": copy.deepcopy(first["sampler"]), "pieces": runs}
