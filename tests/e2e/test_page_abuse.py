"""Hostile pages against the command channel of the real application: a dashboard that floods the
channel with calls, a dashboard that calls with huge, deep and malformed arguments, and pages
reached through redirects away from the dashboard and back. The pages report what every call
answered to their own server (the fake bridge server's /report); the tray host stand-in reads the
tray's menu over D-Bus to show that the application keeps answering."""

import json
import os
import sys
import time
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_command_channel import NOT_ALLOWED, NOT_FOUND, ChannelRun, answer, free_port  # noqa: E402
from test_supervision import WAIT, AppCase  # noqa: E402
import skips  # noqa: E402

# The tray must answer a menu read within this time while the page floods the channel.
TRAY_ANSWER_MS = 1000
# The flood: calls per second and for how long.
STORM_RATE = 10_000
STORM_SECONDS = 4
# Every hundredth call of the flood carries a string of this size and gets it back, so anything
# a call leaves behind adds up to far more than the application's own growth.
STORM_BIG = 256 * 1024
# Growth of the application's resident memory allowed from before the flood to after it.
STORM_RSS_GROWTH = 64 * 1024 * 1024

INVALID_OBJECT = "the arguments of a command must be an object"
NO_HANDLER = "no message handler"
TOO_DEEP = "the message is nested too deeply"
# The page's own JSON.stringify gives up on arguments nested this deep.
STACK_EXCEEDED = "RangeError: Maximum call stack size exceeded."

PRELUDE_JS = r"""
function report(entry) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(entry) });
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function errorText(error) {
  return String(error && error.message !== undefined ? error.message : error);
}
// Long texts are reported as their length and ends, so reports stay small.
function compact(value) {
  if (typeof value === 'string' && value.length > 1000)
    return '<' + value.length + ' chars: ' + value.slice(0, 20) + '...' + value.slice(-20) + '>';
  return value;
}
function settle(promise) {
  return Promise.resolve(promise).then(
      function (value) { return { ok: true, value: compact(value === undefined ? null : value) }; },
      function (error) { return { ok: false, error: compact(errorText(error)) }; });
}
// Waits until the test has written /pages/<name>.
async function waitForFile(name) {
  for (;;) {
    var response = await fetch('/pages/' + name, { cache: 'no-store' });
    if (response.ok) return;
    await sleep(100);
  }
}
"""


def compact(text):
    """The page's compact() for an expected text."""
    if len(text) > 1000:
        return f"<{len(text)} chars: {text[:20]}...{text[-20:]}>"
    return text


# --- the flood ---------------------------------------------------------------------------------

# (command, arguments, expected answer) in turn; the page checks every answer itself.
STORM_CALLS = [
    ("plugin:app|version", {}, ("ok", "1.3.2")),
    ("plugin:path|join", {"paths": ["/storm", "a", "../b"]}, ("ok", "/storm/b")),
    ("plugin:nowhere|nothing", {}, ("error", NOT_ALLOWED.format("plugin:nowhere|nothing"))),
    ("plugin:shell|kill", {"pid": 1}, ("error", NOT_ALLOWED.format("plugin:shell|kill"))),
    ("greet", {}, ("error", NOT_FOUND.format("greet"))),
]

