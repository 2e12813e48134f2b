"""document_tables shows each table under its heading, as a reader of the filing sees it: DART puts a
section's tables in a table group after a heading paragraph or title (a unit or date table, then the data
table) and footnote tables after the group. The outline is read by _gridwell._table_outline with the
records, in one parse; the tool is called through the SDK's client against a fake DART on 127.0.0.1."""
import asyncio
import os
import re
import textwrap

import pytest

import velquin
from velquin import _gridwell as G

from support import dart
from support import server_world as fakes
from support.scripts import run_python

RNO, LABELS_RNO, BACKLOG_RNO, SINGLE_RNO = "20240312000777", "20240312000779", "20240312000780", "20240312000781"
REPORT = fakes.HERE / "headings_report.xml"
UNIT = "<TABLE><TR><TD>(기준일 : </TD><TU>2023년 12월 31일</TU><TD>)</TD><TU>(단위 : 백만원)</TU></TR></TABLE>"
DATA = "<TABLE><TR><TH>구 분</TH><TH>금액</TH></TR><TR><TD>가</TD><TE>1</TE></TR></TABLE>"
# A date line of the text above a table, then a unit and date table before a table.
LABELS = (f"<DOCUMENT><BODY><P>가. 배당 현황</P><P>(기준일 : 2024년 12월 31일)</P>{DATA}"
          f"<P>나. 주식 현황</P>{UNIT}{DATA}</BODY></DOCUMENT>").encode()


def table(rows: list[list[str]]) -> str:
    return "<TABLE>" + "".join("<TR>" + "".join(f"<TD>{c}</TD>" for c in r) + "</TR>" for r in rows) + "</TABLE>"


# A backlog read as a single value, after two copies of a contract list that fails its check.
FAILING = table([["공사명", "수주총액", "기납품액", "수주잔고"], ["A공사", "1,000", "300", "600"]])
SINGLE = (f"<DOCUMENT><BODY><P>가. 수주 현황</P>{FAILING}<P>나. 사본</P>{FAILING}<P>다. 기타 현황</P>"
          f"{table([['항목', '수주잔고'], ['A사', '1,234']])}</BODY></DOCUMENT>").encode()


@pytest.fixture
def services(monkeypatch, tmp_path):
    s = fakes.Services(latest_version=velquin.__version__, documents={
        RNO: [REPORT], LABELS_RNO: [LABELS], BACKLOG_RNO: [fakes.HERE / "backlog_named_report.xml"],
        SINGLE_RNO: [SINGLE]})
    fakes.serve_here(monkeypatch, tmp_path, s)
    yield s
    s.close()


def reply(tool: str, **arguments) -> str:
    async def main():
        async with fakes.in_memory_client() as client:
            result = await client.call_tool(tool, arguments)
            assert not result.isError
            return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")

    return asyncio.run(asyncio.wait_for(main(), 120))


def tables(query: str | None = None, max_tables: int = 20) -> str:
    arguments = {"rcept_no": RNO, "max_tables": max_tables}
    if query is not None:
        arguments["query"] = query
    return reply("document_tables", **arguments)


def shown(text: str) -> list[int]:
    return [int(n) for n in re.findall(r"^## 표 (\d+)\. ", text, re.M)]


# The fixture's tables: 1 a market-share table under a bracketed heading, 2 its footnote right after it;
# 3-4 a group (date and unit, data) under a title; 5-6 a group under a heading paragraph and 7 its
# footnote; 8-9 the same for the executives' pay and 10 its footnote; 11 an audit report's statement title,
# period and unit table and 12 the statement it heads, outside any group; 13-14 a date and unit table and
# the order backlog under a heading that ends a long paragraph (DART's &cr; lines); 15-16 a date and unit
# table and the data table under a heading, outside any group.
@pytest.mark.parametrize("query, order", [
    ("주식의 총수", [4, 3]),                    # a title above a group: the data table, then its unit table
    ("직원 등 현황", [6, 7, 5]),                # the heading reaches out of the group; the unit table last
    ("미등기임원 보수 현황", [9, 10, 8]),
    ("미등기임원", [9, 10, 8]),                 # a word of the heading, and of the footnote's own text
    ("가전 부문 주요제품 시장점유율 추이", [1, 2]),  # a bracketed heading named in full
    ("시장점유율", [1, 2]),
    ("냉장고", []),                             # only in table 1's rows, which are table 2's caption
    ("유통주식수", []),                         # data rows are not searched
    ("재무상태표", [11, 12]),                   # the statement through the title table before it
    ("수주상황", [14, 13]),                     # the last line of a long paragraph; the unit table after
    ("수출시장", [14, 13]),                     # another line of that paragraph
    ("최대주주 변동내역", [16, 15]),            # a unit line outside a group: the data table first
])
def test_a_query_finds_the_tables_under_a_heading_the_data_table_first(services, query, order):
    text = tables(query)
    assert shown(text) == order, text
    assert f"'{query}'이(가) 든 표 {len(order)}개." in text


