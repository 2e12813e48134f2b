"""A small MCP server on QuillFastMCP: the tests talk to it in memory and over stdio."""
import json

from mcp.types import ToolAnnotations

from velquin._callshape import QuillFastMCP

REFUSED_HINT = "시장 구분은 받지 않아요."


def build():
    server = QuillFastMCP(
        "callshape-test",
        instructions="test server",
        write_tools={"save_note", "annotated"},
        tool_aliases={"lookup": {"stock": "code"}},
        arg_hints={"*": {"query": "query 대신 code 를 쓰세요."}, "lookup": {"market": REFUSED_HINT}},
    )

    @server.tool()
    async def lookup(code: str, year: int | None = None, limit: int = 10) -> str:
        """Echoes what reached the tool."""
        return json.dumps({"code": code, "year": year, "limit": limit})

    @server.tool()
    async def save_note(path: str) -> str:
        return "saved " + path

    @server.tool(annotations=ToolAnnotations(title="own", readOnlyHint=True))
    async def annotated(x: int) -> str:
        return str(x)

    @server.tool()
    async def when(date: str | None = None) -> str:
        return json.dumps({"date": date})

    server.check_write_tools()
    return server


if __name__ == "__main__":
    build().run()
