"""Earnings scan from cached data to Markdown: `run_scan` over 2,700 listed companies, no network.

A temporary product home holds a fresh company-code cache file (100,000 companies, 2,700 of them
listed) and a fresh market-map cache file (the 2,700 stock codes in 60 sectors); the earnings
cache holds both fiscal years of every listed company (half-year, cumulative figures, as the
scan itself stores them). DART's base URL and the exchange's list address point at a closed
port on 127.0.0.1, so any request would fail the run.

Prints:
- the first scan of a process (it loads the company-code directory and the market map from
  their cache files) and, separately, the directory load alone;
- the steady state (directory and market map in memory): `run_scan` by company (top_n 30)
  and by sector, and `collect_scan_rows` alone, best and median of 30 runs
  (goal: cache to Markdown <= 100 ms).
"""
from __future__ import annotations

import asyncio
import json
import os
import random
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

N_DIRECTORY = 100_000
N_LISTED = 2_700
N_SECTORS = 60
PERIOD, YEAR, REPRT = "2025H1", 2025, "11012"
RUNS = 30


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_home(home: Path) -> list[tuple[str, str]]:
    """Writes the two cache files; returns the listed companies as (corp_code, stock_code)."""
    rng = random.Random(11)
    listed_at = set(rng.sample(range(N_DIRECTORY), N_LISTED))
    stock_codes = iter(rng.sample(range(1000, 999_999), N_LISTED))
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<result>\n']
    listed = []
    for i in range(N_DIRECTORY):
        code = f"{i * 7 + 100_000:08d}"
        stock = f"{next(stock_codes):06d}" if i in listed_at else " "
        if stock != " ":
            listed.append((code, stock))
        parts.append(f"<list><corp_code>{code}</corp_code><corp_name>회사{i}전자</corp_name>"
                     f"<corp_eng_name>Company {i}</corp_eng_name><stock_code>{stock}</stock_code>"
                     f"<modify_date>20250101</modify_date></list>\n")
    parts.append("</result>\n")
    cache = home / "cache"
    cache.mkdir(parents=True)
    (cache / "corpCode.xml").write_text("".join(parts), encoding="utf-8")
    entries = {stock: {"market": "KOSPI" if k % 3 == 0 else "KOSDAQ", "sector": f"업종{k % N_SECTORS:02d} 제조업",
                       "product": f"제품{k}, 부품{k % 17}, 서비스"}
               for k, (_, stock) in enumerate(listed)}
    doc = {"fetched_at": time.strftime("%Y-%m-%dT%H:%M:%S"), "entries": entries}
    (cache / "krx_market.json").write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return listed


def fill_earnings_cache(e, cache_mod, listed) -> object:
    """Both years of every listed company, read from DART-shaped rows as the fetch reads them."""
    rng = random.Random(5)
    cache = cache_mod.EarningsCache()
    items = {}
    for year in (YEAR, YEAR - 1):
        for code, _ in listed:
            rows = []
            for name in ("매출액", "영업이익", "당기순이익(손실)"):
                q = rng.randint(-5_000_000_000, 90_000_000_000)
                rows.append({"corp_code": code, "corp_name": "", "fs_div": "CFS", "account_nm": name,
                             "rcept_no": f"{year}0814{int(code) % 1_000_000:06d}",
                             "thstrm_amount": f"{q:,}", "frmtrm_amount": f"{q - rng.randint(-9, 9) * 10**8:,}",
                             "thstrm_add_amount": f"{2 * q:,}"})
            acc = e.extract_accounts(rows, code, "CFS", REPRT)
            items[cache_mod.EarningsCache.make_key(code, year, REPRT, "CFS")] = acc
    cache.set_many(items)
    return cache


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main():
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp) / "home"
        listed = make_home(home)
        os.environ["VELQUIN_HOME"] = str(home)
        os.environ["VELQUIN_DART_BASE"] = f"http://127.0.0.1:{closed_port()}/api"
        os.environ["DART_API_KEY"] = "0" * 40

        from velquin import _cache as cache_mod
        from velquin import _earnings as e
        from velquin import _firmindex as fi
        from velquin import _market as mk

        mk._KIND_URL = f"http://127.0.0.1:{closed_port()}/corpgeneral/corpList.do"
        cache = fill_earnings_cache(e, cache_mod, listed)

        def scan_text(**kw):
            return asyncio.run(e.run_scan(period=PERIOD, universe="all", cache=cache, **kw))

        first, text = timed(scan_text)
        assert "새로 조회 0건 · 이전 조회 결과 사용 5400건" in text, text[-600:]
        fi._loaded_at = 0.0  # as in a new process: the directory loads from its fresh cache file
        load, _ = timed(lambda: asyncio.run(fi.ensure_loaded()))
        print(f"first scan of a process (loads the company-code directory of {N_DIRECTORY:,} companies and the "
              f"market map from their cache files): {first * 1e3:.0f} ms; the directory load alone {load * 1e3:.0f} ms")

        async def repeat(make, runs=RUNS):
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                value = await make()
                times.append(time.perf_counter() - start)
            return times, value

        cases = [
            ("run_scan by company (top_n 30)", lambda: e.run_scan(period=PERIOD, universe="all", cache=cache)),
            ("run_scan by sector", lambda: e.run_scan(period=PERIOD, universe="all", group_by="sector", cache=cache)),
            ("collect_scan_rows alone (no report)",
             lambda: e.collect_scan_rows(period=PERIOD, universe="all", cache=cache)),
        ]
        for label, make in cases:
            times, value = asyncio.run(repeat(make))
            if hasattr(value, "api_calls"):
                assert (value.api_calls, value.cache_hits, value.data_count) == (0, 2 * N_LISTED, N_LISTED)
            print(f"{label}, {N_LISTED:,} companies, both years cached: best {min(times) * 1e3:.1f} ms, "
                  f"median {statistics.median(times) * 1e3:.1f} ms (goal <= 100 ms)")


if __name__ == "__main__":
    sys.exit(main())
