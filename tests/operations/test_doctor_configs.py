"""The doctor's checks of the AI-client configurations, the registered-targets
check, the list of registered clients and the plaintext key lookup."""

import pytest
import tomlkit

from support.home import isolate, write_file, write_json
from support.linkup import fifo
from velquin import doctor

REGISTER = "Velquin 카드의 [AI 앱 등록]을 눌러 주세요."
SUPPORT = "상단 [지원 문의]를 눌러 주세요."
NOT_IN_USE = "'velquin' entry not present (target not in use — OK)"
NO_FILE = "Config file does not exist (target not in use — OK)"
STORE_NOTE = "Microsoft Store 버전 Claude Desktop 을 사용하고 계세요 (격리된 경로). 지금 잘 되신다면 그대로 사용하셔도 돼요."


@pytest.fixture
def home(monkeypatch, tmp_path):
    return isolate(monkeypatch, tmp_path)


@pytest.fixture
def server_cmd(home):
    """An absolute server command that exists, and its name on the search path."""
    path = write_file(home["bin"] / "velquin", "#!/bin/sh\n", 0o755)
    return str(path)


def outcome(c):
    return c.status, c.summary, list(c.lines), c.fix


def json_check(path, required=False):
    return doctor._check_config_file("Claude Code CLI", path, required=required)


# ------------------------------------------------------------------ JSON configurations


@pytest.mark.parametrize("servers", [None, {}, [], ""])
def test_json_without_entry_is_not_in_use(home, servers):
    path = write_json(home["home"] / ".claude.json", {"mcpServers": servers, "other": 1})
    c = json_check(path)
    assert c.name == "Config — Claude Code CLI"
    assert outcome(c) == ("info-skip", NOT_IN_USE, [f"Path:       {path}", NOT_IN_USE], None)
    write_json(path, {"theme": "dark"})
    assert json_check(path).status == "info-skip"
    write_json(path, {"mcpServers": {"velquin": {}}})  # an empty entry counts as absent
    assert json_check(path).status == "info-skip"


@pytest.mark.parametrize(
    "content, required, status, summary, fix",
    [
        (None, False, "info-skip", NO_FILE, None),
        (None, True, "fail", "Config file does not exist", REGISTER),
        (b'{"mcpServers": {,}}', False, "fail", "Config is not valid JSON: Expecting property name enclosed in double quotes: line 1 column 17 (char 16)", REGISTER),
        (b"\xef\xbb\xbf{}", False, "fail", "Config is not valid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", REGISTER),
        (b'{"a": "\xff"}', False, "fail", "Cannot read config: 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte", SUPPORT),
        (b'{"mcpServers": {}}', True, "fail", "'velquin' entry missing in mcpServers", REGISTER),
    ],
)
def test_json_file_outcomes(home, content, required, status, summary, fix):
    path = home["home"] / ".claude.json"
    if content is not None:
        path.write_bytes(content)
    c = json_check(path, required)
    assert outcome(c) == (status, summary, [f"Path:       {path}", summary], fix)


@pytest.mark.parametrize("kind", ["json", "toml"])
def test_deeply_nested_file_is_unreadable_not_a_crash(home, kind):
    path = home["home"] / f"deep.{kind}"
    path.write_text("[" * 100_000 if kind == "json" else "a = " + "[" * 100_000, encoding="utf-8")
    c = json_check(path) if kind == "json" else toml_check(path)
    assert c.status == "fail" and c.summary.startswith("Cannot read config: ") and c.fix == SUPPORT


@pytest.mark.parametrize("kind", ["json", "toml"])
@pytest.mark.parametrize("what", ["folder", "fifo"])
def test_a_special_file_is_unreadable(home, kind, what):
    """Only a regular file is read: a FIFO would otherwise block the doctor for good."""
    path = home["home"] / f"config.{kind}"
    check = json_check if kind == "json" else toml_check
    summary = f"Cannot read config: [Errno 22] not a regular file: '{path}'"
    if what == "folder":
        path.mkdir()
        assert outcome(check(path)) == ("fail", summary, [f"Path:       {path}", summary], SUPPORT)
        return
    with fifo(path):
        assert outcome(check(path)) == ("fail", summary, [f"Path:       {path}", summary], SUPPORT)


