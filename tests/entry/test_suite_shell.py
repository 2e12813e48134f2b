"""The test suite runs as from a clean shell, whatever the shell that runs it holds: a user who keeps the
DART key, velquin's addresses and a company proxy in the shell is the one most likely to run `make test`."""
import os
import pathlib
import socket
import subprocess
import sys
import threading

from support.scripts import package_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
CALLER_KEY = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00"

# Tests that reach the exchange list, DART, the package index, the setup command and the server over the
# SDK's client, each through addresses of its own on 127.0.0.1.
REACHING = [
    "tests/market_data/test_earnings_scan.py::test_refused_requests_become_warnings_in_their_order",
    "tests/operations/test_linkup_cli.py::test_json_mode_registers_and_stores_the_key",
    "tests/operations/test_doctor_cli.py::test_online_report",
    "tests/entry/test_tools.py::test_initialize_names_the_package_and_its_version",
]


class Trap:
    """A port on 127.0.0.1 that takes every connection and answers none: what was sent to it is kept."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.seen: list[bytes] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(1)
                try:
                    self.seen.append(conn.recv(4096))
                except OSError:
                    self.seen.append(b"")

    def close(self):
        self._stop.set()
        self._thread.join()
        # A connection still waiting to be taken counts as reached too.
        self.sock.setblocking(False)
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                break
            conn.close()
            self.seen.append(b"")
        self.sock.close()


def _files(folder: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def test_the_suite_takes_nothing_from_the_callers_shell(tmp_path):
    trap = Trap()
    home = tmp_path / "caller"
    home.mkdir()
    (home / ".velquin").mkdir()  # the caller's own product home, as a user has it
    before = _files(home)
    shell = {
        "HOME": str(home),
        "DART_API_KEY": CALLER_KEY,
        "VELQUIN_DART_BASE": trap.url, "VELQUIN_KRX_URL": trap.url + "/corpgeneral/corpList.do",
        "VELQUIN_PYPI_BASE": trap.url, "VELQUIN_HOME": str(home / ".velquin"), "MOSSGROVE_API_BASE": trap.url,
        "HTTP_PROXY": trap.url, "HTTPS_PROXY": trap.url, "ALL_PROXY": trap.url,
        "http_proxy": trap.url, "https_proxy": trap.url,
        "PYTHON_KEYRING_BACKEND": "keyring.backends.fail.Keyring",
    }
    try:
        out = subprocess.run([sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", *REACHING],
                             cwd=ROOT, env=package_env(**shell), capture_output=True, text=True, timeout=600)
    finally:
        trap.close()
    assert out.returncode == 0, out.stdout[-3000:]
    assert f"{len(REACHING)} passed" in out.stdout
    assert trap.seen == []
    assert _files(home) == before
