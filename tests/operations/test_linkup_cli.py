"""`velquin-setup` as the desktop manager app runs it: the console script as a
subprocess with standard input closed, its JSON line, its exit codes, a fake
DART server on 127.0.0.1 and a file-backed keyring as the keychain."""
import json
import os
import stat
import tomllib

import pytest

from support import linkup as fakes
from support.home import files_showing_key

import velquin._profile as profile

KEY = "cli-test-key-0123456789abcdefghij"
ECHOED = "8d2f4a6c1e3b5a7d9c0e2f4a6b8d1c3e5f7a9b0c"  # hexadecimal, as DART's keys are
NO_KEY = "MCP 등록을 마쳤어요. DART API 키는 아직 등록되지 않았어요."
NO_KEYCHAIN = "keyring.backends.fail.Keyring"  # a machine without a usable keychain


@pytest.fixture(scope="module")
def dart():
    with fakes.DartServer() as server:
        server.accept(KEY, corp_name="삼성전자")
        refused = f"등록되지 않은 인증키입니다. (인증키 {ECHOED.upper()})"  # the key quoted back in capitals
        server.replies[ECHOED] = (200, {"status": "010", "message": refused})
        yield server


@pytest.fixture
def home(tmp_path):
    return fakes.cli_home(tmp_path)


def desktop(home):
    return home / ".config" / "Claude" / "claude_desktop_config.json"


def code(home):
    return home / ".claude.json"


def codex(home):
    return home / ".codex" / "config.toml"


def config_of(home, target):
    return {"claude-desktop": desktop, "claude-code": code, "codex": codex}[target](home)


def setup(home, *args, dart=None, stdin=None, uncaught=False, **env):
    result = fakes.run_cli(args, fakes.cli_env(home, dart.base if dart else None, **env), stdin=stdin)
    out, err = result.stdout.decode(), result.stderr.decode()
    assert KEY not in out + err
    assert ("Traceback (most recent call last):" in err) == uncaught
    return result.returncode, out, err


def json_line(out):
    lines = out.splitlines()
    assert len(lines) == 1 and out.endswith("\n")
    return json.loads(lines[0])


def test_json_mode_registers_and_stores_the_key(home, dart):
    code_, out, err = setup(home, KEY, "--json", "--target", "both", dart=dart)
    assert (code_, err) == (0, "")
    record = json_line(out)
    assert record["api_key_saved"] is True and record["storage"] == "os-keychain"
    assert record["targets"] == ["claude-desktop", "claude-code"]
    assert '"storage": "os-keychain"' in out  # ", " and ": " separators
    assert fakes.stored_key(home) == KEY
    for path in (desktop(home), code(home)):
        assert json.loads(path.read_text())["mcpServers"]["velquin"] == {
            "command": str(home / ".local" / "bin" / "velquin")}


def test_json_mode_without_a_key(home, dart):
    code_, out, err = setup(home, "--json", dart=dart, DART_API_KEY="   ", VELQUIN_TARGET="codex")
    assert code_ == 0
    assert json_line(out) == {"ok": True, "api_key_saved": False, "storage": None, "targets": ["codex"],
                              "key_tail_masked": None, "validated_online": False, "message": NO_KEY}
    assert tomllib.loads(codex(home).read_text())["mcp_servers"]["velquin"]["default_tools_approval_mode"] == "auto"


@pytest.mark.parametrize(
    "args, stdin, exit_code, error_code",
    [
        (["wrong-key-0123456789abcdef", "--json"], None, 2, "DART_API_KEY_INVALID"),
        (["--json", "--api-key-stdin", "ignored-positional"], f"\n  {KEY}\n", 0, None),
        (["--json", "--api-key-stdin"], "", 0, None),
    ],
    ids=["refused", "stdin", "empty-stdin"],
)
def test_json_mode_key_sources(home, dart, args, stdin, exit_code, error_code):
    code_, out, err = setup(home, *args, "--target", "claude-code", dart=dart, stdin=stdin)
    record = json_line(out)
    assert code_ == exit_code and err == ""
    if error_code:
        assert list(record) == ["api_key_saved", "error_code", "message"]
        assert record["error_code"] == error_code and record["api_key_saved"] is False
        assert record["message"].startswith("DART가 인증키를 거부했어요(응답 010: 등록되지 않은 인증키입니다)")
        assert not code(home).exists()
    elif stdin.strip():
        assert record["validated_online"] is True and fakes.stored_key(home) == KEY
    else:
        assert record["message"] == NO_KEY


@pytest.mark.parametrize("mode", ["--json", "--non-interactive"])
def test_a_refused_key_quoted_back_in_capitals_is_masked(home, dart, mode):
    code_, out, err = setup(home, ECHOED, mode, "--target", "claude-code", dart=dart)
    shown = json_line(out)["message"] if mode == "--json" else err
    assert code_ == 2 and shown.startswith("DART가 인증키를 거부했어요(응답 010: 등록되지 않은 인증키입니다. (인증키 ***))")
    assert ECHOED not in (out + err).lower()
    assert files_showing_key(home, ECHOED) == []


