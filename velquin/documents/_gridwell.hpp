// Document tables of DART disclosure documents: the span-aware text grid of
// every table (nested ones included) with the context read around it. The C++
// side works without the GIL; only the record objects need the host.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/core/regex.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/core/zip.hpp"
#include "velquin/documents/span_grid.hpp"

namespace velquin::gridwell {

// The texts and grids of one document, in one arena: every text back to back
// in one buffer (text 0 is the empty text) and the cells of every row in one
// array, so that reading a document makes a handful of allocations whatever
// its number of tables, rows and cells, and its cost does not depend on the
// state in which other code has left the heap. A row-spanning cell's text is
// stored once however many rows repeat it, and becomes one str object shared
// by those rows.
struct Arena {
    std::string text;                   // every text, back to back
    std::vector<uint64_t> text_end{0};  // text id -> its end in `text`
    std::vector<uint32_t> cells;        // grid position -> text id
    std::vector<uint64_t> row_end{0};   // row -> its end in `cells` (row r is [row_end[r], row_end[r + 1]))
    size_t texts() const { return text_end.size(); }
    size_t rows() const { return row_end.size() - 1; }
    std::string_view text_of(uint32_t id) const {
        return id == 0 ? std::string_view()
                       : std::string_view(text).substr(text_end[id - 1], text_end[id] - text_end[id - 1]);
    }
    // Stores a text, "" as text 0.
    uint32_t add(std::string_view t);
    // The id of the text appended to `text` since `start` ("" as text 0).
    uint32_t close_text(size_t start);
};

// One table of a document: its rows in the arena and its context texts.
struct Table {
    uint64_t first_row = 0, end_row = 0;
    uint32_t caption = 0, basis = 0, unit_hint = 0, intro = 0;  // text ids
    uint32_t head_rows = 0;  // its first rows that come from its THEAD (outline only)
};

// `_UNIT_NOTE_RE`. Python sees the host's re.Pattern; the walk matches with
// its PCRE2 twin (the module state's), which the module hands to the readers
// below.
inline constexpr const char* kUnitNotePattern = "\\(\\s*단위\\s*[:：][^)]{0,40}\\)";

// Documents are read into the compact tree of core/xml.
using Tree = xml::Tree;
using Ref = xml::Tree::Ref;

// A cap on the text one call builds (captions counted once per distinct text,
// cells once per grid position): a document whose nesting makes its tables'
// texts grow with the square of its size gives no tables instead of
// exhausting memory or time. 16 bytes per byte of the payloads read, plus
// 32 MiB: the reports measured build at most a quarter of a byte of text per
// byte, and the floor reads cells left open around some 1,000 rows after
// them (HTML's habit of leaving out end tags) as the form reader does, while
// 64,000 such rows (1.2 MB) stop at 51 MB. A row-spanning text is counted
// once (its repeats share it).
using Budget = tables::Budget;
uint64_t text_budget(uint64_t input_bytes);
// The work of one call, in steps: a node or sibling that a scan passes, a
// piece or a byte of text built or read. The readings are linear in the input,
// so real documents and hostile ones alike stay far below this budget (64
// steps per byte plus 32 Mi, as many as the text budget's floor; the reports
// measured take at most half a step per byte); a reading that would not be
// linear meets it, and the document is unreadable then, as with the other
// budgets.
uint64_t work_budget(uint64_t input_bytes);

// Cell texts (`_cell_text`) and data-table tests of one document, for reading
// many of them. One pass over the tree finds, for every element, the length
// of its cell text, the element whose cell text equals it (itself, or the one
// child that alone makes it up: wrappers nested around one text share it),
// the children that add anything to it, whether a blank goes before each of
// them (table_rules.hpp, "Text runs": what separates two pieces lies between
// them, so each element's text is decided from its own subtree and the edges
// of its children's texts), and whether it holds a data table.
// Emptiness and the data-table test then cost O(1), and a text is built in
// time proportional to its length however deep or wide the tree around it;
// elements with the same source have the same text, built once.
class CellTexts {
  public:
    // The readings of the document charge their work to `work` (see Limits).
    CellTexts(const Tree& t, Budget& work);
    void charge(uint64_t steps) const { work_->take(steps); }
    uint64_t length(Ref x) const { return x == Tree::none ? 0 : len_[x]; }  // bytes; 0 when empty
    Ref source(Ref x) const { return x == Tree::none ? Tree::none : rep_[x]; }  // none when empty
    // cell_text(x); building may stop once `limit` bytes are out.
    std::string text(Ref x, size_t limit = std::string::npos) const;
    // cell_text(x) appended to `out`.
    void append(Ref x, std::string& out, size_t limit = std::string::npos) const;
    bool holds_data_table(Ref x) const { return x != Tree::none && (flags_[x] & kData); }
    // Whether lxml's itertext() of x yields a piece that is not blank (nested
    // tables count here): whether x is a sibling with text.
    bool has_itertext(Ref x) const { return x != Tree::none && (flags_[x] & kText); }

