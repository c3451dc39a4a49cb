"""Oversized calls from the dashboard against the real application: several calls at once whose
arguments are 100 MB strings, many calls at once that are each under the size ceiling, and calls
at the ceiling's edge. Calls over the ceiling are refused in the web process and never reach the
application; the application's main loop keeps answering the tray over D-Bus throughout, and its
memory stays bounded."""

import json
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_command_channel import ChannelRun, answer  # noqa: E402
from test_page_abuse import PRELUDE_JS  # noqa: E402
from test_supervision import WAIT, AppCase  # noqa: E402
from gi.repository import GLib  # noqa: E402
import skips  # noqa: E402

MIB = 1024 * 1024
# The largest call text the page may send, in UTF-8 bytes; the most call text of one page that
# the application may have received and not yet answered; the most one page may have unanswered
# in all, sent or waiting in the web process.
CALL_CEILING = 65 * MIB
IN_FLIGHT_CEILING = CALL_CEILING
HELD_CEILING = 4 * CALL_CEILING
TOO_LARGE = "the call is too large: its JSON text may be at most 68157440 bytes"
TOO_MUCH_IN_FLIGHT = ("the page's unanswered calls are too large together: their JSON text may "
                      "be at most 272629760 bytes; wait for answers before calling again")

# The tray must answer every menu read within this time, the bound the behaviour cites. A read
# takes a few milliseconds when the main loop is free; on this suite's loaded two-core machine the
# slowest reads during these floods took about 0.1 s, which leaves room for a slower (sanitized)
# build: the main thread neither copies nor parses long calls there either.
TRAY_ANSWER_S = 0.5
# Strings of the floods' arguments.
HUGE = 100_000_000
LARGE = 30 * MIB
# Many calls at once that are each just short enough to be parsed on the main thread: arrays of
# numbers, which take longer to parse than strings.
MANY, SHORT = 2000, 60 * 1024
# Growth of the application's peak resident memory allowed while the floods of 100 MB calls run:
# none of them reaches it, so it stays far under the size of a single argument.
HUGE_GROWTH = 64 * MIB
# Growth allowed while ten calls of 30 MiB are made at once: the calls in flight hold at most
# IN_FLIGHT_CEILING of text, each decoded once into a copy of its strings, plus the engine's
# copies of the messages on their way; without the ceiling all ten arrive (over 900 MiB).
LARGE_GROWTH = 4 * IN_FLIGHT_CEILING

PAGE_HTML = f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Oversized</title></head>
<body><script>{PRELUDE_JS}
var CEILING = {CALL_CEILING};
var ipc = window.__rururavIpc;
var CMD = 'plugin:app|version';
// The call text that the entry point makes of CMD with {{ b: s }}, less s itself.
var OVERHEAD = ('{{"cmd":' + JSON.stringify(CMD) + ',"args":' + JSON.stringify({{ b: '' }}) + '}}')
    .length;
