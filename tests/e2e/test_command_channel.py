"""Page scripts calling native commands through the command channel of the real application, and the
link rule, in a real web view: the dashboard at http://localhost:9876/ (served by the fake bridge
server) runs a table of calls and reports what each call answered; the same calls come from the
same server reached as 127.0.0.1, from a server on the same host on another port, and from a
cross-origin frame inside the dashboard: none of them has the entry point or any message handler
to call through. Addresses handed to the desktop's default handler reach a stand-in
handler (a desktop entry set as default for http and https in the private home) that records them.

A page-initiated navigation to a data: URL is blocked by the web view itself, so the failure page's
refusal (a data: URL) is settled by the grant decision's unit tests, not here."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402

WAIT = 60.0

NOT_ALLOWED = "Command {} not allowed by ACL"
NOT_FOUND = "Command {} not found"

# One call per row: a name, the command, its arguments. "event" is the listen-emit round trip,
# run by the page itself.
CALLS = [
    ("inner_size", "plugin:window|inner_size", {}),
    ("app_name", "plugin:app|name", {}),
    ("app_version", "plugin:app|version", {}),
    ("path_join", "plugin:path|join", {"paths": ["/data", "printers", "../jobs", "a.gcode"]}),
    ("event", "event", {}),
    ("shell_kill", "plugin:shell|kill", {"pid": 1}),
    ("shell_spawn", "plugin:shell|spawn", {"program": "sh", "args": ["-c", "true"]}),
    ("open_https", "plugin:opener|open_url", {"url": "https://example.com/opened-by-call"}),
    ("open_file", "plugin:opener|open_url", {"url": "file:///etc/passwd"}),
    ("shell_open_file", "plugin:shell|open", {"path": "file:///etc/passwd"}),
    ("monitor_far", "plugin:window|monitor_from_point", {"x": 1e300, "y": -1e300}),
    ("close_unknown", "plugin:resources|close", {"rid": 99}),
    ("window_close", "plugin:window|close", {}),
    ("window_hide", "plugin:window|hide", {}),
    ("window_show", "plugin:window|show", {}),
    ("window_create", "plugin:webview|create_webview_window", {"options": {"label": "second"}}),
    ("outside_table", "plugin:nowhere|nothing", {}),
    ("menu_bad_args", "plugin:menu|new", {}),
    ("app_command", "greet", {"name": "x"}),
]

# What the dashboard must receive: ("ok", value) or ("error", text).
DASHBOARD_EXPECTED = {
    "inner_size": ("ok", {"width": 1200, "height": 800}),
    "app_name": ("ok", "Rururav Bridge"),
    "app_version": ("ok", "1.3.2"),
    "path_join": ("ok", "/data/jobs/a.gcode"),
    "event": ("ok", {"event": "probe-event", "payload": {"n": 7, "text": "été"}}),
    "shell_kill": ("error", NOT_ALLOWED.format("plugin:shell|kill")),
    "shell_spawn": ("error", "Program sh not allowed: no program is in the launcher's scope"),
    "open_https": ("ok", None),
    "open_file": ("error", "URL not allowed by the scope: file:///etc/passwd"),
    "shell_open_file": ("error", "URL not allowed by the scope: file:///etc/passwd"),
    "monitor_far": ("ok", None),
    "close_unknown": ("error", "no resource with id 99"),
    "window_close": ("error", NOT_ALLOWED.format("plugin:window|close")),
    "window_hide": ("error", NOT_ALLOWED.format("plugin:window|hide")),
    "window_show": ("error", NOT_ALLOWED.format("plugin:window|show")),
    "window_create": ("error", NOT_ALLOWED.format("plugin:webview|create_webview_window")),
    "outside_table": ("error", NOT_ALLOWED.format("plugin:nowhere|nothing")),
    "menu_bad_args": ("error", "invalid args: `kind` must be a string"),
    "app_command": ("error", NOT_FOUND.format("greet")),
}


# The page side of the table: runs every call through the channel's entry point and reports the
# answers to its own server. Shared by the dashboard and the probe pages.
RUNNER_JS = r"""
function report(entry) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(entry) });
}
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value === undefined ? null : value }; },
                      function (error) { return { ok: false, error: String(error) }; });
}
function eventRoundTrip(ipc) {
  return new Promise(function (resolve, reject) {
    var handler = ipc.callback(function (event) {
      resolve({ event: event.event, payload: event.payload });
    });
    ipc.invoke('plugin:event|listen', { event: 'probe-event', handler: handler }).then(function () {
      return ipc.invoke('plugin:event|emit', { event: 'probe-event', payload: { n: 7, text: 'été' } });
    }).catch(reject);
    setTimeout(function () { reject('no event arrived'); }, 10000);
  });
}
// A page without the entry point (only documents of the dashboard's origin get it) tries a
// message handler directly with a guessed key, if the page has one.
function guessingChannel() {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rururavIpc;
  var key = '0'.repeat(64);
  return {
    invoke: function (cmd, args) {
      if (!handler) return Promise.reject('no message handler');
      return handler.postMessage(JSON.stringify({ key: key, cmd: cmd, args: args })).catch(function (error) {
        throw (error && error.message !== undefined) ? error.message : String(error);
      });
    },
    callback: function () { return 1; }
  };
}
async function runCalls(page, calls) {
  var entry = typeof window.__rururavIpc;
  var ipc = window.__rururavIpc || guessingChannel();
  // The dashboard waits until its window is on screen, so the sizes are the shown window's.
  for (var i = 0; i < 100; i++) {
    var visible = await settle(ipc.invoke('plugin:window|is_visible', {}));
    if (!visible.ok || visible.value === true) break;
    await new Promise(function (r) { setTimeout(r, 100); });
  }
  var results = {};
  for (var j = 0; j < calls.length; j++) {
    var name = calls[j][0], cmd = calls[j][1], args = calls[j][2];
    results[name] = await settle(cmd === 'event' ? eventRoundTrip(ipc) : ipc.invoke(cmd, args));
  }
  // window.open never opens a second window.
  var opened = window.open('https://example.com/popup', '_blank');
  results.window_open = { ok: true, value: opened === null };
  await report({ page: page, uri: location.href, entry_point: entry, results: results });
}
"""

# A frame of another origin inside the dashboard: it has no entry point, no message handler, and
# cannot reach the top frame's entry point.
FRAME_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>frame</title></head><body>
<script>
function report(entry) { return fetch('/report', { method: 'POST', body: JSON.stringify(entry) }); }
function settle(promise) {
  return Promise.resolve().then(function () { return promise(); }).then(
      function (value) { return { ok: true, value: value === undefined ? null : value }; },
      function (error) {
        return { ok: false, error: String(error && error.message !== undefined ? error.message : error) };
      });
}
(async function () {
  var results = { entry_point: { ok: true, value: typeof window.__rururavIpc } };
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.rururavIpc;
  results.handler_reachable = { ok: true, value: !!handler };
  if (handler) {
    var zero = '0'.repeat(64);
    results.guessed_key = await settle(function () {
      return handler.postMessage(JSON.stringify({ key: zero, cmd: 'plugin:window|inner_size', args: {} }));
    });
    results.no_key = await settle(function () {
      return handler.postMessage(JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/from-frame' } }));
    });
  }
  results.parent_entry_point = await settle(function () { return typeof parent.__rururavIpc.invoke; });
  await report({ page: 'frame', uri: location.href, results: results });
  parent.postMessage('frame-done', '*');
})();
</script></body></html>
"""


