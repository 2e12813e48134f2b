"""Speed and memory of extract_gridwell on generated DART-like reports.

Two profiles:
  synthetic  - a report that is mostly tables (20 MB, 1,500 tables, layout tables holding tables);
  realistic  - a report whose bytes are mostly narrative text between tables, as annual reports are:
               Korean paragraphs with DART's &cr; line breaks, a unit note "(단위 : 백만원)" before each
               table, small tables; 1,000 tables in about 4 MB.
For each: the median time of extract_gridwell and of a plain libxml2 parse of the same bytes (lxml's
fromstring with recover and huge_tree), their ratio, the time of extract_gridwell on a CP949 copy of
the report (still declaring UTF-8, as DART serves many members) against the UTF-8 one, the cost of
the mending pass that reads such members before libxml2, and the peak memory of one extraction
relative to the input size (measured in a child process).

Then, where the real DART replies lie beside the repository (../shared/realdocs), the main member of
Samsung Electronics' FY2018 annual report (4 MB): extract_gridwell against lxml's bare parse with the
runs interleaved in one process, so that each extraction meets a heap that lxml has just filled with
a freed tree of the whole report (goal <= 0.8), and each run alone. Without those files this part is
skipped. The goal holds where the C allocator gives each thread a heap of its own (glibc's default): the
same runs are then repeated in a child with one heap for all threads (MALLOC_ARENA_MAX=1), where the
goal is not met, and the figures say why.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/gridwell.py [--profile synthetic|realistic|real] [--repeat 9]
"""
import argparse
import ctypes
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

WORDS = ["수주", "잔고", "계약", "금액", "매출", "선박", "해양", "플랜트", "합계", "기초", "기말", "당기", "전기",
         "구분", "비고", "연결", "별도", "부문", "국내", "해외", "기타", "소계", "공사", "용역"]


def cell(rng, numeric):
    attrs = ' ALIGN="RIGHT" WIDTH="96" USERMARK="F-BT14"' if numeric else ' ALIGN="LEFT" WIDTH="180" USERMARK="F-BT14"'
    if numeric:
        text = f"{rng.randrange(-10**9, 10**10):,}"
    else:
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
    span = ""
    r = rng.random()
    if r < 0.03:
        span = f' COLSPAN="{rng.randint(2, 3)}"'
    elif r < 0.05:
        span = f' ROWSPAN="{rng.randint(2, 3)}"'
    return f"<TD{attrs}{span}>{text}</TD>"


def table(rng, rows, cols):
    head = "<TR>" + "".join(f'<TH ALIGN="CENTER" USERMARK="F-BT14">{rng.choice(WORDS)}</TH>' for _ in range(cols)) + "</TR>"
    body = "".join("<TR>" + cell(rng, False) + "".join(cell(rng, True) for _ in range(cols - 1)) + "</TR>\n"
                   for _ in range(rows))
    return (f'<TABLE WIDTH="600" BORDER="1" ACLASS="NORMAL"><COLGROUP>' + '<COL WIDTH="96"/>' * cols
            + f"</COLGROUP><THEAD>{head}</THEAD><TBODY>\n{body}</TBODY></TABLE>\n")


def generate(target_mb, tables, seed=1):
    rng = random.Random(seed)
    per_table = int(target_mb * 1_000_000 / tables)
    rows = max(3, per_table // 470)
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<DOCUMENT><DOCUMENT-NAME ACODE="11011">사업보고서</DOCUMENT-NAME>'
             "<COMPANY-NAME>가나다 주식회사</COMPANY-NAME><BODY>\n"]
    i = 0
    section = 0
    while i < tables:
        section += 1
        title = rng.choice(["연결재무제표", "재무제표", "사업의 내용", "매출 및 수주상황"])
        parts.append(f'<SECTION-1><TITLE ATOC="Y">{section}. {title}</TITLE>\n')
        if section % 10 == 0:
            # A layout table holding real tables in its cells.
            inner = []
            for _ in range(min(20, tables - i)):
                inner.append(f"<TR><TD>{rng.choice(WORDS)}</TD><TD><P>(단위 : 백만원)</P>"
                             f"{table(rng, rows, rng.randint(5, 8))}</TD></TR>")
                i += 1
            parts.append('<TABLE BORDER="0">' + "".join(inner) + "</TABLE>\n")
        else:
            for _ in range(min(rng.randint(3, 12), tables - i)):
                parts.append(f"<P>{' '.join(rng.choice(WORDS) for _ in range(12))}</P>\n<P>(단위 : 백만원)</P>\n")
                parts.append(table(rng, rows, rng.randint(5, 8)))
                i += 1
        parts.append("</SECTION-1>\n")
    parts.append("</BODY></DOCUMENT>\n")
    return "".join(parts).encode()


SYLLABLES = ("가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허고노도로모보소오조초코토포호구누두루무부수우"
             "주추쿠투푸후기니디리미비시이지치키티피히의은는이가을를에서와과로으며하고있습니다회사당사사업부문제품"
             "시장매출영업이익연결재무제표주요계약관련사항")


