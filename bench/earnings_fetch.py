"""Earnings scan fetch: both years of 2,700 companies against a DART stand-in that answers after 50 ms.

Prints the time of reading 2,700 companies x 30 rows into accounts, the time of decoding one
reply, and the wall time of the two concurrent period fetches (27 requests of 100 companies per
year, at most 5 of a year in flight) against the bound ceil(27/5) x 50 ms, for replies of 30 rows
per company (DART's key accounts, both statement kinds; ~1.8 MB) and of 6 rows per company
(income statement only):

- module alone: the rows are handed over at the scan's seam (`_earnings.get_multi_acnt`) after
  50 ms, already decoded;
- through the HTTP stand-in (`velquin._http`) to a server on 127.0.0.1 that runs in a process of
  its own with every reply prepared beforehand;
- floor: the same requests sent and their bodies read by a bare asyncio client (no HTTP library,
  no decoding, a connection per request): what this machine and the server allow at the moment,
  the yardstick for the two lines above when other work shares the machine.
"""
import asyncio
import http.server
import json
import math
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

COMPANIES = 2700
YEARS = (2025, 2024)
REPRT = "11012"
DELAY_S = 0.050
CHUNK = 100
IN_FLIGHT = 5

ACCOUNTS = [  # (statement, name)
    ("BS", "유동자산"), ("BS", "비유동자산"), ("BS", "자산총계"), ("BS", "유동부채"), ("BS", "비유동부채"),
    ("BS", "부채총계"), ("BS", "자본금"), ("BS", "이익잉여금"), ("BS", "자본총계"), ("BS", "비지배지분"),
    ("IS", "매출액"), ("IS", "영업이익"), ("IS", "법인세차감전 순이익"), ("IS", "당기순이익(손실)"),
    ("IS", "총포괄손익"),
]


def codes():
    return [f"{100_000 + i * 37:08d}" for i in range(COMPANIES)]


def company_rows(code, year, rows_per_company):
    accounts = ACCOUNTS if rows_per_company >= 30 else [a for a in ACCOUNTS if a[1] in ("매출액", "영업이익", "당기순이익(손실)")]
    base = int(code) % 9_973 + 1
    out = []
    for fs in ("CFS", "OFS"):
        for k, (sj, name) in enumerate(accounts):
            amount = base * (k + 1) * 1_000_003
            out.append({
                "rcept_no": f"{year + 1}0814{int(code) % 1_000_000:06d}", "bsns_year": str(year),
                "stock_code": f"{int(code) % 1_000_000:06d}", "reprt_code": REPRT, "account_nm": name,
                "fs_div": fs, "fs_nm": "연결재무제표" if fs == "CFS" else "재무제표",
                "sj_div": sj, "sj_nm": "손익계산서" if sj == "IS" else "재무상태표",
                "thstrm_nm": "제 57 기 반기", "thstrm_dt": f"{year}.04.01 ~ {year}.06.30",
                "thstrm_amount": f"{amount:,}", "thstrm_add_amount": f"{2 * amount:,}",
                "frmtrm_nm": "제 56 기 반기", "frmtrm_dt": f"{year - 1}.04.01 ~ {year - 1}.06.30",
                "frmtrm_amount": f"{amount - 12_345:,}", "frmtrm_add_amount": f"{2 * amount - 24_690:,}",
                "ord": str(k + 1), "currency": "KRW", "corp_code": code, "corp_name": f"회사{code[-4:]}",
            })
    return out


def serve(rows_per_company):
    """The DART stand-in (its own process): prints its port, answers each request after DELAY_S."""
    all_codes = codes()
    replies = {}
    for year in YEARS:
        for at in range(0, COMPANIES, CHUNK):
            chunk = all_codes[at:at + CHUNK]
            rows = [r for c in chunk for r in company_rows(c, year, rows_per_company)]
            body = {"status": "000", "message": "정상", "list": rows}
            replies[(str(year), ",".join(chunk))] = json.dumps(body, ensure_ascii=False).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            data = replies[(query["bsns_year"][0], query["corp_code"][0])]
            time.sleep(DELAY_S)
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        # Room for every connection the scan opens at once: with the default backlog of 5,
        # connections beyond it wait for a SYN retransmission (a second), not for the server.
        request_queue_size = 64
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    size = statistics.mean(len(v) for v in replies.values())
    print(server.server_address[1], int(size), flush=True)
    server.serve_forever()


def fetch_both(e, cache_mod):
    """Wall time of the two concurrent period fetches, on a running event loop, with an empty cache."""
    cache = cache_mod.EarningsCache()
    all_codes = codes()

    async def both():
        start = time.perf_counter()
        results = await asyncio.gather(*(e._fetch_year(all_codes, y, REPRT, "CFS", cache) for y in YEARS))
        return time.perf_counter() - start, results

    wall, results = asyncio.run(both())
    for accounts, hits, fetched, requests, failures in results:
        assert (hits, fetched, requests, failures) == (0, COMPANIES, math.ceil(COMPANIES / CHUNK), []), (
            hits, fetched, requests, failures)
    return wall


def start_server(rows_per_company):
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(rows_per_company)],
                              stdout=subprocess.PIPE, text=True)
    port, size = server.stdout.readline().split()
    return server, int(port), int(size)


