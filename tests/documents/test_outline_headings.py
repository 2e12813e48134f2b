"""_gridwell._table_outline: a table's heading is the nearest line above it that is no unit or date
line; the unit and date lines it passes come with the table, and the paragraph that the heading ends
stays the query context. DART's editor notes (COMMENT, LIBRARYLIST, FILENAME inside INSERTION and
LIBRARY), its guidance to the filer (WARNING) and the file names of images (an IMG's own text), which
its viewer never shows as text, are no heading, paragraph, caption or introduction; the records
themselves keep their caption and introduction."""
import pytest

from velquin import _gridwell as G

DATA = "<TABLE><TR><TH>구 분</TH><TH>금액</TH></TR><TR><TD>가</TD><TE>1</TE></TR></TABLE>"
DATE = "<TABLE><TR><TD>(기준일 : </TD><TU>2023년 12월 31일</TU><TD>)</TD></TR></TABLE>"
ROWS = "구 분 금액 가 1"  # DATA's text, the caption of a table right after it
NOTES = "<COMMENT>◆click◆『수주상황』 삽입</COMMENT><LIBRARYLIST>11011#*_수주상황.dsl</LIBRARYLIST>"
GUIDANCE = "<WARNING>※ IFRS 적용기업의 경우 :&cr; 편집기상단 메뉴 중 [도구 => 문서 헤더정보 입력]을 설정 후,&cr; 표를 직접 만들어 사용하시기 바랍니다.</WARNING>"
IMAGE = '<IMAGE>\n<IMG WIDTH="600" HEIGHT="825" ALIGN="CENTER">scan6.jpg</IMG>\n</IMAGE>'


def outline(body: str) -> list[tuple]:
    doc = f"<DOCUMENT><BODY>{body}</BODY></DOCUMENT>".encode()
    entries = G._table_outline(doc)
    assert [entry[0] for entry in entries] == G.extract_gridwell(doc)
    return entries


