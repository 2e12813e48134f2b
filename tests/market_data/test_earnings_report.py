"""The scan's two Markdown reports and the sector aggregation, on scans built here."""
import pytest

import velquin._earnings as e


def row(corp_code="00000001", corp_name="회사", **fields):
    base = dict(stock_code="", rev=None, rev_yoy=None, op=None, op_yoy=None, ni=None, ni_yoy=None,
                op_margin=None, note="-")
    base.update(fields)
    return e.ScanRow(corp_code, corp_name, **base)


def company_report(top, **overrides):
    args = dict(top=top, period="2025H1", year=2025, reprt_code="11012", universe=" kospi ", fs_div="OFS",
                sort_by="rev", direction="asc", top_n=5, universe_size=812, data_count=640, missing=172,
                flagged_count=1, api_calls=14, cache_hits=1200, api_fetched=80, warnings=[])
    args.update(overrides)
    return e._format_markdown(**args)


def sector_report(rows, **overrides):
    args = dict(rows=rows, period="2026Q1", universe="all", fs_div="CFS", direction="desc", top_n=3,
                universe_size=2700, data_count=22, missing=2678, flagged_count=2, api_calls=54, cache_hits=5000,
                api_fetched=400, warnings=[])
    args.update(overrides)
    return e._format_sector_markdown(**args)


TIME_AXIS = ("_시간축: 실적 기간은 2025H1, 공시 접수일은 회사별로 다릅니다. 주가·수급 반응은 마감일 일괄 기준이 아니라 "
             "각 회사의 공시 접수일 기준 전후 거래일로 비교하세요. Tidemark가 함께 설치되어 있으면 "
             "event_date=공시일로 이어서 확인하세요._")
SECTOR_RATIOS = ("_영익↑비율 = (영익 YoY > 0 회사) / (YoY 산출 가능 회사) — 흑자였든 적자였든 작년보다 영익이 늘었나. "
                 "흑전비율 = (영업/순익 흑전 회사) / (섹터 내 데이터 보유 회사) — 적자→흑자만. 둘은 다른 시그널. "
                 "YoY는 **중앙값**(이상치 면역). 테마(원전·AI반도체 등)는 KSIC를 가로질러 안 잡힘 — 개별 종목·사업보고서로 확인._")
SECTOR_TIME_AXIS = ("_시간축: 실적 기간은 2026Q1, 공시 접수일은 회사별로 다릅니다. 섹터 집계는 공시일을 섞어 본 요약이므로 "
                    "주가·수급 반응은 종목별 scan 결과의 공시 접수일 기준 전후 거래일로 비교하세요._")


# ---------------------------------------------------------------- company report

TOP = [
    # A long name with a pipe and a line break (written as it is), an implausible revenue.
    row("00000101", "가나다라마바사아자차카타파하 홀딩스|지주\n부문",
        product="발전|송전\n배전, 해외 사업 및 기타 신재생 에너지 설비",
        rev=1_234_567_890_123_456_789.0, note="⚠원본확인", flagged=True),
    # An operating turnaround and a net loss, cumulative figures.
    row("00000102", "흑전산업", rev=52_300_000_000.0, rev_yoy=4.25, op=1_500_000_000.0, op_yoy=400.0,
        ni=-300_000_000.0, ni_yoy=-250.0, op_margin=15 / 523 * 100, note="영업 흑전, 순익 적전",
        rcept_no="20250814000123", filing_date="2025-08-14", basis="cum", product="   "),
    # Three-month figures of a loss-making company, without its prior net income.
    row("00000103", "적자상사", rev=9_876_543.0, rev_yoy=-0.04, op=-150_000_000.0, op_yoy=-12.345,
        ni=-99_999_999.0, op_margin=-1518.7, note="⚠3개월값", filing_date="2025-08-29", basis="3m",
        product="단일 제품"),
    # No prior year at all: every change N/A.
    row("00000104", "Zeta Co.", rev=2_000_050_000_000.0, op=100_000_000.0, ni=0.0, op_margin=0.0,
        rcept_no="20250828000999", basis="3m", product="AI 반도체"),
]