def test_json_legacy_only(home):
    path = write_json(home["home"] / ".claude.json", {"mcpServers": {"ledgerbridge": {"command": "x"}}})
    c = json_check(path)
    missing = "'velquin' entry missing in mcpServers (legacy ledgerbridge present)"
    assert outcome(c) == ("fail", missing, [f"Path:       {path}", "Legacy entries present: ledgerbridge", missing], REGISTER)
    assert doctor._registered_targets(c, doctor.Check("x"), doctor.Check("y")) == []


def test_json_valid_entry_beside_legacy(home, server_cmd):
    path = write_json(home["home"] / ".claude.json", {
        "mcpServers": {"velquin": {"command": server_cmd, "args": ["-m", "velquin"]}, "ledgerbridge": {}}})
    c = json_check(path)
    assert outcome(c) == ("warn", "Legacy entries present: ledgerbridge", [
        f"Path:       {path}", "Legacy entries present: ledgerbridge", f"Command:    {server_cmd}",
        "Args:       ['-m', 'velquin']", "Command points to existing file"], REGISTER)
    assert doctor._registered_targets(desktop_check=c, code_check=c, codex_check=c) == ["claude-desktop", "claude-code"]


@pytest.mark.parametrize(
    "entry, lines, status, summary, fix",
    [
        ({"command": ""}, ["Command:    "], "fail", "Entry has no 'command' field", None),
        ({"args": ["-m"]}, ["Command:    None", "Args:       ['-m']"], "fail", "Entry has no 'command' field", None),
        ({"command": "/nonexistent/velquin", "args": []}, ["Command:    /nonexistent/velquin"], "fail",
         "Command file missing: /nonexistent/velquin", REGISTER),
        ({"command": "velquin-absent"}, ["Command:    velquin-absent"], "fail",
         "Command 'velquin-absent' not in PATH — client will fail to launch the server", REGISTER),
        ({"command": "velquin"}, ["Command:    velquin"], "ok", "Command resolvable via PATH: {bin}/velquin", None),
        ({"command": "{bin}"}, ["Command:    {bin}"], "ok", "Command points to existing file", None),  # a folder counts
        ({"command": "/bad\x00path"}, ["Command:    /bad\x00path"], "fail", "Command file missing: /bad\x00path", REGISTER),
        ({"command": "vel\x00quin"}, ["Command:    vel\x00quin"], "fail",
         "Command 'vel\x00quin' not in PATH — client will fail to launch the server", REGISTER),
    ],
)
def test_json_entry_outcomes(home, server_cmd, entry, lines, status, summary, fix):
    fill = lambda s: s.replace("{bin}", str(home["bin"]))
    entry = {k: fill(v) if isinstance(v, str) else v for k, v in entry.items()}
    path = write_json(home["home"] / ".claude.json", {"mcpServers": {"velquin": entry}})
    c = json_check(path)
    assert outcome(c) == (status, fill(summary), [f"Path:       {path}"] + [fill(x) for x in lines] + [fill(summary)], fix)


