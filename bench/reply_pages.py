"""document_tables' pages on real filings: what a page costs, and whether paging reaches every row.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/reply_pages.py cost [archive.zip]
    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/reply_pages.py check [archive.zip ...]
    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/reply_pages.py members [count ...]
    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/reply_pages.py long

cost: on one archive (by default Samsung Electronics' FY2023 annual report in ../shared/realdocs), the
time of one extraction (``extract_gridwell`` of the archive) and of a page of document_tables as the
server's tool writes it (DART's document service replaced by the archive's bytes): cold (the document
read, its reading derived and kept), warm (the next page, from the reading kept) and the warm page's
writing alone, each as a multiple of the extraction; also a query's first page and its next one.

members: on crafted archives of `count` tiny members (by default 30,000 and 60,000), every one named
``{rcept_no}.xml`` in a folder of its own, the time of document_tables' first page and of its next
one, and of a page of another such filing, its reading kept, asked while the first filing's first page
is being written.

long: the time of a page from a kept reading in a table of 100,000 and of 300,000 one-cell rows, at its
middle and at its start, and of a query's page of it.

check: for every archive given (by default every archive of ../shared/realdocs/document-zips and
backlog-docs), each query and max_tables below, follows the continuation that each reply names in its
provenance record (``next_start``, ``next_row_start``) and checks that every data row of every chosen
table comes exactly once and in order, and that no reply, with the provenance record and the longest
update notice appended, is over 25,000 characters. Prints the pages, rows and longest reply per run.
"""
from __future__ import annotations

import glob
import hashlib
import json
import os
import re
import sys
import time

# The real DART replies beside the repository (../shared/realdocs), or the folder REALDOCS names.
REALDOCS = os.environ.get("REALDOCS") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "shared", "realdocs")
SAMSUNG_FY2023 = "backlog-docs/samsung-electronics_annual-report_FY2023_*.zip"
RUNS = [("", 20), ("", 100), ("현황", 100), ("단위", 20), ("합계", 100)]


def _rno(path: str) -> str:
    found = re.search(r"rcept(\d{14})", os.path.basename(path))
    return found.group(1) if found else "00000000000000"


