// Form parsing: a DART document's bytes become a ParsedForm with the names, the
// span-unfolded grid of every table and the labelled entries.
//
// The tree is analysed in C++ first (names, grids, entries, text); Python
// records are made afterwards in one pass. Every walk is iterative, and a
// table's rows are sought without entering the tables nested in it, so every
// node is visited by one table walk only.

#include "velquin/core/gil.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/documents/_keyfiling.hpp"
#include "velquin/documents/document_input.hpp"
#include "velquin/documents/span_grid.hpp"

namespace velquin::keyfiling {
namespace {

// The phrase of a correction filing's notice (is_correction).
constexpr std::string_view CORRECTION_MARK = "정정대상 공시서류";

struct Cell {
    std::string text;
    bool is_value;
};

struct Grid {
    std::vector<Cell> cells;                 // by key
    std::vector<std::vector<uint32_t>> rows;  // keys per position
    bool has_values = false;
};

struct FormData {
    std::string doc_name, company, corp_code, text;
    std::vector<Grid> tables;
    // A correction filing's parts that hold no current value (set_aside,
    // set_aside_text): indices into `tables`, and (start, end) code points of `text`.
    std::vector<size_t> set_aside;
    std::vector<std::pair<size_t, size_t>> set_aside_text;
};

using Tree = xml::Tree;
using Node = Tree::Ref;

// Character data of `n`: its text, then every descendant's text and tail, in
// document order (comment and PI contents left out; `n`'s own tail left out).
std::string char_data(const Tree& t, Node n) {
    std::string out, scratch;
    xml::generic::walk2(
        t, n,
        [&](Node x) {
            if (t.is_element(x)) out.append(t.text_view(x, scratch));
            return true;
        },
        [&](Node x) {
            if (x != n) out.append(t.tail_view(x, scratch));
        });
    return out;
}

// 1: value cell, 0: label cell, -1: not a cell.
int cell_kind(const Tree& t, Node c) {
    if (!t.is_element(c)) return -1;
    const std::string& tag = t.tag_name(c);
    if (!tables::is_cell_tag(tag)) return -1;
    return tag == "te" || tag == "tu" ? 1 : 0;
}

// Work limits for hostile documents; neither changes the reading of a real
// form.
// - Cell texts: a cell's text takes in everything below it but nested
//   tables. Reading a cell costs its subtree's weight (nodes plus text bytes,
//   a nested table counting 1), charged against one budget per document of
//   8 x (input bytes + nodes) + 32,000,000; past it a cell's text is left
//   empty. In a well-formed form every node lies in at most one or two cells
//   of one table (tables are nested through their cells), so the texts read
//   weigh about the input once or twice. Markup that leaves its cells open
//   around the rows after them (HTML-style, end tags omitted) nests every
//   later row in each cell, so its texts grow with the square of the rows:
//   1,000 such rows (13 MB of cell texts from 37 KB of markup) are still read
//   whole; the budget stops hostile nesting (100,000 levels) from making
//   terabytes: the texts stay within 8 times the input plus 32 MB.
// - Grid positions: the span grid's position budget (tables::position_budget,
//   checked while each row fills) over all tables of the form; a form past
//   it has no tables and no entries (its names and text are still read).
struct Limits {
    std::vector<uint64_t> weight;  // per node: what reading its cell text costs
    uint64_t text_budget = 0;
    tables::Budget positions{0};
};

void prepare_limits(const Tree& t, size_t input_size, Limits& lim) {
    lim.weight.assign(t.size(), 0);
    std::string scratch;
    xml::generic::walk2(
        t, t.root(), [&](Node) { return true; },
        [&](Node x) {
            lim.weight[x] += 1 + t.text_view(x, scratch).size() + t.tail_view(x, scratch).size();
            Node p = t.parent(x);
            if (p != Tree::none) lim.weight[p] += t.tag_is(x, "table") ? 1 : lim.weight[x];
        });
    lim.text_budget = 8 * (static_cast<uint64_t>(input_size) + t.size()) + 32'000'000;
    lim.positions = tables::Budget{tables::position_budget(input_size)};
}

std::string limited_cell_text(const Tree& t, Node c, Limits& lim) {
    uint64_t w = lim.weight[c];
    if (w > lim.text_budget) return {};
    lim.text_budget -= w;
    return clean(tables::cell_text(t, c));
}

// `_grid`: false when the position budget ran out.
bool build_grid(const Tree& t, Node table, Grid& g, Limits& lim) {
    return tables::unfold_table(
        t, table, lim.positions, [&](Node c) { return cell_kind(t, c) >= 0; },
        [&](Node c, tables::CellValues& v) {
            v.first = v.rest = static_cast<uint32_t>(g.cells.size());  // one slot at every position
            bool value = cell_kind(t, c) == 1;
            g.cells.push_back({limited_cell_text(t, c, lim), value});
            g.has_values = g.has_values || value;
            return true;
        },
        [&](std::vector<uint32_t>& row) {
            if (!row.empty()) g.rows.push_back(std::move(row));
        });
}

// ---------------------------------------------------------------------------
// Correction filings
//
// DART's correction filing opens with a notice (the CORRECTION element:
// 정정대상 공시서류, its first filing date, 3. 정정사항 with the table of
// changes), then holds the corrected document. Some filers also write the
// form twice, each copy under a heading in brackets: "【정정 전】" the copy the
// filing withdraws, "【정정 후】" the corrected one. Neither the table of
// changes nor a withdrawn copy holds a current value.
//
// A withdrawn copy is what stands from a "before" heading up to the next
// "after" heading, and no further than the end of the notice that holds the
// heading; a "before" heading with no "after" heading following it marks
// nothing. Headings are read only in the text outside tables (a cell's
// "【정정 전】 참조" points, it heads nothing) and outside the editor's notes and
// the filer guidance (COMMENT, LIBRARYLIST, FILENAME, WARNING). Inside a
// notice, whose prose is about the correction alone, the words stand without
// brackets too, as DART's notices write them ("*(주1) 정정전" above the
// withdrawn excerpt, "*(주2) 정정후" above the new one).

// A heading of a copy at byte `i` of `s`: "정정", then "전" or "후", white
// space anywhere between (DART's editor cuts a line into SPANs at any point),
// in a pair of brackets, or (`bare`) as a word of its own: neither a letter
// nor a digit right before or after it. 0: none; 1: before; 2: after. On a
// heading, `i` moves past it.
int copy_heading(std::string_view s, size_t& i, bool bare) {
    size_t j = i;
    char32_t close = closing_bracket(text::next_cp(s, j));
    if (!close) {
        if (!bare) return 0;
        j = i;
        size_t k = i;
        if (k > 0 && text::is_alnum(text::prev_cp(s, k))) return 0;
    }
    auto next = [&]() {
        j = text::skip_space(s, j);
        return j < s.size() ? text::next_cp(s, j) : char32_t{0};
    };
    if (next() != U'정' || next() != U'정') return 0;
    char32_t side = next();
    if (side != U'전' && side != U'후') return 0;
    if (close && next() != close) return 0;
    if (!close && j < s.size()) {
        size_t k = j;
        if (text::is_alnum(text::next_cp(s, k))) return 0;
    }
    i = j;
    return side == U'전' ? 1 : 2;
}

struct TextSpan {
    size_t start, end;
};

// A copy's heading found in the text outside tables.
struct Heading {
    size_t at;          // raw offset
    int side;           // 1 before, 2 after
    size_t notice_end;  // raw end of the innermost notice (CORRECTION) that holds it, or npos
};
// The raw text (char_data of the root: element texts and tails in document
// order), the places of the tables in it, and the copies' headings.
struct CorrectionScan {
    std::string raw;
    std::vector<std::pair<Node, TextSpan>> tables;  // every table element
    std::vector<Heading> headings;                  // in document order
};

void scan_correction(const Tree& t, CorrectionScan& sc) {
    constexpr size_t none = std::string::npos;
    std::string outside;  // text outside tables and notes
    struct Piece {
        size_t outside, raw, notice;  // offsets where it starts; the innermost open notice, or none
    };
    std::vector<Piece> pieces;
    std::vector<size_t> notice_end;  // by notice, in the order they open
    std::vector<std::pair<Node, size_t>> open_tables, open_notices;  // (node, raw start / notice)
    size_t in_table = 0, in_note = 0;
    std::string scratch;
    auto add = [&](std::string_view piece) {
        if (piece.empty()) return;
        if (in_table == 0 && in_note == 0) {
            pieces.push_back({outside.size(), sc.raw.size(), open_notices.empty() ? none : open_notices.back().second});
            outside.append(piece);
        }
        sc.raw.append(piece);
    };
    auto is_note = [&](Node x) {
        return t.tag_is(x, "comment") || t.tag_is(x, "librarylist") || t.tag_is(x, "filename") ||
               t.tag_is(x, "warning");
    };
    Node root = t.root();
    xml::generic::walk2(
        t, root,
        [&](Node x) {
            if (!t.is_element(x)) return true;
            if (t.tag_is(x, "table")) {
                open_tables.emplace_back(x, sc.raw.size());
                ++in_table;
            } else if (t.tag_is(x, "correction")) {
                open_notices.emplace_back(x, notice_end.size());
                notice_end.push_back(none);
            } else if (is_note(x)) {
                ++in_note;
            }
            add(t.text_view(x, scratch));
            return true;
        },
        [&](Node x) {
            if (t.is_element(x)) {
                if (!open_tables.empty() && open_tables.back().first == x) {
                    sc.tables.push_back({x, {open_tables.back().second, sc.raw.size()}});
                    open_tables.pop_back();
                    --in_table;
                } else if (!open_notices.empty() && open_notices.back().first == x) {
                    notice_end[open_notices.back().second] = sc.raw.size();
                    open_notices.pop_back();
                } else if (is_note(x)) {
                    --in_note;
                }
            }
            if (x != root) add(t.tail_view(x, scratch));
        });
    auto piece_at = [&](size_t at) {
        return std::prev(std::upper_bound(pieces.begin(), pieces.end(), at,
                                          [](size_t o, const Piece& p) { return o < p.outside; }));
    };
    for (size_t i = 0; i < outside.size();) {
        size_t at = i;
        char32_t c = text::next_cp(outside, i);
        if (c != U'정' && !closing_bracket(c)) continue;
        auto piece = piece_at(at);
        i = at;
        if (int side = copy_heading(outside, i, piece->notice != none)) {
            sc.headings.push_back({piece->raw + (at - piece->outside), side,
                                   piece->notice == none ? none : notice_end[piece->notice]});
        } else {
            text::next_cp(outside, i);
        }
    }
}

// The withdrawn copies, apart and in order: each from a "before" heading to the
// next "after" heading or the end of the notice that holds the "before"
// heading, whichever comes first; a "before" heading with no "after" heading
// anywhere after it opens none.
std::vector<TextSpan> withdrawn_copies(const CorrectionScan& sc) {
    constexpr size_t none = std::string::npos;
    size_t last_after = none;
    for (const Heading& h : sc.headings)
        if (h.side == 2) last_after = h.at;
    std::vector<TextSpan> out;
    const Heading* open = nullptr;
    for (const Heading& h : sc.headings) {
        if (open && open->notice_end <= h.at) {  // its notice ended before this heading
            out.push_back({open->at, open->notice_end});
            open = nullptr;
        }
        if (h.side == 1 && !open && last_after != none && h.at < last_after) {
            open = &h;
        } else if (h.side == 2 && open) {
            out.push_back({open->at, std::min(h.at, open->notice_end)});
            open = nullptr;
        }
    }
    return out;
}

// Code-point offsets in " ".join(raw.split()) of the sorted byte offsets
// `at` of `raw`: the length of the collapsed text of raw[:at].
std::vector<size_t> collapsed_offsets(std::string_view raw, const std::vector<size_t>& at) {
    std::vector<size_t> out;
    out.reserve(at.size());
    size_t len = 0, k = 0;
    bool started = false, gap = false;
    for (size_t i = 0; i < raw.size();) {
        while (k < at.size() && at[k] <= i) ++k, out.push_back(len);
        char32_t c = text::next_cp(raw, i);
        if (text::is_space(c)) {
            gap = started;
            continue;
        }
        len += gap ? 2 : 1;
        gap = false;
        started = true;
    }
    while (k < at.size()) ++k, out.push_back(len);
    return out;
}

// The table of changes among a grid's first rows.
bool is_change_table(const Grid& g) {
    std::vector<std::vector<CellRef>> rows;
    for (size_t r = 0; r < g.rows.size() && r < 3; ++r) {
        rows.emplace_back();
        for (uint32_t k : g.rows[r]) rows.back().push_back({k, g.cells[k].text, g.cells[k].is_value});
    }
    return change_columns(rows).has_value();
}

void mark_set_aside(const Tree& t, const std::vector<Node>& table_nodes, FormData& out) {
    CorrectionScan sc;
    scan_correction(t, sc);
    std::vector<TextSpan> parts = withdrawn_copies(sc);
    const std::vector<TextSpan> copies = parts;
    // Tables by node, for their places in the text.
    std::vector<std::pair<Node, TextSpan>> by_node = std::move(sc.tables);
    std::sort(by_node.begin(), by_node.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < out.tables.size(); ++i) {
        auto it = std::lower_bound(by_node.begin(), by_node.end(), table_nodes[i],
                                   [](const auto& a, Node n) { return a.first < n; });
        if (it == by_node.end() || it->first != table_nodes[i]) continue;
        TextSpan place = it->second;
        // The copies are apart and in order: the last one that starts at or before the table.
        auto c = std::upper_bound(copies.begin(), copies.end(), place.start,
                                  [](size_t at, const TextSpan& s) { return at < s.start; });
        if (c != copies.begin() && place.start < std::prev(c)->end) {
            out.set_aside.push_back(i);
        } else if (is_change_table(out.tables[i])) {
            out.set_aside.push_back(i);
            parts.push_back(place);
        }
    }
    if (parts.empty()) return;
    std::sort(parts.begin(), parts.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
    std::vector<TextSpan> merged;
    for (const TextSpan& p : parts) {
        if (!merged.empty() && p.start <= merged.back().end) merged.back().end = std::max(merged.back().end, p.end);
        else merged.push_back(p);
    }
    std::vector<size_t> at;
    for (const TextSpan& p : merged) at.push_back(p.start), at.push_back(p.end);
    std::vector<size_t> cps = collapsed_offsets(sc.raw, at);
    for (size_t k = 0; k + 1 < cps.size(); k += 2)
        if (cps[k] < cps[k + 1]) out.set_aside_text.emplace_back(cps[k], cps[k + 1]);
}

void analyse(const Tree& t, size_t input_size, FormData& out) {
    Limits lim;
    prepare_limits(t, input_size, lim);
    std::vector<Node> table_nodes;  // of out.tables
    bool have_doc_name = false, have_title = false, have_company = false;
    std::string title;
    Node root = t.root();
    xml::generic::walk(t, root, [&](Node n) {
        if (!t.is_element(n)) return xml::Walk::Skip;
        const std::string& tag = t.tag_name(n);
        if (tag == "table") {
            Grid g;
            if (!lim.positions.exceeded && build_grid(t, n, g, lim) && !g.rows.empty()) {
                out.tables.push_back(std::move(g));
                table_nodes.push_back(n);
            }
        } else if (!have_doc_name && tag == "document-name") {
            have_doc_name = true;
            out.doc_name = clean(char_data(t, n));
        } else if (!have_company && tag == "company-name") {
            have_company = true;
            out.company = clean(char_data(t, n));
            std::string code(text::strip(t.attr(n, "AREGCIK").value_or("")));
            if (text::cp_len(code) == 8 && text::all_digit(code)) out.corp_code = code;
        } else if (!have_title && tag == "title" && t.tag_is(t.parent(n), "head")) {
            have_title = true;
            title = clean(char_data(t, n));
        }
        return xml::Walk::Descend;
    });
    if (!have_doc_name && have_title) {
        std::vector<std::string_view> pieces;
        size_t at = 0;
        for (;;) {
            size_t slash = title.find('/', at);
            std::string_view piece = std::string_view(title).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        if (pieces.size() >= 2) out.doc_name = std::string(pieces[1]);
        else if (pieces.size() == 1) out.doc_name = std::string(pieces[0]);
    }
    if (lim.positions.exceeded) out.tables.clear(), table_nodes.clear();
    out.text = clean(char_data(t, root));
    if (text::contains(out.text, CORRECTION_MARK)) mark_set_aside(t, table_nodes, out);
}

// Raw references for the record-building loop: the form holds tens of
// thousands of records, so this pass avoids wrapper copies.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {
        if (!p) throw_py();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* r = p;
        p = nullptr;
        return r;
    }
};

// Pauses the cyclic collector while records are made: tens of thousands of
// new containers would otherwise run many young-generation collections that
// find nothing (the records hold no cycles); a 2 MB form parses 23% faster.
// The state is restored on every exit, an exception or MemoryError included,
// and a collector the caller had disabled stays disabled. No Python code runs
// in between, so no other thread can observe the pause.
struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
        if (was) PyGC_Enable();
    }
};

