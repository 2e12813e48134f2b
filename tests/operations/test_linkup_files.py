"""Client configuration files on real files in a temporary home: the quiet
writers, the interactive loaders, the unregistration, and the safe forms of
every write (atomic replace, modes, links, backups that survive)."""
import json
import os
import stat
import sys
import tomllib
import types

import pytest
import tomlkit

from support import linkup as fakes

import velquin._profile as profile
import velquin.linkup as linkup

KEY = "linkup-test-key-0123456789abcdef"
VALID_JSON = (fakes.FIXTURES / "claude_desktop_config.json").read_bytes()
VALID_TOML = (fakes.FIXTURES / "config.toml").read_bytes()
CORRUPT_JSON = (fakes.FIXTURES / "corrupt.json").read_bytes()
CORRUPT_TOML = b'[mcp_servers.velquin\ncommand = "x"\n'
BOM = b"\xef\xbb\xbf"


@pytest.fixture
def home(tmp_path, monkeypatch):
    return fakes.linux_home(tmp_path, monkeypatch)


def cmd(home):
    return str(home / ".local" / "bin" / "velquin")


PATHS = fakes.CONFIG_PATHS
backup_of = fakes.backup_of


def is_toml(target):
    return target == "codex"


def keepers(path):
    return sorted(path.parent.glob(path.name + ".backup.*"))


def leftovers(*folders):
    return [p for f in folders for p in f.iterdir() if p.name.endswith(".tmp")]


def without_table(text, name):
    """The text without the lines of table `name` (header through its last line)."""
    out, skipping = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("["):
            header = line.strip().strip("[]")
            skipping = header == name or header.startswith(name + ".")
        if not skipping:
            out.append(line)
    return "".join(out)


