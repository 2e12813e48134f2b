"""The interactive key road and registration in process: validation outcomes
(the key masked in failure lines), storage in the keychain or in plaintext,
the plaintext decision, and the per-target registration with its lines."""
import asyncio
import json
import os
import sys

import httpx
import pytest

from support import linkup as fakes

import velquin._keyring as keyring_helper
import velquin.diagnostics as diagnostics
import velquin.linkup as linkup

KEY = "key-road-test-0123456789abcdefghij"
OLD = "old-stored-key-0123456789abcdefgh"


@pytest.fixture
def home(tmp_path, monkeypatch):
    return fakes.live_in(monkeypatch, fakes.home_with_command(tmp_path))


def answering(outcome):
    async def check(key):
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    return check


URL = f"https://opendart.fss.or.kr/api/company.json?crtfc_key={KEY}&corp_code=00126380"


@pytest.mark.parametrize(
    "outcome, expected",
    [
        (("000", {"corp_name": "삼성전자"}), (True, "검증 성공 — 삼성전자")),
        (("000", {}), (True, "검증 성공 — (unknown)")),
        (("013", {"corp_name": "x"}), (True, "검증 성공 (조회 결과 없음)")),
        (("010", {}), (False, "DART 응답 [010]: 알 수 없는 오류")),
        (("020", {"message": "요청 제한을 초과하였습니다."}), (False, "DART 응답 [020]: 요청 제한을 초과하였습니다.")),
        (httpx.ConnectError(f"All connection attempts failed for {URL}"),
         (False, "네트워크 오류: ConnectError: All connection attempts failed for "
                 "https://opendart.fss.or.kr/api/company.json?crtfc_key=***&corp_code=00126380")),
        (httpx.ReadTimeout(f"timed out, key {KEY}"), (False, "네트워크 오류: ReadTimeout: timed out, key ***")),
        (ValueError(f"odd reply for {KEY}"), (False, "오류: ValueError: odd reply for ***")),
    ],
)
def test_validation_outcomes(monkeypatch, outcome, expected):
    monkeypatch.setattr(diagnostics, "check_dart_key_online", answering(outcome))
    assert linkup.validate_key(KEY) == expected


def test_a_real_http_failure_line_shows_no_key(monkeypatch):
    server = fakes.DartServer()
    try:
        server.replies[KEY] = (500, {})
        monkeypatch.setenv("VELQUIN_DART_BASE", server.base)
        ok, message = linkup.validate_key(KEY)
    finally:
        server.close()
    assert not ok and message.startswith("네트워크 오류: HTTPStatusError: ") and "500" in message
    assert KEY not in message


def test_interruptions_pass_through_validation(monkeypatch):
    monkeypatch.setattr(diagnostics, "check_dart_key_online", answering(asyncio.CancelledError()))
    with pytest.raises(asyncio.CancelledError):
        linkup.validate_key(KEY)


def test_store_in_plaintext_leaves_the_keychain_to_the_caller(keychain, capsys):
    keychain.set_password("velquin", "DART_API_KEY", OLD)
    given = {"A": "1"}
    assert linkup._store_api_key(KEY, plaintext=True, env_for_entry=given) == {"A": "1", "DART_API_KEY": KEY}
    assert given == {"A": "1"}
    assert keychain.get_password("velquin", "DART_API_KEY") == OLD
    assert capsys.readouterr().out == "  [WARN] PLAINTEXT mode — DART_API_KEY is stored unencrypted in JSON config\n"


@pytest.mark.parametrize(
    "env, result, migrated",
    [
        ({"DART_API_KEY": OLD, "OTHER": "1"}, {"OTHER": "1"}, True),
        ({"DART_API_KEY": OLD}, None, True),
        ({}, None, False),
    ],
)
def test_store_in_the_keychain(keychain, capsys, env, result, migrated):
    assert linkup._store_api_key(KEY, plaintext=False, env_for_entry=env) == result
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "  [OK] Stored in OS keychain (PlaintextKeyring)"
    assert ("  [OK] Migrated: removed plaintext DART_API_KEY from JSON config" in lines) is migrated


def test_store_in_an_unusable_keychain_ends_the_command(broken_keychain, capsys):
    with pytest.raises(SystemExit) as info:
        linkup._store_api_key(KEY, plaintext=False, env_for_entry={})
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("  [ERROR] 이 환경에서는 OS 키체인을 사용할 수 없습니다") and "--plaintext" in err


@pytest.mark.parametrize(
    "platform, env, flag, responsive, expected, lines",
    [
        ("linux", {}, True, False, True, []),
        ("linux", {"VELQUIN_NO_PLAINTEXT": "1"}, False, False, False, []),
        ("darwin", {}, False, False, False, []),
        ("win32", {}, False, False, False, []),
        ("linux", {}, False, True, False,
         ["", "  Probing OS keychain (Linux Secret Service)...",
          "  [OK] Keychain responsive — using OS keychain mode"]),
        ("linux", {}, False, False, False,
         ["", "  Probing OS keychain (Linux Secret Service)...",
          "  [WARN] OS 키체인이 응답하지 않아요 (헤드리스 SSH/RaspberryPi 등에서 흔함).",
          "         동의 없이 평문 저장으로 자동 전환하지 않아요 — 아래에서 직접 결정하세요.",
          "  [INFO] 평문 저장에 동의하지 않아 키체인 저장을 그대로 시도해요.",
          "         (실패하면 명시적으로 --plaintext 를 붙여 재실행하라는 안내가 나와요)"]),
    ],
    ids=["flag", "no-plaintext", "macos", "windows", "responsive", "unresponsive-no-terminal"],
)
def test_plaintext_decision(home, monkeypatch, capsys, platform, env, flag, responsive, expected, lines):
    probes = []
    monkeypatch.setattr(sys, "platform", platform)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(keyring_helper, "is_responsive", lambda *a: probes.append(a) or responsive)
    monkeypatch.setattr(sys, "stdin", None)  # not a terminal: nothing is asked
    assert linkup._decide_plaintext_mode(flag) is expected
    assert capsys.readouterr().out.splitlines() == lines
    assert len(probes) == (1 if lines else 0)