  private:
    enum : uint8_t {
        kAdds = 1,      // (as a child) its text is part of its parent's
        kTail = 2,      // (as a child) its tail holds a piece of its parent's text
        kData = 4,      // holds a data table
        kText = 8,      // itertext() gives a piece that is not blank
        kLead = 16,     // what precedes its first piece inside it separates (all of it, when it has none)
        kTrail = 32,    // what follows its last piece inside it separates
        kSepAdds = 64,  // (as a child) a blank goes before its text in its parent's
        kSepTail = 128  // (as a child) a blank goes before its tail's piece
    };
    struct Frame {
        Ref next;     // the next child that adds anything
        Ref tail_of;  // whose tail follows the text of this frame
    };
    const Tree& t_;
    Budget* work_;
    std::vector<uint64_t> len_;
    std::vector<Ref> rep_, first_, next_;
    std::vector<uint8_t> flags_;
    mutable std::vector<Frame> stack_;  // append()'s walk, kept for the next text
};

// The limits of one call: text built, grid positions unfolded (span_grid.hpp)
// and work done, each proportional to the payloads read: they grow as each
// payload of an archive is read (each member is inflated only when its turn
// comes), so that a small archive that inflates to large members is read
// within budgets of what it holds.
struct Limits {
    Budget text{text_budget(0)};
    Budget positions{tables::position_budget(0)};
    Budget work{work_budget(0)};
    uint64_t parsed = 0;  // bytes of the payloads given so far
    // Widens the budgets for one more payload of `bytes`, before it is read.
    void add_payload(uint64_t bytes);
    bool exceeded() const { return text.exceeded || positions.exceeded || work.exceeded; }
};

// `_extract_rows`: the table's span grid, blank rows left out, appended to the
// arena (texts and rows); the number of rows kept. `head_rows`, when given, is
// set to how many of the rows kept, from the first, come from the table's
// THEAD (its own rows that lead the table inside one; 0 without a THEAD).
// When a limit runs out the document is unreadable (limits.exceeded()).
size_t extract_rows(const Tree& t, const CellTexts& ct, Ref table, Limits& limits, Arena& arena,
                    tables::UnfoldScratch<Ref>& scratch, size_t* head_rows = nullptr);
// The element whose cell text is the caption, or none.
Ref caption_source(const Tree& t, const CellTexts& ct, Ref table);
// The sibling texts of the scans below (itertext pieces joined as
// table_rules.hpp's "Text runs" says) of every element a scan can reach at once: the preceding siblings
// of the tables, as far as the scans go (three siblings with text, or a data
// table). Their subtrees are read once, outermost first, into one joined text,
// so the pieces of each such element (and of every element inside it) are a
// run of it and its text is a view into it. Every unit note of that text is
// found once; a note lies inside an element's text exactly when it lies inside
// the element's view (the pattern has no anchors or look-arounds, and each
// start has one match whose end grows with the start), so the scans cost no
// more than the part they use.
class SiblingTexts {
  public:
    // `tables`: the tables whose preceding siblings the scans read.
    SiblingTexts(const Tree& t, const CellTexts& ct, const std::vector<Ref>& tables, const re::Regex& unit_note);
    // "" for anything but an element; an element no scan reaches from one of
    // the tables is not read ("").
    std::string_view of(Ref x) const;
    // The first unit note inside `v` (a view from of()); "" when none.
    std::string_view first_note(std::string_view v) const;
    // `_intro_text`'s reading of one sibling text: unit notes removed, stripped,
    // the first 200 characters when 8 or more remain, else "". Runs of notes
    // and long runs of white space are stepped over whole, so a reading costs
    // about the 200 characters it keeps, whatever precedes or follows them.
    std::string intro(std::string_view v);

  private:
    size_t first_from(size_t pos) const;  // index of the first note starting at or after pos
    const CellTexts& ct_;  // charged with the work of the readings
    // The end of the white space from `pos`, at most `limit`.
    size_t skip_space(size_t pos, size_t limit);
    std::string joined_;
    std::vector<uint32_t> begin_, end_;     // piece indices per node
    std::vector<uint64_t> piece_off_, piece_end_;  // byte offsets of each piece in joined_
    std::vector<std::pair<size_t, size_t>> notes_;  // [start, end) of every note, by start
    // Per note, the last note of the run that re.sub removes after it when
    // only white space (space_last_) or nothing (next_last_) lies between.
    std::vector<uint32_t> space_last_, next_last_;
    std::map<size_t, size_t> spaces_;  // long runs of white space seen so far: start -> end
};

std::string nearby_unit_note(const Tree& t, const CellTexts& ct, SiblingTexts& st, Ref table);
std::string intro_text(const Tree& t, const CellTexts& ct, SiblingTexts& st, Ref table);
std::string document_label(const Tree& t, const CellTexts& ct, Ref root);

// Section titles are looked up for every table of a document; the finder
// remembers what it has seen, so the lookups of one document cost linear time
// however deep or wide the document is.
class SectionTitles {
  public:
    SectionTitles(const Tree& t, const CellTexts& ct)
        : t_(t), ct_(ct), back_(t.size(), kUnknown), up_(t.size(), kUnknown) {}
    std::string nearest(Ref element);

