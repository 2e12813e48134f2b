// The installation doctor: the module's import (its collaborators, bound with
// one retry on a changed search path), its next-step texts and check tables,
// the check record `Check` and its text rendering. The checks live in
// doctor_checks.cpp (runtime, package, command, key, cache, recent failures)
// and doctor_configs.cpp (AI-client configurations); the command, the
// diagnosis run and the reports in doctor_run.cpp.
#include "velquin/operations/doctor.hpp"

#include "velquin/core/aio.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace velquin::doctor {

namespace aio = velquin::aio;

ModuleState<State> state;

namespace {

constexpr const char* kUnknownIcon = "[ ?  ]";

// ------------------------------------------------------------------ collaborators

using Bound = std::vector<std::pair<const char*, py::object>>;

// `from <module> import <names...>`, as the interpreter runs the statement: a
// name that is neither an attribute nor an imported submodule is an ImportError.
void from_import(const char* module, std::initializer_list<const char*> names, Bound& out) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    py::object mod = steal_checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    for (const char* name : names) {
        PyObject* found = nullptr;
        int got = lookup_attr(mod.ptr(), name, &found);
        if (got < 0) throw_py();
        if (got == 1) {
            out.emplace_back(name, py::reinterpret_steal<py::object>(found));
            continue;
        }
        py::object full = py::str(std::string(module) + "." + name);
        py::object sub = import("sys").attr("modules").attr("get")(full);
        if (!sub.is_none()) {
            out.emplace_back(name, sub);
            continue;
        }
        py::object origin = attr_or_none(mod, "__file__");
        std::string where = origin.is_none() ? std::string("unknown location") : velquin::str(origin);
        std::string message = "cannot import name " + velquin::repr(py::str(name)) + " from " +
                              velquin::repr(py::str(module)) + " (" + where + ")";
        PyErr_SetImportError(ustr(message).ptr(), py::str(module).ptr(), origin.ptr());
        throw_py();
    }
}

// The one protected group of the module's import.
Bound bind_collaborators() {
    Bound out;
    from_import("velquin.linkup",
                {"get_claude_desktop_config_path", "get_claude_code_config_path", "get_codex_config_path",
                 "SERVER_KEY", "LEGACY_KEYS", "_uv_tool_bin_dirs"},
                out);
    from_import("velquin", {"diagnostics", "_firmindex", "_faultkind", "_metrics"}, out);
    return out;
}

// The folder that holds the package folder: two levels above this module's file.
py::object package_parent(py::module_& m) {
    py::object file = attr_or_none(m, "__file__");
    if (file.is_none()) file = attr_or_none(attr_or_none(m, "__spec__"), "origin");
    py::object path = import("os").attr("path");
    py::object here = path.attr("abspath")(file);
    return path.attr("dirname")(path.attr("dirname")(here));
}

// Binds the collaborators. When the package's other modules cannot be imported
// (the doctor was loaded from a folder that is not on the search path), the
// folder above the package goes first on the search path and the whole group
// runs once more; a second failure ends the import.
Bound bind_with_retry(py::module_& m) {
    py::object first;
    try {
        return bind_collaborators();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        first = e.value();
    }
    import("sys").attr("path").attr("insert")(0, package_parent(m));
    try {
        return bind_collaborators();
    } catch (py::error_already_set& e) {
        // As in an `except ImportError:` block: the first failure is the context.
        if (first && e.value().ptr() != first.ptr()) {
            PyException_SetContext(e.value().ptr(), first.release().ptr());
        }
        throw;
    }
}

// ------------------------------------------------------------------ the check record

void check_init(py::object self, py::object name) {
    self.attr("name") = name;
    self.attr("status") = py::none();
    self.attr("lines") = py::list();
    self.attr("fix") = py::none();
    self.attr("summary") = py::str("");
}

void append_line(py::handle self, py::handle msg) { self.attr("lines").attr("append")(msg); }

py::object check_ok(py::object self, py::object msg) {
    self.attr("status") = py::str("ok");
    self.attr("summary") = msg;
    append_line(self, msg);
    return self;
}

py::object check_warn(py::object self, py::object msg, py::object fix) {
    if (!equals_text(self.attr("status"), "fail")) {
        self.attr("status") = py::str("warn");
        self.attr("summary") = msg;
    }
    append_line(self, msg);
    if (truthy(fix)) self.attr("fix") = fix;
    return self;
}

