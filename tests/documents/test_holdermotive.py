import pytest

from table_oracles import DECLARATIONS, lxml_refuses
from velquin import _holdermotive as H


def cell(code, text="", value=None, attr="AUNIT", rowspan=None, span_attr="ROWSPAN"):
    v = f' AUNITVALUE="{value}"' if value is not None else ""
    r = f' {span_attr}="{rowspan}"' if rowspan is not None else ""
    return f'<TD {attr}="{code}"{v}{r}>{text}</TD>'


def report(*groups, aclass="RPT_RSN"):
    body = "".join(
        f'<TABLE-GROUP ACLASS="{aclass}"><TABLE><TBODY>{"".join(f"<TR>{r}</TR>" for r in rows)}</TBODY></TABLE></TABLE-GROUP>'
        for rows in groups
    )
    return f'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><BODY>{body}</BODY></DOCUMENT>'.encode()


def row(reason="장내매수(+)", date="2024년 3월 5일", kind="보통주", change="1,000", price="12,500", note="", code="01"):
    return (cell("RPT_RSN", reason, code) + cell("MDF_DM", date) + cell("STR_KND", kind) + cell("MDF_STK_CNT", change)
            + cell("ACI_AMT2", price) + cell("RMK", note))


def test_constants():
    assert (H.PARSER_VERSION, H.STATUS_OK, H.STATUS_NO_TABLE, H.STATUS_NO_LINES) == (1, "ok", "no_table", "no_lines")
    assert (H.UNKNOWN, H.NO_PRICE, H.DETAIL_LINES_MAX) == ("확인 필요", "없음", 5)
    assert H._DATE_TEXT_RE.pattern == r"(\d{4})\s*년\s*(\d{1,2})\s*월\s*(\d{1,2})\s*일"
    assert H._PLAIN_NUMBER_RE.pattern == r"[\d,]+"


def test_full_line():
    doc = report([row(reason=" 장내매수\n(+) ", price="( 12,500 )", note="  비고  ", code=" 01 ")])
    assert H.parse_change_details(doc) == {"status": "ok", "lines": [{
        "reason": "장내매수 (+)", "reason_code": "01", "date": "2024-03-05", "kind": "보통주",
        "change": "1,000", "price": "(12,500)", "note": "비고"}]}
    assert list(H.parse_change_details(xml_bytes=doc)["lines"][0]) == [
        "reason", "reason_code", "date", "kind", "change", "price", "note"]


@pytest.mark.parametrize("data", [b"", b"no xml here", b"PK\x03\x04junk", None, 12,
                                  report([row()], aclass="rpt_rsn"), report([row()], aclass=" RPT_RSN")])
def test_no_table(data):
    assert H.parse_change_details(data) == {"status": "no_table", "lines": []}


@pytest.mark.parametrize("declaration", DECLARATIONS)
def test_text_argument_as_lxml_takes_it(declaration):
    text = declaration + f'<D><TABLE-GROUP ACLASS="RPT_RSN"><TR>{cell("RPT_RSN", "é 취득")}</TR></TABLE-GROUP></D>'
    got = H.parse_change_details(text)
    assert [line["reason"] for line in got["lines"]] == ([] if lxml_refuses(text) else ["é 취득"])
    assert H.parse_change_details(bytearray(text.encode()))["status"] == "ok"


def test_no_lines():
    rows = [cell("MDF_DM", "2024년 1월 1일"), cell("RPT_RSN", "-"), cell("RPT_RSN", "")]
    assert H.parse_change_details(report(rows)) == {"status": "no_lines", "lines": []}


def test_groups_keys_and_nesting():
    g1 = [cell("RPT_RSN", "A", attr="ACODE") + '<TD AUNIT="" ACODE="X">skip</TD>']
    g2 = ['<TD AUNIT="RPT_RSN" ACODE="OTHER">B</TD>' + cell("MDF_DM", "2023년 1월 2일", "20240305")
          + cell("MDF_DM", "1999년 1월 1일") + cell("MDF_STK_CNT", "") + cell("STR_KND", "")]
    got = H.parse_change_details(report(g1, g2))["lines"]
    assert [l["reason"] for l in got] == ["A", "B"]
    assert got[0] == {"reason": "A", "reason_code": None, "date": None, "kind": None, "change": None,
                      "price": None, "note": ""}
    assert (got[1]["date"], got[1]["change"], got[1]["kind"]) == ("2024-03-05", "", None)
    # A TR below two nested change-reason groups is read once, in document order among the others.
    nested = ('<DOCUMENT><TABLE-GROUP ACLASS="RPT_RSN"><TR>' + cell("RPT_RSN", "B") + '</TR>'
              '<TABLE-GROUP ACLASS="RPT_RSN"><X><TR>' + cell("RPT_RSN", "C") + "</TR></X></TABLE-GROUP>"
              "<TR>" + cell("RPT_RSN", "D") + "</TR></TABLE-GROUP></DOCUMENT>").encode()
    assert [l["reason"] for l in H.parse_change_details(nested)["lines"]] == ["B", "C", "D"]


@pytest.mark.parametrize("text,value,want", [
    ("2023년 1월 2일", "20240305", "2024-03-05"),
    ("2023년 1월 2일", "2024-03-05", "2023-01-02"),
    ("2024 년3월05 일", None, "2024-03-05"),
    ("x 20245년 3월 5일", None, "0245-03-05"),
    ("", "20241399", "2024-13-99"),
    ("", "2024²³⁴⁵", "2024-²³-⁴⁵"),  # any digit (str.isdigit), not only decimals
    ("", " ２０２４０３０５ ", "２０２４-０３-０５"),
    ("２０２４년 ３월 ５일", None, "２０２４-03-05"),
    ("2024년 123월 5일", None, None),
    ("", "2024030", None),
    (None, None, None),
])
def test_date(text, value, want):
    assert H._date(text, value) == want


@pytest.mark.parametrize("raw,want", [
    (None, None), ("", "없음"), (" ( - ) ", "없음"), ("()", "없음"), ("-", "없음"),
    ("12,500", "12,500"), ("12,500 원", "12,500 원"), ("( 12,500 )", "(12,500)"), (" a \n  b ", "a b"),
])
def test_price(raw, want):
    assert H._price(raw) == want


def change(reason=None, date=None, kind=None, count="1,000", price="12,500", span=None, **merged):
    """A change row; `span` merges its reason cell over that many rows, `merged` the other cells (code=rows)."""
    got = cell("RPT_RSN", reason, "01", rowspan=span) if reason is not None else ""
    for code, text in (("MDF_DM", date), ("STR_KND", kind)):
        if text is not None:
            got += cell(code, text, rowspan=merged.get(code))
    return got + cell("BFR_STK_CNT", "10,000") + cell("MDF_STK_CNT", count) + cell("ACI_AMT2", price) + cell("RMK", "-")


def tables(*rows_of_tables):
    """One change-reason group holding one table per list of rows."""
    body = "".join(f'<TABLE><TBODY>{"".join(f"<TR>{r}</TR>" for r in rows)}</TBODY></TABLE>'
                   for rows in rows_of_tables)
    return f'<DOCUMENT><TABLE-GROUP ACLASS="RPT_RSN">{body}</TABLE-GROUP></DOCUMENT>'.encode()


BUY = "장내매수(+)"