def test_store_copy_notes(home, server_cmd):
    folder = home["home"] / "AppData" / "Local" / "Packages" / "Claude_x" / "LocalCache" / "Roaming" / "Claude"
    path = folder / "claude_desktop_config.json"
    c = doctor._check_config_file("Claude Desktop", path, required=False)
    advice = c.fix
    assert advice.startswith("문제가 있다면 일반 설치판을 권합니다: ① 설정 > 설치된 앱에서 Claude 제거 ② %LOCALAPPDATA%\\Packages 에서 Claude_* 폴더 삭제 ③ ")
    assert advice.endswith("/download 에서 설치 파일로 재설치 (스토어 페이지 말고 이 주소에서 받으세요)")
    assert outcome(c) == ("info-skip", NO_FILE, [STORE_NOTE, f"Path:       {path}", NO_FILE], advice)

    write_json(path, {"mcpServers": {"velquin": {"command": server_cmd}}})
    c = doctor._check_config_file("Claude Desktop", path, required=False)
    assert (c.status, c.lines[0], c.fix) == ("ok", STORE_NOTE, advice)
    assert doctor._registered_targets(c, doctor.Check("x"), doctor.Check("y")) == ["claude-desktop"]

    write_json(path, {"mcpServers": {"velquin": {"command": server_cmd}, "ledgerbridge": {}}})
    c = doctor._check_config_file("Claude Desktop", path, required=False)
    assert (c.status, c.lines[0], c.fix) == ("warn", STORE_NOTE, REGISTER)


# ------------------------------------------------------------------ the TOML configuration


def toml_check(path, required=False):
    return doctor._check_config_toml_file("Codex CLI", path, required=required)


def test_toml_outcomes(home, server_cmd):
    path = home["home"] / ".codex" / "config.toml"
    assert outcome(toml_check(path)) == ("info-skip", NO_FILE, [f"Path:       {path}", NO_FILE], None)
    write_file(path, "[mcp_servers.velquin\ncommand = 1\n")
    c = toml_check(path)
    assert c.status == "fail" and c.summary.startswith("Cannot read config: ") and c.fix == SUPPORT
    write_file(path, '# mine\n[mcp_servers.ledgerbridge]\ncommand = "x"\n')  # no legacy entries in TOML
    assert outcome(toml_check(path)) == ("info-skip", NOT_IN_USE, [f"Path:       {path}", NOT_IN_USE], None)
    missing = "'velquin' entry missing in mcp_servers"
    assert outcome(toml_check(path, True)) == ("fail", missing, [f"Path:       {path}", missing], REGISTER)
    write_file(path, f'[mcp_servers.velquin]\ncommand = "{server_cmd}"\nargs = ["-m", "velquin"]\n'
                        'default_tools_approval_mode = "auto"\n')
    c = toml_check(path)
    assert c.name == "Config — Codex CLI"
    assert outcome(c) == ("ok", "Command points to existing file", [
        f"Path:       {path}", f"Command:    {server_cmd}", "Args:       ['-m', 'velquin']",
        "Command points to existing file"], None)
    write_file(path, '[mcp_servers.velquin]\nargs = ["x"]\n')
    assert toml_check(path).summary == "Entry has no 'command' field"


# ------------------------------------------------------------------ what the client is given to start the server

CLIENTS = {"desktop": (doctor.check_config_desktop, "get_claude_desktop_config_path"),
           "code": (doctor.check_config_code, "get_claude_code_config_path"),
           "codex": (doctor.check_config_codex, "get_codex_config_path")}


def write_client(client, entry):
    """The client's own configuration holding `entry` as the server's entry; its path."""
    path = getattr(doctor, CLIENTS[client][1])()
    if client == "codex":
        return write_file(path, tomlkit.dumps({"mcp_servers": {"velquin": entry}}))
    return write_json(path, {"mcpServers": {"velquin": entry}})


def run_clients(bad=None, entry=None, server_cmd=""):
    """The three client checks, every client registered with `server_cmd` and `bad` with `entry`."""
    for client in CLIENTS:
        write_client(client, entry if client == bad else {"command": server_cmd})
    return [check() for check, _ in CLIENTS.values()]