def _best(run, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def _serving(documents: dict):
    """An event loop on which the server's tools find DART's documents in `documents` (by receipt number)."""
    import asyncio

    from velquin import _http

    async def get_document(rno):
        return documents[rno]

    _http.get_document = get_document
    return asyncio.new_event_loop()


def cost(path: str) -> None:
    from velquin import _gridwell, document_store, server, table_reply

    raw = open(path, "rb").read()
    rno = _rno(path)
    extraction = _best(lambda: _gridwell.extract_gridwell(raw))
    loop = _serving({rno: raw})

    def cold():
        document_store._DOCUMENTS = document_store.DocumentStore()
        loop.run_until_complete(server.document_tables(rno, None, 100, 1))

    def warm():
        loop.run_until_complete(server.document_tables(rno, None, 100, 5))

    cold_s = _best(cold)
    cold()
    warm_s = _best(warm)
    reading = document_store._DOCUMENTS.readings.get(rno)
    writing_s = _best(lambda: table_reply.tables_text(rno, reading, "", 100, 5, lambda t, **f: t))
    query_s = _best(lambda: table_reply.tables_text(rno, table_reply.Reading(reading.outline), "현황", 100, 1,
                                                    lambda t, **f: t))
    warm_query_s = _best(lambda: table_reply.tables_text(rno, reading, "현황", 100, 3, lambda t, **f: t))
    loop.close()
    print(f"{os.path.basename(path)}: {len(reading.outline)} tables")
    print(f"  one extraction           {extraction * 1000:8.1f} ms")
    for label, took in (("cold page", cold_s), ("warm page", warm_s), ("warm page, writing only", writing_s),
                        ("first query on a reading (its query texts built)", query_s),
                        ("next page of that query, writing only", warm_query_s)):
        print(f"  {label:<47} {took * 1000:8.1f} ms  {took / extraction:5.2f}x")


def _crafted(rno: str, count: int) -> bytes:
    """An archive of `count` tiny members, all named ``{rno}.xml``, each in a folder of its own; every
    thousandth holds a table."""
    import io
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr(f"{i}/{rno}.xml", b"<D><P>x</P><TABLE><TR><TD>1</TD></TR></TABLE></D>" if i % 1000 == 0
                       else b"<D/>")
    return out.getvalue()


def members(counts: list[int]) -> None:
    import asyncio

    from velquin import document_store, server

    first, other = "20240101000001", "20240101000002"
    for count in counts:
        document_store._DOCUMENTS = document_store.DocumentStore()
        loop = _serving({first: _crafted(first, count), other: _crafted(other, count)})

        async def timed(call):
            started = time.perf_counter()
            await call
            return time.perf_counter() - started

        async def run():
            cold = await timed(server.document_tables(other, None, 20, 1))
            warm = await timed(server.document_tables(other, None, 20, 2))
            reading = asyncio.ensure_future(timed(server.document_tables(first, None, 20, 1)))
            await asyncio.sleep(0.05)  # the first filing's reading is under way
            kept = await timed(server.document_tables(other, None, 20, 3))
            return cold, warm, kept, await reading

        cold, warm, kept, reading = loop.run_until_complete(run())
        loop.close()
        print(f"{count:,} members: first page {cold * 1000:8.1f} ms, next page {warm * 1000:6.1f} ms; a page of "
              f"another filing, its reading kept, {kept * 1000:6.1f} ms while a first page takes "
              f"{reading * 1000:8.1f} ms")


def long_tables() -> None:
    """The time of a page from a kept reading, in a table of 100,000 and of 300,000 one-cell rows (a page
    in the middle of the table, and one at its start), and of a query's page of it."""
    from velquin import _gridwell, table_reply

    for count in (100_000, 300_000):
        rows = "".join(f"<TR><TD>행 {i}</TD></TR>" for i in range(count))
        doc = f"<DOCUMENT><BODY><P>가. 긴 표</P><TABLE>{rows}</TABLE></BODY></DOCUMENT>".encode()
        reading = table_reply.Reading(table_reply.outline_of([("a.xml", doc)]))

        def at(row: int, word: str = "") -> float:
            return _best(lambda: table_reply.tables_text("00000000000000", reading, word, 20, 1, lambda t, **f: t,
                                                         row_start=row))

        at(count // 2)  # the reading's sizes, derived at the first page
        print(f"{count:>7} rows: page at its middle {at(count // 2) * 1000:6.1f} ms, at its start "
              f"{at(1) * 1000:6.1f} ms, a query's page {at(1, '행 1') * 1000:6.1f} ms")


def _blocks(text: str) -> list[tuple[int, list[str]]]:
    """Each table block of a reply: its number and its lines after the rule under its first header row."""
    out = []
    for block in re.split(r"\n(?=## 표 \d+\. )", text)[1:]:
        number = int(re.match(r"## 표 (\d+)\. ", block).group(1))
        table = []
        for line in block.split("\n")[1:]:
            if line.startswith("|"):
                table.append(line)
            elif table:
                break
        rule = next(i for i, line in enumerate(table) if re.fullmatch(r"\|(?:---\|)*", line))
        out.append((number, table[rule + 1:]))
    return out


def _stable(text: str) -> str:
    """The reply without the provenance record's clock fields (when it was written, the viewer's day)."""
    body, record = text.split("PROVENANCE_JSON_START\n", 1)
    record, rest = record.split("\n", 1)
    fields = {k: v for k, v in json.loads(record).items() if k not in ("as_of", "viewer_tz")}
    return body + json.dumps(fields, ensure_ascii=False, sort_keys=True) + rest


def check(paths: list[str]) -> bool:
    from velquin import _bulletin, _provenance, document_store, table_reply
    from velquin._markdown import row_line

    # The longest notice: of a version as long as the notice relays (64 characters).
    notice = _bulletin.deliver("", ["Velquin 새 버전(v" + "9" * 64 + ")이 나왔어요. "
                                    "Mossgrove Manager에서 상단 [전체 업데이트]를 눌러 주세요 (지금 v0.1.0)"])
    ok = True
    everything = hashlib.sha256()
    for path in paths:
        raw = open(path, "rb").read()
        rno = _rno(path)
        members = document_store.open_members(rno, raw)
        if members is None:
            print(f"{os.path.basename(path)}: unreadable")
            continue
        reading = table_reply.read(members)

        def finish(text, **fields):
            return _provenance.append_meta(text, _provenance.build_meta(quill="velquin", data_basis="filing",
                                                                        data_as_of=rno[:8], **fields))

        for word, max_tables in RUNS:
            chosen = table_reply.choose(reading, word).tables
            expected, heads = {}, {}
            for choice in chosen:
                block = reading.block(choice.number)
                heads[choice.number] = len(block.head) - 1
                expected[choice.number] = [row_line(block.row(n), block.width)
                                           for n in table_reply._shown_rows(choice, block)]
            got: dict[int, list[str]] = {}
            pages, longest, start, row = 0, 0, 1, 1
            digest = hashlib.sha256()
            while True:
                text = table_reply.tables_text(rno, reading, word, max_tables, start, finish, row_start=row,
                                               reserve=len(notice)) + notice
                pages += 1
                digest.update(_stable(text).encode())
                longest = max(longest, len(text))
                for number, lines in _blocks(text):
                    got.setdefault(number, []).extend(lines[heads[number]:])
                record = json.loads(text.split("PROVENANCE_JSON_START\n", 1)[1].split("\n", 1)[0])
                coverage = record.get("coverage", {})
                if "next_start" not in coverage or pages > 5000:
                    break
                start, row = coverage["next_start"], coverage["next_row_start"]
            rows_expected = sum(len(v) for v in expected.values())
            exact = got == expected
            counted = {n: len(v) for n, v in got.items()} == {n: len(v) for n, v in expected.items()}
            good = longest <= table_reply.REPLY_BUDGET and counted
            ok &= good
            everything.update(digest.digest())
            print(f"{os.path.basename(path)[:60]:<60} q={word or '-':<3} max={max_tables:<3} tables={len(chosen):>5} "
                  f"rows={rows_expected:>6} pages={pages:>4} longest={longest:>6} {digest.hexdigest()[:12]} "
                  f"{'exact' if exact else 'counts' if counted else 'MISMATCH'}{'' if good else '  FAIL'}")
    print(f"digest of every reply: {everything.hexdigest()}")
    return ok


def main() -> None:
    mode = sys.argv[1] if len(sys.argv) > 1 else "cost"
    given = sys.argv[2:]
    if mode == "cost":
        found = given or glob.glob(os.path.join(REALDOCS, SAMSUNG_FY2023))
        if not found:
            print(f"skipped: {SAMSUNG_FY2023} not found under {REALDOCS}")
            return
        cost(found[0])
    elif mode == "members":
        members([int(n) for n in given] or [30_000, 60_000])
    elif mode == "long":
        long_tables()
    else:
        found = given or sorted(glob.glob(os.path.join(REALDOCS, "document-zips", "*.zip"))
                                + glob.glob(os.path.join(REALDOCS, "backlog-docs", "*.zip")))
        if not found:
            print(f"skipped: no archives under {REALDOCS}")
            return
        sys.exit(0 if check(found) else 1)


if __name__ == "__main__":
    main()
