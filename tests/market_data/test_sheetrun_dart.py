"""The export command end to end: its console script runs the real scan against a
fake DART server on 127.0.0.1 and writes, reads back and reports the files."""
import csv
import dataclasses
import json

import openpyxl
import pytest

from support.fake_http import FakeService, Reply
from support.home import user_env
from support.scan_world import Company, FakeDart, Figures, market_entries, write_caches
from support.scripts import run_script

_earnings = pytest.importorskip("velquin._earnings")
if not hasattr(_earnings, "collect_scan_rows"):
    pytest.skip("the scan pipeline (collect_scan_rows) is not built yet", allow_module_level=True)

import velquin._seasonsheet as seasonsheet  # noqa: E402

KEY = "Velq-export-key-0123456789-abcdefghijkl"
COMPANIES = [
    Company("00126380", "삼성전자", "005930", "KOSPI", "반도체 제조업", "메모리, 스마트폰"),
    Company("00164779", "SK하이닉스", "000660", "KOSPI", "반도체 제조업", "DRAM, NAND"),
    Company("00258801", "카카오", "035720", "KOSDAQ", "포털 서비스", "플랫폼"),
    Company("00999999", "비상장회사"),
]
# Annual figures of 2025 in won: (revenue, operating profit, net income), current then prior year.
FIGURES = {
    "00126380": ((300_870_903_000_000, 32_726_000_000_000, 34_451_000_000_000),
                 (258_935_494_000_000, 6_566_976_000_000, 15_487_100_000_000)),
    "00164779": ((66_192_960_000_000, 23_467_300_000_000, 19_789_800_000_000),
                 (32_765_718_000_000, -7_730_313_000_000, -9_137_551_000_000)),
    "00258801": ((7_870_000_000_000, 460_000_000_000, -1_800_000_000_000),
                 (7_557_000_000_000, 560_000_000_000, -1_010_000_000_000)),
}


@pytest.fixture
def dart():
    server = FakeDart(COMPANIES)
    for company in COMPANIES:
        if company.corp_code in FIGURES:
            server.add(company, 2025, "11011", Figures(*FIGURES[company.corp_code], rcept_no="20250311001085"))
    yield server
    server.close()


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    write_caches(home, COMPANIES)
    return home


def _run(tmp_path, home, dart, *args, **env):
    env = user_env(tmp_path, VELQUIN_HOME=home, VELQUIN_DART_BASE=dart.base, DART_API_KEY=KEY,
                   MOSSGROVE_TELEMETRY="0", PYTHONIOENCODING="utf-8", **env)
    return run_script("velquin-export-earnings", args, env=env, cwd=tmp_path, timeout=180)


def test_export_of_a_kospi_scan(tmp_path, home, dart):
    done = _run(tmp_path, home, dart, "--period", "2025", "--format", "both", "--amount-unit", "eok")
    out, err = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, err
    assert KEY not in out + err
    lines = out.split("\n")
    assert out.endswith("|\n\n_CSV는 UTF-8 BOM과 표준 따옴표 처리를 적용했습니다. 한국 Excel에서는 XLSX 사용을 권장합니다._\n")
    assert lines[:6] == ["# 실적 스캔 파일 생성", "", "검증: 2행 × 16열 정상 확인",
                         "금액 단위: 억원 숫자 / 금액 기준: 연간 기준", "조회 회사: 2 / 데이터 보유: 2 / 결측: 0", ""]
    files = sorted((home / "exports").iterdir())
    assert [f.suffix for f in files] == [".csv", ".xlsx"] and files[0].stem == files[1].stem
    assert files[0].name.startswith("earnings_2025_kospi_CFS_")
    assert f"| XLSX | `{files[1]}` | {files[1].stat().st_size:,} bytes | 2행 × 16열 |" in lines
    assert f"| CSV | `{files[0]}` | {files[0].stat().st_size:,} bytes | 2행 × 16열 |" in lines

    ws = openpyxl.load_workbook(files[1])["Earnings Scan"]
    rows = [[c.value for c in r] for r in ws.iter_rows()]
    assert rows[0] == seasonsheet.EXPORT_HEADERS
    by_code = {r[1]: r for r in rows[1:]}
    assert set(by_code) == {"005930", "000660"}  # KOSPI only, codes kept as texts
    hynix = by_code["000660"]
    assert hynix[:3] == ["SK하이닉스", "000660", "00164779"] and hynix[5:7] == ["반도체 제조업", "DRAM, NAND"]
    assert hynix[7] == 661929.6 and hynix[9] == 234673.0
    assert hynix[14] == "영업흑전, 순익흑전"
    yoy = [r[10] for r in rows[1:]]
    assert yoy == sorted(yoy, reverse=True)  # op_yoy, descending

    with open(files[0], encoding="utf-8-sig", newline="") as fh:
        records = list(csv.reader(fh))
    assert [r[1] for r in records[1:]] == [r[1] for r in rows[1:]]
    assert all(path.endswith(("/corpCode.xml", "/fnlttMultiAcnt.json")) for path, _ in dart.requests)
    assert all(q.get("crtfc_key") == KEY for path, q in dart.requests)


