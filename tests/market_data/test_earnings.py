"""Earnings-season scan: periods, universe, account extraction, row metrics, ordering, formatting."""
import asyncio
import dataclasses
import datetime as dt
import importlib
import inspect
import json
import pathlib
import re
import types

import pytest

import velquin._earnings as e
import velquin._validate as validate
from support.scripts import run_python
from velquin._firmindex import CorpEntry

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "earnings"
REPLIES = json.loads((FIXTURES / "multi_acnt.json").read_text(encoding="utf-8"))

ACCOUNT_KEYS = [
    "corp_name", "rcept_no", "filing_date", "schema_v",
    "rev_cur", "rev_prev", "rev_q_cur", "rev_q_prev",
    "op_cur", "op_prev", "op_q_cur", "op_q_prev",
    "ni_cur", "ni_prev", "ni_q_cur", "ni_q_prev",
    "basis",
]


def row(**fields):
    base = dict(corp_code="00000001", corp_name="", stock_code="", rev=None, rev_yoy=None, op=None,
                op_yoy=None, ni=None, ni_yoy=None, op_margin=None, note="-")
    base.update(fields)
    return e.ScanRow(**base)


# ---------------------------------------------------------------- records and tables


def test_scan_row_defaults_equality_and_mutability():
    r = e.ScanRow("00126380", "삼성전자", "", 1.0, None, 2.0, None, 3.0, None, None, "-")
    assert (r.rcept_no, r.filing_date, r.flagged, r.sector, r.product, r.basis) == ("", "", False, "", "", "")
    r.sector, r.product = "반도체", "메모리"
    twin = e.ScanRow(**{f.name: getattr(r, f.name) for f in dataclasses.fields(r)})
    assert twin == r and twin is not r
    with pytest.raises(TypeError):
        hash(r)
    with pytest.raises(TypeError, match="note"):
        e.ScanRow("00126380", "x", "", 1, 2, 3, 4, 5, 6, 7)


@pytest.mark.parametrize("record, fields", [
    (e.ScanRow, ["corp_code", "corp_name", "stock_code", "rev", "rev_yoy", "op", "op_yoy", "ni", "ni_yoy",
                 "op_margin", "note", "rcept_no", "filing_date", "flagged", "sector", "product", "basis"]),
    (e.ScanResult, ["rows", "period", "year", "reprt_code", "universe", "fs_div", "sort_by", "direction",
                    "universe_size", "data_count", "missing", "flagged_count", "api_calls", "cache_hits",
                    "api_fetched", "warnings"]),
    (e.SectorAgg, ["sector", "n", "op_inc_ratio", "turnaround", "turn_ratio", "op_yoy_median", "rev_yoy_median"]),
])
def test_record_fields_in_order(record, fields):
    assert [f.name for f in dataclasses.fields(record)] == fields
    if record is not e.ScanRow:  # every field required
        with pytest.raises(TypeError):
            record(**{name: None for name in fields[:-1]})


def test_module_tables():
    assert list(e._SORT_KEYS) == ["rev_yoy", "op_yoy", "ni_yoy", "op_margin", "rev", "op", "ni"]
    assert all(k == v for k, v in e._SORT_KEYS.items())
    assert "OP_YOY" not in e._SORT_KEYS and "margin" not in e._SORT_KEYS
    assert e._ACCOUNTS_SCHEMA_V == 4 and e._CHUNK == 100 and e._MAX_CONCURRENT_CHUNKS == 5
    assert e._IMPLAUSIBLE_WON == 10**15 and type(e._IMPLAUSIBLE_WON) is int
    assert list(e._PERIOD_REPRT.items()) == [("", "11011"), ("Q1", "11013"), ("H1", "11012"), ("Q3", "11014")]
    assert list(e._BASIS_LABEL.items()) == [
        ("11011", "연간 기준"), ("11013", "1분기 기준(3개월=누적)"),
        ("11012", "상반기 누적 기준"), ("11014", "3분기 누적(1~9월) 기준")]
    assert (len(e._REV_NAMES), len(e._OP_NAMES), len(e._NI_NAMES)) == (5, 3, 8)
    assert isinstance(e._PERIOD_RE, re.Pattern) and e._PERIOD_RE.flags & re.IGNORECASE
    assert inspect.iscoroutinefunction(e.resolve_universe) and inspect.iscoroutinefunction(e._fetch_year)
    assert list(inspect.signature(e._fetch_year).parameters) == ["corp_codes", "year", "reprt_code", "fs_div", "cache"]


