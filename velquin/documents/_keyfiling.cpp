// Material-matters report reading: records, text normalisers, value display,
// entry and table lookups, report kinds, field resolution and the report
// summary. The field tables live in _keyfiling_fields.cpp, form parsing in
// _keyfiling_form.cpp, the refixing floor in _keyfiling_refix.cpp.
#include "velquin/documents/_keyfiling.hpp"

#include "velquin/core/state.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace velquin::keyfiling {

namespace {
ModuleState<State> module_state;
}  // namespace

State& state() { return module_state.get(); }

// ---------------------------------------------------------------------------
// Small interop helpers

std::string text_arg(py::handle h) {
    if (h.is_none()) return {};
    return to_utf8(h);
}

std::vector<std::string> words_arg(py::handle seq) {
    std::vector<std::string> out;
    if (seq.is_none()) return out;
    for (py::handle w : py::iter(seq)) out.push_back(to_utf8(w));
    return out;
}

static py::ssize_t seq_len(py::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw_py();
    return n;
}

static py::object seq_item(py::handle h, Py_ssize_t i) {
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
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::next_cp(s, i);
        if (text::is_space(c) || drop(c)) continue;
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
    std::string_view s = text::strip(label);
    if (auto m = text_pattern(NUMBERING).match(s)) s.remove_prefix(m->end());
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
    for (size_t pos = 0; auto m = unit.search(subject, pos);) {
        last = m->group(1);
        pos = m->end();
    }
    return std::string(text::strip(last));
}

std::string strip_units(std::string_view label) {
    return std::string(text::strip(text_pattern(UNIT).sub("", label)));
}

std::string shorten(std::string_view value) {
    std::string v = clean(value);
    if (text::cp_len(v) > VALUE_MAX_CHARS) {
        std::string cut(text::rstrip(text::head(v, VALUE_MAX_CHARS)));
        return cut + "… (원문 계속)";
    }
    return v;
}

// The end of a number as a form writes one, at byte `i` of `v`: an optional
// sign ("+", "-", U+2212 MINUS SIGN or "△", a negative amount), then decimal
// digits (str.isdecimal) with commas and points among and after them, the
// first a digit. npos when there is none.
static size_t number_at(std::string_view v, size_t i) {
    if (i < v.size()) {
        size_t j = i;
        char32_t c = text::next_cp(v, j);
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
    return digits ? i : std::string_view::npos;
}

// The end of a note mark at byte `i` of `v`: "*" (or "※") perhaps repeated and
// numbered ("*", "**", "*1"), or a note in brackets: 주, 註, * or ※ with
// numbers ("(주1)", "(주 1,2)", "[*2]"), or a number of one or two digits
// ("(1)"). npos when there is none.
static size_t note_at(std::string_view v, size_t i) {
    constexpr size_t none = std::string_view::npos;
    auto peek = [&](size_t at) {
        size_t k = at;
        return at < v.size() ? text::next_cp(v, k) : char32_t{0};
    };
    auto step = [&](size_t at) { return text::forward_cps(v, at, 1); };
    auto is_star = [](char32_t c) { return c == U'*' || c == 0xFF0A || c == 0x203B; };
    auto digits = [&](size_t at, bool lists) {  // past digits (and, in a list, "," "~" "-" and white space)
        while (at < v.size()) {
            char32_t c = peek(at);
            if (!text::is_decimal(c) && !(lists && (c == U',' || c == U'~' || c == U'-' || text::is_space(c)))) break;
            at = step(at);
        }
        return at;
    };
    char32_t c = peek(i);
    if (is_star(c)) {
        while (is_star(peek(i))) i = step(i);
        return digits(i, false);
    }
    if (c != U'(' && c != 0xFF08 && c != U'[' && c != 0xFF3B) return none;
    char32_t close = closing_bracket(c);
    size_t j = text::skip_space(v, step(i));
    char32_t mark = peek(j);
    if (mark == U'주' || mark == U'註') {  // numbered: "(주)" alone is a unit (shares)
        size_t k = text::skip_space(v, step(j));
        j = digits(k, true);
        if (j == k) return none;
    } else if (is_star(mark)) {
        while (is_star(peek(j))) j = step(j);
        j = digits(j, true);
    } else {
        size_t k = digits(j, false);
        if (k == j || text::cp_len(v.substr(j, k - j)) > 2) return none;
        j = text::skip_space(v, k);
    }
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
    if (!v.empty() && v.front() == '(') {
        end = number_at(v, 1);
        if (end != none) end = end < v.size() && v[end] == ')' ? end + 1 : none;
    }
    if (end == none) {
        end = number_at(v, 0);
        if (end == none) return false;
        size_t k = text::skip_space(v, end);
        if (k < v.size()) {
            size_t j = k;
            char32_t c = text::next_cp(v, j);
            if (c == U'~' || c == 0xFF5E || c == 0x223C || c == 0x301C) {
                size_t to = number_at(v, text::skip_space(v, j));
                if (to != none) end = to;
            }
        }
    }
    for (size_t i = text::skip_space(v, end); i < v.size(); i = text::skip_space(v, i)) {
        i = note_at(v, i);
        if (i == none) return false;
    }
    return true;
}

// The unit that the labels of an entry's path name: the last label's that
// names one, or the empty text.
static std::string path_unit(py::handle entry) {
    py::object path = steal_checked(PySequence_Fast(get_field(entry, state().s_path).ptr(), "path must be a sequence"));
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(path.ptr()); i-- > 0;) {
        std::string u = unit_of(text_arg(PySequence_Fast_GET_ITEM(path.ptr(), i)));
        if (!u.empty()) return u;
    }
    return {};
}

std::string with_unit(py::handle entry, py::handle unit_from) {
    std::string v = shorten(text_arg(get_field(entry, state().s_value)));
    if (v.empty()) return BLANK_MARK;
    if (v == "-") return "-";
    if (!takes_unit(v)) return v;
    std::string u = path_unit(entry);
    if (u.empty() && unit_from && !unit_from.is_none()) u = path_unit(unit_from);
    return u.empty() ? v : v + " (" + u + ")";
}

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
    for (auto w : CALL_WORDS) call = call || text::contains(low, w);
    for (auto w : PUT_WORDS) put = put || text::contains(low, w);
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
    std::unordered_map<PyObject*, std::pair<py::object, std::string>> keys;
};
// Per thread, as Python code called meanwhile may let another thread summarize.
// A plain pointer, so no destructor to register; and this module's thread-local
// block is given to a thread by pybind11's dispatcher as any call of the module
// enters, before the call uses any memory (core/gil.hpp, take_thread_state).
thread_local KeyCache* g_key_cache = nullptr;

