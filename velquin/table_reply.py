"""The reading of a filed document's tables for a tool reply: each table under the heading a reader
sees above it, the small unit and date tables that head a larger one, the texts a query is matched
against, the order of the tables found, and the pages of the reply; and the names by which the other
document tools refer to a table.

The steps, in the order document_tables takes them:

1. ``outline_of``: the tables of the document's members, each an ``OutlineEntry`` (the record of
   ``_gridwell._table_outline`` with named fields).
2. ``Reading``: what is derived once per document and kept while the client pages (the unit tables,
   the unit lines, the texts a query is matched against, each table as replies write it).
3. ``choose``: the tables a query chooses, in reply order.
4. ``_Block``: one table as replies write it, whole or from one of its data rows on, and what each part
   of it takes, measured beside the code that writes it; what depends on the whole table is found once.
5. ``page``: the reply from one position (a table, and a data row in it) on, within the reply's room;
   it names where the next reply begins.
6. ``tables_text``: all of it, with the provenance record appended.

The Markdown helpers that every tool uses are in ``velquin._markdown``.
"""
from __future__ import annotations

import array
import bisect
import re
import threading
from typing import NamedTuple

from velquin import document_store
from velquin._markdown import cell, cut, row_line, rule_line

# What the server takes from here.
__all__ = ["REPLY_BUDGET", "Reading", "outline_of", "read", "table_name", "tables_text"]


# The most a reply may hold, in characters, everything appended to it included (the provenance record,
# the update notice): a widely used AI client refuses a tool reply over 25,000 tokens. The budget is kept
# in characters, and a character is not at most one token: byte-level tokenizers can spend more than one
# token on a Hangul syllable ("미등기임원 보수 현황" is 11 characters and 14 tokens in a public Claude
# tokenizer), so a reply of Korean text within this budget may still count more tokens than characters.
REPLY_BUDGET = 25_000


# ---------------------------------------------------------------- 1. the outline


class OutlineEntry(NamedTuple):
    """One table of a document with what surrounds it, as ``_gridwell._table_outline`` reads it."""

    table: object  # the _gridwell.DocumentTable
    heading: str  # the nearest line above the table that a reader sees as its heading
    group_heading: str  # the heading before the table's group ("" outside a group)
    group: tuple[int, int] | None  # (member, group within the member), None outside a group
    caption_is_table: bool  # the record's caption is another table's text
    paragraph: str  # the paragraph whose last line is the heading
    unit_line: str  # the unit or date line(s) between the heading and the table ("" when none)
    caption: str  # the caption as a reader sees it (editor markers left out)
    intro: str  # likewise, the introduction
    head_rows: int  # how many of the table's first rows come from its THEAD (0 without one)


def _entry(raw: tuple, member: int) -> OutlineEntry:
    """The named record of one outline entry of member `member`."""
    table, heading, group_heading, group, caption_is_table, paragraph, unit_line, caption, intro, head_rows = raw
    return OutlineEntry(table, heading, group_heading, None if group is None else (member, group),
                        bool(caption_is_table), paragraph, unit_line, caption, intro, head_rows)


def outline_of(members) -> list[OutlineEntry]:
    """The tables of the members (the document store's ``Members``, or (name, bytes) pairs; read once,
    in their order, one at a time: see ``document_store.each_member``), their groups told apart by
    member: a group number counts within one member's reading."""
    from velquin import _gridwell

    def member_outline(name: str, payload: bytes) -> list:
        found = _gridwell._table_outline(payload)
        if found is None:
            raise document_store.Unreadable(name, "budget")
        return found

    outline = []
    for at, found in enumerate(document_store.each_member(members, member_outline)):
        outline += [_entry(raw, at) for raw in found]
    return outline


# ---------------------------------------------------------------- 2. what is derived once


def _squeezed(text: str) -> str:
    """The text lower-cased and without white space (str.isspace), as a query is matched:
    '재 무 상 태 표' reads as '재무상태표'."""
    return "".join(text.split()).lower()


# A THEAD's rows are its table's header up to this many (the filings' deepest header has 9); the rest of
# a taller one are data rows, so that a table continued over several replies leaves room for its data.
_MOST_HEADER_ROWS = 10


def _header_rows(entry: OutlineEntry) -> list[list[str]]:
    """The table's header rows: its THEAD's rows where it has one (``_MOST_HEADER_ROWS`` at most); else
    the first row, and the second too where the two read as a two-level header (``_lower_header``)."""
    rows = entry.table.rows
    if entry.head_rows:
        return rows[:min(entry.head_rows, _MOST_HEADER_ROWS)]
    if len(rows) > 1 and _lower_header(rows[0], rows[1]):
        return rows[:2]
    return rows[:1]


def _lower_header(first: list[str], second: list[str]) -> bool:
    """Whether `second` is the lower level of a header whose upper level is `first`: `first` leaves a
    cell past its first column empty, as a span does, and in every column that no span of `first`
    covers, `second` repeats the text of `first` or leaves the cell empty (a cell spanning both rows, or
    none). A span covers the column it starts at and the columns after it that it leaves empty or in
    which its text repeats."""
    if all(c.strip() for c in first[1:]):
        return False
    covered = [False] * len(first)
    start = -1  # the last column with text: where a span that goes on starts
    for column, text in enumerate(first):
        blank = not text.strip()
        if column and (blank or text == first[column - 1]):
            covered[column] = True
            if start >= 0:
                covered[start] = True
        elif not blank:
            start = column
    return all(covered[c] or c >= len(second) or not second[c].strip() or second[c] == first[c]
               for c in range(len(first)))