# ---------------------------------------------------------------- the names imported at load

IMPORTED = [("velquin._cache", "EarningsCache"), ("velquin._cache", "get_earnings_cache"),
            ("velquin._firmindex", "all_listed"), ("velquin._firmindex", "corp_basic_map"),
            ("velquin._http", "get_multi_acnt"), ("velquin._market", "market_stock_codes"),
            ("velquin._market", "meta_map"), ("velquin._safe", "DartApiError"),
            ("velquin._validate", "normalize_bsns_year"), ("velquin._validate", "normalize_firmindex")]


def test_collaborators_are_bound_at_load():
    for module, name in IMPORTED:
        assert getattr(e, name) is getattr(importlib.import_module(module), name), name


@pytest.mark.parametrize("module, name", [("velquin._http", "get_multi_acnt"), ("velquin._market", "meta_map")])
def test_a_name_that_cannot_be_imported_fails_the_load(tmp_path, module, name):
    done = run_python(f"import {module} as m\ndel m.{name}\nimport velquin._earnings", cwd=tmp_path)
    assert done.returncode == 1
    assert f"ImportError: cannot import name '{name}' from '{module}'" in done.stderr


def test_a_replaced_name_is_heard(monkeypatch):
    # The scan reads the names on its module when it runs (the fetch's and the directory's
    # replacements are tested with them).
    monkeypatch.setattr(e, "normalize_firmindex", lambda piece: f"<{piece}>")
    monkeypatch.setattr(e, "normalize_bsns_year", lambda year: "1999")
    assert asyncio.run(e.resolve_universe("1, 2")) == (["<1>", "<2>"], None)
    assert e.parse_period("2025Q3") == (1999, "11014")


# ---------------------------------------------------------------- periods


@pytest.fixture
def kst_2025(monkeypatch):
    """Today in Korea is 2025-06-01: years 1980 to 2026 are accepted."""
    monkeypatch.setattr(validate, "kst_today", lambda now=None: dt.date(2025, 6, 1))


EMPTY = "period가 비어있습니다 (예: 2026Q1 / 2025H1 / 2024)."


def form(p):
    return f"period 형식 오류: '{p}'. YYYY / YYYYQ1 / YYYYQ3 / YYYYH1 형식이어야 합니다."


def unsupported(s):
    return (f"'{s}'는 정기보고서가 없어 v1에서 지원하지 않습니다 (Q4/H2/Q2는 v2에서 잠정실적공시와 함께 지원). "
            "사용 가능: YYYY(연간) / YYYYQ1 / YYYYH1 / YYYYQ3.")


@pytest.mark.parametrize("period, expected", [
    ("2024", (2024, "11011")),
    ("2026Q1", (2026, "11013")),
    ("2025h1", (2025, "11012")),
    ("  2025Q3\n", (2025, "11014")),
    (2024, (2024, "11011")),
    ("２０２４q1", (2024, "11013")),  # Unicode digits, as the host reads \d and int()
])
def test_parse_period(kst_2025, period, expected):
    got = e.parse_period(period)
    assert got == expected and type(got[0]) is int


@pytest.mark.parametrize("period, message", [
    ("", EMPTY), ("   ", EMPTY), (None, EMPTY), (0, EMPTY),
    ("2025-Q1", form("2025-Q1")), ("25Q1", form("25Q1")), ("2025Q5", form("2025Q5")),
    (" 2025 Q1 ", form(" 2025 Q1 ")), ("2025Q1x", form("2025Q1x")),
    ("2025Q2", unsupported("Q2")), ("2025q4", unsupported("Q4")), ("2025H2", unsupported("H2")),
    ("1979", "bsns_year가 비정상 범위입니다: 1979 (1980 ~ 2026)."),
    ("1979Q2", "bsns_year가 비정상 범위입니다: 1979 (1980 ~ 2026)."),
    ("2027", "bsns_year가 비정상 범위입니다: 2027 (1980 ~ 2026)."),
])
def test_parse_period_refusals(kst_2025, period, message):
    with pytest.raises(ValueError) as info:
        e.parse_period(period)
    assert str(info.value) == message


