"""Market map loading against a fake exchange list service on 127.0.0.1: downloads (one redirect, cp949
bytes under a wrong declared charset), the cache file, freshness, fallbacks, forced loads, the queries and
what passes through a load."""
import asyncio
import gc
import json
import os
import re
import time
from pathlib import Path

import httpx
import pytest

from support.fake_http import FakeService, Reply, refused_origin
from velquin import _market as M
from velquin import _metrics

FIXTURES = Path(__file__).parent.parent / "fixtures" / "market"
KOSPI_PAGE = (FIXTURES / "kospi.html").read_bytes()
KOSDAQ_PAGE = (FIXTURES / "kosdaq.html").read_bytes()
LIST_PATH = "/corpgeneral/corpList.do"
DAY = 86400
KIND_URL = M._KIND_URL  # as the module defines it, before any test points it at the fake service


class Exchange:
    """The list service: the list address redirects once to the market's page. `requests`
    lists (query, User-Agent) of the requests to the list address."""

    def __init__(self):
        self.pages = {"stockMkt": (200, KOSPI_PAGE), "kosdaqMkt": (200, KOSDAQ_PAGE)}
        self.delay = {}
        self.redirect_loop = False
        self.service = FakeService({LIST_PATH: self._redirect}, fallback=self._page)
        self.url = self.service.origin + LIST_PATH

    @property
    def requests(self):
        return [(r.query_string, r.headers.get("User-Agent")) for r in self.service.requests if r.path == LIST_PATH]

    def _redirect(self, request):
        market = request.query.get("marketType", "")
        return Reply(302, b"", {"Location": LIST_PATH if self.redirect_loop else f"/pages/{market}"})

    def _page(self, request):
        market = request.path.rsplit("/", 1)[-1]
        time.sleep(self.delay.get(market, 0))
        status, body = self.pages.get(market, (404, b""))
        return Reply(status, body, {"Content-Type": "text/html; charset=utf-8"})

    def fail(self, how):
        """Both markets fail the given way."""
        if how == "refused":
            M._KIND_URL = refused_origin() + LIST_PATH
        elif how == "redirect loop":
            self.redirect_loop = True
        elif how == "time-out":
            M._TIMEOUT = 0.3
            self.delay = {"stockMkt": 2, "kosdaqMkt": 2}
        else:
            self.pages = {"stockMkt": (how, b"error"), "kosdaqMkt": (how, b"error")}

    def close(self):
        self.service.close()


@pytest.fixture(autouse=True)
def fresh_module(monkeypatch, tmp_path):
    monkeypatch.setattr(M, "_loaded_at", 0.0)
    monkeypatch.setattr(M, "_by_stock_code", {})
    monkeypatch.setattr(M, "_lock", asyncio.Lock())
    monkeypatch.setattr(M, "_TIMEOUT", M._TIMEOUT)
    monkeypatch.setattr(M, "_KIND_URL", "http://127.0.0.1:9/unset")  # never the real service
    monkeypatch.delenv("VELQUIN_KRX_URL", raising=False)
    monkeypatch.setattr(_metrics, "get_data_dir", lambda: tmp_path / "home")


@pytest.fixture
def exchange(monkeypatch):
    ex = Exchange()
    monkeypatch.setattr(M, "_KIND_URL", ex.url)
    yield ex
    ex.close()


@pytest.fixture
def cache_file(tmp_path):
    return tmp_path / "home" / "cache" / "krx_market.json"


def write_cache(path, content, age=0.0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content, ensure_ascii=False).encode())
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))


def run(coro):
    return asyncio.run(coro)


def rec(market, sector="", product=""):
    return {"market": market, "sector": sector, "product": product}


CACHED = {"111111": rec("KOSPI", "캐시 업종", "캐시 제품"), "222222": rec("KOSDAQ", "업종2")}