struct KeyCacheScope {
    KeyCache cache;
    KeyCache* saved = g_key_cache;
    KeyCacheScope() { g_key_cache = &cache; }
    ~KeyCacheScope() { g_key_cache = saved; }
};

static std::string compute_key(py::handle entry);
const std::string& cached_key(py::handle entry, std::string& scratch);

std::string entry_key(py::handle entry) {
    std::string scratch;
    return cached_key(entry, scratch);
}

const std::string& cached_key(py::handle entry, std::string& scratch) {
    if (!g_key_cache) {
        scratch = compute_key(entry);
        return scratch;
    }
    auto it = g_key_cache->keys.find(entry.ptr());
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
        if (i) out += "›";
        out += norm(text_arg(PySequence_Fast_GET_ITEM(path.ptr(), i)));
    }
    return out;
}

std::string entry_label(py::handle entry) {
    std::string out;
    for (py::handle p : py::iter(get_field(entry, state().s_path))) {
        if (!truthy(p)) continue;
        if (!out.empty()) out += " › ";
        out += to_utf8(p);
    }
    return out;
}

static bool key_matches(const std::string& key, const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude) {
    for (const auto& w : include)
        if (key.find(w) == std::string::npos) return false;
    for (const auto& w : exclude)
        if (key.find(w) != std::string::npos) return false;
    return true;
}

py::object find_entry(py::handle entries, const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude) {
    std::string scratch;
    for (py::handle e : py::iter(entries)) {
        if (key_matches(cached_key(e, scratch), include, exclude)) return py::reinterpret_borrow<py::object>(e);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Grid rows

std::vector<size_t> unique_positions(const std::vector<CellRef>& row) {
    std::vector<size_t> out;
    std::vector<long long> few;  // keys seen, while they are few
    std::unordered_set<long long> many;
    for (size_t i = 0; i < row.size(); ++i) {
        long long key = row[i].key;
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

std::string entry_value(const std::vector<CellRef>& row, const RawEntry& e) {
    std::string out;
    for (uint32_t i : e.values) {
        if (!out.empty()) out.push_back(' ');
        out.append(row[i].text);
    }
    return out;
}

void row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out) {
    std::vector<uint32_t> labels, values;
    bool pending = false;
    for (size_t i : unique_positions(row)) {
        const CellRef& c = row[i];
        if (c.is_value) {
            if (!c.text.empty()) values.push_back(static_cast<uint32_t>(i));
            pending = true;
            continue;
        }
        if (pending) {
            out.push_back({labels, values});
            values.clear();
            pending = false;
            if (!labels.empty()) labels.pop_back();
        }
        if (!c.text.empty()) labels.push_back(static_cast<uint32_t>(i));
    }
    if (pending) out.push_back({labels, values});
}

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
    {U'『', U'』'}, {U'《', U'》'}, {U'〈', U'〉'}, {U'（', U'）'}, {U'［', U'］'}, {U'＜', U'＞'}};

char32_t closing_bracket(char32_t open) {
    for (auto [o, c] : BRACKETS)
        if (o == open) return c;
    return 0;
}

bool is_bracket(char32_t ch) {
    for (auto [o, c] : BRACKETS)
        if (ch == o || ch == c) return true;
    return false;
}

// A heading as its words: white space and brackets removed ("[정 정 전]" is "정정전").
static std::string heading_words(std::string_view s) { return without_space(s, is_bracket); }

std::optional<ChangeColumns> change_columns(const std::vector<std::vector<CellRef>>& rows) {
    for (size_t r = 0; r < rows.size() && r < 3; ++r) {
        const auto& row = rows[r];
        std::optional<size_t> before, after;
        for (size_t i = 0; i < row.size(); ++i) {
            std::string h = heading_words(row[i].text);
            if (!before && h == "정정전") before = i;
            if (!after && h == "정정후") after = i;
        }
        if (!before || !after || row[*before].key == row[*after].key) continue;
        ChangeColumns cols{r, *before, *after, {}};
        // The item stands left of both; a column headed as the reason (정정사유) is none of it.
        for (size_t i = 0; i < std::min(*before, *after); ++i)
            if (!text::contains(heading_words(row[i].text), "사유")) cols.item.push_back(i);
        return cols;
    }
    return std::nullopt;
}

std::vector<Change> change_rows(const std::vector<std::vector<CellRef>>& rows, const ChangeColumns& cols) {
    std::vector<Change> out;
    for (size_t r = cols.header_row + 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (row.size() <= std::max(cols.before, cols.after)) continue;
        const CellRef& before = row[cols.before];
        const CellRef& after = row[cols.after];
        if (before.key == after.key) continue;  // one cell across both: a heading of the rows below
        Change c{{}, before.text, after.text};
        long long last = -1;
        for (size_t i : cols.item) {
            if (i >= row.size()) break;
            const CellRef& cell = row[i];
            if (cell.key == last || cell.key == before.key || cell.key == after.key) continue;
            last = cell.key;
            if (!cell.text.empty()) c.path.push_back(cell.text);
        }
        if (c.path.empty() || (c.before.empty() && c.after.empty())) continue;
        if (heading_words(c.before) == "정정전" && heading_words(c.after) == "정정후") continue;  // the header again
        out.push_back(std::move(c));
    }
    return out;
}

// A grid row of _Slot records read into cells (texts owned by `store`).
struct PyRow {
    std::vector<py::object> slots;
    std::vector<std::string> store;
    std::vector<CellRef> cells;
};

static long long as_key(py::handle h) {
    long long v = PyLong_AsLongLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) throw_py();
    return v;
}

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
    PyRow r;
    read_row(row, r);
    std::vector<RawEntry> raw;
    read(r.cells, raw);
    return make_entries(r.cells, raw, table_index);
}

