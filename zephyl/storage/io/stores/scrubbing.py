"""Messages free of secrets: URLs without their user:password@ or query, and a
client's or server's text without what it echoes of the signing (signature,
string to sign, canonical request, key id, token) or any secret value of the
options, the environment or the URLs.

Every store's messages pass through here, so the one rule of what is never shown
lives in one module.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Mapping
from urllib.parse import urlsplit, urlunsplit

# Option and environment values under names like these are never shown.
SECRET_NAME = re.compile(r"secret|token|password|passwd|credential|key|sas|signature|auth", re.I)
_ENV_PREFIXES = ("AWS_", "GOOGLE_", "AZURE_")

# -- secrets --------------------------------------------------------------------------------

_USERINFO = re.compile(r"(\b[A-Za-z][A-Za-z0-9+.-]*://)[^/\s@?#]*@")
# Only http(s) URLs carry queries (a signed one's signature); in a bucket's URL a '?' is
# the key's own character (or a glob's), shown as given.
_QUERY = re.compile(r"(?i)(\bhttps?://[^\s?#]*)[?#][^\s]*")
_SIGNED = re.compile(r"(?i)\b([\w-]*(?:signature|sig|token|credential|key|secret|password)[\w-]*)=[^&\s]+")


def public(url: str) -> str:
    """The URL without user:password@, as it may be shown."""
    try:
        split = urlsplit(url)
        if split.password is None and split.username is None:
            return url
        host = split.hostname or ""
        if split.port is not None:
            host = f"{host}:{split.port}"
    except ValueError:  # a port that is not a number: fall back on the pattern
        return _USERINFO.sub(r"\1", url)
    return urlunsplit((split.scheme, host, split.path, split.query, split.fragment))


def public_text(text: str) -> str:
    """Text with the user:password@ of every URL in it taken out."""
    return _USERINFO.sub(r"\1", text)


def secrets_of(options: Mapping[str, str] | None = None, urls: Iterable[str] = ()) -> list[str]:
    """The values a message must never show: secret options, the providers' secret
    environment variables, and the passwords (and user names) of URLs."""
    found = [v for k, v in (options or {}).items() if SECRET_NAME.search(k)]
    found += [v for k, v in os.environ.items() if k.startswith(_ENV_PREFIXES) and SECRET_NAME.search(k)]
    for url in urls:
        try:
            split = urlsplit(url)
            found += [part for part in (split.password, split.username) if part]
        except ValueError:
            pass
    # Longest first, so that a secret containing another is hidden whole.
    return sorted({s for s in found if len(s) >= 4}, key=len, reverse=True)


# A server's error body may echo what the request was signed with: the signature, the
# string that was signed, the canonical request, the key id, a token. Whatever the form
# (XML with or without its declaration, JSON, an Azure detail in prose), those go.
_SIGNING_ELEMENT = re.compile(
    r"(?is)<((?:[\w-]*:)?[\w-]*(?:signature|stringtosign|canonicalrequest|credential|token|accesskey|"
    r"authenticationerrordetail)[\w-]*)\b[^>]*>.*?(?:</\1\s*>|$)"
)
_SIGNING_JSON = re.compile(
    r'(?is)"([\w-]*(?:signature|stringtosign|string_to_sign|canonical|credential|token|accesskey)[\w-]*)"\s*:\s*'
    r'"(?:[^"\\]|\\.)*"?'
)
_SIGNED_PROSE = re.compile(r"(?is)(string to sign|canonical request|signature)\b\s*(?:is|was|:)?\s*'[^']*'?")
_ERROR_CODE = re.compile(r"(?is)<Code>\s*([^<]{1,100}?)\s*</Code>")
_ERROR_MESSAGE = re.compile(r"(?is)<Message>\s*([^<]{1,200}?)\s*</Message>")


def _error_body(text: str) -> str:
    """A server's XML error body reduced to its code and message, the rest (whatever it
    echoes of the request) dropped."""
    start = re.search(r"<\?xml|<[A-Za-z][\w:-]*[\s>]", text)
    if start is None:
        return text
    body = text[start.start() :]
    code, message = _ERROR_CODE.search(body), _ERROR_MESSAGE.search(body)
    summary = " ".join(m.group(1) for m in (code, message) if m is not None)
    return text[: start.start()].rstrip(": ") + (f": {summary}" if summary else "")


def scrub(text: str, options: Mapping[str, str] | None = None, urls: Iterable[str] = ()) -> str:
    """One line of a message, without URL userinfo, query strings (signatures), signed
    parameters, what an error body echoes of the signing (signature, string to sign,
    canonical request, key id, token), or any secret value of the options, the
    environment or the URLs."""
    text = _SIGNING_ELEMENT.sub("", str(text))
    text = _SIGNING_JSON.sub(r'"\1": "***"', text)
    text = _SIGNED_PROSE.sub(r"\1 ***", text)
    text = _error_body(text)
    text = " ".join(text.split("\n", 1)[0].split())
    for secret in secrets_of(options, urls):
        text = text.replace(secret, "***")
    text = _USERINFO.sub(r"\1", text)
    text = _QUERY.sub(r"\1", text)
    text = _SIGNED.sub(r"\1=***", text)
    return text[:400]