def test_download_fills_the_map_and_writes_the_cache_file(exchange, cache_file):
    assert run(M.market_stock_codes("KOSPI")) == {"005930", "000660", "000100"}

    # Two requests, KOSPI first, each followed through one redirect; the query in this order.
    assert [q for q, _ in exchange.requests] == ["method=download&marketType=stockMkt",
                                                 "method=download&marketType=kosdaqMkt"]
    agent = exchange.requests[0][1]
    assert re.fullmatch(r"velquin-mcp \(\+https?://\S+\)", agent) and agent == exchange.requests[1][1]

    by_code = M._by_stock_code
    # KOSPI rows, then the KOSDAQ codes not seen before; a code in both keeps its place and says KOSDAQ.
    assert list(by_code) == ["005930", "000660", "035720", "000100", "247540", "196170"]
    assert by_code["005930"] == rec("KOSPI", "통신 및 방송 장비 제조업", "IM, CE, DS 부문 제품")
    assert by_code["000100"] == rec("KOSPI", "의약품 제조업", "의약품(삐콤씨,안티푸라민)")
    assert by_code["035720"] == rec("KOSDAQ", "인터넷 정보매개 서비스업", "포털")
    # The reply is decoded from cp949 whatever charset it declares; bytes that are not cp949 become U+FFFD.
    assert by_code["196170"]["product"] == (b"\xff\x80\xc9" + " 바이오시밀러".encode("cp949")).decode("cp949", "replace")
    assert M._loaded_at > 0

    data = cache_file.read_bytes()
    stored = json.loads(data)
    assert list(stored) == ["fetched_at", "entries"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", stored["fetched_at"])
    assert data == json.dumps({"fetched_at": stored["fetched_at"], "entries": by_code}, ensure_ascii=False).encode()
    assert "통신 및 방송".encode() in data

    assert run(M.market_stock_codes("KOSDAQ")) == {"035720", "247540", "196170"}
    assert len(exchange.requests) == 2


def test_a_loaded_map_is_served_from_memory(exchange, cache_file):
    run(M.ensure_market_loaded())
    cache_file.unlink()
    exchange.pages = {}
    assert run(M.meta_map(["247540"])) == {"247540": rec("KOSDAQ", "일차전지 및 이차전지 제조업", "양극활물질")}
    assert run(M.market_stock_codes("kosdaq")) == {"035720", "247540", "196170"}
    assert len(exchange.requests) == 2 and not cache_file.exists()


def test_a_fresh_cache_file_is_read_without_a_request(exchange, cache_file):
    write_cache(cache_file, {"fetched_at": "2024-01-01T00:00:00", "entries": CACHED}, age=6 * DAY)
    assert run(M.market_stock_codes("KOSPI")) == {"111111"}
    assert M._by_stock_code == CACHED and M._loaded_at > 0
    assert exchange.requests == []


@pytest.mark.parametrize("content", [
    {"fetched_at": "2024-01-01T00:00:00", "markets": {"KOSPI": CACHED}},  # the older layout
    {"entries": {}}, {"entries": None}, {"entries": [["111111", CACHED["111111"]]]}, {"fetched_at": "x"},
    [CACHED], "not json {", b"\xff\xfe{\x00}", b"",
], ids=["older layout", "empty entries", "null entries", "array entries", "no entries", "array", "invalid JSON",
        "not UTF-8", "empty file"])
def test_an_unusable_fresh_cache_file_leads_to_a_download(exchange, cache_file, content):
    write_cache(cache_file, content.encode() if isinstance(content, str) else content)
    run(M.ensure_market_loaded())
    assert len(exchange.requests) == 2
    assert "005930" in M._by_stock_code
    assert json.loads(cache_file.read_bytes())["entries"] == M._by_stock_code


FAILURES = [500, 404, "time-out", "refused", "redirect loop"]


@pytest.mark.parametrize("how", FAILURES)
def test_both_downloads_failing_fall_back_to_a_stale_cache_file(exchange, cache_file, how):
    write_cache(cache_file, {"fetched_at": "2024-01-01T00:00:00", "entries": CACHED}, age=10 * DAY)
    exchange.fail(how)
    assert run(M.market_stock_codes("KOSDAQ")) == {"222222"}
    assert M._by_stock_code == CACHED and M._loaded_at > 0
    requested = len(exchange.requests)
    assert run(M.meta_map(["111111"])) == {"111111": CACHED["111111"]}
    assert len(exchange.requests) == requested  # not retried in this process
    assert json.loads(cache_file.read_bytes())["entries"] == CACHED  # the file is left as it was


@pytest.mark.parametrize("how", [503, "refused"])
def test_nothing_downloaded_and_no_cache_file_gives_empty_results_and_tries_again(exchange, cache_file, how):
    exchange.fail(how)
    assert run(M.market_stock_codes("KOSPI")) == set()
    assert run(M.meta_map(["005930"])) == {}
    assert M._loaded_at == 0.0 and M._by_stock_code == {} and not cache_file.exists()
    if how != "refused":
        assert len(exchange.requests) == 4  # each query made both requests again


def test_an_unreadable_cache_file_after_failed_downloads_gives_an_empty_map_and_a_retry(exchange, cache_file):
    write_cache(cache_file, b"{broken", age=30 * DAY)
    exchange.fail(500)
    old = M._by_stock_code
    assert run(M.market_stock_codes("KOSPI")) == set()
    assert M._by_stock_code == {} and M._by_stock_code is not old and M._loaded_at == 0.0
    run(M.ensure_market_loaded())
    assert len(exchange.requests) == 4


def test_one_market_timing_out_gives_a_partial_map_that_counts_as_complete(exchange, cache_file):
    M._TIMEOUT = 0.3
    exchange.delay = {"stockMkt": 2}
    assert run(M.market_stock_codes("KOSPI")) == set()
    assert run(M.market_stock_codes("KOSDAQ")) == {"035720", "247540", "196170"}
    assert M._loaded_at > 0
    assert set(json.loads(cache_file.read_bytes())["entries"]) == {"035720", "247540", "196170"}
    assert len(exchange.requests) == 2


def test_forced_loads(exchange, cache_file):
    run(M.ensure_market_loaded())
    first = M._by_stock_code

    # Forced: loaded and fresh, yet both markets are requested again.
    exchange.pages["stockMkt"] = (200, KOSPI_PAGE.replace(b"005930", b"005935"))
    run(M.ensure_market_loaded(force_refresh=True))
    assert len(exchange.requests) == 4 and "005935" in M._by_stock_code and "005930" not in M._by_stock_code

    # Forced, nothing downloaded, no cache file: the old map stays.
    second, stamp = M._by_stock_code, M._loaded_at
    cache_file.unlink()
    exchange.fail(500)
    run(M.ensure_market_loaded(True))
    assert M._by_stock_code is second and M._loaded_at == stamp and first is not second

    # Forced, nothing downloaded, an unusable cache file: loaded with an empty map, served as it is.
    write_cache(cache_file, b"[]")
    run(M.ensure_market_loaded(force_refresh=True))
    assert M._by_stock_code == {} and M._loaded_at == stamp
    requested = len(exchange.requests)
    assert run(M.market_stock_codes("KOSPI")) == set()
    assert len(exchange.requests) == requested


def test_the_cache_file_is_replaced_whole(exchange, cache_file):
    write_cache(cache_file, {"fetched_at": "2024-01-01T00:00:00", "entries": CACHED}, age=10 * DAY)
    old = cache_file.read_bytes()
    cache_file.chmod(0o640)
    with open(cache_file, "rb") as reader:  # a process that opened the old file just before
        run(M.ensure_market_loaded())
        assert reader.read() == old
    assert json.loads(cache_file.read_bytes())["entries"] == M._by_stock_code
    assert cache_file.stat().st_mode & 0o777 == 0o600  # the owner's bits alone
    assert [p.name for p in cache_file.parent.iterdir()] == ["krx_market.json"]


@pytest.mark.parametrize("exc", [OSError("No space left on device"), KeyboardInterrupt()])
def test_a_failed_cache_write_leaves_the_old_file_whole(exchange, cache_file, monkeypatch, exc):
    write_cache(cache_file, {"fetched_at": "2024-01-01T00:00:00", "entries": CACHED}, age=10 * DAY)
    old = cache_file.read_bytes()

    def fsync(fd):
        raise exc

    monkeypatch.setattr(os, "fsync", fsync)
    if isinstance(exc, OSError):
        assert run(M.market_stock_codes("KOSDAQ")) == {"035720", "247540", "196170"}  # the download still counts
    else:
        with pytest.raises(KeyboardInterrupt):
            run(M.ensure_market_loaded())
    assert cache_file.read_bytes() == old
    assert [p.name for p in cache_file.parent.iterdir()] == ["krx_market.json"]


def test_an_empty_page_raises_the_parser_error_and_changes_nothing(exchange, cache_file):
    exchange.pages["kosdaqMkt"] = (200, b"")
    with pytest.raises(M.ParserError):
        run(M.market_stock_codes("KOSPI"))
    assert M._by_stock_code == {} and M._loaded_at == 0.0 and not cache_file.exists()
    assert not M._lock.locked()


def test_a_cache_folder_that_cannot_be_made_raises_before_any_request(exchange, monkeypatch, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file")
    monkeypatch.setattr(_metrics, "get_data_dir", lambda: blocker / "home")
    for query in (M.market_stock_codes("KOSPI"), M.meta_map(["005930"])):
        with pytest.raises(OSError):
            run(query)
    assert exchange.requests == [] and not M._lock.locked()


def test_queries(monkeypatch):
    kospi, kosdaq = rec("KOSPI", "s1", "p1"), rec("KOSDAQ", "s2")
    odd = {"005930": kospi, "000660": kospi, "247540": kosdaq, "999990": "not a record", "999991": {},
           "999992": {"sector": "no market"}}
    monkeypatch.setattr(M, "_by_stock_code", odd)
    monkeypatch.setattr(M, "_loaded_at", 1.0)
    for market, codes in [("KOSPI", {"005930", "000660"}), (" kospi\u3000", {"005930", "000660"}),
                          ("Kosdaq\n", {"247540"}), ("KONEX", set()), ("", set()), ("  ", set())]:
        got = run(M.market_stock_codes(market))
        assert got == codes and type(got) is set
    got = run(M.meta_map(["005930", " 005930", "5930", "123456", "005930", "999990", "999991", "247540\t"]))
    assert got == {"005930": kospi, " 005930": kospi, "247540\t": kosdaq}
    assert got["005930"] is kospi and got[" 005930"] is kospi  # the map's own records
    assert list(got) == ["005930", " 005930", "247540\t"]


@pytest.mark.parametrize("error", [ValueError("bad page"), UnicodeDecodeError("cp949", b"", 0, 1, "x"),
                                   OSError("disk"), httpx.ConnectError("refused"), httpx.ReadTimeout("slow"),
                                   httpx.TooManyRedirects("loop")],
                         ids=lambda e: type(e).__name__)
def test_ordinary_failures_of_one_market_skip_it(monkeypatch, cache_file, error):
    async def download(market_type):
        if market_type == "stockMkt":
            raise error
        return {"247540": rec("KOSDAQ")}

    monkeypatch.setattr(M, "_download_market", download)
    assert run(M.market_stock_codes("KOSDAQ")) == {"247540"}
    assert json.loads(cache_file.read_bytes())["entries"] == {"247540": rec("KOSDAQ")}


@pytest.mark.parametrize("error", [RuntimeError("boom"), KeyError("x"), TypeError("t"), KeyboardInterrupt(),
                                   SystemExit(3), asyncio.CancelledError()],
                         ids=lambda e: type(e).__name__)
def test_other_exceptions_pass_through_a_load_unchanged(monkeypatch, cache_file, error):
    calls = []

    async def download(market_type):
        calls.append(market_type)
        if market_type == "kosdaqMkt":
            raise error
        return {"005930": rec("KOSPI")}

    monkeypatch.setattr(M, "_download_market", download)
    old = M._by_stock_code
    coro = M.ensure_market_loaded()
    with pytest.raises(type(error)) as caught:
        coro.send(None)  # nothing here suspends: the lock is free and the fake download returns at once
    assert caught.value is error
    # The KOSPI entries of the same attempt are dropped; the lock is released.
    assert calls == ["stockMkt", "kosdaqMkt"]
    assert M._by_stock_code is old and M._loaded_at == 0.0 and not cache_file.exists()
    assert not M._lock.locked()


def test_cancelling_a_caller_during_a_download_leaves_the_map_and_releases_the_lock(exchange, cache_file):
    exchange.delay = {"stockMkt": 1}

    async def main():
        task = asyncio.create_task(M.market_stock_codes("KOSPI"))
        while not exchange.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert M._loaded_at == 0.0 and M._by_stock_code == {} and not cache_file.exists()
        assert not M._lock.locked()
        exchange.delay = {}
        return await M.market_stock_codes("KOSPI")

    assert run(main()) == {"005930", "000660", "000100"}


def test_concurrent_callers_wait_for_one_load(exchange):
    exchange.delay = {"stockMkt": 0.2}

    async def main():
        return await asyncio.gather(M.market_stock_codes("KOSPI"), M.meta_map(["247540"]),
                                    M.ensure_market_loaded(), M.market_stock_codes("KOSDAQ"))

    kospi, meta, none, kosdaq = run(main())
    assert kospi == {"005930", "000660", "000100"} and kosdaq == {"035720", "247540", "196170"}
    assert meta == {"247540": M._by_stock_code["247540"]} and none is None
    assert len(exchange.requests) == 2


def test_the_client_settings(exchange, monkeypatch):
    made = []

    class Client(httpx.AsyncClient):
        def __init__(self, **kwargs):
            made.append((kwargs, self))
            super().__init__(**kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Client)
    got = run(M._download_market("kosdaqMkt"))
    assert list(got) == ["247540", "035720", "196170"] and got["247540"]["market"] == "KOSDAQ"
    (kwargs, client), = made
    assert kwargs["timeout"] == 20.0 and kwargs["follow_redirects"] is True
    assert list(kwargs["headers"]) == ["User-Agent"] and kwargs["headers"]["User-Agent"] == M._USER_AGENT
    assert client.is_closed


def test_the_environment_names_the_exchange_at_each_download(exchange, monkeypatch):
    monkeypatch.setattr(M, "_KIND_URL", refused_origin() + LIST_PATH)
    monkeypatch.setenv("VELQUIN_KRX_URL", exchange.url)  # set after the module was loaded
    assert list(run(M._download_market("kosdaqMkt"))) == ["247540", "035720", "196170"]
    monkeypatch.setenv("VELQUIN_KRX_URL", "")  # empty: the module's own address
    with pytest.raises(httpx.ConnectError):
        run(M._download_market("kosdaqMkt"))
    assert len(exchange.requests) == 1


def test_module_constants():
    assert M._CACHE_FILE == "krx_market.json" and M._TTL_SECONDS == 604800 and M._TIMEOUT == 20.0
    assert list(M._MARKETS.items()) == [("stockMkt", "KOSPI"), ("kosdaqMkt", "KOSDAQ")]
    assert KIND_URL.startswith("http://") and KIND_URL.endswith("/corpgeneral/corpList.do")
    assert isinstance(M._lock, asyncio.Lock)


# ---------------------------------------------------------------- cache file helpers


@pytest.mark.parametrize("age,fresh", [(604800, False), (604799, True), (604801, False), (0, True), (-3600, True)])
def test_freshness_is_judged_by_the_modification_time(tmp_path, monkeypatch, age, fresh):
    path = tmp_path / "krx_market.json"
    path.write_text("{}")
    now = 1_700_000_000
    os.utime(path, (now - age, now - age))
    monkeypatch.setattr(time, "time", lambda: float(now))
    assert M._is_cache_fresh(path) is fresh


def test_a_missing_file_is_not_fresh(tmp_path):
    assert M._is_cache_fresh(tmp_path / "absent.json") is False
    assert M._is_cache_fresh(str(tmp_path / "absent.json")) is False


@pytest.mark.parametrize("content,expected", [
    ({"fetched_at": "x", "entries": CACHED}, CACHED), ({"entries": {"1": 2}}, {"1": 2}),
    ({"entries": {}}, None), ({"entries": None}, None), ({"markets": CACHED}, None), ([CACHED], None),
    ("42", None), (b"\xed\xa0\x80", None), (b"{", None),
])
def test_load_cache(tmp_path, content, expected):
    path = tmp_path / "krx_market.json"
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode()
                     if not isinstance(content, str) else content.encode())
    assert M._load_cache(path) == expected
    assert M._load_cache(tmp_path / "absent.json") is None


def test_cache_path_asks_the_metrics_module_each_time(tmp_path, monkeypatch):
    monkeypatch.setattr(_metrics, "get_data_dir", lambda: str(tmp_path / "a"))
    assert M._cache_path() == tmp_path / "a" / "cache" / "krx_market.json"
    assert (tmp_path / "a" / "cache").is_dir()
    monkeypatch.setattr(_metrics, "get_data_dir", lambda: tmp_path / "b" / "c")
    assert M._cache_path() == tmp_path / "b" / "c" / "cache" / "krx_market.json"




@pytest.mark.parametrize("drop", ["close", "collect"])
def test_a_load_dropped_mid_download_lets_the_lock_go(exchange, monkeypatch, drop):
    # A load suspended in a download is closed (or dropped and collected): that awaits
    # nothing, so the lock must go without a step of the loop, and the next load must work.
    started = []
    download = M._download_market

    async def stalled(market_type):
        started.append(market_type)
        await asyncio.Event().wait()

    monkeypatch.setattr(M, "_download_market", stalled)

    async def main():
        coro = M.market_stock_codes("KOSPI")
        waited = coro.send(None)
        assert started == ["stockMkt"] and M._lock.locked()
        if drop == "close":
            coro.close()
        else:
            del coro, waited
            gc.collect()
        assert not M._lock.locked()
        M._download_market = download
        return await asyncio.wait_for(M.market_stock_codes("KOSPI"), 10)

    assert run(main()) == {"005930", "000660", "000100"}
