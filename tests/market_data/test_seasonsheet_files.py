"""Export rows, file names, the CSV file, the workbook and the read-back checks of
the earnings-season export (module ``_seasonsheet``)."""
import copy
import csv
import datetime as dt
import errno
import math
import os
import pathlib
import random
import re
import shutil
import signal
import struct
import subprocess
import textwrap
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
import pytest

import velquin._seasonsheet as s
from support import fake_earnings as fake
from support.scripts import UNDER_CEILINGS, run_python

FIX = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "seasonsheet"
MEMBERS = [
    "[Content_Types].xml",
    "_rels/.rels",
    "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels",
    "xl/worksheets/sheet1.xml",
    "xl/styles.xml",
    "docProps/core.xml",
    "docProps/app.xml",
]


def small_rows(unit="eok"):
    return s.export_rows(fake.sample_rows(), amount_unit=unit)


def _same(a, b):
    """Equal values of equal types; floats compared with their sign (-0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1, a) == math.copysign(1, b) and (a == b or (a != a and b != b))
    return a == b


# ---------------------------------------------------------------- export rows


def test_export_rows_follow_the_headers_and_leave_the_scan_rows_alone():
    scan = fake.sample_rows()
    before = copy.deepcopy(scan)
    rows = s.export_rows(scan, amount_unit="eok")
    assert scan == before
    assert rows == [
        ["삼성전자", "005930", "00126380", "2025-03-14", "20250314001234", "반도체", "메모리 & <DRAM>",
         123456.0, 12.5, 0.0, None, 0.0, -0.0, -150.0, "영업흑전", "영업 흑전, ⚠3개월값"],
        ['A"B, C', "000020", "00000020", "", "", "", "", None, None, 2.5, 33.333333333333336, None, 0.3, 1.5e-05,
         "", ""],
    ]
    assert math.copysign(1, rows[0][12]) == -1  # a small loss stays a loss
    won = s.export_rows(scan, amount_unit="won")
    assert [won[0][7], won[0][9], won[0][12], won[1][9]] == [12345600000000, 0, -4000000, 250000000]
    assert all(type(v) is int for v in (won[0][7], won[0][9], won[0][12]))
    assert len(s.EXPORT_HEADERS) == 16 and all(len(r) == 16 for r in rows + won)


@pytest.mark.parametrize(
    "value, unit, expected",
    [
        (None, "eok", None),
        (None, "won", None),
        (2.5, "won", 2),
        (3.5, "won", 4),
        (-2.5, "won", -2),
        (1234.4999, "won", 1234),
        (123.456e8, "eok", 123.5),
        (0.25e8, "eok", 0.2),
        (0.35e8, "eok", 0.3),  # the quotient lies just below 0.35
        (-1e5, "eok", -0.0),
        (5e8, "eok", 5.0),
        (10**20, "eok", 1000000000000.0),  # an int is divided exactly
        (7, "won", 7),
    ],
)
def test_amount(value, unit, expected):
    assert _same(s._amount(value, unit), expected)


def test_amount_of_an_infinite_value_in_won_fails_as_round_does():
    with pytest.raises(OverflowError):
        s._amount(float("inf"), "won")
    with pytest.raises(ValueError):
        s._amount(float("nan"), "won")


@pytest.mark.parametrize(
    "note, expected",
    [
        ("-", ""),
        ("영업 흑전", "영업흑전"),
        ("⚠3개월값, 영업 흑전, 순익 적전", "영업흑전"),
        ("순익 흑전", "순익흑전"),
        ("영업 흑전, 순익 흑전", "영업흑전, 순익흑전"),
        ("순익 흑전, 영업 흑전", "영업흑전, 순익흑전"),
        ("영업흑전", ""),  # the scan's mark has a blank
        ("영업 적전, ⚠원본확인", ""),
    ],
)
def test_turnaround(note, expected):
    assert s._turnaround(note) == expected


# ---------------------------------------------------------------- names and folders


@pytest.mark.parametrize(
    "value, expected",
    [
        ("  2024 Q3 ", "2024-Q3"),
        ("a/b c", "a-b-c"),
        ("-x-", "x"),
        ("", "scan"),
        ("   ", "scan"),
        ("!!!", "scan"),
        ("코스피_All.v-2", "코스피_All.v-2"),
        ("ㄱ가힣\u3131", "가힣"),  # jamo are not syllables
        ("x" * 70, "x" * 60),
        ("a" * 59 + "/b", "a" * 59),  # a hyphen exposed by the cut goes
        ("\t00126380,\u300000164779\n", "00126380-00164779"),
        ("é\ud800z", "z"),
    ],
)
def test_safe_part(value, expected):
    assert s._safe_part(value) == expected


@pytest.mark.parametrize(
    "idx, letters", [(0, ""), (1, "A"), (16, "P"), (26, "Z"), (27, "AA"), (52, "AZ"), (53, "BA"), (702, "ZZ"), (703, "AAA")]
)
def test_col_name(idx, letters):
    assert s._col_name(idx) == letters


def test_col_name_of_a_negative_number_is_refused():
    with pytest.raises(ValueError):
        s._col_name(-1)


def test_base_path_names_period_universe_basis_and_utc_stamp(tmp_path):
    before = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    base = s._base_path(tmp_path, period=" 2024 Q3 ", universe="00126380, 00164779", fs_div="CFS")
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert isinstance(base, pathlib.Path) and base.parent == tmp_path
    m = re.fullmatch(r"earnings_2024-Q3_00126380-00164779_CFS_(\d{8}T\d{12})Z", base.name)
    assert m, base.name
    assert before <= dt.datetime.strptime(m.group(1), "%Y%m%dT%H%M%S%f") <= after
    assert str(base) + ".csv" == str(tmp_path / (base.name + ".csv"))
    assert not list(tmp_path.iterdir())  # naming writes nothing


class _Clock:
    """datetime.datetime whose now() stands still for `still` calls, then moves a second a call."""

    def __init__(self, still):
        self.calls = 0
        self.still = still
        clock = self

        class Frozen(dt.datetime):
            @classmethod
            def now(cls, tz=None):
                clock.calls += 1
                step = max(0, clock.calls - clock.still)
                return dt.datetime(2025, 5, 1, 12, 0, 0, 123456, tzinfo=tz) + dt.timedelta(seconds=step)

        self.cls = Frozen


def test_base_path_never_reuses_the_name_of_an_earlier_run(tmp_path, monkeypatch):
    clock = _Clock(still=3)
    monkeypatch.setattr(dt, "datetime", clock.cls)
    earlier = tmp_path / "earnings_2025_kospi_CFS_20250501T120000123456Z.csv"
    earlier.write_bytes(b"earlier run")
    base = s._base_path(tmp_path, period="2025", universe="kospi", fs_div="CFS")
    assert base.name == "earnings_2025_kospi_CFS_20250501T120001123456Z"  # the clock's next instant
    assert earlier.read_bytes() == b"earlier run"


def test_base_path_with_a_stopped_clock_refuses_rather_than_overwrite(tmp_path, monkeypatch):
    clock = _Clock(still=10**9)
    monkeypatch.setattr(dt, "datetime", clock.cls)
    earlier = tmp_path / "earnings_2025_kospi_CFS_20250501T120000123456Z.xlsx"
    earlier.write_bytes(b"earlier run")
    with pytest.raises(FileExistsError):
        s._base_path(tmp_path, period="2025", universe="kospi", fs_div="CFS")
    assert earlier.read_bytes() == b"earlier run"


def test_export_dir_is_created_in_the_data_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    folder = s._export_dir()
    assert folder == tmp_path / "home" / "exports" and folder.is_dir()
    assert s._export_dir() == folder  # an existing folder is fine
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "exports").write_text("in the way")
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "other"))
    with pytest.raises(FileExistsError):
        s._export_dir()


# ---------------------------------------------------------------- CSV


def test_csv_file_is_byte_exact_and_reads_back(tmp_path):
    path = tmp_path / "x.csv"
    s.write_csv(path, small_rows())
    assert path.read_bytes() == (FIX / "small.csv").read_bytes()
    with open(path, encoding="utf-8-sig", newline="") as fh:
        records = list(csv.reader(fh))
    assert records[0] == s.EXPORT_HEADERS
    assert [r[1] for r in records[1:]] == ["005930", "000020"]  # leading zeros intact
    assert records[2][0] == 'A"B, C'
    assert s.validate_csv(path, 2) == (2, 16)


def test_csv_quoting_and_empty_export(tmp_path):
    path = tmp_path / "x.csv"
    row = ["줄\n바꿈", "a\rb", "", " sp ", True, 10**20, -0.0, 1e16] + [None] * 8
    s.write_csv(path, [row])
    data = path.read_bytes().decode("utf-8")
    assert data.endswith('"줄\n바꿈","a\rb",, sp ,True,100000000000000000000,-0.0,1e+16,,,,,,,,\r\n')
    with open(path, encoding="utf-8-sig", newline="") as fh:
        assert list(csv.reader(fh))[1][:2] == ["줄\n바꿈", "a\rb"]  # one field each
    s.write_csv(path, [])
    assert path.read_bytes() == "\ufeff".encode() + ",".join(s.EXPORT_HEADERS).encode() + b"\r\n"
    assert s.validate_csv(path, 0) == (0, 16)


def test_csv_into_a_missing_folder_fails_with_the_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        s.write_csv(tmp_path / "no" / "x.csv", small_rows())


# A child writes an export file of about 700 KB and is stopped on the way: by a
# file-size limit (a full disk: the write fails with EFBIG) or killed right
# before its file would take the final name.
WRITE_CHILD = """
import os, resource, signal
import velquin._seasonsheet as s
rows = [["회사" * 20, "005930"] + [12345.6789] * 14 for _ in range(3000)]
if {how!r} == "full":
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
else:
    os.replace = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)
