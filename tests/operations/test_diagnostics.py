"""Offline diagnostics: constants, the detail cleaner, key location and verdicts,
next-step texts and the version comparison."""
import json
import pathlib
import re

import keyring
import pytest
from keyring.backends import fail

import velquin._keyring as kr
import velquin._profile as profile
import velquin.diagnostics as d

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "diagnostics"
HEX40 = "0123456789abcdef0123456789abcdef01234567"
FAIL_SENTENCE = "이 환경에서는 OS 키체인을 사용할 수 없습니다 (헤드리스/원격 세션 가능성)"
MISSING = "DART 인증키가 아직 없어요."
STORAGE_FAILED = "이 컴퓨터의 키 저장소를 사용할 수 없어서 DART 인증키를 읽지 못했어요."
HINTS = {
    "timeout": "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. "
    "그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "blocked": "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "auth": "Velquin 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요.",
}
ROW5 = "잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요."
ANSWER_ROW5 = "잠시 후 다시 질문해 주세요. 그래도 같으면 Mossgrove Manager 상단 [지원 문의]를 눌러 주세요."


@pytest.fixture(autouse=True)
def no_key(keychain, monkeypatch):
    """No key in the environment, and an empty file-backed keychain."""
    monkeypatch.delenv("DART_API_KEY", raising=False)


def store(backend, key):
    backend.set_password("velquin", "DART_API_KEY", key)


# ---------------------------------------------------------------- constants


def test_constants_and_reexported_codes():
    assert (d.SCHEMA_VERSION, d.PRODUCT, d.PACKAGE_NAME, d.QUILL, d.RECENT_FAILURE_WINDOW_HOURS) == (
        1, "velquin", "velquin-mcp", "Velquin", 48)
    for code in ("DART_API_KEY_MISSING", "DART_API_KEY_INVALID", "DART_API_KEY_STORAGE_FAILED",
                 "DART_API_RATE_LIMITED", "DART_NETWORK_UNREACHABLE", "FIRMINDEX_CACHE_MISSING",
                 "FIRMINDEX_CACHE_STALE"):
        assert getattr(d, code) == code
    assert list(d._CATEGORY_LABEL.items()) == [
        ("tls", "보안 인증서 확인 실패"), ("timeout", "연결 시간 초과"), ("dns", "인터넷 주소 찾기 실패"),
        ("connect", "서버 연결 실패"), ("blocked", "요청 차단"), ("auth", "인증 거부"),
        ("schema", "응답 형식 이상"), ("other", "기타 오류")]
    assert (d.SUCCESS_CODES, d.RATE_LIMIT_CODES, d.SERVICE_ISSUE_CODES, d.IP_BLOCKED_CODES) == (
        {"000", "013"}, {"020", "021"}, {"800", "900"}, {"012"})
    assert d.keyring_helper is kr and d._DETAIL_RAW_MAX == 80


def test_cleaner_patterns_are_host_patterns():
    expected = {
        "_URL_RE": r"https?://\S+|\?\S*",
        "_PATH_RE": r"[A-Za-z]:\\\S*|(?<![\w.])/(?:[\w.-]+/)+[\w.-]*",
        "_SECRET_CHUNK_RE": r"\b[0-9A-Fa-f]{32,}\b|\b[A-Z2-7]{24,}\b|\b[A-Z2-7]{4,}(?:-[A-Z2-7]{2,}){3,}\b",
    }
    for name, text in expected.items():
        pattern = getattr(d, name)
        assert isinstance(pattern, re.Pattern) and pattern.pattern == text and pattern.flags == re.UNICODE


# ---------------------------------------------------------------- detail cleaner


