"""Objects in object storage (S3, GCS, Azure, HTTP) and fsspec file systems, read by byte range:
the range readers of the sources' URLs.

`open_remote(location)` resolves URLs and globs over object names to a list of
`RemoteObject`s; each reads `[offset, offset + len(out))` into a buffer with
one ranged GET. Reads go through obstore (one client per bucket or endpoint,
shared by every object and thread of the process, with connection pooling,
timeouts, and retries with exponential backoff and jitter), or through an
fsspec file system given as `filesystem=`.

Configuration is read as each provider's own tools read it: obstore takes the
AWS_*, GOOGLE_* and AZURE_* environment variables; `storage_options=` overrides
them key by key. A few keys set the client (timeouts, `allow_http`) and the
retries (`max_retries`, `retry_timeout`, `init_backoff`, `max_backoff`,
`backoff_base`); every other key goes to the store's configuration.

Importing this module imports numpy, and neither obstore nor fsspec.
"""

from __future__ import annotations

import concurrent.futures
import datetime
import glob
import operator
import os
import random
import re
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any
from urllib.parse import urlsplit, urlunsplit

import numpy as np

__all__ = ["ObjectChangedError", "RemoteObject", "is_remote", "open_remote"]

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
_MAGIC = re.compile(r"[*?[]")
_OPEN_THREADS = 32  # objects opened at once (HEAD requests in flight)

# Environment prefix of each provider's settings, as obstore reads them.
_ENV_PREFIX = {
    "s3": "AWS_",
    "s3a": "AWS_",
    "gs": "GOOGLE_",
    "az": "AZURE_",
    "adl": "AZURE_",
    "azure": "AZURE_",
    "abfs": "AZURE_",
    "abfss": "AZURE_",
}
# Keys of obstore's client configuration; the rest of storage_options is the store's.
_CLIENT_KEYS = frozenset(
    {
        "allow_http",
        "allow_invalid_certificates",
        "connect_timeout",
        "default_content_type",
        "http1_only",
        "http2_keep_alive_interval",
        "http2_keep_alive_timeout",
        "http2_keep_alive_while_idle",
        "http2_only",
        "pool_idle_timeout",
        "pool_max_idle_per_host",
        "proxy_url",
        "proxy_ca_certificate",
        "proxy_excludes",
        "randomize_addresses",
        "read_timeout",
        "root_certificate",
        "timeout",
        "user_agent",
    }
)
_BOOL_KEYS = frozenset({"allow_http", "allow_invalid_certificates", "http1_only", "http2_only", "randomize_addresses"})
_RETRY_KEYS = frozenset({"max_retries", "retry_timeout", "init_backoff", "max_backoff", "backoff_base"})
# Every request has a deadline: connecting, a stall between two reads of a body,
# and the whole request (a block of a few MiB takes well under a second on a
# healthy link, so five minutes only stops a request that would never end).
_CLIENT_DEFAULTS = {"connect_timeout": "5s", "read_timeout": "30s", "timeout": "300s"}
_RETRY_DEFAULTS = {
    "max_retries": "6",
    "retry_timeout": "120s",
    "init_backoff": "100ms",
    "max_backoff": "10s",
    "backoff_base": "2",
}
# Option values under keys like these are never shown, even inside a message of the client.
_SECRET_KEY = re.compile(r"secret|token|password|credential|key|sas|signature|auth", re.I)
_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(ms|msec|s|sec|secs|seconds?|m|min|mins|minutes?)?\s*$")
_DURATION_UNIT = {"ms": 0.001, "msec": 0.001, "m": 60.0, "min": 60.0, "mins": 60.0, "minute": 60.0, "minutes": 60.0}


class ObjectChangedError(OSError):
    """An object was replaced after it was opened (its ETag differs): its bytes
    are never mixed with those of the version the source was opened on."""


def is_remote(location: object) -> bool:
    """True for a URL with a scheme other than file:// (s3://, gs://, az://, https://, ...)."""
    if not isinstance(location, str):
        return False
    match = _SCHEME.match(location)
    return match is not None and match.group(1).lower() != "file"


def _seconds(key: str, value: str) -> float:
    match = _DURATION.match(value)
    if match is None:
        raise ValueError(f"storage_options[{key!r}] must be a duration such as '100ms', '2s' or '1min', not {value!r}")
    unit = match.group(2) or "s"
    return float(match.group(1)) * _DURATION_UNIT.get(unit, 1.0)