@pytest.mark.parametrize(
    "args, env, exit_code, line",
    [
        ([KEY], {}, 0, "완료"),
        (["nope-key-0123456789abcdef"], {}, 2, "DART가 인증키를 거부했어요"),
        ([], {}, 0, NO_KEY),
    ],
)
def test_non_interactive_mode_says_one_line_on_stderr(home, dart, args, env, exit_code, line):
    code_, out, err = setup(home, *args, "--non-interactive", "--target", "claude-desktop", dart=dart, **env)
    assert (code_, out) == (exit_code, "")
    assert err.count("\n") == 1 and err.startswith(line)


def test_unusable_keychain_needs_consent(home, dart):
    backend = NO_KEYCHAIN
    code_, out, _ = setup(home, KEY, "--json", "--target", "codex", dart=dart, backend=backend)
    assert code_ == 2 and json_line(out)["error_code"] == "DART_API_KEY_STORAGE_FAILED"
    assert not codex(home).exists()
    code_, out, _ = setup(home, KEY, "--json", "--plaintext", "--target", "codex", dart=dart, backend=backend)
    assert code_ == 0 and json_line(out)["storage"] == "plaintext-config"
    assert tomllib.loads(codex(home).read_text())["mcp_servers"]["velquin"]["env"] == {"DART_API_KEY": KEY}
    assert os.stat(codex(home)).st_mode & 0o777 == 0o600


def test_remove_modes(home, dart):
    setup(home, KEY, "--json", "--target", "both", dart=dart)
    code_, out, err = setup(home, "--remove", "--target", "both")
    assert (code_, err) == (0, "")
    assert out == "  [OK] Claude Desktop: 해제됨\n  [OK] Claude Code CLI: 해제됨\n"
    assert setup(home, "--remove", "--non-interactive", "--target", "both") == (0, "", "")
    code_, out, err = setup(home, "--remove", "--json", "--target", "codex")
    assert code_ == 0 and json_line(out) == {"ok": True, "removed": [
        {"target_label": "Codex CLI", "config_path": str(codex(home)), "removed": False, "target": "codex"}]}
    assert json.loads(desktop(home).read_text()) == {"mcpServers": {}}


# What a registration found where a client configuration did not parse; it kept a copy.
UNPARSABLE = {
    "claude-desktop": '{"mcpServers": {"velquin": {"env": {"DART_API_KEY": "%s"}}},}',
    "claude-code": '{"mcpServers": {"velquin": {"env": {"DART_API_KEY": "%s"}}},}',
    "codex": '[mcp_servers.velquin.env\nDART_API_KEY = "%s"\n',
}


@pytest.mark.parametrize("start", ["new", "unparsable"])
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_remove_leaves_no_copy_of_the_plaintext_key(home, dart, target, start):
    """Registered twice in plain text, then removed: no file under the home holds the key.
    The registration's backups keep the file as it was, key and all; the removal's backup
    is the file as it found it with only the key masked, owner-only; the copy of a file
    that did not parse loses the key too and keeps everything else."""
    path = config_of(home, target)
    unparsable = UNPARSABLE[target] % KEY
    if start == "unparsable":
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(unparsable)
    for _ in range(2):
        code_, out, err = setup(home, KEY, "--non-interactive", "--plaintext", "--target", target, dart=dart,
                                backend=NO_KEYCHAIN)
        assert code_ == 0
    registered = path.read_bytes()
    assert fakes.backup_of(path).read_bytes() == registered  # the first registration, key and all

    assert setup(home, "--remove", "--json", "--target", target)[0] == 0
    assert files_showing_key(home, KEY) == []
    shown = profile.mask_tail(KEY).encode()
    backup = fakes.backup_of(path)
    assert backup.read_bytes() == registered.replace(KEY.encode(), shown)
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    kept = [p.read_text() for p in path.parent.glob(path.name + ".backup.*")]
    assert kept == ([unparsable.replace(KEY, shown.decode())] if start == "unparsable" else [])


def owner_only(paths):
    return all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in paths)


