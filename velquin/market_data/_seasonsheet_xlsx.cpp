// The workbook writer: an Office Open XML spreadsheet (ECMA-376, Transitional)
// written part by part. Seven parts are fixed texts; the worksheet holds the
// header row and the export rows as inline strings and plain numbers. The
// archive goes through the core ZIP writer (libzip, deflate) with the GIL
// released.
#include <charconv>
#include <cmath>
#include <string>

#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/zip_writer.hpp"
#include "velquin/market_data/_seasonsheet.hpp"

namespace velquin::seasonsheet {

namespace {

#define VQ_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define VQ_OOXML "http://schemas.openxmlformats.org"
#define VQ_MAIN_NS VQ_OOXML "/spreadsheetml/2006/main"
#define VQ_DOC_REL_NS VQ_OOXML "/officeDocument/2006/relationships"
#define VQ_PKG_REL_NS VQ_OOXML "/package/2006/relationships"

constexpr std::string_view kContentTypes =
    VQ_DECL
    "<Types xmlns=\"" VQ_OOXML "/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n"
    "  <Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>\n"
    "  <Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>\n"
    "  <Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>\n"
    "  <Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>\n"
    "</Types>";

constexpr std::string_view kPackageRels =
    VQ_DECL
    "<Relationships xmlns=\"" VQ_PKG_REL_NS "\">\n"
    "  <Relationship Id=\"rId1\" Type=\"" VQ_DOC_REL_NS "/officeDocument\" Target=\"xl/workbook.xml\"/>\n"
    "  <Relationship Id=\"rId2\" Type=\"" VQ_PKG_REL_NS "/metadata/core-properties\" Target=\"docProps/core.xml\"/>\n"
    "  <Relationship Id=\"rId3\" Type=\"" VQ_DOC_REL_NS "/extended-properties\" Target=\"docProps/app.xml\"/>\n"
    "</Relationships>";

constexpr std::string_view kWorkbook =
    VQ_DECL
    "<workbook xmlns=\"" VQ_MAIN_NS "\" xmlns:r=\"" VQ_DOC_REL_NS "\">\n"
    "  <sheets><sheet name=\"Earnings Scan\" sheetId=\"1\" r:id=\"rId1\"/></sheets>\n"
    "</workbook>";

constexpr std::string_view kWorkbookRels =
    VQ_DECL
    "<Relationships xmlns=\"" VQ_PKG_REL_NS "\">\n"
    "  <Relationship Id=\"rId1\" Type=\"" VQ_DOC_REL_NS "/worksheet\" Target=\"worksheets/sheet1.xml\"/>\n"
    "  <Relationship Id=\"rId2\" Type=\"" VQ_DOC_REL_NS "/styles\" Target=\"styles.xml\"/>\n"
    "</Relationships>";

// Lines 1 to 11 of the worksheet, then the rows, then its end.
constexpr std::string_view kSheetHead =
    VQ_DECL
    "<worksheet xmlns=\"" VQ_MAIN_NS "\" xmlns:r=\"" VQ_DOC_REL_NS "\">\n"
    "  <sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
    "state=\"frozen\"/></sheetView></sheetViews>\n"
    "  <cols>\n"
    "    <col min=\"1\" max=\"1\" width=\"18\" customWidth=\"1\"/>\n"
    "    <col min=\"2\" max=\"5\" width=\"14\" customWidth=\"1\"/>\n"
    "    <col min=\"6\" max=\"7\" width=\"28\" customWidth=\"1\"/>\n"
    "    <col min=\"8\" max=\"14\" width=\"14\" customWidth=\"1\"/>\n"
    "    <col min=\"15\" max=\"16\" width=\"18\" customWidth=\"1\"/>\n"
    "  </cols>\n"
    "  <sheetData>\n"
    "    ";

constexpr std::string_view kStyles =
    VQ_DECL
    "<styleSheet xmlns=\"" VQ_MAIN_NS "\">\n"
    "  <fonts count=\"2\">\n"
    "    <font><sz val=\"11\"/><name val=\"Calibri\"/></font>\n"
    "    <font><b/><sz val=\"11\"/><name val=\"Calibri\"/><color rgb=\"FFFFFFFF\"/></font>\n"
    "  </fonts>\n"
    "  <fills count=\"3\">\n"
    "    <fill><patternFill patternType=\"none\"/></fill>\n"
    "    <fill><patternFill patternType=\"gray125\"/></fill>\n"
    "    <fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF1F4E78\"/><bgColor indexed=\"64\"/></patternFill></fill>\n"
    "  </fills>\n"
    "  <borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>\n"
    "  <cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>\n"
    "  <cellXfs count=\"2\">\n"
    "    <xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n"
    "    <xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>\n"
    "  </cellXfs>\n"
    "  <cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>\n"
    "  <dxfs count=\"0\"/>\n"
    "  <tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" defaultPivotStyle=\"PivotStyleLight16\"/>\n"
    "</styleSheet>";

constexpr std::string_view kCore =
    VQ_DECL
    "<cp:coreProperties xmlns:cp=\"" VQ_OOXML "/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Velquin Earnings Scan</dc:title></cp:coreProperties>";

constexpr std::string_view kApp =
    VQ_DECL
    "<Properties xmlns=\"" VQ_OOXML "/officeDocument/2006/extended-properties\">"
    "<Application>Velquin</Application></Properties>";

#undef VQ_DECL
#undef VQ_OOXML
#undef VQ_MAIN_NS
#undef VQ_DOC_REL_NS
#undef VQ_PKG_REL_NS

// Compression level of the archive's members: the worksheet is the only large
// part and repetitive markup; level 1 keeps most of the size gain at a
// fraction of the time of zlib's default.
constexpr int kDeflateLevel = 1;

void append_decimal(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_utf8(std::string& out, py::handle text) {
    // Strict UTF-8, as str.encode("utf-8"): a lone surrogate raises UnicodeEncodeError.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw_py();
    out.append(p, static_cast<size_t>(n));
}

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; the characters XML 1.0 cannot
// hold (U+0000-U+0008, U+000B, U+000C, U+000E-U+001F, U+FFFE, U+FFFF) are
// left out, as no reference can stand for them either; everything else as it
// is. `s` is valid UTF-8 (the host's encoding of a str).
void append_escaped(std::string& out, std::string_view s) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const char* rep;
        size_t next = i + 1;
        switch (b) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\t': case '\n': case '\r': continue;
            case 0xEF: {  // the lead byte of U+F000..U+FFFF
                next = i;
                const char32_t cp = text::next_cp(s, next);
                if (cp != 0xFFFE && cp != 0xFFFF) continue;
                rep = "";
                break;
            }
            default:
                if (b >= 0x20) continue;
                rep = "";
                break;
        }
        out.append(s, from, i - from);
        out += rep;
        from = next;
        i = next - 1;
    }
    out.append(s, from, std::string_view::npos);
}

