// Material-matters report reading: records, text normalisers, value display,
// entry and table lookups, report kinds, field resolution and the report
// summary. The field tables live in _keyfiling_fields.cpp, form parsing in
// _keyfiling_form.cpp, the refixing floor in _keyfiling_refix.cpp, the reading
// of a correction filing's table of changes in _keyfiling_correction.cpp.
#include "velquin/documents/_keyfiling.hpp"

#include "velquin/core/state.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace velquin::keyfiling {

namespace {
// The module's single State, reached through state(); module_state.init in the module entry point
// must run before any helper below, since they all read patterns, interned names and records from
// it.
ModuleState<State> module_state;
}  // namespace

// Every helper goes through this accessor for its interned attribute names, record types and
// patterns, so none of them may be called before the module's init has filled the State.
State& state() { return module_state.get(); }

// ---------------------------------------------------------------------------
// Small interop helpers

std::string text_arg(py::handle h) {
    // None becomes the empty text, so an absent optional string reads as "" instead of reaching
    // to_utf8.
    if (h.is_none()) return {};
    return to_utf8(h);
}

// None gives an empty list, which key_matches treats as no condition at all; any other iterable
// gives each item as UTF-8, in order.
std::vector<std::string> words_arg(py::handle seq) {
    std::vector<std::string> out;
    if (seq.is_none()) return out;
    for (py::handle w : py::iter(seq)) out.push_back(to_utf8(w));
    return out;
}

// Only an AttributeError counts as an absent field and yields `fallback` as a new reference; any
// other error raised while reading the attribute is rethrown through throw_py.
py::object optional_field(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// PyObject_Length reports failure as -1 with an error set, so a negative length becomes an
// exception and 0 always means an empty sequence.
py::ssize_t seq_len(py::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw_py();
    return n;
}

// steal_checked takes over the new reference that PySequence_GetItem returns.
py::object seq_item(py::handle h, Py_ssize_t i) {
    return steal_checked(PySequence_GetItem(h.ptr(), i));
}

// ---------------------------------------------------------------------------
// Normalisers

const re::Regex& text_pattern(TextPattern p) { return state().text_patterns[p]; }

// " ".join(text.split())
std::string clean(std::string_view t) { return text::collapse_ws(t); }

// `s` without its white-space characters and those that `drop` names.
template <class Drop>
static std::string without_space(std::string_view s, Drop drop) {
    // `out` receives the kept code points as the original UTF-8 bytes of `s`, so no character is
    // re-encoded; "a b*c" with `drop` matching '*' gives "abc".
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::next_cp(s, i);
        // next_cp has already moved `i` past this code point, so `continue` skips it without
        // copying anything.
        if (text::is_space(c) || drop(c)) continue;
        // The range from `start` to `i` is exactly the bytes of the one code point just read.
        out.append(s.substr(start, i - start));
    }
    return out;
}

// Leading numbering mark (with the white space after it) removed once, then
// every white-space character and asterisk. The mark is read by its pattern
// twin; the removal of "[\s*]" is one hand-written pass (the same class,
// text::is_space being \s): through the twin's sub(), Entry.key over a 2 MB
// form took twice as long and a summary 25-40% longer (bench/keyfiling.py).
std::string norm(std::string_view label) {
    // The label is stripped first so the NUMBERING match, which must start at the beginning, sees
    // its first visible character; m->end() is a byte offset into the stripped view.
    std::string_view s = text::strip(label);
    if (auto m = text_pattern(NUMBERING).match(s)) s.remove_prefix(m->end());
    // After the mark goes, white space and '*' are dropped anywhere in the label, so "발행 금액 *" and
    // "발행금액" give the same key.
    return without_space(s, [](char32_t c) { return c == '*'; });
}

// ---------------------------------------------------------------------------
// Units and display

// The last match of _UNIT_RE (its matches are never empty, so each search
// starts where the previous match ended). A label without "(" cannot match.
std::string unit_of(std::string_view label) {
    if (label.find('(') == std::string_view::npos) return {};
    const re::Regex& unit = text_pattern(UNIT);
    const re::Subject subject(label);
    std::string_view last;
    // Each match replaces the one before, so `last` holds group 1 of the final match once search
    // returns nothing.
    for (size_t pos = 0; auto m = unit.search(subject, pos);) {
        last = m->group(1);
        pos = m->end();
    }
    // With no match `last` stays empty and the result is the empty text, which every caller reads
    // as "no unit".
    return std::string(text::strip(last));
}

std::string strip_units(std::string_view label) {
    // Every UNIT match is removed, not only the last one that unit_of reports; item_words and
    // show_group use this to get a label's name without its unit.
    return std::string(text::strip(text_pattern(UNIT).sub("", label)));
}

std::string cut_long(std::string v) {
    // Length is counted in code points, not bytes, so a Korean value is cut at VALUE_MAX_CHARS
    // characters; the trailing white space of the kept head is trimmed and the marker appended, so
    // a cut value ends up longer than VALUE_MAX_CHARS.
    if (text::cp_len(v) <= VALUE_MAX_CHARS) return v;
    return std::string(text::rstrip(text::head(v, VALUE_MAX_CHARS))) + "… (원문 계속)";
}

// White space is collapsed before the length test, so runs of spaces and line breaks count as one
// character each.
std::string shorten(std::string_view value) { return cut_long(clean(value)); }

// The end of a number as a form writes one, at byte `i` of `v`: an optional
// sign ("+", "-", U+2212 MINUS SIGN or "△", a negative amount), then decimal
// digits (str.isdecimal) with commas and points among and after them, the
// first a digit. npos when there is none.
size_t number_at(std::string_view v, size_t i) {
    // Worked case: for "△1,000" at 0 the triangle is taken as the sign, then 1, comma, 0, 0, 0 are
    // consumed and the result is the end of the text; for ",5" the comma comes before any digit,
    // so the result is npos.
    if (i < v.size()) {
        size_t j = i;
        char32_t c = text::next_cp(v, j);
        // At most one sign is consumed; a second sign is not a digit and ends the scan with no
        // digits read.
        if (c == U'+' || c == U'-' || c == 0x2212 || c == 0x25B3) i = j;
    }
    bool digits = false;
    while (i < v.size()) {
        size_t j = i;
        char32_t c = text::next_cp(v, j);
        if (text::is_decimal(c)) digits = true;
        else if (!digits || (c != U',' && c != U'.')) break;
        i = j;
    }
    // A sign with no digits after it gives npos, so "-" alone is not a number.
    return digits ? i : std::string_view::npos;
}

// The end of a note mark at byte `i` of `v`: "*" (or "※") perhaps repeated and
// numbered ("*", "**", "*1"), or a note in brackets: 주, 註, * or ※ with
// numbers ("(주1)", "(주 1,2)", "[*2]"), or a number of one or two digits
// ("(1)"). npos when there is none.
static size_t note_at(std::string_view v, size_t i) {
    constexpr size_t none = std::string_view::npos;
    // Past the end this yields 0, which no test below accepts, so running off the text fails a
    // closing-bracket check and ends the scanning loops.
    auto peek = [&](size_t at) {
        size_t k = at;
        return at < v.size() ? text::next_cp(v, k) : char32_t{0};
    };
    // Moves forward by exactly one code point, whatever its byte length.
    auto step = [&](size_t at) { return text::forward_cps(v, at, 1); };
    // ASCII asterisk, fullwidth asterisk and reference mark all count as stars.
    auto is_star = [](char32_t c) { return c == U'*' || c == 0xFF0A || c == 0x203B; };
    // With `lists` set, commas, tildes, hyphens and white space are consumed along with the
    // digits, so "(주 1,2)" reads through "1,2".
    auto digits = [&](size_t at, bool lists) {  // past digits (and, in a list, "," "~" "-" and white space)
        while (at < v.size()) {
            char32_t c = peek(at);
            if (!text::is_decimal(c) && !(lists && (c == U',' || c == U'~' || c == U'-' || text::is_space(c)))) break;
            at = step(at);
        }
        return at;
    };
    char32_t c = peek(i);
    // A bare star note needs no closing bracket: "**" ends after the stars and "*1" after the 1.
    if (is_star(c)) {
        while (is_star(peek(i))) i = step(i);
        return digits(i, false);
    }
    // Only ASCII and fullwidth "(" and "[" open a bracketed note; each of these has a closer in
    // BRACKETS, so `close` is never 0.
    if (c != U'(' && c != 0xFF08 && c != U'[' && c != 0xFF3B) return none;
    // The note must close with its own partner, so "(주1]" is not a note.
    char32_t close = closing_bracket(c);
    size_t j = text::skip_space(v, step(i));
    char32_t mark = peek(j);
    if (mark == U'주' || mark == U'註') {  // numbered: "(주)" alone is a unit (shares)
        size_t k = text::skip_space(v, step(j));
        j = digits(k, true);
        // digits returning `k` unchanged means nothing numeric followed 주, so "(주)" gives npos and
        // stays a unit.
        if (j == k) return none;
    } else if (is_star(mark)) {
        while (is_star(peek(j))) j = step(j);
        // Stars inside brackets may stand without a number, so "[*]" is accepted.
        j = digits(j, true);
    } else {
        size_t k = digits(j, false);
        // A plain bracketed number is a note only with one or two digits, so "(123)" is rejected
        // here.
        if (k == j || text::cp_len(v.substr(j, k - j)) > 2) return none;
        j = text::skip_space(v, k);
    }
    // The closing bracket must come right after what was read (after white space in the
    // plain-number case), else no note.
    return peek(j) == close ? step(j) : none;
}

