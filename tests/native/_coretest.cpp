// Test-only module: exposes the internal core library so the suite can
// compare it with the host directly.
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace py = pybind11;
using namespace velquin;

PYBIND11_MODULE(_coretest, m) {
    m.def("strip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::strip(u)); });
    m.def("lstrip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::lstrip(u)); });
    m.def("rstrip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::rstrip(u)); });
    m.def("split", [](py::str s) {
        py::list out;
        std::string u = to_utf8(s);
        for (auto part : text::split_ws(u)) out.append(from_utf8(part));
        return out;
    });
    m.def("collapse", [](py::str s) { return from_utf8(text::collapse_ws(to_utf8(s))); });
    m.def("cp_len", [](py::str s) { return text::cp_len(to_utf8(s)); });
    m.def("slice", [](py::str s, long a, long b) { return from_utf8(text::slice(to_utf8(s), a, b)); });
    m.def("lower", [](py::str s) { return from_utf8(text::lower(to_utf8(s))); });
    m.def("upper", [](py::str s) { return from_utf8(text::upper(to_utf8(s))); });
    // Per-code-point class flags over [lo, hi): a bytes of bit sets.
    m.def("classes", [](uint32_t lo, uint32_t hi) {
        std::string out;
        for (uint32_t c = lo; c < hi; ++c) {
            char32_t ch = c;
            int bits = text::is_space(ch) | text::is_digit(ch) << 1 | text::is_decimal(ch) << 2 |
                       text::is_alnum(ch) << 3 | text::is_alpha(ch) << 4 | text::is_numeric(ch) << 5;
            out.push_back(static_cast<char>(bits));
        }
        return py::bytes(out);
    });
    m.def("float_repr", &num::float_repr);
    m.def("round", &num::round);
    m.def("fsum", [](std::vector<double> v) { return num::sum(v); });
    m.def("parse_float", [](py::str s) { return num::parse_float(to_utf8(s)); });
    m.def("parse_int", [](py::str s) { return num::parse_int(to_utf8(s)); });
    m.def("format_float", &num::format_float);
    m.def("raise_from", [](py::handle type, std::string msg, py::handle cause, py::object context) {
        raise(type, msg, cause, context);
    }, py::arg("type"), py::arg("msg"), py::arg("cause"), py::arg("context") = py::none());
}
