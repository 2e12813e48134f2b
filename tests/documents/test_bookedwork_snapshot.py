"""Backlog snapshot: column finders, totals, twins, contract-detail reading and
the snapshot assembly over small synthetic reports."""
import copy
import dataclasses

import pytest

bw = pytest.importorskip("velquin._bookedwork")

from support.backlog_tables import DocumentTable, dart_report  # noqa: E402


ASSUMED = "표에 단위 표기가 없어 억원으로 가정했습니다. 원문 대조가 필요합니다."


def T(caption, rows, **kw):
    return DocumentTable(caption=caption, rows=rows, **kw)


# ---------------------------------------------------------------------------
# Amount equality


@pytest.mark.parametrize(
    "left,right,same",
    [
        (100.0, 100.005, True),
        (100.0, 100.02, False),
        (0.02, 0.01, True),  # the floor 0.01 is inclusive
        (2_000_000_000.0, 2_000_000_001.5, True),
        (2_000_000_000.0, 2_000_000_002.0, True),  # 1e-9 of the left amount, inclusive
        (2_000_000_000.0, 2_000_000_002.5, False),
        (-5.0, -5.0, True),
    ],
)
def test_same_amount(left, right, same):
    assert bw._same_amount(left, right) is same


@pytest.mark.parametrize(
    "left,right,same",
    [
        (0.0, 0.0, False),
        (-3.0, -3.0, False),
        (5.0, -5.0, False),
        (1000.0, 1000.05, True),
        (10000.0, 10001.0, True),  # 1e-4 of the left amount, inclusive
        (10000.0, 10001.5, False),
        (0.02, 0.01, True),
        (1000.0, 1000.2, False),
        (50.0, 50.005, True),
        (50.0, 50.02, False),
    ],
)
def test_same_amount_rel(left, right, same):
    assert bw._same_amount_rel(left, right) is same


# ---------------------------------------------------------------------------
# Totals and twins


@pytest.mark.parametrize(
    "values,expected",
    [
        ([], None),
        ([812.4], 812.4),
        ([1000.0, 600.0, 400.0], 1000.0),
        ([600.0, 1000.0, 390.0], 1000.0),  # difference 10 = 1% of 1000, inclusive
        ([1000.0, 600.0, 389.0], None),
        ([1000.0, 1000.0, 250.0], 1000.0),  # a repeated grand total confirms it
        ([50.0, 20.0, 29.5], 50.0),  # floor 1.0, not 0.5
        ([1000.0, 700.0, 5.0, 5.0], None),
        # 12 other totals: the subset {600, 400} is found
        ([1000.0, 600.0, 400.0] + [7.0] * 10, 1000.0),
        # 13 other totals: only the sum of all of them is compared
        ([1000.0, 600.0, 400.0] + [7.0] * 11, None),
        ([1000.0, 600.0, 400.0] + [0.0] * 11, 1000.0),
    ],
)
def test_grand_total(values, expected):
    assert bw._grand_total(values) == expected


def test_grand_total_returns_the_given_object():
    assert type(bw._grand_total([10, 4, 6])) is int


def _drow(nums, labels=("A",), width=5):
    return {"labels": list(labels), "nums": dict(nums), "width": width, "first": labels[0] if labels else ""}


@pytest.mark.parametrize(
    "total,details,broken",
    [
        ({3: 980.0}, [{1: 1500.0, 3: 600.0}, {1: 1000.0, 3: 400.0}], False),  # only the backlog cell
        ({1: 2500.0, 3: 980.0}, [{3: 600.0}, {3: 400.0}], False),  # no detail numbers at 1
        ({1: 2500.0, 3: 980.0}, [{1: 1500.0, 3: 600.0}, {1: 1000.0, 3: 400.0}], True),
        ({1: 2525.0, 3: 980.0}, [{1: 1500.0}, {1: 1000.0}], True),  # 25 = 1% of 2525... within
        ({1: 2530.0, 3: 980.0}, [{1: 1500.0}, {1: 1000.0}], False),
        ({1: 101.0, 3: 5.0}, [{1: 100.0}], True),  # floor 1.0, inclusive
    ],
)
def test_total_cell_is_broken(total, details, broken):
    assert bw._total_cell_is_broken(total, [_drow(d) for d in details], 3) is broken


@pytest.mark.parametrize(
    "left,right,twin",
    [
        (["A공사", "최초계약 기준"], ["A공사", "변경계약 기준"], True),
        (["A공사", "최초계약 기준"], ["B공사", "변경계약 기준"], False),
        (["A공사", "기준"], ["A공사", "소계"], False),
        (["A공사", "기준"], ["A공사", "기준"], False),
        (["A공사", "최초 기준"], ["A공사", "최초 기준", "x"], False),
    ],
)
def test_is_scenario_twin(left, right, twin):
    assert bw._is_scenario_twin(left, right) is twin


# ---------------------------------------------------------------------------
# Backlog column identification


@pytest.mark.parametrize(
    "rows,expected",
    [
        ([{0: 1000.0, 1: 400.0}, {2: 5.0, 3: 7.0}], (None, 0)),
        ([{0: 1000.0, 1: 400.0, 2: 600.0, 3: 60.0}], (2, 1)),
        ([{0: 99.99, 1: 40.0, 2: 59.99}], (None, 1)),
        ([{0: 100.0, 1: 40.0, 2: 60.0}], (2, 1)),
        ([{0: 1000.0, 1: 400.0, 2: 595.0}], (2, 1)),  # |1000 - 995| = 5 = tolerance
        ([{0: 1000.0, 1: 400.0, 2: 594.9}], (None, 1)),
        ([{0: 200.0, 1: 100.0, 2: 98.0}], (2, 1)),  # floor 2.0 for a total of 200
        ([{0: 1000.0, 1: 1600.0, 2: -600.0}], (None, 1)),  # negative backlog never votes
        ([{0: 1000.0, 1: -400.0, 2: 600.0}], (2, 1)),  # delivered counts by magnitude
        ([{2: 600.0, 0: 1000.0, 1: 400.0}], (2, 1)),  # positions taken in ascending order
        # 3 examined rows: two votes suffice
        ([{0: 1000.0, 1: 400.0, 2: 600.0}, {0: 500.0, 1: 100.0, 2: 400.0}, {0: 1.0, 1: 2.0, 2: 3.0}], (2, 3)),
    ],
)
def test_identity_backlog_column(rows, expected):
    assert bw._identity_backlog_column(rows) == expected


def test_identity_vote_needs_seven_of_ten():
    good = {0: 1000.0, 1: 400.0, 2: 600.0}
    bad = {0: 1000.0, 1: 1.0, 2: 2.0}
    assert bw._identity_backlog_column([good] * 7 + [bad] * 3) == (2, 10)
    assert bw._identity_backlog_column([good] * 6 + [bad] * 4) == (None, 10)


def test_identity_vote_prefers_weight_then_count_then_first():
    # Column 2 is voted first (weight 600); column 3 later with a larger weight.
    rows = [{0: 1000.0, 1: 400.0, 2: 600.0}, {0: 1000.0, 1: 100.0, 3: 900.0}]
    assert bw._identity_backlog_column(rows) == (3, 2)
    # Equal weight: the larger count wins (column 3 gets two votes of 300).
    rows = [{0: 1000.0, 1: 400.0, 2: 600.0}, {0: 500.0, 1: 200.0, 3: 300.0}, {0: 500.0, 1: 200.0, 3: 300.0}]
    assert bw._identity_backlog_column(rows) == (3, 3)
    # Full tie: the column voted first.
    rows = [{0: 1000.0, 1: 400.0, 3: 600.0}, {0: 1000.0, 1: 400.0, 2: 600.0}]
    assert bw._identity_backlog_column(rows) == (3, 2)


@pytest.mark.parametrize(
    "header,expected",
    [
        (["구분", "기초", "증가", "감소", "기말"], None),
        (["기초잔액", "당기증가", "기말 계약잔액"], 2),
        (["구분", "기초", "전기말계약잔액", "당기말계약잔액"], 3),
        (["구분", "전반기말잔액", "기초", "이월 잔액"], 3),
        (["구분", "증가", "기말계약잔액"], None),  # no opening-balance cell
        (["구분", "기\u00a0초", "기말잔액"], None),  # only U+0020 is removed
    ],
)
def test_ending_column_index(header, expected):
    assert bw._ending_column_index(header) == expected


@pytest.mark.parametrize(
    "widths_hits,index,expected",
    [
        ([(3, True), (3, True), (2, False), (4, False)], 1, 1),  # 2 of 4 rows regular, both hold
        ([(3, True), (2, True), (2, False), (4, False)], 1, None),  # 1 of 4 regular
        ([(3, True), (3, False)], 1, 1),  # exactly half hold the number
        ([(3, True), (3, False), (3, False)], 1, None),
        ([], 1, None),
        ([(3, True)], None, None),
    ],
)
def test_named_backlog_column(widths_hits, index, expected):
    rows = [_drow({1: 5.0} if hit else {2: 5.0}, width=w) for w, hit in widths_hits]
    assert bw._named_backlog_column(["구분", "수주잔고", "비고"], index, rows) == expected


# ---------------------------------------------------------------------------
# Scope note


@pytest.mark.parametrize(
    "intro,expected",
    [
        ("당사의 주요 수주 현황은 다음과 같습니다.", "당사의 주요 수주 현황은 다음과 같습니다."),
        ("계약금액이 매출액의 5% 이상인 계약", "계약금액이 매출액의 5% 이상인 계약"),
        ("수주 현황은 다음과 같습니다.", ""),
        ("", ""),
        (None, ""),
    ],
)
def test_scope_note(intro, expected):
    assert bw._scope_note(T("c", [], intro=intro)) == expected


# ---------------------------------------------------------------------------
# Contract-detail reading

HEADER = ["구분", "수주총액", "기납품액", "수주잔고"]
CAP = "수주 내역 (단위: 백만원)"


def contract_table(total=None, caption=CAP, unit_rows=(), **kw):
    rows = [*unit_rows, HEADER, ["A공사", "1,500", "900", "600"], ["B공사", "1,000", "600", "400"]]
    if total is not None:
        rows.append(["합계", "2,500", "1,500", total])
    return T(caption, rows, **kw)


def test_contract_detail_record_shape():
    rec = bw._contract_detail_extract(contract_table("995", basis="연결", intro="주요계약 현황"))
    assert list(rec) == [
        "_keys", "caption", "unit", "unit_source", "basis", "scope_note", "currency",
        "source_rows", "rows_used", "raw_sum", "eok_sum", "method", "_max_detail", "_warnings",
    ]
    assert rec == {
        "_keys": {"A공사", "B공사"},
        "caption": CAP,
        "unit": "백만원",
        "unit_source": "declared",
        "basis": "연결",
        "scope_note": "주요계약 현황",
        "currency": "KRW",
        "source_rows": 4,
        "rows_used": 1,
        "raw_sum": 995.0,
        "eok_sum": 9.95,
        "method": "contract_detail(원문 합계행)",
        "_max_detail": 6.0,
        "_warnings": [],
    }


def test_contract_detail_stated_total_differs():
    rec = bw._contract_detail_extract(contract_table("1,020"))
    assert rec["raw_sum"] == 1020.0 and rec["eok_sum"] == 10.2
    assert rec["_warnings"] == [
        f"표 '{CAP}'의 합계행(10.2억원)과 세부행 합(10억원)이 다릅니다. 원문 명시값인 합계행을 사용합니다."
    ]


def test_contract_detail_breakdown_silences_comparison():
    t = contract_table("1,020")
    rows = [list(r) for r in t.rows]
    rows.insert(3, ["기타", "100", "80", "20"])
    rec = bw._contract_detail_extract(T(CAP, rows))
    assert rec["raw_sum"] == 1020.0 and rec["_warnings"] == []


def test_contract_detail_broken_total_cell():
    rec = bw._contract_detail_extract(contract_table("980"))
    assert rec["raw_sum"] == 1000.0 and rec["eok_sum"] == 10.0
    assert rec["rows_used"] == 2 and rec["method"] == "contract_detail(항등식 검증 열)"
    assert rec["_warnings"] == [
        f"표 '{CAP}'의 합계행에 적힌 수주잔고(9.8억원)가 세부행 합(10억원)보다 작습니다. "
        "같은 행의 다른 칸은 세부합과 맞아 그 칸 표기가 깨진 것으로 보고 세부행 합을 사용합니다.",
        f"표 '{CAP}'의 합계행이 여러 개인데 어느 것이 전체 합계인지 확정하지 못해 세부행을 더했습니다.",
    ]


@pytest.mark.parametrize(
    "caption,values,eok,unit,source,last_warning",
    [
        ("수주 (단위: 천원)", ("12,345,678", "0"), 123.46, "천원", "declared", None),
        ("수주 (단위: 원)", ("1,234,567,890", "0"), 12.35, "원", "declared", None),
        ("수주 현황", ("300", "200"), 500.0, "표기 없음(억원 가정)", "assumed", ASSUMED),
        (
            "수주 (단위: 백만달러)", ("300", "200"), 500.0, "백만달러", "declared",
            "외화 표(백만달러)입니다. 원화로 환산하지 않고 원문 단위 그대로 보고합니다 - 억원과 나란히 놓고 비교하면 안 됩니다.",
        ),
    ],
)
def test_contract_detail_units(caption, values, eok, unit, source, last_warning):
    a, b = values
    rows = [HEADER, ["A공사", a, "0", a], ["B공사", "1,000", "1,000", b]]
    rec = bw._contract_detail_extract(T(caption, rows))
    assert rec["eok_sum"] == eok
    assert (rec["unit"], rec["unit_source"]) == (unit, source)
    assert rec["currency"] == ("foreign" if "달러" in unit else "KRW")
    assert (rec["_warnings"][-1] if rec["_warnings"] else None) == last_warning


