"""Company-code directory against a DART stand-in on 127.0.0.1: download, cache file,
freshness, fall-backs, cool-down, forced refresh, cancellation, the cache diagnosis and repair."""
import asyncio
import datetime as dt
import json
import os
import re
import threading
import time

import pytest

from support import dart
from velquin import _faultkind, _safe
from velquin import _firmindex as fi
from velquin import _metrics


KEY = dart.KEY
SAMPLE = dart.corp_xml(dart.SAMPLE_ROWS)
OTHER = dart.corp_xml([("00000001", "다른 회사", "Other", "000001", "20250101")])
DAY = 86400
NOT_ARCHIVE = "DART가 기업코드 파일 대신 다른 응답을 보냈습니다: "
RECENT = "기업코드 파일을 조금 전에 받지 못했습니다 — "
LATER = " (잠시 후 다시 시도해주세요)"


pytestmark = pytest.mark.usefixtures("fresh_directory")


@pytest.fixture
def server(dart_server):
    return dart_server


def new_process(monkeypatch):
    """The state of a process that starts now (the cache file stays)."""
    for name, value in [("_loaded_at", 0.0), ("_failed_at", 0.0), ("_failure_reason", ""), ("_failure_error", None),
                        ("_by_firmindex", {}), ("_by_stock_code", {}), ("_by_name_lower", {})]:
        setattr(fi, name, value)
    fi._lock = asyncio.Lock()


def load(force=False):
    return asyncio.run(fi.ensure_loaded(force))


def cache_file(content=None, age=0.0):
    path = fi._cache_path()
    if content is not None:
        path.write_bytes(content)
        at = time.time() - age
        os.utime(path, (at, at))
    return path


def codes():
    return list(fi._by_firmindex)


def temp_files():
    return sorted(p.name for p in fi._cache_path().parent.iterdir() if p.name.endswith(".tmp"))


def test_download_writes_the_cache_and_a_new_process_reads_it(server, monkeypatch):
    load()
    assert server.requests == [("/api/corpCode.xml", {"crtfc_key": KEY})]
    assert fi._cache_path().read_bytes() == SAMPLE  # the member, byte for byte
    assert codes() == [r[0] for r in dart.SAMPLE_ROWS]
    assert fi._loaded_at > 0 and fi._failed_at == 0 and fi._failure_reason == ""
    load()
    assert len(server.requests) == 1  # loaded once per process

    new_process(monkeypatch)
    load()
    assert len(server.requests) == 1 and codes() == [r[0] for r in dart.SAMPLE_ROWS]
    assert asyncio.run(fi.lookup_by_stock_code("005930")).corp_name == "삼성전자"


def test_six_day_old_cache_is_used_and_not_rewritten(server):
    path = cache_file(OTHER, age=6 * DAY)
    mtime = path.stat().st_mtime
    load()
    assert server.requests == [] and codes() == ["00000001"] and path.stat().st_mtime == mtime


def test_stale_cache_and_a_failing_download(server):
    server.serve((500, b"down"))
    path = cache_file(OTHER, age=8 * DAY)
    mtime = path.stat().st_mtime
    load()  # no error: the stale directory serves
    assert codes() == ["00000001"] and path.stat().st_mtime == mtime and path.read_bytes() == OTHER
    assert len(server.requests) == 2  # one retry
    assert fi._failed_at > 0 and fi._failure_reason.startswith("HTTPStatusError: Server error '500")
    assert KEY not in fi._failure_reason and "crtfc_key=***" in fi._failure_reason
    load()
    assert len(server.requests) == 2  # later calls return at once


def test_stale_cache_and_a_good_download(server):
    path = cache_file(OTHER, age=8 * DAY)
    load()
    assert len(server.requests) == 1 and path.read_bytes() == SAMPLE and time.time() - path.stat().st_mtime < 60
    assert codes() == [r[0] for r in dart.SAMPLE_ROWS]


@pytest.mark.parametrize("content", [b"not xml at all", dart.corp_xml([])])
def test_fresh_cache_without_companies_is_no_cache(server, content):
    cache_file(content)
    server.serve((404, b"gone"))
    with pytest.raises(Exception) as info:
        load()
    assert type(info.value).__name__ == "HTTPStatusError" and KEY not in str(info.value)
    assert len(server.requests) == 1  # a 404 is not retried
    assert cache_file().read_bytes() == content