# entry fields, and the reason as said of JSON and of TOML values
BAD_FIELDS = [
    ({"args": {"a": "b"}}, "'args' field is not a list (found object)", "'args' field is not a list (found table)"),
    ({"args": "-m velquin"}, "'args' field is not a list (found string)", None),
    ({"args": ["-m", 5]}, "'args' field holds a non-text item (found number)",
     "'args' field holds a non-text item (found integer)"),
    ({"args": ["-m", 1.5]}, "'args' field holds a non-text item (found number)",
     "'args' field holds a non-text item (found float)"),
    ({"args": [True]}, "'args' field holds a non-text item (found boolean)", None),
    ({"args": [["-m"]]}, "'args' field holds a non-text item (found array)", None),
    ({"args": ["-m", {"a": "b"}]}, "'args' field holds a non-text item (found object)",
     "'args' field holds a non-text item (found table)"),
    ({"env": ["DART_API_KEY=k"]}, "'env' field is not an object (found array)", "'env' field is not a table (found array)"),
    ({"env": "DART_API_KEY=k"}, "'env' field is not an object (found string)", "'env' field is not a table (found string)"),
    ({"env": {"A": "1", "B": 2}}, "'env' value for 'B' is not text (found number)",
     "'env' value for 'B' is not text (found integer)"),
    ({"env": {"A": False}}, "'env' value for 'A' is not text (found boolean)", None),
    ({"env": {"A": {"x": "y"}}}, "'env' value for 'A' is not text (found object)",
     "'env' value for 'A' is not text (found table)"),
    ({"args": ["-m"], "env": {"A": ["x"]}}, "'env' value for 'A' is not text (found array)", None),
]


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("fields, json_reason, toml_reason", BAD_FIELDS, ids=[repr(f) for f, *_ in BAD_FIELDS])
def test_an_entry_the_client_cannot_start_the_server_from(home, server_cmd, client, fields, json_reason, toml_reason):
    """Arguments that are not a list of texts or an environment that is not a table of
    texts fail the client's check, which then counts as not registered."""
    checks = run_clients(client, dict({"command": server_cmd}, **fields), server_cmd)
    c = checks[list(CLIENTS).index(client)]
    reason = "Entry's " + (toml_reason or json_reason if client == "codex" else json_reason)
    args = [f"Args:       {fields['args']}"] if "args" in fields else []
    path = getattr(doctor, CLIENTS[client][1])()
    assert outcome(c) == ("fail", reason, [f"Path:       {path}", f"Command:    {server_cmd}", *args, reason], REGISTER)
    others = [t for t, name in zip(["claude-desktop", "claude-code", "codex"], CLIENTS) if name != client]
    assert doctor._registered_targets(*checks) == others
    assert doctor.check_at_least_one_config(*checks).summary == "2 target(s) configured"
    assert doctor.check_at_least_one_config(c).status == "fail"


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"args": ["-m", "velquin"], "env": {"DART_API_KEY": "k", "EMPTY": ""}},
        {"args": [], "env": {}},  # empty counts as absent
    ],
)
def test_arguments_and_environment_of_texts_are_fine(home, server_cmd, client, fields):
    checks = run_clients(client, dict({"command": server_cmd}, **fields), server_cmd)
    c = checks[list(CLIENTS).index(client)]
    args = [f"Args:       {fields['args']}"] if fields.get("args") else []
    path = getattr(doctor, CLIENTS[client][1])()
    assert outcome(c) == ("ok", "Command points to existing file", [
        f"Path:       {path}", f"Command:    {server_cmd}", *args, "Command points to existing file"], None)
    assert doctor._registered_targets(*checks) == ["claude-desktop", "claude-code", "codex"]


def test_a_bad_entry_beside_a_legacy_one_is_not_registered(home, server_cmd):
    path = write_json(home["home"] / ".claude.json", {
        "mcpServers": {"velquin": {"command": server_cmd, "env": {"X": 1}}, "ledgerbridge": {}}})
    c = json_check(path)
    reason = "Entry's 'env' value for 'X' is not text (found number)"
    assert outcome(c) == ("fail", reason, [f"Path:       {path}", "Legacy entries present: ledgerbridge",
                                           f"Command:    {server_cmd}", reason], REGISTER)
    assert doctor._registered_targets(c, c, doctor.Check("x")) == []


