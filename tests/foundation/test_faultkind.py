import re

import pytest

import velquin._faultkind as fk

OTHER = "상단 [전체 업데이트]가 보이면 눌러 주세요. 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요."
ACTIONS = {
    "tls": "백신이나 회사 보안 프로그램이 연결을 가로채고 있을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 업데이트하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "timeout": "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "dns": "인터넷 주소를 찾지 못했어요. 인터넷 연결을 확인한 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "connect": "데이터 서버에 연결하지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "blocked": "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "schema": "데이터 제공처 화면 구조가 바뀌었을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 업데이트하고, 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "other": OTHER,
}
VELQUIN_AUTH = "Velquin 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요."


def test_categories_in_precedence_order():
    assert fk.CATEGORIES == ("cancelled", "tls", "dns", "timeout", "blocked", "auth", "connect", "schema", "other")


@pytest.mark.parametrize(
    "name,message,kind",
    [
        (None, None, "other"),
        ("", "", "other"),
        ("   ", "Certificate VERIFY failed", "tls"),
        ("CancelledError", "certificate verify failed", "cancelled"),
        ("MyTaskCancelledErrorWrapper", "", "cancelled"),
        ("SSLZeroReturnError", "", "tls"),
        ("SSLError", "", "tls"),
        ("ConnectError", "[SSL: CERTIFICATE_VERIFY_FAILED] self-signed", "tls"),
        ("ConnectTimeout", "nothing here", "timeout"),
        ("ReadTimeout", "certificate verify failed", "tls"),
        ("SomeTimeoutThing", "", "timeout"),
        ("OSError", "operation timed out", "timeout"),
        ("ConnectError", "[Errno 8] nodename nor servname provided", "dns"),
        ("gaierror", "", "dns"),
        ("OSError", "getaddrinfo failed", "dns"),
        ("OSError", "[Errno 11001] host not found", "dns"),
        ("OSError", "code 110012", "other"),
        ("OSError", "code 211001", "other"),
        ("OSError", "[WinError 10061] refused", "connect"),
        ("OSError", "[WinError 10054]", "connect"),
        ("OSError", "error 100610", "other"),
        ("OSError", "x10061", "connect"),
        ("DartApiError", "[020] 요청 제한을 초과하였습니다.", "blocked"),
        ("DartApiError", "  [012] 접근할 수 없는 IP입니다.", "blocked"),
        ("DartApiError", "[010] 등록되지 않은 키입니다.", "auth"),
        ("dartapierror", "[011] 사용할 수 없는 키입니다.", "auth"),
        ("DartApiError", "[021] 조회 가능한 회사 개수가 초과하였습니다.", "other"),
        ("DartApiError", "[013] 조회된 데이타가 없습니다.", "other"),
        ("DartApiError", "[013] timed out", "timeout"),
        ("DartApiErrorX", "[020] limit", "other"),
        ("RuntimeError", "[020] 요청 제한", "other"),
        ("RuntimeError", "451", "blocked"),
        ("RuntimeError", "451 legal", "blocked"),
        ("RuntimeError", "status 451", "blocked"),
        ("RuntimeError", "4510", "other"),
        ("RuntimeError", "HTTP 429", "blocked"),
        ("RuntimeError", "http=429", "blocked"),
        ("RuntimeError", "http  429", "other"),
        ("HTTPStatusError", "Client error '403 Forbidden' for url 'https://x'", "blocked"),
        ("HTTPStatusError", "Client error '401 Unauthorized' for url 'https://x'", "auth"),
        ("RuntimeError", "RATE_LIMITED", "blocked"),
        ("FloodWaitError", "", "blocked"),
        ("RuntimeError", "credential_invalid", "auth"),
        ("MissingApiKeyError", "DART API 키가 없습니다", "auth"),
        ("MissingApiKeyError", "timed out", "timeout"),
        ("KeyringUnavailableError", "connection refused", "connect"),
        ("KeyringUnavailableError", "no backend", "other"),
        ("RemoteProtocolError", "", "connect"),
        ("KeyError", "'x'", "schema"),
        ("IndexError", "list index out of range", "schema"),
        ("JSONDecodeError", "whatever", "schema"),
        ("XmlParseError", "", "schema"),
        ("ValueError", "Expecting value: line 1 column 1 (char 0)", "schema"),
        ("ValueError", "표 구조가 바뀌었습니다", "schema"),
        ("ValueError", "bad", "other"),
    ],
)
def test_classify_error(name, message, kind):
    assert fk.classify_error(name, message) == kind
    assert fk.classify_error(error_type=name, error_detail=message) == kind


def test_classify_error_requires_both_arguments():
    with pytest.raises(TypeError):
        fk.classify_error("KeyError")