def test_period_pattern_twins_agree():
    corpus = ["2024", "2024q3", "2024H2", "2024Q", "2024Q12", "20245", "٢٠٢٤H1", "2024\n", "K2024", "2024ｑ1", "2024Ｑ1"]
    for text in corpus:
        try:
            e.parse_period(text)
            matched = True
        except ValueError as exc:
            matched = "형식 오류" not in str(exc)
        assert matched == bool(e._PERIOD_RE.match(text.strip())), text


@pytest.mark.parametrize("year, code, label", [
    (2024, "11011", "2024 (연간)"), (2026, "11013", "2026Q1"), (2025, "11012", "2025H1"),
    (2025, "11014", "2025Q3"), (2025, "99999", "202599999"),
])
def test_period_label(year, code, label):
    assert e.period_label(year, code) == label


# ---------------------------------------------------------------- universe


class Directory:
    """Stand-ins for the company-code directory and the market lists, recording their calls."""

    def __init__(self, listed=(), markets=None):
        self.listed = [CorpEntry(c, f"회사{c}", "", s, "20250101") for c, s in listed]
        self.markets = markets or {}
        self.calls = []

    async def all_listed(self):
        self.calls.append("all_listed")
        return list(self.listed)

    async def market_stock_codes(self, market):
        self.calls.append(("market_stock_codes", market))
        return set(self.markets.get(market.strip().upper(), ()))

    async def listed_among(self, stock_codes):
        self.calls.append(("listed_among",))
        on_lists = {code for codes in self.markets.values() for code in codes}
        return {code for code in stock_codes if code in on_lists} if on_lists else None


@pytest.fixture
def directory(monkeypatch):
    def install(listed=(), markets=None):
        d = Directory(listed, markets)
        # The scan reads the names it imported on its own module.
        monkeypatch.setattr(e, "all_listed", d.all_listed)
        monkeypatch.setattr(e, "market_stock_codes", d.market_stock_codes)
        monkeypatch.setattr(e, "listed_among", d.listed_among)
        return d
    return install


LISTED = [("00300000", "300000"), ("00100000", "100000"), ("00200000", "200000"), ("00100000", "100000")]
ALL = ["00100000", "00200000", "00300000"]
FALLBACK = "KRX 시장구분을 가져오지 못해 '{}' 요청을 전체 상장사로 폴백했습니다 (네트워크/캐시 확인)."
DISJOINT = "'{}' 교집합이 비어 전체 상장사로 폴백 (KRX↔corpCode 종목코드 불일치?)."
NO_LISTS = ("KRX 상장법인목록을 가져오지 못해 'all' 요청을 DART 기업코드에 종목코드가 있는 전체 회사로 폴백했습니다 "
            "(상장폐지 회사 포함 가능, 네트워크/캐시 확인).")


@pytest.mark.parametrize("universe, markets, expected, asked", [
    ("all", {"KOSPI": ["100000"]}, (["00100000"], None), ("listed_among",)),
    (" ALL ", {}, (ALL, NO_LISTS), ("listed_among",)),
    (" KOSPI ", {"KOSPI": ["300000", "100000", "999999"]}, (["00100000", "00300000"], None),
     ("market_stock_codes", "kospi")),
    ("kosdaq", {}, (ALL, FALLBACK.format("kosdaq")), ("market_stock_codes", "kosdaq")),
    ("Kosdaq", {"KOSDAQ": ["999999"]}, (ALL, DISJOINT.format("kosdaq")), ("market_stock_codes", "kosdaq")),
])
def test_resolve_market_universe(directory, universe, markets, expected, asked):
    d = directory(LISTED, markets)
    assert asyncio.run(e.resolve_universe(universe)) == expected
    assert [c for c in d.calls if c != "all_listed"] == [asked]


def test_resolve_code_list_loads_nothing(directory):
    d = directory(LISTED, {"KOSPI": ["100000"]})
    got = asyncio.run(e.resolve_universe(" 00999999 , 00126380,00999999 ,, "))
    assert got == (["00999999", "00126380"], None)
    assert d.calls == []