# DART's editor merges the reason (and date) cell of consecutive changes: the rows below carry no cell of that
# code and take it from the merged cell, within its own table.
MERGED = {
    "reason merged over two purchases": (
        tables([change(BUY, "2024년 08월 20일", "보통주", "1,000", "79,100", span=2),
                change(None, "2024년 08월 21일", "보통주", "2,000", "78,500")]),
        [(BUY, "01", "2024-08-20", "보통주", "1,000", "79,100"), (BUY, "01", "2024-08-21", "보통주", "2,000", "78,500")]),
    "date and class merged, a reason each": (
        tables([change("A", "2024년 3월 5일", "우선주", "10", MDF_DM=2, STR_KND="２"),
                change("B", count="20")]),
        [("A", "01", "2024-03-05", "우선주", "10", "12,500"), ("B", "01", "2024-03-05", "우선주", "20", "12,500")]),
    "lower-case rowspan, own cell wins, a row past the span skipped": (
        tables([cell("RPT_RSN", "A", rowspan=" 2 ", span_attr="rowspan") + cell("MDF_STK_CNT", "1"),
                cell("RPT_RSN", "B") + cell("MDF_STK_CNT", "2"),
                cell("MDF_STK_CNT", "3")]),
        [("A", None, None, None, "1", None), ("B", None, None, None, "2", None)]),
    "span into a total row": (
        tables([change(BUY, count="1,000", span=3), change(None, count="2,000"),
                '<TD COLSPAN="3">합  계</TD>' + cell("MDF_STK_CNT", "3,000")]),
        [(BUY, "01", None, None, "1,000", "12,500"), (BUY, "01", None, None, "2,000", "12,500")]),
    "a date before a total's label: a change": (
        tables([change(BUY, count="1,000", span=3), change(None, count="2,000"),
                cell("MDF_DM", "2024년 3월 5일") + "<TD>합계</TD>" + cell("MDF_STK_CNT", "3,000")]),
        [(BUY, "01", None, None, "1,000", "12,500"), (BUY, "01", None, None, "2,000", "12,500"),
         (BUY, "01", "2024-03-05", None, "3,000", None)]),
    "span into a row of sums": (
        tables([change(BUY, span=3), change(None, count="2"), '<TD>계</TD>' + cell("MDF_STK_CNT_SUM", "3")]),
        [(BUY, "01", None, None, "1,000", "12,500"), (BUY, "01", None, None, "2", "12,500")]),
    "span ends with its table": (
        tables([change("A", count="1", span=1_000_000_000)], [change(None, count="2"), change("B", count="3")]),
        [("A", "01", None, None, "1", "12,500"), ("B", "01", None, None, "3", "12,500")]),
    "span ends with its group": (
        (f'<DOCUMENT><TABLE><TABLE-GROUP ACLASS="RPT_RSN"><TR>{change("A", count="1", span=4)}</TR></TABLE-GROUP>'
         f'<TABLE-GROUP ACLASS="RPT_RSN"><TR>{change(None, count="2")}</TR></TABLE-GROUP></TABLE></DOCUMENT>').encode(),
        [("A", "01", None, None, "1", "12,500")]),
    "span of one row, or not a number": (
        tables([change("A", span=1), change(None, count="2"), change("B", span="x"), change(None, count="3")]),
        [("A", "01", None, None, "1,000", "12,500"), ("B", "01", None, None, "1,000", "12,500")]),
}


@pytest.mark.parametrize("case", MERGED)
def test_merged_cells_give_their_field_to_the_rows_below(case):
    doc, want = MERGED[case]
    got = H.parse_change_details(doc)["lines"]
    assert [(l["reason"], l["reason_code"], l["date"], l["kind"], l["change"], l["price"]) for l in got] == want


# The label cell of a row below a merged reason, its first own cell that holds text: a total's label (its white space
# left out but where it parts two words), after words that say what it adds up or not, as it is or inside one pair of
# brackets, after footnote marks or not, then notes in ASCII or full-width parentheses or square brackets (joined by
# nothing, "+" or spaces), footnote marks, note numbers ("1)", "주1)", "주)"), a count of cases ("2건") and classes of
# shares after a dash, and last a colon that ends it, makes a total row; anything else is a change (its date, or a
# reason of its own), also a reason that begins or ends as a label does, a reason in brackets or after a mark.
TOTAL_LABELS = ["계", "소 계", "총\u3000계", "합\n계", "합계(A)", "소계 (보통주)", "계 ( 우선주 )", "합계()",
                "합계（A）", "소계 （B）", "계（A）", "합계[A]", "합계［A］", "합계(A)(B)", "합계(A)+(B)", "합계 (A) + [B]（C）",
                "합계:", "합계(A) : ", "합계：", "총합계", "총 합\u00a0계", "누계", "合計", "小 計", "計", "計(A)",
                "※합계", "＊합계", "*합계", "※ 소 계", "** 합계", "[합계]", "(합계)", "【합계】", "（합계）", "［합계］",
                "( 총 계 )", "【 合計 】", "※(합계)", "[합계](A)", "【합계】:", "합계*", "합계＊", "합계 **", "합계※",
                "합계 1)", "합계1)", "합계 주1)", "합계 주 12 )", "계 1）", "합계 \uff11)", "합계(A)*", "합계(A) 1)",
                "합계*(A)", "합계 1) 2)", "*합계* 주1):", "누계 주2)",
                "보통주 소계", "소계 - 보통주", "변동 합계", "합계 2건", "〈합계〉", "「합계」", "Total", "합계 주)",
                "(계)", "〈계〉", "《소계》", "『합계』", "<합계>", "＜총계＞", "(보통주 소계)", "※ 우선주\n소 계 (A)",
                "장내매수 계", "우선주 계", "보 통 주 계", "변동  합계 2 건:", "합계 1,000건", "소계－우선주식", "계 — 보통주 우선주", "Subtotal",
                "Sub-total", "TOTAL", "SUBTOTAL", "SUB-TOTAL", "Grand Total", "[Total] 주1)"]
NOT_TOTAL_LABELS = ["계약해지", "합계매수", "소계정정", "합\u200b계", "합계(A", "합계 (A) 외", "합계(A(B))",
                    "2024년 3월 5일", "계약에 의한 취득", "계열회사 합병", "계속보유", "합계약정", "소각", "총회결의",
                    "계약해지(-)", "합계: 장내매수", "합계(A):B", "합계::", "합계(A]", "합계（A)", "합계[A(B)]", "합계(A)+",
                    "합계+(A)", "合계", "합計", "총합", "누적", "총합계약", "1,000",
                    "[장내매수]", "(합병)", "【장내매수】", "※ 장내매수", "*장내매도(-)", "※", "((합계))", "(합계]",
                    "【합계)", "【합계", "(합계)매수", "(합계(A))", "(※합계)", "(합계*)", "(합계:)", "합계1주", "합계 1",
                    "합계 1,000", "합계 주1", "합계 1)장내매수", "합계*장내매수", "합계 1)+(A)", "합계:*",
                    "1) 합계", "주1) 합계", "합계【A】",
                    "계열사 간 거래", "신규상장(계열사)", "소계약 체결", "계열사", "(계열사)", "계 열사", "주식 승계",
                    "채무 상계", "합계 - 장내매수", "합계 2주", "〈합계)", "Totally", "total sum", "1) Total"]
PLACEMENTS = {"first cell": "<TD>{}</TD>", "date cell": cell("MDF_DM", "{}"),
              "after an empty cell": "<TD> <P/>\u3000</TD><TD>{}</TD>",
              "after an empty date": cell("MDF_DM", "\u00a0") + "<TD>{}</TD>"}


@pytest.mark.parametrize("label,total", [(t, True) for t in TOTAL_LABELS] + [(t, False) for t in NOT_TOTAL_LABELS])
@pytest.mark.parametrize("placement", PLACEMENTS)
def test_a_total_label_below_a_merged_reason_makes_no_line(label, total, placement):
    doc = tables([change(BUY, count="1,000", span=3), change(None, count="2,000"),
                  PLACEMENTS[placement].format(label) + cell("MDF_STK_CNT", "3,000")])
    got = [(l["reason"], l["change"]) for l in H.parse_change_details(doc)["lines"]]
    assert got == [(BUY, "1,000"), (BUY, "2,000")] + ([] if total else [(BUY, "3,000")])


# A reason whose last syllable 계 stands apart, as a table writes short words letter by letter, is a change: only
# the word before a lone 계 tells a total ("보통주 계", "합 계") from a word that 계 ends ("승 계", "특 수 관 계").
@pytest.mark.parametrize("reason", ["승 계", "상 계", "지위 승 계", "특 수 관 계", "[승 계]", "인 계", "관 계",
                                    "채무\u3000상\n계"])
def test_a_reason_ending_in_a_spaced_gye_is_a_change(reason):
    doc = tables([change(BUY, count="1,000"), change(reason, count="2,000"), cell("RPT_RSN", "보통주 계")
                  + cell("MDF_STK_CNT", "3,000")])
    parsed = H.parse_change_details(doc)
    assert [(l["reason"], l["change"]) for l in parsed["lines"]] == [(BUY, "1,000"), (" ".join(reason.split()), "2,000")]
    assert H.summarize(parsed)["line_count"] == 2


# A total's words written letter by letter before a lone 계 ("매 수 계", "장 내 매 도 계") read as a total or a change
# by the row's figures. Two purchases of 1,000 and 2,000, then the label's row of 3,000 laid out as a total row:
# in its own reason cell with the date and class left blank, or below the merged reason in a cell spanning the date
# and class columns, or with a date and class of its own but the sum of the changes above as its change.
SPACED_TOTALS = ["장 내 매 수 계", "장 내 매 도 계", "매 수 계", "취 득 계", "처 분 계", "변 동 계", "누 적 계", "월 계",
                 "전 환 사 채 계", "[매 수 계]", "(취 득 계)", "장 내 매 수 계 주1)", "취\u3000득\n계"]
DAY1, DAY2, DAY3 = "2024년 3월 5일", "2024년 3월 6일", "2024년 3월 7일"
MONTH_END = "2024년 3월 29일"


