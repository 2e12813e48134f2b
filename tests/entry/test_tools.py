"""The server's tools end to end: the installed `velquin` command (once `python -m velquin`) under
the mcp SDK's stdio client, in a temporary home, against fake DART, exchange-list and package-index
services on 127.0.0.1."""
import asyncio
import importlib
import json
import pathlib
import re
from dataclasses import dataclass

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.types import Implementation

import velquin

from support import server_world as fakes
from support.home import files_showing_key

KEY = fakes.KEY
CLIENT = Implementation(name="velquin-tests", version="1.2.3")


def _has(module: str, name: str) -> bool:
    try:
        return hasattr(importlib.import_module(module), name)
    except ImportError:
        return False


HAS_SCAN = _has("velquin._earnings", "run_scan")
HAS_EXPORT = _has("velquin._earnings", "collect_scan_rows") and _has("velquin._seasonsheet", "run_export")
NO_SCAN = "the earnings-season scan (velquin._earnings.run_scan) is not built yet"
NO_EXPORT = "the scan pipeline (velquin._earnings.collect_scan_rows) that the export runs is not built yet"
UNFILED = fakes.UNLISTED[0][0]  # a company without figures
TOOLS = {"search_company", "list_disclosures", "document_tables", "backlog_snapshot", "material_report_summary",
         "ownership_change_summary", "earnings_season_scan", "export_earnings", "diagnose", "server_version"}


def text_of(result) -> str:
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


def provenance(text: str) -> dict:
    match = re.search(r"\n\nPROVENANCE_JSON_START\n(.*)\nPROVENANCE_JSON_END$", text)
    assert match, text[-300:]
    return json.loads(match.group(1))


# One client connection, each tool called once (the order matters: diagnose reads the failures before it).
CALLS = [
    ("by_name", "search_company", {"query": "삼성전자"}),
    ("by_stock_code", "search_company", {"corp_name": " 005930 "}),  # an alias the frame folds
    ("disclosures", "list_disclosures", {"corp_code": "00126380", "bgn_de": "2024-01-01", "end_de": "2024.04.30"}),
    ("refused", "list_disclosures", {"corp_code": "00126380", "stock_code": "005930"}),
    ("dart_error", "list_disclosures", {"corp_code": "00164779"}),
    ("tables", "document_tables", {"rcept_no": fakes.BACKLOG_RNO, "query": "수주잔고"}),
    ("backlog", "backlog_snapshot", {"rcept_no": fakes.BACKLOG_RNO}),
    ("material", "material_report_summary", {"rcept_no": int(fakes.MATERIAL_RNO)}),  # an integer the frame turns to text
    ("ownership", "ownership_change_summary", {"rcept_no": fakes.OWNERSHIP_RNO}),
    ("no_document", "document_tables", {"rcept_no": fakes.MISSING_RNO}),
    ("bad_argument", "backlog_snapshot", {"rcept_no": "2024-03"}),
    ("scan", "earnings_season_scan", {"period": "2024", "universe": ", ".join(fakes.SCAN_CODES), "top_n": 5}),
    # one company of the universe has no figures; for 2022 none has the prior year's
    ("scan_missing", "earnings_season_scan", {"period": "2024", "universe": ",".join(fakes.SCAN_CODES + [UNFILED])}),
    ("scan_sectors", "earnings_season_scan", {"period": "2022", "universe": "kospi", "group_by": "sector"}),
    ("export", "export_earnings", {"period": 2024, "universe": ",".join(fakes.SCAN_CODES), "format": "xlsx"}),
    ("export_missing", "export_earnings", {"period": 2024, "universe": ",".join([UNFILED] + fakes.SCAN_CODES),
                                           "format": "csv"}),
    ("diagnose", "diagnose", {}),
    ("version", "server_version", {}),
]
SKIPPED = {"scan": not HAS_SCAN, "scan_missing": not HAS_SCAN, "scan_sectors": not HAS_SCAN,
           "export": not HAS_EXPORT, "export_missing": not HAS_EXPORT}


@dataclass
class Run:
    init: object
    tools: dict
    results: dict
    stderr: str
    services: object
    home: pathlib.Path


async def _session(params, errlog, calls):
    async with stdio_client(params, errlog=errlog) as (read, write):
        async with ClientSession(read, write, client_info=CLIENT) as session:
            init = await session.initialize()
            tools = {t.name: t for t in (await session.list_tools()).tools}
            results = {}
            for label, name, arguments in calls:
                results[label] = await session.call_tool(name, arguments)
            return init, tools, results


