"""The real application on a screen smaller than its 1200 x 800 window (run under Xvfb at the size
given in RURURAV_SCREEN, e.g. 1366x768x24 or 1024x560x24, with no panel, so the work area is the
whole screen): the window is cut to the work area, its minimum size too when the screen is below
800 x 600, and it is centred there, so no part of it lies off the screen."""

import os
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402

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


class SmallScreenTest(unittest.TestCase):
    def test_window_fits_the_work_area_and_is_centred_in_it(self):
        screen_width, screen_height = screen_size()
        self.assertTrue(screen_width < 1200 or screen_height < 800,
                        "this test is meant for a screen smaller than the window")
        # The server ends at once, so the failure page shows the window without delay.
        app = harness.AppRun(env={"FAKE_EXIT_CODE": "3"})
        self.addCleanup(app.close)
        proc = app.start()
        wid = harness.wait_for(lambda: harness.find_windows(pid=proc.pid), timeout=WAIT,
                               what="the main window")[0]
        harness.wait_for(lambda: harness.is_viewable(wid), timeout=WAIT, what="the window shown")

        width = max(min(1200, screen_width), min(800, screen_width))
        height = max(min(800, screen_height), min(600, screen_height))
        expected = ((screen_width - width) // 2, (screen_height - height) // 2, width, height)
        harness.wait_for(lambda: geometry(wid) == expected, timeout=10,
                         what=f"the window at {expected} (x, y, width, height)")
        x, y, w, h = geometry(wid)
        self.assertTrue(0 <= x and x + w <= screen_width and 0 <= y and y + h <= screen_height)
        self.assertEqual(minimum_size(wid),
                         (min(800, screen_width), min(600, screen_height)))

        # The whole screen, once the page has painted, as the test's picture.
        shot = harness.artifacts_dir() / f"screen-{screen_width}x{screen_height}.png"

        def painted():
            harness.screenshot(shot)
            colours = harness.x("identify", "-format", "%k", str(shot)).stdout.strip()
            return colours.isdigit() and int(colours) > 8
        harness.wait_for(painted, timeout=WAIT, interval=0.5, what="the page painted")
        proc.kill()
        proc.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
