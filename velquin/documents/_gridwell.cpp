// _gridwell: tables of DART disclosure documents (XML, or a ZIP of XML files).
#include "velquin/documents/_gridwell.hpp"

#include <libxml/xmlerror.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "velquin/core/gil.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/zip.hpp"
#include "velquin/documents/document_input.hpp"

namespace py = pybind11;

namespace velquin::gridwell {

using tables::TagKind;
using xml::Walk;

// ---------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------

void Limits::add_payload(uint64_t bytes) {
    uint64_t before = parsed;
    parsed += bytes;
    text.left += text_budget(parsed) - text_budget(before);
    positions.left += tables::position_budget(parsed) - tables::position_budget(before);
    work.left += work_budget(parsed) - work_budget(before);
}

bool InputReader::add(std::string_view payload) {
    limits_.add_payload(payload.size());
    Document doc;
    if (!extract_payload(payload, encoding_, unit_note_, doc, limits_, outlined_, &refused_for_size)) {
        docs.clear();
        return false;
    }
    docs.push_back(std::move(doc));
    return true;
}

Reading read_input(std::string_view raw, bool archive, InputReader& reader) {
    if (!archive) return reader.add(raw) ? Reading::Read : Reading::Unreadable;
    bool needs_host = false;
    std::optional<zip::Members> members = documents::document_members(raw, &needs_host);
    if (!members) return needs_host ? Reading::NeedsHost : Reading::Unreadable;
    while (!members->done()) {
        std::optional<std::string> member = members->next();
        if (!member || !reader.add(*member)) {
            reader.docs.clear();
            return Reading::Unreadable;
        }
    }
    return Reading::Read;
}

// ---------------------------------------------------------------------------
// Cell texts
// ---------------------------------------------------------------------------

CellTexts::CellTexts(const Tree& t, Budget& work)
    : t_(t), work_(&work), len_(t.size(), 0), rep_(t.size(), Tree::none), first_(t.size(), Tree::none),
      next_(t.size(), Tree::none), flags_(t.size(), 0) {
    using tables::Edge;
    charge(t.size());
    std::vector<uint32_t> rows(t.size(), 0);  // "tr" elements in each element's subtree
    std::string scratch;
    // Children are done before their parent: each element is summed up from
    // them. What separates two pieces of an element's text lies between them,
    // inside the element: a child's text is the same wherever the child
    // stands, and its parent needs of it only its length and whether what
    // stands inside it before its first piece and after its last separates.
    xml::generic::walk2(
        t, t.root(), [&](Ref x) { return t.is_element(x); },
        [&](Ref x) {
            if (!t.is_element(x)) return;
            const bool x_inline = tables::is_kind(t, x, TagKind::Inline);
            const Edge x_close = x_inline ? Edge::Close : Edge::Other;
            uint64_t len = 0;
            size_t parts = 0;
            Ref only = Tree::none, last = Tree::none;
            uint32_t trs = tables::is_kind(t, x, TagKind::Row) ? 1 : 0;
            bool data = false, itertext = false;
            // `lead`: what precedes the first piece separates; `gap`: what
            // follows the last piece so far separates.
            bool has = false, lead = false, gap = false;
            auto separates = [&](bool s) { (has ? gap : lead) |= s; };
            auto space = [&](std::string_view ws, Edge before, Edge after) {
                if (!ws.empty() && !tables::is_layout(ws, before, after)) separates(true);
            };
            // A piece of `n` bytes at this level; whether a blank goes before it.
            auto piece = [&](uint64_t n) {
                bool blank = has && gap;
                len += n + (blank ? 1 : 0);
                has = true;
                gap = false;
                ++parts;
                return blank;
            };
            // A text node: 0 when it holds no piece, else 1, or 2 when a blank goes before its piece.
            auto text = [&](std::string_view raw, Edge before, Edge after) {
                std::string_view s = text::strip(raw);
                if (s.empty()) {
                    space(raw, before, after);
                    return 0;
                }
                size_t lead_ws = static_cast<size_t>(s.data() - raw.data());
                space(raw.substr(0, lead_ws), before, Edge::Other);
                int r = piece(s.size()) ? 2 : 1;
                space(raw.substr(lead_ws + s.size()), Edge::Other, after);
                return r;
            };
            Ref first = t.first_child(x);
            if (text(t.text_view(x, scratch), x_inline ? Edge::Open : Edge::Other,
                     first != Tree::none ? tables::open_edge(t, first) : x_close))
                itertext = true;
            for (Ref c = first; c != Tree::none; c = t.next_sibling(c)) {
                uint8_t f = 0;
                bool c_inline = false;
                if (t.is_element(c)) {
                    c_inline = tables::is_kind(t, c, TagKind::Inline);
                    trs += rows[c];
                    if (flags_[c] & kData) data = true;
                    if (flags_[c] & kText) itertext = true;
                    if (len_[c] > 0 && !tables::is_kind(t, c, TagKind::Table)) {
                        separates(!c_inline || (flags_[c] & kLead));
                        f |= kAdds;
                        if (piece(len_[c])) f |= kSepAdds;
                        only = c;
                        gap = !c_inline || (flags_[c] & kTrail);
                    } else {
                        // A table left out, or an element without text: only what it holds separates.
                        separates(!c_inline || (flags_[c] & kLead));
                    }
                } else {
                    if (t.is_entity_ref(c)) itertext = true;  // its piece "&name;"
                    separates(true);  // a comment, a PI, an entity reference
                }
                Ref next = t.next_sibling(c);
                if (int r = text(t.tail_view(c, scratch), c_inline ? Edge::Close : Edge::Other,
                                 next != Tree::none ? tables::open_edge(t, next) : x_close)) {
                    f |= kTail;
                    if (r == 2) f |= kSepTail;
                    itertext = true;
                }
                flags_[c] |= f;
                if (f & (kAdds | kTail)) {
                    (last == Tree::none ? first_[x] : next_[last]) = c;
                    last = c;
                }
            }
            rows[x] = trs;
            if (tables::is_kind(t, x, TagKind::Table) && trs > 3) data = true;
            if (data) flags_[x] |= kData;
            if (itertext) flags_[x] |= kText;
            if (lead) flags_[x] |= kLead;
            if (has && gap) flags_[x] |= kTrail;
            len_[x] = len;
            rep_[x] = parts == 0 ? Tree::none : (parts == 1 && only != Tree::none) ? rep_[only] : x;
        });
}

std::string CellTexts::text(Ref x, size_t limit) const {
    std::string out;
    append(x, out, limit);
    return out;
}

void CellTexts::append(Ref x, std::string& out, size_t limit) const {
    if (length(x) == 0) return;
    std::string scratch;
    Ref source = rep_[x];
    if (first_[source] == Tree::none) {  // one piece
        std::string_view piece = text::strip(t_.text_view(source, scratch));
        charge(1 + piece.size());
        out.append(piece);
        return;
    }
    const size_t start = out.size();
    out.reserve(start + static_cast<size_t>(std::min<uint64_t>(len_[x], limit)));
    // `blank`: whether a blank goes before the next piece. A level's first
    // piece or child is never marked: the mark of the child that holds it
    // (or none, for the text's first piece) stands for it.
    bool any = false, blank = false;
    auto add = [&](std::string_view raw) {
        std::string_view piece = text::strip(raw);
        if (piece.empty()) return;
        if (any && blank) out.push_back(' ');
        out.append(piece);
        any = true;
        blank = false;
    };
    std::vector<Frame>& stack = stack_;
    stack.clear();
    auto open = [&](Ref n, Ref tail_of) {
        add(t_.text_view(n, scratch));
        stack.push_back(Frame{first_[n], tail_of});
    };
    open(source, Tree::none);
    while (!stack.empty() && out.size() - start < limit) {
        charge(1);
        Frame& f = stack.back();
        if (f.next == Tree::none) {
            Ref tail_of = f.tail_of;
            stack.pop_back();
            if (tail_of != Tree::none && (flags_[tail_of] & kTail)) {
                blank = blank || (flags_[tail_of] & kSepTail);
                add(t_.tail_view(tail_of, scratch));
            }
            continue;
        }
        Ref c = f.next;
        f.next = next_[c];
        if (flags_[c] & kAdds) {
            blank = blank || (flags_[c] & kSepAdds);
            open(rep_[c], c);  // a wrapper's text is its source's text
        } else {
            blank = blank || (flags_[c] & kSepTail);
            add(t_.tail_view(c, scratch));
        }
    }
    charge(out.size() - start);
}

uint64_t text_budget(uint64_t input_bytes) { return uint64_t(16) * input_bytes + (uint64_t(32) << 20); }

uint64_t work_budget(uint64_t input_bytes) { return uint64_t(64) * input_bytes + (uint64_t(32) << 20); }

// ---------------------------------------------------------------------------
// Grid
// ---------------------------------------------------------------------------

uint32_t Arena::add(std::string_view t) {
    if (t.empty()) return 0;
    size_t start = text.size();
    text.append(t);
    return close_text(start);
}

uint32_t Arena::close_text(size_t start) {
    if (text.size() == start) return 0;
    text_end.push_back(text.size());
    return static_cast<uint32_t>(text_end.size() - 1);
}

// How many of the table's own rows, from its first, stand inside a THEAD: the
// walk of the grid's rows (nested tables passed over), up to the first row
// outside a THEAD.
static size_t leading_head_rows(const Tree& t, const CellTexts& ct, Ref table) {
    size_t open = 0, rows = 0;
    xml::generic::walk2(
        t, table,
        [&](Ref x) {
            ct.charge(1);
            if (x == table) return Walk::Descend;
            if (!t.is_element(x) || tables::is_kind(t, x, TagKind::Table)) return Walk::Skip;
            if (tables::is_kind(t, x, TagKind::Row)) {
                if (open == 0) return Walk::Stop;
                ++rows;
            } else if (t.tag_is(x, "thead")) {
                ++open;
            }
            return Walk::Descend;
        },
        [&](Ref x) {
            if (x != table && t.tag_is(x, "thead")) --open;
        });
    return rows;
}

size_t extract_rows(const Tree& t, const CellTexts& ct, Ref table, Limits& limits, Arena& arena,
                    tables::UnfoldScratch<Ref>& scratch, size_t* head_rows) {
    size_t kept = 0;
    // The grid gets every own row in order, blank ones too: the first `lead`
    // of them are the THEAD's.
    size_t lead = head_rows ? leading_head_rows(t, ct, table) : 0, passed = 0;
    if (head_rows) *head_rows = 0;
    tables::unfold_table(
        t, table, limits.positions, [&](Ref c) { return tables::is_kind(t, c, TagKind::Cell); },
        [&](Ref cell, tables::CellValues& values) {
            // A cell's text is never blank unless empty; the columns it spans
            // past its first take the empty text (text 0).
            if (ct.length(cell) == 0) return true;
            if (!limits.text.take(ct.length(cell))) return false;
            if (arena.texts() >= UINT32_MAX) {  // text ids are 32-bit: far more cells than any input holds
                limits.text.exceeded = true;
                return false;
            }
            size_t start = arena.text.size();
            ct.append(cell, arena.text);
            values.first = arena.close_text(start);
            return true;
        },
        [&](std::vector<uint32_t>& row) {
            bool in_head = passed++ < lead;
            if (std::none_of(row.begin(), row.end(), [](uint32_t text) { return text != 0; })) return;
            arena.cells.insert(arena.cells.end(), row.begin(), row.end());
            arena.row_end.push_back(arena.cells.size());
            ++kept;
            if (in_head) ++*head_rows;
        },
        scratch);
    return kept;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

Ref caption_source(const Tree& t, const CellTexts& ct, Ref table) {
    for (Ref c = t.first_child(table); c != Tree::none; c = t.next_sibling(c)) {
        ct.charge(1);
        if (tables::is_kind(t, c, TagKind::Caption) && ct.length(c) > 0) return ct.source(c);
    }
    for (Ref s = t.prev_sibling(table); s != Tree::none; s = t.prev_sibling(s)) {
        ct.charge(1);
        if (ct.length(s) > 0) return ct.source(s);
    }
    return Tree::none;
}

// How far the scans of one table go back: siblings with text they count.
static constexpr int kScannedSiblings = 3;

SiblingTexts::SiblingTexts(const Tree& t, const CellTexts& ct, const std::vector<Ref>& tables,
                           const re::Regex& unit_note)
    : ct_(ct), begin_(t.size(), 0), end_(t.size(), 0) {
    // The elements the scans reach, in document order (a tree's references
    // are in document order).
    std::vector<Ref> reached;
    for (Ref table : tables) {
        int counted = 0;
        for (Ref s = t.prev_sibling(table); s != Tree::none && counted < kScannedSiblings; s = t.prev_sibling(s)) {
            ct.charge(1);
            if (ct.holds_data_table(s)) break;
            if (ct.has_itertext(s)) {
                reached.push_back(s);
                ++counted;
            }
        }
    }
    std::sort(reached.begin(), reached.end());
    joined_.reserve(t.text_size() + t.size());  // address space; only what is written is paid for
    std::string scratch;
    uint32_t pieces = 0;
    tables::RunJoiner join(joined_);
    auto add = [&](std::string_view raw, tables::Edge before, tables::Edge after) {
        if (!join.text(raw, before, after)) return;
        piece_off_.push_back(join.piece_start());
        piece_end_.push_back(joined_.size());
        ++pieces;
    };
    Ref read_to = 0;  // the references read so far are below this one
    for (Ref top : reached) {
        if (top < read_to) continue;  // inside a subtree read already
        join.boundary();  // the texts of two elements read apart never join
        xml::generic::walk2(
            t, top,
            [&](Ref x) {
                ct.charge(1);
                read_to = std::max(read_to, x + 1);
                if (t.is_element(x)) {
                    if (x != top && !tables::is_inline(t, x)) join.boundary();
                    begin_[x] = pieces;
                    auto [before, after] = tables::text_edges(t, x, top);
                    add(t.text_view(x, scratch), before, after);
                    return true;
                }
                join.boundary();
                if (t.is_entity_ref(x)) add(t.entity_text(x), tables::Edge::Other, tables::Edge::Other);
                return false;
            },
            [&](Ref x) {
                if (t.is_element(x)) end_[x] = pieces;
                if (x == top) return;
                if (!tables::is_inline(t, x)) join.boundary();
                auto [before, after] = tables::tail_edges(t, x, top);
                add(t.tail_view(x, scratch), before, after);
            });
    }
    ct.charge(joined_.size());
    // Every note: a "(", white space and the word, matched there. The text
    // comes from the parser, whose UTF-8 holds no lone surrogate.
    static constexpr std::string_view kWord = "단위";
    std::string_view all(joined_);
    re::Subject subject(all, false);
    for (size_t start = all.find('('); start != std::string_view::npos; start = all.find('(', start + 1)) {
        size_t w = text::skip_space(all, start + 1);
        if (all.substr(w, kWord.size()) != kWord) continue;
        // The match ends within the white space after the word, a colon and
        // 41 more characters: match on that window only.
        size_t stop = text::forward_cps(all, text::skip_space(all, w + kWord.size()), 42);
        if (auto m = unit_note.match(subject.substr(start, stop - start)))
            notes_.emplace_back(start + m->start(), start + m->end());
    }
    // Runs of notes: re.sub goes on from a note's end to the first note
    // starting there or later.
    size_t n = notes_.size();
    space_last_.resize(n);
    next_last_.resize(n);
    for (size_t k = n; k-- > 0;) {
        space_last_[k] = next_last_[k] = static_cast<uint32_t>(k);
        size_t e = notes_[k].second;
        size_t j = first_from(e);
        if (j == n) continue;
        if (notes_[j].first == e) next_last_[k] = next_last_[j];
        if (text::skip_space(all, e, notes_[j].first) == notes_[j].first) space_last_[k] = space_last_[j];
    }
}

std::string_view SiblingTexts::of(Ref x) const {
    if (x == Tree::none || begin_[x] == end_[x]) return {};
    size_t from = piece_off_[begin_[x]];
    size_t to = piece_end_[end_[x] - 1];
    return std::string_view(joined_).substr(from, to - from);
}

size_t SiblingTexts::first_from(size_t pos) const {
    auto it = std::lower_bound(notes_.begin(), notes_.end(), std::make_pair(pos, size_t(0)));
    return static_cast<size_t>(it - notes_.begin());
}

std::string_view SiblingTexts::first_note(std::string_view v) const {
    if (v.empty()) return {};
    size_t a = static_cast<size_t>(v.data() - joined_.data()), b = a + v.size();
    size_t i = first_from(a);
    if (i == notes_.size() || notes_[i].second > b) return {};
    return std::string_view(joined_).substr(notes_[i].first, notes_[i].second - notes_[i].first);
}

size_t SiblingTexts::skip_space(size_t pos, size_t limit) {
    std::string_view all(joined_);
    auto known = spaces_.upper_bound(pos);
    if (known != spaces_.begin() && std::prev(known)->second > pos) return std::min(std::prev(known)->second, limit);
    size_t end = text::skip_space(all, pos, limit);
    ct_.charge(1 + end - pos);
    // Remember a long run whole, so that no reading walks it again.
    if (end - pos >= 64) {
        size_t run_end = text::skip_space(all, end);
        ct_.charge(run_end - end);
        spaces_[pos] = run_end;
    }
    return end;
}

std::string SiblingTexts::intro(std::string_view v) {
    if (v.empty()) return {};
    std::string_view all(joined_);
    const size_t a = static_cast<size_t>(v.data() - joined_.data()), b = a + v.size();
    // The text with its notes removed (re.sub), stripped, cut to 200
    // characters: only the characters from the first one that is not white
    // space are kept, 200 at most; past those, only whether anything but white
    // space follows matters (else trailing white space is stripped).
    constexpr size_t kKept = 200;
    std::string out;
    size_t chars = 0;
    bool lead = false;
    size_t pos = a;
    size_t k = first_from(pos);  // the first note starting at or after pos (pos never passes a note unseen)
    while (pos < b) {
        ct_.charge(1);
        bool note = k < notes_.size() && notes_[k].second <= b;
        if (note && notes_[k].first == pos) {
            // Removed, with the notes that follow it with nothing (or, while
            // nothing is kept yet, only white space) between.
            size_t last = lead ? next_last_[k] : space_last_[k];
            pos = notes_[last].second <= b ? notes_[last].second : notes_[k].second;
            k = first_from(pos);
            continue;
        }
        size_t stop = note ? notes_[k].first : b;
        if (!lead || chars >= kKept) {
            size_t r = skip_space(pos, stop);
            if (r < stop && chars >= kKept) return out;  // something follows the characters kept
            pos = r;
            if (pos == stop) continue;
            lead = true;
        }
        // The characters up to the next note, as many as are still wanted.
        size_t end = text::forward_cps(all, pos, kKept - chars);
        if (end < stop) {
            chars = kKept;
        } else {
            end = stop;
            chars += text::cp_len(all.substr(pos, end - pos));
        }
        out.append(all.substr(pos, end - pos));
        ct_.charge(end - pos);
        pos = end;
    }
    std::string_view left = text::rstrip(out);
    if (text::cp_len(left) >= 8) return std::string(left);
    return {};
}

// The context scans: the table's preceding siblings, nearest first, up to
// `counted` of them with text and none past a data table; the first text that
// `read(sibling text)` finds, else "".
template <class Read>
static std::string scan_siblings(const Tree& t, const CellTexts& ct, SiblingTexts& st, Ref table, int counted,
                                 Read read) {
    for (Ref s = t.prev_sibling(table); s != Tree::none && counted > 0; s = t.prev_sibling(s)) {
        ct.charge(1);
        if (ct.holds_data_table(s)) return {};
        std::string_view text = st.of(s);
        std::string found = read(text);
        if (!found.empty()) return found;
        if (!text.empty()) --counted;
    }
    return {};
}

std::string nearby_unit_note(const Tree& t, const CellTexts& ct, SiblingTexts& st, Ref table) {
    return scan_siblings(t, ct, st, table, 2, [&](std::string_view text) { return std::string(st.first_note(text)); });
}

std::string intro_text(const Tree& t, const CellTexts& ct, SiblingTexts& st, Ref table) {
    return scan_siblings(t, ct, st, table, kScannedSiblings, [&](std::string_view text) { return st.intro(text); });
}

// The first `n` characters of a cell text, building no more of it than needed.
static std::string text_head(const CellTexts& ct, Ref x, size_t n) {
    return text::head(ct.text(x, 4 * n + 4), n);
}

std::string document_label(const Tree& t, const CellTexts& ct, Ref root) {
    std::string label;
    xml::generic::walk(t, root, [&](Ref x) {
        if ((tables::is_kind(t, x, TagKind::DocumentName) || tables::is_kind(t, x, TagKind::Title)) &&
            ct.length(x) > 0) {
            label = text_head(ct, x, 40);
            return Walk::Stop;
        }
        return Walk::Descend;
    });
    return label;
}

template <class Next, class Answer>
uint32_t SectionTitles::follow(std::vector<uint32_t>& known, Ref from, Next next, Answer answer) {
    std::vector<Ref> path;
    uint32_t found = kNone;
    for (Ref x = from; x != Tree::none; x = next(x)) {
        ct_.charge(1);
        if (known[x] != kUnknown) {
            found = known[x];
            break;
        }
        path.push_back(x);
        found = answer(x);
        if (found != kNone) break;
    }
    for (Ref p : path) known[p] = found;
    return found;
}

uint32_t SectionTitles::scan_back(Ref from) {
    return follow(back_, from, [&](Ref y) { return t_.prev_sibling(y); }, [&](Ref y) {
        if (!tables::is_kind(t_, y, TagKind::Title) || ct_.length(y) == 0) return kNone;
        store_.push_back(text_head(ct_, y, 60));
        return static_cast<uint32_t>(store_.size() - 1);
    });
}

std::string SectionTitles::nearest(Ref element) {
    uint32_t found = follow(up_, element, [&](Ref x) { return t_.parent(x); }, [&](Ref x) {
        Ref prev = t_.prev_sibling(x);
        return prev == Tree::none ? kNone : scan_back(prev);
    });
    return found == kNone ? std::string() : store_[found];
}

std::string financial_basis(std::string_view section_title, std::string_view document_label) {
    std::string joined;
    joined.reserve(section_title.size() + 1 + document_label.size());
    for (char c : section_title)
        if (c != ' ') joined.push_back(c);
    for (char c : document_label)
        if (c != ' ') joined.push_back(c);
    if (text::contains(joined, "연결")) return "연결";
    if (text::contains(joined, "재무제표") || text::contains(joined, "재무상태표") ||
        text::contains(joined, "감사보고서"))
        return "별도";
    return {};
}

bool extract_document(const Tree& t, const re::Regex& unit_note, Document& out, Limits& limits, bool outlined) {
    Ref root = t.root();
    CellTexts ct(t, limits.work);
    std::string label = document_label(t, ct, root);
    std::vector<Ref> tables;
    xml::generic::walk(t, root, [&](Ref x) {
        if (tables::is_kind(t, x, TagKind::Table)) tables.push_back(x);
        return Walk::Descend;
    });
    // Rows and caption sources first: the size of everything to be built is
    // known before the context scans run.
    Arena& arena = out.arena;
    std::unordered_map<Ref, uint32_t> caption_index;  // caption source -> index into sources
    std::vector<Ref> kept, sources;
    tables::UnfoldScratch<Ref> scratch;
    for (Ref table : tables) {
        uint64_t first_row = arena.rows();
        size_t head_rows = 0;
        size_t rows = extract_rows(t, ct, table, limits, arena, scratch, outlined ? &head_rows : nullptr);
        if (limits.exceeded()) return false;
        if (rows == 0) continue;
        Ref source = caption_source(t, ct, table);
        auto [it, fresh] = caption_index.try_emplace(source, static_cast<uint32_t>(sources.size()));
        if (fresh) {
            if (!limits.text.take(ct.length(source))) return false;
            sources.push_back(source);
        }
        Table rec;
        rec.first_row = first_row;
        rec.end_row = arena.rows();
        rec.head_rows = static_cast<uint32_t>(head_rows);
        rec.caption = it->second;  // an index into sources until the captions are built
        out.tables.push_back(rec);
        kept.push_back(table);
    }
    std::vector<uint32_t> caption_ids;
    caption_ids.reserve(sources.size());
    for (Ref source : sources) {
        size_t start = arena.text.size();
        ct.append(source, arena.text);
        caption_ids.push_back(arena.close_text(start));
    }
    SectionTitles titles(t, ct);
    SiblingTexts siblings(t, ct, kept, unit_note);
    // A basis, a unit note and often an introduction repeat from one table to
    // the next: stored once for the run.
    auto repeat_or_add = [&](uint32_t previous, const std::string& text) {
        return previous != 0 && arena.text_of(previous) == text ? previous : arena.add(text);
    };
    for (size_t i = 0; i < kept.size(); ++i) {
        Table& rec = out.tables[i];
        const Table* prev = i ? &out.tables[i - 1] : nullptr;
        rec.caption = caption_ids[rec.caption];
        rec.basis = repeat_or_add(prev ? prev->basis : 0, financial_basis(titles.nearest(kept[i]), label));
        rec.unit_hint = repeat_or_add(prev ? prev->unit_hint : 0, nearby_unit_note(t, ct, siblings, kept[i]));
        rec.intro = repeat_or_add(prev ? prev->intro : 0, intro_text(t, ct, siblings, kept[i]));
        if (limits.exceeded()) return false;
    }
    if (outlined && !outline_tables(t, ct, unit_note, kept, out, limits)) return false;
    return !limits.exceeded();
}

bool extract_payload(std::string_view payload, const char* encoding, const re::Regex& unit_note, Document& out,
                     Limits& limits, bool outlined, bool* refused_for_size) {
    xml::TreeOptions options;
    options.encoding = encoding;
    options.attributes = {"COLSPAN", "ROWSPAN", "colspan", "rowspan"};
    options.classify = tables::tag_class;
    options.refused_for_size = refused_for_size;
    std::unique_ptr<Tree> tree = xml::parse_tree(payload, options);
    if (!tree) return true;
    if (extract_document(*tree, unit_note, out, limits, outlined)) return true;
    if (refused_for_size) *refused_for_size = true;
    return false;
}

}  // namespace velquin::gridwell

// ---------------------------------------------------------------------------
// Python module
// ---------------------------------------------------------------------------

namespace {

using namespace velquin;
namespace gw = velquin::gridwell;

using documents::DocumentBytes;

struct State {
    py::object document_table;     // the DocumentTable record class
    std::array<py::object, 5> fields;  // its field names, in order
    re::Twins patterns;            // `_UNIT_NOTE_RE`
};
ModuleState<State> state;

// The argument as extract_gridwell takes it: what is no document at all fails
// with the host's type error before anything is read.
DocumentBytes read_input(py::handle obj) {
    DocumentBytes in = documents::read_document(obj);
    if (in.kind == DocumentBytes::Kind::Other) {
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return in;
}

// Whether the input is an archive: bytes that start with "PK" (a str never
// is: its first two characters are no bytes "PK"; nor is one that lxml
// refuses).
bool is_archive(const DocumentBytes& in) {
    std::string_view b = in.bytes();
    return in.kind == DocumentBytes::Kind::Bytes && b.size() >= 2 && b[0] == 'P' && b[1] == 'K';
}

// The archive read by the host's zipfile, for a member method core/zip
// cannot inflate (bzip2 with a libzip built without it), by the same rules: the ".xml" members in order, all or nothing, the
// same caps. Each member is handed to `take` as soon as it is read and let go
// before the next is read; false when the archive cannot be read whole or
// `take` returns false. zipfile's Python code and its decompressors may let
// the GIL go, and `take` may release it: references are KeptRefs and calls go
// through the C API (core/gil.hpp). With `only` (a position among the ".xml"
// members), only that member is read; with `names_only`, none is, and `take`
// is handed None for each.
bool host_members(py::handle raw, const std::function<bool(py::handle name, py::handle member)>& take,
                  std::optional<size_t> only = std::nullopt, bool names_only = false) {
    try {
        KeptRef zipfile = KeptRef(module_attr("zipfile", "ZipFile")), bytes_io = KeptRef(module_attr("io", "BytesIO"));
        KeptRef buffer = KeptRef::steal(PyObject_CallOneArg(bytes_io.ptr(), raw.ptr()));
        KeptRef zf = KeptRef::steal(PyObject_CallOneArg(zipfile.ptr(), buffer.ptr()));
        KeptRef listed = KeptRef::steal(PyObject_CallMethod(zf.ptr(), "infolist", nullptr));
        KeptRef infos = KeptRef::steal(PySequence_List(listed.ptr()));
        KeptRef kept = KeptRef::steal(PyList_New(0));
        uint64_t total = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.ptr()); ++i) {
            PyObject* info = PyList_GET_ITEM(infos.ptr(), i);
            KeptRef name = KeptRef::steal(PyObject_GetAttrString(info, "filename"));
            KeptRef lower = KeptRef::steal(PyObject_CallMethod(name.ptr(), "lower", nullptr));
            KeptRef xml = KeptRef::steal(PyObject_CallMethod(lower.ptr(), "endswith", "s", ".xml"));
            int is_xml = PyObject_IsTrue(xml.ptr());
            if (is_xml < 0) throw py::error_already_set();
            if (!is_xml) continue;
            KeptRef declared = KeptRef::steal(PyObject_GetAttrString(info, "file_size"));
            uint64_t size = PyLong_AsUnsignedLongLong(declared.ptr());
            if (size == static_cast<uint64_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
            if (size > documents::kDocumentMemberLimit || size > documents::kDocumentArchiveLimit - total) return false;
            total += size;
            if (PyList_Append(kept.ptr(), info) < 0) throw py::error_already_set();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
            if (only && *only != static_cast<size_t>(i)) continue;
            PyObject* info = PyList_GET_ITEM(kept.ptr(), i);
            KeptRef member = names_only ? KeptRef(py::none())
                                        : KeptRef::steal(PyObject_CallMethod(zf.ptr(), "read", "O", info));
            KeptRef name = KeptRef::steal(PyObject_GetAttrString(info, "filename"));
            if (!take(name.get(), member.get())) return false;
        }
        KeptRef closed = KeptRef::steal(PyObject_CallMethod(zf.ptr(), "close", nullptr));
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// A document's texts as str objects: each made on first use, then shared by
// every position that holds it (the repeats of a row-spanning cell, equal
// captions, a basis or unit note repeated from one table to the next).
class Strs {
  public:
    explicit Strs(const gw::Arena& arena) : arena_(arena), strs_(arena.texts()) {}
    PyObject* borrow(uint32_t id) {
        py::object& s = strs_[id];
        if (!s) s = from_utf8(arena_.text_of(id));
        return s.ptr();
    }
    py::object get(uint32_t id) { return py::reinterpret_borrow<py::object>(borrow(id)); }

  private:
    const gw::Arena& arena_;
    std::vector<py::object> strs_;
};

py::list rows_to_py(const gw::Arena& arena, const gw::Table& t, Strs& strs) {
    py::list out(static_cast<size_t>(t.end_row - t.first_row));
    for (uint64_t r = t.first_row; r < t.end_row; ++r) {
        uint64_t begin = arena.row_end[r], end = arena.row_end[r + 1];
        py::list row(static_cast<size_t>(end - begin));
        for (uint64_t j = begin; j < end; ++j) {
            PyObject* text = strs.borrow(arena.cells[j]);
            Py_INCREF(text);
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j - begin), text);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r - t.first_row), row.release().ptr());
    }
    return out;
}

// A DocumentTable made as the frozen dataclass's own __init__ makes it, without
// the Python-level call (a report has thousands of tables).
py::object new_table(const State& st, const std::array<py::object, 5>& values) {
    py::object table = bare_record(st.document_table);
    for (size_t i = 0; i < values.size(); ++i) init_field(table, st.fields[i], values[i]);
    return table;
}

// The records of one document; with its outline, each record in a tuple
// (record, heading, group heading, group or None, caption is a table's text,
// heading's paragraph, unit lines, caption and introduction as a reader sees
// them, how many of its first rows come from its THEAD), the groups numbered
// across the input from `groups_before`.
void append_tables(py::list& result, const gw::Document& doc, bool outlined, uint64_t groups_before) {
    const State& st = *state;
    Strs strs(doc.arena);
    for (size_t i = 0; i < doc.tables.size(); ++i) {
        const gw::Table& t = doc.tables[i];
        py::object table = new_table(st, {strs.get(t.caption), rows_to_py(doc.arena, t, strs), strs.get(t.basis),
                                           strs.get(t.unit_hint), strs.get(t.intro)});
        if (outlined) {
            gw::Outline o = i < doc.outline.size() ? doc.outline[i] : gw::Outline();
            py::object group = o.group == gw::Outline::kNoGroup
                                   ? py::none()
                                   : steal_checked(PyLong_FromUnsignedLongLong(groups_before + o.group));
            table = py::make_tuple(table, strs.get(o.heading), strs.get(o.group_heading), group,
                                   py::bool_(o.caption_is_table), strs.get(o.paragraph), strs.get(o.unit_line),
                                   strs.get(o.caption), strs.get(o.intro), py::int_(t.head_rows));
        }
        if (PyList_Append(result.ptr(), table.ptr()) < 0) throw_py();
    }
}

// The records of the documents read, each document's texts let go as soon as
// its records are made.
py::list make_records(std::vector<gw::Document>& docs, bool outlined) {
    py::list result;
    uint64_t groups = 0;
    for (gw::Document& doc : docs) {
        append_tables(result, doc, outlined, groups);
        groups += doc.groups;
        doc = gw::Document();
    }
    return result;
}

// Documents of this size and more are read on a reading thread (see
// read_tables); below it, handing the reading over would cost a good part of
// it.
constexpr size_t kOwnThreadFrom = 64 * 1024;

// One call's reading, done on the calling thread or on a reading thread.
struct Job {
    Job(const DocumentBytes& in, const re::Regex& unit_note, bool outlined)
        : raw(in.bytes()), archive(is_archive(in)), reader(in.encoding(), unit_note, outlined),
          outlined(outlined) {}
    std::string_view raw;
    bool archive;
    gw::InputReader reader;
    gw::Reading reading = gw::Reading::Unreadable;
    bool outlined;
    // What a reading thread hands back (new references): the records, or
    // the Python error raised while it made them; or any other failure.
    PyObject* records = nullptr;
    PyObject* error = nullptr;
    std::exception_ptr failure;

