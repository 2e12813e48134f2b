"""Field resolution, refixing floor and report summary of _keyfiling."""
import pathlib
import re

import pytest

from velquin import _keyfiling as k

FIX = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "keyfiling"
CB_NAME = "주요사항보고서(전환사채권발행결정)"
HEADING = "기타 투자판단에 참고할 사항"


def E(value, *path, table=0):
    return k.Entry(path=list(path), value=value, table=table)


def R(name, value, source, found=True):
    return k.SummaryRow(name, value, source, found)


def xml_form(body, name=CB_NAME):
    return k.parse_form(f'<?xml version="1.0" encoding="utf-8"?><D><DOCUMENT-NAME>{name}</DOCUMENT-NAME>'
                        f'{body}</D>'.encode())


# ---------------------------------------------------------------------------
# Field resolution


def test_value_rows():
    f = k.ParsedForm(entries=[E("2.0", "3. 사채의 이율", "표면이자율 (%)"), E("-", "납입일"), E(" ", "상장예정일")])
    assert k._resolve(f, k.F("표면이자율", ("표면이자율",))) == R("표면이자율", "2.0 (%)", "3. 사채의 이율 › 표면이자율 (%)")
    assert k._resolve(f, k.F("없음", ("없는말",))) == R("없음", "확인 필요", "", False)
    assert k._resolve(f, k.F("없음", ("없는말",), optional=True)) is None
    assert k._resolve(f, k.F("납입일", ("납입일",))) == R("납입일", "-", "납입일")
    assert k._resolve(f, k.F("상장", ("상장예정일",))) == R("상장", "(원문 빈칸)", "상장예정일")
    for kind in ("value", "option", "period"):
        assert k._resolve(f, k.F("납입일", ("납입일",), kind=kind, optional=True)) is None
        assert k._resolve(form=f, f=k.F("상장", ("상장예정일",), kind=kind, optional=True)) is None
    assert k._resolve(f, k.F("이상한", ("표면이자율",), kind="strange")) == R(
        "이상한", "2.0 (%)", "3. 사채의 이율 › 표면이자율 (%)")


def test_alts():
    f = k.ParsedForm(entries=[E("1", "확정발행가액 보통주식"), E("2", "예정발행가액 현물 보통주식"),
                              E("3", "발행가액 보통주식")])
    spec = k.F("가액", ("없는말",), exclude=("현물",), alts=(("또없음",), ("발행가액", "보통주식")))
    assert k._resolve(f, spec).value == "1"  # the second set finds the first entry
    spec = k.F("가액", ("발행가액", "보통주식"), exclude=("현물", "확정"), alts=(("예정발행가액",),))
    assert k._resolve(f, spec).value == "3"  # include found: no set is read
    spec = k.F("가액", ("없는말",), exclude=("현물",), alts=(("예정발행가액",),))
    assert k._resolve(f, spec).found is False


@pytest.mark.parametrize("start, end, want", [
    ("2024-01-02", "2026-12-31", "2024-01-02 ~ 2026-12-31"),
    ("2024-01-02", None, "2024-01-02 ~ 확인 필요"),
    ("-", "-", "-"),
    ("-", "2026-12-31", "- ~ 2026-12-31"),
    ("", "2026-12-31", "(원문 빈칸) ~ 2026-12-31"),
    ("2024-01-02", "  ", "2024-01-02 ~ (원문 빈칸)"),
])
def test_period(start, end, want):
    entries = [E(start, "8. 전환청구기간 (원)", "시작일")]
    if end is not None:
        entries.append(E(end, "8. 전환청구기간 (원)", "종료일"))
    spec = k._CB[11]
    assert spec.kind == "period"
    assert k._resolve(k.ParsedForm(entries=entries), spec) == R(
        "전환청구기간", want, "8. 전환청구기간 (원) › 시작일")


MATRIX_XML = ("<TABLE><TR><TD ROWSPAN='2'>구분</TD><TD COLSPAN='2'>미상환사채</TD><TD>{h}</TD></TR>"
              "<TR><TD>잔액(원)</TD><TD>가능주식수</TD><TD>x</TD></TR>"
              "<TR><TD>소계</TD><TE>{v}</TE><TE>{w}</TE><TE>0</TE></TR></TABLE>")


@pytest.mark.parametrize("v, w, spec, want", [
    ("1,000", "9", 17, R("미상환 사채 잔액 소계", "1,000 (원)", "소계 행 · 잔액(원) 열")),
    ("", "9", 17, R("미상환 사채 잔액 소계", "(원문 빈칸)", "소계 행 · 잔액(원) 열")),
    ("-", "9", 17, R("미상환 사채 잔액 소계", "-", "소계 행 · 잔액(원) 열")),
    ("1", "9", 18, R("미상환 사채 전환가능주식수 소계", "9", "소계 행 · 가능주식수 열")),
    ("30억원", "9", 17, R("미상환 사채 잔액 소계", "30억원", "소계 행 · 잔액(원) 열")),
])
def test_matrix(v, w, spec, want):
    f = xml_form(MATRIX_XML.format(h="비고", v=v, w=w))
    assert k._resolve(f, k._CB[spec]) == want


def test_matrix_not_found_is_listed_even_when_optional():
    f = xml_form(MATRIX_XML.format(h="비고", v="1", w="2"))
    spec = k.F("행렬", kind="matrix", matrix=("잔액", "합계", "잔액"), optional=True)
    assert k._resolve(f, spec) == R("행렬", "확인 필요", "", False)
    spec = k.F("행렬", kind="matrix", matrix=("비고", "소계", "비고"))
    assert k._resolve(f, spec) == R("행렬", "0", "소계 행 · x 열")


