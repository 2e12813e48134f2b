"""Speed of parse_corp_list on generated listed-company pages, against lxml.

For each market a page of 2,700 rows in the exchange's layout (ten columns, the code cell styled as the
service styles it) is generated and decoded as the loader decodes it; the median time of parse_corp_list
is printed beside the median time of lxml's html.fromstring() followed by the same XPath walk in Python
(the reading the market tests hold it to, tests/support/listing_oracle.py), with their ratio (goal: at
least 3x). A 50 MB page is read once as well, its time printed. It runs in the test environment, which
has lxml:

    PYTHONPATH=build/dev-<name>/pkg .venv-test/bin/python bench/market.py [--rows 2700] [--repeat 15]
"""
import argparse
import os
import random
import statistics
import sys
import time

# The reading it is timed against is the one the market tests hold parse_corp_list to.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from support.listing_oracle import lxml_reading  # noqa: E402
from velquin import _market as M  # noqa: E402

SECTORS = ["통신 및 방송 장비 제조업", "반도체 제조업", "의약품 제조업", "자동차용 엔진 및 자동차 제조업",
           "소프트웨어 개발 및 공급업", "기타 금융업", "일차전지 및 이차전지 제조업", "전자부품 제조업"]
PRODUCTS = ["반도체, 휴대폰, 가전", "DRAM, NAND Flash", "의약품(정제, 주사제)", "승용차, 상용차", "게임 소프트웨어",
            "지주회사", "양극활물질", "인쇄회로기판"]
HEADER = ["회사명", "시장구분", "종목코드", "업종", "주요제품", "상장일", "결산월", "대표자명", "홈페이지", "지역"]


def page(rows, market, seed):
    rng = random.Random(seed)
    out = ['<html><head><meta http-equiv="Content-Type" content="application/vnd.ms-excel;charset=euc-kr">'
           '</head><body><table border="1">\r\n<tr>' + "".join(f"<th>{h}</th>" for h in HEADER) + "</tr>\r\n"]
    for i in range(rows):
        code = f"{rng.randrange(1, 999999):06d}"
        out.append(
            f"<tr><td>회사{i}</td><td>{market}</td>"
            f"<td style=\"mso-number-format:'\\@';text-align:center\">{code}</td>"
            f"<td>{rng.choice(SECTORS)}</td><td>{rng.choice(PRODUCTS)}</td><td>2001-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}</td>"
            f"<td>12월</td><td>홍길동</td><td>http://www.example{i}.co.kr</td><td>서울특별시</td></tr>\r\n")
    out.append("</table></body></html>\r\n")
    # As the loader has it: cp949 bytes from the service, decoded with the host's codec.
    return "".join(out).encode("cp949").decode("cp949", "replace")


def median_times(fns, repeat):
    """Median seconds of each function, their runs interleaved so that both meet the same machine load."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            t = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t)
    return [statistics.median(ts) for ts in times]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2700)
    ap.add_argument("--repeat", type=int, default=25)
    ap.add_argument("--big-mb", type=int, default=50)
    args = ap.parse_args()

    print(f"parse_corp_list vs lxml html.fromstring + XPath walk, {args.rows} rows a page, median of {args.repeat}")
    for seed, market in enumerate(["유가", "코스닥"], start=1):
        text = page(args.rows, market, seed)
        assert M.parse_corp_list(text, "K") == lxml_reading(text, "K")
        ours, theirs = median_times([lambda: M.parse_corp_list(text, "K"), lambda: lxml_reading(text, "K")],
                                    args.repeat)
        print(f"  {market:4s} page {len(text.encode('utf-8')) / 1e6:5.2f} MB: parse_corp_list {ours * 1e3:7.2f} ms, "
              f"lxml {theirs * 1e3:7.2f} ms, ratio {theirs / ours:5.2f}x")

    rows = args.big_mb * 1_000_000 // 290  # about 290 bytes a row
    big = page(rows, "유가", 9)
    t = time.perf_counter()
    got = M.parse_corp_list(big, "K")
    print(f"  a {len(big.encode('utf-8')) / 1e6:.0f} MB page ({rows} rows): parse_corp_list {time.perf_counter() - t:.2f} s, "
          f"{len(got)} codes")


if __name__ == "__main__":
    main()
