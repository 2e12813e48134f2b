"""The online key check and verdict against a fake DART server on 127.0.0.1, and
the latest-version lookup against a fake package index."""
import asyncio
import urllib.parse

import httpx
import pytest

import velquin._profile as profile
import velquin.diagnostics as d
from support.fake_http import Reply, refused_origin

# A key that no key-like-chunk rule catches: only exact masking hides it.
KEY = "Velq-test-key-0123456789-abcdefghijkl"
TAIL = profile.mask_tail(KEY)
UNREACHABLE = "DART에 연결하지 못해서 인증키를 확인하지 못했어요."


@pytest.fixture(autouse=True)
def no_key(keychain, monkeypatch):
    """No key or DART base in the environment, and an empty file-backed keychain."""
    monkeypatch.delenv("DART_API_KEY", raising=False)
    monkeypatch.delenv("VELQUIN_DART_BASE", raising=False)


@pytest.fixture
def dart(http_service, monkeypatch):
    srv = http_service(fallback={})
    monkeypatch.setattr(d, "_VALIDATE_URL", srv.origin + "/api/company.json")
    return srv


@pytest.fixture
def quick_client(monkeypatch):
    """httpx.AsyncClient with a short time-out; records the time-out asked for."""
    asked = []
    real = httpx.AsyncClient

    class Quick(real):
        def __init__(self, *args, timeout=None, **kwargs):
            asked.append(timeout)
            super().__init__(*args, timeout=0.3, **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Quick)
    return asked


def online(**kwargs):
    return asyncio.run(d.diagnose_dart_api_key_online(config_plaintext_key=KEY, **kwargs))


def verdict(status, error_code=None, message="", category=None, detail=None):
    return d.DartApiDiagnosis(status=status, storage="plaintext-config", key_tail_masked=TAIL,
                              error_code=error_code, message=message, category=category, detail=detail)


def shows_no_key(diag):
    for value in vars(diag).values():
        assert KEY not in str(value)
        assert "crtfc_key=" + KEY[:4] not in str(value)
    return True


# ---------------------------------------------------------------- the check


def test_check_sends_one_request_and_returns_status_and_reply(dart):
    dart.answer({"status": " 000 ", "message": "정상", "corp_name": "삼성전자"})
    status, reply = asyncio.run(d.check_dart_key_online(KEY))
    assert (status, reply) == ("000", {"status": " 000 ", "message": "정상", "corp_name": "삼성전자"})
    assert len(dart.targets) == 1
    path, _, query = dart.targets[0].partition("?")
    assert path == "/api/company.json"
    assert urllib.parse.parse_qsl(query) == [("crtfc_key", KEY), ("corp_code", "00126380")]


def test_check_reads_base_address_from_environment(http_service, monkeypatch):
    srv = http_service()
    monkeypatch.setenv("VELQUIN_DART_BASE", srv.origin + "/api/")
    srv.answer({"status": "013"})
    assert asyncio.run(d.check_dart_key_online(KEY))[0] == "013"
    assert srv.targets[0].startswith("/api/company.json?")


@pytest.mark.parametrize(
    "reply, error, text",
    [
        ((500, b"{}", {}), httpx.HTTPStatusError, "Server error '500 Internal Server Error' for url"),
        ((302, b"", {"Location": "/elsewhere"}), httpx.HTTPStatusError, "Redirect response '302 Found'"),
        ((200, b"<html>busy</html>", {}), httpx.HTTPError, "DART 응답을 해석할 수 없습니다: JSONDecodeError"),
        ((200, b"[1, 2]", {}), httpx.HTTPError, "DART 응답을 해석할 수 없습니다: AttributeError"),
    ],
)
def test_check_raises_without_showing_the_key(dart, reply, error, text):
    dart.answer(Reply(*reply))
    with pytest.raises(error) as caught:
        asyncio.run(d.check_dart_key_online(KEY))
    assert str(caught.value).startswith(text)
    assert KEY not in str(caught.value)
    if "해석" in text:
        assert type(caught.value) is httpx.HTTPError and caught.value.__cause__ is not None


def test_check_time_out_and_refused_connection(dart, quick_client, monkeypatch):
    dart.hold()
    with pytest.raises(httpx.TimeoutException):
        asyncio.run(d.check_dart_key_online(KEY))
    assert quick_client == [10.0]
    monkeypatch.setattr(d, "_VALIDATE_URL", refused_origin() + "/api/company.json")
    with pytest.raises(httpx.ConnectError):
        asyncio.run(d.check_dart_key_online(KEY))


# ---------------------------------------------------------------- the verdict


