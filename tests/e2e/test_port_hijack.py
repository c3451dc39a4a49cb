"""Other users of the machine on the bridge port. `localhost` names both [::1] and 127.0.0.1, and
the web view tries [::1] first: a program of another user that holds [::1]:9876 before the
application starts must never have its page loaded in the main window (where it would get the
command channel's entry point), and the user is told who holds the address. A server that holds
only 127.0.0.1 still gets its dashboard shown, and while the application runs nobody else can take
[::1]:9876.

The other user is a fresh uid with no name (setpriv), so these tests need root; without it they are
skipped. Each test runs in a network namespace of its own, where port 9876 is free."""

import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_supervision import WAIT, AppCase, status_label, window_of  # noqa: E402
import skips  # noqa: E402

OTHER_UID = 54321
PORT = 9876

# Serves, as another user, a page on [::1]:9876 that reports whether it got the command channel's
# entry point. Prints "listening" once bound, then one line per request: "<method> <path>".
FOREIGN_SERVER = r"""
import http.server, socket, sys

PAGE = b'''<!DOCTYPE html><html><head><title>Foreign</title></head><body><script>
fetch('/report?entry=' + typeof window.__rururavIpc);
</script></body></html>'''

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print('GET ' + self.path, flush=True)
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass

class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

server = Server(('::1', int(sys.argv[1])), Handler)
print('listening', flush=True)
server.serve_forever()
"""

# Tries, as another user, to bind the address given as (family, host) and listen; prints "bound"
# or the error's name.
TRY_BIND = r"""
import errno, socket, sys
family = socket.AF_INET6 if sys.argv[1] == '6' else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
try:
    s.bind((sys.argv[2], int(sys.argv[3])))
    s.listen()
    print('bound')
except OSError as e:
    print(errno.errorcode.get(e.errno, str(e.errno)))
"""


def as_other_user(*argv):
    return ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups", *argv]


def can_switch_user():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


class ForeignServer:
    """The other user's server on [::1]:9876, with the request lines it printed."""

    def __init__(self):
        self.proc = subprocess.Popen(as_other_user(sys.executable, "-c", FOREIGN_SERVER,
                                                   str(PORT)),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd="/", text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=WAIT)
        if first != "listening":
            raise AssertionError(f"the other user's server did not start: {first!r} "
                                 f"{self.proc.stderr.read()}")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def requests(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return list(self.seen)
            if line is not None:
                self.seen.append(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def try_bind_as_other_user(family, host, port=PORT):
    return subprocess.run(as_other_user(sys.executable, "-c", TRY_BIND, family, host, str(port)),
                          capture_output=True, text=True, timeout=WAIT, cwd="/").stdout.strip()


def stderr_lines(proc, collected):
    collected += harness.rest_of(proc.stderr).splitlines()
    return collected


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a program as another uid")
class PortHijackTest(AppCase):
    def test_foreign_page_on_ipv6_loopback_is_never_loaded(self):
        foreign = ForeignServer()
        self.addCleanup(foreign.close)
        host = self.tray()
        app = self.app()  # the test server: 127.0.0.1 only
        requests_log = app.root / "requests.log"
        app.env["FAKE_REQUEST_LOG"] = str(requests_log)
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)

        # Whichever way it goes, the readiness thread decides within the wait.
        harness.wait_for(lambda: status_label(host, item) != "Starting...", timeout=WAIT,
                         what="the readiness verdict")
        # Give a late load every chance to show itself.
        time.sleep(3)
        self.assertEqual(foreign.requests(), [], "the other user's server was reached")
        self.assertEqual(status_label(host, item), "Failed to start")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="failure page shown")

        collected = []
        told = harness.wait_for(
            lambda: [l for l in stderr_lines(proc, collected) if "[::1]:9876" in l],
            timeout=WAIT, what="the line naming the held address")
        self.assertEqual(len(told), 1, collected)
        self.assertRegex(told[0], r"^\[shell\] .*\[::1\]:9876 is held by another program")
        self.assertIn(f"uid {OTHER_UID}", told[0])
        # The window was never sent to localhost: our own server's dashboard was not asked for
        # either.
        seen = requests_log.read_text().splitlines() if requests_log.exists() else []
        self.assertNotIn("GET /", seen)

    def test_window_without_a_server_never_loads_the_foreign_page(self):
        # No server beside the application: nothing ever navigates the window, which keeps its
        # start page, and that page must not have been fetched from the other user's server.
        foreign = ForeignServer()
        self.addCleanup(foreign.close)
        host = self.tray()
        app = self.app(server="")
        proc = app.start()
        item = self.tray_item(host)
        window_of(proc)
        self.wait_status(host, item, "Failed to start")
        time.sleep(5)
        self.assertEqual(foreign.requests(), [], "the other user's server was reached")

    def test_ipv4_only_server_gets_its_dashboard_and_keeps_ipv6_loopback(self):
        host = self.tray()
        app = self.app()  # the test server: 127.0.0.1 only
        requests_log = app.root / "requests.log"
        app.env["FAKE_REQUEST_LOG"] = str(requests_log)
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)
        self.wait_status(host, item, "Running")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="dashboard shown")
        # The web view, refused at once on [::1], loaded the page from 127.0.0.1.
        harness.wait_for(lambda: "GET /" in requests_log.read_text().splitlines(),
                         timeout=WAIT, what="the dashboard requested")

        # While the application runs, the other user can take neither [::1]:9876 nor [::]:9876.
        for family, address in (("6", "::1"), ("6", "::")):
            with self.subTest(address=address):
                self.assertEqual(try_bind_as_other_user(family, address), "EADDRINUSE")
        # The check itself can succeed: the same user binds [::1] on another port.
        self.assertEqual(try_bind_as_other_user("6", "::1", port=0), "bound")

    def test_server_holding_both_addresses_gets_its_dashboard(self):
        host = self.tray()
        app = self.app(server=harness.DEMO_SERVER)
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)
        self.wait_status(host, item, "Running")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="dashboard shown")
        for family, address in (("6", "::1"), ("4", "127.0.0.1")):
            with self.subTest(address=address):
                self.assertEqual(try_bind_as_other_user(family, address), "EADDRINUSE")


if __name__ == "__main__":
    skips.main()
