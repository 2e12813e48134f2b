// _holdermotive: change reasons of executive and major-holder ownership reports.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velquin/core/budget.hpp"
#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/documents/document_input.hpp"
#include "velquin/documents/table_rules.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

constexpr const char* kStatusOk = "ok";
constexpr const char* kStatusNoTable = "no_table";
constexpr const char* kStatusNoLines = "no_lines";
constexpr const char* kUnknown = "확인 필요";
constexpr const char* kNoPrice = "없음";
constexpr int kDetailLinesMax = 5;
constexpr const char* kDateTextPattern = "(\\d{4})\\s*년\\s*(\\d{1,2})\\s*월\\s*(\\d{1,2})\\s*일";
constexpr const char* kPlainNumberPattern = "[\\d,]+";

// The label of a total row (`_TOTAL_LABEL_RE`), read on the cell's text
// with white space left out but where it parts two letters (see label_text):
// footnote marks; the total's word, after words that qualify it or not,
// inside one pair of brackets or not; then, in any order, notes, marks, note
// numbers, counts of cases and words after a dash; last a colon.
//   "합계", "소 계", "※합계", "[합계]", "〈합계〉", "보통주 소계", "(변동 합계)", "Total",
//   "보통주 계", "합계(A)+(B)", "합계 주1)", "합계 주)", "합계 2건", "소계 - 보통주", "*합계* 주1):"
// Reasons that begin alike ("계약해지", "합계약정", "소계약 체결", "계열사 간
// 거래"), reasons that end in 계 written letter by letter ("승 계", "지위 승 계",
// "[특 수 관 계]"), reasons in brackets ("[장내매수]", "(합병)", "신규상장(계열사)")
// or after a mark ("※ 장내매수"), text after a colon ("합계: 장내매수"), a number
// that is no note's or count's ("합계1주", "합계 1,000"), a note number before
// the word ("1) 합계") and a date never match.
namespace total_label {
// The word: 소계, 총계, 합계, 총합계, 누계; the Hanja 計, 小計, 合計; Total,
// Subtotal, Sub-total (capitalised, or all in lower or upper case). 계 alone
// is the word of a label that it begins, or it follows kBeforeLone.
constexpr std::string_view kWord =
    "(?:(?:총 ?(?:합 ?)?|[합소누] ?)계|(?:[合小] ?)?計|(?:[Ss]ub ?-?)?[Tt]otal|(?:SUB ?-?)?TOTAL)";
// Words before it, letters each, that say what it adds up ("보통주 소계", "변동 합계").
constexpr std::string_view kQualifiers = "(?:[^\\W\\d_]+ )*";
// The word before a 계 that stands alone after a blank: a word of two letters
// or more ("보통주 계", "장내매수 계"), or the 주 (주 식) that ends a class of
// shares written letter by letter ("보 통 주 계"). Any other single letter
// there may be a syllable of a word written letter by letter that 계 ends, a
// change's reason ("승 계", "상 계", "지위 승 계", "특 수 관 계", "인 계"), or of
// a total's words written so ("매 수 계", "장 내 매 수 계", "취 득 계"): such a
// label (`_LONE_GYE_LABEL_RE`, kAnyBeforeLone) is a total's only where the
// row's figures say so (see LineReader::total_by_figures).
constexpr std::string_view kBeforeLone = "(?:[^\\W\\d_]{2,}|주(?: 식)?)";
constexpr std::string_view kAnyBeforeLone = "[^\\W\\d_]+";
// The words that a lone 계 closes as a change's reason, whole: the label, its
// letters read together, is one of them ("승 계", "지 위 승 계", "채무 상 계",
// "[승 계]", "인 계 (신탁 계좌 이전)": the grammar sets aside brackets, notes,
// counts, classes after a dash and a colon as for a total's label). A word
// that only ends like one may name a total of a kind of holder or of a share issue
// ("본 인 계", "법 인 계", "무 상 계": kTotalWords), or be a reason's word after
// another ("합 병 승 계"): an ending alone tells neither.
constexpr std::string_view kReasonWords[] = {"승계",     "상계",     "인계",     "관계",
                                             "지위승계", "포괄승계", "포괄적지위승계", "권리승계",
                                             "주식승계", "채무상계", "채권상계", "특수관계"};
// The words that a lone 계 closes as a total's, whole, in the same way: of a
// kind of change ("매 수 계", "장 내 매 도 계", "취 득 계"), of a day or a
// month ("일 계", "월 계", "누 적 계"), of a kind of holder or of a share issue ("본 인
// 계", "특 수 관 계 인 계", "무 상 계"). Words that are neither these nor a
// reason's (a reason's word that 계 closes after a word before it: "합 병 승
// 계", "대 여 금 상 계"; or words of any other kind) are read as tables were
// read before a lone 계's words were told apart: by their layout and by the
// sum of the lines since the last total.
constexpr std::string_view kTotalWords[] = {
    "매수계",   "매도계",   "취득계",     "처분계",   "장내매수계", "장내매도계", "장외매수계", "장외매도계",
    "증여계",   "상속계",   "변동계",     "순증감계", "일계",       "월계",       "누적계",     "본인계",
    "법인계",   "개인계",   "기관계",     "특수관계인계", "관계인계", "상속인계",   "취득인계",   "양수인계",
    "무상계",   "유상계"};
// The pairs of brackets the label may stand in.
constexpr std::pair<std::string_view, std::string_view> kBrackets[] = {
    {"\\(", "\\)"}, {"（", "）"}, {"\\[", "\\]"}, {"［", "］"}, {"【", "】"}, {"〈", "〉"},
    {"《", "》"},   {"「", "」"}, {"『", "』"},   {"<", ">"},   {"＜", "＞"}};
// A footnote mark.
constexpr std::string_view kMark = "[*＊※]";
// A note: an ASCII or full-width parenthesis or square bracket closed by its
// own kind, holding no bracket of these kinds. Notes may be joined by "+".
constexpr std::string_view kNote =
    "(?:\\([^()（）\\[\\]［］]*\\)|（[^()（）\\[\\]［］]*）|\\[[^()（）\\[\\]［］]*\\]|［[^()（）\\[\\]［］]*］)";
// A note number ("1)", "주1)", "주)"; "합계 주1)" keeps the blank between two
// words); a count of cases ("2건"); after a dash, the classes of shares it
// adds up, words ending in 주 or 주식 ("- 보통주", "－ 보통주 우선주식"). A class
// is more than "주", so that "- 보통주 주1)" reads one way only: a text of
// such pieces over and over is told in steps that grow with its length, not
// with the ways of reading it.
constexpr std::string_view kNoteNumber = "(?: ?주\\d*|\\d+)[)）]";
constexpr std::string_view kCount = "\\d[\\d,]*건";
constexpr std::string_view kDashed = "[-‐–—－][^\\W\\d_]+주식?(?: [^\\W\\d_]+주식?)*";

// The label grammar around `label`, the words of the label itself.
std::string grammar(const std::string& label) {
    auto s = [](std::string_view v) { return std::string(v); };
    std::string bracketed = "(?:" + label;
    for (auto [open, close] : kBrackets) bracketed += "|" + s(open) + label + s(close);
    bracketed += ")";
    std::string notes = s(kNote) + "(?:\\+" + s(kNote) + ")*";
    std::string tail = "(?:" + notes + "|" + s(kMark) + "|" + s(kNoteNumber) + "|" + s(kCount) + "|" + s(kDashed) + ")*";
    return s(kMark) + "*" + bracketed + tail + "[:：]?";
}

// The label grammar with `before_lone` as the word before a lone 계:
// kBeforeLone gives `_TOTAL_LABEL_RE`, kAnyBeforeLone `_LONE_GYE_LABEL_RE`.
std::string pattern(std::string_view before_lone = kBeforeLone) {
    return grammar("(?:" + std::string(kQualifiers) + "(?:" + std::string(kWord) + "|" + std::string(before_lone) +
                   " 계)|계)");
}

// The lone-계 labels of `list` (kReasonWords, kTotalWords), their letters
// apart or not.
template <size_t N>
std::string words_pattern(const std::string_view (&list)[N]) {
    std::string words;
    for (std::string_view w : list) {
        if (!words.empty()) words += "|";
        for (size_t i = 0; i < w.size();) {
            size_t from = i;
            text::next_cp(w, i);
            if (from > 0) words += " ?";
            words.append(w.substr(from, i - from));
        }
    }
    return grammar("(?:" + words + ")");
}
}  // namespace total_label

// ---------------------------------------------------------------------------
// Cell values
// ---------------------------------------------------------------------------

// The work of one reading, in steps: a node that the walk passes, a byte of
// text gathered from the cells of rows, a byte of a cell's text built for a
// line. The walk passes each node once and gathers each byte of text once, so
// a real report takes a few steps per input byte; only cells that hold rows
// whose cells are read again (texts that grow with the square of the input)
// take more, and such a document runs out of steps and counts as unreadable.
// What runs out is known from the lengths of the texts before any of them is
// built, so reaching that verdict costs a step per byte of text, not a walk.
uint64_t work_budget(size_t input_size) { return uint64_t(8) * input_size + (uint64_t(1) << 20); }

// The module's patterns: Python sees the host's re.Pattern of each; the
// readers match with its PCRE2 twin (GIL-free, any number of threads).
struct State {
    // `_DATE_TEXT_RE`, `_PLAIN_NUMBER_RE`, `_TOTAL_LABEL_RE`, `_LONE_GYE_LABEL_RE`, and
    // the lone-계 labels of reasons and of totals (no attribute)
    re::Twins patterns;
    const re::Regex& date_text() const { return patterns[0]; }
    const re::Regex& plain_number() const { return patterns[1]; }
    const re::Regex& total_label() const { return patterns[2]; }
    const re::Regex& lone_gye_label() const { return patterns[3]; }
    const re::Regex& reason_gye_label() const { return patterns[4]; }
    const re::Regex& total_gye_label() const { return patterns[5]; }
};
ModuleState<State> state;

// The first match of `_DATE_TEXT_RE`: (year as written, month, day).
struct DateMatch {
    std::string year;
    long month = 0, day = 0;
};

// (The twins hand a text holding lone surrogates to the host's own pattern.)
// The month and day are int() of one or two decimal digits.
std::optional<DateMatch> date_text_search(const re::Regex& date_text, std::string_view s) {
    auto m = date_text.search(s);
    if (!m) return std::nullopt;
    return DateMatch{m->str(1), num::parse_int(m->group(2)).value_or(0), num::parse_int(m->group(3)).value_or(0)};
}

