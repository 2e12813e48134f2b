"""Field specs, kind tables, classification, units and display of _keyfiling."""
import dataclasses
import re

import pytest

from velquin import _keyfiling as k

F_DOC = "요약 한 줄. include 낱말이 모두 들어간 항목 이름을 찾는다(공백·번호 무시)."


def V(name, *include, exclude=(), optional=False, alts=()):
    return dict(name=name, include=include, exclude=exclude, alts=alts, kind="value", end=(), optional=optional,
                matrix=(), parties=())


def P(name, word):
    return dict(name=name, include=(word, "시작일"), exclude=(), alts=(), kind="period", end=(word, "종료일"),
                optional=False, matrix=(), parties=())


def K(name, kind, *include):
    return dict(name=name, include=include, exclude=(), alts=(), kind=kind, end=(), optional=False, matrix=(),
                parties=())


def M(name, col):
    return dict(name=name, include=(), exclude=(), alts=(), kind="matrix", end=(), optional=False,
                matrix=("잔액", "소계", col), parties=())


def PT(name, col, other):
    return dict(name=name, include=(), exclude=(), alts=(), kind="parties", end=(), optional=False, matrix=(),
                parties=(col, other))


FUND = K("자금조달 목적", "group", "자금조달의목적")
BOARD = V("이사회결의일", "이사회결의일")
BOND = [
    V("사채 회차", "사채의종류", "회차"),
    V("사채 종류", "사채의종류", "종류", exclude=("회차",)),
    V("사채 총액(권면총액)", "사채의권면", exclude=("해외", "통화", "잔여")),
    FUND,
    V("표면이자율", "표면이자율"),
    V("만기이자율", "만기이자율"),
    V("사채만기일", "사채만기일"),
    V("사채발행방법", "사채발행방법"),
]
HOLD = [
    V("결정 전 자기주식(배당가능이익 내, 보통주식)", "보유현황", "배당가능", "보통주식"),
    V("결정 전 자기주식 비율(배당가능이익 내, 보통주식)", "보유현황", "배당가능", "비율", exclude=("기타주식",)),
]
REFIX = K("리픽싱 최저 조정가액", "refix", "최저조정가액(원")
REFIX_BASIS = V("리픽싱 최저 조정가액 근거", "최저조정가액근거", optional=True)
OPTION = K("옵션(콜·풋)", "option", "옵션에관한사항")
PAY = V("납입일", "납입일")
PRICE_EX = ("결정", "조정", "최저")