# ------------------------------------------------------------------ summing up


def checked(status, *lines):
    c = doctor.Check("c")
    c.status = status
    c.lines = list(lines)
    return c


@pytest.mark.parametrize(
    "checks, targets",
    [
        ([checked("info-skip"), checked("info-skip"), checked("info-skip")], []),
        ([checked("ok"), checked("info-skip"), checked("info-skip")], ["claude-desktop"]),
        ([checked("fail", "Legacy entries present: x"), checked("warn", "Legacy entries present: x"), checked("ok")],
         ["claude-code", "codex"]),
        ([checked("warn", "other"), checked("ok"), checked("warn", "Legacy entries present: x")], ["claude-code"]),
    ],
)
def test_registered_targets(checks, targets):
    assert doctor._registered_targets(*checks) == targets
    total = doctor.check_at_least_one_config(*checks)
    assert total.name == "Registered targets"
    counted = sum(1 for c in checks if c.status == "ok" or (c.status == "warn" and "Legacy" in " ".join(c.lines)))
    if counted:
        assert (total.status, total.summary, total.fix) == ("ok", f"{counted} target(s) configured", None)
    else:
        assert (total.status, total.summary, total.fix) == ("fail", "Velquin이 아직 AI 앱에 등록되지 않았어요.", REGISTER)
    with pytest.raises(TypeError):
        doctor.check_at_least_one_config(configs=checks)


# ------------------------------------------------------------------ plaintext key


@pytest.mark.parametrize(
    "desktop, code, expected",
    [
        ({"mcpServers": {"velquin": {"env": {"DART_API_KEY": "desk"}}}},
         {"mcpServers": {"velquin": {"env": {"DART_API_KEY": "code"}}}}, "desk"),
        ("{not json", {"mcpServers": {"velquin": {"env": {"DART_API_KEY": " code\n"}}}}, "code"),
        ({"mcpServers": {"velquin": {"env": {"DART_API_KEY": " \t"}}}},
         {"mcpServers": {"velquin": {"env": {"DART_API_KEY": "code"}}}}, "code"),
        ({"mcpServers": {"ledgerbridge": {"env": {"DART_API_KEY": "old"}}}},
         {"mcpServers": {"velquin": {"env": {"dart_api_key": "lower"}}}}, None),
        ({"mcpServers": {"velquin": {"env": {"DART_API_KEY": 12345}}}}, [1], None),
        ({"mcpServers": {"velquin": {"env": None}}}, None, None),
        ("[" * 100_000, {"mcpServers": {"velquin": {"env": {"DART_API_KEY": "code"}}}}, "code"),
    ],
)
def test_plaintext_key_lookup(home, desktop, code, expected):
    paths = [home["home"] / ".config" / "Claude" / "claude_desktop_config.json", home["home"] / ".claude.json"]
    for path, content in zip(paths, (desktop, code)):
        if isinstance(content, str):
            write_file(path, content)
        elif content is not None:
            write_json(path, content)
    write_file(home["home"] / ".codex" / "config.toml", '[mcp_servers.velquin.env]\nDART_API_KEY = "codex"\n')
    assert doctor._extract_plaintext_dart_key() == expected


def test_plaintext_key_lookup_passes_a_fifo_by(home):
    desktop = home["home"] / ".config" / "Claude" / "claude_desktop_config.json"
    desktop.parent.mkdir(parents=True)
    write_json(home["home"] / ".claude.json", {"mcpServers": {"velquin": {"env": {"DART_API_KEY": "code"}}}})
    with fifo(desktop, b'{"mcpServers": {"velquin": {"env": {"DART_API_KEY": "fifo"}}}}'):
        assert doctor._extract_plaintext_dart_key() == "code"
