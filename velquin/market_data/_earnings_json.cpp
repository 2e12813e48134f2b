// DART's JSON replies read into the values the host's json.loads gives, with
// the reading done without the GIL.
//
// A multi-company accounts reply is some 1.8 MB: 3,000 rows of 20 texts each.
// Read by json.loads on the event loop it held up the whole scan; here the
// text is checked and parsed with the GIL released (by the core's JSON reader,
// which accepts exactly what json.loads accepts), and only then are the Python
// values made. Each distinct text becomes one str, shared by every place it
// stands (a reply repeats its names, codes, periods and labels thousands of
// times; a text equal to the one at the same place of the object before needs
// no look-up), and member names are interned, so the scan's own lookups meet
// them by identity.
//
// The values equal json.loads': numbers as the host reads them (ints of any
// size, floats correctly rounded, NaN and the infinities), a repeated member
// name keeps its first place and its last value, lone surrogates stay.
// Whatever is not plain UTF-8 JSON (another encoding or a byte-order mark, bytes
// that are no UTF-8, a surrogate written in UTF-8, nesting past a few hundred
// levels, an integer past the host's digit limit, a malformed document) is
// handed to json.loads itself, which reads it or raises its own error.
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velquin/core/gil.hpp"
#include "velquin/core/json.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

using json::Doc;
using json::Kind;

// Deeper nesting goes to json.loads, which knows where its own recursion limit
// lies (far beyond this; a DART reply nests three levels).
constexpr size_t kMaxDepth = 500;

// What the reading without the GIL hands to the making of values.
struct Plan {
    Doc doc;
    std::vector<uint32_t> text_id;        // per node: a String's text id
    std::vector<std::string_view> texts;  // distinct texts, in order of first use
    std::vector<uint8_t> is_name;         // per text: a member name somewhere
};
constexpr uint32_t kUnset = UINT32_MAX;

// bytes that json.loads decodes as UTF-8 (no byte-order mark, not UTF-16/32).
bool utf8_encoded(std::string_view b) {
    auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.empty() || u(0) == 0 || (b.size() >= 2 && u(1) == 0)) return false;
    if (b.size() >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF))) return false;
    return !(b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF);
}

// Parses the reply and gives each distinct text an id. Touches no Python
// object: runs without the GIL. False: json.loads must read it.
bool make_plan(std::string_view body, Plan& plan) {
    if (!utf8_encoded(body) || json::check_utf8(body, true, nullptr)) return false;
    Doc& doc = plan.doc;
    if (!doc.parse(body, 0)) return false;
    const auto n = static_cast<uint32_t>(doc.size());
    plan.text_id.assign(n, kUnset);

    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(1024);
    auto id_of = [&](std::string_view text) {
        auto [at, fresh] = ids.try_emplace(text, static_cast<uint32_t>(plan.texts.size()));
        if (fresh) {
            plan.texts.push_back(text);
            plan.is_name.push_back(0);
        }
        return at->second;
    };
    // The names and text values at each member position of the object before:
    // the rows of a reply mostly repeat them.
    struct Seen {
        std::string_view text;
        uint32_t id = kUnset;
    };
    std::vector<Seen> names, values;
    auto near = [&](std::vector<Seen>& seen, size_t pos, std::string_view text) {
        if (pos >= seen.size()) seen.resize(pos + 1);
        Seen& s = seen[pos];
        if (s.id == kUnset || s.text != text) s = Seen{text, id_of(text)};
        return s.id;
    };
    for (uint32_t i = 0; i < n; ++i) {
        const Kind kind = doc.kind(i);
        if (kind == Kind::Object) {
            size_t pos = 0;
            doc.members(i, [&](uint32_t k, uint32_t v) {
                uint32_t id = near(names, pos, doc.text(k));
                plan.is_name[id] = 1;
                plan.text_id[k] = id;
                if (doc.kind(v) == Kind::String) plan.text_id[v] = near(values, pos, doc.text(v));
                ++pos;
            });
        } else if (kind == Kind::String && plan.text_id[i] == kUnset) {
            plan.text_id[i] = id_of(doc.text(i));  // an element of an array, or the whole reply
        }
    }
    return true;
}

