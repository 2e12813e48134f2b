"""The usage upload: runs against an ingest server on 127.0.0.1.

Runs that post go through a child interpreter, since the module fixes its API
base when it is imported; the chunking and watermark rules are checked in this
process through the module's seams.
"""
import datetime as dt
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import velquin
import velquin._tallyback as tb
from support.fake_http import NO_REPLY, FakeService, Reply
from support.scripts import package_parent
from velquin import _metrics

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "tallyback"
ID = "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b"
KST = dt.timezone(dt.timedelta(hours=9))
TODAY = dt.date(2024, 5, 2)
LIMIT = list(tb._LIMIT_METRICS)


class Ingest(FakeService):
    """An ingest endpoint: answers each POST with the next planned status; `go_on` holds the
    replies while it is clear."""

    def __init__(self):
        self.plan = []
        self.arrived = threading.Event()
        self.go_on = threading.Event()
        self.go_on.set()
        super().__init__(fallback=self._reply)
        self.base = self.origin

    @property
    def bodies(self):
        return [r.body for r in self.requests]

    @property
    def paths(self):
        return [r.target for r in self.requests]

    @property
    def headers(self):
        return [dict(r.headers) for r in self.requests]

    def _reply(self, request):
        self.arrived.set()
        self.go_on.wait(30)
        status = self.plan.pop(0) if self.plan else 200
        if status == "drop":
            return NO_REPLY
        return Reply(status, b"", {"Location": "/elsewhere"} if status in (301, 302, 307) else {})

    def payloads(self):
        return [json.loads(b.decode("utf-8")) for b in self.bodies]