def test_contract_detail_scenario_twins():
    cap = "공사 수주잔고 현황"
    rows = [
        ["공사명", "구분", "수주총액", "기납품액", "수주잔고"],
        ["A공사", "최초계약 기준", "1,000", "400", "600"],
        ["A공사", "변경계약 기준", "1,200", "400", "800"],
        ["A공사", "추가 변경계약 기준으로 다시 적은 아주 긴 설명입니다", "1,300", "400", "900"],
        ["B공사", "최초계약 기준", "500", "100", "400"],
    ]
    rec = bw._contract_detail_extract(T(cap, rows))
    assert rec["raw_sum"] == 1000.0 and rec["rows_used"] == 2
    tail = "' 행은 같은 계약을 다른 기준으로 적은 줄이라 합계에 넣지 않았습니다."
    assert rec["_warnings"][:2] == [
        f"표 '{cap}'에서 '변경계약 기준{tail}",
        f"표 '{cap}'에서 '{'추가 변경계약 기준으로 다시 적은 아주 긴 설명입니다'[:30]}{tail}",
    ]
    assert rec["_warnings"][2:] == [ASSUMED]


def test_contract_detail_header_rules():
    # "남은 수행의무" keeps its blank and never names the column here.
    rows = [["구분", "수주총액", "기납품액", "남은 수행의무"], ["A", "1,000", "400", "600"]]
    assert bw._contract_detail_extract(T("표", rows)) is None
    # Blanks inside the keyword are removed before the test.
    rows = [["구분", "수주총액", "기납품액", "수 주 잔 고"], ["A", "1,000", "400", "600"]]
    assert bw._contract_detail_extract(T("표", rows))["raw_sum"] == 600.0
    # No detail header word.
    rows = [["항목", "수주총액", "기납품액", "수주잔고"], ["A", "1,000", "400", "600"]]
    assert bw._contract_detail_extract(T("표", rows)) is None
    # A roll-forward header is skipped, with or without allow_rollforward.
    rows = [["구분", "기초", "증감", "수주잔고"], ["A", "1,000", "400", "600"]]
    assert bw._contract_detail_extract(T("표", rows)) is None
    assert bw._contract_detail_extract(T("표", rows), allow_rollforward=True) is None
    # The last row as the only header candidate.
    assert bw._contract_detail_extract(T("표", [["A", "1"], HEADER])) is None


def test_contract_detail_given_up_candidate_rows_are_tried_as_headers():
    rows = [HEADER, ["설명", "없음", "", ""], HEADER, ["A공사", "1,000", "400", "600"]]
    rec = bw._contract_detail_extract(T("표", rows))
    assert rec["raw_sum"] == 600.0 and rec["source_rows"] == 4


def test_contract_detail_footnotes_and_total_only():
    rows = [HEADER, ["*주석", "1,000", "400", "600"], ["", "1,000", "400", "600"], ["합계", "1,000", "400", "600"]]
    rec = bw._contract_detail_extract(T("표 (단위: 억원)", rows))
    assert rec["rows_used"] == 1 and rec["method"] == "contract_detail(원문 합계행)"
    assert rec["_max_detail"] == 0.0 and rec["_keys"] == set() and rec["_warnings"] == []


def test_contract_detail_failure_and_rollforward_retry():
    cap = "계약 현황 " + "가" * 80
    rows = [["공사명", "기초계약잔액", "신규", "매출", "기말계약잔고"], ["A공사", "1,000", "500", "300", "1,200"]]
    t = T(cap, rows)
    assert bw._contract_detail_extract(t) == {"_failed": True, "caption": cap[:80]}
    rec = bw._contract_detail_extract(t, allow_rollforward=True)
    assert rec["raw_sum"] == 1200.0 and rec["caption"] == cap[:80]
    with pytest.raises(TypeError):
        bw._contract_detail_extract(table=t)


def test_contract_detail_keys_use_longest_label():
    rows = [
        ["구분", "현장명", "수주총액", "기납품액", "수주잔고"],
        ["서울", "강남 재건축", "1,000", "400", "600"],
        ["부산", "해운대", "1,000", "400", "600"],
        ["대구", "수성", "1,000", "400", "600"],
    ]
    rec = bw._contract_detail_extract(T("수주", rows))
    assert rec["_keys"] == {"강남재건축", "해운대", "대구"}


# ---------------------------------------------------------------------------
# Ending-balance choice and single-row snapshots


def rollforward(opening, ending, basis="연결", caption="수주잔고 변동 (단위: 억원)"):
    rows = [
        ["구분", "당기", "전기"],
        ["기초 수주잔고", opening, "1"],
        ["신규 수주", "500", "1"],
        ["기말잔액", ending, "1"],
    ]
    return T(caption, rows, basis=basis)


def test_choose_ending_prefers_consolidated_and_later_period():
    sep = rollforward("100", "300", basis="별도")
    first = rollforward("800", "1,000")
    second = rollforward("1,000", "1,200")
    for tables in ([sep, first, second], [first, sep, second]):
        table, (value, row) = bw._choose_ending_table(tables)
        assert table is second and value == 1200.0 and row is second.rows[3]
    assert bw._choose_ending_table([sep])[0] is sep
    assert bw._choose_ending_table([T("수주잔고", [["A", "1"]])]) is None
    # A table whose opening equals its own ending is still chosen alone ...
    still = rollforward("500", "500")
    assert bw._choose_ending_table([still])[0] is still
    # ... but a later candidate that matches no opening wins.
    assert bw._choose_ending_table([still, first])[0] is first


def test_choose_ending_asks_the_module_readers(monkeypatch):
    # Readings given by stand-ins: (opening, ending) per caption.
    given = {"a": (800.0, 1000.0), "b": (1000.0, 1200.0), "c": (None, None)}
    tables = [T(c, [["x"]], basis="연결") for c in given]
    monkeypatch.setattr(bw, "_ending_value_from_table",
                        lambda t: None if given[t.caption][1] is None else (given[t.caption][1], ["기말"]))
    monkeypatch.setattr(bw, "_opening_value_from_table", lambda t: given[t.caption][0])
    table, reading = bw._choose_ending_table(tables)
    assert table is tables[1] and reading == (1200.0, ["기말"])
    snap = bw.extract_bookedwork_snapshot(tables, period="p")
    assert snap.method == "ending_balance" and snap.point.value == 1200.0


def test_single_row_snapshot_units():
    cap = "수주잔고 " + "가" * 90
    t = T(cap, [["구분", "당기"], ["가" * 50, "1"]], basis="별도", intro="주요 수주 내역")
    snap = bw._single_row_snapshot(t, (12.5, t.rows[1]), period="2024", method="single_value")
    assert snap.point == bw.BookedworkPoint(period="2024", value=12.5)
    assert snap.tables == [
        {
            "caption": cap[:80], "unit": "표기 없음(억원 가정)", "unit_source": "assumed", "basis": "별도",
            "scope_note": "주요 수주 내역", "row_label": "가" * 40, "source_rows": 2, "rows_used": 1,
            "raw_sum": None, "eok_sum": 12.5, "method": "single_value",
        }
    ]
    assert snap.warnings == [ASSUMED]
    assert (snap.max_single_detail, snap.value_unit, snap.unit_source, snap.basis, snap.method) == (
        12.5, "억원", "assumed", "별도", "single_value")
    assert not snap.anomalous and not snap.unit_unknown

    inline = bw._single_row_snapshot(t, (7.0, ["수주잔고(억원)", "7"]), period="p", method="m")
    assert inline.tables[0]["unit"] == "셀 표기" and inline.warnings == [] and inline.unit_source == "declared"

    usd = T("수주잔고 (단위: 천달러)", [["A", "1"]])
    snap = bw._single_row_snapshot(usd, (3.0, ["A", "3"]), period="p", method="ending_balance")
    assert (snap.value_unit, snap.unit_source, snap.tables[0]["unit"]) == ("천달러", "declared", "천달러")
    assert snap.warnings == [
        "외화 표(천달러)입니다. 원화로 환산하지 않고 원문 단위 그대로 보고합니다 - 억원과 나란히 놓고 비교하면 안 됩니다."
    ]
    assert "currency" not in snap.tables[0]


# ---------------------------------------------------------------------------
# Snapshot assembly


def test_snapshot_ending_balance_path():
    detail = contract_table("995", caption="수주잔고 명세 (단위: 백만원)")
    first, second = rollforward("800", "1,000"), rollforward("1,000", "1,200")
    snap = bw.extract_bookedwork_snapshot([detail, first, second], period="2024.12")
    assert snap.method == "ending_balance" and snap.point == bw.BookedworkPoint(period="2024.12", value=1200.0)
    assert snap.tables[0]["row_label"] == "기말잔액" and snap.tables[0]["method"] == "ending_balance"
    assert bw.extract_bookedwork_point([detail, first, second], period="2024.12") == snap.point


def test_snapshot_contract_detail_path():
    a = contract_table("1,020")
    copy_of_a = T("다른 제목", a.rows)  # same rows: read once, silently
    snap = bw.extract_bookedwork_snapshot([a, copy_of_a], period="2024")
    assert snap.method == "contract_detail"
    assert snap.point == bw.BookedworkPoint(period="2024", value=10.2)
    assert list(snap.tables[0]) == [
        "caption", "unit", "unit_source", "basis", "scope_note", "currency",
        "source_rows", "rows_used", "raw_sum", "eok_sum", "method",
    ]
    assert snap.warnings == [
        f"표 '{CAP}'의 합계행(10.2억원)과 세부행 합(10억원)이 다릅니다. 원문 명시값인 합계행을 사용합니다."
    ]
    assert (snap.max_single_detail, snap.anomalous, snap.value_unit, snap.unit_source, snap.basis) == (
        6.0, False, "억원", "declared", "")
    assert bw.extract_bookedwork_point(tables=[a, copy_of_a], period="2024") == snap.point


def test_snapshot_basis_twins_from_real_tables():
    con = contract_table("995", basis="연결")
    sep_rows = [list(r) for r in contract_table().rows]
    sep_rows[1] = ["A공사", "1,600", "900", "700"]
    sep = T(CAP, sep_rows, basis="별도")
    snap = bw.extract_bookedwork_snapshot([sep, con], period="p")
    assert snap.warnings[0] == "같은 표가 연결·별도로 두 벌 실려 연결 기준만 셌습니다."
    assert [t["basis"] for t in snap.tables] == ["연결"] and snap.basis == "연결"
    # Identical rows: the second is skipped in reading, no warning.
    snap = bw.extract_bookedwork_snapshot([T(CAP, con.rows, basis="별도"), con], period="p")
    assert snap.warnings == [] and snap.basis == "별도"


# Roll-forward tables headed by fiscal-period ordinals: ending balances of the
# current, prior and the period before (백만원).
CUR, PRI, PP = "1,500,000", "1,200,000", "1,000,000"


def movement(header, endings, rate=None):
    """`rate`: the cell (or cells) of last columns that hold a change or a rate, in every row.
    A header of two rows is a list of both."""
    extra = [] if rate is None else [rate] if isinstance(rate, str) else list(rate)
    head = header if isinstance(header[0], list) else [header]
    n = len(head[-1]) - 1 - len(extra)
    rows = [*head, ["기초 수주잔고", *["900,000"] * n, *extra], ["신규 수주", *["800,000"] * n, *extra],
            ["매출 인식", *["200,000"] * n, *extra], ["기말잔액", *endings, *extra]]
    return T("수주잔고 변동 (단위: 백만원)", rows)


