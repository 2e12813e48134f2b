// CorpEntry records, the three indexes and the name search.
//
// CorpEntry is a genuine frozen dataclass made by the host (slotted), so it
// behaves as one in every respect (equality, hash, repr, FrozenInstanceError,
// dataclasses.fields/asdict/replace, pickling). Records read from a document
// are made here without running its __init__: the slots are filled directly,
// which is what makes 100,000 of them cheap.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "velquin/core/aio.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/market_data/_firmindex.hpp"

namespace velquin::firmindex {
namespace {

inline PyObject*& slot(PyObject* obj, int f) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + state->entry.offset[f]);
}

inline bool is_entry(PyObject* obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == state->entry.type.ptr();
}

// True when the text holds a character that str.strip() keeps.
bool has_non_space(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// The `is_listed` rule on a stock code of any kind: bool(code and code.strip()).
bool stock_code_listed(PyObject* code) {
    if (PyUnicode_CheckExact(code)) return PyUnicode_GET_LENGTH(code) > 0 && has_non_space(code);
    py::handle c(code);
    return truthy(c) && truthy(c.attr("strip")());
}

py::object is_listed_getter(py::handle self) { return py::bool_(entry_is_listed(self.ptr())); }

py::dict to_dict(py::handle self) {
    py::dict d;
    for (int f = 0; f < kFieldCount; ++f) d[kFieldNames[f]] = entry_field(self.ptr(), static_cast<Field>(f));
    d["is_listed"] = py::bool_(entry_is_listed(self.ptr()));
    return d;
}

// ---------------------------------------------------------------- texts

// The code point at byte `i` of well-formed UTF-8, advancing `i`; a sequence
// cut short by the end (never from the parser) reads as U+FFFD.
inline Py_UCS4 decode_at(const unsigned char* p, size_t n, size_t& i) {
    const unsigned char c = p[i];
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > n) {
        i = n;
        return 0xFFFD;
    }
    i += len;
    switch (len) {
        case 1:
            return c;
        case 2:
            return (c & 0x1F) << 6 | (p[i - 1] & 0x3F);
        case 3:
            return (c & 0x0F) << 12 | (p[i - 2] & 0x3F) << 6 | (p[i - 1] & 0x3F);
        default:
            return (c & 0x07) << 18 | (p[i - 3] & 0x3F) << 12 | (p[i - 2] & 0x3F) << 6 | (p[i - 1] & 0x3F);
    }
}

// A str from UTF-8 that the parser has checked (well-formed, no surrogates),
// made at its final size and width.
PyObject* text_from_checked_utf8(std::string_view v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const size_t n = v.size();
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; ++i) ascii = p[i] < 0x80;
    if (ascii) {
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (s && n) std::memcpy(PyUnicode_DATA(s), p, n);
        return s;
    }
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < n; ++length) widest = std::max(widest, std::min<Py_UCS4>(decode_at(p, n, i), 0x10FFFF));
    PyObject* s = PyUnicode_New(length, widest);
    if (!s) return nullptr;
    const int kind = PyUnicode_KIND(s);
    void* data = PyUnicode_DATA(s);
    Py_ssize_t k = 0;
    for (size_t i = 0; i < n && k < length;)
        PyUnicode_WRITE(kind, data, k++, std::min<Py_UCS4>(decode_at(p, n, i), 0x10FFFF));
    return s;
}

// One text object for each distinct short value (dates and stock codes repeat
// a lot): an open-addressing table keyed by the value's bytes (at most 8).
class ShortTexts {
  public:
    ShortTexts() : slots_(kSize) {}
    ~ShortTexts() {
        for (auto& s : slots_) Py_XDECREF(s.text);
    }
    ShortTexts(const ShortTexts&) = delete;
    ShortTexts& operator=(const ShortTexts&) = delete;
    static bool fits(std::string_view v) { return !v.empty() && v.size() <= 8; }
    // A new reference to the shared text of `v` (fits(v)); null on failure.
    PyObject* get(std::string_view v) {
        uint64_t key = 0;
        std::memcpy(&key, v.data(), v.size());
        const auto len = static_cast<uint8_t>(v.size());
        const uint64_t h = (key ^ len) * 0x9E3779B97F4A7C15ull;
        for (size_t i = static_cast<size_t>(h >> 40) & (kSize - 1), probes = 0; probes < kSize;
             i = (i + 1) & (kSize - 1), ++probes) {
            Slot& s = slots_[i];
            if (!s.text) {
                if (used_ * 2 >= kSize) break;  // full enough: the rest go unshared
                s.text = text_from_checked_utf8(v);
                if (!s.text) return nullptr;
                s.key = key;
                s.len = len;
                ++used_;
                Py_INCREF(s.text);
                return s.text;
            }
            if (s.key == key && s.len == len) {
                Py_INCREF(s.text);
                return s.text;
            }
        }
        return text_from_checked_utf8(v);
    }

