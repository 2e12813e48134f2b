#include "velquin/core/mask.hpp"

#include <algorithm>
#include <vector>

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::mask {

const char* const kKeyValuePattern =
    R"re((crtfc_key['"]?\s*(?:[=:]|%3D)\s*['"]?)[^\s&'"#,;)\]}>%\u2026]+)re";

namespace {

// `s` with ASCII capitals made small, byte for byte (a DART key is hexadecimal:
// its echo may come in capitals); every other byte, and so every offset, is kept.
std::string ascii_folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

// A run of the text to be shown as "***": bytes [start, end).
struct Span {
    size_t start, end;
};

// The runs where `key` stands, in any letter case, in `folded` (ascii_folded
// of the text), left to right; runs of one key that overlap are all found
// (hidden as one).
void find_exact(std::vector<Span>& spans, std::string_view folded, std::string_view key) {
    std::string needle = ascii_folded(key);
    for (size_t at = 0, hit; (hit = folded.find(needle, at)) != std::string_view::npos; at = hit + 1)
        spans.push_back({hit, hit + needle.size()});
}

// The marks a text is shortened with: the ellipsis and three full stops (the
// MCP SDK's argument errors cut a long value's repr that way).
constexpr std::string_view kCutMarks[] = {"…", "..."};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The runs shaped like a piece of a key (cut_piece_shaped) that stand beside a
// cut mark in `s`: the whole run of hexadecimal digits that ends where the mark
// begins, and the one that begins where it ends. Which key, if any, a run is a
// piece of plays no part.
void find_cut_runs(std::vector<Span>& spans, std::string_view s) {
    for (std::string_view mark : kCutMarks) {
        for (size_t at = 0, hit; (hit = s.find(mark, at)) != std::string_view::npos; at = hit + 1) {
            size_t start = hit;
            while (start > 0 && is_hex(s[start - 1])) --start;
            if (cut_piece_shaped(s.substr(start, hit - start))) spans.push_back({start, hit});
            size_t after = hit + mark.size(), end = after;
            while (end < s.size() && is_hex(s[end])) ++end;
            if (cut_piece_shaped(s.substr(after, end - after))) spans.push_back({after, end});
        }
    }
}

// `s` with each run of `spans` (sorted by start) reading "***"; runs that
// overlap read as one.
std::string hidden(std::string_view s, const std::vector<Span>& spans) {
    if (spans.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t at = 0;  // the end of the text shown so far
    for (size_t i = 0; i < spans.size();) {
        size_t end = spans[i].end;
        size_t j = i + 1;
        for (; j < spans.size() && spans[j].start < end; ++j) end = std::max(end, spans[j].end);
        out.append(s, at, spans[i].start - at);
        out += "***";
        at = end;
        i = j;
    }
    out.append(s, at);
    return out;
}

// Where the remembered keys live: a list of texts in the interpreter's
// dictionary for extension state, which every module of the process (each
// with its own copy of this library) finds under the same name. Only this
// file touches it, always with the GIL held and without calling anything that
// could let the GIL go between reading and changing the list.
constexpr const char* kRememberedName = "velquin.mask.keys_in_use";

// The list (borrowed), made when `create` and missing; null when there is
// none (or no dictionary to keep it in).
PyObject* remembered_list(bool create) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) return nullptr;
    py::str name(kRememberedName);
    PyObject* list = PyDict_GetItemWithError(dict, name.ptr());
    if (!list && PyErr_Occurred()) throw_py();
    if (list && PyList_CheckExact(list)) return list;
    if (!create) return nullptr;
    py::object fresh = steal_checked(PyList_New(0));
    if (PyDict_SetItem(dict, name.ptr(), fresh.ptr()) < 0) throw_py();
    return fresh.ptr();  // the dictionary holds it
}

// The remembered keys as UTF-8, copied out of the list.
std::vector<std::string> remembered() {
    std::vector<std::string> keys;
    failed_ordinarily([&] {
        PyObject* list = remembered_list(false);
        if (!list) return;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!PyUnicode_Check(item)) continue;
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (!data) throw_py();
            keys.emplace_back(data, static_cast<size_t>(size));
        }
    });
    return keys;
}

}  // namespace

bool cut_piece_shaped(std::string_view run) {
    if (run.size() < kCutPieceMin) return false;
    bool letter = false, digit = false;
    for (char c : run) {
        if (!is_hex(c)) return false;
        (c >= '0' && c <= '9' ? digit : letter) = true;
    }
    return letter && digit;
}