@pytest.mark.parametrize(
    "reply, expected",
    [
        ({"status": "000", "message": "정상"}, verdict("valid")),
        ({"status": "013", "message": "조회된 데이타가 없습니다."}, verdict("valid")),
        ({"status": "020", "message": "요청 제한을 초과하였습니다."},
         verdict("rate_limited", "DART_API_RATE_LIMITED",
                 "DART 요청 한도에 걸렸어요(응답 020: 요청 제한을 초과하였습니다). 인증키는 정상일 수 있어요.", "blocked",
                 "DART 연결: 요청 한도 초과 (응답 020: 요청 제한을 초과하였습니다)")),
        ({"status": "021"},
         verdict("rate_limited", "DART_API_RATE_LIMITED", "DART 요청 한도에 걸렸어요(응답 021). 인증키는 정상일 수 있어요.",
                 "blocked", "DART 연결: 요청 한도 초과 (응답 021)")),
        ({"status": "800", "message": ""},
         verdict("network_unreachable", "DART_NETWORK_UNREACHABLE",
                 "DART 서비스 점검이나 일시 장애로 보여요(응답 800). 인증키 문제는 아니에요.", None,
                 "DART 연결: 서비스 점검·장애 (응답 800)")),
        ({"status": "900", "message": "정의되지 않은 오류가 발생하였습니다..."},
         verdict("network_unreachable", "DART_NETWORK_UNREACHABLE",
                 "DART 서비스 점검이나 일시 장애로 보여요(응답 900: 정의되지 않은 오류가 발생하였습니다). 인증키 문제는 아니에요.",
                 None, "DART 연결: 서비스 점검·장애 (응답 900: 정의되지 않은 오류가 발생하였습니다)")),
        ({"status": "012", "message": None},
         verdict("invalid", "DART_API_KEY_INVALID",
                 "DART가 이 컴퓨터의 IP 접속을 막았어요(응답 012: 접근할 수 없는 IP이에요). 인증키가 틀렸다는 뜻은 아니에요.",
                 "blocked", "DART 연결: IP 접속 차단 (응답 012: 접근할 수 없는 IP이에요)")),
        ({"status": "010", "message": "등록되지 않은 키입니다 ."},
         verdict("invalid", "DART_API_KEY_INVALID", "DART가 인증키를 거부했어요(응답 010: 등록되지 않은 키입니다 ).",
                 "auth", "DART 연결: 인증키 거부 (응답 010: 등록되지 않은 키입니다)")),
        ({},
         verdict("invalid", "DART_API_KEY_INVALID", "DART가 인증키를 거부했어요(응답 : 알 수 없는 오류).", "auth",
                 "DART 연결: 인증키 거부 (응답 : 알 수 없는 오류)")),
        ({"status": 11, "message": 0},
         verdict("invalid", "DART_API_KEY_INVALID", "DART가 인증키를 거부했어요(응답 11: 알 수 없는 오류).", "auth",
                 "DART 연결: 인증키 거부 (응답 11: 알 수 없는 오류)")),
    ],
)
def test_online_verdict_per_status(dart, reply, expected):
    dart.answer(reply)
    diag = online()
    assert diag == expected and shows_no_key(diag)
    assert "category" not in diag.to_dict() and "detail" not in diag.to_dict()
    assert len(dart.targets) == 1


def test_dart_message_that_echoes_the_key_is_masked(dart):
    dart.answer({"status": "011", "message": f"crtfc_key={KEY} 는 사용할 수 없는 키입니다. 키 {KEY}."})
    diag = online()
    assert diag.message == "DART가 인증키를 거부했어요(응답 011: crtfc_key=*** 는 사용할 수 없는 키입니다. 키 ***)."
    assert shows_no_key(diag)


@pytest.mark.parametrize(
    "reply, hold, category, message, detail",
    [
        ((500, b"oops", {}), False, "other", UNREACHABLE, "DART 연결: 실패 (기타 오류) (HTTPStatusError"),
        ((429, b"", {}), False, "blocked", "DART가 요청을 막아서 인증키를 확인하지 못했어요.",
         "DART 연결: 실패 (요청 차단) (HTTPStatusError: Client error '429 Too Many Requests' for url"),
        ((200, b"not json", {}), False, "schema", UNREACHABLE,
         "DART 연결: 실패 (응답 형식 이상) (HTTPError: DART 응답을 해석할 수 없습니다: JSONDecodeError)"),
        ((200, b"{}", {}), True, "timeout", "DART 응답이 늦어서 인증키를 확인하지 못했어요.",
         "DART 연결: 실패 (연결 시간 초과) (ReadTimeout"),
    ],
)
def test_online_failure_verdicts(dart, quick_client, reply, hold, category, message, detail):
    dart.answer(Reply(*reply))
    if hold:
        dart.hold()
    diag = online()
    assert (diag.status, diag.error_code, diag.category, diag.message) == (
        "network_unreachable", "DART_NETWORK_UNREACHABLE", category, message)
    assert diag.detail.startswith(detail) and shows_no_key(diag)
    assert (diag.storage, diag.key_tail_masked) == ("plaintext-config", TAIL)


def test_refused_connection_verdict(monkeypatch):
    monkeypatch.setattr(d, "_VALIDATE_URL", refused_origin() + "/api/company.json")
    diag = online()
    assert (diag.status, diag.category, diag.message) == ("network_unreachable", "connect", UNREACHABLE)
    assert diag.detail.startswith("DART 연결: 실패 (서버 연결 실패) (ConnectError: ")


