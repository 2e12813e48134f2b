// The outline around the tables of a document, as a reader of the filing sees
// it: the heading above each table (the line of text nearest above it that is
// no unit or date line) and the paragraph it ends, the unit or date lines
// between them, the table group (DART's TABLE-GROUP: a unit or date table,
// then the data table) that holds it, whether its caption is only the text of
// the table before it, and its caption and introduction without the notes of
// DART's editor, its guidance to the filer and the file names of images,
// which its viewer never shows as text.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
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

// ---------------------------------------------------------------------------
// The text a reader sees: unit and date lines, the lines outside the tables,
// the notes that are no text
// ---------------------------------------------------------------------------

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Unit and date lines: a line made only of notes such as '(단위 : 천원)',
// '단위: 백만원', '(기준일 : 2023년 12월 31일)', '[2015년 12월 31일 현재]' or
// '제 31 기 : 2016년 1월 1일부터 2016년 12월 31일까지', read with its white
// space left out. A date is a year of four digits with its month ('2023년
// 12월', '2023.12'), so '2023년 사업 개요' is a heading.
class NoteLine {
  public:
    // Lines longer than this (code points, white space left out; bytes with
    // it) are no notes.
    static constexpr size_t kLongest = 120, kLongestBytes = 8 * kLongest;
    // Whether `s` may hold a note at all: the word 단위 or the four digits of
    // a year.
    static bool may_hold(std::string_view s) {
        if (s.find("단위") != std::string_view::npos) return true;
        for (size_t i = 0, run = 0; i < s.size(); ++i)
            if ((run = text::is_ascii_digit(static_cast<unsigned char>(s[i])) ? run + 1 : 0) == 4) return true;
        return false;
    }
    static bool test(std::string_view line) {
        if (line.size() > kLongestBytes || !may_hold(line)) return false;
        NoteLine n;
        for (size_t i = 0; i < line.size();) {
            char32_t c = text::next_cp(line, i);
            if (text::is_space(c)) continue;
            if (n.s_.size() == kLongest) return false;
            n.s_.push_back(c);
        }
        if (n.s_.empty()) return false;
        while (n.i_ < n.s_.size())
            if (!n.unit_note() && !n.date_note()) return false;
        return true;
    }

