"""The metrics module: the data directory, error details, and the log files that the
usage reporter and the doctor read (names, record forms, one timestamp form)."""
import datetime as dt
import json
import os
import re

import pytest

import velquin
from velquin import _metrics

KEY = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture
def home(monkeypatch, tmp_path):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


def local(*args):
    return dt.datetime(*args).astimezone()


def test_data_dir_is_the_product_home(home, monkeypatch):
    assert _metrics.get_data_dir() == home and not home.exists()
    monkeypatch.setenv("VELQUIN_HOME", "")
    assert _metrics.get_data_dir() == _metrics._profile._home() != home


@pytest.mark.parametrize("exc, detail", [
    (RuntimeError("  two\n lines\t here "), "two lines here"),
    (ValueError(""), "ValueError"),
    (OSError(2, "No such file or directory"), "[Errno 2] No such file or directory"),
    (RuntimeError(f"GET /api/x?crtfc_key={KEY}&y=1"), "GET /api/x?crtfc_key=***&y=1"),
    (RuntimeError(f"key {KEY} refused"), "key *** refused"),
    (RuntimeError("x" * 300), "x" * 199 + "…"),
])
def test_error_detail(monkeypatch, exc, detail):
    monkeypatch.setenv("DART_API_KEY", KEY)
    assert _metrics._error_detail(exc) == detail


def test_call_records_and_recent_metrics(home):
    now = dt.datetime.now().astimezone().replace(microsecond=0)
    old = now - dt.timedelta(hours=49)
    _metrics.record_call("old_tool", now=old)
    first = _metrics.record_call("search_company", kwargs={"query": "삼성\u2028전자", "limit": 5},
                                 duration_ms=12.5, output_chars=300, host="claude-desktop", host_version="1.0",
                                 session="s1", now=now - dt.timedelta(hours=1))
    second = _metrics.record_call("scan_earnings", error="DartApiError", error_detail="[020] 제한", now=now)
    day_file = home / "logs" / f"metrics_{now:%Y%m%d}.jsonl"
    assert day_file.exists() and (home / "logs" / f"metrics_{old:%Y%m%d}.jsonl").exists()
    for rec, at in ((first, now - dt.timedelta(hours=1)), (second, now)):
        assert rec["version"] == velquin.__version__
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", rec["timestamp"])
        assert dt.datetime.fromisoformat(rec["timestamp"]) == at
    recent = _metrics.load_recent_metrics(48)
    assert recent == [first, second]  # the 49-hour-old record is left out
    assert recent[0]["kwargs"]["query"] == "삼성\u2028전자"
    with open(day_file, "a", encoding="utf-8") as fh:  # what readers must step over
        fh.write("not json\n[1, 2]\n{\"tool\": \"no time\"}\n\n")
    assert _metrics.load_recent_metrics(48) == recent


def test_the_usage_summary_reads_the_calls_as_written(home):
    from velquin import _tallyback

    at = local(2026, 3, 4, 10, 0, 0)
    first = _metrics.record_call("search_company", output_chars=301, host="claude-code", host_version="2.0.1",
                                 session="s1", now=at)
    _metrics.record_call("list_disclosures", output_chars=30, output_tokens=7, host="claude-code",
                         host_version="2.0.1", session="s1", now=at + dt.timedelta(minutes=1))
    assert first["output_tokens"] is None  # not counted: unknown, not zero
    summary = _tallyback.summarize_day(at.date(), "velquin", velquin.__version__, home)
    assert [(r["tool"], r["out_tokens"]) for r in summary["usage"]] == [("search_company", 100),
                                                                        ("list_disclosures", 7)]
    assert [(r["host"], r["calls"]) for r in summary["hosts"]] == [("claude-code", 2)]
    assert [(r["host"], r["version"]) for r in summary["host_versions"]] == [("claude-code", "2.0.1")]
    assert [r["seq"] for r in summary["sequences"]] == ["search_company>list_disclosures"]