try:
    s.{writer}({path!r}, rows)
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def _aged(path, seconds=120):
    t = path.stat().st_mtime - seconds
    os.utime(path, (t, t))


@pytest.mark.parametrize("writer, how", [("write_csv", "full"), ("write_csv", "killed"), ("write_xlsx", "full")])
def test_a_write_stopped_on_the_way_leaves_no_file_under_the_name(tmp_path, writer, how):
    suffix = ".csv" if writer == "write_csv" else ".xlsx"
    path = tmp_path / ("earnings_2024_kospi_CFS_20250101T000000000000Z" + suffix)
    out = run_python(WRITE_CHILD.format(how=how, writer=writer, path=str(path)), cwd=tmp_path, timeout=60)
    if how == "full":
        assert out.returncode == 0 and out.stdout.split() == ["OSError", str(errno.EFBIG)], out.stderr
        assert list(tmp_path.iterdir()) == []
        return
    assert out.returncode == -signal.SIGKILL
    assert not path.exists()
    [left] = tmp_path.iterdir()  # the killed run's temporary file, hidden
    assert left.name.startswith("." + path.name + ".") and left.name.endswith(".tmp")
    # The next export into the folder takes it away once it is stale, never sooner.
    s.write_csv(tmp_path / "earnings_2024_kospi_CFS_20250101T000001000000Z.csv", [])
    assert left.exists()
    _aged(left)
    s.write_csv(tmp_path / "earnings_2024_kospi_CFS_20250101T000002000000Z.csv", [])
    assert not left.exists()


