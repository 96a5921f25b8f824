"""States saved by an earlier release still load and resume exactly where they stopped.

tests/data/states.json holds states (and pickles) of a ZEPHYLShuffle mid-epoch, of one after
a change of world size, and of a ZEPHYLMixture, each with the rest of the epoch as the release
that saved it handed it out; tests/data/make_states.py says how they were made.
states-torch.json holds a StatefulDataLoader's state over BlockDataset with two workers, what
remaining() made of it, and the state of a loader that went on from that.
"""

import base64
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

from zephyl import ZEPHYLMixture, ZEPHYLShuffle
from zephyl.storage import BlockLoader

DATA = Path(__file__).parent / "data"
SAVED = json.loads((DATA / "states.json").read_text())


def make(name, **override):
    saved = SAVED[name]
    kwargs = {**saved["kwargs"], **override}
    if name == "mixture":
        return ZEPHYLMixture(**saved["args"], **kwargs)
    return ZEPHYLShuffle(*saved["args"], **kwargs)


@pytest.mark.parametrize("name", ["shuffle", "mixture"])
def test_saved_sampler_states_and_pickles_resume_where_they_stopped(name):
    saved = SAVED[name]
    sampler = make(name)
    sampler.load_state_dict(saved["state"])
    assert sampler.state_dict() == saved["state"]
    assert list(sampler) == saved["rest"]
    unpickled = pickle.loads(base64.b64decode(saved["pickle"]))
    assert unpickled.state_dict() == saved["state"]
    assert list(unpickled) == saved["rest"]
    # The loader over a resumed sampler begins at the same place.
    resumed = make(name)
    resumed.load_state_dict(saved["state"])
    records = np.arange(resumed.dataset_size, dtype=np.int64)
    assert [int(r) for r in BlockLoader(_Array(records), resumed)] == saved["rest"]


def test_a_saved_state_after_a_change_of_world_size_resumes_on_every_rank():
    saved = SAVED["resharded"]
    for rank, rest in enumerate(saved["rests"]):
        sampler = make("resharded", rank=rank)
        sampler.load_state_dict(saved["state"])
        assert list(sampler) == rest


class _Array:
    """The smallest source: records of a numpy array."""

    def __init__(self, array):
        self.array = array

    def __len__(self):
        return len(self.array)

    def read(self, start, count):
        return self.array[start : start + count]


@pytest.mark.torch
@pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning")
def test_a_saved_stateful_loader_state_and_its_remaining_resume_where_they_stopped(tmp_path):
    torch = pytest.importorskip("torch", reason="PyTorch is not installed")
    stateful = pytest.importorskip("torchdata.stateful_dataloader", reason="torchdata is not installed")
    from zephyl.storage import NpyFile
    from zephyl.torch import BlockDataset

    saved = json.loads((DATA / "states-torch.json").read_text())
    n = 1500
    np.save(tmp_path / "rows.npy", np.arange(n, dtype=np.int64))

    def loader(workers, replicas=1, rank=0):
        sampler = ZEPHYLShuffle(n, 40, 21, num_replicas=replicas, rank=rank, window_blocks=2)
        sampler.set_epoch(3)
        dataset = BlockDataset(NpyFile(tmp_path / "rows.npy"), sampler, batch_size=32)
        return dataset, stateful.StatefulDataLoader(dataset, batch_size=None, num_workers=workers)

    _, resumed = loader(2)
    resumed.load_state_dict(saved["loader"]["state"])
    rest = torch.cat(list(resumed)).tolist()
    assert rest == saved["loader"]["rest"]
    assert sorted(saved["loader"]["done"] + rest) == list(range(n))
    for rank, want in enumerate(saved["remaining"]["rests"]):
        dataset, other = loader(3, replicas=2, rank=rank)
        dataset.load_state_dict(saved["remaining"]["state"])
        assert torch.cat(list(other)).tolist() == want
    # Saved again by the job that went on from remaining(): its workers' states list the pieces.
    _, again = loader(3, replicas=2, rank=1)
    again.load_state_dict(saved["resumed"]["state"])
    assert torch.cat(list(again)).tolist() == saved["resumed"]["rest"]