py::object check_fail(py::object self, py::object msg, py::object fix) {
    self.attr("status") = py::str("fail");
    self.attr("summary") = msg;
    append_line(self, msg);
    if (truthy(fix)) self.attr("fix") = fix;
    return self;
}

py::object check_info(py::object self, py::object msg) {
    append_line(self, msg);
    return self;
}

py::list copy_list(py::handle seq) { return py::reinterpret_borrow<py::list>(steal_checked(PySequence_List(seq.ptr()))); }

py::dict check_contract(py::object self, py::object check_id, py::object repairable, py::object repair_id) {
    py::object lines = self.attr("lines");
    py::object summary = self.attr("summary");
    bool has_lines = truthy(lines);
    if (!truthy(summary)) summary = has_lines ? py::object(lines[py::int_(0)]) : py::object(py::str(""));
    py::dict details;
    if (has_lines) details["lines"] = copy_list(lines);
    py::dict out;
    out["id"] = check_id;
    out["status"] = self.attr("status");
    out["summary"] = summary;
    out["details"] = details;
    out["repairable"] = repairable;
    out["repair_id"] = repair_id;
    out["action"] = self.attr("fix");
    return out;
}

py::dict check_compact(py::object self) {
    py::dict out;
    out["status"] = self.attr("status");
    out["lines"] = copy_list(self.attr("lines"));
    py::object fix = self.attr("fix");
    if (truthy(fix)) out["fix"] = fix;
    return out;
}

void print_check(py::object c) {
    py::object icon = attr("STATUS_ICON").attr("get")(c.attr("status"), kUnknownIcon);
    println(fmt(icon) + " " + fmt(c.attr("name")));
    for (py::handle line : py::iter(c.attr("lines"))) println("       " + fmt(line));
    py::object fix = c.attr("fix");
    if (truthy(fix)) println("       Fix: " + fmt(fix));
    println("");
}

}  // namespace

// ------------------------------------------------------------------ shared helpers

py::object attr(const char* name) { return state->module.attr(name); }

py::object new_check(const char* name) { return attr("Check")(py::str(name)); }

void ok(py::handle check, py::handle msg) { check.attr("ok")(msg); }
void warn(py::handle check, py::handle msg, py::handle fix) {
    if (fix) {
        check.attr("warn")(msg, py::arg("fix") = fix);
    } else {
        check.attr("warn")(msg);
    }
}
void fail(py::handle check, py::handle msg, py::handle fix) {
    if (fix) {
        check.attr("fail")(msg, py::arg("fix") = fix);
    } else {
        check.attr("fail")(msg);
    }
}
void info(py::handle check, py::handle msg) { check.attr("info")(msg); }

std::string fmt(py::handle value) { return velquin::format(value, ""); }

std::string shown(std::string_view text) { return state->masker(text, state->plaintext_key); }

void println(const std::string& line) { write_stdout(text::escape_surrogates(shown(line)) + "\n"); }

bool equals_text(py::handle value, const char* literal) { return equals(value, ustr(literal)); }

