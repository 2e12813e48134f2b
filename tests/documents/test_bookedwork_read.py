"""Backlog table layer of velquin._bookedwork: units and amounts, periods and
header rows, the balance-row value, table and row tests, balance readers, the
backlog series and its Markdown."""

import dataclasses
import math
import random
import re

import pytest

from velquin import _bookedwork as bw
from velquin import _gridwell
from velquin._gridwell import DocumentTable

from support.backlog_tables import dart_report


def T(rows=(), caption="", basis="", unit_hint="", intro=""):
    return DocumentTable(caption=caption, rows=[list(r) for r in rows], basis=basis, unit_hint=unit_hint, intro=intro)


def same(a, b):
    """Equal floats, sign of zero included (or both None)."""
    if a is None or b is None:
        return a is b
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---------------------------------------------------------------------------
# Records and keyword tables


def test_records_defaults_frozen_and_equality():
    s = bw.BookedworkSeries("수주잔고", "억원", [])
    assert (s.table_caption, s.unit_source, s.source_unit, s.basis) == ("", "declared", None, "")
    for rec, field in [(s, "metric"), (bw.BookedworkPoint("2023", 1.0), "value")]:
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(rec, field, "x")
    assert s.metric == "수주잔고"
    assert bw.BookedworkPoint(period="2023", value=1.0) == bw.BookedworkPoint("2023", 1.0)
    assert bw.BookedworkPoint("2023", 1.0) != bw.BookedworkPoint("2024", 1.0)
    snap = bw.BacklogSnapshot(point=bw.BookedworkPoint("2023", 1.0), tables=[], warnings=[], max_single_detail=1.0)
    assert (snap.anomalous, snap.unit_unknown, snap.value_unit, snap.unit_source, snap.basis, snap.method) == (
        False, False, "억원", "declared", "", "")


def test_keyword_tables():
    assert bw.DocumentTable is DocumentTable
    assert bw.BACKLOG_KEYWORDS == ("수주잔고", "수주잔액", "계약잔액", "계약잔고", "남은 수행의무")
    assert bw.ENDING_BALANCE_KEYWORDS == ("기말계약잔액", "기말공사계약잔액", "기말공사 계약잔액", "기말잔액")
    assert bw._TOTAL_LABELS == frozenset({"합계", "총계", "계", "소계"})
    assert bw._HEADER_SEARCH_DEPTH == 6
    assert len(bw._FOREIGN_UNITS) == 11 and bw._FOREIGN_UNITS[0] == ("백만달러", "백만달러")
    assert len(bw._BARE_UNIT_TOKENS) == 13 and "천US$" not in bw._BARE_UNIT_TOKENS
    assert isinstance(bw._PERIOD_RE, re.Pattern) and bw._PERIOD_RE.flags == re.UNICODE
    names = [k for k in vars(bw) if k == k.upper() and k.strip("_")]
    assert names == [
        "BACKLOG_KEYWORDS", "_DETAIL_HEADER_WORDS", "ENDING_BALANCE_KEYWORDS", "_ASSUMED_UNIT_WARNING",
        "_TOTAL_LABELS", "_PLAIN_NUMBER_RE", "_PAREN_NUMBER_RE", "_IDENTITY_MIN_VALUE", "_TOTAL_REF_RE",
        "_MAX_TOTAL_ROWS_TO_COMBINE", "_ROLLFORWARD_STAGE_WORDS", "_ENDING_COLUMN_KEYWORDS",
        "_PARTIAL_SCOPE_MARKERS", "_ROLLFORWARD_NOISE", "_OPENING_BALANCE_KEYWORDS", "_PERIOD_HEADER_WORDS",
        "_METRIC_HEADER_WORDS", "_HEADER_SEARCH_DEPTH", "_PERIOD_RE", "_NUMBER_RE", "_FOREIGN_UNITS",
        "_UNIT_CONTEXT_RE", "_BARE_UNIT_TOKENS", "_COMPOUND_AMOUNT_RE", "_COMPOUND_PART_RE",
    ]
    records = [k for k in vars(bw) if k in ("BookedworkPoint", "BacklogSnapshot", "BookedworkSeries")]
    assert records == ["BookedworkPoint", "BacklogSnapshot", "BookedworkSeries"]
    # the fifth word needs its space: a space-free table text never names it
    assert not bw._table_has_backlog_context(T([["남은수행의무", "1"]]))


# ---------------------------------------------------------------------------
# Units


@pytest.mark.parametrize(
    "table, unit",
    [
        (T([["A", "1"]], caption="수주현황 (단위 : 백만원)", unit_hint="(단위: 천원)"), "백만원"),
        (T([["(단위: 천원)"], ["A", "1"]], caption="수주현황"), "천원"),
        (T([["구분", "(USD)"]]), "달러"),
        (T([["구분", "(천US$)"]]), None),
        (T([["구분", "(천USD)"]]), "천달러"),
        (T([["a"], ["b"], ["c"], ["(단위: 천원)"]]), None),
        (T([["a"], ["b"], ["c"], ["(단위: 천원)"]], unit_hint="(단위 : 원)"), "원"),
        (T([["(단위", ": 천원)"]]), "천원"),
        (T([["고객 원가", "1"]], caption="수주 현황"), None),  # a word holding 원 is no declaration
    ],
)
def test_table_unit(table, unit):
    assert bw._table_unit(table) == unit


@pytest.mark.parametrize(
    "text, unit",
    [
        ("(단위: 조원)", "원"),
        ("(단위: 십억원)", "억원"),
        ("단위: USD 천", "달러"),
        ("(단위: 백만원, USD)", "달러"),
        ("단위별 원가", "원"),
        ("(단위 : 천만원)", "원"),
        ("(단위", None),
        ("[USD]", "달러"),
        ("(백만원)", "백만원"),
        ("", None),
        (None, None),
        ("단위:" + "가" * 24 + "원", None),  # the window holds 24 characters
        ("단위:" + "가" * 23 + "원", "원"),
        ("(단위: 억원) 단위 원", "억원"),
    ],
)
def test_unit_from_text(text, unit):
    assert bw._unit_from_text(text) == unit


def test_foreign_units_and_warning():
    assert [bw._is_foreign_unit(u) for u in (None, "USD", "달러", "천달러", "백만달러", "백만원")] == [
        False, False, True, True, True, False]
    assert bw._foreign_unit_warning("천달러") == (
        "외화 표(천달러)입니다. 원화로 환산하지 않고 원문 단위 그대로 보고합니다 - 억원과 나란히 놓고 비교하면 안 됩니다.")
    assert bw._match_unit("백만원,주") == "백만원" and bw._match_unit("원|USD") == "달러"


# ---------------------------------------------------------------------------
# Amounts


@pytest.mark.parametrize(
    "value, unit, expected",
    [
        ("1,234", None, 1234.0),
        ("1,234", "백만원", 12.34),
        ("1,234", "천원", 0.01234),
        ("1,234", "원", 0.00001234),
        ("1,234", "억원", 1234.0),
        ("1,234", "백만달러", 1234.0),
        ("1,234백만원", "원", 12.34),
        ("1조 2,345억원", None, 12345.0),
        ("약 1조 2,345억", None, 12345.0),
        ("1조원", None, 10000.0),
        ("1.5조", None, 15000.0),
        ("-1조2,345억", None, -10000.0),
        ("3조5천억원", None, 30000.0),
        ("1,234(조정)", None, 12340000.0),
        ("1,234*", None, 1234.0),
        ("(1,234)", None, 1234.0),
        ("△1,234", None, 1234.0),
        ("-1,234", "백만원", -12.34),
        ("4,100억원", None, 4100.0),
        ("1,234천원", None, 0.01234),
        ("  12 345 ", None, 12345.0),
        ("١٢٣", None, 123.0),
        ("-0", None, -0.0),
        ("1" * 400, None, math.inf),
    ],
)
def test_amount_to_eok(value, unit, expected):
    assert same(bw._amount_to_eok(value, default_unit=unit), expected)