// ---------------------------------------------------------------------------
// Header analysis and table lookups

struct Headers {
    size_t rows = 0;
    std::vector<std::pair<size_t, std::string>> cols;  // insertion order
    std::unordered_map<size_t, size_t> at;             // position -> index in cols
    const std::string* get(size_t pos) const {
        auto it = at.find(pos);
        return it == at.end() ? nullptr : &cols[it->second].second;
    }
};

static void read_grid(py::handle t, std::vector<PyRow>& grid) {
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
    bool read_next() {
        if (static_cast<Py_ssize_t>(grid.size()) >= total) return false;
        py::object row = py::reinterpret_borrow<py::object>(
            PySequence_Fast_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(grid.size())));
        grid.emplace_back();
        read_row(row, grid.back());
        return true;
    }
    void read_headers() {
        while (read_next()) {
            bool value = false;
            for (const auto& c : grid.back().cells) value = value || c.is_value;
            if (value) break;
        }
    }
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
                if (nt.empty()) continue;
                h.at[pos] = h.cols.size();
                h.cols.emplace_back(pos, nt);
                continue;
            }
            std::string& cur = h.cols[it->second].second;
            if (cur.find(nt) != std::string::npos) continue;
            cur += "›";
            cur += nt;
        }
    }
    return h;
}

static py::object matrix_value(py::handle form, const std::string& table_has,
                               const std::string& row_has, const std::string& col_has) {
    auto& st = state();
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        if (!truthy(get_field(t, st.s_has_values))) continue;
        LazyGrid lazy(t);
        lazy.read_headers();
        Headers h = header_columns(lazy.grid);
        bool table_ok = false;
        for (const auto& [pos, text] : h.cols) table_ok = table_ok || text.find(table_has) != std::string::npos;
        if (!table_ok) continue;
        lazy.read_all();
        const std::vector<PyRow>& grid = lazy.grid;
        for (size_t r = h.rows; r < grid.size(); ++r) {
            const auto& cells = grid[r].cells;
            std::string label;
            bool first = true;
            for (size_t i : unique_positions(cells)) {
                if (cells[i].is_value || cells[i].text.empty()) continue;
                if (!first) label += "›";
                first = false;
                label += norm(cells[i].text);
            }
            if (label.find(row_has) == std::string::npos) continue;
            std::unordered_set<long long> seen;
            for (size_t pos = 0; pos < cells.size(); ++pos) {
                if (!cells[pos].is_value || !seen.insert(cells[pos].key).second) continue;
                const std::string* hd = h.get(pos);
                std::string header = hd ? *hd : std::string();
                if (header.find(col_has) != std::string::npos)
                    return py::make_tuple(S(cells[pos].text), S(header));
            }
        }
    }
    return py::none();
}

static py::tuple matrix_column(py::handle form, const std::string& col_has, py::handle also_col) {
    auto& st = state();
    std::string also = also_col.is_none() ? std::string() : to_utf8(also_col);
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        if (!truthy(get_field(t, st.s_has_values))) continue;
        LazyGrid lazy(t);
        lazy.read_headers();
        Headers h = header_columns(lazy.grid);
        const std::pair<size_t, std::string>* main = nullptr;
        for (const auto& c : h.cols)
            if (c.second.find(col_has) != std::string::npos) { main = &c; break; }
        if (!main) continue;
        lazy.read_all();
        const std::vector<PyRow>& grid = lazy.grid;
        const std::pair<size_t, std::string>* comp = nullptr;
        if (!also.empty())
            for (const auto& c : h.cols)
                if (c.second.find(also) != std::string::npos) { comp = &c; break; }
        py::list rows;
        for (size_t r = h.rows; r < grid.size(); ++r) {
            const auto& row = grid[r];
            if (main->first >= row.cells.size() || !row.cells[main->first].is_value) continue;
            std::string_view txt = row.cells[main->first].text;
            if (txt.empty() || txt == "-") continue;
            py::object other = py::none();
            if (comp && comp->first < row.cells.size() && row.cells[comp->first].is_value)
                other = S(row.cells[comp->first].text);
            rows.append(py::make_tuple(S(txt), other));
        }
        return py::make_tuple(rows, comp ? S(comp->second) : S(""));
    }
    return py::make_tuple(py::list(), S(""));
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
    for (const auto& row : state().kind_rows) {
        bool ok = true;
        for (const auto& w : row.need) ok = ok && name.find(w) != std::string::npos;
        for (const auto& w : row.avoid) ok = ok && name.find(w) == std::string::npos;
        if (ok) return py::make_tuple(row.label, row.fields);
    }
    return py::make_tuple(S(""), state().empty_tuple);
}

static py::object dict_lookup(py::handle d, py::handle key, py::handle fallback) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw_py();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(v);
}

static py::object long_kind(py::handle doc_name) {
    std::string name = drop_chars(text_arg(doc_name), false);
    for (const auto& [k, obj] : state().long_kinds)
        if (name.find(k) != std::string::npos) return obj;
    return py::none();
}

// ---------------------------------------------------------------------------
// Field resolution

static py::object summary_row(py::handle name, py::handle value, py::handle source, bool found) {
    return state().SummaryRow(name, value, source, py::bool_(found));
}

static py::object missing_row(py::handle name) {
    return summary_row(name, state().missing, S(""), false);
}

static std::string kind_text(py::handle k) {
    return PyUnicode_Check(k.ptr()) ? to_utf8(k) : std::string();
}

static bool blank_value(py::handle entry) {
    std::string v = clean(text_arg(get_field(entry, state().s_value)));
    return v.empty() || v == "-";
}

// Where a correction filing's values are read besides its corrected form (the
// form without what the form reader set aside), in this order: the rows of its
// table of changes that give a new value (`stated`: the filer's own statement
// of what changed, read before the form, as a filer may correct the table
// alone and a withdrawn copy may stand unrecognised in the form); the
// corrected form; the rows that give an empty or "-" new value (`blank`); and,
// for an item that neither the form nor any row of the table (`named`) names,
// the withdrawn copies (`aside`, a ParsedForm of their tables and entries):
// setting a copy aside never takes away the only copy of an item. `reads`
// gathers what each summary row was read from.
enum class From { STATED, FORM, BLANK, ASIDE };
struct Read {
    py::object entry;  // None for a cell found by its table's headers
    From from;
};
struct Sources {
    py::handle stated{Py_None}, blank{Py_None}, named{Py_None};  // lists of Entry, or None
    const std::vector<std::vector<std::string>>* stated_items = nullptr;  // item_words of each of `stated`
    py::handle aside{Py_None};
    std::vector<Read>* reads = nullptr;