def parties_form(names, amounts, header="총액(원)"):
    rows = "".join(f"<TR><TE>{n}</TE><TE>{a}</TE></TR>" for n, a in zip(names, amounts))
    return xml_form(f"<TABLE><TR><TH>대상자명</TH><TH>{header}</TH></TR>{rows}</TABLE>")


def test_parties():
    names = list("ABCDEFG")
    f = parties_form(names, ["100", "-"] + [""] * 5)
    assert k._resolve(f, k._CB[21]) == R("발행 대상자(7곳)", "A 100 (원); B; C; D; E 외 2곳", "대상자명 열")
    f = parties_form(names[:5], ["100"] * 5, header="총액")
    assert k._resolve(f, k._CB[21]).value == "A 100; B 100; C 100; D 100; E 100"
    f = parties_form(names[:2], ["50억원", "(1,000)"])
    assert k._resolve(f, k._CB[21]).value == "A 50억원; B (1,000) (원)"
    long = "가" * 39 + " 나"
    f = parties_form(["가" * 40, long, "-", ""], ["1", "2", "3", "4"])
    assert k._resolve(f, k._CB[21]) == R("발행 대상자(2곳)", "가" * 40 + " 1 (원); " + "가" * 39 + "… 2 (원)",
                                        "대상자명 열")
    f = parties_form(["A"], ["1"])
    assert k._resolve(f, k.F("상대", kind="parties", parties=("대상자명", None))) == R("상대(1곳)", "A", "대상자명 열")
    assert k._resolve(f, k.F("상대", kind="parties", parties=("없는열", "총액"))) == R("상대", "확인 필요", "", False)
    assert k._resolve(f, k.F("상대", kind="parties", parties=("없는열", "총액"), optional=True)) is None


GROUP = [E("1,000", "4. 자금조달의 목적", "시설자금 (원)"), E("-", "4. 자금조달의 목적", "운영자금 (원)"),
         E("500", "4. 자금조달의 목적", "채무상환자금 (원)"), E("9", "자금조달의 목적")]


def test_group():
    assert k._resolve(k.ParsedForm(entries=GROUP), k._FUND_PURPOSE) == R(
        "자금조달 목적", "시설자금 1,000 (원); 채무상환자금 500 (원)", "4. 자금조달의 목적")
    blank = [E("-", "가. 자금조달의 목적", "시설자금 (원)"), E(" ", "4. 자금조달의 목적", "운영자금 (원)")]
    assert k._resolve(k.ParsedForm(entries=blank), k._FUND_PURPOSE) == R(
        "자금조달 목적", "모든 항목이 '-'", "가. 자금조달의 목적")
    assert k._resolve(k.ParsedForm(entries=GROUP[3:]), k._FUND_PURPOSE) == R("자금조달 목적", "확인 필요", "", False)
    spec = k.F("처분방법", ("처분방법",), kind="group", optional=True, exclude=("시설",))
    assert k._resolve(k.ParsedForm(entries=GROUP), spec) is None
    spec = k.F("목적", ("자금조달의목적",), kind="group", exclude=("시설",))
    assert k._resolve(k.ParsedForm(entries=GROUP), spec).value.startswith("시설자금")  # exclude is not read


def test_option_row():
    f = k.ParsedForm(entries=[E("사채권자의 조기상환청구권(Put Option)", "9. 옵션에 관한 사항")])
    assert k._resolve(f, k._CB[14]) == R("옵션(콜·풋)", "콜옵션 언급 없음 · 풋옵션(조기상환청구권) 언급 있음",
                                        "9. 옵션에 관한 사항")


@pytest.mark.parametrize("args", [(), (k.ParsedForm(),), (k.ParsedForm(), k._BOARD_DATE, 1)])
def test_resolve_arguments(args):
    with pytest.raises(TypeError):
        k._resolve(*args)


# ---------------------------------------------------------------------------
# Refixing floor


def refix_form(body="", adjust=None, name=CB_NAME, heading=True):
    entries = [] if adjust is None else [E(adjust, "8. 전환에 관한 사항", "전환가액 조정에 관한 사항")]
    text = "서식 앞부분 " + (HEADING + " " if heading else "") + body
    return k.ParsedForm(doc_name=name, entries=entries, text=text.strip())


NOUN = "전환가액"
CLAUSE = "시가하락에 따른 전환가액 조정"
PCT = "최초 전환가액의 70%"


def res(value, source, found):
    return {"value": value, "source": source, "found": found}