def purchases_and(label_row, merged=False):
    """Two purchases of 1,000 and 2,000 (a reason each, or one merged over them and the row after), then a row."""
    if merged:
        return tables([change(BUY, DAY1, "보통주", "1,000", span=3), change(None, DAY2, "보통주", "2,000"), label_row])
    return tables([change(BUY, DAY1, "보통주", "1,000"), change(BUY, DAY2, "보통주", "2,000"), label_row])


TOTAL_ROW_LAYOUTS = {
    "own reason cell, date and class blank": (lambda label, count: cell("RPT_RSN", label, "99") + cell("MDF_DM")
                                              + cell("STR_KND") + cell("MDF_STK_CNT", count) + cell("ACI_AMT2"), False),
    "over the date and class columns below a merged reason": (
        lambda label, count: f'<TD COLSPAN="2">{label}</TD>' + cell("MDF_STK_CNT", count) + cell("ACI_AMT2"), True),
    "own reason cell over the date and class columns": (
        lambda label, count: f'<TD AUNIT="RPT_RSN" COLSPAN="3">{label}</TD>' + cell("MDF_STK_CNT", count), False),
    "own date and class, the sum as its change": (lambda label, count: change(label, DAY3, "보통주", count), False),
}


def lines_of(doc):
    parsed = H.parse_change_details(doc)
    return [(l["reason"], l["change"]) for l in parsed["lines"]], H.summarize(parsed)


@pytest.mark.parametrize("label", SPACED_TOTALS)
@pytest.mark.parametrize("layout", TOTAL_ROW_LAYOUTS)
def test_a_spaced_label_whose_figures_make_a_total_is_a_total_row(label, layout):
    make, merged = TOTAL_ROW_LAYOUTS[layout]
    got, summary_ = lines_of(purchases_and(make(label, "3,000"), merged))
    assert got == [(BUY, "1,000"), (BUY, "2,000")]
    assert (summary_["reason"], summary_["line_count"]) == ("장내매수(+) 2건", 2)


# The same labels with a date and class of their own and a change that adds nothing up are changes; so are the
# reasons that 계 ends, written letter by letter, whatever their row's layout unless its figures make a total.
@pytest.mark.parametrize("label", SPACED_TOTALS[:4] + ["승 계", "상 계", "지위 승 계", "주 식 승 계", "[승 계]",
                                                        "채권 상 계 (-)"])
def test_a_spaced_label_whose_figures_add_nothing_up_is_a_change(label):
    got, summary_ = lines_of(purchases_and(change(label, DAY3, "보통주", "2,500")))
    assert got == [(BUY, "1,000"), (BUY, "2,000"), (" ".join(label.split()), "2,500")]
    assert summary_["line_count"] == 3


@pytest.mark.parametrize("reason", ["승 계", "상 계", "지위 승 계"])
def test_a_spaced_reason_merged_over_its_changes_makes_them_lines(reason):
    doc = tables([change(reason, DAY1, "보통주", "1,000", span=2), change(None, DAY2, "보통주", "2,000")])
    assert lines_of(doc)[0] == [(reason, "1,000"), (reason, "2,000")]


# Labels that read as totals by their words stay totals whatever their figures say.
@pytest.mark.parametrize("label", ["합 계", "소 계", "총 계", "누 계", "보통주 계", "우선주 계", "장내매수 계",
                                   "보 통 주 계", "[합 계]", "(보 통 주 계)", "계"])
@pytest.mark.parametrize("layout", TOTAL_ROW_LAYOUTS)
def test_a_total_label_is_a_total_row_whatever_its_figures(label, layout):
    make, merged = TOTAL_ROW_LAYOUTS[layout]
    assert lines_of(purchases_and(make(label, "9,999"), merged))[0] == [(BUY, "1,000"), (BUY, "2,000")]


# The changes a spaced label may add up are those of its table since the last total row (a total row without a
# reason of its own ends them as well); a negative count is written -, △ or in parentheses, and a total of sales
# may give their sum without its sign.
SUMS = {
    "since the last total": ([("A", "1,000"), ("A", "2,000"), ("합계", "3,000"), ("B", "500"), ("B", "700")], "1,200",
                             True),
    "since a total row without a reason": ([("A", "1,000"), ("A", "2,000"), (None, "3,000"), ("B", "500"),
                                            ("B", "700")], "1,200", True),
    "not the whole table's": ([("A", "1,000"), ("A", "2,000"), ("합계", "3,000"), ("B", "500"), ("B", "700")],
                              "4,200", False),
    "sales": ([("장내매도(-)", "-1,000"), ("장내매도(-)", "△2,000")], "(3,000)", True),
    "sales given without their sign": ([("장내매도(-)", "-1,000"), ("장내매도(-)", "−2,000")], "3,000 주", True),
    "purchases and a sale": ([("A", "+1,000"), ("B", "▲500")], "500", True),
    "a change that is no count": ([("A", "1,000"), ("A", "-")], "1,000", False),
    "nothing above": ([], "0", False),
    "other tables": ([("A", "1,000")], "1,000", False),
}


@pytest.mark.parametrize("case", SUMS)
def test_a_spaced_label_adds_up_the_changes_of_its_table_since_the_last_total(case):
    above, count, total = SUMS[case]
    totals = {"합계": cell("RPT_RSN", "합계") + cell("MDF_DM") + cell("STR_KND"), None: '<TD></TD><TD COLSPAN="2">합계</TD>'}
    rows = [totals[reason] + cell("MDF_STK_CNT", c) if reason in totals else change(reason, DAY1, "보통주", c)
            for reason, c in above]
    label_row = change("매 도 계", DAY2, "보통주", count)
    doc = tables(rows, [label_row]) if case == "other tables" else tables(rows + [label_row])
    want = [(reason, c) for reason, c in above if reason not in ("합계", None)]
    assert lines_of(doc)[0] == want + ([] if total else [("매 도 계", count)])


SELL = "장내매도(-)"


def held(reason, date, count, before="", after="", kind="보통주", code="CNT", span=None):
    """A row of DART's form with the holdings before and after its change; `code` "SUM" writes its figures under
    the total codes; `span` merges its reason cell over that many rows, and a row without a reason (None) has none."""
    reason_cell = cell("RPT_RSN", reason, "01", rowspan=span) if reason is not None else ""
    return (reason_cell + cell("MDF_DM", date) + cell("STR_KND", kind)
            + cell(f"BFR_STK_{code}", before, attr="ACODE") + cell(f"MDF_STK_{code}", count, attr="ACODE")
            + cell(f"AFR_STK_{code}", after, attr="ACODE") + cell("ACI_AMT2", "-", attr="ACODE"))


# Where the rows give their holdings, a row whose own holdings continue the holding its class was left at by the
# line above, by its own change, is a change whatever its figure adds up to, and a reason's row whose holdings carry
# that holding around the lines it adds up (from where they started to where they left it) is a total, whatever
# its code or the totals below say; a row without holdings of its own
# whose change adds up the lines since the last total (all of them, or the purchases or the sales alone) is a
# total, also with its class filled and "-" for its date; ▼ is a minus; a table that writes its totals under the
# total codes makes a row under MDF_STK_CNT a change.
def continuing(reason):
    """A purchase of 2,000 from 10,000, then `reason` on its own dated row moving that holding by as much."""
    return [held(BUY, DAY1, "2,000", "10,000", "12,000"), held(reason, DAY3, "2,000", "12,000", "14,000")]


