"""The document tools on one filing: the query of document_tables, the documents the server keeps
between calls, and parsing on a worker thread while the server answers other calls. The server
runs in this process under the SDK's in-memory client, against a fake DART on 127.0.0.1."""
import asyncio
import json
import re
import threading

import pytest

import velquin
from velquin import document_store

from support import server_world as fakes

STATEMENTS_RNO = "20240402000321"
STATEMENTS = fakes.HERE / "statements_report.xml"
DOCUMENT_PATH = "/api/document.xml"


@pytest.fixture
def services(monkeypatch, tmp_path):
    s = fakes.Services(latest_version=velquin.__version__, documents={STATEMENTS_RNO: [STATEMENTS]})
    fakes.serve_here(monkeypatch, tmp_path, s)
    yield s
    s.close()


def text_of(result) -> str:
    assert not result.isError
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


def calls(*requests):
    """The texts of the tool calls, made one after the other through one client session."""

    async def main():
        async with fakes.in_memory_client() as client:
            return [text_of(await client.call_tool(name, arguments)) for name, arguments in requests]

    return asyncio.run(asyncio.wait_for(main(), 120))


# query -> the tables shown (their numbers in the document). The statement's title stands before
# its period table, and the segment heading before a one-row unit-note table: each data table is
# found through the small table before it, and comes before it, as a table group's data table does.
@pytest.mark.parametrize("query, shown", [
    ("재무상태표", [2, 1]),            # title spaced out ('재 무 상 태 표'), statement captioned by its periods
    ("부문 현황", [4, 3]),             # heading of five characters, then a unit note, then the table
    ("거래처별매출", [5]),             # the introduction, spaces ignored
    ("수주잔고", [6]),                 # the header rows ('수 주 잔 고' spanning two columns)
    ("수량", [6]),                     # the lower level of that two-level header, a table without THEAD
    ("유동자산", []),                  # data rows are not searched
])
def test_query_finds_tables_by_caption_introduction_header_and_the_note_before(services, query, shown):
    (text,) = calls(("document_tables", {"rcept_no": STATEMENTS_RNO, "query": query}))
    assert [int(n) for n in re.findall(r"^## 표 (\d+)\. ", text, re.M)] == shown, text
    assert f"표 6개 중 제목·소개 글·머리글에 '{query}'이(가) 든 표 {len(shown)}개." in text


def test_the_four_document_tools_on_one_filing_download_it_once(services):
    tools = ["document_tables", "backlog_snapshot", "material_report_summary", "ownership_change_summary"]
    texts = calls(*[(name, {"rcept_no": fakes.BACKLOG_RNO}) for name in tools] +
                  [("document_tables", {"rcept_no": fakes.OWNERSHIP_RNO})])
    assert "수주잔고: 15,000억원" in texts[1]
    assert [q["rcept_no"] for p, q in services.dart.requests if p == DOCUMENT_PATH] == [
        fakes.BACKLOG_RNO, fakes.OWNERSHIP_RNO]


# tool, the parse it runs (module, function), the filing
PARSES = [
    ("document_tables", "_gridwell", "_table_outline", fakes.BACKLOG_RNO),
    ("backlog_snapshot", "_gridwell", "_table_outline", fakes.BACKLOG_RNO),
    ("material_report_summary", "_keyfiling", "parse_form", fakes.MATERIAL_RNO),
    ("ownership_change_summary", "_holdermotive", "_named_report", fakes.OWNERSHIP_RNO),
]


@pytest.mark.parametrize("tool, module, function, rno", PARSES)
def test_other_calls_are_answered_while_a_document_is_parsed(services, monkeypatch, tool, module, function, rno):
    import importlib

    parser = importlib.import_module(f"velquin.{module}")
    real = getattr(parser, function)
    events, started, release = [], threading.Event(), threading.Event()

    def slow(*args, **kwargs):
        if not started.is_set():
            events.append("parse started")
            started.set()
            release.wait(30)  # long enough for any other call; on the event loop it would stall them all
            events.append("parse ended")
        return real(*args, **kwargs)

    monkeypatch.setattr(parser, function, slow)

    async def main():
        async with fakes.in_memory_client() as client:
            parse = asyncio.create_task(client.call_tool(tool, {"rcept_no": rno}))
            await asyncio.to_thread(started.wait, 30)
            version = await client.call_tool("server_version", {})
            events.append("other call answered")
            release.set()
            return text_of(version), text_of(await parse)

    version, text = asyncio.run(asyncio.wait_for(main(), 120))
    assert events == ["parse started", "other call answered", "parse ended"]
    assert version == f"velquin {velquin.__version__}" and f"(rcept_no={rno})" in text