def test_company_report():
    text = company_report(TOP, warnings=["전년 비교값 조회 실패 100개 회사(DART 020) - 일부 YoY 가 N/A 일 수 있습니다.",
                                         "두 번째 경고"])
    assert text == "\n".join([
        "# 분기 실적 스캐닝 — 2025H1 (KOSPI, 별도 기준)",
        "",
        "조회 회사: 812 / 데이터 보유: 640 / 정렬: rev asc / Top 4",
        "",
        "| 순위 | 회사 (corp_code) | 공시일 | 주요제품 | 매출 | 매출 YoY | 영업이익 | OP YoY | 순이익 | NI YoY | OP 마진 | 비고 |",
        "|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
        "| 1 | 가나다라마바사아자차카타파하 홀딩스|지주\n부문 (00000101) | N/A | 발전/송전 배전, 해외 사업 및 기타 신재생 에너… "
        "| 1,234,567조 8,901억 | N/A | N/A | N/A | N/A | N/A | N/A | ⚠원본확인 |",
        "| 2 | 흑전산업 (00000102) | 2025-08-14 (`rcept_no=20250814000123`) | - | 523억 | +4.2% | 15억 | +400.0% "
        "| -3억 | -250.0% | +2.9% | 영업 흑전, 순익 적전 |",
        "| 3 | 적자상사 (00000103) | 2025-08-29 | 단일 제품 | 9,876,543 | -0.0% | -1억 | -12.3% | -99,999,999 | N/A "
        "| -1518.7% | ⚠3개월값 |",
        "| 4 | Zeta Co. (00000104) | N/A (`rcept_no=20250828000999`) | AI 반도체 | 2조 | N/A | 1억 | N/A | 0 | N/A "
        "| +0.0% | - |",
        "",
        "_금액 단위: 조/억 자동 절사. YoY는 전년동기(2024H1) 대비. 상반기 누적 기준. ⚠3개월값 2건은 누적 미제출로 "
        "해당 분기(3개월) 금액이라 누적과 나란히 비교 불가_",
        TIME_AXIS,
        "_데이터 결측 172건 · 새로 조회 80건 · 이전 조회 결과 사용 1200건._",
        "_⚠원본확인 1건: 매출/이익이 비현실적 규모 (1,000조↑) — DART 원본 기재 오류 의심. 값은 미가공, corp_code로 원문 대조 권장._",
        "_⚠️ 전년 비교값 조회 실패 100개 회사(DART 020) - 일부 YoY 가 N/A 일 수 있습니다._",
        "_⚠️ 두 번째 경고_",
    ])


def test_company_report_without_rows():
    text = company_report([], period="2024", year=2024, reprt_code="11011", universe="00126380,00164779", fs_div="CFS",
                          sort_by="op_yoy", direction="desc", top_n=30, universe_size=2, data_count=0, missing=2,
                          flagged_count=0, cache_hits=0, api_fetched=0)
    assert text == "\n".join([
        "# 분기 실적 스캐닝 — 2024 (지정 리스트, 연결 기준)",
        "",
        "조회 회사: 2 / 데이터 보유: 0 / 정렬: op_yoy desc / Top 0",
        "",
        "| 순위 | 회사 (corp_code) | 공시일 | 주요제품 | 매출 | 매출 YoY | 영업이익 | OP YoY | 순이익 | NI YoY | OP 마진 | 비고 |",
        "|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
        "| - | (데이터 없음) | - | - | - | - | - | - | - | - | - | - |",
        "",
        "_금액 단위: 조/억 자동 절사. YoY는 전년동기(2023 (연간)) 대비. 연간 기준_",
        "_시간축: 실적 기간은 2024, 공시 접수일은 회사별로 다릅니다. 주가·수급 반응은 마감일 일괄 기준이 아니라 각 회사의 "
        "공시 접수일 기준 전후 거래일로 비교하세요. Tidemark가 함께 설치되어 있으면 event_date=공시일로 이어서 확인하세요._",
        "_데이터 결측 2건 · 새로 조회 0건 · 이전 조회 결과 사용 0건._",
    ])


