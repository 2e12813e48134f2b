// Backlog table layer of `_bookedwork`: converted tables, units and amounts,
// periods and header rows, the words of a header cell, the header axis and
// value column, the table and row tests and the backlog series. The balance of
// a row read under its header with the table's figures, and the balance
// readers of a table built on it, are in bookedwork_columns.cpp, which calls
// into this file and never the other way; the Python entries are in
// bookedwork_read_py.cpp, the series' Markdown in bookedwork_report.cpp.
//
// The module's patterns are matched with their PCRE2 twins (bookedwork.hpp),
// which follow the host's `re` on every text.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

namespace {

// ----------------------------------------------------------------------------
// Conversion from Python

// Appends the UTF-8 of a str to `arena`; returns its (offset, size).
std::pair<size_t, size_t> append_text(std::vector<char>& arena, PyObject* obj) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(obj)->tp_name);
        throw py::error_already_set();
    }
    size_t off = arena.size();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data) {
        arena.insert(arena.end(), data, data + size);
    } else {
        PyErr_Clear();  // lone surrogates: keep their three-byte forms
        std::string s = to_utf8(obj);
        arena.insert(arena.end(), s.begin(), s.end());
    }
    return {off, arena.size() - off};
}

// A scalar text field: str as is, None as "".
std::string field_text(py::handle table, const char* name) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttrString(table.ptr(), name));
    if (!v) throw py::error_already_set();
    if (v.is_none()) return {};
    return to_utf8(v);
}

// Appends the cells of one row (a sequence of str) to `arena`, their spans to `spans`.
void append_row(PyObject* row_obj, std::vector<char>& arena, std::vector<std::pair<size_t, size_t>>& spans) {
    py::object row = py::reinterpret_steal<py::object>(PySequence_Fast(row_obj, "a row must be a sequence"));
    if (!row) throw py::error_already_set();
    Py_ssize_t m = PySequence_Fast_GET_SIZE(row.ptr());
    PyObject** cs = PySequence_Fast_ITEMS(row.ptr());
    for (Py_ssize_t j = 0; j < m; ++j) spans.push_back(append_text(arena, cs[j]));
}

// Views of the spans in `arena` (taken once the arena has stopped growing).
std::vector<std::string_view> span_views(const std::vector<char>& arena,
                                         const std::vector<std::pair<size_t, size_t>>& spans) {
    std::vector<std::string_view> cells;
    cells.reserve(spans.size());
    for (auto [off, len] : spans) cells.emplace_back(arena.data() + off, len);
    return cells;
}

// Converts a sequence of rows into `rows` / `objs`, cells stored in `arena`.
void convert_rows(py::handle seq_obj, Rows& rows, std::vector<py::object>& objs, std::vector<char>& arena) {
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(seq_obj.ptr(), "rows must be a sequence"));
    if (!seq) throw py::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<size_t> starts(1, 0);
    starts.reserve(static_cast<size_t>(n) + 1);
    objs.clear();
    objs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* row_obj = items[k];
        objs.push_back(py::reinterpret_borrow<py::object>(row_obj));
        append_row(row_obj, arena, spans);
        starts.push_back(spans.size());
    }
    rows.assign(span_views(arena, spans), std::move(starts));
}

// ----------------------------------------------------------------------------
// Numbers

// float(text) as the host reads it (a matched number: an optional '-', decimal
// digits of any script and '.'); nullopt where the host raises ValueError.
std::optional<double> to_float_opt(std::string_view digits) {
    if (text::is_ascii(digits)) {
        double v = 0.0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
    }
    return num::parse_float(digits);
}

double to_float(std::string_view digits) {
    if (auto v = to_float_opt(digits)) return *v;
    PyErr_Format(PyExc_ValueError, "could not convert string to float: %R",
                 from_utf8(digits).ptr());
    throw py::error_already_set();
}

// s.replace(",", "") (one pass over bytes: a comma is never part of another character)
std::string without_commas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ',') out.push_back(c);
    return out;
}

constexpr std::string_view kJo = "조";
constexpr std::string_view kEok = "억";
constexpr std::string_view kEokWon = "억원";
constexpr std::string_view kWon = "원";
constexpr std::string_view kBaekmanWon = "백만원";
constexpr std::string_view kCheonWon = "천원";

// Header words of the named-header search.
constexpr std::array<std::string_view, 2> kHeaderWords = {"구분", "합계"};
constexpr std::array<std::string_view, 4> kCurrentPeriodWords = {"당기", "당반기", "당분기", "당해"};
constexpr std::array<std::string_view, 9> kPreferredColumnKeywords = {
    "합계", "수주잔액", "수주잔고", "기말공사계약잔액", "기말계약잔액", "기말잔액", "이월계약잔액", "이월잔액", "기말계약잔고"};
constexpr std::array<std::string_view, 4> kIntangibleWords = {"영업권", "고객관계", "무형자산", "상각누계액"};
constexpr std::array<std::string_view, 4> kAmortisationWords = {"상각", "손상", "취득원가", "장부금액"};

bool contains_won_word(std::string_view s) {
    return s.find(kJo) != std::string_view::npos || s.find(kEok) != std::string_view::npos ||
           s.find(kWon) != std::string_view::npos;
}

// [가-힣A-Za-z]
bool has_letter(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            if (text::is_ascii_alpha(static_cast<unsigned char>(s[i++]))) return true;
            continue;
        }
        char32_t cp = text::next_cp(s, i);
        if (cp >= 0xAC00 && cp <= 0xD7A3) return true;
    }
    return false;
}

std::string joined_space_free(Row row);

// ----------------------------------------------------------------------------
// Words of a header cell

// A header cell as its words are read: its text without white space, and for
// each byte of it whether white space stood before it (the end counts as
// such). DART's editor spaces a word out as often as not ('당 기', '증 감 율'),
// so a word is sought across the spaces inside it, and a space only tells
// where a word may begin or end.
struct CellWords {
    std::string text;
    std::vector<char> gap;

    explicit CellWords(std::string_view cell) {
        text.reserve(cell.size());
        gap.reserve(cell.size() + 1);
        bool spaced = false;
        for (size_t i = 0; i < cell.size();) {
            const size_t from = i;
            const char32_t c = text::next_cp(cell, i);
            if (text::is_space(c)) {
                spaced = true;
                continue;
            }
            text.append(cell.substr(from, i - from));
            gap.push_back(spaced);
            gap.resize(text.size(), 0);
            spaced = false;
        }
        gap.push_back(1);
    }
    // The code point that ends before byte `b` (> 0), and the one at `b` (< size).
    char32_t before(size_t b) const { return text::prev_cp(text, b); }
    char32_t at(size_t b) const { return text::next_cp(text, b); }
};

// A letter of a word: a Hangul syllable or a Latin letter.
bool is_letter(char32_t c) { return (c >= 0xAC00 && c <= 0xD7A3) || (c < 0x80 && text::is_ascii_alpha(c)); }

// What may follow a period word within one word: the end of the period or a
// part of it (당기말, 전기초, 당기누적, 전년동기, 전년도), or the header's own
// subject written without a space (기말잔액, 당기수주, 당기증감). Any other
// syllable makes a longer word: 전기차, 전기설비, 기초소재.
constexpr std::array<std::string_view, 26> kPeriodWordTails = {
    "말", "초", "중", "누적", "누계", "현재", "기준", "동기", "도", "연도", "년도", "분", "실적",
    "이월", "잔액", "잔고", "금액", "수주", "매출", "증감", "증가", "감소", "발생", "대비", "개월", "분기"};
// What a column of one period may say besides its period: how the period is
// counted (3개월, 누적, 연간) and a date (2024년 9월).
constexpr std::array<std::string_view, 6> kPeriodQualifiers = {"개월", "분기", "반기", "연간", "년", "월"};

