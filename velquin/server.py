"""The MCP server over stdio: velquin's tools, their frame and the server's start-up.

Start-up, in this order: standard error (the log) with every DART key masked line by line
(``_log_masking``), the trust store, the usage reporter, one QuillFastMCP whose instructions
carry the notice instruction, every tool registered through ``safe_tool``, the registration
check, then serving on standard input and output (which carry the MCP stream and nothing
else). The server class masks the texts of every message it sends, never their envelope; as
its session starts it learns DART_API_KEY's key, or without one the keychain's.

The tools are thin: each checks its arguments with the normalisers, calls the
deliverables' public functions and writes Korean Markdown; document and scan tools
append the provenance record. The scan and export modules are looked up at call time.
The document tools read filings through ``document_store``, which keeps the last few
documents and what document_tables read of them (so paging reads a document once), and
reads them on its two document threads, off the event loop: the other tools are answered
while a document is read, but a third document call at once waits for a thread. The tools
read the filing's own document before its attachments, and say so when a document cannot
be read. How document_tables chooses and writes the tables of a reply, within a client's
reply size, is ``table_reply``'s.

A call whose tool failed reaches the client as an MCP tool error (isError true) with the
wrapper's failure text (``_flag_failures``, each call with its own flag); every other reply
is a success. Every reply's text goes out as UTF-8 can carry it (a lone surrogate as its
escape).

Test seams: ``VELQUIN_DART_BASE`` (DART's base address, read by ``_http``),
``VELQUIN_PYPI_BASE`` (the package index, read by the notice and diagnosis modules)
and ``VELQUIN_KRX_URL`` (the exchange list, read by ``_market`` at each download).
"""
from __future__ import annotations

import asyncio
import contextvars
import functools
import importlib
import inspect
import logging
import sys
import time
import uuid
from datetime import datetime

from velquin import _markdown, document_store, table_reply
from velquin._markdown import markdown_table

NAME = "velquin"
BASE_INSTRUCTIONS = (
    "DART(전자공시) 조회 도구 모음입니다. 회사는 search_company로 8자리 corp_code를 먼저 확정하고, "
    "list_disclosures 결과의 rcept_no를 문서 도구(document_tables, backlog_snapshot, "
    "material_report_summary, ownership_change_summary)에 넘기세요. 결과 끝의 PROVENANCE_JSON 블록은 "
    "데이터의 기준(조회 시각, 데이터 날짜, 경고)입니다."
)

# Tools that create files or change the user's state (listed as writing).
WRITE_TOOLS: frozenset[str] = frozenset({"export_earnings"})
TOOL_ALIASES: dict[str, dict[str, str]] = {
    "search_company": {"corp_name": "query", "name": "query", "company": "query"},
    "list_disclosures": {"start_date": "bgn_de", "end_date": "end_de"},
    "export_earnings": {"output_format": "format"},
}
_NO_KEY_ARGUMENT = "DART 인증키는 인자로 받지 않아요. 서버가 저장된 키(DART_API_KEY 또는 키 저장소)를 씁니다."
ARG_HINTS: dict[str, dict[str, str]] = {
    "*": {"crtfc_key": _NO_KEY_ARGUMENT, "api_key": _NO_KEY_ARGUMENT},
    "list_disclosures": {"stock_code": "종목코드 대신 search_company로 찾은 8자리 corp_code를 넣어 주세요."},
    "earnings_season_scan": {
        "year": "연도는 period에 넣어 주세요 (예: 2024, 2025Q1, 2025H1, 2025Q3).",
        "limit": "보여 줄 회사 수는 top_n으로 정해요.",
    },
}

LIST_PATH = "/list.json"
NO_DATA_STATUS = "013"  # DART: the query found nothing
LOOKBACK_DAYS = 90  # disclosure list without a start date
BACKLOG_PERIOD = "보고서 기준"


# ---------------------------------------------------------------- helpers


def _check_int(name: str, value, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name}: {low}~{high} 사이의 정수여야 합니다 (받음: {value!r}).")


def _amount(value: float) -> str:
    text = f"{value:,.2f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def _day(value) -> str:
    """A DART date (YYYYMMDD) as YYYY-MM-DD; anything else as it came."""
    from velquin import _provenance

    return _provenance.normalize_day(value) or str(value or "")


def _meta(data_basis: str, **fields):
    from velquin import _provenance

    return _provenance.build_meta(quill=NAME, data_basis=data_basis, **fields)


