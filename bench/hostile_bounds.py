"""Time and peak memory of each document reader on hostile inputs within the archive caps.

Each reading runs in a child interpreter of its own and reports its seconds and how far it raised the peak
resident memory (MB): rows nested in cells (1.2 MB whose cells' texts grow with the square of the rows), and
63 MB members of tiny units (rows left open, an element and a run of text, attributes, deep nesting, distinct
names, entity declarations), and members of some 600 bytes whose internal DTD nests entities ten to a level
(10^8 or 10^9 "lol"s, expanded) referred to in attribute values or in an attribute's default, and an entity
of 1 MB named in an attribute, then 20,000 times in text. Goals: rows nested in cells under 3 s and 128 MB;
every member under 1 GB; the entities in attributes under 1 s and 100 MB. A reading that stays below the peak
its child reached while building the input shows 0 MB. A child may raise its address space by 5 GB at most on
the nested entities: past that its reading ends in MemoryError.
Then row spans of 10^9 rows carried into empty rows (1 MB and 63 MB), column spans of 10^9 columns (in one row,
in many rows, over empty rows), and what a real filing's markup costs at the member cap (Samsung FY2018's main
member, its tables repeated to 61 MB, through every reader of a document tool): the hostile members may cost up
to that, no more. Then one entity of 1 KB, 1 MB or 16 MB named 200,000 times in one COLSPAN, through every
reader; goal: under 2 s each, whatever the entity's size.
Run with the installed package or PYTHONPATH=build/dev-<name>/pkg; a table's name as the argument
(``queries``, ``entity-references``, ``tall-row-spans``, ``wide-column-spans``, ``real-member-at-cap``) runs that
table alone.

A second table (``queries``): document_tables' reply, cold (the document read), with and without a query, on
crafted documents whose tables share what surrounds them: one TABLE-GROUP of 20,000 small tables (a unit
line and a data table in turn), and 40,000 tables under one paragraph of 2,000 lines. Goal: with a query, at
most 3 times the time without one (plus 1 s) and at most twice its memory.
"""
import subprocess
import sys
import tempfile

CHILD = r"""
import io, resource, sys, time, zipfile
from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
shape, reader = sys.argv[1], sys.argv[2]
size = 63 << 20
if shape == "rows-in-cells":
    n = 64_000
    member = b"<D><TABLE>" + b"<TR><TD>r" * n + b"</TD></TR>" * n + b"</TABLE></D>"
elif shape == "entities":
    member = b"<!DOCTYPE D [" + b"".join(b'<!ENTITY e%07d "">' % i for i in range(size // 20)) + b"]><D>x</D>"
elif shape == "attribute-then-text":
    # an entity of 1 MB named in an attribute, then 20,000 times in text (1.4 MB)
    member = (b'<!DOCTYPE D [<!ENTITY e "' + b"x" * (1 << 20) + b'">]><D><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR>'
              b'<TD AUNIT="RPT_RSN" AUNITVALUE="&e;">1</TD></TR>' + b"<TR><TD>&e;</TD></TR>" * 20_000
              + b"</TABLE></TABLE-GROUP></D>")
elif shape.startswith(("attribute-", "default-")):
    # "attribute-8": `&a8;` in the attributes the readers read and another; "attribute-7x10": ten `&a7;` in each;
    # "default-...": the same as the defaults an ATTLIST declares
    kind, level = shape.split("-")
    level, times = map(int, (level + "x1").split("x")[:2])
    ents = "".join('<!ENTITY a%d "%s">' % (i, "&a%d;" % (i - 1) * 10 if i else "lol" * 10) for i in range(level + 1))
    value = "&a%d;" % level * times
    names = ("X", "AUNITVALUE", "COLSPAN", "AREGCIK")
    attrs = "".join(' %s="%s"' % (a, value) for a in names)
    if kind == "default":
        ents += "<!ATTLIST TD" + "".join(' %s CDATA "%s"' % (a, value) for a in names) + ">"
        attrs = ""
    member = ('<?xml version="1.0" encoding="utf-8"?><!DOCTYPE D [' + ents + ']><D><TABLE-GROUP ACLASS="RPT_RSN">'
              '<TABLE><TR><TD AUNIT="RPT_RSN"' + attrs + '>1</TD></TR></TABLE></TABLE-GROUP></D>').encode()
    vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
    resource.setrlimit(resource.RLIMIT_AS, (vm + (5 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
elif shape == "names":
    member = b"<D>" + b"".join(b"<e%07d/>" % i for i in range(size // 12)) + b"</D>"
else:
    unit = {"cells": b"<TR><TD/>", "texts": b"<a/>x", "deep": b"<a>x",
            "attributes": b"<a " + b" ".join(b'%c%c="x"' % (a, b) for a in b"abcdefghij" for b in b"abcdefghij")
            + b"/>"}[shape]
    member = (b'<D><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN">r</TD></TR></TABLE>'
              b"</TABLE-GROUP>" + unit * (size // len(unit)) + b"</D>")
data = member
if reader == "extract_gridwell" and shape in ("cells", "texts", "attributes", "deep", "names", "entities"):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("main.xml", member)
    data = buf.getvalue()
del member
call = {"extract_gridwell": G.extract_gridwell, "parse_form": K.parse_form,
        "parse_change_details": H.parse_change_details}[reader]
before = hwm()
t = time.perf_counter()
try:
    call(data)
    end = ""
except MemoryError:
    end = " MemoryError"
print(f"{time.perf_counter() - t:.2f} {(hwm() - before) >> 20}{end}")
"""

