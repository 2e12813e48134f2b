// Usage reporting: the daily summary of the product's local tool-call metrics
// and its upload from a background thread. Shared between the module's sources.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"

namespace velquin::tally {

namespace py = pybind11;

// The module's state, made at import.
struct State {
    py::object module;  // collaborators are looked up on it at call time
    // Pattern twins: _SYMBOL_RE, then a metric file's name. Shared, so that a
    // day scanned without the GIL keeps them even if the module is executed anew.
    std::shared_ptr<const re::Twins> twins;
    const re::Regex& symbol() const { return (*twins)[0]; }
    const re::Regex& metrics_name() const { return (*twins)[1]; }
};
extern ModuleState<State> state;

// The readers, statistics helpers and the daily summary (_tallyback_summary.cpp).
void bind_summary(py::module_& m);

// sys.get_int_max_str_digits(): the host's limit on the digits of an integer text.
size_t int_max_digits();

// An error number of a failure of the moment (no file descriptor, memory or
// buffer left), after which the same file can be read at a later start.
bool transient_errno(int number);

}  // namespace velquin::tally
