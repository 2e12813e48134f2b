"""The DART HTTP module against a server on 127.0.0.1: bodies, the key, retries, masked
failure texts and the multi-company accounts call."""
import asyncio
import gc
import http.server
import json
import sys
import threading
import types
import warnings

import httpx
import pytest

from support import dart
from support.fake_http import Reply, refused_origin
from velquin import _faultkind, _http, _safe


KEY = dart.KEY


@pytest.fixture
def server(dart_server, monkeypatch):
    monkeypatch.setenv("VELQUIN_DART_BASE", dart_server.base + "/")
    return dart_server


def run(coro):
    return asyncio.run(coro)


def test_base_url(monkeypatch):
    monkeypatch.delenv("VELQUIN_DART_BASE", raising=False)
    assert _http.base_url() == "https://opendart.fss.or.kr/api"
    monkeypatch.setenv("VELQUIN_DART_BASE", "http://127.0.0.1:9/api//")
    assert _http.base_url() == "http://127.0.0.1:9/api"
    assert _http.BULK_TIMEOUT >= 30


def test_get_bytes_returns_the_whole_body_unchecked(server):
    body = b"\x00not a zip\xff" * 1000
    server.serve((200, body))
    assert run(_http.get_bytes("/corpCode.xml", timeout=_http.BULK_TIMEOUT, max_retries=1)) == body
    assert server.requests == [("/api/corpCode.xml", {"crtfc_key": KEY})]


@pytest.mark.parametrize("replies, retries, requests, ok", [
    ([(404, b"")], 3, 1, False),  # a client error is not retried
    ([(503, b""), (200, b"PK")], 1, 2, True),
    ([(500, b""), (502, b""), (200, b"PK")], 1, 2, False),
    ([(500, b""), (502, b""), (200, b"PK")], 2, 3, True),
])
def test_retries_and_masked_failures(server, replies, retries, requests, ok):
    server.serve(*replies)
    if ok:
        assert run(_http.get_bytes("/corpCode.xml", max_retries=retries)) == b"PK"
    else:
        with pytest.raises(httpx.HTTPStatusError) as info:
            run(_http.get_bytes("/corpCode.xml", max_retries=retries))
        assert KEY not in str(info.value) and "crtfc_key=***" in str(info.value)
        assert info.value.__cause__ is None
    assert len(server.requests) == requests


def test_unreachable_server_fails_without_the_key(monkeypatch):
    monkeypatch.setenv("VELQUIN_DART_BASE", refused_origin() + "/api")
    monkeypatch.setenv("DART_API_KEY", KEY)
    monkeypatch.setattr(_http, "_RETRY_PAUSE_S", 0.0)
    with pytest.raises(httpx.TransportError) as info:
        run(_http.get_bytes("/corpCode.xml", max_retries=1))
    assert KEY not in str(info.value)


# ---------------------------------------------------------------- redirects


def moved(location):
    """A route that answers each request with a redirect to `location(request)`."""
    return lambda request, status=302: Reply(status, b"", {"Location": location(request)})


# how DART's address redirects -> the paths it serves on the way (the last one sends the request elsewhere)
@pytest.mark.parametrize("hops", [
    pytest.param(lambda dart, other: {"/api/corpCode.xml": moved(lambda r: other.origin + r.target)},
                 id="another-port"),
    pytest.param(lambda dart, other: {"/api/corpCode.xml": moved(lambda r: f"https://127.0.0.1:{dart.port}{r.target}")},
                 id="another-scheme"),
    pytest.param(lambda dart, other: {"/api/corpCode.xml": moved(lambda r: "/api/moved.xml?" + r.query_string),
                                      "/api/moved.xml": moved(lambda r: other.origin + r.target)},
                 id="within-dart-then-another-port"),
])
def test_a_redirect_to_another_origin_is_a_failure_and_takes_no_key_there(http_service, monkeypatch, hops):
    dart, other = http_service(), http_service(fallback=b"PK not DART")
    routes = hops(dart, other)
    for path, reply in routes.items():
        dart.route(path, reply)
    monkeypatch.setenv("VELQUIN_DART_BASE", dart.origin + "/api")
    monkeypatch.setenv("DART_API_KEY", KEY)
    with pytest.raises(_http.DartRedirectError) as info:
        run(_http.get_bytes("/corpCode.xml", max_retries=2))
    error = info.value
    assert other.requests == [] and [r.path for r in dart.requests] == list(routes)  # followed within DART, not retried
    assert KEY not in repr(error.args) and "다른 주소" in str(error) and isinstance(error, httpx.HTTPError)
    assert _safe._failure_text(error) == f"⚠️ 네트워크 오류: DartRedirectError\n(원인: DartRedirectError: {error})"
    assert _faultkind.classify_exception(error) == _faultkind.classify_error("DartRedirectError", str(error)) == "other"


def test_no_key_no_request(server, monkeypatch):
    fake = types.ModuleType("velquin._keyring")
    fake.load = lambda: None
    monkeypatch.setitem(sys.modules, "velquin._keyring", fake)
    monkeypatch.delenv("DART_API_KEY")
    with pytest.raises(_safe.MissingApiKeyError):
        run(_http.get_bytes("/corpCode.xml"))
    assert server.requests == []


def test_cancellation_passes_through(server):
    server.gate = threading.Event()

    async def main():
        task = asyncio.create_task(_http.get_bytes("/corpCode.xml"))
        while not server.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


