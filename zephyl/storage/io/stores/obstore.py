"""S3, Google Cloud Storage, Azure and HTTP objects through obstore: opening (one
HEAD, or a listing for a glob) and reading (ranged GETs).

Requests go through obstore's async interface on the process's one event-loop
thread (`run_async`), so a cancelled read drops its request at once; a
response's validator and range are checked on its headers, before its body is
asked for, and the body, collected whole by the client, is copied once into the
caller's buffer on the caller's thread.

Clients (their cache and configuration) are in obstore_clients, the mapping of
the client's errors to messages in obstore_errors.

Configuration is read as each provider's own tools read it: obstore takes the
AWS_*, GOOGLE_* and AZURE_* environment variables; `storage_options=` overrides
them key by key. A few keys set the client (timeouts, `allow_http`) and the
retries; every other key goes to the store's configuration.
"""

from __future__ import annotations

import asyncio
import datetime
import email.utils
import http.client
import re
import ssl
import time
import warnings
from typing import Any
from urllib.parse import urlsplit

from zephyl.storage.io.executor import run_async
from zephyl.storage.io.stores.common import (
    MAGIC,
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
)
from zephyl.storage.io.stores.obstore_clients import CLIENT_KEYS, client, library, read_timeout
from zephyl.storage.io.stores.obstore_errors import _errors, _mapped, _timeout

# A body is taken whole: the client collects it (waiting at most read_timeout for
# each part of it) and it is copied once into the caller's buffer, one step of the
# event loop per read rather than one per chunk. What that costs is memory (a body
# in flight is held by the client until it is copied: up to concurrency × read
# size) and the meaning of the bound on a slow body: besides read_timeout per wait,
# a body must come at PIECE bytes per read_timeout at least (35 KB/s at the default
# 30 s; a 4 MiB block has 150 s), so that a trickle that never stalls still ends.
PIECE = 1 << 20

_LISTS_HTTP = "an HTTP server is listed only if it speaks WebDAV (PROPFIND)"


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