def test_readings_run_on_the_document_threads_kept_from_call_to_call(services, monkeypatch):
    # 50 readings at once, each on one of the few document threads: made once and kept, never one a call.
    from velquin import _holdermotive, server

    threads = []
    parse = _holdermotive._named_report
    monkeypatch.setattr(_holdermotive, "_named_report",
                        lambda payload: threads.append(threading.current_thread()) or parse(payload))

    async def main():
        return await asyncio.gather(*[server.ownership_change_summary(fakes.OWNERSHIP_RNO) for _ in range(50)])

    texts = asyncio.run(asyncio.wait_for(main(), 120))
    assert all(t.startswith(f"# 지분 변동 요약 (rcept_no={fakes.OWNERSHIP_RNO})") for t in texts) and len(threads) == 50
    kept = {t for t in threading.enumerate() if t.name.startswith("velquin-documents")}
    assert set(threads) <= kept and len(kept) <= document_store.DOCUMENT_THREADS


HOLDING_RNO, UNNAMED_RNO, NO_LINES_RNO = "20240408000555", "20240408000556", "20240408000557"
OWNERSHIP_NAME = '<DOCUMENT-NAME ACODE="00001">임원ㆍ주요주주특정증권등소유상황보고서</DOCUMENT-NAME>'
# The ownership tool given a document without change lines: what it says, and what it does not.
OTHER_DOCUMENTS = {
    "5% holding report": (
        HOLDING_RNO, fakes.HERE / "holding_report.xml",
        ["문서: 주식등의 대량보유상황보고서(약식)",
         "이 도구는 임원·주요주주 특정증권등 소유상황보고서만 읽어요. 이 문서에는 그 보고서의 변동 사유 표가 없어요.",
         "- 변동 사유: 확인 필요", "- 변동 줄 수: 0"],
        ["⚠️"]),
    "no name, no change-reason table": (
        UNNAMED_RNO, "<DOCUMENT><BODY><TABLE><TR><TD>구분</TD></TR></TABLE></BODY></DOCUMENT>".encode(),
        ["이 문서에는 지분 변동 사유 표가 없어요. 이 도구는 임원·주요주주 특정증권등 소유상황보고서의 변동 사유 표를 읽어요.",
         "- 변동 줄 수: 0"],
        ["문서:", "⚠️"]),
    "ownership report whose table yields no line": (
        NO_LINES_RNO, (f'<DOCUMENT>{OWNERSHIP_NAME}<BODY><TABLE-GROUP ACLASS="RPT_RSN"><TABLE>'
                       '<TR><TH>보고사유</TH><TH>변동일</TH></TR><TR><TD AUNIT="RPT_RSN">-</TD></TR>'
                       '<TR><TD COLSPAN="2">합 계</TD></TR></TABLE></TABLE-GROUP></BODY></DOCUMENT>').encode(),
        ["- 변동 줄 수: 0", "⚠️ 이 보고서에는 변동 사유 표가 있지만 사유가 적힌 변동 줄이 없어요"],
        ["문서:", "이 도구는"]),
}


@pytest.mark.parametrize("case", OTHER_DOCUMENTS)
def test_the_ownership_tool_says_which_document_it_was_given(monkeypatch, tmp_path, case):
    rno, member, said, unsaid = OTHER_DOCUMENTS[case]
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: [member]})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        listed, text = calls(("list_disclosures", {"corp_code": "00126380", "bgn_de": "20240101", "end_de": "20240430"}),
                             ("ownership_change_summary", {"rcept_no": rno}))
    finally:
        s.close()
    # The list names the report the tool reads; the tool's answer is a success that says what it got.
    assert "임원·주요주주 특정증권등 소유상황보고서는 ownership_change_summary에 rcept_no를 넘기세요." in listed
    body, record = text.split("PROVENANCE_JSON_START\n")
    assert all(piece in body for piece in said), body
    assert not any(piece in body for piece in unsaid), body
    assert json.loads(record.split("\n")[0])["data_completeness"] == "none"


