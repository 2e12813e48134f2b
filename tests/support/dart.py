"""DART's Open API as the tests meet it: status replies, the company-code document and its
ZIP archive, and two stand-ins on 127.0.0.1 -- the company-code download and the company
endpoint that checks a key."""
from __future__ import annotations

import io
import threading
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

from support.fake_http import FakeService, Reply

KEY = "0123456789abcdef0123456789abcdef01234567"  # 40 hexadecimal characters, like a DART key
FIELDS = ("corp_code", "corp_name", "corp_eng_name", "stock_code", "modify_date")
HERE = Path(__file__).resolve().parents[1] / "fixtures" / "firmindex"

NO_DATA = {"status": "013", "message": "조회된 데이타가 없습니다."}
RATE_LIMITED = {"status": "020", "message": "요청 제한을 초과하였습니다."}
UNKNOWN_KEY = {"status": "010", "message": "등록되지 않은 인증키입니다."}


def ok(**fields) -> dict:
    """A successful reply holding `fields`."""
    return {"status": "000", "message": "정상", **fields}


SAMPLE_ROWS = [
    ("00126380", "삼성전자", "SAMSUNG ELECTRONICS CO,.LTD", "005930", "20240102"),
    ("00164779", "SK하이닉스", "SK hynix Inc.", "000660", "20240103"),
    ("00434003", "다코", "Daco corporation", " ", "20170630"),
    ("00356370", "LG전자", "LG Electronics Inc.", "066570", "20240105"),
    ("00401731", "lg전자서비스", "", "", "20200101"),
]


def numbered_rows(count: int) -> list[tuple]:
    """`count` listed companies: 00000001 회사1 ... with stock codes 000001 ..."""
    return [(f"{i:08d}", f"회사{i}", f"Co {i}", f"{i:06d}", "20240101") for i in range(1, count + 1)]


def corp_xml(rows, encoding: str = "UTF-8") -> bytes:
    """A company-code document: one `list` per row (a tuple of the five texts)."""
    parts = [f'<?xml version="1.0" encoding="{encoding}"?>\n<result>\n']
    for row in rows:
        parts.append("  <list>\n")
        for tag, value in zip(FIELDS, row):
            parts.append(f"    <{tag}>{escape(value)}</{tag}>\n")
        parts.append("  </list>\n")
    parts.append("</result>\n")
    return "".join(parts).encode(encoding)


def archive(*members: tuple[str, bytes], compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """A ZIP archive of (name, data) members, as DART serves its files."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


def corp_zip(rows) -> bytes:
    """The company-code archive of `rows`, as `corpCode.xml` serves it."""
    return archive(("CORPCODE.xml", corp_xml(rows)))


class DartServer(FakeService):
    """The company-code download: every request gets the next of `replies`, (status, body)
    pairs given out in order (the last one repeats); `requests` logs (path, query); `gate`,
    when set, holds every reply until it is released. `base` is the API base (…/api)."""

    def __init__(self):
        self.replies: list[tuple[int, bytes]] = [(200, corp_zip(SAMPLE_ROWS))]
        self.gate: threading.Event | None = None
        super().__init__(fallback=self._reply)
        self.base = self.origin + "/api"

    def _reply(self, request):
        if self.gate is not None:
            request.wait(self.gate, 30)
        status, body = self.replies[min(len(self.requests), len(self.replies)) - 1]
        return Reply(status, body)

    def serve(self, *replies: tuple[int, bytes]) -> None:
        self.replies = list(replies)

    def serve_document(self, xml: bytes, name: str = "CORPCODE.xml") -> None:
        self.serve((200, archive((name, xml))))

    def close(self) -> None:
        if self.gate is not None:
            self.gate.set()
        super().close()


class KeyServer(FakeService):
    """DART's company endpoint as the key check asks it: `replies` maps a crtfc_key to
    (HTTP status, JSON value), or to "hold" for an answer that waits until the server closes;
    other keys are refused with status 010. `keys` lists every key asked about."""

    def __init__(self):
        self.replies: dict = {}
        super().__init__(fallback=self._reply)
        self.base = self.origin + "/api"

    @property
    def keys(self) -> list[str]:
        return [r.query.get("crtfc_key", "") for r in self.requests]

    def _reply(self, request):
        reply = self.replies.get(request.query.get("crtfc_key", ""), (200, UNKNOWN_KEY))
        if reply == "hold":  # an answer that takes until the test lets it go
            request.wait(self.release, 20)
            reply = (200, UNKNOWN_KEY)
        status, value = reply
        return Reply.json(value, status)

    def accept(self, key: str, corp_name: str = "삼성전자", status: str = "000") -> None:
        self.replies[key] = (200, {"status": status, "message": "정상", "corp_name": corp_name})