SHAPES = ["rows-in-cells", "cells", "texts", "attributes", "deep", "names", "entities",
          "attribute-8", "attribute-9", "attribute-7x10", "default-8", "default-9", "default-7x10",
          "attribute-then-text"]
READERS = ["extract_gridwell", "parse_form", "parse_change_details"]


# ---------------------------------------------------------------- document_tables with a query

QUERY_CHILD = r"""
import io, sys, time, zipfile
from velquin import _provenance, table_reply
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
shape, word = sys.argv[1], sys.argv[2]
if shape == "group-of-20000":
    unit = b"<TABLE><TR><TD>(\xeb\x8b\xa8\xec\x9c\x84 : \xeb\xb0\xb1\xeb\xa7\x8c\xec\x9b\x90)</TD></TR></TABLE>"
    data = b"<TABLE><TR><TH>a</TH><TH>b</TH></TR><TR><TD>1</TD><TD>2</TD></TR></TABLE>"
    member = b"<D><P>h</P><TABLE-GROUP>" + (unit + data) * 10_000 + b"</TABLE-GROUP></D>"
else:
    lines = b"<BR/>".join(b"\xea\xb0\x80 %d" % i for i in range(2_000))
    member = b"<D><P>" + lines + b"</P>" + b"<TABLE><TR><TD>x</TD></TR></TABLE>" * 40_000 + b"</D>"
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("20240101000001.xml", member)
raw = buf.getvalue()
del member, buf
from velquin import _gridwell
def finish(text, **fields):
    return _provenance.append_meta(text, _provenance.build_meta(quill="velquin", data_basis="filing", **fields))
before = hwm()
t = time.perf_counter()
archive = _gridwell._xml_member_reader(raw)
reading = table_reply.read((name, archive.read(i)) for i, name in enumerate(archive.names))
text = table_reply.tables_text("20240101000001", reading, word, 20, 1, finish)
print(f"{time.perf_counter() - t:.2f} {(hwm() - before) >> 20} {len(raw)}")
"""

QUERY_SHAPES = [("group-of-20000", "단위"), ("paragraph-of-40000", "가")]