def _flag(key: str, value: str) -> bool:
    text = value.strip().lower()
    if text in ("true", "1", "yes", "on"):
        return True
    if text in ("false", "0", "no", "off"):
        return False
    raise ValueError(f"storage_options[{key!r}] must be 'true' or 'false', not {value!r}")


def _check_options(storage_options: Mapping[str, str] | None) -> dict[str, str]:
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


class _Retry:
    """The retry settings of one source: obstore applies them to its requests; the
    same bounds apply to the few faults that we retry ourselves (a body shorter than
    its range, an fsspec read that failed)."""

    def __init__(self, options: Mapping[str, str]) -> None:
        values = {**_RETRY_DEFAULTS, **{k: v for k, v in options.items() if k in _RETRY_KEYS}}
        try:
            self.max_retries = int(values["max_retries"])
            self.base = float(values["backoff_base"])
        except ValueError:
            raise ValueError("storage_options['max_retries'] and ['backoff_base'] must be numbers") from None
        if self.max_retries < 0 or self.base < 1:
            raise ValueError("storage_options: max_retries must be >= 0 and backoff_base >= 1")
        self.retry_timeout = _seconds("retry_timeout", values["retry_timeout"])
        self.init_backoff = _seconds("init_backoff", values["init_backoff"])
        self.max_backoff = _seconds("max_backoff", values["max_backoff"])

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


# -- the obstore clients ---------------------------------------------------------------

_stores: dict[tuple[Any, ...], Any] = {}
_stores_lock = threading.Lock()
_runtime_started = False  # obstore has done I/O in this process
_forked_after_use = False  # this process was forked from one where obstore had done I/O


def _after_fork_in_child() -> None:
    # obstore's I/O runtime does not survive fork(): its threads are gone in the
    # child, and any request there waits for ever. Remember it so a read refuses
    # with a clear error instead of hanging.
    global _forked_after_use
    _forked_after_use = _forked_after_use or _runtime_started
    _stores.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _obstore() -> Any:
    global _runtime_started
    if _forked_after_use:
        raise RuntimeError(
            "this process was forked from one that had read object storage, and obstore's I/O runtime does "
            "not survive fork(); start worker processes with 'spawn' or 'forkserver' (for a torch DataLoader: "
            "multiprocessing_context='forkserver')"
        )
    try:
        import obstore
    except ImportError:
        raise ImportError(
            "reading object storage needs obstore: pip install 'zephyl-native[remote]' (or pass an fsspec "
            "file system as filesystem=)"
        ) from None
    _runtime_started = True
    return obstore


def _environment_client_options(prefix: str) -> dict[str, str]:
    # obstore reads client settings such as AWS_ALLOW_HTTP from the environment only
    # when it is given no client options; we always give some (the timeouts), so the
    # environment's are read here, as the provider's own variables.
    options = {}
    for key in _CLIENT_KEYS:
        value = os.environ.get(prefix + key.upper())
        if value is not None:
            options[key] = value
    return options


def _split(url: str) -> tuple[str, str, str]:
    """(store root, object key, name shown to users) of a URL."""
    split = urlsplit(url)
    if split.query or split.fragment:
        raise ValueError(f"{_public(url)}: object URLs with a query or fragment are not supported")
    if not split.netloc:
        raise ValueError(f"{_public(url)}: the URL names no bucket or host")
    root = urlunsplit((split.scheme.lower(), split.netloc, "", "", ""))
    return root, split.path.lstrip("/"), _public(url)


def _public(url: str) -> str:
    """The URL without user:password@, as it may be shown."""
    split = urlsplit(url)
    if split.password is None and split.username is None:
        return url
    host = split.hostname or ""
    if split.port is not None:
        host = f"{host}:{split.port}"
    return urlunsplit((split.scheme, host, split.path, split.query, split.fragment))


