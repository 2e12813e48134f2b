"""The quiet registration (JSON and non-interactive modes) in process: the key
checked against a fake DART server on 127.0.0.1, a file-backed keyring as the
keychain, real configuration files in a temporary home."""
import json
import os
import tomllib

import httpx
import pytest

from support import linkup as fakes

import velquin._faultkind as faultkind
import velquin._profile as profile
import velquin.diagnostics as diagnostics
import velquin.linkup as linkup

KEY = "setup-test-key-0123456789abcdefgh"
ALL = ["claude-desktop", "claude-code", "codex"]


@pytest.fixture
def dart(monkeypatch):
    server = fakes.DartServer()
    monkeypatch.setenv("VELQUIN_DART_BASE", server.base)
    yield server
    server.close()


@pytest.fixture
def home(tmp_path, monkeypatch):
    return fakes.live_in(monkeypatch, fakes.home_with_command(tmp_path))


def paths(home):
    return [linkup.TARGETS[t][0]() for t in ALL]


def entries(home):
    """Our entry in each client file (None where the file is missing)."""
    desktop, code, codex = paths(home)
    out = []
    for path in (desktop, code):
        out.append(json.loads(path.read_text())["mcpServers"]["velquin"] if path.exists() else None)
    out.append(tomllib.loads(codex.read_text())["mcp_servers"]["velquin"] if codex.exists() else None)
    return out


def run(key=KEY, targets=ALL, consent=False):
    return linkup.run_setup_noninteractive(api_key=key, targets=targets, plaintext_consent=consent)


REFUSALS = [
    ("020", "", "DART_API_RATE_LIMITED",
     "DART 요청 한도에 걸렸어요(응답 020). 인증키는 정상일 수 있어요. 잠시 후 다시 입력해 주세요."),
    ("021", "x", "DART_API_RATE_LIMITED",
     "DART 요청 한도에 걸렸어요(응답 021). 인증키는 정상일 수 있어요. 잠시 후 다시 입력해 주세요."),
    ("800", "", "DART_NETWORK_UNREACHABLE",
     "DART 서비스 점검이나 일시 장애로 보여요(응답 800). 인증키 문제는 아니에요. 잠시 후 다시 입력해 주세요."),
    ("900", "", "DART_NETWORK_UNREACHABLE",
     "DART 서비스 점검이나 일시 장애로 보여요(응답 900). 인증키 문제는 아니에요. 잠시 후 다시 입력해 주세요."),
    ("012", "", "DART_API_KEY_INVALID",
     "DART가 이 컴퓨터의 IP 접속을 막았어요(응답 012). 인증키가 틀렸다는 뜻은 아니에요. 상단 [지원 문의]를 눌러 주세요."),
    ("010", "등록되지 않은 인증키입니다...", "DART_API_KEY_INVALID",
     "DART가 인증키를 거부했어요(응답 010: 등록되지 않은 인증키입니다). DART에서 받은 인증키를 그대로 다시 입력해 주세요."),
    ("", None, "DART_API_KEY_INVALID",
     "DART가 인증키를 거부했어요(응답 : 알 수 없는 오류). DART에서 받은 인증키를 그대로 다시 입력해 주세요."),
]


@pytest.mark.parametrize("status, message, code, text", REFUSALS)
def test_refusals_raise_before_any_effect(home, keychain, dart, status, message, code, text):
    reply = {"status": status}
    if message is not None:
        reply["message"] = message
    dart.replies[KEY] = (200, reply)
    with pytest.raises(linkup.SetupError) as info:
        run("  " + KEY + "\n")
    assert (info.value.error_code, info.value.message, str(info.value)) == (code, text, text)
    assert dart.keys == [KEY]  # stripped, asked once
    assert keychain.get_password("velquin", "DART_API_KEY") is None
    assert entries(home) == [None, None, None]


@pytest.mark.parametrize("status", ["000", "013"])
def test_an_accepted_key_is_stored_and_every_target_written(home, keychain, dart, status):
    dart.accept(KEY, status=status)
    targets = list(ALL)
    record = run(" " + KEY + " ", targets=targets)
    assert record["targets"] is not targets
    assert record == {"api_key_saved": True, "storage": "os-keychain", "targets": ALL,
                      "key_tail_masked": profile.mask_tail(KEY), "validated_online": True}
    assert list(record) == ["api_key_saved", "storage", "targets", "key_tail_masked", "validated_online"]
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY
    command = str(home / ".local" / "bin" / "velquin")
    assert entries(home) == [{"command": command}, {"command": command},
                             {"command": command, "default_tools_approval_mode": "auto"}]


def test_no_key_registers_without_one_and_asks_nothing(home, keychain, dart):
    targets = list(ALL)
    record = run("   ", targets=targets)
    assert record["targets"] is not targets
    assert record == {"ok": True, "api_key_saved": False, "storage": None, "targets": ALL,
                      "key_tail_masked": None, "validated_online": False,
                      "message": "MCP 등록을 마쳤어요. DART API 키는 아직 등록되지 않았어요."}
    assert dart.keys == []
    assert all("env" not in e for e in entries(home))


def test_no_key_keeps_a_plaintext_key_already_in_the_entries(home, keychain, dart):
    """Registering without a key must not drop a key the entries hold in plaintext."""
    desktop, code, codex = paths(home)
    for path in paths(home):
        linkup._write_config_entry(path, api_key="kept-plain-key-0123456789", command="velquin", plaintext=True)
    for path in paths(home):
        os.chmod(path, 0o644)
    run(None)
    assert [e.get("env") for e in entries(home)] == [{"DART_API_KEY": "kept-plain-key-0123456789"}] * 3
    assert all(os.stat(p).st_mode & 0o777 == 0o600 for p in paths(home))
    assert dart.keys == []


