// TLS verification against the operating system's trust store.
//
// One attempt per process: the flag is set before the attempt, so a failed
// injection is never retried, and no ordinary failure reaches the caller (the
// process then keeps the verification it had).
#include "velquin/core/py.hpp"

namespace velquin {
namespace {

void apply(const py::dict& ns) {
    try {
        py::object flag = ns.attr("get")("_applied");
        if (truthy(flag)) return;
        ns["_applied"] = true;
        import("truststore").attr("inject_into_ssl")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "Makes the process verify TLS certificates against the OS trust store.";
    m.attr("_applied") = false;
    py::dict ns = m.attr("__dict__");
    m.def("apply", [ns]() { apply(ns); },
          "Injects the OS trust store into the ssl module, once per process; never fails.");
}

}  // namespace
}  // namespace velquin

PYBIND11_MODULE(_tls, m) { velquin::define_module(m); }