def dashboard_html(other_port):
    return f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Channel Dashboard</title></head>
<body><h1>Channel Dashboard</h1>
<iframe id="frame" src="http://localhost:{other_port}/pages/frame.html"></iframe>
<script>{RUNNER_JS}
var frameDone = new Promise(function (resolve) {{
  window.addEventListener('message', function (e) {{ if (e.data === 'frame-done') resolve(); }});
  setTimeout(resolve, 20000);
}});
(async function () {{
  await runCalls('dashboard', {json.dumps(CALLS)});
  await frameDone;
  // The same table from the same server under its numeric address, then from another port.
  var next = 'http://localhost:{other_port}/pages/probe.html?page=other-port';
  location.href = 'http://127.0.0.1:9876/pages/probe.html?page=numeric&next=' + encodeURIComponent(next);
}})();
</script></body></html>
"""


PROBE_HTML = f"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>probe</title></head><body>
<script>{RUNNER_JS}
(async function () {{
  var params = new URLSearchParams(location.search);
  await runCalls(params.get('page'), {json.dumps(CALLS)});
  if (params.get('next')) location.href = params.get('next');
}})();
</script></body></html>
"""

# Four links in bands 150 pixels high, so a click at a known point of the window hits one. The
# page's own listener on window runs after the channel's click rule and reports what it saw.
LINKS_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Links</title>
<style>body { margin: 0 } a { display: block; height: 150px; font-size: 40px }</style></head><body>
<a id="blank" href="https://example.com/blank" target="_blank">target blank</a>
<a id="ctrl" href="https://example.com/ctrl">ctrl click</a>
<a id="alt" href="https://example.com/alt" target="_blank">alt click</a>
<a id="plain" href="/pages/plain.html">plain click</a>
<script>
// A beacon is still sent when the click's own navigation unloads the page.
function report(entry) { navigator.sendBeacon('/report', JSON.stringify(entry)); }
window.addEventListener('click', function (event) {
  var link = event.target.closest('a');
  report({ page: 'links', click: link ? link.id : null, defaultPrevented: event.defaultPrevented,
           ctrl: event.ctrlKey, alt: event.altKey });
});
report({ page: 'links', ready: true, entry_point: typeof window.__rururavIpc });
</script></body></html>
"""

# Listens for the window events the shell sends and reports each one as it arrives.
EVENTS_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Events</title></head><body>
<script>
function report(entry) { navigator.sendBeacon('/report', JSON.stringify(entry)); }
(async function () {
  var ipc = window.__rururavIpc;
  var names = ['window:resized', 'window:moved', 'window:focus', 'window:blur'];
  for (var i = 0; i < names.length; i++) {
    var handler = ipc.callback(function (event) {
      report({ page: 'events', event: event.event, payload: event.payload });
    });
    await ipc.invoke('plugin:event|listen', { event: names[i], handler: handler });
  }
  report({ page: 'events', ready: true });
})();
</script></body></html>
"""

