// JSON text read exactly as the host's json.loads reads it.
//
// Two halves. The checking of UTF-8 and the parsing into a node array touch no
// Python object and run without the GIL; the making of the Python values from
// the nodes needs it. What is accepted is what json.loads accepts (surrounding
// JSON white space, NaN and the infinities, strings strict about control
// characters, lone surrogates kept); the values made equal json.loads' (ints of
// any size, floats correctly rounded, a repeated member name keeping its first
// place and its last value).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velquin/core/py.hpp"

namespace velquin::json {

namespace py = pybind11;

// ------------------------------------------------------------------ UTF-8

// The first fault the host's strict UTF-8 decoder would report in `s`.
struct Utf8Fault {
    size_t start = 0, end = 0;  // byte range of the fault
    const char* reason = nullptr;  // nullptr: no fault
    explicit operator bool() const { return reason != nullptr; }
};
// `final`: the data ends here, so a character cut off at the end is a fault
// ("unexpected end of data"); otherwise such a tail is left for the next call
// and `*tail` gets its length.
Utf8Fault check_utf8(std::string_view s, bool final, size_t* tail);

// Raises the host's UnicodeDecodeError for a fault in `bytes`.
[[noreturn]] void raise_decode_error(std::string_view bytes, const Utf8Fault& fault);

// ------------------------------------------------------------------ values

enum class Kind : uint8_t { Null, False, True, Int, Float, String, Array, Object };
enum Special : uint8_t { kFinite = 0, kNaN = 1, kInf = 2, kNegInf = 3 };

// One value of a parsed document. Containers are followed by their contents:
// an array by its elements, an object by key, value, key, value, ... Every
// node knows the index one past its last descendant, so siblings are found
// without recursion.
struct Node {
    Kind kind = Kind::Null;
    uint8_t special = kFinite;  // Float: NaN or an infinity written as such
    bool in_arena = false;      // String: text decoded into the arena
    uint32_t count = 0;         // Array: elements; Object: members
    uint32_t end = 0;           // index past the last descendant
    uint32_t off = 0, len = 0;  // String: text; Int and Float: literal
};

// The deepest nesting the host's reader goes before it gives up with a
// RecursionError (its C recursion limit, less the frames of the call). A text
// nested deeper does not parse.
constexpr size_t kMaxDepth = 1497;

class Doc {
  public:
    // Parses `text` as json.loads does (surrounding JSON white space allowed,
    // NaN and the infinities accepted, strings strict about control
    // characters). False when the host would raise. `int_max_digits` is the
    // host's limit on the digits of an integer (0: none). The text must stay
    // alive and unchanged while the document is read.
    bool parse(std::string_view text, size_t int_max_digits);

    size_t size() const { return nodes_.size(); }
    const Node& at(uint32_t i) const { return nodes_[i]; }
    Kind kind(uint32_t i) const { return nodes_[i].kind; }
    // String: the decoded text (lone surrogates as ED xx xx); Int/Float: the literal.
    std::string_view text(uint32_t i) const {
        const Node& n = nodes_[i];
        return n.in_arena ? std::string_view(arena_).substr(n.off, n.len) : src_.substr(n.off, n.len);
    }
    // Members of the object at `obj`: calls fn(key_index, value_index) in order,
    // duplicates included.
    template <class Fn>
    void members(uint32_t obj, Fn&& fn) const {
        uint32_t k = obj + 1;
        for (uint32_t m = 0; m < nodes_[obj].count; ++m) {
            fn(k, k + 1);
            k = nodes_[k + 1].end;
        }
    }
    template <class Fn>
    void elements(uint32_t arr, Fn&& fn) const {
        uint32_t k = arr + 1;
        for (uint32_t m = 0; m < nodes_[arr].count; ++m) {
            fn(k);
            k = nodes_[k].end;
        }
    }
    // The value of `key` in the object at `obj` (the last one, as a dict keeps
    // it), or -1.
    int64_t find(uint32_t obj, std::string_view key) const;
    // The members of a dict made from the object: each key once, at the place
    // it first appeared, with the value it was given last.
    std::vector<std::pair<uint32_t, uint32_t>> dict_members(uint32_t obj) const;

