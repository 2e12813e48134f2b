// Test-only module: the core text and number helpers, shaped so the suite can
// hold them against the host. Texts go in as str (or as bytes, std::string
// here, for the byte-level walks) and come back as the host would show them.
#include <string>
#include <vector>

#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

py::list code_points(const std::vector<char32_t>& cps) {
    py::list out;
    for (char32_t c : cps) out.append(static_cast<long>(c));
    return out;
}

// Runs `fn` on the UTF-8 of `s` with the GIL released, so that a helper that
// touched the host without it would fail here.
template <class Fn>
py::str without_gil(py::str s, Fn fn) {
    std::string u = to_utf8(s), out;
    {
        py::gil_scoped_release nogil;
        out = fn(u);
    }
    return from_utf8(out);
}

}  // namespace

PYBIND11_MODULE(_texttest, m) {
    m.def("lower", [](py::str s) { return without_gil(s, [](const std::string& u) { return text::lower(u); }); });
    m.def("upper", [](py::str s) { return without_gil(s, [](const std::string& u) { return text::upper(u); }); });
    m.def("lower_equals", [](py::str s, py::str lowered) { return text::lower_equals(to_utf8(s), to_utf8(lowered)); });
    m.def("case_table_version", [] { return std::string(text::case_table_version()); });
    // For each code point of [lo, hi), one byte: whether lower() gives a final
    // sigma in "<c>Σ" (bit 0), "A<c>Σ" (bit 1) and "AΣ<c>" (bit 2).
    m.def("sigma_probes", [](long lo, long hi) {
        std::string out;
        const std::string sigma = "\u03a3", final_sigma = "\u03c2";
        {
        py::gil_scoped_release nogil;
        for (long c = lo; c < hi; ++c) {
            std::string ch;
            text::append_cp(ch, static_cast<char32_t>(c));
            auto ends_final = [&](const std::string& t) { return text::ends_with(text::lower(t), final_sigma); };
            std::string after = text::lower("A" + sigma + ch);
            bool third = after.compare(1, final_sigma.size(), final_sigma) == 0;
            out.push_back(static_cast<char>(ends_final(ch + sigma) | ends_final("A" + ch + sigma) << 1 | third << 2));
        }
        }
        return py::bytes(out);
    });
    // unicodedata.decimal(c, -1) + 1 for each code point of [lo, hi), one byte each.
    m.def("decimal_values", [](long lo, long hi) {
        std::string out;
        for (long c = lo; c < hi; ++c) out.push_back(static_cast<char>(text::decimal_value(static_cast<char32_t>(c)) + 1));
        return py::bytes(out);
    });

    // Byte-level walks: forward with next_cp, backward with prev_cp.
    m.def("walk", [](const std::string& s) {
        std::vector<char32_t> cps;
        for (size_t i = 0; i < s.size();) cps.push_back(text::next_cp(s, i));
        return code_points(cps);
    });
    m.def("walk_back", [](const std::string& s) {
        std::vector<char32_t> cps;
        for (size_t i = s.size(); i > 0;) cps.push_back(text::prev_cp(s, i));
        return code_points(cps);
    });
    // text[at:][:n] and text[:at][-n:] cut points, in code points of a str.
    m.def("forward_cps", [](py::str s, size_t at, size_t n) {
        std::string u = to_utf8(s);
        return text::cp_index(u, text::forward_cps(u, text::byte_offset(u, at), n));
    });
    m.def("back_cps", [](py::str s, size_t at, size_t n) {
        std::string u = to_utf8(s);
        return text::cp_index(u, text::back_cps(u, text::byte_offset(u, at), n));
    });
    m.def("decode_utf8", [](const std::string& b) -> py::object {
        auto cps = text::decode_utf8(b);
        if (!cps) return py::none();
        return from_utf8(text::from_u32(*cps));
    });
    m.def("has_surrogates", [](const std::string& b) { return text::has_surrogates(b); });
    m.def("is_ascii", [](const std::string& b) { return text::is_ascii(b); });
    // skip_space from code point `at` (to `limit`), skip_space_back from `end`
    // (down to `floor`), in code points.
    m.def("skip_space", [](py::str s, size_t at, size_t limit) {
        std::string u = to_utf8(s);
        return text::cp_index(u, text::skip_space(u, text::byte_offset(u, at), text::byte_offset(u, limit)));
    });
    m.def("skip_space_back", [](py::str s, size_t end, size_t floor) {
        std::string u = to_utf8(s);
        return text::cp_index(u, text::skip_space_back(u, text::byte_offset(u, end), text::byte_offset(u, floor)));
    });

    // int(text), None where the host raises ValueError; saturating on request;
    // with the GIL released or held.
    m.def("parse_int", [](py::str s, bool saturate, bool release) {
        std::string u = to_utf8(s);
        auto overflow = saturate ? num::Overflow::saturate : num::Overflow::refuse;
        if (!release) return num::parse_int(u, overflow);
        py::gil_scoped_release nogil;
        return num::parse_int(u, overflow);
    }, py::arg("s"), py::arg("saturate") = false, py::arg("release") = true);
}
