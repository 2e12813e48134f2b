"""The doctor's diagnosis run, its JSON report and the command's modes, exit
statuses and crash path, called in-process."""
import asyncio
import gc
import io
import json
import logging
import sys
import types

import pytest

import velquin
from support.fake_http import Reply
from support.home import isolate, write_file, write_json
from velquin import _cache, _metrics, _tls, diagnostics, doctor


KEY = "0123456789abcdef0123456789abcdef01234567"
CHECK_KEYS = ["uv", "package", "command", "config_desktop", "config_code", "config_codex", "registered_targets",
              "dart_api", "firmindex_cache", "recent_tool_failures"]
IDS = ["UV_AVAILABLE", "PACKAGE_IMPORTABLE", "COMMAND_AVAILABLE", "MCP_CONFIG_DESKTOP", "MCP_CONFIG_CODE",
       "MCP_CONFIG_CODEX", "MCP_CONFIG_VALID", "DART_API_KEY", "FIRMINDEX_CACHE", "RECENT_TOOL_FAILURES"]
REPORT_KEYS = ["schema_version", "product", "package_name", "installed_version", "latest_version", "update_available",
               "overall", "checked_at", "online", "targets", "checks", "dart_api", "firmindex_cache"]
FRESH = {"exists": True, "last_updated": "2024-05-01T10:00:00", "is_fresh": True, "entry_count": 3,
         "parseable": True, "writable": True}
NEVER = {"exists": False, "last_updated": None, "is_fresh": False, "entry_count": None, "parseable": None, "writable": True}


@pytest.fixture
def home(monkeypatch, tmp_path):
    env = isolate(monkeypatch, tmp_path)
    # the cache diagnosis and repair of the company-code directory, replaced per test
    env["firmindex"] = types.SimpleNamespace(cache_diagnosis=lambda: dict(FRESH), repair_firmindex_cache=None)
    monkeypatch.setattr(doctor, "_firmindex", env["firmindex"])
    monkeypatch.setattr(_cache, "cached", _cache.cached)  # nothing cached across tests
    diagnostics.fetch_latest_pypi_version.cache_clear()
    return env


@pytest.fixture
def servers(http_service, monkeypatch):
    dart, index = http_service(), http_service()
    dart.route("/api/company.json", {"status": "000", "message": "정상"})
    index.route("/pypi/velquin-mcp/json", {"info": {"version": "9.9.9"}})
    monkeypatch.setenv("VELQUIN_DART_BASE", dart.origin + "/api")
    monkeypatch.setenv("VELQUIN_PYPI_BASE", index.origin)
    return dart, index


def registered(env):
    """A healthy installation: uv, the command, one client with the server entry, a key."""
    cmd = write_file(env["bin"] / "velquin", "#!/bin/sh\n", 0o755)
    write_file(env["bin"] / "uv", "#!/bin/sh\n", 0o755)
    write_json(env["home"] / ".claude.json", {"mcpServers": {"velquin": {"command": str(cmd)}}})


def check(status, summary="s"):
    c = doctor.Check("C")
    if status:
        c.status = status
    c.summary = summary
    return c


def fake_state(statuses, **over):
    st = {
        "checks": {k: check(s) for k, s in zip(CHECK_KEYS, statuses)},
        "dart_diag": diagnostics.DartApiDiagnosis(status="missing", error_code="DART_API_KEY_MISSING", message="m"),
        "corp_cache_diag": dict(FRESH),
        "recent_failures_diag": diagnostics.RecentFailuresDiagnosis(status="ok", summary="s"),
        "targets": [],
        "latest_version": None,
    }
    st.update(over)
    return st


def run_main(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["velquin-doctor", *argv])
    try:
        doctor.main()
    except SystemExit as exc:
        return exc.code
    return "returned"


# ------------------------------------------------------------------ the diagnosis run


