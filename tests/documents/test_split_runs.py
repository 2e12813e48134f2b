"""Text runs that DART's editor splits into SPANs, each written on a line of its own: the line break between
them is layout, the spaces an author typed sit inside them. Read alike by cell texts, captions, introductions,
section titles, the document label and the labels and values of material-matters forms."""
import random

import pytest
from lxml import etree

from table_oracles import cell_text, collect, parse, sibling_text, text_rows
from velquin import _gridwell as G
from velquin import _keyfiling as k


def doc(body, label="사업보고서"):
    return f"<DOCUMENT><DOCUMENT-NAME>{label}</DOCUMENT-NAME><BODY>{body}</BODY></DOCUMENT>".encode()


TABLE = "<TABLE><TR><TD>x</TD></TR></TABLE>"

# (case, what a cell holds, its text)
CELLS = [
    ("split number", "<SPAN>26,229,9</SPAN>\n<SPAN>19</SPAN>", "26,229,919"),
    ("split word", "<SPAN>텔레</SPAN>\n<SPAN>메</SPAN>\n<SPAN>틱스</SPAN>", "텔레메틱스"),
    ("indented line", "<SPAN>작</SPAN>\n\t  <SPAN>성되었습니다</SPAN>", "작성되었습니다"),
    ("text then a span", "2\n<SPAN>018년</SPAN>", "2018년"),
    ("span then text, nothing between", "<SPAN>기록</SPAN>한 점", "기록한 점"),
    ("empty span between", "<SPAN>당기와 전</SPAN>\n<SPAN></SPAN>\n<SPAN>기 중</SPAN>", "당기와 전기 중"),
    ("author's space inside a span", "<SPAN>※ </SPAN>\n<SPAN>참고</SPAN>", "※ 참고"),
    ("author's spaces on both sides", "<SPAN>인원수와  </SPAN>\n<SPAN>\u3000연간급여</SPAN>", "인원수와 연간급여"),
    ("a span holding a space", "<SPAN>a</SPAN>\n<SPAN> </SPAN>\n<SPAN>b</SPAN>", "a b"),
    ("blank between spans", "<SPAN>a</SPAN> <SPAN>b</SPAN>", "a b"),
    ("blank before the line break", "<SPAN>16.6%,</SPAN>    \n<SPAN>주가상승률</SPAN>", "16.6%, 주가상승률"),
    ("no-break space beside the line break", "<SPAN>a</SPAN>&#160;\n<SPAN>b</SPAN>", "a b"),
    ("author's line break inside a span", "<SPAN>가. 개요&#10;</SPAN>\n<SPAN>당사는</SPAN>", "가. 개요 당사는"),
    ("author's line breaks before a span", "<P>입니다&#10;&#10;\n<SPAN>다. 본점</SPAN></P>", "입니다 다. 본점"),
    ("two line breaks between spans", "<SPAN>a</SPAN>\n\n<SPAN>b</SPAN>", "a b"),
    ("line breaks just inside a span", "<SPAN>a\n</SPAN><SPAN>\nb</SPAN>", "a b"),
    ("line break inside a piece stays", "<SPAN>가\n나</SPAN>\n<SPAN>다</SPAN>", "가\n나다"),
    ("BR between runs", "<SPAN>1,234</SPAN>\n<BR/>\n<SPAN>원</SPAN>", "1,234 원"),
    ("BR without white space", "1,234<BR/>원", "1,234 원"),
    ("P between runs", "<P><SPAN>가</SPAN></P>\n<P><SPAN>나</SPAN></P>", "가 나"),
    ("comment between runs", "<SPAN>a</SPAN><!-- c -->\n<SPAN>b</SPAN>", "a b"),
    ("comment without white space", "a<!-- c -->b", "a b"),
    ("processing instruction between runs", "<SPAN>a</SPAN>\n<?pi x?><SPAN>b</SPAN>", "a b"),
    ("nested table between runs", "<SPAN>a</SPAN>\n<TABLE><TR><TD>x</TD></TR></TABLE>\n<SPAN>b</SPAN>", "a b"),
    ("nested table then a span", "<TABLE><TR><TD>x</TD></TR></TABLE>\n<SPAN>b</SPAN>", "b"),
    ("nested inline elements", "<B><SPAN>1</SPAN>\n<SPAN>2</SPAN></B>\n<FONT><I>3</I></FONT>\n<A HREF='#'>4</A>",
     "1234"),
    ("unknown element separates", "<SPAN>a</SPAN>\n<X>b</X>", "a b"),
    ("lower-case and namespaced tags", "<span>a</span>\n<p:SPAN xmlns:p='urn:p'>b</p:SPAN>", "ab"),
    ("ends stripped", "\n  <SPAN> ※ </SPAN>\n", "※"),
    ("only layout", "\n<SPAN>\n</SPAN>\n", ""),
]