BAD_PIECE = ("corp_code는 정확히 8자리 숫자여야 합니다 (받음: '{}', 길이 {}). 6자리 종목코드(stock_code)를 받았다면 "
             "search_company로 corp_code를 먼저 확정하세요.")


@pytest.mark.parametrize("universe, message", [
    ("", "universe가 비어있습니다 (all/kospi/kosdaq 또는 corp_code 리스트)."),
    ("   ", "universe가 비어있습니다 (all/kospi/kosdaq 또는 corp_code 리스트)."),
    (None, "universe가 비어있습니다 (all/kospi/kosdaq 또는 corp_code 리스트)."),
    (" , ,, ", "universe 파싱 결과가 비었습니다: ' , ,, '."),
    ("KOSPI200", BAD_PIECE.format("KOSPI200", 8)),
    ("00126380 00164779", BAD_PIECE.format("00126380 00164779", 17)),
    ("00126380;005930", BAD_PIECE.format("00126380;005930", 15)),
    ("00126380,005930", BAD_PIECE.format("005930", 6)),
])
def test_resolve_universe_refusals(directory, universe, message):
    directory(LISTED)
    with pytest.raises(ValueError) as info:
        asyncio.run(e.resolve_universe(universe))
    assert str(info.value) == message


def test_directory_without_listed_companies(directory):
    directory([])
    for keyword in ("all", "kospi", "KOSDAQ"):
        with pytest.raises(ValueError, match=re.escape("corpCode.xml에서 상장사를 찾지 못했습니다 (캐시 손상?).")):
            asyncio.run(e.resolve_universe(keyword))
    assert asyncio.run(e.resolve_universe("00126380")) == (["00126380"], None)


# ---------------------------------------------------------------- amounts and receipts


@pytest.mark.parametrize("value, expected", [
    ("1,234,567", 1234567.0), ("-1,000", -1000.0), ("(1,000)", -1000.0), ("  42 ", 42.0),
    (" - 7 ", -7.0), ("1,234.5", 1234.5), (5, 5.0), ("1e3", 1000.0),
    (None, None), ("", None), ("-", None), ("—", None), ("N/A", None), ("1 000", None), ("()", None),
    # What is no finite amount is missing.
    ("Infinity", None), ("-inf", None), ("(inf)", None), ("nan", None), ("NaN", None), ("1e999", None),
    ("-1,000e400", None), (float("inf"), None), (float("nan"), None),
])
def test_parse_won(value, expected):
    got = e.parse_won(value)
    assert got == expected and (got is None or type(got) is float)


@pytest.mark.parametrize("s, expected", [
    ("20240315", "2024-03-15"), (" 20240315 ", "2024-03-15"), ("2024-03-15", "2024-03-15"),
    ("2024031", "2024031"), (None, ""), ("", ""),
])
def test_fmt_yyyymmdd(s, expected):
    assert e._fmt_yyyymmdd(s) == expected


@pytest.mark.parametrize("row, expected", [
    ({"rcept_no": "20250814000123"}, ("20250814000123", "2025-08-14")),
    ({"rcept_no": " 20250814000123 ", "rcept_dt": "20250901"}, ("20250814000123", "2025-09-01")),
    ({"rcept_no": "2025O814000123"}, ("2025O814000123", "")),
    ({"rcept_no": None, "rcept_dt": ""}, ("", "")),
    ({}, ("", "")),
])
def test_receipt_metadata(row, expected):
    assert e._receipt_metadata(row) == expected


# ---------------------------------------------------------------- account extraction

HALF, Q1, ANNUAL = REPLIES["half"], REPLIES["q1"], REPLIES["annual"]
T = 1_000_000_000_000


