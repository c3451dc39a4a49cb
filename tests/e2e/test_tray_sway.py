"""The tray item in waybar's tray under sway on Wayland: sway runs nested in the test's X display
(drawing in software, taking the X pointer as its own), the application and waybar talk Wayland
only (GDK_BACKEND=wayland, no X display given to them). run_wayland runs this test as an
unprivileged user, since sway refuses root. Pictures of the bar and the open menu are left in the
test-artifacts folder; with RURURAV_UPDATE_DOCS=1 the README's picture docs/tray-sway.png is made
from them."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from desktops import PANEL_HEIGHT, SwayDesktop, wait_for  # noqa: E402
from gi.repository import Atspi  # noqa: E402
from real_tray import WAIT, RealTrayCase  # noqa: E402
import skips  # noqa: E402


class SwayTrayTest(RealTrayCase, unittest.TestCase):
    name = "sway"

    def make_desktop(self):
        return SwayDesktop()

    def app_env(self, desktop):
        # The X display that sway is nested in is not the application's.
        env = {"GDK_BACKEND": "wayland", "DISPLAY": None, "XAUTHORITY": None}
        env.update({k: desktop.env[k] for k in ("WAYLAND_DISPLAY", "SWAYSOCK")})
        return env

    def windows(self, desktop, proc):
        return [w for w in desktop.windows() if w["pid"] == proc.pid]

    def window_shown(self, desktop, proc):
        # A Wayland window of its own (xdg_shell), shown, with the application's title.
        return any(w["visible"] and w["name"] == "Rururav Bridge" and w["shell"] == "xdg_shell"
                   for w in self.windows(desktop, proc))

    def hide_window(self, desktop, proc):
        # sway's kill asks the window to close, as its close button would.
        desktop.swaymsg(f"[pid={proc.pid}]", "kill")
        wait_for(lambda: not self.windows(desktop, proc), timeout=WAIT, what="the window hidden")

    def docs_box(self, desktop, icon, menu):
        box = menu.get_extents(Atspi.CoordType.WINDOW)
        width = max(box.width + 120, 320)
        return (desktop.SIZE[0] - width, 0, width, PANEL_HEIGHT + box.height + 24)


if __name__ == "__main__":
    skips.main()
