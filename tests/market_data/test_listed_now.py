"""Who is listed now: the exchange's lists (KOSPI, KOSDAQ and, read on demand, KONEX) against
DART's company codes, which keep the stock codes of companies long delisted or merged. A small
company-code archive and list pages in the exchange's layout, both served on 127.0.0.1."""
import asyncio
import json
import os
import threading
import time

import pytest

from support.dart import corp_zip
from support.fake_http import FakeService, Reply, refused_origin
from support.modules import fresh_market
from velquin import _earnings, _firmindex, server
from velquin import _market as M

LIST_PATH = "/corpgeneral/corpList.do"
DAY = 86400

# corp_code, name, stock code as DART's file has it, market page that lists it ("": none)
COMPANIES = [
    ("00000001", "한빛", " ", ""),
    ("00000002", "한빛전자", "100001", "KOSDAQ"),
    ("00000003", "한빛중공업", "100002", "KOSPI"),
    ("00000004", "한빛이미징", "100003", ""),  # merged long ago: its code stayed in DART's file
    ("00000005", "한빛바이오", "100004", "KONEX"),
    ("00000006", "신한빛", "100005", "KOSPI"),
    ("00000007", "한빛스팩1호", "0001A0", "KOSDAQ"),  # a newer code with a letter
    ("00000008", "한빛서비스", " ", ""),
]
ALL_LISTED = sorted(c for c, _, s, _ in COMPANIES if s.strip())
KOREAN = {"KOSPI": "유가", "KOSDAQ": "코스닥", "KONEX": "코넥스"}


def page(market: str, rows=None) -> bytes:
    """One market's list as the exchange serves it: one HTML table in cp949 under an euc-kr
    declaration, header cells in TH, the code cell styled for Excel, white space between rows.
    `rows`: (name, code) pairs, by default the companies of that market."""
    head = "".join(f'<th bgcolor="#66FF99" >{h}</th>' for h in ("회사명", "시장구분", "종목코드", "업종", "주요제품", "상장일"))
    if rows is None:
        rows = [(name, code) for _, name, code, m in COMPANIES if m == market]
    body = "".join(
        f"\n\t\n\t<tr>\n\t\t<td>{name}</td>\n\t\t<td>\n\t\t\t{KOREAN[market]}\n\t\t</td>"
        f"\n\t\t<td style=\"mso-number-format:'@';text-align:center;\">{code}</td>"
        f"\n\t\t<td>업종</td>\n\t\t<td>R&D 제품</td>\n\t\t<td style=\"text-align:center;\">2020-01-02</td>\n\t</tr>"
        for name, code in rows)
    html = ('\n\n\n<html xmlns="http://www.w3.org/1999/xhtml">\n<head>\n<meta http-equiv="Content-Type" '
            'content="text/html; charset=euc-kr" />\n<title>상장법인목록(EXCEL)</title>\n</head>\n<body>\n'
            f'\t<table cellpadding="0" cellspacing="1" class="bbs_tb" border="1">\n\t<tr>{head}</tr>{body}\n'
            '\t</table>\n</body>\n</html>\n')
    return html.encode("cp949")


class Exchange(FakeService):
    """The list service: `pages` maps a marketType to (status, body)."""

    def __init__(self):
        self.pages = {"stockMkt": (200, page("KOSPI")), "kosdaqMkt": (200, page("KOSDAQ")),
                      "konexMkt": (200, page("KONEX"))}
        super().__init__({LIST_PATH: self._page})

    def _page(self, request):
        status, body = self.pages.get(request.query.get("marketType", ""), (404, b""))
        return Reply(status, body, {"Content-Type": "text/html"})

    @property
    def asked(self) -> list[str]:
        return [r.query.get("marketType") for r in self.requests]


@pytest.fixture
def world(monkeypatch, dart_server, fresh_directory):
    """DART serving the companies, the exchange serving the three pages, a new process."""
    dart_server.serve((200, corp_zip([(c, n, "", s, "20240101") for c, n, s, _ in COMPANIES])))
    exchange = Exchange()
    monkeypatch.setattr(M, "_KIND_URL", refused_origin() + LIST_PATH)  # never the real service
    monkeypatch.setenv("VELQUIN_KRX_URL", exchange.origin + LIST_PATH)
    fresh_market(monkeypatch)
    yield exchange
    exchange.close()