std::string clean(std::string_view raw) {
    std::string out(raw);
    try {
        out = state->masker(out, state->plaintext_key);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    try {
        // The key-like chunks of the diagnosis details, by the diagnostics
        // module's own pattern.
        py::object chunks = attr("diagnostics").attr("_SECRET_CHUNK_RE");
        out = to_utf8(chunks.attr("sub")("***", from_utf8(out)));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception&) {
    }
    return out;
}

py::str clean_text(py::handle value) { return from_utf8(clean(fmt(value))); }

std::string type_name(py::handle exc) {
    return velquin::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}

std::string own_text(py::handle exc) {
    try {
        return velquin::str(exc);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return "<exception str() failed>";
    }
}

std::string describe(py::handle exc) { return type_name(exc) + ": " + own_text(exc); }

void define_record(py::module_& m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Check";
    ns["__doc__"] =
        "One check of the doctor: name, status, summary, detail lines and the next step (fix).";
    // (pybind11 takes a function named __init__ for a constructor of its own classes.)
    ns["__init__"] = aio::instance_method(
        py::cpp_function(&check_init, py::name("_check_init"), py::arg("self"), py::arg("name")));
    py::object cls = builtin("type")("Check", py::tuple(), ns);
    cls.attr("ok") = py::cpp_function(&check_ok, py::name("ok"), py::is_method(cls), py::arg("msg"),
                                      "Status ok, summary msg (whatever came before); msg becomes a line.");
    cls.attr("warn") = py::cpp_function(&check_warn, py::name("warn"), py::is_method(cls), py::arg("msg"),
                                        py::arg("fix") = py::none(),
                                        "Status warn unless the check failed; msg becomes a line; a "
                                        "non-empty fix replaces the fix.");
    cls.attr("fail") = py::cpp_function(&check_fail, py::name("fail"), py::is_method(cls), py::arg("msg"),
                                        py::arg("fix") = py::none(),
                                        "Status fail, summary msg; msg becomes a line; a non-empty fix "
                                        "replaces the fix.");
    cls.attr("info") = py::cpp_function(&check_info, py::name("info"), py::is_method(cls), py::arg("msg"),
                                        "Adds a line; status, summary and fix stay.");
    cls.attr("to_contract_dict") = py::cpp_function(
        &check_contract, py::name("to_contract_dict"), py::is_method(cls), py::arg("check_id"), py::kw_only(),
        py::arg("repairable") = false, py::arg("repair_id") = py::none(),
        "The check's entry of the JSON report: id, status, summary, details, repairable, repair_id, action.");
    cls.attr("to_dict") = py::cpp_function(&check_compact, py::name("to_dict"), py::is_method(cls),
                                           "status and lines, and fix when set.");
    m.attr("Check") = cls;

    py::dict ids;
    for (auto [key, id] : std::initializer_list<std::pair<const char*, const char*>>{
             {"uv", "UV_AVAILABLE"},
             {"package", "PACKAGE_IMPORTABLE"},
             {"command", "COMMAND_AVAILABLE"},
             {"config_desktop", "MCP_CONFIG_DESKTOP"},
             {"config_code", "MCP_CONFIG_CODE"},
             {"config_codex", "MCP_CONFIG_CODEX"},
             {"registered_targets", "MCP_CONFIG_VALID"},
             {"dart_api", "DART_API_KEY"},
             {"firmindex_cache", "FIRMINDEX_CACHE"},
             {"recent_tool_failures", "RECENT_TOOL_FAILURES"},
         }) {
        ids[key] = id;
    }
    m.attr("_CHECK_IDS") = ids;

    py::dict icons;
    icons["ok"] = "[ OK ]";
    icons["warn"] = "[WARN]";
    icons["fail"] = "[FAIL]";
    icons["info-skip"] = "[SKIP]";
    icons[py::none()] = kUnknownIcon;
    m.attr("STATUS_ICON") = icons;

    m.def("print_check", &print_check, py::arg("c"),
          "Prints the check: icon and name, its lines indented under the name, the fix, an empty line.");
}

}  // namespace velquin::doctor

// The module's entry, as PYBIND11_MODULE makes it, except that an error of the
// import leaves as itself: a collaborator that cannot be imported (after the
// retry) ends the doctor's import with that ImportError, not a wrapped one.
static void init_doctor(pybind11::module_& m);

PYBIND11_MODULE_PYINIT(doctor)

static int pybind11_exec_doctor(PyObject* pm) {
    try {
        pybind11::detail::ensure_internals();
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
        if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init_doctor(m);
            pybind11::detail::cache_completed_module(m);
        }
        return 0;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        pybind11::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

static void init_doctor(pybind11::module_& m) {
    namespace d = velquin::doctor;
    using velquin::import;
    m.doc() = "The installation doctor: checks, text and JSON reports, and the company-code cache repair.";

    // Collaborators, bound once; the functions read them from the module at call time.
    for (auto& [name, value] : d::bind_with_retry(m)) m.attr(name) = value;

    d::state.init([&] { return d::State{m, velquin::mask::KeyMasker(), std::string()}; });
    velquin::aio::init();

    // The product's display name and the next-step texts that name buttons of
    // the desktop manager app, fixed at import.
    pybind11::object quill = m.attr("diagnostics").attr("QUILL");
    std::string q = velquin::str(quill);
    m.attr("_QUILL") = quill;
    m.attr("_ACTION_MCP_REGISTER") = d::ustr(q + " 카드의 [AI 앱 등록]을 눌러 주세요.");
    m.attr("_ACTION_UPDATE") = m.attr("_faultkind").attr("action_for")("other", quill);
    m.attr("_ACTION_REPAIR") = d::ustr(q + " 카드의 [복구]를 눌러 주세요.");
    m.attr("_ACTION_SUPPORT") = d::ustr("상단 [지원 문의]를 눌러 주세요.");

    d::define_record(m);
    d::define_runtime_checks(m);
    d::define_config_checks(m);
    d::define_diagnosis_checks(m);
    d::define_command(m);
}
