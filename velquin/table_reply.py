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


def tables_text(rno: str, raw: bytes, word: str, max_tables: int, finish) -> str:
    """The reply of document_tables; `finish(text, **fields)` appends the provenance record."""
    from velquin import _gridwell, _provenance

    outline = _gridwell._table_outline(raw)
    numbered = list(enumerate(outline, 1))
    wanted = _squeezed(word)
    if wanted:
        # The tables that the query finds in their own words or around them, those under a
        # heading that is the query itself first; then in document order, except that a small unit
        # or date table that heads the table after it (in a group or not) comes after the others,
        # unless the query is found in its own rows and names no heading above it.
        units = _unit_tables(outline)
        found = []
        for (index, entry), (own, around), unit in zip(numbered, _table_contexts(outline, units), units):
            if wanted in own or wanted in around:
                named = wanted in _heading_names(entry[1]) or wanted in _heading_names(entry[2])
                found.append((not named, unit and (named or not any(wanted in _squeezed(" ".join(row))
                                                                    for row in entry[0].rows)), index, entry))
        chosen = [(index, entry) for *_, index, entry in sorted(found, key=lambda f: f[:3])]
    else:
        chosen = numbered
    shown = chosen[:max_tables]
    lines = [f"# 문서 표 (rcept_no={rno})", "",
             f"표 {len(outline)}개 중 " + (f"제목·소개 글·머리글에 '{word}'이(가) 든 표 " if wanted else "")
             + f"{len(chosen)}개."]
    for index, (t, heading, _group_heading, _group, caption_is_table, *_) in shown:
        # The table under its heading, and below it the caption where that says more: the text
        # before the table, or the table before it when that is short (a unit or date line).
        caption = cell(t.caption)
        if caption_is_table and len(caption) > _SHOWN_CAPTION:
            caption = ""
        title = _cut(heading, _SHOWN_HEADING)
        lines += ["", f"## 표 {index}. {title or _cut(caption, _SHOWN_HEADING) or '(제목 없음)'}"]
        said, more = _squeezed(heading), _squeezed(caption)
        if title and more and not (said.startswith(more) or more.startswith(said)):
            lines.append(f"앞 표: {caption}" if caption_is_table else f"표 앞 글: {_cut(caption, _SHOWN_CAPTION)}")
        notes = [f"재무기준: {t.basis}" if t.basis else "", f"단위 표기: {t.unit_hint}" if t.unit_hint else ""]
        if any(notes):
            lines.append(" · ".join(n for n in notes if n))
        lines += [""] + markdown_table(t.rows[0], t.rows[1:])
    fields = {}
    if len(shown) < len(chosen):
        lines += ["", f"나머지 {len(chosen) - len(shown)}개는 생략했어요 (max_tables={max_tables})."]
        fields.update(data_completeness=_provenance.PARTIAL,
                      coverage={"coverage_complete": False, "reason": "server_cap", "shown": len(shown),
                                "matched": len(chosen)})
    return finish("\n".join(lines), **fields)
