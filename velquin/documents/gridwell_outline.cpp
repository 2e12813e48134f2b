// The outline around the tables of a document, as a reader of the filing sees
// it: the heading above each table (the line of text nearest above it) and the
// paragraph it ends, the table group (DART's TABLE-GROUP: a unit or date
// table, then the data table) that holds it, and whether its caption is only
// the text of the table before it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/documents/_gridwell.hpp"
#include "velquin/documents/table_rules.hpp"

namespace velquin::gridwell {

using xml::Walk;

namespace {

// Headings are cut to this many characters, paragraphs to this many (the
// longest before a table in real filings holds about 2,800).
constexpr size_t kHeadingChars = 200;
constexpr size_t kParagraphChars = 4000;

using tables::Edge;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Whether white space between two pieces that separates them (not layout)
// also ends a line: it holds a line break that is not the editor's own. The
// editor writes one line break, then indentation, beside a tag, never inside
// an inline element's own tags; `&cr;` is a line break of the author's.
bool ends_line(std::string_view ws, Edge before, Edge after) {
    size_t breaks = 0, last = 0;
    for (size_t i = 0; i < ws.size(); ++i) {
        if (!is_line_break(ws[i])) continue;
        if (ws[i] == '\r' && i + 1 < ws.size() && ws[i + 1] == '\n') ++i;
        ++breaks;
        last = i;
    }
    if (breaks != 1) return breaks > 1;
    bool editors = before != Edge::Open && after != Edge::Close &&
                   ws.find_first_not_of(" \t", last + 1) == std::string_view::npos;
    return !editors;
}

// The text outside every table as one stream in document order, its pieces
// joined as the text runs of table_rules.hpp join them, with the lines a
// reader sees: the tag of an element that is not inline (a paragraph, BR, a
// table), and a line break of the author's (DART's `&cr;`) between or inside
// pieces end a line. A separation that ends a line is written as a line feed.
class LineStream {
  public:
    struct Span {
        size_t begin = 0, end = 0;
    };
    explicit LineStream(const CellTexts& ct) : ct_(ct) {}
    void boundary() { sep_ = line_ = true; }
    void feed(std::string_view raw, Edge before, Edge after) {
        std::string_view s = text::strip(raw);
        ct_.charge(1 + raw.size());
        if (s.empty()) {
            space(raw, before, after);
            return;
        }
        size_t lead = static_cast<size_t>(s.data() - raw.data());
        space(raw.substr(0, lead), before, Edge::Other);
        if (any_ && sep_) {
            if (line_) {
                end_line(out_.size());
                out_.push_back('\n');
                line_begin_ = out_.size();
            } else {
                out_.push_back(' ');
            }
        }
        size_t at = out_.size();
        out_.append(s);
        for (size_t i = at; i < out_.size(); ++i) {
            if (!is_line_break(out_[i])) continue;
            end_line(i);
            line_begin_ = i + 1;
        }
        has_text_ = any_ = true;  // a stripped piece ends its line with text
        sep_ = line_ = false;
        space(raw.substr(lead + s.size()), Edge::Other, after);
    }
    size_t size() const { return out_.size(); }
    // The last line with text written since `from`; empty when none.
    Span last_line(size_t from) const {
        if (has_text_ && line_begin_ >= from) return {line_begin_, out_.size()};
        if (last_.end > last_.begin && last_.begin >= from) return last_;
        return {};
    }
    std::string_view view(Span s) const { return std::string_view(out_).substr(s.begin, s.end - s.begin); }