@pytest.mark.parametrize("writer", ["write_csv", "write_xlsx"])
def test_an_export_removes_only_stale_temporaries_of_exports(tmp_path, writer):
    stem = "earnings_2024_kospi_CFS_20250101T000000000000Z"
    stale = [tmp_path / ("." + stem + ".csv.0123456789ab.tmp"), tmp_path / (stem + ".xlsx.aB3xYz")]
    kept = [tmp_path / ("." + stem + ".csv.0123456789ab.tmp.keep"), tmp_path / (stem + ".xlsx.backup.1"),
            tmp_path / "earnings_notes.xlsx.backup", tmp_path / ".other.csv.0123456789ab.tmp",
            tmp_path / (stem + ".xlsx"), tmp_path / (stem + ".csv")]
    fresh = tmp_path / ("earnings_2024_kospi_CFS_20250101T000001000000Z.xlsx.Q1w2E3")  # a live export's
    for p in stale + kept + [fresh]:
        p.write_bytes(b"x")
        if p is not fresh:
            _aged(p)
    getattr(s, writer)(tmp_path / ("earnings_2024_kospi_CFS_20250102T000000000000Z" + (
        ".csv" if writer == "write_csv" else ".xlsx")), [])
    assert not any(p.exists() for p in stale)
    assert all(p.exists() for p in kept + [fresh])


# ---------------------------------------------------------------- workbook


