"""Where a consumer of a rank's share begins: one rule for every consumer.

A consumer (the sampler's own iteration or `batches()`, a `BlockLoader`, the
torch `BlockDataset`, a reader of your own) begun without an explicit start
takes the sampler's `resume_point()`, a `ResumePoint`: the share position
to begin at, with the order (configuration, epoch, layout) that position
counts in. The rule, written here once:

- a consumer begins at the point's `position`: the position of the state
  last loaded (`load_state_dict`), or 0;
- a pass begun there uses the position up once it has handed out a record,
  or at once if the position is the share's end: that consumer's next pass
  is a new one, from 0 (`ResumePoint.start_after`), and so are all its
  passes until the point changes; a pass dropped before its first record
  loses nothing;
- a state loaded into a consumer (rather than into the sampler) holds while
  the sampler's order is the one it had when the state was loaded, or once
  the loop has set the sampler to the saved epoch (`ResumePoint.keeps`).

Each consumer applies the rule to its own passes: a loader that has used the
position up does not use it up for the sampler's own iteration.
"""

from __future__ import annotations

import copy
import itertools
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Final

__all__ = ["ResumePoint", "new_generation", "used_up", "with_position"]

# Every change of a sampler's order or resumed position draws a new number, so
# that a point of one sampler (or of one load) never equals one of another.
_GENERATIONS: Final = itertools.count(1)


def new_generation() -> int:
    return next(_GENERATIONS)


def with_position(order: dict[str, Any], position: int) -> dict[str, Any]:
    """A sampler's state: its order (configuration, epoch, layout) with `yielded`,
    the position, in the place a state has always had it (before `resharded`)."""
    resharded = order.pop("resharded", None)
    order["yielded"] = position
    if resharded is not None:
        order["resharded"] = resharded
    return order


def used_up(start: int, length: int, reached: int) -> bool:
    """Whether a pass begun at share position `start` (of a share of `length`) that
    has reached `reached` has used its start up: it handed out a record, or began
    at the end."""
    return reached != start or start >= length


@dataclass(frozen=True)
class ResumePoint:
    """Where a consumer of a sampler's share begun now starts, and the order that
    position counts in.

    `position` is the share position to begin at, `length` the share's
    length, `generation` a number drawn anew at each change of the sampler's
    order or resumed position (two points are equal when both are equal), and
    `order` the sampler's state without its position (configuration, epoch,
    layout): `state_dict(position)` is the state of a consumer that reached
    `position` in this order."""

    position: int
    length: int
    generation: int
    order: Mapping[str, Any] = field(compare=False, repr=False)

    @property
    def epoch(self) -> int:
        """The epoch of the order."""
        return int(self.order["epoch"])

    def state_dict(self, position: int) -> dict[str, Any]:
        """The sampler state of a consumer of this order at share position `position`."""
        return with_position(copy.deepcopy(dict(self.order)), position)

    def used_by(self, began: ResumePoint | None, start: int, reached: int) -> bool:
        """Whether a consumer's latest pass, begun at share position `start` from
        the point `began` (None: no pass yet, or one begun elsewhere) and now at
        `reached`, has used this point up: it began from this very point and
        began elsewhere than its position (the point was used up before) or has
        handed out a record, or the position is the share's end."""
        return began == self and (start != self.position or used_up(start, self.length, reached))

    def start_after(self, began: ResumePoint | None, start: int, reached: int) -> int:
        """Where a consumer's next pass starts (see `used_by` for the arguments):
        this point's position, or 0, a new pass, once the point is used up."""
        return 0 if self.used_by(began, start, reached) else self.position

    def keeps(self, loaded: ResumePoint, saved_epoch: int) -> bool:
        """Whether a state saved at `saved_epoch`, loaded into a consumer when its
        sampler stood at `loaded`, still holds now that the sampler stands here:
        the sampler's order is unchanged since, or it is at the saved epoch (the
        loop's `set_epoch` after loading)."""
        return self.order == loaded.order or self.epoch == saved_epoch