@pytest.mark.parametrize(
    "raw, expected",
    [
        (None, "L"),
        ("", "L"),
        (" :'\" :: '' ", "L"),
        ("https://opendart.fss.or.kr/api/company.json?crtfc_key=abc&corp_code=1", "L"),
        ("see http://x.y/a then", "L (see then)"),
        ("what? now a?b=c d", "L (what now a d)"),
        (r"failed C:\Users\김철수\AppData\x.json here", "L (failed here)"),
        ("open /usr/lib/python3/x.py failed", "L (open failed)"),
        ("at /tmp stays", "L (at /tmp stays)"),
        ("a/b/c and x./usr/lib and 경로/a/b stay", "L (a/b/c and x./usr/lib and 경로/a/b stay)"),
        ("(/usr/lib/x)", "L (())"),
        (f"key {HEX40} bad", "L (key *** bad)"),
        (f"키{HEX40}", f"L (키{HEX40})"),
        (HEX40[:31], f"L ({HEX40[:31]})"),
        ("ABCDEFGHIJKLMNOPQRSTUVWX / ABCDEFGHIJKLMNOPQRSTUVW", "L (*** / ABCDEFGHIJKLMNOPQRSTUVW)"),
        ("ABCD-EF-GH-IJ ABCD-EF-GH", "L (*** ABCD-EF-GH)"),
        (f"https://h/p?crtfc_key={HEX40}", "L"),
        ("a\n\tb\u3000c\u2028d", "L (a b c d)"),
        ("'Connection refused':", "L (Connection refused)"),
        ("가" * 80, "L (" + "가" * 80 + ")"),
        ("가" * 81, "L (" + "가" * 79 + "…)"),
        (" ".join(["word"] * 30) + " /a/b/c", "L (" + " ".join(["word"] * 16)[:79] + "…)"),
        (12345, "L (12345)"),
        # A key quoted without an address around it is masked as well.
        ("crtfc_key=plainsecret rejected", "L (crtfc_key=*** rejected)"),
        ("{'crtfc_key': 'plainsecret'}", "L ({'crtfc_key': '***'})"),
    ],
)
def test_detail_line(raw, expected):
    assert d._detail_line("L", raw) == expected


def test_detail_line_without_raw_returns_the_label_object():
    label = "키 저장소: 사용할 수 없음"
    assert d._detail_line(label) is label


def test_detail_line_masks_the_configured_key(monkeypatch):
    key = "Velq-Test-Key-abcdefghijklmnop"
    monkeypatch.setenv("DART_API_KEY", key)
    assert d._detail_line("L", f"bad key {key}!") == "L (bad key ***!)"


def reference_detail_line(label, raw):
    """The cleaner written with the host's patterns (the module's attributes)."""
    s = " ".join(str(raw or "").split())
    s = d._URL_RE.sub("", s)
    s = d._PATH_RE.sub("", s)
    s = d._SECRET_CHUNK_RE.sub("***", s)
    s = " ".join(s.split()).strip(" :'\"")
    if not s:
        return label
    if len(s) > 80:
        s = s[:79] + "…"
    return f"{label} ({s})"


def test_pcre2_twins_agree_with_host_patterns():
    lines = (FIXTURES / "raw_texts.jsonl").read_text("utf-8").split("\n")  # one JSON text a line
    texts = [json.loads(line) for line in lines if line]
    assert len(texts) > 20
    for raw in texts:
        assert d._detail_line("라벨", raw) == reference_detail_line("라벨", raw), raw
        assert d._mask_secrets(raw) == d._SECRET_CHUNK_RE.sub("***", raw), raw


# ---------------------------------------------------------------- key location


@pytest.mark.parametrize(
    "env, stored, plaintext, expected",
    [
        ("  envkey\t", "stored", "plain", ("envkey", "env")),
        ("   ", None, "  plain  ", ("plain", "plaintext-config")),
        (None, "  stored \n", "plain", ("stored", "os-keychain")),
        (None, None, "", (None, None)),
        ("", None, " \t ", (None, None)),
        (None, None, None, (None, None)),
    ],
)
def test_resolve_dart_api_key(keychain, monkeypatch, env, stored, plaintext, expected):
    if env is not None:
        monkeypatch.setenv("DART_API_KEY", env)
    if stored is not None:
        store(keychain, stored)
    assert d.resolve_dart_api_key(config_plaintext_key=plaintext) == expected


def test_environment_key_hides_the_keychain(monkeypatch):
    calls = []
    monkeypatch.setattr(kr, "load", lambda: calls.append(1) or "stored")
    monkeypatch.setenv("DART_API_KEY", "envkey")
    assert d.resolve_dart_api_key() == ("envkey", "env")
    assert calls == []


