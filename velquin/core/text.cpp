/*
 * UTF-8 helpers that follow Python's str rules and work on byte offsets into a string_view, so
 * callers cut text without copying it. next_cp and prev_cp decode one code point either way,
 * reading each malformed byte as its own U+FFFD, and most walks here are built on them. Case
 * mapping reads a generated two-level table whose records hold either a delta or a run in
 * kCaseExt; character classes outside ASCII go to the Python Unicode macros. The white-space
 * helpers share space_at, which rules out most bytes by their lead byte before decoding. Other
 * helpers find and escape surrogates encoded as ED A0..BF xx, and pick a Korean particle after a
 * word.
 */
#include "velquin/core/text.hpp"

#include <Python.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velquin::text {

namespace {
// The case table: generated at build time from the host's Unicode database
// (case_table.py), so that case mapping needs neither the GIL nor private API.
#include "case_table.inc"

// Two-level lookup: the high bits of c pick a block through kCaseIndex1, the low kCaseShift bits
// pick the entry within that block in kCaseIndex2, and that entry indexes kCaseRecords. Values
// past U+10FFFF would index past the first table, so they get record 0.
const CaseRecord& case_of(char32_t c) {
    if (c > 0x10FFFF) return kCaseRecords[0];  // U+0000: no mapping, no flags
    constexpr char32_t mask = (1u << kCaseShift) - 1;
    return kCaseRecords[kCaseIndex2[(static_cast<size_t>(kCaseIndex1[c >> kCaseShift]) << kCaseShift) | (c & mask)]];
}

// Appends the mapping of `c`: a delta, or with `ext` a run of kCaseExt.
void append_mapped(std::string& out, char32_t c, bool ext, int32_t v) {
    // Delta case: the record's value is added to the code point, so one code point maps to exactly
    // one.
    if (!ext) {
        append_cp(out, static_cast<char32_t>(static_cast<int32_t>(c) + v));
        return;
    }
    // Extension case: kCaseExt[v] holds a count and the code points follow it, so a full mapping
    // can yield several code points.
    for (char32_t k = 1; k <= kCaseExt[v]; ++k) append_cp(out, kCaseExt[v + k]);
}
}  // namespace