// The values of a planned reply, each distinct text one str; a null object
// when it nests deeper than kMaxDepth (json.loads then reads it). Needs the GIL.
py::object build(const Plan& plan) {
    std::vector<py::object> texts(plan.texts.size());
    for (size_t t = 0; t < plan.texts.size(); ++t) {
        // Lone surrogates of \u escapes stand in the decoded text as their
        // three-byte forms.
        texts[t] = json::text_value(plan.texts[t]);
        if (plan.is_name[t]) {
            PyObject* str = texts[t].release().ptr();
            PyUnicode_InternInPlace(&str);
            texts[t] = py::reinterpret_steal<py::object>(str);
        }
    }
    return json::to_python(
        plan.doc, 0, [&](uint32_t i) -> const py::object& { return texts[plan.text_id[i]]; }, kMaxDepth);
}

// A reply planned without the GIL, with the bytes its texts point into (a
// KeptRef: a frame that holds the plan may be unwound without the GIL, see
// core/gil.hpp).
struct Planned {
    KeptRef body;
    Plan plan;
};

// Plans `body` (bytes) with the GIL released; null when json.loads must read it.
std::unique_ptr<Planned> plan_of(py::handle body) {
    if (!PyBytes_CheckExact(body.ptr())) return nullptr;
    auto planned = std::make_unique<Planned>();
    planned->body = KeptRef(py::reinterpret_borrow<py::object>(body));
    std::string_view bytes(PyBytes_AS_STRING(body.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())));
    // `body` stays referenced and bytes never change.
    bool ok = without_gil([&] { return make_plan(bytes, planned->plan); });
    if (!ok) return nullptr;
    return planned;
}

// The values of a planned reply, or of json.loads where the plan cannot give them.
py::object values_of(const Planned* planned, py::handle body) {
    if (planned) {
        try {
            py::object value = build(planned->plan);
            if (value) return value;
        } catch (py::error_already_set& err) {
            // An integer past the host's digit limit: json.loads words the error.
            if (!err.matches(PyExc_ValueError)) throw;
        }
    }
    // json.loads is Python code, which may let the GIL go: called through the C API.
    KeptRef loads(module_attr("json", "loads"));
    return KeptRef::steal(PyObject_CallOneArg(loads.ptr(), body.ptr())).take();
}

const char* const kPlanCapsule = "velquin._earnings.json_plan";

// For a worker thread: the plan of a reply in a capsule, or None.
py::object plan_capsule(py::handle body) {
    std::unique_ptr<Planned> planned = plan_of(body);
    if (!planned) return py::none();
    py::capsule box(planned.get(), kPlanCapsule, [](PyObject* cap) {
        delete static_cast<Planned*>(PyCapsule_GetPointer(cap, kPlanCapsule));
    });
    planned.release();
    return box;
}

// A reply at least this long is parsed in a worker thread.
constexpr Py_ssize_t kThreadBytes = 64 * 1024;

aio::Task<py::object> read_json(py::object body) {
    if (!PyBytes_CheckExact(body.ptr()) || PyBytes_GET_SIZE(body.ptr()) < kThreadBytes) co_return json_loads(body);
    py::object box = co_await aio::asyncio().attr("to_thread")(state->module.attr("_json_plan"), body);
    // The values are made here, on the event loop's thread: a worker that took
    // the GIL for them would keep the loop from its sockets meanwhile.
    const Planned* planned =
        box.is_none() ? nullptr : static_cast<const Planned*>(PyCapsule_GetPointer(box.ptr(), kPlanCapsule));
    if (!box.is_none() && !planned) throw_py();
    co_return values_of(planned, body);
}

}  // namespace

py::object json_loads(py::handle body) {
    std::unique_ptr<Planned> planned = plan_of(body);
    return values_of(planned.get(), body);
}

void def_json(py::module_& m, State&) {
    m.def("_json_loads", &json_loads, py::arg("body"),
          "json.loads(body), the same values; bytes of UTF-8 JSON are parsed without the GIL.");
    m.def("_json_plan", &plan_capsule, py::arg("body"),
          "The parse of a reply, made without the GIL (for a worker thread), or None.");
    aio::def_async(m, "_read_json", {"body"}, &read_json,
                   "json.loads(body), the same values; a large reply is parsed in a worker thread and its "
                   "values made on the event loop.");
}

}  // namespace velquin::earnings
