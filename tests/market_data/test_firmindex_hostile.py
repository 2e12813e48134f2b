"""Company-code directory: replies and documents built to hurt. None may crash, hang, read a
local file, or replace a good cache file."""
import asyncio
import io
import os
import struct
import time
import zipfile

import pytest

from support import dart
from velquin import _firmindex as fi


SAMPLE = dart.corp_xml(dart.SAMPLE_ROWS)
GOOD = dart.corp_xml([("00000001", "좋은 캐시", "Good Cache", "000001", "20250101")])
SECRET = "TOP-SECRET-9f1c"


pytestmark = pytest.mark.usefixtures("fresh_directory")


@pytest.fixture
def server(dart_server):
    return dart_server


@pytest.fixture
def secret_file(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text(SECRET)
    return path.as_uri()


def load(force=False):
    return asyncio.run(fi.ensure_loaded(force))


def laughs(body: bytes = b"<result><list><corp_code>1</corp_code><corp_name>&lol9;</corp_name></list></result>"):
    decls = b"".join(b'<!ENTITY lol%d "%s">' % (i, (b"&lol%d;" % (i - 1)) * 10) for i in range(1, 10))
    return b'<?xml version="1.0"?><!DOCTYPE result [<!ENTITY lol0 "lol">' + decls + b"]>" + body


def damaged_crc() -> bytes:
    data = bytearray(dart.archive(("CORPCODE.xml", SAMPLE), compression=zipfile.ZIP_STORED))
    data[30 + len("CORPCODE.xml") + 100] ^= 0xFF  # a byte of the stored member's data
    return bytes(data)


def damaged_stream(compression) -> bytes:
    """A member whose compressed stream is damaged (a byte of it changed): the decompressor's
    own error, not a checksum, finds it."""
    data = bytearray(dart.archive(("CORPCODE.xml", SAMPLE), compression=compression))
    data[30 + len("CORPCODE.xml") + 40] ^= 0x55
    return bytes(data)


def truncated() -> bytes:
    data = dart.archive(("CORPCODE.xml", SAMPLE))
    return data[: len(data) // 2]


def declared_huge() -> bytes:
    """A small archive whose member claims 300 MB (the size fields of both headers)."""
    data = bytearray(dart.archive(("CORPCODE.xml", SAMPLE)))
    central = data.rindex(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 300 * 1024 * 1024)
    struct.pack_into("<I", data, 22, 300 * 1024 * 1024)
    return bytes(data)


HOSTILE_REPLIES = [
    ("archive without members", (200, dart.archive()), RuntimeError, "corpCode zip이 비어있습니다."),
    ("truncated archive", (200, truncated()), zipfile.BadZipFile, None),
    ("damaged member", (200, damaged_crc()), zipfile.BadZipFile, None),
    ("damaged LZMA member", (200, damaged_stream(zipfile.ZIP_LZMA)), zipfile.BadZipFile, None),
    ("damaged BZIP2 member", (200, damaged_stream(zipfile.ZIP_BZIP2)), zipfile.BadZipFile, None),
    ("member claiming 300 MB", (200, declared_huge()), zipfile.BadZipFile, None),
    ("member that is no XML", (200, dart.archive(("x.png", b"\x89PNG\r\n\x1a\n" + os.urandom(64)))), fi.XMLSyntaxError, None),
    ("billion laughs", (200, dart.archive(("CORPCODE.xml", laughs()))), fi.XMLSyntaxError, None),
    ("invalid UTF-8", (200, dart.archive(("CORPCODE.xml", SAMPLE.replace("다코".encode(), b"\xb4\xd9\xc4\xda")))),
     fi.XMLSyntaxError, None),
    ("error document in the archive", (200, dart.archive(("CORPCODE.xml", b"<result><status>020</status></result>"))),
     RuntimeError, "받은 기업코드 파일에 기업이 한 곳도 들어있지 않습니다."),
    ("error document instead of the archive",
     (200, '<?xml version="1.0"?><result><status>020</status><message>요청 제한을 초과하였습니다.</message></result>'.encode()),
     RuntimeError, "DART가 기업코드 파일 대신 다른 응답을 보냈습니다: <?xml version=\"1.0\"?><result><status>020</status>"
                   "<message>요청 제한을 초과하였습니다.</message></result>"),
    ("empty reply", (200, b""), RuntimeError, "DART가 기업코드 파일 대신 다른 응답을 보냈습니다: 빈 응답"),
    ("just PK", (200, b"PK"), zipfile.BadZipFile, None),
]


@pytest.mark.parametrize("label, reply, error, text", HOSTILE_REPLIES, ids=[r[0] for r in HOSTILE_REPLIES])
def test_hostile_reply_never_replaces_a_good_cache(server, label, reply, error, text):
    path = fi._cache_path()
    path.write_bytes(GOOD)
    old = time.time() - 8 * 86400
    os.utime(path, (old, old))
    server.serve(reply)
    load()  # the stale cache serves
    assert list(fi._by_firmindex) == ["00000001"] and fi._failed_at > 0
    assert fi._failure_reason.startswith(error.__name__ + ": ")
    assert path.read_bytes() == GOOD and path.stat().st_mtime == old

    with pytest.raises(error) as info:  # forced: no cache to fall back on, the failure itself
        load(force=True)
    if text is not None:
        assert str(info.value) == text
    assert path.read_bytes() == GOOD and list(fi._by_firmindex) == ["00000001"]
    assert sorted(p.name for p in path.parent.iterdir()) == ["corpCode.xml"]


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                                         zipfile.ZIP_LZMA])
def test_first_member_is_read_whatever_its_name_and_compression(server, compression):
    server.serve((200, dart.archive(("unexpected-name.bin", SAMPLE), ("CORPCODE.xml", GOOD),
                                    compression=compression)))
    load()
    assert fi._cache_path().read_bytes() == SAMPLE and list(fi._by_firmindex) == [r[0] for r in dart.SAMPLE_ROWS]


