"""The export command end to end: its console script runs the real scan against a
fake DART server on 127.0.0.1 and writes, reads back and reports the files."""
import csv
import http.server
import io
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import urllib.parse
import zipfile

import openpyxl
import pytest

_earnings = pytest.importorskip("velquin._earnings")
if not hasattr(_earnings, "collect_scan_rows"):
    pytest.skip("the scan pipeline (collect_scan_rows) is not built yet", allow_module_level=True)

import velquin._seasonsheet as seasonsheet  # noqa: E402

KEY = "Velq-export-key-0123456789-abcdefghijkl"
# corp_code, name, stock code, market, sector, product
COMPANIES = [
    ("00126380", "삼성전자", "005930", "KOSPI", "반도체 제조업", "메모리, 스마트폰"),
    ("00164779", "SK하이닉스", "000660", "KOSPI", "반도체 제조업", "DRAM, NAND"),
    ("00258801", "카카오", "035720", "KOSDAQ", "포털 서비스", "플랫폼"),
    ("00999999", "비상장회사", "", "", "", ""),
]
# Annual figures in won: (revenue, operating profit, net income), current then prior year.
FIGURES = {
    "00126380": ((300_870_903_000_000, 32_726_000_000_000, 34_451_000_000_000),
                 (258_935_494_000_000, 6_566_976_000_000, 15_487_100_000_000)),
    "00164779": ((66_192_960_000_000, 23_467_300_000_000, 19_789_800_000_000),
                 (32_765_718_000_000, -7_730_313_000_000, -9_137_551_000_000)),
    "00258801": ((7_870_000_000_000, 460_000_000_000, -1_800_000_000_000),
                 (7_557_000_000_000, 560_000_000_000, -1_010_000_000_000)),
}


def _corp_code_zip():
    items = "".join(
        f"<list><corp_code>{c}</corp_code><corp_name>{n}</corp_name><corp_eng_name>E{c}</corp_eng_name>"
        f"<stock_code>{s or ' '}</stock_code><modify_date>20250101</modify_date></list>"
        for c, n, s, *_ in COMPANIES
    )
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("CORPCODE.xml", f'<?xml version="1.0" encoding="UTF-8"?><result>{items}</result>')
    return buf.getvalue()


def _accounts(codes, year):
    if year != 2025:
        return {"status": "013", "message": "조회된 데이타가 없습니다."}
    rows = []
    names = dict((c, n) for c, n, *_ in COMPANIES)
    for code in codes:
        if code not in FIGURES:
            continue
        (cur, prev) = FIGURES[code]
        for account, now, before in zip(("매출액", "영업이익", "당기순이익(손실)"), cur, prev):
            rows.append({"rcept_no": "20250311001085", "corp_code": code, "corp_name": names[code], "fs_div": "CFS",
                         "account_nm": account, "thstrm_amount": f"{now:,}", "frmtrm_amount": f"{before:,}"})
    return {"status": "000", "message": "정상", "list": rows}


class FakeDart:
    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                outer.requests.append((url.path, query))
                if url.path.endswith("/corpCode.xml"):
                    body, kind = _corp_code_zip(), "application/zip"
                elif url.path.endswith("/fnlttMultiAcnt.json"):
                    reply = _accounts(query.get("corp_code", "").split(","), int(query.get("bsns_year", "0")))
                    body, kind = json.dumps(reply, ensure_ascii=False).encode(), "application/json"
                else:
                    body, kind = b"{}", "application/json"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/api"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dart():
    server = FakeDart()
    yield server
    server.close()


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    cache = home / "cache"
    cache.mkdir(parents=True)
    entries = {s: {"market": m, "sector": sec, "product": p} for _, _, s, m, sec, p in COMPANIES if s}
    (cache / "krx_market.json").write_text(
        json.dumps({"fetched_at": time.strftime("%Y-%m-%dT%H:%M:%S"), "entries": entries}, ensure_ascii=False),
        encoding="utf-8")
    return home


def _command():
    script = pathlib.Path(sys.executable).parent / "velquin-export-earnings"
    if script.exists():
        return [str(script)]
    return [sys.executable, "-c", "import sys; from velquin.sheetrun import main; sys.exit(main())"]


def _run(tmp_path, home, dart, *args):
    env = dict(os.environ, HOME=str(tmp_path), VELQUIN_HOME=str(home), VELQUIN_DART_BASE=dart.base,
               DART_API_KEY=KEY, MOSSGROVE_TELEMETRY="0", PYTHONIOENCODING="utf-8")
    return subprocess.run(_command() + list(args), env=env, cwd=tmp_path, capture_output=True, timeout=180)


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


def test_a_period_the_scan_refuses_is_an_error_line(tmp_path, home, dart):
    done = _run(tmp_path, home, dart, "--period", "2026Q2")
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode() == (
        "Error: 'Q2'는 정기보고서가 없어 v1에서 지원하지 않습니다 (Q4/H2/Q2는 v2에서 잠정실적공시와 함께 지원). "
        "사용 가능: YYYY(연간) / YYYYQ1 / YYYYH1 / YYYYQ3.\n")
    assert dart.requests == [] and not (home / "exports").exists()