def run_server(home, services, calls, module=False):
    command, args, extra = fakes.server_command(module)
    env = dict(fakes.server_env(home, services), **extra)
    params = StdioServerParameters(command=command, args=args, env=env, cwd=str(home))
    err_path = home / "stderr.log"
    with open(err_path, "w", encoding="utf-8") as errlog:
        init, tools, results = asyncio.run(asyncio.wait_for(_session(params, errlog, calls), 240))
    return init, tools, results, err_path.read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    services = fakes.Services(latest_version=velquin.__version__)
    home = tmp_path_factory.mktemp("client")
    try:
        calls = [c for c in CALLS if not SKIPPED.get(c[0])]
        init, tools, results, stderr = run_server(home, services, calls)
        yield Run(init, tools, results, stderr, services, home)
    finally:
        services.close()


def test_initialize_names_the_package_and_its_version(run):
    assert (run.init.serverInfo.name, run.init.serverInfo.version) == ("velquin", velquin.__version__)
    assert "search_company" in run.init.instructions and "📢 Mossgrove 안내:" in run.init.instructions


def test_tools_are_listed_with_client_safe_schemas_and_write_annotations(run):
    assert set(run.tools) == TOOLS
    for tool in run.tools.values():
        schema = tool.inputSchema
        required = set(schema.get("required", []))
        for name, prop in schema.get("properties", {}).items():
            assert name in required or "default" not in prop, (tool.name, name)
            assert "anyOf" not in prop and "type" in prop, (tool.name, name)
        assert tool.annotations.readOnlyHint is (tool.name != "export_earnings"), tool.name
        assert tool.annotations.openWorldHint is True
    assert run.tools["export_earnings"].annotations.idempotentHint is False
    assert run.tools["list_disclosures"].inputSchema["properties"]["bgn_de"]["type"] == "string"


# label -> pieces the text holds, in this order
TEXTS = {
    "by_name": ["# 회사 검색: 삼성전자", "| 삼성전자 | 005930 | 00126380 | 상장 |", "list_disclosures"],
    "by_stock_code": ["# 회사 검색: 005930", "| 삼성전자 | 005930 | 00126380 | 상장 |"],
    "disclosures": ["# 공시 목록 (corp_code=00126380, 2024-01-01 ~ 2024-04-30)",
                    f"| 2024-04-11 | 삼성전자 | 임원ㆍ주요주주특정증권등소유상황보고서 | 홍길동 | {fakes.OWNERSHIP_RNO} |",
                    f"| 2024-03-12 | 삼성전자 | 사업보고서 (2023.12) | 삼성전자 | {fakes.BACKLOG_RNO} |", "총 2건 중 2건."],
    "dart_error": ["⚠️ DART API 오류 [020]: 요청 제한을 초과하였습니다."],
    "tables": [f"# 문서 표 (rcept_no={fakes.BACKLOG_RNO})", "표 2개 중 제목·소개 글·머리글에 '수주잔고'이(가) 든 표 1개.",
               "## 표 1. 수주잔고 변동 (단위 : 백만원)", "단위 표기: (단위 : 백만원)",
               "| 구분 | 제55기(당기) | 제54기(전기) |", "| 기말잔액 | 1,500,000 | 1,200,000 |"],
    "backlog": [f"# 수주잔고 (rcept_no={fakes.BACKLOG_RNO})", "수주잔고: 15,000억원 (보고서 기준)",
                "- 산출: 수주잔고 변동표의 기말잔액", "- 단위: 원문 표기",
                "| 표 1. 수주잔고 변동 (단위 : 백만원) | 백만원 | 기말잔액 | 1/5 | 15,000 |"],
    "material": [f"# 주요사항보고서 요약 (rcept_no={fakes.MATERIAL_RNO})", "문서: 주요사항보고서(전환사채권발행결정)",
                 "유형: 전환사채 발행결정", "| 전환가액 | 12,345 (원/주) |", "| 리픽싱 최저 조정가액 | 8,642 (원) · 서식 칸 |"],
    "ownership": [f"# 지분 변동 요약 (rcept_no={fakes.OWNERSHIP_RNO})", "- 변동 사유: 장내매수(+) 2건 · 장내매도(-) 1건",
                  "- 변동일: 2024-03-05~04-10", "- 단가: 줄마다 다름(세부 참고)", "- 변동 줄 수: 3",
                  "- 장내매도(-) 2024-04-10 -500주 80,100원"],
    "no_document": ["⚠️ DART API 오류 [014]: 파일이 존재하지 않습니다."],
    "bad_argument": ["⚠️ 입력값 오류: rcept_no는 14자리 숫자여야 합니다 (받음: '2024-03')."],
    "diagnose": ["## DART 인증키", "- 상태: 정상 (환경변수 DART_API_KEY, ", "## 최근 도구 실패",
                 "list_disclosures: 실패 1번", "분류 blocked", "DartApiError: [020] 요청 제한을 초과하였습니다.",
                 "- 다음 할 일: "],
    "version": [f"velquin {velquin.__version__}"],
}


