"""The daily usage summary, on files written by the metrics module and on hand-written ones."""
import datetime as dt
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import velquin._tallyback as tb
from support.scripts import package_parent
from velquin import _metrics

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "tallyback"
KST = dt.timezone(dt.timedelta(hours=9))
DAY = dt.date(2024, 5, 1)
SECTIONS = ["usage", "hosts", "hours", "sequences", "health", "host_tools", "host_versions", "bursts", "limits"]
LIMIT = list(tb._LIMIT_METRICS)


@pytest.fixture
def home(tmp_path, monkeypatch):
    path = tmp_path / "home"
    monkeypatch.setenv("VELQUIN_HOME", str(path))
    return path


def at(h, m=0, s=0):
    return dt.datetime(2024, 5, 1, h, m, s, tzinfo=KST)


def summary(home, version="0.2.0"):
    return tb.summarize_day(DAY, "velquin", version, home)


def write(home, name, lines):
    logs = home / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    data = "".join((x if isinstance(x, str) else json.dumps(x, ensure_ascii=False)) + "\n" for x in lines)
    (logs / name).write_text(data, encoding="utf-8")


def metrics(home, records):
    write(home, "metrics_20240501.jsonl", records)


def counters(home, records):
    write(home, "counters_20240501.jsonl", records)


def ts(minutes_after_ten):
    return (dt.datetime(2024, 5, 1, 10, tzinfo=KST) + dt.timedelta(seconds=minutes_after_ten * 60)).isoformat()


def test_day_recorded_by_the_metrics_module(home):
    call = _metrics.record_call
    call("search", version="0.1.0", duration_ms=100, output_tokens=40,
         kwargs={"market": "KOSPI", "exclude": "삼성전자", "count": 20, "corp_code": "00126380"},
         host="claude-desktop", host_version="0.9", session="s1", now=at(10))
    call("search", version="0.1.0", duration_ms=300, output_tokens=60, cache_hit=True,
         kwargs={"market": "005930", "timeframe": " 1d ", "count": 20},
         host="claude-desktop", host_version="0.9", session="s1", now=at(10, 1))
    call("fetch", version="0.1.0", error="TimeoutError", duration_ms=5000, kwargs={"type": "AAPL", "category": "KOSDAQ"},
         host="codex", host_version="0.41", session="s1", now=at(10, 3))
    call("fetch", version="0.1.1", error="CancelledError", duration_ms=7, host="codex", session="s1", now=at(10, 4))
    call("fetch", version="0.1.1", duration_ms=200.7, output_tokens=5, host="codex", host_version="0.41",
         session="s2", now=at(11))
    call("detail", version="0.1.1", duration_ms=50, output_tokens=7, host="codex", host_version="0.41",
         session="s2", now=at(11))
    call("search", version="0.1.1", duration_ms=0, output_tokens=1, kwargs={"page": 2, "sort_by": "x" * 25},
         now=at(23, 30))
    rec = _metrics.record_counter
    rec(LIMIT[0], {"tool": "search", "reason": "005930"}, 3, now=at(10))
    rec(LIMIT[0], {"tool": "search", "reason": "rows"}, 0, now=at(10))
    rec(LIMIT[1], {"tool": "fetch", "timeframe": "KOSPI"}, 2, now=at(10))
    rec(LIMIT[2], {"tool": "fetch", "extra": "x"}, 1, now=at(10))
    rec(LIMIT[3], {"reason": "x"}, 1, now=at(10))
    rec("other_total", {"tool": "x"}, 1, now=at(10))
    rec(LIMIT[0], {"tool": "search", "reason": "005930"}, 2, now=at(10))
    for event in ("starts", "starts", "unclean_exits"):
        _metrics.record_lifecycle(event, now=at(9))
    _metrics.record_lifecycle("starts", now=at(9) + dt.timedelta(days=1))

    expected = json.loads((FIXTURES / "day_summary.json").read_text(encoding="utf-8"))
    got = summary(home)
    # key order matters as much as the values
    assert json.dumps(got, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)
    assert summary(home) == got  # nothing is kept between calls