def _with_meta(text: str, data_basis: str, **fields) -> str:
    from velquin import _provenance

    return _provenance.append_meta(text, _meta(data_basis, **fields))


def _unreadable(title: str):
    """The answer of a document tool headed `title` (and the receipt number) for a document that could not
    be read, given the receipt number and the cause (``document_store.read_document``): said so, never as
    a filing without tables."""

    def answer(rno: str, cause: str) -> str:
        from velquin import _provenance

        sentence = document_store.unreadable_sentence(rno, cause)
        return _with_meta("\n".join([f"{title} (rcept_no={rno})", "", sentence]),
                          **_filing_meta(rno, data_completeness=_provenance.NONE, warnings=[sentence]))

    return answer


def _filing_meta(rno: str, **fields) -> dict:
    from velquin import _provenance

    return dict(data_basis=_provenance.BASIS_FILING, data_as_of=rno[:8], **fields)


# ---------------------------------------------------------------- tools


async def server_version() -> str:
    """설치된 velquin 패키지 버전을 알려 줍니다."""
    from velquin import __version__

    return f"velquin {__version__}"


# What the search shows in its 구분 column, and the note under a table that shows a company
# DART still gives a stock code that no list of the exchange holds.
_ON_LISTS, _DELISTED, _UNLISTED = "상장", "상장폐지", "비상장"
_DELISTED_NOTE = ("상장폐지: DART 기업코드에 종목코드가 남아 있지만 지금 거래소 상장법인목록(코스피·코스닥·코넥스)에 "
                  "없는 회사예요 (합병·상장폐지 등).")
_NO_LISTS_WARNING = ("⚠️ 거래소 상장법인목록을 가져오지 못해 DART 기업코드의 종목코드로 상장 여부를 표시했어요. "
                     "상장폐지된 회사도 '상장'으로 보일 수 있어요.")
# Markets in the order their companies come among equally good matches: the main board first.
_MARKET_RANK = {"KOSPI": 0, "KOSDAQ": 1, "KONEX": 2}


async def _search_matches(text: str) -> list:
    """The company of a code, or every company whose name holds the query (exact names first)."""
    from velquin import _firmindex

    found = await _firmindex.resolve_identifier(text)
    if found is not None:
        return [found]
    return await _firmindex.search_by_name(text, listed_only=False, limit=sys.maxsize)


async def _on_lists(stock_codes: list[str]):
    """The stock codes on the exchange's lists, or None when the lists are not at hand (a
    failure to get them only costs the labels, never the search)."""
    from velquin import _market

    try:
        return await _market.listed_among(stock_codes)
    except Exception:
        return None


async def _search_with_lists(text: str) -> tuple[list, set | None, dict]:
    """The matches, those of their stock codes that the exchange's lists hold (None: the lists
    are not at hand) and the markets of those. The lists load beside the directory, not after it."""
    from velquin import _market

    lists = asyncio.ensure_future(_on_lists([]))
    try:
        matches = await _search_matches(text)
    except BaseException:
        lists.cancel()
        raise
    if await lists is None:
        return matches, None, {}
    on_lists = await _on_lists([e.stock_code for e in matches if e.is_listed])
    markets = {}
    if on_lists:
        try:
            markets = await _market.meta_map(sorted(on_lists))
        except Exception:
            pass  # the markets only order the matches
    return matches, on_lists, markets


def _ranked(matches: list, key: str, on_lists: set | None, markets: dict) -> list:
    """Exact names first, then the companies on the exchange's lists (names that begin with
    the query first, the main board before KOSDAQ and KONEX), then the rest; each group in the
    directory's order. Without the lists, DART's stock codes stand for them."""

    def listed(entry) -> bool:
        return entry.is_listed and (on_lists is None or entry.stock_code in on_lists)

    def rank(indexed) -> tuple:
        at, entry = indexed
        name = entry.corp_name.lower()
        if name == key:
            return (0, not listed(entry), at)
        if listed(entry):
            market = (markets.get(entry.stock_code) or {}).get("market")
            return (1, not name.startswith(key), _MARKET_RANK.get(market, len(_MARKET_RANK)), at)
        return (2, at)

    return [entry for _, entry in sorted(enumerate(matches), key=rank)]


