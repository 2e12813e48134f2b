"""The two cache files of the data directory -- the company-code file and the market map -- as a
failing machine leaves them: the temporary files of a write that a killed process left behind,
and a FIFO where the cache file should be."""
import asyncio
import contextlib
import json
import os
import stat
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from support import dart
from support.fake_http import FakeService, Reply, refused_origin
from support.modules import fresh_market
from velquin import _firmindex as fi
from velquin import _market as M

pytestmark = pytest.mark.usefixtures("fresh_directory")

PAGES = Path(__file__).parent.parent / "fixtures" / "market"
SAMPLE_CODES = [r[0] for r in dart.SAMPLE_ROWS]
MARKET_ENTRIES = {"111111": {"market": "KOSPI", "sector": "캐시 업종", "product": "캐시 제품"}}


@pytest.fixture
def exchange(monkeypatch):
    pages = {"stockMkt": (PAGES / "kospi.html").read_bytes(), "kosdaqMkt": (PAGES / "kosdaq.html").read_bytes()}
    service = FakeService({"/corpgeneral/corpList.do": lambda request: Reply(
        200, pages[request.query["marketType"]], {"Content-Type": "text/html"})})
    monkeypatch.delenv("VELQUIN_KRX_URL", raising=False)
    monkeypatch.setattr(M, "_KIND_URL", service.origin + "/corpgeneral/corpList.do")
    fresh_market(monkeypatch)
    yield service
    service.close()


@pytest.fixture(params=["company codes", "market map"])
def cache(request, monkeypatch):
    """One cache: its module, a fresh file's content, its load, and what a load put in memory."""
    if request.param == "company codes":
        server = request.getfixturevalue("dart_server")
        return SimpleNamespace(
            path=fi._cache_path(), good=dart.corp_xml([("00000001", "캐시", "Cached", "000001", "20250101")]),
            load=lambda: asyncio.run(fi.ensure_loaded()), loaded=lambda: list(fi._by_firmindex),
            downloaded=lambda: fi._cache_path().read_bytes() == dart.corp_xml(dart.SAMPLE_ROWS),
            requests=lambda: len(server.requests), cached=["00000001"], fresh=SAMPLE_CODES)
    service = request.getfixturevalue("exchange")
    return SimpleNamespace(
        path=M._cache_path(), good=json.dumps({"fetched_at": "x", "entries": MARKET_ENTRIES}).encode(),
        load=lambda: asyncio.run(M.ensure_market_loaded()), loaded=lambda: list(M._by_stock_code),
        downloaded=lambda: "005930" in json.loads(M._cache_path().read_bytes())["entries"],
        requests=lambda: len(service.requests), cached=["111111"],
        fresh=["005930", "000660", "035720", "000100", "247540", "196170"])


def temps(folder: Path) -> set:
    return {p.name for p in folder.iterdir() if p.name != "corpCode.xml" and p.name != "krx_market.json"}


@pytest.mark.parametrize("with_fresh_file", [True, False], ids=["load from the cache file", "load that downloads"])
def test_a_load_removes_the_temporary_files_a_killed_write_left(cache, with_fresh_file):
    if with_fresh_file:
        cache.path.write_bytes(cache.good)
    name, now = cache.path.name, time.time()
    planted = {  # name -> (age in seconds, whether it is a killed write's leftover)
        f".{name}.0123456789ab.tmp": (120, True),
        f".{name}.fedcba987654.tmp": (7 * 86400, True),
        f".{name}.a1b2c3d4e5f6.tmp": (5, False),  # being written right now
        f".{name}.0123456789AB.tmp": (120, False),  # not our naming
        f".{name}.tmp": (120, False),
        f"{name}.0123456789ab.tmp": (120, False),
        f".{name}.bak.0123456789ab.tmp": (120, False),  # another file's
    }
    for temp, (age, _) in planted.items():
        path = cache.path.with_name(temp)
        path.write_bytes(b"<cut short")
        os.utime(path, (now - age, now - age))

    cache.load()
    assert temps(cache.path.parent) == {t for t, (_, leftover) in planted.items() if not leftover}
    assert cache.loaded() == (cache.cached if with_fresh_file else cache.fresh)
    assert (cache.requests() == 0) is with_fresh_file


@contextlib.contextmanager
def fifo_at(path: Path):
    """A FIFO at `path` that no one writes. Should a reader block on it after all, a writer
    opens and closes it after a while, so that the test fails instead of hanging."""
    os.mkfifo(path)
    done, rescued = threading.Event(), []

    def rescue():
        while not done.wait(20):
            with contextlib.suppress(OSError):
                if stat.S_ISFIFO(os.stat(path).st_mode):
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))  # fails while no one reads
                    rescued.append(path)

    guard = threading.Thread(target=rescue, daemon=True)
    guard.start()
    try:
        yield rescued
    finally:
        done.set()
        guard.join()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_fifo_at_the_cache_path_is_an_unreadable_file(cache):
    with fifo_at(cache.path) as rescued:
        if cache.path.name == "corpCode.xml":
            d = fi.cache_diagnosis()
            assert (d["exists"], d["parseable"], d["entry_count"]) == (True, False, 0)
        else:
            assert M._load_cache(cache.path) is None
        cache.load()  # the FIFO counts as no cache: downloaded, and the file takes its place
    assert rescued == []
    assert cache.loaded() == cache.fresh and cache.requests() > 0
    assert stat.S_ISREG(cache.path.stat().st_mode) and cache.downloaded()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_fifo_at_the_cache_path_with_the_service_down(dart_server, exchange):
    dart_server.serve((500, b"down"))
    M._KIND_URL = refused_origin() + "/corpgeneral/corpList.do"
    for path in (fi._cache_path(), M._cache_path()):
        past = time.time() - 30 * 86400
        with fifo_at(path) as rescued:
            os.utime(path, (past, past))  # a stale file would be the fallback
            if path.name == "corpCode.xml":
                with pytest.raises(Exception) as info:
                    asyncio.run(fi.ensure_loaded())
                assert type(info.value).__name__ == "HTTPStatusError" and fi._by_firmindex == {}
            else:
                assert asyncio.run(M.market_stock_codes("KOSPI")) == set()
                assert M._by_stock_code == {} and M._loaded_at == 0.0
        assert rescued == [] and stat.S_ISFIFO(path.stat().st_mode)
