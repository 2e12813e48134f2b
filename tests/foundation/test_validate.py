import datetime as dt
import zoneinfo

import pytest

import velquin._validate as v

KST = zoneinfo.ZoneInfo("Asia/Seoul")
NEXT_YEAR = dt.datetime.now(KST).year + 1

FIRM_HINT = "). 6자리 종목코드(stock_code)를 받았다면 search_company로 corp_code를 먼저 확정하세요."


def refused(fn, value, text, **kw):
    with pytest.raises(ValueError) as info:
        fn(value, **kw)
    assert str(info.value) == text
    return info.value


@pytest.mark.parametrize(
    "value,want",
    [(" 00126380 ", "00126380"), ("００１２６３８０", "００１２６３８０"), (12345678, "12345678")],
)
def test_firmindex_accepts(value, want):
    assert v.normalize_firmindex(value) == want
    assert v.normalize_firmindex(value=value) == want


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "corp_code가 비어있습니다. 먼저 search_company로 회사를 확정하세요."),
        (126380, "corp_code는 정확히 8자리 숫자여야 합니다 (받음: '126380', 길이 6" + FIRM_HINT),
        ("", "corp_code는 정확히 8자리 숫자여야 합니다 (받음: '', 길이 0" + FIRM_HINT),
        ("   ", "corp_code는 정확히 8자리 숫자여야 합니다 (받음: '', 길이 0" + FIRM_HINT),
        (" 0012638a ", "corp_code는 정확히 8자리 숫자여야 합니다 (받음: '0012638a', 길이 8" + FIRM_HINT),
        ("삼성전자", "corp_code는 정확히 8자리 숫자여야 합니다 (받음: '삼성전자', 길이 4" + FIRM_HINT),
    ],
)
def test_firmindex_refuses(value, text):
    refused(v.normalize_firmindex, value, text)


@pytest.mark.parametrize("value,want", [("a12345", "a12345"), ("가나다라마바", "가나다라마바"), (" 005930 ", "005930"), (5930, None)])
def test_stock_code(value, want):
    if want is None:
        refused(v.normalize_stock_code, value, "stock_code는 6자리 영숫자여야 합니다 (받음: '5930').")
    else:
        assert v.normalize_stock_code(value) == want


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "stock_code가 비어있습니다."),
        ("005930.KS", "stock_code는 6자리 영숫자여야 합니다 (받음: '005930.KS')."),
        (" 00593 0 ", "stock_code는 6자리 영숫자여야 합니다 (받음: '00593 0')."),
    ],
)
def test_stock_code_refuses(value, text):
    refused(v.normalize_stock_code, value, text)


@pytest.mark.parametrize("value", ["2024-01-05", "2024/01/05", "2024.01.05", "20-24-01-05", " 20240105 ", 20240105])
def test_yyyymmdd_accepts(value):
    assert v.normalize_yyyymmdd(value) == "20240105"


def test_yyyymmdd_date_object():
    assert v.normalize_yyyymmdd(dt.date(2024, 1, 5), field="bgn_de") == "20240105"


@pytest.mark.parametrize(
    "value,field,text",
    [
        (None, "date", "date가 비어있습니다."),
        (None, "end_de", "end_de가 비어있습니다."),
        ("2024 01 05", "date", "date는 YYYYMMDD 형식이어야 합니다 (받음: '2024 01 05')."),
        (" 2024-1-5 ", "bgn_de", "bgn_de는 YYYYMMDD 형식이어야 합니다 (받음: ' 2024-1-5 ')."),
        ("", "date", "date는 YYYYMMDD 형식이어야 합니다 (받음: '')."),
    ],
)
def test_yyyymmdd_refuses(value, field, text):
    refused(v.normalize_yyyymmdd, value, text, field=field)


@pytest.mark.parametrize("value", ["2024-02-30", "20241305", "00000105"])
def test_yyyymmdd_not_a_date(value):
    digits = value.replace("-", "")
    try:
        dt.datetime.strptime(digits, "%Y%m%d")
    except ValueError as e:
        reason = str(e)
    outer = KeyError("caller")
    try:  # a caller that is handling an error of its own
        raise outer
    except KeyError:
        err = refused(v.normalize_yyyymmdd, value, f"date가 유효한 날짜가 아닙니다 (받음: '{value}'): {reason}")
    assert isinstance(err.__context__, ValueError) and str(err.__context__) == reason
    assert err.__context__.__context__ is outer
    assert err.__cause__ is None and not err.__suppress_context__


