"""Native objects made by the dashboard page of the real application: an image whose RGBA bytes
come back unchanged (and one decoded from a PNG the page drew), a menu with a submenu popped up
over the window and driven from the keyboard, a tray icon of the page's own that a tray-host
stand-in reads and clicks over D-Bus, and a reload that releases everything the page held. The
page reports each step to its server; the test drives the keyboard and the tray host."""

import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from test_command_channel import WAIT, ChannelRun  # noqa: E402
from tray_host import TrayHost  # noqa: E402
import skips  # noqa: E402

PAGE_HTML = r"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Objects</title></head>
<body><canvas id="c" width="3" height="2"></canvas>
<script>
var ipc = window.__rururavIpc;
function report(entry) { return fetch('/report', { method: 'POST', body: JSON.stringify(entry) }); }
function settle(promise) {
  return Promise.resolve(promise).then(
      function (value) { return { ok: true, value: value === undefined ? null : value }; },
      function (error) { return { ok: false, error: String(error) }; });
}
function call(cmd, args) { return ipc.invoke(cmd, args); }
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function waitShown() {
  for (var i = 0; i < 200; i++) {
    if (await call('plugin:window|is_visible', {})) return;
    await sleep(100);
  }
}
async function pngBytes() {
  var canvas = document.getElementById('c');
  var g = canvas.getContext('2d');
  g.fillStyle = 'rgb(255, 0, 0)';
  g.fillRect(0, 0, 3, 2);
  var blob = await new Promise(function (r) { canvas.toBlob(r, 'image/png'); });
  return Array.from(new Uint8Array(await blob.arrayBuffer()));
}
async function viewHeight(want) {
  var size;
  for (var i = 0; i < 50; i++) {
    size = await call('plugin:window|inner_size', {});
    if (want(size.height)) break;
    await sleep(100);
  }
  return size.height;
}

