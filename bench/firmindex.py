"""Company-code directory: load and look-up speed on a realistic file.

Generates a company-code file of 100,000 companies (Korean names, about 4,000
listed), writes it as the cache file of a temporary product home and prints:

(a) a forced load from the cache file (read, parse, three indexes) against a
    plain-Python load with xml.etree.ElementTree building the same three dicts
    of frozen dataclass records, and their ratio (goal: at least 10x);
(b) `search_by_name` and `lookup_by_stock_code` per call (goal: a name search
    over 100,000 companies well under 10 ms).

Given the path of a company-code archive as DART serves it (a real one, such
as the 113,643-company file of August 2025), it also loads that directory and
prints (c) name searches over it per call: common stems that match hundreds of
companies, one-character queries that match tens of thousands (every match is
ranked before the result is cut), and a query that matches nothing.
"""
from __future__ import annotations

import asyncio
import dataclasses
import gc
import os
import random
import statistics
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

N_COMPANIES = 100_000
N_LISTED = 4_000

SYLLABLES = [chr(c) for c in range(0xAC00, 0xD7A4, 37)]
WORDS = ["전자", "홀딩스", "바이오", "건설", "제약", "화학", "테크", "에너지", "산업", "물산",
         "반도체", "소프트", "엔터테인먼트", "인베스트먼트", "파트너스", "로지스", "푸드", "모빌리티"]
LATIN = ["LG", "SK", "KT", "CJ", "GS", "LS", "HD", "DB", "OCI", "KCC", "AI", "Bio", "Tech", "Global"]
ENG = ["Korea", "Seoul", "Global", "Holdings", "Electronics", "Chemical", "Bio", "Energy", "Tech",
       "Industries", "Trading", "Partners", "Logistics", "Foods", "Systems", "Materials"]


def company_name(rng: random.Random) -> str:
    stem = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
    r = rng.random()
    if r < 0.15:
        stem = rng.choice(LATIN) + stem
    elif r < 0.25:
        stem = "(주)" + stem
    if rng.random() < 0.6:
        stem += rng.choice(WORDS)
    return stem


def english_name(rng: random.Random) -> str:
    if rng.random() < 0.2:
        return ""
    words = [rng.choice(ENG) for _ in range(rng.randint(1, 3))]
    return " ".join(words) + rng.choice([" Co., Ltd.", " Inc.", " Corporation", ""])


def generate(n: int = N_COMPANIES, listed: int = N_LISTED, seed: int = 7) -> bytes:
    rng = random.Random(seed)
    listed_at = set(rng.sample(range(n), listed))
    stock_codes = rng.sample(range(1000, 999999), listed)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<result>\n']
    codes = rng.sample(range(100000, 1999999), n)
    for i in range(n):
        stock = f"{stock_codes.pop():06d}" if i in listed_at else " "
        date = f"20{rng.randint(15, 24):02d}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
        eng = english_name(rng).replace("&", "&amp;")
        parts.append(
            "    <list>\n"
            f"        <corp_code>{codes[i]:08d}</corp_code>\n"
            f"        <corp_name>{company_name(rng)}</corp_name>\n"
            f"        <corp_eng_name>{eng}</corp_eng_name>\n"
            f"        <stock_code>{stock}</stock_code>\n"
            f"        <modify_date>{date}</modify_date>\n"
            "    </list>\n"
        )
    parts.append("</result>\n")
    return "".join(parts).encode("utf-8")


@dataclasses.dataclass(frozen=True)
class PyEntry:
    corp_code: str
    corp_name: str
    corp_eng_name: str
    stock_code: str
    modify_date: str


def etree_load(path: Path):
    """The same three dicts, plainly in Python with ElementTree."""
    root = ET.fromstring(path.read_bytes())
    by_code: dict = {}
    by_stock: dict = {}
    by_name: dict = {}
    for el in root.findall("list"):
        def text(tag):
            child = el.find(tag)
            return (child.text or "").strip() if child is not None else ""

        e = PyEntry(text("corp_code"), text("corp_name"), text("corp_eng_name"), text("stock_code"),
                    text("modify_date"))
        if e.corp_code:
            by_code[e.corp_code] = e
        if e.stock_code.strip():
            by_stock[e.stock_code] = e
        if e.corp_name:
            by_name.setdefault(e.corp_name.lower(), []).append(e)
    return by_code, by_stock, by_name


def best_of(fn, repeat: int, before=None) -> float:
    """Best time of `fn`; what the previous run left is dropped and collected first, untimed."""
    times = []
    result = None
    for _ in range(repeat):
        if before:
            before()
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    del result
    return min(times)


