// Earnings-season export: one scan of `_earnings` written as a workbook and/or
// a CSV file, every file read back before the run reports success, and the
// Korean Markdown summary of the run.
//
// The scan is looked up at call time on the module `velquin._earnings`
// (`collect_scan_rows`, `basis_note`); the run's own steps are looked up on
// this module, so callers and tests may replace any of them.
#include "velquin/market_data/_seasonsheet.hpp"

#include "velquin/core/aio.hpp"

namespace velquin::seasonsheet {

// The module-wide State: the module that names are looked up on at call time, the two record
// classes that define_records fills in, and the row field names interned at import.
ModuleState<State> state;

namespace {

namespace aio = velquin::aio;
using aio::Param;

constexpr const char* kEarnings = "velquin._earnings";

// (value or fallback).strip().lower()
py::object normalise(py::handle value, const char* fallback) {
    // A falsy value such as None or "" takes the fallback, so None becomes "xlsx", and "  CSV "
    // becomes "csv" after strip and lower.
    py::object text = truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::str(fallback);
    return text.attr("strip")().attr("lower")();
}

// Membership is checked against the module's current attribute, so a replaced _OUTPUT_FORMATS or
// _AMOUNT_UNITS takes effect on the next call.
bool in_set(py::handle value, const char* name) { return contains(state->module.attr(name), value); }

void validate_export_args(py::handle output_format, py::handle amount_unit, py::handle max_rows) {
    if (!in_set(output_format, "_OUTPUT_FORMATS"))
        raise(PyExc_ValueError, "output_format은 xlsx/csv/both 중 하나여야 합니다 (받음: '" + str(output_format) + "').");
    if (!in_set(amount_unit, "_AMOUNT_UNITS"))
        raise(PyExc_ValueError, "amount_unit은 eok 또는 won이어야 합니다 (받음: '" + str(amount_unit) + "').");
    // Only an int object passes this step; 10.0 or "10" is refused even though its value lies in
    // range.
    bool ok = PyLong_Check(max_rows.ptr());
    if (ok) {
        int overflow = 0;
        // A value too large for long long sets overflow instead of raising, so 10**30 is reported
        // as out of range. A real -1 has no error set and fails n >= 1 below.
        long long n = PyLong_AsLongLongAndOverflow(max_rows.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw_py();
        // For example, 1 and 3000 pass, while 0 and 3001 fail.
        ok = !overflow && n >= 1 && n <= kMaxExportRows;
    }
    if (!ok)
        raise(PyExc_ValueError, "max_rows는 1~" + std::to_string(kMaxExportRows) + " 정수여야 합니다 (받음: " +
                                    str(max_rows) + ").");
}

// a, b = pair
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    // Any iterable is turned into a tuple first, so a list or a generator unpacks too. The
    // messages follow Python's own unpacking errors.
    py::object items = steal_checked(PySequence_Tuple(pair.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        raise(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(n) + ")"
                                      : "too many values to unpack (expected 2)");
    }
    return {items[py::int_(0)], items[py::int_(1)]};
}

// Arguments are normalised and validated before the scan, so a bad argument fails before any data
// is fetched. A failed read-back raises out of the loop, so no result is returned for a partial
// export.
aio::Task<py::object> run_export(py::object period, py::object universe, py::object sort_by, py::object direction,
                                 py::object max_rows, py::object output_format, py::object amount_unit,
                                 py::object fs_div, py::object output_dir, py::object cache) {
    py::module_ m = state->module;
    py::object fmt = normalise(output_format, "xlsx");
    py::object unit = normalise(amount_unit, "eok");
    // The validator sees the normalised format and unit, so "XLSX" passes, but max_rows is passed
    // unchanged.
    m.attr("_validate_export_args")(fmt, unit, max_rows);

    py::object earnings = import(kEarnings);
    // max_rows is passed as the scan's limit, so the scan never returns more rows than will be
    // written. The call returns an awaitable that is awaited below.
    py::object pending = earnings.attr("collect_scan_rows")(
        py::arg("period") = period, py::arg("universe") = universe, py::arg("sort_by") = sort_by,
        py::arg("direction") = direction, py::arg("limit") = max_rows, py::arg("fs_div") = fs_div,
        py::arg("cache") = cache);
    py::object scan = co_await pending;

    py::object scan_rows = scan.attr("rows");
    // The unit decides how export_rows writes amounts, in eok or won.
    py::object rows = m.attr("export_rows")(scan_rows, py::arg("amount_unit") = unit);
    const size_t row_count = py::len(rows);
    py::list warnings(scan.attr("warnings"));
    py::object data_count = scan.attr("data_count");
    py::int_ written(row_count);
    // A result below zero means the comparison itself raised. For example, data_count 4200 with
    // 3000 rows written adds "데이터 보유 4200건 중 3000건만 저장했습니다 (max_rows=3000)."
    int more = PyObject_RichCompareBool(data_count.ptr(), written.ptr(), Py_GT);
    if (more < 0) throw_py();
    if (more) {
        warnings.append(from_utf8("데이터 보유 " + str(data_count) + "건 중 " + std::to_string(row_count) +
                                  "건만 저장했습니다 (max_rows=" + str(max_rows) + ")."));
    }

    // With no output_dir, _export_dir picks the folder. mkdir with exist_ok lets an existing
    // folder through.
    py::object folder = output_dir.is_none() ? m.attr("_export_dir")() : as_path(output_dir);
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object base = m.attr("_base_path")(folder, py::arg("period") = period, py::arg("universe") = universe,
                                           py::arg("fs_div") = fs_div);
    // The extension is appended to the path's text rather than replacing a suffix, so a dot inside
    // the base name is kept.
    py::object base_text = steal_checked(PyOS_FSPath(base.ptr()));

    std::vector<std::string> formats;
    // "both" writes xlsx first, then csv; any other validated value names a single format.
    if (equals(fmt, py::str("both"))) {
        formats = {"xlsx", "csv"};
    } else {
        formats = {to_utf8(fmt)};
    }
    py::list files;
    for (const std::string& format : formats) {
        py::object path = as_path(base_text + from_utf8("." + format));
        const bool csv = format == "csv";
        // The writer and its checker are looked up on the module for each file. The checker gets
        // the written row count as the expected number of data rows and must return exactly two
        // values.
        m.attr(csv ? "write_csv" : "write_xlsx")(path, rows);
        auto [found_rows, found_columns] = unpack_pair(m.attr(csv ? "validate_csv" : "validate_xlsx")(path, written));
        // The size is taken after the read-back succeeds, from the file as it stands on disk.
        py::object size = path.attr("stat")().attr("st_size");
        files.append(state->file_cls(py::arg("format") = from_utf8(format), py::arg("path") = path,
                                     py::arg("rows") = found_rows, py::arg("columns") = found_columns,
                                     py::arg("bytes") = size));
    }

    // basis_note receives the raw scan rows, not the export rows.
    py::object basis = earnings.attr("basis_note")(scan.attr("reprt_code"), scan_rows);
    // column_count comes from the current EXPORT_HEADERS, the same list the read-back compares
    // each header row with.
    co_return state->result_cls(
        py::arg("files") = files, py::arg("row_count") = written, py::arg("column_count") = py::len(headers()),
        py::arg("universe_size") = scan.attr("universe_size"), py::arg("data_count") = data_count,
        py::arg("missing") = scan.attr("missing"), py::arg("amount_unit") = unit, py::arg("warnings") = warnings,
        py::arg("basis_note") = basis);
}

// Lines are joined with "\n" and no trailing newline. A run of 3000 rows over 16 columns gives
// "검증: 3000행 × 16열 정상 확인".
py::str to_markdown(py::object self) {
    auto line_int = [](py::handle v) { return str(v); };
    std::vector<std::string> lines;
    lines.push_back("# 실적 스캔 파일 생성");
    lines.push_back("");
    lines.push_back("검증: " + line_int(self.attr("row_count")) + "행 × " + line_int(self.attr("column_count")) +
                    "열 정상 확인");
    // Any unit other than "eok" is labelled 원. An empty basis_note prints "보고서 기준".
    const bool eok = equals(self.attr("amount_unit"), py::str("eok"));
    py::object basis = self.attr("basis_note");
    lines.push_back(std::string("금액 단위: ") + (eok ? "억원" : "원") + " 숫자 / 금액 기준: " +
                    (truthy(basis) ? str(basis) : std::string("보고서 기준")));
    lines.push_back("조회 회사: " + line_int(self.attr("universe_size")) + " / 데이터 보유: " +
                    line_int(self.attr("data_count")) + " / 결측: " + line_int(self.attr("missing")));
    lines.push_back("");
    lines.push_back("| 형식 | 파일 | 크기 | 검증 |");
    lines.push_back("|---|---|---:|---|");
    bool any_csv = false;
    // One table row per file. Bytes are grouped with commas, so 123456 prints as "123,456 bytes".
    for (py::handle f : self.attr("files")) {
        py::object kind = f.attr("format");
        any_csv = any_csv || equals(kind, py::str("csv"));
        lines.push_back("| " + str(kind.attr("upper")()) + " | `" + str(f.attr("path")) + "` | " +
                        velquin::format(f.attr("bytes"), ",") + " bytes | " + line_int(f.attr("rows")) + "행 × " +
                        line_int(f.attr("columns")) + "열 |");
    }
    // The CSV note appears once, however many CSV files there are.
    if (any_csv) {
        lines.push_back("");
        lines.push_back("_CSV는 UTF-8 BOM과 표준 따옴표 처리를 적용했습니다. 한국 Excel에서는 XLSX 사용을 권장합니다._");
    }
    // Each warning becomes its own italic line after the table.
    for (py::handle w : self.attr("warnings")) lines.push_back("_⚠️ " + str(w) + "_");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return from_utf8(out);
}

void define_records(py::module_& m) {
    py::object file_cls = make_record(m, "ExportFile",
                                      {
                                          {"format", {}, {}, "str"},
                                          {"path", {}, {}, "pathlib.Path"},
                                          {"rows", {}, {}, "int"},
                                          {"columns", {}, {}, "int"},
                                          {"bytes", {}, {}, "int"},
                                      },
                                      false, "One written export file and what its read-back found.");
    // basis_note is the only field with a default (""), which to_markdown shows as "보고서 기준".
    py::object result_cls = make_record(m, "ExportResult",
                                        {
                                            {"files", {}, {}, "list[ExportFile]"},
                                            {"row_count", {}, {}, "int"},
                                            {"column_count", {}, {}, "int"},
                                            {"universe_size", {}, {}, "int"},
                                            {"data_count", {}, {}, "int"},
                                            {"missing", {}, {}, "int"},
                                            {"amount_unit", {}, {}, "str"},
                                            {"warnings", {}, {}, "list[str]"},
                                            {"basis_note", py::str(""), {}, "str"},
                                        },
                                        false, "The result of one export run.");
    result_cls.attr("to_markdown") =
        py::cpp_function(&to_markdown, py::name("to_markdown"), py::is_method(result_cls),
                         "The Korean Markdown summary of the run: checks, unit and basis, counts, one table row "
                         "per file, the CSV note and the warnings.");
    m.attr("ExportFile") = file_cls;
    m.attr("ExportResult") = result_cls;
    // run_export builds its records from these stored classes. Replacing ExportFile or
    // ExportResult on the module therefore does not change what a run returns.
    state->file_cls = file_cls;
    state->result_cls = result_cls;
}

}  // namespace

void define_module(py::module_& m) {
    py::list header_list;
    // EXPORT_HEADERS starts as a fresh list of kHeaders. Code that calls headers() reads whatever
    // the attribute holds at that moment.
    for (const char* h : kHeaders) header_list.append(from_utf8(h));
    m.attr("EXPORT_HEADERS") = header_list;
    m.attr("_OUTPUT_FORMATS") = py::set(py::make_tuple("xlsx", "csv", "both"));
    m.attr("_AMOUNT_UNITS") = py::set(py::make_tuple("eok", "won"));
    // validate_export_args compares against kMaxExportRows itself, so replacing this attribute
    // changes no check.
    m.attr("_MAX_EXPORT_ROWS") = kMaxExportRows;
    py::dict ns;
    ns["main"] = kMainNs;
    m.attr("_XLSX_NS") = ns;

    define_records(m);
    m.def(
        "_validate_export_args",
        [](py::object output_format, py::object amount_unit, py::object max_rows) {
            validate_export_args(output_format, amount_unit, max_rows);
        },
        py::arg("output_format"), py::arg("amount_unit"), py::arg("max_rows"),
        "ValueError unless the format is xlsx/csv/both, the unit eok/won and max_rows an integer from 1 to 3000.");
    // Every parameter is keyword-only and only period is required. max_rows defaults to 1000, and
    // output_dir None means _export_dir.
    aio::def_async(m, "run_export",
                   {"*", "period", Param("universe", py::str("kospi")), Param("sort_by", py::str("op_yoy")),
                    Param("direction", py::str("desc")), Param("max_rows", py::int_(1000)),
                    Param("output_format", py::str("xlsx")), Param("amount_unit", py::str("eok")),
                    Param("fs_div", py::str("CFS")), Param("output_dir", py::none()), Param("cache", py::none())},
                   &run_export,
                   "Runs one earnings-season scan and writes it as XLSX and/or CSV files, each read back; returns "
                   "an ExportResult.");
    // run_export looks up the names these add on the module at each call, so they need only exist
    // by the time a run starts.
    define_rows(m);
    define_xlsx(m);
    define_check(m);
}

}  // namespace velquin::seasonsheet

PYBIND11_MODULE(_seasonsheet, m) {
    namespace s = velquin::seasonsheet;
    m.doc() = "Earnings-season export: XLSX and CSV files of a scan, read back, and their summary.";
    // file_cls and result_cls stay empty here until define_records stores them. A failed intern
    // raises the pending Python error, and the import fails with it.
    s::state.init([&] {
        s::State st{m, {}, {}, {}};
        for (size_t i = 0; i < s::kRowFields.size(); ++i) {
            PyObject* name = PyUnicode_InternFromString(s::kRowFields[i]);
            if (!name) velquin::throw_py();
            st.fields[i] = pybind11::reinterpret_steal<pybind11::str>(name);
        }
        return st;
    });
    // This runs before define_module, whose def_async call registers run_export.
    velquin::aio::init();
    s::define_module(m);
}
