"""Documents as DART serves them: many XML members are CP949 bytes under a UTF-8 declaration, and they
carry DART's undeclared line-break entity `&cr;`, bare ampersands ("R&D") and `<` before Korean text used
as a bracket ("<당기>"). Each fixture in tests/fixtures/dart is saved as UTF-8 and as CP949 still
declaring UTF-8; every reader must read both alike, with the Korean text intact."""
import pathlib

import pytest
from lxml import etree

from support.dart import archive
from test_gridwell import reference
from velquin import _bookedwork as B
from velquin import _gridwell as G
from velquin import _holdermotive as H
from velquin import _keyfiling as K

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures"
DART = FIXTURES / "dart"
NAMES = ["annual_report", "cb_decision", "ownership_change", "audit_statements"]


def utf8(name):
    return (DART / f"{name}.xml").read_bytes()


def cp949(name):
    return (DART / f"{name}.cp949.xml").read_bytes()


def xmltest():
    return pytest.importorskip("velquin._xmltest")


READERS = {
    "extract_gridwell": G.extract_gridwell,
    "backlog series": lambda d: B.extract_bookedwork_series(G.extract_gridwell(d)),
    "backlog snapshot": lambda d: B.extract_bookedwork_snapshot(G.extract_gridwell(d), period="2019"),
    "parse_form": K.parse_form,
    "form summary": lambda d: K.summarize(K.parse_form(d)),
    "parse_change_details": H.parse_change_details,
}


@pytest.mark.parametrize("name", NAMES)
def test_fixture_pair(name):
    # The same text, the CP949 copy still declaring UTF-8 (and so not valid UTF-8).
    assert cp949(name) == utf8(name).decode("utf-8").encode("cp949")
    assert cp949(name).startswith(b'<?xml version="1.0" encoding="utf-8"?>')
    with pytest.raises(UnicodeDecodeError):
        cp949(name).decode("utf-8")
    # What libxml2 is given for the CP949 copy is what it is given for the UTF-8 one.
    X = xmltest()
    mended, mended_utf8 = X.repair(cp949(name)), X.repair(utf8(name))
    assert mended["cp949"] and not mended_utf8["cp949"]
    assert mended["bytes"] == mended_utf8["bytes"] is not None


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name", NAMES)
def test_cp949_copy_reads_as_the_utf8_one(name, reader):
    read = READERS[reader]
    assert read(cp949(name)) == read(utf8(name))


# Where the fixtures depart from XML, written as XML would have them.
WELL_FORMED = [("&cr;", "\n"), ("R&D", "R&amp;D"), ("S&P", "S&amp;P"), ("A&B", "A&amp;B"), ("F&B", "F&amp;B"),
               ("M&A", "M&amp;A"), ("티 & 파", "티 &amp; 파"), ("<당기>", "&lt;당기>"), ("<전기>", "&lt;전기>"),
               ("<주", "&lt;주"), ("<세부", "&lt;세부")]


def well_formed(name):
    text = utf8(name).decode()
    for bad, good in WELL_FORMED:
        text = text.replace(bad, good)
    data = text.encode()
    etree.fromstring(data)  # strict: well-formed
    return data


@pytest.mark.parametrize("name", NAMES)
def test_readers_see_what_the_well_formed_text_gives(name):
    twin = well_formed(name)
    assert xmltest().repair(twin)["bytes"] is None  # a well-formed UTF-8 member is read unchanged
    for reader, read in READERS.items():
        assert read(cp949(name)) == read(twin), reader
    # and on that text the tables are lxml's reading of it
    assert G.extract_gridwell(cp949(name)) == reference(twin)


def test_report_tables():
    cover, backlog, rnd, consolidated, separate = G.extract_gridwell(cp949("annual_report"))
    assert cover.rows == [["사업연도", "2019년 01월 01일", "부터"], ["", "2019년 12월 31일", "까지"]]  # TU: the period
    assert backlog.rows[:3] == [["구 분", "<당기>", "<전기>"], ["구 분", "2019.12.31", "2018.12.31"],
                                ["수주총액", "4,512,300", "3,987,100"]]
    assert backlog.unit_hint == "(단위 : 백만원)"
    assert backlog.intro == "당사의 수주잔고는 다음과 같습니다.\n<주1> 계약금액은 부가가치세를 제외한 금액입니다."
    assert rnd.caption == "나. R&D 용역 수주 (S&P 평가 대상 제외)"
    assert rnd.rows[1] == ["LNG선\n(17만 CBM급)", "A&B Shipping", "512,000", "<주4> 옵션 2척 포함"]
    assert (consolidated.basis, separate.basis) == ("연결", "별도")
    assert consolidated.intro == "28. 건설계약\n당기 말 현재 진행 중인 주요 계약은 다음과 같습니다."