# The calls that fail: the wrapper's failure text goes out as an MCP tool error.
FAILED = {"dart_error", "no_document", "bad_argument"}


@pytest.mark.parametrize("label", TEXTS)
def test_tool_text(run, label):
    result = run.results[label]
    text = text_of(result)
    assert result.isError is (label in FAILED), text
    at = 0
    for piece in TEXTS[label]:
        found = text.find(piece, at)
        assert found >= 0, f"{piece!r} not after position {at} in:\n{text}"
        at = found + len(piece)


@pytest.mark.parametrize("label, basis, day, completeness", [
    ("tables", "filing", "2024-03-12", "complete"),
    ("backlog", "filing", "2024-03-12", "complete"),
    ("material", "filing", "2023-06-20", "complete"),
    ("ownership", "filing", "2024-04-11", "complete"),
])
def test_document_tools_append_the_provenance_record(run, label, basis, day, completeness):
    meta = provenance(text_of(run.results[label]))
    assert (meta["meta_v"], meta["quill"], meta["data_basis"]) == (4, "velquin", basis)
    assert (meta["data_as_of"], meta["data_completeness"]) == (day, completeness)


def test_an_undeclared_argument_is_refused_by_the_frame_with_its_hint(run):
    result = run.results["refused"]
    text = text_of(result)
    assert result.isError
    assert "⚠️ `list_disclosures` 도구에는 `stock_code` 인자가 없어요." in text
    assert "사용할 수 있는 인자: `corp_code`(필수), `bgn_de`, `end_de`, `page_count`" in text
    assert "종목코드 대신 search_company로 찾은 8자리 corp_code를 넣어 주세요." in text
    # The refused call never reached DART.
    assert [q for p, q in run.services.dart.requests if p == "/api/list.json" and q.get("stock_code")] == []


def test_requests_carry_normalised_arguments_and_the_key(run):
    requests = run.services.dart.requests
    assert requests and all(q.get("crtfc_key") == KEY for _, q in requests)
    lists = [q for p, q in requests if p == "/api/list.json" and q["corp_code"] == "00126380"]
    assert [(q["bgn_de"], q["end_de"], q["page_count"]) for q in lists] == [("20240101", "20240430", "20")]
    documents = [q["rcept_no"] for p, q in requests if p == "/api/document.xml"]
    assert fakes.MATERIAL_RNO in documents
    assert documents.count(fakes.BACKLOG_RNO) == 1  # two tools on the filing, one download


def test_the_key_shows_in_no_tool_text_and_no_log_line(run):
    for label, result in run.results.items():
        assert KEY not in text_of(result), label
        assert KEY not in json.dumps(result.structuredContent or {}, ensure_ascii=False), label
    assert KEY not in run.stderr
    # httpx logged the requests (so the log was there to leak), with the key masked.
    logged = [line for line in run.stderr.splitlines() if "HTTP Request" in line and "crtfc_key" in line]
    assert logged and all("crtfc_key=***" in line for line in logged), run.stderr[-2000:]


def test_tool_calls_are_recorded_for_the_diagnosis(run):
    logs = run.home / "velquin" / "logs"
    records = [json.loads(line) for f in sorted(logs.glob("metrics_*.jsonl")) for line in f.read_text().splitlines()]
    by_tool = {}
    for rec in records:
        by_tool.setdefault(rec["tool"], []).append(rec["error"])
    assert by_tool["list_disclosures"] == [None, "DartApiError"]  # the refused call never ran
    assert by_tool["backlog_snapshot"] == [None, "ValueError"]
    assert KEY not in json.dumps(records, ensure_ascii=False)
    # The client as its initialize named it, one session for the process, tokens not counted.
    assert {(r["host"], r["host_version"]) for r in records} == {(CLIENT.name, CLIENT.version)}
    assert len({r["session"] for r in records}) == 1 and records[0]["session"]
    assert all(r["output_tokens"] is None and r["output_chars"] >= 0 for r in records)


