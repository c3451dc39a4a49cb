#!/usr/bin/env python3
"""Benchmarks of the application against the bare minimum, side by side.

Runs inside a display, a session bus and (where allowed) a loopback of its own: scripts/bench starts
it through tests/e2e/run_isolated. Every figure is measured as pairs of runs, ours and the baseline
alternately (A B A B ...), and reported as the median with min and max of each side and of the
per-pair ratio ours / baseline.

  bench.py [--pairs N] [--quick] [--only 1,4,...] [--json FILE] [--hidden-minutes M]
  bench.py --smoke      each program once with a tiny size, asserting that it works; nothing timed

Figures:
  1  launch to dashboard loaded and shown (the later of the demo dashboard's load beacon and the
     window's map), minus the 1 s pause before the first probe, against a bare GTK + WebKitGTK
     program loading the same dashboard
  2  memory after load and 10 s idle: own RSS, and PSS of the process tree without the bridge server;
     2c the same once the window has stayed hidden for 10 minutes (--hidden-minutes), one pair
  3  idle over 30 s with the window shown and hidden: context switches summed over the process's
     threads, and CPU time
  4  output log: a server printing 2,000,000 lines of 80 bytes; lines per second into bridge.log
     against the bare logger, every line present, and the server's longest blocked write
  5  signature verification of a 200 MB package against minisign -V, and against b2sum
  6  download of a 200 MB package over loopback HTTPS, checked as the update does (the digest
     computed behind the transfer): peak memory growth, time against curl, and the time from the
     last byte to the signature's verdict against checking the whole buffer after the download;
     6b shaped: the same time against curl over a link shaped like a user's (100 Mbit/s with a
     20 ms round trip, 1 Gbit/s with 2 ms): the server in a network namespace of its own, joined
     to the downloads' by a veth pair shaped with tc (netem; a token bucket for the rate alone
     where the kernel has no netem, said in the row)
  7  a second launch handing over, exec to exit, against GTK init plus one session-bus call
  8  launch to dashboard loaded of the AppImage (made from this build's program and demo server at
     the release compression level, run from a user's directory with the project's image runtime)
     against the same program from the .deb, installed by dpkg into a throw-away root and started
     through its /usr/bin link: exec to load as the user waits (the probe pause included), and
     minus the 1 s pause. Not in --smoke: making the image (mksquashfs at the release level over
     the bundled web engine) takes over a minute and a half on a 2-core machine
  9  WebGL frame rate: a page drawing about 200,000 triangles, rotating, in a full-window canvas,
     frames per second over 10 s shown, against the bare web view (the engine's default drawing)
  10 the application and the bare web view side by side in one run, both on the application's
     demo dashboard: tree PSS shown after load (2b, one pair) and after --hidden-minutes hidden
     (2c, one pair), then the time from Open Dashboard (a click on the tray menu over D-Bus, as a
     desktop sends it) to the first painted frame of the dashboard, against the bare program's
     show (SIGUSR2) to its first painted frame; then show-to-paint again after shorter hides
"""

import argparse
import hashlib
import http.client
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[1]))
BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", SOURCE_DIR / "build"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import harness  # noqa: E402  (window helpers shared with the end-to-end tests)

APP = BUILD_DIR / "src" / "rururav-bridge"
DEMO_SERVER = BUILD_DIR / "demo" / "bridge-server" / "bridge-server"
BENCH_BIN = BUILD_DIR / "bench"
ENDPOINT_SERVER = SOURCE_DIR / "tests" / "support" / "update_endpoint_server.py"
MAKE_PACKAGES = SOURCE_DIR / "packaging" / "make-packages"
IMAGE_RUNTIME = BUILD_DIR / "packaging" / "appimage" / "appimage-runtime"
PACKAGE_NAME = "rururav-bridge"
PORT = 9876
PROBE_PAUSE = 1.0          # the fixed pause before the first readiness probe
APP_TITLE = "Rururav Bridge"
BARE_TITLE = "Bench WebView"
LINE_BYTES = 80            # what the flooding server writes per line, "\n" included
LOG_LINE_BYTES = 9 + LINE_BYTES  # "HH:MM:SS " + the 79 visible bytes + "\n"
BUS_NAME = "com.rururav.bridge.SingleInstance"
BUS_PATH = "/com/rururav/bridge/SingleInstance"
BUS_INTERFACE = "org.SingleInstance.DBus"


class BenchError(Exception):
    pass


def bench_program(name):
    return str(BENCH_BIN / f"bench_{name}")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------------------------
# Processes

