"""Time per input byte of parse_change_details on hostile ownership reports against a real report.

The reference is the main member of Samsung Electronics' FY2018 annual report (4 MB, from the real DART
replies beside the repository, ../shared/realdocs): a real body of some 900 tables, read by the same parse and
walk (it holds no change-reason group). Each hostile shape below is built to about the same size and timed in
the same run; the figure that matters is its time per byte as a multiple of the real report's (goal: at most
10 for every shape). The shapes cover the reader's own walk (rows and groups nested, unclosed, deep, wide)
and the parse under it (deep elements, a tag of very many attributes, many namespaces in scope: libxml2's
cost of the last two grows with their square, and the member reading before the parse bounds them), the
last two again in other encodings (ISO-8859-1, UTF-16, UCS-4, EBCDIC, UTF-7: decoded to UTF-8 before that
reading).
Without the real replies the shapes are timed alone, against the first of them that
reads as a real report does (many closed rows).
Last, the time of summarize on the lines of a real-sized report (7 lines) and of the 'rows' shape (every
line of it), per call.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/holdermotive.py [--mb 4.9] [--repeat 3] [--only SHAPE]
"""
import argparse
import pathlib
import sys
import time
import zipfile

from velquin import _holdermotive as H

REAL_NAME = "shared/realdocs/document-zips/samsung-electronics_annual-report_FY2018_rcept20190401004781.zip"
# The real replies lie beside the repository: next to its checkout, or next to the directory of its worktrees.
REAL = next((p / REAL_NAME for p in pathlib.Path(__file__).resolve().parents[1:4] if (p / REAL_NAME).is_file()),
            pathlib.Path(__file__).resolve().parents[2] / REAL_NAME)

GROUP = b"<TABLE-GROUP ACLASS='RPT_RSN'>"
REASON = "<TD AUNIT='RPT_RSN' AUNITVALUE='01'>장내매수(+)</TD>".encode()
MERGED = b"<TD ROWSPAN='1000000000' "  # a cell merged over every row below it
ROW = ("<TR><TD AUNIT='RPT_RSN' AUNITVALUE='01'>장내매수(+)</TD><TD AUNIT='MDF_DM' AUNITVALUE='20240305'>"
       "2024년 03월 05일</TD><TD AUNIT='STR_KND'>보통주</TD><TD AUNIT='MDF_STK_CNT'>1,000</TD>"
       "<TD AUNIT='ACI_AMT2'>12,500</TD><TD AUNIT='RMK'>-</TD></TR>").encode()

# A total row below merged cells: its label, the first cell, says so.
TOTAL_ROW = "<TR><TD>※ 합계 (보통주) 주1)</TD><TD AUNIT='MDF_STK_CNT'>3,000</TD></TR>".encode()
# Labels as long as a label is read (a thousand code points): a total of many notes, many words before a word that
# is no total's, and letters written one by one before a lone 계 (read by its figures: its count, the change of the
# row above, makes it a total).
LONG_LABEL_ROWS = ("<TR><TD>합계" + "(A)" * 330 + "</TD><TD AUNIT='MDF_STK_CNT'>1</TD></TR>"
                   "<TR><TD>" + "보통 " * 330 + "합계약정</TD><TD AUNIT='MDF_STK_CNT'>1</TD></TR>"
                   "<TR><TD>" + "가 " * 999 + "계</TD><TD AUNIT='MDF_STK_CNT'>1</TD></TR>").encode()

# Labels that a lone 계 ends after a word of one letter, read by their figures: a reason that adds nothing up (a
# change line), then a total of the changes above it (its own date and class, their sum as its change).
SPACED_LABEL_ROWS = (ROW + ROW.replace("장내매수(+)".encode(), "승 계".encode()).replace(b">1,000<", b">2,000<")
                     + ROW.replace("장내매수(+)".encode(), "매 수 계".encode()).replace(b">1,000<", b">3,000<"))


