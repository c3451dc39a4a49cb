"""The AppImage, end to end: made by packaging/make-packages from the update-test build (and from the
same program built as the next patch version), run from a user's directory under Xvfb with the
project's own image runtime.

It shows the dashboard with FUSE, from an extracted copy (APPIMAGE_EXTRACT_AND_RUN=1), and with the
system's WebKitGTK, JavaScriptCore and GTK libraries hidden (an empty file bind-mounted over each,
in a mount namespace of its own), which shows the image carries them; its web processes are the
image's. A second launch hands over the user's working directory, not the image's, and the
bridge server starts in the user's directory too.

It updates itself: a raw AppImage and a .tar.gz holding one in a subdirectory replace the running
file in place (mode kept) and the restart runs the new image, whose update request and page say
1.3.3; a broken installation leaves the old image byte for byte; a rollback image (the older
version inside, validly signed) is refused."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import update_endpoint_server  # noqa: E402
from test_update import (  # noqa: E402
    KEY_DIR, NEXT_APP, PREFIX_INSTALL, UPDATE_APP, VERSION, VERSION_PAGE, Endpoint,
    ForeignAppImage, UpdateRun, reported_versions, sign)
import skips  # noqa: E402

CONFIG = json.loads((harness.BUILD_DIR / "packaging" / "package-test.json").read_text())
RUNTIME = harness.BUILD_DIR / "packaging" / "appimage" / "appimage-runtime"
NAME = "rururav-bridge"
SINGLE_INSTANCE_INTERFACE = "org.SingleInstance.DBus"
# The system libraries a desktop without the web engine lacks; hidden for one case.
HIDDEN_LIBRARIES = ("libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0",
                    "libgdk-3.so.0")
SYSTEM_LIB = Path("/usr/lib/x86_64-linux-gnu")
WAIT = 90


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True,
                          timeout=600, **kwargs).stdout


def environment_of(pid):
    entries = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def read_only_prefix(directory):
    """A command prefix that runs what follows it in a mount namespace of its own where directory
    is read-only (same process id)."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount --bind "{directory}" "{directory}" && mount -o remount,ro,bind "{directory}" '
            f'&& exec "$0" "$@"']


def hiding_prefix(work):
    """A command prefix that runs what follows it in a mount namespace of its own where the
    system's web engine, JavaScriptCore and GTK libraries are empty files (same process id)."""
    empty = Path(work) / "empty"
    empty.write_bytes(b"")
    mounts = " && ".join(f"mount --bind {empty} {SYSTEM_LIB / name}" for name in HIDDEN_LIBRARIES)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'{mounts} && exec "$0" "$@"']


class AppImageRun(UpdateRun):
    """A run of an AppImage copied to <root>/bin/rururav-bridge (no bridge-server beside it: the
    image carries its own)."""

    def __init__(self, ca_file, image):
        super().__init__(ca_file, app_binary=image, server=False)

    def program_pids(self):
        """The programs inside the images: those that started the bridge servers."""
        found = []
        for record in self.server_records():
            try:
                found.append(harness.application_of_server(record["pid"]))
            except (OSError, ValueError):
                pass
        return found

    def close(self):
        # The image runtimes end gently (so they unmount): this run's own, and one the program
        # restarted into (the runtime whose program started a server).
        runtimes = {p.pid for p in self.procs if p.poll() is None}
        for program in self.program_pids():
            try:
                runtime = harness.parent_pid(program)
                if os.readlink(f"/proc/{runtime}/exe") == str(self.executable):
                    runtimes.add(runtime)
            except OSError:
                pass
        for pid in runtimes:
            harness.signal_process(pid, signal.SIGTERM)
        harness.wait_for(lambda: not any(harness.pid_alive(p) for p in runtimes),
                         timeout=30, what="the image runtimes to end")
        super().close()


class AppImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not RUNTIME.exists():
            raise unittest.SkipTest(f"{RUNTIME} is not built")
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-appimage-e2e-"))
        update_endpoint_server.make_certs(str(cls.work))
        cls.ca_file = cls.work / "ca.pem"
        cls.old, cls.new = VERSION, harness.program_version(NEXT_APP)
        cls.images = {}
        for label, program, version in (("old", UPDATE_APP, cls.old), ("new", NEXT_APP, cls.new)):
            out = cls.work / label
            # A quick compression level: the images' contents are what is tested here.
            run(CONFIG["make_packages"], "--app", program, "--server", harness.FAKE_SERVER,
                "--version", version, "--out", out, "--formats", "appimage",
                "--runtime", RUNTIME, "--appimage-compression-level", "3")
            cls.images[label] = out / f"{NAME}-{version}-x86_64.AppImage"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def new_run(self, label="old"):
        app = AppImageRun(self.ca_file, self.images[label])
        self.addCleanup(app.close)
        (app.root / "index.html").write_text(VERSION_PAGE)
        app.reports = app.root / "reports.jsonl"
        app.env.update({"FAKE_INDEX_FILE": str(app.root / "index.html"),
                        "FAKE_REPORT_FILE": str(app.reports)})
        return app

    def start_endpoint(self, *replies):
        endpoint = Endpoint(str(self.work / "server.pem"), str(self.work / "server.key"))
        self.addCleanup(endpoint.close)
        endpoint.script(*replies)
        return endpoint

    def assert_dashboard_from_the_image(self, app, proc):
        """The page ran and reached the program through the command channel; the program, its web
        processes and the bridge server are the image's; the server started in the user's
        directory."""
        harness.wait_for(lambda: self.old in reported_versions(app.reports), timeout=WAIT,
                         what="the dashboard answering plugin:app|version")
        program = app.program_pids()[0]
        appdir = environment_of(program)["APPDIR"]
        self.assertEqual(environment_of(program)["APPIMAGE"], str(app.executable))
        self.assertTrue(os.readlink(f"/proc/{program}/exe").startswith(appdir + "/"))
        web = harness.processes_mapping("/libwebkit2gtk-4.1.so.0")
        mine = {pid: path for pid, path in web.items() if pid == program or harness.parent_pid(pid) == program}
        self.assertGreaterEqual(len(mine), 2, "the program and its web process")
        for pid, path in mine.items():
            self.assertEqual(path, f"{appdir}/usr/lib/libwebkit2gtk-4.1.so.0", pid)
            self.assertTrue(os.readlink(f"/proc/{pid}/exe").startswith(appdir + "/"), pid)
        record = app.server_records()[0]
        self.assertEqual(record["cwd"], str(app.root))
        self.assertTrue(record["argv"][0].startswith(appdir + "/"), record)
        self.assertIsNone(proc.poll())
        return appdir

    def test_the_dashboard_shows_from_fuse_from_an_extracted_copy_and_without_the_systems_web_engine(self):
        for case in ("fuse", "extract and run", "system libraries hidden"):
            with self.subTest(case=case):
                app = self.new_run()
                env = {}
                if case == "extract and run":
                    env["APPIMAGE_EXTRACT_AND_RUN"] = "1"
                if case == "system libraries hidden":
                    app.command_prefix = hiding_prefix(app.root)
                proc = app.start(env=env)
                appdir = self.assert_dashboard_from_the_image(app, proc)
                mounted = f" {appdir} " in Path(f"/proc/{proc.pid}/mountinfo").read_text()
                self.assertEqual(mounted, case != "extract and run")
                self.doCleanups()
                self.assertFalse(Path(appdir).exists(), f"{appdir} is left after the run")

    def install_url_handler(self, app):
        """A handler for https addresses that records its environment, as the user's browser."""
        opened = app.root / "opened-env"
        handler = app.root / "record-env"
        handler.write_text(f"#!/bin/sh\nenv -0 > '{opened}.part' && mv '{opened}.part' '{opened}'\n")
        handler.chmod(0o755)
        apps = app.data_home / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "rururav-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
            f"Exec={handler} %u\nMimeType=x-scheme-handler/https;\n")
        config = Path(app.env["XDG_CONFIG_HOME"])
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=rururav-test-browser.desktop\n")
        return opened

    def test_a_second_launch_hands_over_the_users_directory_and_opened_programs_get_the_desktops_environment(self):
        app = self.new_run()
        # The page asks for its version, then opens an address in the user's browser.
        (app.root / "index.html").write_text(VERSION_PAGE.replace(
            "</script>", "window.__rururavIpc.invoke('plugin:opener|open_url', "
                         "{url: 'https://example.com/from-the-image'});</script>"))
        opened = self.install_url_handler(app)
        proc = app.start()
        appdir = self.assert_dashboard_from_the_image(app, proc)
        harness.wait_for(opened.exists, timeout=WAIT, what="the browser to be started")
        browser_env = dict(e.split("=", 1) for e in opened.read_text().split("\0") if "=" in e)
        self.assertEqual({k: v for k, v in browser_env.items() if appdir in v}, {},
                         "the browser gets nothing of the image")
        for name in ("APPDIR", "APPIMAGE", "OWD", "RURURAV_APPIMAGE_CHANGED"):
            self.assertNotIn(name, browser_env)
        self.assertEqual(browser_env.get("XDG_DATA_DIRS"), app.env.get("XDG_DATA_DIRS"))
        self.assertEqual(browser_env.get("LD_LIBRARY_PATH"), app.env.get("LD_LIBRARY_PATH"))
        # It starts in the user's directory.
        self.assertEqual(browser_env.get("PWD"), str(app.root))
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session", f"type='method_call',interface='{SINGLE_INSTANCE_INTERFACE}'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (monitor.kill(), monitor.wait()))
        lines = []
        threading.Thread(target=lambda: lines.extend(iter(monitor.stdout.readline, "")),
                         daemon=True).start()
        time.sleep(1)  # the monitor is listening
        elsewhere = app.root / "where the user is"
        elsewhere.mkdir()
        later = subprocess.run([str(app.executable), "--from-later"], cwd=elsewhere, env=app.env,
                               capture_output=True, timeout=WAIT)
        self.assertEqual(later.returncode, 0, later.stderr)
        # The call's strings: the arguments, then the working directory.
        strings = harness.wait_for(
            lambda: "--from-later" in "".join(lines)
            and re.findall(r'string "([^"]*)"', "".join(lines)),
            timeout=WAIT, what="the hand-over call")
        self.assertEqual(strings[-2:], ["--from-later", str(elsewhere)])
        self.assertEqual(len(app.server_records()), 1)
        self.assertIsNone(proc.poll())

    def start_update(self, package_name, package, version):
        endpoint = self.start_endpoint(
            (200, {"version": version, "notes": "test release",
                   "url": f"https://localhost:39443/download/{package_name}",
                   "signature": sign(package, KEY_DIR / "update.key", self.work)}),
            (204, None))
        endpoint.add_file(package_name, package.read_bytes())
        app = self.new_run()
        app.executable.chmod(0o750)
        return endpoint, app

    def assert_updated(self, endpoint, app, proc, mode):
        self.assertEqual(proc.wait(timeout=180), 0, app.updater_lines())
        app.wait_for(lambda: len(endpoint.update_requests()) >= 2, timeout=WAIT,
                     what="the restarted instance's update request", endpoint=endpoint)
        self.assertEqual([r["raw_query"] for r in endpoint.update_requests()],
                         [f"target=linux&arch=x86_64&current_version={v}" for v in (self.old, self.new)])
        harness.wait_for(lambda: self.new in reported_versions(app.reports), timeout=WAIT,
                         what="plugin:app|version answering the new version")
        self.assertEqual(app.executable.read_bytes(), self.images["new"].read_bytes())
        self.assertEqual(app.executable.stat().st_mode & 0o7777, mode)
        # The restarted program runs from the new image at the same path.
        program = app.program_pids()[-1]
        self.assertEqual(environment_of(program)["APPIMAGE"], str(app.executable))
        self.assertEqual(os.readlink(f"/proc/{harness.parent_pid(program)}/exe"), str(app.executable))
        self.assertEqual(sorted(p.name for p in app.bin_dir.iterdir()), [NAME])
        # The restart started the new image as the desktop had started the old one: its server
        # starts in the user's directory, and nothing of the old image's mount (gone with it) is
        # left in its environment.
        first, restarted = app.server_records()[0], app.server_records()[-1]
        self.assertEqual(restarted["cwd"], str(app.root))
        self.assertEqual(restarted["environ"]["OWD"], str(app.root))
        old_mount = first["environ"]["APPDIR"]
        self.assertEqual({k: v for k, v in restarted["environ"].items() if old_mount in v}, {})

    def test_a_raw_appimage_replaces_the_running_one_and_the_restart_runs_it(self):
        endpoint, app = self.start_update("release.AppImage", self.images["new"], self.new)
        # Started from another program that runs as an AppImage: the image's runtime sets APPIMAGE
        # and APPDIR anew, and the update and the restart take this image, not the other one.
        foreign = ForeignAppImage(app.root)
        proc = app.start(env=foreign.env)
        # A raw file takes the old file's permission bits.
        self.assert_updated(endpoint, app, proc, 0o750)
        foreign.assert_untouched(self)

    def test_an_archive_holding_the_appimage_in_a_subdirectory_replaces_it(self):
        archive = self.work / "release.tar.gz"
        with tarfile.open(archive, "w:gz") as tar:
            entry = tar.gettarinfo(self.images["new"], arcname=f"{NAME}-{self.new}/{NAME}.AppImage")
            entry.mode = 0o755
            with open(self.images["new"], "rb") as data:
                tar.addfile(entry, data)
        endpoint, app = self.start_update("release.tar.gz", archive, self.new)
        proc = app.start()
        # An unpacked entry has the mode the archive gives it.
        self.assert_updated(endpoint, app, proc, 0o755)

    def test_a_failed_installation_leaves_the_old_image_and_a_rollback_is_refused(self):
        cases = (
            # The directory of the image cannot take the new file.
            ("read-only directory", self.images["new"], self.new, None),
            # The older image, validly signed, offered as the newer release.
            ("rollback", self.images["old"], self.new,
             f"the program file is version {self.old}, not the offered release {self.new}; "
             "it was not installed"),
        )
        for case, package, version, refusal in cases:
            with self.subTest(case=case):
                endpoint, app = self.start_update("release.AppImage", package, version)
                before = app.executable.read_bytes()
                if case == "read-only directory":
                    app.command_prefix = read_only_prefix(app.bin_dir)
                proc = app.start()
                line = app.wait_updater_line(timeout=180)
                self.assertEqual(len(line), 1, line)
                self.assertTrue(line[0].startswith(PREFIX_INSTALL), line)
                if refusal:
                    self.assertEqual(line[0], PREFIX_INSTALL + refusal)
                self.assertEqual(app.executable.read_bytes(), before)
                time.sleep(2)
                self.assertIsNone(proc.poll(), "the old version keeps running")
                self.assertEqual(len(app.server_records()), 1)
                self.assertEqual([r["raw_query"] for r in endpoint.update_requests()],
                                 [f"target=linux&arch=x86_64&current_version={self.old}"])
                self.doCleanups()


if __name__ == "__main__":
    skips.main()
