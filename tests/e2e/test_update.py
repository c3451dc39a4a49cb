"""The update task of the real application, end to end: the update-test build of the program (its
endpoint is https://localhost:39443/functions/v1/bridge-update and it trusts the release key made
when the build was configured) runs against an HTTPS endpoint on loopback signed by a test CA.

The unpackaged executable has no package kind, so an update replaces the executable file itself,
the one file that is the whole program: a real download, verification, installation and restart
without any privileged tool, from this build to the same program built as the next patch version
(rururav-bridge-update-test-next)."""

import base64
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import update_endpoint_server  # noqa: E402
import skips  # noqa: E402

UPDATE_APP = harness.BUILD_DIR / "src" / "rururav-bridge-update-test"
# The same program built as the next patch version: the release the full update installs.
NEXT_APP = harness.BUILD_DIR / "src" / "rururav-bridge-update-test-next"
KEY_DIR = harness.BUILD_DIR / "test-keys"
ENDPOINT_PORT = 39443
ENDPOINT_PATH = "/functions/v1/bridge-update"
PREFIX_CHECK = "[updater] Failed to check for updates: "
PREFIX_INSTALL = "[updater] Failed to install update: "


def built_version():
    """The version the build was configured with."""
    text = (harness.BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(r"^RURURAV_VERSION:STRING=(.+)$", text, re.M).group(1).strip()


VERSION = built_version()
NEWER = f"{int(VERSION.split('.')[0]) + 1}.0.0"
OLDER = "0.9.0"


# A dashboard that asks the program it runs in for its version and reports it.
VERSION_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Version</title></head>
<body><script>
window.__rururavIpc.invoke('plugin:app|version', {}).then(function (version) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ version: version }) });
});
</script></body></html>
"""


def reported_versions(reports):
    """The versions the dashboard reported, in order."""
    return [r["version"] for r in harness.json_lines(reports)]


def minisign_key_id(pub_path):
    """The key id from the public key file's untrusted comment, as 16 upper-case hex digits (the
    comment leaves out leading zeros)."""
    first = Path(pub_path).read_text().splitlines()[0]
    return first.rsplit(" ", 1)[1].upper().zfill(16)


def sign(package, secret_key, workdir):
    """The base64 text of the .minisig file of package, as a release manifest carries it."""
    sig = Path(workdir) / (Path(package).name + ".minisig")
    subprocess.run(["minisign", "-S", "-s", str(secret_key), "-m", str(package), "-x", str(sig)],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return base64.b64encode(sig.read_bytes()).decode()


# What a hostile stream sends at most before it gives up by itself (so a test of a build without
# the size limits ends too).
STREAM_CAP = 700 * 1024 * 1024
MIB = 1024 * 1024


class Endpoint:
    """The update service on https://127.0.0.1:39443: the update route answers from a script of
    replies, one per request (the last one repeats); /download/<name> serves the registered
    packages and answers 404 for any other name; /redirect?to=<url> answers 302 to <url>. Every
    request is recorded.

    A reply or a registered stream may be hostile: "endless" sends 200 and body bytes without a
    length until the client hangs up, "huge-length" announces a Content-Length of 10^15 and does
    the same. How many body bytes each such answer got out is kept in `streamed`."""

    def __init__(self, cert, key):
        self.requests = []
        self.replies = [(204, None)]
        self.files = {}
        self.streams = {}
        self.streamed = []
        self.lock = threading.Lock()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                with endpoint.lock:
                    endpoint.requests.append({
                        "path": url.path, "query": urllib.parse.parse_qs(url.query),
                        "raw_query": url.query,
                        "headers": {k.lower(): v for k, v in self.headers.items()}})
                    count = sum(1 for r in endpoint.requests if r["path"] == ENDPOINT_PATH)
                    reply = endpoint.replies[min(count, len(endpoint.replies)) - 1]
                    files = dict(endpoint.files)
                    streams = dict(endpoint.streams)
                if url.path == ENDPOINT_PATH:
                    status, manifest = reply
                    if status in ("endless", "huge-length"):
                        return self.stream(status)
                    body = json.dumps(manifest).encode() if manifest is not None else b""
                    return self.answer(status, body, "application/json")
                if url.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", urllib.parse.parse_qs(url.query)["to"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                name = url.path[len("/download/"):] if url.path.startswith("/download/") else None
                if name in streams:
                    return self.stream(streams[name])
                if name in files:
                    return self.answer(200, files[name], "application/octet-stream")
                return self.answer(404, b"not found\n", "text/plain")

            def stream(self, kind):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if kind == "huge-length":
                    self.send_header("Content-Length", str(10 ** 15))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                block = b"{" * MIB
                sent = 0
                try:
                    while sent < STREAM_CAP:
                        self.wfile.write(block)
                        sent += len(block)
                except OSError:
                    pass
                with endpoint.lock:
                    endpoint.streamed.append(sent)

            def answer(self, status, body, content_type):
                self.send_response(status)
                if status != 204:
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status != 204:
                    self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = Server(("127.0.0.1", ENDPOINT_PORT), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def script(self, *replies):
        with self.lock:
            self.replies = list(replies)

    def add_file(self, name, data):
        with self.lock:
            self.files[name] = data

    def add_stream(self, name, kind):
        with self.lock:
            self.streams[name] = kind

    def url(self, name):
        return f"https://localhost:{ENDPOINT_PORT}/download/{name}"

    def update_requests(self):
        with self.lock:
            return [r for r in self.requests if r["path"] == ENDPOINT_PATH]

    def download_requests(self):
        with self.lock:
            return [r for r in self.requests if r["path"].startswith("/download/")]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UpdateRun(harness.AppRun):
    """An AppRun of the update-test build whose standard streams are read as they come, so the
    updater's lines can be awaited and the pipes never fill."""

    def __init__(self, ca_file, app_binary=UPDATE_APP, **kwargs):
        super().__init__(app_binary=app_binary, **kwargs)
        self.tmp = self.root / "tmp"
        self.tmp.mkdir()
        self.env.update({"SSL_CERT_FILE": str(ca_file), "TMPDIR": str(self.tmp)})
        self.stderr_lines = []
        self.stderr_lines_checked = 0
        self.lines_lock = threading.Lock()
        self.proc = None

    def start(self, *args, env=None):
        self.proc = super().start(*args, env=env)
        for stream, sink in ((self.proc.stderr, self.stderr_lines), (self.proc.stdout, None)):
            threading.Thread(target=self._drain, args=(stream, sink), daemon=True).start()
        return self.proc

    def _drain(self, stream, sink):
        for raw in iter(stream.readline, b""):
            if sink is not None:
                with self.lines_lock:
                    sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
        stream.close()

    def stderr_after_end(self, proc):
        # The drain threads own the streams. Reading or closing them here as well would wait for
        # a thread's blocked read, that is, until every process that inherited the pipe (a server
        # or web process that outlives the program) lets go of it. The lines they read are checked.
        with self.lines_lock:
            unchecked = self.stderr_lines[self.stderr_lines_checked:]
            self.stderr_lines_checked = len(self.stderr_lines)
        return "\n".join(unchecked)

    def close(self):
        # An instance the program restarted into was started by the program, not by this run: it
        # is ended here too (it also holds this run's output pipes open).
        started = {p.pid for p in (self.procs or [])}
        program = os.path.realpath(self.executable)
        for record in self.server_records():
            try:
                parent = harness.application_of_server(record["pid"])
                running = os.readlink(f"/proc/{parent}/exe").removesuffix(" (deleted)")
            except (OSError, ValueError, IndexError):
                continue
            if parent not in started and parent != os.getpid() and running == program:
                harness.signal_process(parent)
        super().close()

    def wait_for(self, predicate, what, timeout=90, endpoint=None):
        """harness.wait_for, whose time-out also says where the run stood: besides what the
        processes holding its output were doing, its last lines on standard error, its servers,
        the end of the server's log, the endpoint's requests and the page's versions."""
        try:
            return harness.wait_for(predicate, timeout=timeout, what=what)
        except AssertionError as failure:
            with self.lines_lock:
                said = "\n".join(self.stderr_lines[-40:])
            try:
                log = self.log_path.read_text(errors="replace")[-3000:]
            except OSError as error:
                log = str(error)
            requests = [r["path"] for r in endpoint.requests] if endpoint else "-"
            reports = self.env.get("FAKE_REPORT_FILE")
            versions = reported_versions(reports) if reports else "-"
            raise AssertionError(
                f"{failure}\nthe run's last lines on standard error:\n{said}\n"
                f"its bridge-servers: {self.server_records()}\n"
                f"the end of the server's log:\n{log}\nthe endpoint's requests: {requests}\n"
                f"the versions its pages reported: {versions}") from None

    def updater_lines(self):
        with self.lines_lock:
            return [line for line in self.stderr_lines if line.startswith("[updater]")]

    def wait_updater_line(self, timeout=90):
        return self.wait_for(self.updater_lines, timeout=timeout, what="an [updater] line")