@pytest.mark.parametrize(
    "value, message",
    [
        ("", "empty amount"),
        ("  ", "empty amount"),
        ("-", "empty amount"),
        ("데이터없음", "empty amount"),
        ("해당 사항 없음", "empty amount"),
        ("합계", "amount not found"),
        ("*", "amount not found"),
        ("12(주3)", "numeric footnote or label"),
        ("2024년", "numeric footnote or label"),
        ("100USD", "numeric footnote or label"),
        ("제12기", "numeric footnote or label"),
    ],
)
def test_amount_to_eok_refusals(value, message):
    with pytest.raises(ValueError) as info:
        bw._amount_to_eok(value)
    assert str(info.value) == message and type(info.value) is ValueError


def test_amount_keyword_only_and_numeric_test():
    with pytest.raises(TypeError):
        bw._amount_to_eok("1", "백만원")
    assert bw._looks_numeric("2024") and not bw._looks_numeric("2024년")
    assert bw._compound_amount("1조2,345억") == 12345.0
    assert bw._compound_amount("4,100억원") is None


@pytest.mark.parametrize(
    "cell, expected",
    [
        ("(1,234)", -1234.0),
        ("-1,234.5", -1234.5),
        ("1 234", 1234.0),
        (" 55 ", 55.0),
        ("(0)", -0.0),
        ("1,2345", None),
        ("12,34", None),
        ("△1,234", None),
        ("1,234원", None),
        ("+5", None),
        ("1,234*", None),
        ("2023-12-31", None),
        ("", None),
        (None, None),
        ("(-5)", None),
    ],
)
def test_plain_number(cell, expected):
    assert same(bw._plain_number(cell), expected)


def test_row_has_inline_unit():
    assert not bw._row_has_inline_unit(["수주잔고", "1,234"])
    assert bw._row_has_inline_unit(["수주잔고", "1,234억"])
    assert bw._row_has_inline_unit(["원재료", "1"])  # containment is literal


@pytest.mark.parametrize(
    "value, text",
    [
        (12345.0, "12,345"),
        (1234.56, "1,234.6"),
        (2.96, "3.0"),
        (-5.0, "-5"),
        (0.25, "0.2"),  # ties to even on the exact value
        (0.35, "0.3"),  # 0.35 is stored slightly below
        (1e20, "100,000,000,000,000,000,000"),
        (-0.0, "0"),
        (48000.0, "48,000"),
        (math.inf, "inf"),
        (math.nan, "nan"),
    ],
)
def test_format_value(value, text):
    assert bw._format_value(value) == text


# ---------------------------------------------------------------------------
# Periods and header rows


@pytest.mark.parametrize(
    "label, period",
    [
        ("2023", "2023"),
        ("2023.12.31", "2023.12"),
        ("20231231", "2023.12"),
        ("2023/12", "2023.12"),
        ("2023년12월", "2023.12"),
        ("(2023.12.31 현재)", "2023.12"),
        ("2023-06", "2023.06"),
        ("202301", "2023.01"),
        ("FY2023", "2023"),
        ("2023년 12월", "2023"),
        ("2023/6", "2023"),
        ("2023.6", "2023"),
        ("2023.13", "2023"),
        ("2023.00", "2023"),
        ("20230", "2023"),
        ("2019~2020.06", "2019"),
        ("제55기", None),
        ("당기", None),
        ("1999", None),
        ("2100", None),
        ("제20기", None),
        ("1,202,312", None),
        ("20345", "2034"),
        ("12023", "2023"),
        ("20٢٣.06", "20٢٣.06"),
    ],
)
def test_normalize_period(label, period):
    assert bw._normalize_period(label) == period


@pytest.mark.parametrize(
    "row, expected",
    [
        (["구분", "2023", "2022"], True),
        (["합계", "-", "-"], True),
        (["A", "2023.12"], True),
        (["(단위: 억원)"], True),
        ([], True),
        (["수주잔고", "1,234", ""], False),
        (["A", "(5)"], False),
        (["A", "12.5"], False),
        (["55", "B"], True),  # the first cell is never examined
    ],
)
def test_is_label_row(row, expected):
    assert bw._is_label_row(row) is expected


@pytest.mark.parametrize(
    "header, expected",
    [
        (["구분", "2023", "2022"], True),
        (["구분", "2023", "비고"], False),
        (["구분", "2023", "2022", "비고"], True),
        (["구분", "2023", "", ""], True),
        (["구분", "", ""], False),
        (["구분"], False),
        (["구분", "당기", "전기"], False),
        # fiscal-period ordinals: marked, or falling by one
        (["구분", "제 55(당)기", "제 54(전)기"], True),
        (["구분", "제55기", "제54기", "제53기"], True),
        (["구분", "제1기", "제2기"], False),
        (["구분", "제55기", "제53기"], False),
        (["구분", "제55기"], False),
    ],
)
def test_is_period_axis(header, expected):
    assert bw._is_period_axis(header) is expected


# One ordinal alone is a period when it carries a mark or names the part of the
# fiscal year that its column covers.
@pytest.mark.parametrize(
    "cell, period",
    [
        ("제56기 3분기", True),
        ("제56기 1분기", True),
        ("제 56 기 반기", True),
        ("제31기 연간", True),
        ("제31기연간", True),
        ("제55기 누적", True),
        ("제56기 3분기 3개월", True),
        ("제56기 3분기 누적", True),
        ("제56기\n3분기말", True),
        ("제55기말", True),
        ("제 55 기 말", True),
        ("제55(당)기 말", True),
        ("제56기 당분기", True),
        ("제55기 전분기", True),
        ("제56기 당반기말", True),
        ("제56(당)기 3분기", True),
        ("제56기 3분기(당기)", True),
        ("제56기 (3분기)", True),
        ("제56기 3분기 （누적）", True),
        ("제５６기 ３분기", True),
        ("제 55(당)기", True),
        ("제55기(당기)", True),
        ("제 56(당)기 당분기", True),  # the same mark twice
        ("제55기", False),
        ("제56(당)기 전분기", False),  # two marks
        ("제56기 분기", False),
        ("제56기 3분", False),
        ("제56기 3개", False),
        ("제56기 반", False),
        ("제56기 3분기 감사", False),
        ("제56기3분기결산감사", False),
        ("제56기 3분기)", False),
        ("제56기 (3분기", False),
        ("제56기 ()", False),
        ("제 55 기초", False),
        ("제1회 연간", False),
        ("56기 3분기", False),
        ("제56기 3분기" + " " * 40, False),  # past the length of an ordinal cell
    ],
)
def test_ordinal_with_a_part_of_the_year_is_a_period(cell, period):
    assert bw._is_period_axis(["구분", cell]) is period


def test_nearest_period_header():
    head = ["구분", "2023", "2022"]
    rows = [["(단위: 억원)"], head, ["수주잔고", "1", "2"]]
    assert bw._nearest_period_header(rows, before=2) is rows[1]
    assert bw._nearest_period_header([["x"], ["구분", "당기", "전기"], ["수주잔고", "1", "2"]], before=2) is None
    assert bw._nearest_period_header([head, ["계약", "", ""], ["수주잔고", "1", "2"]], before=2) is None
    six = [head] + [["A", "1", "2"]] * 5 + [["수주잔고", "1", "2"]]
    assert bw._nearest_period_header(six, before=6) is six[0]
    seven = [head] + [["A", "1", "2"]] * 6 + [["수주잔고", "1", "2"]]
    assert bw._nearest_period_header(seven, before=7) is None
    # one-cell lines between header and value row do not end the search
    assert bw._nearest_period_header([head, ["(단위: 억원)"], ["수주잔고", "1", "2"]], before=2) is not None
    ordinals = [["구분", "제 55(당)기", "제 54(전)기"], ["수주잔고", "1", "2"]]
    assert bw._nearest_period_header(ordinals, before=1) is ordinals[0]
    assert bw._nearest_period_header([["구분", "제1기", "제2기"], ["수주잔고", "1", "2"]], before=1) is None
    assert bw._nearest_period_header(rows, before=0) is None
    assert bw._nearest_period_header(rows, before=-3) is None
    assert bw._nearest_period_header(rows, before=10**30) is None
    with pytest.raises(TypeError):
        bw._nearest_period_header(rows, 2)


