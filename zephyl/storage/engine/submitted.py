"""A fetch with its reads submitted (`Submitted`): one future per block, or per
group of blocks read in one call, and the countdown (`Countdown`) that says
when all have returned or one has failed.
"""

from __future__ import annotations

import threading
from concurrent.futures import CancelledError, Future
from typing import Any

from zephyl.storage.engine.plan import Fetch
from zephyl.storage.io.executor import settle

__all__ = ["Countdown", "GroupFailed", "Submitted", "forward"]


class Countdown:
    """Completes `ready` once `left` reads have returned, or at once when one
    raises (`error`: the first that did). The reads report to it themselves,
    before their futures are given their outcomes."""

    __slots__ = ("ready", "left", "error", "lock")

    def __init__(self, ready: Future[None], left: int) -> None:
        self.ready, self.left, self.lock = ready, left, threading.Lock()
        self.error: BaseException | None = None
        if not left:
            ready.set_result(None)

    def done(self, error: BaseException | None) -> None:
        with self.lock:
            self.left -= 1
            if self.error is None:
                self.error = error
            finished = error is not None or self.left == 0
        if finished:
            settle(self.ready)


class GroupFailed(Exception):
    """The outcome of a group of blocks read in one call when some of them failed:
    each block's error, None for a block that was read."""

    def __init__(self, errors: list[BaseException | None]) -> None:
        super().__init__("some blocks of a group failed")
        self.errors = errors

    def first(self) -> BaseException:
        return next(error for error in self.errors if error is not None)


class Submitted:
    """A fetch of the plan with its reads submitted: one future per block, or
    with `groups`, one future per group of blocks [lo, hi) read in one call.

    `ready` completes as soon as every read has returned, or one has raised:
    the consumer waits on it rather than on each read in turn, so a failure
    is seen at once, not after the reads before it."""

    __slots__ = ("fetch", "futures", "ready", "countdown", "groups")

    def __init__(
        self,
        fetch: Fetch,
        countdown: Countdown,
        futures: list[Future[Any]],
        groups: list[tuple[int, int]] | None = None,
    ) -> None:
        self.fetch, self.countdown, self.futures, self.groups = fetch, countdown, futures, groups
        self.ready = countdown.ready

    def outcomes(self) -> tuple[list[tuple[Any, BaseException | None]], list[Future[Any]]]:
        """Each block's (part, error), and the reads not done (once `ready`).

        With no read failed, every read has returned and its future is given
        its part at once. Once one has failed, every read not done has its
        error: its records are missing, and the reads are abandoned rather
        than waited for. CancelledError if the reads were cancelled meanwhile."""
        error = self.countdown.error
        if error is None:
            if self.groups is not None:  # a group's blocks are read into the fetch's array
                return [(None, None)] * len(self.fetch.firsts), []
            return [(future.result(), None) for future in self.futures], []
        out: list[tuple[Any, BaseException | None]] = []
        undone: list[Future[Any]] = []
        for k, future in enumerate(self.futures):
            count = 1 if self.groups is None else self.groups[k][1] - self.groups[k][0]
            if future.done() and not future.cancelled():
                mine = future.exception()
                if mine is None:
                    out += [(future.result(), None)] * count
                    continue
                if isinstance(mine, GroupFailed):
                    out += [(None, one) for one in mine.errors]
                    continue
                if not isinstance(mine, CancelledError):
                    out += [(None, mine)] * count
                    continue
            undone.append(future)
            out += [(None, error)] * count
        return out, undone


def forward(slot: Future[Any], job: Future[Any]) -> None:
    """A plan job that ended before it gave its fetch (cancelled, or planning raised) gives its slot that end."""
    if slot.done():
        return
    if job.cancelled():
        slot.cancel()
        return
    settle(slot, error=job.exception() or RuntimeError("a plan job ended without giving its fetch"))
