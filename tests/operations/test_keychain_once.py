"""The doctor asks the keychain once per run: the keys it learns before it shows anything and its key
check share the one answer, so a keychain that hangs costs it one bounded read."""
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