HOLDINGS_DECIDE = {
    **{f"continuing holdings: {reason}": (continuing(reason), [(BUY, "2,000"), (reason, "2,000")])
       for reason in ["승 계", "상 계", "지 위 승 계", "인 계", "[승 계]", "(상 계)", "승 계(+)"]},
    "continuing holdings: a net of the lines": (
        [held(SELL, DAY1, "-500", "10,000", "9,500"), held(BUY, DAY2, "1,500", "9,500", "11,000"),
         held("승 계", DAY3, "1,000", "11,000", "12,000")],
        [(SELL, "-500"), (BUY, "1,500"), ("승 계", "1,000")]),
    "continuing holdings: a negative in parentheses": (
        [held(SELL, DAY1, "(1,000)", "12,000", "11,000"), held("승 계(-)", DAY3, "(1,000)", "11,000", "10,000")],
        [(SELL, "(1,000)"), ("승 계(-)", "(1,000)")]),
    "continuing holdings: the holding after only": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("승 계", DAY3, "3,000", "", "16,000")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    # the holding before alone tells nothing (a total may write there the holding its lines left): the
    # row is read by its sum, as before
    "the holding before only, on a day of its own": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("상 계", DAY3, "3,000", "13,000", "-")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "the holding before only, dated as the last line": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("승 계", DAY2, "3,000", "13,000", "")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "continuing holdings: moved by a line without them": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000"),
         held("승 계", DAY3, "3,000", "13,000", "16,000")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    "continuing holdings of a row that names no class, below lines of one": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("승 계", DAY3, "3,000", "13,000", "16,000", kind="")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    "continuing holdings across a line that names no class": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000", kind=""),
         held("승 계", DAY3, "3,000", "13,000", "16,000")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    **{f"holdings of a class no line named, {how}": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("승 계", DAY3, "3,000", before, after, kind="우선주")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")])
       for how, before, after in [("first held", "0", "3,000"), ("held before", "2,000", "5,000")]},
    "continuing holdings read by their codes, whatever their columns": (
        [held(BUY, DAY1, "2,000", "10,000", "12,000"),
         cell("RPT_RSN", "상 계") + cell("AFR_STK_CNT", "14,000", attr="ACODE") + cell("MDF_DM", DAY3)
         + cell("MDF_STK_CNT", "2,000", attr="ACODE") + cell("STR_KND", "보통주") + cell("BFR_STK_CNT", "12,000")],
        [(BUY, "2,000"), ("상 계", "2,000")]),
    "kinds apart: purchases, sales, then their totals": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(BUY, DAY3, "2,000", "10,700", "12,700"), held("매 수 계", "-", "3,000"), held("매 도 계", "-", "-300"),
         held("합 계", "", "2,700", kind="")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "2,000")]),
    "kinds apart: the purchases' total with the last date and class": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-500", "11,000", "10,500"),
         held(BUY, DAY2, "2,000", "10,500", "12,500"), held("장 내 매 수 계", DAY2, "3,000")],
        [(BUY, "1,000"), (SELL, "-500"), (BUY, "2,000")]),
    "kinds apart: interleaved, each kind's total after them": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(BUY, DAY2, "500", "10,700", "11,200"), held(SELL, DAY3, "-200", "11,200", "11,000"),
         held("취 득 계", "-", "1,500"), held("처 분 계", "-", "-500")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "500"), (SELL, "-200")]),
    "kinds apart: each kind's total dated as its own last line": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(BUY, DAY3, "2,000", "10,700", "12,700"), held("매 수 계", DAY3, "3,000"), held("매 도 계", DAY2, "-300")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "2,000")]),
    "kinds apart: the sales' total before a purchase, the purchases' after it": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(SELL, DAY2, "-200", "10,700", "10,500"), held("매 도 계", "-", "-500"),
         held(BUY, DAY3, "2,000", "10,500", "12,500"), held("매 수 계", "-", "3,000")],
        [(BUY, "1,000"), (SELL, "-300"), (SELL, "-200"), (BUY, "2,000")]),
    "kinds apart: no holdings anywhere, a dash for their dates": (
        [held(BUY, DAY1, "1,000"), held(SELL, DAY2, "-300"), held(BUY, DAY3, "2,000"), held("매 수 계", "-", "3,000"),
         held("매 도 계", "-", "-300")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "2,000")]),
    "kinds apart: each class's purchases": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "400", "2,000", "2,400", kind="우선주"),
         held(BUY, DAY3, "2,000", "11,000", "13,000"), held("매 수 계", "-", "400", kind="우선주"),
         held("매 수 계", "-", "3,000")],
        [(BUY, "1,000"), (BUY, "400"), (BUY, "2,000")]),
    "a total after a subtotal, a dash for its date and class": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("소 계", "", "3,000", kind=""), held("매 수 계", "-", "3,000", kind="-")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "sales written with ▼": (
        [held(SELL, DAY1, "▼1,000", "10,000", "9,000"), held(SELL, DAY2, "▼2,000", "9,000", "7,000"),
         held("매 도 계", "-", "▼3,000")],
        [(SELL, "▼1,000"), (SELL, "▼2,000")]),
    "sales written with Δ and ∆": (
        [held(SELL, DAY1, "Δ1,000", "10,000", "9,000"), held(SELL, DAY2, "∆2,000", "9,000", "7,000"),
         held("매 도 계", "-", "Δ3,000")],
        [(SELL, "Δ1,000"), (SELL, "∆2,000")]),
    "a day's net, its sale written with Δ": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY1, "Δ400", "11,000", "10,600"),
         held("일 계", DAY1, "600")],
        [(BUY, "1,000"), (SELL, "Δ400")]),
    "a change's code in a table whose totals have theirs": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held("합 계", "", "1,000", kind="", code="SUM"),
         held(BUY, DAY2, "2,000"), held("승 계", DAY3, "2,000")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "2,000")]),
    **{f"kinds apart: the {kind} total, then {label} of the day's lines since": (
        [held(BUY, DAY1, "1,000", *first[0]), held(SELL, DAY1, "-2,000", *first[1]), held(total, date, figure),
         held(BUY, DAY2, "800", *then[0]), held(SELL, DAY2, "-500", *then[1]), held(label, DAY2, "300")],
        [(BUY, "1,000"), (SELL, "-2,000"), (BUY, "800"), (SELL, "-500")])
       for kind, total, figure, date, label, first, then in [
           ("purchases'", "매 수 계", "1,000", DAY1, "일 계", (("10,000", "11,000"), ("11,000", "9,000")),
            (("9,000", "9,800"), ("9,800", "9,300"))),
           ("purchases'", "장 내 매 수 계", "1,000", "-", "본 인 계", ((), ()), ((), ())),
           ("acquisitions'", "취 득 계", "1,000", DAY1, "유 상 계", ((), ()), ((), ())),
           ("sales'", "매 도 계", "-2,000", DAY1, "일 계", (("10,000", "11,000"), ("11,000", "9,000")),
            (("9,000", "9,800"), ("9,800", "9,300")))]},
    "a change's code in a table whose total below it has the total codes": (
        [held(BUY, DAY1, "1,000"), held(BUY, DAY2, "2,000"), held("승 계", DAY3, "3,000"),
         held("합 계", "", "6,000", kind="", code="SUM")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    **{f"holdings carried around the day's lines, a day's total and the table's total after: {reason}": (
        [held(BUY, DAY1, "2,000", "20,000", "22,000"), held(SELL, DAY1, "-500", "22,000", "21,500"),
         held(reason, DAY1, "1,500", "20,000", "21,500"), held(BUY, DAY2, "300", "21,500", "21,800"),
         held(SELL, DAY2, "-1,800", "21,800", "20,000"), held("일 계", DAY2, "-1,500", "21,500", "20,000"),
         held("합 계", "", "0", "20,000", "20,000", kind="")],
        [(BUY, "2,000"), (SELL, "-500"), (BUY, "300"), (SELL, "-1,800")])
       for reason in ["승 계", "지 위 승 계", "관 계", "[상 계]", "권 리 승 계:"]},
    "holdings carried around the lines since a subtotal, a running total after": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY1, "500", "11,000", "11,500"),
         held("소 계", "", "1,500", "10,000", "11,500", kind=""), held(BUY, DAY2, "700", "11,500", "12,200"),
         held(BUY, DAY2, "800", "12,200", "13,000"), held("승 계", DAY2, "1,500", "11,500", "13,000"),
         held("누 계", "", "3,000", "10,000", "13,000", kind="")],
        [(BUY, "1,000"), (BUY, "500"), (BUY, "700"), (BUY, "800")]),
    "holdings carried around the purchases after a total of the purchases": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY1, "-2,000", "11,000", "9,000"),
         held("매 수 계", DAY1, "1,000"), held(BUY, DAY2, "300", "9,000", "9,300"),
         held(BUY, DAY2, "200", "9,300", "9,500"), held("인 계", DAY2, "500", "9,000", "9,500"),
         held(BUY, DAY3, "400", "9,500", "9,900"), held(SELL, DAY3, "-100", "9,900", "9,800"),
         held("소 계", "", "300", "9,500", "9,800", kind="")],
        [(BUY, "1,000"), (SELL, "-2,000"), (BUY, "300"), (BUY, "200"), (BUY, "400"), (SELL, "-100")]),
    **{f"holdings carried around the lines under a change's code, the form's total below: {reason}": (
        [held(BUY, DAY1, "2,000", "10,000", "12,000"), held(BUY, DAY2, "1,000", "12,000", "13,000"),
         held(reason, MONTH_END, "3,000", "10,000", "13,000"),
         held("합 계", "", "3,000", "10,000", "13,000", kind="", code="SUM")],
        [(BUY, "2,000"), (BUY, "1,000")]) for reason in ["승 계", "채 무 상 계"]},
}


@pytest.mark.parametrize("case", HOLDINGS_DECIDE)
def test_holdings_sums_of_one_kind_and_codes_tell_a_total_from_a_change(case):
    rows, want = HOLDINGS_DECIDE[case]
    got, summary_ = lines_of(tables(rows))
    assert got == want
    assert summary_["line_count"] == len(want)


