// The installation doctor: what the source files of the module share.
//
// The doctor is what a stuck user runs and what the desktop manager app parses,
// so its functions behave as the same functions written in Python would: every
// collaborator (the checks themselves included) is looked up on the module
// object at call time, so callers and tests may replace any of them.
#pragma once
#include <string>
#include <string_view>

#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

namespace velquin::doctor {
namespace py = pybind11;

struct State {
    py::module_ module;
    mask::KeyMasker masker;
    // A DART key found in plain text in a client configuration during this
    // process: masked, like the environment's key, in every text shown.
    std::string plaintext_key;
};
extern ModuleState<State> state;

// `doctor.<name>`, read now.
py::object attr(const char* name);

// Texts of the doctor's checks ---------------------------------------------------
// `Check(name)`, looked up now.
py::object new_check(const char* name);
// The check methods, called on the record as Python code would call them.
void ok(py::handle check, py::handle msg);
void warn(py::handle check, py::handle msg, py::handle fix = py::handle());
void fail(py::handle check, py::handle msg, py::handle fix = py::handle());
void info(py::handle check, py::handle msg);
// Literal texts (UTF-8) as str.
inline py::str ustr(std::string_view s) { return from_utf8(s); }
// f"{value}"
std::string fmt(py::handle value);
// `value == "literal"` as the host computes it.
bool equals_text(py::handle value, const char* literal);
// The text as the doctor shows it: every crtfc_key value, the environment's
// key, the keys in use in this process (the keychain's, once looked up) and a
// plaintext key seen in this run read "***". Doctor output is what users paste
// into a request for help: every line and every JSON value goes through it.
std::string shown(std::string_view text);
// print(shown(line)) to sys.stdout as it is now, lone surrogates shown as
// escapes (text::escape_surrogates).
void println(const std::string& line);

// Masking of texts that come from failures or from outside: every crtfc_key
// value, the environment's key, a plaintext key seen in this run, and (through
// the diagnostics module's own pattern) key-like chunks read "***". Never raises
// an ordinary exception: a masking step that fails is skipped.
std::string clean(std::string_view raw);
py::str clean_text(py::handle value);  // clean(f"{value}")
// type(exc).__name__; str(exc), tolerating an exception whose str() fails;
// f"{type(exc).__name__}: {exc}" of those two.
std::string type_name(py::handle exc);
std::string own_text(py::handle exc);
std::string describe(py::handle exc);

// `_firmindex.cache_diagnosis()`. A cache folder that cannot be made or looked
// at (a product home that cannot be written, a file in place of a folder) is
// a finding, not the end of the run: the diagnosis of an unusable cache, with
// the reason under "error".
py::object corp_cache_diagnosis();

// Registration of each part's names on the module (called in this order).
void define_record(py::module_& m);
void define_runtime_checks(py::module_& m);
void define_config_checks(py::module_& m);
void define_diagnosis_checks(py::module_& m);
void define_command(py::module_& m);

}  // namespace velquin::doctor
