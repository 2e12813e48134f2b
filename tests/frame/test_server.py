"""The package's server entry (the `velquin` command, `make run`) over stdio, through the mcp SDK's client."""
import asyncio
import os
import sys

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from support.home import user_env
from support.scripts import entry_code, package_parent

def test_server_entry_answers_initialize_and_tools_list(tmp_path):
    env = user_env(tmp_path, VELQUIN_HOME=tmp_path / "home", MOSSGROVE_TELEMETRY="0")
    # The child imports the package this test imported; it runs outside the source tree.
    env["PYTHONPATH"] = os.pathsep.join([package_parent(), env.get("PYTHONPATH", "")])
    # What the `velquin` console script runs: velquin.server:main.
    params = StdioServerParameters(command=sys.executable, args=["-c", entry_code("velquin")], env=env,
                                   cwd=str(tmp_path))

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
