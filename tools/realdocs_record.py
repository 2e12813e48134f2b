"""What the document tools and the backlog readers answer on the real DART replies, recorded and compared.

    PYTHONPATH=build/dev-<name>/pkg .venv-test/bin/python tools/realdocs_record.py record OUT.json
    .venv-test/bin/python tools/realdocs_record.py compare BEFORE.json AFTER.json

record: for every reply under ../shared/realdocs (or the folder REALDOCS names) that a document tool
takes (document-zips, backlog-docs, api-error-replies), the replies of document_tables paged to its end
for each query and max_tables below, of backlog_snapshot, material_report_summary and
ownership_change_summary (the provenance record's clock fields left out), and what the readers give
directly: extract_gridwell, extract_bookedwork_series with its Markdown, extract_bookedwork_snapshot,
parse_form with its summary, and parse_change_details with its summary, member by member.

compare: every key whose text differs, with the lines that differ; exit 1 when any does.
"""
from __future__ import annotations

import asyncio
import difflib
import glob
import json
import os
import re
import sys
import zlib

REALDOCS = os.environ.get("REALDOCS") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "shared", "realdocs")
FOLDERS = ("document-zips", "backlog-docs", "api-error-replies")
RUNS = [("", 20), ("", 100), ("현황", 100), ("단위", 20), ("합계", 100), ("수주", 20), ("정정", 100)]


def _rno(path: str) -> str:
    found = re.search(r"rcept(\d{14})", os.path.basename(path))
    return found.group(1) if found else "20990101%06d" % (zlib.crc32(os.path.basename(path).encode()) % 1_000_000)


def _stable(text: str) -> str:
    """The reply without the provenance record's clock fields."""
    if "PROVENANCE_JSON_START\n" not in text:
        return text
    body, record = text.split("PROVENANCE_JSON_START\n", 1)
    record, rest = record.split("\n", 1)
    fields = {k: v for k, v in json.loads(record).items() if k not in ("as_of", "viewer_tz")}
    return body + json.dumps(fields, ensure_ascii=False, sort_keys=True) + "\n" + rest


def _coverage(text: str) -> dict:
    if "PROVENANCE_JSON_START\n" not in text:
        return {}
    return json.loads(text.split("PROVENANCE_JSON_START\n", 1)[1].split("\n", 1)[0]).get("coverage", {})


def _members(raw: bytes) -> list[tuple[str, bytes]]:
    import io
    import zipfile

    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as z:
            return [(n, z.read(n)) for n in z.namelist() if n.lower().endswith(".xml")]
    except zipfile.BadZipFile:
        return [("raw", raw)]


def _plain(value):
    """A reader's result as JSON: records by their fields, in order."""
    import dataclasses

    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    fields = getattr(value, "__dict__", None) or {n: getattr(value, n) for n in dir(value)
                                                  if not n.startswith("_") and not callable(getattr(value, n))}
    return {k: _plain(v) for k, v in fields.items()}


def _dump(value) -> str:
    return json.dumps(_plain(value), ensure_ascii=False, indent=1, default=repr)


def record(out: str) -> None:
    from velquin import _bookedwork, _gridwell, _holdermotive, _http, _keyfiling, document_store, server

    paths = sorted(p for f in FOLDERS for p in glob.glob(os.path.join(REALDOCS, f, "*")))
    documents = {_rno(p): open(p, "rb").read() for p in paths}

    async def get_document(rno):
        return documents[rno]

    _http.get_document = get_document
    loop = asyncio.new_event_loop()
    got: dict[str, str] = {}
    for path in paths:
        name, rno = os.path.basename(path), _rno(path)
        raw = documents[rno]
        document_store._DOCUMENTS = document_store.DocumentStore()
        for word, max_tables in RUNS:
            start, row, page = 1, 1, 0
            while page < 5000:
                text = loop.run_until_complete(server.document_tables(rno, word or None, max_tables, start, row))
                page += 1
                got[f"{name} document_tables q={word} max={max_tables} page={page}"] = _stable(text)
                coverage = _coverage(text)
                if "next_start" not in coverage:
                    break
                start, row = coverage["next_start"], coverage.get("next_row_start", 1)
        for tool in (server.backlog_snapshot, server.material_report_summary, server.ownership_change_summary):
            got[f"{name} {tool.__name__}"] = _stable(loop.run_until_complete(tool(rno)))
        tables = _gridwell.extract_gridwell(raw)
        got[f"{name} extract_gridwell"] = _dump(tables)
        series = _bookedwork.extract_bookedwork_series(tables)
        got[f"{name} extract_bookedwork_series"] = _dump(series)
        if series is not None:
            got[f"{name} format_bookedwork_series"] = _bookedwork.format_bookedwork_series(
                corp_code="00000000", report_name=name, rcept_no=rno, series=series)
        got[f"{name} extract_bookedwork_snapshot"] = _dump(
            _bookedwork.extract_bookedwork_snapshot(tables, period=server.BACKLOG_PERIOD))
        for member, payload in _members(raw):
            form = _keyfiling.parse_form(payload)
            got[f"{name} {member} parse_form"] = _dump({"doc_name": form.doc_name, "entries": form.entries,
                                                        "set_aside": getattr(form, "set_aside", None),
                                                        "set_aside_text": getattr(form, "set_aside_text", None)})
            got[f"{name} {member} summarize"] = _dump(_keyfiling.summarize(form))
            details = _holdermotive.parse_change_details(payload)
            got[f"{name} {member} parse_change_details"] = _dump(details)
            got[f"{name} {member} holdermotive.summarize"] = _dump(_holdermotive.summarize(details))
        print(f"{name}: {sum(1 for k in got if k.startswith(name))} outputs", file=sys.stderr)
    loop.close()
    with open(out, "w", encoding="utf-8") as f:
        json.dump(got, f, ensure_ascii=False)
    print(f"{len(got)} outputs of {len(paths)} replies written to {out}")


def compare(before: str, after: str) -> bool:
    old = json.load(open(before, encoding="utf-8"))
    new = json.load(open(after, encoding="utf-8"))
    same = True
    for key in sorted(old.keys() | new.keys()):
        a, b = old.get(key), new.get(key)
        if a == b:
            continue
        same = False
        print(f"== {key}: " + ("only after" if a is None else "only before" if b is None else "differs"))
        if a is not None and b is not None:
            diff = list(difflib.unified_diff(a.splitlines(), b.splitlines(), lineterm="", n=1))
            print("\n".join(diff[2:60]) + ("\n…" if len(diff) > 60 else ""))
    print(f"{len(old)} before, {len(new)} after: " + ("identical" if same else "differences above"))
    return same


def main() -> None:
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "record" and len(sys.argv) == 3:
        record(sys.argv[2])
    elif mode == "compare" and len(sys.argv) == 4:
        sys.exit(0 if compare(sys.argv[2], sys.argv[3]) else 1)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
