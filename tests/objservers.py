"""Object servers on 127.0.0.1 for the object-storage tests and the remote benchmark.

`ObjectServer` is a small S3-style object server of our own (path-style
`/bucket/key`): ranged GET and HEAD with ETags and If-Match, and ListObjectsV2
for globs. It counts the requests it answers and injects faults on a schedule
(`server.inject(...)`): 5xx and 429 answers, connections dropped before or in
the middle of a body, bodies cut short, and stalls. It serves objects held in
memory or the files of a folder (the benchmark's way, with a fixed time to
first byte per request). Reach it as `http://127.0.0.1:PORT/bucket/key`, or as
`s3://bucket/key` with `AWS_ENDPOINT_URL` pointing at it.

The fixtures start an S3-API server (moto) once per session and one
ObjectServer per test that asks for it, and stop them after.
"""

from __future__ import annotations

import collections
import email.utils
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import uuid
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape

import pytest

# What an S3 server answers for the faults, so that a client sees the real thing.
_SLOW_DOWN = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>'
_INTERNAL = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>'
_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class Fault:
    """One injected fault: `kind` is 'status' (answer `status`), 'reset' (drop the connection
    before answering), 'cut' (send the headers and half the body, then drop the connection),
    'short' (answer 206 with a body shorter than the range asked, its length stated honestly),
    'stall' (answer only after `seconds`), 'stall-body' (send the headers and half the body,
    then wait `seconds`, or until the server stops, before the rest), 'shift' (answer 206
    for the range `shift` bytes further on, its Content-Range saying so honestly),
    'whole' (ignore the Range header and answer 200 with the whole object), 'chunked'
    (the body in chunked transfer coding, without Content-Length), 'trickle' (the body
    one byte every `seconds`), 'total' (a Content-Range whose total is `shift` bytes below
    the object's size), 'redirect' (307 to the same path at `location`) or 'error'
    (answer `status` with `body` as the error body)."""

    def __init__(
        self,
        kind: str,
        status: int = 503,
        seconds: float = 0.0,
        shift: int = 0,
        location: str = "",
        body: bytes = b"",
    ) -> None:
        self.kind, self.status, self.seconds, self.shift = kind, status, seconds, shift
        self.location, self.body = location, body

    def __repr__(self) -> str:
        extra = f", {self.location!r}" if self.location else ""
        return f"Fault({self.kind!r}, {self.status}, {self.seconds}, {self.shift}{extra})"


_last_stamp = [0]


def _next_stamp() -> str:
    """A Last-Modified date one second after the previous one at least, so that every version
    of an object differs in it (HTTP dates count whole seconds)."""
    _last_stamp[0] = max(int(time.time()), _last_stamp[0] + 1)
    return email.utils.formatdate(_last_stamp[0], usegmt=True)


class _Object:
    def __init__(
        self, data: bytes | None = None, path: Path | None = None, generation: int = 0, modified: str | None = None
    ) -> None:
        self.data, self.path = data, path
        if data is not None:
            self.size = len(data)
            digest = hashlib.md5(data, usedforsecurity=False).hexdigest()
        else:
            assert path is not None
            stat = path.stat()
            self.size = stat.st_size
            digest = f"{stat.st_ino:x}-{stat.st_mtime_ns:x}-{stat.st_size:x}"
        self.etag = f'"{digest}-{generation}"'
        if modified is not None:
            self.modified = modified
        else:
            self.modified = _next_stamp() if data is not None else email.utils.formatdate(stat.st_mtime, usegmt=True)


