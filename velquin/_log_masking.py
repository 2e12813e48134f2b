"""The server's log with every DART key masked: standard error, written line by line.

AI clients keep a server's standard error as its log file. Whatever writes there (the log's
handler: httpx logs each request's address, whose query holds ``crtfc_key``; the SDK's own
loggers quote a client's request; warnings and tracebacks) writes through ``MaskedLines``,
which masks each line with the keys this process knows (``_safe._mask_keys``: crtfc_key
values, DART_API_KEY's key and every key a lookup has handed out) before it reaches the
stream. It is the log's counterpart of the masking of every message the server sends
(``velquin._callshape``), and like it never reads the keychain itself.
"""
from __future__ import annotations

import sys
import threading


class MaskedLines:
    """A text stream that writes each line to ``stream`` with every DART key masked. A line goes
    out once it ends; a flush writes what is pending as it stands. Anything else asked of the
    stream is the stream's own."""

    def __init__(self, stream):
        self._stream = stream
        self._pending: list[str] = []
        self._lock = threading.RLock()

    def write(self, text: str) -> int:
        with self._lock:
            end = text.rfind("\n") + 1
            if not end:
                self._pending.append(text)
            else:
                self._pending.append(text[:end])
                self._put()
                if end < len(text):
                    self._pending.append(text[end:])
        return len(text)

    def writelines(self, lines) -> None:
        for line in lines:
            self.write(line)

    def flush(self) -> None:
        with self._lock:
            self._put()
            self._stream.flush()

    def _put(self) -> None:
        text, self._pending = "".join(self._pending), []
        if not text:
            return
        try:
            from velquin import _safe

            text = _safe._mask_keys(text)
        except Exception as exc:
            text = f"(log lines withheld: they could not be masked: {type(exc).__name__})\n"
        self._stream.write(text)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def mask_standard_error() -> None:
    """Puts ``sys.stderr`` behind ``MaskedLines`` (once: a stream already masked stays as it is)."""
    if sys.stderr is not None and not isinstance(sys.stderr, MaskedLines):
        sys.stderr = MaskedLines(sys.stderr)