def per_call(loop, make, repeat: int) -> float:
    async def run():
        t0 = time.perf_counter()
        for i in range(repeat):
            await make(i)
        return (time.perf_counter() - t0) / repeat

    return loop.run_until_complete(run())


def main() -> None:
    home = Path(tempfile.mkdtemp(prefix="velquin-bench-"))
    os.environ["VELQUIN_HOME"] = str(home)
    from velquin import _firmindex as fi

    data = generate()
    cache = fi._cache_path()
    cache.write_bytes(data)
    print(f"company-code file: {N_COMPANIES:,} companies, {N_LISTED:,} listed, {len(data) / 1e6:.1f} MB")

    loop = asyncio.new_event_loop()
    fi._lock = asyncio.Lock()

    def forget():
        fi._loaded_at = 0.0
        fi._build_indexes([])

    native = best_of(lambda: loop.run_until_complete(fi.ensure_loaded()), 7, before=forget)
    assert len(fi._by_firmindex) == N_COMPANIES and len(fi._by_stock_code) == N_LISTED
    reference = best_of(lambda: etree_load(cache), 3)
    ref_dicts = etree_load(cache)
    assert list(ref_dicts[0]) == list(fi._by_firmindex) and list(ref_dicts[2]) == list(fi._by_name_lower)
    print(f"(a) load from cache file: native {native * 1e3:.1f} ms, ElementTree {reference * 1e3:.1f} ms, "
          f"ratio {reference / native:.1f}x (goal >= 10x)")

    parse_only = best_of(lambda: fi._parse_xml(data), 5)
    print(f"    of which _parse_xml alone: {parse_only * 1e3:.1f} ms")

    rng = random.Random(3)
    names = list(fi._by_name_lower)
    queries = {
        "exact name": [rng.choice(names) for _ in range(200)],
        "part of a name": [rng.choice(names)[1:3] for _ in range(200)],
        "no match": ["없는회사이름" + str(i) for i in range(200)],
        "common word": ["전자", "홀딩스", "바이오", "lg"] * 50,
    }
    for label, qs in queries.items():
        t = per_call(loop, lambda i, qs=qs: fi.search_by_name(qs[i]), len(qs))
        print(f"(b) search_by_name, {label}: {t * 1e3:.3f} ms per call (goal well under 10 ms)")
    t = per_call(loop, lambda i, qs=queries["no match"]: fi.search_by_name(qs[i], listed_only=False, limit=50), 200)
    print(f"    search_by_name, no match, listed_only=False, limit=50: {t * 1e3:.3f} ms per call")
    stocks = list(fi._by_stock_code)
    t = per_call(loop, lambda i: fi.lookup_by_stock_code(stocks[i % len(stocks)]), 2000)
    print(f"    lookup_by_stock_code: {t * 1e6:.1f} us per call")
    codes = list(fi._by_firmindex)[:1000]
    t = per_call(loop, lambda i: fi.corp_basic_map(codes), 20)
    print(f"    corp_basic_map of 1,000 codes: {t * 1e3:.3f} ms per call")
    if len(sys.argv) > 1:
        real_directory(fi, loop, Path(sys.argv[1]))
    loop.close()


def real_directory(fi, loop, archive: Path) -> None:
    with zipfile.ZipFile(archive) as zf:
        document = zf.read(zf.infolist()[0])
    fi._build_indexes(fi._parse_xml(document))
    fi._loaded_at = time.time()
    print(f"(c) {archive.name}: {len(fi._by_firmindex):,} companies, {len(fi._by_stock_code):,} with a stock code")
    cases = [("삼성", {}), ("현대", {"limit": 100}), ("현대", {"listed_only": False}), ("전자", {}),
             ("주", {}), ("주", {"listed_only": False, "limit": 100}), ("e", {"listed_only": False}),
             ("삼성전자", {}), ("없는회사이름", {})]
    for query, kwargs in cases:
        found = loop.run_until_complete(fi.search_by_name(query, **kwargs))
        times = []
        for _ in range(5):
            times.append(per_call(loop, lambda i: fi.search_by_name(query, **kwargs), 40))
        print(f"    search_by_name({query!r}{''.join(f', {k}={v!r}' for k, v in kwargs.items())}): "
              f"{len(found)} found, {min(times) * 1e3:.3f} ms per call (median of runs "
              f"{statistics.median(times) * 1e3:.3f} ms; goal well under 10 ms)")


if __name__ == "__main__":
    sys.exit(main())
