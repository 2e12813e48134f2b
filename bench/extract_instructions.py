"""Instructions per extraction of a real report's tables, against lxml's bare parse of the same bytes.

The member is the main one of Samsung Electronics' FY2018 annual report (20190401004781.xml: 4 MB, CP949
under a UTF-8 declaration), from the real DART replies beside the repository (../shared/realdocs). Counts
are valgrind's (callgrind), unlike time on a shared machine nearly the same on every run. Each reading runs
in a child interpreter under callgrind once with one call and once with two; the difference is one call,
free of start-up, imports and reading the file. extract_gridwell's count stays within 0.1 M from run to run,
lxml's moves by about 1%: each figure is the median of --repeat such pairs. Goal: extract_gridwell at most
0.82 times lxml's `etree.fromstring(data, XMLParser(recover=True, huge_tree=True))`.

    .venv-test/bin/python bench/extract_instructions.py [--member PATH] [--repeat 3]

Without valgrind or the real replies (or when a run under valgrind fails) it says so in one line and
measures nothing; without lxml it gives extract_gridwell's count alone.
"""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

REAL_NAME = "shared/realdocs/document-zips/samsung-electronics_annual-report_FY2018_rcept20190401004781.zip"
MEMBER = "20190401004781.xml"
# The real replies lie beside the repository: next to its checkout, or next to the directory of its worktrees.
REAL = next((p / REAL_NAME for p in pathlib.Path(__file__).resolve().parents[1:4] if (p / REAL_NAME).is_file()),
            None)

CHILD = r"""
import sys
path, reader, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
if reader == "lxml":
    from lxml import etree
    def call(d):
        return etree.fromstring(d, etree.XMLParser(recover=True, huge_tree=True))
else:
    from velquin import _gridwell as G
    call = G.extract_gridwell
for _ in range(calls):
    call(data)
"""


def instructions(member, reader, calls):
    """Instructions callgrind counts for a child that reads the member and makes `calls` calls."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        # from elsewhere, so that a source tree in the working folder does not shadow the package
        env = dict(os.environ, PYTHONHASHSEED="0")  # the same hashes, so the same work, on every run
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                               sys.executable, "-c", CHILD, member, reader, str(calls)],
                              capture_output=True, text=True, cwd=tmp, env=env)
        if proc.returncode != 0:
            raise RuntimeError(f"{reader} x{calls} failed: {proc.stderr.strip().splitlines()[-1:]}")
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError(f"{reader} x{calls}: no totals in callgrind's output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--member", help="an XML member to read instead of the real report's")
    ap.add_argument("--repeat", type=int, default=3, help="pairs of runs per reading (the median is shown)")
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        print("extract_instructions: skipped, valgrind is not installed (apt-get install valgrind)")
        return
    if args.member is None and REAL is None:
        print(f"extract_instructions: skipped, the real replies are missing (../{REAL_NAME})")
        return
    try:
        import lxml.etree  # noqa: F401
        have_lxml = True
    except ImportError:
        have_lxml = False
    with tempfile.TemporaryDirectory() as tmp:
        if args.member:
            member, label = os.path.abspath(args.member), args.member
        else:
            member, label = os.path.join(tmp, MEMBER), f"{REAL.name}:{MEMBER}"
            with zipfile.ZipFile(REAL) as z, open(member, "wb") as f:
                f.write(z.read(MEMBER))
        readers = ["extract_gridwell"] + (["lxml"] if have_lxml else [])
        repeat = range(max(1, args.repeat))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            runs = {(r, n, i): pool.submit(instructions, member, r, n)
                    for r in readers for n in (1, 2) for i in repeat}
            try:
                per_call = {r: statistics.median(runs[r, 2, i].result() - runs[r, 1, i].result() for i in repeat)
                            for r in readers}
            except RuntimeError as e:
                print(f"extract_instructions: no figures, a run under valgrind failed: {e}")
                return
        size = os.path.getsize(member)
    print(f"{label} ({size:,} bytes), instructions per call under callgrind:")
    for r in readers:
        print(f"  {r:<18}{per_call[r] / 1e6:>10.1f} M  ({per_call[r] / size:.0f} per byte)")
    if have_lxml:
        print(f"  ratio extract_gridwell / lxml bare parse: {per_call['extract_gridwell'] / per_call['lxml']:.3f}"
              f"  (goal: at most 0.82)")
    else:
        print("  no ratio: lxml is not installed (it is a test dependency: run with .venv-test)")


if __name__ == "__main__":
    main()
