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

void analyse(const Tree& t, size_t input_size, FormData& out) {
    Limits lim;
    prepare_limits(t, input_size, lim);
    bool have_doc_name = false, have_title = false, have_company = false;
    std::string title;
    Node root = t.root();
    xml::generic::walk(t, root, [&](Node n) {
        if (!t.is_element(n)) return xml::Walk::Skip;
        const std::string& tag = t.tag_name(n);
        if (tag == "table") {
            Grid g;
            if (!lim.positions.exceeded && build_grid(t, n, g, lim) && !g.rows.empty())
                out.tables.push_back(std::move(g));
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
    if (lim.positions.exceeded) out.tables.clear();
    out.text = clean(char_data(t, root));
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
    set(form.p, st.s_is_correction.ptr(), text::contains(d.text, "정정대상 공시서류") ? Py_True : Py_False);
    set(form.p, st.s_text.ptr(), text.p);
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