@pytest.mark.skipif(not HAS_SCAN, reason=NO_SCAN)
def test_scan_over_a_custom_universe(run):
    text = text_of(run.results["scan"])
    assert text.startswith("# 분기 실적 스캐닝 — 2024 (지정 리스트, 연결 기준)"), text
    assert "조회 회사: 5 / 데이터 보유: 5 / 정렬: op_yoy desc / Top 5" in text
    for code, name, *_ in fakes.COMPANIES:
        assert f"| {name} ({code}) |" in text
    hynix = next(line for line in text.splitlines() if "(00164779)" in line)
    assert "DRAM, NAND Flash" in hynix and "영업 흑전" in hynix  # product from the exchange list; loss to profit
    meta = provenance(text)
    assert (meta["data_basis"], meta["data_period"]) == ("aggregate", "2024")
    multi = [q for p, q in run.services.dart.requests
             if p == "/api/fnlttMultiAcnt.json" and q["corp_code"] == ",".join(fakes.SCAN_CODES)]
    assert {q["bsns_year"] for q in multi} == {"2024", "2023"}
    assert run.services.krx.requests


@pytest.mark.parametrize("label, completeness, counts", [
    ("scan", "complete", None),
    ("scan_missing", "partial", (6, 5, 1)),
    ("scan_sectors", "none", (3, 0, 3)),
    ("export", "complete", None),
    ("export_missing", "partial", (6, 5, 1)),
])
def test_scan_provenance_says_how_much_of_the_universe_has_data(run, label, completeness, counts):
    if SKIPPED[label]:
        pytest.skip(NO_SCAN if label.startswith("scan") else NO_EXPORT)
    meta = provenance(text_of(run.results[label]))
    assert meta["data_completeness"] == completeness
    if counts is None:
        assert "coverage" not in meta
    else:
        coverage = meta["coverage"]
        assert coverage["coverage_complete"] is False and coverage["reason"] == "source_limit"
        assert (coverage["universe_size"], coverage["data_count"], coverage["missing"]) == counts


@pytest.mark.skipif(not HAS_EXPORT, reason=NO_EXPORT)
def test_export_writes_a_workbook_that_opens(run):
    openpyxl = pytest.importorskip("openpyxl")
    text = text_of(run.results["export"])
    assert text.startswith("# 실적 스캔 파일 생성"), text
    paths = re.findall(r"`([^`]+\.xlsx)`", text)
    assert len(paths) == 1 and pathlib.Path(paths[0]).parent == run.home / "velquin" / "exports"
    sheet = openpyxl.load_workbook(paths[0], read_only=True).worksheets[0]
    cells = {str(c) for row in sheet.iter_rows(values_only=True) for c in row if c is not None}
    assert {name for _, name, *_ in fakes.COMPANIES} <= cells
    assert provenance(text)["data_period"] == "2024"


def test_python_dash_m_starts_the_same_server(tmp_path):
    services = fakes.Services(latest_version=velquin.__version__)
    try:
        calls = [("found", "search_company", {"query": "005930"})]
        init, tools, results, stderr = run_server(tmp_path, services, calls, module=True)
    finally:
        services.close()
    assert init.serverInfo.version == velquin.__version__ and set(tools) == TOOLS
    assert "| 삼성전자 | 005930 | 00126380 | 상장 |" in text_of(results["found"])


