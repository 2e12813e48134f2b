"""Archives built to hurt, and archives zipfile reads that a stricter reader would refuse: members
that inflate far past the size they declare (the LZMA ones once went to the host's zipfile, which
inflates before it compares), and end records whose entry counts are wrong. The memory a bomb costs
is measured in a child interpreter, by its peak resident size."""
import asyncio
import functools
import io
import os
import struct
import zipfile
import zlib

import pytest

from support import dart
from support.scripts import run_python
from velquin import _gridwell as G, _holdermotive as H

INFLATED = 256 << 20  # what each bomb holds: "<D>" and A's
DECLARED = 1000       # what it declares
PREFIX = b"<D>" + b"A" * (DECLARED - 3)
MOST = 100 << 20      # the most reading a bomb may raise the peak by (zipfile's whole-member read: 512 MB)


def patch_member(data: bytes, name: bytes, *, size=None, crc=None) -> bytes:
    """The archive with the declared size and/or CRC of member `name` changed in both of its headers."""
    out = bytearray(data)
    for sig, head, crc_at, size_at in ((b"PK\x03\x04", 30, 14, 22), (b"PK\x01\x02", 46, 16, 24)):
        at = out.find(sig)
        while at >= 0:
            if out[at + head:at + head + len(name)] == name:
                if size is not None:
                    struct.pack_into("<I", out, at + size_at, size)
                if crc is not None:
                    struct.pack_into("<I", out, at + crc_at, crc)
            at = out.find(sig, at + 4)
    return bytes(out)


END_FIELDS = {"disk": 4, "directory_disk": 6, "count": 8, "comment": 20}  # 16-bit fields of the end record


def with_end(data: bytes, **fields: int) -> bytes:
    """The archive with fields of its end record changed; `count` sets both entry counts."""
    out = bytearray(data)
    end = out.rfind(b"PK\x05\x06")
    for name, value in fields.items():
        struct.pack_into("<H", out, end + END_FIELDS[name], value)
        if name == "count":
            struct.pack_into("<H", out, end + 10, value)
    return bytes(out)


def with_counts(data: bytes, count: int) -> bytes:
    return with_end(data, count=count)


@functools.lru_cache(maxsize=None)
def bomb(method: int, crc: str) -> bytes:
    """One member "a.xml" that inflates to 256 MB and declares 1,000 bytes, with the CRC of all
    it holds (zipfile refuses it) or of its first 1,000 bytes (zipfile reads those)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        with z.open("a.xml", "w") as f:
            f.write(b"<D>")
            for _ in range(INFLATED >> 20):
                f.write(b"A" * (1 << 20))
    return patch_member(buf.getvalue(), b"a.xml", size=DECLARED,
                        crc=zlib.crc32(PREFIX) if crc == "prefix" else None)


@pytest.fixture(scope="module")
def bomb_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bombs")

    def path(method, crc):
        p = folder / f"{method}-{crc}.zip"
        if not p.exists():
            p.write_bytes(bomb(method, crc))
        return str(p)
    return path


HWM = """
def hwm():  # the peak resident size so far
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] << 10
"""
READERS = {
    "_xml_payloads": "[len(p) for p in G._xml_payloads(data)]",
    "extract_gridwell": "G.extract_gridwell(data)",
    "change_details": "[H.parse_change_details(p)['status'] for p in G._xml_payloads(data)]",
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("method", [zipfile.ZIP_LZMA, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2],
                         ids=["lzma", "deflate", "bzip2"])
@pytest.mark.parametrize("crc", ["whole", "prefix"])
def test_a_member_past_its_declared_size_is_read_no_further(bomb_file, reader, method, crc):
    # zipfile reads a member no further than its declared size and compares the checksum of what it
    # read: the bomb is refused, or read as its first 1,000 bytes, without inflating the rest.
    code = HWM + f"""
