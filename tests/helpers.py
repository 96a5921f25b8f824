"""Small pieces shared by several test files."""

import _zephyl_native as zn


class Index:
    """An integer-like object that is not an int: converted through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


def resolve(path):
    """The module attribute named by a dotted path such as "Sampler.set_epoch"."""
    target = zn
    for name in path.split("."):
        target = getattr(target, name)
    return target
