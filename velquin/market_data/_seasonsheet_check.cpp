// Reading every export file back before the export reports success.
//
// The CSV file is read with the host's csv module, the workbook's archive with
// the host's zipfile. The worksheet is streamed out of the archive into a
// strict SAX parse (a document that is not well-formed is refused; a declared
// entity stays a reference and contributes no text), so the check holds a row
// at a time whatever the number of rows: only each block's first row is kept,
// with counts for the rest. A cell read from its value must hold a finite
// number, as a spreadsheet requires.
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velquin/core/gil.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/xml_sax.hpp"
#include "velquin/market_data/_seasonsheet.hpp"

namespace velquin::seasonsheet {

namespace {

constexpr const char* kSheetMember = "xl/worksheets/sheet1.xml";
constexpr Py_ssize_t kReadPiece = 1 << 16;

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

// Whether a cell's value is a finite number as a spreadsheet reads one
// (xsd:double without INF and NaN): white space around, an optional sign,
// digits with an optional point, an optional exponent, and a value that a
// double holds (a value too small for one reads as zero).
bool finite_number(std::string_view v) {
    const auto xml_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!v.empty() && xml_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && xml_space(v.back())) v.remove_suffix(1);
    if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
    const char* end = v.data() + v.size();
    double x = 0;
    const auto r = std::from_chars(v.data(), end, x);
    if (r.ptr != end || r.ec == std::errc::invalid_argument) return false;
    if (r.ec == std::errc()) return std::isfinite(x);
    // Out of a double's range: past its largest value, or below its smallest.
    long double wide = 0;
    const auto w = std::from_chars(v.data(), end, wide);
    return w.ptr == end && w.ec == std::errc() && std::fabs(wide) < 1;
}

// The rows of .//main:sheetData/main:row as ElementTree selects them: every
// sheetData below the root in document order, each with its row children;
// for each row its main:c children, each cell's text the first main:is/main:t,
// else the first main:v, else "" (an element's own text: what comes before its
// first child element: comments, processing instructions and entity
// references are no part of the tree there and do not end it). A sheetData met inside another one is a block of its own,
// whose rows come after all rows of the blocks that began before it.
class SheetRows final : public xml::SaxEvents {
  public:
    // keep_all: every row's texts (the table); otherwise each block's first row
    // and, for its other rows, the count and whether any has not `width` cells.
    SheetRows(bool keep_all, size_t width) : keep_all_(keep_all), width_(width) {}

    struct Block {
        Table rows;           // keep_all: all rows; else the first row only
        size_t count = 0;     // rows seen
        bool odd_width = false;  // a row after the first with another number of cells
    };
    const std::vector<Block>& blocks() const { return blocks_; }
    // Whether a cell whose text is its value (no inline text) holds anything
    // but a finite number: a spreadsheet refuses such a cell.
    bool bad_number() const { return bad_number_; }

    // Forgets what was read, for a reading from the start.
    void reset() {
        open_.clear();
        blocks_.clear();
        rows_.clear();
        cells_.clear();
        bad_number_ = false;
    }

    void start(const char* local, const char*, const char* uri) override {
        const Kind parent = open_.empty() ? Kind::Root : open_.back().kind;
        if (!open_.empty()) ended_own_text();
        Kind kind = Kind::Other;
        if (uri && std::strcmp(uri, kMainNs) == 0) {
            if (std::strcmp(local, "sheetData") == 0 && !open_.empty()) {
                kind = Kind::SheetData;
            } else if (parent == Kind::SheetData && std::strcmp(local, "row") == 0) {
                kind = Kind::Row;
            } else if (parent == Kind::Row && std::strcmp(local, "c") == 0) {
                kind = Kind::Cell;
            } else if (parent == Kind::Cell && std::strcmp(local, "is") == 0) {
                kind = Kind::Is;
            } else if (parent == Kind::Is && std::strcmp(local, "t") == 0) {
                kind = Kind::T;
            } else if (parent == Kind::Cell && std::strcmp(local, "v") == 0) {
                kind = Kind::V;
            }
        }
        Open entry{kind};
        switch (kind) {
            case Kind::SheetData:
                entry.index = blocks_.size();
                blocks_.emplace_back();
                break;
            case Kind::Row:
                entry.index = open_.back().index;  // the block
                rows_.push_back({{}, 0, keep_all_ || blocks_[entry.index].count == 0});
                break;
            case Kind::Cell:
                cells_.emplace_back().keep = rows_.back().keep;
                break;
            case Kind::T:  // in a row not kept, only noted (for the number check)
                if (!cells_.back().t_found) {
                    cells_.back().t_found = true;
                    if (cells_.back().keep) entry.capture = &cells_.back().t;
                }
                break;
            case Kind::V:  // read in every cell, for the number check
                if (!cells_.back().v_found) {
                    cells_.back().v_found = true;
                    entry.capture = &cells_.back().v;
                }
                break;
            default:
                break;
        }
        open_.push_back(entry);
    }