// The number text of an int or a float (subclasses by their value); false
// when `v` is not a number cell: a bool, not a number, or a float that is not
// finite (no spreadsheet holds NaN or an infinity; the cell is written as a
// none is).
bool append_number(std::string& out, PyObject* v) {
    if (PyFloat_CheckExact(v)) {
        const double x = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(x)) return false;
        num::append_float_repr(out, x);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw_py();
        if (!overflow) {
            append_decimal(out, x);
            return true;
        }
        py::object text = steal_checked(PyLong_Type.tp_repr(v));
        append_utf8(out, text);
        return true;
    }
    if (PyBool_Check(v)) return false;
    if (PyFloat_Check(v)) {
        double x = PyFloat_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) throw_py();
        if (!std::isfinite(x)) return false;
        num::append_float_repr(out, x);
        return true;
    }
    if (PyLong_Check(v)) {
        py::object text = steal_checked(PyLong_Type.tp_repr(v));
        append_utf8(out, text);
        return true;
    }
    return false;
}

// One <c> element; `ref` is the cell reference (letters and row number). The
// one writer of a cell, for the worksheet and for _cell_xml alike.
void append_cell(std::string& out, std::string_view ref, PyObject* v, bool header) {
    out += "<c r=\"";
    out += ref;
    const size_t mark = out.size();
    out += header ? "\" s=\"1\"><v>" : "\"><v>";
    if (append_number(out, v)) {
        out += "</v></c>";
        return;
    }
    out.resize(mark);
    out += header ? "\" t=\"inlineStr\" s=\"1\"><is><t>" : "\" t=\"inlineStr\"><is><t>";
    if (v != Py_None && !PyFloat_Check(v)) {  // a float here is one that is not finite
        if (PyUnicode_CheckExact(v)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(v, &n);
            if (!p) throw_py();
            append_escaped(out, std::string_view(p, static_cast<size_t>(n)));
        } else {
            py::object text = steal_checked(PyObject_Str(v));  // "True" / "False" for a bool
            std::string utf8;
            append_utf8(utf8, text);
            append_escaped(out, utf8);
        }
    }
    out += "</t></is></c>";
}

// Column letters of 1..16, the export's columns; others are computed.
const std::string& letters_of(long long idx, std::string& scratch) {
    static const std::array<std::string, 17> cached = [] {
        std::array<std::string, 17> a;
        for (long long i = 0; i < 17; ++i) a[static_cast<size_t>(i)] = col_name(i);
        return a;
    }();
    if (idx >= 0 && idx < 17) return cached[static_cast<size_t>(idx)];
    scratch = col_name(idx);
    return scratch;
}

