"""Form parsing, grids, entries, lookups and the text normalisers of _keyfiling."""
import os
import pathlib
import textwrap
import zipfile

import pytest
from lxml import etree

from support.dart import archive
from support.scripts import run_python
from table_oracles import DECLARATIONS, form_grid, lxml_refuses, parse, tag_name
from velquin import _keyfiling as k

FIX = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "keyfiling"


def fixture(name):
    return (FIX / name).read_bytes()


def doc(body, head=""):
    return f'<?xml version="1.0" encoding="utf-8"?><DOCUMENT>{head}{body}</DOCUMENT>'.encode()


def grid_texts(t):
    return [[s.text for s in row] for row in t.grid]


def grid_keys(t):
    return [[s.key for s in row] for row in t.grid]


# ---------------------------------------------------------------------------
# The convertible-bond decision form


@pytest.fixture(scope="module")
def cb():
    return k.parse_form(fixture("cb_form.xml"))


def test_cb_names_and_tables(cb):
    assert cb.doc_name == "주요사항보고서(전환사채권발행결정)"
    assert cb.company == "주식회사 벨퀸"  # the no-break space became a blank
    assert cb.corp_code == "00126380"
    assert cb.is_correction is False
    assert [t.index for t in cb.tables] == [0, 1, 2]
    assert [t.has_values for t in cb.tables] == [True, True, True]
    assert cb.text.startswith("주요사항보고서(전환사채권발행결정) 5.5 주식회사 벨퀸 전환사채권 발행결정 1. 사채의 종류회차9")
    assert cb.text.endswith("가. 시가하락에 따른 전환가액 조정은 발행 당시 전환가액의 70% 이상으로 한다.")


def test_cb_entries(cb):
    got = [(e.table, e.label, e.key, e.value) for e in cb.entries]
    assert got[:6] == [
        (0, "1. 사채의 종류 › 회차", "사채의종류›회차", "9"),
        (0, "1. 사채의 종류 › 종류", "사채의종류›종류", "무기명식 이권부 무보증 사모 전환사채"),
        (0, "2. 사채의 권면(전자등록)총액 (원)", "사채의권면(전자등록)총액(원)", "30,000,000,000"),
        (0, "4. 자금조달의 목적 › 시설자금 (원)", "자금조달의목적›시설자금(원)", "10,000,000,000"),
        (0, "4. 자금조달의 목적 › 운영자금 (원)", "자금조달의목적›운영자금(원)", "-"),
        (0, "4. 자금조달의 목적 › 채무상환자금 (원)", "자금조달의목적›채무상환자금(원)", "20,000,000,000"),
    ]
    assert got[13][1:] == (
        "8. 전환에 관한 사항 › 전환에 따라 발행할 주식 › 종류",
        "전환에관한사항›전환에따라발행할주식›종류",
        "주식회사 벨퀸 기명식 보통주",
    )
    assert len(got) == 34
    # the outstanding-bond table: header rows give nothing, value rows their labels
    assert got[25:28] == [
        (1, "전환사채", "전환사채", "7 1,000,000,000 100,000"),
        (1, "전환사채", "전환사채", "8 2,000,000,000 200,000"),
        (1, "소계", "소계", "3,000,000,000 300,000"),
    ]
    # counterparty rows start with a value cell: empty path, key and label
    assert got[28] == (2, "", "", "가온 신기술투자조합 제1호 - 10,000,000,000")
    assert cb.entries[28].path == []


def test_cb_outstanding_grid_and_headers(cb):
    t = cb.tables[1]
    assert grid_texts(t)[:2] == [["구분", "회차", "미상환 사채", "미상환 사채"],
                                 ["구분", "회차", "잔액 (원)", "전환가능주식수 (주)"]]
    assert grid_keys(t)[:3] == [[0, 1, 2, 2], [0, 1, 3, 4], [5, 6, 7, 8]]
    assert k._header_columns(t) == (2, {0: "구분", 1: "회차", 2: "미상환사채›잔액(원)",
                                        3: "미상환사채›전환가능주식수(주)"})
    assert k._header_columns(t=cb.tables[0]) == (0, {})


def test_cb_lookups(cb):
    e = k.find_entry(cb.entries, ("최저조정가액(원",))
    assert e is cb.entries[18] and e.value == "8,642"
    assert k.find_entry(cb.entries, ("사채의종류", "종류"), ("회차",)).value.startswith("무기명식")
    assert k.find_entry(cb.entries, (), ()) is cb.entries[0]
    assert k.find_entry([], ()) is None
    assert k.find_entry(cb.entries, ("사채의 종류",)) is None  # a word with a blank never matches
    assert k.find_entry(entries=cb.entries, include=("종류›회차",)) is cb.entries[0]
    assert k.matrix_value(cb, table_has="잔액", row_has="소계", col_has="잔액") == (
        "3,000,000,000", "미상환사채›잔액(원)")
    assert k.matrix_value(cb, table_has="잔액", row_has="소계", col_has="가능주식수") == (
        "300,000", "미상환사채›전환가능주식수(주)")
    assert k.matrix_value(cb, table_has="잔액", row_has="없는행", col_has="잔액") is None
    assert k.matrix_value(cb, table_has="잔액", row_has="전환사채", col_has="회차") == ("7", "회차")
    rows, header = k.matrix_column(cb, col_has="대상자명", also_col="총액")
    assert header == "발행권면(전자등록)총액(원)"
    assert rows[:3] == [("가온 신기술투자조합 제1호", "10,000,000,000"), ("나래 투자조합", "5,000,000,000"),
                        ("다온 사모투자합자회사", "-")]
    assert len(rows) == 6
    assert k.matrix_column(cb, col_has="대상자명") == ([(n, None) for n, _ in rows], "")
    assert k.matrix_column(cb, col_has="대상자명", also_col="") == ([(n, None) for n, _ in rows], "")
    assert k.matrix_column(cb, col_has="없는열", also_col="총액") == ([], "")
    rel, hdr = k.matrix_column(cb, col_has="관계", also_col="대상자명")
    assert rel == [] and hdr == "대상자명"  # only "-" cells


