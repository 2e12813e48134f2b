"""Plain readings of the document-table rules on lxml's tree, used as oracles by the table tests of
_gridwell (text grids) and _keyfiling (form grids): tag names, cell texts, owner tables, spans and the
unfolding of spans into a grid. Also lxml's reading of a document argument."""
import re

from lxml import etree

MAX_SPAN = {"colspan": 40, "rowspan": 200}
# The span grids honour a span over the rows and columns the table has, however far it is written: a column
# span fills the table's width at most (`unfold`).
GRID_SPAN = {"colspan": float("inf"), "rowspan": float("inf")}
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


def span(cell, name, caps=MAX_SPAN):
    raw = cell.get(name.upper()) or cell.get(name) or "1"
    try:
        value = int(raw.strip())
    except ValueError:
        value = 1
    return max(1, min(value, caps[name]))


# Text runs: pieces (text nodes, stripped, blank ones dropped) join with nothing between them unless what
# lies between separates them: the tag of an element that is not inline, or white space that is not layout
# (exactly one line break and indentation, not just inside an inline element's tags). Then one blank.
# A comment, PI or entity reference separates too.
INLINE_TAGS = {"span", "a", "b", "i", "u", "font", "sub", "sup", "strike", "em", "strong", "small", "big", "tt",
               "code", "mark", "q", "abbr", "cite", "dfn", "kbd", "samp", "var"}
LAYOUT = re.compile(r"(?:\r\n|\n|\r)[ \t]*")
OPEN, CLOSE = "open", "close"


def inline(node):
    return isinstance(node.tag, str) and tag_name(node) in INLINE_TAGS


def runs(n, root=None, itertext=False):
    """The text of `n` as runs of joined pieces (joined by one blank they are the text): as `_cell_text` reads
    it (tables other than `root` left out, comments and entity references giving their tails), or, with
    `itertext`, as the table context reads a sibling (everything, an entity reference giving "&name;")."""
    root = n if root is None else root
    out, sep = [], False

    def space(ws, before, after):
        nonlocal sep
        if ws and not (LAYOUT.fullmatch(ws) and before != OPEN and after != CLOSE):
            sep = True

    def text(raw, before, after):
        nonlocal sep
        raw = raw or ""
        s = raw.strip()
        if not s:
            space(raw, before, after)
            return
        lead = raw[:len(raw) - len(raw.lstrip())]
        space(lead, before, None)
        if out and not sep:
            out[-1] += s
        else:
            out.append(s)
        sep = False
        space(raw[len(lead) + len(s):], None, after)

    def edge(node, which):
        return which if node is not None and inline(node) else None

    def walk(x):
        nonlocal sep
        top = x is n
        if not top:
            if not itertext and tag_name(x) == "table":
                sep = True
                return
            if not inline(x):
                sep = True
        kids = list(x)
        text(x.text, None if top else edge(x, OPEN), edge(kids[0], OPEN) if kids else None if top else edge(x, CLOSE))
        for i, c in enumerate(kids):
            if isinstance(c.tag, str):
                walk(c)
                if not inline(c):
                    sep = True
            else:  # a comment, PI or entity reference separates
                sep = True
                if itertext and isinstance(c, etree._Entity):
                    text(c.text, None, None)
                    sep = True
            nxt = kids[i + 1] if i + 1 < len(kids) else None
            text(c.tail, edge(c, CLOSE), edge(nxt, OPEN) if nxt is not None else None if top else edge(x, CLOSE))

    if isinstance(n.tag, str) and (itertext or n is root or tag_name(n) != "table"):
        walk(n)
    return out


def collect(n):
    """`_collect_text` of an element: the runs of its cell text, tables nested in it left out (the fixtures are
    shallow)."""
    return runs(n)


def cell_text(el):
    return " ".join(collect(el))


def sibling_text(el):
    """The table context's reading of a sibling: its itertext pieces joined as runs."""
    return " ".join(runs(el, itertext=True))


def unfold(table, cell_tags, first, rest, columns=None):
    """The rows of `table`'s own span grid: `first(cell)` at a cell's first column, `rest(cell)` at the
    others it spans; each carried into the rows it spans. A cell spans `columns(colspan)` columns; by default
    its column span, up to the table's width when it is over 40: the widest row of the grid in which every
    cell of over 40 columns spans one, and at least 40."""
    width = None

    def table_width(colspan):
        nonlocal width
        if colspan <= MAX_SPAN["colspan"]:
            return colspan
        if width is None:
            rows = unfold(table, cell_tags, str, str, lambda n: 1 if n > MAX_SPAN["colspan"] else n)
            width = max([MAX_SPAN["colspan"]] + [len(row) for row in rows])
        return min(colspan, width)

    columns = columns or table_width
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
            cs, rs = columns(span(cell, "colspan", GRID_SPAN)), span(cell, "rowspan", GRID_SPAN)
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
