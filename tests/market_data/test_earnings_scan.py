"""The scan pipeline and the scan tool end to end: a fake DART server on 127.0.0.1 (company-code
file and multi-company accounts), the market map from its cache file, the real HTTP and cache
stand-ins, and the company-code directory and market map modules as they load."""
import asyncio
import inspect

import openpyxl
import pytest

import velquin._cache as cache_mod
import velquin._earnings as e
import velquin._http as http_mod
import velquin._market as mk
from support import scan_world as world_mod
from support.fake_http import refused_origin
from support.modules import fresh_firmindex, fresh_market
from velquin._safe import DartApiError

Company, Figures = world_mod.Company, world_mod.Figures


@pytest.fixture
def world(monkeypatch, tmp_path):
    """Makes a world of companies: DART serving them, the market map's cache file holding them;
    the directory, the market map and the shared earnings cache as in a new process."""
    home = tmp_path / "home"
    monkeypatch.setenv("VELQUIN_HOME", str(home))
    monkeypatch.setenv("DART_API_KEY", world_mod.KEY)
    monkeypatch.setattr(http_mod, "_RETRY_PAUSE_S", 0.0)
    fresh_firmindex(monkeypatch)
    fresh_market(monkeypatch)
    # The exchange's list service: a closed port on 127.0.0.1 (only the cache file can give the map).
    monkeypatch.setattr(mk, "_KIND_URL", refused_origin() + "/corpgeneral/corpList.do")
    monkeypatch.setattr(cache_mod, "_earnings_cache", None)
    servers = []

    def make(companies, *, market_file=True):
        dart = world_mod.FakeDart(list(companies))
        servers.append(dart)
        monkeypatch.setenv("VELQUIN_DART_BASE", dart.base)
        world_mod.write_caches(home, companies, market=market_file)
        return dart

    yield make
    for dart in servers:
        dart.close()
        assert dart.keys <= {world_mod.KEY}


def scan(**kwargs):
    return asyncio.run(e.collect_scan_rows(**kwargs))


def run(**kwargs):
    return asyncio.run(e.run_scan(**kwargs))


# ---------------------------------------------------------------- a KOSPI scan, by company and by sector

A = Company("00100001", "알파전자", "100001", "KOSPI", "반도체 제조업", "메모리, 파운드리")
B = Company("00100002", "베타화학", "100002", "KOSPI", "화학", "", dart_name="")
C = Company("00100003", "감마", "100003", "KOSDAQ", "소프트웨어", "앱")
D = Company("00100004", "델타", "100004", "KOSPI", "건설", "주택")
E = Company("00100005", "엡실론", "100005", "KOSPI", "반도체 제조업", "")
F = Company("00100006", "제타반도체", "100006", "KOSPI", "반도체 제조업", "웨이퍼")
G = Company("00100008", "거대오류", "100008", "KOSPI", "화학", "")
U = Company("00100007", "비상장", "")
ANNUAL_2025 = {  # (revenue, operating profit, net income): 2025, then 2024 as the report carries it
    A: Figures((1_500_000_000_000, 150_000_000_000, 120_000_000_000),
               (1_200_000_000_000, 100_000_000_000, 90_000_000_000), rcept_no="20250310000101"),
    B: Figures((80_000_000_000, -5_000_000_000, -7_000_000_000),
               (90_000_000_000, 2_000_000_000, 1_000_000_000), rcept_no="20250314000202"),
    C: Figures((1, 1, 1), (1, 1, 1)),
    E: Figures((50_000_000, 30_000_000, 10_000_000), (40_000_000, -10_000_000, -20_000_000),
               rcept_no="20250331000303"),
    F: Figures((20_000_000_000, 4_000_000_000, 3_000_000_000),
               (16_000_000_000, 5_000_000_000, 2_000_000_000), rcept_no="20250312000404"),
    G: Figures((2_000_000_000_000_000, 1_000_000_000, 500_000_000),
               (1_900_000_000_000_000, 10_000_000_000, 400_000_000), rcept_no="20250320000505"),
    U: Figures((5, 5, 5), (1, 1, 1)),
}


def kospi_world(world):
    dart = world([A, B, C, D, E, F, G, U])
    for company, figures in ANNUAL_2025.items():
        dart.add(company, 2025, "11011", figures)
    return dart


