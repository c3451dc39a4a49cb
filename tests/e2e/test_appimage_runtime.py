"""The AppImage runtime (packaging/appimage/runtime.c) and make-image, with real FUSE mounts, real
mksquashfs images and real processes: a toy AppDir whose AppRun reports what it was given and what
it can do, run through FUSE, through an extracted copy (asked for, or because FUSE is unusable in
a mount namespace where /dev/fuse is /dev/null), with signals, with leftovers, and extracted; and
files that are not whole images."""

import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import skips  # noqa: E402

BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
RUNTIME = Path(os.environ.get("RURURAV_APPIMAGE_RUNTIME",
                              BUILD_DIR / "packaging" / "appimage" / "appimage-runtime"))
MAKE_IMAGE = SOURCE_DIR / "packaging" / "appimage" / "make-image"
VERSION_READER = Path(os.environ.get("RURURAV_VERSION_READER",
                                     BUILD_DIR / "tests" / "support" / "program_version_reader"))

HELLO = "hello from inside the image\n"

# Reports its environment, working directory and arguments, whether a file inside is readable,
# whether APPDIR takes a write and how it is mounted; then does what TOY_MODE says.
APPRUN = r"""#!/bin/sh
echo "APPIMAGE=$APPIMAGE"
echo "APPDIR=$APPDIR"
echo "OWD=$OWD"
echo "CWD=$(pwd)"
echo "UID=$(id -u)"
echo "APPDIR_MODE=$(stat -c %a "$APPDIR")"
for a in "$@"; do echo "ARG=$a"; done
[ "$(cat "$APPDIR/data/hello.txt")" = "hello from inside the image" ] && echo READ=ok || echo READ=failed
if touch "$APPDIR/written" 2>/dev/null; then echo WRITE=allowed; else echo WRITE=refused; fi
awk -v dir="$APPDIR" '$5 == dir { print "MOUNT=" $6 }' /proc/self/mountinfo
case "$TOY_MODE" in
    exit:*) exit "${TOY_MODE#exit:}" ;;
    kill:*) kill -s "${TOY_MODE#kill:}" $$ ;;
    wait)
        sleep 60 </dev/null >/dev/null 2>&1 &
        sleeper=$!
        trap 'kill $sleeper; echo GOT=TERM; exit 43' TERM
        trap 'kill $sleeper; echo GOT=INT; exit 42' INT
        trap 'kill $sleeper; echo GOT=HUP; exit 41' HUP
        echo $$ >"$TOY_READY.part" && mv "$TOY_READY.part" "$TOY_READY"
        wait $sleeper
        exit 0 ;;
    leave)
        # A process left behind, still reading from the image after AppRun has ended.
        exec 3<"$APPDIR/bin/big"  # (a file not read before: nothing of it is cached)
        (sleep 2; cat <&3 >"$TOY_LATE.part"; mv "$TOY_LATE.part" "$TOY_LATE") </dev/null >/dev/null 2>&1 &
        exit 0 ;;
esac
exit 0
"""

# The tree of the toy AppDir: (path, kind, mode or link target, content).
TREE = [
    ("AppRun", "file", 0o755, APPRUN),
    ("data", "dir", 0o750, None),
    ("data/hello.txt", "file", 0o640, HELLO),
    ("data/empty", "file", 0o600, ""),
    ("data/link-to-hello", "link", "hello.txt", None),
    ("data/outside", "link", "/etc", None),
    ("data/up", "link", "../../../escape-target", None),
    ("bin", "dir", 0o755, None),
    ("bin/tool", "file", 0o755, "#!/bin/sh\nexit 0\n"),
    ("bin/big", "file", 0o644, "0123456789abcdef" * 40000),
    ("locked", "dir", 0o555, None),
    ("locked/inside", "file", 0o444, "x"),
]


