"""Correction filings ([기재정정] 주요사항보고서, 전환사채권발행결정) in DART's markup, made to order: the
notice with its table of changes (정정사항), then the form's copies under their headings. The form is
tests/fixtures/keyfiling/cb_form.xml's."""
from pathlib import Path

FIX = Path(__file__).resolve().parents[1] / "fixtures" / "keyfiling"
CB = (FIX / "cb_form.xml").read_text(encoding="utf-8")
HEAD = CB[:CB.index("<BODY>")].replace("주요사항보고서(전환사채권발행결정)", "[기재정정]주요사항보고서(전환사채권발행결정)")
# The form as cb_form.xml holds it: the form table, the outstanding bonds, the holders, the body text.
FORM = CB[CB.index('<TABLE BORDER="1">'):CB.index("</SECTION-1>")]
HOLDERS = FORM[FORM.index("<P>【특정인에 대한"):FORM.index("<P>기타 투자판단에")]

TOTAL, PRICE, DATE = "2. 사채의 권면(전자등록)총액 (원)", ("8. 전환에 관한 사항", "전환가액 (원/주)"), "10. 납입일"
# The rows of the table of changes of the corrected copy below.
ROWS = (((TOTAL,), "30,000,000,000", "20,000,000,000"), (PRICE, "12,345", "11,000"),
        ((DATE,), "2023년 06월 30일", "2023년 07월 14일"))


def P(text):
    return f"<P>{text}</P>"


def copy(total="30,000,000,000", price="12,345", date="2023년 06월 30일", holders=None):
    """One copy of the form with these values; `holders`: its (name, amount) pairs, an empty
    sequence for no table of holders; `date` None: no 납입일 row (an excerpt)."""
    text = (FORM.replace('<TE COLSPAN="3">30,000,000,000</TE>', f'<TE COLSPAN="3">{total}</TE>')
            .replace('<TE COLSPAN="3">12,345</TE>', f'<TE COLSPAN="3">{price}</TE>'))
    text = (text.replace('<TE COLSPAN="3">2023년 06월 30일</TE>', f'<TE COLSPAN="3">{date}</TE>') if date is not None
            else text.replace('<TR><TD COLSPAN="3">10. 납입일</TD><TE COLSPAN="3">2023년 06월 30일</TE></TR>', ""))
    if holders is not None:
        rows = "".join(f"<TR><TE>{name}</TE><TE>-</TE><TE>{amount}</TE></TR>" for name, amount in holders)
        table = (f"<P>【특정인에 대한 대상자별 사채발행내역】</P><TABLE BORDER='1'><TR><TH>대상자명</TH>"
                 f"<TH>회사 또는 최대주주와의 관계</TH><TH>발행권면(전자등록)총액(원)</TH></TR>{rows}</TABLE>")
        text = text.replace(HOLDERS, table if holders else "")
    return text


WITHDRAWN, CORRECTED = copy(), copy("20,000,000,000", "11,000", "2023년 07월 14일")


def changes(*rows, header=("정정항목", "정정사유", "정 정 전", "정 정 후"), cell="TD"):
    """A table of changes: (item labels, before, after) per row, its columns in the order of
    `header`: the item first, the reason where a header names 사유, a remark (기재정정) under 비고,
    before, then after."""
    sides = [h for h in header[1:] if "사유" not in h and h.replace(" ", "") != "비고"]

    def cells(labels, before, after):
        out = [f"<TD>{x}</TD>" for x in labels] if len(labels) == 2 else [f"<TD COLSPAN='2'>{labels[0]}</TD>"]
        for h in header[1:]:
            text = ("변경" if "사유" in h else "기재정정" if h.replace(" ", "") == "비고" else before if h == sides[0]
                    else after)
            out.append(f"<{cell}>{text}</{cell}>")
        return "".join(out)
    head = "".join(f"<TH COLSPAN='2'>{h}</TH>" if i == 0 else f"<TH>{h}</TH>" for i, h in enumerate(header))
    body = "".join(f"<TR>{cells(*row)}</TR>" for row in rows)
    return f"<TABLE BORDER='1'><TR>{head}</TR>{body}</TABLE>"


def notice(*rows, caption=P("3. 정정사항"), **kw):
    """The notice's part after its first line: the caption, then the table of changes."""
    return caption + changes(*rows, **kw)


NOTICE_FIRST = P("1. 정정대상 공시서류 : 주요사항보고서(전환사채권발행결정)")


def filing(notice_part, before=P("【정정 전】"), withdrawn=WITHDRAWN, after=P("【정정 후】"), corrected=CORRECTED,
           notice_as="element", front="", first=NOTICE_FIRST):
    """The filing's text: the notice, then the copies under their headings; an empty `withdrawn`
    leaves the corrected form alone (without headings). `notice_as`: "element" (a CORRECTION element
    holds the notice), "paragraphs" (no such element: the notice's paragraphs and table stand before
    the form) or "element closed" (the element holds the notice's first line only). `front`: what
    stands before the notice's first line (`first`)."""
    copies = f"{before if withdrawn else ''}{withdrawn}{after if withdrawn else ''}{corrected}"
    if notice_as == "element":
        body = f"<CORRECTION>{front}{first}{notice_part}</CORRECTION><SECTION-1>{copies}</SECTION-1>"
    elif notice_as == "paragraphs":
        body = f"<SECTION-1><TITLE>정 정 신 고 (보고)</TITLE>{front}{first}{notice_part}{copies}</SECTION-1>"
    else:
        body = f"<CORRECTION>{front}{first}</CORRECTION><SECTION-1>{notice_part}{copies}</SECTION-1>"
    return HEAD + f"<BODY>{body}</BODY></DOCUMENT>"


def plain(text):
    """A filing written without value cells: every TE and TU a TD."""
    for tag in ("TE", "TU"):
        text = text.replace(f"<{tag}", "<TD").replace(f"</{tag}>", "</TD>")
    return text


def fund_rows(n):
    """`n` rows naming 자금조달 목적 items that the form lacks (운영자금1 (원), ...)."""
    return [(("4. 자금조달의 목적", f"운영자금{i} (원)"), "-", f"{i},000") for i in range(1, n + 1)]