# body -> per table: (heading, paragraph, unit lines, caption, introduction)
@pytest.mark.parametrize("body, want", [
    pytest.param(f"<P>가. 매출 현황</P><P>(단위 : 천원)</P>{DATA}",
                 [("가. 매출 현황", "가. 매출 현황", "(단위 : 천원)", "(단위 : 천원)", "가. 매출 현황")],
                 id="unit-paragraph"),
    pytest.param(f"<P>가. 매출 현황<BR/>(단위 : 백만원)</P>{DATA}",
                 [("가. 매출 현황", "가. 매출 현황\n(단위 : 백만원)", "(단위 : 백만원)", "가. 매출 현황 (단위 : 백만원)",
                   "가. 매출 현황")],
                 id="unit-line-after-br"),
    pytest.param(f"<P><SPAN>나. 사업부문 요약&cr; </SPAN>\n<SPAN>                단위: 백만원</SPAN></P>{DATA}",
                 [("나. 사업부문 요약", "나. 사업부문 요약\n단위: 백만원", "단위: 백만원", "나. 사업부문 요약 단위: 백만원",
                   "나. 사업부문 요약 단위: 백만원")],
                 id="unit-line-after-cr"),
    # A note pushed to the right margin by blanks, in a SPAN of its own or in the same text.
    pytest.param(f"<P><SPAN>&lt;당기&gt;</SPAN>\n<SPAN>                    (단위 : 천원)</SPAN></P>{DATA}",
                 [("<당기>", "<당기> (단위 : 천원)", "(단위 : 천원)", "<당기> (단위 : 천원)", "")],
                 id="right-aligned-span"),
    pytest.param(f"<P>(2) 요약재무정보          (단위 : 천원)</P>{DATA}",
                 [("(2) 요약재무정보", "(2) 요약재무정보          (단위 : 천원)", "(단위 : 천원)",
                   "(2) 요약재무정보          (단위 : 천원)", "(2) 요약재무정보")],
                 id="right-aligned-in-one-text"),
    pytest.param(f"<P>(1) 장기차입금 (단위 : 천원)</P>{DATA}",
                 [("(1) 장기차입금 (단위 : 천원)", "(1) 장기차입금 (단위 : 천원)", "", "(1) 장기차입금 (단위 : 천원)",
                   "(1) 장기차입금")],
                 id="note-within-the-heading-line"),
    pytest.param(f"<P>다. 최대주주</P><P>(기준일 : 2023년 12월 31일)</P><P>(단위 : 주)</P>{DATA}",
                 [("다. 최대주주", "다. 최대주주", "(기준일 : 2023년 12월 31일)\n(단위 : 주)", "(단위 : 주)",
                   "(기준일 : 2023년 12월 31일)")],
                 id="date-and-unit-lines"),
    pytest.param(f"<P>2023년 사업 개요</P>{DATA}",
                 [("2023년 사업 개요", "2023년 사업 개요", "", "2023년 사업 개요", "2023년 사업 개요")],
                 id="heading-that-looks-like-a-date"),
    # A unit line belongs to the table below it: to every table of a group, not to a table after another.
    pytest.param(f"<P>가. 현황</P><P>(단위 : 원)</P>{DATA}{DATA}<P>(단위 : 천원)</P>{DATA}",
                 [("가. 현황", "가. 현황", "(단위 : 원)", "(단위 : 원)", ""),
                  ("가. 현황", "가. 현황", "", ROWS, ROWS),
                  ("가. 현황", "가. 현황", "(단위 : 천원)", "(단위 : 천원)", ROWS)],
                 id="unit-lines-between-tables"),
    pytest.param(f"<P>가. 현황</P><P>(단위 : 원)</P><TABLE-GROUP>{DATE}{DATA}</TABLE-GROUP>{DATA}",
                 [("가. 현황", "가. 현황", "(단위 : 원)", "", ""),
                  ("가. 현황", "가. 현황", "(단위 : 원)", "(기준일 : 2023년 12월 31일 )", "(기준일 : 2023년 12월 31일 )"),
                  ("가. 현황", "가. 현황", "", "(단위 : 원)", "(기준일 : 2023년 12월 31일 ) " + ROWS)],
                 id="unit-line-before-a-group"),
    pytest.param(f"<P>가. 수주 현황</P><INSERTION>{NOTES}<LIBRARY><FILENAME>27_수주상황</FILENAME>{DATA}"
                 "</LIBRARY></INSERTION>",
                 [("가. 수주 현황", "가. 수주 현황", "", "", "")], id="file-name-in-a-library"),
    pytest.param(f"<P>가. 수주 현황</P><INSERTION>{NOTES}{DATA}</INSERTION>",
                 [("가. 수주 현황", "가. 수주 현황", "", "", "")], id="notes-in-an-insertion"),
    pytest.param(f"<INSERTION>{NOTES}<LIBRARY><FILENAME>4_주식의총수</FILENAME><P>※ 작성기준일 이후 변동사항</P>"
                 f"</LIBRARY></INSERTION>{DATA}",
                 [("※ 작성기준일 이후 변동사항", "※ 작성기준일 이후 변동사항", "", "※ 작성기준일 이후 변동사항",
                   "※ 작성기준일 이후 변동사항")],
                 id="text-beside-the-notes"),
    pytest.param(f"<P>가. 매출 현황</P><COMMENT>작성 요령</COMMENT>{DATA}",
                 [("가. 매출 현황", "가. 매출 현황", "", "작성 요령", "가. 매출 현황")], id="comment-outside-an-insertion"),
    # The filer's guidance and an image's file name are no text, wherever they stand.
    pytest.param(f"<P>가. 매출 현황 요약</P>{GUIDANCE}{DATA}",
                 [("가. 매출 현황 요약", "가. 매출 현황 요약", "", "가. 매출 현황 요약", "가. 매출 현황 요약")],
                 id="guidance-between-heading-and-table"),
    pytest.param(f"<P>가. 매출 현황<BR/>{GUIDANCE}</P><P>(단위 : 천원)</P>{DATA}",
                 [("가. 매출 현황", "가. 매출 현황", "(단위 : 천원)", "(단위 : 천원)", "가. 매출 현황")],
                 id="guidance-inside-the-heading-block"),
    pytest.param(f"<P>가. 운영평가 보고서</P>{IMAGE}{DATA}",
                 [("가. 운영평가 보고서", "가. 운영평가 보고서", "", "가. 운영평가 보고서", "가. 운영평가 보고서")],
                 id="image-before-a-table"),
    pytest.param(f"<P>가. 운영평가 보고서</P><P><IMG>scan6.jpg</IMG></P>{DATA}",
                 [("가. 운영평가 보고서", "가. 운영평가 보고서", "", "가. 운영평가 보고서", "가. 운영평가 보고서")],
                 id="image-in-a-paragraph"),
    pytest.param(f'<P>가.</P><IMAGE><IMG>판매경로.jpg</IMG><IMG-CAPTION>(주)가희 판매경로</IMG-CAPTION></IMAGE>{DATA}',
                 [("가.", "가.", "", "(주)가희 판매경로", "(주)가희 판매경로")], id="image-caption-is-text"),
    # A table inside a note keeps its place: it and the tables after it have their headings.
    pytest.param(f"<P>가. 현황</P><WARNING>※ 작성 예시{DATA}</WARNING><P>나. 현황</P>{DATA}",
                 [("가. 현황", "가. 현황", "", "", ""), ("나. 현황", "나. 현황", "", "나. 현황", "")],
                 id="table-inside-guidance"),
    pytest.param(f"<P>가. 현황</P><INSERTION><COMMENT>{DATA}</COMMENT></INSERTION><P>나. 현황</P>{DATA}",
                 [("가. 현황", "가. 현황", "", "", ""), ("나. 현황", "나. 현황", "", "나. 현황", "")],
                 id="table-inside-an-editor-note"),
    # An image left open holds what follows it: the lines after its file name, the blocks after it.
    pytest.param(f"<P>가.</P><IMAGE><IMG WIDTH=600>scan6.jpg\n(주)가희 운영평가 보고서</IMAGE>{DATA}",
                 [("가.", "가.", "", "(주)가희 운영평가 보고서", "(주)가희 운영평가 보고서")], id="text-after-an-open-image"),
    pytest.param(f"<P>가. 현황</P><IMG WIDTH=600>scan6.jpg<P>나. 매출 현황 요약</P>{DATA}",
                 [("나. 매출 현황 요약", "나. 매출 현황 요약", "", "나. 매출 현황 요약", "나. 매출 현황 요약")],
                 id="blocks-inside-an-open-image"),
])
def test_heading_unit_lines_and_what_a_reader_sees(body, want):
    assert [(e[1], e[5], e[6], e[7], e[8]) for e in outline(body)] == want


