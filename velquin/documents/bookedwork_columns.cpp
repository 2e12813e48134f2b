// The columns of a backlog table read with the table's own figures: a header
// row (or two) together with the rows it governs, and the balance of a row
// read under it.
//
// A column is what its header says, read as words: a word for a ratio names a
// rate and a word for a thing a line, whatever the figures under it. Where the
// words leave the reading open (한율, 투자율: a name, or a ratio? 경비(비율),
// 매출액 대비 over 경비: a thing, or its ratio?) the column
// is read by its figures as it always was, a rate where they are percentages
// beside amounts. A column whose figures are, row by row, the difference of
// two period columns is a change, whatever it is called; columns of periods
// are put in order by their balances, where an opening balance of one is the
// ending balance of another, only where the header does not name the current
// period; business lines added up are held against the table's own total, the
// lines it adds. A header of two rows is read cell by cell, each lower cell
// under the upper cell that spans it, whichever row names the periods; a total
// under a period adds the lines under that period.
#include <algorithm>
#include <cmath>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

namespace {

// ----------------------------------------------------------------------------
// Figures

// A cell's figure as the table writes it, with the unit of its last written
// digit (1 for '1,234', 0.1 for '12.5'): the table's rounding. A dash, DART's
// nothing, is an exact 0.
struct Figure {
    double value = 0.0;
    double ulp = 0.0;
};

std::optional<Figure> figure(std::string_view cell) {
    const std::string_view t = text::strip(cell);
    if (t == "-") return Figure{};
    const auto v = plain_number(t);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    double ulp = 1.0;
    if (const size_t dot = t.rfind('.'); dot != std::string_view::npos) {
        size_t i = dot + 1;
        while (i < t.size()) {
            const char32_t c = text::next_cp(t, i);
            if (text::is_decimal(c)) ulp /= 10;
        }
    }
    return Figure{*v, ulp};
}

// Two written figures agree to `ulp` (and to the precision of doubles).
bool agree(double left, double right, double ulp) {
    return std::fabs(left - right) <= ulp + 1e-9 * std::max({std::fabs(left), std::fabs(right), 1.0});
}

// The marks that DART's filers write before a negative figure: △, ▽, ▲ and
// the fullwidth minus; and, in a column whose words name it (or one they leave
// open whose figures so written are amounts, `kAmountsByFigures`), ▼, the
// Greek Δ, the increment sign ∆ and the minus sign, and any of them in
// parentheses as well.
constexpr std::array<std::string_view, 4> kNegativeMarks = {"\u25B3", "\u25BD", "\u25B2", "\uFF0D"};
constexpr std::array<std::string_view, 4> kWordedNegativeMarks = {"\u25BC", "\u0394", "\u2206", "\u2212"};

// A text in parentheses, the parentheses taken off ('(△100,000)'); `t` when it is none.
std::string_view unbracketed(std::string_view t) {
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"}, {"\uFF08", "\uFF09"}})
        if (t.size() > open.size() + close.size() && t.starts_with(open) && t.ends_with(close))
            return text::strip(t.substr(open.size(), t.size() - open.size() - close.size()));
    return t;
}

template <size_t N>
const std::string_view* mark_before(std::string_view t, const std::array<std::string_view, N>& marks) {
    const auto m = std::find_if(marks.begin(), marks.end(), [&](std::string_view x) { return t.starts_with(x); });
    return m == marks.end() ? nullptr : &*m;
}

// The negative figure that `cell` writes after a mark of a negative ('△100,000'
// is −100,000; with the marks of a worded column, `worded`, '▼100,000',
// '−100,000' and '(△100,000)' too), and in `rest` the number after the mark.
std::optional<Figure> marked_figure(std::string_view cell, bool worded, std::string_view* rest = nullptr) {
    std::string_view t = text::strip(cell);
    if (worded) t = unbracketed(t);
    const std::string_view* mark = mark_before(t, kNegativeMarks);
    if (!mark && worded) mark = mark_before(t, kWordedNegativeMarks);
    if (!mark) return std::nullopt;
    t = text::strip(t.substr(mark->size()));
    if (t.empty() || t[0] == '-' || t[0] == '(' || !plain_number(t)) return std::nullopt;
    const auto fv = figure(t);
    if (!fv) return std::nullopt;
    if (rest) *rest = t;
    return Figure{-fv->value, fv->ulp};
}

// A line's figure and amount for the check: a plain number, or one written
// after a mark of a negative (marked_figure).
bool line_figure(std::string_view cell, Unit unit, bool worded, Figure& f, double& amount) {
    std::string_view t = cell;
    double sign = 1.0;
    if (!plain_number(t)) {
        if (!marked_figure(cell, worded, &t)) return false;
        sign = -1.0;
    }
    const auto fv = figure(t);
    const auto v = amount_to_eok(t, unit);
    if (!fv || !v) return false;
    f = Figure{sign * fv->value, fv->ulp};
    amount = sign * *v;
    return true;
}

// The search for changes pairs every two period columns and tries each other
// column against every pair, row by row: a header of more period columns, or
// of more other columns, is no table of periods and their changes, and is not
// searched.
constexpr size_t kMaxPeriodColumns = 12;
constexpr size_t kMaxChangeCandidates = 24;
// The rows below the header whose figures are tried: a movement schedule has
// a few dozen.
constexpr size_t kMaxRowsTried = 500;

// ----------------------------------------------------------------------------
// Words of the cells

std::string sf(std::string_view s) { return space_free(s); }
bool blank(std::string_view s) { return text::strip(s).empty(); }

// A business line as a header names it: a word that is no period, no change
// or rate (read with the column's `mark`), no number, no kind of figure (수량,
// 금액, 수주총액 …) and no backlog word. A total (합계) is one too.
bool names_line(std::string_view cell, char mark = kAsWorded) {
    const char marks[] = {mark};
    if (blank(cell) || column_comparing(cell, marks, 0) != Comparing::none || plain_number(cell)) return false;
    const std::string t = sf(cell);
    if (contains_any(t, METRIC_HEADER_WORDS) || contains_any(t, BACKLOG_KEYWORDS)) return false;
    const std::string_view one[] = {cell};
    return period_names(one)[0] == PeriodName::none && says_more(cell);
}

// A kind of figure under a period that is a balance: 잔액, 잔고 (수주잔고, 기말잔액),
// not an opening one (기초잔액, 전기이월).
bool names_balance(std::string_view cell) {
    const std::string t = sf(cell);
    return (text::contains(t, "잔액") || text::contains(t, "잔고")) && !text::contains(t, "기초") &&
           !text::contains(t, "이월");
}

bool is_total_label(std::string_view cell) {
    const std::string t = sf(cell);
    const std::string_view one[] = {t};
    return is_total_row(one);
}

// A header that names a total of some of the lines (소계, 조선 소계, 소계(조선),
// 국내합계): where it adds the lines before it, none of them (lines_added).
// Read without its spaces, as a total is: 기 계 and 설 계 are 기계 and 설계,
// lines spaced out.
bool names_subtotal(std::string_view cell) {
    if (is_total_label(cell)) return true;
    std::string t = sf(cell);
    if (t.ends_with(")")) {
        if (const size_t open = t.rfind('('); open != std::string::npos) t.resize(open);
    }
    return t.ends_with("소계");
}

// A cell of the lower header row that names a period word and is, under an
// upper cell naming the period, a line all the same: 전기 beside 토목 and 건축
// under 당기말 is electrical works, the period being named above.
bool names_line_below_period(std::string_view cell) {
    std::string t;  // the cell without white space ('전 기')
    for (size_t i = 0; i < cell.size();) {
        const size_t from = i;
        if (!text::is_space(text::next_cp(cell, i))) t.append(cell.substr(from, i - from));
    }
    return t == "전기";
}

// A header cell that names a time and nothing else (9월말, 3Q24, 반기말,
// 2024.3Q, 당분기말): digits, marks and the words of dates, periods and parts
// of a year only, and at least one of them a quarter, a half, a period, a
// month (9월) or a date (9.30). '조선 당분기' names a line of a period.
constexpr std::array<std::string_view, 13> kTimeWords = {"상반기", "하반기", "당반기", "전반기", "당분기",
                                                         "전분기", "전전기", "분기",   "반기",   "당기",
                                                         "전기",   "당해",   "전년"};
// What may stand beside them: 말, 현재, 누적, 2024년, 3개월.
constexpr std::array<std::string_view, 9> kTimeQualifiers = {"개월", "현재", "기준", "누적", "월",
                                                             "년",   "말",   "일",   "연"};

bool is_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// The first of `words` that `rest` begins with, empty if none.
template <size_t N>
std::string_view leading(std::string_view rest, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (rest.starts_with(w)) return w;
    return {};
}

bool names_time(std::string_view cell) {
    std::string t;  // the cell without white space, ASCII letters in lower case
    for (size_t i = 0; i < cell.size();) {
        const size_t from = i;
        const char32_t c = text::next_cp(cell, i);
        if (text::is_space(c)) continue;
        if (c < 0x80) t.push_back(static_cast<char>(text::is_ascii_alpha(c) ? (c | 0x20) : c));
        else t.append(cell.substr(from, i - from));
    }
    auto digit_at = [&](size_t b) {
        size_t i = b;
        return b < t.size() && text::is_decimal(text::next_cp(t, i));
    };
    auto digit_before = [&](size_t b) { return b > 0 && text::is_decimal(text::prev_cp(t, b)); };
    bool marked = false;
    for (size_t i = 0; i < t.size();) {
        const size_t from = i;
        const char32_t c = text::next_cp(t, i);
        if (c == U'q' || c == U'h') {  // 3Q, Q3, 1H, H1
            if (!digit_before(from) && !digit_at(i)) return false;
            marked = true;
        } else if (c < 0x80 && text::is_ascii_alpha(c)) {
            return false;
        } else if (c == U'.' || c == U'/') {
            marked = marked || (digit_before(from) && digit_at(i));
        } else if (is_syllable(c)) {
            const std::string_view rest = std::string_view(t).substr(from);
            std::string_view word = leading(rest, kTimeWords);
            if (!word.empty()) {
                marked = true;
            } else {
                word = leading(rest, kTimeQualifiers);
                if (word.empty()) return false;
                marked = marked || (word == "월" && digit_before(from));
            }
            i = from + word.size();
        }
    }
    return marked;
}

// A column that names a time and no current period (전기말 합계, 전년동기,
// 1분기, 상반기): another period's figure, or a part of the year, not a line.
bool names_other_time(std::string_view cell) {
    if (names_current_period_word(cell)) return false;
    const std::string_view one[] = {cell};
    return names_time(cell) || period_names(one)[0] != PeriodName::none;
}

// ----------------------------------------------------------------------------
// Header rows

// The rows a header governs: those below it down to the next named header.
size_t block_end(const Rows& rows, size_t h) {
    size_t end = h + 1;
    while (end < rows.size() && !is_named_header_row(rows[end])) ++end;
    return end;
}

// Two header rows: the upper one a label row of the same width beginning with
// the same label (the label cell spans both rows, and the grid repeats it).
bool two_rows(Row upper, Row lower) {
    if (upper.size() != lower.size() || upper.size() < 2) return false;
    if (blank(upper[0]) || sf(upper[0]) != sf(lower[0])) return false;
    return is_label_row(upper);
}

// The upper row names periods, and the lower cells only tell how each is
// counted (3분기, 연간, 3개월, 누적): the two read as one, each lower cell under
// the upper cell that spans it ('제56기' over '3분기' | '누적' gives '제56기
// 3분기' | '제56기 누적').
bool counts_periods(Row upper, Row lower) {
    const auto names = period_names(upper.subspan(1));
    bool any = false;
    for (size_t k = 1; k < upper.size(); ++k) {
        if (blank(upper[k])) continue;
        if (names[k - 1] == PeriodName::none) return false;
        any = true;
    }
    for (size_t k = 1; k < lower.size(); ++k)
        if (sf(lower[k]) != sf(upper[k]) && says_more(lower[k])) return false;
    return any;
}

// For each column of a header of two rows whose upper cells name periods
// (당기말 | 전기말 over 조선 | 해양 | 합계), the column of the upper cell that
// spans it; a cell spanning both rows (기타) stands under none but its own.
// Empty where the upper cells name anything else (국내 | 해외 over lines): a
// total there stands over every line, as the grid cannot tell a cell spanning
// columns from an empty upper cell beside it.
std::vector<size_t> period_spans(Row upper, Row lower) {
    std::vector<size_t> out(upper.size(), 0);
    std::vector<std::string_view> heads;
    size_t over = 0;
    for (size_t k = 1; k < upper.size(); ++k) {
        if (!blank(upper[k])) {
            over = k;
            const bool spans = k + 1 < upper.size() && blank(upper[k + 1]);
            if (spans || sf(upper[k]) != sf(lower[k])) heads.push_back(upper[k]);
        }
        out[k] = over;
    }
    if (heads.empty()) return {};
    const auto names = period_names(heads);
    if (!std::all_of(names.begin(), names.end(), [](PeriodName n) { return n == PeriodName::period; }) ||
        !cells_name_periods(heads))
        return {};
    return out;
}

// For each column of a header of two rows, whether the upper cell that spans
// it, other than its own, names a ratio or a comparison (매출액 대비, 비율,
// 전년比, 對매출).
std::vector<char> under_comparison(Row upper, Row lower) {
    std::vector<char> out(lower.size(), 0);
    bool against = false;
    for (size_t k = 1; k < lower.size() && k < upper.size(); ++k) {
        if (!blank(upper[k])) {
            const std::string t = sf(upper[k]);
            against = compared(upper[k]).kind != Comparing::none || t.find("대비") != t.npos ||
                      t.find("對") != t.npos || t.find("比") != t.npos;
        }
        out[k] = against && sf(upper[k]) != sf(lower[k]);
    }
    return out;
}

// A header cell's words without white space and without a unit in brackets at
// its end ('당기말 (단위: 억원)', '수주잔고(억원)'): the unit says nothing of
// what the column holds. '수량(대)' and '용량(MW)' keep theirs: those say it.
std::string without_unit(std::string_view cell) {
    std::string t = sf(cell);
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"}, {"\uFF08", "\uFF09"}}) {
        if (!t.ends_with(close)) continue;
        const size_t at = t.rfind(open);
        if (at == std::string::npos) continue;
        std::string_view inner = std::string_view(t).substr(at + open.size(), t.size() - at - open.size() - close.size());
        if (inner.starts_with("단위")) inner.remove_prefix(std::string_view("단위").size());
        if (inner.starts_with(":") || inner.starts_with("\uFF1A")) inner.remove_prefix(inner.starts_with(":") ? 1 : 3);
        if (std::find(BARE_UNIT_TOKENS.begin(), BARE_UNIT_TOKENS.end(), inner) != BARE_UNIT_TOKENS.end()) {
            t.resize(at);
            break;
        }
    }
    return t;
}