def test_nearest_header():
    rows = [["구분", "당기", "전기"], ["A", "1", "2"], ["수주잔고", "3", "4"]]
    assert bw._nearest_header(rows, before=2) is rows[0]
    found = bw._nearest_header_with_index(rows, before=2)
    assert found[0] is rows[0] and found[1] == 0
    for first in (["항목", "당기", "전기"], ["남은 수행의무", "당기", "전기"]):
        other = [first] + rows[1:]
        assert bw._nearest_header(other, before=2) is None
        assert bw._nearest_header_with_index(other, before=2) == (None, None)
    far = [["구분", "a"]] + [["A", "1"]] * 19 + [["수주잔고", "5"]]
    assert bw._nearest_header(far, before=20) is far[0]
    titled = [["수주잔고 현황", "", ""], ["항목", "2023", "2022"], ["A", "1", "2"]]
    assert bw._nearest_header(titled, before=2) is titled[0]
    # a value row that names the backlog is no header
    assert bw._nearest_header([["구분", "합계"], ["기초계약잔액", "100"], ["A", "1"]], before=2)[0] == "구분"


@pytest.mark.parametrize(
    "header, index",
    [
        (["구분", "전기", "당기"], 2),
        (["구분", "당기말", "전기말"], 1),
        (["구분", "당반기말", "전기말"], 1),
        (["구분", "당 기", "전기"], 1),
        (["당기", "전기"], 1),
        (["구분", "2022", "2023"], 2),
        (["구분", "2023.12", "2023"], 1),
        (["구분", "2023", "2023"], 2),
        (["구분", "2023년 12월", "2023년 6월"], 1),
        (["구분", "제55기 당기", "2024"], 1),
        (["구분", "제 54(전)기", "제 55(당)기"], 2),
        (["구분", "제53기 전전기", "제54기 전기", "제55기 당"], 3),
        (["구분", "제54기(전)", "제55기"], 2),  # marked, none 당: the highest
        (["구분", "제 55 기", "제 54 기"], 1),
        (["구분", "제1기", "제2기"], 1),  # rising: no period axis, as before
        # ordinals with a part of the year: the one marked 당, else the highest, the leftmost among equals
        (["구분", "제55기", "제56기 3분기"], 2),
        (["구분", "제 55 기 반기", "제 56 기 반기", "제 55 기"], 2),
        (["구분", "제55(전)기", "제56(당)기 3분기"], 2),
        (["구분", "제54기 누적", "제55기 누적"], 2),
        (["구분", "제29기 연간", "제31기 연간", "제30기 연간"], 2),
        (["구분", "제56기 3분기 3개월", "제56기 3분기 누적", "제55기 3분기 3개월"], 1),
        (["구분", "제54기말", "제55기말"], 2),
        # of one ordinal, the latest period: 3분기 after 반기 after 1분기, 연간 and 말 last;
        # 3개월 and 누적 of one quarter are one period
        (["구분", "제56기 1분기", "제56기 2분기", "제56기 3분기"], 3),
        (["구분", "제56기 반기", "제56기 3분기"], 2),
        (["구분", "제56기 3분기", "제56기 연간"], 2),
        (["구분", "제55기 3분기", "제55기말", "제55기 반기"], 2),
        (["구분", "제56기 3분기 누적", "제56기 3분기 3개월"], 1),
        (["구분", "제56기 당반기", "제56기 1분기"], 1),
        # the one marked 당 wherever it stands, not the highest or the latest
        (["구분", "제57기", "제56(당)기", "제55기"], 2),
        (["구분", "제56기 3분기", "제56(당)기 반기"], 2),
        (["구분", "제56기 3분기", "제56기 반기(당기)"], 2),
        # a period word as a word of its own
        (["구분", "해당기간", "당기"], 2),
        # a change or rate column is never the current period
        (["구분", "당기 증감", "당기", "전기"], 2),
        (["구분", "2023", "2024", "증감률(2024/2023)"], 2),
        (["구분", "비중(당기)", "당기", "전기"], 2),
        # a month of one digit after its year is read to the month
        (["구분", "2024년 9월말", "2024년 6월말", "2023년 12월말"], 1),
        (["구분", "금액"], 1),
        (["구분"], None),
        ([], None),
    ],
)
def test_current_period_index(header, index):
    assert bw._current_period_index(header) == index


@pytest.mark.parametrize(
    "header, kind",
    [
        (["구분", "제 55(당)기", "제 54(전)기", "제 53(전전)기"], "period"),
        (["구분", "제55기", "제54기"], "period"),
        (["구분", "제55기(당기)", "제54기"], "period"),
        (["구분", "제55（당）기", "제５４기"], "period"),
        (["구분", "제1기", "제2기"], "segment"),
        (["구분", "제55기", "제53기"], "segment"),
        (["구분", "제55기", "제54기", "비율"], "period"),  # a rate column does not decide the axis
        (["구분", "조선", "해양", "플랜트"], "segment"),
        (["구분", "제56기 3분기", "제55기"], "period"),
        (["구분", "제56기 1분기", "제55기 1분기"], "period"),
        (["구분", "제 56 기 반기", "제 55 기 반기", "제 55 기"], "period"),
        (["구분", "제56(당)기 3분기", "제55(전)기"], "period"),
        (["구분", "제31기 연간", "제30기 연간", "제29기 연간"], "period"),
        (["구분", "제55기 누적", "제54기 누적"], "period"),
        (["구분", "제1기", "제2기", "제3기"], "segment"),
        # a change and its rate beside the periods take no part in the axis
        (["구 분", "제55기", "제54기", "증 감", "증감률"], "period"),
        (["구분", "제55기 수주잔고", "제54기 수주잔고"], None),
        # a period word counts as a word of the cell, not as the start of a longer word
        (["구분", "전기차", "전기설비"], "segment"),
        (["구분", "기초소재", "기말"], "segment"),
        (["구분", "조선 당분기", "해양 당분기"], "segment"),  # lines of one period
        (["구분", "당분기 3개월", "당분기 누적"], "period"),
        (["구분", "당기말 (2024년)", "당기"], "period"),
        (["구분", "당 기", "전 기"], "period"),
        (["구분", "전전기말", "직전기"], "period"),
        (["구분", "3분기말", "반기말", "전기말"], "period"),
        (["구분", "전년도", "당해연도"], "period"),
    ],
)
def test_header_axis_kind_of_ordinals(header, kind):
    assert bw._header_axis_kind(header) == kind


