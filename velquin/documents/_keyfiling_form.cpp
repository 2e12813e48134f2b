// Form parsing: a DART document's bytes become a ParsedForm with the names, the
// span-unfolded grid of every table and the labelled entries.
//
// The tree is analysed in C++ first (names, grids, entries, text); Python
// records are made afterwards in one pass. Every walk is iterative, and a
// table's rows are sought without entering the tables nested in it, so every
// node is visited by one table walk only.

#include "velquin/core/gil.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/documents/_keyfiling.hpp"
#include "velquin/documents/document_input.hpp"
#include "velquin/documents/span_grid.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace velquin::keyfiling {
namespace {

// The phrase of a correction filing's notice (is_correction).
constexpr std::string_view CORRECTION_MARK = "정정대상 공시서류";

struct Cell {
    std::string text;
    bool is_value;
};

struct Grid {
    std::vector<Cell> cells;                 // by key
    std::vector<std::vector<uint32_t>> rows;  // keys per position
    bool has_values = false;
};

struct FormData {
    std::string doc_name, company, corp_code, text;
    std::vector<Grid> tables;
    // A correction filing's parts that hold no current value (set_aside,
    // set_aside_text): indices into `tables`, and (start, end) code points of `text`.
    std::vector<size_t> set_aside;
    std::vector<std::pair<size_t, size_t>> set_aside_text;
    // The units that the captions of tables of changes name (change_units): (index, unit).
    // A table headed 변경전 / 변경후, a table of changes by where it stands, is listed
    // even when its caption names none (with an empty unit).
    std::vector<std::pair<size_t, std::string>> change_units;
    // The correction's round and date that the captions of tables of changes name
    // (change_rounds), where one names either: (index, round).
    std::vector<std::pair<size_t, Round>> change_rounds;
};

using Tree = xml::Tree;
using Node = Tree::Ref;

// Character data of `n`: its text, then every descendant's text and tail, in
// document order (comment and PI contents left out; `n`'s own tail left out).
std::string char_data(const Tree& t, Node n) {
    std::string out, scratch;
    xml::generic::walk2(
        t, n,
        [&](Node x) {
            if (t.is_element(x)) out.append(t.text_view(x, scratch));
            return true;
        },
        [&](Node x) {
            if (x != n) out.append(t.tail_view(x, scratch));
        });
    return out;
}

// 1: value cell, 0: label cell, -1: not a cell.
int cell_kind(const Tree& t, Node c) {
    if (!t.is_element(c)) return -1;
    const std::string& tag = t.tag_name(c);
    if (!tables::is_cell_tag(tag)) return -1;
    return tag == "te" || tag == "tu" ? 1 : 0;
}

// Work limits for hostile documents; neither changes the reading of a real
// form.
// - Cell texts: a cell's text takes in everything below it but nested
//   tables. Reading a cell costs its subtree's weight (nodes plus text bytes,
//   a nested table counting 1), charged against one budget per document of
//   8 x (input bytes + nodes) + 32,000,000; past it a cell's text is left
//   empty. In a well-formed form every node lies in at most one or two cells
//   of one table (tables are nested through their cells), so the texts read
//   weigh about the input once or twice. Markup that leaves its cells open
//   around the rows after them (HTML-style, end tags omitted) nests every
//   later row in each cell, so its texts grow with the square of the rows:
//   1,000 such rows (13 MB of cell texts from 37 KB of markup) are still read
//   whole; the budget stops hostile nesting (100,000 levels) from making
//   terabytes: the texts stay within 8 times the input plus 32 MB.
// - Grid positions: the span grid's position budget (tables::position_budget,
//   checked while each row fills) over all tables of the form; a form past
//   it has no tables and no entries (its names and text are still read).
struct Limits {
    std::vector<uint64_t> weight;  // per node: what reading its cell text costs
    uint64_t text_budget = 0;
    tables::Budget positions{0};
};

void prepare_limits(const Tree& t, size_t input_size, Limits& lim) {
    lim.weight.assign(t.size(), 0);
    std::string scratch;
    xml::generic::walk2(
        t, t.root(), [&](Node) { return true; },
        [&](Node x) {
            lim.weight[x] += 1 + t.text_view(x, scratch).size() + t.tail_view(x, scratch).size();
            Node p = t.parent(x);
            if (p != Tree::none) lim.weight[p] += t.tag_is(x, "table") ? 1 : lim.weight[x];
        });
    lim.text_budget = 8 * (static_cast<uint64_t>(input_size) + t.size()) + 32'000'000;
    lim.positions = tables::Budget{tables::position_budget(input_size)};
}

std::string limited_cell_text(const Tree& t, Node c, Limits& lim) {
    uint64_t w = lim.weight[c];
    if (w > lim.text_budget) return {};
    lim.text_budget -= w;
    return clean(tables::cell_text(t, c));
}

// `_grid`: false when the position budget ran out.
bool build_grid(const Tree& t, Node table, Grid& g, Limits& lim) {
    return tables::unfold_table(
        t, table, lim.positions, [&](Node c) { return cell_kind(t, c) >= 0; },
        [&](Node c, tables::CellValues& v) {
            v.first = v.rest = static_cast<uint32_t>(g.cells.size());  // one slot at every position
            bool value = cell_kind(t, c) == 1;
            g.cells.push_back({limited_cell_text(t, c, lim), value});
            g.has_values = g.has_values || value;
            return true;
        },
        [&](std::vector<uint32_t>& row) {
            if (!row.empty()) g.rows.push_back(std::move(row));
        });
}

// ---------------------------------------------------------------------------
// Correction filings
//
// DART's correction filing opens with a notice (the CORRECTION element:
// 정정대상 공시서류, its first filing date, 3. 정정사항 with the table of
// changes), then holds the corrected document. Some filers also write the
// form twice, each copy under a heading: "【정정 전】", "■ 정정 전", "1) 정정 전",
// "정정전 내역:" over the copy the filing withdraws, the same with 정정 후 over
// the corrected one. Neither the table of changes nor a withdrawn copy holds a
// current value. A table whose header names the columns 정정 전 and 정정 후
// is a table of changes wherever it stands; one that names 변경전 and 변경후
// only in the notice, for in the form such a table is the form's own.
//
// A withdrawn copy is what stands from a "before" heading up to the next
// "after" heading, and no further than the end of the notice that holds the
// heading. A "before" heading with no "after" heading following it marks a
// copy only where the form starts again after it (a table whose items mostly
// repeat those of the tables since the heading): the copy ends there. So a
// heading never sets aside the only copy of a form.
//
// Headings are read only outside tables (a cell's "【정정 전】 참조" points, it
// heads nothing) but for a table of one cell that holds nothing else, and
// outside the editor's notes and the filer guidance (COMMENT, LIBRARYLIST,
// FILENAME, WARNING). A heading is a line of its own: bullets, numbering,
// brackets, dashes and a colon may stand around its words, nothing else; words
// in brackets may be followed by more text on their line ("【정정 전】 2.
// 사채의 권면총액"), as a title. "※ 본 보고서는 【정정 후】 기준입니다." heads
// nothing. A line ends at a line break or where a paragraph, a title or a table
// begins or ends. Inside a notice, whose prose is about the correction alone,
// the words head a copy wherever they stand as words of their own, as DART's
// notices write them ("*(주1) 정정전" above the withdrawn excerpt, "*정정후
// (주1)" above the new one).

// The words of a heading at byte `i` of `s` (side_words_at): 0: none;
// 1: before; 2: after. On a match `i` moves past the words.
int heading_words_at(std::string_view s, size_t& i) { return side_words_at(s, i); }

bool line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Marks that stand around a heading's words: bullets (■, ※, ㅇ, ☞, …), dashes,
// arrows, brackets and enclosed numbers (①, ㉮, …).
constexpr std::pair<char32_t, char32_t> HEADING_MARK_RANGES[] = {
    {0x25A0, 0x25FF},  // geometric shapes: ■ □ ▶ ◆ ○ ● …
    {0x2460, 0x24FF}, {0x2776, 0x2793}, {0x3200, 0x327F}, {0x2160, 0x217F},  // enclosed and roman numbers
    {0x2010, 0x2015},  // hyphens and dashes
    {0x2190, 0x21FF}, {0x2794, 0x27BF},  // arrows
    {0x261A, 0x261F},  // pointing hands: ☛ ☞
};
constexpr std::u32string_view HEADING_MARKS = U"-~*#=\u2022\u2023\u2043\u00B7\u2219\u203B\u2605\u2606\u2713\u2714"
                                              U"\u2212\uFF0D\uFF5E\u301C\uFF0A\u3147\u318D\u30FB";

bool heading_mark(char32_t c) {
    if (closing_bracket(c) || is_bracket(c)) return true;
    for (auto [from, to] : HEADING_MARK_RANGES)
        if (c >= from && c <= to) return true;
    return HEADING_MARKS.find(c) != std::u32string_view::npos;
}

// Whether s[from:to] holds nothing but white space and at most `most` marks
// that `mark` takes (a character, and the offset after it).
template <class Mark>
bool only_marks(std::string_view s, size_t from, size_t to, int most, Mark mark) {
    int marks = 0;
    for (size_t k = from; k < to;) {
        char32_t c = text::next_cp(s, k);
        if (text::is_space(c)) continue;
        if (++marks > most || !mark(c, k)) return false;
    }
    return true;
}

// Whether s[from:to] is what may stand before a heading's words on their line:
// white space, marks and numbering ("1.", "2)", "가.", "(나)"), eight at most.
bool heading_lead(std::string_view s, size_t from, size_t to) {
    return only_marks(s, from, to, 8, [&](char32_t c, size_t k) {
        if (heading_mark(c) || text::is_decimal(c) || c == U'.') return true;
        // A numbering syllable (가, 나, … 하) before "." or ")".
        if (std::u32string_view(U"가나다라마바사아자차카타파하").find(c) == std::u32string_view::npos || k >= to)
            return false;
        char32_t d = text::next_cp(s, k);
        return d == U'.' || d == U')';
    });
}

// Whether s[from:to] is what may follow a heading's words on their line: marks
// and a colon, six at most.
bool heading_trail(std::string_view s, size_t from, size_t to) {
    return only_marks(s, from, to, 6, [](char32_t c, size_t) {
        return heading_mark(c) || c == U':' || c == 0xFF1A || c == U'.';
    });
}

// Whether the heading words s[w:e] stand as a heading on the line
// s[from:to] (`closed`: `to` ends the line, else the line goes on past the
// part looked at); `at` becomes the heading's first mark (or its words).
bool heading_line(std::string_view s, size_t from, size_t to, bool closed, size_t w, size_t e, size_t& at) {
    if (!heading_lead(s, from, w)) return false;
    at = text::skip_space(s, from, w);
    // Words in a pair of brackets head whatever follows them on their line.
    size_t before = text::skip_space_back(s, w, from), after = text::skip_space(s, e, to);
    if (before > from && after < to) {
        size_t k = after;
        char32_t open = text::prev_cp(s, before), close = text::next_cp(s, k);
        if (closing_bracket(open) != 0 && closing_bracket(open) == close) return true;
    }
    return closed && heading_trail(s, e, to);
}

// The line around byte `w` of `s`: from after the line break before it (or
// the start) to the next line break after `e` (or the end). Marks stand close
// to their words, so only so far is looked.
constexpr size_t HEADING_LINE_LOOK = 64;  // code points each way

std::pair<size_t, size_t> line_around(std::string_view s, size_t w, size_t e) {
    size_t from = w;
    for (size_t n = 0; from > 0 && n < HEADING_LINE_LOOK; ++n) {
        size_t k = from;
        if (line_break(text::prev_cp(s, k))) break;
        from = k;
    }
    size_t to = e;
    for (size_t n = 0; to < s.size() && n < HEADING_LINE_LOOK; ++n) {
        size_t k = to;
        if (line_break(text::next_cp(s, k))) break;
        to = k;
    }
    return {from, to};
}

bool break_before(std::string_view s, size_t at) {
    return at == 0 || line_break(text::prev_cp(s, at));
}
bool break_after(std::string_view s, size_t at) {
    return at == s.size() || line_break(text::next_cp(s, at));
}

// A heading at byte `i` of `s` (at a "정"): its side (0: none, 1: before,
// 2: after) and where it starts (`at`). On a line of its own, or (`bare`, in a
// notice) as words of their own: neither a letter nor a digit right before or
// after them. On a heading, `i` moves past its words.
int copy_heading(std::string_view s, size_t& i, bool bare, size_t& at) {
    size_t w = i, e = i;
    int side = heading_words_at(s, e);
    if (!side) return 0;
    auto [from, to] = line_around(s, w, e);
    bool ok = break_before(s, from) && heading_line(s, from, to, break_after(s, to), w, e, at);
    if (!ok && bare) {
        size_t k = w, l = e;
        ok = (k == 0 || !text::is_alnum(text::prev_cp(s, k))) && (l == s.size() || !text::is_alnum(text::next_cp(s, l)));
        at = w;
    }
    if (!ok) return 0;
    i = e;
    return side;
}

// A table of one cell whose text is a heading: its side, or 0.
int heading_table(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t w = i;
        if (text::next_cp(text, i) != U'정') continue;
        size_t e = w, at = 0;
        if (int side = heading_words_at(text, e); side && heading_line(text, 0, text.size(), true, w, e, at)) return side;
    }
    return 0;
}