TABLE_HEAD = [
    "| 순위 | 회사 (corp_code) | 공시일 | 주요제품 | 매출 | 매출 YoY | 영업이익 | OP YoY | 순이익 | NI YoY | OP 마진 | 비고 |",
    "|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
]
COMPANY_ROWS = [
    "| 1 | 엡실론 (00100005) | 2025-03-31 (`rcept_no=20250331000303`) | - | 50,000,000 | +25.0% | 30,000,000 "
    "| +400.0% | 10,000,000 | +150.0% | +60.0% | 영업 흑전, 순익 흑전 |",
    "| 2 | 알파전자 (00100001) | 2025-03-10 (`rcept_no=20250310000101`) | 메모리, 파운드리 | 1조 5,000억 | +25.0% "
    "| 1,500억 | +50.0% | 1,200억 | +33.3% | +10.0% | - |",
    "| 3 | 제타반도체 (00100006) | 2025-03-12 (`rcept_no=20250312000404`) | 웨이퍼 | 200억 | +25.0% | 40억 | -20.0% "
    "| 30억 | +50.0% | +20.0% | - |",
    "| 4 | 거대오류 (00100008) | 2025-03-20 (`rcept_no=20250320000505`) | - | 2,000조 | +5.3% | 10억 | -90.0% "
    "| 5억 | +25.0% | +0.0% | ⚠원본확인 |",
    "| 5 | 베타화학 (00100002) | 2025-03-14 (`rcept_no=20250314000202`) | - | 800억 | -11.1% | -50억 | -350.0% "
    "| -70억 | -800.0% | -6.2% | 영업 적전, 순익 적전 |",
]
FLAG_LINE = ("_⚠원본확인 1건: 매출/이익이 비현실적 규모 (1,000조↑) — DART 원본 기재 오류 의심. 값은 미가공, corp_code로 "
             "원문 대조 권장._")


def company_text(rows, top, fetched, hits):
    return "\n".join([
        "# 분기 실적 스캐닝 — 2025 (KOSPI, 연결 기준)",
        "",
        f"조회 회사: 6 / 데이터 보유: 5 / 정렬: op_yoy desc / Top {top}",
        "",
        *TABLE_HEAD,
        *rows,
        "",
        "_금액 단위: 조/억 자동 절사. YoY는 전년동기(2024 (연간)) 대비. 연간 기준_",
        "_시간축: 실적 기간은 2025, 공시 접수일은 회사별로 다릅니다. 주가·수급 반응은 마감일 일괄 기준이 아니라 각 회사의 "
        "공시 접수일 기준 전후 거래일로 비교하세요. Tidemark가 함께 설치되어 있으면 event_date=공시일로 이어서 확인하세요._",
        f"_데이터 결측 1건 · 새로 조회 {fetched}건 · 이전 조회 결과 사용 {hits}건._",
        FLAG_LINE,
    ])


def test_company_scan_then_the_same_scan_from_the_shared_cache(world):
    dart = kospi_world(world)
    assert run(period="2025") == company_text(COMPANY_ROWS, 5, fetched=5, hits=0)
    # One request per year for the six KOSPI companies (the prior year has nothing yet).
    asked = [(q["bsns_year"], q["reprt_code"], q["corp_code"]) for q in dart.account_requests()]
    kospi = "00100001,00100002,00100004,00100005,00100006,00100008"
    assert sorted(asked) == [("2024", "11011", kospi), ("2025", "11011", kospi)]

    dart.requests.clear()
    assert run(period="2025") == company_text(COMPANY_ROWS, 5, fetched=0, hits=5)
    # Only the companies without data are asked again.
    assert sorted(q["corp_code"] for q in dart.account_requests(2025)) == ["00100004"]
    assert [q["corp_code"] for q in dart.account_requests(2024)] == [kospi]
    assert not [p for p, _ in dart.requests if p.endswith("/corpCode.xml")]  # the directory stays loaded


