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
// of the text): left to right, none overlapping another.
void find_exact(std::vector<Span>& spans, std::string_view folded, std::string_view key) {
    std::string needle = ascii_folded(key);
    for (size_t at = 0, hit; (hit = folded.find(needle, at)) != std::string_view::npos; at = hit + needle.size())
        spans.push_back({hit, hit + needle.size()});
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

    // Every run to hide, found in the text as it is: each crtfc_key value and
    // each place a key stands. Runs that overlap are hidden as one, so a key
    // that holds another, or a crtfc_key value cut short inside a key, leaves
    // nothing of the longer behind.
    std::vector<Span> spans;
    re::Subject subject(s);
    for (const re::Match& m : key_value.finditer(subject)) spans.push_back({m.end(1), m.end(0)});
    std::string folded;
    for (const std::string& k : keys) {
        if (text::cp_len(k) < kExactKeyMin) continue;
        if (folded.empty()) folded = ascii_folded(s);
        find_exact(spans, folded, k);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    return hidden(s, spans);
}

std::string hide_key(std::string_view s, std::string_view key) {
    if (key.empty()) return std::string(s);
    std::vector<Span> spans;
    find_exact(spans, ascii_folded(s), key);
    return hidden(s, spans);
}

}  // namespace velquin::mask