async function firstLoad() {
  var events = [];
  var handler = ipc.callback(function (event) {
    events.push(event.payload);
    report({ page: 'event', payload: event.payload });
    if (event.payload.id === 'deep') window.afterPopup();
    if (event.payload.id === 'tray-action') removeTray();
  });
  await call('plugin:event|listen', { event: 'menu:activated', handler: handler });
  await waitShown();

  // Images: raw RGBA round trip, a PNG the page drew, and bad input.
  var rgba = [];
  for (var i = 0; i < 16; i++) rgba.push((i * 37 + 5) % 256);
  var image = await call('plugin:image|new', { rgba: rgba, width: 2, height: 2 });
  var drawn = await call('plugin:image|from_bytes', { bytes: await pngBytes() });
  var drawnRgba = await call('plugin:image|rgba', { rid: drawn });
  var images = {
    rgba_back: await call('plugin:image|rgba', { rid: image }),
    size: await call('plugin:image|size', { rid: image }),
    drawn_size: await call('plugin:image|size', { rid: drawn }),
    drawn_first_pixel: drawnRgba.slice(0, 4)
  };

  // A menu: a submenu (an item and a check item) above an item with an accelerator.
  var deep = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'deep', text: 'Deep Item' } });
  var check = await call('plugin:menu|new', { kind: 'Check', options: { id: 'check', text: 'Check' } });
  var sub = await call('plugin:menu|new', { kind: 'Submenu', options: { id: 'sub', text: 'More', items: [deep[0], check[0]] } });
  var first = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'first', text: 'First', accelerator: 'CmdOrCtrl+Shift+F' } });
  var menu = await call('plugin:menu|new', { kind: 'Menu', options: { items: [sub[0], first[0]] } });
  var model = {
    ids: [deep[1], sub[1], first[1]],
    items: await call('plugin:menu|items', { rid: menu[0] }),
    get_deep: await call('plugin:menu|get', { rid: menu[0], id: 'deep' }),
    sub_items: await call('plugin:menu|items', { rid: sub[0] })
  };
  await call('plugin:menu|set_text', { rid: first[0], text: 'First!' });
  model.first_text = await call('plugin:menu|text', { rid: first[0] });

  // Bad input: each gets an error answer.
  var bad = {
    short_rgba: await settle(call('plugin:image|new', { rgba: [1, 2, 3], width: 2, height: 2 })),
    huge_image: await settle(call('plugin:image|new', { rgba: [], width: 65535, height: 65535 })),
    not_bytes: await settle(call('plugin:image|from_bytes', { bytes: [1, 2, 300] })),
    garbage_png: await settle(call('plugin:image|from_bytes', { bytes: [1, 2, 3, 4, 5, 6, 7, 8] })),
    directory: await settle(call('plugin:image|from_path', { path: '/' })),
    unknown_id: await settle(call('plugin:image|rgba', { rid: 999999 })),
    menu_as_image: await settle(call('plugin:image|size', { rid: menu[0] })),
    image_as_menu: await settle(call('plugin:menu|items', { rid: image })),
    wrong_kind: await settle(call('plugin:menu|text', { rid: [first[0], 'Check'] })),
    cycle: await settle(call('plugin:menu|append', { rid: sub[0], items: [sub[0]] })),
    menu_in_menu: await settle(call('plugin:menu|append', { rid: menu[0], items: [menu[0]] })),
    not_checkable: await settle(call('plugin:menu|set_checked', { rid: first[0], checked: true })),
    bad_accelerator: await settle(call('plugin:menu|set_accelerator', { rid: first[0], accelerator: 'Ctrl+Nope' })),
    other_desktop: await settle(call('plugin:menu|set_as_help_menu_for_nsapp', { rid: menu[0] })),
    quit_item: await settle(call('plugin:menu|new', { kind: 'Predefined', options: { item: 'Quit' } })),
    tray_of_menu: await settle(call('plugin:tray|set_visible', { rid: menu[0], visible: false }))
  };
  // The submenu is still intact after the refused cycle.
  model.sub_after_bad = await call('plugin:menu|items', { rid: sub[0] });
  await report({ page: 'dashboard', step: 'built', images: images, model: model, bad: bad });

  window.popupCall = settle(call('plugin:menu|popup', { rid: menu[0], at: { x: 40, y: 40 } }));
  await report({ page: 'dashboard', step: 'popped', popup: await window.popupCall });
  window.afterPopup = async function () {
    // The page's own tray icon, with the drawn image and a menu of its own.
    var action = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'tray-action', text: 'Tray Action' } });
    var off = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'tray-off', text: 'Disabled', enabled: false } });
    var line = await call('plugin:menu|new', { kind: 'Predefined', options: { item: 'Separator' } });
    var trayMenu = await call('plugin:menu|new', { kind: 'Menu', options: { items: [action[0], line[0], off[0]] } });
    var tray = await call('plugin:tray|new', { options: { id: 'page-tray', icon: drawn, menu: trayMenu[0], tooltip: 'Page Tray' } });
    var duplicate = await settle(call('plugin:tray|new', { options: { id: 'page-tray' } }));
    await report({ page: 'dashboard', step: 'tray', tray: tray, duplicate: duplicate,
                   checked: await call('plugin:menu|is_checked', { rid: check[0] }),
                   events: events });
  };
}

