"""The shell's window and exit lifecycle, driven through a small program built on the shell library
with the product's close and exit rules (close hides, exit requests are refused)."""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402

PROBE = harness.BUILD_DIR / "tests" / "support" / "shell_probe"


class Probe:
    def __init__(self, *args):
        self.proc = subprocess.Popen([str(PROBE), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     # A critical warning ends the probe, failing the test.
                                     env=dict(os.environ, NO_AT_BRIDGE="1",
                                              G_DEBUG="fatal-criticals"))
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting {prefix!r}; seen {self.seen}")

    def saw(self, prefix):
        """Takes the lines printed so far; true when one of them starts with prefix."""
        found = False
        while not self.lines.empty():
            line = self.lines.get()
            self.seen.append(line)
            found = found or line.startswith(prefix)
        return found

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


class ShellLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.probe = Probe("alpha", "two words")
        self.addCleanup(self.probe.close)
        self.probe.expect("started")
        self.assertEqual(self.probe.expect("setup"), "setup main-window-exists=yes")
        self.probe.expect("ready")
        self.wid = harness.wait_for(lambda: harness.find_windows(pid=self.probe.proc.pid),
                                    what="the main window")[0]

    def test_window_starts_hidden_and_shows_with_its_title_size_and_minimum(self):
        self.assertNotEqual(harness.window_info(self.wid)["map_state"], "IsViewable")
        self.probe.send("show")
        self.probe.expect("shown")
        harness.wait_for(lambda: harness.is_viewable(self.wid), what="window shown")
        info = harness.window_info(self.wid)
        self.assertEqual((info["width"], info["height"]), (1200, 800))
        name = harness.x("xprop", "-id", str(self.wid), "_NET_WM_NAME").stdout
        self.assertIn('"Rururav Bridge"', name)
        hints = harness.x("xprop", "-id", str(self.wid), "WM_NORMAL_HINTS").stdout
        self.assertIn("program specified minimum size: 800 by 600", hints)
        self.assertNotIn("maximum size", hints)

    def test_close_request_hides_and_exit_requests_are_refused(self):
        self.probe.send("show")
        harness.wait_for(lambda: harness.is_viewable(self.wid), what="window shown")
        harness.close_window(self.wid, lambda: self.probe.saw("close-requested main"))
        harness.wait_for(lambda: not harness.is_viewable(self.wid), what="window hidden")
        for command, line in (("exit 0", "exit-requested code=0"),
                              ("exit", "exit-requested code=none")):
            self.probe.send(command)
            self.probe.expect(line)
        time.sleep(0.5)
        self.assertIsNone(self.probe.proc.poll(), "the process must keep running")
        # The window still exists and can come back.
        self.probe.send("show")
        harness.wait_for(lambda: harness.is_viewable(self.wid), what="window shown again")

    def test_restart_from_a_worker_runs_the_exit_path_then_the_same_command_again(self):
        old_pid = self.probe.proc.pid
        self.probe.send("restart")
        self.probe.expect(f"exit-requested code=2147483647")
        self.probe.expect("exit")
        self.assertEqual(self.probe.proc.wait(timeout=30), 0)
        started = self.probe.expect("started")
        new_pid = int(started.split()[1].split("=")[1])
        self.assertNotEqual(new_pid, old_pid)
        self.assertTrue(started.endswith("args=alpha|two words"), started)
        self.probe.expect("ready")
        os.kill(new_pid, 9)

    def test_restart_on_the_main_thread_skips_the_exit_event(self):
        self.probe.send("restart-main")
        self.assertEqual(self.probe.proc.wait(timeout=30), 0)
        started = self.probe.expect("started")
        self.assertNotIn("exit", [l.split()[0] for l in self.probe.seen])
        os.kill(int(started.split()[1].split("=")[1]), 9)


if __name__ == "__main__":
    skips.main()
