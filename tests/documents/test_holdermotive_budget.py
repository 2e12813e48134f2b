"""Rows nested in the cells of rows: each row's line is read once, its cells' texts as lxml's itertext gives
them, and the work of building texts that nest is bounded by the work budget (a report past it reads as
"no_table")."""
import re

import pytest

from table_oracles import parse
from velquin import _holdermotive as H

GROUP = '<TABLE-GROUP ACLASS="RPT_RSN">'
FIELDS = ("RPT_RSN", "MDF_DM", "STR_KND", "MDF_STK_CNT", "ACI_AMT2", "RMK")


def text(el):
    return re.sub(r"\s+", " ", "".join(el.itertext())).strip()


def oracle(data):
    """The lines of every TR below a change-reason group, once each, in document order, read on lxml's tree."""
    lines = []
    for tr in parse(data).iter("TR"):
        if not any(a.tag == "TABLE-GROUP" and a.get("ACLASS") == "RPT_RSN" for a in tr.iterancestors()):
            continue
        cells = {}
        for c in tr:
            if isinstance(c.tag, str):
                key = c.get("AUNIT") or c.get("ACODE")
                if key and key not in cells:
                    cells[key] = c
        if "RPT_RSN" not in cells or text(cells["RPT_RSN"]) in ("", "-"):
            continue
        got = {f: text(cells[f]) for f in FIELDS if f in cells}
        lines.append((got["RPT_RSN"], got.get("MDF_DM"), got.get("MDF_STK_CNT"), got.get("RMK")))
    return lines


def read(data):
    got = H.parse_change_details(data)
    return [(l["reason"], l["date"], l["change"], l["note"] or None) for l in got["lines"]]


def td(code, body):
    return f'<TD AUNIT="{code}">{body}</TD>'


# Well-formed reports (lxml's recovery and this reader's agree on them) whose rows nest in the cells of rows.
NESTED = {
    "rows-in-reason-cells": GROUP + "<TR>" + td("RPT_RSN", "a<TR>" + td("RPT_RSN", "b <TR>" + td("RPT_RSN", "c")
                                                                    + "</TR> tail") + td("MDF_STK_CNT", "1")
                                                 + "</TR>after") + td("MDF_STK_CNT", "2") + "</TR></TABLE-GROUP>",
    "rows-in-remark-cells": GROUP + "<TR>" + td("RPT_RSN", "r1")
                            + td("RMK", "m1<TR>" + td("RMK", "m2<TR>" + td("RPT_RSN", "r3") + "</TR>")
                                 + td("RPT_RSN", "r2") + "</TR>m1b") + "</TR></TABLE-GROUP>",
    "row-as-cell": GROUP + '<TR><TR AUNIT="RPT_RSN">x' + td("RPT_RSN", "y") + "</TR>" + td("MDF_STK_CNT", "5")
                   + "</TR></TABLE-GROUP>",
    "group-inside-a-cell": "<TR>" + td("RPT_RSN", "outer" + GROUP + "<TR>" + td("RPT_RSN", "inner")
                                       + "</TR></TABLE-GROUP>") + "</TR>",
    "dash-reason-holding-rows": GROUP + "<TR>" + td("RPT_RSN", " - ") + td("RMK", "<TR>" + td("RPT_RSN", "k") + "</TR>")
                                + "</TR></TABLE-GROUP>",
    "references-and-sections": GROUP + "<TR>" + td("RPT_RSN", "&#x41;<![CDATA[ b ]]><!-- c --><?p q?><TR>"
                                                   + td("RPT_RSN", "&amp;d") + "</TR>e") + "</TR></TABLE-GROUP>",
    "nested-groups": (GROUP + '<TR><TD AUNIT="RPT_RSN">g') * 2 + GROUP + "<TR>" + td("RPT_RSN", "h")
                     + "</TR></TABLE-GROUP>" + "</TD></TR></TABLE-GROUP>" * 2,
}


@pytest.mark.parametrize("shape", NESTED)
def test_nested_rows_read_as_lxml_reads_them(shape):
    data = f"<DOCUMENT>{NESTED[shape]}</DOCUMENT>".encode()
    want = oracle(data)
    assert want, shape
    assert read(data) == want


def test_the_lines_of_nested_reason_cells_are_read_in_full():
    # Unclosed groups, tables, rows and reason cells: each reason cell holds all below it, the one "x".
    n = 5_000
    data = b"<D>" + b"<TABLE-GROUP ACLASS='RPT_RSN'><TABLE><TR><TD AUNIT='RPT_RSN'>" * n + b"x"
    got = H.parse_change_details(data)
    assert got["status"] == "ok"
    assert len(got["lines"]) == n and {l["reason"] for l in got["lines"]} == {"x"}


@pytest.mark.parametrize("rows, status", [
    (4, "ok"),           # four texts of 300 KB: within eight bytes built per input byte
    (2_000, "no_table"),  # two thousand of them: 600 MB of texts to build
])
def test_texts_of_nested_cells_are_built_within_the_budget(rows, status):
    body = "가" * 100_000
    data = f"<D>{GROUP}" + "<TR><TD AUNIT='RPT_RSN'>" * rows + body
    got = H.parse_change_details(data.encode())
    assert got["status"] == status
    assert [len(l["reason"]) for l in got["lines"]] == ([len(body)] * rows if status == "ok" else [])