# Each resolution reads the keychain anew: a key stored, replaced or deleted since the last one is what
# the next one finds.
def test_each_resolution_reads_the_keychain_anew(keychain):
    answers = [d.resolve_dart_api_key()]
    for key in ["stored-one-0123456789", "stored-two-0123456789", None]:
        if key is None:
            keychain.delete_password("velquin", "DART_API_KEY")
        else:
            store(keychain, key)
        answers.append(d.resolve_dart_api_key())
    assert answers == [(None, None), ("stored-one-0123456789", "os-keychain"),
                       ("stored-two-0123456789", "os-keychain"), (None, None)]
    assert d.diagnose_dart_api_key().status == "missing"


@pytest.mark.parametrize("loaded", [RuntimeError("keychain locked"), 42, ""])
def test_unreadable_keychain_counts_as_no_key(monkeypatch, loaded):
    def load():
        if isinstance(loaded, Exception):
            raise loaded
        return loaded

    monkeypatch.setattr(kr, "load", load)
    assert d.resolve_dart_api_key(config_plaintext_key=" plain ") == ("plain", "plaintext-config")


def test_interruption_in_keychain_read_passes(monkeypatch):
    def load():
        raise KeyboardInterrupt

    monkeypatch.setattr(kr, "load", load)
    with pytest.raises(KeyboardInterrupt):
        d.diagnose_dart_api_key(config_plaintext_key="plain")


def test_offline_verdicts(keychain, monkeypatch):
    missing = d.diagnose_dart_api_key()
    assert missing == d.DartApiDiagnosis(status="missing", error_code="DART_API_KEY_MISSING", message=MISSING)
    assert missing.to_dict() == {"status": "missing", "error_code": "DART_API_KEY_MISSING", "message": MISSING}

    store(keychain, "  storedkey123456 ")
    valid = d.diagnose_dart_api_key(config_plaintext_key="other")
    assert valid == d.DartApiDiagnosis(status="valid", storage="os-keychain",
                                       key_tail_masked=profile.mask_tail("storedkey123456"))
    assert valid.to_dict() == {"status": "valid", "storage": "os-keychain", "key_tail_masked": "***********3456"}


def test_unusable_keychain(monkeypatch):
    keyring.set_keyring(fail.Keyring())
    verdict = d.diagnose_dart_api_key()
    assert verdict == d.DartApiDiagnosis(
        status="storage_failed", error_code="DART_API_KEY_STORAGE_FAILED", message=STORAGE_FAILED,
        detail=f"키 저장소: 사용할 수 없음 ({FAIL_SENTENCE})")
    assert verdict.to_dict() == {"status": "storage_failed", "error_code": "DART_API_KEY_STORAGE_FAILED",
                                 "message": STORAGE_FAILED}
    # A key from the environment or a client configuration is judged without the keychain.
    assert d.diagnose_dart_api_key(config_plaintext_key="plainkey").storage == "plaintext-config"
    monkeypatch.setenv("DART_API_KEY", "envkey")
    assert d.diagnose_dart_api_key().to_dict() == {"status": "valid", "storage": "env",
                                                   "key_tail_masked": "******"}


@pytest.mark.parametrize(
    "reason, detail",
    [
        ("First line. Second sentence\nthird line", "키 저장소: 사용할 수 없음 (First line)"),
        ("keyring operation timed out (>5s) — Secret Service 가 응답하지 않습니다.",
         "키 저장소: 사용할 수 없음 (keyring operation timed out (>5s) — Secret Service 가 응답하지 않습니다.)"),
        ("\nnothing on the first line", "키 저장소: 사용할 수 없음"),
        (None, "키 저장소: 사용할 수 없음 (None)"),
    ],
)
def test_storage_failed_detail_is_first_sentence(monkeypatch, reason, detail):
    monkeypatch.setattr(kr, "backend_status", lambda: (False, reason))
    assert d.diagnose_dart_api_key().detail == detail


def test_to_dict_keeps_set_fields_in_order():
    diag = d.DartApiDiagnosis(status="invalid", error_code="E", storage="env", key_tail_masked="",
                              message="m", category="auth", detail="x")
    assert list(diag.to_dict().items()) == [("status", "invalid"), ("storage", "env"),
                                            ("key_tail_masked", ""), ("error_code", "E"), ("message", "m")]


# ---------------------------------------------------------------- next-step texts


