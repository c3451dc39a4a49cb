"""The Debian package installed with dpkg into a throw-away root (its own package database, nothing
touches the machine's system), then the installed application started through /usr/bin: it launches
the bridge-server installed beside it and shows the server's dashboard."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402

CONFIG = json.loads((harness.BUILD_DIR / "packaging" / "package-test.json").read_text())
NAME = "rururav-bridge"
BRIDGE_PORT = 9876


def run(*args):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def executable_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def bridge_status():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{BRIDGE_PORT}/api/status", timeout=5) as r:
            return json.loads(r.read())
    except OSError:
        return None


class InstalledPackageTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="rururav-install-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        out = self.work / "out"
        run(CONFIG["make_packages"], "--app", CONFIG["app"], "--server", CONFIG["server"],
            "--version", CONFIG["version"], "--out", out, "--formats", "deb")
        self.deb = out / f"{NAME}_{CONFIG['version']}_amd64.deb"

        # An empty package database of the throw-away root. The libraries the package depends on
        # come from the host, so dependency checks against this empty database are skipped.
        self.root = self.work / "root"
        admin = self.root / "var" / "lib" / "dpkg"
        for sub in ("info", "updates", "triggers"):
            (admin / sub).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        run("dpkg", f"--root={self.root}", "--force-depends", "--install", self.deb)

    def test_installed_application_runs_its_bridge_server_and_shows_the_dashboard(self):
        installed = set(run("dpkg", f"--root={self.root}", "--listfiles", NAME).split())
        lib = self.root / "usr" / "lib" / NAME
        self.assertIn(f"/usr/lib/{NAME}/{NAME}", installed)
        self.assertIn(f"/usr/lib/{NAME}/bridge-server", installed)
        launcher = self.root / "usr" / "bin" / NAME
        self.assertTrue(launcher.is_symlink())
        self.assertEqual(launcher.resolve(), (lib / NAME).resolve())
        if CONFIG["kind_reader"]:
            self.assertEqual(run(CONFIG["kind_reader"], launcher).strip(), "deb")

        # Another program's server may still be going away from the bridge port.
        harness.wait_for(lambda: not port_in_use(BRIDGE_PORT), timeout=180,
                         what=f"port {BRIDGE_PORT} to be free before the start")
        home = self.work / "home"
        data_home = home / ".local" / "share"
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data_home),
                   XDG_CACHE_HOME=str(home / ".cache"), XDG_CONFIG_HOME=str(home / ".config"),
                   NO_AT_BRIDGE="1")
        # Started through the /usr/bin symlink, as the desktop entry does.
        app = subprocess.Popen([str(launcher)], env=env, cwd=self.work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        server_pids = []

        def stop():
            if app.poll() is None:
                app.kill()
            app.wait(timeout=30)
            app.stderr.close()
            for pid in server_pids:
                if harness.pid_alive(pid):
                    harness.signal_process(pid)
            harness.wait_for(lambda: not port_in_use(BRIDGE_PORT), timeout=60,
                             what="the bridge port to be free again")
        self.addCleanup(stop)

        server_exe = str((lib / "bridge-server").resolve())

        def server_children():
            # The server runs under a keeper, the application's own child.
            return [p for keeper in children(app.pid) for p in children(keeper)
                    if executable_of(p) == server_exe]
        server_pids.extend(harness.wait_for(server_children, timeout=60,
                                            what="the installed bridge-server to be launched"))

        status = harness.wait_for(lambda: (s := bridge_status()) and s.get("page_loads", 0) >= 1 and s,
                                  timeout=120, what="the dashboard to be loaded in the window")
        self.assertTrue(status["started_by_desktop"])
        self.assertEqual(status["port"], BRIDGE_PORT)

        window = harness.wait_for(
            lambda: [w for w in harness.find_windows(pid=app.pid) if harness.is_viewable(w)],
            timeout=60, what="the main window to be shown")
        self.assertEqual(len(window), 1)

        log = data_home / "com.rururav.bridge" / "bridge.log"
        harness.wait_for(lambda: log.exists() and "listening on" in log.read_text(errors="replace"),
                         timeout=30, what="the server's output in bridge.log")
        self.assertIsNone(app.poll(), "the application ended")


if __name__ == "__main__":
    skips.main(verbosity=2)