@pytest.mark.parametrize("mode", [[], ["--non-interactive"]], ids=["interactive", "non-interactive"])
@pytest.mark.parametrize("start", ["plaintext", "unparsable"])
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_a_move_to_the_keychain_masks_the_key_in_the_backup(home, dart, target, start, mode):
    """Set up again without --plaintext, the key moves from the client's file (registered in
    plain text, or a file that did not parse) into the keychain: the backup, and the copy of a
    file that did not parse, are the file as it was with only the key masked, owner-only; no
    file under the home holds the key."""
    path = config_of(home, target)
    if start == "plaintext":
        assert setup(home, KEY, *mode, "--plaintext", "--target", target, dart=dart, backend=NO_KEYCHAIN)[0] == 0
    else:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(UNPARSABLE[target] % KEY)
    before = path.read_bytes()
    assert KEY.encode() in before

    code_, out, err = setup(home, KEY, *mode, "--target", target, dart=dart)
    assert code_ == 0 and fakes.stored_key(home) == KEY
    if not mode and start == "plaintext" and target != "codex":
        assert "  [OK] Migrated: removed plaintext DART_API_KEY from JSON config\n" in out
    assert files_showing_key(home, KEY) == []
    backup = fakes.backup_of(path)
    masked = fakes.with_keys_masked(before, KEY)
    assert [p.read_bytes() for p in fakes.copies_of(path)] == [masked] * (2 if start == "unparsable" else 1)
    assert backup.read_bytes() == masked and owner_only(fakes.copies_of(path))


OLD_KEY = "older-cli-key-9876543210zyxwvuts"
# A client's file found at the removal without the entry: reset to other servers, or broken.
RESET = {
    "claude-desktop": '{"mcpServers": {"other": {"command": "x"}}}',
    "claude-code": '{"mcpServers": {"other": {"command": "x"}}}',
    "codex": '[mcp_servers.other]\ncommand = "x"\n',
}
BROKEN = {"claude-desktop": '{"mcpServers": {', "claude-code": '{"mcpServers": {', "codex": "[mcp_servers\n"}


@pytest.mark.parametrize("state", ["missing", "unparsable", "reset", "registered"])
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_remove_masks_every_key_in_the_copies_beside_the_file(home, dart, target, state):
    """Registered twice in plain text over a file that did not parse, beside the copy an
    earlier version kept of it with an older key; then the client's file is deleted, broken,
    reset or left as it is, and velquin is removed. No copy beside it holds either key: each
    is as it was with only the keys masked, owner-only; the client's own file is left as it
    is unless it held the entry."""
    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    older = path.with_name(path.name + ".backup.20240101T000000Z")
    older.write_text(UNPARSABLE[target] % OLD_KEY)
    older.chmod(0o600)
    path.write_text(UNPARSABLE[target] % KEY)
    for _ in range(2):
        assert setup(home, KEY, "--non-interactive", "--plaintext", "--target", target, dart=dart,
                     backend=NO_KEYCHAIN)[0] == 0
    registered = path.read_bytes()
    copies = {p: p.read_bytes() for p in fakes.copies_of(path)}
    assert len(copies) == 3 and sorted(files_showing_key(home, KEY)) == sorted(
        str(p.relative_to(home)) for p in [path, *copies] if p != older)

    if state == "missing":
        path.unlink()
    elif state in ("unparsable", "reset"):
        path.write_text((BROKEN if state == "unparsable" else RESET)[target])
    client = path.read_bytes() if path.exists() else None
    code_, out, _ = setup(home, "--remove", "--json", "--target", target)
    assert code_ == 0 and json_line(out)["removed"][0]["removed"] is (state == "registered")

    assert files_showing_key(home, KEY) == [] and files_showing_key(home, OLD_KEY) == []
    expected = {p: fakes.with_keys_masked(data, KEY, OLD_KEY) for p, data in copies.items()}
    if state == "registered":  # the removal's backup: the file it found, the key masked
        expected[fakes.backup_of(path)] = fakes.with_keys_masked(registered, KEY)
    elif state == "reset":  # the removal's backup: the file it found, which holds no key
        expected[fakes.backup_of(path)] = client
    assert {p: p.read_bytes() for p in fakes.copies_of(path)} == expected and owner_only(expected)
    if state != "registered":
        assert (path.read_bytes() if path.exists() else None) == client


def test_remove_failure(home):
    code(home).write_text('{"mcpServers": ["not", "an", "object"]}')
    code_, out, err = setup(home, "--remove", "--json", "--target", "claude-code")
    line = json_line(out)
    assert code_ == 1 and line["ok"] is False and "mcpServers" in line["error"]
    code_, out, err = setup(home, "--remove", "--target", "claude-code")
    assert (code_, out) == (1, "") and err.startswith("  [ERROR] ") and "mcpServers" in err


def test_option_errors_are_the_parser_s(home):
    code_, out, err = setup(home, "--target", "vim")
    assert code_ == 2 and out == "" and err.startswith("usage: velquin-setup")


# A key typed where another argument belongs is named back by the parser with the key masked, the key kept in
# DART_API_KEY or in the keychain; the rest of the parser's text is its own.
@pytest.mark.parametrize("kept", ["environment", "keychain"])
@pytest.mark.parametrize("args, said", [
    (("--target", ECHOED.upper()), "argument --target: invalid choice: '***' (choose from "),
    ((ECHOED, "to-" + ECHOED), "unrecognized arguments: to-***\n"),
], ids=["choice", "unrecognized"])
def test_a_key_in_the_wrong_place_is_named_back_masked(home, kept, args, said):
    env = {"DART_API_KEY": ECHOED} if kept == "environment" else {}
    if kept == "keychain":
        fakes.store_key(home, ECHOED)
    code_, out, err = setup(home, *args, **env)
    assert code_ == 2 and out == "" and err.startswith("usage: velquin-setup")
    assert f"\nvelquin-setup: error: {said}" in err and ECHOED not in err.lower()