STORM_HTML = f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Storm</title></head><body>
<script>{PRELUDE_JS}
var CALLS = {json.dumps(STORM_CALLS)};
var BIG = '/' + 'b'.repeat({STORM_BIG});
(async function () {{
  var ipc = window.__rururavIpc;
  await report({{ page: 'storm', ready: true }});
  await waitForFile('go');
  await report({{ page: 'storm', started: true }});
  var sent = 0, settled = 0, expected = 0, wrong = [];
  var all = [];
  function call(cmd, args, want) {{
    all.push(settle(ipc.invoke(cmd, args)).then(function (result) {{
      settled++;
      var got = result.ok ? ['ok', result.value] : ['error', result.error];
      if (JSON.stringify(got) === JSON.stringify(want)) expected++;
      else if (wrong.length < 10) wrong.push({{ cmd: cmd, got: got }});
    }}));
    sent++;
  }}
  // Calls go out on schedule whether or not earlier ones have been answered.
  // A page that falls behind the schedule catches up.
  var start = performance.now();
  while (sent < {STORM_RATE * STORM_SECONDS}) {{
    var elapsed = performance.now() - start;
    var due = Math.min({STORM_RATE * STORM_SECONDS}, Math.floor(elapsed * {STORM_RATE} / 1000) + 100);
    while (sent < due) {{
      if (sent % 100 === 0) call('plugin:path|normalize', {{ path: BIG }}, ['ok', compact(BIG)]);
      else {{
        var c = CALLS[sent % CALLS.length];
        call(c[0], c[1], c[2]);
      }}
    }}
    await sleep(5);
  }}
  var sendingSeconds = (performance.now() - start) / 1000;
  var done = await Promise.race([Promise.all(all).then(function () {{ return true; }}),
                                 sleep(120000).then(function () {{ return false; }})]);
  await report({{ page: 'storm', sent: sent, settled: settled, expected: expected, wrong: wrong,
                  all_settled: done, sending_seconds: sendingSeconds,
                  settle_seconds: (performance.now() - start) / 1000 }});
  var after = await settle(ipc.invoke('plugin:path|join', {{ paths: ['/after', 'storm'] }}));
  await report({{ page: 'storm', after: after }});
}})();
</script></body></html>
"""


# --- huge and malformed arguments --------------------------------------------------------------

DEEP = 100_000
BIG_TEXT = 8 * 1024 * 1024
BIG_NAME = 1024 * 1024

# Each case is a JS expression giving the call's promise, with the page's ipc, big and deep
# values and the raw message handler in scope. The expected answers are in ARGS_EXPECTED.
ARGS_CASES = {
    # Sizes.
    "big_string": "ipc.invoke('plugin:path|normalize', { path: BIG + '/y/..' })",
    "big_string_refused": "ipc.invoke('plugin:nowhere|nothing', { blob: BIG })",
    "big_name": "ipc.invoke('plugin:' + 'n'.repeat(BIG_NAME), {})",
    # Depth.
    "deep_array_small": "ipc.invoke('plugin:path|join', { paths: nest(500) })",
    "deep_array": "ipc.invoke('plugin:path|join', { paths: nest(DEEP) })",
    "deep_array_native": "ipc.invoke('plugin:path|join', { paths: nest(5000) })",
    "deep_object": "ipc.invoke('plugin:app|version', { a: nestObject(DEEP) })",
    "deep_emit_small": "emitDeep(500)",
    "deep_emit": "emitDeep(DEEP)",
    # Arguments that are not an object.
    "args_number": "ipc.invoke('plugin:app|version', 42)",
    "args_string": "ipc.invoke('plugin:app|version', 'text')",
    "args_array": "ipc.invoke('plugin:app|version', [1, 2])",
    "args_bool": "ipc.invoke('plugin:app|version', true)",
    "args_null": "ipc.invoke('plugin:app|version', null)",
    "args_missing": "ipc.invoke('plugin:app|version')",
    "args_missing_needed": "ipc.invoke('plugin:path|join')",
    # Values that do not survive the trip.
    "cyclic": "ipc.invoke('plugin:path|join', cyclic())",
    "function_value": "ipc.invoke('plugin:path|join', { paths: ['/a'], f: function () {} })",
    "symbol_value": "ipc.invoke('plugin:path|join', { paths: ['/a'], s: Symbol('s') })",
    "throwing_getter": "ipc.invoke('plugin:path|join', throwingGetter())",
    "bigint_value": "ipc.invoke('plugin:app|version', { n: BigInt(10) })",
    # Command names.
    "name_number": "ipc.invoke(42, {})",
    "name_null": "ipc.invoke(null, {})",
    "name_object": "ipc.invoke({ toString: function () { return 'plugin:app|version'; } }, {})",
    "name_empty": "ipc.invoke('', {})",
    "name_nul": "ipc.invoke('plugin:app|version\\u0000x', {})",
    # Texts.
    "unicode": "ipc.invoke('plugin:path|join', { paths: ['/\\u00e9t\\u00e9', '\\u65e5\\u672c', '\\ud83d\\ude00'] })",
    "lone_surrogate": "ipc.invoke('plugin:path|join', { paths: ['/a\\ud800b'] })",
    # Numbers.
    "nan_in_strings": "ipc.invoke('plugin:path|join', { paths: ['/a', NaN] })",
    "infinity_point": "ipc.invoke('plugin:window|monitor_from_point', { x: Infinity, y: -Infinity })",
    "nan_point": "ipc.invoke('plugin:window|monitor_from_point', { x: NaN, y: 0 })",
    "handler_fraction": "ipc.invoke('plugin:event|listen', { event: 'e', handler: 1.5 })",
    "handler_huge": "ipc.invoke('plugin:event|listen', { event: 'e', handler: 2 ** 70 })",
    # Messages posted to a message handler of the page, past the entry point: there is none.
    "raw_number": "raw(42)",
    "raw_undefined": "raw(undefined)",
    "raw_json_text": "raw(JSON.stringify({ key: 'k', cmd: 'plugin:app|version', args: {} }))",
    "raw_object": "raw({ key: 'k', cmd: 'plugin:app|version', args: {} })",
    # Thirty-one objects that, written out as JSON, are more than a gigabyte.
    "raw_shared": "raw(shared(30))",
    "raw_deep_text": "raw('{\"key\":\"k\",\"cmd\":\"c\",\"args\":{\"a\":' + '['.repeat(1e6) + ']'.repeat(1e6) + '}}')",
}

NAME_BIG = "plugin:" + "n" * BIG_NAME
JOIN_INVALID = "invalid args: `paths` must be an array of strings"
NOT_A_NAME = "the command name must be a string"

# ("ok", value) or ("error", text); a set of them where either answer is acceptable.
ARGS_EXPECTED = {
    "big_string": ("ok", compact("/" + "x" * BIG_TEXT)),
    "big_string_refused": ("error", NOT_ALLOWED.format("plugin:nowhere|nothing")),
    "big_name": ("error", compact(NOT_ALLOWED.format(NAME_BIG))),
    "deep_array_small": ("error", JOIN_INVALID),
    "deep_array": ("error", STACK_EXCEEDED),
    "deep_array_native": ("error", TOO_DEEP),
    "deep_object": ("error", STACK_EXCEEDED),
    "deep_emit_small": ("ok", {"emitted": None, "depth": 500}),
    "deep_emit": ("error", STACK_EXCEEDED),
    "args_number": ("error", INVALID_OBJECT),
    "args_string": ("error", INVALID_OBJECT),
    "args_array": ("error", INVALID_OBJECT),
    "args_bool": ("error", INVALID_OBJECT),
    "args_null": ("ok", "1.3.2"),
    "args_missing": ("ok", "1.3.2"),
    "args_missing_needed": ("error", JOIN_INVALID),
    "cyclic": ("error", "TypeError: JSON.stringify cannot serialize cyclic structures."),
    # As JSON has it: functions and symbols in an object are left out.
    "function_value": ("ok", "/a"),
    "symbol_value": ("ok", "/a"),
    "throwing_getter": ("error", "Error: getter refuses"),
    "bigint_value": ("error", "TypeError: JSON.stringify cannot serialize BigInt."),
    "name_number": ("error", NOT_A_NAME),
    "name_null": ("error", NOT_A_NAME),
    "name_object": ("error", NOT_A_NAME),
    "name_empty": ("error", "the message names no command"),
    "unicode": ("ok", "/été/日本/😀"),
    "lone_surrogate": ("error", "the message is not valid JSON"),
    "nan_in_strings": ("error", JOIN_INVALID),
    "infinity_point": ("error", "invalid args: `x` and `y` must be numbers"),
    "nan_point": ("error", "invalid args: `x` and `y` must be numbers"),
    "handler_fraction": ("error", "invalid args: `handler` must be a callback id"),
    "handler_huge": ("error", "invalid args: `handler` must be a callback id"),
    "raw_number": ("error", NO_HANDLER),
    "raw_undefined": ("error", NO_HANDLER),
    "raw_json_text": ("error", NO_HANDLER),
    "raw_object": ("error", NO_HANDLER),
    "raw_shared": ("error", NO_HANDLER),
    "raw_deep_text": ("error", NO_HANDLER),
}

ARGS_CASES_JS = ", ".join(f"{json.dumps(name)}: function () {{ return {expr}; }}"
                          for name, expr in ARGS_CASES.items())

ARGS_HTML = f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Arguments</title></head><body>
<script>{PRELUDE_JS}
var DEEP = {DEEP}, BIG_NAME = {BIG_NAME};
var BIG = '/' + 'x'.repeat({BIG_TEXT});
var ipc = window.__rururavIpc;
function nest(depth) {{ var v = 'leaf'; for (var i = 0; i < depth; i++) v = [v]; return v; }}
function nestObject(depth) {{ var v = {{}}; for (var i = 0; i < depth; i++) v = {{ a: v }}; return v; }}
function depthOf(v) {{ var d = 0; while (Array.isArray(v)) {{ v = v[0]; d++; }} return d; }}
function shared(depth) {{ var v = ['a']; for (var i = 0; i < depth; i++) v = [v, v]; return v; }}
function cyclic() {{ var args = {{ paths: ['/a'] }}; args.self = args; return args; }}
function throwingGetter() {{
  return {{ get paths() {{ throw new Error('getter refuses'); }} }};
}}
function raw(message) {{
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.rururavIpc) return Promise.reject('no message handler');
  return handlers.rururavIpc.postMessage(message);
}}
// Emits a payload nested depth deep to a listener of this page: the answer is what the emit
// answered and how deep the payload that came back was.
async function emitDeep(depth) {{
  var name = 'deep-' + depth;
  var arrived;
  var seen = new Promise(function (resolve) {{
    arrived = resolve;
    setTimeout(function () {{ resolve('no event within 20 s'); }}, 20000);
  }});
  var handler = ipc.callback(function (event) {{ arrived(depthOf(event.payload)); }});
  await ipc.invoke('plugin:event|listen', {{ event: name, handler: handler }});
  var emitted = await ipc.invoke('plugin:event|emit', {{ event: name, payload: nest(depth) }});
  return {{ emitted: emitted, depth: await seen }};
}}
var CASES = {{ {ARGS_CASES_JS} }};
(async function () {{
  for (var name in CASES) {{
    var result;
    try {{ result = await settle(CASES[name]()); }}
    catch (error) {{ result = {{ ok: false, error: 'thrown: ' + errorText(error) }}; }}
    await report({{ page: 'args', name: name, result: result }});
  }}
  var after = await settle(ipc.invoke('plugin:path|join', {{ paths: ['/after', 'args'] }}));
  await report({{ page: 'args', after: after }});
}})();
</script></body></html>
"""