async def search_company(query: str, limit: int = 20) -> str:
    """회사명, 6자리 종목코드 또는 8자리 corp_code로 회사를 찾아 corp_code를 알려 줍니다.

    다른 DART 도구는 corp_code(8자리)를 받으므로 먼저 이 도구로 회사를 확정하세요.
    limit: 최대 결과 수(1~100, 기본 20). 이름이 같은 회사, 거래소에 상장된 회사, 나머지 순으로 보여 줍니다.
    구분: 상장(거래소 상장법인목록에 있음), 상장폐지(종목코드는 있지만 목록에 없음), 비상장.
    """
    _check_int("limit", limit, 1, 100)
    text = (query or "").strip()
    if not text:
        raise ValueError("query가 비어있습니다. 회사명, 6자리 종목코드 또는 8자리 corp_code를 넣어 주세요.")
    matches, on_lists, markets = await _search_with_lists(text)
    entries = _ranked(matches, text.lower(), on_lists, markets)[:limit]
    if not entries:
        return f"'{text}'에 맞는 회사를 찾지 못했어요. 정식 회사명이나 종목코드로 다시 찾아 주세요."

    def label(entry) -> str:
        if not entry.is_listed:
            return _UNLISTED
        return _ON_LISTS if on_lists is None or entry.stock_code in on_lists else _DELISTED

    rows = [[e.corp_name, e.stock_code or "-", e.corp_code, label(e)] for e in entries]
    lines = [f"# 회사 검색: {text}", ""] + markdown_table(
        ["회사명", "종목코드", "corp_code", "구분"], rows)
    if any(row[3] == _DELISTED for row in rows):
        lines += ["", _DELISTED_NOTE]
    if on_lists is None and any(e.is_listed for e in entries):
        lines += ["", _NO_LISTS_WARNING]
    return "\n".join(lines + ["", "공시 목록은 corp_code로 list_disclosures를 호출하세요."])


async def list_disclosures(corp_code: str, bgn_de: str | None = None, end_de: str | None = None,
                           page_count: int = 20) -> str:
    """한 회사의 DART 공시 목록을 보여 줍니다. 각 행의 rcept_no를 문서 도구에 넘기세요.

    corp_code: 8자리 (search_company로 확인). bgn_de/end_de: YYYYMMDD (기본: 오늘까지 최근 90일, 한국 시간).
    page_count: 보여 줄 공시 수(1~100, 기본 20).
    """
    from velquin import _http, _safe, _validate

    corp = _validate.normalize_firmindex(corp_code)
    end = (_validate.normalize_yyyymmdd(end_de, field="end_de") if end_de is not None
           else _validate.kst_today().strftime("%Y%m%d"))
    if bgn_de is not None:
        bgn = _validate.normalize_yyyymmdd(bgn_de, field="bgn_de")
    else:
        bgn = _validate.days_to_range(LOOKBACK_DAYS, today=datetime.strptime(end, "%Y%m%d").date())[0]
    if bgn > end:
        raise ValueError(f"bgn_de({bgn})가 end_de({end})보다 늦습니다.")
    _check_int("page_count", page_count, 1, 100)
    params = {"corp_code": corp, "bgn_de": bgn, "end_de": end, "page_count": str(page_count)}
    try:
        data = await _http.get_json(LIST_PATH, params)
    except _safe.DartApiError as exc:
        if exc.status != NO_DATA_STATUS:
            raise
        data = {}
    rows = [r for r in data.get("list") or [] if isinstance(r, dict)]
    span = f"{_day(bgn)} ~ {_day(end)}"
    head = [f"# 공시 목록 (corp_code={corp}, {span})", ""]
    if not rows:
        return "\n".join(head + ["이 기간에 공시가 없어요."])
    table = [[_day(r.get("rcept_dt", "")), r.get("corp_name", ""), r.get("report_nm", ""), r.get("flr_nm", ""),
              r.get("rcept_no", "")] for r in rows]
    return "\n".join(head + markdown_table(["접수일", "회사", "보고서명", "제출인", "rcept_no"], table) + [
        "", f"총 {data.get('total_count', len(rows))}건 중 {len(rows)}건.",
        "문서의 표는 document_tables, 수주잔고는 backlog_snapshot, 주요사항보고서는 material_report_summary, "
        "임원·주요주주 특정증권등 소유상황보고서는 ownership_change_summary에 rcept_no를 넘기세요."])


def _table_reading(members: document_store.Members) -> tuple[table_reply.Reading, int]:
    """What document_tables derives once from a document's members and keeps while a client pages, with
    its size as the keeper counts it."""
    reading = table_reply.read(members)
    return reading, reading.size