// A cell that names a period and nothing else (당기말, 전기, 3분기말, 반기말,
// 기말, 2024년말, 2024.12.31): '당기말 수량(대)' and '3분기말 건수' name a
// count of the period, '당기말 단가' a price.
bool names_period_alone(std::string_view cell) {
    const std::string t = without_unit(cell);
    if (t.empty()) return false;
    if (t == "기말" || names_time(t)) return true;
    if (!normalize_period(t)) return false;
    // A date: digits, its marks and the words of a date (년, 월, 일, 말, 현재).
    for (size_t i = 0; i < t.size();) {
        const size_t from = i;
        const char32_t c = text::next_cp(t, i);
        if (text::is_decimal(c) || c == U'.' || c == U'/' || c == U'-') continue;
        const std::string_view word = leading(std::string_view(t).substr(from), kTimeQualifiers);
        if (word.empty()) return false;
        i = from + word.size();
    }
    return true;
}

// A cell that names the backlog and nothing else (수주잔고, 잔액, 계약잔액,
// 수주잔고 금액), perhaps of a period named before it (당기말 수주잔고):
// '잔고율', '잔고 대수', '수주잔고 건수' and '잔액 단가' name a ratio, a count
// or a price of it.
constexpr std::array<std::string_view, 7> kBalanceAlone = {"잔고",     "잔액",         "기말잔액",    "수주잔고금액",
                                                          "잔고금액", "수주잔고잔액", "남은수행의무"};
