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

// The code point of a CP949 lead and trail byte; 0 when the codec refuses them.
inline uint32_t cp949_char(u8 lead, u8 trail) {
    if (lead < kCp949FirstLead || trail < kCp949FirstTrail || trail - kCp949FirstTrail >= kCp949Trails) return 0;
    size_t at = static_cast<size_t>(lead - kCp949FirstLead) * kCp949Trails + (trail - kCp949FirstTrail);
    return at < sizeof(kCp949) / sizeof(kCp949[0]) ? kCp949[at] : 0;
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
        unsigned long long bound = n_ + (cp949_ ? n_ / 2 : 0) + 4ull * amps + 3ull * lts;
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
            char* w = room(len + len / 2);
            if (!w) return;
            char* const w0 = w;
            const u8* p = s_ + copied_;
            const u8* const e = s_ + to;
            while (p < e) {
                const u8* a = skip_ascii(p, e);
                std::memcpy(w, p, static_cast<size_t>(a - p));
                w += a - p;
                p = a;
                while (p < e && *p >= 0x80) {
                    // A segment ends before '&' or '<' or at the end, never
                    // inside a character: a lead byte without its trail here
                    // has none.
                    uint32_t cp = e - p >= 2 ? cp949_char(p[0], p[1]) : 0;
                    if (cp == 0) {
                        not_cp949_ = true;
                        return;
                    }
                    if (cp < 0x800) {
                        *w++ = static_cast<char>(0xC0 | (cp >> 6));
                    } else {
                        *w++ = static_cast<char>(0xE0 | (cp >> 12));
                        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    }
                    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
                    p += 2;
                }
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

bool is_valid_utf8(std::string_view bytes) {
    const u8* p = reinterpret_cast<const u8*>(bytes.data());
    const u8* const e = p + bytes.size();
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
