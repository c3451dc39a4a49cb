"""A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus,
records the items that register, and reads and clicks their menus over com.canonical.dbusmenu."""

import sys
import threading
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class TrayHost:
    def __init__(self, refuse_first=0):
        """refuse_first: answer that many registrations with an error, as a host that is not ready
        yet would."""
        self.items = []  # (bus name, object path)
        self.registrations = []  # every RegisterStatusNotifierItem call, refused ones too
        self._refuse = refuse_first
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("tray host did not start")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _run(self):
        self._context.push_thread_default()
        # A connection of its own, closed with the host, so that the name and the object go away
        # with it and a later host in the same process can own them again.
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        connection.register_object("/StatusNotifierWatcher", node.interfaces[0],
                                   self._on_call, self._on_get_property, None)
        self._owner_id = Gio.bus_own_name_on_connection(
            connection, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            lambda *a: self._ready.set(), None)
        self._connection = connection
        self._loop.run()

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            if service.startswith("/"):
                entry = (sender, service)
            else:
                entry = (service, "/StatusNotifierItem")
            with self._lock:
                self.registrations.append(entry)
                refuse = self._refuse > 0
                self._refuse -= 1 if refuse else 0
            if refuse:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not ready")
                return
            with self._lock:
                self.items.append(entry)
            invocation.return_value(None)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (entry[0] + entry[1],)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_item(self, timeout=60.0):
        """The first registered item whose owner is still on the bus. Raises AssertionError when
        none comes within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            items = self.live_items()
            if items:
                return items[0]
            if time.monotonic() >= deadline:
                raise AssertionError(f"no tray item registered (registered: {self.items}, "
                                     f"registration calls: {self.registrations})")
            time.sleep(0.1)

    def live_items(self):
        """Registered items whose owner is still on the bus."""
        with self._lock:
            items = list(self.items)
        alive = []
        for name, path in items:
            try:
                self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner",
                                   GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE,
                                   2000, None)
                alive.append((name, path))
            except GLib.Error:
                pass
        return alive

    def item_property(self, item, prop):
        name, path = item
        reply = self.bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu(self, item, timeout_ms=5000):
        """The item's menu as a list of entries: dict(id, label, enabled, type), in order. The
        menu is read with a call that fails when no answer comes within timeout_ms."""
        name, _ = item
        menu_path = self.item_property(item, "Menu")
        reply = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None,
                                   Gio.DBusCallFlags.NONE, timeout_ms, None)
        _, layout = reply.unpack()
        _, _, children = layout
        entries = []
        for child in children:
            child_id, props, _ = child
            entries.append({
                "id": child_id,
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "type": props.get("type", "standard"),
                "visible": props.get("visible", True),
            })
        return entries

    def click(self, item, label, ends_process=False):
        """Activates the entry labelled label. With ends_process, an entry whose action ends the
        application (Quit) may leave the click unanswered: the process is gone before it replies."""
        name, _ = item
        menu_path = self.item_property(item, "Menu")
        for entry in self.menu(item):
            if entry["label"] == label:
                try:
                    self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                                       GLib.Variant("(isvu)", (entry["id"], "clicked",
                                                               GLib.Variant("i", 0), 0)),
                                       None, Gio.DBusCallFlags.NONE, 5000, None)
                except GLib.Error as error:
                    if not (ends_process and "NoReply" in str(error)):
                        raise
                return
        raise AssertionError(f"no menu entry {label!r}")

    def close(self):
        self._loop.quit()
        self._thread.join(10)
        self._connection.close_sync(None)
