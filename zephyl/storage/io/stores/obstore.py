"""S3, Google Cloud Storage, Azure and HTTP objects through obstore.

Requests go through obstore's async interface on the process's one event-loop
thread (`run_async`), so a cancelled read drops its request at once; a
response's validator and range are checked on its headers, before its body is
asked for, and the body, collected whole by the client, is copied once into the
caller's buffer on the caller's thread.

Clients come from a cache: one per bucket or endpoint and options, the last
CACHE_SIZE (32) used, each dropped after a minute unused; a changed credential (in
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
import datetime
import hashlib
import os
import re
import threading
import time
import warnings
from typing import Any

from zephyl.storage.io.executor import run_async
from zephyl.storage.io.stores.common import (
    MAGIC,
    RETRY_KEYS,
    SECRET_NAME,
    RemoteObject,
    Retry,
    SkippedObjectWarning,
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
# A body is taken whole: the client collects it (waiting at most read_timeout for
# each part of it) and it is copied once into the caller's buffer, one step of the
# event loop per read rather than one per chunk. What that costs is memory (a body
# in flight is held by the client until it is copied: up to concurrency × read
# size) and the meaning of the bound on a slow body: besides read_timeout per wait,
# a body must come at PIECE bytes per read_timeout at least (35 KB/s at the default
# 30 s; a 4 MiB block has 150 s), so that a trickle that never stalls still ends.
PIECE = 1 << 20
# Clients kept (distinct buckets, endpoints or options in use at once). A source over 8
# to 32 endpoints read in blocks of 16 records for 3 epochs made one client per endpoint
# and about 3 connections per endpoint with 32 kept; with 4 kept it made a client for
# half its reads (3,150 for 6,144 reads over 8 endpoints) and a connection for two
# thirds of them (benchmarks/remote_clients.py). An idle client's connections close
# after pool_idle_timeout, so the descriptors held follow the endpoints in use (about
# 101 over 32), not the bound.
CACHE_SIZE = 32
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
    certificate = client.get("root_certificate")
    if isinstance(certificate, str) and "-----BEGIN" not in certificate and os.path.isfile(certificate):
        # The client takes the certificates themselves; a path (as SSL_CERT_FILE is) is read here.
        with open(certificate, "rb") as file:
            client["root_certificate"] = file.read()
    guarded = redirect_guard(scheme, config, client)
    if guarded is not None:
        client["proxy_url"], client["proxy_excludes"] = NOWHERE, guarded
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


# Where a request to any host but the configured endpoint goes: a proxy on port 0,
# which no socket can listen on, so the connection is refused before a byte is sent.
NOWHERE = "http://127.0.0.1:0"
_ENDPOINT_KEYS = (
    "aws_endpoint_url_s3",
    "endpoint_url_s3",
    "aws_endpoint_url",
    "endpoint_url",
    "aws_endpoint",
    "endpoint",
)
_KEY_ID = ("aws_access_key_id", "access_key_id")
_PROXY_ENV = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def _s3_settings(config: dict[str, str], names: tuple[str, ...]) -> list[str]:
    """Every value the client may take for a setting spelt by any of `names`: from the
    options, and from the environment's AWS_ variables of those names (which of several
    it takes is the client's choice, so all are kept)."""
    values = [config[name] for name in names if config.get(name)]
    values += [os.environ[name.upper()] for name in names if name.startswith("aws_") and os.environ.get(name.upper())]
    return values