    // Python truthiness of the value.
    bool truthy(uint32_t i) const;
    // The value as a Python float: Float as the host parses it; Int converted
    // as float(int) does (false when it is too large). Bools are not numbers here.
    bool as_double(uint32_t i, double& out) const;

  private:
    bool string(size_t& p, Node& node);
    bool number(size_t& p, Node& node, size_t int_max_digits);
    std::string_view src_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> stack_;
    std::string arena_;
};

// float(literal) for a JSON number literal, as the host computes it (correctly
// rounded; too large gives an infinity, too small a zero).
double literal_to_double(std::string_view literal);

// ------------------------------------------------------------------ Python values
// Everything below needs the GIL.

// The str of a decoded text (Doc::text of a String: lone surrogates kept).
py::object text_value(std::string_view decoded);
// The int or float of an Int or Float node, as json.loads makes it: int(literal)
// (ValueError past the host's digit limit) or float(literal).
py::object number_value(const Doc& doc, uint32_t i);

// The Python value of node `root` with all it holds, as json.loads gives it.
// `strs(i)` gives the str of String node i (member names included): a caller
// that shares one str among equal texts passes its own. A null object when
// containers nest more than `max_depth` deep (0: no limit). Walks without
// recursion, however deep the value.
template <class Strs>
py::object to_python(const Doc& doc, uint32_t root, Strs&& strs, size_t max_depth = 0) {
    struct Frame {
        py::object obj;
        uint32_t end;          // index past its last descendant
        Py_ssize_t next = 0;   // Array: the next slot
        bool object;
        py::object name;       // Object: the name of the value to come; null: a name comes next
    };
    py::object result;
    std::vector<Frame> stack;
    // Puts a finished value into the container being filled (or makes it the result).
    auto place = [&](py::object value) {
        if (stack.empty()) {
            result = std::move(value);
            return;
        }
        Frame& top = stack.back();
        if (top.object) {
            if (PyDict_SetItem(top.obj.ptr(), top.name.ptr(), value.ptr()) < 0) throw_py();
            top.name = py::object();
        } else {
            PyList_SET_ITEM(top.obj.ptr(), top.next++, value.release().ptr());
        }
    };
    for (uint32_t i = root, end = doc.at(root).end; i < end;) {
        const Node& node = doc.at(i);
        if (!stack.empty() && stack.back().object && !stack.back().name) {
            stack.back().name = strs(i);
            ++i;
            continue;
        }
        switch (node.kind) {
            case Kind::Object:
            case Kind::Array: {
                const bool object = node.kind == Kind::Object;
                // A dict grows as the host's own reader grows it: a presized one
                // would hold its names in the general layout, slower to look up.
                py::object made = steal_checked(object ? PyDict_New() : PyList_New(node.count));
                if (node.count == 0) {
                    place(std::move(made));
                    break;
                }
                if (max_depth && stack.size() >= max_depth) return py::object();
                stack.push_back(Frame{std::move(made), node.end, 0, object, py::object()});
                ++i;
                continue;
            }
            case Kind::String:
                place(strs(i));
                break;
            case Kind::Int:
            case Kind::Float:
                place(number_value(doc, i));
                break;
            case Kind::True:
                place(py::reinterpret_borrow<py::object>(Py_True));
                break;
            case Kind::False:
                place(py::reinterpret_borrow<py::object>(Py_False));
                break;
            case Kind::Null:
                place(py::none());
                break;
        }
        ++i;
        // Containers that end here are complete.
        while (!stack.empty() && stack.back().end == i) {
            py::object done = std::move(stack.back().obj);
            stack.pop_back();
            place(std::move(done));
        }
    }
    return result;
}

// The same, each str made anew from its text.
inline py::object to_python(const Doc& doc, uint32_t root) {
    return to_python(doc, root, [&](uint32_t i) { return text_value(doc.text(i)); });
}

}  // namespace velquin::json