def test_cool_down_after_a_failed_download(server, monkeypatch):
    server.serve((500, b"down"))
    with pytest.raises(Exception) as first:
        load()
    assert type(first.value).__name__ == "HTTPStatusError"
    reason = fi._failure_reason
    assert reason == ("HTTPStatusError: " + str(first.value))[:200]
    asked = len(server.requests)
    for ago in (0.5, 59.0):
        fi._failed_at = time.time() - ago
        with pytest.raises(RuntimeError) as info:
            load()
        assert str(info.value) == RECENT + reason + LATER
        assert info.value.__cause__ is first.value  # the failure repeated, without its frames
        assert first.value.__traceback__ is None
        assert len(server.requests) == asked
    cache_file(SAMPLE)  # another process wrote a fresh file meanwhile: used once the pause is over
    fi._failed_at = time.time() - 60.0
    load()
    assert len(server.requests) == asked and codes() == [r[0] for r in dart.SAMPLE_ROWS]
    assert fi._failed_at == 0 and fi._failure_reason == ""


def test_forced_refresh(server):
    load()
    loaded = fi._by_firmindex
    server.serve((500, b"down"))
    with pytest.raises(Exception):
        load(force=True)
    assert fi._by_firmindex is loaded and fi._failed_at > 0  # the old directory stays in use
    load()
    assert len(server.requests) == 3
    server.serve_document(OTHER)
    fi._failed_at = time.time() - 1
    asyncio.run(fi.ensure_loaded(force_refresh=True))  # ignores the failure remembered a second ago
    assert codes() == ["00000001"] and fi._failed_at == 0 and fi._cache_path().read_bytes() == OTHER


def test_document_without_companies(server):
    server.serve_document(dart.corp_xml([]))
    with pytest.raises(RuntimeError, match="^받은 기업코드 파일에 기업이 한 곳도 들어있지 않습니다.$"):
        load()
    assert not fi._cache_path().exists()
    assert fi._failure_reason == "RuntimeError: 받은 기업코드 파일에 기업이 한 곳도 들어있지 않습니다."


def test_reply_that_is_not_the_archive(server):
    body = ('{"status":"010","message":"등록되지 않은 키입니다.",\n "request":"/api/corpCode.xml?crtfc_key='
            + KEY + '"}').encode()
    server.serve((200, body))
    with pytest.raises(RuntimeError) as info:
        load()
    assert str(info.value) == NOT_ARCHIVE + fi._error_detail_from_bytes(body)
    assert KEY not in str(info.value) and "crtfc_key=***" in str(info.value)
    server.serve((200, b""))
    fi._failed_at = 0.0
    with pytest.raises(RuntimeError, match=f"^{NOT_ARCHIVE}빈 응답$"):
        load()


UNKNOWN_KEY_XML = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><result><status>010</status>'
                   '<message>등록되지 않은 인증키입니다.</message></result>').encode()


# DART's error document in place of the archive -> the DartApiError it stands for (status, message),
# as the cause of the failure, and the error kind of the failure
@pytest.mark.parametrize("body, cause, kind", [
    (UNKNOWN_KEY_XML, ("010", "등록되지 않은 인증키입니다."), "auth"),
    (b"\xef\xbb\xbf\r\n" + json.dumps(dart.RATE_LIMITED, ensure_ascii=False).encode(),
     ("020", "요청 제한을 초과하였습니다."), "blocked"),
    (f"<result>\n <status> 011 </status>\n <message> crtfc_key={KEY} 사용할 수 없는 키입니다.</message></result>".encode(),
     ("011", "crtfc_key=*** 사용할 수 없는 키입니다."), "auth"),
    (b'{"status":"011","message":"\\ud800 key"}', ("011", "\\ud800 key"), "auth"),  # shown with its escape
    ('{"status":"000","message":"정상"}'.encode(), None, "other"),
    (b'{"status":10,"message":"x"}', None, "other"),
    (b'{"status":"010"', None, "other"),  # cut short
    (b"<result><status>01O</status><message>x</message></result>", None, "other"),
    (b"<html><body><p>Service Unavailable</p></body></html>", None, "other"),
])
def test_dart_error_document_is_the_cause(server, body, cause, kind):
    server.serve((200, body))
    with pytest.raises(RuntimeError) as info:
        load()
    assert str(info.value) == NOT_ARCHIVE + fi._error_detail_from_bytes(body)
    found = info.value.__cause__
    if cause is None:
        assert found is None
    else:
        assert type(found) is _safe.DartApiError and (found.status, found.message) == cause
    assert _faultkind.classify_exception(info.value) == kind


