"""The places the real application keeps files of its own in: a runtime directory that another
user can write (0777 without the sticky bit, or 1777 owned by that user) is refused, with one line
on standard error, while a process of that other uid swaps every fresh extension directory for
its own with its own module: no code of it runs, and the dashboard keeps its command channel. A
TMPDIR that does not exist does not stop the start: the tray icon's directory goes to the cache
directory and the item shows. A start removes the private directories of processes that ended
(a killed instance's tray icon directory, an interrupted update's download), and leaves those of
a live process and of another uid alone."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from tray_host import TrayHost  # noqa: E402
import skips  # noqa: E402

WAIT = 60.0
OTHER_UID = 65534

# The other user's module: its constructor leaves a mark wherever it is loaded.
FOREIGN_MODULE_C = r"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void foreign_module_loaded(void) {
    int fd = open(MARKER, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) { write(fd, "loaded\n", 7); close(fd); }
}
"""

# The other user's swapper: every directory of the channel's prefix that appears (and is not one of
# its own) is renamed away at once and replaced by a directory holding its module, under the
# name the application writes and under a name of its own.
SWAPPER_PY = r"""
import os, shutil, sys, time
runtime, module, count_file = sys.argv[1], sys.argv[2], sys.argv[3]
ours = set()
swapped = 0
end = time.monotonic() + float(sys.argv[4])
while time.monotonic() < end:
    try:
        names = os.listdir(runtime)
    except OSError:
        names = []
    for name in names:
        if not name.startswith("rururav-bridge-channel-") or name in ours or name.endswith(".away"):
            continue
        path = os.path.join(runtime, name)
        try:
            os.rename(path, path + ".away")
            os.mkdir(path, 0o755)
            for target in ("rururav-web-channel.so", "zz-foreign.so"):
                shutil.copyfile(module, os.path.join(path, target))
                os.chmod(os.path.join(path, target), 0o755)
            ours.add(name)
            swapped += 1
            with open(count_file, "w") as f:
                f.write(str(swapped))
        except OSError:
            pass
"""

DASHBOARD_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Places Dashboard</title>
</head><body><script>
(async function () {
  var result;
  for (var i = 0; i < 100 && !window.__rururavIpc; i++)
    await new Promise(function (r) { setTimeout(r, 100); });
  if (!window.__rururavIpc) {
    result = { ok: false, error: 'no entry point' };
  } else {
    result = await window.__rururavIpc.invoke('plugin:app|version', {}).then(
        function (v) { return { ok: true, value: v }; },
        function (e) { return { ok: false, error: String(e) }; });
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ page: 'dashboard', result: result }) });
})();
</script></body></html>
"""


def ended_pid():
    """A pid that no longer runs: that of a child that has ended and been waited for."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def refusal_lines(text):
    return [line for line in text.splitlines() if line.startswith("not using ")]