  private:
    static constexpr std::u32string_view kOpen = U"([<（［〈【", kClose = U")]>）］〉】";
    bool word(std::u32string_view w) {
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool one_of(std::u32string_view set) {
        if (i_ == s_.size() || set.find(s_[i_]) == std::u32string_view::npos) return false;
        ++i_;
        return true;
    }
    bool digits(size_t least, size_t most) {
        size_t n = 0;
        while (n < most && i_ + n < s_.size() && text::is_ascii_digit(s_[i_ + n])) ++n;
        if (n < least || (i_ + n < s_.size() && text::is_ascii_digit(s_[i_ + n]))) return false;
        i_ += n;
        return true;
    }
    bool colon() { return one_of(U":："); }
    // A match or nothing: the position stays where it was when `read` fails.
    template <class F>
    bool attempt(F read) {
        size_t at = i_;
        if (read()) return true;
        i_ = at;
        return false;
    }
    // '(단위 : 천원)', '(원화단위 : 원, 외화단위 : USD)', or without brackets
    // and with its colon, the rest of the line: '단위: 백만원'.
    bool unit_note() {
        return attempt([&] {
            bool open = one_of(kOpen);
            attempt([&] { return word(U"원화") || word(U"외화") || word(U"금액"); });
            if (!word(U"단위")) return false;
            if (!open) {
                if (!colon() || s_.size() - i_ > 40) return false;
                i_ = s_.size();
                return true;
            }
            colon();
            for (size_t n = 0; n < 40 && i_ < s_.size(); ++n, ++i_)
                if (kClose.find(s_[i_]) != std::u32string_view::npos || kOpen.find(s_[i_]) != std::u32string_view::npos)
                    break;
            return one_of(kClose);
        });
    }
    // '2023년 12월 31일', '2023년 12월', '2015.12.31', '2023년말' is no date
    // (a year alone).
    bool date() {
        return attempt([&] {
            if (!digits(4, 4)) return false;
            if (word(U"년")) {
                if (!digits(1, 2) || !word(U"월")) return false;
                attempt([&] { return digits(1, 2) && word(U"일"); });
            } else if (one_of(U".-/")) {
                if (!digits(1, 2)) return false;
                attempt([&] { return one_of(U".-/") && digits(1, 2); });
                word(U".");
            } else {
                return false;
            }
            word(U"말");
            return true;
        });
    }
    // '(기준일 : 2023년 12월 31일)', '[2015년 12월 31일 현재]', '제 30(전전) 2016년
    // 12월 31일 현재', '제 31 기 : 2016년 1월 1일부터 2016년 12월 31일까지'.
    bool date_note() {
        return attempt([&] {
            bool open = one_of(kOpen);
            date_label();
            if (!date()) return false;
            range_end();
            word(U"까지") || word(U"현재") || word(U"기준");
            return !open || one_of(kClose);
        });
    }
    // The words before a note's date that say what it is: '기준일 :',
    // '작성기준일', '제 31 기 :', '제 30(전전)기'. A match or nothing.
    bool date_label() {
        return attempt([&] {
            if (word(U"작성기준일") || word(U"기준일") || word(U"기준")) {
                colon();
                return true;
            }
            if (!word(U"제") || !digits(1, 4)) return false;
            word(U"기");
            period_name();
            word(U"기");
            colon();
            return true;
        });
    }
    // The name of a period after its number: '(전전)', up to four Hangul
    // syllables in round brackets. A match or nothing.
    bool period_name() {
        return attempt([&] {
            if (!word(U"(")) return false;
            for (size_t n = 0; n < 4 && i_ < s_.size() && s_[i_] >= U'가' && s_[i_] <= U'힣'; ++n) ++i_;
            return word(U")");
        });
    }
    // The end of a range of dates: '부터 2016년 12월 31일', '~2016.12.31'. A
    // match or nothing.
    bool range_end() { return attempt([&] { return (word(U"부터") || one_of(U"~～-")) && date(); }); }
    std::u32string s_;
    size_t i_ = 0;
};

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
                out_.push_back('\n');
                starts_.push_back(out_.size());
            } else {
                if (gap_ >= kWide) wide_.push_back(out_.size());
                out_.push_back(' ');
            }
        }
        size_t at = out_.size();
        out_.append(s);
        for (size_t i = at; i < out_.size(); ++i)
            if (is_line_break(out_[i])) starts_.push_back(i + 1);
        any_ = true;
        sep_ = line_ = false;
        gap_ = 0;
        space(raw.substr(lead + s.size()), Edge::Other, after);
    }
    size_t size() const { return out_.size(); }
    std::string_view view(Span s) const { return std::string_view(out_).substr(s.begin, s.end - s.begin); }

    // What the lines of [from, end) give a heading, read from the last line
    // up: the last line that is no unit or date line (none when there is no
    // such line), and the unit and date lines after it, in order. A unit or
    // date note set apart at the end of a line by a run of blanks (a note
    // pushed to the right margin) is a line of its own.
    struct Lines {
        bool found = false;
        Span heading;
        std::vector<std::string_view> units;
    };
    Lines read_back(size_t from, size_t end) const {
        Lines r;
        std::vector<std::string_view> units;
        for (int lines = 0; lines < kLinesRead; ++lines) {
            size_t text_end = text::skip_space_back(out_, end, from);  // past blank lines
            ct_.charge(1 + end - text_end);
            end = text_end;
            if (end <= from) break;
            size_t begin = std::max(from, line_start(end - 1));
            size_t cut = end;
            for (size_t gap; (gap = note_at_end(begin, cut)) != cut;) {
                units.push_back(text::strip(view({gap, cut})));
                cut = gap;
            }
            std::string_view line = text::strip(view({begin, cut}));
            // What was read: the white space before the line, and a window at its end.
            ct_.charge(1 + static_cast<size_t>(line.data() - out_.data()) - begin + std::min(cut - begin, kNoteBytes));
            if (!line.empty() && !NoteLine::test(line)) {
                r.found = true;
                r.heading = {static_cast<size_t>(line.data() - out_.data()),
                             static_cast<size_t>(line.data() - out_.data()) + line.size()};
                break;
            }
            if (!line.empty()) units.push_back(line);
            end = begin;
        }
        r.units.assign(units.rbegin(), units.rend());
        return r;
    }

  private:
    // Blanks that set a note apart at the end of a line, and how far back from
    // the end of a line they are looked for.
    static constexpr size_t kWide = 2, kNoteBytes = 4 * NoteLine::kLongest;
    // Lines read back from the end of one block.
    static constexpr int kLinesRead = 16;
    void space(std::string_view ws, Edge before, Edge after) {
        if (ws.empty() || tables::is_layout(ws, before, after)) return;
        sep_ = true;
        if (ends_line(ws, before, after)) line_ = true;
        gap_ += text::cp_len(ws);
    }
    // The start of the line that holds byte `at`.
    size_t line_start(size_t at) const { return *(std::upper_bound(starts_.begin(), starts_.end(), at) - 1); }
    // Where the run of blanks begins that sets a unit or date note apart at
    // the end of [begin, end), with text before it; `end` when there is none.
    size_t note_at_end(size_t begin, size_t end) const {
        size_t floor = std::max(begin, end > kNoteBytes ? end - kNoteBytes : 0);
        while (floor < end && (static_cast<unsigned char>(out_[floor]) & 0xC0) == 0x80) ++floor;
        std::string_view all(out_);
        if (!NoteLine::may_hold(all.substr(floor, end - floor))) return end;
        auto set_apart = [&](size_t run_begin, size_t run_end) {
            if (text::strip(all.substr(begin, run_begin - begin)).empty()) return false;
            return NoteLine::test(all.substr(run_end, end - run_end));
        };
        // Runs of white space, nearest the end first: wide ones inside a
        // piece, or a blank written for a wide run between pieces.
        for (size_t i = end; i > floor;) {
            size_t run_begin = text::skip_space_back(all, i, floor);
            if (run_begin < i) {
                auto w = std::lower_bound(wide_.begin(), wide_.end(), run_begin);
                bool wide = text::cp_len(all.substr(run_begin, i - run_begin)) >= kWide ||
                            (w != wide_.end() && *w < i);
                if (wide && set_apart(run_begin, i)) return run_begin;
                i = run_begin;
                continue;
            }
            --i;
            while (i > floor && (static_cast<unsigned char>(out_[i]) & 0xC0) == 0x80) --i;
        }
        return end;
    }
    const CellTexts& ct_;
    std::string out_;
    bool any_ = false, sep_ = false, line_ = false;
    size_t gap_ = 0;                  // white space that separates, since the last piece
    std::vector<size_t> starts_{0};   // where each line begins
    std::vector<size_t> wide_;        // separations written as one blank for a wider run
};

