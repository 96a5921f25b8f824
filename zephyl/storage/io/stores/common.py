"""What every store shares: options, retry bounds, validators, the glob rule, secret-free
messages, and `RemoteObject`, the range reader of one object.

A store module (obstore, fsspec) gives a `Transport` per object: one ranged
request that puts the response into the caller's buffer and reports the
validator it received. `RemoteObject` owns the rest (bounds, retries of what
the transport cannot retry itself, the comparison with the validator seen at
open), so every store checks the same things the same way.
"""

from __future__ import annotations

import datetime
import glob
import operator
import os
import random
import re
import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol
from urllib.parse import urlsplit, urlunsplit

import numpy as np

__all__ = [
    "ObjectChangedError",
    "RemoteObject",
    "Retry",
    "SkippedObjectWarning",
    "Transient",
    "Transport",
    "UnverifiedObjectWarning",
    "Validator",
    "check_options",
    "glob_regex",
    "is_remote",
    "public",
    "public_text",
    "scrub",
]

SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
MAGIC = re.compile(r"[*?[]")

_RETRY_KEYS = frozenset({"max_retries", "retry_timeout", "init_backoff", "max_backoff", "backoff_base"})
RETRY_KEYS = _RETRY_KEYS
RETRY_DEFAULTS = {
    "max_retries": "6",
    "retry_timeout": "120s",
    "init_backoff": "100ms",
    "max_backoff": "10s",
    "backoff_base": "2",
}
# Option and environment values under names like these are never shown.
SECRET_NAME = re.compile(r"secret|token|password|passwd|credential|key|sas|signature|auth", re.I)
_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(ms|msec|s|sec|secs|seconds?|m|min|mins|minutes?)?\s*$")
_DURATION_UNIT = {"ms": 0.001, "msec": 0.001, "m": 60.0, "min": 60.0, "mins": 60.0, "minute": 60.0, "minutes": 60.0}
_ENV_PREFIXES = ("AWS_", "GOOGLE_", "AZURE_")


class ObjectChangedError(OSError):
    """An object was replaced after it was opened (its validator, the ETag or else the
    modification time and size, differs): its bytes are never mixed with those of the
    version the source was opened on."""


class UnverifiedObjectWarning(UserWarning):
    """Objects whose server gives no validator (no ETag, no Last-Modified): a replacement
    of the same size while they are read cannot be detected; or only a weak one (a weak
    ETag, or Last-Modified alone): a replacement of the same size within the same second
    (or one the server calls equivalent) cannot be."""


class SkippedObjectWarning(UserWarning):
    """Objects a glob's listing passed over: their keys cannot be represented by the
    store's client ('.', '..' or empty segments), and the glob cannot match them."""


class Transient(Exception):
    """A failure worth another attempt (a body cut short, a reset, a 5xx or 429); `message`
    is already free of secrets."""

    def __init__(self, message: str, timed_out: bool = False) -> None:
        super().__init__(message)
        self.message, self.timed_out = message, timed_out


def is_remote(location: object) -> bool:
    """True for a URL with a scheme other than file:// (s3://, gs://, az://, https://, ...)."""
    if not isinstance(location, str):
        return False
    match = SCHEME.match(location)
    return match is not None and match.group(1).lower() != "file"


# -- options --------------------------------------------------------------------------------


def seconds(key: str, value: str) -> float:
    match = _DURATION.match(value)
    if match is None:
        raise ValueError(f"storage_options[{key!r}] must be a duration such as '100ms', '2s' or '1min', not {value!r}")
    unit = match.group(2) or "s"
    return float(match.group(1)) * _DURATION_UNIT.get(unit, 1.0)


def flag(key: str, value: str) -> bool:
    text = value.strip().lower()
    if text in ("true", "1", "yes", "on"):
        return True
    if text in ("false", "0", "no", "off"):
        return False
    raise ValueError(f"storage_options[{key!r}] must be 'true' or 'false', not {value!r}")


def check_options(storage_options: Mapping[str, Any] | None) -> dict[str, str]:
    """The options as lower-case keys and string values, or TypeError naming the bad one."""
    if storage_options is None:
        return {}
    if not isinstance(storage_options, Mapping):
        raise TypeError(f"storage_options must be a mapping of strings, not {type(storage_options).__name__}")
    options = {}
    for key, value in storage_options.items():
        if not isinstance(key, str):
            raise TypeError(f"storage_options keys must be strings, not {type(key).__name__}")
        if isinstance(value, bool):
            value = "true" if value else "false"
        elif isinstance(value, int | float):
            value = str(value)
        if not isinstance(value, str):
            raise TypeError(f"storage_options[{key!r}] must be a string, not {type(value).__name__}")
        options[key.lower()] = value
    return options


