"""Time and peak memory of each document reader on hostile inputs within the archive caps.

Each reading runs in a child interpreter of its own and reports its seconds and how far it raised the peak
resident memory (MB): rows nested in cells (1.2 MB whose cells' texts grow with the square of the rows), and
63 MB members of tiny units (rows left open, an element and a run of text, attributes, deep nesting, distinct
names, entity declarations). Goals: rows nested in cells under 3 s and 128 MB; every member under 1 GB. A
reading that stays below the peak its child reached while building the input shows 0 MB.
Run with the installed package or PYTHONPATH=build/dev-<name>/pkg.
"""
import subprocess
import sys
import tempfile

CHILD = r"""
import io, sys, time, zipfile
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
elif shape == "names":
    member = b"<D>" + b"".join(b"<e%07d/>" % i for i in range(size // 12)) + b"</D>"
else:
    unit = {"cells": b"<TR><TD/>", "texts": b"<a/>x", "deep": b"<a>x",
            "attributes": b"<a " + b" ".join(b'%c%c="x"' % (a, b) for a in b"abcdefghij" for b in b"abcdefghij")
            + b"/>"}[shape]
    member = (b'<D><TABLE-GROUP ACLASS="RPT_RSN"><TABLE><TR><TD AUNIT="RPT_RSN">r</TD></TR></TABLE>'
              b"</TABLE-GROUP>" + unit * (size // len(unit)) + b"</D>")
data = member
if reader == "extract_gridwell" and shape != "rows-in-cells":
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("main.xml", member)
    data = buf.getvalue()
del member
call = {"extract_gridwell": G.extract_gridwell, "parse_form": K.parse_form,
        "parse_change_details": H.parse_change_details}[reader]
before = hwm()
t = time.perf_counter()
call(data)
print(f"{time.perf_counter() - t:.2f} {(hwm() - before) >> 20}")
"""

SHAPES = ["rows-in-cells", "cells", "texts", "attributes", "deep", "names", "entities"]
READERS = ["extract_gridwell", "parse_form", "parse_change_details"]


def main():
    print(f"{'input':<15}" + "".join(f"{r:>26}" for r in READERS))
    for shape in SHAPES:
        cells = []
        for reader in READERS:
            # from elsewhere, so that a source tree in the working folder does not shadow the package
            proc = subprocess.run([sys.executable, "-c", CHILD, shape, reader], capture_output=True, text=True,
                                  cwd=tempfile.gettempdir())
            if proc.returncode != 0:
                cells.append("failed")
                continue
            seconds, mb = proc.stdout.split()
            cells.append(f"{seconds} s {mb} MB")
        print(f"{shape:<15}" + "".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    main()