@pytest.mark.parametrize("doctype, body", [
    ('<!DOCTYPE result [<!ENTITY ext SYSTEM "{uri}">]>',
     "<result><list><corp_code>00000001</corp_code><corp_name>앞&ext;뒤</corp_name>"
     "<corp_eng_name>&ext;</corp_eng_name></list></result>"),
    ('<!DOCTYPE result SYSTEM "{uri}">', "<result><list><corp_code>00000001</corp_code></list></result>"),
    ('<!DOCTYPE result [<!ENTITY % p SYSTEM "{uri}"> %p;]>',
     "<result><list><corp_code>00000001</corp_code></list></result>"),
    ('<!DOCTYPE result [<!ENTITY ext SYSTEM "{uri}">]>',
     "<result><list><corp_code>00000001</corp_code><corp_name attr='x'>&ext;</corp_name></list></result>"),
])
def test_external_entities_are_never_read(server, secret_file, doctype, body):
    doc = ('<?xml version="1.0" encoding="UTF-8"?>' + doctype.format(uri=secret_file) + body).encode()
    for records in (fi._parse_xml(doc), None):
        if records is None:  # the same document downloaded
            server.serve_document(doc)
            load()
            records = list(fi._by_firmindex.values())
        assert [r.corp_code for r in records] == ["00000001"]
        assert all(SECRET not in str(getattr(r, f)) for r in records for f in dart.FIELDS)
    assert SECRET not in fi._failure_reason


@pytest.mark.parametrize("doc", [
    laughs(),
    laughs(b"<result/>"),
    b'<!DOCTYPE result [<!ENTITY a "' + b"x" * 100_000 + b'">]><result><list><corp_code>1</corp_code><corp_name>'
    + b"&a;" * 100_000 + b"</corp_name></list></result>",
    b"<result>" + b"<list>" * 200_000 + b"</list>" * 200_000 + b"</result>",
    b"<result><list><corp_code>" + b"<a>" * 100_000 + b"</corp_code></list></result>",
    b"<result>" + b"<list><corp_code>1</corp_code></list>" * 10 + b"<list>" * 5,
    b"<result><list><corp_name>" + b"\xea\xb0\x80" * 4_000_000 + b"</corp_name></list></result>",
    b"\x00" * 1000,
    b"<?xml version='1.0' encoding='UTF-16'?>" + b"\xff\xfe<\x00",
])
def test_hostile_documents_end_quietly(doc):
    try:
        records = fi._parse_xml(doc)
    except fi.XMLSyntaxError:
        return
    # Read without expanding anything: no text grows beyond what the document holds.
    assert sum(len(getattr(r, f)) for r in records for f in dart.FIELDS) <= len(doc)


def test_hostile_cache_file_is_no_cache(server):
    path = fi._cache_path()
    path.write_bytes(laughs())
    load()
    assert len(server.requests) == 1 and path.read_bytes() == SAMPLE


def test_parse_of_a_document_larger_than_the_chunked_reading():
    """Documents over 1 MB are parsed on a thread of their own; a late fault still fails whole."""
    rows = [(f"{i:08d}", f"회사 {i}", f"Company {i}", f"{i:06d}" if i % 5 == 0 else "", "20240101")
            for i in range(20_000)]
    good = dart.corp_xml(rows)
    assert len(good) > 1 << 20
    records = fi._parse_xml(good)
    assert [r.corp_code for r in records] == [r[0] for r in rows] and records[-1].corp_name == "회사 19999"
    bad = good.replace(b"<corp_code>00019990</corp_code>", b"<corp_code>00019990</corp_cod>")
    with pytest.raises(fi.XMLSyntaxError):
        fi._parse_xml(bad)
    with io.BytesIO(good) as buf:
        assert fi._parse_xml(buf.getbuffer()) == records
