"""parse_corp_list: each page is read by the module and by lxml's html.fromstring() with the same rules
walked in Python (XPath "//table//tr", ".//th", ".//td", text_content()); both must give the expected map.

Both stand on libxml2's HTML parser, but lxml's wheels bring their own libxml2 (2.14 and later: an HTML5
tokenizer), while the module uses the system's. Broken markup at the level of tags (missing, stray and
misnested tags) is repaired alike by both; malformed tags and references (`</td<x>>`, `&copy` without a
semicolon), raw-text elements left open and the exact cut at 256 levels of nesting are read alike only when
lxml is built on the same libxml2 (`SAME_ENGINE`), and those comparisons run only then.
"""
import ctypes
import ctypes.util
import os
import random
import re
import subprocess
import sys
import textwrap

import lxml.etree
import lxml.html
import pytest

from support.listing_oracle import lxml_reading
from velquin import _market as M

def _system_libxml2():
    try:
        lib = ctypes.CDLL(ctypes.util.find_library("xml2") or "libxml2.so.2")
        v = int(ctypes.c_char_p.in_dll(lib, "xmlParserVersion").value[:5])
    except (OSError, ValueError, TypeError):
        return None
    return (v // 10000, v // 100 % 100, v % 100)


SAME_ENGINE = _system_libxml2() == lxml.etree.LIBXML_VERSION
HEAD = "<tr><th>회사명</th><th>시장구분</th><th>종목코드</th><th>업종</th><th>주요제품</th></tr>"


def table(*rows, head=HEAD):
    return "<table>" + head + "".join(rows) + "</table>"


def tr(*cells):
    return "<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>"


def rec(sector="", product="", market="KOSPI"):
    return {"market": market, "sector": sector, "product": product}


CASES = [
    ("standard layout", table(tr("삼성전자", "유가", "005930", "전자", "반도체"), tr("SK", "유가", "000660", "반도체", "DRAM")),
     {"005930": rec("전자", "반도체"), "000660": rec("반도체", "DRAM")}),
    ("no page rows", "<p>점검 중입니다</p>", {}),
    ("table without rows", "<table><caption>빈 표</caption></table>", {}),
    ("rows outside a table do not count", "<div><tr><td>a</td><td>b</td><td>005930</td></tr></div>", {}),
    ("header of td cells: defaults, the first row still skipped",
     table(tr("a", "b", "000001", "s", "p"), head=tr("회사", "시장", "005930", "업종", "제품")),
     {"000001": rec("s", "p")}),
    ("code at 1, no sector or product names: 3 and 4 stay",
     table(tr("x", "5930", "y", "s3", "p4"), head="<tr><th>회사명</th><th>종목코드</th></tr>"),
     {"005930": rec("s3", "p4")}),
    ("names in another order", table(tr("p", "s", "5930"), head="<tr><th>주요제품</th><th>업종</th><th>종목코드</th></tr>"),
     {"005930": rec("s", "p")}),
    ("first of two code headers wins",
     table(tr("a", "111", "222"), head="<tr><th>x</th><th>종목코드</th><th>종목코드</th></tr>"),
     {"000111": rec()}),
    ("header between blanks and non-breaking spaces matches",
     table(tr("5930", "s", "p"), head="<tr><th>&nbsp; 종목코드\u3000</th><th> 업종 </th><th>주요제품</th></tr>"),
     {"005930": rec("s", "p")}),
    ("a blank inside the header name does not match",
     table(tr("a", "b", "1", "s", "p"), head="<tr><th>종목 코드</th></tr>"),
     {"000001": rec("s", "p")}),
    ("header text spread over inline tags", table(tr("5930"), head="<tr><th><b>종목</b>코드</th></tr>"),
     {"005930": rec()}),
    ("thead and tbody",
     "<table><thead>" + HEAD + "</thead><tbody>" + tr("a", "b", "5930", "s", "p") + "</tbody></table>",
     {"005930": rec("s", "p")}),
    ("a nested table: the outer row reads every td inside it, the inner rows count too",
     table("<tr><td><table><tr><td>x</td><td>5</td><td>7</td><td>in-s</td></tr></table></td><td>9</td></tr>"),
     {"000005": rec("7", "in-s"), "000007": rec("in-s")}),
    ("three cells: empty sector and product; two cells: skipped",
     table(tr("a", "b", "5930"), tr("a", "000660")), {"005930": rec()}),
    ("full-width and superscript digits are digits",
     table(tr("a", "b", "５９３０", "s"), tr("a", "b", "12³")),
     {"00５９３０": rec("s"), "00012³": rec()}),
    ("codes between non-breaking, ideographic and other white space",
     table(tr("a", "b", "\u00a05930\u3000", "\u2003s\u2028", "\u3000p"), tr("a", "b", "\t\n660\x1f")),
     {"005930": rec("s", "p"), "000660": rec()}),
    ("letters, signs, inner blanks and empty codes are skipped",
     table(tr("a", "b", "0001A0"), tr("a", "b", "-5930"), tr("a", "b", "59 30"), tr("a", "b", " "), tr("a", "b", ""),
           tr("a", "b", "1234567", "s7")),
     {"1234567": rec("s7")}),
    ("a later duplicate keeps the first position and takes the later record",
     table(tr("a", "b", "5930", "s1"), tr("a", "b", "660", "s2"), tr("a", "b", "005930", "s3", "p3")),
     {"005930": rec("s3", "p3"), "000660": rec("s2")}),
    ("the page's own market column is never read",
     table(tr("a", "코스닥", "5930", "s", "p")), {"005930": rec("s", "p")}),
    ("text content joins inline markup, drops comments, reads entities",
     table(tr("a", "b", "<b>59</b><!-- x -->30", "R&amp;D <i>서비스</i>", "&lt;폰&gt;&nbsp;")),
     {"005930": rec("R&D 서비스", "<폰>")}),
    ("upper-case tags and attributes", "<TABLE BORDER=1><TR><TH>종목코드</TH></TR><TR><TD>5930</TD></TR></TABLE>",
     {"005930": rec()}),
    ("a declared charset is ignored: the text is already decoded",
     "<html><head><meta http-equiv='Content-Type' content='text/html; charset=euc-kr'></head><body>"
     + table(tr("회사", "유가", "5930", "전자 부품", "반도체")) + "</body></html>",
     {"005930": rec("전자 부품", "반도체")}),
    ("script text is not markup", table("<tr><td>a</td><td>b</td><td>1<script>x='<td>9</td>'</script></td></tr>"),
     {}),
    ("th cells of data rows are not cells", table("<tr><th>a</th><th>b</th><td>x</td><td>y</td><td>5930</td></tr>"),
     {"005930": rec()}),
    ("unclosed cells and rows are closed by the next one",
     "<table><tr><th>회사명<th>시장구분<th>종목코드<th>업종<tr><td>a<td>b<td>5930<td>s<tr><td>c<td>d<td>660</table>",
     {"005930": rec("s"), "000660": rec()}),
    ("no closing table tag, misnested inline tags, stray text",
     "junk<table>" + HEAD + "<tr><td>a</td><td>b</td><td><b>59<i>3</b>0</i></td><td>s</td></tr>stray",
     {"005930": rec("s")}),
    ("a table inside a paragraph", "<p>" + table(tr("a", "b", "5930")) + "</p>", {"005930": rec()}),
    ("content after the end of the document still counts",
     table(tr("a", "b", "1")) + "</body></html>" + table(tr("a", "b", "2")),
     {"000001": rec(), "000002": rec()}),
]


@pytest.mark.parametrize("page,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pages(page, expected):
    got = M.parse_corp_list(page, "KOSPI")
    assert got == expected
    assert list(got.items()) == list(lxml_reading(page, "KOSPI").items())
    assert all(list(v) == ["market", "sector", "product"] for v in got.values())


def test_market_name_is_the_object_given():
    name = "KOSDAQ"
    got = M.parse_corp_list(table(tr("a", "유가", "5930"), tr("b", "유가", "660")), name)
    assert all(v["market"] is name for v in got.values())


@pytest.mark.parametrize("text", ["", " \n\t", "<!-- only a comment -->", "<!DOCTYPE html>", "<?pi only?>"])
def test_a_text_without_a_document_raises_the_parser_error(text):
    with pytest.raises(lxml.etree.ParserError):
        lxml.html.fromstring(text)
    with pytest.raises(M.ParserError, match="Document is empty"):
        M.parse_corp_list(text, "KOSPI")
    assert not issubclass(M.ParserError, (ValueError, OSError))  # it is not one of the absorbed failures


@pytest.mark.parametrize("text", ['<?xml version="1.0" encoding="euc-kr"?>' + table(tr("a", "b", "1")),
                                  "<?xml  encoding='x'><p>a</p>"])
def test_a_str_with_an_xml_encoding_declaration_is_refused_as_lxml_refuses_it(text):
    with pytest.raises(ValueError) as theirs:
        lxml.html.fromstring(text)
    with pytest.raises(ValueError) as ours:
        M.parse_corp_list(text, "KOSPI")
    assert str(ours.value) == str(theirs.value)


def test_an_xml_declaration_without_encoding_is_read():
    text = '<?xml version="1.0"?>' + table(tr("a", "b", "5930"))
    assert M.parse_corp_list(text, "K") == lxml_reading(text, "K") == {"005930": rec(market="K")}


def test_text_must_be_str():
    with pytest.raises(TypeError):
        M.parse_corp_list(table(tr("a", "b", "5930")).encode(), "KOSPI")


@pytest.mark.parametrize("extra", ["é", "가", "😀"])
def test_every_string_width_reads_alike(extra):
    # One-, two- and four-byte strings reach the parser under their own encodings, as lxml hands them over.
    page = table(tr("a", "b", "5930", f"s{extra}", f"p{extra}"))
    assert M.parse_corp_list(page, "K") == lxml_reading(page, "K") == {"005930": rec(f"s{extra}", f"p{extra}", "K")}


# ---------------------------------------------------------------- broken pages at random

INSERTS = ["<b>", "</b>", "<i>", "</i>", "<p>", "</p>", "<div>", "</div>", "<span>", "</span>", "<font color=red>",
           "</font>", "<tr>", "</tr>", "<td>", "</td>", "<th>", "</th>", "<table>", "</table>", "<tbody>", "</tbody>",
           "<thead>", "</thead>", "<br>", "<!-- note -->", "<form>", "</form>", "<caption>", "<li>", "<ul>", "</ul>",
           "<center>", "<a href=x>", "</a>", "<table border=1>", "<td colspan=2>", "<col>", "<h2>", "</h2>",
           "<select>", "<option>", "</select>", "text", "&nbsp;", "&amp;", "\u3000", " ", "\n", "１２", "77"]
CHAR_JUNK = ["<", ">", "</", "=", '"', "'", "&", "&copy", "<td", "<!--", "-->", "<th<td/>", "</td<x>", "\x00", "<title>"]
TOKEN = re.compile(r"<[^<>]*>|[^<]+")


def listing_page(rng):
    heads = ["회사명", "시장구분", "종목코드", "업종", "주요제품", "상장일"]
    if rng.random() < 0.3:
        rng.shuffle(heads)
    rows = ["<tr>" + "".join(f"<th>{h}</th>" for h in heads) + "</tr>"]
    for i in range(rng.randint(0, 12)):
        code = rng.choice([str(rng.randint(1, 999999)), "0001A0", "", " 12 ", "１２３", "1234567"])
        cells = [f"회사{i}", "유가", code, f"업종{i % 3}", f"제품 {i}", "2001-01-01"]
        rows.append("<tr>" + "".join(f"<td>{c}</td>" for c in cells[: rng.randint(1, 6)]) + "</tr>")
    return "<html><head><meta name=x></head><body><table>" + "\n".join(rows) + "</table></body></html>"


def outcome(read, page):
    try:
        return list(read(page, "KOSPI").items())
    except (M.ParserError, lxml.etree.ParserError):
        return "no document"


def test_pages_with_missing_stray_and_misnested_tags():
    rng = random.Random(17)
    listings = 0
    for _ in range(1500):
        tokens = TOKEN.findall(listing_page(rng))
        for _ in range(rng.randint(0, 10)):
            if rng.random() < 0.4 and tokens:
                del tokens[rng.randrange(len(tokens))]
            else:
                tokens.insert(rng.randrange(len(tokens) + 1), rng.choice(INSERTS))
        page = "".join(tokens)
        ours = outcome(M.parse_corp_list, page)
        assert ours == outcome(lxml_reading, page), page
        listings += len(ours)
    assert listings > 1000


@pytest.mark.skipif(not SAME_ENGINE, reason="lxml is not built on the system's libxml2")
def test_pages_broken_inside_tags_and_references():
    rng = random.Random(29)
    for _ in range(1500):
        chars = list(listing_page(rng))
        for _ in range(rng.randint(0, 8)):
            if rng.random() < 0.5:
                chars.insert(rng.randrange(len(chars) + 1), rng.choice(CHAR_JUNK + INSERTS))
            elif chars:
                del chars[rng.randrange(len(chars))]
        page = "".join(chars)
        assert outcome(M.parse_corp_list, page) == outcome(lxml_reading, page), page


# ---------------------------------------------------------------- attribute work

def start_tag_work(text):
    """The start-tag syntax of libxml2's HTML parser (htmlParseStartTag) followed from every "<" + name
    character, one tag at a time: the sum over those tags of k * (k + name lengths) for k attributes."""
    def name_start(c):
        return c.isascii() and (c.isalpha() or c in "_:.")

    def name_char(c):
        return c.isascii() and (c.isalnum() or c in ":-_.")

    n = len(text)

    def at(i):
        return text[i] if i < n else "\0"

    def blanks(i):
        while at(i) in " \t\n\r":
            i += 1
        return i

    def name(i):
        length = 0
        while name_char(at(i)) and length < 100:  # names are cut at 100 characters
            i += 1
            length += 1
        return i, length

    total = 0
    for p in range(1, n):
        if text[p - 1] != "<" or not name_start(text[p]):
            continue
        i, _ = name(p)
        k = weight = 0
        i = blanks(i)
        while not (at(i) in "\0>" or (at(i) == "/" and at(i + 1) == ">")):
            if name_start(at(i)):
                i, length = name(i)
                k += 1
                weight += 1 + length
                i = blanks(i)
                if at(i) == "=":
                    i = blanks(i + 1)
                    quote = at(i)
                    if quote in "\"'":
                        i += 1
                        while at(i) not in ("\0", quote):
                            i += 1
                        i += at(i) == quote
                    else:
                        while at(i) not in "\0> \t\n\r":
                            i += 1
            else:
                while not (at(i) in "\0> \t\n\r" or (at(i) == "/" and at(i + 1) == ">")):
                    i += 1
            i = blanks(i)
        total += k * weight
    return total


def test_the_attribute_work_bound_follows_every_possible_start_tag():
    pieces = ["<", ">", "/", "/>", "=", '"', "'", " ", "\n", "\t", "a", "bb", "td", "x1", "-", "_", ":", ".", "9",
              "\0", "가", "😀", "<td", "<a b", "c=d", "e='f'", 'g="h>"', "a" * 120]
    rng = random.Random(41)
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 60)))
        assert M._attribute_work(text) == start_tag_work(text), text