CORRECTION_RNO = "20230705000654"
KEYFILING = fakes.HERE.parent / "keyfiling"


def document_reply(monkeypatch, tmp_path, tool, rno, member) -> tuple[list[str], dict]:
    """`tool`'s reply on filing `rno` of one member (a path or bytes): its lines before the provenance
    record, and the record."""
    s = fakes.Services(latest_version=velquin.__version__, documents={rno: [member]})
    fakes.serve_here(monkeypatch, tmp_path, s)
    try:
        (text,) = calls((tool, {"rcept_no": rno}))
    finally:
        s.close()
    body, record = text.split("PROVENANCE_JSON_START\n")
    return body.split("\n"), json.loads(record.split("\n")[0])


def summary_reply(monkeypatch, tmp_path, member) -> tuple[list[str], dict]:
    """material_report_summary's reply on a correction filing of one member."""
    return document_reply(monkeypatch, tmp_path, "material_report_summary", CORRECTION_RNO, member)


def summary_lines(monkeypatch, tmp_path, member):
    return summary_reply(monkeypatch, tmp_path, member)[0]


def test_the_summary_of_a_correction_filing_says_what_it_corrected(monkeypatch, tmp_path):
    lines = summary_lines(monkeypatch, tmp_path, KEYFILING / "cb_correction.xml")
    assert "| 전환가액 | 11,000 (원/주) | 8. 전환에 관한 사항 › 전환가액 (원/주) |" in lines
    # one warning line after the table, like the reply's other warnings
    table_end = max(i for i, line in enumerate(lines) if line.startswith("|"))
    assert lines[table_end + 1:table_end + 3] == [
        "", "⚠️ 정정 공시예요: 값은 정정 후 내용에서 읽었어요. 정정 항목: "
        "2. 사채의 권면(전자등록)총액 (원): 30,000,000,000 → 20,000,000,000; "
        "4. 자금조달의 목적 › 채무상환자금 (원): 20,000,000,000 → 10,000,000,000; "
        "8. 전환에 관한 사항 › 전환가액 (원/주): 12,345 → 11,000; 10. 납입일: 2023년 06월 30일 → 2023년 07월 14일"]


@pytest.mark.parametrize("before, after, said, completeness", [
    # the copies under "■ 정정 전" / "■ 정정 후": values of the corrected copy, and the line says so
    ("<P>■ 정정 전</P>", "<P>■ 정정 후</P>", "⚠️ 정정 공시예요: 값은 정정 후 내용에서 읽었어요. 정정 항목: ", "complete"),
    # copies that cannot be told apart: the table of changes gives the values it names, the line names the
    # items it could not match, and the reading is no complete one
    ("", "", "⚠️ 정정 공시예요: 다음 항목은 정정 후 값으로 읽었는지 맞춰 보지 못했으니 원문의 정정사항과 대조해 주세요: "
             "8. 전환에 관한 사항 › 전환가액 결정방법, 최저 조정가액 (원). 정정 항목: ", "partial"),
])
def test_the_summary_of_a_correction_filing_with_both_copies(monkeypatch, tmp_path, before, after, said,
                                                             completeness):
    filing = (KEYFILING / "cb_correction_headed.xml").read_text(encoding="utf-8")
    filing = filing.replace("<!--BEFORE-->", before).replace("<!--AFTER-->", after)
    lines, record = summary_reply(monkeypatch, tmp_path, filing.encode())
    assert record["data_completeness"] == completeness
    for row in ("| 사채 총액(권면총액) | 20,000,000,000 (원) | 2. 사채의 권면(전자등록)총액 (원) |",
                "| 전환가액 | 11,000 (원/주) | 8. 전환에 관한 사항 › 전환가액 (원/주) |",
                "| 납입일 | 2023년 07월 14일 | 10. 납입일 |",
                "| 자금조달 목적 | 시설자금 10,000,000,000 (원); 채무상환자금 10,000,000,000 (원) | 4. 자금조달의 목적 |"):
        assert row in lines
    table_end = max(i for i, line in enumerate(lines) if line.startswith("|"))
    assert lines[table_end + 1] == "" and lines[table_end + 2].startswith(said)
    assert ("| 리픽싱 최저 조정가액 | 7,700 (원) · 서식 칸 | form |" in lines) == bool(before)