def redirect_guard(scheme: str, config: dict[str, str], client: dict[str, Any]) -> str | None:
    """The host that requests of an S3 client may reach (its proxy_excludes), or None
    where no guard is put in place.

    The client follows a redirect with the request's headers, and an S3 request
    carries its session token (x-amz-security-token) and any customer key in
    headers the client does not drop on the way to another host. With an explicit
    endpoint and static credentials, every host but the endpoint's is sent to a
    proxy that refuses every connection, so a redirect elsewhere fails before any
    byte goes out. Not guarded (the docs say so): a redirect to another port of
    the same host (the client's proxy exclusions match hosts only), a client with
    a proxy of its own, and credentials the client fetches (instance, container
    or web-identity credentials come from other hosts through the same client)."""
    if ENV_PREFIX.get(scheme) != "AWS_" or "proxy_url" in client:
        return None
    if any(os.environ.get(name) for name in _PROXY_ENV):
        return None
    endpoints = _s3_settings(config, _ENDPOINT_KEYS)
    if not endpoints or not _s3_settings(config, _KEY_ID):
        return None
    from urllib.parse import urlsplit

    hosts = []
    for endpoint in endpoints:
        try:
            host = urlsplit(endpoint).hostname
        except ValueError:
            host = None
        if not host:
            return None  # an endpoint we cannot read: no guard rather than one that blocks it
        hosts.append(host)
    # Each host with its subdomains (a bucket's virtual-hosted name) goes direct.
    return ",".join(sorted(set(hosts)))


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
        tries = f"{attempts} attempt{'s' if attempts > 1 else ''}"
    else:
        # The client did not count its attempts: it may have asked again for the rest of
        # a body that broke off, so no number is claimed.
        elapsed = time.monotonic() - started
        tries = "after the client's own attempts (it asks again for a body that breaks off)"
    return TimeoutError(
        f"{what}: timed out, {tries} in {elapsed:.1f} s (the limits are "
        "storage_options' connect_timeout, read_timeout between two parts of an answer, and timeout for a whole "
        f"request; retries stop after max_retries={retry.max_retries} or retry_timeout={retry.retry_timeout:g} s)"
    )


def _attempts(error: BaseException) -> str:
    """'N attempts in T s' as the client reports them, or ''."""
    match = _ATTEMPTS.search(str(error))
    if match is None:
        return ""
    scale = {"ms": 0.001, "µs": 1e-6, "us": 1e-6}.get(match.group(2), 1.0)
    attempts, elapsed = int(match.group(3)) + 1, float(match.group(1)) * scale
    return f"{attempts} attempt{'s' if attempts > 1 else ''} in {elapsed:.1f} s"


def _endpoint(error: BaseException) -> str:
    """The host and port a request of the client was sent to, as its message names it."""
    match = re.search(r"(?:GET|HEAD|PUT|POST|PROPFIND|DELETE) (https?)://([^/\s]+)", str(error))
    return match.group(2) if match else "the server"


def _cause(error: BaseException, shown: str) -> str | None:
    """What an 'error sending request' was, from the client's own account of it: a
    redirect to another host refused, a certificate refused, a connection refused,
    a plain-http endpoint not allowed. None when it was none of those."""
    text = str(error)
    host = _endpoint(error)
    tries = _attempts(error)
    tries = f" ({tries})" if tries else ""
    if re.search(r'ConnectError\(\s*"[^"]*",\s*127\.0\.0\.1:0\b', text):
        target = _redirect_target(error, shown)
        return (
            f"the server at {host} redirected the request to {target}; not followed, as an S3 request carries "
            "its session token to wherever it is redirected (give the object's URL on that host instead, with "
            f"that host as the endpoint){tries}"
        )
    if re.search(r"certificate|UnknownIssuer|CertNotValid|InvalidCertificate|NotValidForName|BadSignature", text):
        return (
            f"the TLS certificate of {host} was refused (not signed by a trusted authority, expired, or for "
            "another name); to trust a private authority give its PEM file as storage_options' "
            f"root_certificate or the environment's SSL_CERT_FILE{tries}"
        )
    if re.search(r"ConnectionRefused|Connection refused", text):
        return f"the connection to {host} was refused (is the server running, and the endpoint right?){tries}"
    if re.search(r"dns error|failed to lookup address|Name or service not known", text, re.I):
        return f"the host of {host} could not be found (DNS){tries}"
    if "builder error" in text and "http://" in text:
        return (
            f"the endpoint {host} is plain http, which the client refuses unless allowed: set AWS_ALLOW_HTTP=true "
            "(or the provider's *_ALLOW_HTTP, or storage_options={'allow_http': 'true'})"
        )
    return None


