"""velquin-doctor as a user runs it: a subprocess in a home of its own (HOME,
VELQUIN_HOME, the client configuration folders, a file-backed keychain), in
text and JSON mode, offline and online against fake DART and package-index
servers on 127.0.0.1, a client file or product home it cannot use (one failed
check, the others run), the cache repair, and the crash path; and the doctor's
import when the package's other modules cannot be imported at first."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import velquin
from support import dart as dart_replies
from support import keychain
from support.fake_http import Reply
from support.home import as_plain_user, files_showing_key, permissions_bind, user_env, write_file, write_json
from support.scripts import run_script
from velquin import _profile

KEY = "0123456789abcdef0123456789abcdef01234567"
IDS = ["UV_AVAILABLE", "PACKAGE_IMPORTABLE", "COMMAND_AVAILABLE", "MCP_CONFIG_DESKTOP", "MCP_CONFIG_CODE",
       "MCP_CONFIG_CODEX", "MCP_CONFIG_VALID", "DART_API_KEY", "FIRMINDEX_CACHE", "RECENT_TOOL_FAILURES"]
ENTRY_KEYS = ["id", "status", "summary", "details", "repairable", "repair_id", "action"]
REPORT_TYPES = {
    "schema_version": int, "product": str, "package_name": str, "installed_version": str,
    "latest_version": (str, type(None)), "update_available": (bool, type(None)), "overall": str, "checked_at": str,
    "online": bool, "targets": list, "checks": list, "dart_api": dict, "firmindex_cache": dict,
}
CACHE_KEYS = ["exists", "last_updated", "is_fresh", "entry_count", "parseable", "writable", "error_code"]
CLIENT_IDS = {"claude-desktop": "MCP_CONFIG_DESKTOP", "claude-code": "MCP_CONFIG_CODE", "codex": "MCP_CONFIG_CODEX"}
REGISTER = "Velquin 카드의 [AI 앱 등록]을 눌러 주세요."
SUPPORT = "상단 [지원 문의]를 눌러 주세요."


class Home:
    """A user's home with a healthy installation, and the doctor run in it."""

    def __init__(self, tmp_path, dart, index, home="home"):
        self.root = tmp_path
        self.home = tmp_path / home
        self.bin = tmp_path / "bin"
        self.product = tmp_path / "velquin-home"
        self.cache = self.product / "cache" / "corpCode.xml"
        self.env = user_env(
            self.home, VELQUIN_HOME=self.product, PATH=self.bin,
            XDG_DATA_HOME=tmp_path / "xdg-data", XDG_CONFIG_HOME=tmp_path / "xdg-config",
            PYTHON_KEYRING_BACKEND=keychain.BACKEND,
            VELQUIN_DART_BASE=dart.origin + "/api", VELQUIN_PYPI_BASE=index.origin, MOSSGROVE_TELEMETRY="0",
        )
        command = write_file(self.bin / "velquin", "#!/bin/sh\n", 0o755)
        write_file(self.bin / "uv", "#!/bin/sh\n", 0o755)
        self.configs = {"claude-desktop": self.home / ".config" / "Claude" / "claude_desktop_config.json",
                        "claude-code": self.home / ".claude.json", "codex": self.home / ".codex" / "config.toml"}
        entry = {"mcpServers": {"velquin": {"command": str(command)}, "other": {"command": "x"}}}
        write_json(self.configs["claude-desktop"], entry)
        write_json(self.configs["claude-code"], entry)
        write_file(self.configs["codex"],
                   f'[mcp_servers.velquin]\ncommand = "{command}"\ndefault_tools_approval_mode = "auto"\n')
        self.cache.parent.mkdir(parents=True)
        self.cache.write_bytes(dart_replies.corp_xml(dart_replies.numbered_rows(3)))
        self.store_key(KEY)

    def store_key(self, key):
        keychain.store_key(keychain.keyring_file(self.root / "xdg-data"), key)

    def age_cache(self, days):
        then = time.time() - days * 86400
        os.utime(self.cache, (then, then))

    def run(self, *args, code="", plain_user=False, **env):
        """The console script (or, with code to run first, the same entry through
        the interpreter); (exit status, standard output, standard error). With
        plain_user, file permissions bind it also when the tests run as root."""
        done = run_script("velquin-doctor", args, env=dict(self.env, **env), cwd=self.root, before=code,
                          prefix=as_plain_user() if plain_user else ())
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def report(self, *args, **kw):
        status, out, err = self.run("--json", *args, **kw)
        assert out.count("\n") == 1, (out, err)
        report = json.loads(out)
        assert_report_shape(report)
        return status, report


