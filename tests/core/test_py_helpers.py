"""Core helpers of the py area: files replaced whole, records made without
__init__, and the small interop helpers, held against what the host does."""
import asyncio
import dataclasses
import os
import stat
import sys

import pytest

ct = pytest.importorskip("velquin._coretest")


def mode_of(path):
    return stat.S_IMODE(path.stat().st_mode)


def names(folder):
    return sorted(p.name for p in folder.iterdir())


# ---------------------------------------------------------------- replace_file


@pytest.mark.parametrize("data", [b"new", bytearray(b"new"), memoryview(b"xnew")[1:]])
def test_replace_writes_any_bytes_like_and_leaves_only_the_file(tmp_path, data):
    path = tmp_path / "state.json"
    path.write_bytes(b"old")
    ct.replace_file(path, data)
    assert path.read_bytes() == b"new" and names(tmp_path) == ["state.json"]


@pytest.mark.parametrize(
    "existing, given, want",
    [(None, None, 0o644), (0o640, None, 0o640), (0o604, None, 0o604), (None, 0o600, 0o600), (0o644, 0o600, 0o600)],
)
def test_mode_is_kept_or_given(tmp_path, existing, given, want):
    path = tmp_path / "f"
    if existing is not None:
        path.write_bytes(b"old")
        path.chmod(existing)
    old = os.umask(0o022)
    try:
        ct.replace_file(str(path), b"new", mode=given)
    finally:
        os.umask(old)
    assert path.read_bytes() == b"new" and mode_of(path) == want


def test_a_given_mode_holds_from_the_temporary_file_on(tmp_path, monkeypatch):
    path = tmp_path / "secret"
    seen = []
    real_replace = os.replace

    def replace(src, dst):
        seen.append(mode_of(type(path)(src)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    ct.replace_file(path, b"key", mode=0o600)
    assert seen == [0o600]


@pytest.mark.parametrize("follow", [True, False])
def test_symbolic_link(tmp_path, follow):
    real = tmp_path / "real.json"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(real)
    ct.replace_file(link, b"new", follow_link=follow)
    if follow:  # the file behind the link is replaced, the link stays
        assert link.is_symlink() and real.read_bytes() == b"new" and mode_of(real) == 0o640
    else:  # the link itself is replaced, its target untouched
        assert not link.is_symlink() and link.read_bytes() == b"new" and real.read_bytes() == b"old"
    assert names(tmp_path) == ["link.json", "real.json"]


@pytest.mark.parametrize("step", ["fdopen", "fsync", "replace"])
@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), KeyboardInterrupt()])
def test_a_failure_before_the_rename_leaves_the_original_and_no_temporary(tmp_path, monkeypatch, step, error):
    path = tmp_path / "state.json"
    path.write_bytes(b"old")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(os, step, fail)
    with pytest.raises(type(error)) as raised:
        ct.replace_file(path, b"new")
    assert raised.value is error  # the host's own exception, unchanged
    assert path.read_bytes() == b"old" and names(tmp_path) == ["state.json"]


def test_a_failed_write_may_leave_its_temporary_file(tmp_path, monkeypatch):
    path = tmp_path / "state.json"
    path.write_bytes(b"old")
    temp = tmp_path / "state.tmp"
    monkeypatch.setattr(os, "replace", lambda *a: (_ for _ in ()).throw(OSError("no")))
    with pytest.raises(OSError):
        ct.replace_file(path, b"new", temp=temp, remove_temp_on_error=False)
    assert path.read_bytes() == b"old" and temp.read_bytes() == b"new"


def test_a_given_temporary_name_never_writes_through_a_planted_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    temp = tmp_path / "state.tmp"
    temp.symlink_to(victim)
    path = tmp_path / "state.json"
    ct.replace_file(path, b"new", temp=temp)
    assert victim.read_bytes() == b"keep me" and path.read_bytes() == b"new"
    assert not temp.exists() and not temp.is_symlink()