void learn_keys(py::handle load) {
    py::object env;
    failed_ordinarily([&] { env = env_get("DART_API_KEY"); });
    if (env && PyUnicode_Check(env.ptr()) && !text::strip(to_utf8(env)).empty()) {
        remember(env);
        return;
    }
    failed_ordinarily([&] { remember(py::reinterpret_borrow<py::object>(load)()); });
}

void remember(std::string_view raw) {
    std::string_view key = text::strip(raw);
    if (text::cp_len(key) < kExactKeyMin) return;
    failed_ordinarily([&] {
        py::str text = from_utf8(key);
        PyObject* list = remembered_list(true);
        if (!list) return;
        // Kept once, as the most recent; the oldest go beyond the bound.
        for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 0; --i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!PyUnicode_Check(item)) continue;
            int same = PyUnicode_Compare(item, text.ptr());
            if (same == -1 && PyErr_Occurred()) throw_py();
            if (same == 0 && PyList_SetSlice(list, i, i + 1, nullptr) < 0) throw_py();
        }
        if (PyList_Append(list, text.ptr()) < 0) throw_py();
        Py_ssize_t extra = PyList_GET_SIZE(list) - static_cast<Py_ssize_t>(kRememberedMax);
        if (extra > 0 && PyList_SetSlice(list, 0, extra, nullptr) < 0) throw_py();
    });
}

void forget_all() {
    PyObject* list = remembered_list(false);
    if (list && PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) throw_py();
}

void remember(py::handle key) {
    if (!key || !PyUnicode_Check(key.ptr())) return;
    failed_ordinarily([&] { remember(std::string_view(to_utf8(key))); });
}

void mask_argument_errors(py::handle parser, std::function<void()> before) {
    // The parser keeps the function; the function reaches the parser through a
    // weak reference, so the two make no cycle that only the collector breaks.
    py::weakref ref(parser);
    parser.attr("error") = py::cpp_function([ref, before](py::object message) {
        py::object self = ref();
        if (self.is_none()) return;
        if (before) failed_ordinarily(before);
        self.attr("print_usage")(module_attr("sys", "stderr"));
        py::dict fields;
        fields["prog"] = self.attr("prog");
        fields["message"] = message;
        py::object shown = module_attr("gettext", "gettext")("%(prog)s: error: %(message)s\n").attr("__mod__")(fields);
        self.attr("exit")(2, from_utf8(KeyMasker()(to_utf8(shown))));
    });
}

KeyMasker::KeyMasker() : key_value_(kKeyValuePattern, kKeyValueFlags) {}

std::string KeyMasker::operator()(std::string_view s, std::string_view key) const {
    return mask_keys(key_value_, s, key);
}