class Group:
    """A process started in a session of its own, so that it and everything it starts (the bridge
    server, the web engine's processes) can be ended together by the group's id."""

    def __init__(self, args, env=None, stdout=subprocess.DEVNULL, stderr=None, stdin=None, cwd=None):
        self.stderr_file = stderr if stderr is not None else tempfile.TemporaryFile()
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(args, env=env, stdout=stdout, stderr=self.stderr_file,
                                     stdin=stdin, cwd=cwd, start_new_session=True)
        self.pid = self.proc.pid

    def stderr_text(self):
        try:
            self.stderr_file.seek(0)
            return self.stderr_file.read().decode(errors="replace")
        except (OSError, AttributeError):
            return ""

    def stop(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Members of the group that outlived the leader (a web process on its way out).
        deadline = time.monotonic() + 5
        while group_members(self.pid) and time.monotonic() < deadline:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                break
            time.sleep(0.05)


def proc_stat(pid):
    """(comm, ppid, pgid) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, int(fields[1]), int(fields[2])


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def group_members(pgid):
    out = []
    for pid in all_pids():
        st = proc_stat(pid)
        if st and st[2] == pgid:
            out.append(pid)
    return out


def descendants(root):
    children = {}
    for pid in all_pids():
        st = proc_stat(pid)
        if st:
            children.setdefault(st[1], []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return 0
    return 0


def tree_pss_kib(root, exclude_comm="bridge-server"):
    total = 0
    for pid in descendants(root):
        st = proc_stat(pid)
        if st and st[0] == exclude_comm:
            continue
        total += pss_kib(pid)
    return total


def thread_counters(pid):
    """{thread id: (context switches, CPU ns)} of the process's live threads."""
    counters = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
        except OSError:
            continue  # the thread ended meanwhile
        counters[tid] = (switches, cpu_ns)
    return counters


def idle_cost(pid, seconds):
    """Context switches and CPU ms over the window, summed over the threads: each thread's growth,
    counted from zero for a thread started meanwhile. A thread that ended inside the window is
    missed (its counters are gone with it)."""
    before = thread_counters(pid)
    time.sleep(seconds)
    after = thread_counters(pid)
    switches = cpu_ns = 0
    for tid, (s1, c1) in after.items():
        s0, c0 = before.get(tid, (0, 0))
        switches += s1 - s0
        cpu_ns += c1 - c0
    return switches, cpu_ns / 1e6


# ----------------------------------------------------------------------------------------------
# The dashboard's load beacon

class Beacon:
    """Reads the demo server's count of dashboard loads over one kept-alive connection."""

    def __init__(self):
        self.conn = None

    def count(self):
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
            self.conn.request("GET", "/api/beacon")
            response = self.conn.getresponse()
            body = response.read()
            if response.status != 200:
                return None
            return json.loads(body)["loaded"]
        except (OSError, http.client.HTTPException, ValueError):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            return None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def wait_server_ready(timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
            conn.request("GET", "/api/auth/status")
            status = conn.getresponse().status
            conn.close()
            if 200 <= status <= 299:
                return
        except OSError:
            pass
        time.sleep(0.01)
    raise BenchError("the demo server did not become ready")


def port_free(timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=1)
            conn.request("GET", "/api/beacon")
            conn.getresponse().read()
            conn.close()
        except OSError:
            return
        time.sleep(0.05)
    raise BenchError(f"port {PORT} is still served by someone")


# ----------------------------------------------------------------------------------------------
# A private installation of the application

class Install:
    """The application and a chosen bridge-server side by side in a temporary directory, with a
    home of its own per run."""

    def __init__(self, work, name, server):
        self.bin_dir = work / name / "bin"
        self.bin_dir.mkdir(parents=True)
        self.exe = self.bin_dir / "rururav-bridge"
        shutil.copy2(APP, self.exe)
        shutil.copy2(server, self.bin_dir / "bridge-server")
        self.base = work / name
        self.runs = 0

    def env(self, extra=None):
        self.runs += 1
        home = self.base / f"home{self.runs}"
        home.mkdir()
        env = base_env()
        env.update({
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "RURURAV_DEMO_READY_DELAY_MS": "0",
        })
        env.update(extra or {})
        return env

    @staticmethod
    def log_path(env):
        return Path(env["XDG_DATA_HOME"]) / "com.rururav.bridge" / "bridge.log"


def base_env():
    env = dict(os.environ)
    env["NO_AT_BRIDGE"] = "1"
    return env


# ----------------------------------------------------------------------------------------------
# Figures 1 to 3: one run of ours or of the bare program

class MapWatcher:
    """Notes when a top-level window with a given title is mapped, from the X server's own
    MapNotify events (no polling programs that would compete for the CPU while we time)."""

    def __init__(self, title):
        from Xlib import X, display
        self.X = X
        self.title = title
        self.display = display.Display()
        self.display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.display.sync()
        self.mapped_at = None
        self.window = None

    def poll(self):
        while self.mapped_at is None and self.display.pending_events():
            event = self.display.next_event()
            if event.type != self.X.MapNotify:
                continue
            try:
                name = event.window.get_full_text_property(self.display.intern_atom("_NET_WM_NAME")) \
                    or event.window.get_wm_name()
            except Exception:  # the window is gone again
                continue
            if name == self.title:
                self.mapped_at = time.monotonic()
                self.window = event.window.id
        return self.mapped_at

    def close(self):
        self.display.close()


def wait_loaded_ours(group, beacon, settle, timeout=60.0):
    """The time from which the dashboard shows, loaded, in the shown window: the later of the
    window's map and the last load of the dashboard, once nothing more has happened for `settle`
    seconds. The application navigates to the dashboard before it shows the window and lets the
    load finish first (for up to a second), so its load beacon often arrives before the map; the
    hidden start page may also reach a quick server and load the dashboard before either (its
    beacon can arrive after the probe pause on a loaded machine), hence the settling time after
    the map. Returns (seconds since exec, number of beacons, window id)."""
    watcher = MapWatcher(APP_TITLE)
    try:
        deadline = group.t0 + timeout
        last_count, last_change = 0, None
        while time.monotonic() < deadline:
            if group.proc.poll() is not None:
                raise BenchError(f"the application ended with {group.proc.returncode}: "
                                 f"{group.stderr_text()}")
            count = beacon.count()
            now = time.monotonic()
            if count is not None and count > last_count:
                last_count, last_change = count, now
            mapped = watcher.poll()
            if mapped is not None and last_change is not None:
                shown = max(mapped, last_change)
                if now - shown >= settle:
                    return shown - group.t0, last_count, watcher.window
            time.sleep(0.005)
        raise BenchError(f"the dashboard did not load in a shown window (beacons: {last_count}, "
                         f"mapped: {watcher.mapped_at is not None})")
    finally:
        watcher.close()


def wait_loaded_bare(group, beacon, before, timeout=60.0):
    deadline = group.t0 + timeout
    while time.monotonic() < deadline:
        if group.proc.poll() is not None:
            raise BenchError(f"the bare program ended with {group.proc.returncode}: {group.stderr_text()}")
        count = beacon.count()
        if count is not None and count > before:
            return time.monotonic() - group.t0
        time.sleep(0.005)
    raise BenchError("the bare program's page did not load")


def window_of(pid, title, timeout=20.0):
    """The shown window of that title and process."""
    def shown():
        return [w for w in harness.find_windows(title, pid=pid) if harness.is_viewable(w)]
    return harness.wait_for(shown, timeout=timeout, what=f"the window '{title}' shown")[0]


def hold_and_measure(group, loaded_at, cfg, wid, hide):
    """Memory after the idle wait, then idle cost shown and hidden; with cfg.hidden_soak, memory
    again once the window has stayed hidden that many seconds (counted from the hide)."""
    wait = loaded_at + cfg.memory_wait - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    result = {"rss_kib": harness.status_kib(group.pid, "VmRSS"),
              "pss_tree_kib": tree_pss_kib(group.pid)}
    soak = getattr(cfg, "hidden_soak", 0)
    if cfg.idle > 0 or soak > 0:
        if not harness.is_viewable(wid):
            raise BenchError(f"the window {wid:#x} is not shown after the load")
    if cfg.idle > 0:
        result["idle_shown"] = idle_cost(group.pid, cfg.idle)
    if cfg.idle > 0 or soak > 0:
        hide(wid)
        hidden_at = time.monotonic()
    if cfg.idle > 0:
        time.sleep(0.5)  # let the unmap settle before counting
        result["idle_hidden"] = idle_cost(group.pid, cfg.idle)
    if soak > 0:
        time.sleep(max(0.0, hidden_at + soak - time.monotonic()))
        if harness.is_viewable(wid):
            raise BenchError(f"the window {wid:#x} was shown again during the hidden wait")
        result["hidden_rss_kib"] = harness.status_kib(group.pid, "VmRSS")
        result["hidden_pss_tree_kib"] = tree_pss_kib(group.pid)
    return result


def run_ours_window(install, cfg):
    port_free()
    env = install.env()
    beacon = Beacon()
    group = Group([str(install.exe)], env=env)
    try:
        launch, beacons, wid = wait_loaded_ours(group, beacon, cfg.settle)
        loaded_at = group.t0 + launch
        beacon.close()
        result = hold_and_measure(
            group, loaded_at, cfg, wid,
            lambda wid: harness.close_window(wid, lambda: not harness.is_viewable(wid)))
        result["launch_s"] = launch - PROBE_PAUSE
        result["beacons"] = beacons
        return result
    finally:
        beacon.close()
        group.stop()


def start_demo_server():
    port_free()
    env = base_env()
    env.update({"PORT": str(PORT), "MODE": "web", "RURURAV_DEMO_READY_DELAY_MS": "0"})
    server = Group([str(DEMO_SERVER)], env=env)
    wait_server_ready()
    return server


def run_bare_window(cfg):
    server = start_demo_server()
    beacon = Beacon()
    try:
        before = beacon.count()
        out = tempfile.TemporaryFile()
        group = Group([bench_program("bare_webview"), f"http://localhost:{PORT}"], env=base_env(),
                      stdout=out)
        try:
            launch = wait_loaded_bare(group, beacon, before)
            beacon.close()
            wid = (window_of(group.pid, BARE_TITLE)
                   if cfg.idle > 0 or getattr(cfg, "hidden_soak", 0) > 0 else None)
            result = hold_and_measure(
                group, group.t0 + launch, cfg, wid,
                lambda wid: (os.kill(group.pid, signal.SIGUSR1),
                             harness.wait_for(lambda: not harness.is_viewable(wid), timeout=10,
                                              what="the bare window to hide")))
            out.seek(0)
            if b"page loaded" not in out.read():
                raise BenchError("the bare program did not report its page as loaded")
            result["launch_s"] = launch
            return result
        finally:
            group.stop()
    finally:
        beacon.close()
        server.stop()


# ----------------------------------------------------------------------------------------------
# Figure 4: the output log

def wait_file_size(path, size, group, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if os.stat(path).st_size >= size:
                return time.monotonic_ns()
        except FileNotFoundError:
            pass
        if group is not None and group.proc.poll() is not None and group.proc.returncode != 0:
            raise BenchError(f"the logging process ended with {group.proc.returncode}")
        time.sleep(0.005)
    raise BenchError(f"{path} did not reach {size} bytes")


def read_report(path, timeout=60.0):
    report = harness.wait_for(lambda: Path(path).exists() and Path(path).read_text().strip(),
                              timeout=timeout, what="the flooding server's report")
    return json.loads(report.splitlines()[-1])


def check_log(path, lines, prefix=""):
    """Every flooded line present, in order, each as "HH:MM:SS " + the line."""
    pattern = re.compile(rb"\d\d:\d\d:\d\d " + re.escape(prefix.encode()) + rb"line (\d{9}) x+\n")
    expected = 1
    with open(path, "rb") as f:
        for raw in f:
            m = pattern.fullmatch(raw)
            if not m:
                continue  # the termination line and anything else the server printed
            if int(m.group(1)) != expected or len(raw) != LOG_LINE_BYTES + len(prefix):
                raise BenchError(f"{path}: line {expected} missing or changed: {raw[:100]!r}")
            expected += 1
    if expected - 1 != lines:
        raise BenchError(f"{path}: {expected - 1} of {lines} lines present")


def run_ours_log(install, cfg, work, delay_ms=0):
    report = work / f"flood-ours-{install.runs}.json"
    env = install.env({"BENCH_FLOOD_LINES": str(cfg.lines), "BENCH_FLOOD_REPORT": str(report),
                       "BENCH_FLOOD_DELAY_MS": str(delay_ms)})
    log_path = Install.log_path(env)
    group = Group([str(install.exe)], env=env)
    try:
        end_ns = wait_file_size(log_path, cfg.lines * LOG_LINE_BYTES, None, cfg.log_timeout)
        rep = read_report(report)
    finally:
        group.stop()
    check_log(log_path, cfg.lines)
    elapsed = (end_ns - rep["start_ns"]) / 1e9
    os.unlink(log_path)
    return {"lines_per_s": cfg.lines / elapsed, "max_stall_ms": rep["max_write_ns"] / 1e6}


def run_bare_log(cfg, work, index):
    report = work / f"flood-bare-{index}.json"
    out_path = work / f"bare-{index}.log"
    env = base_env()
    env.update({"BENCH_FLOOD_LINES": str(cfg.lines), "BENCH_FLOOD_REPORT": str(report)})
    with open(out_path, "ab") as out:
        logger = Group([bench_program("bare_logger")], env=env, stdin=subprocess.PIPE, stdout=out)
    flood = subprocess.Popen([bench_program("line_flood")], env=env, stdout=logger.proc.stdin)
    logger.proc.stdin.close()
    try:
        end_ns = wait_file_size(out_path, cfg.lines * LOG_LINE_BYTES, logger, cfg.log_timeout)
        rep = read_report(report)
        flood.wait(timeout=30)
    finally:
        logger.stop()
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    check_log(out_path, cfg.lines)
    elapsed = (end_ns - rep["start_ns"]) / 1e9
    os.unlink(out_path)
    return {"lines_per_s": cfg.lines / elapsed, "max_stall_ms": rep["max_write_ns"] / 1e6}


# ----------------------------------------------------------------------------------------------
# Figures 5 and 6: the package

def make_package(work, size):
    package = work / "package.bin"
    chunk = 1 << 20
    seed = hashlib.sha256(b"bench").digest()
    with open(package, "wb") as f:
        written = 0
        block = os.urandom(chunk)
        while written < size:
            n = min(chunk, size - written)
            f.write(block[:n])
            # Every MiB differs, so nothing downstream can compress or deduplicate the package.
            seed = hashlib.sha256(seed).digest()
            block = seed + block[32:]
            written += n
    keys = work / "keys"
    keys.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "key.pub"), "-s", str(keys / "key.sec")],
                   check=True, capture_output=True)
    subprocess.run(["minisign", "-S", "-s", str(keys / "key.sec"), "-m", str(package)],
                   check=True, capture_output=True)
    return package, Path(str(package) + ".minisig"), keys / "key.pub"


