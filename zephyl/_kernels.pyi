# The types of the compiled zephyl._kernels (bindings/kernels/kernels.cpp).
import numpy as np
import numpy.typing as npt

def fill_ragged(
    out: npt.NDArray[np.uint64],
    starts: npt.NDArray[np.uint64],
    slot_blocks: npt.NDArray[np.uint64],
    dataset_size: int,
    seed: int,
    slot: int,
    offset: int,
    /,
) -> None:
    """Write the records of len(out) positions of the order of blocks of unequal sizes,
    from offset `offset` of slot `slot` on, into `out`."""

def fill_mixture(
    out: npt.NDArray[np.uint64],
    position: int,
    positions: npt.NDArray[np.uint64],
    group: npt.NDArray[np.uint64],
    slots: npt.NDArray[np.uint8],
    ranks: npt.NDArray[np.uint32],
    sizes: npt.NDArray[np.uint64],
    offsets: npt.NDArray[np.uint64],
    seeds: npt.NDArray[np.uint64],
    block_size: int,
    /,
) -> None:
    """Write the indices at stream positions [position, position + len(out)) of a mixture
    into `out`, from the tables of one period of its schedule."""
