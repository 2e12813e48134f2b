"""What the document tools answer about a filing as a whole: document_tables within a client's reply
size, the update notice included (the tables that do not fit named, a table that fits a reply never cut,
a larger one continued row by row, and paging with `start` and `row_start` to every row once, the document
read once), the filing's own document before its attachments, and a document that could not be read told
apart from one without tables. Through the SDK's client against a fake DART on 127.0.0.1."""
import asyncio
import json
import re
import struct
import tracemalloc
import zipfile

import pytest

import velquin
from velquin import table_reply

from support import server_world as fakes
from support.dart import archive

BUDGET = 25_000
MANY, BIG, SMALL, OWN_LAST, NO_TABLES, MIXED, WIDE = (
    "20240101000011", "20240101000022", "20240101000033", "20240101000044", "20240101000055", "20240101000077",
    "20240101000088")
HEAD_ONE, HEAD_TWO, NO_HEAD, HUGE_ROW = "20240101000101", "20240101000102", "20240101000103", "20240101000104"
NO_HEAD_TWO, HEAD_TALL, FULL_FIRST = "20240101000105", "20240101000106", "20240101000107"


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


def wide_rows(cells: int) -> list[list[str]]:
    return [[f"열{i}" for i in range(cells)], ["값"] * cells]


# A research table as DART's editor writes one: a division and its product line, each one cell spanning
# 70 rows, then a project and its results per row; the header row's first cell spans two columns.
RESEARCH_ROWS = 300
RESEARCH_HEAD = '<TR><TH COLSPAN="2">부문</TH><TH>연구과제 등</TH><TH>연구결과 및 기대효과 등</TH></TR>'


def research(head: str, body_head: str = "") -> bytes:
    body = "".join(
        "<TR>" + ('<TD ROWSPAN="70">DX 부문</TD><TD ROWSPAN="70">영상디스플레이</TD>' if i % 70 == 1 else "")
        + f"<TD>과제 {i} (2021.03.~2023.03.)</TD><TD>결과 {i} {'화질 개선 ' * 20}</TD></TR>"
        for i in range(1, RESEARCH_ROWS + 1))
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<DOCUMENT><BODY><P>4. 연구개발실적(상세)</P><TABLE BORDER="1">'
            f"{head}<TBODY>{body_head}{body}</TBODY></TABLE></BODY></DOCUMENT>").encode()


def tall_row(k: int) -> list[str]:
    return [f"머리 {k}", f"제품 {k}", f"과제 머리 {k}", f"결과 머리 {k}"]


def head_lines(rows: list[list[str]]) -> str:
    """Header rows as a reply writes them: the first, the rule under it, the others."""
    lines = [f"| {' | '.join(r)} |" for r in rows]
    return "\n".join(lines[:1] + ["|---|---|---|---|"] + lines[1:]) + "\n"


