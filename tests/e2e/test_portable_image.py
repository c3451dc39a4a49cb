"""The portable AppImage, checked file by file: what it asks of a host is no more than the oldest
release it supports has.

The program is built against the Debian 11 root (scripts/portable-root, made once and kept) with
cmake/portable-toolchain.cmake, and packed by packaging/make-packages with that root's libraries.
Then, from the image's own files:

- no ELF file in it (nor its runtime) needs a C library symbol version above glibc 2.31, or a C++
  library one above what Debian 11's libstdc++ has (GLIBCXX_3.4.28, CXXABI_1.3.12);
- the runtime is one static executable (no loader, no library);
- it carries none of the libraries that must come from the host (the C and C++ run time, GLib,
  the graphics stack and what it links, GStreamer), and every library a file of it needs is
  either inside or in the list AppRun checks;
- `--version` answers without FUSE and without unpacking anything;
- a library the host lacks stops AppRun with status 101 and one line naming it, before the
  program is loaded.

Whether the image then shows the dashboard on Debian 11, 12 and 13 is scripts/check-distros'."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402

RUNTIME = harness.BUILD_DIR / "packaging" / "appimage" / "appimage-runtime"
PORTABLE_BUILD = harness.BUILD_DIR / "portable"
VERSION = "1.3.2"
# Debian 11's C library and its C++ library (gcc 10).
FLOORS = {"GLIBC": (2, 31), "GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12)}
# What must come from the host, whatever the image is built from: its own statement, not the
# bundling script's.
HOST_ONLY = re.compile(
    r"^(ld-linux.*|libc|libm|libdl|libpthread|librt|libresolv|libstdc\+\+|libgcc_s|libatomic"
    r"|libGL|libEGL|libGLX|libGLdispatch|libGLESv2|libgbm|libdrm|libwayland-.*|libX11|libxcb.*"
    r"|libglib-2\.0|libgobject-2\.0|libgio-2\.0|libgmodule-2\.0|libgst.*|liborc-0\.4"
    r"|libfontconfig|libfreetype|libexpat|libz)\.so(\..*)?$")


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 1800)
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(str(a) for a in args[:3])} ... ended with status "
                             f"{done.returncode}:\n{(done.stdout + done.stderr)[-3000:]}")
    return done.stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed_versions(path):
    """{"GLIBC": [(2, 17), ...], ...}: the symbol versions the file needs of other files."""
    out = run("readelf", "-V", "-W", path, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
    needed = out.split("Version needs section", 1)
    found = {}
    if len(needed) == 2:
        for family, numbers in re.findall(r"Name: (GLIBC|GLIBCXX|CXXABI)_([0-9.]+)", needed[1]):
            found.setdefault(family, []).append(tuple(int(n) for n in numbers.split(".")))
    return found


def direct_needs(path):
    out = run("readelf", "-d", "-W", path, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


class PortableImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("making the Debian 11 root needs root")
        if not RUNTIME.exists():
            raise unittest.SkipTest("the image runtime is not built here")
        try:
            root = run(harness.SOURCE_DIR / "scripts" / "portable-root").strip().splitlines()[-1]
        except AssertionError as e:
            raise unittest.SkipTest(f"the Debian 11 root could not be made: {e}")
        cls.root = Path(root)
        # The portable program, built in its own tree below this one (incremental after the first).
        launcher = [f"-DCMAKE_{lang}_COMPILER_LAUNCHER=ccache" for lang in ("C", "CXX")
                    if shutil.which("ccache")]
        run("cmake", "-S", harness.SOURCE_DIR, "-B", PORTABLE_BUILD,
            f"-DCMAKE_TOOLCHAIN_FILE={harness.SOURCE_DIR / 'cmake' / 'portable-toolchain.cmake'}",
            f"-DRURURAV_SYSROOT={cls.root}", "-DRURURAV_BUILD_TESTS=OFF",
            "-DCMAKE_BUILD_TYPE=Release", *launcher)
        run("cmake", "--build", PORTABLE_BUILD, "-j", str(os.cpu_count() or 2), "--target",
            "rururav-bridge")
        cls.work = Path(tempfile.mkdtemp(prefix="portable-image-"))
        run(harness.SOURCE_DIR / "packaging" / "make-packages",
            "--app", PORTABLE_BUILD / "src" / "rururav-bridge",
            "--server", PORTABLE_BUILD / "src" / "bridge-server", "--version", VERSION,
            "--out", cls.work, "--formats", "appimage", "--runtime", RUNTIME,
            "--appimage-sysroot", cls.root, "--appimage-compression-level", "3")
        cls.image = cls.work / f"rururav-bridge-{VERSION}-x86_64.AppImage"
        run(cls.image, "--appimage-extract", cwd=cls.work)
        cls.appdir = cls.work / "squashfs-root"

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "work"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def elf_files(self):
        return [p for p in self.appdir.rglob("*")
                if p.is_file() and not p.is_symlink() and is_elf(p)]

    def test_no_file_needs_more_than_debian_11_has(self):
        files = self.elf_files() + [RUNTIME]
        self.assertGreater(len(files), 50, "the image holds its libraries")
        above = []
        for path in files:
            for family, versions in needed_versions(path).items():
                for version in versions:
                    if version > FLOORS[family]:
                        above.append(f"{path.relative_to(self.work) if path != RUNTIME else path}: "
                                     f"{family}_{'.'.join(map(str, version))}")
        self.assertEqual(above, [], "needs above the floor")

    def test_the_runtime_is_one_static_executable(self):
        headers = run("readelf", "-l", "-d", "-W", RUNTIME, env={"LC_ALL": "C",
                                                                  "PATH": os.environ["PATH"]})
        self.assertNotIn("INTERP", headers)
        self.assertEqual(direct_needs(RUNTIME), [])

    def test_carries_nothing_of_the_host_and_lacks_nothing_else(self):
        bundled = {p.name for p in (self.appdir / "usr" / "lib").iterdir() if p.is_file()}
        self.assertIn("libwebkit2gtk-4.0.so.37", bundled)
        self.assertEqual(sorted(n for n in bundled if HOST_ONLY.match(n)), [])
        listed = set((self.appdir / "usr/share/rururav/host-libraries").read_text().split())
        self.assertTrue({"libc.so.6", "libglib-2.0.so.0", "libEGL.so.1",
                         "libgstreamer-1.0.so.0"} <= listed)
        unmet = sorted({f"{path.name}: {name}" for path in self.elf_files()
                        for name in direct_needs(path) if name not in bundled | listed})
        self.assertEqual(unmet, [])

    def test_version_answers_without_fuse_or_unpacking(self):
        temporary = Path(tempfile.mkdtemp(prefix="portable-tmp-"))
        try:
            environment = dict(os.environ, APPIMAGE_EXTRACT_AND_RUN="1", TMPDIR=str(temporary),
                               XDG_RUNTIME_DIR=str(temporary))
            out = subprocess.run([str(self.image), "--version"], capture_output=True, text=True,
                                 timeout=30, env=environment, cwd=temporary)
            self.assertEqual((out.returncode, out.stdout), (0, f"rururav-bridge {VERSION}\n"),
                             out.stderr)
            self.assertEqual(list(temporary.iterdir()), [], "nothing unpacked")
        finally:
            shutil.rmtree(temporary, ignore_errors=True)

    def test_a_missing_host_library_is_one_line_and_status_101(self):
        listing = self.appdir / "usr/share/rururav/host-libraries"
        original = listing.read_text()
        try:
            listing.write_text(original + "libnot-on-this-system.so.9\n")
            out = subprocess.run([str(self.appdir / "AppRun"), "--version"], capture_output=True,
                                 text=True, timeout=30,
                                 env={"PATH": os.environ["PATH"], "HOME": str(self.work)})
        finally:
            listing.write_text(original)
        self.assertEqual(out.returncode, 101, out.stderr)
        self.assertEqual(out.stdout, "")
        lines = out.stderr.splitlines()
        self.assertEqual(len(lines), 1, out.stderr)
        self.assertIn("libnot-on-this-system.so.9", lines[0])
        self.assertNotIn("libc.so.6", lines[0])


if __name__ == "__main__":
    skips.main(verbosity=2)
