"""The .deb built from this build tree installs on Debian 12 (bookworm) and Debian 13 (trixie): apt
resolves it, its Depends and Recommends, against each release's own package lists, as it would on a
clean system of that release (an empty package database, so every library is resolved from the
release's archive).

The lists come from the Debian mirror this machine's apt uses (RURURAV_DEBIAN_MIRROR names another),
signature-checked with the archive keys of this machine, and are kept in /var/cache/rururav-apt-lists/<release> (RURURAV_APT_LISTS_DIR moves
it), refreshed when older than a day. When the mirror cannot be reached and no lists are kept, the
test is skipped: run directly, it then ends with status 77, which CTest reports as skipped."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import skips  # noqa: E402

BUILD_DIR = Path(os.environ.get("RURURAV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
CONFIG = json.loads((BUILD_DIR / "packaging" / "package-test.json").read_text())
NAME = "rururav-bridge"
RELEASES = ("bookworm", "trixie")
KEYRING = Path("/usr/share/keyrings/debian-archive-keyring.gpg")
CACHE = Path(os.environ.get("RURURAV_APT_LISTS_DIR", "/var/cache/rururav-apt-lists"))
MAX_AGE = 24 * 3600


class MirrorUnreachable(Exception):
    pass


def debian_mirror():
    """The Debian archive this machine's apt fetches its main release from."""
    if os.environ.get("RURURAV_DEBIAN_MIRROR"):
        return os.environ["RURURAV_DEBIAN_MIRROR"].rstrip("/")
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)"],
                             capture_output=True, text=True, timeout=60).stdout.split("\n")
    for line in targets:
        uri, _, release = line.partition(" ")
        if uri and "-" not in release and not uri.rstrip("/").endswith("-security"):
            return uri.rstrip("/")
    return None


def apt_options(place):
    """apt working on a private state of its own in place: its sources, lists, an empty package
    database and no configuration of this machine's."""
    return ["-o", f"Dir::Etc::SourceList={place / 'sources.list'}",
            "-o", f"Dir::Etc::SourceParts={place / 'parts'}",
            "-o", f"Dir::Etc::Preferences={place / 'preferences'}",
            "-o", f"Dir::Etc::PreferencesParts={place / 'parts'}",
            "-o", f"Dir::State={place / 'state'}",
            "-o", f"Dir::State::Lists={place / 'lists'}",
            "-o", f"Dir::State::status={place / 'status'}",
            "-o", f"Dir::Cache={place / 'cache'}",
            "-o", "APT::Architecture=amd64", "-o", "APT::Architectures=amd64",
            "-o", "Acquire::Languages=none", "-o", "Acquire::http::Timeout=30",
            "-o", "Acquire::Retries=1", "-o", "Debug::NoLocking=1"]


def lists_for(release, mirror):
    """The private apt place of release, its lists fresh (at most a day old) when the mirror can
    be reached. Raises MirrorUnreachable when it cannot and no lists are kept."""
    place = CACHE / release
    for sub in ("lists/partial", "state", "cache/archives/partial", "parts"):
        (place / sub).mkdir(parents=True, exist_ok=True)
    (place / "sources.list").write_text(
        f"deb [signed-by={KEYRING}] {mirror} {release} main\n"
        f"deb [signed-by={KEYRING}] {mirror} {release}-updates main\n")
    (place / "preferences").touch()
    (place / "status").write_text("")
    stamp = place / "updated"
    have_lists = any((place / "lists").glob("*_Packages*"))
    if have_lists and stamp.exists() and time.time() - stamp.stat().st_mtime < MAX_AGE:
        return place
    result = subprocess.run(["apt-get", "-q", "update", *apt_options(place)],
                            capture_output=True, text=True, timeout=900)
    failed = result.returncode != 0 or re.search(r"^(W|E): Failed to fetch", result.stdout +
                                                 result.stderr, re.M)
    if not failed:
        stamp.touch()
        return place
    text = (result.stdout + result.stderr).strip()
    if re.search(r"Could not resolve|Could not connect|Temporary failure|timed out|"
                 r"Network is unreachable|Connection failed", text) and not have_lists:
        raise MirrorUnreachable(f"{mirror} cannot be reached:\n{text[-600:]}")
    if not have_lists:
        raise AssertionError(f"apt-get update for {release} failed:\n{text}")
    return place  # lists older than a day still answer the question


class ReleaseDependenciesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("apt-get") is None or not KEYRING.exists():
            raise unittest.SkipTest("apt-get or Debian's archive keyring is missing")
        cls.mirror = debian_mirror()
        if cls.mirror is None:
            raise unittest.SkipTest("apt has no Debian mirror configured here")
        cls.work = Path(tempfile.mkdtemp(prefix="rururav-release-deps-"))
        subprocess.run([CONFIG["make_packages"], "--app", CONFIG["app"], "--server",
                        CONFIG["server"], "--version", CONFIG["version"], "--out",
                        str(cls.work), "--formats", "deb"], check=True, capture_output=True,
                       timeout=600)
        cls.deb = cls.work / f"{NAME}_{CONFIG['version']}_amd64.deb"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_deb_installs_with_its_recommendations_on_debian_12_and_13(self):
        declared = subprocess.run(["dpkg-deb", "--field", str(self.deb), "Recommends"],
                                  capture_output=True, text=True, check=True).stdout.split(",")
        recommended = [r.strip().split(" ")[0] for r in declared if r.strip()]
        self.assertIn("pkexec", recommended)
        for release in RELEASES:
            with self.subTest(release=release):
                try:
                    place = lists_for(release, self.mirror)
                except MirrorUnreachable as error:
                    self.skipTest(str(error))
                result = subprocess.run(
                    ["apt-get", "-q", "--simulate", "install", str(self.deb),
                     *apt_options(place)], capture_output=True, text=True, timeout=600)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output[-3000:])
                installed = set(re.findall(r"^Inst (\S+) ", result.stdout, re.M))
                self.assertIn(NAME, installed, output[-3000:])
                # The whole desktop stack it needs comes from the release itself.
                for package in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"):
                    self.assertTrue(any(p == package or p.startswith(package + "t64")
                                        for p in installed), (package, sorted(installed)))
                self.assertTrue(installed & {"libayatana-appindicator3-1", "libappindicator3-1"},
                                sorted(installed))
                for name in recommended:
                    self.assertIn(name, installed, f"{name} is recommended but not installable")


if __name__ == "__main__":
    skips.main(verbosity=2)