// Calls of count at once, each with a string of size characters, or with that many characters of
// numbers.
async function flood(name, count, size, numbers) {{
  await waitForFile('go-' + name);
  var blob = numbers ? new Array(size / 2).fill(0) : 'x'.repeat(size);
  var start = performance.now();
  var calls = [];
  for (var i = 0; i < count; i++) calls.push(settle(ipc.invoke(CMD, {{ b: blob }})));
  blob = null;
  var results = await Promise.all(calls);
  await report({{ page: 'oversized', phase: name, results: results,
                  seconds: (performance.now() - start) / 1000 }});
}}
async function edge() {{
  await waitForFile('go-edge');
  var cases = {{
    at_ceiling: 'x'.repeat(CEILING - OVERHEAD),
    over_ceiling: 'x'.repeat(CEILING - OVERHEAD + 1),
    // As many UTF-16 units as the ceiling allows, one of which takes two bytes in UTF-8.
    over_in_utf8: '\\u00e9' + 'x'.repeat(CEILING - OVERHEAD - 1),
  }};
  var results = {{}};
  for (var name in cases) {{
    results[name] = await settle(ipc.invoke(CMD, {{ b: cases[name] }}));
    cases[name] = null;
  }}
  await report({{ page: 'oversized', phase: 'edge', results: results }});
}}
(async function () {{
  await report({{ page: 'oversized', ready: true }});
  await flood('five', 5, {HUGE});
  await flood('ten', 10, {HUGE});
  await flood('large', 10, {LARGE});
  await flood('many', {MANY}, {SHORT}, true);
  await edge();
  var after = await settle(ipc.invoke('plugin:path|join', {{ paths: ['/a', 'b'] }}));
  await report({{ page: 'oversized', after: after }});
}})();
</script></body></html>
"""


def reset_peak(pid):
    """Resets the process's peak resident memory (VmHWM) to its current size; False when the
    kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class OversizedCallsTest(AppCase):
    def report(self, run, phase):
        def found():
            if run.proc.poll() is not None:
                return "ended"
            return next((r for r in run.reports_list() if r.get("phase") == phase), None)
        report = harness.wait_for(found, timeout=WAIT * 3, what=f"the report of {phase}")
        self.assertNotEqual(report, "ended", f"the application ended with {run.proc.poll()}")
        return report

    def tray_read_seconds(self, host, item):
        """How long one read of the tray's menu took; a read that got no answer within 5 s
        counts as 5 s."""
        start = time.monotonic()
        try:
            menu = host.menu(item, timeout_ms=5000)
        except GLib.Error:
            return 5.0
        self.assertEqual(menu[0]["label"], "Rururav Bridge")
        return time.monotonic() - start

    def run_phase(self, run, host, item, phase):
        """Starts a phase of the page and reads the tray until the page has reported it (and one
        second more). Returns the report, the slowest read and the highest resident memory
        sampled, in bytes."""
        (run.pages / f"go-{phase}").write_text("go")
        slowest, rss, reads = 0.0, 0, 0
        deadline = time.monotonic() + WAIT * 3
        done_at = None
        while done_at is None or time.monotonic() < done_at + 1.0:
            self.assertIsNone(run.proc.poll(), "the application ended")
            took = self.tray_read_seconds(host, item)
            reads += 1
            slowest = max(slowest, took)
            rss = max(rss, harness.status_kib(run.proc.pid, "VmRSS") * 1024)
            self.assertLess(took, TRAY_ANSWER_S,
                            f"{phase}: a tray read took {took:.2f} s (read {reads})")
            if done_at is None and any(r.get("phase") == phase for r in run.reports_list()):
                done_at = time.monotonic()
            self.assertLess(time.monotonic(), deadline, f"{phase}: no report from the page")
            time.sleep(0.1)
        report = self.report(run, phase)
        seconds = f", page saw answers after {report['seconds']:.1f} s" if "seconds" in report else ""
        print(f"note: {phase}: {reads} tray reads, slowest {slowest * 1000:.0f} ms{seconds}",
              file=sys.stderr)
        return report, rss

    def test_oversized_calls_are_refused_and_the_tray_keeps_answering(self):
        host = self.tray()
        run = ChannelRun(PAGE_HTML, {})
        self.addCleanup(run.close)
        item = self.tray_item(host)
        harness.wait_for(lambda: any(r.get("ready") for r in run.reports_list()), timeout=WAIT,
                         what="the page")
        time.sleep(1.0)
        pid = run.proc.pid
        before = harness.status_kib(pid, "VmRSS") * 1024
        peak_reset = reset_peak(pid)

        # Calls of 100 MB strings: each is refused with the ceiling's text before it leaves the
        # web process.
        peak = 0
        for phase, count in (("five", 5), ("ten", 10)):
            with self.subTest(phase=phase):
                report, rss = self.run_phase(run, host, item, phase)
                peak = max(peak, rss)
                self.assertEqual([answer(r) for r in report["results"]],
                                 [("error", TOO_LARGE)] * count)
        if peak_reset:
            peak = max(peak, harness.status_kib(pid, "VmHWM") * 1024)
        print(f"note: peak resident memory {peak / MIB:.0f} MiB, {before / MIB:.0f} MiB before",
              file=sys.stderr)
        self.assertLess(peak - before, HUGE_GROWTH)

        # Ten calls of 30 MiB at once: as many as a page may hold unanswered are carried out, two
        # at a time (the rest wait in the web process), and the others are refused at once; the
        # tray answers while the accepted ones arrive and are decoded.
        before = harness.status_kib(pid, "VmRSS") * 1024
        peak_reset = reset_peak(pid)
        report, peak = self.run_phase(run, host, item, "large")
        if peak_reset:
            peak = max(peak, harness.status_kib(pid, "VmHWM") * 1024)
        text = len('{"cmd":"plugin:app|version","args":{"b":""}}') + LARGE
        accepted = HELD_CEILING // text
        self.assertEqual([answer(r) for r in report["results"]],
                         [("ok", "1.3.2")] * accepted
                         + [("error", TOO_MUCH_IN_FLIGHT)] * (10 - accepted))
        print(f"note: peak resident memory {peak / MIB:.0f} MiB, {before / MIB:.0f} MiB before",
              file=sys.stderr)
        if not os.environ.get("RURURAV_SANITIZED"):
            self.assertLess(peak - before, LARGE_GROWTH)

        # Many short calls at once (117 MiB together): all are carried out, while the tray answers;
        # the main thread parses only so many of them at a time.
        report, _ = self.run_phase(run, host, item, "many")
        self.assertEqual([answer(r) for r in report["results"]], [("ok", "1.3.2")] * MANY)

        # The ceiling's edge, in UTF-8 bytes of the call's text.
        report, _ = self.run_phase(run, host, item, "edge")
        self.assertEqual({name: answer(r) for name, r in report["results"].items()},
                         {"at_ceiling": ("ok", "1.3.2"), "over_ceiling": ("error", TOO_LARGE),
                          "over_in_utf8": ("error", TOO_LARGE)})

        after = harness.wait_for(
            lambda: next((r for r in run.reports_list() if "after" in r), None), timeout=WAIT,
            what="the call after the floods")
        self.assertEqual(answer(after["after"]), ("ok", "/a/b"))
        self.assertIsNone(run.proc.poll())


if __name__ == "__main__":
    skips.main()