char32_t next_cp(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char c = p[i];
    // ASCII is one byte, decoded as is.
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the length, its payload bits, and the smallest value that length may
    // encode; min is used to reject overlong forms.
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
    // A sequence cut off by the end of the text gives one U+FFFD and advances a single byte, so
    // the next byte is decoded afresh.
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
        // Example: C3 A9 starts with cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9. The bytes C0 80
        // build cp 0, which is below min 0x80, so they give U+FFFD.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// Requires i > 0. Surrogates ED A0..BF xx are not rejected here and decode to U+D800..U+DFFF.
char32_t prev_cp(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t end = i;
    size_t lead = end - 1;
    if (p[lead] < 0x80) {
        i = lead;
        return p[lead];
    }
    // Steps back over at most three continuation bytes, since a code point spans at most four
    // bytes.
    const size_t stop = end >= 4 ? end - 4 : 0;
    while (lead > stop && (p[lead] & 0xC0) == 0x80) --lead;
    size_t j = lead;
    char32_t cp = next_cp(s, j);
    // The lead found is accepted only if decoding forward from it ends exactly at `end`. Otherwise
    // the last byte alone becomes U+FFFD, mirroring next_cp's one-byte step.
    if (j == end) {
        i = lead;
        return cp;
    }
    i = end - 1;
    return 0xFFFD;
}

// Each step moves one code point. Both functions stop early at either end of the text, so a large
// n is harmless.
size_t forward_cps(std::string_view s, size_t at, size_t n) {
    at = std::min(at, s.size());
    for (; n > 0 && at < s.size(); --n) next_cp(s, at);
    return at;
}

size_t back_cps(std::string_view s, size_t at, size_t n) {
    at = std::min(at, s.size());
    for (; n > 0 && at > 0; --n) prev_cp(s, at);
    return at;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Never more code points than bytes, so the reserve is always enough.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t at = i;
        char32_t c = next_cp(bytes, i);
        // next_cp reads a malformed byte as U+FFFD; a real U+FFFD takes three bytes.
        if ((c == 0xFFFD && i - at != 3) || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

bool has_surrogates(std::string_view s) {
    // ED followed by A0 or above: ED is never a continuation byte, and after it
    // A0..BF starts U+D800..U+DFFF (anything above is malformed; the host's own
    // reading serves for that too).
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i ed = _mm_set1_epi8(static_cast<char>(0xED));
    const __m128i a0 = _mm_set1_epi8(static_cast<char>(0xA0));
    // One lane holds 0xFF where byte at is ED and byte at+1 is at least A0. max(b, A0) == b holds
    // exactly when b >= A0, as an unsigned test.
    auto hits = [&](size_t at) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(a, ed), _mm_cmpeq_epi8(_mm_max_epu8(b, a0), b));
    };
    // Each step reads bytes [i, i + 64]: all within the text.
    for (; i + 64 < n; i += 64) {
        // Four 16-byte windows are tested per step, and movemask is nonzero if any lane matched.
        __m128i any = _mm_or_si128(_mm_or_si128(hits(i), hits(i + 16)), _mm_or_si128(hits(i + 32), hits(i + 48)));
        if (_mm_movemask_epi8(any)) return true;
    }
    for (; i + 16 < n; i += 16)
        if (_mm_movemask_epi8(hits(i))) return true;
#endif
    // The scalar tail checks the pairs left over, and is the whole scan without SSE2.
    for (; i + 1 < n; ++i)
        if (p[i] == 0xED && p[i + 1] >= 0xA0) return true;
    return false;
}

// Assumes cp is at most 0x10FFFF. Example: U+20AC gives E2 82 AC, from 2, then (0x20AC >> 6) &
// 0x3F = 0x02, then 0x2C.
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
    // Malformed bytes become U+FFFD here, not an error as in decode_utf8.
    for (size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_cp(out, c);
    return out;
}

// Counts bytes that are not continuation bytes (10xxxxxx), which equals the code-point count for
// well-formed text without decoding it.
size_t cp_len(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

size_t byte_offset(std::string_view s, size_t cp_index) {
    size_t i = 0;
    // A cp_index past the end stops at s.size().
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

// Example: "héllo" with start = -3 and stop = 100 gives len 5, then start 2 and stop 5. b0 = 3,
// because é takes two bytes, and b1 = 3 + 3, so the result is "llo".
std::string slice(std::string_view s, long start, long stop) {
    long len = static_cast<long>(cp_len(s));
    if (start < 0) start = std::max(0L, start + len);
    if (stop < 0) stop = std::max(0L, stop + len);
    start = std::min(start, len);
    stop = std::min(stop, len);
    if (stop <= start) return {};
    size_t b0 = byte_offset(s, static_cast<size_t>(start));
    // The second offset is counted from b0, so the text before the cut is walked only once.
    size_t b1 = b0 + byte_offset(s.substr(b0), static_cast<size_t>(stop - start));
    return std::string(s.substr(b0, b1 - b0));
}

std::string head(std::string_view s, size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

bool is_space(char32_t c) {
    // ASCII white space as Python counts it: tab through carriage return, 0x1C..0x1F, and space.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    // Tests eight bytes per step against the high bit of each byte. memcpy avoids an unaligned
    // load.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

namespace {
// space_len, inlined into the hot loops here.
inline size_t space_at(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) ? 1 : 0;
    // Non-ASCII white space starts with C2, E1, E2 or E3.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    size_t j = i;
    return is_space(next_cp(s, j)) ? j - i : 0;
}

inline size_t skip_space_to(std::string_view s, size_t pos, size_t limit) {
    size_t w;
    while (pos < limit && (w = space_at(s, pos))) pos += w;
    // A multi-byte space can reach past `limit`, so the result is clamped back to it.
    return std::min(pos, limit);
}
}  // namespace

size_t space_len(std::string_view s, size_t i) { return space_at(s, i); }

size_t skip_space(std::string_view s, size_t pos, size_t limit) {
    return skip_space_to(s, pos, std::min(limit, s.size()));
}

size_t skip_space_back(std::string_view s, size_t end, size_t floor) {
    end = std::min(end, s.size());
    while (end > floor) {
        // Read off the last bytes: no white space ends here unless they are
        // ASCII white space, or a continuation byte two places after C2 or
        // three after E1, E2 or E3 (the lead bytes of all the others).
        auto back = [&](size_t k) { return static_cast<unsigned char>(s[end - k]); };
        // Cheap test on the trailing bytes before any decoding; most text ends in a non-space and
        // stops here.
        if (back(1) < 0x80 ? !is_space(back(1))
                           : !((end >= 2 && back(2) == 0xC2) || (end >= 3 && back(3) >= 0xE1 && back(3) <= 0xE3)))
            break;
        size_t start = end;
        // `start < floor` stops a code point that begins before `floor` from being counted, so the
        // result never falls below `floor`.
        if (!is_space(prev_cp(s, start)) || start < floor) break;
        end = start;
    }
    return end;
}

int decimal_value(char32_t c) {
    if (c < 0x80) return is_ascii_digit(c) ? static_cast<int>(c - '0') : -1;
    // Py_UNICODE_TODECIMAL gives -1 for a code point that is not a decimal digit.
    return Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c));
}

bool is_digit(char32_t c) { return c < 0x80 ? is_ascii_digit(c) : Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)); }
bool is_decimal(char32_t c) { return c < 0x80 ? is_ascii_digit(c) : Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
bool is_alpha(char32_t c) { return c < 0x80 ? is_ascii_alpha(c) : Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)); }
bool is_numeric(char32_t c) { return c < 0x80 ? is_ascii_digit(c) : Py_UNICODE_ISNUMERIC(static_cast<Py_UCS4>(c)); }
// Matches str.isalnum, which accepts a character that passes any one of the four classes.
bool is_alnum(char32_t c) { return is_alpha(c) || is_decimal(c) || is_digit(c) || is_numeric(c); }