struct TextSpan {
    size_t start, end;
};

// A copy's heading.
struct Heading {
    size_t at;          // raw offset
    int side;           // 1 before, 2 after
    size_t notice_end;  // raw end of the innermost notice (CORRECTION) that holds it, or npos
};
// A table element's place in the raw text.
struct TablePlace {
    Node node;
    TextSpan span;
    bool in_notice;  // within a notice (CORRECTION)
};
// The raw text (char_data of the root: element texts and tails in document
// order), the places of the tables in it, and the copies' headings; the text
// outside tables and notes, a line break where a line ends, and where its
// pieces stand in the raw text.
struct CorrectionScan {
    std::string raw;
    std::vector<TablePlace> tables;  // every table element
    std::vector<Heading> headings;   // in document order
    std::string outside;
    struct Piece {
        size_t outside, raw, notice;  // offsets where it starts; the innermost open notice, or none
    };
    std::vector<Piece> pieces;
    std::vector<size_t> line_ends;  // offsets in `outside` where a line ends (past its line break)
};

// Elements within a line of text (by tag name); every other element begins and ends one.
bool inline_tag(std::string_view tag) {
    for (std::string_view name : {"span", "a", "b", "i", "u", "font", "sub", "sup", "strong", "em"})
        if (tag == name) return true;
    return false;
}