REFIX_CASES = {
    "none_eum": (refix_form("시가하락에 따른 전환가액 조정: 없음. 이후 문장"), res(
        "시가하락 조정 없음 · 본문 원문: '시가하락에 따른 전환가액 조정: 없음'", "body_none", True)),
    "none_runs_on": (refix_form("시가하락에 따른 전환가액 조정은 해당사항 없습니다. 다음"), res(
        "시가하락 조정 없음 · 본문 원문: '시가하락에 따른 전환가액 조정은 해당사항 없습니다'", "body_none", True)),
    "none_runs_20": (refix_form("시가 하락에 따른 전환가액의 하향 조정 미적용" + "가" * 25), res(
        "시가하락 조정 없음 · 본문 원문: '시가 하락에 따른 전환가액의 하향 조정 미적용" + "가" * 20 + "'",
        "body_none", True)),
    "never": (refix_form("전환가액은 어떠한 경우에도 하향 조정되지 아니한다. 끝"), res(
        "시가하락 조정 없음 · 본문 원문: '어떠한 경우에도 하향 조정되지 아니한다'", "body_none", True)),
    "none_before_clause": (refix_form(f"하향 조정 {PCT}. 시가하락에 따른 전환가액 조정은 없다."), res(
        "시가하락 조정 없음 · 본문 원문: '시가하락에 따른 전환가액 조정은 없다'", "body_none", True)),
    "pct": (refix_form(f"{CLAUSE}. 조정가액은 {PCT} 이상"), res(
        "발행 당시 전환가액의 70% · 본문 조정 조항에서 읽음", "body_clause", True)),
    "pct_paren": (refix_form(f"{CLAUSE}. 발행당시 전환가액(조정된 경우 조정된 가액)의 75.5 % 이상"), res(
        "발행 당시 전환가액의 75.5% · 본문 조정 조항에서 읽음", "body_clause", True)),
    "frac": (refix_form(f"{CLAUSE}. 발행 당시 전환가액의 100분의 80 이상"), res(
        "발행 당시 전환가액의 80% · 본문 조정 조항에서 읽음", "body_clause", True)),
    "limit": (refix_form(f"{CLAUSE}. 조정한도는 전환가액의 80%로 한다"), res(
        "전환가액의 80% · 본문 조정한도 문구에서 읽음(기준 가액은 원문 확인)", "body_clause", True)),
    "amount": (refix_form(f"{CLAUSE}. 최저 조정가액은 8,642원으로 한다"), res(
        "8,642 (원) · 본문 조정 조항에서 읽음", "body_clause", True)),
    "no_floor": (refix_form(f"{CLAUSE}을 할 수 있다."), res(
        "확인 필요 · 본문에 하향 조정 조항은 있지만 최저 한도를 찾지 못했어요", "body_clause_no_floor", False)),
    "clause_order": (refix_form("하향 조정 " + "나" * 1500 + f" {CLAUSE} {PCT}"), res(
        "발행 당시 전환가액의 70% · 본문 조정 조항에서 읽음", "body_clause", True)),
    "section_49": (refix_form(adjust="가" * 49), res(
        "확인 필요 · 본문에서 전환가액 조정 조항을 찾지 못했어요", "unknown", False)),
    "section_50": (refix_form(adjust="가" * 50), res(
        "하향 조정 조항을 찾지 못했어요 · 본문 조정 조항을 확인했어요. 원문 확인을 권해요", "not_found_in_clauses", True)),
    "section_50_hint": (refix_form(adjust="리픽싱" + "가" * 47), res(
        "확인 필요 · 본문 조정 조항에 하향 조정으로 볼 수 있는 표현이 있어요. find='전환가액' 로 확인해 주세요",
        "unknown_hint", False)),
    "section_hint_in_body": (refix_form("하회하는 경우", adjust="가" * 50), res(
        "확인 필요 · 본문 조정 조항에 하향 조정으로 볼 수 있는 표현이 있어요. find='전환가액' 로 확인해 주세요",
        "unknown_hint", False)),
    "par_value_blanked": (refix_form("전환가액이 액면가액보다 낮은 경우에는 새로운 전환가액을 액면가로 한다."), res(
        "확인 필요 · 본문에서 전환가액 조정 조항을 찾지 못했어요", "unknown", False)),
    "form_label_blanked": (refix_form(
        "시가하락에 따른 전환가액 조정 최저 조정가액 (원) 8,000 잔여 발행한도 (원) 0 끝"), res(
        "확인 필요 · 본문에서 전환가액 조정 조항을 찾지 못했어요", "unknown", False)),
    "no_heading": (refix_form(f"{CLAUSE}. {PCT}", heading=False), res(
        "확인 필요 · 본문에서 전환가액 조정 조항을 찾지 못했어요", "unknown", False)),
    "bw_noun": (refix_form(name="주요사항보고서(신주인수권부사채권발행결정)", heading=False), res(
        "확인 필요 · 본문에서 행사가액 조정 조항을 찾지 못했어요", "unknown", False)),
    "eb_noun": (refix_form(name="교환사채권발행결정", heading=False), res(
        "확인 필요 · 본문에서 교환가액 조정 조항을 찾지 못했어요", "unknown", False)),
}


@pytest.mark.parametrize("case", sorted(REFIX_CASES))
def test_refix_floor(case):
    form, want = REFIX_CASES[case]
    got = k.refix_floor(form, None)
    assert got == want
    assert list(got) == ["value", "source", "found"]


def test_refix_form_cell():
    cell = E("70,000", "8. 전환에 관한 사항", "최저 조정가액 (원)")
    assert k.refix_floor(form=refix_form(), cell=cell) == res("70,000 (원) · 서식 칸", "form", True)
    for blank in ("-", " ", ""):
        got = k.refix_floor(refix_form(f"{CLAUSE} {PCT}"), E(blank, "최저 조정가액 (원)"))
        assert got["source"] == "body_clause"


@pytest.mark.parametrize("end, source", [(900, "body_clause"), (901, "body_clause_no_floor")])
def test_refix_window_after(end, source):
    # the floor phrase ends `end` characters after the clause ends
    text = CLAUSE + "라" * (end - len(PCT)) + PCT + " 끝"
    got = k.refix_floor(refix_form(text), None)
    assert got["source"] == source


@pytest.mark.parametrize("start, source", [(200, "body_clause"), (201, "body_clause_no_floor")])
def test_refix_window_before_edge(start, source):
    # the floor phrase starts `start` characters before the clause starts
    text = "앞 " + PCT + "라" * (start - len(PCT)) + CLAUSE
    got = k.refix_floor(refix_form(text), None)
    assert got["source"] == source