// A new reference to the text as a str (core's from_utf8).
PyObject* str_of(std::string_view s) { return from_utf8(s).release().ptr(); }

// A record made without calling its class (core's bare_record): the classes
// are this module's own plain dataclasses, every field stored below in order.
Ref record(PyObject* cls) { return Ref(bare_record(cls).release().ptr()); }

void set(PyObject* obj, PyObject* name, PyObject* value) { init_field(obj, name, value); }

py::object make_form(FormData& d) {
    auto& st = state();
    GcPause pause;
    Ref tables(PyList_New(0)), entries(PyList_New(0));
    bool marks_values = false;
    for (const auto& g : d.tables) marks_values = marks_values || g.has_values;
    PyObject *k_key = st.s_key.ptr(), *k_text = st.s_text.ptr(), *k_is_value = st.s_is_value.ptr(),
             *k_path = st.s_path.ptr(), *k_value = st.s_value.ptr(), *k_table = st.s_table.ptr();
    std::vector<Ref> slots;
    std::vector<PyObject*> texts;  // borrowed from the slots
    std::vector<RawEntry> raw;
    std::vector<CellRef> refs;
    for (size_t ti = 0; ti < d.tables.size(); ++ti) {
        const Grid& g = d.tables[ti];
        Ref index(PyLong_FromSize_t(ti));
        slots.clear();
        texts.clear();
        slots.reserve(g.cells.size());
        for (size_t k = 0; k < g.cells.size(); ++k) {
            Ref s = record(st.Slot.ptr());
            Ref key(PyLong_FromSize_t(k)), text(str_of(g.cells[k].text));
            set(s.p, k_key, key.p);
            set(s.p, k_text, text.p);
            set(s.p, k_is_value, g.cells[k].is_value ? Py_True : Py_False);
            texts.push_back(text.p);
            slots.push_back(std::move(s));
        }
        Ref grid(PyList_New(static_cast<Py_ssize_t>(g.rows.size())));
        for (size_t r = 0; r < g.rows.size(); ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(g.rows[r].size()));
            if (!row) throw_py();
            PyList_SET_ITEM(grid.p, static_cast<Py_ssize_t>(r), row);
            for (size_t p = 0; p < g.rows[r].size(); ++p) {
                PyObject* slot = slots[g.rows[r][p]].p;
                Py_INCREF(slot);
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(p), slot);
            }
        }
        Ref t = record(st.Table.ptr());
        set(t.p, st.s_index.ptr(), index.p);
        set(t.p, st.s_grid.ptr(), grid.p);
        set(t.p, st.s_has_values.ptr(), g.has_values ? Py_True : Py_False);
        if (PyList_Append(tables.p, t.p) < 0) throw_py();
        if (marks_values && !g.has_values) continue;
        for (const auto& keys : g.rows) {
            refs.clear();
            for (uint32_t k : keys) refs.push_back({k, g.cells[k].text, g.cells[k].is_value});
            raw.clear();
            if (marks_values) row_entries(refs, raw);
            else fallback_row_entries(refs, raw);
            for (const auto& r : raw) {
                Ref path(PyList_New(static_cast<Py_ssize_t>(r.path.size())));
                for (size_t i = 0; i < r.path.size(); ++i) {
                    PyObject* label = texts[refs[r.path[i]].key];
                    Py_INCREF(label);
                    PyList_SET_ITEM(path.p, static_cast<Py_ssize_t>(i), label);
                }
                Ref value;
                if (r.values.size() == 1) {
                    value.p = texts[refs[r.values[0]].key];
                    Py_INCREF(value.p);
                } else {
                    value.p = str_of(entry_value(refs, r));
                }
                Ref e = record(st.Entry.ptr());
                set(e.p, k_path, path.p);
                set(e.p, k_value, value.p);
                set(e.p, k_table, index.p);
                if (PyList_Append(entries.p, e.p) < 0) throw_py();
            }
        }
    }
    Ref form = record(st.ParsedForm.ptr());
    Ref doc_name(str_of(d.doc_name)), company(str_of(d.company)), code(str_of(d.corp_code)), text(str_of(d.text));
    set(form.p, st.s_doc_name.ptr(), doc_name.p);
    set(form.p, st.s_company.ptr(), company.p);
    set(form.p, st.s_corp_code.ptr(), code.p);
    set(form.p, st.s_tables.ptr(), tables.p);
    set(form.p, st.s_entries.ptr(), entries.p);
    set(form.p, st.s_is_correction.ptr(), text::contains(d.text, CORRECTION_MARK) ? Py_True : Py_False);
    set(form.p, st.s_text.ptr(), text.p);
    Ref aside(PyList_New(static_cast<Py_ssize_t>(d.set_aside.size())));
    for (size_t i = 0; i < d.set_aside.size(); ++i) {
        PyObject* index = PyLong_FromSize_t(d.set_aside[i]);
        if (!index) throw_py();
        PyList_SET_ITEM(aside.p, static_cast<Py_ssize_t>(i), index);
    }
    Ref aside_text(PyList_New(static_cast<Py_ssize_t>(d.set_aside_text.size())));
    for (size_t i = 0; i < d.set_aside_text.size(); ++i) {
        PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(d.set_aside_text[i].first),
                                       static_cast<Py_ssize_t>(d.set_aside_text[i].second));
        if (!pair) throw_py();
        PyList_SET_ITEM(aside_text.p, static_cast<Py_ssize_t>(i), pair);
    }
    set(form.p, st.s_set_aside.ptr(), aside.p);
    set(form.p, st.s_set_aside_text.ptr(), aside_text.p);
    return py::reinterpret_steal<py::object>(form.release());
}

