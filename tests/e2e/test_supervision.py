"""The real application supervising a bridge server, seen from outside: the launch environment the
server receives, bridge.log, the window, and the tray menu as a desktop reads it over D-Bus.

Screenshots go to the test-artifacts folder of the build; with RURURAV_UPDATE_DOCS=1 the dashboard
and failure-page screenshots are also written, halved, to docs/ in the source tree."""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from tray_host import TrayHost  # noqa: E402
import skips  # noqa: E402

IDENTIFIER = "com.rururav.bridge"
LINE = re.compile(r"^(\d\d):(\d\d):(\d\d) (.*)$")
MENU_LABELS = ["Rururav Bridge", None, "", "Open Dashboard", "Open in Browser", "", "Quit"]
WAIT = 60.0


def status_label(host, item):
    return host.menu(item)[1]["label"]


def window_of(proc):
    return harness.wait_for(lambda: harness.find_windows(pid=proc.pid), timeout=WAIT,
                            what="the main window")[0]


def requests(path):
    if not path.exists():
        return []
    return path.read_text().splitlines()


def window_shot(wid, name):
    """A screenshot of the window alone in the artifacts folder, once the page has painted
    (more than a handful of colours)."""
    path = harness.artifacts_dir() / name

    def painted():
        subprocess.run(["import", "-window", str(wid), str(path)], capture_output=True, timeout=60)
        if not path.exists():
            return False
        colours = subprocess.run(["identify", "-format", "%k", str(path)], capture_output=True,
                                 text=True, timeout=60).stdout.strip()
        return colours.isdigit() and int(colours) > 8

    harness.wait_for(painted, timeout=WAIT, interval=0.5, what=f"a painted window for {name}")
    return path


def publish(shot, name):
    if os.environ.get("RURURAV_UPDATE_DOCS") != "1":
        return
    docs = harness.SOURCE_DIR / "docs"
    docs.mkdir(exist_ok=True)
    subprocess.run(["convert", str(shot), "-resize", "50%", "-strip", str(docs / name)],
                   check=True, timeout=60)


def thread_states(pid):
    """Name, state and wait channel of each thread of a process, to say where a stuck one waits."""
    states = []
    for task in sorted(Path(f"/proc/{pid}/task").glob("*")):
        try:
            comm = (task / "comm").read_text().strip()
            state = (task / "stat").read_text().split(") ")[-1][0]
            wchan = (task / "wchan").read_text().strip()
        except OSError:
            continue
        states.append(f"{comm}:{state}:{wchan}")
    return states


def port_free(port=9876):
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) != 0


class AppCase(unittest.TestCase):
    def setUp(self):
        # Another run outside this test's lock may still hold the bridge port for a while.
        harness.wait_for(port_free, timeout=300, interval=0.5, what="port 9876 free")

    def tray(self):
        host = TrayHost()
        self.addCleanup(host.close)
        return host

    def app(self, **kwargs):
        app = harness.AppRun(**kwargs)
        self.addCleanup(app.close)
        self.apps = getattr(self, "apps", []) + [app]
        return app

    def tray_item(self, host):
        try:
            return host.wait_item(timeout=WAIT)
        except AssertionError as error:
            states = []
            for a in getattr(self, "apps", []):
                for p in a.procs:
                    stderr = b""
                    if p.stderr and not p.stderr.closed:
                        os.set_blocking(p.stderr.fileno(), False)
                        stderr = p.stderr.read() or b""
                    states.append({"exit": p.poll(), "windows": harness.find_windows(pid=p.pid),
                                   "threads": thread_states(p.pid), "stderr": stderr[-2000:]})
            raise AssertionError(f"{error}; registered {host.items}; apps {states}") from None

    def wait_status(self, host, item, text, timeout=WAIT):
        harness.wait_for(lambda: status_label(host, item) == text, timeout=timeout,
                         what=f"status {text!r}")

    def assert_menu(self, host, item, status):
        menu = host.menu(item)
        self.assertEqual([e["label"] if e["type"] != "separator" else "" for e in menu],
                         [status if label is None else label for label in MENU_LABELS])
        self.assertEqual([e["type"] == "separator" for e in menu],
                         [False, False, True, False, False, True, False])
        self.assertEqual([e["enabled"] for e in menu if e["type"] != "separator"],
                         [False, False, True, True, True])
        self.assertTrue(all(e["visible"] for e in menu))

    def quit_through_tray(self, host, item, proc):
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)