bool names_balance_alone(std::string_view cell) {
    const std::string t = without_unit(cell);
    auto ends = [&](const auto& words) {
        for (std::string_view w : words) {
            if (!t.ends_with(w)) continue;
            const std::string_view before = std::string_view(t).substr(0, t.size() - w.size());
            if (before.empty() || names_period_alone(before)) return true;
        }
        return false;
    };
    return ends(BACKLOG_KEYWORDS) || ends(kBalanceAlone);
}

// For each column of a header of two rows, whether a listed thing in its
// lower cell (산업설비, 의료장비) is read by its figures rather than by the
// list. The list names the line where the column stands under no upper cell
// but its own, or under one that names a period (당기말) or the backlog
// (수주잔고, 잔고) and nothing else; under any other (수량(대), 단가, 진도율,
// 당기말 수량(대), 잔고율, or a group of lines) the word may name that
// thing's count, price or ratio as well, and where the same word stands twice
// in the lower row only one of them can be its backlog: the figures read both.
// A line written once under each period (당기말 | 전기말 over 본사 | 전기설비)
// stands twice by the layout: under periods no repeat counts.
std::vector<char> beyond_list(Row upper, Row lower) {
    const size_t n = std::min(upper.size(), lower.size());
    std::vector<char> out(lower.size(), 0);
    std::vector<size_t> over(n, 0);
    std::vector<size_t> at;
    std::vector<std::string_view> heads;
    for (size_t k = 1, head = 0; k < n; ++k) {
        if (!blank(upper[k])) {
            head = k;
            const bool spans = k + 1 < n && blank(upper[k + 1]);
            if (spans || sf(upper[k]) != sf(lower[k])) {
                at.push_back(k);
                heads.push_back(upper[k]);
            }
        }
        over[k] = head;
    }
    const auto names = period_names(heads);
    // The upper cell's place among `heads`, none for a cell spanning both rows.
    auto head_of = [&](size_t k) -> std::optional<size_t> {
        const auto i = std::find(at.begin(), at.end(), over[k]);
        if (over[k] == 0 || i == at.end()) return std::nullopt;
        return static_cast<size_t>(i - at.begin());
    };
    auto under_period = [&](size_t k) {
        const auto i = head_of(k);
        return i && (names[*i] != PeriodName::none || names_time(heads[*i]));
    };
    auto stands_by_list = [&](size_t k) {
        const auto i = head_of(k);
        return !i || names_period_alone(heads[*i]) || names_balance_alone(heads[*i]);
    };
    std::vector<std::string> listed;
    for (size_t k = 1; k < n; ++k)
        if (compared(lower[k]).listed && !under_period(k)) listed.push_back(sf(lower[k]));
    for (size_t k = 1; k < n; ++k) {
        if (!compared(lower[k]).listed) continue;
        const bool twice = !under_period(k) && std::count(listed.begin(), listed.end(), sf(lower[k])) > 1;
        out[k] = twice || !stands_by_list(k);
    }
    return out;
}

std::vector<std::string> composed(Row upper, Row lower) {
    std::vector<std::string> out;
    out.reserve(lower.size());
    out.emplace_back(lower[0]);
    std::string_view over;
    for (size_t k = 1; k < lower.size(); ++k) {
        if (!blank(upper[k])) over = upper[k];
        const bool alone = over.empty() || blank(lower[k]) || sf(lower[k]) == sf(over);
        out.push_back(alone ? std::string(over.empty() ? lower[k] : over)
                            : std::string(over) + " " + std::string(lower[k]));
    }
    return out;
}

}  // namespace

// ----------------------------------------------------------------------------
// A header row and the rows it governs

class HeaderBlock {
  public:
    // What a header of two rows gives for every row under it: the balance
    // column of the current period (잔액 under 당기), or the business lines of
    // the current period with their total, if any.
    struct Grouping {
        bool balance = false;
        std::vector<size_t> cols;
        std::optional<size_t> total;
        // Of `cols`, the totals beside the total (합계 beside 소계): no lines of
        // it in the check; and the subtotals named after their lines (조선 소계),
        // none where the lines before them add up to them.
        std::vector<size_t> totals;
        std::vector<size_t> subtotals;
        // Of `cols`, those whose words leave them open (한율) or that a
        // company's mark names (나비(주)), read in the check as they always were.
        std::vector<size_t> open;
    };

    HeaderBlock(const Rows& rows, size_t h) : rows_(rows), h_(h) {
        const Row lower = rows[h];
        bool composed_rows = false;
        if (h > 0 && two_rows(rows[h - 1], lower)) {
            upper_ = period_spans(rows[h - 1], lower);
            against_ = under_comparison(rows[h - 1], lower);
            listed_by_figures_ = beyond_list(rows[h - 1], lower);
            lower_marks_ = open_marks(lower);
            if (read_groups(rows[h - 1], lower)) return;
            if (counts_periods(rows[h - 1], lower)) {
                owned_ = composed(rows[h - 1], lower);
                composed_rows = true;
            }
        }
        if (!composed_rows) owned_.assign(lower.begin(), lower.end());
        cells_.assign(owned_.begin(), owned_.end());
        read_axis();
    }

    const std::optional<Grouping>& grouping() const { return grouping_; }
    Row header() const { return Row(cells_.data(), cells_.size()); }
    // How the table's figures read each column of `header()` (kAsWorded,
    // kChangeByFigures, kRateByFigures).
    std::span<const char> marks() const { return marks_; }
    // Of a header of two rows under periods, the column of the upper cell over
    // each column; empty for a header of one row or under other upper cells.
    std::span<const size_t> upper() const { return upper_; }
    AxisKind kind() const { return kind_; }
    std::optional<size_t> current() const { return current_; }
    // The latest column by a chain of balances where the header names another
    // current period (and `current()` is the header's).
    std::optional<size_t> chained() const { return chained_; }

  private:
    // The columns under one upper cell of a header of two rows.
    struct Group {
        size_t head = 0;           // the column of the upper cell
        std::vector<size_t> cols;  // the columns it spans
        bool single = false;       // one cell spanning both rows
    };

