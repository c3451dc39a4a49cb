"""The walk a user takes with the tray item on a real desktop, shared by the X11 and Wayland
tests: the icon appears in the panel, a click on it opens the menu with its seven entries, Open
Dashboard shows the hidden window, Quit ends the application and its bridge server."""

import os
import shutil
import subprocess
import time

import harness
from desktops import PANEL_HEIGHT, wait_for

WAIT = 60.0
# (role, name, sensitive) of the entries, top to bottom.
MENU = [
    ("menu item", "Rururav Bridge", False),
    ("menu item", "Running", False),
    ("separator", "", None),
    ("menu item", "Open Dashboard", True),
    ("menu item", "Open in Browser", True),
    ("separator", "", None),
    ("menu item", "Quit", True),
]
STATUS = 1


class RealTrayCase:
    """Mixed into a unittest.TestCase, which sets name and make_desktop(), and says how a window
    of the application is seen and hidden."""

    name = ""

    def make_desktop(self):
        raise NotImplementedError

    def app_env(self, desktop):
        """Variables to set in the application's environment (None: to take out)."""
        return {}

    def window_shown(self, desktop, proc):
        raise NotImplementedError

    def hide_window(self, desktop, proc):
        raise NotImplementedError

    def choose(self, desktop, menu, label):
        """A click on the open menu's entry."""
        desktop.click(*desktop.entry_point(menu, label))

    def docs_box(self, desktop, icon, menu):
        """The part of the screen that the README's picture shows: the icon and its open menu."""
        raise NotImplementedError

    def setUp(self):
        self.desktop = self.make_desktop()
        self.addCleanup(self.desktop.close)
        self.artifacts = harness.artifacts_dir()

    def artifact(self, suffix):
        return self.artifacts / f"tray-{self.name}-{suffix}.png"

    def open_menu(self, icon):
        """Clicks the middle of the icon and answers the host's menu that opened, and its
        entries."""
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        self.assertIsNone(self.desktop.showing_menu(len(MENU)), "a menu is open before the click")
        try:
            return self.desktop.open_menu(x, y, len(MENU), timeout=WAIT)
        except AssertionError:
            self.desktop.shot(self.artifact("no-menu"))
            raise

    def test_icon_menu_open_dashboard_and_quit_in_the_real_panel(self):
        desktop = self.desktop
        empty_panel = desktop.shot(desktop.root / "panel-before.png", desktop.panel_box())

        app = harness.AppRun()
        self.addCleanup(app.close)
        for name, value in self.app_env(desktop).items():
            if value is None:
                app.env.pop(name, None)  # None takes the variable out
            else:
                app.env[name] = value
        proc = app.start()

        # The host's watcher lists the item of this process, and the panel draws its icon.
        item = wait_for(lambda: proc.poll() is None and desktop.items_of(proc.pid), timeout=WAIT,
                        what="the application's item registered with the host's watcher")
        self.assertEqual(len(item), 1, item)
        panel = self.artifact("panel")

        def icon_drawn():
            # Something new in the panel, and a picture: more than a few flat colours (a host may
            # colour the tray's place as soon as it holds an item, shown or not).
            desktop.shot(panel, desktop.panel_box())
            box = desktop.changed_box(empty_panel, panel)
            return box if box and desktop.colours(panel, box) > 16 else None

        icon = wait_for(icon_drawn, timeout=WAIT, interval=0.5, what="the icon in the panel")
        self.assertLessEqual(icon[1] + icon[3], PANEL_HEIGHT)
        self.assertTrue(4 <= icon[2] <= 64 and 4 <= icon[3] <= PANEL_HEIGHT, icon)

        # The server answers: the window shows by itself; a close request hides it again.
        wait_for(lambda: self.window_shown(desktop, proc), timeout=WAIT, what="the window shown")
        self.hide_window(desktop, proc)
        time.sleep(1)
        self.assertIsNone(proc.poll())

        # A click on the icon opens the host's menu with the application's entries.
        menu, _ = self.open_menu(icon)
        shot = desktop.shot(self.artifact("menu"))
        # The item serves the status it has now, and the host's accessibility objects of the
        # menu say what the menu shows: the status line's name is the current status, not the
        # first one the host was given ("Starting..."), as a screen reader reads it out.
        self.assertEqual(desktop.item_labels(item[0])[STATUS], MENU[STATUS][1])
        self.assertEqual([(role, name, sensitive if role != "separator" else None)
                          for role, name, sensitive in desktop.entries(menu)], MENU)
        self.publish(desktop, shot, icon, menu)

        # Open Dashboard shows the window.
        self.choose(desktop, menu, "Open Dashboard")
        desktop.wait_menu_gone(menu)
        wait_for(lambda: self.window_shown(desktop, proc), timeout=WAIT,
                 what="the window shown by Open Dashboard")

        # Hidden again, the application lives on in the tray. Quit ends it with 0, and its
        # bridge server with it; the item goes. (The window stays out of the pictures in which
        # the Wayland desktop finds the menu: its page may be repainted as the menu takes the
        # focus.)
        self.hide_window(desktop, proc)
        server = app.server_pids()
        self.assertEqual(len(server), 1)
        self.assertTrue(harness.pid_alive(server[0]))
        menu, _ = self.open_menu(icon)
        desktop.shot(self.artifact("menu-again"))
        self.choose(desktop, menu, "Quit")
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        wait_for(lambda: not harness.pid_alive(server[0]), timeout=WAIT, what="the server gone")
        def item_gone():
            items = desktop.watcher_property("RegisteredStatusNotifierItems")
            return items is not None and item[0] not in items

        wait_for(item_gone, timeout=WAIT, what="the item gone from the watcher")

    def publish(self, desktop, shot, icon, menu):
        """With RURURAV_UPDATE_DOCS=1, the README's picture of the icon and its menu."""
        if os.environ.get("RURURAV_UPDATE_DOCS") != "1":
            return
        x, y, width, height = self.docs_box(desktop, icon, menu)
        picture = self.artifacts / "docs" / f"tray-{self.name}.png"
        picture.parent.mkdir(exist_ok=True)
        subprocess.run(["convert", str(shot), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                        "-strip", str(picture)], check=True, timeout=60)
        docs = harness.SOURCE_DIR / "docs"
        if os.access(docs, os.W_OK):
            shutil.copy(picture, docs / picture.name)