    // On a reading thread: the reading, without the GIL, then the records
    // (the thread takes the GIL only for them). No exception may leave it.
    void run() {
        try {
            documents::take_thread_state();
            reading = gw::read_input(raw, archive, reader);
        } catch (...) {  // no Python here: nothing ends the thread
            failure = std::current_exception();
            return;
        }
        // At interpreter exit nobody waits for the records: the thread does
        // not ask for the GIL then. (If it asks just as the exit begins, it is
        // ended right there: nothing catches that unwinding on its way out.)
        if (reading != gw::Reading::Read || !Py_IsInitialized()) return;
        std::optional<py::gil_scoped_acquire> gil;
        try {
            gil.emplace();
        } catch (const std::exception&) {  // no thread state for it
            failure = std::current_exception();
            return;
        }
        try {
            records = make_records(reader.docs, outlined).release().ptr();
        } catch (py::error_already_set& e) {
            error = e.value().inc_ref().ptr();
        } catch (...) {  // runs no Python code: nothing ends the thread
            failure = std::current_exception();
        }
    }
};

// The reading threads, kept from one call to the next (core/thread_state.hpp):
// one for each call under way at once, up to four; a fifth waits for one.
KeptThreads reading_threads(4);

// Runs the job on a reading thread while the calling thread waits without
// the GIL; false, with nothing done, when no thread can be started or the one
// started had no memory to begin with.
bool run_on_own_thread(Job& job) {
    return without_gil([&] { return reading_threads.run([&job] { job.run(); }); });
}

// A document is read on a reading thread, the calling thread waiting
// without the GIL. The C allocator gives such a thread a heap (arena) of its
// own, so what the reading costs does not depend on what other code has done
// to the caller's heap: after another library has built and freed a large
// tree there (lxml parsing a report), the first large allocation on that heap
// sorts through every small block it freed, which doubled the reading of a
// 4 MB report. The records are made on that thread too (it takes the GIL for
// them and runs no Python code): made on the calling thread, their first
// large list would pay that sorting again. Where no thread can be started,
// the document is read on the calling thread. What the reading needs of the
// host (the argument, lxml's test of a str, the host's zipfile) is done on
// the calling thread, and so is raising what went wrong: the error is the
// caller's own, chained to the exception it is handling.
//
// Nothing owned by Python is held across the wait (see core/gil.hpp): a
// daemon thread inside this call at interpreter exit ends as any other.
py::list read_tables(py::handle obj, bool outlined, bool* refused_for_size = nullptr) {
    DocumentBytes in = read_input(obj);
    if (in.kind == DocumentBytes::Kind::Refused) return py::list();
    Job job(in, state->patterns[0], outlined);
    bool threaded = job.raw.size() >= kOwnThreadFrom && run_on_own_thread(job);
    if (!threaded) job.reading = without_gil([&] { return gw::read_input(job.raw, job.archive, job.reader); });
    if (job.failure) std::rethrow_exception(job.failure);
    if (job.error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(job.error)), job.error);  // chained here
        Py_DECREF(job.error);
        throw py::error_already_set();
    }
    py::list found;
    if (job.records) {
        found = py::reinterpret_steal<py::list>(job.records);
    } else {
        if (job.reading == gw::Reading::NeedsHost) {
            bool ok = host_members(obj, [&](py::handle, py::handle member) {
                if (!PyBytes_Check(member.ptr())) return false;
                std::string_view payload(PyBytes_AS_STRING(member.ptr()),
                                         static_cast<size_t>(PyBytes_GET_SIZE(member.ptr())));
                return without_gil([&] { return job.reader.add(payload); });
            });
            job.reading = ok ? gw::Reading::Read : gw::Reading::Unreadable;
        }
        if (job.reading == gw::Reading::Read) found = make_records(job.reader.docs, outlined);
    }
    if (refused_for_size) *refused_for_size = job.reader.refused_for_size;
    return found;
}

