"""Client configurations under faults: numbers the host's JSON cannot write back
as they were, a client that rewrites its own file while setup runs, temporary
files a killed run left (they may hold the key), and a FIFO where a
configuration should be."""
import errno
import json
import os
import queue
import signal
import stat
import subprocess
import sys
import threading
import time
import tomllib

import pytest

from support import linkup as fakes
from support.scripts import package_env

import velquin.linkup as linkup

KEY = "faults-test-key-0123456789abcdefg"
PATHS = fakes.CONFIG_PATHS
backup_of = fakes.backup_of


@pytest.fixture
def home(tmp_path, monkeypatch):
    return fakes.linux_home(tmp_path, monkeypatch)


def temps(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


# ------------------------------------------------------------------ JSON numbers

NUMBERS = [
    # the file's token, what is written back
    ("1e400", "1e400"),
    ("-1E+400", "-1E+400"),
    ("1e-400", "1e-400"),
    ("0.123456789012345678901234567890", "0.123456789012345678901234567890"),
    ("9" * 5000, "9" * 5000),  # past the host's digit limit for int()
    ("NaN", "NaN"),  # the file's own word: kept, never made
    ("-Infinity", "-Infinity"),
    # values the host could hold, still as the file spelled them
    ("1.50", "1.50"),
    ("1E5", "1E5"),
    ("-0", "-0"),
    ("-0.0", "-0.0"),
    ("0.1", "0.1"),
    ("123456789012345678901234567890", "123456789012345678901234567890"),
]


def reject(token):
    raise ValueError(token)


@pytest.mark.parametrize("how", ["register", "remove"])
@pytest.mark.parametrize("token, written", NUMBERS)
def test_json_numbers_are_written_back_as_the_file_wrote_them(home, token, written, how):
    path = home / ".claude.json"
    before = ('{"n": %s, "list": [%s, 2.5], "mcpServers": {"velquin": {"command": "x"}}, "o": {"n": %s}}'
              % (token, token, token)).encode()
    path.write_bytes(before)
    if how == "register":
        servers = {"velquin": linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False)}
    else:
        assert linkup.remove(["claude-code"])[0]["removed"] is True
        servers = {}
    shape = {"n": "@", "list": ["@", 2.5], "mcpServers": servers, "o": {"n": "@"}}
    text = path.read_text()
    assert text == json.dumps(shape, indent=2, ensure_ascii=False).replace('"@"', written)
    if token not in ("NaN", "-Infinity"):
        json.loads(text, parse_int=str, parse_float=str, parse_constant=reject)  # strict JSON
    assert backup_of(path).read_bytes() == before  # the original, byte for byte


# ------------------------------------------------------------------ a client writing meanwhile


class Client(threading.Thread):
    """A client that rewrites its own configuration while setup runs (Claude Code
    rewrites ~/.claude.json often): on each cue it adds a server of its own and
    replaces the file whole, through a temporary file and a rename. `edits` is how
    many cues it answers (None: every one)."""

    def __init__(self, path, edits):
        super().__init__(daemon=True)
        self.path, self.left = path, edits
        self.names, self.last = [], None
        self.cues, self.replies = queue.Queue(), queue.Queue()

    def run(self):
        while self.cues.get():
            name = f"client-{len(self.names) + 1}"
            if self.path.suffix == ".toml":
                text = self.path.read_text() + f'\n[mcp_servers.{name}]\ncommand = "{name}"\n'
            else:
                config = json.loads(self.path.read_text())
                config["mcpServers"][name] = {"command": name}
                text = json.dumps(config, indent=2)
            temp = self.path.with_name(f".{self.path.name}.client")
            temp.write_text(text)
            os.replace(temp, self.path)
            self.names.append(name)
            self.last = text.encode()
            self.replies.put(None)

    def cue(self):
        """Has the client write now, and waits until it has."""
        if self.left == 0:
            return
        if self.left is not None:
            self.left -= 1
        self.cues.put(True)
        self.replies.get()

    def stop(self):
        self.cues.put(False)
        self.join()


@pytest.fixture
def client(monkeypatch):
    """Starts a client on a file; it writes whenever setup opens a file to write (its
    backup, its new configuration), i.e. after setup read the configuration and before
    it puts the new one in place."""
    started = []

    def start(path, edits):
        c = Client(path, edits)
        c.start()
        started.append(c)
        real = os.fdopen

        def fdopen(fd, mode="r", *args, **kwargs):
            file = real(fd, mode, *args, **kwargs)
            if "w" in mode:
                c.cue()
            return file

        monkeypatch.setattr(os, "fdopen", fdopen)
        return c

    yield start
    monkeypatch.undo()
    for c in started:
        c.stop()


WRITERS = {
    "quiet": lambda path: linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=False),
    "interactive": lambda path: linkup._configure_one_target(path, "Label", api_key=KEY, command="velquin",
                                                             plaintext=False, save_key=False),
    "remove": lambda path: linkup._remove_one_target(path, "Label"),
}