template <class Pred>
static bool all_of(std::string_view s, Pred pred) {
    // Empty text is false, as with str.isdigit and the like.
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();)
        if (!pred(next_cp(s, i))) return false;
    return true;
}

bool all_digit(std::string_view s) { return all_of(s, is_digit); }
bool all_decimal(std::string_view s) { return all_of(s, is_decimal); }
bool all_alnum(std::string_view s) { return all_of(s, is_alnum); }
bool all_space(std::string_view s) { return all_of(s, is_space); }

std::string_view lstrip(std::string_view s) { return s.substr(skip_space_to(s, 0, s.size())); }

std::string_view rstrip(std::string_view s) { return s.substr(0, skip_space_back(s, s.size())); }

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

// chars is decoded once; each code point of s is then a linear search in that set.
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
        size_t start = end;
        // `start < i` keeps the back walk from crossing the front cut, for example when all of s
        // is stripped.
        if (!in(prev_cp(s, start)) || start < i) break;
        end = start;
    }
    return s.substr(i, end - i);
}

namespace {
// Calls piece(begin, end) for each run of non-white-space, in order.
template <class Piece>
inline void for_each_word(std::string_view s, Piece&& piece) {
    size_t i = 0, n = s.size();
    while (i < n) {
        i = skip_space_to(s, i, n);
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

std::string lower(std::string_view s) {
    // ASCII text has no special cases, so lowering is a byte-wise copy.
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) c = ascii_lower(c);
        return out;
    }
    std::string out;
    out.reserve(s.size());
    // Whether the last code point that is not case-ignorable is cased: the
    // look-behind of the final-sigma rule.
    bool after_cased = false;
    for (size_t i = 0; i < s.size();) {
        char32_t c = next_cp(s, i);
        const CaseRecord& r = case_of(c);
        // U+03A3 capital sigma becomes U+03C2 or U+03C3 depending on its neighbours.
        if (c == 0x3A3) {
            // Final (U+03C2) after a cased letter when no cased letter follows,
            // case-ignorable code points skipped on both sides.
            bool final_sigma = after_cased;
            // Example: "ΟΔΟΣ" gives ς, because a cased letter precedes and nothing follows. "ΣΑ"
            // gives σ, because nothing cased precedes.
            for (size_t j = i; final_sigma && j < s.size();) {
                const CaseRecord& next = case_of(next_cp(s, j));
                // next_cp has already advanced j, so `continue` moves on to the following code
                // point.
                if (next.flags & kCaseIgnorable) continue;
                final_sigma = !(next.flags & kCased);
                break;
            }
            append_cp(out, final_sigma ? 0x3C2 : 0x3C3);
        } else {
            append_mapped(out, c, r.flags & kLowerExt, r.lower);
        }
        // Case-ignorable code points leave the look-behind unchanged, so "Α'Σ" still sees Α.
        if (!(r.flags & kCaseIgnorable)) after_cased = r.flags & kCased;
    }
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    if (is_ascii(s)) {
        out = s;
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t c = next_cp(s, i);
        const CaseRecord& r = case_of(c);
        // upper has no context rule: each code point maps on its own.
        append_mapped(out, c, r.flags & kUpperExt, r.upper);
    }
    return out;
}

bool lower_equals(std::string_view s, std::string_view lowered) {
    // Non-ASCII text may change length when lowered, so it is compared in full.
    if (!is_ascii(s)) return lower(s) == lowered;
    if (s.size() != lowered.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != lowered[i]) return false;
    return true;
}

const char* case_table_version() { return kCaseTableUnicodeVersion; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Replaces non-overlapping matches from left to right. An empty `from` returns s unchanged.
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

bool ends_closed(std::string_view word) {
    size_t i = word.size();
    if (i == 0) return false;
    char32_t last = prev_cp(word, i);
    // A precomposed Hangul syllable is U+AC00 plus a multiple of 28 when it has no final
    // consonant. Example: U+AC00 gives 0, so it is open; U+AC01 gives 1, so it is closed.
    if (last >= 0xAC00 && last <= 0xD7A3) return (last - 0xAC00) % 28 != 0;
    if (last >= '0' && last <= '9') {
        constexpr std::string_view closed_digits = "013678";
        return closed_digits.find(static_cast<char>(last)) != std::string_view::npos;
    }
    if (last >= 'A' && last <= 'Z') last += 'a' - 'A';
    if (last == 'l' || last == 'm' || last == 'n') return true;
    // A final g closes the word only as part of "ng".
    if (last == 'g' && i > 0) {
        char32_t before = prev_cp(word, i);
        return before == 'n' || before == 'N';
    }
    return false;
}

std::string with_particle(std::string_view word, std::string_view closed, std::string_view open) {
    std::string out(word);
    out += ends_closed(word) ? closed : open;
    return out;
}

std::string escape_surrogates(std::string_view utf8, bool in_json) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t done = 0;
    for (size_t i = 0; i + 2 < utf8.size(); ++i) {
        auto b0 = static_cast<unsigned char>(utf8[i]);
        auto b1 = static_cast<unsigned char>(utf8[i + 1]);
        auto b2 = static_cast<unsigned char>(utf8[i + 2]);
        // U+D800..U+DFFF: 0xED, then 0xA0..0xBF, then a continuation byte.
        if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
        // Rebuilds the code point from the two low payloads. Example: ED B2 80 gives 0xD000 |
        // 0xC80 | 0 = 0xDC80, written as "\x80".
        unsigned cp = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        out.append(utf8, done, i - done);
        out += in_json ? "\\\\" : "\\";
        // U+DC80..U+DCFF keep only their low byte; any other surrogate is written as four hex
        // digits.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += 'x';
            out += kHex[(cp >> 4) & 0xF];
            out += kHex[cp & 0xF];
        } else {
            out += 'u';
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
        // Skips the two bytes just consumed. done marks the first byte not yet copied.
        i += 2;
        done = i + 1;
    }
    // No surrogate was found, so the text is returned as it came.
    if (done == 0) return std::string(utf8);
    out.append(utf8, done, std::string_view::npos);
    return out;
}

}  // namespace velquin::text