def _rows_text(rows) -> str:
    return " ".join(" ".join(row) for row in rows)


# A unit, date or title table: at most this many rows, before a larger table that it heads.
_UNIT_TABLE_ROWS = 5
# What a unit or date line says, on the squeezed text: the unit, the reference date, a date, a period.
_UNIT_OR_DATE = re.compile(r"단위|기준일|현재|부터|까지|\d{4}년|\d{4}\.\d{1,2}\.\d{1,2}")
# A unit or date table outside a group holds at most this many characters (squeezed).
_UNIT_TABLE_CHARS = 150


def _unit_tables(outline: list[OutlineEntry]) -> list[bool]:
    """For each table, whether it is a small table that heads the larger table after it: the unit and
    date table of a table group (DART puts a section's tables in a group after its heading, the
    reference date and the unit first, then the data table), or, outside a group, a short unit or date
    table with no heading between it and the next table, which is inside a group or takes its text as
    caption (an audit report's statement title, its period and unit before the statement; a unit line
    before a table, grouped or not)."""
    units = []
    for index, entry in enumerate(outline):
        following = outline[index + 1] if index + 1 < len(outline) else None
        rows = entry.table.rows
        small = following is not None and len(rows) <= _UNIT_TABLE_ROWS and len(following.table.rows) > len(rows)
        if not small:
            units.append(False)
        elif entry.group is not None:
            units.append(following.group == entry.group)
        else:
            text = _squeezed(_rows_text(rows))
            units.append(len(text) <= _UNIT_TABLE_CHARS and bool(_UNIT_OR_DATE.search(text))
                         and following.heading == entry.heading
                         and (following.group is not None
                              or (following.caption_is_table and text in _squeezed(following.table.caption))))
    return units


def _heads_from_outside(outline: list[OutlineEntry], units: list[bool], at: int) -> bool:
    """Whether the table before table `at` is a unit or date table that heads it from outside its
    group (inside one, the data table's caption is that text already)."""
    return at > 0 and units[at - 1] and (outline[at - 1].group is None or outline[at - 1].group != outline[at].group)


class UnitLine(NamedTuple):
    """A table's unit as shown above it ("" for what it lacks)."""

    above: str  # the unit or date line of the text between its heading and it
    before: str  # the text of a unit or date table that heads it from outside its group


def _unit_lines(outline: list[OutlineEntry], units: list[bool]) -> list[UnitLine]:
    """For each table, its unit as shown above it (a text that both say, as the table's)."""
    lines = []
    for at, entry in enumerate(outline):
        before = cell(_rows_text(outline[at - 1].table.rows)) if _heads_from_outside(outline, units, at) else ""
        above = cell(entry.unit_line)
        lines.append(UnitLine("" if above == before else above, before))
    return lines


class _QueryTexts:
    """The texts a query is matched against, squeezed and kept apart (a query never spans two of them),
    built once per document and in proportion to it: each table's own texts (its caption when that is
    no other table's text, its introduction, its header rows), and the texts around it kept once in a
    pool that tables name by number (its heading, the lines of the paragraph that ends in it, its unit
    line, the heading before its group, and the rows of the small tables that head it: its group's unit
    and date tables, or the table just before it whose text is its caption). A paragraph or a group's
    unit rows shared by thousands of tables are squeezed, stored and searched once."""

    def __init__(self, outline: list[OutlineEntry], units: list[bool]):
        self.pool: list[str] = []
        by_text: dict[tuple, int] = {}
        by_id: dict[tuple, int] = {}

        def pooled(text: str, squeeze) -> int:
            # The outline hands the same text to many tables, mostly as one object (which the outline
            # keeps alive, so its id stands for it here).
            found = by_id.get((squeeze, id(text)))
            if found is None:
                found = by_text.get((squeeze, text))
                if found is None:
                    found = by_text[squeeze, text] = len(self.pool)
                    self.pool.append(squeeze(text))
                by_id[squeeze, id(text)] = found
            return found

        def lines(text: str) -> str:
            return "\n".join(_squeezed(line) for line in text.splitlines())

        unit_rows = ["\n".join(_squeezed(" ".join(row)) for row in entry.table.rows) if unit else ""
                     for entry, unit in zip(outline, units)]
        group_rows: dict[tuple, list[str]] = {}
        for entry, unit, rows in zip(outline, units, unit_rows):
            if unit and entry.group is not None:
                group_rows.setdefault(entry.group, []).append(rows)
        group_piece = {group: len(self.pool) + n for n, group in enumerate(group_rows)}
        self.pool += ["\n".join(rows) for rows in group_rows.values()]
        self.own: list[str] = []
        self.refs: list[tuple[int, ...]] = []
        for at, entry in enumerate(outline):
            own = [] if entry.caption_is_table else [_squeezed(entry.caption)]
            own += [_squeezed(entry.intro)] + [_squeezed(c) for row in _header_rows(entry) for c in row]
            self.own.append("\n".join(p for p in own if p))
            refs = [pooled(entry.heading, _squeezed), pooled(entry.paragraph, lines), pooled(entry.unit_line, lines),
                    pooled(entry.group_heading, _squeezed)]
            if entry.group in group_piece:
                refs.append(group_piece[entry.group])
            if _heads_from_outside(outline, units, at):
                refs.append(pooled(unit_rows[at - 1], str))
            self.refs.append(tuple(refs))

    def found(self, wanted: str) -> list[bool]:
        """For each table, whether the query (squeezed) is in its own texts or around it."""
        hits = [wanted in piece for piece in self.pool]
        return [wanted in own or any(hits[r] for r in refs) for own, refs in zip(self.own, self.refs)]