def queries():
    print(f"{'document_tables':<20}{'zipped':>10}{'no query':>18}{'query':>26}{'time':>8}{'memory':>8}")
    for shape, word in QUERY_SHAPES:
        figures = []
        for query in ("", word):
            proc = subprocess.run([sys.executable, "-c", QUERY_CHILD, shape, query], capture_output=True, text=True,
                                  cwd=tempfile.gettempdir())
            figures.append(proc.stdout.split() if proc.returncode == 0 else None)
        if None in figures:
            print(f"{shape:<20} failed")
            continue
        (t0, m0, size), (t1, m1, _) = figures
        print(f"{shape:<20}{int(size) / 1024:>8.0f} KB{t0:>8} s {m0:>4} MB{'':>3}{word!r:>6} {t1:>6} s {m1:>4} MB"
              f"{float(t1) / max(float(t0), 0.01):>7.2f}x{int(m1) / max(int(m0), 1):>7.2f}x")


def main():
    shapes = sys.argv[1:] or SHAPES
    print(f"{'input':<15}" + "".join(f"{r:>30}" for r in READERS))
    for shape in shapes:
        cells = []
        for reader in READERS:
            # from elsewhere, so that a source tree in the working folder does not shadow the package
            proc = subprocess.run([sys.executable, "-c", CHILD, shape, reader], capture_output=True, text=True,
                                  cwd=tempfile.gettempdir())
            if proc.returncode != 0:
                cells.append("failed")
                continue
            seconds, mb, *end = proc.stdout.split()
            cells.append(" ".join([f"{seconds} s {mb} MB"] + end))
        print(f"{shape:<15}" + "".join(f"{c:>30}" for c in cells))


# What the span children share: the readers and the peak resident memory (VmHWM); the child reads `data`
# with `reader` and prints the seconds and the megabytes of peak it took.
_CHILD_HEAD = r"""
import sys, time
from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
"""
_CHILD_TAIL = r"""
call = {"extract_gridwell": G.extract_gridwell, "parse_form": K.parse_form,
        "parse_change_details": H.parse_change_details}[reader]
before = hwm()
t = time.perf_counter()
got = call(data)
print(f"{time.perf_counter() - t:.2f} {(hwm() - before) >> 20}")
"""


# Row spans taller than 200 rows are honoured over the rows a table has. 40 cells spanning 10^9 rows over
# 100,000 empty rows (1 MB), and over 3 million empty rows of a 63 MB member (within the node budget): the
# position budget of the span grid ends the unfolding. And a 63 MB member of cells carrying the span attributes
# that the compact tree keeps (it counts those, and no others). Goal: within the worst figure of the table above.
SPANS_CHILD = _CHILD_HEAD + r"""
rows, row, reader = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
first = b'<TD ROWSPAN="1000000000">x</TD>' * 40 if rows else b""
rows = rows or (63 << 20) // len(row)
data = b"<D><TABLE><TR>" + first + b"</TR>" + row * rows + b"</TABLE></D>"
""" + _CHILD_TAIL


