// Usage reporting: the daily summary of the product's local tool-call metrics
// and its upload from a background thread. Shared between the module's sources.
#pragma once
#include <pybind11/pybind11.h>

#include "velquin/core/regex.hpp"

namespace velquin::tally {

namespace py = pybind11;

// The module's state, made once at import.
struct State {
    py::object module;  // collaborators are looked up on it at call time
    re::Regex symbol;   // twin of _SYMBOL_RE
    re::Regex metrics_name;  // a metric file's name: "metrics_" + eight digits + ".jsonl"
};
State& state();

// The readers, statistics helpers and the daily summary (_tallyback_summary.cpp).
void bind_summary(py::module_& m);

// sys.get_int_max_str_digits(): the host's limit on the digits of an integer text.
size_t int_max_digits();

}  // namespace velquin::tally