  private:
    void space(std::string_view ws, Edge before, Edge after) {
        if (ws.empty() || tables::is_layout(ws, before, after)) return;
        sep_ = true;
        if (ends_line(ws, before, after)) line_ = true;
    }
    void end_line(size_t at) {
        if (has_text_ || !text::strip(std::string_view(out_).substr(line_begin_, at - line_begin_)).empty())
            last_ = {line_begin_, at};
        has_text_ = false;
    }
    const CellTexts& ct_;
    std::string out_;
    bool any_ = false, sep_ = false, line_ = false, has_text_ = false;
    size_t line_begin_ = 0;
    Span last_;  // the last line with text that has ended
};

// The blocks whose text heads what follows them: paragraphs, titles and the
// cover's title. The editor's own notes (COMMENT, FILENAME, LIBRARYLIST) and
// the document's header are no headings.
bool is_heading_block(const Tree& t, Ref x) {
    const std::string& name = t.tag_name(x);
    return name == "p" || name == "title" || name == "cover-title";
}

bool is_group(const Tree& t, Ref x) { return t.tag_is(x, "table-group"); }

// Whether the caption (`caption_source`'s reading) comes from a preceding
// sibling that is a table: then it is that table's whole text.
bool caption_is_table(const Tree& t, const CellTexts& ct, Ref table) {
    for (Ref c = t.first_child(table); c != Tree::none; c = t.next_sibling(c)) {
        ct.charge(1);
        if (t.tag_is(c, "caption") && ct.length(c) > 0) return false;
    }
    for (Ref s = t.prev_sibling(table); s != Tree::none; s = t.prev_sibling(s)) {
        ct.charge(1);
        if (ct.length(s) > 0) return t.tag_is(s, "table");
    }
    return false;
}

}  // namespace

bool outline_tables(const Tree& t, const CellTexts& ct, const std::vector<Ref>& kept, Document& out,
                    Limits& limits) {
    // One walk in document order. A heading block outside every table, once
    // closed, is the heading of what follows it: its last line with text, and
    // the block whole its paragraph. A table takes the heading current when
    // its outermost table opened, so a table nested in a layout table reads
    // the heading above that table. A table belongs to the group it sits in
    // directly (no table between them).
    struct Heading {
        Ref block = Tree::none;
        LineStream::Span line, paragraph;
    };
    struct OpenGroup {
        Heading heading;  // the heading when the group opened
        uint32_t index;   // among the document's groups
        uint32_t depth;   // tables open around it
    };
    struct Found {
        Heading heading, group_heading;
        uint32_t group = Outline::kNoGroup;
    };
    std::vector<OpenGroup> groups;
    std::vector<Found> found;
    found.reserve(kept.size());
    Heading current, outer;
    std::vector<size_t> open_blocks;  // where each heading block open outside the tables begins in `lines`
    LineStream lines(ct);
    const Ref root = t.root();
    uint32_t depth = 0, group_count = 0;
    size_t next = 0;  // the next kept table to meet
    std::string scratch;
    xml::generic::walk2(
        t, root,
        [&](Ref x) {
            ct.charge(1);
            if (!t.is_element(x)) {
                if (depth == 0) lines.boundary();  // a comment, PI or entity reference
                return false;
            }
            if (is_group(t, x)) groups.push_back(OpenGroup{current, group_count++, depth});
            if (t.tag_is(x, "table")) {
                if (depth == 0) {
                    outer = current;
                    lines.boundary();
                }
                if (next < kept.size() && kept[next] == x) {
                    Found f;
                    f.heading = outer;
                    if (!groups.empty() && groups.back().depth == depth) {
                        f.group = groups.back().index;
                        f.group_heading = groups.back().heading;
                    }
                    found.push_back(f);
                    ++next;
                }
                ++depth;
                return true;
            }
            if (depth == 0) {
                if (is_heading_block(t, x)) open_blocks.push_back(lines.size());
                if (x != root && !tables::is_inline(t, x)) lines.boundary();
                auto [before, after] = tables::text_edges(t, x, root);
                lines.feed(t.text_view(x, scratch), before, after);
            }
            return true;
        },
        [&](Ref x) {
            if (t.is_element(x)) {
                if (t.tag_is(x, "table")) {
                    --depth;
                } else if (is_group(t, x)) {
                    if (!groups.empty()) groups.pop_back();
                }
                if (depth != 0) return;
                if (!t.tag_is(x, "table") && is_heading_block(t, x) && !open_blocks.empty()) {
                    size_t from = open_blocks.back();
                    open_blocks.pop_back();
                    if (ct.length(x) > 0) current = Heading{x, lines.last_line(from), {from, lines.size()}};
                }
                if (x != root && !tables::is_inline(t, x)) lines.boundary();
            } else if (depth != 0) {
                return;
            }
            if (x == root) return;
            auto [before, after] = tables::tail_edges(t, x, root);
            lines.feed(t.tail_view(x, scratch), before, after);
        });
    if (limits.exceeded()) return false;
    found.resize(kept.size());  // every kept table is met on the walk: a no-op
    // Texts: one per heading, however many tables stand under it. The
    // paragraphs kept hold no more text than the document (paragraphs nest
    // only in markup made to nest them): past that, a heading's paragraph is
    // its line.
    Arena& arena = out.arena;
    uint64_t paragraph_room = t.text_size();
    auto add = [&](std::string_view text) -> uint32_t {
        if (text.empty()) return 0;
        if (!limits.text.take(text.size())) return 0;
        if (arena.texts() >= UINT32_MAX) {  // text ids are 32-bit
            limits.text.exceeded = true;
            return 0;
        }
        return arena.add(text);
    };
    struct Made {
        Ref block;
        uint32_t line, paragraph;
    };
    constexpr uint32_t kNotYet = 0xFFFFFFFFu;
    std::vector<Made> made;  // the headings built so far (the last few repeat)
    auto made_of = [&](const Heading& h) -> Made& {
        for (auto it = made.rbegin(); it != made.rend() && it - made.rbegin() < 4; ++it)
            if (it->block == h.block) return *it;
        std::string line;
        if (h.line.end > h.line.begin) {
            line = text::head(text::strip(lines.view(h.line)), kHeadingChars);
        } else {  // text that makes no line (references only)
            line = text::head(ct.text(h.block, 4 * kHeadingChars + 4), kHeadingChars);
        }
        ct.charge(line.size());
        made.push_back(Made{h.block, add(line), kNotYet});
        return made.back();
    };
    auto heading_of = [&](const Heading& h) -> uint32_t { return h.block == Tree::none ? 0 : made_of(h).line; };
    auto paragraph_of = [&](const Heading& h) -> uint32_t {
        if (h.block == Tree::none) return 0;
        Made& m = made_of(h);
        if (m.paragraph != kNotYet) return m.paragraph;
        m.paragraph = m.line;
        if (paragraph_room == 0) return m.paragraph;
        std::string_view whole = text::strip(lines.view(h.paragraph));
        size_t cut = text::forward_cps(whole.substr(0, std::min<size_t>(whole.size(), 4 * kParagraphChars)), 0,
                                       kParagraphChars);
        ct.charge(cut);
        if (cut > paragraph_room) {
            paragraph_room = 0;
        } else if (m.line == 0 || whole != arena.text_of(m.line)) {
            paragraph_room -= cut;
            m.paragraph = add(whole.substr(0, cut));
        }
        return m.paragraph;
    };
    out.outline.resize(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        Outline& o = out.outline[i];
        o.heading = heading_of(found[i].heading);
        o.paragraph = paragraph_of(found[i].heading);
        o.group = found[i].group;
        if (o.group != Outline::kNoGroup) o.group_heading = heading_of(found[i].group_heading);
        o.caption_is_table = caption_is_table(t, ct, kept[i]);
        if (limits.exceeded()) return false;
    }
    out.groups = group_count;
    return true;
}

}  // namespace velquin::gridwell