def test_every_change_continuing_the_holdings_is_kept():
    rows, holding = [], 10_000
    for i in range(10_000):
        rows.append(held(BUY, DAY1, "1,000", f"{holding:,}", f"{holding + 1_000:,}"))
        rows.append(held("승 계", DAY2, "1,000", f"{holding + 1_000:,}", f"{holding + 2_000:,}"))
        holding += 2_000
    assert H.summarize(H.parse_change_details(tables(rows)))["line_count"] == 20_000


# The holdings say nothing where they do not continue the running holding (a total that carries them, from the
# holding before its lines to the one after, continues none): such a row is read by its words and figures as
# before, and so is a row without holdings whose 계 closes a reason's word (승계, 상계).
KEPT_READINGS = {
    "a total carrying holdings": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", DAY2, "3,000", "10,000", "13,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a net of nothing carried": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-1,000", "11,000", "10,000"),
         held("변 동 계", DAY2, "0", "10,000", "10,000")],
        [(BUY, "1,000"), (SELL, "-1,000")]),
    "holdings that do not continue": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "10,000", "12,000"),
         held("매 수 계", DAY3, "3,000", "10,000", "13,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a dash for its date and class beside holdings of its own": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held("승 계", "-", "500", "20,000", "20,500", kind="-")],
        [(BUY, "1,000"), ("승 계", "500")]),
    "the words of a total over continuing holdings": (
        [held(BUY, DAY1, "2,000", "10,000", "12,000"), held("합 계", DAY3, "2,000", "12,000", "14,000")],
        [(BUY, "2,000")]),
    "a reason's words without holdings, as the purchases add up": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-500", "11,000", "10,500"),
         held(BUY, DAY2, "2,000", "10,500", "12,500"), held("채 무 상 계", DAY2, "3,000")],
        [(BUY, "1,000"), (SELL, "-500"), (BUY, "2,000"), ("채 무 상 계", "3,000")]),
    "a total laid out as one under a change's code, in a table whose totals have theirs": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held("합 계", "", "1,000", kind="", code="SUM"),
         held(BUY, DAY2, "2,000", "11,000", "13,000"), held("매 수 계", "", "2,000", kind="")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a total dated as its last line under a change's code, in a table whose totals have theirs": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held("합 계", "", "1,000", kind="", code="SUM"),
         held(BUY, DAY2, "2,000", "11,000", "13,000"), held("일 계", DAY2, "2,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a total carrying the holdings of its lines under another class's name": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", DAY3, "3,000", "10,000", "13,000", kind="의결권 있는 주식")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "holdings below zero": (
        [held(SELL, DAY1, "-2,000", "0", "-2,000"), held(BUY, DAY2, "300", "-2,000", "-1,700"),
         held("매 도 계", DAY3, "-1,700", "-1,700", "-3,400")],
        [(SELL, "-2,000"), (BUY, "300")]),
    "a reason's words without holdings, a dash for its date and class": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held("승 계", "-", "500", kind="-")],
        [(BUY, "1,000"), ("승 계", "500")]),
}


@pytest.mark.parametrize("case", KEPT_READINGS)
def test_holdings_that_say_nothing_leave_the_reading_to_words_and_sums(case):
    rows, want = KEPT_READINGS[case]
    assert lines_of(tables(rows))[0] == want


# Tables read right before these rules, each near one of them (a sign now read, holdings that continue nothing or
# carry a total's, a class of shares of its own, a total's codes, a total of one kind), keep their reading.
EARLIER_READINGS = {
    **{f"sales written with {sign}, then a reason continuing the holding by their sum": (
        [held(SELL, DAY1, f"{sign}1,000", "12,000", "11,000"), held(SELL, DAY2, f"{sign}2,000", "11,000", "9,000"),
         held("승 계(-)", DAY3, f"{sign}3,000", "9,000", "6,000")],
        [(SELL, f"{sign}1,000"), (SELL, f"{sign}2,000"), ("승 계(-)", f"{sign}3,000")]) for sign in "▼Δ"},
    "a day's total netting to nothing, its holdings alike": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY1, "-1,000", "11,000", "10,000"),
         held("일 계", DAY1, "0", "10,000", "10,000"), held(BUY, DAY2, "500", "10,000", "10,500")],
        [(BUY, "1,000"), (SELL, "-1,000"), (BUY, "500")]),
    "a total carrying its lines' holdings, then a reason continuing them": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", "-", "3,000", "10,000", "13,000"), held("승 계", DAY3, "3,000", "13,000", "16,000")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    "a total carrying the holding after its lines only": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", "-", "3,000", "", "13,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a total dated as its last line, carrying its lines' holdings": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("장 내 매 수 계", DAY2, "3,000", "10,000", "13,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a total of two classes without holdings, dashes for its date and class": (
        [held("상속(+)", DAY1, "1,000"), held("상속(+)", DAY1, "2,000", kind="우선주"),
         held("상 속 계", "-", "3,000", kind="-")],
        [("상속(+)", "1,000"), ("상속(+)", "2,000")]),
    "a total of all without holdings, a dash for its date": (
        [held(BUY, DAY1, "1,000"), held(BUY, DAY2, "2,000"), held("매 수 계", "-", "3,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a total with dashes for its holdings": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", "-", "3,000", "-", "-")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "a reason merged over changes without holdings, the second equal to the first": (
        [held("승 계", DAY1, "1,000", span=2), held(None, DAY2, "1,000")],
        [("승 계", "1,000"), ("승 계", "1,000")]),
    "a reason merged over changes and a total in the class cell": (
        [held("승 계", DAY1, "1,000", "10,000", "11,000", span=3), held(None, DAY2, "2,000", "11,000", "13,000"),
         cell("STR_KND", "합 계") + cell("BFR_STK_CNT", attr="ACODE") + cell("MDF_STK_CNT", "3,000", attr="ACODE")],
        [("승 계", "1,000"), ("승 계", "2,000")]),
    "a reason continuing the holding by the first line's change": (
        [held("신규보고", DAY1, "10,000", "-", "10,000"), held(BUY, DAY2, "1,000", "10,000", "11,000"),
         held("승 계", DAY3, "10,000", "11,000", "21,000")],
        [("신규보고", "10,000"), (BUY, "1,000"), ("승 계", "10,000")]),
    "a subtotal under the total codes, then a reason continuing the holding": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("소 계", "", "3,000", kind="", code="SUM"), held("승 계", DAY3, "3,000", "13,000", "16,000"),
         held("합 계", "", "6,000", kind="", code="SUM")],
        [(BUY, "1,000"), (BUY, "2,000"), ("승 계", "3,000")]),
    "a total under the total codes that adds nothing up": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", "-", "2,900", code="SUM")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    "the purchases since a subtotal, dashes for date and class": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("소 계", "", "3,000", kind=""), held(BUY, DAY2, "500", "13,000", "13,500"),
         held(BUY, DAY3, "700", "13,500", "14,200"), held("매 수 계", "-", "1,200", kind="-")],
        [(BUY, "1,000"), (BUY, "2,000"), (BUY, "500"), (BUY, "700")]),
    "a reason continuing its class among two": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY1, "500", "2,000", "2,500", kind="우선주"),
         held(BUY, DAY2, "1,000", "11,000", "12,000"), held("승 계", DAY3, "1,000", "2,500", "3,500", kind="우선주")],
        [(BUY, "1,000"), (BUY, "500"), (BUY, "1,000"), ("승 계", "1,000")]),
    "a reason whose holdings are the other class's": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "500", "2,000", "2,500", kind="우선주"),
         held("승 계", DAY3, "500", "2,500", "3,000")],
        [(BUY, "1,000"), (BUY, "500"), ("승 계", "500")]),
}


@pytest.mark.parametrize("case", EARLIER_READINGS)
def test_tables_read_right_before_keep_their_reading(case):
    rows, want = EARLIER_READINGS[case]
    assert lines_of(tables(rows))[0] == want


# A lone 계's label is read by its words first. Where its words, whole, are a reason that 계 closes (승계, 상계, 인계,
# 관계 and their compounds, a note after it set aside), the row's holdings and its change's code may make it a change,
# and its sum makes a total only as tables wrote it before ▼, Δ and ∆ were read. Where they are a total's words, also
# those that end like a reason (본인 계, 법인 계, 특수관계인 계, 무상 계), its holdings and codes say nothing (a total
# the filer adds carries the holdings around its lines and copies the change row's codes), its layout and sums tell.
# Words that are neither (a reason's word after another: 합병 승계, 대여금 상계) are read as before: a total only where
# laid out as one or equal to all the lines since the last total, never by the purchases or the sales alone.
SPACED_HOLDERS = ["본 인 계", "법 인 계", "개 인 계", "기 관 계", "특 수 관 계 인 계", "관 계 인 계", "취 득 인 계",
                  "양 수 인 계", "무 상 계", "유 상 계", "상 속 인 계", "보 관 계", "[본 인 계]", "본 인 계 2건",
                  "특 수 관 계 인 계:", "무 상 계 -보통주", "본 인 계 (보통주)"]
