// The reading rules of document tables, shared by the document tables of
// _gridwell and the form grid of _keyfiling: span caps and span texts, the
// text of a cell (text runs), the table that owns a node, and sibling texts.
//
// Written once as templates over a tree model of core/xml (the compact
// `xml::Tree` for bulk reading, `xml::Dom` for libxml2's own tree): see
// "The same helpers over any tree model" there for what a model provides.
// Every walk is iterative; nothing here needs the GIL or raises.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// `_MAX_SPAN`: the caps of a cell's column and row span as `_span` reports
// them to Python callers.
inline constexpr int kMaxColspan = 40;
inline constexpr int kMaxRowspan = 200;
// The cap the span grids (span_grid.hpp) read a span with: none. A span fills
// only rows and columns that its table has, so it is honoured over those,
// however far it is written: DART's tables span a column over 562 rows and a
// header over 238 columns. Any value up to the largest int counts as
// written; the grid bounds a column span by its table's width, and what a
// span can cost is bounded by the table's own rows and columns and by the
// grid's position budget, not by a cap of its own.
inline constexpr int kGridSpan = std::numeric_limits<int>::max();
enum class Span { Col, Row };

// A span text read as Python's int() reads a base-10 integer (stripped; sign,
// Unicode decimal digits, single underscores between digits; a text of more
// digits than the host's limit is refused as int() refuses it); anything else
// gives 1; the value clamped to [1, cap].
int parse_span_text(std::string_view text, int cap);

// `_span`: the cell's "COLSPAN"/"ROWSPAN" attribute, else "colspan"/"rowspan"
// when the first is missing or empty, else 1; read by parse_span_text with
// `cap`, by default the cap of `_MAX_SPAN`.
template <class M>
int span(const M& m, typename M::Ref cell, Span which, int cap) {
    const char* upper = which == Span::Col ? "COLSPAN" : "ROWSPAN";
    const char* lower = which == Span::Col ? "colspan" : "rowspan";
    std::optional<std::string> v = m.attr(cell, upper);
    if (!v || v->empty()) v = m.attr(cell, lower);
    if (!v || v->empty()) return 1;
    return parse_span_text(*v, cap);
}
template <class M>
int span(const M& m, typename M::Ref cell, Span which) {
    return span(m, cell, which, which == Span::Col ? kMaxColspan : kMaxRowspan);
}

// Text runs. DART's editor cuts one run of text into SPAN elements at
// arbitrary points and writes each SPAN on a line of its own:
// "<SPAN>26,229,9</SPAN>\n<SPAN>19</SPAN>" is the one number 26,229,919. The
// spaces an author typed sit inside the SPANs ("<SPAN>※ </SPAN>"), and the
// author's own line breaks (DART's `&cr;`) reach the text as line feeds.
//
// So the text of an element is read from its pieces (its text nodes, each
// stripped of white space, blank ones dropped), in document order, and two
// neighbouring pieces join with nothing between them, unless what lies
// between them (the white space at their edges, white-space-only text nodes
// and the nodes in between) separates them; then one blank goes between them.
// What separates:
//   * a tag of an element that does not run inside a line of text (a
//     paragraph, a line break, a cell, a table, a title: every element but
//     the inline ones of kInlineTags, whose tags never separate); a comment,
//     a processing instruction or an entity reference (one that was not
//     expanded stands for text that is not read);
//   * white space that is not layout. Layout is the white space of one text
//     node, or the run at one edge of it, that is exactly one line break
//     ("\n", "\r\n" or "\r") followed only by blanks and tabs (indentation),
//     and that stands neither right after the start tag of an inline element
//     nor right before its end tag: white space there is inside the element,
//     the author's. Every other white space is the author's: a blank, a line
//     break after a blank, two line breaks (a `&cr;` and the editor's own).
// White space inside a piece stays as it is, and the text is stripped at its
// ends. Nothing separates the pieces of "<SPAN>26,229,9</SPAN>\n<SPAN>19</SPAN>"
// or of "기\n<SPAN>대되는</SPAN>"; "<SPAN>※ </SPAN>\n<SPAN>참고</SPAN>" reads
// "※ 참고", as does "<SPAN>※</SPAN>\n<BR/>\n<SPAN>참고</SPAN>".

// Elements that run inside a line of text: their tags never separate the
// texts around them. DART's editor writes SPAN (and A for a cross-reference);
// the others are HTML's phrasing elements, which other writers use.
inline constexpr std::string_view kInlineTags[] = {
    "span", "a",  "b",    "i",    "u", "font", "sub",  "sup", "strike", "em",   "strong", "small",
    "big",  "tt", "code", "mark", "q", "abbr", "cite", "dfn", "kbd",    "samp", "var"};
