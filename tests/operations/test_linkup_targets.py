"""Client targets: configuration locations on Windows, macOS and Linux (chosen
by the values of the moment, so every branch runs here), the server-command
search with fake executables, and the choice of targets."""
import os
import sys
import sysconfig

import pytest

import velquin.linkup as linkup
from support import home as homes
from support import linkup as fakes


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = fakes.live_in(monkeypatch, tmp_path / "home")
    home.mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    monkeypatch.setattr(sysconfig, "get_path", lambda name, *a, **k: str(tmp_path / "scripts"))
    return home


def executable(path):
    return str(homes.executable(path))


@pytest.mark.parametrize(
    "platform, expected",
    [
        ("linux", (".config", "Claude", "claude_desktop_config.json")),
        ("freebsd14", (".config", "Claude", "claude_desktop_config.json")),
        ("darwin", ("Library", "Application Support", "Claude", "claude_desktop_config.json")),
    ],
)
def test_config_locations(home, monkeypatch, platform, expected):
    monkeypatch.setattr(sys, "platform", platform)
    assert linkup.get_claude_desktop_config_path() == home.joinpath(*expected)
    assert linkup.get_config_path() == linkup.get_claude_desktop_config_path()
    assert linkup.get_claude_code_config_path() == home / ".claude.json"
    assert linkup.get_codex_config_path() == home / ".codex" / "config.toml"


