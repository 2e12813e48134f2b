// Form parsing: a DART document's bytes become a ParsedForm with the names, the
// span-unfolded grid of every table and the labelled entries.
//
// The tree is analysed in C++ first (names, grids, entries, text); Python
// records are made afterwards in one pass. Every walk is iterative, and a
// table's rows are sought without entering the tables nested in it, so every
// node is visited by one table walk only.
#include <unordered_map>

#include "velquin/core/xml.hpp"
#include "velquin/documents/_keyfiling.hpp"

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

// Character data of `n`: its text, then every descendant's text and tail, in
// document order (comment and PI contents left out; `n`'s own tail left out).
std::string char_data(xml::Node* n) {
    std::string out;
    xml::walk2(
        n,
        [&](xml::Node* x) {
            if (xml::is_element(x)) xml::append_text(x, out);
            return true;
        },
        [&](xml::Node* x) {
            if (x != n) xml::append_tail(x, out);
        });
    return out;
}

bool is_cell(const xml::Node* c, bool& is_value) {
    if (!xml::is_element(c)) return false;
    if (xml::tag_is(c, "te") || xml::tag_is(c, "tu")) { is_value = true; return true; }
    if (xml::tag_is(c, "td") || xml::tag_is(c, "th")) { is_value = false; return true; }
    return false;
}

void build_grid(xml::Node* table, Grid& g) {
    // column -> (rows still to fill, key)
    std::unordered_map<size_t, std::pair<int, uint32_t>> carry;
    std::vector<xml::Node*> cells;
    xml::walk(table, [&](xml::Node* n) {
        if (n == table) return xml::Walk::Descend;
        if (!xml::is_element(n)) return xml::Walk::Skip;
        if (xml::tag_is(n, "table")) return xml::Walk::Skip;  // rows of its own
        if (!xml::tag_is(n, "tr")) return xml::Walk::Descend;
        cells.clear();
        for (xml::Node* c = xml::first_child(n); c; c = xml::next_sibling(c)) {
            bool v;
            if (is_cell(c, v)) cells.push_back(c);
        }
        std::vector<uint32_t> row;
        size_t col = 0, ci = 0;
        for (;;) {
            auto it = carry.find(col);
            if (it != carry.end()) {
                row.push_back(it->second.second);
                if (it->second.first <= 1) carry.erase(it);
                else it->second.first -= 1;
                ++col;
                continue;
            }
            if (ci >= cells.size()) break;
            xml::Node* c = cells[ci++];
            bool value = false;
            is_cell(c, value);
            auto key = static_cast<uint32_t>(g.cells.size());
            g.cells.push_back({clean(xml::cell_text(c)), value});
            g.has_values = g.has_values || value;
            int cs = xml::span(c, xml::Span::Col), rs = xml::span(c, xml::Span::Row);
            for (int k = 0; k < cs; ++k) {
                row.push_back(key);
                if (rs > 1) carry[col] = {rs - 1, key};
                ++col;
            }
        }
        if (!row.empty()) g.rows.push_back(std::move(row));
        return xml::Walk::Descend;
    });
}

