#!/usr/bin/env python3
"""Checks that tests/support/fake_bridge_server.py does what its variables promise, so an
end-to-end test that fails is failing on the application, not on its stand-in server."""

import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[3]))
FAKE = SOURCE_DIR / "tests" / "support" / "fake_bridge_server.py"
WAIT = 30  # seconds; an upper bound only
CONTROL = ("MODE", "PORT", "CONFIG_PATH", "RURURAV_DESKTOP")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, path, timeout=WAIT):
    """(status, headers, body) of one GET, or raises OSError."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    finally:
        connection.close()


class FakeBridgeServerTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)

    def spawn(self, *args, cwd=None, **env):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_") and k not in CONTROL}
        full_env.update(env)
        proc = subprocess.Popen([str(FAKE), *args], env=full_env, cwd=cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=WAIT)
        self.addCleanup(stop)
        return proc

    def serve(self, **env):
        """Starts a listening fake on a free port and waits until it answers."""
        port = free_port()
        proc = self.spawn(PORT=str(port), **env)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                request(port, "/")
                return proc, port
            except OSError:
                self.assertIsNone(proc.poll(), "the fake server ended")
                self.assertLess(time.monotonic(), deadline, "the fake server never answered")
                time.sleep(0.05)

    def test_is_an_executable_python_script(self):
        self.assertTrue(os.access(FAKE, os.X_OK))
        self.assertEqual(FAKE.read_bytes().split(b"\n", 1)[0], b"#!/usr/bin/env python3")

    def test_auth_status_and_dashboard(self):
        for status in (200, 204, 299, 404, 503):
            with self.subTest(status=status):
                _, port = self.serve(FAKE_STATUS=str(status))
                self.assertEqual(request(port, "/api/auth/status")[0], status)
                code, content_type, body = request(port, "/")
                self.assertEqual(code, 200)
                self.assertTrue(content_type.startswith("text/html"))
                self.assertIn(b"<title>Fake Dashboard</title>", body)
                self.assertIn(b"<h1", body)

    def test_fake_port_overrides_port(self):
        port = free_port()
        proc = self.spawn(PORT="1", FAKE_PORT=str(port), FAKE_STATUS="201")
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.assertEqual(request(port, "/api/auth/status")[0], 201)
                break
            except OSError:
                self.assertIsNone(proc.poll())
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)

    def test_record_of_the_launch(self):
        record = self.tmp / "launches.jsonl"
        for n in (1, 2):
            proc = self.spawn("--extra", cwd=self.tmp, FAKE_RECORD=str(record), FAKE_EXIT_CODE="0",
                              MODE="web", PORT="9876", CONFIG_PATH="/data/config.json",
                              RURURAV_DESKTOP="true")
            proc.communicate(timeout=WAIT)
            entries = [json.loads(line) for line in record.read_text().splitlines()]
            self.assertEqual(len(entries), n)
            entry = entries[-1]
            self.assertEqual(entry["pid"], proc.pid)
            self.assertEqual(entry["argv"][1:], ["--extra"])
            self.assertEqual(Path(entry["cwd"]).resolve(), self.tmp.resolve())
            self.assertEqual(entry["env"], {"MODE": "web", "PORT": "9876",
                                            "CONFIG_PATH": "/data/config.json",
                                            "RURURAV_DESKTOP": "true"})
            self.assertEqual(entry["stdin"], "pipe")
        proc = self.spawn(FAKE_RECORD=str(record), FAKE_EXIT_CODE="0")
        proc.communicate(timeout=WAIT)
        self.assertEqual(json.loads(record.read_text().splitlines()[-1])["env"],
                         dict.fromkeys(CONTROL))

    def test_lines_flood_and_exit_code(self):
        lines = [
            {"stream": "out", "text": "hello ünïcode"},
            {"stream": "err", "text": "to stderr"},
            {"stream": "out", "bytes_b64": base64.b64encode(b"raw \xff\xfe bytes").decode()},
            {"stream": "err", "text": "no newline", "newline": False},
        ]
        proc = self.spawn(FAKE_LINES=json.dumps(lines), FAKE_FLOOD="2500", FAKE_EXIT_CODE="7")
        out, err = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 7)
        flood = b"".join(b"line %d\n" % i for i in range(1, 2501))
        self.assertEqual(out, "hello ünïcode\n".encode() + b"raw \xff\xfe bytes\n" + flood)
        self.assertEqual(err, b"to stderr\nno newline")

    def test_pages_directory(self):
        pages = self.tmp / "pages"
        (pages / "sub").mkdir(parents=True)
        (pages / "probe.html").write_text("<p>probe page</p>")
        (pages / "sub" / "app.js").write_text("window.x = 1;")
        (self.tmp / "secret.txt").write_text("outside")
        (pages / "link.txt").symlink_to(self.tmp / "secret.txt")
        _, port = self.serve(FAKE_PAGES_DIR=str(pages))

        status, content_type, body = request(port, "/pages/probe.html")
        self.assertEqual((status, body), (200, b"<p>probe page</p>"))
        self.assertTrue(content_type.startswith("text/html"))
        self.assertEqual(request(port, "/pages/sub/app.js")[2], b"window.x = 1;")
        for outside in ("/pages/../secret.txt", "/pages/..%2Fsecret.txt", "/pages/link.txt",
                        "/pages/missing.html", "/pages/sub"):
            with self.subTest(path=outside):
                self.assertEqual(request(port, outside)[0], 404)

    def test_hang_accepts_but_never_answers(self):
        port = free_port()
        self.spawn(PORT=str(port), FAKE_HANG="1")
        deadline = time.monotonic() + WAIT
        while True:
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        with connection:
            connection.sendall(b"GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n")
            connection.settimeout(2)
            with self.assertRaises(socket.timeout):
                connection.recv(1)

    def test_no_listen_keeps_running_without_a_port(self):
        port = free_port()
        record = self.tmp / "record.jsonl"
        proc = self.spawn(PORT=str(port), FAKE_NO_LISTEN="1", FAKE_RECORD=str(record))
        deadline = time.monotonic() + WAIT
        while not record.exists() or not record.read_text():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        # It has passed the point where it would listen; give it a moment to show it does not.
        for _ in range(10):
            with self.assertRaises(ConnectionRefusedError):
                request(port, "/", timeout=2)
            time.sleep(0.1)
        self.assertIsNone(proc.poll())

    def test_port_in_use_ends_with_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            proc = self.spawn(PORT=str(taken.getsockname()[1]))
            out, err = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(out, b"")
        self.assertIn(b"cannot listen", err)

    def test_quiet_while_serving(self):
        proc, port = self.serve()
        request(port, "/api/auth/status")
        request(port, "/nothing-here")
        proc.kill()
        out, err = proc.communicate(timeout=WAIT)
        self.assertEqual((out, err), (b"", b""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