def assert_report_shape(report):
    assert list(report) == list(REPORT_TYPES)
    for key, kind in REPORT_TYPES.items():
        assert isinstance(report[key], kind), key
    assert (report["schema_version"], report["product"], report["package_name"]) == (1, "velquin", "velquin-mcp")
    assert report["installed_version"] == velquin.__version__
    assert report["overall"] in ("ok", "degraded", "fail")
    assert report["checked_at"].endswith("+00:00")
    assert set(report["targets"]) <= {"claude-desktop", "claude-code", "codex"}
    assert [e["id"] for e in report["checks"]] == IDS
    for e in report["checks"]:
        assert list(e) == ENTRY_KEYS + (["critical"] if e["id"] == "RECENT_TOOL_FAILURES" else [])
        assert e["status"] in ("ok", "warn", "fail", "info-skip") and isinstance(e["summary"], str) and e["summary"]
        assert set(e["details"]) <= {"lines", "error_code"} and isinstance(e["repairable"], bool)
    assert list(report["dart_api"])[0] == "status"
    assert set(report["dart_api"]) <= {"status", "storage", "key_tail_masked", "error_code", "message"}
    # "error": why the cache folder could not be made, when it could not
    assert [k for k in report["firmindex_cache"] if k != "error"] == CACHE_KEYS
    assert list(report["firmindex_cache"])[-2] in ("writable", "error")


@pytest.fixture
def servers(http_service):
    dart, index = http_service(), http_service()
    dart.route("/api/company.json", {"status": "000", "message": "정상"})
    index.route("/pypi/velquin-mcp/json", {"info": {"version": velquin.__version__}})
    return dart, index


@pytest.fixture
def user(tmp_path, servers):
    return Home(tmp_path, *servers)


# ------------------------------------------------------------------ reports and exit statuses


def test_healthy_installation(user, servers):
    dart, index = servers
    status, out, err = user.run()
    assert status == 0, err
    assert out.startswith("=" * 60 + "\n  velquin Doctor - Installation Diagnosis\n")
    assert out.endswith("  [ OK ] All checks passed!\n  If MCP still doesn't appear, FULLY QUIT Claude Desktop\n"
                        "  (tray icon -> Quit) and restart.\n" + "=" * 60 + "\n")
    assert "[ OK ] Registered targets\n       3 target(s) configured\n" in out
    assert user.run(PYTHONIOENCODING="ascii") == (status, out, err)  # standard output switches to UTF-8

    status, report = user.report()
    assert status == 0 and report["overall"] == "ok" and report["online"] is False
    assert report["targets"] == ["claude-desktop", "claude-code", "codex"]
    assert (report["latest_version"], report["update_available"]) == (None, None)
    assert report["dart_api"] == {"status": "valid", "storage": "os-keychain", "key_tail_masked": _profile.mask_tail(KEY)}
    assert report["firmindex_cache"]["entry_count"] == 3 and report["firmindex_cache"]["error_code"] is None
    assert (dart.requests, index.requests) == ([], [])  # offline: no request at all
    assert KEY not in out and KEY not in json.dumps(report)


def test_a_home_whose_name_is_not_utf8(tmp_path, servers):
    """Both modes report; a path shows its undecodable bytes escaped, the same in both."""
    user = Home(tmp_path, *servers, home=os.fsdecode(b"home-\xff\xfe"))
    line = "Path:       " + os.fsencode(user.home / ".claude.json").decode("utf-8", "backslashreplace")
    assert "home-\\xff\\xfe" in line
    status, out, err = user.run()
    assert (status, err) == (0, "") and f"       {line}\n" in out
    status, report = user.report()
    assert status == 0 and line in report["checks"][4]["details"]["lines"]


