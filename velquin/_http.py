"""DART Open API over HTTP: JSON replies (the disclosure list), bytes (the company-code archive),
filed documents and the multi-company accounts of the earnings scan.

Every request carries the user's key as the query value ``crtfc_key``; no error text
that leaves this module shows it. ``VELQUIN_DART_BASE`` replaces DART's base URL (tests
point it at a server on 127.0.0.1).

A redirect is followed only within the origin it came from (scheme, host and port): the
address it names would receive the key, so a redirect anywhere else fails with
``DartRedirectError`` and nothing is sent there.

The requests running on one event loop share one client and its connections; the
client is closed when the last of them ends, so no connection outlives its loop.
A large JSON reply is decoded in a worker thread, off the event loop.
"""
from __future__ import annotations

import asyncio
import os
import re
import threading
import weakref
from typing import Any

import httpx

BASE_ENV = "VELQUIN_DART_BASE"
DART_BASE = "https://opendart.fss.or.kr/api"
DEFAULT_TIMEOUT = 15.0
BULK_TIMEOUT = 60.0
_RETRY_PAUSE_S = 0.5
MULTI_ACNT_PATH = "/fnlttMultiAcnt.json"
DOCUMENT_PATH = "/document.xml"
# DART answers a document request it cannot serve with a small XML (or JSON) status reply.
_STATUS_RE = re.compile(r'<status>\s*([^<\s]*)\s*</status>|"status"\s*:\s*"([^"]*)"')
_MESSAGE_RE = re.compile(r'<message>\s*([^<]*?)\s*</message>|"message"\s*:\s*"([^"]*)"')


_REDIRECT_MESSAGE = "DART가 요청을 다른 주소로 돌려보냈습니다(HTTP {status}). 인증키가 DART 밖으로 나가지 않도록 따라가지 않았습니다."
_DEFAULT_PORTS = {"http": 80, "https": 443}


class DartRedirectError(httpx.RequestError):
    """DART's address answered with a redirect to another origin, which was not followed.

    A network failure like the others of httpx (an ``HTTPError``); its text names neither
    the key nor the address redirected to.
    """


_ssl_context = None


def _tls_context():
    """One TLS context for every request (building one costs tens of milliseconds).

    Made at the first request, after the server has put the OS trust store in place.
    """
    global _ssl_context
    if _ssl_context is None:
        _ssl_context = httpx.create_ssl_context()
    return _ssl_context


def base_url() -> str:
    return (os.environ.get(BASE_ENV) or DART_BASE).rstrip("/")


def _masked(exc: BaseException, key: str) -> BaseException:
    """The same exception with every key in its text masked (its type is what callers classify)."""
    from velquin import _safe

    text = str(exc)
    clean = _safe._mask_keys(text, key)
    if clean != text:
        exc.args = (clean,)
    return exc


class _Shared:
    """The client of the requests running on one event loop, and how many of them use it."""

    __slots__ = ("client", "users")

    def __init__(self, client: httpx.AsyncClient):
        self.client = client
        self.users = 0


_clients: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()  # event loop -> _Shared
_clients_lock = threading.Lock()  # loops of other threads use the same table


def _take_client(loop: asyncio.AbstractEventLoop) -> _Shared:
    with _clients_lock:
        try:
            shared = _clients.get(loop)
        except TypeError:  # a loop that takes no weak reference: a client of the request's own
            shared = None
        if shared is None:
            shared = _Shared(httpx.AsyncClient(follow_redirects=False, verify=_tls_context()))
            try:
                _clients[loop] = shared
            except TypeError:
                pass
        shared.users += 1
        return shared


def _drop_client(loop: asyncio.AbstractEventLoop, shared: _Shared) -> bool:
    """One user fewer; True when it was the last (the client is then no longer handed out)."""
    with _clients_lock:
        shared.users -= 1
        if shared.users:
            return False
        try:
            if _clients.get(loop) is shared:
                del _clients[loop]
        except TypeError:
            pass
        return True


async def _get(path: str, params: dict[str, Any], *, timeout: float, max_retries: int) -> httpx.Response:
    from velquin import _safe

    key = _safe.require_api_key()
    # The address with its query, read once (httpx reads a long list of company codes char by char).
    url = httpx.URL(base_url() + "/" + path.lstrip("/"), params=dict(params, crtfc_key=key))
    loop = asyncio.get_running_loop()
    shared = _take_client(loop)
    closing = False
    try:
        return await _get_with_retries(shared.client, url, key, timeout, max_retries)
    except GeneratorExit:
        closing = True  # the coroutine is being closed: nothing may be awaited now
        raise
    finally:
        if _drop_client(loop, shared) and not closing:
            await shared.client.aclose()


