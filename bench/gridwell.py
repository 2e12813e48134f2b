"""Speed and memory of extract_gridwell on a generated DART-like report.

Prints the median time of extract_gridwell and of a plain libxml2 parse of the same bytes (lxml's
fromstring with recover and huge_tree), their ratio, and the peak memory of one extraction relative to
the input size (measured in a child process).

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/gridwell.py [--mb 20] [--tables 1500]
"""
import argparse
import random
import statistics
import subprocess
import sys
import time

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


def median_time(fn, data, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=20)
    ap.add_argument("--tables", type=int, default=1500)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    from lxml import etree

    from velquin import _gridwell as G

    data = generate(args.mb, args.tables)
    tables = G.extract_gridwell(data)
    print(f"input: {len(data) / 1e6:.1f} MB, records: {len(tables)}")

    parser = lambda d: etree.fromstring(d, etree.XMLParser(recover=True, huge_tree=True))
    t_parse = median_time(parser, data, args.repeat)
    t_extract = median_time(G.extract_gridwell, data, args.repeat)
    print(f"lxml fromstring (recover, huge_tree): {t_parse * 1000:.1f} ms")
    print(f"extract_gridwell:                     {t_extract * 1000:.1f} ms")
    print(f"ratio: {t_extract / t_parse:.2f}  (goal <= 2)")

    import os
    import tempfile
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


if __name__ == "__main__":
    main()