class UpdateCase(unittest.TestCase):
    """The set-up every update test shares: the update-test program and the test release key
    (else the class is skipped), a work directory with the endpoint's certificates, and the
    endpoint itself."""
    WORK_PREFIX = "rururav-update-e2e-"

    @classmethod
    def setUpClass(cls):
        if not UPDATE_APP.exists():
            raise unittest.SkipTest(f"{UPDATE_APP} is not built")
        if not (KEY_DIR / "update.key").exists() or shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign or the test release key is missing")
        cls.work = Path(tempfile.mkdtemp(prefix=cls.WORK_PREFIX))
        update_endpoint_server.make_certs(str(cls.work))
        cls.ca_file = cls.work / "ca.pem"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def start_endpoint(self):
        endpoint = Endpoint(str(self.work / "server.pem"), str(self.work / "server.key"))
        self.addCleanup(endpoint.close)
        return endpoint


class UpdateTest(UpdateCase):
    def new_run(self, **kwargs):
        run = UpdateRun(self.ca_file, **kwargs)
        self.addCleanup(run.close)
        return run

    def wait_running(self, run):
        """Until the first bridge-server has started; the update request follows about 5 s after
        its first successful probe."""
        harness.wait_for(run.server_records, timeout=60, what="bridge-server start")

    def manifest(self, version, package_name, signature="c2lnbmF0dXJl"):
        return {"version": version, "notes": "test release",
                "url": f"https://localhost:{ENDPOINT_PORT}/download/{package_name}",
                "signature": signature}

    # 1. Nothing listens on the endpoint's port.
    def test_unreachable_endpoint_reports_one_check_failure_and_the_app_runs_on(self):
        run = self.new_run()
        proc = run.start()
        self.wait_running(run)
        line = run.wait_updater_line()[0]
        self.assertTrue(line.startswith(PREFIX_CHECK), line)
        reason = line[len(PREFIX_CHECK):]
        self.assertRegex(reason, r"(?i)connect", "the HTTP client's text")
        # The task has ended; the application itself carries on.
        time.sleep(2)
        self.assertEqual(len(run.updater_lines()), 1, run.updater_lines())
        self.assertIsNone(proc.poll(), "the application must keep running")
        self.assertTrue(harness.pid_alive(run.server_pids()[0]))

    # 2. No update: 204, the same version, an older version.
    def test_no_update_writes_nothing_and_the_request_carries_the_platform_and_version(self):
        endpoint = self.start_endpoint()
        cases = [
            ("204", (204, None)),
            ("same version, static form", (200, {
                "version": VERSION,
                "platforms": {"linux-x86_64": {"url": endpoint.url("same"), "signature": "eA=="}}})),
            ("older version, dynamic form", (200, self.manifest("v" + OLDER, "older"))),
        ]
        for name, reply in cases:
            with self.subTest(name):
                endpoint.script(reply)
                before = len(endpoint.update_requests())
                run = self.new_run()
                proc = run.start()
                request = harness.wait_for(
                    lambda: endpoint.update_requests()[before:], timeout=90,
                    what="the update request")[0]
                self.assertEqual(request["raw_query"],
                                 f"target=linux&arch=x86_64&current_version={VERSION}")
                self.assertEqual(request["headers"].get("accept"), "application/json")
                self.assertRegex(request["headers"].get("user-agent", ""),
                                 r"^[A-Za-z0-9._-]+/" + re.escape(VERSION) + "$")
                # Give a wrongly continuing task time to act before looking for its traces.
                time.sleep(3)
                self.assertEqual(run.updater_lines(), [])
                self.assertEqual(endpoint.download_requests(), [])
                self.assertEqual(len(endpoint.update_requests()), before + 1)
                self.assertIsNone(proc.poll())
                run.close()

    # 3. and 4. A newer release whose package cannot be installed.
    def test_failed_download_or_foreign_signature_leaves_the_running_version_in_place(self):
        endpoint = self.start_endpoint()

        # The download answers 404.
        endpoint.script((200, self.manifest(NEWER, "missing")))
        run = self.new_run()
        proc = run.start()
        line = run.wait_updater_line()
        self.assertEqual(line, [PREFIX_INSTALL + "`Download request failed with status: 404 Not Found`"])
        download = endpoint.download_requests()[0]
        self.assertEqual(download["path"], "/download/missing")
        self.assertEqual(download["headers"].get("accept"), "application/octet-stream")
        self.assertEqual(download["headers"].get("user-agent"),
                         endpoint.update_requests()[0]["headers"].get("user-agent"))
        self.assertIsNone(proc.poll())
        run.close()

        # The package is signed by a key made now, not by the release key the build trusts.
        other = self.work / "other"
        other.mkdir(exist_ok=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(other / "other.pub"),
                        "-s", str(other / "other.key")],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        package = other / "package"
        shutil.copy2(UPDATE_APP, package)
        endpoint.add_file("foreign", package.read_bytes())
        endpoint.script((200, self.manifest(NEWER, "foreign",
                                            sign(package, other / "other.key", other))))
        run = self.new_run()
        before = run.executable.stat()
        original = run.executable.read_bytes()
        proc = run.start()
        # The application's own temporary files exist before the update task starts.
        self.wait_running(run)
        tmp_before = sorted(p.name for p in run.tmp.iterdir())
        line = run.wait_updater_line()
        self.assertEqual(line, [
            PREFIX_INSTALL + "the package was signed with key "
            + minisign_key_id(other / "other.pub") + ", not with the configured public key "
            + minisign_key_id(KEY_DIR / "update.pub")])
        self.assertIn("/download/foreign", [r["path"] for r in endpoint.download_requests()])
        after = run.executable.stat()
        self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
        self.assertEqual(run.executable.read_bytes(), original)
        self.assertEqual(sorted(p.name for p in run.bin_dir.iterdir()),
                         ["bridge-server", "rururav-bridge"])
        self.assertEqual(sorted(p.name for p in run.tmp.iterdir()), tmp_before)
        self.assertIsNone(proc.poll())

    # 5. A full update: download, verify, replace the executable, restart into the new version.
    # The program inherits APPIMAGE and APPDIR of another program that runs as an AppImage (a
    # terminal, say): its own file is replaced and started again, never that other program's.
    def test_signed_update_replaces_the_executable_and_restarts_into_the_new_version(self):
        next_version = harness.program_version(NEXT_APP)
        self.assertNotEqual(next_version, VERSION)
        endpoint = self.start_endpoint()
        package = self.work / "release"
        shutil.copy2(NEXT_APP, package)
        endpoint.add_file("release", package.read_bytes())
        endpoint.script((200, self.manifest(next_version, "release",
                                            sign(package, KEY_DIR / "update.key", self.work))),
                        (204, None))
        run = self.new_run()
        (run.root / "index.html").write_text(VERSION_PAGE)
        reports = run.root / "reports.jsonl"
        run.env.update({"FAKE_INDEX_FILE": str(run.root / "index.html"),
                        "FAKE_REPORT_FILE": str(reports)})
        foreign = ForeignAppImage(run.root)
        self.addCleanup(foreign.end_processes)
        run.env.update(foreign.env)
        original = run.executable.stat()
        proc = run.start("--first", "two words")
        old_pid = proc.pid
        new_pid = None

        def kill_new_instance():
            if new_pid and harness.pid_alive(new_pid):
                os.kill(new_pid, 9)
        self.addCleanup(kill_new_instance)

        self.assertEqual(proc.wait(timeout=120), 0, run.updater_lines())
        records = run.wait_for(lambda: len(run.server_records()) >= 2 and run.server_records(),
                               timeout=90, what="the second bridge-server", endpoint=endpoint)
        first, second = records[0], records[1]
        new_pid = harness.application_of_server(second["pid"])
        self.assertNotIn(new_pid, (old_pid, 1))
        self.assertFalse(harness.pid_alive(first["pid"]), "the old bridge-server must be killed")
        with open(f"/proc/{new_pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv, [str(run.executable).encode(), b"--first", b"two words"])

        # The new instance is the new version: its own check says so (204 this time), and so
        # does its page.
        run.wait_for(lambda: len(endpoint.update_requests()) >= 2, timeout=90,
                     what="the restarted instance's update request", endpoint=endpoint)
        self.assertEqual([r["raw_query"] for r in endpoint.update_requests()],
                         [f"target=linux&arch=x86_64&current_version={v}"
                          for v in (VERSION, next_version)])
        self.assertEqual([r["path"] for r in endpoint.download_requests()], ["/download/release"])
        harness.wait_for(lambda: next_version in reported_versions(reports), timeout=90,
                         what="plugin:app|version answering the new version")
        self.assertEqual(set(reported_versions(reports)), {VERSION, next_version})

        foreign.assert_untouched(self)
        replaced = run.executable.stat()
        self.assertNotEqual(replaced.st_ino, original.st_ino)
        self.assertEqual(replaced.st_mode, original.st_mode)
        self.assertEqual(run.executable.read_bytes(), package.read_bytes())
        self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), str(run.executable))
        self.assertEqual(sorted(p.name for p in run.bin_dir.iterdir()),
                         ["bridge-server", "rururav-bridge"])
        # The second server could bind the bridge port, so the first was gone before it started.
        log = run.log_path.read_text(errors="replace")
        self.assertNotIn("cannot listen", log)
        self.assertTrue(harness.pid_alive(second["pid"]), (log, records, run.stderr_lines))
        time.sleep(2)
        self.assertEqual(run.updater_lines(), [])
        self.assertTrue(harness.pid_alive(new_pid))

    # 5b. A rollback: this build's own file, validly signed, offered as the next release.
    def test_an_older_program_offered_as_the_new_release_is_refused(self):
        next_version = harness.program_version(NEXT_APP)
        endpoint = self.start_endpoint()
        package = self.work / "rollback"
        shutil.copy2(UPDATE_APP, package)
        endpoint.add_file("rollback", package.read_bytes())
        endpoint.script((200, self.manifest(next_version, "rollback",
                                            sign(package, KEY_DIR / "update.key", self.work))))
        run = self.new_run()
        before = run.executable.stat()
        proc = run.start()
        self.wait_running(run)
        tmp_before = sorted(p.name for p in run.tmp.iterdir())
        line = run.wait_updater_line()
        self.assertEqual(line, [PREFIX_INSTALL + f"the program file is version {VERSION}, not the "
                                f"offered release {next_version}; it was not installed"])
        self.assertEqual([r["path"] for r in endpoint.download_requests()], ["/download/rollback"])
        after = run.executable.stat()
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(sorted(p.name for p in run.bin_dir.iterdir()),
                         ["bridge-server", "rururav-bridge"])
        self.assertEqual(sorted(p.name for p in run.tmp.iterdir()), tmp_before)
        time.sleep(2)
        self.assertIsNone(proc.poll(), "the old version keeps running")
        self.assertEqual(len(run.server_records()), 1)

    # 6. Quit from the tray while the task waits: the check is never sent.
    def test_quit_during_the_wait_sends_no_request(self):
        import tray_host
        endpoint = self.start_endpoint()
        host = tray_host.TrayHost()
        self.addCleanup(host.close)
        run = self.new_run()
        proc = run.start()

        item = host.wait_item()

        def running():
            try:
                return "Running" in [e["label"] for e in host.menu(item)]
            except Exception:  # the menu may not be exported yet
                return False
        harness.wait_for(running, timeout=60, what="the status item reading Running")
        host.click(item, "Quit", ends_process=True)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(endpoint.update_requests(), [])
        self.assertEqual(run.updater_lines(), [])


    # Hostile answers: no size limit would let the process grow without end.
    def test_oversized_answers_are_refused_at_once_and_memory_stays_bounded(self):
        limit = package_limit()
        check_text = (PREFIX_CHECK + "the update endpoint's answer is larger than 1 MiB "
                      "(1048576 bytes), the most a release manifest may be")
        install_text = (PREFIX_INSTALL + f"the update package is larger than {limit} bytes, "
                        "the most this application accepts")
        # (name, update route reply, download stream, expected line, most bytes sent, most growth)
        cases = [
            ("endless check answer", ("endless", None), None, check_text, 16 * MIB, 48 * MIB),
            ("check answer of 10^15 bytes", ("huge-length", None), None, check_text, 16 * MIB,
             48 * MIB),
            ("endless package", None, "endless", install_text, limit + 16 * MIB, limit + 48 * MIB),
            ("package of 10^15 bytes", None, "huge-length", install_text, 16 * MIB, 48 * MIB),
        ]
        for name, reply, stream, expected, most_sent, most_growth in cases:
            with self.subTest(name):
                endpoint = self.start_endpoint()
                if stream:
                    endpoint.add_stream("hostile", stream)
                    reply = (200, self.manifest(NEWER, "hostile"))
                endpoint.script(reply)
                run = self.new_run()
                try:
                    proc = run.start()
                    self.wait_running(run)
                    before = harness.status_kib(proc.pid, "VmRSS") * 1024
                    line = run.wait_updater_line(timeout=120)
                    # The transfer was ended from this side, not by the stream's own cap.
                    sent = harness.wait_for(lambda: endpoint.streamed, timeout=60,
                                            what="the stream ended")[0]
                    growth = harness.status_kib(proc.pid, "VmHWM") * 1024 - before
                    print(f"note: {name}: {sent / MIB:.0f} MiB sent, peak growth "
                          f"{growth / MIB:.1f} MiB over {before / MIB:.1f} MiB", file=sys.stderr)
                    self.assertEqual(line, [expected])
                    self.assertLess(sent, most_sent)
                    # The sanitizer build keeps freed blocks in quarantine: a package buffer of
                    # the ceiling's size grown in steps counts several times there.
                    if not os.environ.get("RURURAV_SANITIZED"):
                        self.assertLess(growth, most_growth)
                    self.assertIsNone(proc.poll())
                finally:
                    run.close()
                    endpoint.close()

    # The download and every redirect on its way must be https, like the endpoint.
    def test_plain_http_downloads_are_refused_before_any_request(self):
        endpoint = self.start_endpoint()
        plain = PlainServer()
        self.addCleanup(plain.close)
        plain_url = f"http://127.0.0.1:{plain.port}/download/release"
        cases = [
            ("http in the manifest", plain_url,
             PREFIX_INSTALL + "The update download must use a secure protocol like `https`: "
             + plain_url),
            ("redirect to http", f"https://localhost:{ENDPOINT_PORT}/redirect?to="
             + urllib.parse.quote(plain_url, safe=""),
             PREFIX_INSTALL + f"a redirect to {plain_url} was refused: only https addresses "
             "are followed"),
        ]
        for name, url, expected in cases:
            with self.subTest(name):
                manifest = self.manifest(NEWER, "unused")
                manifest["url"] = url
                endpoint.script((200, manifest))
                run = self.new_run()
                try:
                    run.start()
                    self.assertEqual(run.wait_updater_line(), [expected])
                    self.assertEqual(plain.requests, [])
                finally:
                    run.close()


