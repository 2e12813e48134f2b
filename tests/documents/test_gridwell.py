import dataclasses
import io
import pathlib
import random
import re
import struct
import sys
import threading
import time
import zipfile

import pytest
from lxml import etree

from support import dart
from table_oracles import (DECLARATIONS, cell_text, collect, lxml_refuses, owner_table, parse, sibling_text, span,
                           tag_name, text_rows)
from velquin import _gridwell as G
from velquin import _keyfiling as K

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "documents"
SMALL = (FIXTURES / "report_small.xml").read_bytes()


# --- A plain reading of the table context on lxml, used as the oracle --------------------------

UNIT = re.compile(r"\(\s*단위\s*[:：][^)]{0,40}\)")


def holds_data_table(el):
    for node in el.iter():
        if tag_name(node) == "table" and sum(1 for x in node.iter() if tag_name(x) == "tr") > 3:
            return True
    return False


def caption(table):
    for child in table:
        if tag_name(child) == "caption" and cell_text(child):
            return cell_text(child)
    sib = table.getprevious()
    while sib is not None:
        if cell_text(sib):
            return cell_text(sib)
        sib = sib.getprevious()
    return ""


def scan_siblings(table, limit, read):
    """The context scans: the preceding siblings, at most `limit` of them with text, none past a data table."""
    sib, n = table.getprevious(), 0
    while sib is not None and n < limit:
        if holds_data_table(sib):
            return ""
        text = sibling_text(sib)
        found = read(text)
        if found:
            return found
        n += bool(text)
        sib = sib.getprevious()
    return ""


def unit_note(table):
    return scan_siblings(table, 2, lambda text: (m := UNIT.search(text)) and m.group(0))


def intro(table):
    return scan_siblings(table, 3, lambda text: left[:200] if len(left := UNIT.sub("", text).strip()) >= 8 else "")


def section_title(el):
    cur = el
    while cur is not None:
        sib = cur.getprevious()
        while sib is not None:
            if tag_name(sib) == "title" and cell_text(sib):
                return cell_text(sib)[:60]
            sib = sib.getprevious()
        cur = cur.getparent()
    return ""


def basis(el, label):
    s = (section_title(el) + " " + label).replace(" ", "")
    if "연결" in s:
        return "연결"
    return "별도" if any(w in s for w in ("재무제표", "재무상태표", "감사보고서")) else ""


def reference(data):
    root = parse(data)
    label = next((cell_text(n)[:40] for n in root.iter() if tag_name(n) in ("document-name", "title") and cell_text(n)), "")
    out = []
    for t in root.iter():
        if tag_name(t) != "table":
            continue
        rows = text_rows(t)
        if rows:
            out.append(G.DocumentTable(caption=caption(t), rows=rows, basis=basis(t, label), unit_hint=unit_note(t),
                                       intro=intro(t)))
    return out


# --- The record ---------------------------------------------------------------------------------

def test_record_shape():
    t = G.DocumentTable("c", [["a"]])
    assert (t.caption, t.rows, t.basis, t.unit_hint, t.intro) == ("c", [["a"]], "", "", "")
    assert [f.name for f in dataclasses.fields(G.DocumentTable)] == ["caption", "rows", "basis", "unit_hint", "intro"]
    assert t == G.DocumentTable(caption="c", rows=[["a"]])
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.caption = "x"
    assert G._MAX_SPAN == {"colspan": 40, "rowspan": 200}
    assert G._UNIT_NOTE_RE.pattern == r"\(\s*단위\s*[:：][^)]{0,40}\)"


# --- The small DART-like report -----------------------------------------------------------------

def test_small_report_matches_reference():
    got = G.extract_gridwell(SMALL)
    assert got == reference(SMALL)
    assert G.extract_gridwell(xml_bytes=SMALL) == got