py::list extract_gridwell(py::handle obj) { return read_tables(obj, false); }

// `_table_outline`: the records of extract_gridwell, in its order, each with
// what the document tool shows and matches around it (gridwell_outline.cpp);
// None when a budget refused the document, which then is not told from one
// without tables by an empty list.
py::object table_outline(py::handle obj) {
    bool refused_for_size = false;
    py::list records = read_tables(obj, true, &refused_for_size);
    if (refused_for_size) return py::none();
    return records;
}

// A member's name as stored, read as UTF-8 (DART's names are ASCII; a byte
// that is no UTF-8 reads as U+FFFD).
PyObject* zip_name(const std::string& stored) {
    return PyUnicode_DecodeUTF8(stored.data(), static_cast<Py_ssize_t>(stored.size()), "replace");
}

// `_xml_payloads`: the input itself unless it is an archive; else its ".xml"
// members as bytes, in order, or none when the archive cannot be read whole
// (damaged, encrypted, of a method not read, or past the caps). Each member is
// inflated without the GIL and its inflated copy freed as soon as its bytes
// are made.
py::list xml_payloads(py::handle raw) {
    DocumentBytes in = read_input(raw);
    KeptRef out{py::list()};
    auto take = [&](py::handle member) {
        if (PyList_Append(out.get().ptr(), member.ptr()) < 0) throw_py();
    };
    if (!is_archive(in)) {
        take(raw);
        return py::list(out.take());
    }
    bool needs_host = false;
    std::optional<zip::Members> members =
        without_gil([&] { return documents::document_members(in.bytes(), &needs_host); });
    if (!members) {
        bool ok = needs_host && host_members(raw, [&](py::handle, py::handle member) {
            take(member);
            return true;
        });
        return ok ? py::list(out.take()) : py::list();
    }
    while (!members->done()) {
        std::optional<std::string> member = without_gil([&] { return members->next(); });
        if (!member) return py::list();
        // Not py::bytes: its failure to allocate is a RuntimeError.
        py::object data = steal_checked(
            PyBytes_FromStringAndSize(member->data(), static_cast<Py_ssize_t>(member->size())));
        member.reset();
        take(data);
    }
    return py::list(out.take());
}