def test_counter_records(home):
    at = local(2026, 3, 4, 23, 59, 59)
    _metrics.record_counter("quill_coverage_truncated_total", {"tool": "scan", "reason": "rows"}, 3, now=at)
    _metrics.record_counter("quill_mixed_period_total", {"tool": "scan"}, now=at)
    lines = (home / "logs" / "counters_20260304.jsonl").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line) for line in lines] == [
        {"metric": "quill_coverage_truncated_total", "labels": {"tool": "scan", "reason": "rows"}, "value": 3},
        {"metric": "quill_mixed_period_total", "labels": {"tool": "scan"}, "value": 1},
    ]


def test_lifecycle_counts(home):
    path = home / "logs" / "lifecycle.json"
    day = local(2026, 3, 4, 10, 0, 0)
    _metrics.record_lifecycle("starts", now=day)
    _metrics.record_lifecycle("starts", now=day)
    _metrics.record_lifecycle("unclean_exits", now=day)
    _metrics.record_lifecycle("starts", now=local(2026, 3, 5, 0, 0, 1))
    assert json.loads(path.read_text(encoding="utf-8")) == {
        "2026-03-04": {"starts": 2, "unclean_exits": 1}, "2026-03-05": {"starts": 1, "unclean_exits": 0}}
    path.write_text('{"2026-03-04": {"starts": "many", "unclean_exits": null}, "x": 1}', encoding="utf-8")
    _metrics.record_lifecycle("starts", now=day)
    assert json.loads(path.read_text(encoding="utf-8"))["2026-03-04"] == {"starts": 1, "unclean_exits": 0}
    path.write_text("[not an object", encoding="utf-8")
    _metrics.record_lifecycle("unclean_exits", now=day)
    assert json.loads(path.read_text(encoding="utf-8")) == {"2026-03-04": {"starts": 0, "unclean_exits": 1}}
    assert sorted(p.name for p in path.parent.iterdir()) == ["lifecycle.json"]
    with pytest.raises(ValueError):
        _metrics.record_lifecycle("stops")


def test_failed_lifecycle_write_leaves_no_temporary_file(home, monkeypatch):
    _metrics.record_lifecycle("starts")

    def broken(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", broken)
    with pytest.raises(OSError):
        _metrics.record_lifecycle("starts")
    assert sorted(p.name for p in (home / "logs").iterdir()) == ["lifecycle.json"]


# What each writer leaves in the product home: the user's alone, as a shell keeps its history.
WRITERS = {
    "call": (lambda: _metrics.record_call("search_company", kwargs={"query": "삼성"}), "metrics_{day}.jsonl"),
    "counter": (lambda: _metrics.record_counter("cache", {"tool": "scan"}), "counters_{day}.jsonl"),
    "lifecycle": (lambda: _metrics.record_lifecycle("starts"), "lifecycle.json"),
}


def mode(path):
    return path.stat().st_mode & 0o777


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("before", ["nothing", "the user's home and an older file"])
def test_records_are_the_users_alone(home, monkeypatch, umask_022, writer, before):
    write, name = WRITERS[writer]
    if before == "nothing":
        home = home / "velquin"  # its parent is missing too
        monkeypatch.setenv("VELQUIN_HOME", str(home))
    path = home / "logs" / name.format(day=f"{dt.date.today():%Y%m%d}")
    if before != "nothing":
        (home / "logs").mkdir(mode=0o755, parents=True)  # the user's home, and logs as an earlier version made it
        home.chmod(0o755)
        path.write_text("{}\n" if writer != "lifecycle" else "{}")
        path.chmod(0o644)
    write()
    assert mode(path) == 0o600 and path.read_text().strip()
    if before == "nothing":
        assert [mode(p) for p in (home.parent, home, home / "logs")] == [0o700] * 3
    else:
        assert mode(home) == mode(home / "logs") == 0o755  # folders velquin did not make keep their mode
        assert writer == "lifecycle" or path.read_text().startswith("{}\n")  # appended to