def test_small_report_exact():
    got = G.extract_gridwell(SMALL)
    first = got[0]
    assert first.caption == "(단위 : 백만원)"
    assert first.rows == [["품목", "수주총액", "", "비고"], ["품목", "수량", "금액", "비고"],
                          ["선박 A형", "1,234", "5,678", "<주1> 참고"], ["합 계", "6,912", "", "a b"]]
    assert (first.basis, first.unit_hint, first.intro) == ("", "(단위 : 백만원)", "가. 수주 현황")
    # The one-row table carrying a note is a table of its own and the note of the next one.
    assert got[1].rows == [["(단위 ： 천원)"]]
    assert (got[2].unit_hint, got[2].intro, got[2].caption) == ("(단위 ： 천원)", "나. 판매 경로", "(단위 ： 천원)")
    # Layout table first, then its nested tables, each with its own rows only.
    layout, assets, income = got[3], got[4], got[5]
    assert layout.rows == [["구분", "뒤 글"]] and layout.basis == "연결"
    assert assets.rows[-1] == ["계", "100"] and assets.caption == ""
    assert (income.caption, income.rows, income.basis) == ("손익", [["매출", "50"]], "연결")
    assert income.unit_hint == "" and income.intro == ""  # the 4-row table before it stops both scans
    rolled = got[6]
    assert rolled.rows == [["A", "B", "C"], ["A"], ["A", "D", "C", "E"], ["F"]]
    assert rolled.basis == "별도" and rolled.unit_hint == "(단위: 원)"
    assert rolled.intro == "당사의 별도 기준 요약 재무정보는 다음과 같습니다."
    assert got[7].rows == [["A", "B"], ["C", ""], ["D", "B", "E"]]
    assert got[8].rows == [["A", "B"], ["", "C", "D"]]
    assert got[9].rows == [["X", "", "Y"], ["X", "", "Z"]]
    assert got[10].rows == [["wide"] + [""] * 39, ["x", "", "", "y", "z", "", "w"]]
    assert got[11].rows == [["네임스페이스"]]
    assert got[12].caption.startswith("네임스페이스")  # empty caption child: falls back to the siblings
    assert len(got) == 13  # the caption-only table has no rows


@pytest.mark.parametrize("mutate", [
    lambda s: re.sub(r"<(/?)([A-Za-z:-]+)", lambda m: "<" + m.group(1) + m.group(2).lower(), s),  # lower-case tags
    lambda s: s.replace("<?xml version=\"1.0\" encoding=\"utf-8\"?>", "\ufeff  "),
])
def test_markup_variants(mutate):
    data = mutate(SMALL.decode()).encode()
    assert G.extract_gridwell(data) == G.extract_gridwell(SMALL)


def doc(body, label="사업보고서"):
    return f"<DOCUMENT><DOCUMENT-NAME>{label}</DOCUMENT-NAME><BODY>{body}</BODY></DOCUMENT>".encode()


TABLE = "<TABLE><TR><TD>x</TD></TR></TABLE>"
DATA5 = "<TABLE>" + "<TR><TD>r</TD></TR>" * 5 + "</TABLE>"


@pytest.mark.parametrize("body,unit,intro", [
    ("<P>(단위 백만원)</P>" + TABLE, "", "(단위 백만원)"),
    ("<P>[단위: 백만원]</P>" + TABLE, "", "[단위: 백만원]"),
    ("<P>(단위：천원)</P>" + TABLE, "(단위：천원)", ""),
    ("<P>(단위: " + "가" * 41 + ")</P>" + TABLE, "", "(단위: " + "가" * 41 + ")"),
    ("<P>(단위: 백만원)</P>" + DATA5 + TABLE, "", ""),
    ("<P>(단위: 백만원)</P><P>첫째 문단입니다</P><P>둘째 문단입니다</P>" + TABLE, "", "둘째 문단입니다"),
    ("<P>(단위: 백만원)</P><P/><P> </P><P>둘째 문단입니다</P>" + TABLE, "(단위: 백만원)", "둘째 문단입니다"),
    ("<P><B>(단위</B>: 백만원)</P>" + TABLE, "(단위: 백만원)", ""),  # an inline element: one run of text
    ("<P>수주 현황 (단위 : 백만원) 은 다음과 같다</P>" + TABLE, "(단위 : 백만원)", "수주 현황  은 다음과 같다"),
    ("<P>1234567</P><P>12345678</P><P>x</P>" + TABLE, "", "12345678"),
    ("<P>" + "가" * 250 + "</P>" + TABLE, "", "가" * 200),
    ("<P>abcdefgh</P><P>1</P><P>2</P><P>3</P>" + TABLE, "", ""),
    ("<P>앞 글 (단위</P><P>: 원) 뒤의 설명</P>" + TABLE, "", ": 원) 뒤의 설명"),  # a note across two siblings is neither's
    ("<P>(단위: 원)" + " " * 50 + "x" * 300 + "</P>" + TABLE, "(단위: 원)", "x" * 200),
    ("<P>x(단위:원)(단위:원) (단위:원)yz 끝까지 갑니다</P>" + TABLE, "(단위:원)", "x yz 끝까지 갑니다"),
    ("<P>" + "가" * 199 + " (단위:원)   </P>" + TABLE, "(단위:원)", "가" * 199),
    ("<P>" + "가" * 199 + " " * 100 + "(단위:원)나</P>" + TABLE, "(단위:원)", "가" * 199 + " "),
    ("<P>" + "가" * 200 + " " * 100 + "(단위:원)</P>" + TABLE, "(단위:원)", "가" * 200),
    ("<P>(단위: 원)</P><!-- note --><?pi x?>" + TABLE, "(단위: 원)", ""),
    ("<P>abcdefghij</P><!-- a comment --><?pi x?>" + TABLE, "", "abcdefghij"),
    ("<TABLE><TR><TD><TABLE><TR><TD>a</TD></TR><TR><TD>b</TD></TR></TABLE></TD></TR><TR><TD>(단위: 원)</TD></TR></TABLE>"
     + TABLE, "", ""),
])
def test_unit_note_and_intro(body, unit, intro):
    got = G.extract_gridwell(doc(body))[-1]
    assert (got.unit_hint, got.intro) == (unit, intro)
    assert G.extract_gridwell(doc(body)) == reference(doc(body))