def timed(args, env=None, expect=None):
    t0 = time.monotonic()
    proc = subprocess.run(args, env=env, capture_output=True)
    elapsed = time.monotonic() - t0
    if proc.returncode != 0 or (expect is not None and expect not in proc.stdout):
        raise BenchError(f"{args[0]} failed ({proc.returncode}): {proc.stdout[:300]!r} {proc.stderr[:300]!r}")
    return elapsed, proc.stdout


def verify_commands(package, signature, pubkey):
    ours = [bench_program("verify"), str(package), str(signature), str(pubkey)]
    peer = ["minisign", "-V", "-q", "-p", str(pubkey), "-m", str(package), "-x", str(signature)]
    floor = ["b2sum", str(package)]
    return ours, peer, floor


class Endpoint:
    """The loopback HTTPS server of the update tests, serving the package; with link, in the
    server's namespace of that shaped link, on its address there."""

    def __init__(self, work, package, link=None):
        self.dir = work / ("endpoint" if link is None else "endpoint-shaped")
        self.dir.mkdir()
        ips = ["--ip", link.SERVER] if link else []
        subprocess.run([sys.executable, str(ENDPOINT_SERVER), "certs", str(self.dir), *ips],
                       check=True)
        os.link(package, self.dir / "package.bin")
        where = ["ip", "netns", "exec", link.netns] if link else []
        host = ["--host", link.SERVER] if link else []
        self.group = Group([*where, sys.executable, str(ENDPOINT_SERVER), "serve",
                            "--cert", str(self.dir / "server.pem"), "--key", str(self.dir / "server.key"),
                            "--root", str(self.dir), *host], stdout=subprocess.PIPE)
        line = self.group.proc.stdout.readline()
        if not line:
            raise BenchError("the HTTPS endpoint did not start: " + self.group.stderr_text())
        self.port = json.loads(line)["https"]
        self.url = f"https://{link.SERVER if link else 'localhost'}:{self.port}/file/package.bin"
        self.ca = self.dir / "ca.pem"

    def stop(self):
        self.group.stop()


# ----------------------------------------------------------------------------------------------
# Statistics and the table

def spread(values):
    return statistics.median(values), min(values), max(values)


def ratios(ours, base):
    return [o / b if b else float("inf") for o, b in zip(ours, base)]


def fmt(value, unit):
    if unit == "s":
        return f"{value:.3f} s"
    if unit == "ms":
        return f"{value:.2f} ms" if value < 10 else f"{value:.1f} ms"
    if unit == "MiB":
        return f"{value / 1024:.1f} MiB"
    if unit == "fps":
        return f"{value:.2f} fps"
    if unit == "lines/s":
        return f"{value / 1e6:.2f} M/s"
    return f"{value:.0f}"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, base, unit, target, met_rule, base_name, note=""):
        """met_rule None: an informational row without a target."""
        """met_rule(median ratio) -> bool. ours and base are per-pair lists of equal length."""
        r = ratios(ours, base)
        rm, rmin, rmax = spread(r)
        om, omin, omax = spread(ours)
        bm, bmin, bmax = spread(base)
        self.rows.append({
            "figure": figure, "unit": unit, "baseline": base_name, "target": target, "note": note,
            "ours": [om, omin, omax], "base": [bm, bmin, bmax], "ratio": [rm, rmin, rmax],
            "met": None if met_rule is None else bool(met_rule(rm)), "pairs": len(r),
        })

    def add_absolute(self, figure, ours, unit, target, met, base_name, base_value=None):
        om, omin, omax = spread(ours)
        row = {"figure": figure, "unit": unit, "baseline": base_name, "target": target, "note": "",
               "ours": [om, omin, omax], "base": None, "ratio": None, "met": bool(met),
               "pairs": len(ours)}
        if base_value is not None:
            row["base"] = [base_value] * 3
            r = [o / base_value for o in ours]
            row["ratio"] = list(spread(r))
        self.rows.append(row)

    def render(self):
        head = ("Figure", "Ours: median [min, max]", "Baseline: median [min, max]",
                "Ratio: median [min, max]", "Target", "Met")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in self.rows:
            unit = row["unit"]
            ours = "{} [{}, {}]".format(*(fmt(v, unit) for v in row["ours"]))
            if row["base"] is None:
                base = row["baseline"]
            elif row["base"][0] == row["base"][1] == row["base"][2]:
                base = f"{row['baseline']}: {fmt(row['base'][0], unit)}"
            else:
                base = "{}: {} [{}, {}]".format(row["baseline"], *(fmt(v, unit) for v in row["base"]))
            ratio = "-" if row["ratio"] is None else "{:.3f} [{:.3f}, {:.3f}]".format(*row["ratio"])
            lines.append("| " + " | ".join((row["figure"], ours, base, ratio, row["target"],
                                             "-" if row["met"] is None else
                                             "yes" if row["met"] else "**no**")) + " |")
        return "\n".join(lines)


# ----------------------------------------------------------------------------------------------
# The figures

def figures_1_to_3(cfg, work, table):
    install = Install(work, "window", DEMO_SERVER)
    ours, bare = [], []
    for i in range(cfg.pairs):
        log(f"figures 1-3: pair {i + 1}/{cfg.pairs}")
        ours.append(run_ours_window(install, cfg))
        bare.append(run_bare_window(cfg))
        log(f"  launch ours {ours[-1]['launch_s']:.3f} s (beacons {ours[-1]['beacons']}), "
            f"bare {bare[-1]['launch_s']:.3f} s")

    def col(runs, key, index=None):
        return [r[key] if index is None else r[key][index] for r in runs]

    table.add("1 launch to dashboard loaded (ours minus the 1 s probe pause)",
              col(ours, "launch_s"), col(bare, "launch_s"), "s", "<= 1.05",
              lambda r: r <= 1.05, "bare WebKitGTK")
    # 2a is reported, no longer a target: what the user's machine carries is the tree's memory.
    table.add("2a memory after load + idle: own RSS", col(ours, "rss_kib"), col(bare, "rss_kib"),
              "MiB", "- (retired)", None, "bare WebKitGTK")
    table.add("2b memory: process tree PSS (without bridge-server)", col(ours, "pss_tree_kib"),
              col(bare, "pss_tree_kib"), "MiB", "<= 1.0", lambda r: r <= 1.0, "bare WebKitGTK")
    if cfg.idle > 0:
        for key, shown in (("idle_shown", "shown"), ("idle_hidden", "hidden")):
            table.add(f"3 idle {cfg.idle:g} s, window {shown}: context switches",
                      col(ours, key, 0), col(bare, key, 0), "n", "<= 1.0", lambda r: r <= 1.0,
                      f"bare WebKitGTK ({shown})")
            # A hidden window should cost clearly less than a bare web view's hidden window.
            limit = 0.7 if key == "idle_hidden" else 1.0
            table.add(f"3 idle {cfg.idle:g} s, window {shown}: CPU time",
                      col(ours, key, 1), col(bare, key, 1), "ms", f"<= {limit:.1f}",
                      lambda r, limit=limit: r <= limit, f"bare WebKitGTK ({shown})")
    raw = {"ours": ours, "bare": bare}
    # Figure 10 measures 2c side by side; otherwise one pair, one side after the other.
    if cfg.hidden_minutes > 0 and cfg.memory and not cfg.side_by_side:
        raw["hidden"] = figure_2c(cfg, install, table)
    return raw


