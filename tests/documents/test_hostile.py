"""Hostile documents and archives: each case runs in a child interpreter, so a crash shows as a failure
instead of taking the test run down."""
import os
import textwrap

import pytest

from support import dart
from support.scripts import run_python

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "documents", "report_small.xml")


# Given to every child: `ceiling(mb)` caps its address space at what it uses now plus `mb` megabytes, and
# `unlimited()` lifts the cap; `hwm()` is its peak resident memory so far, in bytes.
CEILING = """
import resource
def ceiling(mb):
    vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
    resource.setrlimit(resource.RLIMIT_AS, (vm + (mb << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
def unlimited():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
"""


def run(code, timeout=60, **env):
    # the child runs elsewhere, so that the source tree does not shadow the build
    proc = run_python(CEILING + textwrap.dedent(code), cwd=os.path.dirname(__file__), timeout=timeout, **env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout


def test_external_entities_are_never_read(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRET-CONTENT")
    uri = secret.as_uri()
    out = run(f"""
        from velquin import _gridwell as G, _holdermotive as H
        docs = [
            b'<!DOCTYPE D [<!ENTITY e SYSTEM "{uri}">]><D><TABLE><TR><TD>a&e;b</TD></TR></TABLE></D>',
            b'<!DOCTYPE D SYSTEM "{uri}"><D><TABLE><TR><TD>a</TD></TR></TABLE></D>',
            b'<!DOCTYPE D [<!ENTITY % p SYSTEM "{uri}"> %p;]><D><TABLE><TR><TD>a</TD></TR></TABLE></D>',
            b'<!DOCTYPE D [<!ENTITY e SYSTEM "{uri}">]><D><TABLE-GROUP ACLASS="RPT_RSN"><TR>'
            b'<TD AUNIT="RPT_RSN">r&e;</TD><TD AUNIT="RMK">&e;</TD></TR></TABLE-GROUP></D>',
        ]
        for d in docs:
            print(G.extract_gridwell(d))
            print(H.parse_change_details(d))
    """)
    assert "TOPSECRET" not in out
    assert "['a', 'b']" not in out and "[['a b']]" in out


DECLARED_ENTITY = """
    from velquin import _gridwell as G
    print(G.extract_gridwell(b'<!DOCTYPE D [<!ENTITY x "EXPANDED">]><D><TABLE><TR><TD>a&x;b</TD></TR></TABLE></D>'))
"""
# Expanded, the entities would make 10^9 "lol"s (3 GB): the ceiling leaves 300 MB.
BILLION_LAUGHS = """
    from velquin import _gridwell as G, _holdermotive as H
    ents = ''.join('<!ENTITY l%d "%s">' % (i, ('&l%d;' % (i - 1)) * 10 if i else 'lol') for i in range(10))
    doc = ('<?xml version="1.0"?><!DOCTYPE D [' + ents + ']><D><P>&l9;</P>'
           '<TABLE><TR><TD>&l9;x</TD></TR></TABLE><TABLE-GROUP ACLASS="RPT_RSN"><TR>'
           '<TD AUNIT="RPT_RSN">&l9;</TD></TR></TABLE-GROUP></D>').encode()
    ceiling(300)
    print(G.extract_gridwell(doc))
    print(H.parse_change_details(doc))
"""


@pytest.mark.parametrize("code, expanded, read", [
    pytest.param(DECLARED_ENTITY, "EXPANDED", "[['a b']]", id="declared"),
    pytest.param(BILLION_LAUGHS, "lollol", "[['x']]", id="billion-laughs"),
])
def test_entities_are_not_expanded(code, expanded, read):
    out = run(code)
    assert expanded not in out and read in out


# One entity named 100,000 times in the attributes the readers read: its size changes nothing of what they read
# (nor what they spend on each reference: looked through again at each one, 4 MB took minutes).
@pytest.mark.parametrize("entity", [
    pytest.param("'x'", id="one byte"),
    pytest.param("'x' * (4 << 20)", id="4 MB"),
    pytest.param("'x' * (4 << 20) + '<b/>'", id="4 MB ending in markup"),
    pytest.param("'x' * (4 << 20) + '<b/>', 'in text first'", id="4 MB named in text first"),
])
@pytest.mark.parametrize("where", ["start tag", "default"])
def test_large_entity_named_many_times_in_attributes(entity, where):
    out = run(f"""
        from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
        content, *first = {entity},
        value = "&e;" * 100_000
        dtd = '<!ENTITY e "' + content + '">'
        if "{where}" == "default":
            dtd += '<!ATTLIST TD COLSPAN CDATA "' + value + '" AUNITVALUE CDATA "' + value + '">'
            attrs = ""
        else:
            attrs = ' COLSPAN="' + value + '" AUNITVALUE="' + value + '"'
        data = ('<?xml version="1.0" encoding="utf-8"?><!DOCTYPE D [' + dtd + ']><D>' + ("<P>&e;</P>" if first else "")
                + '<TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN"' + attrs + '>1</TD><TD>2</TD></TR>'
                '</TABLE></TABLE-GROUP></D>').encode()
        print([t.rows for t in G.extract_gridwell(data)] == [t[0].rows for t in G._table_outline(data)]
              == [[[s.text for s in row] for row in t.grid] for t in K.parse_form(data).tables] == [[["1", "2"]]])
        print([(l["reason"], l["reason_code"] == value) for l in H.parse_change_details(data)["lines"]])
    """)
    assert out.split("\n")[:2] == ["True", "[('1', True)]"]


# A default that the DTD declares is taken by every cell that does not carry the attribute: up to as much as a
# member may hold (64 MB) the cells read it, past that the document is unreadable, never out of memory.
@pytest.mark.parametrize("default, cells, read", [
    ("'7'", 100_000, "100000 100000 ok"),
    ("'7' * (1 << 20)", 20_000, "0 0 no_table"),  # 40 GB, taken
])
def test_attribute_defaults_taken_by_every_cell_have_a_budget(default, cells, read):
    out = run(f"""
        from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
        default = {default}
        data = ('<!DOCTYPE D [<!ATTLIST TD COLSPAN CDATA "' + default + '" AUNITVALUE CDATA "' + default + '">]><D>'
                '<TABLE-GROUP ACLASS="RPT_RSN"><TABLE>' + '<TR><TD AUNIT="RPT_RSN">1</TD></TR>' * {cells}
                + '</TABLE></TABLE-GROUP></D>').encode()
        ceiling(1000)
        tables, form, change = G.extract_gridwell(data), K.parse_form(data), H.parse_change_details(data)
        print(sum(len(t.rows) for t in tables), sum(len(t.grid) for t in form.tables), change["status"])
    """)
    assert out.strip() == read


@pytest.mark.parametrize("shape", ["div", "table", "cell-text"])
def test_deep_nesting(shape):
    out = run(f"""
        from velquin import _gridwell as G, _holdermotive as H
        n = 100_000
        shape = "{shape}"
        if shape == "div":
            doc = b"<D><TITLE>4. \\xec\\x9e\\xac\\xeb\\xac\\xb4\\xec\\xa0\\x9c\\xed\\x91\\x9c</TITLE>" + b"<X>" * n + \\
                b"<P>note</P><TABLE><TR><TD>v</TD></TR></TABLE>" + b"</X>" * n + b"</D>"
        elif shape == "table":
            doc = b"<TABLE><TR><TD>t" * n + b"</TD></TR></TABLE>" * n
        else:
            doc = b"<TABLE><TR><TD>" + b"<B>x" * n + b"</B>" * n + b"</TD></TR></TABLE>"
        got = G.extract_gridwell(doc)
        H.parse_change_details(doc)
        print(len(got), got[-1].rows if got else None, got[-1].basis if got else None)
    """, timeout=120)
    # every table read: the walks stayed within the work budget (steps proportional to the input)
    count = out.split()[0]
    assert count == {"div": "1", "table": "100000", "cell-text": "1"}[shape]


@pytest.mark.parametrize("data", [
    b"", b"\xff\xfe\xfd", b"<D><TABLE><TR><TD>\xc3\x28 \xed\xa0\x80 \xf8\x88\x80\x80\x80</TD></TR></TABLE></D>",
    b"\x00" * 100, b"<", b"<D>" * 10, b"PK\x03\x04", b"PK\x05\x06" + b"\x00" * 18,
])
def test_garbage_inputs(data):
    out = run(f"""
        from velquin import _gridwell as G, _holdermotive as H
        got = G.extract_gridwell({data!r})
        assert isinstance(got, list)
        for t in got:
            for r in t.rows:
                for c in r:
                    c.encode("utf-8")
        print(H.parse_change_details({data!r})["status"])
    """)
    assert out.strip() in ("no_table", "no_lines", "ok")


def archive():
    return dart.archive(("main.xml", open(FIXTURE, "rb").read()), ("b.jpg", b"\xff\xd8\xff" * 50),
                        ("Attach.XML", b"<D><TABLE><TR><TD>x</TD></TR></TABLE></D>"))


def test_truncated_and_flipped_archives():
    out = run(f"""
        from velquin import _gridwell as G
        data = {archive()!r}
        assert len(G.extract_gridwell(data)) == 14
        seen = set()
        for cut in range(0, len(data), 7):
            seen.add(len(G.extract_gridwell(data[:cut])))
        for pos in range(0, len(data), 3):
            b = bytearray(data); b[pos] ^= 0x10
            seen.add(len(G.extract_gridwell(bytes(b))))
        print(sorted(seen))
    """, timeout=120)
    assert "[0" in out


def test_zip_bomb_is_unreadable():
    out = run("""
        import io, resource, zipfile
        from velquin import _gridwell as G
        buf = io.BytesIO()
        chunk = b"<" * (1 << 20)
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("a.xml", "b.xml"):
                with z.open(name, "w", force_zip64=True) as f:
                    for _ in range(300):
                        f.write(chunk)
        data = buf.getvalue()
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        print(len(data) < 5_000_000, G.extract_gridwell(data))
    """, timeout=120)
    assert out.strip() == "True []"


def test_declared_member_size_is_not_trusted():
    # A member that declares 60 MB and holds 41 bytes is read as zipfile reads it, without paying for the
    # memory its header declares.
    out = run("""
        import io, struct, zipfile
        from velquin import _gridwell as G
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.xml", b"<D><TABLE><TR><TD>x</TD></TR></TABLE></D>")
        data = bytearray(buf.getvalue())
        for sig, off in ((b"PK\\x03\\x04", 22), (b"PK\\x01\\x02", 24)):
            at = data.find(sig)
            data[at + off:at + off + 4] = struct.pack("<I", 60 << 20)
        data = bytes(data)
        want = zipfile.ZipFile(io.BytesIO(data)).read("a.xml")
        before = hwm()
        print(G._xml_payloads(data) == [want], [t.rows for t in G.extract_gridwell(data)], hwm() - before < 8 << 20)
    """)
    assert out.strip() == "True [[['x']]] True"


# A ZIP of one XML member of `n` MB: an ampersand to mend, then text (the member is read whole: held once, its
# text read once into the tree) or markup and text; or a member past what a DART document ever holds.
BIG_MEMBER = """
    import io, zipfile
    from velquin import _gridwell as G
    def archive(n, body, declared_past=False):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("main.xml", "w", force_zip64=declared_past) as f:
                f.write(b'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><TABLE><TR><TD>R&D</TD></TR></TABLE><P>')
                for _ in range(n << 10):
                    f.write(body)
                f.write(b"</P></DOCUMENT>")
        return buf.getvalue()
"""


@pytest.mark.parametrize("body, size, most", [
    pytest.param(b"x" * 1024, 40, 2.25, id="text"),  # the member and its text read: not the mended copy, not libxml2's
    pytest.param(b"<SPAN>" + b"x" * 1011 + b"</SPAN>", 40, 2.4, id="markup"),
    pytest.param(b" " * 1024, 100, 0.05, id="past-the-cap"),  # refused before a byte is inflated
])
def test_peak_memory_of_an_archive_member(body, size, most):
    out = run(BIG_MEMBER + f"""
    data = archive({size}, {body!r}, declared_past={size > 64})
    before = hwm()
    got = G.extract_gridwell(data)
    print([t.rows for t in got], round((hwm() - before) / ({size} << 20), 2))
    """, timeout=120)
    rows, ratio = out.strip().rsplit(" ", 1)
    assert rows == ("[]" if size > 64 else "[[['R&D']]]")
    assert float(ratio) < most
def test_seeded_fuzz():
    out = run(f"""
        import random
        from velquin import _gridwell as G, _holdermotive as H
        try:
            from velquin import _xmltest as X
        except ImportError:
            X = None
        base = open({FIXTURE!r}, "rb").read()
        zipped = {archive()!r}
        rng = random.Random(20241212)
        tokens = [b"<TABLE>", b"</TABLE>", b"<TR>", b"</TR>", b"<TD ROWSPAN='199' COLSPAN='40'>", b"</TD>",
                  b"<!--", b"-->", b"<![CDATA[", b"]]>", b"&x;", b"&#0;", b"\\xff", b"<?pi", b"?>",
                  b"<TABLE-GROUP ACLASS='RPT_RSN'>", b"<TD AUNIT='RPT_RSN'>", b"<p:TD xmlns:p='u'>", b"<q:TD>",
                  b"<!DOCTYPE D [<!ENTITY x 'a<b>c</b>'>]>", b"COLSPAN='&#x33;'", b"\\xed\\xa0\\x80"]
        for i in range(400):
            src = bytearray(zipped if i % 5 == 0 else base)
            for _ in range(rng.randint(1, 8)):
                op = rng.random()
                pos = rng.randrange(len(src))
                if op < 0.4:
                    src[pos] = rng.randrange(256)
                elif op < 0.7:
                    src[pos:pos] = rng.choice(tokens)
                else:
                    del src[pos:pos + rng.randint(1, 64)]
            data = bytes(src)
            G.extract_gridwell(data)
            H.summarize(H.parse_change_details(data))
            # The compact tree and libxml2's own tree agree on every repaired document.
            if X is not None and i % 4 == 0:
                assert X.nodes(data, "dom") == X.nodes(data, "tree"), i
        print("done")
    """, timeout=300)
    assert out.strip() == "done"


@pytest.mark.parametrize("shape", ["rows-in-cells", "titles", "same-caption", "note-then-blanks", "adjacent-notes"])
def test_nested_texts_cost_linear_work(shape):
    # Each shape once made every table (or row, or title) re-read everything nested below it: work growing
    # with the square of the input. Every reading is charged to a work budget of steps proportional to the
    # input (a quadratic reading of these shapes would take 10^10 steps), past which a document gives no
    # tables; here every table comes out.
    out = run(f"""
        from velquin import _gridwell as G
        n, T = 200_000, b"<TABLE><TR><TD>t</TD></TR></TABLE>"
        shape = "{shape}"
        if shape == "rows-in-cells":
            doc = b"<TABLE>" + b"<TR><TD>" * n + b"x" + b"</TD></TR>" * n + b"</TABLE>"
        elif shape == "titles":
            doc = b"<D>" + b"<TITLE>" * n + b"</TITLE>" * n + T + b"</D>"
        elif shape == "same-caption":
            n = 20_000
            doc = b"<D>" + b"<S>" * n + b"<P>" + b"x" * 1_000_000 + b"</P>" + T + (b"</S>" + T) * n + b"</D>"
        else:  # introductions that begin after a unit note, read by every level
            n, note = 20_000, "(단위:원)".encode()
            text = note + b" " * 2_000_000 + b"x" if shape == "note-then-blanks" else b"x" + note * 200_000
            doc = b"<D>" + b"<S>" * n + b"<P>" + text + b"</P>" + T + (b"</S>" + T) * n + b"</D>"
        got = G.extract_gridwell(doc)
        print(len(got), len({{id(x.caption) for x in got}}), sum(len(x.rows) for x in got))
    """, timeout=120)
    assert out.split("\n")[0] == {"rows-in-cells": "1 1 200000", "titles": "1 1 1", "same-caption": "20001 1 20001",
                                   "note-then-blanks": "20001 1 20001", "adjacent-notes": "20001 1 20001"}[shape]


def test_captions_growing_with_the_square_give_no_tables():
    # Every level adds a word to the caption of the table after it: ~n*n/2 words for n levels.
    out = run("""
        from velquin import _gridwell as G
        n, T = 40_000, b"<TABLE><TR><TD>t</TD></TR></TABLE>"
        print(G.extract_gridwell(b"<D>" + b"<S>w" * n + T + (b"</S>" + T) * n + b"</D>"))
        small = G.extract_gridwell(b"<D>" + b"<S>w" * 3 + T + (b"</S>" + T) * 3 + b"</D>")
        print([t.caption for t in small])
    """, timeout=60)
    assert out.split("\n")[:2] == ["[]", "['', 'w', 'w w', 'w w w']"]


def test_span_multiplied_positions_have_a_budget():
    # Cells of 40 columns by 200 rows carried into empty rows: 330 KB of markup would unfold to 72 million
    # grid positions (about 1 GB). A document past the position budget gives no tables, like an over-large
    # archive; the peak memory stays far below what the unfolding would take.
    out = run("""
        from velquin import _gridwell as G
        cell = b'<TD COLSPAN="40" ROWSPAN="200">a</TD>'
        small = b"<TABLE><TR><TD>k</TD></TR></TABLE>"
        big = b"<D>" + small + b"<TABLE><TR>" + cell * 9000 + b"</TR>" + b"<TR/>" * 199 + b"</TABLE></D>"
        print(len(G.extract_gridwell(big)))
        hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
        print(int(hwm.split()[1]) < 400_000)  # KiB
        within = G.extract_gridwell(b"<D><TABLE><TR>" + cell * 10 + b"</TR>" + b"<TR/>" * 199 + b"</TABLE></D>")
        print(len(within[0].rows), len(within[0].rows[-1]))
    """, timeout=120)
    assert out.split("\n")[:3] == ["0", "True", "200 400"]


# --- Members as DART serves them (CP949 under a UTF-8 declaration, &cr;, bare & and <) ---------------

@pytest.mark.parametrize("case", ["neither", "lone-lead", "amp-end", "lt-end", "cp949-amp-end", "cp949-lt-end"])
def test_dart_member_edges(case):
    # Bytes that are neither UTF-8 nor CP949 are left to the parser as they are (today's reading), a lone
    # lead byte at the end included; '&' and '<' as the last byte of the buffer are text.
    out = run(f"""
        from velquin import _gridwell as G, _holdermotive as H, _keyfiling as K, _xmltest as X
        head = '<?xml version="1.0" encoding="utf-8"?><D><TABLE><TR><TD>수주 R'.encode("cp949")
        data = {{
            "neither": head + b"\\x80</TD></TR></TABLE></D>",
            "lone-lead": head + b"</TD></TR></TABLE></D>\\xb0",
            "amp-end": head.decode("cp949").encode() + b"&",
            "lt-end": head.decode("cp949").encode() + b"<",
            "cp949-amp-end": head + b"&",
            "cp949-lt-end": head + b"<",
        }}["{case}"]
        r = X.repair(data)
        rows = [t.rows for t in G.extract_gridwell(data)]
        H.summarize(H.parse_change_details(data))
        K.parse_form(data)
        print(r["bytes"] is None, r["cp949"], rows if "end" in "{case}" else len(rows))
    """)
    assert out.strip() == {
        "neither": "True False 1", "lone-lead": "True False 1",
        "amp-end": "False False [[['수주 R&']]]", "lt-end": "False False [[['수주 R<']]]",
        "cp949-amp-end": "False True [[['수주 R&']]]", "cp949-lt-end": "False True [[['수주 R<']]]"}[case]


def test_fifty_megabytes_of_ampersands():
    # Each bare '&' is escaped (five bytes for one): the mended member is five times the input, libxml2
    # reads it and the readers give the text back, in linear time, within an address space of the
    # mended member, libxml2's copy of it and the text read (the ceiling leaves 700 MB).
    out = run("""
        from velquin import _gridwell as G, _holdermotive as H, _keyfiling as K
        n = 50 << 20
        doc = b"<D><TABLE><TR><TD>" + b"&" * n + b"</TD></TR></TABLE></D>"
        ceiling(700)
        got = G.extract_gridwell(doc)
        print(len(got), got[0].rows[0][0] == "&" * n)
        print(H.parse_change_details(doc)["status"], len(K.parse_form(doc).text) == n)
        print(G.extract_gridwell(b"&" * n), H.parse_change_details(b"&" * n)["status"], K.parse_form(b"&" * n).text == "")
    """, timeout=120)
    assert out.split("\n")[:3] == ["1 True", "no_table True", "[] no_table True"]


def test_mended_member_does_not_depend_on_how_it_is_read():
    # libxml2 pulls the mended member in pieces of its own choosing: cutting it anywhere (inside a CP949
    # character written as UTF-8, inside a character reference written for a '<' or '&') gives the same bytes.
    out = run("""
        import random
        from velquin import _xmltest as X
        rng = random.Random(31)
        tokens = ["<당기>", "&cr;", "R&D", "&amp;", "<CE 부문>", "<IMG W=1>", "<TD COLSPAN=2>", "</TD>", "<P>",
                  "</P>", "수주잔고", "똠", "<!-- x -->", "<![CDATA[<&]]>", "<?pi ?>", "&#44032;", "&lt;", "'", '"']
        bad = 0
        for i in range(300):
            body = "".join(rng.choice(tokens) for _ in range(rng.randint(1, 40)))
            text = '<?xml version="1.0" encoding="utf-8"?><D><TABLE><TR><TD>' + body + "</TD></TR></TABLE></D>"
            for data in (text.encode(), text.encode("cp949")):
                whole = X.repair(data)["bytes"]
                for chunk in (1, 2, 3, 5, 7, 16, 17, 4000):
                    if X.repair(data, chunk=chunk)["bytes"] != whole:
                        bad += 1
        print(bad)
    """)
    assert out.strip() == "0"


# Change-reason groups and rows as a hostile report nests them. Each line is read once per document however
# many groups enclose its row, and all the reading is taken from a work budget proportional to the input:
# past it the report is unreadable ("no_table"), never a process out of memory (the ceiling leaves 1.5 GB,
# where the lines of the nested groups once took 3.9 GB).
NESTED_GROUPS = """
    GROUP, ROW = '<TABLE-GROUP ACLASS="RPT_RSN">', '<TR><TD AUNIT="RPT_RSN">장내매수(+)</TD><TD AUNIT="RMK">r</TD></TR>'
    body = {
        "nested": (GROUP + ROW) * 2_300 + "</TABLE-GROUP>" * 2_300,  # 195 KB
        "unclosed-before-body": GROUP * 2_000 + "<BODY>" + ("<TABLE><TR><TD>표</TD></TR></TABLE>" * 9 + ROW) * 4_000,
        "rows-in-reason-cells": GROUP + '<TR><TD AUNIT="RPT_RSN">사유' * 4_000 + "</TD></TR>" * 4_000,
    }[shape]
    doc = f"<DOCUMENT>{body}</DOCUMENT>".encode()
"""


@pytest.mark.parametrize("shape, status, lines", [
    ("nested", "ok", 2_300),
    ("unclosed-before-body", "ok", 4_000),
    ("rows-in-reason-cells", "no_table", 0),  # each reason would hold the reasons below it: 10^7 characters
])
def test_nested_change_groups_are_read_in_linear_work(shape, status, lines):
    out = run(f"""
    from velquin import _holdermotive as H
    shape = {shape!r}
    """ + NESTED_GROUPS + """
    ceiling(1500)
    before = hwm()
    got = H.parse_change_details(doc)
    print(got["status"], len(got["lines"]), len(set(map(repr, got["lines"]))), hwm() - before < 200 << 20)
    """, timeout=120)
    assert out.split() == [status, str(lines), "1" if lines else "0", "True"]


def test_running_out_of_memory_while_parsing_is_a_memory_error():
    # Under a ladder of address-space ceilings each reader reads the whole document or raises MemoryError, never
    # a part of it: libxml2 notes that it ran out of memory (of its input buffer here, which holds the long value
    # whole) and parses on with what it has. glibc gives freed memory back, so that each ceiling counts from what
    # is in use.
    out = run("""
        from velquin import _gridwell as G, _holdermotive as H, _keyfiling as K, _xmltest as X
        doc = (b'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><P A="' + b"x" * (4 << 20) + b'">R&D</P>'
               b'<TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN">r</TD><TD AUNIT="RMK">n</TD></TR>'
               b"</TABLE></TABLE-GROUP></DOCUMENT>")
        # "element" reads as far as the first start tag: the member from the long value's tag on (it is never
        # taken for a member without elements for want of memory).
        from_the_long_tag = doc[doc.index(b"<P "):]
        readers = {"details": H.parse_change_details, "form": K.parse_form, "tree": X.tree_nodes,
                   "strict": lambda d: X.parses(d.replace(b"R&D", b"RnD"), False),
                   "element": lambda d: G._holds_element(from_the_long_tag)}
        want = {name: read(doc) for name, read in readers.items()}
        seen = set()
        for mb in range(32):
            for name, read in readers.items():
                ceiling(mb)
                try:
                    got = read(doc) == want[name]
                except MemoryError:
                    got = "MemoryError"
                finally:
                    unlimited()
                seen.add((name, got))
        print(sorted(seen, key=str))
    """, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    readers = ("details", "element", "form", "strict", "tree")
    assert out.strip() == str(sorted({(n, got) for n in readers for got in (True, "MemoryError")}, key=str))


def test_archive_of_many_large_members_is_refused_before_it_is_inflated():
    # Three members of 48 MB, each under the member cap, 144 MB together: past what a document archive may hold
    # (128 MB), the archive is refused from the sizes its members declare, before a byte is inflated.
    out = run("""
        import io, zipfile
        from velquin import _gridwell as G
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("a.xml", "b.xml", "c.xml"):
                with z.open(name, "w") as f:
                    f.write(b"<D><TABLE><TR><TD>R&D</TD></TR></TABLE><P>")
                    for _ in range(48):
                        f.write(b" " * (1 << 20))
                    f.write(b"</P></D>")
        data = buf.getvalue()
        before = hwm()
        print(len(data) < 1 << 20, len(G.extract_gridwell(data)), len(G._xml_payloads(data)), hwm() - before < 8 << 20)
    """, timeout=120)
    assert out.strip() == "True 0 0 True"


# --- The reading thread and archives read member by member ------------------------------------------

# An archive of four members of 16 MB each: a table, then blanks.
FOUR_MEMBERS = """
    import io, zipfile
    from velquin import _gridwell as G
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(4):
            with z.open(f"m{i}.xml", "w") as f:
                f.write(b'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><TABLE><TR><TD>R&D</TD></TR></TABLE><P>')
                for _ in range(16):
                    f.write(b" " * (1 << 20))
                f.write(b"</P></DOCUMENT>")
    data = buf.getvalue()
"""


@pytest.mark.parametrize("reader, most", [
    ("extract_gridwell", 2.5),  # one member and its text at a time, not the four of them
    ("_xml_payloads", 5.5),     # the four members returned, and one more while its bytes are made
])
def test_archive_members_are_read_one_at_a_time(reader, most):
    out = run(FOUR_MEMBERS + f"""
    before = hwm()
    got = G.{reader}(data)
    print(len(got), round((hwm() - before) / (16 << 20), 2))
    """, timeout=120)
    count, members = out.split()
    assert count == "4" and float(members) < most


# A document read on a thread of its own (from 64 KB), one read on the calling thread, archives read by
# libzip and by the host's zipfile (LZMA).
READINGS = """
    import io, zipfile
    from velquin import _gridwell as G
    large = b"<D>" + b"".join(b"<P>%d</P><TABLE><TR><TD>%d</TD><TD>x%d</TD></TR></TABLE>" % (i, i, i)
                              for i in range(3000)) + b"</D>"
    def archive(method):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            z.writestr("a.xml", large)
            z.writestr("b.xml", large[:2000] + b"</D>")
        return buf.getvalue()
    inputs = {"large": large, "small": large[:20_000] + b"</D>", "deflate": archive(zipfile.ZIP_DEFLATED),
              "lzma": archive(zipfile.ZIP_LZMA)}
"""


@pytest.mark.parametrize("reader, data", [
    ("extract_gridwell", "large"), ("extract_gridwell", "small"), ("extract_gridwell", "deflate"),
    ("extract_gridwell", "lzma"), ("_xml_payloads", "deflate"), ("_xml_payloads", "lzma"),
])
def test_interpreter_exit_during_a_reading(reader, data):
    # Daemon threads inside a reading when the interpreter exits are ended as the interpreter ends them:
    # where they ask for the GIL back, with nothing of Python's dropped on the way out (they aborted the
    # process, or crashed it inside the host's zipfile).
    run(READINGS + f"""
    import threading, time
    started = threading.Event()
    def loop(data=inputs[{data!r}]):
        while True:
            started.set()
            G.{reader}(data)
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.1)
    """)


def test_reading_where_no_thread_can_start():
    # A stack limit past the address space from start-up on: no thread can start (not even threading's), and
    # the large document is read on the calling thread as it is read on a thread of its own.
    reading = textwrap.dedent(READINGS) + textwrap.dedent("""
        import threading
        try:
            threading.Thread(target=int).start()
        except RuntimeError:
            print(repr(G.extract_gridwell(large)))
    """)
    out = run(READINGS + f"""
    import resource, subprocess, sys
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < 1 << 50:
        print("skip")
        raise SystemExit
    child = subprocess.run([sys.executable, "-c", {reading!r}], capture_output=True, text=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 50, hard)))
    assert child.returncode == 0, child.stderr
    print(child.stdout.strip() == repr(G.extract_gridwell(large)))
    """)
    if out.strip() == "skip":
        pytest.skip("the stack limit cannot be raised past the address space here")
    assert out.strip() == "True"


def test_errors_of_the_reading_thread():
    # What goes wrong on the reading thread is raised on the calling thread as its own error, chained to the
    # exception the caller is handling: a Python error made while the records are made there (here, the
    # record class can no longer be instantiated) and MemoryError under address-space ceilings from nothing
    # to what the reading needs (no thread can start; it starts and runs out; all is read). A new thread's
    # first use of its thread-local state once ended the whole process there ("cannot allocate memory for
    # thread-local data").
    out = run(READINGS + """
    import resource
    vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    def outcome(data):
        try:
            raise KeyError("handled")
        except KeyError as handled:
            try:
                return G.extract_gridwell(data)
            except Exception as e:
                return type(e).__name__ if e.__context__ is handled else "unchained"
    seen = []
    for mb in range(2, 130, 8):
        resource.setrlimit(resource.RLIMIT_AS, (vm + (mb << 20), hard))
        seen.append(outcome(large))
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    want = G.extract_gridwell(large)
    print(sorted({x if isinstance(x, str) else str(x == want) for x in seen}))
    G.DocumentTable.__abstractmethods__ = frozenset({"closed"})
    print(outcome(large), outcome(inputs["small"]))
    """)
    assert out.split("\n")[:2] == ["['MemoryError', 'True']", "TypeError TypeError"]