UNIT_CORPUS = ["(단위: 원)", "( \u3000단위\u00a0：\n천원 )", "((단위:원)", "(단위:(원)", "(단위:)", "(단위 ：" + "x" * 40 + ")",
               "(단위 ：" + "x" * 41 + ")", "(단위:\n\n)(단위: 2)", "a(단위:1)b(단위:2)c", "(\u200b단위:원)", "(단위:원",
               "(단위 :" + "가" * 40 + ")", "(단위 :" + "가" * 41 + ")", "(단위:(단위:원)", "(" + " " * 300 + "단위" + "\u3000" * 300 + ":원)"]


@pytest.mark.parametrize("text", UNIT_CORPUS)
def test_unit_note_pattern_twin(text):
    # The walk's pattern engine against the host's re, through unit_hint and intro.
    data = doc(f"<P>{text}</P><P>abcdefgh</P>" + TABLE)
    got = G.extract_gridwell(data)[-1]
    m = G._UNIT_NOTE_RE.search(text)
    assert got.unit_hint == (m.group(0) if m else "")
    assert G.extract_gridwell(data) == reference(data)


@pytest.mark.parametrize("body,label,want", [
    ("<TITLE>2. 연결재무제표</TITLE>" + TABLE, "사업보고서", "연결"),
    ("<TITLE>4. 재무제표</TITLE>" + TABLE, "사업보고서", "별도"),
    ("<TITLE>II. 사업의 내용</TITLE>" + TABLE, "사업보고서", ""),
    ("<TITLE>연 결 재무제표</TITLE>" + TABLE, "사업보고서", "연결"),
    ("<TITLE>연\n결 재무제표</TITLE>" + TABLE, "사업보고서", "별도"),
    (TABLE, "연결감사보고서", "연결"),
    (TABLE, "감사보고서", "별도"),
    ("<TITLE>4. 재무제표</TITLE><GROUP><P>x</P>" + TABLE + "</GROUP>", "사업보고서", "별도"),
    ("<TITLE></TITLE>" + TABLE, "사업보고서", ""),
])
def test_basis(body, label, want):
    got = G.extract_gridwell(doc(body, label))
    assert got[-1].basis == want
    assert got == reference(doc(body, label))


def test_document_label_cut_and_title_fallback():
    long = "가" * 45
    got = G.extract_gridwell(f"<D><X><TITLE>{long}재무제표</TITLE></X><Y>{TABLE}</Y></D>".encode())
    assert got[0].basis == "" and got[0].caption == ""
    got = G.extract_gridwell(f"<D><X><TITLE>감사보고서</TITLE></X><Y>{TABLE}</Y></D>".encode())
    assert got[0].basis == "별도"


@pytest.mark.parametrize("body,rows", [
    ("<TABLE><CAPTION>c</CAPTION></TABLE>", []),
    ("<TABLE><TR><TD> </TD><TD>\u3000</TD></TR></TABLE>", []),
    ("<TABLE><TR><TD>\u200b</TD></TR></TABLE>", [["\u200b"]]),
    ("<TABLE><TR><TD><TABLE><TR><TD>a</TD></TR></TABLE></TD></TR></TABLE>", [["a"]]),
    ("<TABLE><TR><TD>구분</TD><TD>" + TABLE + TABLE + "</TD></TR></TABLE>", [["구분", ""], ["x"], ["x"]]),
    ("<TABLE><TR><TD>a<TE>b</TE></TD><TE>t</TE><TU>u</TU><X><TD>deep</TD></X></TR></TABLE>", [["a b", "t", "u"]]),
    # DART's TE and TU cells are read as TD and TH are: spans, carries, nested tables, blank cells
    ('<TABLE><TR><TE ROWSPAN="2">a</TE><TU COLSPAN="2">u</TU><TD>b</TD></TR><TR><TH>c</TH><te>d</te></TR></TABLE>',
     [["a", "u", "", "b"], ["a", "c", "d"]]),
    ('<TABLE><TR><TD ROWSPAN="2">a</TD><TE>1</TE></TR><TR><TE COLSPAN="2">2</TE><TU>원</TU></TR></TABLE>',
     [["a", "1"], ["a", "2", "", "원"]]),
    ("<TABLE><TR><TE>x<TABLE><TR><TU>in</TU></TR></TABLE>y</TE><TU> </TU></TR></TABLE>", [["x y", ""], ["in"]]),
    ('<TABLE><TR><TE ROWSPAN="2"> </TE><TU>\u3000</TU></TR><TR><TE>a</TE></TR></TABLE>', [["", "a"]]),
])
def test_grids(body, rows):
    got = G.extract_gridwell(doc(body))
    assert [r for t in got for r in t.rows] == rows