def tall_row_spans():
    print(f"{'input':<15}" + "".join(f"{r:>30}" for r in READERS))
    big = '<TR ALIGN="LEFT"></TR>'
    for label, rows, row in (("rowspans", 100_000, "<TR></TR>"), ("rowspans-63MB", (63 << 20) // len(big), big),
                             ("kept-attrs", 0, '<TD COLSPAN="40" ROWSPAN="9" colspan="1" rowspan="1"/>')):
        cells = []
        for reader in READERS:
            proc = subprocess.run([sys.executable, "-c", SPANS_CHILD, str(rows), row, reader], capture_output=True,
                                  text=True, cwd=tempfile.gettempdir())
            cells.append("failed" if proc.returncode != 0 else "%s s %s MB" % tuple(proc.stdout.split()))
        print(f"{label:<15}" + "".join(f"{c:>30}" for c in cells))


# Column spans wider than 40 columns are honoured over the columns a table has (its widest row). Cells of 10^9
# columns: one row of them filling a 63 MB member; rows of 100 of them (1 MB and 63 MB); and 1,000 of them that
# also span 10^9 rows, over empty rows (1 MB and 63 MB). The position budget of the span grid ends the
# unfolding. Goal: within the worst figure of the first table.
WIDE_CHILD = _CHILD_HEAD + r"""
first, cells, size = map(int, sys.argv[1:4])
rowspan, reader = sys.argv[4:6]
size <<= 20
cell = b'<TD COLSPAN="1000000000"' + (b' ROWSPAN="1000000000"' if rowspan == "y" else b"") + b">a</TD>"
head = b"<D><TABLE><TR>" + cell * (first or size // len(cell)) + b"</TR>"
row = b"<TR>" + cell * cells + b"</TR>"
data = head + row * max(0, (size - len(head)) // len(row)) + b"</TABLE></D>"
""" + _CHILD_TAIL


def wide_column_spans():
    print(f"{'input':<18}" + "".join(f"{r:>30}" for r in READERS))
    cases = (("one-row-63MB", 0, 0, 63, "n"), ("rows-of-100", 1, 100, 1, "n"), ("rows-of-100-63MB", 1, 100, 63, "n"),
             ("over-rows", 1000, 0, 1, "y"), ("over-rows-63MB", 1000, 0, 63, "y"))
    for label, first, cells, size, rowspan in cases:
        out = []
        for reader in READERS:
            args = [str(first), str(cells), str(size), rowspan, reader]
            proc = subprocess.run([sys.executable, "-c", WIDE_CHILD, *args], capture_output=True, text=True,
                                  cwd=tempfile.gettempdir())
            out.append("failed" if proc.returncode != 0 else "%s s %s MB" % tuple(proc.stdout.split()))
        print(f"{label:<18}" + "".join(f"{c:>30}" for c in out))


# What a real filing's markup costs at the member cap (64 MB): Samsung FY2018's main member with each of its
# top-level tables repeated 18 times (61 MB), through every reader of a document tool. The hostile members
# above may cost up to this, no more. Needs the real DART replies beside the repository (../shared/realdocs,
# or the folder named by REALDOCS).
AT_CAP_CHILD = r"""
import re, sys, time, zipfile
from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H, _bookedwork as B
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
path, times, reader = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with zipfile.ZipFile(path) as z:
    raw = z.read(next(n for n in z.namelist() if n.endswith("20190401004781.xml")))
parts, depth, start, pos = [], 0, 0, 0
for m in re.finditer(rb"<(/?)TABLE\b[^>]*?(/?)>", raw):
    if m.group(2):
        continue
    if not m.group(1):
        start = m.start() if depth == 0 else start
        depth += 1
    elif depth:
        depth -= 1
        if depth == 0:
            parts += [raw[pos:start], raw[start:m.end()] * times]
            pos = m.end()
member = b"".join(parts + [raw[pos:]])
del raw, parts
tables = G.extract_gridwell(member) if reader == "extract_bookedwork_snapshot" else None
call = {"extract_gridwell": G.extract_gridwell, "_table_outline": G._table_outline, "parse_form": K.parse_form,
        "parse_change_details": H.parse_change_details,
        "extract_bookedwork_snapshot": lambda m: B.extract_bookedwork_snapshot(tables, period="보고서 기준")}[reader]
before = hwm()
t = time.perf_counter()
got = call(member)
seconds = time.perf_counter() - t
what = (f"{len(got)} tables" if isinstance(got, list) else f"{len(got.tables)} form tables" if reader == "parse_form"
        else got["status"] if reader == "parse_change_details" else f"of {len(tables)} tables")
print(f"{seconds:.2f} {(hwm() - before) >> 20} {len(member) >> 20} {what}")
"""
AT_CAP_READERS = ["extract_gridwell", "_table_outline", "parse_form", "parse_change_details",
                  "extract_bookedwork_snapshot"]


def real_member_at_cap(times=18):
    import os
    import pathlib
    folder = pathlib.Path(os.environ.get("REALDOCS") or pathlib.Path(__file__).resolve().parents[2] / "shared"
                          / "realdocs")
    path = folder / "document-zips" / "samsung-electronics_annual-report_FY2018_rcept20190401004781.zip"
    if not path.is_file():
        print(f"real member at the cap: {path} not found, skipped")
        return
    for reader in AT_CAP_READERS:
        proc = subprocess.run([sys.executable, "-c", AT_CAP_CHILD, str(path), str(times), reader],
                              capture_output=True, text=True, cwd=tempfile.gettempdir())
        if proc.returncode != 0:
            print(f"{reader:<28} failed: {proc.stderr.strip().splitlines()[-1:]}")
            continue
        seconds, mb, size, *what = proc.stdout.split()
        print(f"{reader:<28} {size} MB member: {seconds} s {mb} MB  ({' '.join(what)})")


# --- One entity named 200,000 times in one COLSPAN ---------------------------------------------------------

ENTITY_REFERENCES_CHILD = r"""
import io, sys, time, zipfile
from velquin import _gridwell as G, _keyfiling as K, _holdermotive as H, _bookedwork as B
size, reader = int(sys.argv[1]), sys.argv[2]
member = (b'<?xml version="1.0" encoding="utf-8"?><!DOCTYPE D [<!ENTITY e "' + b"x" * size + b'">]><D>'
          b'<TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN" COLSPAN="' + b"&e;" * 200_000
          + b'">1</TD><TD>2</TD></TR></TABLE></TABLE-GROUP></D>')
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("main.xml", member)
raw = buf.getvalue()
def backlog(raw):
    tables = [t for payload in G._xml_payloads(raw) for t in G.extract_gridwell(payload)]
    return B.extract_bookedwork_snapshot(tables, period="보고서 기준")
call = {"extract_gridwell": lambda: G.extract_gridwell(member), "_table_outline": lambda: G._table_outline(member),
        "parse_form": lambda: K.parse_form(member), "parse_change_details": lambda: H.parse_change_details(member),
        "_xml_payloads": lambda: G._xml_payloads(raw), "bookedwork": lambda: backlog(raw)}[reader]
t = time.perf_counter()
call()
print(f"{time.perf_counter() - t:.2f} {len(raw)}")
"""
ENTITY_READERS = ["extract_gridwell", "_table_outline", "parse_form", "parse_change_details", "_xml_payloads",
                  "bookedwork"]


def entity_references():
    print(f"{'entity':<8}{'zipped':>8}" + "".join(f"{r:>22}" for r in ENTITY_READERS))
    for size, label in [(1 << 10, "1 KB"), (1 << 20, "1 MB"), (16 << 20, "16 MB")]:
        cells, zipped = [], "?"
        for reader in ENTITY_READERS:
            proc = subprocess.run([sys.executable, "-c", ENTITY_REFERENCES_CHILD, str(size), reader],
                                  capture_output=True, text=True, cwd=tempfile.gettempdir())
            if proc.returncode != 0:
                cells.append("failed")
                continue
            seconds, zipped = proc.stdout.split()
            cells.append(f"{seconds} s")
        print(f"{label:<8}{zipped + ' B':>8}" + "".join(f"{c:>22}" for c in cells))


if __name__ == "__main__":
    # One table by its name, or all of them.
    TABLES = {"queries": queries, "entity-references": entity_references, "tall-row-spans": tall_row_spans,
              "wide-column-spans": wide_column_spans, "real-member-at-cap": real_member_at_cap}
    if sys.argv[1:2] and sys.argv[1] in TABLES:
        TABLES[sys.argv[1]]()
    else:
        main()
        if not sys.argv[1:]:
            tall_row_spans()
            wide_column_spans()
            real_member_at_cap()
            entity_references()
            queries()