std::string two_digits(long v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// `_date`
std::optional<std::string> change_date(const re::Regex& date_text, const std::optional<std::string>& cell_text,
                                       const std::optional<std::string>& cell_value) {
    std::string v = cell_value ? std::string(text::strip(*cell_value)) : std::string();
    if (text::cp_len(v) == 8 && text::all_digit(v)) {
        return text::slice(v, 0, 4) + "-" + text::slice(v, 4, 6) + "-" + text::slice(v, 6, 8);
    }
    auto m = date_text_search(date_text, cell_text ? *cell_text : std::string());
    if (!m) return std::nullopt;
    return m->year + "-" + two_digits(m->month) + "-" + two_digits(m->day);
}

// `_price`
std::optional<std::string> change_price(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string squeezed;
    for (auto part : text::split_ws(*raw)) squeezed.append(part);
    if (squeezed.empty() || squeezed == "-" || squeezed == "()" || squeezed == "(-)") return std::string(kNoPrice);
    std::string s = text::collapse_ws(*raw);
    s = text::replace_all(s, "( ", "(");
    s = text::replace_all(s, " )", ")");
    return s;
}

// ---------------------------------------------------------------------------
// Reading a document
// ---------------------------------------------------------------------------

bool named(const xml::Node* n, const char* name) {
    return xml::is_element(n) && !n->ns && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

bool is_change_group(const xml::Node* n) {
    if (!named(n, "TABLE-GROUP")) return false;
    auto aclass = xml::attr(n, "ACLASS");
    return aclass && *aclass == "RPT_RSN";
}

// The field codes of a row's slots: those a line is made of (the first
// kLineFields), then the holdings before and after the change, which tell a
// change from a total (see LineReader::holdings_say_change), and the change
// that the form's total row writes under its total code (see
// LineReader::later_total).
enum Field { kReason, kDate, kKind, kChange, kPrice, kRemark, kBefore, kAfter, kChangeSum, kFields };
constexpr int kLineFields = kBefore;
constexpr const char* kFieldCodes[kFields] = {"RPT_RSN", "MDF_DM",      "STR_KND",     "MDF_STK_CNT", "ACI_AMT2",
                                              "RMK",     "BFR_STK_CNT", "AFR_STK_CNT", "MDF_STK_SUM"};

// A text of a line, as its index in the reading's pool of texts, or kNone
// (None; for the note, the empty text). A text that a merged cell gives to
// many rows is made once and shared by their lines.
using PoolIndex = int64_t;
constexpr PoolIndex kNone = -1;

// What a field cell gives a line: `text` is the value of the line's key of
// that field (the reason, the date, the class, ...); `code` is the reason's
// code, for the reason cell only.
struct Value {
    bool present = false;
    PoolIndex text = kNone;
    PoolIndex code = kNone;
};

struct Line {
    PoolIndex reason, reason_code, date, kind, change, price, note;
};

enum class Reading { NoGroup, Read, Unreadable };

// Where the text of a cell lies in the texts gathered from open cells.
struct Span {
    size_t begin = 0, end = 0;
};

// A field cell of a row that is read (the first of its code; its key is
// `AUNIT`, else `ACODE`), and where its text lies.
struct RowCell {
    const xml::Node* node;
    Span text;
    int slot;
    bool filled = false;  // it holds more than white space
};

// A row below a change-reason group, until the rows around it are done: its
// cells (`count` of them from `cells_begin` in the reading's cells), its
// table and its place among that table's rows, and its label cell: the first
// of its own cells (child elements) that holds text, whatever its code. Cells
// before it hold white space at most, so the walk gathers each of them as a
// read cell until one holds text; `label.begin` is where the cell being
// tried began.
struct Row {
    const xml::Node* tr = nullptr;
    size_t table = 0;
    uint64_t index = 0;
    size_t cells_begin = 0;
    int8_t count = 0;
    bool labelled = false;  // `label` is the label cell's text
    bool sum = false;       // a cell's code ends in "_SUM"
    Span label;
    const xml::Node* label_cell = nullptr;
};

// The rows of one table as a reader sees them: the TRs whose nearest
// enclosing TABLE or change-reason group is the same element. A field cell
// whose ROWSPAN reaches later rows of its table gives its field to those rows
// that have no cell of that code themselves: DART's editor merges the reason
// (and date) cell of consecutive changes so. One carry per code, the latest
// merged cell's; a table has its carries once it has a merged cell.
struct Carry {
    uint64_t until = 0;  // the first row index past the merged cell
    Value value;
};
using Carries = std::array<Carry, kLineFields>;
// Changes of one kind added up: how many, their sum, and the date of the
// last of them (see LineReader::date_key).
struct Tally {
    uint64_t lines = 0;
    int64_t sum = 0;
    std::string last_date;
};
// What the change lines of a table since its last total of any kind add up
// to: how many they are, the sum of their changes read as share counts
// (`summable` while each of them reads as one and the sum fits), whether one
// of them is written with ▼, Δ or ∆, and whether one has a date or a class of
// shares.
struct Recent {
    uint64_t lines = 0;
    int64_t sum = 0;
    bool summable = true;
    bool marked = false;  // one of them is written with ▼, Δ or ∆ (see share_count)
    bool dated = false;
};
// What the change lines of a table since its last total of all of them add
// up to: how many they are, the sum of their changes read as share counts,
// and of each kind apart (the changes above zero, those below it; `summable`
// stays true while each of them reads as one and the sums fit), whether one
// of them has a date or a class of shares, whether one has no holdings of its
// own, and the date of the last of them (`last_read`: read as a day). A total
// of one kind ends only its kind's sum, and the lines since the last total of
// any kind (`recent`).
struct Since {
    uint64_t lines = 0;
    int64_t sum = 0;
    Tally buys, sales;
    bool summable = true;
    bool dated = false;
    bool unheld = false;
    std::string last_date;  // see LineReader::date_key
    bool last_read = false;
    Recent recent;
    // The class of shares of the lines, while they share one (`one_class`).
    std::string cls;
    bool one_class = true;
};
// A class of shares is a few words: a class named by a longer text is not
// kept (see Table::classes).
constexpr size_t kClassMax = 256;
// What the lines of one class of shares in a table tell: the holding they
// left it at (`held`, where `known`); the net of their changes since the
// table's last total (`net`, for the table's `epoch` of that total, while
// each of them reads as a count and the sum fits: `summable`); and its
// purchases and its sales since the last total of their kind (for the
// table's `buys_epoch` and `sales_epoch`).
struct ClassLines {
    bool known = false;
    int64_t held = 0;
    uint64_t epoch = 0;
    int64_t net = 0;
    bool summable = true;
    Tally buys, sales;
    uint64_t buys_epoch = 0, sales_epoch = 0;
};
// What the rows of a table tell of the totals it writes below a row, by row
// index, made once for the table when first asked (see
// LineReader::later_total): the first row at or below each that is a
// total by its words or its code (the table's count of rows where none);
// the changes of the rows above each added up, where they read as counts (a
// row without a change, or labelled with a lone 계's total words, adds
// nothing), and how many rows above each write a change that reads as none;
// each row's figure, its change's count (under MDF_STK_CNT, else
// MDF_STK_SUM).
struct Ahead {
    bool made = false;
    std::vector<uint64_t> next_total;
    std::vector<__int128> sums;
    std::vector<uint64_t> unread;
    std::vector<std::optional<int64_t>> figure;
};
struct Table {
    const xml::Node* node = nullptr;  // the TABLE or change-reason group
    uint64_t rows = 0;
    int64_t carries = -1;  // index in the reading's carries
    Since since;
    bool sum_coded = false;    // a row of it writes its figures under a total's code
    bool sum_scanned = false;  // its rows below the one read were looked at for such a code
    bool held = false;         // a line of it has holdings of its own (see Since::unheld)
    uint64_t epoch = 0;        // how many totals of all its lines it had
    uint64_t buys_epoch = 0;   // how many totals of all its purchases (or of all its lines)
    uint64_t sales_epoch = 0;  // likewise of its sales
    // The classes of shares its lines name, and what they tell (see
    // LineReader::count_line).
    std::unordered_map<std::string, ClassLines> classes;
    // Its rows, by their index among them: where each lies in the rows held
    // (see LineReader::read_rows), and what they tell of its totals below a
    // row (see LineReader::look_ahead).
    std::vector<size_t> at;
    Ahead ahead;
};
// What a total row adds up: none (a change), everything since the last
// total, or the changes of one kind since then, of all classes of shares or
// of the row's own.
enum class Total { No, All, Buys, Sales, ClassBuys, ClassSales };

// A label's text as `_TOTAL_LABEL_RE` reads it: its white space left out,
// but for one blank where a run of it parts two letters ("합계 (A) 주1)" gives
// "합계(A)주1)", "보통주  소계" gives "보통주 소계"). So the grammar tells a word
// before a total's word from a word that ends alike ("보통주 소계", "승계"),
// and reads a word whose syllables stand apart ("합 계") as one. A row's
// label is a few words: a text of more than kLabelMax code points besides
// its white space is none (nullopt). The bytes looked at are taken from `work`.
constexpr size_t kLabelMax = 1000;

std::optional<std::string> label_text(std::string_view raw, Budget& work) {
    std::string out;
    size_t i = 0, kept = 0;
    bool gap = false;
    char32_t last = 0;
    while (i < raw.size() && kept <= kLabelMax) {
        char32_t c = text::next_cp(raw, i);
        if (text::is_space(c)) {
            gap = true;
            continue;
        }
        if (gap && text::is_alpha(last) && text::is_alpha(c)) out.push_back(' ');
        text::append_cp(out, c);
        gap = false;
        last = c;
        ++kept;
    }
    if (!work.take(i) || kept > kLabelMax) return std::nullopt;
    return out;
}

// A change's share count as a whole number: decimal digits (of any script),
// grouped by commas or not, after a sign or inside parentheses, with 주 after
// them or not: "1,000", "+1,000", "-1,000", "△1,000", "(1,000)", "1,000 주".
// A minus written -, −, －, △, ▽, ▲, ▼, Δ or ∆ (the Greek capital delta and
// the increment sign, which filers type for △), or the parentheses, make it
// negative; `marked`, where given, tells whether it was written ▼, Δ or ∆,
// marks that a table may also put before a change of either sign.
// Anything else, and a count of more than 18 digits, is none (nullopt).
std::optional<int64_t> share_count(std::string_view raw, bool* marked = nullptr) {
    if (marked) *marked = false;
    std::string_view s = text::strip(raw);
    if (text::ends_with(s, "주")) s = text::rstrip(s.substr(0, s.size() - std::string_view("주").size()));
    bool negative = false;
    if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
        negative = true;
        s = text::strip(s.substr(1, s.size() - 2));
    } else if (!s.empty()) {
        size_t i = 0;
        char32_t sign = text::next_cp(s, i);
        static constexpr char32_t kMinus[] = {U'-',      U'\u2212', U'\uff0d', U'\u25b3', U'\u25bd',
                                              U'\u25b2', U'\u25bc', U'\u0394', U'\u2206'};
        negative = std::find(std::begin(kMinus), std::end(kMinus), sign) != std::end(kMinus);
        if (marked) *marked = sign == U'\u25bc' || sign == U'\u0394' || sign == U'\u2206';
        if (negative || sign == U'+') s = text::lstrip(s.substr(i));
    }
    int64_t value = 0;
    int digits = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::next_cp(s, i);
        if (c == U',' && digits > 0) continue;
        int d = text::decimal_value(c);
        if (d < 0 || ++digits > 18) return std::nullopt;
        value = value * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return negative ? -value : value;
}

// A date written in numbers, as YYYY-MM-DD: eight digits ("20240311"), or a
// year of four digits, a month and a day of one or two, parted by a dot, a
// dash or a slash with blanks around it or not, and a dot after the day or
// not ("2024.03.11", "2024. 3. 11.", "2024-3-11", "2024/03/11"). Digits of any
// script count. The parts are not checked as a calendar date, as a line's
// date is not (change_date). nullopt for any other text.
std::optional<std::string> numeric_date(std::string_view s) {
    s = text::strip(s);
    std::string parts[3];
    size_t n = 0;
    bool parted = true;  // a separator (or the start) stands before the next run of digits
    bool gap = false;    // a blank stands after the last character read
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::next_cp(s, i);
        int d = text::decimal_value(c);
        if (d >= 0) {
            if (parted) {
                if (n == 3) return std::nullopt;
                ++n;
                parted = false;
            } else if (gap) {
                return std::nullopt;  // runs of digits parted by a blank alone
            }
            if (parts[n - 1].size() == 8) return std::nullopt;
            parts[n - 1].push_back(static_cast<char>('0' + d));
        } else if (c == U'.' || c == U'-' || c == U'/') {
            if (parted) return std::nullopt;  // two separators, or one before the year
            parted = true;
        } else if (c != U' ') {
            return std::nullopt;
        }
        gap = c == U' ';
    }
    if (n == 1 && !parted && parts[0].size() == 8)
        return parts[0].substr(0, 4) + "-" + parts[0].substr(4, 2) + "-" + parts[0].substr(6, 2);
    // A dot may close the day; a dash or a slash may not.
    if (n != 3 || parts[0].size() != 4 || parts[1].size() > 2 || parts[2].size() > 2) return std::nullopt;
    if (parted && s.back() != '.') return std::nullopt;
    auto two = [](const std::string& p) { return p.size() == 1 ? "0" + p : p; };
    return parts[0] + "-" + two(parts[1]) + "-" + two(parts[2]);
}