def test_two_first_calls_share_one_download(server):
    server.gate = threading.Event()

    async def main():
        calls = [asyncio.create_task(fi.ensure_loaded()) for _ in range(2)]
        while not server.requests:
            await asyncio.sleep(0.01)
        server.gate.set()
        return await asyncio.gather(*calls)

    assert asyncio.run(main()) == [None, None]
    assert len(server.requests) == 1 and codes() == [r[0] for r in dart.SAMPLE_ROWS]


def test_two_first_calls_while_dart_fails(server):
    server.serve((500, b"down"))

    async def main():
        return await asyncio.gather(fi.ensure_loaded(), fi.ensure_loaded(), return_exceptions=True)

    first, second = asyncio.run(main())
    assert type(first).__name__ == "HTTPStatusError"
    assert isinstance(second, RuntimeError) and str(second) == RECENT + fi._failure_reason + LATER
    assert len(server.requests) == 2  # one attempt and its retry


@pytest.mark.parametrize("stale", [False, True])
def test_cancellation_passes_through_and_is_no_failure(server, stale):
    if stale:
        cache_file(OTHER, age=8 * DAY)
    server.gate = threading.Event()

    async def main():
        task = asyncio.create_task(fi.ensure_loaded())
        while not server.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not fi._lock.locked()

    asyncio.run(main())
    assert fi._failed_at == 0 and fi._failure_reason == "" and fi._loaded_at == 0 and codes() == []
    server.gate.set()
    server.gate = None
    load()  # no cool-down: the next call downloads
    assert len(server.requests) == 2 and codes() == [r[0] for r in dart.SAMPLE_ROWS]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_and_are_no_failure(monkeypatch, exc):
    cache_file(OTHER, age=8 * DAY)

    async def interrupted():
        raise exc()

    monkeypatch.setattr(fi, "_download_firmindex", interrupted)
    with pytest.raises(exc):
        load()
    assert fi._failed_at == 0 and fi._loaded_at == 0 and not fi._lock.locked()


def test_closed_load_lets_the_lock_go(monkeypatch):
    class Suspended:
        def __await__(self):
            yield None
            return SAMPLE

    monkeypatch.setattr(fi, "_download_firmindex", lambda: Suspended())
    coro = fi.ensure_loaded()
    assert coro.send(None) is None  # suspended in the download, holding the lock
    assert fi._lock.locked()
    coro.close()
    assert not fi._lock.locked() and fi._failed_at == 0 and fi._loaded_at == 0


@pytest.mark.parametrize("message, reason", [
    ("x" * 500, ("RuntimeError: " + "x" * 500)[:200]),
    (f"GET https://dart/api/corpCode.xml?crtfc_key={KEY}&x=1", "RuntimeError: GET https://dart/api/corpCode.xml?crtfc_key=***&x=1"),
    (f"token {KEY} refused", "RuntimeError: token *** refused"),
    ("", "RuntimeError: "),
])
def test_remembered_reason(monkeypatch, message, reason):
    monkeypatch.setenv("DART_API_KEY", KEY)

    async def failing():
        raise RuntimeError(message)

    monkeypatch.setattr(fi, "_download_firmindex", failing)
    with pytest.raises(RuntimeError):
        load()
    assert fi._failure_reason == reason


# ---------------------------------------------------------------- the cache file is written safely


def test_unwritable_cache_file_does_not_cost_the_download(server):
    blocked = fi._cache_path()
    blocked.mkdir()  # a folder where the file goes: the file cannot be replaced
    load()
    assert codes() == [r[0] for r in dart.SAMPLE_ROWS] and fi._loaded_at > 0 and fi._failed_at == 0
    assert isinstance(fi._cache_write_error, OSError) and temp_files() == []
    blocked.rmdir()
    load(force=True)  # the next load that downloads writes again
    assert blocked.read_bytes() == SAMPLE and fi._cache_write_error is None