def test_a_name_in_darts_reply_that_xml_cannot_hold(tmp_path, home):
    name = "삼성\u0001전자\u001f\ufffe"
    server = FakeDart(COMPANIES)
    try:
        company = COMPANIES[0]
        server.add(dataclasses.replace(company, dart_name=name), 2025, "11011",
                   Figures(*FIGURES[company.corp_code], rcept_no="20250311001085"))
        done = _run(tmp_path, home, server, "--period", "2025", "--format", "both")
    finally:
        server.close()
    assert done.returncode == 0, done.stderr.decode()
    xlsx, csv_file = sorted((home / "exports").iterdir(), reverse=True)
    ws = openpyxl.load_workbook(xlsx)["Earnings Scan"]
    assert ws["A2"].value == "삼성전자" and ws["B2"].value == "005930"
    with open(csv_file, encoding="utf-8-sig", newline="") as fh:
        assert list(csv.reader(fh))[1][:2] == [name, "005930"]


def test_a_period_the_scan_refuses_is_an_error_line(tmp_path, home, dart):
    done = _run(tmp_path, home, dart, "--period", "2026Q2")
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode() == (
        "Error: 'Q2'는 정기보고서가 없어 v1에서 지원하지 않습니다 (Q4/H2/Q2는 v2에서 잠정실적공시와 함께 지원). "
        "사용 가능: YYYY(연간) / YYYYQ1 / YYYYH1 / YYYYQ3.\n")
    assert dart.requests == [] and not (home / "exports").exists()


def exchange_page(market: str) -> bytes:
    """One market's list as the exchange serves it: an HTML table in cp949 under an euc-kr
    declaration, the market's name in the second column."""
    head = "".join(f"<th>{h}</th>" for h in ("회사명", "시장구분", "종목코드", "업종", "주요제품", "상장일", "결산월"))
    rows = "".join(f"<tr><td>{c.corp_name}</td><td>{'유가' if market == 'KOSPI' else '코스닥'}</td>"
                   f"<td style=\"mso-number-format:'\\@';text-align:center\">{c.stock_code}</td><td>{c.sector}</td>"
                   f"<td>{c.product}</td><td>2001-01-01</td><td>12월</td></tr>\n"
                   for c in COMPANIES if c.market == market)
    return ('<html><head><meta http-equiv="Content-Type" content="application/vnd.ms-excel;charset=euc-kr">'
            f'</head><body><table border="1"><tr>{head}</tr>\n{rows}</table></body></html>').encode("cp949")


@pytest.fixture
def exchange():
    pages = {"stockMkt": exchange_page("KOSPI"), "kosdaqMkt": exchange_page("KOSDAQ")}
    service = FakeService({"/corpgeneral/corpList.do": lambda request: Reply(
        200, pages.get(request.query.get("marketType"), b""), {"Content-Type": "text/html"})})
    yield service
    service.close()


def test_a_fresh_home_takes_the_kospi_universe_from_the_exchange_list(tmp_path, dart, exchange):
    home = tmp_path / "home"  # nothing cached yet
    done = _run(tmp_path, home, dart, "--period", "2025", "--universe", "kospi", "--format", "csv",
                VELQUIN_KRX_URL=exchange.origin + "/corpgeneral/corpList.do")
    assert done.returncode == 0, done.stderr.decode()
    assert [r.query["marketType"] for r in exchange.requests] == ["stockMkt", "kosdaqMkt"]
    (exported,) = (home / "exports").iterdir()
    with open(exported, encoding="utf-8-sig", newline="") as fh:
        assert sorted(r[1] for r in list(csv.reader(fh))[1:]) == ["000660", "005930"]  # not the KOSDAQ company
    cached = json.loads((home / "cache" / "krx_market.json").read_bytes())
    assert cached["entries"] == market_entries(COMPANIES)