int row_span(const xml::Dom& m, const xml::Node* cell) {
    return tables::span(m, const_cast<xml::Node*>(cell), tables::Span::Row, tables::kGridSpan);
}

// Reads the change lines of the rows below change-reason groups, in document
// order. One walk passes every node once: it keeps the change-reason groups,
// the tables and the rows around the node, and gathers into one string the
// text of every node inside a read cell of a row (`_text`'s pieces, in
// order), so that the text of a cell is a span of that string however many
// cells enclose it; until a row has its label cell, each of its cells is
// read so. When the outermost row ends, its rows are read from the
// spans in document order: a row is read once however many groups enclose
// it. A cell's text is built once: a merged cell's when its row is read, the
// others' only for a row that makes a line (its reason, own or merged, is
// neither empty nor "-" and it is no total row). Texts go into `pool`, once
// each. All of it is taken from `work` (past it the document is unreadable).
class LineReader {
public:
    LineReader(const State& patterns, std::vector<Line>& lines, std::vector<std::string>& pool, Budget& work)
        : date_text_(patterns.date_text()), total_label_(patterns.total_label()),
          lone_gye_label_(patterns.lone_gye_label()), reason_gye_label_(patterns.reason_gye_label()),
          total_gye_label_(patterns.total_gye_label()), lines_(lines), pool_(pool), work_(work) {}

    Reading read(const xml::Node* root) {
        xml::generic::walk2(
            m_, const_cast<xml::Node*>(root), [this](xml::Node* x) { return enter(x); },
            [this](xml::Node* x) { leave(x); });
        if (work_.exceeded) return Reading::Unreadable;
        return any_group_ ? Reading::Read : Reading::NoGroup;
    }

private:
    // A table or change-reason group around the walk, with the index of its
    // rows' Table in `tables_` (-1 until it has a row).
    struct Enclosing {
        const xml::Node* node;
        int64_t table;
    };

    // A row being read: its read cells by slot, and the values of its own
    // field cells as they are built (a merged cell's first).
    struct RowRead {
        const Row& row;
        Table& table;
        const RowCell* at[kFields] = {};
        Value own[kFields];
        ClassLines* cls = nullptr;  // the lines of the row's class, for a total of them
    };

    // -- The walk ------------------------------------------------------------

    // Entering a node: a step of work; a read cell's span begins; the node's
    // text is gathered; a change-reason group or a table is kept around the
    // walk, a row below a group is opened.
    xml::Walk enter(xml::Node* x) {
        if (!work_.take(1)) return xml::Walk::Stop;
        begin_cell(x);
        if (m_.is_element(x)) {
            gather(m_.text_view(x, scratch_));
        } else if (m_.is_entity_ref(x)) {
            gather(m_.entity_text(x));
        }
        if (is_change_group(x)) {
            groups_.push_back(x);
            any_group_ = true;
            around_.push_back(Enclosing{x, -1});
        } else if (named(x, "TABLE")) {
            around_.push_back(Enclosing{x, -1});
        } else if (!groups_.empty() && named(x, "TR") && !open_row(x)) {
            return xml::Walk::Stop;
        }
        return work_.exceeded ? xml::Walk::Stop : xml::Walk::Descend;
    }

    // Leaving a node, its subtree done: the group, table or row it is ends
    // (when the outermost group ends, its rows are read), a read cell's span
    // ends, and the node's tail is gathered.
    void leave(xml::Node* x) {
        if (work_.exceeded) return;
        bool group = !groups_.empty() && groups_.back() == x;
        if (group) groups_.pop_back();
        if (!around_.empty() && around_.back().node == x) {
            release(around_.back().table);
            around_.pop_back();
        }
        if (!open_.empty() && rows_[open_.back()].tr == x) open_.pop_back();
        // The outermost group is done: every row below it, and every span in
        // `cells_`, is closed, and a row is read knowing the rows below it.
        if (group && groups_.empty() && !read_rows()) return;
        end_cell(x);
        gather(m_.tail_view(x, scratch_));
    }

    // Texts inside open read cells go into `gathered_`, each byte taken from
    // the work; `texts_end_` is where the last of them that holds more than
    // white space ends.
    void gather(std::string_view t) {
        if (open_cells_ == 0 || t.empty() || !work_.take(t.size())) return;
        gathered_.append(t);
        if (text::skip_space(t, 0) < t.size()) texts_end_ = gathered_.size();
    }

    // The row whose own cell `x` is: the innermost open row when `x` is one
    // of its child elements, else none.
    Row* row_of(const xml::Node* x) {
        if (open_.empty() || rows_[open_.back()].tr != x->parent || !xml::is_element(x)) return nullptr;
        return &rows_[open_.back()];
    }

    // The index in `cells_` of `x` when it is a field cell of the row `r` that is read.
    int64_t cell_of(const Row& r, const xml::Node* x) const {
        for (size_t i = r.cells_begin; i < r.cells_begin + r.count; ++i)
            if (cells_[i].node == x) return static_cast<int64_t>(i);
        return -1;
    }

    // A read cell's text begins at the end of what is gathered so far ...
    void begin_cell(const xml::Node* x) {
        Row* r = row_of(x);
        if (!r) return;
        int64_t c = cell_of(*r, x);
        if (c >= 0) cells_[c].text.begin = gathered_.size();
        if (!r->labelled) r->label.begin = gathered_.size();
        if (c >= 0 || !r->labelled) ++open_cells_;
    }

    // ... and ends there once the walk leaves the cell. The first cell of a
    // row that holds text is its label cell. (A row's cells hold none of its
    // other cells, so it has its label or not from the first to the last
    // byte of each.)
    void end_cell(const xml::Node* x) {
        Row* r = row_of(x);
        if (!r) return;
        int64_t c = cell_of(*r, x);
        if (c >= 0) {
            cells_[c].text.end = gathered_.size();
            cells_[c].filled = texts_end_ > cells_[c].text.begin;
        }
        if (c >= 0 || !r->labelled) --open_cells_;
        if (!r->labelled && texts_end_ > r->label.begin) {
            r->label.end = gathered_.size();
            r->labelled = true;
            r->label_cell = x;
        }
    }

    // -- Opening a row -------------------------------------------------------

    // A row below a group: its table's Table (taken at the table's first
    // row), its place among that table's rows and its read cells; false when
    // the work runs out.
    bool open_row(const xml::Node* tr) {
        int64_t& id = around_.back().table;
        if (id < 0) {
            id = static_cast<int64_t>(take_table());
            tables_[id].node = around_.back().node;
        }
        Row row;
        row.tr = tr;
        row.table = static_cast<size_t>(id);
        row.index = tables_[id].rows++;
        row.cells_begin = cells_.size();
        if (!read_cells(tr, row)) return false;
        rows_.push_back(row);
        open_.push_back(rows_.size() - 1);
        return true;
    }

