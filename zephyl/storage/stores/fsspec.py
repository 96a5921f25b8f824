"""Objects of any fsspec file system given as `filesystem=`: listed with its `glob`, read
with its ranged `cat_file` (an async file system's `_cat_file`, awaited on its own event
loop, so that a read abandoned by a closed loader is cancelled, not waited out).

What is checked here is what such a file system lets one see: the length of
every answer (a short one is retried, a long one refused) and the size of the
object at open. It hides the response itself, so neither the range a server
answered with nor the object's version can be checked per read: an http(s)
URL given without `filesystem=` goes through obstore, which checks both.

A file system's own failures are retried within the source's retry bounds
when they are transient (an HTTP status of 408, 429 or 5xx, a connection
reset or refused, a body cut short, a timeout), and mapped to
FileNotFoundError, PermissionError, EOFError or OSError naming the object and
the range otherwise; no secret of the options or the URLs reaches a message.
A file system may log the URLs it is given (fsspec's HTTP file system does, at
DEBUG): when a location carries user:password@, its loggers take it out of
their records.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable, Mapping
from concurrent.futures import CancelledError
from typing import Any

from zephyl.storage.executor import Executor, run_async
from zephyl.storage.stores.common import MAGIC, RemoteObject, Transient, glob_regex, public_text, scrub

_TRANSIENT_STATUS = frozenset({408, 425, 429, 500, 502, 503, 504})
# Exceptions of the HTTP clients under fsspec (aiohttp's) that mean the connection or
# the body failed, by name so that none of them is imported here.
_TRANSIENT_NAMES = (
    "PayloadError",
    "Disconnected",
    "ConnectionError",
    "ClientOSError",
    "Timeout",
    "ConnectorError",
    "IncompleteRead",
)


def _status(error: BaseException) -> int | None:
    for name in ("status", "status_code", "code"):
        value = getattr(error, name, None)
        if isinstance(value, int) and 100 <= value < 600:
            return value
    return None


def classify(error: BaseException, what: str, options: Mapping[str, str], urls: list[str]) -> BaseException:
    """The error to raise for a failure of a file system (Transient when worth retrying)."""
    text = scrub(str(error) or type(error).__name__, options, urls)
    status = _status(error)
    if isinstance(error, FileNotFoundError) or status in (404, 410):
        return FileNotFoundError(f"{what}: no such object")
    if isinstance(error, PermissionError) or status in (401, 403):
        return PermissionError(f"{what}: access denied: {text}")
    if status == 416:
        return EOFError(f"{what}: the object ends before these bytes (was it cut short?)")
    if status is not None:
        if status in _TRANSIENT_STATUS or status >= 500:
            return Transient(f"HTTP {status}: {text}")
        return OSError(f"{what}: HTTP {status}: {text}")
    if isinstance(error, TimeoutError):
        return Transient(f"timed out: {text}", timed_out=True)
    names = [cls.__name__ for cls in type(error).__mro__]
    if isinstance(error, ConnectionError | OSError) or any(t in n for n in names for t in _TRANSIENT_NAMES):
        return Transient(f"{type(error).__name__}: {text}", timed_out="Timeout" in type(error).__name__)
    return OSError(f"{what}: {type(error).__name__}: {text}")


# The threads that make a file system's blocking calls for the main thread
# (each exits half a second after its last call).
_CALLS = Executor(8, "zephyl-fsspec")


def _call[T](function: Callable[[], T]) -> T:
    """function(), so that Ctrl-C interrupts the wait when it is called from the main thread.

    A file system's blocking call does not return to the interpreter until its
    request ends, so from the main thread it runs on the storage's executor,
    and the main thread waits in a way an interrupt ends; the abandoned call
    ends there on its own, within its timeouts."""
    if threading.current_thread() is not threading.main_thread():
        return function()
    return _CALLS.map(lambda _: function(), [None])[0]


class _NoUserinfo(logging.Filter):
    """Takes user:password@ out of the URLs in a file system's own log records: the
    system is handed the URL as given, and logs it as it fetches."""

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            message = record.getMessage()
        except Exception:  # a record that cannot be formatted is the logger's to report
            return True
        clean = public_text(message)
        if clean != message:
            record.msg, record.args = clean, None
        return True


_NO_USERINFO = _NoUserinfo()


def _guard_logs(filesystem: Any) -> None:
    """Put the filter on the loggers of fsspec and of the file system's module (a logger's
    filters apply to the records made on it, so each one that exists gets it)."""
    module = type(filesystem).__module__
    names = {"fsspec", module, module.split(".", 1)[0]}
    names.update(
        n for n in logging.Logger.manager.loggerDict if n.startswith(("fsspec.", module.split(".", 1)[0] + "."))
    )
    for name in names:
        logger = logging.getLogger(name)
        if _NO_USERINFO not in logger.filters:
            logger.addFilter(_NO_USERINFO)


def _own_loop(filesystem: Any) -> Any:
    """The running event loop of an async file system (fsspec's HTTP one is), on which its
    coroutines can be awaited and cancelled; None for a blocking one."""
    if not getattr(filesystem, "async_impl", False) or not callable(getattr(filesystem, "_cat_file", None)):
        return None
    loop = getattr(filesystem, "loop", None)
    return loop if loop is not None and loop.is_running() else None


class Transport:
    """Ranged reads of one object through its fsspec file system (see common.Transport)."""

    def __init__(self, obj: RemoteObject) -> None:
        self._object = obj

    def fetch_into(self, offset: int, view: memoryview, what: str, check: Any) -> int:
        obj, n = self._object, len(view)
        filesystem = obj._filesystem
        try:
            loop = _own_loop(filesystem)
            if loop is not None:
                data = run_async(lambda: filesystem._cat_file(obj._key, start=offset, end=offset + n), loop=loop)
            else:
                data = _call(lambda: filesystem.cat_file(obj._key, start=offset, end=offset + n))
        except CancelledError:  # the job was abandoned: its request is dropped, nobody waits
            raise
        except Exception as error:
            mapped = classify(error, what, obj._options, [obj.name])
            raise mapped from None
        got = len(data)
        if got > n:
            raise OSError(f"{what}: the file system answered {got} bytes for a range of {n}; refused")
        view[:got] = memoryview(data).cast("B")
        if got < n:
            raise Transient(f"the file system answered {got} bytes of {n}")
        return got


def transport(obj: RemoteObject) -> Transport:
    return Transport(obj)


def open_objects(location: str, options: dict[str, str], filesystem: Any) -> list[RemoteObject]:
    """The objects of one path or glob of `filesystem` (its info, or one glob)."""
    from zephyl.storage.stores.common import Retry

    retry = Retry(options)
    if public_text(location) != location:
        _guard_logs(filesystem)

    def describe(path: str, info: Mapping[str, Any]) -> RemoteObject:
        name = scrub(filesystem.unstrip_protocol(path), options, [location])
        if info.get("type", "file") != "file":
            raise ValueError(f"{name}: is a {info.get('type')}, not an object")
        etag = info.get("ETag", info.get("etag"))
        return RemoteObject(name, int(info["size"]), etag, root="", key=path, options=options, filesystem=filesystem)

    shown = scrub(location, options, [location])

    def attempt[T](function: Callable[[], T]) -> T:
        # The same bounds as a read: a transient failure of a listing or an info is retried.
        problem = ""
        for tries in range(retry.max_retries + 1):
            if tries:
                retry.pause(tries - 1)
            try:
                return _call(function)
            except Exception as error:
                mapped = classify(error, shown, options, [location])
                if not isinstance(mapped, Transient):
                    raise mapped from None
                problem = mapped.message
        raise OSError(f"{shown}: failed {retry.max_retries + 1} times: {problem}")

    if MAGIC.search(location) is None:
        path = filesystem._strip_protocol(location)
        return [describe(path, attempt(lambda: filesystem.info(path)))]
    # The file system's glob lists; the one rule of every store then selects.
    found = attempt(lambda: filesystem.glob(location, detail=True))
    rule = glob_regex(filesystem._strip_protocol(location))
    items = sorted((p, i) for p, i in found.items() if i.get("type", "file") == "file" and rule.fullmatch(p))
    if not items:
        raise FileNotFoundError(f"no object matches {shown}")
    return [describe(path, info) for path, info in items]