def _tables_text(rno: str, reading: table_reply.Reading, word: str, max_tables: int, start: int, row_start: int,
                 reserve: int) -> str:
    """document_tables' reply, from the document's reading (kept: paging reads a document once)."""

    def finish(text: str, **fields) -> str:
        return _with_meta(text, **_filing_meta(rno, **fields))

    return table_reply.tables_text(rno, reading, word, max_tables, start, finish, row_start=row_start,
                                   reserve=reserve)


def _notice_room() -> int:
    """The characters that the tool wrapper may append to a successful reply after it is written: the
    update notice as ``_bulletin.deliver`` would add it now, for the wrapper's label, distribution,
    version and product home (``_bulletin.notice_length``)."""
    try:
        from velquin import __version__, _bulletin, _profile

        home = _profile._home()
    except Exception:  # the wrapper, which asks the same, then gives no notice
        return 0
    return _bulletin.notice_length("Velquin", "velquin-mcp", __version__, home)


async def document_tables(rcept_no: str, query: str | None = None, max_tables: int = 20, start: int = 1,
                          row_start: int = 1) -> str:
    """공시 문서(rcept_no)의 표를 Markdown으로, 표마다 그 위의 제목 아래에 보여 줍니다.

    문서 본문의 표가 먼저, 감사보고서 등 첨부 문서의 표가 뒤에 나옵니다.
    query: 이 말이 표 제목(소제목), 표 앞 글, 표 머리글이나 같은 표 묶음의 기준일·단위에 든 표만
    (선택, 띄어쓰기 무시). 제목이 query 그대로인 표가 먼저 나옵니다. 한 답에 다 싣지 못할 만큼 큰 표는
    행에 든 말로도 찾고, 그 말이 든 행을 보여 줍니다.
    max_tables: 한 답의 최대 표 수(1~100, 기본 20).
    start: 고른 표 중 몇 번째부터 보여 줄지(기본 1). 한 답은 25,000자까지라 다 싣지 못한 표는 목록으로
    알려 주고, 답 끝에 이어서 볼 start 값을 알려 줍니다.
    row_start: start 번째 표를 데이터 몇 번째 행(머리글 제외, 1부터)부터 보여 줄지(기본 1). 한 답보다 큰
    표는 여러 답에 나눠 머리글과 함께 이어 싣고, 답 끝(과 PROVENANCE의 coverage.next_start,
    next_row_start)에 이어서 볼 start와 row_start 값을 알려 줍니다. 그 값을 그대로 넘기면 모든 표의 모든
    행을 한 번씩 볼 수 있어요.
    """
    _check_int("max_tables", max_tables, 1, 100)
    _check_int("start", start, 1, 1_000_000)
    _check_int("row_start", row_start, 1, 100_000_000)
    return await document_store.read_document(rcept_no, _tables_text, (query or "").strip(), max_tables, start,
                                              row_start, _notice_room(), unreadable=_unreadable("# 문서 표"),
                                              reading=_table_reading)


def _backlog_text(rno: str, members: document_store.Members) -> str:
    from velquin import _bookedwork, _provenance

    # The tables as document_tables reads them, so that the evidence tables are named as it names them.
    outline = table_reply.outline_of(members)
    tables = [entry.table for entry in outline]
    # The snapshot, and the table each of its evidence records was read from.
    snap, sources = _bookedwork._snapshot_sources(tables, period=BACKLOG_PERIOD)
    head = [f"# 수주잔고 (rcept_no={rno})", ""]
    if snap is None:
        text = "\n".join(head + [f"이 보고서의 표 {len(tables)}개에서 수주잔고를 찾지 못했어요."])
        return _with_meta(text, **_filing_meta(rno, data_completeness=_provenance.NONE))
    how = {"ending_balance": "수주잔고 변동표의 기말잔액", "contract_detail": "계약 명세 표의 합계",
           "single_value": "표의 수주잔고 행"}.get(snap.method, snap.method)
    lines = head + [f"수주잔고: {_amount(snap.point.value)}{snap.value_unit} ({BACKLOG_PERIOD})", f"- 산출: {how}",
                    "- 단위: " + ("원문 표기" if snap.unit_source == "declared" else "**추정** (원문에 단위 표기 없음)")]
    if snap.basis:
        lines.append(f"- 재무기준: {snap.basis}재무제표")
    if snap.anomalous:
        lines.append(f"- 단일 계약 최대값 {_amount(snap.max_single_detail)}억원보다 작아 확정하지 않았어요.")
    evidence = [[table_reply.table_name(at + 1, outline[at], 80) if at is not None else r.get("caption", ""),
                 r.get("unit", ""), r.get("row_label", "-"), f"{r.get('rows_used', '')}/{r.get('source_rows', '')}",
                 _amount(r.get("eok_sum") or 0.0)]
                for at, r in zip(sources, snap.tables)]
    lines += ["", "근거 표:", ""] + markdown_table(
        ["표", "단위", "행", "사용 행/전체", f"금액({snap.value_unit})"], evidence)
    if snap.warnings:
        lines += [""] + [f"⚠️ {w}" for w in snap.warnings]
    # A table whose business lines, added up, differ from its own total gives no complete reading.
    contradicted = any(r.get("lines_total_differs") for r in snap.tables)
    completeness = {"data_completeness": _provenance.PARTIAL} if contradicted else {}
    return _with_meta("\n".join(lines), **_filing_meta(rno, warnings=snap.warnings, **completeness))


