"""The package's server entry (the `velquin` command, `make run`) over stdio, through the mcp SDK's client."""
import asyncio
import os
import pathlib
import sys

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import velquin

# What the `velquin` console script runs: velquin.server:main.
ENTRY = "import sys; from velquin.server import main; sys.exit(main())"


def test_server_entry_answers_initialize_and_tools_list(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), VELQUIN_HOME=str(tmp_path / "home"), MOSSGROVE_TELEMETRY="0")
    env.pop("DART_API_KEY", None)
    # The child imports the package this test imported; it runs outside the source tree.
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(velquin.__file__).parent.parent), env.get("PYTHONPATH", "")])
    params = StdioServerParameters(command=sys.executable, args=["-c", ENTRY], env=env, cwd=str(tmp_path))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                tools = (await session.list_tools()).tools
                return init, tools

    init, tools = asyncio.run(asyncio.wait_for(main(), 60))
    assert init.serverInfo.name == "velquin"
    assert "📢 Mossgrove 안내:" in init.instructions
    listed = {t.name: t for t in tools}
    assert "server_version" in listed
    assert listed["server_version"].annotations.readOnlyHint is True