void scan_correction(const Tree& t, CorrectionScan& sc) {
    constexpr size_t none = std::string::npos;
    std::string& outside = sc.outside;
    auto& pieces = sc.pieces;
    std::vector<size_t> notice_end;  // by notice, in the order they open
    struct OpenTable {
        Node node;
        size_t start, notice;  // raw start; the innermost open notice, or none
        size_t cells = 0;
        bool nested = false;  // holds a table
    };
    std::vector<OpenTable> open_tables;
    std::vector<std::pair<Node, size_t>> open_notices;  // (node, notice)
    std::vector<Heading> table_headings;                // of tables of one cell
    size_t in_note = 0;
    std::string scratch;
    auto open_notice = [&] { return open_notices.empty() ? none : open_notices.back().second; };
    auto add = [&](std::string_view piece) {
        if (piece.empty()) return;
        if (open_tables.empty() && in_note == 0) {
            pieces.push_back({outside.size(), sc.raw.size(), open_notice()});
            outside.append(piece);
        }
        sc.raw.append(piece);
    };
    auto end_line = [&] {
        if (open_tables.empty() && in_note == 0 && !outside.empty()) {
            if (outside.back() != '\n') outside.push_back('\n');
            if (sc.line_ends.empty() || sc.line_ends.back() != outside.size()) sc.line_ends.push_back(outside.size());
        }
    };
    auto is_note = [](std::string_view tag) {
        return tag == "comment" || tag == "librarylist" || tag == "filename" || tag == "warning";
    };
    Node root = t.root();
    xml::generic::walk2(
        t, root,
        [&](Node x) {
            if (!t.is_element(x)) return true;
            const std::string& tag = t.tag_name(x);
            if (!inline_tag(tag)) end_line();
            if (tag == "table") {
                if (!open_tables.empty()) open_tables.back().nested = true;
                open_tables.push_back({x, sc.raw.size(), open_notice()});
            } else if (tag == "correction") {
                open_notices.emplace_back(x, notice_end.size());
                notice_end.push_back(none);
            } else if (is_note(tag)) {
                ++in_note;
            } else if (!open_tables.empty() && tables::is_cell_tag(tag)) {
                ++open_tables.back().cells;
            }
            add(t.text_view(x, scratch));
            return true;
        },
        [&](Node x) {
            if (t.is_element(x)) {
                const std::string& tag = t.tag_name(x);
                if (!open_tables.empty() && open_tables.back().node == x) {
                    OpenTable tb = open_tables.back();
                    open_tables.pop_back();
                    sc.tables.push_back({x, {tb.start, sc.raw.size()}, tb.notice != none});
                    if (tb.cells == 1 && !tb.nested && open_tables.empty() && in_note == 0) {
                        std::string_view cell = std::string_view(sc.raw).substr(tb.start);
                        if (int side = heading_table(cell)) table_headings.push_back({tb.start, side, tb.notice});
                    }
                } else if (!open_notices.empty() && open_notices.back().first == x) {
                    notice_end[open_notices.back().second] = sc.raw.size();
                    open_notices.pop_back();
                } else if (is_note(tag)) {
                    --in_note;
                }
                if (!inline_tag(tag)) end_line();
            }
            if (x != root) add(t.tail_view(x, scratch));
        });
    auto piece_at = [&](size_t at) {
        return std::prev(std::upper_bound(pieces.begin(), pieces.end(), at,
                                          [](size_t o, const CorrectionScan::Piece& p) { return o < p.outside; }));
    };
    std::vector<Heading> text_headings;
    for (size_t i = 0; i < outside.size();) {
        size_t w = i;
        if (text::next_cp(outside, i) != U'정') continue;
        i = w;
        size_t at = 0;
        if (int side = copy_heading(outside, i, piece_at(w)->notice != none, at)) {
            auto piece = piece_at(at);
            text_headings.push_back({piece->raw + (at - piece->outside), side,
                                     piece->notice == none ? none : notice_end[piece->notice]});
        } else {
            text::next_cp(outside, i);
        }
    }
    // Tables of one cell hold the notice of the table's start; the headings in document order.
    for (Heading& h : table_headings)
        if (h.notice_end != none) h.notice_end = notice_end[h.notice_end];
    sc.headings.resize(text_headings.size() + table_headings.size());
    std::merge(text_headings.begin(), text_headings.end(), table_headings.begin(), table_headings.end(),
               sc.headings.begin(), [](const Heading& a, const Heading& b) { return a.at < b.at; });
}