# ---------------------------------------------------------------- hostile pages, each in a child interpreter


def run(code, timeout=120):
    env = os.environ.copy()
    # The child imports this module (its folder is the child's) and, as here, the support package in tests/.
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(p) for p in paths]
                                        + [os.path.dirname(os.path.dirname(os.path.abspath(__file__)))])
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=os.path.dirname(__file__), env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.strip()


def test_deep_nesting_is_cut_as_lxml_cuts_it():
    out = run("""
        from test_market_parse import SAME_ENGINE, lxml_reading
        from velquin import _market as M
        deep = '<table><tr><td>1</td><td>2</td><td>' * 100000 + '5930'
        got = M.parse_corp_list(deep, 'K')
        # Cut near 256 levels: 80-odd rows, each code all the digits nested below it.
        print(80 <= len(got) <= 86 and all(set(k) <= set('012') for k in got))
        print(not SAME_ENGINE or list(got.items()) == list(lxml_reading(deep, 'K').items()))
        for page in ['<div>' * 100000 + '<table><tr><th>종목코드</th></tr><tr><td>5930</td></tr></table>',
                     '<table><tr><th>종목코드</th></tr><tr><td>7</td></tr>' + '<b><i>' * 100000 + '</table>']:
            got = M.parse_corp_list(page, 'K')
            print(len(got), list(got.items()) == list(lxml_reading(page, 'K').items()))
    """)
    assert out.split("\n") == ["True", "True", "0 True", "1 True"]