class Retry:
    """The retry bounds of one source. obstore applies them to its own requests; the same
    bounds apply to what we retry ourselves (a body cut short or shorter than its range,
    an fsspec read that failed transiently)."""

    def __init__(self, options: Mapping[str, str]) -> None:
        values = {**RETRY_DEFAULTS, **{k: v for k, v in options.items() if k in _RETRY_KEYS}}
        try:
            self.max_retries = int(values["max_retries"])
            self.base = float(values["backoff_base"])
        except ValueError:
            raise ValueError("storage_options['max_retries'] and ['backoff_base'] must be numbers") from None
        if self.max_retries < 0 or not self.base > 1:
            raise ValueError("storage_options: max_retries must be >= 0 and backoff_base > 1")
        self.retry_timeout = seconds("retry_timeout", values["retry_timeout"])
        self.init_backoff = seconds("init_backoff", values["init_backoff"])
        self.max_backoff = seconds("max_backoff", values["max_backoff"])
        # The client draws each wait from [init_backoff, last wait * backoff_base] capped
        # at max_backoff: an empty range (a base of 1, a zero first wait, a cap below the
        # first wait) would make its first retry panic rather than wait.
        if not 0 < self.init_backoff <= self.max_backoff:
            raise ValueError(
                f"storage_options: need 0 < init_backoff <= max_backoff, got init_backoff={self.init_backoff:g} s "
                f"and max_backoff={self.max_backoff:g} s"
            )

    def obstore_config(self) -> dict[str, Any]:
        return {
            "max_retries": self.max_retries,
            "retry_timeout": datetime.timedelta(seconds=self.retry_timeout),
            "backoff": {
                "init_backoff": datetime.timedelta(seconds=self.init_backoff),
                "max_backoff": datetime.timedelta(seconds=self.max_backoff),
                "base": self.base,
            },
        }

    def pause(self, attempt: int) -> None:
        """Exponential backoff with full jitter: a uniform wait up to the attempt's bound."""
        time.sleep(random.uniform(0.0, min(self.max_backoff, self.init_backoff * self.base**attempt)))


# -- secrets --------------------------------------------------------------------------------

_USERINFO = re.compile(r"(\b[A-Za-z][A-Za-z0-9+.-]*://)[^/\s@?#]*@")
# Only http(s) URLs carry queries (a signed one's signature); in a bucket's URL a '?' is
# the key's own character (or a glob's), shown as given.
_QUERY = re.compile(r"(?i)(\bhttps?://[^\s?#]*)[?#][^\s]*")
_SIGNED = re.compile(r"(?i)\b([\w-]*(?:signature|sig|token|credential|key|secret|password)[\w-]*)=[^&\s]+")


def public(url: str) -> str:
    """The URL without user:password@, as it may be shown."""
    try:
        split = urlsplit(url)
        if split.password is None and split.username is None:
            return url
        host = split.hostname or ""
        if split.port is not None:
            host = f"{host}:{split.port}"
    except ValueError:  # a port that is not a number: fall back on the pattern
        return _USERINFO.sub(r"\1", url)
    return urlunsplit((split.scheme, host, split.path, split.query, split.fragment))


def public_text(text: str) -> str:
    """Text with the user:password@ of every URL in it taken out."""
    return _USERINFO.sub(r"\1", text)


def secrets_of(options: Mapping[str, str] | None = None, urls: Iterable[str] = ()) -> list[str]:
    """The values a message must never show: secret options, the providers' secret
    environment variables, and the passwords (and user names) of URLs."""
    found = [v for k, v in (options or {}).items() if SECRET_NAME.search(k)]
    found += [v for k, v in os.environ.items() if k.startswith(_ENV_PREFIXES) and SECRET_NAME.search(k)]
    for url in urls:
        try:
            split = urlsplit(url)
            found += [part for part in (split.password, split.username) if part]
        except ValueError:
            pass
    # Longest first, so that a secret containing another is hidden whole.
    return sorted({s for s in found if len(s) >= 4}, key=len, reverse=True)


# A server's error body may echo what the request was signed with: the signature, the
# string that was signed, the canonical request, the key id, a token. Whatever the form
# (XML with or without its declaration, JSON, an Azure detail in prose), those go.
_SIGNING_ELEMENT = re.compile(
    r"(?is)<((?:[\w-]*:)?[\w-]*(?:signature|stringtosign|canonicalrequest|credential|token|accesskey|"
    r"authenticationerrordetail)[\w-]*)\b[^>]*>.*?(?:</\1\s*>|$)"
)
_SIGNING_JSON = re.compile(
    r'(?is)"([\w-]*(?:signature|stringtosign|string_to_sign|canonical|credential|token|accesskey)[\w-]*)"\s*:\s*'
    r'"(?:[^"\\]|\\.)*"?'
)
_SIGNED_PROSE = re.compile(r"(?is)(string to sign|canonical request|signature)\b\s*(?:is|was|:)?\s*'[^']*'?")
_ERROR_CODE = re.compile(r"(?is)<Code>\s*([^<]{1,100}?)\s*</Code>")
_ERROR_MESSAGE = re.compile(r"(?is)<Message>\s*([^<]{1,200}?)\s*</Message>")


