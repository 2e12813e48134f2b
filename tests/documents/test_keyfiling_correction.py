"""A correction filing's summary: its table of changes (정정사항) checked against what the form gives,
never taken on trust. Each filing here is a [기재정정] 주요사항보고서 (전환사채권발행결정) in
DART's markup: the notice with its table of changes, then the form's copies."""

import pytest

from velquin import _keyfiling as k

from support.correction_filing import (CORRECTED, DATE, HEAD, PRICE, ROWS, WITHDRAWN, P, copy, filing,
                                       fund_rows, notice, plain)

READ = "정정 공시예요: 값은 정정 후 내용에서 읽었어요."
UNMATCHED = "정정 공시예요: 다음 항목은 정정 후 값으로 읽었는지 맞춰 보지 못했으니 원문의 정정사항과 대조해 주세요: "


def summary(notice_part, **kw):
    return k.summarize(k.parse_form(filing(notice_part, **kw).encode()))


def shown(s):
    return {r.name: r.value for r in s.rows}


# ---------------------------------------------------------------------------
# 1. Where trusting the table of changes went wrong: each reads as the corrected copy gives it


CAPTIONS = {
    "same paragraph": P("3. 정정사항 (단위 : 백만원)"),
    "own paragraph": P("3. 정정사항") + P("(단위 : 백만원)"),
    "unit table": P("3. 정정사항") + "<TABLE><TR><TD>(단위 : 백만원)</TD></TR></TABLE>",
    "header cell": P("3. 정정사항"),
}
MILLIONS = ((("사채의 권면총액",), "30,000", "20,000"),) + ROWS[1:]


TWO_ROWS = "<TABLE><TR><TD>a</TD><TD>b</TD></TR><TR><TD>c</TD><TD>d</TD></TR></TABLE>"


@pytest.mark.parametrize("caption, unit", [(c, "백만원") for c in sorted(CAPTIONS)] + [
    ("none", None), ("above another table", None)])
def test_the_unit_a_table_of_changes_caption_names(caption, unit):
    # a note above the table, back to the table before it that holds more than one row, or in its header
    text = {"none": P("3. 정정사항"), "above another table": P("(단위 : 원)") + TWO_ROWS + P("3. 정정사항")}.get(
        caption) or CAPTIONS[caption]
    kw = {"header": ("정정항목", "정정사유", "정정전 (단위 : 백만원)", "정정후")} if caption == "header cell" else {}
    form = k.parse_form(filing(notice(*MILLIONS, caption=text, **kw)).encode())
    at = 1 if caption in ("unit table", "above another table") else 0  # the table of changes' index
    assert form.set_aside[0] == at
    assert form.change_units == ({at: unit} if unit else {})


@pytest.mark.parametrize("caption", sorted(CAPTIONS))
@pytest.mark.parametrize("layout", ["copies", "corrected form alone"])
def test_a_caption_unit_is_the_rows_unit(caption, layout):
    header = ("정정항목", "정정사유", "정정전 (단위 : 백만원)", "정정후") if caption == "header cell" else None
    kw = {"header": header} if header else {}
    s = summary(notice(*MILLIONS, caption=CAPTIONS[caption], **kw), withdrawn=WITHDRAWN if layout == "copies" else "")
    # 20,000 at 백만원 is the corrected form's 20,000,000,000 (원); 11,000 stays 원/주, its label's unit
    assert shown(s)["사채 총액(권면총액)"] == "20,000,000,000 (원)"
    assert shown(s)["전환가액"] == "11,000 (원/주)"
    assert s.read_as_corrected and s.correction.startswith(READ)


def test_a_caption_unit_shows_with_a_new_value_the_form_lacks():
    # the table corrected alone: its value, as it writes it, with its caption's unit
    s = summary(notice(*MILLIONS, caption=CAPTIONS["same paragraph"]), withdrawn="", corrected=WITHDRAWN)
    assert shown(s)["사채 총액(권면총액)"] == "20,000 (백만원)"
    assert s.read_as_corrected


def test_a_caption_unit_never_makes_an_amount_of_another_unit():
    # 20,000 at 백만원 is not the form's 20,000 (원): nothing is matched, nothing claimed
    s = summary(notice(*MILLIONS, caption=CAPTIONS["same paragraph"]), withdrawn="", corrected=copy("20,000"))
    assert shown(s)["사채 총액(권면총액)"] == "20,000 (원)"
    assert not s.read_as_corrected and s.correction.startswith(UNMATCHED + "사채의 권면총액.")


WORDS = ["변경", "변경됨", "정정", "수정", "동일", "변경 없음", "생략", "다음과 같이 변경", "정정후 기재와 같음",
         "(정정후)", "▼"]


@pytest.mark.parametrize("word", WORDS)
def test_words_in_the_new_value_are_no_value(word):
    rows = (ROWS[0], (PRICE, "12,345", word), ROWS[2])
    s = summary(notice(*rows))
    assert shown(s)["전환가액"] == "11,000 (원/주)"  # the corrected copy's
    assert s.read_as_corrected
    # the form alone holding the old price: shown, but never as corrected
    s = summary(notice(*rows), withdrawn="", corrected=WITHDRAWN)
    assert shown(s)["전환가액"] == "12,345 (원/주)"
    assert not s.read_as_corrected and s.correction.startswith(UNMATCHED + "8. 전환에 관한 사항 › 전환가액 (원/주).")


# A text field (사채발행방법, 사모 in the withdrawn form): a word of change as its new value agrees only with
# a form that no longer shows the old text; a new text stands in for the old one where the form shows it.
@pytest.mark.parametrize("after, form_shows, shown_value, claimed", [
    ("변경", "사모", "사모", False), ("변경", "공모", "공모", True),
    ("공모", "사모", "공모", True), ("공모", "공모", "공모", True)])
@pytest.mark.parametrize("layout", ["copies", "corrected form alone"])
def test_a_word_of_change_on_a_text_field(after, form_shows, shown_value, claimed, layout):
    corrected = (CORRECTED if form_shows != "사모" else WITHDRAWN).replace(
        '<TE COLSPAN="3">사모</TE>', f'<TE COLSPAN="3">{form_shows}</TE>')
    s = summary(notice((("7. 사채발행방법",), "사모", after)), corrected=corrected,
                withdrawn=WITHDRAWN if layout == "copies" else "")
    assert shown(s)["사채발행방법"] == shown_value
    assert s.read_as_corrected is claimed
    assert s.correction.startswith(READ if claimed else UNMATCHED + "7. 사채발행방법.")


TWICE = [(PRICE, "12,345", "11,000"), (PRICE, "11,000", "10,500")]


@pytest.mark.parametrize("tables", ["one", "1차 and 2차"])
def test_the_last_row_of_an_item_stands(tables):
    rows = [ROWS[0]] + TWICE + [ROWS[2]]
    if tables == "one":
        text = notice(*rows)
    else:
        text = notice(ROWS[0], TWICE[0], caption=P("3. 정정사항 (1차)")) + notice(TWICE[1], ROWS[2], caption=P("(2차)"))
    s = summary(text, corrected=copy("20,000,000,000", "10,500", "2023년 07월 14일"))
    assert shown(s)["전환가액"] == "10,500 (원/주)"
    assert s.read_as_corrected
    assert "8. 전환에 관한 사항 › 전환가액 (원/주): 12,345 → 10,500" in s.correction


def test_the_last_row_of_an_item_gives_the_value_the_form_lacks():
    # the table corrected alone: the last row's new value, the first row superseded
    s = summary(notice(*([ROWS[0]] + TWICE + [ROWS[2]])), withdrawn="", corrected=WITHDRAWN)
    assert not s.read_as_corrected  # the form holds 12,345: the last row's old value is 11,000
    assert shown(s)["전환가액"] == "12,345 (원/주)"


# ---------------------------------------------------------------------------
# 2. Withdrawn values under the claim


@pytest.mark.parametrize("price, date, price_shown, date_shown", [
    ("11,000 (주1 참조)", "2023년 07월 14일 (아래 참조)", "11,000 (원/주) (주1 참조)", "2023년 07월 14일 (아래 참조)"),
    ("11,000원(하기 주석 참고)", "2023.07.14", "11,000원(하기 주석 참고)", "2023.07.14"),
    ("11,000 ※ 아래 조정 참조", "2023-07-14 ※", "11,000 (원/주) ※ 아래 조정 참조", "2023-07-14 ※"),
])
def test_a_new_value_with_a_note_is_a_value(price, date, price_shown, date_shown):
    rows = (ROWS[0], (PRICE, "12,345", price), ((DATE,), "2023년 06월 30일", date))
    # the form still holds the old values: the rows' new ones, as the table writes them
    s = summary(notice(*rows), withdrawn="", corrected=WITHDRAWN)
    assert (shown(s)["전환가액"], shown(s)["납입일"]) == (price_shown, date_shown)
    assert s.read_as_corrected
    # the corrected copy holds them: its values, which the rows' match as values
    s = summary(notice(*rows))
    assert (shown(s)["전환가액"], shown(s)["납입일"]) == ("11,000 (원/주)", "2023년 07월 14일")
    assert s.read_as_corrected


