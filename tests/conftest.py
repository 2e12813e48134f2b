"""Fixtures shared by every test module; the helpers behind them live in tests/support."""
import os
import shutil

from support.home import clean_shell

# First of all, before anything reads the environment: the session runs as from a clean shell.
_HOME = clean_shell()

import pytest  # noqa: E402

from support import keychain as _keychain  # noqa: E402
from support.fake_http import FakeService  # noqa: E402


def pytest_unconfigure(config):
    shutil.rmtree(_HOME, ignore_errors=True)


@pytest.fixture
def keychain(tmp_path, monkeypatch):
    """An empty file-backed keychain as this process's keychain."""
    return _keychain.use_file(monkeypatch, tmp_path / "keyring_pass.cfg")


@pytest.fixture
def broken_keychain(monkeypatch):
    """A keychain whose every call fails."""
    _keychain.use_broken(monkeypatch)


@pytest.fixture(autouse=True)
def no_key_handed_out():
    """Each test starts as a new process does: no DART key handed out yet, so the masker hides only
    the keys that the test itself uses."""
    from velquin import _safe

    _safe._forget_keys()


@pytest.fixture
def umask_022():
    """The file-creation mask most users have (group and others may read), for the test's length."""
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture
def http_service():
    """Starts fake HTTP services on 127.0.0.1 (FakeService's arguments); all close after the test."""
    started = []

    def start(*args, **kwargs):
        service = FakeService(*args, **kwargs)
        started.append(service)
        return service

    yield start
    for service in started:
        service.close()


@pytest.fixture
def dart_server(monkeypatch):
    """The company-code download stand-in, with this process's DART base and key pointing at
    it and no pause between retries."""
    from support import dart
    from velquin import _http

    server = dart.DartServer()
    monkeypatch.setenv("VELQUIN_DART_BASE", server.base)
    monkeypatch.setenv("DART_API_KEY", dart.KEY)
    monkeypatch.setattr(_http, "_RETRY_PAUSE_S", 0.0)
    yield server
    server.close()


@pytest.fixture
def fresh_directory(monkeypatch, tmp_path):
    """A process whose company-code directory has loaded nothing yet, with its product home
    in tmp_path/home."""
    from support.modules import fresh_firmindex

    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    fresh_firmindex(monkeypatch)