DOCUMENTS = {
    MANY: [report("사업보고서", [(f"{i}. 섹션 {i} 현황", rows(25, f"s{i}")) for i in range(1, 41)])],
    BIG: [report("사업보고서", [("가. 임원 현황", rows(3000, "임원")), ("나. 다음 표", rows(3, "다음"))])],
    SMALL: [report("사업보고서", [(f"{i}. 작은 표", rows(3, f"t{i}")) for i in range(1, 4)])],
    OWN_LAST: [(f"{OWN_LAST}_00760.xml", report("감사보고서", [("재무상태표", rows(3, "감사"))])),
               (f"/{OWN_LAST}.xml", report("사업보고서", [("1. 회사의 개요", rows(3, "본문"))]))],
    NO_TABLES: [report("사업보고서", [])],
    # tables of ~5,000 characters, one that fits a reply alone (~21,000), one of ~47,000, one of ~23,500
    MIXED: [report("사업보고서", [("1. 앞 표", rows(100, "a")), ("2. 한 답 크기", rows(400, "b")),
                                ("3. 작은 표", rows(3, "c")), ("4. 큰 표", rows(900, "d")),
                                ("5. 작은 표", rows(5, "e")), ("6. 두 답 크기", rows(450, "f"))])],
    WIDE: [report("사업보고서", [("가. 큰 머리글", [["구분", "가|" * 500_000], ["a", "1"]]),
                               ("나. 넓은 표", wide_rows(200_000)), ("다. 뒤 표", rows(3, "뒤"))])],
    HEAD_ONE: [research(f"<THEAD>{RESEARCH_HEAD}</THEAD>")],
    HEAD_TWO: [research('<THEAD><TR><TH>부문</TH><TH>제품</TH><TH>연구과제 등</TH><TH>연구결과 및 기대효과 등</TH></TR>'
                        '<TR><TH COLSPAN="2"></TH><TH>(기간)</TH><TH>(효과)</TH></TR></THEAD>')],
    NO_HEAD: [research("", RESEARCH_HEAD)],
    # without a THEAD, a first row of spans over a second that names the columns under them
    NO_HEAD_TWO: [research("", '<TR><TH COLSPAN="2">부문</TH><TH COLSPAN="2">연구</TH></TR>'
                                "<TR><TH>부서</TH><TH>제품</TH><TH>연구과제 등</TH><TH>연구결과 및 기대효과 등</TH></TR>")],
    HEAD_TALL: [research("<THEAD>" + "".join("<TR>" + "".join(f"<TH>{c}</TH>" for c in tall_row(k)) + "</TR>"
                                             for k in range(1, 13)) + "</THEAD>")],
    # a full first row (a text repeated over two columns) above a data row whose first cells are empty
    FULL_FIRST: [research("", "<TR><TH>부문</TH><TH>제품</TH><TH>연구과제 등</TH><TH>연구과제 등</TH></TR>"
                              "<TR><TD></TD><TD></TD><TD>과제 0</TD><TD>결과 0</TD></TR>")],
    # a data row larger than a whole reply, first in its table
    HUGE_ROW: [report("사업보고서", [("가. 앞 표", rows(3, "앞")),
                                   ("나. 큰 행", [["구분", "값"], ["첫째 행", "나" * 40_000], ["둘째 행", "x"], ["셋째 행", "y"]]),
                                   ("다. 뒤 표", rows(3, "뒤"))])],
}
ROWS = {MIXED: {"a": 99, "b": 399, "c": 2, "d": 899, "e": 4, "f": 449}, BIG: {"임원": 2999, "다음": 2}}


@pytest.fixture
def services(monkeypatch, tmp_path):
    s = fakes.Services(latest_version=velquin.__version__, documents=DOCUMENTS)
    fakes.serve_here(monkeypatch, tmp_path, s)
    yield s
    s.close()


def results(*requests) -> list:
    async def main():
        async with fakes.in_memory_client() as client:
            return [await client.call_tool(name, arguments) for name, arguments in requests]

    return asyncio.run(asyncio.wait_for(main(), 120))


def text_of(result) -> str:
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


def calls(*requests) -> list[str]:
    found = results(*requests)
    assert not any(r.isError for r in found)
    return [text_of(r) for r in found]


def tables(rno: str, **arguments) -> str:
    return calls(("document_tables", {"rcept_no": rno, **arguments}))[0]


def meta(text: str) -> dict:
    return json.loads(text.split("PROVENANCE_JSON_START", 1)[1].split("PROVENANCE_JSON_END", 1)[0])


def shown(text: str) -> list[int]:
    return [int(n) for n in re.findall(r"^## 표 (\d+)\. ", text, re.M)]


def named(text: str) -> list[int]:
    return [int(n) for n in re.findall(r"^- 표 (\d+)\. ", text, re.M)]


def next_start(text: str) -> int | None:
    found = re.search(r"start=(\d+)(?:, row_start=\d+)?만 바꿔", text)
    return int(found.group(1)) if found else None


