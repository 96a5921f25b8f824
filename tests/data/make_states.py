"""Writes tests/data/states.json (and states-torch.json with torch): states saved
mid-epoch by samplers, a mixture and a StatefulDataLoader over BlockDataset, each
with the rest of the epoch that resuming from it must hand out, so that
tests/test_saved_states.py notices a release that can no longer load them.

Run from the repository root with a built module (the torch part needs torch
and torchdata, e.g. with the environment of scripts/torch_tests.sh):

    scripts/dev.sh python tests/data/make_states.py

The files record what the code of the day they were made saved: regenerate
them never, only add new ones beside them, since they stand for the states
users keep in their checkpoints.
"""

import base64
import json
import pathlib
import pickle
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent

from zephyl import ZEPHYLMixture, ZEPHYLShuffle  # noqa: E402


def take(sampler, k):
    """The iteration of `sampler` after `k` items: what is left of it is the rest of the epoch."""
    it = iter(sampler)
    for _ in range(k):
        next(it)
    return it


def samplers():
    out = {}
    # Mid-epoch, on rank 1 of 2, with mixing windows.
    config = {"num_replicas": 2, "rank": 1, "window_blocks": 3}
    sampler = ZEPHYLShuffle(1000, 16, 5, **config)
    sampler.set_epoch(2)
    it = take(sampler, 137)
    state = sampler.state_dict()
    out["shuffle"] = {
        "args": [1000, 16, 5],
        "kwargs": config,
        "state": state,
        "pickle": base64.b64encode(pickle.dumps(sampler)).decode(),
        "rest": list(it),
    }
    # A change of world size (3 ranks -> 2) and then some progress: a "resharded" chain.
    old = ZEPHYLShuffle(1001, 16, 9, num_replicas=3, rank=0, drop_last=False)
    old.set_epoch(4)
    take(old, 50)
    rests = []
    for rank in range(2):
        sampler = ZEPHYLShuffle(1001, 16, 9, num_replicas=2, rank=rank)
        sampler.load_state_dict(old.state_dict())
        it = take(sampler, 20)
        if rank == 0:
            state = sampler.state_dict()
        rests.append(list(it))
    assert "resharded" in state
    out["resharded"] = {"args": [1001, 16, 9], "kwargs": {"num_replicas": 2}, "state": state, "rests": rests}
    # A mixture, mid-epoch, on rank 0 of 2.
    mixture_args = {"sizes": [300, 500, 200], "weights": [1, 2, 0.5]}
    mixture_kwargs = {"block_size": 16, "seed": 3, "num_replicas": 2, "rank": 0, "window_blocks": 2}
    mixture = ZEPHYLMixture(**mixture_args, **mixture_kwargs)
    mixture.set_epoch(1)
    it = take(mixture, 77)
    out["mixture"] = {
        "args": mixture_args,
        "kwargs": mixture_kwargs,
        "state": mixture.state_dict(),
        "pickle": base64.b64encode(pickle.dumps(mixture)).decode(),
        "rest": list(it),
    }
    return out


def loader_states():
    """A StatefulDataLoader over BlockDataset with two workers, saved after 7 batches, and the records
    the rest of the epoch holds; then remaining() of it, gone on with one rank of two and three workers."""
    import torch
    from torchdata.stateful_dataloader import StatefulDataLoader

    from zephyl.storage import NpyFile
    from zephyl.torch import BlockDataset, remaining

    n = 1500
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "rows.npy"
        np.save(path, np.arange(n, dtype=np.int64))

        def loader(workers, replicas=1, rank=0):
            sampler = ZEPHYLShuffle(n, 40, 21, num_replicas=replicas, rank=rank, window_blocks=2)
            sampler.set_epoch(3)
            dataset = BlockDataset(NpyFile(path), sampler, batch_size=32)
            return dataset, StatefulDataLoader(dataset, batch_size=None, num_workers=workers)

        _, first = loader(2)
        it = iter(first)
        done = [next(it) for _ in range(7)]
        state = first.state_dict()
        del it, first
        _, resumed = loader(2)
        resumed.load_state_dict(state)
        rest = torch.cat(list(resumed)).tolist()
        plan = remaining(state)
        elastic = []
        for rank in range(2):
            dataset, other = loader(3, replicas=2, rank=rank)
            dataset.load_state_dict(plan)
            elastic.append(torch.cat(list(other)).tolist())
        # The job resumed from the plan, saved again mid-way: its workers' states follow the plan.
        dataset, other = loader(3, replicas=2, rank=1)
        dataset.load_state_dict(plan)
        it = iter(other)
        for _ in range(4):
            next(it)
        again = other.state_dict()
        del it, other
        dataset, other = loader(3, replicas=2, rank=1)
        other.load_state_dict(again)
        again_rest = torch.cat(list(other)).tolist()
    json.dumps(state)  # the state is plain data: saved as JSON
    return {
        "loader": {"state": state, "done": torch.cat(done).tolist(), "rest": rest},
        "remaining": {"state": plan, "rests": elastic},
        "resumed": {"state": again, "rest": again_rest},
    }


def main():
    (HERE / "states.json").write_text(json.dumps(samplers(), indent=1) + "\n")
    try:
        import torch  # noqa: F401
        import torchdata  # noqa: F401
    except ImportError:
        print("no torch and torchdata here: states-torch.json not written", file=sys.stderr)
        return
    (HERE / "states-torch.json").write_text(json.dumps(loader_states()) + "\n")


if __name__ == "__main__":
    main()
