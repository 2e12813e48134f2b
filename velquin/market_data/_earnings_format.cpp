// Value formatting of the scan's reports: amounts in 조 and 억, percentages
// with a sign, table cells, and the sentence that names the amounts' basis.
#include <Python.h>

#include <cmath>

#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

// Formats the scan's report values as text for Python. Amounts are split into 조 and 억 using Python
// ints, so exact at any size. Percentages get a sign and one decimal. Table cells lose pipes and
// line breaks and are cut to a length. A basis note comes from the report code and a count of
// three-month rows. None and non-finite floats print as N/A.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_py();
    return r == 1;
}

// f"{n:,}" of an int.
std::string grouped(py::handle n) { return velquin::format(n, ","); }

// An infinite or not-a-number value is shown as missing, like None.
bool missing(py::handle value) {
    return value.is_none() || (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr())));
}

}  // namespace

py::str fmt_won(py::handle value) {
    if (missing(value)) return py::str("N/A");
    py::int_ zero(0);
    // The sign comes from the value itself and the digits from its absolute value, so negatives
    // print as "-" followed by the positive form.
    std::string sign = compare(value, zero, Py_LT) ? "-" : "";
    // The magnitude cut to whole won toward zero, as a Python int: exact at any size.
    py::object magnitude = steal_checked(PyNumber_Absolute(value.ptr()));
    py::object n = steal_checked(PyNumber_Long(magnitude.ptr()));
    py::int_ jo_unit(1'000'000'000'000LL);
    py::int_ eok_unit(100'000'000L);
    auto div = [](py::handle a, py::handle b) { return steal_checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); };
    // From 1조 up: 1,234,567,890,123 gives jo 1 and remainder 234,567,890,123, whose floor by 1억 is
    // 2345, printed "1조 2,345억".
    if (compare(n, jo_unit, Py_GE)) {
        py::object jo = div(n, jo_unit);
        py::object rest = steal_checked(PyNumber_Remainder(n.ptr(), jo_unit.ptr()));
        py::object eok = div(rest, eok_unit);
        // An amount with no 억 part, such as exactly 2조, prints as "2조" with no trailing "0억".
        if (compare(eok, zero, Py_NE)) return from_utf8(sign + grouped(jo) + "조 " + grouped(eok) + "억");
        return from_utf8(sign + grouped(jo) + "조");
    }
    // Between 1억 and 1조 only whole 억 remain: 350,000,000 gives "3억". Below 1억 the plain won count
    // is printed with commas.
    if (compare(n, eok_unit, Py_GE)) return from_utf8(sign + grouped(div(n, eok_unit)) + "억");
    return from_utf8(sign + grouped(n));
}

py::str fmt_pct(py::handle value) {
    if (missing(value)) return py::str("N/A");
    // The ".1f" format rounds to one decimal: 12.345 gives "+12.3%", and -4.0 gives "-4.0%".
    std::string digits = velquin::format(value, ".1f");
    if (compare(value, py::int_(0), Py_GE)) {
        // -0.0 passes the sign test and formats as "-0.0": the sign shown is
        // the test's, never "+-".
        if (!digits.empty() && digits.front() == '-') digits.erase(0, 1);
        return from_utf8("+" + digits + "%");
    }
    return from_utf8(digits + "%");
}

py::str short_text(py::handle s, py::handle n) {
    std::string t;
    if (truthy(s)) {
        if (!PyUnicode_Check(s.ptr())) {
            PyErr_Format(PyExc_TypeError, "_short: text expected, not %s", Py_TYPE(s.ptr())->tp_name);
            throw py::error_already_set();
        }
        // A pipe would split a Markdown table cell and a newline would end the row, so they become
        // "/" and a space.
        t = text::replace_all(text::replace_all(to_utf8(s), "|", "/"), "\n", " ");
    }
    std::string cell(text::strip(t));
    if (cell.empty()) return py::str("-");
    // `n` goes through __index__, so a float limit raises TypeError instead of being truncated.
    long limit = steal_checked(PyNumber_Index(n.ptr())).cast<long>();
    if (static_cast<long>(text::cp_len(cell)) <= limit) return from_utf8(cell);
    // Keeps limit-1 code points and adds "…", so the cell is exactly `limit` long: "abcdef" with
    // n=4 gives "abc…".
    return from_utf8(text::slice(cell, 0, limit - 1) + "…");
}

py::str basis_note(py::handle reprt_code, py::handle rows) {
    State& st = *state;
    // A report code not in the label table falls back to the generic "보고서 기준" label.
    py::object label = st.basis_label.attr("get")(reprt_code, py::str("보고서 기준"));
    std::string note = velquin::format(label, "");
    long three_month = 0;
    py::str mark("3m");
    for (py::handle row : rows) {
        // Rows are read by attribute, not by key, and only a basis equal to "3m" counts toward the
        // warning.
        if (equals(row.attr(st.k.basis), mark)) ++three_month;
    }
    if (three_month > 0) {
        note += ". ⚠3개월값 " + std::to_string(three_month) +
                "건은 누적 미제출로 해당 분기(3개월) 금액이라 누적과 나란히 비교 불가";
    }
    return from_utf8(note);
}

void def_format(py::module_& m, State& st) {
    m.def("fmt_won", &fmt_won, py::arg("value"),
          "An amount in won in 조 and 억 (cut toward zero), plain won below 1억; None gives N/A.");
    m.def("fmt_pct", &fmt_pct, py::arg("value"), "A percentage with a sign and one decimal; None gives N/A.");
    m.def("_short", &short_text, py::arg("s"), py::arg("n"),
          "A text fit for a Markdown table cell, at most n characters (… marks a cut).");
    // Keys are the report codes that Period tells apart; insertion order is kept for anything that
    // lists the labels.
    st.basis_label = ordered_dict({{"11011", py::str("연간 기준")},
                                   {"11013", py::str("1분기 기준(3개월=누적)")},
                                   {"11012", py::str("상반기 누적 기준")},
                                   {"11014", py::str("3분기 누적(1~9월) 기준")}});
    m.attr("_BASIS_LABEL") = st.basis_label;
    m.def("basis_note", &basis_note, py::arg("reprt_code"), py::arg("rows"),
          "The basis of a scan's amounts for its report code, with a warning for three-month rows.");
}

}  // namespace velquin::earnings