def test_scan_result_counts_names_and_markets(world):
    kospi_world(world)
    result = scan(period="2025", sort_by="rev", direction="asc", limit=2, cache=cache_mod.EarningsCache())
    assert [(r.corp_code, r.corp_name, r.stock_code, r.sector, r.product) for r in result.rows] == [
        ("00100005", "엡실론", "100005", "반도체 제조업", ""),
        ("00100006", "제타반도체", "100006", "반도체 제조업", "웨이퍼")]
    assert (result.period, result.year, result.reprt_code, result.universe, result.fs_div, result.sort_by,
            result.direction) == ("2025", 2025, "11011", "kospi", "CFS", "rev", "asc")
    # Counted before the limit: the flagged company is not among the two rows.
    assert (result.universe_size, result.data_count, result.missing, result.flagged_count, result.api_calls,
            result.cache_hits, result.api_fetched, result.warnings) == (6, 5, 1, 1, 2, 0, 5, [])
    beta = scan(period="2025", universe=" 00100002 ").rows[0]
    assert (beta.corp_name, beta.stock_code, beta.sector) == ("베타화학", "100002", "화학")  # DART gave no name


def test_sector_scan_gets_every_row(world):
    kospi_world(world)
    assert run(period="2025", group_by="sector", top_n=1) == "\n".join([
        "# 섹터 실적 스캐닝 — 2025 (KOSPI, 연결 기준)",
        "",
        "조회 회사: 6 / 데이터 보유: 5 / 집계 섹터: 1개(회사 3+ 기준) / 정렬: 영익증가비율 desc / Top 1",
        "",
        "| 순위 | 섹터 (KSIC 업종) | 회사수 | 영익↑비율 | 흑전 | 흑전비율 | 영익 YoY 중앙 | 매출 YoY 중앙 |",
        "|---:|---|---:|---:|---:|---:|---:|---:|",
        "| 1 | 반도체 제조업 | 3 | 67% | 1 | 33% | +50.0% | +25.0% |",
        "",
        "_영익↑비율 = (영익 YoY > 0 회사) / (YoY 산출 가능 회사) — 흑자였든 적자였든 작년보다 영익이 늘었나. "
        "흑전비율 = (영업/순익 흑전 회사) / (섹터 내 데이터 보유 회사) — 적자→흑자만. 둘은 다른 시그널. "
        "YoY는 **중앙값**(이상치 면역). 테마(원전·AI반도체 등)는 KSIC를 가로질러 안 잡힘 — 개별 종목·사업보고서로 확인._",
        "_시간축: 실적 기간은 2025, 공시 접수일은 회사별로 다릅니다. 섹터 집계는 공시일을 섞어 본 요약이므로 "
        "주가·수급 반응은 종목별 scan 결과의 공시 접수일 기준 전후 거래일로 비교하세요._",
        "_데이터 결측 1건 · 회사 3개 미만 제외 섹터 1개 · 새로 조회 5건 · 이전 조회 결과 사용 0건._",
        "_⚠원본확인 1건: 비현실적 규모 원본 오류 의심 (중앙값 집계라 섹터 통계엔 영향 미미)._",
    ])


@pytest.mark.parametrize("kwargs, rows", [
    (dict(top_n=1), COMPANY_ROWS[:1]),
    (dict(top_n=100), COMPANY_ROWS),
    (dict(top_n=2, group_by=""), COMPANY_ROWS[:2]),
])
def test_top_n_cuts_the_company_table(world, kwargs, rows):
    kospi_world(world)
    assert run(period="2025", **kwargs) == company_text(rows, len(rows), fetched=5, hits=0)


# ---------------------------------------------------------------- prior figures from the prior-year fetch

P1 = Company("00200001", "누적회사", "200001", "KOSPI", "화학", "비료")
P2 = Company("00200002", "혼합회사", "200002", "KOSDAQ", "화학", "")
P3 = Company("00200003", "분기회사", "200003", "KOSPI", "", "")
P4 = Company("00200004", "사라진회사", dart_name="", in_directory=False)


