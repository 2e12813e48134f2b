// The summary of a correction filing ([기재정정] 주요사항보고서): its values
// read from the corrected form, its table of changes (정정사항) checked against
// them, never taken on trust.
//
// The reading runs in four steps, in this order:
// 1. read the tables of changes (read_changes): each row's item, its cells
//    before and after (in a table of a correction's rounds, its latest two
//    cells that hold a value, by the rounds' numbers and, where these are
//    unsure, by the columns' places as well), the unit its table's caption
//    names (단위 : 백만원) and the correction it belongs to (제2차, 정정일자);
// 2. tell the copies apart (read_correction): what the form reader set aside
//    (ParsedForm.set_aside) is a table of changes or a withdrawn copy; the
//    fields are read from the rest, the corrected form, and an item only a
//    withdrawn copy holds from that copy (read_field); a table of changes
//    that gives no row is as none;
// 3. check each field against the row that names it (check_field): where
//    several rows name one item the latest correction's stands (by its round
//    or date, else the last in the document); a row's new value is shown
//    only where the form gave its old one and both cells read plainly (the
//    filer corrected the table alone, or a withdrawn copy was not told
//    apart), written as the table writes it with the table's unit; each
//    row is found agreeing with what the field shows, or not. A row agrees
//    only where it was read: its new value equal to what is shown, or words
//    that give no value (하기 참조, 변경) over a field that shows other than
//    its old value; a value stated among words is the one they mark as what
//    the item becomes ((으)로), an old one (before 에서, or labelled as an
//    earlier one: 기존, 당초, 최초 공시, an earlier round) aside; words that
//    give no value state one only where the whole cell is a pointer and
//    that one value in a shape that gives it (the value, (으)로 and a verb
//    of a change; a bracket holding it alone after a pointer to 참조);
//    where a cell states several, the field must show one of them and the
//    cell is read at its start alone; an empty new value, and figures that
//    do not read as the field's value, never agree; a list of holders agrees
//    where its names are the form's and what it gives beside them (amounts,
//    counts, a withdrawal) agrees with the form's holder table;
// 4. decide the line (decide_line): "값은 정정 후 내용에서 읽었어요" only when
//    every row agrees, no row that names no field finds the form holding
//    otherwise, and no value shown has a differing twin in another table;
//    otherwise the items to check, by name.
#include "velquin/documents/_keyfiling.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_set>

namespace velquin::keyfiling {

// ---------------------------------------------------------------------------
// The words of the parts of a correction filing

int side_words_at(std::string_view s, size_t& i, bool change_table) {
    size_t j = i;
    auto next = [&]() {
        j = text::skip_space(s, j);
        return j < s.size() ? text::next_cp(s, j) : char32_t{0};
    };
    char32_t first = next(), second = next();
    bool named = (first == U'정' && second == U'정') || (change_table && first == U'변' && second == U'경');
    if (!named) return 0;
    char32_t side = next();
    if (side == U'이') side = next();
    if (side != U'전' && side != U'후') return 0;
    size_t end = j;
    char32_t a = next(), b = next();
    if ((a == U'내' && (b == U'역' || b == U'용')) || (a == U'사' && b == U'항')) end = j;
    i = end;
    return side == U'전' ? 1 : 2;
}

namespace {

// The end of the bracket that opens at byte `i` of `v` (past its match, the
// same brackets nested in it counted), or npos.
size_t bracket_end(std::string_view v, size_t i) {
    size_t k = i;
    char32_t open = i < v.size() ? text::next_cp(v, k) : 0, close = closing_bracket(open);
    if (close == 0) return std::string_view::npos;
    for (int depth = 1; k < v.size();) {
        char32_t c = text::next_cp(v, k);
        if (c == open && open != close) ++depth;
        else if (c == close && --depth == 0) return k;
    }
    return std::string_view::npos;
}

// Whether a header cell of a table of changes names the column before (1) or
// after (2) the correction: the words alone, in brackets or not, perhaps
// followed by a note in brackets ("정정 전 (단위 : 백만원)"); 변경 전 / 변경 후
// where `changed` says so. 0: neither.
int header_side(std::string_view cell, bool changed) {
    auto past = [&](size_t at, bool opening) {  // white space and brackets, opening or closing ones
        while (at < cell.size()) {
            size_t k = at;
            char32_t c = text::next_cp(cell, k);
            if (!text::is_space(c) && !(is_bracket(c) && (closing_bracket(c) != 0) == opening)) break;
            at = k;
        }
        return at;
    };
    size_t i = past(0, true);
    int side = side_words_at(cell, i, changed);
    if (!side) return 0;
    i = past(i, false);
    if (i == cell.size()) return side;
    size_t k = i;
    return closing_bracket(text::next_cp(cell, k)) != 0 ? side : 0;  // a note in brackets
}

// A header cell without the note in brackets that closes it ("2차 정정(금번)",
// "1차 정정 (2023.07.05)"): the words that name its column.
std::string_view without_note(std::string_view cell) {
    std::string_view v = text::rstrip(cell);
    size_t end = v.size();
    if (end == 0 || closing_bracket(text::prev_cp(v, end)) != 0) return v;
    for (size_t i = 0; i < v.size();) {  // the opening bracket whose match ends the cell
        size_t at = i;
        char32_t c = text::next_cp(v, i);
        if (closing_bracket(c) != 0 && at > 0 && bracket_end(v, at) == v.size()) return text::rstrip(v.substr(0, at));
    }
    return v;
}

// The round of a correction that a header cell names, a note in brackets
// after it aside: 0 for the first filing (최초 제출, 당초), N for the N-th
// correction (1차 정정, 제2차 정정, 2차 정정 후, 2차 정정(금번)); -1 for none. A
// bare N차 names an instalment or a step (1차 | 2차 | 확정), no correction.
int round_header(std::string_view cell) {
    std::string w = heading_words(without_note(cell));
    for (std::string_view first : {"최초제출", "최초", "당초", "최초공시", "원공시"})
        if (w == first) return 0;
    std::string_view v = w;
    if (v.starts_with("제")) v.remove_prefix(std::string_view("제").size());
    int n = 0, digits = 0;
    while (!v.empty() && v.front() >= '0' && v.front() <= '9' && digits < 2) n = n * 10 + (v.front() - '0'), ++digits, v.remove_prefix(1);
    if (digits == 0 || n == 0 || !v.starts_with("차")) return -1;
    v.remove_prefix(std::string_view("차").size());
    for (std::string_view rest : {"정정", "정정후", "정정내용", "정정후내용"})
        if (v == rest) return n;
    return -1;
}

// Whether a header cell heads the date of each row's correction (정정일자).
bool date_header(std::string_view cell) {
    std::string w = heading_words(cell);
    return w == "정정일자" || w == "정정일" || w == "정정일시";
}

// Whether a header cell right of a table's first round heads a column of a
// correction that names no round number: 최종 정정, 금번 정정, 정정 후, a
// round with a note mark after it (2차 정정 주1)); a date's or a reason's
// column (정정일자, 정정 사유) is none.
bool unnumbered_round(std::string_view cell) {
    std::string w = heading_words(without_note(cell));
    if (w.empty() || date_header(cell) || text::contains(w, "사유") || text::contains(w, "비고")) return false;
    if (text::contains(w, "정정")) return true;
    for (std::string_view word : {"최종", "금번", "금회", "변경후"})
        if (w.starts_with(word)) return true;
    return false;
}

// The columns of a table of a correction's rounds in a header row: two
// rounds at least, one of them a correction, each column once; none otherwise.
// A column right of the first round that heads a correction by no number, or
// numbers that do not rise left to right, leave the rounds unsure.
std::optional<ChangeColumns> round_columns(const std::vector<CellRef>& row, size_t r) {
    std::vector<std::pair<int, size_t>> rounds;
    std::vector<size_t> places;
    bool unsure = false;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0 && row[i].key == row[i - 1].key) continue;
        int n = round_header(row[i].text);
        if (n < 0) {
            if (!rounds.empty() && unnumbered_round(row[i].text)) unsure = true, places.push_back(i);
            continue;
        }
        for (const auto& [m, at] : rounds)
            if (m == n) return std::nullopt;
        if (!rounds.empty() && n < rounds.back().first) unsure = true;
        rounds.emplace_back(n, i);
        places.push_back(i);
    }
    std::sort(rounds.begin(), rounds.end());
    if (rounds.size() < 2 || rounds.back().first < 1) return std::nullopt;
    ChangeColumns cols{r, rounds[rounds.size() - 2].second, rounds.back().second, {}, true, {}, std::nullopt, {}};
    for (const auto& [n, at] : rounds) cols.rounds.push_back(at);
    if (unsure) cols.places = std::move(places);
    return cols;
}

// Units a caption's note names, the longest spelling first.
constexpr std::string_view CAPTION_UNITS[] = {"백만원", "천만원", "십억원", "억원", "천원", "만원", "조원", "원",
                                              "천주", "만주", "주", "%"};

}  // namespace

bool correction_name(std::string_view doc_name) {
    std::string_view v = text::lstrip(doc_name);
    if (v.empty()) return false;
    size_t k = 0;
    char32_t open = text::next_cp(v, k);
    if (open != U'[' && open != 0xFF3B) return false;
    size_t end = bracket_end(v, 0);
    return end != std::string_view::npos && text::contains(v.substr(k, end - k), "정정");
}

std::string unit_note(std::string_view t) {
    constexpr std::string_view word = "단위";
    std::string found;
    for (size_t at = t.find(word); at != std::string_view::npos; at = t.find(word, at + word.size())) {
        size_t i = text::skip_space(t, at + word.size());
        if (i < t.size()) {
            size_t k = i;
            char32_t c = text::next_cp(t, k);
            if (c == U':' || c == 0xFF1A) i = text::skip_space(t, k);
        }
        for (std::string_view u : CAPTION_UNITS)
            if (t.substr(i).starts_with(u)) {
                found = std::string(u);
                break;
            }
    }
    return found;
}

std::optional<ChangeColumns> change_columns(const std::vector<std::vector<CellRef>>& rows, bool changed,
                                            bool rounds) {
    for (size_t r = 0; r < rows.size() && r < 3; ++r) {
        const auto& row = rows[r];
        std::optional<size_t> before, after;
        for (size_t i = 0; i < row.size(); ++i) {
            int side = header_side(row[i].text, changed);
            if (!before && side == 1) before = i;
            if (!after && side == 2) after = i;
        }
        std::optional<ChangeColumns> cols;
        if (before && after && row[*before].key != row[*after].key) {
            // Whether 변경전 / 변경후 head them (the words 정정 전 / 정정 후 would not).
            bool by_change = changed &&
                             (header_side(row[*before].text, false) != 1 || header_side(row[*after].text, false) != 2);
            cols = ChangeColumns{r, *before, *after, {}, by_change, {}, std::nullopt, {}};
        } else if (changed && rounds) {
            cols = round_columns(row, r);
        }
        if (!cols) continue;
        // The item stands left of both; a column headed as the reason (정정사유) or the date is none of it.
        size_t first = cols->rounds.empty() ? std::min(cols->before, cols->after) : cols->rounds.front();
        for (size_t i = 0; i < row.size(); ++i) {
            bool dated = date_header(row[i].text);
            if (dated && !cols->dated) cols->dated = i;
            if (i < first && !dated && !text::contains(heading_words(row[i].text), "사유")) cols->item.push_back(i);
        }
        return cols;
    }
    return std::nullopt;
}

// A row's cells before and after in a table of a correction's rounds (the
// `rounds` columns, earliest first): its latest cell that holds a value, and
// the one before that that holds one. A round's "-" or 좌동 (상동, 동일, 변경
// 없음) leaves the item as the round before it had it.
std::pair<const CellRef*, const CellRef*> latest_rounds(const std::vector<CellRef>& row,
                                                        const std::vector<size_t>& rounds) {
    static const std::unordered_set<std::string_view> unchanged = {"-", "좌동", "상동", "동일", "변경없음"};
    const CellRef *before = nullptr, *after = nullptr;
    for (auto it = rounds.rbegin(); it != rounds.rend() && !before; ++it) {
        if (*it >= row.size()) continue;
        std::string words = heading_words(row[*it].text);
        if (words.empty() || unchanged.count(words)) continue;
        (after ? before : after) = &row[*it];
    }
    return {before, after};
}