@pytest.mark.parametrize("rows, code, fs_div, reprt, expected", [
    # Half year, consolidated: cumulative pairs; the ni row spells its amounts (x), -x and "—".
    (HALF, "00126380", "CFS", "11012", {
        "corp_name": "삼성전자", "rcept_no": "20250814001234", "filing_date": "2025-08-14", "schema_v": 4,
        "rev_cur": 153706820000000.0, "rev_prev": 131755083000000.0,
        "rev_q_cur": 74068302000000.0, "rev_q_prev": 60005533000000.0,
        "op_cur": 11361000000000.0, "op_prev": 17050900000000.0,
        "op_q_cur": 4676000000000.0, "op_q_prev": 10443900000000.0,
        "ni_cur": -2000000000.0, "ni_prev": None, "ni_q_cur": -1234000000.0, "ni_q_prev": None,
        "basis": "cum"}),
    # The separate statements of the same reply: their own first row gives the receipt.
    (HALF, "00126380", "OFS", "11012", {
        "rcept_no": "20250814009999", "rev_cur": 3.0, "rev_prev": 4.0, "op_cur": 7.0, "ni_cur": None, "basis": "cum"}),
    (HALF, "00164779", "CFS", "11012", None),
    # Cumulative current without cumulative prior: prior stays None, three-month prior kept.
    (HALF, "00401731", "CFS", "11012", {
        "op_cur": -9000000.0, "op_prev": None, "op_q_cur": -5000000.0, "op_q_prev": 3000000.0,
        "rev_cur": 21000000.0, "rev_prev": None, "rev_q_prev": 8000000.0, "basis": "cum"}),
    (HALF, "00258801", "CFS", "11012", None),
    # Blanks around code and kind; 영업수익 comes first; receipt date from the receipt number.
    (HALF, "00113526", "CFS", "11012", {
        "corp_name": "은행지주", "filing_date": "2025-08-14", "rev_cur": 700.0, "rev_prev": 600.0,
        "op_cur": None, "op_prev": None, "ni_q_cur": None, "basis": "3m"}),
    # First quarter: the three-month prior stands in for the missing cumulative one.
    (Q1, "00126380", "CFS", "11013", {
        "rev_cur": 79140 * T / 1000, "rev_prev": 71915 * T / 1000, "ni_prev": 6755 * T / 1000,
        "op_cur": None, "basis": "cum"}),
    (Q1, "00164779", "CFS", "11013", {"rev_cur": 500.0, "rev_prev": 400.0, "op_cur": -50.0, "basis": "3m"}),
    (ANNUAL, "00126380", "CFS", "11011", {
        "filing_date": "2025-03-11", "rev_cur": 300870903000000.0, "ni_prev": 15487100000000.0, "basis": "annual"}),
    # Without a report code.
    (Q1, "00164779", "CFS", "", {"basis": "unknown"}),
    (Q1, "00126380", "CFS", "", {"rev_prev": None, "basis": "cum"}),
])
def test_extract_accounts(rows, code, fs_div, reprt, expected):
    acc = e.extract_accounts(rows, code, fs_div, reprt)
    if expected is None:
        assert acc is None
        return
    assert list(acc) == ACCOUNT_KEYS
    assert {k: acc[k] for k in expected} == expected


def test_extract_accounts_reads_the_reply_as_given():
    # The code argument is not stripped; a name with an inner blank is another name.
    assert e.extract_accounts(HALF, " 00113526", "CFS", "11012") is None
    assert e.extract_accounts([{"corp_code": "1", "fs_div": "CFS", "account_nm": "영업 이익", "thstrm_amount": "1"}],
                              "1", "CFS") is None
    assert e.extract_accounts([], "1", "CFS") is None


def test_chunk_extraction_equals_per_company_extraction():
    codes = ["00126380", "00164779", "00401731", "00258801", "00113526", "00999999"]
    for rows, reprt in ((HALF, "11012"), (Q1, "11013"), (ANNUAL, "11011")):
        for fs_div in ("CFS", "OFS"):
            one_by_one = {c: a for c in codes if (a := e.extract_accounts(rows, c, fs_div, reprt)) is not None}
            chunk = e._extract_chunk(rows, codes, fs_div, reprt)
            assert list(chunk.items()) == list(one_by_one.items())


@pytest.mark.parametrize("stored, current", [
    ({"rcept_no": "", "filing_date": "", "basis": "cum", "schema_v": 4}, True),
    ({"rcept_no": None, "filing_date": None, "basis": None, "schema_v": 5}, True),
    ({"rcept_no": "1", "filing_date": "", "basis": "cum", "schema_v": 3}, False),
    ({"rcept_no": "1", "filing_date": "", "schema_v": 4}, False),
    ({"rcept_no": "1", "filing_date": "", "basis": "cum"}, False),
    ({"rcept_no": "1", "filing_date": "", "basis": "cum", "schema_v": None}, False),
    (types.MappingProxyType({"rcept_no": "1", "filing_date": "", "basis": "3m", "schema_v": 4}), True),
    (None, False),
])
def test_has_current_schema(stored, current):
    assert e._has_current_schema(stored) is current


