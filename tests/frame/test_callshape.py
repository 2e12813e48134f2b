"""MCP server class, client-safe schemas and argument normalisation, against the real mcp SDK."""
import asyncio
import copy
import importlib.util
import json
import os
import pathlib
import sys

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.server.fastmcp import FastMCP
from mcp.server.fastmcp.exceptions import ToolError
from mcp.shared.memory import create_connected_server_and_client_session
from mcp.types import ToolAnnotations

import velquin._callshape as cs

HERE = pathlib.Path(__file__).parent
SCRIPT = HERE / "callshape_server.py"
_spec = importlib.util.spec_from_file_location("callshape_server", SCRIPT)
server_mod = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(server_mod)

READ = {"readOnlyHint": True, "destructiveHint": False, "idempotentHint": True, "openWorldHint": True}
WRITE = {"readOnlyHint": False, "destructiveHint": False, "idempotentHint": False, "openWorldHint": True}
CLOSING = "사용할 수 있는 인자로 고쳐 다시 호출해 주세요."


def ann(tool):
    return tool.annotations.model_dump(exclude_none=True)


# Through a real client ------------------------------------------------------------


async def listed_and_called(session):
    listed = {t.name: t for t in (await session.list_tools()).tools}
    calls = {
        "alias_int": await session.call_tool("lookup", {"symbol": 5930}),
        "own_alias_nulls": await session.call_tool("lookup", {"stock": 126380, "year": None, "junk": None}),
        "refused": await session.call_tool("lookup", {"code": "005930", "market": "KOSPI", "query": "x"}),
        "conflict": await session.call_tool("lookup", {"code": "005930", "symbol": 5930}),
        "unknown": await session.call_tool("nope", {"a": None}),
        "date_alias": await session.call_tool("when", {"event_date": "2026-01-02"}),
    }
    return listed, calls


def check_session_results(listed, calls):
    assert ann(listed["lookup"]) == READ
    assert ann(listed["save_note"]) == WRITE
    assert ann(listed["annotated"]) == {"title": "own", "readOnlyHint": True}  # own kept
    props = listed["lookup"].inputSchema["properties"]
    assert props["year"] == {"type": "integer", "title": "Year"}
    assert props["limit"] == {"title": "Limit", "type": "integer"}
    assert listed["when"].inputSchema["properties"]["date"] == {"type": "string", "title": "Date"}

    def body(result):
        assert not result.isError, result.content[0].text
        return json.loads(result.content[0].text)

    assert body(calls["alias_int"]) == {"code": "5930", "year": None, "limit": 10}
    assert body(calls["own_alias_nulls"]) == {"code": "126380", "year": None, "limit": 10}
    assert body(calls["date_alias"]) == {"date": "2026-01-02"}
    refused = calls["refused"]
    assert refused.isError
    assert refused.content[0].text == "\n".join(
        [
            "⚠️ `lookup` 도구에는 `market`, `query` 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 "
            "실행하지 않았어요.",
            "사용할 수 있는 인자: `code`(필수), `year`, `limit`",
            server_mod.REFUSED_HINT,
            "query 대신 code 를 쓰세요.",
            CLOSING,
        ]
    )
    assert calls["conflict"].isError
    assert calls["conflict"].content[0].text == (
        "⚠️ `lookup` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요(`code`='005930', `symbol`=5930). "
        "어느 값이 맞는지 정할 수 없어 실행하지 않았어요. `code` 하나만 입력해 다시 호출해 주세요."
    )
    assert calls["unknown"].isError and calls["unknown"].content[0].text == "Unknown tool: nope"


def test_in_memory_session():
    server = server_mod.build()
    registered_before = copy.deepcopy(server._tool_manager.get_tool("lookup").parameters)

    async def main():
        async with create_connected_server_and_client_session(server) as session:
            return await listed_and_called(session)

    listed, calls = asyncio.run(main())
    check_session_results(listed, calls)
    registered = server._tool_manager.get_tool("lookup").parameters
    assert registered == registered_before
    assert registered["properties"]["year"]["anyOf"][1] == {"type": "null"}


