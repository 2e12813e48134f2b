"""An archive's XML members read one at a time: `_xml_member_reader` opens the archive once, names the
members without inflating any, and reads the i-th when a reader reaches it, as the host's zipfile reads
them all, and as `_xml_payloads` reads them at once."""
import io
import struct
import zipfile

import pytest

from support import dart
from velquin import _gridwell as G

MEMBERS = [("1.xml", b"<D><P>one</P></D>"), ("pic.jpg", b"\xff\xd8"), ("dir/2.XML", "<D>둘</D>".encode()),
           ("3.xml", b"<D>" + b"three " * 5000 + b"</D>")]


def spoilt(data: bytes, name: str) -> bytes:
    """The archive with the first stored byte of member `name` changed: its checksum no longer matches."""
    info = zipfile.ZipFile(io.BytesIO(data)).getinfo(name)
    at = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    out = bytearray(data)
    out[at] ^= 0x01
    return bytes(out)


def declaring(data: bytes, size: int) -> bytes:
    """The archive with every member declaring `size` inflated bytes, in both of its headers."""
    out = bytearray(data)
    for signature, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        found = out.find(signature)
        while found >= 0:
            struct.pack_into("<I", out, found + at, size)
            found = out.find(signature, found + 4)
    return bytes(out)


def all_at_once(raw):
    """The ".xml" members as the host's zipfile reads them, in archive order (the input itself, named "",
    when it is no archive); None when it cannot read them all."""
    if raw[:2] != ("PK" if isinstance(raw, str) else b"PK"):
        return [("", raw)]
    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            return [(i.filename, archive.read(i)) for i in archive.infolist() if i.filename.lower().endswith(".xml")]
    except zipfile.BadZipFile:
        return None


def one_by_one(raw):
    """The members read one at a time; None when the archive or any member cannot be read."""
    archive = G._xml_member_reader(raw)
    read = None if archive is None else [(name, archive.read(i)) for i, name in enumerate(archive.names)]
    return None if read is None or any(payload is None for _, payload in read) else read


@pytest.mark.parametrize("raw", [
    *[pytest.param(dart.archive(*MEMBERS, compression=m), id=f"method-{m}")
      for m in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)],
    pytest.param(declaring(dart.archive(MEMBERS[0]), 1 << 20), id="declares-more-than-it-holds"),
    pytest.param(declaring(dart.archive(MEMBERS[3]), 100), id="declares-less-than-it-holds"),
    pytest.param(dart.archive(), id="no-members"),
    pytest.param(b"<D><P>not an archive</P></D>", id="document"),
    pytest.param("<D>문서</D>", id="str"),
    pytest.param(b"PK\x03\x04 cut short", id="damaged"),
])
def test_one_at_a_time_reads_what_all_at_once_reads(raw):
    read = one_by_one(raw)
    assert read == all_at_once(raw)
    assert [payload for _, payload in read or []] == G._xml_payloads(raw)


def test_a_member_that_cannot_be_read_shows_only_when_it_is_read():
    # The directory holds nothing wrong: the names come, and so does every member before the spoilt one.
    raw = spoilt(dart.archive(*MEMBERS, compression=zipfile.ZIP_STORED), "3.xml")
    archive = G._xml_member_reader(raw)
    assert archive.names == ["1.xml", "dir/2.XML", "3.xml"]
    assert [archive.read(i) for i in (2, 1, 0)] == [None, MEMBERS[2][1], MEMBERS[0][1]]
    assert all_at_once(raw) is None and G._xml_payloads(raw) == []


@pytest.mark.parametrize("raw, index", [(dart.archive(*MEMBERS), 3), (dart.archive(*MEMBERS), -1), (b"<D/>", 1)])
def test_past_the_last_member(raw, index):
    with pytest.raises(IndexError):
        G._xml_member_reader(raw).read(index)


def test_an_archive_of_many_members_is_opened_once():
    # Each member read from the one opening: reading all of 20,000 opens the archive no more.
    raw = dart.archive(*[(f"{i}.xml", b"<D/>") for i in range(20000)], compression=zipfile.ZIP_STORED)
    opened = G._archives_opened()
    archive = G._xml_member_reader(raw)
    assert [archive.read(i) for i in range(len(archive.names))] == [b"<D/>"] * 20000
    assert G._archives_opened() == opened + 1


# What the document tools take for a member with nothing to read: one whose markup the readers' recovering
# parse reads into no element at all. Past a budget of that parse before any element, it cannot be told.
@pytest.mark.parametrize("payload, holds", [
    pytest.param(b"<D/>", True, id="root-only"),
    pytest.param(b"<?xml version='1.0' encoding='utf-8'?>\n<!-- note --><DOCUMENT><BODY>", True, id="cut-short"),
    pytest.param("<DOCUMENT>본문</DOCUMENT>".encode("cp949"), True, id="cp949"),
    pytest.param("<D/>".encode("utf-16"), True, id="utf-16"),
    pytest.param(b"", False, id="empty"),
    pytest.param("표 없는 글자뿐인 파일 ".encode() * 330, False, id="text-only"),
    pytest.param(b"<?xml version='1.0'?><!-- only a comment --><?pi x?>", False, id="no-element"),
    pytest.param("머리글 <DOCUMENT>본문</DOCUMENT>".encode(), False, id="text-before-the-first-tag"),
    pytest.param("<당기> 본문".encode(), False, id="bracket-not-markup"),
    pytest.param(b"".join(b"<?p%d?>" % i for i in range(10_001)) + b"<D/>", None, id="past-a-budget-first"),
])
def test_a_member_holds_a_document_when_its_markup_reads_into_an_element(payload, holds):
    assert G._holds_element(payload) is holds
    if holds is not None:
        X = pytest.importorskip("velquin._xmltest")
        assert X.parses(payload) is holds  # the readers' own parse has a root exactly then