@pytest.mark.parametrize(
    "header,endings,value",
    [
        (["구분", "제 55(당)기", "제 54(전)기", "제 53(전전)기"], [CUR, PRI, PP], 15000.0),
        (["구분", "제55기", "제54기"], [CUR, PRI], 15000.0),  # falling by one: the first is current
        (["구분", "제 53(전전)기", "제 54(전)기", "제 55(당)기"], [PP, PRI, CUR], 15000.0),  # the one marked 당
        (["구분", "제54기", "제55기(당)"], [PRI, CUR], 15000.0),
        (["구분", "제55기(당기)", "제54기(전기)"], [CUR, PRI], 15000.0),
        (["구분", "2024", "2023"], [CUR, PRI], 15000.0),
        (["구분", "당기", "전기"], [CUR, PRI], 15000.0),
        # Unmarked ordinals that rise or skip may be phases of one project, and
        # business lines are segments: their balances add up.
        (["구분", "제1기", "제2기"], [PRI, CUR], 27000.0),
        (["구분", "제55기", "제53기"], [CUR, PP], 25000.0),
        (["구분", "조선", "해양", "플랜트"], [CUR, PRI, PP], 37000.0),
        (["구분", "제1기", "제2기", "제3기"], [PP, PRI, CUR], 37000.0),
        # Ordinals followed by the part of the fiscal year that quarterly, half-year
        # and annual reports name: the one marked 당, else the highest, the leftmost
        # among equals.
        (["구분", "제56기 3분기", "제55기"], [CUR, PRI], 15000.0),
        (["구분", "제56기 1분기", "제55기 1분기"], [CUR, PRI], 15000.0),
        (["구분", "제 56 기 반기", "제 55 기 반기", "제 55 기"], [CUR, PRI, PP], 15000.0),
        (["구분", "제56(당)기 3분기", "제55(전)기"], [CUR, PRI], 15000.0),
        (["구분", "제31기 연간", "제30기 연간", "제29기 연간"], [CUR, PRI, PP], 15000.0),
        (["구분", "제55기 누적", "제54기 누적"], [CUR, PRI], 15000.0),
        (["구분", "제55기 누적", "제56기 3분기 3개월", "제56기 3분기 누적"], [PRI, CUR, PP], 15000.0),
        (["구분", "제55(전)기말", "제56(당)기 반기말"], [PRI, CUR], 15000.0),
        # Among the columns of one ordinal the latest period is current; 3개월 and 누적
        # of one quarter are one period; a header of two rows is read as one, each
        # lower cell under the upper cell that spans it (the label cell spanning both).
        (["구분", "제56기 1분기", "제56기 2분기", "제56기 3분기"], [PP, PRI, CUR], 15000.0),
        (["구분", "제56기 반기", "제56기 3분기"], [PRI, CUR], 15000.0),
        (["구분", "제56기 3분기", "제56기 반기", "제55기 연간"], [CUR, PRI, PP], 15000.0),
        ([["구분", "제56기", "제55기"], ["구분", "3분기", "연간"]], [CUR, PRI], 15000.0),
        ([["구분", "제56기 3분기", "", "제55기 3분기", ""], ["구분", "3개월", "누적", "3개월", "누적"]],
         [CUR, CUR, PRI, PRI], 15000.0),
        ([["구분", "제55(전)기", "제56(당)기"], ["구분", "연간", "3분기"]], [PRI, CUR], 15000.0),
        # (guards) the one marked 당 wherever it stands, not the highest or the latest
        (["구분", "제57기", "제56(당)기", "제55기"], [PRI, CUR, PP], 15000.0),
        (["구분", "제56기 3분기", "제56(당)기 반기"], [PRI, CUR], 15000.0),
        # A period word counts where it stands as a word of the cell: inside a longer
        # word it names a business line, and lines of one period are lines.
        (["구분", "정액계약", "비율연동계약"], [CUR, PRI], 27000.0),
        (["구분", "일반", "고비중사업"], [CUR, PRI], 27000.0),
        (["구분", "전기차", "전기설비"], [CUR, PRI], 27000.0),
        (["구분", "조선 당분기", "해양 당분기"], [CUR, PRI], 27000.0),
        # (guards) period words spaced out or with their ends
        (["구분", "전 기", "당 기"], [PRI, CUR], 15000.0),
        (["구분", "당분기말", "전기말"], [CUR, PRI], 15000.0),
        (["구분", "전전기", "전기", "당기"], [PP, PRI, CUR], 15000.0),
    ],
)
def test_snapshot_rollforward_columns_of_periods_or_segments(header, endings, value):
    snap = bw.extract_bookedwork_snapshot([movement(header, endings)], period="p")
    assert (snap.method, snap.point.value, snap.warnings) == ("ending_balance", value, [])
    assert snap.tables[0]["row_label"] == "기말잔액"


CHANGE, RATE = "300,000", "25.0"


# A last column of changes (300,000 in every row) or rates (25.0) beside the periods
# or the lines is never added to the backlog and does not make a header of periods a
# header of segments: its word is the cell's own last word, perhaps after a period or
# before a unit or a note.
@pytest.mark.parametrize(
    "header,endings,extra,value",
    [
        (["구분", "2024년", "2023년", "증감률(%)"], [CUR, PRI], RATE, 15000.0),
        (["구분", "제 55(당)기", "제 54(전)기", "증감률(%)"], [CUR, PRI], RATE, 15000.0),
        (["구분", "당기", "전기", "증감률(%)"], [CUR, PRI], RATE, 15000.0),
        (["구분", "전기", "당기", "증감율"], [PRI, CUR], RATE, 15000.0),
        (["구분", "조선", "해양", "비중(%)"], [CUR, PRI], RATE, 27000.0),
        (["구분", "조선", "해양", "점유율"], [CUR, PRI], RATE, 27000.0),
        (["구분", "당기", "전기", "증감"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "2024년", "2023년", "증감"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "2024년", "2023년", "증감액"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "제56기 3분기", "제55기", "증감"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "당분기", "전기", "차이"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "당기말", "전기말", "변동"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "조선", "해양", "전년대비"], [CUR, PRI], CHANGE, 27000.0),
        (["구분", "조선", "해양", "전기 대비"], [CUR, PRI], CHANGE, 27000.0),
        (["구분", "당기", "전기", "증 감\n(백만원)"], [CUR, PRI], CHANGE, 15000.0),
        (["구분", "제55기", "제54기", "증 감", "증감률"], [CUR, PRI], [CHANGE, RATE], 15000.0),
        (["구분", "2024년", "2023년", "YoY"], [CUR, PRI], RATE, 15000.0),
        (["구분", "2024년", "2023년", "성장률"], [CUR, PRI], RATE, 15000.0),
        (["구분", "2024년", "2023년", "변동률"], [CUR, PRI], RATE, 15000.0),
        (["구분", "2024년", "2023년", "증가율"], [CUR, PRI], RATE, 15000.0),
        (["구분", "당분기", "전기", "구성비"], [CUR, PRI], RATE, 15000.0),
        (["구분", "당기", "전기", "당기 비중"], [CUR, PRI], RATE, 15000.0),
        (["구분", "조선", "해양", "구성비"], [CUR, PRI], RATE, 27000.0),
        (["구분", "조선", "해양", "QoQ"], [CUR, PRI], RATE, 27000.0),
    ],
)
def test_snapshot_change_or_rate_column_is_never_summed(header, endings, extra, value):
    snap = bw.extract_bookedwork_snapshot([movement(header, endings, rate=extra)], period="p")
    assert (snap.method, snap.point.value, snap.warnings) == ("ending_balance", value, [])


FAILING = [["공사명", "수주총액", "기납품액", "수주잔고"], ["A공사", "1,000", "300", "600"]]
FAIL_WARNING = "'는 수주총액=기납품액+수주잔고 검산이 성립하지 않아 값을 추출하지 않았습니다(열 구성 확인 필요)."


def test_snapshot_failed_list_falls_back_to_single_value():
    failed = T("검산 실패 표", FAILING)
    again = T("사본", FAILING)
    single = T("기타 현황", [["항목", "수주잔고"], ["A사", "1,234"]])
    snap = bw.extract_bookedwork_snapshot([failed, again, single], period="2023")
    assert snap.method == "single_value" and snap.point.value == 1234.0
    assert snap.warnings == [ASSUMED]  # the identity warning is not part of a single value
    assert bw.extract_bookedwork_snapshot([failed, again], period="2023") is None
    assert bw.extract_bookedwork_point([failed, again], period="2023") is None
    assert bw.extract_bookedwork_snapshot([], period="2023") is None


def test_snapshot_rollforward_retry_only():
    cap = "수주 롤포워드"
    rf = T(cap, [["공사명", "기초계약잔액", "신규", "매출", "기말계약잔고"], ["A공사", "1,000", "500", "300", "1,200"]])
    failed = T("검산 실패 표", FAILING)
    snap = bw.extract_bookedwork_snapshot([rf, failed], period="p")
    assert snap.method == "contract_detail" and snap.point.value == 1200.0
    assert snap.warnings == [
        f"표 '검산 실패 표{FAIL_WARNING}",
        ASSUMED,
        "표 1개(수주 롤포워드)에 단위 표기가 없어 부문 합계를 만들지 않았습니다. 단위를 잘못 읽으면 100배·10만배 어긋납니다.",
    ]
    assert snap.unit_unknown and snap.unit_source == "assumed"


# Stage D on records given by a stand-in reader --------------------------------


def rec(caption, eok, *, keys=(), unit="억원", currency="KRW", source="declared", basis="", top=0.0, warns=()):
    return {
        "_keys": set(keys), "caption": caption, "unit": unit, "unit_source": source, "basis": basis,
        "scope_note": "", "currency": currency, "source_rows": 3, "rows_used": 2, "raw_sum": eok,
        "eok_sum": eok, "method": "contract_detail(항등식 검증 열)", "_max_detail": top, "_warnings": list(warns),
    }


def run(monkeypatch, records, period="2024"):
    """Snapshot of one table per record, the reader replaced by the records."""
    tables = [T(f"수주잔고 {i}", [["구분", "수주잔고"], [f"r{i}", "1"]]) for i in range(len(records))]
    by_caption = {t.caption: r for t, r in zip(tables, records)}
    calls = []

    def reader(table, *, allow_rollforward=False):
        calls.append((table.caption, allow_rollforward))
        r = by_caption[table.caption]
        if isinstance(r, tuple):  # (first answer, retry answer)
            r = r[1] if allow_rollforward else r[0]
        return copy.deepcopy(r)

    monkeypatch.setattr(bw, "_contract_detail_extract", reader)
    return bw.extract_bookedwork_snapshot(tables, period=period), calls


def test_excerpt_rule(monkeypatch):
    ten = [f"k{i}" for i in range(10)]
    big = rec("큰 표", 100.0, keys=ten + ["x"])
    seven = rec("일곱", 50.0, keys=ten[:7] + ["a", "b", "c"])
    six = rec("여섯", 40.0, keys=ten[:6] + ["a", "b", "c", "d"])
    snap, _ = run(monkeypatch, [six, big, seven])
    assert [t["caption"] for t in snap.tables] == ["여섯", "큰 표"]
    assert snap.warnings == [
        "표 '일곱'의 공사들이 더 큰 표에 그대로 들어 있어 같은 내역을 발췌한 목록으로 보고 합산에서 뺐습니다."
    ]
    assert snap.point.value == 140.0
    # Two keys are never an excerpt; three only when all three are in a kept list.
    snap, _ = run(monkeypatch, [rec("a", 100.0, keys="xyz"), rec("b", 5.0, keys="xy"), rec("c", 4.0, keys="xyw")])
    assert [t["caption"] for t in snap.tables] == ["a", "b", "c"]
    snap, _ = run(monkeypatch, [rec("", 4.0, keys="zyx"), rec("a", 10.0, keys="xyzw")])
    assert snap.warnings[0].startswith("표 '무제'의 공사들이") and snap.point.value == 10.0
    # Equal keys: the larger amount stays.
    snap, _ = run(monkeypatch, [rec("작은", 3.0, keys="pqr"), rec("큰", 9.0, keys="pqr")])
    assert [t["caption"] for t in snap.tables] == ["큰"]


def test_summary_detail_twins(monkeypatch):
    snap, _ = run(monkeypatch, [rec("요약", 1000.0), rec("상세", 1000.05), rec("다른", 1000.2)])
    assert [t["caption"] for t in snap.tables] == ["요약", "다른"]
    assert snap.warnings == [
        "표 '상세'의 합계가 '요약'와 같아 같은 내역을 요약·상세로 두 번 실은 것으로 보고 한 번만 셌습니다."
    ]
    snap, _ = run(monkeypatch, [rec("a", 0.0), rec("b", 0.0)])
    assert len(snap.tables) == 2
    snap, _ = run(monkeypatch, [rec("a", 10.0, unit="백만원"), rec("b", 10.0, unit="천원")])
    assert len(snap.tables) == 2


def test_currency_rules(monkeypatch):
    snap, _ = run(monkeypatch, [rec("원화", 10.0), rec("달러", 5.0, unit="백만달러", currency="foreign")])
    assert [t["caption"] for t in snap.tables] == ["원화"] and snap.value_unit == "억원"
    assert snap.warnings == ["외화 표 1개(백만달러)는 원화 합계에서 제외했습니다. 통화가 달라 합칠 수 없습니다."]
    snap, _ = run(
        monkeypatch, [rec("b", 5.0, unit="천US$", currency="foreign"), rec("a", 7.0, unit="백만US$", currency="foreign")]
    )
    assert snap.value_unit == "백만US$" and snap.point.value == 12.0 and snap.warnings == []


def test_combined_table(monkeypatch):
    snap, _ = run(monkeypatch, [rec("가", 50.0), rec("나", 30.0), rec("합친 표", 80.0)])
    assert [t["caption"] for t in snap.tables] == ["합친 표"] and snap.point.value == 80.0
    assert snap.warnings == ["표 '합친 표'가 나머지 표들의 합과 같아 그 표들을 합친 표로 보고 한 번만 셌습니다."]
    snap, _ = run(monkeypatch, [rec("a", 1000.0), rec("b", 600.0), rec("c", 389.0)])
    assert len(snap.tables) == 3 and snap.point.value == 1989.0
    snap, _ = run(monkeypatch, [rec("a", 1000.0), rec("b", 600.0), rec("c", 390.0)])
    assert len(snap.tables) == 1  # difference 10 = 1% of 1000, inclusive
    snap, _ = run(monkeypatch, [rec("a", 50.0), rec("b", 40.0)])
    assert snap.point.value == 90.0  # two tables are never taken for a combined one


@pytest.mark.parametrize("amount,value", [(0.125, 0.12), (0.375, 0.38), (1.005, 1.0)])
def test_value_rounds_half_even_on_the_binary_value(monkeypatch, amount, value):
    snap, _ = run(monkeypatch, [rec("a", amount)])
    assert snap.point.value == value


def test_anomaly(monkeypatch):
    snap, _ = run(monkeypatch, [rec("a", 261.6, top=48000.0)])
    assert snap.anomalous and snap.max_single_detail == 48000.0
    assert snap.warnings == [
        "추출된 전체 잔고(261.6억원)가 단일 세부 계약 최대값(48,000억원)보다 작습니다. "
        "표 범위·단위·행 선택 오류 가능성이 있어 전체 잔고로 확정하지 않습니다."
    ]
    snap, _ = run(monkeypatch, [rec("a", 999.5, top=1000.0)])
    assert not snap.anomalous and snap.warnings == []
    snap, _ = run(monkeypatch, [rec("a", 20.0, top=12.345), rec("b", 2.0, top=7.0)])
    assert snap.max_single_detail == 12.35 and not snap.anomalous


