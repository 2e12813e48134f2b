"""The table record that the backlog snapshot tests and bench/backlog_snapshot.py build their
reports from: `DocumentTable` of the table module, or, in a tree where that module is not
built, a frozen record with the same fields."""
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


__all__ = ["DocumentTable"]