def test_offline_run_state(home, monkeypatch):
    registered(home)
    monkeypatch.setenv("DART_API_KEY", KEY)
    st = doctor.run_diagnostics()
    assert list(st) == ["checks", "dart_diag", "corp_cache_diag", "recent_failures_diag", "targets", "latest_version"]
    assert list(st["checks"]) == CHECK_KEYS
    assert [c.status for c in st["checks"].values()] == ["ok"] * 3 + ["info-skip", "ok", "info-skip"] + ["ok"] * 4
    assert st["dart_diag"].status == "valid" and st["latest_version"] is None
    assert st["targets"] == ["claude-code"] and st["corp_cache_diag"] == FRESH


def test_every_check_runs_once_and_in_order(home, monkeypatch):
    calls = []
    for name in ("check_config_desktop", "check_config_code", "check_config_codex", "_extract_plaintext_dart_key",
                 "_diagnose_recent_failures", "check_uv", "check_package", "check_velquin_command",
                 "check_at_least_one_config", "_dart_api_check_from_diag", "_corp_cache_check_from_diag",
                 "_recent_failures_check_from_diag", "_registered_targets"):
        original = getattr(doctor, name)
        monkeypatch.setattr(doctor, name, lambda *a, _n=name, _f=original, **k: calls.append(_n) or _f(*a, **k))
    home["firmindex"].cache_diagnosis = lambda: calls.append("cache_diagnosis") or dict(NEVER)
    monkeypatch.setattr(diagnostics, "diagnose_dart_api_key", lambda **k: calls.append("key:" + repr(k)) or
                        diagnostics.DartApiDiagnosis(status="missing", message="m"))
    doctor.run_diagnostics(online=False)
    assert calls == ["check_config_desktop", "check_config_code", "check_config_codex", "_extract_plaintext_dart_key",
                     "key:{'config_plaintext_key': None}", "cache_diagnosis", "_diagnose_recent_failures", "check_uv",
                     "check_package", "check_velquin_command", "check_at_least_one_config",
                     "_dart_api_check_from_diag", "_corp_cache_check_from_diag", "_recent_failures_check_from_diag",
                     "_registered_targets"]


def test_online_run(home, servers, monkeypatch):
    dart, index = servers
    registered(home)
    write_json(home["home"] / ".claude.json", {"mcpServers": {"velquin": {
        "command": str(home["bin"] / "velquin"), "env": {"DART_API_KEY": KEY}}}})
    st = doctor.run_diagnostics(online=True)
    assert (st["dart_diag"].status, st["dart_diag"].storage, st["latest_version"]) == ("valid", "plaintext-config", "9.9.9")
    assert dart.hits("/api/company.json") == 1 and index.hits("/pypi/velquin-mcp/json") == 1
    report = doctor.build_report(st, online=True)
    assert (report["latest_version"], report["update_available"], report["online"]) == ("9.9.9", True, True)
    assert KEY not in json.dumps(report, ensure_ascii=False)


def test_online_run_without_key_or_reachable_dart(home, servers, monkeypatch):
    dart, index = servers
    st = doctor.run_diagnostics(online=True)
    assert st["dart_diag"].status == "missing" and dart.hits("/api/company.json") == 0
    assert index.hits("/pypi/velquin-mcp/json") == 1

    monkeypatch.setenv("DART_API_KEY", KEY)
    monkeypatch.setenv("VELQUIN_DART_BASE", "http://127.0.0.1:9/api")  # nothing listens there
    index.route("/pypi/velquin-mcp/json", Reply.json({}, status=500))
    diagnostics.fetch_latest_pypi_version.cache_clear()
    st = doctor.run_diagnostics(online=True)
    assert st["dart_diag"].status == "network_unreachable" and st["latest_version"] is None
    assert st["checks"]["dart_api"].status == "warn"
    report = doctor.build_report(st, online=True)
    assert (report["latest_version"], report["update_available"]) == (None, None)


