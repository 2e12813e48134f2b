// Reading every export file back before the export reports success.
//
// The CSV file is read with the host's csv module, the workbook's archive with
// the host's zipfile; the worksheet is parsed by libxml2 strictly (a document
// that is not well-formed is refused) and without expanding entities: a
// declared entity stays a reference and contributes no text.
#include <string>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/market_data/_seasonsheet.hpp"

namespace velquin::seasonsheet {

namespace {

constexpr const char* kSheetMember = "xl/worksheets/sheet1.xml";

using Table = std::vector<std::vector<std::string>>;

bool is_main(const xml::Node* n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           xmlStrEqual(n->ns->href, BAD_CAST kMainNs) && xmlStrEqual(n->name, BAD_CAST local);
}

// Element children of `n` that are `local` in the main namespace, in order.
template <class F>
void each_child(const xml::Node* n, const char* local, F&& f) {
    for (const xml::Node* c = n->children; c; c = c->next)
        if (is_main(c, local)) f(c);
}

const xml::Node* first_child(const xml::Node* n, const char* local) {
    for (const xml::Node* c = n->children; c; c = c->next)
        if (is_main(c, local)) return c;
    return nullptr;
}

// The element's own text as ElementTree gives it: the text before its first
// child element (comments and processing instructions are not part of the
// tree there; an unexpanded entity reference adds nothing).
std::string leading_text(const xml::Node* n) {
    std::string out;
    for (const xml::Node* c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) break;
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    }
    return out;
}

std::string cell_text(const xml::Node* cell) {
    // main:is/main:t, the first match; else main:v; else "".
    const xml::Node* found = nullptr;
    for (const xml::Node* is = cell->children; is && !found; is = is->next)
        if (is_main(is, "is")) found = first_child(is, "t");
    if (!found) found = first_child(cell, "v");
    return found ? leading_text(found) : std::string();
}

// The rows of .//main:sheetData/main:row, as ElementTree selects them: every
// sheetData below the root in document order, each with its row children.
Table read_sheet(const xml::Doc& doc) {
    Table rows;
    xml::Node* root = xml::root(doc);
    std::vector<const xml::Node*> blocks;
    xml::generic::walk(xml::Dom{}, root, [&](xml::Node* n) {
        if (n != root && is_main(n, "sheetData")) blocks.push_back(n);
        return xml::Walk::Descend;
    });
    for (const xml::Node* block : blocks) {
        each_child(block, "row", [&](const xml::Node* row) {
            std::vector<std::string> cells;
            each_child(row, "c", [&](const xml::Node* c) { cells.push_back(cell_text(c)); });
            rows.push_back(std::move(cells));
        });
    }
    return rows;
}

Table read_xlsx_table(py::handle path) {
    py::object archive = module_attr("zipfile", "ZipFile")(path);
    py::object member;
    with_closing(archive, [&] { member = archive.attr("read")(kSheetMember); });
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(member.ptr(), &data, &size) != 0) throw_py();
    Table rows;
    bool parsed = false;
    {
        py::gil_scoped_release release;  // `member` stays referenced meanwhile
        xml::Doc doc = xml::parse_xml(std::string_view(data, static_cast<size_t>(size)), false);
        if (doc) {
            rows = read_sheet(doc);
            parsed = true;
        }
    }
    if (!parsed) {
        py::object error = module_attr("xml.etree.ElementTree", "ParseError")(
            "worksheet " + std::string(kSheetMember) + " is not well-formed XML");
        raise(error);
    }
    return rows;
}

std::vector<std::string> header_texts() {
    std::vector<std::string> out;
    for (py::handle h : headers()) out.push_back(to_utf8(h));
    return out;
}

struct Labels {
    const char* missing;
    const char* header;
    const char* count;
    const char* columns;
};
constexpr Labels kCsv = {"CSV 파일 생성 실패: ", "CSV 헤더 검증 실패.", "CSV 행 수 검증 실패: 기대 ", "CSV 열 수 검증 실패."};
constexpr Labels kXlsx = {"XLSX 파일 생성 실패: ", "XLSX 헤더 검증 실패.", "XLSX 행 수 검증 실패: 기대 ",
                          "XLSX 열 수 검증 실패."};

void require_file(py::handle path, const Labels& labels) {
    py::object p = as_path(path);
    if (!truthy(p.attr("exists")()) || equals(p.attr("stat")().attr("st_size"), py::int_(0)))
        raise(PyExc_ValueError, std::string(labels.missing) + str(path));
}

// Steps 3 to 6 of both checks, on a table of UTF-8 texts.
py::tuple check_table(const Table& table, py::handle expected_rows, const Labels& labels) {
    const std::vector<std::string> head = header_texts();
    if (table.empty() || table.front() != head) raise(PyExc_ValueError, labels.header);
    const size_t found = table.size() - 1;
    py::int_ found_obj(found);
    int differs = PyObject_RichCompareBool(found_obj.ptr(), expected_rows.ptr(), Py_NE);
    if (differs < 0) throw_py();
    if (differs)
        raise(PyExc_ValueError, std::string(labels.count) + str(expected_rows) + ", 실제 " + std::to_string(found) + ".");
    for (size_t i = 1; i < table.size(); ++i)
        if (table[i].size() != head.size()) raise(PyExc_ValueError, labels.columns);
    return py::make_tuple(found_obj, py::int_(head.size()));
}

}  // namespace

py::tuple validate_csv(py::handle path, py::handle expected_rows) {
    require_file(path, kCsv);
    py::object file = builtin("open")(as_path(path), py::arg("encoding") = "utf-8-sig", py::arg("newline") = "");
    py::list records;
    with_closing(file, [&] { records = py::list(module_attr("csv", "reader")(file)); });
    Table table;
    table.reserve(records.size());
    for (py::handle record : records) {
        std::vector<std::string> fields;
        for (py::handle field : record) fields.push_back(to_utf8(field));
        table.push_back(std::move(fields));
    }
    return check_table(table, expected_rows, kCsv);
}

py::tuple validate_xlsx(py::handle path, py::handle expected_rows) {
    require_file(path, kXlsx);
    return check_table(read_xlsx_table(path), expected_rows, kXlsx);
}

py::list read_xlsx_rows(py::handle path) {
    py::list out;
    for (const auto& row : read_xlsx_table(path)) {
        py::list cells;
        for (const auto& cell : row) cells.append(from_utf8(cell));
        out.append(cells);
    }
    return out;
}

void define_check(py::module_& m) {
    m.def(
        "validate_csv", [](py::object path, py::object expected_rows) { return validate_csv(path, expected_rows); },
        py::arg("path"), py::arg("expected_rows"),
        "Reads a written CSV file back: (data rows, columns), or ValueError when it is missing, empty, has "
        "another header, row count or column count.");
    m.def(
        "validate_xlsx", [](py::object path, py::object expected_rows) { return validate_xlsx(path, expected_rows); },
        py::arg("path"), py::arg("expected_rows"), "The same check for a written workbook.");
    m.def(
        "_read_xlsx_rows", [](py::object path) { return read_xlsx_rows(path); }, py::arg("path"),
        "The cell texts of the workbook's worksheet, row by row (inline string, else value, else \"\").");
}

}  // namespace velquin::seasonsheet
