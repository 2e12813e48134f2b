"""Backlog snapshot of a large report, and the identity vote on a wide table.

1. extract_bookedwork_snapshot over a report of 2,000 generated tables, 20 of
   them contract lists of the backlog (goal: <= 50 ms per call).
2. _identity_backlog_column on 200 rows of 100 numbers each.
3. The ending-balance reader on a roll-forward headed by 12 period columns
   and a column of changes, its figures checked row by row (the first 500
   rows), with 2,000, 4,000 and 8,000 movement rows: the time grows with the
   rows, not faster.
4. The same with four more columns whose words leave open whether they
   name rates (한율, 예율, 서율, 도율), their figures percentages read row by
   row against the amounts beside them, with 2,000 and 8,000 rows (1x and
   4x); and the snapshot of a table of 40 business lines, a total and a prior
   period's total beside it, the lines held against the total.
5. The ending balance of 40 business lines beside four such columns and
   their total, over 2,000 and 8,000 rows: each open column's figures read
   row by row against the lines beside it (the first 500 rows), and the
   lines held against the total.
Prints the best of several runs. Run with the installed package or
PYTHONPATH=build/dev-<name>/pkg.
"""
import pathlib
import random
import sys
import time

from velquin import _bookedwork as bw

# The table record the snapshot tests build their reports from.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support.backlog_tables import DocumentTable  # noqa: E402


def money(x):
    return f"{x:,}"


def other_table(rng, i):
    header = ["과목", "제12기", "제11기", "제10기", "비고"]
    rows = [header]
    for r in range(rng.randint(8, 20)):
        rows.append([f"계정 {i}-{r}", money(rng.randint(1, 10**7)), money(rng.randint(1, 10**7)),
                     money(rng.randint(1, 10**7)), ""])
    return DocumentTable(caption=f"재무 현황 {i} (단위: 백만원)", rows=rows, basis="연결")


def contract_list(rng, i):
    rows = [["구분", "발주처", "공사명", "수주총액", "기납품액", "수주잔고", "진행률"]]
    total = delivered = 0
    for r in range(30):
        t = rng.randint(1_000, 900_000)
        d = rng.randint(0, t)
        total += t
        delivered += d
        rows.append([f"부문{i}", f"발주처{r}", f"{i}번 현장 공사 {r}", money(t), money(d), money(t - d),
                     f"{d * 100 // t}"])
    rows.append(["합계", "", "", money(total), money(delivered), money(total - delivered), ""])
    return DocumentTable(caption=f"수주 현황 {i} (단위: 백만원)", rows=rows, basis="연결")


def report(seed=7):
    rng = random.Random(seed)
    tables = [other_table(rng, i) for i in range(1980)]
    for k in range(20):
        tables.insert(k * 99, contract_list(rng, k))
    return tables