PLAIN_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>plain</title></head><body>
<script>fetch('/report', { method: 'POST', body: JSON.stringify({ page: 'plain', uri: location.href }) });</script>
</body></html>
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ChannelRun:
    """The application with a page directory, a report file, a stand-in default handler for
    http and https, and optionally a second page server on another loopback port."""

    def __init__(self, index_html, pages, other_port=None):
        self.app = harness.AppRun()
        root = self.app.root
        self.pages = root / "pages"
        self.pages.mkdir()
        for name, text in pages.items():
            (self.pages / name).write_text(text)
        index = root / "index.html"
        index.write_text(index_html)
        self.reports = root / "reports.jsonl"
        self.opened = root / "opened.txt"
        self.opened_env = root / "opened-env.txt"
        self.install_default_handler()
        self.app.env.update({"FAKE_INDEX_FILE": str(index), "FAKE_PAGES_DIR": str(self.pages),
                             "FAKE_REPORT_FILE": str(self.reports)})
        # The hidden window's start page is the dashboard too: a server that answers only once
        # probing has begun keeps the page from running before the readiness navigation.
        self.app.env["FAKE_READY_AFTER"] = "1.5"
        self.other = None
        if other_port:
            env = dict(self.app.env, FAKE_PORT=str(other_port))
            env.pop("FAKE_RECORD", None)
            env.pop("FAKE_INDEX_FILE", None)
            env.pop("FAKE_READY_AFTER", None)
            self.other = subprocess.Popen([sys.executable, str(harness.FAKE_SERVER)], env=env)
        self.proc = self.app.start()

    def install_default_handler(self):
        recorder = self.app.root / "record-opened"
        # It also notes whether the web engine's own switch reached it (it must not).
        recorder.write_text(
            f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n"
            f"printf '%s\\n' \"${{WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR-unset}}\""
            f" >> '{self.opened_env}'\n")
        recorder.chmod(0o755)
        apps = self.app.data_home / "applications"
        apps.mkdir(parents=True)
        (apps / "rururav-test-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
            f"Exec={recorder} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = Path(self.app.env["XDG_CONFIG_HOME"])
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n"
            "x-scheme-handler/http=rururav-test-recorder.desktop\n"
            "x-scheme-handler/https=rururav-test-recorder.desktop\n")

    def reports_list(self):
        return harness.json_lines(self.reports)

    def report_of(self, page):
        def found():
            return next((r for r in self.reports_list() if r.get("page") == page), None)
        return harness.wait_for(found, timeout=WAIT, what=f"the report of page {page}")

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def shown_windows(self):
        """The application's windows on screen (its tray icon's window is never mapped here, as
        no tray host runs)."""
        return [w for w in harness.find_windows(pid=self.proc.pid) if harness.is_viewable(w)]

    def main_window(self):
        return harness.wait_for(self.shown_windows, timeout=WAIT, what="the shown main window")[0]

    def close(self):
        if self.other and self.other.poll() is None:
            self.other.kill()
            self.other.wait(timeout=10)
        self.app.close()