def _origin(url: httpx.URL) -> tuple:
    return url.scheme, url.host, url.port or _DEFAULT_PORTS.get(url.scheme)


async def _get_within_origin(client: httpx.AsyncClient, url: httpx.URL, key: str, timeout: float) -> httpx.Response:
    """The reply to a GET of `url`, following redirects (as many as the client allows) only
    while they stay at the origin of `url`."""
    response = await client.get(url, timeout=timeout, follow_redirects=False)
    followed = 0
    while response.next_request is not None:
        target = response.next_request
        if _origin(target.url) != _origin(url):
            raise _masked(DartRedirectError(_REDIRECT_MESSAGE.format(status=response.status_code)), key)
        followed += 1
        if followed > client.max_redirects:
            raise httpx.TooManyRedirects("Exceeded maximum allowed redirects.", request=target)
        response = await client.send(target, follow_redirects=False)
    return response


async def _get_with_retries(client: httpx.AsyncClient, url: httpx.URL, key: str, timeout: float,
                            max_retries: int) -> httpx.Response:
    attempt = 0
    while True:
        try:
            response = await _get_within_origin(client, url, key, timeout)
            response.raise_for_status()
            return response
        except httpx.HTTPStatusError as exc:
            retry = exc.response.status_code >= 500
            error = exc
        except httpx.TransportError as exc:
            retry = True
            error = exc
        if not retry or attempt >= max_retries:
            raise _masked(error, key) from None
        attempt += 1
        await asyncio.sleep(_RETRY_PAUSE_S * attempt)


async def _decode(body: bytes) -> Any:
    """``json.loads(body)``: the same values, from the scan module's reader (a large reply is
    parsed in a worker thread, off the event loop)."""
    from velquin import _earnings

    return await _earnings._read_json(body)


async def get_bytes(path: str, *, params: dict[str, Any] | None = None, timeout: float = DEFAULT_TIMEOUT,
                    max_retries: int = 2) -> bytes:
    """The whole reply body of a DART path (no check of its content)."""
    response = await _get(path, params or {}, timeout=timeout, max_retries=max_retries)
    return response.content


async def get_document(rcept_no: str) -> bytes:
    """The ZIP archive of one filed document; DART's status reply instead of it raises ``DartApiError``."""
    from velquin._safe import DartApiError

    body = await get_bytes(DOCUMENT_PATH, params={"rcept_no": rcept_no}, timeout=BULK_TIMEOUT)
    if body[:2] == b"PK":
        return body
    head = body[:4096].decode("utf-8", "replace")
    status, message = _STATUS_RE.search(head), _MESSAGE_RE.search(head)
    if status is None:
        raise DartApiError("", "DART 문서 응답이 ZIP 파일이 아닙니다.")
    text = (message.group(1) or message.group(2)) if message else ""
    raise DartApiError(status.group(1) or status.group(2) or "", text or "문서를 받지 못했습니다.")


async def get_json(path: str, params: dict[str, Any] | None = None, *, timeout: float = DEFAULT_TIMEOUT,
                   max_retries: int = 2) -> dict:
    """A DART JSON reply; a status other than "000" raises ``DartApiError``."""
    from velquin._safe import DartApiError

    response = await _get(path, params or {}, timeout=timeout, max_retries=max_retries)
    try:
        data = await _decode(response.content)
    except ValueError:
        raise DartApiError("", "DART 응답이 JSON이 아닙니다.") from None
    if not isinstance(data, dict):
        raise DartApiError("", "DART 응답 형식이 올바르지 않습니다.")
    status = str(data.get("status", ""))
    if status != "000":
        raise DartApiError(status, str(data.get("message", "")))
    return data


async def get_multi_acnt(corp_codes: list[str], year: int, reprt_code: str) -> list[dict]:
    """Key accounts of several companies for one year and report; "013" (no data) gives []."""
    from velquin._safe import DartApiError

    params = {"corp_code": ",".join(corp_codes), "bsns_year": str(year), "reprt_code": reprt_code}
    try:
        data = await get_json(MULTI_ACNT_PATH, params, timeout=BULK_TIMEOUT)
    except DartApiError as exc:
        if exc.status == "013":
            return []
        raise
    rows = data.get("list")
    return rows if isinstance(rows, list) else []
