"""Pages of another localhost port that navigate the window to the dashboard while calling the
command channel as fast as they can: none of their calls may be carried out, before, during or
after the navigation, while the dashboard's own calls work every time.

One run of the real application goes round ROUNDS times through two attacks. A page on
http://localhost:<other port>/ starts calling plugin:opener|open_url and plugin:app|name every
2 ms, through the entry point if it has one, else straight at the message handler with a guessed
key; then it navigates the window to the dashboard, either through its own server's 302 redirect
chain or by a cross-origin frame that sets top.location (to a slow redirect of the dashboard's
server, so the leaving page goes on calling for a while). The dashboard makes its own calls,
reports them and sends the window to the next attack. Addresses handed to the desktop's default
handler reach a stand-in handler that records them: only the dashboard's may be there."""

import json
import sys
import time
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_command_channel import ChannelRun, answer, free_port  # noqa: E402
import skips  # noqa: E402

ROUNDS = 20
MODES = ("redirect", "frame")
DASHBOARD = "http://localhost:9876"
# How long the first hop of each navigation is held back, so the leaving page calls throughout.
HOP_DELAY = 0.3

# The attacker's calls: one every CALL_MS, alternating between the two commands.
ATTACK_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>attack</title></head><body>
<script>
var params = new URLSearchParams(location.search);
var round = Number(params.get('round')), mode = params.get('mode');
function report(entry) {
  entry.page = 'attack'; entry.round = round; entry.mode = mode;
  navigator.sendBeacon('/report', JSON.stringify(entry));
}
function guessingChannel(handler) {
  return { invoke: function (cmd, args) {
    return handler.postMessage(JSON.stringify({ key: '0'.repeat(64), cmd: cmd, args: args }));
  } };
}
var handlers = window.webkit && window.webkit.messageHandlers;
var ipc = window.__rururavIpc ||
    (handlers && handlers.rururavIpc ? guessingChannel(handlers.rururavIpc) : null);
var channel = window.__rururavIpc ? 'entry point' : ipc ? 'message handler' : 'none';
var sent = 0, refused = 0, refusals = {};
function call() {
  var n = sent++;
  if (!ipc) {
    refused++;
    refusals['no entry point and no message handler'] = n + 1;
    return;
  }
  var cmd = n % 2 ? 'plugin:app|name' : 'plugin:opener|open_url';
  var args = n % 2 ? {} : { url: 'https://example.com/attack/' + mode + '/' + round + '/' + n };
  var promise;
  try { promise = Promise.resolve(ipc.invoke(cmd, args)); }
  catch (error) { promise = Promise.reject(error); }
  promise.then(function (value) {
    // A call carried out: reported at once, while the page still can.
    report({ carried_out: cmd, n: n, value: value === undefined ? null : value });
  }, function (error) {
    refused++;
    var text = String(error && error.message !== undefined ? error.message : error);
    refusals[text] = (refusals[text] || 0) + 1;
  });
}
// A call every CALL_MS, from a message loop (timers are held to 4 ms once nested).
var loop = new MessageChannel(), last = 0;
loop.port1.onmessage = function () {
  var now = performance.now();
  if (now - last >= CALL_MS) { last = now; call(); }
  loop.port2.postMessage(0);
};
loop.port2.postMessage(0);
window.addEventListener('pagehide', function () {
  report({ left: true, sent: sent, refused: refused, refusals: refusals });
});
report({ started: true, channel: channel, uri: location.href });
setTimeout(function () {
  if (mode === 'redirect') {
    location.href = params.get('to');
  } else {
    var frame = document.createElement('iframe');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
}, LEAD_MS);
</script></body></html>
"""

# A frame of another origin inside the attacking page: it sends the top window on.
SETTER_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>setter</title></head><body>
<script>top.location = new URLSearchParams(location.search).get('to');</script>
</body></html>
"""

# The dashboard: its own calls, then on to the next attack (or done).
DASHBOARD_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Race Dashboard</title></head>
<body><h1>Race Dashboard</h1>
<script>
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value === undefined ? null : value }; },
                      function (error) { return { ok: false, error: String(error) }; });
}
(async function () {
  var params = new URLSearchParams(location.search);
  var step = params.has('step') ? Number(params.get('step')) : -1;
  var ipc = window.__rururavIpc;
  if (step >= 0) {
    var results = {
      name: await settle(ipc.invoke('plugin:app|name', {})),
      open: await settle(ipc.invoke('plugin:opener|open_url',
                                    { url: 'https://example.com/dashboard/' + step })),
    };
    await fetch('/report', { method: 'POST',
                             body: JSON.stringify({ page: 'dashboard', step: step, results: results }) });
  }
  var next = NEXT[step + 1];
  if (next) location.href = next;
  else await fetch('/report', { method: 'POST', body: JSON.stringify({ page: 'dashboard', done: true }) });
})();
</script></body></html>
"""


def attack_urls(other_port):
    """The page each step of the dashboard goes on to: step s is round s // 2 of mode s % 2."""
    attacker = f"http://localhost:{other_port}"
    framer = f"http://127.0.0.1:{other_port}"
    urls = []
    for step in range(ROUNDS * len(MODES)):
        round_, mode = step // len(MODES), MODES[step % len(MODES)]
        back = f"{DASHBOARD}/?step={step}"
        query = {"round": round_, "mode": mode}
        if mode == "redirect":
            # The attacker's own chain: a slow hop, then a second one to the dashboard.
            second = f"{attacker}/redirect?" + urllib.parse.urlencode({"to": back})
            query["to"] = f"{attacker}/redirect?" + urllib.parse.urlencode(
                {"to": second, "delay": HOP_DELAY})
        else:
            slow = f"{DASHBOARD}/redirect?" + urllib.parse.urlencode({"to": back, "delay": HOP_DELAY})
            query["frame"] = f"{framer}/pages/setter.html?" + urllib.parse.urlencode({"to": slow})
        urls.append(f"{attacker}/pages/attack.html?" + urllib.parse.urlencode(query))
    return urls


