"""The export run (``run_export``), its records and the Markdown summary, with a
stand-in scan installed as ``velquin._earnings``."""
import asyncio
import csv
import dataclasses
import inspect
import math
import pathlib
import sys
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
import pytest

import velquin._seasonsheet as s
from support import fake_earnings as fake


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def scan(monkeypatch):
    """Installs a stand-in scan; call it again to replace the rows or the outcome."""

    def install(rows=None, **kw):
        mod = fake.make_module(fake.sample_rows() if rows is None else rows, **kw)
        monkeypatch.setitem(sys.modules, "velquin._earnings", mod)
        return mod

    return install


def run(**kw):
    kw.setdefault("period", "2025Q3")
    return asyncio.run(s.run_export(**kw))


def test_signature_and_records():
    sig = inspect.signature(s.run_export)
    assert inspect.iscoroutinefunction(s.run_export)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("period", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
        ("universe", inspect.Parameter.KEYWORD_ONLY, "kospi"),
        ("sort_by", inspect.Parameter.KEYWORD_ONLY, "op_yoy"),
        ("direction", inspect.Parameter.KEYWORD_ONLY, "desc"),
        ("max_rows", inspect.Parameter.KEYWORD_ONLY, 1000),
        ("output_format", inspect.Parameter.KEYWORD_ONLY, "xlsx"),
        ("amount_unit", inspect.Parameter.KEYWORD_ONLY, "eok"),
        ("fs_div", inspect.Parameter.KEYWORD_ONLY, "CFS"),
        ("output_dir", inspect.Parameter.KEYWORD_ONLY, None),
        ("cache", inspect.Parameter.KEYWORD_ONLY, None),
    ]
    assert [f.name for f in dataclasses.fields(s.ExportFile)] == ["format", "path", "rows", "columns", "bytes"]
    fields = dataclasses.fields(s.ExportResult)
    assert [f.name for f in fields] == ["files", "row_count", "column_count", "universe_size", "data_count",
                                        "missing", "amount_unit", "warnings", "basis_note"]
    assert fields[-1].default == "" and all(f.default is dataclasses.MISSING for f in fields[:-1])
    with pytest.raises(TypeError):
        s.ExportFile("csv", "p", 1, 16)  # no defaults
    f = s.ExportFile("csv", pathlib.Path("p"), 1, 16, 10)
    f.rows = 2  # a plain mutable record
    assert f == s.ExportFile("csv", pathlib.Path("p"), 2, 16, 10)


def test_default_run_writes_one_workbook_in_the_exports_folder(home, scan):
    mod = scan(warnings=["유니버스 경고"])
    cache = object()
    result = run(universe="kosdaq", sort_by="rev", direction="asc", fs_div="OFS", cache=cache)
    assert mod.calls == [dict(period="2025Q3", universe="kosdaq", sort_by="rev", direction="asc", limit=1000,
                              fs_div="OFS", cache=cache)]
    [f] = result.files
    assert f.format == "xlsx" and f.path.parent == home / "exports"
    assert f.path.name.startswith("earnings_2025Q3_kosdaq_OFS_") and f.path.suffix == ".xlsx"
    assert (f.rows, f.columns, f.bytes) == (2, 16, f.path.stat().st_size)
    assert (result.row_count, result.column_count, result.universe_size, result.data_count, result.missing) == (2, 16, 5, 2, 3)
    assert result.amount_unit == "eok" and result.warnings == ["유니버스 경고"]
    assert result.basis_note == fake.basis_note("11014", fake.sample_rows())
    ws = openpyxl.load_workbook(f.path)["Earnings Scan"]
    assert [c.value for c in ws[2]][:3] == ["삼성전자", "005930", "00126380"]


@pytest.mark.parametrize(
    "output_format, formats",
    [(None, ["xlsx"]), ("", ["xlsx"]), (" CSV ", ["csv"]), ("Both", ["xlsx", "csv"]), ("\txlsx\n", ["xlsx"])],
)
def test_output_format_is_normalised(home, scan, tmp_path, output_format, formats):
    scan()
    result = run(output_format=output_format, output_dir=tmp_path / "out")
    assert [f.format for f in result.files] == formats
    assert [f.path.suffix for f in result.files] == ["." + x for x in formats]
    assert len({f.path.with_suffix("") for f in result.files}) == 1  # one stem per run
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(f.path.name for f in result.files)