def test_assumed_units_and_unit_source(monkeypatch):
    assumed = rec("단위 없는 표 제목이 아주 길어서 잘립니다", 30.0, unit="표기 없음(억원 가정)", source="assumed")
    snap, _ = run(monkeypatch, [assumed])
    assert snap.unit_unknown and snap.unit_source == "assumed"
    assert snap.warnings == [
        "표 1개(단위 없는 표 제목이 아주 길어서 잘)에 단위 표기가 없어 부문 합계를 만들지 않았습니다. "
        "단위를 잘못 읽으면 100배·10만배 어긋납니다."
    ]
    snap, _ = run(monkeypatch, [assumed, rec("b", 50.0), rec("합", 80.0)])
    assert snap.unit_unknown and snap.unit_source == "declared"


def test_basis_and_working_keys(monkeypatch):
    snap, _ = run(monkeypatch, [rec("a", 1.0, basis="연결"), rec("b", 2.0, basis="")])
    assert snap.basis == "" and snap.warnings == []
    for t in snap.tables:
        assert not {"_keys", "_max_detail", "_warnings", "_failed"} & set(t)
    snap, _ = run(monkeypatch, [rec("a", 1.0, basis="연결"), rec("b", 2.0, basis="별도"), rec("c", 4.0, basis="")])
    assert [t["caption"] for t in snap.tables] == ["a", "c"] and snap.basis == ""


def test_rollforward_records_and_warning_order(monkeypatch):
    failure = {"_failed": True, "caption": ""}
    rf = rec("롤포워드", 7.0, warns=["재시도 경고"])
    ordinary = rec("목록", 5.0, warns=["목록 경고"])
    # An ordinary record exists: the retry's record and warnings are dropped.
    snap, calls = run(monkeypatch, [(failure, rf), ordinary])
    assert [t["caption"] for t in snap.tables] == ["목록"] and snap.warnings == ["목록 경고"]
    assert calls == [("수주잔고 0", False), ("수주잔고 0", True), ("수주잔고 1", False)]
    # Only retries succeed: their warnings follow the identity-failure warnings.
    snap, _ = run(monkeypatch, [(failure, rf), (failure, None)])
    assert [t["caption"] for t in snap.tables] == ["롤포워드"]
    assert snap.warnings == [f"표 '{FAIL_WARNING}", "재시도 경고"]


def test_snapshot_record_defaults_and_immutability():
    point = bw.BookedworkPoint(period="2024", value=1.0)
    snap = bw.BacklogSnapshot(point=point, tables=[], warnings=[], max_single_detail=1.0)
    assert (snap.anomalous, snap.unit_unknown, snap.value_unit, snap.unit_source, snap.basis, snap.method) == (
        False, False, "억원", "declared", "", "")
    with pytest.raises(dataclasses.FrozenInstanceError):
        snap.method = "x"
    snap.warnings.append("w")
    assert snap.warnings == ["w"]


def test_module_constants():
    assert bw._DETAIL_HEADER_WORDS == ("품목", "발주처", "구분", "현장명", "공사명", "사업명", "계약명")
    assert bw._PARTIAL_SCOPE_MARKERS == ("주요수주", "주요계약", "주요공사", "주요도급", "주요사업", "5%이상", "5%이상인")
    assert bw._ASSUMED_UNIT_WARNING == ASSUMED
    assert bw._IDENTITY_MIN_VALUE == 100.0 and bw._MAX_TOTAL_ROWS_TO_COMBINE == 12
    assert bw._ENDING_COLUMN_KEYWORDS == (
        "당기말계약잔액", "기말계약잔액", "기말공사계약잔액", "이월계약잔액", "기말계약잔고", "기말잔액", "이월잔액")


def _vote_by_every_triple(rows):
    """The vote written out triple by triple, as a reference."""
    counts, weights, order, examined = {}, {}, [], 0
    for row in rows:
        pos = sorted(row)
        if len(pos) < 3:
            continue
        examined += 1
        for i, p in enumerate(pos):
            for j in range(i + 1, len(pos)):
                for r in pos[j + 1:]:
                    t, d, b = row[p], row[pos[j]], row[r]
                    if t <= 0 or b < 0 or t < 100.0:
                        continue
                    if abs(t - (abs(d) + b)) <= max(t * 0.005, 2.0):
                        if r not in counts:
                            order.append(r)
                            counts[r], weights[r] = 0, 0
                        counts[r] += 1
                        weights[r] += b
    if not counts:
        return (None, examined)
    need = max(1, int(examined * 0.7))
    cands = [c for c in order if counts[c] >= need]
    return (max(cands, key=lambda c: (weights[c], counts[c])) if cands else None, examined)


@pytest.mark.parametrize("seed", range(40))
def test_identity_vote_matches_every_triple(seed):
    import random

    rng = random.Random(seed)
    rows = []
    for _ in range(rng.randint(1, 12)):
        n = rng.randint(2, 14)
        cols = rng.sample(range(20), n)
        row = {}
        for c in cols:
            row[c] = rng.choice([rng.uniform(-50, 2000), float(rng.randint(0, 12) * 100), rng.randint(0, 40) * 0.1])
        # plant identities at and around the tolerance
        if n >= 3 and rng.random() < 0.8:
            a, b, c = sorted(rng.sample(cols, 3))
            t = float(rng.choice([100, 200, 1000, 999.9, 12345.6]))
            d = rng.choice([0.3, 40.0, -400.0, t / 3])
            tol = max(t * 0.005, 2.0)
            row[a], row[b], row[c] = t, d, t - abs(d) + rng.choice([0.0, tol, -tol, tol * 1.0000001, 0.1])
        rows.append(row)
    assert bw._identity_backlog_column(rows) == _vote_by_every_triple(rows)


def test_contract_detail_rollforward_column_that_fails_its_test():
    header = ["공사명", "기초계약잔액", "신규", "매출", "기말계약잔고"]
    tried = T("표", [header, ["A공사", "1,000", "500", "300", ""]])  # vote tried on one row
    assert bw._contract_detail_extract(tried, allow_rollforward=True) == {"_failed": True, "caption": "표"}
    untried = T("표", [header, ["A공사", "1,000", "", "300", ""]])  # too few numbers to vote
    assert bw._contract_detail_extract(untried, allow_rollforward=True) is None
    # Without allow_rollforward the keyword column (the first naming the backlog) is taken.
    assert bw._contract_detail_extract(untried)["raw_sum"] == 1000.0


def test_contract_detail_untitled_table_in_warnings():
    rows = [HEADER, ["A공사", "1,500", "900", "600"], ["소계", "1,500", "900", "600"], ["합계", "9", "9", "9"]]
    rec = bw._contract_detail_extract(T("", rows))
    assert rec["caption"] == "" and rec["raw_sum"] == 600.0
    assert rec["_warnings"] == [
        "표 '무제'의 합계행이 여러 개인데 어느 것이 전체 합계인지 확정하지 못해 세부행을 더했습니다.",
        ASSUMED,
    ]


@pytest.mark.parametrize("seed", range(10))
def test_identity_vote_matches_every_triple_on_dense_rows(seed):
    import random

    rng = random.Random(1000 + seed)
    # Few distinct values: many triples hold, in many columns.
    rows = [
        {c: float(rng.choice([0, 100, 200, 300, 500, 800, -100, 1300, 101.5, 98.0])) for c in rng.sample(range(60), 40)}
        for _ in range(rng.randint(1, 6))
    ]
    assert bw._identity_backlog_column(rows) == _vote_by_every_triple(rows)


def test_identity_vote_with_infinite_numbers():
    inf = float("inf")
    rows = [
        {0: inf, 1: 5.0, 2: 7.0, 3: inf},
        {0: 1000.0, 1: inf, 2: 600.0},
        {0: 1000.0, 1: 400.0, 2: inf, 3: 600.0},
        {0: inf, 1: inf, 2: 3.0},
    ]
    assert bw._identity_backlog_column(rows) == _vote_by_every_triple(rows)


def test_point_entry_calls_the_snapshot_entry_of_the_module(monkeypatch):
    seen = []

    def snapshot(tables, *, period):
        seen.append((tables, period))
        return bw.BacklogSnapshot(point=bw.BookedworkPoint(period=period, value=3.0), tables=[], warnings=[],
                                  max_single_detail=3.0)

    monkeypatch.setattr(bw, "extract_bookedwork_snapshot", snapshot)
    tables = [T("x", [])]
    assert bw.extract_bookedwork_point(tables, period="2022") == bw.BookedworkPoint(period="2022", value=3.0)
    assert seen == [(tables, "2022")]
    with pytest.raises(TypeError):
        bw.extract_bookedwork_point(tables, "2022")


def test_snapshot_of_tables_read_from_a_document():
    gridwell = pytest.importorskip("velquin._gridwell")
    rows = [HEADER, ["A공사", "1,500", "900", "600"], ["B공사", "1,000", "600", "400"], ["합계", "2,500", "1,500", "1,000"]]
    body = "".join("<TR>" + "".join(f"<TD>{c}</TD>" for c in r) + "</TR>" for r in rows)
    xml = f"<DOCUMENT><BODY><P>수주 현황</P><P>(단위 : 백만원)</P><TABLE>{body}</TABLE></BODY></DOCUMENT>"
    snap = bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(xml.encode()), period="2024")
    assert snap.point == bw.BookedworkPoint(period="2024", value=10.0)
    assert snap.tables[0]["unit"] == "백만원" and snap.method == "contract_detail"


def test_snapshot_of_a_rollforward_headed_by_ordinals_in_a_document():
    gridwell = pytest.importorskip("velquin._gridwell")
    head = "".join(f"<TH>{c}</TH>" for c in ["구분", "제 55(당)기", "제 54(전)기", "제 53(전전)기"])
    rows = movement(["구분", "", "", ""], [CUR, PRI, PP]).rows[1:]
    body = "".join("<TR>" + "".join(f"<TD>{c}</TD>" for c in r) + "</TR>" for r in rows)
    xml = (f"<DOCUMENT><BODY><P>가. 수주잔고 현황</P><P>수주잔고 변동 (단위 : 백만원)</P>"
           f"<TABLE><THEAD><TR>{head}</TR></THEAD><TBODY>{body}</TBODY></TABLE></BODY></DOCUMENT>")
    snap = bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(xml.encode()), period="2024")
    assert snap.point == bw.BookedworkPoint(period="2024", value=15000.0) and snap.method == "ending_balance"
    assert (snap.tables[0]["unit"], snap.tables[0]["row_label"], snap.warnings) == ("백만원", "기말잔액", [])


@pytest.mark.parametrize(
    "header,endings,rate",
    [
        (["구 분", "제56기\n3분기", "제55기"], [CUR, PRI], None),
        (["구 분", "제 56 기 반기", "제 55 기 반기", "제 55 기"], [CUR, PRI, PP], None),
        (["구 분", "제 55(당)기", "제 54(전)기", "증감률\n(%)"], [CUR, PRI], "25.0"),
        (["구 분", "당 기", "전 기", "증 감"], [CUR, PRI], CHANGE),
        ([[("구 분", 1, 2), "제56기", "제55기"], ["3분기", "연간"]], [CUR, PRI], None),
        ([[("구 분", 1, 2), ("제56기 3분기", 2, 1), ("제55기 3분기", 2, 1)], ["3개월", "누적", "3개월", "누적"]],
         [CUR, CUR, PRI, PRI], None),
    ],
)
def test_snapshot_of_a_report_headed_as_interim_reports_head_their_columns(header, endings, rate):
    gridwell = pytest.importorskip("velquin._gridwell")
    rows = movement(["구분", *[""] * (len(endings) + (0 if rate is None else 1))], endings, rate=rate).rows
    report = dart_report(("가. 수주잔고 변동", "백만원", header, rows[1:]))
    snap = bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(report), period="2024.09")
    assert snap.point == bw.BookedworkPoint(period="2024.09", value=15000.0) and snap.method == "ending_balance"
    assert (snap.tables[0]["unit"], snap.tables[0]["row_label"], snap.warnings) == ("백만원", "기말잔액", [])


# Roll-forwards whose columns are read with their own figures: per column the opening
# balance, new orders, revenue recognised and the ending balance (백만원). NOW's opening is
# BEFORE's ending and BEFORE's opening EARLIER's ending; the flat columns chain nowhere.
NOW, BEFORE, EARLIER = (1_200_000, 800_000, 500_000, 1_500_000), (1_000_000, 700_000, 500_000, 1_200_000), (
    900_000, 300_000, 200_000, 1_000_000)
FLAT_NOW, FLAT_BEFORE, FLAT_EARLIER = [(900_000, end - 700_000, 200_000, end) for end in (1_500_000, 1_200_000, 1_000_000)]
STAGES = ["기초 수주잔고", "신규 수주", "매출 인식", "기말잔액"]


def stages(*columns, change=False):
    """The stage rows, one column per movement; `change`: a last column of the first minus the second."""
    return [[stage, *(f"{c[i]:,}" for c in columns), *([f"{columns[0][i] - columns[1][i]:,}"] if change else [])]
            for i, stage in enumerate(STAGES)]


def report_snapshot(header, rows):
    gridwell = pytest.importorskip("velquin._gridwell")
    report = dart_report(("가. 수주잔고 변동", "백만원", header, rows))
    return bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(report), period="2024.09")


SPLIT = ("구분", 1, 2)  # the label cell spanning both header rows