def test_prior_figures_are_taken_where_the_bases_agree(world):
    dart = world([P1, P2, P3, P4])
    # P1 and P2 file no prior cumulative column; P1's prior-year report is cumulative, P2's three-month.
    dart.add(P1, 2025, "11012", Figures((1, 1, 1), (1, 1, 1), cum_cur=(2_000_000_000, 200_000_000, 100_000_000),
                                         cum_prev=(None, None, None)))
    dart.add(P1, 2024, "11012", Figures((1, 1, 1), (1, 1, 1), cum_cur=(1_600_000_000, 250_000_000, 80_000_000)))
    dart.add(P2, 2025, "11012", Figures((1, 1, 1), (1, 1, 1), cum_cur=(300, 30, 3)))
    dart.add(P2, 2024, "11012", Figures((100, 10, 1), (1, 1, 1)))
    # P3: three-month figures; a prior revenue of zero stays, a missing prior net income is filled.
    dart.add(P3, 2025, "11012", Figures((300_000_000, 60_000_000, 30_000_000), (0, 50_000_000, None)))
    dart.add(P3, 2024, "11012", Figures((500_000_000, 70_000_000, 20_000_000), (1, 1, 1)))
    dart.add(P4, 2025, "11012", Figures((10, 10, 10), (5, 5, 5)))
    cache = cache_mod.EarningsCache()

    result = scan(period="2025H1", universe="00200001, 00200002,00200003 ,00200004", sort_by="rev", cache=cache)
    got = {r.corp_code: (r.corp_name, r.stock_code, r.sector, r.product, r.rev_yoy, r.op_yoy, r.ni_yoy, r.note)
           for r in result.rows}
    assert got == {
        "00200001": ("누적회사", "200001", "화학", "비료", 25.0, -20.0, 25.0, "-"),
        "00200002": ("혼합회사", "200002", "화학", "", None, None, None, "-"),
        "00200003": ("분기회사", "200003", "", "", None, 20.0, 50.0, "⚠3개월값"),
        "00200004": ("00200004", "", "", "", 100.0, 100.0, 100.0, "⚠3개월값"),
    }
    assert (result.universe_size, result.data_count, result.api_calls, result.api_fetched, result.warnings) == (
        4, 4, 2, 7, [])
    # The mappings the cache holds are not changed by the filling.
    key = cache_mod.EarningsCache.make_key("00200001", 2025, "11012", "CFS")
    stored = cache.get_many([key])[key]
    assert (stored["rev_prev"], stored["op_prev"], stored["ni_prev"], stored["basis"]) == (None, None, None, "cum")


# ---------------------------------------------------------------- amounts that are no finite number

def test_non_finite_amounts_are_missing_in_the_scan_and_its_export(world, tmp_path):
    odd, plain = Company("00500001", "무한상사", "500001", "KOSPI", "화학", ""), A
    dart = world([odd, plain])
    dart.add(odd, 2025, "11011", Figures(("Infinity", "1,000,000,000", "nan"), ("1e999", "-Infinity", "(inf)"),
                                         rcept_no="20250310000909"))
    dart.add(plain, 2025, "11011", ANNUAL_2025[plain])
    universe = "00500001,00100001"

    result = scan(period="2025", universe=universe, sort_by="rev", cache=cache_mod.EarningsCache())
    row = next(r for r in result.rows if r.corp_code == odd.corp_code)
    assert (row.rev, row.op, row.ni, row.rev_yoy, row.op_yoy, row.ni_yoy, row.op_margin) == (
        None, 1_000_000_000.0, None, None, None, None, None)
    assert (row.flagged, row.note, result.data_count, result.flagged_count) == (False, "-", 2, 0)

    text = run(period="2025", universe=universe)
    assert "| 무한상사 (00500001) | 2025-03-10 (`rcept_no=20250310000909`) | - | N/A | N/A | 10억 | N/A | N/A | N/A " \
           "| N/A | - |" in text

    from velquin import _seasonsheet

    done = asyncio.run(_seasonsheet.run_export(period="2025", universe=universe, output_format="both",
                                               amount_unit="won", output_dir=tmp_path))
    assert (done.row_count, done.data_count) == (2, 2)
    sheet = openpyxl.load_workbook(tmp_path / next(f.name for f in tmp_path.iterdir() if f.suffix == ".xlsx"))
    cells = {r[2]: r for r in sheet.active.iter_rows(min_row=2, values_only=True)}
    assert cells[odd.corp_code][7:14] == ("", "", 1_000_000_000, "", "", "", "")  # blank: missing


# ---------------------------------------------------------------- refused requests

def listed(n, first=300_000):
    return [Company(f"{first + i:08d}", f"회사{i}", f"{first + i:06d}", "KOSDAQ", "업종", "") for i in range(n)]


