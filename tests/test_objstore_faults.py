"""Servers that misbehave, or behave unusually but validly, each a case of a table: the
tests' own fault server on 127.0.0.1 (tests/objservers.py) and the S3-API server.

Every case says what a reader sees: the exact bytes, or an error whose message says
what happened (the cause, the sizes, the key as given) and holds no secret."""

from __future__ import annotations

import datetime
import os
import string

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

pytest.importorskip("obstore")

from zephyl.storage import SkippedObjectWarning  # noqa: E402
from zephyl.storage.io.stores import obstore as store  # noqa: E402
from zephyl.storage.io.stores.common import scrub  # noqa: E402
from zephyl.storage.objstore import ObjectChangedError, UnverifiedObjectWarning, open_remote  # noqa: E402

from objservers import TEST_SECRET, Fault, ObjectServer  # noqa: E402

FAST = {"max_retries": "2", "init_backoff": "1ms", "max_backoff": "5ms"}
DATA = np.random.default_rng(7).integers(0, 256, 4096, dtype=np.uint8).tobytes()


# -- answers: read exactly, or refused saying what happened ---------------------------------------

ANSWERS = [
    # (id, faults, offset, size, expected error or None, what the message must say)
    ("whole-object 200 for a whole-object read", [Fault("whole")], 0, 4096, None, ""),
    ("200 for a part of the object", [Fault("whole")] * 3, 0, 1000, OSError, r"bytes \[0, 1000\)"),
    ("chunked 206 without Content-Length", [Fault("chunked")], 100, 1000, None, ""),
    ("chunked 200 for a whole-object read", [Fault("chunked")], 0, 4096, None, ""),
    ("chunked 206, then a 503", [Fault("chunked"), Fault("status", 503)], 100, 1000, None, ""),
    (
        "Content-Range total below the object's size",
        [Fault("total", shift=100)],
        0,
        1000,
        ObjectChangedError,
        r"3996 bytes where it had 4096",
    ),
    ("short body", [Fault("short")] * 3, 0, 1000, OSError, r"3 times .* sent 500 bytes instead of 1000"),
    (
        "a body that trickles (a byte every 0.3 s, read_timeout 1 s)",
        [Fault("trickle", seconds=0.3)] * 3,
        0,
        1000,
        TimeoutError,
        r"3 attempts .*the body \(1000 bytes\) did not come within 1 s: a body must come at 1 MiB per read_timeout=1 s",
    ),
    (
        "expired session token",
        [
            Fault(
                "error",
                400,
                body=b"<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>",
            )
        ],
        0,
        100,
        PermissionError,
        r"session token has expired \(ExpiredToken\)",
    ),
    (
        "signature echoed in a body without an XML declaration",
        [
            Fault(
                "error",
                403,
                body=b"<Error><Code>SignatureDoesNotMatch</Code><Message>no match</Message>"
                b"<AWSAccessKeyId>AKIDSECRETID</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n20260101T000000Z\n"
                b"scope/SIGNEDSCOPE</StringToSign><SignatureProvided>SIGNATUREHEX</SignatureProvided>"
                b"<CanonicalRequest>GET\n/bkt/o.bin\nCANONICAL</CanonicalRequest></Error>",
            )
        ],
        0,
        100,
        PermissionError,
        r"SignatureDoesNotMatch no match",
    ),
]


@pytest.mark.parametrize(
    ("faults", "offset", "size", "error", "match"), [a[1:] for a in ANSWERS], ids=[a[0] for a in ANSWERS]
)
def test_each_answer_is_read_exactly_or_refused_saying_what_happened(object_server, faults, offset, size, error, match):
    object_server.put("bkt/o.bin", DATA)
    (obj,) = open_remote("s3://bkt/o.bin", storage_options={**FAST, "read_timeout": "1s"})
    object_server.inject(*faults)
    if error is None:
        assert obj.read(offset, size) == DATA[offset : offset + size]
        return
    with pytest.raises(error, match=match) as caught:
        obj.read(offset, size)
    text = str(caught.value)
    assert text.startswith("s3://bkt/o.bin: ")
    for secret in ("SIGNATUREHEX", "SIGNEDSCOPE", "CANONICAL", "AKIDSECRETID", TEST_SECRET):
        assert secret not in text