def test_each_table_is_shown_under_its_heading_and_a_long_caption_is_not_printed(services):
    text = tables()
    headings = dict(re.findall(r"^## 표 (\d+)\. (.*)$", text, re.M))
    assert [headings[str(n)] for n in (1, 2, 3, 4, 5, 7, 9, 10)] == [
        "<가전 부문 주요제품 시장점유율 추이>", "<가전 부문 주요제품 시장점유율 추이>", "1. 주식의 총수 등",
        "1. 주식의 총수 등", "가. 직원 등 현황", "가. 직원 등 현황", "나. 미등기임원 보수 현황", "나. 미등기임원 보수 현황"]
    # The data table's caption is its group's date and unit line: short, so it is shown under the heading.
    assert "## 표 9. 나. 미등기임원 보수 현황\n앞 표: (기준일 : 2023년 12월 31일 ) (단위 : 백만원)\n" in text
    # The heading of a long paragraph is its last line; a unit line outside a group is shown as in a group.
    assert "## 표 14. 10. 수주상황\n앞 표: 2023년 12월 31일 현재 (단위 :천원 / 1000kg )\n" in text
    assert headings["16"] == "다. 최대주주 변동내역"
    # Table 2's caption is all of table 1: never printed outside table 1's rows.
    outside_rows = [line for line in text.splitlines() if not line.startswith("|")]
    assert not any("세탁기" in line for line in outside_rows)


@pytest.mark.parametrize("lines", [
    "## 표 1. 가. 배당 현황\n단위·날짜: (기준일 : 2024년 12월 31일)\n",  # a line of the text above the table
    "## 표 3. 나. 주식 현황\n앞 표: (기준일 : 2023년 12월 31일 ) (단위 : 백만원)\n",  # the table before it
])
def test_a_tables_unit_or_date_line_is_labelled_as_what_it_is(services, lines):
    assert lines in reply("document_tables", rcept_no=LABELS_RNO)


@pytest.mark.parametrize("rno, named", [
    # contract lists whose records' captions are the editor's file name ("27_수주상황") and a date and unit line
    (BACKLOG_RNO, ["표 1. 7. 수주상황", "표 2. 8. 해외 수주상황"]),
    (SINGLE_RNO, ["표 3. 다. 기타 현황"]),
])
def test_backlog_evidence_tables_are_named_as_document_tables_names_them(services, rno, named):
    headings = re.findall(r"^## (.*)$", reply("document_tables", rcept_no=rno), re.M)
    evidence = re.findall(r"^\| (표 \d+\. [^|]*) \| ", reply("backlog_snapshot", rcept_no=rno), re.M)
    assert evidence == named and set(named) <= set(headings)


# ---------------------------------------------------------------- the outline of _gridwell

NOTE = "<TABLE><TR><TD>※ 주석</TD></TR></TABLE>"