@pytest.mark.parametrize(
    "status, category, user_text, answer_text",
    [
        ("valid", "auth", None, None),
        ("missing", "timeout", "Velquin 카드의 [키 입력]을 눌러 DART 인증키를 입력해 주세요.",
         "Mossgrove Manager의 Velquin 카드에서 [키 입력]을 눌러 DART 인증키를 입력해 주세요."),
        ("storage_failed", None, "상단 [지원 문의]를 눌러 주세요.", "Mossgrove Manager 상단 [지원 문의]를 눌러 주세요."),
        ("invalid", "blocked", "인증키를 다시 입력하지 말고 상단 [지원 문의]를 눌러 주세요.",
         "인증키를 다시 입력하지 말고 Mossgrove Manager 상단 [지원 문의]를 눌러 주세요."),
        ("invalid", "auth", HINTS["auth"],
         "Mossgrove Manager의 Velquin 카드에서 [키 입력]을 눌러 DART 인증키를 다시 입력해 주세요."),
        ("rate_limited", "blocked", HINTS["blocked"],
         "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 Mossgrove Manager 상단 [지원 문의]를 눌러 주세요."),
        ("network_unreachable", "timeout", HINTS["timeout"],
         "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 다시 질문해 주세요. "
         "그래도 같으면 Mossgrove Manager 상단 [지원 문의]를 눌러 주세요."),
        ("network_unreachable", None, ROW5, ANSWER_ROW5),
        ("rate_limited", "", ROW5, ANSWER_ROW5),
        ("invalid", "cancelled", None, None),
    ],
)
def test_dart_api_action(status, category, user_text, answer_text):
    diag = d.DartApiDiagnosis(status=status, category=category)
    assert d.dart_api_action(diag) == user_text
    assert d.dart_api_action(diag, in_answer=True) == answer_text


@pytest.mark.parametrize("status", ["valid", "missing", "storage_failed", "invalid", "rate_limited"])
def test_dart_api_action_reads_status_and_category_on_every_path(status):
    class Verdict:  # a verdict that holds nothing but its status
        def __init__(self):
            self.read = []

        def __getattr__(self, name):
            self.read.append(name)
            if name != "status":
                raise AttributeError(name)
            return status

    verdict = Verdict()
    with pytest.raises(AttributeError):
        d.dart_api_action(verdict)
    assert verdict.read == ["status", "category"]


def test_dart_api_action_needs_nothing_but_status_and_category():
    class Verdict:
        status, category = "missing", None

    assert d.dart_api_action(Verdict()) == "Velquin 카드의 [키 입력]을 눌러 DART 인증키를 입력해 주세요."


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("Tidemark 카드의 [키 입력]에서 [진단]을 다시 눌러 주세요.",
         "Tidemark 카드의 [키 입력]에서 다시 질문해 주세요."),
        ("상단 [A] 상단 [B]", "Mossgrove Manager 상단 [A] Mossgrove Manager 상단 [B]"),
        ("Mossgrove Manager 상단 [A]", "Mossgrove Manager Mossgrove Manager 상단 [A]"),
    ],
)
def test_answer_copy(text, expected):
    assert d.answer_copy(text) == expected


def test_answer_copy_keeps_none():
    assert d.answer_copy(None) is None


# ---------------------------------------------------------------- versions


@pytest.mark.parametrize(
    "latest, current, newer",
    [
        ("1.10.0", "1.9.2", True),
        ("1.0", "1.0.0", False),
        ("1.0.0", "1.0.0rc1", True),
        ("1.0.0rc1", "1.0.0", False),
        (" v2.0 ", "1.0", True),
        (None, "1.0", False),
        ("", "1.0", False),
        ("1.2.0", "unknown", True),
        ("unknown", "unknown", False),
        ("abc", "abd", True),
        ("1.0", None, True),
    ],
)
def test_version_gt(latest, current, newer):
    assert d._version_gt(latest, current) is newer


@pytest.mark.parametrize(
    "raw",
    [
        "/a" * 500_000,
        "A-" * 500_000 + "가",
        "0123456789abcdef" * 60_000 + "가",
        "? " * 500_000,
        "\u3000" * 1_000_000,
    ],
)
def test_long_hostile_texts(raw):
    line = d._detail_line("L", raw)
    assert len(line) <= len("L (") + 80 + 1
    assert len(d._mask_secrets(raw)) <= len(raw)
