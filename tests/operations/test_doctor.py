"""The doctor's check record and its text form, its tables and next-step texts,
and the checks of the runtime manager, the package, the server command, the
DART key, the recent tool failures and the company-code cache."""
import os
import sys
import sysconfig

import pytest

import velquin
from support.home import isolate, write_file
from velquin import _faultkind, _metrics, diagnostics, doctor


KEY = "0123456789abcdef0123456789abcdef01234567"  # DART keys: 40 hexadecimal characters
REGISTER = "Velquin 카드의 [AI 앱 등록]을 눌러 주세요."
REPAIR = "Velquin 카드의 [복구]를 눌러 주세요."
SUPPORT = "상단 [지원 문의]를 눌러 주세요."
UPDATE = "상단 [전체 업데이트]가 보이면 눌러 주세요. 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요."


@pytest.fixture
def home(monkeypatch, tmp_path):
    return isolate(monkeypatch, tmp_path)


def rendered(check, capsys):
    capsys.readouterr()
    doctor.print_check(check)
    return capsys.readouterr().out


def state(c):
    return c.status, c.summary, list(c.lines), c.fix


# ------------------------------------------------------------------ record and rendering


def test_new_record_renders_unknown_icon_and_empty_contract(capsys):
    c = doctor.Check("Thing")
    assert rendered(c, capsys) == "[ ?  ] Thing\n\n"
    assert c.to_contract_dict("X") == {
        "id": "X", "status": None, "summary": "", "details": {}, "repairable": False, "repair_id": None, "action": None,
    }
    assert c.to_dict() == {"status": None, "lines": []}


@pytest.mark.parametrize(
    "calls, expected",
    [
        # fail then warn with a fix: the failure stays, the warning's fix wins
        ([("fail", "bad", "fix1"), ("warn", "meh", "fix2")], ("fail", "bad", ["bad", "meh"], "fix2")),
        # warn then ok: ok wins, the warning's line and fix stay
        ([("warn", "meh", "fix1"), ("ok", "good")], ("ok", "good", ["meh", "good"], "fix1")),
        # an empty or absent fix leaves the earlier one in place
        ([("fail", "bad", "fix1"), ("warn", "meh", ""), ("fail", "worse", None)], ("fail", "worse", ["bad", "meh", "worse"], "fix1")),
        # info alone: no status, no summary
        ([("info", "just a line")], (None, "", ["just a line"], None)),
        # a later fail replaces the summary of an earlier one
        ([("fail", "a"), ("fail", "b")], ("fail", "b", ["a", "b"], None)),
        # warn replaces info-skip and ok, never fail
        ([("ok", "good"), ("warn", "meh")], ("warn", "meh", ["good", "meh"], None)),
    ],
)
def test_status_precedence(calls, expected):
    c = doctor.Check("T")
    for name, *args in calls:
        if len(args) == 2:
            assert getattr(c, name)(args[0], fix=args[1]) is c
        else:
            assert getattr(c, name)(*args) is c
    assert state(c) == expected


def test_contract_entry_and_rendering_of_a_filled_check(capsys):
    c = doctor.Check("Thing").warn("careful", fix="do this").ok("fine")
    assert rendered(c, capsys) == "[ OK ] Thing\n       careful\n       fine\n       Fix: do this\n\n"
    entry = c.to_contract_dict("ID", repairable=True, repair_id="r")
    assert list(entry) == ["id", "status", "summary", "details", "repairable", "repair_id", "action"]
    assert entry == {
        "id": "ID", "status": "ok", "summary": "fine", "details": {"lines": ["careful", "fine"]},
        "repairable": True, "repair_id": "r", "action": "do this",
    }
    c.info("later")
    assert entry["details"]["lines"] == ["careful", "fine"]  # a copy taken at the call
    assert c.to_dict() == {"status": "ok", "lines": ["careful", "fine", "later"], "fix": "do this"}


def test_contract_summary_falls_back_to_first_line_and_direct_fields(capsys):
    c = doctor.Check("T").info("first").info("second")
    assert c.to_contract_dict("I")["summary"] == "first"
    d = doctor.Check("D")
    d.summary = "set directly"
    assert d.to_contract_dict("I")["summary"] == "set directly"
    assert d.to_contract_dict("I")["details"] == {}
    assert rendered(d, capsys) == "[ ?  ] D\n\n"
    d.status = "info-skip"
    assert rendered(d, capsys).startswith("[SKIP] D\n")
    d.status = "strange"
    assert rendered(d, capsys).startswith("[ ?  ] D\n")
    e = doctor.Check("E").info("two\nlines")
    assert rendered(e, capsys) == "[ ?  ] E\n       two\nlines\n\n"


