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
#include <vector>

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

// Byte classes, one table look-up each.
enum : u8 {
    kBlank = 1,          // XML white space
    kNameStart = 2,      // XML name start, every byte past ASCII taken as one
    kNameChar = 4,       // XML name character, likewise: exact for the ASCII part, all the rules need of the rest
    kAsciiStart = 8,     // ASCII name start
    kAsciiChar = 16,     // ASCII name character
    kUnquoted = 32,      // what an unquoted attribute value may hold (HTML's rule)
};
constexpr std::array<u8, 256> make_classes() {
    std::array<u8, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        u8 k = 0;
        bool blank = c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
        bool start = is_ascii_letter(static_cast<u8>(c)) || c == '_' || c == ':';
        bool name = start || is_digit(static_cast<u8>(c)) || c == '-' || c == '.';
        if (blank) k |= kBlank;
        if (start || c >= 0x80) k |= kNameStart;
        if (name || c >= 0x80) k |= kNameChar;
        if (start) k |= kAsciiStart;
        if (name) k |= kAsciiChar;
        if (!blank && c != '"' && c != '\'' && c != '<' && c != '>' && c != '=' && c != '`') k |= kUnquoted;
        t[c] = k;
    }
    return t;
}
constexpr std::array<u8, 256> kClasses = make_classes();
constexpr bool is_blank(u8 c) { return kClasses[c] & kBlank; }
constexpr bool is_name_start(u8 c) { return kClasses[c] & kNameStart; }
constexpr bool is_name_char(u8 c) { return kClasses[c] & kNameChar; }
constexpr bool is_ascii_name_start(u8 c) { return kClasses[c] & kAsciiStart; }
constexpr bool is_ascii_name_char(u8 c) { return kClasses[c] & kAsciiChar; }
constexpr bool is_unquoted_value(u8 c) { return kClasses[c] & kUnquoted; }

// Each CP949 character as UTF-8: up to three bytes and their count (0: the
// codec refuses the two bytes), indexed by lead byte (from the first) and any
// trail byte. Made once from the generated table.
struct Utf8Of {
    char bytes[3];
    uint8_t len;
};
static_assert(sizeof(Utf8Of) == 4);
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