    void end() override {
        if (open_.empty()) return;
        const Open closed = open_.back();
        open_.pop_back();
        switch (closed.kind) {
            case Kind::Cell: {
                CellTexts& cell = cells_.back();
                RowBuild& row = rows_.back();
                ++row.count;
                if (!cell.t_found && cell.v_found && !finite_number(cell.v)) bad_number_ = true;
                if (row.keep)
                    row.cells.push_back(cell.t_found ? std::move(cell.t) : cell.v_found ? std::move(cell.v) : std::string());
                cells_.pop_back();
                break;
            }
            case Kind::Row: {
                Block& block = blocks_[closed.index];
                RowBuild& row = rows_.back();
                if (block.count > 0 && row.count != width_) block.odd_width = true;
                if (row.keep) block.rows.push_back(std::move(row.cells));
                ++block.count;
                rows_.pop_back();
                break;
            }
            default:
                break;
        }
    }

    void text(const char* data, size_t size) override {
        if (!open_.empty() && open_.back().capture) open_.back().capture->append(data, size);
    }

  private:
    enum class Kind { Root, Other, SheetData, Row, Cell, Is, T, V };
    struct Open {
        Kind kind;
        std::string* capture = nullptr;  // where the element's own text goes, until its first child element
        size_t index = 0;                // SheetData and Row: the block
    };
    struct RowBuild {
        Row cells;         // the cells' texts, when the row is kept
        size_t count = 0;  // its cells
        bool keep = false;
    };
    struct CellTexts {
        bool keep = false;  // its row is kept: the text counts
        bool t_found = false, v_found = false;  // also in a row not kept
        std::string t, v;
    };

    void ended_own_text() { open_.back().capture = nullptr; }

    bool keep_all_;
    size_t width_;
    std::vector<Open> open_;
    std::vector<Block> blocks_;
    std::vector<RowBuild> rows_;     // the rows being read (nested blocks nest them)
    std::vector<CellTexts> cells_;   // the cells being read
    bool bad_number_ = false;
};

[[noreturn]] void raise_not_well_formed() {
    py::object error = module_attr("xml.etree.ElementTree", "ParseError")(
        "worksheet " + std::string(kSheetMember) + " is not well-formed XML");
    raise(error);
}

// Streams the worksheet member of an open archive through `parser`: false
// when the parser stopped on it (a parse that ends early still reads the
// member to its end when `to_the_end`, for the archive's own checks). The
// pieces are parsed without the GIL, and zipfile's Python code may let it go:
// references are KeptRefs and calls go through the C API (core/gil.hpp).
template <class Parser>
bool stream_member(py::handle archive, Parser& parser, bool to_the_end) {
    bool ok = true;
    KeptRef member = KeptRef::steal(PyObject_CallMethod(archive.ptr(), "open", "s", kSheetMember));
    with_closing_kept(member.get(), [&] {
        KeptRef read = KeptRef::steal(PyObject_GetAttrString(member.ptr(), "read"));
        KeptRef piece_size = KeptRef::steal(PyLong_FromSsize_t(kReadPiece));
        for (;;) {
            KeptRef piece = KeptRef::steal(PyObject_CallOneArg(read.ptr(), piece_size.ptr()));
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(piece.ptr(), &data, &size) != 0) throw_py();
            if (size == 0) break;
            if (!ok) continue;
            // `piece` stays referenced meanwhile.
            ok = without_gil([&] { return parser.feed(std::string_view(data, static_cast<size_t>(size))); });
            if (!ok && !to_the_end) return;
        }
        if (ok) ok = without_gil([&] { return parser.finish(); });
    });
    return ok;
}

// Streams the worksheet member of the workbook at `path` through `rows`: a
// quick reader first, which reads the workbooks the export writes whole; a
// worksheet it leaves (a comment, CDATA, a DOCTYPE, an error) is read again,
// from its start, by libxml2, whose verdict counts.
void read_sheet(py::handle path, SheetRows& rows) {
    KeptRef zip_file(module_attr("zipfile", "ZipFile"));
    KeptRef archive = KeptRef::steal(PyObject_CallOneArg(zip_file.ptr(), path.ptr()));
    bool well_formed = true;
    with_closing_kept(archive.get(), [&] {
        xml::PlainSax plain(rows);
        if (stream_member(archive.get(), plain, false)) return;
        rows.reset();
        xml::StrictSax strict(rows);
        well_formed = stream_member(archive.get(), strict, true);
    });
    if (!well_formed) raise_not_well_formed();
}