// The blocks whose text heads what follows them: paragraphs, titles and the
// cover's title. The document's header is no heading.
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

// What DART's viewer never shows as text: the notes of its editor, where its
// forms insert a part (INSERTION, LIBRARY): the part's comment ('◆click◆
// 『수주상황』 삽입'), its library entry ('11011#*_수주상황.dsl') and its file
// name ('27_수주상황'); the guidance its forms give the filer (WARNING, '※
// IFRS 적용기업의 경우 : 편집기상단 메뉴 중 ...') wherever it stands; and the
// file name that an image (IMG, IMAGE) holds as its own text ('scan6.jpg'),
// the picture's place. Texts as a reader sees them leave them out. The file
// name is the first line of the image's own text: an image left open (the
// repair of a member closes it with its parent) holds what follows it, and
// that, the rest of its own text included, is the document's.
class EditorNotes {
  public:
    // The notes are found on the walk in document order: enter() on each
    // node, which tells whether it is a note (its subtree is then not
    // entered), and leave() after its subtree.
    EditorNotes(const Tree& t, const CellTexts& ct) : t_(t), ct_(ct), marks_(t.size(), 0) {}
    bool enter(Ref x) {
        if (!t_.is_element(x)) return false;
        if (t_.tag_is(x, "warning") ||
            (open_ > 0 && (t_.tag_is(x, "comment") || t_.tag_is(x, "librarylist") || t_.tag_is(x, "filename")))) {
            marks_[x] = kNote;
            return true;
        }
        std::string scratch;
        if ((t_.tag_is(x, "img") || t_.tag_is(x, "image")) && !text::strip(t_.text_view(x, scratch)).empty())
            marks_[x] = kFileName;
        if (inserts(x)) ++open_;
        return false;
    }
    void leave(Ref x) {
        if (!t_.is_element(x)) return;
        if (!(marks_[x] & kNote) && inserts(x)) --open_;
        Ref parent = t_.parent(x);
        if (marks_[x] != 0 && parent != Tree::none) marks_[parent] |= kHolds;
    }
    bool is_note(Ref x) const { return x != Tree::none && (marks_[x] & kNote); }
    // Whether the element's text leaves out a note: one inside it, or its
    // own text (an image's file name).
    bool holds_note(Ref x) const { return x != Tree::none && (marks_[x] & (kHolds | kFileName)); }
    // An element's own text as a reader sees it: an image's without its file name.
    std::string_view text_view(Ref x, std::string& scratch) const {
        std::string_view own = t_.text_view(x, scratch);
        if (x == Tree::none || !(marks_[x] & kFileName)) return own;
        size_t name = own.size() - text::lstrip(own).size();
        size_t end = own.find_first_of("\r\n", name);
        return end == std::string_view::npos ? std::string_view() : own.substr(end);
    }
    // The cell text (`itertext` false) or the sibling text (true) of an
    // element without the notes inside it.
    std::string text(Ref x, bool itertext) const {
        std::string out;
        tables::RunJoiner join(out);
        tables::join_text(Seen{*this}, x, x, join, itertext, [&](Ref y) {
            ct_.charge(1);
            return is_note(y);
        });
        ct_.charge(out.size());
        return out;
    }
    // Whether the element's cell text as a reader sees it is not empty.
    bool has_text(Ref x) {
        if (!holds_note(x)) return ct_.length(x) > 0;
        auto [it, fresh] = has_text_.try_emplace(x, false);
        if (fresh) it->second = !text(x, false).empty();
        return it->second;
    }