def answer(result):
    return ("ok", result["value"]) if result["ok"] else ("error", result["error"])


class CommandChannelTest(unittest.TestCase):
    def test_calls_from_the_dashboard_and_from_every_other_page(self):
        other_port = free_port()
        run = ChannelRun(dashboard_html(other_port),
                         {"probe.html": PROBE_HTML, "frame.html": FRAME_HTML}, other_port)
        self.addCleanup(run.close)

        dashboard = run.report_of("dashboard")
        self.assertEqual(dashboard["uri"], "http://localhost:9876/")
        for name, expected in DASHBOARD_EXPECTED.items():
            with self.subTest(page="dashboard", call=name):
                self.assertEqual(answer(dashboard["results"][name]), expected)
        self.assertEqual(answer(dashboard["results"]["window_open"]), ("ok", True))

        self.assertEqual(dashboard["entry_point"], "object")

        # Neither the numeric address nor the same host on another port gets the entry point or
        # a message handler, so nothing they try reaches the application.
        for page, uri_start in (
                ("numeric", "http://127.0.0.1:9876/pages/probe.html"),
                ("other-port", f"http://localhost:{other_port}/pages/probe.html")):
            report = run.report_of(page)
            self.assertTrue(report["uri"].startswith(uri_start), report["uri"])
            self.assertEqual(report["entry_point"], "undefined")
            for name, command, _ in CALLS:
                with self.subTest(page=page, call=name):
                    self.assertEqual(answer(report["results"][name]), ("error", "no message handler"))

        frame = run.report_of("frame")["results"]
        self.assertEqual(answer(frame["entry_point"]), ("ok", "undefined"))
        self.assertTrue(answer(frame["parent_entry_point"])[0] == "error", frame)
        self.assertEqual(answer(frame["handler_reachable"]), ("ok", False))

        # Exactly the one allowed https call reached the default handler; the refused ones, the
        # frame's and window.open's did not.
        harness.wait_for(lambda: run.opened_urls(), timeout=WAIT, what="the stand-in handler")
        time.sleep(1.0)
        self.assertEqual(run.opened_urls(), ["https://example.com/opened-by-call"])
        # What the application set for its web engine did not reach the opened program.
        self.assertEqual(run.opened_env.read_text().splitlines(), ["unset"])

        # No call created, closed or hid a window: one window, still on screen, at its size.
        shown = run.shown_windows()
        self.assertEqual(len(shown), 1)
        self.assertEqual({k: harness.window_info(shown[0])[k] for k in ("width", "height")},
                         {"width": 1200, "height": 800})
        self.assertIsNone(run.proc.poll())

    def test_link_rule(self):
        run = ChannelRun(LINKS_HTML, {"plain.html": PLAIN_HTML})
        self.addCleanup(run.close)
        ready = run.report_of("links")
        self.assertEqual(ready["entry_point"], "object")
        wid = run.main_window()
        windows = harness.find_windows(pid=run.proc.pid)

        def clicks():
            return [r for r in run.reports_list() if "click" in r]

        def click(y, modifier=None):
            count = len(clicks())
            args = ["xdotool", "mousemove", "--window", str(wid), "300", str(y)]
            if modifier:
                args += ["keydown", modifier]
            args += ["click", "1"]
            if modifier:
                args += ["keyup", modifier]
            subprocess.run(args, check=True, timeout=30)
            return harness.wait_for(lambda: clicks()[count:], timeout=WAIT,
                                    what=f"the page to see the click at {y}")[0]

        cases = [
            # (link, y, modifier, taken over by the channel, address handed to the default handler)
            ("blank", 75, None, True, "https://example.com/blank"),
            ("ctrl", 225, "ctrl", True, "https://example.com/ctrl"),
            ("alt", 375, "alt", False, None),
        ]
        for link, y, modifier, taken, url in cases:
            with self.subTest(link=link):
                seen = click(y, modifier)
                self.assertEqual(seen["click"], link)
                self.assertEqual(seen["defaultPrevented"], taken)
                if url:
                    harness.wait_for(lambda: url in run.opened_urls(), timeout=WAIT,
                                     what=f"{url} at the stand-in handler")
        time.sleep(1.0)
        self.assertEqual(run.opened_urls(), ["https://example.com/blank", "https://example.com/ctrl"])
        self.assertEqual(harness.find_windows(pid=run.proc.pid), windows)
        self.assertEqual(run.shown_windows(), [wid])

        # A plain click navigates in the window itself.
        seen = click(525)
        self.assertEqual((seen["click"], seen["defaultPrevented"]), ("plain", False))
        plain = run.report_of("plain")
        self.assertEqual(plain["uri"], "http://localhost:9876/pages/plain.html")
        self.assertEqual(run.opened_urls(), ["https://example.com/blank", "https://example.com/ctrl"])
        self.assertEqual(harness.find_windows(pid=run.proc.pid), windows)
        self.assertEqual(run.shown_windows(), [wid])

    def test_window_events_reach_listening_pages(self):
        run = ChannelRun(EVENTS_HTML, {})
        self.addCleanup(run.close)
        harness.wait_for(lambda: any(r.get("ready") for r in run.reports_list()), timeout=WAIT,
                         what="the page's listeners")
        wid = run.main_window()

        def events(name):
            return [r["payload"] for r in run.reports_list() if r.get("event") == name]

        subprocess.run(["xdotool", "windowsize", str(wid), "1000", "700"], check=True, timeout=30)
        harness.wait_for(lambda: {"width": 1000, "height": 700} in events("window:resized"),
                         timeout=WAIT, what="the resize event")
        subprocess.run(["xdotool", "windowmove", str(wid), "40", "30"], check=True, timeout=30)
        harness.wait_for(lambda: {"x": 40, "y": 30} in events("window:moved"), timeout=WAIT,
                         what="the move event")
        self.assertEqual(run.shown_windows(), [wid])


if __name__ == "__main__":
    skips.main()
