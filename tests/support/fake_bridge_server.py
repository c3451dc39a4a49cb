#!/usr/bin/env python3
"""A scriptable stand-in for bridge-server, for end-to-end tests of the desktop application.

Tests copy this file beside the application under the name `bridge-server`; the application starts
it with its own environment plus MODE, PORT, CONFIG_PATH and RURURAV_DESKTOP, so a test steers it
by setting these variables in the application's environment:

  FAKE_START_DELAY=<s>   seconds to wait before anything below (also before FAKE_RECORD)
  FAKE_GRANDCHILD_PID_FILE=<path>
                         start a child of its own ("sleep 600") that shares its stdout and stderr
                         and write that child's pid to the file, before anything below
  FAKE_RECORD=<path>     append one JSON line at start: {"argv", "env": {MODE, PORT, CONFIG_PATH,
                         RURURAV_DESKTOP} (null when unset), "environ" (all of it), "pid", "cwd", "stdin"}; "stdin"
                         is "pipe", "file", "tty", "closed" or "other"
  FAKE_DETACHED_PID_FILE=<path>  start a worker with setsid and a double-forked daemon; write
                         their pids there, one a line
  FAKE_LINES=<json>      a list of {"stream": "out"|"err", "text": str} or
                         {"stream": ..., "bytes_b64": base64} written at start, in order, each
                         followed by "\\n" unless the entry has "newline": false; flushed one by one
  FAKE_FLOOD=<n>         then n lines "line 1" .. "line n" on stdout, as fast as possible
  FAKE_EXIT_CODE=<n>     then exit with status n without serving
  FAKE_NO_LISTEN=1       then never listen (stay alive until killed)
  FAKE_READY_AFTER=<s>   seconds (may be fractional) to wait before listening; default 0
  FAKE_PORT=<n>          port to listen on; default PORT, else 9876
  FAKE_STATUS=<n>        HTTP status of GET /api/auth/status; default 200
  FAKE_HANG=1            accept connections and read requests but never answer
  FAKE_PAGES_DIR=<dir>   serve GET /pages/<path> from files under this directory
  FAKE_REQUEST_LOG=<path> append one line "<method> <path>" per request received, before answering
  FAKE_FLOOD_BYTES=<n>   then n bytes (rounded down to whole lines) of 80-byte lines
                         "flood <12-digit number> xxx...x" on stdout, in 1 MiB writes
  FAKE_LONG_LINE=<n>     then n bytes "y" on stdout with no newline
  FAKE_TICK_MS=<ms>      then, in the background for as long as it lives, a 100-byte line
                         "tick <8-digit number> xxx...x" on stdout every <ms> milliseconds
  FAKE_CLOSE_STDOUT=1    then close stdout (the server goes on; FAKE_LATE_ERR is written after)
  FAKE_LATE_ERR=<text>   a stderr line written after FAKE_CLOSE_STDOUT
  FAKE_CRASH_AT=start|ready
                         die by FAKE_CRASH_SIGNAL (default 11): at start after the output above,
                         or right after the first answer to /api/auth/status
  FAKE_IGNORE_TERM=1     ignore SIGTERM (only SIGKILL ends it)
  FAKE_INDEX_FILE=<path> serve this file (as HTML) at GET / instead of the built-in dashboard
  FAKE_REPORT_FILE=<path> append the body of each POST /report as one line (line breaks in it
                         become spaces) and answer 204: pages under test report their results
                         this way

GET /exit?code=<n> answers 204, then the server ends with status n, as a server that stops by
itself does.

GET /redirect?to=<url>[&delay=<s>] answers 302 to <url>, after <s> seconds (fractional allowed), so
pages under test can be reached through a redirect, or be kept waiting on one.

It listens on 127.0.0.1 only. GET / is a small page titled "Fake Dashboard". Nothing but the
FAKE_LINES and FAKE_FLOOD output is written to stdout or stderr, except one line on stderr when the
port cannot be bound (then the exit status is 1).
"""

import base64
import http.server
import json
import mimetypes
import os
import signal
import stat
import sys
import threading
import time
import urllib.parse

DASHBOARD = b"""<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Fake Dashboard</title></head>
<body><h1 id="fake-dashboard">Fake Dashboard</h1><p>Served by the test bridge server.</p></body>
</html>
"""


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value.strip() else default


def stdin_kind():
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return "closed"
    if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        return "pipe"
    if stat.S_ISREG(mode):
        return "file"
    if os.isatty(0):
        return "tty"
    return "other"