def test_a_tag_with_200000_attributes_is_an_unreadable_page():
    # libxml2 (as lxml) checks each attribute against the earlier ones of its tag: this page would keep the
    # parser busy for hours. It is refused before parsing.
    out = run("""
        from velquin import _market as M
        attrs = ' '.join('a%d' % i for i in range(200000))
        print(M.parse_corp_list('<table><tr><td ' + attrs + '>5930</td></tr></table>', 'K'))
        quoted = ''.join('b%d=">"' % i for i in range(200000))
        print(M.parse_corp_list('<table><tr><td>a</td><td>b</td><td x=1 ' + quoted + '>5930</td></tr></table>', 'K'))
        # Many tags of a few attributes each are an ordinary page.
        rows = ''.join('<tr><td class="c" id="r%d" style="s">a</td><td>b</td><td>%d</td></tr>' % (i, i) for i in range(50000))
        print(len(M.parse_corp_list('<table>' + rows + '</table>', 'K')))
    """)
    assert out.split("\n") == ["{}", "{}", "49999"]


LEGAL_HEAVY = [
    # One start tag with 1,000 short attributes: a few million name comparisons, read in a blink.
    ("a tag with 1,000 attributes",
     table(tr("a", "b", "5930"), "<tr><td>a</td><td>b</td><td " + " ".join('x%03d="1"' % i for i in range(1000))
           + ">660</td></tr>") + "<p>" + "본문 " * 2000 + "</p>", 2),
    # Twelve tables nested in the code cells around a 2 MB code: every row takes all of it.
    ("12 nested tables around a 2 MB cell",
     "<table>" + HEAD + "<tr><td>1</td><td>2</td><td>" + "<table><tr><td>1</td><td>2</td><td>" * 11
     + "7" * 2_000_000, 12),
]