def test_exception_text_holding_the_request_address_stays_out_of_the_detail(monkeypatch):
    async def check(api_key):
        raise httpx.ConnectError(f"failed GET crtfc_key={api_key}&corp_code=00126380 {api_key}")

    monkeypatch.setattr(d, "check_dart_key_online", check)
    diag = online()
    assert diag.detail == "DART 연결: 실패 (서버 연결 실패) (ConnectError: failed GET crtfc_key=***&corp_code=00126380 ***)"


def test_operating_system_error_is_a_verdict_other_errors_pass(monkeypatch):
    async def os_error(api_key):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(d, "check_dart_key_online", os_error)
    diag = online()
    assert diag.detail == "DART 연결: 실패 (기타 오류) (PermissionError: [Errno 13] Permission denied)"

    async def bug(api_key):
        raise KeyError("status")

    monkeypatch.setattr(d, "check_dart_key_online", bug)
    with pytest.raises(KeyError):
        online()


def test_without_a_valid_offline_verdict_no_request_is_made(dart):
    diag = asyncio.run(d.diagnose_dart_api_key_online())
    assert diag.to_dict() == {"status": "missing", "error_code": "DART_API_KEY_MISSING",
                              "message": "DART 인증키가 아직 없어요."}
    assert dart.targets == []


def test_offline_verdict_other_than_valid_is_returned_itself(monkeypatch, dart):
    base = d.DartApiDiagnosis(status="storage_failed")
    monkeypatch.setattr(d, "diagnose_dart_api_key", lambda config_plaintext_key=None: base)
    assert asyncio.run(d.diagnose_dart_api_key_online()) is base
    assert dart.targets == []


def test_keychain_key_is_checked(keychain, dart):
    keychain.set_password("velquin", "DART_API_KEY", " " + KEY + " ")
    dart.answer({"status": "000"})
    diag = asyncio.run(d.diagnose_dart_api_key_online())
    assert diag == d.DartApiDiagnosis(status="valid", storage="os-keychain", key_tail_masked=TAIL)
    assert urllib.parse.parse_qs(dart.targets[0].partition("?")[2])["crtfc_key"] == [KEY]


def test_cancellation_passes(dart):
    dart.hold()

    async def main():
        task = asyncio.ensure_future(d.diagnose_dart_api_key_online(config_plaintext_key=KEY))
        while not dart.targets:
            await asyncio.sleep(0.01)
        task.cancel()
        return await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(main())


# ---------------------------------------------------------------- latest version


@pytest.fixture
def index(http_service, monkeypatch):
    srv = http_service(fallback={})
    monkeypatch.setenv("VELQUIN_PYPI_BASE", srv.origin)
    return srv


def latest():
    return asyncio.run(d.fetch_latest_pypi_version.__wrapped__())


def test_latest_version_is_cached_for_an_hour(index):
    d.fetch_latest_pypi_version.cache_clear()
    index.answer({"info": {"version": "1.4.0"}})

    async def twice():
        return [await d.fetch_latest_pypi_version(), await d.fetch_latest_pypi_version()]

    try:
        assert asyncio.run(twice()) == ["1.4.0", "1.4.0"]
        assert index.targets == ["/pypi/velquin-mcp/json"]
    finally:
        d.fetch_latest_pypi_version.cache_clear()


@pytest.mark.parametrize(
    "reply, expected",
    [
        ((200, b'{"info": {"version": "2.0.1", "name": "velquin-mcp"}}', {}), "2.0.1"),
        ((200, b'{"info": {"version": 3}}', {}), 3),
        ((404, b'{"info": {"version": "2.0.1"}}', {}), None),
        ((500, b"", {}), None),
        ((301, b"", {"Location": "/pypi/velquin-mcp/json/"}), None),
        ((200, b"<html/>", {}), None),
        ((200, b"{}", {}), None),
        ((200, b'{"info": {}}', {}), None),
        ((200, b'{"info": []}', {}), None),
        ((200, b'{"info": null}', {}), None),
        ((200, b"[]", {}), None),
    ],
)
def test_latest_version_replies(index, reply, expected):
    index.answer(Reply(*reply))
    assert latest() == expected
    assert len(index.targets) == 1


def test_latest_version_time_out_and_refused(index, quick_client, monkeypatch):
    index.hold()
    assert latest() is None
    assert quick_client == [5.0]
    monkeypatch.setenv("VELQUIN_PYPI_BASE", refused_origin())
    assert latest() is None


def test_client_that_swallows_its_error_gives_no_reply(dart, index, monkeypatch):
    class Swallowing(httpx.AsyncClient):
        async def get(self, *args, **kwargs):
            raise httpx.ReadError("reset")

        async def __aexit__(self, *exc):
            await super().__aexit__(*exc)
            return True

    monkeypatch.setattr(httpx, "AsyncClient", Swallowing)
    with pytest.raises(UnboundLocalError):
        asyncio.run(d.check_dart_key_online(KEY))
    assert latest() is None