FAILED = "MCP 등록을 마치지 못했어요("
SUPPORT = "). 상단 [지원 문의]를 눌러 주세요."


def odd_path(home, case):
    """Puts `case` at the Claude Code configuration (or its backup); returns what the
    error names."""
    path = code(home)
    if case == "folder":
        path.mkdir()
    elif case == "fifo":
        os.mkfifo(path)  # read, it would block the command for good
    elif case == "read-only":
        path.write_text("{}")
        path.chmod(0o444)
    elif case == "backup-folder":
        path.write_text("{}")
        (home / ".claude.json.backup").mkdir()
    return path


@pytest.mark.parametrize(
    "case, mode, detail, key_saved",
    [
        ("folder", "--json", "OSError: [Errno 22] not a regular file: '{path}'", True),
        ("folder", "--non-interactive", "OSError: [Errno 22] not a regular file: '{path}'", True),
        ("fifo", "--json", "OSError: [Errno 22] not a regular file: '{path}'", True),
        ("read-only", "--json", "PermissionError: [Errno 13] Permission denied: '{path}'", True),
        ("backup-folder", "--json", "IsADirectoryError: [Errno 21] Is a directory: ", True),
        ("invalid-target", "--json", "ValueError: Invalid target: foo", False),
    ],
)
def test_a_failure_of_the_quiet_modes_is_their_own_line(home, dart, case, mode, detail, key_saved):
    """No traceback: the JSON line (or the one line on standard error) names the error,
    exit status 1; the configuration stays as it was; the record says whether the key
    was stored before the failure."""
    path = odd_path(home, case)
    env = {"VELQUIN_TARGET": "foo"} if case == "invalid-target" else {}
    target = [] if case == "invalid-target" else ["--target", "claude-code"]
    code_, out, err = setup(home, KEY, mode, *target, dart=dart, **env)
    if mode == "--json":
        assert code_ == 1 and err == ""
        record = json_line(out)
        assert list(record) == ["api_key_saved", "error_code", "message"]
        assert record["api_key_saved"] is key_saved and record["error_code"] == "MCP_SETUP_FAILED"
        message = record["message"]
    else:
        assert (code_, out) == (1, "") and err.count("\n") == 1
        message = err[:-1]
    assert message.startswith(FAILED + detail.format(path=path)) and message.endswith(SUPPORT)
    if case in ("folder", "backup-folder"):
        assert not list(path.parent.glob(".*.tmp"))
    if case == "folder":
        assert path.is_dir() and not list(path.iterdir())
    elif case == "fifo":
        assert stat.S_ISFIFO(path.stat().st_mode)
        code_, out, err = setup(home, "--remove", "--target", "claude-code")
        assert (code_, out, err) == (0, "  [OK] Claude Code CLI: 원래 없음\n", "")
    elif case != "invalid-target":
        assert path.read_text() == "{}"
    assert (fakes.stored_key(home) == KEY) is key_saved


# A client that cuts a text inside an emoji writes its high surrogate alone, as an escape.
CUT_EMOJI = ('{\n  "numStartups": 7,\n  "history": ["ok \\ud83d\\ude00", "cut \\ud83d"],\n'
             '  "\\udc00 key": "\\ude00 cut \\u00e9 \\u0000",\n  "mcpServers": {"other": {"command": "x"}}\n}')


