# The types of the compiled zephyl._kernels (bindings/kernels/kernels.cpp).
import numpy as np
import numpy.typing as npt

def fill_ragged(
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

def build_ragged(
    starts: npt.NDArray[np.uint64],
    dataset_size: int,
    slot_blocks: npt.NDArray[np.uint64],
    slot_firsts: npt.NDArray[np.uint64],
    slot_starts: npt.NDArray[np.uint64],
    /,
) -> None:
    """Fill an epoch's table by slot: slot_firsts[t] = starts[slot_blocks[t]], and
    slot_starts the running sum of the sizes of the slots' blocks, from 0."""

def fill_mixture(
    out: npt.NDArray[np.uint64],
    position: int,
    positions: npt.NDArray[np.uint64],
    group: npt.NDArray[np.uint64],
    draws: npt.NDArray[np.uint32],
    sizes: npt.NDArray[np.uint64],
    offsets: npt.NDArray[np.uint64],
    seeds: npt.NDArray[np.uint64],
    block_size: int,
    /,
) -> None:
    """Write the indices at stream positions [position, position + len(out)) of a mixture
    into `out`, from the tables of one period of its schedule."""