def test_amount_unit_is_normalised_and_shown(home, scan):
    scan()
    result = run(amount_unit=" WON ", output_format="csv")
    assert result.amount_unit == "won"
    assert "금액 단위: 원 숫자 / 금액 기준: " in result.to_markdown()
    with open(result.files[0].path, encoding="utf-8-sig") as fh:
        assert fh.read().splitlines()[1].split(",")[7] == "12345600000000"
    assert "금액 단위: 억원 숫자" in run().to_markdown()


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(output_format="pdf", amount_unit="usd"), "output_format은 xlsx/csv/both 중 하나여야 합니다 (받음: 'pdf')."),
        (dict(output_format="   "), "output_format은 xlsx/csv/both 중 하나여야 합니다 (받음: '')."),
        (dict(amount_unit="usd", max_rows=0), "amount_unit은 eok 또는 won이어야 합니다 (받음: 'usd')."),
        (dict(max_rows=0), "max_rows는 1~3000 정수여야 합니다 (받음: 0)."),
        (dict(max_rows=3001), "max_rows는 1~3000 정수여야 합니다 (받음: 3001)."),
        (dict(max_rows=10.5), "max_rows는 1~3000 정수여야 합니다 (받음: 10.5)."),
        (dict(max_rows=10.0), "max_rows는 1~3000 정수여야 합니다 (받음: 10.0)."),
        (dict(max_rows="100"), "max_rows는 1~3000 정수여야 합니다 (받음: 100)."),
        (dict(max_rows=10**30), "max_rows는 1~3000 정수여야 합니다 (받음: 1000000000000000000000000000000)."),
    ],
)
def test_bad_options_stop_before_the_scan(home, scan, kw, message):
    mod = scan()
    with pytest.raises(ValueError) as err:
        run(**kw)
    assert str(err.value) == message
    assert mod.calls == [] and not home.exists()


@pytest.mark.parametrize("max_rows", [1, 3000])
def test_max_rows_bounds_are_accepted(home, scan, max_rows):
    mod = scan()
    result = run(max_rows=max_rows)
    assert mod.calls[0]["limit"] == max_rows and result.row_count == min(2, max_rows)


def test_truncation_warning_follows_the_scans_warnings(home, scan):
    rows = [fake.sample_rows()[i % 2] for i in range(120)]
    scan(rows, data_count=250, warnings=["첫째", "둘째"])
    result = run(max_rows=100, output_format="both")
    assert result.row_count == 100 and [f.rows for f in result.files] == [100, 100]
    assert result.warnings == ["첫째", "둘째", "데이터 보유 250건 중 100건만 저장했습니다 (max_rows=100)."]
    scan(rows[:100], data_count=100)
    assert run(max_rows=100).warnings == []


def test_a_scan_without_data_still_writes_every_file(home, scan):
    scan([], data_count=0, universe_size=7)
    result = run(output_format="both")
    assert [(f.format, f.rows, f.columns) for f in result.files] == [("xlsx", 0, 16), ("csv", 0, 16)]
    assert result.row_count == 0 and result.missing == 7
    assert result.to_markdown().splitlines()[2] == "검증: 0행 × 16열 정상 확인"
    assert openpyxl.load_workbook(result.files[0].path)["Earnings Scan"].auto_filter.ref == "A1:P1"


def test_output_dir_is_created_and_used(home, scan, tmp_path):
    scan()
    target = tmp_path / "a" / "b" / "c"
    result = run(output_dir=str(target))
    assert result.files[0].path.parent == target and target.is_dir()
    assert not (home / "exports").exists()


def test_a_failing_scan_creates_no_folder(home, scan):
    scan(error=ValueError("period 형식 오류: '2025-Q1'. YYYY / YYYYQ1 / YYYYQ3 / YYYYH1 형식이어야 합니다."))
    with pytest.raises(ValueError, match="period 형식 오류"):
        run(period="2025-Q1")
    assert not home.exists()


def test_a_failing_csv_step_keeps_the_finished_workbook(home, scan, monkeypatch):
    scan()

    def broken(path, rows):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(s, "write_csv", broken)
    with pytest.raises(OSError, match="No space left"):
        run(output_format="both")
    [xlsx] = (home / "exports").iterdir()
    assert xlsx.suffix == ".xlsx" and s.validate_xlsx(xlsx, 2) == (2, 16)


def test_a_failed_read_back_ends_the_run(home, scan, monkeypatch):
    scan()
    monkeypatch.setattr(s, "write_xlsx", lambda path, rows: pathlib.Path(path).write_bytes(b""))
    with pytest.raises(ValueError, match="^XLSX 파일 생성 실패: "):
        run()