# A column headed by a change, a rate or a share takes no part in the axis: beside
# 당기 the header is a period axis, where any other column makes it a segment axis.
# The word is the cell's own last word, perhaps after a period or before a unit or a
# note; inside a longer word it names a line.
@pytest.mark.parametrize(
    "cell, rate",
    [
        ("증감률(%)", True),
        ("증감률", True),
        ("증 감 율", True),
        ("비율", True),
        ("구성비율", True),
        ("비중(%)", True),
        ("매출 비중", True),
        ("시장점유율", True),
        ("구성비 (%)", True),
        ("구성비( % )", True),
        ("구성비（％）", True),
        ("구성비 %", True),
        ("%", True),
        ("증감", True),
        ("증 감", True),
        ("증감액", True),
        ("당기 증감", True),
        ("차이", True),
        ("변동", True),
        ("전년대비", True),
        ("전기 대비", True),
        ("전년동기대비", True),
        ("전분기대비", True),
        ("전분기 대비 (억원)", True),
        ("증감 (억원)", True),
        ("증감 억원", True),
        ("성장률", True),
        ("증가율", True),
        ("변동률 (%p)", True),
        ("구성비", True),
        ("당기 비중", True),
        ("비중 당기", True),
        ("YoY", True),
        ("yoy (%)", True),
        ("QoQ", True),
        ("전기비", True),
        ("전년비", True),
        ("증가(감소)", True),
        ("증가(감소)액", True),
        ("증(감)", True),
        ("(증감)", True),
        ("증감 주1)", True),
        ("증감분", True),
        ("차액", True),
        ("공정률", True),  # (guard) rate words other than these stay rates
        ("해외", False),
        # a rate is named by a rate word, not by any word ending in 율 or 률
        ("에너지효율", False),
        ("고효율", False),
        ("법률", False),
        ("비율연동계약", False),
        ("고비중사업", False),
        ("차이나", False),
        ("변동금리부", False),
        ("(단위: %)", False),
        ("% 외", False),
        ("(%p)", False),
        # a word for a ratio names a rate, an exchange rate among them; a word that
        # names equipment, its maintenance or security is a line whatever its last syllable
        ("변화율", True),
        ("회전율", True),
        ("재고회전율", True),
        ("이행률", True),
        ("환율", True),
        ("적용환율", True),
        ("기말환율(원/USD)", True),
        ("이자율", True),
        ("(주)한율 비중", True),
        ("㈜한율지분율", True),
        ("(주)한율회전율", True),
        ("산업설비", False),
        ("반도체장비", False),
        ("항공정비", False),
        ("보안경비", False),
        ("규율", False),
        ("자율", False),
        # a note after the word, in brackets or not, is read past ('증감률(주1)'); a bare (주)
        # set apart from the word marks a company's name
        ("증감률(주1)", True),
        ("증감률(주)", True),
        ("비중(주1)", True),
        ("구성비 (주1)", True),
        ("적용환율(주)", True),
        ("이익률（주2）", True),
        ("증감률[주1]", True),
        ("증감률 (주 1)", True),
        ("한율 (주)", False),
        # any other word ending as ratios do is read by the table's figures, alone as a line:
        # comparisons, shares and one-syllable ratios the lists do not hold, names marked as a
        # company's or not, other words ending in 환율, 에너지효율 after another word
        ("대비", False),
        ("전년동월비", False),
        ("점유비", False),
        ("세율", False),
        ("수율", False),
        ("수주비", False),
        ("공사비", False),
        ("(주)한율", False),
        ("(주)세율", False),
        ("(주) 세율", False),
        ("（주）세율", False),
        ("주식회사 한율", False),
        ("(유)예율", False),
        ("다이율(주)", False),
        ("(주)대환율", False),
        ("(주)회전율", False),
        ("㈜환율", False),
        ("경비(비율)", False),
        ("장비(대)", False),
        ("전년비 경비", False),
        ("에너지효율(등급)", False),
        ("㈶대환율", False),
        ("대환율", False),
        ("평균 에너지효율", False),
        ("한율", False),
        ("하이율", False),
        ("투자율", False),
        ("투자율(주)", False),
        ("기업법률", False),
        ("재난대비", False),
        ("고효율", False),
    ],
)
def test_change_or_rate_column_does_not_decide_the_axis(cell, rate):
    assert bw._header_axis_kind(["구분", "당기", cell]) == ("period" if rate else "segment")
    assert bw._header_axis_kind(["구분", cell]) == (None if rate else "segment")


# ---------------------------------------------------------------------------
# Balance-row value


def value(rows, unit="억원"):
    return bw._balance_value_from_row(rows, len(rows) - 1, default_unit=unit)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([["A", "1"], ["수주잔고", "1"]], None),  # no header
        ([["구분", "국내", "해외", "합계"], ["수주잔고", "100", "200", "300"]], 300.0),
        ([["구분", "기말잔액", "수주잔고"], ["기말", "1", "2"]], 2.0),
        ([["구분", "기말계약잔액", "수주잔액"], ["기말", "1", "2"]], 2.0),
        ([["구분", "당기말 계약잔액", "비고"], ["기말", "7", "x"]], 7.0),
        ([["구분", "수주잔고"], ["합계"]], None),
        ([["수주잔고", "당기", "전기"], ["기말", "5", "4"]], 5.0),
        ([["구분", "계약잔액"], ["기말", "1,234"]], 1234.0),
        ([["구분", "계약잔액"], ["기말", "1,234", "9"]], None),
        ([["구분", "수주잔고", ""], ["", "수량", "금액"], ["기말", "10", "1,000"]], 1000.0),
        ([["구분", "수주잔고", "", ""], ["", "수량", "", "금액"], ["기말", "10", "1,000", "9"]], 10.0),
        ([["구분", "수주잔고", ""], ["", "수 량", "금 액"], ["기말", "10", "1,000"]], 1000.0),  # spaced out
        ([["구분", "수주잔고", ""], ["", "수량", "금액"], ["기말", "10"]], None),
        ([["구분", "당기말", "전기말"], ["합계", "3", "4"]], 3.0),
        ([["구분", "당기말", "전기말"], ["합계", "-", "4"]], None),
        ([["구분", "전기말", "당기말"], ["합계", "3"]], None),
        ([["구분", "당기", "비율"], ["A", "1.5", "2"]], 1.5),  # the rate column is not summed
        ([["구분", "조선", "해양", "비중(%)"], ["수주잔고", "1", "2", "25.0"]], 3.0),
        ([["구분", "조선", "증감률", "해양"], ["수주잔고", "1", "25.0", "2"]], 3.0),
        ([["구분", "2024년", "2023년", "증감률(%)"], ["수주잔고", "1", "2", "25.0"]], 1.0),
        ([["구분", "국내", "비중"], ["수주잔고", "1", "50", "2"]], 3.0),  # cells past the header still count
        ([["구분", "비중(%)"], ["수주잔고", "25.0"]], None),
        ([["구분", "2024년", "2023년", "증감", "증감률(%)"], ["수주잔고", "15", "12", "3", "25.0"]], 15.0),
        ([["구분", "조선", "해양", "증감"], ["수주잔고", "15", "12", "3"]], 27.0),  # a change is never summed
        ([["구분", "기초", "증감", "기말"], ["A", "1", "2", "3"]], None),  # a stage of a roll-forward
        ([["구분", "전기차", "전기설비"], ["수주잔고", "15", "12"]], 27.0),
        ([["구분", "조선 당분기", "해양 당분기"], ["수주잔고", "15", "12"]], 27.0),
        # a header of two rows, the label cell spanning both: read as one
        ([["구분", "제56기", "제55기"], ["구분", "3분기", "연간"], ["수주잔고", "15", "12"]], 15.0),
        ([["구분", "제56기", "제55기"], ["구분", "3분기", "제55기"], ["수주잔고", "15", "12"]], 15.0),  # 제55기 spans both
        ([["구분", "국내", "해외"], ["구분", "3분기", "연간"], ["수주잔고", "15", "12"]], 27.0),  # no periods above
        ([["구분", "기초", "증감", "대체", "기말"], ["A", "1", "2", "3", "4"]], None),
        ([["구분", "기초", "기말"], ["A", "1", "2"]], 1.0),  # all periods: period axis first
        ([["구분", "수주총액", "기납품액", "잔여"], ["A", "3", "1", "2"]], None),
        ([["구분", "당기 수주잔고"], ["A"]], None),
        ([["구분", " ", "당기"], ["A", "1", "2"]], 2.0),
        ([["구분", "", " "], ["A", "1", "2"]], None),
        ([["구분", "국내", "해외"], ["수주잔고", "1,234.5", ""]], 1234.5),
        ([["구분", "국내", "해외"], ["수주잔고", "1.23456789", "x"]], 1.234568),
        ([["구분", "국내"], ["수주잔고", "1", "2"]], 3.0),  # cells past the header count
        ([["구분", "국내", "해외"], ["수주잔고", "x", "-"]], None),
        ([["구분", "국내", "해외"], ["수주잔고", "(5)", "1"]], 6.0),  # the sum reads (5) as 5
        ([["구분", "국내", "해외"], ["수주잔고", "0", "0"]], 0.0),
        ([["구분", "국내", "해외", "2023"], ["수주잔고", "1", "2", "3"]], None),  # a number header
    ],
)
def test_balance_value_from_row(rows, expected):
    assert same(value(rows), expected)


