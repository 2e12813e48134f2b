// Text helpers on UTF-8 with the host's semantics: lengths and cuts count code
// points; white space is Python's str.isspace set; character classes and case
// come from the host's Unicode database. None of them needs the GIL.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::text {

// Decodes the code point at `i` and advances `i`. Malformed bytes decode as
// U+FFFD one byte at a time, so a walk always ends.
char32_t next_cp(std::string_view s, size_t& i);
// Decodes the code point that ends at byte `i` (> 0) and moves `i` back to its
// start: the reverse of next_cp (a malformed byte is one U+FFFD on its own).
char32_t prev_cp(std::string_view s, size_t& i);
// Byte offset `n` code points after / before byte `at`, clamped to the text.
size_t forward_cps(std::string_view s, size_t at, size_t n);
size_t back_cps(std::string_view s, size_t at, size_t n);
void append_cp(std::string& out, char32_t cp);
// bytes.decode("utf-8") (strict: no overlong forms, no surrogates); nullopt
// where the host raises UnicodeDecodeError.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
// Whether the text holds a lone surrogate (U+D800..U+DFFF), as to_utf8 keeps
// one (ED A0..BF xx). One vectorised pass.
bool has_surrogates(std::string_view s);
// `utf8` with every lone surrogate (as to_utf8 keeps one) written as its
// escape, for text printed to a stream in UTF-8, which refuses them: a path's
// undecodable byte (U+DC80..U+DCFF, os.fsdecode's) as "\xNN" of that byte,
// any other as "\uXXXX", which is Python's backslashreplace of a path's own
// bytes. With `in_json`, `utf8` is a JSON text whose strings hold the
// surrogates (json.dumps with ensure_ascii=False leaves them so): each
// escape's backslash is escaped too, so that the string reads as the text a
// line shows. The escapes are for reading, not to be parsed back into bytes.
std::string escape_surrogates(std::string_view utf8, bool in_json = false);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

size_t cp_len(std::string_view s);
// Byte offset of code point `cp_index` (clamped to the end).
size_t byte_offset(std::string_view s, size_t cp_index);
// Code-point index of byte offset `byte` (which must sit on a boundary).
size_t cp_index(std::string_view s, size_t byte);
// s[start:stop] with Python's clamping and negative indices.
std::string slice(std::string_view s, long start, long stop);
std::string head(std::string_view s, size_t n);  // s[:n]

// ASCII: every byte below 0x80 (true for "").
bool is_ascii(std::string_view s);
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Python str.isspace of one code point.
bool is_space(char32_t c);
// Bytes of the white-space code point starting at byte `i` (< s.size()), 0 if none.
size_t space_len(std::string_view s, size_t i);
// First byte at or after `pos` (and before `limit`) that does not start white
// space; `limit` (clamped to the text) when all of it is white space.
size_t skip_space(std::string_view s, size_t pos, size_t limit = std::string_view::npos);
// Start of the run of white space that ends at byte `end`, not before `floor`.
size_t skip_space_back(std::string_view s, size_t end, size_t floor = 0);
bool is_digit(char32_t c);    // str.isdigit
bool is_decimal(char32_t c);  // str.isdecimal
bool is_alpha(char32_t c);    // str.isalpha
bool is_numeric(char32_t c);  // str.isnumeric
bool is_alnum(char32_t c);    // str.isalnum
// unicodedata.decimal(c, -1): the value 0-9 of a decimal digit of any script, else -1.
int decimal_value(char32_t c);
// Whole-text forms: false for "" as in Python.
bool all_digit(std::string_view s);
bool all_decimal(std::string_view s);
bool all_alnum(std::string_view s);
bool all_space(std::string_view s);

// str.strip() / lstrip() / rstrip() with no argument.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// str.strip(chars): strips code points found in `chars`.
std::string_view strip_chars(std::string_view s, std::string_view chars);
// str.split() with no argument.
std::vector<std::string_view> split_ws(std::string_view s);
// " ".join(s.split())
std::string collapse_ws(std::string_view s);

// str.lower() / str.upper() exactly as the host: full mappings (one code point
// may become up to three), and for lower() the final-sigma rule. No GIL needed:
// the table is generated from the host's own Unicode database at build time.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// s.lower() == lowered, without building the lower-cased text when s is ASCII.
bool lower_equals(std::string_view s, std::string_view lowered);
// The Unicode version the case table was generated from (unicodedata.unidata_version).
const char* case_table_version();

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Korean particles after a name ----------------------------------------------
// Whether a particle after `word` takes its form for a closing consonant ("이",
// "을", "은") rather than for a vowel ("가", "를", "는"): a Hangul syllable by its
// final consonant; a digit as it is read (영, 일, 삼, 육, 칠, 팔); a Latin name
// as loanwords are read, closed by l, m, n and ng ("Velquin" is read 벨퀸) and
// open otherwise ("Tidemark", 타이드마크).
bool ends_closed(std::string_view word);
// `word` followed by the particle that fits it: `closed` or `open`.
std::string with_particle(std::string_view word, std::string_view closed, std::string_view open);

}  // namespace velquin::text
