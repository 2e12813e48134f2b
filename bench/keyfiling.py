"""parse_form on a large and a typical material-matters form, against a plain
libxml2 parse (lxml, recovering, huge trees) of the same bytes; then the
reading side on the large form: every entry's key (labels normalised), a
summary (keys, lookups, units) and the header analysis of every table; then a
correction filing whose table of changes holds 2,000, 4,000 and 8,000 rows
(each naming a 자금조달 목적 item the form lacks, its new value plain or as
금 k,000원), and one with a row whose item runs a million characters, and one whose notice stands as paragraphs
before the form: parse_form and summarize, which take time linear in the rows,
and the length of the summary's text; last, a filing whose row of changes lists
100, 1,000 or 4,000 holders in one cell (and 40 names of 2,000 characters that
nearly stand in a cell of 300,000), where the names are sought within a bound.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/keyfiling.py
"""
import pathlib
import statistics
import time

from lxml import etree

from velquin import _keyfiling as k


def form_table(i, rows):
    out = [f"<TABLE BORDER='1'><TBODY>"]
    out.append(f"<TR><TD ROWSPAN='{rows}'>{i}. 항목 묶음 {i}</TD><TD COLSPAN='2'>세부 항목 0 (원)</TD>"
               f"<TE COLSPAN='3'>{i * 1000:,}</TE></TR>")
    for r in range(1, rows):
        out.append(f"<TR><TD COLSPAN='2'>세부 항목 {r} (원)</TD><TE COLSPAN='3'>{r * 12345:,}</TE></TR>")
    out.append("<TR><TD>비고</TD><TD>설명 칸</TD><TE>가나다라 마바사 아자차카 타파하</TE><TD>단위</TD><TU>원</TU></TR>")
    out.append("</TBODY></TABLE>")
    return "".join(out)


def document(n_tables, rows, layout):
    body = "".join(f"<P>표 {i} 앞의 설명 문단입니다. 기타 투자판단에 참고할 사항.</P>{form_table(i, rows)}"
                   for i in range(n_tables))
    if layout:
        body = f"<TABLE><TR><TD>{body}</TD></TR></TABLE>"
    xml = ('<?xml version="1.0" encoding="utf-8"?><DOCUMENT><DOCUMENT-NAME>주요사항보고서(전환사채권발행결정)'
           '</DOCUMENT-NAME><COMPANY-NAME AREGCIK="00126380">벨퀸</COMPANY-NAME><BODY>' + body + "</BODY></DOCUMENT>")
    return xml.encode()