GOLDEN = {
    "_CB": BOND + [
        V("전환가액", "전환가액(원", exclude=PRICE_EX),
        V("전환으로 발행할 주식수", "발행할주식", "주식수", exclude=("비율", "대비")),
        V("전환 주식의 주식총수 대비 비율", "발행할주식", "주식총수대비"),
        P("전환청구기간", "전환청구기간"),
        REFIX, REFIX_BASIS, OPTION, PAY, BOARD,
        M("미상환 사채 잔액 소계", "잔액"),
        M("미상환 사채 전환가능주식수 소계", "가능주식수"),
        V("기발행주식총수", "기발행주식총수(주"),
        V("미상환+신규 전환가능주식의 기발행주식총수 대비 비율", "기발행주식총수대비"),
        PT("발행 대상자", "대상자명", "총액"),
    ],
    "_BW": BOND + [
        V("행사가액", "행사가액(원", exclude=PRICE_EX),
        V("사채와 인수권 분리 여부", "분리여부"),
        V("행사로 발행할 주식수", "발행할주식", "주식수", exclude=("비율", "대비")),
        V("행사 주식의 주식총수 대비 비율", "발행할주식", "주식총수대비"),
        P("권리행사기간", "권리행사기간"),
        REFIX, REFIX_BASIS, OPTION, PAY, BOARD,
        M("미상환 사채 잔액 소계", "잔액"),
        M("미상환 사채 행사가능주식수 소계", "가능주식수"),
        V("기발행주식총수", "기발행주식총수(주"),
        V("미상환+신규 행사가능주식의 기발행주식총수 대비 비율", "기발행주식총수대비"),
        PT("발행 대상자", "대상자명", "총액"),
    ],
    "_EB": BOND + [
        V("교환가액", "교환가액(원", exclude=PRICE_EX),
        V("교환대상 주식", "교환대상", "종류"),
        V("교환대상 주식수", "교환대상", "주식수", exclude=("비율", "대비")),
        V("교환대상 주식의 주식총수 대비 비율", "교환대상", "주식총수대비", optional=True),
        P("교환청구기간", "교환청구기간"),
        REFIX, OPTION, PAY, BOARD,
        PT("발행 대상자", "대상자명", "총액"),
    ],
    "_RIGHTS": [
        V("신주 수(보통주식)", "신주의종류와수", "보통주식"),
        V("신주 수(기타주식)", "신주의종류와수", "기타주식", optional=True),
        V("증자 전 발행주식총수(보통주식)", "증자전발행주식총수", "보통주식"),
        V("증자 전 발행주식총수(기타주식)", "증자전발행주식총수", "기타주식", optional=True),
        V("1주당 액면가액", "액면가액"),
        V("증자방식", "증자방식"),
        V("신주 발행가액(보통주식)", "발행가액", "보통주식", exclude=("현물",),
          alts=(("예정발행가액", "보통주식"), ("확정발행가액", "보통주식"))),
        V("기준주가(보통주식)", "기준주가", "보통주식", exclude=("산정",)),
        V("기준주가 대비 할인·할증률", "할인율또는할증", exclude=("근거",)),
        FUND, PAY,
        V("신주 상장 예정일", "상장예정일"),
        BOARD,
        PT("제3자배정 대상자", "제3자배정대상자", "배정주식수"),
    ],
    "_BONUS": [
        V("신주 수(보통주식)", "신주의종류와수", "보통주식"),
        V("신주 수(기타주식)", "신주의종류와수", "기타주식", optional=True),
        V("증자 전 발행주식총수(보통주식)", "증자전발행주식총수", "보통주식"),
        V("1주당 신주배정 주식수(보통주식)", "1주당신주배정", "보통주식"),
        V("신주배정기준일", "신주배정기준일"),
        V("신주 상장 예정일", "상장예정일"),
        BOARD,
    ],
    "_BUYBACK": [
        V("취득예정주식(보통주식)", "취득예정주식", "보통주식"),
        V("취득예정주식(기타주식)", "취득예정주식", "기타주식", optional=True),
        V("취득예정금액(보통주식)", "취득예정금액", "보통주식"),
        P("취득예상기간", "취득예상기간"),
        P("보유예상기간", "보유예상기간"),
        V("취득목적", "취득목적"),
        V("취득방법", "취득방법"),
        V("위탁투자중개업자", "위탁투자중개업자"),
    ] + HOLD + [V("취득결정일", "취득결정일")],
    "_DISPOSAL": [
        V("처분예정주식(보통주식)", "처분예정주식", "보통주식"),
        V("처분 대상 주식가격(보통주식)", "처분대상주식가격", "보통주식"),
        V("처분예정금액(보통주식)", "처분예정금액", "보통주식"),
        P("처분예정기간", "처분예정기간"),
        V("처분목적", "처분목적"),
        K("처분방법", "group", "처분방법"),
        V("처분상대방", "처분상대방"),
        V("위탁투자중개업자", "위탁투자중개업자"),
    ] + HOLD + [V("처분결정일", "처분결정일")],
    "_TRUST_SIGN": [
        V("계약금액", "계약금액"),
        P("계약기간", "계약기간"),
        V("계약목적", "계약목적"),
        V("계약체결기관", "계약체결기관"),
        V("계약체결 예정일자", "계약체결예정일"),
    ] + HOLD + [V("취득예정주식(보통주식)", "취득예정주식", "보통주식", optional=True), BOARD],
    "_TRUST_CANCEL": [
        V("계약금액(해지 전)", "계약금액", "해지전"),
        V("계약금액(해지 후)", "계약금액", "해지후"),
        P("해지 전 계약기간", "해지전계약기간"),
        V("해지목적", "해지목적"),
        V("해지기관", "해지기관"),
        V("해지예정일자", "해지예정일"),
        V("해지예정주식(보통주식)", "해지예정주식", "보통주식"),
    ] + HOLD + [BOARD],
    "_MERGER": [
        V("합병방법", "합병방법"),
        V("합병형태", "합병형태"),
        V("합병목적", "합병목적"),
        V("합병비율", "합병비율", exclude=("산출", "근거", "배수")),
        V("합병상대회사", "합병상대회사", "회사명"),
        V("합병상대회사와의 관계", "합병상대회사", "회사와의관계"),
        V("합병신주(보통주식)", "합병신주", "보통주식"),
        V("외부평가 여부", "외부평가여부"),
        V("합병계약일", "합병계약일"),
        V("주주총회예정일자", "주주총회예정일"),
        V("주식매수청구권 매수예정가격", "매수예정가격"),
        V("합병기일", "합병기일"),
        BOARD,
    ],
    "_SPLIT": [
        V("분할방법", "분할방법"),
        V("분할비율", "분할비율"),
        V("분할 후 존속회사", "분할후존속회사", "회사명"),
        V("분할설립회사", "분할설립회사", "회사명"),
        V("분할설립회사 주요사업", "분할설립회사", "주요사업"),
        V("주주총회예정일자", "주주총회예정일"),
        V("주식매수청구권 매수예정가격", "매수예정가격"),
        V("분할기일", "분할기일"),
        BOARD,
    ],
    "_BOND_COMMON": BOND,
    "_TREASURY_HOLDING": HOLD,
}

