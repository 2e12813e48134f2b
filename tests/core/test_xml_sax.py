"""The strict SAX readers of the core: the quick plain reader either gives up or gives
exactly the events and verdict of libxml2's strict reading, fed in any pieces."""
import random

import pytest

x = pytest.importorskip("velquin._xmltest")

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
SHEET = (
    f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{NS}" xmlns:r="urn:r">\n'
    '  <sheetData>\n    <row r="1"><c r="A1" t="inlineStr" s="1"><is><t>종목명</t></is></c>'
    '<c r="B1"><v>-1.5e+16</v></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>A&amp;B &lt;C&gt; &quot;D&apos; '
    "&#44032;&#xAC00;&#x1F600; ]] > x</t></is></c><c r='B2'  r:id = 'x'/></row>\n  </sheetData>\n"
    '  <autoFilter ref="A1:P2"/>\n</worksheet>'
).encode()

# Documents the plain reader reads whole, and what it must give up on.
READ = [
    SHEET,
    b"<a/>",
    b"  \n<a>\t</a>\n ",
    b"<?xml version='1.0'?><a b='&lt;&#9;'>x</a>",
    b'<p:a xmlns:p="u" xmlns="v"><b xmlns=""><c/></b><p:d xml:lang="ko"/></p:a>',
    b"<a>\xf0\x9f\x98\x80\x7f</a >",
]
GIVE_UP = [
    b"",
    b"   ",
    b"\xef\xbb\xbf<a/>",  # a byte-order mark
    b"<a><!-- c --></a>",
    b"<a><![CDATA[x]]></a>",
    b"<?xml version='1.0'?><?pi x?><a/>",
    b"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
    b'<?xml version="1.0" encoding="EUC-KR"?><a/>',
    b"<a>x\r\ny</a>",
    b"<a>\x01</a>",
    b"<a>]]></a>",
    b"<a></b>",
    b"<a>",
    b"<a/><b/>",
    b"<a/>x",
    b'<a b="1" b="2"/>',
    b'<a xmlns:p="u" xmlns:q="u" p:b="1" q:b="2"/>',
    b"<p:a/>",
    b'<a b="<"/>',
    b"<a b=\"1\"c='2'/>",
    b"<a>&nbsp;</a>",
    b"<a>&#0;</a>",
    b"<a>\xed\xa0\x80</a>",  # a surrogate
    b"<\xed\x95\x9c/>",  # a name that is not ASCII
    b"<a>" * 300 + b"</a>" * 300,
    b'<a xmlns="http://www.w3.org/XML/1998/namespace"/>',  # reserved namespace names
    b'<a xmlns:p="http://www.w3.org/2000/xmlns/"/>',
]


def _both(doc, piece):
    return x.sax_events(doc, True, piece), x.sax_events(doc, False, piece)


@pytest.mark.parametrize("piece", [1, 5, 4096])
@pytest.mark.parametrize("doc", READ)
def test_read_whole_as_libxml2_reads_it(doc, piece):
    plain, strict = _both(doc, piece)
    assert plain is not None and plain == strict and plain[-1] == ("ok",)


@pytest.mark.parametrize("doc", GIVE_UP)
def test_gives_up_on_what_it_does_not_check(doc):
    assert x.sax_events(doc, True, 0) is None


def test_every_mutation_is_read_as_libxml2_reads_it_or_left_to_it():
    rnd = random.Random(29)
    marks = [b"<", b">", b"&", b";", b"'", b'"', b"/", b":", b"=", b" ", b"\r", b"\x00", b"\xed", b"\xea",
             b"#", b"x", b"]", b"!", b"?", b"amp", b"&#", b"xmlns", b"-", b"\n"]
    read = 0
    for _ in range(20000):
        doc = bytearray(SHEET)
        for _ in range(rnd.randint(1, 3)):
            at = rnd.randrange(len(doc) + 1)
            how = rnd.random()
            if how < 0.4:
                del doc[at:at + rnd.randint(1, 4)]
            elif how < 0.8:
                doc[at:at] = rnd.choice(marks)
            else:
                start = rnd.randrange(len(doc))
                doc[at:at] = doc[start:start + rnd.randint(1, 30)]
        doc = bytes(doc)
        piece = rnd.choice([1, 3, 64, 0])
        plain, strict = _both(doc, piece)
        if plain is not None:
            read += 1
            assert plain == strict and plain[-1] == ("ok",), doc
    assert read > 200  # the mutations it reads are not only a handful
