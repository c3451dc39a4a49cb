"""Start-up of the real application: a start without a display is fatal (status 101, a message, no
server); a normal start prints nothing, has the main window created but hidden until the server
answers, and launches one bridge-server."""

import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402


class AppStartTest(unittest.TestCase):
    def test_no_display_is_fatal_before_any_server_starts(self):
        run = harness.AppRun()
        self.addCleanup(run.close)
        env = {k: v for k, v in run.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run.env = env
        proc = run.start()
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 101)
        self.assertIn(b"windowing toolkit could not be started", err)
        self.assertEqual(run.server_records(), [], "no bridge-server may be started")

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
    unittest.main()
