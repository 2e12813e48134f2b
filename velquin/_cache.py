"""The in-process caches: the earnings scan's accounts and the results of no-argument coroutine
functions, each kept a while.

``EarningsCache`` holds the key accounts of companies per (code, year, report, statement kind);
worker threads may read and write it at once. ``cached`` keeps a no-argument coroutine
function's result for a while.
"""
from __future__ import annotations

import asyncio
import functools
import threading
import time
from typing import Any, Callable, Hashable, Iterable, Mapping

EARNINGS_TTL_SECONDS = 6 * 3600


class EarningsCache:
    """Thread-safe map from ``make_key(...)`` to a stored record, with a time to live."""

    def __init__(self, ttl_seconds: float = EARNINGS_TTL_SECONDS, clock: Callable[[], float] = time.monotonic):
        self._ttl = ttl_seconds
        self._clock = clock
        self._lock = threading.Lock()
        self._data: dict[Hashable, tuple[float, Any]] = {}

    @staticmethod
    def make_key(corp_code: str, year: int, reprt_code: str, fs_div: str) -> tuple:
        return (str(corp_code), int(year), str(reprt_code), str(fs_div))

    def get_many(self, keys: Iterable[Hashable]) -> dict:
        now = self._clock()
        found = {}
        with self._lock:
            for key in keys:
                hit = self._data.get(key)
                if hit is None:
                    continue
                if now - hit[0] >= self._ttl:
                    del self._data[key]
                    continue
                found[key] = hit[1]
        return found

    def set_many(self, items: Mapping[Hashable, Any]) -> None:
        now = self._clock()
        with self._lock:
            for key, value in items.items():
                self._data[key] = (now, value)

    def clear(self) -> None:
        with self._lock:
            self._data.clear()

    def __len__(self) -> int:
        with self._lock:
            return len(self._data)


_earnings_cache: EarningsCache | None = None
_earnings_lock = threading.Lock()


def get_earnings_cache() -> EarningsCache:
    """The process's one shared earnings cache."""
    global _earnings_cache
    with _earnings_lock:
        if _earnings_cache is None:
            _earnings_cache = EarningsCache()
        return _earnings_cache


def cached(ttl_seconds: float):
    """Keeps the result of a no-argument coroutine function for ``ttl_seconds``.

    Works on ``async def`` functions and on coroutine functions made in C++; a failure
    is not kept, and concurrent first calls share one run.
    """

    def decorate(func):
        state: dict[str, Any] = {"at": None, "value": None, "pending": None}

        @functools.wraps(func)
        async def wrapper():
            at = state["at"]
            if at is not None and time.monotonic() - at < ttl_seconds:
                return state["value"]
            pending = state["pending"]
            if pending is None or pending.done() or pending.get_loop() is not asyncio.get_running_loop():
                pending = asyncio.ensure_future(func())
                state["pending"] = pending
            value = await asyncio.shield(pending)
            state.update(at=time.monotonic(), value=value, pending=None)
            return value

        def cache_clear() -> None:
            state.update(at=None, value=None, pending=None)

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
