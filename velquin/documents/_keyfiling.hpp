// Material-matters report reading: declarations shared by the translation units
// of the _keyfiling module (form parsing, lookups and field tables, refixing
// floor and summary).
#pragma once
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/text.hpp"

#include <optional>
#include <string>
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
        s_set_aside, s_set_aside_text, s_name, s_include, s_exclude, s_alts, s_kind, s_end, s_optional,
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

// Normalisers (their patterns are the module state's).
const re::Regex& text_pattern(TextPattern p);
std::string clean(std::string_view text);
std::string norm(std::string_view label);

// Units and display.
std::string unit_of(std::string_view label);
std::string strip_units(std::string_view label);  // every unit mark removed, then stripped
std::string shorten(std::string_view value);
// Whether a shown value is a number (or a range of two) and nothing else but
// notes, so that a unit its label names may follow it.
bool takes_unit(std::string_view value);
// An entry's value for display with the unit its labels name, or (when they
// name none) the unit that `unit_from`'s labels name (an Entry, or None).
std::string with_unit(py::handle entry, py::handle unit_from = py::handle());
std::string option_summary(std::string_view text);

// Entries.
std::string entry_key(py::handle entry);
std::string entry_label(py::handle entry);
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
void fallback_row_entries(const std::vector<CellRef>& row, std::vector<RawEntry>& out);

// The closing bracket of an opening one ("【" gives "】"), or 0.
char32_t closing_bracket(char32_t open);
// Whether the character opens or closes a pair of brackets.
bool is_bracket(char32_t c);

// The table of changes of a correction filing (정정사항): a header row that
// names the columns before and after the correction (정정 전, 정정 후), the
// item in the columns left of them, and one row per corrected item.
struct ChangeColumns {
    size_t header_row = 0;
    size_t before = 0, after = 0;
    std::vector<size_t> item;  // positions of the item's labels, left to right
};
// The columns, when one of the first rows of `rows` is such a header.
std::optional<ChangeColumns> change_columns(const std::vector<std::vector<CellRef>>& rows);
struct Change {
    std::vector<std::string_view> path;  // the item's labels, outermost first
    std::string_view before, after;
};
// The corrected items below the header: rows that name an item and say
// something before or after.
std::vector<Change> change_rows(const std::vector<std::vector<CellRef>>& rows, const ChangeColumns& cols);

// Field tables, report kinds and keyword tables (module constants).
void build_tables(py::module_& m);

// Refixing floor (defined with its patterns).
void init_refix(py::module_& m);
// The row of a refixing-floor field, from the form's floor cell `cell` (an
// Entry, or None) and its text.
py::object refix_row(py::handle form, py::handle f, py::handle cell);

// Form parsing (defined with the XML side).
void init_form(py::module_& m);

}  // namespace velquin::keyfiling