def _error_body(text: str) -> str:
    """A server's XML error body reduced to its code and message, the rest (whatever it
    echoes of the request) dropped."""
    start = re.search(r"<\?xml|<[A-Za-z][\w:-]*[\s>]", text)
    if start is None:
        return text
    body = text[start.start() :]
    code, message = _ERROR_CODE.search(body), _ERROR_MESSAGE.search(body)
    summary = " ".join(m.group(1) for m in (code, message) if m is not None)
    return text[: start.start()].rstrip(": ") + (f": {summary}" if summary else "")


def scrub(text: str, options: Mapping[str, str] | None = None, urls: Iterable[str] = ()) -> str:
    """One line of a message, without URL userinfo, query strings (signatures), signed
    parameters, what an error body echoes of the signing (signature, string to sign,
    canonical request, key id, token), or any secret value of the options, the
    environment or the URLs."""
    text = _SIGNING_ELEMENT.sub("", str(text))
    text = _SIGNING_JSON.sub(r'"\1": "***"', text)
    text = _SIGNED_PROSE.sub(r"\1 ***", text)
    text = _error_body(text)
    text = " ".join(text.split("\n", 1)[0].split())
    for secret in secrets_of(options, urls):
        text = text.replace(secret, "***")
    text = _USERINFO.sub(r"\1", text)
    text = _QUERY.sub(r"\1", text)
    text = _SIGNED.sub(r"\1=***", text)
    return text[:400]


# -- validators -----------------------------------------------------------------------------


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


# -- globs ----------------------------------------------------------------------------------


def glob_regex(pattern: str) -> re.Pattern[str]:
    """The one glob rule of every store, local or remote: `*`, `?` and `[...]` within one
    path segment, `**` as a whole segment for any number of folders (none included), and
    names starting with a dot only where the pattern spells the dot."""
    return re.compile(glob.translate(pattern, recursive=True, include_hidden=False))


# -- objects --------------------------------------------------------------------------------


class Transport(Protocol):
    """One store's way of reading one object: `fetch_into(offset, view, what, check)` sends
    one ranged request for len(view) bytes, calls `check` with the response's validator
    before taking any byte of its body (where the transport lets it see the response),
    puts the body into `view`, and returns the bytes received. It raises
    Transient for a failure worth another attempt of ours (what the client does not retry
    itself), and FileNotFoundError, PermissionError, EOFError, TimeoutError or OSError
    (messages naming `what`, free of secrets) for the rest."""

    def fetch_into(self, offset: int, view: memoryview, what: str, check: Callable[[Validator], None]) -> int: ...