// Whether a label's unit may follow a shown value: a number as a form writes
// one (number_at), or such a number in parentheses (a negative amount), or a
// range of two ("1,000 ~ 2,000"); each perhaps followed by note marks
// ("30,000,000,000 (주1)", "30,000,000,000*"). A value that says anything more
// ("300억원", "70%", "발행당시 전환가액의 70%", a date, a cut value) gives its
// own unit or none, and a label's unit would only repeat or contradict it.
bool takes_unit(std::string_view v) {
    constexpr size_t none = std::string_view::npos;
    size_t end = none;
    // A value opening with "(" is tried first as a whole parenthesised number; "(" is one byte, so
    // number_at starts at byte 1.
    if (!v.empty() && v.front() == '(') {
        end = number_at(v, 1);
        // The number must be followed at once by ")": "(1,000)" ends at byte 7, while "(1,000 )"
        // gives npos and falls through, where number_at at 0 then fails on the "(".
        if (end != none) end = end < v.size() && v[end] == ')' ? end + 1 : none;
    }
    if (end == none) {
        end = number_at(v, 0);
        if (end == none) return false;
        size_t k = text::skip_space(v, end);
        if (k < v.size()) {
            size_t j = k;
            char32_t c = text::next_cp(v, j);
            // ASCII tilde, fullwidth tilde, tilde operator and wave dash all mark a range.
            if (c == U'~' || c == 0xFF5E || c == 0x223C || c == 0x301C) {
                size_t to = number_at(v, text::skip_space(v, j));
                // When no number follows the tilde, `end` stays after the first number and the
                // tilde is later rejected as a note, so the value takes no unit.
                if (to != none) end = to;
            }
        }
    }
    // Everything after the number must be note marks separated by white space; "30,000,000,000
    // (주1)" reaches the end and gives true, while "300억원" meets 억, note_at gives npos, and the
    // result is false.
    for (size_t i = text::skip_space(v, end); i < v.size(); i = text::skip_space(v, i)) {
        i = note_at(v, i);
        if (i == none) return false;
    }
    return true;
}

// The unit that the labels of an entry's path name: the last label's that
// names one, or the empty text.
static std::string path_unit(py::handle entry) {
    // PySequence_Fast gives a list or tuple that can be indexed directly, raising with the given
    // message when `path` is not a sequence.
    py::object path = steal_checked(PySequence_Fast(get_field(entry, state().s_path).ptr(), "path must be a sequence"));
    // The labels are walked from the last backwards, so a deeper label's unit wins over an outer
    // heading's.
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(path.ptr()); i-- > 0;) {
        std::string u = unit_of(text_arg(PySequence_Fast_GET_ITEM(path.ptr(), i)));
        if (!u.empty()) return u;
    }
    return {};
}

std::string with_unit(py::handle entry) {
    std::string v = shorten(text_arg(get_field(entry, state().s_value)));
    // The blank test comes before the dash test, so an empty value shows BLANK_MARK and a lone "-"
    // is shown as it is, with no unit.
    if (v.empty()) return BLANK_MARK;
    if (v == "-") return "-";
    if (!takes_unit(v)) return v;
    std::string u = path_unit(entry);
    // When a path label names a unit "원", the value "1,000" shows as "1,000 (원)"; a value that
    // takes a unit but whose labels name none is shown bare.
    return u.empty() ? v : v + " (" + u + ")";
}

// These lists are matched against lower-cased text, so "Call Option" finds "call option"; the
// module also publishes the same words as _CALL_WORDS and _PUT_WORDS, and both copies must be
// changed together.
static constexpr std::string_view CALL_WORDS[] = {"매도청구권", "call option", "콜옵션",
                                                  "발행회사의 조기상환"};
static constexpr std::string_view PUT_WORDS[] = {"put option", "풋옵션", "사채권자의 조기상환",
                                                 "조기상환청구권(put"};

std::string option_summary(std::string_view textv) {
    std::string t = clean(textv);
    if (t.empty()) return BLANK_MARK;
    if (t == "-") return "-";
    std::string low = text::lower(t);
    bool call = false, put = false;
    // The two flags are set independently, so a text naming both options reports both.
    for (auto w : CALL_WORDS) call = call || text::contains(low, w);
    for (auto w : PUT_WORDS) put = put || text::contains(low, w);
    // The summary always speaks of both options, each as mentioned or not mentioned.
    std::string out = call ? "콜옵션(매도청구권) 언급 있음" : "콜옵션 언급 없음";
    out += " · ";
    out += put ? "풋옵션(조기상환청구권) 언급 있음" : "풋옵션 언급 없음";
    return out;
}

// ---------------------------------------------------------------------------
// Entries

// Keys of the entries seen during one summary (the same entries are searched
// once per field spec); set only for the length of a summarize call, by
// object identity. The cache holds a reference to each entry, so no other
// object can take a cached entry's address while the cache lives (a form
// whose `entries` gives new objects on every read still gets their own keys).
struct KeyCache {
    // Maps an entry's address to a pair of an owning reference and its key; the owning reference
    // is what keeps the address from being reused by another object while the cache lives.
    std::unordered_map<PyObject*, std::pair<py::object, std::string>> keys;
};
// Per thread, as Python code called meanwhile may let another thread summarize.
// A plain pointer, so no destructor to register; and this module's thread-local
// block is given to a thread by pybind11's dispatcher as any call of the module
// enters, before the call uses any memory (core/gil.hpp, take_thread_state).
thread_local KeyCache* g_key_cache = nullptr;

// Members initialise in declaration order, so `saved` captures the outer pointer before the
// constructor body installs this cache; the destructor restores it, including when an exception
// leaves summarize, and a nested summarize gets its own cache.
struct KeyCacheScope {
    KeyCache cache;
    KeyCache* saved = g_key_cache;
    KeyCacheScope() { g_key_cache = &cache; }
    ~KeyCacheScope() { g_key_cache = saved; }
};

// Declared ahead because entry_key and cached_key use them before their definitions.
static std::string compute_key(py::handle entry);
const std::string& cached_key(py::handle entry, std::string& scratch);

// The key is returned as a copy, so the reference into the cache or into `scratch` never leaves
// this function.
std::string entry_key(py::handle entry) {
    std::string scratch;
    return cached_key(entry, scratch);
}

// The returned reference points either into the cache, where unordered_map elements keep their
// address across later inserts, or into `scratch`, which the next call with the same scratch
// overwrites.
const std::string& cached_key(py::handle entry, std::string& scratch) {
    if (!g_key_cache) {
        scratch = compute_key(entry);
        return scratch;
    }
    auto it = g_key_cache->keys.find(entry.ptr());
    // A cache hit makes no Python calls at all.
    if (it != g_key_cache->keys.end()) return it->second.second;
    std::string key = compute_key(entry);
    return g_key_cache->keys
        .emplace(entry.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(entry), std::move(key)))
        .first->second.second;
}

static std::string compute_key(py::handle entry) {
    py::object path = steal_checked(PySequence_Fast(get_field(entry, state().s_path).ptr(), "path must be a sequence"));
    std::string out;
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(path.ptr()); i < n; ++i) {
        // Labels are joined with "›" and no spaces; for the path ["사채의 종류", "회차"] the key is
        // "사채의종류›회차", so an include word can match across two labels.
        if (i) out += "›";
        out += norm(text_arg(PySequence_Fast_GET_ITEM(path.ptr(), i)));
    }
    return out;
}

