"""Argument checks shared by the whole package, with messages that name the argument and the bound."""

from __future__ import annotations

import operator
from typing import SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["auto_flag", "flag", "integer", "naturals"]


def integer(name: str, value: object, low: int, high: int | None = None, high_name: str | None = None) -> int:
    """`value` as an int in [low, high), or TypeError / ValueError naming `name` and the bound."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if isinstance(value, np.ndarray) and value.ndim:  # numpy's own message would not name the argument
        raise TypeError(f"{name} must be an integer, not a numpy array of shape {value.shape}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} of {value!r}") from None
    if number < low:
        raise ValueError(f"{name} must be at least {low}, got {number}")
    if high is not None and number >= high:
        raise ValueError(f"{name} must be below {high_name or high}, got {number}")
    return number


def flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


def auto_flag(name: str, value: object) -> bool | None:
    """A bool, or None for a choice left to each file at open."""
    if value is None:
        return None
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool or None (chosen per file), not {type(value).__name__}")
    return bool(value)


def naturals(name: str, values: object, high: int, item: str, high_name: str) -> npt.NDArray[np.uint64]:
    """`values` (integers, any shape) as a numpy uint64 array of numbers in [0, high), or TypeError /
    ValueError naming `name`, or the `item` past the end and `high_name`: "block 6 is out of range for
    the mixture's 6 blocks". numpy's own conversion would wrap -1 to 2**64 - 1 or raise an OverflowError
    that names neither."""
    array = np.asarray(values)
    if array.dtype.kind == "f" and not isinstance(values, np.ndarray):
        array = np.asarray(values, dtype=object)  # Python ints on both sides of int64 become floats
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.uint64)
    if array.dtype.kind == "O":  # Python ints beyond int64 and uint64 together, or not numbers at all
        items = array.ravel().tolist()
        if not all(isinstance(v, SupportsIndex) and not isinstance(v, bool) for v in items):
            raise TypeError(f"{name} must hold integers, not {sorted({type(v).__name__ for v in items})}")
        low, top = min(map(operator.index, items)), max(map(operator.index, items))
    elif array.dtype.kind in "iu":
        low, top = int(array.min()), int(array.max())
    else:
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    if low < 0:
        raise ValueError(f"{name} must be at least 0, got {low}")
    if top >= high:
        raise ValueError(f"{item} {top} is out of range for {high_name}")
    return array.astype(np.uint64, copy=False)
