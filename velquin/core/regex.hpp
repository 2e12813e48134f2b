// Regular expressions with Python's `re` semantics on PCRE2 (UTF + UCP, LF
// newlines, JIT). Patterns are written in Python's syntax and compiled once, at
// module initialisation. The wrapper rewrites what PCRE2 reads differently:
// `\s`/`\S` become Python's white-space class (str.isspace), `\Z` is the very
// end, `{,n}` means `{0,n}`, `\uXXXX`/`\UXXXXXXXX` are code points. `\d` is
// Unicode decimal, `$` also matches before a final newline, as in Python.
// Where case is ignored (not ASCII-only), the characters Python holds equal and
// Unicode case folding does not (i, I, İ, ı and a few pairs) are matched as
// Python matches them, in literals, escapes and classes. (With re.ASCII as well,
// PCRE2 still folds K to the Kelvin sign and s to ſ; no pattern here uses that.)
//
// Subjects are UTF-8 (see Subject). Match offsets are byte offsets into the
// subject; use the cp_* accessors (or text::cp_index) where a Python position
// is shown.
//
// A module compiles its patterns once, at initialisation, with re::twins,
// which also sets the `re.Pattern` attributes Python sees.
//
// Construction (and py_pattern) needs the GIL. Every matching call is const
// and may run from several threads at once with the GIL released; it touches
// no Python object, except where the host's own pattern answers (a subject
// holding a lone surrogate, a match beyond PCRE2's backtracking memory), which
// takes the GIL. A Match refers to the subject: keep the subject alive.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::re {

enum Flag : int {
    NONE = 0,
    IGNORECASE = 1,  // re.I
    MULTILINE = 2,   // re.M
    DOTALL = 4,      // re.S
    VERBOSE = 8,     // re.X
    ASCII = 16,      // re.A (\d, \w, \s, \b and case folding limited to ASCII)
};

// A match that runs into the engine's step limit: catastrophic backtracking
// that the host would grind on for ages. The limit grows with the subject, so
// ordinary linear scans of long texts never meet it. pybind11 hands it to
// Python as RuntimeError. Thrown without touching the host, so it is safe while
// the GIL is released. (Running out of backtracking memory on a deep but
// linear repetition is no error: the host's own pattern answers instead.)
struct LimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Regex;
class CpCursor;

// A subject and whether it holds a lone surrogate (U+D800..U+DFFF, which
// to_utf8 keeps as ED A0..BF xx). PCRE2 cannot see one as a character, so a
// subject holding one is matched by the host's own pattern instead. The answer
// belongs to the subject, never to an address: built from a bare text, the
// text is scanned once, here (text::has_surrogates, one vectorised pass); a
// caller that searches one long text many times builds one Subject and passes
// it each time. Where the answer is known already, pass it.
class Subject {
  public:
    Subject(std::string_view s);
    Subject(const std::string& s) : Subject(std::string_view(s)) {}
    Subject(const char* s) : Subject(std::string_view(s)) {}
    Subject(std::string_view s, bool surrogates) noexcept : text_(s), surrogates_(surrogates) {}
    // The UTF-8 of a Python str, with the conversion's own answer: a view of the
    // str's UTF-8 where its fast path gives one (it fails exactly on a lone
    // surrogate), else the surrogatepass bytes, held by the Subject and by its
    // matches. Needs the GIL; keep `str` alive while the Subject or a match of
    // it is used. TypeError for a non-str.
    static Subject of(pybind11::handle str);

    std::string_view text() const { return text_; }
    bool surrogates() const { return surrogates_; }
    size_t size() const { return text_.size(); }
    // Bytes [pos, pos + n) (clamped); a part of a text without lone surrogates
    // has none, so only a part of one that has them is scanned again.
    Subject substr(size_t pos, size_t n = std::string_view::npos) const;

  private:
    friend class Regex;
    std::string_view text_;
    bool surrogates_;
    std::shared_ptr<const std::string> owned_;
};

class Match {
  public:
    // Group g (0 = whole match); an unset group is empty and !matched(g).
    bool matched(int g = 0) const;
    std::string_view group(int g = 0) const;
    std::string_view group(std::string_view name) const;
    std::string str(int g = 0) const { return std::string(group(g)); }
    size_t start(int g = 0) const;  // byte offsets; npos when unset
    size_t end(int g = 0) const;
    size_t cp_start(int g = 0) const;  // code-point offsets
    size_t cp_end(int g = 0) const;
    int group_count() const;  // number of capture groups (without group 0)
    std::string_view subject() const { return subject_; }