async def backlog_snapshot(rcept_no: str) -> str:
    """정기보고서(rcept_no)의 수주잔고를 근거 표·경고와 함께 보여 줍니다."""
    return await document_store.read_document(rcept_no, _backlog_text, unreadable=_unreadable("# 수주잔고"))


def _material_text(rno: str, members: document_store.Members) -> str:
    from velquin import _keyfiling, _provenance

    # The first form that summarises, else the first form; every member is read all the same (one that
    # cannot be read makes the document unreadable), and no other form is held.
    first = summarised = summary = None
    for candidate in members.each(lambda _name, payload: _keyfiling.parse_form(payload)):
        if first is None:
            first = candidate
        if summarised is None:
            summary = _keyfiling.summarize(candidate)
            if summary is not None:
                summarised = candidate
        del candidate  # a form holds its document's text: not while the next is read
    form = summarised if summarised is not None else first
    name = (form.doc_name if form is not None else "") or "이름 없음"
    head = [f"# 주요사항보고서 요약 (rcept_no={rno})", "", f"문서: {name}"]
    if summary is None:
        text = "\n".join(head + ["", "요약할 수 있는 주요사항·결정 공시 서식을 찾지 못했어요. document_tables로 표를 직접 볼 수 있어요."])
        return _with_meta(text, **_filing_meta(rno, data_completeness=_provenance.NONE))
    lines = head + [f"유형: {summary.kind_label or '일반 결정 공시 (서식 항목 그대로)'}", ""]
    lines += markdown_table(["항목", "값", "출처"], [[r.name, r.value, r.source] for r in summary.rows])
    if summary.correction:  # a correction filing: what it corrected, read from its corrected form
        lines += ["", "⚠️ " + summary.correction]
    missing = _keyfiling.missing_names(summary)
    if missing:
        lines += ["", "⚠️ 원문에서 찾지 못해 확인이 필요한 항목: " + ", ".join(missing)]
    if summary.truncated_rows or summary.blank_rows:
        lines += ["", f"빈 칸 {summary.blank_rows}개는 빼고, 나머지 {summary.truncated_rows}개 항목은 생략했어요."]
    # A correction filing whose values were not all checked against its table of changes is no complete reading.
    unchecked = bool(summary.correction) and not summary.read_as_corrected
    completeness = _provenance.PARTIAL if missing or unchecked else _provenance.COMPLETE
    return _with_meta("\n".join(lines), **_filing_meta(rno, data_completeness=completeness))


async def material_report_summary(rcept_no: str) -> str:
    """주요사항보고서·결정 공시(rcept_no)의 핵심 항목(금액, 가액, 일정, 대상자 등)을 요약합니다."""
    return await document_store.read_document(rcept_no, _material_text,
                                              unreadable=_unreadable("# 주요사항보고서 요약"))


