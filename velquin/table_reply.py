"""The reading of a filed document's tables for a tool reply: each table under the heading a reader
sees above it, the small unit and date tables that head a larger one, the texts a query is matched
against, the order of the tables found, and the Markdown of the reply.

The records come from ``_gridwell._table_outline``; this module only chooses and writes.
"""
from __future__ import annotations

import re


def cell(value) -> str:
    """One Markdown table cell: white space folded, pipes escaped."""
    return " ".join(str(value if value is not None else "").split()).replace("|", "\\|")


def markdown_table(header: list, rows: list[list]) -> list[str]:
    width = max([len(header)] + [len(r) for r in rows])
    pad = lambda cells: [cell(c) for c in cells] + [""] * (width - len(cells))  # noqa: E731
    lines = ["| " + " | ".join(pad(header)) + " |", "|" + "---|" * width]
    return lines + ["| " + " | ".join(pad(r)) + " |" for r in rows]


# The most a reply may hold, in characters, its provenance record included: a widely used AI client
# refuses a tool reply over 25,000 tokens, and others cut or choke on long ones. A character is at
# most one token, so a reply within this many characters is taken by every client.
REPLY_BUDGET = 25_000


def fitted(build, finish, budget: int = REPLY_BUDGET) -> str:
    """The longest reply of `build(room)` (a body that keeps within `room` characters, and the
    provenance fields that go with it) that `finish(body, **fields)` makes at most `budget`
    characters long: the room shrinks by what the record and the body's overrun took. A body
    that still will not fit is cut at the end."""
    room = budget
    for _ in range(8):
        body, fields = build(room)
        text = finish(body, **fields)
        if len(text) <= budget:
            return text
        room -= len(text) - budget
    body = body[: max(0, len(body) - (len(text) - budget) - 1)] + "…"
    return finish(body, **fields)


# ---------------------------------------------------------------- the document's members


def own_document_first(members: list[tuple[str, bytes]], rno: str) -> list[tuple[str, bytes]]:
    """The archive's members with the filing's own document (``{rno}.xml``, in any folder of the
    archive) first and its attachments (``{rno}_00760.xml`` the audit report, …) after it, each
    part in archive order. DART's archives mostly list the filing's own document first, but not
    always."""
    own = f"{rno}.xml".lower()
    first = [m for m in members if m[0].replace("\\", "/").rsplit("/", 1)[-1].lower() == own]
    return first + [m for m in members if not any(m is f for f in first)]


def unreadable_cause(raw: bytes) -> str:
    """Why an archive could not be read, as far as its directory tells (read by zipfile):
    "unsupported", "too_large" or "damaged"."""
    import io
    import zipfile

    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            members = [i for i in archive.infolist() if i.filename.lower().endswith(".xml")]
    except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, ValueError, EOFError):
        return "damaged"
    if any(i.flag_bits & 0x1 or i.compress_type not in _READ_METHODS for i in members):
        return "unsupported"
    sizes = [i.file_size for i in members]
    if any(size > _MEMBER_LIMIT for size in sizes) or sum(sizes) > _ARCHIVE_LIMIT:
        return "too_large"
    return "damaged"


# Stored, deflate, bzip2 and LZMA: the methods the readers inflate; and the readers' caps on what one
# XML member, and all of an archive's together, may hold inflated.
_READ_METHODS = frozenset({0, 8, 12, 14})
_MEMBER_LIMIT = 64 << 20
_ARCHIVE_LIMIT = 2 * _MEMBER_LIMIT


_UNREADABLE = {
    "damaged": "압축 파일이 손상됐거나 중간에 끊겨",
    "unsupported": "암호가 걸렸거나 지원하지 않는 압축 방식으로 된 파일이라",
    "too_large": "읽을 수 있는 크기(문서 하나 64MB, 모두 128MB)를 넘는 파일이라",
}


def unreadable_sentence(rno: str, cause: str) -> str:
    """The one Korean sentence a document tool answers for a document that could not be read."""
    return (f"⚠️ 이 공시 문서(rcept_no={rno})는 {_UNREADABLE.get(cause, _UNREADABLE['damaged'])} 읽지 못했으니 "
            "(표가 없는 문서라는 뜻은 아니에요), 잠시 뒤 다시 요청해 DART에서 새로 받아 보세요.")


def _squeezed(text: str) -> str:
    """The text lower-cased and without white space (str.isspace), as a query is matched:
    '재 무 상 태 표' reads as '재무상태표'."""
    return "".join(text.split()).lower()


def _header_rows(rows: list[list[str]]) -> list[list[str]]:
    """The first row, and the second too where a cell of the first is left empty by a span
    (a two-level header)."""
    if len(rows) > 1 and any(not cell.strip() for cell in rows[0][1:]):
        return rows[:2]
    return rows[:1]


