"""The Debian and RPM packages, built from this build tree's executable with packaging/make-packages
and inspected with the package systems' own tools: header fields, file lists and modes, the
package-kind mark of the executable inside each package, the desktop entry, and the checkers
(lintian, rpmlint)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import skips  # noqa: E402

BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
CONFIG = json.loads((BUILD_DIR / "packaging" / "package-test.json").read_text())

NAME = "rururav-bridge"
SYNOPSIS = "Rururav Bridge - Connect your 3D printers to Rururav"
LIB = f"/usr/lib/{NAME}"
EXECUTABLES = {f"{LIB}/{NAME}", f"{LIB}/bridge-server"}
SHARED_FILES = EXECUTABLES | {
    f"/usr/share/applications/{NAME}.desktop",
    f"/usr/share/icons/hicolor/32x32/apps/{NAME}.png",
    f"/usr/share/icons/hicolor/128x128/apps/{NAME}.png",
    f"/usr/share/icons/hicolor/256x256/apps/{NAME}.png",
    f"/usr/share/man/man1/{NAME}.1.gz",
    "/usr/share/metainfo/com.rururav.bridge.metainfo.xml",
}
METAINFO = "usr/share/metainfo/com.rururav.bridge.metainfo.xml"
# The tray library is loaded at run time: no scan finds it, so each package names it itself.
TRAY_DEB = "libayatana-appindicator3-1 | libappindicator3-1"
TRAY_RPM = "(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit))"
# What the rpm may require besides the tray library: glibc and GCC's run time (with their symbol
# versions), GTK 3 with the GLib and GdkPixbuf it is built on, WebKitGTK 4.1 with its
# JavaScriptCore, libcurl and libarchive, each by soname.
RPM_ALLOWED = re.compile(
    r"(?:(?:ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6)\((?:GLIBC_[\d.]+)?\)"
    r"|libstdc\+\+\.so\.6\((?:(?:GLIBCXX|CXXABI)_[\d.]+)?\)"
    r"|libgcc_s\.so\.1\((?:GCC_[\d.]+)?\)"
    r"|(?:libgtk-3|libgdk-3)\.so\.0\(\)"
    r"|lib(?:glib|gobject|gio)-2\.0\.so\.0\(\)|libgdk_pixbuf-2\.0\.so\.0\(\)"
    r"|lib(?:webkit2gtk|javascriptcoregtk)-4\.1\.so\.0\(\)"
    r"|libcurl\.so\.4\(\)|libarchive\.so\.13\(\))"
    r"\(64bit\)")
DEB_FILES = SHARED_FILES | {f"/usr/share/doc/{NAME}/copyright", f"/usr/share/doc/{NAME}/changelog.gz"}
SYMLINK = (f"/usr/bin/{NAME}", f"../lib/{NAME}/{NAME}")
ICON_SIZES = {"32x32": (32, 32), "128x128": (128, 128), "256x256": (256, 256)}


def run(*args, cwd=None, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                            timeout=600)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def make_packages(out, version, formats="deb rpm"):
    run(CONFIG["make_packages"], "--app", CONFIG["app"], "--server", CONFIG["server"],
        "--version", version, "--out", out, "--formats", formats)


def read_kind(executable):
    return run(CONFIG["kind_reader"], executable).stdout.strip()


def build_id(executable):
    match = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", executable).stdout)
    return match.group(1) if match else None


def embedded_module(executable, out, section=".rururav_app"):
    """The module carried inside an executable in section (by default the application's), dumped
    to out."""
    run("objcopy", "--dump-section", f"{section}={out}", executable, f"{out}.scratch")
    Path(f"{out}.scratch").unlink()
    return out


def png_size(path):
    data = Path(path).read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-packages-"))
        cls.version = CONFIG["version"]
        make_packages(cls.work / "out", cls.version)
        cls.deb = cls.work / "out" / f"{NAME}_{cls.version}_amd64.deb"
        cls.rpm = cls.work / "out" / f"{NAME}-{cls.version}-1.x86_64.rpm"
        cls.deb_root = cls.work / "deb-root"
        cls.rpm_root = cls.work / "rpm-root"
        if cls.deb.exists():
            run("dpkg-deb", "-x", cls.deb, cls.deb_root)
        if cls.rpm.exists():
            cls.rpm_root.mkdir()
            rpm2cpio = subprocess.Popen(["rpm2cpio", str(cls.rpm)], stdout=subprocess.PIPE)
            subprocess.run(["cpio", "-idm", "--quiet"], stdin=rpm2cpio.stdout, cwd=cls.rpm_root,
                           check=True, timeout=300)
            rpm2cpio.stdout.close()
            assert rpm2cpio.wait(timeout=300) == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_both_packages_are_built_under_their_names(self):
        self.assertEqual(sorted(p.name for p in (self.work / "out").iterdir()),
                         sorted([self.deb.name, self.rpm.name]))

    def test_deb_control_fields(self):
        info = run("dpkg-deb", "--info", self.deb).stdout
        fields = {}
        for line in run("dpkg-deb", "--field", self.deb).stdout.splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        self.assertEqual(fields["Package"], NAME)
        self.assertEqual(fields["Version"], self.version)
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertEqual(fields["Description"], SYNOPSIS)
        self.assertIn(f" Description: {SYNOPSIS}\n", info)
        # The libraries the executables link against are declared (derived by dpkg-shlibdeps);
        # libsodium is linked in and the demo server needs no HTTP library, so neither is a
        # dependency (their package names differ between Debian releases). pkexec, the updater's
        # first privileged-install tool, is recommended; nothing else is declared: no conflicts,
        # replaces or provides.
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4"):
            self.assertIn(library, depends)
        for library in depends:
            self.assertNotRegex(library, r"^lib(sodium|cpp-httplib)", fields["Depends"])
        self.assertIn(TRAY_DEB, [d.strip() for d in fields["Depends"].split(",")])
        self.assertEqual(fields["Recommends"], "pkexec")
        for absent in ("Suggests", "Conflicts", "Replaces", "Provides", "Pre-Depends"):
            self.assertNotIn(absent, fields)
        # No maintainer scripts.
        control_files = set(re.findall(r"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s*(\S+)", info, re.M))
        self.assertEqual(control_files, {"control", "md5sums"})

    def test_deb_files_modes_and_symlink(self):
        files, links, dirs = {}, {}, set()
        for line in run("dpkg-deb", "--contents", self.deb).stdout.splitlines():
            parts = line.split()
            mode, owner, path = parts[0], parts[1], parts[5].removeprefix(".").rstrip("/")
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
                dirs.add(path)
            elif mode.startswith("l"):
                links[path] = parts[7]
            else:
                files[path] = mode
        self.assertEqual(set(files), DEB_FILES)
        self.assertEqual(links, dict([SYMLINK]))
        for path, mode in files.items():
            self.assertEqual(mode, "-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--", path)
        self.assertIn(LIB, dirs)

    def test_rpm_header(self):
        info = run("rpm", "-qip", self.rpm).stdout
        header = dict(re.findall(r"^(\w[\w ]*?)\s*: (.*)$", info, re.M))
        self.assertEqual(header["Name"], NAME)
        self.assertEqual(header["Version"], self.version)
        self.assertEqual(header["Release"], "1")
        self.assertEqual(header["Epoch"], "0")
        self.assertEqual(header["Architecture"], "x86_64")
        self.assertEqual(header["Summary"], SYNOPSIS)
        # The libraries of the module inside the application are required too, not only those of
        # the files rpmbuild scanned.
        requires = set(run("rpm", "-qpR", self.rpm).stdout.split())
        for library in ("libgtk-3.so.0()(64bit)", "libwebkit2gtk-4.1.so.0()(64bit)",
                        "libcurl.so.4()(64bit)", "libglib-2.0.so.0()(64bit)"):
            self.assertIn(library, requires)
        for tag in ("RECOMMENDS", "SUGGESTS", "CONFLICTS", "OBSOLETES"):
            self.assertEqual(run("rpm", "-qp", f"--{tag.lower()}", self.rpm).stdout.strip(), "", tag)

    def test_rpm_requires_only_what_rpm_distributions_provide(self):
        requires = run("rpm", "-qpR", self.rpm).stdout.splitlines()
        self.assertIn(TRAY_RPM, requires)
        for soname in ("libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libcurl.so.4",
                       "libarchive.so.13", "libglib-2.0.so.0"):
            self.assertIn(f"{soname}()(64bit)", requires)
        for requirement in requires:
            with self.subTest(requirement=requirement):
                # One of the libraries every rpm desktop with WebKitGTK 4.1 has, by soname, with
                # symbol versions only where the library's upstream defines them (glibc, GCC's
                # run time); never a Debian package name, a symbol version of Debian's build
                # (libcurl's CURL_OPENSSL_4), or a library whose soname differs between
                # distributions (libsodium) or that they do not ship as one (cpp-httplib).
                self.assertTrue(
                    requirement in (TRAY_RPM, "rtld(GNU_HASH)")
                    or requirement.startswith("rpmlib(")
                    or RPM_ALLOWED.fullmatch(requirement), requirement)

    def test_metainfo_is_valid_and_names_this_release_and_the_desktop_entry(self):
        import xml.etree.ElementTree as ElementTree
        self.assertTrue(shutil.which("appstreamcli"), "appstreamcli is not installed")
        for root in (self.deb_root, self.rpm_root):
            metainfo = root / METAINFO
            result = run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            component = ElementTree.parse(metainfo).getroot()
            self.assertEqual(component.findtext("id"), "com.rururav.bridge")
            self.assertEqual(component.findtext("launchable"), f"{NAME}.desktop")
            self.assertTrue((root / "usr/share/applications" / f"{NAME}.desktop").is_file())
            self.assertEqual([r.get("version") for r in component.iter("release")], [self.version])
            self.assertEqual(len(component.findall("screenshots/screenshot")), 2)

    def test_rpm_files_modes_and_symlink(self):
        listed = set(run("rpm", "-qlp", self.rpm).stdout.split())
        self.assertEqual(listed, SHARED_FILES | {LIB, SYMLINK[0]})
        # --dump: path size mtime digest mode owner group isconfig isdoc rdev symlink
        for line in run("rpm", "-qp", "--dump", self.rpm).stdout.splitlines():
            path, _, _, _, mode, owner, group, *_, link = line.split()
            self.assertEqual((owner, group), ("root", "root"), path)
            mode = int(mode, 8)
            if path == SYMLINK[0]:
                self.assertEqual(link, SYMLINK[1])
            elif path == LIB:
                self.assertEqual(mode, 0o40755)
            else:
                self.assertEqual(mode, 0o100755 if path in EXECUTABLES else 0o100644, path)

    def test_executable_inside_each_package_carries_its_kind(self):
        self.assertTrue(CONFIG["kind_reader"], "the package_kind_reader tool was not built")
        self.assertEqual(read_kind(self.deb_root / LIB.lstrip("/") / NAME), "deb")
        self.assertEqual(read_kind(self.rpm_root / LIB.lstrip("/") / NAME), "rpm")
        # Packaging marks copies: the build tree's executable stays unmarked.
        self.assertEqual(read_kind(CONFIG["app"]), "unknown")
        # The packaged files are this build's programs (stripped, so compared by build id), the
        # application one file with its module inside, and the symlink reaches the application
        # from /usr/bin.
        for root in (self.deb_root, self.rpm_root):
            lib = root / LIB.lstrip("/")
            self.assertEqual(build_id(lib / NAME), build_id(CONFIG["app"]))
            module = embedded_module(lib / NAME, self.work / f"{root.name}-module.so")
            self.assertEqual(build_id(module), build_id(CONFIG["module"]))
            self.assertIsNone(re.search(r"\.debug_info|\.symtab", run("readelf", "-S", module).stdout),
                              "the module inside is stripped")
            extension = embedded_module(lib / NAME, self.work / f"{root.name}-extension.so",
                                        section=".rururav_web_channel")
            self.assertEqual(build_id(extension), build_id(CONFIG["extension"]))
            self.assertIsNone(re.search(r"\.debug_info|\.symtab",
                                        run("readelf", "-S", extension).stdout),
                              "the web-process extension inside is stripped")
            self.assertEqual(build_id(lib / "bridge-server"), build_id(CONFIG["server"]))
            self.assertEqual((root / "usr/bin" / NAME).resolve(), (lib / NAME).resolve())

    def test_icons_and_desktop_entry(self):
        for root in (self.deb_root, self.rpm_root):
            for size, pixels in ICON_SIZES.items():
                icon = root / f"usr/share/icons/hicolor/{size}/apps/{NAME}.png"
                self.assertEqual(png_size(icon), pixels, icon)
            entry = root / f"usr/share/applications/{NAME}.desktop"
            result = run("desktop-file-validate", entry, check=False)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
            keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
            self.assertEqual(keys["Exec"], NAME)
            self.assertEqual(keys["Icon"], NAME)
            self.assertEqual(keys["Name"], "Rururav Bridge")
            self.assertTrue((root / "usr/bin" / keys["Exec"]).is_symlink())

    def test_lintian_finds_no_error_or_warning(self):
        result = run("lintian", "--fail-on", "error,warning", self.deb, check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_rpmlint_finds_no_error_but_the_missing_signature(self):
        if not shutil.which("rpmlint"):
            self.skipTest("rpmlint is not installed")
        result = run("rpmlint", self.rpm, check=False)
        errors = re.findall(r"^\S+: E: (\S+)", result.stdout, re.M)
        # Release packages are signed by the release process, not by the package build.
        self.assertEqual(errors, ["no-signature"], result.stdout)


class TrayLibraryDependencyTest(unittest.TestCase):
    """A system like this one but without the tray library: the machine's package database less the
    tray library and the packages built on it. dpkg refuses the .deb there for that dependency
    alone, and apt (simulating, against that database and the archive's package lists) installs
    the tray library with it."""

    TRAY_PACKAGES = {"libayatana-appindicator3-1", "libappindicator3-1"}

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-packages-"))
        make_packages(cls.work / "out", CONFIG["version"], formats="deb")
        cls.deb = cls.work / "out" / f"{NAME}_{CONFIG['version']}_amd64.deb"
        # Every installed package that is, or depends on, a tray library is left out.
        stanzas = Path("/var/lib/dpkg/status").read_text().strip("\n").split("\n\n")

        def needs_tray(stanza):
            name = re.search(r"^Package: (\S+)", stanza, re.M).group(1)
            depends = re.search(r"^(?:Pre-)?Depends: (.*)$", stanza, re.M)
            named = set(re.findall(r"[a-z0-9][a-z0-9.+-]+", depends.group(1))) if depends else set()
            return name in cls.TRAY_PACKAGES or bool(named & cls.TRAY_PACKAGES)
        kept = [stanza for stanza in stanzas if not needs_tray(stanza)]
        assert len(kept) < len(stanzas), "the tray library is not installed here"
        cls.status = cls.work / "status"
        cls.status.write_text("\n\n".join(kept) + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_dpkg_refuses_the_package_for_the_missing_tray_library(self):
        root = self.work / "root"
        admin = root / "var" / "lib" / "dpkg"
        for sub in ("info", "updates", "triggers"):
            (admin / sub).mkdir(parents=True, exist_ok=True)
        shutil.copy(self.status, admin / "status")
        (admin / "available").touch()
        result = run("dpkg", f"--root={root}", "--install", self.deb, check=False)
        self.assertNotEqual(result.returncode, 0)
        unmet = re.findall(r"depends on ([^;]+);", result.stderr)
        self.assertEqual(unmet, [TRAY_DEB], result.stderr)

    def test_apt_installs_the_tray_library_with_the_package(self):
        policy = run("apt-cache", "policy", "libayatana-appindicator3-1").stdout
        if "Candidate: (none)" in policy or "Candidate:" not in policy:
            self.skipTest("the archive's package lists are not on this machine (apt-get update)")
        result = run("apt-get", "-s", "-o", f"Dir::State::status={self.status}", "install",
                     self.deb)
        installed = re.findall(r"^Inst (\S+) ", result.stdout, re.M)
        self.assertEqual(sorted(installed), sorted(["libayatana-appindicator3-1", NAME]),
                         result.stdout)


class VersionOverrideTest(unittest.TestCase):
    """Another version, here a pre-release, gives the same packages at that version, ordered before
    the release in both package systems."""

    def test_prerelease_version(self):
        with tempfile.TemporaryDirectory(prefix="rururav-packages-") as work:
            out = Path(work)
            make_packages(out, "1.4.0-beta.1")
            deb = out / f"{NAME}_1.4.0~beta.1_amd64.deb"
            rpm = out / f"{NAME}-1.4.0~beta.1-1.x86_64.rpm"
            self.assertEqual(run("dpkg-deb", "--field", deb, "Version").stdout.strip(),
                             "1.4.0~beta.1")
            self.assertEqual(run("rpm", "-qp", "--queryformat", "%{VERSION}-%{RELEASE}", rpm).stdout,
                             "1.4.0~beta.1-1")
            run("dpkg", "--compare-versions", "1.4.0~beta.1", "lt", "1.4.0")
            vercmp = run("rpm", "--eval", '%{lua: print(rpm.vercmp("1.4.0~beta.1", "1.4.0"))}')
            self.assertEqual(vercmp.stdout.strip(), "-1")


if __name__ == "__main__":
    skips.main(verbosity=2)