// The display form of the path, unlike the key: labels stay unnormalised, falsy labels (empty or
// None) are skipped, and the separator has spaces around it.
std::string entry_label(py::handle entry) {
    std::string out;
    for (py::handle p : py::iter(get_field(entry, state().s_path))) {
        if (!truthy(p)) continue;
        if (!out.empty()) out += " › ";
        out += to_utf8(p);
    }
    return out;
}

// Matching is by substring: every include word must appear and no exclude word may; an empty
// include list matches every key that no exclude word hits.
bool key_matches(const std::string& key, const std::vector<std::string>& include,
                 const std::vector<std::string>& exclude) {
    for (const auto& w : include)
        if (key.find(w) == std::string::npos) return false;
    for (const auto& w : exclude)
        if (key.find(w) != std::string::npos) return false;
    return true;
}

// Returns the first matching entry in iteration order as a new reference, or None when nothing
// matches.
py::object find_entry(py::handle entries, const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude) {
    // Each key only needs to outlive its own key_matches test, so one scratch string serves the
    // whole loop.
    std::string scratch;
    for (py::handle e : py::iter(entries)) {
        if (key_matches(cached_key(e, scratch), include, exclude)) return py::reinterpret_borrow<py::object>(e);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Grid rows

std::vector<size_t> unique_positions(const std::vector<CellRef>& row) {
    // Keeps the first position of each distinct cell key; a key repeated anywhere later in the
    // row, whether next to itself or not, is skipped.
    std::vector<size_t> out;
    // A linear search over `few` serves small rows; once a 33rd distinct key arrives, all 33 move
    // into `many`, which is then non-empty and receives every later key through the hash set.
    std::vector<long long> few;  // keys seen, while they are few
    std::unordered_set<long long> many;
    for (size_t i = 0; i < row.size(); ++i) {
        long long key = row[i].key;
        // Compared with the position just before, not the last kept one, so a spanned cell costs
        // no set lookup.
        if (i > 0 && row[i - 1].key == key) continue;  // a column span
        if (many.empty()) {
            if (std::find(few.begin(), few.end(), key) != few.end()) continue;
            few.push_back(key);
            if (few.size() > 32) many.insert(few.begin(), few.end());
        } else if (!many.insert(key).second) {
            continue;
        }
        out.push_back(i);
    }
    return out;
}

// Joins the texts of the entry's value positions with single spaces, in the order recorded.
std::string entry_value(const std::vector<CellRef>& row, const RawEntry& e) {
    std::string out;
    for (uint32_t i : e.values) {
        if (!out.empty()) out.push_back(' ');
        out.append(row[i].text);
    }
    return out;
}

// Labels form a stack; a run of value cells closes an entry with the labels seen so far, then the
// last label is popped so the next label becomes its sibling under the same headings. Trace: [L
// 종류, L 보통주, V 100, L 우선주, V 50] gives ([종류, 보통주], "100") and ([종류, 우선주], "50").
void row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out) {
    std::vector<uint32_t> labels, values;
    bool pending = false;
    for (size_t i : unique_positions(row)) {
        const CellRef& c = row[i];
        if (c.is_value) {
            // An empty value cell is not recorded but still marks an entry as pending, so a label
            // followed only by empty values still yields an entry with an empty value.
            if (!c.text.empty()) values.push_back(static_cast<uint32_t>(i));
            pending = true;
            continue;
        }
        if (pending) {
            out.push_back({labels, values});
            values.clear();
            pending = false;
            // The guard avoids popping an empty stack when value cells come before any label.
            if (!labels.empty()) labels.pop_back();
        }
        if (!c.text.empty()) labels.push_back(static_cast<uint32_t>(i));
    }
    // Values at the end of the row close the last entry.
    if (pending) out.push_back({labels, values});
}

// Ignores is_value: the last non-empty unique text becomes the value and the others its path, so
// ["A", "B", "C"] gives ([A, B], "C"); a row with fewer than two texts gives nothing.
void fallback_row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out) {
    std::vector<uint32_t> texts;
    for (size_t i : unique_positions(row))
        if (!row[i].text.empty()) texts.push_back(static_cast<uint32_t>(i));
    if (texts.size() < 2) return;
    RawEntry e;
    e.values.push_back(texts.back());
    texts.pop_back();
    e.path = std::move(texts);
    out.push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// Tables of changes

static constexpr std::pair<char32_t, char32_t> BRACKETS[] = {
    {U'(', U')'}, {U'[', U']'}, {U'<', U'>'}, {U'【', U'】'}, {U'〔', U'〕'}, {U'「', U'」'},
    {U'『', U'』'}, {U'《', U'》'}, {U'〈', U'〉'}, {U'（', U'）'}, {U'［', U'］'}, {U'＜', U'＞'},
    {U'«', U'»'}};

// Returns 0 for a character that is not an opener listed in BRACKETS.
char32_t closing_bracket(char32_t open) {
    for (auto [o, c] : BRACKETS)
        if (o == open) return c;
    return 0;
}

// Openers and closers both count, so heading_words removes either side.
bool is_bracket(char32_t ch) {
    for (auto [o, c] : BRACKETS)
        if (ch == o || ch == c) return true;
    return false;
}

// A heading as its words: white space and brackets removed ("[정 정 전]" is "정정전").
std::string heading_words(std::string_view s) { return without_space(s, is_bracket); }
// Removes white space only and keeps every other character.
std::string squeezed(std::string_view s) { return without_space(s, [](char32_t) { return false; }); }

long long as_key(py::handle h) {
    long long v = PyLong_AsLongLong(h.ptr());
    // PyLong_AsLongLong signals failure as -1 with an error set; a -1 without an error is a real
    // key of -1.
    if (v == -1 && PyErr_Occurred()) throw_py();
    return v;
}

// The slots are kept so a caller can hand back the original _Slot objects by position; `store` is
// reserved to its final size before any push, so it never reallocates while `cells` is built from
// its elements.
static void read_row(py::handle row, PyRow& out) {
    auto& st = state();
    for (py::handle s : py::iter(row)) out.slots.push_back(py::reinterpret_borrow<py::object>(s));
    out.store.reserve(out.slots.size());
    out.cells.reserve(out.slots.size());
    for (const auto& s : out.slots) {
        out.store.push_back(text_arg(get_field(s, st.s_text)));
        out.cells.push_back({as_key(get_field(s, st.s_key)), out.store.back(),
                             truthy(get_field(s, st.s_is_value))});
    }
}

// Each Entry is made by bare_record and filled with init_field: its path holds the label texts,
// its value the joined value texts, and its table the given index.
static py::list make_entries(const std::vector<CellRef>& row, const std::vector<RawEntry>& raw,
                             py::handle table_index) {
    auto& st = state();
    py::list out;
    for (const auto& r : raw) {
        py::list path;
        for (auto p : r.path) path.append(S(row[p].text));
        py::object e = bare_record(st.Entry);
        init_field(e, st.s_path, path);
        init_field(e, st.s_value, S(entry_value(row, r)));
        init_field(e, st.s_table, table_index);
        out.append(e);
    }
    return out;
}

// The Entry records that one reading of a grid row of _Slot records gives.
static py::list entries_of_row(py::handle row, py::handle table_index,
                               void (*read)(const std::vector<CellRef>&, std::vector<RawEntry>&)) {
    // `r` must outlive make_entries, since each RawEntry holds positions into r.cells.
    PyRow r;
    read_row(row, r);
    std::vector<RawEntry> raw;
    read(r.cells, raw);
    return make_entries(r.cells, raw, table_index);
}

// ---------------------------------------------------------------------------
// Header analysis and table lookups

struct Headers {
    // `rows` counts the leading rows with no value cell; `cols` keeps, per position, the
    // normalised header texts of those rows joined with "›".
    size_t rows = 0;
    std::vector<std::pair<size_t, std::string>> cols;  // insertion order
    std::unordered_map<size_t, size_t> at;             // position -> index in cols
    // Returns a pointer into `cols`, or nullptr for a position that no header row named.
    const std::string* get(size_t pos) const {
        auto it = at.find(pos);
        return it == at.end() ? nullptr : &cols[it->second].second;
    }
};

// Reads every row at once; _header_columns uses this, while the matrix lookups use LazyGrid.
void read_grid(py::handle t, std::vector<PyRow>& grid) {
    for (py::handle row : py::iter(get_field(t, state().s_grid))) {
        grid.emplace_back();
        read_row(row, grid.back());
    }
}

// A table's grid read row by row: the header rows first, the rest only when
// the table is chosen.
struct LazyGrid {
    py::object rows;
    Py_ssize_t total = 0;
    std::vector<PyRow> grid;
    explicit LazyGrid(py::handle t)
        : rows(steal_checked(PySequence_Fast(get_field(t, state().s_grid).ptr(), "grid must be a sequence"))),
          total(PySequence_Fast_GET_SIZE(rows.ptr())) {}
    // Reads the row at index grid.size(), so rows are read in order and each only once; false when
    // all `total` rows are read.
    bool read_next() {
        if (static_cast<Py_ssize_t>(grid.size()) >= total) return false;
        py::object row = py::reinterpret_borrow<py::object>(
            PySequence_Fast_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(grid.size())));
        grid.emplace_back();
        read_row(row, grid.back());
        return true;
    }
    // Stops after reading the first row that holds a value cell, so `grid` also holds that first
    // data row; a table with no value cells is read whole.
    void read_headers() {
        while (read_next()) {
            bool value = false;
            for (const auto& c : grid.back().cells) value = value || c.is_value;
            if (value) break;
        }
    }
    // Continues from wherever read_headers stopped.
    void read_all() {
        while (read_next()) {
        }
    }
};

