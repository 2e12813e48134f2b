"""Speed of the earnings-season export's writers.

Writes 3,000 export rows of 16 columns (texts, 억원 amounts, unrounded YoY and margin
percentages, empty cells, as a full export holds them) with `write_xlsx` and with openpyxl in
write-only mode, the same rows and header, and prints the median times and their ratio (goal:
write_xlsx at least 20x faster), the CSV writer's time (the host's csv module), the time of
the two read-back checks (goal: validate_xlsx at most 2x write_xlsx) and how much the workbook's
read-back adds to a fresh process's peak memory at 3,000 and 30,000 rows (goal: flat).

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/export.py [--rows 3000] [--repeat 15]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import openpyxl

import velquin._seasonsheet as s

NAMES = ["삼성전자", "SK하이닉스", "LG에너지솔루션", "현대차", "기아", "셀트리온", "POSCO홀딩스", "NAVER", "카카오", "KB금융"]
SECTORS = ["반도체 제조업", "자동차용 엔진 및 자동차 제조업", "기타 금융업", "자료처리, 호스팅, 포털 및 기타 인터넷 정보매개 서비스업"]
PRODUCTS = ["DRAM, NAND, 스마트폰", "승용차, 상용차, 부품", "2차전지(소형, 중대형)", "인터넷 포털, 광고"]
NOTES = ["", "", "", "영업 흑전", "순익 적전", "⚠3개월값", "영업 흑전, 순익 흑전"]


def export_rows(n, seed=7):
    rng = random.Random(seed)
    rows = []
    for i in range(n):
        rev = rng.uniform(5e10, 3e14)
        op = rev * rng.uniform(-0.2, 0.3)
        ni = op * rng.uniform(0.3, 1.2)
        note = rng.choice(NOTES)
        rows.append([
            rng.choice(NAMES) + (f" {i}" if i >= len(NAMES) else ""), f"{rng.randrange(1, 999999):06d}",
            f"{rng.randrange(1, 99999999):08d}", f"2025-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
            f"2025{rng.randrange(10**10):010d}", rng.choice(SECTORS), rng.choice(PRODUCTS),
            round(rev / 1e8, 1), rng.uniform(-60, 250) if rng.random() > 0.05 else None,
            round(op / 1e8, 1), rng.uniform(-300, 900) if rng.random() > 0.1 else None,
            op / rev * 100, round(ni / 1e8, 1), rng.uniform(-300, 900) if rng.random() > 0.1 else None,
            s._turnaround(note), note,
        ])
    return rows


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def openpyxl_write(path, rows):
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Earnings Scan")
    ws.append(list(s.EXPORT_HEADERS))
    for row in rows:
        ws.append(row)
    wb.save(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=3000)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    rows = export_rows(args.rows)
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs, csv_path = (os.path.join(folder, n) for n in ("v.xlsx", "o.xlsx", "v.csv"))
        s.write_xlsx(ours, rows)  # warm up both (first-use costs such as UTF-8 caches of the texts)
        openpyxl_write(theirs, rows)
        t_ours = median_time(lambda: s.write_xlsx(ours, rows), args.repeat)
        t_theirs = median_time(lambda: openpyxl_write(theirs, rows), max(3, args.repeat // 3))
        t_csv = median_time(lambda: s.write_csv(csv_path, rows), args.repeat)
        t_check_xlsx = median_time(lambda: s.validate_xlsx(ours, len(rows)), args.repeat)
        t_check_csv = median_time(lambda: s.validate_csv(csv_path, len(rows)), args.repeat)
        print(f"rows: {len(rows)} x {len(s.EXPORT_HEADERS)}")
        print(f"write_xlsx:              {t_ours * 1e3:8.2f} ms  ({os.path.getsize(ours):,} bytes)")
        print(f"openpyxl write-only:     {t_theirs * 1e3:8.2f} ms  ({os.path.getsize(theirs):,} bytes)")
        print(f"ratio (openpyxl/ours):   {t_theirs / t_ours:8.1f} x   (goal: >= 20x)")
        print(f"write_csv (host csv):    {t_csv * 1e3:8.2f} ms  ({os.path.getsize(csv_path):,} bytes)")
        print(f"validate_xlsx:           {t_check_xlsx * 1e3:8.2f} ms")
        print(f"ratio (validate/write):  {t_check_xlsx / t_ours:8.2f} x   (goal: <= 2x)")
        print(f"validate_csv:            {t_check_csv * 1e3:8.2f} ms")
        for n in (3000, 30000):
            path = os.path.join(folder, f"m{n}.xlsx")
            s.write_xlsx(path, export_rows(n))
            print(f"validate_xlsx peak, {n:>6} rows: +{read_back_peak_kb(path, n) / 1024:6.1f} MB")


PEAK_CHILD = """
import sys
import velquin._seasonsheet as s
def peak_kb():
    return int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1])
before = peak_kb()
s.validate_xlsx(sys.argv[1], int(sys.argv[2]))
print(peak_kb() - before)
"""


def read_back_peak_kb(path, n):
    """What one read-back adds to the peak memory of a process that has imported the module."""
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path, str(n)], capture_output=True, text=True,
                         check=True)
    return int(out.stdout)


if __name__ == "__main__":
    main()
