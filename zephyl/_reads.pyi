# The types of the compiled zephyl._reads (bindings/reads/reads.cpp).
from collections.abc import Buffer
from typing import Literal

import numpy as np
import numpy.typing as npt

def read_ranges(
    fd: int,
    out: Buffer,
    offsets: npt.NDArray[np.uint64],
    lengths: npt.NDArray[np.uint64],
    positions: npt.NDArray[np.uint64],
    *,
    align: int = 0,
    depth: int = 32,
    engine: Literal["auto", "uring", "threads"] = "auto",
) -> int:
    """Read file bytes [offsets[i], offsets[i] + lengths[i]) of descriptor fd into
    out[positions[i]:positions[i] + lengths[i]] for every i, up to `depth` reads in
    flight, with the GIL released. `align` (a power of two up to 65536, for a
    descriptor opened with O_DIRECT) makes every read aligned. `engine` is 'auto'
    (io_uring where the kernel has it, else threads), 'uring' or 'threads'.
    Returns -1, or the lowest i the file ended before; raises OSError for an I/O error."""
