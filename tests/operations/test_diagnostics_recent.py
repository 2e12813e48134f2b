"""The recent tool-failure diagnosis over metric files written by the metrics
module, and its helpers."""
from datetime import datetime, timedelta

import pytest

import velquin._metrics as metrics
import velquin.diagnostics as d

R = d.RecentFailuresDiagnosis
NOW = datetime.now().astimezone().replace(microsecond=0)
HEX40 = "0123456789abcdef0123456789abcdef01234567"
HINT = {
    "timeout": "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. "
    "그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "auth": "Velquin 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요.",
    "dns": "인터넷 주소를 찾지 못했어요. 인터넷 연결을 확인한 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
    "blocked": "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요.",
}
OK = None  # a successful call
TIMEOUT = ("ReadTimeout", "timed out")
AUTH = ("MissingApiKeyError", "DART 인증키가 없어요")
DNS = ("ConnectError", "[Errno -2] Name or service not known")
CONNECT = ("ConnectError", "[Errno 111] Connection refused")
CANCEL = ("CancelledError", "")


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path))
    return tmp_path


def record(calls, start=NOW - timedelta(hours=6)):
    """Writes one metric record per (tool, failure) through the metrics module,
    a minute apart, and returns each call's clock time as HH:MM."""
    times = []
    for i, (tool, failure) in enumerate(calls):
        when = start + timedelta(minutes=i)
        error, detail = failure or (None, None)
        metrics.record_call(tool, error=error, error_detail=detail, duration_ms=12.5, now=when)
        times.append(when.strftime("%H:%M"))
    return times


def diagnose():
    return d.diagnose_recent_tool_failures(metrics.load_recent_metrics(d.RECENT_FAILURE_WINDOW_HOURS))


def fail_line(tool, n, hm, kind, error_text):
    return f"{tool}: 실패 {n}번, 마지막 {hm}, 분류 {kind}, {error_text}"


def cancel_line(tool, n, hm):
    return f"{tool}: 취소 {n}번(실패로 안 셈), 마지막 {hm}, 분류 cancelled, CancelledError"


def all_normal(total, lines=()):
    return R(status="ok", summary=f"최근 이틀 동안 조회 {total}번이 모두 정상이었어요.", lines=list(lines))


def passed(total, failures, lines):
    return R(status="ok", summary=f"최근 이틀 동안 조회 {total}번 중 {failures}번이 실패했지만, 계속 실패하고 있지는 않아요.",
             lines=lines)


def warn(outstanding, kind, lines):
    return R(status="warn", summary=f"최근 조회 중 아직 실패로 남아 있는 것이 {outstanding}가지 있어요.",
             action=HINT[kind], error_code="RECENT_TOOL_FAILURES_" + kind.upper(), lines=lines)


