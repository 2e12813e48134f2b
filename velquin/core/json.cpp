// JSON text read as the host's json.loads reads it. See json.hpp.
#include "velquin/core/json.hpp"

#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::json {

// ================================================================== UTF-8

Utf8Fault check_utf8(std::string_view s, bool final, size_t* tail) {
    // On return with no fault, every byte before the reported tail (or the whole input) is
    // well-formed UTF-8; with a fault, start is the byte that begins the bad character.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    // The tail is cleared first, so a caller reads 0 whenever no cut-off character is reported,
    // including when a fault is returned.
    if (tail) *tail = 0;
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // A set high bit anywhere in the word stops the fast path. The byte-by-byte code below
            // then takes the word, and the fast path resumes at the next ASCII byte.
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
        // These bounds apply only to the first continuation byte. Any later continuation byte must
        // be 80..BF (see the check in the inner loop).
        unsigned char lo = 0x80, hi = 0xBF;
        // Bytes 80..BF are stray continuation bytes, and C0 and C1 could only begin overlong
        // two-byte forms.
        if (c < 0xC2) {
            return {i, i + 1, "invalid start byte"};
        } else if (c < 0xE0) {
            len = 2;
        } else if (c < 0xF0) {
            len = 3;
            // E0 followed by a byte below A0 would be an overlong form of a code point below
            // U+0800.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c < 0xF5) {
            len = 4;
            // F0 followed by a byte below 90 would be an overlong form of a code point below
            // U+10000.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return {i, i + 1, "invalid start byte"};
        }
        for (size_t k = 1; k < len; ++k) {
            // The continuation bytes present before the cut have already been checked. For
            // example, "ab\xE2\x82" with final false gives tail 2 and no fault, and the caller
            // carries those two bytes to the next call.
            if (i + k >= n) {
                if (final) return {i, n, "unexpected end of data"};
                if (tail) *tail = n - i;
                return {};
            }
            unsigned char cc = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            // The fault range stops before the offending byte. For "\xC3A" it is [0, 1), leaving
            // 'A' as the start of the next character.
            if (cc < l || cc > h) return {i, i + k, "invalid continuation byte"};
        }
        i += len;
    }
    return {};
}

// The exception holds the whole input plus the fault's byte range and reason.
[[noreturn]] void raise_decode_error(std::string_view bytes, const Utf8Fault& fault) {
    PyObject* exc = PyUnicodeDecodeError_Create("utf-8", bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                static_cast<Py_ssize_t>(fault.start),
                                                static_cast<Py_ssize_t>(fault.end), fault.reason);
    if (!exc) throw_py();
    // The exception becomes the current error, with its own reference, before ours is dropped.
    // error_already_set then carries it.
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
    // The caller must ensure four bytes exist at p. For example, "00e9" gives 0xE9.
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

// p enters on the opening quote and leaves just past the closing one. Text without escapes is
// never copied: the node points into src_.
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
        // The first backslash ends the copy-free path. The text before it is copied into the arena
        // and decoding continues there.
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
        // A backslash in the last byte of the text cannot finish an escape.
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
                // The escape needs the backslash, the 'u' and four hex digits.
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
    // The text ended without a closing quote.
    return false;
}

// p enters on the '-' or first digit (the caller guarantees p < n) and leaves just past the
// literal. Anything left over, such as the "12" of "012", is refused later by parse.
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
    // The dot counts only when a digit follows it. "1." stops before the dot, which parse then
    // refuses.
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
            // An 'e' without digits is left unread. "1e" yields Int "1" followed by a stray 'e'.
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
    // All state is reset, so one Doc can be parsed again. Node offsets refer to this text.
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
        // The key's slot is taken before string() runs, so the key sits right after the previous
        // node. A key has no descendants, so its end is k + 1.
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
        // Every value gets its slot before its contents are read, so a container always precedes
        // what it holds.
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
                // An empty container is closed at once. closed_empty keeps the default node below
                // from overwriting its kind.
                if (p < n && s[p] == (c == '{' ? '}' : ']')) {
                    ++p;
                    nodes_[idx].end = idx + 1;
                    stack_.pop_back();
                    closed_empty = true;
                    break;
                }
                // An object's first member name is read here, and continue then reads its value.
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
                // "-Infinity" is tried first. Any other '-' goes to number(), which refuses input
                // such as "-I".
                if (literal("-Infinity", 9)) {
                    node.kind = Kind::Float;
                    node.special = kNegInf;
                    break;
                }
                if (!number(p, node, int_max_digits)) return false;
                break;
            default:
                // Any other start is refused, e.g. "+1", ".5" or a stray bracket.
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
            // At top level only trailing white space may remain.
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
            // Nothing after this container has been parsed yet, so the node count is one past its
            // last descendant.
            top.end = static_cast<uint32_t>(nodes_.size());
            stack_.pop_back();
        }
    }
}