Table read_xlsx_table(py::handle path) {
    SheetRows rows(true, 0);
    read_sheet(path, rows);
    Table table;
    for (const auto& block : rows.blocks())
        for (const Row& row : block.rows) table.push_back(row);
    return table;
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

// pathlib is Python code, which may let the GIL go: called through the C API
// (core/gil.hpp).
void require_file(py::handle path, const Labels& labels) {
    KeptRef path_class(module_attr("pathlib", "Path"));
    KeptRef p = KeptRef::steal(PyObject_CallOneArg(path_class.ptr(), path.ptr()));
    bool missing = !truthy(KeptRef::steal(PyObject_CallMethod(p.ptr(), "exists", nullptr)).get());
    if (!missing) {
        KeptRef stat = KeptRef::steal(PyObject_CallMethod(p.ptr(), "stat", nullptr));
        KeptRef size = KeptRef::steal(PyObject_GetAttrString(stat.ptr(), "st_size"));
        KeptRef zero = KeptRef::steal(PyLong_FromLong(0));
        missing = equals(size.get(), zero.get());
    }
    if (missing) raise(PyExc_ValueError, std::string(labels.missing) + str(path));
}

// Steps 3 to 6 of both checks, on what was read: the first row, the number of
// the others and whether any of those has another number of columns.
py::tuple check_rows(const Row* first, size_t data_rows, bool odd_width, py::handle expected_rows,
                     const Labels& labels) {
    const std::vector<std::string> head = header_texts();
    if (!first || *first != head) raise(PyExc_ValueError, labels.header);
    py::int_ found_obj(data_rows);
    int differs = PyObject_RichCompareBool(found_obj.ptr(), expected_rows.ptr(), Py_NE);
    if (differs < 0) throw_py();
    if (differs)
        raise(PyExc_ValueError,
              std::string(labels.count) + str(expected_rows) + ", 실제 " + std::to_string(data_rows) + ".");
    if (odd_width) raise(PyExc_ValueError, labels.columns);
    return py::make_tuple(found_obj, py::int_(head.size()));
}

py::tuple check_table(const Table& table, py::handle expected_rows, const Labels& labels) {
    const size_t width = py::len(headers());
    bool odd_width = false;
    for (size_t i = 1; i < table.size(); ++i) odd_width = odd_width || table[i].size() != width;
    return check_rows(table.empty() ? nullptr : &table.front(), table.empty() ? 0 : table.size() - 1, odd_width,
                      expected_rows, labels);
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
    const size_t width = py::len(headers());
    SheetRows rows(false, width);
    read_sheet(path, rows);
    if (rows.bad_number()) raise(PyExc_ValueError, "XLSX 숫자 셀 검증 실패.");
    // The table's first row is the first row of the first block that has one;
    // every other row, the other blocks' first rows included, is a data row.
    const Row* first = nullptr;
    size_t total = 0;
    bool odd_width = false;
    for (const auto& block : rows.blocks()) {
        total += block.count;
        odd_width = odd_width || block.odd_width;
        if (block.count == 0) continue;
        if (!first) {
            first = &block.rows.front();
        } else {
            odd_width = odd_width || block.rows.front().size() != width;
        }
    }
    return check_rows(first, first ? total - 1 : 0, odd_width, expected_rows, kXlsx);
}

py::list read_xlsx_rows(py::handle path) {
    // Read first: nothing of Python's is held while the workbook is read (core/gil.hpp).
    const Table table = read_xlsx_table(path);
    py::list out;
    for (const auto& row : table) {
        py::list cells;
        for (const auto& cell : row) cells.append(from_utf8(cell));
        out.append(cells);
    }
    return out;
}

void define_check(py::module_& m) {
    m.def(
        "validate_csv", [](py::handle path, py::handle expected_rows) { return validate_csv(path, expected_rows); },
        py::arg("path"), py::arg("expected_rows"),
        "Reads a written CSV file back: (data rows, columns), or ValueError when it is missing, empty, has "
        "another header, row count or column count.");
    m.def(
        "validate_xlsx", [](py::handle path, py::handle expected_rows) { return validate_xlsx(path, expected_rows); },
        py::arg("path"), py::arg("expected_rows"),
        "The same check for a written workbook, which also refuses a value cell that is not a finite number.");
    m.def(
        "_read_xlsx_rows", [](py::handle path) { return read_xlsx_rows(path); }, py::arg("path"),
        "The cell texts of the workbook's worksheet, row by row (inline string, else value, else \"\").");
}

}  // namespace velquin::seasonsheet
