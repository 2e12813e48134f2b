"""What the setup command's tests share: its client-configuration fixture files, the key
check's DART stand-in, the user's environment with a file-backed keychain, and the console
script run as the manager app runs it (no terminal) or as a person does (a pseudo-terminal)."""
from __future__ import annotations

import contextlib
import os
import re
import stat
import sys
import threading
import time
from pathlib import Path

from support import keychain
from support.dart import KeyServer
from support.fake_http import refused_origin
from support.home import clear_env, home_with_command, user_env
from support.scripts import Terminal as _Terminal
from support.scripts import run_script, script_command

from velquin._profile import mask_tail

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "linkup"
SCRIPT = "velquin-setup"
DartServer = KeyServer  # the key check's DART stand-in


def closed_port_base() -> str:
    """A DART base on 127.0.0.1 where nothing listens (connection refused)."""
    return refused_origin() + "/api"


def command() -> list[str]:
    return script_command(SCRIPT)


def cli_env(home: Path, dart_base: str | None = None, backend: str = keychain.BACKEND, **extra) -> dict:
    """The environment of a user whose home is `home`: a file-backed keyring under it, no key
    in the environment, a PATH holding only home/bin and the system."""
    return user_env(home, XDG_DATA_HOME=home / "data", XDG_CONFIG_HOME=home / "config",
                    PATH=os.pathsep.join([str(home / "bin"), "/usr/bin", "/bin"]), PYTHON_KEYRING_BACKEND=backend,
                    NO_PROXY="127.0.0.1", PYTHONUNBUFFERED="1", VELQUIN_DART_BASE=dart_base or None, **extra)


def keyring_file(home: Path) -> Path:
    return keychain.keyring_file(home / "data")


def stored_key(home: Path, service: str = keychain.SERVICE) -> str | None:
    """What the file-backed keyring of `home` holds for the service."""
    return keychain.stored_key(keyring_file(home), service)


def store_key(home: Path, key: str, service: str = keychain.SERVICE) -> None:
    keychain.store_key(keyring_file(home), key, service)


def run_cli(args, env: dict, stdin: str | None = None, timeout: float = 60):
    """Runs the console script with standard input closed (or fed `stdin`), in a session of
    its own: no controlling terminal, as under the manager app."""
    return run_script(SCRIPT, args, env=env, cwd=env["HOME"], stdin=stdin, timeout=timeout, own_session=True)


def Terminal(args, env: dict) -> _Terminal:
    """The console script on a pseudo-terminal in the user's home."""
    return _Terminal(command() + list(args), env, cwd=env["HOME"])


def cli_home(root: Path) -> Path:
    """root/home for the console script: the server command in ~/.local/bin, an empty ~/bin."""
    home = home_with_command(root)
    (home / "bin").mkdir()
    return home


# Where each client keeps its configuration, on Linux, under a home.
CONFIG_PATHS = {
    "claude-desktop": lambda home: home / ".config" / "Claude" / "claude_desktop_config.json",
    "claude-code": lambda home: home / ".claude.json",
    "codex": lambda home: home / ".codex" / "config.toml",
}


def backup_of(path: Path) -> Path:
    """The backup beside a client configuration."""
    return path.with_name(path.name + ".backup")


def copies_of(path: Path) -> list[Path]:
    """The copies setup keeps beside a client configuration: its backup and the stamped
    copies of files that did not parse (name.backup.<time>)."""
    return sorted(path.parent.glob(path.name + ".backup*"))


def with_keys_masked(data: bytes, *keys: str) -> bytes:
    """`data` with each of `keys`, wherever it stands and in any letter case, shown as the
    product shows a stored key (its tail, as written there)."""
    for key in keys:
        data = re.sub(re.escape(key.encode()), lambda m: mask_tail(m.group().decode()).encode(), data,
                      flags=re.IGNORECASE)
    return data


def linux_home(tmp_path: Path, monkeypatch) -> Path:
    """This process as the user of a home holding the server command (~/.local/bin/velquin),
    on Linux, with LF as the platform's line ending."""
    home = live_in(monkeypatch, home_with_command(tmp_path))
    monkeypatch.setattr(os, "linesep", "\n")
    return home


def live_in(monkeypatch, home: Path) -> Path:
    """This process as the user of `home` on Linux: HOME set, no product variables or tool folders."""
    clear_env(monkeypatch)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(sys, "platform", "linux")
    return home


@contextlib.contextmanager
def fifo(path: Path, feed: bytes = b""):
    """A FIFO at `path`. Code that should refuse it but opens it to read anyway is let go:
    a writer comes, writes `feed` and goes, so its test fails instead of waiting forever."""
    os.mkfifo(path)
    stop = threading.Event()

    def let_go():
        while not stop.is_set():
            try:
                fd = os.open(path, os.O_WRONLY)  # waits for a reader
            except OSError:
                return
            try:
                if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                    return  # replaced by a file: never written into
                os.write(fd, feed)
            except OSError:
                pass  # the reader left first
            finally:
                os.close(fd)
            while not stop.is_set():  # one feed per reader: until this one has gone
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    break  # no reader left
                time.sleep(0.001)

    thread = threading.Thread(target=let_go, daemon=True)
    thread.start()
    try:
        yield path
    finally:
        stop.set()
        try:
            still = stat.S_ISFIFO(os.lstat(path).st_mode)
        except OSError:
            still = False
        if still:
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # lets a waiting writer through
            thread.join()
            os.close(reader)