def _redirect_target(error: BaseException, shown: str) -> str:
    """Where the endpoint redirects the request, asked again without credentials and
    without following (the client does not say where it was sent): 'host:port', or
    'another host' when that cannot be learnt."""
    import http.client
    import ssl
    from urllib.parse import urlsplit

    match = re.search(r"(?:GET|HEAD) (https?://\S+?)(?: in |\s|$)", str(error))
    if match is None:
        return "another host"
    url = urlsplit(match.group(1).split("?", 1)[0])
    try:
        if url.scheme == "https":
            connection: http.client.HTTPConnection = http.client.HTTPSConnection(
                url.hostname or "", url.port, timeout=5, context=ssl.create_default_context()
            )
        else:
            connection = http.client.HTTPConnection(url.hostname or "", url.port, timeout=5)
        try:
            connection.request("HEAD", url.path or "/")
            location = connection.getresponse().getheader("Location")
        finally:
            connection.close()
    except (OSError, http.client.HTTPException, ValueError):
        return "another host"
    if not location:
        return "another host"
    target = urlsplit(location)
    return target.netloc.rsplit("@", 1)[-1] if target.netloc else "another host"


def _mapped(error: BaseException, what: str, obj: RemoteObject | None, started: float, retry: Retry) -> BaseException:
    """The error a user sees for a failure of the client: naming `what`, free of secrets."""
    obstore = library()
    options, urls = (obj._options, [obj._root]) if obj is not None else ({}, [])
    text = str(error)
    if isinstance(error, obstore.exceptions.PreconditionError) and obj is not None:
        return obj.changed()
    if "NoSuchBucket" in text:  # a listing's answer says so; a HEAD's 404 has no body to tell
        return FileNotFoundError(f"{what}: no such bucket")
    if isinstance(error, FileNotFoundError | obstore.exceptions.NotFoundError):
        return FileNotFoundError(f"{what}: no such object" if obj is None else f"{what}: the object no longer exists")
    if re.search(r"ExpiredToken|TokenRefreshRequired|token has expired|RequestExpired", text, re.I):
        return PermissionError(
            f"{what}: the credentials' session token has expired (ExpiredToken): renew it (AWS_SESSION_TOKEN, "
            "or the profile's) and open the source again"
        )
    if isinstance(error, obstore.exceptions.PermissionDeniedError | obstore.exceptions.UnauthenticatedError):
        return PermissionError(f"{what}: access denied: {scrub(text, options, urls)}")
    if _status(error) == 416:
        return EOFError(f"{what}: the object ends before these bytes (was it cut short?)")
    shifted = re.search(r"Requested (\d+)\.\.(\d+), got (\d+)\.\.(\d+)", text)
    if shifted is not None:
        asked, got = (shifted.group(1), shifted.group(2)), (shifted.group(3), shifted.group(4))
        if asked == got:
            return OSError(
                f"{what}: the server's Content-Range disagrees with itself (its total is below the end of the "
                "range it answered); refused, as the object's size cannot be trusted"
            )
        return OSError(
            f"{what}: the server answered bytes [{got[0]}, {got[1]}) instead; refused, "
            "as a record is never handed out from the wrong place"
        )
    timeout = _timeout(error, what, started, retry)
    if timeout is not None:
        return timeout
    cause = _cause(error, what)
    if cause is not None:
        return OSError(f"{what}: {cause}")
    return OSError(f"{what}: {scrub(text, options, urls)}")


# -- reading --------------------------------------------------------------------------------