def test_stdio_session():
    params = StdioServerParameters(command=sys.executable, args=[str(SCRIPT)], env=dict(os.environ))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await listed_and_called(session)

    listed, calls = asyncio.run(asyncio.wait_for(main(), 60))
    check_session_results(listed, calls)


def test_class_shape():
    assert issubclass(cs.QuillFastMCP, FastMCP)
    assert cs._READ_ONLY_ANNOTATIONS == READ and list(cs._READ_ONLY_ANNOTATIONS) == list(READ)
    assert cs._WRITE_ANNOTATIONS == WRITE and list(cs._WRITE_ANNOTATIONS) == list(WRITE)
    assert cs.ALIAS_GROUPS == (("code", "symbol", "ticker"), ("codes", "symbols", "tickers"), ("date", "event_date"))
    assert cs.ToolAnnotations is ToolAnnotations and cs.ToolError is ToolError
    import inspect

    assert inspect.iscoroutinefunction(cs.QuillFastMCP.list_tools)
    assert inspect.iscoroutinefunction(cs.QuillFastMCP.call_tool)


def test_constructor_fields_and_base_arguments():
    aliases = {"t": {"a": "b"}}
    hints = {"*": {"x": "y"}}
    s = cs.QuillFastMCP("name", "instr", write_tools=["w", "w"], tool_aliases=aliases, arg_hints=hints, debug=True)
    assert s.name == "name" and s.instructions == "instr" and s.settings.debug is True
    assert s._quill_write_tools == frozenset({"w"}) and isinstance(s._quill_write_tools, frozenset)
    assert s._quill_tool_aliases == aliases and s._quill_tool_aliases is not aliases
    assert s._quill_tool_aliases["t"] is aliases["t"]  # inner maps taken over as they are
    assert s._quill_arg_hints == hints and s._quill_arg_hints is not hints
    for bare in (cs.QuillFastMCP(), cs.QuillFastMCP(write_tools=None, tool_aliases=None, arg_hints=None)):
        assert (bare._quill_write_tools, bare._quill_tool_aliases, bare._quill_arg_hints) == (frozenset(), {}, {})


def _server(write=(), aliases=None, hints=None):
    s = cs.QuillFastMCP("t", write_tools=write, tool_aliases=aliases, arg_hints=hints)

    @s.tool()
    async def lookup(code: str, year: int | None = None) -> str:
        return code

    @s.tool()
    async def other() -> str:
        return ""

    return s


@pytest.mark.parametrize(
    "write, aliases, hints, text",
    [
        ({"zeta", "alpha", "lookup"}, {"ghost": {"a": "b"}}, None, "write_tools 에 없는 도구 이름: ['alpha', 'zeta']"),
        (
            (),
            {"ghost": {"s": "code"}, "*": {}, "lookup": {"s": "nope", "t": "code"}},
            {"ghost": {}, "*": {}, "other": {}},
            "tool_aliases/arg_hints 에 없는 도구·인자 이름: ['*', 'ghost', 'ghost', 'ghost.code', 'lookup.nope']",
        ),
        ((), {"other": {"x": "code"}}, None, "tool_aliases/arg_hints 에 없는 도구·인자 이름: ['other.code']"),
    ],
)
def test_check_write_tools_refusals(write, aliases, hints, text):
    with pytest.raises(RuntimeError) as info:
        _server(write, aliases, hints).check_write_tools()
    assert str(info.value) == text


def test_check_write_tools_passes_and_rejects_wrong_shapes():
    assert _server({"lookup"}, {"lookup": {"symbol": "code"}}, {"*": {"a": "b"}}).check_write_tools() is None
    with pytest.raises((TypeError, AttributeError)):
        _server((), {"lookup": ["code"]}).check_write_tools()


def test_hints_for_merges_star_and_tool_lines():
    s = cs.QuillFastMCP(arg_hints={"*": {"a": "star a", "b": "star b"}, "t": {"a": "own a", "c": "own c"}})
    assert s._hints_for("t") == {"a": "own a", "b": "star b", "c": "own c"}
    assert s._hints_for(name="u") == {"a": "star a", "b": "star b"}
    assert cs.QuillFastMCP()._hints_for("t") == {}
    with pytest.raises((TypeError, AttributeError)):
        cs.QuillFastMCP(arg_hints={"t": ["x"]})._hints_for("t")