  private:
    static constexpr size_t kSize = 1 << 15;
    struct Slot {
        uint64_t key = 0;
        uint8_t len = 0;
        PyObject* text = nullptr;
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// No case at all: Hangul (syllables and jamo) and the CJK ideographs.
inline bool caseless(Py_UCS4 c) {
    return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0x1100 && c <= 0x11FF);
}

// UTF-8 of a text; lone surrogates are written in their three-byte forms (as
// "surrogatepass" writes them).
void append_utf8(std::string& out, PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) text::append_cp(out, PyUnicode_READ(kind, data, i));
}

// str.lower() of a name. Most names (Hangul, CJK, digits, lower-case Latin)
// are their own lower case, and the same text serves as the key; names whose
// only cased letters are ASCII capitals get them lowered in a copy; anything
// else is lowered exactly as str.lower() does (core's case table, generated
// from the host's Unicode database).
py::object lower_name(PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return steal_checked(PyObject_CallMethod(name, "lower", nullptr));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    bool capitals = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            capitals |= c >= 'A' && c <= 'Z';
        } else if (!caseless(c)) {
            std::string utf8;
            append_utf8(utf8, name);
            if (text::has_surrogates(utf8)) return steal_checked(PyObject_CallMethod(name, "lower", nullptr));
            std::string lowered = text::lower(utf8);
            if (lowered == utf8) return py::reinterpret_borrow<py::object>(name);
            return from_utf8(lowered);
        }
    }
    if (!capitals) return py::reinterpret_borrow<py::object>(name);
    // ASCII and caseless characters only: the width stays the same.
    py::object out = steal_checked(PyUnicode_New(n, PyUnicode_IS_ASCII(name) ? 127 : PyUnicode_MAX_CHAR_VALUE(name)));
    void* to = PyUnicode_DATA(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        PyUnicode_WRITE(kind, to, i, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return out;
}

// ---------------------------------------------------------------- side index

int g_watcher = -1;  // the process's dict watcher (an id, not a Python object)

int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    if (state.ready() && state->side.dict.ptr() == dict) state->side.stale = true;
    return 0;
}

// Builds the side index of `dict`; false (and none kept) when a key is not a
// plain text or a value not a plain list (iterating another value could run
// code that changes the dict), or when no watcher could be had.
bool build_side(PyObject* dict) {
    SideIndex& s = state->side;
    s.clear();
    if (g_watcher < 0) return false;
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    size_t total = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyList_CheckExact(value)) return false;
        if (PyUnicode_KIND(key) == PyUnicode_4BYTE_KIND) s.wide = true;
        total += static_cast<size_t>(PyUnicode_GET_LENGTH(key)) + 1;
    }
    if (total >= UINT32_MAX) return false;
    s.starts.reserve(static_cast<size_t>(n) + 1);
    s.values.reserve(static_cast<size_t>(n));
    auto fill = [&](auto& units) {
        using Unit = typename std::remove_reference_t<decltype(units)>::value_type;
        units.resize(total);
        Unit* at = units.data();
        pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            s.starts.push_back(static_cast<uint32_t>(at - units.data()));
            s.values.push_back(value);
            const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
            const int kind = PyUnicode_KIND(key);
            if (kind == static_cast<int>(sizeof(Unit))) {
                std::memcpy(at, PyUnicode_DATA(key), static_cast<size_t>(len) * sizeof(Unit));
            } else {
                const void* data = PyUnicode_DATA(key);
                for (Py_ssize_t i = 0; i < len; ++i) at[i] = static_cast<Unit>(PyUnicode_READ(kind, data, i));
            }
            at += len;
            *at++ = 0;
        }
        s.starts.push_back(static_cast<uint32_t>(at - units.data()));
    };
    if (s.wide) {
        fill(s.units32);
    } else {
        fill(s.units16);
    }
    if (PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();
        s.starts.clear();
        s.values.clear();
        s.units16.clear();
        s.units32.clear();
        return false;
    }
    s.dict = py::reinterpret_borrow<py::object>(dict);
    s.stale = false;
    return true;
}

// Appends every record stored under a key (a list, or any iterable).
void extend_with(py::list& out, PyObject* records) {
    if (PyList_CheckExact(records)) {
        const Py_ssize_t n = PyList_GET_SIZE(records);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_Append(out.ptr(), PyList_GET_ITEM(records, i)) < 0) throw_py();
        return;
    }
    py::object it = steal_checked(PyObject_GetIter(records));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        int rc = PyList_Append(out.ptr(), item);
        Py_DECREF(item);
        if (rc < 0) throw_py();
    }
    if (PyErr_Occurred()) throw_py();
}

