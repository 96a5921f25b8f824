"""zephyl: shuffled orders of dataset indices for training loops, in constant memory.

`from zephyl import ZEPHYLShuffle` gives the sampler; `zephyl.BACKEND` says
whether its orders come from the `_zephyl_native` extension ("native") or
from the plain-Python fallback ("python"). `zephyl.storage` reads records in
the sampler's block order, and `zephyl.torch` wraps that for torch's
DataLoader.
"""

from zephyl.sampler import BACKEND, Progress, Window, ZEPHYLShuffle

__all__ = ["BACKEND", "Progress", "Window", "ZEPHYLShuffle"]
