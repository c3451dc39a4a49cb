"""The tray item in a real XFCE panel on X11: xfce4-panel's status tray plugin hosts it, openbox
manages the windows, and the test clicks with the X pointer as a user would. Pictures of the
panel and the open menu are left in the test-artifacts folder; with RURURAV_UPDATE_DOCS=1 the
README's picture docs/tray-xfce.png is made from them."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from desktops import PANEL_HEIGHT, XfceDesktop  # noqa: E402
from gi.repository import Atspi  # noqa: E402
from real_tray import WAIT, RealTrayCase  # noqa: E402
import skips  # noqa: E402


class XfceTrayTest(RealTrayCase, unittest.TestCase):
    name = "xfce"

    def make_desktop(self):
        return XfceDesktop()

    def window_shown(self, desktop, proc):
        return any(harness.is_viewable(w) for w in harness.find_windows(pid=proc.pid))

    def hide_window(self, desktop, proc):
        wid = harness.find_windows(pid=proc.pid)[0]
        harness.close_window(wid, lambda: not self.window_shown(desktop, proc), timeout=WAIT,
                             what="the window hidden")

    def open_menu(self, icon):
        menu, entries = super().open_menu(icon)
        # The menu belongs to the panel's button under the pointer.
        button = menu.get_parent().get_extents(Atspi.CoordType.SCREEN)
        x, y = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
        self.assertTrue(button.x <= x < button.x + button.width
                        and button.y <= y < button.y + button.height,
                        (button.x, button.y, button.width, button.height, icon))
        return menu, entries

    def docs_box(self, desktop, icon, menu):
        box = menu.get_extents(Atspi.CoordType.SCREEN)
        right = max(icon[0] + icon[2], box.x + box.width) + 120
        bottom = max(PANEL_HEIGHT, box.y + box.height) + 16
        return (0, 0, right, bottom)


if __name__ == "__main__":
    skips.main()