@pytest.mark.parametrize("failing", ["key", "version"])
def test_online_failure_cancels_the_other(home, monkeypatch, caplog, failing):
    events = []

    async def slow():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

    async def broken(**kwargs):
        await asyncio.sleep(0.01)
        raise ValueError("broken check")

    if failing == "key":
        # the version lookup's cache awaits its request in a shielded task of its own
        monkeypatch.setattr(diagnostics, "fetch_latest_pypi_version", _cache.cached(60)(slow))
        monkeypatch.setattr(diagnostics, "diagnose_dart_api_key_online", broken)
    else:
        monkeypatch.setattr(diagnostics, "diagnose_dart_api_key_online", lambda **k: slow())
        monkeypatch.setattr(diagnostics, "fetch_latest_pypi_version", broken)
    caplog.set_level(logging.DEBUG, logger="asyncio")
    with pytest.raises(ValueError, match="broken check"):
        doctor.run_diagnostics(online=True)
    assert events == ["cancelled"]  # cancelled and awaited before the run ended
    gc.collect()
    assert "destroyed but it is pending" not in caplog.text and "never retrieved" not in caplog.text


# ------------------------------------------------------------------ the JSON report


def test_report_shape(home, monkeypatch):
    monkeypatch.setenv("DART_API_KEY", KEY)
    home["firmindex"].cache_diagnosis = lambda: dict(NEVER)
    st = doctor.run_diagnostics()
    report = doctor.build_report(st, online=False)
    assert list(report) == REPORT_KEYS
    assert report["schema_version"] == 1 and report["product"] == "velquin" and report["package_name"] == "velquin-mcp"
    assert report["installed_version"] == velquin.__version__
    assert (report["latest_version"], report["update_available"], report["online"]) == (None, None, False)
    assert report["checked_at"].endswith("+00:00") and "T" in report["checked_at"]
    assert [e["id"] for e in report["checks"]] == IDS
    for e in report["checks"]:
        keys = ["id", "status", "summary", "details", "repairable", "repair_id", "action"]
        assert list(e) == keys + (["critical"] if e["id"] == "RECENT_TOOL_FAILURES" else [])
    cache_entry = report["checks"][8]
    assert (cache_entry["repairable"], cache_entry["repair_id"]) == (True, "firmindex-cache")
    assert report["checks"][9]["critical"] is False and "error_code" not in report["checks"][9]["details"]
    assert report["firmindex_cache"] == dict(NEVER, error_code="FIRMINDEX_CACHE_MISSING")
    assert list(report["firmindex_cache"])[-1] == "error_code"
    assert report["dart_api"] == {"status": "valid", "storage": "env", "key_tail_masked": velquin._profile.mask_tail(KEY)}
    assert KEY not in json.dumps(report)
    assert list(st) and st["corp_cache_diag"] == NEVER  # the state is left as it was


@pytest.mark.parametrize(
    "statuses, overall",
    [(["ok"] * 10, "ok"), (["ok", "info-skip"] * 5, "ok"), (["ok"] * 9 + ["warn"], "degraded"),
     (["warn"] * 9 + ["fail"], "fail"), ([None] * 10, "ok")],
)
def test_report_overall(statuses, overall):
    assert doctor.build_report(fake_state(statuses), online=False)["overall"] == overall


@pytest.mark.parametrize(
    "latest, installed, update",
    [(None, "0.1.0", None), ("", "0.1.0", None), ("0.1.0", "0.1.0", False), ("0.2.0", "0.1.0", True),
     ("0.1.0", "unknown", True), ("0.0.9", "0.1.0", False)],
)
def test_report_update_available(monkeypatch, latest, installed, update):
    monkeypatch.setattr(doctor, "_package_version", lambda: installed)
    report = doctor.build_report(fake_state(["ok"] * 10, latest_version=latest), online=True)
    assert (report["latest_version"], report["installed_version"], report["update_available"]) == (latest, installed, update)


def test_report_recent_failures_code_and_cache_entries():
    recent = diagnostics.RecentFailuresDiagnosis(status="warn", summary="s", error_code="RECENT_TOOL_FAILURES_AUTH")
    st = fake_state(["ok"] * 10, recent_failures_diag=recent)
    st["checks"]["recent_tool_failures"].lines = ["x"]
    entry = doctor.build_report(st, online=False)["checks"][9]
    assert entry["details"] == {"lines": ["x"], "error_code": "RECENT_TOOL_FAILURES_AUTH"}
    del st["recent_failures_diag"], st["latest_version"]  # optional keys
    report = doctor.build_report(st, online=False)
    assert report["checks"][9]["details"] == {"lines": ["x"]} and report["latest_version"] is None
    assert (report["checks"][8]["repairable"], report["checks"][8]["repair_id"]) == (False, None)
    assert report["firmindex_cache"]["error_code"] is None
    with pytest.raises(TypeError):
        doctor.build_report(st, False)
    del st["targets"]
    with pytest.raises(KeyError):
        doctor.build_report(st, online=False)