def best_of(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def period_rollforward(n):
    """12 quarter columns and an unnamed column of changes (each quarter's figure less the one
    before it) over the opening row, `n` movement rows and the ending row, the balances chained from
    column to column."""
    quarters = [f"{2024 - q // 4}.{4 - q % 4}Q" for q in range(12)]
    rows = [["구분", *quarters, "변화"]]
    ends = [1_000_000 + 10_000 * (12 - q) for q in range(12)]
    rows.append(["기초 수주잔고", *[money(e - 10_000) for e in ends], money(10_000)])
    rows += [[f"변동 {r}", *[money(10 * (12 - q)) for q in range(12)], "10"] for r in range(n)]
    rows.append(["기말잔액", *[money(e) for e in ends], money(10_000)])
    return DocumentTable(caption="수주잔고 변동 (단위: 백만원)", rows=rows, basis="연결")


# Words that end as ratios do and name none that a reader knows: their figures read them.
OPEN_WORDS = ["한율", "예율", "서율", "도율"]


def rate_rollforward(n):
    """period_rollforward(n), its movements in thousands, with four columns of percentages under
    words that leave open whether they name rates."""
    table = period_rollforward(n)
    rates = OPEN_WORDS
    rows = [[*table.rows[0], *rates], table.rows[1]]
    rows += [[f"변동 {r}", *[money(10_000 * (12 - q)) for q in range(12)], money(10_000)] for r in range(n)]
    rows.append(table.rows[-1])
    rows[1:] = [[*row, *(f"{1 + (7 * r + 13 * j) % 150}.{j}" for j in range(4))] for r, row in enumerate(rows[1:])]
    return DocumentTable(caption=table.caption, rows=rows, basis="연결")


def lines_and_totals(n_lines):
    """One ending row over `n_lines` business lines, their total and the prior period's total."""
    lines = [100_000 + 1_000 * k for k in range(n_lines)]
    header = ["구분", *[f"사업{k}" for k in range(n_lines)], "합계", "전기말 합계"]
    row = ["기말잔액", *[money(v) for v in lines], money(sum(lines)), money(sum(lines) // 2)]
    return DocumentTable(caption="수주잔고 현황 (단위: 백만원)", rows=[header, row], basis="연결")


def lines_rates_total(n):
    """40 business lines, four columns of percentages under words that leave open whether they
    name rates, and their total over `n` rows and an ending row."""
    lines = [100_000 + 1_000 * k for k in range(40)]
    header = ["구분", *[f"사업{k}" for k in range(40)], *OPEN_WORDS, "합계"]
    row = [*[money(v) for v in lines], "1.5", "42.0", "37.5", "12.5", money(sum(lines))]
    rows = [header, *[[f"현장 {r}", *row] for r in range(n)], ["기말잔액", *row]]
    return DocumentTable(caption="수주잔고 현황 (단위: 백만원)", rows=rows, basis="연결")


def main():
    tables = report()
    snap = bw.extract_bookedwork_snapshot(tables, period="2024")
    assert snap is not None and len(snap.tables) >= 1, snap
    t = best_of(lambda: bw.extract_bookedwork_snapshot(tables, period="2024"), 15)
    print(f"snapshot of {len(tables)} tables ({len(snap.tables)} counted, method {snap.method}): "
          f"{t * 1e3:.2f} ms (goal <= 50 ms)")

    rng = random.Random(11)
    rows = []
    for _ in range(200):
        row = {}
        for c in range(100):
            row[c] = float(rng.randint(-1_000, 1_000_000))
        rows.append(row)
    t = best_of(lambda: bw._identity_backlog_column(rows), 5)
    print(f"identity vote, 200 rows x 100 numbers: {t * 1e3:.2f} ms")

    for n in (2_000, 4_000, 8_000):
        table = period_rollforward(n)
        value, _ = bw._ending_value_from_table(table)
        t = best_of(lambda: bw._ending_value_from_table(table), 5)
        print(f"ending balance under 12 period columns, {n} rows: {t * 1e3:.2f} ms (value {value:,.0f})")

    for n in (2_000, 8_000):
        table = rate_rollforward(n)
        value, _ = bw._ending_value_from_table(table)
        t = best_of(lambda: bw._ending_value_from_table(table), 5)
        print(f"ending balance under 12 period columns and 4 open columns, {n} rows: {t * 1e3:.2f} ms "
              f"(value {value:,.0f})")

    for n in (2_000, 8_000):
        table = lines_rates_total(n)
        value, _ = bw._ending_value_from_table(table)
        t = best_of(lambda: bw._ending_value_from_table(table), 5)
        print(f"ending balance of 40 lines beside 4 open columns and their total, {n} rows: {t * 1e3:.2f} ms "
              f"(value {value:,.0f})")

    table = lines_and_totals(40)
    snap = bw.extract_bookedwork_snapshot([table], period="2024")
    t = best_of(lambda: bw.extract_bookedwork_snapshot([table], period="2024"), 15)
    print(f"snapshot of 40 business lines held against their total: {t * 1e3:.3f} ms "
          f"(value {snap.point.value:,.0f}, {len(snap.warnings)} warnings)")


if __name__ == "__main__":
    main()
