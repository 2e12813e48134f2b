import ctypes
import functools
import signal
import sys
import threading
import time

import keyring
import keyring.backend
import keyring.errors
import pytest
from keyring.backends import fail

import velquin._keyring as kr

KUE = kr.KeyringUnavailableError
FAIL_TEXT = (
    "이 환경에서는 OS 키체인을 사용할 수 없습니다 (헤드리스/원격 세션 가능성). "
    "claude_desktop_config.json의 env에 DART_API_KEY를 직접 두려면 "
    "'velquin-setup --plaintext <KEY>' 를 사용하세요."
)
PLAINTEXT_LINES = "\n  평문 모드로 저장하려면:\n    velquin-setup --plaintext <KEY>"
HANG = " — Secret Service 가 응답하지 않습니다 (collection 미존재/D-Bus 프롬프트 hang)."
LEGACY = "ledgerbridge-server"


def _own_handler(signum, frame):  # a handler the process had before any guard
    raise AssertionError("stray SIGALRM")


@pytest.fixture(autouse=True)
def nothing_left_behind(tmp_path, monkeypatch):
    """Temporary home, the caller's own SIGALRM handler, and after the test:
    that handler in force again and no alarm pending."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    previous_backend = keyring.get_keyring()
    original = signal.signal(signal.SIGALRM, _own_handler)
    try:
        yield
        assert signal.getsignal(signal.SIGALRM) is _own_handler
        assert signal.alarm(0) == 0
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, original)
        keyring.set_keyring(previous_backend)


def clean():
    return signal.getsignal(signal.SIGALRM) is _own_handler and signal.alarm(0) == 0


@pytest.fixture
def store(keychain):
    """An empty file-backed keychain."""
    return keychain


def hang():
    """A keychain call that never answers by itself: only the guard's time-out ends it."""
    try:
        time.sleep(5)
    except TimeoutError:
        SlowKeyring.cut_short += 1
        raise
    raise AssertionError("the keychain call was not cut short")


class SlowKeyring(keyring.backend.KeyringBackend):
    # keyring's own discovery chains every back end of a priority above 0: at 0 this one serves
    # only the tests that set it, never another test's process keychain
    priority = 0
    cut_short = 0

    def get_password(self, service, username):
        hang()

    def set_password(self, service, username, password):
        hang()

    def delete_password(self, service, username):
        hang()


@pytest.fixture
def slow(monkeypatch):
    """A hanging back end under a time-out of 1 s as the module states it, which
    fires after 10 ms: the module reads its constant and signal.alarm per call."""
    real_alarm = signal.alarm

    def alarm(seconds):
        left = real_alarm(0)
        if seconds:
            signal.setitimer(signal.ITIMER_REAL, 0.01)
        return left

    monkeypatch.setattr(signal, "alarm", alarm)
    monkeypatch.setattr(kr, "_KEYRING_OP_TIMEOUT_SEC", 1)
    SlowKeyring.cut_short = 0
    keyring.set_keyring(SlowKeyring())


def test_constants():
    assert (kr.SERVICE_NAME, kr.USERNAME) == ("velquin", "DART_API_KEY")
    assert kr._LEGACY_SERVICE_NAMES == [LEGACY]
    assert kr._KEYRING_OP_TIMEOUT_SEC == 5
    assert issubclass(KUE, RuntimeError) and KUE.__module__ == "velquin._keyring"


def test_round_trip_with_file_backend(store):
    assert kr.is_responsive() is True  # no item yet
    assert kr.save("  crtfc-key \t") == "PlaintextKeyring"
    assert clean()
    assert store.get_password("velquin", "DART_API_KEY") == "  crtfc-key \t"
    assert kr.load() == "  crtfc-key \t"  # no trimming
    assert kr.backend_name() == "PlaintextKeyring"
    assert kr.backend_status() == (True, "PlaintextKeyring")
    assert kr.delete() is True
    assert (kr.load(), kr.delete()) == (None, False)


@pytest.mark.parametrize(
    "items, loaded",
    [
        ({"velquin": "", LEGACY: "legacy-key"}, "legacy-key"),
        ({LEGACY: "legacy-key"}, "legacy-key"),
        ({"velquin": "new-key", LEGACY: "legacy-key"}, "new-key"),
        ({}, None),
    ],
)
def test_current_and_legacy_services(store, items, loaded):
    for service, secret in items.items():
        store.set_password(service, "DART_API_KEY", secret)
    assert kr.load() == loaded
    # Every service is tried, also after a failed or a successful delete.
    assert kr.delete() is bool(items)
    assert [store.get_password(s, "DART_API_KEY") for s in ("velquin", LEGACY)] == [None, None]


@pytest.mark.parametrize("timeout_sec, answers", [(0, True), ("2", False), (1.5, False)])
def test_probe_time_out_values(store, timeout_sec, answers):
    # 0 schedules no alarm; a value the alarm refuses is a failed probe, and
    # the handler installed just before is taken down again.
    assert kr.is_responsive(timeout_sec) is answers
    assert clean()