# The queries whose chosen tables a reading keeps.
_CHOSEN_KEPT = 4


class Reading:
    """What document_tables derives from a document's outline, once per document: the outline, which
    tables are unit tables, the unit line of each, the texts a query is matched against (at the first
    query), each table as replies write it (``_Block``, as pages need it), which tables are larger than a
    reply (as queries ask) and the tables the last few queries chose. ``size`` estimates what it holds in
    memory, in bytes, for the keeper of the last few readings."""

    def __init__(self, outline: list[OutlineEntry]):
        self.outline = outline
        self.units = _unit_tables(outline)
        self.unit_lines = _unit_lines(outline, self.units)
        self._query: _QueryTexts | None = None
        self._blocks: list[_Block | None] = [None] * len(outline)
        self._large = bytearray(len(outline))  # per table: 0 not yet known, 1 fits a reply alone, 2 larger
        self._names: dict[str, frozenset] = {}
        self._chosen: dict[str, Chosen] = {}
        self._lock = threading.Lock()  # pages of one document may be written on two threads at once
        # About 80 bytes of object per text, two per character, twice over for what is derived.
        cells = sum(sum(map(len, row)) + 40 * len(row) for entry in outline for row in entry.table.rows)
        texts = sum(len(entry.heading) + len(entry.paragraph) + len(entry.caption) + len(entry.intro) + 400
                    for entry in outline)
        self.size = 4 * (cells + texts)

    def query_texts(self) -> _QueryTexts:
        if self._query is None:
            self._query = _QueryTexts(self.outline, self.units)
        return self._query

    def block(self, number: int) -> _Block:
        """Table `number` (from 1) as replies write it."""
        found = self._blocks[number - 1]
        if found is None:
            found = self._blocks[number - 1] = _Block(number, self.outline[number - 1], self.unit_lines[number - 1])
        return found

    def larger_than_a_reply(self, number: int) -> bool:
        """Whether table `number`'s block whole is larger than ``TABLE_ROOM``; counted only for a table
        whose ``_length_bound`` is."""
        known = self._large[number - 1]
        if not known:
            large = (_length_bound(self.outline[number - 1]) > TABLE_ROOM
                     and self.block(number).length() > TABLE_ROOM)
            known = self._large[number - 1] = 2 if large else 1
        return known == 2

    def chosen(self, word: str) -> Chosen:
        """``choose`` for this reading, the last few queries' kept (a client pages through one query)."""
        with self._lock:
            found = self._chosen.pop(word, None)
        if found is None:
            found = choose(self, word)
        with self._lock:
            self._chosen.pop(word, None)
            while len(self._chosen) >= _CHOSEN_KEPT:
                self._chosen.pop(next(iter(self._chosen)))
            self._chosen[word] = found
        return found

    def heading_names(self, heading: str) -> frozenset:
        found = self._names.get(heading)
        if found is None:
            found = self._names[heading] = frozenset(_heading_names(heading))
        return found


def read(members) -> Reading:
    """The reading of a document from its members (the filing's own document first)."""
    return Reading(outline_of(members))


# ---------------------------------------------------------------- 3. the tables a query chooses


# What leads a heading line in DART's filings, on the squeezed line: its enumerators ('가.', '(1)',
# '2-1.', '(2)-1.', 'II.', '①') and bullets ('□', 'ㅇ'); and the brackets around a bracketed heading.
_ENUMERATOR = re.compile(r"(?:[(\[]?(?:\d{1,3}|[가-힣]|[ivxIVX]{1,4}|[Ⅰ-Ⅻⅰ-ⅻ])(?:-\d{1,3})*[.)\]]|-\d{1,3}[.)]"
                         r"|[①-⑳□■○●◎◆◇▶ㅇ])+")
_BRACKETS = ("[]", "<>", "【】", "()")
# A unit or date note that ends a heading line, on the squeezed line: '(단위:천원)'.
_TRAILING_NOTE = re.compile(r"\((?:단위|기준일)[^()]*\)$")


def _heading_names(heading: str) -> set[str]:
    """The names a heading gives, one per line, squeezed, without enumerator, brackets or a unit
    note at its end: '바. 미등기임원 보수 현황' names '미등기임원보수현황', and
    '<전기>      (단위 : 천원)' names '전기'."""
    names = set()
    for line in heading.splitlines():
        name = _squeezed(line)
        name = _TRAILING_NOTE.sub("", name) or name
        found = _ENUMERATOR.match(name)
        if found:
            name = name[found.end():]
        if len(name) > 2 and any(name[0] == a and name[-1] == b for a, b in _BRACKETS):
            name = name[1:-1]
        if name:
            names.add(name)
    return names


