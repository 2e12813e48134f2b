#include "velquin/core/text.hpp"

#include <Python.h>

#include "velquin/core/py.hpp"

namespace velquin::text {

char32_t next_cp(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char c = p[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > n) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char cc = p[i + k];
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void append_cp(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_cp(out, c);
    return out;
}

size_t cp_len(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

size_t byte_offset(std::string_view s, size_t cp_index) {
    size_t i = 0;
    for (size_t k = 0; k < cp_index && i < s.size(); ++k) next_cp(s, i);
    return i;
}

size_t cp_index(std::string_view s, size_t byte) {
    size_t n = 0;
    for (size_t i = 0; i < byte && i < s.size();) {
        next_cp(s, i);
        ++n;
    }
    return n;
}

std::string slice(std::string_view s, long start, long stop) {
    long len = static_cast<long>(cp_len(s));
    if (start < 0) start = std::max(0L, start + len);
    if (stop < 0) stop = std::max(0L, stop + len);
    start = std::min(start, len);
    stop = std::min(stop, len);
    if (stop <= start) return {};
    size_t b0 = byte_offset(s, static_cast<size_t>(start));
    size_t b1 = b0 + byte_offset(s.substr(b0), static_cast<size_t>(stop - start));
    return std::string(s.substr(b0, b1 - b0));
}

std::string head(std::string_view s, size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_digit(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)); }
bool is_decimal(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
bool is_alpha(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c));
}
bool is_numeric(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : Py_UNICODE_ISNUMERIC(static_cast<Py_UCS4>(c)); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_decimal(c) || is_digit(c) || is_numeric(c); }

template <class Pred>
static bool all_of(std::string_view s, Pred pred) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();)
        if (!pred(next_cp(s, i))) return false;
    return true;
}

bool all_digit(std::string_view s) { return all_of(s, is_digit); }
bool all_decimal(std::string_view s) { return all_of(s, is_decimal); }
bool all_alnum(std::string_view s) { return all_of(s, is_alnum); }
bool all_space(std::string_view s) { return all_of(s, is_space); }

std::string_view lstrip(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        if (!is_space(next_cp(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// Start of the code point that ends just before byte `end`.
static size_t prev_start(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

std::string_view rstrip(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = prev_start(s, end);
        size_t j = start;
        char32_t c = next_cp(s, j);
        if (j != end || !is_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view strip_chars(std::string_view s, std::string_view chars) {
    std::u32string set = to_u32(chars);
    auto in = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        if (!in(next_cp(s, j))) break;
        i = j;
    }
    size_t end = s.size();
    while (end > i) {
        size_t start = prev_start(s, end);
        size_t j = start;
        char32_t c = next_cp(s, j);
        if (j != end || !in(c)) break;
        end = start;
    }
    return s.substr(i, end - i);
}

namespace {
// Length in bytes of the white-space code point at i, or 0.
inline size_t space_at(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) ? 1 : 0;
    // Non-ASCII white space starts with C2, E1, E2 or E3.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    size_t j = i;
    return is_space(next_cp(s, j)) ? j - i : 0;
}

// Calls piece(begin, end) for each run of non-white-space, in order.
template <class Piece>
inline void for_each_word(std::string_view s, Piece&& piece) {
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t w;
        while (i < n && (w = space_at(s, i))) i += w;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !space_at(s, i)) ++i;
        piece(start, i);
    }
}
}  // namespace

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    for_each_word(s, [&](size_t a, size_t b) { out.push_back(s.substr(a, b - a)); });
    return out;
}

std::string collapse_ws(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_word(s, [&](size_t a, size_t b) {
        if (!out.empty()) out.push_back(' ');
        out.append(s.data() + a, b - a);
    });
    return out;
}

static bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

static std::string host_method(std::string_view s, const char* method) {
    py::gil_scoped_acquire gil;
    py::str obj = from_utf8(s);
    return to_utf8(obj.attr(method)());
}

std::string lower(std::string_view s) {
    if (!is_ascii(s)) return host_method(s, "lower");
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string upper(std::string_view s) {
    if (!is_ascii(s)) return host_method(s, "upper");
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.append(sep);
        out.append(parts[k]);
    }
    return out;
}

}  // namespace velquin::text