@pytest.mark.parametrize(
    "name,message,error",
    [
        ("KeyError", 5, AttributeError),
        (5, "timed out", AttributeError),
        # both are stripped before either is read: the message's error comes first
        (b"SSLError", 5, AttributeError),
        (b"SSLError", "x", TypeError),
        (0, [], None),  # falsy values count as empty
    ],
)
def test_classify_error_non_text(name, message, error):
    if error is None:
        assert fk.classify_error(name, message) == "other"
    else:
        with pytest.raises(error):
            fk.classify_error(name, message)


class DartApiError(Exception):
    pass


class MissingApiKeyError(Exception):
    pass


class ConnectError(Exception):
    pass


class ReadTimeout(Exception):
    pass


def chain(*excs, how="cause"):
    """Links excs[0] <- excs[1] <- ...: each is the cause (or context) of the one before."""
    for outer, inner in zip(excs, excs[1:]):
        if how == "cause":
            outer.__cause__ = inner
        else:
            outer.__context__ = inner
    return excs[0]


def test_classify_exception_chains():
    import ssl

    tls = chain(RuntimeError("boom"), ConnectError("failed"), ssl.SSLCertVerificationError("x"))
    assert fk.classify_exception(tls) == "tls"
    assert fk.classify_exception(chain(MissingApiKeyError("x"), ConnectError("refused"))) == "auth"
    assert fk.classify_exception(chain(RuntimeError("plain"), ReadTimeout("read"))) == "timeout"
    assert fk.classify_exception(None) == "other"
    assert fk.classify_exception(ValueError("x")) == "other"
    assert fk.classify_exception(DartApiError("[020] 제한")) == "blocked"


def test_context_is_followed_even_when_suppressed():
    try:
        try:
            raise ConnectError("connection refused")
        except ConnectError:
            raise RuntimeError("client failed") from None
    except RuntimeError as e:
        assert e.__suppress_context__
        assert fk.classify_exception(e) == "connect"


def test_chain_depth_limit_and_cycle():
    import ssl

    links = [RuntimeError(f"link {i}") for i in range(6)] + [ssl.SSLError("deep")]
    assert fk.classify_exception(chain(*links)) == "other"
    links = [RuntimeError(f"link {i}") for i in range(5)] + [ssl.SSLError("deep")]
    assert fk.classify_exception(chain(*links)) == "tls"
    a, b = RuntimeError("a"), ValueError("b")
    a.__context__, b.__context__ = b, a
    assert fk.classify_exception(a) == "other"
    b.__cause__ = KeyError("k")
    assert fk.classify_exception(a) == "schema"


def test_text_form_errors_pass_through():
    class Bad(Exception):
        def __str__(self):
            raise OSError("no text")

    with pytest.raises(OSError):
        fk.classify_exception(Bad())


@pytest.mark.parametrize(
    "trailing,want",
    [
        ([], False),
        (["timeout"], False),
        (["other"], False),
        (["connect"], False),
        (["auth"], True),
        (["schema"], True),
        (["tls"], True),
        (["dns"], True),
        (["blocked"], True),
        (["timeout", "connect"], True),
        (["auth", "timeout"], True),
    ],
)
def test_still_failing(trailing, want):
    assert fk.still_failing(trailing) is want


def test_still_failing_tests_the_last_kind_as_a_set_member():
    assert fk.still_failing(("connect", "tls")) is True
    with pytest.raises(TypeError):  # unhashable, as `in` a frozenset
        fk.still_failing([["auth"]])


@pytest.mark.parametrize("kind", list(ACTIONS))
def test_action_texts(kind):
    assert fk.action_for(kind, "Velquin") == ACTIONS[kind]
    assert fk.action_for(kind, "Tidemark") == ACTIONS[kind]


@pytest.mark.parametrize(
    "category,quill,want",
    [
        ("cancelled", "Velquin", None),
        ("cancelled", "", None),
        ("auth", "Velquin", VELQUIN_AUTH),
        ("auth", "velquin", OTHER),
        ("auth", "", OTHER),
        ("Cancelled", "Velquin", OTHER),
        ("", "Velquin", OTHER),
        (None, "Velquin", OTHER),
        ("DNS", "Velquin", OTHER),
    ],
)
def test_action_for(category, quill, want):
    assert fk.action_for(category, quill) == want


@pytest.mark.parametrize("quill", ["Tidemark", "Wrenfield"])
def test_sibling_auth_texts(quill):
    text = fk.action_for("auth", quill)
    assert re.fullmatch(quill + r" 카드의 \[[^\]]+\]에서 .+ 주세요\.", text)


def test_patterns_are_host_patterns():
    assert isinstance(fk._DNS_CODE, re.Pattern) and fk._DNS_CODE.pattern == r"(?<!\d)11001(?!\d)"
    assert fk._DART_STATUS.match(" [012] x").group(1) == "012"
    assert fk._STICKY == {"tls", "dns", "blocked", "auth", "schema"}
    assert fk._REPEAT_TO_WARN == 2
    assert "auth" not in fk._ACTIONS and len(fk._ACTIONS) == 7
