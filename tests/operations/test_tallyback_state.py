"""Upload state of the usage reporter: consent, homes, watermark, lock and the OS label."""
import datetime as dt
import json
import os
import platform
import time

import pytest

import velquin._tallyback as tb

ID = "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b"


@pytest.fixture
def manager(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MOSSGROVE_TELEMETRY", raising=False)
    path = tmp_path / ".mossgrove-manager"
    path.mkdir()
    return path


def test_places(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert tb._manager_dir() == tmp_path / ".mossgrove-manager"
    assert tb._sent_path() == tmp_path / ".mossgrove-manager" / "telemetry_quill.json"
    assert list(tb._QUILL_HOMES) == ["tidemark", "velquin", "wrenfield"]


@pytest.mark.parametrize("value, expected", [
    (None, ".velquin"), ("", ".velquin"), ("rel/dir", "rel/dir"), (" ~/x ", " ~/x "), ("/abs/dir", "/abs/dir"),
])
def test_quill_home(tmp_path, monkeypatch, value, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    if value is None:
        monkeypatch.delenv("VELQUIN_HOME", raising=False)
    else:
        monkeypatch.setenv("VELQUIN_HOME", value)
    got = tb._quill_home("velquin")
    assert str(got) == (str(tmp_path / expected) if expected.startswith(".") else expected)
    monkeypatch.setenv("TIDEMARK_HOME", "/t")
    assert str(tb._quill_home("tidemark")) == "/t"
    with pytest.raises(LookupError):
        tb._quill_home("other")


@pytest.mark.parametrize("content, expected", [
    ({"consent": True, "install_id": ID, "sent_through": "2024-05-01"}, (True, ID, "2024-05-01")),
    ({"consent": True, "install_id": ID}, (True, ID, None)),
    ({"consent": True, "install_id": "-" * 36, "sent_through": 5}, (True, "-" * 36, 5)),
    ({"consent": True, "install_id": ID.upper()}, (False, None, None)),
    ({"consent": True, "install_id": ID[:-1]}, (False, None, None)),
    ({"consent": True, "install_id": ID + "0"}, (False, None, None)),
    ({"consent": True, "install_id": 123456789012345678901234567890123456}, (True, "1234567890" * 3 + "123456", None)),
    ({"consent": True, "install_id": None}, (False, None, None)),
    ({"consent": 1, "install_id": ID}, (False, None, None)),
    ({"consent": "true", "install_id": ID}, (False, None, None)),
    ({"install_id": ID}, (False, None, None)),
    ([1], (False, None, None)),
    (None, (False, None, None)),
    ("text", (False, None, None)),
])
def test_consent(manager, content, expected):
    (manager / "telemetry.json").write_text(json.dumps(content))
    assert tb._consent() == expected


@pytest.mark.parametrize("raw", [b"\xef\xbb\xbf" + json.dumps({"consent": True, "install_id": ID}).encode(),
                                 b'{"consent": true, "install_id": "\xff"}', b"{", b""])
def test_unreadable_consent_is_no_consent(manager, raw):
    (manager / "telemetry.json").write_bytes(raw)
    assert tb._consent() == (False, None, None)


@pytest.mark.parametrize("switch, expected", [(" 0 ", False), ("0", False), ("\t0\n", False), ("false", True),
                                              ("00", True), ("", True)])
def test_consent_switch(manager, monkeypatch, switch, expected):
    (manager / "telemetry.json").write_text(json.dumps({"consent": True, "install_id": ID}))
    monkeypatch.setenv("MOSSGROVE_TELEMETRY", switch)
    assert tb._consent()[0] is expected


def test_consent_without_manager_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "nowhere"))
    monkeypatch.delenv("MOSSGROVE_TELEMETRY", raising=False)
    assert tb._consent() == (False, None, None)


# ---------------------------------------------------------------- watermark


def test_watermark_members(manager):
    assert tb._read_sent() == {}
    tb._write_sent("velquin", "2024-05-01", True)
    text = (manager / "telemetry_quill.json").read_text()
    data = json.loads(text)
    assert list(data) == ["velquin", "velquin#rev", "velquin@"]
    assert data["velquin"] == "2024-05-01" and data["velquin#rev"] == 3
    stamp = dt.datetime.strptime(data["velquin@"], "%Y-%m-%dT%H:%M:%S")
    assert abs((dt.datetime.now() - stamp).total_seconds()) < 5
    assert text == json.dumps(data) and "\n" not in text
    tb._write_sent("velquin", "2024-05-03", False)
    again = json.loads((manager / "telemetry_quill.json").read_text())
    assert again == {"velquin": "2024-05-03", "velquin#rev": 3, "velquin@": data["velquin@"]}


def test_other_members_survive_in_place(manager):
    # A skip note that an earlier version kept in this file is dropped: the file holds the members the manager
    # app knows (another product's note is its own to drop).
    before = {"tidemark": "2024-04-01", "tidemark#rev": 3, "velquin": "x", "note": "한글", "wrenfield@": None,
              "velquin!skipped": {"2024-04-30": "TypeError"}, "tidemark!skipped": {}}
    (manager / "telemetry_quill.json").write_text(json.dumps(before, ensure_ascii=False))
    tb._write_sent("velquin", "2024-05-01", False)
    text = (manager / "telemetry_quill.json").read_text()
    assert list(json.loads(text)) == ["tidemark", "tidemark#rev", "velquin", "note", "wrenfield@", "tidemark!skipped",
                                      "velquin#rev"]
    assert "\\ud55c\\uae00" in text and text.isascii()


@pytest.mark.parametrize("raw", [b"not json", b"[1]", b"\xff", b"\xef\xbb\xbf{}"])
def test_unreadable_watermark_starts_afresh(manager, raw):
    (manager / "telemetry_quill.json").write_bytes(raw)
    assert tb._read_sent() == {}
    tb._write_sent("velquin", "2024-05-01", False)
    assert json.loads((manager / "telemetry_quill.json").read_text()) == {"velquin": "2024-05-01", "velquin#rev": 3}


def test_watermark_temporary_file_never_follows_a_planted_link(manager):
    victim = manager.parent / "victim.txt"
    victim.write_text("keep me")
    tmp = manager / f"telemetry_quill.{os.getpid()}.tmp"
    tmp.symlink_to(victim)
    tb._write_sent("velquin", "2024-05-01", False)
    assert victim.read_text() == "keep me"
    assert not tmp.exists() and not tmp.is_symlink()
    assert json.loads((manager / "telemetry_quill.json").read_text())["velquin"] == "2024-05-01"


def test_a_write_removes_temporary_files_that_killed_writers_left(manager):
    # name -> (seconds since its last change, whether the write removes it)
    entries = {
        "telemetry_quill.4242.tmp": (120, True),
        "telemetry_quill.98765432.tmp": (61, True),
        "telemetry_quill.4243.tmp": (30, False),  # a writer may still be at it
        "telemetry_quill.x42.tmp": (120, False),
        "telemetry_quill..tmp": (120, False),
        "telemetry_quill.4242.tmp.bak": (120, False),
        "other.4242.tmp": (120, False),
        "telemetry_quill.velquin.lock": (120, False),
    }
    now = time.time()
    for name, (age, _) in entries.items():
        (manager / name).write_text("x")
        os.utime(manager / name, (now - age, now - age))
    (manager / "telemetry_quill.4244.tmp").mkdir()  # not a file: never ours
    os.utime(manager / "telemetry_quill.4244.tmp", (now - 120, now - 120))
    tb._write_sent("velquin", "2024-05-01", False)
    kept = {p.name for p in manager.iterdir()}
    assert kept == {name for name, (_, gone) in entries.items() if not gone} | {
        "telemetry_quill.4244.tmp", "telemetry_quill.json"}


def test_watermark_keeps_the_file_mode(manager):
    path = manager / "telemetry_quill.json"
    path.write_text("{}")
    path.chmod(0o640)
    tb._write_sent("velquin", "2024-05-01", False)
    assert path.stat().st_mode & 0o777 == 0o640


def test_unwritable_manager_directory_raises(manager, monkeypatch):
    monkeypatch.setattr(tb, "_sent_path", lambda: manager / "missing" / "telemetry_quill.json")
    with pytest.raises(OSError):
        tb._write_sent("velquin", "2024-05-01", True)


def test_skip_notes_live_in_the_product_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("VELQUIN_HOME", str(home))
    notes = home / "usage_skipped.json"
    notes.write_text("not json")  # starts afresh
    tb._note_skipped("velquin", {"2024-05-01": "TypeError"})
    older = {(dt.date(2023, 1, 1) + dt.timedelta(days=i)).isoformat(): "ValueError" for i in range(200)}
    tb._note_skipped("velquin", older)
    kept = json.loads(notes.read_text())
    assert len(kept) == 180 and list(kept) == sorted(kept) and kept["2024-05-01"] == "TypeError"
    monkeypatch.setenv("VELQUIN_HOME", str(notes / "below-a-file"))
    tb._note_skipped("velquin", {"2024-05-02": "TypeError"})  # a note that cannot be written is passed over


@pytest.mark.parametrize("before", [None, 0o644])
def test_skip_notes_are_the_users_alone(tmp_path, monkeypatch, umask_022, before):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path))
    notes = tmp_path / "usage_skipped.json"
    if before is not None:
        notes.write_text("{}")
        notes.chmod(before)
    tb._note_skipped("velquin", {"2024-05-01": "TypeError"})
    assert notes.stat().st_mode & 0o777 == 0o600 and json.loads(notes.read_text()) == {"2024-05-01": "TypeError"}


