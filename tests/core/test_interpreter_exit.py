"""Daemon threads inside a native reader when the interpreter exits: each is ended where it asks for the GIL
back, as the interpreter ends any thread then, and the process exits as usual (it aborted, or crashed while
dropping Python objects without the GIL)."""
import pytest

from support.scripts import run_python

DOC = ("b'<D>' + b''.join(b'<P>%d</P><TABLE><TR><TD>%d</TD><TD>x%d</TD></TR></TABLE>' % (i, i, i)"
       " for i in range(2000)) + b'</D>'")
REPLY = "json.dumps({'list': [{f'k{j}': f'v{i}' for j in range(20)} for i in range(300)]}).encode()"
SMALL_REPLY = "json.dumps({'list': [{f'k{j}': f'v{i}' for j in range(20)} for i in range(150)]}).encode()"
ENTRY = ("b'<list><corp_code>%08d</corp_code><corp_name>n</corp_name><corp_eng_name>e</corp_eng_name>"
         "<stock_code> </stock_code><modify_date>20240101</modify_date></list>'")
DIRECTORY = "b'<result>' + b''.join(" + ENTRY + " % i for i in range({})) + b'</result>'"
ROWS = "[[str(i)] * 16 for i in range(2000)]"

# One row per reader: what the child makes first (in its working folder), then the call its threads repeat.
# The inputs keep each call short, so that calls keep ending while the interpreter finalizes.
READERS = [
    ("ownership", f"from velquin import _holdermotive as m\ndata = {DOC}", "m.parse_change_details(data)"),
    ("material form", f"from velquin import _keyfiling as m\ndata = {DOC}", "m.parse_form(data)"),
    ("json reply", f"from velquin import _earnings as m\ndata = {REPLY}", "m._json_loads(data)"),
    ("json plan", f"from velquin import _earnings as m\ndata = {REPLY}", "m._json_plan(data)"),
    # a C++ coroutine (parsing a reply under 64 KB in its own body), awaited on an event loop of the thread
    ("json reply, awaited", "import asyncio\nfrom velquin import _earnings as m\ndata = " + SMALL_REPLY +
     "\nasync def reads():\n    while True:\n        await m._read_json(data)", "asyncio.run(reads())"),
    ("company codes", "from velquin import _firmindex as m\ndata = " + DIRECTORY.format(4000), "m._parse_xml(data)"),
    # from 1 MB the document is parsed on a thread of its own while the caller waits
    ("company codes, large", "from velquin import _firmindex as m\ndata = " + DIRECTORY.format(8000),
     "m._parse_xml(data)"),
    ("listed companies", "from velquin import _market as m\ndata = '<table><tr><th>회사명<th>시장구분<th>종목코드"
     "<th>업종<th>주요제품' + ''.join(f'<tr><td>a<td>b<td>{i}<td>s<td>p' for i in range(2000)) + '</table>'",
     "m.parse_corp_list(data, 'KOSPI')"),
    ("workbook rows", f"from velquin import _seasonsheet as m\nm.write_xlsx('book.xlsx', {ROWS})",
     "m._read_xlsx_rows('book.xlsx')"),
    ("workbook check", f"from velquin import _seasonsheet as m\nm.write_xlsx('book.xlsx', {ROWS})",
     "m.validate_xlsx('book.xlsx', 2000)"),
    ("workbook write", f"from velquin import _seasonsheet as m\nrows = {ROWS}",
     "m.write_xlsx(f'book{threading.get_ident()}.xlsx', rows)"),
    ("usage records", "from velquin import _tallyback as m\nwith open('m.jsonl', 'w') as f:\n"
     "    f.writelines(json.dumps({'tool': f't{i}', 'n': i}) + '\\n' for i in range(20000))",
     "m._read_jsonl('m.jsonl')"),
    ("usage day", "from velquin import _tallyback as m\nos.mkdir('logs')\n"
     "with open('logs/metrics_20240501.jsonl', 'w') as f:\n"
     "    f.writelines(json.dumps({'tool': f't{i % 30}', 'ts': 1714521600 + i, 'ok': True, 'ms': 5}) + '\\n'"
     " for i in range(10000))",
     "m.summarize_day(datetime.date(2024, 5, 1), 'velquin', '0.1', '.')"),
]


@pytest.mark.parametrize("setup, call", [r[1:] for r in READERS], ids=[r[0] for r in READERS])
def test_interpreter_exit_during_a_native_reader(tmp_path, setup, call):
    code = f"""import datetime, json, os, threading, time
{setup}
started = threading.Event()
def loop():
    while True:
        started.set()
        {call}
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.1)
"""
    proc = run_python(code, cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
