// Test-only module: the core regex wrapper, shaped so the suite can hold it
// against the host's `re` directly. Positions are code points; an unset group
// is (-1, -1), as in Python.
#include <thread>

#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

struct Subject {
    // Owns the UTF-8 copy, so byte positions from the regex refer to a string that lives through
    // the search.
    std::string utf8;
    explicit Subject(py::handle s) : utf8(to_utf8(s)) {}
};

// Gives one (start, end) pair per group in code points, group 0 first, or None when there is no
// match; "(a)(b)?" on "xa" gives ((1, 2), (1, 2), (-1, -1)).
py::object spans(const std::optional<re::Match>& m) {
    if (!m) return py::none();
    py::list out;
    // The bound is <= because group 0 is the whole match, which makes group_count() + 1 entries.
    for (int g = 0; g <= m->group_count(); ++g) {
        if (m->matched(g)) {
            out.append(py::make_tuple(m->cp_start(g), m->cp_end(g)));
        } else {
            out.append(py::make_tuple(-1, -1));
        }
    }
    return py::tuple(out);
}

py::list strings(const std::vector<std::string>& v) {
    py::list out;
    for (const auto& s : v) out.append(from_utf8(s));
    return out;
}

// Turns a code-point index into a byte offset by stepping over each lead byte and its 10xxxxxx
// continuation bytes; for "é!" (C3 A9 21), cp 1 gives byte 2. An index past the end stops at
// s.size().
size_t byte_pos(const std::string& s, long cp) {
    size_t i = 0;
    for (long k = 0; k < cp && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

PYBIND11_MODULE(_regextest, m) {
    // The flags are exported as ints so Python can OR them together and pass them back as `flags`.
    m.attr("IGNORECASE") = static_cast<int>(re::IGNORECASE);
    m.attr("MULTILINE") = static_cast<int>(re::MULTILINE);
    m.attr("DOTALL") = static_cast<int>(re::DOTALL);
    m.attr("VERBOSE") = static_cast<int>(re::VERBOSE);
    m.attr("ASCII") = static_cast<int>(re::ASCII);

    m.def("translate", [](py::str p, int flags) { return from_utf8(re::translate(to_utf8(p), flags)); },
          py::arg("pattern"), py::arg("flags") = 0);

    // Builds the twins of `specs` ((name or None, pattern, flags) triples) on
    // `module`, then searches `text` with the k-th twin of `name`, the text
    // given as a Python str (re::Subject::of).
    m.def("twins_search", [](py::handle module, const std::vector<py::tuple>& specs, std::string name, size_t k,
                             py::str text) {
        std::vector<std::string> names, patterns;
        for (const py::tuple& t : specs) {
            names.push_back(t[0].is_none() ? std::string() : t[0].cast<std::string>());
            patterns.push_back(to_utf8(t[1]));
        }
        std::vector<re::TwinSpec> list;
        for (size_t i = 0; i < specs.size(); ++i)
            list.push_back({specs[i][0].is_none() ? nullptr : names[i].c_str(), patterns[i], specs[i][2].cast<int>()});
        re::Twins twins = re::twins(module, list);
        // Each spec must give exactly one twin.
        if (twins.size() != list.size()) throw std::logic_error("twins lost");
        // Searches with the k-th twin registered as `name`.
        return spans(twins.at(name, k).search(re::Subject::of(text)));
    });

    py::class_<re::Regex>(m, "Regex")
        .def(py::init([](py::str p, int flags) { return new re::Regex(to_utf8(p), flags); }),
             py::arg("pattern"), py::arg("flags") = 0)
        .def("search",
             [](const re::Regex& r, py::str s, long pos) {
                 Subject sub(s);
                 // `pos` is in code points and is turned into a byte offset before the search.
                 return spans(r.search(sub.utf8, byte_pos(sub.utf8, pos)));
             },
             py::arg("s"), py::arg("pos") = 0)
        .def("match",
             [](const re::Regex& r, py::str s, long pos) {
                 Subject sub(s);
                 return spans(r.match(sub.utf8, byte_pos(sub.utf8, pos)));
             },
             py::arg("s"), py::arg("pos") = 0)
        .def("fullmatch",
             [](const re::Regex& r, py::str s) {
                 Subject sub(s);
                 return spans(r.fullmatch(sub.utf8));
             })
        .def("finditer",
             [](const re::Regex& r, py::str s) {
                 Subject sub(s);
                 py::list out;
                 for (const auto& mm : r.finditer(sub.utf8)) out.append(spans(mm));
                 return out;
             })
        .def("findall", [](const re::Regex& r, py::str s) { return strings(r.findall(to_utf8(s))); })
        .def("sub",
             [](const re::Regex& r, py::str repl, py::str s, int count) {
                 // The view over the temporary repl string stays valid because r.sub is called
                 // within the same full expression.
                 return from_utf8(r.sub(std::string_view(to_utf8(repl)), to_utf8(s), count));
             },
             py::arg("repl"), py::arg("s"), py::arg("count") = 0)
        // The callback receives the whole match text and returns the replacement.
        .def("sub_fn",
             [](const re::Regex& r, py::function fn, py::str s, int count) {
                 // `fn` is captured by reference; `cb` is used only during the r.sub call below.
                 std::function<std::string(const re::Match&)> cb = [&](const re::Match& mm) {
                     return to_utf8(fn(from_utf8(mm.group(0))));
                 };
                 return from_utf8(r.sub(cb, to_utf8(s), count));
             },
             py::arg("fn"), py::arg("s"), py::arg("count") = 0)
        .def("split",
             [](const re::Regex& r, py::str s, int maxsplit) { return strings(r.split(to_utf8(s), maxsplit)); },
             py::arg("s"), py::arg("maxsplit") = 0)
        .def("group", [](const re::Regex& r, py::str s, std::string name) -> py::object {
            std::string u = to_utf8(s);
            auto mm = r.search(u);
            // Returns None when nothing matched or when the named group took no part in the match.
            if (!mm || !mm->matched(r.group_index(name))) return py::none();
            return from_utf8(mm->group(name));
        })
        .def("group_count", &re::Regex::group_count)
        .def("group_index", [](const re::Regex& r, std::string name) { return r.group_index(name); })
        .def("py_pattern", &re::Regex::py_pattern)
        // Runs `rounds` searches over `s` in each of `threads` threads with the
        // GIL released; returns the number of matches seen per thread.
        .def("search_threads", [](const re::Regex& r, py::str s, int threads, int rounds) {
            std::string u = to_utf8(s);
            // One slot per thread, so each thread writes only its own entries of counts and
            // errors, with no lock.
            std::vector<long> counts(static_cast<size_t>(threads), 0);
            std::vector<std::string> errors(static_cast<size_t>(threads));
            {
                // The workers touch only C++ data, so the GIL is released; every thread is joined
                // before the block ends and the GIL is taken back.
                py::gil_scoped_release nogil;
                std::vector<std::thread> pool;
                for (int t = 0; t < threads; ++t) {
                    pool.emplace_back([&, t] {
                        try {
                            // Adds the match count of each round, so a text with 3 matches and
                            // rounds = 4 gives 12.
                            for (int k = 0; k < rounds; ++k) counts[t] += static_cast<long>(r.finditer(u).size());
                        } catch (const std::exception& e) {
                            // The exception is caught inside the thread because one escaping a
                            // std::thread ends the process.
                            errors[t] = e.what();
                        }
                    });
                }
                for (auto& th : pool) th.join();
            }
            // After the join, the first error in thread order is rethrown as RuntimeError.
            for (const auto& e : errors)
                if (!e.empty()) throw std::runtime_error(e);
            py::list out;
            for (long c : counts) out.append(c);
            return out;
        })
        // Searches each text in turn in one buffer, overwritten in place (the
        // texts must have one UTF-8 size): what a caller reusing a buffer sees.
        .def("search_in_place", [](const re::Regex& r, const std::vector<py::str>& texts) {
            std::string buffer;
            py::list out;
            for (const py::str& t : texts) {
                std::string u = to_utf8(t);
                // The first non-empty text fixes the buffer size; a later text of another size
                // raises ValueError.
                if (buffer.empty()) buffer.resize(u.size());
                if (u.size() != buffer.size()) throw py::value_error("texts of one UTF-8 size only");
                std::copy(u.begin(), u.end(), buffer.begin());
                // Each search runs on the buffer as overwritten by the current text.
                out.append(spans(r.search(buffer)));
            }
            return out;
        })
        // A search with the GIL released (limit errors must come back as RuntimeError).
        .def("search_nogil", [](const re::Regex& r, py::str s) {
            std::string u = to_utf8(s);
            std::optional<re::Match> mm;
            {
                py::gil_scoped_release nogil;
                // Any exception from the search leaves this block after the GIL is taken back;
                // only whether a match was found is returned.
                mm = r.search(u);
            }
            return mm.has_value();
        });
}