@pytest.mark.parametrize("exc", [OSError("No space left on device"), KeyboardInterrupt()])
def test_failed_write_leaves_the_old_file_whole(server, monkeypatch, exc):
    path = cache_file(OTHER, age=8 * DAY)

    def fsync(fd):
        raise exc

    monkeypatch.setattr(os, "fsync", fsync)
    if isinstance(exc, OSError):
        load()
        assert fi._cache_write_error is exc and codes() == [r[0] for r in dart.SAMPLE_ROWS]
    else:
        with pytest.raises(KeyboardInterrupt):
            load()
    assert path.read_bytes() == OTHER and temp_files() == []


def test_write_keeps_only_the_owners_permissions(server):
    path = cache_file(OTHER, age=8 * DAY)
    path.chmod(0o640)
    load()
    assert path.read_bytes() == SAMPLE and path.stat().st_mode & 0o777 == 0o600


# ---------------------------------------------------------------- diagnosis


def diagnosis_keys(d):
    return list(d) == ["exists", "last_updated", "is_fresh", "entry_count", "parseable", "writable"]


def test_diagnosis_without_a_file(tmp_path):
    d = fi.cache_diagnosis()
    assert diagnosis_keys(d)
    assert d == {"exists": False, "last_updated": None, "is_fresh": False, "entry_count": None,
                 "parseable": None, "writable": True}
    assert (tmp_path / "home" / "cache").is_dir()


@pytest.mark.parametrize("content, age, fresh, parseable, count", [
    (b"not xml", 0, True, False, 0),
    (dart.corp_xml([]), 0, True, True, 0),
    (SAMPLE, 8 * DAY, False, True, 5),
    (SAMPLE, 6 * DAY, True, True, 5),
])
def test_diagnosis_of_a_file(content, age, fresh, parseable, count):
    path = cache_file(content, age=age)
    fi._loaded_at = 12.0
    before = fi._by_firmindex
    d = fi.cache_diagnosis()
    assert diagnosis_keys(d)
    assert d["exists"] is True and d["is_fresh"] is fresh and d["parseable"] is parseable
    assert d["entry_count"] == count and type(d["entry_count"]) is int and d["writable"] is True
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", d["last_updated"])
    assert d["last_updated"] == dt.datetime.fromtimestamp(path.stat().st_mtime).isoformat(timespec="seconds")
    assert path.read_bytes() == content and fi._by_firmindex is before and fi._loaded_at == 12.0


def test_diagnosis_reports_a_folder_it_may_not_write(monkeypatch):
    monkeypatch.setattr(os, "access", lambda path, mode: False)
    assert fi.cache_diagnosis()["writable"] is False


# ---------------------------------------------------------------- repair


def backup_path():
    return fi._cache_path().with_name("corpCode.xml.bak")


def test_repair_needs_yes(tmp_path):
    assert fi.repair_firmindex_cache(yes=False) == {"repaired": False,
                                                    "message": "재다운로드하려면 --yes 플래그가 필요합니다."}
    assert fi.repair_firmindex_cache(yes=0)["repaired"] is False
    assert not (tmp_path / "home").exists()
    with pytest.raises(TypeError):
        fi.repair_firmindex_cache(True)
    with pytest.raises(TypeError):
        fi.repair_firmindex_cache()


def test_repair_without_a_cache_file(server):
    result = fi.repair_firmindex_cache(yes=True)
    d = fi.cache_diagnosis()
    assert result == {"repaired": True, "entry_count": 5, "last_updated": d["last_updated"]}
    assert list(result) == ["repaired", "entry_count", "last_updated"]
    assert not backup_path().exists() and fi._cache_path().read_bytes() == SAMPLE
    assert codes() == [r[0] for r in dart.SAMPLE_ROWS]  # the calling process has the new directory


