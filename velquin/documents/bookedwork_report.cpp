// The backlog series as Markdown (format_bookedwork_series): title, unit line,
// basis, sources and the points of the series on one line.
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

// "[기간]" when some point's period holds a full stop, else "[연간]" (host `in`).
const char* period_scope(py::handle points) {
    // The search stops at the first period holding ".", so for periods "2023" and "2024.06" the
    // result is "[기간]".
    py::str dot(".");
    for (py::handle p : py::iter(py::reinterpret_borrow<py::object>(points))) {
        if (contains(p.attr("period"), dot)) return "[기간]";
    }
    return "[연간]";
}

py::str format_series(py::handle corp_code, py::handle report_name, py::handle rcept_no, py::handle series,
                      py::handle sources) {
    std::string metric = velquin::str(series.attr("metric"));
    std::string unit = velquin::str(series.attr("unit"));
    std::string out;
    out += "# " + metric + " 추이 (corp_code=" + velquin::str(corp_code) + ")\n";
    out += "\n";
    // Only a unit_source equal to "assumed" gets the warning line. Any other value gets the plain
    // unit line.
    if (equals(series.attr("unit_source"), py::str("assumed")))
        out += "⚠️ 단위: " + unit + " **추정** — 원문 표에 단위 표기가 없어 숫자를 " + unit +
               " 그대로 읽었습니다. 원문이 백만원·천원 표기면 실제 값은 100배·10만배 다릅니다. "
               "아래 rcept_no로 원문 표를 반드시 대조하세요.\n";
    else
        out += "단위: " + unit + " (원문 표기 기준)\n";
    py::object basis = series.attr("basis");
    // A falsy basis, such as None or "", leaves the basis line out.
    if (truthy(basis)) out += "재무기준: " + velquin::str(basis) + "재무제표\n";
    // When sources is None or empty, a single line built from report_name and rcept_no takes the
    // place of the list.
    if (!sources.is_none() && truthy(sources)) {
        out += "출처:\n";
        for (py::handle s : py::iter(py::reinterpret_borrow<py::object>(sources)))
            out += "- " + velquin::str(s) + "\n";
    } else {
        out += "출처: " + velquin::str(report_name) + " rcept_no=" + velquin::str(rcept_no) + "\n";
    }
    out += "\n";
    out += metric + ":\n";
    py::object points = series.attr("points");
    // period_scope iterates `points` once and the loop below iterates it again, so `points` must
    // be re-iterable.
    out += std::string("  ") + period_scope(points) + " ";
    bool first = true;
    for (py::handle p : py::iter(points)) {
        // The separator goes before every point but the first, so three points give two " | ".
        if (!first) out += " | ";
        first = false;
        py::object value = p.attr("value");
        // An int value is accepted as well as a float. A value that cannot become a float raises.
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out += velquin::str(p.attr("period")) + "=" + format_value(v);
    }
    return from_utf8(out);
}

}  // namespace velquin::bookedwork