def _ownership_text(rno: str, members: document_store.Members) -> str:
    from velquin import _holdermotive, _provenance

    report = "임원·주요주주 특정증권등 소유상황보고서"  # what this tool reads; DART names it without the blanks
    # The first member's details that read, else the first member's; every member is read all the same.
    # Each member's name (DOCUMENT-NAME) comes from the same parse: a document of another kind (a 5% holding
    # report, an annual report) is answered with what it is, not as a reading that failed.
    first = ok = name = None
    grouped = False
    for found, named in members.each(lambda _name, payload: _holdermotive._named_report(payload)):
        if first is None:
            first = found
        if ok is None and found.get("status") == _holdermotive.STATUS_OK:
            ok = found
        grouped = grouped or found.get("status") != _holdermotive.STATUS_NO_TABLE
        name = name or named
    details = ok if ok is not None else first
    s = _holdermotive.summarize(details)
    lines = [f"# 지분 변동 요약 (rcept_no={rno})", ""]
    if ok is None and not grouped:
        if name:
            shown = name if len(name) <= 80 else _markdown.masked(name)
            shown = shown if len(shown) <= 80 else shown[:80] + "…"
            lines += [f"문서: {shown}", f"이 도구는 {report}만 읽어요. 이 문서에는 그 보고서의 변동 사유 표가 없어요."]
        else:
            lines += [f"이 문서에는 지분 변동 사유 표가 없어요. 이 도구는 {report}의 변동 사유 표를 읽어요."]
        lines += ["문서의 표는 document_tables로 볼 수 있어요.", ""]
    lines += [f"- 변동 사유: {s['reason']}", f"- 변동일: {s['date']}", f"- 단가: {s['price']}",
              f"- 변동 줄 수: {s['line_count']}"]
    if s["details"]:
        lines += ["", "세부:"] + [f"- {d}" for d in s["details"]]
    if ok is None and grouped:
        lines += ["", "⚠️ 이 보고서에는 변동 사유 표가 있지만 사유가 적힌 변동 줄이 없어요(합계 줄은 변동으로 세지 않아요). "
                  "document_tables로 표를 직접 볼 수 있어요."]
    fields = _filing_meta(rno) if ok is not None else _filing_meta(rno, data_completeness=_provenance.NONE)
    return _with_meta("\n".join(lines), **fields)


async def ownership_change_summary(rcept_no: str) -> str:
    """임원·주요주주 특정증권등 소유상황보고서(rcept_no)의 변동 사유, 날짜, 단가와 세부 내역을 요약합니다.

    이 보고서만 읽어요: 주식등의 대량보유상황보고서(5% 보고) 등 다른 보고서를 넘기면 받은 문서의 이름과
    함께 읽을 변동 사유 표가 없다고 알려 줘요.
    """
    return await document_store.read_document(rcept_no, _ownership_text, unreadable=_unreadable("# 지분 변동 요약"))


def _scan_coverage(universe_size: int, data_count: int, missing: int, written: int | None = None) -> dict:
    """The provenance fields that say how much of the universe a scan covers: complete when every
    company has a row (and every row was written), partial when some company has none, none when
    no company has one."""
    from velquin import _provenance

    if data_count and not missing and (written is None or written >= data_count):
        return {"data_completeness": _provenance.COMPLETE}
    coverage = {"coverage_complete": False, "reason": "source_limit" if missing or not data_count else "server_cap",
                "universe_size": universe_size, "data_count": data_count, "missing": missing}
    if written is not None:
        coverage["rows_written"] = written
    level = _provenance.PARTIAL if data_count else _provenance.NONE
    return {"data_completeness": level, "coverage": coverage}


async def earnings_season_scan(period: str, universe: str = "kospi", sort_by: str = "op_yoy",
                               direction: str = "desc", top_n: int = 30, fs_div: str = "CFS",
                               group_by: str | None = None) -> str:
    """실적 시즌 스캔: 여러 회사의 매출·영업이익·순이익과 전년 대비 증감을 정렬해 보여 줍니다.

    period: 2024(연간), 2025Q1, 2025H1, 2025Q3. universe: kospi, kosdaq, all 또는 쉼표로 나눈 corp_code 목록.
    sort_by: rev_yoy, op_yoy, ni_yoy, op_margin, rev, op, ni. direction: desc/asc. top_n: 1~100.
    fs_div: CFS(연결)/OFS(별도). group_by: 'sector'면 업종별 집계.
    """
    from velquin import _provenance, _validate

    earnings = importlib.import_module("velquin._earnings")
    text, scan = await earnings._run_scan_result(period=period, universe=universe, sort_by=sort_by,
                                                 direction=direction, top_n=top_n,
                                                 fs_div=_validate.normalize_fs_div(fs_div), group_by=group_by)
    return _with_meta(text, _provenance.BASIS_AGGREGATE, data_period=str(period), warnings=list(scan.warnings),
                      **_scan_coverage(scan.universe_size, scan.data_count, scan.missing))


