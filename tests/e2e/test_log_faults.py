"""bridge.log in hostile places, with the real application: a FIFO nobody reads (or one somebody
reads), a directory or a terminal in its place, a disk slower than the server's flood, and a full
disk that gets space back.

Only a regular file is ever written, and opening the log never blocks; the queue between the pipe
reader and the log writer has a ceiling, so a server that floods faster than the disk waits on its
pipe instead of the application growing, and no line is lost; a line is in the file whole or not
at all, and writing resumes cleanly once the disk has space again."""

import os
import pty
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_server_faults import last_line, terminated  # noqa: E402
from test_supervision import WAIT, AppCase  # noqa: E402
import skips  # noqa: E402

MIB = 1 << 20
# The launcher's queue ceiling, and what the process may grow by beyond it (the reader's and the
# writer's buffers, allocator slack).
QUEUE_CEILING = 64 * MIB
SLACK = 64 * MIB
FLOOD_BYTES = 200_000_000
FLOOD_LINE = re.compile(rb"^\d\d:\d\d:\d\d flood (\d{12}) x{60}\n$")
TICK_LINE = re.compile(rb"^\d\d:\d\d:\d\d tick (\d{8}) x{85}\n$")


def output_log_thread(pid):
    """The thread id of the application's output-log task, once it runs."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == "output-log":
                return int(task.name)
        except OSError:
            continue
    return None


class LogFaultTest(AppCase):
    def start(self, app, **fake):
        host = self.tray()
        app.env.update({k: str(v) for k, v in fake.items()})
        proc = app.start()
        item = self.tray_item(host)
        return host, proc, item

    def quit(self, host, item, proc):
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)

    def server_ended(self, app):
        pids = app.server_pids()
        return bool(pids) and not harness.pid_alive(pids[0])

    def test_a_log_that_is_not_a_regular_file_is_never_written_nor_waited_for(self):
        def fifo(path):
            os.mkfifo(path)
            return None

        def fifo_read(path):
            os.mkfifo(path)
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            return fd

        def directory(path):
            path.mkdir()
            return None

        def terminal(path):
            master, slave = pty.openpty()
            os.set_blocking(master, False)
            os.symlink(os.ttyname(slave), path)
            # The slave side stays open here too, so the master reads what was written, if any.
            self.addCleanup(os.close, slave)
            return master

        for name, make in (("FIFO nobody reads", fifo), ("FIFO somebody reads", fifo_read),
                           ("directory", directory), ("terminal", terminal)):
            with self.subTest(name):
                try:
                    self.check_not_written(make)
                finally:
                    self.doCleanups()

    def check_not_written(self, make):
        app = self.app()
        app.data_dir.mkdir(parents=True)
        reader = make(app.log_path)
        if reader is not None:
            self.addCleanup(os.close, reader)
        # The flood starts once the application has settled, so its growth can be told apart.
        host, proc, item = self.start(app, FAKE_START_DELAY=4, FAKE_FLOOD_BYTES=FLOOD_BYTES,
                                      FAKE_EXIT_CODE=0)
        harness.wait_for(lambda: output_log_thread(proc.pid), timeout=WAIT, what="the output log")
        before = harness.status_kib(proc.pid, "VmRSS") * 1024
        # The events are consumed (the server is never held up) and nothing is kept.
        harness.wait_for(lambda: self.server_ended(app), timeout=WAIT * 2,
                         what="the flooding server's end")
        growth = harness.status_kib(proc.pid, "VmHWM") * 1024 - before
        print(f"note: {app.log_path.name} not a regular file: peak growth {growth / MIB:.1f} MiB "
              f"over {before / MIB:.1f} MiB", file=sys.stderr)
        # (A sanitizer build keeps freed memory in quarantine and pads every block: not measured.)
        if not os.environ.get("RURURAV_SANITIZED"):
            self.assertLess(growth, SLACK, f"grew by {growth >> 20} MiB")
        if reader is not None:
            try:
                got = os.read(reader, 4096)
            except BlockingIOError:
                got = b""
            self.assertEqual(got, b"", "nothing may be written to it")
        self.assertFalse(app.log_path.is_file())
        self.quit(host, item, proc)

    def test_a_flood_to_a_slow_disk_holds_the_server_up_not_the_memory(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        app = self.app()
        host, proc, item = self.start(app, FAKE_START_DELAY=4, FAKE_FLOOD_BYTES=FLOOD_BYTES,
                                      FAKE_EXIT_CODE=0)
        writer = harness.wait_for(lambda: output_log_thread(proc.pid), timeout=WAIT,
                                  what="the output log")
        # The disk: every write of the log writer (and only its writes) is held for 2 ms.
        slow = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-e", "trace=write",
                                 "-e", "inject=write:delay_enter=2000", "-p", str(writer)],
                                stderr=subprocess.DEVNULL)

        def stop_slowing():
            if slow.poll() is None:
                slow.kill()
                slow.wait()
        self.addCleanup(stop_slowing)
        before = harness.status_kib(proc.pid, "VmRSS") * 1024
        server = harness.wait_for(app.server_pids, timeout=WAIT, what="the server's start")[0]
        # Unheld, the server would be done in a few seconds; here it waits on its full pipe.
        time.sleep(15)
        self.assertTrue(harness.pid_alive(server), "the server must be held up by the slow log")
        growth = harness.status_kib(proc.pid, "VmHWM") * 1024 - before
        print(f"note: slow disk: peak growth {growth / MIB:.1f} MiB over {before / MIB:.1f} MiB",
              file=sys.stderr)
        if not os.environ.get("RURURAV_SANITIZED"):
            self.assertLess(growth, QUEUE_CEILING + SLACK, f"grew by {growth >> 20} MiB")
        # The disk catches up: every line arrives, in order, then the termination line.
        stop_slowing()
        harness.wait_for(lambda: terminated(app.log_path), timeout=WAIT * 3,
                         what="the termination line")
        expected = FLOOD_BYTES // 80
        count = 0
        with open(app.log_path, "rb") as f:
            for count, line in enumerate(f, start=1):
                if count > expected:
                    break
                match = FLOOD_LINE.match(line)
                if not match or int(match.group(1)) != count:
                    self.fail(f"log line {count} is {line[:40]!r}")
        self.assertEqual(count, expected + 1)
        self.assertEqual(last_line(app.log_path)[8:], b" [terminated] code=Some(0) signal=None")
        self.quit(host, item, proc)

    def test_full_disk_keeps_lines_whole_and_writing_resumes_when_space_returns(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace of its own (root)")
        app = self.app()
        app.data_dir.mkdir(parents=True)
        # The data directory is a 256 KiB file system of its own, seen only by the application.
        app.command_prefix = [
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=256k rururav-full-disk "$0" && exec "$@"', str(app.data_dir)]
        host, proc, item = self.start(app, FAKE_TICK_MS=5)
        seen = Path(f"/proc/{proc.pid}/root") / str(app.data_dir).lstrip("/")
        harness.wait_for(lambda: os.statvfs(seen).f_blocks * os.statvfs(seen).f_frsize == 256 << 10,
                         timeout=WAIT, what="the small file system")
        log = seen / "bridge.log"
        filler = seen / "filler"
        # Leaves about 20 KiB for the log.
        with open(filler, "wb") as f:
            f.write(b"\0" * (236 << 10))

        def settled_size():
            sizes = []
            for _ in range(3):
                sizes.append(log.stat().st_size if log.exists() else -1)
                time.sleep(0.7)
            return sizes[0] > 0 and len(set(sizes)) == 1 and sizes[0]

        full = harness.wait_for(settled_size, timeout=WAIT, what="the disk full")
        self.assertTrue(log.read_bytes().endswith(b"\n"), "a line was left half written")
        filler.unlink()
        harness.wait_for(lambda: log.stat().st_size > full + 20_000, timeout=WAIT,
                         what="writing resumed")
        data = log.read_bytes()
        self.quit(host, item, proc)

        lines = data.splitlines(keepends=True)
        numbers = []
        for i, line in enumerate(lines):
            match = TICK_LINE.match(line)
            self.assertIsNotNone(match, f"line {i + 1} is not a whole line: {line[:60]!r}")
            numbers.append(int(match.group(1)))
        self.assertEqual(numbers[0], 1)
        gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
        # Lines were lost only while the disk was full, and the lines after it are whole again.
        self.assertEqual(len(gaps), 1, gaps)
        self.assertTrue(all(b > a for a, b in zip(numbers, numbers[1:])))


if __name__ == "__main__":
    skips.main()
