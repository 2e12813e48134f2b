"""The interactive dialogue of `velquin-setup` on a pseudo-terminal: the hidden
key prompt, answers read line by line, end of input and Ctrl-C at each prompt,
the key checked against a fake DART server on 127.0.0.1 and a file-backed
keyring (or an unusable one) as the keychain."""
import json
import os
import signal
import stat
import time
import tomllib

import pytest

from support import linkup as fakes

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs a POSIX pseudo-terminal")

KEY = "pty-test-key-0123456789abcdefghij"
BAD = "bad-key-0123456789abcdefghijklm"
SLOW = "slow-key-0123456789abcdefghijkl"
FAIL_BACKEND = "keyring.backends.fail.Keyring"
CONSENT = "(y/N) ▸ "


@pytest.fixture(scope="module")
def dart():
    with fakes.DartServer() as server:
        server.accept(KEY, corp_name="삼성전자")
        server.replies[SLOW] = "hold"
        yield server


@pytest.fixture
def home(tmp_path):
    return fakes.cli_home(tmp_path)


def start(home, dart, *args, **env):
    return fakes.Terminal(args, fakes.cli_env(home, dart.base, **env))


def finish(term, uncaught=False):
    status = term.wait()
    text = term.text()
    assert ("Traceback (most recent call last):" in text) == uncaught
    assert KEY not in text  # never echoed, never printed
    return status, text


def code_config(home):
    return home / ".claude.json"


def untouched(home):
    """No configuration file was written and no temporary file was left."""
    written = [p for p in home.rglob("*") if p.is_file() and p.name not in ("velquin", "keyring_pass.cfg")]
    return written == []


def test_hidden_prompt_and_a_second_try(home, dart):
    term = start(home, dart, "--target", "claude-code")
    term.expect("  [OK] Keychain responsive — using OS keychain mode")
    term.expect("DART_API_KEY: ")
    term.send(BAD + "\r")
    term.expect("(attempt 1/3)")
    term.expect("  [ERROR] 키 검증 실패: DART 응답 [010]: 등록되지 않은 인증키입니다.")
    term.expect("DART_API_KEY: ")
    term.send(KEY + "\r")
    term.expect("(attempt 2/3)")
    term.expect("  [OK] 검증 성공 — 삼성전자")
    term.expect("  [OK] Stored in OS keychain (PlaintextKeyring)")
    status, text = finish(term)
    assert status == 0
    assert text.rstrip().endswith("Done! Claude Code 세션에서 자동 적용 — 새 세션부터 velquin 도구 사용 가능.")
    assert BAD not in text
    assert fakes.stored_key(home) == KEY
    assert json.loads(code_config(home).read_text())["mcpServers"]["velquin"] == {
        "command": str(home / ".local" / "bin" / "velquin")}


def test_three_refusals_end_the_command(home, dart):
    term = start(home, dart, "--target", "claude-code")
    for attempt in (1, 2, 3):
        term.expect("DART_API_KEY: ")
        term.send(f"{BAD}{attempt}\r")
        term.expect(f"(attempt {attempt}/3)")
    term.expect("  [ERROR] 3회 모두 실패. 종료해요.")
    assert finish(term)[0] == 2
    assert untouched(home)


@pytest.mark.parametrize(
    "answer, message",
    [("\x04", "입력이 취소되었어요."), ("\x03", "입력이 취소되었어요."), ("\r", "  [ERROR] DART API 키가 입력되지 않았어요.")],
    ids=["end-of-input", "ctrl-c", "empty"],
)
def test_ending_at_the_key_prompt(home, dart, answer, message):
    term = start(home, dart, "--target", "both")
    term.expect("DART_API_KEY: ")
    if answer == "\x03":
        term.interrupt(message)
    else:
        term.send(answer)
        term.expect(message)
    assert finish(term)[0] == 1
    assert untouched(home)


@pytest.mark.parametrize(
    "answer, consent",
    [(" Y \r", True), ("y\r", True), ("yes\r", False), ("\r", False), ("\x03", False), ("\x04", False)],
    ids=["Y-with-blanks", "y", "yes", "empty", "ctrl-c", "end-of-input"],
)
def test_unusable_keychain_offers_plaintext(home, dart, answer, consent):
    term = start(home, dart, "--target", "both", backend=FAIL_BACKEND)
    term.expect("  [WARN] OS 키체인이 응답하지 않아요 (헤드리스 SSH/RaspberryPi 등에서 흔함).")
    term.expect(CONSENT)
    if answer == "\x03":
        term.interrupt("  [INFO] 평문 저장에 동의하지 않아 키체인 저장을 그대로 시도해요.")
    else:
        term.send(answer)
    if consent:
        term.expect("  [OK] 평문 모드에 동의함 — config JSON 의 env 항목에 저장해요.")
        # Only a path whose file or folder exists gets the chmod hint: the home
        # folder does, Claude Desktop's folder does not.
        term.expect(f"         저장 후 파일 권한을 닫아 주세요: chmod 600 {code_config(home)}\r\n")
    elif answer != "\x03":
        term.expect("  [INFO] 평문 저장에 동의하지 않아 키체인 저장을 그대로 시도해요.")
    term.expect("DART_API_KEY: ")
    term.send(KEY + "\r")
    if consent:
        term.expect("  [WARN] PLAINTEXT mode — DART_API_KEY is stored unencrypted in JSON config")
        status, text = finish(term)
        assert status == 0 and "chmod 600 " + str(home / ".config") not in text
        entry = json.loads(code_config(home).read_text())["mcpServers"]["velquin"]
        assert entry["env"] == {"DART_API_KEY": KEY}
        assert stat.S_IMODE(code_config(home).stat().st_mode) == 0o600
    else:
        term.expect("  [ERROR] 이 환경에서는 OS 키체인을 사용할 수 없습니다")
        assert finish(term)[0] == 2
        assert untouched(home)


