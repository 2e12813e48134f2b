"""A file-backed keychain: the keyrings.alt plain-text back end on a file the test owns, in
this process or, through the environment, in a child process."""
from __future__ import annotations

from pathlib import Path

import keyring.backend
import keyring.core
from keyring.backends import fail
from keyrings.alt.file import PlaintextKeyring

BACKEND = "keyrings.alt.file.PlaintextKeyring"  # for PYTHON_KEYRING_BACKEND
SERVICE, USER = "velquin", "DART_API_KEY"


def keyring_file(data_home: Path) -> Path:
    """Where the back end keeps its file for a process whose XDG_DATA_HOME is `data_home`."""
    return Path(data_home) / "python_keyring" / "keyring_pass.cfg"


def file_keyring(path: Path) -> PlaintextKeyring:
    backend = PlaintextKeyring()
    backend.file_path = str(path)
    return backend


def use(monkeypatch, backend) -> None:
    """Makes `backend` this process's keychain until the test ends."""
    monkeypatch.setattr(keyring.core, "_keyring_backend", backend)


def use_file(monkeypatch, path: Path) -> PlaintextKeyring:
    backend = file_keyring(path)
    use(monkeypatch, backend)
    return backend


def use_broken(monkeypatch) -> None:
    """A keychain that fails every call, as on a machine without one."""
    use(monkeypatch, fail.Keyring())


def stored_key(path: Path, service: str = SERVICE) -> str | None:
    """What the keychain file at `path` holds for the service."""
    return file_keyring(path).get_password(service, USER)


def store_key(path: Path, key: str | None, service: str = SERVICE) -> None:
    """Puts `key` in the keychain file at `path` (None: takes the key out)."""
    backend = file_keyring(path)
    if key is None:
        backend.delete_password(service, USER)
    else:
        backend.set_password(service, USER, key)


class Unanswering(keyring.backend.KeyringBackend):
    """A keychain that never answers (a locked desktop keychain waiting on a prompt): each call ends as
    the time-out of a guarded call ends it, here at once, and is counted in `calls`."""

    priority = 0  # never chosen by keyring's own discovery

    def __init__(self):
        super().__init__()
        self.calls = 0

    def _no_answer(self, *args):
        self.calls += 1
        raise TimeoutError("keyring operation timed out (>5s)")

    get_password = set_password = delete_password = _no_answer


class Counting(PlaintextKeyring):
    """The file-backed keychain on the file at `path`, counting its reads in `reads`."""

    def __init__(self, path: Path):
        super().__init__()
        self.file_path = str(path)
        self.reads = 0

    def get_password(self, service, username):
        self.reads += 1
        return super().get_password(service, username)