# ---------------------------------------------------------------- the documents kept


class Fetch:
    """DART's document service as the store sees it: each call counted, each reply held until
    `release` is set; `fail` makes the next calls raise."""

    def __init__(self, size: int = 10):
        self.asked: list[str] = []
        self.size = size
        self.fail = False
        self.release = asyncio.Event()

    async def __call__(self, rno: str) -> bytes:
        self.asked.append(rno)
        await self.release.wait()
        if self.fail:
            raise ConnectionError("DART did not answer")
        return rno.encode()[: self.size].ljust(self.size, b".")


async def settle():
    for _ in range(3):
        await asyncio.sleep(0)


def test_concurrent_calls_share_one_download_and_a_failure_is_not_kept():
    async def main():
        store, fetch = document_store.DocumentStore(), Fetch()
        fetch.fail = True
        first = [asyncio.create_task(store.get("1", fetch)) for _ in range(3)]
        await settle()
        fetch.release.set()
        failed = await asyncio.gather(*first, return_exceptions=True)
        fetch.fail = False
        again = await asyncio.gather(store.get("1", fetch), store.get("1", fetch))
        return fetch.asked, failed, again, store.kept

    asked, failed, again, kept = asyncio.run(main())
    assert asked == ["1", "1"]  # one download for the three waiting calls, one more after it failed
    assert all(isinstance(e, ConnectionError) for e in failed)
    assert again == [b"1.........", b"1........."] and kept == ["1"]


def test_a_cancelled_call_leaves_the_download_to_the_others_and_the_last_one_stops_it():
    async def main():
        store, fetch = document_store.DocumentStore(), Fetch()
        a, b = asyncio.create_task(store.get("1", fetch)), asyncio.create_task(store.get("1", fetch))
        await settle()
        a.cancel()
        await settle()
        fetch.release.set()
        got = await b
        fetch.release.clear()
        c = asyncio.create_task(store.get("2", fetch))
        await settle()
        c.cancel()
        await settle()
        fetch.release.set()
        await settle()
        return a.cancelled(), got, c.cancelled(), fetch.asked, store.kept

    a_cancelled, got, c_cancelled, asked, kept = asyncio.run(main())
    assert a_cancelled and got == b"1........." and c_cancelled
    assert asked == ["1", "2"] and kept == ["1"]  # the abandoned download of "2" was stopped


# what the store holds after documents of 10 bytes, given its bounds
@pytest.mark.parametrize("count, size, age, steps, kept", [
    (8, 64, 60.0, [("get", "1"), ("get", "2"), ("get", "1"), ("get", "3")], ["2", "1", "3"]),
    (2, 64, 60.0, [("get", "1"), ("get", "2"), ("get", "1"), ("get", "3")], ["1", "3"]),  # least recently used out
    (8, 25, 60.0, [("get", "1"), ("get", "2"), ("get", "3")], ["2", "3"]),  # bytes
    (8, 9, 60.0, [("get", "1")], []),  # a document larger than the bound is never kept
    (8, 64, 60.0, [("get", "1"), ("wait", 59.0), ("get", "2")], ["1", "2"]),
    (8, 64, 60.0, [("get", "1"), ("wait", 60.0), ("get", "2")], ["2"]),  # for a while
])
def test_the_documents_kept_are_bounded_in_number_bytes_and_age(monkeypatch, count, size, age, steps, kept):
    now = [1000.0]
    monkeypatch.setattr(document_store, "DOCUMENT_KEEP_COUNT", count)
    monkeypatch.setattr(document_store, "DOCUMENT_KEEP_BYTES", size)
    monkeypatch.setattr(document_store, "DOCUMENT_KEEP_S", age)
    monkeypatch.setattr(document_store, "_clock", lambda: now[0])

    async def main():
        store, fetch = document_store.DocumentStore(), Fetch()
        fetch.release.set()
        for step, value in steps:
            if step == "wait":
                now[0] += value
            else:
                await store.get(value, fetch)
        return store.kept, fetch.asked

    got, asked = asyncio.run(main())
    assert got == kept
    assert asked == list(dict.fromkeys(v for s, v in steps if s == "get"))  # nothing kept was asked for again


