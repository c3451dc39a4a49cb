"""Shared helpers for the end-to-end tests: start the real application from a private copy with a
chosen bridge-server beside it, watch its windows with the X tools, and wait for conditions."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
APP_BINARY = BUILD_DIR / "src" / "rururav-bridge"
FAKE_SERVER = SOURCE_DIR / "tests" / "support" / "fake_bridge_server.py"
DEMO_SERVER = BUILD_DIR / "demo" / "bridge-server" / "bridge-server"
WINDOW_TITLE = "Rururav Bridge"



def json_lines(path):
    """The JSON objects of a file another process appends one line at a time: whole lines only
    (what follows the last line break is a line still being written). [] when there is no file."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        return []
    return [json.loads(line.decode("utf-8")) for line in data.split(b"\n")[:-1] if line.strip()]

# The AppRuns started and not yet closed: a time-out says what their processes were doing.
_open_runs = []


def wait_for(predicate, timeout=30.0, interval=0.1, what="condition", report=True):
    """Polls predicate until it returns a truthy value; raises AssertionError on time-out, saying
    (with report) what the processes of the open runs were doing."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    message = f"timed out after {timeout}s waiting for {what} (last: {last!r})"
    reports = [run.process_report() for run in _open_runs] if report else []
    if any(reports):
        message += "\nthe processes holding the open runs' output:\n" + "\n".join(reports)
    raise AssertionError(message)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def signal_process(pid, sig=signal.SIGKILL):
    """Sends sig to pid; a process that has already ended is left alone."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def parent_pid(pid):
    """The parent process of `pid` (from its /proc stat)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def application_of_server(pid):
    """The application that launched the bridge-server `pid`: the server runs under a keeper,
    a process of the application's own, so the application is the server's grandparent."""
    return parent_pid(parent_pid(pid))


# A GLib or GTK critical warning in the application's output fails the test that ran it. The one
# expected is the tray library's own start-up race (its host appeared before its bus connection),
# from which the application recovers by making its tray item again.
KNOWN_CRITICALS = ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed",)


def unexpected_criticals(text):
    return [line for line in text.splitlines()
            if "-CRITICAL **" in line and not any(known in line for known in KNOWN_CRITICALS)]


def rest_of(stream):
    """What is left to read of a process's output stream, without waiting (its children may
    still hold it open)."""
    if not stream or stream.closed:
        return ""
    try:
        os.set_blocking(stream.fileno(), False)
        data = stream.read() or b""
    except (OSError, ValueError):
        data = b""
    return data.decode("utf-8", "replace")


class AppRun:
    """A private installation of the application in a temporary directory: the executable (a copy
    of app_binary, by default the product build; one file that is the whole program), a
    bridge-server beside it, and a home with its own XDG directories."""

    def __init__(self, server=None, env=None, keep=False, app_binary=None):
        self.root = Path(tempfile.mkdtemp(prefix="rururav-e2e-"))
        self.bin_dir = self.root / "bin"
        self.bin_dir.mkdir()
        self.home = self.root / "home"
        self.home.mkdir()
        self.data_home = self.home / ".local" / "share"
        self.executable = self.bin_dir / "rururav-bridge"
        binary = Path(app_binary or APP_BINARY)
        shutil.copy2(binary, self.executable)
        if server is None:
            server = FAKE_SERVER
        if server:
            shutil.copy2(server, self.bin_dir / "bridge-server")
            os.chmod(self.bin_dir / "bridge-server", 0o755)
        self.record = self.root / "server-record.jsonl"
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "FAKE_RECORD": str(self.record),
            "NO_AT_BRIDGE": "1",
        })
        self.env.update(env or {})
        self.procs = []
        self.pipes = set()  # the inodes of the programs' output pipes
        self.keep = keep
        # Put before the executable when it is started, e.g. a command that enters a namespace and
        # then runs what follows it (the process id stays the application's).
        self.command_prefix = []

    @property
    def data_dir(self):
        return Path(self.env["XDG_DATA_HOME"]) / "com.rururav.bridge"

    @property
    def log_path(self):
        return self.data_dir / "bridge.log"

    def start(self, *args, env=None):
        full_env = dict(self.env)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)  # None takes the variable out
            else:
                full_env[name] = value
        proc = subprocess.Popen([*self.command_prefix, str(self.executable), *args], env=full_env,
                                cwd=self.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        self.pipes.update(os.fstat(stream.fileno()).st_ino for stream in (proc.stdout, proc.stderr))
        if self not in _open_runs:
            _open_runs.append(self)
        return proc

    def pipe_holders(self):
        """The processes, other than this one, that hold an output pipe of this run's programs:
        the programs, whatever they started (a restarted instance, web processes, the keeper and
        the server) and whatever outlived them."""
        links = {f"pipe:[{inode}]" for inode in self.pipes}
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                if any(os.readlink(fd) in links for fd in (entry / "fd").iterdir()):
                    found.append(int(entry.name))
            except OSError:
                pass
        return found

    def process_report(self):
        """For a failure message: the status of each of this run's programs that has ended, and one
        line per process holding this run's output (pid, parent, state, where it waits in the
        kernel, command line), with our program's threads."""
        lines = [f"program {proc.pid} ended with status {proc.returncode}"
                 for proc in self.procs if proc.poll() is not None]
        for pid in self.pipe_holders():
            try:
                proc = Path(f"/proc/{pid}")
                fields = (proc / "stat").read_text().rsplit(")", 1)[1].split()
                wchan = (proc / "wchan").read_text()
                command = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(
                    errors="replace").strip()
                lines.append(f"{pid} parent {fields[1]} state {fields[0]} waits in {wchan or '-'}: "
                             f"{command}")
                if os.path.basename(os.readlink(proc / "exe")) == "rururav-bridge":
                    lines.append(thread_report(pid))
            except OSError:
                pass
        return "\n".join(lines)

    def end_pipe_holders(self, grace=30.0, timeout=15.0):
        """Waits until no process holds this run's output pipes any more, so that nothing of a run
        (an instance that would take the next run's launch over the bus, a server on the port) is
        left for the next one. What a killed program started (its web processes) ends by itself
        shortly after it; whatever still holds a pipe after `grace` seconds is named on standard
        error and killed."""
        try:
            # Its own report follows (it names what it kills): none from the time-out.
            wait_for(lambda: not self.pipe_holders(), timeout=grace, interval=0.05,
                     what="the run's processes to end", report=False)
            return
        except AssertionError:
            pass
        for pid in self.pipe_holders():
            try:
                command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                print(f"note: killing {pid} ({command.decode(errors='replace').strip()}), still "
                      f"holding the run's output {grace:.0f} s after its end", file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
        wait_for(lambda: not self.pipe_holders(), timeout=timeout, interval=0.05,
                 what="the processes holding the run's output pipes to end after SIGKILL")

    def server_records(self):
        return json_lines(self.record)

    def server_pids(self):
        return [r["pid"] for r in self.server_records()]

    def stderr_after_end(self, proc):
        """What an ended proc wrote on standard error and nobody read yet, read without waiting
        (processes it started may still hold the pipe open); its streams are closed."""
        text = rest_of(proc.stderr)
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()
        return text

    def close(self):
        found = []
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            found += unexpected_criticals(self.stderr_after_end(proc))
        for pid in self.server_pids():
            if pid_alive(pid):
                signal_process(pid)
        try:
            self.end_pipe_holders()
        finally:
            if self in _open_runs:
                _open_runs.remove(self)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        if found:
            raise AssertionError("the application reported critical warnings:\n" + "\n".join(found))


def thread_report(pid):
    """One line per thread of a running process: its name, state and where it waits in the
    kernel."""
    lines = []
    for task in sorted(Path(f"/proc/{pid}/task").iterdir(), key=lambda p: int(p.name)):
        try:
            name = (task / "comm").read_text().strip()
            state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
            wchan = (task / "wchan").read_text() or "-"
            lines.append(f"  thread {task.name} {name!r} state {state} waits in {wchan}")
        except OSError:
            pass
    return "\n".join(lines)


def processes_mapping(path_end):
    """{pid: mapped path} of the processes that have a file mapped whose path ends with path_end."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            for line in (entry / "maps").read_text().splitlines():
                mapped = line.split(maxsplit=5)[-1]
                if mapped.endswith(str(path_end)):
                    found[int(entry.name)] = mapped
                    break
        except OSError:
            pass
    return found


def program_version(executable):
    """The version a program file declares in its version record (the section .rururav_version:
    "rururav-version:", the version, a NUL), read with the real objcopy."""
    with tempfile.TemporaryDirectory() as work:
        record = Path(work) / "record"
        subprocess.run(["objcopy", "--dump-section", f".rururav_version={record}", str(executable),
                        str(Path(work) / "scratch")], check=True, capture_output=True, timeout=60)
        data = record.read_bytes()
    prefix = b"rururav-version:"
    assert data.startswith(prefix), data
    return data[len(prefix):].split(b"\0", 1)[0].decode()


def status_kib(pid, field):
    """A memory figure of a process from /proc/<pid>/status, in KiB (VmRSS, VmHWM, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


def x(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30)


def find_windows(title=WINDOW_TITLE, pid=None):
    args = ["xdotool", "search"]
    if pid is not None:
        args += ["--all", "--pid", str(pid)]
    args += ["--name", f"^{title}$"]
    out = x(*args).stdout.split()
    return [int(w) for w in out]


def window_info(wid):
    """Map state and size as xwininfo reports them."""
    out = x("xwininfo", "-id", str(wid)).stdout
    info = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Map State:"):
            info["map_state"] = line.split(":", 1)[1].strip()
        elif line.startswith("Width:"):
            info["width"] = int(line.split(":", 1)[1])
        elif line.startswith("Height:"):
            info["height"] = int(line.split(":", 1)[1])
    return info


def is_viewable(wid):
    return window_info(wid).get("map_state") == "IsViewable"


def focused_window():
    out = x("xdotool", "getwindowfocus").stdout.strip()
    return int(out) if out.isdigit() else None


def send_close_request(wid):
    """A real close request: the WM_DELETE_WINDOW client message a window manager sends."""
    from Xlib import X, display, protocol
    d = display.Display()
    try:
        window = d.create_resource_object("window", wid)
        wm_protocols = d.intern_atom("WM_PROTOCOLS")
        wm_delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=wm_protocols,
                                             data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        d.flush()
    finally:
        d.close()


def close_window(wid, done, timeout=30.0, what="the close request to take effect"):
    """Sends close requests until done() holds. A request that arrives while the toolkit is still
    settling a freshly mapped window can go unanswered on a loaded machine, so one is not enough."""
    deadline = time.monotonic() + timeout
    attempt = 0
    while True:
        attempt += 1
        send_close_request(wid)
        try:
            result = wait_for(done, timeout=min(3.0, max(0.1, deadline - time.monotonic())),
                              what=what, report=False)
        except AssertionError:
            if time.monotonic() >= deadline:
                raise
            continue
        if attempt > 1:
            print(f"note: window {wid:#x} closed on close request {attempt}", file=sys.stderr)
        return result


def screenshot(path):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(path)], check=False, timeout=60,
                   capture_output=True)
    return path


def artifacts_dir():
    # A test run as another user (run_wayland) is given a folder of its own, copied back after.
    path = Path(os.environ.get("RURURAV_ARTIFACTS_DIR") or BUILD_DIR / "test-artifacts")
    path.mkdir(parents=True, exist_ok=True)
    return path
