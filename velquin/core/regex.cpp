// Python `re` semantics on PCRE2. See regex.hpp.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "velquin/core/regex.hpp"

#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::re {

// PCRE2 ran out of backtracking memory (a long but linear repetition).
struct OutOfFrames {};

namespace {

// Python's str.isspace set, written as class members.
constexpr const char* kSpaceMembers =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// With re.ASCII: [ \t\n\r\f\v].
constexpr const char* kAsciiSpaceMembers = "\\t-\\r\\x{20}";

using text::is_ascii_digit;
bool is_ascii_letter(char c) { return text::is_ascii_alpha(static_cast<unsigned char>(c)); }
bool is_oct_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_verbose_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void pattern_error(const std::string& message) {
    raise(module_attr("re", "error"), message);
}

std::string hex_escape(uint32_t cp) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\\x{%x}", cp);
    return buf;
}

// Characters that Python's re.IGNORECASE holds equal and Unicode case folding
// (PCRE2's caseless matching) does not: the host lowers İ to i and adds ı to
// i's cases, and adds the pairs below, which folding keeps apart. Wherever a
// pattern ignores case (and is not ASCII-only), a literal member stands for its
// whole set and a class holding a member holds the whole set.
constexpr std::array<std::array<uint32_t, 4>, 4> kHostCaseSets = {{
    {0x49, 0x69, 0x130, 0x131},  // I i İ ı
    {0x390, 0x1FD3, 0, 0},       // ΐ ΐ
    {0x3B0, 0x1FE3, 0, 0},       // ΰ ΰ
    {0xFB05, 0xFB06, 0, 0},      // ﬅ ﬆ
}};

const std::array<uint32_t, 4>* host_case_set(uint32_t cp) {
    for (const auto& set : kHostCaseSets)
        for (uint32_t m : set)
            if (m && m == cp) return &set;
    return nullptr;
}

std::string class_members(const std::array<uint32_t, 4>& set) {
    std::string out;
    for (uint32_t m : set)
        if (m) out += hex_escape(m);
    return out;
}

// The members of the host's case sets that a caseless PCRE2 class with this
// body would leave out although it holds another member of their set: found
// by asking PCRE2 itself, so ranges, escapes and properties all count.
std::string missing_case_members(const std::string& body) {
    if (body.empty()) return {};
    std::string probe = "[";
    if (body[0] == '^') probe += '\\';
    probe += body;
    probe += ']';
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(probe.data()), probe.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
    if (!code) return {};  // the whole pattern fails to compile and says so
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    std::string out;
    for (const auto& set : kHostCaseSets) {
        std::string absent;
        bool any = false;
        for (uint32_t m : set) {
            if (!m) continue;
            std::string one;
            text::append_cp(one, m);
            int rc = md ? pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(one.data()), one.size(), 0,
                                      PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr)
                        : PCRE2_ERROR_NOMATCH;
            if (rc >= 0) {
                any = true;
            } else {
                absent += hex_escape(m);
            }
        }
        if (any) out += absent;
    }
    if (md) pcre2_match_data_free(md);
    pcre2_code_free(code);
    if (!md) throw std::bad_alloc();
    return out;
}

// Rewrites a Python pattern into PCRE2 syntax. The walk is byte-wise: every
// character with a meaning is ASCII, and UTF-8 continuation bytes never are.
class Translator {
  public:
    Translator(std::string_view p, int flags)
        : p_(p), verbose_(flags & VERBOSE), ascii_(flags & ASCII), caseless_(flags & IGNORECASE) {}