  private:
    enum : uint8_t {
        kNote = 1,      // a note, subtree and all
        kHolds = 2,     // holds a note
        kFileName = 4,  // its own text is an image's file name
    };
    // The tree as a reader sees it, for the text runs of table_rules.hpp:
    // the document's tree but for the images' own texts, which read as nothing.
    struct Seen {
        using Ref = Tree::Ref;
        static constexpr Ref none = Tree::none;
        const EditorNotes& notes;
        const Tree& t() const { return notes.t_; }
        bool is_element(Ref n) const { return t().is_element(n); }
        bool is_entity_ref(Ref n) const { return t().is_entity_ref(n); }
        Ref parent(Ref n) const { return t().parent(n); }
        Ref first_child(Ref n) const { return t().first_child(n); }
        Ref next_sibling(Ref n) const { return t().next_sibling(n); }
        const std::string& tag_name(Ref n) const { return t().tag_name(n); }
        bool tag_is(Ref n, std::string_view name) const { return t().tag_is(n, name); }
        uint8_t name_class(Ref n) const { return t().name_class(n); }
        bool classified_by(uint8_t (*classify)(std::string_view)) const { return t().classified_by(classify); }
        std::string_view text_view(Ref n, std::string& scratch) const { return notes.text_view(n, scratch); }
        std::string_view tail_view(Ref n, std::string& scratch) const { return t().tail_view(n, scratch); }
        std::string entity_text(Ref n) const { return t().entity_text(n); }
    };
    bool inserts(Ref x) const { return t_.tag_is(x, "insertion") || t_.tag_is(x, "library"); }
    const Tree& t_;
    const CellTexts& ct_;
    std::vector<uint8_t> marks_;
    uint32_t open_ = 0;  // INSERTION and LIBRARY elements open around the node met
    std::unordered_map<Ref, bool> has_text_;
};

// ---------------------------------------------------------------------------
// The walk: each kept table's heading, group and unit lines
// ---------------------------------------------------------------------------

// A heading as the walk finds it: its block, and its line and paragraph in
// the line stream (no line: text that makes no line, references only).
struct Heading {
    Ref block = Tree::none;
    LineStream::Span line, paragraph;
};

