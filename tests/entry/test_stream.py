"""What the server writes where: its standard output carries the MCP stream and nothing else, also
while tools fetch from DART and log; a person who starts it in a terminal gets one line on
standard error."""
import json
import os
import pty
import queue
import subprocess
import threading

import pytest

import velquin

from support import server_world as fakes


def _request(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return message


def _lines(stream, out: queue.Queue):
    for line in iter(stream.readline, b""):
        out.put(line)
    out.put(None)


@pytest.fixture
def services():
    s = fakes.Services(latest_version=velquin.__version__)
    yield s
    s.close()


def start(tmp_path, services, **streams):
    command, args, extra = fakes.server_command()
    env = dict(fakes.server_env(tmp_path, services), **extra)
    return subprocess.Popen([command, *args], cwd=tmp_path, env=env, **streams)


def test_standard_output_holds_only_json_rpc_for_one_client_connection(tmp_path, services):
    proc = start(tmp_path, services, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = queue.Queue(), queue.Queue()
    threading.Thread(target=_lines, args=(proc.stdout, out), daemon=True).start()
    threading.Thread(target=_lines, args=(proc.stderr, err), daemon=True).start()
    init = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "raw", "version": "0"}}
    conversation = [
        _request(1, "initialize", init),
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        _request(2, "tools/list"),
        _request(3, "tools/call", {"name": "search_company", "arguments": {"query": "SK하이닉스"}}),
        _request(4, "tools/call", {"name": "list_disclosures", "arguments": {"corp_code": "00126380"}}),
    ]
    raw = []
    try:
        for message in conversation:
            proc.stdin.write((json.dumps(message, ensure_ascii=False) + "\n").encode())
            proc.stdin.flush()
            while "id" in message:
                line = out.get(timeout=120)
                assert line is not None, "the server closed its output"
                raw.append(line)
                if json.loads(line).get("id") == message["id"]:
                    break
        proc.stdin.close()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    while (line := out.get(timeout=10)) is not None:
        raw.append(line)
    replies = [json.loads(line) for line in raw]  # every line is one JSON document ...
    assert all(r.get("jsonrpc") == "2.0" for r in replies)  # ... of the MCP stream
    by_id = {r["id"]: r for r in replies if "id" in r}
    assert by_id[1]["result"]["serverInfo"]["version"] == velquin.__version__
    assert "| SK하이닉스 | 000660 | 00164779 | 상장 |" in by_id[3]["result"]["content"][0]["text"]
    assert by_id[4]["result"]["isError"] is False
    # Meanwhile standard error carried the log, without the key.
    log = b"".join(iter(lambda: err.get(timeout=10), None)).decode()
    assert "HTTP Request" in log and fakes.KEY not in log


def test_a_terminal_on_standard_input_gets_one_line_on_standard_error(tmp_path, services):
    controller, terminal = pty.openpty()
    try:
        proc = start(tmp_path, services, stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(terminal)
        err = queue.Queue()
        threading.Thread(target=_lines, args=(proc.stderr, err), daemon=True).start()
        first = err.get(timeout=60)
        proc.terminate()
        stdout, _ = proc.communicate(timeout=60)
    finally:
        os.close(controller)
    assert first is not None and b"velquin-setup" in first and b"MCP" in first and b"stdio" in first
    assert [line for line in iter(lambda: err.get(timeout=10), None) if b"velquin-setup" in line] == []
    assert stdout == b""