    // The read field cells of a row, from its child elements in order: the
    // first cell of each field code; false when the work runs out.
    bool read_cells(const xml::Node* tr, Row& row) {
        bool seen[kFields] = {};
        for (const xml::Node* c = xml::first_child(tr); c; c = xml::next_sibling(c)) {
            if (!work_.take(1)) return false;
            if (!xml::is_element(c)) continue;
            int slot = field_slot(c, seen, row);
            if (slot < 0) continue;
            cells_.push_back(RowCell{c, Span{}, slot});
            ++row.count;
        }
        return true;
    }

    // A cell's key: its `AUNIT`, else its `ACODE`; none when empty.
    static std::optional<std::string> cell_key(const xml::Node* c) {
        auto key = xml::attr(c, "AUNIT");
        if (!key || key->empty()) key = xml::attr(c, "ACODE");
        if (!key || key->empty()) return std::nullopt;
        return key;
    }

    // Whether a cell's key is a total's code (it ends in "_SUM").
    static bool sum_code(const xml::Node* c) {
        auto key = cell_key(c);
        return key && text::ends_with(*key, "_SUM");
    }

    // The slot of a cell of `row` by its key (`AUNIT`, else `ACODE`): its
    // field's when it is the first cell of that code, else -1. A key ending
    // in "_SUM" marks the row a total row.
    static int field_slot(const xml::Node* c, bool (&seen)[kFields], Row& row) {
        auto key = cell_key(c);
        if (!key) return -1;
        if (text::ends_with(*key, "_SUM")) row.sum = true;
        int slot = -1;
        for (int f = 0; f < kFields; ++f)
            if (!seen[f] && *key == kFieldCodes[f]) slot = f;
        if (slot >= 0) seen[slot] = true;
        return slot;
    }

    // -- Reading rows into lines ---------------------------------------------

    // The rows held since the outermost group began, read in document order
    // (each table knowing where its rows lie among them); then they, their
    // texts and the tables closed meanwhile are let go of. False when the
    // work runs out.
    bool read_rows() {
        for (size_t i = 0; i < rows_.size(); ++i) tables_[rows_[i].table].at.push_back(i);
        for (const Row& row : rows_)
            if (!read_row(row)) return false;
        rows_.clear();
        cells_.clear();
        gathered_.clear();
        texts_end_ = 0;
        for (size_t id : closed_tables_) free_table(id);
        closed_tables_.clear();
        return true;
    }

    // Reads a row, its line when it makes one; false when the work runs out.
    bool read_row(const Row& row) {
        RowRead r{row, tables_[row.table], {}, {}};
        for (size_t i = row.cells_begin; i < row.cells_begin + row.count; ++i) r.at[cells_[i].slot] = &cells_[i];
        if (row.sum) r.table.sum_coded = true;
        // Merged cells first: they give their fields to the rows below.
        if (!carry_merged(r)) return false;
        auto reason = field(r, kReason);
        if (!reason) return false;
        if (!reason->present || pool_[reason->text].empty() || pool_[reason->text] == "-") return no_line(r);
        auto total = total_row(r);
        if (!total) return false;
        switch (*total) {
            case Total::No: return add_line(r, *reason);
            case Total::All: end_all(r.table); break;
            case Total::Buys:
                r.table.since.buys = Tally{};
                ++r.table.buys_epoch;
                break;
            case Total::Sales:
                r.table.since.sales = Tally{};
                ++r.table.sales_epoch;
                break;
            case Total::ClassBuys: r.cls->buys = Tally{}; break;
            case Total::ClassSales: r.cls->sales = Tally{}; break;
        }
        r.table.since.recent = Recent{};
        return true;
    }

    // A row without a reason makes no line. One that is a total row by its
    // code or by the words of its label (a total row whose reason cell is
    // left empty, or that no merged reason reaches) still ends what its
    // table's lines above it add up to. Such a label is a few words: a label
    // cell of more than kShortLabel bytes is not read, so that rows nested in
    // label cells do not have the same text read over and over. False when
    // the work runs out.
    static constexpr size_t kShortLabel = 128;
    bool no_line(RowRead& r) {
        if (r.table.since.lines == 0) return true;
        if (r.row.sum) {
            end_all(r.table);
            return true;
        }
        if (!r.row.labelled || r.row.label.end - r.row.label.begin > kShortLabel) return true;
        std::optional<std::string> label = label_text(span_text(r.row.label), work_);
        if (work_.exceeded) return false;
        if (label && total_label_.fullmatch(*label)) end_all(r.table);
        return true;
    }

    // A total of all the lines of a table since its last total: they are added
    // up anew from the next line on (those since a total of any kind too).
    static void end_all(Table& t) {
        t.since = Since{};
        ++t.epoch;
        ++t.buys_epoch;
        ++t.sales_epoch;
    }

    // The row's merged field cells (a ROWSPAN past 1): each one's value,
    // carried to the later rows of the table that it spans; false when the
    // work runs out.
    bool carry_merged(RowRead& r) {
        for (int f = 0; f < kLineFields; ++f) {
            if (!r.at[f]) continue;
            int span = row_span(m_, r.at[f]->node);
            if (span <= 1) continue;
            if (!cell_value(*r.at[f], r.own[f])) return false;
            carries_of(r.table)[f] = Carry{r.row.index + static_cast<uint64_t>(span), r.own[f]};
        }
        return true;
    }

    // The row's own cell of a code, else the merged cell above it; nullopt
    // when the work runs out.
    std::optional<Value> field(RowRead& r, int f) {
        if (r.at[f]) {
            if (!r.own[f].present && !cell_value(*r.at[f], r.own[f])) return std::nullopt;
            return r.own[f];
        }
        if (r.table.carries < 0) return Value{};
        const Carry& c = carries_[r.table.carries][f];
        return c.until > r.row.index ? c.value : Value{};
    }

    // Whether a row is a total row, and what it adds up: a code ending in
    // "_SUM" (all), or a label cell (its first own cell that holds text) whose
    // label_text (its bytes taken from the work) `_TOTAL_LABEL_RE` reads as a
    // total's label (all), or that `_LONE_GYE_LABEL_RE` reads as one where the
    // row's figures say so (total_by_figures). A change row's label cell is
    // its reason or, below a merged reason, its date or share count; a total
    // row below a merged reason has only the merged reason, so its label alone
    // tells it from a change, wherever the label stands after empty cells.
    // nullopt when the work runs out.
    std::optional<Total> total_row(RowRead& r) {
        if (r.row.sum) return Total::All;
        if (!r.row.labelled) return Total::No;
        std::optional<std::string> label = label_text(span_text(r.row.label), work_);
        if (work_.exceeded) return std::nullopt;
        if (!label) return Total::No;
        if (total_label_.fullmatch(*label)) return Total::All;
        if (!text::contains(*label, " 계") || !lone_gye_label_.fullmatch(*label)) return Total::No;
        return total_by_figures(r, words_of(*label));
    }

    // What kind of label a lone 계 ends (see total_by_figures): a reason's
    // words, a total's, or words that are neither.
    enum class Words { Reason, Total, Open };
    Words words_of(const std::string& label) const {
        if (reason_gye_label_.fullmatch(label)) return Words::Reason;
        if (total_gye_label_.fullmatch(label)) return Words::Total;
        return Words::Open;
    }