def test_online_report(user, servers):
    dart, index = servers
    status, report = user.report("--online")
    assert status == 0 and report["online"] is True
    assert (report["latest_version"], report["update_available"]) == (velquin.__version__, False)
    assert dart.hits("/api/company.json") == 1 and index.hits("/pypi/velquin-mcp/json") == 1
    assert f"crtfc_key={KEY}" in dart.targets[0]

    index.route("/pypi/velquin-mcp/json", {"info": {"version": "99.0"}})
    dart.route("/api/company.json", {"status": "020", "message": "요청 제한을 초과하였습니다."})
    status, report = user.report("--online")
    assert status == 0 and report["overall"] == "degraded" and report["update_available"] is True
    assert report["dart_api"]["status"] == "rate_limited" and report["checks"][7]["status"] == "warn"


def test_a_key_quoted_back_in_capitals_is_masked(user, servers):
    """DART keys are hexadecimal: DART quoting the key in capitals shows it no more than as sent."""
    dart, _ = servers
    dart.route("/api/company.json", {"status": "020", "message": f"요청 제한을 초과하였습니다. (인증키 {KEY.upper()})"})
    shown = "DART 요청 한도에 걸렸어요(응답 020: 요청 제한을 초과하였습니다. (인증키 ***)). 인증키는 정상일 수 있어요."
    status, out, err = user.run("--online")
    assert status == 0 and "[WARN] DART API Key\n" in out and f"       {shown}\n" in out
    status, report = user.report("--online")
    assert report["checks"][7]["summary"] == report["dart_api"]["message"] == shown
    assert KEY not in (out + err + json.dumps(report, ensure_ascii=False)).lower()
    assert files_showing_key(user.root, KEY) == []


# A client's entry as its user wrote it, quoting the key (in capitals in the command's path): the doctor shows
# it with the key masked in every line and every JSON value, whether the key is kept in DART_API_KEY or in the
# keychain, and whether or not the entry's env names it. (With DART_API_KEY set the keychain is not read: an
# older key kept there beside it is no key the doctor knows.)
@pytest.mark.parametrize("entry_env", [True, False], ids=["env-in-entry", "no-env-in-entry"])
@pytest.mark.parametrize("kept", ["environment", "keychain"])
def test_a_client_entry_quoting_the_key_is_shown_masked(user, kept, entry_env):
    entry = {"command": f"/opt/{KEY.upper()}/velquin", "args": ["--key", KEY]}
    if entry_env:
        entry["env"] = {"DART_API_KEY": KEY}
    write_json(user.configs["claude-code"], {"mcpServers": {"velquin": entry}})
    env = {}
    if kept == "environment":
        user.store_key(None)
        env["DART_API_KEY"] = KEY
    missing = "Command file missing: /opt/***/velquin"
    lines = ["Command:    /opt/***/velquin", "Args:       ['--key', '***']", missing]
    status, out, err = user.run(**env)
    assert status == 1 and "[FAIL] Config — Claude Code CLI\n" in out
    assert "".join(f"       {line}\n" for line in lines) in out
    status, report = user.report(**env)
    [code] = [e for e in report["checks"] if e["id"] == "MCP_CONFIG_CODE"]
    assert (code["summary"], code["details"]["lines"][1:]) == (missing, lines)
    assert report["dart_api"]["storage"] == {"environment": "env", "keychain": "os-keychain"}[kept]
    assert KEY not in (out + err + json.dumps(report, ensure_ascii=False)).lower()
    assert files_showing_key(user.root, KEY) == ["home/.claude.json"]  # the user's own file, as written


def test_degraded_and_failed_installations(user, servers):
    user.age_cache(8)
    status, report = user.report()
    assert (status, report["overall"]) == (0, "degraded")
    cache = report["checks"][8]
    assert (cache["status"], cache["repairable"], cache["repair_id"]) == ("warn", True, "firmindex-cache")
    assert report["firmindex_cache"]["error_code"] == "FIRMINDEX_CACHE_STALE"
    status, out, _ = user.run()
    assert status == 0 and "  [WARN] Installation works but some warnings exist.\n" in out and out.endswith("=" * 60 + "\n")

    user.store_key(None)
    status, report = user.report()
    assert (status, report["overall"]) == (1, "fail")
    assert report["dart_api"] == {"status": "missing", "error_code": "DART_API_KEY_MISSING", "message": "DART 인증키가 아직 없어요."}
    status, out, _ = user.run()
    assert status == 1
    assert out.endswith("  [FAIL] One or more critical issues found.\n  Apply the 'Fix:' commands above, then re-run velquin-doctor.\n")

    (user.bin / "uv").unlink()  # the failure decides, whatever the warnings
    assert user.report()[1]["overall"] == "fail"


