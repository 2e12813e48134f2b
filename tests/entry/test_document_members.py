"""The document tools read a filing's members one at a time, the filing's own document first, each only
when the reader reaches it; a member that turns out unreadable part-way makes the whole document
unreadable, never a partial answer."""
import asyncio
import json
import tracemalloc
import zipfile

import pytest

import velquin
from velquin import document_store, server, table_reply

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
    members = document_store.open_members(RNO, raw)
    archive = members._archive
    monkeypatch.setattr(members, "_archive", type("Recorded", (), {
        "names": archive.names, "read": lambda self, i: read.append(i) or archive.read(i)})())
    reached = members.each(lambda name, payload: (name, payload, list(read)))
    assert read == []
    assert next(reached) == (f"{RNO}.xml", OWN, [1])
    assert list(reached) == [(f"{RNO}_00760.xml", ATTACHED, [1, 0])]
    pairs = list(document_store.open_members(RNO, raw).each(lambda name, payload: (name, payload)))
    assert pairs == document_store.own_document_first(
        [(f"{RNO}_00760.xml", ATTACHED), (f"{RNO}.xml", OWN)], RNO)


# Members of 2 MB that the readers find nothing in (the bytes in a comment).
PADDED = b"<DOCUMENT><BODY><!--" + b"x" * (2 << 20) + b"--></BODY></DOCUMENT>"
READERS = {
    "document_tables": lambda members: table_reply.read(members),
    "backlog_snapshot": lambda members: server._backlog_text(RNO, members),
    "material_report_summary": lambda members: server._material_text(RNO, members),
    "ownership_change_summary": lambda members: server._ownership_text(RNO, members),
}


@pytest.mark.parametrize("tool", list(READERS))
def test_a_reading_holds_one_member_at_a_time(tool):
    # Six members: a reader that held a member while the next is read would hold two at its peak.
    raw = archive(*[(f"{RNO}_{k:05d}.xml" if k else f"{RNO}.xml", PADDED) for k in range(6)])
    read = READERS[tool]
    read(document_store.open_members(RNO, raw))  # what a first call imports and sets up is not counted
    members = document_store.open_members(RNO, raw)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        read(members)
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    member = len(PADDED)
    assert member <= peak < 1.5 * member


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