def _make_store(root: str, options: dict[str, str], retry: _Retry) -> Any:
    obstore = _obstore()
    # The options are checked here and by the store, not against obstore's typed overloads.
    from_url: Any = obstore.store.from_url

    scheme = root.split("://", 1)[0]
    prefix = _ENV_PREFIX.get(scheme)
    client: dict[str, Any] = {**_CLIENT_DEFAULTS, **(_environment_client_options(prefix) if prefix else {})}
    if scheme == "http":
        client["allow_http"] = "true"  # asked for by the URL itself
    config = {}
    for key, value in options.items():
        if key in _CLIENT_KEYS:
            client[key] = value
        elif key not in _RETRY_KEYS:
            config[key] = value
    for key in _BOOL_KEYS & client.keys():
        client[key] = _flag(key, str(client[key]))
    if config and prefix is None:
        raise ValueError(
            f"storage_options {sorted(config)} are not settings of an {scheme}:// store "
            f"(it takes client settings only: {', '.join(sorted(_CLIENT_KEYS))})"
        )
    try:
        return from_url(root, config=config or None, client_options=client, retry_config=retry.obstore_config())
    except obstore.exceptions.UnknownConfigurationKeyError as error:
        raise ValueError(f"{root}: storage_options has a key that the store does not know: {_summary(error)}") from None
    except (obstore.exceptions.BaseError, ValueError) as error:
        raise ValueError(f"{root}: cannot configure the store: {_summary(error, options)}") from None
    except BaseException as error:  # a panic of the client library surfaces as a BaseException
        if not type(error).__name__.endswith("PanicException"):
            raise
        raise ValueError(f"{root}: the store rejected its storage_options (keys {sorted(options)})") from None


def _store(root: str, options: dict[str, str], retry: _Retry) -> Any:
    """The one client of a bucket or endpoint with these options in this process."""
    prefix = _ENV_PREFIX.get(root.split("://", 1)[0])
    # The environment is part of the key: a client made before AWS_ENDPOINT_URL
    # changed must not answer for the new endpoint.
    environment = tuple(sorted((k, v) for k, v in os.environ.items() if prefix and k.startswith(prefix)))
    key = (os.getpid(), root, tuple(sorted(options.items())), environment)
    with _stores_lock:
        store = _stores.get(key)
    if store is None:
        store = _make_store(root, options, retry)
        with _stores_lock:
            store = _stores.setdefault(key, store)
    return store


def _summary(error: BaseException, options: Mapping[str, str] | None = None) -> str:
    """One line of a client error, without query strings (signatures) or secret option values."""
    text = str(error).split("\n", 1)[0]
    text = text.split(": <?xml", 1)[0]  # the server's XML error body adds nothing to the status
    text = re.sub(r"(\w+://[^\s?]*)\?\S*", r"\1", text)
    environment = {k: v for k, v in os.environ.items() if k.startswith(("AWS_", "GOOGLE_", "AZURE_"))}
    for key, value in [*(options or {}).items(), *environment.items()]:
        if len(value) >= 4 and _SECRET_KEY.search(key):
            text = text.replace(value, "***")
    return text[:400]


def _status(error: BaseException) -> int | None:
    match = re.search(r"status code: (\d{3})", str(error))
    return int(match.group(1)) if match else None


def _interruptible(function: Callable[[], Any]) -> Any:
    """function(), so that Ctrl-C interrupts the wait when it is called from the main thread.

    A blocking call of the client does not return to the interpreter until its
    request ends (at the latest when it times out), so a KeyboardInterrupt would
    wait for it. From the main thread the call runs in a helper thread instead;
    an interrupted request ends there on its own, within its timeout."""
    if threading.current_thread() is not threading.main_thread():
        return function()
    outcome: list[tuple[bool, Any]] = []
    done = threading.Event()

    def run() -> None:
        try:
            outcome.append((True, function()))
        except BaseException as error:  # carried to the caller as is
            outcome.append((False, error))
        finally:
            done.set()

    threading.Thread(target=run, name="zephyl-request", daemon=True).start()
    done.wait()
    ok, value = outcome[0]
    if not ok:
        raise value
    return value


# -- objects ------------------------------------------------------------------------------


