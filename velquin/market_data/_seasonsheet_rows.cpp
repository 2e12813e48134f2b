// Export rows, the export folder, file names and the CSV file.
//
// The CSV file goes through the host's csv module (its writer already spells
// None as an empty field, a float as its repr and an int in decimal), so the
// file is exactly what Excel's dialect of the host writes.
#include <algorithm>
#include <cmath>
#include <string>

#include "velquin/core/num.hpp"
#include "velquin/core/fs.hpp"
#include "velquin/core/gil.hpp"
#include "velquin/core/text.hpp"
#include "velquin/market_data/_seasonsheet.hpp"

namespace velquin::seasonsheet {

namespace {

constexpr double kEok = 100000000.0;  // won in one 억원
constexpr size_t kSafePartMax = 60;
constexpr const char* kStampFormat = "%Y%m%dT%H%M%S%fZ";
// How long _base_path waits for the clock to give a name no file has yet.
constexpr double kFreshNameWaitSeconds = 1.0;

// Positions in kRowFields.
enum Field { CorpName, StockCode, CorpCode, FilingDate, RceptNo, Sector, Product, Rev, RevYoy, Op, OpYoy, OpMargin, Ni, NiYoy, Note };

bool is_text(py::handle value, const char* text) { return equals(value, py::str(text)); }

// round(x) of a float: to the nearest whole number, an exact half to the even one.
py::object round_half_even(double x) {
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return steal_checked(PyLong_FromDouble(r));  // OverflowError / ValueError for inf / nan, as the host
}

bool allowed_in_name(char32_t c) {
    return text::is_ascii_digit(c) || text::is_ascii_alpha(c) || (c >= 0xAC00 && c <= 0xD7A3) || c == '_' ||
           c == '.' || c == '-';
}

py::object utc_stamp() {
    py::object dt = import("datetime");
    py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    return now.attr("strftime")(kStampFormat);
}

bool path_exists(py::handle path) { return truthy(path.attr("exists")()); }

}  // namespace

py::object headers() { return state->module.attr("EXPORT_HEADERS"); }

py::object as_path(py::handle path) { return module_attr("pathlib", "Path")(path); }

py::object amount(py::handle value, py::handle unit) {
    if (value.is_none()) return py::none();
    const bool float_value = PyFloat_CheckExact(value.ptr());
    if (is_text(unit, "won")) {
        if (float_value) return round_half_even(PyFloat_AS_DOUBLE(value.ptr()));
        return builtin("round")(value);
    }
    if (float_value) return py::float_(num::round(PyFloat_AS_DOUBLE(value.ptr()) / kEok, 1));
    py::object quotient = steal_checked(PyNumber_TrueDivide(value.ptr(), py::int_(100000000).ptr()));
    return builtin("round")(quotient, 1);
}

py::str turnaround(py::handle note) {
    std::string out;
    auto holds = [&](const char* mark) {
        int found = PySequence_Contains(note.ptr(), py::str(mark).ptr());
        if (found < 0) throw_py();
        return found == 1;
    };
    if (holds("영업 흑전")) out = "영업흑전";
    if (holds("순익 흑전")) out += out.empty() ? "순익흑전" : ", 순익흑전";
    return from_utf8(out);
}

py::list export_rows(py::handle rows, py::handle unit) {
    const auto& f = state->fields;
    py::list out;
    for (py::handle row : py::iter(rows)) {
        auto get = [&](Field i) { return row.attr(f[i]); };
        py::object note = get(Note);
        py::list cells(16);
        size_t at = 0;
        auto put = [&](py::object v) { PyList_SET_ITEM(cells.ptr(), at++, v.release().ptr()); };
        for (Field i : {CorpName, StockCode, CorpCode, FilingDate, RceptNo, Sector, Product}) put(get(i));
        put(amount(get(Rev), unit));
        put(get(RevYoy));
        put(amount(get(Op), unit));
        put(get(OpYoy));
        put(get(OpMargin));
        put(amount(get(Ni), unit));
        put(get(NiYoy));
        put(turnaround(note));
        put(is_text(note, "-") ? py::str("") : note);
        out.append(cells);
    }
    return out;
}

std::string safe_part(std::string_view value) {
    // [^0-9A-Za-z가-힣_.-]+ -> "-", then the first 60 characters.
    std::string replaced;
    replaced.reserve(value.size());
    size_t kept = 0;
    bool in_run = false;
    for (size_t i = 0; i < value.size() && kept < kSafePartMax;) {
        size_t start = i;
        char32_t c = text::next_cp(value, i);
        if (allowed_in_name(c)) {
            replaced.append(value.substr(start, i - start));
            in_run = false;
            ++kept;
        } else if (!in_run) {
            replaced += '-';
            in_run = true;
            ++kept;
        }
    }
    std::string_view cut = replaced;
    while (!cut.empty() && cut.front() == '-') cut.remove_prefix(1);
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    return cut.empty() ? std::string("scan") : std::string(cut);
}

// The exports folder of the product home, made the user's alone (0700) when it
// is missing, as every folder velquin makes there; the workbooks in it are the
// user's documents and are written as any program saves one.
py::object export_dir() {
    py::object data_dir = module_attr("velquin._metrics", "get_data_dir")();
    py::object folder = as_path(data_dir).attr("__truediv__")("exports");
    fs::make_owner_folders(folder);
    return folder;
}

py::object base_path(py::handle output_dir, py::handle period, py::handle universe, py::handle fs_div) {
    std::string prefix = "earnings_" + safe_part(to_utf8(period.attr("strip")())) + "_" +
                         safe_part(to_utf8(universe.attr("strip")())) + "_" + str(fs_div) + "_";
    py::object folder = as_path(output_dir);
    // A new name for every run: a file that an earlier run left under the same
    // stamp (two runs in one microsecond, a clock set back) is never replaced.
    py::object monotonic = module_attr("time", "monotonic");
    const double deadline = monotonic().cast<double>() + kFreshNameWaitSeconds;
    for (;;) {
        py::object name = from_utf8(prefix) + utc_stamp();
        py::object base = folder.attr("__truediv__")(name);
        std::string text = str(base);
        if (!path_exists(as_path(from_utf8(text + ".xlsx"))) && !path_exists(as_path(from_utf8(text + ".csv"))))
            return base;
        if (monotonic().cast<double>() > deadline) {
            py::object err = module_attr("builtins", "FileExistsError")(
                17, "export file already exists", from_utf8(text + ".xlsx"));
            raise(err);
        }
    }
}

namespace {

// Whether `stem` is the name of an export file without its extension:
// "earnings_" ... "_" and the UTC stamp (8 digits, "T", 12 digits, "Z").
bool is_export_stem(std::string_view stem) {
    constexpr size_t stamp = 1 + 8 + 1 + 12 + 1;
    if (!stem.starts_with("earnings_") || stem.size() < 9 + stamp) return false;
    const std::string_view s = stem.substr(stem.size() - stamp);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = i == 0 ? c == '_' : i == 9 ? c == 'T' : i == stamp - 1 ? c == 'Z' : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Whether `name` is the temporary file of an export file: ".<name>.csv.<12
// hex>.tmp" while fs::replace_file writes a CSV file, "<name>.xlsx.<6 letters
// or digits>" while libzip writes a workbook.
bool is_export_temp(std::string_view name) {
    constexpr size_t csv_suffix = 1 + 12 + 4;  // ".<12 hex>.tmp"
    if (name.starts_with(".") && name.size() > 1 + csv_suffix) {
        const std::string_view base = name.substr(1, name.size() - 1 - csv_suffix);
        return base.ends_with(".csv") && is_export_stem(base.substr(0, base.size() - 4)) &&
               fs::is_temp_name(name, base);
    }
    constexpr size_t xlsx_suffix = 5 + 1 + 6;  // ".xlsx" "." 6 characters
    if (name.size() <= xlsx_suffix) return false;
    const std::string_view tail = name.substr(name.size() - xlsx_suffix);
    return tail.starts_with(".xlsx.") && is_export_stem(name.substr(0, name.size() - xlsx_suffix)) &&
           std::all_of(tail.begin() + 6, tail.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

}  // namespace

// os.fsdecode and os.path.dirname are Python code, which may let the GIL go:
// called through the C API, with KeptRefs (core/gil.hpp).
void remove_stale_export_temps(py::handle path) {
    KeptRef fspath(module_attr("os", "fspath")), fsdecode(module_attr("os", "fsdecode"));
    KeptRef native = KeptRef::steal(PyObject_CallOneArg(fspath.ptr(), path.ptr()));
    KeptRef target = KeptRef::steal(PyObject_CallOneArg(fsdecode.ptr(), native.ptr()));
    KeptRef dirname(module_attr("os.path", "dirname"));
    KeptRef folder = KeptRef::steal(PyObject_CallOneArg(dirname.ptr(), target.ptr()));
    fs::remove_stale_temps_in(folder.get(), is_export_temp);
}

void write_csv(py::handle path, py::handle rows) {
    // The whole file is made in memory (an export holds at most a few thousand
    // rows), then written beside the target and renamed over it: a failed write
    // (a full disk) or a killed process leaves no cut file under the name.
    py::object buffer = module_attr("io", "StringIO")(py::arg("newline") = "");
    py::object writer = module_attr("csv", "writer")(buffer);
    writer.attr("writerow")(headers());
    writer.attr("writerows")(rows);
    py::object data = buffer.attr("getvalue")().attr("encode")("utf-8-sig");
    buffer = py::object();
    remove_stale_export_temps(path);
    fs::replace_file(module_attr("os", "fspath")(path), data, {.sync = false});
}

void define_rows(py::module_& m) {
    m.def("_amount", &amount, py::arg("value"), py::arg("amount_unit"),
          "An amount in won as the export writes it: whole won (int), or 억원 rounded to one decimal place.");
    m.def("_turnaround", &turnaround, py::arg("note"),
          "The swing-into-profit column: \"영업흑전\", \"순익흑전\", both joined by \", \", or \"\".");
    m.def(
        "export_rows", [](py::object rows, py::object amount_unit) { return export_rows(rows, amount_unit); },
        py::arg("rows"), py::kw_only(), py::arg("amount_unit"),
        "One export row (16 values in the order of EXPORT_HEADERS) per scan row, in the order given.");
    m.def("_safe_part", [](py::object value) { return from_utf8(safe_part(to_utf8(value.attr("strip")()))); },
          py::arg("value"), "A text usable inside a file name (at most 60 characters; \"scan\" when nothing is left).");
    m.def("_export_dir", &export_dir, "The data directory's \"exports\" folder, created when missing.");
    m.def(
        "_base_path",
        [](py::object output_dir, py::object period, py::object universe, py::object fs_div) {
            return base_path(output_dir, period, universe, fs_div);
        },
        py::arg("output_dir"), py::kw_only(), py::arg("period"), py::arg("universe"), py::arg("fs_div"),
        "The path of a run's export files without extension: earnings_<period>_<universe>_<fs_div>_<UTC stamp>.");
    m.def(
        "write_csv", [](py::object path, py::object rows) { write_csv(path, rows); }, py::arg("path"),
        py::arg("rows"),
        "Writes the header and the export rows as UTF-8 CSV with a byte-order mark, CR LF line ends and "
        "minimal quoting.");
}

}  // namespace velquin::seasonsheet