@pytest.fixture
def cache_file(tmp_path):
    return tmp_path / "home" / "cache" / "krx_market.json"


def run(coro):
    return asyncio.run(coro)


def unreachable(monkeypatch):
    monkeypatch.setenv("VELQUIN_KRX_URL", refused_origin() + LIST_PATH)


# ---------------------------------------------------------------- the lists


GIVEN = ["100001", "100002", "100003", "100004", " 100005", "0001A0", "", " ", "999999"]
THREE = ["stockMkt", "kosdaqMkt", "konexMkt"]


@pytest.mark.parametrize("pages, expected, asked", [
    ({}, {"100001", "100002", "100004", " 100005", "0001A0"}, THREE),
    # A KONEX page that lists nobody was still read: the lists are at hand.
    ({"konexMkt": (200, page("KONEX", rows=[]))}, {"100001", "100002", " 100005", "0001A0"}, THREE),
    ({"konexMkt": (404, b"")}, None, THREE),
    # Without KOSPI the lists cannot say who is listed, and KONEX is not asked for.
    ({"stockMkt": (500, b"")}, None, ["stockMkt", "kosdaqMkt"]),
], ids=["three lists", "konex lists nobody", "konex fails", "kospi fails"])
def test_listed_among(world, pages, expected, asked):
    world.pages.update(pages)
    # Codes as given; a code with a letter cannot be on the lists as read and keeps DART's word.
    assert run(M.listed_among(GIVEN)) == expected
    assert world.asked == asked


def test_market_queries_never_read_konex_and_konex_never_replaces_a_record(world, cache_file):
    # KONEX's page also lists a KOSDAQ company (as a list caught mid-move could).
    world.pages["konexMkt"] = (200, page("KONEX", rows=[("한빛바이오", "100004"), ("한빛전자", "100001")]))
    assert run(M.market_stock_codes("KOSPI")) == {"100002", "100005"}
    assert world.asked == ["stockMkt", "kosdaqMkt"]
    before = json.loads(cache_file.read_bytes())["entries"]
    assert {r["market"] for r in before.values()} == {"KOSPI", "KOSDAQ"}

    assert run(M.listed_among(["100004"])) == {"100004"}
    assert world.asked == THREE
    entries = json.loads(cache_file.read_bytes())["entries"]
    assert entries == {**before, "100004": {"market": "KONEX", "sector": "업종", "product": "R&D 제품"}}
    assert M._by_stock_code == entries
    assert run(M.meta_map(["100001"]))["100001"]["market"] == "KOSDAQ"
    for market, codes in [("KOSPI", {"100002", "100005"}), ("KOSDAQ", {"100001"}), ("KONEX", {"100004"})]:
        assert run(M.market_stock_codes(market)) == codes


@pytest.mark.parametrize("age_days", [3, 10])
def test_a_cache_file_written_before_konex_was_read(world, cache_file, monkeypatch, age_days):
    """A fresh file gets the KONEX page added and keeps its age, so its KOSPI/KOSDAQ records
    do not count as newer; a stale one is downloaded again, KONEX added the same way."""
    old = {"100002": {"market": "KOSPI", "sector": "", "product": ""},
           "100001": {"market": "KOSDAQ", "sector": "", "product": ""}}
    cache_file.parent.mkdir(parents=True)
    cache_file.write_text(json.dumps({"fetched_at": "2026-01-01T00:00:00", "entries": old}, ensure_ascii=False))
    stamp = time.time() - age_days * DAY
    os.utime(cache_file, (stamp, stamp))

    assert run(M.listed_among(["100001", "100004", "100005"])) == (
        {"100001", "100004"} if age_days < 7 else {"100001", "100004", "100005"})
    assert world.asked == (["konexMkt"] if age_days < 7 else THREE)
    assert "100004" in json.loads(cache_file.read_bytes())["entries"]
    if age_days < 7:
        assert abs(cache_file.stat().st_mtime - stamp) < 1e-3
        assert run(M.market_stock_codes("KOSPI")) == {"100002"}

    fresh_market(monkeypatch)  # the next process reads the file and asks nothing
    asked = len(world.requests)
    assert run(M.listed_among(["100004"])) == {"100004"}
    assert len(world.requests) == asked