// `_holds_element(payload)`: whether a member's markup reads into at least
// one element, as the readers parse it (core/xml first_element): True, False
// for a member that no reader finds anything in (no markup, an empty one),
// None when that cannot be told (the parse passed a budget before it met an
// element, or the payload is nothing the parser takes).
py::object holds_element(py::handle payload) {
    DocumentBytes in = documents::read_parseable(payload);
    if (!in.parseable()) return py::none();
    xml::Markup found = without_gil([&] { return xml::first_element(in.bytes(), in.encoding()); });
    if (found == xml::Markup::Refused) return py::none();
    return py::bool_(found == xml::Markup::Element);
}

// `_xml_member_reader(raw)`: the ".xml" members of an archive (the input
// itself, named "", when it is no archive), opened once and each read only
// when asked, so that a reader that lets each go before the next holds one
// at a time. Opening inflates nothing and makes every check that does not
// inflate (the reader is None when the archive cannot be read so); a member
// whose data is damaged shows when it is read (None). What zipfile must read
// for us (a method this libzip cannot inflate) is read whole as the reader
// is made, as `_xml_payloads` reads it.
class XmlMembers {
  public:
    static py::object open(py::handle raw) {
        auto reader = std::make_unique<XmlMembers>();
        reader->raw_ = py::reinterpret_borrow<py::object>(raw);
        reader->in_ = read_input(raw);
        if (!is_archive(reader->in_)) {
            if (PyList_Append(reader->names_.ptr(), py::str("").ptr()) < 0) throw_py();
            if (PyList_Append(reader->held_.ptr(), raw.ptr()) < 0) throw_py();
            return py::cast(std::move(reader));
        }
        bool needs_host = false;
        std::string_view bytes = reader->in_.bytes();  // kept by the reader, as long as the archive
        reader->members_ = without_gil([&] { return documents::document_members(bytes, &needs_host); });
        if (!reader->members_) {
            bool ok = needs_host && host_members(raw, [&](py::handle name, py::handle member) {
                if (PyList_Append(reader->names_.ptr(), name.ptr()) < 0) throw_py();
                if (PyList_Append(reader->held_.ptr(), member.ptr()) < 0) throw_py();
                return true;
            });
            return ok ? py::cast(std::move(reader)) : py::none();
        }
        for (size_t i = 0; i < reader->members_->size(); ++i) {
            py::object name = steal_checked(zip_name(reader->members_->entry(i).name));
            if (PyList_Append(reader->names_.ptr(), name.ptr()) < 0) throw_py();
        }
        return py::cast(std::move(reader));
    }