    // -- A header of two rows read by groups ---------------------------------

    bool read_groups(Row upper, Row lower) {
        std::vector<Group> groups;
        for (size_t k = 1; k < upper.size(); ++k) {
            if (!blank(upper[k])) groups.push_back(Group{k, {}, false});
            if (groups.empty()) return false;  // a lower cell under no upper one
            groups.back().cols.push_back(k);
        }
        std::vector<const Group*> spread;
        for (Group& g : groups) {
            g.single = g.cols.size() == 1 && sf(lower[g.cols[0]]) == sf(upper[g.head]);
            if (!g.single) {
                spread.push_back(&g);
            } else if (comparing(upper[g.head]) == Comparing::none) {
                return false;  // a column of its own that neither compares nor divides
            }
        }
        if (spread.empty()) return false;
        std::vector<std::string_view> heads;
        for (const Group* g : spread) heads.push_back(upper[g->head]);
        const auto names = period_names(heads);
        const bool periods = std::all_of(names.begin(), names.end(), [](PeriodName n) { return n == PeriodName::period; });
        if (periods && cells_name_periods(heads)) return read_period_groups(lower, spread, heads);
        if (std::all_of(heads.begin(), heads.end(), [](std::string_view h) { return names_line(h); }))
            return read_line_groups(upper, lower, spread);
        return false;
    }

    // Periods over kinds of figure or over business lines: the current period's
    // balance column, else its lines.
    bool read_period_groups(Row lower, const std::vector<const Group*>& spread,
                            const std::vector<std::string_view>& heads) {
        std::vector<std::string_view> pseudo{lower[0]};
        pseudo.insert(pseudo.end(), heads.begin(), heads.end());
        const auto cur = current_period_index(Row(pseudo.data(), pseudo.size()));
        if (!cur || *cur < 1 || *cur > spread.size()) return false;
        const Group& current = *spread[*cur - 1];
        bool balances = true;
        for (const Group* g : spread)
            balances = balances && std::count_if(g->cols.begin(), g->cols.end(),
                                                 [&](size_t k) { return names_balance(lower[k]); }) == 1;
        if (balances) {
            for (size_t k : current.cols)
                if (names_balance(lower[k])) grouping_ = Grouping{true, {k}, std::nullopt, {}, {}, {}};
            return true;
        }
        Grouping lines;
        for (const Group* g : spread)
            for (size_t k : g->cols) {
                if (compares_below(lower, k)) continue;
                const bool line = names_line(lower[k], lower_mark(k)) ||
                                  (names_line_below_period(lower[k]) && beside_lines(lower, *g));
                if (!line) return false;
                if (g != &current) continue;
                if (is_total_label(lower[k]) && !lines.total) {
                    lines.total = k;
                    continue;
                }
                lines.cols.push_back(k);
                if (is_total_label(lower[k])) lines.totals.push_back(k);
                else if (names_subtotal(lower[k])) lines.subtotals.push_back(k);
                const Compared c = compared(lower[k]);
                if ((c.open && lower_mark(k) != kAmountsByFigures) || c.as_before) lines.open.push_back(k);
            }
        if (lines.cols.size() < 2) return false;
        grouping_ = std::move(lines);
        return true;
    }

    // Some other lower cell of the group names a line that is no total.
    bool beside_lines(Row lower, const Group& g) const {
        return std::any_of(g.cols.begin(), g.cols.end(), [&](size_t j) {
            return names_line(lower[j], lower_mark(j)) && !names_subtotal(lower[j]);
        });
    }

    char lower_mark(size_t k) const { return k < lower_marks_.size() ? lower_marks_[k] : kAsWorded; }

    // A word that ends as a ratio's does but names a thing (경비, 설비) under
    // an upper cell that names a ratio or a comparison (매출액 대비 over 경비):
    // the ratio of that thing, perhaps; its figures read it.
    bool said_against(size_t k, const Compared& c) const {
        if (c.kind != Comparing::none || !c.rate_like || c.as_before) return false;
        return (k < against_.size() && against_[k]) ||
               (c.listed && k < listed_by_figures_.size() && listed_by_figures_[k]);
    }

    // Business lines over periods: under each line the current period's column.
    bool read_line_groups(Row upper, Row lower, const std::vector<const Group*>& spread) {
        std::optional<std::string> current;
        Grouping lines;
        for (const Group* g : spread) {
            std::vector<std::string_view> cells{lower[0]};
            std::vector<size_t> at{0};
            for (size_t k : g->cols)
                if (!blank(lower[k]) && !compares_below(lower, k)) {
                    cells.push_back(lower[k]);
                    at.push_back(k);
                }
            if (cells.size() < 2 || !cells_name_periods(std::span(cells).subspan(1))) return false;
            if (!current) {
                const auto cur = current_period_index(Row(cells.data(), cells.size()));
                if (!cur || *cur >= cells.size()) return false;
                current = sf(cells[*cur]);
            }
            const auto match = std::find_if(at.begin() + 1, at.end(), [&](size_t k) { return sf(lower[k]) == *current; });
            if (match == at.end()) return false;
            if (is_total_label(upper[g->head]) && !lines.total) {
                lines.total = *match;
                continue;
            }
            lines.cols.push_back(*match);
            if (const Compared c = compared(upper[g->head]); c.open || c.as_before) lines.open.push_back(*match);
        }
        if (lines.cols.empty() || lines.cols.size() + (lines.total ? 1 : 0) < 2) return false;
        grouping_ = std::move(lines);
        return true;
    }

    // -- One header row: its axis, checked by the figures ---------------------

    void read_axis() {
        const Row header = this->header();
        marks_.assign(header.size(), kAsWorded);
        // A metric or backlog word in any cell rules out an axis (a contract
        // list's header): its figures then decide nothing.
        for (size_t k = 1; k < header.size(); ++k) {
            const std::string t = sf(header[k]);
            if (contains_any(t, METRIC_HEADER_WORDS) || contains_any(t, BACKLOG_KEYWORDS)) return;
        }
        marks_ = open_marks(header);
        find_changes();
        kind_ = header_axis_kind(header, marks_);
        const std::vector<size_t> axis = axis_columns();
        if (kind_ == AxisKind::period) {
            // Where the header names the current period its words stand, even
            // where the balances chain otherwise (an opening restated can equal
            // another period's ending by chance); the chain orders the columns
            // only where the words leave it open.
            current_ = named_current_period(header, marks_);
            if (current_) {
                if (const auto chained = chain_latest(axis); chained && *chained != *current_) chained_ = chained;
                return;
            }
            current_ = chain_latest(axis);
            if (!current_) current_ = current_period_index(header, marks_);
            return;
        }
        if (kind_ != AxisKind::segment || axis.size() < 2) return;
        // Headers that name a time but no period read as periods where their
        // balances run in one chain through all of them.
        for (size_t k : axis)
            if (!names_time(header[k]) && !normalize_period(sf(header[k]))) return;
        if (auto latest = chain_latest(axis)) {
            kind_ = AxisKind::period;
            current_ = latest;
        }
    }

    // The columns that decide the axis: not blank, not a change or a rate.
    std::vector<size_t> axis_columns() const {
        std::vector<size_t> out;
        for (size_t k = 1; k < cells_.size(); ++k)
            if (!blank(cells_[k]) && column_comparing(cells_[k], marks_, k) == Comparing::none) out.push_back(k);
        return out;
    }