void analyse(xml::Node* root, FormData& out) {
    bool have_doc_name = false, have_title = false, have_company = false;
    std::string title;
    xml::walk(root, [&](xml::Node* n) {
        if (!xml::is_element(n)) return xml::Walk::Skip;
        if (!have_doc_name && xml::tag_is(n, "document-name")) {
            have_doc_name = true;
            out.doc_name = clean(char_data(n));
        } else if (!have_company && xml::tag_is(n, "company-name")) {
            have_company = true;
            out.company = clean(char_data(n));
            std::string code(text::strip(xml::attr(n, "AREGCIK").value_or("")));
            if (text::cp_len(code) == 8 && text::all_digit(code)) out.corp_code = code;
        } else if (!have_title && xml::tag_is(n, "title") && xml::tag_is(xml::parent(n), "head")) {
            have_title = true;
            title = clean(char_data(n));
        } else if (xml::tag_is(n, "table")) {
            Grid g;
            build_grid(n, g);
            if (!g.rows.empty()) out.tables.push_back(std::move(g));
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
    out.text = clean(char_data(root));
}

py::object new_list(size_t n) { return steal_checked(PyList_New(static_cast<Py_ssize_t>(n))); }

void list_set(py::handle list, size_t i, py::handle item) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.inc_ref().ptr());
}

py::object make_form(FormData& d) {
    auto& st = state();
    py::list tables, entries;
    bool marks_values = false;
    for (const auto& g : d.tables) marks_values = marks_values || g.has_values;
    for (size_t ti = 0; ti < d.tables.size(); ++ti) {
        const Grid& g = d.tables[ti];
        py::int_ index(ti);
        std::vector<py::object> slots;
        slots.reserve(g.cells.size());
        for (size_t k = 0; k < g.cells.size(); ++k) {
            py::object s = bare_instance(st.Slot);
            set_field(s, st.s_key, py::int_(k));
            set_field(s, st.s_text, from_utf8(g.cells[k].text));
            set_field(s, st.s_is_value, py::bool_(g.cells[k].is_value));
            slots.push_back(std::move(s));
        }
        py::object grid = new_list(g.rows.size());
        for (size_t r = 0; r < g.rows.size(); ++r) {
            py::object row = new_list(g.rows[r].size());
            for (size_t p = 0; p < g.rows[r].size(); ++p) list_set(row, p, slots[g.rows[r][p]]);
            list_set(grid, r, row);
        }
        py::object t = bare_instance(st.Table);
        set_field(t, st.s_index, index);
        set_field(t, st.s_grid, grid);
        set_field(t, st.s_has_values, py::bool_(g.has_values));
        tables.append(t);
        if (marks_values && !g.has_values) continue;
        std::vector<RawEntry> raw;
        std::vector<CellRef> refs;
        for (const auto& keys : g.rows) {
            refs.clear();
            for (uint32_t k : keys) refs.push_back({k, g.cells[k].text, g.cells[k].is_value});
            if (marks_values) row_entries(refs, raw);
            else fallback_row_entries(refs, raw);
        }
        for (const auto& r : raw) {
            py::object path = new_list(r.path.size());
            for (size_t i = 0; i < r.path.size(); ++i) list_set(path, i, from_utf8(r.path[i]));
            py::object e = bare_instance(st.Entry);
            set_field(e, st.s_path, path);
            set_field(e, st.s_value, from_utf8(r.value));
            set_field(e, st.s_table, index);
            entries.append(e);
        }
    }
    py::object form = bare_instance(st.ParsedForm);
    set_field(form, st.s_doc_name, from_utf8(d.doc_name));
    set_field(form, st.s_company, from_utf8(d.company));
    set_field(form, st.s_corp_code, from_utf8(d.corp_code));
    set_field(form, st.s_tables, tables);
    set_field(form, st.s_entries, entries);
    set_field(form, st.s_is_correction, py::bool_(text::contains(d.text, "정정대상 공시서류")));
    set_field(form, st.s_text, from_utf8(d.text));
    return form;
}

py::object parse_form(py::handle xml_bytes) {
    auto& st = state();
    std::string owned;
    std::string_view bytes;
    if (xml_bytes.is_none()) return st.ParsedForm();
    if (PyBytes_Check(xml_bytes.ptr())) {
        bytes = std::string_view(PyBytes_AS_STRING(xml_bytes.ptr()),
                                 static_cast<size_t>(PyBytes_GET_SIZE(xml_bytes.ptr())));
    } else if (PyUnicode_Check(xml_bytes.ptr())) {
        owned = to_utf8(xml_bytes);
        bytes = owned;
    } else if (PyObject_CheckBuffer(xml_bytes.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(xml_bytes.ptr(), &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            return st.ParsedForm();
        }
        owned.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
        bytes = owned;
    } else {
        return st.ParsedForm();
    }
    if (bytes.empty()) return st.ParsedForm();
    xml::Doc doc;
    {
        py::gil_scoped_release nogil;
        doc = xml::parse_xml(bytes, true);
    }
    xml::Node* root = xml::root(doc);
    if (!root) return st.ParsedForm();
    FormData d;
    analyse(root, d);
    doc.reset();
    return make_form(d);
}

}  // namespace

void init_form(py::module_& m) {
    m.def("parse_form", [](py::handle xml_bytes) { return parse_form(xml_bytes); }, py::arg("xml_bytes"));
}

}  // namespace velquin::keyfiling
