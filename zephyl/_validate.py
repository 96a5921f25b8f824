"""Argument checks shared by the whole package, with messages that name the argument and the bound."""

from __future__ import annotations

import operator
from typing import SupportsIndex

import numpy as np

__all__ = ["flag", "integer"]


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
