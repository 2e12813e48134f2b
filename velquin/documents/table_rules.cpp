#include "velquin/documents/table_rules.hpp"

#include <Python.h>

#include "velquin/core/text.hpp"

namespace velquin::tables {

// The host's default limit on the digits of an int() text.
static constexpr size_t kIntMaxStrDigits = 4300;

int parse_span_text(std::string_view raw, int cap) {
    std::string_view s = text::strip(raw);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    bool any = false;
    bool last_underscore = false;
    size_t digits = 0;
    while (i < s.size()) {
        if (s[i] == '_') {
            if (!any || last_underscore) return 1;
            last_underscore = true;
            ++i;
            continue;
        }
        char32_t cp = text::next_cp(s, i);
        int d = cp < 0x80 ? ((cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1)
                          : Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(cp));
        if (d < 0) return 1;
        any = true;
        last_underscore = false;
        ++digits;
        if (value <= cap) value = value * 10 + d;  // saturates well above any cap
    }
    if (!any || last_underscore) return 1;
    // int() refuses a text of more digits than the host's limit (leading zeros
    // count, underscores do not).
    if (digits > kIntMaxStrDigits) return 1;
    if (negative || value < 1) return 1;
    return value > cap ? cap : static_cast<int>(value);
}

void add_piece(std::string_view raw, std::string& out, bool& sep) {
    std::string_view s = text::strip(raw);
    if (s.empty()) return;
    if (sep) out.push_back(' ');
    out.append(s);
    sep = true;
}

}  // namespace velquin::tables
