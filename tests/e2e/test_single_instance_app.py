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

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from single_instance_bus import BUS_NAME, HAND_OVER_BOUND, OBJECT_PATH, WAIT, Probe  # noqa: E402
from tray_host import TrayHost  # noqa: E402
import skips  # noqa: E402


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

        # --version and --help are answered by the later launch itself, without a display and
        # without handing over: the hidden window stays hidden.
        self.hide(wid)
        for option, first_line in (("--version", "rururav-bridge 1.3.2"),
                                   ("--help", "Usage: rururav-bridge [--version | --help]")):
            with self.subTest(option=option):
                later = app.start(option, env=no_display)
                out, err = later.communicate(timeout=WAIT)
                self.assertEqual((later.returncode, err), (0, b""))
                self.assertEqual(out.decode().splitlines()[0], first_line)
                if option == "--version":
                    self.assertEqual(out.decode(), first_line + "\n")
        time.sleep(1)
        self.assertFalse(harness.is_viewable(wid), "an option brought the window forward")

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

    def stand_in_owner(self, env):
        """The guard's probe as the owner of the name; its callback sleeps for a minute, so a call
        that reaches it is not answered."""
        owner = Probe.claim(env=dict(env, SI_PROBE_CALLBACK_DELAY_MS="60000"))

        def stop():
            if owner.proc.poll() is None:
                owner.proc.kill()
                owner.proc.wait()
            owner.stderr_file.close()
        self.addCleanup(stop)
        self.assertEqual(owner.outcome(), "Claimed", owner.stderr_text())
        return owner

    def test_later_launch_names_an_owner_that_never_answers_and_ends(self):
        owner = self.stand_in_owner(dict(os.environ))
        app = self.app()
        started = time.monotonic()
        later = app.start()
        # The hand-over's 5 s (not GDBus's own 25 s), then one line and the end.
        out, err = later.communicate(timeout=WAIT)
        self.assertLess(time.monotonic() - started, HAND_OVER_BOUND)
        self.assertEqual(later.returncode, 0, err)
        owner.wait_event("begin")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(BUS_NAME, lines[0])
        self.assertIn("did not answer", lines[0])
        self.assertEqual(app.server_records(), [])

    def test_later_launch_whose_bus_goes_away_during_the_call_runs_in_full(self):
        # A bus of this test's own, so that it can be stopped while the call is in progress.
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: daemon.poll() is None and (daemon.kill(), daemon.wait()))
        address = daemon.stdout.readline().strip()
        self.assertTrue(address)
        owner = self.stand_in_owner(dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        app = self.app(env={"DBUS_SESSION_BUS_ADDRESS": address, "FAKE_NO_LISTEN": "1"})
        later = app.start()
        owner.wait_event("begin")
        daemon.kill()
        daemon.wait(timeout=WAIT)
        # The launch goes on as a full instance without the guard: its server and its window.
        harness.wait_for(lambda: len(app.server_records()) == 1 or later.poll() is not None,
                         timeout=WAIT, what="the later launch's server")
        self.assertIsNone(later.poll(), harness.rest_of(later.stderr))
        harness.wait_for(lambda: harness.find_windows(pid=later.pid), timeout=WAIT,
                         what="the later launch's window")
        time.sleep(1)
        self.assertIsNone(later.poll())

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
    skips.main()
