"""`python -m velquin`: the MCP server, as the `velquin` command starts it.

The setup command registers this form when it finds no `velquin` command to point at.
"""
from velquin.server import main

if __name__ == "__main__":
    main()
