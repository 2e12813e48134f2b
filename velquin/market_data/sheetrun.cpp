// The export command, velquin-export-earnings: options parsed by the host's
// argparse, one run of `_seasonsheet.run_export` on an event loop of its own,
// the Markdown summary on standard output, or one "Error: " line on standard
// error. Exit status 0 on success, 1 when the export failed, 2 for an option
// error (argparse's own exit).
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"

namespace velquin::sheetrun {
namespace py = pybind11;

namespace {

struct State {
    py::module_ module;  // `_seasonsheet` and `build_parser` are read from it at call time
    mask::KeyMasker masker;
};
ModuleState<State> state;

constexpr const char* kProg = "velquin-export-earnings";
constexpr const char* kDescription = "Export a Velquin earnings-season scan to XLSX/CSV.";
constexpr const char* kPeriodHelp = "Reporting period, e.g. \"2026Q1\" or \"2025\".";
constexpr const char* kUniverseHelp = "\"all\", \"kospi\", \"kosdaq\", or comma-separated DART corp_code values.";

py::tuple texts(std::initializer_list<const char*> items) {
    py::tuple out(items.size());
    size_t i = 0;
    for (const char* t : items) out[i++] = py::str(t);
    return out;
}

py::object build_parser() {
    py::module_ m = state->module;
    py::object parser = module_attr("argparse", "ArgumentParser")(py::arg("prog") = kProg,
                                                                   py::arg("description") = kDescription);
    py::object add = parser.attr("add_argument");
    add("--period", py::arg("required") = true, py::arg("help") = kPeriodHelp);
    add("--universe", py::arg("default") = "kospi", py::arg("help") = kUniverseHelp);
    add("--sort-by", py::arg("default") = "op_yoy", py::arg("choices") = m.attr("_SORT_CHOICES"));
    add("--direction", py::arg("default") = "desc", py::arg("choices") = texts({"desc", "asc"}));
    add("--max-rows", py::arg("type") = builtin("int"), py::arg("default") = 1000);
    add("--format", "--output-format", py::arg("dest") = "output_format", py::arg("default") = "xlsx",
        py::arg("choices") = m.attr("_FORMAT_CHOICES"));
    add("--amount-unit", py::arg("default") = "eok", py::arg("choices") = texts({"eok", "won"}));
    add("--fs-div", py::arg("default") = "CFS", py::arg("choices") = texts({"CFS", "OFS"}));
    return parser;
}

int run(py::object argv) {
    // Korean text on any console; a stream that cannot be switched stays as it is.
    try {
        module_attr("sys", "stdout").attr("reconfigure")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& err) {
        if (!is_ordinary(err)) throw;
    }
    py::module_ m = state->module;
    py::object args = m.attr("build_parser")().attr("parse_args")(argv);

    py::object result;
    try {
        py::object run_export = m.attr("_seasonsheet").attr("run_export");
        py::object coro = run_export(
            py::arg("period") = args.attr("period"), py::arg("universe") = args.attr("universe"),
            py::arg("sort_by") = args.attr("sort_by"), py::arg("direction") = args.attr("direction"),
            py::arg("max_rows") = args.attr("max_rows"), py::arg("output_format") = args.attr("output_format"),
            py::arg("amount_unit") = args.attr("amount_unit"), py::arg("fs_div") = args.attr("fs_div"));
        result = module_attr("asyncio", "run")(coro);
    } catch (py::error_already_set& err) {
        if (!is_ordinary(err)) throw;
        // No DART key ever reaches the terminal, whatever the failure quotes.
        write_stderr("Error: " + state->masker(str(err.value())) + "\n");
        return 1;
    }
    write_stdout(to_utf8(result.attr("to_markdown")()) + "\n");
    return 0;
}

}  // namespace

}  // namespace velquin::sheetrun

PYBIND11_MODULE(sheetrun, m) {
    namespace s = velquin::sheetrun;
    namespace py = pybind11;
    m.doc() = "The velquin-export-earnings command: an earnings-season scan exported to XLSX/CSV files.";
    m.attr("_seasonsheet") = velquin::import("velquin._seasonsheet");
    m.attr("_SORT_CHOICES") = s::texts({"rev_yoy", "op_yoy", "ni_yoy", "op_margin", "rev", "op", "ni"});
    m.attr("_FORMAT_CHOICES") = s::texts({"xlsx", "csv", "both"});
    s::state.init([&] { return s::State{m, velquin::mask::KeyMasker()}; });
    m.def("build_parser", &s::build_parser, "A new argument parser for velquin-export-earnings.");
    m.def("main", &s::run, py::arg("argv") = py::none(),
          "Runs the command with `argv` (None: the process's arguments); returns the exit status.");
}
