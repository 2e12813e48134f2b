#include "velquin/core/xml_repair.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace velquin::xml {
namespace {

#include "cp949_table.inc"

using u8 = unsigned char;

constexpr bool is_ascii_letter(u8 c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(u8 c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(u8 c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr bool is_blank(u8 c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }
// XML name characters, with every byte past ASCII taken as one: exact for the
// ASCII part, and all that the rules below need of the rest.
constexpr bool is_name_start(u8 c) { return is_ascii_letter(c) || c == '_' || c == ':' || c >= 0x80; }
constexpr bool is_name_char(u8 c) { return is_name_start(c) || is_digit(c) || c == '-' || c == '.'; }
// What DART begins its element names with.
constexpr bool is_ascii_name_start(u8 c) { return is_ascii_letter(c) || c == '_'; }

// Each CP949 character as UTF-8: up to three bytes and their count (0: the
// codec refuses the two bytes), indexed by lead byte (from the first) and any
// trail byte. Made once from the generated table.
struct Utf8Of {
    char bytes[3];
    uint8_t len;
};
constexpr unsigned kCp949Leads = 0xFF - kCp949FirstLead;

const Utf8Of* cp949_utf8() {
    static const std::unique_ptr<Utf8Of[]> table = [] {
        std::unique_ptr<Utf8Of[]> t(new Utf8Of[kCp949Leads * 256]());
        for (unsigned lead = 0; lead < kCp949Leads; ++lead) {
            for (unsigned trail = 0; trail < kCp949Trails; ++trail) {
                uint32_t cp = kCp949[lead * kCp949Trails + trail];
                if (cp == 0) continue;
                Utf8Of& u = t[lead * 256 + kCp949FirstTrail + trail];
                if (cp < 0x800) {
                    u = {{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}, 2};
                } else {
                    u = {{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))},
                         3};
                }
            }
        }
        return t;
    }();
    return table.get();
}

// Skips ASCII bytes, eight at a time while they last.
inline const u8* skip_ascii(const u8* p, const u8* e) {
    while (e - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < e && *p < 0x80) ++p;
    return p;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

enum class Family {
    Utf8,       // UTF-8 (libxml2's own names for it)
    KoreanEuc,  // EUC-KR and its extension CP949: '&', '<', ';' never inside a character
    Other,
};

Family family_of(std::string_view name) {
    for (const char* n : {"UTF-8", "UTF8"})
        if (ascii_iequals(name, n)) return Family::Utf8;
    for (const char* n : {"EUC-KR", "EUCKR", "CSEUCKR", "CP949", "UHC", "MS949", "WINDOWS-949", "X-WINDOWS-949",
                          "KS_C_5601-1987", "KS_C_5601", "KSC5601", "KSC_5601"})
        if (ascii_iequals(name, n)) return Family::KoreanEuc;
    return Family::Other;
}

struct Prolog {
    bool bom = false;        // a UTF-8 byte-order mark
    bool not_ascii = false;  // UTF-16, UTF-32 or EBCDIC, as libxml2 detects them from the first bytes
    bool declared = false;   // the XML declaration names an encoding
    std::string_view encoding;
};

bool starts_with_bytes(std::string_view s, std::initializer_list<u8> bytes) {
    if (s.size() < bytes.size()) return false;
    size_t i = 0;
    for (u8 b : bytes)
        if (static_cast<u8>(s[i++]) != b) return false;
    return true;
}

// What libxml2 reads of a document's start: its detection of the first four
// bytes, then an XML declaration right at the start (after a UTF-8 mark).
Prolog read_prolog(std::string_view s) {
    Prolog p;
    for (auto pattern : {std::initializer_list<u8>{0x00, 0x00, 0x00, 0x3C}, {0x3C, 0x00, 0x00, 0x00},
                         {0x00, 0x00, 0x3C, 0x00}, {0x00, 0x3C, 0x00, 0x00}, {0x4C, 0x6F, 0xA7, 0x94},
                         {0x3C, 0x00, 0x3F, 0x00}, {0x00, 0x3C, 0x00, 0x3F}, {0xFE, 0xFF}, {0xFF, 0xFE}}) {
        if (starts_with_bytes(s, pattern)) {
            p.not_ascii = true;
            return p;
        }
    }
    if (starts_with_bytes(s, {0xEF, 0xBB, 0xBF})) {
        p.bom = true;
        s.remove_prefix(3);
    }
    if (s.size() < 6 || s.substr(0, 5) != "<?xml" || !is_blank(static_cast<u8>(s[5]))) return p;
    size_t end = s.find('>');
    std::string_view decl = s.substr(0, end == std::string_view::npos ? s.size() : end);
    for (size_t at = decl.find("encoding"); at != std::string_view::npos; at = decl.find("encoding", at + 1)) {
        if (at == 0 || !is_blank(static_cast<u8>(decl[at - 1]))) continue;
        size_t j = at + 8;
        while (j < decl.size() && is_blank(static_cast<u8>(decl[j]))) ++j;
        if (j >= decl.size() || decl[j] != '=') continue;
        ++j;
        while (j < decl.size() && is_blank(static_cast<u8>(decl[j]))) ++j;
        if (j >= decl.size() || (decl[j] != '"' && decl[j] != '\'')) continue;
        size_t close = decl.find(decl[j], j + 1);
        if (close == std::string_view::npos) continue;
        p.declared = true;
        p.encoding = decl.substr(j + 1, close - j - 1);
        break;
    }
    return p;
}

// One pass over a member: the markup repairs, and in CP949 mode the bytes
// written out as UTF-8. The output is made only once something changes
// (always in CP949 mode).
class Mender {
  public:
    enum class Result { Done, TooLarge, NotCp949 };

    Mender(std::string_view src, bool cp949, Repair& r)
        : src_(src), s_(reinterpret_cast<const u8*>(src.data())), n_(src.size()), cp949_(cp949), r_(r) {}

    // NotCp949 (CP949 mode): a byte pair the codec refuses, or a lone lead
    // byte; the output is then void.
    Result run() {
        if (cp949_) activate();
        size_t i = 0, next_lt = find_byte(0, '<'), next_amp = find_byte(0, '&');
        while (!stopped()) {
            if (next_lt < i) next_lt = find_byte(i, '<');
            if (next_amp < i) next_amp = find_byte(i, '&');
            size_t p = std::min(next_lt, next_amp);
            if (p >= n_) break;
            i = s_[p] == '&' ? ampersand(p) : bracket(p);
        }
        if (active_) flush(n_);
        if (stopped()) {
            r_.buffer.reset();
            w_ = 0;
        }
        r_.size = w_;
        return too_large_ ? Result::TooLarge : not_cp949_ ? Result::NotCp949 : Result::Done;
    }
    bool changed() const { return active_; }

  private:
    std::string_view src_;
    const u8* s_;
    size_t n_;
    bool cp949_;
    Repair& r_;  // holds the output buffer
    bool active_ = false, too_large_ = false, not_cp949_ = false;
    bool stopped() const { return too_large_ || not_cp949_; }
    size_t copied_ = 0;  // source bytes before this are in the output
    size_t w_ = 0;       // bytes written to the output
    size_t cap_ = 0;     // the output's size, all it can ever need
    std::unordered_set<std::string_view> declared_;  // general entities of the internal subset
    bool opaque_ = false;  // entities may be declared where this pass cannot see (external subset, PE reference)
    // End tags whose names begin with neither an ASCII letter nor '_': the
    // position of the last one of each name. Made on first need.
    std::optional<std::unordered_map<std::string_view, size_t>> odd_ends_;

    size_t find_byte(size_t from, u8 c) const {
        if (from >= n_) return n_;
        const void* hit = std::memchr(s_ + from, c, n_ - from);
        return hit ? static_cast<size_t>(static_cast<const u8*>(hit) - s_) : n_;
    }
    // The position right after the next `needle` from `from`; the end when there is none.
    size_t after(size_t from, std::string_view needle) const {
        if (from >= n_) return n_;
        size_t at = src_.find(needle, from);
        return at == std::string_view::npos ? n_ : at + needle.size();
    }
    size_t after_quote(size_t at) const {
        size_t close = find_byte(at + 1, s_[at]);
        return close >= n_ ? n_ : close + 1;
    }
    bool starts(size_t at, std::string_view what) const {
        return at <= n_ && n_ - at >= what.size() && std::memcmp(s_ + at, what.data(), what.size()) == 0;
    }
    size_t skip_name(size_t j) const {
        while (j < n_ && is_name_char(s_[j])) ++j;
        return j;
    }
    size_t skip_blanks(size_t j) const {
        while (j < n_ && is_blank(s_[j])) ++j;
        return j;
    }
    std::string_view view(size_t from, size_t to) const { return src_.substr(from, to - from); }

    // --- Output -----------------------------------------------------------

    // The output is allocated once, at the most it can take: every byte
    // stays one byte, a CP949 character of two bytes becomes three, an
    // escaped '&' five bytes and an escaped '<' four (`&cr;` shrinks). Pages
    // of the allocation are only paid for as they are written. Past 2 GiB
    // libxml2 reads nothing: that is the cap.
    void activate() {
        active_ = true;
        unsigned long long amps = 0, lts = 0;
        for (size_t i = find_byte(0, '&'); i < n_; i = find_byte(i + 1, '&')) ++amps;
        for (size_t i = find_byte(0, '<'); i < n_; i = find_byte(i + 1, '<')) ++lts;
        unsigned long long bound = n_ + (cp949_ ? n_ / 2 + sizeof(Utf8Of) : 0) + 4ull * amps + 3ull * lts;
        cap_ = static_cast<size_t>(std::min<unsigned long long>(bound, static_cast<unsigned long long>(INT_MAX) + 1));
        r_.buffer.reset(new char[cap_ ? cap_ : 1]);
    }
    // Where `extra` more bytes go; null (and the pass over) when they do not fit.
    char* room(size_t extra) {
        if (extra > cap_ - w_) {
            too_large_ = true;
            return nullptr;
        }
        return r_.buffer.get() + w_;
    }
    // Copies the source up to `to`, CP949 written as UTF-8.
    void flush(size_t to) {
        if (!active_) activate();
        if (to <= copied_ || stopped()) return;
        size_t len = to - copied_;
        if (!cp949_) {
            char* w = room(len);
            if (!w) return;
            std::memcpy(w, s_ + copied_, len);
            w_ += len;
        } else {
            // Every character grows by half at most (two bytes to three);
            // each is written as four bytes, the last overwritten after it.
            char* w = room(len + len / 2 + sizeof(Utf8Of));
            if (!w) return;
            char* const w0 = w;
            const Utf8Of* utf8 = cp949_utf8();
            const u8* p = s_ + copied_;
            const u8* const e = s_ + to;
            while (p < e) {
                u8 c = *p;
                if (c < 0x80) {
                    *w++ = static_cast<char>(c);
                    ++p;
                    continue;
                }
                // A segment ends before '&' or '<' or at the end, never inside a
                // character: a lead byte without its trail here has none.
                unsigned lead = c - kCp949FirstLead;
                const Utf8Of* u = (e - p >= 2 && lead < kCp949Leads) ? &utf8[lead * 256 + p[1]] : nullptr;
                if (!u || u->len == 0) {
                    not_cp949_ = true;
                    return;
                }
                std::memcpy(w, u, sizeof(Utf8Of));
                w += u->len;
                p += 2;
            }
            w_ += static_cast<size_t>(w - w0);
        }
        copied_ = to;
    }
    // The `len` source bytes at `at` are written as `with`.
    void replace(size_t at, size_t len, std::string_view with) {
        flush(at);
        if (stopped()) return;
        char* w = room(with.size());
        if (!w) return;
        std::memcpy(w, with.data(), with.size());
        w_ += with.size();
        copied_ = at + len;
    }

    // --- Content ----------------------------------------------------------

    // `&` at p; returns where the content goes on.
    size_t ampersand(size_t p) {
        size_t q = p + 1;
        if (q < n_ && s_[q] == '#') {
            bool hex = q + 1 < n_ && s_[q + 1] == 'x';
            size_t d = q + (hex ? 2 : 1), start = d;
            while (d < n_ && (hex ? is_hex(s_[d]) : is_digit(s_[d]))) ++d;
            if (d > start && d < n_ && s_[d] == ';') return d + 1;
        } else if (q < n_ && is_name_start(s_[q])) {
            size_t e = skip_name(q);
            if (e < n_ && s_[e] == ';') {
                std::string_view name = view(q, e);
                if (name == "cr" && !declared_.count(name)) {
                    replace(p, e + 1 - p, "\n");
                    ++r_.line_breaks;
                    return e + 1;
                }
                bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<u8>(c) < 0x80; });
                if (ascii || opaque_ || declared_.count(name)) return e + 1;
            }
        }
        replace(p, 1, "&amp;");
        ++r_.ampersands;
        return p + 1;
    }

    // `<` at p; returns where the content goes on.
    size_t bracket(size_t p) {
        size_t q = p + 1;
        if (q < n_) {
            u8 c = s_[q];
            // A start or end tag: read on after its '<'. Attribute values of
            // a well-formed member hold no '<' and begin a reference at every
            // '&', so nothing in a tag changes; a malformed one is mended as
            // text (libxml2 ends a value at a '<' itself).
            if (is_ascii_name_start(c) || c == '/') return q;
            if (c == '?') return after(q + 1, "?>");
            if (c == '!') {
                if (starts(q, "!--")) return after(q + 3, "-->");
                if (starts(q, "![CDATA[")) return after(q + 8, "]]>");
                if (starts(q, "!DOCTYPE")) return skip_doctype(q + 8);
                return q + 1;
            }
            if (is_name_start(c)) {  // a name that XML takes and DART does not write
                size_t e = skip_name(q);
                size_t end = 0;
                switch (start_tag_end(e, end)) {
                    case TagEnd::Empty:
                        return end;
                    case TagEnd::Open:
                        if (ends_later(view(q, e), p)) return end;
                        break;
                    case TagEnd::Broken:
                        break;
                }
            }
        }
        replace(p, 1, "&lt;");
        ++r_.brackets;
        return q;
    }

    enum class TagEnd { Broken, Open, Empty };
    // Whether a complete start tag follows its name at `j`: attributes
    // `name = "value"` each after white space, then '>' or '/>'.
    TagEnd start_tag_end(size_t j, size_t& end) const {
        for (;;) {
            size_t b = j;
            j = skip_blanks(j);
            if (j >= n_) return TagEnd::Broken;
            if (s_[j] == '>') {
                end = j + 1;
                return TagEnd::Open;
            }
            if (s_[j] == '/') {
                if (j + 1 < n_ && s_[j + 1] == '>') {
                    end = j + 2;
                    return TagEnd::Empty;
                }
                return TagEnd::Broken;
            }
            if (j == b || !is_name_start(s_[j])) return TagEnd::Broken;
            j = skip_blanks(skip_name(j));
            if (j >= n_ || s_[j] != '=') return TagEnd::Broken;
            j = skip_blanks(j + 1);
            if (j >= n_ || (s_[j] != '"' && s_[j] != '\'')) return TagEnd::Broken;
            u8 quote = s_[j];
            size_t k = j + 1;
            while (k < n_ && s_[k] != quote && s_[k] != '<') ++k;
            if (k >= n_ || s_[k] != quote) return TagEnd::Broken;
            j = k + 1;
        }
    }

    // Whether an end tag of this name (one not beginning with an ASCII letter
    // or '_') stands after position p.
    bool ends_later(std::string_view name, size_t p) {
        if (!odd_ends_) {
            odd_ends_.emplace();
            for (size_t i = find_byte(0, '<'); i < n_; i = find_byte(i, '<')) {
                size_t q = i + 2;
                if (q < n_ && s_[i + 1] == '/' && is_name_start(s_[q]) && !is_ascii_name_start(s_[q])) {
                    size_t e = skip_name(q), k = skip_blanks(e);
                    if (k < n_ && s_[k] == '>') (*odd_ends_)[view(q, e)] = i;
                    i = e;
                } else {
                    ++i;
                }
            }
        }
        auto it = odd_ends_->find(name);
        return it != odd_ends_->end() && it->second > p;
    }

    // --- Document type declaration ----------------------------------------

    size_t skip_doctype(size_t j) {
        while (j < n_) {
            u8 c = s_[j];
            if (c == '"' || c == '\'') {  // a system or public identifier: an external subset
                opaque_ = true;
                j = after_quote(j);
            } else if (c == '[') {
                j = internal_subset(j + 1);
            } else if (c == '>') {
                return j + 1;
            } else {
                ++j;
            }
        }
        return n_;
    }

    size_t internal_subset(size_t j) {
        while (j < n_) {
            u8 c = s_[j];
            if (c == ']') return j + 1;
            if (c == '"' || c == '\'') {
                j = after_quote(j);
            } else if (c == '%') {  // a parameter entity reference: declarations this pass cannot see
                opaque_ = true;
                ++j;
            } else if (c != '<') {
                ++j;
            } else if (starts(j, "<!--")) {
                j = after(j + 4, "-->");
            } else if (starts(j, "<?")) {
                j = after(j + 2, "?>");
            } else if (starts(j, "<!ENTITY")) {
                size_t k = skip_blanks(j + 8);
                if (k > j + 8 && k < n_ && s_[k] != '%' && is_name_start(s_[k])) declared_.insert(view(k, skip_name(k)));
                j = skip_declaration(k);
            } else {
                j = skip_declaration(j + 1);
            }
        }
        return n_;
    }

    size_t skip_declaration(size_t j) const {
        while (j < n_) {
            u8 c = s_[j];
            if (c == '>') return j + 1;
            j = (c == '"' || c == '\'') ? after_quote(j) : j + 1;
        }
        return n_;
    }
};

}  // namespace

