"""material_report_summary on correction filings: whether the reading is complete follows
the summary's own word on its claim (Summary.read_as_corrected), and a filing with thousands of rows
in its table of changes gets a reply within the budget. The server runs in this process under the
SDK's in-memory client, against a fake DART on 127.0.0.1."""
import asyncio
import json

import pytest

import velquin
from velquin import _keyfiling

from support import server_world as fakes
from support.correction_filing import CB, ROWS, WITHDRAWN, filing, fund_rows, notice

RNO = "20230705000654"
READ = "정정 공시예요: 값은 정정 후 내용에서 읽었어요."


def reply(monkeypatch, tmp_path, member: bytes) -> tuple[str, list[str], dict]:
    """The reply on a filing of one member: its whole text, its lines before the provenance record,
    and the record."""
    s = fakes.Services(latest_version=velquin.__version__, documents={RNO: [member]})
    fakes.serve_here(monkeypatch, tmp_path, s)

    async def main():
        async with fakes.in_memory_client() as client:
            result = await client.call_tool("material_report_summary", {"rcept_no": RNO})
            assert not result.isError
            return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")

    try:
        text = asyncio.run(main())
    finally:
        s.close()
    body, record = text.split("PROVENANCE_JSON_START\n")
    return text, body.split("\n"), json.loads(record.split("\n")[0])


def test_a_caption_unit_reads_as_the_corrected_amount(monkeypatch, tmp_path):
    rows = ((("사채의 권면총액",), "30,000", "20,000"),) + ROWS[1:]
    _, lines, record = reply(monkeypatch, tmp_path, filing(notice(*rows, caption="<P>3. 정정사항 (단위 : 백만원)</P>")).encode())
    assert "| 사채 총액(권면총액) | 20,000,000,000 (원) | 2. 사채의 권면(전자등록)총액 (원) |" in lines
    assert any(line.startswith("⚠️ " + READ) for line in lines)
    assert record["data_completeness"] == "complete"


@pytest.mark.parametrize("claimed, completeness", [(True, "complete"), (False, "partial")])
def test_completeness_follows_the_summarys_word_on_its_claim(monkeypatch, tmp_path, claimed, completeness):
    # the line's text is the same either way: the server reads the field, not the line's beginning
    summarize = _keyfiling.summarize

    def told(form):
        s = summarize(form)
        s.correction, s.read_as_corrected = READ, claimed
        return s

    monkeypatch.setattr(_keyfiling, "summarize", told)
    _, lines, record = reply(monkeypatch, tmp_path, filing(notice(*ROWS)).encode())
    assert "⚠️ " + READ in lines
    assert record["data_completeness"] == completeness


def test_thousands_of_rows_get_a_reply_within_the_budget(monkeypatch, tmp_path):
    text, lines, record = reply(monkeypatch, tmp_path, filing(notice(*fund_rows(8000))).encode())
    assert len(text) < 25_000
    assert "| 자금조달 목적 | 시설자금 10,000,000,000 (원); 채무상환자금 20,000,000,000 (원) | 4. 자금조달의 목적 |" in lines
    assert record["data_completeness"] == "partial"


LONG = "가" * 30_000


@pytest.mark.parametrize("member", [
    filing(notice(((f"전환가액 (원/주) {LONG}",), "12,345", "11,000")), withdrawn="", corrected=WITHDRAWN),
    CB.replace('<TD COLSPAN="2">전환가액 (원/주)</TD>', f'<TD COLSPAN="2">전환가액 (원/주) {LONG}</TD>'),
], ids=["item of a row of the table of changes", "label of an ordinary form"])
def test_a_long_label_is_cut_as_a_value_is(monkeypatch, tmp_path, member):
    text, lines, _ = reply(monkeypatch, tmp_path, member.encode())
    assert len(text) <= 25_000
    row = next(line for line in lines if line.startswith("| 전환가액 |"))
    assert row.endswith("가… (원문 계속) |")


def test_a_table_of_changes_with_its_header_alone_reads_as_none(monkeypatch, tmp_path):
    _, lines, record = reply(monkeypatch, tmp_path, filing(notice(), withdrawn="", corrected=WITHDRAWN).encode())
    assert "⚠️ 정정 공시예요: 정정 전과 정정 후 내용을 가려 읽지 못했어요. 원문의 정정사항을 확인해 주세요." in lines
    assert record["data_completeness"] == "partial"