# arguments, the fake DART's state -> the start of the failure text that the client gets as a tool error
@pytest.mark.parametrize("tool, arguments, dart, text", [
    ("document_tables", {"rcept_no": fakes.BACKLOG_RNO, "max_tables": 0}, "up", "⚠️ 입력값 오류: max_tables"),
    ("list_disclosures", {"corp_code": "00164779"}, "up", "⚠️ DART API 오류 [020]: "),
    ("document_tables", {"rcept_no": fakes.MISSING_RNO}, "up", "⚠️ DART API 오류 [014]: "),
    ("backlog_snapshot", {"rcept_no": fakes.BACKLOG_RNO}, "down", "⚠️ DART에 연결할 수 없어요."),
    ("list_disclosures", {"corp_code": "00126380"}, "no key", "⚠️ DART 인증키가 아직 없어요."),
])
def test_a_failure_is_a_tool_error_with_the_wrappers_text(monkeypatch, tmp_path, tool, arguments, dart, text):
    services = fakes.Services(latest_version=velquin.__version__)
    fakes.serve_here(monkeypatch, tmp_path, services)
    if dart == "down":
        services.dart.close()
    if dart == "no key":
        from velquin import _keyring

        monkeypatch.delenv("DART_API_KEY")
        monkeypatch.setattr(_keyring, "load", lambda: None)

    async def main():
        async with fakes.in_memory_client() as client:
            return await client.call_tool(tool, arguments), await client.call_tool("server_version", {})

    try:
        failed, version = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        services.close()
    assert failed.isError and text_of(failed).startswith(text), text_of(failed)
    assert len(failed.content) == 1 and not version.isError


# Calls made at once: two kinds that fail (an argument the tool refuses, a receipt number the normaliser
# refuses) and one that succeeds, with the start of each reply.
FAILING = [("search_company", {"query": "삼성", "limit": 0}, "⚠️ 입력값 오류: limit"),
           ("document_tables", {"rcept_no": "2024-03"}, "⚠️ 입력값 오류: ")]
SUCCEEDING = ("server_version", {}, f"velquin {velquin.__version__}")


def test_concurrent_calls_each_keep_their_own_failure_flag(monkeypatch, tmp_path):
    # 48 calls at once: the 24 successful ones are held in the update check, after their tool returned,
    # while the 24 failing ones are made and answered; a failure flag shared by the calls is up by then.
    from velquin import _bulletin

    services = fakes.Services(latest_version=velquin.__version__)
    fakes.serve_here(monkeypatch, tmp_path, services)
    succeeding, failing = [SUCCEEDING] * 24, [FAILING[i % len(FAILING)] for i in range(24)]
    held, all_held, release = [], asyncio.Event(), asyncio.Event()

    async def held_notice(*args):
        held.append(args)
        if len(held) == len(succeeding):
            all_held.set()
        await release.wait()
        return ""

    monkeypatch.setattr(_bulletin, "update_notice", held_notice)

    async def main():
        async with fakes.in_memory_client() as client:
            first = [asyncio.create_task(client.call_tool(name, arguments)) for name, arguments, _ in succeeding]
            await all_held.wait()
            answered = await asyncio.gather(*[client.call_tool(name, arguments) for name, arguments, _ in failing])
            release.set()
            return await asyncio.gather(*first), answered

    try:
        ok, failed = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        services.close()
    for (_, _, text), reply, error in [*zip(succeeding, ok, [False] * 24), *zip(failing, failed, [True] * 24)]:
        assert reply.isError is error and text_of(reply).startswith(text), text_of(reply)


KEY_MISSING = ("⚠️ DART 인증키가 아직 없어요. Mossgrove Manager의 Velquin 카드에서 [키 입력]을 눌러 DART "
               "인증키를 입력해 주세요.")
KEY_REFUSED = "⚠️ DART API 오류 [010]: 등록되지 않은 인증키입니다."
UNKNOWN_KEY_XML = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><result><status>010</status>'
                   '<message>등록되지 않은 인증키입니다.</message></result>').encode()
SEARCH = ("search_company", {"query": "삼성전자"})
SCAN = ("earnings_season_scan", {"period": "2024"})
DISCLOSURES = ("list_disclosures", {"corp_code": "00126380"})


