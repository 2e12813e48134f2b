"""What reading documents costs the server's heap, on two real annual reports.

1. Paging: document_tables over a large filing (max_tables 100), following `next_start` and
   `next_row_start` to the last page, as a client pages through it. The server's tool functions run in
   this process on one event loop (their readings on the server's own threads, as in the server), with
   DART's document service replaced by a function that returns the archive's bytes. Printed: the pages, the process's peak
   resident size before and after paging, and its resident size at the end.
2. Many large members: one page of document_tables over an archive of --copies copies of the paged
   filing's largest member (the filing's own document first), by the process's peak resident size.
3. One member at a time: each document tool once over an archive of --copies members of --member-mb MB
   (generated, as bench/gridwell.py makes a report), by the peak of the Python memory traced
   (tracemalloc) during the call, against one member's size: a reader that holds one member at a time
   peaks at about one member, one that holds the previous member while the next is inflated at two.
4. Extraction alone and interleaved: extract_gridwell on the report's largest member, run alone, then
   each call after lxml's recovering parse of the same member (the tree let go), and lxml's parse alone
   and interleaved. Median milliseconds of --repeat calls each, wall and CPU time of the process.

Each part runs in a child process of its own, so that one does not shape the other's heap.

    PYTHONPATH=build/dev-<name>/pkg .venv-test/bin/python bench/reader_heap.py [--paging ZIP] [--member ZIP]
        [--copies 6] [--member-mb 20] [--repeat 20] [--only paging|members|traced|interleaved]
"""
import argparse
import glob
import os
import subprocess
import sys

# The real DART replies beside the repository (../shared/realdocs), or the folder REALDOCS names.
REALDOCS = os.environ.get("REALDOCS") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "shared", "realdocs")
PAGING_DEFAULT = f"{REALDOCS}/backlog-docs/samsung-electronics_annual-report_FY2023_*.zip"
MEMBER_DEFAULT = f"{REALDOCS}/document-zips/samsung-electronics_annual-report_FY2018_*.zip"

PAGING = r"""
import asyncio, json, re, sys
from velquin import _http, server

path = sys.argv[1]
data = open(path, "rb").read()
rno = re.search(r"rcept(\d{14})", path).group(1)

async def get_document(_rno):
    return data

_http.get_document = get_document

def status(field):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(field)][0] >> 10

async def page_through():
    start, row_start, pages = 1, 1, 0
    while start:
        text = await server.document_tables(rno, None, 100, start, row_start)
        record = json.loads(text.split("PROVENANCE_JSON_START", 1)[1].split("PROVENANCE_JSON_END", 1)[0])
        pages += 1
        coverage = record.get("coverage") or {}
        start, row_start = coverage.get("next_start"), coverage.get("next_row_start", 1)
    return pages

before = status("VmHWM:")
pages = asyncio.run(page_through())
print(f"paging {path.rsplit('/', 1)[-1][:60]}: {pages} pages; peak resident {before} MB before, "
      f"{status('VmHWM:')} MB after; resident at the end {status('VmRSS:')} MB")
"""

MANY = r"""
import asyncio, io, re, sys, zipfile
from velquin import _http, server

path, copies = sys.argv[1], int(sys.argv[2])
rno = re.search(r"rcept(\d{14})", path).group(1)
with zipfile.ZipFile(path) as z:
    largest = max((z.read(i) for i in z.infolist() if i.filename.lower().endswith(".xml")), key=len)
size = len(largest)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for k in range(copies):
        z.writestr(f"{rno}_{k:05d}.xml" if k else f"{rno}.xml", largest)
data = buf.getvalue()
del largest, buf

async def get_document(_rno):
    return data

_http.get_document = get_document

def status(field):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(field)][0] >> 10

before = status("VmHWM:")
asyncio.run(server.document_tables(rno, None, 100, 1))
print(f"one page over {copies} copies of a {size / 1e6:.1f} MB member: peak resident {before} MB before, "
      f"{status('VmHWM:')} MB after")
"""