# '100' spans 40 columns: a span wider than 40 columns fills the table's width, never less than 40.
SPAN_CASES = [('COLSPAN="2" colspan="5"', 2), ('COLSPAN="" colspan="4"', 4), ('COLSPAN=" " colspan="4"', 1),
              ('COLSPAN="3 "', 3), ('COLSPAN="+3"', 3), ('COLSPAN="0"', 1), ('COLSPAN="-2"', 1),
              ('COLSPAN="2.0"', 1), ('COLSPAN="abc"', 1), ('COLSPAN="3px"', 1), ('COLSPAN="100"', 40),
              ('COLSPAN="１_2"', 12), ('COLSPAN="1__2"', 1), ('COLSPAN="_2"', 1), ('ColSpan="3"', 1), ("", 1),
              (f'COLSPAN="{"0" * 4299}5"', 5), (f'COLSPAN="{"0" * 4300}5"', 1), (f'COLSPAN="{"0_" * 4299}5"', 5)]


@pytest.mark.parametrize("attrs,width", SPAN_CASES)
def test_colspan(attrs, width):
    got = G.extract_gridwell(doc(f"<TABLE><TR><TD {attrs}>v</TD><TD>end</TD></TR></TABLE>"))
    assert got[0].rows == [["v"] + [""] * (width - 1) + ["end"]]


@pytest.mark.parametrize("tag", ["TD", "TE", "TU"])
def test_position_budget_counts_every_cell(tag):
    # Cells of 40 columns by 200 rows carried into empty rows unfold far past the position budget: the
    # document gives no tables, whatever the cell's tag; ten such cells stay within it.
    cell = f'<{tag} COLSPAN="40" ROWSPAN="200">a</{tag}>'
    big = f"<D><TABLE><TR><TD>k</TD></TR></TABLE><TABLE><TR>{cell * 9000}</TR>{'<TR/>' * 199}</TABLE></D>"
    assert G.extract_gridwell(big.encode()) == []
    within = G.extract_gridwell(f"<D><TABLE><TR>{cell * 10}</TR>{'<TR/>' * 199}</TABLE></D>".encode())
    assert (len(within[0].rows), len(within[0].rows[-1])) == (200, 400)


@pytest.mark.parametrize("rowspan, covered", [("250", 250), ("562", 251), ("1000000000", 251), ("9" * 30, 251)])
@pytest.mark.parametrize("grid", ["extract_gridwell", "parse_form"])
def test_row_span_taller_than_200_rows(grid, rowspan, covered):
    # A row span is honoured over the rows its table has (here 251), however tall it is written; it ends
    # with its table. `_span` still reports the capped value to Python callers.
    body = (f'<TABLE><TR><TD ROWSPAN="{rowspan}">A</TD><TD>r0</TD></TR>'
            + "".join(f"<TR><TD>r{i}</TD></TR>" for i in range(1, 250)) + "<TR><TD>end</TD></TR></TABLE>"
            + "<TABLE><TR><TD>next</TD></TR></TABLE>")
    want = [["A", f"r{i}"] for i in range(250)] + [["A", "end"] if covered > 250 else ["end"]]
    if grid == "extract_gridwell":
        first, second = G.extract_gridwell(doc(body))
        assert (first.rows, second.rows) == (want, [["next"]])
        assert len({id(r[0]) for r in first.rows[:covered]}) == 1  # the repeats share one str
    else:
        first, second = K.parse_form(doc(body)).tables
        assert [[s.text for s in r] for r in first.grid] == want and [s.text for s in second.grid[0]] == ["next"]
        assert {r[0].key for r in first.grid[:covered]} == {0}  # one slot at every position it covers
    assert G._span(parse(doc(body)).find(".//TD"), "rowspan") == min(int(rowspan), 200)


def grid_rows(grid, data):
    """The text rows of each table of `data` as extract_gridwell or parse_form reads them."""
    if grid == "extract_gridwell":
        return [t.rows for t in G.extract_gridwell(data)]
    return [[[s.text for s in r] for r in t.grid] for t in K.parse_form(data).tables]