    bool correction() const { return !named.is_none(); }
    void note(py::handle entry, From from) const {
        if (reads) reads->push_back({py::reinterpret_borrow<py::object>(entry), from});
    }
};

using Words = std::vector<std::string>;

// An item's labels as items named apart are compared: normalised, units and
// empty labels left out.
static Words item_words(py::handle entry) {
    Words out;
    for (py::handle p : py::iter(get_field(entry, state().s_path))) {
        if (!truthy(p)) continue;
        std::string w = norm(strip_units(to_utf8(p)));
        if (!w.empty()) out.push_back(std::move(w));
    }
    return out;
}

// Whether the labels `named` (of a row of a table of changes) name the item of
// `labels` (an entry of a form): the same last label, the others among the
// entry's, in the same order.
static bool names_item(const Words& named, const Words& labels) {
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
    for (py::handle set : py::iter(alts)) {
        if (!found.is_none()) break;
        found = find_entry(list, words_arg(set), exclude);
    }
    return found;
}

// An item's entry as a field finds it.
struct Found {
    py::object entry;  // what the row shows; None when no source has the item
    From from = From::FORM;
    py::object read;  // what was read: the entry, or the row of the table of changes that gives it
    py::object unit_from;  // the form's entry of an item a row gives anew, for its unit

    Found(py::object e, From f, py::object u = {}) : entry(e), from(f), read(e), unit_from(std::move(u)) {}
};

// The entry of an item, from the sources in their order.
static Found find_item(py::handle entries, const Sources& src, const Words& include, const Words& exclude,
                       py::handle alts) {
    py::object in_form = find_words(entries, include, exclude, alts);
    if (!src.stated.is_none())
        if (py::object e = find_words(src.stated, include, exclude, alts); !e.is_none())
            return Found(e, From::STATED, in_form);
    if (!in_form.is_none()) {
        // A row that names the form's item in other words than the field's: the
        // item as the form names it, with the row's value.
        if (src.stated_items) {
            Words item = item_words(in_form);
            for (size_t i = 0; i < src.stated_items->size(); ++i) {
                if (!names_item((*src.stated_items)[i], item)) continue;
                py::object row = seq_item(src.stated, static_cast<Py_ssize_t>(i));
                Found found(state().Entry(get_field(in_form, state().s_path), get_field(row, state().s_value),
                                          get_field(row, state().s_table)),
                            From::STATED);
                found.read = row;
                return found;
            }
        }
        return Found(in_form, From::FORM);
    }
    if (!src.correction()) return Found(py::none(), From::FORM);
    if (py::object e = find_words(src.blank, include, exclude, alts); !e.is_none()) return Found(e, From::BLANK);
    if (!src.aside.is_none() && find_words(src.named, include, exclude, alts).is_none())
        if (py::object e = find_words(get_field(src.aside, state().s_entries), include, exclude, alts); !e.is_none())
            return Found(e, From::ASIDE);
    return Found(py::none(), From::FORM);
}

// The first entry of `list` whose key holds every one of `words`, or None.
static py::object entry_with(py::handle list, const Words& words) {
    return list.is_none() ? py::object(py::none()) : find_entry(list, words, {});
}

