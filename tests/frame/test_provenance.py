import datetime as dt
import json
import time
from zoneinfo import ZoneInfo

import pytest

import velquin._provenance as pv

IN_PROGRESS = (
    "장중 조회 — 마지막 봉이 아직 마감되지 않았습니다. 이 봉으로 계산된 지표·크로스·신고가 "
    "판정은 장 마감 시 달라질 수 있습니다."
)
EXTENDED = (
    "정규장 밖(애프터마켓·프리마켓) 체결이 들어간 값입니다. 정규장 종가·정규장 등락률과 섞어 "
    "말하지 마세요."
)


@pytest.fixture
def local_zone(monkeypatch):
    """Switches the process's local time zone for one test."""

    def set_zone(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield set_zone
    monkeypatch.undo()
    time.tzset()


def test_constants():
    assert pv.META_VERSION == 4
    assert pv.KST == ZoneInfo("Asia/Seoul")
    assert (pv.MARKER_START, pv.MARKER_END) == ("PROVENANCE_JSON_START", "PROVENANCE_JSON_END")
    assert pv.IN_PROGRESS_WARNING == IN_PROGRESS
    assert pv.EXTENDED_SESSION_WARNING == EXTENDED
    assert pv._VALID_BASIS == {"realtime", "last_close", "in_progress_bar", "filing", "aggregate"}
    assert pv._VALID_COMPLETENESS == {pv.COMPLETE, pv.PARTIAL, pv.NONE} == {"complete", "partial", "none"}
    assert len(pv._VALID_COVERAGE_REASONS) == 8 and len(pv._VALID_PRICE_SESSIONS) == 5


def test_minimal_record_in_korea(local_zone):
    local_zone("Asia/Seoul")
    rec = pv.build_meta(quill="velquin", data_basis="last_close")
    assert list(rec) == [
        "meta_v", "quill", "as_of", "data_as_of", "data_basis",
        "market", "is_delayed", "data_completeness", "warnings",
    ]
    assert rec["meta_v"] == 4 and rec["data_as_of"] is None and rec["market"] == "KR"
    assert rec["is_delayed"] is False and rec["data_completeness"] == "complete"
    assert rec["warnings"] == []
    assert rec["as_of"].endswith("+09:00") and len(rec["as_of"]) == 25
    assert pv.viewer_tz() is None


def test_full_record_key_order_and_warnings(local_zone):
    local_zone("America/Los_Angeles")
    mine = ["caller"]
    rec = pv.build_meta(
        quill="velquin", data_basis="in_progress_bar", price_session="after_market",
        warnings=mine, data_period="2025Q3", coverage={}, session="closed",
        entity_info=pv.entity(corp_code="00126380"), data_as_of="2026.08.14",
        now=dt.datetime(2026, 8, 15, 9, 30, 5, 999999, tzinfo=ZoneInfo("Asia/Seoul")),
    )
    assert list(rec)[9:] == ["data_period", "coverage", "viewer_tz", "session", "price_session", "entity"]
    assert rec["warnings"] == [EXTENDED, IN_PROGRESS, "caller"]
    assert mine == ["caller"]
    assert rec["as_of"] == "2026-08-15T09:30:05+09:00"
    assert rec["data_as_of"] == "2026-08-14"
    assert list(rec["viewer_tz"]) == ["tz", "utc_offset", "local_date"]


@pytest.mark.parametrize(
    "kwargs, warnings",
    [
        (dict(data_basis="in_progress_bar", warnings=["a", IN_PROGRESS]), ["a", IN_PROGRESS]),
        (dict(data_basis="filing", price_session="pre_market", warnings=[EXTENDED, "b"]), [EXTENDED, "b"]),
        (dict(data_basis="filing", price_session="regular_and_after"), [EXTENDED]),
        (dict(data_basis="filing", price_session="unknown"), []),
        (dict(data_basis="filing", price_session="regular"), []),
    ],
)
def test_warnings_not_repeated_or_moved(kwargs, warnings):
    rec = pv.build_meta(quill="q", **kwargs)
    assert rec["warnings"] == warnings
    assert ("price_session" in rec) == ("price_session" in kwargs)


def test_as_of_given_time():
    naive = dt.datetime(2026, 3, 1, 12, 0, 0, 500000)
    assert pv.build_meta(quill="q", data_basis="filing", now=naive)["as_of"] == "2026-03-01T12:00:00"
    pdt = dt.datetime(2026, 7, 1, 1, 2, 3, tzinfo=ZoneInfo("America/Los_Angeles"))
    assert pv.build_meta(quill="q", data_basis="filing", now=pdt)["as_of"] == "2026-07-01T01:02:03-07:00"


BASIS_LIST = "['aggregate', 'filing', 'in_progress_bar', 'last_close', 'realtime']"
SESSION_LIST = "['after_market', 'pre_market', 'regular', 'regular_and_after', 'unknown']"
REASON_LIST = (
    "['incomplete_tail', 'indicator_error', 'insufficient_post_event_history', 'mixed_periods', "
    "'pagination', 'server_cap', 'source_limit', 'unknown']"
)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(data_basis="live"), f"data_basis 미정의 값: 'live' (허용: {BASIS_LIST})"),
        (dict(data_basis=None), f"data_basis 미정의 값: None (허용: {BASIS_LIST})"),
        (dict(data_basis="x", data_completeness="y"), f"data_basis 미정의 값: 'x' (허용: {BASIS_LIST})"),
        (dict(data_basis="filing", data_completeness="all"), "data_completeness 미정의 값: 'all'"),
        (dict(data_basis="filing", price_session=""), f"price_session 미정의 값: '' (허용: {SESSION_LIST})"),
        (dict(data_basis="filing", price_session="it's"), f"price_session 미정의 값: \"it's\" (허용: {SESSION_LIST})"),
        (dict(data_basis="filing", coverage={"reason": "gone"}), f"coverage reason 미정의 값: 'gone' (허용: {REASON_LIST})"),
        (dict(data_basis="filing", coverage={"coverage_complete": False}),
         "coverage_complete=false이면 data_completeness=complete일 수 없습니다."),
    ],
)
def test_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        pv.build_meta(quill="q", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "coverage, completeness",
    [
        ({"coverage_complete": False}, "partial"),
        ({"coverage_complete": False}, "none"),
        ({"coverage_complete": 0}, "complete"),
        ({"reason": None, "asked": [1, 2]}, "complete"),
        ({}, "complete"),
    ],
)
def test_coverage_accepted_and_copied(coverage, completeness):
    rec = pv.build_meta(quill="q", data_basis="filing", coverage=coverage, data_completeness=completeness)
    assert rec["coverage"] == coverage and rec["coverage"] is not coverage
    rec["coverage"]["extra"] = 1
    assert "extra" not in coverage
    assert pv.validate_coverage(None, "complete") is None


