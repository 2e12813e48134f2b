import os
import sys
import types

import pytest

import velquin._bulwark as bulwark
from support.scripts import run_python


SWITCH = "MOSSGROVE_ALLOW_EXTENSION_POINTS"


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    monkeypatch.setattr(bulwark, "_applied", False)
    monkeypatch.delenv(SWITCH, raising=False)


class NoEnvironment(dict):
    def __getitem__(self, key):
        raise AssertionError(f"environment read: {key}")

    get = __contains__ = __getitem__


@pytest.mark.parametrize("platform", ["linux", "darwin"])
def test_does_nothing_off_windows(monkeypatch, platform):
    with monkeypatch.context() as mp:
        mp.setattr(sys, "platform", platform)
        mp.setattr(os, "environ", NoEnvironment())
        result = bulwark.block_injected_dlls()
    assert result is False
    assert bulwark._applied is False


class FakeWindows:
    """ctypes and ctypes.wintypes as the call uses them, recording kernel32 calls."""

    def __init__(self, monkeypatch, returns=1, load_error=None):
        self.calls = []
        self.returns = returns
        self.load_error = load_error
        wintypes = types.ModuleType("ctypes.wintypes")
        wintypes.DWORD = lambda value: ("DWORD", value)
        ctypes = types.ModuleType("ctypes")
        ctypes.wintypes = wintypes
        ctypes.WinDLL = self.load
        ctypes.byref = lambda obj: ("byref", obj)
        ctypes.sizeof = lambda obj: 4 if obj[0] == "DWORD" else 0
        monkeypatch.setitem(sys.modules, "ctypes", ctypes)
        monkeypatch.setitem(sys.modules, "ctypes.wintypes", wintypes)
        monkeypatch.setattr(sys, "platform", "win32")

    def load(self, name):
        if self.load_error is not None:
            raise self.load_error
        assert name == "kernel32"
        return types.SimpleNamespace(SetProcessMitigationPolicy=self.set_policy)

    def set_policy(self, policy, flags, size):
        self.calls.append((policy, flags, size))
        return self.returns


def test_applies_the_policy_once(monkeypatch):
    fake = FakeWindows(monkeypatch)
    assert bulwark.block_injected_dlls() is True
    assert fake.calls == [(6, ("byref", ("DWORD", 1)), 4)]
    assert bulwark._applied is True
    monkeypatch.setenv(SWITCH, "1")  # too late: the policy is in force
    assert bulwark.block_injected_dlls() is True
    assert len(fake.calls) == 1


@pytest.mark.parametrize("value, applied", [("1", False), ("0", True), ("yes", True),
                                            (" 1", True), ("1 ", True), ("", True)])
def test_environment_switch(monkeypatch, value, applied):
    fake = FakeWindows(monkeypatch)
    monkeypatch.setenv(SWITCH, value)
    assert bulwark.block_injected_dlls() is applied
    assert len(fake.calls) == applied


def test_refusal_is_tried_again(monkeypatch):
    fake = FakeWindows(monkeypatch, returns=0)
    assert bulwark.block_injected_dlls() is False
    assert bulwark._applied is False
    fake.returns = 1
    assert bulwark.block_injected_dlls() is True
    assert len(fake.calls) == 2


@pytest.mark.parametrize("error", [OSError("no kernel32"), AttributeError("no function")])
def test_failure_gives_false(monkeypatch, error):
    FakeWindows(monkeypatch, load_error=error)
    assert bulwark.block_injected_dlls() is False
    assert bulwark._applied is False


def test_interrupt_passes_through(monkeypatch):
    FakeWindows(monkeypatch, load_error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        bulwark.block_injected_dlls()


def test_package_init_applies_the_mitigation_first_and_never_fails(tmp_path):
    # A mitigation that fails must not stop the package import.
    code = (
        "import sys, types\n"
        "calls = []\n"
        "def block():\n"
        "    calls.append(sorted(k for k in sys.modules if k.startswith('velquin.')))\n"
        "    raise RuntimeError('refused')\n"
        "sys.modules['velquin._bulwark'] = types.SimpleNamespace(block_injected_dlls=block)\n"
        "import velquin\n"
        "print(velquin.__version__, calls)\n"
    )
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.strip() == "0.1.0 [['velquin._bulwark']]"