def sentence(rng):
    words = " ".join("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 5)))
                     for _ in range(rng.randint(6, 16)))
    if rng.random() < 0.2:
        words += f" {rng.randrange(1, 10 ** 7):,}백만원"
    return words + "."


def paragraph(rng):
    # DART writes a line break inside a paragraph as the entity &cr;, which no DTD declares.
    lines = (" ".join(sentence(rng) for _ in range(rng.randint(1, 4))) for _ in range(rng.randint(1, 6)))
    return "<P>" + "&cr;".join(lines) + "</P>\n"


def generate_realistic(target_mb, tables, seed=1):
    rng = random.Random(seed)
    per_table = target_mb * 1_000_000 / tables
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<DOCUMENT><DOCUMENT-NAME ACODE="11011">사업보고서</DOCUMENT-NAME>'
             "<COMPANY-NAME>가나다 주식회사</COMPANY-NAME><BODY>\n"]
    done = section = 0
    while done < tables:
        section += 1
        title = rng.choice(["사업의 내용", "연결재무제표", "재무제표", "주요 계약"])
        parts.append(f'<SECTION-1><TITLE ATOC="Y" AASSOCNOTE="D-0-{section}-0-0">{section}. {title}</TITLE>\n')
        for _ in range(min(rng.randint(2, 6), tables - done)):
            t = table(rng, rng.randint(1, 3), rng.randint(3, 5))
            left = per_table - len(t.encode())
            while left > 0:
                p = paragraph(rng)
                parts.append(p)
                left -= len(p.encode())
            parts.append("<P>(단위 : 백만원)</P>\n")
            parts.append(t)
            done += 1
        parts.append("</SECTION-1>\n")
    parts.append("</BODY></DOCUMENT>\n")
    return "".join(parts).encode()


def timings(fn, data, repeat):
    fn(data)  # warm: first-use costs are not what is measured
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - t)
    return times