def held_rows(size, classes=False):
    """Rows with the holdings before and after each change, about `size` bytes: a purchase, a spaced reason ending in
    계 that continues its holding by as much as the purchase (a change, told by the holdings), and a spaced total
    without holdings (a total, told by its sum); with `classes`, every pair of rows in a class of its own."""
    def row(reason, kind, before, count, after, date="2024-03-05"):
        return ("<TR><TD AUNIT='RPT_RSN'>" + reason + "</TD><TD AUNIT='MDF_DM'>" + date + "</TD><TD AUNIT='STR_KND'>"
                + kind + "</TD><TD ACODE='BFR_STK_CNT'>" + before + "</TD><TD ACODE='MDF_STK_CNT'>" + count
                + "</TD><TD ACODE='AFR_STK_CNT'>" + after + "</TD><TD ACODE='ACI_AMT2'>-</TD></TR>")
    head, tail = b"<D>" + GROUP + b"<TABLE>", b"</TABLE></TABLE-GROUP></D>"
    parts, n, held, i = [head], len(head) + len(tail), 10_000, 0
    while n < size:
        kind = f"보통주{i}" if classes else "보통주"
        unit = (row("장내매수(+)", kind, f"{held:,}", "1,000", f"{held + 1_000:,}")
                + row("승 계", kind, f"{held + 1_000:,}", "1,000", f"{held + 2_000:,}")
                + row("매 수 계", kind, "", "2,000", "", "-")).encode()
        parts.append(unit)
        n += len(unit)
        held, i = held + 2_000, i + 1
    return b"".join(parts + [tail])


# A table of a purchase and a spaced reason on a date of its own, both without holdings, whose total row below them
# writes its figure under the total code: the reason is told a change by the table's codes, which its rows not read
# yet are looked at for.
CODED_BELOW_ROWS = (ROW + ROW.replace("장내매수(+)".encode(), "승 계".encode()).replace(b"20240305", b"20240307")
                    + "<TR><TD AUNIT='RPT_RSN'>합 계</TD><TD AUNIT='MDF_STK_SUM'>2,000</TD></TR>".encode())

# A sale, a spaced reason on a date of its own equal to it (both without holdings), and the table's total below them
# that counts the reason among its lines: each reason is told a change by that total, the table's rows below it read
# once for the table.
SALE_ROW = ROW.replace("장내매수(+)".encode(), "장내매도(-)".encode()).replace(b">1,000<", b">-1,000<")
COUNTED_BELOW_ROWS = (SALE_ROW + SALE_ROW.replace("장내매도(-)".encode(), "인 계".encode()).replace(b"20240305", b"20240307")
                      + "<TR><TD AUNIT='RPT_RSN'>합 계</TD><TD AUNIT='MDF_STK_CNT'>-2,000</TD></TR>".encode())