def test_usage_error(user):
    status, out, err = user.run("--repair", "everything")
    assert status == 2 and out == "" and "invalid choice" in err


# The key typed where an argument belongs (kept in DART_API_KEY or in the keychain) is named back masked.
@pytest.mark.parametrize("kept", ["environment", "keychain"])
@pytest.mark.parametrize("args, said", [
    (("--repair", KEY.upper()), "argument --repair: invalid choice: '***' (choose from 'firmindex-cache')\n"),
    ((KEY,), "unrecognized arguments: ***\n"),
], ids=["choice", "unrecognized"])
def test_a_key_in_the_wrong_place_is_named_back_masked(user, kept, args, said):
    env = {"DART_API_KEY": KEY} if kept == "environment" else {}
    if kept == "environment":
        user.store_key(None)
    status, out, err = user.run(*args, **env)
    assert status == 2 and out == "" and err.startswith("usage: velquin-doctor")
    assert err.endswith(f"\nvelquin-doctor: error: {said}") and KEY not in err.lower()


# ------------------------------------------------------------------ what a check finds, the others survive


needs_permissions = pytest.mark.skipif(not permissions_bind(), reason="file permissions cannot be made to bind here")


def assert_only_failures(report, *failed_ids):
    """The failed checks of a once healthy installation; every other check ran and passed."""
    entries = {e["id"]: e for e in report["checks"]}
    failed = [entries.pop(i) for i in failed_ids]
    for e in failed:
        assert e["status"] == "fail" and e["details"]["lines"][-1] == e["summary"]
    assert {e["status"] for e in entries.values()} == {"ok"}, entries
    return failed


SHAPES = [
    ("claude-code", "[]", "Config is not a JSON object (found array)", SUPPORT),
    ("claude-code", '"text"', "Config is not a JSON object (found string)", SUPPORT),
    ("claude-code", "5", "Config is not a JSON object (found number)", SUPPORT),
    ("claude-code", "null", "Config is not a JSON object (found null)", SUPPORT),
    ("claude-desktop", '{"mcpServers": "x"}', "mcpServers is not a JSON object (found string)", SUPPORT),
    ("claude-code", '{"mcpServers": {"velquin": "x"}}',
     "'velquin' entry in mcpServers is not a JSON object (found string)", REGISTER),
    ("claude-desktop", '{"mcpServers": {"velquin": {"command": 5, "env": {"DART_API_KEY": ["k"]}}}}',
     "Entry's 'command' field is not text (found number)", REGISTER),
    ("codex", 'mcp_servers = "x"\n', "mcp_servers is not a table (found string)", SUPPORT),
    ("codex", "mcp_servers = [1]\n", "mcp_servers is not a table (found array)", SUPPORT),
    ("codex", "[mcp_servers]\nvelquin = 5\n", "'velquin' entry in mcp_servers is not a table (found integer)",
     REGISTER),
    ("codex", "[mcp_servers.velquin]\ncommand = 5\n", "Entry's 'command' field is not text (found integer)",
     REGISTER),
    ("claude-desktop", '{"mcpServers": {"velquin": {"command": "velquin", "args": {"m": "velquin"}}}}',
     "Entry's 'args' field is not a list (found object)", REGISTER),
    ("claude-code", '{"mcpServers": {"velquin": {"command": "velquin", "env": {"DART_API_KEY": 5}}}}',
     "Entry's 'env' value for 'DART_API_KEY' is not text (found number)", REGISTER),
    ("codex", '[mcp_servers.velquin]\ncommand = "velquin"\nargs = ["-m", 5]\n',
     "Entry's 'args' field holds a non-text item (found integer)", REGISTER),
    ("codex", '[mcp_servers.velquin]\ncommand = "velquin"\nenv = ["DART_API_KEY=k"]\n',
     "Entry's 'env' field is not a table (found array)", REGISTER),
]


@pytest.mark.parametrize("client, content, summary, action", SHAPES, ids=[f"{c} {t!r}" for c, t, *_ in SHAPES])
def test_a_client_file_of_another_shape_fails_only_its_own_check(user, client, content, summary, action):
    write_file(user.configs[client], content)
    status, report = user.report()
    [failed] = assert_only_failures(report, CLIENT_IDS[client])
    assert (status, failed["summary"], failed["action"]) == (1, summary, action)
    assert report["targets"] == [t for t in CLIENT_IDS if t != client]


