"""The package's module state as a process that starts now has it, for the test's length."""
from __future__ import annotations

import asyncio


def fresh_firmindex(monkeypatch) -> None:
    """The company-code directory has loaded nothing yet."""
    from velquin import _firmindex as fi

    for name, value in [("_loaded_at", 0.0), ("_failed_at", 0.0), ("_failure_reason", ""), ("_failure_error", None),
                        ("_by_firmindex", {}), ("_by_stock_code", {}), ("_by_name_lower", {}),
                        ("_cache_write_error", None), ("_lock", asyncio.Lock())]:
        monkeypatch.setattr(fi, name, value)


def fresh_market(monkeypatch) -> None:
    """The market map has loaded nothing yet."""
    from velquin import _market as mk

    for name, value in [("_loaded_at", 0.0), ("_by_stock_code", {}), ("_lock", asyncio.Lock()),
                        ("_more_read_for", None), ("_lists_failed_at", 0.0)]:
        monkeypatch.setattr(mk, name, value)