def test_workbook_parts_are_byte_exact_in_order_and_deflated(tmp_path):
    path = tmp_path / "x.xlsx"
    s.write_xlsx(path, small_rows())
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert [i.filename for i in infos] == MEMBERS
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert zf.testzip() is None
        for name in MEMBERS:
            assert zf.read(name) == (FIX / "parts" / name).read_bytes(), name
    assert s._styles_xml() == (FIX / "parts" / "xl" / "styles.xml").read_text(encoding="utf-8")
    assert s._sheet_xml(small_rows()).encode() == (FIX / "parts" / "xl/worksheets/sheet1.xml").read_bytes()
    assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_workbook_reads_back_in_openpyxl(tmp_path):
    path = tmp_path / "x.xlsx"
    s.write_xlsx(path, small_rows())
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Earnings Scan"]
    assert wb.properties.title == "Velquin Earnings Scan"
    ws = wb["Earnings Scan"]
    assert ws.freeze_panes == "A2"
    assert ws.auto_filter.ref == "A1:P3"
    values = [[c.value for c in row] for row in ws.iter_rows()]
    assert values[0] == s.EXPORT_HEADERS
    # Codes stay texts; amounts, YoY and margins are numbers; a none is an empty text cell.
    assert values[1][:3] == ["삼성전자", "005930", "00126380"]
    assert [type(v) for v in values[1][7:10]] == [float, float, float]
    assert values[1][7:15] == [123456.0, 12.5, 0.0, "", 0.0, -0.0, -150.0, "영업흑전"]
    assert values[2][:3] == ['A"B, C', "000020", "00000020"]
    assert values[2][9:14] == [2.5, 33.333333333333336, "", 0.3, 1.5e-05]
    header, data = ws["A1"], ws["A2"]
    assert header.font.b and header.font.color.rgb == "FFFFFFFF"
    assert header.fill.fill_type == "solid" and header.fill.fgColor.rgb == "FF1F4E78"
    assert all(c.font.b for c in ws[1]) and not any(c.font.b for c in ws[2])
    assert not data.font.b and data.fill.fill_type is None
    assert ws.column_dimensions["A"].width == 18 and ws.column_dimensions["F"].width == 28


@pytest.mark.parametrize("n", [0, 1, 7])
def test_row_numbers_and_filter_follow_the_row_count(tmp_path, n):
    rows = (small_rows() * 4)[:n]
    xml = s._sheet_xml(rows)
    assert xml.count("<row ") == n + 1 and f'<row r="{n + 1}">' in xml
    assert xml.endswith(f'  <autoFilter ref="A1:P{n + 1}"/>\n</worksheet>')
    root = ET.fromstring(xml.encode())
    ns = {"m": s._XLSX_NS["main"]}
    for r in root.findall(".//m:sheetData/m:row", ns)[1:]:
        assert [c.get("r")[0] for c in r] == list("ABCDEFGHIJKLMNOP")  # no cell left out
        assert all(c.get("s") is None for c in r)


@pytest.mark.parametrize(
    "args, kw, expected",
    [
        ((2, 8, 123.5), {}, '<c r="H2"><v>123.5</v></c>'),
        ((1, 1, "종목명"), {"header": True}, '<c r="A1" t="inlineStr" s="1"><is><t>종목명</t></is></c>'),
        ((1, 2, 5), {"header": True}, '<c r="B1" s="1"><v>5</v></c>'),
        ((2, 9, None), {}, '<c r="I2" t="inlineStr"><is><t></t></is></c>'),
        ((3, 27, True), {}, '<c r="AA3" t="inlineStr"><is><t>True</t></is></c>'),
        ((4, 1, "a&b<c>d\"e'f"), {}, '<c r="A4" t="inlineStr"><is><t>a&amp;b&lt;c&gt;d"e\'f</t></is></c>'),
        ((5, 1, "  blanks  "), {}, '<c r="A5" t="inlineStr"><is><t>  blanks  </t></is></c>'),
        ((6, 1, 10**30), {}, '<c r="A6"><v>1000000000000000000000000000000</v></c>'),
        ((7, 1, -0.0), {}, '<c r="A7"><v>-0.0</v></c>'),
        ((8, 1, 0), {}, '<c r="A8"><v>0</v></c>'),
        ((9, 1, pathlib.PurePosixPath("a/b")), {}, '<c r="A9" t="inlineStr"><is><t>a/b</t></is></c>'),
        # no spreadsheet holds NaN or an infinity: the cell is written as a none is
        ((2, 8, math.nan), {}, '<c r="H2" t="inlineStr"><is><t></t></is></c>'),
        ((2, 8, math.inf), {}, '<c r="H2" t="inlineStr"><is><t></t></is></c>'),
        ((1, 8, -math.inf), {"header": True}, '<c r="H1" t="inlineStr" s="1"><is><t></t></is></c>'),
    ],
)
def test_cell_xml(args, kw, expected):
    assert s._cell_xml(*args, **kw) == expected


# The characters XML 1.0 cannot hold; every other one is written as it is.
NOT_XML = [chr(c) for c in (*range(0x00, 0x09), 0x0B, 0x0C, *range(0x0E, 0x20), 0xFFFE, 0xFFFF)]