TRACED = r"""
import asyncio, io, os, sys, tracemalloc, zipfile
sys.path.insert(0, sys.argv[3])
from gridwell import generate_realistic
from velquin import _http, server

copies, megabytes = int(sys.argv[1]), int(sys.argv[2])
rno = "20240101000001"
member = generate_realistic(megabytes, 100)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for k in range(copies):
        z.writestr(f"{rno}_{k:05d}.xml" if k else f"{rno}.xml", member)
data = buf.getvalue()
size = len(member)
del member, buf

async def get_document(_rno):
    return data

_http.get_document = get_document

async def main():
    tools = [("document_tables", lambda: server.document_tables(rno, None, 100, 1)),
             ("backlog_snapshot", lambda: server.backlog_snapshot(rno)),
             ("material_report_summary", lambda: server.material_report_summary(rno)),
             ("ownership_change_summary", lambda: server.ownership_change_summary(rno))]
    await server.server_version()
    print(f"{copies} members of {size / 1e6:.1f} MB, the Python memory traced at its peak during one call:")
    tracemalloc.start()
    for name, call in tools:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        await call()
        peak = tracemalloc.get_traced_memory()[1] - base
        print(f"  {name:26} {peak / 1e6:7.1f} MB  {peak / size:4.2f} members")

asyncio.run(main())
"""

INTERLEAVED = r"""
import statistics, sys, time, zipfile
from lxml import etree
from velquin import _gridwell as G

with zipfile.ZipFile(sys.argv[1]) as z:
    name, member = max(((i.filename, z.read(i)) for i in z.infolist() if i.filename.lower().endswith(".xml")),
                       key=lambda m: len(m[1]))
repeat = int(sys.argv[2])

def lxml_parse():
    etree.fromstring(member, etree.XMLParser(recover=True, huge_tree=True))

def extract():
    G.extract_gridwell(member)

def timed(fn):
    # Wall time, and the CPU time of the whole process (every thread: the reading runs on a thread of
    # its own), which a busy machine disturbs less.
    t, c = time.perf_counter(), time.process_time()
    fn()
    return (time.perf_counter() - t) * 1000, (time.process_time() - c) * 1000

def medians(times):
    return statistics.median(t for t, _ in times), statistics.median(c for _, c in times)

def alone(fn):
    fn()
    return medians([timed(fn) for _ in range(repeat)])

ext_alone, lxml_alone = alone(extract), alone(lxml_parse)
ext, lx = [], []
for _ in range(repeat + 1):
    lx.append(timed(lxml_parse))
    ext.append(timed(extract))
ext_mixed, lxml_mixed = medians(ext[1:]), medians(lx[1:])
print(f"member {name} ({len(member) / 1e6:.1f} MB), median of {repeat}, wall (CPU) ms:")
for label, (wall, cpu), (wall_mixed, cpu_mixed) in (("extract_gridwell", ext_alone, ext_mixed),
                                                      ("lxml parse", lxml_alone, lxml_mixed)):
    print(f"  {label:16} alone {wall:6.1f} ({cpu:6.1f}), interleaved {wall_mixed:6.1f} ({cpu_mixed:6.1f}): "
          f"{wall_mixed / wall:.2f}x ({cpu_mixed / cpu:.2f}x)")
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--paging", default=None, help="archive to page through (default: Samsung FY2023)")
    ap.add_argument("--member", default=None, help="archive whose largest member is read (default: Samsung FY2018)")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--copies", type=int, default=6)
    ap.add_argument("--member-mb", type=int, default=20)
    ap.add_argument("--only", choices=["paging", "members", "traced", "interleaved"])
    args = ap.parse_args()
    paging = args.paging or next(iter(glob.glob(PAGING_DEFAULT)), None)
    member = args.member or next(iter(glob.glob(MEMBER_DEFAULT)), None)
    env = dict(os.environ)
    if paging is None and args.only in (None, "paging", "members"):
        print("paging, members: no archive (give --paging)")
    if paging and args.only in (None, "paging"):
        subprocess.run([sys.executable, "-c", PAGING, paging], env=env, check=True)
    if paging and args.only in (None, "members"):
        subprocess.run([sys.executable, "-c", MANY, paging, str(args.copies)], env=env, check=True)
    if args.only in (None, "traced"):
        subprocess.run([sys.executable, "-c", TRACED, str(args.copies), str(args.member_mb),
                        os.path.dirname(os.path.abspath(__file__))], env=env, check=True)
    if member is None and args.only in (None, "interleaved"):
        print("interleaved: no archive (give --member)")
    if member and args.only in (None, "interleaved"):
        subprocess.run([sys.executable, "-c", INTERLEAVED, member, str(args.repeat)], env=env, check=True)

if __name__ == "__main__":
    main()
