"""Bounds on what a hostile document may cost: text built from rows nested in cells, the tree of a member of
tiny elements, the names of a member, entities named in attribute values; and a bare attribute name, which is
markup. Each costly case runs in a child interpreter that reports its own peak memory."""
import os
import textwrap

import pytest

from support.scripts import run_python
from velquin import _gridwell as G
from velquin import _keyfiling as K

# Given to every child: `hwm()` is its peak resident memory so far, in bytes.
HWM = """
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
"""


def run(code, timeout=120):
    # the child runs elsewhere, so that the source tree does not shadow the build
    proc = run_python(HWM + textwrap.dedent(code), cwd=os.path.dirname(__file__), timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.split()


# --- Text built from rows nested in cells -------------------------------------------------------------------

def test_rows_nested_in_cells_give_up_early():
    # Each cell holds the rows after it, so the cells' texts grow with the square of the rows: 64,000 of them
    # (1.2 MB) would build 4 GB. The text budget of _gridwell follows the input (16 bytes a byte and 32 MiB):
    # past it the document gives no tables, long before it costs much; the same shape of 1,000 rows reads
    # whole. parse_form leaves the texts past its own budget empty, and reads every row.
    out = run("""
        from velquin import _gridwell as G, _keyfiling as K
        def doc(n):
            return b"<D><TABLE>" + b"<TR><TD>r" * n + b"</TD></TR>" * n + b"</TABLE></D>"
        small = G.extract_gridwell(doc(1000))
        print(len(small[0].rows), small[0].rows[0][0] == " ".join(["r"] * 1000))
        data = doc(64_000)
        before = hwm()
        print(G.extract_gridwell(data), len(K.parse_form(data).tables[0].grid), (hwm() - before) >> 20)
    """)
    assert out[:4] == ["1000", "True", "[]", "64000"]
    assert int(out[4]) < 128


# --- The tree of a member -----------------------------------------------------------------------------------

# A 63 MB member of one tiny unit repeated (an archive of some 100 KB): every reader stops building its tree at
# the node budget, so none raises its peak by 1 GB (libxml2's tree of the member would take 2 to 3 GB). The
# compact tree of _gridwell and _keyfiling counts only the attributes it keeps (the spans): it reads the member
# of other attributes whole, at the cost of its elements.
TINY = {
    "cells": b"<TR><TD/>",  # rows left open: nested 7 million deep
    "texts": b"<a/>x",  # an element and a run of text per 5 bytes
    "attributes": b"<a " + b" ".join(b'%c%c="x"' % (a, b) for a in b"abcdefghij" for b in b"abcdefghij") + b"/>",
    "kept attributes": b'<TD COLSPAN="40" ROWSPAN="9" colspan="1" rowspan="1"/>',  # the spans every reader keeps
}


@pytest.mark.parametrize("reader", ["extract_gridwell", "parse_form", "parse_change_details"])
@pytest.mark.parametrize("unit", sorted(TINY))
def test_member_of_tiny_elements_stays_bounded(unit, reader):
    out = run(f"""
        import io, zipfile
        from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
        unit = {TINY[unit]!r}
        member = (b'<D><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN">r</TD></TR></TABLE>'
                  b'</TABLE-GROUP>' + unit * ((63 << 20) // len(unit)) + b"</D>")
        reader = "{reader}"
        if reader == "extract_gridwell":
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("main.xml", member)
            data = buf.getvalue()
            del member
            call = G.extract_gridwell
        else:
            data = member
            call = K.parse_form if reader == "parse_form" else H.parse_change_details
        before = hwm()
        got = call(data)
        read = len(got) if reader == "extract_gridwell" else len(got.tables) if reader == "parse_form" else got["status"]
        print(read, (hwm() - before) >> 20)
    """)
    if reader == "parse_change_details":
        assert out[0] == "no_table"  # the member is refused whole
    else:
        assert out[0] == ("1" if unit == "attributes" else "0")  # refused whole, or read whole: its one table
    assert int(out[1]) < 1024


@pytest.mark.parametrize("tables, rows", [
    (1, 200_000),  # 1.4 million nodes
    (8_000, 100),  # 34 MB, 5.6 million nodes: past the node budget, which refused such members whole
])
def test_large_tables_of_real_shape_read_in_full(tables, rows):
    # Rows with an attribute in each (7 nodes a row, one per 6 bytes, as dense as real filings are). The compact
    # tree of _gridwell and _keyfiling counts no attributes (it keeps none of these), so real markup is read in
    # full up to the member cap; libxml2's own tree (_holdermotive) keeps them, and its budget with them.
    out = run(f"""
        from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
        data = (b'<D><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN">r</TD></TR></TABLE></TABLE-GROUP>'
                + (b'<TABLE>' + b'<TR><TD>k</TD><TD ALIGN="RIGHT">1</TD></TR>' * {rows} + b'</TABLE>') * {tables}
                + b'<TABLE><TR><TD>end</TD></TR></TABLE></D>')
        got = G.extract_gridwell(data)
        print(len(got), sum(len(t.rows) for t in got), got[-1].rows == [["end"]])
        del got
        form = K.parse_form(data)
        print(len(form.tables), sum(len(t.grid) for t in form.tables))
        del form
        print(H.parse_change_details(data)["status"] if {tables} == 1 else "-")
    """)
    assert out == [str(tables + 2), str(tables * rows + 2), "True", str(tables + 2), str(tables * rows + 2),
                   "ok" if tables == 1 else "-"]


@pytest.mark.parametrize("names, unit, tables", [
    (5_000, b"<e%d/>", 1),
    (20_000, b"<e%d/>", 0),
    (9_996, b"<e%d/>", 1),  # with D, TABLE, TR and TD: 10,000 names
    (9_997, b"<e%d/>", 0),
    (9_995, b'<e a%d="1"/>', 1),  # attribute names count too, and e: 10,000
    (9_996, b'<e a%d="1"/>', 0),
])
def test_distinct_names_have_a_budget(names, unit, tables):
    # libxml2 keeps every name in one table that stops growing: a member of millions of distinct names took
    # minutes. Past 10,000 distinct names the member is refused.
    data = (b"<D><TABLE><TR><TD>k</TD></TR></TABLE>" + b"".join(unit % i for i in range(names)) + b"</D>")
    assert len(G.extract_gridwell(data)) == tables
    assert len(K.parse_form(data).tables) == tables


# --- Entities named in attribute values ---------------------------------------------------------------------

# Entities nested ten to a level ("lol" * 10 at the bottom), named in the attributes the readers read: expanded,
# level 8 makes 3 GB, level 9 some 30 GB, ten of level 7 as much as level 8. An attribute value keeps the
# reference as written, as text does, whether the start tag carries it or the DTD declares it as a default.
ENTITY_VALUES = {"level 8": (8, 1), "level 9": (9, 1), "ten of level 7": (7, 10)}


@pytest.mark.parametrize("reader", ["extract_gridwell", "_table_outline", "parse_form", "parse_change_details"])
@pytest.mark.parametrize("where", ["start tag", "default"])
@pytest.mark.parametrize("value", sorted(ENTITY_VALUES))
def test_entities_in_attribute_values_are_not_expanded(value, where, reader):
    level, times = ENTITY_VALUES[value]
    out = run(f"""
        import resource
        from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
        level, times, where, reader = {level}, {times}, "{where}", "{reader}"
        dtd = "".join('<!ENTITY a%d "%s">' % (i, "&a%d;" % (i - 1) * 10 if i else "lol" * 10) for i in range(level + 1))
        value = "&a%d;" % level * times
        names = ("X", "AUNITVALUE", "COLSPAN", "AREGCIK")
        if where == "default":
            dtd += "<!ATTLIST TD" + "".join(' %s CDATA "%s"' % (a, value) for a in names) + ">"
            attrs = ""
        else:
            attrs = "".join(' %s="%s"' % (a, value) for a in names)
        data = ('<?xml version="1.0" encoding="utf-8"?><!DOCTYPE D [' + dtd + ']><D><TABLE-GROUP ACLASS="RPT_RSN">'
                '<TABLE><TR><TD AUNIT="RPT_RSN"' + attrs + '>1</TD></TR></TABLE></TABLE-GROUP></D>').encode()
        vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
        before = hwm()
        if reader == "extract_gridwell":
            read = [t.rows for t in G.extract_gridwell(data)]
        elif reader == "_table_outline":
            read = [t[0].rows for t in G._table_outline(data)]
        elif reader == "parse_form":
            read = [[[s.text for s in row] for row in t.grid] for t in K.parse_form(data).tables]
        else:
            read = [(l["reason"], l["reason_code"]) for l in H.parse_change_details(data)["lines"]]
        print(repr(read).replace(" ", ""), (hwm() - before) >> 20)
    """)
    code = "&a%d;" % level * times
    assert out[0] == repr([("1", code)] if reader == "parse_change_details" else [[["1"]]]).replace(" ", "")
    assert int(out[1]) < 100


# --- A bare attribute name ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cells, rows", [
    ("<TD NOWRAP>a</TD><TD>b</TD>", [["a", "b"]]),
    ("<TD NOWRAP ALIGN=center>a</TD><TD>b</TD>", [["a", "b"]]),
    ('<TD ALIGN="center" NOWRAP >a</TD><TD>b</TD>', [["a", "b"]]),
    ("<TD NOWRAP/><TD>b</TD>", [["", "b"]]),
    ("<TD COLSPAN>a</TD><TD>b</TD>", [["a", "b"]]),  # an empty span counts 1
    ('<TD NOWRAP"x">a</TD><TD>b</TD>', [["b"]]),  # no blank after the name: no tag, and its end tag is text
])
@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])
def test_bare_attribute_is_markup(cells, rows, encoding):
    # In a member that is not XML (a bare '&'), a bare name in a start tag is an attribute, as in HTML: the
    # cell is read, as libxml2 alone reads `<TD NOWRAP>`.
    data = ('<?xml version="1.0" encoding="utf-8"?><D><P>R&D</P><TABLE><TR>' + cells + "</TR></TABLE>"
            "<TABLE><TR><TD>끝</TD></TR></TABLE></D>").encode(encoding)
    assert [t.rows for t in G.extract_gridwell(data)] == [rows, [["끝"]]]
    assert [[s.text for s in r] for r in K.parse_form(data).tables[0].grid] == rows