def test_record_signatures():
    with pytest.raises(TypeError):
        doctor.Check("a", "b")
    with pytest.raises(TypeError):
        doctor.Check("a").to_contract_dict("X", True)
    assert doctor.Check("a").warn(msg="m", fix="f").fix == "f"


# ------------------------------------------------------------------ tables and texts


def test_check_ids_icons_and_next_step_texts():
    assert list(doctor._CHECK_IDS.items()) == [
        ("uv", "UV_AVAILABLE"), ("package", "PACKAGE_IMPORTABLE"), ("command", "COMMAND_AVAILABLE"),
        ("config_desktop", "MCP_CONFIG_DESKTOP"), ("config_code", "MCP_CONFIG_CODE"),
        ("config_codex", "MCP_CONFIG_CODEX"), ("registered_targets", "MCP_CONFIG_VALID"),
        ("dart_api", "DART_API_KEY"), ("firmindex_cache", "FIRMINDEX_CACHE"),
        ("recent_tool_failures", "RECENT_TOOL_FAILURES"),
    ]
    assert doctor.STATUS_ICON == {"ok": "[ OK ]", "warn": "[WARN]", "fail": "[FAIL]", "info-skip": "[SKIP]", None: "[ ?  ]"}
    assert {len(icon) for icon in doctor.STATUS_ICON.values()} == {6}
    assert doctor._QUILL == "Velquin"
    assert doctor._ACTION_UPDATE == _faultkind.action_for("other", "Velquin") == UPDATE
    assert (doctor._ACTION_MCP_REGISTER, doctor._ACTION_REPAIR, doctor._ACTION_SUPPORT) == (REGISTER, REPAIR, SUPPORT)
    for name in ("get_claude_desktop_config_path", "get_claude_code_config_path", "get_codex_config_path",
                 "SERVER_KEY", "LEGACY_KEYS", "_uv_tool_bin_dirs", "diagnostics", "_firmindex", "_faultkind", "_metrics"):
        assert hasattr(doctor, name), name


# ------------------------------------------------------------------ uv, package, command


def _exe(path):
    write_file(path, "#!/bin/sh\n", 0o755)
    return path


@pytest.mark.parametrize(
    "files, expected",
    [
        (["bin/uv", "home/.local/bin/uv"], "bin/uv"),  # the search path first
        (["home/.local/bin/uv.exe", "home/.cargo/bin/uv"], "home/.local/bin/uv.exe"),
        (["home/.cargo/bin/uv"], "home/.cargo/bin/uv"),
        (["home/.cargo/bin/uv/"], "home/.cargo/bin/uv"),  # a folder counts: only existence is tested
    ],
)
def test_uv_found(home, tmp_path, files, expected):
    for f in files:
        (tmp_path / f).mkdir(parents=True) if f.endswith("/") else _exe(tmp_path / f)
    c = doctor.check_uv()
    assert state(c) == ("ok", "uv is installed", ["uv is installed", "Path:       " + str(tmp_path / expected)], None)


def test_uv_missing(home):
    c = doctor.check_uv()
    fix = "지금 Velquin이 잘 되면 그대로 두셔도 돼요. 문제가 있으면 상단 [지원 문의]를 눌러 주세요."
    assert state(c) == ("warn", "uv not found", ["uv not found"], fix)


def test_package_importable(home):
    c = doctor.check_package()
    v = sys.version_info
    assert state(c) == ("ok", "velquin-mcp is importable", [
        "velquin-mcp is importable",
        "Location:   " + os.path.dirname(velquin.__file__),
        "Version:    " + velquin.__version__,
        f"Python:     {v.major}.{v.minor}.{v.micro}",
        "Executable: " + sys.executable,
    ], None)


def test_package_not_importable_and_without_version(home, monkeypatch):
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "velquin", None)
        c = doctor.check_package()
    text = "velquin-mcp NOT importable in current interpreter"
    assert state(c) == ("fail", text, [text], UPDATE)
    monkeypatch.delattr(velquin, "__version__")
    with pytest.raises(AttributeError):
        doctor.check_package()
    assert doctor._package_version() == "unknown"