from velquin import _gridwell as G, _holdermotive as H
data = open({bomb_file(method, crc)!r}, "rb").read()
before = hwm()
got = {READERS[reader]}
print(got, hwm() - before)
"""
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got, raised = proc.stdout.rsplit(" ", 1)
    read = crc == "prefix"
    want = {"_xml_payloads": [DECLARED] if read else [], "extract_gridwell": [],
            "change_details": [H.parse_change_details(PREFIX)["status"]] if read else []}[reader]
    assert got == repr(want)
    assert int(raised) < MOST


def test_the_first_bytes_of_a_bomb_are_what_zipfile_reads():
    # A small one, which zipfile may read whole.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
        z.writestr("a.xml", b"<D>" + b"A" * (4 << 20))
    data = patch_member(buf.getvalue(), b"a.xml", size=DECLARED, crc=zlib.crc32(PREFIX))
    assert zipfile.ZipFile(io.BytesIO(data)).read("a.xml") == PREFIX
    assert G._xml_payloads(data) == [PREFIX]


def two_members(method=zipfile.ZIP_DEFLATED) -> bytes:
    return dart.archive(("a.xml", b"<D><TABLE><TR><TD>a</TD></TR></TABLE></D>"),
                        ("b.xml", b"<D><TABLE><TR><TD>b</TD></TR></TABLE></D>"), compression=method)


def version_system(data: bytes, system: int) -> bytes:
    # the byte after the version a member needs: the system that version is of, which zipfile ignores
    out = bytearray(data)
    at = out.find(b"PK\x01\x02")
    while at >= 0:
        out[at + 7] = system
        at = out.find(b"PK\x01\x02", at + 4)
    return bytes(out)


ZIPFILE_READS = [
    *[pytest.param(with_counts(two_members(), n), id=f"count-{n}") for n in (0, 1, 3, 100, 0xFFFF)],
    pytest.param(with_counts(two_members(zipfile.ZIP_LZMA), 1), id="count-1-lzma"),
    pytest.param(with_end(two_members(), disk=1, directory_disk=2), id="disk-numbers"),
    pytest.param(with_end(two_members(), comment=5), id="comment-cut-short"),
    pytest.param(with_end(two_members(), count=0) + b"trailing", id="count-0-and-bytes-after"),
    pytest.param(version_system(two_members(), 3), id="version-of-unix"),
]


@pytest.mark.parametrize("data", ZIPFILE_READS)
def test_archives_zipfile_reads_are_read(data):
    # zipfile walks the central directory by its size: the disk numbers and entry counts of the end
    # record count for nothing, nor does a comment length that says more or less than follows it.
    host = zipfile.ZipFile(io.BytesIO(data))
    assert G._xml_payloads(data) == [host.read(n) for n in host.namelist()]
    assert [t.rows for t in G.extract_gridwell(data)] == [[["a"]], [["b"]]]


ZIPFILE_REFUSES = [
    pytest.param(-1, 0, id="directory-size-short"),
    pytest.param(46, 0, id="directory-size-long"),
    pytest.param(0, 1, id="directory-offset"),  # zipfile lists the members, but cannot read one
]


@pytest.mark.parametrize("size_delta, offset_delta", ZIPFILE_REFUSES)
def test_a_wrong_directory_place_is_refused_as_zipfile_refuses_it(size_delta, offset_delta):
    data = bytearray(two_members())
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    struct.pack_into("<II", data, end + 12, size + size_delta, offset + offset_delta)
    data = bytes(data)
    with pytest.raises((zipfile.BadZipFile, ValueError)):
        host = zipfile.ZipFile(io.BytesIO(data))
        [host.read(n) for n in host.namelist()]
    assert G._xml_payloads(data) == [] and G.extract_gridwell(data) == []


# --- The company-code archive: its first member, read by the same rules ----------------------------

def load(force=False):
    from velquin import _firmindex as fi
    return asyncio.run(fi.ensure_loaded(force))


@pytest.mark.parametrize("crc, error", [("whole", "BadZipFile"), ("prefix", "XMLSyntaxError")])
def test_company_code_bomb_is_read_no_further(dart_server, tmp_path, crc, error):
    # Its first member, the bomb, is refused or read as its first 1,000 bytes (no XML document).
    dart_server.serve((200, bomb(zipfile.ZIP_LZMA, crc)))
    code = HWM + """
import asyncio
from velquin import _firmindex as fi, _http
_http._RETRY_PAUSE_S = 0.0
before = hwm()
try:
    asyncio.run(fi.ensure_loaded(True))
    print("loaded", hwm() - before)
except Exception as e:
    print(type(e).__name__, hwm() - before)
"""
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=120, VELQUIN_DART_BASE=dart_server.base,
                      DART_API_KEY=dart.KEY, VELQUIN_HOME=str(tmp_path / "home"))
    assert proc.returncode == 0, proc.stderr[-2000:]
    got, raised = proc.stdout.split()
    assert got == error and int(raised) < MOST


@pytest.mark.usefixtures("fresh_directory")
@pytest.mark.parametrize("count", [0, 2, 100])
def test_company_code_archive_with_a_wrong_count_is_read(dart_server, count):
    from velquin import _firmindex as fi
    dart_server.serve((200, with_counts(dart.corp_zip(dart.SAMPLE_ROWS), count)))
    load(force=True)
    assert list(fi._by_firmindex) == [r[0] for r in dart.SAMPLE_ROWS]