@pytest.mark.parametrize("universe, fs_div, title", [
    (" kospi ", "CFS", "(KOSPI, 연결 기준)"),       # the label reads the universe as the resolution does
    ("Kosdaq  ", "OFS", "(KOSDAQ, 별도 기준)"),
    ("  all", "CFS", "(ALL, 연결 기준)"),
    ("kospi,kosdaq", "CFS", "(지정 리스트, 연결 기준)"),
    ("\tkospi", "CFS", "(지정 리스트, 연결 기준)"),  # the resolution strips blanks only: no kospi scan
    ("kospi", "cfs", "(KOSPI, cfs 기준)"),          # a statement kind other than CFS / OFS is shown as given
])
def test_report_titles(universe, fs_div, title):
    company = company_report([], universe=universe, fs_div=fs_div).split("\n")[0]
    sector = sector_report([], universe=universe, fs_div=fs_div).split("\n")[0]
    assert company == "# 분기 실적 스캐닝 — 2025H1 " + title
    assert sector == "# 섹터 실적 스캐닝 — 2026Q1 " + title


def test_more_rows_than_top_n_are_all_listed():
    text = company_report(TOP[1:], top_n=2, flagged_count=0)
    assert "/ Top 2" in text and "| 3 | Zeta Co. (00000104) |" in text
    assert "⚠원본확인 0" not in text and not text.endswith("\n")


# ---------------------------------------------------------------- sectors

SOFTWARE = "소프트웨어 개발 및 공급업|클라우드\n서비스 및 데이터센터 운영 부문"
SECTOR_ROWS = (
    [row(sector="반도체 제조업", op_yoy=10.0, rev_yoy=1.0, note="영업 흑전, 순익 흑전"),
     row(sector=" 화학 ", op_yoy=5.0, note="-"),
     row(sector=SOFTWARE, rev_yoy=10.0, note="순익 흑전"),
     row(sector="반도체 제조업", op_yoy=20.0, rev_yoy=3.0),
     row(sector="포털", op_yoy=99.0),
     row(sector="", op_yoy=50.0, note="영업 흑전"),
     row(sector=" 화학 ", op_yoy=0.0, note="영업 적전"),
     row(sector="반도체 제조업", rev_yoy=2.0, note="순익 흑전"),
     row(sector=SOFTWARE, rev_yoy=30.0),
     row(sector="반도체 제조업", op_yoy=-5.0, rev_yoy=4.0, flagged=True, note="⚠원본확인"),
     row(sector=" 화학 "),
     row(sector="포털", op_yoy=1.0),
     row(sector=SOFTWARE, rev_yoy=20.0),
     row(sector="", op_yoy=1.0)]
    + [row(sector="자동차", op_yoy=v, note="영업 흑전" if v == 3.0 else "-") for v in (-1.0, 2.0, -3.0, -4.0, 1.0,
                                                                                   -2.0, 3.0, -5.0)]
)


def test_aggregate_sectors():
    aggs = e.aggregate_sectors(SECTOR_ROWS)
    assert aggs == [
        e.SectorAgg(sector="반도체 제조업", n=4, op_inc_ratio=2 / 3, turnaround=2, turn_ratio=0.5, op_yoy_median=10.0,
                    rev_yoy_median=2.5),
        e.SectorAgg(sector="화학", n=3, op_inc_ratio=0.5, turnaround=0, turn_ratio=0.0, op_yoy_median=2.5,
                    rev_yoy_median=None),
        e.SectorAgg(sector=SOFTWARE, n=3, op_inc_ratio=None, turnaround=1, turn_ratio=1 / 3, op_yoy_median=None,
                    rev_yoy_median=20.0),
        e.SectorAgg(sector="자동차", n=8, op_inc_ratio=0.375, turnaround=1, turn_ratio=0.125, op_yoy_median=-1.5,
                    rev_yoy_median=None),
    ]
    assert e._MIN_SECTOR_FIRMS == 3 and e.aggregate_sectors(rows=[]) == []


def test_medians_keep_the_values_kind():
    ints = [row(sector="x", op_yoy=v, rev_yoy=w) for v, w in ((7, 10), (3, 20), (5, 1), (1, 2))]
    (agg,) = e.aggregate_sectors(ints[:3])
    assert agg.op_yoy_median == 5 and type(agg.op_yoy_median) is int       # the middle value itself
    (agg,) = e.aggregate_sectors(ints)
    assert agg.op_yoy_median == 4.0 and type(agg.op_yoy_median) is float   # the mean of the two middle ones
    assert agg.rev_yoy_median == 6.0