// The character at p (lead byte past ASCII) as UTF-8; null when the codec
// refuses it or its trail byte is not before e.
inline const Utf8Of* cp949_char(const Utf8Of* table, const u8* p, const u8* e) {
    unsigned lead = static_cast<unsigned>(*p) - kCp949FirstLead;
    if (e - p < 2 || lead >= kCp949Leads) return nullptr;
    const Utf8Of* u = &table[lead * 256 + p[1]];
    return u->len ? u : nullptr;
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
    KoreanEuc,  // EUC-KR and its extension CP949: markup bytes never inside a character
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

// The character reference written for a predefined entity; null for any
// other name.
const char* predefined_reference(std::string_view name) {
    if (name == "lt") return "&#60;";
    if (name == "gt") return "&#62;";
    if (name == "amp") return "&#38;";
    if (name == "quot") return "&#34;";
    if (name == "apos") return "&#39;";
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------
// One reading of a member's markup, in one of four modes:
//   Probe: XML's rules; stops at the first '<' or '&' they would not take
//          (`malformed()`), and changes nothing.
//   Tags:  the rules for a member that is not well-formed; finds the start
//          tags with unquoted values that have no end tag of their own.
//   Mend:  the same rules; hands out the mended member (`read()`).
//   Copy:  hands out the member with no markup read (CP949 as UTF-8).
// Each '<' and '&' is judged once, left to right, and every look ahead stops
// at the next '<' or reuses the last search of its kind: linear in the member.
struct MemberReader::Pass {
    enum class Mode { Probe, Tags, Mend, Copy };

    Pass(std::string_view src, Mode mode, bool cp949)
        : src_(src), s_(reinterpret_cast<const u8*>(src.data())), n_(src.size()), mode_(mode), cp949_(cp949) {
        if (mode_ == Mode::Copy) {
            scan_ = n_;
        } else {
            next_lt_ = find_byte(0, '<');
            next_amp_ = find_byte(0, '&');
        }
    }

    // Probe: whether a '<' or '&' breaks XML's rules.
    bool malformed() {
        if (bad_ampersand_first()) return true;
        while (!violation_ && scan_ < n_) advance();
        return violation_;
    }

    // Tags: the positions of the start tags with an unquoted value that have
    // no end tag of their own, in order.
    std::vector<size_t> unclosed_tags() {
        while (scan_ < n_) advance();
        for (const Open& o : open_)
            if (o.mended) unclosed_.push_back(o.at);
        std::sort(unclosed_.begin(), unclosed_.end());
        return std::move(unclosed_);
    }

    // Mend, Copy: the next bytes, at most `cap` (at least 16).
    size_t read(char* out, size_t cap) {
        size_t w = 0;
        while (w < cap && !refused) {
            if (head_ < edits_.size()) {
                const Edit& e = edits_[head_];
                if (copied_ < e.pos) {
                    size_t got = copy(e.pos, out + w, cap - w);
                    if (got == 0) break;
                    w += got;
                    continue;
                }
                size_t k = std::min<size_t>(e.len - emitted_, cap - w);
                std::memcpy(out + w, e.text + emitted_, k);
                w += k;
                emitted_ += static_cast<uint8_t>(k);
                if (emitted_ == e.len) {
                    copied_ = e.pos + e.removed;
                    emitted_ = 0;
                    if (++head_ == edits_.size()) {
                        edits_.clear();
                        head_ = 0;
                    }
                }
                continue;
            }
            if (copied_ < scan_) {
                size_t got = copy(scan_, out + w, cap - w);
                if (got == 0) break;
                w += got;
                continue;
            }
            if (scan_ >= n_) break;
            advance();
        }
        return w;
    }

    Counts counts;
    bool refused = false;  // (CP949) a character the codec refuses: nothing more is read

  private:
    // `removed` source bytes at `pos` are written as `text` (an insertion
    // when none are removed).
    struct Edit {
        size_t pos;
        uint32_t removed;
        uint8_t len;
        char text[7];
    };
    struct Value {  // an attribute value: its bytes, without quotes
        size_t from, to;
        bool quoted;
    };
    struct Open {  // Tags: an element open at this point of the matching
        std::string_view name;
        size_t at;
        bool mended;
    };
    struct Next {  // the last search for a closing string: from where, and the hit (n_: none)
        size_t from = SIZE_MAX, hit = 0;
    };

    std::string_view src_;
    const u8* s_;
    size_t n_;
    Mode mode_;
    bool cp949_;
    bool violation_ = false;
    size_t scan_ = 0;    // where the reading goes on
    size_t copied_ = 0;  // (Mend) source before this is handed out or replaced
    size_t next_lt_ = 0, next_amp_ = 0;
    Next comment_end_, cdata_end_, pi_end_;
    std::vector<Edit> edits_;  // (Mend) decided, not yet handed out, in order
    size_t head_ = 0;
    uint8_t emitted_ = 0;  // bytes of the first edit's text handed out
    std::vector<Value> values_;
    bool tag_unquoted_ = false, tag_has_amp_ = false;  // of the last start tag read
    std::unordered_set<std::string_view> declared_;  // general entities of the internal subset
    bool opaque_ = false;  // entities may be declared where this pass cannot see (external subset, PE reference)
    // (Probe) End tags whose names are not ASCII: the position of the last
    // one of each name. Made on first need.
    std::optional<std::unordered_map<std::string_view, size_t>> odd_ends_;
    // (Mend) The start tags with unquoted values that have no end tag, made on
    // first need; the next one to meet.
    std::optional<std::vector<size_t>> unclosed_list_;
    size_t unclosed_next_ = 0;
    // (Tags) The matching: elements open, how many of each name, and the
    // start tags with unquoted values found unclosed.
    std::vector<Open> open_;
    std::unordered_map<std::string_view, size_t> open_count_;
    std::vector<size_t> unclosed_;

    size_t find_byte(size_t from, u8 c) const {
        if (from >= n_) return n_;
        const void* hit = std::memchr(s_ + from, c, n_ - from);
        return hit ? static_cast<size_t>(static_cast<const u8*>(hit) - s_) : n_;
    }
    // The first `c` in [from, to); `to` when there is none.
    size_t find_byte_before(size_t from, size_t to, u8 c) const {
        if (from >= to) return to;
        const void* hit = std::memchr(s_ + from, c, to - from);
        return hit ? static_cast<size_t>(static_cast<const u8*>(hit) - s_) : to;
    }
    // Where `needle` next occurs at or after `from` (n_: nowhere). Asked from
    // ever later places, each kind searches every byte once.
    size_t next_of(Next& c, size_t from, std::string_view needle) const {
        if (c.from != SIZE_MAX && from >= c.from && from <= c.hit) return c.hit;
        size_t at = from >= n_ ? std::string_view::npos : src_.find(needle, from);
        c.from = from;
        c.hit = at == std::string_view::npos ? n_ : at;
        return c.hit;
    }
    bool starts(size_t at, std::string_view what) const {
        return at <= n_ && n_ - at >= what.size() && std::memcmp(s_ + at, what.data(), what.size()) == 0;
    }
    size_t skip_name(size_t j) const {
        while (j < n_ && is_name_char(s_[j])) ++j;
        return j;
    }
    size_t skip_ascii_name(size_t j) const {
        while (j < n_ && is_ascii_name_char(s_[j])) ++j;
        return j;
    }
    size_t skip_blanks(size_t j) const {
        while (j < n_ && is_blank(s_[j])) ++j;
        return j;
    }
    bool ascii(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i)
            if (s_[i] >= 0x80) return false;
        return true;
    }
    std::string_view view(size_t from, size_t to) const { return src_.substr(from, to - from); }

    void advance() {
        if (next_lt_ < scan_) next_lt_ = find_byte(scan_, '<');
        if (next_amp_ < scan_) next_amp_ = find_byte(scan_, '&');
        size_t p = std::min(next_lt_, next_amp_);
        if (p >= n_) {
            scan_ = n_;
            return;
        }
        scan_ = s_[p] == '&' ? ampersand(p) : bracket(p);
    }

    void edit(size_t pos, size_t removed, std::string_view text) {
        if (mode_ == Mode::Probe) violation_ = true;
        if (mode_ != Mode::Mend) return;
        Edit e{pos, static_cast<uint32_t>(removed), static_cast<uint8_t>(text.size()), {}};
        std::memcpy(e.text, text.data(), text.size());
        edits_.push_back(e);
    }

    // Copies the source from copied_ up to `to` into out (CP949 written as
    // UTF-8), as far as `room` allows; returns the bytes written.
    size_t copy(size_t to, char* out, size_t room) {
        if (!cp949_) {
            size_t k = std::min(to - copied_, room);
            std::memcpy(out, s_ + copied_, k);
            copied_ += k;
            return k;
        }
        const Utf8Of* table = cp949_utf8();
        const u8* p = s_ + copied_;
        const u8* const e = s_ + to;
        char* o = out;
        char* const oe = out + room;
        while (p < e) {
            if (*p < 0x80) {
                if (e - p >= 8 && oe - o >= 8) {  // eight ASCII bytes at a time while they last
                    uint64_t w;
                    std::memcpy(&w, p, 8);
                    if (!(w & 0x8080808080808080ull)) {
                        std::memcpy(o, &w, 8);
                        p += 8;
                        o += 8;
                        continue;
                    }
                }
                if (o == oe) break;
                *o++ = static_cast<char>(*p++);
                continue;
            }
            // A run of characters past ASCII. No piece ends inside a
            // character ('<', '&', quotes, blanks and '>' are no trail
            // bytes): a pair the codec refuses means the member is not CP949
            // after all.
            do {
                if (oe - o < static_cast<ptrdiff_t>(sizeof(Utf8Of))) goto full;
                const Utf8Of* u = cp949_char(table, p, e);
                if (!u) {
                    refused = true;
                    goto full;
                }
                std::memcpy(o, u, sizeof(Utf8Of));
                o += u->len;
                p += 2;
            } while (p < e && *p >= 0x80);
        }
    full:
        copied_ = static_cast<size_t>(p - s_);
        return static_cast<size_t>(o - out);
    }

    // --- Content ----------------------------------------------------------

    // (Probe) A short way to the answer for most members DART serves: the
    // first '&' that begins no reference it may begin (DART's `&cr;`, a bare
    // '&'), when nothing before it can hide it or declare an entity (no
    // comment, CDATA section, PI or DOCTYPE, the XML declaration aside): it
    // stands in text or in an attribute value, and breaks XML's rules there.
    bool bad_ampersand_first() {
        size_t from = 0;
        if (starts(0, "\xEF\xBB\xBF")) from = 3;
        if (starts(from, "<?xml")) from = next_of(pi_end_, from + 5, "?>");
        for (size_t a = next_amp_; a < n_; a = find_byte(a + 1, '&')) {
            size_t q = a + 1;
            if (q < n_ && s_[q] == '#') continue;  // a character reference, or text the full look judges
            size_t e = skip_name(q);
            if (q < n_ && is_name_start(s_[q]) && e < n_ && s_[e] == ';' && view(q, e) != "cr" &&
                (predefined_reference(view(q, e)) || !ascii(q, e)))
                continue;  // may be declared: the full look decides
            // "<!" or "<?" before it: found by the rarer second byte.
            for (u8 mark : {'!', '?'})
                for (size_t at = find_byte_before(from + 1, a, mark); at < a; at = find_byte_before(at + 1, a, mark))
                    if (s_[at - 1] == '<') return false;
            return true;
        }
        return false;
    }

    // `&` at p; returns where the reading goes on.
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
                bool declared = declared_.count(name) != 0;
                if (name == "cr" && !declared) {
                    edit(p, e + 1 - p, "\n");
                    ++counts.line_breaks;
                    return e + 1;
                }
                if (const char* ref = predefined_reference(name)) {
                    if (mode_ == Mode::Mend) {
                        edit(p, e + 1 - p, ref);
                        ++counts.references;
                    }
                    return e + 1;
                }
                if (declared || opaque_) return e + 1;
                if (ascii(q, e)) {
                    // Undeclared: libxml2 drops it. Not XML, though.
                    if (mode_ == Mode::Probe) violation_ = true;
                    return e + 1;
                }
            }
        }
        edit(p, 1, "&#38;");
        ++counts.ampersands;
        return p + 1;
    }

    // `<` at p made text.
    size_t text_bracket(size_t p) {
        edit(p, 1, "&#60;");
        ++counts.brackets;
        return p + 1;
    }

    // `<` at p; returns where the reading goes on.
    size_t bracket(size_t p) {
        size_t q = p + 1;
        if (q >= n_) return text_bracket(p);
        u8 c = s_[q];
        if (c == '/') {  // an end tag: '</', a name, blanks, '>'
            size_t j = q + 1;
            if (j < n_ && is_name_start(s_[j])) {
                size_t e = skip_name(j), k = skip_blanks(e);
                if (k < n_ && s_[k] == '>' && (mode_ == Mode::Probe || ascii(j, e))) {
                    if (mode_ == Mode::Tags) end_tag(view(j, e));
                    return k + 1;
                }
            }
            return text_bracket(p);
        }
        if (c == '?') {  // a processing instruction: a name, then "?>" later
            if (q + 1 < n_ && is_name_start(s_[q + 1])) {
                size_t end = next_of(pi_end_, q + 1, "?>");
                if (end < n_) return end + 2;
            }
            return text_bracket(p);
        }
        if (c == '!') {
            if (starts(q, "!--")) {
                size_t end = next_of(comment_end_, p + 4, "-->");
                if (end < n_) return end + 3;
            } else if (starts(q, "![CDATA[")) {
                size_t end = next_of(cdata_end_, p + 9, "]]>");
                if (end < n_) return end + 3;
            } else if (starts(q, "!DOCTYPE")) {
                return skip_doctype(q + 8);
            }
            return text_bracket(p);
        }
        if (is_name_start(c)) {
            size_t e = skip_name(q), end = 0;
            bool plain = ascii(q, e);
            if (mode_ == Mode::Probe) {
                // XML's rules: a complete tag (quoted values); one whose name
                // is not ASCII is empty or closed later, as DART never writes
                // it otherwise.
                TagEnd t = start_tag_end(e, true, end);
                if (t == TagEnd::Empty || (t == TagEnd::Open && (plain || ends_later(view(q, e), p)))) {
                    if (tag_has_amp_) read_values(e, true, false);
                    return end;
                }
            } else if (plain) {
                TagEnd t = start_tag_end(e, false, end);
                if (t != TagEnd::Broken) return start_tag(p, view(q, e), e, t, end);
            }
        }
        return text_bracket(p);
    }

    enum class TagEnd { Broken, Open, Empty };
    // Whether a complete start tag follows its name at `j`: attributes, each
    // after white space, then '>' or "/>". With `xml`, XML's attributes
    // (any name, a quoted value); else an ASCII name and a quoted value or
    // an unquoted one. `end` is set past the tag; tag_unquoted_ and
    // tag_has_amp_ say whether a value is unquoted or holds a '&'; with
    // `record`, the values are left in values_. Never reads past the next '<'.
    TagEnd start_tag_end(size_t j, bool xml, size_t& end, bool record = false) {
        tag_unquoted_ = tag_has_amp_ = false;
        if (record) values_.clear();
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
            if (j == b || !(xml ? is_name_start(s_[j]) : is_ascii_name_start(s_[j]))) return TagEnd::Broken;
            j = skip_blanks(xml ? skip_name(j) : skip_ascii_name(j));
            if (j >= n_ || s_[j] != '=') return TagEnd::Broken;
            j = skip_blanks(j + 1);
            if (j >= n_) return TagEnd::Broken;
            if (s_[j] == '"' || s_[j] == '\'') {
                u8 quote = s_[j];
                size_t k = j + 1;
                bool amp = false;
                while (k < n_ && s_[k] != quote && s_[k] != '<') amp |= s_[k++] == '&';
                if (k >= n_ || s_[k] != quote) return TagEnd::Broken;
                tag_has_amp_ |= amp;
                if (record) values_.push_back({j + 1, k, true});
                j = k + 1;
            } else if (!xml && is_unquoted_value(s_[j])) {
                size_t k = j;
                while (k < n_ && is_unquoted_value(s_[k])) tag_has_amp_ |= s_[k++] == '&';
                tag_unquoted_ = true;
                if (record) values_.push_back({j, k, false});
                j = k;
            } else {
                return TagEnd::Broken;
            }
        }
    }

    // A start tag at p (Tags, Mend), its name ending at e; returns `end`, past it.
    size_t start_tag(size_t p, std::string_view name, size_t e, TagEnd t, size_t end) {
        bool mended = tag_unquoted_;
        if (mode_ == Mode::Tags) {
            if (t == TagEnd::Open) {
                open_.push_back({name, p, mended});
                ++open_count_[name];
            }
            return end;
        }
        if (mended || tag_has_amp_) read_values(e, false, true);
        // A tag that had to be mended and has no end tag of its own would
        // hold everything after it (libxml2 closes it only at a mismatch).
        if (mended && t == TagEnd::Open && unclosed(p)) {
            edit(end - 1, 0, "/");
            ++counts.emptied;
        }
        return end;
    }

    // The attribute values of the tag whose name ends at e are read as text
    // is; with `quote`, unquoted ones are quoted.
    void read_values(size_t e, bool xml, bool quote) {
        size_t end = 0;
        start_tag_end(e, xml, end, true);
        for (size_t i = 0; i < values_.size(); ++i) {
            const Value v = values_[i];
            if (quote && !v.quoted) {
                edit(v.from, 0, "\"");
                ++counts.quoted;
            }
            for (size_t a = find_byte_before(v.from, v.to, '&'); a < v.to; a = find_byte_before(a, v.to, '&'))
                a = ampersand(a);
            if (quote && !v.quoted) edit(v.to, 0, "\"");
        }
    }

    // (Mend) Whether the start tag at p, which has an unquoted value, has no
    // end tag of its own.
    bool unclosed(size_t p) {
        if (!unclosed_list_) unclosed_list_ = Pass(src_, Mode::Tags, cp949_).unclosed_tags();
        const std::vector<size_t>& list = *unclosed_list_;
        while (unclosed_next_ < list.size() && list[unclosed_next_] < p) ++unclosed_next_;
        return unclosed_next_ < list.size() && list[unclosed_next_] == p;
    }

    // (Tags) An end tag: it closes the innermost open element of its name and
    // every element opened after that one, which has no end tag then; an end
    // tag that matches no open element closes nothing.
    void end_tag(std::string_view name) {
        auto it = open_count_.find(name);
        if (it == open_count_.end() || it->second == 0) return;
        for (;;) {
            Open o = open_.back();
            open_.pop_back();
            --open_count_[o.name];
            if (o.name == name) return;
            if (o.mended) unclosed_.push_back(o.at);
        }
    }

    // (Probe) Whether an end tag of this name (one not all ASCII) stands after
    // position p.
    bool ends_later(std::string_view name, size_t p) {
        if (!odd_ends_) {
            odd_ends_.emplace();
            for (size_t i = find_byte(0, '<'); i < n_; i = find_byte(i, '<')) {
                size_t q = i + 2;
                if (q < n_ && s_[i + 1] == '/' && is_name_start(s_[q])) {
                    size_t e = skip_name(q), k = skip_blanks(e);
                    if (k < n_ && s_[k] == '>' && !ascii(q, e)) (*odd_ends_)[view(q, e)] = i;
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

    size_t after_quote(size_t at) const {
        size_t close = find_byte(at + 1, s_[at]);
        return close >= n_ ? n_ : close + 1;
    }
    // The position right after the next `needle` from `from`; the end when there is none.
    size_t after(size_t from, std::string_view needle) const {
        if (from >= n_) return n_;
        size_t at = src_.find(needle, from);
        return at == std::string_view::npos ? n_ : at + needle.size();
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

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

MemberReader::MemberReader(std::string_view bytes, const char* forced_encoding, bool mend, bool try_cp949)
    : src_(bytes) {
    if (!mend) return;
    Family family = Family::Utf8;
    bool may_be_cp949 = false;
    if (forced_encoding) {
        family = family_of(forced_encoding);
    } else {
        Prolog p = read_prolog(bytes);
        if (p.not_ascii) return;
        if (p.declared) family = family_of(p.encoding);
        may_be_cp949 = family == Family::Utf8 && !p.bom;
    }
    if (family == Family::Other) return;
    // Whether the member decodes as CP949 is found while it is read.
    cp949_ = try_cp949 && may_be_cp949 && !is_valid_utf8(bytes);
    if (Pass(bytes, Pass::Mode::Probe, cp949_).malformed()) {
        kind_ = Kind::Mended;
        pass_ = std::make_unique<Pass>(bytes, Pass::Mode::Mend, cp949_);
    } else if (cp949_) {
        kind_ = Kind::Transcoded;
        pass_ = std::make_unique<Pass>(bytes, Pass::Mode::Copy, true);
    }
}

MemberReader::~MemberReader() = default;

const MemberReader::Counts& MemberReader::counts() const { return pass_ ? pass_->counts : none_; }

size_t MemberReader::read(char* out, size_t cap) {
    constexpr size_t kMost = static_cast<size_t>(INT_MAX);
    if (too_large_ || not_cp949_ || cap == 0) return 0;
    size_t got;
    if (spare_at_ < spare_len_ || (pass_ && cap < sizeof spare_)) {
        // The pass needs room for a character and an edit: a small read goes
        // through the spare buffer.
        if (spare_at_ == spare_len_) {
            spare_len_ = pass_->read(spare_, sizeof spare_);
            spare_at_ = 0;
        }
        got = std::min(cap, spare_len_ - spare_at_);
        std::memcpy(out, spare_ + spare_at_, got);
        spare_at_ += got;
    } else if (!pass_) {
        got = std::min(cap, src_.size() - at_);
        std::memcpy(out, src_.data() + at_, got);
        at_ += got;
    } else {
        got = pass_->read(out, cap);
    }
    if (pass_ && pass_->refused) {
        not_cp949_ = true;
        return 0;
    }
    if (got > kMost - total_) {
        too_large_ = true;
        return 0;
    }
    total_ += got;
    return got;
}

Repair repair_member(std::string_view bytes, const char* forced_encoding, bool keep, size_t chunk) {
    for (bool try_cp949 : {true, false}) {
        Repair r;
        MemberReader reader(bytes, forced_encoding, true, try_cp949);
        r.cp949 = reader.cp949();
        if (reader.kind() == MemberReader::Kind::Unchanged) return r;
        r.outcome = Repair::Outcome::Changed;
        std::string buffer(std::max<size_t>(chunk, 1), '\0');
        for (;;) {
            size_t got = reader.read(buffer.data(), buffer.size());
            if (got == 0) break;
            if (keep) r.data.append(buffer.data(), got);
        }
        if (reader.not_cp949()) continue;
        const MemberReader::Counts& c = reader.counts();
        r.line_breaks = c.line_breaks;
        r.ampersands = c.ampersands;
        r.brackets = c.brackets;
        r.quoted = c.quoted;
        r.emptied = c.emptied;
        // A member that is not well-formed but needs nothing mended reads as it is.
        if (!r.cp949 && c.line_breaks + c.ampersands + c.brackets + c.quoted + c.emptied + c.references == 0) {
            r.outcome = Repair::Outcome::Unchanged;
            r.data.clear();
        }
        if (reader.too_large()) {
            r.outcome = Repair::Outcome::TooLarge;
            r.data.clear();
        }
        return r;
    }
    return Repair();  // not reached: the second reading tries no CP949
}

}  // namespace velquin::xml
