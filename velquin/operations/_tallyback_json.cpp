// JSON Lines reading with the host's acceptance. See _tallyback_json.hpp.
#include "velquin/operations/_tallyback_json.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#ifdef _WIN32
#include <io.h>
#ifndef S_ISDIR
#define S_ISDIR(m) (((m) & _S_IFMT) == _S_IFDIR)
#define S_ISREG(m) (((m) & _S_IFMT) == _S_IFREG)
#endif
#else
#include <unistd.h>
#endif

#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::tally {

namespace py = pybind11;

// ================================================================== UTF-8

Utf8Fault check_utf8(std::string_view s, bool final, size_t* tail) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    if (tail) *tail = 0;
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0xC2) {
            return {i, i + 1, "invalid start byte"};
        } else if (c < 0xE0) {
            len = 2;
        } else if (c < 0xF0) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c < 0xF5) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return {i, i + 1, "invalid start byte"};
        }
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= n) {
                if (final) return {i, n, "unexpected end of data"};
                if (tail) *tail = n - i;
                return {};
            }
            unsigned char cc = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) return {i, i + k, "invalid continuation byte"};
        }
        i += len;
    }
    return {};
}

[[noreturn]] void raise_decode_error(std::string_view bytes, const Utf8Fault& fault) {
    PyObject* exc = PyUnicodeDecodeError_Create("utf-8", bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                static_cast<Py_ssize_t>(fault.start),
                                                static_cast<Py_ssize_t>(fault.end), fault.reason);
    if (!exc) throw_py();
    PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// ================================================================== parsing

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at s[p..p+4), or -1.
long hex4(const char* s, size_t p) {
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int d = hex_value(s[p + k]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

// A code point into the arena; surrogates as their three-byte form, the way
// the host keeps them with "surrogatepass".
void put_cp(std::string& out, uint32_t cp) { text::append_cp(out, cp); }

}  // namespace

bool Doc::string(size_t& p, Node& node) {
    const char* s = src_.data();
    size_t n = src_.size();
    size_t start = ++p;
    while (p < n) {
        auto c = static_cast<unsigned char>(s[p]);
        if (c == '"') {
            node.kind = Kind::String;
            node.off = static_cast<uint32_t>(start);
            node.len = static_cast<uint32_t>(p - start);
            ++p;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return false;  // strict: no raw control characters
        ++p;
    }
    if (p >= n) return false;
    size_t aoff = arena_.size();
    arena_.append(s + start, p - start);
    while (p < n) {
        auto c = static_cast<unsigned char>(s[p]);
        if (c == '"') {
            node.kind = Kind::String;
            node.in_arena = true;
            node.off = static_cast<uint32_t>(aoff);
            node.len = static_cast<uint32_t>(arena_.size() - aoff);
            ++p;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            size_t q = p + 1;
            while (q < n && s[q] != '"' && s[q] != '\\' && static_cast<unsigned char>(s[q]) >= 0x20) ++q;
            arena_.append(s + p, q - p);
            p = q;
            continue;
        }
        if (p + 1 >= n) return false;
        char e = s[p + 1];
        switch (e) {
            case '"': case '\\': case '/': arena_.push_back(e); p += 2; break;
            case 'b': arena_.push_back('\b'); p += 2; break;
            case 'f': arena_.push_back('\f'); p += 2; break;
            case 'n': arena_.push_back('\n'); p += 2; break;
            case 'r': arena_.push_back('\r'); p += 2; break;
            case 't': arena_.push_back('\t'); p += 2; break;
            case 'u': {
                if (p + 6 > n) return false;
                long cp = hex4(s, p + 2);
                if (cp < 0) return false;
                p += 6;
                // A high surrogate joins a low one written right after it.
                if (cp >= 0xD800 && cp <= 0xDBFF && p + 6 < n && s[p] == '\\' && s[p + 1] == 'u') {
                    long lo = hex4(s, p + 2);
                    if (lo < 0) return false;
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        p += 6;
                    }
                }
                put_cp(arena_, static_cast<uint32_t>(cp));
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

bool Doc::number(size_t& p, Node& node, size_t int_max_digits) {
    const char* s = src_.data();
    size_t n = src_.size();
    size_t start = p;
    bool neg = false;
    if (s[p] == '-') {
        neg = true;
        if (++p >= n) return false;
    }
    if (s[p] >= '1' && s[p] <= '9') {
        ++p;
        while (p < n && is_digit(s[p])) ++p;
    } else if (s[p] == '0') {
        ++p;
    } else {
        return false;
    }
    size_t int_end = p;
    bool is_float = false;
    if (p + 1 < n && s[p] == '.' && is_digit(s[p + 1])) {
        is_float = true;
        p += 2;
        while (p < n && is_digit(s[p])) ++p;
    }
    if (p + 1 < n && (s[p] == 'e' || s[p] == 'E')) {
        size_t e = p++;
        if (p + 1 < n && (s[p] == '-' || s[p] == '+')) ++p;
        size_t d0 = p;
        while (p < n && is_digit(s[p])) ++p;
        if (p > d0) {
            is_float = true;
        } else {
            p = e;
        }
    }
    if (!is_float) {
        // The host refuses to read an integer of more digits than its limit.
        size_t digits = int_end - start - (neg ? 1 : 0);
        if (int_max_digits && digits > int_max_digits) return false;
    }
    node.kind = is_float ? Kind::Float : Kind::Int;
    node.off = static_cast<uint32_t>(start);
    node.len = static_cast<uint32_t>(p - start);
    return true;
}

bool Doc::parse(std::string_view text, size_t int_max_digits) {
    src_ = text;
    nodes_.clear();
    stack_.clear();
    arena_.clear();
    // Offsets are 32-bit: a longer text is refused (no line of a log is that long).
    if (text.size() >= UINT32_MAX) return false;
    const char* s = text.data();
    size_t n = text.size(), p = 0;
    auto ws = [&] {
        while (p < n && is_ws(s[p])) ++p;
    };
    // A member name and its colon.
    auto key = [&]() -> bool {
        if (p >= n || s[p] != '"') return false;
        nodes_.emplace_back();
        uint32_t k = static_cast<uint32_t>(nodes_.size() - 1);
        Node tmp;
        if (!string(p, tmp)) return false;
        tmp.end = k + 1;
        nodes_[k] = tmp;
        ws();
        if (p >= n || s[p] != ':') return false;
        ++p;
        ws();
        return true;
    };
    auto literal = [&](const char* word, size_t len) -> bool {
        if (n - p < len || std::memcmp(s + p, word, len) != 0) return false;
        p += len;
        return true;
    };
    ws();
    for (;;) {
        // A value starts at p.
        if (p >= n) return false;
        char c = s[p];
        uint32_t idx = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        Node node;
        bool closed_empty = false;
        switch (c) {
            case '{':
            case '[': {
                if (stack_.size() >= kMaxDepth) return false;
                nodes_[idx].kind = c == '{' ? Kind::Object : Kind::Array;
                stack_.push_back(idx);
                ++p;
                ws();
                if (p < n && s[p] == (c == '{' ? '}' : ']')) {
                    ++p;
                    nodes_[idx].end = idx + 1;
                    stack_.pop_back();
                    closed_empty = true;
                    break;
                }
                if (c == '{' && !key()) return false;
                continue;
            }
            case '"':
                if (!string(p, node)) return false;
                break;
            case 't':
                if (!literal("true", 4)) return false;
                node.kind = Kind::True;
                break;
            case 'f':
                if (!literal("false", 5)) return false;
                node.kind = Kind::False;
                break;
            case 'n':
                if (!literal("null", 4)) return false;
                node.kind = Kind::Null;
                break;
            case 'N':
                if (!literal("NaN", 3)) return false;
                node.kind = Kind::Float;
                node.special = kNaN;
                break;
            case 'I':
                if (!literal("Infinity", 8)) return false;
                node.kind = Kind::Float;
                node.special = kInf;
                break;
            case '-':
                if (literal("-Infinity", 9)) {
                    node.kind = Kind::Float;
                    node.special = kNegInf;
                    break;
                }
                if (!number(p, node, int_max_digits)) return false;
                break;
            default:
                if (!is_digit(c) || !number(p, node, int_max_digits)) return false;
                break;
        }
        if (!closed_empty) {
            node.end = idx + 1;
            nodes_[idx] = node;
        }
        // A value is complete: close containers as far as they end here.
        for (;;) {
            ws();
            if (stack_.empty()) return p == n;
            Node& top = nodes_[stack_.back()];
            ++top.count;
            if (p >= n) return false;
            char close = top.kind == Kind::Object ? '}' : ']';
            if (s[p] == ',') {
                ++p;
                ws();
                if (top.kind == Kind::Object && !key()) return false;
                break;  // next value
            }
            if (s[p] != close) return false;
            ++p;
            top.end = static_cast<uint32_t>(nodes_.size());
            stack_.pop_back();
        }
    }
}

int64_t Doc::find(uint32_t obj, std::string_view key) const {
    int64_t found = -1;
    members(obj, [&](uint32_t k, uint32_t v) {
        if (text(k) == key) found = v;
    });
    return found;
}

std::vector<std::pair<uint32_t, uint32_t>> Doc::dict_members(uint32_t obj) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(nodes_[obj].count);
    if (nodes_[obj].count <= 16) {
        members(obj, [&](uint32_t k, uint32_t v) {
            for (auto& m : out) {
                if (text(m.first) == text(k)) {
                    m.second = v;
                    return;
                }
            }
            out.emplace_back(k, v);
        });
        return out;
    }
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(nodes_[obj].count);
    members(obj, [&](uint32_t k, uint32_t v) {
        auto [it, fresh] = at.try_emplace(text(k), out.size());
        if (fresh) {
            out.emplace_back(k, v);
        } else {
            out[it->second].second = v;
        }
    });
    return out;
}

// ================================================================== numbers

double literal_to_double(std::string_view lit) {
    double v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: an infinity when the number is large, a zero when it is tiny.
    bool neg = !lit.empty() && lit[0] == '-';
    size_t i = neg ? 1 : 0;
    long long position = 0;  // power of ten of the first non-zero digit, before the exponent
    bool seen = false, in_fraction = false;
    long long int_digits = 0, frac_zeros = 0;
    for (; i < lit.size(); ++i) {
        char c = lit[i];
        if (c == '.') {
            in_fraction = true;
        } else if (c == 'e' || c == 'E') {
            break;
        } else if (!in_fraction) {
            if (seen || c != '0') {
                seen = true;
                ++int_digits;
            }
        } else if (!seen) {
            if (c == '0') {
                ++frac_zeros;
            } else {
                seen = true;
            }
        }
    }
    position = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exponent = 0;
    if (i < lit.size()) {
        ++i;
        bool eneg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
        for (; i < lit.size(); ++i) {
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (lit[i] - '0');
        }
        if (eneg) exponent = -exponent;
    }
    double out = position + exponent > 0 ? HUGE_VAL : 0.0;
    return neg ? -out : out;
}

bool Doc::truthy(uint32_t i) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
        case Kind::Null:
        case Kind::False:
            return false;
        case Kind::True:
            return true;
        case Kind::Int: {
            std::string_view t = text(i);
            return !(t == "0" || t == "-0");
        }
        case Kind::Float:
            return n.special != kFinite || literal_to_double(text(i)) != 0.0;
        case Kind::String:
            return n.len > 0;
        case Kind::Array:
        case Kind::Object:
            return n.count > 0;
    }
    return false;
}

bool Doc::as_double(uint32_t i, double& out) const {
    const Node& n = nodes_[i];
    if (n.kind == Kind::Float) {
        if (n.special == kNaN) {
            out = std::nan("");
        } else if (n.special == kInf) {
            out = HUGE_VAL;
        } else if (n.special == kNegInf) {
            out = -HUGE_VAL;
        } else {
            out = literal_to_double(text(i));
        }
        return true;
    }
    if (n.kind == Kind::Int) {
        out = literal_to_double(text(i));
        return std::isfinite(out);  // float(int) overflows past the largest double
    }
    return false;
}

// ================================================================== texts

namespace {

// repr() of a str, as the host writes it.
void append_str_repr(std::string& out, std::string_view s) {
    bool single = s.find('\'') != std::string_view::npos;
    bool dbl = s.find('"') != std::string_view::npos;
    char quote = single && !dbl ? '"' : '\'';
    out.push_back(quote);
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::next_cp(s, i);
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c))) {
            text::append_cp(out, c);
        } else {
            if (c <= 0xFF) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            } else if (c <= 0xFFFF) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            } else {
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            }
            out += buf;
        }
    }
    out.push_back(quote);
}