def test_yyyymmdd_field_is_keyword_only():
    with pytest.raises(TypeError):
        v.normalize_yyyymmdd("20240105", "date")


@pytest.mark.parametrize("value,want", [("1980", "1980"), (str(NEXT_YEAR), str(NEXT_YEAR)), (" 2024 ", "2024"), (2024, "2024")])
def test_bsns_year_accepts(value, want):
    assert v.normalize_bsns_year(value) == want


@pytest.mark.parametrize(
    "value,text",
    [
        ("1979", f"bsns_year가 비정상 범위입니다: 1979 (1980 ~ {NEXT_YEAR})."),
        (str(NEXT_YEAR + 1), f"bsns_year가 비정상 범위입니다: {NEXT_YEAR + 1} (1980 ~ {NEXT_YEAR})."),
        ("0999", f"bsns_year가 비정상 범위입니다: 999 (1980 ~ {NEXT_YEAR})."),
        (None, "bsns_year는 4자리 연도여야 합니다 (받음: 'None')."),
        (2024.0, "bsns_year는 4자리 연도여야 합니다 (받음: '2024.0')."),
        (" 24 ", "bsns_year는 4자리 연도여야 합니다 (받음: ' 24 ')."),
    ],
)
def test_bsns_year_refuses(value, text):
    refused(v.normalize_bsns_year, value, text)


def test_bsns_year_upper_bound_follows_korea_time(monkeypatch):
    monkeypatch.setattr(v, "kst_today", lambda now=None: dt.date(2030, 1, 1))
    assert v.normalize_bsns_year("2031") == "2031"
    refused(v.normalize_bsns_year, "2032", "bsns_year가 비정상 범위입니다: 2032 (1980 ~ 2031).")


def test_bsns_year_superscript_digits_fail_in_the_host_conversion():
    with pytest.raises(ValueError) as info:
        v.normalize_bsns_year("²⁰²⁴")
    assert "invalid literal" in str(info.value)


@pytest.mark.parametrize(
    "value,want",
    [("Q1", "11013"), ("q1", "11013"), (" 1Q ", "11013"), ("ANNUAL", "11011"), ("year", "11011"),
     ("분기", "11013"), ("3분기", "11014"), ("사업보고서", "11011"), ("H1", "11012"), (11014, "11014"),
     (" 11012 ", "11012")],
)
def test_reprt_code_accepts(value, want):
    assert v.normalize_reprt_code(value) == want


REPRT_TAIL = "'. 사용 가능: annual(사업), Q1(1분기), H1(반기), Q3(3분기), 또는 raw 11011/11012/11013/11014."


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "reprt_code가 비어있습니다 (annual / Q1 / H1 / Q3 또는 한글 라벨)."),
        ("반기보고서", "알 수 없는 reprt_code '반기보고서" + REPRT_TAIL),
        (" Q2 ", "알 수 없는 reprt_code ' Q2 " + REPRT_TAIL),
        (11015, "알 수 없는 reprt_code '11015" + REPRT_TAIL),
    ],
)
def test_reprt_code_refuses(value, text):
    refused(v.normalize_reprt_code, value, text)


@pytest.mark.parametrize(
    "code,want",
    [("11011", "사업보고서"), ("11012", "반기보고서"), ("11013", "1분기보고서"), ("11014", "3분기보고서"),
     ("11015", "11015"), (" 11011", " 11011"), (11011, 11011), (None, None)],
)
def test_reprt_code_label(code, want):
    got = v.reprt_code_label(code)
    assert got == want and type(got) is type(want)


def test_reprt_code_label_unhashable():
    with pytest.raises(TypeError):
        v.reprt_code_label(["11011"])