CASES = {
    "ten successes": ([("scan", OK)] * 10, lambda t: all_normal(10)),
    "cancellations only": (
        [("scan", OK), ("scan", CANCEL), ("lookup", CANCEL), ("scan", CANCEL)],
        lambda t: all_normal(4, [cancel_line("scan", 2, t[3]), cancel_line("lookup", 1, t[2])])),
    "one time-out is not ongoing": (
        [("scan", OK), ("scan", TIMEOUT)],
        lambda t: passed(2, 1, [fail_line("scan", 1, t[1], "timeout", "ReadTimeout: timed out")])),
    "two time-outs": (
        [("scan", TIMEOUT), ("lookup", OK), ("scan", TIMEOUT)],
        lambda t: warn(1, "timeout", [fail_line("scan", 2, t[2], "timeout", "ReadTimeout: timed out")])),
    "one auth failure counts at once": (
        [("scan", OK), ("scan", AUTH)],
        lambda t: warn(1, "auth", [fail_line("scan", 1, t[1], "auth", "MissingApiKeyError: DART 인증키가 없어요")])),
    "a success ends the streak": (
        [("scan", TIMEOUT), ("scan", OK), ("scan", TIMEOUT)],
        lambda t: passed(3, 2, [fail_line("scan", 2, t[2], "timeout", "ReadTimeout: timed out")])),
    "a cancellation does not end the streak": (
        [("scan", TIMEOUT), ("scan", CANCEL), ("scan", TIMEOUT)],
        lambda t: warn(1, "timeout", [fail_line("scan", 2, t[2], "timeout", "ReadTimeout: timed out"),
                                      cancel_line("scan", 1, t[1])])),
    "the later kind wins between two tools": (
        [("lookup", AUTH), ("scan", DNS), ("other", TIMEOUT)],
        lambda t: warn(2, "dns", [
            fail_line("scan", 1, t[1], "dns", "ConnectError: [Errno -2] Name or service not known"),
            fail_line("lookup", 1, t[0], "auth", "MissingApiKeyError: DART 인증키가 없어요"),
            fail_line("other", 1, t[2], "timeout", "ReadTimeout: timed out")])),
    "the commoner kind wins": (
        [("a", TIMEOUT), ("b", TIMEOUT), ("a", TIMEOUT), ("b", TIMEOUT), ("c", CONNECT), ("c", CONNECT)],
        lambda t: warn(3, "timeout", [
            fail_line("c", 2, t[5], "connect", "ConnectError: [Errno 111] Connection refused"),
            fail_line("b", 2, t[3], "timeout", "ReadTimeout: timed out"),
            fail_line("a", 2, t[2], "timeout", "ReadTimeout: timed out")])),
    "a DART status is judged by its code": (
        [("scan", ("DartApiError", "[020] 요청 제한을 초과하였습니다."))],
        lambda t: warn(1, "blocked", [fail_line("scan", 1, t[0], "blocked", "DartApiError: [020] 요청 제한을 초과하였습니다.")])),
    "a call without a tool name": (
        [("", AUTH)],
        lambda t: warn(1, "auth", [fail_line("unknown", 1, t[0], "auth", "MissingApiKeyError: DART 인증키가 없어요")])),
    "twelve failing tools keep eight lines and no cancelled line": (
        [("tool%02d" % i, AUTH) for i in range(12)] + [("tool00", CANCEL)],
        lambda t: warn(12, "auth", [
            fail_line("tool%02d" % i, 1, t[i], "auth", "MissingApiKeyError: DART 인증키가 없어요")
            for i in range(11, 3, -1)])),
}


@pytest.mark.parametrize("calls, expected", CASES.values(), ids=CASES.keys())
def test_recent_failures_from_metric_files(calls, expected):
    times = record(calls)
    assert diagnose() == expected(times)


def test_no_records():
    expected = R(status="ok", summary="최근 이틀 동안 AI 앱이 Velquin을 사용한 기록이 없어요.")
    assert diagnose() == expected
    assert d.diagnose_recent_tool_failures([1, "x", None, ["tool"]]) == expected


@pytest.mark.parametrize("name, with_particle", [
    ("Tidemark", "Tidemark를"),  # 타이드마크
    ("Wrenfield", "Wrenfield를"),  # 렌필드
    ("Ping", "Ping을"),
    ("HTML", "HTML을"),
    ("벨퀸", "벨퀸을"),
    ("도구", "도구를"),
    ("v2", "v2를"),
    ("v3", "v3을"),
])
def test_the_product_name_takes_its_particle(monkeypatch, name, with_particle):
    monkeypatch.setattr(d, "QUILL", name)
    assert d.diagnose_recent_tool_failures([]).summary == f"최근 이틀 동안 AI 앱이 {with_particle} 사용한 기록이 없어요."


def test_window_and_unreadable_lines(home):
    # Failures three days ago lie outside the window the doctor loads.
    record([("scan", AUTH), ("scan", AUTH)], start=NOW - timedelta(days=3))
    times = record([("scan", OK), ("lookup", TIMEOUT)])
    logs = home / "logs"
    with open(logs / f"metrics_{NOW:%Y%m%d}.jsonl", "a", encoding="utf-8") as fh:
        fh.write('not json\n[1, 2]\n{"tool": "scan", "error": "X"}\n\n')
    assert diagnose() == passed(2, 1, [fail_line("lookup", 1, times[1], "timeout", "ReadTimeout: timed out")])