    // The marks of `header` (a header row, or the lower row of two) for the
    // columns whose words leave the reading open (한율, 투자율, 재난대비): each is
    // read by its figures as it always was, beside those of the columns whose
    // words end as no ratio's do. It is a rate where, in every row where it
    // holds a figure other than 0, the figure is below 1,000 and the largest
    // figure beside it a thousand times it, or a hundred times it where it
    // alone writes decimals; else a line, as where the table holds no figure
    // to tell. That is no rule of sizes of its own: it keeps the earlier
    // reading where the words leave two readings. A line whose figures written
    // after a mark that only a worded column reads (▼427,093) are amounts by
    // the same test, and none percentages, reads those marks as negatives too.
    std::vector<char> open_marks(Row header) const {
        std::vector<char> marks(header.size(), kAsWorded);
        std::vector<size_t> open, neighbours;
        for (size_t k = 1; k < header.size(); ++k) {
            if (blank(header[k])) continue;
            const Compared c = compared(header[k]);
            if (c.open || said_against(k, c)) open.push_back(k);
            else if (c.kind == Comparing::none && !c.rate_like) neighbours.push_back(k);
        }
        if (open.empty() || neighbours.empty()) return marks;
        const std::vector<char> read = read_by_figures(open, neighbours);
        for (size_t j = 0; j < open.size(); ++j) marks[open[j]] = read[j];
        return marks;
    }

    // Of `open`, the mark of each by its figures beside the amounts of
    // `neighbours`, as open_marks says; each cell's figure is read once.
    std::vector<char> read_by_figures(const std::vector<size_t>& open, const std::vector<size_t>& neighbours) const {
        // Rows where the column's plain figure, or its figure after a mark
        // only a worded column reads, is a percentage and where an amount.
        std::vector<size_t> rate_rows(open.size(), 0), amount_rows(open.size(), 0);
        std::vector<size_t> marked_rate_rows(open.size(), 0), marked_amount_rows(open.size(), 0);
        const size_t end = std::min(this->end(), h_ + 1 + kMaxRowsTried);
        for (size_t r = h_ + 1; r < end; ++r) {
            const Row row = rows_[r];
            bool read = false;
            double largest = 0.0;
            bool decimals = false;
            for (size_t j = 0; j < open.size(); ++j) {
                if (open[j] >= row.size()) continue;
                auto fc = figure(row[open[j]]);
                bool marked = false;
                if (!fc) {
                    fc = marked_figure(row[open[j]], true);
                    if (!fc || marked_figure(row[open[j]], false)) continue;
                    marked = true;
                }
                if (fc->value == 0.0) continue;
                if (!read) {
                    for (size_t k : neighbours) {
                        if (k >= row.size()) continue;
                        const auto fn = figure(row[k]);
                        if (!fn) continue;
                        largest = std::max(largest, std::fabs(fn->value));
                        decimals = decimals || (fn->value != 0.0 && fn->ulp < 1.0);
                    }
                    read = true;
                }
                auto& rates = marked ? marked_rate_rows : rate_rows;
                auto& amounts = marked ? marked_amount_rows : amount_rows;
                const double v = std::fabs(fc->value);
                if (v >= 1000.0) {
                    ++amounts[j];  // no percentage, whatever stands beside it
                    continue;
                }
                if (largest == 0.0) continue;
                const bool percentage = largest >= 1000.0 * std::max(v, 1.0) ||
                                        (fc->ulp < 1.0 && !decimals && largest >= 100.0 * v);
                ++(percentage ? rates : amounts)[j];
            }
        }
        std::vector<char> out(open.size(), kAsWorded);
        for (size_t j = 0; j < open.size(); ++j) {
            if (rate_rows[j] > 0 && amount_rows[j] == 0) out[j] = kRateByFigures;
            else if (marked_amount_rows[j] > 0 && marked_rate_rows[j] == 0) out[j] = kAmountsByFigures;
        }
        return out;
    }

    // A lower cell of a header of two rows that compares: a change or a rate by
    // its word, or, its words leaving it open, a rate by its figures.
    bool compares_below(Row lower, size_t k) const {
        return column_comparing(lower[k], lower_marks_, k) != Comparing::none;
    }

    // Columns whose figures are the difference of two period columns, row by
    // row, are changes. Only periods make a difference a change: in 조선 | 해양
    // | 합계 every column is the difference of the other two.
    void find_changes() {
        const std::vector<size_t> axis = axis_columns();
        std::vector<std::string_view> cells;
        for (size_t k : axis) cells.push_back(cells_[k]);
        const auto names = period_names(cells);
        std::vector<size_t> periods, others;
        std::vector<std::string_view> period_cells;
        for (size_t j = 0; j < axis.size(); ++j) {
            if (names[j] == PeriodName::period) {
                periods.push_back(axis[j]);
                period_cells.push_back(cells[j]);
            } else {
                others.push_back(axis[j]);
            }
        }
        if (periods.size() < 2 || periods.size() > kMaxPeriodColumns || !cells_name_periods(period_cells)) return;
        if (others.empty() || others.size() > kMaxChangeCandidates) return;
        differences_of_periods(periods, others);
    }

    // Marks in `marks_` each of `others` that holds, in at least two rows with
    // figures and in every row where the three have figures, the difference a −
    // b of two of `periods` (a and b taken either way), to the table's rounding.
    // Each cell's figure is read once; the pairs a column still matches are
    // narrowed row by row.
    void differences_of_periods(const std::vector<size_t>& periods, const std::vector<size_t>& others) {
        struct Pair {
            size_t a, b;  // positions in `periods`
            size_t rows = 0;
        };
        std::vector<Pair> all;
        for (size_t a = 0; a < periods.size(); ++a)
            for (size_t b = 0; b < periods.size(); ++b)
                if (a != b) all.push_back(Pair{a, b});
        std::vector<std::vector<Pair>> open(others.size(), all);
        std::vector<std::optional<Figure>> fp(periods.size());
        const size_t end = std::min(this->end(), h_ + 1 + kMaxRowsTried);
        for (size_t r = h_ + 1; r < end; ++r) {
            const Row row = rows_[r];
            bool read = false;
            for (size_t j = 0; j < others.size(); ++j) {
                if (open[j].empty() || others[j] >= row.size()) continue;
                const auto fc = figure(row[others[j]]);
                if (!fc) continue;
                if (!read) {
                    for (size_t i = 0; i < periods.size(); ++i)
                        fp[i] = periods[i] < row.size() ? figure(row[periods[i]]) : std::nullopt;
                    read = true;
                }
                std::erase_if(open[j], [&](Pair& p) {
                    const auto& fa = fp[p.a];
                    const auto& fb = fp[p.b];
                    if (!fa || !fb) return false;
                    if (!agree(fc->value, fa->value - fb->value, std::max({fa->ulp, fb->ulp, fc->ulp}))) return true;
                    if (fa->value != 0.0 || fb->value != 0.0 || fc->value != 0.0) ++p.rows;
                    return false;
                });
            }
        }
        for (size_t j = 0; j < others.size(); ++j)
            if (std::any_of(open[j].begin(), open[j].end(), [](const Pair& p) { return p.rows >= 2; }))
                marks_[others[j]] = kChangeByFigures;
    }