EXCERPT = "<TABLE BORDER='1'><TR><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주)</TD><TE>12,345</TE></TR>{more}</TABLE>"


@pytest.mark.parametrize("heading", [P("【정정 전】"), P("정정 전")])
def test_a_lone_before_heading_over_an_excerpt(heading):
    # the excerpt under the heading, then the whole corrected form without one: the excerpt is set aside
    text = filing(notice((PRICE, "12,345", "하기 참조")), before=heading, withdrawn=EXCERPT.format(more=""), after="")
    assert k.parse_form(text.encode()).set_aside == [0, 1]
    s = summary(notice((PRICE, "12,345", "하기 참조")), before=heading, withdrawn=EXCERPT.format(more=""), after="")
    assert shown(s)["전환가액"] == "11,000 (원/주)"
    assert s.read_as_corrected


def test_a_form_showing_a_rows_old_value_is_never_claimed():
    # an excerpt that cannot be told from the form: its old price is shown, and named
    withdrawn = EXCERPT.format(more="<TR><TD>비고</TD><TD>사유</TD><TE>조정</TE></TR>")
    s = summary(notice((PRICE, "12,345", "하기 참조")), withdrawn=withdrawn, after="")
    assert shown(s)["전환가액"] == "12,345 (원/주)"
    assert not s.read_as_corrected
    assert s.correction.startswith(UNMATCHED + "8. 전환에 관한 사항 › 전환가액 (원/주)")


@pytest.mark.parametrize("before, after", [
    (P("«정정 전»"), P("«정정 후»")), (P("☞ 정정 전"), P("☞ 정정 후")), (P("➤ 정정전 내용"), P("➤ 정정후 내용")),
])
def test_copies_under_guillemets_pointing_hands_and_arrows(before, after):
    form = k.parse_form(filing(notice(*ROWS), before=before, after=after).encode())
    assert form.set_aside == [0, 1, 2, 3]  # the table of changes, the withdrawn copy's three tables


HOLDER_ROW = (("특정인에 대한 대상자별 사채발행내역",), "A투자조합", "하기 참조")


@pytest.mark.parametrize("before, after", [
    (P("«정정 전»"), P("«정정 후»")), (P("☞ 정정 전"), P("☞ 정정 후")),
])
def test_holder_tables_in_both_copies(before, after):
    s = summary(notice(*ROWS, HOLDER_ROW), before=before, after=after,
                withdrawn=copy(holders=[("A투자조합", "30,000,000,000")]),
                corrected=copy("20,000,000,000", "11,000", "2023년 07월 14일", holders=[("B투자조합", "20,000,000,000")]))
    assert shown(s)["발행 대상자(1곳)"] == "B투자조합 20,000,000,000 (원)"
    assert s.read_as_corrected


def test_holder_tables_in_copies_not_told_apart():
    s = summary(notice(*ROWS, HOLDER_ROW), before="", after="", withdrawn=copy(holders=[("A투자조합", "30,000,000,000")]),
                corrected=copy("20,000,000,000", "11,000", "2023년 07월 14일", holders=[("B투자조합", "20,000,000,000")]))
    assert shown(s)["발행 대상자(1곳)"] == "A투자조합 30,000,000,000 (원)"
    assert not s.read_as_corrected
    assert s.correction.startswith(UNMATCHED + "특정인에 대한 대상자별 사채발행내역, 발행 대상자.")


@pytest.mark.parametrize("header", [
    ("정정항목", "정정 전 내용", "정정 후 내용", "정정사유"),
    ("정정항목", "정정사유", "정정 이전", "정정 이후"),
    ("정정항목", "정정사유", "변경전", "변경후"),
    ("정정항목", "정정사유", "[정정전 내역]", "[정정후 내역]"),
])
def test_a_table_of_changes_headed_as_filers_head_it(header):
    form = k.parse_form(filing(notice(*ROWS, header=header, cell="TE"), withdrawn="").encode())
    assert form.set_aside == [0]
    s = k.summarize(form)
    assert (shown(s)["사채 총액(권면총액)"], shown(s)["납입일"]) == ("20,000,000,000 (원)", "2023년 07월 14일")
    assert s.read_as_corrected
    assert s.correction == (READ + " 정정 항목: 2. 사채의 권면(전자등록)총액 (원): 30,000,000,000 → 20,000,000,000; "
                            "8. 전환에 관한 사항 › 전환가액 (원/주): 12,345 → 11,000; 10. 납입일: 2023년 06월 30일 → 2023년 07월 14일")


def test_changed_words_outside_a_correction_filing_head_no_table_of_changes():
    text = filing(notice(*ROWS, header=("정정항목", "정정사유", "변경전", "변경후"), cell="TE"), withdrawn="")
    form = k.parse_form(text.replace("정정대상 공시서류", "정정대상공시서류").encode())
    assert form.set_aside == [] and not form.is_correction


# ---------------------------------------------------------------------------
# 3. Many rows: linear time, a bounded summary


def test_many_rows_naming_items_the_form_lacks():
    s = summary(notice(*fund_rows(2000)))
    fund = next(r for r in s.rows if r.name == "자금조달 목적")
    assert fund.value == "시설자금 10,000,000,000 (원); 채무상환자금 20,000,000,000 (원)"  # the corrected copy's
    assert s.correction.startswith(UNMATCHED + "4. 자금조달의 목적 › 운영자금1 (원), 4. 자금조달의 목적 › 운영자금2 (원), ")
    assert " 외 1995개. 정정 항목: " in s.correction
    assert all(len(r.value) <= 160 + len("… (원문 계속)") for r in s.rows)


def test_a_group_is_cut_as_a_cell_is():
    items = "".join(f"<TR><TD COLSPAN='2'>운영자금{i} (원)</TD><TE COLSPAN='3'>{i},000,000</TE></TR>" for i in range(60))
    form = CORRECTED.replace('<TD ROWSPAN="3">4. 자금조달의 목적</TD>', '<TD ROWSPAN="63">4. 자금조달의 목적</TD>')
    form = form.replace('<TR><TD COLSPAN="2">운영자금 (원)</TD>', items + '<TR><TD COLSPAN="2">운영자금 (원)</TD>')
    fund = next(r for r in summary(notice(*ROWS), corrected=form).rows if r.name == "자금조달 목적")
    assert fund.value.endswith("… (원문 계속)") and len(fund.value) == 160 + len("… (원문 계속)")


# ---------------------------------------------------------------------------
# 4. The claim follows from what was read: a row it cannot read, an empty cell, a table of the form


A, B = ("A투자조합", "1,000"), ("B투자조합", "2,000")


def new(**kw):
    """The corrected copy, with these changes."""
    return copy(**{"total": "20,000,000,000", "price": "11,000", "date": "2023년 07월 14일", **kw})


PRICE_ITEM, DATE_ITEM, HOLDERS_ITEM = "8. 전환에 관한 사항 › 전환가액 (원/주)", "10. 납입일", "특정인에 대한 대상자별 사채발행내역"
ADJUSTMENT = ("<P>【전환가액 조정 예시】</P><TABLE BORDER='1'><TR><TH>구분</TH><TH>변경전</TH><TH>변경후</TH></TR>"
              "<TR><TD>전환가액 (원/주)</TD><TE>11,000</TE><TE>10,500</TE></TR></TABLE>")


def date_row(before, after):
    return ((DATE,), before, after)


def holders(after, before="A투자조합"):
    return ((HOLDERS_ITEM,), before, after)