def test_windows_locations(home, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(RuntimeError, match="^APPDATA environment variable not found.$"):
        linkup.get_claude_desktop_config_path()
    monkeypatch.setenv("APPDATA", str(tmp_path / "Roaming"))
    roaming = tmp_path / "Roaming" / "Claude" / "claude_desktop_config.json"
    assert linkup.get_claude_desktop_config_path() == roaming

    # A package named Claude_… without the folder fails both patterns; one that
    # only contains Claude and has it wins under the second pattern.
    local = tmp_path / "Local"
    monkeypatch.setenv("LOCALAPPDATA", str(local))
    assert linkup.get_claude_desktop_config_path() == roaming  # no Packages folder
    (local / "Packages" / "Claude_pzs8sxrjxfjjc").mkdir(parents=True)
    (local / "Packages" / "Other").mkdir()
    assert linkup._find_store_config_path() is None
    folder = local / "Packages" / "AnthropicPBC.ClaudeDesktop" / "LocalCache" / "Roaming" / "Claude"
    folder.mkdir(parents=True)
    store = folder / "claude_desktop_config.json"
    assert linkup._find_store_config_path() == store
    assert linkup.get_claude_desktop_config_path() == store  # the file need not exist
    first = local / "Packages" / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude"
    first.mkdir(parents=True)
    assert linkup.get_claude_desktop_config_path() == first / "claude_desktop_config.json"
    assert linkup.get_config_path() == linkup.get_claude_desktop_config_path()


def test_uv_tool_bin_dirs(home, tmp_path, monkeypatch):
    local_bin = home / ".local" / "bin"
    assert linkup._uv_tool_bin_dirs() == []
    local_bin.mkdir(parents=True)
    monkeypatch.setenv("UV_TOOL_BIN_DIR", str(tmp_path / "missing"))
    monkeypatch.setenv("XDG_BIN_HOME", str(local_bin))
    assert linkup._uv_tool_bin_dirs() == [local_bin, local_bin]
    (tmp_path / "uv").mkdir()
    monkeypatch.setenv("UV_TOOL_BIN_DIR", str(tmp_path / "uv"))
    monkeypatch.setenv("XDG_BIN_HOME", "")
    assert linkup._uv_tool_bin_dirs() == [tmp_path / "uv", local_bin]


def test_server_command_search_order(home, tmp_path, monkeypatch):
    """Each place in turn, the earlier ones emptied: uv's folder, XDG_BIN_HOME,
    ~/.local/bin (".exe" first on every system), PATH, the scripts folder, then
    the interpreter running the package."""
    fallback = {"command": sys.executable, "args": ["-m", "velquin"]}
    assert linkup.resolve_server_entry() == fallback
    assert linkup.resolve_server_entry("other-cmd") == fallback

    scripts = executable(tmp_path / "scripts" / "velquin")
    assert linkup.resolve_server_entry() == {"command": scripts}
    on_path = executable(tmp_path / "path" / "velquin")
    assert linkup.resolve_server_entry() == {"command": on_path}
    local = executable(home / ".local" / "bin" / "velquin")
    assert linkup.resolve_server_entry() == {"command": local}
    local_exe = executable(home / ".local" / "bin" / "velquin.exe")
    assert linkup.resolve_server_entry() == {"command": local_exe}
    xdg = executable(tmp_path / "xdg" / "velquin")
    monkeypatch.setenv("XDG_BIN_HOME", str(tmp_path / "xdg"))
    assert linkup.resolve_server_entry() == {"command": xdg}
    uv = executable(tmp_path / "uv" / "velquin")
    monkeypatch.setenv("UV_TOOL_BIN_DIR", str(tmp_path / "uv"))
    assert linkup.resolve_server_entry() == {"command": uv}

    # An absolute path that exists is kept as given; one that does not is looked
    # for (with ".exe") and otherwise falls to the interpreter.
    absolute = executable(tmp_path / "elsewhere" / "srv")
    assert linkup.resolve_server_entry(absolute) == {"command": absolute}
    assert linkup.resolve_server_entry(str(tmp_path / "gone")) == fallback
    gone_exe = executable(tmp_path / "gone.exe")
    assert linkup.resolve_server_entry(str(tmp_path / "gone")) == {"command": gone_exe}


def test_a_failing_scripts_lookup_counts_as_no_match(home, monkeypatch):
    def broken(*args, **kwargs):
        raise KeyError("scripts")

    monkeypatch.setattr(sysconfig, "get_path", broken)
    assert linkup.resolve_server_entry() == {"command": sys.executable, "args": ["-m", "velquin"]}


@pytest.mark.parametrize(
    "value, expected",
    [
        ("both", ["claude-desktop", "claude-code"]),
        ("codex", ["codex"]),
        ("claude-code", ["claude-code"]),
        ("claude-desktop", ["claude-desktop"]),
    ],
)
def test_explicit_targets(home, monkeypatch, value, expected):
    monkeypatch.setenv("VELQUIN_TARGET", "codex")  # an explicit value wins over it
    assert linkup._resolve_targets(value) == expected


@pytest.mark.parametrize(
    "env, expected",
    [
        ("  Both ", ["claude-desktop", "claude-code"]),
        ("codex", ["codex"]),
        ("AUTO", ["claude-desktop"]),
        ("", ["claude-desktop"]),
    ],
)
def test_velquin_target_under_auto(home, monkeypatch, env, expected):
    monkeypatch.setenv("VELQUIN_TARGET", env)
    assert linkup._resolve_targets("auto") == expected


def test_unknown_targets(home, monkeypatch):
    monkeypatch.setenv("VELQUIN_TARGET", "foo")
    with pytest.raises(ValueError, match="^Invalid target: foo$"):
        linkup._resolve_targets("auto")
    with pytest.raises(ValueError, match="^Invalid target: x$"):
        linkup._resolve_targets("x")


def test_detection(home, tmp_path):
    """Claude Code by its program, Claude Desktop by its folder; Codex by its
    program or folder only when neither Claude is there."""
    assert linkup._resolve_targets("auto") == ["claude-desktop"]
    (home / ".codex").mkdir()
    assert linkup._has_codex() and linkup._resolve_targets("auto") == ["codex"]
    (home / ".codex").rmdir()
    executable(tmp_path / "path" / "codex")
    assert linkup._resolve_targets("auto") == ["codex"]
    executable(tmp_path / "path" / "claude")
    assert linkup._resolve_targets("auto") == ["claude-code"]
    (home / ".config" / "Claude").mkdir(parents=True)
    assert linkup._resolve_targets("auto") == ["claude-desktop", "claude-code"]
    os.unlink(tmp_path / "path" / "claude")
    assert linkup._resolve_targets("auto") == ["claude-desktop"]


def test_parser():
    parser = linkup._build_parser()
    assert parser.prog == "velquin-setup"
    args = parser.parse_args([])
    assert (args.api_key, args.target, args.command, args.plaintext, args.api_key_stdin) == (
        None, "auto", "velquin", False, False)
    assert (args.non_interactive, args.remove, args.json) == (False, False, False)
    args = parser.parse_args(["KEY", "--target", "codex", "--json", "--remove", "--api-key-stdin"])
    assert (args.api_key, args.target, args.json, args.remove, args.api_key_stdin) == (
        "KEY", "codex", True, True, True)
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["--target", "vim"])
    assert info.value.code == 2