def test_day_without_files_gives_nine_empty_lists(home):
    assert list(summary(home).items()) == [(k, []) for k in SECTIONS]


def test_a_tool_with_only_cancellations(home):
    metrics(home, [{"tool": "a", "version": "9.9", "error": "CancelledError", "duration_ms": 5, "output_tokens": 3,
                    "kwargs": {"count": 1}, "host": "h", "timestamp": ts(0), "session": "s"}] * 2)
    got = summary(home)
    assert got["usage"] == [{"day": "2024-05-01", "quill": "velquin", "tool": "a", "quill_version": "9.9", "calls": 0,
                             "fails": 0, "cancels": 2, "cache_hits": 0, "p50_ms": None, "p90_ms": None,
                             "out_tokens": 0, "error_kinds": {}, "settings": []}]
    assert all(got[k] == [] for k in SECTIONS if k != "usage")


@pytest.mark.parametrize("record, field, expected", [
    # answer size: output_tokens when it is an integer (0 included), else output_chars // 3
    ({"output_tokens": 0, "output_chars": 300}, "out_tokens", 0),
    ({"output_chars": 301}, "out_tokens", 100),
    ({"output_tokens": 12.0, "output_chars": 30}, "out_tokens", 10),
    ({"output_tokens": True}, "out_tokens", 1),
    ({"output_chars": -1}, "out_tokens", -1),
    ({"output_tokens": 10**30}, "out_tokens", 10**30),
    ({"output_chars": 10**30 + 2}, "out_tokens", (10**30 + 2) // 3),
    ({"output_tokens": "12"}, "out_tokens", 0),
    # durations: numbers only, read as reals
    ({"duration_ms": "120"}, "p50_ms", None),
    ({"duration_ms": 120.9}, "p90_ms", 120),
    ({"duration_ms": True}, "p50_ms", 1),
    ({"duration_ms": 1e300}, "p50_ms", int(1e300)),
    # errors: the first 60 characters
    ({"error": "E" * 70}, "error_kinds", {"E" * 60: 1}),
    ({"error": 404}, "error_kinds", {"404": 1}),
    ({"error": "", "cache_hit": 1}, "cache_hits", 1),
])
def test_usage_fields(home, record, field, expected):
    metrics(home, [{"tool": "a", **record}])
    assert summary(home)["usage"][0][field] == expected


@pytest.mark.parametrize("kwargs, expected", [
    ({"market": "KOSPI", "count": 20, "page": True, "days": 2.5}, [("market", "KOSPI"), ("count", "20"),
                                                                 ("page", "true"), ("days", "2.5")]),
    ({"market": "005930", "type": "AAPL", "category": "BRK.B", "limit": "00126380"}, []),
    ({"timeframe": "  1d  ", "sort": "x" * 25, "mode": " " * 20 + "abcd1"}, [("timeframe", "1d")]),
    ({"exclude": "삼성전자", "category": "반도체", "type": "Café", "format": "xlsx"}, [("format", "xlsx")]),
    ({"corp_code": "x", "query": "KOSPI", "count": [1], "page": None}, []),
    # a dict keeps a name at its first place with its last value
    ({"__dup__": True}, [("count", "2"), ("market", "KOSDAQ")]),
])
def test_settings(home, kwargs, expected):
    if "__dup__" in kwargs:
        line = '{"tool": "a", "kwargs": {"count": 1, "market": "KOSDAQ", "count": 2}}'
    else:
        line = json.dumps({"tool": "a", "kwargs": kwargs}, ensure_ascii=False)
    metrics(home, [line])
    assert [(s["key"], s["value"]) for s in summary(home)["usage"][0]["settings"]] == expected


def test_settings_keep_the_forty_most_frequent(home):
    records = [{"tool": "a", "kwargs": {"page": n}} for n in range(45) for _ in range(1 + (n % 3 == 0))]
    metrics(home, records)
    settings = summary(home)["usage"][0]["settings"]
    assert len(settings) == 40
    assert [s["value"] for s in settings[:15]] == [str(n) for n in range(0, 45, 3)]  # counted twice, first
    assert [s["value"] for s in settings[15:]] == [str(n) for n in range(45) if n % 3][:25]


def session(home, offsets, tools="ABCDEFGH"):
    metrics(home, [{"tool": tools[i], "timestamp": ts(m), "session": "s"} for i, m in enumerate(offsets)])
    got = summary(home)
    return ([r["seq"] for r in got["sequences"]],
            [(r["first_tool"], r["size"], r["count"]) for r in got["bursts"]])


@pytest.mark.parametrize("minutes, seqs, bursts", [
    ([0, 10, 50], ["A>B"], [("A", "1", 1), ("B", "1", 1), ("C", "1", 1)]),
    ([0, 5], ["A>B"], [("A", "2", 1)]),
    ([0, 5 + 1 / 60], ["A>B"], [("A", "1", 1), ("B", "1", 1)]),
    ([0, 1000 / 60, 2000 / 60], ["A>B", "B>C", "A>B>C"], [("A", "1", 1), ("B", "1", 1), ("C", "1", 1)]),
    ([0, 100 / 60, 2100 / 60], ["A>B"], [("A", "2", 1), ("C", "1", 1)]),
    ([0, 2000 / 60, 2100 / 60], ["B>C"], [("A", "1", 1), ("B", "2", 1)]),
    ([0, 30, 60], ["A>B", "B>C", "A>B>C"], [("A", "1", 1), ("B", "1", 1), ("C", "1", 1)]),
    ([0, 1, 2, 3, 4, 5, 6], ["A>B", "B>C", "A>B>C", "C>D", "B>C>D", "D>E", "C>D>E", "E>F", "D>E>F", "F>G", "E>F>G"],
     [("A", "6-10", 1)]),
])
def test_sessions(home, minutes, seqs, bursts):
    assert session(home, minutes) == (seqs, bursts)


def test_session_events_are_ordered_by_time_then_tool(home):
    metrics(home, [
        {"tool": "z", "timestamp": "2024-05-01T10:00:00+09:00", "session": "s"},
        {"tool": "y", "timestamp": "2024-05-01T01:00:00Z", "session": "s"},  # the same instant
        {"tool": "x", "timestamp": "2024-05-01T09:59:00+09:00", "session": "s"},
        {"tool": "w", "timestamp": "2024-05-01T09:59:00+09:00", "session": "t"},
    ])
    got = summary(home)
    assert [r["seq"] for r in got["sequences"]] == ["x>y", "y>z", "x>y>z"]
    assert [(r["first_tool"], r["size"]) for r in got["bursts"]] == [("x", "3-5"), ("w", "1")]
    assert [(r["hour"], r["calls"]) for r in got["hours"]] == [(10, 1), (1, 1), (9, 2)]


@pytest.mark.parametrize("stamp", [
    "2024-05-01", "2024-05-01T10", "2024-05-01T10:30", "2024-05-01 10:30:59", "2024-05-01T10:30:00.5",
    "2024-05-01T10:30:00,123456789", "2024-05-01T23:30:00+09:00", "2024-05-01T23:30:00-05:30", "2024-05-01t07:00Z",
    "2024-05-01T10:00:00+0900", "2024-05-01T10:00:00+09", "2024-05-01T10:00:00+09:30:15", "20240501", "20240501T1030",
    "2024-05-01T103000", "2024-02-29T12:00", "2024-05-01T24:00", "2024-05-01T10:60", "2024-05-01T10:00:60",
    "2023-02-29", "2024-13-01", "0000-01-01", "2024-05-01T10:00:00+24:00", "2024-05-01x10:00", "2024-05-01T10:00:00.",
    "2024-05-01T10:00 +09:00", "2024-W18-3", "", "  2024-05-01", "2024-05-01T10:00:00.1+09:00", "10:00",
    "2024-05-01T1:00", "\u0662024-05-01",
])
def test_timestamps_read_like_the_host(home, stamp):
    # Every spelling read here is read by the host too, with the same hour.
    metrics(home, [{"tool": "a", "timestamp": stamp, "session": "s"}])
    hours = summary(home)["hours"]
    try:
        host = dt.datetime.fromisoformat(stamp)
    except ValueError:
        host = None
    if hours:
        assert host is not None and [r["hour"] for r in hours] == [host.hour]
    if host is None:
        assert hours == []


def test_timestamp_spellings_commonly_written_are_read(home):
    stamps = ["2024-05-01T10:00:00+09:00", "2024-05-01T10:00:00.123456+09:00", "2024-05-01T10:00:00Z",
              "2024-05-01T10:00:00", "2024-05-01 10:00:00", "2024-05-01"]
    metrics(home, [{"tool": "a", "timestamp": s} for s in stamps])
    assert sum(r["calls"] for r in summary(home)["hours"]) == len(stamps)


@pytest.mark.parametrize("record, expected", [
    ({}, 1), ({"value": 0}, 1), ({"value": 5}, 5), ({"value": "  -7 "}, -7), ({"value": "1_000"}, 1000),
    ({"value": "\uff15"}, 5), ({"value": 2.9}, 2), ({"value": -2.9}, -2), ({"value": True}, 1),
    ({"value": 10**25}, 10**25), ({"value": 1e20}, 10**20), ({"value": 2**62}, 2**62), ({"value": -(2**62) - 1}, -(2**62) - 1),
])
def test_limit_values(home, record, expected):
    counters(home, [{"metric": LIMIT[2], "labels": {"tool": "t"}, **record}] * 2)
    assert [r["count"] for r in summary(home)["limits"]] == [2 * expected]


@pytest.mark.parametrize("metric, labels, expected", [
    (LIMIT[0], {"tool": "t", "reason": "KOSPI"}, [("t", "truncated", "KOSPI")]),
    (LIMIT[0], {"tool": "t", "reason": "005930"}, [("t", "truncated", "")]),
    (LIMIT[0], {"tool": "t", "reason": "005930\n"}, [("t", "truncated", "")]),
    (LIMIT[0], {"tool": "t", "reason": " 005930"}, [("t", "truncated", " 005930")]),
    (LIMIT[0], {"tool": "t", "reason": "\u0665" * 6}, [("t", "truncated", "")]),
    (LIMIT[0], {"tool": "t", "reason": "r" * 50}, [("t", "truncated", "r" * 40)]),
    (LIMIT[0], {"tool": "t", "reason": 7}, [("t", "truncated", "7")]),
    (LIMIT[0], {"tool": "t"}, [("t", "truncated", "")]),
    (LIMIT[1], {"tool": "t", "timeframe": "1d"}, [("t", "incomplete_bar", "1d")]),
    (LIMIT[1], {"tool": "t", "reason": "1d"}, [("t", "incomplete_bar", "")]),
    (LIMIT[3], {"tool": "t", "reason": "x"}, [("t", "unknown_adjustment", "")]),
    (LIMIT[3], {"tool": "", "reason": "x"}, []),
    (LIMIT[3], {"reason": "x"}, []),
])
def test_limit_keys(home, metric, labels, expected):
    counters(home, [{"metric": metric, "labels": labels}])
    assert [(r["tool"], r["metric"], r["detail"]) for r in summary(home)["limits"]] == expected


def test_limits_keep_the_hundred_largest_sums(home):
    counters(home, [{"metric": LIMIT[2], "labels": {"tool": f"t{i}"}, "value": 1 + (i >= 100) * 10**20}
                    for i in range(105)])
    got = summary(home)["limits"]
    assert [r["tool"] for r in got] == [f"t{i}" for i in range(100, 105)] + [f"t{i}" for i in range(95)]


@pytest.mark.parametrize("records, expected", [
    ([{"tool": "a", "version": "1"}, {"tool": "a", "version": "2"}], "1"),
    ([{"tool": "a", "version": "1"}, {"tool": "a", "version": "2"}, {"tool": "a", "version": "2"}], "2"),
    ([{"tool": "a", "version": "v" * 50}], "v" * 40),
    ([{"tool": "a", "version": "1", "error": "CancelledError"}], "1"),
    ([{"tool": "a"}], "0.2.0"),
])
def test_day_version(home, records, expected):
    metrics(home, records)
    assert summary(home)["usage"][0]["quill_version"] == expected


def test_day_version_falls_back_to_none(home):
    metrics(home, [{"tool": "a"}])
    assert summary(home, version=None)["usage"][0]["quill_version"] is None


@pytest.mark.parametrize("data, expected", [
    ({"2024-05-01": {"starts": 2}}, (2, 0)),
    ({"2024-05-01": {"starts": "3", "unclean_exits": 1.5}}, (3, 1)),
    ({"2024-05-01": {"starts": None}}, None),
    ({"2024-05-01": {"starts": "x"}}, None),
    ({"2024-05-01": [1]}, None),
    ({"2024-04-30": {"starts": 1}}, None),
    ([1], None),
    ("not json", None),
])
def test_health(home, data, expected):
    logs = home / "logs"
    logs.mkdir(parents=True)
    (logs / "lifecycle.json").write_text(data if isinstance(data, str) else json.dumps(data))
    rows = summary(home)["health"]
    assert [(r["starts"], r["unclean_exits"]) for r in rows] == ([expected] if expected else [])


def test_top_lists_are_cut_with_ties_in_first_counted_order(home):
    records = []
    for i in range(70):  # 70 two-tool chains in separate sessions, chain 69 twice
        for rep in range(1 + (i == 69)):
            records += [{"tool": f"a{i}", "timestamp": ts(0), "session": f"s{i}-{rep}"},
                        {"tool": f"b{i}", "timestamp": ts(1), "session": f"s{i}-{rep}"}]
    metrics(home, records)
    seqs = [r["seq"] for r in summary(home)["sequences"]]
    assert seqs == ["a69>b69"] + [f"a{i}>b{i}" for i in range(59)]


def test_texts_are_cut_and_non_texts_written_as_the_host_writes_them(home):
    values = ["t" * 100, 3, 2.5, True, [1, "a'b", {"k": None}], {"x": [1e16, -0.0]}, "한" * 90]
    metrics(home, [{"tool": v, "host": v, "host_version": v} for v in values])
    got = summary(home)
    assert [r["tool"] for r in got["usage"]] == [str(v)[:80] for v in values]
    assert [r["host"] for r in got["hosts"]] == [str(v)[:60] for v in values]
    assert [r["version"] for r in got["host_versions"]] == [str(v)[:40] for v in values]


def test_duplicate_members_count_as_the_host_reads_them(home):
    metrics(home, ['{"tool": "a", "host": "h1", "tool": "b", "host": ""}'])
    got = summary(home)
    assert [r["tool"] for r in got["usage"]] == ["b"] and got["hosts"] == []


# ---------------------------------------------------------------- days that cannot be summarised


@pytest.mark.parametrize("metric_lines, counter_lines, error", [
    (['{"tool": "a", "kwargs": [1]}'], [], AttributeError),
    (['{"tool": "a", "kwargs": "x"}'], [], AttributeError),
    (['{"tool": "a", "duration_ms": ' + "9" * 400 + "}"], [], OverflowError),
    ([{"tool": "a", "timestamp": ts(0), "session": "s"}, {"tool": "b", "timestamp": "2024-05-01T10:05", "session": "s"}],
     [], TypeError),
    ([], [{"metric": LIMIT[0], "labels": {"tool": "t"}, "value": [1]}], TypeError),
    ([], [{"metric": LIMIT[0], "labels": {"tool": "t"}, "value": "1.5"}], ValueError),
    ([], ['{"metric": "' + LIMIT[0] + '", "labels": {"tool": "t"}, "value": NaN}'], ValueError),
    ([], ['{"metric": "' + LIMIT[0] + '", "labels": {"tool": "t"}, "value": Infinity}'], OverflowError),
    ([], [{"metric": LIMIT[0], "labels": {"tool": "t"}}, {"metric": [LIMIT[0]]}], TypeError),
    (['{"tool": "a", "duration_ms": Infinity}'], [], OverflowError),
    (['{"tool": "a", "duration_ms": NaN}', '{"tool": "a", "duration_ms": 1}'], [], ValueError),
])
def test_errors_that_reach_the_caller(home, metric_lines, counter_lines, error):
    metrics(home, metric_lines)
    counters(home, counter_lines)
    with pytest.raises(error):
        summary(home)


def test_invalid_utf8_fails_the_day(home):
    metrics(home, [{"tool": "a"}])
    with open(home / "logs" / "metrics_20240501.jsonl", "ab") as fh:
        fh.write(b'{"tool": "\xff"}\n')
    with pytest.raises(UnicodeDecodeError):
        summary(home)


def make_unreadable(path, kind, monkeypatch):
    """Puts something that exists but cannot be read as a file at `path`."""
    path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path)  # never blocks the reader
    elif kind == "socket":
        monkeypatch.chdir(path.parent)  # a socket's address is short: bind it by its name alone
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path.name)
    else:
        path.mkdir()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and sockets")