std::string mask_keys(const re::Regex& key_value, std::string_view s, std::string_view key) {
    std::vector<std::string> keys = remembered();
    try {
        py::object env = env_get("DART_API_KEY");
        if (PyUnicode_Check(env.ptr())) keys.emplace_back(text::strip(to_utf8(env)));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    keys.emplace_back(text::strip(key));

    // Every run to hide, found in the text as it is: each crtfc_key value,
    // each place a key stands and, once any key is known, each run beside a cut
    // mark shaped like a piece of a key. Runs that overlap are hidden as one,
    // so a key that holds another, or a crtfc_key value cut short inside a key,
    // leaves nothing of the longer behind.
    std::vector<Span> spans;
    re::Subject subject(s);
    for (const re::Match& m : key_value.finditer(subject)) spans.push_back({m.end(1), m.end(0)});
    std::string folded;
    for (const std::string& k : keys) {
        if (text::cp_len(k) < kExactKeyMin) continue;
        if (folded.empty()) {
            folded = ascii_folded(s);
            find_cut_runs(spans, s);
        }
        find_exact(spans, folded, k);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    return hidden(s, spans);
}

namespace {

// A list, tuple, dict or model whose texts are being masked.
struct Part {
    enum Shape { list, tuple, dict, model } shape;
    py::object given;
    std::vector<py::object> items;  // what it holds: a dict's keys and values in turn, a model's field values
    std::vector<py::object> names;  // a model's field names
    std::vector<py::object> done;   // the items masked
    bool changed = false;
};

// The field names of a pydantic model (its type's `model_fields`, then its
// `model_extra`); false when `value` is no model.
bool model_names(py::handle value, std::vector<py::object>& names) {
    PyObject* found = nullptr;
    int got = lookup_attr(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "model_fields", &found);
    if (got < 0) throw_py();
    py::object fields = py::reinterpret_steal<py::object>(found);
    if (!got || !PyDict_Check(fields.ptr())) return false;
    for (auto kv : py::reinterpret_borrow<py::dict>(fields)) names.push_back(py::reinterpret_borrow<py::object>(kv.first));
    py::object extra = attr_or_none(value, "model_extra");
    if (PyDict_Check(extra.ptr())) {
        for (auto kv : py::reinterpret_borrow<py::dict>(extra)) names.push_back(py::reinterpret_borrow<py::object>(kv.first));
    }
    return true;
}

// `value` as a part to walk, or false when it holds no texts of its own to walk.
bool open_part(py::handle value, Part& part) {
    part.given = py::reinterpret_borrow<py::object>(value);
    PyObject* v = value.ptr();
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        part.shape = PyList_CheckExact(v) ? Part::list : Part::tuple;
        py::object items = steal_checked(PySequence_List(v));  // a snapshot
        for (py::handle item : items) part.items.push_back(py::reinterpret_borrow<py::object>(item));
        return true;
    }
    if (PyDict_CheckExact(v)) {
        part.shape = Part::dict;
        py::list pairs = steal_checked(PyDict_Items(v));
        for (py::handle pair : pairs) {
            part.items.push_back(pair[py::int_(0)]);
            part.items.push_back(pair[py::int_(1)]);
        }
        return true;
    }
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None) return false;
    if (!model_names(value, part.names)) return false;
    part.shape = Part::model;
    for (const py::object& name : part.names) part.items.push_back(value.attr(name));
    return true;
}

py::object built(const Part& part) {
    if (!part.changed) return part.given;
    switch (part.shape) {
        case Part::list:
        case Part::tuple: {
            py::list out;
            for (const py::object& item : part.done) out.append(item);
            if (part.shape == Part::list) return std::move(out);
            return steal_checked(PyList_AsTuple(out.ptr()));
        }
        case Part::dict: {
            py::dict out;
            for (size_t i = 0; i + 1 < part.done.size(); i += 2) out[part.done[i]] = part.done[i + 1];
            return std::move(out);
        }
        case Part::model: {
            py::dict update;
            for (size_t i = 0; i < part.names.size(); ++i) {
                if (!part.done[i].is(part.items[i])) update[part.names[i]] = part.done[i];
            }
            return part.given.attr("model_copy")(py::arg("update") = update);
        }
    }
    return part.given;
}

}  // namespace

py::object mask_texts(py::handle value, const std::function<std::string(std::string_view)>& mask) {
    std::vector<Part> open;  // the parts being walked, outermost first
    // A text masked, a part opened (null then), or anything else as it is.
    auto visit = [&](const py::object& v) -> py::object {
        if (PyUnicode_Check(v.ptr())) {
            std::string before = to_utf8(v);
            std::string after = mask(before);
            return after == before ? v : py::object(from_utf8(after));
        }
        for (const Part& p : open)
            if (p.given.is(v)) return v;  // a part that holds itself
        Part part;
        if (!open_part(v, part)) return v;
        open.push_back(std::move(part));
        return py::object();
    };
    py::object result = visit(py::reinterpret_borrow<py::object>(value));
    while (!result) {
        Part& top = open.back();
        if (top.done.size() < top.items.size()) {
            py::object item = top.items[top.done.size()];  // `top` moves when a part opens
            py::object masked = visit(item);
            if (!masked) continue;  // a part opened: its items first
            Part& at = open.back();
            at.changed = at.changed || !masked.is(item);
            at.done.push_back(std::move(masked));
            continue;
        }
        py::object whole = built(top);
        open.pop_back();
        if (open.empty()) {
            result = whole;
            break;
        }
        Part& parent = open.back();
        parent.changed = parent.changed || !whole.is(parent.items[parent.done.size()]);
        parent.done.push_back(std::move(whole));
    }
    return result;
}

std::string hide_key(std::string_view s, std::string_view key) {
    if (key.empty()) return std::string(s);
    std::vector<Span> spans;
    find_exact(spans, ascii_folded(s), key);
    return hidden(s, spans);
}

}  // namespace velquin::mask