def test_a_whole_object_read_is_sent_without_a_range(object_server):
    object_server.put("bkt/o.bin", DATA)
    (obj,) = open_remote("s3://bkt/o.bin")
    object_server.reset_counts()
    assert obj.read(0, 4096) == DATA and obj.read(1, 4095) == DATA[1:]
    assert [r for _, _, r in object_server.requests] == [None, "bytes=1-4095"]


# -- the cause of a failure to connect --------------------------------------------------------------


def _closed_port() -> int:
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize(
    ("environment", "match"),
    [
        ({"AWS_ENDPOINT_URL": "http://127.0.0.1:{closed}"}, r"connection to 127\.0\.0\.1:\d+ was refused.*2 attempts"),
        ({"AWS_ALLOW_HTTP": None}, r"plain http.*AWS_ALLOW_HTTP=true"),
    ],
    ids=["refused", "http not allowed"],
)
def test_a_failure_to_connect_names_its_cause(object_server, monkeypatch, environment, match):
    object_server.put("bkt/o.bin", DATA)
    for name, value in environment.items():
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value.format(closed=_closed_port()))
    with pytest.raises(OSError, match=match) as caught:
        open_remote("s3://bkt/o.bin", storage_options={"max_retries": "1", "init_backoff": "1ms"})
    assert str(caught.value).startswith("s3://bkt/o.bin: ")


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A private authority and a certificate it signed for 127.0.0.1: (authority PEM path, key path, certificate path)."""
    x509 = pytest.importorskip("cryptography.x509")
    import ipaddress

    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    folder = tmp_path_factory.mktemp("tls")
    now = datetime.datetime.now(datetime.UTC)

    def certificate(subject, issuer, key, signer, authority):
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
        )
        if not authority:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False
            )
        return builder.sign(signer, hashes.SHA256())

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = certificate("zephyl test authority", "zephyl test authority", ca_key, ca_key, True)
    leaf = certificate("127.0.0.1", "zephyl test authority", key, ca_key, False)
    paths = folder / "ca.pem", folder / "key.pem", folder / "cert.pem"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    paths[2].write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    return tuple(str(p) for p in paths)


@pytest.fixture
def tls_server(certificates, monkeypatch):
    import ssl

    from objservers import s3_environment

    server = ObjectServer({"bkt/o.bin": DATA})
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates[2], certificates[1])
    server._httpd.socket = context.wrap_socket(server._httpd.socket, server_side=True)
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in s3_environment(server.url.replace("http://", "https://")).items():
        monkeypatch.setenv(name, value)
    try:
        yield server
    finally:
        server.stop()


def test_a_private_authority_is_trusted_only_when_given(tls_server, certificates, monkeypatch):
    with pytest.raises(OSError, match=r"TLS certificate of 127\.0\.0\.1:\d+ was refused.*root_certificate"):
        open_remote("s3://bkt/o.bin", storage_options={"max_retries": "0"})
    # Its PEM file as root_certificate (a path, or the PEM text), or as SSL_CERT_FILE.
    (obj,) = open_remote("s3://bkt/o.bin", storage_options={"root_certificate": certificates[0]})
    assert obj.read(5, 100) == DATA[5:105]
    monkeypatch.setenv("SSL_CERT_FILE", certificates[0])
    (obj,) = open_remote("s3://bkt/o.bin", storage_options={"max_retries": "0", "user_agent": "another client"})
    assert obj.read(5, 100) == DATA[5:105]


# -- no credential reaches another host --------------------------------------------------------------


def test_a_redirect_to_another_host_is_refused_before_the_token_goes(object_server, monkeypatch):
    monkeypatch.setenv("AWS_SESSION_TOKEN", "zz-session-token-never-sent")
    # The endpoint by name, the redirect to an address: two hosts (both this machine).
    monkeypatch.setenv("AWS_ENDPOINT_URL", object_server.url.replace("127.0.0.1", "localhost"))
    object_server.put("bkt/o.bin", DATA)
    with ObjectServer({"bkt/o.bin": DATA}) as other:
        (obj,) = open_remote("s3://bkt/o.bin", storage_options=FAST)
        object_server.redirect = other.url
        with pytest.raises(
            OSError, match=rf"localhost:{object_server.port} redirected the request to 127\.0\.0\.1:{other.port}"
        ):
            obj.read(0, 100)
        assert other.count() == 0  # nothing at all was sent there
        object_server.redirect = None
        # A redirect within the endpoint's host is followed.
        object_server.inject(Fault("redirect", location=object_server.url.replace("127.0.0.1", "localhost")))
        assert obj.read(0, 100) == DATA[:100]


# -- clients: one per endpoint, connections reused ----------------------------------------------------


def test_a_source_over_many_endpoints_reuses_its_clients_and_connections(monkeypatch):
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, RecordFile

    made = []
    real = store._make
    monkeypatch.setattr(store, "_make", lambda *a: made.append(a[0]) or real(*a))
    records = np.arange(512, dtype="<u8")
    servers = [ObjectServer({"b/d.bin": records.tobytes()}) for _ in range(12)]
    try:
        source = RecordFile([f"{s.url}/b/d.bin" for s in servers], record_size=8, dtype="<u8")
        sampler = ZEPHYLShuffle(len(source), block_size=16, seed=1)
        for epoch in range(2):
            sampler.set_epoch(epoch)
            got = np.concatenate(list(BlockLoader(source, sampler, concurrency=8).batches(256))).ravel()
            np.testing.assert_array_equal(got, np.tile(records, 12)[sampler.indices().astype(np.int64)])
        reads = sum(s.count("GET") for s in servers)
        connections = sum(s.connections_made for s in servers)
    finally:
        for server in servers:
            server.stop()
    assert len(made) == len(set(made)) == 12  # one client per endpoint, made once
    assert reads == 2 * 12 * 512 // 16 and connections <= 12 * 8  # connections reused, not one per read


# -- keys the client cannot represent --------------------------------------------------------------

ODD = ["d/../up.bin", "d//e.bin", "d/./f.bin"]


@pytest.mark.parametrize(
    ("location", "outcome"),
    [
        ("s3://bkt/d/*.bin", ["d/ok.bin"]),
        ("s3://bkt/o*.bin", ["ok.bin"]),
        ("s3://bkt/d/.*/*.bin", ValueError),
        ("s3://bkt/d/../up.bin", ValueError),
        ("s3://bkt//x.bin", ValueError),
    ],
)
def test_keys_the_client_cannot_represent_are_skipped_by_a_glob_or_refused_by_name(object_server, location, outcome):
    for key in [*ODD, "d/ok.bin", "ok.bin"]:
        object_server.put(f"bkt/{key}", b"x" * 10)
    if isinstance(outcome, list):
        with pytest.warns(SkippedObjectWarning) as caught:
            objs = open_remote(location)
        assert [o.name for o in objs] == [f"s3://bkt/{k}" for k in outcome]
        assert all(repr(k) in str(caught[0].message) for k in ODD)
    else:
        with pytest.raises(outcome, match="cannot represent") as caught:
            open_remote(location)
        assert location in str(caught.value)


# -- weak validators: said to be weak --------------------------------------------------------------


@pytest.mark.parametrize("validators", ["weak", "modified"])
def test_a_weak_validator_is_said_to_be_weak_and_never_claimed_strong(object_server, validators):
    from zephyl.storage import RecordFile

    object_server.validators = validators
    object_server.put("bkt/w.bin", DATA)
    url = f"{object_server.url}/bkt/w.bin"
    with pytest.warns(UnverifiedObjectWarning, match="weakly verified.*same second"):
        source = RecordFile(url, record_size=16)
    assert "1 objects weakly verified" in repr(source)
    object_server.reset_counts()
    source.read(0, 4)
    sent = object_server.headers[-1]
    assert "if-match" not in sent and "if-unmodified-since" in sent  # the server is asked to refuse a newer one
    # A replacement of the same size within the same second is what cannot be seen:
    # the reads go on (the warning said so); in a later second it is refused.
    object_server.put("bkt/w.bin", DATA[::-1], same_second=validators == "modified")
    if validators == "modified":
        assert bytes(source.read(0, 1)) == DATA[::-1][:16]
    else:
        with pytest.raises(ObjectChangedError):
            source.read(0, 1)


# -- secrets: whatever the form of an error body ---------------------------------------------------

BODIES = [
    "403 Forbidden: <Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>{s}</SignatureProvided></Error>",
    "403 Forbidden: <?xml version='1.0'?>\n<Error><StringToSign>AWS4-HMAC-SHA256\n{s}\n{s}</StringToSign></Error>",
    "403: <Error><CanonicalRequest>GET\n/b/k\n\nhost:{s}</CanonicalRequest><Code>X</Code></Error>",
    '403: {{"error": {{"code": 403, "stringToSign": "{s}", "signature": "{s}"}}}}',
    "403: <Error><AuthenticationErrorDetail>The MAC signature found in the request '{s}' is not the same as "
    "any computed signature. Server used following string to sign: '{s}'.</AuthenticationErrorDetail></Error>",
    "403: Server used following string to sign: '{s}'",
]


@given(
    secret=st.text(alphabet=string.ascii_letters + string.digits + "+/=-_", min_size=8, max_size=40),
    body=st.sampled_from(BODIES),
)
def test_signatures_and_strings_to_sign_never_reach_a_message(secret, body):
    text = "Error performing GET http://127.0.0.1:9/b/k in 1ms - Server returned non-2xx status code: " + body.format(
        s=secret
    )
    assert secret not in scrub(text)


@pytest.mark.parametrize(
    ("location", "match"),
    [
        ("s3://{missing}/d/*.bin", "no such bucket"),
        ("s3://{bucket}/a?b.bin", "no object matches"),  # a '?' of a bucket's key is shown as given
        ("s3://{bucket}/a[?]b.bin", "no object matches"),
    ],
)
def test_what_is_missing_is_named_as_given(s3_bucket, location, match):
    s3_bucket.put("a.bin", b"x")
    location = location.format(missing=f"{s3_bucket.name}-missing", bucket=s3_bucket.name)
    with pytest.raises(FileNotFoundError, match=match) as caught:
        open_remote(location)
    assert location in str(caught.value)


@pytest.mark.parametrize("scheme", ["s3", "http"])
def test_a_chunked_answer_is_checked_as_any_other(object_server, scheme):
    object_server.put("bkt/c.bin", DATA)
    url = "s3://bkt/c.bin" if scheme == "s3" else f"{object_server.url}/bkt/c.bin"
    (obj,) = open_remote(url, storage_options=FAST)
    object_server.inject(Fault("chunked"))
    assert obj.read(10, 2000) == DATA[10:2010]
    assert "x-amz-security-token" not in object_server.headers[-1] and "authorization" not in object_server.headers[-1]
    object_server.put("bkt/c.bin", DATA[::-1])  # the same size, another version
    object_server.honour_if_match = False
    object_server.inject(Fault("chunked"))
    with pytest.raises(ObjectChangedError):
        obj.read(10, 2000)


@pytest.mark.parametrize(
    ("config", "environment", "client", "excluded"),
    [
        ({}, {"AWS_ENDPOINT_URL": "http://a.example:9"}, {}, "a.example"),
        # Every endpoint the client may take is let through: which alias wins is its choice.
        ({"endpoint": "https://c.example"}, {"AWS_ENDPOINT": "http://b.example"}, {}, "b.example,c.example"),
        ({}, {"ENDPOINT": "http://not-an-aws-variable"}, {}, None),  # AWS itself: no guard
        ({}, {"AWS_ENDPOINT_URL": "http://a.example", "AWS_ACCESS_KEY_ID": None}, {}, None),  # fetched credentials
        ({}, {"AWS_ENDPOINT_URL": "http://a.example"}, {"proxy_url": "http://proxy"}, None),  # a proxy of the user's
        ({}, {"AWS_ENDPOINT_URL": "http://a.example", "HTTPS_PROXY": "http://proxy"}, {}, None),
    ],
)
def test_the_redirect_guard_lets_only_the_endpoint_through(monkeypatch, config, environment, client, excluded):
    for name in [n for n in os.environ if n.startswith("AWS_") or n.upper().endswith("_PROXY")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    for name, value in environment.items():
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value)
    assert store.redirect_guard("s3", config, client) == excluded
    assert store.redirect_guard("gs", config, client) is None  # its credentials never follow a redirect