def bench_fetch(rows_per_company):
    from velquin import _cache as cache_mod
    from velquin import _earnings as e

    server, port, size = start_server(rows_per_company)
    try:
        os.environ["VELQUIN_DART_BASE"] = f"http://127.0.0.1:{port}/api"
        os.environ["DART_API_KEY"] = "0" * 40
        fetch_both(e, cache_mod)  # warm-up: imports, first connections
        walls = [fetch_both(e, cache_mod) for _ in range(5)]
        floor = [bare_fetch(port) for _ in range(5)]
    finally:
        server.terminate()
        server.wait()
    report(f"fetch, {rows_per_company} rows/company (reply ~{size / 1e6:.2f} MB), through the HTTP stand-in", walls,
           goal=1.3)
    report(f"fetch, {rows_per_company} rows/company, floor (bare asyncio client, no HTTP library, no decoding)",
           floor)


def bare_fetch(port):
    """Wall time of the same 54 requests, five of a year at a time, read by plain asyncio streams."""
    all_codes = codes()

    async def one(year, chunk, permits):
        async with permits:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            query = urllib.parse.urlencode({"corp_code": ",".join(chunk), "bsns_year": year})
            writer.write(f"GET /api/x?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            await reader.read()
            writer.close()
            await writer.wait_closed()

    async def both():
        start = time.perf_counter()
        permits = {year: asyncio.Semaphore(IN_FLIGHT) for year in YEARS}
        await asyncio.gather(*(one(year, all_codes[at:at + CHUNK], permits[year])
                               for year in YEARS for at in range(0, COMPANIES, CHUNK)))
        return time.perf_counter() - start

    return asyncio.run(both())


def bench_module_alone(rows_per_company):
    """The same fetch with DART's rows handed over at the HTTP module's seam after 50 ms, already
    decoded: the module's own share (limits, gather, cache threads, extraction), without HTTP and JSON."""
    from velquin import _cache as cache_mod
    from velquin import _earnings as e

    all_codes = codes()
    replies = {}
    for year in YEARS:
        for at in range(0, COMPANIES, CHUNK):
            chunk = all_codes[at:at + CHUNK]
            replies[(year, chunk[0])] = [r for c in chunk for r in company_rows(c, year, rows_per_company)]

    async def get_multi_acnt(corp_codes, year, reprt_code):
        await asyncio.sleep(DELAY_S)
        return replies[(year, corp_codes[0])]

    original = e.get_multi_acnt
    e.get_multi_acnt = get_multi_acnt
    try:
        fetch_both(e, cache_mod)
        walls = [fetch_both(e, cache_mod) for _ in range(5)]
    finally:
        e.get_multi_acnt = original
    report(f"fetch, {rows_per_company} rows/company, rows handed over at the scan's seam after 50 ms "
           f"(module alone: no HTTP, no JSON)", walls, goal=1.1)


def report(label, walls, goal=None):
    bound = math.ceil(COMPANIES / CHUNK / IN_FLIGHT) * DELAY_S
    best, median = min(walls), statistics.median(walls)
    print(f"{label}: best {best * 1e3:.0f} ms, median {median * 1e3:.0f} ms; bound {bound * 1e3:.0f} ms; "
          f"ratio best {best / bound:.2f}x, median {median / bound:.2f}x" + (f" (goal <= {goal}x)" if goal else ""))


def bench_decode():
    """One reply of 100 companies x 30 rows: the host's json.loads and the reader the stand-in uses."""
    from velquin import _earnings as e

    all_codes = codes()
    body = json.dumps({"status": "000", "message": "정상",
                       "list": [r for c in all_codes[:CHUNK] for r in company_rows(c, 2025, 30)]},
                      ensure_ascii=False).encode()
    assert e._json_loads(body) == json.loads(body)
    for label, fn in (("json.loads", json.loads), ("_earnings._json_loads (parsed without the GIL)", e._json_loads)):
        times = []
        for _ in range(20):
            start = time.perf_counter()
            fn(body)
            times.append(time.perf_counter() - start)
        print(f"decode one reply ({len(body) / 1e6:.2f} MB), {label}: best {min(times) * 1e3:.1f} ms, "
              f"median {statistics.median(times) * 1e3:.1f} ms")


def bench_extract():
    from velquin import _earnings as e

    all_codes = codes()
    replies = []
    for at in range(0, COMPANIES, CHUNK):
        chunk = all_codes[at:at + CHUNK]
        replies.append((chunk, [r for c in chunk for r in company_rows(c, 2025, 30)]))
    per_company = [(c, company_rows(c, 2025, 30)) for c in all_codes]

    def chunked():
        for chunk, rows in replies:
            e._extract_chunk(rows, chunk, "CFS", REPRT)

    def one_by_one():
        for c, rows in per_company:
            e.extract_accounts(rows, c, "CFS", REPRT)

    for label, fn in (("per request (the fetch's path: 27 replies x 100 companies, each read once)", chunked),
                      ("per company (extract_accounts on each company's own 30 rows)", one_by_one)):
        fn()
        times = []
        for _ in range(15):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        print(f"extract {COMPANIES} companies x 30 rows, {label}: best {min(times) * 1e3:.1f} ms, "
              f"median {statistics.median(times) * 1e3:.1f} ms (goal <= 20 ms)")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
    else:
        bench_extract()
        bench_decode()
        for rows_per_company in (6, 30):
            bench_module_alone(rows_per_company)
            bench_fetch(rows_per_company)
