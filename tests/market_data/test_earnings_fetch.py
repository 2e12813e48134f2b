"""The cached, chunked fetch of one period against a fake DART server on 127.0.0.1."""
import asyncio
import collections
import threading

import httpx
import pytest

import velquin._cache as cache_mod
import velquin._earnings as e
import velquin._http as http_mod
from support.dart import KEY, NO_DATA, ok
from support.fake_http import NO_REPLY, Reply
from velquin._safe import DartApiError


def code(i):
    return f"{10_000_000 + i:08d}"


def rows_for(c, year, fs_kinds=("CFS", "OFS")):
    """DART-shaped rows of one company; amounts derived from the code and the year."""
    base = int(c) % 10_000 + 1
    out = []
    for fs in fs_kinds:
        scale = 1 if fs == "CFS" else 10
        for name, amount in (("자산총계", base * 1000), ("매출액", base * 100), ("영업이익", base * 10),
                             ("당기순이익(손실)", -base)):
            out.append({"rcept_no": f"{year + 1}0814{int(c) % 1_000_000:06d}", "corp_code": c, "corp_name": f"회사{c}",
                        "fs_div": fs, "account_nm": name, "reprt_code": "11012", "bsns_year": str(year),
                        "thstrm_amount": f"{amount * scale + year:,}", "frmtrm_amount": f"{amount * scale:,}",
                        "thstrm_add_amount": f"{2 * amount * scale + year:,}",
                        "frmtrm_add_amount": f"{2 * amount * scale:,}"})
    return out


class FakeDart:
    """DART's multi-company accounts service, recording what it was asked and how many requests overlapped."""

    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []              # (year, reprt_code, codes), in arrival order
        self.in_flight = collections.Counter()
        self.peak = collections.Counter()
        self.peak_total = 0
        self.no_data = set()            # codes without rows
        self.refuse = {}                # code -> status: the request holding it is refused
        self.drop = set()               # code -> the connection is closed without a reply
        self.gate_total = 0             # hold the first requests until this many are open at once
        self.keys = set()

    # -- bookkeeping around one request
    def enter(self, year):
        with self.lock:
            self.in_flight[year] += 1
            total = sum(self.in_flight.values())
            self.peak[year] = max(self.peak[year], self.in_flight[year])
            self.peak_total = max(self.peak_total, total)
            if self.gate_total:
                if total >= self.gate_total:
                    self.gate_total = 0
                    self.lock.notify_all()
                else:
                    self.lock.wait_for(lambda: not self.gate_total, timeout=10)

    def leave(self, year):
        with self.lock:
            self.in_flight[year] -= 1

    def reply(self, query):
        codes = query["corp_code"].split(",")
        year = int(query["bsns_year"])
        self.keys.add(query["crtfc_key"])
        with self.lock:
            self.requests.append((year, query["reprt_code"], codes))
        for c in codes:
            if c in self.drop:
                return None
            if c in self.refuse:
                return {"status": self.refuse[c], "message": "사용한도를 초과하였습니다."}
        rows = [r for c in codes if c not in self.no_data for r in rows_for(c, year)]
        if not rows:
            return NO_DATA
        return ok(list=rows)

    def chunks(self, year=None):
        return sorted(codes for y, _, codes in self.requests if year is None or y == year)


@pytest.fixture
def dart(http_service, monkeypatch):
    fake = FakeDart()

    def accounts(request):
        year = int(request.query["bsns_year"])
        fake.enter(year)
        try:
            body = fake.reply(request.query)
        finally:
            # Counted out before the reply can reach the client.
            fake.leave(year)
        if body is None:
            return NO_REPLY
        return Reply.json(body, content_type="application/json; charset=utf-8")

    service = http_service({"/api/fnlttMultiAcnt.json": accounts}, fallback={"status": "100"})
    monkeypatch.setenv("VELQUIN_DART_BASE", service.origin + "/api")
    monkeypatch.setenv("DART_API_KEY", KEY)
    monkeypatch.setattr(http_mod, "_RETRY_PAUSE_S", 0.0)
    yield fake
    service.close()
    assert fake.keys <= {KEY}