@pytest.mark.parametrize("reply, result", [
    ({"status": "000", "message": "정상", "list": [{"corp_code": "00126380", "account_nm": "매출액"}]},
     [{"corp_code": "00126380", "account_nm": "매출액"}]),
    ({"status": "013", "message": "조회된 데이타가 없습니다."}, []),
    ({"status": "000", "message": "정상"}, []),
    ({"status": "020", "message": "요청 제한을 초과하였습니다."}, _safe.DartApiError("020", "요청 제한을 초과하였습니다.")),
    ({"status": "010", "message": "등록되지 않은 키입니다."}, _safe.DartApiError("010", "등록되지 않은 키입니다.")),
    ("<html>not json</html>", _safe.DartApiError("", "DART 응답이 JSON이 아닙니다.")),
    ([1, 2], _safe.DartApiError("", "DART 응답 형식이 올바르지 않습니다.")),
])
def test_get_multi_acnt(server, reply, result):
    body = reply.encode() if isinstance(reply, str) else json.dumps(reply, ensure_ascii=False).encode()
    server.serve((200, body))
    call = _http.get_multi_acnt(["00126380", "00164779"], 2024, "11011")
    if isinstance(result, Exception):
        with pytest.raises(_safe.DartApiError) as info:
            run(call)
        assert (info.value.status, info.value.message, str(info.value)) == (result.status, result.message, str(result))
    else:
        assert run(call) == result
    assert server.requests == [("/api/fnlttMultiAcnt.json", {
        "corp_code": "00126380,00164779", "bsns_year": "2024", "reprt_code": "11011", "crtfc_key": KEY})]


# ---------------------------------------------------------------- one client per event loop


class KeepAlive:
    """DART's multi-company accounts on 127.0.0.1 over HTTP/1.1 connections that stay open.
    Replies go out one at a time, in arrival order, each once `overlap` requests wait (fewer
    when fewer of the `total` are left), so requests are always in flight together; every
    request is noted with the client port it came from."""

    def __init__(self, overlap=1, total=0, body=b'{"status": "000", "message": "ok", "list": [{"n": 1}]}'):
        self.ports, self.lock, self.body = [], threading.Condition(), body
        self.overlap, self.total, self.queue, self.answered = overlap, total, [], 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with service.lock:
                    me = len(service.ports)
                    service.ports.append(self.client_address[1])
                    service.queue.append(me)
                    service.lock.notify_all()
                    service.lock.wait_for(lambda: service.queue[0] == me and len(service.queue) >= min(
                        service.overlap, service.total - service.answered), timeout=5)
                    service.queue.remove(me)
                    service.answered += 1
                    service.lock.notify_all()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(service.body)))
                self.end_headers()
                self.wfile.write(service.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/api"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def keep_alive(monkeypatch):
    servers = []

    def start(**kwargs):
        server = KeepAlive(**kwargs)
        servers.append(server)
        monkeypatch.setenv("VELQUIN_DART_BASE", server.base)
        monkeypatch.setenv("DART_API_KEY", KEY)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def clients(monkeypatch):
    """Every client the module makes."""
    made = []

    class Client(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(httpx, "AsyncClient", Client)
    return made


async def accounts(n, at_once):
    permits = asyncio.Semaphore(at_once)

    async def one(i):
        async with permits:
            return await _http.get_multi_acnt([f"{i:08d}"], 2024, "11011")

    return await asyncio.gather(*(one(i) for i in range(n)))


def test_requests_of_a_loop_share_one_client_and_its_connections(keep_alive, clients):
    server = keep_alive(overlap=3, total=12)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        assert asyncio.run(accounts(12, at_once=3)) == [[{"n": 1}]] * 12
        gc.collect()
    assert len(server.ports) == 12 and len(set(server.ports)) == 3  # three connections, each used four times
    assert len(clients) == 1 and clients[0].is_closed  # closed when the last request ended


def test_each_loop_has_a_client_of_its_own(keep_alive, clients):
    keep_alive()
    results = []

    def in_thread():
        results.append(asyncio.run(accounts(4, at_once=1)))

    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        others = [threading.Thread(target=in_thread) for _ in range(2)]
        for t in others:
            t.start()
        for t in others:
            t.join()
        for _ in range(3):  # loop after loop, as the commands and the tests run them
            results.append(asyncio.run(accounts(2, at_once=2)))
        gc.collect()
    assert results == [[[{"n": 1}]] * 4] * 2 + [[[{"n": 1}]] * 2] * 3
    # No client outlives the requests of its loop.
    assert clients and all(c.is_closed for c in clients) and len(_http._clients) == 0


REPLY = ('{"status": "000", "message": "정상", "list": [{"a": 1, "a": 2}, {"big": 123456789012345678901234567890, '
         '"neg": -9223372036854775809, "nan": NaN, "inf": -Infinity, "f": 1e400, "s": "\\ud800\\u00e9 매출"}], '
         '"pad": "' + "x" * 70_000 + '"}').encode()


@pytest.mark.parametrize("body", [REPLY, REPLY.replace(b"x" * 70_000, b"")])
def test_replies_decode_as_json_loads_reads_them(keep_alive, body):
    keep_alive(body=body)
    got = asyncio.run(_http.get_json("/fnlttMultiAcnt.json"))
    assert repr(got) == repr(json.loads(body))  # values, types and order; NaN too
