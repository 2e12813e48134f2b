"""The document tools read a filing's members one at a time, the filing's own document first, each only
when the reader reaches it; a member that turns out unreadable part-way makes the whole document
unreadable, never a partial answer."""
import asyncio
import json
import zipfile

import pytest

import velquin
from velquin import server, table_reply

from support import server_world as fakes
from support.dart import archive

RNO = "20240101000077"
OWN = "<DOCUMENT><BODY><P>1. 표</P><TABLE><TR><TD>본문</TD></TR></TABLE></BODY></DOCUMENT>".encode()
ATTACHED = "<DOCUMENT><BODY><P>감사</P><TABLE><TR><TD>첨부</TD></TR></TABLE></BODY></DOCUMENT>".encode()
TOOLS = ["document_tables", "backlog_snapshot", "material_report_summary", "ownership_change_summary"]


def filing(**options) -> bytes:
    return archive((f"{RNO}_00760.xml", ATTACHED), ("pic.jpg", b"\xff\xd8"), (f"{RNO}.xml", OWN), **options)


def spoilt(member: bytes) -> bytes:
    """The filing stored as it is, with a byte of `member` changed: its checksum no longer matches."""
    data = bytearray(filing(compression=zipfile.ZIP_STORED))
    data[data.index(member) + 1] ^= 0x20
    return bytes(data)


def test_members_are_read_when_reached_own_document_first(monkeypatch):
    raw = filing()
    read = []
    members = server._members(RNO, raw)
    archive = members._archive
    monkeypatch.setattr(members, "_archive", type("Recorded", (), {
        "names": archive.names, "read": lambda self, i: read.append(i) or archive.read(i)})())
    members = iter(members)
    assert read == []
    assert next(members) == (f"{RNO}.xml", OWN) and read == [1]
    assert list(members) == [(f"{RNO}_00760.xml", ATTACHED)] and read == [1, 0]
    assert list(server._members(RNO, raw)) == table_reply.own_document_first(
        [(f"{RNO}_00760.xml", ATTACHED), (f"{RNO}.xml", OWN)], RNO)


@pytest.mark.parametrize("bad", [OWN, ATTACHED], ids=["own document", "attachment"])
def test_a_member_unreadable_part_way_makes_the_document_unreadable(monkeypatch, tmp_path, bad):
    s = fakes.Services(latest_version=velquin.__version__,
                       documents={RNO: spoilt(bad)})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        async def main():
            return [await getattr(server, tool)(RNO) for tool in TOOLS]

        for text in asyncio.run(main()):
            assert "읽지 못했으니" in text and "표 0개" not in text and "본문" not in text, text
            record = json.loads(text.split("PROVENANCE_JSON_START", 1)[1].split("PROVENANCE_JSON_END", 1)[0])
            assert record["data_completeness"] == "none"
        # Not kept: each call asked DART again.
        assert sum(q.get("rcept_no") == RNO for p, q in s.dart.requests if p == "/api/document.xml") == len(TOOLS)
    finally:
        s.close()