@needs_permissions
@pytest.mark.parametrize(
    "closed, clients",
    [
        (".codex", ["codex"]),
        (".config/Claude", ["claude-desktop"]),
        (".claude.json", ["claude-code"]),
        ("", ["claude-desktop", "claude-code", "codex"]),  # the home folder itself
        (".claude.json -> .claude.json", ["claude-code"]),  # a link to itself
    ],
)
def test_a_client_file_that_cannot_be_read_is_not_a_missing_one(user, closed, clients):
    """At mode 000 (or a loop of links): a failed check that says so, never "does not exist"."""
    path = user.home / closed.split(" -> ")[0]
    if " -> " in closed:
        path.unlink()
        path.symlink_to(path.name)
    else:
        path.chmod(0)
    try:
        status, report = user.report(plain_user=True)
    finally:
        if " -> " not in closed:
            path.chmod(0o700)
    registered = ["MCP_CONFIG_VALID"] if len(clients) == 3 else []
    failed = assert_only_failures(report, *[CLIENT_IDS[c] for c in clients], *registered)
    assert status == 1
    for client, entry in zip(clients, failed):
        assert entry["summary"].startswith("Cannot read config: [Errno ") and entry["action"] == SUPPORT
        assert entry["summary"].endswith(f" '{user.configs[client]}'")


@pytest.mark.parametrize(
    "how, reason",
    [pytest.param("home not writable", "PermissionError: [Errno 13] Permission denied: '{home}/.velquin'",
                  marks=needs_permissions),
     ("a file in the way", "NotADirectoryError: [Errno 20] Not a directory: '{home}/.velquin/cache'")],
)
def test_a_product_home_that_cannot_be_made(user, how, reason):
    """The product home is ~/.velquin, not there yet."""
    if how == "a file in the way":
        write_file(user.home / ".velquin")
    else:
        user.home.chmod(0o555)
    try:
        status, report = user.report(VELQUIN_HOME="", plain_user=True)
    finally:
        user.home.chmod(0o755)
    [failed] = assert_only_failures(report, "FIRMINDEX_CACHE")
    reason = reason.format(home=user.home)
    assert (status, failed["summary"], failed["action"]) == (1, "캐시 폴더에 저장할 수 없어요.", SUPPORT)
    assert failed["details"]["lines"] == [reason, failed["summary"]]
    assert report["firmindex_cache"]["error"] == reason and report["firmindex_cache"]["exists"] is False


# ------------------------------------------------------------------ repair


def test_repair_without_yes_changes_nothing(user, servers):
    before = (user.cache.read_bytes(), user.cache.stat().st_mtime_ns)
    assert user.run("--repair", "firmindex-cache") == (0, "재다운로드하려면 --yes 플래그가 필요합니다.\n", "")
    status, out, _ = user.run("--repair", "firmindex-cache", "--json", "--online")
    assert (status, json.loads(out)) == (0, {"repaired": False, "message": "재다운로드하려면 --yes 플래그가 필요합니다."})
    assert (user.cache.read_bytes(), user.cache.stat().st_mtime_ns) == before
    assert not user.cache.with_name("corpCode.xml.bak").exists()
    assert servers[0].requests == servers[1].requests == []


def test_repair_with_yes(user, servers):
    dart, _ = servers
    old = user.cache.read_bytes()
    dart.route("/api/corpCode.xml", Reply(200, dart_replies.corp_zip(dart_replies.numbered_rows(5)),
                                          {"Content-Type": "application/octet-stream"}))
    assert user.run("--repair", "firmindex-cache", "--yes") == (0, "복구 완료\n", "")
    assert user.cache.with_name("corpCode.xml.bak").read_bytes() == old
    assert user.cache.read_bytes() == dart_replies.corp_xml(dart_replies.numbered_rows(5))
    status, out, _ = user.run("--repair", "firmindex-cache", "--yes", "--json")
    result = json.loads(out)
    assert status == 0 and list(result) == ["repaired", "entry_count", "last_updated"]
    assert result["repaired"] is True and result["entry_count"] == 5