def prepare(path, state, target):
    """Puts the file into `state`; returns its bytes before the run (None: absent)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    valid = VALID_TOML if is_toml(target) else VALID_JSON
    content = {
        "absent": None,
        "empty": b"",
        "valid": valid,
        "corrupt": CORRUPT_TOML if is_toml(target) else CORRUPT_JSON,
        "bom": BOM + valid,
        "symlink": valid,
        "readonly": valid,
    }[state]
    if content is None:
        return None
    if state == "symlink":
        real = path.parent / "dotfiles" / ("real" + path.suffix)
        real.parent.mkdir()
        real.write_bytes(content)
        path.symlink_to(real)
    else:
        path.write_bytes(content)
    if state == "readonly":
        path.chmod(0o444)
    return content


STATES = ["absent", "empty", "valid", "corrupt", "bom", "symlink", "readonly"]
TAKEN_OUT = ("old-plain-key-0123456789", "legacy-key")  # the JSON fixture's keys of the entries replaced


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("target", list(PATHS))
def test_quiet_writer_on_each_state_of_each_client_file(home, target, state):
    path = PATHS[target](home)
    before = prepare(path, state, target)
    if state == "readonly":
        with pytest.raises(PermissionError):
            linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
        assert path.read_bytes() == before
        assert not backup_of(path).exists() and not keepers(path) and not leftovers(path.parent)
        return

    entry = linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
    # The TOML builder's entry carries no env; the JSON one is what was written.
    assert entry == ({"command": cmd(home)} if is_toml(target) else {"command": cmd(home), "env": {"DART_API_KEY": KEY}})
    text = path.read_text(encoding="utf-8")
    parsed_before = None
    if before and state in ("valid", "bom", "symlink"):
        raw = before[len(BOM):] if before.startswith(BOM) else before
        parsed_before = tomllib.loads(raw.decode()) if is_toml(target) else json.loads(raw)

    if is_toml(target):
        doc = tomllib.loads(text)
        assert doc["mcp_servers"]["velquin"] == {
            "command": cmd(home), "env": {"DART_API_KEY": KEY}, "default_tools_approval_mode": "auto"}
        assert "ledgerbridge" not in doc["mcp_servers"]
        if parsed_before is not None:
            # Everything outside the entry stays byte for byte, comments included.
            original = VALID_TOML.decode()
            assert without_table(text, "mcp_servers.velquin") == without_table(original, "mcp_servers.ledgerbridge")
    else:
        config = json.loads(text)
        assert config["mcpServers"]["velquin"] == entry
        assert not text.endswith("\n") and "\n  \"mcpServers\": {" in text
        if parsed_before is not None:
            assert list(config) == list(parsed_before)
            assert list(config["mcpServers"]) == ["filesystem", "velquin", "github"]
            assert config["mcpServers"]["github"] == parsed_before["mcpServers"]["github"]
            assert config["mcpServers"]["velquin"] == entry  # replaced whole: no EXTRA, no "extra"
        else:
            assert config == {"mcpServers": {"velquin": entry}}

    # Backups: none for a new file; else the file's very bytes, and those of one
    # that did not parse also under a stamped name; the keys the new entries took
    # out of the file (the replaced entry's, the legacy entry's) masked.
    backup = backup_of(path)
    if before is None:
        assert not backup.exists() and not keepers(path)
    else:
        assert backup.read_bytes() == fakes.with_keys_masked(before, *TAKEN_OUT)
        unparsable = state == "corrupt" or (state == "empty" and not is_toml(target))  # empty TOML is a document
        assert [k.read_bytes() for k in keepers(path)] == ([before] if unparsable else [])
    # The file holds the key: owner only, as every backup.
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    for copy in [backup, *keepers(path)]:
        if copy.exists():
            assert stat.S_IMODE(copy.stat().st_mode) == 0o600
    if state == "symlink":
        assert path.is_symlink()
        assert (path.parent / "dotfiles" / ("real" + path.suffix)).read_text(encoding="utf-8") == text
        assert not leftovers(path.parent / "dotfiles")
    assert not leftovers(path.parent)


@pytest.mark.parametrize("target", list(PATHS))
def test_a_corrupt_config_survives_later_runs(home, target):
    """The only copy of an unparsable file is never overwritten by a later run,
    though the plain backup is replaced every time."""
    path = PATHS[target](home)
    prepare(path, "corrupt", target)
    corrupt = path.read_bytes()
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    assert backup_of(path).read_bytes() != corrupt
    path.write_bytes(corrupt)  # corrupted again, within the same second
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    assert [k.read_bytes() for k in keepers(path)] == [corrupt, corrupt]


@pytest.mark.parametrize("interrupt", [OSError, KeyboardInterrupt])
@pytest.mark.parametrize("target", list(PATHS))
def test_an_interrupted_write_leaves_the_original(home, monkeypatch, target, interrupt):
    path = PATHS[target](home)
    before = prepare(path, "valid", target)
    real_replace = os.replace

    def replace(src, dst):
        if os.fspath(dst) == str(path):  # the configuration itself, after its temporary file is written
            assert open(src, "rb").read() != before
            raise interrupt("stopped before the rename")
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(interrupt):
        linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
    assert path.read_bytes() == before
    assert not leftovers(path.parent)


@pytest.mark.parametrize(
    "start_mode, plaintext, mode",
    [(0o644, False, 0o644), (0o640, False, 0o640), (0o644, True, 0o600), (0o600, False, 0o600)],
)
@pytest.mark.parametrize("target", ["claude-code", "codex"])
def test_mode_is_kept_and_closed_when_the_file_holds_the_key(home, target, start_mode, plaintext, mode):
    path = PATHS[target](home)
    prepare(path, "valid", target)
    path.chmod(start_mode)
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=plaintext)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert stat.S_IMODE(backup_of(path).stat().st_mode) == 0o600


@pytest.mark.parametrize("target", ["claude-code", "codex"])
def test_a_new_file_follows_the_umask_unless_it_holds_the_key(home, target):
    path = PATHS[target](home)
    old = os.umask(0o022)
    try:
        linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
        assert stat.S_IMODE(path.stat().st_mode) == 0o644
        path.unlink()
        linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    finally:
        os.umask(old)


def test_a_json_config_that_is_not_an_object_is_left_alone(home):
    path = PATHS["claude-code"](home)
    for content in (b"[1, 2]", b'{"mcpServers": [1]}'):
        path.write_bytes(content)
        with pytest.raises(ValueError, match="left as it is"):
            linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
        assert path.read_bytes() == content


def test_a_rendering_that_does_not_read_back_is_not_written(home, monkeypatch):
    path = PATHS["codex"](home)
    before = prepare(path, "valid", "codex")
    broken = types.SimpleNamespace(**{n: getattr(tomlkit, n) for n in dir(tomlkit) if not n.startswith("__")})
    broken.dumps = lambda doc: tomlkit.dumps(doc).replace('default_tools_approval_mode = "auto"\n', "")
    monkeypatch.setattr(linkup, "tomlkit", broken)
    with pytest.raises(RuntimeError, match="TOML check failed"):
        linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    assert path.read_bytes() == before
    assert not backup_of(path).exists()


@pytest.mark.parametrize(
    "before, after",
    [
        (b'a = 1\r\nb = 2\r\n', "\r\n"),
        (b'a = 1\nb = 2\n', "\n"),
        (b'a = 1\r\nb = 2\n', "\r\n"),
        (None, "\n"),
    ],
    ids=["crlf", "lf", "mixed", "new"],
)
def test_toml_keeps_its_line_ending(home, before, after):
    path = PATHS["codex"](home)
    if before is not None:
        path.parent.mkdir()
        path.write_bytes(before)
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    data = path.read_bytes()
    lines = data.split(b"\n")[:-1]
    assert all(line.endswith(b"\r") == (after == "\r\n") for line in lines)


def test_json_is_written_with_the_platform_line_ending(home, monkeypatch):
    monkeypatch.setattr(os, "linesep", "\r\n")
    path = PATHS["claude-desktop"](home)
    prepare(path, "valid", "claude-desktop")
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    data = path.read_bytes()
    assert data.count(b"\n") == data.count(b"\r\n") > 0 and not data.endswith(b"\n")
    assert json.loads(data)["theme"] == "dark"


def test_inline_server_table_gets_an_inline_entry(home):
    path = PATHS["codex"](home)
    path.parent.mkdir()
    path.write_text('# mine\nmcp_servers = { other = { command = "x" } }\n')
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
    doc = tomllib.loads(path.read_text())
    assert doc["mcp_servers"]["other"] == {"command": "x"}
    assert doc["mcp_servers"]["velquin"]["env"] == {"DART_API_KEY": KEY}
    assert path.read_text().startswith("# mine\n")


def test_a_toml_config_holding_nan_is_registered_and_unregistered(home):
    # nan never equals itself: the read-back check must still see the text it intended.
    path = PATHS["codex"](home)
    path.parent.mkdir()
    before = 'ratio = nan\nlimits = [1.5, -nan, inf]\n\n[mcp_servers.other]\ncommand = "x"\nweight = +nan\n'
    path.write_text(before)
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    doc = tomllib.loads(path.read_text())
    assert doc["mcp_servers"]["velquin"]["command"] == cmd(home)
    assert doc["ratio"] != doc["ratio"] and doc["limits"][0] == 1.5 and doc["mcp_servers"]["other"]["command"] == "x"
    [record] = linkup.remove(["codex"])
    assert record["removed"] is True
    assert path.read_text().rstrip("\n") == before.rstrip("\n")


# ------------------------------------------------------------------ interactive loaders


def test_backup_and_load(home, capsys):
    path = PATHS["claude-desktop"](home)
    assert linkup._backup_and_load(path) == {} and capsys.readouterr().out == ""

    prepare(path, "bom", "claude-desktop")
    config = linkup._backup_and_load(path)
    assert list(config["mcpServers"]) == ["filesystem", "ledgerbridge", "velquin", "github"]
    assert capsys.readouterr().out == f"  [OK] Backup saved: {backup_of(path)}\n"
    assert backup_of(path).read_bytes() == path.read_bytes()  # mark, indentation and all

    path.write_bytes(b"")
    assert linkup._backup_and_load(path) == {}
    [kept] = keepers(path)
    # The line names the backup path as always; the stamped copy is made without a word.
    assert capsys.readouterr().out == (
        f"  [OK] Backup saved: {backup_of(path)}\n  [WARN] Existing config is corrupted. Creating new one.\n")
    assert kept.read_bytes() == b"" and backup_of(path).read_bytes() == b""


def test_configure_toml_target_lines(home, capsys):
    path = PATHS["codex"](home)
    prepare(path, "valid", "codex")
    linkup._configure_toml_target(path, "Codex CLI", api_key="ab", command="velquin", plaintext=True)
    assert capsys.readouterr().out.splitlines() == [
        "",
        "  → Codex CLI",
        f"  [OK] Backup saved: {backup_of(path)}",
        "  [OK] Removed legacy entry: ledgerbridge",
        "  [OK] Config updated (key: velquin)",
        f"  Path:    {path}",
        f"  Command: {cmd(home)}",
        "  Env:     DART_API_KEY=***ab (plaintext)",
    ]
    # Keychain mode afterwards: no env table at all.
    linkup._configure_toml_target(path, "Codex CLI", api_key=KEY, command="nowhere-cmd", plaintext=False)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == ["  Command: " + sys.executable, "  Args:    -m velquin",
                          "  Env:     (none — DART_API_KEY in keychain)"]
    assert tomllib.loads(path.read_text())["mcp_servers"]["velquin"] == {
        "command": sys.executable, "args": ["-m", "velquin"], "default_tools_approval_mode": "auto"}


def test_configure_toml_target_on_a_corrupt_file(home, capsys):
    path = PATHS["codex"](home)
    prepare(path, "corrupt", "codex")
    linkup._configure_toml_target(path, "Codex CLI", api_key=KEY, command="velquin", plaintext=False)
    [kept] = keepers(path)
    assert capsys.readouterr().out.splitlines()[2:4] == [
        f"  [OK] Backup saved: {backup_of(path)}", "  [WARN] Existing config is corrupted. Creating new one."]
    assert kept.read_bytes() == CORRUPT_TOML
    assert list(tomllib.loads(path.read_text())) == ["mcp_servers"]


# ------------------------------------------------------------------ unregistration


def test_remove_takes_out_only_our_entries(home):
    desktop, code, codex = (PATHS[t](home) for t in PATHS)
    prepare(desktop, "valid", "claude-desktop")
    prepare(codex, "valid", "codex")
    codex.write_bytes(codex.read_bytes().replace(b"\n", b"\r\n"))
    linkup._write_config_entry(codex, api_key=KEY, command="velquin", plaintext=False)
    codex_before = codex.read_bytes()

    records = linkup.remove(["claude-desktop", "claude-code", "codex", "codex"])
    assert records == [
        {"target_label": "Claude Desktop", "config_path": str(desktop), "removed": True, "target": "claude-desktop"},
        {"target_label": "Claude Code CLI", "config_path": str(code), "removed": False, "target": "claude-code"},
        {"target_label": "Codex CLI", "config_path": str(codex), "removed": True, "target": "codex"},
        {"target_label": "Codex CLI", "config_path": str(codex), "removed": False, "target": "codex"},
    ]
    config = json.loads(desktop.read_text())
    assert list(config) == ["globalShortcut", "mcpServers", "theme"]
    assert list(config["mcpServers"]) == ["filesystem", "github"]
    assert not code.exists() and not backup_of(code).exists()
    text = codex.read_bytes()
    assert b"\n" not in text.replace(b"\r\n", b"")
    assert text.decode() == without_table(codex_before.decode(), "mcp_servers.velquin")
    assert b"# keep this comment" in text
    # The second pass backed up what the first one left.
    assert backup_of(codex).read_bytes() == text


@pytest.mark.parametrize(
    "content, removed",
    [
        (b'{"mcpServers": {"other": {"command": "x"}}}', False),
        (b'{"mcpServers": {"velquin": null, "other": {}}}', False),
        (b'{"mcpServers": {"velquin": {"command": "x"}}}', True),
        (b'{"mcpServers": null}', False),
        (b"{oops", False),
        (b"\xff\xfe", False),
    ],
)
def test_remove_json_cases(home, content, removed):
    path = PATHS["claude-code"](home)
    path.write_bytes(content)
    [record] = linkup.remove(["claude-code"])
    assert record["removed"] is removed
    if removed:
        assert json.loads(path.read_text()) == {"mcpServers": {}}
    else:
        assert path.read_bytes() == content
    try:
        json.loads(content)
    except ValueError:
        assert not backup_of(path).exists()
    else:
        assert backup_of(path).read_bytes() == content


# Keys a removal takes out (ours, under a member name written with an escape, an
# earlier member of the same name, the legacy entry's) and a sibling product's it leaves.
OURS, EARLIER, LEGACY, SIBLING = (f"{who}-key-0123456789abcdef" for who in ("ours", "earlier", "legacy", "sibling"))
MASKING_CASES = {
    "json": ("claude-code", BOM + (
        '{\r\n    "mcpServers" : {\r\n'
        f'        "velquin": {{"command": "old", "env": {{"DART_API_KEY": "{EARLIER}"}}}},\r\n'
        f'        "tidemark": {{"env": {{"DART_API_KEY": "{SIBLING}"}}}},\r\n'
        f'        "ledgerbridge": {{"\\u0065nv": {{"X": "é", "DART_API_KEY": "{LEGACY}"}}}},\r\n'
        f'        "velquin": {{"command": "velquin", "env": {{"DART_API_KEY":"{OURS}"}}}}\r\n'
        '    },\r\n    "n": 1.50\r\n}').encode()),
    "toml": ("codex", (
        '# 사용자 설정\r\nmodel = "o3"\r\n\r\n'
        f'[mcp_servers.tidemark.env]\r\nDART_API_KEY = "{SIBLING}"\r\n\r\n'
        '[mcp_servers.velquin]\r\ncommand = "velquin"\r\n'
        f"env = {{ DART_API_KEY = '{OURS}' }}  # plain text\r\n\r\n"
        f'[mcp_servers.ledgerbridge.env]\r\n"DART_API_KEY"   =   "{LEGACY}"   # the old one\r\n').encode()),
}


@pytest.mark.parametrize("case", MASKING_CASES)
def test_remove_masks_every_key_in_the_backup(home, case):
    """The backup is the file byte for byte (mark, line endings, spacing, comments), but
    every DART key in it, the ones the removal takes out and a sibling product's alike,
    reads as the product shows a key's tail; the file keeps the sibling's."""
    target, before = MASKING_CASES[case]
    path = PATHS[target](home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(before)
    [record] = linkup.remove([target])
    assert record["removed"] is True
    expected = fakes.with_keys_masked(before, OURS, EARLIER, LEGACY, SIBLING)
    assert backup_of(path).read_bytes() == expected != before
    assert SIBLING.encode() in path.read_bytes() and not any(k.encode() in path.read_bytes() for k in (OURS, LEGACY))


NEW = "new-key-0123456789abcdefghij"


@pytest.mark.parametrize(
    "api_key, plaintext, taken_out",
    [
        (OURS, False, (OURS, EARLIER, LEGACY)),  # moved to the keychain
        (OURS, True, (EARLIER, LEGACY)),  # ours kept in plain text: the file still holds it
        (NEW, True, (OURS, EARLIER, LEGACY)),  # another key in its place
    ],
    ids=["keychain", "same-key", "new-key"],
)
@pytest.mark.parametrize("case", MASKING_CASES)
def test_a_registration_masks_the_keys_it_takes_out_in_the_backup(home, case, api_key, plaintext, taken_out):
    """The backup of a registration is the file byte for byte, but each key the new entry
    no longer holds (the entry's, an overridden member's, the legacy entry's) is masked;
    the sibling product's key, which stays in the file, is kept."""
    target, before = MASKING_CASES[case]
    path = PATHS[target](home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(before)
    linkup._write_config_entry(path, api_key=api_key, command="velquin", plaintext=plaintext)
    assert backup_of(path).read_bytes() == fakes.with_keys_masked(before, *taken_out)
    assert SIBLING.encode() in backup_of(path).read_bytes()
    assert (api_key.encode() in path.read_bytes()) is plaintext


SCANNED = "scan-key-0123456789abcdefghijkl"
WORDS = "https://example.invalid/not-a-key"  # a long text that is no value of DART_API_KEY
# Copies that an earlier run kept of files that did not parse (target, text with {k}
# for the key, whether the removal masks it there): the value of DART_API_KEY found as
# a person reads it (quoted: up to its quote or the line's end; bare: a long word) and,
# once found, the key wherever else it stands; every other byte kept.
UNPARSED_COPIES = {
    "trailing-comma": ("claude-code", '{"mcpServers": {"velquin": {"env": {"DART_API_KEY": "{k}"}}},}', True),
    "cut-short": ("claude-code", '{"env": {"DART_API_KEY" :\t"{k}\r\n', True),
    "literal-crlf": ("codex", "[mcp_servers.velquin.env\r\nDART_API_KEY = '{k}'  # plain\r\n", True),
    "dotted-bare": ("codex", "[mcp_servers.velquin\nenv.DART_API_KEY={k}\n", True),
    "quoted-name": ("codex", '[x\n"DART_API_KEY" = """{k}"""\n', True),
    "elsewhere": ("codex", '[x\nargs = ["--key", "{k}"]\nenv = { DART_API_KEY = "{k}" }\n', True),
    # Left alone: no value of DART_API_KEY in them.
    "null": ("claude-code", '{"DART_API_KEY": null, "MY_DART_API_KEY": "{w}",', False),
    "other-names": ("codex", 'DART_API_KEY_URL = "{w}"\nXDART_API_KEY = "{w}"\n[x', False),
    "no-sign": ("codex", '# DART_API_KEY {w}\nDART_API_KEY\n"{w}"\nDART_API_KEY =\n{w}\n[x', False),
}


@pytest.mark.parametrize("case", UNPARSED_COPIES)
def test_remove_masks_the_key_in_copies_that_do_not_parse(home, case):
    """Whatever the state of the client's file (here: gone), a removal leaves the copies
    beside it with the key masked and every other byte as it was, owner-only."""
    target, text, masks = UNPARSED_COPIES[case]
    path = PATHS[target](home)
    copy = path.with_name(path.name + ".backup.20240101T000000Z")
    copy.parent.mkdir(parents=True, exist_ok=True)
    before = text.replace("{k}", SCANNED).replace("{w}", WORDS).encode()
    copy.write_bytes(before)
    assert linkup.remove([target])[0]["removed"] is False
    assert copy.read_bytes() == (fakes.with_keys_masked(before, SCANNED) if masks else before)
    assert not path.exists() and fakes.copies_of(path) == [copy]
    if masks:
        assert stat.S_IMODE(copy.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    "target, before, after",
    [
        # An escape in a JSON text: the key read as JSON reads it, its mask written with escapes.
        ("claude-desktop", b'{"DART_API_KEY": "' + SCANNED.encode() + b'\\u0041\\"" ,',
         b'{"DART_API_KEY": "' + json.dumps(profile.mask_tail(SCANNED + 'A"'))[1:-1].encode() + b'" ,'),
        # A byte that is no UTF-8 stays as it was in the tail.
        ("codex", b"DART_API_KEY = '" + SCANNED.encode() + b"\xff'\n[",
         b"DART_API_KEY = '" + profile.mask_tail(SCANNED + "\udcff").encode("utf-8", "surrogateescape") + b"'\n["),
    ],
    ids=["escape", "undecodable"],
)
def test_a_key_in_bytes_that_do_not_parse_is_masked_as_read(home, target, before, after):
    path = PATHS[target](home)
    backup = backup_of(path)
    backup.parent.mkdir(parents=True, exist_ok=True)
    backup.write_bytes(before)
    linkup.remove([target])
    assert backup.read_bytes() == after


def test_remove_refuses_unknown_targets_before_touching_files(home):
    path = PATHS["claude-code"](home)
    path.write_text('{"mcpServers": {"velquin": {"command": "x"}}}')
    before = path.read_bytes()
    with pytest.raises(ValueError) as info:
        linkup.remove(["claude-code", "x"])
    assert str(info.value) == "Unknown target(s): ['x']. Valid: ['claude-desktop', 'claude-code', 'codex']"
    assert path.read_bytes() == before
    assert linkup.remove([]) == []


def test_remove_of_a_read_only_file_changes_nothing(home):
    path = PATHS["codex"](home)
    prepare(path, "valid", "codex")
    linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)
    path.chmod(0o444)
    before = path.read_bytes()
    with pytest.raises(PermissionError):
        linkup.remove(["codex"])
    assert path.read_bytes() == before