@pytest.mark.parametrize("colspan, covered", [("45", 45), ("46", 46), ("100", 47), ("1000000000", 47), ("9" * 30, 47)])
@pytest.mark.parametrize("grid", ["extract_gridwell", "parse_form"])
def test_column_span_wider_than_40_columns(grid, colspan, covered):
    # A subsidiary list: a header over 45 company columns between a row-spanned label and total, over rows of
    # 47 cells. A column span is honoured over the columns the table has (here 47), however wide it is
    # written; `_span` still reports the capped value to Python callers.
    names = [f"c{i}" for i in range(45)]
    body = (f'<TABLE><TR><TH ROWSPAN="2">구분</TH><TH COLSPAN="{colspan}">전체</TH><TH ROWSPAN="2">합계</TH></TR>'
            f'<TR>{"".join(f"<TH>{n}</TH>" for n in names)}</TR>'
            + "".join(f'<TR><TD>r{r}</TD>{"".join(f"<TE>{r}.{i}</TE>" for i in range(45))}<TE>t{r}</TE></TR>'
                      for r in range(3)) + "</TABLE><TABLE><TR><TD>next</TD></TR></TABLE>")
    header = ["구분", "전체"] + ["" if grid == "extract_gridwell" else "전체"] * (covered - 1) + ["합계"]
    # past 45 columns the total stands beyond the company row's end: its row span waits for a row that reaches it
    companies = ["구분"] + names + (["합계"] if covered == 45 else [])
    data = [[f"r{r}"] + [f"{r}.{i}" for i in range(45)] + [f"t{r}"] for r in range(3)]
    if covered == 46:
        data[0].append("합계")
    assert grid_rows(grid, doc(body)) == [[header, companies] + data, [["next"]]]
    assert G._span(parse(doc(body)).find(".//TH[@COLSPAN]"), "colspan") == 40


@pytest.mark.parametrize("grid", ["extract_gridwell", "parse_form"])
def test_column_spans_of_a_billion_columns_have_the_position_budget(grid):
    # A cell of 10^9 columns spans the table's width: 300 such cells make one row of 90,000 positions; 2,000 of
    # them would make 4 million, past the position budget, and the document gives no tables, as for row spans.
    cell = '<TD COLSPAN="1000000000">a</TD>'
    within = grid_rows(grid, f"<D><TABLE><TR>{cell * 300}</TR></TABLE></D>".encode())
    assert [len(row) for row in within[0]] == [90_000] and within[0][0][300] == "a"
    small = "<TABLE><TR><TD>k</TD></TR></TABLE>"
    assert grid_rows(grid, f"<D>{small}<TABLE><TR>{cell * 2000}</TR></TABLE></D>".encode()) == []


def test_comment_cdata_and_undefined_entity():
    data = doc("<TABLE><TR><TD>1,234<BR/>원</TD><TD>a<!-- c -->b</TD><TD>x&nbsp;y</TD><TD><![CDATA[<b>]]>c</TD></TR></TABLE>")
    assert G.extract_gridwell(data)[0].rows == [["1,234 원", "a b", "xy", "<b>c"]]


# --- Payloads and archives ----------------------------------------------------------------------

def make_zip(members, method=zipfile.ZIP_DEFLATED):
    return dart.archive(*members, compression=method)


def one_table(text, label="사업보고서"):
    return doc(f"<TABLE><TR><TD>{text}</TD></TR></TABLE>", label)


def test_archive_members_in_order():
    archive = make_zip([("main.xml", one_table("본문")), ("image.jpg", b"\xff\xd8 not xml"),
                        ("dir/", b""), ("report.htm", one_table("html")), ("Attach.XML", one_table("감사", "감사보고서"))])
    got = G.extract_gridwell(archive)
    assert [t.rows for t in got] == [[["본문"]], [["감사"]]]
    assert [t.basis for t in got] == ["", "별도"]
    assert G._xml_payloads(archive) == [one_table("본문"), one_table("감사", "감사보고서")]
    assert G._xml_payloads(b"<x/>") == [b"<x/>"]


def flip_crc(archive, name):
    # Corrupt the stored data of `name` without touching the headers: the CRC no longer matches.
    info = zipfile.ZipFile(io.BytesIO(archive)).getinfo(name)
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data = bytearray(archive)
    data[start] ^= 0x01
    return bytes(data)


@pytest.mark.parametrize("archive", [
    make_zip([("a.xml", one_table("a")), ("b.xml", one_table("b"))], zipfile.ZIP_STORED),
])
def test_bad_crc_drops_everything(archive):
    bad = flip_crc(archive, "b.xml")
    with pytest.raises(zipfile.BadZipFile):
        [zipfile.ZipFile(io.BytesIO(bad)).read(n) for n in ("a.xml", "b.xml")]
    assert G.extract_gridwell(bad) == []
    assert G.extract_gridwell(archive) != []


@pytest.mark.parametrize("data", [
    b"", b"P", b"PK", b"PK" + one_table("x"), make_zip([("a.jpg", b"x"), ("b.html", b"<html/>")]),
    make_zip([("a.xml", b"<<<<not xml")]),
])
def test_empty_results(data):
    assert G.extract_gridwell(data) == []


def test_unreadable_member_and_good_member():
    archive = make_zip([("a.xml", b"\x00\x01"), ("b.xml", one_table("b"))])
    assert [t.rows for t in G.extract_gridwell(archive)] == [[["b"]]]