    // A label that a lone 계 ends after a word of one letter names a total or a
    // change, and its words say which kind of label it is (words_of):
    // - reason words: the label, its letters read together and a note,
    //   remark, count or class after it set aside, is a change's reason that
    //   계 closes (kReasonWords: "승 계", "지 위 승 계", "채 무 상 계", "[인 계]",
    //   "인 계 (신탁 계좌 이전)");
    // - total words: the label is a total's in the same way (kTotalWords: "매
    //   수 계", "장 내 매 수 계", "처 분 계", "일 계", "본 인 계", "법 인 계", "기
    //   관 계", "특 수 관 계 인 계", "무 상 계");
    // - open words: any other ("합 병 승 계", "대 여 금 상 계", "전 환 사 채 계").
    // Under open words the row is read as such a label was read before its
    // words were told apart: a total where it stands in place of the date and
    // class cells (as in 2 below, a "-" being written) or where its change is
    // the sum of the lines since the last total of any kind, or that sum with
    // its sign turned, none of them nor the row written with ▼, Δ or ∆.
    // Else the row's evidence tells which it is, in this order:
    // 1. Holdings (reason words only): a row whose own holdings continue the
    //    running holding of its class by its change is a change
    //    (holdings_say_change); one whose holdings carry its class's holding
    //    around the lines it adds up, as a total does, is a total
    //    (holdings_carry_lines). A total may carry holdings that chain with
    //    its lines' by a coincidence, so under total words they say nothing.
    // 2. Layout: a total where the row stands in place of the date and class
    //    cells: each of them missing, blank or the label cell itself, in a row
    //    that has both cells or below lines that have a date or a class (a
    //    total's label spans those columns, or leaves them empty). Under total
    //    words, where the table's lines have holdings of their own (one at
    //    least, and each of them since the last total) and the row has none, a
    //    "-" in either cell is nothing written too.
    // 3. Codes (reason words only): in a table that writes a total's figures
    //    under total codes (a row of it, above or below, has a code ending in
    //    "_SUM"; see sum_coded), a row whose change stands under MDF_STK_CNT,
    //    dated on a day of its own (its date reads as a day, and is not the day
    //    of the last line it would add up), is a change, unless the table's own
    //    next total leaves it out of the lines it adds up (later_total). A
    //    total the filer adds is a copy of the form's change row, codes and
    //    all, so under total words they say nothing; a date that does not read
    //    as a day tells no day of its own.
    // 4. Sums: under reason words, a total where its change is the sum of the
    //    changes of its table's lines since the last total of any kind (or
    //    that sum with its sign turned: a total of sales written as a count),
    //    where none of them nor the row is written with ▼, Δ or ∆ (which a
    //    table may put before a change of either sign) and the table's own
    //    next total does not count the row as one of its lines (later_total).
    //    Under total words, a total where its change is the sum of the lines
    //    since the last total of any kind or since the last total of all of
    //    them; and, for a row without holdings of its own below lines that
    //    have theirs (as in 2) or in a table none of whose lines has any,
    //    where its change is the sum of one kind of those lines, the purchases
    //    or the sales, of all classes of shares or of the class its row names,
    //    and it has no date or the date of the last line or of the last of
    //    that kind. A sum as it is is looked for before a sum without its sign.
    // Anything else is a change. nullopt when the work runs out.
    std::optional<Total> total_by_figures(RowRead& r, Words words) {
        const Since& since = r.table.since;
        const Recent& recent = since.recent;
        bool reason = words == Words::Reason;
        auto change = field(r, kChange);
        if (!change) return std::nullopt;
        std::optional<int64_t> count;
        bool marked = false;
        if (change->text != kNone) count = share_count(pool_[change->text], &marked);
        if (reason) {
            auto said = holdings_say_change(r, count);
            if (!said) return std::nullopt;
            if (*said) return Total::No;
            auto carried = holdings_carry_lines(r, count);
            if (!carried) return std::nullopt;
            if (*carried) return Total::All;
        }
        // A row under total words without holdings of its own, in a table
        // whose lines have theirs (each of them since the last total: then a
        // "-" in its date or class cell is nothing written) or none of whose
        // lines has any.
        bool bare = words == Words::Total && !written(r.at[kBefore]) && !written(r.at[kAfter]) &&
                    !(r.table.held && since.unheld);
        bool dashes = bare && r.table.held;
        auto blank = [&](int f) {
            const RowCell* c = r.at[f];
            return !c || !c->filled || c->node == r.row.label_cell || (dashes && dash(*c));
        };
        bool columns = (r.at[kDate] && r.at[kKind]) || (words == Words::Total ? since.dated : recent.dated);
        if (columns && blank(kDate) && blank(kKind)) return Total::All;
        if (since.lines == 0 || !count) return Total::No;
        if (words != Words::Total && (recent.lines == 0 || !recent.summable || recent.marked || marked))
            return Total::No;
        if (words == Words::Open) return *count == recent.sum || -*count == recent.sum ? Total::All : Total::No;
        // A total is dated, if at all, as the last line it adds up: the last
        // line, or the last of the kind it adds up.
        bool undated = blank(kDate) || (r.at[kDate] && dash(*r.at[kDate]));
        std::string key;
        bool day = false;
        if (!undated) {
            auto date = field(r, kDate);
            if (!date) return std::nullopt;
            key = date_key(r, *date, &day);
            if (work_.exceeded) return std::nullopt;
        }
        if (reason) {
            bool sums = *count == recent.sum || -*count == recent.sum;
            Later later = Later::Unknown;
            if (sums) {
                auto told = later_total(r, *count);
                if (!told) return std::nullopt;
                later = *told;
            }
            bool own_day = day && (since.last_date.empty() || since.last_read) && key != since.last_date;
            if (r.at[kChange] && own_day && later != Later::LeftOut) {
                auto coded = sum_coded(r.table);
                if (!coded) return std::nullopt;
                if (*coded) return Total::No;
            }
            return sums && later != Later::Counted ? Total::All : Total::No;
        }
        Sums sums;
        if (since.summable) sums.all = &since.sum;
        if (recent.lines > 0 && recent.summable) sums.recent = &recent.sum;
        if (bare && since.summable) {  // the kinds it may add up: each one's lines, where it is dated as their last
            auto as_last = [&](const Tally& kind) {
                return undated || (!key.empty() && (key == since.last_date || key == kind.last_date));
            };
            auto kind = field(r, kKind);
            if (!kind) return std::nullopt;
            if (kind->text != kNone && pool_[kind->text] != "-" && pool_[kind->text].size() <= kClassMax) {
                auto it = r.table.classes.find(pool_[kind->text]);
                if (it != r.table.classes.end()) r.cls = &it->second;
            }
            auto of = [&](const Tally& lines, bool current) {
                return current && lines.lines > 0 && as_last(lines) ? &lines : nullptr;
            };
            sums.buys = of(since.buys, true);
            sums.sales = of(since.sales, true);
            if (r.cls && r.cls->summable) {
                sums.class_buys = of(r.cls->buys, r.cls->buys_epoch == r.table.buys_epoch);
                sums.class_sales = of(r.cls->sales, r.cls->sales_epoch == r.table.sales_epoch);
            }
        }
        return adds_up(sums, *count);
    }

    // What a total may add up: the changes of all the lines since the last
    // total of all of them, and since the last total of any kind, and those
    // of one kind that it may add up (of all classes of shares or of its own);
    // none where it may not.
    struct Sums {
        const int64_t *all = nullptr, *recent = nullptr;
        const Tally *buys = nullptr, *sales = nullptr, *class_buys = nullptr, *class_sales = nullptr;
    };

    // Whether a row of a table writes its figures under a total's code (one
    // ending in "_SUM"): the form's total row may stand above the changes or
    // below them. Known once such a row is read; else the table's rows not
    // read yet are looked at, once for the table: its own rows, those nested
    // in their cells too, but not the rows of a table or change-reason group
    // inside it. Each node looked at is a step of the work; nullopt when it
    // runs out.
    std::optional<bool> sum_coded(Table& t) {
        if (t.sum_coded || t.sum_scanned || !t.node) return t.sum_coded;
        t.sum_scanned = true;
        bool found = false;
        xml::generic::walk(m_, const_cast<xml::Node*>(t.node), [&](xml::Node* x) {
            if (!work_.take(1)) return xml::Walk::Stop;
            if (x != t.node && (named(x, "TABLE") || is_change_group(x))) return xml::Walk::Skip;
            if (!named(x, "TR")) return xml::Walk::Descend;
            for (const xml::Node* c = xml::first_child(x); c && !found; c = xml::next_sibling(c)) {
                if (!work_.take(1)) return xml::Walk::Stop;
                found = xml::is_element(c) && sum_code(c);
            }
            return found ? xml::Walk::Stop : xml::Walk::Descend;
        });
        if (work_.exceeded) return std::nullopt;
        t.sum_coded = found;
        return found;
    }

    // A row's date to compare with another's: the date it gives a line, else
    // the text of its own date cell where that is short, read as a date where
    // it writes one in numbers (numeric_date: "2024.03.11" is the day that
    // '2024년 3월 11일' or the value 20240311 gives as 2024-03-11); "" for none.
    // `day`, where given, tells whether it reads as a day.
    std::string date_key(const RowRead& r, const Value& date, bool* day = nullptr) {
        if (day) *day = date.text != kNone;
        if (date.text != kNone) return pool_[date.text];
        const RowCell* c = r.at[kDate];
        if (!c || !c->filled || c->text.end - c->text.begin > kShortCount) return std::string();
        if (!work_.take(c->text.end - c->text.begin)) return std::string();
        std::string written = text::collapse_ws(span_text(c->text));
        std::optional<std::string> numeric = numeric_date(written);
        if (day) *day = numeric.has_value();
        return numeric ? *numeric : written;
    }

    // What a count adds up of the changes since the last total: all of them
    // (since the last total of all, or of any kind), the purchases or the
    // sales of all classes, or those of the row's class, where it may add
    // them up; a sum as it is before one without its sign (a total of sales,
    // or of all, may give it so).
    static Total adds_up(const Sums& sums, int64_t count) {  // |count| < 10^18: -count fits
        auto is = [](const Tally* kind, int64_t n) { return kind && n == kind->sum; };
        auto all = [&](int64_t n) { return (sums.all && n == *sums.all) || (sums.recent && n == *sums.recent); };
        if (all(count)) return Total::All;
        if (is(sums.buys, count)) return Total::Buys;
        if (is(sums.sales, count)) return Total::Sales;
        if (is(sums.class_buys, count)) return Total::ClassBuys;
        if (is(sums.class_sales, count)) return Total::ClassSales;
        if (all(-count)) return Total::All;
        if (is(sums.sales, -count)) return Total::Sales;
        if (is(sums.class_sales, -count)) return Total::ClassSales;
        return Total::No;
    }

    // What the table's own next total tells of a row under reason words: the
    // first row below it that is a total by its words or its code (look_ahead)
    // writes a figure that is the sum of the lines it would add up with the
    // row among them (the lines since the last total of any kind, or of all of
    // them, then the row, then the rows between, each read as a line, but for
    // those labelled with a lone 계's total words), with its sign or without,
    // and not that sum without the row: it counts the row (Counted); the sum
    // without the row, and not the one with it: it leaves the row out
    // (LeftOut). Nothing is known where a row between writes a change that
    // reads as no count. nullopt when the work runs out.
    enum class Later { Unknown, Counted, LeftOut };
    std::optional<Later> later_total(RowRead& r, int64_t count) {
        Table& t = r.table;
        if (!look_ahead(t)) return std::nullopt;
        const Ahead& a = t.ahead;
        uint64_t k = r.row.index + 1;
        if (k >= a.next_total.size()) return Later::Unknown;
        uint64_t j = a.next_total[k];
        if (j >= a.next_total.size() || !a.figure[j] || a.unread[j] != a.unread[k]) return Later::Unknown;
        __int128 between = a.sums[j] - a.sums[k], figure = *a.figure[j];
        auto is = [&](__int128 sum) { return figure == sum || figure == -sum; };
        bool counted = false, left_out = false;
        auto tell = [&](__int128 above) {
            bool with = is(above + count + between), without = is(above + between);
            counted = counted || (with && !without);
            left_out = left_out || (without && !with);
        };
        const Since& since = t.since;
        if (since.recent.summable) tell(since.recent.sum);
        if (since.summable) tell(since.sum);
        return counted ? Later::Counted : left_out ? Later::LeftOut : Later::Unknown;
    }

    // The table's Ahead, made once from its rows (a row's label and counts
    // read as a short text, their bytes taken from the work); false when the
    // work runs out.
    bool look_ahead(Table& t) {
        Ahead& a = t.ahead;
        if (a.made) return true;
        a.made = true;
        size_t n = t.at.size();
        a.next_total.assign(n, n);
        a.sums.assign(n + 1, 0);
        a.unread.assign(n + 1, 0);
        a.figure.assign(n, std::nullopt);
        std::vector<bool> total(n, false);
        for (size_t k = 0; k < n; ++k) {
            const Row& row = rows_[t.at[k]];
            const RowCell* at[kFields] = {};
            for (size_t i = row.cells_begin; i < row.cells_begin + row.count; ++i) at[cells_[i].slot] = &cells_[i];
            total[k] = row.sum;
            bool apart = false;  // a lone 계's total words: neither a line nor the total looked for
            if (!total[k] && row.labelled && row.label.end - row.label.begin <= kShortLabel) {
                std::optional<std::string> label = label_text(span_text(row.label), work_);
                if (work_.exceeded) return false;
                total[k] = label && total_label_.fullmatch(*label);
                apart = label && !total[k] && text::contains(*label, " 계") && lone_gye_label_.fullmatch(*label) &&
                        words_of(*label) == Words::Total;
            }
            std::optional<int64_t> change = apart ? std::nullopt : own_count(at[kChange], true);
            if (work_.exceeded) return false;
            bool unread = !apart && written(at[kChange]) && !change;
            a.sums[k + 1] = a.sums[k] + (change ? *change : 0);
            a.unread[k + 1] = a.unread[k] + (unread ? 1 : 0);
            a.figure[k] = written(at[kChange]) ? change : own_count(at[kChangeSum], true);
            if (work_.exceeded) return false;
        }
        for (size_t k = n; k-- > 0;) a.next_total[k] = total[k] ? k : (k + 1 < n ? a.next_total[k + 1] : n);
        return true;
    }