// What may stand just before a period word within one word: 전 (전전기, 전전분기),
// 직 (직전기), and the 분, 반 or 당 of a period ending or beginning (3분기말,
// 반기말, 당기초).
bool period_word_may_follow(char32_t c) { return c == U'전' || c == U'직' || c == U'분' || c == U'반' || c == U'당'; }

struct WordAt {
    std::string_view word;
    size_t begin = 0, end = 0;  // bytes of `text`
};

bool stands_as_word(const CellWords& w, size_t b, size_t e) {
    if (b > 0 && !w.gap[b]) {
        const char32_t c = w.before(b);
        if (is_letter(c) && !period_word_may_follow(c)) return false;
    }
    if (e >= w.text.size() || w.gap[e] || !is_letter(w.at(e))) return true;
    const std::string_view rest = std::string_view(w.text).substr(e);
    for (auto t : kPeriodWordTails)
        if (rest.starts_with(t)) return true;
    return false;
}

// The first of `words` that the cell holds as a word of its own (its span
// taking in the syllable before it that belongs to it).
std::optional<WordAt> word_in(const CellWords& w, std::span<const std::string_view> words) {
    for (auto word : words)
        for (size_t b = w.text.find(word); b != std::string::npos; b = w.text.find(word, b + 1)) {
            if (!stands_as_word(w, b, b + word.size())) continue;
            size_t begin = b;
            if (b > 0 && !w.gap[b] && period_word_may_follow(w.before(b))) text::prev_cp(w.text, begin);
            return WordAt{word, begin, b + word.size()};
        }
    return std::nullopt;
}

// Bytes of the qualifier (or period-word tail) that `t` begins with, 0 if none.
size_t qualifier_len(std::string_view t) {
    size_t len = 0;
    for (auto q : kPeriodWordTails)
        if (t.starts_with(q)) len = std::max(len, q.size());
    for (auto q : kPeriodQualifiers)
        if (t.starts_with(q)) len = std::max(len, q.size());
    return len;
}

// Whether the cell, bytes [skip, skip_end) of its text left out, says more
// than a period would: a word of its own outside parentheses ('조선'), where
// '3개월', '누적' and '(2024년)' say no more.
bool says_more(const CellWords& w, size_t skip = std::string::npos, size_t skip_end = std::string::npos) {
    const std::string_view t = w.text;
    int depth = 0;
    for (size_t i = 0; i < t.size();) {
        if (i == skip) {
            i = skip_end;
            continue;
        }
        const size_t from = i;
        const char32_t c = text::next_cp(t, i);
        if (c == U'(' || c == U'\uFF08') ++depth;
        if ((c == U')' || c == U'\uFF09') && depth > 0) --depth;
        if (depth > 0 || !is_letter(c)) continue;
        const size_t q = qualifier_len(t.substr(from));
        if (q == 0) return true;
        i = from + q;
    }
    return false;
}

// Whether the cell says more than its period `p` ('조선 당분기'; not '당분기 3개월').
bool says_more_than(const CellWords& w, const WordAt& p) { return says_more(w, p.begin, p.end); }

// A column that compares rather than states an amount: a change between
// periods (증감, 차이, 전년대비, 전기비, 증가(감소)) or a rate or a share (증감률,
// 비중, 구성비, 회전율, 환율, YoY, '(%)'). Its column is never summed, never the
// current period, and takes no part in telling periods from segments. The word
// is the cell's own last word, perhaps after a period ('당기 비중') and before a
// unit, a note in parentheses or a footnote mark ('증감률(%)', '증감 (억원)',
// '증감 주1)', '증감률(주1)'); within a longer word it says nothing: 비율연동계약,
// 고비중사업.
//
// A header word is read in one of three ways.
// - It names a ratio: a rate word (증감률, 점유율, 이익률 … and the words ending
//   in one, 매출원가율, 재고회전율), an exchange rate as a word of its own (환율,
//   적용환율, 기말환율 …), YoY, '%'. A rate, whatever its figures.
// - It names a thing: a business line of equipment, its maintenance or
//   security on a closed list of words (산업설비, 반도체장비, 항공정비,
//   보안경비 …, not 건설비, 현장경비 nor a bare 경비) where the cell is that one
//   word of Hangul and nothing else, and exactly 에너지효율; and the nouns that
//   end as ratios do (법률, 자율 …). A
//   line, whatever its figures. A cell that says more of such a word (경비(비율),
//   경비 (매출액 대비), 장비(대), 에너지효율(등급), 매출對경비) may name its
//   ratio or its count.
// - It leaves the reading open: any other word in 율, 률 or 비 (한율, 투자율,
//   대환율, 평균 에너지효율, 재난대비, 매출대비 경비, 경비(비율), 건설비,
//   현장경비, 경비). The table's
//   figures read it (bookedwork_columns.cpp).
// A note in brackets on a word ('(주)', '(주1)', '[주1]') is taken off only
// where the word left names a ratio; on any other word it marks a company's
// name, and the header names a line. A company's mark on a word of turnover,
// performance, change or exchange, nothing between them ('(주)회전율',
// '㈜환율'), makes the word a company's name: the figures read it. With a name
// between ('(주)한율회전율') it is that company's ratio.
//
// The words of rates, each in both spellings of its last syllable (률 after a
// consonant, 율 after a vowel or ㄴ, and the other as often written).
constexpr std::array<std::string_view, 55> kRateEndings = {
    "증감률", "증감율", "변동률", "변동율", "성장률", "성장율", "증가율", "증가률", "감소율", "감소률",
    "점유율", "점유률", "상승률", "상승율", "하락률", "하락율", "신장률", "신장율", "공정률", "공정율",
    "진척률", "진척율", "진행률", "진행율", "달성률", "달성율", "가동률", "가동율", "이익률", "이익율",
    "수익률", "수익율", "원가율", "원가률", "마진율", "마진률", "설정률", "설정율", "대손율", "대손률",
    "회수율", "회수률", "손상률", "손상율", "지분율", "지분률", "할인율", "할인률", "이자율", "이자률",
    "배당률", "배당율", "비율",   "비중",   "구성비"};
// Rates of turnover, performance, change: rates where no company's mark stands
// on them.
constexpr std::array<std::string_view, 6> kRateEndingsUnmarked = {"변화율", "변화률", "회전율",
                                                                 "회전률", "이행률", "이행율"};
// Exchange rates, as words of their own: another word ending in 환율 may name a
// company (대환율).
constexpr std::array<std::string_view, 7> kExchangeRates = {"환율",     "적용환율", "기말환율", "기초환율",
                                                            "평균환율", "기준환율", "결산환율"};
// Business lines whose word ends in 비 (equipment, its maintenance, security),
// as words of their own. Only a closed list: an ending cannot tell a thing
// from a cost (건설비, 시설비, 행정비 are 건설 + 비) or from expenses of a kind
// (현장경비, 간접경비), so every other word in 비 is read by its figures. Under
// an upper cell that says more than a period or the backlog (수량(대), 당기말
// 단가, 잔고율 over 의료장비), the figures read the listed word too
// (bookedwork_columns.cpp).
constexpr std::array<std::string_view, 32> kThings = {
    "산업설비", "환경설비", "해양설비", "발전설비", "플랜트설비", "전기설비", "기계설비", "물류설비",
    "자동화설비", "공조설비", "전력설비", "소방설비", "수처리설비", "반도체장비", "의료장비", "통신장비",
    "건설장비", "중장비",   "방산장비", "선박장비", "검사장비", "측정장비", "운반장비", "항공정비",
    "함정정비", "선박정비", "차량정비", "항공기정비", "궤도정비", "보안경비", "기계경비", "시설경비"};
// Nouns ending in 율 or 률 that are no ratio, as words of their own: the law,
// energy efficiency (a business), a discipline, autonomy, a melody ….
constexpr std::array<std::string_view, 10> kNounsEndingAsRatios = {"법률", "에너지효율", "규율", "자율", "선율",
                                                                   "운율", "음률", "전율", "계율", "조율"};
