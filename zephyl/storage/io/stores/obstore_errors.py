"""What a failure of obstore's client means to a user: its errors mapped to
FileNotFoundError, PermissionError, TimeoutError, EOFError or OSError with a message
that names the object, says the cause (a redirect refused, a certificate, a refused
connection, DNS, plain http not allowed) and shows no secret.

Kept apart from the reading because it only reads the client's messages, and every
request path (HEAD, listing, GET) shares it.
"""

from __future__ import annotations

import http.client
import re
import ssl
import time
from typing import Any
from urllib.parse import urlsplit

from zephyl.storage.io.stores.common import RemoteObject, Retry, scrub
from zephyl.storage.io.stores.obstore_clients import library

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