    std::string run() {
        // Global inline flags must lead the pattern in Python; read them first
        // so that `(?a)` can pick the white-space set.
        scan_leading_flags();
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (verbose_ && is_verbose_space(c)) {
                ++i_;
            } else if (verbose_ && c == '#') {
                while (i_ < p_.size() && p_[i_] != '\n') ++i_;
            } else if (c == '\\') {
                escape_outside();
            } else if (c == '[') {
                char_class();
            } else if (c == '(') {
                open_group();
            } else if (c == ')') {
                if (!stack_.empty()) {
                    verbose_ = stack_.back().verbose;
                    caseless_ = stack_.back().caseless;
                    stack_.pop_back();
                }
                out_ += c;
                ++i_;
            } else if (c == '{') {
                brace();
            } else if (folds() && (c == 'i' || c == 'I' || static_cast<unsigned char>(c) >= 0xC0)) {
                size_t at = i_;
                char32_t cp = text::next_cp(p_, i_);
                literal(cp, p_.substr(at, i_ - at));
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

    bool ascii() const { return ascii_; }

  private:
    struct Scope {
        bool verbose, caseless;
    };

    const char* space_members() const { return ascii_ ? kAsciiSpaceMembers : kSpaceMembers; }

    // Whether case is ignored here the host's way (see kHostCaseSets).
    bool folds() const { return caseless_ && !ascii_; }

    // A literal character outside a class, written `text`: its host case set
    // where case is ignored and it belongs to one.
    void literal(uint32_t cp, std::string_view text) {
        const std::array<uint32_t, 4>* set = folds() ? host_case_set(cp) : nullptr;
        if (set) {
            out_ += '[' + class_members(*set) + ']';
        } else {
            out_ += text;
        }
    }

    void open_scope() { stack_.push_back(Scope{verbose_, caseless_}); }

    void scan_leading_flags() {
        size_t j = 0;
        while (j + 2 < p_.size() && p_[j] == '(' && p_[j + 1] == '?') {
            size_t k = j + 2;
            while (k < p_.size() && p_[k] != '\0' && std::strchr("aiLmsux", p_[k])) ++k;
            if (k == j + 2 || k >= p_.size() || p_[k] != ')') break;
            for (size_t m = j + 2; m < k; ++m) {
                if (p_[m] == 'x') verbose_ = true;
                if (p_[m] == 'a') ascii_ = true;
                if (p_[m] == 'i') caseless_ = true;
            }
            j = k + 1;
        }
    }

    // Reads exactly `n` hex digits at i_; returns false when they are not there.
    bool read_hex(size_t n, uint32_t& value) {
        if (i_ + n > p_.size()) return false;
        value = 0;
        for (size_t k = 0; k < n; ++k) {
            char h = p_[i_ + k];
            if (!is_hex_digit(h)) return false;
            value = value * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        i_ += n;
        return true;
    }

    // `\x`, `\u`, `\U` and `\N{...}` (i_ is just past the letter). Returns the code point.
    uint32_t code_escape(char letter) {
        uint32_t v = 0;
        if (letter == 'x' || letter == 'u' || letter == 'U') {
            size_t n = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
            size_t at = i_;
            if (!read_hex(n, v)) {
                pattern_error("incomplete escape \\" + std::string(1, letter) +
                              std::string(p_.substr(at, std::min(n, p_.size() - at))) +
                              " at position " + std::to_string(at - 2));
            }
            if (v > 0x10FFFF) pattern_error("bad escape \\U at position " + std::to_string(at - 2));
            return v;
        }
        // \N{NAME}
        size_t at = i_ - 2;
        if (i_ >= p_.size() || p_[i_] != '{') pattern_error("missing {, at position " + std::to_string(i_));
        size_t close = p_.find('}', i_);
        if (close == std::string_view::npos || close == i_ + 1)
            pattern_error("missing character name at position " + std::to_string(i_ + 1));
        std::string name(p_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
        try {
            py::object ch = module_attr("unicodedata", "lookup")(from_utf8(name));
            return static_cast<uint32_t>(PyUnicode_ReadChar(ch.ptr(), 0));
        } catch (py::error_already_set&) {
            pattern_error("undefined character name '" + name + "' at position " + std::to_string(at));
        }
    }

    // The letter after a backslash (i_ at the backslash); moves past both.
    char escape_letter() {
        if (i_ + 1 >= p_.size()) pattern_error("bad escape (end of pattern) at position " + std::to_string(i_));
        char c = p_[i_ + 1];
        i_ += 2;
        return c;
    }

    // The escapes read alike in and out of a class: code points, and the
    // letters PCRE2 reads as Python does. False for any other.
    bool common_escape(char c, std::string& out) {
        switch (c) {
            case 'v': out += "\\x{b}"; return true;
            case 'x': case 'u': case 'U': case 'N': out += hex_escape(code_escape(c)); return true;
            case 'a': case 'd': case 'D': case 'f': case 'n': case 'r': case 't': case 'w': case 'W':
                out += '\\';
                out += c;
                return true;
            default: return false;
        }
    }

    // An escaped character that is itself: punctuation stays escaped, an
    // escaped non-ASCII character is the character.
    static void literal_escape(char c, std::string& out) {
        if (static_cast<unsigned char>(c) < 0x80) out += '\\';
        out += c;
    }

    void escape_outside() {
        size_t at = i_;
        char c = escape_letter();
        if (c == 'x' || c == 'u' || c == 'U' || c == 'N') {
            uint32_t cp = code_escape(c);
            literal(cp, hex_escape(cp));
            return;
        }
        if (common_escape(c, out_)) return;
        switch (c) {
            case 's':
            case 'S':
                out_ += c == 's' ? "[" : "[^";
                out_ += space_members();
                out_ += ']';
                return;
            case 'Z': out_ += "\\z"; return;
            // Python's \B never matches in an empty text.
            case 'B': out_ += "(?:\\B(?!\\A\\z))"; return;
            case 'b': out_ += "\\b"; return;
            case 'A': out_ += "\\A"; return;
            default: break;
        }
        if (c == '0') {
            uint32_t v = 0;
            for (int k = 0; k < 2 && i_ < p_.size() && is_oct_digit(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
            literal(v, hex_escape(v));
            return;
        }
        if (is_ascii_digit(c)) {
            // Three octal digits are a character; otherwise one or two digits
            // are a group reference.
            if (i_ < p_.size() && is_ascii_digit(p_[i_])) {
                if (is_oct_digit(c) && is_oct_digit(p_[i_]) && i_ + 1 < p_.size() && is_oct_digit(p_[i_ + 1])) {
                    uint32_t v = (c - '0') * 64 + (p_[i_] - '0') * 8 + (p_[i_ + 1] - '0');
                    if (v > 0377)
                        pattern_error("octal escape value \\" + std::string(p_.substr(at + 1, 3)) +
                                      " outside of range 0-0o377 at position " + std::to_string(at));
                    i_ += 2;
                    literal(v, hex_escape(v));
                    return;
                }
                int g = (c - '0') * 10 + (p_[i_] - '0');
                ++i_;
                out_ += "\\g{" + std::to_string(g) + "}";
                return;
            }
            out_ += "\\g{" + std::string(1, c) + "}";
            return;
        }
        if (is_ascii_letter(c)) pattern_error("bad escape \\" + std::string(1, c) + " at position " + std::to_string(at));
        if (static_cast<unsigned char>(c) >= 0xC0 && folds()) {
            // An escaped non-ASCII character is the character.
            i_ = at + 1;
            char32_t cp = text::next_cp(p_, i_);
            literal(cp, p_.substr(at + 1, i_ - at - 1));
            return;
        }
        literal_escape(c, out_);
    }

    // One member escape inside a class (i_ at the backslash). Appends to `body`;
    // sets `non_space` for `\S`.
    void escape_in_class(std::string& body, bool& non_space) {
        size_t at = i_;
        char c = escape_letter();
        if (common_escape(c, body)) return;
        switch (c) {
            case 's': body += space_members(); return;
            case 'S': non_space = true; return;
            case 'b': body += "\\x{8}"; return;
            default: break;
        }
        if (is_oct_digit(c)) {
            uint32_t v = c - '0';
            for (int k = 0; k < 2 && i_ < p_.size() && is_oct_digit(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
            if (v > 0377) pattern_error("octal escape value outside of range 0-0o377 at position " + std::to_string(at));
            body += hex_escape(v);
            return;
        }
        if (is_ascii_digit(c) || is_ascii_letter(c))
            pattern_error("bad escape \\" + std::string(1, c) + " at position " + std::to_string(at));
        literal_escape(c, body);
    }

    void char_class() {
        size_t at = i_;
        ++i_;
        bool negated = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negated = true;
            ++i_;
        }
        std::string body;
        bool non_space = false;
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) pattern_error("unterminated character set at position " + std::to_string(at));
            char c = p_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (c == '\\') {
                escape_in_class(body, non_space);
            } else if (c == '[' || c == ']') {
                // PCRE2 would read "[:alpha:]" as a POSIX class: Python never does.
                body += '\\';
                body += c;
                ++i_;
            } else {
                body += c;
                ++i_;
            }
        }
        if (folds()) {
            std::string missing = missing_case_members(body);
            if (!missing.empty()) {
                // Ahead of the body; a leading "-" of the body stays a literal.
                if (body[0] == '-') body.insert(body.begin(), '\\');
                body.insert(0, missing);
            }
        }
        const char* ws = space_members();
        if (!non_space) {
            out_ += negated ? "[^" : "[";
            out_ += body;
            out_ += ']';
        } else if (!negated) {
            // [body\S]: a member of body, or anything that is not white space.
            if (body.empty()) {
                out_ += std::string("[^") + ws + "]";
            } else {
                out_ += "(?:[" + body + "]|[^" + ws + "])";
            }
        } else {
            // [^body\S]: white space that is not a member of body.
            if (body.empty()) {
                out_ += std::string("[") + ws + "]";
            } else {
                out_ += "(?:(?![" + body + "])[" + ws + "])";
            }
        }
    }

    void open_group() {
        ++i_;
        if (i_ >= p_.size() || p_[i_] != '?') {
            open_scope();
            out_ += '(';
            return;
        }
        // "(?"
        size_t j = i_ + 1;
        if (j < p_.size() && p_[j] == '#') {
            // Comment: runs to the first unescaped ')'.
            size_t k = j + 1;
            while (k < p_.size() && p_[k] != ')') k += (p_[k] == '\\') ? 2 : 1;
            if (k >= p_.size()) pattern_error("missing ), unterminated comment at position " + std::to_string(i_ - 1));
            i_ = k + 1;
            return;
        }
        if (j < p_.size() && p_[j] == 'P' && j + 1 < p_.size() && p_[j + 1] == '=') {
            // (?P=name): a back reference, not a group.
            size_t close = p_.find(')', j);
            if (close == std::string_view::npos) pattern_error("missing ), unterminated name at position " + std::to_string(j + 2));
            out_ += "(?P=";
            out_ += p_.substr(j + 2, close - j - 2);
            out_ += ')';
            i_ = close + 1;
            return;
        }
        if (j < p_.size() && p_[j] == '(') {
            // Conditional (?(id/name)yes|no): copy the condition as it is.
            size_t close = p_.find(')', j);
            if (close == std::string_view::npos) pattern_error("missing ), unterminated name at position " + std::to_string(j + 1));
            open_scope();
            out_ += "(?";
            out_ += p_.substr(j, close - j + 1);
            i_ = close + 1;
            return;
        }
        // Flags: (?aiLmsux) or (?aiLmsux-imsx:...)
        size_t k = j;
        std::string on, off;
        bool minus = false;
        bool set_verbose = false, clear_verbose = false;
        bool set_caseless = false, clear_caseless = false;
        while (k < p_.size() && p_[k] != '\0' && (std::strchr("aiLmsux", p_[k]) || p_[k] == '-')) {
            char f = p_[k];
            if (f == '-') {
                if (minus) break;
                minus = true;
            } else if (f == 'i' || f == 'm' || f == 's') {
                (minus ? off : on) += f;
                if (f == 'i') (minus ? clear_caseless : set_caseless) = true;
            } else if (f == 'x') {
                (minus ? clear_verbose : set_verbose) = true;
            }
            // 'a' was read by scan_leading_flags; 'u' is the default; 'L' is bytes-only.
            ++k;
        }
        if (k > j && k < p_.size() && (p_[k] == ')' || p_[k] == ':')) {
            if (p_[k] == ')') {
                // Global flags (read already by scan_leading_flags for x and a).
                if (!on.empty()) out_ += "(?" + on + ")";
                if (set_verbose) verbose_ = true;
                if (set_caseless) caseless_ = true;
                i_ = k + 1;
                return;
            }
            open_scope();
            if (set_verbose) verbose_ = true;
            if (clear_verbose) verbose_ = false;
            if (set_caseless) caseless_ = true;
            if (clear_caseless) caseless_ = false;
            out_ += "(?" + on;
            if (!off.empty()) out_ += "-" + off;
            out_ += ':';
            i_ = k + 1;
            return;
        }
        // Any other extension: (?: (?= (?! (?<= (?<! (?> (?P<name>...
        open_scope();
        out_ += '(';
        if (j < p_.size() && p_[j] == 'P' && j + 1 < p_.size() && p_[j + 1] == '<') {
            size_t close = p_.find('>', j);
            if (close == std::string_view::npos) pattern_error("missing >, unterminated name at position " + std::to_string(j + 2));
            out_ += p_.substr(i_, close + 1 - i_);
            i_ = close + 1;
        }
    }

    // `{` outside a class: a repeat {m}, {m,}, {,n}, {m,n}, {,} or a literal.
    void brace() {
        size_t k = i_ + 1;
        size_t lo_start = k;
        while (k < p_.size() && is_ascii_digit(p_[k])) ++k;
        std::string_view lo = p_.substr(lo_start, k - lo_start);
        std::string_view hi;
        bool comma = false;
        if (k < p_.size() && p_[k] == ',') {
            comma = true;
            size_t hi_start = ++k;
            while (k < p_.size() && is_ascii_digit(p_[k])) ++k;
            hi = p_.substr(hi_start, k - hi_start);
        }
        if (k >= p_.size() || p_[k] != '}' || (!comma && lo.empty())) {
            out_ += "\\{";
            ++i_;
            return;
        }
        out_ += '{';
        out_ += lo.empty() ? std::string_view("0") : lo;
        if (comma) {
            out_ += ',';
            out_ += hi;
        }
        out_ += '}';
        i_ = k + 1;
    }

    std::string_view p_;
    size_t i_ = 0;
    bool verbose_;
    bool ascii_;
    bool caseless_;
    std::vector<Scope> stack_;
    std::string out_;
};

// Matching state: match data, a match context with limits and a JIT stack.
// A match borrows one for its length, so matches on different threads never
// share one.
//
// Not a thread_local: glibc gives a thread the thread-local storage of a
// module loaded with dlopen on the thread's first use of it, and registering
// the destructor of a thread_local object allocates too; both end the whole
// process when memory has run out ("failed to register TLS destructor: out of
// memory"), which is where a reading thread's first match would be. Made here
// when needed, a state that cannot be made is a bad_alloc (a MemoryError).
struct MatchState {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    pcre2_match_context* ctx = nullptr;
    pcre2_jit_stack* stack = nullptr;

    MatchState() {
        ctx = pcre2_match_context_create(nullptr);
        if (!ctx) throw std::bad_alloc();
        // 256 MiB for the interpreter's backtracking frames.
        pcre2_set_heap_limit(ctx, 256 * 1024);
        stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
        if (stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    MatchState(const MatchState&) = delete;
    MatchState& operator=(const MatchState&) = delete;
    ~MatchState() {
        if (md) pcre2_match_data_free(md);
        if (stack) pcre2_jit_stack_free(stack);
        if (ctx) pcre2_match_context_free(ctx);
    }
    pcre2_match_data* data(uint32_t need) {
        if (!md || pairs < need) {
            if (md) pcre2_match_data_free(md);
            md = pcre2_match_data_create(need, nullptr);
            if (!md) {
                pairs = 0;
                throw std::bad_alloc();
            }
            pairs = need;
        }
        return md;
    }
};

// States between matches, for the next match on any thread: as many as
// threads have matched at once, up to the slots; one more is freed as its
// match ends. Never freed otherwise (a daemon thread may still be matching
// while the process exits).
std::array<std::atomic<MatchState*>, 16> spare_states{};

// A state for one match, given back as it ends.
class StateLoan {
  public:
    StateLoan() {
        for (auto& slot : spare_states) {
            if (slot.load(std::memory_order_relaxed) && (state_ = slot.exchange(nullptr, std::memory_order_acquire))) {
                return;
            }
        }
        state_ = new MatchState();
    }
    StateLoan(const StateLoan&) = delete;
    StateLoan& operator=(const StateLoan&) = delete;
    ~StateLoan() {
        for (auto& slot : spare_states) {
            MatchState* empty = nullptr;
            if (slot.compare_exchange_strong(empty, state_, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
        delete state_;
    }
    MatchState& operator*() const { return *state_; }
    MatchState* operator->() const { return state_; }

  private:
    MatchState* state_ = nullptr;
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

constexpr size_t npos = std::string_view::npos;

}  // namespace

std::string translate(std::string_view python_pattern, int flags) {
    return Translator(python_pattern, flags).run();
}

// Variants: 0 search, 1 anchored (match), 2 anchored at both ends (fullmatch).
// JIT code ignores match-time ANCHORED, so each variant is compiled with the
// option, the first time it is used.
struct Regex::Impl {
    std::string translated;
    uint32_t options = 0;
    std::array<pcre2_code*, 3> code{};
    std::array<std::once_flag, 3> once;
    uint32_t groups = 0;
    PyObject* host = nullptr;  // cached re.compile(...); guarded by the GIL

    ~Impl() {
        for (auto* c : code)
            if (c) pcre2_code_free(c);
        // At interpreter shutdown the host object may already be gone.
        if (host && Py_IsInitialized() && PyGILState_Check()) Py_DECREF(host);
    }

    static pcre2_code* compile(const std::string& pat, uint32_t options, int* err, PCRE2_SIZE* off) {
        pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
        if (!cc) throw std::bad_alloc();
        pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), options, err,
                                      off, cc);
        pcre2_compile_context_free(cc);
        if (c) pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
        return c;
    }

    const pcre2_code* variant(int v) {
        if (v == 0) return code[0];
        std::call_once(once[v], [&] {
            uint32_t extra = v == 1 ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
            int err = 0;
            PCRE2_SIZE off = 0;
            code[v] = compile(translated, options | extra, &err, &off);
        });
        return code[v];
    }
};

Regex::Regex(std::string_view python_pattern, int flags)
    : pattern_(python_pattern), flags_(flags), impl_(std::make_unique<Impl>()) {
    Translator tr(python_pattern, flags);
    try {
        impl_->translated = tr.run();
    } catch (py::error_already_set&) {
        // Prefer the host's own wording where it refuses the pattern as well.
        py_pattern();
        throw;
    }
    uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
    if (!tr.ascii()) opts |= PCRE2_UCP;
    if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
    if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
    if (flags & DOTALL) opts |= PCRE2_DOTALL;
    impl_->options = opts;
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code[0] = Impl::compile(impl_->translated, opts, &err, &off);
    if (!impl_->code[0]) {
        // The host's own message where it refuses the pattern too.
        py_pattern();
        pattern_error("cannot compile pattern " + velquin::repr(from_utf8(pattern_)) + ": " + pcre2_message(err) +
                      " (at offset " + std::to_string(off) + " of the rewritten pattern)");
    }
    pcre2_pattern_info(impl_->code[0], PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

int Regex::group_count() const { return static_cast<int>(impl_->groups); }

int Regex::group_index(std::string_view name) const {
    std::string n(name);
    int rc = pcre2_substring_number_from_name(impl_->code[0], reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc > 0 ? rc : -1;
}

py::object Regex::py_pattern() const {
    if (!impl_->host) {
        int host_flags = 0;
        if (flags_ & IGNORECASE) host_flags |= 2;
        if (flags_ & MULTILINE) host_flags |= 8;
        if (flags_ & DOTALL) host_flags |= 16;
        if (flags_ & VERBOSE) host_flags |= 64;
        if (flags_ & ASCII) host_flags |= 256;
        py::object compiled = module_attr("re", "compile")(from_utf8(pattern_), host_flags);
        if (!impl_->host) impl_->host = compiled.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(impl_->host);
}

std::optional<Match> Regex::run(std::string_view s, size_t pos, unsigned options) const {
    if (pos > s.size()) return std::nullopt;
    int v = (options >> 24) & 3;
    uint32_t match_opts = options & 0x00FFFFFFu;
    const pcre2_code* code = impl_->variant(v);
    if (!code) throw std::bad_alloc();
    StateLoan ts;
    pcre2_match_data* md = ts->data(impl_->groups + 1);
    auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    // Steps allowed: enough for any linear scan of this subject.
    uint64_t steps = std::max<uint64_t>(10'000'000, 100 * static_cast<uint64_t>(s.size()));
    pcre2_set_match_limit(ts->ctx, static_cast<uint32_t>(std::min<uint64_t>(steps, UINT32_MAX)));
    int rc = pcre2_match(code, subject, s.size(), pos, match_opts, md, ts->ctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, subject, s.size(), pos, match_opts | PCRE2_NO_JIT, md, ts->ctx);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc == PCRE2_ERROR_MATCHLIMIT) {
        throw LimitError("regular expression " + pattern_ + " gave up: " + pcre2_message(rc));
    }
    if (rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        throw OutOfFrames();
    }
    if (rc < 0) throw std::runtime_error("regular expression " + pattern_ + " failed: " + pcre2_message(rc));
    Match m;
    m.subject_ = s;
    m.re_ = this;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.ov_.resize(2 * (impl_->groups + 1));
    for (size_t k = 0; k < m.ov_.size(); ++k) {
        // Groups beyond the highest set one are unset (PCRE2_UNSET is ~0).
        m.ov_[k] = (k < 2 * static_cast<size_t>(rc)) ? ov[k] : PCRE2_UNSET;
        if (m.ov_[k] == PCRE2_UNSET) m.ov_[k] = npos;
    }
    return m;
}

namespace {
constexpr unsigned kMatch = 1u << 24;
constexpr unsigned kFull = 2u << 24;
}  // namespace

// The host's own pattern serves where PCRE2 cannot give Python's answer: a
// subject holding lone surrogates (PCRE2 never matches them as characters) and
// a match that exhausts PCRE2's backtracking limits (Python has none).
Subject::Subject(std::string_view s) : text_(s), surrogates_(text::has_surrogates(s)) {}

Subject Subject::of(py::handle str) {
    if (PyUnicode_Check(str.ptr())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size))
            return Subject(std::string_view(data, static_cast<size_t>(size)), false);
        PyErr_Clear();
    }
    auto owned = std::make_shared<const std::string>(to_utf8(str));
    Subject out(*owned, true);
    out.owned_ = std::move(owned);
    return out;
}

Subject Subject::substr(size_t pos, size_t n) const {
    pos = std::min(pos, text_.size());
    std::string_view part = text_.substr(pos, n);
    Subject out = surrogates_ ? Subject(part) : Subject(part, false);
    out.owned_ = owned_;
    return out;
}

// Code-point to byte offsets, cheap for increasing positions.
class CpCursor {
  public:
    explicit CpCursor(std::string_view s) : s_(s) {}
    size_t byte(size_t cp) {
        if (cp < cp_) cp_ = byte_ = 0;
        while (cp_ < cp && byte_ < s_.size()) {
            text::next_cp(s_, byte_);
            ++cp_;
        }
        return byte_;
    }

  private:
    std::string_view s_;
    size_t cp_ = 0, byte_ = 0;
};

Match Regex::from_host(py::handle hm, std::string_view s, CpCursor& cur) const {
    Match m;
    m.subject_ = s;
    m.re_ = this;
    m.ov_.assign(2 * (impl_->groups + 1), npos);
    for (uint32_t g = 0; g <= impl_->groups; ++g) {
        py::tuple span = hm.attr("span")(g);
        long a = span[0].cast<long>(), b = span[1].cast<long>();
        if (a < 0) continue;
        m.ov_[2 * g] = cur.byte(static_cast<size_t>(a));
        m.ov_[2 * g + 1] = cur.byte(static_cast<size_t>(b));
    }
    m.base_byte_ = m.ov_[0];
    m.base_cp_ = text::cp_index(s, m.ov_[0]);
    return m;
}

std::optional<Match> Regex::host_run(std::string_view s, size_t pos, unsigned options) const {
    py::gil_scoped_acquire gil;
    py::str subject = from_utf8(s);
    const char* method = options == kMatch ? "match" : options == kFull ? "fullmatch" : "search";
    py::object hm = py_pattern().attr(method)(subject, text::cp_index(s, pos));
    if (hm.is_none()) return std::nullopt;
    CpCursor cur(s);
    return from_host(hm, s, cur);
}

std::optional<Match> Regex::first(const Subject& subject, size_t pos, unsigned options) const {
    std::string_view s = subject.text();
    std::optional<Match> m;
    if (subject.surrogates()) {
        m = host_run(s, pos, options);
    } else {
        try {
            m = run(s, pos, options);
        } catch (const OutOfFrames&) {
            m = host_run(s, pos, options);
        }
    }
    if (m) m->owner_ = subject.owned_;
    return m;
}

std::optional<Match> Regex::search(const Subject& s, size_t pos) const { return first(s, pos, 0); }
std::optional<Match> Regex::match(const Subject& s, size_t pos) const { return first(s, pos, kMatch); }
std::optional<Match> Regex::fullmatch(const Subject& s, size_t pos) const { return first(s, pos, kFull); }

namespace {
// Walks the successive matches of a scan with Python's rules: after an empty
// match the next one may start at the same place but must not be empty there
// (Python 3.7+). Keeps the code-point index of the scan position up to date.
template <class Run, class Visit>
void scan(std::string_view s, int limit, Run&& run, Visit&& visit) {
    size_t pos = 0, pos_cp = 0;
    bool after_empty = false;
    int n = 0;
    while (pos <= s.size() && (limit <= 0 || n < limit)) {
        std::optional<Match> m = run(pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0u);
        if (!m) break;
        after_empty = m->start() == m->end();
        size_t next = m->end();
        size_t next_cp = pos_cp + text::cp_len(s.substr(pos, next - pos));
        visit(*m, pos, pos_cp);
        pos = next;
        pos_cp = next_cp;
        ++n;
    }
}
}  // namespace

std::vector<Match> Regex::collect(const Subject& subject, int limit) const {
    std::string_view s = subject.text();
    std::vector<Match> out;
    if (!subject.surrogates()) {
        try {
            scan(
                s, limit, [&](size_t pos, unsigned opts) { return run(s, pos, opts); },
                [&](Match& m, size_t pos, size_t pos_cp) {
                    m.base_byte_ = pos;
                    m.base_cp_ = pos_cp;
                    m.owner_ = subject.owned_;
                    out.push_back(std::move(m));
                });
            return out;
        } catch (const OutOfFrames&) {
            out.clear();
        }
    }
    // The host's finditer finds exactly the matches sub and split use.
    py::gil_scoped_acquire gil;
    py::str host_subject = from_utf8(s);
    CpCursor cur(s);
    for (py::handle hm : py_pattern().attr("finditer")(host_subject)) {
        if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
        out.push_back(from_host(hm, s, cur));
        out.back().owner_ = subject.owned_;
    }
    return out;
}

std::vector<Match> Regex::finditer(const Subject& s) const { return collect(s, 0); }

std::vector<std::string> Regex::findall(const Subject& s) const {
    if (impl_->groups > 1) throw std::invalid_argument("findall with several groups: use finditer");
    std::vector<std::string> out;
    int g = impl_->groups == 1 ? 1 : 0;
    for (const Match& m : finditer(s)) out.push_back(m.str(g));
    return out;
}

namespace {

// A parsed replacement template: literal pieces and group numbers.
struct Piece {
    std::string literal;
    int group = -1;
};

std::vector<Piece> parse_template(const Regex& re, std::string_view t) {
    std::vector<Piece> pieces;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) pieces.push_back({std::move(lit), -1});
        lit.clear();
    };
    auto bad = [](const std::string& msg) { throw std::invalid_argument(msg); };
    auto add_group = [&](int g, size_t at) {
        if (g > re.group_count()) bad("invalid group reference " + std::to_string(g) + " at position " + std::to_string(at));
        flush();
        pieces.push_back({std::string(), g});
    };
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c != '\\') {
            lit += c;
            ++i;
            continue;
        }
        size_t at = i;
        if (i + 1 >= t.size()) bad("bad escape (end of pattern) at position " + std::to_string(at));
        char e = t[i + 1];
        i += 2;
        if (e == 'g') {
            if (i >= t.size() || t[i] != '<') bad("missing < at position " + std::to_string(i));
            size_t close = t.find('>', i + 1);
            if (close == std::string_view::npos) bad("missing >, unterminated name at position " + std::to_string(i + 1));
            std::string_view name = t.substr(i + 1, close - i - 1);
            if (name.empty()) bad("missing group name at position " + std::to_string(i + 1));
            int g;
            if (std::all_of(name.begin(), name.end(), is_ascii_digit)) {
                g = 0;
                for (char d : name) {
                    g = g * 10 + (d - '0');
                    if (g > 1000000) break;
                }
            } else {
                g = re.group_index(name);
                if (g < 0) {
                    // Distinguish a bad name from an unknown one, as the host does.
                    throw std::out_of_range("unknown group name '" + std::string(name) + "'");
                }
            }
            add_group(g, i + 1);
            i = close + 1;
        } else if (e == '0') {
            uint32_t v = 0;
            for (int k = 0; k < 2 && i < t.size() && is_oct_digit(t[i]); ++k) v = v * 8 + (t[i++] - '0');
            text::append_cp(lit, v);
        } else if (is_ascii_digit(e)) {
            if (i < t.size() && is_ascii_digit(t[i])) {
                if (is_oct_digit(e) && is_oct_digit(t[i]) && i + 1 < t.size() && is_oct_digit(t[i + 1])) {
                    uint32_t v = (e - '0') * 64 + (t[i] - '0') * 8 + (t[i + 1] - '0');
                    if (v > 0377) bad("octal escape value \\" + std::string(t.substr(at + 1, 3)) + " outside of range 0-0o377 at position " + std::to_string(at));
                    i += 2;
                    text::append_cp(lit, v);
                } else {
                    add_group((e - '0') * 10 + (t[i] - '0'), at);
                    ++i;
                }
            } else {
                add_group(e - '0', at);
            }
        } else {
            switch (e) {
                case 'a': lit += '\a'; break;
                case 'b': lit += '\b'; break;
                case 'f': lit += '\f'; break;
                case 'n': lit += '\n'; break;
                case 'r': lit += '\r'; break;
                case 't': lit += '\t'; break;
                case 'v': lit += '\v'; break;
                case '\\': lit += '\\'; break;
                default:
                    if (is_ascii_letter(e)) bad("bad escape \\" + std::string(1, e) + " at position " + std::to_string(at));
                    lit += '\\';
                    lit += e;
            }
        }
    }
    flush();
    return pieces;
}

}  // namespace

std::string Regex::sub(std::string_view repl, const Subject& s, int count) const {
    std::vector<Piece> pieces = parse_template(*this, repl);
    return sub(
        [&](const Match& m) {
            std::string r;
            for (const Piece& p : pieces) {
                if (p.group < 0) {
                    r += p.literal;
                } else {
                    r += m.group(p.group);
                }
            }
            return r;
        },
        s, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, const Subject& subject,
                       int count) const {
    std::string_view s = subject.text();
    std::string out;
    size_t last = 0;
    for (const Match& m : collect(subject, count)) {
        out.append(s.substr(last, m.start() - last));
        out += repl(m);
        last = m.end();
    }
    out.append(s.substr(last));
    return out;
}

std::vector<std::string> Regex::split(const Subject& subject, int maxsplit) const {
    std::string_view s = subject.text();
    std::vector<std::string> out;
    size_t last = 0;
    int groups = group_count();
    for (const Match& m : collect(subject, maxsplit)) {
        out.emplace_back(s.substr(last, m.start() - last));
        for (int g = 1; g <= groups; ++g) out.emplace_back(m.group(g));
        last = m.end();
    }
    out.emplace_back(s.substr(last));
    return out;
}

// Twins ----------------------------------------------------------------------

const Regex& Twins::at(std::string_view name, size_t k) const {
    for (size_t i = 0; i < regexes_.size(); ++i) {
        if (names_[i].empty() || name != names_[i]) continue;
        if (k == 0) return regexes_[i];
        --k;
    }
    throw std::out_of_range("no pattern twin " + std::string(name));
}

Twins twins(py::handle module, std::span<const TwinSpec> specs) {
    Twins out;
    out.regexes_.reserve(specs.size());
    for (const TwinSpec& spec : specs) {
        out.regexes_.emplace_back(spec.pattern, spec.flags);
        out.names_.push_back(spec.name ? spec.name : "");
    }
    // One attribute per name: the host pattern, or a tuple of those sharing it.
    for (size_t i = 0; i < specs.size(); ++i) {
        const char* name = specs[i].name;
        if (!name) continue;
        py::list same;
        bool first = true;
        for (size_t j = 0; j < specs.size(); ++j) {
            if (!specs[j].name || std::strcmp(specs[j].name, name) != 0) continue;
            if (j < i) first = false;
            same.append(out.regexes_[j].py_pattern());
        }
        if (!first) continue;
        module.attr(name) = same.size() == 1 ? py::object(same[0]) : py::object(py::tuple(same));
    }
    return out;
}

// Match ----------------------------------------------------------------------

bool Match::matched(int g) const {
    if (g < 0 || 2 * static_cast<size_t>(g) + 1 >= ov_.size()) return false;
    return ov_[2 * g] != npos;
}

std::string_view Match::group(int g) const {
    if (!matched(g)) return {};
    return subject_.substr(ov_[2 * g], ov_[2 * g + 1] - ov_[2 * g]);
}

std::string_view Match::group(std::string_view name) const {
    return re_ ? group(re_->group_index(name)) : std::string_view();
}

size_t Match::start(int g) const { return matched(g) ? ov_[2 * g] : npos; }
size_t Match::end(int g) const { return matched(g) ? ov_[2 * g + 1] : npos; }
size_t Match::to_cp(size_t byte) const {
    if (byte < base_byte_) return text::cp_index(subject_, byte);
    return base_cp_ + text::cp_len(subject_.substr(base_byte_, byte - base_byte_));
}
size_t Match::cp_start(int g) const { return matched(g) ? to_cp(ov_[2 * g]) : npos; }
size_t Match::cp_end(int g) const { return matched(g) ? to_cp(ov_[2 * g + 1]) : npos; }
int Match::group_count() const { return ov_.empty() ? 0 : static_cast<int>(ov_.size() / 2 - 1); }

}  // namespace velquin::re