def test_statement_tables():
    # Financial statements write their values in TE cells and their units and periods in TU cells, beside TD
    # and TH: all four are cells, with their spans.
    cover, heading, balance, equity = G.extract_gridwell(cp949("audit_statements"))
    assert cover.rows == [["제 12 기", "2016년 01월 01일", "부터"], ["제 12 기", "2016년 12월 31일", "까지"]]
    assert heading.rows[-1] == ["회사명 : 새벽토건 주식회사", "(단위 : 원)"]
    assert (balance.unit_hint, balance.basis) == ("(단위 : 원)", "별도")
    assert balance.rows[2:] == [["I. 유동자산", "", "2,310,450,120", "", "2,004,118,300"],
                                ["(1) 당좌자산", "1,812,004,510", "", "1,701,223,980", ""],
                                ["자 산 총 계 (주석 4 참조)", "", "", "4,705,332,280", ""]]
    assert equity.rows == [["과 목", "", "자 본 금", "이익잉여금", "총 계"],
                           ["과 목", "", "(단위 : 원)", "", ""],
                           ["2016.01.01 (당기초)", "", "500,000,000", "1,120,334,500", "1,620,334,500"],
                           ["총포괄손익", "당기순이익", "-", "214,876,000", "214,876,000"],
                           ["총포괄손익", "기타포괄손익", "-", "(3,120,000)", "(3,120,000)"],
                           ["연차배당 (주석 12)", "", "-", "(50,000,000)", "(50,000,000)"],
                           ["2016.12.31 (당기말)", "", "500,000,000", "1,282,090,500", "1,782,090,500"]]


def test_backlog_readers_on_the_report():
    tables = G.extract_gridwell(cp949("annual_report"))
    series = B.extract_bookedwork_series(tables)
    assert (series.metric, series.unit, series.source_unit, series.unit_source) == ("수주잔고", "억원", "백만원", "declared")
    assert [(p.period, p.value) for p in series.points] == [("2019.12", 32778.0), ("2018.12", 29847.0)]
    snap = B.extract_bookedwork_snapshot(tables, period="2019")
    assert (snap.method, snap.basis, snap.point.value) == ("contract_detail", "연결", 25000.0)
    assert snap.warnings == ["같은 표가 연결·별도로 두 벌 실려 연결 기준만 셌습니다."]


def test_form_and_ownership_readers():
    form = K.parse_form(cp949("cb_decision"))
    assert (form.doc_name, form.company, form.corp_code) == ("주요사항보고서(전환사채권발행결정)", "한빛중공업 주식회사", "00987654")
    entries = {e.label: e.value for e in form.entries}
    assert entries["4. 자금조달의 목적 › 운영자금 (원) (R&D 자금 포함)"] == "20,000,000,000"
    assert entries["8. 전환에 관한 사항 › 전환가액 결정방법"] == "기준주가의 100% <주1> 증권의 발행 및 공시 등에 관한 규정 제5-22조에 따름"
    assert entries["9. 옵션에 관한 사항"].endswith("(Call Option) <세부 내용은 아래 참조>")
    assert form.text.endswith("가. 본 사채의 전환가액은 <주1>의 방법으로 조정됩니다.")

    parsed = H.parse_change_details(cp949("ownership_change"))
    assert parsed["status"] == "ok"
    assert [(x["reason"], x["date"], x["price"], x["note"]) for x in parsed["lines"]] == [
        ("장내매수(+)", "2017-03-05", "12,500", "R&D 부문장 취임 후 첫 매수"),
        ("장내매수(+)", "2017-03-06", "13,000", "-"),
        ("기타(-)", "2017-03-09", "없음", "<주1> 장외 증여 (M&A 관련)")]


def test_archive_members_are_read_each_in_its_own_encoding():
    data = archive(("2019.xml", utf8("annual_report")), ("2018.xml", cp949("annual_report")))
    one = G.extract_gridwell(utf8("annual_report"))
    assert G.extract_gridwell(data) == one + one