@pytest.mark.parametrize("target", ["claude-code", "claude-desktop"])
@pytest.mark.parametrize("mode", [["--json"], []], ids=["json", "interactive"])
def test_a_lone_surrogate_escape_is_kept(home, dart, target, mode):
    """The file is registered in, then out again; everything else reads back as it was,
    each lone surrogate written back as its escape."""
    path = code(home) if target == "claude-code" else desktop(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(CUT_EMOJI)
    earlier = json.loads(CUT_EMOJI)
    code_, out, err = setup(home, KEY, *mode, "--target", target, dart=dart)
    assert code_ == 0 and "[ERROR]" not in err
    if mode:
        assert json_line(out)["api_key_saved"] is True
    assert fakes.stored_key(home) == KEY
    text = path.read_text(encoding="utf-8")
    config = json.loads(text)
    assert config.pop("mcpServers") == {"other": {"command": "x"}, "velquin": {
        "command": str(home / ".local" / "bin" / "velquin")}}
    earlier.pop("mcpServers")
    assert config == earlier and list(config) == list(earlier)
    assert '"cut \\ud83d"' in text and '"\\udc00 key": "\\ude00 cut é \\u0000"' in text
    assert fakes.backup_of(path).read_text() == CUT_EMOJI
    code_, out, err = setup(home, "--remove", "--json", "--target", target)
    assert code_ == 0 and json_line(out)["removed"][0]["removed"] is True
    text = path.read_text(encoding="utf-8")
    assert json.loads(text) == json.loads(CUT_EMOJI) and '"cut \\ud83d"' in text


def test_a_home_whose_name_is_not_utf8(tmp_path, dart):
    """Each mode works; a path shows its undecodable bytes escaped, in the lines as in the
    JSON line; the file gives the command back to a Python reader as the very path."""
    home = fakes.cli_home(tmp_path / os.fsdecode(b"\xff\xfe"))
    path = code(home)
    shown = os.fsencode(path).decode("utf-8", "backslashreplace")
    assert "\\xff\\xfe" in shown
    code_, out, err = setup(home, KEY, "--json", "--target", "claude-code", dart=dart)
    assert (code_, err) == (0, "") and json_line(out)["api_key_saved"] is True
    command = json.loads(path.read_text(encoding="utf-8", errors="strict"))["mcpServers"]["velquin"]["command"]
    assert command == str(home / ".local" / "bin" / "velquin")
    code_, out, err = setup(home, KEY, "--target", "claude-code", dart=dart)
    assert (code_, err) == (0, "") and f"  Path:    {shown}\n" in out
    code_, out, err = setup(home, "--remove", "--json", "--target", "claude-code")
    assert code_ == 0 and json_line(out)["removed"][0]["config_path"] == shown


@pytest.mark.parametrize(
    "args, exit_code, line",
    [
        (["--remove", "--json"], 1, '{"ok": false, "error": "Invalid target: foo"}\n'),
        (["--remove"], 1, "  [ERROR] Invalid target: foo\n"),
        ([KEY], 1, "  [ERROR] Invalid target: foo\n"),
    ],
    ids=["remove-json", "remove", "interactive"],
)
def test_an_unknown_target_is_told_as_each_mode_tells_failures(home, dart, args, exit_code, line):
    code_, out, err = setup(home, *args, dart=dart, VELQUIN_TARGET="foo")
    assert code_ == exit_code and (out if "--json" in args else err) == line


def test_interactive_registration_into_a_folder_says_the_error(home, dart):
    path = odd_path(home, "folder")
    code_, out, err = setup(home, KEY, "--target", "claude-code", dart=dart)
    assert code_ == 3 and err.endswith(f"  [ERROR] [Errno 22] not a regular file: '{path}'\n")
    assert path.is_dir()


EARLIER = '{\n    "other": 1,\n    "mcpServers": {"velquin": {"command": "old"}}\n}'


@pytest.mark.parametrize(
    "target, args",
    [
        ("claude-code", [KEY, "--json"]),
        ("claude-code", ["--remove", "--json"]),
        ("codex", [KEY, "--json"]),
    ],
    ids=["json", "remove", "toml"],
)
def test_a_link_at_the_backup_path_is_replaced_not_followed(home, dart, target, args):
    path = code(home) if target == "claude-code" else codex(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    earlier = EARLIER if target == "claude-code" else '[mcp_servers.velquin]\ncommand = "old"\n'
    path.write_text(earlier)
    victim = home / "notes.txt"
    victim.write_text("not a configuration")
    victim.chmod(0o644)
    backup = fakes.backup_of(path)
    backup.symlink_to(victim)
    code_, out, err = setup(home, *args, "--target", target, dart=dart)
    assert (code_, err) == (0, "") and json_line(out)
    assert victim.read_text() == "not a configuration"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert not backup.is_symlink() and backup.is_file()
    assert backup.read_text() == earlier and stat.S_IMODE(backup.stat().st_mode) == 0o600


def test_interactive_mode_without_a_terminal(home, dart):
    """Hidden input needs a terminal: the prompt warns and reads the line as it is."""
    code_, out, err = setup(home, "--target", "claude-code", dart=dart, stdin=KEY + "\n")
    assert code_ == 0
    assert "  [WARN] echo 끄기 실패 — 입력값이 화면에 보일 수 있어요." in out
    assert "  [OK] 검증 성공 — 삼성전자" in out and fakes.stored_key(home) == KEY
    code_, out, err = setup(home, "--target", "claude-code", dart=dart)
    assert code_ == 0 and "  [OK] 검증 성공 — 삼성전자" in out and "DART_API_KEY: " not in out  # reused
    (home / "data" / "python_keyring" / "keyring_pass.cfg").unlink()
    code_, out, err = setup(home, "--target", "claude-code", dart=dart)
    assert code_ == 1 and err == "입력이 취소되었어요.\n"


def stamped(path, stamp="20240101T000000Z"):
    """A name setup gives the copy of a file that did not parse."""
    return path.with_name(f"{path.name}.backup.{stamp}")


def broken(registered, target):
    """A client's file as a crash or a hand edit leaves it: cut short, or a header not closed."""
    return registered + b"\n[x\n" if target == "codex" else registered[:-1]


def as_it_was(path):
    return path.read_bytes(), os.stat(path).st_mtime_ns, stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("mode", [[], ["--non-interactive"]], ids=["interactive", "non-interactive"])
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_a_move_to_the_keychain_sweeps_the_older_copies(home, dart, target, mode):
    """Registered in plain text, the file then broken and registered in plain text again (a
    stamped copy keeps the broken file), then moved to the keychain: every copy beside the file
    is the file it copied with only the key masked, owner-only, and no file under the home holds
    the key. An older copy without a key and a file of the user's own beside it are left exactly
    as they were (bytes, time, mode)."""
    path = config_of(home, target)
    plaintext = ["--plaintext", "--target", target]
    assert setup(home, KEY, *mode, *plaintext, dart=dart, backend=NO_KEYCHAIN)[0] == 0
    path.write_bytes(broken(path.read_bytes(), target))
    older = stamped(path, "20200101T000000Z")
    older.write_text(RESET[target])
    mine = path.with_name(path.name + ".backup.mine")
    mine.write_text(BROKEN[target])
    for other in (older, mine):
        other.chmod(0o640)
        os.utime(other, ns=(1_600_000_000_000_000_000,) * 2)
    untouched = {p: as_it_was(p) for p in (older, mine)}
    assert setup(home, KEY, *mode, *plaintext, dart=dart, backend=NO_KEYCHAIN)[0] == 0
    copies = {p: p.read_bytes() for p in fakes.copies_of(path) if p not in untouched}
    assert len(copies) == 2 and all(KEY.encode() in data for data in copies.values())  # the backup, the stamped copy

    registered = path.read_bytes()

    code_, out, err = setup(home, KEY, *mode, "--target", target, dart=dart)
    assert code_ == 0 and fakes.stored_key(home) == KEY
    assert files_showing_key(home, KEY) == []
    expected = {p: fakes.with_keys_masked(data, KEY) for p, data in copies.items()}
    expected[fakes.backup_of(path)] = fakes.with_keys_masked(registered, KEY)  # this run's backup
    now = {p: p.read_bytes() for p in fakes.copies_of(path) if p not in untouched}
    assert now == expected and owner_only(now)
    assert {p: as_it_was(p) for p in untouched} == untouched


# velquin's entry handing the key over under another name, in any letter case (json entry,
# TOML table lines), {k} for the key.
OTHER_NAMES = {
    "env-name-in-small-letters": ({"command": "x", "env": {"dart_api_key": "{k}", "OTHER": "1"}},
                                  'command = "x"\nenv = { dart_api_key = "{k}", OTHER = "1" }\n'),
    "member": ({"command": "x", "Dart_Api_Key": "{k}"}, 'command = "x"\nDart_Api_Key = "{k}"\n'),
    "option-joined": ({"command": "x", "args": ["--api-key={k}"]}, 'command = "x"\nargs = ["--api-key={k}"]\n'),
    "option-apart-in-capitals": ({"command": "x", "args": ["--api-key", "{K}"]},
                                 "command = 'x'\nargs = [\n  '--api-key',\n  '{K}',\n]\n"),
    "option-and-env": ({"command": "x", "args": ["--api-key={k}"], "env": {"DART_API_KEY": "{k}"}},
                       'command = "x"\nargs = ["--api-key={k}"]\nenv = { DART_API_KEY = "{k}" }\n'),
}


def with_entry(target, form, forms=OTHER_NAMES):
    """A client's file holding another server and velquin's entry in `form`, the key in it."""
    entry, table = forms[form]
    if target == "codex":
        text = f'[mcp_servers.other]\ncommand = "o"\n\n[mcp_servers.velquin]\n{table}'
    else:
        text = json.dumps({"mcpServers": {"other": {"command": "o"}, "velquin": entry}}, indent=2)
    return text.replace("{k}", KEY).replace("{K}", KEY.upper()).encode()


@pytest.mark.parametrize("action", ["interactive", "non-interactive", "remove"])
@pytest.mark.parametrize("form", list(OTHER_NAMES))
@pytest.mark.parametrize("target", ["claude-code", "codex"])
def test_a_key_under_another_name_leaves_no_copy(home, dart, target, form, action):
    """velquin's entry hands the key over under a name in other letters or as its --api-key
    argument; registered to the keychain, or removed: the entry no longer holds it, the backup
    is the file as it was with the key masked wherever it stands, in any letter case, and no
    file under the home holds the key; the other server keeps its entry."""
    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    before = with_entry(target, form)
    path.write_bytes(before)
    if action == "remove":
        code_, out, _ = setup(home, "--remove", "--json", "--target", target)
        assert code_ == 0 and json_line(out)["removed"][0]["removed"] is True
    else:
        mode = ["--non-interactive"] if action == "non-interactive" else []
        assert setup(home, KEY, *mode, "--target", target, dart=dart)[0] == 0
        assert fakes.stored_key(home) == KEY
    assert files_showing_key(home, KEY) == []
    backup = fakes.backup_of(path)
    assert backup.read_bytes() == fakes.with_keys_masked(before, KEY) and owner_only([backup])
    servers = (tomllib.loads(path.read_text())["mcp_servers"] if target == "codex"
               else json.loads(path.read_text())["mcpServers"])
    assert servers["other"] == {"command": "o"}


# velquin's entry handing the key over under a name setup does not know (json entry, TOML table
# lines), {k} for the key.
NAMES_OF_ITS_OWN = {
    "option-of-its-own": ({"command": "x", "args": ["--key", "{k}"]}, 'command = "x"\nargs = ["--key", "{k}"]\n'),
    "variable-of-its-own": ({"command": "x", "env": {"MY_TOKEN": "{K}"}}, 'command = "x"\nenv = { MY_TOKEN = "{K}" }\n'),
}


@pytest.mark.parametrize("mode", [[], ["--non-interactive"]], ids=["interactive", "non-interactive"])
@pytest.mark.parametrize("form", list(NAMES_OF_ITS_OWN))
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_the_key_registered_leaves_no_copy_under_a_name_of_its_own(home, dart, target, form, mode):
    """velquin's entry hands the key over under a name setup does not know, and that key is
    registered to the keychain: the entry no longer holds it, and the backup is the file as it
    was with the key masked wherever it stands, in any letter case. Where the interactive JSON
    writer keeps the entry's other variables, the file keeps the key, and so does its backup."""
    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    before = with_entry(target, form, NAMES_OF_ITS_OWN)
    path.write_bytes(before)
    assert setup(home, KEY, *mode, "--target", target, dart=dart)[0] == 0
    assert fakes.stored_key(home) == KEY
    backup = fakes.backup_of(path)
    if not mode and target != "codex" and form == "variable-of-its-own":
        assert backup.read_bytes() == before
        assert files_showing_key(home, KEY) == [str(p.relative_to(home)) for p in (path, backup)]
    else:
        assert backup.read_bytes() == fakes.with_keys_masked(before, KEY) and owner_only([backup])
        assert files_showing_key(home, KEY) == []


# velquin's entry holding the key with blanks pasted around it (json members, TOML line), {k} for
# the key and {m} for its mask; the file holds the key elsewhere too, in another server's arguments.
PASTED = {
    "member": ('"env": {"DART_API_KEY": "{k} "}', '"env": {"DART_API_KEY": "{m}"}',
               'env = { DART_API_KEY = "{k} " }', 'env = { DART_API_KEY = "{m}" }'),
    "option-apart": ('"args": ["--api-key", " {k} "]', '"args": ["--api-key", " {m} "]',
                     'args = ["--api-key", " {k} "]', 'args = ["--api-key", " {m} "]'),
}


@pytest.mark.parametrize("form", list(PASTED))
@pytest.mark.parametrize("target", ["claude-desktop", "claude-code", "codex"])
def test_remove_masks_a_key_pasted_with_blanks_wherever_it_stands(home, target, form):
    """The key of velquin's entry, blanks around it, is the same key where it stands without
    them: after a removal the backup shows it masked there too."""
    json_entry, json_masked, toml_entry, toml_masked = PASTED[form]
    if target == "codex":
        text = '[mcp_servers.other]\ncommand = "o"\nargs = ["{k}"]\n\n[mcp_servers.velquin]\ncommand = "x"\n%s\n'
        entry, masked = toml_entry, toml_masked
    else:
        text = '{"mcpServers": {"other": {"command": "o", "args": ["{k}"]}, "velquin": {"command": "x", %s}}}'
        entry, masked = json_entry, json_masked

    def filled(member, key):
        return (text % member).replace("{k}", key).replace("{m}", profile.mask_tail(KEY)).encode()

    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(filled(entry, KEY))
    code_, out, _ = setup(home, "--remove", "--json", "--target", target)
    assert code_ == 0 and json_line(out)["removed"][0]["removed"] is True
    assert fakes.backup_of(path).read_bytes() == filled(masked, profile.mask_tail(KEY))


def scanned(n, i):
    return f"scan{n}-{i:02d}-key-0123456789abcdef"


def twenty_keys(n):
    """A copy of a file that did not parse holding twenty keys, the first also elsewhere."""
    tables = "".join(f'[s{i}]\nDART_API_KEY = "{scanned(n, i)}"\n' for i in range(20))
    return f'{tables}[t]\nargs = ["{scanned(n, 0)}"]\n[x\n', [scanned(n, i) for i in range(20)]


# Copies beside the file (suffix after ".backup", text) with the keys in them, and whether
# the keychain holds KEY (the key in use).
COPIES = {
    "twenty-keys-in-each-of-two": ("codex", [(".20240101T000000Z", *twenty_keys(1)),
                                             (".20240102T000000Z", *twenty_keys(2))], False),
    "name-in-small-letters": ("claude-code", [(".20240101T000000Z", '{"mcpServers": {"velquin": {"env": {'
                                               '"dart_api_key": "%s"}}, "note": "%s"},' % (KEY, KEY.upper()),
                                               [KEY])], False),
    "option-apart": ("codex", [(".20240101T000000Z", "[mcp_servers.velquin\nargs = ['--api-key',\n  '%s']\n" % KEY,
                                [KEY])], False),
    "option-joined": ("claude-desktop", [(".20240101T000000Z", '{"args": ["--API-KEY=%s"]},' % KEY, [KEY])], False),
    "key-in-use": ("claude-code", [("", '{"history": ["setup %s"]}' % KEY.upper(), [KEY])], True),
}


@pytest.mark.parametrize("case", COPIES)
def test_remove_searches_each_copy_for_its_keys(home, case):
    """The client's file is gone; the copies beside it hold keys under other names, in other
    letters, as an argument, or the key in use where no name tells it: after a removal each copy
    is as it was with every key masked wherever it stands, in any letter case, owner-only, and
    no file under the home but the keychain's store holds a key. Each copy is searched for its
    own keys, whatever the others hold."""
    target, copies, in_use = COPIES[case]
    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    if in_use:
        fakes.store_key(home, KEY)
    planted = {}
    for suffix, text, keys in copies:
        copy = path.with_name(path.name + ".backup" + suffix)
        copy.write_text(text)
        planted[copy] = (text.encode(), keys)
    code_, out, _ = setup(home, "--remove", "--json", "--target", target)
    assert code_ == 0 and json_line(out)["removed"][0]["removed"] is False
    for copy, (before, keys) in planted.items():
        assert copy.read_bytes() == fakes.with_keys_masked(before, *keys) and owner_only([copy])
        assert all(files_showing_key(home, key) == [] for key in keys)
    assert not path.exists() and fakes.copies_of(path) == sorted(planted)


@pytest.mark.parametrize("target, client", [("claude-code", '{"mcpServers": ["not", "an", "object"]}'),
                                            ("codex", "read-only")])
def test_a_failed_removal_still_sweeps_the_copies(home, target, client):
    """Guard: a removal that fails (a server table that is not one, a read-only file) leaves the
    client's file as it was and still masks the key in the copies beside it."""
    path = config_of(home, target)
    path.parent.mkdir(parents=True, exist_ok=True)
    copy = stamped(path)
    copy.write_text(UNPARSABLE[target] % KEY)
    if client == "read-only":
        path.write_text('[mcp_servers.velquin]\ncommand = "x"\n')
        path.chmod(0o444)
    else:
        path.write_text(client)
    before = path.read_bytes()
    code_, out, _ = setup(home, "--remove", "--json", "--target", target)
    assert code_ == 1 and json_line(out)["ok"] is False
    assert path.read_bytes() == before
    assert copy.read_bytes() == (UNPARSABLE[target] % profile.mask_tail(KEY)).encode() and owner_only([copy])
    assert files_showing_key(home, KEY) == []


@pytest.mark.parametrize("action", ["move", "remove"])
@pytest.mark.parametrize("name", [".backup", ".backup.20240101T000000Z"])
@pytest.mark.parametrize("target", ["claude-desktop", "codex"])
def test_a_link_at_a_copy_s_name_is_never_followed(home, dart, tmp_path, target, name, action):
    """Guard: a link at the name of a copy, to a file outside the home that holds the key, is
    neither read nor written through by a move to the keychain or a removal: the file it points
    to keeps its bytes and mode, and no file under the home holds the key."""
    path = config_of(home, target)
    if action == "move":
        assert setup(home, KEY, "--non-interactive", "--plaintext", "--target", target, dart=dart,
                     backend=NO_KEYCHAIN)[0] == 0
    path.parent.mkdir(parents=True, exist_ok=True)
    outside = tmp_path / "outside.txt"
    outside.write_text(UNPARSABLE[target] % KEY)
    outside.chmod(0o644)
    link = path.with_name(path.name + name)
    link.symlink_to(outside)
    if action == "move":
        assert setup(home, KEY, "--non-interactive", "--target", target, dart=dart)[0] == 0
    else:
        assert setup(home, "--remove", "--json", "--target", target)[0] == 0
    assert outside.read_text() == UNPARSABLE[target] % KEY and stat.S_IMODE(outside.stat().st_mode) == 0o644
    assert files_showing_key(home, KEY) == []
    assert link.is_symlink() is (name != ".backup" or action == "remove")
