"""zephyl: shuffled orders of dataset indices for training loops, in constant memory.

`from zephyl import ZEPHYLShuffle` gives the sampler; `zephyl.shuffle.BACKEND`
says whether its orders come from the `_zephyl_native` extension ("native")
or from the plain-Python fallback ("python").
"""

from zephyl.shuffle import BACKEND, Window, ZEPHYLShuffle

__all__ = ["BACKEND", "Window", "ZEPHYLShuffle"]
