"""The server as an AI client starts it: its standard output is the MCP stream and nothing else."""
import asyncio
import json
import pathlib
import os
import shutil
import subprocess

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import velquin
from support.home import user_env
from support.scripts import script_command
from support.server_world import server_command

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The line of the log that says the server is up and waits for its client.
WAITING = "waiting for a client"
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
    assert sum(WAITING in line for line in out.stderr.decode().splitlines()) == 1


def test_the_log_says_once_that_the_server_waits_for_its_client(tmp_path):
    # An AI client's pipe on standard input, not a terminal: the line goes to the log all the same,
    # and standard output carries the reply alone.
    request = json.dumps(INIT) + "\n"
    command, args, extra = server_command()
    out = subprocess.run([command, *args], cwd=tmp_path, env=dict(_env(tmp_path), **extra), input=request.encode(),
                         capture_output=True, timeout=120)
    assert [json.loads(line)["id"] for line in out.stdout.decode().splitlines()] == [1]
    waiting = [line for line in out.stderr.decode().splitlines() if WAITING in line]
    assert len(waiting) == 1 and f"velquin {velquin.__version__}" in waiting[0], out.stderr.decode()[-2000:]


NINJA = ROOT / ".venv-test" / "bin" / "ninja"


def _tree(root: pathlib.Path, built: bool, changed: bool) -> None:
    """A checkout as `make` sees it before a build: the Makefile, and, once built, both environments
    and a build folder whose one step is up to date (or not, after a source changed)."""
    shutil.copy(ROOT / "Makefile", root / "Makefile")
    if not built:
        return
    for venv in (".venv", ".venv-test"):
        (root / venv / "bin").mkdir(parents=True)
        (root / venv / ".stamp").touch()
    (root / ".venv-test" / "bin" / "ninja").symlink_to(NINJA)
    build = root / "build" / "cp312-cp312-linux_x86_64"
    build.mkdir(parents=True)
    (build / "build.ninja").write_text("rule copy\n  command = cp $in $out\nbuild module.so: copy source.cpp\n")
    (build / "source.cpp").write_text("int x;\n")
    subprocess.run([str(NINJA), "-C", str(build)], check=True, capture_output=True)
    if changed:
        later = os.stat(build / "module.so").st_mtime + 10
        os.utime(build / "source.cpp", (later, later))


@pytest.mark.skipif(not (ROOT / "Makefile").exists() or shutil.which("make") is None or not NINJA.exists(),
                    reason="needs the source tree, make and the test environment")
@pytest.mark.parametrize("built, changed, said", [
    (False, False, "first build"),
    (True, True, "(build steps to run: 1)"),
    (True, False, None),
])
def test_make_says_before_a_build_that_it_takes_minutes(tmp_path, built, changed, said):
    # A first build takes minutes: one line before it, on standard error (standard output is the
    # server's); none when there is nothing to compile.
    _tree(tmp_path, built, changed)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
    out = subprocess.run(["make", "notice"], cwd=tmp_path, capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0 and out.stdout == "", out
    lines = out.stderr.splitlines()
    if said is None:
        assert lines == []
    else:
        assert len(lines) == 1 and said in lines[0] and "minutes" in lines[0]


# What `pip wheel -v` says over a build, as the test environment's python stands in for it: pip's
# and CMake's talk, ninja's progress lines (indented by pip), a compiler's warning; with FAIL set,
# a compile that fails as ninja reports it.
FAKE_PYTHON = r"""#!/bin/sh
[ "$3" = wheel ] || exit 0
echo "Processing ./."
echo "  *** Building project with Ninja..."
echo "  [1/2] Building CXX object CMakeFiles/m.dir/m.cpp.o"
if [ -n "$FAIL" ]; then
  echo "  FAILED: CMakeFiles/m.dir/m.cpp.o"
  echo "  m.cpp:1:9: error: 'x' was not declared in this scope"
  echo "  ninja: build stopped: subcommand failed."
  echo "  *** CMake build failed"
  echo "ERROR: Failed to build one or more wheels"
  exit 1
fi
echo "  m.cpp:1:5: warning: unused variable 'y'"
echo "  [2/2] Linking CXX shared module m.so"
echo "Successfully built velquin-mcp"
"""


@pytest.mark.skipif(not (ROOT / "Makefile").exists() or shutil.which("make") is None or not NINJA.exists(),
                    reason="needs the source tree, make and the test environment")
@pytest.mark.parametrize("fails", [False, True])
def test_a_build_shows_its_progress_and_a_failed_compile_its_errors(tmp_path, fails):
    # Standard error carries ninja's progress lines and, when a compile fails, the compiler's
    # errors; pip's and CMake's talk goes to the log only, and standard output stays empty.
    _tree(tmp_path, built=True, changed=True)
    (tmp_path / "pyproject.toml").write_text("")
    os.utime(tmp_path / "pyproject.toml", (0, 0))  # older than the environments
    for venv in (".venv", ".venv-test"):
        (tmp_path / venv / "bin" / "python").write_text(FAKE_PYTHON)
        (tmp_path / venv / "bin" / "python").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS", "FAIL")}
    out = subprocess.run(["make", "build"], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=dict(env, FAIL="1") if fails else env)
    assert out.stdout == "", out
    lines = [line for line in out.stderr.splitlines() if not line.startswith("velquin: compiling")]
    progress = ["[1/2] Building CXX object CMakeFiles/m.dir/m.cpp.o"]
    if fails:
        assert out.returncode != 0
        assert lines[:-1] == progress + [
            "velquin: the build failed; its whole output is in build/build.log",
            "FAILED: CMakeFiles/m.dir/m.cpp.o",
            "m.cpp:1:9: error: 'x' was not declared in this scope",
            "ninja: build stopped: subcommand failed.",
        ], out.stderr
        assert "Error 1" in lines[-1]  # make's own line
    else:
        assert out.returncode == 0, out.stderr
        assert lines[:-1] == progress + ["[2/2] Linking CXX shared module m.so"]
        assert lines[-1].startswith("build and install: ")
    log = (tmp_path / "build" / "build.log").read_text()
    assert "Processing ./." in log and ("ERROR: Failed to build" if fails else "Successfully built") in log