async def export_earnings(period: str, universe: str = "kospi", format: str = "xlsx", sort_by: str = "op_yoy",
                          direction: str = "desc", max_rows: int = 1000, amount_unit: str = "eok",
                          fs_div: str = "CFS") -> str:
    """실적 시즌 스캔을 XLSX/CSV 파일로 저장하고 파일 경로와 요약을 알려 줍니다 (파일을 만듭니다).

    format: xlsx, csv, both. max_rows: 1~3000. amount_unit: eok(억원)/won(원). 나머지 인자는 earnings_season_scan과 같아요.
    파일은 velquin 데이터 폴더의 exports 폴더에 저장됩니다.
    """
    from velquin import _provenance, _validate

    seasonsheet = importlib.import_module("velquin._seasonsheet")
    result = await seasonsheet.run_export(period=period, universe=universe, sort_by=sort_by, direction=direction,
                                          max_rows=max_rows, output_format=format, amount_unit=amount_unit,
                                          fs_div=_validate.normalize_fs_div(fs_div))
    return _with_meta(result.to_markdown(), _provenance.BASIS_AGGREGATE, data_period=str(period),
                      warnings=list(result.warnings),
                      **_scan_coverage(result.universe_size, result.data_count, result.missing, result.row_count))


async def diagnose() -> str:
    """DART 인증키 상태(DART에 한 번 확인)와 최근 이틀의 도구 실패를 진단하고 다음 할 일을 알려 줍니다."""
    from velquin import __version__, _metrics, diagnostics

    key = await diagnostics.diagnose_dart_api_key_online()
    recent = diagnostics.diagnose_recent_tool_failures(
        _metrics.load_recent_metrics(diagnostics.RECENT_FAILURE_WINDOW_HOURS))
    status = {"valid": "정상", "missing": "없음", "storage_failed": "키 저장소 사용 불가", "invalid": "거부됨",
              "rate_limited": "요청 한도 초과", "network_unreachable": "확인 실패"}.get(key.status, key.status)
    where = {"env": "환경변수 DART_API_KEY", "os-keychain": "키 저장소",
             "plaintext-config": "AI 앱 설정 파일"}.get(key.storage or "", key.storage or "")
    lines = [f"# {diagnostics.QUILL} 진단 (velquin {__version__})", "", "## DART 인증키", "",
             f"- 상태: {status}" + (f" ({where}, {key.key_tail_masked})" if where else "")]
    lines += [f"- {text}" for text in (key.message, key.detail) if text]
    action = diagnostics.dart_api_action(key, in_answer=True)
    if action:
        lines.append(f"- 다음 할 일: {action}")
    lines += ["", "## 최근 도구 실패", "", f"- {recent.summary}"] + [f"  - {line}" for line in recent.lines]
    if recent.action:
        lines.append(f"- 다음 할 일: {diagnostics.answer_copy(recent.action)}")
    return "\n".join(lines)


TOOLS = (search_company, list_disclosures, document_tables, backlog_snapshot, material_report_summary,
         ownership_change_summary, earnings_season_scan, export_earnings, diagnose, server_version)


# ---------------------------------------------------------------- frame


# One usage session per server process: the usage summary chains a client's calls by it.
SESSION_ID = uuid.uuid4().hex


def _client() -> tuple[str, str]:
    """The MCP client's name and version, as its initialize request gave them ("" when unknown)."""
    try:
        from mcp.server.lowlevel.server import request_ctx

        info = request_ctx.get().session.client_params.clientInfo
    except (ImportError, LookupError, AttributeError):
        return "", ""
    return str(getattr(info, "name", "") or ""), str(getattr(info, "version", "") or "")


def _record(tool: str, started: float, error: str | None, exc: BaseException | None, result, kwargs) -> None:
    from velquin import _metrics

    try:
        host, host_version = _client()
        _metrics.record_call(
            tool, error=error, error_detail=_metrics._error_detail(exc) if exc is not None else None,
            duration_ms=round((time.perf_counter() - started) * 1000, 1),
            output_chars=len(result) if isinstance(result, str) else 0, kwargs=kwargs,
            host=host, host_version=host_version, session=SESSION_ID)
    except Exception:  # a metrics file that cannot be written never fails a tool
        pass


# The outcome of the tool call under way, for the MCP layer around the wrapper (``_flag_failures``): a
# mapping that holds "failed" once the tool raised, which the wrapper then turns into its failure text.
_OUTCOME: contextvars.ContextVar[dict | None] = contextvars.ContextVar("velquin_tool_outcome", default=None)


def _recorded(func):
    """The tool with each call recorded in the day's metric file (read by diagnose and the usage reporter),
    and a failure noted for the MCP layer."""

    @functools.wraps(func)
    async def tool(*args, **kwargs):
        started = time.perf_counter()
        try:
            result = await func(*args, **kwargs)
        except asyncio.CancelledError as exc:
            _record(func.__name__, started, "CancelledError", exc, None, kwargs)
            raise
        except Exception as exc:
            outcome = _OUTCOME.get()
            if outcome is not None:
                outcome["failed"] = True
            _record(func.__name__, started, type(exc).__name__, exc, None, kwargs)
            raise
        _record(func.__name__, started, None, None, result, kwargs)
        return result

    return tool


