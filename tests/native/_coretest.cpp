// Test-only module: exposes the internal core library so the suite can
// compare it with the host directly.
#include "velquin/core/fs.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace py = pybind11;
using namespace velquin;

PYBIND11_MODULE(_coretest, m) {
    // Each text helper round-trips: str to UTF-8, the helper, then back to str.
    m.def("strip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::strip(u)); });
    m.def("lstrip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::lstrip(u)); });
    m.def("rstrip", [](py::str s) { std::string u = to_utf8(s); return from_utf8(text::rstrip(u)); });
    m.def("split", [](py::str s) {
        py::list out;
        std::string u = to_utf8(s);
        // One list item for each whitespace-separated piece that split_ws yields.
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
            // << binds tighter than |, so each flag lands in its own bit; a code point flagged
            // digit, decimal, alnum and numeric gives 2 + 4 + 8 + 32 = 46. The top bit is 5, so
            // the value fits in a char.
            int bits = text::is_space(ch) | text::is_digit(ch) << 1 | text::is_decimal(ch) << 2 |
                       text::is_alnum(ch) << 3 | text::is_alpha(ch) << 4 | text::is_numeric(ch) << 5;
            out.push_back(static_cast<char>(bits));
        }
        return py::bytes(out);
    });
    m.def("float_repr", [](double x) {
        py::gil_scoped_release nogil;  // the helper needs no GIL
        return num::float_repr(x);
    });
    m.def("round", &num::round);
    m.def("fsum", [](std::vector<double> v) { return num::sum(v); });
    m.def("parse_float", [](py::str s) { return num::parse_float(to_utf8(s)); });
    m.def("parse_int", [](py::str s) { return num::parse_int(to_utf8(s)); });
    m.def("format_float", &num::format_float);

    // Files replaced whole: the options as keywords, as fs::Replace names them.
    m.def(
        "replace_file",
        [](py::object path, py::object data, py::object mode, bool follow_link, bool keep_owner, py::object temp,
           bool sync, bool remove_temp_on_error) {
            // Only the four flags are set here; mode and temp keep their defaults unless given
            // below.
            fs::Replace how{.follow_link = follow_link, .keep_owner = keep_owner, .sync = sync,
                            .remove_temp_on_error = remove_temp_on_error};
            // A mode of None leaves how.mode unset, and likewise for temp.
            if (!mode.is_none()) how.mode = mode.cast<int>();
            if (!temp.is_none()) how.temp = temp;
            fs::replace_file(path, data, how);
        },
        py::arg("path"), py::arg("data"), py::kw_only(), py::arg("mode") = py::none(), py::arg("follow_link") = false,
        py::arg("keep_owner") = false, py::arg("temp") = py::none(), py::arg("sync") = true,
        py::arg("remove_temp_on_error") = true);
    // min_age defaults to fs::kStaleTempSeconds.
    m.def("remove_stale_temps", [](py::object path, double min_age) { return fs::remove_stale_temps(path, min_age); },
          py::arg("path"), py::arg("min_age") = fs::kStaleTempSeconds);
    m.def("read_regular_file", &fs::read_regular_file, py::arg("path"));
    m.def("cache_file", &fs::cache_file);
    m.def("is_fresh", &fs::is_fresh);
    // 0666 is octal: read and write for owner, group and others, before any umask.
    m.def("create_file", &fs::create_file, py::arg("path"), py::arg("data"), py::arg("mode") = 0666,
          py::arg("sync") = true);

    // Records: a class of make_record, and instances made with or without __init__.
    m.def(
        "make_record",
        [](py::module_ mod, std::vector<std::string> names, bool frozen, bool slots, py::dict methods) {
            std::vector<FieldSpec> fields;
            // The c_str() pointers point into `names`, which lives until make_record has returned.
            for (const auto& n : names) fields.push_back(FieldSpec{.name = n.c_str(), .default_value = {}});
            // Every field is given an empty default_value.
            return make_record(mod, "Rec", fields, {.frozen = frozen, .doc = "A record.", .slots = slots, .methods = methods});
        },
        py::arg("module"), py::arg("names"), py::kw_only(), py::arg("frozen") = false, py::arg("slots") = false,
        py::arg("methods") = py::dict());
    m.def("bare_record", [](py::object cls, py::list names, py::list values) {
        py::object rec = bare_record(cls);
        // Pairs names and values by index, so `values` needs at least as many items as `names`.
        for (size_t i = 0; i < names.size(); ++i) init_field(rec, names[i], values[i]);
        return rec;
    });
    m.def("type_name", [](py::handle obj) { return type_name(obj); });
    // Copies the viewed bytes into a new bytes object.
    m.def("view_bytes", [](py::handle obj) { return py::bytes(std::string(BytesView(obj).bytes())); });
    // "-" is the fallback value passed to env_get.
    m.def("env_get", [](const char* name) { return env_get(name, py::str("-")); });
    m.def("env_base_url", &env_base_url);
    // `fn` is captured by reference; that is enough because the lambda is only used during this
    // call.
    m.def("failed_ordinarily", [](py::object fn) { return failed_ordinarily([&] { fn(); }); });
    m.def("raise_from", [](py::handle type, std::string msg, py::handle cause, py::object context) {
        raise(type, msg, cause, context);
    }, py::arg("type"), py::arg("msg"), py::arg("cause"), py::arg("context") = py::none());
}