# body -> per table: (heading, group heading, group, caption is a table's text, the heading's paragraph)
@pytest.mark.parametrize("body, want", [
    pytest.param(f"<P><SPAN>가. 현황</SPAN></P><TABLE-GROUP>{UNIT}{DATA}</TABLE-GROUP>{NOTE}",
                 [("가. 현황", "가. 현황", 0, False, "가. 현황"), ("가. 현황", "가. 현황", 0, True, "가. 현황"),
                  ("가. 현황", "", None, False, "가. 현황")],
                 id="heading-group-footnote"),
    pytest.param(f"<P>(1) 사채</P><TABLE-GROUP><TITLE>채무증권 발행실적</TITLE>{UNIT}{DATA}</TABLE-GROUP>",
                 [("채무증권 발행실적", "(1) 사채", 0, False, "채무증권 발행실적"),
                  ("채무증권 발행실적", "(1) 사채", 0, True, "채무증권 발행실적")],
                 id="title-inside-the-group"),
    pytest.param(f"<P>바깥</P><TABLE><TR><TD><P>안</P>{DATA}</TD></TR></TABLE>",
                 [("바깥", "", None, False, "바깥"), ("바깥", "", None, False, "바깥")],
                 id="text-inside-a-table-heads-nothing"),
    pytest.param(f"<P>가. 현황</P><INSERTION><COMMENT>◆click◆ 삽입</COMMENT><LIBRARYLIST>x.dsl</LIBRARYLIST>"
                 f"<LIBRARY><FILENAME>01_현황</FILENAME>{DATA}</LIBRARY></INSERTION>",
                 [("가. 현황", "", None, False, "가. 현황")], id="editor-notes-are-no-headings"),
    pytest.param(f"{DATA}<P>뒤</P>", [("", "", None, False, "")], id="nothing-before"),
    pytest.param(f"<TITLE>제목</TITLE>{DATA}{DATA}", [("제목", "", None, False, "제목"), ("제목", "", None, True, "제목")],
                 id="table-after-a-table"),
    pytest.param(f"<P>{'가' * 300}</P>{DATA}", [("가" * 200, "", None, False, "가" * 300)], id="cut-to-200"),
    # The heading is the paragraph's last line with text: lines end at DART's &cr; (a line feed, then
    # the editor's own), at BR and at the tags of blocks; the whole paragraph comes with it.
    pytest.param("<P>▶판매방법&cr; 판매는 주문 판매입니다.&cr;(나) 수출시장&cr;: 홍보 &cr;\n"
                 f"<SPAN USERMARK=\" B\">10. 수주상황</SPAN>\n</P>{DATA}",
                 [("10. 수주상황", "", None, False, "▶판매방법\n 판매는 주문 판매입니다.\n(나) 수출시장\n: 홍보\n10. 수주상황")],
                 id="last-line-of-a-cr-paragraph"),
    pytest.param(f"<P>앞 글<BR/>가. 현황<BR/> </P>{DATA}", [("가. 현황", "", None, False, "앞 글\n가. 현황")],
                 id="last-line-after-br"),
    pytest.param(f"<P>앞 글<P>나. 현황</P>\n</P>{DATA}", [("나. 현황", "", None, False, "앞 글\n나. 현황")],
                 id="last-line-of-a-nested-block"),
    # One line: the editor's line breaks between SPANs, and an author's blank, join.
    pytest.param(f"<P><SPAN>가. 현</SPAN>\n<SPAN>황 </SPAN>\n<SPAN>요약</SPAN></P>{DATA}",
                 [("가. 현황 요약", "", None, False, "가. 현황 요약")], id="spans-make-one-line"),
])
def test_table_outline(body, want):
    doc = f"<DOCUMENT><BODY>{body}</BODY></DOCUMENT>".encode()
    outline = G._table_outline(doc)
    assert [entry[0] for entry in outline] == G.extract_gridwell(doc)
    assert [entry[1:6] for entry in outline] == want


def test_groups_are_numbered_across_the_members_of_an_archive():
    member = f"<DOCUMENT><P>h</P><TABLE-GROUP>{UNIT}{DATA}</TABLE-GROUP><TABLE-GROUP>{DATA}</TABLE-GROUP></DOCUMENT>"
    archive = dart.archive(("a.xml", member.encode()), ("b.xml", member.encode()))
    assert [entry[3] for entry in G._table_outline(archive)] == [0, 0, 1, 2, 2, 3]
    assert G._table_outline(b"PK\x03\x04") == [] and G._table_outline(b"") == []