# A unit, date or title table: at most this many rows, before a larger table that it heads.
_UNIT_TABLE_ROWS = 5
# How much of a table's heading, and of the caption under it, is shown.
_SHOWN_HEADING = 200
_SHOWN_CAPTION = 100


# What a unit or date line says, on the squeezed text: the unit, the reference date, a date, a period.
_UNIT_OR_DATE = re.compile(r"단위|기준일|현재|부터|까지|\d{4}년|\d{4}\.\d{1,2}\.\d{1,2}")
# A unit or date table outside a group holds at most this many characters (squeezed).
_UNIT_TABLE_CHARS = 150


def _unit_tables(outline) -> list[bool]:
    """For each table of ``_gridwell._table_outline``, whether it is a small table that heads the
    larger table after it: the unit and date table of a table group (DART puts a section's tables
    in a group after its heading, the reference date and the unit first, then the data table), or,
    outside a group, a short unit or date table with no heading between it and the next table,
    which is inside a group or takes its text as caption (an audit report's statement title, its
    period and unit before the statement; a unit line before a table, grouped or not)."""
    units = []
    for index, entry in enumerate(outline):
        table, heading, group = entry[0], entry[1], entry[3]
        following = outline[index + 1] if index + 1 < len(outline) else None
        small = (following is not None and len(table.rows) <= _UNIT_TABLE_ROWS
                 and len(following[0].rows) > len(table.rows))
        if not small:
            units.append(False)
        elif group is not None:
            units.append(following[3] == group)
        else:
            text = _squeezed(" ".join(" ".join(row) for row in table.rows))
            units.append(len(text) <= _UNIT_TABLE_CHARS and bool(_UNIT_OR_DATE.search(text)) and following[1] == heading
                         and (following[3] is not None or (following[4] and text in _squeezed(following[0].caption))))
    return units


def _table_contexts(outline, units: list[bool]) -> list[tuple[str, str]]:
    """For each table of ``_gridwell._table_outline``, the texts a query is matched against,
    squeezed and kept apart (a query never spans two of them), in two parts: its own (its caption
    when that is no other table's text, its introduction, its header rows) and around it (its
    heading, each line of the paragraph that ends in it, the heading before its group, and the rows
    of the small tables that head it: its group's unit and date tables, or the table just before it
    whose text is its caption)."""
    rows_of = [[_squeezed(" ".join(row)) for row in entry[0].rows] if unit else [] for entry, unit in zip(outline, units)]
    group_rows: dict[int, list[str]] = {}
    for entry, unit, rows in zip(outline, units, rows_of):
        if unit and entry[3] is not None:
            group_rows.setdefault(entry[3], []).extend(rows)
    contexts = []
    for index, (table, heading, group_heading, group, caption_is_table, paragraph, *_) in enumerate(outline):
        own = [] if caption_is_table else [_squeezed(table.caption)]
        own += [_squeezed(table.intro)] + [_squeezed(cell) for row in _header_rows(table.rows) for cell in row]
        around = [_squeezed(heading)] + [_squeezed(line) for line in paragraph.splitlines()]
        around += [_squeezed(group_heading)] + group_rows.get(group, [])
        if index and units[index - 1] and (group is None or outline[index - 1][3] != group):
            around += rows_of[index - 1]
        contexts.append(("\n".join(p for p in own if p), "\n".join(p for p in around if p)))
    return contexts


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


def _cut(text: str, limit: int) -> str:
    """The text as one line (white space folded), cut to `limit` characters with an ellipsis."""
    line = cell(text)
    return line if len(line) <= limit else line[: limit - 1] + "…"


def outline_of(members: list[tuple[str, bytes]]) -> list[tuple]:
    """The tables of the members (``_gridwell._table_outline`` of each, in the order given), their
    groups told apart by member: a group number counts within one member's reading."""
    from velquin import _gridwell

    outline = []
    for at, (_name, payload) in enumerate(members):
        for entry in _gridwell._table_outline(payload):
            group = entry[3]
            outline.append(entry[:3] + (None if group is None else (at, group),) + tuple(entry[4:]))
    return outline


