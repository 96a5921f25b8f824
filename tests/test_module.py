import pickle
import subprocess
import sys

import numpy as np
import pytest

import _zephyl_native as zn

from helpers import TOP, Index

DOC = (
    "\nZEPHYL \u2014 Velmora Data Loader (Native C++ Extension)\n\n"
    "High-performance C++ core for O(1)-memory shuffling.\n"
    "This module is auto-detected by `zephyl.shuffle` when available.\n\n"
    "Do not import directly \u2014 use `from zephyl import ZEPHYLShuffle` instead.\n"
)

PUBLIC_NAMES = [
    "get_shuffled_indices",
    "get_all_shuffled_indices",
    "SplitMix64",
    "FeistelPermutation",
    "IOBlockShuffle",
    "BlockShuffle",
    "SimpleShuffle",
    "Sampler",
]


def test_docstring_and_version():
    assert zn.__doc__ == DOC
    assert zn.__version__ == "0.1.0"


def test_public_names_in_registration_order():
    names = [n for n in vars(zn) if not n.startswith("_")]
    assert names == PUBLIC_NAMES
    assert list(vars(zn)).index("__doc__") < list(vars(zn)).index("__version__")


def test_block_shuffle_is_the_same_class():
    assert zn.BlockShuffle is zn.IOBlockShuffle
    assert zn.BlockShuffle.__name__ == zn.BlockShuffle.__qualname__ == "IOBlockShuffle"


@pytest.mark.parametrize(
    "cls",
    [zn.SplitMix64, zn.FeistelPermutation, zn.IOBlockShuffle, zn.SimpleShuffle, zn.Sampler],
)
def test_class_options(cls):
    assert cls.__module__ == "_zephyl_native"
    assert cls.__doc__


@pytest.mark.parametrize(
    "obj",
    [
        zn.SplitMix64(1),
        zn.FeistelPermutation(1, 10),
        zn.IOBlockShuffle(10, 4, 1),
        zn.SimpleShuffle(10, 1),
        zn.Sampler(10),
    ],
    ids=lambda o: type(o).__name__,
)
def test_instances_take_no_new_attributes(obj):
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_reimport_after_removal_returns_the_same_module():
    code = (
        "import sys, _zephyl_native as a\n"
        "a.marker = 1\n"
        "del sys.modules['_zephyl_native']\n"
        "import _zephyl_native as b\n"
        "assert b is a and b.marker == 1\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_batch_functions_import_numpy_lazily():
    code = "import sys, _zephyl_native\nassert 'numpy' not in sys.modules\n_zephyl_native.get_shuffled_indices(1, 4, 2, 0, 4)\nassert 'numpy' in sys.modules\n"
    subprocess.run([sys.executable, "-c", code], check=True)


DOCUMENTED = {
    ("SplitMix64", "next"): "Generate next random number",
    ("SplitMix64", "hash"): "Stateless hash function",
    ("SplitMix64", "derive_key"): "Derive a new key from base key and data",
}


def _body(doc):
    """A pybind11 docstring without its leading signature line."""
    return doc.split("\n", 1)[1].strip()


@pytest.mark.parametrize("cls_name", ["SplitMix64", "FeistelPermutation", "IOBlockShuffle", "SimpleShuffle", "Sampler"])
def test_only_documented_members_carry_docstrings(cls_name):
    cls = getattr(zn, cls_name)
    for name, member in vars(cls).items():
        if callable(getattr(cls, name)) and not name.startswith("_") or name in {"__init__", "__len__", "__getitem__"}:
            doc = getattr(cls, name).__doc__
            assert _body(doc) == DOCUMENTED.get((cls_name, name), ""), name


def test_function_docstrings_and_signatures():
    doc = zn.get_shuffled_indices.__doc__
    assert _body(doc) == "Generate a batch of shuffled indices as numpy array"
    assert "start_idx: typing.SupportsInt | typing.SupportsIndex" in doc
    assert doc.split("\n")[0].endswith("-> numpy.typing.NDArray[numpy.uint64]")
    assert _body(zn.get_all_shuffled_indices.__doc__) == "Generate all shuffled indices for a dataset"


class IntOnly:
    def __int__(self):
        return 7


@pytest.mark.parametrize(
    "value",
    [7, True, np.uint64(7), np.int8(7), Index(7), IntOnly(), TOP],
    ids=["int", "bool", "uint64", "int8", "__index__", "__int__", "max"],
)
def test_accepted_integer_arguments(value):
    expected = 1 if value is True else int(value)
    assert zn.SplitMix64.hash(value, 0) == zn.SplitMix64.hash(expected, 0)


@pytest.mark.parametrize(
    "value",
    [-1, 2**64, 1.0, np.float64(1.0), "1", b"1", None, 1j],
    ids=["negative", "2**64", "float", "np.float64", "str", "bytes", "None", "complex"],
)
def test_refused_arguments_raise_type_error(value):
    with pytest.raises(TypeError):
        zn.SplitMix64.hash(value, 0)
    with pytest.raises(TypeError):
        zn.Sampler(10)[value]


def test_type_error_message():
    with pytest.raises(TypeError) as info:
        zn.SplitMix64(-1)
    assert str(info.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. _zephyl_native.SplitMix64(seed: typing.SupportsInt | typing.SupportsIndex)\n"
        "\nInvoked with: -1"
    )
    with pytest.raises(TypeError, match=r"^permute\(\): incompatible function arguments\."):
        zn.FeistelPermutation(1, 10).permute(0.5)


@pytest.mark.parametrize(
    "obj",
    [
        zn.SplitMix64(1),
        zn.FeistelPermutation(1, 10),
        zn.SimpleShuffle(10, 1),
        zn.IOBlockShuffle(10, 4, 1),
        zn.Sampler(10),
    ],
    ids=lambda obj: type(obj).__name__,
)
def test_objects_cannot_be_pickled(obj):
    """As the README says: a worker builds its own object from the integers."""
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(obj)