    // The latest of `cols` by the figures: where the rows hold an opening and an
    // ending balance, a column whose opening equals another column's ending
    // comes after it. Only a chain that runs once through every column answers.
    std::optional<size_t> chain_latest(const std::vector<size_t>& cols) const {
        if (cols.size() < 2) return std::nullopt;
        const size_t end = this->end();
        size_t o = h_ + 1;
        while (o < end && !is_opening_balance_row(rows_[o])) ++o;
        size_t e = o + 1;
        while (e < end && !is_ending_balance_row(rows_[e]) &&
               !(rows_[e].size() > 0 && sf(rows_[e][0]).starts_with("기말")))
            ++e;
        if (e >= end) return std::nullopt;
        const size_t n = cols.size();
        std::vector<double> opening(n), ending(n);
        for (size_t j = 0; j < n; ++j) {
            const size_t k = cols[j];
            if (k >= rows_[o].size() || k >= rows_[e].size()) return std::nullopt;
            const auto fo = figure(rows_[o][k]), fe = figure(rows_[e][k]);
            if (!fo || !fe || fo->value == 0.0 || fe->value == 0.0) return std::nullopt;
            opening[j] = fo->value;
            ending[j] = fe->value;
        }
        std::unordered_map<double, size_t> by_ending;
        for (size_t j = 0; j < n; ++j)
            if (!by_ending.emplace(ending[j], j).second) return std::nullopt;
        constexpr size_t kNone = static_cast<size_t>(-1);
        std::vector<size_t> next(n, kNone);
        size_t first = kNone, heads = 0;
        for (size_t j = 0; j < n; ++j) {
            const auto before = by_ending.find(opening[j]);
            if (before == by_ending.end() || before->second == j) {
                ++heads;
                first = j;
                continue;
            }
            if (next[before->second] != kNone) return std::nullopt;
            next[before->second] = j;
        }
        if (heads != 1) return std::nullopt;
        size_t last = first, seen = 1;
        while (next[last] != kNone && seen <= n) {
            last = next[last];
            ++seen;
        }
        if (seen != n) return std::nullopt;
        return cols[last];
    }

    // The end of the rows the header governs, found when first asked for.
    size_t end() const {
        if (!end_) end_ = block_end(rows_, h_);
        return *end_;
    }

    const Rows& rows_;
    const size_t h_;
    mutable std::optional<size_t> end_;
    std::vector<std::string> owned_;
    std::vector<std::string_view> cells_;
    std::vector<char> marks_;
    AxisKind kind_ = AxisKind::none;
    std::optional<size_t> current_;
    std::optional<size_t> chained_;
    std::optional<Grouping> grouping_;
    std::vector<size_t> upper_;      // of a header of two rows: the upper cell over each column
    std::vector<char> lower_marks_;  // of a header of two rows: the marks of its lower cells
    std::vector<char> against_;      // of a header of two rows: the columns under_comparison gives
    std::vector<char> listed_by_figures_;  // of a header of two rows: the columns beyond_list gives
};

HeaderBlocks::HeaderBlocks(const Rows& rows) : rows_(rows) {}
HeaderBlocks::~HeaderBlocks() = default;

const HeaderBlock& HeaderBlocks::at(size_t header_index) {
    auto& slot = blocks_[header_index];
    if (!slot) slot = std::make_unique<HeaderBlock>(rows_, header_index);
    return *slot;
}

// ----------------------------------------------------------------------------
// The balance of a row

namespace {

// A flag for each column of `size` that `cols` holds, and the flag of column `k`.
std::vector<char> flags(const std::vector<size_t>& cols, size_t size) {
    std::vector<char> out(size, 0);
    for (size_t k : cols)
        if (k < size) out[k] = 1;
    return out;
}
bool flagged(const std::vector<char>& f, size_t k) { return k < f.size() && f[k]; }

// The lines added up, held against the total figure `ft`: whether there are
// two lines or more to add, whether they agree with it to the table's rounding
// (each written figure rounded to its last digit, so the sum of n of them may
// be off by (n + 1) / 2 of it), and their amounts added up. Of `open`, the
// columns whose words leave them open, the figures are read as they always were.
struct LineSum {
    bool checked = false;
    bool agree = true;
    double amount = 0.0;
};

LineSum add_lines(Row row, const std::vector<size_t>& lines, const Figure& ft, Unit unit, bool marked,
                  const std::vector<char>& open) {
    std::vector<double> figures, amounts;
    double ulp = ft.ulp;
    for (size_t k : lines) {
        Figure f;
        double v = 0.0;
        if (k >= row.size()) continue;
        if (marked) {
            if (!line_figure(row[k], unit, !flagged(open, k), f, v)) continue;
        } else {
            if (!plain_number(row[k])) continue;
            const auto pf = figure(row[k]);
            const auto pv = amount_to_eok(row[k], unit);
            if (!pf || !pv) continue;
            f = *pf;
            v = *pv;
        }
        figures.push_back(f.value);
        amounts.push_back(v);
        ulp = std::max(ulp, f.ulp);
    }
    LineSum out;
    if (figures.size() < 2) return out;
    out.checked = true;
    const double n = static_cast<double>(figures.size());
    out.agree = agree(num::sum(figures), ft.value, std::floor((n + 1) / 2) * ulp);
    out.amount = num::round(num::sum(amounts), 6);
    return out;
}

// Business lines held against their total: a check where they differ beyond
// the table's rounding however they are read: as plain figures (a figure
// written after a mark of a negative passed over), with those negatives, and
// as the lines the total adds (`added`: other periods, totals and rates left
// out), with them; where a reading finds fewer than two lines to add there is
// nothing to check. The check names the lines the total adds.
void check_lines(Row row, const std::vector<size_t>& lines, const std::vector<size_t>& added, size_t total,
                 Unit unit, Check* check, const std::vector<char>& open = {}) {
    if (!check || total >= row.size()) return;
    const auto ft = figure(row[total]);
    const auto tv = amount_to_eok(row[total], unit);
    if (!ft || !tv) return;
    const LineSum plain = add_lines(row, lines, *ft, unit, false, open);
    if (!plain.checked || plain.agree) return;
    const LineSum marked = add_lines(row, lines, *ft, unit, true, open);
    if (!marked.checked || marked.agree) return;
    const LineSum only_added = added == lines ? marked : add_lines(row, added, *ft, unit, true, open);
    if (!only_added.checked || only_added.agree) return;
    check->lines = LineCheck{only_added.amount, *tv};
}

void check_lines(Row row, const std::vector<size_t>& lines, size_t total, Unit unit, Check* check) {
    check_lines(row, lines, lines, total, unit, check);
}

// The first word of `cell` ('국내' of '국내 건축'), and in `more` whether
// another word follows it.
std::string_view first_word(std::string_view cell, bool& more) {
    const std::string_view t = text::strip(cell);
    size_t i = 0;
    while (i < t.size()) {
        const size_t from = i;
        if (text::is_space(text::next_cp(t, i))) {
            more = true;
            return t.substr(0, from);
        }
    }
    more = false;
    return t;
}

// Whether the words of the subtotal `names[k]` let it add the lines `run`
// before it: a subtotal of the others (기타 소계) adds none of the lines named
// before it, nor does one that names another group than the one all of them
// name first (해외 소계 after 국내 건축 | 국내 토목). Where the lines share no
// first word to name their group (상선 | 특수선), a subtotal named for a group
// adds them only where more lines follow it before the total (상선 | 특수선 |
// 조선 소계 | 해양 | 합계, `lines_follow`): standing last, beside a total it
// equals, it may as well be a group of its own that the total leaves out
// (상선 | 특수선 | 해양 소계 | 합계).
bool subtotal_of_run(Row names, const std::vector<size_t>& run, size_t k, bool lines_follow) {
    if (k >= names.size()) return false;
    bool more = false;
    std::string group(first_word(names[k], more));
    if (!more) {
        group = sf(group);
        if (group.ends_with(")")) {
            if (const size_t open = group.rfind('('); open != std::string::npos) group.resize(open);
        }
        if (group.ends_with("소계")) group.resize(group.size() - std::string_view("소계").size());
    }
    if (group.starts_with("소계")) return true;
    if (group == "기타") return false;
    if (group.empty()) return true;
    std::optional<std::string_view> shared;
    for (size_t j : run) {
        if (j >= names.size()) return lines_follow;
        const std::string_view w = first_word(names[j], more);
        if (!more || (shared && *shared != w)) return lines_follow;
        shared = w;
    }
    return !shared || *shared == group;
}

// Every line of `run` holds a figure in `row`, and together they add up to the
// figure of the subtotal `k` exactly, to the finest precision they are written
// in (a sum within rounding may be chance).
bool run_adds_up(Row row, const std::vector<size_t>& run, size_t k, Unit unit, const std::vector<char>& open) {
    Figure fs;
    double v = 0.0;
    if (k >= row.size() || !line_figure(row[k], unit, true, fs, v)) return false;
    std::vector<double> figures;
    double ulp = fs.ulp;
    for (size_t j : run) {
        Figure f;
        if (j >= row.size() || !line_figure(row[j], unit, !flagged(open, j), f, v)) return false;
        figures.push_back(f.value);
        ulp = std::min(ulp, f.ulp);
    }
    return std::fabs(num::sum(figures) - fs.value) < ulp / 2;
}

// The lines a total (the column `at`) adds, of the lines `lines` (in the order
// of the header `names`): every one but the totals (`total`: 소계 beside 합계)
// and the subtotals named after their lines (`subtotal`: 조선 소계) that two
// lines or more before them, since the last subtotal or total, add up to
// exactly in `row`. Any other subtotal (one that follows a single line, one of
// another group, one the lines miss) is a line.
template <class Total, class Subtotal>
std::vector<size_t> lines_added(Row row, Row names, const std::vector<size_t>& lines, size_t at, Unit unit,
                                const std::vector<char>& open, Total total, Subtotal subtotal) {
    // Of each line, whether a line or a subtotal stands after it before the total.
    std::vector<char> followed(lines.size(), 0);
    for (size_t i = lines.size(), seen = 0; i-- > 0;) {
        followed[i] = static_cast<char>(seen);
        if (lines[i] < at && !total(lines[i])) seen = 1;
    }
    std::vector<size_t> out, run;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t k = lines[i];
        if (total(k)) {
            run.clear();
            continue;
        }
        if (!subtotal(k)) {
            out.push_back(k);
            run.push_back(k);
            continue;
        }
        if (run.size() < 2 || !subtotal_of_run(names, run, k, followed[i]) || !run_adds_up(row, run, k, unit, open))
            out.push_back(k);
        run.clear();
    }
    return out;
}