def test_unreachable_lists_are_not_awaited_again_for_a_while(world, monkeypatch):
    unreachable(monkeypatch)
    assert run(M.listed_among(["100001"])) is None
    monkeypatch.setenv("VELQUIN_KRX_URL", world.origin + LIST_PATH)
    assert run(M.listed_among(["100001"])) is None  # answered at once: nothing asked
    assert world.requests == []
    M._lists_failed_at -= M._LISTS_RETRY_SECONDS
    assert run(M.listed_among(["100001"])) == {"100001"}
    assert world.asked == THREE


# ---------------------------------------------------------------- the search tool and the universe "all"


NOTE = ("상장폐지: DART 기업코드에 종목코드가 남아 있지만 지금 거래소 상장법인목록(코스피·코스닥·코넥스)에 "
        "없는 회사예요 (합병·상장폐지 등).")
WARNING = ("⚠️ 거래소 상장법인목록을 가져오지 못해 DART 기업코드의 종목코드로 상장 여부를 표시했어요. "
           "상장폐지된 회사도 '상장'으로 보일 수 있어요.")


def shown(text: str) -> list[tuple[str, str]]:
    """(name, label) of each row of the search's table."""
    rows = [line[2:-2].split(" | ") for line in text.split("\n") if line.startswith("| ")]
    return [(cells[0], cells[3]) for cells in rows[1:]]


@pytest.mark.parametrize("query, limit, lists, rows", [
    # Exact name, then the listed (names that begin with the query first, KOSPI, KOSDAQ, KONEX,
    # then a code the lists cannot show), then the rest.
    ("한빛", 20, True, [("한빛", "비상장"), ("한빛중공업", "상장"), ("한빛전자", "상장"), ("한빛바이오", "상장"),
                       ("한빛스팩1호", "상장"), ("신한빛", "상장"), ("한빛이미징", "상장폐지"), ("한빛서비스", "비상장")]),
    ("한빛", 3, True, [("한빛", "비상장"), ("한빛중공업", "상장"), ("한빛전자", "상장")]),
    ("한빛이미징", 20, True, [("한빛이미징", "상장폐지")]),
    ("100003", 20, True, [("한빛이미징", "상장폐지")]),
    # Without the lists DART's stock codes stand for them, with a warning.
    ("한빛", 20, False, [("한빛", "비상장"), ("한빛전자", "상장"), ("한빛중공업", "상장"), ("한빛이미징", "상장"),
                        ("한빛바이오", "상장"), ("한빛스팩1호", "상장"), ("신한빛", "상장"), ("한빛서비스", "비상장")]),
    ("한빛서비스", 20, False, [("한빛서비스", "비상장")]),
])
def test_search_company(world, monkeypatch, query, limit, lists, rows):
    if not lists:
        unreachable(monkeypatch)
    text = run(server.search_company(query, limit=limit))
    assert shown(text) == rows
    assert (NOTE in text) == any(label == "상장폐지" for _, label in rows)
    assert (WARNING in text) == (not lists and any(label == "상장" for _, label in rows))


NO_LISTS = ("KRX 상장법인목록을 가져오지 못해 'all' 요청을 DART 기업코드에 종목코드가 있는 전체 회사로 폴백했습니다 "
            "(상장폐지 회사 포함 가능, 네트워크/캐시 확인).")


@pytest.mark.parametrize("lists, expected", [
    (True, (["00000002", "00000003", "00000005", "00000006", "00000007"], None)),
    (False, (ALL_LISTED, NO_LISTS)),
])
def test_universe_all(world, monkeypatch, lists, expected):
    if not lists:
        unreachable(monkeypatch)
    assert run(_earnings.resolve_universe("all")) == expected
    assert run(_earnings.resolve_universe("kospi"))[0] == (["00000003", "00000006"] if lists else ALL_LISTED)


def test_the_lists_load_beside_the_directory(world, dart_server):
    dart_server.gate = threading.Event()  # DART holds the company-code file back

    async def main():
        search = asyncio.create_task(server.search_company("한빛"))
        for _ in range(1000):
            if len(world.requests) == 3:
                break
            await asyncio.sleep(0.01)
        asked = list(world.asked)
        dart_server.gate.set()
        return asked, await search

    asked, text = run(main())
    assert asked == THREE  # all three lists were read while the directory was still loading
    assert "| 한빛이미징 | 100003 | 00000004 | 상장폐지 |" in text
    assert _firmindex._loaded_at > 0
