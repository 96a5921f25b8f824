"""S3, Google Cloud Storage, Azure and HTTP objects through obstore.

Requests go through obstore's async interface on the process's one event-loop
thread (`run_async`), so a cancelled read drops its request at once; a
response streams into the caller's buffer chunk by chunk, and its validator is
checked before any byte of it is taken.

Clients come from a small cache: one per bucket or endpoint and options, the
last few used, each dropped after a minute unused; a changed credential (in
the options or the provider's environment, as when AWS_SESSION_TOKEN rotates)
replaces its client rather than adding one, so a long job's descriptors stay
bounded.

Configuration is read as each provider's own tools read it: obstore takes the
AWS_*, GOOGLE_* and AZURE_* environment variables; `storage_options=` overrides
them key by key. A few keys set the client (timeouts, `allow_http`) and the
retries; every other key goes to the store's configuration.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import hashlib
import os
import re
import threading
import time
from typing import Any

from zephyl.storage.io.stores.common import (
    MAGIC,
    RETRY_KEYS,
    SECRET_NAME,
    RemoteObject,
    Retry,
    Transient,
    Validator,
    copy_into,
    flag,
    glob_regex,
    public,
    scrub,
    seconds,
)

# Environment prefix of each provider's settings, as obstore reads them.
ENV_PREFIX = {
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
CLIENT_KEYS = frozenset(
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
# Every request has a deadline: connecting, a stall between two reads of a body,
# and the whole request (a block of a few MiB takes well under a second on a
# healthy link, so five minutes only stops a request that would never end).
# Idle pooled connections close after 30 s rather than reqwest's 90.
CLIENT_DEFAULTS = {"connect_timeout": "5s", "read_timeout": "30s", "timeout": "300s", "pool_idle_timeout": "30s"}
# A response is taken in chunks of at least this size (the last one excepted):
# large enough that a 4 MiB block costs 16 steps of the loop, small enough that
# the client holds little beyond what is already in the caller's buffer.
CHUNK = 64 << 10
CACHE_SIZE = 4  # clients kept (distinct buckets, endpoints or options in use at once)
IDLE_SECONDS = 60.0  # a client unused this long is released

_LISTS_HTTP = "an HTTP server is listed only if it speaks WebDAV (PROPFIND)"


# -- the library and its clients -------------------------------------------------------------

_runtime_started = False  # obstore has done I/O in this process
_forked_after_use = False  # this process was forked from one where obstore had done I/O


class _Client:
    __slots__ = ("store", "credential", "used")

    def __init__(self, store: Any, credential: bytes) -> None:
        self.store, self.credential, self.used = store, credential, time.monotonic()


_clients: collections.OrderedDict[tuple[Any, ...], _Client] = collections.OrderedDict()
_clients_lock = threading.Lock()


def _after_fork_in_child() -> None:
    # obstore's I/O runtime does not survive fork(): its threads are gone in the
    # child, and any request there waits for ever. Remember it so a read refuses
    # with a clear error instead of hanging.
    global _forked_after_use
    _forked_after_use = _forked_after_use or _runtime_started
    _clients.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# How long the interpreter waits at exit, once object storage was read, for the
# client's threads to leave the interpreter (see _release_clients).
EXIT_GRACE = 0.1


@atexit.register
def _release_clients() -> None:
    # Clients (their connection pools and the runtime's hold on them) are dropped
    # while the interpreter still runs, not in the middle of its finalization.
    with _clients_lock:
        _clients.clear()
    # The client hands each result to the event loop from a thread of its own,
    # which wakes the loop with a write to its socket and then takes the
    # interpreter's lock again: if the interpreter has begun to finalize by then,
    # that thread is made to exit from inside the client and the process
    # aborts, after the program's work is done. Those hand-overs are finished
    # within microseconds of the result being used; a short wait here, with the
    # lock released, lets the last of them return before finalization starts.
    if _runtime_started:
        time.sleep(EXIT_GRACE)


def library() -> Any:
    global _runtime_started
    if _forked_after_use:
        raise RuntimeError(
            "this process was forked from one that had read object storage, and obstore's I/O runtime does "
            "not survive fork(); start worker processes with 'spawn' or 'forkserver' (for a torch DataLoader: "
            "multiprocessing_context='forkserver')"
        )
    import obstore

    _runtime_started = True
    return obstore


def _environment_client_options(prefix: str) -> dict[str, str]:
    # obstore reads client settings such as AWS_ALLOW_HTTP from the environment only
    # when it is given no client options; we always give some (the timeouts), so the
    # environment's are read here, as the provider's own variables.
    options = {}
    for key in CLIENT_KEYS:
        value = os.environ.get(prefix + key.upper())
        if value is not None:
            options[key] = value
    return options


def _make(root: str, options: dict[str, str], retry: Retry) -> Any:
    obstore = library()
    # The options are checked here and by the store, not against obstore's typed overloads.
    from_url: Any = obstore.store.from_url

    shown = public(root)
    scheme = root.split("://", 1)[0]
    prefix = ENV_PREFIX.get(scheme)
    client: dict[str, Any] = {**CLIENT_DEFAULTS, **(_environment_client_options(prefix) if prefix else {})}
    if scheme == "http":
        client["allow_http"] = "true"  # asked for by the URL itself
    config = {}
    for key, value in options.items():
        if key in CLIENT_KEYS:
            client[key] = value
        elif key not in RETRY_KEYS:
            config[key] = value
    for key in _BOOL_KEYS & client.keys():
        client[key] = flag(key, str(client[key]))
    if config and prefix is None:
        raise ValueError(
            f"storage_options {sorted(config)} are not settings of an {scheme}:// store "
            f"(it takes client settings only: {', '.join(sorted(CLIENT_KEYS))})"
        )
    try:
        return from_url(root, config=config or None, client_options=client, retry_config=retry.obstore_config())
    except obstore.exceptions.UnknownConfigurationKeyError as error:
        message = scrub(str(error), options, [root])
        raise ValueError(f"{shown}: storage_options has a key that the store does not know: {message}") from None
    except (obstore.exceptions.BaseError, ValueError) as error:
        raise ValueError(f"{shown}: cannot configure the store: {scrub(str(error), options, [root])}") from None
    except BaseException as error:  # a panic of the client library surfaces as a BaseException
        if not type(error).__name__.endswith("PanicException"):
            raise
        raise ValueError(f"{shown}: the store rejected its storage_options (keys {sorted(options)})") from None


def read_timeout(options: dict[str, str]) -> float:
    """The longest wait for the next part of an answer, in seconds."""
    value = options.get("read_timeout")
    return seconds("read_timeout", value if value is not None else CLIENT_DEFAULTS["read_timeout"])


def client(root: str, options: dict[str, str], retry: Retry) -> Any:
    """The client of a bucket or endpoint with these options and this environment's credentials.

    Looked up on every request, so that a credential changed in the environment
    takes effect at the next read, replacing the client of the old one."""
    prefix = ENV_PREFIX.get(root.split("://", 1)[0])
    environment = sorted((k, v) for k, v in os.environ.items() if prefix and k.startswith(prefix))
    settings = sorted(options.items())
    # The key holds what selects a client; the credentials (secret names) only in a
    # digest, so that a rotated one replaces the client made with the last.
    key = (
        os.getpid(),
        root,
        tuple((k, v) for k, v in settings if not SECRET_NAME.search(k)),
        tuple((k, v) for k, v in environment if not SECRET_NAME.search(k)),
    )
    secret = [(k, v) for k, v in (*settings, *environment) if SECRET_NAME.search(k)]
    credential = hashlib.sha256(repr(secret).encode()).digest()
    now = time.monotonic()
    with _clients_lock:
        entry = _clients.get(key)
        if entry is not None and entry.credential == credential:
            entry.used = now
            _clients.move_to_end(key)
            return entry.store
    store = _make(root, options, retry)
    with _clients_lock:
        entry = _clients.get(key)
        if entry is None or entry.credential != credential:
            entry = _clients[key] = _Client(store, credential)
        entry.used = now
        _clients.move_to_end(key)
        # Released: the least recently used beyond the bound, and any unused for a while.
        # A request in flight keeps its client until it ends.
        while len(_clients) > CACHE_SIZE:
            _clients.popitem(last=False)
        for stale in [k for k, c in _clients.items() if now - c.used > IDLE_SECONDS]:
            del _clients[stale]
        return entry.store


def clients() -> int:
    """How many clients the cache holds (for tests and diagnostics)."""
    with _clients_lock:
        return len(_clients)


# -- errors ---------------------------------------------------------------------------------

_ATTEMPTS = re.compile(r"in ([\d.]+)(ms|µs|us|s), after (\d+) retries")
_TIMED_OUT = re.compile(r"kind: Timeout|TimedOut|timed out|operation timed out|deadline has elapsed", re.I)


def _errors(obstore: Any) -> tuple[type[BaseException], ...]:
    # obstore's "not found" is a FileNotFoundError, not one of its BaseErrors.
    return (obstore.exceptions.BaseError, FileNotFoundError)


def _status(error: BaseException) -> int | None:
    match = re.search(r"status(?: code)?: (\d{3})", str(error))
    return int(match.group(1)) if match else None


def _timeout(error: BaseException, what: str, started: float, retry: Retry) -> TimeoutError | None:
    text = str(error)
    if not _TIMED_OUT.search(text):
        return None
    match = _ATTEMPTS.search(text)
    if match is not None:
        scale = {"ms": 0.001, "µs": 1e-6, "us": 1e-6}.get(match.group(2), 1.0)
        attempts, elapsed = int(match.group(3)) + 1, float(match.group(1)) * scale
    else:
        attempts, elapsed = 1, time.monotonic() - started
    return TimeoutError(
        f"{what}: timed out, {attempts} attempt{'s' if attempts > 1 else ''} in {elapsed:.1f} s (the limits are "
        "storage_options' connect_timeout, read_timeout between two parts of an answer, and timeout for a whole "
        f"request; retries stop after max_retries={retry.max_retries} or retry_timeout={retry.retry_timeout:g} s)"
    )


def _mapped(error: BaseException, what: str, obj: RemoteObject | None, started: float, retry: Retry) -> BaseException:
    """The error a user sees for a failure of the client: naming `what`, free of secrets."""
    obstore = library()
    options, urls = (obj._options, [obj._root]) if obj is not None else ({}, [])
    if isinstance(error, obstore.exceptions.PreconditionError) and obj is not None:
        return obj.changed()
    if isinstance(error, FileNotFoundError | obstore.exceptions.NotFoundError):
        return FileNotFoundError(f"{what}: no such object" if obj is None else f"{what}: the object no longer exists")
    if isinstance(error, obstore.exceptions.PermissionDeniedError | obstore.exceptions.UnauthenticatedError):
        return PermissionError(f"{what}: access denied: {scrub(str(error), options, urls)}")
    if _status(error) == 416:
        return EOFError(f"{what}: the object ends before these bytes (was it cut short?)")
    text = str(error)
    shifted = re.search(r"Requested (\d+)\.\.(\d+), got (\d+)\.\.(\d+)", text)
    if shifted is not None:
        return OSError(
            f"{what}: the server answered bytes [{shifted.group(3)}, {shifted.group(4)}) instead; refused, "
            "as a record is never handed out from the wrong place"
        )
    timeout = _timeout(error, what, started, retry)
    if timeout is not None:
        return timeout
    return OSError(f"{what}: {scrub(text, options, urls)}")


# -- reading --------------------------------------------------------------------------------


class Transport:
    """Ranged GETs of one object through obstore (see common.Transport)."""

    def __init__(self, obj: RemoteObject) -> None:
        self._object = obj

    def fetch_into(self, offset: int, view: memoryview, what: str, check: Any) -> int:
        from zephyl.storage.io.executor import run_async

        obj, n = self._object, len(view)
        obstore = library()
        store = client(obj._root, obj._options, obj._retry)
        options: dict[str, Any] = {"range": (offset, offset + n)}
        condition = obj.validator.conditional
        if condition is not None:
            options["if_match"] = condition  # a strong ETag; the response's is compared in any case
        started = time.monotonic()
        stall = read_timeout(obj._options)

        async def fetch() -> int:
            result = await obstore.get_async(store, obj._key, options=options)
            meta = result.meta
            check(Validator.of(meta.get("e_tag"), meta.get("last_modified"), meta.get("size")))
            if tuple(result.range) != (offset, offset + n):
                start, stop = result.range
                raise OSError(f"{what}: the server answered bytes [{start}, {stop}) instead; refused")
            position = 0
            stream = result.stream(min_chunk_size=CHUNK)
            try:
                while True:
                    # The client's read_timeout does not reach a body taken as a stream:
                    # a stall between two chunks is bounded here.
                    try:
                        chunk = await asyncio.wait_for(anext(stream), stall)
                    except StopAsyncIteration:
                        break
                    if position + len(chunk) > n:
                        raise OSError(f"{what}: the server sent more bytes than the range holds; refused")
                    copy_into(view, position, chunk)
                    position += len(chunk)
            except TimeoutError:
                raise Transient(
                    f"the body stalled for read_timeout={stall:g} s after {position} of {n} bytes", timed_out=True
                ) from None
            except _errors(obstore) as error:
                # The body broke off (a reset, a stall): the client does not retry a
                # body it has begun to hand over, so we do.
                timeout = _timeout(error, what, started, obj._retry)
                message = str(timeout) if timeout else scrub(str(error), obj._options, [obj._root])
                raise Transient(
                    f"the body broke off after {position} of {n} bytes: {message}", timed_out=timeout is not None
                ) from None
            return position

        try:
            return int(run_async(fetch))
        except _errors(obstore) as error:
            raise _mapped(error, what, obj, started, obj._retry) from None


# -- opening --------------------------------------------------------------------------------


def split(url: str) -> tuple[str, str, str]:
    """(store root, object key, name shown to users) of a URL.

    In a bucket's URL (s3://, gs://, az://, ...) every character after the bucket
    is the key's, `?` a glob's; an http(s) URL's query is refused (a signed URL's
    signature would expire mid-job, and must never be shown)."""
    scheme, _, rest = url.partition("://")
    scheme = scheme.lower()
    if scheme in ("http", "https"):
        from urllib.parse import urlsplit

        parts = urlsplit(url)
        if parts.query or parts.fragment:
            raise ValueError(f"{public(url).split('?', 1)[0]}: object URLs with a query or fragment are not supported")
        netloc, path = parts.netloc, parts.path
    else:
        netloc, _, path = rest.partition("/")
    if not netloc:
        raise ValueError(f"{public(url)}: the URL names no bucket or host")
    root = f"{scheme}://{netloc}"
    return root, path.lstrip("/"), public(url)


def open_objects(location: str, options: dict[str, str], filesystem: Any = None) -> list[RemoteObject]:
    """The objects of one URL or glob: one HEAD, or one listing of the folder the pattern starts in."""
    from zephyl.storage.io.executor import run_async

    root, key, shown = split(location)
    obstore = library()
    retry = Retry(options)
    store = client(root, options, retry)
    magic = MAGIC.search(key)
    started = time.monotonic()
    scheme = root.split("://", 1)[0]
    if magic is None:
        if not key or key.endswith("/"):
            raise ValueError(f"{shown}: names no object (a bucket or folder; give a key or a glob)")
        try:
            metas = [run_async(lambda: obstore.head_async(store, key))]
        except _errors(obstore) as error:
            raise _opening(_mapped(error, shown, None, started, retry), options, root) from None
    else:
        folder = key[: key.rfind("/", 0, magic.start()) + 1]
        pattern = glob_regex(key)
        lister = store
        if scheme in ("http", "https"):
            # A server that cannot list answers 405 or 501 every time: one try says so.
            lister = client(root, {**options, "max_retries": "0"}, Retry({**options, "max_retries": "0"}))
        try:
            listing = run_async(lambda: obstore.list(lister, prefix=folder or None).collect_async())
        except _errors(obstore) as error:
            mapped = _mapped(error, shown, None, started, retry)
            if scheme in ("http", "https") and not isinstance(mapped, FileNotFoundError | PermissionError):
                raise OSError(
                    f"{shown}: this server cannot list its objects ({_LISTS_HTTP}; it answered: "
                    f"{scrub(str(error), options, [root])}); give the objects as a list of URLs instead of a glob"
                ) from None
            raise _opening(mapped, options, root) from None
        metas = sorted(
            (m for m in listing if not m["path"].endswith("/") and pattern.fullmatch(m["path"])),
            key=lambda m: m["path"],
        )
        if not metas:
            raise FileNotFoundError(f"no object matches {shown}")
    base = public(root) + "/"
    return [
        RemoteObject(
            base + m["path"],
            m["size"],
            m.get("e_tag"),
            root=root,
            key=m["path"],
            options=options,
            modified=m.get("last_modified"),
        )
        for m in metas
    ]


def _opening(error: BaseException, options: dict[str, str], root: str) -> BaseException:
    if isinstance(error, FileNotFoundError | PermissionError | TimeoutError):
        return error
    return OSError(scrub(str(error), options, [root]))


def transport(obj: RemoteObject) -> Transport:
    return Transport(obj)