@pytest.mark.parametrize("ours", [None, "own-plain-key-0123456789"])
def test_no_key_keeps_a_plaintext_key_of_a_legacy_entry(home, keychain, dart, ours):
    """The legacy entry is removed: its plaintext key moves to our entry, unless ours holds one."""
    legacy = "legacy-plain-key-0123456789"
    desktop, code, codex = paths(home)
    for path in (desktop, code):
        path.parent.mkdir(parents=True, exist_ok=True)
        servers = {"ledgerbridge": {"command": "old", "env": {"DART_API_KEY": legacy}}}
        if ours:
            servers["velquin"] = {"command": "velquin", "env": {"DART_API_KEY": ours}}
        path.write_text(json.dumps({"mcpServers": servers}))
    codex.parent.mkdir(parents=True, exist_ok=True)
    text = '[mcp_servers.ledgerbridge]\ncommand = "old"\n\n[mcp_servers.ledgerbridge.env]\nDART_API_KEY = "%s"\n' % legacy
    if ours:
        text += '\n[mcp_servers.velquin]\ncommand = "velquin"\n\n[mcp_servers.velquin.env]\nDART_API_KEY = "%s"\n' % ours
    codex.write_text(text)
    run(None)
    assert [e.get("env") for e in entries(home)] == [{"DART_API_KEY": ours or legacy}] * 3
    assert "ledgerbridge" not in codex.read_text() and all("ledgerbridge" not in p.read_text() for p in (desktop, code))
    assert dart.keys == []


def test_a_key_from_the_keychain_is_checked_and_stored_again(home, keychain, dart):
    keychain.set_password("ledgerbridge-server", "DART_API_KEY", KEY)
    dart.accept(KEY)
    record = run("", targets=["claude-code"])
    assert record["validated_online"] and record["targets"] == ["claude-code"]
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY
    assert keychain.get_password("ledgerbridge-server", "DART_API_KEY") == KEY


def test_working_keychain_takes_the_key_out_of_the_entries(home, keychain, dart):
    desktop = paths(home)[0]
    desktop.parent.mkdir(parents=True)
    desktop.write_text(json.dumps({"mcpServers": {"velquin": {"command": "x", "env": {
        "DART_API_KEY": "old-plain-key-0123456789", "OTHER": "1"}}}}))
    dart.accept(KEY)
    run(KEY, targets=["claude-desktop"])
    assert entries(home)[0] == {"command": str(home / ".local" / "bin" / "velquin")}


def test_unusable_keychain(home, broken_keychain, dart):
    dart.accept(KEY)
    with pytest.raises(linkup.SetupError) as info:
        run(KEY)
    assert info.value.error_code == "DART_API_KEY_STORAGE_FAILED"
    assert info.value.message == "이 컴퓨터의 키 저장소를 사용할 수 없어요. 상단 [지원 문의]를 눌러 주세요."
    assert entries(home) == [None, None, None]

    record = run(KEY, consent=True)
    assert record["storage"] == "plaintext-config"
    desktop, code, codex = entries(home)
    assert desktop["env"] == code["env"] == codex["env"] == {"DART_API_KEY": KEY}
    assert all(os.stat(p).st_mode & 0o777 == 0o600 for p in paths(home))


def test_check_failures(home, keychain, monkeypatch):
    async def slow(key):
        raise httpx.ReadTimeout("timed out")

    monkeypatch.setattr(diagnostics, "check_dart_key_online", slow)
    with pytest.raises(linkup.SetupError) as info:
        run(KEY)
    assert (info.value.error_code, info.value.message) == (
        "DART_NETWORK_UNREACHABLE", "DART 응답이 늦어서 인증키를 확인하지 못했어요. 잠시 후 다시 입력해 주세요.")
    monkeypatch.undo()

    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("VELQUIN_DART_BASE", fakes.closed_port_base())
    with pytest.raises(linkup.SetupError) as info:
        run(KEY)
    hint = faultkind.action_for("connect", "Velquin")
    assert (info.value.error_code, info.value.message) == (
        "DART_NETWORK_UNREACHABLE", "DART에 연결하지 못해서 인증키를 확인하지 못했어요. " + hint)
    assert entries(home) == [None, None, None]

    async def odd(key):
        raise LookupError("not an HTTP failure")

    monkeypatch.setattr(diagnostics, "check_dart_key_online", odd)
    with pytest.raises(LookupError):
        run(KEY)


def test_empty_targets_still_store_the_key(home, keychain, dart):
    dart.accept(KEY)
    assert run(KEY, targets=[])["targets"] == []
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY


def test_a_failing_second_target_leaves_the_first_written(home, keychain, dart):
    dart.accept(KEY)
    code = paths(home)[1]
    code.write_text("{}")
    code.chmod(0o444)
    with pytest.raises(PermissionError):
        run(KEY, targets=["claude-desktop", "claude-code", "codex"])
    desktop, _, codex = paths(home)
    assert "velquin" in json.loads(desktop.read_text())["mcpServers"]
    assert code.read_text() == "{}" and not codex.exists()
    assert keychain.get_password("velquin", "DART_API_KEY") == KEY