// What the walk finds for one kept table.
struct Found {
    Heading heading, group_heading;
    uint32_t group = Outline::kNoGroup;
    uint32_t units = 0;  // index into UnitLines::sets()
};

// The unit and date lines current on the walk (one per line), and each
// different set of them that a table met, stored once however many tables
// share it.
class UnitLines {
  public:
    void add(const std::vector<std::string_view>& lines) {
        for (std::string_view line : lines) {
            if (count_ == kMost) return;
            if (!current_.empty()) current_.push_back('\n');
            current_.append(line);
            ++count_;
            stored_ = kNotStored;
        }
    }
    void clear() {
        if (current_.empty()) return;
        current_.clear();
        count_ = 0;
        stored_ = 0;
    }
    // The current set's index in sets(), stored first if it changed since.
    uint32_t store() {
        if (stored_ == kNotStored) {
            stored_ = static_cast<uint32_t>(sets_.size());
            sets_.push_back(current_);
        }
        return stored_;
    }
    const std::vector<std::string>& sets() const { return sets_; }

  private:
    static constexpr uint32_t kNotStored = 0xFFFFFFFFu;
    static constexpr size_t kMost = 16;  // at most this many kept for one heading
    std::string current_;
    std::vector<std::string> sets_{std::string()};
    uint32_t stored_ = 0;  // current_ as stored in sets_; kNotStored when changed since
    size_t count_ = 0;     // lines in current_
};

// One walk in document order. A heading block outside every table, once
// closed, is the heading of what follows it: its last line that is no unit
// or date line, and the block whole its paragraph; the unit and date lines
// after that line, and those of the blocks after it that hold nothing else,
// are the unit lines of the tables that follow, until a table outside a
// group or a group ends. A table takes the heading and unit lines current
// when its outermost table opened, so a table nested in a layout table
// reads those above that table. A table belongs to the group it sits in
// directly (no table between them). The notes (EditorNotes) are no text
// here; the walk enters one only to meet the tables it holds, which take
// what is current there as any other table and change nothing.
class HeadingWalk {
  public:
    // `kept`: the tables to find, in document order. The walk marks the
    // notes in `notes` and writes the text outside the tables to `lines`.
    HeadingWalk(const Tree& t, const CellTexts& ct, const std::vector<Ref>& kept, EditorNotes& notes,
                LineStream& lines)
        : t_(t), ct_(ct), kept_(kept), notes_(notes), lines_(lines), root_(t.root()) {
        found_.reserve(kept.size());
    }
    void run() {
        xml::generic::walk2(t_, root_, [this](Ref x) { return enter(x); }, [this](Ref x) { leave(x); });
        // The walk meets every kept table, in order (they are this tree's
        // tables in document order, and it enters every element), so this
        // adds nothing; it keeps found() one per kept table, as
        // outline_tables indexes it, should that ever not hold: a table not
        // met reads as one with no heading, group or unit lines.
        found_.resize(kept_.size());
    }
    const std::vector<Found>& found() const { return found_; }  // one per kept table, in order
    const UnitLines& units() const { return units_; }
    uint32_t groups() const { return groups_; }  // the table groups met

  private:
    struct OpenGroup {
        Heading heading;  // the heading when the group opened
        uint32_t index;   // among the document's groups
        uint32_t depth;   // tables open around it
    };

    bool enter(Ref x) {
        ct_.charge(1);
        if (note_ == Tree::none && notes_.enter(x)) {
            if (depth_ == 0) lines_.boundary();
            note_ = x;
            return true;
        }
        if (!t_.is_element(x)) {
            if (depth_ == 0) lines_.boundary();  // a comment, PI or entity reference
            return false;
        }
        if (note_ == Tree::none && is_group(t_, x)) open_.push_back(OpenGroup{current_, groups_++, depth_});
        if (t_.tag_is(x, "table")) {
            meet_table(x);
        } else if (depth_ == 0 && note_ == Tree::none) {
            if (is_heading_block(t_, x)) blocks_.push_back(lines_.size());
            if (x != root_ && !tables::is_inline(t_, x)) lines_.boundary();
            auto [before, after] = tables::text_edges(t_, x, root_);
            lines_.feed(notes_.text_view(x, scratch_), before, after);
        }
        return true;
    }