class HappyPathTest(AppCase):
    def test_launch_log_window_tray_hide_show_and_quit(self):
        lines = [
            {"stream": "out", "text": "ready on 9876"},
            {"stream": "err", "text": "  warming up  "},
            {"stream": "out", "text": "   leading blanks"},
            {"stream": "out", "text": ""},
            {"stream": "err", "text": ""},
            {"stream": "out", "bytes_b64": base64.b64encode(b"bad \xff\xfe byte").decode()},
            {"stream": "out", "text": "crlf line\r"},
            {"stream": "err", "text": "caf\u00e9 \u2713"},
        ]
        host = self.tray()
        app = self.app()
        requests_log = app.root / "requests.log"
        app.env.update({
            "FAKE_LINES": json.dumps(lines),
            "FAKE_READY_AFTER": "4",
            "FAKE_REQUEST_LOG": str(requests_log),
            # Inherited values of the launch variables are replaced, not kept.
            "MODE": "inherited", "PORT": "1", "CONFIG_PATH": "/nowhere", "RURURAV_DESKTOP": "no",
            # A zone far from UTC shows whether the timestamps are UTC.
            "TZ": "Asia/Kathmandu",
            # The system's interpreter for the stand-in server, not a version manager's launcher
            # that would add variables of its own to the environment compared below.
            "PATH": "/usr/bin:" + app.env.get("PATH", ""),
        })
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)

        # Before the server answers: "Starting..." and the window still hidden.
        self.assertEqual(status_label(host, item), "Starting...")
        self.assertFalse(harness.is_viewable(wid))
        self.assert_menu(host, item, "Starting...")

        self.wait_status(host, item, "Running")
        self.assert_menu(host, item, "Running")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="window shown")
        info = harness.window_info(wid)
        self.assertEqual((info["width"], info["height"]), (1200, 800))
        harness.wait_for(lambda: harness.focused_window() == wid, timeout=WAIT,
                         what="window focused")
        harness.wait_for(lambda: "GET /" in requests(requests_log), timeout=WAIT,
                         what="the dashboard requested")
        window_shot(wid, "supervision-fake-dashboard.png")

        # The launch environment, exactly, and no arguments.
        records = app.server_records()
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(record["argv"], [str(app.bin_dir / "bridge-server")])
        self.assertEqual(record["env"], {
            "MODE": "web", "PORT": "9876",
            "CONFIG_PATH": str(app.data_dir / "config.json"), "RURURAV_DESKTOP": "true"})
        # The whole environment: the application's own, as it was started, with those four set
        # and nothing else added (what the application sets for its web engine stays there).
        launch = {"MODE": "web", "PORT": "9876",
                  "CONFIG_PATH": str(app.data_dir / "config.json"), "RURURAV_DESKTOP": "true"}
        expected = {**app.env, **launch}
        differing = sorted(k for k in expected.keys() | record["environ"].keys()
                           if expected.get(k) != record["environ"].get(k))
        self.assertEqual(differing, [], {k: (expected.get(k), record["environ"].get(k))
                                         for k in differing})
        self.assertTrue(harness.pid_alive(record["pid"]))

        # bridge.log: one line per output line, timestamp in UTC, bodies trimmed, in order per stream.
        expected_out = ["ready on 9876", "leading blanks", "", "bad \ufffd\ufffd byte", "crlf line"]
        expected_err = ["[stderr]   warming up", "[stderr]", "[stderr] caf\u00e9 \u2713"]
        harness.wait_for(lambda: app.log_path.exists() and
                         len(app.log_path.read_bytes().splitlines()) >= len(lines),
                         timeout=WAIT, what="all lines in bridge.log")
        raw = app.log_path.read_bytes()
        self.assertTrue(raw.endswith(b"\n"))
        logged = raw.decode("utf-8").split("\n")[:-1]
        now = time.time()
        bodies = []
        for line in logged:
            match = LINE.match(line)
            self.assertIsNotNone(match, f"malformed log line {line!r}")
            hh, mm, ss, body = match.groups()
            seconds = int(hh) * 3600 + int(mm) * 60 + int(ss)
            drift = abs((now % 86400) - seconds)
            self.assertLess(min(drift, 86400 - drift), 600, f"{line!r} is not UTC time of day")
            self.assertEqual(body, body.strip(), f"untrimmed body in {line!r}")
            bodies.append(body)
        self.assertEqual([b for b in bodies if not b.startswith("[stderr]")], expected_out)
        self.assertEqual([b for b in bodies if b.startswith("[stderr]")], expected_err)
        # The empty stdout line is the timestamp and exactly one space.
        self.assertTrue(any(re.fullmatch(r"\d\d:\d\d:\d\d ", l) for l in logged), logged)

        # A close request hides the window; application and server keep running.
        dashboard_loads = requests(requests_log).count("GET /")
        harness.close_window(wid, lambda: not harness.is_viewable(wid), timeout=WAIT,
                             what="window hidden")
        time.sleep(1)
        self.assertIsNone(proc.poll())
        self.assertTrue(harness.pid_alive(record["pid"]))

        # Open Dashboard shows the same page again, without loading it anew.
        host.click(item, "Open Dashboard")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="window shown again")
        harness.wait_for(lambda: harness.focused_window() == wid, timeout=WAIT,
                         what="window focused again")
        time.sleep(1)
        self.assertEqual(requests(requests_log).count("GET /"), dashboard_loads)
        self.assertEqual(status_label(host, item), "Running")

        # Quit ends the application with 0 and kills the server.
        self.quit_through_tray(host, item, proc)
        harness.wait_for(lambda: not harness.pid_alive(record["pid"]), timeout=WAIT,
                         what="the server gone")

    def test_demo_server_dashboard_screenshot(self):
        host = self.tray()
        app = self.app(server=harness.DEMO_SERVER)
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)
        self.wait_status(host, item, "Running")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="window shown")
        time.sleep(2)  # let the dashboard finish its first paint before the picture
        shot = window_shot(wid, "dashboard.png")
        publish(shot, "dashboard.png")
        self.quit_through_tray(host, item, proc)


