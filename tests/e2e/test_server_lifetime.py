"""The bridge server never outlives the real application, and its end is seen when it happens.

SIGTERM, SIGHUP (the session ends) and SIGINT end the application as Quit does: the server is
killed, its termination line reaches bridge.log and the bus name is given up. kill -9 of the
application takes the server with it. A server that ends while a process it started still holds
its output is logged as ended at once, and nothing it started outlives it; Quit kills the server's
whole process group."""

import os
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_server_faults import log_bodies, terminated  # noqa: E402
from test_supervision import WAIT, AppCase  # noqa: E402
import skips  # noqa: E402

BUS_NAME = "com.rururav.bridge.SingleInstance"
# A server's end must be in the log within this time (the grandchild below lives for 600 s).
PROMPT = 10.0


def bus_name_has_owner(name):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                          Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def process_group(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().split(") ")[1].split()[2])


class ServerLifetimeTest(AppCase):
    def start_running(self, grandchild=False):
        host = self.tray()
        app = self.app()
        # A runtime directory of this run's own, where the command channel's extension is put.
        runtime = app.root / "runtime"
        runtime.mkdir(mode=0o700)
        app.env["XDG_RUNTIME_DIR"] = str(runtime)
        if grandchild:
            app.env["FAKE_GRANDCHILD_PID_FILE"] = str(app.root / "grandchild.pid")
        # A worker that left the server's session and a double-forked daemon of the server.
        app.env["FAKE_DETACHED_PID_FILE"] = str(app.root / "detached.pid")
        proc = app.start()
        item = self.tray_item(host)
        self.wait_status(host, item, "Running")
        harness.wait_for(lambda: bus_name_has_owner(BUS_NAME), timeout=WAIT, what="the bus name")
        return host, app, proc, item

    def assert_gone(self, pid, what):
        harness.wait_for(lambda: not harness.pid_alive(pid), timeout=PROMPT, what=f"{what} gone")

    def detached(self, app):
        pid_file = app.root / "detached.pid"
        harness.wait_for(lambda: pid_file.exists() and len(pid_file.read_text().split()) == 2,
                         timeout=WAIT, what="the detached processes")
        pids = [int(p) for p in pid_file.read_text().split()]
        for pid in pids:
            self.addCleanup(lambda pid=pid: harness.pid_alive(pid) and os.kill(pid, signal.SIGKILL))
            self.assertTrue(harness.pid_alive(pid))
        return pids

    def assert_detached_gone(self, pids):
        self.assert_gone(pids[0], "the server's worker in a session of its own")
        self.assert_gone(pids[1], "the server's double-forked daemon")

    def test_ending_signals_end_the_application_as_quit_does(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                try:
                    self.end_by_signal(sig)
                finally:
                    self.doCleanups()

    def end_by_signal(self, sig):
        host, app, proc, item = self.start_running(grandchild=True)
        server = app.server_pids()[0]
        grandchild = int((app.root / "grandchild.pid").read_text())
        detached = self.detached(app)
        # The channel's extension, carried inside the executable, is written into a directory of
        # this instance's own, from where the web engine's process loads it.
        channel_dirs = lambda: list((app.root / "runtime").glob(f"rururav-bridge-channel-{proc.pid}-*"))
        extension = channel_dirs()[0] / "rururav-web-channel.so"
        web_processes = harness.wait_for(lambda: harness.processes_mapping(extension),
                                         timeout=WAIT,
                                         what="a web process with the extension loaded")
        self.assertNotIn(proc.pid, web_processes)
        os.kill(proc.pid, sig)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assertEqual(channel_dirs(), [], "the extension's directory is removed at the end")
        self.assert_gone(server, "the server")
        self.assert_gone(grandchild, "the server's own child")
        self.assert_detached_gone(detached)
        # The application waited for the termination line before it ended.
        self.assertEqual(log_bodies(app.log_path)[-1], b"[terminated] code=None signal=Some(9)")
        harness.wait_for(lambda: not bus_name_has_owner(BUS_NAME), timeout=PROMPT,
                         what="the bus name released")

    def test_kill_9_takes_the_server_with_it(self):
        host, app, proc, item = self.start_running()
        server = app.server_pids()[0]
        detached = self.detached(app)
        proc.kill()
        proc.wait(timeout=WAIT)
        self.assert_gone(server, "the server")
        self.assert_detached_gone(detached)
        # The next launch starts a server of its own that gets the port and answers.
        self.doCleanups()
        host, app, proc, item = self.start_running()
        self.assertEqual(len(app.server_pids()), 1)
        self.assertNotIn(b"cannot listen", app.log_path.read_bytes())

    def test_server_end_is_logged_at_once_though_its_child_holds_the_output(self):
        host = self.tray()
        app = self.app()
        pid_file = app.root / "grandchild.pid"
        app.env.update({"FAKE_GRANDCHILD_PID_FILE": str(pid_file), "FAKE_EXIT_CODE": "4",
                        "FAKE_LINES": '[{"stream": "out", "text": "last words"}]'})
        proc = app.start()
        item = self.tray_item(host)
        # Seen when the server ends, not when its child (which lives for 600 s) lets go of the pipe:
        # within PROMPT of the server's end, which follows its start at once.
        harness.wait_for(lambda: app.server_pids(), timeout=WAIT, what="the server started")
        harness.wait_for(lambda: terminated(app.log_path), timeout=PROMPT,
                         what="the termination line")
        self.assertEqual(log_bodies(app.log_path), [b"last words", b"[terminated] code=Some(4) signal=None"])
        # Reaped (no zombie left), and what it started went with it.
        server = app.server_pids()[0]
        self.assertFalse(harness.pid_alive(server))
        self.assert_gone(int(pid_file.read_text()), "the server's own child")
        self.assertIsNone(proc.poll())
        self.assertEqual(host.menu(item)[0]["label"], "Rururav Bridge")
        # Quit after the server's end kills nothing and adds nothing to the log.
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assertEqual(log_bodies(app.log_path)[-1], b"[terminated] code=Some(4) signal=None")
        self.assertEqual(len(log_bodies(app.log_path)), 2)

    def test_quit_kills_the_servers_whole_process_group(self):
        host = self.tray()
        app = self.app()
        pid_file = app.root / "grandchild.pid"
        app.env["FAKE_GRANDCHILD_PID_FILE"] = str(pid_file)
        app.env["FAKE_DETACHED_PID_FILE"] = str(app.root / "detached.pid")
        proc = app.start()
        item = self.tray_item(host)
        self.wait_status(host, item, "Running")
        server = app.server_pids()[0]
        grandchild = int(pid_file.read_text())
        detached = self.detached(app)
        # The server leads a group of its own, and its child is in it.
        self.assertEqual(process_group(server), server)
        self.assertEqual(process_group(grandchild), server)
        self.assertNotEqual(process_group(proc.pid), server)
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        self.assert_gone(server, "the server")
        self.assert_gone(grandchild, "the server's own child")
        self.assert_detached_gone(detached)
        self.assertEqual(log_bodies(app.log_path)[-1], b"[terminated] code=None signal=Some(9)")


if __name__ == "__main__":
    skips.main()