// The partial matches through the side index: hits are found by one scan of
// the buffer, which holds the keys in the dict's order. A hit is a key that
// contains the needle; the key equal to it is the exact match, not a partial one.
// False (and nothing done) for a needle holding U+0000, which the buffer
// cannot tell from the end of a key. Only list appends happen here, so the
// borrowed lists stay valid throughout.
template <class Unit>
bool scan_side(const SideIndex& s, const std::vector<Unit>& units, PyObject* key, py::list& out) {
    const Py_ssize_t m = PyUnicode_GET_LENGTH(key);
    std::vector<Unit> needle(static_cast<size_t>(m));
    const int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    bool wider = false;
    for (Py_ssize_t i = 0; i < m; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0) return false;
        wider |= c > std::numeric_limits<Unit>::max();
        needle[static_cast<size_t>(i)] = static_cast<Unit>(c);
    }
    if (wider) return true;  // a character wider than the units is in no key
    const auto* base = reinterpret_cast<const char*>(units.data());
    const size_t size = units.size() * sizeof(Unit);
    const size_t nbytes = needle.size() * sizeof(Unit);
    size_t pos = 0;
    while (pos < size) {
        const void* hit = memmem(base + pos, size - pos, needle.data(), nbytes);
        if (!hit) break;
        const size_t at_byte = static_cast<size_t>(static_cast<const char*>(hit) - base);
        if (at_byte % sizeof(Unit)) {  // not on a unit boundary
            pos = at_byte + 1;
            continue;
        }
        const size_t at = at_byte / sizeof(Unit);
        const size_t i = static_cast<size_t>(
            std::upper_bound(s.starts.begin(), s.starts.end(), static_cast<uint32_t>(at)) - s.starts.begin() - 1);
        const size_t start = s.starts[i], stop = s.starts[i + 1] - 1;  // the key, without its 0
        if (stop - start != needle.size()) extend_with(out, s.values[i]);
        pos = (stop + 1) * sizeof(Unit);
    }
    return true;
}

}  // namespace

void SideIndex::clear() {
    if (dict && g_watcher >= 0 && PyDict_Unwatch(g_watcher, dict.ptr()) < 0) PyErr_Clear();
    dict = py::object();
    stale = true;
    wide = false;
    units16.clear();
    units32.clear();
    starts.clear();
    values.clear();
}

SideIndex::~SideIndex() {
    if (dict) clear();
}

// ---------------------------------------------------------------- records

EntryLayout make_corp_entry_class(py::module_& m) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    std::vector<FieldSpec> fields;
    for (const char* name : kFieldNames) fields.push_back(FieldSpec{.name = name, .default_value = {}, .annotation = str_type});
    py::dict ns;
    ns["is_listed"] = builtin("property")(py::cpp_function(&is_listed_getter, py::arg("self")), py::none(),
                                          py::none(), py::str("True when the stock code is not blank."));
    ns["to_dict"] = aio::instance_method(py::cpp_function(
        &to_dict, py::name("to_dict"), py::arg("self"), "The five fields and is_listed, in this order, as a new dict."));
    py::object cls = make_record(m, "CorpEntry", fields,
                                 {.frozen = true,
                                  .doc = "One company of DART's company-code file: code, Korean and English name, "
                                         "stock code (empty when not listed) and the date of the record's last change.",
                                  .slots = true,
                                  .methods = ns});

    EntryLayout layout;
    for (int f = 0; f < kFieldCount; ++f) {
        py::object descr = cls.attr("__dict__")[kFieldNames[f]];
        if (Py_TYPE(descr.ptr()) != &PyMemberDescr_Type) raise(PyExc_TypeError, "CorpEntry: unexpected slot layout");
        PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(descr.ptr())->d_member;
        if (def->type != Py_T_OBJECT_EX || (def->flags & Py_READONLY))
            raise(PyExc_TypeError, "CorpEntry: unexpected slot kind");
        layout.offset[f] = def->offset;
    }
    layout.type = cls;
    return layout;
}

struct RecordMaker::Impl {
    ShortTexts shared;
    py::object empty = steal_checked(PyUnicode_New(0, 0));
    std::vector<PyObject*> made;  // owned references
    ~Impl() {
        for (PyObject* r : made) Py_DECREF(r);
    }
    PyObject* text(const Entries& chunk, const RawEntry& e, int f) {
        std::string_view v = chunk.field(e, f);
        PyObject* s;
        if (v.empty()) {
            s = empty.inc_ref().ptr();
        } else if ((f == kStockCode || f == kModifyDate) && ShortTexts::fits(v)) {
            s = shared.get(v);
        } else {
            s = text_from_checked_utf8(v);
        }
        if (!s) throw_py();
        return s;
    }
};