# The characters XML 1.0 cannot hold, which a company name from DART's JSON may carry.
NOT_XML = [chr(c) for c in (*range(0x00, 0x09), 0x0B, 0x0C, *range(0x0E, 0x20), 0xFFFE, 0xFFFF)]


@pytest.mark.parametrize("char", [pytest.param(c, id=f"U+{ord(c):04X}") for c in NOT_XML])
def test_texts_xml_cannot_hold_and_non_finite_numbers_export_in_both_formats(home, scan, char):
    name, product = f"삼성{char}전자", f"{char}메모리{char}"
    row = dataclasses.replace(fake.sample_rows()[0], corp_name=name, product=product, rev=math.inf,
                              rev_yoy=math.nan, op_yoy=-math.inf, op_margin=math.inf)
    scan([row])
    xlsx, csv_file = run(output_format="both").files
    assert [(f.format, f.rows, f.columns) for f in (xlsx, csv_file)] == [("xlsx", 1, 16), ("csv", 1, 16)]
    with zipfile.ZipFile(xlsx.path) as zf:
        ET.fromstring(zf.read("xl/worksheets/sheet1.xml"))
    [got] = list(openpyxl.load_workbook(xlsx.path)["Earnings Scan"].iter_rows(min_row=2, values_only=True))
    assert (got[0], got[6]) == ("삼성전자", "메모리")
    assert (got[7], got[8], got[10], got[11]) == ("", "", "", "")  # no number a spreadsheet refuses
    with open(csv_file.path, encoding="utf-8-sig", newline="") as fh:
        [_, record] = list(csv.reader(fh))
    assert (record[0], record[6]) == (name, product)  # the CSV holds the text as given
    assert (record[7], record[8], record[10], record[11]) == ("inf", "nan", "-inf", "inf")


def test_runs_never_touch_earlier_files(home, scan):
    scan()
    first = run(output_format="both")
    before = {f.path: (f.path.read_bytes(), f.path.stat().st_mtime_ns) for f in first.files}
    second = run(output_format="both")
    assert {f.path for f in first.files}.isdisjoint(f.path for f in second.files)
    assert {p: (p.read_bytes(), p.stat().st_mtime_ns) for p in before} == before


def _result(files, warnings=(), basis="", unit="eok"):
    return s.ExportResult(files=files, row_count=3, column_count=16, universe_size=950, data_count=812, missing=138,
                          amount_unit=unit, warnings=list(warnings), basis_note=basis)


def test_to_markdown_exact_text():
    files = [s.ExportFile("xlsx", pathlib.Path("/x/earnings_a.xlsx"), 3, 16, 999),
             s.ExportFile("csv", pathlib.Path("/x/earnings_a.csv"), 3, 16, 1000001)]
    text = _result(files, ["경고 하나", "경고 둘"]).to_markdown()
    assert text == "\n".join([
        "# 실적 스캔 파일 생성",
        "",
        "검증: 3행 × 16열 정상 확인",
        "금액 단위: 억원 숫자 / 금액 기준: 보고서 기준",
        "조회 회사: 950 / 데이터 보유: 812 / 결측: 138",
        "",
        "| 형식 | 파일 | 크기 | 검증 |",
        "|---|---|---:|---|",
        "| XLSX | `/x/earnings_a.xlsx` | 999 bytes | 3행 × 16열 |",
        "| CSV | `/x/earnings_a.csv` | 1,000,001 bytes | 3행 × 16열 |",
        "",
        "_CSV는 UTF-8 BOM과 표준 따옴표 처리를 적용했습니다. 한국 Excel에서는 XLSX 사용을 권장합니다._",
        "_⚠️ 경고 하나_",
        "_⚠️ 경고 둘_",
    ])


def test_to_markdown_without_csv_or_warnings_ends_with_the_table_row():
    files = [s.ExportFile("xlsx", pathlib.Path("/x/e.xlsx"), 3, 16, 1000)]
    text = _result(files, basis="연간 기준", unit="won").to_markdown()
    assert text.splitlines()[3] == "금액 단위: 원 숫자 / 금액 기준: 연간 기준"
    assert text.endswith("| XLSX | `/x/e.xlsx` | 1,000 bytes | 3행 × 16열 |")
    warned = _result(files, ["w"]).to_markdown()
    assert warned.endswith("| 3행 × 16열 |\n_⚠️ w_")