@pytest.mark.parametrize("kind", ["fifo", "socket", "folder"])
@pytest.mark.parametrize("name, empty", [
    ("metrics_20240501.jsonl", ["usage", "hosts"]),
    ("counters_20240501.jsonl", ["limits"]),
    ("lifecycle.json", ["health"]),
])
def test_a_log_that_cannot_be_read_gives_no_records_and_the_rest_of_the_day_stays(home, monkeypatch, kind, name,
                                                                                  empty):
    metrics(home, [{"tool": "a", "host": "h"}])
    counters(home, [{"metric": LIMIT[0], "labels": {"tool": "a", "reason": "pages"}, "value": 2}])
    (home / "logs" / "lifecycle.json").write_text(json.dumps({"2024-05-01": {"starts": 2}}))
    make_unreadable(home / "logs" / name, kind, monkeypatch)
    got = summary(home)
    assert [k for k in ("usage", "hosts", "limits", "health") if not got[k]] == empty


def test_no_file_descriptor_left_ends_the_summary(home):
    # A failure of the moment is no unreadable file: the day is not given without its records.
    metrics(home, [{"tool": "a"}])
    code = (
        "import datetime, errno, os, pathlib, resource, sys\n"
        "import velquin._tallyback as tb\n"
        "free = os.open(os.devnull, os.O_RDONLY); os.close(free)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (free, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        "try:\n"
        "    tb.summarize_day(datetime.date(2024, 5, 1), 'velquin', None, sys.argv[1])\n"
        "except OSError as e:\n"
        "    print(errno.errorcode.get(e.errno), os.path.basename(e.filename))\n"
    )
    env = dict(os.environ, PYTHONPATH=package_parent())
    out = subprocess.run([sys.executable, "-c", code, str(home)], env=env, cwd=home, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["EMFILE", "metrics_20240501.jsonl"], out.stderr


def test_hostile_lines_do_not_hurt(home):
    deep = '{"tool": "a", "kwargs": ' + "[" * 100_000 + "]" * 100_000 + "}"
    wide = json.dumps({"tool": "a", "kwargs": {f"k{i}": i for i in range(50_000)} | {"count": 3}})
    long_text = json.dumps({"tool": "x" * 1_000_000, "host": "h" * 1_000_000, "session": "s", "timestamp": ts(0)})
    metrics(home, [deep, wide, long_text, "\x00" * 1000, "{" * 100_000])
    got = summary(home)
    assert [r["tool"] for r in got["usage"]] == ["a", "x" * 80]
    assert got["usage"][0]["settings"] == [{"key": "count", "value": "3", "count": 1}]