@pytest.mark.parametrize("call", [
    lambda f: k.matrix_value(f, "잔액", "소계", "잔액"),
    lambda f: k.matrix_value(f, table_has="잔액", row_has="소계"),
    lambda f: k.matrix_value(f, table_has="a", row_has="b", col_has="c", extra=1),
    lambda f: k.matrix_column(f, "대상자명"),
    lambda f: k.matrix_column(f),
    lambda f: k.find_entry(f.entries),
])
def test_lookup_argument_errors(cb, call):
    with pytest.raises(TypeError):
        call(cb)


# ---------------------------------------------------------------------------
# Grid cases


@pytest.fixture(scope="module")
def grid_form():
    return k.parse_form(fixture("grid_cases.xml"))


def test_grid_spans_and_nesting(grid_form):
    t = grid_form.tables
    assert [x.index for x in t] == [0, 1, 2, 3, 4, 5]
    # COLSPAN "0", "-2" and "abc" count 1, "99" counts 40 (the table is narrower), " 2 " counts 2
    assert grid_texts(t[0]) == [["z", "m", "a"] + ["w"] * 40 + ["l", "l"]]
    assert grid_keys(t[0]) == [[0, 1, 2] + [3] * 40 + [4, 4]]
    # a nested table adds nothing to its cell's text but the text after it
    assert grid_texts(t[1]) == [["바깥 꼬리", "2"]]
    assert grid_texts(t[2]) == [["안", "1"]]
    # the table holding only a nested table has no grid: the nested one takes index 3
    assert grid_texts(t[3]) == [["X", "x"]]
    assert grid_texts(t[4]) == [["R", "v"], ["R"], ["a", "b", "c"], ["d"], ["e", "f", "c"]]
    assert grid_keys(t[4]) == [[0, 1], [0], [2, 3, 4], [5], [6, 7, 4]]
    assert grid_texts(t[5]) == [["자료", "<b>데이터</b>"], ["개체", "앞뒤"], ["이름 꼬리", "여러 줄 값"]]
    s = t[4].grid[0][0]
    assert s is t[4].grid[1][0]  # one slot at every position it covers


def test_grid_entries_and_text(grid_form):
    assert [(e.path, e.value, e.table) for e in grid_form.entries] == [
        (["z"], "m a w", 0), (["바깥 꼬리"], "2", 1), (["안"], "1", 2), (["X"], "x", 3),
        (["R"], "v", 4), (["자료"], "<b>데이터</b>", 5), (["개체"], "앞뒤", 5), (["이름 꼬리"], "여러 줄 값", 5)]


def test_text_matches_lxml(grid_form):
    lxml = pytest.importorskip("lxml.etree")
    for name in ("grid_cases.xml", "cb_form.xml"):
        root = lxml.fromstring(fixture(name), lxml.XMLParser(recover=True, huge_tree=True))
        want = " ".join(lxml.tostring(root, method="text", encoding="unicode").split())
        assert k.parse_form(fixture(name)).text == want


def test_rowspan_carry_below_and_far_right():
    f = k.parse_form(doc(
        "<TABLE><TR><TD ROWSPAN='3'>A</TD><TD>B</TD><TE>1</TE></TR>"
        "<TR><TD>C</TD><TE>2</TE></TR><TR/></TABLE>"
        "<TABLE><TR><TD>p</TD><TD ROWSPAN='500'>q</TD></TR><TR><TD>r</TD></TR><TR><TD>s</TD></TR></TABLE>"))
    assert grid_keys(f.tables[0]) == [[0, 1, 2], [0, 3, 4], [0]]
    assert [(e.label, e.value) for e in f.entries] == [("A › B", "1"), ("A › C", "2")]
    assert grid_texts(f.tables[1]) == [["p", "q"], ["r", "q"], ["s", "q"]]


def test_form_without_value_cells_uses_fallback():
    f = k.parse_form(doc("<TABLE><TR><TD>A</TD><TD></TD><TD>B</TD><TD>C</TD></TR>"
                         "<TR><TD>only</TD></TR><TR><TH>x</TH><TH>y</TH></TR></TABLE>"
                         "<TABLE><TR><TD>k</TD><TD>v</TD></TR></TABLE>"))
    assert [(e.path, e.value, e.table) for e in f.entries] == [
        (["A", "B"], "C", 0), (["x"], "y", 0), (["k"], "v", 1)]