def data_rows(text: str) -> list[str]:
    """The first cells of the data rows of the fixture's tables ("tag 항목 n")."""
    return re.findall(r"^\| (\S+ 항목 \d+) \|", text, re.M)


def follow(rno: str, **arguments) -> list[str]:
    """Every reply, following the continuation that each names in its provenance record."""
    pages, position = [], {}
    for _ in range(60):
        pages.append(tables(rno, **arguments, **position))
        coverage = meta(pages[-1]).get("coverage", {})
        if "next_start" not in coverage:
            return pages
        position = {"start": coverage["next_start"], "row_start": coverage["next_row_start"]}
    raise AssertionError("the continuation does not end")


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
    coverage = {"coverage_complete": False, "reason": reason, "start": first, "row_start": 1, "shown": len(numbers),
                "listed": len(named(text)), "matched": matched}
    if after <= matched:
        coverage.update(next_start=after, next_row_start=1)
    assert record["data_completeness"] == "partial" and record["coverage"] == coverage


@pytest.mark.parametrize("rno, arguments", [
    (MANY, {"max_tables": 100}), (MIXED, {"max_tables": 100}), (MIXED, {"max_tables": 2}), (BIG, {}),
    (MIXED, {"query": "항목"}),  # found by the words of their rows: the large tables, all of their rows
])
def test_following_the_continuation_reaches_every_row_once(services, rno, arguments):
    pages = follow(rno, **arguments)
    assert all(len(text) <= BUDGET for text in pages)
    seen = [row for text in pages for row in data_rows(text)]
    assert len(seen) == len(set(seen))
    counts = ROWS.get(rno, {f"s{i}": 24 for i in range(1, 41)})
    if "query" in arguments:
        counts = {tag: n for tag, n in counts.items() if tag in ("d", "f")}
    # In order: the tables in the order chosen, the rows of each in the table's order.
    assert seen == [f"{tag} 항목 {i}" for tag, n in counts.items() for i in range(1, n + 1)]
    # Each page of a table continued repeats its header.
    for text in pages:
        assert text.count("| 구분 | 내용 | 금액 | 비고 |") == len(shown(text))


# filing -> the header rows that each reply repeats above the data rows it shows: a THEAD's rows (though
# the first leaves a cell empty, as a span does, and the first data row repeats what spans it); without a
# THEAD, the first row, which a data row under it does not make a two-level header, and the second too
# where it is the lower level of the first's spans.
@pytest.mark.parametrize("rno, header", [
    (HEAD_ONE, "| 부문 |  | 연구과제 등 | 연구결과 및 기대효과 등 |\n|---|---|---|---|\n"),
    (HEAD_TWO, "| 부문 | 제품 | 연구과제 등 | 연구결과 및 기대효과 등 |\n|---|---|---|---|\n|  |  | (기간) | (효과) |\n"),
    (NO_HEAD, "| 부문 |  | 연구과제 등 | 연구결과 및 기대효과 등 |\n|---|---|---|---|\n"),
    (NO_HEAD_TWO, "| 부문 |  | 연구 |  |\n|---|---|---|---|\n| 부서 | 제품 | 연구과제 등 | 연구결과 및 기대효과 등 |\n"),
], ids=["thead", "thead-of-two-rows", "no-thead", "no-thead-two-levels"])
def test_a_table_continued_repeats_only_its_header_rows(services, rno, header):
    pages = follow(rno)
    assert len(pages) > 2 and all(len(text) <= BUDGET for text in pages)
    data = r"\| DX 부문 \| 영상디스플레이 \| 과제 (\d+) "
    seen = [int(n) for text in pages for n in re.findall("^" + data, text, re.M)]
    assert seen == list(range(1, RESEARCH_ROWS + 1))
    assert all(len(re.findall(re.escape(header) + data, text)) == 1 for text in pages)


