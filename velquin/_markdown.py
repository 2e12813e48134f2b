"""The Markdown that every tool writes: table cells, tables, and one-line cuts of a text."""
from __future__ import annotations


def cell(value) -> str:
    """One Markdown table cell: white space folded, pipes escaped."""
    return " ".join(str(value if value is not None else "").split()).replace("|", "\\|")


def row_line(cells: list, width: int, limit: int | None = None) -> str:
    """One table row of `width` cells (the missing ones empty), each cut to `limit` characters (None:
    whole)."""
    shown = [cell(c) for c in cells] if limit is None else [cut(c, limit) for c in cells]
    return "| " + " | ".join(shown + [""] * (width - len(cells))) + " |"


def rule_line(width: int) -> str:
    """The line under a table's header."""
    return "|" + "---|" * width


def markdown_table(header: list, rows: list[list]) -> list[str]:
    """The lines of a table: its header, the rule under it and one line per row, every line as wide as
    the widest."""
    width = max([len(header)] + [len(r) for r in rows])
    return [row_line(header, width), rule_line(width)] + [row_line(r, width) for r in rows]


def cut(text: str, limit: int) -> str:
    """The text as one line (white space folded), cut to `limit` characters with an ellipsis. A line
    that is cut has every DART key in it masked first, so that no piece of a key is left beside the cut."""
    line = cell(text)
    if len(line) <= limit:
        return line
    line = masked(line)
    return line if len(line) <= limit else line[: max(0, limit - 1)] + "…"


def masked(text: str) -> str:
    """The text with every DART key masked (``_safe._mask_keys``)."""
    from velquin import _safe

    return _safe._mask_keys(text)