def test_repair_that_fails_keeps_the_cache(user, servers):
    dart, _ = servers
    old = user.cache.read_bytes()
    dart.route("/api/corpCode.xml", {"status": "020", "message": f"요청 제한 crtfc_key={KEY}"})
    status, out, err = user.run("--repair", "firmindex-cache", "--yes")
    assert status == 1 and out.startswith("재다운로드 실패: ") and KEY not in out + err
    assert user.cache.read_bytes() == old == user.cache.with_name("corpCode.xml.bak").read_bytes()
    status, out, _ = user.run("--repair", "firmindex-cache", "--yes", "--json")
    result = json.loads(out)
    assert status == 1 and result["repaired"] is False and result["message"].startswith("재다운로드 실패: ")


# ------------------------------------------------------------------ crash path


BOOM = f"""
import velquin._firmindex as _f
def boom():
    raise RuntimeError("cache at https://x/api/corpCode.xml?crtfc_key={KEY} unreadable ({KEY})")
_f.cache_diagnosis = boom
"""


def test_crash_in_one_check(user):
    status, out, err = user.run(code=BOOM)
    message = "진단 중 예상치 못한 오류: RuntimeError: cache at https://x/api/corpCode.xml?crtfc_key=*** unreadable (***)"
    assert (status, out, err) == (1, "", f"[FAIL] {message}\n")
    status, out, err = user.run("--json", code=BOOM)
    assert status == 1 and err == ""
    crash = json.loads(out)
    assert list(crash) == ["schema_version", "product", "package_name", "overall", "error"]
    assert crash == {"schema_version": 1, "product": "velquin", "package_name": "velquin-mcp", "overall": "fail",
                     "error": message}


# The key check fails once the version request is in flight (the file at REQUEST_SEEN
# appears when the index holds it), or when it never gets there, after a minute.
FAILING_KEY_CHECK = """
import asyncio, os, time
import velquin.diagnostics as _d
async def failing(**kwargs):
    deadline = time.monotonic() + 60
    while not os.path.exists(os.environ["REQUEST_SEEN"]) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    raise ValueError("key check failed")
_d.diagnose_dart_api_key_online = failing
"""


def test_online_failure_leaves_nothing_running(user, servers, tmp_path):
    _, index = servers
    index.hold("/pypi/velquin-mcp/json")
    seen = tmp_path / "request-seen"
    threading.Thread(target=lambda: index.held.wait(120) and seen.touch(), daemon=True).start()
    status, out, err = user.run("--json", "--online", code=FAILING_KEY_CHECK, REQUEST_SEEN=str(seen))
    assert status == 1 and json.loads(out)["error"] == "진단 중 예상치 못한 오류: ValueError: key check failed"
    assert index.held.is_set() and index.dropped.wait(60)  # the version request was cancelled, not left running
    assert "destroyed but it is pending" not in err and "never awaited" not in err and "never retrieved" not in err


# ------------------------------------------------------------------ import of the doctor


IMPORT_SCRIPT = """
import importlib.abc, importlib.util, json, os, sys
before = list(sys.path)

class Refuse(importlib.abc.MetaPathFinder):
    seen = 0
    def find_spec(self, name, path, target=None):
        if name == "velquin._metrics":
            Refuse.seen += 1
            if {mode!r} == "always" or ({mode!r} == "once" and Refuse.seen == 1):
                raise ImportError("metrics not here")
        return None

sys.meta_path.insert(0, Refuse())
origin = importlib.util.find_spec("velquin.doctor").origin
try:
    import velquin.doctor
    result = "ok"
except ImportError as exc:
    result = "ImportError: " + str(exc)
parent = os.path.dirname(os.path.dirname(os.path.abspath(origin)))
print(json.dumps({{"result": result, "seen": Refuse.seen, "path": sys.path, "before": before, "parent": parent}}))
"""


@pytest.mark.parametrize("mode", ["never", "once", "always"])
def test_import_retry(tmp_path, mode):
    done = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT.format(mode=mode)], cwd=tmp_path,
                          capture_output=True, timeout=60, env=dict(os.environ, HOME=str(tmp_path)))
    out = json.loads(done.stdout)
    if mode == "never":
        assert (out["result"], out["path"]) == ("ok", out["before"])
    else:
        assert out["path"] == [out["parent"]] + out["before"] and out["seen"] == 2
        assert out["result"] == ("ok" if mode == "once" else "ImportError: metrics not here")
