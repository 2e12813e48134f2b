"""What the setup command's tests share: its client-configuration fixture files, the key
check's DART stand-in, the user's environment with a file-backed keychain, and the console
script run as the manager app runs it (no terminal) or as a person does (a pseudo-terminal)."""
from __future__ import annotations

import os
import sys
from pathlib import Path

from support import keychain
from support.dart import KeyServer
from support.fake_http import refused_origin
from support.home import clear_env, home_with_command, user_env
from support.scripts import Terminal as _Terminal
from support.scripts import run_script, script_command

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


def live_in(monkeypatch, home: Path) -> Path:
    """This process as the user of `home` on Linux: HOME set, no product variables or tool folders."""
    clear_env(monkeypatch)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(sys, "platform", "linux")
    return home