def test_fail_backend():
    keyring.set_keyring(fail.Keyring())
    with pytest.raises(KUE) as info:
        kr.save("k")
    assert str(info.value) == FAIL_TEXT
    assert info.value.__cause__ is None
    assert kr.backend_name() == "Keyring"
    assert kr.backend_status() == (False, FAIL_TEXT)
    assert (kr.load(), kr.delete(), kr.is_responsive()) == (None, False, False)


def _missing_name(monkeypatch):
    monkeypatch.delattr(keyring.errors, "NoKeyringError")
    return "keyring 라이브러리를 import할 수 없습니다: cannot import name 'NoKeyringError' from 'keyring.errors' ("


def _lookup_fails(monkeypatch):
    def broken():
        raise keyring.errors.InitError("no backend")

    monkeypatch.setattr(keyring, "get_keyring", broken)
    return "keyring 백엔드 조회 실패: no backend"


@pytest.mark.parametrize("breakage, cause", [(_missing_name, ImportError), (_lookup_fails, keyring.errors.InitError)])
def test_library_and_lookup_failures(store, monkeypatch, breakage, cause):
    prefix = breakage(monkeypatch)
    try:  # a caller that is handling an error of its own
        raise KeyError("caller")
    except KeyError:
        with pytest.raises(KUE) as info:
            kr.save("k")
    assert str(info.value).startswith(prefix)
    assert isinstance(info.value.__cause__, cause)
    assert info.value.__context__ is info.value.__cause__
    ok, reason = kr.backend_status()
    assert not ok and reason == str(info.value)
    assert (kr.load(), kr.delete(), kr.is_responsive()) == (None, False, False)
    assert kr.backend_name() == ("unavailable" if breakage is _lookup_fails else "PlaintextKeyring")


def test_backend_name_without_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "keyring", None)
    assert kr.backend_name() == "unavailable"
    assert kr.backend_status()[0] is False


@pytest.mark.parametrize(
    "key, echo, shown",
    [("k", str, "locked (k)"), ("0123456789abcdef0123456789abcdef01234567", str, "locked (***)"),
     ("0123456789abcdef0123456789abcdef01234567", str.upper, "locked (***)")],  # echoed in capitals
)
def test_store_failure_text(store, monkeypatch, key, echo, shown):
    def refuse(service, username, password):
        raise keyring.errors.PasswordSetError(f"locked ({echo(password)})")

    monkeypatch.setattr(store, "set_password", refuse)
    with pytest.raises(KUE) as info:
        kr.save(key)
    assert str(info.value) == f"키체인 저장 실패: PasswordSetError: {shown}" + PLAINTEXT_LINES
    assert isinstance(info.value.__cause__, keyring.errors.PasswordSetError)


def test_slow_store_times_out(slow):
    with pytest.raises(KUE) as info:
        kr.save("k")
    assert SlowKeyring.cut_short == 1
    assert str(info.value) == "keyring operation timed out (>1s)" + HANG + PLAINTEXT_LINES
    assert type(info.value.__cause__) is TimeoutError
    assert clean()


def test_slow_reads_and_deletes_count_as_nothing(slow):
    assert kr.load() is None  # one bounded wait per service
    assert kr.delete() is False
    assert kr.is_responsive(1) is False
    assert SlowKeyring.cut_short == 5
    assert clean()


@pytest.mark.parametrize(
    "slow_call, reason",
    [
        # The lookup itself runs under the time-out; its failure is a lookup failure.
        (1, "keyring 백엔드 조회 실패: keyring operation timed out (>1s)"),
        # Reading the name of the back end found.
        (2, "keyring operation timed out (>1s) — Secret Service 가 응답하지 않습니다."),
    ],
)
def test_slow_lookup_under_status(slow, monkeypatch, slow_call, reason):
    real = keyring.get_keyring
    calls = []

    def lookup():
        calls.append(1)
        if len(calls) == slow_call:
            hang()
        return real()

    monkeypatch.setattr(keyring, "get_keyring", lookup)
    assert kr.backend_status() == (False, reason)
    assert SlowKeyring.cut_short == 1


def test_interrupt_passes_through_and_guard_is_left(store, monkeypatch):
    def interrupted(service, username):
        raise KeyboardInterrupt

    monkeypatch.setattr(store, "get_password", interrupted)
    with pytest.raises(KeyboardInterrupt):
        kr.load()
    with pytest.raises(KeyboardInterrupt):
        kr.is_responsive()
    assert clean()


def test_worker_thread_cannot_set_up_the_guard(store):
    store.set_password("velquin", "DART_API_KEY", "k")
    results = {}

    def work():
        results["load"] = kr.load()
        results["delete"] = kr.delete()
        results["responsive"] = kr.is_responsive()
        for name, call in (("save", lambda: kr.save("other")), ("status", kr.backend_status)):
            try:
                call()
            except Exception as exc:
                results[name] = exc
        results["clean"] = clean()

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    reason = "signal only works in main thread of the main interpreter"
    assert (results["load"], results["delete"], results["responsive"]) == (None, False, False)
    assert isinstance(results["save"], KUE)
    assert str(results["save"]) == f"키체인 저장 실패: ValueError: {reason}" + PLAINTEXT_LINES
    assert type(results["status"]) is ValueError
    assert results["clean"]
    assert kr.load() == "k"  # nothing was touched