def test_errors_are_the_host_s(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        ct.replace_file(tmp_path / "no" / "such" / "file", b"x")
    assert missing.value.filename.startswith(str(tmp_path / "no" / "such"))
    with pytest.raises(TypeError):
        ct.replace_file(tmp_path / "f", "text is not bytes")
    assert names(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root can give a file away")
@pytest.mark.parametrize("keep", [True, False])
def test_owner_kept_when_asked(tmp_path, keep):
    path = tmp_path / "f"
    path.write_bytes(b"old")
    os.chown(path, 4321, 4321)
    ct.replace_file(path, b"new", keep_owner=keep)
    assert (path.stat().st_uid == 4321) is keep


def _age(path, seconds):
    t = path.lstat().st_mtime - seconds
    os.utime(path, (t, t), follow_symlinks=False)


def test_a_write_removes_only_its_own_stale_temporaries(tmp_path):
    path = tmp_path / "corpCode.xml"
    stale = [tmp_path / ".corpCode.xml.0123456789ab.tmp", tmp_path / ".corpCode.xml.ffffffffffff.tmp"]
    fresh = tmp_path / ".corpCode.xml.aaaaaaaaaaaa.tmp"  # a live writer's, seconds old
    others = [tmp_path / ".corpCode.xml.0123456789AB.tmp", tmp_path / ".corpCode.xml.0123.tmp",
              tmp_path / ".other.xml.0123456789ab.tmp", tmp_path / "corpCode.xml.0123456789ab.tmp"]
    for p in stale + [fresh] + others:
        p.write_bytes(b"cut")
        _age(p, 0 if p == fresh else 120)
    (tmp_path / ".corpCode.xml.bbbbbbbbbbbb.tmp").mkdir()  # not a file: kept
    _age(tmp_path / ".corpCode.xml.bbbbbbbbbbbb.tmp", 120)
    link = tmp_path / ".corpCode.xml.cccccccccccc.tmp"
    link.symlink_to(tmp_path / "target-of-link")
    (tmp_path / "target-of-link").write_bytes(b"kept")
    _age(link, 120)

    ct.replace_file(path, b"new")
    left = set(names(tmp_path))
    assert not any(p.name in left for p in stale + [link])
    assert all(p.name in left for p in [fresh] + others)
    assert ".corpCode.xml.bbbbbbbbbbbb.tmp" in left and (tmp_path / "target-of-link").read_bytes() == b"kept"
    assert path.read_bytes() == b"new"


def test_remove_stale_temps_by_hand(tmp_path):
    leftover = tmp_path / "..claude.json.0123456789ab.tmp"
    leftover.write_bytes(b'{"key": "secret"}')
    assert ct.remove_stale_temps(tmp_path / ".claude.json") == 0  # a minute has not passed
    _age(leftover, 61)
    assert ct.remove_stale_temps(tmp_path / ".claude.json") == 1 and not leftover.exists()
    assert ct.remove_stale_temps(tmp_path / "no" / "such" / "folder" / "f") == 0


def test_read_regular_file_refuses_what_is_not_a_file(tmp_path):
    import socket

    path = tmp_path / "f"
    path.write_bytes(b"\x00data")
    assert ct.read_regular_file(path) == b"\x00data"
    link = tmp_path / "link"
    link.symlink_to(path)
    assert ct.read_regular_file(str(link)) == b"\x00data"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: an ordinary open would block for good
    sock_path = tmp_path / "sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        for odd in (fifo, tmp_path, sock_path):
            with pytest.raises(OSError):
                ct.read_regular_file(odd)
    finally:
        sock.close()
    with pytest.raises(FileNotFoundError):
        ct.read_regular_file(tmp_path / "missing")


def test_create_file_is_exclusive(tmp_path):
    path = tmp_path / "kept"
    assert ct.create_file(path, b"one", 0o600) is True
    assert ct.create_file(path, b"two", 0o600) is False
    assert path.read_bytes() == b"one" and mode_of(path) == 0o600
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "elsewhere")
    assert ct.create_file(link, b"x") is False and not (tmp_path / "elsewhere").exists()


def test_cache_file_asks_for_the_data_directory_each_time(tmp_path, monkeypatch):
    import velquin._metrics as metrics

    for sub in ("a", "b/c"):
        monkeypatch.setattr(metrics, "get_data_dir", lambda sub=sub: tmp_path / sub)
        assert ct.cache_file("x.json") == tmp_path / sub / "cache" / "x.json"
        assert (tmp_path / sub / "cache").is_dir()
    (tmp_path / "file").write_text("")
    monkeypatch.setattr(metrics, "get_data_dir", lambda: tmp_path / "file")
    with pytest.raises(OSError):
        ct.cache_file("x.json")


@pytest.mark.parametrize("age, fresh", [(0, True), (99.5, True), (100, False), (101, False), (-50, True)])
def test_freshness_is_by_age_strictly_below_the_limit(tmp_path, monkeypatch, age, fresh):
    import time

    path = tmp_path / "f"
    path.write_text("")
    os.utime(path, (1_000_000, 1_000_000))
    monkeypatch.setattr(time, "time", lambda: 1_000_000 + age)
    assert ct.is_fresh(path, 100) is fresh and ct.is_fresh(str(path), 100) is fresh
    assert ct.is_fresh(tmp_path / "absent", 100) is False


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("frozen", [True, False])
def test_a_bare_record_is_the_instance_init_makes(frozen):
    mod = sys.modules[__name__]
    cls = ct.make_record(mod, ["a", "b"], frozen=frozen)
    made = ct.bare_record(cls, ["a", "b"], [1, [2]])
    init = cls(1, [2])
    assert made == init and repr(made) == repr(init) and vars(made) == vars(init)
    assert list(vars(made)) == ["a", "b"] and cls.__doc__ == "A record."
    if frozen:
        with pytest.raises(dataclasses.FrozenInstanceError):
            made.a = 3
    else:
        assert cls.__hash__ is None


def test_slotted_record_with_methods():
    mod = sys.modules[__name__]
    cls = ct.make_record(mod, ["a"], frozen=True, slots=True, methods={"double": lambda self: self.a * 2})
    rec = cls(a=4)
    assert cls.__slots__ == ("a",) and not hasattr(rec, "__dict__")
    assert rec.double() == 8 and cls.__module__ == __name__ and cls.__doc__ == "A record."
    assert hash(rec) == hash(cls(a=4)) and rec == cls(4)


def test_bare_record_refuses_a_non_class():
    with pytest.raises(TypeError):
        ct.bare_record(object(), [], [])


# ---------------------------------------------------------------- small helpers


@pytest.mark.parametrize("value", [1, "x", None, ValueError("v"), asyncio.CancelledError()])
def test_type_name(value):
    assert ct.type_name(value) == type(value).__name__


def test_bytes_view():
    assert ct.view_bytes(b"ab") == b"ab"
    assert ct.view_bytes(memoryview(b"abc")[1:]) == b"bc"
    with pytest.raises(TypeError):
        ct.view_bytes("text")


def test_failed_ordinarily_lets_base_exceptions_through():
    assert ct.failed_ordinarily(lambda: None) is False
    assert ct.failed_ordinarily(lambda: 1 / 0) is True
    for exc in (KeyboardInterrupt, SystemExit, asyncio.CancelledError):
        with pytest.raises(exc):
            ct.failed_ordinarily(lambda: (_ for _ in ()).throw(exc()))


@pytest.mark.parametrize(
    "value, base", [(None, "https://x.test"), ("", "https://x.test"), ("http://127.0.0.1:8/", "http://127.0.0.1:8"),
                    ("http://h//", "http://h"), ("///", "")],
)
def test_environment_is_read_at_call_time(monkeypatch, value, base):
    if value is None:
        monkeypatch.delenv("VELQUIN_CORE_TEST_BASE", raising=False)
    else:
        monkeypatch.setenv("VELQUIN_CORE_TEST_BASE", value)
    assert ct.env_get("VELQUIN_CORE_TEST_BASE") == ("-" if value is None else value)
    assert ct.env_base_url("VELQUIN_CORE_TEST_BASE", "https://x.test/") == base