ROW_COUNTS = {"_CB": 22, "_BW": 23, "_EB": 18, "_RIGHTS": 14, "_BONUS": 7, "_BUYBACK": 11, "_DISPOSAL": 11,
              "_TRUST_SIGN": 9, "_TRUST_CANCEL": 10, "_MERGER": 13, "_SPLIT": 9, "_BOND_COMMON": 8,
              "_TREASURY_HOLDING": 2}


def dump(spec):
    return {f.name: tuple(tuple(x) for x in v) if f.name == "alts" else (tuple(v) if isinstance(v, (list, tuple))
                                                                         else v)
            for f in dataclasses.fields(spec) for v in [getattr(spec, f.name)]}


def test_field_tables_golden():
    for name, rows in GOLDEN.items():
        table = getattr(k, name)
        assert isinstance(table, tuple), name
        assert len(table) == ROW_COUNTS[name] == len(rows), name
        for i, (spec, want) in enumerate(zip(table, rows)):
            assert dump(spec) == want, (name, i + 1)
    assert dump(k._FUND_PURPOSE) == FUND and dump(k._BOARD_DATE) == BOARD
    for name in ("_CB", "_BW", "_EB"):
        assert getattr(k, name)[3] is k._FUND_PURPOSE
    optional = [(n, s.name) for n in GOLDEN if not n.startswith("_BOND") and not n.startswith("_TREASURY")
                for s in getattr(k, n) if s.optional]
    assert sorted(optional) == sorted([
        ("_CB", "리픽싱 최저 조정가액 근거"), ("_BW", "리픽싱 최저 조정가액 근거"),
        ("_EB", "교환대상 주식의 주식총수 대비 비율"), ("_RIGHTS", "신주 수(기타주식)"), ("_BONUS", "신주 수(기타주식)"),
        ("_RIGHTS", "증자 전 발행주식총수(기타주식)"), ("_BUYBACK", "취득예정주식(기타주식)"),
        ("_TRUST_SIGN", "취득예정주식(보통주식)")])


def test_f_record():
    assert k.F.__doc__ == F_DOC
    assert [f.name for f in dataclasses.fields(k.F)] == [
        "name", "include", "exclude", "alts", "kind", "end", "optional", "matrix", "parties"]
    f = k.F("이름")
    assert (f.kind, f.optional, f.include, f.exclude, f.alts, f.end, f.matrix, f.parties) == (
        "value", False, (), (), (), (), (), ())
    assert k._SPLIT[-1] == k._BOARD_DATE and k._SPLIT[-1] is not k._BOARD_DATE
    assert hash(k._SPLIT[-1]) == hash(k._BOARD_DATE)
    assert len({k.F("a", ("x",)), k.F("a", ("x",)), k.F("b")}) == 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        f.name = "다른 이름"
    assert k.F("a", ("x",), kind="period") != k.F("a", ("x",))