# what the readings hold after readings of 10 bytes each, given their bounds
@pytest.mark.parametrize("count, size, steps, kept", [
    (4, 64, [("keep", "1"), ("keep", "2"), ("get", "1"), ("keep", "3")], ["1", "2", "3"]),
    (2, 64, [("keep", "1"), ("keep", "2"), ("get", "1"), ("keep", "3")], ["1", "3"]),  # least recently used out
    (4, 25, [("keep", "1"), ("keep", "2"), ("keep", "3")], ["2", "3"]),  # bytes
    (4, 9, [("keep", "1")], []),  # a reading larger than the bound is never kept
    (4, 64, [("keep", "1"), ("wait", 59.0)], ["1"]),
    (4, 64, [("keep", "1"), ("wait", 60.0)], []),  # for as long as a document
    (4, 64, [("keep", "1"), ("keep", "2"), ("forget", "1")], ["2"]),
])
def test_the_readings_kept_are_bounded_in_number_bytes_and_age(monkeypatch, count, size, steps, kept):
    now = [1000.0]
    monkeypatch.setattr(document_store, "READING_KEEP_COUNT", count)
    monkeypatch.setattr(document_store, "READING_KEEP_BYTES", size)
    monkeypatch.setattr(document_store, "DOCUMENT_KEEP_S", 60.0)
    monkeypatch.setattr(document_store, "_clock", lambda: now[0])
    readings = document_store.DocumentStore().readings
    for step, value in steps:
        if step == "wait":
            now[0] += value
        elif step == "keep":
            readings.keep(value, f"reading {value}", 10)
        else:
            getattr(readings, step)(value)
    assert [rno for rno in "123" if readings.get(rno) == f"reading {rno}"] == kept



BACKLOG_LINES_RNO = "20241114000321"


# A backlog whose business lines, added up, differ from the table's own total: the total is given, with a
# warning, and the reading is no complete one; lines that agree with it leave the reply complete, and so do
# the columns beside that the total does not add: a rate, a prior period, a negative written with a mark.
@pytest.mark.parametrize(
    "header, total, shown, completeness",
    [
        (["구분", "조선", "해양", "합계"], ["2,800,000"], "28,000", "partial"),
        (["구분", "조선", "해양", "합계"], ["2,700,000"], "27,000", "complete"),
        (["구분", "조선", "해양", "합계", "회전율"], ["2,700,000", "12.5"], "27,000", "complete"),
        (["구분", "조선", "해양", "합계", "전기말 합계"], ["2,700,000", "2,400,000"], "27,000", "complete"),
        (["구분", "조선", "해양", "연결조정", "합계"], ["△100,000", "2,600,000"], "26,000", "complete"),
    ],
)
def test_a_backlog_whose_lines_differ_from_its_total_is_no_complete_reading(monkeypatch, tmp_path, header, total,
                                                                           shown, completeness):
    from support.backlog_tables import dart_report

    report = dart_report(("가. 수주잔고 현황", "백만원", header, [["기말잔액", "1,500,000", "1,200,000", *total]]))
    lines, record = document_reply(monkeypatch, tmp_path, "backlog_snapshot", BACKLOG_LINES_RNO, report)
    assert f"수주잔고: {shown}억원 (보고서 기준)" in lines
    assert record["data_completeness"] == completeness
    assert any("사업부문을 더한 값(27,000억원)이 다릅니다" in line for line in lines) is (completeness == "partial")
