#include "velquin/documents/table_rules.hpp"

#include <algorithm>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"

namespace velquin::tables {

int parse_span_text(std::string_view raw, int cap) {
    std::optional<long long> value = num::parse_int(text::strip(raw), num::Overflow::saturate);
    if (!value) return 1;
    return static_cast<int>(std::clamp<long long>(*value, 1, cap));
}

void add_piece(std::string_view raw, std::string& out, bool& sep) {
    std::string_view s = text::strip(raw);
    if (s.empty()) return;
    if (sep) out.push_back(' ');
    out.append(s);
    sep = true;
}

}  // namespace velquin::tables
