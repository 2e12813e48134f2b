"""The table record that the backlog snapshot tests and bench/backlog_snapshot.py build their
reports from: `DocumentTable` of the table module, or, in a tree where that module is not
built, a frozen record with the same fields. Also a periodic report in DART's own markup
made of such tables, for the tests that read them through the table module."""
import dataclasses

try:
    from velquin._gridwell import DocumentTable
except ImportError:

    @dataclasses.dataclass(frozen=True)
    class DocumentTable:
        caption: str
        rows: list
        basis: str = ""
        unit_hint: str = ""
        intro: str = ""


def _th(cell):
    """A header cell: its text, or (text, columns, rows) for one that spans."""
    text, cols, rows = (cell, 1, 1) if isinstance(cell, str) else cell
    spans = (f' COLSPAN="{cols}"' if cols > 1 else "") + (f' ROWSPAN="{rows}"' if rows > 1 else "")
    return f"<TH{spans}>{text.replace(chr(10), '&cr;')}</TH>"


def dart_report(*sections, name="분기보고서"):
    """A report as DART serves it: each section (heading, unit, header, rows) is a heading
    paragraph and a TABLE-GROUP of a one-cell unit table (TU) and the data table, its header
    in TH cells (a line break in a cell written as DART's &cr;), its labels in TD and its
    amounts in TE cells. A header of several rows is a list of rows, a cell that spans a
    tuple (text, columns, rows)."""
    parts = []
    for heading, unit, header, rows in sections:
        header_rows = header if header and isinstance(header[0], list) else [header]
        head = "</TR><TR>".join("".join(_th(c) for c in r) for r in header_rows)
        body = "".join("<TR>" + f"<TD>{r[0]}</TD>" + "".join(f'<TE ALIGN="RIGHT">{c}</TE>' for c in r[1:]) + "</TR>"
                       for r in rows)
        parts.append(
            f"<P>{heading}</P><TABLE-GROUP>"
            f'<TABLE BORDER="0"><TBODY><TR><TU ALIGN="RIGHT">(단위 : {unit})</TU></TR></TBODY></TABLE>'
            f'<TABLE BORDER="1"><THEAD><TR>{head}</TR></THEAD><TBODY>{body}</TBODY></TABLE></TABLE-GROUP>')
    return ('<?xml version="1.0" encoding="utf-8"?><DOCUMENT>'
            f'<DOCUMENT-NAME ACODE="11013">{name}</DOCUMENT-NAME><BODY><SECTION-1>'
            f'<TITLE ATOC="Y">II. 사업의 내용</TITLE>{"".join(parts)}</SECTION-1></BODY></DOCUMENT>').encode()


__all__ = ["DocumentTable", "dart_report"]
