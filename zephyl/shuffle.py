"""The sampler's names where earlier releases had them; the sampler now lives in `zephyl.sampler`."""

from zephyl.sampler import BACKEND, Progress, Window, ZEPHYLShuffle

__all__ = ["BACKEND", "Progress", "Window", "ZEPHYLShuffle"]