def test_refix_sources_and_noun():
    form = refix_form("본문 액면가액보다 낮은 가격. 다음", adjust="  조정\n 내용 ")
    reading, read = k._refix_sources(form)
    assert reading == "조정 내용 " + HEADING + " 본문  . 다음" and read is False
    assert k._refix_sources(k.ParsedForm()) == (" ", False)
    for name, noun in [("신주인수권 교환사채", "행사가액"), ("교환 사채", "교환가액"), ("", "전환가액"),
                       ("신주\n인수권", "행사가액")]:
        assert k._price_noun(k.ParsedForm(doc_name=name)) == noun


def test_refix_row():
    cell = E("8,642", "시가하락에 따른 전환가액 조정", "최저 조정가액 (원)")
    form = k.ParsedForm(doc_name=CB_NAME, entries=[cell])
    spec = k._CB[12]
    assert k._refix_row(form, spec) == R("리픽싱 최저 조정가액", "8,642 (원) · 서식 칸", "form", True)
    assert k._refix_row(form=form, f=spec) == k._resolve(form, spec)
    empty = k.ParsedForm(doc_name=CB_NAME)
    opt = k.F("리픽싱 최저 조정가액", ("최저조정가액(원",), kind="refix", optional=True)
    assert k._resolve(empty, opt) == R("리픽싱 최저 조정가액", "확인 필요 · 본문에서 전환가액 조정 조항을 찾지 못했어요",
                                       "unknown", False)
    with pytest.raises(TypeError):
        k._refix_row(form)


def test_refix_constants():
    assert (k._ADJUST_SECTION_MIN_CHARS, k._FLOOR_WINDOW_BEFORE, k._FLOOR_WINDOW_AFTER) == (50, 200, 900)
    assert k._PRICE_WORD == r"(?:전환|행사|교환)\s*가(?:액|격)"
    assert len(k._REFIX_CLAUSE_RES) == 4


# Every pattern attribute is the host's re.Pattern, and its PCRE2 twin agrees on a corpus.
PATTERNS = ["_REFIX_NONE_RE", "_REFIX_NEVER_RE", "_REFIX_HINT_RE", "_FLOOR_PCT_RE", "_FLOOR_FRAC_RE",
            "_FLOOR_LIMIT_RE", "_FLOOR_AMT_RE", "_PAR_VALUE_RE", "_FORM_FLOOR_LABEL_RE", "_NUMBERING_RE",
            "_UNIT_RE"] + [f"_REFIX_CLAUSE_RES{i}" for i in range(4)]
CORPUS = [case[0].text for case in REFIX_CASES.values()] + [
    "시가\u3000하락에따른 행사 가격의 하향\u00a0조정 ：는 하지 않",
    "어떠한 사유로도 가격은 하향조정하지 않는다",
    "시가 변동 시 전환가액 조정. 은 적용하지 아니",
    "시가 하회 시에는 가격 조정을 하지 않",
    "낮은 경우 그 가격을 조정 후 교환가격으로 한다",
    "낮은 경우 " + "가" * 121 + "새로운 전환가액",
    "하향 조정된 가격, 하향 조정되지, 하향조정 한다",
    "최초 교환가액(주1)의 80 %", "최초 전환가액 (" + "x" * 81 + ")의 70%", "발행당시의 행사가액의 ٧٠%",
    "조정 한도는 최초 전환가액의 100분의 70", "조정한도는 행사가액 기준의 60.5%",
    "최저조정가격 : 12,345 원", "최저 조정가액 1,2 원", "액면가 미만으로. 액면가액이하로 할 수 없다",
    "시가하락에 따른 교환가액 조정 최저 조정가액 (원) - 잔여 발행한도 (원) 1,000",
    "리픽싱 최저한도 하회하는 경우 새로운 전환가격", "12. 항목", "(원/주) (USD)", "",
]


@pytest.mark.parametrize("name", PATTERNS)
def test_pattern_twins_agree(name):
    if name.startswith("_REFIX_CLAUSE_RES"):
        pat = k._REFIX_CLAUSE_RES[int(name[-1])]
    else:
        pat = getattr(k, name)
    assert isinstance(pat, re.Pattern)
    assert pat.flags == re.UNICODE
    for text in CORPUS:
        m = pat.search(text)
        assert k._twin_search(name, text) == (m and (m.start(), m.end(), m.groups())), text


# ---------------------------------------------------------------------------
# Summary