namespace {

// For each lead byte of UTF-8 past ASCII: the sequence length (0: no lead
// byte) and the range of the byte after it (what rules out overlong forms,
// surrogates and code points past U+10FFFF), as the host's strict decoder.
struct Lead {
    u8 len, lo, hi;
};
constexpr std::array<Lead, 128> make_leads() {
    std::array<Lead, 128> t{};
    for (unsigned c = 0xC2; c <= 0xDF; ++c) t[c - 0x80] = {2, 0x80, 0xBF};
    for (unsigned c = 0xE0; c <= 0xEF; ++c) t[c - 0x80] = {3, 0x80, 0xBF};
    t[0xE0 - 0x80].lo = 0xA0;
    t[0xED - 0x80].hi = 0x9F;
    for (unsigned c = 0xF0; c <= 0xF4; ++c) t[c - 0x80] = {4, 0x80, 0xBF};
    t[0xF0 - 0x80].lo = 0x90;
    t[0xF4 - 0x80].hi = 0x8F;
    return t;
}
constexpr std::array<Lead, 128> kLeads = make_leads();

}  // namespace

namespace {

bool valid_utf8_scalar(const u8* p, const u8* const e) {
    while (p < e) {
        if (*p < 0x80) {
            p = skip_ascii(p, e);
            continue;
        }
        const Lead& l = kLeads[*p - 0x80];
        if (l.len == 0 || e - p < l.len || p[1] < l.lo || p[1] > l.hi) return false;
        if (l.len >= 3 && (p[2] & 0xC0) != 0x80) return false;
        if (l.len == 4 && (p[3] & 0xC0) != 0x80) return false;
        p += l.len;
    }
    return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELQUIN_UTF8_SSSE3 1

// Sixteen bytes at a time with SSSE3 (byte shuffles as table look-ups), by
// Keiser and Lemire's method ("Validating UTF-8 in less than one instruction
// per byte", 2021): every pair of adjacent bytes is classified by three
// 16-entry tables (the first byte's high and low nibble, the second byte's
// high nibble) whose AND is non-zero exactly for the errors that a pair
// shows (a lead byte not followed by a continuation, a continuation after
// ASCII, overlong forms, surrogates, code points past U+10FFFF); continuation
// runs are then checked against the lead bytes two and three places before.
// Accepts exactly what the scalar reader accepts (the host's strict decoder).
struct Utf8Blocks {
    __m128i prev, prev_incomplete, error;

    __attribute__((target("ssse3"))) void start() {
        prev = prev_incomplete = error = _mm_setzero_si128();
    }

    __attribute__((target("ssse3"))) void add(__m128i in) {
        constexpr int8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                         kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                         kTwoConts = static_cast<int8_t>(1 << 7);
        constexpr int8_t kCarry = kTooShort | kTooLong | kTwoConts;
        constexpr int8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
        if (_mm_movemask_epi8(in) == 0) {  // all ASCII: only a sequence left open before it is wrong
            error = _mm_or_si128(error, prev_incomplete);
        } else {
            const __m128i first_high = _mm_setr_epi8(
                kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0___: ASCII
                kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10__: continuation
                kTooShort | kOverlong2,                                                          // 1100
                kTooShort,                                                                       // 1101
                kTooShort | kOverlong3 | kSurrogate,                                             // 1110
                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // 1111
            const __m128i first_low = _mm_setr_epi8(
                kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,  // ____0000 .. 0011
                kCarry | kTooLarge, kLarge, kLarge, kLarge,                                          // ____0100 .. 0111
                kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);        // ____1000 .. 1111
            const __m128i second_high = _mm_setr_epi8(
                kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0___
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,            // 1000
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                             // 1001
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // 1010
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // 1011
                kTooShort, kTooShort, kTooShort, kTooShort);                                            // 11__
            const __m128i nibble = _mm_set1_epi8(0x0F);
            __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
            __m128i special = _mm_and_si128(
                _mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                              _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
                _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
            // Third and fourth bytes of a sequence: 111_____ two places before, 1111____ three.
            __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(0xE0 - 0x80));
            __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(0xF0 - 0x80));
            __m128i must_continue =
                _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
            error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
        }
        prev = in;
        // The last three bytes opening a sequence that the block does not finish.
        const __m128i incomplete_max =
            _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                          static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
        prev_incomplete = _mm_subs_epu8(in, incomplete_max);
    }

    __attribute__((target("ssse3"))) bool clean(bool at_end) const {
        __m128i e = at_end ? _mm_or_si128(error, prev_incomplete) : error;
        return _mm_movemask_epi8(_mm_cmpeq_epi8(e, _mm_setzero_si128())) == 0xFFFF;
    }
};

__attribute__((target("ssse3"))) bool valid_utf8_ssse3(const u8* p, size_t n) {
    Utf8Blocks v;
    v.start();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v.add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if ((i & 0xFFF) == 0 && !v.clean(false)) return false;  // now and then: CP949 fails early
    }
    if (i < n) {
        alignas(16) u8 tail[16] = {};
        std::memcpy(tail, p + i, n - i);
        v.add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    }
    return v.clean(true);
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const u8* p = reinterpret_cast<const u8*>(bytes.data());
#ifdef VELQUIN_UTF8_SSSE3
    static const bool ssse3 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    if (ssse3) return valid_utf8_ssse3(p, bytes.size());
#endif
    return valid_utf8_scalar(p, p + bytes.size());
}

// The scalar reader, whatever the processor offers (for tests).
bool is_valid_utf8_scalar(std::string_view bytes) {
    const u8* p = reinterpret_cast<const u8*>(bytes.data());
    return valid_utf8_scalar(p, p + bytes.size());
}

Repair repair_member(std::string_view bytes, const char* forced_encoding) {
    Repair r;
    Family family = Family::Utf8;
    bool may_be_cp949 = false;
    if (forced_encoding) {
        family = family_of(forced_encoding);
    } else {
        Prolog p = read_prolog(bytes);
        if (p.not_ascii) return r;
        if (p.declared) family = family_of(p.encoding);
        may_be_cp949 = family == Family::Utf8 && !p.bom;
    }
    if (family == Family::Other) return r;
    Mender::Result result = Mender::Result::NotCp949;
    if (may_be_cp949 && !is_valid_utf8(bytes)) {
        result = Mender(bytes, true, r).run();
        r.cp949 = result != Mender::Result::NotCp949;
    }
    if (result == Mender::Result::NotCp949) {
        r = Repair();
        Mender mender(bytes, false, r);
        result = mender.run();
        if (result == Mender::Result::Done && !mender.changed()) return r;
    }
    r.outcome = result == Mender::Result::TooLarge ? Repair::Outcome::TooLarge : Repair::Outcome::Changed;
    return r;
}

}  // namespace velquin::xml