class CountingSeconds(int):
    """The time-out constant; counts how often the time-out text was made."""

    made = 0

    def __str__(self):
        CountingSeconds.made += 1
        return int.__str__(self)


@pytest.mark.parametrize("operation", ["is_responsive", "save"])
def test_time_out_at_the_moment_the_call_returns(store, monkeypatch, operation):
    # The keychain call raises SIGALRM from C as its last act and returns, so
    # the time-out is pending when the guard is left.
    raise_alarm = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGALRM)
    monkeypatch.setattr(keyring, "get_password", raise_alarm)
    monkeypatch.setattr(keyring, "set_password", raise_alarm)
    monkeypatch.setattr(kr, "_KEYRING_OP_TIMEOUT_SEC", CountingSeconds(5))
    CountingSeconds.made = 0
    expected = {"is_responsive": True, "save": "PlaintextKeyring"}[operation]
    assert getattr(kr, operation)(*(["k"] if operation == "save" else [])) == expected
    assert CountingSeconds.made == 1  # the late time-out did fire, and was dropped
    assert clean()


def test_handler_unknown_to_python_is_replaced_by_default(monkeypatch):
    real = signal.signal
    calls = []

    def reports_unknown(signum, handler):
        previous = real(signum, handler)
        calls.append(handler)
        return None if len(calls) == 1 else previous

    monkeypatch.setattr(signal, "signal", reports_unknown)
    with kr._PosixTimeout(5) as guard:
        assert guard._prev_handler is None
    assert calls[-1] is signal.SIG_DFL
    assert signal.getsignal(signal.SIGALRM) is signal.SIG_DFL
    real(signal.SIGALRM, _own_handler)


def test_guard_as_context_manager():
    guard = kr._PosixTimeout(3)
    assert (guard.seconds, guard._prev_handler) == (3, None)
    with pytest.raises(LookupError):
        with guard as entered:
            assert entered is guard and guard._prev_handler is _own_handler
            assert signal.getsignal(signal.SIGALRM) is kr._PosixTimeout._timeout_handler
            assert 0 < signal.alarm(3) <= 3  # an alarm is pending
            raise LookupError  # never swallowed
    assert clean()
    with pytest.raises(TimeoutError, match=r"^keyring operation timed out \(>5s\)$"):
        kr._PosixTimeout._timeout_handler(signal.SIGALRM, None)


def test_guard_built_without_init_fails_cleanly():
    guard = kr._PosixTimeout.__new__(kr._PosixTimeout)
    with pytest.raises(AttributeError):
        guard.seconds
    with pytest.raises(AttributeError):
        guard.__enter__()
    assert guard.__exit__(None, None, None) is False
    assert clean()


def test_operations_enter_the_module_guard_looked_up_per_call(store, monkeypatch):
    store.set_password("velquin", "DART_API_KEY", "k")
    made = []

    class Expired:
        def __init__(self, seconds):
            made.append(seconds)

        def __enter__(self):
            raise TimeoutError("keyring operation timed out (>5s)")

        def __exit__(self, *exc_info):
            raise AssertionError("left without having been entered")

    monkeypatch.setattr(kr, "_PosixTimeout", Expired)
    with pytest.raises(KUE) as info:
        kr.save("k2")
    assert str(info.value) == "keyring operation timed out (>5s)" + HANG + PLAINTEXT_LINES
    assert (kr.load(), kr.delete(), kr.is_responsive(3)) == (None, False, False)
    assert kr.backend_status() == (False, "keyring operation timed out (>5s) — Secret Service 가 응답하지 않습니다.")
    assert made == [5, 5, 5, 5, 5, 3, 5]
    assert store.get_password("velquin", "DART_API_KEY") == "k"


def test_guard_on_windows_touches_no_signal(monkeypatch):
    with monkeypatch.context() as mp:
        mp.setattr(sys, "platform", "win32")
        with kr._PosixTimeout(1) as guard:
            assert signal.getsignal(signal.SIGALRM) is _own_handler
            assert signal.alarm(0) == 0
    assert guard._prev_handler is None


@pytest.mark.parametrize(
    "platform, display, wayland, headless",
    [
        ("linux", "", None, True),
        ("linux", None, None, True),
        ("linux", ":0", None, False),
        ("linux", "", "wayland-0", False),
        ("darwin", None, None, False),
        ("win32", None, None, False),
    ],
)
def test_is_headless_linux(monkeypatch, platform, display, wayland, headless):
    for name, value in (("DISPLAY", display), ("WAYLAND_DISPLAY", wayland)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    with monkeypatch.context() as mp:
        mp.setattr(sys, "platform", platform)
        result = kr._is_headless_linux()
    assert result is headless
