/*
 * Thin helpers over the CPython C API and pybind11 that turn each failing C-API result into a
 * thrown py::error_already_set, so C++ callers see host failures as one exception type. The
 * attribute, environment, text and exception helpers route null or negative results through
 * throw_py or steal_checked. Text crosses the boundary as UTF-8 through to_utf8 and from_utf8,
 * which keep lone surrogates instead of failing. raise and system_exit set the host's error
 * indicator and then throw, so the exception reaches Python unchanged. Every function calls into
 * the interpreter and so needs the GIL.
 */
#include "velquin/core/py.hpp"

namespace velquin {

// A C-API call can fail without setting an error; a RuntimeError is set first so the thrown
// error_already_set always carries a Python exception.
void throw_py() {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetString(PyExc_RuntimeError, "velquin: internal error without a Python exception");
    throw py::error_already_set();
}

// Takes ownership of a new reference; a null result means the call failed with its error set, and
// that error is thrown.
py::object steal_checked(PyObject* obj) {
    if (!obj) throw_py();
    return py::reinterpret_steal<py::object>(obj);
}

py::module_ import(const char* module) { return py::module_::import(module); }

py::object module_attr(const char* module, const char* name) {
    return import(module).attr(name);
}

py::object builtin(const char* name) {
    // PyEval_GetBuiltins gives a borrowed dict, so it is borrowed, not stolen; a missing name
    // raises KeyError once the item is used.
    return py::reinterpret_borrow<py::object>(PyEval_GetBuiltins()).cast<py::dict>()[name];
}

bool truthy(py::handle obj) {
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises, else 1 or 0.
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_py();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_py();
    return r == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_py();
    return r == 1;
}

bool equals(py::handle a, py::handle b) {
    py::object r = steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truthy(r);
}

// Returns 1 with a new reference in *out, or 0 with *out null when only an AttributeError was
// raised (it is cleared). Any other error returns -1 and stays set; the result is reported by
// value, hence noexcept.
int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept {
    *out = PyObject_GetAttr(obj, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

int lookup_attr(PyObject* obj, const char* name, PyObject** out) noexcept {
    *out = nullptr;
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return -1;
    int r = lookup_attr(obj, key, out);
    Py_DECREF(key);
    return r;
}

py::object attr_or_none(py::handle obj, const char* name) { return attr_or_none(obj, py::str(name)); }

py::object attr_or_none(py::handle obj, py::handle name) {
    PyObject* v = nullptr;
    if (lookup_attr(obj.ptr(), name.ptr(), &v) < 0) throw_py();
    // A missing attribute and one whose value is None both come back as None.
    return v ? py::reinterpret_steal<py::object>(v) : py::object(py::none());
}

py::object env_get(const char* name, py::handle fallback) { return env_get(py::str(name), fallback); }

py::object env_get(py::handle name, py::handle fallback) {
    return module_attr("os", "environ").attr("get")(name, fallback);
}

std::string env_base_url(const char* name, const char* fallback) {
    py::object value = env_get(name);
    std::string base = truthy(value) ? str(value) : std::string(fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string repr(py::handle obj) { return to_utf8(steal_checked(PyObject_Repr(obj.ptr()))); }

std::string str(py::handle obj) { return to_utf8(steal_checked(PyObject_Str(obj.ptr()))); }

std::string format(py::handle obj, const char* spec) {
    py::str s(spec);
    return to_utf8(steal_checked(PyObject_Format(obj.ptr(), s.ptr())));
}

std::string to_utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // The fast path fails only for a str holding lone surrogates.
    if (data) return std::string(data, static_cast<size_t>(size));
    // Lone surrogates: keep them as their three-byte forms.
    PyErr_Clear();
    py::object bytes =
        steal_checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str from_utf8(std::string_view text) {
    // surrogatepass first, so text that to_utf8 made from lone surrogates reads back as the same
    // code points.
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!obj) {
        // Not valid UTF-8 at all: never fail, show the bad bytes as U+FFFD.
        PyErr_Clear();
        obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    return py::reinterpret_steal<py::str>(steal_checked(obj).release());
}

py::object new_exception_class(py::module_& module, const char* name, py::handle bases,
                               const char* doc) {
    // The dotted name sets the class's __module__ and repr to this module; add_object makes it
    // importable from there.
    std::string full = module.attr("__name__").cast<std::string>() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases.ptr(), nullptr);
    py::object result = steal_checked(cls);
    module.add_object(name, result);
    return result;
}

py::object new_exception(py::handle type, std::string_view message) {
    return py::reinterpret_borrow<py::object>(type)(from_utf8(message));
}

void raise(py::handle exc, py::handle cause, py::handle context) {
    // An empty handle leaves __cause__ alone; None clears it as `raise ... from None` does; any
    // other object becomes __cause__.
    if (cause) {
        if (cause.is_none()) {
            PyException_SetCause(exc.ptr(), nullptr);
        } else {
            // inc_ref because PyException_SetCause steals a reference while the caller's handle
            // keeps its own.
            PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals
        }
        // PyException_SetCause also sets __suppress_context__.
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    if (context && !context.is_none()) {
        // The host chains a raised exception to the one being handled, which
        // would overwrite an explicit context: make `context` the handled one
        // while raising, as `except ... as context: raise ...` would.
        PyObject* saved = PyErr_GetHandledException();
        PyErr_SetHandledException(context.ptr());
        PyErr_SetObject(type, exc.ptr());
        PyErr_SetHandledException(saved);
        // PyErr_GetHandledException returned a new reference, possibly null, so it is released
        // after being restored.
        Py_XDECREF(saved);
    } else {
        PyErr_SetObject(type, exc.ptr());
    }
    throw py::error_already_set();
}

void raise(py::handle type, std::string_view message, py::handle cause, py::handle context) {
    py::object exc = new_exception(type, message);
    raise(exc, cause, context);
}

bool error_is(const py::error_already_set& err, py::handle type) {
    // Only the type is compared, so a subclass of `type` matches too.
    return PyErr_GivenExceptionMatches(err.type().ptr(), type.ptr()) != 0;
}

// KeyboardInterrupt, SystemExit and GeneratorExit derive from BaseException only, so they are not
// ordinary and pass through callers that swallow ordinary errors.
bool is_ordinary(const py::error_already_set& err) { return error_is(err, PyExc_Exception); }

std::string type_name(py::handle obj) {
    return str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

static void write_to(const char* stream, std::string_view text) {
    py::object out = py::module_::import("sys").attr(stream);
    // sys.stdout or sys.stderr can be None, e.g. with no console; the text is then dropped.
    if (out.is_none()) return;
    out.attr("write")(from_utf8(text));
}

void write_stdout(std::string_view text) { write_to("stdout", text); }
void write_stderr(std::string_view text) { write_to("stderr", text); }

void flush_stdout() {
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
}

void system_exit(py::handle code) {
    // The code becomes SystemExit's argument; once thrown to the host it ends the process with
    // that status unless caught.
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw py::error_already_set();
}

void system_exit(long code) { system_exit(py::int_(code)); }

py::object make_record(const py::module_& module, const char* name, const std::vector<FieldSpec>& fields,
                       const RecordOptions& options) {
    py::module_ dc = import("dataclasses");
    py::list specs;
    for (const auto& f : fields) {
        // An annotation object wins over the type string; default_factory wins over default_value
        // when both are set; with neither, the field has no default.
        py::object type = f.annotation ? f.annotation : py::object(py::str(f.type));
        if (f.default_factory) {
            specs.append(py::make_tuple(f.name, type, dc.attr("field")(py::arg("default_factory") = f.default_factory)));
        } else if (f.default_value) {
            specs.append(py::make_tuple(f.name, type, dc.attr("field")(py::arg("default") = f.default_value)));
        } else {
            specs.append(py::make_tuple(f.name, type));
        }
    }
    py::object cls = dc.attr("make_dataclass")(
        name, specs, py::arg("namespace") = options.methods, py::arg("frozen") = options.frozen,
        py::arg("kw_only") = options.kw_only, py::arg("slots") = options.slots, py::arg("module") = module.attr("__name__"));
    if (options.doc) cls.attr("__doc__") = py::str(options.doc);
    return cls;
}

py::object bare_record(py::handle cls) {
    // The instance comes from object's tp_new, so no __init__ runs and no field is set; the caller
    // must set each one.
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "bare_record: not a class");
    py::tuple no_args;
    return steal_checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), no_args.ptr(), nullptr));
}

BytesView::BytesView(py::handle obj) {
    // PyBUF_SIMPLE asks for contiguous bytes; an object without the buffer protocol raises
    // TypeError here.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw_py();
}

py::dict ordered_dict(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    // Dicts keep insertion order, so keys follow `items`; a repeated key keeps its first position
    // and its last value.
    for (const auto& [k, v] : items) d[py::str(k)] = v;
    return d;
}

}  // namespace velquin