# Below a merged reason, rows nested in their first cell: each row's label is its first cell, all the rows below it
# included, and is read up to its first code point that is no total's (footnote marks and white space are read on).
# What the labels read is taken from the work: past it, the report is unreadable.
@pytest.mark.parametrize("filler", ["*", "※", "\u3000"])
@pytest.mark.parametrize("rows, status", [(4, "ok"), (5_000, "no_table")])
def test_labels_of_nested_rows_are_read_within_the_budget(filler, rows, status):
    data = (f"<D>{GROUP}<TABLE><TR><TD AUNIT='RPT_RSN' ROWSPAN='1000000000'>r</TD></TR>"
            + f"<TR><TD>{filler}" * rows + "x")
    got = H.parse_change_details(data.encode())
    assert got["status"] == status
    assert [l["reason"] for l in got["lines"]] == (["r"] * (rows + 1) if status == "ok" else [])


# Rows without a reason make no line; a total row among them ends what the changes above it add up to, and only a
# label of a few words is read for that: rows nested in their first cell below a change line read as they always did.
@pytest.mark.parametrize("filler", ["*", "가 계 ", "합계"])
def test_rows_without_a_reason_below_a_line_are_read_within_the_budget(filler):
    data = (f"<D>{GROUP}<TABLE><TR><TD AUNIT='RPT_RSN'>r</TD><TD AUNIT='MDF_STK_CNT'>1</TD></TR>"
            + f"<TR><TD>{filler}" * 50_000 + "x")
    got = H.parse_change_details(data.encode())
    assert [l["reason"] for l in got["lines"]] == ["r"]


def reason_cell_report(attributes=0, namespaces=0, cell_namespace=False):
    """A report whose reason cell has `attributes` more attributes, inside elements that declare `namespaces`."""
    extra = "".join(f" a{i}='1'" for i in range(attributes)) + (" xmlns:c='u'" if cell_namespace else "")
    scopes = ["".join(f" xmlns:n{k}_{i}='u'" for i in range(k, min(k + 100, namespaces)))
              for k in range(0, namespaces, 100)]
    cell = f"<TR><TD AUNIT='RPT_RSN'{extra}>가</TD></TR>"
    return "<D>" + "".join(f"<E{s}>" for s in scopes) + GROUP + cell + "</TABLE-GROUP>" + "</E>" * len(scopes) + "</D>"


# libxml2's parse grows with the square of a tag's attributes and of the namespaces declared in scope: a start
# tag past 256 of them, or whose declarations bring the member's past 256, is read as text.
@pytest.mark.parametrize("attributes, namespaces, cell_namespace, status", [
    (255, 0, False, "ok"),         # 256 with AUNIT
    (256, 0, False, "no_lines"),   # 257: the reason cell is text
    (0, 255, True, "ok"),          # the 256th declaration
    (0, 256, True, "no_lines"),    # the 257th
    (0, 256, False, "ok"),
])
@pytest.mark.parametrize("encoding", ["utf-8", "cp949"])  # CP949 under no declaration: read as DART serves it
def test_tags_past_the_attribute_and_namespace_caps_are_text(attributes, namespaces, cell_namespace, status, encoding):
    data = reason_cell_report(attributes, namespaces, cell_namespace).encode(encoding)
    got = H.parse_change_details(data)
    assert got["status"] == status
    assert [l["reason"] for l in got["lines"]] == (["가"] if status == "ok" else [])


def test_a_merged_cell_is_read_once_for_all_the_rows_below():
    # A reason of 300 KB merged over two thousand rows: its text is built once, not once per row.
    body = "가" * 100_000
    data = (f"<D>{GROUP}<TABLE><TR><TD AUNIT='RPT_RSN' ROWSPAN='1000000000'>{body}</TD></TR>"
            + "<TR><TD AUNIT='MDF_STK_CNT'>1</TD></TR>" * 2_000 + "</TABLE></TABLE-GROUP></D>")
    got = H.parse_change_details(data.encode())
    assert got["status"] == "ok"
    assert len(got["lines"]) == 2_001 and {l["reason"] for l in got["lines"]} == {body}
    assert len({id(l["reason"]) for l in got["lines"]}) == 1  # one str for all of them


# A row's label is a few words: below a merged reason, a first cell of more than a thousand code points besides its
# white space is text, however it ends, and makes a change; white space, of any length, is left out as ever.
@pytest.mark.parametrize("label, total", [
    ("합계(" + "가" * 996 + ")", True),     # a thousand code points
    ("합계(" + "가" * 997 + ")", False),    # one more
    ("※" * 999 + "합계", False),
    ("합계" + "\u3000" * 100_000 + "(A)", True),
    # pieces that a reading could part two ways ("- 보통주 주1)": a class of shares and a note number), over and over
    ("계" + "－보통주 주1)" * 120, True),
    ("계" + "－보통주 주1)" * 120 + "x", False),
    ("합 계 " * 300 + "x", False),
])
def test_a_label_is_a_few_words(label, total):
    data = (f"<D>{GROUP}<TABLE><TR><TD AUNIT='RPT_RSN' ROWSPAN='3'>r</TD></TR>"
            f"<TR><TD>{label}</TD><TD AUNIT='MDF_STK_CNT'>1</TD></TR></TABLE></TABLE-GROUP></D>")
    got = H.parse_change_details(data.encode())
    assert [l["change"] for l in got["lines"]] == [None] + ([] if total else ["1"])