@pytest.mark.parametrize(
    "text, written",
    [pytest.param(f"삼성{c}전자", "삼성전자", id=f"U+{ord(c):04X}") for c in NOT_XML]
    + [
        pytest.param("".join(NOT_XML), "", id="all"),
        pytest.param("a\tb\nc\x7f\x85\ud7ff\ue000\ufeff\ufffd\uffef\U00010000\U0010ffff", None, id="others"),
        pytest.param("\uffff\uffff&\x01<\ufffe>", "&amp;&lt;&gt;", id="escaped"),
    ],
)
def test_text_cells_leave_out_what_xml_cannot_hold(tmp_path, text, written):
    written = text if written is None else written
    cell = f'<c r="A2" t="inlineStr"><is><t>{written}</t></is></c>'
    assert s._cell_xml(2, 1, text) == cell
    row = [text, math.nan, math.inf, -math.inf] + [text] * 12
    sheet = s._sheet_xml([row])
    assert cell in sheet  # one cell writer for both
    ET.fromstring(sheet.encode())
    path = tmp_path / "x.xlsx"
    s.write_xlsx(path, [row])
    assert s.validate_xlsx(path, 1) == (1, 16)
    [_, got] = [[c.value for c in r] for r in openpyxl.load_workbook(path)["Earnings Scan"].iter_rows()]
    kept = ET.fromstring(f"<t>{written}</t>").text or ""
    assert got == [kept, "", "", ""] + [kept] * 12


def test_number_text_equals_the_hosts_repr():
    rnd = random.Random(20)
    values = [0.0, -0.0, 1e16, 9999999999999998.0, 1e15, 1e-4, 9.999999999999999e-05, 1e-5, 5e-324,
              1.7976931348623157e308, 2.0**63, 1e22, 0.1, 1 / 3, 123456.0, -150.0]
    for _ in range(40000):
        values.append(struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0])
        values.append(round(rnd.uniform(-1e7, 1e7), rnd.randint(0, 9)))
        values.append(rnd.uniform(-300, 300) * 10.0 ** rnd.randint(-8, 20))
    values = [v for v in values if math.isfinite(v)]
    rows = [values[i:i + 16] for i in range(0, len(values), 16)]
    got = re.findall(r"<v>([^<]*)</v>", s._sheet_xml(rows))
    assert got == [repr(v) for v in values]


def test_workbook_replaces_a_file_and_leaves_no_temporary_file(tmp_path):
    path = tmp_path / "x.xlsx"
    path.write_bytes(b"old")
    s.write_xlsx(str(path), [])
    assert [p.name for p in tmp_path.iterdir()] == ["x.xlsx"]
    assert s.validate_xlsx(path, 0) == (0, 16)


def test_a_large_worksheet_deflated_in_blocks_reads_back_whole(tmp_path):
    rnd = random.Random(3)
    rows = [[f"회사{i}", f"{i:06d}"] + [rnd.uniform(-1e4, 1e4) for _ in range(14)] for i in range(6000)]
    path = tmp_path / "big.xlsx"
    s.write_xlsx(path, rows)
    expected = s._sheet_xml(rows).encode()
    assert len(expected) > 2 * 1024 * 1024  # several blocks
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        info = zf.getinfo("xl/worksheets/sheet1.xml")
        assert info.compress_size < info.file_size
        assert zf.read(info) == expected
    assert s.validate_xlsx(path, 6000) == (6000, 16)


def test_workbook_failures_leave_nothing_behind(tmp_path):
    with pytest.raises(IsADirectoryError):
        s.write_xlsx(tmp_path, small_rows())
    with pytest.raises(FileNotFoundError) as err:
        s.write_xlsx(tmp_path / "missing" / "x.xlsx", small_rows())
    assert err.value.filename == str(tmp_path / "missing" / "x.xlsx")
    rows = small_rows()
    rows[1][0] = "lone \ud800 surrogate"
    with pytest.raises(UnicodeEncodeError):
        s.write_xlsx(tmp_path / "x.xlsx", rows)
    assert not list(tmp_path.iterdir())