    // Whether a row's own holdings make it a change. On a dated row (its own
    // date cell holds more than "-", or a merged date reaches it) whose
    // change, not zero, reads as a count, and whose holdings before and after
    // (BFR_STK_CNT, AFR_STK_CNT) read as counts where they are written, they
    // do where its class has a known holding, the one its lines above left
    // it at (count_line), and
    // - both are written: the one before is that holding and the change moves
    //   it to the one after (added, or taken away: a sale may be written as a
    //   bare count);
    // - only the one after is: the change moves that holding to it.
    // The one before alone tells nothing: a total may write there the holding
    // its lines left, the one a change would start from.
    // A total that carries holdings starts from the holding before the lines
    // it adds up and ends at the one after them, so it continues none of
    // these ways. A row that names no class is of the one class its table's
    // lines name, where they name one (class_of). Holdings tell a change too
    // where the row's class is one that no line of its table has named
    // (new_class_holds). nullopt when the work runs out.
    std::optional<bool> holdings_say_change(RowRead& r, std::optional<int64_t> change) {
        if (!change || *change == 0 || r.table.classes.empty()) return false;
        if (r.at[kDate] ? !written(r.at[kDate]) : !dated_by_merge(r)) return false;
        std::optional<int64_t> before = own_count(r.at[kBefore]);
        std::optional<int64_t> after = own_count(r.at[kAfter]);
        if (work_.exceeded) return std::nullopt;
        if (!before && !after) return false;
        if ((!before && written(r.at[kBefore])) || (!after && written(r.at[kAfter]))) return false;
        auto kind = field(r, kKind);
        if (!kind) return std::nullopt;
        std::string_view cls = kind->text == kNone ? std::string_view() : std::string_view(pool_[kind->text]);
        if (cls.size() > kClassMax) return false;
        cls = class_of(r.table, cls);
        auto moves = [&](int64_t from, int64_t to) {
            int64_t added = 0, taken = 0;
            return (!__builtin_add_overflow(from, *change, &added) && added == to) ||
                   (!__builtin_sub_overflow(from, *change, &taken) && taken == to);
        };
        auto it = r.table.classes.find(std::string(cls));
        if (it == r.table.classes.end())
            return before && after && moves(*before, *after) && new_class_holds(r, cls, *before, *after);
        const ClassLines& c = it->second;
        if (!c.known) return false;
        if (before && after) return *before == c.held && moves(*before, *after);
        if (after) return moves(c.held, *after);
        return false;
    }

    // Whether a row's own holdings carry its class's holding around the lines
    // it would add up, as a total's do: both are written and read as counts,
    // its class (class_of) has a known holding, and its change is the sum of
    // the changes of the lines since the last total of any kind, or of all of
    // them (as it is, or with its sign turned), the one before being where
    // those lines started (that holding less their sum) and the one after
    // where they left it. A change moves the holding on from where the lines
    // left it (holdings_say_change). nullopt when the work runs out.
    std::optional<bool> holdings_carry_lines(RowRead& r, std::optional<int64_t> change) {
        if (!change || *change == 0 || r.table.classes.empty()) return false;
        std::optional<int64_t> before = own_count(r.at[kBefore]);
        std::optional<int64_t> after = own_count(r.at[kAfter]);
        if (work_.exceeded) return std::nullopt;
        if (!before || !after) return false;
        auto kind = field(r, kKind);
        if (!kind) return std::nullopt;
        std::string_view cls = kind->text == kNone ? std::string_view() : std::string_view(pool_[kind->text]);
        if (cls.size() > kClassMax) return false;
        auto it = r.table.classes.find(std::string(class_of(r.table, cls)));
        if (it == r.table.classes.end() || !it->second.known || *after != it->second.held) return false;
        int64_t held = it->second.held;
        auto around = [&](bool summable, uint64_t lines, int64_t sum) {
            int64_t start = 0;
            return summable && lines > 0 && (*change == sum || *change == -sum) &&
                   !__builtin_sub_overflow(held, sum, &start) && *before == start;
        };
        const Since& since = r.table.since;
        return around(since.recent.summable, since.recent.lines, since.recent.sum) ||
               around(since.summable, since.lines, since.sum);
    }

    // Whether holdings that move by a row's change (from `before` to `after`)
    // in a class `cls` that no line of its table has named are that class's
    // own: the row names a class (more than "-"), and the lines since the
    // last total, all of one other class whose holding is known, neither
    // start where the row's holdings do (their class's holding less their
    // net) nor end where they do (that holding): a total carrying the
    // holdings of the lines it adds up, under another name, does both.
    bool new_class_holds(const RowRead& r, std::string_view cls, int64_t before, int64_t after) const {
        const Since& since = r.table.since;
        if (cls.empty() || cls == "-" || since.lines == 0 || !since.one_class || since.cls.empty()) return false;
        auto it = r.table.classes.find(since.cls);
        if (it == r.table.classes.end()) return false;
        const ClassLines& lines = it->second;
        int64_t start = 0;
        if (!lines.known || lines.epoch != r.table.epoch || !lines.summable ||
            __builtin_sub_overflow(lines.held, lines.net, &start))
            return false;
        return after != lines.held && before != start;
    }

    // The line of a row whose reason makes one; false when the work runs out.
    bool add_line(RowRead& r, const Value& reason) {
        Value got[kLineFields];
        got[kReason] = reason;
        for (int f = kDate; f < kLineFields; ++f) {
            auto v = field(r, f);
            if (!v) return false;
            got[f] = *v;
        }
        lines_.push_back(Line{got[kReason].text, got[kReason].code, got[kDate].text, got[kKind].text,
                              got[kChange].text, got[kPrice].text, got[kRemark].text});
        return count_line(r, got);
    }

    // A line adds to what its table's lines since the last total row add up
    // to, and to what the lines of its class tell: it leaves its class at its
    // own holding after it where that reads as a count; a line without
    // holdings of its own moves the known holding of its class by its change;
    // else the holding is not known. False when the work runs out.
    bool count_line(const RowRead& r, const Value (&got)[kLineFields]) {
        Since& since = r.table.since;
        ++since.lines;
        // A date or class of its own (its text, read as a date or not), or merged over it.
        auto holds = [&](int f) { return r.at[f] ? r.at[f]->filled : got[f].text != kNone; };
        since.dated = since.dated || holds(kDate) || holds(kKind);
        std::optional<int64_t> count;
        bool marked = false;
        if (got[kChange].text != kNone) count = share_count(pool_[got[kChange].text], &marked);
        Recent& recent = since.recent;
        ++recent.lines;
        recent.dated = recent.dated || holds(kDate) || holds(kKind);
        recent.marked = recent.marked || marked;
        if (recent.summable) recent.summable = count && !__builtin_add_overflow(recent.sum, *count, &recent.sum);
        bool held = written(r.at[kBefore]) || written(r.at[kAfter]);
        r.table.held = r.table.held || held;
        since.unheld = since.unheld || !held;
        since.last_date = date_key(r, got[kDate], &since.last_read);
        if (work_.exceeded) return false;
        if (since.summable) since.summable = count && tally(since.sum, kind_of(since, *count), *count, since.last_date);
        std::string_view cls = got[kKind].text == kNone ? std::string_view() : std::string_view(pool_[got[kKind].text]);
        cls = class_of(r.table, cls);
        if (cls.size() > kClassMax) {
            since.one_class = false;
            return true;
        }
        if (since.lines == 1) {
            since.cls = cls;
        } else if (since.one_class && since.cls != cls) {
            since.one_class = false;
        }
        ClassLines& c = r.table.classes[std::string(cls)];
        if (c.epoch != r.table.epoch) c.epoch = r.table.epoch, c.net = 0, c.summable = true;
        if (c.buys_epoch != r.table.buys_epoch) c.buys = Tally{}, c.buys_epoch = r.table.buys_epoch;
        if (c.sales_epoch != r.table.sales_epoch) c.sales = Tally{}, c.sales_epoch = r.table.sales_epoch;
        c.summable = c.summable && count && tally(c.net, kind_of(c, *count), *count, since.last_date);
        std::optional<int64_t> after = own_count(r.at[kAfter]);
        if (work_.exceeded) return false;
        if (after) {
            c.known = true;
            c.held = *after;
        } else {
            c.known = c.known && !held && count && !__builtin_add_overflow(c.held, *count, &c.held);
        }
        return true;
    }

    // The class of shares of a row that names `cls`: a row that names none is
    // of the one class its table's lines name, where they name one.
    static std::string_view class_of(const Table& t, std::string_view cls) {
        return cls.empty() && t.classes.size() == 1 ? std::string_view(t.classes.begin()->first) : cls;
    }

    // The tally of a change's kind: purchases above zero, sales below it,
    // none for zero.
    template <class Lines>
    static Tally* kind_of(Lines& lines, int64_t count) {
        return count > 0 ? &lines.buys : count < 0 ? &lines.sales : nullptr;
    }

    // Adds a change, on the date `date`, to a sum of all changes and to the
    // tally of its kind; false where one of them would not fit.
    static bool tally(int64_t& sum, Tally* kind, int64_t count, const std::string& date) {
        if (__builtin_add_overflow(sum, count, &sum)) return false;
        if (!kind) return true;
        ++kind->lines;
        kind->last_date = date;
        return !__builtin_add_overflow(kind->sum, count, &kind->sum);
    }