# The current period's ending balance (15,000억원), or the business lines added up (27,000억원),
# where the header's words alone suggest otherwise: a column whose figures are the difference of
# two periods is a change whatever it is called, and the change words beside; a rate is named by a
# rate word, not by 율 or 률 (에너지효율 is a line); columns of periods are put in order by their
# balances where one's opening is another's ending; a header of two rows is read cell by cell,
# whichever row names the periods; a roll-forward laid out by columns gives its total's ending.
@pytest.mark.parametrize(
    "header, rows, value",
    [
        *[(["구분", "당기", "전기", word], stages(NOW, BEFORE, change=True), 15000.0)
          for word in ("전기비", "전년비", "전분기비", "전년동기대비", "전분기대비")],
        *[(["구분", "2024년", "2023년", word], stages(NOW, BEFORE, change=True), 15000.0)
          for word in ("증가(감소)", "증가(감소)액", "증(감)", "증감분", "차액", "(증감)", "증감 주1)", "변화")],
        *[(["구분", *lines], stages(NOW, BEFORE), 27000.0)
          for lines in (("에너지효율", "신재생"), ("고효율", "일반"), ("법률", "세무"))],
        (["구분", "2024년 3분기", "2024년 2분기", "2024년 1분기"], stages(NOW, BEFORE, EARLIER), 15000.0),
        (["구분", "2024.3Q", "2024.2Q", "2023.4Q"], stages(NOW, BEFORE, EARLIER), 15000.0),
        (["구분", "9월말", "6월말"], stages(NOW, BEFORE), 15000.0),
        ([[SPLIT, ("당기", 2, 1), ("전기", 2, 1)], ["매출", "잔액", "매출", "잔액"]],
         [["기초잔액", "-", "1,200,000", "-", "1,000,000"], ["기말잔액", "500,000", "1,500,000", "500,000", "1,200,000"]],
         15000.0),
        ([[SPLIT, ("2024년", 2, 1), "2023년"], ["9월말", "6월말", "12월말"]],
         stages(FLAT_NOW, FLAT_BEFORE, FLAT_EARLIER), 15000.0),
        ([[SPLIT, ("조선", 2, 1), ("해양", 2, 1)], ["당기", "전기", "당기", "전기"]],
         stages(NOW, EARLIER, BEFORE, EARLIER), 27000.0),
        ([[SPLIT, ("제56기", 2, 1), ("제55기", 2, 1)], ["조선", "해양", "조선", "해양"]],
         stages(NOW, BEFORE, EARLIER, EARLIER), 27000.0),
        (["구분", "기초 수주잔고", "신규 수주", "매출 인식", "기말 수주잔고"],
         [["조선", "700,000", "400,000", "200,000", "900,000"], ["해양", "500,000", "300,000", "200,000", "600,000"],
          ["합계", "1,200,000", "700,000", "400,000", "1,500,000"]], 15000.0),
        # (guards) business lines stay lines whatever their figures, and no chain keeps the headers' reading
        (["구분", "조선", "해양"], stages(NOW, BEFORE), 27000.0),
        (["구분", "조선 당분기", "해양 당분기"], stages(NOW, BEFORE), 27000.0),
        (["구분", "제1기", "제2기", "제3기"], stages(EARLIER, BEFORE, NOW), 37000.0),
        (["구분", "9월말", "6월말"], stages(FLAT_NOW, FLAT_BEFORE), 27000.0),
    ],
)
def test_snapshot_columns_checked_by_their_figures(header, rows, value):
    snap = report_snapshot(header, rows)
    assert (snap.method, snap.point.value, snap.warnings) == ("ending_balance", value, [])


LINES_DIFFER = "'의 합계({total}억원)와 사업부문을 더한 값({lines}억원)이 다릅니다. 원문 명시값인 합계를 사용합니다."
CAPTION = "수주잔고 변동 (단위: 백만원)"


# Business lines held against the table's own total: where they differ beyond the table's
# rounding the stated total is given with a warning; where they agree, without one. In 조선 |
# 해양 | 합계 every column is the difference of the other two: lines all the same, not changes.
@pytest.mark.parametrize(
    "rows, total, lines",
    [
        ([["구분", "조선", "해양", "합계"], ["기말잔액", "1,500,000", "1,200,000", "2,800,000"]], "28,000", "27,000"),
        ([["구분", "조선", "", "해양", "", "합계", ""], ["구분", *["당기", "전기"] * 3],
          ["기말잔액", "1,500,000", "1", "1,200,000", "1", "2,800,000", "2"]], "28,000", "27,000"),
        ([["구분", "기초 수주잔고", "신규 수주", "매출 인식", "기말 수주잔고"],
          ["조선", "700,000", "400,000", "200,000", "900,000"], ["해양", "500,000", "300,000", "200,000", "600,000"],
          ["합계", "1,200,000", "700,000", "400,000", "1,600,000"]], "16,000", "15,000"),
        ([["구분", "조선", "해양", "합계"], ["기말잔액", "1,500,000", "1,200,000", "2,700,001"]], None, None),
    ],
)
def test_snapshot_business_lines_held_against_their_total(rows, total, lines):
    snap = bw.extract_bookedwork_snapshot([T(CAPTION, rows)], period="p")
    expected = [] if total is None else [f"표 '{CAPTION}" + LINES_DIFFER.format(total=total, lines=lines)]
    assert (snap.point.value, snap.warnings) == (float((total or "27,000.01").replace(",", "")), expected)
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [total is not None]


RATE_FIGURES = ["20.0", "14.3", "0.0", "25.0"]


def with_column(rows, cells):
    """The rows with one more column on the right."""
    return [[*row, cell] for row, cell in zip(rows, cells)]


# A column whose word may name a rate (it ends in 율, 률 or 비) is a rate where its figures are
# percentages beside the table's amounts, never summed into the backlog; where its figures are
# amounts like its neighbours' it is a line. A word that names no rate stays a line whatever its
# figures, and a word of the list of rates stays a rate.
@pytest.mark.parametrize(
    "header, rows, value",
    [
        *[(["구분", "당기", "전기", word], with_column(stages(NOW, BEFORE), RATE_FIGURES), 15000.0)
          for word in ("변화율", "회전율", "소진율", "이행률", "기성률", "진도율", "소화율", "분양률", "계약률", "수주율",
                       "완성률", "대비")],
        *[(["구분", "2024년 9월말", "2023년말", word], with_column(stages(NOW, BEFORE), RATE_FIGURES), 15000.0)
          for word in ("변화율", "소진율", "이행률", "기성률")],
        (["구분", "당기", "전기", "회전율"], with_column(stages(NOW, BEFORE), ["20", "14", "-", "25"]), 15000.0),
        ([[SPLIT, ("당기", 3, 1), ("전기", 3, 1)], ["조선", "해양", "회전율"] * 2],
         [["기말잔액", "900,000", "600,000", "25.0", "700,000", "500,000", "20.0"]], 15000.0),
        # (guards) amounts under such a word are a line; a word of no rate over small figures is a line
        (["구분", "조선", "설비"], stages(NOW, BEFORE), 27000.0),
        (["구분", "에너지효율", "신재생"], stages(NOW, BEFORE), 27000.0),
        (["구분", "조선", "해양", "특수선"], with_column(stages(NOW, BEFORE), RATE_FIGURES), 27000.25),
        (["구분", "당기", "전기", "비중"], with_column(stages(NOW, BEFORE), ["1,200,000"] * 4), 15000.0),
    ],
)
def test_snapshot_rate_columns_decided_by_their_figures(header, rows, value):
    snap = report_snapshot(header, rows)
    assert (snap.method, snap.point.value, snap.warnings) == ("ending_balance", value, [])
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [False]


LINES_ROW = ["기말잔액", "1,500,000", "1,200,000"]
SUB = ("구분", 1, 2)


# The lines held against the total are the lines the total adds: a rate beside is none, a
# negative written with a mark (△, ▽, ▲, －) counts as negative, a period beside the total (a
# prior total, the same period a year before) is none, a subtotal is none, and a total of
# balances over parts of a year is not their sum. Each reads as a complete reading.
@pytest.mark.parametrize(
    "header, row, value",
    [
        *[(["구분", "조선", "해양", "합계", word], [*LINES_ROW, "2,700,000", "12.5"], 27000.0)
          for word in ("변화율", "회전율", "환율")],
        *[(["구분", "조선", "해양", "연결조정", "합계"], [*LINES_ROW, f"{mark}100,000", "2,600,000"], 26000.0)
          for mark in ("△", "▽", "▲", "－")],
        (["구분", "국내", "해외", "합계", "전년동기"], [*LINES_ROW, "2,700,000", "2,400,000"], 27000.0),
        (["구분", "조선", "해양", "합계", "전기말 합계"], [*LINES_ROW, "2,700,000", "2,400,000"], 27000.0),
        (["구분", "조선", "해양", "소계", "합계"], [*LINES_ROW, "2,700,000", "2,700,000"], 27000.0),
        (["구분", "상반기", "하반기", "합계"], [*LINES_ROW, "1,200,000"], 12000.0),
        (["구분", "1분기", "2분기", "3분기", "4분기", "합계"],
         ["기말잔액", "1,200,000", "1,300,000", "1,500,000", "1,400,000", "1,400,000"], 14000.0),
        ([[SUB, ("당기", 4, 1), ("전기", 4, 1)], ["조선", "해양", "소계", "합계"] * 2],
         ["기말잔액", "900,000", "600,000", "1,500,000", "1,500,000", "700,000", "500,000", "1,200,000", "1,200,000"],
         15000.0),
    ],
)
def test_snapshot_lines_checked_are_the_lines_the_total_adds(header, row, value):
    snap = report_snapshot(header, [row])
    assert (snap.point.value, snap.warnings) == (value, [])
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [False]


# A row of two cells under a header of one cell that names the backlog: its figure is read, and no
# total is looked for past the header's end (under the sanitizers, a write past it stops the run).
def test_snapshot_row_longer_than_a_header_of_one_cell():
    snap = bw.extract_bookedwork_snapshot([T("수주잔고", [["계약잔고"], ["합계", "1,000"]])], period="2024.09")
    assert (snap.method, snap.point.value, snap.warnings) == ("single_value", 1000.0, [ASSUMED])


RESTATED = [["기초 수주잔고", "1,000", "1,200"], ["신규수주", "700", "300"], ["매출인식", "500", "550"],
            ["기말잔액", "1,200", "950"]]


CHAIN_SET_ASIDE = "표 '(단위 : 억원)'는 기초·기말잔액을 이어 보면 '{chained}' 열이 가장 최근이지만, 머리글대로 '{named}' 열을 읽었습니다."


# Where the header names the current period, a chain of openings and endings never overrides
# it: the current period's opening restated (1,000), the prior period's opening (1,200) equals
# the current ending by chance. The header's reading is kept, with a warning. Where the header
# leaves the current period open (9월말 | 6월말), the chain orders the columns.
@pytest.mark.parametrize(
    "header, rows, value",
    [
        (["구분", "당기", "전기"], RESTATED, 1200.0),
        (["구분", "2024년 9월말", "2023년 12월말"], RESTATED, 1200.0),
        (["구분", "제56기 3분기", "제55기"], RESTATED, 1200.0),
        (["구분", "당분기", "전기말"], RESTATED, 1200.0),
        (["구분", "9월말", "6월말"], RESTATED, 950.0),
    ],
)
def test_snapshot_headers_naming_the_current_period_stand_over_a_chain(header, rows, value):
    gridwell = pytest.importorskip("velquin._gridwell")
    report = dart_report(("가. 수주잔고 변동", "억원", header, rows))
    snap = bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(report), period="2024.09")
    warnings = [] if value == 950.0 else [CHAIN_SET_ASIDE.format(chained=header[2], named=header[1])]
    assert (snap.method, snap.point.value, snap.warnings) == ("ending_balance", value, warnings)


# The warning names the table with the particle its name takes: 은 after a closing consonant.
@pytest.mark.parametrize("caption, particle", [("수주잔고 현황", "은"), ("수주잔고 추이", "는")])
def test_snapshot_chain_warning_takes_the_particle_of_the_tables_name(caption, particle):
    snap = bw.extract_bookedwork_snapshot([T(caption, [["구분", "당기", "전기"], *RESTATED], unit_hint="억원")],
                                          period="2024.09")
    assert snap.warnings == [f"표 '{caption}'{particle} 기초·기말잔액을 이어 보면 '전기' 열이 가장 최근이지만, "
                             "머리글대로 '당기' 열을 읽었습니다."]


def test_snapshot_asks_the_module_readers_at_call_time(monkeypatch):
    failed = T("검산 실패 표", FAILING)
    other = T("기타", [["항목", "금액"], ["A", "1"]])
    asked = []

    def fallback(table):
        asked.append(table.caption)
        return (7.0, table.rows[-1])

    monkeypatch.setattr(bw, "_fallback_value_from_table", fallback)
    snap = bw.extract_bookedwork_snapshot([failed, other], period="p")
    assert asked == ["기타"] and snap.point.value == 7.0 and snap.method == "single_value"
    # No table passes the context test: nothing is read as a list, nothing failed.
    monkeypatch.setattr(bw, "_table_has_backlog_context", lambda table: False)
    asked.clear()
    assert bw.extract_bookedwork_snapshot([failed, other], period="p").tables[0]["caption"] == "검산 실패 표"
    assert asked == ["검산 실패 표"]
    monkeypatch.undo()
    monkeypatch.setattr(bw, "_is_intangible_backlog_table", lambda table: True)
    assert bw.extract_bookedwork_snapshot([failed], period="p").method == "single_value"


# ---------------------------------------------------------------------------
# Order-status (수주상황) tables: 수량/금액 under 수주총액/기납품액/수주잔고

FIXTURES = __import__("pathlib").Path(__file__).resolve().parents[1] / "fixtures" / "documents"
NIL = "'의 수주잔고 금액 칸이 모두 '-'라 수주잔고가 없는 것(0)으로 읽었습니다."
UNDER_QTY = "수주잔고 금액을 수량 칸에 적어(금액 칸은 '-') 수주총액에서 기납품액을 뺀 값과 같은 그 칸을 금액으로 읽었습니다."