class Transport:
    """Ranged GETs of one object through obstore (see common.Transport)."""

    def __init__(self, obj: RemoteObject) -> None:
        self._object = obj

    def fetch_into(self, offset: int, view: memoryview, what: str, check: Any) -> int:
        obj, n = self._object, len(view)
        obstore = library()
        store = client(obj._root, obj._options, obj._retry)
        # The whole object is asked for without a Range: a server may answer a range
        # that covers it all with 200 and the whole body, which the client refuses.
        whole = offset == 0 and n == obj.size
        options: dict[str, Any] = {} if whole else {"range": (offset, offset + n)}
        condition = obj.validator.conditional
        if condition is not None:
            options["if_match"] = condition  # a strong ETag; the response's is compared in any case
        elif obj.validator.modified is not None:
            # Without a strong tag the server is asked to refuse a version newer than the
            # one opened; the response's validator is compared in any case.
            options["if_unmodified_since"] = obj.validator.modified
        started = time.monotonic()
        stall = read_timeout(obj._options)
        deadline = stall * (1 + n / PIECE)

        async def fetch() -> Any:
            result = await obstore.get_async(store, obj._key, options=options)
            meta = result.meta
            # The validator and the range are checked on the headers, before the body is asked for.
            check(Validator.of(meta.get("e_tag"), meta.get("last_modified"), meta.get("size")))
            if tuple(result.range) != (offset, offset + n):
                start, stop = result.range
                raise OSError(f"{what}: the server answered bytes [{start}, {stop}) instead; refused")
            try:
                # The client collects the body (its read_timeout bounds every wait for
                # more of it); `deadline` ends a body that trickles in without stalling.
                return await asyncio.wait_for(result.bytes_async(), deadline)
            except TimeoutError:
                raise Transient(
                    f"the body ({n} bytes) did not come within {deadline:.3g} s: a body must come at "
                    f"{PIECE >> 20} MiB per read_timeout={stall:g} s at least, and no part of it may wait longer "
                    "than read_timeout",
                    timed_out=True,
                ) from None
            except _errors(obstore) as error:
                # The body broke off (a reset, a stall of read_timeout): the client does
                # not retry a body it has begun to hand over, so we do.
                timeout = _timeout(error, what, started, obj._retry)
                message = str(timeout) if timeout else scrub(str(error), obj._options, [obj._root])
                raise Transient(f"the body broke off: {message}", timed_out=timeout is not None) from None

        try:
            body = run_async(fetch)
        except _errors(obstore) as error:
            if "Content-Length Header missing" not in str(error):
                raise _mapped(error, what, obj, started, obj._retry) from None
            # A valid answer the client refuses: a body in chunked coding, without Content-Length.
            return unsized_fetch(obj, store, offset, view, what, check)
        got = len(body)
        if got > n:
            raise OSError(f"{what}: the server sent {got} bytes for a range of {n}; refused")
        if got == n:  # a short body is asked again (by RemoteObject), never taken in part
            # Copied here, on the reading thread, not on the event loop's, which serves every read.
            copy_into(view, 0, body)
        return got


def _plain_url(obj: RemoteObject, store: Any) -> str:
    """A URL of the object that needs no header of credentials: the object's own for an
    http(s) store, a short-lived signed one otherwise (never shown)."""
    from urllib.parse import quote

    if obj._root.split("://", 1)[0] in ("http", "https"):
        return f"{obj._root}/{quote(obj._key)}"
    return str(library().sign(store, "GET", obj._key, datetime.timedelta(minutes=5)))