def test_unsupported_member_method():
    archive = bytearray(make_zip([("a.xml", one_table("a"))], zipfile.ZIP_STORED))
    # Mark the member as compressed with a method zipfile does not read (zstd, 93), in both headers.
    for sig in (b"PK\x03\x04", b"PK\x01\x02"):
        at = archive.find(sig)
        off = at + (8 if sig == b"PK\x03\x04" else 10)
        archive[off:off + 2] = (93).to_bytes(2, "little")
    assert G.extract_gridwell(bytes(archive)) == []


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_archive_methods_zipfile_reads(method):
    archive = make_zip([("a.xml", one_table("a")), ("b.xml", one_table("b"))], method)
    assert [t.rows for t in G.extract_gridwell(archive)] == [[["a"]], [["b"]]]


def test_encrypted_member():
    archive = bytearray(make_zip([("a.xml", one_table("a"))], zipfile.ZIP_STORED))
    archive[archive.find(b"PK\x03\x04") + 6] |= 1
    archive[archive.find(b"PK\x01\x02") + 8] |= 1
    with pytest.raises(RuntimeError):
        zipfile.ZipFile(io.BytesIO(bytes(archive))).read("a.xml")
    assert G.extract_gridwell(bytes(archive)) == []


def host_payloads(archive):
    # What zipfile makes of the archive: the ".xml" members in order, or nothing when it refuses.
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            return [z.read(i) for i in z.infolist() if i.filename.lower().endswith(".xml")]
    except Exception:
        return []


def patch(archive, sig, off, new, nth=0):
    data, at = bytearray(archive), -1
    for _ in range(nth + 1):
        at = data.find(sig, at + 1)
    data[at + off:at + off + len(new)] = new
    return bytes(data)


PAIR = make_zip([("a.xml", one_table("a")), ("pic.jpg", b"jpg"), ("b.xml", one_table("b"))], zipfile.ZIP_STORED)
UTF8 = make_zip([("가.xml", one_table("a"))], zipfile.ZIP_STORED)
DEFLATED = make_zip([("a.xml", one_table("a"))])


def declared_size(archive, size):
    size = struct.pack("<I", size)
    return patch(patch(archive, b"PK\x03\x04", 22, size), b"PK\x01\x02", 24, size)


@pytest.mark.parametrize("archive,readable", [
    (PAIR, True),
    (patch(PAIR, b"PK\x03\x04", 30, b"c"), False),                # local name of a.xml differs
    (patch(PAIR, b"PK\x03\x04", 30, b"q", nth=1), True),          # pic.jpg is never opened
    (patch(PAIR, b"PK\x01\x02", 8, b"\x20"), False),              # a.xml flagged compressed patched data
    (patch(PAIR, b"PK\x01\x02", 6, b"\x40"), False),              # a.xml needs version 6.4
    (patch(UTF8, b"PK\x03\x04", 7, b"\x00"), False),              # local name read as cp437
    (patch(patch(UTF8, b"PK\x03\x04", 30, b"\xff"), b"PK\x01\x02", 46, b"\xff"), False),  # not UTF-8
    (declared_size(DEFLATED, 10 ** 6), True),                    # data ends before its declared size
    (declared_size(DEFLATED, 5), False),                         # more data than declared
])
def test_archive_as_zipfile_reads_it(archive, readable):
    assert bool(host_payloads(archive)) == readable
    assert G._xml_payloads(archive) == host_payloads(archive)
    assert len(G.extract_gridwell(archive)) == len(host_payloads(archive))


def test_argument_types():
    with pytest.raises(TypeError):
        G.extract_gridwell(None)
    assert G.extract_gridwell(bytearray(one_table("x")))[0].rows == [["x"]]
    assert G.extract_gridwell(memoryview(one_table("x")))[0].rows == [["x"]]
    assert G.extract_gridwell(one_table("x").decode())[0].rows == [["x"]]
    assert G._xml_payloads("PK" + one_table("x").decode()[2:]) == ["PK" + one_table("x").decode()[2:]]


@pytest.mark.parametrize("declaration", DECLARATIONS)
def test_text_argument_as_lxml_takes_it(declaration):
    # refused when lxml refuses it, else read by its own characters whatever it declares
    text = declaration + "<D><TABLE><TR><TD>é 한</TD></TR></TABLE></D>"
    want = [] if lxml_refuses(text) else [[[cell_text(parse(text).find(".//TD"))]]]
    assert [t.rows for t in G.extract_gridwell(text)] == want


# --- The element model against lxml ---------------------------------------------------------------