    py::list names() const {  // a list of the caller's own
        py::object copy = steal_checked(PyList_GetSlice(names_.ptr(), 0, PY_SSIZE_T_MAX));
        return py::reinterpret_borrow<py::list>(copy);
    }

    // The index-th member as bytes; None when it cannot be read (the archive
    // is then unreadable, whatever was read of it before).
    py::object read(Py_ssize_t index) {
        if (index < 0 || index >= PyList_GET_SIZE(names_.ptr())) {
            PyErr_SetString(PyExc_IndexError, "member index out of range");
            throw py::error_already_set();
        }
        if (!members_) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held_.ptr(), index));
        size_t at = static_cast<size_t>(index);
        // Inflated straight into the bytes object, made for the declared size
        // (its pages paid for only as the data comes), then cut to what was
        // read. Not py::bytes: its failure to allocate is a RuntimeError.
        uint64_t declared = members_->entry(at).size;
        KeptRef member = KeptRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(declared)));
        char* room = PyBytes_AS_STRING(member.ptr());
        std::optional<size_t> got = without_gil([&] {
            std::lock_guard<std::mutex> one_at_a_time(reading_);  // libzip's archive is not shared by threads
            return members_->read_into(at, room);
        });
        if (!got) return py::none();
        if (*got < declared) {
            PyObject* cut = member.take().release().ptr();
            if (_PyBytes_Resize(&cut, static_cast<Py_ssize_t>(*got)) < 0) throw_py();
            return py::reinterpret_steal<py::object>(cut);
        }
        return member.take();
    }

  private:
    py::object raw_;            // the input, whose bytes the archive reads
    DocumentBytes in_;
    std::optional<zip::Members> members_;
    py::list names_, held_;     // held_: the members read whole, when members_ is not open
    std::mutex reading_;
};