void append_int_text(std::string& out, std::string_view literal) {
    out += literal == "-0" ? std::string_view("0") : literal;
}

}  // namespace

std::string_view cut(std::string_view s, size_t n) { return s.substr(0, text::byte_offset(s, n)); }

std::string text_form(const Doc& doc, uint32_t i, size_t max_cps) {
    std::string out;
    switch (doc.kind(i)) {
        case Kind::String:
            out = doc.text(i);
            break;
        case Kind::Null:
            out = "None";
            break;
        case Kind::True:
            out = "True";
            break;
        case Kind::False:
            out = "False";
            break;
        case Kind::Int:
            append_int_text(out, doc.text(i));
            break;
        case Kind::Float: {
            double v = 0;
            doc.as_double(i, v);
            num::append_float_repr(out, v);
            break;
        }
        case Kind::Array:
        case Kind::Object: {
            // repr of nested lists and dicts, with an explicit stack.
            struct Frame {
                bool object;
                std::vector<std::pair<uint32_t, uint32_t>> items;  // (key, value) or (0, element)
                size_t next = 0;
            };
            std::vector<Frame> stack;
            auto open = [&](uint32_t node) {
                Frame f;
                f.object = doc.kind(node) == Kind::Object;
                if (f.object) {
                    f.items = doc.dict_members(node);
                } else {
                    doc.elements(node, [&](uint32_t e) { f.items.emplace_back(0, e); });
                }
                out.push_back(f.object ? '{' : '[');
                stack.push_back(std::move(f));
            };
            auto scalar = [&](uint32_t v) {
                switch (doc.kind(v)) {
                    case Kind::String: append_str_repr(out, doc.text(v)); break;
                    case Kind::Null: out += "None"; break;
                    case Kind::True: out += "True"; break;
                    case Kind::False: out += "False"; break;
                    case Kind::Int: append_int_text(out, doc.text(v)); break;
                    case Kind::Float: {
                        double d = 0;
                        doc.as_double(v, d);
                        num::append_float_repr(out, d);
                        break;
                    }
                    default: break;
                }
            };
            open(i);
            while (!stack.empty()) {
                if (max_cps && out.size() >= 4 * max_cps + 4) break;  // enough is written
                Frame& f = stack.back();
                if (f.next == f.items.size()) {
                    out.push_back(f.object ? '}' : ']');
                    stack.pop_back();
                    continue;
                }
                auto [k, v] = f.items[f.next++];
                if (f.next > 1) out += ", ";
                if (f.object) {
                    append_str_repr(out, doc.text(k));
                    out += ": ";
                }
                Kind kind = doc.kind(v);
                if (kind == Kind::Array || kind == Kind::Object) {
                    open(v);  // invalidates f
                } else {
                    scalar(v);
                }
            }
            break;
        }
    }
    if (max_cps) out.resize(cut(out, max_cps).size());
    return out;
}