def test_command_on_search_path(home):
    path = _exe(home["bin"] / "velquin")
    c = doctor.check_velquin_command()
    assert state(c) == ("ok", "'velquin' found in PATH", ["'velquin' found in PATH", f"Path:       {path}"], None)


def test_command_in_tool_folder(home, tmp_path, monkeypatch):
    tools = tmp_path / "uvtools"
    monkeypatch.setenv("UV_TOOL_BIN_DIR", str(tools))
    monkeypatch.setenv("XDG_BIN_HOME", str(tmp_path / "absent"))  # a folder that does not exist is skipped
    _exe(home["home"] / ".local" / "bin" / "velquin")
    _exe(tools / "velquin")
    c = doctor.check_velquin_command()
    assert state(c) == ("ok", "'velquin' is installed", [
        "'velquin' is installed",
        f"Path:       {tools / 'velquin'}",
        "Not on PATH — MCP registration uses this absolute path, so no action is needed.",
        f'Add "{tools}" to PATH only if you want to type the command in a terminal.',
    ], None)
    (tools / "velquin").unlink()
    assert doctor.check_velquin_command().lines[1] == f"Path:       {home['home'] / '.local' / 'bin' / 'velquin'}"


def test_command_in_scripts_folder_or_nowhere(home, tmp_path, monkeypatch):
    scripts = tmp_path / "scripts"
    _exe(scripts / "velquin")
    monkeypatch.setattr(sysconfig, "get_path", lambda name, *a, **k: str(scripts))
    c = doctor.check_velquin_command()
    text = "'velquin' exists in sysconfig scripts but not on PATH"
    assert state(c) == ("warn", text, [text, f"Path:       {scripts / 'velquin'}"], UPDATE)

    def broken(name, *a, **k):
        raise KeyError(name)

    monkeypatch.setattr(sysconfig, "get_path", broken)
    nowhere = "'velquin' command NOT found anywhere"
    assert state(doctor.check_velquin_command()) == ("fail", nowhere, [nowhere], UPDATE)


# ------------------------------------------------------------------ DART key


def test_key_from_environment(home, monkeypatch):
    monkeypatch.setenv("DART_API_KEY", KEY)
    c = doctor.check_dart_api_key()
    tail = velquin._profile.mask_tail(KEY)
    assert state(c) == ("ok", "DART 인증키가 등록돼 있어요.", [
        "Storage:    env", f"Tail:       {tail}", "DART 인증키가 등록돼 있어요."], None)
    assert KEY not in " ".join(c.lines)


def test_key_missing(home):
    c = doctor.check_dart_api_key()
    diag = diagnostics.diagnose_dart_api_key()
    assert state(c) == ("fail", "DART 인증키가 아직 없어요.", ["DART 인증키가 아직 없어요."], diagnostics.dart_api_action(diag))
    assert c.fix == "Velquin 카드의 [키 입력]을 눌러 DART 인증키를 입력해 주세요."


@pytest.mark.parametrize(
    "status, category, expected",
    [("rate_limited", "blocked", "warn"), ("network_unreachable", "timeout", "warn"), ("invalid", "auth", "fail"),
     ("invalid", "blocked", "fail"), ("storage_failed", None, "fail")],
)
def test_key_verdicts(status, category, expected):
    diag = diagnostics.DartApiDiagnosis(status=status, storage="env", key_tail_masked="****4567", message="메시지",
                                        detail=f"DART 연결: 실패 (crtfc_key={KEY})", category=category)
    c = doctor._dart_api_check_from_diag(diag)
    assert c.status == expected and c.summary == "메시지"
    assert c.lines == ["Storage:    env", "Tail:       ****4567", "DART 연결: 실패 (crtfc_key=***)", "메시지"]
    assert c.fix == diagnostics.dart_api_action(diag)


# ------------------------------------------------------------------ recent tool failures