class FailureTest(AppCase):
    def test_server_answering_503_gets_the_failure_page_after_30_probes(self):
        host = self.tray()
        app = self.app()
        requests_log = app.root / "requests.log"
        app.env.update({"FAKE_STATUS": "503", "FAKE_REQUEST_LOG": str(requests_log)})
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)
        self.assertEqual(status_label(host, item), "Starting...")
        self.wait_status(host, item, "Failed to start", timeout=240)
        self.assert_menu(host, item, "Failed to start")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="failure page shown")
        shot = window_shot(wid, "failure-page.png")
        publish(shot, "failure-page.png")
        self.assertNotEqual(harness.focused_window(), wid, "the failure page must not take focus")

        # 30 probes are sent; the first one or two may come before the server listens.
        probes = [r for r in requests(requests_log) if r == "GET /api/auth/status"]
        self.assertTrue(20 <= len(probes) <= 30, len(probes))
        # The failure page is a data: URL: once probing has begun the dashboard is never asked for
        # (the hidden window's start page may reach a server that starts quickly).
        seen = requests(requests_log)
        self.assertNotIn("GET /", seen[seen.index("GET /api/auth/status"):])

        # Hidden and brought back by the tray: the same page, and no new probe.
        harness.close_window(wid, lambda: not harness.is_viewable(wid), timeout=WAIT,
                             what="window hidden")
        host.click(item, "Open Dashboard")
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="window shown again")
        time.sleep(2)
        self.assertEqual(len([r for r in requests(requests_log) if r.endswith("/auth/status")]),
                         len(probes))
        self.assertEqual(status_label(host, item), "Failed to start")

        server_pid = app.server_pids()[0]
        self.quit_through_tray(host, item, proc)
        harness.wait_for(lambda: not harness.pid_alive(server_pid), timeout=WAIT,
                         what="the server gone")

    def test_missing_server_reports_and_quits_cleanly(self):
        host = self.tray()
        app = self.app(server="")
        proc = app.start()
        item = self.tray_item(host)
        wid = window_of(proc)
        self.wait_status(host, item, "Failed to start")
        self.assert_menu(host, item, "Failed to start")
        time.sleep(2)
        self.assertFalse(harness.is_viewable(wid), "the window keeps its hidden start page")
        self.assertFalse(app.log_path.exists())
        self.quit_through_tray(host, item, proc)
        stderr = proc.stderr.read().decode("utf-8", "replace").splitlines()
        failures = [l for l in stderr if "Failed to spawn sidecar: " in l]
        self.assertEqual(len(failures), 1, stderr)
        self.assertRegex(failures[0], r"^\[[a-z]+\] Failed to spawn sidecar: \S")
        self.assertEqual(app.server_records(), [])