# ------------------------------------------------------------------ the command


def test_text_report_verdicts(monkeypatch, capsys):
    rule = "=" * 60
    head = f"{rule}\n  velquin Doctor - Installation Diagnosis\n{rule}\n\n"
    cases = [
        (["ok"] * 9 + ["info-skip"], "returned",
         f"{rule}\n  [ OK ] All checks passed!\n  If MCP still doesn't appear, FULLY QUIT Claude Desktop\n"
         f"  (tray icon -> Quit) and restart.\n{rule}\n"),
        (["ok"] * 9 + ["warn"], "returned",
         f"{rule}\n  [WARN] Installation works but some warnings exist.\n  If MCP appears in Claude Desktop, you're fine.\n{rule}\n"),
        (["warn"] * 9 + ["fail"], 1,
         f"{rule}\n  [FAIL] One or more critical issues found.\n  Apply the 'Fix:' commands above, then re-run velquin-doctor.\n"),
    ]
    for statuses, code, tail in cases:
        st = fake_state(statuses)
        monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: st)
        capsys.readouterr()
        assert run_main(monkeypatch) == code
        out = capsys.readouterr().out
        icons = "".join(f"{doctor.STATUS_ICON[s]} C\n\n" for s in statuses)
        assert out == head + icons + tail


@pytest.mark.parametrize("statuses, code", [(["ok"] * 10, 0), (["ok"] * 9 + ["warn"], 0), (["ok"] * 9 + ["fail"], 1)])
def test_json_mode(monkeypatch, capsys, statuses, code):
    seen = {}
    monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: seen.update(k) or fake_state(statuses))
    assert run_main(monkeypatch, "--json", "--online") == code
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.endswith("\n") and seen == {"online": True}
    report = json.loads(out)
    assert list(report) == REPORT_KEYS and report["online"] is True
    assert '"schema_version": 1, "product": "velquin"' in out  # the usual separators, keys in order


@pytest.mark.parametrize("as_json", [False, True])
def test_crash_path(monkeypatch, capsys, as_json):
    monkeypatch.setenv("DART_API_KEY", KEY)

    def boom(**kwargs):
        raise RuntimeError(f"GET https://x/api?crtfc_key=abcd1234 failed; key {KEY}")

    monkeypatch.setattr(doctor, "run_diagnostics", boom)
    assert run_main(monkeypatch, *(["--json"] if as_json else [])) == 1
    out, err = capsys.readouterr()
    message = "진단 중 예상치 못한 오류: RuntimeError: GET https://x/api?crtfc_key=*** failed; key ***"
    if as_json:
        assert err == ""
        crash = json.loads(out)
        assert list(crash) == ["schema_version", "product", "package_name", "overall", "error"]
        assert crash == {"schema_version": 1, "product": "velquin", "package_name": "velquin-mcp", "overall": "fail",
                         "error": message}
        assert "진단" in out  # non-ASCII written as itself
    else:
        assert out == "" and err == f"[FAIL] {message}\n"


def test_error_inside_a_check_takes_the_crash_path(home, monkeypatch, capsys):
    def no_appdata():
        raise RuntimeError("APPDATA environment variable not found.")

    monkeypatch.setattr(doctor, "get_claude_desktop_config_path", no_appdata)
    assert run_main(monkeypatch, "--json") == 1
    assert json.loads(capsys.readouterr().out)["error"] == (
        "진단 중 예상치 못한 오류: RuntimeError: APPDATA environment variable not found.")


