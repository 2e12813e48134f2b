"""The keys the server knows, masked wherever it writes: every text of its MCP stream (never the
JSON-RPC envelope), every line of its log (standard error) and every call record. As its session
starts it learns DART_API_KEY's key, or without one the keychain's; then every key a lookup hands
out. The key lookups read the keychain anew on every call that needs the key, and only when
DART_API_KEY gives nothing. The server as an AI client starts it, under the SDK's stdio client,
with a file-backed keychain; and in this process, under the SDK's in-memory client, with keychains
that count their reads or do not answer."""
import asyncio
import json

import pytest
from mcp import ClientSession, StdioServerParameters, types
from mcp.client.stdio import stdio_client
from mcp.shared.exceptions import McpError
from mcp.shared.message import SessionMessage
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


def serve(home, requests, env_key=None, stored_key=None, run=_requests):
    """A fresh server started by the SDK's client in `home` (DART_API_KEY set to `env_key`, the
    keychain holding `stored_key`): the answers to `requests` (functions of the session), each an
    McpError where the request failed; or what `run` makes of the server's streams."""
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
            return asyncio.run(asyncio.wait_for(run(params, errlog, requests), 120))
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


def keychain_now(home, key):
    """A request that stores `key` in the server's keychain as velquin-setup does (None: deletes it)."""
    async def ask(session):
        keychain.store_key(keychain.keyring_file(home / "data"), key)
    return ask


# The key stored while the server runs, as the refusal tells the user to, is used by the next call; the key
# deleted is missed by the next call; diagnose reads the keychain anew each time.
def test_the_keychain_is_read_anew_by_each_call(tmp_path):
    calls = [call("list_disclosures", {"corp_code": "00126380"}), call("diagnose", {})]
    answers = serve(tmp_path, calls + [keychain_now(tmp_path, STORED)] + calls + [keychain_now(tmp_path, None)] + calls)
    refused, missing, _, served, valid, _, refused_again, missing_again = answers
    for reply in (refused, refused_again):
        assert reply.isError and text_of(reply).startswith("⚠️ DART 인증키가 아직 없어요."), text_of(reply)
    for reply in (missing, missing_again):
        assert "- 상태: 없음" in text_of(reply), text_of(reply)
    assert not served.isError and "임원ㆍ주요주주특정증권등소유상황보고서" in text_of(served), text_of(served)
    assert f"- 상태: 정상 (키 저장소, {'*' * 36}{STORED[-4:]})" in text_of(valid), text_of(valid)
    assert files_showing_key(tmp_path, STORED) == []


async def _exchanges(params, errlog, requests):
    """The requests (JSON-RPC objects) sent as they are over the SDK's stdio transport, after the
    protocol's handshake: the reply to each, as its JSON object."""
    async with stdio_client(params, errlog=errlog) as (read, write):
        async def send(message: dict) -> None:
            await write.send(SessionMessage(types.JSONRPCMessage.model_validate(message)))

        async def reply() -> dict:
            while True:
                got = await read.receive()
                if isinstance(got, Exception):
                    raise got
                if isinstance(got.message.root, (types.JSONRPCResponse, types.JSONRPCError)):
                    return got.message.model_dump(by_alias=True, mode="json", exclude_none=True)

        replies = []
        for request in requests:
            await send(dict(request, jsonrpc="2.0"))
            replies.append(await reply())
            if request["method"] == "initialize":
                await send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return replies


# The envelope is never masked: whatever its id holds, a request is answered under that id, while the
# texts of the reply are masked as ever.
def test_a_request_is_answered_under_its_own_id(tmp_path):
    ids = ["crtfc_key=1", "x crtfc_key: 7", f"req-{STORED[:12]}...", STORED]
    hello = {"protocolVersion": types.LATEST_PROTOCOL_VERSION, "capabilities": {},
             "clientInfo": {"name": "test", "version": "0"}}
    requests = [{"id": ids[0], "method": "initialize", "params": hello},
                {"id": ids[1], "method": "tools/call", "params": {"name": "list_disclosures",
                                                                  "arguments": {"corp_code": STORED}}},
                {"id": ids[2], "method": "tools/list"},
                {"id": ids[3], "method": "prompts/get", "params": {"name": STORED}}]
    replies = serve(tmp_path, requests, stored_key=STORED, run=_exchanges)
    assert [r["id"] for r in replies] == ids
    refused = replies[1]["result"]
    assert refused["isError"] and "받음: '***'" in refused["content"][0]["text"], refused
    assert replies[3]["error"]["message"] == "Unknown prompt: ***"
    assert files_showing_key(tmp_path, STORED) == []


