"""Backlog series and the three balance readers over 1,500 generated tables.

Run with the installed package or a developer build:
    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/backlog_series.py
Goal: the whole pass in at most 100 ms.
"""

import random
import time

from velquin import _bookedwork as bw
from velquin._gridwell import DocumentTable


def make_tables(n=1500, seed=2024):
    rnd = random.Random(seed)
    segments = ["조선", "해양플랜트", "엔진기계", "건설", "전력", "방산", "국내", "해외"]
    clients = ["A사", "B공사", "C Corp.", "D건설", "E중공업", "F에너지"]

    def amount():
        return f"{rnd.randint(1, 9_999_999):,}"

    tables = []
    for k in range(n):
        kind = k % 5
        unit = rnd.choice(["(단위 : 백만원)", "(단위: 억원)", "(단위: 천원)", "", "(단위: 백만USD)"])
        if kind == 0:  # backlog by period
            years = ["2021", "2022", "2023", "2024"]
            rows = [["구분"] + [f"{y}년 말" for y in years]]
            for s in rnd.sample(segments, 4):
                rows.append([s] + [amount() for _ in years])
            rows.append(["수주잔고 합계"] + [amount() for _ in years])
            caption = "수주잔고 현황 " + unit
        elif kind == 1:  # roll-forward of contract balances
            rows = [["구분", "당기", "전기"], ["기초계약잔액", amount(), amount()],
                    ["신규수주", amount(), amount()], ["매출인식", f"({amount()})", f"({amount()})"],
                    ["기말계약잔액", amount(), amount()]]
            caption = "계약잔액 변동 " + unit
        elif kind == 2:  # backlog by segment
            segs = rnd.sample(segments, 3)
            rows = [["구분"] + segs + ["합계"], ["수주잔고"] + [amount() for _ in range(4)]]
            caption = "수주잔고 " + unit
        elif kind == 3:  # contract list
            rows = [["품목", "발주처", "수주일자", "납기", "수주총액", "기납품액", "수주잔고"],
                    ["", "", "", "", "금액", "금액", "금액"]]
            for _ in range(rnd.randint(5, 15)):
                rows.append([rnd.choice(segments), rnd.choice(clients), "2023.05.01", "2026.12.31",
                             amount(), amount(), amount()])
            rows.append(["합계", "", "", "", amount(), amount(), amount()])
            caption = "수주 상황 " + unit
        else:  # an unrelated schedule
            rows = [["구분", "기초", "증가", "감소", "기말잔액"]]
            for s in ("토지", "건물", "기계장치", "감가상각누계액"):
                rows.append([s] + [amount() for _ in range(4)])
            caption = "유형자산 변동"
        tables.append(DocumentTable(caption=caption, rows=rows, basis=rnd.choice(["연결", "별도", ""]),
                                    unit_hint=unit, intro=""))
    return tables


def run(tables):
    hits = 0
    for t in tables:
        hits += bw.extract_bookedwork_series([t]) is not None
        hits += bw._ending_value_from_table(t) is not None
        hits += bw._opening_value_from_table(t) is not None
        hits += bw._fallback_value_from_table(t) is not None
    return hits


def main():
    tables = make_tables()
    run(tables[:50])  # warm up
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        hits = run(tables)
        best = min(best, time.perf_counter() - t0)
    cells = sum(len(r) for t in tables for r in t.rows)
    print(f"backlog series + 3 readers over {len(tables)} tables ({cells} cells): "
          f"{best * 1000:.1f} ms (best of 5; {hits} readings; goal <= 100 ms)")


if __name__ == "__main__":
    main()