@pytest.mark.parametrize("shape", ["deep", "nested-tables", "nested-headings"])
def test_hostile_outlines_read_as_the_records(shape):
    # Iterative walks, and headings and paragraphs cut before they are built: a heading block that
    # holds every heading block nested in it (~n*n/2 words) gives its last line, and the paragraphs
    # kept hold no more text than the document.
    code = textwrap.dedent(f"""
        from velquin import _gridwell as G
        n, T, shape = 100_000, b"<TABLE><TR><TD>t</TD></TR></TABLE>", "{shape}"
        if shape == "deep":
            doc = b"<D><P>h</P>" + b"<X>" * n + T + b"</X>" * n + b"</D>"
        elif shape == "nested-tables":
            doc = b"<D><P>h</P>" + b"<TABLE><TR><TD>t" * n + b"</TD></TR></TABLE>" * n + b"</D>"
        else:
            doc = b"<D>" + b"<P>w" * n + T + (b"</P><X>s</X>" + T) * n + b"</D>"
        outline = G._table_outline(doc)
        assert [e[0] for e in outline] == G.extract_gridwell(doc)
        print(len(outline), outline[-1][1][:3], max(len(e[1]) for e in outline))
    """)
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=180)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == {"deep": ["1", "h", "1"], "nested-tables": ["100000", "h", "1"],
                                   "nested-headings": ["100001", "s", "1"]}[shape]


# ---------------------------------------------------------------- the outline's reader fields

UNIT_RNO = "20240312000778"
UNIT_REPORT = f"<DOCUMENT><BODY><P>가. 매출 현황</P><P>머리말 (단위 : 백만원)</P>{DATA}</BODY></DOCUMENT>".encode()


def reply_on(monkeypatch, tmp_path, rno: str, report: bytes, query: str | None) -> str:
    """document_tables' reply on a filing of one member, served by a fake DART of its own."""
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: [report]})
    fakes.serve_here(monkeypatch, tmp_path, s)

    async def main():
        async with fakes.in_memory_client() as client:
            arguments = {"rcept_no": rno} if query is None else {"rcept_no": rno, "query": query}
            return await client.call_tool("document_tables", arguments)

    try:
        result = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        s.close()
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


@pytest.mark.parametrize("query, shown_tables", [(None, [1]), ("기준일", [1]), ("읽는 이의 캡션", [1]), ("머리말", [])])
def test_the_unit_line_and_the_readers_caption_of_an_outline(monkeypatch, tmp_path, query, shown_tables):
    # An outline that gives, after its six fields, the unit line the heading skipped and the caption and
    # introduction as a reader sees them: the unit line is shown as the table's unit, and with the
    # reader's caption (not the record's) it is what a query finds.
    outline = G._table_outline

    def with_reader_fields(payload):
        (table, *_), = outline(payload)
        return [(table, "가. 매출 현황", "", None, False, "가. 매출 현황", "(기준일 : 2023년 12월 31일)", "읽는 이의 캡션", "",
                 0)]

    monkeypatch.setattr(G, "_table_outline", with_reader_fields)
    text = reply_on(monkeypatch, tmp_path, UNIT_RNO, UNIT_REPORT, query)
    assert shown(text) == shown_tables, text
    if shown_tables:
        assert "## 표 1. 가. 매출 현황\n표 앞 글: 읽는 이의 캡션\n단위·날짜: (기준일 : 2023년 12월 31일)\n" in text


# The filer's guidance (WARNING) between a heading and its table, and an image's file name before a table
# (a WARNING and an IMAGE as DART's editor writes them).
UNSEEN_RNO = "20240312000779"
UNSEEN_REPORT = (
    "<DOCUMENT><BODY><P>가. 매출 현황</P>\n<WARNING>※ IFRS 적용기업의 경우 :&cr; 편집기상단 메뉴 중 [도구 => 문서 헤더정보 "
    "입력]을 설정 후,&cr; 표를 직접 만들어 사용하시기 바랍니다.</WARNING>\n" + DATA + "\n<P>나. 운영평가 보고서</P>\n<IMAGE>\n"
    '<IMG WIDTH="600" HEIGHT="825" ALIGN="CENTER" HSPACE="0">scan6.jpg</IMG>\n</IMAGE>\n' + DATA + "</BODY></DOCUMENT>"
).encode()


@pytest.mark.parametrize("query, shown_tables", [(None, [1, 2]), ("편집기상단", []), ("scan6", []), ("운영평가", [2])])
def test_guidance_and_image_file_names_are_no_text_of_a_reply(monkeypatch, tmp_path, query, shown_tables):
    text = reply_on(monkeypatch, tmp_path, UNSEEN_RNO, UNSEEN_REPORT, query)
    assert shown(text) == shown_tables, text
    said = text.replace(f"'{query}'", "")  # the query, as the reply repeats it
    assert "편집기상단" not in said and "scan6" not in said, text