def test_call_tool_hands_over_to_the_base(monkeypatch):
    seen = []

    async def base_call(self, name, arguments, *args, **kwargs):
        seen.append((name, arguments, args, kwargs))
        return "base"

    monkeypatch.setattr(FastMCP, "call_tool", base_call)
    s = _server()

    async def main():
        assert await s.call_tool("lookup", {"ticker": 5930, "x": None}, 1, 2, flag=True) == "base"
        await s.call_tool(name="nope", arguments={"a": None, "b": 1})
        await s.call_tool("lookup", None)
        await s.call_tool("lookup", arguments={})
        with pytest.raises(ToolError):
            await s.call_tool("lookup", {"zzz": 1})
        with pytest.raises(TypeError):
            await s.call_tool("lookup")

    asyncio.run(main())
    assert seen == [
        ("lookup", {"code": "5930"}, (1, 2), {"flag": True}),
        ("nope", {"a": None, "b": 1}, (), {}),
        ("lookup", None, (), {}),
        ("lookup", {}, (), {}),
    ]


def test_call_tool_binds_a_keyword_by_comparing_it_as_the_host_does(monkeypatch):
    # A keyword given as a str subclass is compared with the parameter names
    # (as a function written in Python compares it), and each comparison may raise.
    class Name(str):
        compared = 0

        def __eq__(self, other):
            Name.compared += 1
            if Name.compared > 2:
                raise ValueError("compared once too often")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    async def base_call(self, name, arguments, *args, **kwargs):
        return (name, arguments)

    monkeypatch.setattr(FastMCP, "call_tool", base_call)

    async def main():
        Name.compared = 0
        host = await base_call(None, **{Name("name"): "other", "arguments": {}})
        Name.compared = 0
        ours = await _server().call_tool(**{Name("name"): "other", "arguments": {}})
        return host, ours

    host, ours = asyncio.run(main())
    assert ours == host == ("other", {})


def test_listing_twice_is_equal_and_leaves_registered_schema():
    s = _server({"lookup"})

    async def main():
        return await s.list_tools(), await s.list_tools()

    first, second = asyncio.run(main())
    assert [t.model_dump() for t in first] == [t.model_dump() for t in second]
    assert first[0].annotations is not second[0].annotations
    assert "default" in s._tool_manager.get_tool("lookup").parameters["properties"]["year"]


# Client-safe schemas ---------------------------------------------------------------

S = {"type": "string"}
N = {"type": "null"}


@pytest.mark.parametrize(
    "prop, expected",
    [
        ({"anyOf": [S, N], "title": "T", "default": None}, {"type": "string", "title": "T", "default": None}),
        ({"anyOf": [S, {"type": "integer"}]}, "same"),
        ({"title": "T", "anyOf": [N, S, {"type": "integer"}]}, {"title": "T", "anyOf": [S, {"type": "integer"}]}),
        ({"anyOf": [N, N], "title": "T"}, {"title": "T", "anyOf": []}),
        ({"anyOf": [N, True], "x": 1}, {"x": 1, "anyOf": [True]}),
        (
            {"description": "outer", "anyOf": [{"type": "string", "description": "inner", "x": 1}, N]},
            {"type": "string", "description": "outer", "x": 1},
        ),
        ({"type": ["string", "null"]}, "same"),
        ({"anyOf": "not a list"}, "same"),
        ({"anyOf": [{"type": ["null"]}, S]}, "same"),
    ],
)
def test_collapse_nullable(prop, expected):
    result = cs._collapse_nullable(prop)
    if expected == "same":
        assert result is prop
    else:
        assert result == expected and list(result) == list(expected)


def test_collapse_keeps_key_position_of_shared_key():
    prop = {"anyOf": [{"type": "string", "title": "inner", "z": 1}, N], "title": "outer"}
    assert list(cs._collapse_nullable(prop).items()) == [("type", "string"), ("title", "outer"), ("z", 1)]