@pytest.mark.parametrize(
    "name,value,rows_used,warnings",
    [
        # 제품합계 and then 합 계 over 제품 and 상품: 합 계's 금액 under 수주잔고.
        ("backlog_subtotal_then_total.xml", 1.9, 1, lambda cap: []),
        # Two business lines, each with its own total; the second files its
        # amounts under 수량 with '-' under 금액.
        ("backlog_two_lines.xml", 22.5, 2, lambda cap: [
            f"표 '{cap}'의 '소프트웨어 라이선스' 부문은 {UNDER_QTY}",
            f"표 '{cap}'는 사업부문마다 합계행이 있어 부문별 수주잔고를 더했습니다: "
            "'방적' 2.5억원, '소프트웨어 라이선스' 20억원.",
        ]),
        # Every backlog cell '-': no backlog, never the 수주총액 or 기납품액 beside it.
        ("backlog_dashes.xml", 0.0, 0, lambda cap: [f"표 '{cap}{NIL}"]),
    ],
)
def test_order_status_tables_of_a_report(name, value, rows_used, warnings):
    gridwell = pytest.importorskip("velquin._gridwell")
    tables = gridwell.extract_gridwell((FIXTURES / name).read_bytes())
    snap = bw.extract_bookedwork_snapshot(tables, period="2023")
    assert snap.point == bw.BookedworkPoint(period="2023", value=value) and snap.method == "contract_detail"
    [rec] = snap.tables
    # The unit note stands in the one-row table before the data table: 천원 counts, not 1000kg.
    assert (rec["unit"], rec["unit_source"], rec["rows_used"]) == ("천원", "declared", rows_used)
    assert snap.warnings == warnings(rec["caption"][:40])


HEAD2 = [
    ["사업부문", "품목", "수주총액", "", "기납품액", "", "수주잔고", ""],
    ["사업부문", "품목", "수 량", "금 액", "수 량", "금 액", "수 량", "금 액"],
]
LINE_A = [["가", "p", "10", "1,000", "5", "600", "5", "400"], ["가", "합계", "10", "1,000", "5", "600", "5", "400"]]
LINE_B = [["나", "q", "20", "900", "14", "300", "6", "600"], ["나", "합계", "20", "900", "14", "300", "6", "600"]]
SOLD = "수주상황 (단위: 백만원)"
SUMMED = f"표 '{SOLD}'는 사업부문마다 합계행이 있어 부문별 수주잔고를 더했습니다: '가' 4억원, '나' 6억원."


@pytest.mark.parametrize(
    "rows,value,warnings",
    [
        # No number anywhere below the header, every backlog cell '-'.
        ([*HEAD2, ["가", "p", *["-"] * 6], ["합 계", "", *["-"] * 6]], 0.0, [f"표 '{SOLD}{NIL}"]),
        # One line, its amount under 수량, proven by 수주총액 − 기납품액.
        ([*HEAD2, ["가", "p", "-", "2,000", "-", "500", "1,500", "-"], ["합계", "", "-", "2,000", "-", "500", "1,500", "-"]],
         15.0, [f"표 '{SOLD}'는 {UNDER_QTY}"]),
        # A second line under 수량 that 수주총액 − 기납품액 does not prove: left out, named.
        ([*HEAD2, *LINE_A, ["나", "q", "-", "2,000", "-", "1,500", "300", "-"], ["나", "합계", "-", "2,000", "-", "1,500", "300", "-"]],
         4.0, [f"표 '{SOLD}'의 '나' 부문은 수주잔고 금액 칸에 값이 없어 합계에서 뺐습니다."]),
        # A grand total after the lines' own totals is the table's total.
        ([*HEAD2, *LINE_A, *LINE_B, ["총계", "", "30", "1,900", "19", "900", "11", "1,000"]], 10.0, [SUMMED]),
        ([*HEAD2, *LINE_A, *LINE_B, ["총계", "", "30", "1,900", "19", "900", "11", "1,200"]], 10.0, [
            SUMMED, f"표 '{SOLD}'의 마지막 합계행(12억원)이 부문 합계를 더한 값(10억원)과 달라 부문 합계를 더한 값을 사용합니다."]),
        # A row after the total that files no amount is a note, no business line.
        ([*HEAD2, *LINE_A, ["주1)", "기간 연장", "", "", "", "", "3", ""]], 4.0, []),
        # A line of one contract after the last total, named in the line column: added in.
        ([*HEAD2, *LINE_A, LINE_B[0]], 10.0, [
            f"표 '{SOLD}'는 사업부문별로 나뉘어 있어 부문별 수주잔고를 더했습니다(합계행이 없는 마지막 '나' 부문은 "
            "그 행들로 읽었습니다): '가' 4억원, '나' 6억원."]),
        # The same row under the earlier line's name, or in a list without a line
        # column: the total before it holds, and the row is named as left out.
        ([*HEAD2, *LINE_A, ["가", *LINE_B[0][1:]]], 4.0, [
            f"표 '{SOLD}'의 합계행 뒤 '가' 행은 합계행이 따로 없고 사업부문 열로 나뉘지도 않아 합계에서 뺐습니다(수주잔고 6억원)."]),
        ([*(r[1:] for r in HEAD2), *(r[1:] for r in LINE_A), LINE_B[0][1:], ["r", *LINE_B[0][2:]]], 4.0, [
            f"표 '{SOLD}'의 합계행 뒤 'q' 행 등 2개 행은 합계행이 따로 없고 사업부문 열로 나뉘지도 않아 합계에서 뺐습니다"
            "(수주잔고 12억원)."]),
        # One header row: its backlog column '-' only, whatever the identity finds elsewhere.
        ([["품목", "수주총액", "수량", "기납품액", "수주잔고"], ["A", "1,000", "10", "990", "-"], ["B", "2,000", "20", "1,980", "-"]],
         0.0, [f"표 '{SOLD}{NIL}"]),
    ],
)
def test_order_status_rules(rows, value, warnings):
    snap = bw.extract_bookedwork_snapshot([T(SOLD, rows)], period="p")
    assert (snap.point.value, snap.warnings) == (value, warnings)


def filed(unit, header, rows):
    """The snapshot of a report filing one backlog table in DART's markup, in `unit`."""
    gridwell = pytest.importorskip("velquin._gridwell")
    report = dart_report(("가. 수주잔고 현황", unit, header, rows))
    return bw.extract_bookedwork_snapshot(gridwell.extract_gridwell(report), period="2024.09")


ENDING = "기말잔액"
ROLL = ["기초 수주잔고", "신규수주", "매출인식", ENDING]
UPPER = (SPLIT, ("당기말", 2, 1), ("전기말", 2, 1))


def roll(*columns):
    """Roll-forward rows, one column per list of four figures (opening, orders, revenue, ending)."""
    return [[stage, *(c[i] for c in columns)] for i, stage in enumerate(ROLL)]


SMALL_NOW, SMALL_BEFORE = ["850", "650", "400", "1,100"], ["650", "550", "350", "850"]


# A column is what its header says. A header naming equipment, its maintenance or security is a
# line however small its figures (…설비, …장비, …정비, …경비, 에너지효율); a word for a ratio (변화율,
# 회전율, 이행률) names a rate whatever its figures, and an exchange rate (환율, 적용환율) is never an
# amount; a subtotal (조선 소계) that its lines add up to is no line; under a header of two rows the
# lines a total adds stand under its own upper cell, and 전기 among lines under 당기말 is electrical
# works; a negative is read however the filer marks it. Each case gives (value, partial).
@pytest.mark.parametrize(
    "unit, header, rows, value, partial",
    [
        # small lines named for things, no total: every line added
        *[("억원", ["구분", "조선해양", "엔진기계", line], [[ENDING, "480,000", "35,000", "420"]], 515420.0, False)
          for line in ("산업설비", "반도체장비", "항공정비", "보안경비", "환경설비", "에너지효율")],
        ("억원", ["구분", "의료장비", "방산", "조선"], [[ENDING, "6.4", "23,500", "20,000"]], 43506.4, False),
        ("억원", ["구분", "조선", "해양", "함정정비"], [[ENDING, "52,300", "8,400", "95.5"]], 60795.5, False),
        ("백만달러", ["구분", "상선", "해양설비"], [[ENDING, "12,500", "8.5"]], 12508.5, False),
        # the same with a 합계 that leaves the small line out: the total, partial
        ("억원", ["구분", "조선해양", "엔진기계", "산업설비", "합계"], [[ENDING, "480,000", "35,000", "420", "515,000"]],
         515000.0, True),
        ("백만원", ["구분", "방산", "항공정비", "합계"], [[ENDING, "3,650,000", "760", "3,650,000"]], 36500.0, True),
        ("억원", ["구분", "조선", "해양", "함정정비", "합계"], [[ENDING, "52,300", "8,400", "95.5", "60,700"]], 60700.0, True),
        # 당기말 | 전기말 over the lines: the current period's lines, or its total, which adds them
        ("억원", [list(UPPER), ["조선", "발전설비"] * 2], [[ENDING, "480,000", "420", "450,000", "380"]], 480420.0, False),
        ("억원", [[SPLIT, ("당기말", 3, 1), ("전기말", 3, 1)], ["조선", "산업설비", "합계"] * 2],
         [[ENDING, "480,000", "420", "480,420", "450,000", "380", "450,380"]], 480420.0, False),
        *[("백만원", [[SPLIT, ("당기말", 3, 1), ("전기말", 3, 1), ("기타", 1, 2)], ["조선", "해양", "합계"] * 2],
           [[ENDING, "900,000", "600,000", total, "700,000", "500,000", "1,200,000", "50,000"]], value, partial)
          for total, value, partial in (("1,500,000", 15000.0, False), ("1,600,000", 16000.0, True))],
        # rates beside the periods of a roll-forward are never summed, whatever their figures
        *[(unit, ["구분", "당기", "전기", word], with_column(roll(SMALL_NOW, SMALL_BEFORE), rates), 1100.0, False)
          for unit, word, rates in (("억원", "변화율", ["30.8", "18.2", "14.3", "29.4"]),
                                    ("억원", "회전율", ["2", "3", "2", "4"]),
                                    ("억원", "이행률", ["31", "18", "14", "29"]),
                                    ("억원", "변화율", ["30.8%", "18.2%", "14.3%", "29.4%"]),
                                    ("백만달러", "변화율", ["30.8", "18.2", "14.3", "29.4"]))],
        ("백만원", ["구분", "당기", "전기", "변화율"],
         with_column(roll(["5,000", "8,000", "3,000", "10,000"], ["200", "5,000", "200", "5,000"]),
                     ["2,400.0", "60", "1,400.0", "100"]), 100.0, False),
        # an exchange rate is never an amount, nor a line held against the total
        *[("백만원", ["구분", "조선", "해양", word], [[ENDING, "1,500,000", "1,200,000", "1,350.5"]], 27000.0, False)
          for word in ("환율", "적용환율", "기말환율")],
        ("백만원", ["구분", "조선", "해양", "합계", "환율"], [[ENDING, "1,500,000", "1,200,000", "2,700,000", "1,350.5"]],
         27000.0, False),
        ("백만원", ["구분", "당기", "전기", "적용환율"], with_column(roll(
            ["1,200,000", "800,000", "500,000", "1,500,000"], ["1,000,000", "700,000", "500,000", "1,200,000"]),
            ["1,288.0", "1,320.4", "1,320.4", "1,350.5"]), 15000.0, False),
        # a word for a ratio is no line where the table's total happens to add it; a word that leaves
        # the reading open (한율) is read by its figures, under a period of two header rows too
        *[("백만원", ["구분", "조선", "해양", word, "합계"], [[ENDING, "1,500,000", "1,200,000", "300,000", "3,000,000"]],
           30000.0, True) for word in ("회전율", "환율")],
        ("백만원", [list(UPPER[:1]) + [("당기말", 3, 1), ("전기말", 3, 1)], ["본사", "한율", "합계"] * 2],
         [[ENDING, "860,000", "5.6", "860,005.6", "790,000", "4.8", "790,004.8"]], 8600.056, False),
        # negatives however marked, beside a 합계 they add up to
        *[("백만원", ["구분", "조선", "해양", "내부거래 제거", "합계"],
           [[ENDING, "1,500,000", "1,200,000", negative, "2,600,000"]], 26000.0, False)
          for negative in ("▼100,000", "Δ100,000", "\u2212100,000", "(△100,000)")],
        # a subtotal beside its lines is none of them
        ("백만원", ["구분", "상선", "특수선", "조선 소계", "해양", "합계"],
         [[ENDING, "1,000,000", "500,000", "1,500,000", "1,200,000", "2,700,000"]], 27000.0, False),
        # 전기 among lines under a period named above is electrical works
        ("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], ["토목", "건축", "전기", "합계"] * 2],
         [[ENDING, "520,000", "830,000", "150,000", "1,500,000", "480,000", "790,000", "130,000", "1,400,000"]],
         15000.0, False),
    ],
)
def test_snapshot_columns_read_by_what_their_headers_name(unit, header, rows, value, partial):
    snap = filed(unit, header, rows)
    assert (snap.method, snap.point.value) == ("ending_balance", value)
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [partial]
    assert len(snap.warnings) == int(partial) + (unit == "백만달러")


LINES = ["조선", "해양"]
LINE_FIGURES = ["1,820,000", "640,000"]  # 백만원: 24,600억원 together
OWNED = ["본사", "860,000"]


def with_word(word, figure, total=None, before=False):
    """조선 | 해양 and a column headed `word`, and a 합계 after it (`before`) or before it."""
    if total is None:
        return ["구분", *LINES, word], [[ENDING, *LINE_FIGURES, figure]]
    if before:
        return ["구분", *LINES, word, "합계"], [[ENDING, *LINE_FIGURES, figure, total]]
    return ["구분", *LINES, "합계", word], [[ENDING, *LINE_FIGURES, total, figure]]


def eok(total):
    return float(total.replace(",", "")) / 100


