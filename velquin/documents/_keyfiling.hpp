// Material-matters report reading: declarations shared by the translation units
// of the _keyfiling module (form parsing, lookups and field tables, refixing
// floor and summary).
#pragma once
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/text.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <vector>

namespace velquin::keyfiling {
namespace py = pybind11;

// A report kind: the words its document name holds and avoids, its label and
// its field table.
struct KindRow {
    std::vector<std::string> need, avoid;
    py::object label, fields;
};

// The normalisers' patterns, compiled with re::twins at module init
// (State::text_patterns, in this order).
enum TextPattern : size_t { NUMBERING, UNIT };
inline constexpr re::TwinSpec TEXT_PATTERNS[] = {
    {"_NUMBERING_RE", R"(^(?:\d+(?:-\d+)?\.|[가-하]\.|\(\d+\)|-|※)\s*)"},
    {"_UNIT_RE", R"(\(\s*(원/주|원|주|%|명|백만원|천원|억원|USD|달러)\s*\))"},
};

// The module state (velquin::ModuleState, built when the module executes):
// record classes, module objects, the kinds' C++ view and the compiled patterns.
struct State {
    py::object ParsedForm, Slot, Table, Entry, F, SummaryRow, Summary;
    py::object empty_tuple;
    py::object kind_keywords, long_kind_keywords;  // dicts
    py::object default_kind_keywords, default_long_keywords;
    py::object kinds;  // tuple of (need, avoid, label, fields)
    py::object missing;  // "확인 필요"
    std::vector<KindRow> kind_rows;  // the kinds of _KINDS, in their order of trial
    std::vector<std::pair<std::string, py::object>> long_kinds;  // _LONG_KINDS, longest first
    re::Twins text_patterns;   // TEXT_PATTERNS
    re::Twins refix_patterns;  // the refixing floor's (set by init_refix)
    // Interned attribute names.
    py::object s_key, s_text, s_is_value, s_path, s_value, s_table, s_index, s_grid,
        s_has_values, s_doc_name, s_company, s_corp_code, s_tables, s_entries, s_is_correction,
        s_set_aside, s_set_aside_text, s_change_units, s_change_rounds, s_name, s_include, s_exclude, s_alts, s_kind, s_end, s_optional,
        s_matrix, s_parties;
};
State& state();

inline constexpr const char* MISSING = "확인 필요";
inline constexpr const char* BLANK_MARK = "(원문 빈칸)";
inline constexpr size_t VALUE_MAX_CHARS = 160;

inline py::str S(std::string_view s) { return from_utf8(s); }
// Text of a str-or-None argument ("" for None); TypeError for anything else.
std::string text_arg(py::handle h);
using velquin::truthy;  // Python truthiness; raises what __bool__ raises.
// A sequence of texts (tuple, list, any iterable of str) as UTF-8 strings.
std::vector<std::string> words_arg(py::handle seq);

inline py::object get_field(py::handle obj, py::handle name) {
    return steal_checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
// An attribute that a form made by hand may lack: `fallback` then.
py::object optional_field(py::handle obj, py::handle name, py::handle fallback);
py::ssize_t seq_len(py::handle h);
py::object seq_item(py::handle h, Py_ssize_t i);
// A Python int (an index, a cell's key) as a C++ one.
long long as_key(py::handle h);

// Normalisers (their patterns are the module state's).
const re::Regex& text_pattern(TextPattern p);
std::string clean(std::string_view text);
std::string norm(std::string_view label);

// Units and display.
std::string unit_of(std::string_view label);
std::string strip_units(std::string_view label);  // every unit mark removed, then stripped
std::string shorten(std::string_view value);
// A one-line text (a label, a source) cut as a value is when longer than
// VALUE_MAX_CHARS characters; else unchanged.
std::string cut_long(std::string text);
// The end of a number as a form writes one at byte `i` of `v` (a sign, digits
// with commas and points), or npos.
size_t number_at(std::string_view v, size_t i);
// Whether a shown value is a number (or a range of two) and nothing else but
// notes, so that a unit its label names may follow it.
bool takes_unit(std::string_view value);
// An entry's value for display with the unit its labels name.
std::string with_unit(py::handle entry);
std::string option_summary(std::string_view text);

// Entries.
std::string entry_key(py::handle entry);
// An entry's key, cached for the length of a summary (`scratch` holds it otherwise).
const std::string& cached_key(py::handle entry, std::string& scratch);
std::string entry_label(py::handle entry);
// Whether a key holds every word of `include` and none of `exclude`.
bool key_matches(const std::string& key, const std::vector<std::string>& include,
                 const std::vector<std::string>& exclude);
py::object find_entry(py::handle entries, const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude);

// Grid rows and entries, shared by the parser (on its own cells) and the
// Python-visible helpers (on _Slot records).
struct CellRef {
    long long key;
    std::string_view text;
    bool is_value;
};
// An entry of one row: positions of its labels and of its non-empty values.
struct RawEntry {
    std::vector<uint32_t> path;
    std::vector<uint32_t> values;
};
std::string entry_value(const std::vector<CellRef>& row, const RawEntry& e);
// Indices of the first occurrence of each key, in order.
std::vector<size_t> unique_positions(const std::vector<CellRef>& row);
void row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out);
// A grid row of _Slot records read into cells (texts owned by `store`).
struct PyRow {
    std::vector<py::object> slots;
    std::vector<std::string> store;
    std::vector<CellRef> cells;
};
void read_grid(py::handle table, std::vector<PyRow>& grid);
void fallback_row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out);

