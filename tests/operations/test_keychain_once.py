"""What the doctor reads of the keychain: its key check's one read when DART_API_KEY gives nothing (the
key it finds is known to the masking before anything is shown), so a keychain that hangs costs it one
bounded read; and nothing at all with DART_API_KEY set, whatever the keychain holds."""
import json
import sys

import pytest

from support import keychain
from support.home import isolate
from velquin import _tls, doctor


def test_the_doctor_asks_a_keychain_that_hangs_once(monkeypatch, tmp_path, capsys):
    isolate(monkeypatch, tmp_path)
    backend = keychain.Unanswering()
    keychain.use(monkeypatch, backend)
    monkeypatch.setattr(_tls, "apply", lambda: None)  # the trust store stays this process's own
    monkeypatch.setattr(sys, "argv", ["velquin-doctor", "--json"])
    with pytest.raises(SystemExit):
        doctor.main()
    report = json.loads(capsys.readouterr().out)
    assert report["dart_api"]["status"] == "missing"
    assert backend.calls == 2  # one read: the package's service, then the older one


@pytest.mark.parametrize("stored", [None, "9e8d7c6b5a49382716059e8d7c6b5a4938271605"], ids=["empty", "older-key"])
@pytest.mark.parametrize("mode", [["--json"], [], ["--json", "--online"]], ids=["json", "text", "online"])
def test_with_dart_api_key_set_the_doctor_never_reads_the_keychain(monkeypatch, tmp_path, capsys, stored, mode):
    isolate(monkeypatch, tmp_path)
    backend = keychain.Counting(tmp_path / "counted.cfg")
    if stored:
        backend.set_password(keychain.SERVICE, keychain.USER, stored)
    backend.reads = 0
    keychain.use(monkeypatch, backend)
    monkeypatch.setenv("DART_API_KEY", "5f0c3e9a7b214d6e8c1f0a2b3d4e5f60718293a4")
    monkeypatch.setenv("VELQUIN_DART_BASE", "http://127.0.0.1:9/api")  # nothing listens: no request leaves
    monkeypatch.setenv("VELQUIN_PYPI_BASE", "http://127.0.0.1:9")
    monkeypatch.setattr(_tls, "apply", lambda: None)
    monkeypatch.setattr(sys, "argv", ["velquin-doctor", *mode])
    with pytest.raises(SystemExit):
        doctor.main()
    out = capsys.readouterr().out
    assert backend.reads == 0
    assert ('"storage": "env"' in out) if "--json" in mode else ("Storage:    env" in out)
