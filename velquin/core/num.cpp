#include "velquin/core/num.hpp"

#include <Python.h>

#include <charconv>
#include <climits>
#include <cmath>

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::num {

void append_float_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip digits (what the host's repr picks as well),
    // then laid out as the host lays them out: positional for exponents
    // -4 to 15, else "d.ddde+XX".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX"
    size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    char digits[24];
    size_t nd = 0;
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits[nd++] = sci[i];
    int e = 0;
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
    const std::string_view d(digits, nd);
    const long decpt = e + 1;
    if (e >= -4 && e < 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out += d;
        } else if (decpt >= static_cast<long>(nd)) {
            out += d;
            out.append(static_cast<size_t>(decpt - static_cast<long>(nd)), '0');
            out += ".0";
        } else {
            out += d.substr(0, static_cast<size_t>(decpt));
            out.push_back('.');
            out += d.substr(static_cast<size_t>(decpt));
        }
        return;
    }
    out.push_back(d[0]);
    if (nd > 1) {
        out.push_back('.');
        out += d.substr(1);
    }
    const int ae = e < 0 ? -e : e;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    if (ae < 10) out.push_back('0');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, ae);
    out.append(ebuf, er.ptr);
}

std::string float_repr(double x) {
    std::string out;
    append_float_repr(out, x);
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

namespace {
// Below this many digits the host never checks its limit (CPython's
// _PY_LONG_MAX_STR_DIGITS_THRESHOLD; sys.set_int_max_str_digits refuses less).
constexpr size_t kIntDigitsAlwaysAllowed = 640;

size_t int_max_str_digits() {
    py::gil_scoped_acquire gil;
    return module_attr("sys", "get_int_max_str_digits")().cast<size_t>();
}

// White space around an int() text: the host keeps ASCII as it is and reads
// only " \t\n\v\f\r" there (not U+001C..U+001F), and turns every other
// white-space code point into a blank first.
bool int_space(char32_t c) { return text::is_space(c) && !(c >= 0x1C && c <= 0x1F); }
}  // namespace

std::optional<long long> parse_int(std::string_view text, Overflow overflow) {
    size_t from = 0, to = text.size();
    for (size_t j = from; from < to && int_space(text::next_cp(text, j));) from = j;
    for (size_t j = to; to > from && int_space(text::prev_cp(text, j));) to = j;
    std::string_view s = text.substr(from, to - from);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // The magnitude, saturated just past what long long holds.
    constexpr unsigned long long kCap = static_cast<unsigned long long>(LLONG_MAX) + 1;
    unsigned long long value = 0;
    size_t digits = 0;
    bool last_underscore = false;
    while (i < s.size()) {
        if (s[i] == '_') {
            if (digits == 0 || last_underscore) return std::nullopt;
            last_underscore = true;
            ++i;
            continue;
        }
        int d = text::decimal_value(text::next_cp(s, i));
        if (d < 0) return std::nullopt;
        last_underscore = false;
        ++digits;
        if (value <= kCap) value = value > (kCap - d) / 10 ? kCap + 1 : value * 10 + static_cast<unsigned>(d);
    }
    if (digits == 0 || last_underscore) return std::nullopt;
    if (digits > kIntDigitsAlwaysAllowed) {
        size_t limit = int_max_str_digits();
        if (limit > 0 && digits > limit) return std::nullopt;
    }
    if (negative) {
        if (value <= kCap) return value == kCap ? LLONG_MIN : -static_cast<long long>(value);
        if (overflow == Overflow::refuse) return std::nullopt;
        return LLONG_MIN;
    }
    if (value <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(value);
    if (overflow == Overflow::refuse) return std::nullopt;
    return LLONG_MAX;
}

std::string format_float(double x, const char* spec) { return velquin::format(py::float_(x), spec); }
std::string format_int(long long x, const char* spec) { return velquin::format(py::int_(x), spec); }

}  // namespace velquin::num