# ---------------------------------------------------------------- lock


def test_claim(manager):
    path = tb._claim("velquin")
    assert path == manager / "telemetry_quill.velquin.lock"
    assert path.read_bytes() == str(os.getpid()).encode()
    assert tb._claim("velquin") is None
    assert tb._claim("tidemark") == manager / "telemetry_quill.tidemark.lock"


@pytest.mark.parametrize("age, taken", [(600, False), (599.5, False), (600.5, True), (601, True), (5, False),
                                        (3600, True)])
def test_stale_lock(manager, monkeypatch, age, taken):
    # The clock stands still, so the age is exact: stale means older than 600 seconds, fractions included.
    now = 1_700_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    lock = manager / "telemetry_quill.velquin.lock"
    lock.write_text("1")
    os.utime(lock, (now - age, now - age))
    got = tb._claim("velquin")
    assert (got is not None) is taken
    assert lock.read_text() == (str(os.getpid()) if taken else "1")


def test_claim_without_manager_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert tb._claim("velquin") is None


# ---------------------------------------------------------------- OS label


@pytest.mark.parametrize("system, extra, expected", [
    ("Windows", {"build": 22000}, "Windows 11 (22000)"),
    ("Windows", {"build": 19045}, "Windows 10 (19045)"),
    ("Windows", {"build": 7601}, "Windows 10 (7601)"),
    ("Darwin", {"mac": "14.5", "machine": "arm64"}, "macOS 14.5 arm64"),
    ("Darwin", {"mac": "", "machine": "x86_64"}, "macOS  x86_64"),
    ("Linux", {"release": "6.1.0-18-amd64"}, "Linux 6.1.0-18-amd64"),
])
def test_os_label(monkeypatch, system, extra, expected):
    import sys
    import types

    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "release", lambda: extra.get("release", "r"))
    monkeypatch.setattr(platform, "machine", lambda: extra.get("machine", "m"))
    monkeypatch.setattr(platform, "mac_ver", lambda: (extra.get("mac", ""), ("", "", ""), ""))
    monkeypatch.setattr(sys, "getwindowsversion", lambda: types.SimpleNamespace(build=extra.get("build", 0)),
                        raising=False)
    assert tb._os_label() == expected