def test_client_safe_input_schema():
    schema = {
        "type": "object",
        "properties": {
            "code": {"type": "string", "default": "x"},
            "year": {"anyOf": [{"type": "integer"}, N], "default": None, "title": "Year"},
            "deep": {"type": "object", "properties": {"inner": {"anyOf": [S, N], "default": None}}},
            "flag": True,
            "opt": {"type": "integer", "default": 3},
        },
        "required": ["code"],
        "$defs": {"D": {"anyOf": [S, N], "default": None}},
    }
    before = copy.deepcopy(schema)
    out = cs.client_safe_input_schema(schema)
    assert schema == before
    assert out["properties"] == {
        "code": {"type": "string", "default": "x"},
        "year": {"type": "integer", "title": "Year"},
        "deep": before["properties"]["deep"],
        "flag": True,
        "opt": {"type": "integer"},
    }
    assert list(out["properties"]) == list(before["properties"])
    assert out["$defs"] == before["$defs"] and out["$defs"] is not schema["$defs"]
    assert out["properties"]["deep"] is not schema["properties"]["deep"]
    for same in (None, [1], "x", {"type": "object"}, {"properties": [1]}):
        assert cs.client_safe_input_schema(same) is same


STR_SCHEMA = {
    "properties": {
        "s": {"type": "string"},
        "si": {"type": ["string", "integer"]},
        "sn": {"anyOf": [S, {"type": "number"}]},
        "opt": {"anyOf": [S, N], "default": None},
        "deep": {"anyOf": [{"anyOf": [N, {"anyOf": [S]}]}]},
        "i": {"type": "integer"},
    }
}


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("s", 20260916, "20260916"),
        ("s", 126380, "126380"),
        ("s", -5, "-5"),
        ("s", True, True),
        ("s", 20260916.0, 20260916.0),
        ("si", 7, 7),
        ("sn", 7, 7),
        ("opt", 7, "7"),
        ("deep", 7, "7"),
        ("i", 7, 7),
        ("undeclared", 7, 7),
        ("s", [1], [1]),
    ],
)
def test_coerce_integer_strings(name, value, expected):
    args = {"first": 1, name: value}
    out = cs.coerce_integer_strings(STR_SCHEMA, args)
    assert out[name] == expected and type(out[name]) is type(expected)
    if not (isinstance(expected, str) and not isinstance(value, str)):
        assert out is args
    else:
        assert out is not args and args[name] is value and list(out) == list(args)
    assert cs.coerce_integer_strings("nope", args) is args


@pytest.mark.parametrize(
    "prop, json_type, expected",
    [
        ({"type": "string"}, "string", True),
        ({"type": ["integer", "string"]}, "string", True),
        ({"anyOf": [{"anyOf": [{"type": "string"}]}]}, "string", True),
        ({"anyOf": None, "type": "integer"}, "string", False),
        ("string", "string", False),
        (None, "string", False),
    ],
)
def test_accepts(prop, json_type, expected):
    assert cs._accepts(prop, json_type) is expected


def test_null_branch():
    assert cs._is_null_branch({"type": "null"}) is True
    assert cs._is_null_branch({"type": ["null"]}) is False
    assert cs._is_null_branch("null") is False


# Argument normalisation -----------------------------------------------------------------

SCHEMA = {"properties": {"code": S, "year": {"anyOf": [{"type": "integer"}, N]}}, "required": ["code"]}


@pytest.mark.parametrize(
    "arguments, extra, expected",
    [
        ({"code": "1", "symbol": None, "year": None}, None, {"code": "1", "year": None}),
        ({"year": 1, "symbol": "005930"}, None, {"year": 1, "code": "005930"}),
        ({"ticker": "7", "symbol": 7}, None, {"code": 7}),
        ({"code": 5930, "symbol": " 5930 "}, None, {"code": 5930}),
        ({"code": True, "ticker": 1}, None, {"code": True}),
        ({"stock": "9"}, {"stock": "code"}, {"code": "9"}),
        ({"stock": "9", "symbol": "9"}, {"stock": "code"}, {"code": "9"}),
        ({"year": 1}, {"code": "year", "x": "nope"}, {"year": 1}),
    ],
)
def test_normalize_folds_and_drops(arguments, extra, expected):
    before = dict(arguments)
    out = cs.normalize_arguments("t", SCHEMA, arguments, extra_aliases=extra)
    assert out == expected and list(out) == list(expected)
    assert arguments == before and out is not arguments