def servers_of(path):
    if path.suffix == ".toml":
        return tomllib.loads(path.read_text())["mcp_servers"]
    return json.loads(path.read_text())["mcpServers"]


def start_file(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix == ".toml":
        path.write_text('[mcp_servers.other]\ncommand = "o"\n\n[mcp_servers.velquin]\ncommand = "old"\n')
    else:
        path.write_text(json.dumps({"mcpServers": {"other": {"command": "o"}, "velquin": {"command": "old"}}}))


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("target", ["claude-code", "codex"])
def test_a_client_s_edits_made_meanwhile_are_kept(home, client, capsys, target, writer):
    path = PATHS[target](home)
    start_file(path)
    original = path.read_bytes()
    c = client(path, edits=3)
    WRITERS[writer](path)
    servers = servers_of(path)
    assert c.names == ["client-1", "client-2", "client-3"]
    assert all(servers[name] == {"command": name} for name in c.names) and servers["other"] == {"command": "o"}
    if writer == "remove":
        assert "velquin" not in servers
    else:
        assert servers["velquin"]["command"] == str(home / ".local" / "bin" / "velquin")
    assert backup_of(path).read_bytes() == original  # the file as it was before setup
    assert temps(path.parent) == []
    if writer == "interactive":  # the dialogue tells of the file once
        assert capsys.readouterr().out.count("  [OK] Backup saved: ") == 1


@pytest.mark.parametrize("writer", ["quiet", "remove"])
@pytest.mark.parametrize("target", ["claude-code", "codex"])
def test_a_client_that_never_stops_writing_wins(home, client, target, writer):
    path = PATHS[target](home)
    start_file(path)
    c = client(path, edits=None)
    with pytest.raises(RuntimeError, match="kept changing while setup was writing it"):
        WRITERS[writer](path)
    assert path.read_bytes() == c.last and len(c.names) >= 10
    assert temps(path.parent) == []


# ------------------------------------------------------------------ leftovers of a killed run


def plant(path, digits, age):
    """One of our temporary files for `path` (".<name>.<12 hex>.tmp"), `age` seconds old."""
    temp = path.with_name(f".{path.name}.{digits}.tmp")
    temp.write_text(KEY)
    then = time.time() - age
    os.utime(temp, (then, then))
    return temp


@pytest.mark.parametrize("registered", [True, False])
@pytest.mark.parametrize("target", list(PATHS))
def test_remove_takes_away_what_a_killed_run_left(home, target, registered):
    path = PATHS[target](home)
    path.parent.mkdir(parents=True, exist_ok=True)
    if registered:
        linkup._write_config_entry(path, api_key=KEY, command="velquin", plaintext=True)
    stale = [plant(path, "0123456789ab", 120), plant(backup_of(path), "ba9876543210", 120)]
    live = plant(path, "aaaaaaaaaaaa", 0)  # a writer at work right now
    foreign = path.with_name(f".{path.name}.notours.tmp")
    foreign.write_text("x")
    assert linkup.remove([target])[0]["removed"] is registered
    assert [p.exists() for p in stale] == [False, False]
    assert live.exists() and foreign.exists()


def test_remove_after_a_kill_in_the_middle_of_a_write(home):
    """A setup killed between writing its temporary file and the rename leaves the key in
    plain text beside the configuration; `velquin-setup --remove` takes it away."""
    path = PATHS["claude-code"](home)
    code = f"""
import os, sys, time
real = os.replace
def replace(src, dst):
    if os.fspath(dst).endswith(".claude.json"):
        print("written", flush=True)
        time.sleep(600)
    real(src, dst)
os.replace = replace
import velquin.linkup as linkup
linkup._write_config_entry({str(path)!r}, api_key={KEY!r}, command="velquin", plaintext=True)
"""
    child = subprocess.Popen([sys.executable, "-c", code], cwd=home, env=package_env(HOME=str(home)),
                             stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"written\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    [left] = [p for p in home.iterdir() if p.name.startswith(f".{path.name}.") and p.name.endswith(".tmp")]
    assert KEY in left.read_text() and not path.exists()
    then = time.time() - 120
    os.utime(left, (then, then))
    result = fakes.run_cli(["--remove", "--target", "claude-code"], fakes.cli_env(home))
    assert (result.returncode, result.stdout.decode()) == (0, "  [OK] Claude Code CLI: 원래 없음\n")
    assert not left.exists()


# ------------------------------------------------------------------ a FIFO where the file should be


@pytest.mark.parametrize("target", list(PATHS))
def test_a_fifo_at_a_configuration_path_is_an_unreadable_file(home, target):
    path = PATHS[target](home)
    path.parent.mkdir(parents=True, exist_ok=True)
    with fakes.fifo(path):
        for write in (WRITERS["quiet"], WRITERS["interactive"]):
            with pytest.raises(OSError) as info:
                write(path)
            assert info.value.errno == errno.EINVAL and info.value.filename == str(path)
        assert linkup.remove([target])[0]["removed"] is False
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
        assert not backup_of(path).exists()
