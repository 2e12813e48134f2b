"""A user's home of the test's own: the environment of this process (through monkeypatch)
or of a child process, without the developer's own DART key, product settings or tool
folders, and the files a test lays in it."""
from __future__ import annotations

import functools
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from support import keychain

# Variables of the machine that would reach into the code under test.
PREFIXES = ("VELQUIN_", "MOSSGROVE_", "DART_", "TIDEMARK_", "WRENFIELD_")
MACHINE = ("UV_TOOL_BIN_DIR", "XDG_BIN_HOME", "APPDATA", "LOCALAPPDATA")
# Variables of the caller's shell that would send the tests' requests elsewhere or reach the caller's
# own files and keychain: keyring's choice of back end, the session bus of the desktop's keychain, and
# the folders that stand in for parts of the home (proxies, of any scheme and either case, see _shell).
SHELL = ("PYTHON_KEYRING_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
         "XDG_CACHE_HOME", "XDG_STATE_HOME")


def _foreign(name: str) -> bool:
    return name.startswith(PREFIXES) or name in MACHINE


def _shell(name: str) -> bool:
    return name in SHELL or name.lower().endswith("_proxy")


def clean_shell() -> Path:
    """This process as a clean shell would start it, for the whole test session: none of the caller's
    product variables, DART key, proxies or keychain settings, and a scratch home (returned), so that
    the tests send nothing to the addresses the caller's settings name and write nothing under the
    caller's home. A test sets what it needs itself."""
    for name in [n for n in os.environ if _foreign(n) or _shell(n)]:
        del os.environ[name]
    home = Path(tempfile.mkdtemp(prefix="velquin-tests-home-"))
    os.environ["HOME"] = str(home)
    return home


def clear_env(monkeypatch) -> None:
    """Takes the product's variables and the tool folders out of this process's environment."""
    for name in [n for n in os.environ if _foreign(n)]:
        monkeypatch.delenv(name)


def user_env(home: Path, **values) -> dict:
    """The environment of a child process run by the user of `home`: this process's, without
    the product's variables and the tool folders, with HOME and `values` set (None: unset)."""
    env = {k: v for k, v in os.environ.items() if not _foreign(k)}
    env["HOME"] = str(home)
    for name, value in values.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


def isolate(monkeypatch, root: Path) -> dict:
    """A user's home of its own under `root`, for this process: HOME, the product home, a
    search path of one empty folder, no product variables, a file-backed keychain."""
    home, bin_dir, product = root / "home", root / "bin", root / "velquin-home"
    for folder in (home, bin_dir, product):
        folder.mkdir(parents=True, exist_ok=True)
    clear_env(monkeypatch)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("VELQUIN_HOME", str(product))
    monkeypatch.setenv("PATH", str(bin_dir))
    backend = keychain.use_file(monkeypatch, root / "keyring_pass.cfg")
    return {"home": home, "bin": bin_dir, "product": product, "keyring": backend}


def files_showing_key(root: Path, key: str) -> list[str]:
    """The files under `root` whose bytes hold `key` in any letter case (DART keys are
    hexadecimal), the file-backed keychain's own store aside."""
    needle, store = key.lower().encode(), keychain.keyring_file(root).name
    return [str(p.relative_to(root)) for p in sorted(root.rglob("*"))
            if p.is_file() and not p.is_symlink() and p.name != store and needle in p.read_bytes().lower()]


def write_file(path: Path, text: str = "", mode: int | None = None) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    if mode is not None:
        path.chmod(mode)
    return path


def write_json(path: Path, value) -> Path:
    return write_file(path, json.dumps(value, ensure_ascii=False))


def executable(path: Path) -> Path:
    """A command that does nothing: a shell script the user may run."""
    return write_file(path, "#!/bin/sh\n", 0o755)


def home_with_command(root: Path) -> Path:
    """root/home holding the server command where an installer puts it (~/.local/bin/velquin)."""
    home = root / "home"
    executable(home / ".local" / "bin" / "velquin")
    return home


# Runs the command in its arguments without the capabilities that let root past file
# permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): taken out of the bounding set, they
# are not given back when the command is executed. Exit status 125 when they cannot be.
_PLAIN_USER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
for cap in (1, 2):
    if libc.prctl(24, cap, 0, 0, 0) != 0:
        sys.exit(125)
os.execv(sys.argv[1], sys.argv[1:])
"""


def as_plain_user() -> list[str]:
    """A prefix for a command line under which file permissions bind as they bind any user,
    also when the tests run as root (a folder at mode 000 cannot be entered); empty for a
    user other than root."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return []
    return [sys.executable, "-c", _PLAIN_USER]


@functools.cache
def permissions_bind() -> bool:
    """Whether a command run under as_plain_user() is held to file permissions."""
    if not hasattr(os, "geteuid"):
        return False
    with tempfile.TemporaryDirectory() as folder:
        closed = Path(folder) / "closed"
        closed.mkdir(mode=0)
        try:
            done = subprocess.run(as_plain_user() + [sys.executable, "-c", "import os, sys; os.listdir(sys.argv[1])",
                                                     str(closed)], capture_output=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
        finally:
            closed.chmod(0o700)
    return b"PermissionError" in done.stderr