class SpyCache(cache_mod.EarningsCache):
    """The real earnings cache, recording its batched calls and the threads they ran on."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def get_many(self, keys):
        keys = list(keys)
        self.calls.append(("get_many", len(keys), threading.current_thread() is threading.main_thread()))
        return super().get_many(keys)

    def set_many(self, items):
        self.calls.append(("set_many", len(items), threading.current_thread() is threading.main_thread()))
        return super().set_many(items)

    def stored(self, c, year=2025, reprt="11012", fs_div="CFS"):
        key = cache_mod.EarningsCache.make_key(c, year, reprt, fs_div)
        return super().get_many([key]).get(key)


def fetch(codes, cache, year=2025, reprt="11012", fs_div="CFS"):
    return asyncio.run(e._fetch_year(codes, year, reprt, fs_div, cache))


# ---------------------------------------------------------------- tests


def test_chunks_of_100_in_order_hits_first(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(253)]
    # Three companies already cached: they are not asked for and lead the result.
    for c in (codes[5], codes[0], codes[200]):
        cache.set_many({cache_mod.EarningsCache.make_key(c, 2025, "11012", "CFS"):
                        e.extract_accounts(rows_for(c, 2025), c, "CFS", "11012")})
    cache.calls.clear()
    dart.no_data = {codes[1], codes[150]}
    accounts, hits, fetched, requests, failures = fetch(codes, cache)

    misses = [c for c in codes if c not in (codes[0], codes[5], codes[200])]
    assert dart.chunks() == [misses[:100], misses[100:200], misses[200:]]
    assert all((y, r) == (2025, "11012") for y, r, _ in dart.requests)
    with_data = [c for c in misses if c not in dart.no_data]
    assert list(accounts) == [codes[0], codes[5], codes[200]] + with_data
    assert (hits, fetched, requests, failures) == (3, 248, 3, [])
    assert accounts[codes[7]] == e.extract_accounts(rows_for(codes[7], 2025), codes[7], "CFS", "11012")
    # One batched read and one batched write, both off the event loop's thread.
    assert cache.calls == [("get_many", 253, False), ("set_many", 248, False)]
    assert cache.stored(codes[1]) is None and cache.stored(codes[7]) == accounts[codes[7]]


def test_repeated_codes_count_once(dart):
    cache = SpyCache()
    a, b = code(1), code(2)
    accounts, hits, fetched, requests, failures = fetch([a, b, a, a], cache)
    assert dart.chunks() == [[a, b]]
    assert list(accounts) == [a, b] and (hits, fetched, requests) == (0, 2, 1)
    assert cache.calls[0] == ("get_many", 2, False)


def test_no_data_is_not_a_failure_and_is_asked_again(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(3)]
    dart.no_data = set(codes)  # DART answers "013"
    assert fetch(codes, cache) == ({}, 0, 0, 1, [])
    assert fetch(codes, cache) == ({}, 0, 0, 1, [])
    assert dart.chunks() == [codes, codes]
    assert [c[0] for c in cache.calls] == ["get_many", "get_many"]


def test_refused_chunk_is_kept_as_a_failure(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(250)]
    dart.refuse = {codes[120]: "020"}
    accounts, hits, fetched, requests, failures = fetch(codes, cache)
    assert (hits, fetched, requests) == (0, 150, 3)
    [(error, count)] = failures
    assert isinstance(error, DartApiError) and (error.status, count) == ("020", 100)
    assert list(accounts) == codes[:100] + codes[200:]
    assert cache.stored(codes[120]) is None and cache.stored(codes[0]) is not None


def test_refused_chunk_does_not_use_a_stale_record(dart):
    cache = SpyCache()
    c = code(9)
    stale = dict(e.extract_accounts(rows_for(c, 2025), c, "CFS", "11012"), schema_v=3)
    cache.set_many({cache_mod.EarningsCache.make_key(c, 2025, "11012", "CFS"): stale})
    dart.refuse = {c: "800"}
    accounts, hits, fetched, requests, failures = fetch([c], cache)
    assert (accounts, hits, fetched, requests, len(failures)) == ({}, 0, 0, 1, 1)


def test_connection_failure_raises_and_stores_nothing(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(300)]
    dart.drop = {codes[250]}
    with pytest.raises(httpx.TransportError):
        fetch(codes, cache)
    assert [c[0] for c in cache.calls] == ["get_many"]
    assert len(cache) == 0
    assert len([1 for _, _, chunk in dart.requests if codes[250] in chunk]) == 3  # the stand-in's retries


def test_cache_hits_skip_requests_and_old_layouts_are_refetched(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(120)]
    first = fetch(codes, cache)
    assert first[1:4] == (0, 120, 2)
    assert fetch(codes, cache) == (first[0], 120, 0, 0, [])
    assert len(dart.requests) == 2

    # Records of an older layout are misses and are overwritten; an empty receipt number is a hit.
    key = lambda c: cache_mod.EarningsCache.make_key(c, 2025, "11012", "CFS")
    no_basis = {k: v for k, v in first[0][codes[3]].items() if k != "basis"}
    cache.set_many({key(codes[1]): dict(first[0][codes[1]], schema_v=3), key(codes[3]): no_basis,
                    key(codes[4]): dict(first[0][codes[4]], rcept_no="")})
    accounts, hits, fetched, requests, failures = fetch(codes, cache)
    assert dart.requests[-1][2] == [codes[1], codes[3]] and (hits, fetched, requests) == (118, 2, 1)
    assert cache.stored(codes[1])["schema_v"] == 4 and "basis" in cache.stored(codes[3])
    assert accounts[codes[4]]["rcept_no"] == ""


def test_empty_code_list(dart):
    cache = SpyCache()
    assert fetch([], cache) == ({}, 0, 0, 0, [])
    assert cache.calls == [("get_many", 0, False)] and dart.requests == []


def test_at_most_five_requests_of_a_year_in_flight(dart):
    cache = SpyCache()
    codes = [code(i) for i in range(650)]
    # The first requests are held until ten are open together: both years' limits are reached.
    dart.gate_total = 10

    async def both():
        return await asyncio.gather(e._fetch_year(codes, 2025, "11012", "CFS", cache),
                                    e._fetch_year(codes, 2024, "11012", "CFS", cache))

    cur, prev = asyncio.run(both())
    assert (dart.peak[2025], dart.peak[2024], dart.peak_total) == (5, 5, 10)
    assert cur[1:] == (0, 650, 7, []) and prev[1:] == (0, 650, 7, [])
    for year in (2025, 2024):
        assert dart.chunks(year) == [codes[i:i + 100] for i in range(0, 650, 100)]
    assert cur[0][code(3)]["rev_cur"] == 2 * 4 * 100 + 2025 and prev[0][code(3)]["rev_cur"] == 2 * 4 * 100 + 2024


def test_other_errors_end_the_fetch(dart, monkeypatch):
    cache = SpyCache()

    async def broken(codes, year, reprt_code):
        raise RuntimeError("boom")

    monkeypatch.setattr(e, "get_multi_acnt", broken)
    with pytest.raises(RuntimeError, match="boom"):
        fetch([code(1)], cache)
    assert [c[0] for c in cache.calls] == ["get_many"]

    async def cancelled(codes, year, reprt_code):
        raise asyncio.CancelledError()

    monkeypatch.setattr(e, "get_multi_acnt", cancelled)
    with pytest.raises(asyncio.CancelledError):
        fetch([code(1)], cache)


def test_a_refusal_of_a_subclass_is_a_failure(dart, monkeypatch):
    class RateLimited(DartApiError):
        pass

    async def refused(codes, year, reprt_code):
        raise RateLimited("020", "요청 제한")

    monkeypatch.setattr(e, "get_multi_acnt", refused)
    accounts, hits, fetched, requests, failures = fetch([code(i) for i in range(130)], SpyCache())
    assert (accounts, hits, fetched, requests) == ({}, 0, 0, 2)
    assert [(type(err), err.status, n) for err, n in failures] == [(RateLimited, "020", 100), (RateLimited, "020", 30)]