RecordMaker::RecordMaker() : impl_(std::make_unique<Impl>()) {}
RecordMaker::~RecordMaker() = default;

void RecordMaker::add(const Entries& chunk, IndexBuilder* also) {
    auto* type = reinterpret_cast<PyTypeObject*>(state->entry.type.ptr());
    auto& made = impl_->made;
    made.reserve(made.size() + chunk.items.size());
    for (const RawEntry& e : chunk.items) {
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) throw_py();
        made.push_back(obj);
        for (int f = 0; f < kFieldCount; ++f) slot(obj, f) = impl_->text(chunk, e, f);
        // A record of texts can never be part of a reference cycle.
        PyObject_GC_UnTrack(obj);
        if (also) also->add(obj);
    }
}

py::list RecordMaker::finish() {
    auto& made = impl_->made;
    py::list out = steal_checked(PyList_New(static_cast<Py_ssize_t>(made.size())));
    for (size_t i = 0; i < made.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), made[i]);
    made.clear();
    return out;
}

py::object entry_field(PyObject* entry, Field f) {
    if (is_entry(entry)) {
        if (PyObject* v = slot(entry, f)) return py::reinterpret_borrow<py::object>(v);
    }
    return py::reinterpret_borrow<py::object>(entry).attr(kFieldNames[f]);
}

bool entry_is_listed(PyObject* entry) {
    if (is_entry(entry)) {
        if (PyObject* code = slot(entry, kStockCode)) return stock_code_listed(code);
    }
    return truthy(py::reinterpret_borrow<py::object>(entry).attr("is_listed"));
}

// ---------------------------------------------------------------- indexes

void IndexBuilder::add(PyObject* e) {
    py::object code = entry_field(e, kCorpCode);
    if (truthy(code) && PyDict_SetItem(ix_.by_code.ptr(), code.ptr(), e) < 0) throw_py();
    if (entry_is_listed(e)) {
        py::object stock = entry_field(e, kStockCode);
        if (PyDict_SetItem(ix_.by_stock.ptr(), stock.ptr(), e) < 0) throw_py();
    }
    py::object name = entry_field(e, kCorpName);
    if (!truthy(name)) return;
    py::object key = lower_name(name.ptr());
    // One look-up per name: a new one-record list goes in unless the name has
    // one already, which then takes the record.
    py::object fresh = steal_checked(PyList_New(1));
    Py_INCREF(e);
    PyList_SET_ITEM(fresh.ptr(), 0, e);
    PyObject* list = PyDict_SetDefault(ix_.by_name.ptr(), key.ptr(), fresh.ptr());
    if (!list) throw_py();
    if (list != fresh.ptr() && PyList_Append(list, e) < 0) throw_py();
}

Indexes build_indexes(py::handle entries) {
    py::object seq = steal_checked(PySequence_Fast(entries.ptr(), "entries must be iterable"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    IndexBuilder builder;
    // Some 100,000 new name lists: nothing for the collector to find while
    // they are made (they hold records only).
    CollectorPaused paused;
    for (Py_ssize_t i = 0; i < n; ++i) builder.add(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    return builder.finish();
}

void prepare_search(const py::dict& by_name) {
    if (state->side.dict.ptr() != by_name.ptr() || state->side.stale) build_side(by_name.ptr());
}

// ---------------------------------------------------------------- name search

py::list partial_matches(py::dict by_name, py::str key) {
    py::list out;
    SideIndex& s = state->side;
    if ((s.dict.ptr() == by_name.ptr() && !s.stale) || build_side(by_name.ptr())) {
        if (s.wide ? scan_side(s, s.units32, key.ptr(), out) : scan_side(s, s.units16, key.ptr(), out)) return out;
    }
    // What the side index cannot serve: the same walk over the dict itself.
    std::vector<std::pair<py::object, py::object>> items;
    Py_ssize_t pos = 0;
    PyObject *name, *records;
    while (PyDict_Next(by_name.ptr(), &pos, &name, &records))
        items.emplace_back(py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(records));
    for (auto& [n, recs] : items) {
        if (equals(n, key)) continue;
        int in = PySequence_Contains(n.ptr(), key.ptr());
        if (in < 0) throw_py();
        if (in) extend_with(out, recs.ptr());
    }
    return out;
}

void init_search() {
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(on_dict_event);
        if (g_watcher < 0) PyErr_Clear();  // none free: the search reads the dict each time
    }
}

}  // namespace velquin::firmindex