def _table_head(index: int, entry, unit_line: str = "") -> list[str]:
    """The lines above a table: its number and heading, then the caption where that says more (the
    text before the table, or the table before it when that is short: a unit or date line; not the
    paragraph whose last line is the heading, whose other lines belong to the section before), or
    `unit_line`, the text of a unit or date table outside its group that heads it, then its basis
    and unit notes."""
    t, heading, caption_is_table = entry[0], entry[1], entry[4]
    caption = cell(t.caption)
    if caption_is_table and len(caption) > _SHOWN_CAPTION:
        caption = ""
    title = _cut(heading, _SHOWN_HEADING)
    lines = ["", f"## 표 {index}. {title or _cut(caption, _SHOWN_HEADING) or '(제목 없음)'}"]
    said, more = _squeezed(heading), _squeezed(caption)
    if title and more and not (said.startswith(more) or more.startswith(said) or more.endswith(said)):
        lines.append(f"앞 표: {caption}" if caption_is_table else f"표 앞 글: {_cut(caption, _SHOWN_CAPTION)}")
    if unit_line and _squeezed(unit_line) not in more:
        lines.append(f"앞 표: {_cut(unit_line, _SHOWN_CAPTION)}")
    notes = [f"재무기준: {t.basis}" if t.basis else "", f"단위 표기: {t.unit_hint}" if t.unit_hint else ""]
    if any(notes):
        lines.append(" · ".join(n for n in notes if n))
    return lines + [""]


def _unit_lines(outline, units: list[bool]) -> list[str]:
    """For each table, the text of the unit or date table before it that heads it from outside
    its group (inside one, the data table's caption is that text already)."""
    lines = [""] * len(outline)
    for at in range(1, len(outline)):
        unit, entry = outline[at - 1], outline[at]
        if units[at - 1] and (unit[3] is None or unit[3] != entry[3]):
            lines[at] = cell(" ".join(" ".join(row) for row in unit[0].rows))
    return lines


def _size(entry) -> str:
    rows = entry[0].rows
    return f"{len(rows)}행 × {max((len(r) for r in rows), default=0)}열"


def _joined(lines: list[str]) -> int:
    """The length of the lines once joined by line feeds after what comes before them."""
    return sum(len(line) + 1 for line in lines)


def _markdown(rows: list[list[str]]) -> list[str]:
    return markdown_table(rows[0], rows[1:]) if rows else markdown_table([], [])


# The line above the names of the tables a reply does not show.
_NOT_SHOWN = "한 답에 다 싣지 못한 표:"
# The closing lines of a reply take at most this many characters; a header cell of a table cut to
# fit, at most this many.
_CLOSING = 400
_CUT_HEADER_CELL = 60
# The note under a table cut to fit takes at most this many characters.
_CUT_NOTE = 200


def _cut_table(index: int, entry, unit_line: str, room: int, wanted: str) -> tuple[list[str], int]:
    """A table too large for any reply: its lines above, its header rows and as many data rows as
    fit in `room`, then a line that says how many were left out. Where a query is given and some
    data rows hold it, those rows are the ones shown. Also gives the number of rows left out."""
    rows = entry[0].rows or [[]]
    head = _header_rows(rows)
    data = rows[len(head):]
    if wanted:
        data = [r for r in data if wanted in _squeezed(" ".join(r))] or data
    width = max(len(r) for r in rows)
    top = _table_head(index, entry, unit_line)
    header = markdown_table(head[0] + [""] * (width - len(head[0])), head[1:])
    if _joined(top + header) > room:
        header = markdown_table([_cut(c, _CUT_HEADER_CELL) for c in head[0]] + [""] * (width - len(head[0])),
                                [[_cut(c, _CUT_HEADER_CELL) for c in r] for r in head[1:]])
    lines = top + header
    used, taken = _joined(lines) + _CUT_NOTE, 0
    for row in data:
        line = markdown_table([""] * width, [row])[2]
        if used + len(line) + 1 > room:
            break
        lines.append(line)
        used += len(line) + 1
        taken += 1
    left = len(rows) - len(head) - taken
    lines += ["", f"⚠️ 이 표는 한 답에 다 싣기에 커서 머리글과 데이터 {taken}행만 보여 줬어요 (나머지 {left}행 생략). "
              "행에 든 말(이름, 항목 등)을 query로 주면 그 말이 든 행만 볼 수 있어요."]
    return lines, left


def _oversized(entry) -> bool:
    """Whether a table alone is too large for a reply."""
    rows = entry[0].rows
    if sum(len(c) + 3 for r in rows for c in r) < REPLY_BUDGET // 4:
        return False
    return _joined(_markdown(rows)) > REPLY_BUDGET - 2 * _CLOSING