@pytest.mark.parametrize(
    "arguments, pairs, target",
    [
        ({"code": "005930", "symbol": 5930}, "`code`='005930', `symbol`=5930", "code"),
        ({"code": None, "symbol": "1"}, "`code`=None, `symbol`='1'", "code"),
        ({"code": True, "symbol": "true"}, "`code`=True, `symbol`='true'", "code"),
        ({"symbol": "1", "ticker": "2"}, "`symbol`='1', `ticker`='2'", "code"),
        ({"code": "it's", "ticker": "x"}, "`code`=\"it's\", `ticker`='x'", "code"),
    ],
)
def test_normalize_conflict_text(arguments, pairs, target):
    with pytest.raises(ToolError) as info:
        cs.normalize_arguments("look", SCHEMA, arguments, extra_aliases=None)
    assert str(info.value) == (
        f"⚠️ `look` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요({pairs}). 어느 값이 맞는지 정할 수 없어 "
        f"실행하지 않았어요. `{target}` 하나만 입력해 다시 호출해 주세요."
    )


def test_normalize_undeclared_text_with_hints():
    schema = {"properties": {"codes": {}, "code": {}, "symbol": {}, "x": {}}, "required": ["x", "codes"]}
    args = {"ticker": 1, "b": 2, "a": 3, "z": None, "tickers": ["1"]}
    with pytest.raises(ToolError) as info:
        cs.normalize_arguments(
            "t", schema, args, arg_hints={"b": "hint b", "a": "", "ticker": "hint b"}
        )
    assert str(info.value) == "\n".join(
        [
            "⚠️ `t` 도구에는 `ticker`, `b`, `a` 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 실행하지 않았어요.",
            "사용할 수 있는 인자: `codes`(필수), `code`, `symbol`, `x`(필수)",
            "hint b",
            "hint b",
            CLOSING,
        ]
    )


def test_normalize_edges():
    args = {"anything": None}
    assert cs.normalize_arguments("t", "x", args) is args
    assert cs.normalize_arguments("t", {"properties": None}, args) is args
    assert cs.normalize_arguments("t", {"properties": {}}, {"a": None}) == {}
    with pytest.raises(ToolError) as info:
        cs.normalize_arguments("t", {"properties": {}}, {"a": 1, "b": None})
    assert str(info.value).split("\n")[1] == "사용할 수 있는 인자: 없음 (인자 없이 호출해 주세요)"
    # conflict wins over undeclared names
    with pytest.raises(ToolError, match="서로 다른 값"):
        cs.normalize_arguments("t", SCHEMA, {"zzz": 1, "code": "1", "symbol": "2"})


@pytest.mark.parametrize(
    "a, b, same",
    [
        (1, 1.0, True),
        (True, 1, True),
        ([1], [1], True),
        (5930, "5930", True),
        (" 12 ", 12, True),
        (" a", "a\t", True),
        (5930, "005930", False),
        (True, "true", False),
        (None, "x", False),
        (1.0, "1", False),
        (float("nan"), float("nan"), False),
    ],
)
def test_same_value(a, b, same):
    assert cs._same_value(a, b) is same


def test_name_helpers():
    assert cs._fmt_names(["a", "b"]) == "`a`, `b`"
    assert cs._accepted_line({"a": {}, "b": {}}, {"b"}) == "사용할 수 있는 인자: `a`, `b`(필수)"
    assert cs._accepted_line({}, set()) == "사용할 수 있는 인자: 없음 (인자 없이 호출해 주세요)"


def test_package_server_builds_a_checked_quill_server():
    from velquin import server

    s = server.build()
    assert isinstance(s, cs.QuillFastMCP)
    tools = asyncio.run(s.list_tools())
    assert "server_version" in [t.name for t in tools]
    assert all(t.annotations is not None for t in tools)