def test_only_value_tables_give_entries():
    f = k.parse_form(doc("<TABLE><TR><TD>n</TD><TE>v</TE></TR></TABLE>"
                         "<TABLE><TR><TD>a</TD><TD>b</TD></TR></TABLE>"
                         "<TABLE><TR><TD>c</TD><TD>d</TD></TR></TABLE>"))
    assert [t.index for t in f.tables] == [0, 1, 2]
    assert [t.has_values for t in f.tables] == [True, False, False]
    assert [(e.path, e.value) for e in f.entries] == [(["n"], "v")]


def test_namespaced_and_lower_case_tags():
    f = k.parse_form(b'<d:DOC xmlns:d="urn:x"><d:table><d:tr><d:td>N</d:td><d:te>1</d:te></d:tr>'
                     b'<tr><th>M</th><tu>2</tu></tr></d:table></d:DOC>')
    assert [(e.path, e.value) for e in f.entries] == [(["N"], "1"), (["M"], "2")]


# ---------------------------------------------------------------------------
# Names, code, correction flag


@pytest.mark.parametrize("title, want", [
    ("회사명/보고서명", "보고서명"),
    ("보고서명", "보고서명"),
    ("A / B", " B"),
    ("/", ""),
    ("//X//Y", "Y"),
    ("a\u3000b/c\u00a0 d", "c d"),
])
def test_head_title(title, want):
    f = k.parse_form(f"<html><head><title>{title}</title></head><body/></html>".encode())
    assert f.doc_name == want


def test_document_name_wins_and_first_company_decides():
    f = k.parse_form(doc("<COMPANY-NAME/><COMPANY-NAME AREGCIK='12345678'>둘째</COMPANY-NAME>",
                         head="<head><title>가/나</title></head><DOCUMENT-NAME></DOCUMENT-NAME>"))
    assert (f.doc_name, f.company, f.corp_code) == ("", "", "")
    f = k.parse_form(doc("<head><title>가/나</title></head><X><DOCUMENT-NAME>이름<B>굵게</B>끝"
                         "</DOCUMENT-NAME></X>"))
    assert f.doc_name == "이름굵게끝"


@pytest.mark.parametrize("code, want", [
    (" 00126380 ", "00126380"), ("0012638", ""), ("001263801", ""), ("0012638A", ""), ("", ""),
])
def test_corp_code(code, want):
    f = k.parse_form(doc(f"<COMPANY-NAME AREGCIK='{code}'>회사</COMPANY-NAME>"))
    assert (f.company, f.corp_code) == ("회사", want)


def test_corp_code_attribute_is_case_exact():
    f = k.parse_form(doc("<COMPANY-NAME aregcik='00126380'>회사</COMPANY-NAME>"))
    assert f.corp_code == ""


@pytest.mark.parametrize("body, flag", [
    ("<P>정정대상\n        공시서류</P>", True),
    ("<P>정정대상 공시서류</P>", True),
    ("<P>정정대상공시서류</P>", False),
])
def test_correction_flag(body, flag):
    assert k.parse_form(doc(body)).is_correction is flag


A, B, C = (f"<TABLE><TR><TD>{x}</TD><TE>{n}</TE></TR></TABLE>" for x, n in (("가", 1), ("나", 2), ("다", 3)))
BEFORE, AFTER = "<P>【정정 전】</P>", "<P>【정정 후】</P>"
CHANGES = "<TABLE><TR><TH>항목</TH><TH>정정사유</TH><TH>정 정 전</TH><TH>정 정 후</TH></TR><TR><TD>납입일</TD><TD>변경</TD><TD>1일</TD><TD>2일</TD></TR></TABLE>"