def interleaved(fns, data, repeat):
    """Runs of the functions in turn: each runs after the others have churned the heap and the caches."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            t = time.perf_counter()
            fn(data)
            ts.append(time.perf_counter() - t)
    return times


PEAK = r"""
import sys
from velquin import _gridwell as G
data = open(sys.argv[1], "rb").read()
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
base = hwm()
G.extract_gridwell(data)
print(hwm() - base)
"""


PROFILES = {
    # name: (generator, MB, tables, goal for the ratio to lxml's parse)
    "synthetic": (generate, 20, 1500, 2.0),
    "realistic": (generate_realistic, 4, 1000, 1.0),
}


def run_profile(name, repeat, G, parser):
    gen, mb, tables, goal = PROFILES[name]
    data = gen(mb, tables)
    records = G.extract_gridwell(data)
    print(f"== {name}: input {len(data) / 1e6:.1f} MB, records: {len(records)}")
    t_parse = timings(parser, data, repeat)
    t_extract = timings(G.extract_gridwell, data, repeat)
    med, best = statistics.median, min
    print(f"lxml fromstring (recover, huge_tree): median {med(t_parse) * 1000:.1f} ms, best {best(t_parse) * 1000:.1f} ms")
    print(f"extract_gridwell:                     median {med(t_extract) * 1000:.1f} ms, best {best(t_extract) * 1000:.1f} ms")
    print(f"ratio: {med(t_extract) / med(t_parse):.2f} of the medians (goal <= {goal:g}), "
          f"{best(t_extract) / best(t_parse):.2f} of the best runs")
    i_parse, i_extract = interleaved([parser, G.extract_gridwell], data, repeat)
    print(f"ratio with the runs interleaved: {med(i_extract) / med(i_parse):.2f} of the medians")
    try:
        from velquin import _xmltest as X  # the parse that extract_gridwell stands on (system libxml2)
    except ImportError:
        X = None
    if hasattr(X, "tree_nodes"):
        t_tree = timings(X.tree_nodes, data, repeat)
        print(f"its parse alone (compact tree):       median {med(t_tree) * 1000:.1f} ms, best {best(t_tree) * 1000:.1f} ms"
              f" = {best(t_tree) / best(t_parse):.2f} of lxml's best")

    # The same report as DART often serves it: CP949 bytes under the UTF-8 declaration.
    cp949 = data.decode("utf-8").encode("cp949")
    assert G.extract_gridwell(cp949) == records
    i_utf8, i_cp949 = interleaved([G.extract_gridwell, lambda d, c=cp949: G.extract_gridwell(c)], data, repeat)
    print(f"extract_gridwell of a CP949 copy ({len(cp949) / 1e6:.1f} MB): median {med(i_cp949) * 1000:.1f} ms "
          f"against {med(i_utf8) * 1000:.1f} ms for UTF-8 = {med(i_cp949) / med(i_utf8):.2f}x (goal <= 1.3)")
    if hasattr(X, "repair"):
        # The pass that reads a member as DART serves it, alone, before libxml2 sees the bytes.
        for label, d, total in (("UTF-8", data, i_utf8), ("CP949", cp949, i_cp949)):
            r = X.repair(d, with_bytes=False)
            t_repair = timings(lambda x: X.repair(x, with_bytes=False), d, repeat)
            print(f"its mending pass, {label}: median {med(t_repair) * 1000:.1f} ms = "
                  f"{med(t_repair) / med(total) * 100:.1f}% of the read (changed: {r['changed']}, cp949: {r['cp949']}, "
                  f"&cr;: {r['line_breaks']}, '&': {r['ampersands']}, '<': {r['brackets']})")

    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        f.write(data)
    try:
        # The child runs elsewhere (so that the source tree does not shadow the build): absolute paths.
        env = dict(os.environ)
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        out = subprocess.run([sys.executable, "-c", PEAK, f.name], capture_output=True, text=True, check=True,
                             cwd=tempfile.gettempdir(), env=env)
        peak = int(out.stdout.strip())
    finally:
        os.unlink(f.name)
    print(f"peak memory of one extraction: {peak / 1e6:.1f} MB = {peak / len(data):.2f}x input  (goal <= 6)")


REAL_REPORT = (pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "realdocs" / "document-zips"
               / "samsung-electronics_annual-report_FY2018_rcept20190401004781.zip")


def run_real_report(repeat, G, parser):
    if not REAL_REPORT.is_file():
        print(f"== real report: {REAL_REPORT} not found, skipped")
        return
    with zipfile.ZipFile(REAL_REPORT) as z:
        name = next(n for n in z.namelist() if n.lower().endswith(".xml") and "_" not in n.rsplit("/", 1)[-1])
        data = z.read(name)
    records = G.extract_gridwell(data)
    print(f"== real report: {name}, {len(data) / 1e6:.1f} MB, records: {len(records)}")
    med, best = statistics.median, min
    i_parse, i_extract = interleaved([parser, G.extract_gridwell], data, max(repeat, 15))
    print(f"interleaved: lxml fromstring median {med(i_parse) * 1000:.1f} ms, "
          f"extract_gridwell median {med(i_extract) * 1000:.1f} ms")
    print(f"ratio with the runs interleaved: {med(i_extract) / med(i_parse):.2f} of the medians (goal <= 0.8), "
          f"{best(i_extract) / best(i_parse):.2f} of the best runs")
    t_parse = timings(parser, data, repeat)
    t_extract = timings(G.extract_gridwell, data, repeat)
    print(f"each alone: lxml fromstring median {med(t_parse) * 1000:.1f} ms, extract_gridwell median "
          f"{med(t_extract) * 1000:.1f} ms = {med(t_extract) / med(t_parse):.2f}")
    # The sorting itself, timed as one 4 KB malloc right after lxml's parse, and the reading after it.
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_size_t], [ctypes.c_void_p]
    t_sort, t_after = [], []
    for _ in range(max(repeat, 15)):
        parser(data)
        t = time.perf_counter()
        libc.free(libc.malloc(4096))
        t_sort.append(time.perf_counter() - t)
        t = time.perf_counter()
        G.extract_gridwell(data)
        t_after.append(time.perf_counter() - t)
    print(f"glibc sorting the blocks of lxml's freed tree (one 4 KB malloc right after its parse): median "
          f"{med(t_sort) * 1000:.1f} ms; extract_gridwell after it: median {med(t_after) * 1000:.1f} ms")
    if os.environ.get("MALLOC_ARENA_MAX") == "1":
        # Here lxml's interleaved parse found its heap sorted: the reading without the sorting against it.
        print(f"extract_gridwell after the sorting against lxml's interleaved parse: "
              f"{med(t_after) / med(i_parse):.2f} of the medians")
        return
    # glibc sorts the small blocks a freed tree left in a heap (malloc_consolidate) at the first large
    # allocation made there after them. With a heap for each thread, extract_gridwell's reading thread never
    # meets lxml's; with one heap, that sorting falls to the first large allocation of the next call,
    # libxml2's first buffer in extract_gridwell (or lxml's own next parse, when lxml runs alone), which no
    # buffer of ours can avoid.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--profile", "real", "--repeat", str(repeat)],
                         capture_output=True, text=True, env=env, cwd=tempfile.gettempdir())
    print("-- the same with one heap for all threads (MALLOC_ARENA_MAX=1), where lxml's parse, run after "
          "extract_gridwell, finds its heap sorted and extract_gridwell pays for the sorting:")
    print("\n".join(out.stdout.strip().splitlines()[1:]) or out.stderr.strip()[-2000:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", choices=sorted(PROFILES) + ["all", "real"], default="all")
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()

    from lxml import etree

    from velquin import _gridwell as G

    parser = lambda d: etree.fromstring(d, etree.XMLParser(recover=True, huge_tree=True))
    for name in sorted(PROFILES) if args.profile == "all" else [args.profile] if args.profile in PROFILES else []:
        run_profile(name, args.repeat, G, parser)
    if args.profile in ("all", "real"):
        run_real_report(args.repeat, G, parser)


if __name__ == "__main__":
    main()