# Every text of a reply leaves the server with the key in use masked ---------------------------------

KEY = "5f0c3e9a7b214d6e8c1f0a2b3d4e5f60718293a4"


def echo_server():
    from mcp.types import CallToolResult, EmbeddedResource, TextContent, TextResourceContents

    server = cs.QuillFastMCP("echo")

    @server.tool()
    async def echo(text: str) -> str:
        return f"'{text}'에 맞는 회사를 찾지 못했어요."

    @server.tool()
    async def parts(text: str) -> CallToolResult:
        return CallToolResult(
            content=[TextContent(type="text", text=f"[{text}]"),
                     EmbeddedResource(type="resource", resource=TextResourceContents(
                         uri="file:///echo.txt", mimeType="text/plain", text=f"본문 {text.upper()}"))],
            structuredContent={"echo": [text, {"nested": f"<{text}>"}], "count": 1})

    return server


async def echoed(session):
    return [await session.call_tool("echo", {"text": "삼성전자"}),
            await session.call_tool("echo", {"text": f"x{KEY.upper()}y"}),
            await session.call_tool("parts", {"text": KEY})]


@pytest.mark.parametrize("kept", ["environment", "keychain"])
def test_every_text_of_a_reply_is_masked(monkeypatch, tmp_path, kept):
    from support import keychain

    backend = keychain.use_file(monkeypatch, tmp_path / "keyring_pass.cfg")
    if kept == "environment":
        monkeypatch.setenv("DART_API_KEY", KEY)
    else:
        monkeypatch.delenv("DART_API_KEY", raising=False)
        backend.set_password("velquin", "DART_API_KEY", KEY)

    async def main():
        async with create_connected_server_and_client_session(echo_server()) as session:
            return await echoed(session)

    plain, echo, parts = asyncio.run(main())
    assert plain.content[0].text == "'삼성전자'에 맞는 회사를 찾지 못했어요." == plain.structuredContent["result"]  # as it was
    assert echo.content[0].text == "'x***y'에 맞는 회사를 찾지 못했어요." == echo.structuredContent["result"]
    assert not parts.isError
    assert [parts.content[0].text, parts.content[1].resource.text] == ["[***]", "본문 ***"]
    assert str(parts.content[1].resource.uri) == "file:///echo.txt"
    assert parts.structuredContent == {"echo": ["***", {"nested": "<***>"}], "count": 1}


# What a session sends, masked: the texts of a reply's result, an error's error and a notification's or
# request's parameters; never the envelope (jsonrpc, id, method), nor the ids a notification refers to.
@pytest.mark.parametrize("message, expected", [
    ({"id": "crtfc_key=1", "result": {"content": [{"type": "text", "text": f"키 {KEY}"}]}},
     {"id": "crtfc_key=1", "result": {"content": [{"type": "text", "text": "키 ***"}]}}),
    ({"id": f"req-{KEY[:12]}...", "error": {"code": -32602, "message": f"Unknown prompt: {KEY}", "data": KEY}},
     {"id": f"req-{KEY[:12]}...", "error": {"code": -32602, "message": "Unknown prompt: ***", "data": "***"}}),
    ({"method": "notifications/progress", "params": {"progressToken": "x crtfc_key: 7", "progress": 1,
                                                     "message": f"crtfc_key={KEY}"}},
     {"method": "notifications/progress", "params": {"progressToken": "x crtfc_key: 7", "progress": 1,
                                                     "message": "crtfc_key=***"}}),
    ({"method": "notifications/cancelled", "params": {"requestId": KEY, "reason": f"{KEY} 취소"}},
     {"method": "notifications/cancelled", "params": {"requestId": KEY, "reason": "*** 취소"}}),
    ({"id": 3, "method": "sampling/createMessage", "params": {"_meta": {"progressToken": KEY}, "note": KEY}},
     {"id": 3, "method": "sampling/createMessage", "params": {"_meta": {"progressToken": KEY}, "note": "***"}}),
], ids=["result", "error", "progress", "cancelled", "request"])
def test_a_sent_message_is_masked_in_its_texts_only(monkeypatch, message, expected):
    import anyio
    from mcp.shared.message import SessionMessage
    from mcp.types import JSONRPCMessage

    monkeypatch.setenv("DART_API_KEY", KEY)

    async def main():
        send, receive = anyio.create_memory_object_stream(1)
        async with cs._MaskedSendStream(send) as masked:
            await masked.send(SessionMessage(JSONRPCMessage.model_validate(dict(message, jsonrpc="2.0"))))
            sent = await receive.receive()
        receive.close()
        return sent.message.model_dump(mode="json", by_alias=True, exclude_none=True)

    assert asyncio.run(main()) == dict(expected, jsonrpc="2.0")