# filing -> the header rows that each reply repeats, and the rows under them that are data, shown once: a
# THEAD's first 10 rows of 12; a full first row, which heads no second row, however its cells read.
@pytest.mark.parametrize("rno, header, once", [
    (HEAD_TALL, head_lines([tall_row(k) for k in range(1, 11)]),
     "| 머리 11 | 제품 11 | 과제 머리 11 | 결과 머리 11 |\n| 머리 12 | 제품 12 | 과제 머리 12 | 결과 머리 12 |\n"),
    (FULL_FIRST, "| 부문 | 제품 | 연구과제 등 | 연구과제 등 |\n|---|---|---|---|\n", "|  |  | 과제 0 | 결과 0 |\n"),
], ids=["thead-past-ten-rows", "full-first-row"])
def test_rows_past_a_tables_header_are_data_shown_once(services, rno, header, once):
    pages = follow(rno)
    assert len(pages) > 2 and all(len(text) <= BUDGET for text in pages)
    data = r"\| DX 부문 \| 영상디스플레이 \| 과제 (\d+) "
    assert re.search(re.escape(header + once) + data, pages[0])
    assert all(len(re.findall(re.escape(header) + data, text)) == 1 for text in pages[1:])
    assert sum(text.count(once) for text in pages) == 1


def test_a_data_row_larger_than_a_reply_opens_one_and_is_cut_to_fit_it(services):
    pages = follow(HUGE_ROW)
    assert all(len(text) <= BUDGET for text in pages)
    # Not one row of table 2 fits after table 1: it opens the next reply, which cuts that row's long cell.
    assert [shown(text) for text in pages] == [[1], [2, 3]] and named(pages[0]) == [2, 3]
    assert [row for text in pages for row in re.findall(r"^\| (\S+ 행) \| ", text, re.M)] == ["첫째 행", "둘째 행", "셋째 행"]
    assert "셀 1개의 글을 줄였어요" in pages[1] and meta(pages[1])["coverage"]["cells_cut"] == 1
    # A row_start past the table's last data row is refused.
    (result,) = results(("document_tables", {"rcept_no": HUGE_ROW, "start": 2, "row_start": 4}))
    assert result.isError and "row_start: 표 2의 데이터 행은 3행까지예요 (받음: 4)." in text_of(result)


def test_a_query_costs_about_what_the_reply_without_it_costs():
    # 4,000 tables under one paragraph of 5,000 characters: the texts around the tables that a query is
    # matched against are kept once, not once per table (some 25 MB here).
    paragraph = "가. " + "수주 현황과 계약 내역 " * 400
    table = "<TABLE><TR><TD>구분</TD><TD>값</TD></TR><TR><TD>a</TD><TD>1</TD></TR></TABLE>"
    document = f"<DOCUMENT><BODY><P>{paragraph}</P>{table * 4000}</BODY></DOCUMENT>".encode()
    outline = table_reply.outline_of([("doc.xml", document)])

    def peak(word: str) -> tuple[int, str]:
        reading = table_reply.Reading(outline)
        tracemalloc.start()
        try:
            text = table_reply.tables_text(MANY, reading, word, 20, 1, lambda text, **fields: text)
            return tracemalloc.get_traced_memory()[1], text
        finally:
            tracemalloc.stop()

    (plain, _), (query, text) = peak(""), peak("계약")
    assert "'계약'이(가) 든 표 4000개." in text
    assert query < 4 * plain + 1_000_000, (query, plain)


def test_a_table_that_fits_a_reply_alone_is_never_cut(services):
    first, second = follow(MIXED, max_tables=100)[:2]
    # Table 2 does not fit after table 1: it opens the next reply, whole.
    assert shown(first) == [1] and shown(second)[0] == 2
    assert "행을 보여 줬어요" not in first and meta(first)["coverage"]["next_row_start"] == 1
    assert len(data_rows(second.split("## 표 3.", 1)[0])) == 399