# ------------------------------------------------------------------ registration


def desktop(home):
    return home / ".config" / "Claude" / "claude_desktop_config.json"


def test_configure_refuses_unknown_targets(home, keychain):
    with pytest.raises(ValueError) as info:
        linkup.configure(KEY, plaintext=False, targets=["codex", "x"])
    assert str(info.value) == "Unknown target(s): ['x']. Valid: ['claude-desktop', 'claude-code', 'codex']"
    assert keychain.get_password("velquin", "DART_API_KEY") is None and not list(home.rglob("*.toml"))


def test_configure_defaults_to_claude_desktop(home, keychain, capsys):
    linkup.configure(KEY, plaintext=False)
    assert capsys.readouterr().out.splitlines() == [
        "",
        "  → Claude Desktop",
        "  [OK] Stored in OS keychain (PlaintextKeyring)",
        "  [OK] Config updated (key: velquin)",
        f"  Path:    {desktop(home)}",
        f"  Command: {home / '.local' / 'bin' / 'velquin'}",
        "  Env:     (none — DART_API_KEY in keychain)",
    ]
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY


@pytest.mark.parametrize("plaintext", [False, True])
def test_a_later_json_target_keeps_the_entry_s_other_variables(home, keychain, capsys, plaintext):
    code = home / ".claude.json"
    code.write_text(json.dumps({"mcpServers": {
        "ledgerbridge": {"command": "lb"},
        "velquin": {"command": "old", "extra": 1, "env": {"DART_API_KEY": OLD, "OTHER": "1"}},
        "other": {"command": "o"}}}))
    linkup.configure(KEY, plaintext=plaintext, targets=["codex", "claude-code"])
    out = capsys.readouterr().out.splitlines()
    servers = json.loads(code.read_text())["mcpServers"]
    assert list(servers) == ["velquin", "other"]
    assert "  [OK] Removed legacy entry: ledgerbridge" in out
    if plaintext:
        assert servers["velquin"]["env"] == {"DART_API_KEY": KEY, "OTHER": "1"}
        assert f"  Env:     DART_API_KEY=***{KEY[-4:]} (plaintext)" in out
    else:
        assert servers["velquin"] == {"command": str(home / ".local" / "bin" / "velquin"), "env": {"OTHER": "1"}}
        assert "  Env:     ['OTHER'] (no DART_API_KEY — keychain)" in out
        # The key was stored once, with the first target (Codex), before its arrow line.
        assert out.index("  [OK] Stored in OS keychain (PlaintextKeyring)") < out.index("  → Codex CLI")
        assert out.count("  [OK] Stored in OS keychain (PlaintextKeyring)") == 1


@pytest.mark.parametrize(
    "command, warning",
    [("/nonexistent/ghost", "  [WARN] Recorded command file does not exist: /nonexistent/ghost"),
     ("ghost-cmd", "  [WARN] 'ghost-cmd' not found in PATH.")],
)
def test_command_warnings(home, keychain, capsys, monkeypatch, command, warning):
    monkeypatch.setattr(linkup, "resolve_server_entry", lambda preferred="velquin": {"command": command})
    linkup.configure(KEY, plaintext=False, targets=["claude-code"])
    assert capsys.readouterr().out.splitlines()[-1] == warning


def test_the_keychain_copy_goes_only_after_the_plaintext_write(home, keychain, capsys):
    keychain.set_password("velquin", "DART_API_KEY", OLD)
    desktop(home).parent.mkdir(parents=True)
    desktop(home).write_text("{}")
    desktop(home).chmod(0o444)
    with pytest.raises(PermissionError):
        linkup.configure(KEY, plaintext=True, targets=["claude-desktop"])
    assert keychain.get_password("velquin", "DART_API_KEY") == OLD
    assert desktop(home).read_text() == "{}"

    desktop(home).chmod(0o644)
    capsys.readouterr()
    linkup.configure(KEY, plaintext=True, targets=["claude-desktop"])
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "  [OK] Removed previous keyring entry (plaintext mode chosen)"
    assert keychain.get_password("velquin", "DART_API_KEY") is None
    assert os.stat(desktop(home)).st_mode & 0o777 == 0o600


def test_an_unusable_keychain_stops_before_the_first_file(home, broken_keychain):
    desktop(home).parent.mkdir(parents=True)
    desktop(home).write_text('{"mcpServers": {}}')
    with pytest.raises(SystemExit) as info:
        linkup.configure(KEY, plaintext=False, targets=["claude-desktop", "codex"])
    assert info.value.code == 2
    assert desktop(home).read_text() == '{"mcpServers": {}}'
    assert not (home / ".codex").exists()
