// Test-only module: exposes the XML and ZIP core so the suite can compare the
// element model with lxml and drive the archive reader directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "velquin/core/py.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/core/xml_repair.hpp"
#include "velquin/core/xml_sax.hpp"
#include "velquin/core/zip.hpp"
#include "velquin/documents/table_rules.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

// Borrows the bytes object's buffer without copying, so the view is valid only while `b` lives.
std::string_view view_of(const py::bytes& b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
    return {data, static_cast<size_t>(size)};
}


// Makes two passes: first it collects the walk order, then builds one dict per node, so the index
// of an owner table can be found in the full order.
template <class M>
py::list describe(const M& m, typename M::Ref root) {
    using Ref = typename M::Ref;
    std::vector<Ref> order;
    // Returns Descend for every node, so the whole subtree of root is visited.
    xml::generic::walk(m, root, [&](Ref n) {
        order.push_back(n);
        return xml::Walk::Descend;
    });
    std::string scratch;
    py::list out;
    for (Ref n : order) {
        py::dict d;
        d["element"] = m.is_element(n);
        std::string tag;
        if (m.is_element(n)) {
            // The last tag that matches wins; the tag stays empty for other elements and for
            // non-elements.
            for (const char* t : {"table", "tr", "td", "th", "caption", "title", "document-name"})
                if (m.tag_is(n, t)) tag = t;
        }
        d["tag"] = from_utf8(tag);
        // Elements report text_view, entity references their entity text, and other nodes an empty
        // string.
        d["text"] = from_utf8(m.is_element(n) ? std::string(m.text_view(n, scratch))
                             : m.is_entity_ref(n) ? m.entity_text(n) : std::string());
        d["tail"] = from_utf8(std::string(m.tail_view(n, scratch)));
        d["cell_text"] = from_utf8(tables::cell_text(m, n));
        py::list pieces;
        xml::generic::itertext(m, n, [&](std::string_view p) { pieces.append(from_utf8(p)); });
        d["itertext"] = pieces;
        d["itertext_joined"] = from_utf8(tables::itertext_joined(m, n));
        Ref owner = tables::owner_table(m, n);
        py::object owner_index = py::none();
        if (owner != M::none) {
            // If the owner lies outside the walked subtree, find returns end and the index equals
            // order.size().
            auto it = std::find(order.begin(), order.end(), owner);
            owner_index = py::int_(it - order.begin());
        }
        d["owner"] = owner_index;
        d["colspan"] = tables::span(m, n, tables::Span::Col);
        d["rowspan"] = tables::span(m, n, tables::Span::Row);
        d["has_prev"] = m.prev_sibling(n) != M::none;
        d["has_parent"] = m.parent(n) != M::none;
        std::vector<std::string> parts;
        tables::collect_text(m, n, parts, n);
        py::list pl;
        for (auto& p : parts) pl.append(from_utf8(p));
        d["collect"] = pl;
        out.append(d);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_xmltest, m) {
    // The events of a strict SAX reading, texts merged: a list of ("start",
    // local, prefix, uri), ("end",), ("text", t), ("other",), then ("ok",) or
    // ("error", message); or None when the plain reader gave up. `piece`: the
    // size of the pieces the document is fed in.
    m.def(
        "sax_events",
        [](py::bytes data, bool plain, size_t piece) -> py::object {
            // Each event is stored as four strings; "\x01" marks a null prefix or URI so it comes
            // back as None.
            struct Trace final : xml::SaxEvents {
                std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
                void start(const char* l, const char* p, const char* u) override {
                    out.emplace_back("start", l, p ? p : "\x01", u ? u : "\x01");
                }
                void end() override { out.emplace_back("end", "", "", ""); }
                void text(const char* d, size_t n) override {
                    // Text callbacks in a row are merged into one entry, so the piece size does
                    // not change how texts are reported.
                    if (!out.empty() && std::get<0>(out.back()) == "text") std::get<1>(out.back()).append(d, n);
                    else out.emplace_back("text", std::string(d, n), "", "");
                }
                void other_child() override { out.emplace_back("other", "", "", ""); }
            } trace;
            const std::string_view doc = view_of(data);
            // A piece of 0 means the whole document in one feed: size + 1 makes the loop run once.
            // An empty document skips the loop and goes straight to finish().
            if (piece == 0) piece = doc.size() + 1;
            bool ok = true;
            std::string error;
            auto run = [&](auto& reader) {
                // Feeding stops at the first false, and finish() runs only if every feed
                // succeeded.
                for (size_t at = 0; ok && at < doc.size(); at += piece) ok = reader.feed(doc.substr(at, piece));
                if (ok) ok = reader.finish();
            };
            if (plain) {
                xml::PlainSax reader(trace);
                run(reader);
                // A failure of the plain reader returns None, with no partial events.
                if (!ok) return py::none();
            } else {
                xml::StrictSax reader(trace);
                run(reader);
                // The strict reader keeps the events seen before the error and ends with ("error",
                // message).
                if (!ok) error = reader.error().message;
            }
            py::list events;
            for (auto& [kind, a, b, c] : trace.out) {
                if (kind == "start") {
                    events.append(py::make_tuple(kind, a, b == "\x01" ? py::object(py::none()) : py::object(py::str(b)),
                                                 c == "\x01" ? py::object(py::none()) : py::object(py::str(c))));
                } else if (kind == "text") {
                    // Texts are returned as bytes, not decoded.
                    events.append(py::make_tuple(kind, py::bytes(a)));
                } else {
                    events.append(py::make_tuple(kind));
                }
            }
            if (ok) events.append(py::make_tuple("ok"));
            else events.append(py::make_tuple("error", error));
            return events;
        },
        py::arg("data"), py::arg("plain"), py::arg("piece") = 0);
    m.def("parses", [](py::bytes data, bool recover) {
        xml::Doc doc;
        {
            std::string_view v = view_of(data);
            // The view is taken while the GIL is held; it stays valid without the GIL because
            // `data` is an argument that outlives the call.
            py::gil_scoped_release nogil;
            doc = xml::parse_xml(v, recover);
        }
        // The result is true when the parse produced a document.
        return static_cast<bool>(doc);
    }, py::arg("data"), py::arg("recover") = true);

    // Every element-like node of the parsed document in document order (the
    // root's subtree), as a dict of what the element model gives for it.
    // `model`: "dom" (libxml2 tree), "tree" (compact tree), "html".
    // `encoding`: read the bytes in this encoding whatever they declare.
    m.def("nodes", [](py::bytes data, std::string model, std::optional<std::string> encoding) -> py::object {
        std::string_view v = view_of(data);
        const char* enc = encoding ? encoding->c_str() : nullptr;
        if (model == "tree") {
            xml::TreeOptions opts;
            opts.encoding = enc;
            // Only these span attributes, in both cases, are kept on tree nodes.
            opts.attributes = {"COLSPAN", "ROWSPAN", "colspan", "rowspan"};
            auto tree = xml::parse_tree(v, opts);
            if (!tree) return py::none();
            return describe(*tree, tree->root());
        }
        // Any model other than "tree" or "html" goes to parse_xml with recovery on.
        xml::Doc doc = model == "html" ? xml::parse_html(v, enc) : xml::parse_xml(v, true, enc);
        if (!doc) return py::none();
        return describe(xml::Dom{}, xml::root(doc));
    }, py::arg("data"), py::arg("model") = "dom", py::arg("encoding") = py::none());

    // Parses into the compact tree and gives its node count: the parse alone,
    // for benchmarks that compare a reader with the parse it stands on.
    m.def("tree_nodes", [](py::bytes data) {
        std::string_view v = view_of(data);
        xml::TreeOptions opts;
        opts.attributes = {"COLSPAN", "ROWSPAN", "colspan", "rowspan"};
        py::gil_scoped_release nogil;
        auto tree = xml::parse_tree(v, opts);
        // Returns 0 when the parse fails.
        return tree ? tree->size() : size_t(0);
    }, py::arg("data"));
    // The mending pass alone (xml_repair.hpp): what a recovering parse reads
    // instead of `data` (None: `data` itself; not given without `with_bytes`),
    // and what was done.
    m.def("repair", [](py::bytes data, std::optional<std::string> encoding, bool with_bytes, size_t chunk) {
        std::string_view v = view_of(data);
        xml::Repair r;
        {
            py::gil_scoped_release nogil;
            // The repair runs with the GIL released, on a view into `data`.
            r = xml::repair_member(v, encoding ? encoding->c_str() : nullptr, with_bytes, chunk);
        }
        py::dict d;
        bool changed = r.outcome == xml::Repair::Outcome::Changed;
        d["changed"] = changed;
        // The bytes are returned only when something changed and with_bytes is set; otherwise
        // None.
        d["bytes"] = changed && with_bytes ? py::object(py::bytes(r.bytes().data(), r.bytes().size()))
                                           : py::object(py::none());
        d["too_large"] = r.outcome == xml::Repair::Outcome::TooLarge;
        d["cp949"] = r.cp949;
        d["line_breaks"] = r.line_breaks;
        d["ampersands"] = r.ampersands;
        d["brackets"] = r.brackets;
        return d;
    }, py::arg("data"), py::arg("encoding") = py::none(), py::arg("with_bytes") = true,
       py::arg("chunk") = size_t(1) << 16);
    // The UTF-8 test of the mending pass: (as used, byte by byte).
    m.def("utf8_valid", [](py::bytes data) {
        std::string_view v = view_of(data);
        // Runs both validators on the same bytes so their results can be compared.
        return py::make_tuple(xml::is_valid_utf8(v), xml::is_valid_utf8_scalar(v));
    });
    m.def("span_text", [](py::str s, int cap) { return tables::parse_span_text(to_utf8(s), cap); });
    m.def("tag_name", [](py::bytes data) -> py::object {
        // Parses with recovery on; tag_name then runs on the root without the GIL.
        xml::Doc doc = xml::parse_xml(view_of(data), true);
        if (!doc) return py::none();
        std::string name;
        {
            py::gil_scoped_release nogil;
            name = xml::tag_name(xml::root(doc));
        }
        return from_utf8(name);
    });

    m.def("zip_members", [](py::bytes data, uint64_t limit) -> py::object {
        std::string_view v = view_of(data);
        std::optional<std::vector<std::string>> got;
        {
            py::gil_scoped_release nogil;
            // The predicate skips directory entries, and `limit` is passed through unchanged.
            got = zip::read_members(v, [](const zip::Entry& e) { return !e.is_dir; }, limit);
        }
        // Returns None when read_members gives no result.
        if (!got) return py::none();
        py::list out;
        for (auto& s : *got) out.append(py::bytes(s));
        return out;
    }, py::arg("data"), py::arg("limit") = zip::kDefaultTotalLimit);

    m.def("zip_write", [](py::list members) -> py::object {
        std::vector<zip::Member> ms;
        for (auto item : members) {
            auto pair = item.cast<py::tuple>();
            // Each name is encoded as UTF-8 and the data is taken as raw bytes.
            ms.push_back({to_utf8(pair[0]), pair[1].cast<std::string>()});
        }
        auto out = zip::write_archive(ms);
        if (!out) return py::none();
        return py::bytes(*out);
    });

    m.def("zip_names", [](py::bytes data) -> py::object {
        auto archive = zip::Archive::open(view_of(data));
        if (!archive) return py::none();
        py::list out;
        // Entry names are returned as bytes, undecoded.
        for (auto& e : archive->entries()) out.append(py::bytes(e.name));
        return out;
    });
}
