"""lxml's reading of the exchange's listed-company page: html.fromstring() and the page's rules walked in
Python (XPath "//table//tr", ".//th", ".//td", text_content()), the reference that parse_corp_list is held to
by the market tests and timed against by bench/market.py."""
import lxml.html


def lxml_reading(text, market_name):
    """The rules of the listed-company page, read with lxml."""
    rows = lxml.html.fromstring(text).xpath("//table//tr")
    if not rows:
        return {}
    header = [th.text_content().strip() for th in rows[0].xpath(".//th")]

    def idx(name, default):
        return header.index(name) if name in header else default

    code_idx, sector_idx, product_idx = idx("종목코드", 2), idx("업종", 3), idx("주요제품", 4)
    out = {}
    for tr in rows[1:]:
        cells = tr.xpath(".//td")
        if len(cells) <= code_idx:
            continue
        code = cells[code_idx].text_content().strip()
        if not code:
            continue
        code = code.zfill(6)
        if not code.isdigit():
            continue
        sector = cells[sector_idx].text_content().strip() if len(cells) > sector_idx else ""
        product = cells[product_idx].text_content().strip() if len(cells) > product_idx else ""
        out[code] = {"market": market_name, "sector": sector, "product": product}
    return out
