// The reading rules of document tables, shared by the document tables of
// _gridwell and the form grid of _keyfiling: span caps and span texts, the
// text of a cell, the table that owns a node, and sibling texts.
//
// Written once as templates over a tree model of core/xml (the compact
// `xml::Tree` for bulk reading, `xml::Dom` for libxml2's own tree): see
// "The same helpers over any tree model" there for what a model provides.
// Every walk is iterative; nothing here needs the GIL or raises.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"

namespace velquin::tables {

using xml::Walk;

// Cells of a row: its direct children tagged "td" or "th", and DART's "te"
// (the values of financial statements) and "tu" (units and period dates).
// All four are read alike: text, spans, nesting and the span budget.
// `lower_name` is a tag name (`_tag_name`).
inline bool is_cell_tag(std::string_view lower_name) {
    return lower_name.size() == 2 && lower_name[0] == 't' &&
           (lower_name[1] == 'd' || lower_name[1] == 'h' || lower_name[1] == 'e' || lower_name[1] == 'u');
}

// `_MAX_SPAN`: the caps of a cell's column and row span.
inline constexpr int kMaxColspan = 40;
inline constexpr int kMaxRowspan = 200;
enum class Span { Col, Row };

// A span text read as Python's int() reads a base-10 integer (stripped; sign,
// Unicode decimal digits, single underscores between digits; a text of more
// digits than the host's limit is refused as int() refuses it); anything else
// gives 1; the value clamped to [1, cap].
int parse_span_text(std::string_view text, int cap);

// `_span`: the cell's "COLSPAN"/"ROWSPAN" attribute, else "colspan"/"rowspan"
// when the first is missing or empty, else 1; read by parse_span_text.
template <class M>
int span(const M& m, typename M::Ref cell, Span which) {
    const char* upper = which == Span::Col ? "COLSPAN" : "ROWSPAN";
    const char* lower = which == Span::Col ? "colspan" : "rowspan";
    int cap = which == Span::Col ? kMaxColspan : kMaxRowspan;
    std::optional<std::string> v = m.attr(cell, upper);
    if (!v || v->empty()) v = m.attr(cell, lower);
    if (!v || v->empty()) return 1;
    return parse_span_text(*v, cap);
}

// Appends a piece stripped of Python white space, when anything remains,
// preceded by one blank when `sep` (which it then sets).
void add_piece(std::string_view raw, std::string& out, bool& sep);

// `_cell_text`: nothing for a node that is not an element; otherwise the
// non-blank text pieces of the element (each stripped), joined by one blank,
// in document order: its own text, then for every child the child's pieces
// followed by the child's tail. A "table" nested inside contributes nothing of
// its own subtree (its tail still counts); comments, PIs and entity references
// contribute only their tails. The element itself may be a table: it is read
// whole but for the tables nested in it. Appends to `out`; true when anything
// was appended. `sep_needed`: whether a blank must precede the first piece.
template <class M>
bool append_cell_text(const M& m, typename M::Ref n, std::string& out, bool sep_needed = false) {
    using Ref = typename M::Ref;
    if (!m.is_element(n)) return false;
    std::string scratch;
    bool sep = sep_needed;
    size_t before = out.size();
    xml::generic::walk2(
        m, n,
        [&](Ref x) {
            if (x != n && (!m.is_element(x) || m.tag_is(x, "table"))) return false;
            add_piece(m.text_view(x, scratch), out, sep);
            return true;
        },
        [&](Ref x) {
            if (x != n) add_piece(m.tail_view(x, scratch), out, sep);
        });
    return out.size() != before;
}

template <class M>
std::string cell_text(const M& m, typename M::Ref n) {
    std::string out;
    append_cell_text(m, n, out);
    return out;
}

// `_collect_text(node, parts, root=root)`: the stripped pieces of `node` as
// cell_text reads them, `root` being the element whose text is collected (only
// tables other than `root` are left out), each appended to `parts`.
template <class M>
void collect_text(const M& m, typename M::Ref node, std::vector<std::string>& parts, typename M::Ref root) {
    using Ref = typename M::Ref;
    std::string scratch;
    auto add = [&](std::string_view raw) {
        std::string_view piece = text::strip(raw);
        if (!piece.empty()) parts.emplace_back(piece);
    };
    xml::generic::walk2(
        m, node,
        [&](Ref x) {
            if (!m.is_element(x) || (x != root && m.tag_is(x, "table"))) return false;
            add(m.text_view(x, scratch));
            return true;
        },
        [&](Ref x) {
            if (x != node) add(m.tail_view(x, scratch));
        });
}

// The sibling text of the table context: lxml's itertext() pieces of `n`,
// each stripped, empty ones dropped, joined by one blank.
template <class M>
std::string itertext_joined(const M& m, typename M::Ref n) {
    std::string out;
    bool sep = false;
    xml::generic::itertext(m, n, [&](std::string_view piece) { add_piece(piece, out, sep); });
    return out;
}

// `_owner_table`: the nearest ancestor (parent first; never n itself) whose
// tag name is "table"; none when there is none.
template <class M>
typename M::Ref owner_table(const M& m, typename M::Ref n) {
    if (n == M::none) return M::none;
    for (auto p = m.parent(n); p != M::none; p = m.parent(p))
        if (m.tag_is(p, "table")) return p;
    return M::none;
}

}  // namespace velquin::tables
