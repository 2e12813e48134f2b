"""The export command (module ``sheetrun``): options, exit statuses and output, in
this process with a stand-in export, and as its console script."""
import asyncio
import io
import sys

import pytest

import velquin._seasonsheet as seasonsheet
from support.home import user_env
from support.scripts import run_script
import velquin.sheetrun as sheetrun

SUMMARY = "# 실적 스캔 파일 생성\n\n검증: 0행 × 16열 정상 확인"


class _Result:
    def to_markdown(self):
        return SUMMARY


@pytest.fixture
def export(monkeypatch):
    """Replaces run_export; `export.calls` lists the keywords of each run, `export.error` is raised when set."""

    class Stub:
        calls = []
        error = None

        async def __call__(self, **kw):
            self.calls.append(kw)
            if self.error is not None:
                raise self.error
            return _Result()

    stub = Stub()
    stub.calls = []
    monkeypatch.setattr(seasonsheet, "run_export", stub)
    return stub


def test_parser_options_and_defaults():
    parser = sheetrun.build_parser()
    assert parser.prog == "velquin-export-earnings"
    assert parser.description == "Export a Velquin earnings-season scan to XLSX/CSV."
    ns = parser.parse_args(["--period", "2025Q3"])
    assert vars(ns) == dict(period="2025Q3", universe="kospi", sort_by="op_yoy", direction="desc", max_rows=1000,
                            output_format="xlsx", amount_unit="eok", fs_div="CFS")
    ns = parser.parse_args(["--period", "2025", "--universe", "00126380,00164779", "--sort-by", "op_margin",
                            "--direction", "asc", "--max-rows", "25", "--output-format", "both", "--amount-unit",
                            "won", "--fs-div", "OFS"])
    assert vars(ns) == dict(period="2025", universe="00126380,00164779", sort_by="op_margin", direction="asc",
                            max_rows=25, output_format="both", amount_unit="won", fs_div="OFS")
    assert parser.parse_args(["--period", "x", "--format", "csv"]).output_format == "csv"
    assert sheetrun._SORT_CHOICES == ("rev_yoy", "op_yoy", "ni_yoy", "op_margin", "rev", "op", "ni")
    assert sheetrun._FORMAT_CHOICES == ("xlsx", "csv", "both")
    text = parser.format_help()
    assert 'Reporting period, e.g. "2026Q1" or "2025".' in text
    assert '"all", "kospi", "kosdaq", or comma-separated DART corp_code values.' in " ".join(text.split())


def test_success_prints_the_summary_and_one_line_feed(export, capsys):
    assert sheetrun.main(["--period", "2025Q3", "--format", "both", "--max-rows", "7"]) == 0
    out = capsys.readouterr()
    assert out.out == SUMMARY + "\n" and out.err == ""
    assert export.calls == [dict(period="2025Q3", universe="kospi", sort_by="op_yoy", direction="desc", max_rows=7,
                                 output_format="both", amount_unit="eok", fs_div="CFS")]


@pytest.mark.parametrize(
    "error, line",
    [
        (ValueError("period가 비어있습니다 (예: 2026Q1 / 2025H1 / 2024)."), "Error: period가 비어있습니다 (예: 2026Q1 / 2025H1 / 2024).\n"),
        (RuntimeError(""), "Error: \n"),
        (KeyError("x"), "Error: 'x'\n"),
        (OSError("GET https://h/api/x.json?crtfc_key=0123456789abcdef0123 failed"), "Error: GET https://h/api/x.json?crtfc_key=*** failed\n"),
    ],
)
def test_an_ordinary_failure_is_one_error_line(export, capsys, error, line):
    export.error = error
    assert sheetrun.main(["--period", "2025"]) == 1
    out = capsys.readouterr()
    assert out.err == line and out.out == ""


def test_interrupts_are_not_caught(export):
    export.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        sheetrun.main(["--period", "2025"])


def test_inside_a_running_loop_the_command_reports_an_error(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))

    async def inside():
        # as with asyncio.run(coro) in Python: the coroutine it could not run is never awaited
        with pytest.warns(RuntimeWarning, match="never awaited"):
            return sheetrun.main(["--period", "2025"])

    assert asyncio.run(inside()) == 1
    assert capsys.readouterr().err.startswith("Error: asyncio.run() cannot be called from a running event loop")
    assert not (tmp_path / "home").exists()


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["--period", "2025", "--format", "XLSX"],
        ["--period", "2025", "--fs-div", "cfs"],
        ["--period", "2025", "--amount-unit", "Won"],
        ["--period", "2025", "--max-rows", "abc"],
        ["--period", "2025", "--sort-by", "margin"],
        ["--period", "2025", "--bogus"],
    ],
)
def test_option_errors_exit_2_before_the_export(export, capsys, argv):
    with pytest.raises(SystemExit) as stop:
        sheetrun.main(argv)
    assert stop.value.code == 2
    assert export.calls == [] and "usage: velquin-export-earnings" in capsys.readouterr().err


def test_help_exits_0_on_standard_output(export, capsys):
    with pytest.raises(SystemExit) as stop:
        sheetrun.main(["--help"])
    assert stop.value.code == 0
    assert "usage: velquin-export-earnings" in capsys.readouterr().out and export.calls == []


def test_a_stream_that_cannot_switch_encoding_is_kept(export, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    assert sheetrun.main(["--period", "2025"]) == 0
    assert out.getvalue() == SUMMARY + "\n"


def test_max_rows_beyond_the_bound_fails_in_the_export(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "home"))
    assert sheetrun.main(["--period", "2025", "--max-rows", "5000"]) == 1
    assert capsys.readouterr().err == "Error: max_rows는 1~3000 정수여야 합니다 (받음: 5000).\n"
    assert not (tmp_path / "home").exists()


# ---------------------------------------------------------------- console script


def _run(tmp_path, *args):
    env = user_env(tmp_path, VELQUIN_HOME=tmp_path / "home", MOSSGROVE_TELEMETRY="0", PYTHONIOENCODING="utf-8")
    return run_script("velquin-export-earnings", args, env=env, cwd=tmp_path)


def test_console_script_help_and_option_error(tmp_path):
    helped = _run(tmp_path, "--help")
    assert helped.returncode == 0 and helped.stdout.decode().startswith("usage: velquin-export-earnings")
    missing = _run(tmp_path)
    assert missing.returncode == 2 and b"--period" in missing.stderr and missing.stdout == b""
    assert not (tmp_path / "home").exists()


def test_console_script_error_line(tmp_path):
    done = _run(tmp_path, "--period", "2025", "--max-rows", "5000")
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode() == "Error: max_rows는 1~3000 정수여야 합니다 (받음: 5000).\n"