// ================================================================== integers

py::object BigInt::to_python() const {
    py::object v;
    switch (form) {
        case Small: v = steal_checked(PyLong_FromLongLong(small)); break;
        case Digits: v = steal_checked(PyLong_FromString(digits.c_str(), nullptr, 10)); break;
        case Text: v = builtin("int")(from_utf8(digits)); break;
        case Double: v = steal_checked(PyLong_FromDouble(real)); break;
    }
    if (floordiv3) {
        py::object three = steal_checked(PyLong_FromLong(3));
        v = steal_checked(PyNumber_FloorDivide(v.ptr(), three.ptr()));
    }
    return v;
}

namespace {

int64_t floordiv3(int64_t v) {
    int64_t q = v / 3;
    if (v % 3 != 0 && v < 0) --q;
    return q;
}

const char* type_name(Kind k) {
    switch (k) {
        case Kind::Null: return "NoneType";
        case Kind::False: case Kind::True: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return "str";
        case Kind::Array: return "list";
        case Kind::Object: return "dict";
    }
    return "object";
}

}  // namespace

bool to_int(const Doc& doc, uint32_t i, size_t int_max_digits, BigInt& out, IntError& error) {
    out = BigInt();
    switch (doc.kind(i)) {
        case Kind::True:
            out.small = 1;
            return true;
        case Kind::False:
            out.small = 0;
            return true;
        case Kind::Int: {
            std::string_view lit = doc.text(i);
            auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out.small);
            if (r.ec != std::errc()) {
                out.form = BigInt::Digits;
                out.digits = std::string(lit);
            }
            return true;
        }
        case Kind::Float: {
            double d = 0;
            doc.as_double(i, d);
            if (std::isnan(d)) {
                error.type = PyExc_ValueError;
                error.message = "cannot convert float NaN to integer";
                return false;
            }
            if (std::isinf(d)) {
                error.type = PyExc_OverflowError;
                error.message = "cannot convert float infinity to integer";
                return false;
            }
            double t = std::trunc(d);
            if (std::fabs(t) < 9.2e18) {
                out.small = static_cast<int64_t>(t);
            } else {
                out.form = BigInt::Double;
                out.real = t;
            }
            return true;
        }
        case Kind::String: {
            // int(text): the core reads it; a value at or past 64 bits is left
            // to the host, whose integers have no bound.
            std::string_view t = doc.text(i);
            auto v = num::parse_int(t, num::Overflow::saturate);
            if (!v) {
                error.type = PyExc_ValueError;
                error.from_text = true;
                error.text = std::string(t);
                return false;
            }
            if (*v == LLONG_MAX || *v == LLONG_MIN) {
                out.form = BigInt::Text;
                out.digits = std::string(t);
            } else {
                out.small = *v;
            }
            return true;
        }
        default:
            error.type = PyExc_TypeError;
            error.message = std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            type_name(doc.kind(i)) + "'";
            return false;
    }
}