    void meet_table(Ref x) {
        if (depth_ == 0) {
            outer_ = current_;
            outer_units_ = units_.store();
            lines_.boundary();
        }
        if (next_ < kept_.size() && kept_[next_] == x) {
            Found f;
            f.heading = outer_;
            f.units = outer_units_;
            if (!open_.empty() && open_.back().depth == depth_) {
                f.group = open_.back().index;
                f.group_heading = open_.back().heading;
            }
            found_.push_back(f);
            ++next_;
        }
        ++depth_;
    }

    void leave(Ref x) {
        if (note_ != Tree::none && x != note_) {  // inside a note: only its tables count
            if (t_.tag_is(x, "table")) --depth_;
            return;
        }
        note_ = Tree::none;
        notes_.leave(x);
        if (t_.is_element(x) ? !leave_element(x) : depth_ != 0) return;
        if (x == root_) return;
        auto [before, after] = tables::tail_edges(t_, x, root_);
        lines_.feed(t_.tail_view(x, scratch_), before, after);
    }

    // The end of an element; whether it is outside every table.
    bool leave_element(Ref x) {
        bool table = t_.tag_is(x, "table");
        if (table) {
            --depth_;
        } else if (is_group(t_, x) && !open_.empty()) {
            open_.pop_back();
        }
        if (depth_ != 0) return false;
        if ((table && open_.empty()) || is_group(t_, x)) units_.clear();
        if (!table && is_heading_block(t_, x) && !blocks_.empty()) close_block(x);
        if (x != root_ && !tables::is_inline(t_, x)) lines_.boundary();
        return true;
    }

    // A heading block outside the tables closes: what its lines give.
    void close_block(Ref x) {
        size_t from = blocks_.back();
        blocks_.pop_back();
        if (ct_.length(x) == 0) return;
        LineStream::Lines read = lines_.read_back(from, lines_.size());
        if (read.found) {
            current_ = Heading{x, read.heading, {from, lines_.size()}};
            units_.clear();
            units_.add(read.units);
        } else if (!read.units.empty()) {
            units_.add(read.units);
        } else if (!notes_.holds_note(x)) {  // text that makes no line (references only)
            current_ = Heading{x, {}, {from, lines_.size()}};
            units_.clear();
        }
    }

    const Tree& t_;
    const CellTexts& ct_;
    const std::vector<Ref>& kept_;
    EditorNotes& notes_;
    LineStream& lines_;
    const Ref root_;
    std::vector<Found> found_;
    UnitLines units_;
    uint32_t groups_ = 0;
    std::vector<OpenGroup> open_;
    std::vector<size_t> blocks_;  // where each heading block open outside the tables begins in `lines_`
    Heading current_, outer_;     // the heading current; the one when the outermost table opened
    uint32_t outer_units_ = 0;    // the unit lines when the outermost table opened
    uint32_t depth_ = 0;          // tables open
    size_t next_ = 0;             // the next kept table to meet
    Ref note_ = Tree::none;       // the note the walk is in
    std::string scratch_;
};

// ---------------------------------------------------------------------------
// The texts: headings, paragraphs and unit lines in the arena
// ---------------------------------------------------------------------------

// The outline's texts in the document's arena, within the text budget: one
// line and one paragraph per heading block, however many tables stand under
// it, and one text per set of unit lines. The paragraphs kept hold no more
// text than the document (paragraphs nest only in markup made to nest them):
// past that, a heading's paragraph is its line.
class OutlineTexts {
  public:
    OutlineTexts(const CellTexts& ct, const LineStream& lines, const UnitLines& units, uint64_t document_text,
                 Arena& arena, Limits& limits)
        : ct_(ct), lines_(lines), units_(units), arena_(arena), limits_(limits), paragraph_room_(document_text),
          unit_texts_(units.sets().size(), kNotYet) {}

