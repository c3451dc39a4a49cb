"""The updater commands of the command channel, called by the dashboard of the update-test build
(its endpoint is an HTTPS server on loopback, its release key the one made when the build was
configured): a check hands the page a held update, which it downloads, installs, releases; an
installation verifies the signature first; the page cannot steer the request.

The dashboard waits for the go-ahead until the application's own update task has made its one
check (answered 204), so the task and the page never compete for the endpoint's replies."""

import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import skips  # noqa: E402
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from test_update import (KEY_DIR, NEWER, NEXT_APP, VERSION, UpdateCase,  # noqa: E402
                         UpdateRun, minisign_key_id, sign)

WAIT = 90.0

DASHBOARD = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Update Dashboard</title></head>
<body><script>
function report(entry) { return fetch('/report', { method: 'POST', body: JSON.stringify(entry) }); }
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value === undefined ? null : value }; },
                      function (error) { return { ok: false, error: String(error) }; });
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function goAhead() {
  for (;;) {
    var answer = await fetch('/pages/go.txt', { cache: 'no-store' });
    if (answer.ok) return;
    await sleep(200);
  }
}
(async function () {
  var ipc = window.__rururavIpc;
  await goAhead();
  var r = {};
  // Arguments that would change the request are not read.
  r.check_foreign = await settle(ipc.invoke('plugin:updater|check',
      { headers: { 'X-From-Page': '1' }, timeout: 1, target: 'page', endpoints: ['https://example.com/'] }));
  var foreign = r.check_foreign.ok && r.check_foreign.value ? r.check_foreign.value.rid : 0;
  r.install_before_download = await settle(ipc.invoke('plugin:updater|install', { rid: foreign }));
  r.download_foreign = await settle(ipc.invoke('plugin:updater|download', { rid: foreign }));
  r.install_foreign = await settle(ipc.invoke('plugin:updater|install', { rid: foreign }));
  r.close_foreign = await settle(ipc.invoke('plugin:resources|close', { rid: foreign }));
  r.download_closed = await settle(ipc.invoke('plugin:updater|download', { rid: foreign }));
  r.check_release = await settle(ipc.invoke('plugin:updater|check', {}));
  var release = r.check_release.ok && r.check_release.value ? r.check_release.value.rid : 0;
  r.download_and_install = await settle(ipc.invoke('plugin:updater|download_and_install', { rid: release }));
  await report({ page: 'update', rid_foreign: foreign, results: r });
})();
</script></body></html>
"""


class CommandChannelUpdateTest(UpdateCase):
    WORK_PREFIX = "rururav-channel-update-"

    def test_the_page_checks_downloads_and_installs_a_held_update(self):
        endpoint = self.start_endpoint()

        # A package signed with a key the build does not trust, and one signed with its own.
        other = self.work / "other"
        other.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(other / "other.pub"),
                        "-s", str(other / "other.key")],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        foreign = other / "foreign"
        foreign.write_bytes(b"#!/bin/sh\necho foreign\n")
        # The release is the same program built as the next patch version: an installation
        # only takes a program file that declares the offered version.
        release = self.work / "release"
        shutil.copy2(NEXT_APP, release)
        next_version = harness.program_version(NEXT_APP)
        endpoint.add_file("foreign", foreign.read_bytes())
        endpoint.add_file("release", release.read_bytes())

        def manifest(name, signature, version=NEWER):
            return {"version": version, "notes": f"{name} notes", "url": endpoint.url(name),
                    "signature": signature}
        endpoint.script((204, None),
                        (200, manifest("foreign", sign(foreign, other / "other.key", other))),
                        (200, manifest("release", sign(release, KEY_DIR / "update.key", self.work),
                                       next_version)))

        run = UpdateRun(self.ca_file)
        self.addCleanup(run.close)
        pages = run.root / "pages"
        pages.mkdir()
        (run.root / "index.html").write_text(DASHBOARD)
        reports = run.root / "reports.jsonl"
        run.env.update({"FAKE_INDEX_FILE": str(run.root / "index.html"),
                        "FAKE_PAGES_DIR": str(pages), "FAKE_REPORT_FILE": str(reports),
                        "FAKE_READY_AFTER": "1.5"})
        original = run.executable.read_bytes()
        proc = run.start()

        # The application's own check first; then the page may go.
        harness.wait_for(endpoint.update_requests, timeout=WAIT, what="the update task's check")
        time.sleep(1.0)
        (pages / "go.txt").write_text("go\n")

        def report():
            return next(iter(harness.json_lines(reports)), None)
        result = harness.wait_for(report, timeout=WAIT, what="the page's report")
        r = result["results"]
        rid = result["rid_foreign"]

        self.assertTrue(r["check_foreign"]["ok"], r["check_foreign"])
        found = r["check_foreign"]["value"]
        self.assertEqual({k: found[k] for k in ("version", "current_version", "body")},
                         {"version": NEWER, "current_version": VERSION, "body": "foreign notes"})
        self.assertIsInstance(rid, int)
        self.assertGreater(rid, 0)

        self.assertEqual(r["install_before_download"],
                         {"ok": False, "error": "the update has not been downloaded"})
        self.assertEqual(r["download_foreign"], {"ok": True, "value": None})
        self.assertEqual(r["install_foreign"], {"ok": False, "error":
                         "the package was signed with key " + minisign_key_id(other / "other.pub")
                         + ", not with the configured public key "
                         + minisign_key_id(KEY_DIR / "update.pub")})
        self.assertEqual(r["close_foreign"], {"ok": True, "value": None})
        self.assertEqual(r["download_closed"], {"ok": False, "error": f"no update with id {rid}"})

        self.assertTrue(r["check_release"]["ok"], r["check_release"])
        self.assertNotEqual(r["check_release"]["value"]["rid"], rid)
        self.assertEqual(r["download_and_install"], {"ok": True, "value": None})

        # The page's checks are the application's own request; each package was fetched once,
        # the foreign one was never installed, the signed one replaced the executable.
        requests = endpoint.update_requests()
        self.assertEqual([q["raw_query"] for q in requests],
                         [f"target=linux&arch=x86_64&current_version={VERSION}"] * 3)
        self.assertNotIn("x-from-page", requests[1]["headers"])
        self.assertEqual([d["path"] for d in endpoint.download_requests()],
                         ["/download/foreign", "/download/release"])
        self.assertNotEqual(original, release.read_bytes())
        self.assertEqual(run.executable.read_bytes(), release.read_bytes())

        # Installing is all the page can do: no restart, no [updater] lines, the app runs on.
        time.sleep(1.0)
        self.assertIsNone(proc.poll())
        self.assertEqual(run.updater_lines(), [])


if __name__ == "__main__":
    skips.main()