def unsized_fetch(obj: RemoteObject, store: Any, offset: int, view: memoryview, what: str, check: Any) -> int:
    """One ranged GET read with the standard library, for an answer the client refuses
    though it is valid HTTP (a 206 in chunked coding, without Content-Length), with the
    same checks: the status, the range answered, the validator, the length. Its URL
    carries any signature in its query, so no credential header exists to follow a
    redirect, and redirects are not followed. A proxy of the client is not used."""
    import email.utils
    import http.client
    import ssl
    from urllib.parse import urlsplit

    n = len(view)
    try:
        url = urlsplit(_plain_url(obj, store))
    except Exception as error:  # a store that cannot sign (skip_signature): say what was refused
        raise OSError(f"{what}: the server answered without Content-Length, which the client refuses") from error
    client_options = {k: v for k, v in obj._options.items() if k in CLIENT_KEYS}
    stall = read_timeout(obj._options)
    headers = {"Accept-Encoding": "identity"}
    if not (offset == 0 and n == obj.size):
        headers["Range"] = f"bytes={offset}-{offset + n - 1}"
    if obj.validator.conditional is not None:
        headers["If-Match"] = obj.validator.conditional
    elif obj.validator.modified is not None:
        headers["If-Unmodified-Since"] = email.utils.format_datetime(obj.validator.modified, usegmt=True)
    if url.scheme == "https":
        context = ssl.create_default_context()  # the system's authorities, and SSL_CERT_FILE
        certificate = client_options.get("root_certificate")
        if certificate:
            if "-----BEGIN" not in certificate:
                with open(certificate, encoding="ascii") as file:
                    certificate = file.read()
            context.load_verify_locations(cadata=certificate)
        if flag("allow_invalid_certificates", client_options.get("allow_invalid_certificates", "false")):
            context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        connection: http.client.HTTPConnection = http.client.HTTPSConnection(
            url.hostname or "", url.port, timeout=stall, context=context
        )
    else:
        connection = http.client.HTTPConnection(url.hostname or "", url.port, timeout=stall)
    target = url.path + (f"?{url.query}" if url.query else "")
    try:
        connection.request("GET", target, headers=headers)
        response = connection.getresponse()
        status = response.status
        if status in (500, 502, 503, 504, 429):
            raise Transient(f"the server answered {status}")
        if status == 404:
            raise FileNotFoundError(f"{what}: the object no longer exists")
        if status in (401, 403):
            raise PermissionError(f"{what}: access denied ({status})")
        if status == 412:
            raise obj.changed()
        if status == 416:
            raise EOFError(f"{what}: the object ends before these bytes (was it cut short?)")
        if 300 <= status < 400:
            location = urlsplit(response.getheader("Location") or "").netloc.rsplit("@", 1)[-1] or "elsewhere"
            raise OSError(f"{what}: the server redirected the request to {location}; not followed")
        ranged = "Range" in headers
        if status != (206 if ranged else 200):
            raise OSError(f"{what}: the server answered {status} for a ranged GET; refused")
        size: int | None = None
        if ranged:
            answered = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+|\*)", (response.getheader("Content-Range") or "").strip())
            if answered is None:
                raise OSError(f"{what}: the server's 206 has no valid Content-Range; refused")
            start, stop = int(answered.group(1)), int(answered.group(2)) + 1
            if (start, stop) != (offset, offset + n):
                raise OSError(f"{what}: the server answered bytes [{start}, {stop}) instead; refused")
            size = int(answered.group(3)) if answered.group(3) != "*" else None
        elif response.getheader("Content-Length"):
            size = int(response.getheader("Content-Length") or 0)
        stamp = response.getheader("Last-Modified")
        modified = email.utils.parsedate_to_datetime(stamp) if stamp else None
        check(Validator.of(response.getheader("ETag"), modified, size if size is not None else obj.size))
        position = 0
        while position < n:
            got = response.readinto(view[position:])
            if not got:
                break
            position += got
        if position == n and response.read(1):
            raise OSError(f"{what}: the server sent more bytes than the range holds; refused")
        return position
    except TimeoutError:
        raise Transient(f"no part of the body came within read_timeout={stall:g} s", timed_out=True) from None
    except (http.client.HTTPException, ConnectionError) as error:
        raise Transient(f"the answer broke off: {type(error).__name__}") from None
    except ssl.SSLError as error:
        raise OSError(f"{what}: TLS failed ({error.reason}); see root_certificate and SSL_CERT_FILE") from None
    finally:
        connection.close()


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
    # An http(s) path starts with '/'; in a bucket's URL every character after the
    # bucket's '/' is the key's (a leading '/' of the key is an empty segment).
    key = path.lstrip("/") if scheme in ("http", "https") else path
    return root, key, public(url)


def unrepresentable(key: str) -> str | None:
    """Why the client cannot name this key (an empty, '.' or '..' segment), or None."""
    for segment in key.rstrip("/").split("/") if key.rstrip("/") else []:
        if segment in ("", ".", ".."):
            return f"a {segment!r} segment" if segment else "an empty segment (two '/' in a row, or a leading '/')"
    return None


