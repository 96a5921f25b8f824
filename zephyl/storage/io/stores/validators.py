"""`Validator`: what says which version of an object a response carries (ETag,
modification time, size), and when two versions are the same.

Every store compares the validator seen at open with each response's through this
one class, so a replaced object is caught the same way whatever reads it.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass


def _stamp(value: object) -> datetime.datetime | None:
    """A modification time to whole seconds (what an HTTP date holds), None when the server
    gave none (obstore reports a missing Last-Modified as the epoch)."""
    if not isinstance(value, datetime.datetime):
        return None
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.UTC)
    if value.timestamp() <= 0:
        return None
    return value.replace(microsecond=0)


@dataclass(frozen=True)
class Validator:
    """What says which version of an object a response carries: its ETag (strong, or weak
    W/"..."), its modification time, its size.

    `same(other)`: the ETags when both have one (compared weakly when either is weak:
    the opaque tags without W/), else the modification times when both have one; the
    sizes always. `conditional`: the ETag to send as If-Match, which only a strong tag
    can be (a server compares If-Match strongly and would refuse every weak one)."""

    etag: str | None = None
    modified: datetime.datetime | None = None
    size: int | None = None

    @classmethod
    def of(cls, etag: object, modified: object, size: object) -> Validator:
        tag = etag if isinstance(etag, str) and etag.strip() else None
        return cls(tag.strip() if tag else None, _stamp(modified), int(size) if isinstance(size, int) else None)

    @property
    def known(self) -> bool:
        """Whether a replacement of the same size can be told apart (an ETag or a time)."""
        return self.etag is not None or self.modified is not None

    @property
    def weak(self) -> bool:
        return self.etag is not None and self.etag[:2] in ("W/", "w/")

    @property
    def strong(self) -> bool:
        """Whether every version has its own validator (a strong ETag). A weak ETag may stay
        the same across versions the server deems equivalent, and a modification time
        counts whole seconds: a replacement of the same size within the same second has
        the same one."""
        return self.etag is not None and not self.weak

    @property
    def conditional(self) -> str | None:
        return None if self.etag is None or self.weak else self.etag

    def same(self, other: Validator) -> bool:
        if self.size is not None and other.size is not None and self.size != other.size:
            return False
        if self.etag is not None and other.etag is not None:
            if self.weak or other.weak:
                return _opaque(self.etag) == _opaque(other.etag)
            return self.etag == other.etag
        if self.etag is not None or other.etag is not None:
            # One side has a tag and the other none: a different server answered (a cache
            # that strips ETags, say); fall back on the times rather than guess.
            pass
        if self.modified is not None and other.modified is not None:
            return self.modified == other.modified
        # Neither tag nor time on both sides: a version we were told nothing of at
        # open is not checked beyond its size; one that had a validator at open and
        # now answers without one is not taken on trust.
        return not self.known

    def describe(self) -> str:
        if self.etag is not None:
            return f"ETag {self.etag}"
        if self.modified is not None:
            return f"modified {self.modified.isoformat()}, {self.size} bytes"
        return f"{self.size} bytes, no validator"


def _opaque(etag: str) -> str:
    return etag[2:] if etag[:2] in ("W/", "w/") else etag