py::object tag_name_py(py::handle element) {
    // Any object: one without a text tag (or whose tag cannot be read) has
    // the empty name.
    PyObject* raw = nullptr;
    if (lookup_attr(element.ptr(), "tag", &raw) < 0) {
        py::error_already_set err;
        if (!is_ordinary(err)) throw err;
        return py::str("");
    }
    py::object tag = py::reinterpret_steal<py::object>(raw);
    if (!tag || !PyUnicode_Check(tag.ptr())) return py::str("");
    std::string t = to_utf8(tag);
    size_t brace = t.rfind('}');
    if (brace != std::string::npos) t.erase(0, brace + 1);
    return from_utf8(text::lower(t));
}

// The element helpers for callers that hold lxml elements (or objects shaped
// like them). Iterative: a deep tree costs no C++ stack.
bool tag_is_py(py::handle node, const char* lower) { return tag_name_py(node).cast<std::string>() == lower; }

tables::Edge open_edge_py(py::handle n) {
    return tables::is_inline_tag(tag_name_py(n).cast<std::string>()) ? tables::Edge::Open : tables::Edge::Other;
}

tables::Edge close_edge_py(py::handle n) {
    return tables::is_inline_tag(tag_name_py(n).cast<std::string>()) ? tables::Edge::Close : tables::Edge::Other;
}