# What a correction filing holds besides its corrected form: its table of changes, and a copy
# of the form under a "before" heading up to the next "after" heading.
@pytest.mark.parametrize("parts, aside, kept", [
    ([BEFORE, A, AFTER, B], [0], "【정정 후】 나2"),
    (["<P>[정정전]</P>", A, "<P><정정 후></P>", B], [0], "<정정 후> 나2"),
    (["<P><SPAN>【정정</SPAN>\n<SPAN> 전】</SPAN></P>", A, "<P>( 정정 후 )</P>", B], [0], "( 정정 후 ) 나2"),
    ([BEFORE, "<TABLE><TR><TD>x<TABLE><TR><TD>가</TD><TE>1</TE></TR></TABLE></TD></TR></TABLE>", AFTER, B], [0, 1],
     "【정정 후】 나2"),
    # headings as filers write them: a line of their own, bullets, numbering, brackets, dashes and a
    # colon around the words, 내역, 내용 or 사항 after them; the words alone in a table of one cell
    (["<P>정정 전</P>", A, "<P>정정 후</P>", B], [0], "정정 후 나2"),
    (["<P>■ 정정 전</P>", A, "<P>■ 정정 후</P>", B], [0], "■ 정정 후 나2"),
    (["<P>정정 전:</P>", A, "<P>정정 후 ：</P>", B], [0], "정정 후 ： 나2"),
    (["<P>1) 정정 전</P>", A, "<P>2) 정정 후</P>", B], [0], "2) 정정 후 나2"),
    (["<P>가. 정정전</P>", A, "<P>(나) 정정후</P>", B], [0], "(나) 정정후 나2"),
    (["<P>※ 정정전</P>", A, "<P>ㅇ 정정후</P>", B], [0], "ㅇ 정정후 나2"),
    (["<P>- 정정 전 -</P>", A, "<P>― 정정 후 ―</P>", B], [0], "― 정정 후 ― 나2"),
    (["<P>【정정전 내역】</P>", A, "<P>【정정후 내역】</P>", B], [0], "【정정후 내역】 나2"),
    (["<P>(정정 이전 내용)</P>", A, "<P>① 정정 이후 사항</P>", B], [0], "① 정정 이후 사항 나2"),
    (["<P>【정정 전]</P>", A, AFTER, B], [0], "【정정 후】 나2"),
    (["<TABLE><TR><TD>【정정 전】</TD></TR></TABLE>", A, "<TABLE><TR><TH> 정정 후 </TH></TR></TABLE>", B], [0, 1],
     "정정 후 나2"),
    # DART's editor cuts a line into SPANs; a line break (&cr;) ends a heading's line
    (["<P><SPAN>□ 정정</SPAN>\n<SPAN>전 사항</SPAN></P>", A, "<P>*정정 후&cr;<SPAN>2. 본문</SPAN></P>", B], [0],
     "*정정 후 2. 본문 나2"),
    # words in brackets head what follows them on their line
    (["<P>[정정 전] 주요사항보고서</P>", A, "<P>[정정 후] 주요사항보고서</P>", B], [0], "[정정 후] 주요사항보고서 나2"),
    # a "before" heading with no "after" heading: the copy ends where the form starts again
    ([BEFORE, A, B, A.replace("1", "9"), B], [0, 1], "가9 나2"),
    (["<P>■ 정정 전</P>", A, B, A.replace("1", "9"), B, "<P>※ 본 보고서는 【정정 후】 기준입니다.</P>"], [0, 1],
     "가9 나2 ※ 본 보고서는 【정정 후】 기준입니다."),
    # a copy in a notice ends with it
    (["<CORRECTION>", BEFORE, A, "</CORRECTION>", B, AFTER, C], [0], "나2 【정정 후】 다3"),
    (["<CORRECTION>", BEFORE, A, "</CORRECTION><CORRECTION>", BEFORE, B, "</CORRECTION>", AFTER, C], [0, 1],
     "【정정 후】 다3"),
    (["<P>3. 정정사항</P>", CHANGES, A], [0], "3. 정정사항 가1"),
    # in a notice the words head a copy wherever they stand as words, as DART's notices write them
    (["<CORRECTION><P>*(주1) 정정전</P>", A, "<P>*(주2) 정정 후 :</P>", B, "</CORRECTION>", C], [0],
     "*(주1) 정정 후 : 나2 다3"),
    # nothing heads a copy: no "after" heading and no second copy, words in a sentence or a note, a
    # heading in a cell of a larger table or in the filer guidance; a header of before and after below
    # the third row heads no table of changes
    ([BEFORE, A, B], [], "【정정 전】 가1 나2"),
    ([AFTER, A, BEFORE, B], [], "【정정 후】 가1 【정정 전】 나2"),
    (["<P>정정 전 내용은 다음과 같습니다.</P>", A, "<P>정정 후 내용은 다음과 같습니다.</P>", B], [], None),
    (["<P>※ 본 보고서의 【정정 전】 내용</P>", A, "<P>아래는 (정정 후)</P>", B], [], None),
    (["<P>정정전의 내용</P>", A, "<P>정정 후</P>", B], [], None),
    (["<CORRECTION><P>정정전의 내용</P>", A, "<P>정정 후</P>", B, "</CORRECTION>"], [], "정정전의 내용 가1 정정 후 나2"),
    (["<P>*(주1) 정정 전</P>", A, "<P>*(주2) 정정 후</P>", B], [], None),
    (["<TABLE><TR><TD>【정정 전】</TD><TD>참조</TD></TR></TABLE>", A, AFTER, B], [], None),
    (["<WARNING>【정정 전】</WARNING>", A, AFTER, B], [], "【정정 전】 가1 【정정 후】 나2"),
    ([BEFORE, A, B, "<P>※ 본 보고서는 【정정 후】 기준입니다.</P>"], [], None),
    ([CHANGES.replace("<TR>", "<TR><TD>-</TD></TR>" * 3 + "<TR>", 1), A], [], None),
])
def test_correction_parts_set_aside(parts, aside, kept):
    f = k.parse_form(doc("<P>정정대상 공시서류</P>\n" + "\n".join(parts)))
    assert f.is_correction and f.set_aside == aside
    if kept is not None:
        assert kept_text(f) == "정정대상 공시서류 " + kept


def kept_text(f):
    """The form's text without what set_aside_text names."""
    pieces, at = [], 0
    for start, end in f.set_aside_text:
        pieces.append(f.text[at:start])
        at = end
    return " ".join(" ".join(pieces + [f.text[at:]]).split())


