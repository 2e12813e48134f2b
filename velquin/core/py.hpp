// Python interop helpers shared by every module.
//
// Every call into the host may raise: these helpers turn a pending Python error
// into py::error_already_set, which pybind11 hands back to Python unchanged.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquin {
namespace py = pybind11;

// Throws py::error_already_set if a Python error is pending; else a RuntimeError.
[[noreturn]] void throw_py();
// Checks a new reference returned by the C API; steals it.
py::object steal_checked(PyObject* obj);

// Modules and call-time lookups -------------------------------------------
py::module_ import(const char* module);
// `module.name`, looked up now (callers and tests may have replaced it).
py::object module_attr(const char* module, const char* name);
py::object builtin(const char* name);

// bool(obj) and isinstance(obj, cls); both may raise.
bool truthy(py::handle obj);
bool is_instance(py::handle obj, py::handle cls);
// `item in container` (the host's containment test: identity, then ==).
bool contains(py::handle container, py::handle item);
// `a == b` exactly as the host computes it (no identity shortcut: nan != nan).
bool equals(py::handle a, py::handle b);
// getattr(obj, name, None): only AttributeError means "absent"; any other error raises.
py::object attr_or_none(py::handle obj, const char* name);
py::object attr_or_none(py::handle obj, py::handle name);
// The same at the C level, for code that must not throw: 1 with a new reference
// in *out when found, 0 with *out null when absent, -1 with the error set.
int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept;
int lookup_attr(PyObject* obj, const char* name, PyObject** out) noexcept;

// Environment, read at call time (callers and tests change os.environ) ---------
// os.environ.get(name, fallback)
py::object env_get(const char* name, py::handle fallback = py::none());
py::object env_get(py::handle name, py::handle fallback = py::none());
// (os.environ.get(name) or fallback).rstrip("/"): a base address that a mirror
// or a test server on 127.0.0.1 may stand in for.
std::string env_base_url(const char* name, const char* fallback);

// Text of values, exactly as the host shows them ----------------------------
std::string repr(py::handle obj);
std::string str(py::handle obj);
std::string format(py::handle obj, const char* spec);  // format(obj, spec)

// UTF-8 <-> str. Lone surrogates survive the round trip (surrogatepass), so no
// text coming from outside can make a conversion fail.
std::string to_utf8(py::handle text);
py::str from_utf8(std::string_view text);

// Exceptions -----------------------------------------------------------------
// Creates an exception class `<module>.<name>` deriving from `bases` (a class or a tuple).
py::object new_exception_class(py::module_& module, const char* name, py::handle bases,
                               const char* doc = nullptr);
// Builds `type(*args)`.
py::object new_exception(py::handle type, std::string_view message);
// Raises `exc` (an instance). `cause`: set as __cause__ (suppressing context);
// pass py::none() for `raise ... from None`; leave null for no explicit cause.
// `context`: set as __context__ when not null.
[[noreturn]] void raise(py::handle exc, py::handle cause = py::handle(),
                        py::handle context = py::handle());
[[noreturn]] void raise(py::handle type, std::string_view message,
                        py::handle cause = py::handle(), py::handle context = py::handle());
// True when the error is an instance of `type` (e.g. PyExc_ValueError).
bool error_is(const py::error_already_set& err, py::handle type);
// Exception (not the rest of the BaseException family: CancelledError,
// KeyboardInterrupt, SystemExit) is what `except Exception` catches.
bool is_ordinary(const py::error_already_set& err);
// Runs `fn` as `try: fn() except Exception: ...` does: true when it raised an
// ordinary exception, which is dropped; any other exception passes unchanged.
template <class F>
bool failed_ordinarily(F&& fn) {
    try {
        std::forward<F>(fn)();
        return false;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return true;
    }
}
// type(obj).__name__
std::string type_name(py::handle obj);

// Output and exit --------------------------------------------------------------
// Writes to sys.stdout / sys.stderr as looked up at call time.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
void flush_stdout();
[[noreturn]] void system_exit(py::handle code);
[[noreturn]] void system_exit(long code);

// Records (dataclasses made by the host) ---------------------------------------
struct FieldSpec {
    const char* name;
    py::object default_value;          // null: no default (required)
    py::object default_factory = {};   // e.g. builtin("list")
    const char* type = "object";       // annotation text
    py::object annotation = {};        // an annotation object, in place of `type`
};
struct RecordOptions {
    bool frozen = false;
    const char* doc = nullptr;
    bool kw_only = false;
    bool slots = false;      // __slots__ in place of a __dict__ (smaller, faster records)
    py::dict methods = {};   // the class namespace: methods and properties added to the fields'
};
// dataclasses.make_dataclass(name, fields, namespace=..., frozen=..., kw_only=...,
// slots=..., module=<module's name>) with eq=True.
py::object make_record(const py::module_& module, const char* name, const std::vector<FieldSpec>& fields,
                       const RecordOptions& options);
inline py::object make_record(const py::module_& module, const char* name, const std::vector<FieldSpec>& fields,
                              bool frozen, const char* doc = nullptr, bool kw_only = false) {
    return make_record(module, name, fields, RecordOptions{.frozen = frozen, .doc = doc, .kw_only = kw_only});
}

// Records made without running __init__, for records made by the thousand,
// where the Python-level call costs more than the work: a bare instance of
// `cls`, then every field stored with object.__setattr__ (which a frozen
// class's own __init__ uses too). `cls` must be a make_record class without
// slots and without __post_init__, whose __init__ does nothing but store the
// fields in their order: storing all of them in that order gives the very
// instance __init__ would (values, attribute order, eq, repr, hash).
py::object bare_record(py::handle cls);
inline void init_field(py::handle record, py::handle name, py::handle value) {
    if (PyObject_GenericSetAttr(record.ptr(), name.ptr(), value.ptr()) < 0) throw_py();
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview, ...), held
// for as long as the view lives; TypeError for anything else.
class BytesView {
  public:
    explicit BytesView(py::handle obj);
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    ~BytesView() { PyBuffer_Release(&view_); }
    std::string_view bytes() const {
        return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
    }

  private:
    Py_buffer view_;
};

// Builds a dict from key/value pairs in the given order.
py::dict ordered_dict(std::initializer_list<std::pair<const char*, py::object>> items);

// `with obj:` for objects that close on the way out (files, ZipFile): runs
// `body()`, then `obj.close()`. When the body raises, close() still runs, and an
// error of close() itself carries the body's error as its __context__.
template <class F>
void with_closing(py::handle obj, F&& body) {
    try {
        body();
    } catch (py::error_already_set& err) {
        try {
            obj.attr("close")();
        } catch (py::error_already_set& close_err) {
            PyException_SetContext(close_err.value().ptr(), err.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
    obj.attr("close")();
}

}  // namespace velquin