static Headers header_columns(const std::vector<PyRow>& grid) {
    Headers h;
    size_t n = 0;
    for (; n < grid.size(); ++n) {
        bool has_value = false;
        for (const auto& c : grid[n].cells) has_value = has_value || c.is_value;
        if (has_value) break;
    }
    h.rows = n;
    for (size_t r = 0; r < n; ++r) {
        const auto& cells = grid[r].cells;
        for (size_t pos = 0; pos < cells.size(); ++pos) {
            if (cells[pos].text.empty()) continue;
            std::string nt = norm(cells[pos].text);
            auto it = h.at.find(pos);
            if (it == h.at.end()) {
                // A first text that normalises to nothing, such as asterisks alone, does not open
                // a column.
                if (nt.empty()) continue;
                h.at[pos] = h.cols.size();
                h.cols.emplace_back(pos, nt);
                continue;
            }
            std::string& cur = h.cols[it->second].second;
            // A text already contained is not appended again: header rows ["구분", "금액"] and ["구분",
            // "원화"] give "구분" at position 0 and "금액›원화" at position 1; being a substring test,
            // "금액" would also be skipped under "발행금액".
            if (cur.find(nt) != std::string::npos) continue;
            cur += "›";
            cur += nt;
        }
    }
    return h;
}

// The first value cell of table `t` that the words find (matrix_value), with
// its column's header.
struct MatrixHit {
    // `table` stays -1 until matrix_hits sets it from the table's index.
    std::string value, header;
    long long table = -1;
};

static std::optional<MatrixHit> matrix_in_table(py::handle t, const std::string& table_has, const std::string& row_has,
                                                const std::string& col_has) {
    LazyGrid lazy(t);
    lazy.read_headers();
    Headers h = header_columns(lazy.grid);
    bool table_ok = false;
    // The table is chosen only when some header column holds `table_has`; a table with no header
    // columns is never chosen, while an empty `table_has` accepts any table that has one.
    for (const auto& [pos, text] : h.cols) table_ok = table_ok || text.find(table_has) != std::string::npos;
    if (!table_ok) return std::nullopt;
    // The remaining rows are read only for a chosen table.
    lazy.read_all();
    const std::vector<PyRow>& grid = lazy.grid;
    // Data rows start at h.rows, which is the first value row that read_headers already read.
    for (size_t r = h.rows; r < grid.size(); ++r) {
        const auto& cells = grid[r].cells;
        std::string label;
        bool first = true;
        // The row's label is built the way entry keys are: normalised label texts in unique order,
        // joined with "›".
        for (size_t i : unique_positions(cells)) {
            if (cells[i].is_value || cells[i].text.empty()) continue;
            if (!first) label += "›";
            first = false;
            label += norm(cells[i].text);
        }
        if (label.find(row_has) == std::string::npos) continue;
        // A value cell spanning several positions is tried only at its first position, whose
        // header decides.
        std::unordered_set<long long> seen;
        for (size_t pos = 0; pos < cells.size(); ++pos) {
            if (!cells[pos].is_value || !seen.insert(cells[pos].key).second) continue;
            const std::string* hd = h.get(pos);
            std::string header = hd ? *hd : std::string();
            // A position with no header has the header "", which only an empty `col_has` matches;
            // rows are tried in order, then positions left to right.
            if (header.find(col_has) != std::string::npos) return MatrixHit{std::string(cells[pos].text), header, -1};
        }
    }
    return std::nullopt;
}

// The hit of each table that has one, in table order; the first only unless `all`.
static std::vector<MatrixHit> matrix_hits(py::handle form, const std::string& table_has, const std::string& row_has,
                                          const std::string& col_has, bool all) {
    auto& st = state();
    std::vector<MatrixHit> out;
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        // Tables marked as having no values are skipped before any of their rows are read.
        if (!truthy(get_field(t, st.s_has_values))) continue;
        std::optional<MatrixHit> hit = matrix_in_table(t, table_has, row_has, col_has);
        if (!hit) continue;
        hit->table = as_key(get_field(t, st.s_index));
        out.push_back(std::move(*hit));
        // Without `all`, the search stops at the first table with a hit.
        if (!all) break;
    }
    return out;
}

static std::optional<MatrixHit> matrix_hit(py::handle form, const std::string& table_has, const std::string& row_has,
                                           const std::string& col_has) {
    std::vector<MatrixHit> hits = matrix_hits(form, table_has, row_has, col_has, false);
    if (hits.empty()) return std::nullopt;
    return std::move(hits[0]);
}

std::vector<std::pair<long long, std::string>> matrix_cells(py::handle form, const std::string& table_has,
                                                            const std::string& row_has, const std::string& col_has) {
    std::vector<std::pair<long long, std::string>> out;
    // Each table's first hit, as its index with the value, in table order.
    for (MatrixHit& h : matrix_hits(form, table_has, row_has, col_has, true)) out.emplace_back(h.table, std::move(h.value));
    return out;
}

static py::object matrix_value(py::handle form, const std::string& table_has, const std::string& row_has,
                               const std::string& col_has) {
    std::optional<MatrixHit> hit = matrix_hit(form, table_has, row_has, col_has);
    if (!hit) return py::none();
    // A Python tuple (value, header), or None when no table has a hit.
    return py::make_tuple(S(hit->value), S(hit->header));
}

// The column of table `t` whose header holds `col_has` (matrix_column): its
// (name, companion) pairs and the companion's header; none when the table has
// no such column.
static std::optional<py::tuple> column_in_table(py::handle t, const std::string& col_has, const std::string& also) {
    LazyGrid lazy(t);
    lazy.read_headers();
    Headers h = header_columns(lazy.grid);
    // `main` and `comp` point into h.cols, which is not changed afterwards; `comp` may be the same
    // column as `main` when `also` occurs in its header too.
    const std::pair<size_t, std::string>* main = nullptr;
    for (const auto& c : h.cols)
        if (c.second.find(col_has) != std::string::npos) { main = &c; break; }
    if (!main) return std::nullopt;
    lazy.read_all();
    const std::vector<PyRow>& grid = lazy.grid;
    const std::pair<size_t, std::string>* comp = nullptr;
    if (!also.empty())
        for (const auto& c : h.cols)
            if (c.second.find(also) != std::string::npos) { comp = &c; break; }
    py::list rows;
    for (size_t r = h.rows; r < grid.size(); ++r) {
        const auto& row = grid[r];
        // Rows too short to reach the column, or holding a label cell there, are skipped, as are
        // names that are empty or a lone "-".
        if (main->first >= row.cells.size() || !row.cells[main->first].is_value) continue;
        std::string_view txt = row.cells[main->first].text;
        if (txt.empty() || txt == "-") continue;
        py::object other = py::none();
        // The companion is taken only when the row has a value cell at that position; otherwise
        // the pair's second item is None.
        if (comp && comp->first < row.cells.size() && row.cells[comp->first].is_value)
            other = S(row.cells[comp->first].text);
        rows.append(py::make_tuple(S(txt), other));
    }
    // Also returns the companion column's header, or "" when there is no companion.
    return py::make_tuple(rows, comp ? S(comp->second) : S(""));
}