# the rows of the table of changes, the copies (keywords of `filing`), and the item named (None: the
# values are claimed as read from the corrected form)
CLAIMS = {
    # a new value in figures that do not read as the field's value, and disagreeing with the copy
    "planned date": ((ROWS[0], ROWS[1], date_row("2023년 06월 30일", "2023년 07월 15일 예정")), {}, DATE_ITEM),
    "two-digit year": ((ROWS[0], ROWS[1], date_row("2023년 06월 30일", "23.07.15")), {}, DATE_ITEM),
    "eight digits": ((ROWS[0], ROWS[1], date_row("2023년 06월 30일", "20230715")), {}, DATE_ITEM),
    "금 and 원": ((ROWS[0], (PRICE, "12,345", "금 11,500원"), ROWS[2]), {}, PRICE_ITEM),
    "leading mark": ((ROWS[0], (PRICE, "12,345", "* 11,500"), ROWS[2]), {}, PRICE_ITEM),
    # the same spellings agreeing with the copy
    "planned date agreeing": ((ROWS[0], ROWS[1], date_row("2023년 06월 30일 예정", "2023년 07월 14일 예정")), {}, None),
    "금 agreeing": ((ROWS[0], (PRICE, "금 12,345원", "※ 금 11,000원"), ROWS[2]), {}, None),
    # both cells so spelled, the form showing the old value: never claimed
    "planned date, form alone": ((date_row("2023년 06월 30일 예정", "2023년 07월 14일 예정"),),
                                 {"withdrawn": "", "corrected": WITHDRAWN}, DATE_ITEM),
    "금, form alone": (((PRICE, "금 12,345원", "금 11,000원"),), {"withdrawn": "", "corrected": WITHDRAWN}, PRICE_ITEM),
    "planned date, copy not updated": ((date_row("2023년 06월 30일 예정", "2023년 07월 14일 예정"),),
                                       {"corrected": WITHDRAWN}, DATE_ITEM),
    "planned date, excerpt": ((date_row("2023년 06월 30일 예정", "2023년 07월 14일 예정"),),
                              {"corrected": new(date=None)}, DATE_ITEM),
    # an empty new value is no value: the form's value stands
    "empty, form alone": (((PRICE, "12,345", ""),), {"withdrawn": "", "corrected": WITHDRAWN}, PRICE_ITEM),
    "empty second row": ((ROWS[0], ROWS[1], ROWS[2], (PRICE, "11,000", "")), {}, PRICE_ITEM),
    # a table headed 변경전 / 변경후 in the form is the form's own, in either copy
    "adjustment in the form": (ROWS, {"corrected": CORRECTED + ADJUSTMENT}, None),
    "adjustment in the withdrawn copy": (ROWS, {"withdrawn": WITHDRAWN + ADJUSTMENT}, None),
    # the names of the holders, both ways, whole
    "holders, withdrawn copy's": ((*ROWS, holders("A투자조합, B투자조합")),
                                  {"withdrawn": copy(holders=[A]), "corrected": new(holders=[])}, HOLDERS_ITEM),
    "holders, one of two": ((*ROWS, holders("A투자조합, B투자조합")), {"corrected": new(holders=[A])}, HOLDERS_ITEM),
    "holders, not a whole name": ((*ROWS, holders("신A투자조합", "-")), {"corrected": new(holders=[A])}, HOLDERS_ITEM),
    "holders, all of them": ((*ROWS, holders("A투자조합 및 B투자조합")), {"corrected": new(holders=[B, A])}, None),
}


@pytest.mark.parametrize("case", CLAIMS)
def test_the_claim_follows_from_what_was_read(case):
    rows, kw, named = CLAIMS[case]
    s = summary(notice(*rows), **kw)
    # what is shown is the form's own value: the corrected copy's where it gives one (its price cell
    # holding 11,000, its 납입일 2023년 07월 14일), else the withdrawn copy's
    form = kw.get("corrected", CORRECTED)
    price = "11,000 (원/주)" if '"3">11,000<' in form else "12,345 (원/주)"
    date = "2023년 07월 14일" if "2023년 07월 14일" in form else "2023년 06월 30일"
    assert (shown(s)["전환가액"], shown(s)["납입일"]) == (price, date)
    if named:
        assert not s.read_as_corrected and s.correction.startswith(UNMATCHED + named + ".")
    else:
        assert s.read_as_corrected and s.correction.startswith(READ)


ACQUISITION = (
    "<TABLE BORDER='1'><TR><TD ROWSPAN='2'>1. 발행회사</TD><TD>회사명</TD><TE>가온바이오 주식회사</TE></TR>"
    "<TR><TD>자본금 (원)</TD><TE>5,000,000,000</TE></TR>"
    "<TR><TD ROWSPAN='2'>2. 취득내역</TD><TD>취득주식수 (주)</TD><TE>1,000,000</TE></TR>"
    "<TR><TD>취득금액 (원)</TD><TE>10,000,000,000</TE></TR>"
    "<TR><TD COLSPAN='2'>3. 취득예정일자</TD><TE>2023년 07월 14일</TE></TR></TABLE>"
    "<P>【취득주식수 변경 내역】</P><TABLE BORDER='1'><TR><TH>구분</TH><TH>변경전</TH><TH>변경후</TH></TR>"
    "<TR><TD>취득주식수 (주)</TD><TE>1,000,000</TE><TE>1,200,000</TE></TR></TABLE>")


def test_a_table_of_the_form_headed_before_and_after_is_the_forms_own():
    text = filing(notice((("3. 취득예정일자",), "2023년 06월 30일", "2023년 07월 14일")), withdrawn="",
                  corrected=ACQUISITION).replace("주요사항보고서(전환사채권발행결정)", "타법인주식및출자증권취득결정")
    s = k.summarize(k.parse_form(text.encode()))
    assert s.generic and shown(s)["2. 취득내역 › 취득주식수 (주)"] == "1,000,000 (주)"
    assert s.read_as_corrected


# ---------------------------------------------------------------------------
# 5. Where the notice stands, one cell a value, names as filers list them, pointers and planned dates


CHANGED = {
    "변경전 / 변경후": ("정정항목", "정정사유", "변경전", "변경후"),
    "변경 전 / 변경 후": ("정정항목", "정정사유", "변경 전", "변경 후"),
    "변경전 내용 / 변경후 내용": ("정정항목", "변경전 내용", "변경후 내용", "정정사유"),
    "[변경전] / [변경후]": ("정정항목", "[변경전]", "[변경후]", "정정사유"),
}


UNIT_TABLE = P("3. 정정사항") + "<TABLE><TR><TU>(단위 : 원)</TU></TR></TABLE>"


@pytest.mark.parametrize("header", sorted(CHANGED))
@pytest.mark.parametrize("notice_as, layout, caption", [
    ("paragraphs", "copies", None), ("paragraphs", "corrected form alone", None), ("element closed", "copies", None),
    ("element closed", "corrected form alone", None), ("paragraphs", "copies", UNIT_TABLE),
    ("element closed", "corrected form alone", UNIT_TABLE)])
def test_a_notice_outside_a_correction_element(header, notice_as, layout, caption):
    # what stands before the form begins is the notice, element or not: its table is the table of changes
    # (a unit table of one row before it is none of the form)
    kw = {"caption": caption} if caption else {}
    text = filing(notice(*ROWS, header=CHANGED[header], cell="TE", **kw), notice_as=notice_as,
                  withdrawn=WITHDRAWN if layout == "copies" else "")
    form = k.parse_form(text.encode())
    assert form.set_aside[0] == (1 if caption else 0)
    s = k.summarize(form)
    assert (shown(s)["사채 총액(권면총액)"], shown(s)["전환가액"], shown(s)["납입일"]) == (
        "20,000,000,000 (원)", "11,000 (원/주)", "2023년 07월 14일")
    assert s.read_as_corrected and s.correction.startswith(READ)


def test_first_and_second_tables_of_a_notice_without_an_element():
    header = {"header": CHANGED["변경전 / 변경후"], "cell": "TE"}
    text = (notice(ROWS[0], TWICE[0], caption=P("3. 정정사항 (1차)"), **header)
            + notice(TWICE[1], ROWS[2], caption=P("(2차)"), **header))
    s = summary(text, notice_as="paragraphs", corrected=copy("20,000,000,000", "10,500", "2023년 07월 14일"))
    assert shown(s)["전환가액"] == "10,500 (원/주)"
    assert s.read_as_corrected


OWN_PRICE_TABLE = ("<P>【전환가액의 변경】</P><TABLE BORDER='1'><TR><TH>구분</TH><TH>항목</TH><TH>변경 전</TH>"
                   "<TH>변경 후</TH></TR><TR><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주)</TD><TE>12,345</TE>"
                   "<TE>11,000</TE></TR></TABLE>")


@pytest.mark.parametrize("layout", ["before the form", "under the after heading"])
def test_a_value_is_one_cell(layout):
    # the corrected body's own table headed 변경 전 / 변경 후 stands before the form's table: its two
    # cells are never one value
    kw = {"withdrawn": ""} if layout == "before the form" else {}
    s = summary(notice(*ROWS), corrected=OWN_PRICE_TABLE + CORRECTED, **kw)
    assert shown(s)["전환가액"] == "11,000 (원/주)"
    assert s.read_as_corrected and s.correction.startswith(READ)


def test_two_cells_of_a_row_outside_a_correction_filing_read_as_before():
    form = k.parse_form(("<DOCUMENT>" + OWN_PRICE_TABLE + CORRECTED + "</DOCUMENT>").encode())
    assert k.find_entry(form.entries, ("전환가액",), ()).value == "12,345 11,000"