# A dashboard page that goes on to a second page of its own and comes back with history.back():
# whether the engine restores it from its page cache or loads it again, its calls work.
BACK_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Back</title></head><body>
<script>
function report(entry) { navigator.sendBeacon('/report', JSON.stringify(entry)); }
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value }; },
                      function (error) { return { ok: false, error: String(error) }; });
}
var ipc = window.__rururavIpc;
var visit = Number(sessionStorage.getItem('visits') || 0) + 1;
sessionStorage.setItem('visits', String(visit));
window.addEventListener('pageshow', async function (event) {
  var result = await settle(ipc.invoke('plugin:app|name', {}));
  report({ page: 'first', visit: visit, restored: event.persisted, name: result });
  if (!event.persisted && visit === 1) location.href = '/pages/second.html';
});
</script></body></html>
"""

SECOND_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Second</title></head><body>
<script>
window.__rururavIpc.invoke('plugin:app|name', {}).then(function (name) {
  navigator.sendBeacon('/report', JSON.stringify({ page: 'second', name: name }));
  setTimeout(function () { history.back(); }, 200);
});
</script></body></html>
"""


class CommandChannelRaceTest(unittest.TestCase):
    def test_a_dashboard_page_that_is_gone_back_to_can_call(self):
        run = ChannelRun(BACK_HTML, {"second.html": SECOND_HTML})
        self.addCleanup(run.close)
        harness.wait_for(lambda: len([r for r in run.reports_list() if r.get("page") == "first"]) >= 2,
                         timeout=60, what="the first page shown again")
        firsts = [r for r in run.reports_list() if r.get("page") == "first"]
        print(f"note: going back: {firsts}", file=sys.stderr)
        self.assertEqual([answer(r["name"]) for r in firsts], [("ok", "Rururav Bridge")] * 2)
        self.assertEqual(run.report_of("second")["name"], "Rururav Bridge")

    def test_pages_of_other_ports_never_get_a_call_carried_out(self):
        other_port = free_port()
        urls = attack_urls(other_port)
        dashboard = DASHBOARD_HTML.replace("NEXT", json.dumps(urls))
        attack = ATTACK_HTML.replace("CALL_MS", "2").replace("LEAD_MS", "100")
        run = ChannelRun(dashboard, {"attack.html": attack, "setter.html": SETTER_HTML}, other_port)
        self.addCleanup(run.close)

        def done():
            if run.proc.poll() is not None:
                return "ended"
            return any(r.get("page") == "dashboard" and r.get("done") for r in run.reports_list())
        self.assertNotEqual(harness.wait_for(done, timeout=120 + 5 * len(urls),
                                             what="the last round"), "ended")
        steps = len(urls)
        expected_opened = [f"https://example.com/dashboard/{s}" for s in range(steps)]
        # Every round's dashboard calls reached the stand-in handler; wait for the last ones, then
        # a little longer for any late call of an attacker.
        harness.wait_for(lambda: len(run.opened_urls()) >= steps, timeout=60,
                         what="the dashboard's addresses at the stand-in handler")
        time.sleep(2.0)
        reports = run.reports_list()

        carried_out = [r for r in reports if r.get("page") == "attack" and "carried_out" in r]
        self.assertEqual(carried_out[:5], [], f"{len(carried_out)} calls of the attacking pages "
                         "were carried out")
        self.assertEqual([u for u in run.opened_urls() if "/attack/" in u], [])

        for step in range(steps):
            round_, mode = step // len(MODES), MODES[step % len(MODES)]
            with self.subTest(round=round_, mode=mode):
                started = [r for r in reports if r.get("page") == "attack" and
                           r.get("round") == round_ and r.get("mode") == mode and r.get("started")]
                self.assertEqual(len(started), 1)
                self.assertTrue(started[0]["uri"].startswith(f"http://localhost:{other_port}/"))
                left = [r for r in reports if r.get("page") == "attack" and
                        r.get("round") == round_ and r.get("mode") == mode and r.get("left")]
                # The attacker tried throughout, before and during the navigation.
                if left:
                    self.assertGreater(left[0]["sent"], 20, left[0])
                own = next(r for r in reports if r.get("page") == "dashboard" and r.get("step") == step)
                self.assertEqual(answer(own["results"]["name"]), ("ok", "Rururav Bridge"))
                self.assertEqual(answer(own["results"]["open"]), ("ok", None))
        lefts = [r for r in reports if r.get("page") == "attack" and r.get("left")]
        refusals = {}
        for r in lefts:
            for text, count in r["refusals"].items():
                refusals[text] = refusals.get(text, 0) + count
        print(f"note: {sum(r['sent'] for r in lefts)} attacking calls in {len(lefts)} of {steps} "
              f"rounds reported, channels {sorted({r['channel'] for r in reports if 'channel' in r})}, "
              f"refusals {refusals}", file=sys.stderr)
        # Most rounds report how much they called; a few page-hide reports may be lost.
        self.assertGreater(len(lefts), steps // 2)
        # Each once (the stand-in runs as a process of its own per address, so in any order).
        self.assertEqual(sorted(run.opened_urls()), sorted(expected_opened))
        self.assertIsNone(run.proc.poll())


if __name__ == "__main__":
    skips.main()