CB_GOLDEN = [
    R("사채 회차", "9", "1. 사채의 종류 › 회차"),
    R("사채 종류", "무기명식 이권부 무보증 사모 전환사채", "1. 사채의 종류 › 종류"),
    R("사채 총액(권면총액)", "30,000,000,000 (원)", "2. 사채의 권면(전자등록)총액 (원)"),
    R("자금조달 목적", "시설자금 10,000,000,000 (원); 채무상환자금 20,000,000,000 (원)", "4. 자금조달의 목적"),
    R("표면이자율", "0.0 (%)", "5. 사채의 이율 › 표면이자율 (%)"),
    R("만기이자율", "2.0 (%)", "5. 사채의 이율 › 만기이자율 (%)"),
    R("사채만기일", "2027년 06월 30일", "6. 사채만기일"),
    R("사채발행방법", "사모", "7. 사채발행방법"),
    R("전환가액", "12,345 (원/주)", "8. 전환에 관한 사항 › 전환가액 (원/주)"),
    R("전환으로 발행할 주식수", "2,430,133", "8. 전환에 관한 사항 › 전환에 따라 발행할 주식 › 주식수"),
    R("전환 주식의 주식총수 대비 비율", "12.34 (%)", "8. 전환에 관한 사항 › 전환에 따라 발행할 주식 › 주식총수 대비 비율(%)"),
    R("전환청구기간", "2024년 06월 30일 ~ 2027년 05월 30일", "8. 전환에 관한 사항 › 전환청구기간 › 시작일"),
    R("리픽싱 최저 조정가액", "8,642 (원) · 서식 칸", "form"),
    R("리픽싱 최저 조정가액 근거", "발행당시 전환가액의 70%",
      "8. 전환에 관한 사항 › 시가하락에 따른 전환가액 조정 › 최저 조정가액 근거"),
    R("옵션(콜·풋)", "콜옵션(매도청구권) 언급 있음 · 풋옵션(조기상환청구권) 언급 있음", "9. 옵션에 관한 사항"),
    R("납입일", "2023년 06월 30일", "10. 납입일"),
    R("이사회결의일", "2023년 06월 20일", "11. 이사회결의일(결정일)"),
    R("미상환 사채 잔액 소계", "3,000,000,000 (원)", "소계 행 · 잔액(원) 열"),
    R("미상환 사채 전환가능주식수 소계", "300,000 (주)", "소계 행 · 전환가능주식수(주) 열"),
    R("기발행주식총수", "19,700,000 (주)", "12. 기발행주식총수 (주)"),
    R("미상환+신규 전환가능주식의 기발행주식총수 대비 비율", "15.30 (%)",
      "13. 미상환 전환사채 및 신규 전환사채의 기발행주식총수 대비 비율(%)"),
    R("발행 대상자(6곳)", "가온 신기술투자조합 제1호 10,000,000,000 (원); 나래 투자조합 5,000,000,000 (원); "
      "다온 사모투자합자회사; 라온 파트너스 5,000,000,000 (원); 마루 인베스트먼트 5,000,000,000 (원) 외 1곳", "대상자명 열"),
]


def test_summarize_cb_fixture():
    form = k.parse_form((FIX / "cb_form.xml").read_bytes())
    s = k.summarize(form)
    assert s == k.Summary("전환사채 발행결정", CB_GOLDEN, generic=False)
    assert k.missing_names(s) == []


# ---------------------------------------------------------------------------
# Correction filings


def corrected_golden(*rows, drop=()):
    """CB_GOLDEN with the rows of the same names replaced, those named in `drop` left out."""
    new = {r.name: r for r in rows}
    return [new.get(r.name, r) for r in CB_GOLDEN if r.name not in drop]


CORRECTED = (R("사채 총액(권면총액)", "20,000,000,000 (원)", "2. 사채의 권면(전자등록)총액 (원)"),
             R("자금조달 목적", "시설자금 10,000,000,000 (원); 채무상환자금 10,000,000,000 (원)", "4. 자금조달의 목적"),
             R("전환가액", "11,000 (원/주)", "8. 전환에 관한 사항 › 전환가액 (원/주)"),
             R("납입일", "2023년 07월 14일", "10. 납입일"))
READ_CORRECTED = "정정 공시예요: 값은 정정 후 내용에서 읽었어요."
CHANGED = (READ_CORRECTED + " 정정 항목: 2. 사채의 권면(전자등록)총액 (원): 30,000,000,000 → 20,000,000,000; "
           "4. 자금조달의 목적 › 채무상환자금 (원): 20,000,000,000 → 10,000,000,000; "
           "8. 전환에 관한 사항 › 전환가액 (원/주): 12,345 → 11,000")
CORRECTION_NOTE = CHANGED + "; 10. 납입일: 2023년 06월 30일 → 2023년 07월 14일"
CORRECTIONS = {
    # DART's notice (정정대상 공시서류, the table of changes naming the form's items), then the corrected form
    "table_of_changes": ("cb_correction.xml", corrected_golden(*CORRECTED), CORRECTION_NOTE),
    # the whole form under 【정정 전】, then under 【정정 후】 with its floor cell emptied: the floor comes
    # from the corrected copy's own wording, never from the withdrawn one's
    "two_copies": ("cb_correction_copies.xml", corrected_golden(
        *CORRECTED, R("리픽싱 최저 조정가액", "발행 당시 전환가액의 80% · 본문 조정 조항에서 읽음", "body_clause"),
        drop=("리픽싱 최저 조정가액 근거",)),
        CHANGED + "; 최저 조정가액 (원): 8,642 → -; 최저 조정가액 근거: 발행당시 전환가액의 70% → - 외 1개"),
}


@pytest.mark.parametrize("case", sorted(CORRECTIONS))
def test_correction_is_summarised_from_its_corrected_form(case):
    name, rows, note = CORRECTIONS[case]
    s = k.summarize(k.parse_form((FIX / name).read_bytes()))
    assert s == k.Summary("전환사채 발행결정", rows, generic=False, correction=note, read_as_corrected=True)


HEADED = (FIX / "cb_correction_headed.xml").read_text(encoding="utf-8")


def headed(before="", after="", closing="", second_copy=True):
    """cb_correction_headed.xml: the notice with its table of changes (new values for four of the
    items the corrected copy changed, and for 전환가액 결정방법), the withdrawn copy and the corrected
    one, whose floor cell (7,700) the table does not name; the headings in the places marked."""
    text = HEADED if second_copy else HEADED[:HEADED.index("<!--AFTER-->")] + HEADED[HEADED.index("<!--CLOSING-->"):]
    for mark, markup in (("BEFORE", before), ("AFTER", after), ("CLOSING", closing)):
        text = text.replace(f"<!--{mark}-->", markup)
    return k.summarize(k.parse_form(text.encode()))