def _past(bad: str) -> str:
    """The least key the client can name beyond every key that starts as `bad` does up
    to its first segment the client cannot name (where a listing goes on from)."""
    segments = bad.split("/")
    for i, segment in enumerate(segments):
        if segment in ("", ".", ".."):
            head = "/".join(segments[:i]) + ("/" if i else "")
            # Past every key under head + segment + '/': '0' is the character after '/'.
            # A key that is exactly head + segment is passed by the space after it.
            return head + segment + ("0" if i < len(segments) - 1 else " ")
    return bad + " "


def _bad_listed(error: BaseException) -> str | None:
    match = re.search(r'(?:Error parsing Path|Path) "((?:[^"\\]|\\.)*)"', str(error))
    return match.group(1).replace('\\"', '"').replace("\\\\", "\\") if match else None


def open_objects(location: str, options: dict[str, str], filesystem: Any = None) -> list[RemoteObject]:
    """The objects of one URL or glob: one HEAD, or one listing of the folder the pattern starts in."""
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
        why = unrepresentable(key)
        if why is not None:
            raise ValueError(f"{shown}: the key {key!r} has {why}, which the object store client cannot represent")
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
        why = unrepresentable(folder)
        if why is not None:
            raise ValueError(
                f"{shown}: the folder {folder!r} has {why}, which the object store client cannot represent"
            )

        async def collect() -> tuple[list[Any], list[str]]:
            # A key the client cannot represent ('..', '.' or empty segments) ends the
            # client's listing with an error: the listing goes on past it.
            listing: list[Any] = []
            skipped: list[str] = []
            offset: str | None = None
            while True:
                try:
                    async for chunk in obstore.list(lister, prefix=folder or None, offset=offset):
                        listing.extend(chunk)
                    return listing, skipped
                except _errors(obstore) as error:
                    bad = _bad_listed(error)
                    if bad is None or len(skipped) >= 1000:
                        raise
                    skipped.append(bad)
                    offset = _past(bad)
                    if offset not in [m["path"] for m in listing] and pattern.fullmatch(offset):
                        # The one key the offset itself passes over.
                        try:
                            listing.append(await obstore.head_async(store, offset))
                        except FileNotFoundError:
                            pass

        try:
            listing, skipped = run_async(collect)
        except _errors(obstore) as error:
            mapped = _mapped(error, shown, None, started, retry)
            if scheme in ("http", "https") and not isinstance(mapped, FileNotFoundError | PermissionError):
                raise OSError(
                    f"{shown}: this server cannot list its objects ({_LISTS_HTTP}; it answered: "
                    f"{scrub(str(error), options, [root])}); give the objects as a list of URLs instead of a glob"
                ) from None
            raise _opening(mapped, options, root) from None
        matching = [k for k in skipped if pattern.fullmatch(k)]
        if matching:
            raise ValueError(
                f"{shown} matches {len(matching)} object(s) whose keys the object store client cannot represent "
                f"({', '.join(repr(k) for k in matching[:5])}{', ...' if len(matching) > 5 else ''}: '.', '..' or "
                "empty segments); rename them or narrow the pattern, as an epoch never leaves out an object quietly"
            )
        if skipped:
            warnings.warn(
                f"{shown}: skipped {len(skipped)} listed object(s) that the pattern cannot match and whose keys the "
                f"object store client cannot represent ({', '.join(repr(k) for k in skipped[:5])}"
                f"{', ...' if len(skipped) > 5 else ''})",
                SkippedObjectWarning,
                stacklevel=4,
            )
        unique = {m["path"]: m for m in listing}
        metas = sorted(
            (m for m in unique.values() if not m["path"].endswith("/") and pattern.fullmatch(m["path"])),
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
            transport=Transport,
        )
        for m in metas
    ]


def _opening(error: BaseException, options: dict[str, str], root: str) -> BaseException:
    if isinstance(error, FileNotFoundError | PermissionError | TimeoutError):
        return error
    return OSError(scrub(str(error), options, [root]))
