"""Plain readings of the document-table rules on lxml's tree, used as oracles by the table tests of
_gridwell (text grids) and _keyfiling (form grids): tag names, cell texts, owner tables, spans and the
unfolding of spans into a grid. Also lxml's reading of a document argument."""
from lxml import etree

MAX_SPAN = {"colspan": 40, "rowspan": 200}
# A row's cells: TD and TH, and DART's TE (statement values) and TU (units, period dates), all read alike.
CELL_TAGS = ("td", "th", "te", "tu")


def parse(data):
    return etree.fromstring(data, etree.XMLParser(recover=True, huge_tree=True, resolve_entities=False))


def tag_name(node):
    tag = getattr(node, "tag", None)
    return tag.rsplit("}", 1)[-1].lower() if isinstance(tag, str) else ""


def owner_table(node):
    p = node.getparent()
    while p is not None and tag_name(p) != "table":
        p = p.getparent()
    return p


def span(cell, name):
    raw = cell.get(name.upper()) or cell.get(name) or "1"
    try:
        value = int(raw.strip())
    except ValueError:
        value = 1
    return max(1, min(value, MAX_SPAN[name]))


def collect(n):
    """The stripped text pieces of an element, tables nested in it left out (the fixtures are shallow)."""
    parts = []
    if not isinstance(n.tag, str):
        return parts

    def walk(node):
        if not isinstance(node.tag, str) or (node is not n and tag_name(node) == "table"):
            return
        if node.text and node.text.strip():
            parts.append(node.text.strip())
        for child in node:
            walk(child)
            if child.tail and child.tail.strip():
                parts.append(child.tail.strip())

    walk(n)
    return parts


def cell_text(el):
    return " ".join(collect(el))


def unfold(table, cell_tags, first, rest):
    """The rows of `table`'s own span grid: `first(cell)` at a cell's first column, `rest(cell)` at the
    others it spans; each carried into the rows it spans."""
    rows, pending = [], {}
    for tr in table.iter():
        if tag_name(tr) != "tr" or owner_table(tr) is not table:
            continue
        cells = [c for c in tr if tag_name(c) in cell_tags]
        row, col, i = [], 0, 0
        while i < len(cells) or col in pending:
            if col in pending:
                left, value = pending[col]
                row.append(value)
                if left <= 1:
                    del pending[col]
                else:
                    pending[col] = (left - 1, value)
                col += 1
                continue
            cell = cells[i]
            i += 1
            values = (first(cell), rest(cell))
            cs, rs = span(cell, "colspan"), span(cell, "rowspan")
            for off in range(cs):
                row.append(values[off > 0])
                if rs > 1:
                    pending[col] = (rs - 1, values[off > 0])
                col += 1
        rows.append(row)
    return rows


def text_rows(table):
    """`_extract_rows` of _gridwell: cell texts, the empty text in spanned columns, blank rows left out."""
    rows = unfold(table, CELL_TAGS, cell_text, lambda cell: "")
    return [row for row in rows if any(t.strip() for t in row)]


def form_grid(table):
    """The form grid of _keyfiling: (key, cleaned text, is_value) of every cell at every position it covers,
    empty rows left out."""
    keys = {}

    def slot(cell):
        if cell not in keys:
            keys[cell] = (len(keys), " ".join(cell_text(cell).split()), tag_name(cell) in ("te", "tu"))
        return keys[cell]

    return [row for row in unfold(table, CELL_TAGS, slot, slot) if row]


# lxml refuses a str whose XML declaration names an encoding; these show where its pattern draws the line.
DECLARATIONS = [
    '<?xml version="1.0" encoding="utf-8"?>',
    "<?xml version='1.0' encoding='euc-kr' ?>",
    '<?xml version="1.0"\u3000encoding="utf-8"?>',
    '<?xml version="1.0" standalone="yes"\tencoding = "x"?>',
    '<?xml version="1.0"encoding="latin-1"?>',
    '<?xml encoding="latin-1"?>',
    '<?xml version="1.0"?>',
    "",
]


def lxml_refuses(text):
    try:
        parse(text)
    except ValueError:
        return True
    return False
