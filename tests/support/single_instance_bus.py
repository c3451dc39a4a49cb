"""What the single-instance suites share: the guard's bus name, object path and interface,
gdbus calls on the session bus, and si_probe, the stand-in application that claims with the
real guard and reports every hand-over as a JSON line."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
PROBE = BUILD_DIR / "tests" / "support" / "si_probe"
GDBUS = shutil.which("gdbus") or "/usr/bin/gdbus"

IDENTIFIER = "com.rururav.bridge"
BUS_NAME = "com.rururav.bridge.SingleInstance"
OBJECT_PATH = "/com/rururav/bridge/SingleInstance"
INTERFACE = "org.SingleInstance.DBus"
WAIT = 60.0  # generous: the machine may be loaded
# A later launch gives up on an owner that does not answer after the hand-over's 5 s; the process
# then ends. 3 s of room for a loaded machine or a sanitizer build (well below GDBus's own 25 s).
HAND_OVER_BOUND = 5.0 + 3.0


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def gdbus(*args):
    return subprocess.run([GDBUS, *args], capture_output=True, text=True, timeout=WAIT)


def gdbus_call(method, *args, dest=BUS_NAME, path=OBJECT_PATH):
    return gdbus("call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                 *args)


def name_has_owner(name=BUS_NAME):
    result = gdbus_call("org.freedesktop.DBus.NameHasOwner", name, dest="org.freedesktop.DBus",
                        path="/org/freedesktop/DBus")
    return result.stdout.strip() == "(true,)"


class Probe:
    """One si_probe process. Its JSON lines are collected by a reader thread; standard error goes
    to a file that is checked for GLib warnings at the end."""

    def __init__(self, mode_args, cwd=None, env=None, stderr_dir=None):
        self.stderr_file = tempfile.TemporaryFile(dir=stderr_dir)
        self.proc = subprocess.Popen([os.fsencode(PROBE), *mode_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file, cwd=cwd,
                                     env=env if env is not None else dict(os.environ))
        self.events = []
        self._lines = queue.Queue()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @classmethod
    def claim(cls, *extra, identifier=IDENTIFIER, **kwargs):
        return cls([b"claim", identifier.encode(), *[os.fsencode(a) for a in extra]], **kwargs)

    def _read(self):
        for raw in self.proc.stdout:
            event = json.loads(raw)
            with self._lock:
                self.events.append(event)

    def of_kind(self, kind):
        with self._lock:
            return [e for e in self.events if e["event"] == kind]

    def wait_event(self, kind, count=1):
        return wait_for(lambda: self.of_kind(kind)[count - 1] if len(self.of_kind(kind)) >= count
                        else None, f"{count} '{kind}' event(s) from pid {self.proc.pid}")

    def outcome(self):
        return self.wait_event("outcome")["outcome"]

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_exit(self):
        status = self.proc.wait(timeout=WAIT)
        self._reader.join(timeout=WAIT)
        return status

    def finish(self):
        """Ends a probe that is still running (closing its input) and returns its status."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Its last lines may still be on their way to the reader.
        self._reader.join(timeout=WAIT)
        return self.proc.returncode

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")