// The withdrawn copies that headings pair, apart and in order: each from a
// "before" heading to the next "after" heading or the end of the notice that
// holds the "before" heading, whichever comes first. `open_ended`: the
// "before" headings with no "after" heading anywhere after them.
std::vector<TextSpan> withdrawn_copies(const CorrectionScan& sc, std::vector<const Heading*>& open_ended) {
    constexpr size_t none = std::string::npos;
    size_t last_after = none;
    for (const Heading& h : sc.headings)
        if (h.side == 2) last_after = h.at;
    std::vector<TextSpan> out;
    const Heading* open = nullptr;
    for (const Heading& h : sc.headings) {
        if (open && open->notice_end <= h.at) {  // its notice ended before this heading
            out.push_back({open->at, open->notice_end});
            open = nullptr;
        }
        if (h.side == 1 && !open && last_after != none && h.at < last_after) {
            open = &h;
        } else if (h.side == 2 && open) {
            out.push_back({open->at, std::min(h.at, open->notice_end)});
            open = nullptr;
        } else if (h.side == 1 && !open) {
            open_ended.push_back(&h);
        }
    }
    return out;
}

// The entries of a grid row (`keys`), read into `refs` (its cells) and `raw`:
// by its value cells when the form marks values, else by its texts.
void grid_row_entries(const Grid& g, const std::vector<uint32_t>& keys, bool marks_values,
                      std::vector<CellRef>& refs, std::vector<RawEntry>& raw) {
    refs.clear();
    for (uint32_t k : keys) refs.push_back({k, g.cells[k].text, g.cells[k].is_value});
    raw.clear();
    if (marks_values) row_entries(refs, raw);
    else fallback_row_entries(refs, raw);
}