def record(path):
    entry = {
        "argv": sys.argv,
        "env": {name: os.environ.get(name) for name in ("MODE", "PORT", "CONFIG_PATH", "RURURAV_DESKTOP")},
        "environ": {os.fsdecode(k): os.fsdecode(v) for k, v in os.environb.items()},
        "pid": os.getpid(),
        "cwd": os.getcwd(),
        "stdin": stdin_kind(),
    }
    # One write of one whole line, so concurrent starts append lines that never interleave.
    with open(path, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(json.dumps(entry) + "\n")


def write_lines(entries_json):
    for entry in json.loads(entries_json):
        stream = sys.stderr.buffer if entry.get("stream") == "err" else sys.stdout.buffer
        if "bytes_b64" in entry:
            data = base64.b64decode(entry["bytes_b64"])
        else:
            data = entry.get("text", "").encode("utf-8", "surrogateescape")
        if entry.get("newline", True):
            data += b"\n"
        stream.write(data)
        stream.flush()


def flood(count):
    out = sys.stdout.buffer
    batch = []
    for i in range(1, count + 1):
        batch.append(b"line %d\n" % i)
        if len(batch) == 1000:
            out.write(b"".join(batch))
            batch.clear()
    out.write(b"".join(batch))
    out.flush()


def flood_bytes(total):
    out = sys.stdout.buffer
    per_line = 80
    lines = total // per_line
    block_lines = (1 << 20) // per_line
    filler = b"x" * (per_line - len(b"flood 000000000000 ") - 1)
    number = 1
    while number <= lines:
        end = min(lines, number + block_lines - 1)
        out.write(b"".join(b"flood %012d %s\n" % (i, filler) for i in range(number, end + 1)))
        number = end + 1
    out.flush()


def tick(interval_ms):
    out = sys.stdout.buffer
    filler = b"x" * (100 - len(b"tick 00000000 ") - 1)
    number = 1
    while True:
        out.write(b"tick %08d %s\n" % (number, filler))
        out.flush()
        number += 1
        time.sleep(interval_ms / 1000)


def crash():
    sys.stdout.flush()
    sys.stderr.flush()
    sig = env_int("FAKE_CRASH_SIGNAL", signal.SIGSEGV)
    try:
        signal.signal(sig, signal.SIG_DFL)
    except ValueError:
        pass  # not the main thread: the disposition is the default one anyway
    os.kill(os.getpid(), sig)
    time.sleep(10)
    os._exit(99)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    auth_status = 200
    hang = False
    pages_dir = None
    request_log = None
    report_file = None
    request_log_lock = threading.Lock()

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass

    def send(self, status, body, content_type):
        self.send_response(status)
        if status in (204, 304) or status < 200:
            # These statuses have no body by definition.
            self.end_headers()
            return
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def note_request(self):
        if not self.request_log:
            return
        with self.request_log_lock, open(self.request_log, "a", encoding="utf-8") as f:
            f.write(f"{self.command} {self.path}\n")

    def do_GET(self):
        self.note_request()
        if self.hang:
            # Hold the connection open and silent until the process is killed.
            threading.Event().wait()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/api/auth/status":
            ok = 200 <= self.auth_status <= 299
            self.send(self.auth_status, json.dumps({"ready": ok}).encode(), "application/json")
            if os.environ.get("FAKE_CRASH_AT") == "ready":
                self.wfile.flush()
                crash()
        elif path in ("/", "/index.html"):
            body = DASHBOARD
            if os.environ.get("FAKE_INDEX_FILE"):
                with open(os.environ["FAKE_INDEX_FILE"], "rb") as f:
                    body = f.read()
            self.send(200, body, "text/html; charset=utf-8")
        elif path == "/exit":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send(204, b"", "text/plain")
            self.wfile.flush()
            sys.stdout.flush()
            os._exit(int(query.get("code", ["0"])[0]))
        elif path == "/redirect":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            time.sleep(float(query.get("delay", ["0"])[0]))
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
        elif path.startswith("/pages/") and self.pages_dir:
            self.send_page(urllib.parse.unquote(path[len("/pages/"):]))
        else:
            self.send(404, b"not found\n", "text/plain")

    do_HEAD = do_GET

    def do_POST(self):
        self.note_request()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        if path != "/report" or not self.report_file:
            self.send(404, b"not found\n", "text/plain")
            return
        line = body.replace(b"\r", b" ").replace(b"\n", b" ") + b"\n"
        # One write of one whole line: two servers may append to the same file.
        with self.request_log_lock, open(self.report_file, "ab") as f:
            f.write(line)
        self.send(204, b"", "text/plain")

    def send_page(self, name):
        root = os.path.realpath(self.pages_dir)
        target = os.path.realpath(os.path.join(root, name))
        # Only files inside the directory: no "..", no absolute names, no symlinks out of it.
        if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
            self.send(404, b"not found\n", "text/plain")
            return
        with open(target, "rb") as f:
            body = f.read()
        content_type = mimetypes.guess_type(target)[0] or "application/octet-stream"
        if content_type.startswith("text/") or content_type == "application/javascript":
            content_type += "; charset=utf-8"
        self.send(200, body, content_type)


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up early is normal here; the default prints a traceback to stderr,
        # which the application would record as server output.
        pass


def start_detached(path):
    """Starts what a daemon-minded server leaves behind: a worker in a session of its own, and a
    double-forked daemon (its parent ends at once); writes their pids, one a line."""
    import subprocess
    worker = subprocess.Popen(["sleep", "600"], start_new_session=True, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    read_end, write_end = os.pipe()
    middle = os.fork()
    if middle == 0:
        os.setsid()
        daemon = os.fork()
        if daemon == 0:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.execvp("sleep", ["sleep", "600"])
        os.write(write_end, f"{daemon}\n".encode())
        os._exit(0)
    os.close(write_end)
    daemon = int(os.read(read_end, 64).decode())
    os.close(read_end)
    os.waitpid(middle, 0)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{worker.pid}\n{daemon}\n")


def main():
    # Killed with SIGTERM or SIGINT, end quietly with the usual status instead of a traceback.
    if os.environ.get("FAKE_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(128 + signal.SIGTERM))
    signal.signal(signal.SIGINT, lambda *_: os._exit(128 + signal.SIGINT))

    if float(os.environ.get("FAKE_START_DELAY") or 0) > 0:
        time.sleep(float(os.environ["FAKE_START_DELAY"]))
    if os.environ.get("FAKE_GRANDCHILD_PID_FILE"):
        import subprocess
        grandchild = subprocess.Popen(["sleep", "600"])
        with open(os.environ["FAKE_GRANDCHILD_PID_FILE"], "w", encoding="utf-8") as f:
            f.write(f"{grandchild.pid}\n")
    if os.environ.get("FAKE_DETACHED_PID_FILE"):
        start_detached(os.environ["FAKE_DETACHED_PID_FILE"])
    if os.environ.get("FAKE_RECORD"):
        record(os.environ["FAKE_RECORD"])
    if os.environ.get("FAKE_LINES"):
        write_lines(os.environ["FAKE_LINES"])
    if env_int("FAKE_FLOOD", 0) > 0:
        flood(env_int("FAKE_FLOOD", 0))
    if env_int("FAKE_FLOOD_BYTES", 0) > 0:
        flood_bytes(env_int("FAKE_FLOOD_BYTES", 0))
    if env_int("FAKE_TICK_MS", 0) > 0:
        threading.Thread(target=tick, args=(env_int("FAKE_TICK_MS", 0),), daemon=True).start()
    if env_int("FAKE_LONG_LINE", 0) > 0:
        sys.stdout.buffer.write(b"y" * env_int("FAKE_LONG_LINE", 0))
        sys.stdout.buffer.flush()
    if os.environ.get("FAKE_CLOSE_STDOUT") == "1":
        sys.stdout.flush()
        os.close(1)
        if os.environ.get("FAKE_LATE_ERR"):
            sys.stderr.buffer.write(os.environ["FAKE_LATE_ERR"].encode() + b"\n")
            sys.stderr.flush()
    if os.environ.get("FAKE_CRASH_AT") == "start":
        crash()
    if os.environ.get("FAKE_EXIT_CODE", "").strip():
        sys.stdout.flush()
        os._exit(env_int("FAKE_EXIT_CODE", 0))
    if os.environ.get("FAKE_NO_LISTEN") == "1":
        while True:
            signal.pause()

    ready_after = float(os.environ.get("FAKE_READY_AFTER") or 0)
    if ready_after > 0:
        time.sleep(ready_after)

    Handler.auth_status = env_int("FAKE_STATUS", 200)
    Handler.hang = os.environ.get("FAKE_HANG") == "1"
    Handler.pages_dir = os.environ.get("FAKE_PAGES_DIR") or None
    Handler.request_log = os.environ.get("FAKE_REQUEST_LOG") or None
    Handler.report_file = os.environ.get("FAKE_REPORT_FILE") or None
    port = env_int("FAKE_PORT", env_int("PORT", 9876))
    try:
        server = Server(("127.0.0.1", port), Handler)
    except OSError as error:
        sys.stderr.write(f"fake bridge-server: cannot listen on 127.0.0.1:{port}: {error.strerror}\n")
        sys.stderr.flush()
        return 1
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
