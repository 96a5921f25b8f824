"""How many forks this process descends from, counted in each child of fork().

Code that runs on every step and must notice that it now runs in a child of
fork() (whose threads it does not have) compares `generation` with the value
it saw when it began, rather than asking for the process id each time: on
Linux that is a system call, and one per batch is a measurable share of a
loader's processor time."""

from __future__ import annotations

import os

generation = 0


def _forked() -> None:
    global generation
    generation += 1


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)