// The items of a table's entries (their labels normalised and joined, as
// Entry.key), each once, for telling where a form starts again.
std::vector<std::string> table_items(const Grid& g, bool marks_values) {
    std::vector<std::string> out;
    std::vector<CellRef> refs;
    std::vector<RawEntry> raw;
    for (const auto& keys : g.rows) {
        grid_row_entries(g, keys, marks_values, refs, raw);
        for (const RawEntry& r : raw) {
            if (r.path.empty()) continue;
            std::string key;
            for (size_t i = 0; i < r.path.size(); ++i) {
                if (i) key += "›";
                key += norm(refs[r.path[i]].text);
            }
            out.push_back(std::move(key));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Where a form starts again: the tables' items, read once each when asked.
struct FormAgain {
    const FormData& form;
    const std::vector<TextSpan>& places;  // of form.tables, in document order
    bool marks_values = false;
    std::vector<std::optional<std::vector<std::string>>> items;

    FormAgain(const FormData& f, const std::vector<TextSpan>& p) : form(f), places(p), items(f.tables.size()) {
        for (const auto& g : f.tables) marks_values = marks_values || g.has_values;
    }

    // The start of the first table after raw offset `from` (and before
    // `limit`) more than half of whose items the tables before it (since
    // `from`) hold, or that holds more than half of theirs (an excerpt of
    // the form under a "before" heading, the whole form after it); npos
    // when there is none.
    size_t after(size_t from, size_t limit) {
        constexpr size_t none = std::string::npos;
        std::unordered_set<std::string_view> seen;
        auto first = std::lower_bound(places.begin(), places.end(), from,
                                      [](const TextSpan& p, size_t at) { return p.start < at; });
        for (size_t i = static_cast<size_t>(first - places.begin()); i < places.size(); ++i) {
            if (places[i].start >= limit) break;
            if (marks_values && !form.tables[i].has_values) continue;
            if (!items[i]) items[i] = table_items(form.tables[i], marks_values);
            const std::vector<std::string>& its = *items[i];
            if (its.empty()) continue;
            size_t shared = 0;
            for (const auto& k : its) shared += seen.count(k);
            if (2 * shared > its.size() || (!seen.empty() && 2 * shared > seen.size())) return places[i].start;
            seen.insert(its.begin(), its.end());
        }
        return none;
    }
};

// Code-point offsets in " ".join(raw.split()) of the sorted byte offsets
// `at` of `raw`: the length of the collapsed text of raw[:at].
std::vector<size_t> collapsed_offsets(std::string_view raw, const std::vector<size_t>& at) {
    std::vector<size_t> out;
    out.reserve(at.size());
    size_t len = 0, k = 0;
    bool started = false, gap = false;
    for (size_t i = 0; i < raw.size();) {
        while (k < at.size() && at[k] <= i) ++k, out.push_back(len);
        char32_t c = text::next_cp(raw, i);
        if (text::is_space(c)) {
            gap = started;
            continue;
        }
        len += gap ? 2 : 1;
        gap = false;
        started = true;
    }
    while (k < at.size()) ++k, out.push_back(len);
    return out;
}

// A grid's first `limit` rows as cells.
std::vector<std::vector<CellRef>> grid_cells(const Grid& g, size_t limit) {
    std::vector<std::vector<CellRef>> rows;
    for (size_t r = 0; r < g.rows.size() && r < limit; ++r) {
        rows.emplace_back();
        for (uint32_t k : g.rows[r]) rows.back().push_back({k, g.cells[k].text, g.cells[k].is_value});
    }
    return rows;
}

// The table of changes among a grid's first rows: its columns. `changed`:
// whether columns headed 변경전 / 변경후 make one (see mark_set_aside), and
// with `rounds` (the filing's name marks it a correction) columns of a
// correction's rounds.
std::optional<ChangeColumns> change_table(const Grid& g, bool changed, bool rounds) {
    return change_columns(grid_cells(g, 3), changed, rounds);
}

// How far above a table of changes its caption is looked for: code points,
// and tables before it.
constexpr size_t CAPTION_LOOK = 200;
constexpr size_t CAPTION_TABLES = 8;

// Where the caption of table `i` may start: past the table before it that
// holds more than one row (a unit table of one row is part of the caption).
size_t caption_from(const FormData& form, const std::vector<TextSpan>& places, size_t i) {
    for (size_t j = i, n = 0; j-- > 0 && n < CAPTION_TABLES; ++n)
        if (form.tables[j].rows.size() > 1 && places[j].end <= places[i].start) return places[j].end;
    return 0;
}

// The caption of table `i`, a table of changes: the text above it, back to
// caption_from, CAPTION_LOOK code points at most.
std::string_view caption_text(const CorrectionScan& sc, const FormData& form, const std::vector<TextSpan>& places,
                              size_t i) {
    size_t start = places[i].start;
    size_t from = std::max(caption_from(form, places, i), text::back_cps(sc.raw, start, CAPTION_LOOK));
    return std::string_view(sc.raw).substr(from, start - from);
}

// How many lines above a table its heading is sought among.
constexpr size_t HEADING_LINES = 8;

// The heading of table `i`: the line of text nearest above it, back to
// caption_from, that holds more than white space and is no unit line ("(단위
// : 백만원)"); empty when there is none. Text in tables is no line of it.
std::string heading_above(const CorrectionScan& sc, const FormData& form, const std::vector<TextSpan>& places,
                          size_t i) {
    auto at_raw = [&](size_t raw) {  // the offset in `outside` of the text at or after raw offset `raw`
        auto it = std::lower_bound(sc.pieces.begin(), sc.pieces.end(), raw,
                                   [](const CorrectionScan::Piece& p, size_t r) { return p.raw < r; });
        return it == sc.pieces.end() ? sc.outside.size() : it->outside;
    };
    size_t lo = at_raw(caption_from(form, places, i)), end = at_raw(places[i].start);
    auto it = std::lower_bound(sc.line_ends.begin(), sc.line_ends.end(), end);
    for (size_t n = 0; end > lo && n < HEADING_LINES; ++n) {
        while (it != sc.line_ends.begin() && *std::prev(it) >= end) --it;
        size_t start = it == sc.line_ends.begin() ? 0 : *std::prev(it);
        start = std::max(start, lo);
        std::string line = clean(std::string_view(sc.outside).substr(start, end - start));
        if (!line.empty() && !heading_words(line).starts_with("단위")) return line;
        end = start;
    }
    return {};
}

// The unit that the caption of table `i`, a table of changes, names: a "단위"
// note in its caption (caption_text), or in its rows down to its header.
std::string caption_unit(const CorrectionScan& sc, const FormData& form, const std::vector<TextSpan>& places,
                         size_t i, const ChangeColumns& cols) {
    std::string unit = unit_note(caption_text(sc, form, places, i));
    const Grid& g = form.tables[i];
    for (size_t r = 0; r <= cols.header_row && r < g.rows.size(); ++r)
        for (uint32_t k : g.rows[r])
            if (std::string u = unit_note(g.cells[k].text); !u.empty()) unit = u;
    return unit;
}

// Where the notice's phrase (정정대상 공시서류, any white space between its
// words) first stands in `raw`, or npos.
size_t notice_phrase(std::string_view raw) {
    constexpr std::string_view first = "정정대상", second = "공시서류";
    for (size_t at = raw.find(first); at != std::string_view::npos; at = raw.find(first, at + first.size())) {
        size_t k = text::skip_space(raw, at + first.size());
        if (raw.substr(k).starts_with(second)) return at;
    }
    return std::string_view::npos;
}

// Whether a table gives the form's fields: a label and a value in one of its rows.
// A unit or date table (a cell a row), however many rows it has, gives none.
bool gives_fields(const Grid& g, bool marks_values) { return !table_items(g, marks_values).empty(); }

// The labels that the rows of the tables of changes name (each normalised,
// without its unit), for telling the form from the filing's front matter.
std::unordered_set<std::string> changed_labels(const FormData& form) {
    std::unordered_set<std::string> out;
    bool rounds = correction_name(form.doc_name);
    for (const Grid& g : form.tables) {
        std::optional<ChangeColumns> cols = g.rows.size() > 1 ? change_table(g, true, rounds) : std::nullopt;
        if (!cols) continue;
        for (const Change& row : change_rows(grid_cells(g, g.rows.size()), *cols))
            for (std::string_view label : row.path)
                if (std::string w = norm(strip_units(label)); !w.empty()) out.insert(std::move(w));
    }
    return out;
}

// Whether a table holds an item that a table of changes names: the last label
// of one of its entries.
bool holds_changed(const Grid& g, bool marks_values, const std::unordered_set<std::string>& labels) {
    std::vector<CellRef> refs;
    std::vector<RawEntry> raw;
    for (const auto& keys : g.rows) {
        grid_row_entries(g, keys, marks_values, refs, raw);
        for (const RawEntry& e : raw)
            if (!e.path.empty() && labels.count(norm(strip_units(refs[e.path.back()].text)))) return true;
    }
    return false;
}

// Where the form begins, outside the notices (CORRECTION): at the first heading
// of a copy (【정정 전】, 【정정 후】), or at the first table of the form's fields
// (a table of more than one row, with values where the form marks them, that
// gives a label and a value and is not headed as a table of changes),
// whichever comes first; npos when neither stands there. Where the notice's
// phrase stands before the first table headed as one of changes, a table
// before the phrase that holds no item the tables of changes name (a cover
// page, the notice's date or summary table, a table that holds the phrase) is
// the filing's front matter, not the form.
size_t form_start(const CorrectionScan& sc, const FormData& form, const std::vector<TextSpan>& places,
                  const std::vector<char>& in_notice) {
    constexpr size_t none = std::string::npos;
    size_t start = none;
    for (const Heading& h : sc.headings)
        if (h.notice_end == none) {
            start = h.at;
            break;
        }
    bool marks_values = false;
    for (const auto& g : form.tables) marks_values = marks_values || g.has_values;
    bool rounds = correction_name(form.doc_name);
    size_t phrase = notice_phrase(sc.raw), first_change = none;
    for (size_t i = 0; i < form.tables.size() && first_change == none; ++i)
        if (form.tables[i].rows.size() > 1 && change_table(form.tables[i], true, rounds)) first_change = places[i].start;
    size_t front = phrase != none && (first_change == none || phrase < first_change) ? phrase : 0;
    std::optional<std::unordered_set<std::string>> changed;  // made when first asked
    for (size_t i = 0; i < form.tables.size() && places[i].start < start; ++i) {
        const Grid& g = form.tables[i];
        if (in_notice[i] || g.rows.size() < 2 || (marks_values && !g.has_values)) continue;
        if (change_table(g, true, rounds) || !gives_fields(g, marks_values)) continue;
        if (places[i].start < front) {
            if (!changed) changed = changed_labels(form);
            if (!holds_changed(g, marks_values, *changed)) continue;
        }
        return places[i].start;
    }
    return start;
}

// Whether the notice's phrase stands in raw[:end].
bool notice_before(std::string_view raw, size_t end) {
    size_t at = notice_phrase(raw);
    return at != std::string_view::npos && at < end;
}

void mark_set_aside(const Tree& t, const std::vector<Node>& table_nodes, FormData& out) {
    constexpr size_t none = std::string::npos;
    CorrectionScan sc;
    scan_correction(t, sc);
    // The places of the form's tables in the raw text, and whether each stands in a notice.
    std::vector<TablePlace> by_node = std::move(sc.tables);
    std::sort(by_node.begin(), by_node.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    std::vector<TextSpan> places;
    std::vector<char> in_notice;
    for (size_t i = 0; i < out.tables.size(); ++i) {
        auto it = std::lower_bound(by_node.begin(), by_node.end(), table_nodes[i],
                                   [](const TablePlace& a, Node n) { return a.node < n; });
        // Every table element is in the scan; were one not, it would stand as an empty place,
        // keeping the places in document order.
        size_t prev = places.empty() ? 0 : places.back().start;
        bool found = it != by_node.end() && it->node == table_nodes[i];
        places.push_back(found ? it->span : TextSpan{prev, prev});
        in_notice.push_back(found && it->in_notice);
    }
    // What stands before the form begins is the notice too, whether or not a CORRECTION element
    // holds it (filers write the notice as paragraphs, or close the element before its table).
    size_t start = form_start(sc, out, places, in_notice);
    if (start != none && notice_before(sc.raw, start))
        for (size_t i = 0; i < out.tables.size(); ++i)
            if (places[i].start < start) in_notice[i] = 1;
    std::vector<const Heading*> open_ended;
    std::vector<TextSpan> copies = withdrawn_copies(sc, open_ended);
    FormAgain again(out, places);
    std::unordered_set<size_t> once;  // notice ends (or none) before which a form was found once only
    for (const Heading* h : open_ended) {
        if (!copies.empty() && h->at < copies.back().end) continue;  // within a copy
        // A later heading of the same notice finds the form again no sooner.
        if (once.count(h->notice_end)) continue;
        size_t end = again.after(h->at, h->notice_end);
        if (end == none) once.insert(h->notice_end);
        else copies.push_back({h->at, end});
    }
    // A table headed 정정 전 / 정정 후 is a table of changes wherever it stands (within a
    // withdrawn copy it is set aside with the copy, and the summary tells it by its header).
    // One headed 변경전 / 변경후 is one only in a notice, outside a copy: in the form, such a
    // table is the form's own (an adjustment of the conversion price, shares before and
    // after an acquisition).
    std::vector<TextSpan> parts = copies;
    bool rounds = correction_name(out.doc_name);
    for (size_t i = 0; i < out.tables.size(); ++i) {
        TextSpan place = places[i];
        // The copies are apart and in order: the last one that starts at or before the table.
        auto c = std::upper_bound(copies.begin(), copies.end(), place.start,
                                  [](size_t at, const TextSpan& s) { return at < s.start; });
        if (c != copies.begin() && place.start < std::prev(c)->end) {
            out.set_aside.push_back(i);
        } else if (std::optional<ChangeColumns> cols = change_table(out.tables[i], in_notice[i], rounds)) {
            out.set_aside.push_back(i);
            parts.push_back(place);
            // Listed whenever its header alone would not tell it from a table of the form.
            if (std::string unit = caption_unit(sc, out, places, i, *cols); !unit.empty() || cols->changed)
                out.change_units.emplace_back(i, std::move(unit));
            if (Round round = heading_round(heading_above(sc, out, places, i)); round.round || round.date)
                out.change_rounds.emplace_back(i, round);
        }
    }
    if (parts.empty()) return;
    std::sort(parts.begin(), parts.end(), [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
    std::vector<TextSpan> merged;
    for (const TextSpan& p : parts) {
        if (!merged.empty() && p.start <= merged.back().end) merged.back().end = std::max(merged.back().end, p.end);
        else merged.push_back(p);
    }
    std::vector<size_t> at;
    for (const TextSpan& p : merged) at.push_back(p.start), at.push_back(p.end);
    std::vector<size_t> cps = collapsed_offsets(sc.raw, at);
    for (size_t k = 0; k + 1 < cps.size(); k += 2)
        if (cps[k] < cps[k + 1]) out.set_aside_text.emplace_back(cps[k], cps[k + 1]);
}

void analyse(const Tree& t, size_t input_size, FormData& out) {
    Limits lim;
    prepare_limits(t, input_size, lim);
    std::vector<Node> table_nodes;  // of out.tables
    bool have_doc_name = false, have_title = false, have_company = false;
    std::string title;
    Node root = t.root();
    xml::generic::walk(t, root, [&](Node n) {
        if (!t.is_element(n)) return xml::Walk::Skip;
        const std::string& tag = t.tag_name(n);
        if (tag == "table") {
            Grid g;
            if (!lim.positions.exceeded && build_grid(t, n, g, lim) && !g.rows.empty()) {
                out.tables.push_back(std::move(g));
                table_nodes.push_back(n);
            }
        } else if (!have_doc_name && tag == "document-name") {
            have_doc_name = true;
            out.doc_name = clean(char_data(t, n));
        } else if (!have_company && tag == "company-name") {
            have_company = true;
            out.company = clean(char_data(t, n));
            std::string code(text::strip(t.attr(n, "AREGCIK").value_or("")));
            if (text::cp_len(code) == 8 && text::all_digit(code)) out.corp_code = code;
        } else if (!have_title && tag == "title" && t.tag_is(t.parent(n), "head")) {
            have_title = true;
            title = clean(char_data(t, n));
        }
        return xml::Walk::Descend;
    });
    if (!have_doc_name && have_title) {
        std::vector<std::string_view> pieces;
        size_t at = 0;
        for (;;) {
            size_t slash = title.find('/', at);
            std::string_view piece = std::string_view(title).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        if (pieces.size() >= 2) out.doc_name = std::string(pieces[1]);
        else if (pieces.size() == 1) out.doc_name = std::string(pieces[0]);
    }
    if (lim.positions.exceeded) out.tables.clear(), table_nodes.clear();
    out.text = clean(char_data(t, root));
    if (text::contains(out.text, CORRECTION_MARK)) mark_set_aside(t, table_nodes, out);
}

// Raw references for the record-building loop: the form holds tens of
// thousands of records, so this pass avoids wrapper copies.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {
        if (!p) throw_py();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* r = p;
        p = nullptr;
        return r;
    }
};

// Pauses the cyclic collector while records are made: tens of thousands of
// new containers would otherwise run many young-generation collections that
// find nothing (the records hold no cycles); a 2 MB form parses 23% faster.
// The state is restored on every exit, an exception or MemoryError included,
// and a collector the caller had disabled stays disabled. No Python code runs
// in between, so no other thread can observe the pause.
struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
        if (was) PyGC_Enable();
    }
};

// A new reference to the text as a str (core's from_utf8).
PyObject* str_of(std::string_view s) { return from_utf8(s).release().ptr(); }

// A record made without calling its class (core's bare_record): the classes
// are this module's own plain dataclasses, every field stored below in order.
Ref record(PyObject* cls) { return Ref(bare_record(cls).release().ptr()); }

void set(PyObject* obj, PyObject* name, PyObject* value) { init_field(obj, name, value); }

py::object make_form(FormData& d) {
    auto& st = state();
    GcPause pause;
    Ref tables(PyList_New(0)), entries(PyList_New(0));
    bool marks_values = false;
    for (const auto& g : d.tables) marks_values = marks_values || g.has_values;
    PyObject *k_key = st.s_key.ptr(), *k_text = st.s_text.ptr(), *k_is_value = st.s_is_value.ptr(),
             *k_path = st.s_path.ptr(), *k_value = st.s_value.ptr(), *k_table = st.s_table.ptr();
    std::vector<Ref> slots;
    std::vector<PyObject*> texts;  // borrowed from the slots
    std::vector<RawEntry> raw;
    std::vector<CellRef> refs;
    for (size_t ti = 0; ti < d.tables.size(); ++ti) {
        const Grid& g = d.tables[ti];
        Ref index(PyLong_FromSize_t(ti));
        slots.clear();
        texts.clear();
        slots.reserve(g.cells.size());
        for (size_t k = 0; k < g.cells.size(); ++k) {
            Ref s = record(st.Slot.ptr());
            Ref key(PyLong_FromSize_t(k)), text(str_of(g.cells[k].text));
            set(s.p, k_key, key.p);
            set(s.p, k_text, text.p);
            set(s.p, k_is_value, g.cells[k].is_value ? Py_True : Py_False);
            texts.push_back(text.p);
            slots.push_back(std::move(s));
        }
        Ref grid(PyList_New(static_cast<Py_ssize_t>(g.rows.size())));
        for (size_t r = 0; r < g.rows.size(); ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(g.rows[r].size()));
            if (!row) throw_py();
            PyList_SET_ITEM(grid.p, static_cast<Py_ssize_t>(r), row);
            for (size_t p = 0; p < g.rows[r].size(); ++p) {
                PyObject* slot = slots[g.rows[r][p]].p;
                Py_INCREF(slot);
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(p), slot);
            }
        }
        Ref t = record(st.Table.ptr());
        set(t.p, st.s_index.ptr(), index.p);
        set(t.p, st.s_grid.ptr(), grid.p);
        set(t.p, st.s_has_values.ptr(), g.has_values ? Py_True : Py_False);
        if (PyList_Append(tables.p, t.p) < 0) throw_py();
        if (marks_values && !g.has_values) continue;
        for (const auto& keys : g.rows) {
            grid_row_entries(g, keys, marks_values, refs, raw);
            for (const auto& r : raw) {
                Ref path(PyList_New(static_cast<Py_ssize_t>(r.path.size())));
                for (size_t i = 0; i < r.path.size(); ++i) {
                    PyObject* label = texts[refs[r.path[i]].key];
                    Py_INCREF(label);
                    PyList_SET_ITEM(path.p, static_cast<Py_ssize_t>(i), label);
                }
                Ref value;
                if (r.values.size() == 1) {
                    value.p = texts[refs[r.values[0]].key];
                    Py_INCREF(value.p);
                } else {
                    value.p = str_of(entry_value(refs, r));
                }
                Ref e = record(st.Entry.ptr());
                set(e.p, k_path, path.p);
                set(e.p, k_value, value.p);
                set(e.p, k_table, index.p);
                if (PyList_Append(entries.p, e.p) < 0) throw_py();
            }
        }
    }
    Ref form = record(st.ParsedForm.ptr());
    Ref doc_name(str_of(d.doc_name)), company(str_of(d.company)), code(str_of(d.corp_code)), text(str_of(d.text));
    set(form.p, st.s_doc_name.ptr(), doc_name.p);
    set(form.p, st.s_company.ptr(), company.p);
    set(form.p, st.s_corp_code.ptr(), code.p);
    set(form.p, st.s_tables.ptr(), tables.p);
    set(form.p, st.s_entries.ptr(), entries.p);
    set(form.p, st.s_is_correction.ptr(), text::contains(d.text, CORRECTION_MARK) ? Py_True : Py_False);
    set(form.p, st.s_text.ptr(), text.p);
    Ref aside(PyList_New(static_cast<Py_ssize_t>(d.set_aside.size())));
    for (size_t i = 0; i < d.set_aside.size(); ++i) {
        PyObject* index = PyLong_FromSize_t(d.set_aside[i]);
        if (!index) throw_py();
        PyList_SET_ITEM(aside.p, static_cast<Py_ssize_t>(i), index);
    }
    Ref aside_text(PyList_New(static_cast<Py_ssize_t>(d.set_aside_text.size())));
    for (size_t i = 0; i < d.set_aside_text.size(); ++i) {
        PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(d.set_aside_text[i].first),
                                       static_cast<Py_ssize_t>(d.set_aside_text[i].second));
        if (!pair) throw_py();
        PyList_SET_ITEM(aside_text.p, static_cast<Py_ssize_t>(i), pair);
    }
    set(form.p, st.s_set_aside.ptr(), aside.p);
    set(form.p, st.s_set_aside_text.ptr(), aside_text.p);
    Ref units(PyDict_New());
    for (const auto& [index, unit] : d.change_units) {
        Ref key(PyLong_FromSize_t(index)), value(str_of(unit));
        if (PyDict_SetItem(units.p, key.p, value.p) < 0) throw_py();
    }
    set(form.p, st.s_change_units.ptr(), units.p);
    Ref rounds(PyDict_New());
    for (const auto& [index, round] : d.change_rounds) {
        Ref key(PyLong_FromSize_t(index)), value(Py_BuildValue("(ii)", round.round, round.date));
        if (PyDict_SetItem(rounds.p, key.p, value.p) < 0) throw_py();
    }
    set(form.p, st.s_change_rounds.ptr(), rounds.p);
    return py::reinterpret_steal<py::object>(form.release());
}