def test_refused_requests_become_warnings_in_their_order(world):
    companies = listed(2001)
    dart = world(companies, market_file=False)  # no market map: "kosdaq" falls back to every listed company
    for i in (0, 1, 150, 2000):
        dart.add(companies[i], 2025, "11011", Figures((100, 10, 1), (90, 9, 1)))
    dart.refuse = {2025: {companies[2000].corp_code: "020"},                     # the last chunk: 1 company
                   2024: {companies[0].corp_code: "800", companies[100].corp_code: ""}}  # two chunks of 100

    result = scan(period="2025", universe="kosdaq", cache=cache_mod.EarningsCache())
    assert [r.corp_code for r in result.rows] == [companies[i].corp_code for i in (0, 1, 150)]
    assert (result.universe_size, result.data_count, result.missing, result.api_calls, result.api_fetched) == (
        2001, 3, 1998, 42, 3)
    assert result.warnings == [
        "KRX 시장구분을 가져오지 못해 'kosdaq' 요청을 전체 상장사로 폴백했습니다 (네트워크/캐시 확인).",
        "유니버스가 2001개로 큽니다 — 1차 스캔에 시간이 더 걸릴 수 있습니다.",
        "DART 조회 실패로 1개 회사를 확인하지 못했습니다(DART 020). 데이터 결측 1998건에 포함돼 있으니 미공시로 읽지 마세요.",
        "전년 비교값 조회 실패 200개 회사(DART 800, 코드 없음) - 일부 YoY 가 N/A 일 수 있습니다.",
    ]


@pytest.fixture
def fetches(monkeypatch):
    """What each period fetch of a scan returned, as (year, result)."""
    seen = []
    real = e._fetch_year

    async def spy(corp_codes, year, reprt_code, fs_div, cache):
        result = await real(corp_codes, year, reprt_code, fs_div, cache)
        seen.append((year, result))
        return result

    monkeypatch.setattr(e, "_fetch_year", spy)
    return seen


@pytest.mark.parametrize("count", [3, 150])
def test_every_current_year_request_refused_raises_the_first_refusal(world, fetches, count):
    companies = listed(count)
    dart = world(companies)
    dart.add(companies[0], 2024, "11011", Figures((100, 10, 1), (90, 9, 1)))
    dart.refuse = {2025: {c.corp_code: "020" for c in companies}}
    universe = ",".join(c.corp_code for c in companies)
    with pytest.raises(DartApiError) as info:
        run(period="2025", universe=universe, group_by="sector")
    (current,) = [result for year, result in fetches if year == 2025]
    assert info.value is current[4][0][0]  # the very error of the first refused request, unchanged
    assert (info.value.status, str(info.value)) == ("020", "[020] 요청이 거부되었습니다.")
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert world_mod.KEY not in str(info.value)
    assert not [p for p, _ in dart.requests if p.endswith("/corpCode.xml")]  # no naming of rows


def test_refusals_with_unanswered_companies_left_give_an_empty_scan(world):
    companies = listed(150)
    dart = world(companies)
    dart.refuse = {2025: {companies[149].corp_code: "020"}}  # the second chunk; the first has no data
    text = run(period="2025", universe=",".join(c.corp_code for c in companies))
    lines = text.split("\n")
    assert lines[2] == "조회 회사: 150 / 데이터 보유: 0 / 정렬: op_yoy desc / Top 0"
    assert lines[6] == "| - | (데이터 없음) | - | - | - | - | - | - | - | - | - | - |"
    assert lines[-1] == ("_⚠️ DART 조회 실패로 50개 회사를 확인하지 못했습니다(DART 020). 데이터 결측 150건에 포함돼 있으니 "
                         "미공시로 읽지 마세요._")


def test_no_size_warning_for_2000_companies(world):
    # 2001 companies are warned of (with the refusals above).
    world(listed(2000))
    result = scan(period="2025", universe=",".join(f"{300_000 + i:08d}" for i in range(2000)))
    assert (result.rows, result.missing, result.api_calls, result.warnings) == ([], 2000, 40, [])


@pytest.mark.parametrize("failures, codes", [
    ([("020", 100), ("800", 50), ("020", 3)], "DART 020, 800"),
    ([("", 100)], "DART 코드 없음"),
    ([(None, 1), ("020", 1)], "DART 020, 코드 없음"),
])
def test_failure_codes(failures, codes):
    assert e._failure_codes([(DartApiError(status, "거부"), n) for status, n in failures]) == codes


# ---------------------------------------------------------------- arguments: checked before anything is sent

KEYS = "rev_yoy, op_yoy, ni_yoy, op_margin, rev, op, ni"