    // A holding is a short count, never below zero: the text of a cell of a
    // few characters (its bytes taken from the work) read as share_count;
    // nullopt for a missing, blank or longer cell, or one that reads as no
    // count ("-") or as a negative one (a change, `signed_`, may be one).
    static constexpr size_t kShortCount = 64;
    std::optional<int64_t> own_count(const RowCell* c, bool signed_ = false) {
        if (!c || !c->filled || c->text.end - c->text.begin > kShortCount) return std::nullopt;
        if (!work_.take(c->text.end - c->text.begin)) return std::nullopt;
        std::optional<int64_t> held = share_count(text::collapse_ws(span_text(c->text)));
        if (held && *held < 0 && !signed_) return std::nullopt;
        return held;
    }

    // Whether a merged date cell above gives the row its date.
    bool dated_by_merge(const RowRead& r) const {
        if (r.table.carries < 0) return false;
        const Carry& c = carries_[r.table.carries][kDate];
        return c.until > r.row.index && c.value.text != kNone;
    }

    // A cell that holds a dash alone ("-"): nothing written in it. (A short
    // cell: its text is looked at once, however many cells enclose it.)
    bool dash(const RowCell& c) const {
        return c.text.end - c.text.begin <= kShortCount && text::strip(span_text(c.text)) == "-";
    }

    // A cell that holds something besides a dash.
    bool written(const RowCell* c) const { return c && c->filled && !dash(*c); }

    // -- A cell's value ------------------------------------------------------

    std::string_view span_text(const Span& s) const {
        return std::string_view(gathered_).substr(s.begin, s.end - s.begin);
    }

    // The text of a cell: `_text`, from its span; nullopt when the work runs out.
    std::optional<std::string> cell_text(const Span& s) {
        if (!work_.take(s.end - s.begin)) return std::nullopt;
        return text::collapse_ws(span_text(s));
    }

    // What the field cell `c` gives a line; false when the work runs out.
    bool cell_value(const RowCell& c, Value& v) {
        auto t = cell_text(c.text);
        if (!t) return false;
        v.present = true;
        switch (c.slot) {
            case kReason: {
                v.text = add(std::move(*t));
                auto code = xml::attr(c.node, "AUNITVALUE");
                std::string_view stripped = code ? text::strip(*code) : std::string_view();
                if (!stripped.empty()) v.code = add(std::string(stripped));
                break;
            }
            case kDate:
                if (auto d = change_date(date_text_, *t, xml::attr(c.node, "AUNITVALUE"))) v.text = add(std::move(*d));
                break;
            case kKind:
                if (!t->empty()) v.text = add(std::move(*t));
                break;
            case kChange: v.text = add(std::move(*t)); break;
            case kPrice: v.text = add(*change_price(*t)); break;
            case kRemark: v.text = add(std::string(text::strip(*t))); break;
            default: break;  // holdings are read as counts (own_count), never into a line
        }
        return true;
    }

    PoolIndex add(std::string s) {
        pool_.push_back(std::move(s));
        return static_cast<PoolIndex>(pool_.size() - 1);
    }

    // -- Tables and carries: taken at first use, reused once let go of -------

    size_t take_table() {
        if (free_tables_.empty()) {
            tables_.emplace_back();
            return tables_.size() - 1;
        }
        size_t id = free_tables_.back();
        free_tables_.pop_back();
        tables_[id] = Table{};
        return id;
    }

    // The carries of a table, taken at its first merged cell.
    Carries& carries_of(Table& table) {
        if (table.carries < 0) {
            if (free_carries_.empty()) {
                carries_.emplace_back();
                table.carries = static_cast<int64_t>(carries_.size() - 1);
            } else {
                table.carries = free_carries_.back();
                free_carries_.pop_back();
                carries_[table.carries] = Carries{};
            }
        }
        return carries_[table.carries];
    }

    void free_table(size_t id) {
        if (tables_[id].carries >= 0) free_carries_.push_back(tables_[id].carries);
        free_tables_.push_back(id);
    }

    // The Table of a table or group that the walk leaves (-1: it had no row):
    // let go of at once, or once the rows held are read.
    void release(int64_t id) {
        if (id < 0) return;
        if (rows_.empty()) {
            free_table(static_cast<size_t>(id));
        } else {
            closed_tables_.push_back(static_cast<size_t>(id));  // rows of it are still to be read
        }
    }

    const re::Regex& date_text_;
    const re::Regex& total_label_;
    const re::Regex& lone_gye_label_;
    const re::Regex& reason_gye_label_;
    const re::Regex& total_gye_label_;
    std::vector<Line>& lines_;
    std::vector<std::string>& pool_;
    Budget& work_;
    xml::Dom m_;
    std::vector<const xml::Node*> groups_;  // the change-reason groups around the walk
    bool any_group_ = false;
    std::vector<Enclosing> around_;  // the tables and change-reason groups around the walk
    std::vector<Table> tables_;
    std::vector<Carries> carries_;
    std::vector<size_t> free_tables_, closed_tables_;  // reusable; done, once their rows are read
    std::vector<int64_t> free_carries_;
    std::vector<Row> rows_;           // rows in document order since the outermost one began
    std::vector<RowCell> cells_;      // their read cells
    std::vector<size_t> open_;        // indices in `rows_` of those around the walk
    std::string gathered_, scratch_;  // the texts inside the open read cells
    size_t texts_end_ = 0;            // in `gathered_`, past the last text that is not all white space
    size_t open_cells_ = 0;
};

py::object opt_py(const std::optional<std::string>& v) {
    return v ? py::object(from_utf8(*v)) : py::object(py::none());
}

py::dict details(const char* status, py::list lines) {
    return ordered_dict({{"status", py::str(status)}, {"lines", lines}});
}

// Parses the argument as lxml's fromstring would take it and hands its root
// to `read(root, work)`, with the work budget of its size; `otherwise` when
// the argument is no document the parser accepts (none at all, a str that
// declares an encoding, a buffer that cannot be read) or nothing parses.
// Parsing and reading touch no Python object, and nothing owned by Python is
// held meanwhile (see core/gil.hpp): a daemon thread inside this call at
// interpreter exit ends as any other.
template <class Result, class Read>
Result read_tree(py::handle xml_bytes, Result otherwise, Read&& read) {
    documents::DocumentBytes in = documents::read_parseable(xml_bytes);
    if (!in.parseable()) return otherwise;
    return without_gil([&]() -> Result {
        xml::Doc doc = xml::parse_xml(in.bytes(), true, in.encoding());
        if (!doc) return otherwise;
        Budget work{work_budget(in.bytes().size())};
        return read(xml::root(doc), work);
    });
}

// The name a document is filed under: the text of its first DOCUMENT-NAME
// element, read as `_text` reads a cell ("임원ㆍ주요주주특정증권등소유상황보고서",
// "주식등의 대량보유상황보고서(약식)"); nullopt when it has none or the work
// runs out. The tool layer names a document that holds no change-reason group
// by it.
std::optional<std::string> document_name(const xml::Node* root, Budget& work) {
    xml::Dom m;
    const xml::Node* found = nullptr;
    xml::generic::walk(m, const_cast<xml::Node*>(root), [&](xml::Node* x) {
        if (!work.take(1)) return xml::Walk::Stop;
        if (!named(x, "DOCUMENT-NAME")) return xml::Walk::Descend;
        found = x;
        return xml::Walk::Stop;
    });
    if (!found) return std::nullopt;
    std::string text;
    xml::generic::itertext(m, const_cast<xml::Node*>(found), [&](std::string_view t) {
        if (work.take(t.size())) text.append(t);
    });
    if (work.exceeded) return std::nullopt;
    return text::collapse_ws(text);
}

// What one parse of a report gives: its change lines (their texts in `pool`)
// and, when asked for, the name it is filed under.
struct Report {
    Reading reading = Reading::NoGroup;
    std::vector<Line> lines;
    std::vector<std::string> pool;
    std::optional<std::string> name;
};

// Reads the argument's change lines and, with `named`, its name, from one
// parse. The name has a budget of its own, as large as the lines', so that a
// report past the lines' budget is still named.
Report read_report(py::handle xml_bytes, bool named) {
    Report r;
    const State& patterns = state.get();
    read_tree(xml_bytes, false, [&](const xml::Node* root, Budget& work) {
        Budget naming = work;
        r.reading = LineReader(patterns, r.lines, r.pool, work).read(root);
        if (named) r.name = document_name(root, naming);
        return true;
    });
    return r;
}

// The ChangeDetails of a reading. What cannot be read (no document, past the
// work budget) is an ordinary failure, status "no_table".
py::dict details_of(const Report& r) {
    if (r.reading != Reading::Read) return details(kStatusNoTable, py::list());
    if (r.lines.empty()) return details(kStatusNoLines, py::list());
    // Each text of the pool becomes one str, shared by the lines that hold it.
    std::vector<py::object> made(r.pool.size());
    auto str = [&](PoolIndex s, py::object none) -> py::object {
        if (s == kNone) return none;
        if (!made[s]) made[s] = from_utf8(r.pool[s]);
        return made[s];
    };
    py::list out;
    for (const Line& l : r.lines) {
        out.append(ordered_dict({{"reason", str(l.reason, py::none())},
                                 {"reason_code", str(l.reason_code, py::none())},
                                 {"date", str(l.date, py::none())},
                                 {"kind", str(l.kind, py::none())},
                                 {"change", str(l.change, py::none())},
                                 {"price", str(l.price, py::none())},
                                 {"note", str(l.note, py::str(""))}}));
    }
    return details(kStatusOk, out);
}

py::dict parse_change_details(py::handle xml_bytes) { return details_of(read_report(xml_bytes, false)); }

// parse_change_details' result and the document's name, from one parse: the
// tool layer names a document without change lines by what it is.
py::tuple read_named_report(py::handle xml_bytes) {
    Report r = read_report(xml_bytes, true);
    return py::make_tuple(details_of(r), opt_py(r.name));
}

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

py::object get(py::handle mapping, const char* key) {
    return mapping.attr("get")(key);
}

py::str str_of(py::handle v) { return py::reinterpret_steal<py::str>(steal_checked(PyObject_Str(v.ptr())).release()); }

// `_reason_label`
py::object reason_label(py::handle line) {
    py::object reason = get(line, "reason");
    py::object note = get(line, "note");
    if (!truthy(note)) note = py::str("");
    if (PyUnicode_Check(reason.ptr()) && truthy(reason.attr("startswith")("기타")) && truthy(note) &&
        !equals(note, py::str("-"))) {
        return reason + py::str(": ") + note[py::slice(0, 30, 1)];
    }
    return reason;
}

