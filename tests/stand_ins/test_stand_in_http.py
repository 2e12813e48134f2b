"""The DART HTTP stand-in against a server on 127.0.0.1: bodies, the key, retries, masked
failure texts and the multi-company accounts call."""
import asyncio
import json
import sys
import threading
import types

import httpx
import pytest

from support import dart
from support.fake_http import refused_origin
from velquin import _http, _safe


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
