// Earnings-season export: what the source files of `_seasonsheet` share.
//
//   _seasonsheet.cpp        the module, its records, the export run and its summary
//   _seasonsheet_rows.cpp   export rows, file names, the export folder, the CSV file
//   _seasonsheet_xlsx.cpp   the workbook writer
//   _seasonsheet_check.cpp  reading every written file back
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"

namespace velquin::seasonsheet {
namespace py = pybind11;

// The export's 16 columns, in order (the module's EXPORT_HEADERS).
inline constexpr std::array<const char*, 16> kHeaders = {
    "종목명", "종목코드", "corp_code", "공시일",  "rcept_no", "업종",   "주요제품",      "매출",
    "매출 YoY", "영업이익", "OP YoY",  "OP 마진", "순이익",   "NI YoY", "흑자전환 여부", "비고",
};
inline constexpr long kMaxExportRows = 3000;
// ScanRow fields, in the order the export row uses them.
inline constexpr std::array<const char*, 15> kRowFields = {
    "corp_name", "stock_code", "corp_code", "filing_date", "rcept_no", "sector", "product", "rev",
    "rev_yoy",   "op",         "op_yoy",    "op_margin",   "ni",       "ni_yoy", "note",
};
inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

struct State {
    py::module_ module;     // names that callers and tests may replace are read from it
    py::object file_cls;    // ExportFile
    py::object result_cls;  // ExportResult
    // ScanRow fields read by export_rows (kRowFields), interned once.
    std::array<py::str, 15> fields;
};
extern ModuleState<State> state;

// The module's current EXPORT_HEADERS (callers may have replaced it).
py::object headers();

// ------------------------------------------------------------ rows and CSV
py::object amount(py::handle value, py::handle unit);
py::str turnaround(py::handle note);
py::list export_rows(py::handle rows, py::handle unit);
std::string safe_part(std::string_view value);
py::object export_dir();
py::object base_path(py::handle output_dir, py::handle period, py::handle universe, py::handle fs_div);
void write_csv(py::handle path, py::handle rows);
// Removes, from the folder of the export file `path`, the temporary files that
// killed exports left (over a minute old). Each export has a name of its own,
// so no later write of the same file would meet them.
void remove_stale_export_temps(py::handle path);

// ------------------------------------------------------------ workbook
std::string col_name(long long idx);
std::string cell_xml(py::handle row_idx, long long col_idx, py::handle value, bool header);
std::string sheet_xml(py::handle rows);
std::string styles_xml();
void write_xlsx(py::handle path, py::handle rows);

// ------------------------------------------------------------ read-back
py::tuple validate_csv(py::handle path, py::handle expected_rows);
py::tuple validate_xlsx(py::handle path, py::handle expected_rows);
py::list read_xlsx_rows(py::handle path);

// A pathlib.Path of `path` and its text (str(path)).
py::object as_path(py::handle path);

void define_rows(py::module_& m);
void define_xlsx(py::module_& m);
void define_check(py::module_& m);

}  // namespace velquin::seasonsheet
