"""The keys the server knows, DART_API_KEY's and the keychain's, learned once as it starts serving,
and masked wherever it writes: every message of its MCP stream, every line of its log (standard
error) and every call record. The server as an AI client starts it, under the SDK's stdio client,
with a file-backed keychain; and in this process, under the SDK's in-memory client, with a
keychain that does not answer."""
import asyncio
import json

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.shared.exceptions import McpError
from pydantic import AnyUrl

import velquin
from support import keychain
from support import server_world as fakes
from support.home import files_showing_key

KEY = fakes.KEY  # DART_API_KEY's, where the test sets it
STORED = "8d2f4a6c1e3b5a7d9c0e2f4a6b8d1c3e5f7a9b0c"  # the keychain's


def text_of(result) -> str:
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


async def _requests(params, errlog, requests):
    async with stdio_client(params, errlog=errlog) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            answers = []
            for ask in requests:
                try:
                    answers.append(await ask(session))
                except McpError as error:
                    answers.append(error)
            return answers


def serve(home, requests, env_key=None, stored_key=None):
    """A fresh server started by the SDK's client in `home` (DART_API_KEY set to `env_key`, the
    keychain holding `stored_key`): the answers to `requests` (functions of the session), each an
    McpError where the request failed."""
    services = fakes.Services(latest_version=velquin.__version__)
    command, args, extra = fakes.server_command()
    env = dict(fakes.server_env(home, services), **extra, PYTHON_KEYRING_BACKEND=keychain.BACKEND,
               XDG_DATA_HOME=str(home / "data"))
    env.pop("DART_API_KEY")
    if env_key:
        env["DART_API_KEY"] = env_key
    if stored_key:
        keychain.store_key(keychain.keyring_file(home / "data"), stored_key)
    params = StdioServerParameters(command=command, args=args, env=env, cwd=str(home))
    try:
        with open(home / "stderr.log", "w", encoding="utf-8") as errlog:
            return asyncio.run(asyncio.wait_for(_requests(params, errlog, requests), 120))
    finally:
        services.close()


def call(name, arguments):
    return lambda session: session.call_tool(name, arguments)


def call_records(home) -> list[dict]:
    return [json.loads(line) for f in sorted((home / "velquin" / "logs").glob("metrics_*.jsonl"))
            for line in f.read_text(encoding="utf-8").splitlines()]


# The first call of a session, with the key in the keychain only, refused for the key it names: the reply,
# the call record and the log (a file of the home, as clients keep it) show it masked.
@pytest.mark.parametrize("tool, arguments, shown", [
    ("list_disclosures", {"corp_code": STORED}, "받음: '***'"),
    ("document_tables", {"rcept_no": STORED}, "'***'"),
    ("earnings_season_scan", {"period": STORED}, "'***'"),
    (STORED, {}, "Unknown tool: ***"),
], ids=["list", "document", "scan", "tool-named"])
def test_the_first_refused_call_is_masked_in_its_record_and_the_log(tmp_path, tool, arguments, shown):
    [result] = serve(tmp_path, [call(tool, arguments)], stored_key=STORED)
    assert result.isError and shown in text_of(result), text_of(result)
    if tool != STORED:
        [record] = call_records(tmp_path)
        assert "***" in json.dumps(record["kwargs"], ensure_ascii=False)
    assert files_showing_key(tmp_path, STORED) == []


# Requests other than tool calls that name the key, whichever store holds it: their errors and the log.
@pytest.mark.parametrize("kept", ["environment", "keychain"])
def test_resource_and_prompt_errors_show_the_key_masked(tmp_path, kept):
    key = KEY if kept == "environment" else STORED
    resource, prompt = serve(tmp_path, [lambda s: s.read_resource(AnyUrl(f"file:///{key}")),
                                        lambda s: s.get_prompt(key)],
                             env_key=key if kept == "environment" else None,
                             stored_key=key if kept == "keychain" else None)
    assert (resource.error.message, prompt.error.message) == ("Unknown resource: file:///***", "Unknown prompt: ***")
    assert files_showing_key(tmp_path, key) == []


# DART_API_KEY holds one key and the keychain another: both are keys the server knows.
def test_the_keychains_key_beside_the_environments_is_masked(tmp_path):
    found, refused = serve(tmp_path, [call("search_company", {"query": STORED}),
                                      call("list_disclosures", {"corp_code": STORED.upper()})],
                           env_key=KEY, stored_key=STORED)
    assert text_of(found).startswith("'***'에 맞는 회사를 찾지 못했어요.") and not found.isError
    assert refused.isError and "받음: '***'" in text_of(refused)
    assert [r["kwargs"] for r in call_records(tmp_path)] == [
        {"query": "***", "limit": 20}, {"corp_code": "***", "bgn_de": None, "end_de": None, "page_count": 20}]
    assert files_showing_key(tmp_path, STORED) == []


# A keychain that hangs costs the server one bounded read (its service and the older one) when it starts
# serving, and no call another: not one that needs no key, nor one that does.
def test_a_keychain_that_hangs_is_read_once_per_process(monkeypatch, tmp_path):
    backend = keychain.Unanswering()
    services = fakes.Services(latest_version=velquin.__version__)
    fakes.serve_here(monkeypatch, tmp_path, services)
    monkeypatch.delenv("DART_API_KEY")
    keychain.use(monkeypatch, backend)
    version = f"velquin {velquin.__version__}"

    async def main():
        async with fakes.in_memory_client() as client:
            replies = [await client.call_tool("server_version", {}) for _ in range(3)]
            read_by_then = backend.calls
            replies += [await client.call_tool(name, arguments) for name, arguments in [
                ("search_company", {"query": "삼성전자"}), ("diagnose", {}), ("server_version", {})]]
            return read_by_then, replies

    try:
        read_by_then, replies = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        services.close()
    assert (read_by_then, backend.calls) == (2, 2)
    assert [text_of(r) for r in replies[:3] + replies[-1:]] == [version] * 4
    assert text_of(replies[3]).startswith("⚠️ DART 인증키가 아직 없어요.")
    assert "- 상태: 없음" in text_of(replies[4])
