import ssl
import sys
import types

import pytest
import truststore

import velquin._tls as tls
from support.scripts import run_python




@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    """A process that has not applied the trust store yet; TLS as it was afterwards."""
    monkeypatch.setattr(tls, "_applied", False)
    original = ssl.SSLContext
    yield
    if ssl.SSLContext is not original:
        truststore.extract_from_ssl()
    assert ssl.SSLContext is original


def counting_truststore(monkeypatch, effect=None):
    calls = []

    def inject_into_ssl():
        calls.append(1)
        if effect is not None:
            raise effect

    monkeypatch.setitem(sys.modules, "truststore", types.SimpleNamespace(inject_into_ssl=inject_into_ssl))
    return calls


def test_import_leaves_tls_alone(tmp_path):
    code = "import sys, ssl; import velquin._tls; print('truststore' in sys.modules, ssl.SSLContext.__module__)"
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.split() == ["False", "ssl"]


def test_applies_the_os_trust_store_once(monkeypatch):
    assert tls.apply() is None
    assert tls._applied is True
    assert ssl.SSLContext is truststore.SSLContext
    calls = counting_truststore(monkeypatch)
    assert tls.apply() is None
    assert calls == []


@pytest.mark.parametrize("effect", [None, RuntimeError("injection failed")])
def test_failed_attempt_is_silent_and_not_retried(monkeypatch, capsys, effect):
    if effect is None:
        monkeypatch.setitem(sys.modules, "truststore", None)  # library missing
    else:
        assert counting_truststore(monkeypatch, effect) == []
    assert tls.apply() is None
    assert tls._applied is True
    assert capsys.readouterr() == ("", "")
    calls = counting_truststore(monkeypatch)
    tls.apply()
    assert calls == []


def test_interrupt_passes_through(monkeypatch):
    counting_truststore(monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        tls.apply()
    assert tls._applied is True