class RemoteObject:
    """One object, read by byte range: `read_into(offset, out)` fills `out` with one ranged GET.

    Every response's validator is compared with the one seen at open: a replaced
    object raises ObjectChangedError, whatever the server does with If-Match (which
    is sent as well where the ETag is strong). Transient failures (5xx, 429, a reset
    connection, a timeout, a body cut short) are retried with exponential backoff and
    jitter a bounded number of times, then raise OSError naming the object and the
    range; 404, 403 and a range beyond the object raise at once. Safe to share between
    threads. Its store gives it its transport (how it is read) when it opens it.
    Pickles as its URL, options, size, validator and transport; the client is looked
    up again (or made) in the process that unpickles it, at its first read.
    """

    remote = True

    def __init__(
        self,
        name: str,
        size: int,
        etag: str | None,
        *,
        root: str,
        key: str,
        options: dict[str, str],
        filesystem: Any = None,
        modified: datetime.datetime | None = None,
        transport: Callable[[RemoteObject], Transport] | None = None,
    ) -> None:
        self.name, self.size = name, int(size)
        self.validator = Validator.of(etag, modified, self.size)
        self._root, self._key, self._options, self._filesystem = root, key, options, filesystem
        self._retry = Retry(options)
        # How its store reads it (the store's Transport class): given by the store that
        # opens it, so that this module never looks a store up.
        self._opens = transport
        self._transport: Transport | None = transport(self) if transport is not None else None

    @property
    def etag(self) -> str | None:
        """The ETag seen at open (None when the server gives none)."""
        return self.validator.etag

    def __repr__(self) -> str:
        if self._filesystem is not None:
            checked = "through fsspec: lengths checked, not versions"
        elif self.validator.strong:
            checked = self.validator.describe()
        elif self.validator.known:
            checked = f"weakly verified by {self.validator.describe()}"
        else:
            checked = "unverified: the server gives no validator"
        return f"RemoteObject({self.name!r}, size={self.size}, {checked})"

    def __reduce__(self) -> tuple[Any, ...]:
        # Never an open client: the new process finds or makes its own when it first reads.
        return (
            _rebuild,
            (
                self.name,
                self.size,
                self.validator.etag,
                self._root,
                self._key,
                self._options,
                self._filesystem,
                self.validator.modified,
                self._opens,
            ),
        )

    def close(self) -> None:
        """Drop this object's transport (clients are shared and released by their cache)."""
        self._transport = None

    def _get_transport(self) -> Transport:
        transport = self._transport
        if transport is None:
            if self._opens is None:
                raise ValueError(f"{self.name}: made without a store, so it cannot be read: open it with open_remote()")
            transport = self._transport = self._opens(self)
        return transport

    def read(self, offset: int, size: int) -> bytes:
        """Bytes [offset, offset + size) of the object."""
        out = bytearray(operator.index(size))
        self.read_into(offset, out)
        return bytes(out)

    def read_into(self, offset: int, out: Any) -> None:
        """Fill `out` (a writable C-contiguous buffer) with bytes [offset, offset + len(out)),
        exactly, or raise."""
        view = memoryview(out)
        if view.readonly or not view.c_contiguous:
            raise ValueError("read_into needs a writable C-contiguous buffer")
        view = view.cast("B")
        offset, n = operator.index(offset), len(view)
        if offset < 0:
            raise ValueError(f"{self.name}: negative offset {offset}")
        if offset + n > self.size:
            raise EOFError(
                f"{self.name}: bytes [{offset}, {offset + n}) are beyond the end of the object ({self.size} bytes)"
            )
        if n == 0:
            return
        what = f"{self.name}: bytes [{offset}, {offset + n})"
        transport = self._get_transport()
        attempts, started, problem = self._retry.max_retries + 1, time.monotonic(), ""
        timed_out = False
        for attempt in range(attempts):
            if attempt:
                if time.monotonic() - started > self._retry.retry_timeout:
                    attempts = attempt  # retry_timeout bounds our retries as it bounds the client's
                    break
                self._retry.pause(attempt - 1)
            try:
                got = transport.fetch_into(offset, view, what, self._check)
            except Transient as error:
                problem, timed_out = error.message, error.timed_out
                continue
            if got == n:
                return
            problem = f"the server sent {got} bytes instead of {n}"
        elapsed = time.monotonic() - started
        if timed_out:
            raise TimeoutError(
                f"{what}: timed out, {attempts} attempts in {elapsed:.1f} s ({problem}); the timeouts are "
                "storage_options' connect_timeout, read_timeout and timeout"
            )
        raise OSError(
            f"{what}: failed {attempts} times in {elapsed:.1f} s: {problem}; a record is never handed out short"
        )

    def _check(self, seen: Validator) -> None:
        if self.validator.same(seen):
            return
        if self.validator.known and not seen.known and seen.size in (None, self.size):
            # Not a new version that we know of: an answer that says nothing of its version
            # (a listing gave a validator, the GETs give none). Opening again would not help,
            # so it must not be reported as a change.
            raise OSError(
                f"{self.name}: the server answered without a validator (no ETag, no Last-Modified) though the "
                f"object was opened at {self.validator.describe()}: that the bytes are of that version cannot be "
                "checked, so they are not taken"
            )
        raise self.changed(seen)

    def changed(self, seen: Validator | None = None) -> ObjectChangedError:
        now = ""
        if seen is not None:
            if seen.size is not None and seen.size != self.validator.size:
                # The size is what differs: say so, whatever the tags say.
                now = f" ({seen.describe()} now, and {seen.size} bytes where it had {self.validator.size})"
            else:
                now = f" ({seen.describe()} now)"
        return ObjectChangedError(
            f"{self.name}: the object changed after it was opened: it was opened at {self.validator.describe()}{now}; "
            "open the source again to read the new version"
        )


def _rebuild(
    name: str,
    size: int,
    etag: str | None,
    root: str,
    key: str,
    options: dict[str, str],
    filesystem: Any,
    modified: datetime.datetime | None = None,
    transport: Callable[[RemoteObject], Transport] | None = None,
) -> RemoteObject:
    return RemoteObject(
        name, size, etag, root=root, key=key, options=options, filesystem=filesystem, modified=modified,
        transport=transport,
    )  # fmt: skip


def copy_into(view: memoryview, position: int, chunk: Any) -> None:
    """Chunk into view[position:]; numpy copies without holding the GIL, so the
    consumer's thread runs meanwhile."""
    data = np.frombuffer(chunk, np.uint8)
    np.copyto(np.frombuffer(view, np.uint8, len(data), position), data)