void IntSum::add(const BigInt& v) {
    if (v.form != BigInt::Small) {
        big.push_back(v);
        return;
    }
    int64_t x = v.floordiv3 ? floordiv3(v.small) : v.small;
    if ((x > 0 && small > INT64_MAX - x) || (x < 0 && small < INT64_MIN - x)) {
        BigInt kept;
        kept.small = small;
        big.push_back(kept);
        small = 0;
    }
    small += x;
}

py::object IntSum::to_python() const {
    py::object total = steal_checked(PyLong_FromLongLong(small));
    for (const auto& b : big) total = steal_checked(PyNumber_Add(total.ptr(), b.to_python().ptr()));
    return total;
}

// ================================================================== files

NativePath NativePath::from(py::handle path_like) {
    NativePath out;
#ifdef _WIN32
    py::object text = module_attr("os", "fsdecode")(path_like);
    Py_ssize_t size = 0;
    wchar_t* w = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!w) throw_py();
    out.path.assign(w, static_cast<size_t>(size));
    PyMem_Free(w);
#else
    py::bytes raw = module_attr("os", "fsencode")(path_like);
    out.path = std::string(raw);
    if (out.path.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, "embedded null byte");
    }
#endif
    return out;
}

namespace {

constexpr size_t kBlock = 1 << 20;

int open_regular(const NativePath& p, LineReader::Opened& opened, int& err) {
#ifdef _WIN32
    int fd = _wopen(p.path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // Non-blocking, so that a FIFO planted under a log name cannot stall the reader.
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        err = errno;
        opened = (err == ENOENT || err == ENOTDIR) ? LineReader::Opened::Missing : LineReader::Opened::Failed;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        opened = LineReader::Opened::Failed;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        opened = LineReader::Opened::Folder;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;  // a device or pipe is no log file
        opened = LineReader::Opened::Failed;
    } else {
        opened = LineReader::Opened::Ok;
        return fd;
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    return -1;
}

// Appends up to `want` bytes; returns bytes read, 0 at the end, -1 on error.
long read_some(int fd, Block& into, size_t want) {
    char* at = into.reserve(want);
    for (;;) {
#ifdef _WIN32
        long got = _read(fd, at, static_cast<unsigned>(want));
#else
        long got = static_cast<long>(::read(fd, at, want));
#endif
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) into.commit(static_cast<size_t>(got));
        return got;
    }
}

void close_fd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

}  // namespace