// The closing bracket of an opening one ("【" gives "】"), or 0.
char32_t closing_bracket(char32_t open);
// Whether the character opens or closes a pair of brackets.
bool is_bracket(char32_t c);
// `s` without its white space and brackets ("[정 정 전]" is "정정전").
std::string heading_words(std::string_view s);
// `s` without its white space ("하단 일정표 참조" is "하단일정표참조").
std::string squeezed(std::string_view s);

using Words = std::vector<std::string>;
// An item's labels as items named apart are compared: normalised, units and
// empty labels left out.
Words item_words(py::handle entry);
// Whether the labels `named` (of a row of a table of changes) name the item of
// `labels` (an entry of a form): the same last label, the others among the
// entry's, in the same order.
bool names_item(const Words& named, const Words& labels);

// ---------------------------------------------------------------------------
// Correction filings (_keyfiling_correction.cpp)

// The words that tell a correction filing's parts apart, at byte `i` of `s`:
// "정정", then "전" or "후" ("이전", "이후"), then perhaps 내역, 내용 or
// 사항; white space anywhere. `change_table`: "변경" may stand for "정정" (a
// column of the table of changes, 변경전 / 변경후). 0: none; 1: before;
// 2: after. On a match `i` moves past the words.
int side_words_at(std::string_view s, size_t& i, bool change_table = false);
// The last unit that a "단위" note in `text` names ("(단위 : 백만원)" gives
// "백만원"), or the empty text.
std::string unit_note(std::string_view text);

// The table of changes of a correction filing (정정사항): a header row that
// names the columns before and after the correction (정정 전, 정정 후 내용,
// 정정 이전, and where `changed` says so 변경전, ...), the item in the columns
// left of them, and one row per corrected item.
struct ChangeColumns {
    size_t header_row = 0;
    size_t before = 0, after = 0;
    std::vector<size_t> item;  // positions of the item's labels, left to right
    bool changed = false;      // 변경전 / 변경후 head them (or the rounds below)
    // A table of a correction's rounds (최초 제출 | 1차 정정 | 2차 정정): its
    // columns, the first filing's first. A row's new value is the latest of
    // its cells that holds one, its old value the one before that.
    std::vector<size_t> rounds;
    std::optional<size_t> dated;  // the column of each row's correction date (정정일자)
    // Rounds whose numbers are unsure (a column of a correction that names
    // none, numbers that do not rise left to right): every column of a
    // correction, left to right, so that the latest by place is read too.
    std::vector<size_t> places;
};
// The columns, when one of the first rows of `rows` is such a header. A
// table whose columns are a correction's rounds is one where `changed` and
// `rounds` both say so (`rounds`: the filing's name marks it a correction,
// correction_name).
std::optional<ChangeColumns> change_columns(const std::vector<std::vector<CellRef>>& rows, bool changed,
                                            bool rounds);