def test_balance_value_details():
    rows = [["구분", "합계"], ["수주잔고", "1.23456789"]]
    assert value(rows) == 1.23456789  # a named column is not rounded
    rows = [["구분", "국내", "해외"], ["수주잔고", "0.1", "0.2"]]
    assert value(rows) == round(sum([0.1, 0.2]), 6)
    assert value([["구분", "국내"], ["수주잔고", "1,000"]], unit="백만원") == 10.0
    with pytest.raises(IndexError):
        bw._balance_value_from_row(rows, 5, default_unit=None)
    assert bw._balance_value_from_row(rows, -1, default_unit=None) is None
    with pytest.raises(TypeError):
        bw._balance_value_from_row(rows, 1)


def test_value_column_helpers():
    assert bw._preferred_value_index(["구분", "국내", "합계"], ["a", "1", "2"]) == 2
    # position 0 is never a total column, but the keyword scan ("합계" first) takes it
    assert bw._preferred_value_index(["합계", "국내"], ["a", "1"]) == 0
    assert bw._preferred_value_index(["계", "국내"], ["a", "1", "2"]) is None
    assert bw._preferred_value_index(["수주잔고", "당기"], ["a", "1", "2"]) == 0
    assert bw._preferred_value_index(["구분", "총계(E=C+D)"], ["a", "1"]) == 1
    rows = [["구분", "수주잔고", ""], ["", "수량", "금액"], ["기말", "10", "1,000"]]
    assert bw._amount_column(rows, 0, 1) == 2
    assert bw._amount_column(rows, None, 1) == 1
    assert bw._amount_column(rows, 2, 1) == 1
    assert [bw._header_axis_kind(h) for h in (["구분", "당기", "전기"], ["구분", "국내", "해외"], ["구분", "금액"])] == [
        "period", "segment", None]


# ---------------------------------------------------------------------------
# Index arguments of any size: the Python expressions the functions implement,
# with indexes beyond the machine's integer range (slices clamp, rows[i] raises)


INDEXES = [0, 1, 2, 3, 4, -1, -3, -4, 2**63 - 2, 2**63 - 1, 2**63, 2**64, 10**30, -2**63, -2**63 - 1, -10**30]
HEADER_WORDS = ("구분", "합계") + bw.BACKLOG_KEYWORDS


def outcome(fn, *args, **kw):
    try:
        return fn(*args, **kw)
    except Exception as e:
        return type(e)


def ref_amount_column(rows, header_index, index):
    if header_index is None or header_index + 1 >= len(rows):
        return index
    sub = rows[header_index + 1]
    if not bw._is_label_row(sub) or "금액" not in "".join(sub).replace(" ", ""):
        return index
    for at in (index, index + 1):
        if at < len(sub) and sub[at].replace(" ", "") == "금액":
            return at
    return index


def ref_nearest_period_header(rows, before):
    for row in reversed(rows[max(before - bw._HEADER_SEARCH_DEPTH, 0):max(before, 0)]):
        if len(row) >= 2 and bw._is_label_row(row):
            return row if bw._is_period_axis(row) else None
    return None


def ref_nearest_header_with_index(rows, before):
    for i in reversed(range(len(rows))[:max(before, 0)]):
        if bw._is_label_row(rows[i]) and any(w in "".join(rows[i]).replace(" ", "") for w in HEADER_WORDS):
            return rows[i], i
    return None, None


def ref_row_reader(answers, none):
    """rows[row_index] is read first; a negative position has no header above it."""
    return lambda rows, i: (rows[i], none if i < 0 else answers[i])[1]


AMOUNT_ROWS = [
    [["구분", "수주잔고", ""], ["", "수량", "금액"], ["기말", "10", "1,000"]],
    [["구분", "수주잔고", "금액"], ["", "금액", "수량"], ["기말", "10", "1,000"]],
]


@pytest.mark.parametrize("rows", AMOUNT_ROWS)
@pytest.mark.parametrize("header_index", INDEXES + [None])
def test_amount_column_indexes(rows, header_index):
    for index in INDEXES + [None]:  # index is read only when the sub-row names an amount
        expected = outcome(ref_amount_column, rows, header_index, index)
        assert outcome(bw._amount_column, rows, header_index, index) == expected, index


@pytest.mark.parametrize("before", INDEXES)
def test_header_searches_indexes(before):
    rows = [["구분", "2023", "2022"], ["수주잔고", "1", "2"], ["(단위: 억원)"], ["합계", "3", "4"]]
    assert outcome(bw._nearest_period_header, rows, before=before) == ref_nearest_period_header(rows, before)
    found = ref_nearest_header_with_index(rows, before)
    assert outcome(bw._nearest_header_with_index, rows, before=before) == found
    assert outcome(bw._nearest_header, rows, before=before) == found[0]


@pytest.mark.parametrize("row_index", INDEXES)
def test_row_readers_indexes(row_index):
    rows = [["구분", "수주잔고"], ["A", "5"], ["B", "x"]]
    balance = ref_row_reader([None, 5.0, None], None)
    backlog_row = ref_row_reader([False, True, False], False)
    assert outcome(bw._balance_value_from_row, rows, row_index, default_unit=None) == outcome(
        balance, rows, row_index)
    assert outcome(bw._is_header_backlog_value_row, rows, row_index) == outcome(backlog_row, rows, row_index)


# ---------------------------------------------------------------------------
# Table and row tests


@pytest.mark.parametrize(
    "table, expected",
    [
        (T([], caption="수주잔고 현황"), True),
        (T([["구분", "수주잔고"], ["충당부채", "1"]]), True),
        (T([["구분", "기말잔액"], ["A", "1"]]), True),
        (T([["구분", "기말잔액"], ["A", "1"]], caption="대손충당금 변동"), False),
        (T([["구분", "기말잔액"], ["감가상각", "1"]]), False),
        (T([["a"], ["b"], ["c"], ["d"], ["수주잔고"]]), False),
        (T([["잔고", "1"]], caption="수주"), True),
        (T([["남은 수행의무", "1"]]), False),
        (T([["남은 수행의무", "기말잔액"]]), True),
    ],
)
def test_table_has_backlog_context(table, expected):
    assert bw._table_has_backlog_context(table) is expected


@pytest.mark.parametrize(
    "table, expected",
    [
        (T([["구분", "수주잔고", "무형자산"]]), True),
        (T([["구분", "수주잔액", "무형자산"]]), False),
        (T([["구분", "수주잔고"]], caption="무형자산"), False),
        (T([["a"], ["b"], ["c"], ["영업권"]], caption="수주잔고"), False),
        (T([["수주 잔고"], ["고객 관계"]]), True),
    ],
)
def test_is_intangible_backlog_table(table, expected):
    assert bw._is_intangible_backlog_table(table) is expected