# --- The rules, one case each -------------------------------------------------------------------

def cell(body, head="", encoding="utf-8", declare="utf-8"):
    """The texts of the one row of a document whose cell holds `body`."""
    decl = f'<?xml version="1.0" encoding="{declare}"?>' if declare else ""
    data = f"{decl}{head}<D><TABLE><TR><TD>{body}</TD><TD>끝</TD></TR></TABLE></D>".encode(encoding)
    tables = G.extract_gridwell(data)
    return tables[0].rows[0] if tables else None


@pytest.mark.parametrize("body,text", [
    ("R&D", "R&D"),
    ("a & b &&", "a & b &&"),
    ("a &amp; b &#65;&#x42;&#x4a; c&nbsp;d", "a & b ABJ cd"),  # references, an undefined one vanishing
    ("&#X41; &#; &#x; &#12a; &#x4G; & ;", "&#X41; &#; &#x; &#12a; &#x4G; & ;"),
    ("R&D센터; 운영", "R&D센터; 운영"),  # a name beyond ASCII that nothing declares
    ("첫 줄&cr;둘째 줄", "첫 줄\n둘째 줄"),
    ("&cr;앞뒤&cr;", "앞뒤"),  # line feeds at the ends are stripped like any white space
    ("<당기> <전기>", "<당기> <전기>"),
    ("<주3,4,5> <반도체 사업부문 …>", "<주3,4,5> <반도체 사업부문 …>"),
    ("1 < 2, <1>, <(주)가나>, <<", "1 < 2, <1>, <(주)가나>, <<"),
    ("<당기>a</당기>", "a"),  # a non-ASCII name closed later is an element, as XML has it
    ("<당기 구분='x'/>b", "b"),
    ("<당기/><전기>c", "<당기/><전기>c"),  # not well-formed: names beyond ASCII begin no markup
    ("<!-- R&D <당기> &cr; -->x", "x"),
    ("<![CDATA[R&amp;D <당기> &cr;]]>", "R&amp;D <당기> &cr;"),
    ("<?dart R&D <당기>?>y", "y"),
    ("<B TITLE='R&amp;D'>R&D</B>", "R&D"),
])
def test_markup_rules(body, text):
    assert cell(body) == [text, "끝"]
    assert cell(body, encoding="cp949") == [text, "끝"]


@pytest.mark.parametrize("head,body,text", [
    ('<!DOCTYPE D [<!ENTITY cr "CR">]>', "a&cr;b", "a b"),  # declared: a reference, not expanded
    ('<!DOCTYPE D [<!ENTITY 가 "x">]>', "a&가;b", "a b"),
    ("", "a&가;b", "a&가;b"),
    ('<!DOCTYPE D SYSTEM "d.dtd">', "a&가;b&cr;c", "ab\nc"),  # the external subset may declare it; not `cr`
    ('<!DOCTYPE D [<!ENTITY % p "x"> %p;]>', "a&가;b", "ab"),
    ('<!DOCTYPE D [<!-- <!ENTITY cr "x"> --><!ENTITY y "&amp; <]>">]>', "a&cr;b", "a\nb"),
])
def test_entity_rules(head, body, text):
    assert cell(body, head=head) == [text, "끝"]


@pytest.mark.parametrize("data,cp949_read", [
    # the declared encoding is read as declared: markup mended only in the EUC-KR family
    ('<?xml version="1.0" encoding="euc-kr"?><D><TABLE><TR><TD>R&D <당기></TD></TR></TABLE></D>'.encode("euc-kr"),
     False),
    ('<?xml version="1.0" encoding="KS_C_5601-1987"?><D><TABLE><TR><TD>&cr;한 <주1></TD></TR></TABLE></D>'.encode("euc-kr"),
     False),
    # no declaration: UTF-8 by default, so CP949 bytes are read as CP949
    ("<D><TABLE><TR><TD>R&D <당기></TD></TR></TABLE></D>".encode("cp949"), True),
    ('<?xml version="1.0" encoding="UTF8"?><D><TABLE><TR><TD>R&D <당기></TD></TR></TABLE></D>'.encode("cp949"),
     True),
])
def test_encodings_read(data, cp949_read):
    X = xmltest()
    assert X.repair(data)["cp949"] is cp949_read
    text = data.decode("cp949")
    want = text[text.index("<TD>") + 4:text.index("</TD>")].replace("&cr;", "").strip()
    assert [t.rows for t in G.extract_gridwell(data)] == [[[want]]]


