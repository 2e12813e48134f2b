// Test-only module: exposes the XML and ZIP core so the suite can compare the
// element model with lxml and drive the archive reader directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "velquin/core/py.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/core/zip.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

std::string_view view_of(const py::bytes& b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
    return {data, static_cast<size_t>(size)};
}


}  // namespace

PYBIND11_MODULE(_xmltest, m) {
    m.def("parses", [](py::bytes data, bool recover) {
        xml::Doc doc;
        {
            std::string_view v = view_of(data);
            py::gil_scoped_release nogil;
            doc = xml::parse_xml(v, recover);
        }
        return static_cast<bool>(doc);
    }, py::arg("data"), py::arg("recover") = true);

    // Every element-like node of the parsed document in document order (the
    // root's subtree), as a dict of what the element model gives for it.
    m.def("nodes", [](py::bytes data, bool html) -> py::object {
        std::string_view v = view_of(data);
        xml::Doc doc = html ? xml::parse_html(v) : xml::parse_xml(v, true);
        if (!doc) return py::none();
        std::vector<xml::Node*> order;
        xml::walk(xml::root(doc), [&](xml::Node* n) {
            order.push_back(n);
            return xml::Walk::Descend;
        });
        py::list out;
        for (xml::Node* n : order) {
            py::dict d;
            d["tag"] = from_utf8(xml::tag_name(n));
            d["text"] = from_utf8(xml::node_text(n));
            d["tail"] = from_utf8(xml::tail(n));
            d["cell_text"] = from_utf8(xml::cell_text(n));
            py::list pieces;
            std::vector<std::string> raw;
            xml::itertext(n, raw);
            for (auto& p : raw) pieces.append(from_utf8(p));
            d["itertext"] = pieces;
            d["itertext_joined"] = from_utf8(xml::itertext_joined(n));
            xml::Node* owner = xml::owner_table(n);
            py::object owner_index = py::none();
            if (owner) {
                auto it = std::find(order.begin(), order.end(), owner);
                owner_index = py::int_(it - order.begin());
            }
            d["owner"] = owner_index;
            d["colspan"] = xml::span(n, xml::Span::Col);
            d["rowspan"] = xml::span(n, xml::Span::Row);
            xml::Node* prev = xml::prev_sibling(n);
            d["has_prev"] = prev != nullptr;
            d["has_parent"] = xml::parent(n) != nullptr;
            std::vector<std::string> parts;
            xml::collect_text(n, parts, n);
            py::list pl;
            for (auto& p : parts) pl.append(from_utf8(p));
            d["collect"] = pl;
            out.append(d);
        }
        return out;
    }, py::arg("data"), py::arg("html") = false);

    m.def("span_text", [](py::str s, int cap) { return xml::parse_span_text(to_utf8(s), cap); });

    m.def("zip_members", [](py::bytes data, uint64_t limit) -> py::object {
        std::string_view v = view_of(data);
        std::optional<std::vector<std::string>> got;
        {
            py::gil_scoped_release nogil;
            got = zip::read_members(v, [](const zip::Entry& e) { return !e.is_dir; }, limit);
        }
        if (!got) return py::none();
        py::list out;
        for (auto& s : *got) out.append(py::bytes(s));
        return out;
    }, py::arg("data"), py::arg("limit") = zip::kDefaultTotalLimit);

    m.def("zip_names", [](py::bytes data) -> py::object {
        auto archive = zip::Archive::open(view_of(data));
        if (!archive) return py::none();
        py::list out;
        for (auto& e : archive->entries()) out.append(py::bytes(e.name));
        return out;
    });
}