def test_correction_parts_of_many_notices_nested_deep():
    # 20,000 notices each holding a withdrawn copy, then one nested 100,000 deep: one pass over the tree
    n, depth = 20_000, 100_000
    body = ("<CORRECTION>" + BEFORE + A + "</CORRECTION>") * n
    body += "<CORRECTION>" * depth + BEFORE + B + "</CORRECTION>" * depth + AFTER + C
    f = k.parse_form(doc("<P>정정대상 공시서류</P>" + body))
    assert len(f.tables) == n + 2 and f.set_aside == list(range(n + 1))
    assert kept_text(f) == "정정대상 공시서류 【정정 후】다3"
    # 20,000 notices each holding a "before" heading alone, and the form twice or once after it
    body = ("<CORRECTION>" + BEFORE + A + A + "</CORRECTION><CORRECTION>" + BEFORE + B + "</CORRECTION>") * (n // 2)
    f = k.parse_form(doc("<P>정정대상 공시서류</P>" + body))
    assert len(f.tables) == 3 * (n // 2) and f.set_aside == list(range(0, 3 * (n // 2), 3))


def test_text_joins_adjacent_cells():
    f = k.parse_form(doc("<TABLE><TR><TD>A</TD><TD>B</TD></TR>\n<TR><TD>C</TD></TR></TABLE>"))
    assert f.text == "AB C"


# ---------------------------------------------------------------------------
# Unreadable input


def zip_bytes():
    return archive(("a.xml", doc("<TABLE><TR><TD>n</TD><TE>v</TE></TR></TABLE>")), compression=zipfile.ZIP_STORED)


@pytest.mark.parametrize("data", [None, b"", b"plain prose, not markup at all", zip_bytes(), b"\x00\xff\xfe",
                                  42, "   ",
                                  # text that declares an encoding is refused by the parser, as lxml does
                                  "<?xml version='1.0' encoding='utf-8'?><D><DOCUMENT-NAME>x</DOCUMENT-NAME></D>"])
def test_unreadable_gives_default_record(data):
    f = k.parse_form(data)
    assert f == k.ParsedForm()
    assert (f.tables, f.entries, f.text, f.is_correction) == ([], [], "", False)


@pytest.mark.parametrize("data", ['<?xml version="1.0"?><D><DOCUMENT-NAME>x</DOCUMENT-NAME></D>',
                                  b"<D><DOCUMENT-NAME>x</DOCUMENT-NAME></D>", bytearray(b"<D><DOCUMENT-NAME>x</DOCUMENT-NAME></D>")])
def test_text_and_buffers_are_read(data):
    assert k.parse_form(data).doc_name == "x"


@pytest.mark.parametrize("declaration", DECLARATIONS)
def test_text_argument_as_lxml_takes_it(declaration):
    text = declaration + "<D><DOCUMENT-NAME>é 보고서</DOCUMENT-NAME></D>"
    assert k.parse_form(text).doc_name == ("" if lxml_refuses(text) else "é 보고서")


def test_default_records_do_not_share_lists():
    a, b = k.ParsedForm(), k.parse_form(None)
    a.tables.append(1)
    assert b.tables == [] and k.ParsedForm().tables == []


def test_damaged_markup_is_recovered():
    f = k.parse_form(b"<DOCUMENT><TABLE><TR><TD>N<TE>1</TR></TABLE>")
    assert isinstance(f, k.ParsedForm)


HOSTILE = {
    "external_entity": b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                       b'<d><TABLE><TR><TD>k</TD><TE>&x;</TE></TR></TABLE>&x;</d>',
    "billion_laughs": (b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "lol">'
                       + b"".join(b'<!ENTITY %s "%s">' % (bytes([98 + i]), (b"&%s;" % bytes([97 + i])) * 10)
                                  for i in range(9))
                       + b']><l><TABLE><TR><TD>k</TD><TE>&j;</TE></TR></TABLE>&j;</l>'),
    "deep_elements": b"<a>" * 100000 + b"x" + b"</a>" * 100000,
    "deep_tables": b"<TABLE><TR><TD>" * 100000 + b"x" + b"</TD></TR></TABLE>" * 100000,
    # rows nested in cells of one table: each cell's text holds all below it
    "deep_cells": b"<TABLE>" + b"<TR><TD>x" * 100000 + b"</TD></TR>" * 100000 + b"</TABLE>",
    # spans of 40 x 200 carried into empty rows: 80,000,000 positions
    "span_amplification": (b"<D><TABLE><TR><TD>k</TD><TE>v</TE></TR></TABLE><TABLE><TR>"
                           + b'<TD COLSPAN="40" ROWSPAN="200">a</TD>' * 10000 + b"</TR>" + b"<TR/>" * 199
                           + b"</TABLE></D>"),
    # one row of 24,000,000 positions, each carried: given up at the budget, not built whole
    "span_amplification_wide": (b"<TABLE><TR>" + b'<TD COLSPAN="40" ROWSPAN="200">a</TD>' * 600000
                                + b"</TR><TR/></TABLE><TABLE><TR><TD>k</TD><TE>v</TE></TR></TABLE>"),
    # 400,000 cells of 10^9 columns and rows, each spanning the table's 400,000 columns: given up at the budget
    "span_amplification_columns": (b"<TABLE><TR>" + b'<TD COLSPAN="1000000000" ROWSPAN="1000000000">a</TD>' * 400000
                                   + b"</TR><TR/></TABLE><TABLE><TR><TD>k</TD><TE>v</TE></TR></TABLE>"),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_input_in_subprocess(tmp_path, name):
    path = tmp_path / "in.xml"
    path.write_bytes(HOSTILE[name])
    code = textwrap.dedent(f"""
        import pathlib
        from velquin import _keyfiling as k
        f = k.parse_form(pathlib.Path({str(path)!r}).read_bytes())
        assert "root:" not in f.text and "lol" not in f.text
        assert all("root:" not in e.value and "lol" not in e.value for e in f.entries)
        positions = sum(len(r) for t in f.tables for r in t.grid)
        if {name!r}.startswith("span_amplification"):
            # past the position budget the form has no tables (those before it neither), its text stays;
            # the wide input is 22 MB. The peak is this process's own (getrusage would count the parent's).
            assert f.tables == [] and f.entries == [] and f.text.startswith(("kv", "aaa"))
            hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
            assert int(hwm.split()[1]) < 400_000  # KiB
        print("ok", len(f.tables), len(f.entries), len(f.text), positions)
    """)
    r = run_python(code, cwd=tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ok")


# ---------------------------------------------------------------------------
# Rows and entries on hand-made slots


def slots(*cells):
    """cells: (text, is_value) or (text, is_value, key)."""
    out = []
    for i, c in enumerate(cells):
        out.append(k._Slot(key=c[2] if len(c) > 2 else i, text=c[0], is_value=c[1]))
    return out


def test_row_entries_examples():
    row = slots(("1. 사채의 종류", False), ("회차", False), ("9", True), ("종류", False), ("무기명식", True))
    got = k._row_entries(row, 3)
    assert [(e.path, e.value, e.table) for e in got] == [
        (["1. 사채의 종류", "회차"], "9", 3), (["1. 사채의 종류", "종류"], "무기명식", 3)]
    assert got[1].label == "1. 사채의 종류 › 종류"


@pytest.mark.parametrize("cells, want", [
    ([("v", True), ("n", False)], [([], "v")]),
    ([("a", False), ("1", True), ("", True), ("2", True)], [(["a"], "1 2")]),
    ([("a", False), ("", True)], [(["a"], "")]),
    ([("a", False), ("b", False), ("1", True)], [(["a", "b"], "1")]),
    ([("a", False), ("b", False), ("1", True), ("", False), ("2", True)], [(["a", "b"], "1"), (["a"], "2")]),
    ([("a", False), ("1", True), ("", False), ("2", True)], [(["a"], "1"), ([], "2")]),
    ([("a", False, 0), ("a", False, 0), ("1", True, 1), ("1", True, 1), ("1", True, 1)], [(["a"], "1")]),
    ([("a", False), ("b", False)], []),
])
def test_row_entries_cases(cells, want):
    got = k._row_entries(row=slots(*cells), table_index=0)
    assert [(e.path, e.value) for e in got] == want


@pytest.mark.parametrize("cells, want", [
    ([("A", False), ("", False), ("B", False), ("C", True)], [(["A", "B"], "C")]),
    ([("A", False), ("", True)], []),
    ([("A", False, 0), ("A", False, 0)], []),
    ([], []),
])
def test_fallback_row_entries(cells, want):
    got = k._fallback_row_entries(slots(*cells), 7)
    assert [(e.path, e.value, e.table) for e in got] == [(p, v, 7) for p, v in want]


def test_unique_keeps_first_of_each_key():
    row = slots(("a", False, 5), ("b", False, 5), ("c", True, 2), ("d", True, 5))
    assert k._unique(row) == [row[0], row[2]]


@pytest.mark.parametrize("path, key, label", [
    (["2. 사채의 권면(전자등록)총액 (원)", "종류"], "사채의권면(전자등록)총액(원)›종류",
     "2. 사채의 권면(전자등록)총액 (원) › 종류"),
    (["A", "", "B"], "A››B", "A › B"),
    ([], "", ""),
])
def test_entry_key_and_label(path, key, label):
    e = k.Entry(path=path, value="v", table=0)
    assert (e.key, e.label) == (key, label)
    e.path = ["x"]
    assert (e.key, e.label) == ("x", "x")  # computed on every access


def test_records_are_plain_dataclasses():
    import dataclasses
    e = k.Entry(["a"], "b", 1)
    assert e == k.Entry(path=["a"], value="b", table=1)
    assert [f.name for f in dataclasses.fields(k.ParsedForm)] == [
        "doc_name", "company", "corp_code", "tables", "entries", "is_correction", "text", "set_aside",
        "set_aside_text", "change_units", "change_rounds"]
    assert [f.name for f in dataclasses.fields(k._Slot)] == ["key", "text", "is_value"]
    assert [f.name for f in dataclasses.fields(k._Table)] == ["index", "grid", "has_values"]
    assert k._VALUE_TAGS == {"te", "tu"} and k._LABEL_TAGS == {"td", "th"}


# ---------------------------------------------------------------------------
# Header analysis on hand-made tables


def table(*rows):
    return k._Table(index=0, grid=[list(r) for r in rows], has_values=any(s.is_value for r in rows for s in r))


def test_header_columns_cases():
    A = k._Slot(0, "A", False)
    t = table([k._Slot(9, "x", False), A, A], [k._Slot(9, "x", False), k._Slot(1, "B", False), k._Slot(2, "C", False)],
              [k._Slot(3, "1", True)])
    assert k._header_columns(t) == (2, {0: "x", 1: "A›B", 2: "A›C"})
    t = table([k._Slot(0, "발행금액", False)], [k._Slot(1, "금액", False)], [k._Slot(2, "v", True)])
    assert k._header_columns(t) == (2, {0: "발행금액"})
    t = table([k._Slot(0, "", False), k._Slot(1, "R", False)], [k._Slot(2, "L", False), k._Slot(3, "S", False)])
    cols = k._header_columns(t)
    assert cols == (2, {1: "R›S", 0: "L"}) and list(cols[1]) == [1, 0]
    assert k._header_columns(k._Table(index=0, grid=[], has_values=False)) == (0, {})


def test_matrix_value_search_order():
    h = [k._Slot(0, "항목", False), k._Slot(1, "잔액", False), k._Slot(2, "잔액", False)]
    wide = k._Slot(5, "넓은값", True)
    rows = [h, [k._Slot(3, "소계", False), wide, wide], [k._Slot(6, "소계", False), k._Slot(7, "", True),
                                                         k._Slot(8, "z", True)]]
    f = k.ParsedForm(tables=[table(*rows)])
    assert k.matrix_value(f, table_has="잔액", row_has="소계", col_has="잔액") == ("넓은값", "잔액")
    rows[1] = [k._Slot(3, "소계", False), k._Slot(4, "-", False), wide]
    f = k.ParsedForm(tables=[table(*rows)])
    # the wide cell is tried at its first position only; the search goes on to the next row
    assert k.matrix_value(f, table_has="잔액", row_has="소계", col_has="잔액") == ("넓은값", "잔액")
    f = k.ParsedForm(tables=[table([k._Slot(0, "잔액", True)], [k._Slot(1, "소계", False), k._Slot(2, "v", True)])])
    assert k.matrix_value(f, table_has="잔액", row_has="소계", col_has="") is None


# ---------------------------------------------------------------------------
# Normalisers


@pytest.mark.parametrize("text, want", [
    ("a\u00a0\u00a0b\u3000c", "a b c"),
    ("  여러\n  줄\t텍스트 \r\n", "여러 줄 텍스트"),
    ("x\u2028y\u0085z\x1cw", "x y z w"),
    (None, ""),
    ("", ""),
])
def test_clean(text, want):
    assert k._clean(text) == want
    assert k._clean(text=text) == want


@pytest.mark.parametrize("label, want", [
    ("2. 사채의 권면(전자등록)총액 (원)", "사채의권면(전자등록)총액(원)"),
    (None, ""), ("", ""),
    ("가. 자금조달의 목적", "자금조달의목적"),
    ("(1) 시설자금", "시설자금"),
    ("※ 기타", "기타"),
    ("- 운영자금", "운영자금"),
    ("3-1. 사채의 종류", "사채의종류"),
    ("1. 2. 발행", "2.발행"),
    ("한. 기타", "한.기타"),
    ("각. 기타", "기타"),
    ("12.5%", "5%"),
    ("* 주석", "주석"),
    ("※", ""), ("-", ""),
    ("\u00a0 3.\u3000항목 명", "항목명"),
    ("٣. 아랍 숫자", "아랍숫자"),
    ("3-. x", "3-.x"),
    ("(12)x", "x"),
    ("(a) x", "(a)x"),
    ("1-2-3. x", "1-2-3.x"),
])
def test_norm(label, want):
    assert k._norm(label) == want


NORM_CORPUS = ["2. 사채의 권면(전자등록)총액 (원)", "가. 자금조달의 목적", "(1) 시설자금", "※ 기타", "- 운영자금",
               "3-1. 사채의 종류", "1. 2. 발행", "한. 기타", "12.5%", "* 주석", "※", "-", "3-. x", "1-2-3. x",
               "٣. 아랍", "( 1) x", "(1 ) x", "10.\t\n x", "x. y", "하. 끝", "힣. 끝", "-1. 음수", "1.", "  1 . x",
               "※※ 둘", "**", "가나. 다", "가.나.", "\u3000-\u3000x"]


@pytest.mark.parametrize("label", NORM_CORPUS)
def test_norm_agrees_with_host_patterns(label):
    import re
    s = label.strip()
    want = re.sub(r"[\s*]", "", k._NUMBERING_RE.sub("", s, count=1))
    assert k._norm(label) == want
    assert isinstance(k._NUMBERING_RE, re.Pattern)
    m = k._NUMBERING_RE.search(s)
    assert k._twin_search("_NUMBERING_RE", s) == (m and (m.start(), m.end(), m.groups()))


@pytest.mark.parametrize("name", ["cb_form.xml", "cb_correction_copies.xml"])
def test_parsed_records_are_the_constructed_ones(name):
    # the parser makes its records without calling the classes: same values, order of
    # attributes, repr, equality and (un)hashability as records built by their constructors
    f = k.parse_form(fixture(name))
    pairs = [(f, k.ParsedForm(f.doc_name, f.company, f.corp_code, f.tables, f.entries, f.is_correction, f.text,
                              f.set_aside, f.set_aside_text))]
    pairs += [(t, k._Table(t.index, t.grid, t.has_values)) for t in f.tables]
    pairs += [(s, k._Slot(s.key, s.text, s.is_value)) for t in f.tables for r in t.grid for s in r]
    pairs += [(e, k.Entry(e.path, e.value, e.table)) for e in f.entries]
    for got, built in pairs:
        assert type(got) is type(built) and got == built and repr(got) == repr(built)
        assert list(vars(got)) == list(vars(built))
        assert [type(v) for v in vars(got).values()] == [type(v) for v in vars(built).values()]
        with pytest.raises(TypeError):
            hash(got)
    assert len({id(e.path) for e in f.entries}) == len(f.entries)
    f.entries[0].value = "x"  # plain mutable records
    assert f.entries[0].value == "x"


def test_collector_state_survives_memory_errors(tmp_path):
    # every allocation of one parse fails in turn: each failure is a MemoryError, and the
    # cyclic collector is left as the caller had it, enabled or disabled
    pytest.importorskip("_testcapi")
    code = textwrap.dedent(f"""
        import gc, pathlib, _testcapi
        from velquin import _keyfiling as k
        data = pathlib.Path({str(FIX / "cb_form.xml")!r}).read_bytes()
        want = k.parse_form(data)
        for disabled in (False, True):
            start = errors = 0
            while True:
                gc.enable()
                if disabled:
                    gc.disable()
                _testcapi.set_nomemory(start, 0)
                try:
                    got = k.parse_form(data)
                except MemoryError:
                    got = None
                finally:
                    _testcapi.remove_mem_hooks()
                assert gc.isenabled() is not disabled, (start, disabled)
                if got is not None:
                    assert got == want
                    break
                errors += 1
                start += 1
            assert errors > 100
        print("ok")
    """)
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_parsing_does_not_leak():
    inputs = [fixture("cb_form.xml"), fixture("grid_cases.xml"), HOSTILE["external_entity"],
              HOSTILE["billion_laughs"], b"<a><b>unclosed", b"\xff\xfe<"]

    def once():
        for data in inputs:
            k.parse_form(data)

    for _ in range(20):
        once()
    before = rss_bytes()
    for _ in range(300):
        once()
    assert rss_bytes() - before < 8 * 1024 * 1024


# ---------------------------------------------------------------------------
# Randomised forms against a reading of the same rules over lxml's tree


def _lxml_form(data):
    root = parse(data)
    tables = [g for g in (form_grid(t) for t in root.iter() if tag_name(t) == "table") if g]
    text = " ".join(etree.tostring(root, method="text", encoding="unicode").split())
    return tables, text


def _random_form(rng):
    words = ["가", "나다", "1,000", "-", "", "  ", "(원)", "x y", "전환가액 (원/주)"]

    def cell():
        tag = rng.choice(["TD", "TH", "TE", "TU", "td", "te"])
        attrs = ""
        if rng.random() < 0.4:
            attrs += f' COLSPAN="{rng.choice(["2", "3", "0", "-1", "x", " 2 "])}"'
        if rng.random() < 0.3:
            attrs += f' {rng.choice(["ROWSPAN", "rowspan"])}="{rng.choice(["2", "3", "4", "abc"])}"'
        inner = rng.choice(words)
        if rng.random() < 0.2:
            inner += f"<P>{rng.choice(words)}</P>{rng.choice(words)}"
        if rng.random() < 0.1:
            inner += "<!-- c -->" + rng.choice(words)
        if rng.random() < 0.1:
            inner += "<TABLE><TR><TD>안</TD><TE>값</TE></TR></TABLE>꼬리"
        return f"<{tag}{attrs}>{inner}</{tag}>"

    tables = []
    for _ in range(rng.randint(1, 3)):
        rows = "".join("<TR>" + "".join(cell() for _ in range(rng.randint(0, 5))) + "</TR>\n"
                       for _ in range(rng.randint(1, 6)))
        tables.append(f"<TABLE>{rows}</TABLE>")
    return doc("\n".join(tables)).replace(b"&", b"&amp;")


def test_cells_left_open_around_later_rows_are_read_whole():
    # end tags left out: each cell holds all rows after it, so its text does too
    rows = "".join(f"<TR><TD>항목 {i} 이름<TE>값 {i} " for i in range(1000))
    f = k.parse_form(doc(f"<TABLE>{rows}</TABLE>"))
    texts = [s.text for r in f.tables[0].grid for s in r]
    assert len(texts) == 1000 and all(texts)  # the first row's cell, then the cell of each row within it
    assert texts[1] == " ".join(f"항목 {i} 이름 값 {i}" for i in range(1, 1000))
    assert sum(map(len, texts)) > 7_000_000


def test_random_forms_match_lxml_reading():
    import random
    rng = random.Random(20261212)
    for _ in range(150):
        data = _random_form(rng)
        want_tables, want_text = _lxml_form(data)
        f = k.parse_form(data)
        got = [[[(s.key, s.text, s.is_value) for s in row] for row in t.grid] for t in f.tables]
        assert got == want_tables, data.decode()
        assert f.text == want_text
        # the entries follow from the grids by the row rules checked above
        marks = any(t.has_values for t in f.tables)
        want_entries = []
        for t in f.tables:
            if marks and not t.has_values:
                continue
            for row in t.grid:
                fn = k._row_entries if marks else k._fallback_row_entries
                want_entries += [(e.path, e.value, e.table) for e in fn(row, t.index)]
        assert [(e.path, e.value, e.table) for e in f.entries] == want_entries


def test_parallel_parsing_gives_the_same_forms():
    from concurrent.futures import ThreadPoolExecutor
    inputs = [fixture("cb_form.xml"), fixture("grid_cases.xml")] * 16
    want = [k.parse_form(d) for d in inputs]
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(k.parse_form, inputs))
    assert got == want