def test_workbook_memory_running_out(tmp_path):
    # Under address-space ceilings from nothing to what the writing needs, a workbook large enough to be
    # compressed on several threads is written whole or raises MemoryError, leaving no file behind; the
    # compressor running out of memory was once reported as an OSError ("deflate failed").
    code = UNDER_CEILINGS + textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {os.path.dirname(os.path.dirname(__file__))!r})
        import velquin._seasonsheet as s
        from support import fake_earnings as fake
        rows = s.export_rows(fake.sample_rows(), amount_unit="eok") * 400
        folder = {str(tmp_path)!r}

        def write():
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            try:
                s.write_xlsx(os.path.join(folder, "x.xlsx"), rows)
            except MemoryError:
                if os.listdir(folder):
                    return "MemoryError, a file left"
                raise
            return "written"

        print(outcomes_under_ceilings(write))
    """)
    proc = run_python(code, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] == "['MemoryError', 'read']", proc.stdout


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice (soffice) is not installed on this machine")
def test_libreoffice_reads_the_same_cells(tmp_path):
    path = tmp_path / "x.xlsx"
    rows = small_rows() + [["긴 이름 " * 5, "000660", "00164779", "", "", "", "", 10**15, 1 / 3, -7.25, None, 1e-06, 0, 99.9,
                            "", "줄\n바꿈"]]
    s.write_xlsx(path, rows)
    env = dict(os.environ, HOME=str(tmp_path))
    subprocess.run(["soffice", "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false",
                    "--outdir", str(tmp_path), str(path)], env=env, capture_output=True, timeout=180, check=True)
    with open(tmp_path / "x.csv", encoding="utf-8", newline="") as fh:
        cells = list(csv.reader(fh))
    assert cells[0] == s.EXPORT_HEADERS
    assert len(cells) == len(rows) + 1
    for want_row, got_row in zip(rows, cells[1:]):
        for want, got in zip(want_row, got_row):
            if isinstance(want, (int, float)):
                assert float(got) == pytest.approx(want, rel=1e-14, abs=0), (want, got)
            else:
                assert got == ("" if want is None else want)


# ---------------------------------------------------------------- read-back checks


def _csv_file(path, records, bom=True):
    with open(path, "w", encoding="utf-8-sig" if bom else "utf-8", newline="") as fh:
        csv.writer(fh).writerows(records)
    return path


H = list(s.EXPORT_HEADERS)
ROW = ["x"] * 16


@pytest.mark.parametrize(
    "records, expected, message",
    [
        ([H], 0, None),
        ([H, ROW, ROW], 2, None),
        ([H[:15]], 0, "CSV 헤더 검증 실패."),
        ([H + ["extra"]], 0, "CSV 헤더 검증 실패."),
        ([["X"] + H[1:], ROW], 5, "CSV 헤더 검증 실패."),  # the header is checked before the count
        ([H] + [ROW] * 4, 5, "CSV 행 수 검증 실패: 기대 5, 실제 4."),
        ([H, ROW, ROW[:15]], 2, "CSV 열 수 검증 실패."),
        ([H, ROW + ["y"]], 1, "CSV 열 수 검증 실패."),
        ([H, ROW[:15]], 2, "CSV 행 수 검증 실패: 기대 2, 실제 1."),  # the count comes first
    ],
)
def test_validate_csv(tmp_path, records, expected, message):
    path = _csv_file(tmp_path / "x.csv", records)
    if message is None:
        assert s.validate_csv(path, expected) == (expected, 16)
    else:
        with pytest.raises(ValueError) as err:
            s.validate_csv(path, expected)
        assert str(err.value) == message


def test_validate_csv_missing_and_empty_files(tmp_path):
    for path in (tmp_path / "missing.csv", tmp_path / "empty.csv"):
        if path.name == "empty.csv":
            path.write_bytes(b"")
        with pytest.raises(ValueError) as err:
            s.validate_csv(str(path), 0)
        assert str(err.value) == f"CSV 파일 생성 실패: {path}"
    (tmp_path / "bom.csv").write_bytes(b"\xef\xbb\xbf")
    with pytest.raises(ValueError, match="^CSV 헤더 검증 실패.$"):
        s.validate_csv(tmp_path / "bom.csv", 0)
    (tmp_path / "latin.csv").write_bytes(b"\xff\xfe,")
    with pytest.raises(UnicodeDecodeError):
        s.validate_csv(tmp_path / "latin.csv", 0)


def _xlsx_file(path, sheet):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("xl/worksheets/sheet1.xml", sheet)
    return path


def _sheet(*rows, prefix=""):
    ns = s._XLSX_NS["main"]
    p = prefix + ":" if prefix else ""
    decl = f'xmlns:{prefix}="{ns}"' if prefix else f'xmlns="{ns}"'
    return f'<{p}worksheet {decl}><{p}sheetData>{"".join(rows)}</{p}sheetData></{p}worksheet>'


def _row(texts, p=""):
    p = p + ":" if p else ""
    return f"<{p}row>" + "".join(f"<{p}c t=\"inlineStr\"><{p}is><{p}t>{t}</{p}t></{p}is></{p}c>" for t in texts) + f"</{p}row>"


@pytest.mark.parametrize(
    "sheet, expected, result",
    [
        (_sheet(_row(H)), 0, (0, 16)),
        (_sheet(_row(H, "x"), _row(ROW, "x"), prefix="x"), 1, (1, 16)),
        (_sheet(_row(H), _row(ROW[:15])), 1, "XLSX 열 수 검증 실패."),
        (_sheet(_row(H), _row(ROW)), 3, "XLSX 행 수 검증 실패: 기대 3, 실제 1."),
        (_sheet(_row(H[:15])), 0, "XLSX 헤더 검증 실패."),
        (_sheet(), 0, "XLSX 헤더 검증 실패."),
        # rows of another namespace are not rows of the worksheet
        (_sheet(_row(H)).replace("<row>", '<row xmlns="urn:other">', 1), 0, "XLSX 헤더 검증 실패."),
    ],
)
def test_validate_xlsx(tmp_path, sheet, expected, result):
    path = _xlsx_file(tmp_path / "x.xlsx", sheet)
    if isinstance(result, tuple):
        assert s.validate_xlsx(path, expected) == result
    else:
        with pytest.raises(ValueError) as err:
            s.validate_xlsx(path, expected)
        assert str(err.value) == result


@pytest.mark.parametrize(
    "cell, finite",
    [(f"<c><v>{v}</v></c>", False)
     for v in ("nan", "NaN", "inf", "-INF", "Infinity", "1e999", "-1e400", "", "x", "1,5")]
    + [(f"<c><v>{v}</v></c>", True) for v in ("1.5", "-0.0", "1e+16", "12345678901234567890", " 2 ", "+3", "1e-400")]
    + [("<c><is><t>x</t></is><v>nan</v></c>", True)],  # the cell's text is its inline text
)
def test_validate_xlsx_refuses_a_number_cell_that_is_not_finite(tmp_path, cell, finite):
    sheet = _sheet(_row(H), _row(ROW), _row(ROW[:15]).replace("</row>", cell + "</row>"))
    path = _xlsx_file(tmp_path / "x.xlsx", sheet)
    if finite:
        assert s.validate_xlsx(path, 2) == (2, 16)
    else:
        with pytest.raises(ValueError, match="^XLSX 숫자 셀 검증 실패.$"):
            s.validate_xlsx(path, 2)


def test_validate_xlsx_reader_errors(tmp_path):
    for name in ("missing.xlsx", "empty.xlsx"):
        path = tmp_path / name
        if name == "empty.xlsx":
            path.write_bytes(b"")
        with pytest.raises(ValueError) as err:
            s.validate_xlsx(path, 0)
        assert str(err.value) == f"XLSX 파일 생성 실패: {path}"
    (tmp_path / "text.xlsx").write_text("not a zip")
    with pytest.raises(zipfile.BadZipFile):
        s.validate_xlsx(tmp_path / "text.xlsx", 0)
    with zipfile.ZipFile(tmp_path / "other.xlsx", "w") as zf:
        zf.writestr("xl/workbook.xml", "<workbook/>")
    with pytest.raises(KeyError):
        s.validate_xlsx(tmp_path / "other.xlsx", 0)
    for bad in ("<worksheet><sheetData>", "", "<a>&undefined;</a>", "<a/><b/>"):
        _xlsx_file(tmp_path / "bad.xlsx", bad)
        with pytest.raises(ET.ParseError):
            s.validate_xlsx(tmp_path / "bad.xlsx", 0)


def test_read_xlsx_rows_takes_inline_text_then_value_and_keeps_short_rows(tmp_path):
    ns = s._XLSX_NS["main"]
    sheet = (
        f'<worksheet xmlns="{ns}"><sheetData>'
        '<row><c><is><t>a</t></is><v>9</v></c><c t="n"><v>1.5</v></c><c/><c><is><t/></is></c>'
        "<c><is/><is><t>second</t></is></c><c><v><![CDATA[x&y]]></v></c><c><is><t>p<!--c-->q</t></is></c></row>"
        '<row><c r="Z9"><v>2</v></c></row>'
        f'<row xmlns="urn:x"><c><v>ignored</v></c></row>'
        "</sheetData>"
        "<other><sheetData><row><c><v>nested</v></c></row></sheetData></other>"
        "</worksheet>"
    )
    path = _xlsx_file(tmp_path / "x.xlsx", sheet)
    assert s._read_xlsx_rows(path) == [["a", "1.5", "", "", "second", "x&y", "pq"], ["2"], ["nested"]]
    assert s._read_xlsx_rows(path) == _element_tree_rows(sheet)


def _element_tree_rows(sheet):
    """The same reading done with ElementTree."""
    m = {"main": s._XLSX_NS["main"]}
    rows = []
    for row in ET.fromstring(sheet).findall(".//main:sheetData/main:row", m):
        cells = []
        for c in row.findall("main:c", m):
            t = c.find("main:is/main:t", m)
            v = c.find("main:v", m)
            cells.append((t.text or "") if t is not None else (v.text or "") if v is not None else "")
        rows.append(cells)
    return rows


def _block(*rows):
    return "<sheetData>" + "".join(rows) + "</sheetData>"


@pytest.mark.parametrize(
    "sheet, result",
    [
        # a block inside a row: its rows come after all rows of the block around it
        (_sheet(_row(H).replace("</row>", _block(_row(ROW)) + "</row>")), (1, 16)),
        (_sheet(_row(H).replace("</row>", _block(_row(ROW[:3])) + "</row>"), _row(ROW)), "XLSX 열 수 검증 실패."),
        (_sheet(_row(H).replace("</row>", _block(_row(ROW)) + "</row>"), _row(ROW)), (2, 16)),
        # the outer block's later row is still its row, read before the inner block's
        (_sheet("<x>" + _block(_row(H)) + "</x>", _row(ROW)), "XLSX 헤더 검증 실패."),
        # an empty first block: the header is the first row of the next one
        (_sheet().replace("</worksheet>", _block(_row(H), _row(ROW)) + "</worksheet>"), (1, 16)),
    ],
)
def test_validate_xlsx_reads_blocks_as_the_table_does(tmp_path, sheet, result):
    path = _xlsx_file(tmp_path / "x.xlsx", sheet)
    table = _element_tree_rows(sheet)
    assert s._read_xlsx_rows(path) == table
    if isinstance(result, tuple):
        assert table[0] == H and s.validate_xlsx(path, len(table) - 1) == result
    else:
        with pytest.raises(ValueError, match="^" + re.escape(result) + "$"):
            s.validate_xlsx(path, len(table) - 1)


MEMORY_CHILD = """
import velquin._seasonsheet as s
def peak_kb():
    return int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1])