def build_appdir(root: Path, tree=TREE):
    for path, kind, mode, content in tree:
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if kind == "dir":
            target.mkdir(exist_ok=True)
        elif kind == "link":
            target.symlink_to(mode)
        else:
            target.write_text(content)
            target.chmod(mode)
    for path, kind, mode, _ in tree:
        if kind == "dir":
            (root / path).chmod(mode)


def snapshot(root: Path):
    """Everything below root: kind, permission bits, link target or content."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            st = path.lstat()
            rel = str(path.relative_to(root))
            if stat.S_ISLNK(st.st_mode):
                result[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                result[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                result[rel] = ("file", stat.S_IMODE(st.st_mode), path.read_bytes())
    return result


def make_image(runtime, appdir, out, version=None, env=None, check=True):
    args = [str(MAKE_IMAGE), "--runtime", str(runtime), "--appdir", str(appdir), "--out", str(out)]
    if version:
        args += ["--version", version]
    result = subprocess.run(args, capture_output=True, text=True, timeout=120,
                            env={**os.environ, **(env or {})})
    if check and result.returncode != 0:
        raise AssertionError(f"make-image failed ({result.returncode}): {result.stderr}")
    return result


def mounted_paths(below: Path):
    """The mount points under `below` (other runs on this machine mount elsewhere at the same time)."""
    points = {line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()}
    return {p for p in points if p.startswith(str(below) + "/")}


def report(stdout):
    values = {}
    for line in stdout.splitlines():
        key, _, value = line.partition("=")
        values.setdefault(key, []).append(value)
    return values


class RuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-appimage-"))
        cls.appdir = cls.work / "AppDir"
        build_appdir(cls.appdir)
        # The version record is added before the image is appended: the runtime must still find
        # its image behind the moved section header table.
        cls.image = cls.work / "images" / "Toy.AppImage"
        make_image(RUNTIME, cls.appdir, cls.image, version="1.3.3")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["chmod", "-R", "u+rwX", str(cls.work)], check=False)
        subprocess.run(["rm", "-rf", str(cls.work)], check=False)

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(dir=self.work, prefix="tmpdir-"))
        self.owd = Path(tempfile.mkdtemp(dir=self.work, prefix="owd-"))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("APPIMAGE", "APPDIR", "OWD")}
        env.update({"TMPDIR": str(self.tmp), "TOY_MODE": "exit:0", **extra})
        return env

    def assert_clean(self, appdir):
        """Nothing of the run is left: no mount, no mount point, nothing in TMPDIR."""
        self.assertFalse(os.path.lexists(appdir), appdir)
        self.assertEqual(mounted_paths(self.work), set())
        self.assertEqual(list(self.tmp.iterdir()), [])

    def run_image(self, command, env, timeout=60):
        return subprocess.run([str(c) for c in command], cwd=self.owd, env=env, capture_output=True,
                              text=True, timeout=timeout)

    def test_runs_apprun_with_environment_arguments_and_status(self):
        # A symlink to the image and a relative path: APPIMAGE is the image's resolved path.
        (self.owd / "via-link").symlink_to(self.image)
        relative = os.path.relpath(self.image, self.owd)
        root = os.geteuid() == 0
        # FUSE unusable: /dev/fuse is /dev/null in a mount namespace of its own.
        unusable = ["unshare", "-m" if root else "-rm", "sh", "-c",
                    'mount --bind /dev/null /dev/fuse && exec "$@"', "sh"]
        # An unprivileged user with FUSE usable (this machine's /dev/fuse is root's alone, so a
        # mount namespace gets a FUSE device node open to all): the mount goes through fusermount3.
        devdir = self.work / "dev"
        devdir.mkdir(exist_ok=True)
        unprivileged = ["unshare", "-m", "sh", "-c",
                        'mount -t tmpfs none "$0" && mknod -m 666 "$0/fuse" c 10 229 && '
                        'mount --bind "$0/fuse" /dev/fuse && '
                        'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"', devdir]
        cases = [
            # name, command prefix, extra env, appdir prefix, expected stderr lines
            ("fuse", [], {}, ".mount_rururav-", []),
            ("fuse unprivileged", unprivileged, {}, ".mount_rururav-", []),
            ("extract-and-run asked", [], {"APPIMAGE_EXTRACT_AND_RUN": "1"}, ".extracted_rururav-", []),
            ("fuse unusable", unusable, {}, ".extracted_rururav-",
             [r"cannot mount the image with FUSE \(.*\); running from an extracted copy instead"]),
        ]
        for path in (self.work, self.image.parent, self.owd):
            path.chmod(0o755)
        self.tmp.chmod(0o1777)
        for name, prefix, extra, appdir_prefix, stderr_lines in cases:
            if name == "fuse unprivileged" and not root:
                continue  # it needs root to set up its device node
            for path in (self.owd / "via-link", relative):
                for args, code in ((["plain", "two words", "", "--flag=x"], 0), (["x"], 7)):
                    with self.subTest(name=name, path=str(path), code=code):
                        result = self.run_image(prefix + [path] + args,
                                                self.env(TOY_MODE=f"exit:{code}", **extra))
                        self.assertEqual(result.returncode, code, result.stderr)
                        lines = result.stderr.splitlines()
                        self.assertEqual(len(lines), len(stderr_lines), result.stderr)
                        for line, pattern in zip(lines, stderr_lines):
                            self.assertRegex(line, r"^Toy\.AppImage: " + pattern + "$")
                        got = report(result.stdout)
                        self.assertEqual(got["APPIMAGE"], [str(self.image)])
                        self.assertEqual(got["OWD"], [str(self.owd)])
                        self.assertEqual(got["CWD"], [str(self.owd)])
                        self.assertEqual(got.get("ARG", []), args)
                        self.assertEqual(got["READ"], ["ok"])
                        appdir = got["APPDIR"][0]
                        self.assertEqual(str(Path(appdir).parent), str(self.tmp))
                        self.assertTrue(Path(appdir).name.startswith(appdir_prefix), appdir)
                        self.assertEqual(got["UID"], ["65534" if name == "fuse unprivileged"
                                                      else str(os.geteuid())])
                        if appdir_prefix == ".extracted_rururav-":
                            self.assertEqual(got["APPDIR_MODE"], ["700"])  # private, not the root's 755
                        if name.startswith("fuse") and name != "fuse unusable":
                            self.assertEqual(got["WRITE"], ["refused"])
                            self.assertEqual(len(got["MOUNT"]), 1)
                            self.assertIn("ro", got["MOUNT"][0].split(","))
                        self.assert_clean(appdir)

    def test_cleans_up_after_signals_and_failures(self):
        bad = self.work / "bad-AppDir"
        build_appdir(bad, [("AppRun", "file", 0o755, "#!/nonexistent/interpreter\n"),
                           ("data", "dir", 0o755, None)])
        bad_image = self.work / "images" / "Bad.AppImage"
        make_image(RUNTIME, bad, bad_image)
        for extract in ("", "1"):
            cases = [
                # AppRun killed by a signal: the shell's way, 128 + the signal.
                ("apprun killed", self.image, {"TOY_MODE": "kill:KILL"}, None, 128 + signal.SIGKILL),
                ("apprun segv", self.image, {"TOY_MODE": "kill:SEGV"}, None, 128 + signal.SIGSEGV),
                # Signals to the runtime reach AppRun, which ends in its own way.
                ("sigterm forwarded", self.image, {"TOY_MODE": "wait"}, signal.SIGTERM, 43),
                ("sigint forwarded", self.image, {"TOY_MODE": "wait"}, signal.SIGINT, 42),
                ("sighup forwarded", self.image, {"TOY_MODE": "wait"}, signal.SIGHUP, 41),
                ("apprun cannot start", bad_image, {}, None, 127),
            ]
            for name, image, extra, sig, code in cases:
                with self.subTest(name=name, extract=extract):
                    ready = self.work / "ready"
                    ready.unlink(missing_ok=True)
                    env = self.env(TOY_READY=str(ready), APPIMAGE_EXTRACT_AND_RUN=extract, **extra)
                    process = subprocess.Popen([str(image), "arg"], cwd=self.owd, env=env,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               text=True)
                    if sig is not None:
                        deadline = time.monotonic() + 30
                        while not ready.exists() and process.poll() is None and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertTrue(ready.exists(), "AppRun never got ready")
                        process.send_signal(sig)
                    stdout, stderr = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, code, stderr)
                    if sig is not None:
                        self.assertIn(f"GOT={signal.Signals(sig).name[3:]}", stdout)
                    if name == "apprun cannot start":
                        self.assertRegex(stderr, r"^Bad\.AppImage: cannot run /.*/AppRun: No such file or directory\n$")
                    else:
                        self.assertEqual(stderr, "")
                    # Every run reported its directory, except the one whose AppRun never ran.
                    appdirs = report(stdout).get("APPDIR", [])
                    for appdir in appdirs:
                        self.assert_clean(appdir)
                    self.assertEqual(list(self.tmp.iterdir()), [])
                    self.assertEqual(mounted_paths(self.work), set())

    def test_process_left_behind_keeps_reading_after_unmount(self):
        late = self.work / "late.txt"
        late.unlink(missing_ok=True)
        result = self.run_image([self.image], self.env(TOY_MODE="leave", TOY_LATE=str(late)))
        self.assertEqual(result.returncode, 0, result.stderr)
        appdir = report(result.stdout)["APPDIR"][0]
        # Unmounted (lazily) and gone for everyone else at once...
        self.assert_clean(appdir)
        # ...while the file it held open is still served to it.
        deadline = time.monotonic() + 30
        while not late.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(late.read_text(), (self.appdir / "bin" / "big").read_text())

    def test_runtime_killed_outright_still_unmounts(self):
        ready = self.work / "ready-killed"
        ready.unlink(missing_ok=True)
        process = subprocess.Popen([str(self.image)], cwd=self.owd, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True,
                                   env=self.env(TOY_MODE="wait", TOY_READY=str(ready)))
        deadline = time.monotonic() + 30
        while not ready.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        apprun = int(ready.read_text())
        try:
            process.kill()
            process.wait(timeout=30)
            # The serving process notices, unmounts and then removes the mount point; AppRun,
            # still running, is left alone.
            deadline = time.monotonic() + 30
            while ((mounted_paths(self.work) or any(self.tmp.iterdir()))
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            self.assertEqual(mounted_paths(self.work), set())
            self.assertEqual(list(self.tmp.iterdir()), [])
            os.kill(apprun, 0)
        finally:
            os.kill(apprun, signal.SIGTERM)
        self.assertIn("GOT=TERM", process.stdout.read())

    def test_runtime_killed_outright_extracted_copy_goes_when_apprun_ends(self):
        ready = self.work / "ready-killed-extracted"
        ready.unlink(missing_ok=True)
        process = subprocess.Popen([str(self.image)], cwd=self.owd, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True,
                                   env=self.env(TOY_MODE="wait", TOY_READY=str(ready),
                                                APPIMAGE_EXTRACT_AND_RUN="1"))
        deadline = time.monotonic() + 30
        while not ready.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        apprun = int(ready.read_text())
        try:
            process.kill()
            process.wait(timeout=30)
            # AppRun still runs from the copy: it stays while AppRun needs it.
            time.sleep(0.5)
            copies = [p.name for p in self.tmp.iterdir()]
            self.assertEqual(len(copies), 1, copies)
            self.assertRegex(copies[0], rf"^\.extracted_rururav-{process.pid}-")
            self.assertTrue((self.tmp / copies[0] / "AppRun").exists())
        finally:
            os.kill(apprun, signal.SIGTERM)
        self.assertIn("GOT=TERM", process.stdout.read())
        # Once AppRun has ended, the copy goes, though its runtime was killed.
        deadline = time.monotonic() + 30
        while any(self.tmp.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(list(self.tmp.iterdir()), [])

    def test_extract_writes_the_appdir_tree(self):
        out = Path(tempfile.mkdtemp(dir=self.work, prefix="extract-"))
        result = subprocess.run([str(self.image), "--appimage-extract"], cwd=out, env=self.env(),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(snapshot(out / "squashfs-root"), snapshot(self.appdir))
        self.assertEqual(stat.S_IMODE((out / "squashfs-root").stat().st_mode),
                         stat.S_IMODE(self.appdir.stat().st_mode))
        # A second extraction does not write into the first.
        again = subprocess.run([str(self.image), "--appimage-extract"], cwd=out, env=self.env(),
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr, "Toy.AppImage: squashfs-root already exists here: move it away first\n")

    def test_hostile_image_stays_inside(self):
        """An image crafted with a ".." entry, and with a directory entry of the same name as a link
        that points outside (two entries mksquashfs never makes, so the names are patched in the
        uncompressed directory table): nothing lands outside squashfs-root."""
        outside = self.work / "outside-target"
        outside.mkdir(exist_ok=True)
        appdir = self.work / "hostile-AppDir"
        build_appdir(appdir, [
            ("AppRun", "file", 0o755, "#!/bin/sh\nexit 0\n"),
            ("QX", "dir", 0o755, None),  # becomes ".."
            ("QX/dotdot-payload", "file", 0o644, "payload"),
            ("evilZ", "dir", 0o755, None),  # becomes "evilA", the link's name
            ("evilZ/link-payload", "file", 0o644, "payload"),
            ("ok.txt", "file", 0o644, "fine"),
        ])
        (appdir / "evilA").symlink_to(outside)
        squashfs = self.work / "hostile.squashfs"
        subprocess.run(["mksquashfs", str(appdir), str(squashfs), "-root-owned", "-noappend",
                        "-noI", "-noD", "-noF", "-noX", "-quiet"], check=True, capture_output=True)
        data = bytearray(squashfs.read_bytes())
        for old, new in ((b"QX", b".."), (b"evilZ", b"evilA")):
            self.assertEqual(data.count(old), 1, old)
            index = data.index(old)
            data[index:index + len(old)] = new
        image = self.work / "images" / "Hostile.AppImage"
        image.write_bytes(RUNTIME.read_bytes() + bytes(data))
        image.chmod(0o755)

        out = Path(tempfile.mkdtemp(dir=self.work, prefix="hostile-"))
        result = subprocess.run([str(image), "--appimage-extract"], cwd=out, env=self.env(),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn('refusing the entry ".."', result.stderr)
        self.assertIn("evilA", result.stderr)
        root = out / "squashfs-root"
        self.assertEqual((root / "ok.txt").read_text(), "fine")
        self.assertEqual(os.readlink(root / "evilA"), str(outside))
        self.assertEqual(list(outside.iterdir()), [])
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["squashfs-root"])
        self.assertEqual([p for p in self.work.glob("**/*-payload") if appdir not in p.parents], [])

    def test_files_that_are_not_whole_images(self):
        runtime_bytes = RUNTIME.read_bytes()
        image_bytes = self.image.read_bytes()
        squashfs_start = section_table_end(image_bytes)
        bytes_used = int.from_bytes(image_bytes[squashfs_start + 40:squashfs_start + 48], "little")
        cases = [
            ("runtime alone", runtime_bytes, r"this file holds no image \(it is the runtime alone\)"),
            ("truncated", image_bytes[:squashfs_start + bytes_used - 1],
             r"the image in this file is truncated \(\d+ of \d+ bytes\)"),
            ("superblock cut", image_bytes[:squashfs_start + 20],
             r"the image in this file is truncated \(20 bytes after the runtime\)"),
            ("not squashfs", runtime_bytes + b"not an image at all" * 300,
             r"the data after the runtime \(at byte \d+\) is not a SquashFS image"),
        ]
        for name, content, message in cases:
            with self.subTest(name=name):
                path = self.work / "images" / "Broken.AppImage"
                path.write_bytes(content)
                path.chmod(0o755)
                for args in ([], ["--appimage-extract"]):
                    result = self.run_image([path] + args, self.env(), timeout=30)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr, r"^Broken\.AppImage: " + message + r"\n$")
                    self.assertEqual(list(self.tmp.iterdir()), [])
                    self.assertFalse((self.owd / "squashfs-root").exists())


def section_table_end(data: bytes):
    shoff = int.from_bytes(data[40:48], "little")
    shentsize = int.from_bytes(data[58:60], "little")
    shnum = int.from_bytes(data[60:62], "little")
    return shoff + shentsize * shnum


class MakeImageTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="rururav-make-image-"))
        self.appdir = self.work / "AppDir"
        build_appdir(self.appdir, TREE[:4])

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=False)

    def test_image_layout_version_record_and_reproducibility(self):
        for version in (None, "1.3.3", "2.0.0-rc.1"):
            with self.subTest(version=version):
                out = self.work / f"out-{version}" / "Toy.AppImage"
                make_image(RUNTIME, self.appdir, out, version=version)
                data = out.read_bytes()
                self.assertEqual(data[:4], b"\x7fELF")
                self.assertEqual(data[8:11], b"AI\x02")
                self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o755)
                # The SquashFS image starts exactly where the section header table ends.
                self.assertEqual(data[section_table_end(data):][:4], b"hsqs")
                reader = subprocess.run([str(VERSION_READER), str(out)], capture_output=True,
                                        text=True, timeout=30)
                self.assertEqual(reader.returncode, 0, reader.stderr)
                self.assertEqual(reader.stdout.strip(), version or "none")
                run = subprocess.run([str(out), "a"], capture_output=True, text=True, timeout=60,
                                     env={**os.environ, "TOY_MODE": "exit:5"})
                self.assertEqual(run.returncode, 5, run.stderr)
                self.assertIn("ARG=a", run.stdout)

        images = []
        for i in range(2):
            out = self.work / f"same-{i}.AppImage"
            make_image(RUNTIME, self.appdir, out, version="1.3.3", env={"SOURCE_DATE_EPOCH": "1700000000"})
            images.append(out.read_bytes())
            os.utime(self.appdir / "data" / "hello.txt")  # a later time stamp changes nothing
        self.assertEqual(images[0], images[1])

    def test_refuses_what_would_make_a_broken_image(self):
        padded = self.work / "padded-runtime"
        padded.write_bytes(RUNTIME.read_bytes() + b"\0" * 16)
        not_elf = self.work / "not-elf"
        not_elf.write_text("#!/bin/sh\n")
        no_apprun = self.work / "NoAppRun"
        no_apprun.mkdir()
        cases = [
            ("runtime with bytes after its section table", padded, self.appdir, None,
             r"section header table ends at byte \d+ but the file has \d+ bytes"),
            ("runtime not ELF", not_elf, self.appdir, None, r"is not an ELF file"),
            ("no AppRun", RUNTIME, no_apprun, None, r"has no executable AppRun"),
            ("bad version", RUNTIME, self.appdir, "1.3.3 evil", r"not a version"),
        ]
        for name, runtime, appdir, version, message in cases:
            with self.subTest(name=name):
                out = self.work / "refused.AppImage"
                result = make_image(runtime, appdir, out, version=version, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, r"^make-image: .*" + message)
                self.assertFalse(out.exists())


if __name__ == "__main__":
    skips.main(verbosity=2)