class RemoteObject:
    """One object, read by byte range: `read_into(offset, out)` fills `out` with one ranged GET.

    Reads are conditional on the ETag seen at open (If-Match): a replaced object
    raises ObjectChangedError. Transient failures (5xx, 429, a reset connection,
    a timeout, a body cut short) are retried with exponential backoff and jitter a
    bounded number of times, then raise OSError naming the object and the range;
    404, 403 and a range beyond the object raise at once. Safe to share between
    threads. Pickles as its URL, options, size and ETag; the client is made again
    in the process that unpickles it.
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
    ) -> None:
        self.name, self.size, self.etag = name, int(size), etag
        self._root, self._key, self._options, self._filesystem = root, key, options, filesystem
        self._retry = _Retry(options)
        self._client: Any = None
        self._client_pid = -1

    def __repr__(self) -> str:
        return f"RemoteObject({self.name!r}, size={self.size}, etag={self.etag!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        # Never an open client: the new process makes its own when it first reads.
        return (
            _rebuild,
            (self.name, self.size, self.etag, self._root, self._key, self._options, self._filesystem),
        )

    def close(self) -> None:
        """Drop this object's hold on its client (shared clients stay for other objects)."""
        self._client = None

    def _store(self) -> Any:
        client, pid = self._client, os.getpid()
        if client is None or self._client_pid != pid:
            client = _store(self._root, self._options, self._retry)
            self._client, self._client_pid = client, pid
        return client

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
        fetch = self._fetch_fsspec if self._filesystem is not None else self._fetch
        got = 0
        for attempt in range(self._retry.max_retries + 1):
            if attempt:
                self._retry.pause(attempt - 1)
            data = fetch(offset, n, what)
            got = len(data)
            if got == n:
                # numpy copies without holding the GIL, so the other reads' threads run meanwhile.
                np.copyto(np.frombuffer(view, np.uint8), np.frombuffer(data, np.uint8))
                return
        raise OSError(
            f"{what}: the server sent {got} bytes instead of {n}, {self._retry.max_retries + 1} times; "
            "a record is never handed out short"
        )

    def _fetch(self, offset: int, n: int, what: str) -> Any:
        obstore = _obstore()
        store = self._store()
        options: dict[str, Any] = {"range": (offset, offset + n)}
        if self.etag is not None:
            options["if_match"] = self.etag
        try:
            return _interruptible(lambda: obstore.get(store, self._key, options=options).bytes())
        except FileNotFoundError:
            raise FileNotFoundError(f"{what}: the object no longer exists") from None
        except obstore.exceptions.PreconditionError:
            raise ObjectChangedError(
                f"{self.name}: the object changed after it was opened (its ETag is no longer {self.etag}); "
                "open the source again to read the new version"
            ) from None
        except (obstore.exceptions.PermissionDeniedError, obstore.exceptions.UnauthenticatedError) as error:
            raise PermissionError(f"{what}: access denied: {_summary(error, self._options)}") from None
        except obstore.exceptions.BaseError as error:
            if _status(error) == 416:
                raise EOFError(f"{what}: the object ends before these bytes (was it cut short?)") from None
            raise OSError(f"{what}: {_summary(error, self._options)}") from None

    def _fetch_fsspec(self, offset: int, n: int, what: str) -> bytes:
        # fsspec file systems retry (or not) on their own terms; this loop bounds what
        # reaches us as an ordinary I/O error, with the same settings as obstore's.
        for attempt in range(self._retry.max_retries + 1):
            if attempt:
                self._retry.pause(attempt - 1)
            try:
                return bytes(_interruptible(lambda: self._filesystem.cat_file(self._key, start=offset, end=offset + n)))
            except (FileNotFoundError, PermissionError, IsADirectoryError):
                raise
            except (OSError, TimeoutError, ConnectionError) as error:
                last = error
        raise OSError(f"{what}: failed {self._retry.max_retries + 1} times: {_summary(last, self._options)}") from None


def _rebuild(
    name: str, size: int, etag: str | None, root: str, key: str, options: dict[str, str], filesystem: Any
) -> RemoteObject:
    return RemoteObject(name, size, etag, root=root, key=key, options=options, filesystem=filesystem)


# -- opening ------------------------------------------------------------------------------