# ---------------------------------------------------------------- row metrics


@pytest.mark.parametrize("cur, prev, expected", [
    (120, 100, 20.0), (80, 100, -20.0), (0, 100, -100.0), (-20, -50, 60.0), (0, -10, 100.0),
    (-50, 50, -200.0), (50, -50, 200.0),
    (1, 0, None), (1, 0.0, None), (1, -0.0, None), (None, 1, None), (1, None, None),
    # Integers beyond 2**53 are exact, as in the host.
    (2**60 + 1, 2**60, 1 / 2**60 * 100),
    # A change that overflows is missing.
    (1e308, -1e308, None), (float("inf"), 1, None),
])
def test_yoy(cur, prev, expected):
    assert e._yoy(cur, prev) == expected


B = 1_000_000_000


@pytest.mark.parametrize("acc, expected", [
    ({"op_cur": 3 * B, "op_prev": -5 * B}, dict(note="영업 흑전", op_yoy=160.0)),
    ({"op_cur": 1, "op_prev": 0}, dict(note="영업 흑전", op_yoy=None)),
    ({"op_cur": 0, "op_prev": 0}, dict(note="-", op_yoy=None)),
    ({"op_cur": 0, "op_prev": 2 * B}, dict(note="영업 적전", op_yoy=-100.0)),
    ({"op_cur": -1 * B, "op_prev": -2 * B}, dict(note="-", op_yoy=50.0)),
    ({"op_cur": 5, "op_prev": None}, dict(note="-", op_yoy=None)),
    ({"ni_cur": -1, "ni_prev": 3}, dict(note="순익 적전", ni_yoy=-133.33333333333331)),
    ({"rev_cur": 0, "op_cur": 5}, dict(op_margin=None)),
    ({"op_cur": 5}, dict(op_margin=None)),
    ({"rev_cur": 200, "op_cur": -50}, dict(op_margin=-25.0)),
    ({"rev_cur": -100, "op_cur": 10}, dict(op_margin=-10.0)),
    ({"rev_cur": 150.0, "rev_prev": 100.0, "op_cur": 30.0}, dict(rev_yoy=50.0, op_margin=20.0)),
    ({"basis": "3m", "ni_cur": -10**15, "op_prev": -1, "op_cur": 1, "ni_prev": 5},
     dict(flagged=True, note="⚠3개월값, ⚠원본확인, 영업 흑전, 순익 적전", basis="3m")),
    ({"rev_cur": 999_999_999_999_999}, dict(flagged=False, note="-")),
    ({"rev_cur": 1.0, "rev_prev": 10.0**16}, dict(flagged=False)),
    ({"op_cur": -1e15}, dict(flagged=True, note="⚠원본확인")),
    ({"basis": "3M"}, dict(note="-", basis="3M")),
    ({"corp_name": "", "rcept_no": None, "filing_date": "2025-08-14", "basis": None},
     dict(corp_name="", rcept_no="", filing_date="2025-08-14", basis="")),
])
def test_compute_row(acc, expected):
    r = e.compute_row("00126380", acc)
    assert r.corp_code == "00126380" and r.stock_code == "" and (r.sector, r.product) == ("", "")
    assert {k: getattr(r, k) for k in expected} == expected


def test_compute_row_from_a_name_alone():
    assert e.compute_row(acc={"corp_name": "삼성전자"}, corp_code="00126380") == row(
        corp_code="00126380", corp_name="삼성전자")


# ---------------------------------------------------------------- ordering


@pytest.mark.parametrize("direction, expected", [("desc", [30, 10, -5, None]), ("asc", [-5, 10, 30, None])])
def test_sort_rows_missing_last(direction, expected):
    rows = [row(op_yoy=v) for v in (10, None, 30, -5)]
    given = list(rows)
    out = e.sort_rows(rows, "op_yoy", direction)
    assert [r.op_yoy for r in out] == expected
    assert rows == given and all(any(o is r for r in rows) for o in out)