def test_result_records():
    r = k.SummaryRow("n", "v", "s", True)
    assert [f.name for f in dataclasses.fields(r)] == ["name", "value", "source", "found"]
    s = k.Summary("라벨", [r], generic=False)
    assert (s.truncated_rows, s.blank_rows) == (0, 0)
    assert k.MISSING == "확인 필요"
    with pytest.raises(TypeError):
        hash(r)


# ---------------------------------------------------------------------------
# Kinds


@pytest.mark.parametrize("name, label, table", [
    ("주요사항보고서(전환사채권발행결정)", "전환사채 발행결정", "_CB"),
    ("[기재정정]주요사항보고서 (전환사채권 발행결정)", "전환사채 발행결정", "_CB"),
    ("주요사항보고서(신주인수권부사채권발행결정)", "신주인수권부사채 발행결정", "_BW"),
    ("주요사항보고서(교환사채권발행결정)", "교환사채 발행결정", "_EB"),
    ("주요사항보고서(자기주식처분결정, 교환사채권발행결정)", "자기주식 처분 결정", "_DISPOSAL"),
    ("주요사항보고서(유무상증자결정)", "", None),
    ("주요사항보고서(유상증자결정)", "유상증자 결정", "_RIGHTS"),
    ("주요사항보고서(무상증자결정)", "무상증자 결정", "_BONUS"),
    ("주요사항보고서(회사분할합병결정)", "", None),
    ("주요사항보고서(회사분할ㆍ합병결정)", "", None),
    ("주요사항보고서(회사·합병결정)", "회사합병 결정", "_MERGER"),
    ("주요사항보고서(회사\u3000분할\u00a0결정)", "회사분할 결정", "_SPLIT"),
    ("주요사항보고서(자기주식취득신탁계약체결)", "자기주식 취득 신탁계약 체결", "_TRUST_SIGN"),
    ("주요사항보고서(자기주식취득신탁계약해지)", "자기주식 취득 신탁계약 해지", "_TRUST_CANCEL"),
    ("주요사항보고서(자기주식취득결정)", "자기주식 취득 결정", "_BUYBACK"),
    ("임원ㆍ주요주주특정증권등소유상황보고서", "", None),
    ("", "", None),
    (None, "", None),
])
def test_classify(name, label, table):
    got = k.classify(name)
    assert got == (label, getattr(k, table) if table else ())
    if table:
        assert got[1] is getattr(k, table)
    assert k.classify(doc_name=name) == got


def test_kind_rows():
    assert len(k._KINDS) == 13
    assert [r[2] for r in k._KINDS].count("") == 2
    assert k._KINDS[0][1] is k._KINDS[1][1] is k._KINDS[2][1]
    assert k._KINDS[1][0] == ("신주인수권부사채", "발행결정")


@pytest.mark.parametrize("label, want", [
    ("전환사채 발행결정", ("매도청구권", "전환가액의 조정", "조기상환", "기타 투자판단")),
    ("자기주식 취득 신탁계약 체결", ("취득금액 한도", "기타 투자판단")),
    ("회사분할 결정", ("분할로 이전할 사업", "주식매수청구권", "기타 투자판단")),
    ("", ("기타 투자판단",)),
    ("유상증자결정", ("기타 투자판단",)),
])
def test_kind_keywords(label, want):
    assert k.kind_keywords(label) == want
    assert k.kind_keywords(kind_label=label) is k.kind_keywords(label)


def test_every_kind_label_has_keywords():
    labels = {r[2] for r in k._KINDS if r[2]}
    assert labels == set(k.KIND_KEYWORDS) and len(labels) == 11


@pytest.mark.parametrize("name, want", [
    ("[기재정정]사업보고서 (2023.12)", "사업보고서"),
    ("연결감사보고서 (제10기)", "연결감사보고서"),
    ("주요사항보고서(유상증자결정)", None),
    ("증권 발행 실적 보고서", "증권발행실적보고서"),
    ("반기·보고서", None),
    ("감사보고서", "감사보고서"),
    ("", None),
    (None, None),
])
def test_long_kind(name, want):
    assert k.long_kind(name) == want
    assert k.long_kind(doc_name=name) == want