def test_row_tests():
    for first in ("기초", "기초 잔액", "전기 이월", "기초자산"):
        assert bw._is_opening_balance_row([first, "1"])
    assert not bw._is_opening_balance_row([])
    assert not bw._is_opening_balance_row(["A", "기초"])
    assert bw._is_ending_balance_row(["기말 계약잔액", "1,234"])
    assert bw._is_ending_balance_row(["기말", "잔액", "100"])
    assert bw._is_ending_balance_row(["전기말계약잔액", "1"])
    assert not bw._is_ending_balance_row(["구분", "기말잔액"])


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["합계"], True),
        (["계"], True),
        ([" 계 "], True),
        (["합계(주1)"], True),
        (["소계(국내)"], True),
        (["국내 합계"], True),
        (["국내 계"], True),
        (["총계약금액"], True),
        (["상품", "합계"], True),
        (["총계(E=C+D)"], True),
        (["해외합계(D)"], True),
        (["합계\u3000"], True),
        (["합계(주1)\n"], True),
        ([], False),
        (["국내소계"], False),
        (["국내 소계"], False),
        (["국내계"], False),
        (["누계"], False),
        (["(합계)"], False),
        (["국내(합계)(b"], False),
    ],
)
def test_is_total_row(labels, expected):
    assert bw._is_total_row(labels) is expected


@pytest.mark.parametrize(
    "cells, expected",
    [
        (["기초", "증감", "기말"], True),
        (["기초잔액", "전기이월"], True),
        (["기초증감", "기말"], False),
        (["기초 잔액", "신규수주", "매출인식", "기말잔액"], False),
    ],
)
def test_is_rollforward_header(cells, expected):
    assert bw._is_rollforward_header(cells) is expected


def test_is_header_backlog_value_row():
    rows = [["구분", "수주잔고"], ["A사", "1,234"], ["상각누계액", "5"], ["B", "x"]]
    assert not bw._is_header_backlog_value_row(rows, 0)
    assert bw._is_header_backlog_value_row(rows, 1)
    assert not bw._is_header_backlog_value_row(rows, 2)
    assert not bw._is_header_backlog_value_row(rows, 3)
    assert not bw._is_header_backlog_value_row([["구분", "수주잔고"], ["1,234", "x"]], 1)
    assert not bw._is_header_backlog_value_row([["구분", "금액"], ["A", "1"]], 1)
    # only the nearest header counts
    assert not bw._is_header_backlog_value_row([["구분", "수주잔고"], ["구분", "금액"], ["A", "1"]], 2)


# ---------------------------------------------------------------------------
# Balance readers


def test_readers_gate():
    rows = [["구분", "금액"], ["기말잔액", "100"], ["기초", "1"]]
    for table in (T(rows, caption="대손충당금 변동"), T([["구분", "수주잔고", "무형자산"], ["기말잔액", "5", "1"]])):
        assert bw._ending_value_from_table(table) is None
        assert bw._fallback_value_from_table(table) is None
        assert bw._opening_value_from_table(table) is None
        assert bw._extract_ending_point_from_table(table, period="2023") is None
        assert bw._extract_fallback_point_from_table(table, period="2023") is None


def test_ending_and_fallback_readers():
    t = T([["구분", "수주잔고"], ["기말잔액", "-"], ["기말잔액(조정)", "7"]], caption="수주 현황")
    value_, row = bw._ending_value_from_table(t)
    assert value_ == 7.0 and row is t.rows[2]
    assert bw._extract_ending_point_from_table(t, period="2023.12 ") == bw.BookedworkPoint("2023.12 ", 7.0)
    # a header value row without a value is passed over; 0.0 is a value
    t = T([["구분", "수주잔고"], ["A", "-", "5"], ["B", "0"]])
    value_, row = bw._fallback_value_from_table(t)
    assert same(value_, 0.0) and row is t.rows[2]
    assert bw._extract_fallback_point_from_table(t, period="x").value == 0.0
    with pytest.raises(TypeError):
        bw._extract_ending_point_from_table(t)
    with pytest.raises(TypeError):
        bw._extract_ending_point_from_table(t, "2023")


def test_ending_reader_units():
    t = T([["구분", "수주잔고"], ["기말잔액", "1,000"]], caption="수주현황 (단위: 백만원)")
    assert bw._ending_value_from_table(t)[0] == 10.0
    t = T([["구분", "수주잔고"], ["기말잔액", "1,000"]], caption="수주현황 (단위: 백만달러)")
    assert bw._ending_value_from_table(t)[0] == 1000.0


def test_opening_reader():
    head = ["구분", "수주잔고"]
    t = T([head, ["기초 수주잔고", "-"], ["기초 수주잔고", "5"]])
    assert bw._opening_value_from_table(t) is None  # the first row decides
    t = T([head, ["기초", "3"], ["기초 수주잔고", "5"]])
    assert bw._opening_value_from_table(t) == 5.0
    t = T([head, ["기초 수주잔고", "0"]])
    assert same(bw._opening_value_from_table(t), 0.0)


def test_itemized_backlog_sum():
    head = ["품목", "수주 잔고"]
    t = T([head, ["", "금액"], ["A", "1,000"], ["*주석", "5"], ["합계", "9"], ["비고", "9"], ["소계", "2"],
           ["B"], ["", "7"], ["C", "-"], ["D", "3억원"]])
    assert bw._itemized_backlog_sum(t, default_unit="백만원") == 10.0 + 0.02 + 3.0
    assert bw._itemized_backlog_sum(T([head]), default_unit=None) is None
    assert bw._itemized_backlog_sum(T([["x"], head, ["", "금액"]]), default_unit=None) is None
    # a header without 금액 below is passed over; a later block still counts
    t = T([["품", "목", "수주잔고"], ["A", "1"], head, ["", "금액"], ["B", "0"], ["C", "0"]])
    assert same(bw._itemized_backlog_sum(t, default_unit=None), 0.0)
    t = T([head, ["", "금액"], ["A", "-"], head, ["", "금액"], ["B", "4"]])
    assert bw._itemized_backlog_sum(t, default_unit=None) == 4.0
    assert bw._itemized_backlog_sum(T([["품목\t", "수주잔고"], ["금액"], ["A", "1"]]), default_unit=None) == 1.0
    assert bw._itemized_backlog_sum(T([["품\t목", "수주잔고"], ["금액"], ["A", "1"]]), default_unit=None) is None
    t = T([head, ["금액"]] + [["x", "0.1"]] * 10)
    assert bw._itemized_backlog_sum(t, default_unit=None) == sum([0.1] * 10)
    with pytest.raises(TypeError):
        bw._itemized_backlog_sum(t)


# ---------------------------------------------------------------------------
# Backlog series


HEAD = ["구분", "2022", "2023", "2024"]


def test_series_basic_and_first_table_wins():
    a = T([HEAD, ["수주잔고", "1", "2", "3"]], caption="수주현황 (단위: 억원)", basis="연결")
    b = T([HEAD, ["수주잔고", "7", "8", "9"]])
    s = bw.extract_bookedwork_series([a, b])
    assert s == bw.BookedworkSeries(
        metric="수주잔고", unit="억원", points=[bw.BookedworkPoint("2022", 1.0), bw.BookedworkPoint("2023", 2.0),
                                               bw.BookedworkPoint("2024", 3.0)],
        table_caption="수주현황 (단위: 억원)", unit_source="declared", source_unit="억원", basis="연결")
    assert bw.extract_bookedwork_series([]) is None
    assert bw.extract_bookedwork_series([T([["수주잔고", "1"]])]) is None

    # lazy: tables after the hit are never read
    def tables():
        yield a
        raise AssertionError("read past the first series")

    assert bw.extract_bookedwork_series(tables()).points[0].value == 1.0


def test_series_asks_the_module_table_reader(monkeypatch):
    seen = []

    def reader(table, *, limit):
        seen.append((table.caption, limit))
        return table.caption if table.caption == "b" else None

    monkeypatch.setattr(bw, "_extract_from_table", reader)
    assert bw.extract_bookedwork_series([T(caption=c) for c in "abc"], limit=2) == "b"
    assert seen == [("a", 2), ("b", 2)]