int64_t Doc::find(uint32_t obj, std::string_view key) const {
    int64_t found = -1;
    // Every member is scanned, not just up to the first match, so a repeated name yields its last
    // value.
    members(obj, [&](uint32_t k, uint32_t v) {
        if (text(k) == key) found = v;
    });
    return found;
}

std::vector<std::pair<uint32_t, uint32_t>> Doc::dict_members(uint32_t obj) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(nodes_[obj].count);
    // Up to 16 members, a linear search is used. Larger objects map each name's text to its place
    // in out. For example, {"a":1,"b":2,"a":3} gives [(first a, 3), (b, 2)].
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
    // When from_chars reports the value out of range, only the sign and the magnitude's order of
    // ten are worked out below.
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
    // "123.4e400" gives position 2, and with exponent 400 the result is an infinity.
    // "0.00012e-400" skips leading zeros and has 3 zeros after the dot, giving position -4, so the
    // result is zero.
    position = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exponent = 0;
    if (i < lit.size()) {
        ++i;
        bool eneg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
        for (; i < lit.size(); ++i) {
            // Digits past this size are dropped, so the exponent cannot overflow; its sign alone
            // decides the outcome here.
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
            // number() allows no leading zeros, so these are the only zero integer literals.
            return !(t == "0" || t == "-0");
        }
        case Kind::Float:
            // NaN and the infinities are true. "0.0e5" and "-0.0" become 0.0 and are false.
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
        // A literal such as a 1 followed by 400 zeros becomes an infinity and is refused, as
        // float() refuses that int.
        return std::isfinite(out);  // float(int) overflows past the largest double
    }
    return false;
}

// ================================================================== Python values

py::object text_value(std::string_view decoded) {
    // "surrogatepass" turns the three-byte surrogate forms kept by the parser back into lone
    // surrogate code points.
    return steal_checked(PyUnicode_DecodeUTF8(decoded.data(), static_cast<Py_ssize_t>(decoded.size()), "surrogatepass"));
}

namespace {
// Integer literals of at most this many characters (sign included) fit in 64 bits.
constexpr size_t kSmallIntChars = 18;
}  // namespace

py::object number_value(const Doc& doc, uint32_t i) {
    const Node& node = doc.at(i);
    // The special floats have no literal, so they are handled before the text is read.
    if (node.special == kNaN) return steal_checked(PyFloat_FromDouble(Py_NAN));
    if (node.special == kInf) return steal_checked(PyFloat_FromDouble(Py_HUGE_VAL));
    if (node.special == kNegInf) return steal_checked(PyFloat_FromDouble(-Py_HUGE_VAL));
    std::string_view lit = doc.text(i);
    if (node.kind == Kind::Int && lit.size() <= kSmallIntChars) {
        bool neg = lit.front() == '-';
        long long v = 0;
        // At most 18 digits, i.e. 999,999,999,999,999,999 or less, so the sum stays below 2^63 and
        // cannot overflow.
        for (size_t k = neg ? 1 : 0; k < lit.size(); ++k) v = v * 10 + (lit[k] - '0');
        return steal_checked(PyLong_FromLongLong(neg ? -v : v));
    }
    std::string buf(lit);
    if (node.kind == Kind::Int) return steal_checked(PyLong_FromString(buf.c_str(), nullptr, 10));
    // As float() reads it: a value too large for a double is an infinity.
    double v = PyOS_string_to_double(buf.c_str(), nullptr, nullptr);
    // -1.0 is also a valid result, so only a set error means failure.
    if (v == -1.0 && PyErr_Occurred()) throw_py();
    return steal_checked(PyFloat_FromDouble(v));
}

}  // namespace velquin::json