HEADED_GOLDEN = corrected_golden(*CORRECTED, R("리픽싱 최저 조정가액", "7,700 (원) · 서식 칸", "form"))
HEADED_CHANGES = (" 정정 항목: 2. 사채의 권면(전자등록)총액 (원): 30,000,000,000 → 20,000,000,000; "
                  "4. 자금조달의 목적 › 채무상환자금 (원): 20,000,000,000 → 10,000,000,000; "
                  "8. 전환에 관한 사항 › 전환가액 (원/주): 12,345 → 11,000; "
                  "8. 전환에 관한 사항 › 전환가액 결정방법: 기준주가의 100% → 기준주가의 102%; ")
UNMATCHED = "정정 공시예요: 다음 항목은 정정 후 값으로 읽었는지 맞춰 보지 못했으니 원문의 정정사항과 대조해 주세요: "


def P(text):
    return f"<P>{text}</P>"


# The copies under the headings filers write: every field is read from the corrected copy (its floor
# cell included), and the line says so.
@pytest.mark.parametrize("before, after", [
    (P("■ 정정 전"), P("■ 정정 후")),
    (P("정정 전:"), P("정정 후:")),
    (P("1) 정정 전"), P("2) 정정 후")),
    (P("가. 정정전"), P("나. 정정후")),
    (P("※ 정정전"), P("※ 정정후")),
    (P("- 정정 전 -"), P("- 정정 후 -")),
    (P("【정정전 내역】"), P("【정정후 내역】")),
    (P("(정정 전)"), P("(정정 후)")),
    ('<TABLE BORDER="0"><TBODY><TR><TD>정정 전</TD></TR></TBODY></TABLE>',
     '<TABLE BORDER="0"><TBODY><TR><TD>정정 후</TD></TR></TBODY></TABLE>'),
    # no "after" heading: the withdrawn copy ends where the form starts again
    (P("【정정 전】"), ""),
])
def test_copies_under_the_headings_filers_write(before, after):
    s = headed(before, after, closing=P("※ 본 보고서는 【정정 후】 기준입니다."))
    assert s.rows == HEADED_GOLDEN
    assert s.correction == (READ_CORRECTED + HEADED_CHANGES + "최저 조정가액 (원): 8,642 → 7,700 외 1개")


# When the copies cannot be told apart, or the form holds only what was withdrawn, the items that the
# table of changes names still show its new values, 자금조달 목적 lists each item once, and the line
# names what it could not match instead of saying the values were read as corrected.
@pytest.mark.parametrize("before, second_copy, unmatched", [
    # both copies, headed as no filer may be understood to head them
    pytest.param(P("정정 전 내용은 다음과 같습니다."), True, "8. 전환에 관한 사항 › 전환가액 결정방법, 최저 조정가액 (원)",
                 id="unheaded"),
    # the table of changes corrected alone: the form below it still holds the old values
    pytest.param("", False, "8. 전환에 관한 사항 › 전환가액 결정방법", id="table_alone"),
    # a heading and only one copy: nothing is set aside, nothing goes missing
    pytest.param(P("【정정 전】"), False, "8. 전환에 관한 사항 › 전환가액 결정방법", id="one_copy"),
])
def test_table_of_changes_gives_the_new_values(before, second_copy, unmatched):
    s = headed(before, closing=P("※ 본 보고서는 【정정 후】 기준입니다."), second_copy=second_copy)
    assert s.rows == corrected_golden(*CORRECTED)  # the floor cell of the first copy, 8,642
    assert k.missing_names(s) == []
    assert s.correction == UNMATCHED + unmatched + "." + HEADED_CHANGES + "10. 납입일: 2023년 06월 30일 → 2023년 07월 14일"


def test_the_same_filing_without_the_notice_reads_as_before():
    raw = (FIX / "cb_correction_copies.xml").read_bytes().replace("정정대상 공시서류".encode(), "정정대상공시서류".encode())
    form = k.parse_form(raw)
    assert (form.is_correction, form.set_aside, form.set_aside_text) == (False, [], [])
    s = k.summarize(form)
    shown = {r.name: r.value for r in s.rows}
    assert [shown[n] for n in ("사채 총액(권면총액)", "전환가액", "리픽싱 최저 조정가액", "납입일")] == [
        "30,000,000,000 (원)", "12,345 (원/주)", "8,642 (원) · 서식 칸", "2023년 06월 30일"]  # the first copy's
    assert s.correction == ""


NOTICE = "<P>1. 정정대상 공시서류 : 주요사항보고서</P><P>3. 정정사항</P>"
FORM = "<TABLE><TR><TD>전환가액 (원/주)</TD><TE>11,000</TE></TR><TR><TD>사채의 종류</TD><TD>회차</TD><TE>9</TE></TR></TABLE>"


def changes(*rows):
    """A table of changes as a notice holds it, all TD cells: (item labels, before, after) per row."""
    def item(labels):
        return "".join(f"<TD>{x}</TD>" for x in labels) if len(labels) == 2 else f"<TD COLSPAN='2'>{labels[0]}</TD>"
    body = "".join(f"<TR>{item(labels)}<TD>변경</TD><TD>{old}</TD><TD>{new}</TD></TR>" for labels, old, new in rows)
    return f"<TABLE><TR><TH COLSPAN='2'>정정항목</TH><TH>정정사유</TH><TH>정 정 전</TH><TH>정 정 후</TH></TR>{body}</TABLE>"