# Where the words are clear they decide, whatever the figures and whatever a total beside happens
# to add: a word for a ratio is never a line. Where they leave the reading open (한율, 재난대비: a
# name or a ratio?) the figures read the column as before, a line where they are amounts. A label spaced out (기 계) is the word it spells, a line and no
# subtotal; a total under an empty upper cell adds every line. Each case gives (value, partial).
@pytest.mark.parametrize(
    "unit, header, rows, value, partial",
    [
        # ratios beside a total that differs from the lines by about their figure: the total, partial
        *[("백만원", *with_word(word, figure, total, before), eok(total), True)
          for word, figure, total, before in (
              ("증감률", "35.2", "2,460,035", False), ("비중", "35.2", "2,460,035", False),
              ("구성비", "100.0", "2,460,100", False), ("달성률", "104.3", "2,460,104", False),
              ("비율", "12.4", "2,460,012", False), ("점유율", "27.6", "2,460,028", False),
              ("성장률", "11.8", "2,460,012", False), ("이익률", "8.7", "2,460,009", False),
              ("YoY", "11.8", "2,460,012", False), ("증감률", "35.0", "2,460,037", False),
              ("증감률", "(12.4)", "2,459,988", False), ("변동률", "-12.4", "2,459,988", False),
              ("증감률", "35.2", "2,460,035", True), ("비중", "61.2", "2,460,061", True),
              ("공정률", "74.0", "2,460,074", True))],
        ("억원", ["구분", "국내", "해외", "합계", "증감률"], [[ENDING, "520", "330", "862", "12.4"]], 862.0, True),
        ("억원", ["구분", "국내", "해외", "비중", "합계"], [[ENDING, "520", "330", "3.0", "853"]], 853.0, True),
        ("억원", ["구분", "국내", "해외", "합계", "증감률"], [[ENDING, "5,204.3", "3,301.5", "8,517.9", "12.0"]], 8517.9, True),
        ("백만원", ["구분", *LINES, "플랜트", "합계", "비중"], [[ENDING, *LINE_FIGURES, "150,000", "2,610,042", "41.5"]],
         26100.42, True),
        ("백만원", ["구분", "상선", "특수선", "조선 소계", "해양", "합계", "비중"],
         [[ENDING, "1,200,000", "620,000", "1,820,000", "640,000", "2,460,035", "35.2"]], 24600.35, True),
        *[("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], ["조선", "해양", *cells] * 2],
           [[ENDING, *LINE_FIGURES, *now, "1,610,000", "590,000", *before]], eok(total), True)
          for cells, now, before, total in (
              (["합계", "증감률"], ["2,460,012", "11.8"], ["2,200,000", "-"], "2,460,012"),
              (["비중", "합계"], ["26.0", "2,460,026"], ["26.8", "2,200,000"], "2,460,026"))],
        ("백만원", ["구분", *LINES, "합계", "증감률"],
         roll(["1,610,000", "760,000", "(550,000)", "1,820,000"], ["590,000", "310,000", "(260,000)", "640,000"],
              ["2,200,000", "1,070,000", "(810,000)", "2,460,012"], ["-", "-", "-", "11.8"]), 24600.12, True),
        # names of companies and businesses ending as ratios do, their figures amounts: lines
        *[("백만원", ["구분", OWNED[0], name], [[ENDING, OWNED[1], "45,000"]], 9050.0, False)
          for name in ("(주)한율", "한율", "예율", "서율", "도율", "한율(연결)", "한율 주1)")],
        *[("백만원", ["구분", OWNED[0], name, "합계"], [[ENDING, OWNED[1], "45,000", "860,000"]], 8600.0, True)
          for name in ("(주)한율", "한율", "예율")],
        ("억원", ["구분", "본사", "한율"], [[ENDING, "8,600", "450"]], 9050.0, False),
        ("백만원", ["구분", "본사", "한율", "가람테크"], [[ENDING, "860,000", "45,000", "12,000"]], 9170.0, False),
        *[("억원", ["구분", "소방", name], [[ENDING, "95,000", figure]], 95000.0 + float(figure.replace(",", "")), False)
          for name, figure in (("재난대비", "12,000"), ("비상대비", "8,500"), ("재해대비", "6,200"))],
        *[("억원", ["구분", "소방", name, "합계"], [[ENDING, "95,000", "12,000", "95,000"]], 95000.0, True)
          for name in ("재난대비", "비상대비")],
        ("백만원", [list(UPPER), ["본사", "한율"] * 2], [[ENDING, "860,000", "45,000", "790,000", "38,000"]], 9050.0, False),
        ("백만원", [[SPLIT, ("당기말", 3, 1), ("전기말", 3, 1)], ["본사", "한율", "합계"] * 2],
         [[ENDING, "860,000", "45,000", "860,000", "790,000", "38,000", "790,000"]], 8600.0, True),
        ("백만원", ["구분", "본사", "한율"],
         roll(["790,000", "310,000", "(240,000)", "860,000"], ["38,000", "21,000", "(14,000)", "45,000"]), 9050.0, False),
        # comparisons with a period (…비), a share (점유비) and other words the lists leave open
        # (출자율, 열효율), read by their figures: percentages beside amounts, none of the lines of a total
        *[("백만원", *with_word(word, figure, total), 24600.0, False)
          for word, figure in (("전기말비", "3.2"), ("전년말비", "3.2"), ("전월비", "1.4"), ("전년동월비", "5.1"),
                               ("점유비", "62.4"), ("출자율", "35.0"), ("열효율", "42.5"), ("발전효율", "41.8"),
                               ("생산효율", "87.5"), ("전기말 대비", "3.2"), ("2023년말 대비", "3.2"))
          for total in (None, "2,460,000")],
        ("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], ["조선", "해양", "합계", "점유비"] * 2],
         [[ENDING, *LINE_FIGURES, "2,460,000", "12.4", "1,610,000", "590,000", "2,200,000", "11.9"]], 24600.0, False),
        ("백만원", [[SPLIT, ("당기말", 3, 1), ("전기말", 3, 1)], ["조선", "해양", "출자율"] * 2],
         [[ENDING, *LINE_FIGURES, "35.0", "1,610,000", "590,000", "35.0"]], 24600.0, False),
        # lines spaced out are lines, no subtotals: a total that leaves them out is partial
        *[("백만원", ["구분", *labels, "합 계"], [[ENDING, *LINE_FIGURES, figure, "2,460,000"]], 24600.0, True)
          for labels, figure in ((["조선", "해양", "기 계"], "95,000"), (["조선", "해양", "설 계"], "18,000"),
                                 (["조 선", "해 양", "기 계"], "95,000"))],
        ("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], ["조선", "해양", "기 계", "합계"] * 2],
         [[ENDING, *LINE_FIGURES, "95,000", "2,460,000", "1,610,000", "590,000", "80,000", "2,200,000"]], 24600.0, True),
        # a total under an empty upper cell adds the lines under every other upper cell
        *[("백만원", [[SPLIT, (upper[0], 2, 1), (upper[1], 2, 1), *[("", 1, 1)] * len(tail)], [*lower, *tail]],
           [[ENDING, "1,100,000", "300,000", "720,000", "340,000", "2,460,000", "100.0"][: 5 + len(tail)]], 24600.0, False)
          for upper, lower, tail in ((("국내", "해외"), ["조선", "해양"] * 2, ["합계"]),
                                     (("조선", "해양"), ["상선", "특수선", "FPSO", "해양설치"], ["합계"]),
                                     (("국내", "해외"), ["조선", "해양"] * 2, ["합계", "비중"]))],
    ],
)
def test_snapshot_header_words_decide_where_they_are_clear(unit, header, rows, value, partial):
    snap = filed(unit, header, rows)
    assert (snap.method, snap.point.value) == ("ending_balance", value)
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [partial]


BUILT = ["건축", "토목"]
BUILT_FIGURES = ["1,350,000", "870,000"]  # 백만원: 22,200억원 together
SHIPS = ["상선", "특수선", "조선 소계", "해양"]
SHIP_FIGURES = ["930,000", "420,000", "1,350,000", "870,000"]  # the lines add up to 22,200억원


# The words decide only where they are clear. A ratio ending as a noun does is no noun (투자율 is no
# 자율, 보조율 no 조율), nor is a name ending as a ratio does a ratio (하이율, (주)세율); such words are
# read by the table's figures as they always were, a rate beside amounts, a line where they are
# amounts, a company's mark or not. A total that happens to add the figure of a word left open
# (집행률, 자본 대비) makes it no line; a subtotal that adds the lines before it is none, and the
# subtotals are the lines where no other line stands beside them. Each case gives (value, partial).
@pytest.mark.parametrize(
    "unit, header, rows, value, partial",
    [
        *[("백만원", ["구분", *BUILT, *total, word], [[ENDING, *BUILT_FIGURES, *figures, figure]], 22200.0, False)
          for word, figure in (("투자율", "35.0"), ("감자율", "20.0"), ("증자율", "12.5"), ("흑자율", "8.4"),
                               ("적자율", "3.1"), ("융자율", "70.0"), ("충전율", "92.5"), ("방전율", "88.0"),
                               ("안전율", "1.5"), ("운전율", "91.2"), ("정전율", "0.8"), ("보조율", "50.0"),
                               ("건조율", "65.0"), ("개선율", "14.3"), ("잡음률", "2.7"), ("투자율 주1)", "35.0"))
          for total, figures in (([], []), (["합계"], ["2,220,000"]))],
        ("백만원", ["구분", "당기", "전기", "투자율"], [[ENDING, "2,220,000", "2,000,000", "35.0"]], 22200.0, False),
        ("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], [*BUILT, "합계", "운전율"] * 2],
         [[ENDING, *BUILT_FIGURES, "2,220,000", "91.2", "1,210,000", "790,000", "2,000,000", "90.1"]], 22200.0, False),
        ("백만원", [[SPLIT, ("당기말", 4, 1), ("전기말", 4, 1)], ["토목", "건축", "전기", "투자율"] * 2],
         [[ENDING, "520,000", "830,000", "150,000", "35.0", "480,000", "790,000", "130,000", "33.0"]], 15000.0, False),
        # names ending as ratios do, marked as a company's or not, their figures amounts: lines
        *[("백만원", ["구분", "본사", name], [[ENDING, "1,240,000", "52,000"]], 12920.0, False)
          for name in ("(주)세율", "㈜하이율", "(주)한수율", "(주)대환율", "(주)한배율", "（주）세율", "(주) 세율", "하이율",
                       "다이율(주)")],
        *[("백만원", ["구분", "본사", name, "합계"], [[ENDING, "1,240,000", "52,000", "1,240,000"]], 12400.0, True)
          for name in ("(주)세율", "㈜하이율", "(주)한수율", "(주)대환율")],
        # the same with a figure that reads as a percentage beside the amounts: a rate, the mark or not
        *[("백만원", ["구분", "본사", "해외법인", name], [[ENDING, "1,240,000", "310,000", "450"]], 15500.0, False)
          for name in ("주식회사 한율", "(유)예율", "(주)세율")],
        ("백만원", ["구분", "본사", "해외법인", "(주)세율", "합계"], [[ENDING, "1,240,000", "310,000", "520", "1,550,520"]],
         15505.2, False),
        ("백만달러", ["구분", "본사", "(주)세율"], [[ENDING, "1,240", "52"]], 1292.0, False),
        ("백만원", [list(UPPER), ["본사", "(주)세율"] * 2], [[ENDING, "1,240,000", "52,000", "1,100,000", "47,000"]],
         12920.0, False),
        # a total that a word left open happens to close beside a subtotal, another period, or as a
        # negative: the lines do not add up to it
        *[("백만원", ["구분", *SHIPS, "합계", word], [[ENDING, *SHIP_FIGURES, "2,220,035", figure]], 22200.35, True)
          for word, figure in (("집행률", "35.2"), ("적립률", "35.4"), ("인상률", "34.8"), ("연체율", "35.0"),
                               ("매출원가 대비", "35.3"), ("자본 대비", "34.9"), ("수수료율", "35.1"), ("입주율", "35.6"))],
        *[("백만원", ["구분", *BUILT, "합계", "전기말", word], [[ENDING, *BUILT_FIGURES, "2,220,035", "2,000,000", figure]],
           22200.35, True) for word, figure in (("집행률", "35.2"), ("매출원가 대비", "35.3"))],
        *[("백만원", ["구분", *BUILT, "합계", word], [[ENDING, *BUILT_FIGURES, "2,219,997", figure]], 22199.97, True)
          for word, figure in (("집행률", "▼3.2"), ("연체율", "Δ3.1"), ("인상률", "\u22123.4"))],
        # a line under such a word written as a negative amount beside the total it closes
        ("백만원", ["구분", *BUILT, "감리비", "합계"], [[ENDING, *BUILT_FIGURES, "▼50,000", "2,170,000"]], 21700.0, False),
        # subtotals with no line beside them are the lines
        *[("백만원", ["구분", *parts, "합계"], [[ENDING, *BUILT_FIGURES, total]], eok(total), partial)
          for parts in (("국내 소계", "해외 소계"), ("국내소계", "해외소계"))
          for total, partial in (("2,260,000", True), ("2,220,000", False))],
    ],
)
def test_snapshot_words_that_leave_the_reading_open(unit, header, rows, value, partial):
    snap = filed(unit, header, rows)
    assert (snap.method, snap.point.value) == ("ending_balance", value)
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [partial]


def periods_over(lower):
    """당기말 | 전기말 over the cells `lower`, the label cell spanning both rows."""
    return [[SPLIT, ("당기말", len(lower), 1), ("전기말", len(lower), 1)], lower * 2]


