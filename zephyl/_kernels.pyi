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
