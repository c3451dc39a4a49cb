"""Real desktops for the end-to-end tests: an XFCE panel (its status tray plugin hosts
status-notifier items) with a window manager on the test's X display, and sway nested in that
display with waybar's tray, on Wayland. A test sees the tray as a user does: through the watcher
the host owns, pictures of the panel, the host's accessibility objects (the menu it pops up and
its entries), and clicks of a real pointer."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
PANEL_HEIGHT = 32


def wait_for(predicate, timeout=30.0, interval=0.1, what="condition"):
    """Polls predicate while running the main loop (accessibility events arrive through it)."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    last = None
    while True:
        while context.pending():
            context.iteration(False)
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what} (last: {last!r})")
        time.sleep(interval)


class Processes:
    """Programs a desktop runs, each ended by its own id when the desktop closes."""

    def __init__(self, logs):
        self.logs = Path(logs)
        self.procs = []

    def start(self, name, args, env):
        log = open(self.logs / f"{name}.log", "wb")
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
        log.close()
        self.procs.append(proc)
        return proc

    def check_running(self):
        for proc in self.procs:
            if proc.poll() is not None:
                raise AssertionError(f"{proc.args[0]} ended with {proc.returncode}: "
                                     + self.log_tail(Path(proc.args[0]).name))

    def log_tail(self, name):
        path = self.logs / f"{name}.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else ""

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)