# A tool named by sixteen pieces of eight hexadecimal characters between cut marks, one of them the
# last eight characters of the key: the reply shows every piece alike, never telling which one matches.
def test_no_reply_tells_which_piece_ends_the_key(tmp_path):
    pieces = [f"{i:x}{i + 1:x}a9c3b7d5e1f0"[:8] for i in range(15)]
    names = ["…" + "…".join(pieces[:at] + [STORED[-8:]] + pieces[at:]) + "…" for at in (0, 7, 15)]
    replies = serve(tmp_path, [call(name, {}) for name in names], stored_key=STORED)
    assert [text_of(r) for r in replies] == ["Unknown tool: …" + "***…" * 16] * 3


def counting_keychain(monkeypatch, tmp_path, stored):
    backend = keychain.Counting(tmp_path / "keyring_pass.cfg")
    if stored:
        backend.set_password(keychain.SERVICE, keychain.USER, stored)
    backend.reads = 0
    keychain.use(monkeypatch, backend)
    return backend


def serve_in_memory(monkeypatch, tmp_path, calls, env_key=KEY):
    """The server in this process (DART_API_KEY set to `env_key`, None: unset) under the SDK's in-memory
    client: the replies to `calls` (tool name, arguments), with the keychain's reads counted by the
    back end the test put in place."""
    services = fakes.Services(latest_version=velquin.__version__)
    fakes.serve_here(monkeypatch, tmp_path, services)
    if env_key is None:
        monkeypatch.delenv("DART_API_KEY")

    async def main():
        async with fakes.in_memory_client() as client:
            return [await client.call_tool(name, arguments) for name, arguments in calls]

    try:
        return asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        services.close()


# DART_API_KEY set: the key in the environment hides the keychain completely. The server reads it neither as
# its session starts nor for a call, whether it holds an older key or none; an older key it holds is then
# no key the server knows.
@pytest.mark.parametrize("stored", [None, STORED], ids=["empty", "older-key"])
def test_with_dart_api_key_set_the_keychain_is_never_read(monkeypatch, tmp_path, stored):
    backend = counting_keychain(monkeypatch, tmp_path, stored)
    replies = serve_in_memory(monkeypatch, tmp_path, [("server_version", {}), ("search_company", {"query": "삼성전자"}),
                                                      ("diagnose", {})])
    assert backend.reads == 0
    assert "삼성전자" in text_of(replies[1]) and "- 상태: 정상 (환경변수 DART_API_KEY" in text_of(replies[2])


# A keychain that hangs, without DART_API_KEY: read once as the session starts (its service and the older
# one), then by each call that needs the key, each read bounded by its time-out; never by a call that does
# not need the key.
def test_a_keychain_that_hangs_is_read_only_by_calls_that_need_the_key(monkeypatch, tmp_path):
    backend = keychain.Unanswering()
    keychain.use(monkeypatch, backend)
    version = f"velquin {velquin.__version__}"
    calls = [("server_version", {})] * 3 + [("list_disclosures", {"corp_code": "00126380"}), ("diagnose", {}),
                                            ("server_version", {})]
    replies = serve_in_memory(monkeypatch, tmp_path, calls, env_key=None)
    assert [text_of(r) for r in replies[:3] + replies[-1:]] == [version] * 4
    assert text_of(replies[3]).startswith("⚠️ DART 인증키가 아직 없어요.")
    assert "- 상태: 없음" in text_of(replies[4])
    assert backend.calls == 6  # the start, list_disclosures and diagnose: each its service and the older one