constexpr std::array<std::string_view, 2> kLatinRateEndings = {"yoy", "qoq"};
constexpr std::array<std::string_view, 15> kChangeEndings = {
    "증감",     "증감액",   "증감분",     "차이",   "차액",   "변동",       "변동액",    "전년대비",
    "전기대비", "전분기대비", "전년동기대비", "전기비", "전년비", "전분기비", "전년동기비"};
// A change written with its parts in parentheses, read without them: 증가(감소),
// 증가(감소)액, 증(감), (증감).
constexpr std::array<std::string_view, 4> kBracketedChanges = {"증감", "증감액", "증가감소", "증가감소액"};

// `t` without the company's mark it opens with ('(주)', '（주）', '㈜'); `t`
// when it has none.
std::string_view after_company_mark(std::string_view t) {
    for (std::string_view mark : {"(주)", "（주）", "㈜"})
        if (t.starts_with(mark)) return t.substr(mark.size());
    return t;
}

template <size_t N>
bool ends_with_any(std::string_view t, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.ends_with(w); });
}

template <size_t N>
bool is_any(std::string_view t, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), t) != words.end();
}

// How `t` (a cell's last word, white space taken out) reads: the comparison it
// names, or none and whether it leaves the reading open. `alone`: the cell is
// `t`, one word of Hangul and nothing else.
Compared comparison_word(std::string_view t, bool alone) {
    constexpr Compared kRatio{Comparing::rate, false}, kThing{}, kOpen{Comparing::none, true};
    if (ends_with_any(t, kRateEndings)) return kRatio;
    if (ends_with_any(t, kRateEndingsUnmarked) || is_any(t, kExchangeRates)) {
        const std::string_view named = after_company_mark(t);
        const bool marked = named.size() < t.size() && (is_any(named, kRateEndingsUnmarked) || is_any(named, kExchangeRates));
        return marked ? kOpen : kRatio;
    }
    for (auto e : kLatinRateEndings)
        if (t.size() >= e.size() && text::lower_equals(t.substr(t.size() - e.size()), e)) return kRatio;
    for (auto e : kChangeEndings)
        if (t.ends_with(e)) return {Comparing::change, false};
    if (t == "에너지효율") return alone ? kThing : kOpen;
    if (is_any(t, kNounsEndingAsRatios)) return kThing;
    // 매출대비 경비, 경비(비율), 장비(대): a thing set against another
    // quantity, or said with more than its name, may be a ratio or a count;
    // the figures read it, as they read every word in 비 off the list.
    if (alone && is_any(t, kThings)) return kThing;
    if (t.ends_with("율") || t.ends_with("률") || t.ends_with("비")) return kOpen;
    return kThing;
}

// Byte where the parenthesised group that ends `t` opens, npos when `t` ends in none.
size_t final_group(std::string_view t) {
    if (!t.ends_with(")") && !t.ends_with("）")) return std::string_view::npos;
    int depth = 0;
    for (size_t i = t.size(); i > 0;) {
        const char32_t c = text::prev_cp(t, i);
        if (c == U')' || c == U'\uFF09') ++depth;
        if ((c == U'(' || c == U'\uFF08') && --depth == 0) return i;
    }
    return std::string_view::npos;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `t` without a footnote mark at its end, its bracket with it: '주1)', '주)',
// '(주1)', '(주)', '[주1]', '*', '*1'; `t` when it has none. A note in
// fullwidth parentheses ('（주1）') is a group of its own (final_group).
// `bracketed` is set where the mark taken off stands in brackets ('(주)',
// '(주1)', '[주1]'): the mark DART writes on a company's name as well.
std::string_view without_note(std::string_view t, bool& bracketed) {
    constexpr std::string_view kNote = "주";
    for (std::string_view close : {")", "]"}) {
        if (!t.ends_with(close)) continue;
        size_t i = t.size() - close.size();
        while (i > 0 && is_ascii_digit(t[i - 1])) --i;
        if (!t.substr(0, i).ends_with(kNote)) break;
        const std::string_view rest = t.substr(0, i - kNote.size());
        if (close == "]") {
            if (!rest.ends_with("[")) return t;
            bracketed = true;
            return rest.substr(0, rest.size() - 1);
        }
        for (std::string_view open : {"(", "（"})
            if (rest.ends_with(open)) {
                bracketed = true;
                return rest.substr(0, rest.size() - open.size());
            }
        return rest;
    }
    size_t i = t.size();
    while (i > 0 && is_ascii_digit(t[i - 1])) --i;
    if (i > 0 && t[i - 1] == '*') return t.substr(0, i - 1);
    return t;
}

// `t` with its parentheses taken out.
std::string without_brackets(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        const size_t from = i;
        const char32_t c = text::next_cp(t, i);
        if (c != U'(' && c != U')' && c != U'\uFF08' && c != U'\uFF09') out.append(t.substr(from, i - from));
    }
    return out;
}

// Whether the cell is one word of Hangul syllables and nothing else: no
// bracket, note, unit, figure or second word.
bool one_hangul_word(const CellWords& w) {
    if (w.text.empty()) return false;
    for (size_t i = 0; i < w.text.size();) {
        if (i > 0 && w.gap[i]) return false;
        const char32_t c = text::next_cp(w.text, i);
        if (c < U'\uAC00' || c > U'\uD7A3') return false;
    }
    return true;
}

bool bracketed_change(std::string_view t) {
    if (t.find('(') == std::string_view::npos && t.find("（") == std::string_view::npos) return false;
    const std::string flat = without_brackets(t);
    return std::find(kBracketedChanges.begin(), kBracketedChanges.end(), flat) != kBracketedChanges.end();
}

}  // namespace

Compared compared(std::string_view cell) {
    const CellWords w(cell);
    const bool alone = one_hangul_word(w);
    auto word = [&](std::string_view u) {
        const bool whole = alone && u.size() == w.text.size();
        Compared c = comparison_word(u, whole);
        c.rate_like = u.ends_with("율") || u.ends_with("률") || u.ends_with("비");
        c.listed = whole && c.kind == Comparing::none && !c.open && (is_any(u, kThings) || u == "에너지효율");
        return c;
    };
    std::string_view t = w.text;
    // A note in brackets ('(주)', '(주1)', '[주1]') taken off the word: on a
    // word of a ratio a footnote (증감률(주), 적용환율 (주)); on any other, the
    // mark of a company's name (나비(주), 한율 (주)), and the header names a line,
    // as it always has.
    bool bracketed = false;
    // Marks, notes and units at the end, one after the other: '증감률(%)' is a
    // rate; '증감 (억원)' and '증감 주1)' are read without them.
    while (!t.empty()) {
        if (t.ends_with("%") || t.ends_with("％")) return {Comparing::rate};
        if (bracketed_change(t)) return {Comparing::change};
        const std::string_view bare = without_note(t, bracketed);
        if (bare.size() != t.size()) {
            t = bare;
            continue;
        }
        const size_t open = final_group(t);
        if (open == std::string_view::npos) break;
        const size_t open_len = t[open] == '(' ? 1 : 3, close_len = t.ends_with(")") ? 1 : 3;
        const std::string_view inner = t.substr(open + open_len, t.size() - open - open_len - close_len);
        if (inner == "%" || inner == "％") return {Comparing::rate};
        t = t.substr(0, open);
    }
    if (t.empty()) return {};
    Compared c = word(t);
    if (c.kind == Comparing::none && !c.open) {
        // A unit or a period after the word: '증감 억원', '비중 당기'.
        auto after = [&](std::string_view tail) {
            if (t.size() <= tail.size() || !t.ends_with(tail)) return false;
            const bool rate_like = c.rate_like;
            c = word(t.substr(0, t.size() - tail.size()));
            c.rate_like = c.rate_like || rate_like;
            return true;
        };
        if (!std::any_of(BARE_UNIT_TOKENS.begin(), BARE_UNIT_TOKENS.end(), after))
            std::any_of(PERIOD_HEADER_WORDS.begin(), PERIOD_HEADER_WORDS.end(), after);
    }
    if (bracketed && c.kind != Comparing::rate) return {Comparing::none, false, false, true};
    return c;
}

