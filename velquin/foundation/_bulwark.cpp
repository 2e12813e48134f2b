// Windows extension-point mitigation.
//
// Switches on ExtensionPointDisablePolicy for this process so that global
// hooks, AppInit modules, layered service providers and IMEs are no longer
// injected into it. Everything Windows-specific goes through the host's ctypes
// at call time, so the module loads (and does nothing) on every other system.
#include "velquin/core/py.hpp"

namespace velquin {
namespace {

bool set_policy(const py::dict& ns) {
    py::module_ ctypes = import("ctypes");
    py::module_ wintypes = import("ctypes.wintypes");
    py::object kernel32 = ctypes.attr("WinDLL")("kernel32");
    py::object flags = wintypes.attr("DWORD")(1);  // bit 0: disable extension points
    py::object ok = kernel32.attr("SetProcessMitigationPolicy")(
        ns["_PROCESS_EXTENSION_POINT_DISABLE_POLICY"], ctypes.attr("byref")(flags),
        ctypes.attr("sizeof")(flags));
    return truthy(ok);
}

bool block_injected_dlls(const py::dict& ns) {
    py::object flag = ns.attr("get")("_applied");
    bool applied = false;
    try {
        if (truthy(flag)) return true;
        if (!py::str("win32").equal(module_attr("sys", "platform"))) return false;
        py::object value = env_get("MOSSGROVE_ALLOW_EXTENSION_POINTS");
        if (py::str("1").equal(value)) return false;
        applied = set_policy(ns);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        applied = false;
    }
    ns["_applied"] = applied;
    return applied;
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "Keeps injected extension-point modules out of the process on Windows.";
    m.attr("_PROCESS_EXTENSION_POINT_DISABLE_POLICY") = 6;
    m.attr("_applied") = false;
    py::dict ns = m.attr("__dict__");
    m.def("block_injected_dlls", [ns]() { return block_injected_dlls(ns); },
          "Applies the policy once; True while it is in force. Never fails.");
}

}  // namespace
}  // namespace velquin

PYBIND11_MODULE(_bulwark, m) { velquin::define_module(m); }