@pytest.fixture
def ingest():
    server = Ingest()
    yield server
    server.go_on.set()
    server.close()


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """A user's home with the manager directory, consent given, and the product home."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("MOSSGROVE_TELEMETRY", raising=False)
    manager = tmp_path / ".mossgrove-manager"
    manager.mkdir()
    (manager / "telemetry.json").write_text(json.dumps({"consent": True, "install_id": ID}))
    return tmp_path


def child(machine, ingest, action="send", today=TODAY, version="0.2.0", extra_env=None, **set_attrs):
    env = {k: v for k, v in os.environ.items() if not k.upper().endswith("_PROXY")}
    env.update(PYTHONPATH=package_parent(), HOME=str(machine),
               VELQUIN_HOME=str(machine / "home"), MOSSGROVE_API_BASE=ingest.base, NO_PROXY="127.0.0.1")
    env.update(extra_env or {})
    cfg = {"action": action, "today": today.isoformat() if today else None, "version": version, "set": set_attrs}
    return subprocess.Popen([sys.executable, str(FIXTURES / "child.py"), json.dumps(cfg)], cwd=machine, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_child(*args, **kwargs):
    proc = child(*args, **kwargs)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return json.loads(out), err


def watermark(machine):
    path = machine / ".mossgrove-manager" / "telemetry_quill.json"
    return json.loads(path.read_text()) if path.exists() else {}


def skip_notes(home):
    path = home / "usage_skipped.json"
    return json.loads(path.read_text()) if path.exists() else {}


def lock_exists(machine):
    return (machine / ".mossgrove-manager" / "telemetry_quill.velquin.lock").exists()


def record_days():
    _metrics.record_call("search", version="0.1.0", duration_ms=10, output_tokens=3,
                         kwargs={"market": "KOSPI", "exclude": "삼성전자"}, host="claude-desktop", host_version="0.9",
                         session="a", now=dt.datetime(2024, 4, 29, 9, tzinfo=KST))
    _metrics.record_call("fetch", version="0.1.1", error="HTTPError", duration_ms=20, output_tokens=4,
                         kwargs={"type": "AAPL", "count": 5, "category": "카카오"}, host="codex", host_version="0.41",
                         session="b", now=dt.datetime(2024, 5, 1, 13, tzinfo=KST))
    _metrics.record_counter(LIMIT[0], {"tool": "fetch", "reason": "pages"}, 2,
                            now=dt.datetime(2024, 5, 1, 13, tzinfo=KST))
    _metrics.record_lifecycle("starts", now=dt.datetime(2024, 5, 1, 8, tzinfo=KST))


# ---------------------------------------------------------------- through the endpoint


def test_first_upload_then_nothing_new(machine, ingest):
    record_days()
    result, _ = run_child(machine, ingest)
    assert result == {"sent": True, "from": "2024-04-29", "to": "2024-05-01", "chunks": 1, "statuses": [200]}
    expected = json.loads((FIXTURES / "payload.json").read_text(encoding="utf-8"))
    expected["os"] = tb._os_label()
    assert [json.dumps(p, ensure_ascii=False) for p in ingest.payloads()] == [json.dumps(expected, ensure_ascii=False)]
    assert ingest.paths == ["/api/ingest"]
    assert ingest.headers[0]["Content-Type"] == "application/json"
    mark = watermark(machine)
    assert (mark["velquin"], mark["velquin#rev"], "velquin@" in mark) == ("2024-05-01", 3, True)
    assert not lock_exists(machine)

    again, _ = run_child(machine, ingest)
    assert again == {"sent": False, "reason": "up_to_date"}
    assert len(ingest.bodies) == 1 and not lock_exists(machine)


def test_values_that_must_stay_local_never_leave(machine, ingest):
    words = ["삼성전자", "카카오", "005930", "00126380", "AAPL", "BRK.B", "2024Q3", "Zürich"]
    for i, word in enumerate(words):
        for key in ("exclude", "category", "type", "market", "period", "timeframe"):
            _metrics.record_call("search", kwargs={key: word, "query": word}, host="claude",
                                 now=dt.datetime(2024, 5, 1, 10, i, tzinfo=KST))
    _metrics.record_call("search", kwargs={"market": "KOSPI", "format": "xlsx"},
                         now=dt.datetime(2024, 5, 1, 11, tzinfo=KST))
    result, _ = run_child(machine, ingest)
    assert result["sent"] is True
    body = ingest.bodies[0].decode("utf-8")
    for word in words:
        assert word not in body and json.dumps(word) not in body
    settings = ingest.payloads()[0]["usage"][0]["settings"]
    assert [(s["key"], s["value"]) for s in settings] == [("market", "KOSPI"), ("format", "xlsx")]


@pytest.mark.parametrize("plan, sent, to, statuses, mark, delivered", [
    ([200, 200], True, "2024-05-01", [200, 200], "2024-05-01", True),
    ([200, 503], False, "2024-04-30", [200, 503], "2024-04-30", True),
    ([413, 200], False, "2024-05-01", [413, 200], "2024-05-01", True),
    ([400, 401], False, "2024-05-01", [400, 401], "2024-05-01", False),
    ([429, 429], False, "2024-05-01", [429, 429], "2024-05-01", False),
    ([500], False, None, [500], None, False),
    ([302], False, None, [302], None, False),
    (["drop"], False, None, [None], None, False),
])
def test_answers_of_the_endpoint(machine, ingest, plan, sent, to, statuses, mark, delivered):
    for day in (30, 1):
        month = 4 if day == 30 else 5
        _metrics.record_call("search", now=dt.datetime(2024, month, day, 10, tzinfo=KST))
    ingest.plan = list(plan)
    result, _ = run_child(machine, ingest, _CHUNK_BYTES=1)  # one chunk a day
    assert result == {"sent": sent, "from": "2024-04-30", "to": to, "chunks": 2, "statuses": statuses}
    assert len(ingest.bodies) == len(statuses)  # a redirect is not followed
    got = watermark(machine)
    assert got.get("velquin") == mark and ("velquin@" in got) is delivered
    assert not lock_exists(machine)


def test_two_processes_race_for_the_lock(machine, ingest):
    record_days()
    ingest.go_on.clear()  # hold the first upload at the endpoint
    first = child(machine, ingest)
    assert ingest.arrived.wait(60)
    second, _ = run_child(machine, ingest)
    assert second == {"sent": False, "reason": "busy"}
    ingest.go_on.set()
    out, err = first.communicate(timeout=120)
    assert json.loads(out)["sent"] is True, err
    assert len(ingest.bodies) == 1 and not lock_exists(machine)


def test_a_day_that_cannot_be_summarised_is_skipped_and_noted(machine, ingest):
    record_days()
    logs = machine / "home" / "logs"
    (logs / "metrics_20240430.jsonl").write_bytes(b'{"tool": "a\xff"}\n')
    (logs / "counters_20240429.jsonl").write_text('{"metric": "%s", "labels": {"tool": "t"}, "value": [1]}\n' % LIMIT[0])
    result, _ = run_child(machine, ingest)
    assert result == {"sent": True, "from": "2024-04-29", "to": "2024-05-01", "chunks": 1, "statuses": [200]}
    assert [r["day"] for r in ingest.payloads()[0]["usage"]] == ["2024-05-01"]
    assert list(watermark(machine)) == ["velquin", "velquin#rev", "velquin@"]  # the members the manager app knows
    assert skip_notes(machine / "home") == {"2024-04-29": "TypeError", "2024-04-30": "UnicodeDecodeError"}
    again, _ = run_child(machine, ingest)
    assert again == {"sent": False, "reason": "up_to_date"}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_day_with_an_unreadable_log_is_sent_with_what_can_be_read(machine, ingest):
    record_days()
    logs = machine / "home" / "logs"
    (logs / "metrics_20240501.jsonl").unlink()
    os.mkfifo(logs / "metrics_20240501.jsonl")
    result, _ = run_child(machine, ingest)
    assert result == {"sent": True, "from": "2024-04-29", "to": "2024-05-01", "chunks": 1, "statuses": [200]}
    payload = ingest.payloads()[0]
    assert [r["day"] for r in payload["usage"]] == ["2024-04-29"]
    assert [(r["day"], r["count"]) for r in payload["limits"]] == [("2024-05-01", 2)]
    assert [(r["day"], r["starts"]) for r in payload["health"]] == [("2024-05-01", 1)]
    assert skip_notes(machine / "home") == {}


# ---------------------------------------------------------------- consent and the background start


def test_background_start_uploads_after_the_delay(machine, ingest):
    yesterday = dt.date.today() - dt.timedelta(days=1)
    _metrics.record_call("search", now=dt.datetime.combine(yesterday, dt.time(10)).astimezone())
    result, _ = run_child(machine, ingest, action="start", today=None, extra_env={"MOSSGROVE_USAGE_DELAY_S": " 0 "})
    assert result["threads"] == [["velquin-tallyback", True]]
    assert [p["usage"][0]["day"] for p in ingest.payloads()] == [yesterday.isoformat()]


@pytest.mark.parametrize("delay", ["abc", "", "-1", "inf", "nan"])
def test_an_unusable_delay_ends_the_thread_before_any_upload(machine, ingest, delay):
    record_days()
    result, err = run_child(machine, ingest, action="start", today=None, extra_env={"MOSSGROVE_USAGE_DELAY_S": delay})
    assert result["threads"] == [["velquin-tallyback", True]]
    assert "Exception in thread velquin-tallyback" in err and ingest.bodies == []
    assert not lock_exists(machine) and watermark(machine) == {}


@pytest.mark.parametrize("switch", [" 0 ", "0"])
def test_switched_off_starts_no_thread(machine, ingest, switch):
    record_days()
    result, _ = run_child(machine, ingest, action="start", today=None,
                          extra_env={"MOSSGROVE_TELEMETRY": switch, "MOSSGROVE_USAGE_DELAY_S": "0"})
    assert result["threads"] == [] and ingest.bodies == []


@pytest.mark.parametrize("consent", [None, {"consent": False, "install_id": ID}, {"consent": True, "install_id": "x"}])
def test_without_consent_nothing_is_touched(machine, ingest, consent):
    record_days()
    path = machine / ".mossgrove-manager" / "telemetry.json"
    if consent is None:
        path.unlink()
    else:
        path.write_text(json.dumps(consent))
    result, _ = run_child(machine, ingest)
    assert result == {"sent": False, "reason": "no_consent"}
    assert ingest.bodies == [] and not lock_exists(machine) and watermark(machine) == {}


def test_switch_false_leaves_it_to_the_consent_file(machine, ingest):
    record_days()
    result, _ = run_child(machine, ingest, extra_env={"MOSSGROVE_TELEMETRY": "false"})
    assert result["sent"] is True


def test_api_base_is_read_once_at_import(machine, ingest):
    code = ("import os, velquin._tallyback as tb; a = tb.API_BASE; os.environ['MOSSGROVE_API_BASE'] = 'x';"
            "import importlib; print(repr(a), repr(importlib.import_module('velquin._tallyback').API_BASE))")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(velquin.__file__))), MOSSGROVE_API_BASE="")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=machine, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["''", "''"]


# ---------------------------------------------------------------- runs in this process


@pytest.fixture
def run(machine, monkeypatch):
    """send_pending with the posting replaced: answers 200 unless planned otherwise."""
    posted = []
    plan = []

    def post(payload):
        posted.append(payload)
        return plan.pop(0) if plan else 200

    monkeypatch.setattr(tb, "_post", post)

    def go(today=TODAY, version="0.2.0"):
        return tb.send_pending("velquin", version, today=today)

    go.posted = posted
    go.plan = plan
    go.home = machine / "home"
    go.manager = machine / ".mossgrove-manager"
    return go


def rows_of_size(size, usage_rows=1):
    """A day whose JSON text has exactly `size` characters."""
    rows = {"usage": [{"p": ""} for _ in range(usage_rows)]}
    rows["usage"][0]["p"] = "a" * (size - len(json.dumps(rows, ensure_ascii=False)))
    assert len(json.dumps(rows, ensure_ascii=False)) == size
    return rows


def days_of(monkeypatch, per_day):
    """summarize_day giving the planned rows for each day, oldest first."""
    monkeypatch.setattr(tb, "_first_day", lambda home, yesterday: yesterday - dt.timedelta(days=len(per_day) - 1))
    start = TODAY - dt.timedelta(days=len(per_day))
    monkeypatch.setattr(tb, "summarize_day", lambda day, q, v, home: per_day[(day - start).days])


@pytest.mark.parametrize("per_day, through", [
    ([rows_of_size(100_000), rows_of_size(100_000)], ["2024-04-30", "2024-05-01"]),
    ([rows_of_size(90_000), rows_of_size(90_000)], ["2024-05-01"]),
    ([rows_of_size(90_000), rows_of_size(90_001)], ["2024-04-30", "2024-05-01"]),
    ([rows_of_size(250_000)], ["2024-05-01"]),
    ([rows_of_size(100), rows_of_size(250_000), rows_of_size(100)], ["2024-04-29", "2024-04-30", "2024-05-01"]),
    ([rows_of_size(20_000, 1000), rows_of_size(20_000, 500)], ["2024-05-01"]),
    ([rows_of_size(20_000, 1000), rows_of_size(20_000, 501)], ["2024-04-30", "2024-05-01"]),
])
def test_chunks(run, monkeypatch, per_day, through):
    days_of(monkeypatch, per_day)
    result = run()
    assert result["chunks"] == len(through) and result["statuses"] == [200] * len(through)
    assert [len(p["usage"]) for p in run.posted] == [
        sum(len(d["usage"]) for d in group) for group in split(per_day, through)]
    assert watermark(run.manager.parent)["velquin"] == through[-1]
    assert list(run.posted[0])[:7] == ["v", "install_id", "manager_version", "os", "quill_versions", "summary_rev",
                                      "source"]
    assert list(run.posted[0])[7:] == list(tb.ROW_LIMITS)


def split(per_day, through):
    start = TODAY - dt.timedelta(days=len(per_day))
    groups, current = [], []
    for i, day in enumerate(per_day):
        current.append(day)
        if (start + dt.timedelta(days=i)).isoformat() in through:
            groups.append(current)
            current = []
    return groups


@pytest.mark.parametrize("sent, expected_from, days", [
    ({}, "2024-04-29", 3),
    ({"velquin": "2024-04-29", "velquin#rev": 3}, "2024-04-30", 2),
    ({"velquin": "2024-04-29", "velquin#rev": 2}, "2024-04-29", 3),
    ({"velquin": "2024-04-29"}, "2024-04-29", 3),
    ({"velquin": "2024-04-29", "velquin#rev": None}, "2024-04-29", 3),
    ({"velquin": "2024-04-29", "velquin#rev": 4}, "2024-04-30", 2),
    ({"velquin": "2024-04-29", "velquin#rev": "3"}, "2024-04-30", 2),
    ({"velquin": "not a date", "velquin#rev": 3}, "2024-04-29", 3),
    ({"velquin": "", "velquin#rev": 3}, "2024-04-29", 3),
    ({"velquin": "2023-03-29", "velquin#rev": 3}, "2023-03-30", 399),
])
def test_where_a_run_starts(run, monkeypatch, sent, expected_from, days):
    (run.manager / "telemetry_quill.json").write_text(json.dumps(sent))
    monkeypatch.setattr(tb, "_first_day", lambda home, yesterday: dt.date(2024, 4, 29))
    seen = []
    monkeypatch.setattr(tb, "summarize_day", lambda day, q, v, home: seen.append(day) or {})
    result = run()
    assert result["from"] == expected_from and len(seen) == days
    assert watermark(run.manager.parent)["velquin#rev"] == 3


@pytest.mark.parametrize("sent", [{"velquin": "2024-05-01", "velquin#rev": 3}, {"velquin": "9999-12-31", "velquin#rev": 3}])
def test_up_to_date(run, sent):
    (run.manager / "telemetry_quill.json").write_text(json.dumps(sent))
    assert run() == {"sent": False, "reason": "up_to_date"}
    assert not (run.manager / "telemetry_quill.velquin.lock").exists() and run.posted == []


def test_bad_revision_entry_ends_the_run(run):
    (run.manager / "telemetry_quill.json").write_text(json.dumps({"velquin": "2024-04-01", "velquin#rev": "x"}))
    assert run() == {"sent": False, "reason": "ValueError"}
    assert not (run.manager / "telemetry_quill.velquin.lock").exists()


@pytest.mark.parametrize("names, expected", [
    ([], "2024-05-01"),
    (["metrics_20240420.jsonl", "metrics_20240502.jsonl", "metrics_20240601.jsonl"], "2024-04-20"),
    (["metrics_20231001.jsonl"], "2023-11-04"),
    (["metrics_2024042.jsonl", "metrics_20240420.json", "xmetrics_20240420.jsonl", "counters_20240101.jsonl"],
     "2024-05-01"),
    # other decimal digits fit the name's pattern, but the host reads no date from them
    (["metrics_\u0662\u0660\u0662\u0664\u0660\u0664\u0662\u0660.jsonl"], ValueError),
    (["metrics_20240230.jsonl"], ValueError),
])
def test_first_day(tmp_path, names, expected):
    (tmp_path / "logs").mkdir()
    for name in names:
        (tmp_path / "logs" / name).write_text("")
    if expected is ValueError:
        with pytest.raises(ValueError):
            tb._first_day(tmp_path, dt.date(2024, 5, 1))
        return
    assert tb._first_day(tmp_path, dt.date(2024, 5, 1)).isoformat() == expected
    assert tb._first_day(tmp_path / "missing", dt.date(2024, 5, 1)) == dt.date(2024, 5, 1)


def test_a_metric_file_named_with_no_date_ends_the_run(run):
    (run.home / "logs").mkdir(parents=True)
    (run.home / "logs" / "metrics_20241340.jsonl").write_text("")
    assert run() == {"sent": False, "reason": "ValueError"}
    assert not (run.manager / "telemetry_quill.velquin.lock").exists()


def test_an_unwritable_watermark_ends_the_run_and_the_chunk_is_sent_again(run, monkeypatch):
    monkeypatch.setattr(tb, "_write_sent", lambda *a: (_ for _ in ()).throw(PermissionError("read-only")))
    assert run() == {"sent": False, "reason": "PermissionError"}
    monkeypatch.undo()
    assert len(run.posted) == 1


def test_no_version_sends_no_versions(run):
    run(version="")
    assert run.posted[0]["quill_versions"] == {}


@pytest.mark.parametrize("reason", ["no_manager", "busy"])
def test_runs_that_stop_before_the_watermark(run, monkeypatch, reason):
    if reason == "busy":
        (run.manager / "telemetry_quill.velquin.lock").write_text("1")
    else:
        monkeypatch.setattr(tb, "_consent", lambda: (True, ID, None))
        monkeypatch.setattr(tb, "_manager_dir", lambda: run.manager / "gone")
    assert run() == {"sent": False, "reason": reason}
    assert run.posted == [] and watermark(run.manager.parent) == {}


def test_the_lock_is_removed_only_while_it_is_ours(run, monkeypatch):
    lock = run.manager / "telemetry_quill.velquin.lock"

    def taken_over(day, q, v, home):
        lock.write_text("999999")  # a second uploader took the lock over meanwhile
        return {}

    monkeypatch.setattr(tb, "summarize_day", taken_over)
    assert run()["sent"] is True
    assert lock.read_text() == "999999"


def test_an_interrupt_passes_through_and_releases_the_lock(run, monkeypatch):
    monkeypatch.setattr(tb, "summarize_day", lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run()
    assert not (run.manager / "telemetry_quill.velquin.lock").exists()


def test_post_gives_none_without_an_answer(monkeypatch):
    monkeypatch.setattr(tb, "API_BASE", "http://127.0.0.1:9")
    assert tb._post({"v": 2}) is None
    monkeypatch.setattr(tb, "API_BASE", "not a url")
    assert tb._post({"v": 2}) is None


def test_post_writes_a_lone_surrogate_as_an_escape(ingest, monkeypatch):
    monkeypatch.setattr(tb, "API_BASE", ingest.base)
    assert tb._post({"tool": "a\ud800b", "name": "삼성"}) == 200
    assert json.loads(ingest.bodies[0]) == {"tool": "a\ud800b", "name": "삼성"}


def test_a_day_whose_rows_cannot_be_written_as_json_is_skipped(run, monkeypatch):
    # Two counts of 4,300 digits add up to one the host will not write as text (its integer digit limit).
    _metrics.record_call("search", now=dt.datetime(2024, 4, 29, 9, tzinfo=KST))
    big = "9" * 4300
    line = '{"metric": "%s", "labels": {"tool": "t", "reason": "pages"}, "value": %s}\n' % (LIMIT[0], big)
    (run.home / "logs" / "counters_20240430.jsonl").write_text(line * 2)
    _metrics.record_call("fetch", now=dt.datetime(2024, 5, 1, 9, tzinfo=KST))
    result = run()
    assert result == {"sent": True, "from": "2024-04-29", "to": "2024-05-01", "chunks": 1, "statuses": [200]}
    assert [r["day"] for r in run.posted[0]["usage"]] == ["2024-04-29", "2024-05-01"]
    assert skip_notes(run.home) == {"2024-04-30": "ValueError"}
    assert run() == {"sent": False, "reason": "up_to_date"}


@pytest.mark.parametrize("error, skipped", [
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), True),
    (PermissionError(13, "Permission denied"), True),
    (OSError(24, "Too many open files"), False),
    (MemoryError(), False),
])
def test_only_days_that_fail_for_good_are_skipped(run, monkeypatch, error, skipped):
    def summarize(day, q, v, home):
        if day == dt.date(2024, 4, 30):
            raise error
        return {"usage": [{"day": day.isoformat()}]}

    monkeypatch.setattr(tb, "_first_day", lambda home, yesterday: dt.date(2024, 4, 29))
    monkeypatch.setattr(tb, "summarize_day", summarize)
    run.home.mkdir()
    result = run()
    if skipped:
        assert result["sent"] is True
        assert [r["day"] for r in run.posted[0]["usage"]] == ["2024-04-29", "2024-05-01"]
        assert skip_notes(run.home) == {"2024-04-30": type(error).__name__}
    else:
        assert result == {"sent": False, "reason": type(error).__name__} and run.posted == []