@pytest.mark.parametrize("inner,want", [c[1:] for c in CELLS], ids=[c[0] for c in CELLS])
def test_cell_text(inner, want):
    data = doc(f"<TABLE><TR><TD>{inner}</TD><TD>끝</TD></TR></TABLE>")
    assert G.extract_gridwell(data)[0].rows == [[want, "끝"]]
    td = parse(data).find(".//TD")
    assert G._cell_text(td) == cell_text(td) == want
    parts = []
    G._collect_text(td, parts, root=td)
    assert parts == collect(td) and " ".join(parts) == want


@pytest.mark.parametrize("inner,want", [
    ("<SPAN>가. 개요&cr;</SPAN>\n<SPAN>당사는</SPAN>", "가. 개요 당사는"),  # DART's line break is the author's
    ("<SPAN>26,229,9</SPAN>\r\n<SPAN>19</SPAN>", "26,229,919"),
])
def test_dart_line_breaks(inner, want):
    data = doc(f"<TABLE><TR><TE>{inner}</TE></TR></TABLE>")
    assert G.extract_gridwell(data)[0].rows == [[want]]


HEADING = "<P><SPAN>바. 미</SPAN>\n<SPAN>등기임원 보수 현황</SPAN></P>"


@pytest.mark.parametrize("body,caption,unit,intro", [
    (HEADING + TABLE, "바. 미등기임원 보수 현황", "", "바. 미등기임원 보수 현황"),
    ("<TABLE><CAPTION><SPAN>매출</SPAN>\n<SPAN>실적</SPAN></CAPTION><TR><TD>x</TD></TR></TABLE>", "매출실적", "", ""),
    (HEADING + "<P><SPAN>(단</SPAN>\n<SPAN>위 : 백만원)</SPAN></P>" + TABLE, "(단위 : 백만원)", "(단위 : 백만원)",
     "바. 미등기임원 보수 현황"),
    ("<P><SPAN>(단위</SPAN>\n<BR/><SPAN>: 원)</SPAN> <SPAN>직원</SPAN>\n<SPAN>현황은 다음과 같습니다</SPAN></P>" + TABLE,
     "(단위 : 원) 직원현황은 다음과 같습니다", "(단위 : 원)", "직원현황은 다음과 같습니다"),
    # a preceding table is read with its nested tables for the introduction, without them for the caption
    ("<TABLE><TR><TD><SPAN>구</SPAN>\n<SPAN>분 항목</SPAN><TABLE><TR><TD>안</TD></TR></TABLE>\n<SPAN>값</SPAN>"
     "</TD></TR></TABLE>" + TABLE, "구분 항목 값", "", "구분 항목 안 값"),
])
def test_context_reads_runs(body, caption, unit, intro):
    got = G.extract_gridwell(doc(body))[-1]
    assert (got.caption, got.unit_hint, got.intro) == (caption, unit, intro)