// `lower_name` is a tag name (`_tag_name`).
inline bool is_inline_tag(std::string_view lower_name) {
    if (lower_name.empty() || lower_name.size() > 6) return false;
    for (std::string_view tag : kInlineTags)
        if (tag == lower_name) return true;
    return false;
}

// The tags the reading rules tell apart. A compact tree built with
// TreeOptions::classify = tag_class knows each element's kind as a number,
// found once per distinct name as the parse meets it, and is_kind() compares
// that number at every node; over any other model it compares names.
enum class TagKind : uint8_t { Other, Inline, Cell, Table, Row, Caption, Title, DocumentName };
// The kind of a tag name (`_tag_name`) as a number: TreeOptions::classify.
uint8_t tag_class(std::string_view lower_name);

template <class M>
bool is_kind_by_name(const M& m, typename M::Ref x, TagKind kind);

// Whether element `x` is of `kind` (not Other); false for anything else.
template <class M>
[[gnu::always_inline]] inline bool is_kind(const M& m, typename M::Ref x, TagKind kind) {
    if constexpr (requires { m.name_class(x); }) {
        if (m.classified_by(&tag_class)) [[likely]]
            return m.name_class(x) == static_cast<uint8_t>(kind);
    }
    return is_kind_by_name(m, x, kind);
}

template <class M>
bool is_kind_by_name(const M& m, typename M::Ref x, TagKind kind) {
    if (!m.is_element(x)) return false;
    switch (kind) {
        case TagKind::Inline:
            if constexpr (requires { m.tag_name(x); }) {
                return is_inline_tag(m.tag_name(x));
            } else {
                for (std::string_view tag : kInlineTags)
                    if (m.tag_is(x, tag)) return true;
                return false;
            }
        case TagKind::Cell:
            if constexpr (requires { m.tag_name(x); }) {
                return is_cell_tag(m.tag_name(x));
            } else {
                return m.tag_is(x, "td") || m.tag_is(x, "th") || m.tag_is(x, "te") || m.tag_is(x, "tu");
            }
        case TagKind::Table: return m.tag_is(x, "table");
        case TagKind::Row: return m.tag_is(x, "tr");
        case TagKind::Caption: return m.tag_is(x, "caption");
        case TagKind::Title: return m.tag_is(x, "title");
        case TagKind::DocumentName: return m.tag_is(x, "document-name");
        case TagKind::Other: break;
    }
    return false;
}

// What stands at one side of a text node: the start tag of an inline
// element (Open), the end tag of one (Close), or anything else: the tag of
// another element or a comment (which separate anyway), the edge of the text
// read.
enum class Edge : uint8_t { Other, Open, Close };

// Whether `ws` (white space, not empty) between `before` and `after` is layout.
bool is_layout(std::string_view ws, Edge before, Edge after);

// The joining of pieces into a text, fed text node by text node in document
// order; appends to `out`.
class RunJoiner {
  public:
    explicit RunJoiner(std::string& out) : out_(out) {}
    // A text node with the edges around it; true when it holds a piece
    // (appended, after one blank when what precedes it separates).
    bool text(std::string_view raw, Edge before, Edge after);
    // A node that separates (see above).
    void boundary() { sep_ = true; }
    bool empty() const { return !any_; }
    size_t piece_start() const { return piece_start_; }  // where the last piece begins in `out`
    // Where a separating blank was written, each offset in `out` (when set).
    std::vector<size_t>* breaks = nullptr;

  private:
    void space(std::string_view ws, Edge before, Edge after) {
        if (!ws.empty() && !is_layout(ws, before, after)) sep_ = true;
    }
    std::string& out_;
    bool any_ = false, sep_ = false;
    size_t piece_start_ = 0;
};

template <class M>
bool is_inline(const M& m, typename M::Ref x) {
    return is_kind(m, x, TagKind::Inline);
}

// The edge that the start (end) tag of node `x` makes for the text beside it.
template <class M>
Edge open_edge(const M& m, typename M::Ref x) {
    return x != M::none && is_inline(m, x) ? Edge::Open : Edge::Other;
}
template <class M>
Edge close_edge(const M& m, typename M::Ref x) {
    return x != M::none && is_inline(m, x) ? Edge::Close : Edge::Other;
}

