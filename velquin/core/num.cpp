#include "velquin/core/num.hpp"

#include <Python.h>

#include <cerrno>
#include <cmath>

#include "velquin/core/py.hpp"

namespace velquin::num {

std::string float_repr(double x) {
    char* buf = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!buf) throw_py();
    std::string out(buf);
    PyMem_Free(buf);
    return out;
}

double round(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits < 0 || ndigits > 323) {
        // Rare shapes: let the host do it.
        py::object r = builtin("round")(py::float_(x), py::int_(ndigits));
        return r.cast<double>();
    }
    // The host rounds through the same correctly rounded conversion that
    // '%.{n}f' uses, then reads the digits back.
    char* buf = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!buf) throw_py();
    double out = PyOS_string_to_double(buf, nullptr, nullptr);
    PyMem_Free(buf);
    if (out == -1.0 && PyErr_Occurred()) throw_py();
    if (std::isinf(out)) {
        PyErr_SetString(PyExc_OverflowError, "rounded value too large to represent");
        throw py::error_already_set();
    }
    return out;
}

double sum(std::span<const double> values) {
    if (values.empty()) return 0.0;
    // The host starts from the int 0: 0 + x gives x, except that -0.0 becomes 0.0.
    double f = 0.0 + values[0];
    double c = 0.0;
    for (size_t k = 1; k < values.size(); ++k) {
        double x = values[k];
        double t = f + x;
        if (std::fabs(f) >= std::fabs(x))
            c += (f - t) + x;
        else
            c += (x - t) + f;
        f = t;
    }
    if (c != 0.0 && std::isfinite(c)) f += c;
    return f;
}

std::optional<double> parse_float(std::string_view text) {
    py::str s = from_utf8(text);
    PyObject* r = PyFloat_FromString(s.ptr());
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw_py();
    }
    double v = PyFloat_AS_DOUBLE(r);
    Py_DECREF(r);
    return v;
}

std::optional<long long> parse_int(std::string_view text) {
    py::str s = from_utf8(text);
    PyObject* r = PyLong_FromUnicodeObject(s.ptr(), 10);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw_py();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
    Py_DECREF(r);
    if (overflow) return std::nullopt;
    return v;
}

std::string format_float(double x, const char* spec) { return velquin::format(py::float_(x), spec); }
std::string format_int(long long x, const char* spec) { return velquin::format(py::int_(x), spec); }

}  // namespace velquin::num
