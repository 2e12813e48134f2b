"""Tool-call metrics: a record of each tool call, counters and the day's starts and unclean exits,
kept in the product home, and the recent records that the diagnosis reads.

Files live in the product home (``_profile._home()``):

- ``logs/metrics_YYYYMMDD.jsonl``: one tool-call record a line;
- ``logs/counters_YYYYMMDD.jsonl``: one counter record a line (``metric``, ``labels``, ``value``);
- ``logs/lifecycle.json``: ``{"YYYY-MM-DD": {"starts": n, "unclean_exits": n}}``.

Days are local days; every timestamp is local ISO 8601 with its UTC offset, to the second.
The files hold the user's tool arguments and error details: they are the user's alone (0600,
in folders made 0700); a file written again loses any bits of group and others it had.
"""
from __future__ import annotations

import json
import os
import stat
import threading
from datetime import datetime, timedelta
from pathlib import Path

from velquin import _profile

_write_lock = threading.Lock()
_DETAIL_MAX = 200


def get_data_dir() -> Path:
    """The product's data directory: the product home. Nothing is created here."""
    return _profile._home()


def _logs_dir() -> Path:
    return get_data_dir() / "logs"


def _now() -> datetime:
    return datetime.now().astimezone().replace(microsecond=0)


def _owner_only(fd: int) -> None:
    """Takes the bits of group and others from the open file (one written before may have them)."""
    if not hasattr(os, "fchmod"):
        return
    mode = stat.S_IMODE(os.fstat(fd).st_mode)
    if mode & 0o077:
        try:
            os.fchmod(fd, mode & 0o700)
        except OSError:  # another user's file: written as before
            pass


def _open_owner_only(path: Path, flags: int, mode: str):
    """`path` opened for writing as the user's alone (created with ``FILE_MODE``)."""
    fd = os.open(path, flags | os.O_WRONLY | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), _profile.FILE_MODE)
    try:
        _owner_only(fd)
        return open(fd, mode, encoding="utf-8")
    except BaseException:
        os.close(fd)
        raise


def _masked(record: dict) -> dict:
    """The record as it is kept: every text in it (arguments at any depth, error details, the client's
    name) with each DART key this process knows masked (a user may paste the key into any argument)."""
    from velquin import _safe

    return _safe._mask_texts(record)


def _append(path: Path, record: dict) -> None:
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with _write_lock:
        _profile.make_folders(path.parent)
        with _open_owner_only(path, os.O_APPEND, "a") as fh:
            fh.write(line)


def _error_detail(exc: BaseException) -> str:
    """A short description of an exception, with any DART key masked."""
    from velquin import _safe

    text = _safe._mask_keys(str(exc)).strip() or type(exc).__name__
    text = " ".join(text.split())
    return text if len(text) <= _DETAIL_MAX else text[: _DETAIL_MAX - 1] + "…"


def record_call(tool: str, *, version: str | None = None, error: str | None = None, error_detail: str | None = None,
                cache_hit: bool = False, duration_ms: float = 0.0, output_tokens: int | None = None,
                output_chars: int = 0, kwargs: dict | None = None, host: str = "", host_version: str = "",
                session: str = "", now: datetime | None = None) -> dict:
    """Appends one tool-call record to the day's metric file and returns it.

    ``version`` defaults to the package's version. ``output_tokens`` stays null unless the
    caller counted them: the usage summary then estimates them from ``output_chars``. Any DART key
    in the record's texts is kept masked.
    """
    if version is None:
        import velquin

        version = velquin.__version__
    at = now or _now()
    record = {
        "tool": tool, "version": version, "error": error, "error_detail": error_detail,
        "cache_hit": cache_hit, "duration_ms": duration_ms, "output_tokens": output_tokens,
        "output_chars": output_chars, "kwargs": dict(kwargs or {}), "host": host,
        "host_version": host_version, "timestamp": at.isoformat(), "session": session,
    }
    record = _masked(record)
    _append(_logs_dir() / f"metrics_{at:%Y%m%d}.jsonl", record)
    return record


def record_counter(metric: str, labels: dict, value: int = 1, now: datetime | None = None) -> None:
    """Appends one counter record to the day's counter file."""
    at = now or _now()
    _append(_logs_dir() / f"counters_{at:%Y%m%d}.jsonl",
            _masked({"metric": metric, "labels": dict(labels), "value": value}))


def _count(value) -> int:
    try:
        return max(int(value or 0), 0)
    except (TypeError, ValueError, OverflowError):
        return 0


def record_lifecycle(event: str, now: datetime | None = None) -> None:
    """Counts a start ("starts") or an unclean exit ("unclean_exits") for the day."""
    if event not in ("starts", "unclean_exits"):
        raise ValueError(f"unknown lifecycle event: {event!r}")
    day = (now or _now()).strftime("%Y-%m-%d")
    path = _logs_dir() / "lifecycle.json"
    with _write_lock:
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            data = {}
        if not isinstance(data, dict):
            data = {}
        old = data.get(day) if isinstance(data.get(day), dict) else {}
        entry = {"starts": _count(old.get("starts")), "unclean_exits": _count(old.get("unclean_exits"))}
        entry[event] += 1
        data[day] = entry
        _profile.make_folders(path.parent)
        tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
        try:
            with _open_owner_only(tmp, os.O_TRUNC, "w") as fh:
                fh.write(json.dumps(data, ensure_ascii=False))
            os.replace(tmp, path)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise


def load_recent_metrics(hours: float) -> list[dict]:
    """Tool-call records of the last ``hours`` hours, oldest file first, each in written order.

    Records without a readable timestamp, and lines that are not JSON objects, are left out.
    Lines end only where the writer ends them (a line feed; a carriage return is tolerated):
    a text value may hold U+2028 or U+0085, which ``json.dumps(ensure_ascii=False)`` writes as is.
    """
    now = _now()
    since = now - timedelta(hours=hours)
    logs = _logs_dir()
    records: list[dict] = []
    day = since.date()
    while day <= now.date():
        path = logs / f"metrics_{day:%Y%m%d}.jsonl"
        day += timedelta(days=1)
        try:
            with open(path, encoding="utf-8", errors="replace", newline=None) as fh:
                lines = list(fh)
        except OSError:
            continue
        for line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if not isinstance(rec, dict):
                continue
            try:
                at = datetime.fromisoformat(str(rec["timestamp"]))
            except (KeyError, ValueError):
                continue
            if at.tzinfo is None:
                at = at.astimezone()
            if at >= since:
                records.append(rec)
    return records