def figure_2c(cfg, install, table):
    """Memory after the window has stayed hidden for cfg.hidden_minutes: what a dashboard left in
    the tray for a while costs. Long (10 minutes per side in a full run), so one pair only,
    measured after the pairs of figures 1 to 3 with the same load and idle wait but no idle
    counting, and reported as it is: one pair has no spread."""
    soak_cfg = argparse.Namespace(**vars(cfg))
    soak_cfg.idle = 0
    soak_cfg.hidden_soak = cfg.hidden_minutes * 60
    log(f"figure 2c: one pair, {cfg.hidden_minutes:g} min hidden each")
    ours = run_ours_window(install, soak_cfg)
    bare = run_bare_window(soak_cfg)
    log(f"  tree PSS hidden: ours {ours['hidden_pss_tree_kib'] / 1024:.1f} MiB, "
        f"bare {bare['hidden_pss_tree_kib'] / 1024:.1f} MiB")
    table.add(f"2c memory after {cfg.hidden_minutes:g} min hidden: process tree PSS (one pair)",
              [ours["hidden_pss_tree_kib"]], [bare["hidden_pss_tree_kib"]], "MiB", "<= 0.95",
              lambda r: r <= 0.95, "bare WebKitGTK (hidden)")
    table.add(f"2c (the same) own RSS (one pair)", [ours["hidden_rss_kib"]],
              [bare["hidden_rss_kib"]], "MiB", "-", None, "bare WebKitGTK (hidden)")
    return {"ours": ours, "bare": bare}


def figure_4(cfg, work, table):
    install = Install(work, "flood", bench_program("line_flood"))
    # Ours twice per pair: the server floods once the application has finished starting (after
    # cfg.flood_delay s: the logging path alone, as the bare logger is measured), and from launch,
    # while the web engine's processes start on the same cores.
    ours, launch, bare = [], [], []
    delay_ms = int(cfg.flood_delay * 1000)
    for i in range(cfg.pairs):
        log(f"figure 4: pair {i + 1}/{cfg.pairs}")
        ours.append(run_ours_log(install, cfg, work, delay_ms))
        bare.append(run_bare_log(cfg, work, i))
        launch.append(run_ours_log(install, cfg, work))
        log(f"  ours {ours[-1]['lines_per_s']:.0f} lines/s, stall {ours[-1]['max_stall_ms']:.1f} ms; "
            f"bare {bare[-1]['lines_per_s']:.0f} lines/s, stall {bare[-1]['max_stall_ms']:.1f} ms; "
            f"ours from launch {launch[-1]['lines_per_s']:.0f} lines/s")
    table.add(f"4a output log: {cfg.lines:,} lines of 80 bytes, lines per second (all present), "
              f"flood {cfg.flood_delay:g} s after launch",
              [r["lines_per_s"] for r in ours], [r["lines_per_s"] for r in bare], "lines/s",
              ">= 0.9", lambda r: r >= 0.9, "bare logger")
    table.add(f"4c (the same from launch) flood at once, during the application's start-up",
              [r["lines_per_s"] for r in launch], [r["lines_per_s"] for r in bare], "lines/s",
              "-", None, "bare logger")
    stalls = [r["max_stall_ms"] for r in ours + launch]
    table.add_absolute("4b output log: the server's longest blocked write", stalls, "ms",
                       "<= 50 ms", max(stalls) <= 50.0, "limit 50 ms")
    return {"ours": ours, "bare": bare}


def figure_5(cfg, package, signature, pubkey, table):
    ours_cmd, peer_cmd, floor_cmd = verify_commands(package, signature, pubkey)
    for cmd in (ours_cmd, peer_cmd, floor_cmd):  # warm the page cache and the binaries
        timed(cmd)
    memory_cmd = [ours_cmd[0], "--in-memory", *ours_cmd[1:]]
    ours, peer, floor, in_memory = [], [], [], []
    for i in range(cfg.pairs):
        ours.append(timed(ours_cmd, expect=b"verified")[0])
        peer.append(timed(peer_cmd)[0])
        floor.append(timed(floor_cmd)[0])
        out = timed(memory_cmd, expect=b"verified in ")[1]
        in_memory.append(float(out.split()[2]))
    log(f"figure 5: ours {statistics.median(ours):.3f} s, minisign {statistics.median(peer):.3f} s, "
        f"b2sum {statistics.median(floor):.3f} s")
    size = package.stat().st_size
    table.add(f"5a verify a {size >> 20} MiB package", ours, peer, "s", "<= 1.0",
              lambda r: r <= 1.0, "minisign -V")
    table.add(f"5b verify a {size >> 20} MiB package", ours, floor, "s", "<= 1.2",
              lambda r: r <= 1.2, "b2sum")
    table.add(f"5c (where the time goes) the check alone on the package in memory, in-process",
              in_memory, peer, "s", "-", None, "minisign -V")
    return {"ours": ours, "minisign": peer, "b2sum": floor, "ours_in_memory": in_memory}


def download_commands(endpoint, signature, pubkey):
    """Ours as the update task downloads (every piece hashed as it arrives, then the verdict), the
    same download checked over the whole buffer once it has ended, and curl."""
    driver = bench_program("download")
    ours = [driver, "--verify", str(signature), str(pubkey), endpoint.url]
    whole = [driver, "--verify-whole", str(signature), str(pubkey), endpoint.url]
    curl = ["curl", "-sS", "--fail", "--cacert", str(endpoint.ca), "-o", "/dev/null", endpoint.url]
    return ours, whole, curl


def figure_6(cfg, work, package, signature, pubkey, table):
    endpoint = Endpoint(work, package)
    size = package.stat().st_size
    try:
        env = base_env()
        env["SSL_CERT_FILE"] = str(endpoint.ca)
        ours_cmd, whole_cmd, curl_cmd = download_commands(endpoint, signature, pubkey)
        timed(ours_cmd, env=env)
        timed(curl_cmd)
        ours_t, curl_t, growth, streamed_ms, whole_ms = [], [], [], [], []
        for i in range(cfg.pairs):
            elapsed, out = timed(ours_cmd, env=env, expect=b'"verdict": "verified"')
            rep = json.loads(out)
            if rep["bytes"] != size:
                raise BenchError(f"downloaded {rep['bytes']} of {size} bytes")
            ours_t.append(elapsed)
            growth.append((rep["peak_after_kib"] - rep["rss_before_kib"]) * 1024)
            streamed_ms.append(rep["after_last_byte_ms"])
            curl_t.append(timed(curl_cmd)[0])
            rep = json.loads(timed(whole_cmd, env=env, expect=b'"verdict": "verified"')[1])
            whole_ms.append(rep["after_last_byte_ms"])
        log(f"figure 6: ours {statistics.median(ours_t):.3f} s, curl {statistics.median(curl_t):.3f} s, "
            f"growth {statistics.median(growth) / size:.3f} x size, last byte to verdict "
            f"{statistics.median(streamed_ms):.2f} ms (whole buffer {statistics.median(whole_ms):.1f} ms)")
    finally:
        endpoint.stop()
    table.add_absolute(f"6a download {size >> 20} MiB over HTTPS: peak RSS growth", [g / 1024 for g in growth],
                       "MiB", "<= 1.05 x size", max(growth) <= 1.05 * size, "package size",
                       base_value=size / 1024)
    table.add(f"6b download {size >> 20} MiB over HTTPS, pieces hashed as they arrive, verdict "
              f"included: time (inverse throughput)", ours_t, curl_t,
              "s", "<= 1.2", lambda r: r <= 1.2, "curl -o /dev/null")
    table.add(f"6c download {size >> 20} MiB: last byte to signature verdict", streamed_ms, whole_ms,
              "ms", "<= 5 ms", lambda r: statistics.median(streamed_ms) <= 5.0,
              "whole buffer checked after the download")
    return {"ours_s": ours_t, "curl_s": curl_t, "growth_bytes": growth,
            "after_last_byte_ms": streamed_ms, "whole_buffer_after_last_byte_ms": whole_ms}