def best(fn, data, repeat):
    """Best and median time of one call; the result is released outside the timing."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(data)
        times.append(time.perf_counter() - t0)
        del result
    return min(times), statistics.median(times)


def lxml_parse(data):
    return etree.fromstring(data, etree.XMLParser(recover=True, huge_tree=True))


def run(label, data, repeat):
    form = k.parse_form(data)
    t_k, m_k = best(k.parse_form, data, repeat)
    t_x, m_x = best(lxml_parse, data, repeat)
    print(f"{label}: {len(data) / 1e6:.2f} MB, {len(form.tables)} tables, {len(form.entries)} entries")
    print(f"  parse_form   best {t_k * 1e3:8.2f} ms  median {m_k * 1e3:8.2f} ms")
    print(f"  libxml2      best {t_x * 1e3:8.2f} ms  median {m_x * 1e3:8.2f} ms")
    print(f"  ratio (best) {t_k / t_x:.2f}   (goal <= 3)")


def run_reading(data, repeat):
    form = k.parse_form(data)
    entries, tables = form.entries, form.tables
    t_key, m_key = best(lambda es: [e.key for e in es], entries, repeat)
    t_sum, m_sum = best(k.summarize, form, repeat)
    t_hdr, m_hdr = best(lambda ts: [k._header_columns(t) for t in ts], tables, repeat)
    t_unit, m_unit = best(lambda es: [k._with_unit(e) for e in es], entries, repeat)
    print(f"reading the large form ({len(entries)} entries, {len(tables)} tables)")
    print(f"  Entry.key     best {t_key * 1e3:8.2f} ms  median {m_key * 1e3:8.2f} ms")
    print(f"  summarize     best {t_sum * 1e3:8.2f} ms  median {m_sum * 1e3:8.2f} ms")
    print(f"  headers       best {t_hdr * 1e3:8.2f} ms  median {m_hdr * 1e3:8.2f} ms")
    print(f"  _with_unit    best {t_unit * 1e3:8.2f} ms  median {m_unit * 1e3:8.2f} ms")


CB_FORM = pathlib.Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "keyfiling" / "cb_form.xml"


def correction_filing(n, new="{i},000", label=0, paragraphs=False):
    """[기재정정] 전환사채권발행결정: the notice with a table of changes of `n` rows (4. 자금조달의 목적 |
    운영자금k (원) | 변경 | - | k,000, the new value spelled as `new` says), and with `label` a row whose
    item is 전환가액 (원/주) followed by so many characters; then the form under 【정정 전】 and again
    under 【정정 후】. `paragraphs`: the notice stands before the form without a CORRECTION element."""
    cb = CB_FORM.read_text(encoding="utf-8")
    form = cb[cb.index('<TABLE BORDER="1">'):cb.index("</SECTION-1>")]
    rows = "".join(f"<TR><TD>4. 자금조달의 목적</TD><TD>운영자금{i} (원)</TD><TD>변경</TD><TD>-</TD>"
                   f"<TD>{new.format(i=i)}</TD></TR>" for i in range(1, n + 1))
    if label:
        rows += (f"<TR><TD>8. 전환에 관한 사항</TD><TD>전환가액 (원/주) {'가' * label}</TD><TD>변경</TD>"
                 "<TD>12,345</TD><TD>11,000</TD></TR>")
    notice = ("<P>1. 정정대상 공시서류 : 주요사항보고서(전환사채권발행결정)</P><P>3. 정정사항</P><TABLE>"
              "<TR><TH COLSPAN='2'>정정항목</TH><TH>정정사유</TH><TH>정 정 전</TH><TH>정 정 후</TH></TR>"
              + rows + "</TABLE>")
    if not paragraphs:
        notice = f"<CORRECTION>{notice}</CORRECTION>"
    body = f"<BODY>{notice}<SECTION-1><P>【정정 전】</P>{form}<P>【정정 후】</P>{form}</SECTION-1></BODY></DOCUMENT>"
    return (cb[:cb.index("<BODY>")].replace("주요사항보고서(", "[기재정정]주요사항보고서(") + body).encode()


def holders_filing(n, hostile=False):
    """The same filing with `n` holders in the form, under 【정정 후】 only, and a row of changes naming
    them all in one cell, each with its amount, one a line. `hostile`: names of 2,000 characters that
    differ in their last, in a cell of one character repeated 300,000 times."""
    cb = CB_FORM.read_text(encoding="utf-8")
    form = cb[cb.index('<TABLE BORDER="1">'):cb.index("</SECTION-1>")]
    head, tail = form.index("<P>【특정인에 대한"), form.index("<P>기타 투자판단에")
    names = [("가" * 2000 if hostile else "가온 신기술투자조합 ") + f"제{i}호" for i in range(1, n + 1)]
    table = ("<P>【특정인에 대한 대상자별 사채발행내역】</P><TABLE BORDER='1'><TR><TH>대상자명</TH>"
             "<TH>회사 또는 최대주주와의 관계</TH><TH>발행권면(전자등록)총액(원)</TH></TR>"
             + "".join(f"<TR><TE>{x}</TE><TE>-</TE><TE>1,000,000</TE></TR>" for x in names) + "</TABLE>")
    form = form[:head] + table + form[tail:]
    cell = "가" * 300_000 if hostile else "<BR/>".join(f"{x} 1,000,000원" for x in names)
    notice = ("<CORRECTION><P>1. 정정대상 공시서류 : 주요사항보고서(전환사채권발행결정)</P><P>3. 정정사항</P><TABLE>"
              "<TR><TH>정정항목</TH><TH>정정사유</TH><TH>정 정 전</TH><TH>정 정 후</TH></TR>"
              f"<TR><TD>특정인에 대한 대상자별 사채발행내역</TD><TD>변경</TD><TD>-</TD><TD>{cell}</TD></TR>"
              "</TABLE></CORRECTION>")
    body = f"<BODY>{notice}<SECTION-1>{form}</SECTION-1></BODY></DOCUMENT>"
    return (cb[:cb.index("<BODY>")].replace("주요사항보고서(", "[기재정정]주요사항보고서(") + body).encode()


def run_correction(repeat):
    print("correction filing, rows of its table of changes")
    for new, label, sizes, paragraphs in (("{i},000", 0, (2000, 4000, 8000), False),
                                          ("금 {i},000원", 0, (2000, 4000, 8000), False),
                                          ("{i},000", 1_000_000, (2000,), False),
                                          ("{i},000", 0, (2000, 4000, 8000), True)):
        print(f"  new values spelled {new!r}" + (f", a row whose item runs {label:,} characters" if label else "")
              + (", the notice as paragraphs" if paragraphs else ""))
        for n in sizes:
            data = correction_filing(n, new, label, paragraphs)
            form = k.parse_form(data)
            t_p, _ = best(k.parse_form, data, repeat)
            t_s, m_s = best(k.summarize, form, repeat)
            s = k.summarize(form)
            text = sum(len(f"| {r.name} | {r.value} | {r.source} |") + 1 for r in s.rows) + len(s.correction)
            print(f"  {n:5d} rows, {len(data) / 1e6:.2f} MB: parse_form {t_p * 1e3:8.2f} ms, summarize best "
                  f"{t_s * 1e3:8.2f} ms median {m_s * 1e3:8.2f} ms, summary text {text:,} characters")


if __name__ == "__main__":
    rows = 60
    big = document(300, rows, layout=True)
    while len(big) < 2_000_000:
        rows += 4
        big = document(300, rows, layout=True)
    run("large form, 300 tables in one layout table", big, 20)
    run_reading(big, 10)
    typical = document(2, 50, layout=False)
    typical = document(2, int(50 * 100_000 / len(typical)), layout=False)
    run("typical form", typical, 100)
    run_correction(5)
    print("correction filing, holders listed in one cell of its table of changes")
    for n, hostile in ((100, False), (1000, False), (4000, False), (40, True)):
        data = holders_filing(n, hostile)
        form = k.parse_form(data)
        t_p, _ = best(k.parse_form, data, 5)
        t_s, m_s = best(k.summarize, form, 5)
        print(f"  {n:5d} holders{' (names of 2,000 characters, nearly in the cell)' if hostile else ''}, "
              f"{len(data) / 1e6:.2f} MB: parse_form {t_p * 1e3:8.2f} ms, summarize best "
              f"{t_s * 1e3:8.2f} ms median {m_s * 1e3:8.2f} ms, claimed {k.summarize(form).read_as_corrected}")