class Desktop:
    """What both desktops share: a private folder with their settings and logs, the watcher the
    tray host owns, pictures of the panel and the accessibility events of the host's menus."""

    host_processes = ()  # the accessibility names of the processes that pop up the tray menus

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="rururav-desktop-"))
        self.config = self.root / "config"
        self.config.mkdir()
        self.env = dict(os.environ)
        self.env.pop("NO_AT_BRIDGE", None)  # the host's accessibility objects are read
        self.env["XDG_CONFIG_HOME"] = str(self.config)
        self.processes = Processes(self.root)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.menus = []
        Atspi.init()
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register("object:state-changed:showing")
        # A desktop that fails to start ends what it started.
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        raise NotImplementedError

    def _on_event(self, event):
        source = event.source
        try:  # the object may be gone by the time the event is read
            if source.get_application().get_name() not in self.host_processes:
                return
            if source.get_role() == Atspi.Role.MENU_ITEM:
                menu = source.get_parent()
                if menu is not None and all(menu != m for m in self.menus):
                    self.menus.append(menu)
        except GLib.Error:
            return

    def close(self):
        try:
            self._listener.deregister("object:state-changed:showing")
        except GLib.Error:
            pass
        self.processes.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # The watcher.

    def watcher_property(self, name):
        try:
            reply = self.bus.call_sync(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties",
                                       "Get", GLib.Variant("(ss)", (WATCHER, name)), None,
                                       Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error:
            return None
        return reply.unpack()[0]

    def wait_host(self, timeout=60.0):
        """Waits for the host's watcher and for its bar on screen (a window of the host that
        shows)."""
        wait_for(lambda: self.processes.check_running() or
                 self.watcher_property("IsStatusNotifierHostRegistered"),
                 timeout=timeout, what="the tray host registered with its watcher")
        wait_for(self._bar_showing, timeout=timeout, what="the host's bar on screen")
        time.sleep(1)  # its first frame drawn

    def _bar_showing(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_name() != self.host_processes[0]:
                    continue
                for j in range(app.get_child_count()):
                    window = app.get_child_at_index(j)
                    if window.get_state_set().contains(Atspi.StateType.SHOWING):
                        return True
            except GLib.Error:
                continue
        return False

    def items_of(self, pid):
        """The watcher's registered items whose bus connection belongs to process pid."""
        found = []
        for entry in self.watcher_property("RegisteredStatusNotifierItems") or []:
            name = entry.split("/", 1)[0]
            try:
                reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                           GLib.Variant("(s)", (name,)), None,
                                           Gio.DBusCallFlags.NONE, 5000, None)
            except GLib.Error:
                continue
            if reply.unpack()[0] == pid:
                found.append(entry)
        return found

    def item_labels(self, entry):
        """The labels of an item's menu entries as the item serves them (separators as ""),
        read over the menu protocol from the bus name and path the watcher lists."""
        name, path = entry.split("/", 1)
        path = "/" + path
        menu_path = self.bus.call_sync(
            name, path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        layout = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None,
                                    Gio.DBusCallFlags.NONE, 5000, None).unpack()[1]
        return [props.get("label", "") for _, props, _ in layout[2]]

    # Pictures.

    def shot(self, path, box=None):
        """A picture of the screen, or of box = (x, y, width, height) of it."""
        raise NotImplementedError

    def panel_box(self):
        raise NotImplementedError

    def changed_box(self, before, after, box=None, part=None):
        """The box (x, y, width, height), in screen coordinates, around the pixels in which two
        pictures of box (by default the panel) differ, looking only within part of them (screen
        coordinates) when given; None when they are the same."""
        origin = box or self.panel_box()
        crop = []
        if part:
            crop = ["-crop", "%dx%d+%d+%d" % (part[2], part[3], part[0] - origin[0],
                                              part[1] - origin[1]), "+repage"]
            origin = part
        out = subprocess.run(["convert", str(before), str(after), *crop, "-compose",
                              "difference", "-composite", "-colorspace", "gray", "-threshold",
                              "8%", "-trim", "-format", "%w %h %X %Y", "info:"],
                             capture_output=True, text=True, timeout=60)
        width, height, x, y = (int(v) for v in out.stdout.split())
        if x < 0 or y < 0:  # nothing to trim to (1x1-1-1): no difference
            return None
        return (origin[0] + x, origin[1] + y, width, height)

    def colours(self, picture, box):
        """How many colours the part box (screen coordinates) of a picture of the panel has."""
        origin = self.panel_box()
        out = subprocess.run(["convert", str(picture), "-crop", "%dx%d+%d+%d" % (
            box[2], box[3], box[0] - origin[0], box[1] - origin[1]), "+repage", "-format", "%k",
            "info:"], capture_output=True, text=True, timeout=60).stdout.strip()
        return int(out) if out.isdigit() else 0

    # The host's menus.

    def showing_menu(self, entries):
        """The host's menu that is showing with this many entries, as a list of (role, name,
        sensitive) and the menu's accessible object."""
        for menu in reversed(self.menus):
            try:
                if not menu.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                if menu.get_child_count() != entries:
                    continue
                return menu, self.entries(menu)
            except GLib.Error:
                continue
        return None

    @staticmethod
    def entries(menu):
        """The entries of a host's menu as its accessibility objects give them now: a list of
        (role, name, sensitive)."""
        children = [menu.get_child_at_index(i) for i in range(menu.get_child_count())]
        return [(c.get_role_name(), c.get_name(),
                 c.get_state_set().contains(Atspi.StateType.SENSITIVE)) for c in children]

    def open_menu(self, x, y, entries, timeout=30.0):
        """Clicks at x, y and answers the host's menu that opened there, and its entries."""
        self.click(x, y)
        return wait_for(lambda: self.showing_menu(entries), timeout=timeout,
                        what=f"the host's menu with {entries} entries")

    def entry_point(self, menu, label):
        """The middle of the menu's entry labelled label, on the screen."""
        for i in range(menu.get_child_count()):
            entry = menu.get_child_at_index(i)
            if entry.get_name() == label:
                box = entry.get_extents(Atspi.CoordType.SCREEN)
                return box.x + box.width // 2, box.y + box.height // 2
        raise AssertionError(f"no entry {label!r} in the menu")

    def wait_menu_gone(self, menu, timeout=30.0):
        def gone():
            try:
                return not menu.get_state_set().contains(Atspi.StateType.SHOWING)
            except GLib.Error:
                return True
        wait_for(gone, timeout=timeout, what="the menu closed")


class XfceDesktop(Desktop):
    """xfce4-panel across the top of the test's X display, with only its status tray plugin,
    beside openbox; its settings come from a channel file read by its own settings daemon."""

    # The tray plugin runs in the panel's plugin wrapper, whose objects are seen as the panel's
    # once it has embedded them.
    host_processes = ("xfce4-panel", "wrapper-2.0")

    PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
""" % PANEL_HEIGHT

    def _start(self):
        channels = self.config / "xfce4" / "xfconf" / "xfce-perchannel-xml"
        channels.mkdir(parents=True)
        (channels / "xfce4-panel.xml").write_text(self.PANEL)
        xfconfd = next(Path("/usr/lib").glob("*/xfce4/xfconf/xfconfd"))
        self.processes.start("xfconfd", [str(xfconfd)], self.env)
        wait_for(lambda: self._name_owned("org.xfce.Xfconf"), what="the settings daemon")
        self.processes.start("openbox", ["openbox"], self.env)
        self.processes.start("xfce4-panel", ["xfce4-panel"], self.env)
        self.wait_host()

    def _name_owned(self, name):
        try:
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (name,)),
                               None, Gio.DBusCallFlags.NONE, 2000, None)
            return True
        except GLib.Error:
            return False

    def screen_size(self):
        out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                             timeout=30).stdout.split()
        return int(out[0]), int(out[1])

    def panel_box(self):
        return (0, 0, self.screen_size()[0], PANEL_HEIGHT)

    def shot(self, path, box=None):
        path = Path(path)
        args = ["import", "-window", "root"]
        if box:
            args += ["-crop", "%dx%d+%d+%d" % (box[2], box[3], box[0], box[1]), "+repage"]
        subprocess.run(args + [str(path)], check=True, capture_output=True, timeout=60)
        return path

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)],
                       check=True, timeout=30)



class SwayDesktop(Desktop):
    """sway nested in the test's X display (its output is one X window at the top left corner,
    drawn in software; the X pointer and keyboard are its input devices), with waybar across its
    top with only the tray module. Programs reach it through WAYLAND_DISPLAY in self.env; none of
    them is given the X display."""

    host_processes = ("waybar",)
    SIZE = (1280, 800)

    def _start(self):
        runtime = Path(os.environ["XDG_RUNTIME_DIR"])
        (self.config / "sway").mkdir()
        (self.config / "sway" / "config").write_text(
            "output X11-1 resolution %dx%d position 0 0\n" % self.SIZE
            + "xwayland disable\n")
        (self.config / "waybar").mkdir()
        (self.config / "waybar" / "config").write_text(json.dumps({
            "layer": "top", "position": "top", "height": PANEL_HEIGHT,
            "modules-left": [], "modules-center": [], "modules-right": ["tray"],
            "tray": {"icon-size": 22, "spacing": 8},
        }))
        self.x_env = dict(self.env)
        compositor = dict(self.env, WLR_BACKENDS="x11", WLR_RENDERER="pixman",
                          WLR_X11_OUTPUTS="1")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "XAUTHORITY"):
            self.env.pop(name, None)
        before = set(runtime.iterdir())
        self.processes.start("sway", ["sway", "-c", str(self.config / "sway" / "config")],
                             compositor)

        def sockets():
            self.processes.check_running()
            new = set(runtime.iterdir()) - before
            wayland = [p for p in new if p.name.startswith("wayland-") and p.is_socket()]
            ipc = [p for p in new if p.name.startswith("sway-ipc.") and p.is_socket()]
            return (wayland[0], ipc[0]) if wayland and ipc else None

        wayland, ipc = wait_for(sockets, timeout=60, what="sway's sockets")
        self.env["WAYLAND_DISPLAY"] = wayland.name
        self.env["SWAYSOCK"] = str(ipc)
        self.env["GDK_BACKEND"] = "wayland"
        self.processes.start("waybar", ["waybar"], self.env)
        self.wait_host()

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", *args], env=self.env, capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def windows(self):
        """Every window of the tree: dict(pid, name, app_id, shell, visible, focused)."""
        found = []

        def walk(node):
            if node.get("pid"):
                found.append({key: node.get(key)
                              for key in ("pid", "name", "app_id", "shell", "visible",
                                          "focused")})
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(json.loads(self.swaymsg("-t", "get_tree", "--raw")))
        return found

    def panel_box(self):
        return (0, 0, self.SIZE[0], PANEL_HEIGHT)

    def shot(self, path, box=None):
        path = Path(path)
        args = ["grim"]
        if box:
            args += ["-g", "%d,%d %dx%d" % box]
        subprocess.run(args + [str(path)], env=self.env, check=True, capture_output=True,
                       timeout=60)
        return path

    def open_menu(self, x, y, entries, timeout=30.0):
        # A Wayland client does not know where its pop-ups are on the screen: the menu is found
        # in pictures, as what the click made appear on a screen that shows nothing else that
        # changes. The lowest change is the menu's bottom edge, and the changes in the rows just
        # above it are the menu alone (the button's highlight is higher up).
        screen = (0, 0) + self.SIZE
        before = self.root / "before-menu.png"

        def still():  # nothing else changes on the screen meanwhile
            self.shot(before, screen)
            self.shot(self.root / "again.png", screen)
            return self.changed_box(before, self.root / "again.png", screen) is None

        wait_for(still, timeout=timeout, interval=0.3, what="a still screen")
        found = super().open_menu(x, y, entries, timeout)
        extents = found[0].get_extents(Atspi.CoordType.WINDOW)

        def drawn():
            after = self.shot(self.root / "after-menu.png", screen)
            box = self.changed_box(before, after, screen)
            return box if box and box[2] >= extents.width and box[3] >= extents.height else None

        box = wait_for(drawn, timeout=timeout, interval=0.3, what="the menu drawn")
        bottom = box[1] + box[3]
        rows = self.changed_box(before, self.root / "after-menu.png", screen,
                                (0, bottom - 8, self.SIZE[0], 8))
        if rows is None or abs(rows[2] - extents.width) > 8:
            raise AssertionError(f"the menu's bottom rows {rows} are not {extents.width} wide")
        self.menu_origin = (rows[0] - extents.x, bottom - (extents.y + extents.height))
        return found

    def entry_point(self, menu, label):
        for i in range(menu.get_child_count()):
            entry = menu.get_child_at_index(i)
            if entry.get_name() == label:
                box = entry.get_extents(Atspi.CoordType.WINDOW)
                return (self.menu_origin[0] + box.x + box.width // 2,
                        self.menu_origin[1] + box.y + box.height // 2)
        raise AssertionError(f"no entry {label!r} in the menu")

    def click(self, x, y, button=1):
        # The X pointer over sway's output window is sway's pointer.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)],
                       env=self.x_env, check=True, timeout=30)