async function removeTray() {
  var rid = await call('plugin:tray|get_by_id', { id: 'page-tray' });
  await call('plugin:tray|remove_by_id', { id: 'page-tray' });
  var after = await call('plugin:tray|get_by_id', { id: 'page-tray' });
  // Objects for the reload: a second tray icon, an image and a menu bar, all left in place.
  var image = await call('plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 });
  await call('plugin:tray|new', { options: { id: 'reload-tray', tooltip: 'Reload Tray' } });
  var bar = await call('plugin:menu|create_default', {});
  var previous = await call('plugin:menu|set_as_window_menu', { rid: bar[0] });
  var barHeight = await viewHeight(function (h) { return h < 800; });
  sessionStorage.setItem('held', JSON.stringify({ image: image }));
  await report({ page: 'dashboard', step: 'removed', rid: rid, after: after, previous: previous,
                 view_height_with_bar: barHeight });
  // The test says when it has seen the second tray icon; then the page reloads itself.
  while (!(await fetch('/pages/reload.txt', { cache: 'no-store' })).ok) await sleep(200);
  location.reload();
}

async function afterReload(held) {
  await waitShown();
  var results = {
    old_image: await settle(call('plugin:image|size', { rid: held.image })),
    old_tray: await call('plugin:tray|get_by_id', { id: 'reload-tray' }),
    view_height: await viewHeight(function (h) { return h === 800; })
  };
  await report({ page: 'reloaded', results: results });
}

var held = sessionStorage.getItem('held');
if (held) afterReload(JSON.parse(held)); else firstLoad();
</script></body></html>
"""


def result(entry):
    return ("ok", entry["value"]) if entry["ok"] else ("error", entry["error"])


class NativeObjectsTest(unittest.TestCase):
    def wait_step(self, run, step):
        return harness.wait_for(
            lambda: next((r for r in run.reports_list() if r.get("step") == step), None),
            timeout=WAIT, what=f"the page's step {step}")

    def page_item(self, host, title):
        """The tray item whose title is title."""
        def found():
            for item in host.live_items():
                try:
                    if host.item_property(item, "Title") == title:
                        return item
                except Exception:  # an item that went away meanwhile
                    pass
            return None
        return harness.wait_for(found, timeout=WAIT, what=f"the tray item {title}")

    def gone(self, host, item):
        """An item is gone from the tray once its object is withdrawn or it says Passive."""
        try:
            return host.item_property(item, "Status") == "Passive"
        except Exception:
            return True

    def test_images_menus_and_tray_icons_of_the_page(self):
        host = TrayHost()
        self.addCleanup(host.close)
        run = ChannelRun(PAGE_HTML, {})
        self.addCleanup(run.close)

        built = self.wait_step(run, "built")
        rgba = [(i * 37 + 5) % 256 for i in range(16)]
        self.assertEqual(built["images"], {"rgba_back": rgba, "size": {"width": 2, "height": 2},
                                           "drawn_size": {"width": 3, "height": 2},
                                           "drawn_first_pixel": [255, 0, 0, 255]})
        model = built["model"]
        self.assertEqual(model["ids"], ["deep", "sub", "first"])
        sub_rid, first_rid = model["items"][0][0], model["items"][1][0]
        self.assertEqual([kind for _, kind in model["items"]], ["Submenu", "MenuItem"])
        self.assertEqual(model["get_deep"][1], "MenuItem")
        self.assertEqual(model["sub_items"][0], model["get_deep"])
        self.assertEqual(model["sub_after_bad"], model["sub_items"])
        self.assertEqual(model["first_text"], "First!")
        self.assertNotEqual(sub_rid, first_rid)

        expected_bad = {
            "short_rgba": "invalid args: `rgba` must hold width x height x 4 bytes (16), not 3",
            "huge_image": "the image is too large",
            "not_bytes": "invalid args: `bytes` must be an array of bytes",
            "directory": "/: not a regular file",
            "unknown_id": "no image with id 999999",
            "image_as_menu": None,  # checked below: the id is an image, not a menu
            "menu_as_image": None,
            "wrong_kind": f"the menu item with id {first_rid} is a MenuItem, not a Check",
            "cycle": "a submenu cannot hold itself",
            "menu_in_menu": "a menu cannot be put into another menu",
            "not_checkable": "only a check item is checked or not",
            "bad_accelerator": "invalid accelerator: Ctrl+Nope",
            "other_desktop": "plugin:menu|set_as_help_menu_for_nsapp is not supported on this platform",
            "quit_item": "a page cannot add a Quit item: the application is ended from its tray menu",
        }
        for name, text in expected_bad.items():
            with self.subTest(bad=name):
                kind, message = result(built["bad"][name])
                self.assertEqual(kind, "error")
                if text:
                    self.assertEqual(message, text)
        self.assertTrue(result(built["bad"]["garbage_png"])[1].startswith("cannot decode the image"))
        self.assertTrue(result(built["bad"]["image_as_menu"])[1].startswith("no menu or menu item with id"))
        self.assertTrue(result(built["bad"]["menu_as_image"])[1].startswith("no image with id"))
        self.assertTrue(result(built["bad"]["tray_of_menu"])[1].startswith("no tray icon with id"))

        # The pop-up menu grabs the keyboard: open the submenu and activate its first item.
        popped = self.wait_step(run, "popped")
        self.assertEqual(result(popped["popup"]), ("ok", None))
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "--delay", "300", "Down", "Right", "Return"],
                       check=True, timeout=30)
        event = harness.wait_for(
            lambda: next((r for r in run.reports_list() if r.get("page") == "event"), None),
            timeout=WAIT, what="the page to receive the menu event")
        self.assertEqual(event["payload"]["id"], "deep")

        # The page's tray icon beside the application's own, with its menu.
        tray = self.wait_step(run, "tray")
        self.assertEqual(tray["tray"][1], "page-tray")
        self.assertEqual(result(tray["duplicate"]),
                         ("error", "a tray icon with id page-tray already exists"))
        self.assertFalse(tray["checked"])
        item = self.page_item(host, "Page Tray")
        entries = host.menu(item)
        self.assertEqual([(e["label"], e["enabled"], e["type"]) for e in entries],
                         [("Tray Action", True, "standard"), ("", True, "separator"),
                          ("Disabled", False, "standard")])
        self.assertTrue(any(host.item_property(i, "Title") == "Rururav Bridge"
                            for i in host.live_items()), "the application's own tray item")

        # A click in the tray reaches the page, which removes its tray icon.
        host.click(item, "Tray Action")
        removed = self.wait_step(run, "removed")
        self.assertEqual(removed["rid"], tray["tray"][0])
        self.assertIsNone(removed["after"])
        self.assertIsNone(removed["previous"])
        self.assertLess(removed["view_height_with_bar"], 800)
        harness.wait_for(lambda: self.gone(host, item), timeout=WAIT, what="the page's tray item to go")

        # Reloading releases what the page held: the second tray icon, the image, the menu bar.
        reload_item = self.page_item(host, "Reload Tray")
        (run.pages / "reload.txt").write_text("go")
        reloaded = harness.wait_for(
            lambda: next((r for r in run.reports_list() if r.get("page") == "reloaded"), None),
            timeout=WAIT, what="the reloaded page's report")["results"]
        self.assertTrue(result(reloaded["old_image"])[1].startswith("no image with id"))
        self.assertIsNone(reloaded["old_tray"])
        self.assertEqual(reloaded["view_height"], 800)
        harness.wait_for(lambda: self.gone(host, reload_item), timeout=WAIT,
                         what="the reloaded page's tray item to go")
        self.assertTrue(any(host.item_property(i, "Title") == "Rururav Bridge"
                            for i in host.live_items()), "the application's own tray item stays")
        self.assertIsNone(run.proc.poll())
        # The application's own item registered once: nothing made it again.
        own = [r for r in host.registrations if "_page_" not in r[1]]
        self.assertEqual(len(own), 1, host.registrations)


class TrayRegistrationTest(unittest.TestCase):
    def test_an_item_the_tray_host_did_not_take_registers_again(self):
        host = TrayHost(refuse_first=1)
        self.addCleanup(host.close)
        app = harness.AppRun()
        self.addCleanup(app.close)
        proc = app.start()
        item = harness.wait_for(host.live_items, timeout=WAIT, what="the tray item")[0]
        self.assertEqual(host.item_property(item, "Title"), "Rururav Bridge")
        self.assertEqual([e["label"] for e in host.menu(item)][0], "Rururav Bridge")
        # Refused once, taken the second time, and left alone from then on.
        time.sleep(8)
        self.assertEqual(len(host.registrations), 2, host.registrations)
        self.assertEqual(len(host.live_items()), 1)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    skips.main()