class ShapedLink:
    """A link shaped like a user's: this network namespace (where the downloads run) joined by a
    veth pair to a namespace of its own (where the server runs), each end's sending side limited
    to the rate and, where the kernel has netem, delayed by half the round trip. A kernel without
    netem (no delay qdisc) gets the rate alone, with a token bucket; has_delay says which."""

    CLIENT, SERVER = "10.231.0.1", "10.231.0.2"

    def __init__(self):
        tag = os.getpid()
        self.netns = f"rururav-bench-{tag}"
        self.ends = (f"rrbc{tag}"[:15], f"rrbs{tag}"[:15])
        self.has_delay = None
        self._ip("netns", "add", self.netns)
        try:
            self._ip("link", "add", self.ends[0], "type", "veth", "peer", "name", self.ends[1],
                     "netns", self.netns)
            self._ip("addr", "add", f"{self.CLIENT}/30", "dev", self.ends[0])
            self._ip("link", "set", self.ends[0], "up")
            for args in (("addr", "add", f"{self.SERVER}/30", "dev", self.ends[1]),
                         ("link", "set", self.ends[1], "up"), ("link", "set", "lo", "up")):
                self._ip("-n", self.netns, *args)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _ip(*args):
        proc = subprocess.run(["ip", *args], capture_output=True, text=True)
        if proc.returncode != 0:
            raise BenchError(f"ip {' '.join(args)}: {proc.stderr.strip()}")

    def _tc(self, end, *args):
        where = ["ip", "netns", "exec", self.netns] if end == self.ends[1] else []
        return subprocess.run([*where, "tc", "qdisc", "replace", "dev", end, "root", *args],
                              capture_output=True, text=True)

    def shape(self, rate_mbit, rtt_ms):
        """Both directions at rate_mbit Mbit/s, each delayed by rtt_ms / 2 where netem exists."""
        for end in self.ends:
            netem = self._tc(end, "netem", "delay", f"{rtt_ms / 2:g}ms", "rate",
                             f"{rate_mbit}mbit", "limit", "100000")
            self.has_delay = netem.returncode == 0
            if self.has_delay:
                continue
            # The bucket holds a few milliseconds at the rate, at least a large (GSO) segment;
            # a queue of up to 50 ms, as a home router's.
            burst = max(rate_mbit * 1_000_000 // 8 // 250, 128 * 1024)
            tbf = self._tc(end, "tbf", "rate", f"{rate_mbit}mbit", "burst", str(burst),
                           "latency", "50ms")
            if tbf.returncode != 0:
                raise BenchError(f"cannot shape {end}: {tbf.stderr.strip()}")

    def close(self):
        subprocess.run(["ip", "link", "del", self.ends[0]], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.netns], capture_output=True)


# The links of figure 6 shaped: (rate in Mbit/s, round trip in ms).
SHAPES = ((100, 20), (1000, 2))


def figure_6_shaped(cfg, work, package, signature, pubkey, table):
    """Figure 6b over a link shaped like a user's instead of loopback: the server has a namespace
    of its own, so the link, not the two shared cores, sets the pace. Ours (pieces hashed as they
    arrive, the verdict included) against curl, alternately."""
    size = package.stat().st_size
    try:
        link = ShapedLink()
    except BenchError as error:
        log(f"figure 6 shaped: no shaped link on this machine ({error}); left out")
        return None
    raw = {}
    try:
        endpoint = Endpoint(work, package, link)
        try:
            env = base_env()
            env["SSL_CERT_FILE"] = str(endpoint.ca)
            ours_cmd, _, curl_cmd = download_commands(endpoint, signature, pubkey)
            for rate, rtt in SHAPES:
                link.shape(rate, rtt)
                shape = f"{rate} Mbit/s" if rate < 1000 else f"{rate // 1000} Gbit/s"
                delay = f"{rtt} ms round trip" if link.has_delay else \
                    "no delay: the kernel has no netem, rate alone"
                timed(ours_cmd, env=env, expect=b'"verdict": "verified"')
                timed(curl_cmd)
                ours_t, curl_t = [], []
                for i in range(cfg.pairs):
                    elapsed, out = timed(ours_cmd, env=env, expect=b'"verdict": "verified"')
                    if json.loads(out)["bytes"] != size:
                        raise BenchError(f"downloaded {json.loads(out)['bytes']} of {size} bytes")
                    ours_t.append(elapsed)
                    curl_t.append(timed(curl_cmd)[0])
                log(f"figure 6 shaped {shape} ({delay}): ours {statistics.median(ours_t):.3f} s, "
                    f"curl {statistics.median(curl_t):.3f} s")
                table.add(f"6b shaped: download {size >> 20} MiB over HTTPS on a {shape} link "
                          f"({delay}), verdict included: time", ours_t, curl_t, "s", "<= 1.05",
                          lambda r: r <= 1.05, "curl -o /dev/null")
                raw[shape] = {"ours_s": ours_t, "curl_s": curl_t, "rtt_ms": rtt,
                              "delay": link.has_delay}
        finally:
            endpoint.stop()
    finally:
        link.close()
    return raw


def figure_7(cfg, work, table):
    install = Install(work, "handover", DEMO_SERVER)
    port_free()
    env = install.env()
    beacon = Beacon()
    first = Group([str(install.exe)], env=env)
    try:
        wait_loaded_ours(first, beacon, settle=0.5)
        beacon.close()
        ours_cmd = [str(install.exe)]
        bare_cmd = [bench_program("bare_bus_call"), BUS_NAME, BUS_PATH, BUS_INTERFACE, "ExecuteCallback"]
        timed(ours_cmd, env=env)
        timed(bare_cmd, env=env, expect=b"called")
        ours, bare = [], []
        for i in range(cfg.pairs):
            time.sleep(0.2)
            ours.append(timed(ours_cmd, env=env)[0])
            time.sleep(0.2)
            bare.append(timed(bare_cmd, env=env, expect=b"called")[0])
        if first.proc.poll() is not None:
            raise BenchError("the running instance ended during the hand-overs")
        servers = [p for p in descendants(first.pid) if (proc_stat(p) or ("",))[0] == "bridge-server"]
        if len(servers) != 1:
            raise BenchError(f"{len(servers)} bridge servers run after the hand-overs")
    finally:
        beacon.close()
        first.stop()
    log(f"figure 7: ours {statistics.median(ours):.3f} s, bare {statistics.median(bare):.3f} s")
    table.add("7 second launch handing over: exec to exit", ours, bare, "s", "<= 1.2",
              lambda r: r <= 1.2, "GTK init + 1 bus call")
    return {"ours": ours, "bare": bare}


class PackagedInstall(Install):
    """A packaged program (the AppImage, or the .deb's installed launcher) with a home of its own
    per run, like Install's."""

    def __init__(self, work, name, exe):
        self.base = work / name
        self.base.mkdir(parents=True)
        self.exe = exe
        self.runs = 0


def make_packaged(work, given_image=None):
    """The AppImage and the .deb of this build's program with the demo server, the .deb installed
    by dpkg into a throw-away root. Returns (AppImage path, installed launcher). With given_image
    (e.g. the release image built against the older root by scripts/package), that image is
    run instead of one made here."""
    if not IMAGE_RUNTIME.exists():
        raise BenchError(f"missing {IMAGE_RUNTIME}: build the target appimage-runtime first")
    version = harness.program_version(APP)
    out = work / "packages"
    formats = "deb" if given_image else "deb appimage"
    log(f"figure 8: making the {formats} (release compression level)")
    made = subprocess.run([str(MAKE_PACKAGES), "--app", str(APP), "--server", str(DEMO_SERVER),
                           "--version", version, "--out", str(out), "--formats", formats,
                           "--runtime", str(IMAGE_RUNTIME)], capture_output=True, text=True)
    if made.returncode != 0:
        raise BenchError(f"make-packages failed ({made.returncode}): {made.stderr}")
    # An empty package database; the libraries the package depends on are the host's, so its
    # dependencies are not checked against that database.
    root = work / "root"
    admin = root / "var" / "lib" / "dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    (admin / "status").touch()
    (admin / "available").touch()
    debs = list(out.glob(f"{PACKAGE_NAME}_*_amd64.deb"))
    if len(debs) != 1:
        raise BenchError(f"make-packages wrote {len(debs)} .deb files")
    installed = subprocess.run(["dpkg", f"--root={root}", "--force-depends", "-i", str(debs[0])],
                               capture_output=True, text=True)
    if installed.returncode != 0:
        raise BenchError(f"dpkg could not install {debs[0].name}: {installed.stderr}")
    launcher = root / "usr" / "bin" / PACKAGE_NAME
    if not launcher.resolve().is_file():
        raise BenchError(f"dpkg did not install {launcher}")
    # The image is run from a user's directory, as downloaded.
    user_dir = work / "user"
    user_dir.mkdir()
    image = user_dir / f"{PACKAGE_NAME}-{version}-x86_64.AppImage"
    if given_image:
        shutil.copy2(given_image, image)
    else:
        shutil.move(out / image.name, image)
    log(f"figure 8: AppImage {image.stat().st_size / (1 << 20):.1f} MiB, "
        f".deb {debs[0].stat().st_size / (1 << 20):.1f} MiB")
    return image, launcher


