# The types of the compiled zephyl._iterate (bindings/iterate/iteration.cpp).
from collections.abc import Iterator

import numpy as np
import numpy.typing as npt

class IndexIteration:
    """The items of the uint64 arrays that `pieces` yields, as ints, for a share whose first
    item is at position `start`. It may be shared between threads: each item goes to
    one of them. An error while taking the next array is raised, and every later
    next() raises RuntimeError."""

    def __init__(self, pieces: Iterator[npt.NDArray[np.uint64]], start: int) -> None: ...
    def __iter__(self) -> IndexIteration: ...
    def __next__(self) -> int: ...
    @property
    def position(self) -> int:
        """The number of the share's positions handed out, counted from its start."""
