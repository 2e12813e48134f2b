"""What the document tools answer about a filing as a whole: document_tables within a client's reply
size (the tables that do not fit named, a table too large for any reply cut to its header and first
rows, and paging with `start`), the filing's own document before its attachments, and a document that
could not be read told apart from one without tables. Through the SDK's client against a fake DART on
127.0.0.1."""
import asyncio
import json
import re
import struct
import zipfile

import pytest

import velquin

from support import server_world as fakes
from support.dart import archive

BUDGET = 25_000
MANY, BIG, SMALL, OWN_LAST, NO_TABLES = ("20240101000011", "20240101000022", "20240101000033",
                                         "20240101000044", "20240101000055")


def report(name: str, tables: list[tuple[str, list[list[str]]]]) -> bytes:
    """A filing's member in DART's markup: each table after its heading paragraph."""
    body = "".join(
        f"<P>{heading}</P><TABLE BORDER=\"1\"><TBODY>"
        + "".join("<TR>" + "".join(f"<TD>{c}</TD>" for c in row) + "</TR>" for row in rows)
        + "</TBODY></TABLE>" for heading, rows in tables)
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<DOCUMENT><DOCUMENT-NAME>{name}</DOCUMENT-NAME>'
            f"<BODY>{body}</BODY></DOCUMENT>").encode()


def rows(count: int, tag: str) -> list[list[str]]:
    return [["구분", "내용", "금액", "비고"]] + [[f"{tag} 항목 {i}", f"설명 {i} " + "가나다라" * 4, f"{i * 1000:,}", "-"]
                                             for i in range(1, count)]


DOCUMENTS = {
    MANY: [report("사업보고서", [(f"{i}. 섹션 {i} 현황", rows(25, f"s{i}")) for i in range(1, 41)])],
    BIG: [report("사업보고서", [("가. 임원 현황", rows(3000, "임원")), ("나. 다음 표", rows(3, "다음"))])],
    SMALL: [report("사업보고서", [(f"{i}. 작은 표", rows(3, f"t{i}")) for i in range(1, 4)])],
    OWN_LAST: [(f"{OWN_LAST}_00760.xml", report("감사보고서", [("재무상태표", rows(3, "감사"))])),
               (f"/{OWN_LAST}.xml", report("사업보고서", [("1. 회사의 개요", rows(3, "본문"))]))],
    NO_TABLES: [report("사업보고서", [])],
}


@pytest.fixture
def services(monkeypatch, tmp_path):
    s = fakes.Services(latest_version=velquin.__version__, documents=DOCUMENTS)
    fakes.serve_here(monkeypatch, tmp_path, s)
    yield s
    s.close()


def calls(*requests) -> list[str]:
    async def main():
        async with fakes.in_memory_client() as client:
            texts = []
            for name, arguments in requests:
                result = await client.call_tool(name, arguments)
                assert not result.isError
                texts.append("\n".join(c.text for c in result.content if getattr(c, "type", "") == "text"))
            return texts

    return asyncio.run(asyncio.wait_for(main(), 120))


def tables(rno: str, **arguments) -> str:
    return calls(("document_tables", {"rcept_no": rno, **arguments}))[0]


def meta(text: str) -> dict:
    return json.loads(text.split("PROVENANCE_JSON_START", 1)[1].split("PROVENANCE_JSON_END", 1)[0])


def shown(text: str) -> list[int]:
    return [int(n) for n in re.findall(r"^## 표 (\d+)\. ", text, re.M)]


def named(text: str) -> list[int]:
    return [int(n) for n in re.findall(r"^- 표 (\d+)\. ", text, re.M)]


def next_start(text: str) -> int | None:
    found = re.search(r"start=(\d+)만 바꿔", text)
    return int(found.group(1)) if found else None


# filing, arguments -> the first table shown, the last table the reply is for (by max_tables), whether
# the budget cuts it (tables then named after those shown), the coverage reason (None: complete)
@pytest.mark.parametrize("rno, arguments, first, last, cut, reason", [
    (SMALL, {}, 1, 3, False, None),                                   # fits
    (MANY, {"max_tables": 100}, 1, 40, True, "pagination"),           # cut by the budget: the rest named
    (MANY, {"max_tables": 5}, 1, 5, False, "server_cap"),             # cut by max_tables only
    (MANY, {"max_tables": 100, "start": 38}, 38, 40, False, "pagination"),  # the last page
    (MANY, {"query": "섹션 7 현황"}, 7, 7, False, None),
])
def test_replies_keep_within_the_budget_and_name_what_they_leave(services, rno, arguments, first, last, cut, reason):
    text = tables(rno, **arguments)
    assert len(text) <= BUDGET
    numbers = shown(text)
    after = first + len(numbers)
    assert numbers == list(range(first, after)) and (after <= last) == cut, text[-1500:]
    assert named(text) == list(range(after, last + 1))
    matched = 1 if "query" in arguments else 40 if rno == MANY else 3
    assert next_start(text) == (after if after <= matched else None)
    record = meta(text)
    if reason is None:
        assert record["data_completeness"] == "complete" and "coverage" not in record
        return
    coverage = {"coverage_complete": False, "reason": reason, "start": first, "shown": len(numbers),
                "listed": len(named(text)), "matched": matched}
    if after <= matched:
        coverage["next_start"] = after
    assert record["data_completeness"] == "partial" and record["coverage"] == coverage