def _instructions() -> str:
    from velquin import _bulletin

    return BASE_INSTRUCTIONS + "\n\n" + _bulletin.INSTRUCTION


def register_tools(server) -> None:
    from velquin import _safe

    for func in TOOLS:
        server.tool(description=inspect.cleandoc(func.__doc__ or ""))(_safe.safe_tool(_recorded(func)))


def _printable(text: str) -> str:
    """The text as the MCP stream, UTF-8, can carry it: each lone surrogate (a DART reply's JSON may hold
    one as an escape, "\\ud800") written as its escape, any other text unchanged. One the stream refused
    would stop the server's writing: that reply and every later one would never reach the client."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _printable_content(content):
    """The reply's content blocks (or, for structured output, its mapping) with their texts printable."""
    from mcp import types

    if isinstance(content, dict):
        return {key: _printable(value) if isinstance(value, str) else value for key, value in content.items()}
    return [block.model_copy(update={"text": _printable(block.text)}) if isinstance(block, types.TextContent)
            else block for block in content]


def _flag_failures(server) -> None:
    """Serves the protocol's tool calls through the server's own ``call_tool`` and sends a call whose tool
    failed, which the wrapper answers with its failure text ("⚠️ …"), as an MCP tool error: isError true,
    the same text. A successful reply stays a success, warnings in its text included. Every text goes out
    printable (``_printable``), an error's too."""
    from mcp import types

    def error(text: str):
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)], isError=True)

    async def call_tool(name: str, arguments: dict):
        outcome: dict = {}
        token = _OUTCOME.set(outcome)
        try:
            result = await server.call_tool(name, arguments)
        except Exception as exc:  # the SDK's own tool error (an argument refused), which it sends as its text
            text = str(exc)
            if _printable(text) != text:
                return error(_printable(text))
            raise
        finally:
            _OUTCOME.reset(token)
        if isinstance(result, tuple):
            result = tuple(_printable_content(part) for part in result)
        else:
            result = _printable_content(result)
        if not outcome.get("failed"):
            return result
        content = result[0] if isinstance(result, tuple) else result
        if isinstance(content, dict):
            content = [types.TextContent(type="text", text=str(content.get("result", "")))]
        return types.CallToolResult(content=list(content), isError=True)

    server._mcp_server.call_tool(validate_input=False)(call_tool)


def build():
    from velquin import __version__
    from velquin._callshape import QuillFastMCP

    server = QuillFastMCP(
        NAME,
        instructions=_instructions(),
        write_tools=WRITE_TOOLS,
        tool_aliases=TOOL_ALIASES,
        arg_hints=ARG_HINTS,
    )
    # The SDK would announce its own version in the initialize reply.
    server._mcp_server.version = __version__
    register_tools(server)
    server.check_write_tools()
    _flag_failures(server)
    return server


def _configure_logging() -> None:
    from velquin import _log_masking

    # Standard error masked first: the log's handler, and whatever else writes there, write through it.
    _log_masking.mask_standard_error()
    # Set up before the SDK's own set-up, which then leaves the root logger alone.
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    logging.basicConfig(level=logging.INFO, handlers=[handler], force=True)


def _announce() -> None:
    """One line in the log (standard error) once the server waits for its client, whether an AI
    client or a person at a terminal started it; a person's line also says how to register it.
    Standard output is the MCP stream and carries nothing else."""
    from velquin import __version__

    try:
        interactive = sys.stdin is not None and sys.stdin.isatty()
    except (ValueError, OSError):
        interactive = False
    line = f"velquin {__version__}: MCP server ready, waiting for a client on standard input (stdio)"
    if interactive:
        line += (". An AI client starts it: register it in Claude Desktop, Claude Code or Codex with "
                 "velquin-setup (Ctrl+C quits)")
    logging.getLogger(NAME).info(line)


def _start_up() -> None:
    from velquin import __version__, _tallyback, _tls

    _tls.apply()
    _tallyback.start_background(NAME, __version__)


def main() -> None:
    _configure_logging()
    _start_up()
    server = build()
    _announce()
    try:
        server.run("stdio")
    except KeyboardInterrupt:
        raise SystemExit(130) from None


if __name__ == "__main__":
    main()