// Whether a document's name marks it a correction: a tag in brackets at its
// start that says 정정 ("[기재정정]주요사항보고서(…)", "[첨부정정]…").
bool correction_name(std::string_view doc_name);
struct Change {
    std::vector<std::string_view> path;  // the item's labels, outermost first
    std::string_view before, after;
    std::string_view date;  // its correction's date (정정일자), or empty
    // Unsure rounds (ChangeColumns.places): the cells before and after as the
    // columns' places give them.
    bool unsure = false;
    std::string_view place_before, place_after;
};
// The correction a row of a table of changes belongs to, as the table's own
// heading ("【제2차 정정】 정정일자 : 2023.07.12", "(2차 정정)") or its own date
// cell names it: its round (제N차 정정) and its date (yyyymmdd); 0 for none.
struct Round {
    int round = 0;
    int date = 0;
};
// The round and date that a line of text names when the whole line, its
// marks, brackets and number (가., 3.) aside, is a correction's heading:
// 제N차 정정 or N차 정정 (내용, 사항, 내역, 후), perhaps after the words
// 정정사항 ("3. 정정사항 (2차 정정)") and with its date (정정일자 :
// 2023.07.12), or that date alone. Any other line names none:
// one that says more ("【1차 정정】 (전환가액은 2차 정정에서 재정정)", "3.
// 정정사항 (금번 제2차 정정)") speaks of other corrections too.
Round heading_round(std::string_view line);
// A date at the start of a cell (2023.07.12, 2023년 07월 12일) as yyyymmdd, or 0.
int date_key(std::string_view cell);
// The corrected items below the header: rows that name an item and say
// something before or after.
std::vector<Change> change_rows(const std::vector<std::vector<CellRef>>& rows, const ChangeColumns& cols);

// What a field of a summary read, before it is shown: the parts it shows, each
// as the form (or a withdrawn copy) gave it. Field resolution reads and shows
// (read_field, show_field); a correction filing's reading checks the parts
// against the table of changes in between (check_field).
enum class From { FORM, ASIDE };
struct Part {
    py::object entry;   // the form's Entry; None for a cell found by its table's headers
    std::string value;  // the text read
    std::string unit;   // the unit its labels (or its column's header) name
    std::string label;  // where it was read: the row's source
    From from = From::FORM;
    long long table = -1;
    // A row of the table of changes gives the value (check_field): its display.
    std::optional<std::string> shown;
};
struct FieldRead {
    py::object spec, name;  // the F, and its name
    std::string kind;       // the F's kind; "generic" for an entry of a generic listing
    bool optional = false;
    // By kind: the value (option, refix, matrix: its cell); the period's
    // start and end; each member of a group; none for a list of parties.
    std::vector<std::optional<Part>> parts;
    std::string source;  // group: the first member's first label
    py::object names;    // parties: the (name, companion) pairs; None for other kinds
    std::string other_header;
    From names_from = From::FORM;
};
// Where a field is read besides the form: a correction filing's withdrawn
// copies (a ParsedForm, or None), for an item the form lacks; `correction`
// lists each member of a group once.
struct ReadFrom {
    py::handle aside{Py_None};
    bool correction = false;
};
FieldRead read_field(py::handle form, py::handle f, const ReadFrom& from);
py::object show_field(py::handle form, const FieldRead& r);
// Shown values: `value` shortened, with `unit` after a number ("(원문 빈칸)"
// for an empty value, "-" alone).
std::string with_unit_text(std::string_view value, const std::string& unit);
// The first value cell per table that matrix_value finds, with its table's
// index; the (name, companion) pairs of each table that matrix_column reads.
std::vector<std::pair<long long, std::string>> matrix_cells(py::handle form, const std::string& table_has,
                                                            const std::string& row_has, const std::string& col_has);