std::vector<Change> change_rows(const std::vector<std::vector<CellRef>>& rows, const ChangeColumns& cols) {
    std::vector<Change> out;
    for (size_t r = cols.header_row + 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (row.size() <= std::max(cols.before, cols.after)) continue;
        const CellRef* before = &row[cols.before];
        const CellRef* after = &row[cols.after];
        const CellRef *place_before = nullptr, *place_after = nullptr;
        if (!cols.rounds.empty()) {
            auto [b, a] = latest_rounds(row, cols.rounds);
            if (!cols.places.empty()) {  // unsure rounds: the latest by place as well
                std::tie(place_before, place_after) = latest_rounds(row, cols.places);
                if (!a) a = place_after, b = place_before;
            }
            if (!a) continue;
            after = a, before = b ? b : before;
        }
        if (before->key == after->key) continue;  // one cell across both: a heading of the rows below
        Change c{{}, before->text, after->text, {}, false, {}, {}};
        if (!cols.places.empty()) {
            c.unsure = true;
            c.place_after = place_after ? place_after->text : after->text;
            c.place_before = place_before ? place_before->text : c.before;
        }
        if (cols.dated && *cols.dated < row.size()) c.date = row[*cols.dated].text;
        long long last = -1;
        for (size_t i : cols.item) {
            if (i >= row.size()) break;
            const CellRef& cell = row[i];
            if (cell.key == last || cell.key == before->key || cell.key == after->key) continue;
            last = cell.key;
            if (!cell.text.empty()) c.path.push_back(cell.text);
        }
        if (c.path.empty() || (c.before.empty() && c.after.empty())) continue;
        if (header_side(c.before, cols.changed) == 1 && header_side(c.after, cols.changed) == 2)
            continue;  // the header again
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Values as values: a number with its unit, a date, words

enum class Kind { BLANK, NUMBER, DATE, TEXT };

// A cell read as a value. A number or a date stands at the cell's start,
// perhaps followed by its unit and a note ("11,000 (주1 참조)",
// "11,000원(하기 주석 참고)", "2023년 07월 14일 (아래 참조)"); any other cell
// is words. Looser spellings are read too, and marked so: a mark before the
// value ("* 11,500", "※ 2023.07.14"), 금 or a currency before an amount
// ("금 11,500원", "₩20,000,000,000", "KRW 20,000,000,000"), an amount in
// words ("일금 이백억원정"), 예정 after a date ("2023년 07월 15일 예정"), a
// date in brackets ("[2023.07.14]"). A two-digit year (23.07.15) and a run of
// eight digits (20230715) read as no date: the century is a guess, and the
// digits are a number as well. A cell that says an amount twice, and
// differently ("일금 이백억원정(₩2,000,000,000)": 200억 in words, 20억 in
// figures), is no value: it stays words.
struct Reading {
    Kind kind = Kind::TEXT;
    bool empty = false;    // BLANK: the cell is empty (else it is "-")
    bool loose = false;    // NUMBER, DATE: read through a looser spelling
    // NUMBER, DATE: bare words that point elsewhere follow the value ("2023년
    // 07월 14일 이사회 결의 참조"): the cell reads as a pointer too.
    bool pointer = false;
    bool figures = false;  // the cell holds figures besides a note's number (주1)
    bool twice = false;    // TEXT: the cell says an amount twice, differently
    // NUMBER, DATE: read through a spelling that is taken for a value only
    // where the cell states no other (a currency before the figures, 억 or 원정
    // after them, a date in brackets): beside another value the cell cannot
    // be read.
    bool alone = false;
    std::string number;  // NUMBER: as written ("20,000")
    std::string digits;  // NUMBER: significant digits, empty for zero
    long exp = 0;        // NUMBER: the value is digits x 10^exp
    bool negative = false;
    int y = 0, m = 0, d = 0;  // DATE
    std::string unit;         // NUMBER: the unit it writes, or empty
    std::string rest;         // NUMBER, DATE: the note after it
    std::string words;        // the cell without white space and brackets
    std::string text;         // the cell, one line
};

bool same(const Reading& x, const std::string& ux, const Reading& y, const std::string& uy);

// Words of a pointer to the corrected text, sought without white space.
constexpr std::string_view POINTER_WORDS[] = {"참조", "참고", "하기", "상기", "하단", "상단", "아래", "위와같",
                                              "별첨", "후술", "전술", "본문", "좌동", "상동"};

bool has_pointer(std::string_view words) {
    return std::any_of(std::begin(POINTER_WORDS), std::end(POINTER_WORDS),
                       [&](std::string_view w) { return text::contains(words, w); });
}

// Units a value may write after its number, the longest spelling first, with
// the unit each stands for ("원정" closes an amount as 원 does; "250억" is in
// 억원).
constexpr std::pair<std::string_view, std::string_view> VALUE_UNITS[] = {
    {"원/주", "원/주"}, {"백만원", "백만원"}, {"천만원", "천만원"}, {"십억원", "십억원"}, {"억원", "억원"},
    {"천원", "천원"},   {"만원", "만원"},     {"조원", "조원"},     {"원정", "원"},       {"원", "원"},
    {"천주", "천주"},   {"만주", "만주"},     {"주", "주"},         {"%", "%"},           {"％", "%"},
    {"명", "명"},       {"USD", "USD"},       {"달러", "달러"},     {"억", "억원"}};

// The unit at byte `i` of `v`, bare ("11,000원") or in brackets ("11,000 (원)"):
// the unit, and `i` past it; none when there is none.
std::optional<std::string> unit_at(std::string_view v, size_t& i) {
    size_t k = i;
    bool bracket = false;
    if (k < v.size()) {
        size_t j = k;
        char32_t c = text::next_cp(v, j);
        if (c == U'(' || c == 0xFF08) k = text::skip_space(v, j), bracket = true;
    }
    for (auto [spelling, unit] : VALUE_UNITS) {
        if (!v.substr(k).starts_with(spelling)) continue;
        size_t end = k + spelling.size();
        if (bracket) {
            end = text::skip_space(v, end);
            size_t j = end;
            char32_t c = end < v.size() ? text::next_cp(v, j) : 0;
            if (c != U')' && c != 0xFF09) return std::nullopt;
            end = j;
        } else if (end < v.size()) {
            size_t j = end;
            if (text::is_decimal(text::next_cp(v, j))) return std::nullopt;  // "주1)": a note
        }
        i = end;
        return std::string(unit);
    }
    return std::nullopt;
}

// Marks that set a note or a value apart.
bool note_mark(char32_t c) {
    for (char32_t mark : {U'※', U'*', U'＊', U'☞', U'▶', U'►', U'▷'})
        if (c == mark) return true;
    return false;
}

// What follows a value: nothing, a note in brackets or after a mark (NOTE);
// bare words that point elsewhere (POINTER); anything else (NONE).
enum class After { NONE, NOTE, POINTER };
After after_value(std::string_view rest) {
    if (rest.empty()) return After::NOTE;
    size_t k = 0;
    char32_t c = text::next_cp(rest, k);
    if (closing_bracket(c) != 0 || note_mark(c)) return After::NOTE;
    return has_pointer(heading_words(rest)) ? After::POINTER : After::NONE;
}

// What may stand before a value: marks (※, *, ☞ ...), 금 or 일금 before an
// amount, a currency (₩, \, KRW: an amount in 원; USD).
struct Lead {
    size_t at = 0;      // where the value starts: past them and white space; 0 when none stands there
    bool amount = false;
    std::string unit;   // the currency's unit, or empty
};
Lead value_lead(std::string_view v) {
    Lead lead;
    for (size_t k = 0; k < v.size();) {
        char32_t c = text::next_cp(v, k);
        if (!note_mark(c) && !text::is_space(c)) break;
        lead.at = k;
    }
    for (std::string_view word : {"일금", "금"})
        if (v.substr(lead.at).starts_with(word)) {
            lead.at = text::skip_space(v, lead.at + word.size());
            lead.amount = true;
            break;
        }
    static constexpr std::pair<std::string_view, std::string_view> currencies[] = {
        {"₩", "원"}, {"￦", "원"}, {"\\", "원"}, {"KRW", "원"}, {"USD", "USD"}};
    for (auto [mark, unit] : currencies)
        if (v.substr(lead.at).starts_with(mark)) {
            lead.at = text::skip_space(v, lead.at + mark.size());
            lead.amount = true;
            lead.unit = unit;
            break;
        }
    return lead;
}

// Whether a cell holds figures other than a note's number: the digits after
// 주, 註 or a mark ("주1", "(주 1,2)", "*2") number a note.
bool holds_figures(std::string_view v) {
    char32_t prev = 0;  // the last character that is not white space
    bool note = false;  // the last run of digits numbered a note
    for (size_t i = 0; i < v.size();) {
        char32_t c = text::next_cp(v, i);
        if (text::is_space(c)) continue;
        if (text::is_decimal(c) && !text::is_decimal(prev)) {
            note = prev == U'주' || prev == U'註' || note_mark(prev) || (note && (prev == U',' || prev == U'~'));
            if (!note) return true;
        }
        prev = c;
    }
    return false;
}

// Decimal digits at byte `i` of `v`, at most `most`: their value and count.
std::pair<int, int> digits_at(std::string_view v, size_t& i, int most) {
    int value = 0, n = 0;
    while (i < v.size() && n < most) {
        size_t k = i;
        char32_t c = text::next_cp(v, k);
        if (!text::is_decimal(c)) break;
        value = value * 10 + text::decimal_value(c);
        ++n;
        i = k;
    }
    return {value, n};
}

// A date at byte `i` of `v` (2023년 07월 14일, 2023.07.14, 2023-7-14,
// 2023/07/14): its day in `r`, and `i` past it (and past 일 or a final point).
bool date_at(std::string_view v, size_t& i, Reading& r) {
    size_t at = i;
    auto sep = [&](std::u32string_view marks) {
        at = text::skip_space(v, at);
        size_t k = at;
        if (at >= v.size() || marks.find(text::next_cp(v, k)) == std::u32string_view::npos) return false;
        at = text::skip_space(v, k);
        return true;
    };
    auto [y, ny] = digits_at(v, at, 4);
    if (ny != 4 || !sep(U".-/년")) return false;
    auto [m, nm] = digits_at(v, at, 2);
    if (nm == 0 || !sep(U".-/월")) return false;
    auto [d, nd] = digits_at(v, at, 2);
    if (nd == 0 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    if (at < v.size()) {
        size_t j = at;
        if (text::is_decimal(text::next_cp(v, j))) return false;  // more digits: no day of a month
    }
    size_t k = text::skip_space(v, at);
    if (k < v.size()) {
        size_t j = k;
        char32_t c = text::next_cp(v, j);
        if (c == U'일' || c == U'.') at = j;
    }
    r.y = y, r.m = m, r.d = d;
    i = at;
    return true;
}

// A date at the start of `v`, then 예정 perhaps, then a note.
bool read_date(std::string_view v, Reading& r) {
    size_t i = 0;
    Reading date = r;
    if (!date_at(v, i, date)) return false;
    std::string_view rest = text::strip(v.substr(i));
    if (constexpr std::string_view planned = "예정"; rest.starts_with(planned)) {  // "(예정)" is a note
        rest = text::strip(rest.substr(planned.size()));
        date.loose = true;
    }
    After after = after_value(rest);
    if (after == After::NONE) return false;
    date.kind = Kind::DATE;
    date.pointer = after == After::POINTER;
    date.rest = std::string(rest);
    r = std::move(date);
    return true;
}

// A date in brackets ("[2023.07.14]", "(2023년 07월 14일 예정)", "【…】"),
// perhaps a note after them ("[2023.07.14 예정] (주1)"): read through the
// brackets, loosely.
bool read_bracketed_date(std::string_view v, Reading& r) {
    size_t end = bracket_end(v, 0);
    if (end == std::string_view::npos) return false;
    size_t k = 0;
    text::next_cp(v, k);
    size_t close = end;
    text::prev_cp(v, close);
    Reading date = r;
    if (!read_date(text::strip(v.substr(k, close - k)), date) || !date.rest.empty()) return false;
    std::string_view rest = text::strip(v.substr(end));
    if (after_value(rest) != After::NOTE) return false;
    date.loose = date.alone = true;
    date.rest = std::string(rest);
    r = std::move(date);
    return true;
}

// A number at the start of `v` (number_at: a sign, digits with commas and a
// point), perhaps its unit, then a note.
bool read_number(std::string_view v, Reading& r) {
    size_t end = number_at(v, 0);
    if (end == std::string_view::npos) return false;
    Reading n = r;
    std::string digits;
    long point = -1;
    for (size_t i = 0; i < end;) {
        char32_t c = text::next_cp(v, i);
        if (c == U'-' || c == 0x2212 || c == 0x25B3) n.negative = true;
        else if (c == U'.' && point >= 0) return false;  // "2023.07": no number
        else if (c == U'.') point = static_cast<long>(digits.size());
        else if (text::is_decimal(c)) digits.push_back(static_cast<char>('0' + text::decimal_value(c)));
    }
    n.exp = point >= 0 ? point - static_cast<long>(digits.size()) : 0;
    size_t lead = digits.find_first_not_of('0');
    digits = lead == std::string::npos ? std::string() : digits.substr(lead);
    while (!digits.empty() && digits.back() == '0') digits.pop_back(), ++n.exp;
    if (digits.empty()) n.exp = 0, n.negative = false;
    n.digits = std::move(digits);
    n.number = std::string(v.substr(0, end));
    size_t i = text::skip_space(v, end);
    size_t unit_from = i;
    if (auto u = unit_at(v, i)) {
        n.unit = *u;
        std::string spelled = heading_words(v.substr(unit_from, i - unit_from));
        n.alone = spelled == "억" || spelled == "원정";
    }
    std::string_view rest = text::strip(v.substr(i));
    After after = after_value(rest);
    if (after == After::NONE) return false;
    // "3. 정정사항 참조": a point after the figures and words after it number a line.
    if (n.number.back() == '.' && !rest.empty()) {
        size_t k = 0;
        char32_t c = text::next_cp(rest, k);
        if (closing_bracket(c) == 0 && !note_mark(c)) return false;
    }
    n.kind = Kind::NUMBER;
    n.pointer = after == After::POINTER;
    n.rest = std::string(rest);
    r = std::move(n);
    return true;
}

// The value of an amount written in words (이백억, 오백구십억칠천육백팔십육만
// 사천일백삼십삼), perhaps closed by 원 or 원정; none when the words are no
// amount (two digits in a row, units out of order) or past 10^16.
std::optional<uint64_t> worded_value(std::u32string_view w) {
    for (std::u32string_view end : {U"원정", U"원", U"정"})
        if (w.size() > end.size() && w.substr(w.size() - end.size()) == end) {
            w.remove_suffix(end.size());
            break;
        }
    constexpr std::u32string_view digit_names = U"영일이삼사오육칠팔구";
    uint64_t total = 0, section = 0, last_big = UINT64_MAX, last_small = UINT64_MAX;
    int digit = -1;
    for (char32_t c : w) {
        size_t d = digit_names.find(c);
        uint64_t small = c == U'십' ? 10 : c == U'백' ? 100 : c == U'천' ? 1000 : 0;
        uint64_t big = c == U'만' ? 10'000 : c == U'억' ? 100'000'000 : c == U'조' ? 1'000'000'000'000 : 0;
        if (d != std::u32string_view::npos) {
            if (digit >= 0) return std::nullopt;
            digit = static_cast<int>(d);
        } else if (small) {
            if (small >= last_small) return std::nullopt;
            section += static_cast<uint64_t>(digit < 0 ? 1 : digit) * small;
            digit = -1, last_small = small;
        } else if (big) {
            if (big >= last_big) return std::nullopt;
            section += digit < 0 ? 0 : static_cast<uint64_t>(digit);
            if (section == 0 || section > 9999) return std::nullopt;
            total += section * big;
            section = 0, digit = -1, last_small = UINT64_MAX, last_big = big;
        } else {
            return std::nullopt;
        }
    }
    total += section + (digit < 0 ? 0 : static_cast<uint64_t>(digit));
    if (total == 0 || total >= 10'000'000'000'000'000ULL) return std::nullopt;
    return total;
}

// An amount in 원 of `won`, as the figures read.
Reading won_reading(uint64_t won) {
    Reading r;
    read_number(std::to_string(won), r);
    r.unit = "원";
    return r;
}

// An amount and nothing else, in words or figures, perhaps behind 금 or a
// currency ("금 이백억원", "이십억원", "₩20,000,000,000", "20,000,000,000원");
// none for anything else.
std::optional<Reading> bare_amount(std::string_view v);

// Numerals of an amount in words at the start of `w` (white space between
// them): the numerals, and the byte where they end.
std::pair<std::u32string, size_t> numerals_at(std::string_view w) {
    constexpr std::u32string_view numerals = U"영일이삼사오육칠팔구십백천만억조원정";
    std::u32string out;
    size_t i = 0, end = 0;
    while (i < w.size()) {
        size_t k = i;
        char32_t c = text::next_cp(w, k);
        if (!text::is_space(c) && numerals.find(c) == std::u32string_view::npos) break;
        if (!text::is_space(c)) out.push_back(c), end = k;
        i = k;
    }
    return {out, end};
}

// An amount in words after 일금 or 금 ("이백억원정"), perhaps with its figures
// in brackets after it ("이백억원정 (20,000,000,000원)", "이백억원(₩20,000,000,000)"):
// its value in 원. `twice`: the words and the figures say different amounts.
bool read_worded_amount(std::string_view w, Reading& r, bool& twice) {
    auto [numerals, end] = numerals_at(w);
    std::optional<uint64_t> won = numerals.empty() ? std::nullopt : worded_value(numerals);
    if (!won) return false;
    Reading x = won_reading(*won);
    std::string_view rest = text::strip(w.substr(end));
    if (!rest.empty()) {
        size_t close = bracket_end(rest, 0);
        if (close != rest.size()) return false;
        size_t k = 0, back = close;
        text::next_cp(rest, k);
        text::prev_cp(rest, back);
        std::optional<Reading> figures = bare_amount(text::strip(rest.substr(k, back - k)));
        if (!figures) return false;
        if (!same(x, x.unit, *figures, figures->unit)) return twice = true, false;
    }
    x.words = r.words, x.text = r.text, x.figures = r.figures;
    r = std::move(x);
    return true;
}

std::optional<Reading> bare_amount(std::string_view v) {
    Lead lead = value_lead(v);
    std::string_view w = v.substr(lead.at);
    Reading r;
    if (read_number(w, r) && r.rest.empty()) {
        if (r.unit.empty()) r.unit = lead.unit;
        return r;
    }
    // An amount in words, behind 금 or closed by 원 ("이십억원", "이백억원정").
    std::string_view words = text::rstrip(w);
    bool worded = lead.amount || words.ends_with("원") || words.ends_with("원정");
    bool twice = false;
    if (worded && lead.unit.empty() && read_worded_amount(w, r, twice)) return r;
    return std::nullopt;
}

// Whether an amount's note in brackets says the amount again, differently
// ("200억원(20,000,000,000원)" agrees; "20,000,000,000원(금 이백억원)" too;
// "(환율 1,333.33원 적용)" is words, no amount).
bool says_twice(const Reading& n) {
    if (n.rest.empty() || bracket_end(n.rest, 0) != n.rest.size()) return false;
    size_t k = 0, back = n.rest.size();
    text::next_cp(n.rest, k);
    text::prev_cp(n.rest, back);
    std::optional<Reading> again = bare_amount(text::strip(std::string_view(n.rest).substr(k, back - k)));
    if (!again) return false;
    auto won = [](const std::string& u) { return u.empty() || u == "원" || text::ends_with(u, "원"); };
    if (!won(n.unit) || !won(again->unit) || n.unit == "원/주" || again->unit == "원/주") return false;
    return !same(n, n.unit, *again, again->unit);
}

Reading read_value(std::string_view cell) {
    std::string v = clean(cell);
    Reading r;
    r.words = heading_words(v);
    if (v.empty() || v == "-") {
        r.kind = Kind::BLANK;
        r.empty = v.empty();
        r.text = std::move(v);
        return r;
    }
    r.figures = holds_figures(v);
    r.text = v;
    if (Reading date = r; read_date(v, date) || read_bracketed_date(v, date)) return date;
    if (Reading number = r; read_number(v, number)) {
        if (!says_twice(number)) return number;
        r.twice = true;
        return r;
    }
    Lead lead = value_lead(v);
    if (lead.at == 0 || lead.at >= v.size()) return r;
    std::string_view w = std::string_view(v).substr(lead.at);
    Reading date = r, number = r;
    if (!lead.amount && read_date(w, date)) {
        date.loose = true;
        return date;
    }
    if (read_number(w, number)) {
        if (number.unit.empty()) number.unit = lead.unit;
        number.loose = true;
        number.alone = number.alone || !lead.unit.empty();
        if (!says_twice(number)) return number;
        r.twice = true;
        return r;
    }
    bool twice = false;
    if (Reading worded = r; lead.amount && lead.unit.empty() && read_worded_amount(w, worded, twice)) {
        worded.loose = true;
        return worded;
    }
    r.twice = twice;
    return r;
}

}  // namespace

int date_key(std::string_view cell) {
    Reading r;
    size_t i = text::skip_space(cell, 0);
    return date_at(cell, i, r) ? r.y * 10000 + r.m * 100 + r.d : 0;
}

Round heading_round(std::string_view line) {
    std::string v = clean(line);
    // Marks and brackets before the heading, and its number ("가.", "3.", "1)", "①").
    auto past_marks = [&](size_t i) {
        while (i < v.size()) {
            size_t k = i;
            if (text::is_alnum(text::next_cp(v, k))) break;
            i = k;
        }
        return i;
    };
    size_t i = past_marks(0);
    if (i < v.size()) {
        size_t k = i;
        char32_t c = text::next_cp(v, k);
        size_t mark = k;
        if (c >= U'0' && c <= U'9' && k < v.size() && v[k] >= '0' && v[k] <= '9') ++k, mark = k;
        bool numbered = c >= 0x2460 && c <= 0x2473;  // ① … ⑳
        if (!numbered && mark < v.size() && (v[mark] == '.' || v[mark] == ')')) {
            bool letter = std::u32string_view(U"가나다라마바사아자차카타파하").find(c) != std::u32string_view::npos;
            numbered = (c >= U'0' && c <= U'9') || letter;
            k = mark + 1;
        }
        if (numbered) i = past_marks(k);
    }
    std::string w = heading_words(std::string_view(v).substr(i));
    size_t p = 0;
    auto eat = [&](std::string_view t) {
        if (w.compare(p, t.size(), t) != 0) return false;
        p += t.size();
        return true;
    };
    Round out;
    for (std::string_view part : {"정정사항", "정정내용", "정정내역"})  // the notice's part, its round after it
        if (eat(part)) break;
    size_t head = p;
    eat("제");
    int n = 0, digits = 0;
    while (p < w.size() && w[p] >= '0' && w[p] <= '9' && digits < 3) n = n * 10 + (w[p++] - '0'), ++digits;
    if (digits > 0 && digits < 3 && n > 0 && eat("차") && eat("정정")) {
        out.round = n;
        for (std::string_view rest : {"후내용", "내용", "사항", "내역", "후"})
            if (eat(rest)) break;
    } else {
        p = head;
    }
    bool label = eat("정정일자") || eat("정정일시") || eat("정정일");
    if (label && !eat(":")) eat("：");
    if (label || (out.round && p < w.size())) {
        Reading r;
        size_t at = p;
        if (!date_at(w, at, r)) return {};
        out.date = r.y * 10000 + r.m * 100 + r.d;
        p = at;
    }
    if (p != w.size()) return {};
    return out;
}

namespace {

// What a new value of words says when it says no value: nothing but marks
// (▼), a word that a change happened (변경, 정정, 수정, 동일, 생략), or a
// pointer to the corrected text (하기 참조, 정정후 기재와 같음).
bool says_nothing(const Reading& a) {
    static const std::unordered_set<std::string_view> words = {
        "변경", "변경됨", "변경함", "정정", "정정됨", "정정함", "수정", "수정됨", "수정함", "동일", "동일함",
        "변경없음", "정정없음", "생략", "정정후", "정정후내용", "변경후", "해당변경"};
    std::string w;
    for (size_t i = 0; i < a.words.size();) {  // the words without marks
        size_t k = i;
        char32_t c = text::next_cp(a.words, i);
        if (text::is_alnum(c)) w.append(a.words, k, i - k);
    }
    if (w.empty() || words.count(w) || has_pointer(w)) return true;
    for (std::string_view end : {"같음", "동일", "동일함", "같이변경", "변경됨"})
        if (text::ends_with(w, end)) return true;
    return false;
}

// Units of one kind and their powers of ten: a value in 백만원 is a value in
// 원 times 10^6; a price written in 원 is one in 원/주.
struct Scale {
    std::string_view family;
    int power;
};
std::optional<Scale> scale_of(std::string_view unit) {
    static const std::pair<std::string_view, Scale> table[] = {
        {"원", {"원", 0}},   {"천원", {"원", 3}},   {"만원", {"원", 4}},  {"백만원", {"원", 6}},
        {"천만원", {"원", 7}}, {"억원", {"원", 8}},   {"십억원", {"원", 9}}, {"조원", {"원", 12}},
        {"주", {"주", 0}},   {"천주", {"주", 3}},   {"만주", {"주", 4}},  {"%", {"%", 0}},
        {"％", {"%", 0}},    {"원/주", {"원", 0}},  {"명", {"명", 0}},   {"USD", {"USD", 0}},
        {"달러", {"USD", 0}}};
    for (const auto& [name, scale] : table)
        if (unit == name) return scale;
    return std::nullopt;
}

// Whether two readings, each with the unit it is in (empty when none is
// known), give the same value: 20,000 in 백만원 is 20,000,000,000 in 원,
// 2023.07.14 is 2023년 07월 14일, words are the same words.
bool same(const Reading& x, const std::string& ux, const Reading& y, const std::string& uy) {
    if (x.kind != y.kind) return false;
    switch (x.kind) {
        case Kind::BLANK:
            return true;
        case Kind::DATE:  // a day of a month stated without its year (7월 21일) is that day of any year
            return (x.y == y.y || x.y == 0 || y.y == 0) && x.m == y.m && x.d == y.d;
        case Kind::TEXT:
            return x.words == y.words;
        case Kind::NUMBER:
            break;
    }
    std::optional<Scale> sx = scale_of(ux), sy = scale_of(uy);
    if (sx && sy && sx->family != sy->family) return false;
    if ((sx && !sy && !uy.empty()) || (sy && !sx && !ux.empty())) return false;  // a unit of no known kind
    if (!sx && !sy && ux != uy && !ux.empty() && !uy.empty()) return false;
    long px = sx ? sx->power : 0, py = sy ? sy->power : 0;
    if (x.digits.empty() || y.digits.empty()) return x.digits.empty() && y.digits.empty();
    return x.negative == y.negative && x.digits == y.digits && x.exp + px == y.exp + py;
}

// The unit a label of an entry's path names: the last label's that names one.
std::string labels_unit(const std::vector<std::string>& labels) {
    for (auto it = labels.rbegin(); it != labels.rend(); ++it)
        if (std::string u = unit_of(*it); !u.empty()) return u;
    return {};
}

// The unit a cell of a row of the table of changes is in: the one it writes,
// else its table's caption (단위 : 백만원), else its item's label. A caption
// names an amount's unit: an item whose label names a unit of another kind
// (원/주, %, 주) keeps that.
std::string row_unit(const ChangeRow& row, const Reading& r) {
    if (!r.unit.empty()) return r.unit;
    std::string label = labels_unit(row.labels);
    std::optional<Scale> s = scale_of(label);
    bool amount = label.empty() || (s && s->family == "원" && label != "원/주");
    return amount && !row.caption_unit.empty() ? row.caption_unit : label;
}

// A value a row gives, shown as the table writes it with the table's unit:
// after its number when the cell writes none ("20,000 (백만원)", "11,000
// (원/주) (주1 참조)").
std::string row_display(const ChangeRow& row, const Reading& a) {
    if (a.kind != Kind::NUMBER || !a.unit.empty()) return with_unit_text(row.after, "");
    std::string unit = row_unit(row, a);
    if (unit.empty() || takes_unit(row.after)) return with_unit_text(row.after, unit);
    return shorten(a.number + " (" + unit + ") " + a.rest);
}

// ---------------------------------------------------------------------------
// Values stated among words

// Whether a word that starts at byte `at` of `v` stands as a word of its own:
// nothing that is a letter or a digit runs into it from before (금 in "금
// 250억원", not in 차입금 or 자금).
bool own_word(std::string_view v, size_t at) {
    if (at == 0) return true;
    size_t p = at;
    return !text::is_alnum(text::prev_cp(v, p));
}

// Whether 금 (or 일금) ends at byte `end` of `v` as a word of its own, a lead
// before an amount.
bool geum_before(std::string_view v, size_t end) {
    constexpr std::string_view geum = "금", il = "일";
    if (!v.substr(0, end).ends_with(geum)) return false;
    size_t at = end - geum.size();
    return own_word(v, at) || (v.substr(0, at).ends_with(il) && own_word(v, at - il.size()));
}

// A figure at byte `at` of `v` (where a number starts) that states a value:
// a number behind a currency or 금 ("금 250억원", "₩25,000,000,000"), with its
// unit ("250억원", "600,000주") or written with its thousands
// ("25,000,000,000"); `end` past it. A section's number ("3.", "3. 정정사항"),
// a round or an article ("제2차", "2차", "제3조"), a note's number ("주1") and
// a bare count ("3") state none.
bool figure_at(std::string_view v, size_t at, Reading& r, size_t& end) {
    size_t e = number_at(v, at);
    if (e == std::string_view::npos) return false;
    std::string_view number = v.substr(at, e - at);
    size_t before = text::skip_space_back(v, at);
    std::string_view head = v.substr(0, before);
    char32_t prev = 0;
    if (size_t p = before; p > 0) prev = text::prev_cp(v, p);
    if (prev == U'제' || prev == U'주' || prev == U'註' || note_mark(prev)) return false;
    std::string currency;
    static constexpr std::pair<std::string_view, std::string_view> leads[] = {
        {"₩", "원"}, {"￦", "원"}, {"\\", "원"}, {"KRW", "원"}, {"USD", "USD"}};
    bool led = geum_before(v, before);
    for (auto [mark, unit] : leads)
        if (!led && head.ends_with(mark)) {
            led = true, currency = unit;
            break;
        }
    bool grouped = number.find(',') != std::string_view::npos;
    if (number.back() == '.') {
        if (!grouped && !led) return false;  // "3.": a section's number
        number.remove_suffix(1), e -= 1;
    }
    size_t i = text::skip_space(v, e);
    std::optional<std::string> unit = unit_at(v, i);
    if (!unit) {
        i = e;
        size_t k = e;
        char32_t next = e < v.size() ? text::next_cp(v, k) : 0;
        if (std::u32string_view(U"차호조항번회").find(next) != std::u32string_view::npos) return false;
    }
    if (!unit && !led && !grouped) return false;
    Reading x;
    if (!read_number(number, x)) return false;
    x.unit = unit ? *unit : currency;
    r = std::move(x);
    end = i;
    return true;
}

// An amount in words behind 금 at byte `at` of `v` (금 standing as a word of
// its own, or as 일금): "금 이백오십억원", closed by 원 or 원정 and not running
// on into a word ("일원화" is no 1원); `end` past it.
bool worded_at(std::string_view v, size_t at, Reading& r, size_t& end) {
    size_t geum_end = at + std::string_view("금").size();
    if (!geum_before(v, geum_end)) return false;
    size_t from = text::skip_space(v, geum_end);
    auto [numerals, stop] = numerals_at(v.substr(from));
    size_t won = numerals.rfind(U'원');
    if (won == std::u32string::npos) return false;
    if (won + 1 < numerals.size() && numerals[won + 1] == U'정') ++won;
    std::optional<uint64_t> value = worded_value(std::u32string_view(numerals).substr(0, won + 1));
    if (!value) return false;
    // The byte past the numerals taken (white space between them counted).
    size_t i = from;
    for (size_t taken = 0; taken <= won && i < v.size();) {
        char32_t c = text::next_cp(v, i);
        if (!text::is_space(c)) ++taken;
    }
    if (i < v.size()) {
        size_t k = i;
        char32_t next = text::next_cp(v, k);
        bool particle = false;
        for (std::string_view p : {"으로", "로", "에서", "에", "이", "을", "은", "의", "과", "와", "까지", "씩"})
            particle = particle || v.substr(i).starts_with(p);
        if (next >= 0xAC00 && next <= 0xD7A3 && !particle) return false;  // a word runs on
    }
    r = won_reading(*value);
    end = i;
    return true;
}

// Whether the words after a value that ends at byte `end` of `v` make it a
// measure or a point of reference rather than a value of the item: 당 or 마다
// ("1주 당", "1매마다": a figure per unit), 에 before another figure ("1주에
// 50,000원"), 기준 ("2023년 07월 21일 기준"). 당 starting a word of its own
// (당초, 당사) is none of them, nor is 에 before words ("250억원에 발행",
// "2023년 07월 21일에 납입": the value itself).
bool per_or_basis(std::string_view v, size_t end) {
    std::string_view rest = v.substr(text::skip_space(v, end));
    if (rest.starts_with("기준") || rest.starts_with("마다")) return true;
    if (rest.starts_with("에") && !rest.starts_with("에서")) {
        size_t k = text::skip_space(rest, std::string_view("에").size());
        return k < rest.size() && rest[k] >= '0' && rest[k] <= '9';
    }
    if (!rest.starts_with("당")) return false;
    for (std::string_view word : {"당초", "당사", "당일", "당해", "당기", "당시", "당좌", "당국", "당연", "당첨"})
        if (rest.starts_with(word)) return false;
    return true;
}

// Whether the words before a value that starts at byte `at` of `v`, back to
// the value before it (`from`) or a separator, label it as an earlier one:
// 당초, 최초, 종전, 기존, 이전, 정정 전 or 변경 전 ("당초 300억원", "최초 공시
// 납입일 2023년 06월 30일"), or a correction before the row's own (`round`,
// 0 when unknown: "1차 정정 250억원" in a second's), no word between them
// that speaks of what came after or of a change (후, 금번, 최종, 변경, 대비,
// 감액 ...).
bool labelled_earlier(std::string_view v, size_t from, size_t at, int round) {
    size_t start = from;
    for (size_t i = from; i < at;) {
        char32_t c = text::next_cp(v, i);
        if (is_bracket(c) || std::u32string_view(U",;/~\u3001\uFF0C\uFF1B\u2192").find(c) != std::u32string_view::npos)
            start = i;
    }
    std::string_view clause = v.substr(start, at - start);
    std::optional<size_t> label_end;
    for (size_t i = 0; i < clause.size();) {
        size_t p = i;
        text::next_cp(clause, i);
        if (!own_word(clause, p)) continue;
        size_t k = p;
        if (side_words_at(clause, k, true) == 1) {
            label_end = i = k;
            continue;
        }
        for (std::string_view word : {"당초", "최초", "종전", "기존", "이전"})
            if (clause.substr(p).starts_with(word)) label_end = p + word.size();
        std::string_view w = clause.substr(p);
        if (round > 1 && w.starts_with("제")) w.remove_prefix(std::string_view("제").size());
        int n = 0, digits = 0;
        while (round > 1 && !w.empty() && w.front() >= '0' && w.front() <= '9' && digits < 2)
            n = n * 10 + (w.front() - '0'), ++digits, w.remove_prefix(1);
        if (digits > 0 && n > 0 && n < round && w.starts_with("차")) {
            w.remove_prefix(std::string_view("차").size());
            std::string_view t = w.substr(text::skip_space(w, 0));
            if (t.starts_with("정정")) label_end = static_cast<size_t>(t.data() - clause.data()) + std::string_view("정정").size();
        }
    }
    if (!label_end) return false;
    std::string between = heading_words(clause.substr(*label_end));
    for (std::string_view word : {"후", "금번", "금회", "최종", "현재", "변경", "정정", "대비", "감액", "증액", "연기",
                                  "조정", "인하", "인상"})
        if (text::contains(between, word)) return false;
    return true;
}

// Whether (으)로 after a value that ends at byte `end` of `v` marks it as what
// the item becomes.
bool becomes(std::string_view v, size_t end) {
    std::string_view rest = v.substr(text::skip_space(v, end));
    return rest.starts_with("으로") || rest.starts_with("로");
}

// A cell that gives no value of its own states one only in one of two
// shapes, the whole cell (white space aside, a final point or 함, 됨 ...
// aside) being:
// - a pointer such as 하기와 같이 (or none), 금 perhaps, the value, (으)로
//   and a verb of a change: "하기와 같이 금 250억원으로 변경",
//   "아래와 같이 2023년 07월 21일로 변경함";
// - a pointer ending in 참조 and a bracket holding the value alone (a
//   currency or 일금 aside): "하단 일정표 참조 (2023년 07월 21일)", "제2차
//   정정 내용 참조(25,000,000,000원)".
// Any other word, a second value, a label, a plan or a negation leaves the
// cell stating none.
constexpr std::string_view CHANGE_VERBS[] = {"변경", "정정", "조정", "감액", "증액",
                                             "연기", "인하", "인상", "단축", "연장"};
constexpr std::string_view VERB_ENDINGS[] = {"하였습니다", "하였음", "되었음", "합니다", "함", "됨"};
// Words a pointer is made of: where it points, what it points to, a section's
// or a round's number.
constexpr std::string_view POINTER_PARTS[] = {"하기", "아래", "하단", "상기", "상단", "위", "다음", "별첨",
                                              "본문", "후술", "전술", "정정사항", "정정내용", "정정", "내용",
                                              "사항", "일정표", "일정", "산정표", "배정표", "표", "내역"};
constexpr std::string_view LEADS[] = {"일금", "금", "₩", "￦", "\\", "KRW"};

// Whether `w` (no white space) is made of a pointer's words alone: "하단일정표",
// "제2차정정내용", "하기3.".
bool pointer_parts(std::string_view w) {
    while (!w.empty()) {
        size_t n = 0;
        if (w.starts_with("제")) n = std::string_view("제").size();
        size_t d = n;
        while (d < w.size() && d - n < 2 && w[d] >= '0' && w[d] <= '9') ++d;
        if (d > n) {
            std::string_view rest = w.substr(d);
            if (rest.starts_with("차")) w = rest.substr(std::string_view("차").size());
            else if (n == 0 && (rest.starts_with(".") || rest.starts_with(")"))) w = rest.substr(1);
            else return false;
            continue;
        }
        bool found = false;
        for (std::string_view part : POINTER_PARTS)
            if (w.starts_with(part)) {
                w.remove_prefix(part.size()), found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// `w` without the lead of an amount at its end (금, 일금, a currency; 일
// before an amount in words, whose 금 the value holds).
std::string_view without_lead(std::string_view w, bool worded) {
    if (worded) {
        if (w.ends_with("일")) w.remove_suffix(std::string_view("일").size());
        return w;
    }
    for (std::string_view lead : LEADS)
        if (w.ends_with(lead)) return w.substr(0, w.size() - lead.size());
    return w;
}

// Whether a value that spans bytes `at` to `end` of `v`, the only one the
// cell states, is the cell's new value by the whole cell's shape (above);
// `worded`: an amount in words, starting at its 금.
bool stated_whole(std::string_view v, size_t at, size_t end, bool worded) {
    std::string head(without_lead(squeezed(v.substr(0, at)), worded));
    std::string tail = squeezed(v.substr(end));
    std::string_view t = tail;
    if (t.ends_with(".")) t.remove_suffix(1);
    std::string_view h = head;
    // a bracket of its own after a pointer ending in 참조
    if (h.ends_with("(") || h.ends_with("[")) {
        std::string_view close = h.ends_with("(") ? ")" : "]";
        h.remove_suffix(1);
        if (t != close || !h.ends_with("참조")) return false;
        return pointer_parts(h.substr(0, h.size() - std::string_view("참조").size()));
    }
    // (으)로 and a verb of a change
    if (t.starts_with("으로")) t.remove_prefix(std::string_view("으로").size());
    else if (t.starts_with("로")) t.remove_prefix(std::string_view("로").size());
    else return false;
    bool verb = false;
    for (std::string_view w : CHANGE_VERBS)
        if (t.starts_with(w)) {
            t.remove_prefix(w.size()), verb = true;
            break;
        }
    if (!verb) return false;
    if (!t.empty() && std::find(std::begin(VERB_ENDINGS), std::end(VERB_ENDINGS), t) == std::end(VERB_ENDINGS))
        return false;
    if (h.empty()) return true;
    if (!h.ends_with("같이")) return false;
    h.remove_suffix(std::string_view("같이").size());
    if (!h.ends_with("와") && !h.ends_with("과")) return false;
    h.remove_suffix(std::string_view("와").size());
    return !h.empty() && pointer_parts(h);
}

// How many values a cell's words are read for: past them the cell states too
// many to be read.
constexpr size_t STATED_MAX = 64;

// The values of `kind` that the words of `v` state, in their order,
// STATED_MAX at most: dates with their year; figures with their unit, with
// their thousands or behind a currency or 금; amounts in words behind 금. A
// figure per unit or a point of reference (per_or_basis) states none, nor
// does (where the field's unit is known, `unit`) a figure in a unit of another
// kind ("10%" or "4,500원" beside a count of shares), nor a value labelled as
// an earlier one (labelled_earlier; `round`: the row's correction) unless
// (으)로 marks it as what the item becomes. Where `marked` (a cell that gives
// no value of its own), the cell states a value only where it is the cell's
// one value and the whole cell has a shape that gives it (stated_whole).
std::vector<Reading> stated_values(std::string_view v, Kind kind, const std::string& unit, int round, bool marked) {
    std::vector<Reading> out;
    std::optional<Scale> field = scale_of(unit);
    size_t from = 0;  // past the value before
    size_t found = 0;  // values of any kind, where `marked`
    std::optional<std::tuple<Reading, Kind, size_t, size_t, bool>> only;
    auto fits = [&](const Reading& x, size_t end) {
        std::optional<Scale> own = scale_of(x.unit);
        return !(field && own && own->family != field->family) && !per_or_basis(v, end);
    };
    auto take = [&](Reading x, Kind k, size_t at, size_t end, bool worded = false) {
        if (marked) {
            if (++found == 1) only.emplace(std::move(x), k, at, end, worded);
            return;
        }
        bool earlier = labelled_earlier(v, from, at, round) && !becomes(v, end);
        from = end;
        if (!fits(x, end) || earlier || k != kind) return;
        x.loose = true;
        out.push_back(std::move(x));
    };
    for (size_t i = 0; i < v.size() && out.size() < STATED_MAX && found < 2;) {
        size_t at = i;
        char32_t c = text::next_cp(v, i);
        Reading x;
        size_t end = at;
        if (c == U'금' && (kind == Kind::NUMBER || marked)) {  // an amount in words: 금 이백오십억원
            if (worded_at(v, at, x, end)) take(std::move(x), Kind::NUMBER, at, end, true), i = end;
            continue;
        }
        if (!text::is_decimal(c)) continue;
        if (size_t p = at; p > 0) {
            char32_t before = text::prev_cp(v, p);
            if (text::is_decimal(before) || before == U',' || before == U'.') continue;  // within a number
        }
        if (date_at(v, end, x)) {
            x.kind = Kind::DATE;
            if (kind == Kind::DATE || marked) take(std::move(x), Kind::DATE, at, end);
            else from = end;
            i = end;
        } else if ((kind == Kind::NUMBER || marked) && figure_at(v, at, x, end)) {
            take(std::move(x), Kind::NUMBER, at, end);
            i = end;
        } else if (size_t e = number_at(v, at); e != std::string_view::npos) {
            i = e;
        }
    }
    if (found == 1) {
        auto& [x, k, at, end, worded] = *only;
        if (k == kind && fits(x, end) && stated_whole(v, at, end, worded)) {
            x.loose = true;
            out.push_back(std::move(x));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Step 1 and 2: the tables of changes, the copies told apart

// An item by its labels joined as an entry's label, or by its last label when
// they run longer than NOTE_CHARS characters.
constexpr size_t NOTE_ITEMS = 5;
constexpr size_t NOTE_CHARS = 40;

std::string item_name(const std::vector<std::string>& labels) {
    std::string joined = text::join(labels, " › ");
    if (text::cp_len(joined) <= NOTE_CHARS || labels.empty()) return joined;
    return labels.back();
}

std::vector<std::string> entry_labels(py::handle entry) {
    std::vector<std::string> out;
    for (py::handle p : py::iter(get_field(entry, state().s_path)))
        if (truthy(p)) out.push_back(to_utf8(p));
    return out;
}

// The rows of one table of changes (a set-aside table whose header names the
// columns before and after; 변경전 / 변경후, or a correction's rounds, where
// `changed` and `rounds` say so: change_columns), with the unit and the
// correction's round its heading names (a row's own date cell names its
// date); false when the table is none.
bool read_changes(py::handle table, const std::string& caption_unit, Round round, bool changed, bool rounds,
                  std::vector<ChangeRow>& out) {
    std::vector<PyRow> grid;
    read_grid(table, grid);
    std::vector<std::vector<CellRef>> rows;
    rows.reserve(grid.size());
    for (const auto& r : grid) rows.push_back(r.cells);
    std::optional<ChangeColumns> cols = change_columns(rows, changed, rounds);
    if (!cols) return false;
    for (const Change& ch : change_rows(rows, *cols)) {
        ChangeRow row;
        for (auto p : ch.path) {
            row.labels.emplace_back(p);
            std::string w = norm(strip_units(p));
            if (!w.empty()) row.item.push_back(std::move(w));
            if (row.labels.size() > 1) row.key += "›";
            row.key += norm(p);
        }
        row.before = clean(ch.before);
        row.after = clean(ch.after);
        row.caption_unit = caption_unit;
        row.round = round;
        row.of_rounds = !cols->rounds.empty();
        row.unsure = ch.unsure;
        if (ch.unsure) row.place_before = clean(ch.place_before), row.place_after = clean(ch.place_after);
        if (int date = date_key(ch.date)) row.round.date = date;
        out.push_back(std::move(row));
    }
    return true;
}

// `text` without the parts that `spans` names ((start, end) pairs of
// code-point offsets), each cut leaving one blank, white space collapsed.
std::string without_spans(std::string_view text, py::handle spans) {
    size_t n = text::cp_len(text);
    std::vector<std::pair<size_t, size_t>> cuts;
    for (py::handle pair : py::iter(spans)) {
        long long a = as_key(seq_item(pair, 0)), b = as_key(seq_item(pair, 1));
        auto clamp = [n](long long v) { return v < 0 ? size_t{0} : std::min(static_cast<size_t>(v), n); };
        if (clamp(a) < clamp(b)) cuts.emplace_back(clamp(a), clamp(b));
    }
    if (cuts.empty()) return std::string(text);
    std::sort(cuts.begin(), cuts.end());
    std::string out;
    size_t keep_cp = 0, keep_byte = 0;
    for (auto [a, b] : cuts) {
        if (b <= keep_cp) continue;
        a = std::max(a, keep_cp);
        size_t a_byte = text::forward_cps(text, keep_byte, a - keep_cp);
        size_t b_byte = text::forward_cps(text, a_byte, b - a);
        out.append(text.substr(keep_byte, a_byte - keep_byte));
        out.push_back(' ');
        keep_cp = b;
        keep_byte = b_byte;
    }
    out.append(text.substr(keep_byte));
    return clean(out);
}

// The items of the withdrawn copy whose values the corrected form changed: each
// labelled entry of the copy against the entry of the same labels in the
// corrected form (the n-th of the copy against the n-th of the form).
std::vector<Revision> revisions(py::handle copy_entries, py::handle entries) {
    std::unordered_map<std::string, std::vector<py::handle>> now;  // by key, in reverse order
    std::string scratch;
    for (py::handle e : py::iter(entries))
        if (seq_len(get_field(e, state().s_path)) > 0) now[cached_key(e, scratch)].push_back(e);
    for (auto& [key, list] : now) std::reverse(list.begin(), list.end());
    std::vector<Revision> out;
    for (py::handle e : py::iter(copy_entries)) {
        if (seq_len(get_field(e, state().s_path)) == 0) continue;
        auto it = now.find(cached_key(e, scratch));
        if (it == now.end() || it->second.empty()) continue;
        py::handle cur = it->second.back();
        it->second.pop_back();
        std::string before = clean(text_arg(get_field(e, state().s_value)));
        std::string after = clean(text_arg(get_field(cur, state().s_value)));
        if (before != after) out.push_back({item_name(entry_labels(e)), before, after});
    }
    return out;
}

// The unit that the caption of table `index` names (ParsedForm.change_units),
// if the mapping lists the table.
std::optional<std::string> caption_unit(py::handle units, py::handle index) {
    if (units.is_none() || !PyDict_Check(units.ptr())) return std::nullopt;
    PyObject* u = PyDict_GetItemWithError(units.ptr(), index.ptr());
    if (!u) {
        if (PyErr_Occurred()) throw_py();
        return std::nullopt;
    }
    return text_arg(u);
}

// The round and date of the correction that the caption of table `index`
// names (ParsedForm.change_rounds: a pair of integers), if the mapping lists
// it; a pair of anything else names none.
Round listed_round(py::handle rounds, py::handle index) {
    if (rounds.is_none() || !PyDict_Check(rounds.ptr())) return {};
    PyObject* r = PyDict_GetItemWithError(rounds.ptr(), index.ptr());
    if (!r) {
        if (PyErr_Occurred()) throw_py();
        return {};
    }
    if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 2) return {};
    auto small = [](PyObject* v) {
        int overflow = 0;
        long long n = PyLong_Check(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
        if (n == -1 && PyErr_Occurred()) throw_py();
        return overflow ? 0 : static_cast<int>(std::clamp<long long>(n, 0, 99'999'999));
    };
    return {small(PyTuple_GET_ITEM(r, 0)), small(PyTuple_GET_ITEM(r, 1))};
}

}  // namespace

std::optional<Correction> read_correction(py::handle form) {
    auto& st = state();
    if (!truthy(optional_field(form, st.s_is_correction, Py_False))) return std::nullopt;
    Correction c;
    c.aside = py::none();
    std::unordered_set<long long> aside, copies;
    for (py::handle i : py::iter(optional_field(form, st.s_set_aside, st.empty_tuple))) aside.insert(as_key(i));
    if (aside.empty()) {
        c.current = py::reinterpret_borrow<py::object>(form);
        return c;
    }
    py::object units = optional_field(form, st.s_change_units, Py_None);
    py::object rounds = optional_field(form, st.s_change_rounds, Py_None);
    py::object doc_name = get_field(form, st.s_doc_name);
    bool named = PyUnicode_Check(doc_name.ptr()) && correction_name(to_utf8(doc_name));
    py::list tables, copy_tables;
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        py::object index = get_field(t, st.s_index);
        long long k = as_key(index);
        if (!aside.count(k)) {
            tables.append(t);
            continue;
        }
        // A set-aside table headed 정정 전 / 정정 후 is a table of changes; one headed 변경전 /
        // 변경후 only where the form reader lists it (it stands in the notice), or in a form
        // that has no such mapping; any other is a withdrawn copy's.
        std::optional<std::string> unit = caption_unit(units, index);
        bool changed = unit.has_value() || !PyDict_Check(units.ptr());
        if (!read_changes(t, unit.value_or(""), listed_round(rounds, index), changed, named, c.rows))
            copies.insert(k), copy_tables.append(t);
    }
    c.set_aside = !copies.empty() || !c.rows.empty();
    py::list entries, copy_entries;
    for (py::handle e : py::iter(get_field(form, st.s_entries))) {
        long long k = as_key(get_field(e, st.s_table));
        if (!aside.count(k)) entries.append(e);
        else if (copies.count(k)) copy_entries.append(e);
    }
    c.revised = revisions(copy_entries, entries);
    std::string text = without_spans(text_arg(get_field(form, st.s_text)),
                                     optional_field(form, st.s_set_aside_text, st.empty_tuple));
    py::object company = optional_field(form, st.s_company, S("")), corp_code = optional_field(form, st.s_corp_code, S(""));
    c.current = st.ParsedForm(doc_name, company, corp_code, tables, entries, py::bool_(true), S(text));
    if (!copies.empty())
        c.aside = st.ParsedForm(doc_name, company, corp_code, copy_tables, copy_entries, py::bool_(true), S(text));
    c.forget_checks();
    return c;
}

bool several_values(std::string_view value) {
    std::string v = clean(value);
    // Numbers or dates with their units are short, and begin with a figure.
    if (v.empty() || v.size() > 128 || !text::is_decimal(static_cast<unsigned char>(v[0]))) return false;
    std::vector<std::string_view> words = text::split_ws(v);
    if (words.size() < 2 || words.size() > 17) return false;
    auto plain = [](const Reading& r) {
        return (r.kind == Kind::NUMBER || r.kind == Kind::DATE) && !r.loose && r.rest.empty();
    };
    // Read from the left, each value the longest run of words (a date takes three) that reads plainly.
    std::vector<Reading> values;
    for (size_t i = 0; i < words.size();) {
        size_t took = 0;
        for (size_t j = std::min(words.size(), i + 4); j > i && !took; --j) {
            size_t from = static_cast<size_t>(words[i].data() - v.data());
            size_t to = static_cast<size_t>(words[j - 1].data() + words[j - 1].size() - v.data());
            Reading r = read_value(std::string_view(v).substr(from, to - from));
            if (plain(r) && (values.empty() || r.kind == values[0].kind)) values.push_back(std::move(r)), took = j - i;
        }
        if (!took) return false;
        i += took;
    }
    return std::any_of(values.begin() + 1, values.end(),
                       [&](const Reading& r) { return !same(values[0], values[0].unit, r, r.unit); });
}

void Twins::add(std::string text, long long table) {
    auto [it, fresh] = at.emplace(text, values.size());
    if (fresh) {
        values.push_back({std::move(text), table, false});
        ++alone[table];
        return;
    }
    Value& v = values[it->second];
    if (v.several || v.table == table) return;
    v.several = true;
    --alone[v.table];
}

bool Twins::other_than(const std::string& text, long long table) const {
    auto a = alone.find(table);
    size_t others = values.size() - (a == alone.end() ? 0 : a->second);  // values some other table holds
    auto it = at.find(text);
    if (it != at.end() && (values[it->second].several || values[it->second].table != table)) --others;
    return others > 0;
}

namespace {

// ---------------------------------------------------------------------------
// Step 3: each field against the row that names it

// Items (their words, item_words) by their last label, each distinct item
// once with the ids of what holds it, for finding the items a row names
// (names_item). The checks are bounded by the input: past `budget` of them no
// more are made, and a row is taken to name nothing more (its item then goes
// unchecked, and the line names it).
class ItemIndex {
  public:
    explicit ItemIndex(size_t budget) : budget_(budget) {}

    void add(const Words& words, size_t id) {
        if (words.empty()) return;
        auto [it, fresh] = distinct_.emplace(text::join(words, "›"), groups_.size());
        if (fresh) {
            groups_.push_back({words, {}});
            by_last_[words.back()].push_back(it->second);
        }
        groups_[it->second].ids.push_back(id);
    }
    // Calls `fn` with the ids of each item that `named` names, in the order
    // the items were added; false when the budget ran out first.
    template <class Fn>
    bool each(const Words& named, Fn fn) {
        if (named.empty()) return true;
        auto it = by_last_.find(named.back());
        if (it == by_last_.end()) return true;
        for (size_t g : it->second) {
            if (budget_ == 0) return false;
            --budget_;
            if (names_item(named, groups_[g].words) && !fn(groups_[g].ids)) break;
        }
        return true;
    }

  private:
    struct Group {
        Words words;
        std::vector<size_t> ids;
    };
    std::vector<Group> groups_;
    std::unordered_map<std::string, size_t> distinct_;
    std::unordered_map<std::string, std::vector<size_t>> by_last_;
    size_t budget_;
};

// The checks of names_item an index may make: a few per row and per item.
size_t item_budget(size_t rows, size_t items) { return 32 * (rows + items) + 1024; }

// The rows that name a field's parts, the latest correction's standing for
// each (stand: by round or date, else the last in the document): per part (-1
// for none), for the field as a whole (a group, a list of parties), and for a
// group the last row of each item the form lacks. `last_part` and
// `last_whole`: the last in the document, whatever the rounds.
struct Naming {
    std::vector<long> part, last_part;
    long whole = -1, last_whole = -1;
    std::vector<size_t> lacking;
};

// The words by which a row names a field (its lookup's words), read once.
struct FieldWords {
    Words include, exclude, end;
    std::vector<Words> alts;
    std::string party;  // the name column's word less a final 명

    explicit FieldWords(const FieldRead& r) {
        auto& st = state();
        py::handle f = r.spec;
        if (r.kind == "matrix") {
            py::object mx = get_field(f, st.s_matrix);
            include = {to_utf8(seq_item(mx, 1)), to_utf8(seq_item(mx, 2))};
            return;
        }
        if (r.kind == "parties") {
            party = to_utf8(seq_item(get_field(f, st.s_parties), 0));
            if (text::ends_with(party, "명")) party.resize(party.size() - std::string_view("명").size());
            return;
        }
        if (r.kind == "generic") return;
        include = words_arg(get_field(f, st.s_include));
        exclude = words_arg(get_field(f, st.s_exclude));
        if (r.kind == "period") end = words_arg(get_field(f, st.s_end));
        if (r.kind == "refix" || r.kind == "period" || r.kind == "group") return;
        for (py::handle set : py::iter(get_field(f, st.s_alts))) alts.push_back(words_arg(set));
    }

    // The part a row names by these words (0, or 1 for a period's end), or -1.
    long part(const std::string& key) const {
        if (key_matches(key, include, exclude)) return 0;
        if (!end.empty() && key_matches(key, end, exclude)) return 1;
        for (const Words& set : alts)
            if (key_matches(key, set, exclude)) return 0;
        return -1;
    }
    // Whether a row names a list of parties: its key holds the name column's
    // word less 명 (대상자명: "특정인에 대한 대상자별 사채발행내역").
    bool parties(const std::string& key) const { return !party.empty() && text::contains(key, party); }
};

// Whether a row stands over an earlier row (in the document) that names the
// same item: unless both name their correction's round (제N차), or both its
// date (정정일자), and it is the earlier correction, whatever their places.
bool supersedes(const ChangeRow& later, const ChangeRow& earlier) {
    if (later.round.round && earlier.round.round) return later.round.round >= earlier.round.round;
    if (later.round.date && earlier.round.date) return later.round.date >= earlier.round.date;
    return true;
}

// Row `k` as the one standing for what `slot` holds (-1 for none), where it supersedes that.
void stand(const Correction& c, long& slot, size_t k) {
    if (slot < 0 || supersedes(c.rows[k], c.rows[static_cast<size_t>(slot)])) slot = static_cast<long>(k);
}

Naming name_parts(Correction& c, const FieldRead& r, const std::vector<Words>& items) {
    Naming n;
    n.part.assign(r.parts.size(), -1);
    n.last_part.assign(r.parts.size(), -1);
    ItemIndex index(item_budget(c.rows.size(), items.size()));
    for (size_t i = 0; i < items.size(); ++i) index.add(items[i], i);
    const FieldWords words(r);
    bool group = r.kind == "group", by_words = r.kind != "generic" && r.kind != "parties" && !group;
    std::unordered_map<std::string, long> lacking;
    auto at = [&](size_t i, size_t k) { stand(c, n.part[i], k), n.last_part[i] = static_cast<long>(k); };
    auto whole = [&](size_t k) { stand(c, n.whole, k), n.last_whole = static_cast<long>(k); };
    for (size_t k = 0; k < c.rows.size(); ++k) {
        const ChangeRow& row = c.rows[k];
        bool named = false;
        index.each(row.item, [&](const std::vector<size_t>& ids) {
            for (size_t i : ids) at(i, k);
            return named = true;
        });
        if (group && key_matches(row.key, words.include, {})) {
            if (row.labels.size() < 2) whole(k), named = true;
            else if (!named) lacking[text::join(row.item, "›")] = static_cast<long>(k), named = true;
        } else if (r.kind == "parties" && words.parties(row.key)) {
            whole(k), named = true;
        } else if (long i = by_words ? words.part(row.key) : -1; i >= 0 && static_cast<size_t>(i) < n.part.size()) {
            at(static_cast<size_t>(i), k), named = true;
        }
        if (named) c.matched[k] = 1;
    }
    for (const auto& [item, k] : lacking) n.lacking.push_back(static_cast<size_t>(k));
    std::sort(n.lacking.begin(), n.lacking.end());
    return n;
}

enum class Says { VALUE, BLANK, NOTHING, UNREAD };

// What a row's cell says for a field whose values are of `kind`, as it reads
// at its start: an amount, price, count, rate or date takes a number or a date
// there (perhaps followed by a note); figures that read as neither, or an
// amount said twice differently, name some other value, which cannot be
// checked (UNREAD); a pointer gives no value, whatever numbers it holds ("하기
// 3. 참조", "제2차 정정 참조"), nor do words. Words take words that say more
// than that a change happened.
Says says_of(const Reading& a, Kind kind) {
    if (a.kind == Kind::BLANK) return Says::BLANK;
    if (kind == Kind::NUMBER || kind == Kind::DATE) {
        if (a.twice) return Says::UNREAD;
        if (a.kind == kind) return Says::VALUE;
        return a.figures && !(a.kind == Kind::TEXT && has_pointer(a.words)) ? Says::UNREAD : Says::NOTHING;
    }
    if (a.kind == Kind::TEXT && says_nothing(a)) return Says::NOTHING;
    return Says::VALUE;
}

// Whether an old value could not be read: figures that read as no value of
// the field's kind, in a cell that points nowhere.
bool unread_before(const Reading& b, Kind kind) {
    if (b.kind == Kind::BLANK || (kind != Kind::NUMBER && kind != Kind::DATE) || b.kind == kind) return false;
    return b.figures && !(b.kind == Kind::TEXT && has_pointer(b.words));
}

// The key by which a number or a date is found among the values a form
// shows: a date by its day, a number by its value in the first unit of its
// kind, then that kind after "|" (empty for a number that writes no unit).
std::string number_key(const Reading& r, long power) {
    return "N" + std::string(r.negative ? "-" : "") + r.digits + "e" +
           std::to_string(r.digits.empty() ? 0 : r.exp + power);
}
std::string date_key_of(const Reading& r) { return "D" + std::to_string(r.y * 10000 + r.m * 100 + r.d); }

// The numbers and dates that the cells of the corrected form show, each cell
// read as a value once (shown_key). A number that writes no unit is any kind's
// ("|*" finds a number of any kind, "|" one that writes none).
const std::unordered_set<std::string>& shown_values(Correction& c) {
    if (c.shown) return *c.shown;
    c.shown.emplace();
    auto& out = *c.shown;
    std::vector<PyRow> grid;
    std::unordered_set<long long> seen;
    for (py::handle t : py::iter(get_field(c.current, state().s_tables))) {
        grid.clear(), seen.clear();
        read_grid(t, grid);
        for (const PyRow& row : grid)
            for (const CellRef& cell : row.cells) {
                if (!seen.insert(cell.key).second) continue;
                Reading r = read_value(cell.text);
                if (r.kind == Kind::DATE && r.y > 0) out.insert(date_key_of(r));
                if (r.kind != Kind::NUMBER) continue;
                std::optional<Scale> scale = scale_of(r.unit);
                if (!r.unit.empty() && !scale) continue;  // a unit of no known kind
                std::string key = number_key(r, scale ? scale->power : 0);
                out.insert(key + "|" + std::string(scale ? scale->family : ""));
                out.insert(key + "|*");
            }
    }
    return out;
}

// Whether a cell of the corrected form shows a value, in `unit`, as same()
// compares them.
bool form_shows(Correction& c, const Reading& x, const std::string& unit) {
    const auto& shown = shown_values(c);
    if (x.kind == Kind::DATE) return x.y > 0 && shown.count(date_key_of(x));
    if (x.kind != Kind::NUMBER) return false;
    if (unit.empty()) return shown.count(number_key(x, 0) + "|*");
    std::optional<Scale> scale = scale_of(unit);
    if (!scale) return false;
    std::string key = number_key(x, scale->power);
    return shown.count(key + "|" + std::string(scale->family)) || shown.count(key + "|");
}

// What a field shows, and the row's old value, each with its unit.
struct Sides {
    const std::optional<Part>& part;
    Reading v;  // what the part shows
    std::string vu;
    Reading b;  // the row's old value
    std::string bu;
    Kind kind;  // the field's
};

// The values of the field's kind that a cell's words state (stated_values),
// the row's old value (whatever words stand around it) and `said` (what the
// cell reads as at its start) aside: whether the part shows one of them
// (`field`), and those that stand as evidence against it (`values`), neither
// what the part shows nor a value that a cell of the corrected form shows
// (another item's: "(2023년 06월 20일 이사회 결의)", "(기준주가 5,000원)").
// `many`: the words state too many values to be read.
struct Unshown {
    std::vector<Reading> values;
    bool field = false;
    bool many = false;
};
Unshown unshown_values(Correction& c, const Sides& s, const ChangeRow& row, std::string_view words,
                       const Reading* said) {
    Unshown out;
    std::vector<Reading> stated =
        stated_values(words, s.kind, s.vu.empty() ? s.bu : s.vu, row.round.round, said == nullptr);
    out.many = stated.size() >= STATED_MAX;
    for (Reading& x : stated) {
        std::string ux = row_unit(row, x);
        if (same(x, ux, s.b, s.bu) || (said && same(x, ux, *said, row_unit(row, *said)))) continue;
        if (s.part && same(s.v, s.vu, x, ux)) out.field = true;
        else if (!form_shows(c, x, ux)) out.values.push_back(std::move(x));
    }
    return out;
}

enum class Verdict { AGREE, DISAGREE, REPLACE };

// A row's new value against what a part shows: it agrees where the part shows
// it; where the part shows the row's old value, the part takes the new one if
// both cells read plainly and the new one is not an empty cell (which is no
// value).
Verdict judge_value(const Sides& s, const ChangeRow& row, const Reading& a, Says says) {
    if (!s.part) return says == Says::BLANK ? Verdict::AGREE : Verdict::DISAGREE;
    std::string au = row_unit(row, a);
    if (same(s.v, s.vu, a, au)) return Verdict::AGREE;
    if (!a.loose && !s.b.loose && !a.empty && !same(s.b, s.bu, a, au) && same(s.v, s.vu, s.b, s.bu))
        return Verdict::REPLACE;
    return Verdict::DISAGREE;
}

// A row that gives no value against what a part shows: it agrees unless the
// part shows its old value (and the cells differ), or its old value is figures
// that could not be read.
Verdict judge_nothing(const Sides& s, const Reading& a) {
    if (!s.part) return Verdict::AGREE;
    if (same(s.v, s.vu, s.b, s.bu) && s.b.words != a.words) return Verdict::DISAGREE;
    return unread_before(s.b, s.kind) ? Verdict::DISAGREE : Verdict::AGREE;
}

// A part (or none, when the form gave nothing) against the row that names it:
// a row that gives a value by its value, one that gives none as such, one whose
// new value could not be read never agrees. Other readings of a cell beside
// these, each only ever withholding agreement:
// - a value read through a spelling taken only alone (a currency, 억, 원정, a
//   date in brackets) beside another value its words state is no value;
// - a value followed by words that point elsewhere reads as a pointer too: it
//   agrees where the part shows it, and the part never takes it in place of
//   its own;
// - a cell that gives no value (a pointer, words) but is as a whole a pointer
//   and one figure or date in a shape that gives it ("하기와 같이 금
//   250억원으로 변경", "하단 일정표 참조 (2023년 07월 21일)") states that
//   value: where the part shows it not and it stands as evidence
//   (unshown_values), the row disagrees; figures among any other words are
//   no evidence; a row that a later correction of the item supersedes
//   (`superseded`: by its round or date) gives none, whatever its cell states.
Verdict judge(Correction& c, const std::optional<Part>& part, const ChangeRow& row, bool superseded = false) {
    Reading a = read_value(row.after);
    Sides s{part, read_value(part ? std::string_view(part->value) : std::string_view()), {},
            read_value(row.before), {}, Kind::TEXT};
    s.vu = !part ? std::string() : s.v.unit.empty() ? part->unit : s.v.unit;
    s.bu = row_unit(row, s.b);
    s.kind = s.v.kind == Kind::NUMBER || s.v.kind == Kind::DATE ? s.v.kind
             : s.b.kind == Kind::NUMBER || s.b.kind == Kind::DATE ? s.b.kind
                                                                  : Kind::TEXT;
    bool measured = s.kind == Kind::NUMBER || s.kind == Kind::DATE;
    Says says = says_of(a, s.kind);
    if (says == Says::VALUE && measured && a.alone) {
        Unshown others = unshown_values(c, s, row, a.rest, &a);
        if (others.many || others.field || !others.values.empty()) says = Says::UNREAD;
    }
    if (says == Says::UNREAD) return Verdict::DISAGREE;
    if (says != Says::NOTHING) {
        Verdict v = judge_value(s, row, a, says);
        return a.pointer && v == Verdict::REPLACE ? Verdict::DISAGREE : v;
    }
    if (measured && !superseded) {
        Unshown stated = unshown_values(c, s, row, a.text, nullptr);
        if (stated.many || (!stated.field && !stated.values.empty())) return Verdict::DISAGREE;
    }
    return judge_nothing(s, a);
}

// A row against a part as judge() reads it; a row of unsure rounds agrees only
// where it agrees read by the columns' places too, and the part never takes
// its value.
Verdict judge_row(Correction& c, const std::optional<Part>& part, const ChangeRow& row, bool superseded = false) {
    Verdict v = judge(c, part, row, superseded);
    if (!row.unsure) return v;
    if (v != Verdict::AGREE) return Verdict::DISAGREE;
    if (row.place_before == row.before && row.place_after == row.after) return v;
    ChangeRow by_place = row;
    by_place.before = row.place_before, by_place.after = row.place_after;
    return judge(c, part, by_place, superseded) == Verdict::AGREE ? v : Verdict::DISAGREE;
}

// The part takes the row's new value, as the table writes it.
void replace(Part& p, const ChangeRow& row) {
    Reading a = read_value(row.after);
    p.value = row.after;
    p.unit = a.kind == Kind::NUMBER ? row_unit(row, a) : std::string();
    p.label = text::join(row.labels, " › ");
    p.shown = row_display(row, a);
}

// The names a cell lists, each once and sorted, as names are compared
// (without white space and brackets): the cell cut at commas, semicolons,
// slashes and the word 및.
std::vector<std::string> listed_names(std::string_view cell) {
    std::vector<std::string> out;
    auto add = [&](std::string_view piece) {
        std::string name = heading_words(piece);
        if (!name.empty()) out.push_back(std::move(name));
    };
    size_t from = 0;
    for (size_t i = 0; i < cell.size();) {
        size_t at = i;
        char32_t c = text::next_cp(cell, i);
        size_t end = i;
        bool cut = c == U',' || c == 0xFF0C || c == 0x3001 || c == U';' || c == 0xFF1B || c == U'/' || c == 0xFF0F;
        if (!cut && c == U'및' && at > 0 && end < cell.size()) {  // 및 between blanks
            size_t k = at, l = end;
            cut = text::is_space(text::prev_cp(cell, k)) && text::is_space(text::next_cp(cell, l));
        }
        if (!cut) continue;
        add(cell.substr(from, at - from));
        from = end;
    }
    add(cell.substr(from));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// A list of parties against the cell that names them: the form's names are
// found in the cell (blanks aside), and what stands beside them (amounts,
// counts, notes) is set aside to find them, then compared with the form's
// list where the form shows an amount of the same kind.

// A cell of names without its white space (`c`), and per byte of it whether
// white space stood before it (a line break, a blank: where names part).
struct Squeezed {
    std::string c;
    std::vector<char> gap;
};
Squeezed squeeze(std::string_view cell) {
    Squeezed s;
    bool space = false;
    for (size_t i = 0; i < cell.size();) {
        size_t at = i;
        char32_t ch = text::next_cp(cell, i);
        if (text::is_space(ch)) {
            space = true;
            continue;
        }
        for (size_t k = at; k < i; ++k) s.gap.push_back(k == at && space);
        s.c.append(cell, at, i - at);
        space = false;
    }
    return s;
}

// An amount or a count in the first unit of its kind (원, 주, %, USD, 명), in
// millionths, so that amounts of one kind add up: none for a unit of no
// known kind, a fraction finer than a millionth, or a value past 10^30.
struct Quantity {
    std::string_view family;
    __int128 millionths = 0;
};
std::optional<Quantity> quantity(const Reading& r, const std::string& unit) {
    std::optional<Scale> scale = scale_of(unit);
    if (r.kind != Kind::NUMBER || !scale) return std::nullopt;
    long power = r.exp + scale->power + 6;
    if (power < 0 || static_cast<long>(r.digits.size()) + power > 30) return std::nullopt;
    __int128 v = 0;
    for (char d : r.digits) v = v * 10 + (d - '0');
    for (long i = 0; i < power; ++i) v *= 10;
    return Quantity{scale->family, r.negative ? -v : v};
}

// Amounts of one holder added up by kind; a kind with an amount that could
// not be added holds none.
using Totals = std::map<std::string_view, std::optional<__int128>>;
void add_to(Totals& totals, const Reading& r, const std::string& unit) {
    std::optional<Quantity> q = quantity(r, unit);
    if (!q) {
        if (std::optional<Scale> scale = scale_of(unit)) totals[scale->family] = std::nullopt;
        return;
    }
    auto [it, fresh] = totals.emplace(q->family, q->millionths);
    if (!fresh && it->second) *it->second += q->millionths;
}

// The holders a form lists: each name (without white space) once, with what
// its companion column gives it, added over the rows that list it, in that
// column's unit (the header's, or the one a cell writes).
struct Holder {
    std::string name;  // without white space
    Totals totals;
};
std::vector<Holder> form_holders(const FieldRead& r) {
    std::vector<Holder> out;
    std::unordered_map<std::string, size_t> at;
    std::string header_unit = unit_of(r.other_header);
    for (py::handle pair : py::iter(r.names)) {
        std::string name = squeeze(clean(to_utf8(seq_item(pair, 0)))).c;
        if (heading_words(name).empty()) continue;
        auto [it, fresh] = at.emplace(name, out.size());
        if (fresh) out.push_back({std::move(name), {}});
        Holder& h = out[it->second];
        py::object companion = seq_item(pair, 1);
        if (companion.is_none()) continue;
        Reading a = read_value(to_utf8(companion));
        if (a.kind == Kind::NUMBER) add_to(h.totals, a, a.unit.empty() ? header_unit : a.unit);
    }
    std::sort(out.begin(), out.end(), [](const Holder& a, const Holder& b) { return a.name < b.name; });
    return out;
}

// The work of placing names past which a cell is not read (its names then
// taken as differing): bytes passed over and compared while seeking the names
// in the cell. Seeking costs about the cell's length per name; a list of a
// thousand holders takes a tenth of this.
constexpr size_t NAMES_WORK = 200'000'000;

// Whether a name found at c[at:end] stands whole: figures that end (or start)
// it do not run on into a number beside it ("Alpha Growth Fund 1" is not the
// start of "Alpha Growth Fund 12,000,000,000원"), and no white space parts two
// of its figures ("Fund 1 2,000" holds no "Fund12").
bool stands_whole(const Squeezed& s, size_t at, size_t end) {
    auto digit = [&](size_t k) { return k < s.c.size() && s.c[k] >= '0' && s.c[k] <= '9'; };
    for (size_t k = at + 1; k < end; ++k)
        if (s.gap[k] && digit(k) && digit(k - 1)) return false;
    bool runs_on = digit(end - 1) && end < s.c.size() && !s.gap[end] &&
                   (digit(end) || ((s.c[end] == ',' || s.c[end] == '.') && digit(end + 1)));
    bool runs_in = digit(at) && at > 0 && !s.gap[at] && digit(at - 1);
    return !runs_on && !runs_in;
}

// Places every name of `names` (each without white space) in the cell, the
// longest first, each wherever it stands whole and free: `owner` holds per
// byte of the cell the name placed there (-1 for none). False when a name is
// not found, or the work runs out.
// The next place of `n` in `c` from byte `from`, or npos; npos as well once
// `work` (bytes passed over and compared) runs past NAMES_WORK.
size_t seek_name(std::string_view c, std::string_view n, size_t from, size_t& work) {
    constexpr size_t none = std::string_view::npos;
    size_t spent = work;
    for (size_t at = c.find(n[0], from); at != none && spent <= NAMES_WORK; at = c.find(n[0], at + 1)) {
        spent += at - from + 1;
        from = at + 1;
        if (c.size() - at < n.size()) break;
        size_t k = 1;
        while (k + 8 <= n.size() && std::memcmp(c.data() + at + k, n.data() + k, 8) == 0) k += 8;
        while (k < n.size() && c[at + k] == n[k]) ++k;
        spent += k;
        if (k == n.size()) {
            work = spent;
            return at;
        }
    }
    work = spent;
    return none;
}

bool place_names(const Squeezed& s, const std::vector<std::string>& names, std::vector<long>& owner) {
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return names[a].size() != names[b].size() ? names[a].size() > names[b].size() : names[a] < names[b];
    });
    std::string_view c = s.c;
    constexpr size_t none = std::string_view::npos;
    size_t work = 0;
    auto seek = [&](const std::string& n, size_t from) { return seek_name(c, n, from, work); };
    owner.assign(c.size(), -1);
    for (size_t i : order) {
        const std::string& n = names[i];
        if (n.empty()) continue;
        bool found = false;
        for (size_t at = seek(n, 0); at != none; at = seek(n, at + 1)) {
            work += n.size();
            auto span = owner.begin() + static_cast<long>(at);
            if (std::any_of(span, span + static_cast<long>(n.size()), [](long o) { return o >= 0; }) ||
                !stands_whole(s, at, at + n.size()))
                continue;
            std::fill(span, span + static_cast<long>(n.size()), static_cast<long>(i));
            found = true;
            at += n.size() - 1;
        }
        if (!found || work > NAMES_WORK) return false;
    }
    return true;
}

// What stands beside one name: the amounts and counts given it, added by
// kind over the times the cell lists it; whether a note after it withdraws it
// ("(배정 취소)"); whether one listing gives it two amounts of one kind that
// differ, neither in brackets ("100억원 200억원").
struct Beside {
    Totals totals;
    bool withdrawn = false;
    bool twice = false;
};

// What a cell of names holds, in its order: the names placed (by index), the
// amounts and counts between them, the notes that withdraw a name.
struct Listed {
    enum What { NAME, AMOUNT, WITHDRAWN } what;
    long name = -1;
    Reading amount;
    bool note = false;  // AMOUNT: in brackets ("(100억원)")
};

// Characters that part names, or a name from its amount: commas, semicolons,
// slashes, dots between names (·, ㆍ, ・), &, a colon, a dash.
bool parts_names(char32_t ch) {
    for (char32_t c : {U',', U'，', U'、', U';', U'；', U'/', U'／', U'·', U'ㆍ', U'・', U'&', U'＆', U':', U'：',
                       U'-', U'–', U'—', U'－'})
        if (ch == c) return true;
    return false;
}

// A piece of a cell of names, between separators, as what may stand beside
// a name: nothing, the word 및, a line's number ("1.", "2."), a currency alone
// ("USD", "₩": the unit of the amount after it), a unit alone ("억원" after
// "150 ": the unit of the amount before it), or an amount or a count
// ("10,000,000,000원", "150억원", "일백오십억원정", "600,000주", "75%", "2인").
// None: anything else (words).
struct Piece {
    bool ok = false;
    std::optional<Reading> amount;
    std::string currency;  // a currency alone: the unit it gives the amount after it
    std::string unit;      // a unit alone: the unit of the amount before it
};
Piece read_piece(std::string_view piece, const std::string& currency) {
    static constexpr std::string_view counts[] = {"인", "명", "좌", "원"};
    Piece out;
    if (piece.empty() || piece == "및") return out.ok = true, out;
    Lead lead = value_lead(piece);
    if (lead.at >= piece.size() && lead.amount) {  // a currency, or 금, alone
        out.currency = lead.unit.empty() ? currency : lead.unit;
        return out.ok = true, out;
    }
    for (auto [spelling, unit] : VALUE_UNITS)
        if (piece == spelling) return out.unit = unit, out.ok = true, out;
    std::string_view w = piece.substr(lead.at);
    Reading r;
    if (read_number(w, r) && r.rest.empty()) {
        if (r.number.back() == '.') {  // "1.": a line's number, when it is one or a few digits alone
            bool numbering = lead.at == 0 && r.unit.empty() && r.number.size() <= 4 &&
                             std::all_of(r.number.begin(), r.number.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
            return out.ok = numbering, out;
        }
        if (r.unit.empty()) r.unit = lead.unit.empty() ? currency : lead.unit;
        out.amount = std::move(r);
        return out.ok = true, out;
    }
    bool twice = false;
    if (read_worded_amount(w, r, twice)) return out.amount = std::move(r), out.ok = true, out;
    if (lead.at == 0 && std::find(std::begin(counts), std::end(counts), piece) != std::end(counts)) out.ok = true;
    // A count of people or units: "2인", "3좌".
    if (size_t end = number_at(w, 0); end != std::string_view::npos && w[end - 1] != '.')
        out.ok = out.ok || std::find(std::begin(counts), std::end(counts), w.substr(end)) != std::end(counts);
    return out;
}

// Whether a note is nothing but the withdrawal of the name before it: a word
// of withdrawal (취소, 철회, 제외, 삭제, 해지, 포기, 불참), perhaps after what is
// withdrawn (배정, 청약 …) and before 됨 or 함: "(배정 취소)", "(청약 포기)",
// "(제외)". A note that says more withdraws nothing: "(기존 배정 취소 후
// 재배정)", "(일부 청약 포기)", "(취소분 재배정 포함)".
bool withdraws(std::string_view note) {
    std::string w;
    std::string words = heading_words(note);
    for (size_t i = 0; i < words.size();) {  // the letters alone
        size_t k = i;
        if (text::is_alnum(text::next_cp(words, i))) w.append(words, k, i - k);
    }
    std::string_view rest = w;
    for (std::string_view end : {"됨", "함"})
        if (rest.ends_with(end)) rest.remove_suffix(end.size());
    for (std::string_view what : {"배정", "청약", "투자", "계약", "인수", "참여", "납입"})
        if (rest.starts_with(what)) {
            rest.remove_prefix(what.size());
            break;
        }
    for (std::string_view word : {"취소", "철회", "제외", "삭제", "해지", "포기", "불참"})
        if (rest == word) return true;
    return false;
}

// Whether the character c[i:k] parts names: a separator (parts_names), but
// not a comma or a point between the figures of a number ("10,000,000,000").
bool parts_at(const Squeezed& s, size_t i, size_t k, char32_t ch) {
    if (!parts_names(ch)) return false;
    auto digit = [&](size_t at) { return at < s.c.size() && text::is_decimal(static_cast<unsigned char>(s.c[at])); };
    bool within = (ch == U',' || ch == U'.') && i > 0 && digit(i - 1) && digit(k) && !s.gap[k];
    return !within;
}

// The pieces of a cell of names as they are cut: each read as what may stand
// beside a name (read_piece), a currency alone kept for the amount after it,
// a unit alone given to the amount just before it. Words that are none of it
// stand where no name of the form does (`unplaced`) until a note withdraws
// them, where they make an entry of their own (after a separator, or at the
// cell's start): a holder the form no longer lists ("…, 한결 투자조합(청약
// 포기)"), set aside with what was given it; words that run on from a name
// ("가온 … 외 1인 (청약 포기)") stay unplaced.
struct Pieces {
    std::vector<Listed> out;
    std::string currency, piece;
    bool fresh = true;          // no name or amount since the cell's start or the last separator
    bool unplaced = false, unplaced_fresh = false;
    bool after_amount = false;  // the last piece was an amount
    std::vector<Listed> held;   // what stands beside unplaced words

    void add(Listed l) { (unplaced ? held : out).push_back(std::move(l)); }
    void cut() {
        if (piece.empty()) return;
        Piece p = read_piece(piece, currency);
        piece.clear();
        bool amount = after_amount;
        after_amount = false;
        if (!p.ok) {
            if (!unplaced) unplaced_fresh = fresh;
            unplaced = true;
            return;
        }
        if (!p.unit.empty()) {
            std::vector<Listed>& to = unplaced ? held : out;
            if (amount && !to.empty() && to.back().amount.unit.empty()) to.back().amount.unit = p.unit;
            return;
        }
        if (!p.currency.empty()) currency = p.currency;
        if (p.amount) {
            currency.clear(), add({Listed::AMOUNT, -1, std::move(*p.amount)});
            fresh = false, after_amount = true;
        }
    }
    void separator() { cut(), fresh = true, after_amount = false; }
    // A note in brackets: a withdrawal (of the unplaced words that make an
    // entry, else of the name before it), an amount or a count, or nothing
    // (words set aside: "(총 2인)", "(대표조합원 김가온)").
    void note(std::string_view text) {
        after_amount = false;
        if (withdraws(text)) {
            if (!unplaced) out.push_back({Listed::WITHDRAWN, -1, {}});
            else if (unplaced_fresh) unplaced = false, held.clear();
        } else if (std::optional<Reading> a = bare_amount(text)) {
            add({Listed::AMOUNT, -1, std::move(*a), true});
        }
    }
    bool name(long n) {
        cut();
        if (unplaced) return false;
        out.push_back({Listed::NAME, n, {}});
        currency.clear();
        fresh = after_amount = false;
        return true;
    }
};

// What a cell of names holds (read_listed), in its order: the names placed
// (by the index `owner` gives them), and between them pieces cut at
// separators and white space, and notes in brackets. None when a piece is none
// of what may stand beside a name and no note withdraws it, or a bracket is
// left open.
std::optional<std::vector<Listed>> read_listed(const Squeezed& s, const std::vector<long>& owner) {
    const std::string& c = s.c;
    Pieces p;
    for (size_t i = 0; i < c.size();) {
        if (owner[i] >= 0) {  // a name
            long n = owner[i];
            if (!p.name(n)) return std::nullopt;
            while (i < c.size() && owner[i] == n) ++i;
            continue;
        }
        size_t k = i;
        char32_t ch = text::next_cp(c, k);
        bool parts = parts_at(s, i, k, ch), note = closing_bracket(ch) != 0;
        if (parts) p.separator();
        else if (s.gap[i] || note) p.cut();
        if (parts && p.unplaced) return std::nullopt;
        if (note) {
            size_t end = bracket_end(c, i), back = end;
            if (end == std::string::npos) return std::nullopt;
            text::prev_cp(c, back);
            p.note(std::string_view(c).substr(k, back - k));
            k = end;
        } else if (parts && ch == U'&' && std::string_view(c).substr(k).starts_with("amp;")) {
            k += 4;  // "&amp;", escaped twice
        } else if (!parts) {
            p.piece.append(c, i, k - i);
        }
        i = k;
    }
    p.cut();
    if (p.unplaced) return std::nullopt;
    return std::move(p.out);
}

// Whether a cell gives its amounts before its names: an amount stands before
// its first name ("15,000,000,000원 가온 …").
bool amounts_first(const std::vector<Listed>& listed) {
    for (const Listed& l : listed) {
        if (l.what == Listed::NAME) return false;
        if (l.what == Listed::AMOUNT) return true;
    }
    return false;
}

// The amounts of one listing of a name added to what stands beside it, an
// amount that writes no unit in the `unit` its table of changes states (none:
// it is not added): one of each kind (a second of the same kind says it
// again, "150억원 15,000,000,000원", and must agree). An amount in brackets
// after one of its kind says no amount of the name where it differs from it
// ("50억원 (200억원)": the holders' total, or some other figure); nor does one
// that equals the holders' total of its kind (`total`, the form's).
void add_listing(Beside& b, const std::vector<const Listed*>& given, const std::string& unit, const Totals& total) {
    Totals once;
    for (bool notes : {false, true})
        for (const Listed* l : given) {
            if (l->note != notes) continue;
            Totals one;
            add_to(one, l->amount, l->amount.unit.empty() ? unit : l->amount.unit);
            for (auto& [family, v] : one) {
                auto t = total.find(family);
                if (notes && ((t != total.end() && t->second && v == t->second) || once.count(family))) continue;
                auto [it, fresh] = once.emplace(family, v);
                b.twice = b.twice || (!fresh && it->second != v);
            }
        }
    for (auto& [family, v] : once) {
        auto [it, fresh] = b.totals.emplace(family, v);
        if (!fresh) it->second = it->second && v ? std::optional<__int128>(*it->second + *v) : std::nullopt;
    }
}

// What stands beside each name (by index), from what the cell holds in its
// order: amounts go with the name they follow, or, in a cell that gives its
// amounts first, with the name they precede; a withdrawal goes with the name
// it follows. `unit`: the unit the table of changes states; `total`: the
// holders' total of each kind, as the form's list gives it.
std::vector<Beside> beside_names(const std::vector<Listed>& listed, size_t names, const std::string& unit,
                                 const Totals& total) {
    std::vector<Beside> out(names);
    bool first = amounts_first(listed);
    long last = -1;
    std::vector<const Listed*> given;  // of one listing
    auto close = [&](long name) {
        if (name >= 0) add_listing(out[static_cast<size_t>(name)], given, unit, total);
        given.clear();
    };
    for (const Listed& l : listed) {
        if (l.what == Listed::NAME) {
            if (!first) close(last);
            last = l.name;
            if (first) close(last);
        } else if (l.what == Listed::WITHDRAWN) {
            if (last >= 0) out[static_cast<size_t>(last)].withdrawn = true;
        } else {
            given.push_back(&l);
        }
    }
    if (!first) close(last);
    return out;
}

// Whether what stands beside the names agrees with the form's list: no name
// the form lists is withdrawn or given two amounts of one kind, and every
// total of a kind the form's companion column shows equals the form's.
bool beside_agrees(const std::vector<Holder>& holders, const std::vector<Beside>& beside) {
    for (size_t i = 0; i < holders.size(); ++i) {
        if (beside[i].withdrawn || beside[i].twice) return false;
        for (const auto& [family, total] : beside[i].totals) {
            auto form = holders[i].totals.find(family);
            if (form == holders[i].totals.end() || !form->second || !total) continue;  // another kind, or unread
            if (*form->second != *total) return false;
        }
    }
    return true;
}

// Whether a cell lists exactly the form's holders, and what it gives beside
// them agrees with the form's: every name stands in it, blanks aside, and what
// remains holds nothing but separators (commas, semicolons, slashes, dots,
// &, white space, a line break, 및), amounts or counts after a name, and notes
// in brackets ("(100억원)", "(총 2인)"). A name that holds a separator itself
// (한국투자 및 증권, Co., Ltd., 에이/비) is taken whole before the rest is cut.
// An amount that writes no unit is in the `unit` the table of changes states,
// or, where so read they disagree with the form's, in the first unit of its
// kind where so read each agrees ("15,000,000,000" under "(단위 : 백만원)":
// written out in 원).
bool holds_names(std::string_view cell, const std::vector<Holder>& holders, const std::string& unit) {
    if (holders.empty()) return false;
    std::vector<std::string> names;
    for (const Holder& h : holders) names.push_back(h.name);
    Squeezed s = squeeze(cell);
    std::vector<long> owner;
    if (!place_names(s, names, owner)) return false;
    std::optional<std::vector<Listed>> listed = read_listed(s, owner);
    if (!listed) return false;
    Totals total;  // the holders' total of each kind
    for (const Holder& h : holders)
        for (const auto& [family, v] : h.totals) {
            auto [it, fresh] = total.emplace(family, v);
            if (!fresh) it->second = it->second && v ? std::optional<__int128>(*it->second + *v) : std::nullopt;
        }
    if (beside_agrees(holders, beside_names(*listed, names.size(), unit, total))) return true;
    std::optional<Scale> scale = scale_of(unit);
    return scale && scale->power != 0 &&
           beside_agrees(holders, beside_names(*listed, names.size(), std::string(scale->family), total));
}

// A list of parties against the row that names it: the names shown are the
// names its new value lists, and what it gives beside them agrees
// (holds_names); or (a row without one) not all within its old value.
Verdict judge_parties(const FieldRead& r, const ChangeRow& row) {
    std::vector<Holder> holders = form_holders(r);
    std::vector<std::string> names;
    for (const Holder& h : holders) names.push_back(heading_words(h.name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Says says = says_of(read_value(row.after), Kind::TEXT);
    if (says == Says::BLANK) return names.empty() ? Verdict::AGREE : Verdict::DISAGREE;
    if (says == Says::VALUE)
        return names == listed_names(row.after) || holds_names(row.after, holders, row.caption_unit) ? Verdict::AGREE : Verdict::DISAGREE;
    std::string before = heading_words(row.before);
    bool all_before = !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        return text::contains(before, n);
    });
    return all_before && before != heading_words(row.after) ? Verdict::DISAGREE : Verdict::AGREE;
}

// A group against a row that names it whole: one cell says nothing the
// members can be checked against, but that they are all empty.
Verdict judge_group(const FieldRead& r, const ChangeRow& row) {
    Says says = says_of(read_value(row.after), Kind::TEXT);
    if (says == Says::NOTHING) return Verdict::AGREE;
    bool empty = std::all_of(r.parts.begin(), r.parts.end(), [](const std::optional<Part>& p) {
        return !p || read_value(p->value).kind == Kind::BLANK;
    });
    return says == Says::BLANK && empty ? Verdict::AGREE : Verdict::DISAGREE;
}

// The twins of every item of a form by its key, made when first asked.
using Keyed = std::unordered_map<std::string, Twins>;  // Correction::keyed
const Keyed& keyed(Correction& c, From from) {
    auto& slot = c.keyed[from == From::FORM ? 0 : 1];
    if (!slot) {
        slot.emplace();
        std::string scratch;
        py::handle form = from == From::FORM ? c.current : c.aside;
        for (py::handle e : py::iter(get_field(form, state().s_entries))) {
            const std::string& key = cached_key(e, scratch);
            if (key.empty()) continue;
            std::string value = text_arg(get_field(e, state().s_value));
            if (!several_values(value)) (*slot)[key].add(clean(value), as_key(get_field(e, state().s_table)));
        }
    }
    return *slot;
}

// How many of an item's values a part that took a row's new value is set
// against; past them it is taken as differing (a form that holds an item
// under so many values holds copies not told apart).
constexpr size_t TWIN_VALUES = 16;

// Whether another table holds an item otherwise than a part shows it: than
// its value, or (a part that took a row's new value) than both the row's
// values.
bool differs(const Twins& twins, const Part& p, const ChangeRow* row) {
    if (!row) return twins.other_than(clean(p.value), p.table);
    auto as = [&](const Reading& t, const std::string& cell) {
        Reading x = read_value(cell);
        return same(t, row_unit(*row, t), x, row_unit(*row, x));
    };
    size_t seen = 0;
    for (const Twins::Value& v : twins.values) {
        if (!v.several && v.table == p.table) continue;
        if (++seen > TWIN_VALUES) return true;
        Reading t = read_value(v.text);
        if (!as(t, row->after) && !as(t, row->before)) return true;
    }
    return false;
}

// A matrix cell that another table's cell of the same words holds otherwise.
bool cell_differs(py::handle form, const FieldRead& r, const Part& p, const ChangeRow* row) {
    py::object mx = get_field(r.spec, state().s_matrix);
    Twins twins;
    for (auto& [table, value] : matrix_cells(form, to_utf8(seq_item(mx, 0)), to_utf8(seq_item(mx, 1)),
                                             to_utf8(seq_item(mx, 2))))
        twins.add(clean(value), table);
    return differs(twins, p, row);
}

// The items a field shows that another table of the form it was read from
// holds otherwise: a second copy that was not told apart.
void find_twins(Correction& c, const FieldRead& r, const Naming& n, std::unordered_set<std::string>& seen) {
    auto add = [&](std::string item) {
        if (seen.insert(item).second) c.twins.push_back(std::move(item));
    };
    std::string scratch;
    for (size_t i = 0; i < r.parts.size(); ++i) {
        const std::optional<Part>& p = r.parts[i];
        if (!p) continue;
        const ChangeRow* row = p->shown && n.part[i] >= 0 ? &c.rows[static_cast<size_t>(n.part[i])] : nullptr;
        if (p->entry.is_none()) {  // a matrix cell
            if (cell_differs(p->from == From::FORM ? c.current : c.aside, r, *p, row)) add(to_utf8(r.name));
            continue;
        }
        const Keyed& twins = keyed(c, p->from);
        auto it = twins.find(cached_key(p->entry, scratch));
        if (it != twins.end() && differs(it->second, *p, row)) add(item_name(entry_labels(p->entry)));
    }
}

// A list of parties that another table of the form holds with other names.
void find_party_twins(Correction& c, const FieldRead& r, From from) {
    std::string col = to_utf8(seq_item(get_field(r.spec, state().s_parties), 0));
    auto lists = column_names(from == From::FORM ? c.current : c.aside, col);
    for (size_t i = 1; i < lists.size(); ++i)
        if (lists[i].second != lists[0].second) {
            c.twins.push_back(to_utf8(r.name));
            return;
        }
}

}  // namespace

void check_field(Correction& c, FieldRead& r) {
    if (!c.set_aside) return;
    std::vector<Words> items;
    items.reserve(r.parts.size());
    for (const auto& p : r.parts) items.push_back(p && !p->entry.is_none() ? item_words(p->entry) : Words{});
    Naming n = name_parts(c, r, items);
    auto mark = [&](long k, Verdict v) {
        if (k >= 0 && v == Verdict::DISAGREE) c.disagrees[static_cast<size_t>(k)] = 1;
    };
    auto row = [&](long k) -> const ChangeRow& { return c.rows[static_cast<size_t>(k)]; };
    for (size_t i = 0; i < r.parts.size(); ++i) {
        long k = n.part[i], last = n.last_part[i];
        if (k < 0) continue;
        Verdict v = judge_row(c, r.parts[i], row(k));
        if (last != k) {
            // The latest correction by its round or date is not the last in the document: the part
            // agrees only where it agrees with both, and shows what the last in the document gives;
            // the values the superseded row's words state are no evidence either way.
            Verdict by_place = judge_row(c, r.parts[i], row(last), true);
            if (by_place == Verdict::REPLACE) replace(*r.parts[i], row(last)), n.part[i] = last;
            if (v != Verdict::AGREE || by_place != Verdict::AGREE) c.disagrees[static_cast<size_t>(k)] = 1;
            continue;
        }
        if (v == Verdict::REPLACE) replace(*r.parts[i], row(k));
        mark(k, v);
    }
    for (size_t k : n.lacking) c.disagrees[k] = 1;  // the form gives no such item
    if (n.whole >= 0) {
        auto judge_whole = [&](long k) {
            return r.kind == "parties" ? judge_parties(r, row(k)) : judge_group(r, row(k));
        };
        Verdict v = judge_whole(n.whole);
        if (v == Verdict::AGREE && n.last_whole != n.whole) v = judge_whole(n.last_whole);
        mark(n.whole, v);
    }
    std::unordered_set<std::string> seen(c.twins.begin(), c.twins.end());
    if (r.kind == "parties") {
        if (!r.names.is_none() && py::len(r.names) > 0) find_party_twins(c, r, r.names_from);
    } else {
        find_twins(c, r, n, seen);
    }
}

namespace {

// ---------------------------------------------------------------------------
// Step 4: the line

// The rows that name no field, the last of each item, that the corrected form
// does not bear out: a value that the form's first entry of the item does not
// hold; an empty or "-" value where the form holds one. A row without a value
// (a pointer, 변경) says nothing to check it against; nor does a row of a table
// of a correction's rounds that names no item of the form (its history: 제출일,
// 정정 사유).
std::vector<char> unborne(const Correction& c) {
    std::vector<char> out(c.rows.size(), 0);
    // Unnamed rows by item: the one that stands by its round or date, and the last in the document.
    std::unordered_map<std::string, std::pair<long, long>> last;
    for (size_t k = 0; k < c.rows.size(); ++k) {
        if (c.matched[k]) continue;
        auto& [stood, at] = last.try_emplace(text::join(c.rows[k].item, "›"), -1, -1).first->second;
        stand(c, stood, k), at = static_cast<long>(k);
    }
    if (last.empty()) return out;
    std::vector<py::object> entries;
    for (py::handle e : py::iter(get_field(c.current, state().s_entries)))
        entries.push_back(py::reinterpret_borrow<py::object>(e));
    ItemIndex index(item_budget(last.size(), entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) index.add(item_words(entries[i]), i);
    std::vector<size_t> standing;
    for (const auto& [item, ks] : last) {
        standing.push_back(static_cast<size_t>(ks.first));
        if (ks.second != ks.first) standing.push_back(static_cast<size_t>(ks.second));
    }
    // Whether the form bears out a row's new value `after` (unsure rounds: each reading's).
    auto borne = [&](const ChangeRow& row, const std::string& after) {
        Reading a = read_value(after);
        if (a.kind == Kind::TEXT && says_nothing(a)) return true;
        // The first entry of the item holds the value; every one is blank for a blank value.
        size_t first = entries.size();
        bool blank = true;
        bool checked = index.each(row.item, [&](const std::vector<size_t>& ids) {
            first = std::min(first, ids.front());
            for (size_t i : ids) blank = blank && read_value(text_arg(get_field(entries[i], state().s_value))).kind == Kind::BLANK;
            return true;
        });
        if (checked && row.of_rounds && first == entries.size()) return true;
        if (!checked) return false;
        if (a.kind == Kind::BLANK) return blank;
        if (first >= entries.size()) return false;
        Reading v = read_value(text_arg(get_field(entries[first], state().s_value)));
        return same(v, v.unit.empty() ? labels_unit(entry_labels(entries[first])) : v.unit, a, row_unit(row, a));
    };
    for (size_t k : standing) {
        const ChangeRow& row = c.rows[k];
        out[k] = !borne(row, row.after) || (row.unsure && row.place_after != row.after && !borne(row, row.place_after));
    }
    return out;
}

// A value in the line: one line, cut to NOTE_CHARS characters like a
// counterparty's name.
std::string note_text(std::string_view s) {
    std::string v = clean(s);
    if (v.empty()) return BLANK_MARK;
    if (text::cp_len(v) > NOTE_CHARS) v = std::string(text::rstrip(text::head(v, NOTE_CHARS))) + "…";
    return v;
}

// Up to NOTE_ITEMS texts joined by `sep`, the rest counted.
std::string note_list(const std::vector<std::string>& texts, const char* sep) {
    std::vector<std::string> shown(texts.begin(), texts.begin() + static_cast<long>(std::min(texts.size(), NOTE_ITEMS)));
    std::string out = text::join(shown, sep);
    if (texts.size() > NOTE_ITEMS) out += " 외 " + std::to_string(texts.size() - NOTE_ITEMS) + "개";
    return out;
}

// What was corrected: the withdrawn copy set against the corrected form, else
// the rows of the tables of changes.
std::string corrected_items(const Correction& c) {
    std::vector<std::string> parts;
    if (c.revised.empty()) {
        for (const ChangeRow& row : c.rows)
            parts.push_back(note_text(item_name(row.labels)) + ": " + note_text(row.before) + " → " +
                            note_text(row.after));
    } else {
        for (const Revision& r : c.revised)
            parts.push_back(note_text(r.item) + ": " + note_text(r.before) + " → " + note_text(r.after));
    }
    return parts.empty() ? std::string() : " 정정 항목: " + note_list(parts, "; ");
}

}  // namespace

Line decide_line(Correction& c) {
    if (!c.set_aside) return {"정정 공시예요: 정정 전과 정정 후 내용을 가려 읽지 못했어요. 원문의 정정사항을 확인해 주세요.", false};
    std::vector<char> unborne_rows = unborne(c);
    std::vector<std::string> named;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& item) {
        if (seen.insert(item).second) named.push_back(note_text(item));
    };
    for (size_t k = 0; k < c.rows.size(); ++k)
        if (c.disagrees[k] || unborne_rows[k]) add(item_name(c.rows[k].labels));
    for (const std::string& item : c.twins) add(item);
    Line line;
    line.read_as_corrected = named.empty();
    line.text = named.empty() ? "정정 공시예요: 값은 정정 후 내용에서 읽었어요."
                              : "정정 공시예요: 다음 항목은 정정 후 값으로 읽었는지 맞춰 보지 못했으니 원문의 정정사항과 대조해 주세요: " +
                                    note_list(named, ", ") + ".";
    line.text += corrected_items(c);
    return line;
}

}  // namespace velquin::keyfiling
