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
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velquin::xml {
namespace {

#include "cp949_table.inc"

using u8 = unsigned char;

// libxml2 (2.9) checks each attribute of a start tag against those before
// it and appends it to the end of the element's list, and looks every element
// and attribute name up among all the namespace declarations in scope: a tag
// of very many attributes, or a member declaring very many namespaces, makes
// its parse grow with the square of its size. DART writes at most ten
// attributes to a tag and one namespace declaration to a member; past these
// caps a start tag is no markup (text, when mending).
constexpr size_t kTagAttributesMax = 256;
constexpr size_t kNamespaceDeclarationsMax = 256;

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
    MemberEncoding::Detected detected = MemberEncoding::Detected::None;  // (not_ascii) which
    size_t mark = 0;                                                     // (not_ascii) bytes of a byte-order mark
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
    using D = MemberEncoding::Detected;
    struct Pattern {
        std::initializer_list<u8> bytes;
        D detected;
    };
    Prolog p;
    for (const Pattern& pattern :
         {Pattern{{0x00, 0x00, 0x00, 0x3C}, D::Ucs4Be}, Pattern{{0x3C, 0x00, 0x00, 0x00}, D::Ucs4Le},
          Pattern{{0x00, 0x00, 0x3C, 0x00}, D::Ucs4_2143}, Pattern{{0x00, 0x3C, 0x00, 0x00}, D::Ucs4_3412},
          Pattern{{0x4C, 0x6F, 0xA7, 0x94}, D::Ebcdic}, Pattern{{0x3C, 0x00, 0x3F, 0x00}, D::Utf16Le},
          Pattern{{0x00, 0x3C, 0x00, 0x3F}, D::Utf16Be}}) {
        if (starts_with_bytes(s, pattern.bytes)) {
            p.not_ascii = true;
            p.detected = pattern.detected;
            return p;
        }
    }
    for (const Pattern& pattern : {Pattern{{0xFE, 0xFF}, D::Utf16Be}, Pattern{{0xFF, 0xFE}, D::Utf16Le}}) {
        if (starts_with_bytes(s, pattern.bytes)) {
            p.not_ascii = true;
            p.detected = pattern.detected;
            p.mark = 2;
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

// Each CP949 character as UTF-8: up to three bytes and their count (0: the
// codec refuses the two bytes), indexed by any byte past ASCII as the lead
// byte (from 0x80) and any trail byte. Made once from the generated table.
struct Utf8Of {
    char bytes[3];
    uint8_t len;
};
static_assert(sizeof(Utf8Of) == 4);

static const Utf8Of* cp949_utf8() {
    static const std::unique_ptr<Utf8Of[]> table = [] {
        std::unique_ptr<Utf8Of[]> t(new Utf8Of[128 * 256]());
        for (unsigned lead = 0; lead < 0xFF - kCp949FirstLead; ++lead) {
            for (unsigned trail = 0; trail < kCp949Trails; ++trail) {
                uint32_t cp = kCp949[lead * kCp949Trails + trail];
                if (cp == 0) continue;
                Utf8Of& u = t[(kCp949FirstLead + lead - 0x80) * 256 + kCp949FirstTrail + trail];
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

// ---------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------
// One reading of a member, left to right, that hands out what libxml2 is to
// parse. It starts out sure of nothing and judges the markup by XML's rules,
// handing the bytes out as they are (CP949 written as UTF-8), up to the first
// '<' or '&' that those rules do not take (a fault): from that construct on it
// mends. What comes before the first fault reads alike under both sets of
// rules, but for a start tag that XML takes and the mending rules do not (a
// name beyond ASCII): there a look ahead from that tag (a second pass, once
// at most) finds whether a fault follows. If one does, the reading mends from
// the tag on; if none does, the member is well-formed and the rest is handed
// out unread.
//
// The elements open at each point are kept (their names), so that nesting is
// judged too: under XML's rules an end tag that does not close the innermost
// open element is a fault, and so is an element left open at the end. When
// mending, an end tag closes the innermost open element of its name and each
// one opened after it, and those are given their own end tags right there; an
// end tag that closes no open element is text, and so is the end tag of a
// start tag that was made text (such a tag stays open in this matching, with
// no markup of its own). libxml2 so never meets an end tag out of place: it
// would close the innermost element with it whatever its name, and with more
// end tags than start tags the document would end early, the rest lost.
//
// Each '<' and '&' is judged once (the look ahead aside), every look ahead
// within a construct stops at the next '<' or reuses the last search of its
// kind, and an end tag searches the open elements only down to the one it
// closes (each of them closed then): linear in the member.
struct MemberReader::Pass {
    enum class Mode {
        Unsure,  // no fault found yet: XML's rules, nothing changed
        Mend,    // the member is not well-formed: the mending rules
        Copy,    // the member is well-formed: the rest is handed out unread
        Probe,   // the look ahead: XML's rules up to the first fault; hands nothing out
    };

    Pass(std::string_view src, Mode mode, bool cp949)
        : src_(src), s_(reinterpret_cast<const u8*>(src.data())), n_(src.size()), mode_(mode), cp949_(cp949),
          table_(cp949 ? cp949_utf8() : nullptr) {
        next_lt_ = find_byte(0, '<');
        next_amp_ = find_byte(0, '&');
    }

    // The next bytes, at most `cap` (at least 16); 0 at the end.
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
                emitted_ += k;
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
            // Read on while what is read fits the room left: one copy for
            // many constructs.
            if (copied_ < scan_ && (scan_ >= n_ || scan_ - copied_ >= cap - w)) {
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
    bool mended() const { return mode_ == Mode::Mend; }

  private:
    // `removed` source bytes at `pos` are written as `text` (an insertion
    // when none are removed): a literal, or a name from the source.
    struct Edit {
        size_t pos;
        size_t removed;
        size_t len;
        const char* text;
    };
    struct Value {  // an attribute value: its bytes, without quotes
        size_t from, to;
        bool quoted;
        bool bare = false;  // a name without a value: from == to, right after the name
    };
    struct Element {  // an element open at this point of the reading
        std::string_view name;
        bool made_text;  // its start tag was made text: no markup, its end tag is text too
    };
    struct Next {  // the last search for a closing string: from where, and the hit (n_: none)
        size_t from = SIZE_MAX, hit = 0;
    };

    std::string_view src_;
    const u8* s_;
    size_t n_;
    Mode mode_;
    bool cp949_;
    const Utf8Of* table_;
    bool fault_ = false;  // (Unsure, Probe) the construct just read breaks XML's rules
    size_t scan_ = 0;     // where the reading goes on
    size_t copied_ = 0;   // source before this is handed out or replaced
    size_t next_lt_ = 0, next_amp_ = 0;
    Next comment_end_, cdata_end_, pi_end_;
    std::vector<Edit> edits_;  // decided, not yet handed out, in order
    size_t head_ = 0;
    size_t emitted_ = 0;  // bytes of the first edit's text handed out
    std::vector<Value> values_;
    // Of the last start tag read: a value unquoted, an attribute name beyond
    // ASCII.
    bool tag_unquoted_ = false, tag_odd_name_ = false;
    size_t tag_namespaces_ = 0;        // of the last start tag read: its namespace declarations
    size_t namespaces_ = 0;            // namespace declarations of the start tags taken as markup
    std::unordered_set<std::string_view> declared_;  // general entities of the internal subset
    bool opaque_ = false;  // entities may be declared where this pass cannot see (external subset, PE reference)
    std::vector<Element> open_;
    // (Mend) How many open elements have each name: made at the first end tag
    // whose element is not among the few innermost (see closes()), kept from
    // then on.
    std::optional<std::unordered_map<std::string_view, size_t>> open_names_;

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
    // The first `a` or `b` at or after k (n_: none), sixteen bytes at a time
    // where the processor allows.
    size_t find_either(size_t k, u8 a, u8 b) const {
#ifdef __SSE2__
        const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
        while (k < n_ && n_ - k >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + k));
            int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
            if (hits) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
            k += 16;
        }
#endif
        while (k < n_ && s_[k] != a && s_[k] != b) ++k;
        return k;
    }
    // The first `c` at or after k (n_: none), inline: for what is usually a few
    // dozen bytes on, as the next '<' of a document.
    size_t find_near(size_t k, u8 c) const { return find_either(k, c, c); }
    bool starts(size_t at, std::string_view what) const {
        return at <= n_ && n_ - at >= what.size() && std::memcmp(s_ + at, what.data(), what.size()) == 0;
    }
    std::string_view view(size_t from, size_t to) const { return src_.substr(from, to - from); }

    void advance() {
        if (next_lt_ < scan_) next_lt_ = find_near(scan_, '<');
        if (next_amp_ < scan_) next_amp_ = find_byte(scan_, '&');
        size_t p = std::min(next_lt_, next_amp_);
        if (p >= n_) {
            scan_ = n_;
            if (mode_ == Mode::Probe && !open_.empty()) fault_ = true;  // left open at the end
            return;
        }
        size_t next = s_[p] == '&' ? ampersand(p) : bracket(p);
        if (fault_ && mode_ == Mode::Unsure) {  // the first fault: this construct is read again, mending
            fault_ = false;
            mode_ = Mode::Mend;
            next = s_[p] == '&' ? ampersand(p) : bracket(p);
        }
        scan_ = next;
    }

    // Mend: records the edit and counts it. Unsure, Probe: a fault.
    void edit(size_t pos, size_t removed, std::string_view text, size_t* count = nullptr) {
        if (mode_ != Mode::Mend) {
            fault_ = true;
            return;
        }
        edits_.push_back(Edit{pos, removed, text.size(), text.data()});
        if (count) ++*count;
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
        const u8* p = s_ + copied_;
        const u8* const e = s_ + to;
        char* o = out;
        char* const oe = out + room;
        while (p < e) {
            if (*p < 0x80) {  // ASCII: sixteen or eight bytes at a time while they last
#ifdef __SSE2__
                if (e - p >= 16 && oe - o >= 16) {
                    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);  // the room holds it: what is past the ASCII is written again
                    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
                    size_t k = high ? static_cast<size_t>(__builtin_ctz(high)) : 16;
                    p += k;
                    o += k;
                    continue;
                }
#endif
                if (e - p >= 8 && oe - o >= 8) {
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
            // A run of characters past ASCII, two bytes each written as up
            // to four (the table entry whole), as many as surely fit. No
            // piece ends inside a character ('<', '&', quotes, blanks and '>'
            // are no trail bytes): a lone lead byte or a pair the codec
            // refuses means the member is not CP949 after all.
            size_t most = std::min<size_t>((e - p) / 2, (oe - o) / 4);
            if (most == 0) {
                if (oe - o >= 4) refused = true;  // else no room: the next read goes on
                break;
            }
            const u8* const stop = p + 2 * most;
            do {
                const Utf8Of& u = table_[(*p - 0x80) * 256 + p[1]];
                if (u.len == 0) {
                    refused = true;
                    break;
                }
                std::memcpy(o, &u, sizeof u);
                o += u.len;
                p += 2;
            } while (p < stop && *p >= 0x80);
            if (refused) break;
        }
        copied_ = static_cast<size_t>(p - s_);
        return static_cast<size_t>(o - out);
    }

    // --- Content ----------------------------------------------------------

    // Whether a name of a reference may stand for an entity here: declared
    // (or perhaps declared where this pass cannot see, DART's `cr` aside) or
    // predefined.
    bool may_be_declared(std::string_view name) const {
        return predefined_reference(name) || declared_.count(name) != 0 || (opaque_ && name != "cr");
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
            bool plain = true;
            size_t e = skip_name<false>(q, plain);
            if (e < n_ && s_[e] == ';') {
                std::string_view name = view(q, e);
                bool declared = !declared_.empty() && declared_.count(name) != 0;
                if (name == "cr" && !declared) {
                    edit(p, e + 1 - p, "\n", &counts.line_breaks);
                    return e + 1;
                }
                if (const char* ref = predefined_reference(name)) {
                    // Once libxml2 has met a fault it drops these; a fault
                    // has been met when mending.
                    if (mode_ == Mode::Mend) edit(p, e + 1 - p, ref, &counts.references);
                    return e + 1;
                }
                if (declared || opaque_) return e + 1;
                if (plain) {
                    // Undeclared: libxml2 drops it. Not XML, though.
                    if (mode_ != Mode::Mend) fault_ = true;
                    return e + 1;
                }
            }
        }
        edit(p, 1, "&#38;", &counts.ampersands);
        return p + 1;
    }

    // `<` at p made text.
    size_t text_bracket(size_t p) {
        edit(p, 1, "&#60;", &counts.brackets);
        return p + 1;
    }

    // `<` at p; returns where the reading goes on.
    size_t bracket(size_t p) {
        size_t q = p + 1;
        if (q >= n_) return text_bracket(p);
        // Every tag ends before the next '<', which the reading needs next
        // anyway: the scans of a tag stop there without checking the end
        // of the member when there is one.
        next_lt_ = find_near(q, '<');
        u8 c = s_[q];
        if (c == '/') {  // an end tag: '</', a name, blanks, '>'
            size_t j = q + 1;
            if (j < n_ && is_name_start(s_[j])) {
                bool plain = true;
                size_t e = next_lt_ < n_ ? skip_name<true>(j, plain) : skip_name<false>(j, plain);
                size_t k = next_lt_ < n_ ? skip_blanks<true>(e) : skip_blanks<false>(e);
                if (k < n_ && s_[k] == '>') return end_tag(p, view(j, e), plain, k + 1);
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
        if (is_name_start(c)) return start_tag(p, q);
        return text_bracket(p);
    }

    // --- Start and end tags -----------------------------------------------

    void push(std::string_view name, bool made_text) {
        open_.push_back(Element{name, made_text});
        if (open_names_) ++(*open_names_)[name];
    }
    void pop() {
        if (open_names_) {
            auto it = open_names_->find(open_.back().name);
            if (--it->second == 0) open_names_->erase(it);
        }
        open_.pop_back();
    }
    static bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // A start tag at p, its name from q.
    size_t start_tag(size_t p, size_t q) {
        const bool bounded = next_lt_ < n_;
        bool plain = true;
        size_t e = bounded ? skip_name<true>(q, plain) : skip_name<false>(q, plain);
        std::string_view name = view(q, e);
        size_t end = 0;
        if (mode_ != Mode::Mend) {
            // XML's rules: a complete tag, quoted values.
            TagEnd t = bounded ? start_tag_end<true, true>(e, end) : start_tag_end<true, false>(e, end);
            if (t == TagEnd::Broken) {
                fault_ = true;
                return p;
            }
            if (next_amp_ < end) {  // a value holds '&'
                read_values(e, true, false);
                if (fault_) return p;
            }
            // A name beyond ASCII: XML takes it, the mending rules do not.
            if (mode_ == Mode::Unsure && (!plain || tag_odd_name_)) return decide(p);
            if (!declare_namespaces()) {
                fault_ = true;
                return p;
            }
            if (t == TagEnd::Open) push(name, false);
            return end;
        }
        if (plain) {
            TagEnd t = bounded ? start_tag_end<false, true>(e, end) : start_tag_end<false, false>(e, end);
            if (t != TagEnd::Broken && declare_namespaces()) {
                if (tag_unquoted_ || next_amp_ < end) read_values(e, false, true);
                if (t == TagEnd::Open) push(name, false);
                return end;
            }
            push(name, true);  // its end tag is text too
        }
        return text_bracket(p);
    }

    // An end tag at p, `after` past it.
    size_t end_tag(size_t p, std::string_view name, bool plain, size_t after) {
        if (mode_ != Mode::Mend) {
            if (open_.empty() || !same(open_.back().name, name)) {
                fault_ = true;
                return p;
            }
            pop();
            return after;
        }
        if (!plain || open_.empty()) return text_bracket(p);
        if (!same(open_.back().name, name) && !closes(name)) return text_bracket(p);  // it closes nothing
        if (!same(open_.back().name, name)) {
            // The elements opened after the one it closes end here.
            while (!same(open_.back().name, name)) {
                if (!open_.back().made_text) {
                    edit(p, 0, "</");
                    edit(p, 0, open_.back().name);
                    edit(p, 0, ">", &counts.closed);
                }
                pop();
            }
        }
        bool made_text = open_.back().made_text;
        pop();
        return made_text ? text_bracket(p) : after;
    }

    // (Mend) Whether an element of this name is open. The few innermost ones
    // are looked at first (a start tag made text just inside the element an
    // end tag closes, as in a heading "<CE 부문>" in a cell); past them, how
    // many of each name are open is kept from then on.
    bool closes(std::string_view name) {
        if (!open_names_) {
            size_t look = std::min<size_t>(open_.size(), 8);
            for (size_t i = 1; i <= look; ++i)
                if (same(open_[open_.size() - i].name, name)) return true;
            if (look == open_.size()) return false;
            open_names_.emplace();
            for (const Element& o : open_) ++(*open_names_)[o.name];
        }
        return open_names_->count(name) != 0;
    }

    // (Unsure) At the start tag at p, which XML takes and the mending rules do
    // not: whether a fault follows decides how to read on.
    size_t decide(size_t p) {
        Pass ahead(src_, Mode::Probe, false);
        ahead.scan_ = ahead.next_lt_ = p;
        ahead.next_amp_ = ahead.find_byte(p, '&');
        ahead.open_ = open_;
        ahead.declared_ = declared_;
        ahead.opaque_ = opaque_;
        ahead.namespaces_ = namespaces_;
        if (ahead.fault_ahead()) {
            mode_ = Mode::Mend;
            return bracket(p);
        }
        mode_ = Mode::Copy;
        open_.clear();
        return n_;
    }

    // (Probe) Whether a fault follows.
    bool fault_ahead() {
        if (bad_ampersand_ahead()) return true;
        while (!fault_ && scan_ < n_) advance();
        return fault_;
    }

    // (Probe) A short way to the answer for most members DART serves: an '&'
    // ahead that begins no reference it may begin (DART's `&cr;`, a bare
    // '&'), with no comment, CDATA section or PI before it that might hold
    // it: it stands in text or in a tag, and breaks XML's rules there.
    bool bad_ampersand_ahead() {
        for (size_t a = next_amp_; a < n_; a = find_byte(a + 1, '&')) {
            size_t q = a + 1;
            if (q < n_ && s_[q] == '#') continue;  // a character reference, or text the full look judges
            bool plain = true;
            size_t e = skip_name<false>(q, plain);
            if (q < n_ && is_name_start(s_[q]) && e < n_ && s_[e] == ';' && may_be_declared(view(q, e))) continue;
            // "<!" or "<?" before it: found by the rarer second byte.
            for (u8 mark : {'!', '?'})
                for (size_t at = find_byte_before(scan_ + 1, a, mark); at < a; at = find_byte_before(at + 1, a, mark))
                    if (s_[at - 1] == '<') return false;
            return true;
        }
        return false;
    }

    // The end of a name from j (every byte past ASCII taken as a name
    // character); `plain` is cleared when it holds any. `Bounded`: a '<'
    // follows, which ends the scan (and every scan below).
    template <bool Bounded>
    size_t skip_name(size_t j, bool& plain) const {
        j = skip_ascii_name<Bounded>(j);
        if ((Bounded || j < n_) && s_[j] >= 0x80) {
            plain = false;
            while ((Bounded || j < n_) && is_name_char(s_[j])) ++j;
        }
        return j;
    }
    template <bool Bounded>
    size_t skip_ascii_name(size_t j) const {
        while ((Bounded || j < n_) && is_ascii_name_char(s_[j])) ++j;
        return j;
    }
    template <bool Bounded>
    size_t skip_blanks(size_t j) const {
        while ((Bounded || j < n_) && is_blank(s_[j])) ++j;
        return j;
    }

    // Whether the attribute name at j is `xmlns` or `xmlns:` and a name.
    bool is_namespace_declaration(size_t j) const {
        static constexpr std::string_view xmlns = "xmlns";
        if (s_[j] != 'x' || n_ - j <= xmlns.size() || src_.compare(j, xmlns.size(), xmlns) != 0) return false;
        u8 c = s_[j + xmlns.size()];
        return c == ':' || c == '=' || is_blank(c);
    }
    // The namespace declarations of a start tag taken as markup; false past
    // the cap.
    bool declare_namespaces() {
        if (tag_namespaces_ > kNamespaceDeclarationsMax - namespaces_) return false;
        namespaces_ += tag_namespaces_;
        return true;
    }

    enum class TagEnd { Broken, Open, Empty };
    // Whether a complete start tag follows its name at `j`: attributes, each
    // after white space, then '>' or "/>". `Xml`: XML's attributes (any name,
    // a quoted value); else an ASCII name and a quoted value or an unquoted
    // one. `end` is set past the tag; tag_unquoted_ and tag_odd_name_ say
    // whether a value is unquoted or a name is not ASCII; with `record`, the
    // values are left in values_. Never reads past the next '<'; `Bounded`:
    // there is one.
    template <bool Xml, bool Bounded>
    TagEnd start_tag_end(size_t j, size_t& end, bool record = false) {
        tag_unquoted_ = tag_odd_name_ = false;
        tag_namespaces_ = 0;
        size_t attributes = 0;
        if (record) values_.clear();
        for (;;) {
            size_t b = j;
            j = skip_blanks<Bounded>(j);
            if (!Bounded && j >= n_) return TagEnd::Broken;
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
            if (j == b || ++attributes > kTagAttributesMax) return TagEnd::Broken;
            size_t name = j;
            if (Xml) {
                if (!is_name_start(s_[j])) return TagEnd::Broken;
                bool plain = true;
                j = skip_blanks<Bounded>(skip_name<Bounded>(j, plain));
                if (!plain) tag_odd_name_ = true;
            } else {
                if (!is_ascii_name_start(s_[j])) return TagEnd::Broken;
                size_t name_end = skip_ascii_name<Bounded>(j);
                j = skip_blanks<Bounded>(name_end);
                if ((Bounded || j < n_) && s_[j] != '=') {
                    // A bare name (`<TD NOWRAP>`): HTML's attribute of empty value.
                    tag_unquoted_ = true;
                    if (record) values_.push_back({name_end, name_end, false, true});
                    j = name_end;
                    continue;
                }
            }
            if (is_namespace_declaration(name)) ++tag_namespaces_;
            if ((!Bounded && j >= n_) || s_[j] != '=') return TagEnd::Broken;
            j = skip_blanks<Bounded>(j + 1);
            if (!Bounded && j >= n_) return TagEnd::Broken;
            u8 quote = s_[j];
            if (quote == '"' || quote == '\'') {
                size_t k = find_either(j + 1, quote, '<');
                if (k >= n_ || s_[k] != quote) return TagEnd::Broken;
                if (record) values_.push_back({j + 1, k, true});
                j = k + 1;
            } else if (!Xml && is_unquoted_value(quote)) {
                size_t k = j;
                while ((Bounded || k < n_) && is_unquoted_value(s_[k])) ++k;
                tag_unquoted_ = true;
                if (record) values_.push_back({j, k, false});
                j = k;
            } else {
                return TagEnd::Broken;
            }
        }
    }

    // The attribute values of the tag whose name ends at e are read as text
    // is; with `quote`, unquoted ones are quoted.
    void read_values(size_t e, bool xml, bool quote) {
        size_t end = 0;
        if (xml) {
            start_tag_end<true, false>(e, end, true);
        } else {
            start_tag_end<false, false>(e, end, true);
        }
        for (size_t i = 0; i < values_.size(); ++i) {
            const Value v = values_[i];
            if (v.bare) {
                if (quote) edit(v.from, 0, "=\"\"", &counts.quoted);
                continue;
            }
            if (quote && !v.quoted) edit(v.from, 0, "\"", &counts.quoted);
            for (size_t a = find_byte_before(v.from, v.to, '&'); a < v.to; a = find_byte_before(a, v.to, '&'))
                a = ampersand(a);
            if (quote && !v.quoted) edit(v.to, 0, "\"");
        }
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
                size_t k = skip_blanks<false>(j + 8);
                bool plain = true;
                if (k > j + 8 && k < n_ && s_[k] != '%' && is_name_start(s_[k]))
                    declared_.insert(view(k, skip_name<false>(k, plain)));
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
    pass_ = std::make_unique<Pass>(bytes, Pass::Mode::Unsure, cp949_);
}

MemberEncoding member_encoding(std::string_view bytes, const char* forced_encoding) {
    MemberEncoding m;
    if (forced_encoding) {
        if (family_of(forced_encoding) == Family::Other) {
            m.kind = MemberEncoding::Kind::Decode;
            m.name = forced_encoding;
        }
        return m;
    }
    Prolog p = read_prolog(bytes);
    if (p.not_ascii) {
        m.kind = MemberEncoding::Kind::Decode;
        m.detected = p.detected;
        m.skip = p.mark;
        return m;
    }
    if (!p.declared || family_of(p.encoding) != Family::Other) return m;
    // libxml2 takes a declared UTF-16 that it did not find from the first
    // bytes for a mislabelled UTF-8 member.
    if (ascii_iequals(p.encoding, "UTF-16") || ascii_iequals(p.encoding, "UTF16")) {
        m.kind = MemberEncoding::Kind::AsUtf8;
        return m;
    }
    m.kind = MemberEncoding::Kind::Decode;
    m.name = p.encoding;
    m.skip = p.bom ? 3 : 0;
    return m;
}

MemberReader::~MemberReader() = default;

const MemberReader::Counts& MemberReader::counts() const { return pass_ ? pass_->counts : none_; }
bool MemberReader::mended() const { return pass_ && pass_->mended(); }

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
        if (!reader.reads()) return r;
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
        r.closed = c.closed;
        r.mended = reader.mended();
        // Bytes handed out as they came: the member reads as it is.
        if (!r.cp949 && c.line_breaks + c.ampersands + c.brackets + c.quoted + c.closed + c.references == 0) {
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