@pytest.mark.parametrize("page,count", [c[1:] for c in LEGAL_HEAVY], ids=[c[0] for c in LEGAL_HEAVY])
def test_heavy_but_ordinary_pages_are_read(page, count):
    got = M.parse_corp_list(page, "K")
    assert len(got) == count
    assert list(got.items()) == list(lxml_reading(page, "K").items())


def test_nested_cells_that_would_copy_the_page_over_and_over_are_an_unreadable_page():
    # Each of 80 nested rows would take the whole 1 MB below it as its code: 80 MB of texts for a 1 MB page.
    out = run("""
        from velquin import _market as M
        page = '<table><tr><td>1</td><td>2</td><td>' * 80 + '7' * 1000000
        print(M.parse_corp_list(page, 'K'))
        small = '<table><tr><td>1</td><td>2</td><td>' * 80 + '7' * 1000
        print(len(M.parse_corp_list(small, 'K')))
    """)
    assert out.split("\n") == ["{}", "79"]


def test_a_50_mb_page_is_read_whole():
    out = run("""
        from velquin import _market as M
        row = ('<tr><td>회사</td><td>유가</td><td style="mso-number-format:\\'\\\\@\\'">%06d</td>'
               '<td>통신 및 방송 장비 제조업</td><td>반도체, 휴대폰, 가전</td><td>2001-01-01</td><td>12월</td></tr>\\n')
        n = 50_000_000 // len((row % 0).encode('utf-8'))
        page = '<table><tr><th>회사명</th><th>시장구분</th><th>종목코드</th><th>업종</th><th>주요제품</th></tr>' + ''.join(row % i for i in range(n)) + '</table>'
        got = M.parse_corp_list(page, 'KOSPI')
        print(len(got) == n, got['%06d' % (n - 1)]['product'])
    """, timeout=300)
    assert out == "True 반도체, 휴대폰, 가전"


def test_the_parser_reads_no_external_resource(tmp_path):
    # Every address points at a named pipe: opening it would block the child until the time-out.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    uri = fifo.as_uri()
    out = run(f"""
        from velquin import _market as M
        page = ('<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "{uri}">'
                '<?xml-stylesheet href="{uri}"?><html><head><base href="{uri}"><link rel="stylesheet" href="{uri}">'
                '<script src="{uri}"></script></head><body><iframe src="{uri}"></iframe><img src="{fifo}">'
                '<table><tr><th>종목코드</th><th>업종</th></tr><tr><td>5930</td><td>&ext;</td></tr></table></body></html>')
        print(M.parse_corp_list(page, 'K'))
    """, timeout=60)
    assert out == "{'005930': {'market': 'K', 'sector': '&ext;', 'product': ''}}"
