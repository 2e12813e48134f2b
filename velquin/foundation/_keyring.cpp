// Keychain access for the DART API key.
//
// The key lives in the OS keychain through the keyring library, which is looked
// up at call time so callers and tests can swap back ends. On POSIX systems each
// keychain call borrows the process-wide SIGALRM for a bounded wait: a Secret
// Service without a default collection otherwise blocks forever on a D-Bus
// prompt. The alarm machinery is the host's `signal` module, so the time-out is
// an ordinary Python handler that raises inside the blocked call.
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"

#include <exception>

namespace velquin {
namespace {

constexpr const char* kFailBackendText =
    "이 환경에서는 OS 키체인을 사용할 수 없습니다 (헤드리스/원격 세션 가능성). "
    "claude_desktop_config.json의 env에 DART_API_KEY를 직접 두려면 "
    "'velquin-setup --plaintext <KEY>' 를 사용하세요.";
constexpr const char* kPlaintextLines =
    "\n  평문 모드로 저장하려면:\n    velquin-setup --plaintext <KEY>";
constexpr const char* kHangSuffix =
    " — Secret Service 가 응답하지 않습니다 (collection 미존재/D-Bus 프롬프트 hang).";
constexpr const char* kNoAnswerSuffix = " — Secret Service 가 응답하지 않습니다.";

struct State {
    // How many times the time-out handler has raised. The guard uses it to
    // recognise a late time-out of its own.
    unsigned long timeouts_raised = 0;
};
ModuleState<State> state;

// The module's namespace: constants and seams are read from it at call time.
using Ns = py::dict;

py::object ns_get(const Ns& ns, const char* name) {
    PyObject* v = PyDict_GetItemWithError(ns.ptr(), py::str(name).ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw_py();
        PyErr_Format(PyExc_AttributeError, "module 'velquin._keyring' has no attribute '%s'", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool on_windows() { return py::str("win32").equal(module_attr("sys", "platform")); }

// `from <module> import <name>`, with the host's ImportError when the name is absent.
py::object from_import(const char* module, const char* name) {
    py::tuple fromlist = py::make_tuple(name);  // imports a submodule of that name if needed
    py::object mod = steal_checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* v = nullptr;
    if (lookup_attr(mod.ptr(), name, &v) < 0) throw_py();
    if (v) return py::reinterpret_steal<py::object>(v);
    std::string where = "unknown location";
    PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
    if (file && PyUnicode_Check(file)) where = to_utf8(file);
    Py_XDECREF(file);
    PyErr_Clear();
    raise(PyExc_ImportError, "cannot import name " + velquin::repr(py::str(name)) + " from " +
                                 velquin::repr(py::str(module)) + " (" + where + ")");
}

// `raise type(text) from err` inside `except` of `err`: cause and context are `err`.
[[noreturn]] void raise_from(py::handle type, const std::string& text,
                             const py::error_already_set& err) {
    raise(type, text, err.value(), err.value());
}

// ---------------------------------------------------------------------------
// Alarm guard

struct Guard {
    bool installed = false;          // a handler of ours is in force
    py::object prev = py::none();    // what signal.signal() reported it replaced
};

void guard_leave(Guard& g);

Guard guard_enter(py::handle handler, py::handle seconds) {
    Guard g;
    if (on_windows()) return g;
    py::module_ sig = import("signal");
    // Off the main thread this raises ValueError before anything is changed.
    g.prev = sig.attr("signal")(sig.attr("SIGALRM"), handler);
    g.installed = true;
    try {
        sig.attr("alarm")(seconds);
    } catch (...) {
        guard_leave(g);
        throw;
    }
    return g;
}

// Cancels the alarm, drops a time-out of this guard that fired too late to
// matter (the guarded call had already finished), then puts the earlier handler
// back -- the default action when the earlier one was not set from Python.
// Any other pending signal handler's error is raised after the restore.
void guard_leave(Guard& g) {
    if (!g.installed) return;
    g.installed = false;
    py::module_ sig = import("signal");
    std::exception_ptr first_error;
    auto keep = [&] {
        if (!first_error) first_error = std::current_exception();
    };
    try {
        sig.attr("alarm")(0);
    } catch (...) {
        keep();
    }
    py::object target = g.prev.is_none() ? py::object(sig.attr("SIG_DFL")) : g.prev;
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned long raised_before = state->timeouts_raised;
        try {
            // Run pending handlers while ours is still in force, so a late
            // SIGALRM reaches it (and is dropped here) rather than the handler
            // being restored.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            sig.attr("signal")(sig.attr("SIGALRM"), target);
            break;
        } catch (py::error_already_set& e) {
            if (state->timeouts_raised != raised_before && e.matches(PyExc_TimeoutError)) continue;
            keep();
        } catch (...) {
            keep();
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

// Runs `body` inside the module's `_PosixTimeout` (looked up now, so it can be
// replaced) of `seconds`, as a `with` statement would: the guard is always
// left, and it is told about an exception of the body.
template <class F>
py::object guarded(const Ns& ns, py::handle seconds, F&& body) {
    py::object guard = ns_get(ns, "_PosixTimeout")(seconds);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(guard.ptr())));
    py::object leave = type.attr("__exit__");
    type.attr("__enter__")(guard);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        py::handle tb = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);  // none when raised from C++
        if (truthy(leave(guard, e.type(), e.value(), tb))) return py::none();
        throw;
    } catch (...) {
        leave(guard, py::none(), py::none(), py::none());
        throw;
    }
    leave(guard, py::none(), py::none(), py::none());
    return result;
}

// `_PosixTimeout(seconds)`: the guard as a plain class of the host, its state
// in the instance: `seconds`, `_prev_handler` (the SIGALRM handler replaced on
// entry) and `_armed` (a handler of ours is in force). No instance can be
// half-built, whatever a caller does with `__new__`.
py::object make_posix_timeout(const py::module_& m) {
    Ns ns = m.attr("__dict__");
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "_PosixTimeout";
    body["__doc__"] = "Bounds one keychain call with SIGALRM (nothing on Windows).";
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_PosixTimeout", py::tuple(), body);
    // pybind11 treats a function named "__init__" as a constructor of its own
    // classes, so the initialiser is made under another name.
    auto method = [&](const char* name, auto&& fn, auto... extra) {
        const char* made_as = std::string_view(name) == "__init__" ? "init" : name;
        cls.attr(name) = py::cpp_function(std::forward<decltype(fn)>(fn), py::name(made_as),
                                          py::is_method(cls), extra...);
    };
    method(
        "__init__",
        [](py::object self, py::object seconds) {
            self.attr("seconds") = seconds;
            self.attr("_prev_handler") = py::none();
        },
        py::arg("seconds"));
    method("__enter__", [](py::object self) {
        py::object handler = self.attr("_timeout_handler");
        Guard g = guard_enter(handler, self.attr("seconds"));
        self.attr("_prev_handler") = g.prev;
        self.attr("_armed") = g.installed;
        return self;
    });
    method(
        "__exit__",
        [](py::object self, py::object, py::object, py::object) {
            Guard g;
            PyObject* armed = nullptr;  // absent: never entered, nothing to undo
            if (lookup_attr(self.ptr(), "_armed", &armed) < 0) throw_py();
            if (armed) g.installed = truthy(py::reinterpret_steal<py::object>(armed));
            if (g.installed) {
                g.prev = self.attr("_prev_handler");
                self.attr("_armed") = false;
                guard_leave(g);
            }
            return false;
        },
        py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
    py::cpp_function handler(
        [ns](py::object, py::object) {
            std::string text = "keyring operation timed out (>" + str(ns_get(ns, "_KEYRING_OP_TIMEOUT_SEC")) + "s)";
            ++state->timeouts_raised;
            raise(PyExc_TimeoutError, text);
        },
        py::name("_timeout_handler"), py::arg("signum"), py::arg("frame"));
    cls.attr("_timeout_handler") = builtin("staticmethod")(handler);
    return cls;
}

// ---------------------------------------------------------------------------
// Back end and operations

py::object get_backend(const Ns& ns) {
    py::object kue = ns_get(ns, "KeyringUnavailableError");
    py::object lib, fail;
    try {
        lib = import("keyring");
        from_import("keyring.errors", "NoKeyringError");
        fail = from_import("keyring.backends", "fail");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(kue, "keyring 라이브러리를 import할 수 없습니다: " + str(e.value()), e);
    }
    py::object backend;
    try {
        backend = lib.attr("get_keyring")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        raise_from(kue, "keyring 백엔드 조회 실패: " + str(e.value()), e);
    }
    if (is_instance(backend, fail.attr("Keyring"))) raise(kue, kFailBackendText);
    return lib;
}

// The library handle through the module's `_get_backend`, or none when the
// keychain is unusable.
py::object usable_backend(const Ns& ns) {
    try {
        return ns_get(ns, "_get_backend")();
    } catch (py::error_already_set& e) {
        if (e.matches(ns_get(ns, "KeyringUnavailableError"))) return py::none();
        throw;
    }
}

// SERVICE_NAME first, then the legacy services in order.
py::list services(const Ns& ns) {
    py::list out;
    out.append(ns_get(ns, "SERVICE_NAME"));
    for (py::handle s : ns_get(ns, "_LEGACY_SERVICE_NAMES")) out.append(s);
    return out;
}

// A back end that echoes the secret in its error must not put the key into the
// text the user sees: the key, in any letter case, becomes "***". Short texts
// are left alone, since they would hit ordinary words rather than a key.
std::string without_key(const std::string& text, py::handle api_key) {
    if (!PyUnicode_Check(api_key.ptr()) || PyUnicode_GET_LENGTH(api_key.ptr()) < 8) return text;
    return mask::hide_key(text, to_utf8(api_key));
}

py::object save(const Ns& ns, py::object api_key) {
    py::object lib = ns_get(ns, "_get_backend")();
    py::object name = from_utf8(type_name(lib.attr("get_keyring")()));
    py::object service = ns_get(ns, "SERVICE_NAME");
    py::object user = ns_get(ns, "USERNAME");
    py::object timeout = ns_get(ns, "_KEYRING_OP_TIMEOUT_SEC");
    try {
        guarded(ns, timeout, [&] { return lib.attr("set_password")(service, user, api_key); });
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        std::string cause = without_key(str(e.value()), api_key);
        std::string first;
        if (e.matches(PyExc_TimeoutError)) {
            first = cause + kHangSuffix;
        } else {
            first = "키체인 저장 실패: " + type_name(e.value()) + ": " + cause;
        }
        raise_from(ns_get(ns, "KeyringUnavailableError"), first + kPlaintextLines, e);
    }
    return name;
}

py::object load(const Ns& ns) {
    py::object lib = usable_backend(ns);
    if (lib.is_none()) return py::none();
    py::object user = ns_get(ns, "USERNAME");
    py::object timeout = ns_get(ns, "_KEYRING_OP_TIMEOUT_SEC");
    for (py::handle service : services(ns)) {
        py::object value;
        try {
            value = guarded(ns, timeout, [&] { return lib.attr("get_password")(service, user); });
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            continue;
        }
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0) return value;
    }
    return py::none();
}

bool delete_key(const Ns& ns) {
    py::object lib = usable_backend(ns);
    if (lib.is_none()) return false;
    py::object user = ns_get(ns, "USERNAME");
    py::object timeout = ns_get(ns, "_KEYRING_OP_TIMEOUT_SEC");
    bool deleted = false;
    for (py::handle service : services(ns)) {
        try {
            guarded(ns, timeout, [&] { return lib.attr("delete_password")(service, user); });
            deleted = true;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    return deleted;
}

py::object backend_name() {
    try {
        return from_utf8(type_name(import("keyring").attr("get_keyring")()));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::str("unavailable");
    }
}

py::tuple backend_status(const Ns& ns) {
    try {
        py::object name = guarded(ns, ns_get(ns, "_KEYRING_OP_TIMEOUT_SEC"), [&] {
            py::object lib = ns_get(ns, "_get_backend")();
            return from_utf8(type_name(lib.attr("get_keyring")()));
        });
        return py::make_tuple(true, name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError)) {
            return py::make_tuple(false, from_utf8(str(e.value()) + kNoAnswerSuffix));
        }
        if (e.matches(ns_get(ns, "KeyringUnavailableError"))) {
            return py::make_tuple(false, from_utf8(str(e.value())));
        }
        throw;
    }
}

bool is_responsive(const Ns& ns, py::object timeout_sec) {
    py::object lib = usable_backend(ns);
    if (lib.is_none()) return false;
    py::object service = ns_get(ns, "SERVICE_NAME");
    py::object user = ns_get(ns, "USERNAME");
    try {
        guarded(ns, timeout_sec, [&] { return lib.attr("get_password")(service, user); });
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

bool is_headless_linux() {
    if (!py::str("linux").equal(module_attr("sys", "platform"))) return false;
    py::object environ = module_attr("os", "environ");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (truthy(environ.attr("get")(name))) return false;
    }
    return true;
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "The DART API key in the OS keychain, with bounded waits on POSIX systems.";
    py::dict ns = m.attr("__dict__");
    state.init([] { return State{}; });

    m.attr("SERVICE_NAME") = "velquin";
    m.attr("USERNAME") = "DART_API_KEY";
    py::list legacy;
    legacy.append("ledgerbridge-server");
    m.attr("_LEGACY_SERVICE_NAMES") = legacy;
    m.attr("_KEYRING_OP_TIMEOUT_SEC") = 5;

    new_exception_class(m, "KeyringUnavailableError", PyExc_RuntimeError,
                        "The OS keychain cannot store the key; the text says what to do instead.");

    m.attr("_PosixTimeout") = make_posix_timeout(m);

    m.def("_get_backend", [ns]() { return get_backend(ns); },
          "The keyring library, once a usable back end is active.");
    m.def("save", [ns](py::object api_key) { return save(ns, std::move(api_key)); },
          py::arg("api_key"), "Stores the key; returns the back end's class name.");
    m.def("load", [ns]() { return load(ns); }, "The stored key, or None.");
    m.def("delete", [ns]() { return delete_key(ns); }, "Deletes the key under every service.");
    m.def("backend_name", &backend_name, "Class name of the active back end, or 'unavailable'.");
    m.def("backend_status", [ns]() { return backend_status(ns); },
          "(usable, back-end name or reason).");
    m.def("is_responsive",
          [ns](py::object timeout_sec) { return is_responsive(ns, std::move(timeout_sec)); },
          py::arg("timeout_sec") = 2, "Whether one read of the key item returns in time.");
    m.def("_is_headless_linux", &is_headless_linux,
          "Linux without DISPLAY or WAYLAND_DISPLAY.");
}

}  // namespace
}  // namespace velquin

PYBIND11_MODULE(_keyring, m) { velquin::define_module(m); }