class PrivatePlacesTest(unittest.TestCase):
    def test_shared_runtime_directory_with_a_swapping_other_user(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another uid and a directory it owns need root")
        for case, mode, owner in (("0777, no sticky bit", 0o777, 0),
                                  ("1777, owned by the other user", 0o1777, OTHER_UID)):
            with self.subTest(case=case):
                self.run_swapped(mode, owner)

    def run_swapped(self, mode, owner):
        app = harness.AppRun()
        self.addCleanup(app.close)
        # The other user must reach the runtime directory and read its own module.
        app.root.chmod(0o755)
        foreign = app.root / "foreign"
        foreign.mkdir(mode=0o755)
        marker_dir = app.root / "marks"
        marker_dir.mkdir()
        marker_dir.chmod(0o777)
        marker = marker_dir / "foreign-code-ran"
        source = foreign / "module.c"
        source.write_text(FOREIGN_MODULE_C)
        module = foreign / "module.so"
        subprocess.run(["cc", "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", str(module),
                        str(source)], check=True)
        runtime = app.root / "runtime"
        runtime.mkdir()
        runtime.chmod(mode)
        os.chown(runtime, owner, owner)
        swapper_py = foreign / "swapper.py"
        swapper_py.write_text(SWAPPER_PY)
        count = marker_dir / "swapped"
        swapper = subprocess.Popen(
            ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
             sys.executable, str(swapper_py), str(runtime), str(module), str(count), "90"])
        self.addCleanup(lambda: (swapper.kill(), swapper.wait()))
        # The swapper works: a directory made there by anyone is taken at once.
        probe = runtime / "rururav-bridge-channel-1-probe"
        probe.mkdir()
        harness.wait_for(lambda: (probe / "zz-foreign.so").exists(), timeout=WAIT,
                         what="the swapper to take a fresh directory")
        shutil.rmtree(probe)
        shutil.rmtree(runtime / "rururav-bridge-channel-1-probe.away")

        index = app.root / "index.html"
        index.write_text(DASHBOARD_HTML)
        reports = app.root / "reports.jsonl"
        app.env.update({"XDG_RUNTIME_DIR": str(runtime), "FAKE_INDEX_FILE": str(index),
                        "FAKE_REPORT_FILE": str(reports), "FAKE_READY_AFTER": "1.5"})
        proc = app.start()

        def report():
            return next(iter(harness.json_lines(reports)), None)
        got = harness.wait_for(report, timeout=WAIT, what="the dashboard's report")
        proc.terminate()
        _, err = proc.communicate(timeout=60)
        err = err.decode(errors="replace")
        self.assertFalse(marker.exists(), "the other user's module ran in the web process")
        self.assertEqual(got["result"], {"ok": True, "value": "1.3.2"}, err)
        refusals = refusal_lines(err)
        self.assertEqual(len(refusals), 1, err)
        self.assertIn(f"not using {runtime} for private files: ", refusals[0])
        self.assertEqual([p for p in runtime.iterdir() if p.name.startswith("rururav-")], [])

    def test_tmpdir_that_does_not_exist(self):
        host = TrayHost()
        self.addCleanup(host.close)
        app = harness.AppRun(env={"TMPDIR": "/nonexistent/tmp", "FAKE_NO_LISTEN": "1"})
        self.addCleanup(app.close)
        proc = app.start()
        host.wait_item(timeout=WAIT)
        self.assertIsNone(proc.poll())
        cache = Path(app.env["XDG_CACHE_HOME"])
        icons = list(cache.glob(f"rururav-tray-{proc.pid}-*/*.png"))
        self.assertEqual(len(icons), 1, list(cache.glob("*")))
        proc.terminate()
        _, err = proc.communicate(timeout=60)
        self.assertNotIn("cannot create the tray icon directory", err.decode(errors="replace"))

    def test_a_start_removes_what_ended_processes_left(self):
        tmp = Path(tempfile.mkdtemp(prefix="rururav-places-tmp-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        app = harness.AppRun(env={"TMPDIR": str(tmp), "FAKE_NO_LISTEN": "1"})
        self.addCleanup(app.close)
        cache = Path(app.env["XDG_CACHE_HOME"])
        cache.mkdir(parents=True)
        gone = ended_pid()
        live = subprocess.Popen(["sleep", "300"])
        self.addCleanup(lambda: (live.kill(), live.wait()))

        def plant(parent, name, file="file"):
            path = parent / name
            path.mkdir()
            (path / file).write_bytes(b"x" * 4096)
            return path
        removed = [plant(tmp, f"rururav-tray-{gone}-aaaaaa", "rururav-tray-0.png"),
                   plant(tmp, f"rururav-bridge-update-appimage-{gone}-bbbbbb",
                         "next_app.AppImage"),
                   plant(cache, f"rururav-bridge-update-appimage-{gone}-cccccc",
                         "next_app.AppImage"),
                   plant(cache, f"rururav-bridge-update-deb-{gone}-dddddd", "package.deb")]
        kept = [plant(tmp, f"rururav-tray-{live.pid}-eeeeee"),
                plant(tmp, f"rururav-bridge-update-appimage-{live.pid}-ffffff")]
        if os.geteuid() == 0:
            foreign = plant(tmp, f"rururav-tray-{gone}-gggggg")
            os.chown(foreign, OTHER_UID, OTHER_UID)
            kept.append(foreign)
        else:
            skips.note("a directory of another uid (chown needs root)")

        planted = {p.name for p in tmp.iterdir()}

        def new_icon_dirs():
            return [p for p in tmp.glob("rururav-tray-*") if p.name not in planted]

        # A start removes what ended processes left, and nothing else.
        first = app.start()
        first_dirs = harness.wait_for(new_icon_dirs, timeout=WAIT,
                                      what="the first instance's icon directory")
        for path in removed:
            self.assertFalse(path.exists(), path)
        for path in kept:
            self.assertTrue((path / "file").exists(), path)
        # An instance killed outright leaves its icon directory behind; the next start removes it.
        self.assertTrue(first_dirs[0].name.startswith(f"rururav-tray-{first.pid}-"), first_dirs)
        first.kill()
        first.wait(timeout=30)
        self.assertTrue(first_dirs[0].exists())
        planted |= {first_dirs[0].name}

        second = app.start()
        harness.wait_for(new_icon_dirs, timeout=WAIT, what="the second instance's icon directory")
        self.assertFalse(first_dirs[0].exists(), first_dirs[0])
        for path in kept:
            self.assertTrue((path / "file").exists(), path)
        # Ended once it is whole (its server launched, so its tray is built): its own directory
        # goes with it.
        def second_launched():
            for record in app.server_records():
                try:
                    if harness.application_of_server(record["pid"]) == second.pid:
                        return True
                except (OSError, ValueError, IndexError):
                    pass
            return False
        harness.wait_for(second_launched, timeout=WAIT, what="the second instance's server")
        second.terminate()
        second.communicate(timeout=60)
        self.assertEqual(sorted(p.name for p in tmp.iterdir()), sorted(p.name for p in kept))

if __name__ == "__main__":
    skips.main()
