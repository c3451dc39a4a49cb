"""The real application on a screen smaller than its 1200 x 800 window (run under Xvfb at the size
given in RURURAV_SCREEN, e.g. 1366x768x24 or 1024x560x24, with no panel, so the work area is the
whole screen): the window is cut to the work area, its minimum size too when the screen is below
800 x 600, and it is centred there, so no part of it lies off the screen. Without a window manager
the window itself is placed so; under one (xfwm4, which adds a title bar and borders and leaves a
window that is too large as it is) the frame is taken off as well, so the framed window fits."""

import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
import skips  # noqa: E402

WAIT = 60.0


def screen_size():
    width, height, _ = os.environ["RURURAV_SCREEN"].split("x")
    return int(width), int(height)


def geometry(wid):
    out = harness.x("xwininfo", "-id", str(wid)).stdout
    values = {key: int(value) for key, value in
              re.findall(r"^\s*(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out, re.M)}
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
            values["Width"], values["Height"])


def minimum_size(wid):
    out = harness.x("xprop", "-id", str(wid), "WM_NORMAL_HINTS").stdout
    match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
    return (int(match.group(1)), int(match.group(2))) if match else None


def frame_extents(wid):
    """(left, right, top, bottom) of the window manager's frame, or None before it is set."""
    out = harness.x("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS").stdout
    match = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
    return tuple(int(v) for v in match.groups()) if match else None


def fitted(want, minimum, screen):
    """The size along one side: the wanted one cut to the screen, never below the minimum unless
    the screen itself is smaller."""
    return max(min(want, screen), min(minimum, screen))


class SmallScreenTest(unittest.TestCase):
    def setUp(self):
        self.screen_width, self.screen_height = screen_size()
        self.assertTrue(self.screen_width < 1200 or self.screen_height < 800,
                        "this test is meant for a screen smaller than the window")

    def shown_window(self):
        # The server ends at once, so the failure page shows the window without delay.
        app = harness.AppRun(env={"FAKE_EXIT_CODE": "3"})
        self.addCleanup(app.close)
        proc = app.start()
        self.addCleanup(proc.kill)
        wid = harness.wait_for(lambda: harness.find_windows(pid=proc.pid), timeout=WAIT,
                               what="the main window")[0]
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="the window shown")
        return wid

    def picture(self, wid, name):
        """The whole screen, once the page in the window has painted, as the test's picture."""
        shot = harness.artifacts_dir() / name

        def painted():
            harness.x("import", "-window", str(wid), str(shot))
            colours = harness.x("identify", "-format", "%k", str(shot)).stdout.strip()
            return colours.isdigit() and int(colours) > 8
        harness.wait_for(painted, timeout=WAIT, interval=0.5, what="the page painted")
        time.sleep(1)  # a resize by the window manager may still be settling
        harness.screenshot(shot)

    def test_under_a_window_manager_the_framed_window_fits_and_is_centred(self):
        manager = subprocess.Popen(["xfwm4", "--replace"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

        def stop_manager():
            manager.kill()
            manager.wait(timeout=30)
        self.addCleanup(stop_manager)
        harness.wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                         harness.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout,
                         timeout=WAIT, what="the window manager running")
        wid = self.shown_window()
        extents = harness.wait_for(lambda: frame_extents(wid), timeout=WAIT,
                                   what="the window's frame")
        left, right, top, bottom = extents
        self.assertGreater(top, 0, "the window manager adds a title bar")
        width = fitted(1200 + left + right, 800 + left + right, self.screen_width)
        height = fitted(800 + top + bottom, 600 + top + bottom, self.screen_height)
        # The client area, once the frame is known and taken off: (x, y, width, height).
        expected = ((self.screen_width - width) // 2 + left,
                    (self.screen_height - height) // 2 + top,
                    width - left - right, height - top - bottom)
        try:
            harness.wait_for(lambda: geometry(wid) == expected, timeout=10,
                             what=f"the window at {expected} with the frame {extents}")
        finally:
            self.picture(wid, f"screen-{self.screen_width}x{self.screen_height}-framed.png")

    def test_window_fits_the_work_area_and_is_centred_in_it(self):
        screen_width, screen_height = self.screen_width, self.screen_height
        wid = self.shown_window()

        width = fitted(1200, 800, screen_width)
        height = fitted(800, 600, screen_height)
        expected = ((screen_width - width) // 2, (screen_height - height) // 2, width, height)
        harness.wait_for(lambda: geometry(wid) == expected, timeout=10,
                         what=f"the window at {expected} (x, y, width, height)")
        x, y, w, h = geometry(wid)
        self.assertTrue(0 <= x and x + w <= screen_width and 0 <= y and y + h <= screen_height)
        self.assertEqual(minimum_size(wid),
                         (min(800, screen_width), min(600, screen_height)))

        self.picture(wid, f"screen-{screen_width}x{screen_height}.png")


if __name__ == "__main__":
    skips.main()
