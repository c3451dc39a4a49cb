"""One instance per session with the real application: later launches hand over to the running one,
which brings its window forward; without a reachable session bus every launch runs on its own."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from tray_host import TrayHost  # noqa: E402

WAIT = 60.0
BUS_NAME = "com.rururav.bridge.SingleInstance"
OBJECT_PATH = "/com/rururav/bridge/SingleInstance"


def port_free(port=9876):
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) != 0


def status_label(host, item):
    return host.menu(item)[1]["label"]


class SingleInstanceAppTest(unittest.TestCase):
    def setUp(self):
        harness.wait_for(port_free, timeout=300, interval=0.5, what="port 9876 free")

    def app(self, **kwargs):
        app = harness.AppRun(**kwargs)
        self.addCleanup(app.close)
        return app

    def hide(self, wid):
        harness.close_window(wid, lambda: not harness.is_viewable(wid), timeout=WAIT,
                             what="window hidden")
        self.assertNotEqual(harness.focused_window(), wid)

    def assert_brought_forward(self, wid):
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="window shown")
        harness.wait_for(lambda: harness.focused_window() == wid, timeout=WAIT,
                         what="window focused")

    def test_later_launches_and_bus_calls_bring_the_running_window_forward(self):
        host = TrayHost()
        self.addCleanup(host.close)
        app = self.app()
        requests_log = app.root / "requests.log"
        app.env["FAKE_REQUEST_LOG"] = str(requests_log)
        first = app.start()
        item = harness.wait_for(host.live_items, timeout=WAIT, what="a tray item")[0]
        harness.wait_for(lambda: status_label(host, item) == "Running", timeout=WAIT,
                         what="status Running")
        wid = harness.wait_for(lambda: harness.find_windows(pid=first.pid), timeout=WAIT,
                               what="the main window")[0]
        self.assert_brought_forward(wid)
        harness.wait_for(lambda: requests_log.exists() and "GET /" in
                         requests_log.read_text().splitlines(), timeout=WAIT,
                         what="the dashboard loaded")
        time.sleep(1)
        dashboard_loads = requests_log.read_text().splitlines().count("GET /")

        # The last later launch has no display at all: handing over needs only the bus, so it
        # must not depend on anything the window would need.
        no_display = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
        for args, env in (((), {}), (("--flag", "two words", "\u00e9"), {}),
                          (("--no-display",), no_display)):
            with self.subTest(args=args):
                self.hide(wid)
                later = app.start(*args, env=env)
                self.assertEqual(later.wait(timeout=WAIT), 0)
                self.assert_brought_forward(wid)
                self.assertEqual(harness.find_windows(pid=later.pid), [])

        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
             "--method", "org.SingleInstance.DBus.ExecuteCallback", "['x']", "/tmp"],
            capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "()")
        self.assert_brought_forward(wid)

        self.hide(wid)
        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
             "--method", "org.SingleInstance.DBus.ExecuteCallback", "['a', 'b']", ""],
            capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_brought_forward(wid)

        # Only the first instance ever got as far as a tray item and a server; the page was
        # never reloaded by any of the hand-overs.
        time.sleep(1)
        self.assertEqual(len(host.live_items()), 1)
        self.assertEqual(len(host.items), 1)
        self.assertEqual(len(app.server_records()), 1)
        self.assertEqual(requests_log.read_text().splitlines().count("GET /"), dashboard_loads)
        self.assertIsNone(first.poll())

        host.click(item, "Quit", ends_process=True)
        self.assertEqual(first.wait(timeout=WAIT), 0)

    def test_without_a_reachable_bus_every_launch_runs_in_full(self):
        app = self.app()
        nowhere = app.root / "no-bus-here"
        app.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={nowhere}"
        # The servers never listen, so both launches can run at once.
        app.env["FAKE_NO_LISTEN"] = "1"
        first = app.start()
        harness.wait_for(lambda: len(app.server_records()) == 1, timeout=WAIT,
                         what="the first server")
        second = app.start("--again")
        records = harness.wait_for(lambda: len(app.server_records()) == 2 and app.server_records(),
                                   timeout=WAIT, what="the second server")
        self.assertEqual(len({r["pid"] for r in records}), 2)
        for proc in (first, second):
            harness.wait_for(lambda: harness.find_windows(pid=proc.pid), timeout=WAIT,
                             what=f"a window of {proc.pid}")
        time.sleep(2)
        self.assertIsNone(first.poll())
        self.assertIsNone(second.poll())

    def test_the_executable_runs_only_the_module_it_carries(self):
        # The module travels inside the executable file. Without it, or with one of another build
        # put in its place, the executable ends with the fatal status and says why; a foreign
        # module's entry point is never called. A module file lying beside the executable is
        # never looked at.
        foreign = harness.BUILD_DIR / "tests" / "support" / "foreign_app_module.so"
        cases = (
            ("no module inside", ["--remove-section", ".rururav_app"],
             b"the executable carries no application module"),
            ("another build's module inside", ["--update-section", f".rururav_app={foreign}"],
             b"the application module inside the executable does not belong to it"),
        )
        for case, objcopy, expected in cases:
            with self.subTest(case=case):
                app = self.app()
                shutil.copy2(foreign, app.bin_dir / "rururav-bridge-app.so")
                subprocess.run(["objcopy", *objcopy, str(app.executable)], check=True, timeout=60)
                proc = app.start()
                out, err = proc.communicate(timeout=WAIT)
                self.assertEqual(proc.returncode, 101, err)
                self.assertNotIn(b"foreign module ran", out)
                self.assertIn(expected, err)
                self.assertEqual(app.server_records(), [])

        # The same copy with its own module runs, the foreign file beside it notwithstanding.
        app = self.app()
        shutil.copy2(foreign, app.bin_dir / "rururav-bridge-app.so")
        proc = app.start()
        harness.wait_for(app.server_records, timeout=WAIT, what="the bridge-server launched")
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
