"""A fake HTTP service on 127.0.0.1: replies routed by path, a log of every request, replies
held back until the test lets them go, and an address where nothing listens."""
from __future__ import annotations

import http.server
import json
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

# What a route gives to close the connection without any reply.
NO_REPLY = object()


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)  # Content-Length is added to them

    @classmethod
    def json(cls, value, status: int = 200, content_type: str = "application/json") -> Reply:
        return cls(status, json.dumps(value, ensure_ascii=False).encode(), {"Content-Type": content_type})


def as_reply(value):
    """A route's answer as a Reply: a Reply or NO_REPLY as it is, bytes as the body of a 200
    reply, anything else as a JSON reply."""
    if isinstance(value, Reply) or value is NO_REPLY:
        return value
    if isinstance(value, bytes):
        return Reply(200, value)
    return Reply.json(value)


NOT_FOUND = Reply.json({}, status=404)


class Request(tuple):
    """One request as the service saw it. It reads as the pair (path, query) -- the query as a
    dict, the last value of a repeated name winning -- and carries the rest as attributes."""

    def __new__(cls, method: str, target: str, headers, body: bytes, connection):
        url = urllib.parse.urlsplit(target)
        pairs = urllib.parse.parse_qsl(url.query)
        self = super().__new__(cls, (url.path, dict(pairs)))
        self.method, self.target, self.headers, self.body = method, target, headers, body
        self.query_string, self.pairs = url.query, pairs
        self._connection = connection
        return self

    @property
    def path(self) -> str:
        return self[0]

    @property
    def query(self) -> dict:
        return self[1]

    def wait(self, event: threading.Event, timeout: float | None = None) -> bool:
        """Keeps the reply back until `event` is set: True then, False when the client went
        away first (or `timeout` seconds passed)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        conn = self._connection
        try:
            conn.settimeout(0.05)
            while not event.is_set():
                if deadline is not None and time.monotonic() >= deadline:
                    return False
                try:
                    if conn.recv(1) == b"":
                        return False
                except TimeoutError:
                    continue
            return True
        except OSError:
            return False
        finally:
            try:
                conn.settimeout(None)
            except OSError:
                pass


class FakeService:
    """An HTTP service on 127.0.0.1 (GET and POST).

    `routes` maps a path to its reply: a Reply, bytes, a JSON value, NO_REPLY, or a function
    of the Request that gives one of those. A path without a route gets `fallback` (the same
    kinds; a 404 with an empty JSON object at first). Every request is logged in `requests`, in arrival order. Replies
    of held paths (`hold`) wait until `release` is set -- `close` sets it -- noting in `held`
    that one waits and in `dropped` that a client went away meanwhile."""

    def __init__(self, routes: dict | None = None, *, fallback=NOT_FOUND):
        self.routes = dict(routes or {})
        self.fallback = fallback
        self.requests: list[Request] = []
        self.held_paths: set[str] = set()
        self.hold_all = False
        self.held = threading.Event()
        self.dropped = threading.Event()
        self.release = threading.Event()
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service._serve(self)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    # -- what the test sets

    def route(self, path: str, reply) -> None:
        self.routes[path] = reply

    def answer(self, reply) -> None:
        """The reply to every path without a route of its own."""
        self.fallback = reply

    def hold(self, path: str | None = None) -> None:
        """Holds the replies of `path` (of every path when None) until `release` is set."""
        if path is None:
            self.hold_all = True
        else:
            self.held_paths.add(path)

    # -- what the test reads

    @property
    def targets(self) -> list[str]:
        """The request targets (path and query) as sent."""
        return [r.target for r in self.requests]

    def hits(self, path: str) -> int:
        return sum(1 for r in self.requests if r.path == path)

    def close(self) -> None:
        self.release.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- serving

    def _serve(self, handler) -> None:
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length > 0 else b""
        request = Request(handler.command, handler.path, handler.headers, body, handler.connection)
        with self.lock:
            self.requests.append(request)
        if self.hold_all or request.path in self.held_paths:
            self.held.set()
            if not request.wait(self.release):
                self.dropped.set()
                return
        reply = self.routes.get(request.path, self.fallback)
        reply = as_reply(reply(request) if callable(reply) else reply)
        if reply is NO_REPLY:
            handler.close_connection = True
            return
        try:
            handler.send_response(reply.status)
            for name, value in reply.headers.items():
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(reply.body)))
            handler.end_headers()
            handler.wfile.write(reply.body)
        except OSError:
            pass  # the client gave up


def refused_origin() -> str:
    """An origin on 127.0.0.1 where nothing listens: connections are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"