  private:
    // What is known of a node: the index of its title in store_, or one of these.
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu, kNone = 0xFFFFFFFEu;
    uint32_t scan_back(Ref from);  // from and its preceding siblings
    // Follows `next` from `from` to the first node whose answer is known or
    // for which `answer` finds a title; every node passed learns the result.
    template <class Next, class Answer>
    uint32_t follow(std::vector<uint32_t>& known, Ref from, Next next, Answer answer);
    const Tree& t_;
    const CellTexts& ct_;
    std::vector<std::string> store_;
    std::vector<uint32_t> back_;  // per node: the title among it and its preceding siblings
    std::vector<uint32_t> up_;    // per node: the title before it or an ancestor
};
std::string financial_basis(std::string_view section_title, std::string_view document_label);

// What a reader of the document sees around one table besides its record
// (gridwell_outline.cpp): the heading above it, the table group that holds it,
// whether its caption is the text of another table, the paragraph that ends
// in its heading, the unit and date lines between the heading and the table,
// and its caption and introduction without the editor's notes.
struct Outline {
    static constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
    // Text ids. The heading: the line nearest above the table, outside every
    // table, that is no unit or date line.
    uint32_t heading = 0;
    uint32_t group_heading = 0;  // the same above the table's group (0 outside a group)
    uint32_t group = kNoGroup;   // the group's index among the document's table groups
    bool caption_is_table = false;
    uint32_t paragraph = 0;  // the whole block whose last line, unit and date lines aside, is the heading
    uint32_t unit_line = 0;  // the unit and date lines the heading passed, one per line
    uint32_t caption = 0;    // the record's caption as a reader sees it
    uint32_t intro = 0;      // the record's introduction as a reader sees it
};

// Tables of one parsed payload, in document order, with their texts and
// grids in one arena (equal captions share one text); false when a limit ran
// out (nothing usable then). `outline`, when asked for, holds one entry per
// table.
struct Document {
    Arena arena;
    std::vector<Table> tables;
    std::vector<Outline> outline;
    uint32_t groups = 0;  // table groups of the document (outline only)
};
bool extract_document(const Tree& t, const re::Regex& unit_note, Document& out, Limits& limits,
                      bool outlined = false);
// Parses one payload (recover, huge tree; `encoding` as xml::TreeOptions) and
// reads its tables; false only when a limit ran out (a payload that does not
// parse gives no tables). `refused_for_size`, when given, is set when a
// budget of the parse or of the reading refused the payload.
bool extract_payload(std::string_view payload, const char* encoding, const re::Regex& unit_note, Document& out,
                     Limits& limits, bool outlined = false, bool* refused_for_size = nullptr);
// The outline of the tables kept (`kept`, in document order, one per entry of
// out.tables), read with the document's cell texts; false when a limit ran out.
bool outline_tables(const Tree& t, const CellTexts& ct, const re::Regex& unit_note, const std::vector<Ref>& kept,
                    Document& out, Limits& limits);

// The tables of one input, payload by payload, within the limits of the whole
// input: the input itself, or the ".xml" members of an archive in order. Works
// on no Python object (run it without the GIL).
class InputReader {
  public:
    InputReader(const char* encoding, const re::Regex& unit_note, bool outlined = false)
        : encoding_(encoding), unit_note_(unit_note), outlined_(outlined) {}
    // Reads the tables of one more payload; false when a limit ran out (the
    // input then gives no tables at all).
    bool add(std::string_view payload);
    std::vector<Document> docs;  // one per payload read
    // A payload passed a budget of the parse or of the tables' reading: the
    // input gives no tables for its size, not for want of any.
    bool refused_for_size = false;

  private:
    Limits limits_;
    const char* encoding_;
    const re::Regex& unit_note_;
    bool outlined_;  // each document's outline read as well
};

enum class Reading {
    Read,        // every payload read (none, for an archive without any)
    Unreadable,  // no tables at all: an archive that cannot be read whole, or a limit ran out
    NeedsHost,   // an archive that only the host's zipfile reads (zip::read_members): nothing read
};
// Reads `raw` into `reader`: as one payload, or, for an `archive`, its
// payloads one at a time, each member inflated when its turn comes and freed
// once read, so that an archive costs about its largest member, not the sum.
Reading read_input(std::string_view raw, bool archive, InputReader& reader);

}  // namespace velquin::gridwell