char* Block::reserve(size_t n) {
    if (cap_ - size_ < n) {
        size_t cap = std::max(cap_ * 2, size_ + n);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (size_) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        cap_ = cap;
    }
    return data_.get() + size_;
}

LineReader::LineReader(const NativePath& path) { fd_ = open_regular(path, opened_, errno_); }

LineReader::~LineReader() {
    if (fd_ >= 0) close_fd(fd_);
}

size_t LineReader::line_end(const char* base, size_t from, size_t to) {
    const void* nl = std::memchr(base + from, '\n', to - from);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : to;
    const void* cr = std::memchr(base + from, '\r', end - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - base) : end;
}

bool LineReader::fill() {
    errno_ = 0;
    if (fd_ < 0) return false;
    long got = read_some(fd_, block_, kBlock);
    if (got > 0) return true;
    if (got < 0) errno_ = errno ? errno : EIO;
    close_fd(fd_);
    fd_ = -1;
    return false;
}

LineReader::Opened read_whole(const NativePath& path, std::string& out, int& error_number) {
    LineReader::Opened opened;
    error_number = 0;
    int fd = open_regular(path, opened, error_number);
    if (fd < 0) return opened;
    Block block;
    for (;;) {
        long got = read_some(fd, block, kBlock);
        if (got == 0) break;
        if (got < 0) {
            error_number = errno ? errno : EIO;
            close_fd(fd);
            return LineReader::Opened::Failed;
        }
    }
    close_fd(fd);
    out.assign(block.view());
    return LineReader::Opened::Ok;
}

}  // namespace velquin::tally