# --- redirects -------------------------------------------------------------------------------

# How long the last hop's server keeps the leaving page waiting, and how long that page calls.
REDIRECT_DELAY = 4
RACE_MS = 2000

# Runs two calls through the entry point (or, without one, straight at the message handler with
# a guessed key), reports, and goes on to `next`. With `race`, it goes on calling while the next
# page is still being fetched, and reports those answers too.
PROBE_HTML = f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>probe</title></head><body>
<script>{PRELUDE_JS}
function guessingChannel() {{
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rururavIpc;
  return {{ invoke: function (cmd, args) {{
    if (!handler) return Promise.reject('no message handler');
    return handler.postMessage(JSON.stringify({{ key: '0'.repeat(64), cmd: cmd, args: args }}));
  }} }};
}}
(async function () {{
  var params = new URLSearchParams(location.search);
  var page = params.get('page') || 'dashboard';
  var entry = typeof window.__rururavIpc;
  var ipc = window.__rururavIpc || guessingChannel();
  var results = {{
    version: await settle(ipc.invoke('plugin:app|version', {{}})),
    join: await settle(ipc.invoke('plugin:path|join', {{ paths: ['/a', 'b'] }})),
  }};
  await report({{ page: page, uri: location.href, entry_point: entry, results: results }});
  var next = params.get('next');
  if (!next) return;
  location.href = next;
  if (!params.get('race')) return;
  // This page is still the one shown (and still calling) until the next one arrives.
  var start = Date.now();
  while (Date.now() - start < {RACE_MS}) {{
    var result = await settle(ipc.invoke('plugin:app|version', {{}}));
    navigator.sendBeacon('/report', JSON.stringify({{ page: page + '-leaving', answer: result,
                                                     ms: Date.now() - start }}));
    await sleep(20);
  }}
}})();
</script></body></html>
"""


def redirect(server, to, delay=None):
    query = {"to": to}
    if delay:
        query["delay"] = str(delay)
    return f"{server}/redirect?{urllib.parse.urlencode(query)}"


def probe(server, page, next_url=None, race=False):
    query = {"page": page}
    if next_url:
        query["next"] = next_url
    if race:
        query["race"] = "1"
    return f"{server}/pages/probe.html?{urllib.parse.urlencode(query)}"


class PageAbuseTest(AppCase):
    def reports(self, run, page, key):
        """Waits for the page's report that has key; returns it."""
        def found():
            if run.proc.poll() is not None:
                return "ended"
            return next((r for r in run.reports_list() if r.get("page") == page and key in r),
                        None)
        try:
            report = harness.wait_for(found, timeout=WAIT * 3, what=f"the report of {page}")
        except AssertionError as error:
            seen = [str(r)[:300] for r in run.reports_list()[-5:]]
            raise AssertionError(f"{error}; last reports: {seen}") from None
        self.assertNotEqual(report, "ended", f"the application ended with {run.proc.poll()} "
                            f"waiting for the report of {page} with {key}")
        return report

    def test_flood_of_calls_settles_every_call_and_the_app_keeps_answering(self):
        host = self.tray()
        run = ChannelRun(STORM_HTML, {})
        self.addCleanup(run.close)
        item = host.wait_item(timeout=WAIT)
        self.reports(run, "storm", "ready")
        # The page is loaded and has called nothing yet: the baseline.
        time.sleep(1.0)
        before = harness.status_kib(run.proc.pid, "VmRSS")
        (run.pages / "go").write_text("go")
        self.reports(run, "storm", "started")

        # While the flood runs, the tray answers every read in time.
        reads = 0
        while not any("sent" in r for r in run.reports_list()):
            self.assertEqual(host.menu(item, timeout_ms=TRAY_ANSWER_MS)[0]["label"],
                             "Rururav Bridge")
            reads += 1
            self.assertIsNone(run.proc.poll())
            time.sleep(0.25)
        self.assertGreater(reads, 0, "the tray was read during the flood")

        storm = self.reports(run, "storm", "sent")
        print(f"note: {storm['sent']} calls sent in {storm['sending_seconds']:.1f} s, settled "
              f"after {storm['settle_seconds']:.1f} s; {reads} tray reads", file=sys.stderr)
        self.assertEqual(storm["sent"], STORM_RATE * STORM_SECONDS)
        self.assertTrue(storm["all_settled"], storm)
        self.assertEqual((storm["settled"], storm["expected"], storm["wrong"]),
                         (storm["sent"], storm["sent"], []))
        after = self.reports(run, "storm", "after")["after"]
        self.assertEqual(answer(after), ("ok", "/after/storm"))

        # Whatever the calls held is given back.
        time.sleep(2.0)
        grown = (harness.status_kib(run.proc.pid, "VmRSS") - before) * 1024
        print(f"note: resident memory grew by {grown / 2**20:.1f} MiB", file=sys.stderr)
        if not os.environ.get("RURURAV_SANITIZED"):
            self.assertLess(grown, STORM_RSS_GROWTH)
        self.assertEqual(host.menu(item, timeout_ms=TRAY_ANSWER_MS)[0]["label"], "Rururav Bridge")

    def test_huge_deep_and_malformed_arguments_get_an_answer(self):
        run = ChannelRun(ARGS_HTML, {})
        self.addCleanup(run.close)
        after = self.reports(run, "args", "after")["after"]
        answers = {r["name"]: answer(r["result"]) for r in run.reports_list() if "name" in r}
        for name, expected in ARGS_EXPECTED.items():
            with self.subTest(case=name):
                self.assertEqual(answers.get(name), expected)
        # A NUL in a name is not the granted command, and the refusal shows the whole name.
        with self.subTest(case="name_nul"):
            self.assertEqual(answers.get("name_nul"),
                             ("error", "Command plugin:app|version\\0x not allowed by ACL"))
        self.assertEqual(set(answers), set(ARGS_CASES))
        self.assertEqual(answer(after), ("ok", "/after/args"))
        self.assertIsNone(run.proc.poll())

    def test_pages_reached_by_redirects(self):
        other_port = free_port()
        dashboard = "http://localhost:9876"
        numeric = f"http://127.0.0.1:{other_port}"
        same_host = f"http://localhost:{other_port}"
        # The dashboard's own server redirects to a page on another origin without the entry point;
        # then to a page of the dashboard's host on another port (no entry point either), which
        # navigates through a redirect of the dashboard's server and a redirect of another origin
        # back to the dashboard's origin. That page leaves through a slow redirect of its own
        # server, calling all the while, for a page of another origin.
        end = probe(numeric, "end")
        back = probe(dashboard, "back", redirect(dashboard, end, delay=REDIRECT_DELAY), race=True)
        away_port = probe(same_host, "away-port", redirect(dashboard, redirect(numeric, back)))
        away_numeric = probe(numeric, "away-numeric", redirect(dashboard, away_port))
        start = redirect(dashboard, away_numeric)
        index = PROBE_HTML.replace("var next = params.get('next');",
                                   f"var next = params.get('next') || {json.dumps(start)};")
        run = ChannelRun(index, {"probe.html": PROBE_HTML}, other_port)
        self.addCleanup(run.close)

        granted = {"version": ("ok", "1.3.2"), "join": ("ok", "/a/b")}
        no_handler = ("error", "no message handler")
        cases = [
            # (page, where it ends up, entry point, answers)
            ("dashboard", f"{dashboard}/", "object", granted),
            ("away-numeric", f"{numeric}/pages/probe.html", "undefined",
             {"version": no_handler, "join": no_handler}),
            ("away-port", f"{same_host}/pages/probe.html", "undefined",
             {"version": no_handler, "join": no_handler}),
            ("back", f"{dashboard}/pages/probe.html", "object", granted),
            ("end", f"{numeric}/pages/probe.html", "undefined",
             {"version": no_handler, "join": no_handler}),
        ]
        for page, uri, entry_point, expected in cases:
            with self.subTest(page=page):
                report = self.reports(run, page, "results")
                self.assertEqual(report["uri"].split("?")[0], uri)
                self.assertEqual(report["entry_point"], entry_point)
                self.assertEqual({k: answer(v) for k, v in report["results"].items()}, expected)

        # While its server held the next page back, the leaving dashboard page's calls were
        # refused: a load was in progress. Only calls that reached the application before it
        # learnt of the navigation were still answered, all ahead of the first refusal.
        # The last page has reported, so the leaving page has sent all it had.
        leaving = [answer(r["answer"]) for r in sorted(
            (r for r in run.reports_list() if r.get("page") == "back-leaving" and "answer" in r),
            key=lambda r: r["ms"])]
        print(f"note: {len(leaving)} calls made while leaving: {leaving[:3]}", file=sys.stderr)
        refused = ("error", "the call was not made by the page shown in the window")
        first_refusal = leaving.index(refused) if refused in leaving else len(leaving)
        self.assertEqual(set(leaving[:first_refusal]) - {("ok", "1.3.2")}, set(), leaving)
        self.assertEqual(set(leaving[first_refusal:]), {refused})
        self.assertGreater(len(leaving) - first_refusal, 10)
        self.assertIsNone(run.proc.poll())


if __name__ == "__main__":
    skips.main()
