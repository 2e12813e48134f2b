"""The server as an AI client starts it: its standard output is the MCP stream and nothing else."""
import asyncio
import json
import pathlib
import shutil
import subprocess

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import velquin
from support.home import user_env
from support.scripts import script_command

ROOT = pathlib.Path(__file__).resolve().parents[2]
INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}},
}


def _env(tmp_path):
    return user_env(tmp_path, VELQUIN_HOME=tmp_path / "home", MOSSGROVE_TELEMETRY="0")


def test_initialize_names_the_package_version(tmp_path):
    command = script_command("velquin")
    params = StdioServerParameters(command=command[0], args=command[1:], env=_env(tmp_path), cwd=str(tmp_path))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                return await session.initialize()

    init = asyncio.run(asyncio.wait_for(main(), 60))
    assert init.serverInfo.name == "velquin"
    assert init.serverInfo.version == velquin.__version__


@pytest.mark.skipif(not (ROOT / "Makefile").exists() or shutil.which("make") is None, reason="needs the source tree and make")
def test_make_run_writes_only_json_rpc_to_stdout(tmp_path):
    # `make run` builds first; everything it says on the way must stay off the stream.
    request = json.dumps(INIT) + "\n"
    # A user's shell, not the make that runs this suite (a nested make announces its folders).
    env = {k: v for k, v in _env(tmp_path).items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
    out = subprocess.run(["make", "run"], cwd=ROOT, input=request.encode(), capture_output=True, env=env, timeout=900)
    lines = out.stdout.decode().splitlines()
    assert lines, out.stderr.decode()[-2000:]
    replies = [json.loads(line) for line in lines]
    assert all(r.get("jsonrpc") == "2.0" for r in replies)
    assert replies[0]["id"] == 1 and replies[0]["result"]["serverInfo"]["version"] == velquin.__version__