@pytest.mark.parametrize("body, text", [
    (f"<INSERTION>{NOTES}{DATA}</INSERTION>", "11011#*_수주상황.dsl"),
    (f"{GUIDANCE}{DATA}", "※ IFRS 적용기업의 경우 :\n 편집기상단 메뉴 중 [도구 => 문서 헤더정보 입력]을 설정 후,\n 표를 직접 만들어 사용하시기 바랍니다."),
    (f"{IMAGE}{DATA}", "scan6.jpg"),
], ids=["editor-notes", "guidance", "image"])
def test_what_a_reader_never_sees_stays_in_the_records(body, text):
    (entry,) = outline(body)
    assert entry[0].caption == entry[0].intro == text
    assert entry[7] == entry[8] == ""


@pytest.mark.parametrize("line, passed", [
    ("(단위 : 천원)", True),
    ("( 단위:원)", True),
    ("단위: 백만원", True),
    ("(원화단위 : 원, 외화단위 : USD)", True),
    ("［단위：주］", True),
    ("(기준일 : 2023년 12월 31일)", True),
    ("(기준일 : 2023년 12월 31일) (단위 : 백만원)", True),
    ("[2015년 12월 31일 현재]", True),
    ("(2015.12.31 현재)", True),
    ("제 31 (전전)기 : 2016년 1월 1일부터 2016년 12월 31일까지", True),
    ("2020년 3월 6일", True),
    ("2023년 사업 개요", False),
    ("2023년 12월 매출 현황", False),
    ("2023년말 현재", False),
    ("단위당 판매가격", False),
    ("(단위 백만원", False),
    ("(단위 : " + "원" * 41 + ")", False),
    ("(2) 최대주주의 대표자(2015.12.31 현재)", False),
])
def test_which_lines_are_unit_or_date_lines(line, passed):
    (entry,) = outline(f"<P>제목</P><P>{line}</P>{DATA}")
    assert (entry[1], entry[6]) == (("제목", line) if passed else (line, ""))


