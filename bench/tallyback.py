"""Usage summary: 180 days of 2,000 tool-call records each.

Prints the time to summarise every day, the time of a whole upload run (posting
stubbed), and the longest stretch for which the summary held the GIL, seen from
a second thread that ticks as fast as it can (goals: 1 s, 20 ms).
"""
from __future__ import annotations

import datetime as dt
import json
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

DAYS = 180
RECORDS = 2000
TOOLS = [f"tool_{i:02d}" for i in range(24)]
HOSTS = [("claude-desktop", "0.9.3"), ("claude-code", "1.2.0"), ("codex", "0.41.0")]
SETTINGS = {"market": ["KOSPI", "KOSDAQ", "005930"], "count": [10, 20, 50], "period": ["2024Q3", "annual"],
            "exclude": ["삼성전자", "금융"], "sort_by": ["change", "name"], "fs_div": ["CFS", "OFS"]}


def write_logs(home: Path, yesterday: dt.date) -> None:
    rnd = random.Random(7)
    logs = home / "logs"
    logs.mkdir(parents=True)
    lifecycle = {}
    kz = dt.timezone(dt.timedelta(hours=9))
    for back in range(DAYS):
        day = yesterday - dt.timedelta(days=back)
        start = dt.datetime(day.year, day.month, day.day, tzinfo=kz)
        lines = []
        for i in range(RECORDS):
            at = start + dt.timedelta(seconds=int(i * 86400 / RECORDS) + rnd.randrange(30))
            host, host_version = rnd.choice(HOSTS)
            kwargs = {k: rnd.choice(v) for k, v in rnd.sample(sorted(SETTINGS.items()), 3)}
            kwargs["corp_code"] = f"{rnd.randrange(10**8):08d}"
            error = rnd.choice([None] * 18 + ["TimeoutError", "CancelledError"])
            lines.append(json.dumps({
                "tool": rnd.choice(TOOLS), "version": "0.1.0", "error": error, "error_detail": None,
                "cache_hit": rnd.random() < 0.3, "duration_ms": round(rnd.uniform(5, 4000), 1),
                "output_tokens": rnd.randrange(2000), "output_chars": rnd.randrange(6000), "kwargs": kwargs,
                "host": host, "host_version": host_version, "timestamp": at.isoformat(),
                "session": f"s{i // 40}",
            }, ensure_ascii=False))
        (logs / f"metrics_{day:%Y%m%d}.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
        counters = [json.dumps({"metric": "quill_coverage_truncated_total",
                                "labels": {"tool": rnd.choice(TOOLS), "reason": rnd.choice(["rows", "pages"])},
                                "value": rnd.randrange(1, 4)}) for _ in range(100)]
        (logs / f"counters_{day:%Y%m%d}.jsonl").write_text("\n".join(counters) + "\n", encoding="utf-8")
        lifecycle[day.isoformat()] = {"starts": 3, "unclean_exits": 0}
    (logs / "lifecycle.json").write_text(json.dumps(lifecycle), encoding="utf-8")


class Ticker(threading.Thread):
    """Ticks as fast as the GIL lets it; the longest gap is the longest stretch held elsewhere."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.longest = 0.0
        self.running = True

    def run(self) -> None:
        clock = time.perf_counter
        last = clock()
        while self.running:
            now = clock()
            if now - last > self.longest:
                self.longest = now - last
            last = now


def main() -> None:
    from velquin import _tallyback as tb

    yesterday = dt.date.today() - dt.timedelta(days=1)
    days = [yesterday - dt.timedelta(days=back) for back in range(DAYS - 1, -1, -1)]
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp) / "home"
        write_logs(home, yesterday)
        size = sum(p.stat().st_size for p in (home / "logs").iterdir())
        print(f"{DAYS} days x {RECORDS} records, {size / 1e6:.0f} MB of logs")

        for d in days[:3]:
            tb.summarize_day(d, "velquin", "0.1.0", home)  # warm the page cache
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            for d in days:
                tb.summarize_day(d, "velquin", "0.1.0", home)
            took = time.perf_counter() - t0
            best = took if best is None else min(best, took)
        print(f"summarise all days: {best:.3f} s (goal <= 1 s)")

        # A whole run: consent, lock, watermark, chunks; posting answered at once.
        manager = Path(tmp) / "manager"
        manager.mkdir()
        (manager / "telemetry.json").write_text(json.dumps({"consent": True, "install_id": "0" * 36}))
        saved = {k: getattr(tb, k) for k in ("_manager_dir", "_quill_home", "_post")}
        tb._manager_dir = lambda: manager
        tb._quill_home = lambda name: home
        tb._post = lambda payload: 200

        def upload():
            (manager / "telemetry_quill.json").unlink(missing_ok=True)
            return tb.send_pending("velquin", "0.1.0", today=yesterday + dt.timedelta(days=1))

        try:
            t0 = time.perf_counter()
            result = upload()
            took = time.perf_counter() - t0
            print(f"whole upload run: {took:.3f} s, {result['chunks']} chunks, sent={result['sent']}")
            def summarise_all():
                for d in days:
                    tb.summarize_day(d, "velquin", "0.1.0", home)

            # An upload run holds every day's rows until it posts: the host's own
            # collector may then pass over them while this thread holds the GIL.
            for label, work in (("summarising", summarise_all), ("a whole upload run", upload)):
                ticker = Ticker()
                ticker.start()
                time.sleep(0.05)
                ticker.longest = 0.0
                work()
                ticker.running = False
                ticker.join()
                print(f"longest GIL stretch while {label}: {ticker.longest * 1000:.1f} ms (goal <= 20 ms; "
                      f"switch interval {sys.getswitchinterval() * 1000:.0f} ms)")
        finally:
            for k, v in saved.items():
                setattr(tb, k, v)


if __name__ == "__main__":
    main()