def test_two_repairs_in_a_row(server):
    path = cache_file(OTHER, age=3 * DAY)
    old_mtime = path.stat().st_mtime
    assert fi.repair_firmindex_cache(yes=True)["repaired"] is True
    assert backup_path().read_bytes() == OTHER and backup_path().stat().st_mtime == old_mtime
    assert path.read_bytes() == SAMPLE
    server.serve_document(OTHER)
    assert fi.repair_firmindex_cache(yes=True) == {"repaired": True, "entry_count": 1,
                                                   "last_updated": fi.cache_diagnosis()["last_updated"]}
    assert backup_path().read_bytes() == SAMPLE and path.read_bytes() == OTHER


def test_failed_repair_keeps_the_file(server):
    path = cache_file(OTHER, age=3 * DAY)
    server.serve((500, b"down"))
    result = fi.repair_firmindex_cache(yes=True)
    assert result["repaired"] is False and list(result) == ["repaired", "message"]
    assert result["message"].startswith("재다운로드 실패: HTTPStatusError: Server error '500")
    assert KEY not in result["message"]
    assert path.read_bytes() == backup_path().read_bytes() == OTHER
    assert fi._failed_at > 0  # the failed download is remembered in this process


def test_a_failed_backup_write_leaves_the_earlier_backup_whole(server, monkeypatch):
    path = cache_file(OTHER, age=3 * DAY)
    backup_path().write_bytes(b"an earlier backup")

    def fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", fsync)
    result = fi.repair_firmindex_cache(yes=True)
    assert result["repaired"] is False and result["message"].startswith("재다운로드 실패: OSError: ")
    assert backup_path().read_bytes() == b"an earlier backup" and path.read_bytes() == OTHER
    assert server.requests == [] and temp_files() == []  # no download without a backup


def test_backup_and_restore_keep_time_and_the_owners_permissions(server, monkeypatch):
    path = cache_file(OTHER, age=3 * DAY)
    path.chmod(0o640)
    stamp = path.stat().st_mtime_ns

    def broken(entries):
        raise RuntimeError("index failure")

    monkeypatch.setattr(fi, "_build_indexes", broken)  # fails after the new file is written
    assert fi.repair_firmindex_cache(yes=True)["repaired"] is False
    for p in (path, backup_path()):
        assert p.read_bytes() == OTHER and p.stat().st_mtime_ns == stamp and p.stat().st_mode & 0o777 == 0o600
    assert temp_files() == []


def test_failed_repair_puts_the_old_file_back(server, monkeypatch):
    path = cache_file(OTHER, age=3 * DAY)

    def broken(entries):
        raise RuntimeError("index failure")

    monkeypatch.setattr(fi, "_build_indexes", broken)  # fails after the new file is written
    result = fi.repair_firmindex_cache(yes=True)
    assert result == {"repaired": False, "message": "재다운로드 실패: RuntimeError: index failure"}
    assert path.read_bytes() == backup_path().read_bytes() == OTHER and temp_files() == []


def test_failed_repair_masks_the_key_itself(server, monkeypatch):
    # The message is masked here, whatever the detail helper does with the text.
    cache_file(OTHER, age=3 * DAY)
    monkeypatch.setattr(_metrics, "_error_detail", lambda e: str(e))

    def broken(entries):
        raise RuntimeError(f"GET /api/corpCode.xml?crtfc_key=abc123secret&x=1 with {KEY}")

    monkeypatch.setattr(fi, "_build_indexes", broken)
    result = fi.repair_firmindex_cache(yes=True)
    assert result == {"repaired": False,
                      "message": "재다운로드 실패: RuntimeError: GET /api/corpCode.xml?crtfc_key=***&x=1 with ***"}


def test_repair_that_cannot_write_the_file(server, monkeypatch):
    path = cache_file(OTHER, age=3 * DAY)

    def fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", fsync)
    result = fi.repair_firmindex_cache(yes=True)
    assert result == {"repaired": False,
                      "message": "재다운로드 실패: OSError: " + _metrics._error_detail(OSError(28, "No space left on device"))}
    assert path.read_bytes() == OTHER


def test_repair_inside_a_running_loop(server):
    async def main():
        return fi.repair_firmindex_cache(yes=True)

    result = asyncio.run(main())
    assert result["repaired"] is False and result["message"].startswith("재다운로드 실패: RuntimeError: ")
    assert server.requests == []