// The lines of the current period added up, or their total where the table
// states one (held against the lines).
std::optional<double> lines_value(Row row, Row names, const HeaderBlock::Grouping& g, Unit unit, Check* check) {
    if (g.total && *g.total < row.size()) {
        if (auto v = amount_to_eok(row[*g.total], unit)) {
            const std::vector<char> open = flags(g.open, row.size()), totals = flags(g.totals, row.size()),
                                    subtotals = flags(g.subtotals, row.size());
            const std::vector<size_t> added = lines_added(
                row, names, g.cols, *g.total, unit, open, [&](size_t k) { return flagged(totals, k); },
                [&](size_t k) { return flagged(subtotals, k); });
            check_lines(row, g.cols, added, *g.total, unit, check, open);
            return v;
        }
    }
    std::vector<double> kept;
    for (size_t k : g.cols) {
        if (k >= row.size() || !plain_number(row[k])) continue;
        if (auto v = amount_to_eok(row[k], unit)) kept.push_back(*v);
    }
    if (kept.empty()) return std::nullopt;
    return num::round(num::sum(kept), 6);
}

std::optional<double> grouped_value(Row row, Row names, const HeaderBlock::Grouping& g, Unit unit, Check* check) {
    if (!g.balance) return lines_value(row, names, g, unit, check);
    if (g.cols.empty() || g.cols[0] >= row.size()) return std::nullopt;
    return amount_to_eok(row[g.cols[0]], unit);
}

std::optional<double> segment_sum(Row header, std::span<const char> marks, Row row, Unit default_unit) {
    std::vector<double> kept;
    for (size_t k = 1; k < row.size(); ++k) {
        if (k < header.size() && column_comparing(header[k], marks, k) != Comparing::none) continue;
        if (!plain_number(row[k])) continue;
        if (auto v = amount_to_eok(row[k], default_unit)) kept.push_back(*v);
    }
    if (kept.empty()) return std::nullopt;
    return num::round(num::sum(kept), 6);
}

// A total column read as the header names it, over business lines (조선 | 해양 |
// 합계): the lines it adds are held against it. Columns that compare by their
// words (a change, a ratio) are none; columns of changes or rates by their
// figures, totals (소계), subtotals that add up the lines before them (조선
// 소계) and other periods are read as lines only in the plain reading, not as
// lines the total adds; under a header of two rows under periods, the lines a
// total adds are those under its own period (`upper`: 조선 | 발전설비 | 합계
// under 당기말, not those under 전기말), but for the columns whose words leave
// them open or that a company's mark names, read as they always were; a total
// of balances over parts of a
// year (1분기 | 2분기 | 3분기 | 합계) is not their sum and is not checked.
// The value's column may stand past a short header (a row of two cells under a
// header of one that names the backlog): no total is named there.
void check_named_total(Row header, std::span<const char> marks, std::span<const size_t> upper, size_t p, Row row,
                       Unit unit, Check* check) {
    if (!check || p >= header.size() || !is_total_label(header[p])) return;
    std::vector<char> without_total(header.size(), kAsWorded);
    without_total[p] = kChangeByFigures;
    if (header_axis_kind(header, without_total) != AxisKind::segment) return;
    // A total whose own cell spans both header rows stands under no period.
    const auto over = [&](size_t k) { return k < upper.size() ? upper[k] : 0; };
    bool grouped = false;
    for (size_t k = 1; k < header.size() && !grouped; ++k) grouped = k != p && over(k) == over(p);
    const bool total_names_time = names_other_time(header[p]);
    std::vector<size_t> lines, counted;
    std::vector<char> open(header.size(), 0);
    for (size_t k = 1; k < header.size(); ++k) {
        if (k == p || blank(header[k])) continue;
        const Compared c = compared(header[k]);
        if (c.kind != Comparing::none || (grouped && !c.open && !c.as_before && over(k) != over(p))) continue;
        lines.push_back(k);
        open[k] = (c.open && !(k < marks.size() && marks[k] == kAmountsByFigures)) || c.as_before;
        const bool by_figures = k < marks.size() && (marks[k] == kChangeByFigures || marks[k] == kRateByFigures);
        if (by_figures || (!total_names_time && names_other_time(header[k]))) continue;
        counted.push_back(k);
    }
    const std::vector<size_t> added = lines_added(
        row, header, counted, p, unit, open, [&](size_t k) { return is_total_label(header[k]); },
        [&](size_t k) { return names_subtotal(header[k]); });
    check_lines(row, lines, added, p, unit, check, open);
}

}  // namespace