WORDS_DECIDE = {
    "a day's total carrying two classes' holdings, the one before equal to one class's": (
        [held(BUY, DAY1, "2,000", "10,000", "12,000"), held(BUY, DAY1, "1,000", "2,000", "3,000", kind="우선주"),
         held("일 계", DAY1, "3,000", "12,000", "15,000")],
        [(BUY, "2,000"), (BUY, "1,000")]),
    "a day's total after a line whose holding after slipped": (
        [held(BUY, DAY1, "2,000", "10,000", "10,000"), held("일 계", DAY1, "2,000", "10,000", "12,000")],
        [(BUY, "2,000")]),
    **{f"a total writing the final holding as its holding before, {how}": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held("매 수 계", DAY2, "3,000", "13,000", "", kind=kind)],
        [(BUY, "1,000"), (BUY, "2,000")]) for how, kind in [("its class named", "보통주"), ("no class", "")]},
    "a day's total of all classes under a class no line named": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY1, "2,000", "11,000", "13,000"),
         held("일 계", DAY1, "3,000", "12,000", "15,000", kind="전체")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    **{f"a total under a change's code in a table whose totals have theirs, dated {how}": (
        [held(BUY, DAY1, "1,000"), held("소 계", "", "1,000", kind="", code="SUM"), held(BUY, DAY2, "2,000"),
         held(BUY, DAY3, "1,000"), held(label, date, "3,000")],
        [(BUY, "1,000"), (BUY, "2,000"), (BUY, "1,000")])
       for how, label, date in [("at the month's end", "월 계", MONTH_END), ("as its first line", "매 수 계", DAY2)]},
    "a total of sales dated later, the form's total below": (
        [held(SELL, DAY1, "-1,000"), held(SELL, DAY2, "-500"), held("처 분 계", MONTH_END, "-1,500"),
         held("합 계", "", "-1,500", kind="", code="SUM")],
        [(SELL, "-1,000"), (SELL, "-500")]),
    "the purchases' total dated in numbers as the last line": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(BUY, DAY3, "2,000", "10,700", "12,700"), held("매 수 계", "2024.03.07", "3,000")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "2,000")]),
    "the purchases' total, a reason's words in its note": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-300", "11,000", "10,700"),
         held(BUY, DAY3, "2,000", "10,700", "12,700"), held("매 수 계 (승 계 포함)", DAY3, "3,000")],
        [(BUY, "1,000"), (SELL, "-300"), (BUY, "2,000")]),
    "a reason dated in numbers as the last line, in a table whose totals have theirs": (
        [held(BUY, DAY1, "1,000"), held("합 계", "", "1,000", kind="", code="SUM"), held(BUY, DAY2, "2,000"),
         held("승 계", "2024.03.06", "2,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    **{f"a reason with a note, equal to {what}": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(SELL, DAY2, "-400", "11,000", "10,600"),
         held(reason, DAY2, count)],
        [(BUY, "1,000"), (SELL, "-400"), (reason, count)])
       for what, reason, count in [("the purchases", "인 계 (신탁 계좌 이전)", "1,000"),
                                   ("the sales", "상 계 (대여금 계정)", "-400"),
                                   ("the purchases, a compound", "지 위 승 계 (그룹 계열사 간)", "1,000")]},
    "a reason with a note, equal to the purchases, no holdings anywhere": (
        [held(BUY, DAY1, "1,000"), held(SELL, DAY2, "-500"), held("인 계 (신탁 계좌 이전)", DAY2, "1,000")],
        [(BUY, "1,000"), (SELL, "-500"), ("인 계 (신탁 계좌 이전)", "1,000")]),
    **{f"a reason of another class equal to the sales written with {sign}": (
        [held(SELL, DAY1, f"{sign}1,000", *holdings), held("승 계", DAY3, f"{sign}1,000", kind=kind)],
        [(SELL, f"{sign}1,000"), ("승 계", f"{sign}1,000")])
       for sign, kind, holdings in [("▼", "우선주", ()), ("Δ", "종류주식", ("12,000", "11,000")),
                                    ("∆", "우선주", ())]},
    "a compound reason of another class equal to two sales": (
        [held(SELL, DAY1, "▼700"), held(SELL, DAY2, "▼300"), held("채 무 상 계", DAY3, "▼1,000", kind="우선주")],
        [(SELL, "▼700"), (SELL, "▼300"), ("채 무 상 계", "▼1,000")]),
    **{f"a holder's or a share issue's total carrying two classes' holdings: {label}": (
        [held(BUY, DAY1, "2,000", "10,000", "12,000"), held(BUY, DAY1, "1,000", "2,000", "3,000", kind="우선주"),
         held(label, DAY1, "3,000", "12,000", "15,000")],
        [(BUY, "2,000"), (BUY, "1,000")]) for label in SPACED_HOLDERS[:9]},
    **{f"a holder's or a share issue's total writing the final holding as its holding before: {label}": (
        [held(BUY, DAY1, "1,000", "10,000", "11,000"), held(BUY, DAY2, "2,000", "11,000", "13,000"),
         held(label, DAY2, "3,000", "13,000", "")],
        [(BUY, "1,000"), (BUY, "2,000")]) for label in SPACED_HOLDERS},
    **{f"a holder's total after a line whose holding after slipped: {label}": (
        [held(BUY, DAY1, "2,000", "10,000", "10,000"), held(label, DAY1, "2,000", "10,000", "12,000")],
        [(BUY, "2,000")]) for label in ["법 인 계", "기 관 계"]},
    **{f"a holder's total dated as the last line, its class written {kind!r}": (
        [held(BUY, DAY1, "1,000"), held(BUY, DAY2, "2,000", kind=lines_kind), held("본 인 계", DAY2, "3,000", kind=kind)],
        [(BUY, "1,000"), (BUY, "2,000")])
       for kind, lines_kind in [("보통주식", "보통주"), ("기명식 보통주", "보통주"), ("의결권 있는 주식", "보통주"),
                                ("주식", "보통주"), ("보통주(의결권 있음)", "보통주"), ("전체", "우선주"),
                                ("보통주, 우선주", "우선주")]},
    "the sales' total of a word ending like a reason": (
        [held(SELL, DAY1, "-1,000", "10,000", "9,000"), held(SELL, DAY2, "-500", "9,000", "8,500"),
         held("매 상 계", DAY2, "-1,500", "8,500", "")],
        [(SELL, "-1,000"), (SELL, "-500")]),
    **{f"a holder's total under a change's code in a table whose totals have theirs, {label} dated {date!r}": (
        [held(BUY, DAY1, "1,000"), held("소 계", "", "1,000", kind="", code="SUM"), held(BUY, DAY2, "2,000"),
         held(BUY, DAY3, "1,000"), held(label, date, "3,000")],
        [(BUY, "1,000"), (BUY, "2,000"), (BUY, "1,000")])
       for label, date in [("본 인 계", MONTH_END), ("특 수 관 계 인 계", "2024.03.07(목)"), ("본 인 계", "'24.03.07"),
                           ("기 관 계", "2024‐03‐07"), ("개 인 계", "2024．03．07"), ("본 인 계", "03.07"),
                           ("본 인 계", "3/7"), ("법 인 계", "2024년 3월"), ("상 속 인 계", MONTH_END)]},
    "a reason dated as the last line in a form no date is read from, in a table whose totals have theirs": (
        [held(BUY, DAY1, "1,000"), held("소 계", "", "1,000", kind="", code="SUM"), held(BUY, DAY2, "2,000"),
         held("승 계", "2024.03.06(수)", "2,000")],
        [(BUY, "1,000"), (BUY, "2,000")]),
    **{f"a compound reason no list names, equal to the purchases by chance: {label}": (
        [held(BUY, DAY1, "1,500"), held(BUY, DAY2, "1,000"), held(SELL, DAY3, "-700"), held(label, DAY3, "2,500")],
        [(BUY, "1,500"), (BUY, "1,000"), (SELL, "-700"), (label, "2,500")])
       for label in ["합 병 승 계", "분 할 승 계", "가 업 승 계", "계 약 승 계", "포 괄 적 승 계", "합병 승 계", "보통주 승 계",
                     "주 식 대 금 상 계", "[합 병 승 계]", "합 병 승 계 (주1)"]},
    **{f"a compound reason no list names, equal to the sales by chance: {label} {sign}": (
        [held(BUY, DAY1, "3,000"), held(SELL, DAY2, f"{sign}600"), held(SELL, DAY3, f"{sign}200"),
         held(label, DAY3, f"{sign}800")],
        [(BUY, "3,000"), (SELL, f"{sign}600"), (SELL, f"{sign}200"), (label, f"{sign}800")])
       for label, sign in [("차 입 금 상 계", "-"), ("미 지 급 금 상 계", "△"), ("대 물 상 계", "-"), ("대 여 금 상 계", "△")]},
    **{f"a compound reason no list names, equal to a sale written with {sign} on a day of its own": (
        [held(SELL, DAY1, f"{sign}800", *holdings), held("차 입 금 상 계", DAY3, f"{sign}800", *after)],
        [(SELL, f"{sign}800"), ("차 입 금 상 계", f"{sign}800")])
       for sign, holdings, after in [("▼", (), ()), ("Δ", (), ()), ("∆", ("10,000", "9,200"), ("9,200", "8,400"))]},
    "a compound reason no list names, equal to its class's purchases by chance": (
        [held(BUY, DAY1, "2,000"), held(BUY, DAY1, "600", kind="우선주"), held(SELL, DAY2, "-100"),
         held("합 병 승 계", DAY2, "600", kind="우선주")],
        [(BUY, "2,000"), (BUY, "600"), (SELL, "-100"), ("합 병 승 계", "600")]),
    "a compound reason no list names, equal to the purchases by chance below lines with holdings": (
        [held(BUY, DAY1, "1,500", "10,000", "11,500"), held(BUY, DAY2, "1,000", "11,500", "12,500"),
         held(SELL, DAY3, "-700", "12,500", "11,800"), held("분 할 승 계", "-", "2,500")],
        [(BUY, "1,500"), (BUY, "1,000"), (SELL, "-700"), ("분 할 승 계", "2,500")]),
    "a compound reason no list names, after a total of the purchases": (
        [held(BUY, DAY1, "1,000"), held(SELL, DAY1, "-2,000"), held("매 수 계", DAY1, "1,000"), held(SELL, DAY2, "-300"),
         held("가 업 승 계", DAY2, "1,300")],
        [(BUY, "1,000"), (SELL, "-2,000"), (SELL, "-300"), ("가 업 승 계", "1,300")]),
}


