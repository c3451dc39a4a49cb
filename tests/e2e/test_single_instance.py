"""The single-instance guard between real processes on a private session bus: si_probe claims with
the real guard, reports its outcome and every hand-over it receives; later probes hand over and
end. Runs under run_isolated (a private bus per run); needs only the standard library, gdbus and
the probe."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from single_instance_bus import (  # noqa: E402
    BUS_NAME, HAND_OVER_BOUND, IDENTIFIER, INTERFACE, OBJECT_PATH, PROBE, WAIT, Probe, gdbus,
    gdbus_call, name_has_owner, wait_for)
import skips  # noqa: E402


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROBE.exists(), f"{PROBE} is not built")
        self.tmp = Path(tempfile.mkdtemp(prefix="si-e2e-"))
        self.probes = []
        wait_for(lambda: not name_has_owner(), "the name to be free before the test")

    def tearDown(self):
        for probe in self.probes:
            probe.finish()
        for probe in self.probes:
            text = probe.stderr_text()
            self.assertNotIn("CRITICAL", text)
            self.assertNotIn("WARNING", text)
        shutil.rmtree(self.tmp, ignore_errors=True)
        wait_for(lambda: not name_has_owner(), "the name to be freed by ended probes")

    def start(self, *extra, **kwargs):
        probe = Probe.claim(*extra, **kwargs)
        self.probes.append(probe)
        return probe

    def start_owner(self, **kwargs):
        owner = self.start(**kwargs)
        self.assertEqual(owner.outcome(), "Claimed", owner.stderr_text())
        return owner

    def assert_handed_over(self, later):
        self.assertEqual(later.wait_exit(), 0, later.stderr_text())
        self.assertEqual(later.outcome(), "AlreadyOwned")
        self.assertEqual(len(later.of_kind("cleanup")), 1)

    # Hand-over between instances

    def test_later_launch_hands_over_its_arguments_and_directory_and_ends(self):
        owner = self.start_owner()
        work = self.tmp / "work dir \u00e9"
        work.mkdir()
        later = self.start("--extra", "two words", b"\xffbad\xfe", "", "caf\u00e9", cwd=work)
        self.assert_handed_over(later)

        call = owner.wait_event("begin")
        self.assertEqual(call["argv"], [str(PROBE), "claim", IDENTIFIER, "--extra", "two words",
                                        "\ufffdbad\ufffd", "", "caf\u00e9"])
        self.assertEqual(call["cwd"], str(work))
        self.assertFalse(call["on_main_thread"])
        owner.wait_event("end")
        self.assertIsNone(owner.proc.poll())

    def test_later_launch_from_a_directory_that_is_not_utf8_sends_an_empty_cwd(self):
        owner = self.start_owner()
        work = Path(os.fsdecode(os.fsencode(self.tmp) + b"/dir-\xff\xfe"))
        work.mkdir()
        later = self.start(cwd=work)
        self.assert_handed_over(later)
        self.assertEqual(owner.wait_event("begin")["cwd"], "")

    def test_every_later_launch_is_handled_and_the_owner_keeps_running(self):
        owner = self.start_owner()
        for i in range(3):
            self.assert_handed_over(self.start(f"launch-{i}"))
        owner.wait_event("begin", 3)
        calls = owner.of_kind("begin")
        self.assertEqual([c["argv"][-1] for c in calls], ["launch-0", "launch-1", "launch-2"])
        self.assertIsNone(owner.proc.poll())
        self.assertEqual(owner.finish(), 0)
        self.assertEqual(len(owner.of_kind("stopped")), 1)

    def test_twenty_launches_at_the_same_moment_leave_exactly_one_owner(self):
        gate = self.tmp / "gate"
        os.mkfifo(gate)
        env = dict(os.environ, SI_PROBE_GATE=str(gate), SI_PROBE_CALLBACK_DELAY_MS="20")
        launches = [self.start(f"n{i}", env=env) for i in range(20)]
        for probe in launches:
            probe.wait_event("gate")
        # Held open until every probe has its outcome, so a probe that reaches the gate late is
        # not left waiting for a writer.
        writer = os.open(gate, os.O_WRONLY)
        try:
            outcomes = [probe.outcome() for probe in launches]
        finally:
            os.close(writer)

        self.assertEqual(sorted(outcomes), ["AlreadyOwned"] * 19 + ["Claimed"])
        owner = launches[outcomes.index("Claimed")]
        for probe in launches:
            if probe is not owner:
                self.assert_handed_over(probe)
        owner.wait_event("end", 19)
        # One call at a time: every "begin" is followed by its "end" before the next "begin".
        kinds = [e["event"] for e in owner.events if e["event"] in ("begin", "end")]
        self.assertEqual(kinds, ["begin", "end"] * 19)
        received = sorted(e["argv"][-1] for e in owner.of_kind("begin"))
        expected = sorted(f"n{i}" for i in range(20) if launches[i] is not owner)
        self.assertEqual(received, expected)
        self.assertIsNone(owner.proc.poll())

    # Calls from other programs

    def test_gdbus_call_reaches_the_callback(self):
        owner = self.start_owner()
        result = gdbus_call(f"{INTERFACE}.ExecuteCallback", "['x']", "/tmp")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "()")
        call = owner.wait_event("begin")
        self.assertEqual(call["argv"], ["x"])
        self.assertEqual(call["cwd"], "/tmp")

    def test_a_burst_of_a_hundred_calls_is_answered_in_order(self):
        from gi.repository import Gio, GLib
        owner = self.start_owner()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        loop = GLib.MainLoop()
        replies = []

        def done(connection, result, index):
            try:
                connection.call_finish(result)
                replies.append((index, None))
            except GLib.Error as error:
                replies.append((index, error.message))
            if len(replies) == 100:
                loop.quit()

        # All sent before any reply is read: the calls queue up at the guard together.
        for index in range(100):
            bus.call(BUS_NAME, OBJECT_PATH, INTERFACE, "ExecuteCallback",
                     GLib.Variant("(ass)", ([f"burst-{index}"], "/tmp")), None,
                     Gio.DBusCallFlags.NONE, int(WAIT * 1000), None, done, index)
        GLib.timeout_add_seconds(int(WAIT), loop.quit)
        loop.run()
        self.assertEqual(sorted(replies), [(i, None) for i in range(100)])
        owner.wait_event("begin", count=100)
        self.assertEqual([c["argv"] for c in owner.of_kind("begin")],
                         [[f"burst-{i}"] for i in range(100)])
        self.assertIsNone(owner.proc.poll())
        self.assertEqual(gdbus_call(f"{INTERFACE}.ExecuteCallback", "['after']", "/").returncode, 0)

    def test_bad_calls_get_dbus_errors_and_the_owner_keeps_running(self):
        owner = self.start_owner()
        gdbus_cases = [
            ((f"{INTERFACE}.ExecuteCallback", "['x']"), "org.freedesktop.DBus.Error.InvalidArgs"),
            ((f"{INTERFACE}.NoSuchMethod",), "org.freedesktop.DBus.Error.UnknownMethod"),
            (("org.Other.Interface.ExecuteCallback", "['x']", "/tmp"), "org.freedesktop.DBus.Error."),
        ]
        for args, error in gdbus_cases:
            with self.subTest(args=args):
                result = gdbus_call(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stderr)
                self.assertIsNone(owner.proc.poll())
        # Bodies gdbus would refuse to send, and a call without the interface field.
        raw_cases = [
            (INTERFACE, "ExecuteCallback", "('x', '/tmp')"),
            (INTERFACE, "ExecuteCallback", "(['x'], '/tmp', 'more')"),
            (INTERFACE, "ExecuteCallback", "(['x'], uint32 7)"),
            ("", "ExecuteCallback", "(['x'], '/tmp')"),
        ]
        for interface, method, body in raw_cases:
            with self.subTest(interface=interface, body=body):
                sender = Probe([b"send", BUS_NAME.encode(), OBJECT_PATH.encode(), interface.encode(),
                                method.encode(), body.encode()])
                self.probes.append(sender)
                self.assertEqual(sender.wait_exit(), 0, sender.stderr_text())
                answer = sender.wait_event("error")
                self.assertTrue(answer["name"].startswith("org.freedesktop.DBus.Error."), answer)
                self.assertIsNone(owner.proc.poll())
        self.assertEqual(owner.of_kind("begin"), [])

        result = gdbus_call(f"{INTERFACE}.ExecuteCallback", "['after']", "/")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(owner.wait_event("begin")["argv"], ["after"])

    def test_introspection_lists_the_method_with_two_in_arguments(self):
        self.start_owner()
        result = gdbus("introspect", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                       "--xml")
        self.assertEqual(result.returncode, 0, result.stderr)
        node = ElementTree.fromstring(result.stdout)
        interfaces = [i for i in node.findall("interface") if i.get("name") == INTERFACE]
        self.assertEqual(len(interfaces), 1, result.stdout)
        methods = interfaces[0].findall("method")
        self.assertEqual([m.get("name") for m in methods], ["ExecuteCallback"])
        args = [(a.get("name"), a.get("type"), a.get("direction")) for a in methods[0].findall("arg")]
        self.assertEqual(args, [("argv", "as", "in"), ("cwd", "s", "in")])
        self.assertEqual(interfaces[0].findall("signal") + interfaces[0].findall("property"), [])

    # Hand-over that finds nobody to answer

    def test_owner_that_answers_with_an_error_still_lets_the_later_launch_end(self):
        owner = self.start_owner(env=dict(os.environ, SI_PROBE_CALLBACK_THROW="1"))
        self.assert_handed_over(self.start("x"))
        owner.wait_event("end")
        self.assertIsNone(owner.proc.poll())

    def test_name_held_by_a_program_without_the_object_still_lets_the_later_launch_end(self):
        holder = Probe([b"own-only", BUS_NAME.encode()])
        self.probes.append(holder)
        holder.wait_event("owned")
        self.assert_handed_over(self.start())

    def test_owner_that_never_answers_is_named_and_the_later_launch_ends(self):
        owner = self.start_owner(env=dict(os.environ, SI_PROBE_CALLBACK_DELAY_MS="60000"))
        started = time.monotonic()
        later = self.start()
        owner.wait_event("begin")
        # The hand-over waits its 5 s, not the owner's minute (nor GDBus's own 25 s).
        self.assertEqual(later.proc.wait(timeout=WAIT), 0)
        self.assertLess(time.monotonic() - started, HAND_OVER_BOUND)
        self.assertEqual(later.outcome(), "AlreadyOwned")
        self.assertEqual(len(later.of_kind("cleanup")), 1)
        lines = later.stderr_text().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(BUS_NAME, lines[0])
        self.assertIn("did not answer", lines[0])
        owner.proc.kill()  # its callback is still asleep

    def test_bus_that_goes_away_during_the_hand_over_leaves_the_later_launch_running(self):
        # A bus of this test's own, so that it can be stopped while a call is in progress.
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = daemon.stdout.readline().strip()
            self.assertTrue(address)
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address,
                       SI_PROBE_CALLBACK_DELAY_MS="30000")  # the call stays in progress
            owner = self.start_owner(env=env)
            later = self.start(env=env)
            owner.wait_event("begin")
            daemon.kill()
            daemon.wait(timeout=WAIT)
            # No clean-up, no end: the later launch goes on without the guard.
            later.wait_event("unguarded")
            self.assertEqual(later.outcome(), "AlreadyOwned")
            self.assertEqual(later.of_kind("cleanup"), [])
            self.assertIsNone(later.proc.poll())
            self.assertEqual(later.finish(), 0)
            owner.proc.kill()  # its callback is still asleep
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()

    # Giving the name up

    def test_released_name_is_claimed_by_the_next_instance(self):
        old = self.start_owner()
        old.command("release")
        old.wait_event("released")
        new = self.start_owner()
        result = gdbus_call(f"{INTERFACE}.ExecuteCallback", "['to-new']", "/")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(new.wait_event("begin")["argv"], ["to-new"])
        self.assertEqual(old.of_kind("begin"), [])
        self.assertIsNone(old.proc.poll())

    def test_owner_that_dies_without_release_frees_the_name(self):
        old = self.start_owner()
        old.proc.kill()
        old.proc.wait(timeout=WAIT)
        wait_for(lambda: not name_has_owner(), "the bus to drop the dead owner's name")
        self.start_owner()

    # No session bus

    def test_without_a_session_bus_every_launch_runs_unguarded(self):
        runtime_dir = self.tmp / "runtime"
        runtime_dir.mkdir(mode=0o700)
        unset = {k: v for k, v in os.environ.items()
                 if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        # Without an address, no bus socket in the runtime directory and no display to start one.
        unset["XDG_RUNTIME_DIR"] = str(runtime_dir)
        variants = {
            "pointing nowhere": dict(os.environ,
                                     DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.tmp}/no-bus"),
            "malformed": dict(os.environ, DBUS_SESSION_BUS_ADDRESS="this is no address"),
            "unset": unset,
        }
        for name, env in variants.items():
            with self.subTest(name):
                first = self.start(env=env)
                second = self.start(env=env)
                self.assertEqual(first.outcome(), "Unguarded")
                self.assertEqual(second.outcome(), "Unguarded")
                # Both run on as full instances until told to end.
                self.assertIsNone(first.proc.poll())
                self.assertIsNone(second.proc.poll())
                self.assertEqual(first.finish(), 0)
                self.assertEqual(second.finish(), 0)
        self.assertFalse(name_has_owner())


if __name__ == "__main__":
    skips.main(verbosity=2)