Comparing comparing(std::string_view cell) { return compared(cell).kind; }

Comparing column_comparing(std::string_view cell, std::span<const char> marks, size_t k) {
    const char mark = k < marks.size() ? marks[k] : kAsWorded;
    if (mark == kChangeByFigures) return Comparing::change;
    const Compared c = compared(cell);
    if (c.kind == Comparing::none && mark == kRateByFigures) return Comparing::rate;
    return c.kind;
}

namespace {

std::string joined_space_free(Row row) {
    std::string out;
    size_t n = 0;
    for (auto c : row) n += c.size();
    out.reserve(n);
    for (auto c : row) append_space_free(out, c);
    return out;
}

}  // namespace

// ============================================================================
// Pattern twins

namespace {
// A text searched more than once is made one re::Subject (its surrogate check
// made once).

// The listed groups of re.search (an unset group as ""), group 1 of re.match.
std::optional<std::vector<std::string>> search_groups(const re::Regex& rx, const re::Subject& s,
                                                      std::initializer_list<int> groups) {
    auto m = rx.search(s);
    if (!m) return std::nullopt;
    std::vector<std::string> out;
    for (int k : groups) out.push_back(m->str(k));
    return out;
}

std::optional<std::string> match_group1(const re::Regex& rx, const re::Subject& s) {
    auto m = rx.match(s);
    if (!m) return std::nullopt;
    return m->str(1);
}

bool matches(const re::Regex& rx, const re::Subject& s) { return rx.match(s).has_value(); }

// re.finditer: the listed groups of every match (an unset group as "").
std::vector<std::vector<std::string>> all_groups(const re::Regex& rx, const re::Subject& s,
                                                 std::initializer_list<int> groups) {
    std::vector<std::vector<std::string>> out;
    for (const re::Match& m : rx.finditer(s)) {
        auto& g = out.emplace_back();
        for (int k : groups) g.push_back(m.str(k));
    }
    return out;
}

// re.sub(pattern, "", s)
std::string removed(const re::Regex& rx, std::string_view s) { return rx.sub("", s); }
}  // namespace

// ============================================================================
// Conversion

std::string Table::intro() const { return field_text(obj, "intro"); }

Table load_table(py::handle table) {
    Table t;
    t.obj = py::reinterpret_borrow<py::object>(table);
    t.caption = field_text(table, "caption");
    t.basis = field_text(table, "basis");
    t.unit_hint = field_text(table, "unit_hint");
    py::object rows = py::reinterpret_steal<py::object>(PyObject_GetAttrString(table.ptr(), "rows"));
    if (!rows) throw py::error_already_set();
    convert_rows(rows, t.rows, t.row_objs, t.arena);
    return t;
}

RowsBuf load_rows(py::handle rows) {
    RowsBuf b;
    convert_rows(rows, b.rows, b.row_objs, b.arena);
    return b;
}

RowBuf load_row(py::handle row) {
    RowBuf b;
    std::vector<std::pair<size_t, size_t>> spans;
    append_row(row.ptr(), b.arena, spans);
    b.cells = span_views(b.arena, spans);
    return b;
}

// ============================================================================
// Text helpers

std::string space_free(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_space_free(out, s);
    return out;
}