// `src`: a correction filing's other sources (Sources); none for a form of its own.
static py::object resolve(py::handle form, py::handle f, const Sources& src = {}) {
    auto& st = state();
    py::object name = get_field(f, st.s_name);
    std::string kind = kind_text(get_field(f, st.s_kind));
    if (kind == "matrix") {
        py::object mx = get_field(f, st.s_matrix);
        std::string table_word = to_utf8(seq_item(mx, 0)), row_word = to_utf8(seq_item(mx, 1)),
                    col_word = to_utf8(seq_item(mx, 2));
        // A row of the table of changes that names the cell by its row and column words.
        if (py::object s = entry_with(src.stated, {row_word, col_word}); !s.is_none()) {
            src.note(s, From::STATED);
            return summary_row(name, S(with_unit(s)), S(entry_label(s)), true);
        }
        py::object hit = matrix_value(form, table_word, row_word, col_word);
        From from = From::FORM;
        if (hit.is_none() && !src.aside.is_none() && entry_with(src.named, {row_word, col_word}).is_none()) {
            hit = matrix_value(src.aside, table_word, row_word, col_word);
            from = From::ASIDE;
        }
        if (hit.is_none()) return missing_row(name);
        src.note(py::none(), from);
        std::string value = to_utf8(seq_item(hit, 0)), header = to_utf8(seq_item(hit, 1));
        std::string unit = unit_of(header);
        std::string shown = shorten(value);
        if (shown.empty()) shown = BLANK_MARK;
        if (!unit.empty() && takes_unit(shown)) shown += " (" + unit + ")";
        size_t cut = header.rfind("›");
        std::string col = cut == std::string::npos ? header : header.substr(cut + std::string("›").size());
        return summary_row(name, S(shown), S(row_word + " 행 · " + col + " 열"), true);
    }
    if (kind == "parties") {
        py::object pt = get_field(f, st.s_parties);
        py::object col_word = seq_item(pt, 0), also = seq_item(pt, 1);
        py::tuple res = matrix_column(form, to_utf8(col_word), also);
        From from = From::FORM;
        if (py::len(res[0]) == 0 && !src.aside.is_none() && entry_with(src.named, {to_utf8(col_word)}).is_none()) {
            res = matrix_column(src.aside, to_utf8(col_word), also);
            from = From::ASIDE;
        }
        py::list names = res[0].cast<py::list>();
        if (names.empty()) return truthy(get_field(f, st.s_optional)) ? py::none() : missing_row(name);
        src.note(py::none(), from);
        std::string unit = unit_of(to_utf8(res[1]));
        std::vector<std::string> shown;
        size_t total = names.size();
        for (size_t i = 0; i < total && i < 5; ++i) {
            py::tuple pair = names[i].cast<py::tuple>();
            std::string nm = clean(to_utf8(pair[0]));
            if (text::cp_len(nm) > 40) nm = std::string(text::rstrip(text::head(nm, 40))) + "…";
            py::object amount = pair[1];
            if (!amount.is_none()) {
                std::string a = to_utf8(amount);
                if (!a.empty() && a != "-") {
                    nm += " " + a;
                    if (!unit.empty() && takes_unit(clean(a))) nm += " (" + unit + ")";
                }
            }
            shown.push_back(std::move(nm));
        }
        std::string value = text::join(shown, "; ");
        if (total > 5) value += " 외 " + std::to_string(total - 5) + "곳";
        std::string title = to_utf8(name) + "(" + std::to_string(total) + "곳)";
        return summary_row(S(title), S(value), S(to_utf8(col_word) + " 열"), true);
    }
    py::object entries = get_field(form, st.s_entries);
    Words include = words_arg(get_field(f, st.s_include));
    Words exclude = words_arg(get_field(f, st.s_exclude));
    if (kind == "refix") {
        Found cell = find_item(entries, src, include, exclude, py::none());
        if (!cell.entry.is_none()) src.note(cell.read, cell.from);
        return refix_row(form, f, cell.entry);
    }
    bool optional = truthy(get_field(f, st.s_optional));
    if (kind == "group") {
        struct Member {
            py::object entry;
            From from;
            py::object unit_from;  // the form's entry of an item the table of changes gives anew
        };
        std::vector<Member> members;
        std::string scratch;
        // In a correction filing an item is listed once, as the first copy left to read gives it.
        std::unordered_set<std::string> listed;
        auto collect = [&](py::handle list, From from) {
            for (py::handle e : py::iter(list)) {
                const std::string& key = cached_key(e, scratch);
                if (!key_matches(key, include, {}) || seq_len(get_field(e, st.s_path)) < 2) continue;
                if (src.correction() && !listed.insert(key).second) continue;
                members.push_back({py::reinterpret_borrow<py::object>(e), from, {}});
            }
        };
        collect(entries, From::FORM);
        if (members.empty() && !src.aside.is_none()) collect(get_field(src.aside, st.s_entries), From::ASIDE);
        // The rows of the table of changes give their items' new values (a row
        // naming the group alone gives it whole); a blank one empties its item.
        for (auto [list, from] : {std::pair{src.stated, From::STATED}, std::pair{src.blank, From::BLANK}}) {
            if (list.is_none()) continue;
            for (py::handle s : py::iter(list)) {
                if (!key_matches(cached_key(s, scratch), include, {})) continue;
                if (from == From::STATED && seq_len(get_field(s, st.s_path)) < 2) {
                    src.note(s, from);
                    return summary_row(name, S(with_unit(s)), S(entry_label(s)), true);
                }
                Words named = item_words(s);
                auto m = std::find_if(members.begin(), members.end(),
                                      [&](const Member& e) { return names_item(named, item_words(e.entry)); });
                py::object row = py::reinterpret_borrow<py::object>(s);
                if (m != members.end()) *m = {row, from, m->entry};
                else if (seq_len(get_field(s, st.s_path)) >= 2) members.push_back({row, from, {}});
            }
        }
        if (members.empty()) return optional ? py::none() : missing_row(name);
        py::object source = seq_item(get_field(members[0].entry, st.s_path), 0);
        std::vector<std::string> parts;
        for (const Member& m : members) {
            src.note(m.entry, m.from);
            if (blank_value(m.entry)) continue;
            py::object path = get_field(m.entry, st.s_path);
            std::string last = text_arg(seq_item(path, seq_len(path) - 1));
            parts.push_back(strip_units(last) + " " + with_unit(m.entry, m.unit_from));
        }
        if (parts.empty()) return summary_row(name, S("모든 항목이 '-'"), source, true);
        return summary_row(name, S(text::join(parts, "; ")), source, true);
    }
    Found found = find_item(entries, src, include, exclude, get_field(f, st.s_alts));
    py::object e = found.entry;
    if (e.is_none()) return optional ? py::none() : missing_row(name);
    if (optional && blank_value(e)) return py::none();
    src.note(found.read, found.from);
    py::str label = S(entry_label(e));
    if (kind == "option")
        return summary_row(name, S(option_summary(text_arg(get_field(e, st.s_value)))), label, true);
    if (kind == "period") {
        Found end_found = find_item(entries, src, words_arg(get_field(f, st.s_end)), exclude, py::none());
        py::object end = end_found.entry;
        if (!end.is_none()) src.note(end_found.read, end_found.from);
        std::string start_v = shorten(text_arg(get_field(e, st.s_value)));
        if (start_v.empty()) start_v = BLANK_MARK;
        std::string end_v = MISSING;
        if (!end.is_none()) {
            end_v = shorten(text_arg(get_field(end, st.s_value)));
            if (end_v.empty()) end_v = BLANK_MARK;
        }
        if (start_v == "-" && end_v == "-") return summary_row(name, S("-"), label, true);
        return summary_row(name, S(start_v + " ~ " + end_v), label, true);
    }
    return summary_row(name, S(with_unit(e, found.unit_from)), label, true);
}

// ---------------------------------------------------------------------------
// Report summary

static bool is_decision_report(py::handle doc_name) {
    std::string name = drop_chars(text_arg(doc_name), false);
    return text::contains(name, "주요사항보고서") || text::ends_with(name, "결정") ||
           text::ends_with(name, "결정)");
}

static constexpr long GENERIC_MAX_ROWS = 30;

