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
`entity-references` (run with the rest, or alone by that name): one entity of 1 KB, 1 MB or 16 MB named
200,000 times in one COLSPAN, through every reader; goal: under 2 s each, whatever the entity's size.
Run with the installed package or PYTHONPATH=build/dev-<name>/pkg.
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
    if sys.argv[1:] != ["entity-references"]:
        main()
    if sys.argv[1:] in ([], ["entity-references"]):
        entity_references()