@pytest.mark.parametrize("case", WORDS_DECIDE)
def test_a_lone_labels_words_tell_a_reason_from_a_total(case):
    rows, want = WORDS_DECIDE[case]
    assert lines_of(tables(rows))[0] == want


# A reason's row without holdings is a total only where its change is the sum of the lines since the last total of
# any kind, none of them nor the row written with ▼, Δ or ∆, and the table's own next total (by its words or code)
# does not count the row among its lines (a total of a day or of one kind between them is none of those lines). Where
# that total leaves the row out, a change's code on a day of its own does not make it a change.
REASON_SUMS = {
    **{f"equal to a sale written with {sign}, the table's total counting it: {label}": (
        [held(SELL, DAY1, f"{sign}1,000"), held(label, DAY3, f"{sign}1,000"), held("합 계", "", f"{sign}2,000", kind="")],
        [(SELL, f"{sign}1,000"), (label, f"{sign}1,000")])
       for sign, label in [("▼", "인 계"), ("Δ", "(상 계)"), ("∆", "채 무 상 계"), ("▼", "[인 계]"), ("Δ", "지 위 승 계"),
                           ("▼", "인 계 (신탁 계좌 이전)")]},
    "equal to a sale written with ▼, no total below": (
        [held(SELL, DAY1, "▼1,000"), held("인 계", DAY3, "▼1,000")], [(SELL, "▼1,000"), ("인 계", "▼1,000")]),
    "equal to the lines' sum with its sign turned, a sale among them written with ▼": (
        [held(BUY, DAY1, "500"), held(SELL, DAY2, "▼1,500"), held("승 계", DAY3, "1,000"), held("합 계", "", "0", kind="")],
        [(BUY, "500"), (SELL, "▼1,500"), ("승 계", "1,000")]),
    "equal to the net of a purchase and a sale written with ▼": (
        [held(BUY, DAY1, "2,000"), held(SELL, DAY2, "▼500"), held("상 계", DAY3, "1,500")],
        [(BUY, "2,000"), (SELL, "▼500"), ("상 계", "1,500")]),
    "equal to a sale, the table's total counting it": (
        [held(SELL, DAY1, "-1,000"), held("인 계", DAY3, "-1,000"), held("합 계", "", "-2,000", kind="")],
        [(SELL, "-1,000"), ("인 계", "-1,000")]),
    "equal to a sale on its day, the form's total under the total codes counting it": (
        [held(SELL, DAY1, "-1,000"), held("인 계", DAY1, "-1,000"), held("합 계", "", "-2,000", kind="", code="SUM")],
        [(SELL, "-1,000"), ("인 계", "-1,000")]),
    "equal to a sale, the table's total counting it and the purchase after it": (
        [held(SELL, DAY1, "-1,000"), held("인 계", DAY3, "-1,000"), held(BUY, DAY3, "500"),
         held("합 계", "", "-1,500", kind="")],
        [(SELL, "-1,000"), ("인 계", "-1,000"), (BUY, "500")]),
    "equal to a sale, the table's total not counting it": (
        [held(SELL, DAY1, "-1,000"), held("인 계", DAY3, "-1,000"), held("합 계", "", "-1,000", kind="")],
        [(SELL, "-1,000")]),
    "equal to the lines across a total of the purchases only": (
        [held(BUY, DAY1, "1,000"), held(SELL, DAY1, "-2,000"), held("매 수 계", "-", "1,000"), held(BUY, DAY2, "300"),
         held("승 계", DAY3, "-700")],
        [(BUY, "1,000"), (SELL, "-2,000"), (BUY, "300"), ("승 계", "-700")]),
    **{f"equal to the day's lines, a day's total between it and the table's total of the lines: {label}": (
        [held(BUY, DAY1, "2,000"), held(SELL, DAY1, "-500"), held(label, DAY1, "1,500"), held(BUY, DAY2, "300"),
         held(SELL, DAY2, "-1,800"), held("일 계", DAY2, "-1,500"), held("합 계", "", "0", kind="", code=code)],
        [(BUY, "2,000"), (SELL, "-500"), (BUY, "300"), (SELL, "-1,800")])
       for label, code in [("인 계", "CNT"), ("채 무 상 계", "CNT"), ("포 괄 승 계", "CNT"), ("주 식 승 계 (주1)", "CNT"),
                           ("상 계", "SUM")]},
    "equal to the lines, a total of the purchases between it and the table's total of the lines": (
        [held(BUY, DAY1, "400"), held(SELL, DAY1, "-1,200"), held("채 권 상 계", DAY1, "-800"), held(BUY, DAY2, "800"),
         held("매 수 계", DAY2, "800"), held("합 계", "", "0", kind="")],
        [(BUY, "400"), (SELL, "-1,200"), (BUY, "800")]),
    "equal to the lines, a total of the sales written as a count between it and the table's total": (
        [held(BUY, DAY1, "200"), held(SELL, DAY1, "-900"), held("인 계", DAY1, "-700"), held(SELL, DAY2, "-700"),
         held("매 도 계", "", "700", kind=""), held("합 계", "", "-1,400", kind="")],
        [(BUY, "200"), (SELL, "-900"), (SELL, "-700")]),
    **{f"equal to the lines under a change's code on a day of its own, the form's total leaving it out: {label}": (
        [held(BUY, DAY1, "2,000"), held(BUY, DAY2, "1,000"), held(label, MONTH_END, "3,000"),
         held("합 계", "", "3,000", kind="", code="SUM")],
        [(BUY, "2,000"), (BUY, "1,000")]) for label in ["상 계", "지 위 승 계"]},
}


@pytest.mark.parametrize("case", REASON_SUMS)
def test_a_reasons_sum_and_the_tables_own_total_tell_a_total_from_a_change(case):
    rows, want = REASON_SUMS[case]
    assert lines_of(tables(rows))[0] == want


def label_text(raw):
    """A label as the total-label patterns read it: white space left out, but one blank between two letters."""
    out, gap, last = [], False, ""
    for c in raw:
        if c.isspace():
            gap = True
            continue
        if gap and last.isalpha() and c.isalpha():
            out.append(" ")
        out.append(c)
        gap, last = False, c
    return "".join(out)


@pytest.mark.parametrize("label", TOTAL_LABELS + NOT_TOTAL_LABELS + SPACED_TOTALS
                         + ["승 계", "상 계", "지위 승 계", "주 식 승 계", "가 " * 500 + "계", "보 통 주 식 계", "1 계",
                            "A 계", "Total 계", "合 計 계", "합\u200b 계", "(승 계]", "승 계 - 보통주", "승 계：", "※ 승 계 2건"])