void append_space_free(std::string& out, std::string_view s) {
    size_t start = 0;
    while (true) {
        size_t sp = s.find(' ', start);
        if (sp == std::string_view::npos) {
            out.append(s.substr(start));
            return;
        }
        out.append(s.substr(start, sp - start));
        start = sp + 1;
    }
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// ============================================================================
// Units and amounts

Unit match_unit(std::string_view normalized) {
    for (const auto& fu : FOREIGN_UNITS)
        if (normalized.find(fu.alias) != std::string_view::npos) return fu.unit;
    static constexpr std::array<std::string_view, 4> won = {"백만원", "천원", "억원", "원"};
    for (auto w : won)
        if (normalized.find(w) != std::string_view::npos) return w;
    return std::nullopt;
}

Unit unit_from_text(std::string_view text_in) {
    std::string t = space_free(text_in);
    if (t.empty()) return std::nullopt;
    auto hits = all_groups(pattern(Pat::unit_context), t, {1});
    if (hits.empty()) {
        std::string_view bare = text::strip_chars(t, "()[]:,·");
        for (auto tok : BARE_UNIT_TOKENS)
            if (bare == tok) return match_unit(bare);
        return std::nullopt;
    }
    std::string windows;
    for (size_t k = 0; k < hits.size(); ++k) {
        if (k) windows.push_back('|');
        windows.append(hits[k][0]);
    }
    return match_unit(windows);
}

Unit table_unit(const Table& table) {
    if (auto u = unit_from_text(table.caption)) return u;
    size_t n = std::min<size_t>(3, table.rows.size());
    for (size_t r = 0; r < n; ++r)
        for (auto cell : table.rows[r])
            if (auto u = unit_from_text(cell)) return u;
    return unit_from_text(table.unit_hint);
}

bool is_foreign_unit(std::string_view unit) {
    return unit == "백만달러" || unit == "천달러" || unit == "달러";
}
bool is_foreign_unit(Unit unit) { return unit && is_foreign_unit(*unit); }

std::string foreign_unit_warning(std::string_view unit) {
    std::string out = "외화 표(";
    out.append(unit);
    out.append(")입니다. 원화로 환산하지 않고 원문 단위 그대로 보고합니다 - 억원과 나란히 놓고 비교하면 안 됩니다.");
    return out;
}

const char* amount_error_text(AmountError err) {
    switch (err) {
        case AmountError::empty: return "empty amount";
        case AmountError::not_found: return "amount not found";
        case AmountError::label: return "numeric footnote or label";
        default: return "";
    }
}

namespace {
std::optional<double> compound_in(const re::Subject& s) {
    if (!matches(pattern(Pat::compound_amount), s)) return std::nullopt;
    auto parts = all_groups(pattern(Pat::compound_part), s, {1, 2});
    if (parts.size() < 2) return std::nullopt;
    double total = 0.0;
    for (const auto& p : parts) {
        double v = to_float(without_commas(p[0]));
        total += p[1] == kJo ? v * 10000 : v;
    }
    return total;
}
}  // namespace

std::optional<double> compound_amount(std::string_view s) { return compound_in(s); }

std::optional<double> amount_to_eok(std::string_view value, Unit default_unit, AmountError* err) {
    auto fail = [&](AmountError e) -> std::optional<double> {
        if (err) *err = e;
        return std::nullopt;
    };
    if (err) *err = AmountError::none;
    std::string t = space_free(text::strip(value));
    if (t.empty() || t == "-" || t == "데이터없음" || t == "해당사항없음") return fail(AmountError::empty);
    const re::Subject subject(t);
    auto num = search_groups(pattern(Pat::number), subject, {0});
    if (!num) return fail(AmountError::not_found);
    bool won_word = contains_won_word(t);
    if (!won_word && has_letter(t)) return fail(AmountError::label);
    if (won_word) {
        if (auto c = compound_in(subject)) return c;
    }
    double v = to_float(without_commas((*num)[0]));
    if (won_word) {
        if (t.find(kJo) != std::string::npos) return v * 10000;
        if (t.find(kEok) != std::string::npos) return v;
        if (t.find(kBaekmanWon) != std::string::npos) return v / 100;
        if (t.find(kCheonWon) != std::string::npos) return v / 100000;
        return v / 100000000;  // 원
    }
    if (default_unit) {
        if (*default_unit == kBaekmanWon) return v / 100;
        if (*default_unit == kCheonWon) return v / 100000;
        if (*default_unit == kEokWon) return v;
        if (*default_unit == kWon) return v / 100000000;
    }
    return v;
}

bool looks_numeric(std::string_view value) { return amount_to_eok(value, std::nullopt).has_value(); }

std::optional<double> plain_number(std::string_view cell) {
    std::string t = space_free(text::strip(cell));
    if (t.empty()) return std::nullopt;
    const re::Subject subject(t);
    if (auto inner = match_group1(pattern(Pat::paren_number), subject)) return -to_float(without_commas(*inner));
    if (matches(pattern(Pat::plain_number), subject)) return to_float_opt(without_commas(t));
    return std::nullopt;
}

bool row_has_inline_unit(Row row) {
    // Every won word holds 조, 억 or 원, each one character: a cell-by-cell test
    // finds exactly what the joined text holds.
    for (auto c : row)
        if (contains_won_word(c)) return true;
    return false;
}

std::string format_value(double value) {
    if (std::isfinite(value) && value == std::floor(value)) {
        py::object i = py::reinterpret_steal<py::object>(PyLong_FromDouble(value));
        if (!i) throw py::error_already_set();
        return velquin::format(i, ",");
    }
    return num::format_float(value, ",.1f");
}

// ============================================================================
// Periods and header rows

std::optional<std::string> normalize_period(std::string_view value) {
    static constexpr std::string_view kYear = "년";
    std::string owned;
    std::string_view s = value;
    if (value.find(kYear) != std::string_view::npos) {
        owned = text::replace_all(value, kYear, "");
        s = owned;
    }
    auto m = search_groups(pattern(Pat::period), s, {1, 2});  // year, month ("" when absent)
    if (!m) return std::nullopt;
    std::string out = std::move((*m)[0]);
    if (!(*m)[1].empty()) {
        out.push_back('.');
        out.append((*m)[1]);
    }
    return out;
}

namespace {
// A fiscal-period ordinal, as Korean filings head their period columns: 제, a
// number and 기, white space anywhere, and perhaps the period's mark,
// parenthesised or following ("제55기", "제 55(당)기", "제55기(전기)",
// "제 53 기 전전기"), and the part of the fiscal year that the column covers
// ("제56기 3분기", "제 56 기 반기", "제31기 연간", "제55기 누적", "제56기 3분기
// 3개월", "제55기말", "제56기 당분기"). It names no date.
enum class PeriodMark { none, current, prior, before_prior };
// How far into its fiscal year a column reaches: the quarter it names (반기 is
// the second), else the year's end (연간, 말, or no part named at all).
constexpr int kYearEnd = 5;
struct Ordinal {
    unsigned long number = 0;
    PeriodMark mark = PeriodMark::none;
    bool part = false;  // a part of the fiscal year follows (3분기, 반기, 연간, 누적, 3개월, 말)
    int reach = kYearEnd;
};

// Longest cell read for an ordinal, in code points ("제 123 (전전기) 기" and its
// spaces fit many times over): a longer cell is something else.
constexpr size_t kOrdinalCellMax = 40;

// Reads one cell, its white space taken out, as an ordinal.
class OrdinalReader {
  public:
    explicit OrdinalReader(const std::u32string& cps) : cps_(cps) {}

    std::optional<Ordinal> read() {
        if (!head()) return std::nullopt;
        // The words after the 기, each group of them perhaps parenthesised:
        // "제55기(당기)", "제56(당)기 3분기", "제56기 3분기(누적)".
        while (at_ < cps_.size()) {
            const bool parenthesised = open();
            do {
                if (!word()) return std::nullopt;
            } while (parenthesised && at_ < cps_.size() && !closes());
            if (parenthesised && !close()) return std::nullopt;
        }
        if (quarter_) o_.reach = static_cast<int>(std::min<unsigned long>(quarter_, kYearEnd));
        return o_;
    }

  private:
    bool take(char32_t c) {
        if (at_ >= cps_.size() || cps_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool closes() const { return cps_[at_] == U')' || cps_[at_] == U'\uFF09'; }
    bool open() { return take(U'(') || take(U'\uFF08'); }
    bool close() { return take(U')') || take(U'\uFF09'); }
    // Decimal digits (at most 9 of them read into `value`); how many there were.
    size_t digits(unsigned long& value) {
        size_t n = 0;
        value = 0;
        for (; at_ < cps_.size() && text::is_decimal(cps_[at_]); ++at_, ++n)
            if (n < 9) value = value * 10 + static_cast<unsigned long>(text::decimal_value(cps_[at_]));
        return n;
    }
    // 제, the number and 기, the mark perhaps between: 제55기, 제55(당)기, 제55(전기)기.
    bool head() {
        if (!take(U'제')) return false;
        const size_t n = digits(o_.number);
        if (n == 0 || n > 9) return false;
        if (!open()) return take(U'기');
        if (!mark()) return false;
        take(U'기');
        return close() && take(U'기');
    }
    // 당, 전 or 전전; a cell carries one mark, perhaps written twice.
    bool mark() {
        PeriodMark m = PeriodMark::none;
        if (take(U'당')) m = PeriodMark::current;
        else if (take(U'전')) m = take(U'전') ? PeriodMark::before_prior : PeriodMark::prior;
        if (m == PeriodMark::none || (o_.mark != PeriodMark::none && o_.mark != m)) return false;
        o_.mark = m;
        return true;
    }
    // A mark with or without its 기 (당기, 전전기, 당), or with the part of the
    // year it names (당분기, 전반기).
    bool marked_word() {
        if (!mark()) return false;
        if (take(U'기')) return true;
        const bool half = take(U'반');
        if (!half && !take(U'분')) return true;
        if (!take(U'기')) return false;
        if (half) quarter_ = 2;
        o_.part = true;
        return true;
    }
    // A part of the year: 3분기, 반기, 연간, 누적, 3개월, 말.
    bool part_word() {
        unsigned long n = 0;
        if (digits(n)) {
            if (take(U'분')) {
                if (!take(U'기')) return false;
                quarter_ = std::max<unsigned long>(n, 1);
            } else if (!(take(U'개') && take(U'월'))) {
                return false;
            }
        } else if (take(U'반')) {
            if (!take(U'기')) return false;
            quarter_ = 2;
        } else if (take(U'연')) {
            if (!take(U'간')) return false;
        } else if (take(U'누')) {
            if (!take(U'적')) return false;
        } else if (!take(U'말')) {
            return false;
        }
        o_.part = true;
        return true;
    }
    bool word() {
        if (at_ < cps_.size() && (cps_[at_] == U'당' || cps_[at_] == U'전')) return marked_word();
        return part_word();
    }

    const std::u32string& cps_;
    size_t at_ = 0;
    unsigned long quarter_ = 0;
    Ordinal o_;
};

std::optional<Ordinal> fiscal_ordinal(std::string_view cell) {
    std::u32string cps;  // the cell without its white space
    for (size_t i = 0, n = 0; i < cell.size(); ++n) {
        if (n >= kOrdinalCellMax) return std::nullopt;
        char32_t c = text::next_cp(cell, i);
        if (!text::is_space(c)) cps.push_back(c);
    }
    return OrdinalReader(cps).read();
}

// The ordinals among a header's cells that stand as a filing's periods: all of
// them when one carries a mark or names a part of the year (제56기 3분기 |
// 제55기), or, without either, two or more whose numbers fall by one from left
// to right (55, 54, 53). Otherwise none: bare ordinals that rise or skip
// (제1기 | 제2기) can be phases of a project.
// The result has one entry per cell.
template <class S>
std::vector<std::optional<Ordinal>> period_ordinals(std::span<const S> cells) {
    std::vector<std::optional<Ordinal>> found(cells.size());
    size_t count = 0;
    bool standing = false, falling = true;
    std::optional<unsigned long> last;
    for (size_t k = 0; k < cells.size(); ++k) {
        found[k] = fiscal_ordinal(cells[k]);
        if (!found[k]) continue;
        ++count;
        standing = standing || found[k]->mark != PeriodMark::none || found[k]->part;
        if (last && found[k]->number + 1 != *last) falling = false;
        last = found[k]->number;
    }
    if (!standing && (count < 2 || !falling)) found.assign(cells.size(), std::nullopt);
    return found;
}

// The header's cells after the first.
Row after_label(Row header) { return header.empty() ? header : header.subspan(1); }

// Every column of a period header is dated: none of its periods is an ordinal
// without a year ('제 55(당)기' beside '2023').
bool periods_dated(Row header) {
    const Row cells = after_label(header);
    const auto ordinals = period_ordinals(cells);
    for (size_t k = 0; k < cells.size(); ++k)
        if (ordinals[k] && !normalize_period(cells[k])) return false;
    return true;
}
}  // namespace

bool is_label_row(Row row) {
    for (size_t k = 1; k < row.size(); ++k)
        if (plain_number(row[k]) && !normalize_period(row[k])) return false;
    return true;
}

bool is_period_axis(Row header) {
    const Row cells = after_label(header);
    const auto ordinals = period_ordinals(cells);
    size_t n = 0, periods = 0;
    for (size_t k = 0; k < cells.size(); ++k) {
        if (text::strip(cells[k]).empty()) continue;
        ++n;
        if (ordinals[k] || normalize_period(cells[k])) ++periods;
    }
    return periods >= 1 && 2 * periods > n;
}

std::optional<size_t> nearest_period_header(const Rows& rows, long long before) {
    if (before <= 0) return std::nullopt;
    long long size = static_cast<long long>(rows.size());
    if (before > size + HEADER_SEARCH_DEPTH) return std::nullopt;
    long long lo = std::max<long long>(before - HEADER_SEARCH_DEPTH, 0);
    for (long long i = before - 1; i >= lo; --i) {
        if (i >= size) continue;
        Row r = rows[static_cast<size_t>(i)];
        if (r.size() < 2) continue;
        if (!is_label_row(r)) continue;
        if (is_period_axis(r)) return static_cast<size_t>(i);
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_named_header_row(Row r) {
    if (!is_label_row(r)) return false;
    std::string joined = joined_space_free(r);
    return contains_any(joined, kHeaderWords) || contains_any(joined, BACKLOG_KEYWORDS);
}

std::optional<size_t> nearest_header(const Rows& rows, long long before) {
    if (before <= 0) return std::nullopt;
    long long size = static_cast<long long>(rows.size());
    long long start = std::min(before - 1, size - 1);
    for (long long i = start; i >= 0; --i)
        if (is_named_header_row(rows[static_cast<size_t>(i)])) return static_cast<size_t>(i);
    return std::nullopt;
}

namespace {
// The first column headed by a current-period word (당기, 당분기 …) as a word of its own.
std::optional<size_t> current_word_column(Row header, const std::vector<char>& skip) {
    for (size_t k = 1; k < header.size(); ++k)
        if (!skip[k] && word_in(CellWords(header[k]), kCurrentPeriodWords)) return k;
    return std::nullopt;
}

// Among ordinals that stand as periods, the one marked 당; else the highest,
// and of its columns the one reaching furthest into the year (3분기 after 반기
// after 1분기, 연간 and 말 last), the leftmost among equals (3개월 and 누적 of
// one quarter are one period).
std::optional<size_t> current_ordinal_column(const std::vector<std::string>& sf, const std::vector<char>& skip) {
    if (sf.size() < 2) return std::nullopt;
    const auto ordinals = period_ordinals(std::span<const std::string>(sf).subspan(1));
    std::optional<size_t> best;
    for (size_t k = 0; k < ordinals.size(); ++k) {
        if (!ordinals[k] || skip[k + 1]) continue;
        if (ordinals[k]->mark == PeriodMark::current) return k + 1;
        if (!best) {
            best = k;
            continue;
        }
        const Ordinal& b = *ordinals[*best];
        if (ordinals[k]->number > b.number || (ordinals[k]->number == b.number && ordinals[k]->reach > b.reach))
            best = k;
    }
    if (best) return *best + 1;
    return std::nullopt;
}

// The period a dated cell (space-free) names, to the month where a month of
// one digit follows the year ('2024년 9월말' is 2024.09, where the period
// label reads only the year).
std::optional<std::string> dated_period(std::string_view sf) {
    auto p = normalize_period(sf);
    if (!p || p->size() != 4) return p;
    const std::string t = text::replace_all(sf, "년", "");
    const size_t at = t.find(*p);
    if (at == std::string::npos) return p;
    std::string_view rest = std::string_view(t).substr(at + p->size());
    if (!rest.empty() && (rest[0] == '.' || rest[0] == '/' || rest[0] == '-')) rest.remove_prefix(1);
    if (rest.empty() || !is_ascii_digit(rest[0])) return p;
    const bool two = rest.size() > 1 && is_ascii_digit(rest[1]);
    const int month = two ? (rest[0] - '0') * 10 + (rest[1] - '0') : rest[0] - '0';
    if (month < 1 || month > 12 || !rest.substr(two ? 2 : 1).starts_with("월")) return p;
    return *p + (month < 10 ? ".0" : ".") + std::to_string(month);
}

// The latest dated column, the later column among equals.
std::optional<size_t> latest_dated_column(const std::vector<std::string>& sf, const std::vector<char>& skip) {
    std::optional<std::string> best;
    size_t best_k = 0;
    for (size_t k = 1; k < sf.size(); ++k) {
        if (skip[k]) continue;
        auto p = dated_period(sf[k]);
        if (!p) continue;
        if (!best || *p >= *best) {
            best = std::move(p);
            best_k = k;
        }
    }
    if (best) return best_k;
    return std::nullopt;
}

// Of the ordinals that stand as periods, the one marked 당, else the highest
// where every column is an ordinal and no other is as high and reaches as far
// into its year.
std::optional<size_t> named_ordinal_column(const std::vector<std::string>& sf, const std::vector<char>& skip) {
    if (sf.size() < 2) return std::nullopt;
    const auto ordinals = period_ordinals(std::span<const std::string>(sf).subspan(1));
    std::optional<size_t> best;
    bool tied = false;
    for (size_t k = 0; k < ordinals.size(); ++k)
        if (ordinals[k] && !skip[k + 1] && ordinals[k]->mark == PeriodMark::current) return k + 1;
    for (size_t k = 0; k < ordinals.size(); ++k) {
        if (skip[k + 1] || sf[k + 1].empty()) continue;
        if (!ordinals[k]) return std::nullopt;
        if (!best) {
            best = k;
            continue;
        }
        const Ordinal& b = *ordinals[*best];
        const Ordinal& o = *ordinals[k];
        if (o.number > b.number || (o.number == b.number && o.reach > b.reach)) {
            best = k;
            tied = false;
        } else if (o.number == b.number && o.reach == b.reach) {
            tied = true;
        }
    }
    if (best && !tied) return *best + 1;
    return std::nullopt;
}

// The latest dated column where every column is dated and no other names the
// same period.
std::optional<size_t> named_dated_column(const std::vector<std::string>& sf, const std::vector<char>& skip) {
    std::optional<std::string> best;
    size_t best_k = 0;
    bool tied = false;
    for (size_t k = 1; k < sf.size(); ++k) {
        if (skip[k] || sf[k].empty()) continue;
        auto p = dated_period(sf[k]);
        if (!p) return std::nullopt;
        if (!best || *p > *best) {
            best = std::move(p);
            best_k = k;
            tied = false;
        } else if (*p == *best) {
            tied = true;
        }
    }
    if (best && !tied) return best_k;
    return std::nullopt;
}
// Each header cell without blanks, and whether its column is passed over in the
// search for the current period: a column of changes or rates never is one.
void period_words(Row header, std::span<const char> marks, std::vector<std::string>& sf, std::vector<char>& skip) {
    sf.reserve(header.size());
    skip.reserve(header.size());
    for (size_t k = 0; k < header.size(); ++k) {
        sf.push_back(space_free(header[k]));
        skip.push_back(column_comparing(header[k], marks, k) != Comparing::none);
    }
}
}  // namespace

std::optional<size_t> named_current_period(Row header, std::span<const char> marks) {
    std::vector<std::string> sf;
    std::vector<char> skip;
    period_words(header, marks, sf, skip);
    if (auto k = current_word_column(header, skip)) return k;
    if (auto k = named_ordinal_column(sf, skip)) return k;
    return named_dated_column(sf, skip);
}

bool names_current_period_word(std::string_view cell) {
    return word_in(CellWords(cell), kCurrentPeriodWords).has_value();
}

std::optional<size_t> current_period_index(Row header) { return current_period_index(header, {}); }

std::optional<size_t> current_period_index(Row header, std::span<const char> marks) {
    std::vector<std::string> sf;
    std::vector<char> skip;
    period_words(header, marks, sf, skip);
    if (auto k = current_word_column(header, skip)) return k;
    if (auto k = current_ordinal_column(sf, skip)) return k;
    if (auto k = latest_dated_column(sf, skip)) return k;
    if (header.size() >= 2) return 1;
    return std::nullopt;
}

// ============================================================================
// Header axis and value column

std::optional<size_t> preferred_value_index(Row header, Row row) {
    std::vector<std::string> sf;
    sf.reserve(header.size());
    for (auto c : header) sf.push_back(space_free(c));
    for (size_t p = 1; p < sf.size(); ++p) {
        if (p >= row.size()) break;
        std::string_view one = sf[p];
        if (is_total_row(std::span<const std::string_view>(&one, 1))) return p;
    }
    for (auto kw : kPreferredColumnKeywords)
        for (size_t p = 0; p < sf.size() && p < row.size(); ++p)
            if (sf[p].find(kw) != std::string::npos) return p;
    if (row.size() == 2 && !sf.empty() && contains_any(sf.back(), BACKLOG_KEYWORDS)) return 1;
    return std::nullopt;
}

bool names_amount(Row sub) {
    // Read without its blanks: DART spaces the word out as often as not ('금 액').
    return is_label_row(sub) && joined_space_free(sub).find("금액") != std::string::npos;
}

// `index + off` is formed only below the row's length, so that an index
// clamped to Py_ssize_t never overflows.
long long amount_column_in(Row sub, long long index, bool python_indexing) {
    long long n = static_cast<long long>(sub.size());
    for (long long off = 0; off < 2; ++off) {
        if (index >= n - off) continue;
        long long at = index + off;
        long long pos = at;
        if (pos < 0) {
            if (!python_indexing) continue;
            pos += n;
            if (pos < 0) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
        }
        if (space_free(sub[static_cast<size_t>(pos)]) == "금액") return at;
    }
    return index;
}

size_t amount_column(const Rows& rows, std::optional<size_t> header_index, size_t index) {
    if (!header_index || *header_index + 1 >= rows.size()) return index;
    Row sub = rows[*header_index + 1];
    if (!names_amount(sub)) return index;
    return static_cast<size_t>(amount_column_in(sub, static_cast<long long>(index), false));
}

namespace {
// A header's cells as the axis reads them: `kept`, the cells that are not
// blank (space-free), and `written`, the same as written; `stated`, those of
// them that are no rate; `axis`, the positions in `kept` of those that are
// neither a change nor a rate, which alone decide between periods and
// segments. The words that rule out an axis are read in every kept cell, so a
// rate or change column never turns a header that is no axis into one.
struct AxisCells {
    std::vector<std::string> kept, stated;
    std::vector<std::string_view> written;
    std::vector<size_t> axis;
    bool changes = false;
};

AxisCells axis_cells(Row header, std::span<const char> marks) {
    AxisCells a;
    for (size_t k = 1; k < header.size(); ++k) {
        if (text::strip(header[k]).empty()) continue;
        const Comparing c = column_comparing(header[k], marks, k);
        a.kept.push_back(space_free(header[k]));
        a.written.push_back(header[k]);
        if (c != Comparing::rate) a.stated.push_back(a.kept.back());
        if (c == Comparing::none) a.axis.push_back(a.kept.size() - 1);
        a.changes = a.changes || c == Comparing::change;
    }
    return a;
}
}  // namespace

// Every cell names a period (an ordinal standing as one, a period word of its
// own, a date), and they are not the lines of one period: cells that all name
// the same period word and say more than it ('조선 당분기 | 해양 당분기') are
// segments.
bool cells_name_periods(std::span<const std::string_view> written) {
    std::vector<std::string> kept;
    kept.reserve(written.size());
    for (auto c : written) kept.push_back(space_free(c));
    const auto ordinals = period_ordinals(std::span<const std::string>(kept));
    std::optional<std::string_view> shared;
    bool one_word = true, more = false;
    for (size_t k = 0; k < kept.size(); ++k) {
        const CellWords w(written[k]);
        std::optional<WordAt> p;
        if (!ordinals[k]) p = word_in(w, PERIOD_HEADER_WORDS);
        if (!p) {
            if (!ordinals[k] && !normalize_period(kept[k])) return false;
            one_word = false;
            continue;
        }
        one_word = one_word && (!shared || *shared == p->word);
        shared = p->word;
        more = more || says_more_than(w, *p);
    }
    return !(one_word && more && kept.size() >= 2);
}

std::vector<PeriodName> period_names(std::span<const std::string_view> cells) {
    const auto ordinals = period_ordinals(cells);
    std::vector<PeriodName> out(cells.size(), PeriodName::none);
    for (size_t k = 0; k < cells.size(); ++k) {
        if (text::strip(cells[k]).empty()) continue;
        if (ordinals[k] || normalize_period(space_free(cells[k]))) {
            out[k] = PeriodName::period;
        } else if (auto p = word_in(CellWords(cells[k]), PERIOD_HEADER_WORDS)) {
            out[k] = p->word == "기초" || p->word == "기말" ? PeriodName::balance : PeriodName::period;
        }
    }
    return out;
}

bool says_more(std::string_view cell) { return says_more(CellWords(cell)); }

AxisKind header_axis_kind(Row header) { return header_axis_kind(header, {}); }

AxisKind header_axis_kind(Row header, std::span<const char> marks) {
    const AxisCells a = axis_cells(header, marks);
    if (a.kept.empty()) return AxisKind::none;
    for (const auto& c : a.kept)
        if (contains_any(c, METRIC_HEADER_WORDS) || contains_any(c, BACKLOG_KEYWORDS)) return AxisKind::none;
    if (a.axis.empty()) return AxisKind::none;
    // A change among the stages of a roll-forward (기초 | 증감 | 기말) is one of them.
    const bool stages = is_rollforward_header(std::span<const std::string>(a.stated));
    if (stages && a.changes) return AxisKind::none;
    std::vector<std::string_view> axis;
    for (size_t k : a.axis) axis.push_back(a.written[k]);
    if (cells_name_periods(axis)) return AxisKind::period;
    if (stages) return AxisKind::none;
    for (size_t k : a.axis)
        if (plain_number(a.kept[k])) return AxisKind::none;
    return AxisKind::segment;
}

// ============================================================================
// Table and row tests

namespace {
// Caption (optional) and the cells of the first `n` rows, joined and space-free.
std::string context_text(const Table& table, bool with_caption, size_t n) {
    std::string out;
    if (with_caption) append_space_free(out, table.caption);
    n = std::min(n, table.rows.size());
    for (size_t r = 0; r < n; ++r)
        for (auto c : table.rows[r]) append_space_free(out, c);
    return out;
}
}  // namespace

bool table_has_backlog_context(const Table& table) {
    std::string ctx = context_text(table, true, 4);
    if (contains_any(ctx, BACKLOG_KEYWORDS)) return true;
    if (contains_any(ctx, ENDING_BALANCE_KEYWORDS)) return !contains_any(ctx, ROLLFORWARD_NOISE);
    return false;
}

bool is_intangible_backlog_table(const Table& table) {
    std::string ctx = context_text(table, false, 3);
    return ctx.find("수주잔고") != std::string::npos && contains_any(ctx, kIntangibleWords);
}

bool is_opening_balance_row(Row row) {
    std::string first = row.empty() ? std::string() : space_free(row[0]);
    return contains_any(first, OPENING_BALANCE_KEYWORDS);
}

bool is_ending_balance_row(Row row) {
    std::string joined = joined_space_free(row);
    if (joined.find("구분") != std::string::npos) return false;
    return contains_any(joined, ENDING_BALANCE_KEYWORDS);
}

namespace {
// A label without its trailing "(...)" note, stripped (`cut` holds the text
// when a note was removed; only a label ending in ")" or ")\n" has one).
std::string_view bare_label(std::string_view label, std::string& cut) {
    std::string_view bare = label;
    if (label.find(')') != std::string_view::npos) {
        cut = removed(pattern(Pat::total_ref), label);
        bare = cut;
    }
    return text::strip(bare);
}
}  // namespace

bool is_total_row(std::span<const std::string_view> labels) {
    for (auto label : labels) {
        std::string cut;
        std::string_view bare = bare_label(label, cut);
        std::string sq = space_free(bare);
        std::string_view q = sq;
        for (auto t : TOTAL_LABELS)
            if (q == t) return true;
        if (q.ends_with("합계") || q.ends_with("총계")) return true;
        if (q.starts_with("합계") || q.starts_with("총계") || q.starts_with("소계")) return true;
        if (bare.ends_with(" 계")) return true;
    }
    return false;
}

bool is_grand_total_row(std::span<const std::string> labels) {
    static constexpr std::array<std::string_view, 4> kGrand = {"합계", "총계", "계", "총합계"};
    for (const auto& label : labels) {
        std::string cut;
        const std::string sq = space_free(bare_label(label, cut));
        for (auto w : kGrand)
            if (sq == w) return true;
    }
    return false;
}

bool is_rollforward_header(std::span<const std::string_view> normalized) {
    int count = 0;
    for (auto c : normalized)
        if (contains_any(c, ROLLFORWARD_STAGE_WORDS) && ++count >= 2) return true;
    return false;
}

bool is_rollforward_header(std::span<const std::string> normalized) {
    int count = 0;
    for (const auto& c : normalized)
        if (contains_any(c, ROLLFORWARD_STAGE_WORDS) && ++count >= 2) return true;
    return false;
}

bool is_header_backlog_value_row_under(const Rows& rows, size_t row_index, std::optional<size_t> h) {
    Row row = rows[row_index];
    if (row.empty()) return false;
    if (!h) return false;
    if (!contains_any(joined_space_free(rows[*h]), BACKLOG_KEYWORDS)) return false;
    if (contains_any(joined_space_free(row), kAmortisationWords)) return false;
    for (size_t k = 1; k < row.size(); ++k)
        if (looks_numeric(row[k])) return true;
    return false;
}

bool is_header_backlog_value_row(const Rows& rows, size_t row_index) {
    if (rows[row_index].empty()) return false;
    return is_header_backlog_value_row_under(rows, row_index, nearest_header(rows, static_cast<long long>(row_index)));
}

// ============================================================================
// Item lists, and a reading as Python sees it

std::optional<double> itemized_backlog_sum(const Table& table, Unit default_unit) {
    const Rows& rows = table.rows;
    size_t n = rows.size();
    // Item amounts, read once for all header blocks (a block's items run to the
    // end of the table, so blocks share their tails).
    std::vector<std::optional<double>> amount;
    std::vector<char> any_from;  // any_from[k]: some item row at k or below gives an amount
    for (size_t i = 0; i + 1 < n; ++i) {
        std::string head = joined_space_free(rows[i]);
        if (head.find("품목") == std::string::npos || head.find("수주잔고") == std::string::npos) continue;
        if (joined_space_free(rows[i + 1]).find("금액") == std::string::npos) continue;
        if (amount.empty()) {
            amount.resize(n);
            any_from.assign(n + 1, 0);
            for (size_t k = n; k-- > i + 2;) {
                Row r = rows[k];
                if (r.size() >= 2) {
                    std::string_view label = text::strip(r[0]);
                    if (!(label.empty() || label.starts_with("*") || label == "합계" || label == "비고"))
                        amount[k] = amount_to_eok(r.back(), default_unit);
                }
                any_from[k] = amount[k].has_value() || any_from[k + 1];
            }
        }
        if (i + 2 > n || !any_from[i + 2]) continue;
        std::vector<double> amounts;
        for (size_t k = i + 2; k < n; ++k)
            if (amount[k]) amounts.push_back(*amount[k]);
        return num::sum(amounts);
    }
    return std::nullopt;
}

py::tuple reading_tuple(const Table& table, const Reading& reading) {
    return py::make_tuple(py::float_(reading.value), table.row_objs[reading.row]);
}

// ============================================================================
// Series

std::optional<std::string_view> metric_name(Row row) {
    std::string joined;
    for (size_t k = 0; k < row.size(); ++k) {
        if (k) joined.push_back(' ');
        joined.append(row[k]);
    }
    for (auto w : BACKLOG_KEYWORDS)
        if (joined.find(w) != std::string::npos) return w;
    return std::nullopt;
}


std::vector<RawPoint> points_from_row(Row header, Row row, Unit default_unit) {
    std::vector<RawPoint> out;
    if (header.size() != row.size()) return out;
    for (size_t k = 0; k < header.size(); ++k) {
        auto period = normalize_period(header[k]);
        if (!period) continue;
        auto v = amount_to_eok(row[k], default_unit);
        if (!v) continue;
        out.push_back({std::move(*period), *v});
    }
    return out;
}

py::list point_list(const std::vector<RawPoint>& points) {
    py::list out;
    for (const auto& p : points) out.append(new_point(from_utf8(p.period), p.value));
    return out;
}

py::object unit_obj(Unit u) {
    if (!u) return py::none();
    return from_utf8(*u);
}

py::object extract_from_table(const Table& t, py::handle limit, bool* dated) {
    Unit unit = table_unit(t);
    bool foreign = is_foreign_unit(unit);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        Row row = t.rows[i];
        auto metric = metric_name(row);
        if (!metric) continue;
        if (is_opening_balance_row(row)) continue;
        auto h = nearest_period_header(t.rows, static_cast<long long>(i));
        if (!h) continue;
        auto points = points_from_row(t.rows[*h], row, unit);
        if (points.empty()) continue;
        if (dated) *dated = periods_dated(t.rows[*h]);

        py::list all = point_list(points);
        py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(limit.ptr()));
        if (!neg) throw py::error_already_set();
        py::object slice = py::reinterpret_steal<py::object>(PySlice_New(neg.ptr(), nullptr, nullptr));
        if (!slice) throw py::error_already_set();
        py::object kept = py::reinterpret_steal<py::object>(PyObject_GetItem(all.ptr(), slice.ptr()));
        if (!kept) throw py::error_already_set();

        const char* source = "declared";
        if (!(unit && !unit->empty()) && !row_has_inline_unit(row)) source = "assumed";
        py::object caption = t.obj.attr("caption");
        py::object basis = t.obj.attr("basis");
        return state->series_cls(py::arg("metric") = from_utf8(*metric),
                                 py::arg("unit") = foreign ? from_utf8(*unit) : from_utf8("억원"),
                                 py::arg("points") = kept, py::arg("table_caption") = caption,
                                 py::arg("unit_source") = from_utf8(source),
                                 py::arg("source_unit") = unit_obj(unit), py::arg("basis") = basis);
    }
    return py::none();
}

}  // namespace velquin::bookedwork
