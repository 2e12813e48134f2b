"""What a keychain that hangs (a locked desktop keychain waiting on a prompt, a broken back end)
costs each command: the server under the MCP SDK's stdio client (its start, then server_version,
search_company and diagnose, each called three times), velquin-doctor and velquin-setup --remove,
each with no DART_API_KEY and with one set. Every keychain call of the back end hangs until the
keychain module's time-out (5 s a service) ends it. The figures are wall-clock seconds.

    .venv-test/bin/python bench/keychain_wait.py                                # the installed package
    PYTHONPATH=$PWD/build/dev-<name>/pkg .venv-test/bin/python bench/keychain_wait.py
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import velquin

HANGING = '''
import time
import keyring.backend

class Hanging(keyring.backend.KeyringBackend):
    priority = 0

    def _hang(self, *args):
        time.sleep(3600)  # until the alarm of the keychain module's time-out cuts it short

    get_password = set_password = delete_password = _hang
'''
KEY = "5f0c3e9a7b214d6e8c1f0a2b3d4e5f60718293a4"
CLOSED = "http://127.0.0.1:9"  # nothing listens: no request leaves the machine
CALLS = [("server_version", {}), ("search_company", {"query": "삼성전자"}), ("diagnose", {})]


def entry(module: str) -> list[str]:
    return [sys.executable, "-c", f"import sys\nfrom {module} import main\nsys.exit(main())\n"]


def environment(root: Path, key: str | None) -> dict:
    package = os.path.dirname(os.path.dirname(os.path.abspath(velquin.__file__)))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELQUIN_", "DART_", "MOSSGROVE_")) and k != "PYTHON_KEYRING_BACKEND"}
    env.update(HOME=str(root / "home"), VELQUIN_HOME=str(root / "velquin"), MOSSGROVE_TELEMETRY="0",
               PYTHONPATH=os.pathsep.join([package, str(root)]), PYTHON_KEYRING_BACKEND="hanging_keychain.Hanging",
               VELQUIN_DART_BASE=CLOSED + "/api", VELQUIN_PYPI_BASE=CLOSED, VELQUIN_KRX_URL=CLOSED + "/krx")
    if key:
        env["DART_API_KEY"] = key
    return env


async def session(env: dict, root: Path) -> list[tuple[str, float]]:
    params = StdioServerParameters(command=entry("velquin.server")[0], args=entry("velquin.server")[1:], env=env,
                                   cwd=str(root))
    log = root / "server.log"
    with open(log, "w") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as client:
                t0 = time.perf_counter()
                await client.initialize()
                times = [("start (initialize)", time.perf_counter() - t0)]
                for name, arguments in CALLS:
                    for _ in range(3):
                        t0 = time.perf_counter()
                        await client.call_tool(name, arguments)
                        times.append((name, time.perf_counter() - t0))
                return times


def command(args: list[str], env: dict, cwd: Path) -> float:
    t0 = time.perf_counter()
    subprocess.run(args, env=env, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL, timeout=600)
    return time.perf_counter() - t0


def run(key: str | None) -> None:
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "hanging_keychain.py").write_text(HANGING)
        (root / "home").mkdir()
        env = environment(root, key)
        print(f"-- DART_API_KEY {'set' if key else 'not set'}")
        times = asyncio.run(session(env, root))
        for name in dict(times):
            each = [t for n, t in times if n == name]
            print(f"  server {name:<20} " + "  ".join(f"{t:6.2f}" for t in each))
        print(f"  velquin-doctor --json          {command(entry('velquin.doctor') + ['--json'], env, root):6.2f}")
        config = root / "home" / ".claude.json"
        config.write_text(json.dumps({"mcpServers": {"velquin": {"command": "velquin"}}}))
        remove = entry("velquin.linkup") + ["--remove", "--json", "--target", "claude-code"]
        print(f"  velquin-setup --remove --json  {command(remove, env, root):6.2f}")


if __name__ == "__main__":
    print(f"velquin from {os.path.dirname(velquin.__file__)}; seconds, wall clock")
    run(None)
    run(KEY)
