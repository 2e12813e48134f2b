// The outline around the tables of a document, as a reader of the filing sees
// it: the heading above each table, the table group (DART's TABLE-GROUP: a
// unit or date table, then the data table) that holds it, and whether its
// caption is only the text of the table before it.
#include <string>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/documents/_gridwell.hpp"

namespace velquin::gridwell {

using xml::Walk;

namespace {

// Headings are cut to this many characters: a paragraph that holds a heading
// and the text under it reads as its first lines.
constexpr size_t kHeadingChars = 200;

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
    // closed, is the heading of what follows it; a table takes the heading
    // current when its outermost table opened, so a table nested in a layout
    // table reads the heading above that table. A table belongs to the group
    // it sits in directly (no table between them).
    struct OpenGroup {
        Ref heading;     // the heading when the group opened
        uint32_t index;  // among the document's groups
        uint32_t depth;  // tables open around it
    };
    struct Found {
        Ref heading = Tree::none, group_heading = Tree::none;
        uint32_t group = Outline::kNoGroup;
    };
    std::vector<OpenGroup> groups;
    std::vector<Found> found;
    found.reserve(kept.size());
    Ref current = Tree::none, outer = Tree::none;
    uint32_t depth = 0, group_count = 0;
    size_t next = 0;  // the next kept table to meet
    xml::generic::walk2(
        t, t.root(),
        [&](Ref x) {
            ct.charge(1);
            if (!t.is_element(x)) return false;
            if (is_group(t, x)) groups.push_back(OpenGroup{current, group_count++, depth});
            if (t.tag_is(x, "table")) {
                if (depth == 0) outer = current;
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
            }
            return true;
        },
        [&](Ref x) {
            if (!t.is_element(x)) return;
            if (t.tag_is(x, "table")) {
                --depth;
            } else if (is_group(t, x)) {
                if (!groups.empty()) groups.pop_back();
            } else if (depth == 0 && is_heading_block(t, x) && ct.length(x) > 0) {
                current = x;
            }
        });
    if (limits.exceeded()) return false;
    found.resize(kept.size());  // every kept table is met on the walk: a no-op
    // Texts: one per heading, however many tables stand under it.
    Arena& arena = out.arena;
    std::vector<std::pair<Ref, uint32_t>> made;  // the headings built so far (the last few repeat)
    auto text_of = [&](Ref h) -> uint32_t {
        if (h == Tree::none) return 0;
        for (auto it = made.rbegin(); it != made.rend() && it - made.rbegin() < 4; ++it)
            if (it->first == h) return it->second;
        std::string head = text::head(ct.text(h, 4 * kHeadingChars + 4), kHeadingChars);
        if (!limits.text.take(head.size())) return 0;
        if (arena.texts() >= UINT32_MAX) {  // text ids are 32-bit
            limits.text.exceeded = true;
            return 0;
        }
        uint32_t id = arena.add(head);
        made.emplace_back(h, id);
        return id;
    };
    out.outline.resize(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        Outline& o = out.outline[i];
        o.heading = text_of(found[i].heading);
        o.group = found[i].group;
        if (o.group != Outline::kNoGroup) o.group_heading = text_of(found[i].group_heading);
        o.caption_is_table = caption_is_table(t, ct, kept[i]);
        if (limits.exceeded()) return false;
    }
    out.groups = group_count;
    return true;
}

}  // namespace velquin::gridwell