def test_sector_report():
    assert sector_report(SECTOR_ROWS, warnings=["유니버스가 2700개로 큽니다 — 1차 스캔에 시간이 더 걸릴 수 있습니다."]) == "\n".join([
        "# 섹터 실적 스캐닝 — 2026Q1 (ALL, 연결 기준)",
        "",
        "조회 회사: 2700 / 데이터 보유: 22 / 집계 섹터: 4개(회사 3+ 기준) / 정렬: 영익증가비율 desc / Top 3",
        "",
        "| 순위 | 섹터 (KSIC 업종) | 회사수 | 영익↑비율 | 흑전 | 흑전비율 | 영익 YoY 중앙 | 매출 YoY 중앙 |",
        "|---:|---|---:|---:|---:|---:|---:|---:|",
        "| 1 | 반도체 제조업 | 4 | 67% | 2 | 50% | +10.0% | +2.5% |",
        "| 2 | 화학 | 3 | 50% | 0 | 0% | +2.5% | N/A |",
        "| 3 | 자동차 | 8 | 38% | 1 | 12% | -1.5% | N/A |",
        "",
        SECTOR_RATIOS,
        SECTOR_TIME_AXIS,
        "_데이터 결측 2678건 · 회사 3개 미만 제외 섹터 1개 · 새로 조회 400건 · 이전 조회 결과 사용 5000건._",
        "_⚠원본확인 2건: 비현실적 규모 원본 오류 의심 (중앙값 집계라 섹터 통계엔 영향 미미)._",
        "_⚠️ 유니버스가 2700개로 큽니다 — 1차 스캔에 시간이 더 걸릴 수 있습니다._",
    ])


def test_sector_report_ascending_puts_sectors_without_op_yoy_first():
    lines = sector_report(SECTOR_ROWS, direction="asc", top_n=100, flagged_count=0).split("\n")
    assert lines[2].endswith("/ 정렬: 영익증가비율 asc / Top 4")
    assert lines[6:10] == [
        "| 1 | 소프트웨어 개발 및 공급업/클라우드 서비스 및 데… | 3 | N/A | 1 | 33% | N/A | +20.0% |",
        "| 2 | 자동차 | 8 | 38% | 1 | 12% | -1.5% | N/A |",
        "| 3 | 화학 | 3 | 50% | 0 | 0% | +2.5% | N/A |",
        "| 4 | 반도체 제조업 | 4 | 67% | 2 | 50% | +10.0% | +2.5% |",
    ]
    assert lines[-1].startswith("_데이터 결측 2678건 · 회사 3개 미만 제외 섹터 1개")


@pytest.mark.parametrize("direction", ["desc", "asc", "DESC"])
def test_equal_sectors_keep_their_order(direction):
    rows = [row(sector=s, op_yoy=1.0) for s in ("b", "a", "b", "a", "b", "a")]
    rows += [row(sector="c", op_yoy=-1.0) for _ in range(3)]
    lines = sector_report(rows, direction=direction, top_n=100, flagged_count=0).split("\n")
    names = [line.split(" | ")[1] for line in lines[6:9]]
    # Anything but exactly "asc" sorts descending.
    assert names == (["c", "b", "a"] if direction == "asc" else ["b", "a", "c"])


def test_sector_report_without_sectors():
    rows = [row(sector="포털"), row(sector="포털"), row(sector="게임"), row()]
    text = sector_report(rows, flagged_count=0, data_count=4, missing=0, cache_hits=4, api_fetched=0)
    assert text == "\n".join([
        "# 섹터 실적 스캐닝 — 2026Q1 (ALL, 연결 기준)",
        "",
        "조회 회사: 2700 / 데이터 보유: 4 / 집계 섹터: 0개(회사 3+ 기준) / 정렬: 영익증가비율 desc / Top 0",
        "",
        "| 순위 | 섹터 (KSIC 업종) | 회사수 | 영익↑비율 | 흑전 | 흑전비율 | 영익 YoY 중앙 | 매출 YoY 중앙 |",
        "|---:|---|---:|---:|---:|---:|---:|---:|",
        "| - | (집계 가능 섹터 없음) | - | - | - | - | - | - |",
        "",
        SECTOR_RATIOS,
        SECTOR_TIME_AXIS,
        "_데이터 결측 0건 · 회사 3개 미만 제외 섹터 2개 · 새로 조회 0건 · 이전 조회 결과 사용 4건._",
    ])


def test_reports_take_every_argument_by_keyword():
    with pytest.raises(TypeError):
        e._format_markdown(TOP)
    with pytest.raises(TypeError):
        e._format_sector_markdown(rows=[], period="2025")