@pytest.mark.parametrize("data", [
    # declared otherwise, not ASCII-compatible, or marked as UTF-8: bytes and markup are left to the parser
    '<?xml version="1.0" encoding="latin-1"?><D>R&D <당기></D>'.encode("utf-8"),
    "\ufeff<D>R&D <당기></D>".encode("utf-16"),
    b"\xef\xbb\xbf" + "<D>한글</D>".encode("cp949"),
    # neither UTF-8 nor CP949
    "<D>한글</D>".encode("cp949") + b"\x80",
    "<D>한글</D>".encode("cp949")[:-6] + b"\xb0",  # a lone lead byte at the end
    # well-formed UTF-8 members
    (FIXTURES / "documents" / "report_small.xml").read_bytes(),
    (FIXTURES / "keyfiling" / "cb_form.xml").read_bytes(),
    (FIXTURES / "keyfiling" / "grid_cases.xml").read_bytes(),
    b'<!DOCTYPE r [<!ENTITY x "<a>&amp;</a>">]><r a="1 &amp; 2 &#60; &x;">&x;<![CDATA[<&]]><!--<&--><?p <&?></r>',
    "<가나>다<라/></가나>".encode(),
])
def test_members_left_unchanged(data):
    assert xmltest().repair(data)["bytes"] is None


def test_text_argument_is_mended_too():
    assert G.extract_gridwell("<D><TABLE><TR><TD>R&D <당기>&cr;x</TD></TR></TABLE></D>")[0].rows == [["R&D <당기>\nx"]]
    assert K.parse_form("<D><TABLE><TR><TD>R&D</TD><TE><당기></TE></TR></TABLE></D>").entries[0].value == "<당기>"


def test_random_members_read_alike_in_both_encodings():
    # Whatever the markup, a member's CP949 bytes read as its UTF-8 bytes do: the pass decides on bytes
    # that the two encodings share (ASCII), and writes the CP949 characters out as UTF-8.
    import random
    rng = random.Random(949)
    tokens = ["<당기>", "<전기>", "&cr;", "R&D", "&amp;", "&lt;", "&#44032;", "&#x1;", "&가;", "&", "<", ">", ";",
              "<!-- <주1> & -->", "<![CDATA[<가> & ]]>", "<?pi <가> ?>", "<가>", "</가>", "<가/>", "<가 a='1'>",
              "수주잔고", "(단위 : 백만원)", " ", "똠방각하", "<TD>", "</TD>", "<TR>", "</TR>", "<TABLE>", "</TABLE>",
              "<P>", "</P>", "<TITLE>연결재무제표</TITLE>", "<주3,4,5>", "'", '"', "<TD COLSPAN='2'>"]
    for _ in range(300):
        body = "".join(rng.choice(tokens) for _ in range(rng.randint(1, 30)))
        text = f'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><TABLE><TR><TD>{body}</TD></TR></TABLE></DOCUMENT>'
        utf8_bytes, cp949_bytes = text.encode(), text.encode("cp949")
        assert G.extract_gridwell(cp949_bytes) == G.extract_gridwell(utf8_bytes), body
        assert H.parse_change_details(cp949_bytes) == H.parse_change_details(utf8_bytes), body
        assert K.parse_form(cp949_bytes) == K.parse_form(utf8_bytes), body


def test_utf8_test_is_the_hosts():
    # The pass reads a member as CP949 only when it is not UTF-8 by the host's strict decoder; its test
    # (sixteen bytes at a time where the processor allows) must agree on every sequence, wherever it
    # falls against the blocks of sixteen.
    X = xmltest()

    def host(b):
        try:
            b.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False

    seqs = [bytes([a, b]) for a in range(0x80, 0x100) for b in range(256)]
    seqs += [bytes([a, b, c]) + end for a in (0xC2, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0x80)
             for b in range(0x70, 0x100) for c in (0x41, 0x80, 0x8F, 0x90, 0xA0, 0xBF, 0xC0) for end in (b"", b"\x80")]
    mismatches = []
    for s in seqs:
        for data in (s, b"a" * 13 + s, b"a" * 14 + s + b"b", b"a" * 15 + s + b"b" * 17):
            want = host(data)
            if X.utf8_valid(data) != (want, want):
                mismatches.append(data)
    assert mismatches == []