// What the parser does not take (none, a str that declares an encoding, a
// buffer that cannot be read, no document at all) is an ordinary failure:
// the default record.
py::object parse_form(py::handle xml_bytes) {
    auto& st = state();
    if (xml_bytes.is_none()) return st.ParsedForm();
    documents::DocumentBytes in = documents::read_parseable(xml_bytes);
    if (!in.parseable() || in.bytes().empty()) return st.ParsedForm();
    std::string_view bytes = in.bytes();
    FormData d;
    // Parsing and analysis touch no Python object (nor does this frame hold
    // one meanwhile: see core/gil.hpp).
    bool parsed = without_gil([&] {
        xml::TreeOptions options;
        options.encoding = in.encoding();
        options.attributes = {"COLSPAN", "colspan", "ROWSPAN", "rowspan", "AREGCIK"};
        std::unique_ptr<Tree> tree = xml::parse_tree(bytes, options);
        if (!tree || tree->root() == Tree::none) return false;
        analyse(*tree, bytes.size(), d);
        return true;
    });
    if (!parsed) return st.ParsedForm();
    return make_form(d);
}

}  // namespace

void init_form(py::module_& m) {
    m.def("parse_form", [](py::handle xml_bytes) { return parse_form(xml_bytes); }, py::arg("xml_bytes"));
}

}  // namespace velquin::keyfiling