// `src`: a correction filing's other sources; a row of its table of changes
// that names an entry listed gives the entry's value.
static py::object generic(py::handle form, const Sources& src = {}) {
    auto& st = state();
    py::object entries = get_field(form, st.s_entries);
    std::map<long long, long> counts;
    for (py::handle e : py::iter(entries)) {
        if (!truthy(get_field(e, st.s_path))) continue;
        counts[as_key(get_field(e, st.s_table))] += 1;
    }
    if (counts.empty()) return py::none();
    long long best = 0;
    long best_n = -1;
    for (const auto& [t, n] : counts)
        if (n > best_n) { best = t; best_n = n; }  // ascending keys: ties keep the lowest
    if (best_n < 3) return py::none();
    std::vector<std::pair<Words, py::object>> stated;
    if (!src.stated.is_none())
        for (py::handle s : py::iter(src.stated)) stated.emplace_back(item_words(s), py::reinterpret_borrow<py::object>(s));
    py::list rows;
    long blank = 0, listed = 0;
    for (py::handle e : py::iter(entries)) {
        if (!truthy(get_field(e, st.s_path))) continue;
        if (as_key(get_field(e, st.s_table)) != best) continue;
        py::handle read = e;
        From from = From::FORM;
        if (!stated.empty()) {
            Words item = item_words(e);
            for (const auto& [named, s] : stated)
                if (names_item(named, item)) {
                    read = s;
                    from = From::STATED;
                    break;
                }
        }
        if (blank_value(read)) { ++blank; continue; }
        ++listed;
        if (listed > GENERIC_MAX_ROWS) continue;
        src.note(read, from);
        py::str label = S(entry_label(e));
        rows.append(summary_row(label, S(with_unit(read, e)), label, true));
    }
    long truncated = listed > GENERIC_MAX_ROWS ? listed - GENERIC_MAX_ROWS : 0;
    return st.Summary(S(""), rows, py::arg("generic") = true, py::arg("truncated_rows") = truncated,
                      py::arg("blank_rows") = blank);
}

// ---------------------------------------------------------------------------
// Correction filings