def test_a_client_that_follows_only_start_never_skips_a_table(services):
    text = tables(BIG)
    assert shown(text) == [1] and named(text) == [2]
    coverage = meta(text)["coverage"]
    assert (coverage["next_start"], coverage["rows_left"]) == (1, 2999 - len(data_rows(text)))
    assert f"start=1, row_start={coverage['next_row_start']}만 바꿔" in text
    # The words of one of its rows find the table and that row.
    text = tables(BIG, query="임원 항목 2718")
    assert shown(text) == [1] and data_rows(text) == ["임원 항목 2718"]


def test_what_a_reply_leaves_out_is_said_and_its_closing_is_kept(services):
    pages = follow(WIDE)
    assert all(len(text) <= BUDGET for text in pages)
    assert [n for text in pages for n in shown(text)] == [1, 2, 3]
    header, wide = pages[0], next(text for text in pages if 2 in shown(text))
    assert "셀 1개의 글을 줄였어요" in header and meta(header)["data_completeness"] == "partial"
    assert re.search(r"^\| 구분 \| (가\\\|){19}가\\… \|$", header, re.M)  # cut, its pipes escaped once
    assert "열 200000개 중 앞" in wide and meta(wide)["coverage"]["columns_left_out"] > 0
    assert all("PROVENANCE_JSON_END" in text for text in pages)


def test_the_update_notice_counts_within_the_budget(monkeypatch, tmp_path):
    # The longest version the notice relays (64 characters), first asked of the index, then from its cache.
    s = fakes.Services(latest_version="9." + "9" * 62, documents=DOCUMENTS)
    fakes.serve_here(monkeypatch, tmp_path, s)
    monkeypatch.setenv("MOSSGROVE_FORCE_UPDATE_NOTICE", "1")
    try:
        texts = calls(*[("document_tables", {"rcept_no": rno, "max_tables": 100}) for rno in (BIG, MANY, MIXED, BIG)])
    finally:
        s.close()
    for text in texts:
        assert "📢 Mossgrove 안내:" in text and len(text) <= BUDGET


@pytest.mark.parametrize("keep_bytes", [None, 1], ids=["document kept", "document too large to keep"])
def test_paging_reads_the_document_once(services, monkeypatch, keep_bytes):
    # Its reading is kept, and the next pages need neither the document nor its archive.
    from velquin import _gridwell, document_store

    if keep_bytes is not None:
        monkeypatch.setattr(document_store, "DOCUMENT_KEEP_BYTES", keep_bytes)
    read = []
    outline = _gridwell._table_outline
    monkeypatch.setattr(_gridwell, "_table_outline", lambda payload: read.append(1) or outline(payload))
    opened = _gridwell._archives_opened()
    pages = follow(MANY, max_tables=100)
    assert len(pages) > 2 and len(read) == 1 and _gridwell._archives_opened() == opened + 1
    assert [q["rcept_no"] for p, q in services.dart.requests if p == "/api/document.xml"] == [MANY]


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
    # Archives with nothing to read: no member at all, only a folder (named as the filing's document is), no
    # XML member, an XML member of 10 KB of text without any markup, an empty XML member.
    "no members": (lambda: archive(), "문서가 들어 있지 않은"),
    "only a folder": (lambda: archive(("20240101000066.xml/", b"")), "문서가 들어 있지 않은"),
    "no XML member": (lambda: archive(("a.txt", b"text"), ("b.html", b"<html><body><table><tr><td>1</td></tr>"
                                       b"</table></body></html>"), ("c.pdf", b"%PDF-1.4\n%%EOF\n")),
                      "문서가 들어 있지 않은"),
    "no markup": (lambda: archive(("20240101000066.xml", "표 없는 글자뿐인 파일 ".encode() * 330)),
                  "문서가 들어 있지 않은"),
    "empty XML member": (lambda: archive(("20240101000066.xml", b"")), "문서가 들어 있지 않은"),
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