std::vector<std::pair<long long, std::vector<std::string>>> column_names(py::handle form, const std::string& col_has);

// A row of a table of changes.
struct ChangeRow {
    std::vector<std::string> labels;  // the item's labels as the table writes them
    Words item;                       // as items are compared (item_words)
    std::string key;                  // the labels normalised and joined as Entry.key
    std::string before, after;        // the cells, one line each
    std::string caption_unit;         // the unit its table's caption names
    Round round;                      // the correction it belongs to
    bool of_rounds = false;           // its table's columns are a correction's rounds
    // Its table's rounds are unsure: the cells as the columns' places give
    // them, which must agree too.
    bool unsure = false;
    std::string place_before, place_after;
};
// One corrected item as the summary's line names it.
struct Revision {
    std::string item, before, after;
};
// The values that the entries of one item (one Entry.key) hold across the
// tables of a form, each once, for telling in constant time whether a value
// shown has a differing twin in another table.
struct Twins {
    struct Value {
        std::string text;  // one line
        long long table;   // the first table that holds it
        bool several;      // more than one table holds it
    };
    std::vector<Value> values;
    std::unordered_map<std::string, size_t> at;   // by text
    std::unordered_map<long long, size_t> alone;  // by table: the values that it alone holds

    void add(std::string text, long long table);
    // Whether a table other than `table` holds a value other than `text`.
    bool other_than(const std::string& text, long long table) const;
};

// A correction filing read for its summary, in the order of its steps (see
// _keyfiling_correction.cpp): the table of changes and the copies told apart
// (read_correction), each field checked against the row that names it
// (check_field), the line (decide_line).
struct Correction {
    // The form reader set a copy aside, or a table of changes gave a row (one with its header
    // alone tells the corrected values from nothing).
    bool set_aside = false;
    py::object current;              // the form without what was set aside
    py::object aside;                // the withdrawn copies as a form, or None
    std::vector<ChangeRow> rows;     // of the tables of changes, in document order
    std::vector<Revision> revised;   // the withdrawn copy's items the corrected form holds otherwise
    // What the checks found: per row, whether a field names it and whether
    // what the field shows disagrees with it; items shown with a differing twin.
    std::vector<char> matched, disagrees;
    std::vector<std::string> twins;
    // The values of each item (by Entry.key) across the tables of `current`
    // and of `aside`, made when first asked.
    std::optional<std::unordered_map<std::string, Twins>> keyed[2];
    // The numbers and dates that the cells of `current` show, by their
    // value (shown_key), made when first asked.
    std::optional<std::unordered_set<std::string>> shown;

    void forget_checks() {
        matched.assign(rows.size(), 0);
        disagrees.assign(rows.size(), 0);
        twins.clear();
    }
};
std::optional<Correction> read_correction(py::handle form);
// Whether an entry's value is several cells' values of one kind that differ
// ("12,345 11,000": a row of a table of the form headed before and after the
// change; "12,345 11,000 10,500": a row of a correction's rounds), which no
// field takes as its value.
bool several_values(std::string_view value);
void check_field(Correction& c, FieldRead& r);
struct Line {
    std::string text;
    bool read_as_corrected = false;
};
Line decide_line(Correction& c);

// Field tables, report kinds and keyword tables (module constants).
void build_tables(py::module_& m);

// Refixing floor (defined with its patterns).
void init_refix(py::module_& m);
// A floor cell as the refixing floor reads it: its value, and its display
// with its unit.
struct FloorCell {
    std::string value, shown;
};
// The row of a refixing-floor field, from the form's floor cell (or none) and
// the form's text.
py::object refix_row(py::handle form, py::handle f, const std::optional<FloorCell>& cell);

// Form parsing (defined with the XML side).
void init_form(py::module_& m);

}  // namespace velquin::keyfiling