def test_call_shape_is_keyword_only():
    with pytest.raises(TypeError):
        pv.build_meta("q", "filing")
    with pytest.raises(TypeError):
        pv.build_meta(quill="q")
    with pytest.raises(TypeError):
        pv.build_meta(quill="q", data_basis="filing", colour="red")
    with pytest.raises(TypeError):
        pv.entity("005930")


@pytest.mark.parametrize(
    "value, day",
    [
        ("20260813", "2026-08-13"),
        (20260813, "2026-08-13"),
        ("2026-08-15", "2026-08-15"),
        ("2026.08.14", "2026-08-14"),
        (" 2026/08/14 ", "2026-08-14"),
        ("2026-08-14T15:30:00", "2026-08-14"),
        (dt.date(2024, 2, 29), "2024-02-29"),
        ("٢٠٢٦0813", "٢٠٢٦-08-13"),  # a year in Arabic-Indic digits keeps its own characters
        ("2026٠813", None),  # month digits must be ASCII
        ("2026081", None),
        ("20261301", None),
        ("20260230", None),
        ("20230229", None),
        ("00000101", None),
        ("2026²813", None),
        (None, None),
        ("   ", None),
        (0, None),
        (False, None),
    ],
)
def test_normalize_day(value, day):
    assert pv.normalize_day(value) == day


def test_viewer_tz_forms(local_zone):
    pdt = dt.datetime(2026, 7, 1, 23, 0, tzinfo=ZoneInfo("America/Los_Angeles"))
    assert pv.viewer_tz(pdt) == {"tz": "PDT", "utc_offset": "-0700", "local_date": "2026-07-01"}
    assert pv.viewer_tz(dt.datetime(2026, 1, 2, 3, 4)) == {"tz": "", "utc_offset": "", "local_date": "2026-01-02"}
    # Same offset as Korea time, another zone: no block.
    assert pv.viewer_tz(dt.datetime(2026, 1, 2, tzinfo=ZoneInfo("Asia/Tokyo"))) is None
    local_zone("Asia/Tokyo")
    assert "viewer_tz" not in pv.build_meta(quill="q", data_basis="filing")


def test_entity():
    assert pv.entity() is None
    assert pv.entity(stock_code=" 005930 ") == {"stock_code": "005930"}
    assert pv.entity(stock_code="   ") == {"stock_code": ""}
    assert list(pv.entity(name="삼성전자", corp_code="00126380", stock_code=5930)) == ["stock_code", "corp_code", "name"]
    assert "entity" not in pv.build_meta(quill="q", data_basis="filing", entity_info={})


def test_append_meta_exact_text(local_zone):
    local_zone("Asia/Seoul")
    rec = pv.build_meta(
        quill="velquin", data_basis="in_progress_bar", coverage={"z": "\n\t\"\\\x01", "a": 1.5},
        entity_info={"stock_code": "005930", "corp_code": "00126380"},
        now=dt.datetime(2026, 8, 14, 10, 0, tzinfo=ZoneInfo("Asia/Seoul")),
    )
    out = pv.append_meta("결과", rec)
    assert out == (
        "결과\n\nPROVENANCE_JSON_START\n"
        '{"as_of": "2026-08-14T10:00:00+09:00", "coverage": {"a": 1.5, "z": "\\n\\t\\"\\\\\\u0001"}, '
        '"data_as_of": null, "data_basis": "in_progress_bar", "data_completeness": "complete", '
        '"entity": {"corp_code": "00126380", "stock_code": "005930"}, "is_delayed": false, '
        '"market": "KR", "meta_v": 4, "quill": "velquin", "warnings": ["' + IN_PROGRESS + '"]}'
        "\nPROVENANCE_JSON_END"
    )
    body = out.split("\n")[3]
    assert json.loads(body) == rec


def test_append_meta_type_errors():
    with pytest.raises(TypeError):
        pv.append_meta("t", {"data_period": dt.date(2026, 1, 1)})
    with pytest.raises(TypeError):
        pv.append_meta("t", {1: "a", "b": 2})
    with pytest.raises(TypeError):
        pv.append_meta(None, {})