@pytest.mark.parametrize("call, kwargs, message", [
    (scan, dict(period="2025Q5", fs_div="cfs"),
     "period 형식 오류: '2025Q5'. YYYY / YYYYQ1 / YYYYQ3 / YYYYH1 형식이어야 합니다."),
    (scan, dict(period="2025", fs_div="cfs", sort_by="margin"), "fs_div는 CFS 또는 OFS여야 합니다 (받음: 'cfs')."),
    (scan, dict(period="2025", fs_div="CFS "), "fs_div는 CFS 또는 OFS여야 합니다 (받음: 'CFS ')."),
    (scan, dict(period="2025", sort_by="margin", direction="DESC"), f"sort_by 'margin' 미지원. 사용 가능: {KEYS}."),
    (scan, dict(period="2025", direction="DESC", limit=0), "direction은 desc 또는 asc여야 합니다 (받음: 'DESC')."),
    (scan, dict(period="2025", limit=0), "limit은 1 이상 정수여야 합니다 (받음: 0)."),
    (scan, dict(period="2025", limit=-1), "limit은 1 이상 정수여야 합니다 (받음: -1)."),
    (scan, dict(period="2025", limit=2.5), "limit은 1 이상 정수여야 합니다 (받음: 2.5)."),
    (scan, dict(period="2025", limit="5"), "limit은 1 이상 정수여야 합니다 (받음: 5)."),
    (scan, dict(period="2025", universe=""), "universe가 비어있습니다 (all/kospi/kosdaq 또는 corp_code 리스트)."),
    (scan, dict(period="2025", universe=" , "), "universe 파싱 결과가 비었습니다: ' , '."),
    (run, dict(period="", group_by="Sector", top_n=0), "group_by는 None 또는 'sector'여야 합니다 (받음: 'Sector')."),
    (run, dict(period="", top_n=0), "top_n은 1~100 정수여야 합니다 (받음: 0)."),
    (run, dict(period="2025", top_n=101), "top_n은 1~100 정수여야 합니다 (받음: 101)."),
    (run, dict(period="2025", top_n=30.0), "top_n은 1~100 정수여야 합니다 (받음: 30.0)."),
    (run, dict(period="2025", top_n="30"), "top_n은 1~100 정수여야 합니다 (받음: 30)."),
    (run, dict(period="2025", group_by="sector", top_n=0), "top_n은 1~100 정수여야 합니다 (받음: 0)."),
    (run, dict(period="2025", group_by="sector", sort_by="margin"), f"sort_by 'margin' 미지원. 사용 가능: {KEYS}."),
    (run, dict(period="2025Q2"), "'Q2'는 정기보고서가 없어 v1에서 지원하지 않습니다 (Q4/H2/Q2는 v2에서 잠정실적공시와 함께 지원). "
                                 "사용 가능: YYYY(연간) / YYYYQ1 / YYYYH1 / YYYYQ3."),
])
def test_refused_arguments_send_nothing(world, call, kwargs, message):
    dart = kospi_world(world)
    with pytest.raises(ValueError) as info:
        call(**kwargs)
    assert str(info.value) == message
    assert dart.requests == []


def test_a_directory_without_listed_companies(world):
    dart = world([U, P4])
    with pytest.raises(ValueError, match="corpCode.xml에서 상장사를 찾지 못했습니다"):
        run(period="2025", universe="KOSPI")
    assert [p for p, _ in dart.requests] == ["/api/corpCode.xml"]


def test_limit_keeps_the_first_rows(world):
    kospi_world(world)
    cache = cache_mod.EarningsCache()
    assert [r.corp_code for r in scan(period="2025", limit=True, cache=cache).rows] == ["00100005"]
    every = scan(period="2025", limit=10**30, cache=cache)
    assert [r.corp_code for r in every.rows] == ["00100005", "00100001", "00100006", "00100008", "00100002"]
    assert (every.data_count, every.flagged_count, every.cache_hits) == (5, 1, 5)


def test_keyword_only_signatures():
    for fn, params in ((e.collect_scan_rows, dict(period=inspect.Parameter.empty, universe="kospi", sort_by="op_yoy",
                                                  direction="desc", limit=None, fs_div="CFS", cache=None)),
                       (e.run_scan, dict(period=inspect.Parameter.empty, universe="kospi", sort_by="op_yoy",
                                         direction="desc", top_n=30, fs_div="CFS", group_by=None, cache=None))):
        assert inspect.iscoroutinefunction(fn)
        sig = inspect.signature(fn).parameters
        assert {name: p.default for name, p in sig.items()} == params
        assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in sig.values())
        with pytest.raises(TypeError):
            fn("2025")
