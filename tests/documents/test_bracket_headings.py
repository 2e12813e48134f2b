"""Headings in angle brackets: DART writes "<CE 부문 주요제품 시장점유율 추이>" and "(단위 : 백만원) <A 사업부문>"
as text in members that are not XML anyway (CP949 under a UTF-8 declaration, `&cr;`, bare `&`). In such a member
a `<` begins markup only where a complete tag (an ASCII name, attributes with values or bare) or a comment, CDATA, a
processing instruction or the document type declaration follows; a well-formed member reaches libxml2 as it is."""
import pathlib

import pytest

from velquin import _gridwell as G
from velquin import _holdermotive as H
from velquin import _keyfiling as K

DART = pathlib.Path(__file__).parent.parent / "fixtures" / "dart"


def fixture(encoding):
    name = "segment_headings.xml" if encoding == "utf-8" else "segment_headings.cp949.xml"
    return (DART / name).read_bytes()


@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])
def test_segment_headings_stay_whole(encoding):
    data = fixture(encoding)
    if encoding == "cp949":
        assert data == fixture("utf-8").decode().encode("cp949")
    tables = G.extract_gridwell(data)
    assert [(t.caption, t.unit_hint) for t in tables] == [
        ("<CE 부문 주요제품 시장점유율 추이>", ""),
        ("<반도체 사업부문 주요제품 시장점유율 추이>", ""),
        ("<Harman 부문 주요제품 시장점유율 추이>", ""),
        ("(단위 : 백만원) <A 사업부문>", "(단위 : 백만원)"),
        ("조직도.jpg", ""),  # the unclosed picture holds nothing after it
    ]
    # Text after the first heading reads as written: bare and escaped ampersands alike.
    assert tables[2].rows[1][0] == "Headunits & 인포테인먼트"
    # A start tag with unquoted values is read with them.
    assert tables[3].rows == [["구 분", "매출액", ""], ["C&T 부문", "1,234", "1,100"]]


def row(body, encoding="utf-8"):
    """The cell texts of a member that is not well-formed (`&cr;`) whose first cell holds `body`."""
    data = (f'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><TABLE><TR><TD>{body}</TD>'
            f"<TD>끝&cr;</TD></TR></TABLE></DOCUMENT>").encode(encoding)
    tables = G.extract_gridwell(data)
    return tables[0].rows[0] if tables else None


@pytest.mark.parametrize("body,cells", [
    ("<CE 부문 주요제품>", ["<CE 부문 주요제품>", "끝"]),
    ("<IM 부문>, <DP a=1 b>, <X y=\"1\" z>", ["<IM 부문>, ,", "끝"]),  # a bare name is an attribute: two tags
    ("(단위 : 백만원) <A 사업부문>", ["(단위 : 백만원) <A 사업부문>", "끝"]),
    ("<A사업부문> </A 사업부문> </A", ["<A사업부문> </A 사업부문> </A", "끝"]),
    ("<당기>a</당기>", ["<당기>a</당기>", "끝"]),  # names beyond ASCII begin no markup here
    ("<!-- 주석 없음 <?pi <![CDATA[x", ["<!-- 주석 없음 <?pi <![CDATA[x", "끝"]),  # nothing closes them
    ("a &lt; b &amp; c &#60; d", ["a < b & c < d", "끝"]),
    ("<SPAN USERMARK='B'>가</SPAN><P/>나", ["가 나", "끝"]),
    ("<SPAN USERMARK=B>가</SPAN>", ["가", "끝"]),  # an unquoted value is read
    ("<IMG WIDTH=600 HEIGHT=400>a.jpg", ["a.jpg", "끝"]),  # and an unclosed tag holds nothing
    ("<IMG WIDTH=600>a.jpg</IMG>", ["a.jpg", "끝"]),
    ("<SPAN TITLE='R&D'>R&D</SPAN>", ["R&D", "끝"]),
])
@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])
def test_markup_in_a_member_that_is_not_xml(body, cells, encoding):
    assert row(body, encoding) == cells


def test_unquoted_spans_are_spans():
    cells = "<TD COLSPAN=2>a</TD></TR><TR><TD ROWSPAN=2>b</TD><TD>c</TD></TR><TR><TD>d</TD>"
    data = f"<DOCUMENT><TABLE><TR>{cells}</TR></TABLE><P>&cr;</P></DOCUMENT>".encode()
    assert G.extract_gridwell(data)[0].rows == [["a", ""], ["b", "c"], ["b", "d"]]


def test_every_reader_keeps_the_heading():
    head = '<?xml version="1.0" encoding="utf-8"?><DOCUMENT><DOCUMENT-NAME>임원ㆍ주요주주특정증권등소유상황보고서</DOCUMENT-NAME>'
    body = ('<P><CE 부문 변동></P><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR>'
            '<TD AUNIT="RPT_RSN">장내매수(+)</TD><TD AUNIT="RMK">&cr;<IM 부문> R&D 담당</TD></TR></TABLE></TABLE-GROUP>')
    data = (head + body + "</DOCUMENT>").encode("cp949")
    assert H.parse_change_details(data)["lines"][0]["note"] == "<IM 부문> R&D 담당"
    assert "<CE 부문 변동>" in K.parse_form(data).text


@pytest.mark.parametrize("text", [
    '<?xml version="1.0" encoding="utf-8"?><!-- R&D <CE 부문> --><D>x &amp; <당기>y</당기></D>',
    "<D><![CDATA[R&D <CE 부문>]]><P A='1'>&lt;</P></D>",
    "<?pi R&D &cr;?><D>&#60;CE 부문></D>",
])
def test_well_formed_members_reach_the_parser_as_they_are(text):
    # An '&' that XML would refuse in text is no sign of a broken member inside a comment, CDATA or a PI.
    xmltest = pytest.importorskip("velquin._xmltest")
    assert xmltest.repair(text.encode())["bytes"] is None
    assert xmltest.repair(text.encode("cp949"))["bytes"] == text.encode()  # only written out as UTF-8


@pytest.mark.parametrize("cells, rows", [
    ("<TD NOWRAP>a</TD><TD>b</TD>", [["a", "b"]]),  # a bare attribute name is markup, as in HTML
    ('<TD><A x="1"y="2">a</A></TD><TD>b</TD>', [['<A x="1"y="2">a</A>', "b"]]),
    ("<TD>a</TD></TD></TR><TR><TD>b</TD>", [["a"], ["b"]]),  # an end tag that closes nothing is text
    ("<TD><B>a</TD><TD>b</TD>", [["a", "b"]]),  # an end tag closes what was opened inside its element
])
@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])
def test_end_tags_keep_the_rest_of_a_member_that_is_not_xml(cells, rows, encoding):
    data = ('<?xml version="1.0" encoding="utf-8"?><D><P>R&D</P><TABLE><TR>' + cells + "</TR></TABLE>"
            "<TABLE><TR><TD>끝</TD></TR></TABLE></D>").encode(encoding)
    assert [t.rows for t in G.extract_gridwell(data)] == [rows, [["끝"]]]


@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])
def test_a_member_broken_only_by_its_nesting_is_not_xml(encoding):
    data = ('<?xml version="1.0" encoding="utf-8"?><D><P>x<BR></P><P><당기>b</당기></P>'
            "<TABLE><TR><TD>c</TD></TR></TABLE></D>").encode(encoding)
    assert [(t.caption, t.rows) for t in G.extract_gridwell(data)] == [("<당기>b</당기>", [["c"]])]