def test_deep_nesting_of_notes_and_unit_lines_is_read_iteratively():
    depth = 100_000
    body = ("<INSERTION><COMMENT>◆click◆ 삽입</COMMENT><LIBRARY><P>가. 현황<BR/>(단위 : 원)</P><FILENAME>01_현황</FILENAME>"
            * depth + DATA + "</LIBRARY></INSERTION>" * depth)
    (entry,) = outline(body)
    assert (entry[0].caption, entry[1], entry[6], entry[7]) == ("01_현황", "가. 현황", "(단위 : 원)", "가. 현황 (단위 : 원)")


def rows_of(cells: list[list[str]]) -> str:
    return "".join("<TR>" + "".join(f"<TD>{c}</TD>" for c in row) + "</TR>" for row in cells)


# body -> per table, how many of its first rows come from its THEAD
@pytest.mark.parametrize("body, want", [
    pytest.param(f"<TABLE><THEAD>{rows_of([['부문', '과제']])}</THEAD><TBODY>{rows_of([['a', 'b']])}</TBODY></TABLE>",
                 [1], id="one-row"),
    pytest.param(f"<TABLE><THEAD>{rows_of([['부문', '과제'], ['', '기간']])}</THEAD>{rows_of([['a', 'b']])}</TABLE>",
                 [2], id="two-rows"),
    pytest.param(f"<TABLE><TBODY>{rows_of([['부문', '과제'], ['a', 'b']])}</TBODY></TABLE>", [0], id="no-thead"),
    # A blank row of the THEAD is no row of the record; a span from it still reaches the body.
    pytest.param(f"<table><thead>{rows_of([['', ' ']])}<tr><td rowspan='3'>부문</td><td>과제</td></tr></thead>"
                 f"<tbody>{rows_of([['a'], ['b']])}</tbody></table>", [1], id="blank-row-and-a-span-into-the-body"),
    pytest.param(f"<TABLE><TBODY>{rows_of([['a', 'b']])}</TBODY><THEAD>{rows_of([['부문', '과제']])}</THEAD></TABLE>",
                 [0], id="thead-after-the-body"),
    # A nested table's rows and THEAD are its own.
    pytest.param(f"<TABLE><THEAD><TR><TD>머리<TABLE>{rows_of([['n1'], ['n2']])}</TABLE></TD></TR></THEAD>"
                 f"{rows_of([['a']])}</TABLE>", [1, 0], id="a-table-nested-in-the-head"),
    pytest.param(f"<TABLE><TR><TD><TABLE><THEAD>{rows_of([['n']])}</THEAD>{rows_of([['m']])}</TABLE></TD></TR>"
                 f"{rows_of([['a']])}</TABLE>", [0, 1], id="a-nested-tables-head"),
])
def test_head_rows_of_an_outline(body, want):
    assert [e[9] for e in outline(body)] == want