MODEL_DOCS = [
    SMALL,
    b'<!DOCTYPE r [<!ENTITY x "hello">]><r><td>a&x;b<!--c-->d<?pi z?>e<b>f</b>g<![CDATA[ij]]>k</td></r>',
    b"<!--top--><?top pi?><R xmlns='urn:x' xmlns:p='urn:p'><p:TABLE><TR><TD>1</TD></TR></p:TABLE><TITLE/>"
    b"<Table><tr><td rowspan=' 3 '>x<table><tr><td>in</td></tr></table>after</td></tr></Table></R>",
    "<D><TD COLSPAN='&#51;'>\u00a0x\u3000y\u200b</TD><TD>\r\n</TD><TD colspan='&amp;'>&#65;&lt;</TD></D>".encode(),
    # Attribute values that only the internal DTD gives (lxml's get() reads them).
    b'<!DOCTYPE D [<!ATTLIST TD COLSPAN CDATA "3" rowspan CDATA #FIXED "&#50;"><!ATTLIST p:TD ROWSPAN CDATA "4">]>'
    b'<D xmlns:p="u"><TD>x</TD><TD COLSPAN="1">y</TD><p:TD>z</p:TD><q:TD>w</q:TD></D>',
]


def lxml_model(data):
    root = parse(data)
    order = list(root.iter())
    out = []
    for n in order:
        element = isinstance(n.tag, str)
        tag = tag_name(n) if tag_name(n) in ("table", "tr", "td", "th", "caption", "title", "document-name") else ""
        text = (n.text or "") if element or isinstance(n, etree._Entity) else ""
        pieces = list(n.itertext()) if element else []
        owner = owner_table(n)
        out.append({
            "element": element, "tag": tag, "text": text, "tail": n.tail or "", "cell_text": cell_text(n),
            "itertext": pieces, "itertext_joined": sibling_text(n) if element else "",
            "owner": None if owner is None else next(i for i, x in enumerate(order) if x is owner),
            "colspan": span(n, "colspan") if element else 1, "rowspan": span(n, "rowspan") if element else 1,
            "has_prev": n.getprevious() is not None, "has_parent": n.getparent() is not None,
            "collect": collect(n),
        })
    return out


@pytest.mark.parametrize("data", MODEL_DOCS)
def test_element_model_matches_lxml(data):
    X = pytest.importorskip("velquin._xmltest")
    want = lxml_model(data)
    assert X.nodes(data, "dom") == want
    assert X.nodes(data, "tree") == want


def test_tag_name_without_host():
    X = pytest.importorskip("velquin._xmltest")
    for tag in ["TÁBLA\u0130", "ΑΣ", "ΑΣΑ", "Σ", "AΣ\u0301", "AΣ\u0345B", "\u1fbcΣ", "AΣ\u00b7B", "AΣ\u0387"]:
        data = f"<{tag}/>".encode()
        assert X.tag_name(data) == etree.fromstring(data).tag.lower() == tag.lower(), tag
    assert G._tag_name(etree.Comment("x")) == "" and G._tag_name(etree.Element("{urn:x}TD")) == "td"
    assert G._tag_name(None) == "" and G._tag_name(etree.fromstring("<x:TD/>", etree.XMLParser(recover=True))) == "x:td"


@pytest.mark.parametrize("data", MODEL_DOCS)
def test_element_functions_on_lxml_elements(data):
    root = parse(data)
    for n in root.iter():
        assert G._tag_name(n) == tag_name(n)
        assert G._cell_text(n) == cell_text(n)
        assert G._owner_table(n) is owner_table(n)
        if isinstance(n.tag, str):
            assert (G._span(n, "colspan"), G._span(cell=n, name="rowspan")) == (span(n, "colspan"), span(n, "rowspan"))
            parts = []
            G._collect_text(n, parts, root=n)
            assert parts == collect(n)
    with pytest.raises(KeyError):
        G._span(root, "width")
    deep = etree.fromstring(b"<a>" * 2000 + b"x" + b"</a>" * 2000, etree.XMLParser(huge_tree=True))
    assert G._cell_text(deep) == "x"


def test_archive_writer_round_trip():
    X = pytest.importorskip("velquin._xmltest")
    members = [("[Content_Types].xml", b"<Types/>" * 100), ("xl/시트.xml", one_table("w")), ("empty.txt", b"")]
    data = X.zip_write(members)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        assert [(i.filename, i.compress_type) for i in z.infolist()] == [(n, zipfile.ZIP_DEFLATED) for n, _ in members]
        assert [z.read(n) for n, _ in members] == [d for _, d in members]
    assert X.zip_write(members) == data  # same members, same bytes
    assert zipfile.ZipFile(io.BytesIO(X.zip_write([]))).namelist() == []
    assert [t.rows for t in G.extract_gridwell(data)] == [[["w"]]]


def large_report(tables):
    """A report of `tables` small tables, each after a paragraph and a unit note: past 64 KB from about
    500 tables, the size from which a document is read on a thread of its own."""
    return doc("".join(f"<P>{i}번째 표의 설명입니다.</P><P>(단위 : 원)</P><TABLE><TR><TH ROWSPAN='2'>구분 {i}</TH>"
                       f"<TE>{i * 1000:,}</TE></TR><TR><TU>원</TU></TR></TABLE>" for i in range(tables)))


