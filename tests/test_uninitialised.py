"""Instances whose __init__ never ran, or ran twice.

cls.__new__(cls) makes an instance without its C++ object, and so does a
subclass whose __init__ does not call ours (the metaclass complains only after
__init__ returned, by which time the subclass may have kept self). Every method
of such an instance must refuse with TypeError instead of reading memory that
was never constructed, and the instance must work normally once __init__ does
run. A second __init__ on a working instance changes nothing.

Each scenario runs in a child process: a regression reads uninitialised memory
and may crash or walk forever, which must fail one case, not end the run.
"""

import json
import subprocess
import sys

import pytest

import _zephyl_native as zn

# Every method of every class, with arguments that are valid for an object
# made from CTOR_ARGS.
FEISTEL_CALLS = {
    "permute": (3,),
    "inverse_permute": (3,),
    "__getitem__": (3,),
    "__len__": (),
    "size": (),
    "key": (),
}
BLOCK_SHUFFLE_CALLS = {
    "get_block_to_load": (1,),
    "get_block_order": (),
    "get_block_size": (2,),
    "get_block_start": (2,),
    "get_intra_block_order": (1,),
    "get_item_offset": (1, 2),
    "permute": (3,),
    "inverse_permute": (3,),
    "__getitem__": (3,),
    "__len__": (),
    "expected_locality_factor": (),
    "dataset_size": (),
    "block_size": (),
    "num_blocks": (),
    "seed": (),
}
CALLS = {
    "SplitMix64": {"next": ()},
    "FeistelPermutation": FEISTEL_CALLS,
    "IOBlockShuffle": BLOCK_SHUFFLE_CALLS,
    "BlockShuffle": BLOCK_SHUFFLE_CALLS,
    "SimpleShuffle": {
        "permute": (3,),
        "inverse_permute": (3,),
        "__getitem__": (3,),
        "__len__": (),
        "dataset_size": (),
        "seed": (),
    },
    "Sampler": {
        "set_epoch": (5,),
        "__getitem__": (3,),
        "__len__": (),
        "size": (),
        "block_size": (),
        "num_blocks": (),
        "epoch": (),
        "seed": (),
        "get_block_to_load": (1,),
        "get_intra_block_order": (1,),
    },
}
CTOR_ARGS = {
    "SplitMix64": (7,),
    "FeistelPermutation": (42, 10),
    "IOBlockShuffle": (10, 4, 42),
    "BlockShuffle": (10, 4, 42),
    "SimpleShuffle": (10, 42),
    "Sampler": (10, 4, 9),
}
# Constructor calls that fail: inside the C++ constructor where there is one
# that can (too many rounds), else in argument conversion.
FAILING_CTOR_ARGS = {
    "SplitMix64": (-1,),
    "FeistelPermutation": (42, 10, 2000),
    "IOBlockShuffle": (10, 4, 42, 2000),
    "BlockShuffle": (10, 4, 42, 2000),
    "SimpleShuffle": (10, 42, 2000),
    "Sampler": (10, 4, 9, 2000),
}
# For a second __init__ on a working instance.
OTHER_CTOR_ARGS = {
    "SplitMix64": (8,),
    "FeistelPermutation": (43, 20),
    "IOBlockShuffle": (20, 3, 43),
    "BlockShuffle": (20, 3, 43),
    "SimpleShuffle": (20, 43),
    "Sampler": (20, 3, 10),
}


def public_methods(cls):
    return {
        name
        for name, value in vars(cls).items()
        if callable(value)
        and not isinstance(value, staticmethod)  # needs no instance
        and name != "__init__"
        and (name.startswith("__") or not name.startswith("_"))  # not pybind11's private hook
    }


def test_the_table_names_every_class_and_every_method():
    classes = {name for name, value in vars(zn).items() if isinstance(value, type)}
    assert set(CALLS) == classes
    missing = {name: public_methods(getattr(zn, name)) ^ set(calls) for name, calls in CALLS.items()}
    assert not any(missing.values()), f"methods missing from (or extra in) the table: {missing}"


# --- the child process -------------------------------------------------------


def make(scenario, name):
    """An instance of class `name` (or of a subclass) that is not initialised,
    or for "initialised twice" one that is."""
    cls = getattr(zn, name)
    if scenario == "cls.__new__(cls)":
        return cls.__new__(cls)
    if scenario == "__init__ raised":
        obj = cls.__new__(cls)
        try:
            obj.__init__(*FAILING_CTOR_ARGS[name])
        except (TypeError, ValueError):
            return obj
        raise AssertionError("the constructor accepted its failing arguments")
    if scenario == "subclass skips __init__":
        kept = []

        class Sub(cls):
            def __init__(self):
                kept.append(self)

        try:
            Sub()
        except TypeError:  # the metaclass notices, but self was kept
            return kept[0]
        raise AssertionError("the metaclass accepted a subclass that skipped __init__")
    if scenario == "only the other base initialised":
        other = zn.FeistelPermutation if cls is zn.SplitMix64 else zn.SplitMix64
        kept = []

        class Pair(cls, other):
            def __init__(self):
                other.__init__(self, *CTOR_ARGS[other.__name__])
                kept.append(self)

        try:
            Pair()
        except TypeError:
            return kept[0]
        raise AssertionError("the metaclass accepted a half-initialised instance")
    if scenario == "initialised twice":
        obj = cls(*CTOR_ARGS[name])
        assert obj.__init__(*OTHER_CTOR_ARGS[name]) is None
        return obj
    raise ValueError(scenario)


def outcomes(name, obj):
    result = {}
    cls = getattr(zn, name)
    for method, args in CALLS[name].items():
        try:
            # Through the class, so a subclass cannot shadow the method.
            result[method] = ["value", repr(getattr(cls, method)(obj, *args))]
        except Exception as exc:
            result[method] = [type(exc).__name__, str(exc)]
    return result


def child(scenario, name):
    obj = make(scenario, name)
    report = {"calls": outcomes(name, obj)}
    if scenario != "initialised twice":
        # A refused call leaves nothing behind: initialised now, the instance
        # behaves as a fresh one.
        getattr(zn, name).__init__(obj, *CTOR_ARGS[name])
        report["after __init__"] = outcomes(name, obj)
    fresh = getattr(zn, name)(*CTOR_ARGS[name])
    report["fresh"] = outcomes(name, fresh)
    print(json.dumps(report))


# --- the tests ---------------------------------------------------------------

UNINITIALISED = ["cls.__new__(cls)", "__init__ raised", "subclass skips __init__", "only the other base initialised"]


def run_child(scenario, name):
    try:
        # Far longer than the fraction of a second the calls take.
        proc = subprocess.run([sys.executable, __file__, scenario, name], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the calls did not end within a minute")
    assert proc.returncode == 0, f"the child process died (code {proc.returncode}):\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout)


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("scenario", UNINITIALISED)
def test_every_method_refuses_an_uninitialised_instance(scenario, name):
    report = run_child(scenario, name)
    class_name = getattr(zn, name).__name__  # BlockShuffle is IOBlockShuffle
    wrong = {
        method: outcome
        for method, outcome in report["calls"].items()
        if outcome[0] != "TypeError" or "not initialised" not in outcome[1] or class_name not in outcome[1]
    }
    assert not wrong, f"calls that did not refuse the instance: {wrong}"
    assert report["after __init__"] == report["fresh"]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_second_init_changes_nothing(name):
    report = run_child("initialised twice", name)
    assert report["calls"] == report["fresh"]
    assert all(outcome[0] == "value" for outcome in report["fresh"].values())


if __name__ == "__main__":
    child(*sys.argv[1:])