# Filings without tables that are readable all the same: a member whose markup reads into an element is a
# document, whatever else the archive holds.
READABLE_WITHOUT_TABLES = {
    "an empty member beside a good one": [("20240101000066.xml", b""),
                                          ("20240101000066_00760.xml", report("감사보고서", []))],
    "an upper-case member name": [("20240101000066.XML", report("사업보고서", []))],
    "only a root element": [("20240101000066.xml", b"<DOCUMENT/>")],
    "a member cut short": [("20240101000066.xml", "<DOCUMENT><BODY><P>본문".encode())],
}
ANSWERED_WITHOUT_TABLES = {
    "document_tables": "표 0개 중 0개.",
    "backlog_snapshot": "이 보고서의 표 0개에서 수주잔고를 찾지 못했어요.",
    "material_report_summary": "요약할 수 있는 주요사항·결정 공시 서식을 찾지 못했어요.",
    "ownership_change_summary": "변동 사유 표가 없어요.",
}


@pytest.mark.parametrize("kind", list(READABLE_WITHOUT_TABLES))
def test_every_tool_answers_a_readable_filing_without_tables_as_such(monkeypatch, tmp_path, kind):
    rno = "20240101000066"
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: READABLE_WITHOUT_TABLES[kind]})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        texts = calls(*[(tool, {"rcept_no": rno}) for tool in TOOLS])
        for tool, text in zip(TOOLS, texts):
            assert ANSWERED_WITHOUT_TABLES[tool] in text and "읽지 못했" not in text, text
        assert meta(texts[0])["data_completeness"] == "complete"
    finally:
        s.close()


# Members that pass a budget of the reading: more than 10,000 distinct element names, and cells whose spans
# would unfold to tens of millions of grid positions. Neither has tables to show, and neither is a filing
# without tables.
PAST_A_BUDGET = {
    "distinct names": b"<D><TABLE><TR><TD>k</TD></TR></TABLE>" + b"".join(b"<e%d/>" % i for i in range(20_000)) + b"</D>",
    "span positions": (b"<D><TABLE><TR>" + b'<TD COLSPAN="40" ROWSPAN="200">a</TD>' * 9000 + b"</TR>"
                       + b"<TR/>" * 199 + b"</TABLE></D>"),
}


@pytest.mark.parametrize("kind", list(PAST_A_BUDGET))
def test_a_document_past_a_budget_of_the_reading_is_said_to_be_so(monkeypatch, tmp_path, kind):
    rno = "20240101000099"
    s = fakes.Services(latest_version=velquin.__version__,
                       documents={rno: archive((f"{rno}.xml", MEMBER), (f"{rno}_00760.xml", PAST_A_BUDGET[kind]))})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        for text in calls(("document_tables", {"rcept_no": rno}), ("document_tables", {"rcept_no": rno})):
            assert f"이 공시 문서(rcept_no={rno})는 표와 칸이" in text and "표 0개" not in text, text
            record = meta(text)
            assert record["data_completeness"] == "none" and record["warnings"]
        # Kept: the same bytes read the same however often they are fetched.
        assert sum(q.get("rcept_no") == rno for p, q in s.dart.requests if p == "/api/document.xml") == 1
    finally:
        s.close()


def test_a_member_past_a_budget_before_its_first_element_is_still_a_document(monkeypatch, tmp_path):
    # Alone in its archive, and past a budget of the parse before any element: whether it holds one cannot
    # be told, so it is a document, whose own reading answers for it; never an archive with nothing to read.
    rno = "20240101000099"
    member = b"".join(b"<?p%d?>" % i for i in range(10_001)) + PAST_A_BUDGET["distinct names"]
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: archive((f"{rno}.xml", member))})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        texts = dict(zip(TOOLS, calls(*[(tool, {"rcept_no": rno}) for tool in TOOLS])))
        assert all("문서가 들어 있지 않은" not in text for text in texts.values()), texts
        for tool in ("document_tables", "backlog_snapshot"):
            assert f"이 공시 문서(rcept_no={rno})는 표와 칸이" in texts[tool], texts[tool]
    finally:
        s.close()
