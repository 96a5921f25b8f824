"""The sampler: shuffled orders of a dataset's indices for training loops, in constant memory.

Its modules are the layers of one pipeline, from integers to a rank's share:

- `backends`: where the permutations come from (`_zephyl_native`, or the
  plain-Python fallback that computes the same orders);
- `epoch`: one epoch's block order, its slots and its mixing windows;
- `layout`: how an epoch is cut into the ranks' shares, across changes of
  world size;
- `iteration`: the chunked iteration of a share's indices, and `Progress`,
  the protocol of anything that consumes a share;
- `resume`: `ResumePoint` and the one rule of where a consumer begun
  without an explicit start begins;
- `share`: what every sampler does with an epoch's order: the ranks'
  shares, its own iteration, resuming, batches;
- `order`: `Order`, the protocol of what a reader takes from a sampler
  (its windows and the records of its blocks);
- `shuffle`: `ZEPHYLShuffle`, the sampler users hold;
- `schedule`, `mixed` and `mixture`: `ZEPHYLMixture`, several datasets
  mixed in exact proportions, each in its own `ZEPHYLShuffle` order (the
  schedule of draws, one epoch of the mixture, the sampler).
"""

from zephyl.sampler.backends import BACKEND
from zephyl.sampler.epoch import Window
from zephyl.sampler.iteration import Progress
from zephyl.sampler.mixture import ZEPHYLMixture
from zephyl.sampler.order import Order
from zephyl.sampler.resume import ResumePoint
from zephyl.sampler.shuffle import ZEPHYLShuffle

__all__ = ["BACKEND", "Order", "Progress", "ResumePoint", "Window", "ZEPHYLMixture", "ZEPHYLShuffle"]