def _open_obstore(location: str, options: dict[str, str], retry: _Retry) -> list[RemoteObject]:
    root, key, public = _split(location)
    obstore = _obstore()
    store = _store(root, options, retry)
    magic = _MAGIC.search(key)
    try:
        if magic is None:
            if not key or key.endswith("/"):
                raise ValueError(f"{public}: names no object (a bucket or folder; give a key or a glob)")
            meta = _interruptible(lambda: obstore.head(store, key))
            metas = [meta]
        else:
            # One listing under the folder the pattern starts in, matched as a path glob.
            folder = key[: key.rfind("/", 0, magic.start()) + 1]
            pattern = re.compile(glob.translate(key, recursive=True, include_hidden=True))
            listing = _interruptible(lambda: obstore.list(store, prefix=folder or None).collect())
            metas = sorted(
                (m for m in listing if not m["path"].endswith("/") and pattern.fullmatch(m["path"])),
                key=lambda m: m["path"],
            )
            if not metas:
                raise FileNotFoundError(f"no object matches {public}")
    except FileNotFoundError as error:
        if magic is None:
            raise FileNotFoundError(f"{public}: no such object") from None
        raise FileNotFoundError(str(error)) from None
    except (obstore.exceptions.PermissionDeniedError, obstore.exceptions.UnauthenticatedError) as error:
        raise PermissionError(f"{public}: access denied: {_summary(error, options)}") from None
    except obstore.exceptions.BaseError as error:
        raise OSError(f"{public}: {_summary(error, options)}") from None
    shown = _public(root) + "/"
    return [
        RemoteObject(shown + m["path"], m["size"], m.get("e_tag"), root=root, key=m["path"], options=options)
        for m in metas
    ]


def _open_fsspec(location: str, options: dict[str, str], filesystem: Any) -> list[RemoteObject]:
    def describe(path: str, info: Mapping[str, Any]) -> RemoteObject:
        if info.get("type", "file") != "file":
            raise ValueError(f"{filesystem.unstrip_protocol(path)}: is a {info.get('type')}, not an object")
        etag = info.get("ETag", info.get("etag"))
        name = filesystem.unstrip_protocol(path)
        return RemoteObject(name, int(info["size"]), etag, root="", key=path, options=options, filesystem=filesystem)

    if _MAGIC.search(location) is None:
        path = filesystem._strip_protocol(location)
        try:
            info = _interruptible(lambda: filesystem.info(path))
        except FileNotFoundError:
            raise FileNotFoundError(f"{location}: no such object") from None
        return [describe(path, info)]
    found = _interruptible(lambda: filesystem.glob(location, detail=True))
    items = sorted((path, info) for path, info in found.items() if info.get("type", "file") == "file")
    if not items:
        raise FileNotFoundError(f"no object matches {location}")
    return [describe(path, info) for path, info in items]


def open_remote(
    location: str | Sequence[str],
    *,
    storage_options: Mapping[str, str] | None = None,
    filesystem: object | None = None,
) -> list[RemoteObject]:
    """The objects at `location`: one URL or glob, or a sequence of them, in that order.

    A glob (`*`, `?`, `[...]` in the object name; `**` crosses folders) is resolved by
    one listing, its matches sorted by name; a pattern that matches nothing and a
    missing object raise FileNotFoundError naming them. Objects are opened
    concurrently; sizes and ETags come from the listing or a HEAD request.
    """
    locations = [location] if isinstance(location, str) else list(location)
    if not locations:
        raise ValueError("no location given")
    for item in locations:
        if not isinstance(item, str):
            raise TypeError(f"object locations must be strings, not {type(item).__name__}")
        if filesystem is None and not is_remote(item):
            raise ValueError(f"{_public(item)}: not an object URL (s3://, gs://, az://, http(s)://)")
    options = _check_options(storage_options)
    retry = _Retry(options)
    if filesystem is not None:
        if not callable(getattr(filesystem, "cat_file", None)) or not callable(getattr(filesystem, "glob", None)):
            raise TypeError("filesystem= takes an fsspec file system (with cat_file and glob)")

        def opener(item: str) -> list[RemoteObject]:
            return _open_fsspec(item, options, filesystem)
    else:

        def opener(item: str) -> list[RemoteObject]:
            return _open_obstore(item, options, retry)

    return [obj for group in _map(opener, locations) for obj in group]


def _map(function: Callable[[str], list[RemoteObject]], items: list[str]) -> list[list[RemoteObject]]:
    """function over items, many at once (each waits on the network), results in order;
    the first error (in order) is raised once all have finished."""
    if len(items) == 1:
        return [function(items[0])]
    with concurrent.futures.ThreadPoolExecutor(min(_OPEN_THREADS, len(items)), "zephyl-open") as pool:
        futures = [pool.submit(function, item) for item in items]
        concurrent.futures.wait(futures)
    return [future.result() for future in futures]
