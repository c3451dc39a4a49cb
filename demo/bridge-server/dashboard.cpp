/*
 * Renders a status snapshot as a JSON document and as a complete HTML page. The page comes from a
 * constant template whose fields are filled in on the server, so it shows real values before its
 * script has run. The script then fetches /api/status at load and every 3 seconds and rewrites the
 * same elements from the keys that status_json() writes, so a key has to be renamed on both sides.
 * The uptime format and the wording for state and desktop exist in C++ and in the script; unless
 * they stay alike, the text changes at the first poll.
 */
#include "dashboard.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace rururav::demo {

namespace {

// Fields in {{NAME}} form are filled in by dashboard_page(); everything else is sent as it is.
constexpr std::string_view kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Rururav Bridge</title>
<link rel="icon" href="data:,">
<style>
  :root {
    --green: #239a55; --green-dark: #1b7a43; --ink: #1d2a22; --muted: #5f6f66;
    --line: #dfe7e2; --bg: #f4f7f5; --card: #ffffff; --warn: #b26b00; --bad: #b3261e;
  }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         color: var(--ink); background: var(--bg); }
  header { display: flex; align-items: center; gap: 14px; padding: 14px 28px;
           background: linear-gradient(90deg, var(--green), var(--green-dark)); color: #fff; }
  header svg { width: 40px; height: 40px; flex: none; }
  header h1 { margin: 0; font-size: 21px; font-weight: 650; letter-spacing: .2px; }
  header .tagline { font-size: 13px; opacity: .85; }
  header .spacer { flex: 1; }
  .pill { display: inline-flex; align-items: center; gap: 7px; padding: 4px 12px; border-radius: 999px;
          font-size: 13px; font-weight: 600; background: rgba(255,255,255,.18); }
  .pill::before { content: ""; width: 9px; height: 9px; border-radius: 50%; background: #9be7b5; }
  .pill.starting::before { background: #ffd479; }
  .pill.offline::before { background: #ff9a93; }
  main { max-width: 1080px; margin: 0 auto; padding: 24px 28px 40px; display: grid;
         grid-template-columns: 340px 1fr; gap: 22px; }
  @media (max-width: 860px) { main { grid-template-columns: 1fr; } }
  section { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 18px 20px; }
  section h2 { margin: 0 0 12px; font-size: 16px; }
  dl { margin: 0; display: grid; grid-template-columns: auto 1fr; gap: 8px 14px; font-size: 14px; }
  dt { color: var(--muted); }
  dd { margin: 0; font-weight: 550; overflow-wrap: anywhere; }
  code { font: 13px ui-monospace, "DejaVu Sans Mono", monospace; }
  .empty { text-align: center; padding: 22px 10px 18px; color: var(--muted); border: 1px dashed var(--line);
           border-radius: 10px; margin-bottom: 16px; }
  .empty strong { display: block; color: var(--ink); font-size: 16px; margin-bottom: 4px; }
  .printer { display: grid; grid-template-columns: 52px 1fr auto; gap: 14px; align-items: center;
             border: 1px solid var(--line); border-radius: 10px; padding: 14px; }
  .printer .thumb { width: 52px; height: 52px; border-radius: 10px; background: #e8f4ec;
                    display: grid; place-items: center; color: var(--green-dark); font-weight: 700; }
  .printer .name { font-weight: 650; }
  .printer .meta { color: var(--muted); font-size: 13px; }
  .tag { font-size: 11px; font-weight: 700; text-transform: uppercase; letter-spacing: .6px;
         color: var(--warn); background: #fff3df; border-radius: 6px; padding: 2px 7px; }
  .bar { height: 6px; background: #e5ece8; border-radius: 3px; margin-top: 8px; overflow: hidden; }
  .bar span { display: block; height: 100%; width: 0; background: var(--green); }
  .links { grid-column: 1 / -1; display: flex; flex-wrap: wrap; gap: 12px; }
  .links a { flex: 1 1 200px; text-decoration: none; color: var(--ink); background: var(--card);
             border: 1px solid var(--line); border-radius: 10px; padding: 12px 16px; }
  .links a:hover { border-color: var(--green); }
  .links a b { display: block; color: var(--green-dark); }
  .links a small { color: var(--muted); }
  footer { text-align: center; color: var(--muted); font-size: 12px; padding-bottom: 24px; }
  #conn { color: var(--bad); font-weight: 600; }
</style>
</head>
<body>
<header>
  <svg viewBox="0 0 64 64" aria-hidden="true">
    <rect x="2" y="2" width="60" height="60" rx="14" fill="rgba(255,255,255,.16)"/>
    <path d="M11 42 A21 21 0 0 1 53 42" fill="none" stroke="#fff" stroke-width="5"/>
    <rect x="8" y="38" width="48" height="5" fill="#fff"/>
    <rect x="14" y="43" width="4.5" height="8" fill="#fff"/><rect x="45.5" y="43" width="4.5" height="8" fill="#fff"/>
    <rect x="23" y="25" width="3" height="13" fill="#fff"/><rect x="30.5" y="22" width="3" height="16" fill="#fff"/>
    <rect x="38" y="25" width="3" height="13" fill="#fff"/>
  </svg>
  <div>
    <h1>Rururav Bridge</h1>
    <div class="tagline">Connect your 3D printers to Rururav</div>
  </div>
  <div class="spacer"></div>
  <span id="state" class="pill {{STATE_CLASS}}">{{STATE}}</span>
</header>
<main>
  <section id="server">
    <h2>Bridge server</h2>
    <dl>
      <dt>Mode</dt><dd id="mode">{{MODE}}</dd>
      <dt>Port</dt><dd id="port">{{PORT}}</dd>
      <dt>Uptime</dt><dd id="uptime">{{UPTIME}}</dd>
      <dt>Config file</dt><dd><code id="config-path">{{CONFIG_PATH}}</code> <span id="config-state">({{CONFIG_STATE}})</span></dd>
      <dt>Started by</dt><dd id="desktop">{{DESKTOP}}</dd>
    </dl>
    <p id="conn" hidden>Lost contact with the bridge server. Retrying&hellip;</p>
  </section>
  <section id="printers">
    <h2>Printers</h2>
    <div class="empty">
      <strong>No printers connected yet</strong>
      Connect a printer on your network or by USB and it will appear here.
    </div>
    <div class="printer" id="sample-printer">
      <div class="thumb">3D</div>
      <div>
        <div class="name">Workshop printer <span class="tag">Sample</span></div>
        <div class="meta">Idle &middot; nozzle 24&nbsp;&deg;C &middot; bed 23&nbsp;&deg;C</div>
        <div class="bar"><span style="width: 0%"></span></div>
      </div>
      <div class="meta">Not connected</div>
    </div>
  </section>
  <nav class="links">
    <a href="https://rururav.com/docs" target="_blank" rel="noopener noreferrer"><b>Documentation</b><small>Set up printers and the bridge</small></a>
    <a href="https://rururav.com/docs/troubleshooting" target="_blank" rel="noopener noreferrer"><b>Troubleshooting</b><small>When a printer does not show up</small></a>
    <a href="https://rururav.com" target="_blank" rel="noopener noreferrer"><b>rururav.com</b><small>Your prints and printers online</small></a>
  </nav>
</main>
<footer>Demo bridge server &middot; this build does not drive real printers</footer>
<script>
(function () {
  "use strict";
  function uptime(s) {
    var d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60, sec = s % 60;
    function two(n) { return (n < 10 ? "0" : "") + n; }
    if (d > 0) return d + "d " + two(h) + "h " + two(m) + "m";
    if (h > 0) return h + "h " + two(m) + "m " + two(sec) + "s";
    if (m > 0) return m + "m " + two(sec) + "s";
    return sec + "s";
  }
  function set(id, text) { document.getElementById(id).textContent = text; }
  function show(status) {
    var state = document.getElementById("state");
    state.className = "pill" + (status.ready ? "" : " starting");
    state.textContent = status.ready ? "Running" : "Starting";
    set("mode", status.mode);
    set("port", String(status.port));
    set("uptime", uptime(status.uptime_seconds));
    set("config-path", status.config_path || "(none)");
    set("config-state", "(" + status.config_state + ")");
    set("desktop", status.started_by_desktop ? "Rururav Bridge desktop app" : "another program");
    document.getElementById("conn").hidden = true;
  }
  function lost() {
    var state = document.getElementById("state");
    state.className = "pill offline";
    state.textContent = "Offline";
    document.getElementById("conn").hidden = false;
  }
  function poll() {
    fetch("/api/status", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(show, lost);
  }
  window.addEventListener("load", function () {
    fetch("/api/beacon/loaded", { method: "POST", keepalive: true }).catch(function () {});
    poll();
    setInterval(poll, 3000);
  });
})();
</script>
</body>
</html>
)html";

// One pass over the template: a value is never scanned again, so it cannot bring in a field.
std::string fill(std::string_view page,
                 const std::vector<std::pair<std::string_view, std::string>>& fields) {
    std::string out;
    // The extra 512 bytes leave room for values longer than their fields. It is only a hint: out
    // grows further when the values need more.
    out.reserve(page.size() + 512);
    // Each round copies the text before a field, then the field's value, and cuts both off the
    // front of page. With "a{{X}}b" and X set to "1", the first round appends "a" and "1" and
    // leaves "b"; the second finds no field and stops. Since page is a view passed by value,
    // cutting it leaves the template as it was.
    for (;;) {
        const auto open = page.find("{{");
        // The search for the end starts at open, so a stray "}}" earlier in the text is not taken
        // for it. Without an opening, npos is carried over and the one test below covers both
        // cases. An opening that is never closed also ends the loop and goes out as plain text.
        const auto close = open == std::string_view::npos ? open : page.find("}}", open);
        if (close == std::string_view::npos) break;
        out.append(page.substr(0, open));
        // For "{{PORT}}" at the start of page, open is 0 and close is 6, so the key is the 4
        // characters from position 2. The closing braces are at least 2 past open, so the length
        // cannot drop below zero; "{{}}" gives an empty key.
        const auto key = page.substr(open + 2, close - open - 2);
        bool known = false;
        // Names must match exactly, including case and blanks, so "{{ PORT }}" would not find
        // "PORT". If a name were listed twice, the first entry would win.
        for (const auto& [name, value] : fields) {
            if (name == key) {
                out += value;
                known = true;
                break;
            }
        }
        // An unknown field stays in the page with its braces, which makes a misspelt name visible
        // in the browser. It also means that a literal "{{" in the CSS or script would run up to
        // the next "}}" and could swallow a real field in between.
        if (!known) out.append(page.substr(open, close + 2 - open));
        // At least the four brace characters go in each round, so the loop is sure to end.
        page.remove_prefix(close + 2);
    }
    // The text after the last field, or the whole page when it has none.
    out.append(page);
    return out;
}

}  // namespace

// Escapes the five characters that carry meaning in HTML, quotes included, so the result fits both
// element text and quoted attribute values. The input is read once and the output never again, so
// "a<b&c" becomes "a&lt;b&amp;c" with no entity escaped twice. Calling it on text that is already
// escaped would double the escapes, so each value should pass through it once. Other bytes are
// copied as they are, which keeps multi-byte UTF-8 characters whole.
std::string html_escape(std::string_view text) {
    std::string out;
    // Exact when nothing needs escaping; otherwise the string grows as entities are added.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Starts with the largest unit that is not zero, unpadded, and pads the smaller ones to two
// digits. From one day on the seconds are left out: 93784 seconds are 1 day, 2 hours, 3 minutes
// and 4 seconds and give "1d 02h 03m". The script's uptime() follows the same steps and has to
// change together with this.
std::string format_uptime(std::uint64_t seconds) {
    const auto two = [](std::uint64_t n) {
        // The string starts as one zero for a number below 10 and empty otherwise, so 5 gives "05"
        // and 42 gives "42".
        std::string text(n < 10 ? 1 : 0, '0');
        return text + std::to_string(n);
    };
    const auto days = seconds / 86400;
    // The division counts whole units and the remainder takes off what the next larger unit
    // already holds. For 7384 seconds: 2 hours, 123 % 60 = 3 minutes and 4 seconds.
    const auto hours = seconds / 3600 % 24;
    const auto minutes = seconds / 60 % 60;
    const auto secs = seconds % 60;
    // The tests must run from days down, because the smaller units can be zero in a long uptime:
    // 86400 gives "1d 00h 00m".
    if (days > 0) return std::to_string(days) + "d " + two(hours) + "h " + two(minutes) + "m";
    if (hours > 0) return std::to_string(hours) + "h " + two(minutes) + "m " + two(secs) + "s";
    if (minutes > 0) return std::to_string(minutes) + "m " + two(secs) + "s";
    // Reached below one minute, zero included, which gives "0s".
    return std::to_string(secs) + "s";
}

// The strings go in without HTML escaping: the JSON library escapes them for JSON, and the script
// puts them in the page through textContent, which does not parse markup. Escaping them here would
// show entities as text. An empty config_path is sent as an empty string, and the script turns it
// into "(none)".
std::string status_json(const StatusSnapshot& status) {
    // The library makes an object of this list because each entry is a pair that starts with a
    // string; one entry of another shape would turn the whole into an array. The empty printer
    // list needs json::array(), since empty braces would not give an array.
    const nlohmann::json body = {
        {"product", "Rururav Bridge"},
        {"mode", status.mode},
        {"port", status.port},
        {"uptime_seconds", status.uptime_seconds},
        {"config_path", status.config_path},
        {"config_state", status.config_state},
        {"started_by_desktop", status.started_by_desktop},
        {"ready", status.ready},
        {"page_loads", status.page_loads},
        {"printers", nlohmann::json::array()},
    };
    // An indent of -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8.
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Escapes the three snapshot strings, which may hold markup characters; the numbers and fixed
// wordings cannot. When the server is ready the state class is empty, which leaves the plain pill
// style with its green dot. The "Offline" state is set by the script alone, when a poll fails.
std::string dashboard_page(const StatusSnapshot& status) {
    // Each field in the template needs an entry here under the same name, or its braces show in
    // the page. The order of the entries does not matter, as fill() looks them up by name.
    return fill(kPageTemplate,
                {
                    {"STATE_CLASS", status.ready ? "" : "starting"},
                    {"STATE", status.ready ? "Running" : "Starting"},
                    {"DESKTOP",
                     status.started_by_desktop ? "Rururav Bridge desktop app" : "another program"},
                    {"PORT", std::to_string(status.port)},
                    {"UPTIME", format_uptime(status.uptime_seconds)},
                    {"CONFIG_STATE", html_escape(status.config_state)},
                    {"MODE", html_escape(status.mode)},
                    {"CONFIG_PATH",
                     html_escape(status.config_path.empty() ? "(none)" : status.config_path)},
                });
}

}  // namespace rururav::demo
