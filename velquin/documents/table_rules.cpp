/*
 * Implements the out-of-line reading rules of the table header: span texts parsed and clamped, tag
 * names mapped to their TagKind number, white-space runs judged as layout, and RunJoiner's step
 * that turns one text node into a piece. RunJoiner::text calls is_layout, through space(), on the
 * white space at each edge of a node.
 */
#include "velquin/documents/table_rules.hpp"

#include <algorithm>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"

namespace velquin::tables {

int parse_span_text(std::string_view raw, int cap) {
    std::optional<long long> value = num::parse_int(text::strip(raw), num::Overflow::saturate);
    // Text that does not parse gives 1.
    if (!value) return 1;
    // Values below 1, such as "0" or "-3", become 1; "75" with cap 40 becomes 40.
    return static_cast<int>(std::clamp<long long>(*value, 1, cap));
}

uint8_t tag_class(std::string_view n) {
    TagKind kind = is_inline_tag(n)        ? TagKind::Inline
                   : is_cell_tag(n)        ? TagKind::Cell
                   : n == "table"          ? TagKind::Table
                   : n == "tr"             ? TagKind::Row
                   : n == "caption"        ? TagKind::Caption
                   : n == "title"          ? TagKind::Title
                   : n == "document-name"  ? TagKind::DocumentName
                                           : TagKind::Other;
    return static_cast<uint8_t>(kind);
}

bool is_layout(std::string_view ws, Edge before, Edge after) {
    if (before == Edge::Open || after == Edge::Close) return false;  // inside an inline element
    size_t i = 0;
    // ws must not be empty: "\r\n  " skips two characters, then finds only blanks, so it is
    // layout, while " \n" fails here at once.
    if (ws[0] == '\r') {
        i = ws.size() > 1 && ws[1] == '\n' ? 2 : 1;
    } else if (ws[0] == '\n') {
        i = 1;
    } else {
        return false;
    }
    for (; i < ws.size(); ++i)
        if (ws[i] != ' ' && ws[i] != '\t') return false;
    return true;
}

bool RunJoiner::text(std::string_view raw, Edge before, Edge after) {
    std::string_view s = text::strip(raw);
    if (s.empty()) {
        space(raw, before, after);
        return false;
    }
    // s points into raw, so this is the count of leading white-space bytes that strip removed.
    size_t lead = static_cast<size_t>(s.data() - raw.data());
    // The leading run keeps the node's real before edge, but its after edge is Other, since a
    // piece follows it.
    space(raw.substr(0, lead), before, Edge::Other);
    // Separation seen before the first piece writes nothing, which strips the start of the text.
    if (any_ && sep_) {
        if (breaks) breaks->push_back(out_.size());
        out_.push_back(' ');
    }
    piece_start_ = out_.size();
    out_.append(s);
    any_ = true;
    sep_ = false;
    // Trailing white space only sets sep_ for the next piece, so nothing is written after the last
    // one.
    space(raw.substr(lead + s.size()), Edge::Other, after);
    return true;
}

}  // namespace velquin::tables