# A value the tool cannot take is refused in Korean --------------------------------------------------

def mistyped(tool, names, *takes):
    return "\n".join([f"⚠️ `{tool}` 도구의 {names} 인자에 형식이 맞지 않는 값이 입력돼 실행하지 않았어요.", *takes,
                      "형식에 맞는 값으로 고쳐 다시 호출해 주세요."])


LIMIT_TAKES = "`limit` 인자가 받는 값: 정수(integer)"
MISTYPED = {
    "text-for-an-integer": ({"code": "005930", "limit": "many"}, mistyped("lookup", "`limit`", LIMIT_TAKES)),
    "real-for-an-integer": ({"code": "005930", "limit": 5.5}, mistyped("lookup", "`limit`", LIMIT_TAKES)),
    "null-for-an-integer": ({"code": "005930", "limit": None}, mistyped("lookup", "`limit`", LIMIT_TAKES)),
    "boolean-for-text": ({"code": True}, mistyped("lookup", "`code`", "`code` 인자가 받는 값: 문자열(string)")),
    "two-in-the-client-s-order": ({"year": [2024], "code": "005930", "limit": "x"},
                                  mistyped("lookup", "`year`, `limit`", "`year` 인자가 받는 값: 정수(integer)",
                                           LIMIT_TAKES)),
    "the-key-as-the-value": ({"code": "005930", "limit": KEY}, mistyped("lookup", "`limit`", LIMIT_TAKES)),
}


@pytest.mark.parametrize("case", MISTYPED)
def test_a_value_the_tool_cannot_take_is_refused_in_korean(monkeypatch, case):
    """A value the SDK's check of the tool's parameters refuses is a tool error that names the
    argument and what it takes, not pydantic's English report; a key given as the value is not
    quoted back."""
    monkeypatch.setenv("DART_API_KEY", KEY)
    arguments, text = MISTYPED[case]

    async def main():
        async with create_connected_server_and_client_session(server_mod.build()) as session:
            return await session.call_tool("lookup", arguments)

    result = asyncio.run(main())
    assert result.isError and result.content[0].text == text


def test_values_the_sdk_converts_still_reach_the_tool():
    """Guard: what the SDK's check takes and converts (digits as text, blanks around them, a real
    without a fraction) reaches the tool as before, and an integer for a text becomes its digits."""
    async def main():
        async with create_connected_server_and_client_session(server_mod.build()) as session:
            return await session.call_tool("lookup", {"code": 5930, "year": " 2024 ", "limit": 7.0})

    result = asyncio.run(main())
    assert not result.isError and json.loads(result.content[0].text) == {"code": "5930", "year": 2024, "limit": 7}


@pytest.mark.parametrize("tool, arguments, name", [("search_company", {"query": "삼성", "limit": "many"}, "limit"),
                                                   ("document_tables", {"rcept_no": "20240101000001", "start": "x"},
                                                    "start")])
def test_the_package_server_refuses_a_value_of_the_wrong_type(monkeypatch, tmp_path, tool, arguments, name):
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path))
    from velquin import server

    async def main():
        async with create_connected_server_and_client_session(server.build()) as session:
            return await session.call_tool(tool, arguments)

    result = asyncio.run(main())
    assert result.isError
    assert result.content[0].text == mistyped(tool, f"`{name}`", f"`{name}` 인자가 받는 값: 정수(integer)")
