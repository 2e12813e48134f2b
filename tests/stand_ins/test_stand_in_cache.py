"""The cache module: the earnings cache (keys, expiry, two threads at once, one per
process) and the time-to-live decorator on Python and C++ coroutine functions."""
import asyncio
import inspect
import threading
import types

import pytest

from velquin import _cache
from velquin import _firmindex as fi


def test_make_key_is_called_on_the_class():
    k = _cache.EarningsCache.make_key("00126380", 2024, "11011", "CFS")
    assert k == _cache.EarningsCache.make_key("00126380", "2024", "11011", "CFS")
    assert k != _cache.EarningsCache.make_key("00126380", 2024, "11011", "OFS")
    assert hash(k) == hash(_cache.EarningsCache().make_key("00126380", 2024, "11011", "CFS"))


def test_get_many_and_set_many_with_expiry():
    clock = [100.0]
    cache = _cache.EarningsCache(ttl_seconds=10, clock=lambda: clock[0])
    a, b = (cache.make_key(c, 2024, "11011", "CFS") for c in ("A", "B"))
    assert cache.get_many([]) == {} and cache.get_many([a]) == {}
    assert cache.set_many({a: "rec-a", b: "rec-b"}) is None
    assert cache.get_many([b, a, b]) == {b: "rec-b", a: "rec-a"}
    clock[0] = 109.9
    assert cache.get_many([a]) == {a: "rec-a"}
    clock[0] = 110.0
    assert cache.get_many([a, b]) == {} and len(cache) == 0


def test_two_worker_threads_at_once():
    cache = _cache.EarningsCache()
    start = threading.Barrier(2)
    errors = []

    def work(offset):
        try:
            start.wait()
            for round_ in range(200):
                keys = [cache.make_key(f"{offset + i:08d}", 2024, "11011", "CFS") for i in range(50)]
                cache.set_many({k: (offset, round_) for k in keys})
                got = cache.get_many(keys)
                assert set(got) == set(keys)
        except BaseException as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(o,)) for o in (0, 25)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(cache) == 75


def test_one_earnings_cache_per_process():
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(_cache.get_earnings_cache())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(c is seen[0] for c in seen) and seen[0] is _cache.get_earnings_cache()
    assert isinstance(seen[0], _cache.EarningsCache)


def test_cached_keeps_a_result_for_its_time(monkeypatch):
    calls = []
    now = [1000.0]
    monkeypatch.setattr(_cache, "time", types.SimpleNamespace(monotonic=lambda: now[0]))

    @_cache.cached(ttl_seconds=3600)
    async def latest():
        """The latest version."""
        calls.append(1)
        await asyncio.sleep(0)
        return f"v{len(calls)}"

    assert latest.__name__ == "latest" and latest.__doc__ == "The latest version."
    assert inspect.iscoroutinefunction(latest) and str(inspect.signature(latest)) == "()"
    assert asyncio.run(latest()) == "v1" and asyncio.run(latest()) == "v1"
    now[0] += 3599
    assert asyncio.run(latest()) == "v1"
    now[0] += 1
    assert asyncio.run(latest()) == "v2" and len(calls) == 2


def test_cached_shares_one_run_and_keeps_no_failure():
    calls = []

    @_cache.cached(ttl_seconds=60)
    async def flaky():
        calls.append(1)
        await asyncio.sleep(0.01)
        if len(calls) == 1:
            raise RuntimeError("first run fails")
        return None

    async def main():
        results = await asyncio.gather(flaky(), flaky(), return_exceptions=True)
        assert [type(r) for r in results] == [RuntimeError, RuntimeError] and len(calls) == 1
        assert await flaky() is None and await flaky() is None  # None is kept too

    asyncio.run(main())
    assert len(calls) == 2


def test_cached_on_a_coroutine_function_made_in_cpp(monkeypatch):
    listed = fi.CorpEntry("00126380", "삼성전자", "", "005930", "")
    monkeypatch.setattr(fi, "_lock", asyncio.Lock())
    monkeypatch.setattr(fi, "_loaded_at", 1.0)
    for name, value in (("_by_firmindex", {}), ("_by_stock_code", {}), ("_by_name_lower", {})):
        monkeypatch.setattr(fi, name, value)
    fi._build_indexes([listed])
    wrapped = _cache.cached(ttl_seconds=60)(fi.all_listed)
    assert wrapped.__name__ == "all_listed" and wrapped.__wrapped__ is fi.all_listed
    assert inspect.iscoroutinefunction(wrapped)
    first = asyncio.run(wrapped())
    assert first == [listed] and asyncio.run(wrapped()) is first
    wrapped.cache_clear()
    assert asyncio.run(wrapped()) is not first
