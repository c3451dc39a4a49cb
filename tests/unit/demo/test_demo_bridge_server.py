#!/usr/bin/env python3
"""Runs the built demo bridge server as a real process and talks HTTP to it on loopback.

DEMO_BRIDGE_SERVER names the executable. Every server here asks for a free port (PORT=0) and
reports the one it got on its "listening on" line.
"""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SERVER = os.environ.get("DEMO_BRIDGE_SERVER", "")
WAIT = 30  # seconds; generous for a loaded machine, only ever used as an upper bound


class Server:
    """One server process with its stdout and stderr collected line by line."""

    def __init__(self, **env):
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("MODE", "PORT", "CONFIG_PATH", "RURURAV_DESKTOP")}
        full_env.update({"PORT": "0"})
        full_env.update({k: v for k, v in env.items() if v is not None})
        self.proc = subprocess.Popen([SERVER], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.lines = queue.Queue()
        self.readers = [threading.Thread(target=self._read, args=(s, b, n), daemon=True)
                        for s, b, n in ((self.proc.stdout, self.out, "out"),
                                        (self.proc.stderr, self.err, "err"))]
        for reader in self.readers:
            reader.start()
        self.port = None

    def _read(self, stream, store, name):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            store.append(line)
            self.lines.put((name, line))
        self.lines.put((name, None))

    def wait_line(self, predicate, stream="out"):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                name, line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if name == stream and line is not None and predicate(line):
                return line
        raise AssertionError(f"no such line on std{stream}; got out={self.out} err={self.err}")

    def wait_listening(self):
        line = self.wait_line(lambda l: l.startswith("listening on "))
        self.port = int(line.rsplit(":", 1)[1])
        return self.port

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def finish(self):
        """Waits for the exit and the end of both streams; returns the exit status."""
        status = self.proc.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()
        self.proc.stdout.close()
        self.proc.stderr.close()


def get(url, method="GET"):
    """(status, content type, body) without raising on HTTP error statuses."""
    request = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as response:
            return response.status, response.headers.get("Content-Type", ""), response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type", ""), error.read()


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(SERVER, "DEMO_BRIDGE_SERVER is not set")
class DemoBridgeServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def start(self, **env):
        server = Server(**env)
        self.addCleanup(server.close)
        return server

    def test_started_by_the_desktop_app(self):
        config = os.path.join(self.tmp.name, "config.json")
        server = self.start(MODE="web", CONFIG_PATH=config, RURURAV_DESKTOP="true")
        port = server.wait_listening()
        server.wait_line(lambda l: l == "ready")

        status, content_type, body = get(server.url("/api/auth/status"))
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("application/json"))
        json.loads(body)

        # The lines the desktop app records, in this order, and at least one diagnostic on stderr.
        expected = ["Rururav bridge server starting in web mode",
                    f"listening on http://localhost:{port}", "ready"]
        self.assertEqual([l for l in server.out if l in expected], expected)
        self.assertTrue(server.err, "nothing on stderr")

        status, content_type, page = get(server.url("/"))
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/html"))
        page = page.decode()
        for text in ("<title>Rururav Bridge</title>", "No printers connected yet", config,
                     'href="https://rururav.com/docs" target="_blank"', ">Running<",
                     "Rururav Bridge desktop app", "/api/status", "/api/beacon/loaded"):
            self.assertIn(text, page)
        # Self-contained: nothing is fetched from elsewhere to render it.
        self.assertNotIn("<script src", page)
        self.assertNotIn('rel="stylesheet"', page)

        with open(config, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["server"]["mode"], "web")

        state = json.loads(get(server.url("/api/status"))[2])
        self.assertEqual(state["mode"], "web")
        self.assertEqual(state["port"], port)
        self.assertEqual(state["config_path"], config)
        self.assertEqual(state["config_state"], "created")
        self.assertIs(state["started_by_desktop"], True)
        self.assertIs(state["ready"], True)

    def test_page_load_beacon_is_counted(self):
        server = self.start()
        server.wait_listening()
        self.assertEqual(json.loads(get(server.url("/api/beacon"))[2]), {"loaded": 0})
        self.assertEqual(get(server.url("/api/beacon/loaded"), "POST")[0], 200)
        self.assertEqual(get(server.url("/api/beacon/loaded"), "GET")[0], 200)
        self.assertEqual(json.loads(get(server.url("/api/beacon"))[2]), {"loaded": 2})
        self.assertEqual(json.loads(get(server.url("/api/status"))[2])["page_loads"], 2)
        self.assertEqual(get(server.url("/no/such/thing"))[0], 404)

    def test_http_on_one_connection(self):
        # Raw exchanges on one socket each: (bytes sent, expected status lines in order, whether
        # the server closes the connection afterwards).
        server = self.start()
        server.wait_listening()
        server.wait_line(lambda l: l == "ready")
        get_line = b"GET /api/beacon HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("two requests kept alive, sent at once", get_line * 2, [200, 200], False),
            ("a body is read and dropped", b"POST /api/beacon/loaded HTTP/1.1\r\n"
             b"Content-Length: 5\r\n\r\nhello" + get_line, [200, 200], False),
            ("HEAD has no body", b"HEAD / HTTP/1.1\r\n\r\n" + get_line, [200, 200], False),
            ("Connection: close", b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", [200], True),
            ("HTTP/1.0 closes", b"GET / HTTP/1.0\r\n\r\n", [200], True),
            ("malformed request line", b"NONSENSE\r\n\r\n", [400], True),
            ("malformed header", b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", [400], True),
            ("chunked bodies are refused", b"POST /api/beacon/loaded HTTP/1.1\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n", [501], True),
            ("a head too long", b"GET / HTTP/1.1\r\nX: " + b"a" * 20000, [431], True),
        ]
        for name, request, statuses, closes in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
                    sock.sendall(request)
                    received = b""
                    want = len(statuses)
                    while received.count(b"HTTP/1.1 ") < want or not received.endswith(
                            (b"}", b"</html>\n", b"\r\n\r\n")):
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                    self.assertEqual([int(s) for s in re.findall(rb"HTTP/1\.1 (\d{3}) ", received)],
                                     statuses, received[:300])
                    if name == "HEAD has no body":
                        self.assertNotIn(b"<html", received)
                    # Well within the server's idle time (5 s) for a connection kept alive.
                    sock.settimeout(1)
                    try:
                        rest = sock.recv(65536)
                    except socket.timeout:
                        rest = None
                    if closes:
                        self.assertEqual(rest, b"", "the server closes the connection")
                    else:
                        # Still open: another request is answered on it.
                        self.assertIsNone(rest)
                        sock.sendall(get_line)
                        self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_not_ready_while_starting(self):
        server = self.start(RURURAV_DEMO_READY_DELAY_MS="600000")
        server.wait_listening()
        status, _, body = get(server.url("/api/auth/status"))
        self.assertEqual(status, 503)
        self.assertEqual(json.loads(body), {"ready": False})
        self.assertIn(">Starting<", get(server.url("/"))[2].decode())
        self.assertNotIn("ready", server.out)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_answers_on_ipv6_loopback_too(self):
        server = self.start()
        server.wait_listening()
        server.wait_line(lambda l: l == "ready")
        self.assertEqual(get(server.url("/api/auth/status", host="[::1]"))[0], 200)

    def test_stop_signals_end_it_cleanly(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                server = self.start()
                server.wait_listening()
                server.wait_line(lambda l: l == "ready")
                server.proc.send_signal(stop)
                self.assertEqual(server.finish(), 0)
                self.assertEqual(server.out[-2:], [f"stopping on {stop.name}", "stopped"])

    def test_port_in_use_is_a_clear_failure(self):
        def plain_socket():
            taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(taken.close)
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            return taken.getsockname()[1]

        def demo_server():
            # A second server of the same kind must not share the port with the first.
            return self.start().wait_listening()

        for holder in (plain_socket, demo_server):
            with self.subTest(holder=holder.__name__):
                port = holder()
                server = self.start(PORT=str(port))
                self.assertEqual(server.finish(), 1)
                self.assertTrue(any(f"port {port} is already in use" in l for l in server.err),
                                server.err)
                self.assertNotIn("ready", server.out)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_loopback_held_by_another_program_is_a_clear_failure(self):
        # Another program holds [::1] on a port that is free on 127.0.0.1: the server does not
        # start on 127.0.0.1 alone, where clients trying [::1] first would reach that program.
        for holder_listens in (True, False):
            with self.subTest(holder_listens=holder_listens):
                taken = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                self.addCleanup(taken.close)
                taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                taken.bind(("::1", 0))
                if holder_listens:
                    taken.listen()
                port = taken.getsockname()[1]
                server = self.start(PORT=str(port))
                self.assertEqual(server.finish(), 1)
                self.assertEqual([l for l in server.err if l.startswith("error: ")],
                                 [f"error: [::1]:{port} is already in use by another program, so "
                                  f"localhost port {port} cannot be held on every address "
                                  "localhost names"])
                self.assertNotIn("ready", server.out)
                self.assertFalse(any(l.startswith("listening on ") for l in server.out))
                # Nothing is left behind on 127.0.0.1.
                with socket.socket() as probe:
                    self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0)

    def test_bad_port_is_refused(self):
        server = self.start(PORT="98765")
        self.assertEqual(server.finish(), 1)
        self.assertTrue(any('"98765"' in l for l in server.err), server.err)

    def test_unusable_config_path_does_not_stop_the_server(self):
        config = os.path.join(self.tmp.name, "missing-dir", "config.json")
        server = self.start(CONFIG_PATH=config)
        server.wait_listening()
        server.wait_line(lambda l: l == "ready")
        self.assertTrue(any(config in l for l in server.err), server.err)
        self.assertEqual(json.loads(get(server.url("/api/status"))[2])["config_state"], "unavailable")
        self.assertFalse(os.path.exists(os.path.dirname(config)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