  private:
    friend class Regex;
    std::string_view subject_;
    std::shared_ptr<const std::string> owner_;  // the subject's bytes where a Subject held them
    std::vector<size_t> ov_;  // 2 * (groups + 1) byte offsets
    const Regex* re_ = nullptr;
    // A code-point boundary whose index is known (where the search started),
    // so that code-point offsets of matches found in a scan cost only the
    // distance from it.
    size_t base_byte_ = 0;
    size_t base_cp_ = 0;
    size_t to_cp(size_t byte) const;
};

class Regex {
  public:
    // Throws a Python re.error-like ValueError (error_already_set) on a bad pattern.
    explicit Regex(std::string_view python_pattern, int flags = NONE);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;

    // re.search / re.match / re.fullmatch from byte offset `pos`.
    std::optional<Match> search(const Subject& s, size_t pos = 0) const;
    std::optional<Match> match(const Subject& s, size_t pos = 0) const;
    std::optional<Match> fullmatch(const Subject& s, size_t pos = 0) const;
    bool contains(const Subject& s) const { return search(s).has_value(); }

    // re.finditer (Python's rules for empty matches).
    std::vector<Match> finditer(const Subject& s) const;
    // re.findall: group 0 when the pattern has no groups, group 1 when it has
    // one; with several groups, the groups joined is not offered: use finditer
    // (std::invalid_argument, ValueError in Python).
    std::vector<std::string> findall(const Subject& s) const;
    // re.sub with a template (`\1`, `\g<1>`, `\g<name>`, `\n`, `\\`) or a callback.
    // A bad template throws std::invalid_argument with the host's message.
    std::string sub(std::string_view repl, const Subject& s, int count = 0) const;
    std::string sub(const std::function<std::string(const Match&)>& repl, const Subject& s,
                    int count = 0) const;
    // re.split (captured groups are included, unset ones as empty strings).
    std::vector<std::string> split(const Subject& s, int maxsplit = 0) const;

    int group_count() const;
    int group_index(std::string_view name) const;  // -1 when absent
    const std::string& pattern() const { return pattern_; }
    int flags() const { return flags_; }
    // The host's re.compile(pattern, flags): the real `re.Pattern` to expose as
    // a module attribute where one is named.
    pybind11::object py_pattern() const;

  private:
    std::optional<Match> run(std::string_view s, size_t pos, unsigned options) const;
    std::optional<Match> first(const Subject& s, size_t pos, unsigned options) const;
    std::optional<Match> host_run(std::string_view s, size_t pos, unsigned options) const;
    Match from_host(pybind11::handle host_match, std::string_view s, CpCursor& cur) const;
    std::vector<Match> collect(const Subject& s, int limit) const;
    std::string pattern_;
    int flags_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One pattern of a module: the attribute that shows its host pattern (null:
// none), the pattern in Python's syntax and its flags.
struct TwinSpec {
    const char* name;
    std::string_view pattern;
    int flags = NONE;
};

// A module's pattern twins in the order given: the PCRE2 side, for the C++
// logic. Read-only once built, so matching is safe from any thread.
class Twins {
  public:
    size_t size() const { return regexes_.size(); }
    const Regex& operator[](size_t k) const { return regexes_.at(k); }
    // The k-th twin of attribute `name` (std::out_of_range when there is none).
    const Regex& at(std::string_view name, size_t k = 0) const;

  private:
    friend Twins twins(pybind11::handle module, std::span<const TwinSpec> specs);
    std::vector<Regex> regexes_;
    std::vector<std::string> names_;  // "" for a twin without an attribute
};

// Compiles each pattern twice, for PCRE2 and with the host's re.compile, and
// sets `module.<name>` to the host's re.Pattern; twins that share a name make
// one tuple attribute, in their order. A bad pattern raises the host's
// re.error. Needs the GIL (module initialisation).
Twins twins(pybind11::handle module, std::span<const TwinSpec> specs);
inline Twins twins(pybind11::handle module, std::initializer_list<TwinSpec> specs) {
    return twins(module, std::span<const TwinSpec>(specs.begin(), specs.size()));
}

// The PCRE2 text a Python pattern is rewritten to (exposed for tests).
// `flags` matters for VERBOSE (white space and comments are dropped here) and
// ASCII (`\s` is then the ASCII white-space class).
std::string translate(std::string_view python_pattern, int flags = NONE);

}  // namespace velquin::re