def test_paging_reaches_every_table_once(services):
    seen, start = [], 1
    for _ in range(40):
        text = tables(MANY, max_tables=100, start=start)
        assert len(text) <= BUDGET
        seen += shown(text)
        start = next_start(text)
        if start is None:
            break
    assert seen == list(range(1, 41))


def test_a_table_too_large_for_any_reply_shows_its_header_and_first_rows(services):
    text = tables(BIG)
    assert len(text) <= BUDGET and shown(text) == [1] and named(text) == [2] and next_start(text) == 2
    body = text.split("## 표 1. 가. 임원 현황", 1)[1]
    assert "| 구분 | 내용 | 금액 | 비고 |" in body
    taken = len(re.findall(r"^\| 임원 항목 \d+ \|", body, re.M))
    assert taken >= 5
    assert f"데이터 {taken}행만 보여 줬어요 (나머지 {2999 - taken}행 생략)" in body
    assert meta(text)["coverage"]["rows_left_out"] == 2999 - taken
    # The words of one of its rows find the table and that row.
    text = tables(BIG, query="임원 항목 2718")
    assert shown(text) == [1] and re.findall(r"^\| 임원 항목 \d+ \|", text, re.M) == ["| 임원 항목 2718 |"]


def test_the_filings_own_document_comes_before_its_attachments(services):
    text, summary = calls(("document_tables", {"rcept_no": OWN_LAST}),
                          ("material_report_summary", {"rcept_no": OWN_LAST}))
    assert re.findall(r"^## 표 \d+\. .*$", text, re.M) == ["## 표 1. 1. 회사의 개요", "## 표 2. 재무상태표"]
    assert "문서: 사업보고서" in summary


def stored(member: bytes, name: str = "doc.xml") -> bytearray:
    """An archive of one member stored as it is, to be spoilt in place."""
    return bytearray(archive((name, member), compression=zipfile.ZIP_STORED))


def patched(data: bytearray, local: tuple[int, str, int], central: tuple[int, str, int]) -> bytes:
    """The archive with one field of its (only) local header and central entry set."""
    for signature, (offset, fmt, value) in ((b"PK\x03\x04", local), (b"PK\x01\x02", central)):
        at = data.index(signature) + offset
        struct.pack_into(fmt, data, at, value)
    return bytes(data)


MEMBER = report("사업보고서", [("1. 표", rows(3, "t"))])


def bad_crc() -> bytes:
    data = stored(MEMBER)
    at = data.index(b"<DOCUMENT>")
    data[at + 1] ^= 0x20  # the stored bytes no longer match their checksum
    return bytes(data)


UNREADABLE = {
    "bad checksum": (bad_crc, "손상"),
    "truncated": (lambda: bytes(stored(MEMBER)[: len(MEMBER) // 2]), "손상"),
    "encrypted": (lambda: patched(stored(MEMBER), (6, "<H", 1), (8, "<H", 1)), "암호"),
    "deflate64": (lambda: patched(stored(MEMBER), (8, "<H", 9), (10, "<H", 9)), "압축 방식"),
    "past the size caps": (lambda: patched(stored(MEMBER), (22, "<I", 200 << 20), (24, "<I", 200 << 20)), "크기"),
}
TOOLS = ["document_tables", "backlog_snapshot", "material_report_summary", "ownership_change_summary"]


@pytest.mark.parametrize("kind", list(UNREADABLE))
def test_a_document_that_cannot_be_read_is_said_to_be_so(monkeypatch, tmp_path, kind):
    make, cause = UNREADABLE[kind]
    rno = "20240101000066"
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: make()})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        texts = calls(*[(tool, {"rcept_no": rno}) for tool in TOOLS])
        for text in texts:
            assert f"이 공시 문서(rcept_no={rno})는" in text and "읽지 못했으니" in text and cause in text, text
            assert "표 0개" not in text
            record = meta(text)
            assert record["data_completeness"] == "none" and record["warnings"]
        # Not kept: each call asked DART again, as a download that went wrong may come right.
        assert sum(q.get("rcept_no") == rno for p, q in s.dart.requests if p == "/api/document.xml") == len(TOOLS)
    finally:
        s.close()


def test_a_readable_filing_without_tables_answers_as_before(services):
    text = tables(NO_TABLES)
    assert "표 0개 중 0개." in text and "읽지 못했" not in text
    assert meta(text)["data_completeness"] == "complete"