s.validate_xlsx({small!r}, 2)  # first use out of the way
before = peak_kb()
print(*s.validate_xlsx({big!r}, {n}), peak_kb() - before)
"""


def test_the_workbook_is_read_back_in_memory_flat_in_the_row_count(tmp_path):
    rows = small_rows() * 15000
    big, small = tmp_path / "big.xlsx", tmp_path / "small.xlsx"
    s.write_xlsx(big, rows)
    s.write_xlsx(small, small_rows())
    with zipfile.ZipFile(big) as zf:
        sheet_size = zf.getinfo("xl/worksheets/sheet1.xml").file_size
    assert sheet_size > 20 * 1024 * 1024
    out = run_python(MEMORY_CHILD.format(small=str(small), big=str(big), n=len(rows)), cwd=tmp_path, timeout=120)
    found_rows, columns, grown_kb = map(int, out.stdout.split())
    assert (found_rows, columns) == (len(rows), 16), out.stderr
    assert grown_kb * 1024 < sheet_size / 8  # a tree of the sheet took about 15 times its size


def test_read_xlsx_rows_expands_no_entity(tmp_path):
    ns = s._XLSX_NS["main"]
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    sheet = (
        f'<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY e "EXPANDED">'
        f'<!ENTITY ext SYSTEM "{secret.as_uri()}">]>'
        f'<worksheet xmlns="{ns}"><sheetData><row><c><is><t>a&e;b&ext;c</t></is></c></row></sheetData></worksheet>'
    )
    assert s._read_xlsx_rows(_xlsx_file(tmp_path / "x.xlsx", sheet)) == [["abc"]]
    # A billion laughs is refused as malformed, not expanded.
    lol = "".join(f'<!ENTITY l{i} "{"&l%d;" % (i - 1) * 10}">' for i in range(1, 10))
    bomb = (
        f'<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY l0 "lol">{lol}]>'
        f'<worksheet xmlns="{ns}"><sheetData><row><c><is><t>&l9;</t></is></c></row></sheetData></worksheet>'
    )
    with pytest.raises(ET.ParseError):
        s._read_xlsx_rows(_xlsx_file(tmp_path / "bomb.xlsx", bomb))
