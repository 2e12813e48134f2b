"""The package's console scripts run as a user runs them -- as a subprocess with its own
environment, or on a pseudo-terminal -- and child interpreters that import this package."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import sysconfig
import time
import warnings
from pathlib import Path

import velquin

ENTRIES = {
    "velquin": "velquin.server",
    "velquin-setup": "velquin.linkup",
    "velquin-doctor": "velquin.doctor",
    "velquin-export-earnings": "velquin.sheetrun",
}


def package_parent() -> str:
    """The folder that holds the imported `velquin` package."""
    return os.path.dirname(os.path.dirname(os.path.abspath(velquin.__file__)))


def installed() -> bool:
    """Whether the package under test is the one installed in this interpreter."""
    paths = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    return os.path.realpath(package_parent()) in paths


def package_env(**values) -> dict:
    """This process's environment for a child interpreter that imports this very package."""
    return dict(os.environ, PYTHONPATH=package_parent(), **values)


def entry_code(script: str, before: str = "") -> str:
    """What the console script runs, as code for `python -c` (`before` runs first)."""
    return f"import sys\n{before}\nfrom {ENTRIES[script]} import main\nsys.exit(main())\n"


def script_command(script: str, before: str = "") -> list[str]:
    """The console script beside this interpreter; before the package is installed, or with
    code to run first, the same entry through the interpreter."""
    path = Path(sys.executable).parent / script
    if path.exists() and not before:
        return [str(path)]
    return [sys.executable, "-c", entry_code(script, before)]


def run_script(script: str, args=(), *, env: dict, cwd, stdin: str | None = None, timeout: float = 120,
               before: str = "", own_session: bool = False, prefix=()) -> subprocess.CompletedProcess:
    """Runs the console script with standard input closed (or fed `stdin`); `own_session`
    gives it a session of its own, with no controlling terminal; `prefix` is a command
    that runs it (see home.as_plain_user)."""
    return subprocess.run(
        list(prefix) + script_command(script, before) + [str(a) for a in args],
        env=env,
        cwd=cwd,
        input=stdin.encode() if stdin is not None else None,
        stdin=None if stdin is not None else subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
        start_new_session=own_session,
    )


class Terminal:
    """A command on a pseudo-terminal, as a person runs it: `expect` waits for a text,
    `send` types a line (or control characters), `wait` reads to the end."""

    def __init__(self, argv: list[str], env: dict, cwd):
        import pty

        self.output = b""
        self.seen = 0
        with warnings.catch_warnings():
            # Threads (a fake server's) are running; the child only execs.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid, fd = pty.fork()
        if pid == 0:  # the child: the terminal is its controlling terminal
            try:
                # Ctrl-C reaches it as it reaches a command a person starts, also when
                # this run was started in the background (which ignores SIGINT).
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.status = None

    def _read(self, deadline):
        import select

        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # the child closed the terminal
                return False
            if not chunk:
                return False
            self.output += chunk
            return True
        return None

    def text(self):
        return self.output.decode("utf-8", "replace")

    def expect(self, text, timeout=30):
        """Waits until the output after the previous match holds `text`."""
        needle = text.encode()
        deadline = time.monotonic() + timeout
        while (at := self.output.find(needle, self.seen)) < 0:
            got = self._read(deadline)
            if got is None:
                raise AssertionError(f"timed out waiting for {text!r}; output so far:\n{self.text()}")
            if got is False:
                raise AssertionError(f"the command ended before {text!r}; output:\n{self.text()}")
        self.seen = at + len(needle)

    def send(self, data):
        os.write(self.fd, data.encode() if isinstance(data, str) else data)

    def interrupt(self, then, tries=3):
        """Ctrl-C, then waits for `then`. A Ctrl-C that lands between a prompt being
        written and the read that follows it is noted by the interpreter but wakes no
        read; as a person would, it is pressed again when nothing came of it."""
        for attempt in range(1, tries + 1):
            self.send("\x03")
            try:
                return self.expect(then, timeout=5 if attempt < tries else 30)
            except AssertionError as error:
                if attempt == tries or "timed out" not in str(error):
                    raise

    def wait(self, timeout=30):
        """Reads to the end and returns the exit status."""
        deadline = time.monotonic() + timeout
        while self._read(deadline):
            pass
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                os.close(self.fd)
                return self.status
            time.sleep(0.02)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError(f"the command did not end; output:\n{self.text()}")


def run_python(code: str, *, cwd, timeout: float = 120, **values) -> subprocess.CompletedProcess:
    """Runs `code` in a child interpreter that imports this very package; text output."""
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=package_env(**values), capture_output=True,
                          text=True, timeout=timeout)


# Code for a child interpreter (prepend it to the child's own): `outcomes_under_ceilings(call)` runs
# `call()` under address-space ceilings from nothing above what the process holds now up to 256 MB more,
# and gives what came of it, sorted: "MemoryError", "read" for a result equal to an unbounded call's,
# else that result's repr cut short. Any other exception ends the child.
UNDER_CEILINGS = '''
import resource

def outcomes_under_ceilings(call):
    outcomes, done = set(), []
    vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    for kb in [*range(0, 24 << 10, 512), 32 << 10, 64 << 10, 128 << 10, 256 << 10]:
        resource.setrlimit(resource.RLIMIT_AS, (vm + (kb << 10), hard))
        try:
            done.append(call())
        except MemoryError:
            outcomes.add("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if done:
            got = done.pop()
            outcomes.add("read" if got == call() else repr(got)[:200])
    return sorted(outcomes)
'''