// What the parser does not take (none, a str that declares an encoding, a
// buffer that cannot be read, no document at all) is an ordinary failure:
// the default record.
py::object parse_form(py::handle xml_bytes) {
    auto& st = state();
    if (xml_bytes.is_none()) return st.ParsedForm();
    documents::DocumentBytes in = documents::read_parseable(xml_bytes);
    if (!in.parseable() || in.bytes().empty()) return st.ParsedForm();
    std::string_view bytes = in.bytes();
    FormData d;
    // Parsing and analysis touch no Python object (nor does this frame hold
    // one meanwhile: see core/gil.hpp).
    bool parsed = without_gil([&] {
        xml::TreeOptions options;
        options.encoding = in.encoding();
        options.attributes = {"COLSPAN", "colspan", "ROWSPAN", "rowspan", "AREGCIK"};
        std::unique_ptr<Tree> tree = xml::parse_tree(bytes, options);
        if (!tree || tree->root() == Tree::none) return false;
        analyse(*tree, bytes.size(), d);
        return true;
    });
    if (!parsed) return st.ParsedForm();
    return make_form(d);
}

}  // namespace

void init_form(py::module_& m) {
    m.def("parse_form", [](py::handle xml_bytes) { return parse_form(xml_bytes); }, py::arg("xml_bytes"));
}

}  // namespace velquin::keyfiling