def repeat_to(size, head, unit, tail=b""):
    """head + unit * n + tail, n such that the whole is about `size` bytes."""
    n = max(1, (size - len(head) - len(tail)) // len(unit))
    return head + unit * n + tail


def nested_pair(size, opening, closing, head=b"<D>", tail=b"</D>"):
    """head + opening * n + closing * n + tail, about `size` bytes."""
    n = max(1, (size - len(head) - len(tail)) // (len(opening) + len(closing)))
    return head + opening * n + closing * n + tail


def namespaces(size):
    decl = b"<E " + b" ".join(b"xmlns:a%d='u%d'" % (i, i) for i in range(200)) + b">"
    return repeat_to(size, b"<D>" + GROUP + decl * 1_000, b"<x/>")


def many_attributes(size):
    head, tail = b"<D>" + GROUP + b"<TR><TD AUNIT='RPT_RSN'", b">r</TD></TR></D>"
    n = (size - len(head) - len(tail)) // len(b" a00000000='1'")
    return head + b"".join(b" a%08d='1'" % i for i in range(n)) + tail


def encoded(build, codec, declared, width=1, mark=""):
    """The shape built to `size` / `width` characters, declared in and encoded as `codec` (about `size` bytes)."""
    return lambda size: (mark + f"<?xml version='1.0' encoding='{declared}'?>"
                         + build(size // width).decode()).encode(codec)


# name -> (what it is, builder of about `size` bytes)
SHAPES = {
    "rows": ("closed rows of six cells in one group, as a real report writes them",
             lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE><TBODY>", ROW, b"</TBODY></TABLE></TABLE-GROUP></D>")),
    "nested-groups": ("unclosed group, table, row and reason cell, nested (the reported shape)",
                      lambda s: repeat_to(s, b"<D>", GROUP + b"<TABLE><TR><TD AUNIT='RPT_RSN'>", b"x")),
    "nested-groups-text": ("as nested-groups with a reason at every level",
                           lambda s: repeat_to(s, b"<D>", GROUP + b"<TABLE><TR><TD AUNIT='RPT_RSN'>r", b"x")),
    "rows-in-reason-cells": ("one group, rows nested in reason cells, closed",
                             lambda s: nested_pair(s, b"<TR><TD AUNIT='RPT_RSN'>r", b"</TD></TR>", b"<D>" + GROUP)),
    "rows-in-remark-cells": ("one group, each row's reason read, rows nested in its remark cell",
                             lambda s: repeat_to(s, b"<D>" + GROUP,
                                                 b"<TR><TD AUNIT='RPT_RSN'>r</TD><TD AUNIT='RMK'>m")),
    "rows-in-all-cells": ("one group, rows nested in every field cell but the reason",
                          lambda s: repeat_to(s, b"<D>" + GROUP,
                                              b"<TR><TD AUNIT='RPT_RSN'>r</TD><TD AUNIT='MDF_DM'>d<TR>"
                                              b"<TD AUNIT='RPT_RSN'>r</TD><TD AUNIT='RMK'>m")),
    "merged-reason": ("one reason cell merged over the rows of its table, rows of the other cells below",
                      lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE><TR>" + REASON.replace(b"<TD ", MERGED)
                                          + b"</TR>", ROW.replace(REASON, b""), b"</TABLE></TABLE-GROUP></D>")),
    "merged-cells": ("rows whose six field cells are each merged over the rows of the table",
                     lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE>", ROW.replace(b"<TD ", MERGED),
                                         b"</TABLE></TABLE-GROUP></D>")),
    "total-rows": ("a reason merged over its table, change rows and rows labelled as totals (marks, notes, numbers)",
                   lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE><TR>" + REASON.replace(b"<TD ", MERGED) + b"</TR>",
                                       ROW.replace(REASON, b"") + TOTAL_ROW, b"</TABLE></TABLE-GROUP></D>")),
    "long-labels": ("a reason merged over its table, rows labelled with a thousand code points (notes, words, letters)",
                    lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE><TR>" + REASON.replace(b"<TD ", MERGED) + b"</TR>",
                                        LONG_LABEL_ROWS, b"</TABLE></TABLE-GROUP></D>")),
    "spaced-labels": ("rows of their own reasons, spaced labels ending in 계 read by their figures (totals, changes)",
                      lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE>", SPACED_LABEL_ROWS, b"</TABLE></TABLE-GROUP></D>")),
    "held-rows": ("rows with their holdings: purchases, spaced reasons continuing them, spaced totals",
                  held_rows),
    "held-rows-of-classes": ("as held-rows, each purchase and reason in a class of shares of its own",
                             lambda s: held_rows(s, classes=True)),
    "tables-coded-below": ("tables of a purchase, a spaced reason on a date of its own, a total under the total code",
                           lambda s: repeat_to(s, b"<D>" + GROUP, b"<TABLE>" + CODED_BELOW_ROWS + b"</TABLE>",
                                               b"</TABLE-GROUP></D>")),
    "nested-coded-tables": ("as tables-coded-below, each table nested in the last row of the one before",
                            lambda s: (lambda n: b"<D>" + GROUP + (b"<TABLE>" + CODED_BELOW_ROWS + b"<TR><TD>") * n
                                       + b"</TD></TR></TABLE>" * n + b"</TABLE-GROUP></D>")(
                                           max(1, s // (len(CODED_BELOW_ROWS) + 35)))),
    "reasons-counted-below": ("one table of sales, spaced reasons equal to them, and totals below counting both",
                              lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE>", COUNTED_BELOW_ROWS,
                                                  b"</TABLE></TABLE-GROUP></D>")),
    "nested-counted-tables": ("tables of a sale, a spaced reason equal to it and a total counting both, each nested in "
                              "the last row of the one before",
                              lambda s: (lambda n: b"<D>" + GROUP + (b"<TABLE>" + COUNTED_BELOW_ROWS + b"<TR><TD>") * n
                                         + b"</TD></TR></TABLE>" * n + b"</TABLE-GROUP></D>")(
                                             max(1, s // (len(COUNTED_BELOW_ROWS) + 35)))),
    "nested-mark-labels": ("rows nested in their first cell of footnote marks, below a merged reason",
                           lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE><TR>" + REASON.replace(b"<TD ", MERGED)
                                               + b"</TR>", b"<TR><TD>*", b"x")),
    "nested-labels-after-a-line": ("a change line, then rows without a reason nested in their first cell",
                                   lambda s: repeat_to(s, b"<D>" + GROUP + b"<TABLE>" + ROW, b"<TR><TD>*", b"x")),
    "unclosed-groups": ("unclosed groups, then closed rows",
                        lambda s: GROUP * (s // 2 // len(GROUP)) + repeat_to(s // 2, b"<D>", ROW, b"</D>")),
    "closed-nested-groups": ("groups of one row each, nested and closed",
                             lambda s: nested_pair(s, GROUP + ROW, b"</TABLE-GROUP>")),
    "deep-cell": ("one reason cell holding deeply nested cells",
                  lambda s: repeat_to(s, b"<D>" + GROUP + b"<TR><TD AUNIT='RPT_RSN'>", b"<TD>", b"x")),
    "deep-elements": ("deep nesting of plain elements, no group",
                      lambda s: repeat_to(s, b"<D>", b"<E>", b"x")),
    "many-reason-cells": ("one row of reason cells (only the first is read)",
                          lambda s: repeat_to(s, b"<D>" + GROUP + b"<TR>", b"<TD AUNIT='RPT_RSN'>r</TD>",
                                              b"</TR></D>")),
    "tiny-rows": ("rows of one short reason cell, a line each",
                  lambda s: repeat_to(s, b"<D>" + GROUP, b"<TR><TD AUNIT='RPT_RSN'>r</TD></TR>", b"</D>")),
    "tiny-unclosed-rows": ("unclosed rows of one reason cell",
                           lambda s: repeat_to(s, b"<D>" + GROUP, b"<TR><TD AUNIT='RPT_RSN'>r", b"</D>")),
    "wide-rows": ("rows of many cells of other codes",
                  lambda s: repeat_to(s, b"<D>" + GROUP, b"<TR><TD AUNIT='RPT_RSN'>r</TD>"
                                      + b"<TD AUNIT='X'>1</TD>" * 200 + b"</TR>", b"</D>")),
    "entity-cells": ("reason cells of entity references",
                     lambda s: repeat_to(s, b"<D>" + GROUP, b"<TR><TD AUNIT='RPT_RSN'>" + b"&a;" * 30 + b"</TD></TR>",
                                         b"</D>")),
    "tiny-elements-in-cells": ("reason cells of many empty elements",
                               lambda s: repeat_to(s, b"<D>" + GROUP, b"<TR><TD AUNIT='RPT_RSN'>" + b"<b/>" * 40
                                                   + b"</TD></TR>", b"</D>")),
    "many-attributes": ("one reason cell of very many attributes",
                        many_attributes),
    "namespaces-in-scope": ("elements nested 1,000 deep, each declaring 200 namespaces, then many elements",
                            namespaces),
    # The last two in encodings whose markup is not the bytes the member reading reads: decoded to UTF-8 first.
    "many-attributes-latin-1": ("many-attributes declared ISO-8859-1",
                                encoded(many_attributes, "latin-1", "ISO-8859-1")),
    "many-attributes-utf-16": ("many-attributes in UTF-16 with a byte-order mark",
                               encoded(many_attributes, "utf-16-le", "UTF-16", 2, "\ufeff")),
    "many-attributes-ucs-4": ("many-attributes in UCS-4 (big-endian, found from the first bytes)",
                              encoded(many_attributes, "utf-32-be", "UCS-4", 4)),
    "many-attributes-ebcdic": ("many-attributes in EBCDIC (IBM037)", encoded(many_attributes, "cp037", "IBM037")),
    "many-attributes-utf-7": ("many-attributes in UTF-7", encoded(many_attributes, "utf-7", "UTF-7")),
    "namespaces-latin-1": ("namespaces-in-scope declared ISO-8859-1", encoded(namespaces, "latin-1", "ISO-8859-1")),
    "namespaces-utf-16": ("namespaces-in-scope in UTF-16 (little-endian, found from '<?')",
                          encoded(namespaces, "utf-16-le", "UTF-16")),
    "namespaces-ebcdic": ("namespaces-in-scope in EBCDIC (IBM500)", encoded(namespaces, "cp500", "IBM500")),
}


def per_byte(data, repeat):
    """(best seconds per byte, result) of parse_change_details on `data`."""
    best, got = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        got = H.parse_change_details(data)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best / len(data), got


def summary_time(parsed, calls):
    """Best seconds per call of summarize(parsed), over five runs of `calls` calls."""
    best = None
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(calls):
            H.summarize(parsed)
        dt = (time.perf_counter() - t) / calls
        best = dt if best is None else min(best, dt)
    return best


def real_member():
    if not REAL.is_file():
        return None
    with zipfile.ZipFile(REAL) as z:
        main = [n for n in z.namelist() if n.lower().endswith(".xml") and "_" not in n.rsplit("/", 1)[-1]]
        return z.read(main[0]) if main else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=4.9, help="size of each hostile input, MB")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", action="append", choices=sorted(SHAPES))
    args = ap.parse_args()
    size = int(args.mb * 1_000_000)

    real = real_member()
    if real is None:
        print(f"(no real report at {REAL}: the shapes are set against 'rows' instead)")
        ref_name, ref_data = "rows", SHAPES["rows"][1](size)
    else:
        ref_name, ref_data = "Samsung FY2018 main member", real
    ref, _ = per_byte(ref_data, args.repeat)
    print(f"{'reference: ' + ref_name:<34} {len(ref_data) / 1e6:6.2f} MB  {ref * 1e9:8.1f} ns/B")
    print(f"{'shape':<24} {'MB':>6} {'ms':>9} {'ns/B':>9} {'ratio':>7}  status, lines")
    worst = (0.0, None)
    for name, (what, build) in SHAPES.items():
        if args.only and name not in args.only:
            continue
        data = build(size)
        t, got = per_byte(data, args.repeat)
        ratio = t / ref
        worst = max(worst, (ratio, name))
        print(f"{name:<24} {len(data) / 1e6:6.2f} {t * len(data) * 1e3:9.1f} {t * 1e9:9.1f} {ratio:7.2f}  "
              f"{got['status']}, {len(got['lines'])}")
    print(f"worst ratio {worst[0]:.2f} ({worst[1]}); goal <= 10")
    report = H.parse_change_details(b"<D>" + GROUP + ROW * 7 + b"</TABLE-GROUP></D>")
    rows = H.parse_change_details(SHAPES["rows"][1](size))
    for name, parsed, calls in (("summarize, report", report, 20_000), ("summarize, rows", rows, 5)):
        t = summary_time(parsed, calls)
        print(f"{name:<24} {len(parsed['lines']):>6} lines {t * 1e6:12.1f} us/call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
