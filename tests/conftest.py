"""Fixtures shared by every test module; the helpers behind them live in tests/support."""
import pytest

from support import keychain as _keychain
from support.fake_http import FakeService


@pytest.fixture
def keychain(tmp_path, monkeypatch):
    """An empty file-backed keychain as this process's keychain."""
    return _keychain.use_file(monkeypatch, tmp_path / "keyring_pass.cfg")


@pytest.fixture
def broken_keychain(monkeypatch):
    """A keychain whose every call fails."""
    _keychain.use_broken(monkeypatch)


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
