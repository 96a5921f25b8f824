# The types of the compiled zephyl._ragged (bindings/ragged/ragged.cpp).
import numpy as np
import numpy.typing as npt

def fill(
    out: npt.NDArray[np.uint64],
    slot_blocks: npt.NDArray[np.uint64],
    slot_firsts: npt.NDArray[np.uint64],
    slot_starts: npt.NDArray[np.uint64],
    seed: int,
    start: int,
    /,
) -> None:
    """Write the records of positions [start, start + len(out)) of the order of blocks of
    unequal sizes into `out`: slot t reads block slot_blocks[t], the records from
    slot_firsts[t] on, slot_starts[t + 1] - slot_starts[t] of them."""

def build(
    starts: npt.NDArray[np.uint64],
    dataset_size: int,
    slot_blocks: npt.NDArray[np.uint64],
    slot_firsts: npt.NDArray[np.uint64],
    slot_starts: npt.NDArray[np.uint64],
    /,
) -> None:
    """Fill an epoch's table by slot: slot_firsts[t] = starts[slot_blocks[t]], and
    slot_starts the running sum of the sizes of the slots' blocks, from 0."""