# the key, the calls in turn (all within the minute in which the company-code directory repeats a
# failed download) -> the text of every call, each an MCP tool error
@pytest.mark.parametrize("key, calls, text", [
    pytest.param("missing", [SEARCH, SCAN], KEY_MISSING, id="no-key-search-then-scan"),
    pytest.param("missing", [SCAN, SEARCH], KEY_MISSING, id="no-key-scan-then-search"),
    pytest.param("refused", [SEARCH, SCAN, DISCLOSURES, SEARCH], KEY_REFUSED, id="refused-key"),
])
@pytest.mark.skipif(not HAS_SCAN, reason=NO_SCAN)
def test_a_missing_or_refused_key_is_told_by_every_tool(monkeypatch, tmp_path, key, calls, text):
    from support.fake_http import Reply
    from support.modules import fresh_firmindex, fresh_market

    services = fakes.Services(latest_version=velquin.__version__)
    fakes.serve_here(monkeypatch, tmp_path, services)
    fresh_firmindex(monkeypatch)
    fresh_market(monkeypatch)
    if key == "missing":
        from velquin import _keyring

        monkeypatch.delenv("DART_API_KEY")
        monkeypatch.setattr(_keyring, "load", lambda: None)
    else:
        services.dart.route("/api/corpCode.xml", Reply(200, UNKNOWN_KEY_XML, {"Content-Type": "text/xml"}))
        services.dart.route("/api/list.json", {"status": "010", "message": "등록되지 않은 인증키입니다."})

    async def main():
        async with fakes.in_memory_client() as client:
            return [await client.call_tool(name, arguments) for name, arguments in calls]

    try:
        results = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        services.close()
    assert [(r.isError, text_of(r)) for r in results] == [(True, text)] * len(calls)
    # one download at most: the later calls are told the failure it met
    assert services.dart.hits("/api/corpCode.xml") == (1 if key == "refused" else 0)


def test_a_lone_surrogate_in_a_reply_reaches_the_client_as_its_escape(monkeypatch, tmp_path):
    # DART's JSON may escape a lone surrogate ("\ud800"), and so may a client's arguments; the MCP stream
    # (UTF-8) cannot carry one, and a reply that held it would never be written, nor any reply after it.
    corp = "00999999"
    escaped = fakes.Reply(200, json.dumps({"status": "020", "message": "요청 \ud800 제한"}).encode(),
                          {"Content-Type": "application/json"})
    monkeypatch.setattr(fakes, "DISCLOSURES", dict(fakes.DISCLOSURES, **{corp: escaped}))
    services = fakes.Services(latest_version=velquin.__version__)
    (tmp_path / "stdio").mkdir()
    try:
        _, _, results, _ = run_server(tmp_path / "stdio", services, [
            ("surrogate", "list_disclosures", {"corp_code": corp}), ("after", "server_version", {})])
        fakes.serve_here(monkeypatch, tmp_path / "memory", services)

        async def refused():  # the SDK's client cannot write the surrogate; its in-memory stream can
            async with fakes.in_memory_client() as client:
                return await client.call_tool("search_company", {"query": "삼성", "limit": "\udc80"})

        argument = asyncio.run(asyncio.wait_for(refused(), 120))
    finally:
        services.close()
    assert results["surrogate"].isError
    assert text_of(results["surrogate"]) == "⚠️ DART API 오류 [020]: 요청 \\ud800 제한"
    assert text_of(results["after"]) == f"velquin {velquin.__version__}"
    assert argument.isError and "\udc80" not in text_of(argument)
    assert text_of(argument).startswith("⚠️ `search_company` 도구의 `limit` 인자에 형식이 맞지 않는 값이")


def test_the_sdks_own_refusal_goes_out_escaped():
    # The SDK refuses an unknown tool with its own text, which names the tool. Over stdio the SDK drops a
    # request that holds a lone surrogate before the server sees it: the server's handler is called here.
    from mcp import types

    from velquin import server

    handle = server.build()._mcp_server.request_handlers[types.CallToolRequest]
    request = types.CallToolRequest(method="tools/call",
                                    params=types.CallToolRequestParams(name="no\udc80such", arguments={}))
    result = asyncio.run(handle(request)).root
    assert result.isError and "\\udc80" in text_of(result)
    text_of(result).encode("utf-8")  # the MCP stream can carry it


# ---------------------------------------------------------------- the key and the product home


def call_here(monkeypatch, home, services, calls, keychain_key=None):
    """The server in this process, on the fake services, with a company directory and market map yet to
    load (and the key, when given, in a file-backed keychain instead of DART_API_KEY): the replies to
    `calls` in turn."""
    from support import keychain
    from support.modules import fresh_firmindex, fresh_market

    fakes.serve_here(monkeypatch, home, services)
    fresh_firmindex(monkeypatch)
    fresh_market(monkeypatch)
    if keychain_key is not None:
        monkeypatch.delenv("DART_API_KEY")
        keychain.store_key(home / "keyring_pass.cfg", keychain_key)
        keychain.use_file(monkeypatch, home / "keyring_pass.cfg")

    async def main():
        async with fakes.in_memory_client() as client:
            return [await client.call_tool(name, arguments) for name, arguments in calls]

    return asyncio.run(asyncio.wait_for(main(), 120))