class Choice(NamedTuple):
    """A table chosen for the reply: its number in the document (from 1), its entry, and, for a table
    found by the words of its rows, those words (squeezed) and the numbers (from 1) of its data rows that
    hold them: only those rows are shown."""

    number: int
    entry: OutlineEntry
    by_rows: str = ""
    row_numbers: array.array | None = None


class Chosen(NamedTuple):
    """The tables a query chose, in reply order, and how many of them (the last) by the words of their
    rows."""

    tables: list[Choice]
    found_in_rows: int


def choose(reading: Reading, word: str) -> Chosen:
    """The tables the query (`word`, "" for none) chooses, in reply order, and how many of them were
    found by the words of their rows.

    Without a query, every table in document order. With one: the tables that hold it in their own
    texts or around them, those under a heading that is the query itself first; then in document
    order, except that a small unit or date table that heads the table after it comes after the
    others, unless the query is in its own rows and names no heading above it. After them, the tables
    too large for a reply whose data rows hold the query (the way to reach any row of them)."""
    outline = reading.outline
    wanted = _squeezed(word)
    if not wanted:
        return Chosen([Choice(n, entry) for n, entry in enumerate(outline, 1)], 0)
    found = []
    for at, hit in enumerate(reading.query_texts().found(wanted)):
        if not hit:
            continue
        entry, unit = outline[at], reading.units[at]
        named = wanted in reading.heading_names(entry.heading) or wanted in reading.heading_names(entry.group_heading)
        last = unit and (named or not any(wanted in _squeezed(" ".join(row)) for row in entry.table.rows))
        found.append((not named, last, at))
    chosen = [Choice(at + 1, outline[at]) for *_, at in sorted(found)]
    picked = {c.number for c in chosen}
    by_rows = []
    for n, entry in enumerate(outline, 1):
        if n in picked or not reading.larger_than_a_reply(n):
            continue
        texts = [_squeezed(" ".join(row)) for row in entry.table.rows]
        if any(wanted in text for text in texts[1:]):
            head = len(reading.block(n).head)
            numbers = array.array("l", (k for k, text in enumerate(texts[head:], 1) if wanted in text))
            by_rows.append(Choice(n, entry, wanted, numbers))
    return Chosen(chosen + by_rows, len(by_rows))


# ---------------------------------------------------------------- 4. a table as replies write it


# How much of a table's heading, and of the caption under it, is shown; how much of a table's heading
# names it in the list of tables a reply does not show.
_SHOWN_HEADING = 200
_SHOWN_CAPTION = 100
_NAMED_HEADING = 40
# A cell of a table that a reply cannot hold otherwise is cut to this many characters.
_CUT_CELL = 60
# The room a reply keeps, in characters: under a table shown in part, for the notes that say what the
# reply leaves for the next one or cut; at its end, for its closing lines.
_NOTES_ROOM = 300
_CLOSING_ROOM = 400
# The most that the lines above a table take, its basis and unit notes aside: its heading, caption and
# unit lines, cut as they are shown, with their labels.
_TOP_MOST = 1_000
# What a reply keeps for all but its tables (its opening and closing lines, the provenance record and
# the update notice), with room to spare; a table fits a reply alone when its block takes at most what
# is left (TABLE_ROOM).
_AROUND_TABLES = 3_000
TABLE_ROOM = REPLY_BUDGET - _AROUND_TABLES
# A table larger than what is left of a reply comes in part after other tables only when at least this
# much of the reply is left; else it opens the next reply.
_PART_AFTER_OTHERS = REPLY_BUDGET // 3


def _joined_length(lines: list[str]) -> int:
    """The length of the lines once joined by line feeds after what comes before them."""
    return sum(len(line) + 1 for line in lines)


def _row_room(width: int) -> int:
    """The room for one row line of `width` cells besides their text (its pipes, blanks and line feed),
    with room to spare: as much as a row of one-character cells takes whole."""
    return 4 * width + 3


def _cells_cut(cells: list, limit: int | None) -> int:
    """How many of the cells are longer than `limit` characters as shown (None: none is cut)."""
    return 0 if limit is None else sum(len(cell(c)) > limit for c in cells)