def run_packaged_launch(install, cfg):
    """Exec to the dashboard's load in a shown window, the probe pause included. The program is told
    to end with SIGTERM first, so that the image's runtime, which forwards it, unmounts the image;
    whatever is left of the group is then killed."""
    port_free()
    env = install.env()
    beacon = Beacon()
    group = Group([str(install.exe)], env=env, cwd=install.base)
    try:
        launch, beacons, _ = wait_loaded_ours(group, beacon, cfg.settle)
        return {"launch_s": launch, "beacons": beacons}
    finally:
        beacon.close()
        try:
            os.kill(group.pid, signal.SIGTERM)
            group.proc.wait(timeout=30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        group.stop()


def drop_page_cache():
    """As after a boot: no file of either program is in memory (needs root)."""
    os.sync()
    Path("/proc/sys/vm/drop_caches").write_text("3\n")


def figure_8(cfg, work, table):
    image, launcher = make_packaged(work, cfg.appimage)
    log(f"figure 8: image {image.stat().st_size / 1e6:.1f} MB")
    appimage = PackagedInstall(work, "appimage", image)
    deb = PackagedInstall(work, "deb", launcher)
    # One launch of each first, not counted: the first reads of the files from disk are not what
    # a user's every launch pays.
    run_packaged_launch(appimage, cfg)
    run_packaged_launch(deb, cfg)
    ours, base = [], []
    for i in range(cfg.pairs):
        log(f"figure 8: pair {i + 1}/{cfg.pairs}")
        ours.append(run_packaged_launch(appimage, cfg))
        base.append(run_packaged_launch(deb, cfg))
        log(f"  launch AppImage {ours[-1]['launch_s']:.3f} s, .deb {base[-1]['launch_s']:.3f} s")
    # The first launch after boot: the page cache dropped before each side's launch.
    cold_ours, cold_base = [], []
    if cfg.cold and os.geteuid() == 0:
        for i in range(cfg.pairs):
            drop_page_cache()
            cold_ours.append(run_packaged_launch(appimage, cfg)["launch_s"])
            drop_page_cache()
            cold_base.append(run_packaged_launch(deb, cfg)["launch_s"])
            log(f"  cold: launch AppImage {cold_ours[-1]:.3f} s, .deb {cold_base[-1]:.3f} s")
    launch = [r["launch_s"] for r in ours], [r["launch_s"] for r in base]
    # Reported, not judged: the difference is what the image format costs on each launch
    # (mounting, then reading the bundled libraries through FUSE and decompressing them, since
    # every mount starts with a cold cache), not the program's own work; RESULTS.md says more.
    table.add("8 AppImage launch to dashboard loaded: exec to load, as the user waits (warm)",
              *launch, "s", "<= 1.15", lambda r: r <= 1.15, "installed .deb")
    table.add("8 (the same) minus the 1 s probe pause",
              *([t - PROBE_PAUSE for t in side] for side in launch), "s", "-", None,
              "installed .deb")
    if cold_ours:
        table.add("8 first launch after boot (page cache dropped before each launch)",
                  cold_ours, cold_base, "s", "<= 1.15", lambda r: r <= 1.15, "installed .deb")
    return {"appimage": ours, "deb": base, "cold_appimage": cold_ours, "cold_deb": cold_base}



# ----------------------------------------------------------------------------------------------
# Figure 9: a WebGL scene's frame rate

FAKE_SERVER = SOURCE_DIR / "tests" / "support" / "fake_bridge_server.py"
WEBGL_TRIANGLES = 200_000

# A full-window canvas drawing WEBGL_TRIANGLES small triangles scattered over a sphere, the whole
# turning a little every frame (a new rotation uniform per frame, so each frame is drawn anew).
# Frames are counted from the first frame after `settle` ms for `seconds` s, then reported.
WEBGL_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Scene</title>
<style>html, body { margin: 0; overflow: hidden; } canvas { display: block; }</style></head>
<body><canvas id="c"></canvas><script>
const canvas = document.getElementById("c");
canvas.width = innerWidth; canvas.height = innerHeight;
const gl = canvas.getContext("webgl2");
const n = %(triangles)d;
const data = new Float32Array(n * 3 * 6);
let seed = 1;
const random = () => (seed = (seed * 16807) %% 2147483647) / 2147483647;
for (let i = 0; i < n; i++) {
  const z = random() * 2 - 1, a = random() * 6.2832, r = Math.sqrt(1 - z * z) * 0.8;
  const cx = r * Math.cos(a), cy = r * Math.sin(a), cz = z * 0.8;
  const colour = [random(), random(), random()];
  for (let k = 0; k < 3; k++) {
    const o = (i * 3 + k) * 6;
    data[o] = cx + (random() - 0.5) * 0.03; data[o + 1] = cy + (random() - 0.5) * 0.03;
    data[o + 2] = cz + (random() - 0.5) * 0.03;
    data[o + 3] = colour[0]; data[o + 4] = colour[1]; data[o + 5] = colour[2];
  }
}
const vs = `#version 300 es
in vec3 p; in vec3 c; uniform float t; out vec3 v;
void main() { float s = sin(t), k = cos(t);
  vec3 q = vec3(k * p.x + s * p.z, p.y, -s * p.x + k * p.z);
  gl_Position = vec4(q.x, q.y, q.z * 0.5, 1.0); v = c; }`;
const fs = `#version 300 es
precision mediump float; in vec3 v; out vec4 o; void main() { o = vec4(v, 1.0); }`;
const program = gl.createProgram();
[[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]].forEach(([type, source]) => {
  const shader = gl.createShader(type); gl.shaderSource(shader, source); gl.compileShader(shader);
  gl.attachShader(program, shader); });
gl.linkProgram(program); gl.useProgram(program);
gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
for (const [name, offset] of [["p", 0], ["c", 12]]) {
  const at = gl.getAttribLocation(program, name);
  gl.enableVertexAttribArray(at); gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 24, offset); }
