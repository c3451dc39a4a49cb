"""Updates of the installed packages, end to end, with the real package tools: two builds of the
update-test program from this tree (this build's version and the next patch version; their
endpoint is https://localhost:39443 and they trust the release key made when the build was
configured) are packaged by packaging/make-packages, the older one installed into a throw-away root
by the real dpkg or rpm, started from there, and updated by the newer one.

The privileged tools are stand-ins on PATH (tests/support/package_update_standin.py): they check that
they received exactly the argument vector the installation procedure prescribes and then run the
real dpkg -i (or rpm -U) into the throw-away root, the only argument they add being that root. The
restarted program must be the installed newer build: its own update request says so, and so does
the page's plugin:app|version.

Each run is also tried on as a hostile program of the same user would: the stand-ins first try to
put the older package in the place of the package file they were handed (what the tool then reads
must still be the verified package, byte for byte), and the program inherits APPIMAGE and APPDIR
of another program that runs as an AppImage (a terminal, say): that file is neither replaced nor
started."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import skips  # noqa: E402
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import update_endpoint_server  # noqa: E402
from test_update import (KEY_DIR, PREFIX_INSTALL, VERSION_PAGE, Endpoint, UpdateRun,  # noqa: E402
                         ForeignAppImage, reported_versions, sign)

CONFIG = json.loads((harness.BUILD_DIR / "packaging" / "package-test.json").read_text())
NAME = "rururav-bridge"
OLD_APP = harness.BUILD_DIR / "src" / "rururav-bridge-update-test"
NEW_APP = harness.BUILD_DIR / "src" / "rururav-bridge-update-test-next"
STANDIN = Path(__file__).resolve().parents[1] / "support" / "package_update_standin.py"
FAKE_SERVER = Path(__file__).resolve().parents[1] / "support" / "fake_bridge_server.py"
INSTALLED = Path("usr") / "lib" / NAME / NAME
LAUNCHER = Path("usr") / "bin" / NAME
WAIT = 120

def run(*args, env=None):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600,
                            env=env)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


# rpm's database inside a root; named, because Debian's rpm keeps it under $HOME by default.
RPM_DB = "/var/lib/rpm"


class Root:
    """A throw-away root with its own package database, for one package kind. The host's
    libraries are not in that database, so dependencies are not checked: dpkg with
    --force-depends, rpm with --nodeps."""

    def __init__(self, path, kind):
        self.path = Path(path)
        self.kind = kind
        if kind == "deb":
            admin = self.path / "var" / "lib" / "dpkg"
            for sub in ("info", "updates", "triggers"):
                (admin / sub).mkdir(parents=True)
            (admin / "status").touch()
            (admin / "available").touch()
        else:
            self.path.mkdir(parents=True)
            run("rpm", "--root", self.path, "--dbpath", RPM_DB, "--initdb")

    def install(self, package):
        if self.kind == "deb":
            run("dpkg", f"--root={self.path}", "--force-depends", "-i", package)
        else:
            run("rpm", "--root", self.path, "--dbpath", RPM_DB, "--nodeps", "-U", package)

    def installed_version(self):
        if self.kind == "deb":
            return run("dpkg-query", f"--root={self.path}", "-W", "-f", "${Version}", NAME)
        return run("rpm", "--root", self.path, "--dbpath", RPM_DB, "-q", "--queryformat", "%{VERSION}",
                   NAME)

    @property
    def program(self):
        return self.path / INSTALLED

    @property
    def launcher(self):
        return self.path / LAUNCHER


class InstalledRun(UpdateRun):
    """An update run of the program installed in a root, started through its /usr/bin link; the
    bridge-server is the one installed beside it (the scriptable stand-in server)."""

    def __init__(self, ca_file, root):
        super().__init__(ca_file, server=False)
        self.executable = root.launcher
        self.reports = self.root / "reports.jsonl"
        (self.root / "index.html").write_text(VERSION_PAGE)
        self.env.update({"FAKE_INDEX_FILE": str(self.root / "index.html"),
                         "FAKE_REPORT_FILE": str(self.reports)})

    def reported_versions(self):
        return reported_versions(self.reports)


class PackageUpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (OLD_APP, NEW_APP):
            if not program.exists():
                raise unittest.SkipTest(f"{program} is not built")
        if not (KEY_DIR / "update.key").exists() or shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign or the test release key is missing")
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-package-update-"))
        update_endpoint_server.make_certs(str(cls.work))
        cls.old = harness.program_version(OLD_APP)
        cls.new = harness.program_version(NEW_APP)
        assert cls.old != cls.new, (cls.old, cls.new)
        cls.packages = {}
        for label, program, version in (("old", OLD_APP, cls.old), ("new", NEW_APP, cls.new)):
            out = cls.work / label
            run(CONFIG["make_packages"], "--app", program, "--server", FAKE_SERVER,
                "--version", version, "--out", out)
            cls.packages[label, "deb"] = out / f"{NAME}_{version}_amd64.deb"
            cls.packages[label, "rpm"] = out / f"{NAME}-{version}-1.x86_64.rpm"
        # The packages declare the versions their programs were built as.
        for label, version in (("old", cls.old), ("new", cls.new)):
            assert run("dpkg-deb", "--field", cls.packages[label, "deb"], "Version").strip() == version
            assert run("rpm", "-qp", "--queryformat", "%{VERSION}",
                       cls.packages[label, "rpm"]) == version

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        harness.wait_for(lambda: not harness_port_busy(), timeout=300, interval=0.5,
                         what="port 9876 free")
        self.case_dir = Path(tempfile.mkdtemp(prefix="case-", dir=self.work))
        self.addCleanup(shutil.rmtree, self.case_dir, True)

    def root_with_old(self, kind, label=""):
        root = Root(self.case_dir / f"{kind}-root{label}", kind)
        root.install(self.packages["old", kind])
        self.assertEqual(root.installed_version(), self.old)
        return root

    def standins(self, names, real=()):
        """A directory of stand-ins under the given names, and links to the real programs named
        in real, first on PATH."""
        directory = Path(tempfile.mkdtemp(prefix="standins-", dir=self.case_dir))
        for name in names:
            os.symlink(STANDIN, directory / name)
        for name in real:
            os.symlink(Path("/usr/bin") / name, directory / name)
        return directory

    @classmethod
    def system_programs(cls):
        """A directory with every program of /usr/bin but the privileged-install tools and
        password prompts, which each case puts on PATH as it needs them (a machine may have
        them installed)."""
        directory = cls.work / "system-bin"
        if not directory.exists():
            directory.mkdir()
            for program in Path("/usr/bin").iterdir():
                if program.name not in PRIVILEGED_TOOLS:
                    os.symlink(program, directory / program.name)
        return directory

    def start(self, kind, root, offered, standin_names, password=None, real=(), env=None):
        """Runs the installed old program against an endpoint that offers the new version with
        the given package (signed by the release key); real names privileged tools put on PATH
        as they are. Yields (run, process, endpoint, log)."""
        endpoint = Endpoint(str(self.work / "server.pem"), str(self.work / "server.key"))
        self.addCleanup(endpoint.close)
        endpoint.add_file(offered.name, offered.read_bytes())
        endpoint.script((200, {"version": self.new, "notes": "next patch release",
                               "url": endpoint.url(offered.name),
                               "signature": sign(offered, KEY_DIR / "update.key", self.case_dir)}),
                        (204, None))
        run = InstalledRun(self.work / "ca.pem", root)
        self.addCleanup(run.close)
        standins = self.standins(standin_names, real)
        log = standins / "calls.jsonl"
        run.env.update({
            "PATH": f"{standins}:{self.system_programs()}",
            "STANDIN_LOG": str(log), "STANDIN_KIND": kind, "STANDIN_ROOT": str(root.path),
            "STANDIN_PASSWORD": password or "",
            "STANDIN_SWAP_WITH": str(self.packages["old", kind]),
        })
        self.foreign = ForeignAppImage(self.case_dir)
        self.addCleanup(self.foreign.end_processes)
        run.env.update(self.foreign.env)
        run.env.update(env or {})
        for tool in PRIVILEGED_TOOLS:
            if tool not in standin_names and tool not in real:
                self.assertIsNone(shutil.which(tool, path=run.env["PATH"]),
                                  f"{tool} must be missing for this case")
        proc = run.start()
        return run, proc, endpoint, log

    def assert_handed_the_verified_package(self, run, log, offered):
        """The privileged call that ran the package tool tried to swap the package file first, in
        vain: the tool was started on the verified package, byte for byte."""
        expected = hashlib.sha256(offered.read_bytes()).hexdigest()
        ran = run.wait_for(lambda: [c for c in self.calls(log) if c["handed_sha256"]],
                           timeout=WAIT, what="the package tool to be started")
        for call in ran:
            self.assertIsNotNone(call["swap"], call)
            self.assertEqual(call["handed_sha256"], expected, call)

    def calls(self, log):
        return harness.json_lines(log)

    def assert_restarted_into_new(self, root, run, proc, endpoint):
        self.assertEqual(proc.wait(timeout=WAIT * 2), 0, run.stderr_lines)
        self.foreign.assert_untouched(self)
        records = run.wait_for(lambda: len(run.server_records()) >= 2 and run.server_records(),
                               timeout=WAIT, what="the restarted program's bridge-server",
                               endpoint=endpoint)
        new_pid = harness.application_of_server(records[1]["pid"])
        self.addCleanup(lambda: harness.pid_alive(new_pid) and os.kill(new_pid, signal.SIGKILL))
        self.assertNotEqual(new_pid, proc.pid)
        # The restarted program runs from the installed file, which the package tool replaced.
        self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), str(root.program.resolve()))
        self.assertEqual(harness.program_version(root.program), self.new)
        self.assertEqual(root.installed_version(), self.new)

        # Its own update request and its page say it is the new version.
        run.wait_for(lambda: len(endpoint.update_requests()) >= 2, timeout=WAIT,
                     what="the restarted program's update request", endpoint=endpoint)
        self.assertEqual([r["raw_query"] for r in endpoint.update_requests()],
                         [f"target=linux&arch=x86_64&current_version={v}"
                          for v in (self.old, self.new)])
        harness.wait_for(lambda: self.new in run.reported_versions(), timeout=WAIT,
                         what="plugin:app|version answering the new version")
        self.assertEqual(set(run.reported_versions()), {self.old, self.new})
        self.assertEqual(update_dirs(run), [], "the package is removed")
        time.sleep(1)
        self.assertEqual(run.updater_lines(), [])
        self.assertTrue(harness.pid_alive(new_pid))

    def package_path_pattern(self, proc):
        """The sealed copy of the verified package, held open by the program."""
        return rf"/proc/{proc.pid}/fd/\d+"

    # 1. Debian: pkexec, then the real dpkg.
    def test_debian_update_with_pkexec(self):
        root = self.root_with_old("deb")
        run, proc, endpoint, log = self.start("deb", root, self.packages["new", "deb"], ["pkexec"])
        self.assert_handed_the_verified_package(run, log, self.packages["new", "deb"])
        self.assert_restarted_into_new(root, run, proc, endpoint)
        calls = self.calls(log)
        self.assertEqual([c["name"] for c in calls], ["pkexec"])
        self.assertEqual(calls[0]["argv"][:2], ["dpkg", "-i"])
        self.assertRegex(calls[0]["argv"][2], self.package_path_pattern(proc))
        self.assertEqual(len(calls[0]["argv"]), 3)

    # 2. Debian without pkexec: the password from zenity, then sudo -S and the real dpkg.
    def test_debian_update_without_pkexec_asks_for_the_password(self):
        root = self.root_with_old("deb")
        run, proc, endpoint, log = self.start("deb", root, self.packages["new", "deb"],
                                              ["zenity", "sudo"], password="s3cret words")
        self.assert_handed_the_verified_package(run, log, self.packages["new", "deb"])
        self.assert_restarted_into_new(root, run, proc, endpoint)
        calls = self.calls(log)
        self.assertEqual([c["name"] for c in calls], ["zenity", "sudo"])
        self.assertEqual(calls[0]["argv"], ["--password", "--title=Authentication Required",
                                            "--text=Enter your password to install the update:"])
        self.assertEqual(calls[1]["argv"][:3], ["-S", "dpkg", "-i"])
        self.assertRegex(calls[1]["argv"][3], self.package_path_pattern(proc))
        self.assertEqual(calls[1]["stdin"], "s3cret words\n")

    # 3. RPM: pkexec, then the real rpm.
    def test_rpm_update_with_pkexec(self):
        root = self.root_with_old("rpm")
        run, proc, endpoint, log = self.start("rpm", root, self.packages["new", "rpm"], ["pkexec"])
        self.assert_handed_the_verified_package(run, log, self.packages["new", "rpm"])
        self.assert_restarted_into_new(root, run, proc, endpoint)
        calls = self.calls(log)
        self.assertEqual([c["name"] for c in calls], ["pkexec"])
        self.assertEqual(calls[0]["argv"][:2], ["rpm", "-U"])
        self.assertRegex(calls[0]["argv"][2], self.package_path_pattern(proc))
        self.assertEqual(len(calls[0]["argv"]), 3)

    # 4. A rollback: the older release's package, validly signed, offered as the newer release.
    def test_an_older_package_offered_as_the_new_release_is_refused(self):
        for kind in ("deb", "rpm"):
            with self.subTest(kind=kind):
                self.check_rollback_refused(kind)

    def check_rollback_refused(self, kind):
        root = self.root_with_old(kind)
        before = root.program.stat()
        run, proc, endpoint, log = self.start(kind, root, self.packages["old", kind], ["pkexec"])
        try:
            # Waits for the updater's line, or for the program to end (restarting into what it
            # wrongly installed).
            harness.wait_for(lambda: run.updater_lines() or proc.poll() is not None,
                             timeout=WAIT, what="an [updater] line")
            self.assertEqual(run.updater_lines(), [
                PREFIX_INSTALL + f"the package is version {self.old}, not the offered release "
                f"{self.new}; it was not installed"])
            self.assertEqual(len(endpoint.download_requests()), 1)
            self.assertEqual(self.calls(log), [], "no privileged tool may run")
            self.assertEqual(root.installed_version(), self.old)
            after = root.program.stat()
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            self.assertEqual(update_dirs(run), [])
            time.sleep(1)
            self.assertIsNone(proc.poll(), "the old version keeps running")
            self.assertEqual(len(run.server_records()), 1)
            harness.wait_for(lambda: self.old in run.reported_versions(), timeout=WAIT,
                             what="the old version's page")
        finally:
            run.close()
            endpoint.close()
            harness.wait_for(lambda: not harness_port_busy(), timeout=60, what="port 9876 free")

    # 5. Launches while the package tool replaces the program never meet parts of two versions.
    def test_launches_during_package_upgrades_always_start_a_whole_program(self):
        root = self.root_with_old("deb")
        launches = 30
        stop = threading.Event()
        upgrades = []

        def upgrade():
            try:
                while not stop.is_set():
                    label = "new" if len(upgrades) % 2 == 0 else "old"
                    root.install(self.packages[label, "deb"])
                    upgrades.append(label)
            except Exception as error:  # reported by the test below
                upgrades.append(error)
        # Without a display the program ends right after loading its module: the toolkit's
        # refusal comes from the module, so each launch shows that a whole program was loaded.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.case_dir}/no-bus",
                   HOME=str(self.case_dir), XDG_DATA_HOME=str(self.case_dir / "data"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        upgrader = threading.Thread(target=upgrade, daemon=True)
        upgrader.start()
        outcomes = []
        try:
            for _ in range(launches):
                result = subprocess.run([str(root.launcher)], env=env, capture_output=True,
                                        timeout=60)
                outcomes.append((result.returncode, result.stderr.decode(errors="replace").strip()))
        finally:
            stop.set()
            upgrader.join(timeout=120)
        self.assertEqual([u for u in upgrades if not isinstance(u, str)], [])
        self.assertGreaterEqual(len(upgrades), 2, "the launches overlapped upgrades both ways")
        expected = (101, "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set; "
                         "Rururav Bridge needs a graphical desktop session")
        self.assertEqual([o for o in outcomes if o != expected], [])


    # 6. Nothing can ask for the administrator password: the line says what is missing in plain
    # words, the package is gone, and the old version runs on.
    def test_without_a_way_to_ask_for_the_password_the_line_says_what_is_missing(self):
        missing_all = ("no way to ask for the administrator password: pkexec, zenity, kdialog "
                       "and sudo are not installed")
        no_authority = ("no way to ask for the administrator password: pkexec could not reach "
                        "the authorization service, and zenity, kdialog and sudo are not "
                        "installed")
        cases = [("none of the tools", (), missing_all)]
        # The real pkexec, run by root here: with a system bus it might reach a real polkit
        # daemon, which grants root, and install into this machine.
        if not Path("/usr/bin/pkexec").exists():
            cases.append(("real pkexec", None, "pkexec is not installed (scripts/deps)"))
        elif Path("/run/dbus/system_bus_socket").exists():
            cases.append(("real pkexec", None, "a system bus runs here"))
        else:
            cases.append(("real pkexec without a polkit daemon", ("pkexec",), no_authority))
        for name, real, expected in cases:
            with self.subTest(name):
                if real is None:
                    self.skipTest(f"{name}: {expected}")
                self.check_nothing_can_ask(real, expected)

    def check_nothing_can_ask(self, real, expected):
        root = self.root_with_old("deb", "-" + "-".join(real))
        before = root.program.stat()
        run, proc, endpoint, log = self.start("deb", root, self.packages["new", "deb"], [],
                                              real=real)
        try:
            harness.wait_for(lambda: run.updater_lines() or proc.poll() is not None,
                             timeout=WAIT, what="an [updater] line")
            self.assertEqual(run.updater_lines(), [PREFIX_INSTALL + expected])
            if "pkexec" in real:
                # The real pkexec ran and said why on the program's standard error.
                self.assertTrue(any("Error getting authority" in line
                                    for line in run.stderr_lines), run.stderr_lines)
            self.assertEqual(len(endpoint.download_requests()), 1)
            self.assertEqual(self.calls(log), [])
            # The package is gone: no directory for it, no sealed copy held open.
            self.assertEqual(update_dirs(run), [])
            harness.wait_for(lambda: not sealed_packages(proc.pid), timeout=WAIT,
                             what="the sealed package to be closed")
            self.assertEqual(root.installed_version(), self.old)
            after = root.program.stat()
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            time.sleep(1)
            self.assertIsNone(proc.poll(), "the old version keeps running")
            self.assertEqual(len(run.updater_lines()), 1)
        finally:
            run.close()
            endpoint.close()
            harness.wait_for(lambda: not harness_port_busy(), timeout=60, what="port 9876 free")


PRIVILEGED_TOOLS = ("pkexec", "zenity", "kdialog", "sudo")


def sealed_packages(pid):
    """The sealed package copies the process holds open."""
    found = []
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("/memfd:package."):
            found.append(target)
    return found


def update_dirs(run):
    """What the installation left in the run's temporary directory."""
    return sorted(p.name for p in run.tmp.iterdir() if p.name.startswith("rururav-bridge-update-"))


def harness_port_busy(port=9876):
    import socket
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    skips.main(verbosity=2)
