"""MCP server over stdio (a small stand-in for the product's server module)."""
from __future__ import annotations


def build():
    from mcp.server.fastmcp import FastMCP

    return FastMCP("velquin")


def main() -> None:
    build().run()


if __name__ == "__main__":
    main()
