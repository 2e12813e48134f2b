// Text helpers on UTF-8 with the host's semantics: lengths and cuts count code
// points; white space is Python's str.isspace set; character classes and case
// come from the host's Unicode database.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velquin::text {

// Decodes the code point at `i` and advances `i`. Malformed bytes decode as
// U+FFFD one byte at a time, so a walk always ends.
char32_t next_cp(std::string_view s, size_t& i);
void append_cp(std::string& out, char32_t cp);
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

// Python str.isspace of one code point.
bool is_space(char32_t c);
bool is_digit(char32_t c);    // str.isdigit
bool is_decimal(char32_t c);  // str.isdecimal
bool is_alpha(char32_t c);    // str.isalpha
bool is_numeric(char32_t c);  // str.isnumeric
bool is_alnum(char32_t c);    // str.isalnum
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

// str.lower() / str.upper() exactly as the host (ASCII fast path).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace velquin::text