def test_series_rows():
    t = T([HEAD, ["기초 수주잔고", "1", "2", "3"], ["기말 수주잔고", "4", "5", "6"]])
    s = bw._extract_from_table(t, limit=3)
    assert [p.value for p in s.points] == [4.0, 5.0, 6.0]
    t = T([HEAD, ["계약잔액 및 수주잔고", "1", "2", "3"]])
    assert bw._extract_from_table(t, limit=3).metric == "수주잔고"
    assert bw._metric_name(["남은", "수행의무"]) == "남은 수행의무"
    assert bw._metric_name(["A", "1"]) is None
    t = T([HEAD, ["수주잔고", "1", "2"], ["계약잔고", "1", "-", "3"]])
    s = bw._extract_from_table(t, limit=3)
    assert (s.metric, [(p.period, p.value) for p in s.points]) == ("계약잔고", [("2022", 1.0), ("2024", 3.0)])
    with pytest.raises(TypeError):
        bw._extract_from_table(t)
    # Ordinals head periods but date none: a point is labelled only where a date stands.
    assert bw._extract_from_table(T([["구분", "제 55(당)기", "제 54(전)기"], ["수주잔고", "4", "5"]]), limit=3) is None
    s = bw._extract_from_table(T([["구분", "제 55(당)기", "2023"], ["수주잔고", "4", "5"]]), limit=3)
    assert [(p.period, p.value) for p in s.points] == [("2023", 5.0)]


# A series read under a header with an undated period (a fiscal ordinal beside a
# year) gives way to a later table whose period columns are all dated.
DATED = ["구분", "2024", "2023"]
PART_DATED = ["구분", "제 55(당)기", "2023"]


@pytest.mark.parametrize(
    "headers, points",
    [
        ([PART_DATED, DATED], [("2024", 3.0), ("2023", 4.0)]),
        ([PART_DATED, ["구분", "A", "B"], DATED], [("2024", 5.0), ("2023", 6.0)]),
        ([["구분", "제56기 3분기", "2023.12"], DATED], [("2024", 3.0), ("2023", 4.0)]),
        # otherwise the first series stands
        ([DATED, PART_DATED], [("2024", 1.0), ("2023", 2.0)]),
        ([PART_DATED], [("2023", 2.0)]),
        ([PART_DATED, ["구분", "제 55(당)기", "2022"]], [("2023", 2.0)]),
        ([PART_DATED, ["구분", "제 55(당)기", "제 54(전)기"]], [("2023", 2.0)]),
        ([["구분", "제55기", "제54기", "2022"], DATED], [("2024", 3.0), ("2023", 4.0)]),
    ],
)
def test_series_prefers_a_table_whose_periods_are_all_dated(headers, points):
    tables = [T([h, ["수주잔고", *(str(2 * k + c) for c in range(1, len(h)))]]) for k, h in enumerate(headers)]
    s = bw.extract_bookedwork_series(tables)
    assert [(p.period, p.value) for p in s.points] == points


def test_series_reads_on_past_an_undated_period_only_until_a_dated_series():
    def tables():
        yield T([PART_DATED, ["수주잔고", "1", "2"]])
        yield T([DATED, ["수주잔고", "3", "4"]])
        raise AssertionError("read past the dated series")

    assert [p.period for p in bw.extract_bookedwork_series(tables()).points] == ["2024", "2023"]


def test_series_of_a_report_whose_first_backlog_table_heads_a_period_by_its_ordinal():
    report = dart_report(
        ("가. 수주잔고 현황", "백만원", ["구 분", "제 55(당)기", "2023"], [["수주잔고", "1,500,000", "1,200,000"]]),
        ("나. 연도별 수주잔고", "백만원", ["구 분", "2024년", "2023년"], [["수주잔고", "1,400,000", "1,200,000"]]),
        name="사업보고서")
    series = bw.extract_bookedwork_series(_gridwell.extract_gridwell(report))
    assert [(p.period, p.value) for p in series.points] == [("2024", 14000.0), ("2023", 12000.0)]
    assert (series.source_unit, series.unit_source) == ("백만원", "declared")


@pytest.mark.parametrize(
    "limit, periods",
    [
        (3, ["2022", "2023", "2024"]),
        (2, ["2023", "2024"]),
        (0, ["2021", "2022", "2023", "2024"]),
        (-1, ["2022", "2023", "2024"]),
        (-4, []),
        (-9, []),
        (True, ["2024"]),
    ],
)
def test_series_limit(limit, periods):
    t = T([["구분", "2021", "2022", "2023", "2024"], ["수주잔고", "1", "2", "3", "4"]])
    assert [p.period for p in bw.extract_bookedwork_series([t], limit=limit).points] == periods


def test_series_limit_is_only_applied_to_a_found_series():
    assert bw.extract_bookedwork_series([T([["A", "1"]])], limit="x") is None
    with pytest.raises(TypeError):
        bw.extract_bookedwork_series([T([HEAD, ["수주잔고", "1", "2", "3"]])], limit="x")
    with pytest.raises(TypeError):
        bw.extract_bookedwork_series([], 3)


@pytest.mark.parametrize(
    "caption, cells, unit, source, source_unit, values",
    [
        ("(단위: 백만원)", ["1,000", "2,000", "300"], "억원", "declared", "백만원", [10.0, 20.0, 3.0]),
        ("(단위: 백만달러)", ["1,000", "2,000", "300"], "백만달러", "declared", "백만달러", [1000.0, 2000.0, 300.0]),
        ("수주현황", ["1,234억원", "1조", "5"], "억원", "declared", None, [1234.0, 10000.0, 5.0]),
        ("수주현황", ["1,234", "2", "5"], "억원", "assumed", None, [1234.0, 2.0, 5.0]),
    ],
)
def test_series_units(caption, cells, unit, source, source_unit, values):
    s = bw.extract_bookedwork_series([T([HEAD, ["수주잔고"] + cells], caption=caption)])
    assert (s.unit, s.unit_source, s.source_unit) == (unit, source, source_unit)
    assert [p.value for p in s.points] == values


def test_points_from_row_and_scope():
    assert bw._points_from_row(["구분", "2023"], ["A", "1", "2"], default_unit=None) == []
    pts = bw._points_from_row(["2023", "2023"], ["1", "2"], default_unit="천원")
    assert pts == [bw.BookedworkPoint("2023", 0.00001), bw.BookedworkPoint("2023", 0.00002)]
    assert bw._period_scope([bw.BookedworkPoint("2023", 1.0)]) == "[연간]"
    assert bw._period_scope([bw.BookedworkPoint("2023", 1.0), bw.BookedworkPoint("2024.06", 1.0)]) == "[기간]"
    assert bw._period_scope([]) == "[연간]"
    t = T([["구분", "2023.12", "2024.06"], ["수주잔고", "1", "2"]])
    assert bw._period_scope(bw.extract_bookedwork_series([t]).points) == "[기간]"


ASSUMED_LINE = (
    "⚠️ 단위: 억원 **추정** — 원문 표에 단위 표기가 없어 숫자를 억원 그대로 읽었습니다. "
    "원문이 백만원·천원 표기면 실제 값은 100배·10만배 다릅니다. 아래 rcept_no로 원문 표를 반드시 대조하세요.")


def fmt(series, sources=None):
    return bw.format_bookedwork_series(corp_code="00126380", report_name="사업보고서 (2024.12)",
                                       rcept_no="20250311001085", series=series, sources=sources)


def test_format_series_example():
    s = bw.BookedworkSeries(metric="수주잔고", unit="억원", points=[bw.BookedworkPoint("2023", 12345.0),
                                                                 bw.BookedworkPoint("2024", 15000.3)],
                            unit_source="declared", basis="연결")
    assert fmt(s) == "\n".join([
        "# 수주잔고 추이 (corp_code=00126380)",
        "",
        "단위: 억원 (원문 표기 기준)",
        "재무기준: 연결재무제표",
        "출처: 사업보고서 (2024.12) rcept_no=20250311001085",
        "",
        "수주잔고:",
        "  [연간] 2023=12,345 | 2024=15,000.3",
    ])