@pytest.mark.parametrize(
    "detail, shown",
    [
        ("x" * 300, "x" * 120),
        (f"token {HEX40} refused", "token *** refused"),
        (f"GET /api/list.json?crtfc_key=plainsecret&page=1 {'y' * 200}",
         ("GET /api/list.json?crtfc_key=***&page=1 " + "y" * 200)[:120]),
        ("  ", "  "),
    ],
)
def test_detail_is_masked_then_cut(detail, shown):
    times = record([("scan", ("RuntimeError", detail))])
    assert diagnose().lines == [fail_line("scan", 1, times[0], "other", "RuntimeError: " + shown)]


def test_configured_key_never_shows(monkeypatch):
    key = "Velq-test-key-0123456789-abcdefghijkl"
    monkeypatch.setenv("DART_API_KEY", key)
    record([("scan", ("RuntimeError", f"bad key {key}"))])
    assert key not in diagnose().lines[0]


# ---------------------------------------------------------------- records in memory


def rec(tool, error=None, timestamp=None, detail=None):
    return {"tool": tool, "error": error, "error_detail": detail, "timestamp": timestamp}


def test_tools_without_timestamp_sort_last_and_ties_keep_first_seen_order():
    records = [
        rec("a", "ReadTimeout", None), rec("a", "ReadTimeout", None),
        rec("b", "MissingApiKeyError", "2024-05-01T09:00:00"),
        rec("c", "ConnectError", "2024-05-01T09:00:00"), rec("c", "ConnectError", "2024-05-01T09:00:00"),
    ]
    diag = d.diagnose_recent_tool_failures(iter(records))
    assert [line.split(":")[0] for line in diag.lines] == ["b", "c", "a"]
    assert diag.lines[2] == "a: 실패 2번, 마지막 ?, 분류 timeout, ReadTimeout"
    # b and c tie on count and time: b, first in the sorted list, gives the kind.
    assert diag.error_code == "RECENT_TOOL_FAILURES_AUTH"


def test_errors_reach_the_caller():
    with pytest.raises(TypeError):
        d.diagnose_recent_tool_failures(42)
    with pytest.raises(AttributeError):
        d.diagnose_recent_tool_failures([rec("a", "RuntimeError", detail=["not", "text"])])


def test_records_may_be_any_mapping():
    class Frozen(dict):
        def get(self, key, default=None):
            return {"tool": "m", "error": "ReadTimeout", "timestamp": "2024-05-01"}.get(key, default)

    diag = d.diagnose_recent_tool_failures([Frozen(), Frozen()])
    assert diag.lines == ["m: 실패 2번, 마지막 00:00, 분류 timeout, ReadTimeout"]


@pytest.mark.parametrize(
    "timestamp, shown",
    [
        ("2024-05-01T03:04:05.123+09:00", "03:04"),
        ("2024-05-01T23:59Z", "23:59"),
        ("2024-05-01", "00:00"),
        ("2024-05-01 13:07:00-05:00", "13:07"),
        (datetime(2024, 5, 1, 7, 8), "07:08"),
        (None, "?"),
        ("", "?"),
        ("yesterday", "?"),
        ("2024-13-01T00:00", "?"),
    ],
)
def test_hhmm(timestamp, shown):
    assert d._hhmm(timestamp) == shown


def test_mask_secrets():
    assert d._mask_secrets(f"a {HEX40} ABCD-EF-GH-IJ crtfc_key=zz b") == "a *** *** crtfc_key=*** b"
    assert d._RECENT_LINES_MAX == 8 and d._RECENT_DETAIL_PREVIEW == 120


def test_record_defaults():
    assert R("ok", "s") == R(status="ok", summary="s", action=None, error_code=None, lines=[])
    assert R("ok", "s").lines is not R("ok", "s").lines