def test_section_title_and_label_read_runs():
    # Cut to 60 and 40 characters: a blank between every split piece would push the word out of the cut.
    title = "".join(f"<SPAN>{c}</SPAN>\n" for c in "가나다라마바사아자차" * 4) + "<SPAN>연결재무제표</SPAN>"
    assert G.extract_gridwell(doc(f"<TITLE>{title}</TITLE>" + TABLE))[0].basis == "연결"
    label = "".join(f"<SPAN>{c}</SPAN>\n" for c in "가나다라마바사아자차" * 3) + "<SPAN>감사보고서</SPAN>"
    assert G.extract_gridwell(doc(TABLE, label=label))[0].basis == "별도"
    blocks = "".join(f"<P>{c}</P>" for c in "가나다라마바사아자차" * 4) + "<P>연결재무제표</P>"
    assert G.extract_gridwell(doc(f"<TITLE>{blocks}</TITLE>" + TABLE))[0].basis == ""


def test_form_labels_and_values_read_runs():
    form = k.parse_form(
        '<?xml version="1.0" encoding="utf-8"?><DOCUMENT><DOCUMENT-NAME>주요사항보고서(전환사채권발행결정)'
        "</DOCUMENT-NAME><BODY><TABLE><TR><TD><SPAN>8. 전환에 관</SPAN>\n<SPAN>한 사항</SPAN></TD>"
        "<TD><SPAN>전환가</SPAN>\n<SPAN>액 (원/주)</SPAN></TD><TE><SPAN>12,3</SPAN>\n<SPAN>45</SPAN></TE></TR>"
        "<TR><TD><SPAN>※</SPAN>\n<BR/>\n<SPAN>기타</SPAN></TD><TE><SPAN>없음 </SPAN>\n<SPAN>(해당</SPAN>\n"
        "<SPAN>사항 없음)</SPAN></TE></TR></TABLE></BODY></DOCUMENT>".encode())
    assert [(e.label, e.value) for e in form.entries] == [
        ("8. 전환에 관한 사항 › 전환가액 (원/주)", "12,345"), ("※ 기타", "없음 (해당사항 없음)")]


# --- The readings against the plain reading on lxml, on random runs --------------------------------------------

WORDS = ["가", "1,2", "34", "가", "1,2", "34", "\n", "\n", "\n  ", " ", " \n", "\n\n", "\u3000", "\t", "\r\n", "a b",
         "<!--c-->", "<?p x?>", "&#10;", "<BR/>"]
TAGS = ["SPAN", "SPAN", "B", "FONT", "P", "X"]


def random_cell(rng, depth=0, tables=True):
    out = []
    for _ in range(rng.randint(0, 4)):
        if depth < 3 and rng.random() < 0.45:
            tag = rng.choice(TAGS)
            out.append(f"<{tag}>{random_cell(rng, depth + 1, tables)}</{tag}>")
        elif tables and depth < 2 and rng.random() < 0.05:
            out.append(f"<TABLE><TR><TD>{random_cell(rng, depth + 1)}</TD></TR></TABLE>")
        else:
            out.append(rng.choice(WORDS))
    return "".join(out)


def test_random_runs_match_the_plain_reading():
    X = pytest.importorskip("velquin._xmltest")
    rng = random.Random(36)
    for _ in range(400):
        cells = [random_cell(rng) for _ in range(3)]
        data = doc(f"<P>{random_cell(rng, tables=False)}</P>" + "".join(f"<TABLE><TR><TD>{c}</TD><TD>끝</TD></TR></TABLE>" for c in cells))
        root = parse(data)
        tables = G.extract_gridwell(data)
        assert [t.rows for t in tables] == [r for t in root.iter("TABLE") if (r := text_rows(t))], data
        paragraph = root.find(".//P")
        assert tables[0].caption == cell_text(paragraph), data
        intro = sibling_text(paragraph).strip()
        assert tables[0].intro == (intro[:200] if len(intro) >= 8 else ""), data
        for node in root.iter():
            assert G._cell_text(node) == cell_text(node), data
        for model in ("tree", "dom"):
            got = [(n["cell_text"], n["itertext_joined"], n["collect"]) for n in X.nodes(data, model) if n["element"]]
            assert got == [(cell_text(n), sibling_text(n), collect(n)) for n in root.iter() if isinstance(n.tag, str)]
