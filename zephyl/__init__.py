"""zephyl: shuffled orders of dataset indices for training loops, in constant memory.

`from zephyl import ZEPHYLShuffle` gives the sampler, and `ZEPHYLMixture`
mixes several datasets in exact proportions; `zephyl.BACKEND` says
whether its orders come from the `_zephyl_native` extension ("native") or
from the plain-Python fallback ("python"). `zephyl.storage` reads records in
the sampler's block order, and `zephyl.torch` wraps that for torch's
DataLoader.
"""

import pkgutil

__version__ = "0.1.0"
"""The package's version, as its metadata (`pip show zephyl-native`) and `_zephyl_native.__version__` give it."""

# The compiled part of the package (zephyl._iterate) is installed into the
# environment's zephyl folder, while the tests and tools of a checkout import
# the checkout's sources: the package's path takes in every zephyl folder on
# sys.path, the first one first, so that either finds it.
__path__ = pkgutil.extend_path(__path__, __name__)

from zephyl.sampler import BACKEND, Progress, Window, ZEPHYLMixture, ZEPHYLShuffle  # noqa: E402

__all__ = ["BACKEND", "Progress", "Window", "ZEPHYLMixture", "ZEPHYLShuffle", "__version__"]