gl.enable(gl.DEPTH_TEST);
gl.viewport(0, 0, canvas.width, canvas.height);
const turn = gl.getUniformLocation(program, "t");
let start = null, frames = 0, done = false;
const t0 = performance.now();
function frame(now) {
  gl.clearColor(0.1, 0.1, 0.1, 1); gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
  gl.uniform1f(turn, now / 1000); gl.drawArrays(gl.TRIANGLES, 0, n * 3);
  if (start === null && now - t0 >= %(settle)d) start = now;
  else if (start !== null) frames++;
  if (start !== null && now - start >= %(seconds)d * 1000 && !done) {
    done = true;
    fetch("/report", {method: "POST", body: JSON.stringify(
      {frames, seconds: (now - start) / 1000, width: canvas.width, height: canvas.height,
       renderer: gl.getParameter(gl.RENDERER), error: gl.getError()})});
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script></body></html>
"""


def webgl_files(work, seconds):
    page = work / "scene.html"
    page.write_text(WEBGL_PAGE % {"triangles": WEBGL_TRIANGLES, "settle": 2000,
                                  "seconds": seconds})
    return page


def wait_report(path, group, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().strip():
            return json.loads(path.read_text().splitlines()[-1])
        if group.proc.poll() is not None:
            raise BenchError(f"the program ended with {group.proc.returncode}: "
                             f"{group.stderr_text()[-2000:]}")
        time.sleep(0.1)
    raise BenchError(f"no frame-rate report within {timeout:g} s")


def run_ours_webgl(install, page, report, seconds):
    port_free()
    report.unlink(missing_ok=True)
    env = install.env({"FAKE_INDEX_FILE": str(page), "FAKE_REPORT_FILE": str(report)})
    group = Group([str(install.exe)], env=env)
    try:
        return wait_report(report, group, 60 + seconds)
    finally:
        group.stop()


def run_bare_webgl(page, report, seconds):
    port_free()
    report.unlink(missing_ok=True)
    env = base_env()
    env.update({"PORT": str(PORT), "FAKE_INDEX_FILE": str(page), "FAKE_REPORT_FILE": str(report)})
    server = Group([sys.executable, str(FAKE_SERVER)], env=env)
    try:
        wait_server_ready()
        group = Group([bench_program("bare_webview"), f"http://localhost:{PORT}/"],
                      env=base_env())
        try:
            return wait_report(report, group, 60 + seconds)
        finally:
            group.stop()
    finally:
        server.stop()


def figure_9(cfg, work, table):
    seconds = cfg.webgl_seconds
    page = webgl_files(work, seconds)
    report = work / "scene-report.jsonl"
    install = Install(work, "webgl", FAKE_SERVER)
    ours, bare = [], []
    for i in range(cfg.pairs):
        log(f"figure 9: pair {i + 1}/{cfg.pairs}")
        ours.append(run_ours_webgl(install, page, report, seconds))
        bare.append(run_bare_webgl(page, report, seconds))
        log(f"  ours {ours[-1]}, bare {bare[-1]}")
    fps = [[r["frames"] / r["seconds"] for r in side] for side in (ours, bare)]
    table.add(f"9 WebGL frame rate, {WEBGL_TRIANGLES // 1000} k triangles rotating, "
              f"{seconds:g} s shown (frames per second)", *fps, "fps", ">= 0.95",
              lambda r: r >= 0.95, "bare WebKitGTK (engine default)")
    return {"ours": ours, "bare": bare}


# ----------------------------------------------------------------------------------------------
# Figure 10: side by side, shown and a long while hidden; Open Dashboard to the first painted frame

# The dashboard's header (logo, name, tagline): painted content that does not change over time.
PAINT_REGION = (0, 0, 400, 70)


class Painter:
    """Reads a window's pixels in a region straight from the X server."""

    def __init__(self):
        from Xlib import X, display, error
        self.X, self.error = X, error
        self.display = display.Display()

    def grab(self, wid):
        x, y, w, h = PAINT_REGION
        window = self.display.create_resource_object("window", wid)
        return window.get_image(x, y, w, h, self.X.ZPixmap, 0xffffffff).data

    def time_to_paint(self, wid, reference, show, timeout=20.0):
        """Seconds from show() to the first time the region holds the reference picture. Polled
        as fast as the X server answers (a window not yet mapped cannot be read: BadMatch)."""
        t0 = time.monotonic()
        show()
        while time.monotonic() - t0 < timeout:
            try:
                if self.grab(wid) == reference:
                    return time.monotonic() - t0
            except self.error.XError:
                pass
        try:
            last = self.grab(wid)
            differ = sum(a != b for a, b in zip(last, reference))
        except self.error.XError as error:
            differ = f"unreadable ({error})"
        raise BenchError(f"the window {wid:#x} was not painted within {timeout:g} s of showing "
                         f"(viewable: {harness.is_viewable(wid)}; bytes differing from the "
                         f"picture before hiding: {differ} of {len(reference)})")

    def close(self):
        self.display.close()


def steady_picture(painter, wid, side, timeout=60.0):
    """The painted header (more than a few colours), once it has stayed the same for a second."""
    deadline = time.monotonic() + timeout
    previous = None
    while time.monotonic() < deadline:
        picture = painter.grab(wid)
        colours = {picture[i:i + 3] for i in range(0, len(picture), 4 * 97)}
        if len(colours) > 8 and picture == previous:
            return picture
        previous = picture if len(colours) > 8 else None
        time.sleep(1.0)
    raise BenchError(f"the {side} window's header was not painted and steady within {timeout:g} s")


def tray_opener(host, item):
    """A function that clicks Open Dashboard as a tray host does (the menu is read beforehand, so
    that only the click itself is timed)."""
    from gi.repository import GLib, Gio
    name, _ = item
    menu_path = host.item_property(item, "Menu")
    entry = next(e for e in host.menu(item) if e["label"] == "Open Dashboard")

    def click():
        host.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0),
                                                   0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)
    return click


def figure_10(cfg, work, table):
    from tray_host import TrayHost
    host = TrayHost()
    install = Install(work, "side", DEMO_SERVER)
    ours = bare = None
    painter = Painter()
    try:
        port_free()
        beacon = Beacon()
        ours = Group([str(install.exe)], env=install.env())
        _, _, ours_wid = wait_loaded_ours(ours, beacon, cfg.settle)
        # The windows overlap on the screen: each one's picture is taken while it is on top.
        references = {"ours": steady_picture(painter, ours_wid, "ours")}
        before = None
        while before is None:  # the kept-alive connection may have been closed meanwhile
            before = beacon.count()
        out = tempfile.TemporaryFile()
        bare = Group([bench_program("bare_webview"), f"http://localhost:{PORT}"], env=base_env(),
                     stdout=out)
        wait_loaded_bare(bare, beacon, before)
        beacon.close()
        bare_wid = window_of(bare.pid, BARE_TITLE)
        item = host.wait_item(timeout=30)
        open_dashboard = tray_opener(host, item)
        time.sleep(cfg.memory_wait)
        shown = {"ours": tree_pss_kib(ours.pid), "bare": tree_pss_kib(bare.pid)}
        references["bare"] = steady_picture(painter, bare_wid, "bare")

        def hide_ours():
            harness.close_window(ours_wid, lambda: not harness.is_viewable(ours_wid))

        def hide_bare():
            os.kill(bare.pid, signal.SIGUSR1)
            harness.wait_for(lambda: not harness.is_viewable(bare_wid), timeout=10,
                             what="the bare window to hide")

        def show_bare():
            os.kill(bare.pid, signal.SIGUSR2)

        hide_ours()
        hide_bare()
        log(f"figure 10: both hidden for {cfg.hidden_minutes:g} min")
        time.sleep(cfg.hidden_minutes * 60)
        hidden = {"ours": tree_pss_kib(ours.pid), "bare": tree_pss_kib(bare.pid)}
        # One window shown at a time: the two overlap on the screen, and the X server keeps no
        # picture of a covered window.
        sides = {"ours": (ours_wid, open_dashboard, hide_ours),
                 "bare": (bare_wid, show_bare, hide_bare)}

        def show_and_hide(side):
            wid, show, hide = sides[side]
            seconds = painter.time_to_paint(wid, references[side], show)
            time.sleep(0.5)
            hide()
            return seconds

        paint = {side: [show_and_hide(side)] for side in ("ours", "bare")}
        log(f"  after {cfg.hidden_minutes:g} min: PSS ours {hidden['ours'] / 1024:.1f} MiB, bare "
            f"{hidden['bare'] / 1024:.1f} MiB; show to paint ours {paint['ours'][0] * 1000:.0f} ms,"
            f" bare {paint['bare'][0] * 1000:.0f} ms")
        # More show-to-paint pairs after shorter hides, alternating which side goes first.
        short = {"ours": [], "bare": []}
        for i in range(cfg.paint_repeats):
            for side in (("ours", "bare") if i % 2 else ("bare", "ours")):
                time.sleep(cfg.short_hide)
                short[side].append(show_and_hide(side))
        minutes = f"{cfg.hidden_minutes:g} min"
        table.add("2b memory: process tree PSS shown after load, side by side (one pair)",
                  [shown["ours"]], [shown["bare"]], "MiB", "<= 1.0", lambda r: r <= 1.0,
                  "bare WebKitGTK")
        table.add(f"2c memory after {minutes} hidden: process tree PSS, side by side (one pair)",
                  [hidden["ours"]], [hidden["bare"]], "MiB", "<= 0.75", lambda r: r <= 0.75,
                  "bare WebKitGTK (hidden)")
        table.add(f"10 Open Dashboard (tray) to first painted frame after {minutes} hidden "
                  "(one pair)", [s * 1000 for s in paint["ours"]],
                  [s * 1000 for s in paint["bare"]], "ms", "<= 150 ms (ours)",
                  lambda r: paint["ours"][0] <= 0.150, "bare: show to first painted frame")
        if short["ours"]:
            table.add(f"10 (the same) after {cfg.short_hide:g} s hidden, "
                      f"{cfg.paint_repeats} pairs", [s * 1000 for s in short["ours"]],
                      [s * 1000 for s in short["bare"]], "ms", "-", None,
                      "bare: show to first painted frame")
        return {"shown_pss_kib": shown, "hidden_pss_kib": hidden, "paint_s": paint,
                "short_paint_s": short}
    finally:
        painter.close()
        for group in (bare, ours):
            if group is not None:
                group.stop()
        host.close()

# ----------------------------------------------------------------------------------------------
# Smoke: every program once, tiny sizes, nothing timed

