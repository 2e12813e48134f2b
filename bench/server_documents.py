"""The document tools of the server on one large filing, as an AI client meets them.

The server runs as its own process over stdio (the SDK's client), against a stand-in for DART's
document service and the package index on 127.0.0.1 that serves a generated annual report of about
4 MB (1,000 tables, as bench/gridwell.py makes it). A client that works on one filing calls several
document tools on it, and meanwhile other calls. Printed:
  - the time of each document tool call, and how many times the filing was downloaded for them;
  - how long a server_version call sent during a document_tables call waits for its answer, against
    the document_tables call itself (if the parse held the event loop, the version would wait for it).

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/server_documents.py
"""
import asyncio
import http.server
import io
import json
import os
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gridwell import generate_realistic  # noqa: E402

RNO = "20190401004781"
CALLS = [("document_tables", {"query": "수주"}), ("backlog_snapshot", {}), ("material_report_summary", {}),
         ("ownership_change_summary", {}), ("document_tables", {"query": "매출"}),
         ("document_tables", {"query": "합계"}), ("document_tables", {})]


def archive(xml: bytes) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{RNO}.xml", xml)
    return out.getvalue()


def serve(body: bytes, downloads: list) -> http.server.ThreadingHTTPServer:
    import velquin

    latest = json.dumps({"info": {"version": velquin.__version__}}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/api/document.xml"):
                downloads.append(self.path)
                reply = body
            else:
                reply = latest
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


async def timed(client, name, arguments):
    started = time.perf_counter()
    await client.call_tool(name, arguments)
    return time.perf_counter() - started


async def main() -> None:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    body = archive(generate_realistic(4, 1000))
    downloads: list = []
    httpd = serve(body, downloads)
    origin = f"http://127.0.0.1:{httpd.server_address[1]}"
    home = tempfile.mkdtemp(prefix="velquin-bench-")
    env = dict(os.environ, HOME=home, VELQUIN_HOME=os.path.join(home, "velquin"), MOSSGROVE_TELEMETRY="0",
               DART_API_KEY="0" * 40, VELQUIN_DART_BASE=origin + "/api", VELQUIN_PYPI_BASE=origin)
    params = StdioServerParameters(command=sys.executable, args=["-c", "from velquin.server import main; main()"],
                                   env=env, cwd=home)
    with open(os.devnull, "w") as log:
        async with stdio_client(params, errlog=log) as (read, write):
            async with ClientSession(read, write) as client:
                await client.initialize()
                print(f"archive: {len(body) / 1e6:.2f} MB")
                for name, arguments in CALLS:
                    took = await timed(client, name, dict(arguments, rcept_no=RNO))
                    print(f"{name:26} {took * 1000:8.1f} ms")
                print(f"downloads: {len(downloads)} for {len(CALLS)} document tool calls")
                await timed(client, "server_version", {})  # the update check behind it, done once
                alone = await timed(client, "server_version", {})
                parse = asyncio.create_task(timed(client, "document_tables", {"rcept_no": RNO, "query": "기말"}))
                await asyncio.sleep(0.03)  # the parse is under way in the server
                during = await timed(client, "server_version", {})
                print(f"server_version: {alone * 1000:.1f} ms alone, {during * 1000:.1f} ms during a "
                      f"document_tables call of {await parse * 1000:.1f} ms")
    httpd.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