def _table_head(number: int, entry: OutlineEntry, unit_line: UnitLine, first_row: int = 1) -> list[str]:
    """The lines above a table: its number and heading (and the data row it continues from), then the
    caption where that says more (the text before the table, or the table before it when that is short;
    not the paragraph whose last line is the heading, whose other lines belong to the section before, nor
    a caption that is only its unit line), its unit line (``_unit_lines``) where the lines above do not
    say it already, labelled as a line of the text above or as the table before, then its basis and unit
    notes."""
    t = entry.table
    caption = _reader_caption(entry)
    title = cut(entry.heading, _SHOWN_HEADING)
    more = f" (이어서, 데이터 {first_row}행부터)" if first_row > 1 else ""
    lines = ["", f"## {table_name(number, entry, _SHOWN_HEADING)}{more}"]
    said, told = _squeezed(entry.heading), _squeezed(caption)
    unit = _squeezed(" / ".join(p for p in unit_line if p))
    if (title and told and not (said.startswith(told) or told.startswith(said) or told.endswith(said))
            and not (unit and told in unit)):
        lines.append(f"앞 표: {caption}" if entry.caption_is_table else f"표 앞 글: {cut(caption, _SHOWN_CAPTION)}")
    notes = [f"재무기준: {t.basis}" if t.basis else "", f"단위 표기: {t.unit_hint}" if t.unit_hint else ""]
    for label, text in (("단위·날짜", unit_line.above), ("앞 표", unit_line.before)):
        if text and _squeezed(text) not in _squeezed(" ".join(lines + notes)):
            lines.append(f"{label}: {cut(text, _SHOWN_CAPTION)}")
    if any(notes):
        lines.append(" · ".join(n for n in notes if n))
    return lines + [""]


def _reader_caption(entry: OutlineEntry) -> str:
    """The table's caption as a reader sees it, as one line; not the text of another table when that is
    long."""
    caption = cell(entry.caption)
    return "" if entry.caption_is_table and len(caption) > _SHOWN_CAPTION else caption


def table_name(number: int, entry: OutlineEntry, limit: int) -> str:
    """How the tools name table `number` (counted from 1 over the document's members in reading order):
    "표 N. " and its heading, else its caption as a reader sees it, else "(제목 없음)", cut to `limit`
    characters."""
    return f"표 {number}. {cut(entry.heading, limit) or cut(_reader_caption(entry), limit) or '(제목 없음)'}"


class _Shown(NamedTuple):
    """A table as one reply shows it: its lines, the data rows shown (the next one's index among those
    the reply shows of it), and what had to be cut to fit (cells cut, columns left out)."""

    lines: list[str]
    next_at: int
    cells_cut: int
    columns_left_out: int


class _Block:
    """One table as replies write it (the lines above it, its header rows, its data rows), with what each
    part takes measured beside the code that writes it. A reading keeps one per table that a page showed
    or named, with what depends on the whole table, found once: its width, its length whole and the
    length of its header rows.

    A page shows a table whole (``whole``), or from one of its data rows on (``shown``): then its lines
    above, its header rows (cut to fit when they alone will not), as many data rows as fit and the notes
    on what the page leaves or cut; ``length_from`` is what that takes."""

    __slots__ = ("number", "entry", "unit_line", "rows", "head", "width", "data_rows", "_length", "_head_length")

    def __init__(self, number: int, entry: OutlineEntry, unit_line: UnitLine):
        self.number, self.entry, self.unit_line = number, entry, unit_line
        self.rows = entry.table.rows or [[]]
        self.head = _header_rows(entry) or [[]]
        self.width = max(len(r) for r in self.rows)
        self.data_rows = len(self.rows) - len(self.head)
        self._length: int | None = None
        self._head_length: int | None = None

    def row(self, n: int) -> list[str]:
        """Data row `n` (from 1)."""
        return self.rows[len(self.head) - 1 + n]

    def size(self) -> str:
        """Its rows and columns, as the list of the tables a reply does not show gives them."""
        return f"{len(self.entry.table.rows)}행 × {self.width if self.entry.table.rows else 0}열"

    def top(self, first_row: int = 1) -> list[str]:
        """The lines above the table (``_table_head``)."""
        return _table_head(self.number, self.entry, self.unit_line, first_row)

    def whole(self) -> list[str]:
        """The block with the whole table: the lines above it, its first row, the rule and the others."""
        rows, width = self.rows, self.width
        return self.top() + [row_line(rows[0], width), rule_line(width)] + [row_line(r, width) for r in rows[1:]]

    def length(self) -> int:
        """The length of ``whole``, its lines joined."""
        if self._length is None:
            rows, width = self.rows, self.width
            self._length = (_joined_length(self.top() + [row_line(rows[0], width), rule_line(width)])
                            + sum(len(row_line(r, width)) + 1 for r in rows[1:]))
        return self._length

    def length_from(self, numbers, at: int, cap: int) -> int:
        """What ``shown`` takes to show the table whole from its data row `numbers[at]` on (the room of its
        notes included); counted no further than past `cap`."""
        top = self.top(numbers[at] if 0 < at < len(numbers) else 1)
        total = _joined_length(top) + _NOTES_ROOM + self._header_length()
        for k in range(at, len(numbers)):
            if total > cap:
                break
            total += len(row_line(self.row(numbers[k]), self.width)) + 1
        return total

    def shown(self, numbers, at: int, room: int, by_rows: str, first: bool) -> _Shown:
        """The table from its data row `numbers[at]` on, within `room` characters, and the notes on what is
        left for the next reply or cut (`by_rows`: the words its rows were chosen by). When the table comes
        `first` in its reply, at least one data row is shown, its cells cut to fit when they must be (a row
        larger than a reply); otherwise a row that does not fit whole is left to the next reply."""
        top = self.top(numbers[at] if 0 < at < len(numbers) else 1)
        room -= _joined_length(top) + _NOTES_ROOM
        header, columns, limit = self._header_lines(room)
        lines = top + header
        room -= _joined_length(header)
        cells_cut = sum(_cells_cut(r[:columns], limit) for r in self.head)
        start = at
        while at < len(numbers):
            cells = self.row(numbers[at])[:columns]
            line, here = row_line(cells, columns, limit), _cells_cut(cells, limit)
            if len(line) + 1 > room:
                if at > start or not first:
                    break  # the next reply begins with it
                line, here = _fitting_row(cells, columns, limit, room - 1)
            lines.append(line)
            cells_cut += here
            room -= len(line) + 1
            at += 1
        notes = []
        if by_rows:
            notes.append(f"query가 든 행 {len(numbers)}개만 보여 줘요 (전체 데이터 {self.data_rows}행).")
        if numbers and (at < len(numbers) or start > 0):
            notes.append(f"⚠️ 이 표는 한 답에 다 싣기에 커서 데이터 {numbers[start]}~{numbers[at - 1]}행을 보여 줬어요"
                         + (f" (나머지 {len(numbers) - at}행은 다음 답에)." if at < len(numbers) else " (표의 마지막 행까지)."))
        if cells_cut:
            notes.append(f"⚠️ 한 답에 싣느라 셀 {cells_cut}개의 글을 줄였어요.")
        if columns < self.width:
            notes.append(f"⚠️ 한 답에 싣느라 열 {self.width}개 중 앞 {columns}열만 보여 줬어요.")
        if notes:
            lines += ["", " ".join(notes)]
        return _Shown(lines, at, cells_cut, self.width - columns)

    def _header_whole(self) -> list[str]:
        """The header rows' lines, the rule under the first."""
        head, width = self.head, self.width
        return [row_line(head[0], width), rule_line(width)] + [row_line(r, width) for r in head[1:]]

    def _header_length(self) -> int:
        """The length of ``_header_whole``, its lines joined."""
        if self._head_length is None:
            self._head_length = _joined_length(self._header_whole())
        return self._head_length

    def _header_lines(self, room: int) -> tuple[list[str], int, int | None]:
        """The header rows' lines within `room` (keeping room for one data row), the columns shown and the
        length their cells are cut to (None: whole): whole when they fit; else each cell cut to
        ``_CUT_CELL`` characters, and as many columns from the left as then fit (one at least)."""
        head, width = self.head, self.width
        if self._header_length() + _row_room(width) <= room:
            return self._header_whole(), width, None
        used, columns = 0, 0
        for column in range(width):
            # A column adds its cell and " | " to each header row, "---|" to the rule and a one-character
            # cell and " | " to the data row; each of those lines has its ends ("| ", " |", line feed).
            grow = sum(len(cut(r[column], _CUT_CELL)) + 3 if column < len(r) else 3 for r in head) + 4 + 4
            if columns and used + grow + 4 * (len(head) + 2) > room:
                break
            used += grow
            columns += 1
        lines = [row_line(head[0][:columns], columns, _CUT_CELL), rule_line(columns)]
        return lines + [row_line(r[:columns], columns, _CUT_CELL) for r in head[1:]], columns, _CUT_CELL