std::string str_attr(py::handle node, const char* name) {
    py::object value = node.attr(name);
    if (!value || value.is_none() || !PyUnicode_Check(value.ptr())) return {};
    return to_utf8(value);
}

// The text of `node` as table_rules' join_text() reads it for `_cell_text`
// (tables inside other than `root` left out), fed to `join`.
void join_text_py(py::handle node, py::handle root, tables::RunJoiner& join) {
    struct Frame {
        py::object node;
        py::list kids;
        size_t i;
        bool is_inline;
    };
    std::vector<Frame> stack;
    // Enters an element (true), or passes over a comment, a PI, an entity
    // reference, an object without a tag or a table left out (false).
    auto enter = [&](py::handle n) {
        std::string tag = tag_name_py(n).cast<std::string>();
        if (tag.empty()) return false;
        bool top = n.is(node), is_inline = tables::is_inline_tag(tag);
        if (tag == "table" && !n.is(root)) {
            join.boundary();
            return false;
        }
        if (!top && !is_inline) join.boundary();
        py::list kids(py::reinterpret_borrow<py::object>(n));
        tables::Edge before = top || !is_inline ? tables::Edge::Other : tables::Edge::Open;
        tables::Edge after = kids.size() ? open_edge_py(kids[0])
                             : top || !is_inline ? tables::Edge::Other
                                                 : tables::Edge::Close;
        join.text(str_attr(n, "text"), before, after);
        stack.push_back(Frame{py::reinterpret_borrow<py::object>(n), std::move(kids), 0, !top && is_inline});
        return true;
    };
    // The tail of the child of the innermost frame that was taken last.
    auto tail = [&](py::handle child) {
        const Frame& parent = stack.back();
        tables::Edge after = parent.i < parent.kids.size() ? open_edge_py(parent.kids[parent.i])
                             : parent.is_inline          ? tables::Edge::Close
                                                         : tables::Edge::Other;
        join.text(str_attr(child, "tail"), close_edge_py(child), after);
    };
    if (!enter(node)) return;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i < f.kids.size()) {
            py::object child = f.kids[f.i++];
            if (!enter(child)) {
                join.boundary();
                tail(child);
            }
            continue;
        }
        py::object done = std::move(f.node);
        stack.pop_back();
        if (stack.empty()) break;
        if (!tables::is_inline_tag(tag_name_py(done).cast<std::string>())) join.boundary();
        tail(done);
    }
}