class ObjectServer:
    """An object server on 127.0.0.1 (an ephemeral port) in a thread of this process.

    objects: {"bucket/key": bytes} held in memory; folder: serve the files of a folder
    as "/name" (no bucket); ttfb: seconds added before every answer (time to first byte).

    Set on a running server, as real servers differ: `validators` is "strong" (ETag and
    Last-Modified, the default), "weak" (a weak ETag W/"...", which If-Match never matches,
    and Last-Modified), "modified" (Last-Modified only) or "none" (neither);
    `honour_if_match = False` ignores If-Match, as many HTTP servers and caches do;
    `redirect = URL` answers every request with a 307 to the same path at URL.
    """

    def __init__(
        self,
        objects: dict[str, bytes] | None = None,
        *,
        folder: str | os.PathLike[str] | None = None,
        ttfb: float = 0.0,
    ) -> None:
        self.ttfb = ttfb
        self.folder = Path(folder) if folder is not None else None
        self._lock = threading.Lock()
        self._objects: dict[str, _Object] = {}
        self._generation = 0
        self._faults: collections.deque[tuple[str, Fault]] = collections.deque()
        self.forbidden: set[str] = set()
        self.validators = "strong"
        self.honour_if_match = True
        self.redirect: str | None = None  # while set, every request is sent there (307, same path)
        self.requests: list[tuple[str, str, str | None]] = []  # (method, path, Range header)
        self.headers: list[dict[str, str]] = []  # each request's headers, lower-case names
        self.in_flight = self.max_in_flight = 0  # requests being answered at once
        self._connections: set[socket.socket] = set()
        self.connections_made = 0  # TCP connections accepted, over the server's life
        self._stopping = threading.Event()  # ends the stalls of 'stall-body' faults
        for key, data in (objects or {}).items():
            self.put(key, data)
        server = self

        class Handler(_Handler):
            owner = server

        self._httpd = _Server(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._httpd.request_queue_size = 128
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # -- objects ------------------------------------------------------------------

    def put(self, key: str, data: bytes, same_second: bool = False) -> str:
        """Store `data` under "bucket/key" (a new ETag every time); returns the ETag.
        `same_second` keeps the Last-Modified of the version replaced, as a replacement
        within the same second has (HTTP dates count whole seconds)."""
        with self._lock:
            self._generation += 1
            old = self._objects.get(key)
            modified = old.modified if same_second and old is not None else None
            obj = self._objects[key] = _Object(data=bytes(data), generation=self._generation, modified=modified)
            return obj.etag

    def delete(self, key: str) -> None:
        with self._lock:
            del self._objects[key]

    def _lookup(self, key: str) -> _Object | None:
        with self._lock:
            obj = self._objects.get(key)
        if obj is None and self.folder is not None and "/" not in key and key not in ("", ".", ".."):
            path = self.folder / key
            if path.is_file():
                obj = _Object(path=path)
        return obj

    def _list(self, bucket: str, prefix: str) -> list[tuple[str, _Object]]:
        with self._lock:
            items = [(k, o) for k, o in self._objects.items() if k.startswith(f"{bucket}/")]
        return sorted((k[len(bucket) + 1 :], o) for k, o in items if k[len(bucket) + 1 :].startswith(prefix))

    # -- faults and counts ---------------------------------------------------------

    def inject(self, *faults: Fault, on: str = "GET") -> None:
        """Queue faults for the next requests of method `on` (GET, HEAD or LIST), one each."""
        with self._lock:
            self._faults.extend((on, fault) for fault in faults)

    def _next_fault(self, method: str) -> Fault | None:
        with self._lock:
            if self._faults and self._faults[0][0] == method:
                return self._faults.popleft()[1]
        return None

    def pending_faults(self) -> int:
        with self._lock:
            return len(self._faults)

    def count(self, method: str | None = None) -> int:
        with self._lock:
            return sum(1 for m, _, _ in self.requests if method is None or m == method)

    def reset_counts(self) -> None:
        with self._lock:
            self.requests.clear()
            self.headers.clear()

    def _record(self, method: str, path: str, range_header: str | None, headers: dict[str, str]) -> None:
        with self._lock:
            self.requests.append((method, path, range_header))
            self.headers.append(headers)

    def _flight(self, change: int) -> None:
        with self._lock:
            self.in_flight += change
            self.max_in_flight = max(self.max_in_flight, self.in_flight)

    # -- life ----------------------------------------------------------------------

    def stop(self) -> None:
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:  # idle keep-alive connections of the client
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=10)

    def __enter__(self) -> ObjectServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class _Server(ThreadingHTTPServer):
    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that dropped a stalled or cancelled answer is what the fault tests
        # do on purpose: not an error of the server worth a traceback.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    owner: ObjectServer
    protocol_version = "HTTP/1.1"  # keep-alive: the client pools its connections

    def setup(self) -> None:
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's algorithm
        # holds the body back until the client's delayed ACK (40 ms) of the headers.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.owner._lock:
            self.owner._connections.add(self.connection)
            self.owner.connections_made += 1

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            with self.owner._lock:
                self.owner._connections.discard(self.connection)

    def log_message(self, format: str, *args: Any) -> None:  # quiet: the tests count requests instead
        pass

    def _drop(self) -> None:
        # An abortive close (RST), as a reset connection looks to the client.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def _send(self, status: int, body: bytes = b"", headers: dict[str, str] | None = None, head: bool = False) -> None:
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if "Content-Length" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def _error(self, status: int, code: str, head: bool = False) -> None:
        body = f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code></Error>'.encode()
        self._send(status, b"" if head else body, {"Content-Type": "application/xml"}, head=head)

    def do_HEAD(self) -> None:
        self._serve(head=True)

    def do_GET(self) -> None:
        self._serve(head=False)

    def _serve(self, head: bool) -> None:
        self.owner._flight(+1)
        try:
            self._answer(head)
        finally:
            self.owner._flight(-1)

    def _answer(self, head: bool) -> None:
        owner = self.owner
        # Reading a request body is never needed: HEAD and GET carry none.
        split = urlsplit(self.path)
        key = unquote(split.path.lstrip("/"))
        query = parse_qs(split.query)
        if key == "_stats" and not head:  # the benchmark's request counts, not counted themselves
            counts = collections.Counter(m for m, _, _ in list(owner.requests))
            return self._send(200, json.dumps(counts).encode(), {"Content-Type": "application/json"})
        is_list = not head and "list-type" in query
        method = "LIST" if is_list else ("HEAD" if head else "GET")
        owner._record(method, self.path, self.headers.get("Range"), {k.lower(): v for k, v in self.headers.items()})
        if owner.ttfb:
            time.sleep(owner.ttfb)
        if owner.redirect is not None:
            return self._send(307, b"", {"Location": owner.redirect + self.path}, head=head)
        fault = owner._next_fault(method)
        if fault is not None:
            if fault.kind == "reset":
                return self._drop()
            if fault.kind == "status":
                body = _SLOW_DOWN if fault.status == 503 else _INTERNAL
                return self._send(fault.status, b"" if head else body, {"Content-Type": "application/xml"}, head=head)
            if fault.kind == "stall":
                time.sleep(fault.seconds)
            if fault.kind == "redirect":
                return self._send(307, b"", {"Location": fault.location + self.path}, head=head)
            if fault.kind == "error":
                return self._send(
                    fault.status, b"" if head else fault.body, {"Content-Type": "application/xml"}, head=head
                )
        if is_list:
            return self._list(key, query)
        if key in owner.forbidden:
            return self._error(403, "AccessDenied", head)
        obj = owner._lookup(key)
        if obj is None:
            return self._error(404, "NoSuchKey", head)
        if_match = self.headers.get("If-Match")
        # If-Match compares strongly: a weak tag never matches, not even itself.
        strong = obj.etag if owner.validators == "strong" else None
        if owner.honour_if_match and if_match is not None and if_match.strip() not in (strong, "*"):
            return self._error(412, "PreconditionFailed", head)
        start, end, status = 0, obj.size, 200
        range_header = self.headers.get("Range")
        if range_header is not None and not head and not (fault is not None and fault.kind == "whole"):
            match = _RANGE.match(range_header.strip())
            if match is None:
                return self._error(400, "InvalidArgument", head)
            start = int(match.group(1))
            end = min(int(match.group(2)) + 1, obj.size) if match.group(2) else obj.size
            if start >= obj.size or start >= end:
                return self._send(416, b"", {"Content-Range": f"bytes */{obj.size}", "Content-Type": "application/xml"})
            status = 206
        if fault is not None and fault.kind == "shift":
            start, end = min(start + fault.shift, obj.size - 1), min(end + fault.shift, obj.size)
        headers = {
            "ETag": obj.etag if owner.validators == "strong" else f"W/{obj.etag}",
            "Last-Modified": obj.modified,
            "Accept-Ranges": "bytes",
            "Content-Type": "application/octet-stream",
            "Content-Length": str(end - start),
        }
        if owner.validators in ("modified", "none"):
            del headers["ETag"]
        if owner.validators == "none":
            del headers["Last-Modified"]
        if status == 206:
            total = obj.size - (fault.shift if fault is not None and fault.kind == "total" else 0)
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{total}"
        if fault is not None and fault.kind == "chunked":
            del headers["Content-Length"]
            headers["Transfer-Encoding"] = "chunked"
        if fault is not None and fault.kind == "short":
            end = start + (end - start) // 2  # honest headers for a body that stops early
            headers["Content-Length"] = str(end - start)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if head:
            return
        if fault is not None and fault.kind == "stall-body":
            self._write(obj, start, start + (end - start) // 2)
            self.wfile.flush()
            self.owner._stopping.wait(fault.seconds)
            return self._write(obj, start + (end - start) // 2, end)
        if fault is not None and fault.kind == "chunked":
            for at in range(start, end, 1000):
                piece = self._bytes(obj, at, min(at + 1000, end))
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if fault is not None and fault.kind == "trickle":
            for at in range(start, end):
                self.wfile.write(self._bytes(obj, at, at + 1))
                self.wfile.flush()
                if self.owner._stopping.wait(fault.seconds):
                    return self._drop()
            return
        if fault is not None and fault.kind == "cut":
            self._write(obj, start, start + (end - start) // 2)
            self.wfile.flush()
            return self._drop()
        self._write(obj, start, end)

    def _bytes(self, obj: _Object, start: int, end: int) -> bytes:
        if obj.data is not None:
            return obj.data[start:end]
        assert obj.path is not None
        with open(obj.path, "rb") as file:
            file.seek(start)
            return file.read(end - start)

    def _write(self, obj: _Object, start: int, end: int) -> None:
        if obj.data is not None:
            self.wfile.write(memoryview(obj.data)[start:end])
            return
        assert obj.path is not None
        self.wfile.flush()
        with open(obj.path, "rb") as file:
            self.connection.sendfile(file, start, end - start)

    def _list(self, bucket: str, query: dict[str, list[str]]) -> None:
        prefix = query.get("prefix", [""])[0]
        after = query.get("start-after", [""])[0]
        entries = []
        for key, obj in self.owner._list(bucket, prefix):
            if after and key <= after:
                continue
            etag = {"strong": obj.etag, "weak": f"W/{obj.etag}"}.get(self.owner.validators)
            stamp = email.utils.parsedate_to_datetime(obj.modified).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            entries.append(
                f"<Contents><Key>{escape(key)}</Key><LastModified>{stamp}</LastModified>"
                + (f"<ETag>{escape(etag)}</ETag>" if etag else "")
                + f"<Size>{obj.size}</Size><StorageClass>STANDARD</StorageClass></Contents>"
            )
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>'
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Name>{escape(bucket)}</Name><Prefix>{escape(prefix)}</Prefix><KeyCount>{len(entries)}</KeyCount>"
            f"<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>{''.join(entries)}</ListBucketResult>"
        ).encode()
        self._send(200, body, {"Content-Type": "application/xml"})


# -- fixtures ----------------------------------------------------------------------

S3_ENV = ("AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ALLOW_HTTP")
TEST_SECRET = "zz-test-secret-never-printed"


def s3_environment(endpoint: str) -> dict[str, str]:
    """The environment an S3 client reads to reach a test server."""
    return {
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": TEST_SECRET,
        "AWS_REGION": "us-east-1",
        "AWS_ALLOW_HTTP": "true",
    }


@pytest.fixture(scope="session")
def moto_endpoint() -> Iterator[str]:
    """An S3-API server (moto) on 127.0.0.1, an ephemeral port, for the whole session."""
    server_module = pytest.importorskip("moto.server")
    server = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@pytest.fixture
def s3_bucket(moto_endpoint: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[Any]:
    """A fresh bucket on the moto server, with the AWS_* environment pointing at it.

    Yields an object with `.name`, `.endpoint` and `.put(key, data)` / `.delete(key)`."""
    boto3 = pytest.importorskip("boto3")
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in s3_environment(moto_endpoint).items():
        monkeypatch.setenv(name, value)
    client = boto3.client(
        "s3",
        endpoint_url=moto_endpoint,
        region_name="us-east-1",
        aws_access_key_id="testing",
        aws_secret_access_key=TEST_SECRET,
    )
    name = f"zephyl-{uuid.uuid4().hex[:12]}"
    client.create_bucket(Bucket=name)

    class Bucket:
        endpoint = moto_endpoint

        def __init__(self) -> None:
            self.name = name
            self.client = client

        def put(self, key: str, data: bytes) -> None:
            client.put_object(Bucket=name, Key=key, Body=data)

        def delete(self, key: str) -> None:
            client.delete_object(Bucket=name, Key=key)

        def url(self, key: str) -> str:
            return f"s3://{name}/{key}"

    yield Bucket()
    client.close()


@pytest.fixture
def object_server(monkeypatch: pytest.MonkeyPatch) -> Iterator[ObjectServer]:
    """A fault-injecting object server of our own, with the AWS_* environment pointing at it."""
    server = ObjectServer()
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in s3_environment(server.url).items():
        monkeypatch.setenv(name, value)
    try:
        yield server
    finally:
        server.stop()