def test_crash_path_tolerates_an_unprintable_error_and_lets_interrupts_through(monkeypatch, capsys):
    class Odd(Exception):
        def __str__(self):
            raise ValueError("no text")

    def odd(**kwargs):
        raise Odd()

    monkeypatch.setattr(doctor, "run_diagnostics", odd)
    assert run_main(monkeypatch) == 1
    assert capsys.readouterr().err == "[FAIL] 진단 중 예상치 못한 오류: Odd: <exception str() failed>\n"

    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(doctor, "run_diagnostics", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_main(monkeypatch)


def test_stdout_and_trust_store_before_arguments(monkeypatch):
    order = []
    monkeypatch.setattr(_tls, "apply", lambda: order.append("tls"))
    plain = io.StringIO()  # a stream that cannot switch its encoding
    monkeypatch.setattr(sys, "stdout", plain)
    monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: fake_state(["ok"] * 10))
    assert run_main(monkeypatch) == "returned" and order == ["tls"]
    assert "All checks passed" in plain.getvalue()
    for argv, code in ((["--repair", "everything"], 2), (["--help"], 0)):
        order.clear()
        monkeypatch.setattr(sys, "stderr", io.StringIO())
        assert run_main(monkeypatch, *argv) == code and order == ["tls"]


def test_trust_store_import_failure_does_not_stop_the_doctor(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "velquin._tls", None)
    monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: fake_state(["ok"] * 10))
    assert run_main(monkeypatch) == "returned"


# ------------------------------------------------------------------ repair mode


@pytest.mark.parametrize(
    "argv, result, out, code",
    [
        (["--repair", "firmindex-cache"], {"repaired": False, "message": "재다운로드하려면 --yes 플래그가 필요합니다."},
         "재다운로드하려면 --yes 플래그가 필요합니다.\n", 0),
        (["--repair", "firmindex-cache", "--yes", "--online"], {"repaired": True, "entry_count": 3, "last_updated": "t"},
         "복구 완료\n", 0),
        (["--repair", "firmindex-cache", "--yes"], {"repaired": False, "message": "재다운로드 실패: RuntimeError: x"},
         "재다운로드 실패: RuntimeError: x\n", 1),
        (["--repair", "firmindex-cache", "--yes"], {"repaired": False}, "복구 실패\n", 1),
        (["--repair", "firmindex-cache", "--yes", "--json"], {"repaired": True, "entry_count": 3, "last_updated": "t"},
         '{"repaired": true, "entry_count": 3, "last_updated": "t"}\n', 0),
        (["--repair", "firmindex-cache", "--json"], {"repaired": False, "message": "재다운로드하려면 --yes 플래그가 필요합니다."},
         '{"repaired": false, "message": "재다운로드하려면 --yes 플래그가 필요합니다."}\n', 0),
    ],
)
def test_repair_mode(home, monkeypatch, capsys, argv, result, out, code):
    calls = []
    home["firmindex"].repair_firmindex_cache = lambda **k: calls.append(k) or dict(result)
    monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: pytest.fail("the diagnosis must not run"))
    assert run_main(monkeypatch, *argv) == code
    assert capsys.readouterr().out == out
    assert calls == [{"yes": "--yes" in argv}]


@pytest.mark.parametrize("yes, code", [(True, 1), (False, 0)])
def test_repair_that_raises(home, monkeypatch, capsys, yes, code):
    error = RuntimeError(f"download https://x/corpCode.xml?crtfc_key={KEY} failed")

    def repair(**kwargs):
        raise error

    home["firmindex"].repair_firmindex_cache = repair
    argv = ["--repair", "firmindex-cache", "--json"] + (["--yes"] if yes else [])
    assert run_main(monkeypatch, *argv) == code
    result = json.loads(capsys.readouterr().out)
    assert result == {"repaired": False, "message": "복구 중 예상치 못한 오류: RuntimeError: " + _metrics._error_detail(error)}
    assert KEY not in result["message"]


def test_yes_without_repair_only_diagnoses(home, monkeypatch, capsys):
    home["firmindex"].repair_firmindex_cache = lambda **k: pytest.fail("nothing is repaired")
    monkeypatch.setattr(doctor, "run_diagnostics", lambda **k: fake_state(["ok"] * 10))
    assert run_main(monkeypatch, "--yes") == "returned"