class ForeignAppImage:
    """APPIMAGE and APPDIR as another program that runs as an AppImage passes them on to what is
    started from it: its image is a script that leaves a mark when it is started."""

    def __init__(self, directory):
        self.image = Path(directory) / "Other_Tool.AppImage"
        self.mark = Path(directory) / "other-tool-started"
        self.content = f"#!/bin/sh\necho started >> '{self.mark}'\n"
        self.image.write_text(self.content)
        self.image.chmod(0o755)
        appdir = Path(directory) / ".mount_Other"
        (appdir / "usr" / "bin").mkdir(parents=True, exist_ok=True)
        self.env = {"APPIMAGE": str(self.image), "APPDIR": str(appdir)}

    def assert_untouched(self, test):
        test.assertEqual(self.image.read_bytes(), self.content.encode(),
                         "the other program's image changed")
        test.assertFalse(self.mark.exists(), "the other program's image was started")

    def end_processes(self):
        """Kills whatever runs from the other program's image (only a faulty update starts it;
        it would hold the run's output pipes open)."""
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and os.readlink(entry / "exe") == str(self.image):
                    os.kill(int(entry.name), 9)
            except OSError:
                pass


class PlainServer:
    """A plain-HTTP server on loopback that records every request and serves nothing."""

    def __init__(self):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def package_limit():
    """The update-test build's package ceiling."""
    text = (harness.BUILD_DIR / "CMakeCache.txt").read_text()
    match = re.search(r"^RURURAV_TEST_UPDATE_PACKAGE_LIMIT:STRING=(\d+)$", text, re.M)
    return int(match.group(1)) if match else 16 * MIB


if __name__ == "__main__":
    skips.main()
