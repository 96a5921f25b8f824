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
A file system with an async interface (fsspec's HTTP one) is awaited on its
own event loop, so that a cancelled or interrupted read drops its request.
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

from zephyl.storage.io.executor import Executor, run_async
from zephyl.storage.io.stores.common import MAGIC, RemoteObject, Retry, Transient, glob_regex, public_text, scrub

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


def _underlying(error: BaseException) -> BaseException:
    """The failure a file system's FileNotFoundError stands for. fsspec's HTTP file system
    raises FileNotFoundError for any failed HEAD-then-GET of `info` (a 403, a 503 or a
    refused connection included), with the client's error as its cause, which tells
    what really happened."""
    cause = error.__cause__
    if (
        isinstance(error, FileNotFoundError)
        and cause is not None
        and not isinstance(cause, FileNotFoundError)
        and _status(cause) not in (404, 410)
    ):
        return cause
    return error


def classify(error: BaseException, what: str, options: Mapping[str, str], urls: list[str]) -> BaseException:
    """The error to raise for a failure of a file system (Transient when worth retrying)."""
    error = _underlying(error)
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
# (each exits half a second after its last call): made at the first such call.
_calls: Executor | None = None
_calls_lock = threading.Lock()


def _call_threads() -> Executor:
    global _calls
    with _calls_lock:
        if _calls is None:
            _calls = Executor(8, "zephyl-fsspec")
        return _calls


def _run(filesystem: Any, method: str, *args: Any, **kwargs: Any) -> Any:
    """filesystem.method(*args, **kwargs), interruptible and cancellable where the file
    system lets it be.

    An async file system (fsspec's HTTP one, say) runs its coroutine on its own event
    loop; awaited through run_async, a read whose executor is cancelled (the loader
    closed) or whose wait is interrupted (Ctrl-C) cancels that coroutine, which drops
    its request at once instead of leaving a thread in it until the file system's
    timeouts end it. Any other file system's blocking call goes through `_call`."""
    loop = getattr(filesystem, "loop", None) if getattr(filesystem, "async_impl", False) else None
    coroutine_function = getattr(filesystem, f"_{method}", None)
    if loop is None or not callable(coroutine_function):
        return _call(lambda: getattr(filesystem, method)(*args, **kwargs))
    import asyncio  # only for an async file system: importing it takes a while

    async def on_its_loop() -> Any:
        # Cancelled here (the read abandoned), the wrapped future cancels the file system's
        # task on its own loop, which drops the request.
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine_function(*args, **kwargs), loop))

    return run_async(on_its_loop)


def _call[T](function: Callable[[], T]) -> T:
    """function(), so that Ctrl-C interrupts the wait when it is called from the main thread.

    A file system's blocking call does not return to the interpreter until its
    request ends, so from the main thread it runs on the storage's executor,
    and the main thread waits in a way an interrupt ends; the abandoned call
    ends there on its own, within its timeouts."""
    if threading.current_thread() is not threading.main_thread():
        return function()
    return _call_threads().map(lambda _: function(), [None])[0]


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


class Transport:
    """Ranged reads of one object through its fsspec file system (see common.Transport)."""

    def __init__(self, obj: RemoteObject) -> None:
        self._object = obj

    def fetch_into(self, offset: int, view: memoryview, what: str, check: Any) -> int:
        obj, n = self._object, len(view)
        filesystem = obj._filesystem
        try:
            data = _run(filesystem, "cat_file", obj._key, start=offset, end=offset + n)
        except CancelledError:
            raise  # the read was abandoned (its loader closed): not a failure of the file system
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


def _speaks_http(filesystem: Any) -> bool:
    protocol = getattr(filesystem, "protocol", ())
    protocols = (protocol,) if isinstance(protocol, str) else tuple(protocol)
    return any(p in ("http", "https") for p in protocols)


def open_objects(location: str, options: dict[str, str], filesystem: Any) -> list[RemoteObject]:
    """The objects of one path or glob of `filesystem` (its info, or one glob)."""
    retry = Retry(options)
    if public_text(location) != location:
        _guard_logs(filesystem)

    def describe(path: str, info: Mapping[str, Any]) -> RemoteObject:
        name = scrub(filesystem.unstrip_protocol(path), options, [location])
        if info.get("type", "file") != "file":
            raise ValueError(f"{name}: is a {info.get('type')}, not an object")
        etag = info.get("ETag", info.get("etag"))
        return RemoteObject(
            name,
            int(info["size"]),
            etag,
            root="",
            key=path,
            options=options,
            filesystem=filesystem,
            transport=Transport,
        )

    shown = scrub(location, options, [location])

    def attempt(method: str, *args: Any, **kwargs: Any) -> Any:
        # The same bounds as a read: a transient failure of a listing or an info is retried.
        problem = ""
        for tries in range(retry.max_retries + 1):
            if tries:
                retry.pause(tries - 1)
            try:
                return _run(filesystem, method, *args, **kwargs)
            except CancelledError:
                raise  # another object's failure or Ctrl-C stopped the opening
            except Exception as error:
                mapped = classify(error, shown, options, [location])
                if not isinstance(mapped, Transient):
                    raise mapped from None
                problem = mapped.message
        raise OSError(f"{shown}: failed {retry.max_retries + 1} times: {problem}")

    if MAGIC.search(location) is None:
        path = filesystem._strip_protocol(location)
        return [describe(path, attempt("info", path))]
    # The file system's glob lists; the one rule of every store then selects.
    found = attempt("glob", location, detail=True)
    rule = glob_regex(filesystem._strip_protocol(location))
    items = sorted((p, i) for p, i in found.items() if i.get("type", "file") == "file" and rule.fullmatch(p))
    if not items:
        if _speaks_http(filesystem):
            # An HTTP server is "listed" by the links of the page at the folder's URL: most
            # servers of objects show no such page, so nothing matched says little.
            raise FileNotFoundError(
                f"no object matches {shown}: an HTTP server is listed only through the links of a page at "
                "the folder's URL, and this one showed none that match; give its objects as a list of URLs"
            )
        raise FileNotFoundError(f"no object matches {shown}")
    return [describe(path, info) for path, info in items]