GA, NA = "가온 신기술투자조합 제1호", "나래 투자조합"
# the 정정후 cell of the holders' row, the form's holders (name, amount) and the names shown
NAMES = {
    "a name a paragraph": (f"<P>{GA}</P><P>{NA}</P>", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "a name a line": (f"{GA}<BR/>{NA}", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "a line break": (f"{GA}\n{NA}", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "amounts": (f"{GA} 10,000,000,000원, {NA} 5,000,000,000원", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "amounts in brackets": (f"{GA} (100억원), {NA} (50억원)", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "counts": (f"{GA}(600,000주), {NA}(400,000주)", [(GA, "6,000,000,000"), (NA, "4,000,000,000")]),
    "a count of holders": (f"{GA}, {NA} (총 2인)", [(GA, "10,000,000,000"), (NA, "5,000,000,000")]),
    "및 in a name": ("한국투자 및 증권", [("한국투자 및 증권", "10,000,000,000")]),
    "및 in a name of two": ("IBK 및 KDB 공동 투자조합 제1호", [("IBK 및 KDB 공동 투자조합 제1호", "10,000,000,000")]),
    "commas in a name": (f"Samsung Capital Co., Ltd. 및 {NA}", [("Samsung Capital Co., Ltd.", "1"), (NA, "2")]),
    "a slash in a name": ("에이/비 투자조합", [("에이/비 투자조합", "10,000,000,000")]),
}


@pytest.mark.parametrize("case", sorted(NAMES))
def test_the_holders_as_filers_list_them(case):
    cell, listed = NAMES[case]
    s = summary(notice(*ROWS, holders(cell)), withdrawn=copy(holders=[A]), corrected=new(holders=listed))
    row = next(r for r in s.rows if r.name.startswith("발행 대상자"))
    assert row.name == f"발행 대상자({len(listed)}곳)"
    assert all(name in row.value for name, _ in listed)
    assert s.read_as_corrected and s.correction.startswith(READ)


@pytest.mark.parametrize("cell, form", [
    ("한국투자, 증권", [("한국투자 및 증권", "1,000")]),  # two names where the form lists one
    (f"{GA} 외 1인", [(GA, "1,000"), (NA, "2,000")]),  # a name the cell does not give
    (f"{GA} 10,000원 {NA}의 특수관계인", [(GA, "1,000"), (NA, "2,000")]),  # words beside a name
])
def test_holders_the_form_does_not_list_are_never_claimed(cell, form):
    s = summary(notice(*ROWS, holders(cell)), withdrawn=copy(holders=[A]), corrected=new(holders=form))
    assert not s.read_as_corrected and HOLDERS_ITEM in s.correction.split(" 정정 항목: ")[0]


@pytest.mark.parametrize("pointer", ["하기 3. 참조", "※ 하기 '2. 정정 후' 참조", "제2차 정정 참조", "3. 정정사항 참조"])
def test_a_pointer_holding_a_number_gives_no_value(pointer):
    s = summary(notice(((ROWS[0][0], "30,000,000,000", pointer)), ROWS[1], ROWS[2]))
    assert shown(s)["사채 총액(권면총액)"] == "20,000,000,000 (원)"  # the corrected copy's
    assert s.read_as_corrected
    # the form alone holding the old amount: shown, and named
    s = summary(notice(((ROWS[0][0], "30,000,000,000", pointer)),), withdrawn="", corrected=WITHDRAWN)
    assert shown(s)["사채 총액(권면총액)"] == "30,000,000,000 (원)"
    assert not s.read_as_corrected


@pytest.mark.parametrize("planned", ["[2023년 07월 14일 예정]", "(2023년 07월 14일 예정)", "【2023년 07월 14일 예정】",
                                     "2023년 07월 14일 (예정)"])
def test_a_bracketed_planned_date_is_the_date(planned):
    s = summary(notice(ROWS[0], ROWS[1], date_row("2023년 06월 30일", planned)))
    assert shown(s)["납입일"] == "2023년 07월 14일"
    assert s.read_as_corrected
    # a date the copy does not hold: named
    s = summary(notice(ROWS[0], ROWS[1], date_row("2023년 06월 30일", planned.replace("14일", "15일"))))
    assert not s.read_as_corrected and s.correction.startswith(UNMATCHED + DATE_ITEM + ".")


@pytest.mark.parametrize("after, claimed", [("일금이백억원(₩20,000,000,000)", True), ("금 이백억원정 (￦20,000,000,000)", True),
                                            ("일금이백오십억원(₩25,000,000,000)", False)])
def test_an_amount_in_words_with_its_figures(after, claimed):
    s = summary(notice(((ROWS[0][0], "일금삼백억원(₩30,000,000,000)", after)), ROWS[1], ROWS[2]))
    assert shown(s)["사채 총액(권면총액)"] == "20,000,000,000 (원)"  # the corrected copy's, never the row's words
    assert s.read_as_corrected is claimed


# ---------------------------------------------------------------------------
# 6. The notice's own tables before its table of changes; values stated among words; holders with
# their amounts; corrections of several rounds


DATE_TABLE = "<TABLE><TR><TD></TD></TR><TR><TD>2023년 07월 05일</TD></TR></TABLE>"
INFO_TABLE = ("<TABLE BORDER='1'><TR><TD>정정신고 제출일</TD><TE>2023년 07월 05일</TE></TR>"
              "<TR><TD>정정사유</TD><TE>발행조건 변경에 따른 기재정정</TE></TR></TABLE>")
COVER_TABLE = ("<TABLE><TR><TD>회 사 명 :</TD><TD>주식회사 벨퀸</TD></TR><TR><TD>대 표 이 사 :</TD><TD>김 벨 퀸</TD></TR>"
               "<TR><TD>본 점 소 재 지 :</TD><TD>서울특별시 영등포구 여의대로 108</TD></TR></TABLE>")
TARGET_TABLE = ("<TABLE BORDER='1'><TR><TD>1. 정정대상 공시서류</TD><TE>주요사항보고서(전환사채권발행결정)</TE></TR>"
                "<TR><TD>2. 최초제출일</TD><TE>2023년 06월 20일</TE></TR></TABLE>")
CAPTION_TABLE = P("3. 정정사항") + "<TABLE><TR><TU>(단위 : 원)</TU></TR><TR><TU>(기준일 : 2023년 07월 05일)</TU></TR></TABLE>"
# what stands before the table of changes: (front, the notice's first line, its caption)
FRONTS = {
    "DART's date table": (DATE_TABLE, None, None),
    "a summary table": (DATE_TABLE + INFO_TABLE, None, None),
    "a cover page": (COVER_TABLE + DATE_TABLE, None, None),
    "a table holding the phrase": ("", TARGET_TABLE, None),
    "a caption of two rows": ("", None, CAPTION_TABLE),
}


@pytest.mark.parametrize("front", sorted(FRONTS))
@pytest.mark.parametrize("header", [("구 분", "변경전", "변경후", "비 고"), ("정정항목", "변경전", "변경후", "비고")])
@pytest.mark.parametrize("cells", ["value cells", "plain"])
def test_the_notices_own_tables_before_its_table_of_changes(front, header, cells):
    # a table of 2+ rows before the table of changes leaves it the notice's: never a value of the form
    tables, first, caption = FRONTS[front]
    kw = {"caption": caption} if caption else {}
    text = filing(notice(*ROWS, header=header, cell="TE", **kw), notice_as="paragraphs", withdrawn="", front=tables,
                  **({"first": first} if first else {}))
    s = k.summarize(k.parse_form((plain(text) if cells == "plain" else text).encode()))
    assert (shown(s)["사채 총액(권면총액)"], shown(s)["전환가액"], shown(s)["납입일"]) == (
        "20,000,000,000 (원)", "11,000 (원/주)", "2023년 07월 14일")
    assert s.read_as_corrected and s.correction.startswith(READ)


TOTAL_ITEM = ROWS[0][0]
# the 정정후 cell of 사채 총액 or 납입일, what the form shows, and whether the values are claimed as corrected
STATED = [
    # a figure or a date that the cell states is a value, whatever words stand around it
    (TOTAL_ITEM, "하기와 같이 금 250억원으로 변경", "20,000,000,000", False),
    (TOTAL_ITEM, "하기와 같이 금 250억원으로 변경", "25,000,000,000", True),
    (TOTAL_ITEM, "제2차 정정 내용 참조(25,000,000,000원)", "20,000,000,000", False),
    (TOTAL_ITEM, "하기와 같이 금 이백오십억원으로 변경", "20,000,000,000", False),
    ((DATE,), "아래와 같이 2023년 07월 21일로 변경", "2023년 07월 14일", False),
    ((DATE,), "아래와 같이 2023년 07월 21일로 변경", "2023년 07월 21일", True),
    ((DATE,), "하단 일정표 참조 (2023년 07월 21일)", "2023년 07월 14일", False),
    # read both ways, a pointer and a value: the form keeping the old value is never claimed
    ((DATE,), "2023년 07월 14일 이사회 결의 참조", "2023년 06월 30일", False),
    (TOTAL_ITEM, "3. 발행조건 변경 참조 (기존 300억원)", "30,000,000,000", False),
    # two values that differ are no value
    (TOTAL_ITEM, "200억원 또는 250억원", "20,000,000,000", False),
    # figures that read as no value of the field, in a cell that points nowhere, cannot be read
    (PRICE, "1주당 11,000원으로 조정", "11,000", False),
    (PRICE, "1주당 11,000원으로 조정", "10,500", False),
    # a cell stating none: a section's number, a round, a note's number
    (TOTAL_ITEM, "하기 3. 참조", "20,000,000,000", True),
    (TOTAL_ITEM, "3. 정정사항 참조", "20,000,000,000", True),
    (TOTAL_ITEM, "제2차 정정 참조 (주1)", "20,000,000,000", True),
]


@pytest.mark.parametrize("item, after, form_shows, claimed", STATED)
def test_a_value_a_cell_states_among_words(item, after, form_shows, claimed):
    before = {(DATE,): "2023년 06월 30일", PRICE: "12,345"}.get(item, "30,000,000,000")
    rows = [r for r in ROWS if r[0] != item] + [(item, before, after)]
    form = {TOTAL_ITEM: copy(form_shows, "11,000"), PRICE: copy("20,000,000,000", form_shows)}.get(
        item, copy("20,000,000,000", "11,000", form_shows))
    s = summary(notice(*rows), withdrawn="", corrected=form)
    field = {(DATE,): "납입일", PRICE: "전환가액"}.get(item, "사채 총액(권면총액)")
    assert shown(s)[field].startswith(form_shows)  # the form's value, never the cell's words
    assert s.read_as_corrected is claimed


SHARES = ("전환에 따라 발행할 주식", "주식수")  # 2,430,133 in both copies
# the row's old and new cells, what the form shows, and whether claimed: what the words around a value make
# of it
WORDED = [
    # an unchanged value restated with pointer words: found where the form shows it
    ((DATE,), "2023년 07월 14일", "2023년 07월 14일 하단 주석 참조", "2023년 07월 14일", True),
    (TOTAL_ITEM, "20,000,000,000", "20,000,000,000 하기 주석 참조", "20,000,000,000", True),
    (TOTAL_ITEM, "20,000,000,000", "20,000,000,000 하기 주석 참조", "30,000,000,000", False),
    # a figure per unit (1주당, 1주 당, 1주에) or a point of reference (기준) is no count; 금 ending a word
    # (차입금, 자금) and words that run on (일원화) are no amount
    (SHARES, "2,000,000", "하기와 같이 2,430,133주로 변경 (1주당 전환가액 12,345원)", "2,430,133", True),
    (SHARES, "2,000,000", "하기 참조 (1주 당 전환가액 11,000원)", "2,430,133", True),
    (SHARES, "2,000,000", "하기 참조 (1주 기준 전환가액 11,000원)", "2,430,133", True),
    (SHARES, "2,000,000", "하기 참조 (1주에 11,000원 기준 산정)", "2,430,133", True),
    (SHARES, "2,000,000", "하기 참조 (2,500,000주)", "2,430,133", False),
    # a value a pointer's words do not mark as what the item becomes ((으)로 and a change, a bracket of its
    # own) is no evidence, 에 before words or not
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 250억원에 발행", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (2023년 07월 21일에 납입)", "2023년 07월 14일", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 200억원으로 감액 (차입금 일원화 목적)", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "아래와 같이 200억원으로 감액 (취득 자금 이원화)", "20,000,000,000", True),
    # several values, the form showing one of them: as the cell reads without them
    (PRICE, "12,345", "하기와 같이 11,000원으로 조정 (1주당 액면가 500원)", "11,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 200억원으로 감액 (1매당 권면금액 1억원)", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하단 일정표 참조 (청약일 2023년 07월 12일, 납입일 2023년 07월 14일)", "2023년 07월 14일",
     True),
    ((DATE,), "2023년 06월 30일", "하단 일정표 참조 (청약일 2023년 07월 12일, 납입일 2023년 07월 14일)", "2023년 06월 30일",
     False),
    (TOTAL_ITEM, "30,000,000,000", "20,000,000,000원 (환율 1,333.33원 적용)", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "2023.07.14 (청약일 2023.07.12)", "2023년 07월 14일", True),
    # the row's old value stated among the words is the old one, whatever words stand around it
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 300억원에서 200억원으로 감액", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 300억원에서 200억원으로 감액", "30,000,000,000", False),
    ((DATE,), "2023년 06월 30일", "하기와 같이 2023년 06월 30일에서 2023년 07월 14일로 변경", "2023년 07월 14일", True),
    (TOTAL_ITEM, "30,000,000,000", "₩20,000,000,000 (기존 ₩30,000,000,000)", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (종전 납입일 2023년 06월 30일)", "2023년 07월 14일", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (정정 전 납입일 : 2023.06.30)", "2023년 07월 14일", True),
    (TOTAL_ITEM, "30,000,000,000", "하기 참조 (기존 권면총액 300억원)", "20,000,000,000", True),
    (PRICE, "12,345", "하기 참조 (당초 전환가액 12,345원)", "11,000", True),
    # a value labelled as an earlier one (당초, 최초, an earlier round) is no new value, whichever it was; a
    # round of its own or (으)로 marks the new one
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (당초 300억원, 1차 정정 250억원)", "20,000,000,000", True),
    ((DATE,), "2023년 07월 07일", "하기 참조 (최초 공시 납입일 2023년 06월 30일)", "2023년 07월 14일", True),
    (PRICE, "11,500", "하기 참조 (최초 이사회 결의 전환가액 12,345원)", "11,000", True),
    (PRICE, "11,500", "하기 참조 (종전 12,345원)", "11,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기 참조 (2차 정정 250억원)", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 [2023.07.21]", "2023년 07월 14일", False),
    (TOTAL_ITEM, "30,000,000,000", "하기 참조 (일금 이백오십억원정)", "20,000,000,000", False),
    (TOTAL_ITEM, "30,000,000,000", "하기 참조 (\\25,000,000,000)", "20,000,000,000", False),
    (TOTAL_ITEM, "30,000,000,000", "하기 3. 참조 (금 250억원)", "20,000,000,000", False),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 금 250억원으로 감액함.", "20,000,000,000", False),
    ((DATE,), "2023년 06월 30일", "다음과 같이 2023년 07월 21일로 연기하였습니다", "2023년 07월 14일", False),
    # a pointer cell states a value only as a whole: a pointer, the value, (으)로 and a change; or a pointer
    # to 참조 and a bracket holding the value alone. Any other word (a label, a plan, a negation, another
    # item) leaves it stating none
    (TOTAL_ITEM, "30,000,000,000", "하기 참조 (당초 공시 대비 250억원으로 감액)", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (당초 예정일 2023년 07월 21일로 연기)", "2023년 07월 14일", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (납입일 2023년 07월 21일로 연기)", "2023년 07월 14일", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 250억원으로 최종 변경함", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 280억원으로 변경 예정이었으나 취소", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 280억원으로 변경하지 아니함", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 280억원으로 증액하는 안은 부결", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", "하기와 같이 280억원으로 조정된 바 있으나 재정정", "20,000,000,000", True),
    ((DATE,), "2023년 06월 30일", "하기와 같이 청약일을 2023년 07월 11일로 변경", "2023년 07월 14일", True),
    ((DATE,), "2023년 06월 30일", "정정 전 일정은 하기 참조 (2023년 07월 21일)", "2023년 07월 14일", True),
    ((DATE,), "2023년 06월 30일", "청약일은 하단 일정표 참조 (2023년 07월 11일)", "2023년 07월 14일", True),
    (TOTAL_ITEM, "30,000,000,000", "사채 1매의 권면금액은 하기 참조 (1억원)", "20,000,000,000", True),
    # earlier values in shapes of any kind: a label after the value or apart from it, a list it opens, (으)로
    # before words that tell no change, an earlier round's own 정정 후, rounds named in the cell alone
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (당초 (2023.06.20 이사회 결의) 300억원)", "20,000,000,000", True),
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (300억원(당초))", "20,000,000,000", True),
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (당초 1회차 170억원, 2회차 130억원)", "20,000,000,000", True),
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (당초 감액 전 금액 300억원)", "20,000,000,000", True),
    (TOTAL_ITEM, "25,000,000,000", "당초 300억원으로 공시하였으나 하기와 같이 정정", "20,000,000,000", True),
    (PRICE, "11,500", "종전 12,345원으로 되어 있던 전환가액을 하기와 같이 조정", "11,000", True),
    ((DATE,), "2023년 07월 07일", "하기 참조 (종전 2023년 06월 30일로부터 2주 연기)", "2023년 07월 14일", True),
    (TOTAL_ITEM, "25,000,000,000", "하기 참조 (1차 정정 280억원, 2차 정정 250억원)", "20,000,000,000", True),
    # a value read through a spelling taken only alone ([…], ₩) beside another value it states: none
    ((DATE,), "2023년 06월 30일", "[2023.07.14] ※ 대상자 요청으로 2023.07.21로 연기", "2023년 07월 14일", False),
    ((DATE,), "2023년 06월 30일", "[2023.07.14] ※ 대상자 요청으로 2023.07.21로 연기", "2023년 07월 21일", False),
    (TOTAL_ITEM, "30,000,000,000", "₩20,000,000,000 ※ 최종 ₩25,000,000,000으로 증액", "20,000,000,000", False),
    # a day of a month without its year states no value
    ((DATE,), "2023년 06월 30일", "하기 참조 (7월 21일 예정)", "2023년 07월 14일", True),
    # a value of another item, where the form shows it, is no evidence of this one
    ((DATE,), "2023년 06월 30일", "하기 참조 (2023년 06월 20일 이사회 결의)", "2023년 07월 14일", True),
    ((DATE,), "2023년 06월 30일", "하기 참조 (6월 20일 이사회 결의에 따른 변경)", "2023년 07월 14일", True),
    (PRICE, "12,345", "하기 참조 (최저 조정가액 8,642원)", "11,000", True),
    (SHARES, "2,000,000", "하기 참조 (기발행주식총수 19,700,000주)", "2,430,133", True),
    (TOTAL_ITEM, "30,000,000,000", f"하단 대상자별 내역 참조 ({GA} 100억원, {NA} 50억원)", "20,000,000,000", True),
    (TOTAL_ITEM, "30,000,000,000", f"하단 대상자별 내역 참조 ({GA} 120억원, {NA} 80억원)", "20,000,000,000", True),
]


# a value at the cell's start, its note naming the old value (announced as, resolved as: (으)로): the value
# at the start is the new one, shown where the form kept the old one
NOTED = [
    ((DATE,), "2023년 06월 30일", "2023년 07월 14일 (2023년 06월 30일로 공시한 납입일을 대상자 요청으로 연기)"),
    (TOTAL_ITEM, "30,000,000,000", "20,000,000,000원 (30,000,000,000원으로 결의되었던 총액을 감액)"),
    (TOTAL_ITEM, "30,000,000,000", "20,000,000,000원 (30,000,000,000원으로 잘못 기재된 사항 정정)"),
    (PRICE, "12,345", "11,000원 (12,345원으로 산정된 전환가액을 시가 하락으로 재산정)"),
    (PRICE, "12,345", "11,000원 (기준주가를 12,345원으로 하여 할인율 적용)"),
]


@pytest.mark.parametrize("item, before, after", NOTED)
@pytest.mark.parametrize("form", ["corrected", "stale"])
def test_a_note_naming_the_old_value(item, before, after, form):
    rows = [r for r in ROWS if r[0] != item] + [(item, before, after)]
    s = summary(notice(*rows), withdrawn="", corrected=CORRECTED if form == "corrected" else WITHDRAWN)
    field = {(DATE,): "납입일", PRICE: "전환가액"}.get(item, "사채 총액(권면총액)")
    assert shown(s)[field].startswith(after.split(" (")[0].removesuffix("원"))
    assert s.read_as_corrected


@pytest.mark.parametrize("item, before, after, form_shows, claimed", WORDED)
def test_what_the_words_around_a_value_make_of_it(item, before, after, form_shows, claimed):
    rows = [r for r in ROWS if r[0] != item] + [(item, before, after)]
    field = {TOTAL_ITEM: "total", PRICE: "price", (DATE,): "date"}.get(item)
    form = new(**({field: form_shows} if field else {}))
    s = summary(notice(*rows), withdrawn="", corrected=form)
    assert s.read_as_corrected is claimed


# amounts and dates as filers spell them: claimed where the value agrees with the form's, never where the
# form keeps the old one; an amount said twice, differently, is no value
SPELLED = [(TOTAL_ITEM, cell, "20,000,000,000") for cell in (
    "₩20,000,000,000", "₩ 20,000,000,000", "\\20,000,000,000", "KRW 20,000,000,000", "일금 이백억원정 (20,000,000,000원)",
    "금 이백억원(20,000,000,000)", "금 이백억원정(\\20,000,000,000)")] + [
    ((DATE,), cell, "2023년 07월 14일") for cell in ("[2023.07.14]", "(2023년 07월 14일)", "[2023.07.14 예정] (주1)")]


@pytest.mark.parametrize("item, after, value", SPELLED)
def test_amounts_and_dates_as_filers_spell_them(item, after, value):
    old = "2023년 06월 30일" if item == (DATE,) else "30,000,000,000"
    rows = [r for r in ROWS if r[0] != item] + [(item, old, after)]
    s = summary(notice(*rows))
    assert s.read_as_corrected and s.correction.startswith(READ)
    s = summary(notice(*rows), withdrawn="", corrected=WITHDRAWN)  # the form keeps the old value
    assert not s.read_as_corrected


@pytest.mark.parametrize("after", ["일금 이백억원정(₩2,000,000,000)", "20,000,000,000원(금 이억원)", "20,000,000,000원(이십억원)"])
def test_an_amount_said_twice_differently_is_no_value(after):
    s = summary(notice((TOTAL_ITEM, "30,000,000,000", after), ROWS[1], ROWS[2]))
    assert shown(s)["사채 총액(권면총액)"] == "20,000,000,000 (원)"
    assert not s.read_as_corrected and s.correction.startswith(UNMATCHED + TOTAL_ITEM[0] + ".")


BOTH = [(GA, "15,000,000,000"), (NA, "5,000,000,000")]
# the 정정후 cell of the holders' row, the form's holders (name, amount), and whether claimed: the names as
# filers spell them agree; an amount, a count or a note beside a name is set aside to find the names, then
# compared where the form shows an amount of its kind
HOLDERS = [
    (f"{GA}: 15,000,000,000원, {NA}: 5,000,000,000원", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], True),
    (f"{GA} - 150억원, {NA} - 50억원", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], True),
    (f"{GA}ㆍ{NA}", [(GA, "1"), (NA, "2")], True),
    (f"{GA} &amp; {NA}", [(GA, "1"), (NA, "2")], True),
    (f"{GA} USD 10,000,000, {NA} USD 5,000,000", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], True),
    (f"{GA} 일금 일백오십억원정, {NA} 일금 오십억원정", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], True),
    ("Alpha Growth Fund 1 2,000,000,000원, Alpha Growth Fund 12 1,000,000,000원",
     [("Alpha Growth Fund 1", "2,000,000,000"), ("Alpha Growth Fund 12", "1,000,000,000")], True),
    (f"{GA} 10,000,000,000원, {GA} 5,000,000,000원, {NA} 5,000,000,000원",
     [(GA, "15,000,000,000"), (NA, "5,000,000,000")], True),
    (f"{GA} 15,000,000,000원, {NA} 5,000,000,000원", [(GA, "20,000,000,000"), (NA, "10,000,000,000")], False),
    (f"{GA} (100억원), {NA} (50억원)", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], False),
    ("Alpha Growth Fund 1 1,000,000,000원, Alpha Growth Fund 12 2,000,000,000원",
     [("Alpha Growth Fund 1", "2,000,000,000"), ("Alpha Growth Fund 12", "1,000,000,000")], False),
    (f"{GA}(배정 취소), {NA}", [(GA, "15,000,000,000"), (NA, "5,000,000,000")], False),
    # an amount in brackets after one of its kind that differs from it, or the holders' total, is no amount
    # of the name
    (f"{GA} 100억원 (20,000,000,000원), {NA}", [(GA, "10,000,000,000"), (NA, "5,000,000,000")], True),
    (f"{GA} 150억원, {NA} 50억원 (200억원)", BOTH, True),
    (f"{GA} 150억원, {NA} 50억원 (250억원)", BOTH, True),
    (f"{GA} 150억원, {NA} (50억원)", BOTH, True),
    (f"{GA} 150억원, {NA} (150억원)", BOTH, False),
    # a note that says more than a withdrawal withdraws nothing
    (f"{GA}(기존 배정 취소 후 재배정) 15,000,000,000원, {NA} 5,000,000,000원", BOTH, True),
    (f"{GA} 15,000,000,000원 (타 대상자 포기분 인수 포함), {NA} 5,000,000,000원", BOTH, True),
    (f"{GA} 15,000,000,000원, {NA}(일부 청약 포기) 5,000,000,000원", BOTH, True),
    (f"{GA} 15,000,000,000원 (청약 불참자 물량 인수), {NA} 5,000,000,000원", BOTH, True),
    (f"{GA}(기존 투자계약 해지 후 재체결) 150억원, {NA} 50억원", BOTH, True),
    (f"{GA} 150억원(취소분 재배정 포함), {NA} 50억원", BOTH, True),
    # a withdrawal of a name the form still lists, or of one it no longer lists
    (f"{GA} 15,000,000,000원, {NA}(청약 포기)", BOTH, False),
    (f"{GA} 15,000,000,000원, {NA}(청약 포기)", BOTH[:1], True),
    (f"{GA}(배정 취소), {NA} 5,000,000,000원", BOTH[1:], True),
    (f"{GA} 외 1인 (청약 포기)", BOTH[:1], False),  # words that run on from a name are no entry of their own
    # a unit after a blank is the unit of the amount before it
    (f"{GA} 150 억원, {NA} 50 억원", BOTH, True),
    (f"{GA} 50 억원, {NA} 150 억원", BOTH, False),
    # lines numbered
    (f"1. {GA} 150억원<BR/>2. {NA} 50억원", BOTH, True),
    (f"1. {GA} 50억원<BR/>2. {NA} 150억원", BOTH, False),
]


@pytest.mark.parametrize("cell, listed, claimed", HOLDERS)
def test_holders_with_what_stands_beside_them(cell, listed, claimed):
    s = summary(notice(*ROWS, holders(cell)), withdrawn=copy(holders=[A]), corrected=new(holders=listed))
    row = next(r for r in s.rows if r.name.startswith("발행 대상자"))
    assert row.name == f"발행 대상자({len(listed)}곳)" and all(name in row.value for name, _ in listed)
    assert s.read_as_corrected is claimed
    assert s.correction.startswith(READ) if claimed else HOLDERS_ITEM in s.correction.split(" 정정 항목: ")[0]


@pytest.mark.parametrize("caption, cell, claimed", [
    (P("3. 정정사항 (단위 : 백만원)"), f"{GA} 15,000, {NA} 5,000", True),
    (P("3. 정정사항") + P("(단위 : 억원)"), f"{GA} 150, {NA} 50", True),
    (P("3. 정정사항 (단위 : 백만원)"), f"{GA} 5,000, {NA} 15,000", False),
    (P("3. 정정사항"), f"{GA} 15,000, {NA} 5,000", True),  # no unit stated: the names alone
    # written out in 원 under a caption in 백만원: each as the form's, read in the first unit of their kind
    (P("3. 정정사항 (단위 : 백만원)"), f"{GA} 15,000,000,000, {NA} 5,000,000,000", True),
    (P("3. 정정사항 (단위 : 백만원)"), f"{GA} 10,000,000,000, {NA} 10,000,000,000", False),
])
def test_holders_amounts_without_a_unit_are_in_the_tables(caption, cell, claimed):
    s = summary(notice(ROWS[1], ROWS[2], holders(cell), caption=caption), withdrawn=copy(holders=[A]),
                corrected=new(holders=BOTH))
    assert s.read_as_corrected is claimed


def dated_table(*rows):
    """One table of changes with a 정정일자 column: (date, before, after) per row of 전환가액."""
    body = "".join(f"<TR><TD>{d}</TD><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주)</TD><TE>{b}</TE><TE>{a}</TE></TR>"
                   for d, b, a in rows)
    return (P("3. 정정사항") + "<TABLE BORDER='1'><TR><TH>정정일자</TH><TH COLSPAN='2'>정정항목</TH><TH>정정 전</TH>"
            f"<TH>정정 후</TH></TR>{body}</TABLE>")


def rounds_table(*heads, prices=("12,345", "11,000", "10,500"), dates=("2023년 06월 30일", "2023년 07월 14일", "")):
    """One table of changes whose columns are a correction's rounds, headed `heads`: 전환가액 and 납입일."""
    th = "".join(f"<TH>{h}</TH>" for h in heads)
    price, date = ("".join(f"<TE>{x}</TE>" for x in cells[-len(heads):]) for cells in (prices, dates))
    return P("3. 정정사항") + (
        f"<TABLE BORDER='1'><TR><TH COLSPAN='2'>정정항목</TH>{th}</TR><TR><TD>8. 전환에 관한 사항</TD>"
        f"<TD>전환가액 (원/주)</TD>{price}</TR><TR><TD COLSPAN='2'>10. 납입일</TD>{date}</TR></TABLE>")


# the tables of a second correction (11,000 → 10,500 after 12,345 → 11,000), and whether the latest stands
# last in the document
ROUNDS = {
    "제2차 table above 제1차": (notice(TWICE[1], caption=P("【제2차 정정】 정정일자 : 2023년 07월 12일"))
                              + notice(TWICE[0], caption=P("【제1차 정정】 정정일자 : 2023년 07월 05일")), False),
    "(2차 정정) above (1차 정정)": (notice(TWICE[1], caption=P("3. 정정사항 (2차 정정)"))
                                 + notice(TWICE[0], caption=P("(1차 정정)")), False),
    "정정일자 column, newest first": (dated_table(("2023.07.12", "11,000", "10,500"), ("2023.07.05", "12,345", "11,000")),
                                  False),
    "정정일자 column, oldest first": (dated_table(("2023.07.05", "12,345", "11,000"), ("2023.07.12", "11,000", "10,500")),
                                  True),
    # the earlier round's cell points and states its value: superseded, it is no evidence, the latest stands
    "제2차 table above 제1차 that points": (
        notice(TWICE[1], caption=P("【제2차 정정】 정정일자 : 2023년 07월 12일"))
        + notice((PRICE, "12,345", "아래와 같이 11,000원으로 인하"), caption=P("【제1차 정정】 정정일자 : 2023년 07월 05일")),
        True),
    "정정일자 column, newest first, the older pointing": (
        dated_table(("2023.07.12", "11,000", "10,500"), ("2023.07.05", "12,345", "하기와 같이 11,000원으로 인하")), True),
    "columns of the rounds": (rounds_table("최초 제출", "1차 정정", "2차 정정"), True),
    "a round headed with a note": (rounds_table("최초 제출", "1차 정정", "2차 정정(금번)"), True),
    "a round headed with its date": (rounds_table("최초 제출", "1차 정정 (2023.07.05)", "2차 정정 (최종)"), True),
    "four rounds": (rounds_table("최초 제출", "1차 정정", "2차 정정", "3차 정정(금회)",
                                 prices=("12,345", "12,000", "11,000", "10,500"),
                                 dates=("2023년 06월 30일", "2023년 07월 07일", "2023년 07월 14일", "-")), True),
    # rounds whose numbers are unsure (the latest named by no number, a note mark after it, numbers that do
    # not rise left to right): claimed only where the latest by place agrees too, here never
    "the latest round named 최종 정정": (rounds_table("최초 제출", "1차 정정", "최종 정정"), False),
    "the latest round named 금번 정정": (rounds_table("최초 제출", "제1차 정정", "금번 정정"), False),
    "the latest round named 정정 후": (rounds_table("최초 제출", "1차 정정", "정정 후"), False),
    "a round with a note mark": (rounds_table("최초 제출", "1차 정정", "2차 정정 주1)"), False),
    "rounds newest first": (rounds_table("2차 정정", "1차 정정", "최초 제출", prices=("10,500", "11,000", "12,345"),
                                         dates=("", "2023년 07월 14일", "2023년 06월 30일")), False),
}


@pytest.mark.parametrize("case", sorted(ROUNDS))
def test_the_latest_correction_stands_whatever_its_place(case):
    part, in_order = ROUNDS[case]
    # the latest correction (by its round or its date) is the one the form must show: one cell, never the
    # cells of the rounds joined; where it is not the last in the document, the last must agree too
    s = summary(part, corrected=copy("20,000,000,000", "10,500", "2023년 07월 14일"))
    assert (shown(s)["전환가액"], shown(s)["납입일"]) == ("10,500 (원/주)", "2023년 07월 14일")
    assert s.read_as_corrected is in_order
    # the form still showing the first correction's 11,000: never claimed as showing it
    s = summary(part, corrected=copy("20,000,000,000", "11,000", "2023년 07월 14일"))
    assert not s.read_as_corrected or shown(s)["전환가액"].startswith("10,500")


def test_an_ordinary_filing_reads_no_table_of_rounds():
    # a report that is no correction ([기재정정] not in its name) whose notice speaks of one: a table headed
    # 최초 | 1차 정정 is no table of changes, and nothing is claimed
    part = P("※ 본 보고서는 정정대상 공시서류가 아니며, 납입 일정은 아래와 같습니다.") + side_table(
        ("구 분", "최초", "1차 정정"), ("납입일", "2023년 06월 30일", "2023년 08월 14일"))
    text = HEAD.replace("[기재정정]", "") + f"<BODY><SECTION-1>{part}{WITHDRAWN}</SECTION-1></BODY></DOCUMENT>"
    s = k.summarize(k.parse_form(text.encode()))
    assert shown(s)["납입일"] == "2023년 06월 30일" and not s.read_as_corrected


@pytest.mark.parametrize("price, date", [("좌동", "-"), ("-", "상동")])
def test_a_round_that_leaves_an_item_as_it_was(price, date):
    # a later round's "-" or 좌동 keeps the round before it: its value is the item's, never the mark
    part = P("3. 정정사항") + (
        "<TABLE BORDER='1'><TR><TH COLSPAN='2'>정정항목</TH><TH>최초 제출</TH><TH>1차 정정</TH><TH>2차 정정</TH></TR>"
        f"<TR><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주)</TD><TE>12,345</TE><TE>11,000</TE><TE>{price}</TE></TR>"
        f"<TR><TD COLSPAN='2'>10. 납입일</TD><TE>2023년 06월 30일</TE><TE>2023년 07월 14일</TE><TE>{date}</TE></TR></TABLE>")
    s = summary(part, withdrawn="")
    assert (shown(s)["전환가액"], shown(s)["납입일"]) == ("11,000 (원/주)", "2023년 07월 14일")
    assert s.read_as_corrected


ROUNDS_PRICE_TABLE = ("<P>【전환가액의 변경】</P><TABLE BORDER='1'><TR><TH>구분</TH><TH>항목</TH><TH>최초</TH><TH>1차 변경</TH>"
                      "<TH>2차 변경</TH></TR><TR><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주)</TD><TE>12,345</TE>"
                      "<TE>11,000</TE><TE>10,500</TE></TR></TABLE>")


def test_a_value_is_one_cell_of_several():
    # the corrected body's own table of three values before the form's table: never one value
    s = summary(notice(((PRICE, "11,000", "10,500"))), corrected=ROUNDS_PRICE_TABLE + copy(
        "20,000,000,000", "10,500", "2023년 07월 14일"))
    assert shown(s)["전환가액"] == "10,500 (원/주)"
    assert s.read_as_corrected


def test_a_form_before_the_notices_phrase_is_the_form():
    # the notice written after the form, a table of two rows after it: the form holds the items the table of
    # changes names, so it is no front matter, and its own table of a change stays its own
    signed = ("<TABLE BORDER='1'><TR><TD>대표이사</TD><TE>김 벨 퀸</TE></TR>"
              "<TR><TD>작성책임자</TD><TE>이 정 정</TE></TR></TABLE>")
    late = (f"<SECTION-1>{CORRECTED}{ADJUSTMENT}<TITLE>정 정 신 고 (보고)</TITLE>{P('1. 정정대상 공시서류')}"
            f"{notice(*ROWS, header=('구 분', '변경전', '변경후', '비 고'), cell='TE')}{signed}</SECTION-1>")
    form = k.parse_form((HEAD + f"<BODY>{late}</BODY></DOCUMENT>").encode())
    assert form.set_aside == []
    assert shown(k.summarize(form))["전환가액"] == "11,000 (원/주)"


def side_table(*rows):
    """A table of the notice's own, its first row the header: one row of cells each."""
    return "<TABLE BORDER='1'>" + "".join("<TR>" + "".join(f"<TD>{x}</TD>" for x in r) + "</TR>" for r in rows) + "</TABLE>"


INSTALMENTS = (("납입일", "2023년 07월 14일", "2023년 08월 14일"), ("납입금액 (원)", "10,000,000,000", "10,000,000,000"))
# tables headed by steps that are no correction's rounds, or by rounds over rows that name no item of the form
NOT_ROUNDS = {
    "instalments": P("※ 정정 후 분할 납입 일정") + side_table(("구 분", "1차", "2차"), *INSTALMENTS),
    "instalments, 제N차": P("※ 분할 납입 일정") + side_table(("구 분", "제1차", "제2차"), *INSTALMENTS),
    "steps of a price": P("※ 전환가액 산정 내역") + side_table(
        ("구 분", "1차", "2차", "확정"), ("전환가액 (원/주)", "11,000", "11,200", "11,000")),
    "the filing's history": P("※ 정정 내역") + side_table(
        ("구 분", "최초 제출", "1차 정정", "2차 정정"), ("제출일", "2023년 06월 20일", "2023년 07월 05일", "2023년 07월 12일"),
        ("정정 사유", "-", "발행조건 변경", "납입일 변경")),
}


@pytest.mark.parametrize("case", sorted(NOT_ROUNDS))
@pytest.mark.parametrize("place", ["after the table of changes", "before it"])
def test_a_table_of_steps_is_no_table_of_rounds(case, place):
    # a round is a correction (1차 정정, 제2차 정정): a bare 1차 | 2차 is an instalment or a step
    part = notice(*ROWS) + NOT_ROUNDS[case] if place != "before it" else NOT_ROUNDS[case] + notice(*ROWS)
    s = summary(part)
    assert (shown(s)["납입일"], shown(s)["전환가액"]) == ("2023년 07월 14일", "11,000 (원/주)")
    assert s.read_as_corrected and s.correction.startswith(READ)


SECOND = P("【제2차 정정】 (정정일자 : 2023년 07월 12일)")
# the first correction's caption (above its table, the second's below it): a round is the figures of a
# correction's heading, N차 정정, never another N차 it holds; (first line of the notice, first, second caption)
CAPTIONED = {
    "a bond's series": (None, P("【제1차 정정】 제3차 무기명식 이권부 무보증 사모 전환사채 (정정일자 : 2023년 07월 05일)"), SECOND),
    "a board meeting": (None, P("【1차 정정】 2023년 제3차 이사회 결의에 따른 정정"), P("【2차 정정】")),
    "a year": (None, P("【1차 정정】 (3차년도 조기상환 조건 포함)"), SECOND),
    "an instalment": (None, P("【제1차 정정】 정정일자 : 2023.07.05 (※ 3차 납입분 관련 사항 포함)"), SECOND),
    "the notice's first line": (P("1. 정정대상 공시서류 : 주요사항보고서(제5차 무기명식 이권부 무보증 사모 전환사채권발행결정)"),
                                P("가. 최초 정정 (정정일자 : 2023년 07월 05일)"), P("나. 제2차 정정 (정정일자 : 2023년 07월 12일)")),
    # a heading that says more than its round names none: a cross-reference, another filing's round, a line
    # above the table's own heading
    "a cross-reference": (None, P("【1차 정정】 (전환가액은 2차 정정에서 재정정)"), P("【2차 정정】 (1차 정정 내용 중 전환가액 재정정)")),
    "a later round's note": (None, P("가. 제1차 정정 사항 (※ 일부 항목은 제2차 정정으로 재변경)"),
                             P("나. 제2차 정정 사항 (제1차 정정 이후 변경분)")),
    "another filing's round": (None, P("【제2차 정정 (2023.07.05)】"),
                               P("【제3차 정정 (금번)】 전환가액 산정 근거는 2023.05.02 제1차 정정 공시 참조")),
    "the notice's line above": (None, P("3. 정정사항 (금번 제2차 정정)") + P("가. 최초 정정분 (2023.07.05)"),
                                P("나. 추가 정정분 (1차 정정 이후 변경)")),
    "another bond's round above": (None, P("3. 정정사항 (※ 기발행 제7회차 전환사채의 3차 정정 공시와는 무관)")
                                   + P("가. 2023.07.05 정정분"), P("나. 2023.07.12 정정분 (금번 2차 정정)")),
    "a date in the line above": (None, P("3. 정정사항 (정정일자 : 2023.07.12)") + P("가. 기존 정정 내용"),
                                 P("나. 금번 정정 내용 (직전 정정일자 : 2023.07.05)")),
}


@pytest.mark.parametrize("case", sorted(CAPTIONED))
def test_a_round_is_a_correction_heading(case):
    first_line, first, second = CAPTIONED[case]
    part = notice(TWICE[0], caption=first) + notice(TWICE[1], ROWS[2], caption=second)
    kw = {"first": first_line} if first_line else {}
    s = summary(part, corrected=copy("20,000,000,000", "10,500", "2023년 07월 14일"), **kw)
    assert shown(s)["전환가액"] == "10,500 (원/주)" and s.read_as_corrected
    # the form still showing the first correction's 11,000: never claimed as showing it
    s = summary(part, corrected=copy("20,000,000,000", "11,000", "2023년 07월 14일"), **kw)
    assert not (s.read_as_corrected and shown(s)["전환가액"] == "11,000 (원/주)")
