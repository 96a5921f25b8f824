"""obstore's clients: the library itself, the cache of one client per bucket or
endpoint and options, and how a client is configured (options, environment, the
guard that keeps an S3 request's credentials from following a redirect).

Kept apart from the reading (zephyl.storage.io.stores.obstore) so that what
decides how many clients and connections a job holds is in one place.

Clients come from a cache: one per bucket or endpoint and options, the last
CACHE_SIZE (32) used, each dropped after a minute unused; a changed credential (in
the options or the provider's environment, as when AWS_SESSION_TOKEN rotates)
replaces its client rather than adding one, so a long job's descriptors stay
bounded.
"""

from __future__ import annotations

import atexit
import collections
import hashlib
import os
import threading
import time
from typing import Any

from zephyl.storage.io.stores.common import RETRY_KEYS, Retry, flag, seconds
from zephyl.storage.io.stores.scrubbing import SECRET_NAME, public, scrub

# Environment prefix of each provider's settings, as obstore reads them.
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
# Clients kept (distinct buckets, endpoints or options in use at once). A source over 8
# to 32 endpoints read in blocks of 16 records for 3 epochs made one client per endpoint
# and about 3 connections per endpoint with 32 kept; with 4 kept it made a client for
# half its reads (3,150 for 6,144 reads over 8 endpoints) and a connection for two
# thirds of them (benchmarks/remote_clients.py). An idle client's connections close
# after pool_idle_timeout, so the descriptors held follow the endpoints in use (about
# 101 over 32), not the bound.
CACHE_SIZE = 32
IDLE_SECONDS = 60.0  # a client unused this long is released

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