@pytest.mark.parametrize("value,want", [(" 20240105000123 ", "20240105000123"), (20240105000123, "20240105000123")])
def test_rcept_no_accepts(value, want):
    assert v.normalize_rcept_no(value) == want


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "rcept_no가 비어있습니다. list_disclosures 결과에서 얻으세요."),
        ("", "rcept_no는 14자리 숫자여야 합니다 (받음: '')."),
        (" 2024010500012 ", "rcept_no는 14자리 숫자여야 합니다 (받음: '2024010500012')."),
    ],
)
def test_rcept_no_refuses(value, text):
    refused(v.normalize_rcept_no, value, text)


@pytest.mark.parametrize(
    "value,want",
    [("cfs", "CFS"), (" consolidated ", "CFS"), ("연결", "CFS"), (None, "CFS"), ("standalone", "OFS"),
     ("별도", "OFS"), ("Separate", "OFS"), ("OFS", "OFS")],
)
def test_fs_div_accepts(value, want):
    assert v.normalize_fs_div(value) == want


@pytest.mark.parametrize("value", ["", " x ", 1])
def test_fs_div_refuses(value):
    refused(v.normalize_fs_div, value, f"fs_div는 CFS(연결) 또는 OFS(별도)여야 합니다 (받음: '{value}').")


@pytest.mark.parametrize(
    "value,want",
    [(None, None), ("", None), ("   ", None), ("BS", "BS"), ("재무상태표", "BS"), ("Cash_Flow", "CF"),
     ("Balance", "BS"), (" SCE ", "SCE"), ("포괄손익계산서", "CIS"), ("EQUITY", "SCE")],
)
def test_sj_div_accepts(value, want):
    assert v.normalize_sj_div(value) == want


@pytest.mark.parametrize("value", ["bs", "Bs", 1, " is "])
def test_sj_div_refuses(value):
    refused(
        v.normalize_sj_div,
        value,
        f"알 수 없는 sj_div '{value}'. 사용 가능: BS(재무상태표), IS(손익계산서), CIS(포괄손익), CF(현금흐름표), SCE(자본변동표).",
    )


TODAY = dt.date(2025, 3, 10)


@pytest.mark.parametrize(
    "days,want",
    [(7, ("20250303", "20250310")), (1, ("20250309", "20250310")), (True, ("20250309", "20250310")),
     (3650, ((TODAY - dt.timedelta(3650)).strftime("%Y%m%d"), "20250310"))],
)
def test_days_to_range(days, want):
    assert v.days_to_range(days, today=TODAY) == want


@pytest.mark.parametrize("days,shown", [(0, "0"), (3651, "3651"), ("7", "7"), (7.0, "7.0"), (None, "None"), (10**30, str(10**30)), (False, "False")])
def test_days_to_range_refuses(days, shown):
    refused(v.days_to_range, days, f"days는 1~3650 사이의 정수여야 합니다 (받음: {shown}).", today=TODAY)


def test_days_to_range_defaults_to_korea_today(monkeypatch):
    monkeypatch.setattr(v, "kst_today", lambda now=None: TODAY)
    assert v.days_to_range(7) == ("20250303", "20250310")
    with pytest.raises(TypeError):
        v.days_to_range(7, TODAY)


@pytest.mark.parametrize(
    "now,want",
    [
        (dt.datetime(2025, 3, 9, 15, 30, tzinfo=dt.timezone.utc), dt.date(2025, 3, 10)),
        (dt.datetime(2025, 3, 9, 14, 59, tzinfo=dt.timezone.utc), dt.date(2025, 3, 9)),
        (dt.datetime(2025, 3, 9, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8))), dt.date(2025, 3, 10)),
    ],
)
def test_kst_today(now, want):
    assert v.kst_today(now) == want
    assert v.kst_today(now=now) == want


def test_kst_today_now_and_naive():
    assert v.kst_today() == dt.datetime.now(KST).date()
    naive = dt.datetime(2025, 3, 9, 12, 0)
    assert v.kst_today(naive) == naive.astimezone(KST).date()


def test_tables():
    assert v._KST.key == "Asia/Seoul"
    assert list(v._REPRT_LABEL_TO_CODE)[:3] == ["annual", "year", "q1"] and len(v._REPRT_LABEL_TO_CODE) == 16
    assert v._VALID_REPRT_CODES == {"11011", "11012", "11013", "11014"}
    assert len(v._SJ_DIV_ALIASES) == 17 and v._SJ_DIV_ALIASES["cashflow"] == "CF"