def call_records(home) -> list[dict]:
    return [json.loads(line) for f in sorted((home / "velquin" / "logs").glob("metrics_*.jsonl"))
            for line in f.read_text(encoding="utf-8").splitlines()]


KEYCHAIN_KEY = "8d2f4a6c1e3b5a7d9c0e2f4a6b8d1c3e5f7a9b0c"  # kept in the keychain only


def status_xml(status: str, message: str) -> fakes.Reply:
    body = f'<?xml version="1.0" encoding="UTF-8"?><result><status>{status}</status><message>{message}</message></result>'
    return fakes.Reply(200, body.encode(), {"Content-Type": "application/xml"})


# a tool, its arguments -> the DART path it asks first
ASKING = [
    pytest.param("list_disclosures", {"corp_code": "00126380"}, "/api/list.json", id="json"),
    pytest.param("document_tables", {"rcept_no": fakes.BACKLOG_RNO}, "/api/document.xml", id="document"),
    pytest.param("search_company", {"query": "삼성전자"}, "/api/corpCode.xml", id="company-codes"),
]


@pytest.mark.parametrize("echoed", [KEYCHAIN_KEY, KEYCHAIN_KEY.upper()], ids=["as-sent", "capitals"])
@pytest.mark.parametrize("tool, arguments, path", ASKING)
def test_a_key_from_the_keychain_is_masked_in_the_reply_and_the_call_record(monkeypatch, tmp_path, tool, arguments,
                                                                            path, echoed):
    services = fakes.Services(latest_version=velquin.__version__)
    message = f"등록되지 않은 인증키입니다. (인증키 {echoed})"
    reply = {"status": "010", "message": message} if path.endswith(".json") else status_xml("010", message)
    services.dart.route(path, reply)  # DART quoting the key it refuses
    try:
        [result] = call_here(monkeypatch, tmp_path, services, [(tool, arguments)], keychain_key=KEYCHAIN_KEY)
    finally:
        services.close()
    assert services.dart.requests[0].query["crtfc_key"] == KEYCHAIN_KEY
    assert result.isError and text_of(result) == "⚠️ DART API 오류 [010]: 등록되지 않은 인증키입니다. (인증키 ***)"
    [record] = call_records(tmp_path)
    assert record["tool"] == tool and "(인증키 ***)" in record["error_detail"]
    assert files_showing_key(tmp_path, KEYCHAIN_KEY) == []


# A user pasting the key where another value belongs: the call record hides it in every argument, as a
# refusal's reply does.
@pytest.mark.parametrize(
    "tool, arguments, recorded, shown",
    [
        pytest.param("list_disclosures", {"corp_code": KEY}, {"corp_code": "***"}, "받음: '***'", id="refused"),
        pytest.param("list_disclosures", {"corp_code": KEY.upper(), "end_de": f"{KEY}x"},
                     {"corp_code": "***", "end_de": "***x"}, "받음: '***'", id="capitals"),
        pytest.param("search_company", {"query": f"삼성 {KEY}", "limit": 3}, {"query": "삼성 ***", "limit": 3}, None,
                     id="answered"),
    ],
)
def test_a_key_passed_as_an_argument_is_masked_in_the_call_record(monkeypatch, tmp_path, tool, arguments, recorded,
                                                                  shown):
    services = fakes.Services(latest_version=velquin.__version__)
    try:
        [result] = call_here(monkeypatch, tmp_path, services, [(tool, arguments)])
    finally:
        services.close()
    if shown:  # a refusal shows the value it refused
        assert result.isError and shown in text_of(result) and KEY not in text_of(result).lower()
    [record] = call_records(tmp_path)
    assert record["tool"] == tool and recorded.items() <= record["kwargs"].items()
    assert files_showing_key(tmp_path, KEY) == []