std::optional<double> balance_value_under(const Rows& rows, size_t row_index, std::optional<size_t> header_index,
                                          Unit default_unit, HeaderBlocks& blocks, Check* check) {
    const Row row = rows[row_index];
    if (!header_index) return std::nullopt;
    const HeaderBlock& block = blocks.at(*header_index);
    if (block.grouping()) return grouped_value(row, rows[*header_index], *block.grouping(), default_unit, check);
    const Row named = rows[*header_index];
    auto index = preferred_value_index(named, row);
    if (index) {
        const size_t preferred = *index;
        index = amount_column(rows, header_index, preferred);
        if (*index < row.size()) {
            if (auto v = amount_to_eok(row[*index], default_unit)) {
                if (*index == preferred)
                    check_named_total(named, block.marks(), block.upper(), preferred, row, default_unit, check);
                return v;
            }
        }
    }
    switch (block.kind()) {
        case AxisKind::period: {
            const auto cur = block.current();
            if (!cur || *cur >= row.size()) return std::nullopt;
            auto v = amount_to_eok(row[*cur], default_unit);
            if (v && check && block.chained()) {
                const Row header = block.header();
                check->order = OrderCheck{std::string(text::strip(header[*cur])),
                                          std::string(text::strip(header[*block.chained()]))};
            }
            return v;
        }
        case AxisKind::segment: return segment_sum(block.header(), block.marks(), row, default_unit);
        default: return std::nullopt;
    }
}

std::optional<double> balance_value_from_row(const Rows& rows, size_t row_index, Unit default_unit) {
    HeaderBlocks blocks(rows);
    return balance_value_under(rows, row_index, nearest_header(rows, static_cast<long long>(row_index)),
                               default_unit, blocks);
}

// ----------------------------------------------------------------------------
// A roll-forward laid out by columns

namespace {

// In a header row, the opening column (기초 …) and the ending column after it
// that names the backlog (기말 수주잔고, 기말 계약잔액): a roll-forward of
// other balances (기말잔액 of an investment, of an intangible asset) is not one.
std::optional<std::pair<size_t, size_t>> rollforward_columns(Row header) {
    std::optional<size_t> opening, ending;
    for (size_t k = 1; k < header.size(); ++k) {
        // Every word sought holds 기 (기초, 기말, 당기말): a cell without it is passed at once.
        if (!text::contains(header[k], "기")) continue;
        const std::string t = sf(header[k]);
        if (!opening) {
            if (text::contains(t, "기초")) opening = k;
            continue;
        }
        if (contains_any(t, BACKLOG_KEYWORDS) && (t.starts_with("기말") || text::contains(t, "당기말"))) ending = k;
    }
    if (!opening || !ending) return std::nullopt;
    return std::make_pair(*opening, *ending);
}

bool is_grand_total_label(std::string_view cell) {
    const std::string label(text::strip(cell));
    return is_grand_total_row(std::span<const std::string>(&label, 1));
}

}  // namespace

std::optional<Reading> column_rollforward_ending(const Table& table, Unit unit, Check* check) {
    const Rows& rows = table.rows;
    for (size_t h = 0; h < rows.size(); ++h) {
        const Row header = rows[h];
        const auto cols = rollforward_columns(header);
        if (!cols || !is_label_row(header)) continue;
        const size_t e = cols->second, end = block_end(rows, h);
        std::vector<size_t> lines;
        bool subtotals = false;
        for (size_t r = h + 1; r < end; ++r) {
            const Row row = rows[r];
            if (row.empty() || e >= row.size()) continue;
            if (!is_grand_total_label(row[0])) {
                if (!plain_number(row[e])) continue;
                const std::string label = sf(row[0]);
                const std::string_view one[] = {label};
                if (is_total_row(one)) subtotals = true;
                else lines.push_back(r);
                continue;
            }
            const auto v = amount_to_eok(row[e], unit);
            if (!v) return std::nullopt;
            if (check && !subtotals) {
                // The lines' ending balances, held against the total row's.
                std::vector<std::string_view> column{row[e]};
                for (size_t l : lines) column.push_back(rows[l][e]);
                std::vector<size_t> at(lines.size());
                for (size_t j = 0; j < lines.size(); ++j) at[j] = j + 1;
                check_lines(Row(column.data(), column.size()), at, 0, unit, check);
            }
            return Reading{*v, r};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------------
// Balance readers of a table

namespace {

// The named header above each row of one table, found in one pass so that a
// reader walking every row stays linear in the table's size.
class HeaderAbove {
  public:
    explicit HeaderAbove(const Rows& rows) : rows_(rows) {}
    std::optional<size_t> operator()(size_t i) {
        if (!built_) {
            above_.resize(rows_.size());
            long long last = -1;
            for (size_t k = 0; k < rows_.size(); ++k) {
                above_[k] = last;
                if (is_named_header_row(rows_[k])) last = static_cast<long long>(k);
            }
            built_ = true;
        }
        if (above_[i] < 0) return std::nullopt;
        return static_cast<size_t>(above_[i]);
    }

  private:
    const Rows& rows_;
    std::vector<long long> above_;
    bool built_ = false;
};
}  // namespace

namespace {
bool passes_gate(const Table& table) {
    return table_has_backlog_context(table) && !is_intangible_backlog_table(table);
}
}  // namespace

namespace {
// The ending reader's walk over the rows (the module's reading of a table's
// ending-balance rows), `check` filled as the row found leaves it.
std::optional<Reading> ending_row_reading(const Table& table, Unit unit, Check* check) {
    HeaderAbove header_above(table.rows);
    HeaderBlocks blocks(table.rows);
    for (size_t i = 0; i < table.rows.size(); ++i) {
        if (!is_ending_balance_row(table.rows[i])) continue;
        if (auto v = balance_value_under(table.rows, i, header_above(i), unit, blocks, check)) return Reading{*v, i};
    }
    return std::nullopt;
}

std::optional<Reading> fallback_row_reading(const Table& table, Unit unit, Check* check) {
    HeaderAbove header_above(table.rows);
    HeaderBlocks blocks(table.rows);
    for (size_t i = 0; i < table.rows.size(); ++i) {
        if (table.rows[i].empty()) continue;
        auto h = header_above(i);
        if (!is_header_backlog_value_row_under(table.rows, i, h)) continue;
        if (auto v = balance_value_under(table.rows, i, h, unit, blocks, check)) return Reading{*v, i};
    }
    return std::nullopt;
}
}  // namespace

std::optional<Reading> ending_value_from_table(const Table& table) {
    if (!passes_gate(table)) return std::nullopt;
    const Unit unit = table_unit(table);
    if (auto r = ending_row_reading(table, unit, nullptr)) return r;
    return column_rollforward_ending(table, unit);
}

std::optional<Reading> fallback_value_from_table(const Table& table) {
    if (!passes_gate(table)) return std::nullopt;
    return fallback_row_reading(table, table_unit(table), nullptr);
}

Check reading_check(const Table& table, size_t row_index, double value) {
    if (!passes_gate(table)) return {};
    const Unit unit = table_unit(table);
    auto found = [&](const std::optional<Reading>& r) { return r && r->row == row_index && r->value == value; };
    Check check;
    auto r = ending_row_reading(table, unit, &check);
    if (!r) r = column_rollforward_ending(table, unit, &check);
    if (found(r)) return check;
    check = Check{};
    if (found(fallback_row_reading(table, unit, &check))) return check;
    return {};
}

std::optional<double> opening_value_from_table(const Table& table) {
    if (!passes_gate(table)) return std::nullopt;
    Unit unit = table_unit(table);
    for (size_t i = 0; i < table.rows.size(); ++i) {
        Row row = table.rows[i];
        if (!is_opening_balance_row(row) || !metric_name(row)) continue;
        return balance_value_from_row(table.rows, i, unit);
    }
    return std::nullopt;
}

}  // namespace velquin::bookedwork