@pytest.mark.parametrize("kind, want", [
    ("사업보고서", ("주요 제품", "수주", "배당", "최대주주", "연구개발")),
    ("공개매수신고서", ("공개매수가격", "공개매수기간", "공개매수자")),
    ("기업지배구조보고서", ("주요 제품", "배당", "최대주주")),
    ("", ("주요 제품", "배당", "최대주주")),
    (None, ("주요 제품", "배당", "최대주주")),
])
def test_long_kind_keywords(kind, want):
    assert k.long_kind_keywords(kind) == want
    assert k.long_kind_keywords(kind=kind) is k.long_kind_keywords(kind)


def test_long_tables():
    assert len(k._LONG_KINDS) == 14 and len(k.LONG_KIND_KEYWORDS) == 10
    assert k._DEFAULT_LONG_KEYWORDS == ("주요 제품", "배당", "최대주주")
    assert k._DEFAULT_KIND_KEYWORDS == ("기타 투자판단",)


@pytest.mark.parametrize("fn", [k.classify, k.kind_keywords, k.long_kind, k.long_kind_keywords])
def test_single_argument(fn):
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn("a", "b")
    with pytest.raises(TypeError):
        fn(wrong="a")


# ---------------------------------------------------------------------------
# Units and display


@pytest.mark.parametrize("label, want", [
    ("전환가액 (원/주)", "원/주"),
    ("사채의 권면(전자등록) 총액 (원)", "원"),
    ("발행가액( 원 )", "원"),
    ("표면이자율(%)", "%"),
    ("발행금액(usd)", ""),
    ("발행금액(USD)", "USD"),
    ("발행 대상자 (주)", "주"),
    ("금액 (백만원) 기준 (천원)", "천원"),
    ("(억원)(달러)x", "달러"),
    ("총액(원)›최저조정가액(원(USD)›대상자(백만원)", "백만원"),
    ("(원)(주)(%)(명) x", "명"),
    ("(명)", "명"),
    ("(원 /주)", ""),
    ("((원))", "원"),
    ("", ""),
    (None, ""),
])
def test_unit_of(label, want):
    assert k._unit_of(label) == want
    assert k._unit_of(label=label) == want


UNIT_CORPUS = ["전환가액 (원/주)", "(원)(주)", "( \u3000원\n)", "(원/주 )", "(백만원)", "((원)", "(원))", "(USD)",
               "(달러 )", "(%)(명)", "()", "(원", "가 (억원) 나 (천원) 다", "(원/주)(원)", "x(주)y",
               "a(원)b(USD)c(백만원)d(%)"]


@pytest.mark.parametrize("label", UNIT_CORPUS)
def test_unit_agrees_with_host_pattern(label):
    ms = k._UNIT_RE.findall(label)
    assert k._unit_of(label) == (ms[-1].strip() if ms else "")
    m = k._UNIT_RE.search(label)
    assert k._twin_search("_UNIT_RE", label) == (m and (m.start(), m.end(), m.groups()))
    assert isinstance(k._UNIT_RE, re.Pattern)


@pytest.mark.parametrize("value, want", [
    ("가" * 160, "가" * 160),
    ("가" * 159 + " 나", "가" * 159 + "… (원문 계속)"),
    ("가" * 161, "가" * 160 + "… (원문 계속)"),
    ("여러\n   줄\u3000값", "여러 줄 값"),
    (None, ""),
    ("", ""),
])
def test_short(value, want):
    assert k._short(value) == want


def E(value, *path):
    return k.Entry(path=list(path), value=value, table=0)


@pytest.mark.parametrize("entry, want", [
    (E("", "전환가액 (원)"), "(원문 빈칸)"),
    (E(" \u3000\n", "전환가액 (원)"), "(원문 빈칸)"),
    (E("-", "전환가액 (원)"), "-"),
    (E("1,000", "전환가액 (원)"), "1,000 (원)"),
    (E("1,000", "발행가액 (원)", "보통주식"), "1,000 (원)"),
    (E("1,000", "사채의 권면 총액 (원)", "외화 (USD)"), "1,000 (USD)"),
    (E("값"), "값"),
    (E("해당사항 없음", "금액 (원)"), "해당사항 없음"),
    (E("1" * 161, "금액 (원)"), "1" * 160 + "… (원문 계속)"),
])
def test_with_unit(entry, want):
    assert k._with_unit(entry) == want
    assert k._with_unit(entry=entry) == want