# A ratio word is a ratio whatever name stands before it ((주)한율지분율: that company's stake); an
# exchange rate is 환율 or a compound of its own (대환율 may name a company), and 에너지효율 names the
# business only as a word of its own (평균 에너지효율 is an efficiency); other words ending as ratios
# do are read by their figures, a cost (수주비) written in amounts a line, and so is a thing set
# against another quantity (매출대비 경비: a ratio beside amounts) or said with more than its name
# (경비(비율), 장비(대), 에너지효율(등급), 매출액 대비 over 경비); so is a word that ends as a thing's
# does but may name a cost or expenses (건설비, 시설비, 현장경비, 경비). A note after a word of a ratio is
# read past, in brackets or not (증감률(주1), 가동률(주)); on any other word a (주) in brackets, set
# apart or not, marks a company's name (예율(주), 한율 (주)): a line, however small its figure. A
# subtotal is none of the lines only where the two lines or more before it add up to it exactly and
# it names no other group than theirs (not 해외 소계 after 국내 건축 | 국내 토목, nor 기타 소계); after
# lines that share no word, only where more lines follow it before the total (not 해양 소계, last
# beside a 합계 it equals, after 상선 | 특수선). Each case gives (value, partial).
@pytest.mark.parametrize(
    "unit, header, rows, value, partial",
    [
        *[("백만원", ["구분", *BUILT, *total, word], [[ENDING, *BUILT_FIGURES, *figures, figure]], 22200.0, False)
          for word, figure in (("㈜한율지분율", "35.0"), ("(주)세율점유율", "27.6"), ("주식회사한율수익률", "8.5"),
                               ("（주）서율가동률", "82.1"), ("(주)한율회전율", "3.4"), ("㈜한율변화율", "11.8"),
                               ("개선율（주）", "14.3"), ("가동률(주)", "35.0"), ("증감률(주1)", "12.4"), ("비중(주1)", "61.0"),
                               ("구성비 (주1)", "60.8"), ("적용환율(주)", "1,350.5"), ("이익률[주2]", "8.7"),
                               ("평균 에너지효율", "87.5"), ("종합에너지효율", "41.8"), ("설비 에너지효율", "76.3"))
          for total, figures in (([], []), (["합계"], ["2,220,000"]))],
        ("백만원", ["구분", *BUILT, "합계", "㈜한율지분율"], [[ENDING, *BUILT_FIGURES, "2,220,035", "35.0"]], 22200.35, True),
        ("백만원", ["구분", *BUILT, "합계", "투자율(주)"], [[ENDING, *BUILT_FIGURES, "2,219,965", "▼35.0"]], 22199.65, True),
        ("백만원", ["구분", "당기", "전기", "가동률(주)"], [[ENDING, "2,220,000", "2,000,000", "35.0"]], 22200.0, False),
        ("백만원", periods_over([*BUILT, "㈜한율지분율"]),
         [[ENDING, *BUILT_FIGURES, "35.0", "1,210,000", "790,000", "33.0"]], 22200.0, False),
        ("억원", ["구분", "국내", "해외", "(주)한율점유율"], [[ENDING, "13,500", "8,700", "35.0"]], 22200.0, False),
        *[("백만원", ["구분", "본사", name], [[ENDING, "1,240,000", "52,000"]], 12920.0, False)
          for name in ("㈶대환율", "（재）대환율", "대환율(재)", "대환율（사）", "(합)대환율", "(주)가람 대환율", "(주)대환율 당기",
                       "(주)대환율 백만원", "대환율", "정환율")],
        ("백만원", ["구분", "본사", "해외법인", "한율 (주)"], [[ENDING, "1,240,000", "310,000", "450"]], 15504.5, False),
        # a company's mark on a name ending as a ratio does, with other notes or not: a line
        *[("백만원", ["구분", "본사", name], [[ENDING, "1,240,000", figure]], value, False)
          for name in ("예율(주)", "정률(주)", "가람비(주)", "예율(주1)", "가람비[주1]", "예율(주)(연결)", "가람비(주)*",
                       "예율(주) 주1)", "가람비(주) (지분율 60%)")
          for figure, value in (("150", 12401.5), ("62.5", 12400.625))],
        *[("백만원", ["구분", "본사", name, "합계"], [[ENDING, "1,240,000", "150", "1,240,000"]], 12400.0, True)
          for name in ("예율(주)", "가람비(주)")],
        ("억원", ["구분", "국내", "해외", "예율(주)"], [[ENDING, "13,500", "8,700", "7"]], 22207.0, False),
        ("백만원", periods_over(["본사", "가람비(주)"]), [[ENDING, "1,240,000", "150", "1,100,000", "140"]], 12401.5, False),
        ("백만원", ["구분", *BUILT, "환율 (주)"], [[ENDING, *BUILT_FIGURES, "1,350.5"]], 22200.0, False),
        # a thing set against another quantity: a ratio beside amounts, a line in amounts
        *[("백만원", ["구분", *BUILT, *total, word], [[ENDING, *BUILT_FIGURES, *figures, figure]], 22200.0, False)
          for word, figure in (("매출액 대비 경비", "11.6"), ("원가대비 경비", "7.9"), ("계획 대비 설비", "97.2"),
                               ("예산 대비 정비", "3.1"))
          for total, figures in (([], []), (["합계"], ["2,220,000"]))],
        ("백만원", ["구분", *BUILT, "재난대비 장비"], [[ENDING, *BUILT_FIGURES, "42,000"]], 22620.0, False),
        # a thing's word with a ratio, a count or an efficiency said of it, before or after: read by
        # its figures, a ratio or a count beside amounts
        *[("백만원", ["구분", *BUILT, *total, word], [[ENDING, *BUILT_FIGURES, *figures, figure]], 22200.0, False)
          for word, figure in (("경비(매출대비)", "12.4"), ("경비 (매출액 대비)", "12.4"), ("경비(비율)", "12.4"),
                               ("설비(가동률)", "82.1"), ("경비(對매출)", "12.4"), ("경비 (매출 %)", "12.4"),
                               ("매출對경비", "12.4"), ("전년비 경비", "8.1"), ("계획비 설비", "97.2"),
                               ("매출액比 경비", "12.4"), ("매출액에 대한 경비", "12.4"), ("장비(대)", "45"),
                               ("정비(건)", "120"), ("경비(명)", "37"), ("장비 (대수)", "45"), ("에너지효율(등급)", "1"),
                               ("에너지효율(%p)", "2.3"), ("에너지효율 (COP)", "3.8"))
          for total, figures in (([], []), (["합계"], ["2,220,000"]))],
        # a cost (건설 + 비) or expenses of a kind (현장경비), though they end as a thing's word
        # does: read by their figures, a ratio beside amounts
        *[("백만원", ["구분", *BUILT, *total, word], [[ENDING, *BUILT_FIGURES, *figures, figure]], 22200.0, False)
          for word, figure in (("건설비", "12.4"), ("시설비", "8.1"), ("행정비", "2.7"), ("환경비", "3.2"),
                               ("현장경비", "12.4"), ("간접경비", "8.1"), ("경비", "12.4"))
          for total, figures in (([], []), (["합계"], ["2,220,000"]))],
        ("억원", ["구분", *BUILT, "시설비"], [[ENDING, "1,250", "300", "12.5"]], 1550.0, False),
        # under an upper cell that sets them against sales
        ("백만원", [[SPLIT, ("수주잔고", 2, 1), ("매출 대비", 2, 1)], [*BUILT, "경비", "설비"]],
         [[ENDING, *BUILT_FIGURES, "12.4", "3.2"]], 22200.0, False),
        ("백만원", [[SPLIT, ("수주잔고", 3, 1), "매출액 대비"], [*BUILT, "합계", "경비"]],
         [[ENDING, *BUILT_FIGURES, "2,220,000", "12.4"]], 22200.0, False),
        # a listed thing under an upper cell of its count, price or progress, not the backlog's: that
        # thing's count, price or ratio, read by its figures beside the lines under 수주잔고
        *[("백만원", [[SPLIT, ("수주잔고", 2 + len(total), 1), upper], ["본사", thing, *total, below]],
           [[ENDING, "1,240,000", "360,000", *figures, figure]], 16000.0, False)
          for upper, thing, below, figure in (("수량(대)", "의료장비", "의료장비", "120"), ("단가", "검사장비", "검사장비", "12.5"),
                                             ("진도율", "산업설비", "산업설비", "45.2"), ("수량(대)", "의료장비", "통신장비", "120"))
          for total, figures in (([], []), (["합계"], ["1,600,000"]))],
        ("백만원", [[SPLIT, ("수주잔고", 3, 1), ("수량(대)", 2, 1)], ["본사", "의료장비", "통신장비", "의료장비", "통신장비"]],
         [[ENDING, "1,240,000", "360,000", "200,000", "120", "85"]], 18000.0, False),
        # the same under a period or the backlog that says more than the period or the backlog: a
        # count, a price or a ratio of the period's or the backlog's, read by its figures too
        *[("백만원", [[SPLIT, ("수주잔고", 2 + len(total), 1), upper], ["본사", "의료장비", *total, below]],
           [[ENDING, "1,240,000", "360,000", *figures, figure]], 16000.0, False)
          for upper, below, figure in (("당기말 수량(대)", "통신장비", "120"), ("당기말 단가", "검사장비", "12.5"),
                                       ("3분기말 건수", "항공정비", "14"), ("잔고율", "산업설비", "45.2"),
                                       ("수주잔고 건수", "검사장비", "14"), ("잔액 단가", "측정장비", "12.5"))
          for total, figures in (([], []), (["합계"], ["1,600,000"]))],
        # counts and prices over listed things beside lines spanning both rows: no group of lines
        *[("백만원", [[SPLIT, ("본사", 1, 2), ("해외", 1, 2), *[(t, 1, 2) for t in total], count, price],
                     ["보안경비", "항공정비"]],
           [[ENDING, "1,240,000", "360,000", *figures, "120", "12.5"]], 16000.0, False)
          for count, price in (("대수", "단가"), ("척수", "평균단가"))
          for total, figures in (([], []), (["합계"], ["1,600,000"]))],
        # a period or the backlog alone, or the backlog of a period: a listed thing under it is a line
        *[("백만원", [[SPLIT, (upper, 2, 1)], ["본사", "의료장비"]], [[ENDING, "1,240,000", "120"]], 12401.2, False)
          for upper in ("당기말", "잔고 (단위: 백만원)", "당기말 수주잔고")],
        # a company's mark before a word of turnover: a company's name, read by its figures
        ("억원", ["구분", "조선", "해양", "(주)회전율"], [[ENDING, "18,200", "8,800", "120"]], 27120.0, False),
        *[("백만원", ["구분", *BUILT, word], [[ENDING, *BUILT_FIGURES, figure]], value, False)
          for word, figure, value in (("수주비", "42,000", 22620.0), ("기본계획비", "18,000", 22380.0),
                                      ("실적비", "26,000", 22460.0))],
        ("백만원", ["구분", *BUILT, "수주비", "합계"], [[ENDING, *BUILT_FIGURES, "42,000", "2,262,000"]], 22620.0, False),
        # subtotals: of another group, of the others, after a single line, or a sum within rounding
        ("억원", ["구분", "국내 건축", "국내 토목", "해외 소계", "합계"], [[ENDING, "52", "33", "86", "85"]], 85.0, True),
        ("백만원", ["구분", "국내 건축", "국내 토목", "해외 소계", "합계"],
         [[ENDING, "900,000", "450,000", "1,350,000", "1,350,000"]], 13500.0, True),
        ("백만원", ["구분", *LINES, "기타 소계", "합계"], [[ENDING, *LINE_FIGURES, "2,460,000", "2,460,000"]], 24600.0, True),
        ("백만원", ["구분", "국내", "해외 소계", "합계"], [[ENDING, "870,000", "870,001", "1,800,000"]], 18000.0, True),
        ("억원", ["구분", "국내", "해외 소계", "합계"], [[ENDING, "85", "86", "180"]], 180.0, True),
        ("억원", periods_over(["국내 건축", "국내 토목", "해외 소계", "합계"]),
         [[ENDING, "52", "33", "86", "85", "50", "30", "80", "80"]], 85.0, True),
        ("억원", periods_over(["국내", "해외 소계", "합계"]), [[ENDING, "85", "86", "180", "80", "80", "160"]], 180.0, True),
        # a subtotal of a group of its own after lines that share no word, last beside a total it
        # equals: a group that total leaves out; where the total adds it too, the lines agree
        *[(unit, ["구분", "컨테이너선", "LNG선", sub, "합계"], [[ENDING, *figures, total]], value, partial)
          for sub in ("방산 소계", "해양 소계")
          for unit, figures, total, value, partial in (
              ("백만원", ("610,000", "240,000", "850,000"), "850,000", 8500.0, True),
              ("백만원", ("610,000", "240,000", "850,000"), "1,700,000", 17000.0, False),
              ("억원", ("61.5", "24.5", "86"), "86", 86.0, True),
              ("억원", ("61.5", "24.5", "86"), "172", 172.0, False))],
        ("백만원", periods_over(["컨테이너선", "LNG선", "해양 소계", "합계"]),
         [[ENDING, "610,000", "240,000", "850,000", "850,000", "600,000", "200,000", "800,000", "800,000"]],
         8500.0, True),
        # a subtotal its lines add up to exactly, decimals too, is none of them
        ("억원", ["구분", "상선", "특수선", "조선 소계", "해양", "합계"],
         [[ENDING, "9,300.4", "4,200.4", "13,500.8", "8,700.1", "22,200.9"]], 22200.9, False),
        ("억원", ["구분", "국내 건축", "국내 토목", "국내 소계", "해외", "합계"],
         [[ENDING, "9,300", "4,200", "13,500", "8,700", "22,200"]], 22200.0, False),
    ],
)
def test_snapshot_words_read_no_further_than_they_say(unit, header, rows, value, partial):
    snap = filed(unit, header, rows)
    assert (snap.method, snap.point.value) == ("ending_balance", value)
    assert [r.get("lines_total_differs", False) for r in snap.tables] == [partial]