def test_an_item_only_the_table_of_changes_names_is_not_taken_on_trust():
    # the form gives no 납입일 to check the row against: the field is not found, and the line names it
    form = xml_form(NOTICE + changes((("10. 납입일",), "2023년 06월 30일", "2023년 07월 14일"),
                                     (("전환가액 (원/주)",), "12,345", "11,000")) + FORM)
    s = k.summarize(form)
    rows = {r.name: r for r in s.rows}
    assert rows["납입일"] == R("납입일", "확인 필요", "", False)
    assert rows["전환가액"] == R("전환가액", "11,000 (원/주)", "전환가액 (원/주)")
    assert s.correction.startswith(UNMATCHED + "10. 납입일. 정정 항목: ") and not s.read_as_corrected


def test_a_row_of_the_table_of_changes_gives_the_new_value_of_every_kind_of_field():
    form = ("<TABLE><TR><TD>시가하락에 따른 전환가액 조정</TD><TD>최저 조정가액 (원)</TD><TE>8,642</TE></TR>"
            "<TR><TD ROWSPAN='2'>전환청구기간</TD><TD>시작일</TD><TE>2024년 06월 30일</TE></TR>"
            "<TR><TD>종료일</TD><TE>2027년 05월 30일</TE></TR>"
            "<TR><TD>9. 옵션에 관한 사항</TD><TE>해당사항 없음</TE></TR></TABLE>"
            "<TABLE><TR><TH>구분</TH><TH>잔액 (원)</TH></TR><TR><TD>소계</TD><TE>3,000,000,000</TE></TR></TABLE>")
    body = NOTICE + changes((("최저 조정가액",), "8,642", "7,700"), (("전환청구기간", "시작일"), "2024년 06월 30일", "2024년 07월 14일"),
                            (("9. 옵션에 관한 사항",), "해당사항 없음", "사채권자의 조기상환청구권(Put Option)"),
                            (("미상환 전환사채", "소계 잔액 (원)"), "3,000,000,000", "4,000,000,000")) + form
    s = k.summarize(xml_form(body))
    rows = {r.name: r for r in s.rows}
    # the form gave the row's old value: the row's new one, with the table's unit (none), never the form label's
    assert rows["리픽싱 최저 조정가액"] == R("리픽싱 최저 조정가액", "7,700 · 서식 칸", "form")
    assert rows["전환청구기간"] == R("전환청구기간", "2024년 07월 14일 ~ 2027년 05월 30일", "전환청구기간 › 시작일")
    assert rows["옵션(콜·풋)"].value == "콜옵션 언급 없음 · 풋옵션(조기상환청구권) 언급 있음"
    assert rows["미상환 사채 잔액 소계"] == R("미상환 사채 잔액 소계", "4,000,000,000 (원)", "미상환 전환사채 › 소계 잔액 (원)")
    assert s.correction.startswith(READ_CORRECTED + " 정정 항목: ")


SEVEN = [((f"항목{i}",), "1", "2") for i in range(1, 5)] + [
    (("가" * 35, "세부 (원)"), "", "나" * 41), (("항목6",), "1", "2"), (("항목7",), "1", "2")]


@pytest.mark.parametrize("name, body, note", [
    # nothing in the document tells the withdrawn from the corrected
    (CB_NAME, NOTICE + FORM, "정정 공시예요: 정정 전과 정정 후 내용을 가려 읽지 못했어요. 원문의 정정사항을 확인해 주세요."),
    # a table of changes with its header row alone tells nothing more
    (CB_NAME, NOTICE + changes() + FORM, "정정 공시예요: 정정 전과 정정 후 내용을 가려 읽지 못했어요. 원문의 정정사항을 확인해 주세요."),
    (CB_NAME, NOTICE + changes((("전환가액 (원/주)",), "12,345", "11,000")) + FORM,
     READ_CORRECTED + " 정정 항목: 전환가액 (원/주): 12,345 → 11,000"),
    # items the form does not hold: five at most, each text cut to 40 characters, a long item named
    # by its last label
    (CB_NAME, NOTICE + changes(*SEVEN) + FORM, UNMATCHED + "항목1, 항목2, 항목3, 항목4, 세부 (원) 외 2개. 정정 항목: "
     "항목1: 1 → 2; 항목2: 1 → 2; 항목3: 1 → 2; 항목4: 1 → 2; 세부 (원): (원문 빈칸) → " + "나" * 40 + "… 외 2개"),
    # a generic listing says it too
    ("주요사항보고서(유무상증자결정)", NOTICE + changes((("항목",), "1", "2")) + FORM.replace("</TABLE>", (
        "<TR><TD>신주의 수</TD><TE>5</TE></TR></TABLE>")), UNMATCHED + "항목. 정정 항목: 항목: 1 → 2"),
])
def test_correction_note(name, body, note):
    s = k.summarize(xml_form(body, name=name))
    assert s.correction == note


def test_a_generic_listing_shows_the_new_value_of_an_item_the_table_of_changes_names():
    body = NOTICE + changes((("신주의 수",), "5", "6")) + FORM.replace("</TABLE>", "<TR><TD>신주의 수</TD><TE>5</TE></TR></TABLE>")
    s = k.summarize(xml_form(body, name="주요사항보고서(유무상증자결정)"))
    assert s.generic and R("신주의 수", "6", "신주의 수") in s.rows
    assert s.correction == READ_CORRECTED + " 정정 항목: 신주의 수: 5 → 6"