static py::tuple matrix_column(py::handle form, const std::string& col_has, py::handle also_col) {
    auto& st = state();
    std::string also = also_col.is_none() ? std::string() : to_utf8(also_col);
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        if (!truthy(get_field(t, st.s_has_values))) continue;
        // The first table whose headers hold the column decides, even when none of its rows gives
        // a name.
        if (std::optional<py::tuple> found = column_in_table(t, col_has, also)) return *found;
    }
    return py::make_tuple(py::list(), S(""));
}

std::vector<std::pair<long long, std::vector<std::string>>> column_names(py::handle form, const std::string& col_has) {
    auto& st = state();
    std::vector<std::pair<long long, std::vector<std::string>>> out;
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        if (!truthy(get_field(t, st.s_has_values))) continue;
        std::optional<py::tuple> found = column_in_table(t, col_has, "");
        if (!found) continue;
        std::vector<std::string> names;
        // Each name is the first item of a pair, with its white space collapsed.
        for (py::handle pair : py::iter((*found)[0])) names.push_back(clean(to_utf8(seq_item(pair, 0))));
        // Unlike matrix_column, every table with the column contributes its own list.
        out.emplace_back(as_key(get_field(t, st.s_index)), std::move(names));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Report kinds

// A document name as the kinds are sought in it: no white space and, for the
// report kinds, no middle dots (U+00B7, U+318D).
static std::string drop_chars(std::string_view s, bool dots) {
    return without_space(s, [dots](char32_t c) { return dots && (c == 0x00B7 || c == 0x318D); });
}

static py::tuple classify(py::handle doc_name) {
    std::string name = drop_chars(text_arg(doc_name), true);
    // Rows are tried in their order and the first whose need words all appear and whose avoid
    // words all are absent decides, so that order settles overlapping kinds.
    for (const auto& row : state().kind_rows) {
        bool ok = true;
        for (const auto& w : row.need) ok = ok && name.find(w) != std::string::npos;
        for (const auto& w : row.avoid) ok = ok && name.find(w) == std::string::npos;
        if (ok) return py::make_tuple(row.label, row.fields);
    }
    // No kind gives ("", empty tuple), and summarize then treats the name as having no fixed
    // fields.
    return py::make_tuple(S(""), state().empty_tuple);
}

static py::object dict_lookup(py::handle d, py::handle key, py::handle fallback) {
    // PyDict_GetItemWithError returns a borrowed reference; null with no error means the key is
    // absent, while null with an error (an unhashable key) is rethrown.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw_py();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(v);
}

static py::object long_kind(py::handle doc_name) {
    std::string name = drop_chars(text_arg(doc_name), false);
    // Middle dots are kept here; the first key found as a substring, in the table's order,
    // decides.
    for (const auto& [k, obj] : state().long_kinds)
        if (name.find(k) != std::string::npos) return obj;
    return py::none();
}

// ---------------------------------------------------------------------------
// Field resolution: what a field reads (read_field), then what it shows
// (show_field). A correction filing's summary checks what was read against its
// table of changes in between (_keyfiling_correction.cpp).

static py::object summary_row(py::handle name, py::handle value, py::handle source, bool found) {
    // Builds a SummaryRow with `found` as a Python bool.
    return state().SummaryRow(name, value, source, py::bool_(found));
}

// A row whose source (an entry's labels, a column's header, a row of the
// table of changes) is cut as a value is.
static py::object summary_row(py::handle name, py::handle value, const std::string& source, bool found) {
    return summary_row(name, value, S(cut_long(source)), found);
}

static py::object missing_row(py::handle name) {
    // A not-found row: the MISSING text as value, an empty source and found False; missing_names
    // collects exactly such rows.
    return summary_row(name, state().missing, S(""), false);
}

static std::string kind_text(py::handle k) {
    // A non-text kind gives "", which matches no kind name, so the field is read and shown as a
    // plain value.
    return PyUnicode_Check(k.ptr()) ? to_utf8(k) : std::string();
}

static bool blank_text(std::string_view value) {
    // Empty, white space alone, or a lone "-" after collapsing count as blank.
    std::string v = clean(value);
    return v.empty() || v == "-";
}

Words item_words(py::handle entry) {
    Words out;
    for (py::handle p : py::iter(get_field(entry, state().s_path))) {
        if (!truthy(p)) continue;
        // Each label loses its units and is then normalised; labels that end up empty are dropped.
        std::string w = norm(strip_units(to_utf8(p)));
        if (!w.empty()) out.push_back(std::move(w));
    }
    return out;
}

bool names_item(const Words& named, const Words& labels) {
    // The last words must be equal, and each earlier named word must appear among the labels
    // before the last, in order. Trace: named [A, C] with labels [A, B, C] gives true; named [B,
    // C] with labels [A, C] finds no B before C and gives false.
    if (named.empty() || labels.empty() || named.back() != labels.back()) return false;
    size_t j = 0;
    for (size_t i = 0; i + 1 < named.size(); ++i) {
        while (j + 1 < labels.size() && labels[j] != named[i]) ++j;
        if (j + 1 >= labels.size()) return false;
        ++j;
    }
    return true;
}

// The first entry of `list` with the words, else with each set of `alts` (a
// sequence of word sets, or None) in turn.
static py::object find_words(py::handle list, const Words& include, const Words& exclude, py::handle alts) {
    py::object found = find_entry(list, include, exclude);
    if (alts.is_none()) return found;
    // Alternative sets are tried only while nothing is found, and each keeps the same exclude
    // words.
    for (py::handle set : py::iter(alts)) {
        if (!found.is_none()) break;
        found = find_entry(list, words_arg(set), exclude);
    }
    return found;
}

static Part entry_part(py::handle e, From from) {
    auto& st = state();
    Part p;
    // The part holds its own reference to the entry; value, unit, display label and table index
    // are copied out of it here.
    p.entry = py::reinterpret_borrow<py::object>(e);
    p.value = text_arg(get_field(e, st.s_value));
    p.unit = path_unit(e);
    p.label = entry_label(e);
    p.table = as_key(get_field(e, st.s_table));
    p.from = from;
    return p;
}

// In a correction filing: the first entry of `list` with the words (else with
// each set of `alts` in turn) whose value is one value, passing over a row that
// gives the item several values (several_values: a table of the form headed
// before and after a change); when the words find such rows only, the first of
// them, as find_words would.
static py::object find_one_value(py::handle list, const Words& include, const Words& exclude, py::handle alts) {
    auto& st = state();
    std::string scratch;
    auto first = [&](const Words& words) {
        py::object two = py::none();
        // Entries rejected by several_values are passed over, and the first of them is kept in
        // `two`, to be returned only when no other entry matches.
        for (py::handle e : py::iter(list)) {
            if (!key_matches(cached_key(e, scratch), words, exclude)) continue;
            if (!several_values(text_arg(get_field(e, st.s_value)))) return py::reinterpret_borrow<py::object>(e);
            if (two.is_none()) two = py::reinterpret_borrow<py::object>(e);
        }
        return two;
    };
    py::object found = first(include);
    if (alts.is_none()) return found;
    for (py::handle set : py::iter(alts)) {
        if (!found.is_none()) break;
        found = first(words_arg(set));
    }
    return found;
}

// The entry of an item in the form, else (an item the form lacks) in the
// withdrawn copies.
static std::optional<Part> find_part(py::handle form, const ReadFrom& from, const Words& include,
                                     const Words& exclude, py::handle alts) {
    auto& st = state();
    // A correction filing's rows that give an item two values are passed over.
    auto find = [&](py::handle in) {
        py::object list = get_field(in, st.s_entries);
        return from.correction ? find_one_value(list, include, exclude, alts)
                               : find_words(list, include, exclude, alts);
    };
    py::object e = find(form);
    if (!e.is_none()) return entry_part(e, From::FORM);
    // A plain filing carries None as `aside`, so only the form is searched.
    if (from.aside.is_none()) return std::nullopt;
    e = find(from.aside);
    if (!e.is_none()) return entry_part(e, From::ASIDE);
    return std::nullopt;
}

static void read_matrix(py::handle form, const ReadFrom& from, FieldRead& r) {
    // The spec's `matrix` is a triple of table, row and column words.
    py::object mx = get_field(r.spec, state().s_matrix);
    std::string table_word = to_utf8(seq_item(mx, 0)), row_word = to_utf8(seq_item(mx, 1)),
                col_word = to_utf8(seq_item(mx, 2));
    From where = From::FORM;
    std::optional<MatrixHit> hit = matrix_hit(form, table_word, row_word, col_word);
    // The comma operator sets `where` only when the withdrawn copies are searched.
    if (!hit && !from.aside.is_none()) hit = matrix_hit(from.aside, table_word, row_word, col_word), where = From::ASIDE;
    if (!hit) {
        // An empty part stands for not found; show_field turns it into a missing row or drops an
        // optional field.
        r.parts.emplace_back();
        return;
    }
    Part p;
    p.entry = py::none();
    p.value = hit->value;
    p.unit = unit_of(hit->header);
    size_t cut = hit->header.rfind("›");
    // "›" is several bytes in UTF-8, hence its size() in the offset; a header "금액›원화" gives the
    // column name "원화", while the unit is read from the whole header.
    std::string col = cut == std::string::npos ? hit->header : hit->header.substr(cut + std::string("›").size());
    p.label = row_word + " 행 · " + col + " 열";
    p.table = hit->table;
    p.from = where;
    r.parts.push_back(std::move(p));
}

static void read_parties(py::handle form, const ReadFrom& from, FieldRead& r) {
    // The spec's `parties` is a pair: the column word and a companion word or None.
    py::object pt = get_field(r.spec, state().s_parties);
    std::string col_word = to_utf8(seq_item(pt, 0));
    py::object also = seq_item(pt, 1);
    py::tuple res = matrix_column(form, col_word, also);
    // The withdrawn copies are tried only when the form's column gave no rows.
    if (py::len(res[0]) == 0 && !from.aside.is_none()) {
        res = matrix_column(from.aside, col_word, also);
        r.names_from = From::ASIDE;
    }
    r.names = res[0];
    r.other_header = to_utf8(res[1]);
    r.source = col_word + " 열";
}

static void read_group(py::handle form, const ReadFrom& from, FieldRead& r) {
    auto& st = state();
    Words include = words_arg(get_field(r.spec, st.s_include));
    std::string scratch;
    // In a correction filing an item is listed once, as the first copy left to read gives it.
    std::unordered_set<std::string> listed;
    auto collect = [&](py::handle list, From where) {
        for (py::handle e : py::iter(list)) {
            const std::string& key = cached_key(e, scratch);
            // Only entries whose path has at least two labels are listed, since show_group names
            // each item by its last label.
            if (!key_matches(key, include, {}) || seq_len(get_field(e, st.s_path)) < 2) continue;
            // The withdrawn copies are read only when the form gave nothing, so this check only
            // drops repeated keys within one list.
            if (from.correction && !listed.insert(key).second) continue;
            r.parts.emplace_back(entry_part(e, where));
        }
    };
    collect(get_field(form, st.s_entries), From::FORM);
    if (r.parts.empty() && !from.aside.is_none()) collect(get_field(from.aside, st.s_entries), From::ASIDE);
    // The row's source is the first label of the first listed entry's path.
    if (!r.parts.empty()) r.source = to_utf8(seq_item(get_field(r.parts[0]->entry, st.s_path), 0));
}

FieldRead read_field(py::handle form, py::handle f, const ReadFrom& from) {
    auto& st = state();
    FieldRead r;
    r.spec = py::reinterpret_borrow<py::object>(f);
    r.name = get_field(f, st.s_name);
    r.kind = kind_text(get_field(f, st.s_kind));
    r.names = py::none();
    // Matrix and parties return before anything else is read; a refix field never reads `optional`
    // and searches without alternatives.
    if (r.kind == "matrix") {
        read_matrix(form, from, r);
        return r;
    }
    if (r.kind == "parties") {
        r.optional = truthy(get_field(f, st.s_optional));
        read_parties(form, from, r);
        return r;
    }
    if (r.kind != "refix") r.optional = truthy(get_field(f, st.s_optional));
    if (r.kind == "group") {
        read_group(form, from, r);
        return r;
    }
    Words include = words_arg(get_field(f, st.s_include)), exclude = words_arg(get_field(f, st.s_exclude));
    py::object alts = r.kind == "refix" ? py::object(py::none()) : get_field(f, st.s_alts);
    r.parts.push_back(find_part(form, from, include, exclude, alts));
    // A period's end is searched only when its start was found, with the spec's `end` words, the
    // same exclude words and no alternatives.
    if (r.kind == "period" && r.parts[0])
        r.parts.push_back(find_part(form, from, words_arg(get_field(f, st.s_end)), exclude, py::none()));
    return r;
}

std::string with_unit_text(std::string_view value, const std::string& unit) {
    // The same rules as with_unit, with the unit given instead of read from an entry's labels.
    std::string v = shorten(value);
    if (v.empty()) return BLANK_MARK;
    if (v == "-") return "-";
    if (unit.empty() || !takes_unit(v)) return v;
    return v + " (" + unit + ")";
}

// A part as a row shows it: with the unit its labels name, or as a row of the
// table of changes gave it.
static std::string part_text(const Part& p) { return p.shown ? *p.shown : with_unit_text(p.value, p.unit); }

static py::object show_parties(const FieldRead& r) {
    py::list names = r.names.cast<py::list>();
    // `names` holds the (name, companion) pairs from matrix_column.
    if (names.empty()) return r.optional ? py::none() : missing_row(r.name);
    std::string unit = unit_of(r.other_header);
    std::vector<std::string> shown;
    size_t total = names.size();
    // At most five names are shown, matching the published _PARTY_MAX_NAMES, and each is cut to 40
    // code points with "…", matching _PARTY_NAME_MAX_CHARS.
    for (size_t i = 0; i < total && i < 5; ++i) {
        py::tuple pair = names[i].cast<py::tuple>();
        std::string nm = clean(to_utf8(pair[0]));
        if (text::cp_len(nm) > 40) nm = std::string(text::rstrip(text::head(nm, 40))) + "…";
        py::object amount = pair[1];
        if (!amount.is_none()) {
            std::string a = to_utf8(amount);
            if (!a.empty() && a != "-") {
                nm += " " + a;
                // The companion amount gets the companion column's unit only when it takes one, as
                // with_unit decides for values.
                if (!unit.empty() && takes_unit(clean(a))) nm += " (" + unit + ")";
            }
        }
        shown.push_back(std::move(nm));
    }
    std::string value = text::join(shown, "; ");
    // With eight names the value lists five and ends with " 외 3곳", and the title reports all
    // eight.
    if (total > 5) value += " 외 " + std::to_string(total - 5) + "곳";
    std::string title = to_utf8(r.name) + "(" + std::to_string(total) + "곳)";
    return summary_row(S(title), S(value), r.source, true);
}

// A group's items, each by its last label with its value; the whole cut as a
// cell is (shorten).
static py::object show_group(const FieldRead& r) {
    // An optional group with no items gives no row at all.
    if (r.parts.empty()) return r.optional ? py::none() : missing_row(r.name);
    std::vector<std::string> parts;
    for (const std::optional<Part>& m : r.parts) {
        // Blank or dash values are left out, and when every item is left out the row says so
        // instead of being empty.
        if (blank_text(m->value)) continue;
        py::object path = get_field(m->entry, state().s_path);
        std::string last = text_arg(seq_item(path, seq_len(path) - 1));
        // The item's last label, without its unit, precedes its shown value.
        parts.push_back(strip_units(last) + " " + part_text(*m));
    }
    if (parts.empty()) return summary_row(r.name, S("모든 항목이 '-'"), r.source, true);
    return summary_row(r.name, S(shorten(text::join(parts, "; "))), r.source, true);
}

static py::object show_period(const FieldRead& r) {
    // Always present: show_field checks the start part before choosing this path.
    const Part& start = *r.parts[0];
    std::string start_v = shorten(start.value);
    if (start_v.empty()) start_v = BLANK_MARK;
    // When the end was not read or not found, the end shows as MISSING.
    std::string end_v = MISSING;
    if (r.parts.size() > 1 && r.parts[1]) {
        end_v = shorten(r.parts[1]->value);
        if (end_v.empty()) end_v = BLANK_MARK;
    }
    // Two dashes collapse into one "-"; otherwise the row reads start, " ~ ", end.
    if (start_v == "-" && end_v == "-") return summary_row(r.name, S("-"), start.label, true);
    return summary_row(r.name, S(start_v + " ~ " + end_v), start.label, true);
}

py::object show_field(py::handle form, const FieldRead& r) {
    // Parties and group come first because they may have no part at index 0.
    if (r.kind == "parties") return show_parties(r);
    if (r.kind == "group") return show_group(r);
    const std::optional<Part>& p = r.parts[0];
    if (r.kind == "refix") {
        std::optional<FloorCell> cell;
        if (p) cell = FloorCell{clean(p->value), part_text(*p)};
        // A refix field always goes to refix_row, with no cell when its entry was not found.
        return refix_row(form, r.spec, cell);
    }
    if (!p) return r.optional ? py::none() : missing_row(r.name);
    // A matrix hit is shown even when blank, before the optional blank test.
    if (r.kind == "matrix") return summary_row(r.name, S(part_text(*p)), p->label, true);
    if (r.optional && blank_text(p->value)) return py::none();
    if (r.kind == "option") return summary_row(r.name, S(option_summary(p->value)), p->label, true);
    if (r.kind == "period") return show_period(r);
    return summary_row(r.name, S(part_text(*p)), p->label, true);
}

// The default ReadFrom means no withdrawn copies and no correction.
static py::object resolve(py::handle form, py::handle f) { return show_field(form, read_field(form, f, {})); }

// ---------------------------------------------------------------------------
// Report summary

static bool is_decision_report(py::handle doc_name) {
    // White space is removed but middle dots are kept before the three name tests.
    std::string name = drop_chars(text_arg(doc_name), false);
    return text::contains(name, "주요사항보고서") || text::ends_with(name, "결정") ||
           text::ends_with(name, "결정)");
}

static constexpr long GENERIC_MAX_ROWS = 30;

// The entries of the form's main table as the parts of one listing (kind
// "generic"), or none when no table has three.
static std::optional<FieldRead> read_generic(py::handle form) {
    auto& st = state();
    py::object entries = get_field(form, st.s_entries);
    std::map<long long, long> counts;
    for (py::handle e : py::iter(entries)) {
        if (!truthy(get_field(e, st.s_path))) continue;
        counts[as_key(get_field(e, st.s_table))] += 1;
    }
    if (counts.empty()) return std::nullopt;
    long long best = 0;
    // Starting at -1 lets the first table always become `best`; a best table with fewer than three
    // entries gives none.
    long best_n = -1;
    for (const auto& [t, n] : counts)
        if (n > best_n) { best = t; best_n = n; }  // ascending keys: ties keep the lowest
    if (best_n < 3) return std::nullopt;
    FieldRead r;
    r.kind = "generic";
    r.names = py::none();
    // Parts keep the order of `entries` and come only from the chosen table.
    for (py::handle e : py::iter(entries))
        if (truthy(get_field(e, st.s_path)) && as_key(get_field(e, st.s_table)) == best)
            r.parts.emplace_back(entry_part(e, From::FORM));
    return r;
}

static py::object show_generic(const FieldRead& r) {
    py::list rows;
    long blank = 0, listed = 0;
    for (const std::optional<Part>& p : r.parts) {
        // Blank rows are counted and never listed.
        if (blank_text(p->value)) { ++blank; continue; }
        // Only the first thirty non-blank rows are listed; with 35, truncated_rows is 5.
        if (++listed > GENERIC_MAX_ROWS) continue;
        // The same cut label serves as both the row's name and its source.
        py::str label = S(cut_long(entry_label(p->entry)));  // the row's name and source
        rows.append(summary_row(label, S(part_text(*p)), label, true));
    }
    long truncated = listed > GENERIC_MAX_ROWS ? listed - GENERIC_MAX_ROWS : 0;
    return state().Summary(S(""), rows, py::arg("generic") = true, py::arg("truncated_rows") = truncated,
                           py::arg("blank_rows") = blank);
}

static py::object generic(py::handle form) {
    std::optional<FieldRead> r = read_generic(form);
    return r ? show_generic(*r) : py::object(py::none());
}

// The fixed summary of a known kind, each field read, checked (a correction
// filing) and shown; none when no field is found.
static py::object fixed_summary(py::handle form, py::handle label, py::handle fields, Correction* c) {
    // Without a correction, `aside` is None and no field is checked against a table of changes.
    ReadFrom from{c ? py::handle(c->aside) : py::handle(Py_None), c != nullptr};
    py::list rows;
    bool any_found = false;
    for (py::handle f : py::iter(fields)) {
        FieldRead r = read_field(form, f, from);
        // The check runs between reading and showing, so what it changes on the read is what gets
        // shown.
        if (c) check_field(*c, r);
        py::object row = show_field(form, r);
        // Optional fields that were not found or are blank give None and no row.
        if (row.is_none()) continue;
        any_found = any_found || truthy(row.attr("found"));
        rows.append(row);
    }
    // When every field is missing the result is None, letting summarize fall back to the generic
    // listing.
    if (!any_found) return py::none();
    Line line = c ? decide_line(*c) : Line{};
    return state().Summary(label, rows, py::arg("generic") = false, py::arg("correction") = S(line.text),
                           py::arg("read_as_corrected") = line.read_as_corrected);
}

static py::object summarize(py::handle form) {
    auto& st = state();
    // The key cache covers the whole call, correction reading and both summary attempts included,
    // and is gone when summarize returns.
    KeyCacheScope keys;
    if (!truthy(get_field(form, st.s_entries))) return py::none();
    py::object doc_name = get_field(form, st.s_doc_name);
    py::tuple kind = classify(doc_name);
    py::object fields = kind[1];
    bool decision = is_decision_report(doc_name);
    // A name with no known kind and no decision wording gives no summary, before any correction
    // reading is done.
    if (seq_len(fields) == 0 && !decision) return py::none();
    // Steps 1 and 2 of a correction filing's reading: its tables of changes and its copies.
    std::optional<Correction> correction = read_correction(form);
    Correction* c = correction ? &*correction : nullptr;
    // For a correction filing the fields are read from its current form, with the withdrawn copies
    // as the second place to look.
    py::handle current = c ? py::handle(c->current) : form;
    if (seq_len(fields) > 0) {
        py::object s = fixed_summary(current, kind[0], fields, c);
        if (!s.is_none()) return s;
        // The checks made during the failed fixed attempt are forgotten before the generic reading
        // is checked.
        if (c) c->forget_checks();
    }
    // The generic listing is only for decision reports, so a known kind with no fields found
    // otherwise gives None.
    if (!decision) return py::none();
    std::optional<FieldRead> r = read_generic(current);
    if (!r) return py::none();
    if (c) check_field(*c, *r);
    py::object s = show_generic(*r);
    if (c) {
        Line line = decide_line(*c);
        // The generic Summary is built without correction data, which is set on it afterwards.
        s.attr("correction") = S(line.text);
        s.attr("read_as_corrected") = py::bool_(line.read_as_corrected);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Records

static py::object entry_key_prop(py::handle self) { return S(entry_key(self)); }
static py::object entry_label_prop(py::handle self) { return S(entry_label(self)); }

static void build_records(py::module_& m) {
    auto& st = state();
    py::object list = builtin("list");
    py::tuple empty;
    // The same empty tuple serves as the default of the F fields and as classify's empty field
    // list.
    st.empty_tuple = empty;
    st.missing = S(MISSING);
    // The tables, entries, set-aside and change fields are given a list or dict factory instead of
    // a default.
    st.ParsedForm = make_record(m, "ParsedForm",
                                {{"doc_name", S("")},
                                 {"company", S("")},
                                 {"corp_code", S("")},
                                 {"tables", py::object(), list},
                                 {"entries", py::object(), list},
                                 {"is_correction", py::bool_(false)},
                                 {"text", S("")},
                                 {"set_aside", py::object(), list},
                                 {"set_aside_text", py::object(), list},
                                 {"change_units", py::object(), builtin("dict")},
                                 {"change_rounds", py::object(), builtin("dict")}},
                                false);
    st.Slot = make_record(m, "_Slot", {{"key", {}}, {"text", {}}, {"is_value", {}}}, false);
    st.Table = make_record(m, "_Table", {{"index", {}}, {"grid", {}}, {"has_values", {}}}, false);
    st.Entry = make_record(m, "Entry", {{"path", {}}, {"value", {}}, {"table", {}}}, false);
    py::object property = builtin("property");
    // Installed as properties on the Entry type, so Python code reads `key` and `label` as
    // attributes.
    st.Entry.attr("key") = property(py::cpp_function(&entry_key_prop));
    st.Entry.attr("label") = property(py::cpp_function(&entry_label_prop));
    st.F = make_record(m, "F",
                       {{"name", {}},
                        {"include", empty},
                        {"exclude", empty},
                        {"alts", empty},
                        {"kind", S("value")},
                        {"end", empty},
                        {"optional", py::bool_(false)},
                        {"matrix", empty},
                        {"parties", empty}},
                       true,
                       "요약 한 줄. include 낱말이 모두 들어간 항목 이름을 찾는다(공백·번호 무시).");
    st.SummaryRow = make_record(m, "SummaryRow", {{"name", {}}, {"value", {}}, {"source", {}}, {"found", {}}}, false);
    st.Summary = make_record(m, "Summary",
                             {{"kind_label", {}},
                              {"rows", {}},
                              {"generic", {}},
                              {"truncated_rows", py::int_(0)},
                              {"blank_rows", py::int_(0)},
                              {"correction", S("")},
                              {"read_as_corrected", py::bool_(false)}},
                             false);
    for (auto [obj, name] : std::initializer_list<std::pair<py::object*, const char*>>{
             {&st.ParsedForm, "ParsedForm"}, {&st.Slot, "_Slot"}, {&st.Table, "_Table"},
             {&st.Entry, "Entry"}, {&st.F, "F"}, {&st.SummaryRow, "SummaryRow"}, {&st.Summary, "Summary"}})
        m.attr(name) = *obj;
    // Published so Python code can compare against the same text that missing rows carry.
    m.attr("MISSING") = st.missing;

    // Interned attribute names.
    for (auto [slot, name] : std::initializer_list<std::pair<py::object*, const char*>>{
             {&st.s_key, "key"}, {&st.s_text, "text"}, {&st.s_is_value, "is_value"}, {&st.s_path, "path"},
             {&st.s_value, "value"}, {&st.s_table, "table"}, {&st.s_index, "index"}, {&st.s_grid, "grid"},
             {&st.s_has_values, "has_values"}, {&st.s_doc_name, "doc_name"}, {&st.s_company, "company"},
             {&st.s_corp_code, "corp_code"}, {&st.s_tables, "tables"}, {&st.s_entries, "entries"},
             {&st.s_is_correction, "is_correction"}, {&st.s_set_aside, "set_aside"},
             {&st.s_set_aside_text, "set_aside_text"}, {&st.s_change_units, "change_units"}, {&st.s_change_rounds, "change_rounds"}, {&st.s_name, "name"}, {&st.s_include, "include"},
             {&st.s_exclude, "exclude"}, {&st.s_alts, "alts"}, {&st.s_kind, "kind"}, {&st.s_end, "end"},
             {&st.s_optional, "optional"}, {&st.s_matrix, "matrix"}, {&st.s_parties, "parties"}})
        *slot = steal_checked(PyUnicode_InternFromString(name));
}

}  // namespace velquin::keyfiling

using namespace velquin;
using namespace velquin::keyfiling;

PYBIND11_MODULE(_keyfiling, m) {
    m.doc() = "Material-matters report reading: form parsing, kinds, field resolution and summaries.";
    // The document-table module whose element helpers the form parsing shares.
    m.attr("_gridwell") = py::module_::import("velquin._gridwell");
    // The State must exist before the patterns and records are stored into it, and the patterns
    // before any normaliser runs.
    State& st = module_state.init([] { return State(); });
    st.text_patterns = re::twins(m, TEXT_PATTERNS);
    build_records(m);
    build_tables(m);

    // Both sets are published for the form parsing and are not read elsewhere in this code.
    py::frozenset value_tags(py::make_tuple(S("te"), S("tu")));
    py::frozenset label_tags(py::make_tuple(S("td"), S("th")));
    m.attr("_VALUE_TAGS") = value_tags;
    m.attr("_LABEL_TAGS") = label_tags;
    m.attr("_VALUE_MAX_CHARS") = py::int_(VALUE_MAX_CHARS);
    // These copies must be kept equal to CALL_WORDS and PUT_WORDS, which option_summary actually
    // uses.
    m.attr("_CALL_WORDS") = py::make_tuple(S("매도청구권"), S("call option"), S("콜옵션"), S("발행회사의 조기상환"));
    m.attr("_PUT_WORDS") = py::make_tuple(S("put option"), S("풋옵션"), S("사채권자의 조기상환"), S("조기상환청구권(put"));
    // These mirror the literal limits of five names and forty characters in show_parties.
    m.attr("_PARTY_MAX_NAMES") = 5;
    m.attr("_PARTY_NAME_MAX_CHARS") = 40;
    m.attr("_GENERIC_MAX_ROWS") = GENERIC_MAX_ROWS;

    m.def("_clean", [](py::handle text) { return S(clean(text_arg(text))); }, py::arg("text"));
    m.def("_norm", [](py::handle label) { return S(norm(text_arg(label))); }, py::arg("label"));
    m.def("_unit_of", [](py::handle label) { return S(unit_of(text_arg(label))); }, py::arg("label"));
    m.def("_short", [](py::handle value) { return S(shorten(text_arg(value))); }, py::arg("value"));
    m.def("_with_unit", [](py::handle entry) { return S(with_unit(entry)); }, py::arg("entry"));
    m.def("_option_summary", [](py::handle text) { return S(option_summary(text_arg(text))); }, py::arg("text"));

    m.def("_unique", [](py::handle row) {
        PyRow r;
        read_row(row, r);
        py::list out;
        // Returns the original _Slot objects kept by read_row, in unique order.
        for (size_t i : unique_positions(r.cells)) out.append(r.slots[i]);
        return out;
    }, py::arg("row"));
    m.def("_row_entries", [](py::handle row, py::handle table_index) {
        return entries_of_row(row, table_index, row_entries);
    }, py::arg("row"), py::arg("table_index"));
    m.def("_fallback_row_entries", [](py::handle row, py::handle table_index) {
        return entries_of_row(row, table_index, fallback_row_entries);
    }, py::arg("row"), py::arg("table_index"));

    m.def("find_entry", [](py::handle entries, py::handle include, py::handle exclude) {
        return find_entry(entries, words_arg(include), words_arg(exclude));
    }, py::arg("entries"), py::arg("include"), py::arg("exclude") = py::tuple());
    m.def("_header_columns", [](py::handle t) {
        std::vector<PyRow> grid;
        read_grid(t, grid);
        Headers h = header_columns(grid);
        py::dict cols;
        for (const auto& [pos, text] : h.cols) cols[py::int_(pos)] = S(text);
        return py::make_tuple(py::int_(h.rows), cols);
    }, py::arg("t"));
    m.def("matrix_value", [](py::handle form, py::handle table_has, py::handle row_has, py::handle col_has) {
        return matrix_value(form, to_utf8(table_has), to_utf8(row_has), to_utf8(col_has));
    }, py::arg("form"), py::kw_only(), py::arg("table_has"), py::arg("row_has"), py::arg("col_has"));
    m.def("matrix_column", [](py::handle form, py::handle col_has, py::handle also_col) {
        return matrix_column(form, to_utf8(col_has), also_col);
    }, py::arg("form"), py::kw_only(), py::arg("col_has"), py::arg("also_col") = py::none());

    m.def("classify", [](py::handle doc_name) { return classify(doc_name); }, py::arg("doc_name"));
    m.def("kind_keywords", [](py::handle kind_label) {
        auto& st = state();
        return dict_lookup(st.kind_keywords, kind_label, st.default_kind_keywords);
    }, py::arg("kind_label"));
    m.def("long_kind", [](py::handle doc_name) { return long_kind(doc_name); }, py::arg("doc_name"));
    m.def("long_kind_keywords", [](py::handle kind) {
        auto& st = state();
        // None as kind returns the default keywords without a dictionary lookup.
        if (kind.is_none()) return st.default_long_keywords;
        return dict_lookup(st.long_kind_keywords, kind, st.default_long_keywords);
    }, py::arg("kind"));

    m.def("_resolve", [](py::handle form, py::handle f) { return resolve(form, f); }, py::arg("form"), py::arg("f"));
    m.def("summarize", [](py::handle form) { return summarize(form); }, py::arg("form"));
    m.def("_generic", [](py::handle form) { return generic(form); }, py::arg("form"));
    m.def("is_decision_report", [](py::handle doc_name) { return is_decision_report(doc_name); }, py::arg("doc_name"));
    m.def("missing_names", [](py::handle summary) {
        py::list out;
        // Only rows with found False, as missing_row builds them, are named.
        for (py::handle r : py::iter(summary.attr("rows")))
            if (!truthy(r.attr("found"))) out.append(r.attr("name"));
        return out;
    }, py::arg("summary"));

    init_refix(m);
    init_form(m);
}
