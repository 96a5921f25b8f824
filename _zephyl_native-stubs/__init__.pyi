"""
ZEPHYL — Velmora Data Loader (Native C++ Extension)

High-performance C++ core for O(1)-memory shuffling.
This module is auto-detected by `zephyl.shuffle` when available.

Do not import directly — use `from zephyl import ZEPHYLShuffle` instead.
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
class SplitMix64:
    """
    Fast PRNG based on SplitMix64 algorithm
    """
    @staticmethod
    def derive_key(base_key: typing.SupportsInt | typing.SupportsIndex, data: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        Derive a new key from base key and data
        """
    @staticmethod
    def hash(key: typing.SupportsInt | typing.SupportsIndex, data: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        Stateless hash function
        """
    def __init__(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def next(self) -> int:
        """
        Generate next random number
        """
class FeistelPermutation:
    """
    Feistel Network Permutation.
    
    Provides bijective (1-to-1) mapping over arbitrary domain sizes.
    O(1) memory, O(1) per-index computation.
    
    Args:
        seed: Permutation key
        domain_size: Size of the permutation domain
        rounds: Number of Feistel rounds (default 6)
    """
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def __iter__(self) -> typing.Iterator[int]:
        ...
    def __init__(self, seed: typing.SupportsInt | typing.SupportsIndex, domain_size: typing.SupportsInt | typing.SupportsIndex, rounds: typing.SupportsInt | typing.SupportsIndex = 6) -> None:
        ...
    def __len__(self) -> int:
        ...
    def inverse_permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def key(self) -> int:
        ...
    def permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def size(self) -> int:
        ...
class IOBlockShuffle:
    """
    I/O-Aware Block Shuffler.
    
    Level 1: Shuffles which BLOCKS to load from disk (sequential I/O).
    Level 2: Shuffles items AFTER block is loaded into RAM.
    
    Args:
        dataset_size: Total number of samples
        block_size: Samples per block
        seed: Epoch seed
        rounds: Feistel rounds (default 6)
    """
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def __iter__(self) -> typing.Iterator[int]:
        ...
    def __init__(self, dataset_size: typing.SupportsInt | typing.SupportsIndex, block_size: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, rounds: typing.SupportsInt | typing.SupportsIndex = 6) -> None:
        ...
    def __len__(self) -> int:
        ...
    def block_size(self) -> int:
        ...
    def dataset_size(self) -> int:
        ...
    def expected_locality_factor(self) -> float:
        ...
    def get_block_order(self) -> list[int]:
        ...
    def get_block_size(self, block_id: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def get_block_start(self, block_id: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def get_block_to_load(self, position: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def get_intra_block_order(self, block_id: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def get_item_offset(self, block_id: typing.SupportsInt | typing.SupportsIndex, position: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def inverse_permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def num_blocks(self) -> int:
        ...
    def permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def seed(self) -> int:
        ...
class SimpleShuffle:
    """
    Simple single-level Feistel shuffle (no block awareness)
    """
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def __iter__(self) -> typing.Iterator[int]:
        ...
    def __init__(self, dataset_size: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, rounds: typing.SupportsInt | typing.SupportsIndex = 6) -> None:
        ...
    def __len__(self) -> int:
        ...
    def dataset_size(self) -> int:
        ...
    def inverse_permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def permute(self, index: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def seed(self) -> int:
        ...
class Sampler:
    """
    PyTorch-compatible ZEPHYL Sampler.
    
    Drop-in replacement for torch.utils.data.RandomSampler with O(1) memory.
    
    Args:
        dataset_size: Total number of samples
        block_size: Samples per block (default 1024)
        seed: Base seed for reproducibility (default 42)
        rounds: Feistel rounds (default 6)
    """
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def __iter__(self) -> typing.Iterator[int]:
        ...
    def __init__(self, dataset_size: typing.SupportsInt | typing.SupportsIndex, block_size: typing.SupportsInt | typing.SupportsIndex = 1024, seed: typing.SupportsInt | typing.SupportsIndex = 42, rounds: typing.SupportsInt | typing.SupportsIndex = 6) -> None:
        ...
    def __len__(self) -> int:
        ...
    def block_size(self) -> int:
        ...
    def epoch(self) -> int:
        ...
    def get_block_to_load(self, position: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    def get_intra_block_order(self, block_id: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def num_blocks(self) -> int:
        ...
    def seed(self) -> int:
        ...
    def set_epoch(self, epoch: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def size(self) -> int:
        ...
def get_all_shuffled_indices(seed: typing.SupportsInt | typing.SupportsIndex, dataset_size: typing.SupportsInt | typing.SupportsIndex, block_size: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint64]:
    """
    Generate all shuffled indices for a dataset
    """
def get_shuffled_indices(seed: typing.SupportsInt | typing.SupportsIndex, dataset_size: typing.SupportsInt | typing.SupportsIndex, block_size: typing.SupportsInt | typing.SupportsIndex, start_idx: typing.SupportsInt | typing.SupportsIndex, count: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint64]:
    """
    Generate a batch of shuffled indices as numpy array
    """
__version__: str = '0.1.0'
BlockShuffle = IOBlockShuffle
