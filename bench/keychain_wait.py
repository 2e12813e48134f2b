"""What a keychain that hangs or answers slowly costs each command, and when a key stored or deleted
while the server runs is first used or missed.

1. A keychain that hangs (a locked desktop keychain waiting on a prompt, a broken back end): every
   keychain call hangs until the keychain module's time-out (5 s a service) ends it. The server under
   the MCP SDK's stdio client (its start, then server_version, list_disclosures and diagnose, each
   called twice), velquin-doctor and velquin-setup --remove, each with no DART_API_KEY and with one set.
   With DART_API_KEY set nothing of the server or the doctor reads the keychain; without it the start
   reads it once and each call that needs the key reads it anew.
2. A keychain that takes 0.6 s a read (a file keychain behind a slow back end), no DART_API_KEY: the key
   stored while the server runs, then deleted; list_disclosures called until its reply shows the key
   used (a connection failure: DART's address here is closed), then until it shows the key missed.

The figures are wall-clock seconds.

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

from keyrings.alt.file import PlaintextKeyring
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import velquin

BACKENDS = '''
import time
import keyring.backend
from keyrings.alt.file import PlaintextKeyring

class Hanging(keyring.backend.KeyringBackend):
    priority = 0

    def _hang(self, *args):
        time.sleep(3600)  # until the alarm of the keychain module's time-out cuts it short

    get_password = set_password = delete_password = _hang


class Slow(PlaintextKeyring):
    def get_password(self, service, username):
        time.sleep(0.6)
        return super().get_password(service, username)
'''
KEY = "5f0c3e9a7b214d6e8c1f0a2b3d4e5f60718293a4"
CLOSED = "http://127.0.0.1:9"  # nothing listens: no request leaves the machine
CALLS = [("server_version", {}), ("list_disclosures", {"corp_code": "00126380"}), ("diagnose", {})]
MISSING = "⚠️ DART 인증키가 아직 없어요."
GIVE_UP = 90.0  # seconds of calls after a change of the key
SERVICE, USER = "velquin", "DART_API_KEY"


def entry(module: str) -> list[str]:
    return [sys.executable, "-c", f"import sys\nfrom {module} import main\nsys.exit(main())\n"]


def environment(root: Path, key: str | None, backend: str) -> dict:
    package = os.path.dirname(os.path.dirname(os.path.abspath(velquin.__file__)))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELQUIN_", "DART_", "MOSSGROVE_")) and k != "PYTHON_KEYRING_BACKEND"}
    env.update(HOME=str(root / "home"), VELQUIN_HOME=str(root / "velquin"), MOSSGROVE_TELEMETRY="0",
               XDG_DATA_HOME=str(root / "data"), PYTHONPATH=os.pathsep.join([package, str(root)]),
               PYTHON_KEYRING_BACKEND=f"bench_keychains.{backend}",
               VELQUIN_DART_BASE=CLOSED + "/api", VELQUIN_PYPI_BASE=CLOSED, VELQUIN_KRX_URL=CLOSED + "/krx")
    if key:
        env["DART_API_KEY"] = key
    return env


def text_of(result) -> str:
    return "\n".join(c.text for c in result.content if getattr(c, "type", "") == "text")


async def session(env: dict, root: Path, talk) -> list:
    params = StdioServerParameters(command=entry("velquin.server")[0], args=entry("velquin.server")[1:], env=env,
                                   cwd=str(root))
    with open(root / "server.log", "w") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as client:
                t0 = time.perf_counter()
                await client.initialize()
                return [("start (initialize)", time.perf_counter() - t0)] + await talk(client)


async def each_call_twice(client) -> list:
    times = []
    for name, arguments in CALLS:
        for _ in range(2):
            t0 = time.perf_counter()
            await client.call_tool(name, arguments)
            times.append((name, time.perf_counter() - t0))
    return times


def command(args: list[str], env: dict, cwd: Path) -> float:
    t0 = time.perf_counter()
    subprocess.run(args, env=env, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL, timeout=600)
    return time.perf_counter() - t0


def folder() -> tuple[tempfile.TemporaryDirectory, Path]:
    holder = tempfile.TemporaryDirectory()
    root = Path(holder.name)
    (root / "bench_keychains.py").write_text(BACKENDS)
    (root / "home").mkdir()
    return holder, root


def hanging(key: str | None) -> None:
    holder, root = folder()
    with holder:
        env = environment(root, key, "Hanging")
        print(f"-- a keychain that hangs, DART_API_KEY {'set' if key else 'not set'}")
        times = asyncio.run(session(env, root, each_call_twice))
        for name in dict(times):
            each = [t for n, t in times if n == name]
            print(f"  server {name:<20} " + "  ".join(f"{t:6.2f}" for t in each))
        print(f"  velquin-doctor --json          {command(entry('velquin.doctor') + ['--json'], env, root):6.2f}")
        config = root / "home" / ".claude.json"
        config.write_text(json.dumps({"mcpServers": {"velquin": {"command": "velquin"}}}))
        remove = entry("velquin.linkup") + ["--remove", "--json", "--target", "claude-code"]
        print(f"  velquin-setup --remove --json  {command(remove, env, root):6.2f}")


def slow() -> None:
    holder, root = folder()
    with holder:
        env = environment(root, None, "Slow")
        store = PlaintextKeyring()
        store.file_path = str(root / "data" / "python_keyring" / "keyring_pass.cfg")

        async def until(client, used: bool) -> tuple[int | None, float, float]:
            """Calls list_disclosures until the key is used (or missed), for at most GIVE_UP seconds:
            the calls made (None: not within them), the seconds from the change to that reply, and the
            longest call."""
            t0, longest, n = time.perf_counter(), 0.0, 0
            while time.perf_counter() - t0 < GIVE_UP:
                n += 1
                t1 = time.perf_counter()
                missing = text_of(await client.call_tool(*CALLS[1])).startswith(MISSING)
                longest = max(longest, time.perf_counter() - t1)
                if missing != used:
                    return n, time.perf_counter() - t0, longest
            return None, time.perf_counter() - t0, longest

        async def talk(client) -> list:
            store.set_password(SERVICE, USER, KEY)
            stored = await until(client, True)
            store.delete_password(SERVICE, USER)
            deleted = await until(client, False)
            return [("stored", stored), ("deleted", deleted)]

        print("-- a keychain that takes 0.6 s a read, DART_API_KEY not set")
        (start, took), *changes = asyncio.run(session(env, root, talk))
        print(f"  server {start:<20} {took:6.2f}")
        for what, (calls, seconds, longest) in changes:
            verb = "used" if what == "stored" else "missed"
            if calls is None:
                print(f"  key {what:<8} not {verb} within {seconds:6.2f} s (longest call {longest:5.2f})")
            else:
                print(f"  key {what:<8} first {verb} by call {calls:>4}, {seconds:6.2f} s after the change "
                      f"(longest call {longest:5.2f})")


if __name__ == "__main__":
    print(f"velquin from {os.path.dirname(velquin.__file__)}; seconds, wall clock")
    hanging(None)
    hanging(KEY)
    slow()