def test_format_series_assumed_sources_and_empty():
    t = T([["구분", "2023.12", "2024.06"], ["수주잔액", "1,234", "2"]])
    s = bw.extract_bookedwork_series([t])
    assert s.unit_source == "assumed"
    assert fmt(s, sources=["사업보고서 A", "반기보고서 B"]) == "\n".join([
        "# 수주잔액 추이 (corp_code=00126380)",
        "",
        ASSUMED_LINE,
        "출처:",
        "- 사업보고서 A",
        "- 반기보고서 B",
        "",
        "수주잔액:",
        "  [기간] 2023.12=1,234 | 2024.06=2",
    ])
    empty = bw.BookedworkSeries("수주잔고", "백만달러", [])
    assert fmt(empty, sources=[]) == "\n".join([
        "# 수주잔고 추이 (corp_code=00126380)",
        "",
        "단위: 백만달러 (원문 표기 기준)",
        "출처: 사업보고서 (2024.12) rcept_no=20250311001085",
        "",
        "수주잔고:",
        "  [연간] ",
    ])
    with pytest.raises(TypeError):
        bw.format_bookedwork_series("00126380", "r", "1", empty)


# ---------------------------------------------------------------------------
# The readers' PCRE2 twins against the host's `re` on the module's eight patterns


WON = ("조", "억원", "억", "백만원", "천원", "원")


def ref_match_unit(s):
    for alias, unit in bw._FOREIGN_UNITS:
        if alias in s:
            return unit
    for u in ("백만원", "천원", "억원", "원"):
        if u in s:
            return u
    return None


def ref_unit_from_text(text):
    t = (text or "").replace(" ", "")
    if not t:
        return None
    windows = [m.group(1) for m in bw._UNIT_CONTEXT_RE.finditer(t)]
    if not windows:
        bare = t.strip("()[]:,·")
        if bare not in bw._BARE_UNIT_TOKENS:
            return None
        windows = [bare]
    return ref_match_unit("|".join(windows))


def ref_compound(text):
    if not bw._COMPOUND_AMOUNT_RE.match(text):
        return None
    parts = bw._COMPOUND_PART_RE.findall(text)
    if len(parts) < 2:
        return None
    total = 0.0
    for num, unit in parts:
        v = float(num.replace(",", ""))
        total += v * 10000 if unit == "조" else v
    return total


def ref_amount(value, default_unit=None):
    text = value.strip().replace(" ", "")
    if not text or text in ("-", "데이터없음", "해당사항없음"):
        return "empty amount"
    m = bw._NUMBER_RE.search(text)
    if not m:
        return "amount not found"
    if re.search("[가-힣A-Za-z]", text) and not any(w in text for w in WON):
        return "numeric footnote or label"
    c = ref_compound(text)
    if c is not None:
        return c
    n = float(m.group(0).replace(",", ""))
    for word, f in (("조", lambda x: x * 10000), ("억", lambda x: x), ("백만원", lambda x: x / 100),
                    ("천원", lambda x: x / 100000), ("원", lambda x: x / 100000000)):
        if word in text:
            return f(n)
    return {"백만원": n / 100, "천원": n / 100000, "억원": n, "원": n / 100000000}.get(default_unit, n)


def ref_plain(cell):
    t = (cell or "").strip().replace(" ", "")
    if not t:
        return None
    m = bw._PAREN_NUMBER_RE.match(t)
    if m:
        return -float(m.group(1).replace(",", ""))
    if bw._PLAIN_NUMBER_RE.match(t):
        return float(t.replace(",", ""))
    return None


def ref_period(v):
    m = bw._PERIOD_RE.search(v.replace("년", ""))
    if not m:
        return None
    return f"{m.group('year')}.{m.group('month')}" if m.group("month") else m.group("year")


def ref_total(labels):
    for label in labels:
        bare = bw._TOTAL_REF_RE.sub("", label).strip()
        sq = bare.replace(" ", "")
        if (sq in bw._TOTAL_LABELS or sq.endswith(("합계", "총계")) or sq.startswith(("합계", "총계", "소계"))
                or bare.endswith(" 계")):
            return True
    return False


TOKENS = ["1", "2", "0", "9", "3", "٣", "٢", "0", "20", "2023", "12", "06", ",", ",", ".", "-", "(", ")",
          "조", "억", "억원", "원", "약", "백만원", "천원", " ", "\n", "년", "/", "단위", ":", "：", "USD", "달러",
          "천", "백만", "US$", "]", "a", "가", "*", "△", "합계", "계", "소계", "총계", "\u3000", "주", "불",
          "가나다라마바사아자차", "\u00a0", "원원", "٣,٠٠٠", "2023.06", "(1,234)", "\ud800"]


def corpus(n=4000, seed=7):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        out.append("".join(rnd.choice(TOKENS) for _ in range(rnd.randint(1, 9))))
    return out


def native_amount(text, unit):
    try:
        return bw._amount_to_eok(text, default_unit=unit)
    except ValueError as e:
        return str(e)


def test_pattern_twins_match_host_patterns():
    for text in corpus():
        assert bw._unit_from_text(text) == ref_unit_from_text(text), text
        for unit in (None, "백만원", "원"):
            a, b = native_amount(text, unit), ref_amount(text, unit)
            assert a == b if isinstance(b, str) else same(a, b), (text, unit)
        assert same(bw._plain_number(text), ref_plain(text)), text
        assert bw._normalize_period(text) == ref_period(text), text
        assert bw._is_total_row([text]) == ref_total([text]), text
        sq = text.replace(" ", "")
        assert same(bw._compound_amount(sq), ref_compound(sq)), sq


def test_pattern_twins_read_cells_the_engine_gives_up_on():
    # A cell of megabytes is beyond PCRE2's backtracking limits; the host's own
    # pattern reads it, so no error reaches the caller.
    cell = "1조" * 1_000_000
    assert bw._compound_amount(cell) == 1e10
    assert bw._amount_to_eok(cell) == 1e10


# ---------------------------------------------------------------------------
# End to end: document bytes -> tables -> series -> Markdown


REPORT_XML = """<?xml version="1.0" encoding="utf-8"?>
<DOCUMENT>
<DOCUMENT-NAME>사업보고서</DOCUMENT-NAME>
<BODY>
<SECTION-1>
<TITLE>II. 사업의 내용</TITLE>
<P>가. 주식매수선택권 부여 현황</P>
<TABLE>
<TR><TH>구분</TH><TH>2021</TH><TH>2022</TH></TR>
<TR><TD>행사가능 주식수</TD><TD>1,000</TD><TD>2,000</TD></TR>
</TABLE>
<P>나. 수주 현황</P>
<P>(단위 : 백만원)</P>
<TABLE>
<TR><TH>구분</TH><TH>2022년</TH><TH>2023년</TH><TH>2024년</TH></TR>
<TR><TD>조선</TD><TD>1,000</TD><TD>2,000</TD><TD>3,000</TD></TR>
<TR><TD>수주잔고</TD><TD>1,234,500</TD><TD>2,000,000</TD><TD>2,500,050</TD></TR>
</TABLE>
<TABLE>
<TR><TD>구분</TD><TD>2024</TD></TR>
<TR><TD>수주잔고</TD><TD>7</TD></TR>
</TABLE>
</SECTION-1>
</BODY>
</DOCUMENT>
""".encode()


def test_document_to_series_markdown():
    tables = _gridwell.extract_gridwell(REPORT_XML)
    assert [t.unit_hint for t in tables[:2]] == ["", "(단위 : 백만원)"]
    series = bw.extract_bookedwork_series(tables)
    assert (series.unit, series.source_unit, series.unit_source) == ("억원", "백만원", "declared")
    assert fmt(series) == "\n".join([
        "# 수주잔고 추이 (corp_code=00126380)",
        "",
        "단위: 억원 (원문 표기 기준)",
        "출처: 사업보고서 (2024.12) rcept_no=20250311001085",
        "",
        "수주잔고:",
        "  [연간] 2022=12,345 | 2023=20,000 | 2024=25,000.5",
    ])
