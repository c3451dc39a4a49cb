"""The real application when its bridge server ends by itself. Once the dashboard was shown, the
tray's status line says how the server ended instead of "Running". When the server ends before it
answered, an answer on the bridge port comes from another program: the failure page is shown at
once, never that program's page."""

import http.server
import os
import signal
import sys
import threading
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_supervision import WAIT, AppCase, status_label, window_of, window_shot  # noqa: E402
import skips  # noqa: E402

# The failure page must follow the server's end within this time.
FAILURE_PAGE_AFTER_END_S = 3.0

OTHER_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Another Program</title></head>
<body style="background:#c00"><h1>Another program on port 9876</h1>
<script>setInterval(() => fetch('/heartbeat').catch(() => {}), 200);</script>
</body></html>
"""


class OtherProgram:
    """Another program holding 127.0.0.1:9876: answers 200 to everything, and its page, once
    loaded in a window, asks for /heartbeat five times a second for as long as it stays loaded."""

    def __init__(self):
        self.requests = []  # (monotonic time, path)
        lock = threading.Lock()
        requests = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with lock:
                    requests.append((time.monotonic(), self.path))
                body = OTHER_PAGE if self.path == "/" else b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if self.path == "/" else
                                 "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 9876), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def heartbeats_between(self, start, end):
        return [t for t, path in list(self.requests) if path == "/heartbeat" and start <= t < end]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def termination_line(log_path):
    if not log_path.exists():
        return None
    for line in log_path.read_text(errors="replace").splitlines():
        if " [terminated] " in line:
            return line
    return None


class StoppedStatusTest(AppCase):
    def test_status_says_how_a_running_server_ended(self):
        for how, expected in (("exit 3", "Stopped (exit code 3)"),
                              ("SIGKILL", "Stopped (signal 9)")):
            with self.subTest(how=how):
                host = self.tray()
                app = self.app()
                proc = app.start()
                item = self.tray_item(host)
                wid = window_of(proc)
                self.wait_status(host, item, "Running")
                harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT,
                                 what="the dashboard shown")
                pid = app.server_pids()[0]
                if how == "SIGKILL":
                    os.kill(pid, signal.SIGKILL)
                else:
                    with urllib.request.urlopen("http://127.0.0.1:9876/exit?code=3",
                                                timeout=10) as answer:
                        self.assertEqual(answer.status, 204)
                self.wait_status(host, item, expected)
                self.assert_menu(host, item, expected)
                self.assertIsNotNone(termination_line(app.log_path))
                # The application lives on, its window and tray as they were, and Quit still ends it.
                time.sleep(1)
                self.assertIsNone(proc.poll())
                self.assertEqual(status_label(host, item), expected)
                self.assertTrue(harness.is_viewable(wid))
                self.quit_through_tray(host, item, proc)
                self.doCleanups()


class PortHeldByAnotherProgramTest(AppCase):
    def test_failure_page_follows_the_servers_end_and_the_other_page_is_never_shown(self):
        other = OtherProgram()
        self.addCleanup(other.close)
        host = self.tray()
        # The demo server: it ends at once when the bridge port is taken.
        app = self.app(server=harness.DEMO_SERVER)
        started = time.monotonic()
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)

        line = harness.wait_for(lambda: termination_line(app.log_path), timeout=WAIT,
                                interval=0.02, what="the server's end in bridge.log")
        ended = time.monotonic()
        self.assertIn("[terminated] code=Some(1) signal=None", line)
        self.assertIn("already in use", app.log_path.read_text(errors="replace"))

        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, interval=0.05,
                         what="the window shown")
        shown = time.monotonic()
        print(f"note: failure page {shown - ended:.2f} s after the server's end, "
              f"{shown - started:.2f} s after the start", file=sys.stderr)
        self.assertLess(shown - ended, FAILURE_PAGE_AFTER_END_S,
                        f"the window came {shown - ended:.2f} s after the server's end "
                        f"({shown - started:.2f} s after the start)")
        self.assertEqual(status_label(host, item), "Failed to start")
        window_shot(wid, "port-held-failure-page.png")

        # The window holds the failure page: the other program's page, whose script calls home
        # five times a second while it is loaded, is not in it.
        time.sleep(3)
        self.assertEqual(other.heartbeats_between(shown + 1.0, time.monotonic()), [],
                         "the other program's page is loaded in the window")
        self.assertEqual(status_label(host, item), "Failed to start")
        self.assertFalse(harness.focused_window() == wid, "the failure page must not take focus")
        self.quit_through_tray(host, item, proc)


if __name__ == "__main__":
    skips.main()