class DataDirectoryTest(AppCase):
    """Where the data directory lands; the server here never listens, so these runs only need
    its launch record."""

    def run_app(self, app):
        app.env["FAKE_NO_LISTEN"] = "1"
        app.env["FAKE_LINES"] = json.dumps([{"stream": "out", "text": "started"}])
        proc = app.start()
        record = harness.wait_for(app.server_records, timeout=WAIT, what="the server's record")
        self.assertEqual(len(record), 1)
        self.assertIsNone(proc.poll())
        return record[0]["env"]["CONFIG_PATH"]

    def wait_log(self, log_path):
        harness.wait_for(lambda: log_path.exists() and b" started\n" in log_path.read_bytes(),
                         timeout=WAIT, what=f"the server's line in {log_path}")

    def test_xdg_data_home_unset_uses_local_share_under_home(self):
        app = self.app()
        del app.env["XDG_DATA_HOME"]
        data_dir = app.home / ".local" / "share" / IDENTIFIER
        self.assertFalse(data_dir.exists())
        self.assertEqual(self.run_app(app), str(data_dir / "config.json"))
        self.assertTrue(data_dir.is_dir())
        self.wait_log(data_dir / "bridge.log")

    def test_nested_missing_xdg_data_home_is_created(self):
        app = self.app()
        nested = app.root / "not yet" / "there" / "share"
        app.env["XDG_DATA_HOME"] = str(nested)
        self.assertEqual(self.run_app(app), str(nested / IDENTIFIER / "config.json"))
        self.assertTrue((nested / IDENTIFIER).is_dir())
        self.wait_log(nested / IDENTIFIER / "bridge.log")

    def test_existing_data_directory_is_reused_and_the_log_appended(self):
        app = self.app()
        app.data_dir.mkdir(parents=True)
        (app.data_dir / "config.json").write_text('{"kept": true}')
        (app.data_dir / "bridge.log").write_bytes(b"00:00:00 an earlier run\n")
        self.run_app(app)
        self.wait_log(app.log_path)
        self.assertEqual((app.data_dir / "config.json").read_text(), '{"kept": true}')
        self.assertTrue(app.log_path.read_bytes().startswith(b"00:00:00 an earlier run\n"))

    def test_non_utf8_data_home_is_handed_on_with_replacement_characters(self):
        app = self.app()
        raw_home = os.fsencode(str(app.root)) + b"/data-\xff"
        app.env["XDG_DATA_HOME"] = os.fsdecode(raw_home)
        config_path = self.run_app(app)
        self.assertEqual(config_path,
                         str(app.root) + "/data-\ufffd/" + IDENTIFIER + "/config.json")
        self.assertTrue(os.path.isdir(raw_home + b"/" + IDENTIFIER.encode()))


if __name__ == "__main__":
    skips.main()