def test_the_label_patterns_read_as_the_reader_does(label):
    # The host's patterns (the module's attributes) against the reader's PCRE2 twins: a label is a total's by its
    # words (_TOTAL_LABEL_RE), or by its words and figures (_LONE_GYE_LABEL_RE).
    text = label_text(label)
    by_words = H._TOTAL_LABEL_RE.fullmatch(text) is not None
    by_figures = by_words or H._LONE_GYE_LABEL_RE.fullmatch(text) is not None
    adds_nothing_up = lines_of(purchases_and(change(label, DAY3, "보통주", "2,500")))[0]
    adds_up = lines_of(purchases_and(change(label, DAY3, "보통주", "3,000")))[0]
    assert (len(adds_nothing_up), len(adds_up)) == (2 if by_words else 3, 2 if by_figures else 3)


def test_summary_of_changes_under_a_merged_reason():
    got = H.summarize(H.parse_change_details(MERGED["reason merged over two purchases"][0]))
    assert got == {"reason": "장내매수(+) 2건", "date": "2024-08-20~08-21", "price": "78,500~79,100", "line_count": 2,
                   "details": ["장내매수(+) 2024-08-20 1,000주 79,100원", "장내매수(+) 2024-08-21 2,000주 78,500원"]}


def test_date_regex_twin_agrees_with_host():
    corpus = ["2024년 3월 5일", "2024 년 3 월 5 일", "12024년1월1일", "2024년 3월5", "년 3월 5일 2023년12월31일",
              "２０２４년 ３월 ５일", "2024\u3000년\u00a03월 5일", "2024년 333월 5일", "\ud800 2024년 1월 2일",
              "2024년 1\u0e51월 2일\udfff"]
    for s in corpus:
        m = H._DATE_TEXT_RE.search(s)
        want = f"{m.group(1)}-{int(m.group(2)):02d}-{int(m.group(3)):02d}" if m else None
        assert H._date(s, None) == want, s


def line(reason="A", date="2024-03-05", kind="보통주", change="1,000", price="12,500", note=""):
    return {"reason": reason, "reason_code": None, "date": date, "kind": kind, "change": change, "price": price,
            "note": note}


def summary(*lines):
    return H.summarize({"status": "ok", "lines": list(lines)})


FALLBACK = {"reason": "확인 필요", "date": "확인 필요", "price": "확인 필요", "line_count": 0, "details": []}


@pytest.mark.parametrize("parsed", [None, {}, {"status": "no_lines", "lines": []}, {"status": "ok", "lines": []},
                                    {"status": "no_table", "lines": [line()]}])
def test_summary_fallback(parsed):
    assert H.summarize(parsed) == FALLBACK


def test_summary_single_line():
    got = H.summarize(parsed={"status": "ok", "lines": [line(date=None, price="없음")]})
    assert got == {"reason": "A", "date": "확인 필요", "price": "없음", "line_count": 1, "details": []}
    assert list(got) == ["reason", "date", "price", "line_count", "details"]


def test_summary_reasons_dates_details():
    got = summary(line("A", "2024-04-10"), line("B", None, price="13,000"), line("A", "2024-03-05"))
    assert got["reason"] == "A 2건 · B 1건"
    assert got["date"] == "2024-03-05~04-10 외 확인 필요"
    assert got["price"] == "줄마다 다름(세부 참고)"
    assert got["details"] == ["A 2024-04-10 1,000주 12,500원", "B 확인 필요 1,000주 13,000원",
                              "A 2024-03-05 1,000주 12,500원"]
    assert summary(line(), line(), line())["reason"] == "A 3건"
    assert summary(line(date="2023-12-28"), line(date="2024-01-03"))["date"] == "2023-12-28~2024-01-03"
    assert summary(line(), line())["date"] == "2024-03-05"


@pytest.mark.parametrize("prices,reasons,want", [
    (["12,500", "13,000"], ["A", "A"], "12,500~13,000"),
    (["13,000", "12,500", "1,200,000"], ["A", "A", "A"], "12,500~1,200,000"),
    (["12500", "12,500"], ["A", "A"], "12,500~12,500"),
    (["12,500", "13,000"], ["A", "B"], "줄마다 다름(세부 참고)"),
    (["12,500", "13,000", None], ["A", "A", "A"], "확인 필요"),
    (["12,500", "12,500원"], ["A", "A"], "줄마다 다름(세부 참고)"),
    ([",,", "12,500"], ["A", "A"], "줄마다 다름(세부 참고)"),
    (["0,012", "１２", "\u0e51\u0e50"], ["A", "A", "A"], "10~12"),
    (["9" * 5000, "1" + "0" * 5000, "12"], ["A", "A", "A"], "12~100" + ",000" * 1666),
    (["12,500", "1\ud800"], ["A", "A"], "줄마다 다름(세부 참고)"),
    (["없음", "없음"], ["A", "B"], "없음"),
])
def test_summary_price(prices, reasons, want):
    assert summary(*[line(r, price=p) for p, r in zip(prices, reasons)])["price"] == want


def test_summary_labels_and_detail_texts():
    note40 = "가" * 40
    assert H._reason_label(line("기타(신고)", note=note40)) == "기타(신고): " + "가" * 30
    assert H._reason_label(line("기타(신고)", note="-")) == "기타(신고)"
    assert H._reason_label(line("기타(신고)", note=None)) == "기타(신고)"
    got = summary(line("기타", note="x"), line("기타", note="y"), line("A", kind="우선주", change=None, price=None),
                  line("A", price="없음"))
    assert got["reason"] == "기타: x 1건 · 기타: y 1건 · A 2건"
    assert got["details"][2:] == ["A 2024-03-05 우선주 확인 필요주 확인 필요", "A 2024-03-05 1,000주 단가 없음"]
    assert summary(*[line()] * 7)["details"][5:] == ["외 2줄"]
    assert len(summary(*[line()] * 5)["details"]) == 5


@pytest.mark.parametrize("dates,want", [([], "확인 필요"), (["2024-03-05"], "2024-03-05"),
                                        (["2024-04-10", "2024-03-05", "2024-04-10"], "2024-03-05~04-10"),
                                        (["2024-01-03", "2023-12-28"], "2023-12-28~2024-01-03")])
def test_date_range(dates, want):
    assert H._date_range(dates) == want


def test_end_to_end_summary():
    doc = report([row(), row(reason="장내매도(-)", date="", price="-", kind="우선주")])
    got = H.summarize(H.parse_change_details(doc))
    assert got == {"reason": "장내매수(+) 1건 · 장내매도(-) 1건", "date": "2024-03-05 외 확인 필요",
                   "price": "줄마다 다름(세부 참고)", "line_count": 2,
                   "details": ["장내매수(+) 2024-03-05 1,000주 12,500원", "장내매도(-) 확인 필요 우선주 1,000주 단가 없음"]}


NAME = "임원ㆍ주요주주특정증권등소유상황보고서"


@pytest.mark.parametrize("data,want", [
    (f'<DOCUMENT><DOCUMENT-NAME ACODE="00001">{NAME}</DOCUMENT-NAME><BODY/></DOCUMENT>'.encode(), NAME),
    (f'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><DOCUMENT-NAME>{NAME}</DOCUMENT-NAME></DOCUMENT>'.encode("cp949"),
     NAME),  # CP949 bytes under a UTF-8 declaration, as DART serves many members
    ("<D><DOCUMENT-NAME>\n 주식등의\u3000대량보유상황보고서 <B>(약식)</B>&cr;</DOCUMENT-NAME></D>".encode(),
     "주식등의 대량보유상황보고서 (약식)"),
    ("<D><X><DOCUMENT-NAME>첫째</DOCUMENT-NAME></X><DOCUMENT-NAME>둘째</DOCUMENT-NAME></D>", "첫째"),
    (b"<D><DOCUMENT-NAME/></D>", ""),
    (b"<D><document-name>x</document-name><n:DOCUMENT-NAME xmlns:n='u'>y</n:DOCUMENT-NAME></D>", None),
    (report([row()]).replace(b"<BODY>", f"<DOCUMENT-NAME>{NAME}</DOCUMENT-NAME><BODY>".encode()), NAME),
    (b"<D><BODY/></D>", None), (b"", None), (b"PK\x03\x04junk", None), (None, None), (12, None),
    (b"<E>" * 100_000 + "<DOCUMENT-NAME>깊은 이름".encode(), "깊은 이름"),  # unclosed, deeper than any stack
])
def test_a_report_is_read_with_its_name(data, want):
    assert H._named_report(data) == (H.parse_change_details(data), want)