def _length_bound(entry: OutlineEntry) -> int:
    """A bound on the length of a table's block whole (``_Block.length``), found without writing it: a
    cell's text at most doubles as shown (its pipes escaped), a row line (the rule too) adds at most
    ``_row_room`` to it and the lines above the table take at most ``_TOP_MOST`` besides its basis and unit
    notes."""
    table = entry.table
    width = max(map(len, table.rows), default=0)
    return (sum(2 * sum(map(len, row)) for row in table.rows) + _row_room(width) * (len(table.rows) + 1)
            + len(table.basis) + len(table.unit_hint) + _TOP_MOST)


def _fitting_row(cells: list, width: int, limit: int | None, room: int) -> tuple[str, int]:
    """The line of a row that does not fit `room` with its cells cut to `limit` characters (None: whole),
    and the number of cells cut: its cells cut to `limit`, and where that is not enough, all cut evenly
    to what lets the line fit."""
    # Cells of `each` characters make a line of width * (each + 3) + 1.
    for each in ([] if limit is None else [limit]) + [max(1, (room - 1) // max(width, 1) - 3)]:
        line = row_line(cells, width, each)
        if len(line) <= room:
            break
    return line, _cells_cut(cells, each)


# ---------------------------------------------------------------- 5. a page


# The line above the names of the tables a reply does not show.
_NOT_SHOWN = "한 답에 다 싣지 못한 표:"


def _shown_rows(choice: Choice, block: _Block):
    """The numbers (from 1) of the data rows of a chosen table that replies show: all of them, or those
    that hold the words it was found by."""
    return choice.row_numbers if choice.by_rows else range(1, block.data_rows + 1)


class Page(NamedTuple):
    """One reply: its text before the provenance record, and the fields of that record."""

    text: str
    fields: dict


def _opening(rno: str, reading: Reading, word: str, chosen: list[Choice], found_in_rows: int) -> list[str]:
    summary = (f"표 {len(reading.outline)}개 중 "
               + (f"제목·소개 글·머리글에 '{cut(word, 100)}'이(가) 든 표 " if word else "") + f"{len(chosen)}개"
               + (f" (행에서 찾은 큰 표 {found_in_rows}개 포함)" if found_in_rows else "") + ".")
    return [f"# 문서 표 (rcept_no={rno})", "", summary]


class _Resume(NamedTuple):
    """Where the next reply goes on in a table shown in part."""

    start: int  # the table's position among the chosen (from 1), the next reply's `start`
    row: int  # the data row it goes on from, the next reply's `row_start`
    rows_left: int  # the data rows still to show


class _Filled(NamedTuple):
    """The tables a reply shows: their lines, how many (the last one in part when `resume` is set), where a
    table shown in part goes on, and the cells and columns cut to fit."""

    lines: list[str]
    shown: int
    resume: _Resume | None
    cells_cut: int
    columns_left_out: int


def _fill(used: int, reading: Reading, window: list[Choice], start: int, row_start: int, room: int,
          naming: list[int]) -> _Filled:
    """The tables of the window that the reply shows after the `used` characters before them, within
    `room` characters: each whole while it fits (with room kept to name the tables after it); then a
    table that fits a reply alone (``TABLE_ROOM``) opens the next reply, and a larger one, or the table
    the reply begins in (`row_start`), is shown from the row it is at as far as it fits, where it comes
    when ``_PART_AFTER_OTHERS`` is left (else first in the next reply)."""
    lines: list[str] = []
    shown, cells_cut, columns_left_out = 0, 0, 0
    for k, choice in enumerate(window):
        block = reading.block(choice.number)
        numbers = _shown_rows(choice, block)
        at = bisect.bisect_left(numbers, row_start) if k == 0 and row_start > 1 else 0
        left = room - used - (naming[k + 1] if k else 0)
        plain = not choice.by_rows and at == 0
        if plain and block.length() <= left:
            whole = block.whole()
            lines += whole
            used += _joined_length(whole)
            shown += 1
            continue
        if not plain and block.length_from(numbers, at, left) <= left:
            part = block.shown(numbers, at, left, choice.by_rows, not shown)
        else:
            alone = block.length() if plain else block.length_from(numbers, 0, TABLE_ROOM)
            if shown and (at == 0 and alone <= TABLE_ROOM or left < _PART_AFTER_OTHERS):
                break  # it opens the next reply
            part = block.shown(numbers, at, left, choice.by_rows, not shown)
            if part.next_at == at and numbers:
                break  # not one row fits here: it opens the next reply
        lines += part.lines
        used += _joined_length(part.lines)
        shown += 1
        cells_cut, columns_left_out = cells_cut + part.cells_cut, max(columns_left_out, part.columns_left_out)
        if part.next_at < len(numbers):
            resume = _Resume(start + k, numbers[part.next_at], len(numbers) - part.next_at)
            return _Filled(lines, shown, resume, cells_cut, columns_left_out)
    return _Filled(lines, shown, None, cells_cut, columns_left_out)


def _names(reading: Reading, window: list[Choice]) -> tuple[list[str], list[int]]:
    """The line that names each table of the window, and what naming the tables from each position on
    takes: a reply keeps room for the names of all the tables it does not show."""
    names = [f"- 표 {c.number}. {cut(c.entry.heading or c.entry.caption, _NAMED_HEADING) or '(제목 없음)'} "
             f"({reading.block(c.number).size()})" for c in window]
    naming = [0] * (len(window) + 1)
    for at in range(len(window) - 1, -1, -1):
        naming[at] = naming[at + 1] + len(names[at]) + 1 + (0 if naming[at + 1] else len(_NOT_SHOWN) + 2)
    return names, naming


class _Onward(NamedTuple):
    """Where the reply after this one begins (the chosen table and its data row), how many of the chosen
    tables are left from there (none when there is no next reply), and whether the budget cut this reply
    short (a table of its window not shown, or shown in part)."""

    start: int
    row: int
    tables_left: int
    cut_short: bool


def _onward(chosen: list[Choice], window: list[Choice], filled: _Filled, start: int) -> _Onward:
    resume = filled.resume
    next_start, next_row = (resume.start, resume.row) if resume else (start + filled.shown, 1)
    tables_left = 0 if chosen and start > len(chosen) else len(chosen) - next_start + 1
    return _Onward(next_start, next_row, tables_left, filled.shown < len(window) or resume is not None)


def _closing_lines(chosen: list[Choice], window: list[Choice], filled: _Filled, onward: _Onward,
                   max_tables: int, start: int, row_start: int) -> list[str]:
    """The closing lines of a reply: which part of the chosen tables it is, and how to go on."""
    shown, resume = filled.shown, filled.resume
    lines = []
    if chosen and start > len(chosen):
        lines += ["", f"고른 표는 {len(chosen)}개예요. start는 1~{len(chosen)} 사이로 주세요."]
    elif (start > 1 or row_start > 1) and shown:
        span = f"{start}~{start - 1 + shown}" if shown > 1 else f"{start}"
        lines += ["", f"이 답은 고른 표 {len(chosen)}개 중 {span}번째예요."]
    if onward.tables_left > 0 and resume is not None:
        lines += ["", f"표 {window[shown - 1].number}의 남은 {resume.rows_left}행은 같은 인자에 start={onward.start}, "
                      f"row_start={onward.row}만 바꿔 부르면 이어서 볼 수 있어요 (한 답은 {REPLY_BUDGET:,}자까지)."]
    elif onward.tables_left > 0:
        go_on = f"같은 인자에 start={onward.start}만 바꿔 부르면 이어서 볼 수 있어요" + (
            " (row_start는 빼고)" if row_start > 1 else "")
        lines += ["", f"남은 표 {onward.tables_left}개는 {go_on} (한 답은 {REPLY_BUDGET:,}자까지)." if onward.cut_short
                  else f"나머지 {onward.tables_left}개는 생략했어요 (max_tables={max_tables}). {go_on}."]
    return lines


def _record_fields(chosen: list[Choice], filled: _Filled, onward: _Onward, start: int, row_start: int,
                   listed: int) -> dict:
    """The fields of a reply's provenance record: none when the reply is all of the chosen tables and cut
    nothing; else partial, with the coverage that names where the next reply begins (``next_start``,
    ``next_row_start``)."""
    from velquin import _provenance

    cut_cells = filled.cells_cut or filled.columns_left_out
    if not (onward.tables_left > 0 or start > 1 or row_start > 1 or cut_cells):
        return {}
    coverage = {"coverage_complete": False,
                "reason": "pagination" if onward.cut_short or start > 1 or row_start > 1 else "server_cap",
                "start": start, "row_start": row_start, "shown": filled.shown, "listed": listed,
                "matched": len(chosen)}
    if onward.tables_left > 0:
        coverage.update(next_start=onward.start, next_row_start=onward.row)
    if filled.resume is not None:
        coverage["rows_left"] = filled.resume.rows_left
    if cut_cells:
        coverage.update(cells_cut=filled.cells_cut, columns_left_out=filled.columns_left_out)
    return {"data_completeness": _provenance.PARTIAL, "coverage": coverage}


def page(rno: str, reading: Reading, word: str, max_tables: int, start: int, row_start: int,
         room: int) -> Page:
    """The reply from the `start`-th chosen table on, at its data row `row_start`, within `room`
    characters (the provenance record and the update notice not included): the opening lines, the tables
    that fit (``_fill``), the names of the window's tables not shown (as many as fit) and the closing
    lines (``_closing_lines``), which say where the next reply begins, as its provenance fields do
    (``_record_fields``)."""
    chosen = reading.chosen(word)
    lines = _opening(rno, reading, word, chosen.tables, chosen.found_in_rows)
    window = chosen.tables[start - 1:start - 1 + max_tables]
    if window and row_start > 1:
        numbers = _shown_rows(window[0], reading.block(window[0].number))
        if not numbers or row_start > numbers[-1]:
            raise ValueError(f"row_start: 표 {window[0].number}의 데이터 행은 {numbers[-1] if numbers else 0}행까지예요 "
                             f"(받음: {row_start}).")
    names, naming = _names(reading, window)
    body_room = room - _CLOSING_ROOM
    filled = _fill(_joined_length(lines), reading, window, start, row_start, body_room, naming)
    lines += filled.lines
    listed = 0
    if names[filled.shown:]:
        lines += ["", _NOT_SHOWN]
        for line in names[filled.shown:]:
            if _joined_length(lines) + len(line) + 1 > body_room:
                break
            lines.append(line)
            listed += 1
    onward = _onward(chosen.tables, window, filled, start)
    closing = _closing_lines(chosen.tables, window, filled, onward, max_tables, start, row_start)
    return Page("\n".join(lines + closing), _record_fields(chosen.tables, filled, onward, start, row_start, listed))


# ---------------------------------------------------------------- 6. the reply


def _worst_fields() -> dict:
    """The provenance fields of a page at their longest: what the record may take of a reply."""
    from velquin import _provenance

    big = 10 ** 9
    coverage = {"coverage_complete": False, "reason": "server_cap", "start": big, "row_start": big, "shown": big,
                "listed": big, "matched": big, "next_start": big, "next_row_start": big, "rows_left": big,
                "cells_cut": big, "columns_left_out": big}
    return {"data_completeness": _provenance.PARTIAL, "coverage": coverage}


def tables_text(rno: str, reading: Reading, word: str, max_tables: int, start: int, finish,
                row_start: int = 1, reserve: int = 0, budget: int = REPLY_BUDGET) -> str:
    """The reply of document_tables: the page of ``page`` within `budget` characters, less `reserve`
    (what is appended after it, the update notice) and what `finish(text, **fields)`, which appends the
    provenance record, may add at most."""
    room = budget - reserve - len(finish("", **_worst_fields()))
    result = page(rno, reading, word, max_tables, start, row_start, room)
    text = finish(result.text, **result.fields)
    if len(text) > budget - reserve:  # never expected: the body keeps within its room
        over = len(text) - (budget - reserve)
        body, closing = result.text.rsplit("\n\n", 1) if "\n\n" in result.text else (result.text, "")
        body = body[: max(0, len(body) - over - 1)] + "…"
        text = finish(body + ("\n\n" + closing if closing else ""), **result.fields)
    return text