LARGE = large_report(800)


def test_large_documents_read_as_small_ones():
    assert len(LARGE) > 64 * 1024
    got = G.extract_gridwell(LARGE)
    assert got == reference(LARGE)
    assert G.extract_gridwell(LARGE.decode()) == G.extract_gridwell(bytearray(LARGE)) == got
    assert G.extract_gridwell(make_zip([("a.xml", LARGE), ("b.xml", SMALL)])) == got + G.extract_gridwell(SMALL)
    with pytest.raises(TypeError):
        G.extract_gridwell(list(LARGE))


def test_other_threads_run_during_a_parse():
    # The parse and the grids touch no Python object and run without the GIL. With a switch interval far
    # longer than the call, the counting thread (which lets the GIL go on every step) can count while the
    # main thread is inside extract_gridwell only if the GIL is released there.
    data = large_report(20_000)
    count, ready, stop = [0], threading.Event(), threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            ready.set()
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        ready.wait()
        before = count[0]
        tables = G.extract_gridwell(data)
        during = count[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert len(tables) == 20_000 and tables[-1].rows == [["구분 19999", "19,999,000"], ["구분 19999", "원"]]
    assert during > 0


def test_threads_share_nothing():
    from concurrent.futures import ThreadPoolExecutor
    archive = make_zip([("a.xml", SMALL), ("b.xml", one_table("b"))])
    inputs = [SMALL, archive, doc(TABLE), b"PK junk", LARGE] * 16
    want = [G.extract_gridwell(d) for d in inputs]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(G.extract_gridwell, inputs)) == want


def test_html_parser_of_core():
    X = pytest.importorskip("velquin._xmltest")
    nodes = X.nodes(b"<html><body><TABLE><tr><td COLSPAN=2>a<td>b &nbsp;c</table><p>x", "html")
    cells = [n for n in nodes if n["tag"] == "td"]
    assert [(c["cell_text"], c["colspan"]) for c in cells] == [("a", 2), ("b \xa0c", 1)]
    assert X.nodes(b"\x00\xff<<<", "html") is None or isinstance(X.nodes(b"\x00\xff<<<", "html"), list)


@pytest.mark.parametrize("model", ["dom", "tree", "html"])
def test_core_parsers_read_the_encoding_asked_for(model):
    X = pytest.importorskip("velquin._xmltest")
    data = ('<?xml version="1.0" encoding="latin-1"?><a>한</a>' if model != "html"
            else "<html><body><p>한</p></body></html>").encode("utf-8")
    texts = lambda nodes: [n["text"] for n in nodes if n["text"]]
    assert texts(X.nodes(data, model, encoding="UTF-8")) == ["한"]
    assert texts(X.nodes(data, model)) != ["한"]  # detected: the declaration (or HTML's default) wins
    # an encoding without a converter is no reading at all, not a silent fall-back to detection
    assert X.nodes(data, model, encoding="no-such-encoding") is None


def random_doc(rng):
    # Nested sections, tables in cells and beside paragraphs, notes split across elements, blank pieces.
    words = ["가나다라", "(단위", ": 원)", "(단위 : 백만원)", "  ", "\u3000", "연결", "재무제표", "x", "(", ")", "단위", "abc defgh"]
    tags = ["S", "P", "TABLE", "TR", "TD", "TH", "TE", "TU", "TITLE", "CAPTION", "B"]
    cells = ("TD", "TH", "TE", "TU")

    def node(depth):
        if depth > 5 or rng.random() < 0.25:
            return rng.choice(words) if rng.random() < 0.8 else "<!--c-->"
        tag = rng.choice(tags)
        span = f' ROWSPAN="{rng.randint(1, 3)}"' if tag in cells and rng.random() < 0.3 else ""
        inner = "".join(node(depth + 1) for _ in range(rng.randint(0, 4)))
        if tag == "TABLE" and rng.random() < 0.7:  # mostly well-formed rows
            row = lambda: "".join(f"<{c}>{node(depth + 2)}</{c}>" for c in rng.choices(cells, k=rng.randint(1, 3)))
            inner = "".join(f"<TR>{row()}</TR>" for _ in range(rng.randint(1, 5))) + inner
        return f"<{tag}{span}>{inner}</{tag}>"

    return ("<DOCUMENT><DOCUMENT-NAME>" + rng.choice(["사업보고서", "감사보고서", ""]) + "</DOCUMENT-NAME>"
            + "".join(node(0) for _ in range(rng.randint(1, 8))) + "</DOCUMENT>").encode()


def test_random_documents_match_reference():
    rng = random.Random(4101)
    for _ in range(300):
        data = random_doc(rng)
        assert G.extract_gridwell(data) == reference(data), data