@pytest.mark.parametrize("direction", ["desc", "asc"])
def test_sort_rows_ties_keep_given_order(direction):
    rows = [row(corp_code=c, rev=v) for c, v in
            (("a", None), ("b", 5.0), ("c", None), ("d", 5), ("e", 7.5), ("f", 5.0))]
    order = "".join(r.corp_code for r in e.sort_rows(rows, "rev", direction))
    assert order == ("ebdfac" if direction == "desc" else "bdfeac")


@pytest.mark.parametrize("sort_by, direction, message", [
    ("margin", "desc", "sort_by 'margin' 미지원. 사용 가능: rev_yoy, op_yoy, ni_yoy, op_margin, rev, op, ni."),
    ("OP_YOY", "DESC", "sort_by 'OP_YOY' 미지원. 사용 가능: rev_yoy, op_yoy, ni_yoy, op_margin, rev, op, ni."),
    ("op_yoy", "DESC", "direction은 desc 또는 asc여야 합니다 (받음: 'DESC')."),
    ("op_yoy", None, "direction은 desc 또는 asc여야 합니다 (받음: 'None')."),
])
def test_sort_rows_refusals(sort_by, direction, message):
    with pytest.raises(ValueError) as info:
        e.sort_rows([], sort_by, direction)
    assert str(info.value) == message


def test_sort_rows_empty():
    assert e.sort_rows([], "op_margin", "asc") == []


# ---------------------------------------------------------------- formatting


@pytest.mark.parametrize("value, text", [
    (None, "N/A"), (0, "0"), (0.0, "0"), (99_999_999, "99,999,999"), (100_000_000, "1억"),
    (123_456_789_012, "1,234억"), (10**12, "1조"), (1_234_567_890_123, "1조 2,345억"),
    (2_000_050_000_000, "2조"), (87_243 * 10**12, "87,243조"), (-150_000_000, "-1억"),
    (-1_234_567_890_123, "-1조 2,345억"), (1.9e12, "1조 9,000억"), (12_345.9, "12,345"), (-0.5, "-0"),
    # Beyond 2**53 an int stays exact: no rounding through a double.
    (10**24, "1,000,000,000,000조"),
    (10**24 + 3 * 10**8 + 5, "1,000,000,000,000조 3억"),
    (-(2**70), "-1,180,591,620조 7,174억"),
    (float("inf"), "N/A"), (float("-inf"), "N/A"), (float("nan"), "N/A"),
])
def test_fmt_won(value, text):
    assert e.fmt_won(value) == text


@pytest.mark.parametrize("value, text", [
    (None, "N/A"), (12.345, "+12.3%"), (-3.14, "-3.1%"), (0, "+0.0%"), (1234.5, "+1234.5%"),
    (-0.04, "-0.0%"), (0.25, "+0.2%"), (0.35, "+0.3%"), (2.675, "+2.7%"), (160000.0, "+160000.0%"),
    # -0.0 passes the sign test: one sign, never "+-".
    (-0.0, "+0.0%"),
    (float("inf"), "N/A"), (float("nan"), "N/A"),
])
def test_fmt_pct(value, text):
    assert e.fmt_pct(value) == text


@pytest.mark.parametrize("s, n, text", [
    (None, 28, "-"), ("", 28, "-"), (" \n \n ", 28, "-"), ("a|b|c", 28, "a/b/c"), ("줄\n바꿈", 28, "줄 바꿈"),
    ("ab cde", 5, "ab c…"), ("abcde", 5, "abcde"), ("반도체 메모리", 5, "반도체 …"), ("  x  ", 1, "x"),
])
def test_short(s, n, text):
    assert e._short(s, n) == text


THREE_MONTH = ". ⚠3개월값 {}건은 누적 미제출로 해당 분기(3개월) 금액이라 누적과 나란히 비교 불가"


@pytest.mark.parametrize("code, bases, text", [
    ("11011", [], "연간 기준"),
    ("11012", ["3m", "cum", "3m"], "상반기 누적 기준" + THREE_MONTH.format(2)),
    ("11013", ["3M", "cum"], "1분기 기준(3개월=누적)"),
    ("99999", ["3m"], "보고서 기준" + THREE_MONTH.format(1)),
    (11014, [], "보고서 기준"),
])
def test_basis_note(code, bases, text):
    assert e.basis_note(code, [row(basis=b) for b in bases]) == text