def test_recent_failures_unreadable(monkeypatch):
    def load(hours):
        assert hours == 48
        raise FileNotFoundError(f"no logs at https://x/?crtfc_key={KEY}")

    monkeypatch.setattr(_metrics, "load_recent_metrics", load)
    diag = doctor._diagnose_recent_failures()
    assert (diag.status, diag.summary, diag.action, diag.error_code) == ("info-skip", "최근 조회 기록을 읽지 못했어요.", None, None)
    assert diag.lines == ["FileNotFoundError: no logs at https://x/?crtfc_key=***"]
    c = doctor._recent_failures_check_from_diag(diag)
    assert state(c) == ("info-skip", "최근 조회 기록을 읽지 못했어요.", diag.lines + ["최근 조회 기록을 읽지 못했어요."], None)


@pytest.mark.parametrize(
    "status, action, expected",
    [("warn", None, ("warn", None)), ("warn", "do it", ("warn", "do it")), ("ok", None, ("ok", None))],
)
def test_recent_failures_verdicts(status, action, expected):
    diag = diagnostics.RecentFailuresDiagnosis(status=status, summary="요약", action=action, lines=["a", "b"])
    c = doctor._recent_failures_check_from_diag(diag)
    assert (c.status, c.fix) == expected
    assert c.lines == ["a", "b", "요약"] and c.summary == "요약"


def test_recent_failures_from_real_records(home):
    for _ in range(2):
        _metrics.record_call("search_company", error="ConnectTimeout", error_detail="timed out")
    diag = doctor._diagnose_recent_failures()
    assert diag.status == "warn" and diag.error_code == "RECENT_TOOL_FAILURES_TIMEOUT"
    c = doctor._recent_failures_check_from_diag(diag)
    assert c.status == "warn" and c.fix == diag.action and c.lines[-1] == diag.summary


# ------------------------------------------------------------------ company-code cache


def cache(**over):
    base = {"exists": True, "last_updated": "2024-05-01T10:00:00", "is_fresh": True, "entry_count": 1234567,
            "parseable": True, "writable": True}
    base.update(over)
    return base


MISSING, STALE = "FIRMINDEX_CACHE_MISSING", "FIRMINDEX_CACHE_STALE"


@pytest.mark.parametrize(
    "diag, status, summary, fix, code",
    [
        (cache(parseable=False, entry_count=0), "fail", "기업코드 목록 파일이 망가져서 읽을 수 없어요.", REPAIR, MISSING),
        (cache(entry_count=0), "fail", "기업코드 목록이 비어 있어요. 내려받다 실패한 응답이 남은 것으로 보여요.", REPAIR, MISSING),
        (cache(writable=False), "fail", "캐시 폴더에 저장할 수 없어요.", SUPPORT, None),
        (cache(writable=False, is_fresh=False), "fail", "캐시 폴더에 저장할 수 없어요.", SUPPORT, STALE),
        (cache(is_fresh=False), "warn", "기업코드 목록이 오래됐어요(7일 넘음).", REPAIR, STALE),
        (cache(), "ok", "기업코드 목록이 최신이에요.", None, None),
    ],
)
def test_cache_outcomes(diag, status, summary, fix, code):
    c = doctor._corp_cache_check_from_diag(diag)
    entries = f"{diag['entry_count']:,}"
    assert state(c) == (status, summary, ["Last updated: 2024-05-01T10:00:00", f"Entries:      {entries}", summary], fix)
    assert doctor._corp_cache_error_code(diag) == code


def test_cache_never_downloaded_and_counts():
    diag = {"exists": False, "last_updated": None, "is_fresh": False, "entry_count": None, "parseable": None, "writable": True}
    c = doctor._corp_cache_check_from_diag(diag)
    text = "기업코드 목록을 아직 받지 않았어요. 첫 조회 때 자동으로 받아요(갓 설치했다면 정상이에요)."
    assert state(c) == ("ok", text, [text], "회사 조회가 계속 안 되면 " + REPAIR)
    assert doctor._corp_cache_error_code(diag=diag) == MISSING
    assert doctor._corp_cache_check_from_diag(cache(entry_count=999)).lines[1] == "Entries:      999"
    assert doctor._corp_cache_check_from_diag(cache(entry_count=1000)).lines[1] == "Entries:      1,000"
    with pytest.raises(KeyError):
        doctor._corp_cache_check_from_diag({"exists": True})


def test_cache_check_on_its_own(monkeypatch):
    monkeypatch.setattr(doctor, "_firmindex", type("F", (), {"cache_diagnosis": staticmethod(lambda: cache(is_fresh=False))}))
    assert doctor.check_firmindex_cache().status == "warn"