# The label's unit follows a number (sign, digits, commas, point; a negative in parentheses; a range
# of two), notes after it included, never a value that says more: it gives its own unit or none.
@pytest.mark.parametrize("label, bare, worded", [
    ("사채의 권면 총액 (원)", "-1,234.5", "300억원"),
    ("전환가액 (원/주)", "１２,０００", "12,345원"),
    ("최저 조정가액 (원)", "8,642", "발행당시 전환가액의 70%"),
    ("금액 (백만원)", "(1,000)", "1,000 2,000"),
    ("비율 (%)", "+0.5", "70 %"),
    ("금액 (원)", "△500", "2023-06-30"),
    ("금액 (원)", "\u22121", "해당사항 없음"),
    ("사채의 권면총액 (원)", "30,000,000,000 (주1)", "30,000,000,000 (주1) 예정"),
    ("사채의 권면총액 (원)", "30,000,000,000*", "30,000,000,000 *참조"),
    ("사채의 권면총액 (원)", "1,000 ~ 2,000", "1,000 ~ 2,000원"),
    ("사채의 권면총액 (원)", "1,000～2,000 (주 1,2)", "1,000 ~"),
    ("사채의 권면총액 (원)", "30,000,000,000(주1)(주2)", "(주1) 30,000,000,000"),
    ("발행주식수 (주)", "1,000 [*2]", "1,000 (주)"),
    ("금액 (원)", "(1,000) ※1", "1,000 (억원)"),
    ("금액 (원)", "5,000 (1)", "5,000 (123)"),
])
def test_unit_follows_a_number_only(label, bare, worded):
    unit = k._unit_of(label)
    assert k._with_unit(E(bare, label)) == f"{bare} ({unit})"
    assert k._with_unit(E(worded, label)) == worded


@pytest.mark.parametrize("text, want", [
    ("", "(원문 빈칸)"),
    ("-", "-"),
    (None, "(원문 빈칸)"),
    ("사채권자의 조기상환청구권(Put Option)", "콜옵션 언급 없음 · 풋옵션(조기상환청구권) 언급 있음"),
    ("발행회사는 Call Option을 가진다", "콜옵션(매도청구권) 언급 있음 · 풋옵션 언급 없음"),
    ("조기상환", "콜옵션 언급 없음 · 풋옵션 언급 없음"),
    ("발행회사의조기상환", "콜옵션 언급 없음 · 풋옵션 언급 없음"),
    ("발행회사의\n   조기상환 및 PUT\tOPTION", "콜옵션(매도청구권) 언급 있음 · 풋옵션(조기상환청구권) 언급 있음"),
    ("콜옵션 없음", "콜옵션(매도청구권) 언급 있음 · 풋옵션 언급 없음"),
    ("조기상환청구권(PUT", "콜옵션 언급 없음 · 풋옵션(조기상환청구권) 언급 있음"),
])
def test_option_summary(text, want):
    assert k._option_summary(text) == want


def test_display_constants():
    assert k._VALUE_MAX_CHARS == 160
    assert k._CALL_WORDS == ("매도청구권", "call option", "콜옵션", "발행회사의 조기상환")
    assert k._PUT_WORDS == ("put option", "풋옵션", "사채권자의 조기상환", "조기상환청구권(put")
    assert (k._PARTY_MAX_NAMES, k._PARTY_NAME_MAX_CHARS, k._GENERIC_MAX_ROWS) == (5, 40, 30)
    assert k._UNIT_RE.pattern == r"\(\s*(원/주|원|주|%|명|백만원|천원|억원|USD|달러)\s*\)"
    assert k._NUMBERING_RE.pattern == r"^(?:\d+(?:-\d+)?\.|[가-하]\.|\(\d+\)|-|※)\s*"