    // A text stored in the arena: its id, 0 for "" or past the budget.
    uint32_t add(std::string_view text) {
        if (text.empty()) return 0;
        if (!limits_.text.take(text.size())) return 0;
        if (arena_.texts() >= UINT32_MAX) {  // text ids are 32-bit
            limits_.text.exceeded = true;
            return 0;
        }
        return arena_.add(text);
    }
    uint32_t heading(const Heading& h) { return h.block == Tree::none ? 0 : made_of(h).line; }
    uint32_t paragraph(const Heading& h) {
        if (h.block == Tree::none) return 0;
        Made& m = made_of(h);
        if (m.paragraph != kNotYet) return m.paragraph;
        m.paragraph = m.line;
        if (paragraph_room_ == 0) return m.paragraph;
        std::string_view whole = text::strip(lines_.view(h.paragraph));
        size_t cut = text::forward_cps(whole.substr(0, std::min<size_t>(whole.size(), 4 * kParagraphChars)), 0,
                                       kParagraphChars);
        ct_.charge(cut);
        if (cut > paragraph_room_) {
            paragraph_room_ = 0;
        } else if (m.line == 0 || whole != arena_.text_of(m.line)) {
            paragraph_room_ -= cut;
            m.paragraph = add(whole.substr(0, cut));
        }
        return m.paragraph;
    }
    // The unit lines of set `set` (UnitLines::store()).
    uint32_t unit_lines(uint32_t set) {
        uint32_t& id = unit_texts_[set];
        if (id == kNotYet) id = add(units_.sets()[set]);
        return id;
    }

  private:
    static constexpr uint32_t kNotYet = 0xFFFFFFFFu;
    struct Made {
        Ref block;
        uint32_t line, paragraph;
    };
    Made& made_of(const Heading& h) {
        for (auto it = made_.rbegin(); it != made_.rend() && it - made_.rbegin() < 4; ++it)
            if (it->block == h.block) return *it;
        std::string line;
        if (h.line.end > h.line.begin) {
            line = text::head(text::strip(lines_.view(h.line)), kHeadingChars);
        } else {  // text that makes no line (references only)
            line = text::head(ct_.text(h.block, 4 * kHeadingChars + 4), kHeadingChars);
        }
        ct_.charge(line.size());
        made_.push_back(Made{h.block, add(line), kNotYet});
        return made_.back();
    }
    const CellTexts& ct_;
    const LineStream& lines_;
    const UnitLines& units_;
    Arena& arena_;
    Limits& limits_;
    uint64_t paragraph_room_;
    std::vector<Made> made_;            // the headings built so far (the last few repeat)
    std::vector<uint32_t> unit_texts_;  // text id per set of unit lines
};

// ---------------------------------------------------------------------------
// The reader texts: caption and introduction without the notes
// ---------------------------------------------------------------------------

// A table's caption and introduction as a reader sees them: read as the
// record's are (caption_source, intro_text), the notes left out:
// a note is no sibling, and the text of a sibling that holds notes is read
// without them. Where no note is met, they are the record's own texts.
class ReaderTexts {
  public:
    // The texts built are stored through `store`.
    ReaderTexts(const Tree& t, const CellTexts& ct, EditorNotes& notes, const re::Regex& unit_note,
                OutlineTexts& store)
        : t_(t), ct_(ct), notes_(notes), unit_note_(unit_note), store_(store) {}

    uint32_t caption(Ref table, uint32_t record) {
        bool same = true;  // no note met so far
        for (Ref c = t_.first_child(table); c != Tree::none; c = t_.next_sibling(c)) {
            ct_.charge(1);
            if (!t_.tag_is(c, "caption")) continue;
            if (std::optional<uint32_t> text = read_caption(c, record, same)) return *text;
        }
        for (Ref s = t_.prev_sibling(table); s != Tree::none; s = t_.prev_sibling(s)) {
            ct_.charge(1);
            if (notes_.is_note(s)) {
                same = false;
                continue;
            }
            if (std::optional<uint32_t> text = read_caption(s, record, same)) return *text;
        }
        return same ? record : 0;
    }

    uint32_t intro(Ref table, uint32_t record) {
        // Whether a note is met before the reading ends; only then is it read
        // again without the notes.
        bool met = false;
        scan(table, [&](Ref s) {
            if (notes_.is_note(s) || notes_.holds_note(s)) met = true;
            if (met) return std::optional<bool>(true);
            return ct_.has_itertext(s) ? std::optional<bool>(false) : std::optional<bool>();
        });
        if (!met) return record;
        uint32_t found = 0;
        scan(table, [&](Ref s) -> std::optional<bool> {
            if (notes_.is_note(s)) return std::nullopt;
            auto [it, fresh] = intros_.try_emplace(s);
            if (fresh) it->second = read_intro(s);
            if (it->second.first != 0) {
                found = it->second.first;
                return true;
            }
            return it->second.second ? std::optional<bool>(false) : std::nullopt;
        });
        return found;
    }

