"""Start-up of the real application: a start without a display is fatal (status 101, a message that
says the display is missing, no server); --version and --help answer without a display or a bus;
a normal start prints nothing, has the main window created but hidden until the server answers,
and launches one bridge-server."""

import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402


class AppStartTest(unittest.TestCase):
    def test_no_display_is_fatal_before_any_server_starts(self):
        for case, env, reason in (
                ("none set", {"DISPLAY": None, "WAYLAND_DISPLAY": None},
                 "neither DISPLAY nor WAYLAND_DISPLAY is set"),
                ("one that is not there", {"DISPLAY": ":4095", "WAYLAND_DISPLAY": None},
                 'the X display ":4095" could not be opened')):
            with self.subTest(case=case):
                run = harness.AppRun()
                self.addCleanup(run.close)
                proc = run.start(env=env)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 101)
                lines = err.decode(errors="replace").strip().splitlines()
                self.assertTrue(lines and lines[-1].startswith("cannot open a display: " + reason),
                                lines)
                self.assertEqual(out, b"")
                self.assertEqual(run.server_records(), [], "no bridge-server may be started")

    def test_version_and_help_need_no_display_and_no_bus(self):
        nothing = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None}
        for args, first_line in ((("--version",), "rururav-bridge 1.3.2"),
                                 (("--help",), "Usage: rururav-bridge [--version | --help]"),
                                 (("an-argument", "--version"), "rururav-bridge 1.3.2")):
            with self.subTest(args=args):
                run = harness.AppRun()
                self.addCleanup(run.close)
                proc = run.start(*args, env=nothing)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                lines = out.decode().splitlines()
                self.assertEqual(lines[0], first_line)
                self.assertLessEqual(len(lines), 12, "a short usage")
                self.assertEqual(run.server_records(), [])

    def test_normal_start_is_silent_and_keeps_the_window_hidden_until_ready(self):
        # The server never listens, so nothing shows the window for about 30 seconds.
        run = harness.AppRun(env={"FAKE_NO_LISTEN": "1"})
        self.addCleanup(run.close)
        proc = run.start()
        wid = harness.wait_for(lambda: harness.find_windows(pid=proc.pid), what="main window")[0]
        harness.wait_for(run.server_records, what="the bridge-server start")
        time.sleep(1)
        self.assertNotEqual(harness.window_info(wid).get("map_state"), "IsViewable")
        self.assertEqual(len(run.server_records()), 1)
        self.assertIsNone(proc.poll())
        proc.kill()
        _, err = proc.communicate(timeout=30)
        self.assertEqual(err.decode(errors="replace").strip().splitlines(), [],
                         "a normal start prints nothing")


if __name__ == "__main__":
    skips.main()