def test_an_item_only_the_withdrawn_copy_holds_is_read_from_it():
    # the corrected copy repeats only what changed: the other items stand in the withdrawn copy alone
    rows = "".join(f"<TR><TD>{label}</TD><TE>{value}</TE></TR>" for label, value in (
        ("10. 납입일", "2023년 06월 30일"), ("11. 이사회결의일(결정일)", "2023년 06월 20일"), ("7. 사채발행방법", "사모")))
    body = (NOTICE + changes((("주요사항보고서 본문",), "하단 【정정 전】 참조", "하단 【정정 후】 참조"))
            + "<P>【정정 전】</P><TABLE>" + rows + "</TABLE><P>【정정 후】</P>"
            + "<TABLE><TR><TD>10. 납입일</TD><TE>2023년 07월 14일</TE></TR></TABLE>")
    s = k.summarize(xml_form(body))
    shown = {r.name: r.value for r in s.rows if r.found}
    assert shown == {"납입일": "2023년 07월 14일", "이사회결의일": "2023년 06월 20일", "사채발행방법": "사모"}
    assert s.correction == READ_CORRECTED + " 정정 항목: 10. 납입일: 2023년 06월 30일 → 2023년 07월 14일"


def test_summarize_partial_kind():
    form = k.ParsedForm(doc_name=CB_NAME, entries=[E("9", "1. 사채의 종류", "회차")])
    s = k.summarize(form)
    assert s.kind_label == "전환사채 발행결정" and s.generic is False
    assert len(s.rows) == 21  # the optional basis row is left out
    assert k.missing_names(summary=s) == [r.name for r in k._CB if r.name not in (
        "사채 회차", "리픽싱 최저 조정가액 근거")]


def test_summarize_form_whose_entries_are_made_on_each_read():
    # every read of `entries` gives new Entry objects, which may take the addresses of the
    # ones of an earlier read; each is still matched by its own key
    class Form:
        doc_name, tables, text = CB_NAME, [], ""
        reads = 0

        @property
        def entries(self):
            Form.reads += 1
            if Form.reads <= 4:  # the first reads show labels that no field looks for
                return [E("x", f"무관 {i}") for i in range(50)]
            return [E("2.0", "표면이자율 (%)")] + [E("x", f"무관 {i}") for i in range(49)]

    for _ in range(20):
        Form.reads = 0
        s = k.summarize(Form())
        assert s.generic is False and [r for r in s.rows if r.found] == [R("표면이자율", "2.0 (%)", "표면이자율 (%)")]


def generic_entries(counts, blank=0, table_of_blank=1):
    out = []
    for t, n in counts.items():
        out += [E(f"값{t}-{i}", f"{i}. 항목 {t}-{i} (원)", table=t) for i in range(n)]
    out += [E("-" if i % 2 else " ", f"빈 {i}", table=table_of_blank) for i in range(blank)]
    out.append(E("경로 없음", table=table_of_blank))
    return out


def test_generic_listing():
    form = k.ParsedForm(doc_name="주요사항보고서(유무상증자결정)", entries=generic_entries({0: 2, 1: 35}, blank=4))
    s = k.summarize(form)
    assert (s.kind_label, s.generic, len(s.rows), s.truncated_rows, s.blank_rows) == ("", True, 30, 5, 4)
    assert s.rows[0] == R("0. 항목 1-0 (원)", "값1-0", "0. 항목 1-0 (원)")  # a word: no unit after it
    assert s.rows[-1].name == "29. 항목 1-29 (원)"
    assert k.missing_names(s) == []
    form.entries = generic_entries({1: 30})
    assert (len(k._generic(form).rows), k._generic(form).truncated_rows) == (30, 0)


@pytest.mark.parametrize("counts, blank, chosen", [
    ({1: 6, 4: 6, 2: 5}, 0, 1),
    ({4: 6, 1: 6}, 0, 1),
    ({0: 3}, 0, 0),
    ({0: 2}, 0, None),
    ({}, 3, 1),
])
def test_generic_table_choice(counts, blank, chosen):
    form = k.ParsedForm(doc_name="회사분할합병결정", entries=generic_entries(counts, blank=blank))
    s = k._generic(form=form)
    if chosen is None:
        assert s is None
    else:
        assert {r.name.split("-")[0][-1] for r in s.rows} <= {str(chosen)}
        assert len(s.rows) + s.blank_rows >= 3


def test_generic_all_blank_rows():
    form = k.ParsedForm(doc_name="x결정", entries=[E("-", "a"), E("", "b"), E(" - ", "c")])
    assert k.summarize(form) == k.Summary("", [], generic=True, truncated_rows=0, blank_rows=3)


def test_summarize_none_cases():
    assert k.summarize(k.ParsedForm(doc_name="주요사항보고서(유상증자결정)")) is None
    owners = k.ParsedForm(doc_name="임원ㆍ주요주주특정증권등소유상황보고서", entries=generic_entries({0: 5}))
    assert k.summarize(owners) is None
    # a known kind none of whose fields is found falls back to the generic listing
    form = k.ParsedForm(doc_name=CB_NAME, entries=generic_entries({0: 3}))
    s = k.summarize(form)
    assert s.generic is True and s.kind_label == "" and len(s.rows) == 3
    form = k.ParsedForm(doc_name=CB_NAME, entries=generic_entries({0: 2}))
    assert k.summarize(form) is None


@pytest.mark.parametrize("name, want", [
    ("유상 증자 결정", True),
    ("무상증자결정 )", True),
    ("주요사항보고서(자기주식취득결정) 첨부", True),
    ("영업양수 결정 공시", False),
    ("임원ㆍ주요주주특정증권등소유상황보고서", False),
    ("결정\u3000", True),
    (None, False),
    ("", False),
])
def test_is_decision_report(name, want):
    assert k.is_decision_report(name) is want
