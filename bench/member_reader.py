"""Cost of reading members as DART serves them, before and inside libxml2's parse.

For the generated realistic report of bench/gridwell.py (UTF-8, and a CP949 copy still declaring UTF-8) and
for any member given on the command line (XML files, or every XML member of ZIP files): the time of the
mending pass alone (read through, nothing kept), of the parse that pulls the member through it (the compact
tree), and of extract_gridwell; the pass as a share of the parse. Then the peak memory of extract_gridwell on
a ZIP of one large member, as a multiple of the member's size.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/member_reader.py [--repeat 15] [files...]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gridwell import generate_realistic  # noqa: E402


def best(fn, data, repeat):
    fn(data)
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - t)
    return min(times) * 1000


def members(paths):
    for p in map(pathlib.Path, paths):
        if p.suffix.lower() == ".zip":
            with zipfile.ZipFile(p) as z:
                for info in z.infolist():
                    if info.filename.lower().endswith(".xml"):
                        yield f"{p.name}:{info.filename}", z.read(info)
        else:
            yield p.name, p.read_bytes()


PEAK = r"""
import io, sys, zipfile
from velquin import _gridwell as G
n, body = int(sys.argv[1]) << 20, sys.argv[2].encode()
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("main.xml", "w") as f:
        f.write(b'<?xml version="1.0" encoding="utf-8"?><DOCUMENT><TABLE><TR><TD>R&D</TD></TR></TABLE><P>')
        for _ in range(n // len(body)):
            f.write(body)
        f.write(b"</P></DOCUMENT>")
data = buf.getvalue()
def hwm():
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
before = hwm()
G.extract_gridwell(data)
print((hwm() - before) / n)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()

    from velquin import _gridwell as G
    from velquin import _xmltest as X

    report = generate_realistic(4, 1000)
    cases = [("realistic UTF-8", report), ("realistic CP949", report.decode().encode("cp949"))]
    cases += list(members(args.files))
    print(f"{'member':48} {'MB':>6} {'pass':>8} {'parse':>8} {'extract':>8} {'pass/parse':>10}")
    for name, data in cases:
        t_pass = best(lambda d: X.repair(d, with_bytes=False), data, args.repeat)
        t_parse = best(X.tree_nodes, data, args.repeat)
        t_extract = best(G.extract_gridwell, data, args.repeat)
        print(f"{name[-48:]:48} {len(data) / 1e6:6.2f} {t_pass:6.2f}ms {t_parse:6.2f}ms {t_extract:6.2f}ms "
              f"{t_pass / t_parse * 100:9.1f}%")

    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    for label, body in (("text", "x" * 1000), ("markup", "<SPAN>" + "x" * 987 + "</SPAN>")):
        out = subprocess.run([sys.executable, "-c", PEAK, "40", body], capture_output=True, text=True, check=True,
                             cwd=tempfile.gettempdir(), env=env)
        print(f"peak memory of a ZIP of one 40 MB member ({label}): {float(out.stdout):.2f}x the member")


if __name__ == "__main__":
    main()