// An attribute that a form made by hand may lack: `fallback` then.
static py::object optional_field(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

static constexpr size_t NOTE_ITEMS = 5;
static constexpr size_t NOTE_CHARS = 40;

// One corrected item as the note names it.
struct Revision {
    std::string item, before, after;
};

// An item by its labels joined as an entry's label, or by its last label when
// they run longer than NOTE_CHARS characters.
static std::string item_name(const std::vector<std::string>& labels) {
    std::string joined = text::join(labels, " › ");
    if (text::cp_len(joined) <= NOTE_CHARS || labels.empty()) return joined;
    return labels.back();
}

// What a row of the table of changes gives as its new value.
enum class Says {
    VALUE,    // a value
    BLANK,    // nothing: empty or "-"
    POINTER,  // a pointer to the corrected text ("하기 참조", "정정후 내용 참조", "좌동")
};

// Words of a pointer, sought in the new value without its white space.
static constexpr std::string_view POINTER_WORDS[] = {"참조", "참고", "하기", "상기", "하단", "상단", "아래", "위와같",
                                                     "별첨", "후술", "전술", "본문", "좌동", "상동"};

static Says says(std::string_view after) {
    std::string v = clean(after);
    if (v.empty() || v == "-") return Says::BLANK;
    std::string words = without_space(v, [](char32_t) { return false; });
    for (auto w : POINTER_WORDS)
        if (text::contains(words, w)) return Says::POINTER;
    return Says::VALUE;
}

// A row of the table of changes.
struct ChangeRow {
    Revision shown;    // as the note names it
    Words item;        // its labels as items are compared (item_words)
    Says new_value;
    py::object entry;  // an Entry of its labels and its new value
};

// A correction filing read for its summary. Its corrected form is what fields
// are read from; what the form reader set aside (ParsedForm.set_aside) is
// either its table of changes, whose rows say what was corrected and give the
// new values, or a withdrawn copy of the form (under "【정정 전】"), whose
// items are set against the corrected ones to tell what changed and which give
// an item that the corrected form lacks.
struct Correction {
    bool set_aside = false;
    py::object current;                 // the form without what was set aside
    py::object aside = py::none();      // the withdrawn copies as a form, or None
    std::vector<ChangeRow> rows;        // of the table of changes
    py::list stated, blank, named;      // their entries: with a value, blank, all
    std::vector<Words> stated_items;    // item_words of each of `stated`
    std::vector<Revision> revised;      // the withdrawn copy's items that the corrected form holds otherwise

    Sources sources(std::vector<Read>* reads) const {
        Sources s;
        s.stated = stated;
        s.stated_items = &stated_items;
        s.blank = blank;
        s.named = named;
        s.aside = aside;
        s.reads = reads;
        return s;
    }
};

// `text` without the parts that `spans` names ((start, end) pairs of
// code-point offsets), each cut leaving one blank, white space collapsed.
static std::string without_spans(std::string_view text, py::handle spans) {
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

// The non-empty labels of an entry's path.
static std::vector<std::string> entry_labels(py::handle entry) {
    std::vector<std::string> out;
    for (py::handle p : py::iter(get_field(entry, state().s_path)))
        if (truthy(p)) out.push_back(to_utf8(p));
    return out;
}

// The items of the withdrawn copy whose values the corrected form changed: each
// labelled entry of the copy against the entry of the same labels in the
// corrected form (the n-th of the copy against the n-th of the form).
static std::vector<Revision> revisions(py::handle copy_entries, py::handle entries) {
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

// Nothing when the form is no correction filing.
static std::optional<Correction> read_correction(py::handle form) {
    auto& st = state();
    if (!truthy(optional_field(form, st.s_is_correction, Py_False))) return std::nullopt;
    Correction c;
    std::unordered_set<long long> aside, copies;
    for (py::handle i : py::iter(optional_field(form, st.s_set_aside, st.empty_tuple))) aside.insert(as_key(i));
    if (aside.empty()) {
        c.current = py::reinterpret_borrow<py::object>(form);
        return c;
    }
    c.set_aside = true;
    py::list tables, copy_tables;
    for (py::handle t : py::iter(get_field(form, st.s_tables))) {
        py::object index = get_field(t, st.s_index);
        long long k = as_key(index);
        if (!aside.count(k)) {
            tables.append(t);
            continue;
        }
        std::vector<PyRow> grid;
        read_grid(t, grid);
        std::vector<std::vector<CellRef>> rows;
        rows.reserve(grid.size());
        for (const auto& r : grid) rows.push_back(r.cells);
        std::optional<ChangeColumns> cols = change_columns(rows);
        if (!cols) {
            copies.insert(k);
            copy_tables.append(t);
            continue;
        }
        for (const Change& ch : change_rows(rows, *cols)) {
            py::list path;
            std::vector<std::string> labels;
            for (auto p : ch.path) {
                path.append(S(p));
                labels.emplace_back(p);
            }
            ChangeRow row{{item_name(labels), clean(ch.before), clean(ch.after)}, {}, says(ch.after),
                          st.Entry(path, S(ch.after), index)};
            row.item = item_words(row.entry);
            if (row.new_value == Says::VALUE) c.stated.append(row.entry), c.stated_items.push_back(row.item);
            else if (row.new_value == Says::BLANK) c.blank.append(row.entry);
            c.named.append(row.entry);
            c.rows.push_back(std::move(row));
        }
    }
    py::list entries, copy_entries;
    for (py::handle e : py::iter(get_field(form, st.s_entries))) {
        long long k = as_key(get_field(e, st.s_table));
        if (!aside.count(k)) entries.append(e);
        else if (copies.count(k)) copy_entries.append(e);
    }
    c.revised = revisions(copy_entries, entries);
    std::string text = without_spans(text_arg(get_field(form, st.s_text)),
                                     optional_field(form, st.s_set_aside_text, st.empty_tuple));
    py::object doc_name = get_field(form, st.s_doc_name), company = optional_field(form, st.s_company, S("")),
               corp_code = optional_field(form, st.s_corp_code, S(""));
    c.current = st.ParsedForm(doc_name, company, corp_code, tables, entries, py::bool_(true), S(text));
    if (!copies.empty())
        c.aside = st.ParsedForm(doc_name, company, corp_code, copy_tables, copy_entries, py::bool_(true), S(text));
    return c;
}

// The items that the summary cannot be said to show as corrected, by name, each
// once, in the order found:
// - a row of the table of changes with a new value that no summary row shows
//   and that the corrected form does not hold either (its first entry of the
//   item holds another value); a row with an empty or "-" new value whose item
//   the corrected form holds with a value. A row that points to the corrected
//   text says nothing to check it against;
// - an item that a summary row read from the corrected form (or from a
//   withdrawn copy) and that another table there holds with another value: a
//   second copy that was not told apart.
static std::vector<std::string> unmatched_items(const Correction& c, const std::vector<Read>& reads) {
    auto& st = state();
    std::vector<std::string> out;
    auto add = [&](const std::string& item) {
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    };
    py::object entries = get_field(c.current, st.s_entries);
    std::optional<std::vector<std::pair<Words, py::object>>> items;  // the corrected form's, when needed
    for (const ChangeRow& row : c.rows) {
        if (row.new_value == Says::POINTER) continue;
        if (row.new_value == Says::VALUE &&
            std::any_of(reads.begin(), reads.end(), [&](const Read& r) { return r.entry.is(row.entry); }))
            continue;
        if (!items) {
            items.emplace();
            for (py::handle e : py::iter(entries)) items->emplace_back(item_words(e), py::reinterpret_borrow<py::object>(e));
        }
        bool ok = row.new_value == Says::BLANK;
        for (const auto& [item, e] : *items) {
            if (!names_item(row.item, item)) continue;
            ok = row.new_value == Says::VALUE ? clean(text_arg(get_field(e, st.s_value))) == row.shown.after
                                              : blank_value(e);
            if (row.new_value == Says::VALUE || !ok) break;
        }
        if (!ok) add(row.shown.item);
    }
    // Entries by key, for each form a row may have been read from.
    using Twins = std::unordered_map<std::string, std::vector<py::object>>;
    std::optional<Twins> in_form, in_aside;
    std::string scratch;
    for (const Read& r : reads) {
        if (r.entry.is_none() || (r.from != From::FORM && r.from != From::ASIDE)) continue;
        std::optional<Twins>& twins = r.from == From::FORM ? in_form : in_aside;
        if (!twins) {
            twins.emplace();
            py::object list = r.from == From::FORM ? entries : get_field(c.aside, st.s_entries);
            for (py::handle e : py::iter(list)) {
                const std::string& key = cached_key(e, scratch);
                if (!key.empty()) (*twins)[key].push_back(py::reinterpret_borrow<py::object>(e));
            }
        }
        auto it = twins->find(cached_key(r.entry, scratch));
        if (it == twins->end()) continue;
        long long table = as_key(get_field(r.entry, st.s_table));
        std::string value = clean(text_arg(get_field(r.entry, st.s_value)));
        for (const py::object& e : it->second)
            if (as_key(get_field(e, st.s_table)) != table && clean(text_arg(get_field(e, st.s_value))) != value) {
                add(item_name(entry_labels(r.entry)));
                break;
            }
    }
    return out;
}

// A value in the note: one line, cut to NOTE_CHARS characters like a
// counterparty's name.
static std::string note_text(std::string_view s) {
    std::string v = clean(s);
    if (v.empty()) return BLANK_MARK;
    if (text::cp_len(v) > NOTE_CHARS) v = std::string(text::rstrip(text::head(v, NOTE_CHARS))) + "…";
    return v;
}

// Up to NOTE_ITEMS texts joined by `sep`, the rest counted.
static std::string note_list(const std::vector<std::string>& texts, const char* sep) {
    std::vector<std::string> shown(texts.begin(), texts.begin() + static_cast<long>(std::min(texts.size(), NOTE_ITEMS)));
    std::string out = text::join(shown, sep);
    if (texts.size() > NOTE_ITEMS) out += " 외 " + std::to_string(texts.size() - NOTE_ITEMS) + "개";
    return out;
}

// The summary's line on a correction filing: whether its values were read as
// corrected (checked against the rows that `reads` says were read, as
// unmatched_items tells), then what was corrected, from the withdrawn copy set
// against the corrected form, else from the table of changes.
static std::string correction_note(const Correction& c, const std::vector<Read>& reads) {
    if (!c.set_aside) return "정정 공시예요: 정정 전과 정정 후 내용을 가려 읽지 못했어요. 원문의 정정사항을 확인해 주세요.";
    std::vector<std::string> unmatched = unmatched_items(c, reads);
    std::string out;
    if (unmatched.empty()) {
        out = "정정 공시예요: 값은 정정 후 내용에서 읽었어요.";
    } else {
        for (auto& item : unmatched) item = note_text(item);
        out = "정정 공시예요: 다음 항목은 정정 후 값으로 읽었는지 맞춰 보지 못했으니 원문의 정정사항과 대조해 주세요: " +
              note_list(unmatched, ", ") + ".";
    }
    std::vector<std::string> parts;
    if (c.revised.empty()) {
        for (const ChangeRow& row : c.rows)
            parts.push_back(note_text(row.shown.item) + ": " + note_text(row.shown.before) + " → " +
                            note_text(row.shown.after));
    } else {
        for (const Revision& r : c.revised)
            parts.push_back(note_text(r.item) + ": " + note_text(r.before) + " → " + note_text(r.after));
    }
    if (!parts.empty()) out += " 정정 항목: " + note_list(parts, "; ");
    return out;
}

static py::object summarize(py::handle form) {
    auto& st = state();
    KeyCacheScope keys;
    if (!truthy(get_field(form, st.s_entries))) return py::none();
    py::object doc_name = get_field(form, st.s_doc_name);
    py::tuple kind = classify(doc_name);
    py::object fields = kind[1];
    bool decision = is_decision_report(doc_name);
    if (seq_len(fields) == 0 && !decision) return py::none();
    std::optional<Correction> correction = read_correction(form);
    py::handle current = correction ? py::handle(correction->current) : form;
    std::vector<Read> reads;
    Sources src = correction ? correction->sources(&reads) : Sources{};
    if (seq_len(fields) > 0) {
        py::list rows;
        bool any_found = false;
        for (py::handle f : py::iter(fields)) {
            py::object row = resolve(current, f, src);
            if (row.is_none()) continue;
            any_found = any_found || truthy(row.attr("found"));
            rows.append(row);
        }
        if (any_found) {
            py::str note = S(correction ? correction_note(*correction, reads) : "");
            return st.Summary(kind[0], rows, py::arg("generic") = false, py::arg("correction") = note);
        }
        reads.clear();
    }
    if (!decision) return py::none();
    py::object s = generic(current, src);
    if (!s.is_none() && correction) s.attr("correction") = S(correction_note(*correction, reads));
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
    st.empty_tuple = empty;
    st.missing = S(MISSING);
    st.ParsedForm = make_record(m, "ParsedForm",
                                {{"doc_name", S("")},
                                 {"company", S("")},
                                 {"corp_code", S("")},
                                 {"tables", py::object(), list},
                                 {"entries", py::object(), list},
                                 {"is_correction", py::bool_(false)},
                                 {"text", S("")},
                                 {"set_aside", py::object(), list},
                                 {"set_aside_text", py::object(), list}},
                                false);
    st.Slot = make_record(m, "_Slot", {{"key", {}}, {"text", {}}, {"is_value", {}}}, false);
    st.Table = make_record(m, "_Table", {{"index", {}}, {"grid", {}}, {"has_values", {}}}, false);
    st.Entry = make_record(m, "Entry", {{"path", {}}, {"value", {}}, {"table", {}}}, false);
    py::object property = builtin("property");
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
                              {"correction", S("")}},
                             false);
    for (auto [obj, name] : std::initializer_list<std::pair<py::object*, const char*>>{
             {&st.ParsedForm, "ParsedForm"}, {&st.Slot, "_Slot"}, {&st.Table, "_Table"},
             {&st.Entry, "Entry"}, {&st.F, "F"}, {&st.SummaryRow, "SummaryRow"}, {&st.Summary, "Summary"}})
        m.attr(name) = *obj;
    m.attr("MISSING") = st.missing;

    // Interned attribute names.
    for (auto [slot, name] : std::initializer_list<std::pair<py::object*, const char*>>{
             {&st.s_key, "key"}, {&st.s_text, "text"}, {&st.s_is_value, "is_value"}, {&st.s_path, "path"},
             {&st.s_value, "value"}, {&st.s_table, "table"}, {&st.s_index, "index"}, {&st.s_grid, "grid"},
             {&st.s_has_values, "has_values"}, {&st.s_doc_name, "doc_name"}, {&st.s_company, "company"},
             {&st.s_corp_code, "corp_code"}, {&st.s_tables, "tables"}, {&st.s_entries, "entries"},
             {&st.s_is_correction, "is_correction"}, {&st.s_set_aside, "set_aside"},
             {&st.s_set_aside_text, "set_aside_text"}, {&st.s_name, "name"}, {&st.s_include, "include"},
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
    State& st = module_state.init([] { return State(); });
    st.text_patterns = re::twins(m, TEXT_PATTERNS);
    build_records(m);
    build_tables(m);

    py::frozenset value_tags(py::make_tuple(S("te"), S("tu")));
    py::frozenset label_tags(py::make_tuple(S("td"), S("th")));
    m.attr("_VALUE_TAGS") = value_tags;
    m.attr("_LABEL_TAGS") = label_tags;
    m.attr("_VALUE_MAX_CHARS") = py::int_(VALUE_MAX_CHARS);
    m.attr("_CALL_WORDS") = py::make_tuple(S("매도청구권"), S("call option"), S("콜옵션"), S("발행회사의 조기상환"));
    m.attr("_PUT_WORDS") = py::make_tuple(S("put option"), S("풋옵션"), S("사채권자의 조기상환"), S("조기상환청구권(put"));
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
        if (kind.is_none()) return st.default_long_keywords;
        return dict_lookup(st.long_kind_keywords, kind, st.default_long_keywords);
    }, py::arg("kind"));

    m.def("_resolve", [](py::handle form, py::handle f) { return resolve(form, f); }, py::arg("form"), py::arg("f"));
    m.def("summarize", [](py::handle form) { return summarize(form); }, py::arg("form"));
    m.def("_generic", [](py::handle form) { return generic(form); }, py::arg("form"));
    m.def("is_decision_report", [](py::handle doc_name) { return is_decision_report(doc_name); }, py::arg("doc_name"));
    m.def("missing_names", [](py::handle summary) {
        py::list out;
        for (py::handle r : py::iter(summary.attr("rows")))
            if (!truthy(r.attr("found"))) out.append(r.attr("name"));
        return out;
    }, py::arg("summary"));

    init_refix(m);
    init_form(m);
}