def smoke(work):
    cfg = argparse.Namespace(memory_wait=0.0, idle=0.5, settle=0.5, lines=2000, log_timeout=60,
                             hidden_minutes=0.02, memory=True)

    log("smoke: bare web view and the application load the dashboard")
    bare = run_bare_window(cfg)
    assert bare["rss_kib"] > 0 and bare["pss_tree_kib"] >= bare["rss_kib"] // 4, bare
    assert bare["idle_shown"][0] >= 0 and bare["idle_hidden"][1] >= 0, bare
    ours = run_ours_window(Install(work, "window", DEMO_SERVER), cfg)
    assert ours["beacons"] >= 1 and ours["rss_kib"] > 0, ours

    log("smoke: memory after a while hidden (figure 2c, a second's wait)")
    table = Table()
    hidden = figure_2c(cfg, Install(work, "hidden", DEMO_SERVER), table)
    for side in hidden.values():
        assert side["hidden_rss_kib"] > 0 and side["hidden_pss_tree_kib"] >= side["hidden_rss_kib"] // 4, side
    assert "idle_hidden" not in hidden["ours"], hidden  # the hidden wait counts no idle cost

    log("smoke: a WebGL scene's frame rate (figure 9, one second each)")
    table = Table()
    scene = figure_9(argparse.Namespace(pairs=1, webgl_seconds=1.0), work, table)
    for side in scene.values():
        assert side[0]["frames"] > 0 and side[0]["error"] == 0, scene
    log("smoke: side by side, hidden and shown again (figure 10, a second hidden)")
    side_by_side = figure_10(argparse.Namespace(settle=0.5, memory_wait=0.0, hidden_minutes=0.02,
                                                paint_repeats=1, short_hide=0.5), work, table)
    for side in ("ours", "bare"):
        assert side_by_side["hidden_pss_kib"][side] > 0, side_by_side
        assert len(side_by_side["short_paint_s"][side]) == 1, side_by_side

    log("smoke: the bare logger and the output log keep every line in the log format")
    out = run_bare_log(cfg, work, 0)
    assert out["lines_per_s"] > 0 and out["max_stall_ms"] >= 0, out
    flood = Install(work, "flood", bench_program("line_flood"))
    for delay_ms in (0, 100):
        out = run_ours_log(flood, cfg, work, delay_ms)
        assert out["lines_per_s"] > 0, out

    log("smoke: the verification driver checks real signatures")
    package, signature, pubkey = make_package(work, 1 << 20)
    for cmd in verify_commands(package, signature, pubkey):
        timed(cmd)
    ours_cmd = verify_commands(package, signature, pubkey)[0]
    timed(ours_cmd, expect=b"verified")
    timed([ours_cmd[0], "--in-memory", *ours_cmd[1:]], expect=b"verified in ")
    tampered = work / "tampered.bin"
    data = bytearray(package.read_bytes())
    data[len(data) // 2] ^= 1
    tampered.write_bytes(bytes(data))
    proc = subprocess.run([bench_program("verify"), str(tampered), str(signature), str(pubkey)],
                          capture_output=True)
    assert proc.returncode == 1 and b"verified" not in proc.stdout, proc

    log("smoke: the download driver fetches the whole package over HTTPS and checks it both ways")
    subprocess.run(["minisign", "-S", "-s", str(work / "keys" / "key.sec"), "-m", str(tampered)],
                   check=True, capture_output=True)
    endpoint = Endpoint(work, package)
    try:
        env = base_env()
        env["SSL_CERT_FILE"] = str(endpoint.ca)
        _, text = timed([bench_program("download"), endpoint.url], env=env)
        rep = json.loads(text)
        assert rep["bytes"] == package.stat().st_size and rep["peak_after_kib"] > 0, rep
        proc = subprocess.run([bench_program("download"), endpoint.url], capture_output=True,
                              env=base_env())  # without the test CA: refused
        assert proc.returncode == 1, proc
        for cmd in download_commands(endpoint, signature, pubkey)[:2]:
            rep = json.loads(timed(cmd, env=env)[1])
            assert rep["verdict"] == "verified" and rep["after_last_byte_ms"] >= 0, (cmd, rep)
            # The signature of another package: the verdict is the verifier's refusal.
            foreign = [*cmd[:2], str(Path(str(tampered) + ".minisig")), *cmd[3:]]
            proc = subprocess.run(foreign, capture_output=True, env=env)
            rep = json.loads(proc.stdout)
            assert proc.returncode == 1 and "does not match its signature" in rep["verdict"], rep
    finally:
        endpoint.stop()

    log("smoke: over a shaped link to a server in a namespace of its own, both downloads")
    try:
        link = ShapedLink()
    except BenchError as error:
        link = None
        log(f"smoke: no shaped link on this machine ({error}); figure 6 shaped is left out here")
    if link is not None:
        try:
            link.shape(*SHAPES[0])
            endpoint = Endpoint(work, package, link)
            try:
                env = base_env()
                env["SSL_CERT_FILE"] = str(endpoint.ca)
                ours_cmd, _, curl_cmd = download_commands(endpoint, signature, pubkey)
                rep = json.loads(timed(ours_cmd, env=env)[1])
                assert rep["verdict"] == "verified", rep
                assert rep["bytes"] == package.stat().st_size, rep
                timed(curl_cmd)
            finally:
                endpoint.stop()
        finally:
            link.close()

    log("smoke: a second launch hands over; the bare bus call is answered")
    table = Table()
    figure_7(argparse.Namespace(pairs=1), work, table)
    _, text = timed([bench_program("bare_bus_call")], expect=b"called")
    log("smoke: all bench programs work (figure 8 is not run here: making its AppImage at the "
        "release compression level takes minutes; tests/e2e/test_appimage.py makes and runs one)")


# ----------------------------------------------------------------------------------------------

def machine():
    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = 0
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                mem = int(line.split()[1]) >> 20
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {mem} GiB, {platform.system()} {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--quick", action="store_true",
                        help="3 pairs, short idle windows, 200,000 lines, a 32 MiB package")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--only", default="1,2,3,4,5,6,7,8,9,10",
                        help="figures to run, e.g. 4,5")
    parser.add_argument("--json", help="also write the raw measurements here")
    parser.add_argument("--hidden-minutes", type=float,
                        help="figures 2c and 10: how long the window stays hidden before its "
                             "memory and its show-to-paint time are taken (10 by default, 0.5 "
                             "with --quick, 0 leaves them out)")
    parser.add_argument("--appimage", type=Path,
                        help="figure 8: run this AppImage (e.g. out/'s, built against the older "
                             "root) instead of one made from this build")
    parser.add_argument("--cold", action="store_true",
                        help="figure 8: also launch each side after dropping the page cache "
                             "(root), as the first launch after boot")
    args = parser.parse_args()

    for program in [APP, DEMO_SERVER] + [Path(bench_program(n)) for n in
                                         ("bare_webview", "bare_logger", "bare_bus_call",
                                          "line_flood", "verify", "download")]:
        if not program.exists():
            raise SystemExit(f"missing {program}: build first")

    work = Path(tempfile.mkdtemp(prefix="rururav-bench-"))
    try:
        if args.smoke:
            smoke(work)
            return 0
        cfg = argparse.Namespace(pairs=args.pairs, memory_wait=10.0, idle=30.0, settle=1.0,
                                 lines=2_000_000, package=200 << 20, log_timeout=300,
                                 flood_delay=3.0, webgl_seconds=10.0, paint_repeats=5,
                                 short_hide=20.0, appimage=args.appimage, cold=args.cold)
        if args.quick:
            cfg.pairs = min(args.pairs, 3)
            cfg.memory_wait, cfg.idle, cfg.lines, cfg.package = 3.0, 5.0, 200_000, 32 << 20
            cfg.paint_repeats, cfg.short_hide = 3, 5.0
        only = {int(x) for x in args.only.split(",") if x.strip()}
        cfg.hidden_minutes = (args.hidden_minutes if args.hidden_minutes is not None
                              else 0.5 if args.quick else 10.0)
        cfg.memory = 2 in only
        cfg.side_by_side = 10 in only and cfg.hidden_minutes > 0
        table = Table()
        raw = {}
        if only & {1, 2, 3}:
            if not only & {3}:
                cfg.idle = 0
            raw["window"] = figures_1_to_3(cfg, work, table)
        if 4 in only:
            raw["log"] = figure_4(cfg, work, table)
        if only & {5, 6}:
            package, signature, pubkey = make_package(work, cfg.package)
            if 5 in only:
                raw["verify"] = figure_5(cfg, package, signature, pubkey, table)
            if 6 in only:
                raw["download"] = figure_6(cfg, work, package, signature, pubkey, table)
                raw["download_shaped"] = figure_6_shaped(cfg, work, package, signature, pubkey,
                                                         table)
        if 7 in only:
            raw["handover"] = figure_7(cfg, work, table)
        if 8 in only:
            raw["appimage"] = figure_8(cfg, work, table)
        if 9 in only:
            raw["webgl"] = figure_9(cfg, work, table)
        if cfg.side_by_side:
            raw["side_by_side"] = figure_10(cfg, work, table)
        print(f"Machine: {machine()}")
        print(f"Pairs per figure: {cfg.pairs}" + (" (quick mode)" if args.quick else ""))
        print()
        print(table.render())
        if args.json:
            Path(args.json).write_text(json.dumps({"rows": table.rows, "raw": raw}, indent=1))
        return 0
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