// `_date_range`
std::string date_range(const std::vector<std::string>& dates) {
    if (dates.empty()) return kUnknown;
    std::vector<std::string> sorted = dates;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::string& first = sorted.front();
    const std::string& last = sorted.back();
    if (sorted.size() == 1) return first;
    if (text::head(first, 4) == text::head(last, 4)) return first + "~" + text::slice(last, 5, 1L << 40);
    return first + "~" + last;
}

// A price matched whole by `_PLAIN_NUMBER_RE` that holds at least one digit.
bool plain_number(py::handle price) {
    if (!PyUnicode_Check(price.ptr())) return false;
    std::string s = to_utf8(price);
    bool whole = state->plain_number().fullmatch(s).has_value();
    return whole && s.find_first_not_of(',') != std::string::npos;
}

// format(int(digits), ",") for a run of decimal digits, without the host's
// limit on the length of integer texts: ASCII digits, leading zeros dropped,
// groups of three separated by commas.
std::string grouped_number(std::string_view digits) {
    std::string plain;
    for (size_t i = 0; i < digits.size();) {
        int d = text::decimal_value(text::next_cp(digits, i));
        if (d < 0) continue;
        if (plain.empty() && d == 0) continue;
        plain.push_back(static_cast<char>('0' + d));
    }
    if (plain.empty()) plain = "0";
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && (plain.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(plain[i]);
    }
    return out;
}

// The numeric order of two texts made by grouped_number.
bool number_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

py::dict fallback_summary() {
    return ordered_dict({{"reason", py::str(kUnknown)},
                         {"date", py::str(kUnknown)},
                         {"price", py::str(kUnknown)},
                         {"line_count", py::int_(0)},
                         {"details", py::list()}});
}

// The lines a summary is made of: `parsed`["lines"] as a list, or nullopt for
// the fallback summary (no details, a status other than "ok", no lines).
std::optional<py::list> summarized_lines(const py::object& parsed) {
    if (parsed.is_none() || !truthy(parsed)) return std::nullopt;
    if (!equals(get(parsed, "status"), py::str(kStatusOk))) return std::nullopt;
    py::object lines = get(parsed, "lines");
    if (lines.is_none() || !truthy(lines)) return std::nullopt;
    return py::list(lines);
}

// The reasons of the lines: each line's label (the details show them too)
// and the summary's text of them.
struct Reasons {
    std::vector<py::object> labels;
    py::object text;
};

// One line: its label. More: each label with its count in the order of first
// appearance, "A 2건 · B 1건".
Reasons summary_reasons(const py::list& lines) {
    Reasons out;
    py::dict label_counts;
    for (auto line : lines) {
        py::object label = reason_label(line);
        out.labels.push_back(label);
        if (label_counts.contains(label)) {
            label_counts[label] = py::int_(label_counts[label].cast<long>() + 1);
        } else {
            label_counts[label] = py::int_(1);
        }
    }
    if (lines.size() == 1) {
        out.text = out.labels[0];
        return out;
    }
    py::list parts;
    for (auto item : label_counts) {
        parts.append(str_of(item.first) + py::str(" ") + str_of(item.second) + py::str("건"));
    }
    out.text = py::str(" · ").attr("join")(parts);
    return out;
}

// The date range of the lines that have a date; " 외 확인 필요" after it
// when some line has none, UNKNOWN when none has one.
std::string summary_date(const py::list& lines) {
    std::vector<std::string> dates;
    for (auto line : lines) {
        py::object d = get(line, "date");
        if (!d.is_none() && truthy(d)) dates.push_back(to_utf8(str_of(d)));
    }
    if (dates.size() == lines.size()) return date_range(dates);
    if (!dates.empty()) return date_range(dates) + " 외 확인 필요";
    return kUnknown;
}

// Whether every line has the reason of the first (each line's reason read
// and compared, whatever the ones before gave).
bool one_reason(const py::list& lines) {
    py::object first_reason = get(lines[0], "reason");
    bool same = true;
    for (auto line : lines)
        if (!equals(get(line, "reason"), first_reason)) same = false;
    return same;
}

// "lowest~highest" of prices that are plain numbers, each as whole decimal
// numbers compared and written without the host's cap on integer texts (a
// price of thousands of digits would make int() and format() raise).
py::object price_range(const std::vector<py::object>& prices) {
    std::string lo, hi;
    for (auto& p : prices) {
        std::string v = grouped_number(to_utf8(p));
        if (lo.empty() || number_less(v, lo)) lo = v;
        if (hi.empty() || number_less(hi, v)) hi = v;
    }
    return from_utf8(lo + "~" + hi);
}

// UNKNOWN when a line has no price cell; the one price of every line; the
// range of plain numbers under one reason; else a word that sends the reader
// to the details.
py::object summary_price(const py::list& lines) {
    std::vector<py::object> prices;
    bool missing_price = false;
    for (auto line : lines) {
        prices.push_back(get(line, "price"));
        if (prices.back().is_none()) missing_price = true;
    }
    if (missing_price) return py::str(kUnknown);
    bool all_same = true;
    for (auto& p : prices)
        if (!equals(p, prices[0])) all_same = false;
    if (all_same) return prices[0];
    bool plain = one_reason(lines);
    for (auto& p : prices)
        if (plain && !plain_number(p)) plain = false;
    return plain ? price_range(prices) : py::str("줄마다 다름(세부 참고)");
}

// The detail text of one line: "A 2024-03-05 1,000주 12,500원", the class
// before the count unless it is 보통주.
py::str detail_line(py::handle line, const py::object& label) {
    py::object d = get(line, "date");
    py::object date_text = (d.is_none() || !truthy(d)) ? py::object(py::str(kUnknown)) : d;
    py::object k = get(line, "kind");
    py::object kind_text = py::str("");
    if (!k.is_none() && truthy(k) && !equals(k, py::str("보통주"))) kind_text = str_of(k) + py::str(" ");
    py::object c = get(line, "change");
    py::object change_text = (c.is_none() || !truthy(c)) ? py::object(py::str(kUnknown)) : c;
    py::object p = get(line, "price");
    py::object price_text;
    if (p.is_none()) {
        price_text = py::str(kUnknown);
    } else if (equals(p, py::str(kNoPrice))) {
        price_text = py::str("단가 없음");
    } else {
        price_text = str_of(p) + py::str("원");
    }
    return str_of(label) + py::str(" ") + str_of(date_text) + py::str(" ") + kind_text + str_of(change_text) +
           py::str("주 ") + price_text;
}

// The details: none for one line; else the first DETAIL_LINES_MAX lines, one
// text each, and "외 N줄" for the rest.
py::list summary_details(const py::list& lines, const std::vector<py::object>& labels) {
    py::list out;
    size_t count = lines.size();
    if (count <= 1) return out;
    size_t shown = std::min<size_t>(count, kDetailLinesMax);
    for (size_t i = 0; i < shown; ++i) out.append(detail_line(lines[i], labels[i]));
    if (count > static_cast<size_t>(kDetailLinesMax)) {
        out.append(py::str("외 " + std::to_string(count - kDetailLinesMax) + "줄"));
    }
    return out;
}

// The summary of a parse_change_details result, one step per key.
py::dict summarize(py::object parsed) {
    std::optional<py::list> lines = summarized_lines(parsed);
    if (!lines) return fallback_summary();
    Reasons reasons = summary_reasons(*lines);
    std::string date = summary_date(*lines);
    py::object price = summary_price(*lines);
    py::list details = summary_details(*lines, reasons.labels);
    return ordered_dict({{"reason", reasons.text},
                         {"date", from_utf8(date)},
                         {"price", price},
                         {"line_count", py::int_(lines->size())},
                         {"details", details}});
}

std::optional<std::string> opt_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return to_utf8(v);
}

}  // namespace

PYBIND11_MODULE(_holdermotive, m) {
    m.doc() = "Change reasons of executive and major-holder ownership reports.";
    m.attr("PARSER_VERSION") = 1;
    m.attr("STATUS_OK") = kStatusOk;
    m.attr("STATUS_NO_TABLE") = kStatusNoTable;
    m.attr("STATUS_NO_LINES") = kStatusNoLines;
    m.attr("UNKNOWN") = py::str(kUnknown);
    m.attr("NO_PRICE") = py::str(kNoPrice);
    m.attr("DETAIL_LINES_MAX") = kDetailLinesMax;
    state.init([&] {
        std::string total_label = total_label::pattern();
        std::string lone_gye_label = total_label::pattern(total_label::kAnyBeforeLone);
        std::string reason_gye_label = total_label::words_pattern(total_label::kReasonWords);
        std::string total_gye_label = total_label::words_pattern(total_label::kTotalWords);
        return State{re::twins(m, {{"_DATE_TEXT_RE", kDateTextPattern},
                                   {"_PLAIN_NUMBER_RE", kPlainNumberPattern},
                                   {"_TOTAL_LABEL_RE", total_label},
                                   {"_LONE_GYE_LABEL_RE", lone_gye_label},
                                   {nullptr, reason_gye_label},
                                   {nullptr, total_gye_label}})};
    });

    m.def("parse_change_details", &parse_change_details, py::arg("xml_bytes"),
          "The change lines of one ownership report: {'status': ..., 'lines': [...]}.");
    m.def("summarize", &summarize, py::arg("parsed"), "A short Korean summary of parse_change_details' result.");
    m.def("_named_report", &read_named_report, py::arg("xml_bytes"),
          "(parse_change_details' result, the document's DOCUMENT-NAME text or None), from one parse.");
    m.def("_date", [](py::object cell_text, py::object cell_value) {
        return opt_py(change_date(state->date_text(), opt_arg(cell_text), opt_arg(cell_value)));
    }, py::arg("cell_text"), py::arg("cell_value"));
    m.def("_price", [](py::object raw) { return opt_py(change_price(opt_arg(raw))); }, py::arg("raw"));
    m.def("_reason_label", &reason_label, py::arg("line"));
    m.def("_date_range", [](py::list dates) {
        std::vector<std::string> ds;
        for (auto d : dates) ds.push_back(to_utf8(d));
        return from_utf8(date_range(ds));
    }, py::arg("dates"));
}