void collect_text_py(py::handle node, py::list parts, py::handle root) {
    std::string text;
    std::vector<size_t> breaks;
    tables::RunJoiner join(text);
    join.breaks = &breaks;
    join_text_py(node, root, join);
    if (join.empty()) return;
    size_t from = 0;
    for (size_t at : breaks) {
        parts.append(from_utf8(std::string_view(text).substr(from, at - from)));
        from = at + 1;
    }
    parts.append(from_utf8(std::string_view(text).substr(from)));
}

py::str cell_text_py(py::handle element) {
    std::string text;
    tables::RunJoiner join(text);
    join_text_py(element, element, join);
    return from_utf8(text);
}

py::object owner_table_py(py::handle node) {
    py::object getparent = attr_or_none(node, "getparent");
    if (getparent.is_none()) return py::none();
    for (py::object p = getparent(); !p.is_none(); p = p.attr("getparent")()) {
        if (tag_is_py(p, "table")) return p;
    }
    return py::none();
}

int span_py(py::handle cell, py::str name) {
    py::object caps = module_attr("velquin._gridwell", "_MAX_SPAN");
    int cap = caps[name].cast<int>();  // KeyError for a name without a cap
    py::object v = cell.attr("get")(name.attr("upper")());
    if (!truthy(v)) v = cell.attr("get")(name);
    if (!truthy(v)) return 1;
    return tables::parse_span_text(to_utf8(py::str(v)), cap);
}

}  // namespace

PYBIND11_MODULE(_gridwell, m) {
    m.doc() = "Tables of DART disclosure documents: text grid, caption, basis, unit note and introduction.";
    state.init([&] {
        State st;
        std::vector<FieldSpec> fields = {{"caption", py::object(), {}, "str"},
                                         {"rows", py::object(), {}, "list"},
                                         {"basis", py::str(""), {}, "str"},
                                         {"unit_hint", py::str(""), {}, "str"},
                                         {"intro", py::str(""), {}, "str"}};
        st.document_table = make_record(m, "DocumentTable", fields, /*frozen=*/true, "One table of a disclosure document.");
        for (size_t i = 0; i < st.fields.size(); ++i)
            st.fields[i] = steal_checked(PyUnicode_InternFromString(fields[i].name));
        st.patterns = re::twins(m, {{"_UNIT_NOTE_RE", gw::kUnitNotePattern}});
        return st;
    });
    m.attr("DocumentTable") = state->document_table;
    // The caps `_span` reads with. The grids themselves honour a span over the
    // rows and columns its table has (span_grid.hpp).
    py::dict caps;
    caps["colspan"] = tables::kMaxColspan;
    caps["rowspan"] = tables::kMaxRowspan;
    m.attr("_MAX_SPAN") = caps;
    // What the readers take of a document archive: the most one XML member, and all of them together, may
    // hold inflated, and the compression methods they read (zipfile's); read-only, for the tool layer's words.
    m.attr("_MEMBER_LIMIT") = py::int_(velquin::documents::kDocumentMemberLimit);
    m.attr("_ARCHIVE_LIMIT") = py::int_(velquin::documents::kDocumentArchiveLimit);
    {
        py::set methods;
        for (uint32_t method = 0; method <= 0xFFFF; ++method)
            if (velquin::zip::zipfile_reads_method(static_cast<uint16_t>(method))) methods.add(py::int_(method));
        m.attr("_READ_METHODS") = py::frozenset(methods);
    }

    m.def("extract_gridwell", &extract_gridwell, py::arg("xml_bytes"),
          "Tables of one DART document (XML bytes, or a ZIP archive of XML files), in document order.");
    m.def("_xml_payloads", &xml_payloads, py::arg("raw"));
    py::class_<XmlMembers>(m, "_XmlMembers", "An archive's \".xml\" members, each read when asked.")
        .def_property_readonly("names", &XmlMembers::names, "The members' names, in archive order.")
        .def("read", &XmlMembers::read, py::arg("index"),
             "The index-th member as bytes; None when it cannot be read.");
    m.def("_xml_member_reader", &XmlMembers::open, py::arg("raw"),
          "The \".xml\" members of an archive, opened once and each read when asked (the input itself, named "
          "\"\", when it is no archive); None when the archive cannot be read.");
    m.def("_holds_element", &holds_element, py::arg("payload"),
          "Whether a document member's markup reads into at least one element, as the readers parse it: False "
          "for one that no reader finds anything in; None when that cannot be told (past a budget of the parse).");
    m.def("_table_outline", &table_outline, py::arg("xml_bytes"),
          "extract_gridwell's tables, in its order, each as a tuple (table, heading, group heading, group or None, "
          "caption is a table's text, paragraph, unit lines, caption, intro, head rows). The heading is the "
          "nearest line above the table, outside every table, that is no unit or date line; the paragraph is the "
          "block the heading ends; the unit lines are the unit and date lines the heading passed, one per line; "
          "caption and intro are the record's as a reader sees them, without the notes of DART's editor; head rows "
          "is how many of the table's first rows come from its THEAD (0 without one). None when the document "
          "passes a budget of the reading (no tables for its size, not for want of any).");
    m.def("_tag_name", &tag_name_py, py::arg("element"));
    m.def("_cell_text", &cell_text_py, py::arg("element"));
    m.def("_owner_table", &owner_table_py, py::arg("node"));
    m.def("_span", &span_py, py::arg("cell"), py::arg("name"));
    m.def("_collect_text", [](py::handle node, py::list parts, py::handle root) { collect_text_py(node, parts, root); },
          py::arg("node"), py::arg("parts"), py::kw_only(), py::arg("root"));
    m.def("_archives_opened", [] { return velquin::zip::archives_opened(); },
          "The archives this module has opened so far (read-only; a member reader opens its archive once).");
}
