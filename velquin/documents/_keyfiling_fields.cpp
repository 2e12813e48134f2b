// Field tables of the material-matters reports: the specs of each report
// kind's summary rows (_CB, _BW, ... as module constants), the report kinds in
// their order of trial, and the keyword tables of the kinds and long reports.
#include "velquin/documents/_keyfiling.hpp"

#include <algorithm>
#include <optional>

namespace velquin::keyfiling {

namespace {

using Words = std::vector<std::string>;

// The fields of one F record (its defaults as the record's own).
struct SpecDef {
    std::string name;
    Words include = {};
    Words exclude = {};
    std::vector<Words> alts = {};
    const char* kind = "value";
    Words end = {};
    bool optional = false;
    Words matrix = {};
    Words parties = {};
};

// Sizes the tuple to the word count first and fills each slot with the converted word, so an empty
// list gives an empty tuple rather than None.
py::tuple str_tuple(const Words& words) {
    py::tuple t(words.size());
    for (size_t i = 0; i < words.size(); ++i) t[i] = S(words[i]);
    return t;
}

// Passes every SpecDef field to F: name and include by position, the rest by keyword. alts becomes
// a tuple of tuples, one inner tuple per alternative word list, so the F always receives the
// values set here, empty ones included.
py::object make_f(const SpecDef& d) {
    py::tuple alts(d.alts.size());
    for (size_t i = 0; i < d.alts.size(); ++i) alts[i] = str_tuple(d.alts[i]);
    return state().F(S(d.name), str_tuple(d.include), py::arg("exclude") = str_tuple(d.exclude),
                     py::arg("alts") = alts, py::arg("kind") = S(d.kind),
                     py::arg("end") = str_tuple(d.end), py::arg("optional") = d.optional,
                     py::arg("matrix") = str_tuple(d.matrix), py::arg("parties") = str_tuple(d.parties));
}

// A table: specs built from definitions, and building blocks spliced in.
struct Piece {
    std::optional<SpecDef> def;
    py::object block;  // an F or a tuple of F
    // Both constructors are implicit, so one brace list can mix SpecDef rows with Python objects
    // such as BOND, FUND or BOARD, as the tables below do.
    Piece(SpecDef d) : def(std::move(d)) {}
    Piece(py::object b) : block(std::move(b)) {}
};

// Keeps the order of the pieces. A definition becomes a new F; a tuple block is flattened one
// level, its members appended as they stand; any other block is appended whole. So the same F
// object can sit in several tables, while a SpecDef yields a fresh F per table.
py::tuple table(std::vector<Piece> pieces) {
    py::list out;
    for (auto& p : pieces) {
        if (p.def) {
            out.append(make_f(*p.def));
        } else if (PyTuple_Check(p.block.ptr())) {
            for (py::handle f : p.block) out.append(f);
        } else {
            out.append(p.block);
        }
    }
    return py::tuple(out);
}

// Rows that several tables ask alike; each table gets its own record of them.
// A price row: the price in won, not a decided, adjusted or floor price.
SpecDef price_row(const std::string& price) {
    // For example, price_row("교환가액") asks for "교환가액(원" and rejects rows that also hold 결정, 조정 or
    // 최저.
    return {.name = price, .include = {price + "(원"}, .exclude = {"결정", "조정", "최저"}};
}
// A period row: its start, and its end read from the entry of the same words.
SpecDef period_row(const std::string& name, const std::string& words) {
    // The start row and its end share the same words and differ only in 시작일 / 종료일. For example,
    // period_row("해지 전 계약기간", "해지전계약기간") keeps the spaced name while matching the unspaced words.
    return {.name = name, .include = {words, "시작일"}, .kind = "period", .end = {words, "종료일"}};
}
const SpecDef kRefixFloor{.name = "리픽싱 최저 조정가액", .include = {"최저조정가액(원"}, .kind = "refix"};
const SpecDef kRefixBasis{.name = "리픽싱 최저 조정가액 근거", .include = {"최저조정가액근거"}, .optional = true};
const SpecDef kOptions{.name = "옵션(콜·풋)", .include = {"옵션에관한사항"}, .kind = "option"};
const SpecDef kPaymentDate{.name = "납입일", .include = {"납입일"}};
const SpecDef kBondHolders{.name = "발행 대상자", .kind = "parties", .parties = {"대상자명", "총액"}};
const SpecDef kMeetingDate{.name = "주주총회예정일자", .include = {"주주총회예정일"}};
const SpecDef kAppraisalPrice{.name = "주식매수청구권 매수예정가격", .include = {"매수예정가격"}};

// The convertible (전환) and the warrant (행사) bond tables ask the same things
// in the words of their right; the warrant table also asks whether the
// warrant detaches from the bond.
struct LinkedBond {
    std::string right;
    // Both pointers hold string literals passed at the two call sites below, so they outlive the
    // table build.
    const char* shares;  // the row of the shares the right issues
    const char* period;  // the period the right is exercised in
    bool detachable;
};

// Row order is the bond rows, then the price row, the optional detach row, the share, ratio,
// period, refix, option and payment rows, then the board date, the matrix subtotals, the share
// total, its ratio and the bond holders.
py::tuple linked_bond_table(const LinkedBond& b, const py::object& bond, const py::object& board) {
    // bond is a tuple of F, so table() splices its members in ahead of the price row.
    std::vector<Piece> rows = {bond, price_row(b.right + "가액")};
    // Only the warrant call sets detachable, so only that table has this row, placed right after
    // the price row.
    if (b.detachable) rows.emplace_back(SpecDef{.name = "사채와 인수권 분리 여부", .include = {"분리여부"}});
    // The loop copies each SpecDef out of the initializer list, which is const, and then moves the
    // copy into a Piece.
    for (SpecDef d : {
             SpecDef{.name = b.shares, .include = {"발행할주식", "주식수"}, .exclude = {"비율", "대비"}},
             SpecDef{.name = b.right + " 주식의 주식총수 대비 비율", .include = {"발행할주식", "주식총수대비"}},
             period_row(b.period, b.period), kRefixFloor, kRefixBasis, kOptions, kPaymentDate})
        rows.emplace_back(std::move(d));
    rows.emplace_back(board);
    for (SpecDef d : {
             // The matrix rows have no include words; their three matrix words are passed instead,
             // under kind "matrix".
             SpecDef{.name = "미상환 사채 잔액 소계", .kind = "matrix", .matrix = {"잔액", "소계", "잔액"}},
             SpecDef{.name = "미상환 사채 " + b.right + "가능주식수 소계", .kind = "matrix",
                     .matrix = {"잔액", "소계", "가능주식수"}},
             SpecDef{.name = "기발행주식총수", .include = {"기발행주식총수(주"}},
             SpecDef{.name = "미상환+신규 " + b.right + "가능주식의 기발행주식총수 대비 비율",
                     .include = {"기발행주식총수대비"}},
             kBondHolders})
        rows.emplace_back(std::move(d));
    return table(std::move(rows));
}

}  // namespace

// FUND and BOARD are built once as F objects and shared by every table that lists them. SpecDef
// rows and the module constants are rebuilt as new F objects for each table.
void build_tables(py::module_& m) {
    auto& st = state();
    py::object FUND = make_f({.name = "자금조달 목적", .include = {"자금조달의목적"}, .kind = "group"});
    py::object BOARD = make_f({.name = "이사회결의일", .include = {"이사회결의일"}});
    // BOND is a tuple, so the CB, BW and EB tables each splice in these same eight F objects.
    py::tuple BOND = table({
        SpecDef{.name = "사채 회차", .include = {"사채의종류", "회차"}},
        SpecDef{.name = "사채 종류", .include = {"사채의종류", "종류"}, .exclude = {"회차"}},
        SpecDef{.name = "사채 총액(권면총액)", .include = {"사채의권면"}, .exclude = {"해외", "통화", "잔여"}},
        FUND,
        SpecDef{.name = "표면이자율", .include = {"표면이자율"}},
        SpecDef{.name = "만기이자율", .include = {"만기이자율"}},
        SpecDef{.name = "사채만기일", .include = {"사채만기일"}},
        SpecDef{.name = "사채발행방법", .include = {"사채발행방법"}},
    });
    py::tuple CB = linked_bond_table({"전환", "전환으로 발행할 주식수", "전환청구기간", false}, BOND, BOARD);
    py::tuple BW = linked_bond_table({"행사", "행사로 발행할 주식수", "권리행사기간", true}, BOND, BOARD);
    // Built directly rather than through linked_bond_table. It has no unrepaid-bond matrix rows,
    // no refix-basis row and no share-total rows, and its ratio row is optional.
    py::tuple EB = table({
        BOND,
        price_row("교환가액"),
        SpecDef{.name = "교환대상 주식", .include = {"교환대상", "종류"}},
        SpecDef{.name = "교환대상 주식수", .include = {"교환대상", "주식수"}, .exclude = {"비율", "대비"}},
        SpecDef{.name = "교환대상 주식의 주식총수 대비 비율", .include = {"교환대상", "주식총수대비"}, .optional = true},
        period_row("교환청구기간", "교환청구기간"),
        kRefixFloor,
        kOptions,
        kPaymentDate,
        BOARD,
        kBondHolders,
    });
    // The issue-price row passes two more word sets through alts (예정발행가액, 확정발행가액 with 보통주식). Its
    // exclude of 현물 is passed beside them.
    py::tuple RIGHTS = table({
        SpecDef{.name = "신주 수(보통주식)", .include = {"신주의종류와수", "보통주식"}},
        SpecDef{.name = "신주 수(기타주식)", .include = {"신주의종류와수", "기타주식"}, .optional = true},
        SpecDef{.name = "증자 전 발행주식총수(보통주식)", .include = {"증자전발행주식총수", "보통주식"}},
        SpecDef{.name = "증자 전 발행주식총수(기타주식)", .include = {"증자전발행주식총수", "기타주식"}, .optional = true},
        SpecDef{.name = "1주당 액면가액", .include = {"액면가액"}},
        SpecDef{.name = "증자방식", .include = {"증자방식"}},
        SpecDef{.name = "신주 발행가액(보통주식)", .include = {"발행가액", "보통주식"}, .exclude = {"현물"},
                .alts = {{"예정발행가액", "보통주식"}, {"확정발행가액", "보통주식"}}},
        SpecDef{.name = "기준주가(보통주식)", .include = {"기준주가", "보통주식"}, .exclude = {"산정"}},
        SpecDef{.name = "기준주가 대비 할인·할증률", .include = {"할인율또는할증"}, .exclude = {"근거"}},
        FUND,
        kPaymentDate,
        SpecDef{.name = "신주 상장 예정일", .include = {"상장예정일"}},
        BOARD,
        SpecDef{.name = "제3자배정 대상자", .kind = "parties", .parties = {"제3자배정대상자", "배정주식수"}},
    });
    py::tuple BONUS = table({
        SpecDef{.name = "신주 수(보통주식)", .include = {"신주의종류와수", "보통주식"}},
        SpecDef{.name = "신주 수(기타주식)", .include = {"신주의종류와수", "기타주식"}, .optional = true},
        SpecDef{.name = "증자 전 발행주식총수(보통주식)", .include = {"증자전발행주식총수", "보통주식"}},
        SpecDef{.name = "1주당 신주배정 주식수(보통주식)", .include = {"1주당신주배정", "보통주식"}},
        SpecDef{.name = "신주배정기준일", .include = {"신주배정기준일"}},
        SpecDef{.name = "신주 상장 예정일", .include = {"상장예정일"}},
        BOARD,
    });
    // HOLD is spliced into the buyback, disposal and both trust tables, which share its two F
    // objects.
    py::tuple HOLD = table({
        SpecDef{.name = "결정 전 자기주식(배당가능이익 내, 보통주식)", .include = {"보유현황", "배당가능", "보통주식"}},
        SpecDef{.name = "결정 전 자기주식 비율(배당가능이익 내, 보통주식)", .include = {"보유현황", "배당가능", "비율"},
                .exclude = {"기타주식"}},
    });
    py::tuple BUYBACK = table({
        SpecDef{.name = "취득예정주식(보통주식)", .include = {"취득예정주식", "보통주식"}},
        SpecDef{.name = "취득예정주식(기타주식)", .include = {"취득예정주식", "기타주식"}, .optional = true},
        SpecDef{.name = "취득예정금액(보통주식)", .include = {"취득예정금액", "보통주식"}},
        period_row("취득예상기간", "취득예상기간"),
        period_row("보유예상기간", "보유예상기간"),
        SpecDef{.name = "취득목적", .include = {"취득목적"}},
        SpecDef{.name = "취득방법", .include = {"취득방법"}},
        SpecDef{.name = "위탁투자중개업자", .include = {"위탁투자중개업자"}},
        HOLD,
        SpecDef{.name = "취득결정일", .include = {"취득결정일"}},
    });
    py::tuple DISPOSAL = table({
        SpecDef{.name = "처분예정주식(보통주식)", .include = {"처분예정주식", "보통주식"}},
        SpecDef{.name = "처분 대상 주식가격(보통주식)", .include = {"처분대상주식가격", "보통주식"}},
        SpecDef{.name = "처분예정금액(보통주식)", .include = {"처분예정금액", "보통주식"}},
        period_row("처분예정기간", "처분예정기간"),
        SpecDef{.name = "처분목적", .include = {"처분목적"}},
        SpecDef{.name = "처분방법", .include = {"처분방법"}, .kind = "group"},
        SpecDef{.name = "처분상대방", .include = {"처분상대방"}},
        SpecDef{.name = "위탁투자중개업자", .include = {"위탁투자중개업자"}},
        HOLD,
        SpecDef{.name = "처분결정일", .include = {"처분결정일"}},
    });
    py::tuple TRUST_SIGN = table({
        SpecDef{.name = "계약금액", .include = {"계약금액"}},
        period_row("계약기간", "계약기간"),
        SpecDef{.name = "계약목적", .include = {"계약목적"}},
        SpecDef{.name = "계약체결기관", .include = {"계약체결기관"}},
        SpecDef{.name = "계약체결 예정일자", .include = {"계약체결예정일"}},
        HOLD,
        SpecDef{.name = "취득예정주식(보통주식)", .include = {"취득예정주식", "보통주식"}, .optional = true},
        BOARD,
    });
    py::tuple TRUST_CANCEL = table({
        SpecDef{.name = "계약금액(해지 전)", .include = {"계약금액", "해지전"}},
        SpecDef{.name = "계약금액(해지 후)", .include = {"계약금액", "해지후"}},
        period_row("해지 전 계약기간", "해지전계약기간"),
        SpecDef{.name = "해지목적", .include = {"해지목적"}},
        SpecDef{.name = "해지기관", .include = {"해지기관"}},
        SpecDef{.name = "해지예정일자", .include = {"해지예정일"}},
        SpecDef{.name = "해지예정주식(보통주식)", .include = {"해지예정주식", "보통주식"}},
        HOLD,
        BOARD,
    });
    py::tuple MERGER = table({
        SpecDef{.name = "합병방법", .include = {"합병방법"}},
        SpecDef{.name = "합병형태", .include = {"합병형태"}},
        SpecDef{.name = "합병목적", .include = {"합병목적"}},
        SpecDef{.name = "합병비율", .include = {"합병비율"}, .exclude = {"산출", "근거", "배수"}},
        SpecDef{.name = "합병상대회사", .include = {"합병상대회사", "회사명"}},
        SpecDef{.name = "합병상대회사와의 관계", .include = {"합병상대회사", "회사와의관계"}},
        SpecDef{.name = "합병신주(보통주식)", .include = {"합병신주", "보통주식"}},
        SpecDef{.name = "외부평가 여부", .include = {"외부평가여부"}},
        SpecDef{.name = "합병계약일", .include = {"합병계약일"}},
        kMeetingDate,
        kAppraisalPrice,
        SpecDef{.name = "합병기일", .include = {"합병기일"}},
        BOARD,
    });
    // The board-date row here is a fresh SpecDef rather than BOARD, so this table holds its own F
    // for it.
    py::tuple SPLIT = table({
        SpecDef{.name = "분할방법", .include = {"분할방법"}},
        SpecDef{.name = "분할비율", .include = {"분할비율"}},
        SpecDef{.name = "분할 후 존속회사", .include = {"분할후존속회사", "회사명"}},
        SpecDef{.name = "분할설립회사", .include = {"분할설립회사", "회사명"}},
        SpecDef{.name = "분할설립회사 주요사업", .include = {"분할설립회사", "주요사업"}},
        kMeetingDate,
        kAppraisalPrice,
        SpecDef{.name = "분할기일", .include = {"분할기일"}},
        SpecDef{.name = "이사회결의일", .include = {"이사회결의일"}},
    });
    // The tuples are exposed as private module attributes. A table holding BOND or HOLD contains
    // their members, not the tuples themselves.
    m.attr("_FUND_PURPOSE") = FUND;
    m.attr("_BOARD_DATE") = BOARD;
    m.attr("_BOND_COMMON") = BOND;
    m.attr("_CB") = CB;
    m.attr("_BW") = BW;
    m.attr("_EB") = EB;
    m.attr("_RIGHTS") = RIGHTS;
    m.attr("_BONUS") = BONUS;
    m.attr("_TREASURY_HOLDING") = HOLD;
    m.attr("_BUYBACK") = BUYBACK;
    m.attr("_DISPOSAL") = DISPOSAL;
    m.attr("_TRUST_SIGN") = TRUST_SIGN;
    m.attr("_TRUST_CANCEL") = TRUST_CANCEL;
    m.attr("_MERGER") = MERGER;
    m.attr("_SPLIT") = SPLIT;

    // Report kinds: the first row whose words fit wins.
    py::tuple self_avoid = py::make_tuple(S("자기"));
    // One shared empty str object stands in for every kind that has no label.
    py::object none_label = S("");
    struct KindDef {
        Words need;
        bool avoid_self;
        const char* label;
        py::object fields;
    };
    // Order decides the match. The combined 유무상증자결정 row comes before the two single increase rows,
    // and 회사분할합병결정 before merger and split. Both have empty labels and empty field tables. The two
    // trust rows precede 자기주식취득결정.
    std::vector<KindDef> defs = {
        {{"전환사채권발행결정"}, true, "전환사채 발행결정", CB},
        {{"신주인수권부사채", "발행결정"}, true, "신주인수권부사채 발행결정", BW},
        {{"교환사채권발행결정"}, true, "교환사채 발행결정", EB},
        {{"유무상증자결정"}, false, "", st.empty_tuple},
        {{"유상증자결정"}, false, "유상증자 결정", RIGHTS},
        {{"무상증자결정"}, false, "무상증자 결정", BONUS},
        {{"자기주식취득신탁계약해지"}, false, "자기주식 취득 신탁계약 해지", TRUST_CANCEL},
        {{"자기주식취득신탁계약체결"}, false, "자기주식 취득 신탁계약 체결", TRUST_SIGN},
        {{"자기주식취득결정"}, false, "자기주식 취득 결정", BUYBACK},
        {{"자기주식처분결정"}, false, "자기주식 처분 결정", DISPOSAL},
        {{"회사분할합병결정"}, false, "", st.empty_tuple},
        {{"회사합병결정"}, false, "회사합병 결정", MERGER},
        {{"회사분할결정"}, false, "회사분할 결정", SPLIT},
    };
    py::list kinds;
    // Each kind is recorded twice in the same order, as a C++ KindRow in st.kind_rows and as a
    // Python tuple in _KINDS, so index i names the same kind in both.
    for (const auto& d : defs) {
        KindRow row;
        for (auto w : d.need) row.need.emplace_back(w);
        // Only the three bond kinds get the avoid word 자기; the Python tuple gets the shared
        // self_avoid for them and the empty tuple otherwise.
        if (d.avoid_self) row.avoid.emplace_back("자기");
        // An empty C literal, tested by its first char, maps to the shared none_label. Any other
        // label is converted anew.
        row.label = *d.label ? py::object(S(d.label)) : none_label;
        row.fields = d.fields;
        kinds.append(py::make_tuple(str_tuple(d.need), d.avoid_self ? py::object(self_avoid) : st.empty_tuple,
                                    row.label, row.fields));
        st.kind_rows.push_back(std::move(row));
    }
    st.kinds = py::tuple(kinds);
    m.attr("_KINDS") = st.kinds;

    // Keys are the labels used in defs above. The two unlabelled kinds have no entry, and the
    // fallback tuple is stored separately as default_kind_keywords.
    py::dict kk;
    // Each call stores the words as a tuple of str under a str key, overwriting any earlier value
    // for that key.
    auto put = [&](py::dict& d, const char* k, const Words& v) { d[S(k)] = str_tuple(v); };
    put(kk, "전환사채 발행결정", {"매도청구권", "전환가액의 조정", "조기상환", "기타 투자판단"});
    put(kk, "신주인수권부사채 발행결정", {"매도청구권", "행사가액 조정", "조기상환", "기타 투자판단"});
    put(kk, "교환사채 발행결정", {"교환가액 조정", "조기상환", "기타 투자판단"});
    put(kk, "유상증자 결정", {"제3자배정", "자금의 사용목적", "기타 투자판단"});
    put(kk, "무상증자 결정", {"기타 투자판단", "재원"});
    put(kk, "자기주식 취득 결정", {"취득금액 한도", "기타 투자판단"});
    put(kk, "자기주식 처분 결정", {"처분상대방", "기타 투자판단"});
    put(kk, "자기주식 취득 신탁계약 체결", {"취득금액 한도", "기타 투자판단"});
    put(kk, "자기주식 취득 신탁계약 해지", {"해지목적", "기타 투자판단"});
    put(kk, "회사합병 결정", {"합병비율 산출근거", "주식매수청구권", "기타 투자판단"});
    put(kk, "회사분할 결정", {"분할로 이전할 사업", "주식매수청구권", "기타 투자판단"});
    st.kind_keywords = kk;
    st.default_kind_keywords = str_tuple({"기타 투자판단"});
    m.attr("KIND_KEYWORDS") = kk;
    m.attr("_DEFAULT_KIND_KEYWORDS") = st.default_kind_keywords;

    // _LONG_KINDS keeps this listed order. Only st.long_kinds is reordered below.
    Words long_kinds = {
        "사업보고서", "반기보고서", "분기보고서", "감사보고서", "연결감사보고서", "증권신고서", "투자설명서",
        "일괄신고서", "합병등종료보고서", "증권발행실적보고서", "기업지배구조보고서", "지속가능경영보고서",
        "공개매수신고서", "검토보고서"};
    py::tuple lk = str_tuple(long_kinds);
    m.attr("_LONG_KINDS") = lk;
    // Pairs each C++ name with the str object at the same index of lk, so both sides use one
    // Python object per kind.
    for (size_t i = 0; i < long_kinds.size(); ++i) st.long_kinds.emplace_back(long_kinds[i], lk[i]);
    // Longest name first by code points, so 연결감사보고서 (7) precedes 감사보고서 (5) and 검토보고서 (5). Equal
    // lengths keep their listed order because the sort is stable.
    std::stable_sort(st.long_kinds.begin(), st.long_kinds.end(), [](const auto& a, const auto& b) {
        return text::cp_len(a.first) > text::cp_len(b.first);
    });
    // Not every long kind has keywords: 합병등종료보고서, 증권발행실적보고서, 기업지배구조보고서 and 지속가능경영보고서 have no entry
    // here.
    py::dict lkk;
    put(lkk, "사업보고서", {"주요 제품", "수주", "배당", "최대주주", "연구개발"});
    put(lkk, "반기보고서", {"주요 제품", "수주", "최대주주", "매출"});
    put(lkk, "분기보고서", {"주요 제품", "수주", "최대주주", "매출"});
    put(lkk, "감사보고서", {"감사의견", "핵심감사사항", "계속기업", "특수관계자"});
    put(lkk, "연결감사보고서", {"감사의견", "핵심감사사항", "계속기업", "종속기업"});
    put(lkk, "검토보고서", {"검토의견", "계속기업"});
    put(lkk, "증권신고서", {"모집 또는 매출", "자금의 사용목적", "투자위험요소", "인수인"});
    put(lkk, "투자설명서", {"모집 또는 매출", "자금의 사용목적", "투자위험요소"});
    put(lkk, "일괄신고서", {"모집 또는 매출", "자금의 사용목적"});
    put(lkk, "공개매수신고서", {"공개매수가격", "공개매수기간", "공개매수자"});
    st.long_kind_keywords = lkk;
    // The long-report fallback words are stored in state and exposed under _DEFAULT_LONG_KEYWORDS,
    // apart from the per-kind dict.
    st.default_long_keywords = str_tuple({"주요 제품", "배당", "최대주주"});
    m.attr("LONG_KIND_KEYWORDS") = lkk;
    m.attr("_DEFAULT_LONG_KEYWORDS") = st.default_long_keywords;
}

}  // namespace velquin::keyfiling
