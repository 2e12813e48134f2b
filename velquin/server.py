"""MCP server over stdio (a small stand-in for the product's server module).

Start-up follows the product's order: trust store, usage reporter, one
QuillFastMCP with the notice instruction, every tool registered through
safe_tool, then the registration check, then serving. Steps whose module is not
built yet are skipped, so the stand-in always starts.
"""
from __future__ import annotations

import importlib

NAME = "velquin"
BASE_INSTRUCTIONS = "DART(전자공시) 조회 도구 모음입니다."

# Tools that create files or change the user's state (listed as writing).
WRITE_TOOLS: frozenset[str] = frozenset()
TOOL_ALIASES: dict[str, dict[str, str]] = {}
ARG_HINTS: dict[str, dict[str, str]] = {}


def _optional(module: str):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def _instructions() -> str:
    bulletin = _optional("velquin._bulletin")
    notice = getattr(bulletin, "INSTRUCTION", "") if bulletin else ""
    return BASE_INSTRUCTIONS + ("\n\n" + notice if notice else "")


def _wrap(func):
    safe = _optional("velquin._safe")
    return safe.safe_tool(func) if safe is not None else func


async def server_version() -> str:
    """설치된 velquin 패키지 버전을 알려 줍니다."""
    from velquin import __version__

    return f"velquin {__version__}"


def register_tools(server) -> None:
    server.tool()(_wrap(server_version))


def build():
    from velquin._callshape import QuillFastMCP

    server = QuillFastMCP(
        NAME,
        instructions=_instructions(),
        write_tools=WRITE_TOOLS,
        tool_aliases=TOOL_ALIASES,
        arg_hints=ARG_HINTS,
    )
    # The SDK would announce its own version in the initialize reply.
    from velquin import __version__

    server._mcp_server.version = __version__
    register_tools(server)
    server.check_write_tools()
    return server


def _start_up() -> None:
    tls = _optional("velquin._tls")
    if tls is not None:
        tls.apply()
    tally = _optional("velquin._tallyback")
    if tally is not None:
        from velquin import __version__

        tally.start_background(NAME, __version__)


def main() -> None:
    _start_up()
    build().run()


if __name__ == "__main__":
    main()
