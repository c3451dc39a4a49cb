"""The real application with a bridge server that misbehaves: crashes at once or after it is ready,
closes its stdout, floods its output, prints one huge line without a newline, ignores SIGTERM.
Through all of it the tray keeps answering over D-Bus, bridge.log keeps every line and the
termination line, and the application's memory stays bounded."""

import json
import os
import re
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_supervision import WAIT, AppCase, status_label  # noqa: E402
import skips  # noqa: E402

LINE = re.compile(rb"^\d\d:\d\d:\d\d (.*)$")
FLOOD_BYTES = 1_000_000_000
LONG_LINE = 50 * 1024 * 1024
# The tray must answer a menu read within this time while the server misbehaves.
TRAY_ANSWER_MS = 1000


def log_bodies(path):
    with open(path, "rb") as f:
        return [LINE.match(line.rstrip(b"\n")).group(1) for line in f]


def last_line(path):
    """The log's last line (read from the end, so a huge log costs nothing), or None."""
    if not path.exists():
        return None
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - 4096))
        tail = f.read().rstrip(b"\n")
    return tail.rsplit(b"\n", 1)[-1] if tail else None


def terminated(path):
    line = last_line(path)
    return line is not None and b" [terminated] " in line


class ServerFaultTest(AppCase):
    def start(self, **fake):
        host = self.tray()
        app = self.app()
        app.env.update({k: str(v) for k, v in fake.items()})
        proc = app.start()
        item = self.tray_item(host)
        return host, app, proc, item

    def assert_tray_answers(self, host, item):
        self.assertEqual(host.menu(item, timeout_ms=TRAY_ANSWER_MS)[0]["label"], "Rururav Bridge")

    def quit(self, host, item, proc, app):
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        for pid in app.server_pids():
            harness.wait_for(lambda: not harness.pid_alive(pid), timeout=WAIT,
                             what=f"server {pid} gone")

    def test_crash_at_once_and_after_ready(self):
        # A server that dies before it answered never was running; one that dies right after its
        # first answer may be taken for ready just before its end is known, and is then reported
        # stopped.
        for crash_at, statuses in (("start", ("Failed to start",)),
                                   ("ready", ("Stopped (signal 11)", "Failed to start"))):
            with self.subTest(crash_at=crash_at):
                lines = [{"stream": "out", "text": f"about to crash at {crash_at}"}]
                host, app, proc, item = self.start(FAKE_LINES=json.dumps(lines),
                                                   FAKE_CRASH_AT=crash_at)
                harness.wait_for(lambda: terminated(app.log_path), timeout=WAIT,
                                 what="the termination line")
                bodies = log_bodies(app.log_path)
                self.assertEqual(bodies[0], f"about to crash at {crash_at}".encode())
                self.assertEqual(bodies[-1], b"[terminated] code=None signal=Some(11)")
                harness.wait_for(lambda: status_label(host, item) in statuses, timeout=WAIT,
                                 what=f"status in {statuses}")
                self.assert_tray_answers(host, item)
                self.assertIsNone(proc.poll())
                self.quit(host, item, proc, app)
                self.doCleanups()

    def test_stdout_closed_early_is_not_an_end(self):
        lines = [{"stream": "out", "text": "last words on stdout"}]
        host, app, proc, item = self.start(FAKE_LINES=json.dumps(lines), FAKE_CLOSE_STDOUT="1",
                                           FAKE_LATE_ERR="still talking on stderr")
        self.wait_status(host, item, "Running")
        harness.wait_for(lambda: app.log_path.exists() and len(log_bodies(app.log_path)) >= 2,
                         timeout=WAIT, what="both lines")
        self.assertEqual(log_bodies(app.log_path),
                         [b"last words on stdout", b"[stderr] still talking on stderr"])
        self.assertTrue(harness.pid_alive(app.server_pids()[0]))
        self.assert_tray_answers(host, item)
        self.quit(host, item, proc, app)

    def test_flood_of_a_gigabyte_keeps_every_line_and_bounded_memory(self):
        host, app, proc, item = self.start(FAKE_FLOOD_BYTES=FLOOD_BYTES, FAKE_EXIT_CODE="0")
        # While the flood runs, the tray answers every read.
        answered = 0
        while not terminated(app.log_path):
            self.assert_tray_answers(host, item)
            answered += 1
            time.sleep(0.5)
        self.assertGreater(answered, 0, "the tray was read during the flood")
        expected_lines = FLOOD_BYTES // 80
        count = 0
        last = b""
        with open(app.log_path, "rb") as f:
            for count, line in enumerate(f, start=1):
                last = line
                if count <= expected_lines and line[9:28] != b"flood %012d " % count:
                    self.fail(f"log line {count} is {line[:40]!r}")
        self.assertEqual(count, expected_lines + 1, "every flood line, then the termination")
        self.assertEqual(last[8:], b" [terminated] code=Some(0) signal=None\n")
        # The queue between the pipe reader and the log writer has a ceiling of 64 MiB: a flood
        # faster than the disk makes the server wait on its pipe, not the application grow. The
        # application itself is about 150 MiB here.
        # (A sanitizer build keeps freed memory in quarantine and pads every block: not measured.)
        peak = harness.status_kib(proc.pid, "VmHWM") * 1024
        print(f"note: peak {peak / (1 << 20):.1f} MiB after a flood of {FLOOD_BYTES} bytes",
              file=sys.stderr)
        if not os.environ.get("RURURAV_SANITIZED"):
            self.assertLess(peak, 360 << 20)
        self.quit(host, item, proc, app)

    def test_quit_while_the_server_floods_leaves_only_whole_lines(self):
        host, app, proc, item = self.start(FAKE_FLOOD_BYTES=FLOOD_BYTES)
        harness.wait_for(lambda: app.log_path.exists() and app.log_path.stat().st_size > 10_000_000,
                         timeout=WAIT, what="the flood under way")
        self.quit(host, item, proc, app)
        # Every line in the file is a whole one, in order; the flood was cut off somewhere, and
        # Quit let the log write what it had read, then the server's termination line.
        with open(app.log_path, "rb") as f:
            lines = f.readlines()
        # The kill may cut the server's last 1 MiB write inside a line: that piece is what the
        # server printed, and it is kept as a line of its own (whole in the file, with its newline).
        for count, line in enumerate(lines[:-1], start=1):
            full = b"flood %012d " % count + b"x" * 60
            self.assertTrue(line.endswith(b"\n"), f"line {count}: {line[:40]!r}")
            body = line[9:-1]
            if count < len(lines) - 1:
                self.assertEqual(body, full, f"line {count}: {line[:40]!r}")
            else:
                self.assertTrue(body and full.startswith(body), f"line {count}: {line!r}")
        self.assertLess(len(lines) - 1, FLOOD_BYTES // 80)
        self.assertEqual(lines[-1][8:], b" [terminated] code=None signal=Some(9)\n")

    def test_huge_line_without_newline_is_kept_in_pieces(self):
        host, app, proc, item = self.start(FAKE_LONG_LINE=LONG_LINE, FAKE_EXIT_CODE="3")
        harness.wait_for(lambda: terminated(app.log_path), timeout=WAIT,
                         what="the termination line")
        self.assert_tray_answers(host, item)
        # The unfinished line comes out whole, in pieces of at most 1 MiB (the launcher never holds
        # more of a line than that), then the termination line.
        bodies = log_bodies(app.log_path)
        self.assertEqual(bodies[-1], b"[terminated] code=Some(3) signal=None")
        pieces = bodies[:-1]
        self.assertTrue(all(0 < len(p) <= 1 << 20 for p in pieces), [len(p) for p in pieces])
        self.assertEqual(sum(len(p) for p in pieces), LONG_LINE)
        self.assertEqual(b"".join(pieces).strip(b"y"), b"")
        self.quit(host, item, proc, app)

    def test_server_ignoring_sigterm_is_killed_on_quit(self):
        host, app, proc, item = self.start(FAKE_IGNORE_TERM="1")
        self.wait_status(host, item, "Running")
        pid = app.server_pids()[0]
        self.assert_tray_answers(host, item)
        self.quit(host, item, proc, app)
        self.assertFalse(harness.pid_alive(pid))


if __name__ == "__main__":
    skips.main()