def tables_text(rno: str, members: list[tuple[str, bytes]], word: str, max_tables: int, start: int,
                finish) -> str:
    """The reply of document_tables over the document's members (the filing's own document first);
    `finish(text, **fields)` appends the provenance record.

    The tables the query chooses (all, without one) are numbered in document order. A reply shows
    from the `start`-th chosen table on, at most `max_tables`, each whole while the reply keeps
    within REPLY_BUDGET; the chosen tables that do not fit are named after them, one line each, as
    many as fit, and the last line says how many are left and the `start` that continues. A table
    too large for any reply shows its header and as many rows as fit."""
    from velquin import _provenance

    outline = outline_of(members)
    numbered = list(enumerate(outline, 1))
    wanted = _squeezed(word)
    units = _unit_tables(outline)
    if wanted:
        # The tables that the query finds in their own words or around them, those under a
        # heading that is the query itself first; then in document order, except that a small unit
        # or date table that heads the table after it (in a group or not) comes after the others,
        # unless the query is found in its own rows and names no heading above it.
        found = []
        for (index, entry), (own, around), unit in zip(numbered, _table_contexts(outline, units), units):
            if wanted in own or wanted in around:
                named = wanted in _heading_names(entry[1]) or wanted in _heading_names(entry[2])
                found.append((not named, unit and (named or not any(wanted in _squeezed(" ".join(row))
                                                                    for row in entry[0].rows)), index, entry))
        chosen = [(index, entry) for *_, index, entry in sorted(found, key=lambda f: f[:3])]
    else:
        chosen = numbered
    by_rows = []
    if wanted:
        # A table too large for a reply is also found by the words of its data rows, which its
        # reply then shows: the way to reach any row of it.
        picked = {index for index, _ in chosen}
        by_rows = [(index, entry) for index, entry in numbered if index not in picked and _oversized(entry)
                   and any(wanted in _squeezed(" ".join(row)) for row in entry[0].rows[1:])]
    chosen += by_rows
    window = chosen[start - 1:start - 1 + max_tables]
    summary = (f"표 {len(outline)}개 중 "
               + (f"제목·소개 글·머리글에 '{_cut(word, 100)}'이(가) 든 표 " if wanted else "") + f"{len(chosen)}개"
               + (f" (행에서 찾은 큰 표 {len(by_rows)}개 포함)" if by_rows else "") + ".")
    blocks: dict[int, list[str]] = {}
    unit_lines = _unit_lines(outline, units)

    def block(index: int, entry) -> list[str]:
        if index not in blocks:
            blocks[index] = _table_head(index, entry, unit_lines[index - 1]) + _markdown(entry[0].rows)
        return blocks[index]

    names = [f"- 표 {index}. {_cut(entry[1] or entry[0].caption, 40) or '(제목 없음)'} ({_size(entry)})"
             for index, entry in window]
    # What naming the tables from each position on takes: a reply keeps room for the names of
    # all the tables it does not show.
    naming = [0] * (len(window) + 1)
    for at in range(len(window) - 1, -1, -1):
        naming[at] = naming[at + 1] + len(names[at]) + 1 + (0 if naming[at + 1] else len(_NOT_SHOWN) + 2)

    def build(room: int):
        lines = [f"# 문서 표 (rcept_no={rno})", "", summary]
        shown, listed, left_rows = 0, 0, 0
        for at, (index, entry) in enumerate(window):
            if _joined(lines) + _joined(block(index, entry)) + naming[at + 1] + _CLOSING <= room:
                lines += block(index, entry)
                shown += 1
                continue
            # A table too large for any reply is shown cut where it comes, when the room left
            # holds a good part of it, or first in a reply of its own.
            left = room - _joined(lines) - naming[at + 1] - _CLOSING
            if shown == 0 or (left >= REPLY_BUDGET // 3 and _oversized(entry)):
                cut, left_rows = _cut_table(index, entry, unit_lines[index - 1], left, wanted)
                lines += cut
                shown += 1
            break
        if shown < len(window):
            lines += ["", _NOT_SHOWN]
            for line in names[shown:]:
                if _joined(lines) + len(line) + 1 + _CLOSING > room:
                    break
                lines.append(line)
                listed += 1
        after = len(chosen) - (start - 1) - shown
        if chosen and start > len(chosen):
            lines += ["", f"고른 표는 {len(chosen)}개예요. start는 1~{len(chosen)} 사이로 주세요."]
        elif start > 1 and shown:
            lines += ["", f"이 답은 고른 표 {len(chosen)}개 중 {start}~{start - 1 + shown}번째예요."]
        cut_short = shown < len(window) or left_rows
        if after > 0:
            go_on = f"같은 인자에 start={start + shown}만 바꿔 부르면 이어서 볼 수 있어요"
            lines += ["", f"남은 표 {after}개는 {go_on} (한 답은 {REPLY_BUDGET:,}자까지)." if cut_short
                      else f"나머지 {after}개는 생략했어요 (max_tables={max_tables}). {go_on}."]
        fields = {}
        if after > 0 or left_rows or start > 1:
            coverage = {"coverage_complete": False, "reason": "pagination" if cut_short or start > 1 else "server_cap",
                        "start": start, "shown": shown, "listed": listed, "matched": len(chosen)}
            if after > 0:
                coverage["next_start"] = start + shown
            if left_rows:
                coverage["rows_left_out"] = left_rows
            fields.update(data_completeness=_provenance.PARTIAL, coverage=coverage)
        return "\n".join(lines), fields

    return fitted(build, finish)