# A reply that quotes a client's argument back shows the key in use masked, in its text and its structured
# content, whether the key is kept in DART_API_KEY or in the keychain: a success, velquin's refusal of an
# argument of the wrong type (which names the argument, not the value), velquin's refusal of an argument
# named by the key, and the SDK's refusal of a tool named by it.
ECHOES = [
    pytest.param("search_company", lambda k: {"query": k}, False,
                 "'***'에 맞는 회사를 찾지 못했어요. 정식 회사명이나 종목코드로 다시 찾아 주세요.", id="answered"),
    pytest.param("search_company", lambda k: {"query": "삼성", "limit": k}, True, "`limit` 인자가 받는 값: 정수(integer)",
                 id="wrong-type"),
    pytest.param("list_disclosures", lambda k: {"corp_code": "00126380", "page_count": "x" + k.upper()}, True,
                 "`page_count` 인자가 받는 값: 정수(integer)", id="capitals-inside"),
    pytest.param("search_company", lambda k: {"query": "삼성", "limit": f"samsung {k} corp"}, True,
                 "`limit` 인자가 받는 값: 정수(integer)", id="cut-short"),
    pytest.param("search_company", lambda k: {"query": "삼성", k: 1}, True,
                 "⚠️ `search_company` 도구에는 `***` 인자가 없어요.", id="named"),
    pytest.param("search_company", lambda k: {"query": "삼성", "name": k}, True,
                 "(`query`='삼성', `name`='***')", id="conflict"),
    pytest.param(None, lambda k: {}, True, "Unknown tool: ***", id="tool-named"),
]


@pytest.mark.parametrize("kept", ["environment", "keychain"])
@pytest.mark.parametrize("tool, arguments, failed, shown", ECHOES)
def test_a_reply_quoting_the_key_back_shows_it_masked(monkeypatch, tmp_path, kept, tool, arguments, failed, shown):
    key = KEY if kept == "environment" else KEYCHAIN_KEY
    services = fakes.Services(latest_version=velquin.__version__)
    try:
        [result] = call_here(monkeypatch, tmp_path, services, [(tool or key, arguments(key))],
                             keychain_key=key if kept == "keychain" else None)
    finally:
        services.close()
    assert result.isError is failed and shown in text_of(result), text_of(result)
    assert key not in (text_of(result) + json.dumps(result.structuredContent, ensure_ascii=False)).lower()
    if result.structuredContent:
        assert result.structuredContent == {"result": text_of(result)}
    assert files_showing_key(tmp_path, key) == []


@pytest.mark.parametrize("tool, arguments, path", ASKING)
def test_a_redirect_to_another_origin_takes_no_key_there_and_fails(monkeypatch, tmp_path, tool, arguments, path):
    services = fakes.Services(latest_version=velquin.__version__)
    elsewhere = fakes.Services(latest_version=velquin.__version__).dart  # would answer as DART does
    services.dart.route(path, lambda request: fakes.Reply(302, b"", {"Location": elsewhere.origin + request.target}))
    try:
        [result] = call_here(monkeypatch, tmp_path, services, [(tool, arguments)])
    finally:
        services.close()
        elsewhere.close()
    assert elsewhere.requests == [] and services.dart.hits(path) == 1
    assert result.isError and text_of(result).startswith(
        "⚠️ 네트워크 오류: DartRedirectError\n(원인: DartRedirectError: DART가 요청을 다른 주소로 돌려보냈습니다(HTTP 302)."), \
        text_of(result)
    assert call_records(tmp_path)[0]["error"] == "DartRedirectError"


@pytest.mark.skipif(not HAS_EXPORT, reason=NO_EXPORT)
def test_what_the_server_keeps_in_the_product_home_is_the_users_alone(monkeypatch, tmp_path, umask_022):
    from velquin import _bulletin

    monkeypatch.setattr(_bulletin, "_issued", {})  # no notice given yet: the update check asks and keeps the answer
    monkeypatch.setattr(_bulletin, "_failed_at", {})
    services = fakes.Services(latest_version="999.0")
    calls = [("search_company", {"query": "삼성전자"}),
             ("export_earnings", {"period": 2024, "universe": "kospi", "format": "xlsx"})]
    try:
        results = call_here(monkeypatch, tmp_path, services, calls)
    finally:
        services.close()
    assert not any(r.isError for r in results), [text_of(r) for r in results]
    home = tmp_path / "velquin"
    entries = {str(p.relative_to(home)): p.stat().st_mode & 0o777 for p in [home, *home.rglob("*")]}
    workbooks = {name for name in entries if name.startswith("exports/earnings_")}
    assert len(workbooks) == 1  # the user's document, saved as any program saves one
    day = f"logs/metrics_{call_records(tmp_path)[0]['timestamp'][:10].replace('-', '')}.jsonl"
    assert {name: mode for name, mode in entries.items() if name not in workbooks} == {
        ".": 0o700, "logs": 0o700, day: 0o600, "update_notice.json": 0o600,
        "cache": 0o700, "cache/corpCode.xml": 0o600, "cache/krx_market.json": 0o600, "exports": 0o700}