  private:
    // The caption read from candidate `x` (a caption child or a preceding
    // sibling), or nothing when the reading goes on past it.
    std::optional<uint32_t> read_caption(Ref x, uint32_t record, bool& same) {
        if (!notes_.holds_note(x)) {
            if (ct_.length(x) == 0) return std::nullopt;
            if (same) return record;
            return built(x, [&] { return ct_.text(x); });
        }
        if (!notes_.has_text(x)) {
            if (ct_.length(x) > 0) same = false;
            return std::nullopt;
        }
        return built(x, [&] { return notes_.text(x, false); });
    }
    template <class Make>
    uint32_t built(Ref x, Make make) {
        auto [it, fresh] = captions_.try_emplace(x, 0);
        if (fresh) it->second = store_.add(make());
        return it->second;
    }
    // The preceding siblings as the introduction reads them, nearest first, up
    // to three with text and none past a data table. `step(sibling)` tells
    // whether the reading ends there (true), counts the sibling (false) or
    // passes it (nothing).
    template <class Step>
    void scan(Ref table, Step step) {
        int counted = 3;
        for (Ref s = t_.prev_sibling(table); s != Tree::none && counted > 0; s = t_.prev_sibling(s)) {
            ct_.charge(1);
            if (!notes_.is_note(s) && ct_.holds_data_table(s)) return;
            std::optional<bool> done = step(s);
            if (done && *done) return;
            if (done) --counted;
        }
    }
    // One sibling's reading: the introduction it gives (a text id, 0 for
    // none) and whether it has text.
    std::pair<uint32_t, bool> read_intro(Ref s) {
        std::string text = notes_.text(s, true);
        if (text.empty()) return {0, false};
        std::string left = unit_note_.sub("", re::Subject(text, false));
        ct_.charge(text.size());
        std::string_view kept = text::strip(left);
        if (text::cp_len(kept) < 8) return {0, true};
        return {store_.add(text::head(kept, 200)), true};
    }
    const Tree& t_;
    const CellTexts& ct_;
    EditorNotes& notes_;
    const re::Regex& unit_note_;
    OutlineTexts& store_;
    std::unordered_map<Ref, uint32_t> captions_;                  // built captions by source
    std::unordered_map<Ref, std::pair<uint32_t, bool>> intros_;  // sibling readings
};

}  // namespace

// The steps: the walk finds each kept table's heading, group and unit lines
// (marking the notes on its way), their texts are built, and the caption and
// introduction as a reader sees them are read.
bool outline_tables(const Tree& t, const CellTexts& ct, const re::Regex& unit_note, const std::vector<Ref>& kept,
                    Document& out, Limits& limits) {
    EditorNotes notes(t, ct);
    LineStream lines(ct);
    HeadingWalk walk(t, ct, kept, notes, lines);
    walk.run();
    if (limits.exceeded()) return false;
    const std::vector<Found>& found = walk.found();
    OutlineTexts texts(ct, lines, walk.units(), t.text_size(), out.arena, limits);
    ReaderTexts reader(t, ct, notes, unit_note, texts);
    out.outline.resize(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        Outline& o = out.outline[i];
        o.heading = texts.heading(found[i].heading);
        o.paragraph = texts.paragraph(found[i].heading);
        o.group = found[i].group;
        if (o.group != Outline::kNoGroup) o.group_heading = texts.heading(found[i].group_heading);
        o.caption_is_table = caption_is_table(t, ct, kept[i]);
        o.unit_line = texts.unit_lines(found[i].units);
        o.caption = reader.caption(kept[i], out.tables[i].caption);
        o.intro = reader.intro(kept[i], out.tables[i].intro);
        if (limits.exceeded()) return false;
    }
    out.groups = walk.groups();
    return true;
}

}  // namespace velquin::gridwell