def test_no_plaintext_variable_skips_the_probe(home, dart):
    term = start(home, dart, "--target", "claude-code", backend=FAIL_BACKEND, VELQUIN_NO_PLAINTEXT="1")
    term.expect("DART_API_KEY: ")
    term.send(KEY + "\r")
    term.expect("velquin-setup --plaintext <KEY>")
    status, text = finish(term)
    assert status == 2 and "Probing" not in text
    assert untouched(home)


@pytest.mark.parametrize("stored, reused", [(KEY, True), (BAD, False)])
def test_a_stored_key_is_tried_first(home, dart, stored, reused):
    fakes.store_key(home, stored)
    term = start(home, dart, "--target", "claude-code")
    term.expect("  이미 등록된 DART API 키를 키체인에서 발견했어요 — 재입력 없이 재사용을 시도해요.")
    if reused:
        term.expect("  [OK] 검증 성공 — 삼성전자")
        status, text = finish(term)
        assert status == 0 and "DART_API_KEY: " not in text and "attempt" not in text
    else:
        term.expect("  [WARN] 저장된 키 검증 실패 — DART 응답 [010]: 등록되지 않은 인증키입니다.")
        term.expect("  새 키를 입력해 주세요.")
        term.expect("DART_API_KEY: ")
        term.send(KEY + "\r")
        term.expect("(attempt 1/3)")
        assert finish(term)[0] == 0
    assert fakes.stored_key(home) == KEY


def test_a_given_key_is_tried_once_and_hides_the_keychain(home, dart):
    fakes.store_key(home, KEY)
    term = start(home, dart, "--target", "claude-code", DART_API_KEY=f"  {BAD} ")
    term.expect("  [ERROR] 키 검증 실패: DART 응답 [010]")
    status, text = finish(term)
    assert status == 2
    assert "DART_API_KEY: " not in text and "이미 등록된" not in text
    assert untouched(home)

    fakes.store_key(home, BAD)
    term = start(home, dart, KEY, "--target", "claude-code")
    status, text = finish(term)
    assert status == 0 and "이미 등록된" not in text and "(attempt 1/3)" in text
    assert fakes.stored_key(home) == KEY  # the given key replaced the stored one


def test_ctrl_c_while_the_key_is_checked(home, dart):
    term = start(home, dart, "--target", "both")
    term.expect("DART_API_KEY: ")
    term.send(SLOW + "\r")
    term.expect("(attempt 1/3)")
    deadline = time.monotonic() + 30
    while SLOW not in dart.keys and time.monotonic() < deadline:
        time.sleep(0.01)
    term.send("\x03")
    # The interrupt is the interpreter's to report: a traceback, then the
    # process ends by the signal itself, as Python programs do.
    status, text = finish(term, uncaught=True)
    assert status == -signal.SIGINT
    assert text.rstrip().endswith("KeyboardInterrupt") and SLOW not in text
    assert untouched(home)


def test_plaintext_moves_the_key_out_of_the_keychain_after_the_write(home, dart):
    fakes.store_key(home, KEY)
    term = start(home, dart, "--plaintext", "--target", "codex")
    term.expect("  [OK] 검증 성공 — 삼성전자")
    status, text = finish(term)
    assert status == 0
    lines = text.splitlines()
    assert lines.index("  [OK] Removed previous keyring entry (plaintext mode chosen)") > lines.index(
        "  [OK] Config updated (key: velquin)")
    assert text.endswith("Env:     DART_API_KEY=***" + KEY[-4:] + " (plaintext)\r\n  [OK] Removed previous keyring "
                         "entry (plaintext mode chosen)\r\n\r\n")  # codex: no closing "Done!" line
    assert fakes.stored_key(home) is None
    toml = home / ".codex" / "config.toml"
    assert tomllib.loads(toml.read_text())["mcp_servers"]["velquin"]["env"] == {"DART_API_KEY": KEY}
    assert stat.S_IMODE(toml.stat().st_mode) == 0o600


def test_a_failed_write_keeps_the_keychain_copy(home, dart):
    fakes.store_key(home, KEY)
    code_config(home).write_text("{}")
    code_config(home).chmod(0o444)
    term = start(home, dart, "--plaintext", "--target", "claude-code")
    term.expect("  [ERROR] [Errno 13] Permission denied")
    status, text = finish(term)
    assert status == 3
    assert fakes.stored_key(home) == KEY and code_config(home).read_text() == "{}"