// The edges of the text of element `x` and of the tail of node `x`, in the
// text of `top` (whose own tags are no part of it).
template <class M>
std::pair<Edge, Edge> text_edges(const M& m, typename M::Ref x, typename M::Ref top) {
    typename M::Ref first = m.first_child(x);
    Edge before = x == top ? Edge::Other : open_edge(m, x);
    Edge after = first != M::none ? open_edge(m, first) : x == top ? Edge::Other : close_edge(m, x);
    return {before, after};
}
template <class M>
std::pair<Edge, Edge> tail_edges(const M& m, typename M::Ref x, typename M::Ref top) {
    typename M::Ref next = m.next_sibling(x), parent = m.parent(x);
    Edge after = next != M::none ? open_edge(m, next) : parent == top ? Edge::Other : close_edge(m, parent);
    return {close_edge(m, x), after};
}

// Feeds the text nodes of `n` to `join`: as `_cell_text` reads them
// (`itertext` false: tables inside other than `root` left out, each a node
// that separates; comments, PIs and entity references give their tails
// only), or as lxml's itertext() yields them (`itertext` true: tables read
// too, an entity reference gives "&name;", a piece of its own). The tags of
// `n` itself are no part of the text; `n` is `root` or inside it. An element
// inside `n` for which `skip(element)` holds is left out as a nested table is
// (its tail still counts).
struct SkipNone {
    template <class Ref>
    bool operator()(Ref) const { return false; }
};
template <class M, class Skip = SkipNone>
void join_text(const M& m, typename M::Ref n, typename M::Ref root, RunJoiner& join, bool itertext,
               Skip&& skip = Skip()) {
    using Ref = typename M::Ref;
    if (!m.is_element(n) || (!itertext && n != root && is_kind(m, n, TagKind::Table))) return;
    std::string scratch;
    xml::generic::walk2(
        m, n,
        [&](Ref x) {
            if (m.is_element(x)) {
                if (x != n) {
                    if ((!itertext && is_kind(m, x, TagKind::Table)) || skip(x)) {
                        join.boundary();
                        return false;
                    }
                    if (!is_inline(m, x)) join.boundary();
                }
                auto [before, after] = text_edges(m, x, n);
                join.text(m.text_view(x, scratch), before, after);
                return true;
            }
            join.boundary();
            if (itertext && m.is_entity_ref(x)) join.text(m.entity_text(x), Edge::Other, Edge::Other);
            return false;
        },
        [&](Ref x) {
            if (x == n) return;
            if (!is_inline(m, x)) join.boundary();
            auto [before, after] = tail_edges(m, x, n);
            join.text(m.tail_view(x, scratch), before, after);
        });
}

// `_cell_text`: nothing for a node that is not an element; otherwise the text
// of the element read as above, a "table" nested inside contributing nothing
// of its own subtree (its tail still counts), comments, PIs and entity
// references only their tails. The element itself may be a table: it is read
// whole but for the tables nested in it. Appends to `out`; true when anything
// was appended.
template <class M>
bool append_cell_text(const M& m, typename M::Ref n, std::string& out) {
    RunJoiner join(out);
    join_text(m, n, n, join, false);
    return !join.empty();
}

template <class M>
std::string cell_text(const M& m, typename M::Ref n) {
    std::string out;
    append_cell_text(m, n, out);
    return out;
}

// `_collect_text(node, parts, root=root)`: the text of `node` as cell_text
// reads it, `root` being the element whose text is collected (only tables
// other than `root` are left out), appended to `parts` run by run: the pieces
// that nothing separates make one part, so that the parts joined by one blank
// are the text.
template <class M>
void collect_text(const M& m, typename M::Ref node, std::vector<std::string>& parts, typename M::Ref root) {
    std::string text;
    std::vector<size_t> breaks;
    RunJoiner join(text);
    join.breaks = &breaks;
    join_text(m, node, root, join, false);
    if (join.empty()) return;
    size_t from = 0;
    for (size_t at : breaks) {
        parts.emplace_back(text, from, at - from);
        from = at + 1;
    }
    parts.emplace_back(text, from);
}

// The sibling text of the table context: lxml's itertext() pieces of `n`,
// joined as above.
template <class M>
std::string itertext_joined(const M& m, typename M::Ref n) {
    std::string out;
    RunJoiner join(out);
    join_text(m, n, n, join, true);
    return out;
}

// `_owner_table`: the nearest ancestor (parent first; never n itself) whose
// tag name is "table"; none when there is none.
template <class M>
typename M::Ref owner_table(const M& m, typename M::Ref n) {
    if (n == M::none) return M::none;
    for (auto p = m.parent(n); p != M::none; p = m.parent(p))
        if (is_kind(m, p, TagKind::Table)) return p;
    return M::none;
}

}  // namespace velquin::tables