void append_row(std::string& out, long long r, py::handle values) {
    out += "<row r=\"";
    append_decimal(out, r);
    out += "\">";
    py::object seq = steal_checked(PySequence_Fast(values.ptr(), "an export row must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::string ref, scratch;
    for (Py_ssize_t c = 0; c < n; ++c) {
        // Fetched again each time: str() of a value may run code that changes the row.
        if (c >= PySequence_Fast_GET_SIZE(seq.ptr())) break;
        py::object v = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), c));
        ref = letters_of(static_cast<long long>(c) + 1, scratch);
        append_decimal(ref, r);
        append_cell(out, ref, v.ptr(), r == 1);
    }
    out += "</row>";
}

py::object fs_path(py::handle path) {
    return steal_checked(PyOS_FSPath(path.ptr()));
}

[[noreturn]] void raise_write_error(const zip::WriteError& err, py::handle path) {
    if (err.sys_errno) {
        errno = err.sys_errno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    raise(PyExc_OSError, "cannot write the workbook " + velquin::repr(path) + ": " + err.message);
}

}  // namespace

std::string col_name(long long idx) {
    if (idx < 0) raise(PyExc_ValueError, "column number must not be negative");
    std::string out;
    while (idx != 0) {
        long long rem = (idx - 1) % 26;
        idx = (idx - 1) / 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
    }
    return out;
}

std::string cell_xml(py::handle row_idx, long long col_idx, py::handle value, bool header) {
    std::string ref = col_name(col_idx) + str(row_idx);
    std::string out;
    append_cell(out, ref, value.ptr(), header);
    return out;
}

std::string sheet_xml(py::handle rows) {
    std::string out;
    // About 40 bytes a cell: one allocation for the common case.
    const Py_ssize_t hint = PyObject_LengthHint(rows.ptr(), 0);
    if (hint < 0) throw_py();
    out.reserve(kSheetHead.size() + 128 + (static_cast<size_t>(std::min<Py_ssize_t>(hint, 1 << 20)) + 1) * 16 * 40);
    out += kSheetHead;
    long long r = 1;
    append_row(out, r, headers());
    for (py::handle row : py::iter(rows)) append_row(out, ++r, row);
    out += "\n  </sheetData>\n  <autoFilter ref=\"A1:";
    out += col_name(static_cast<long long>(py::len(headers())));
    append_decimal(out, r);
    out += "\"/>\n</worksheet>";
    return out;
}

std::string styles_xml() { return std::string(kStyles); }

// The file's path as the OS takes it (bytes).
std::string os_path(py::handle native) {
    py::object encoded = steal_checked(PyUnicode_Check(native.ptr()) ? PyUnicode_EncodeFSDefault(native.ptr())
                                                                     : Py_NewRef(native.ptr()));
    if (!PyBytes_Check(encoded.ptr())) raise(PyExc_TypeError, "a path must be a text or bytes");
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The workbook is compressed and written without the GIL, this frame holding
// nothing of Python's but KeptRefs meanwhile (see core/gil.hpp).
void write_xlsx(py::handle path, py::handle rows) {
    const std::string sheet = sheet_xml(rows);
    remove_stale_export_temps(path);
    KeptRef native(fs_path(path));
    const std::string target = os_path(native.get());
    const std::vector<zip::MemberView> members = {
        {"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kPackageRels},
        {"xl/workbook.xml", kWorkbook},         {"xl/_rels/workbook.xml.rels", kWorkbookRels},
        {"xl/worksheets/sheet1.xml", sheet},    {"xl/styles.xml", kStyles},
        {"docProps/core.xml", kCore},           {"docProps/app.xml", kApp},
    };
    zip::WriteOptions options;
    options.level = kDeflateLevel;
    zip::WriteError err = without_gil([&] { return zip::write_file(target, members, options); });
    if (err) raise_write_error(err, native.get());
}

void define_xlsx(py::module_& m) {
    m.def("_col_name", &col_name, py::arg("idx"), "Column letters of a column number counted from 1 (0 gives \"\").");
    m.def(
        "_cell_xml",
        [](py::object row_idx, long long col_idx, py::object value, py::object header) {
            return from_utf8(cell_xml(row_idx, col_idx, value, truthy(header)));
        },
        py::arg("row_idx"), py::arg("col_idx"), py::arg("value"), py::kw_only(), py::arg("header") = false,
        "One worksheet cell: a number cell for an int or a finite float, else an inline string without the "
        "characters XML cannot hold (empty for none, NaN and infinities; header cells styled).");
    m.def("_sheet_xml", [](py::object rows) { return from_utf8(sheet_xml(rows)); }, py::arg("rows"),
          "The worksheet: frozen header row, column widths, the header and the rows, the auto filter.");
    m.def("_styles_xml", [] { return from_utf8(styles_xml()); }, "The styles part (the header's bold white on blue).");
    m.def(
        "write_xlsx", [](py::handle path, py::handle rows) { write_xlsx(path, rows); }, py::arg("path"),
        py::arg("rows"), "Writes the header and the export rows as a one-sheet workbook (eight parts, deflate).");
}

}  // namespace velquin::seasonsheet
