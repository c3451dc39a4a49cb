"""A dashboard that draws with WebGL 2, WebGL 1, a 2D canvas and a CSS 3D transform, in the real
application's window: each drawing context exists, the page reads back the colours it drew
(readPixels, getImageData), and the window's picture shows them at their places, the 3D transform
with its perspective (drawn flat without the engine's compositor). This holds shown from the
start, and shown again through the tray after the window stayed hidden for a while (long enough
for the engine to treat the page as hidden: its timers throttled, its drawing paused); then the
picture drawn before hiding is still there, and the page can draw anew."""

import json
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness  # noqa: E402
from tray_host import TrayHost  # noqa: E402
import skips  # noqa: E402

WAIT = 60.0
# How long the window stays hidden: well past the engine's own steps for a hidden page (its timers
# aligned to a second, its layers' updates paused).
HIDDEN_WAIT = 12.0

# Where each drawing sits in the page (CSS pixels = window pixels at scale 1): left, top, size.
TOP = 40
SIZE = 200
BOXES = {"webgl2": 20, "webgl": 260, "canvas2d": 500}
CSS3D_LEFT, CSS3D_TOP = 780, 80
BACKGROUND = (255, 255, 255)
CSS3D_COLOUR = (0, 0, 255)

# Per phase and drawing: the colour of the whole area, then of the square in its middle.
SCHEMES = {
    1: {"webgl2": [(255, 0, 0), (0, 255, 0)], "webgl": [(255, 255, 0), (255, 0, 255)],
        "canvas2d": [(0, 255, 255), (128, 0, 0)]},
    2: {"webgl2": [(0, 128, 0), (255, 128, 0)], "webgl": [(0, 0, 128), (0, 255, 0)],
        "canvas2d": [(128, 0, 128), (255, 255, 0)]},
}

PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Drawing</title>
<style>
html, body { margin: 0; background: #fff; overflow: hidden; }
canvas { position: absolute; top: %(top)dpx; width: %(size)dpx; height: %(size)dpx; }
#css3d { position: absolute; left: %(css_left)dpx; top: %(css_top)dpx; width: %(size)dpx;
         height: %(size)dpx; background: rgb(0, 0, 255);
         transform: perspective(300px) rotateY(50deg); }
</style></head>
<body>
<canvas id="webgl2" width="%(size)d" height="%(size)d" style="left: %(webgl2)dpx"></canvas>
<canvas id="webgl" width="%(size)d" height="%(size)d" style="left: %(webgl)dpx"></canvas>
<canvas id="canvas2d" width="%(size)d" height="%(size)d" style="left: %(canvas2d)dpx"></canvas>
<div id="css3d"></div>
<script>
const schemes = %(schemes)s;
const size = %(size)d;
const lost = {webgl2: 0, webgl: 0};
const contexts = {};
for (const kind of ["webgl2", "webgl"]) {
  const canvas = document.getElementById(kind);
  canvas.addEventListener("webglcontextlost", () => { lost[kind] += 1; });
  contexts[kind] = canvas.getContext(kind);
}
contexts.canvas2d = document.getElementById("canvas2d").getContext("2d");

const shaders = {
  webgl2: ["#version 300 es\\nin vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }",
           "#version 300 es\\nprecision mediump float; uniform vec4 c; out vec4 o;" +
           " void main() { o = c; }"],
  webgl: ["attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }",
          "precision mediump float; uniform vec4 c; void main() { gl_FragColor = c; }"],
};

function unit(rgb) { return rgb.map((v) => v / 255); }

// Clears to the area's colour and draws the middle square (half the size) as two triangles;
// reads back the middle and a corner before anything else can take the drawing buffer.
function drawGl(kind, gl, [area, square]) {
  const program = gl.createProgram();
  shaders[kind].forEach((source, i) => {
    const shader = gl.createShader(i ? gl.FRAGMENT_SHADER : gl.VERTEX_SHADER);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    gl.attachShader(program, shader);
  });
  gl.linkProgram(program);
  gl.useProgram(program);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(
    [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, -0.5, 0.5, 0.5, -0.5, 0.5]), gl.STATIC_DRAW);
  const at = gl.getAttribLocation(program, "p");
  gl.enableVertexAttribArray(at);
  gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
  gl.viewport(0, 0, size, size);
  gl.clearColor(...unit(area), 1);
  gl.clear(gl.COLOR_BUFFER_BIT);
  gl.uniform4f(gl.getUniformLocation(program, "c"), ...unit(square), 1);
  gl.drawArrays(gl.TRIANGLES, 0, 6);
  const read = (x, y) => {
    const pixel = new Uint8Array(4);
    gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return Array.from(pixel);
  };
  return {context: gl.constructor.name, lost: gl.isContextLost(), error: gl.getError(),
          linked: gl.getProgramParameter(program, gl.LINK_STATUS),
          renderer: gl.getParameter(gl.RENDERER), middle: read(size / 2, size / 2),
          corner: read(5, 5)};
}

function draw2d(ctx, [area, square]) {
  ctx.fillStyle = `rgb(${area})`;
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = `rgb(${square})`;
  ctx.fillRect(size / 4, size / 4, size / 2, size / 2);
  const read = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
  return {context: ctx.constructor.name, middle: read(size / 2, size / 2), corner: read(5, 5)};
}

let drawn = 0;
function draw(phase) {
  const report = {phase, visibility: document.visibilityState, lost};
  for (const kind of ["webgl2", "webgl"]) {
    report[kind] = contexts[kind] ? drawGl(kind, contexts[kind], schemes[phase][kind])
                                  : {context: null};
  }
  report.canvas2d = draw2d(contexts.canvas2d, schemes[phase].canvas2d);
  report.css3d = getComputedStyle(document.getElementById("css3d")).transform;
  drawn = phase;
  fetch("/report", {method: "POST", body: JSON.stringify(report)});
}

draw(1);
// The test asks for a new drawing by writing the phase's number into /pages/phase.txt.
setInterval(async () => {
  try {
    const response = await fetch("/pages/phase.txt", {cache: "no-store"});
    const phase = response.ok ? parseInt(await response.text(), 10) : 0;
    if (phase > drawn && schemes[phase]) draw(phase);
  } catch (e) {}
}, 200);
</script>
</body></html>
"""


def page_html():
    return PAGE % dict(top=TOP, size=SIZE, css_left=CSS3D_LEFT, css_top=CSS3D_TOP,
                       schemes=json.dumps(SCHEMES), **BOXES)


def window_picture(wid, path):
    """The window's picture, as the X server holds it: (width, height, RGB bytes)."""
    subprocess.run(["import", "-window", str(wid), "-depth", "8", str(path)], check=True,
                   capture_output=True, timeout=60)
    data = path.read_bytes()
    # Binary PPM: "P6", width, height, maximum value, each followed by one white space.
    fields, start = [], 0
    while len(fields) < 4:
        while data[start:start + 1].isspace():
            start += 1
        end = start
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[start:end])
        start = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[start + 1:]


class Picture:
    def __init__(self, wid, path):
        self.width, self.height, self.rgb = window_picture(wid, path)

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def is_colour(self, x, y, colour, tolerance=3):
        return all(abs(a - b) <= tolerance for a, b in zip(self.at(x, y), colour))


def close(colour, expected, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def css3d_edges(picture):
    """The heights of the leftmost and rightmost columns of the transformed square's colour,
    searched around where it sits."""
    heights = []
    for x in range(CSS3D_LEFT - 60, CSS3D_LEFT + SIZE + 60):
        run = [y for y in range(max(0, CSS3D_TOP - 100), CSS3D_TOP + SIZE + 100)
               if picture.is_colour(x, y, CSS3D_COLOUR, tolerance=8)]
        if len(run) > 4:
            heights.append((x, len(run)))
    return heights


def picture_faults(picture, phase):
    """What in the window's picture differs from the page's drawing of that phase."""
    faults = []
    for kind, left in BOXES.items():
        area, square = SCHEMES[phase][kind]
        middle = (left + SIZE // 2, TOP + SIZE // 2)
        for name, (x, y), expected in (("middle", middle, square),
                                       ("inner corner", (left + 8, TOP + 8), area),
                                       ("outer corner", (left + SIZE - 8, TOP + SIZE - 8), area),
                                       ("outside", (left - 6, TOP - 6), BACKGROUND)):
            if not picture.is_colour(x, y, expected):
                faults.append(f"{kind} {name} at {(x, y)}: {picture.at(x, y)}, not {expected}")
    centre = (CSS3D_LEFT + SIZE // 2, CSS3D_TOP + SIZE // 2)
    if not picture.is_colour(*centre, CSS3D_COLOUR, tolerance=8):
        faults.append(f"css3d centre at {centre}: {picture.at(*centre)}, not {CSS3D_COLOUR}")
    edges = css3d_edges(picture)
    if len(edges) < 40:
        faults.append(f"css3d: only {len(edges)} columns of its colour")
    else:
        # With perspective(300px) rotateY(50deg) the near edge of the 200 px square is about 268 px
        # tall and the far one about 159 px (1.68 : 1); drawn flat, both would be equal.
        near, far = max(edges[0][1], edges[-1][1]), min(edges[0][1], edges[-1][1])
        if near < 1.4 * far:
            faults.append(f"css3d drawn without perspective: edges {near} and {far} px tall")
    return faults


def report_faults(report, phase):
    faults = []
    for kind, constructor in (("webgl2", "WebGL2RenderingContext"),
                              ("webgl", "WebGLRenderingContext"),
                              ("canvas2d", "CanvasRenderingContext2D")):
        got = report[kind]
        if got.get("context") != constructor:
            faults.append(f"{kind}: context {got.get('context')}, not {constructor}")
            continue
        area, square = SCHEMES[phase][kind]
        for name, expected in (("middle", square), ("corner", area)):
            if not close(got[name], (*expected, 255)):
                faults.append(f"{kind}: read back {got[name]} in the {name}, not {expected}")
        if kind != "canvas2d" and (got["lost"] or got["error"] or not got["linked"]):
            faults.append(f"{kind}: lost {got['lost']}, error {got['error']}, "
                          f"linked {got['linked']}")
    if any(report["lost"].values()):
        faults.append(f"contexts lost: {report['lost']}")
    if not report["css3d"].startswith("matrix3d("):
        faults.append(f"css3d: computed transform {report['css3d']}")
    return faults


class DrawingTest(unittest.TestCase):
    def setUp(self):
        self.host = TrayHost()
        self.addCleanup(self.host.close)
        self.app = harness.AppRun()
        self.addCleanup(self.app.close)
        root = self.app.root
        self.pages = root / "pages"
        self.pages.mkdir()
        index = root / "index.html"
        index.write_text(page_html())
        self.reports = root / "reports.jsonl"
        # The server answers only once probing has begun, so the page runs in the shown window's
        # navigation, not in the hidden start page before it.
        self.app.env.update({"FAKE_INDEX_FILE": str(index), "FAKE_PAGES_DIR": str(self.pages),
                             "FAKE_REPORT_FILE": str(self.reports), "FAKE_READY_AFTER": "1.5"})
        self.proc = self.app.start()
        self.item = self.host.wait_item(timeout=WAIT)
        self.wid = harness.wait_for(lambda: harness.find_windows(pid=self.proc.pid),
                                    timeout=WAIT, what="the main window")[0]
        harness.wait_for(lambda: harness.is_viewable(self.wid), timeout=WAIT,
                         what="the window shown")

    def report(self, phase):
        def found():
            if not self.reports.exists():
                return None
            # Whole lines only: the server may be appending one while it is read.
            for line in reversed(self.reports.read_bytes().split(b"\n")[:-1]):
                if not line.strip():
                    continue
                report = json.loads(line.decode("utf-8"))
                if report["phase"] == phase:
                    return report
            return None
        return harness.wait_for(found, timeout=WAIT, what=f"the page's report of phase {phase}")

    def assert_drawn(self, phase, name):
        report = self.report(phase)
        self.assertEqual(report_faults(report, phase), [], report)
        shot = harness.artifacts_dir() / f"drawing-{name}.ppm"
        faults = []

        def painted():
            nonlocal faults
            faults = picture_faults(Picture(self.wid, shot), phase)
            return not faults
        try:
            harness.wait_for(painted, timeout=30, interval=0.5,
                             what=f"the window's picture of phase {phase}")
        except AssertionError:
            self.fail(f"{name}: the window's picture ({shot}) differs: {faults}; "
                      f"WebGL renderer {report['webgl2'].get('renderer')}")
        return report

    def hide(self):
        harness.close_window(self.wid, lambda: not harness.is_viewable(self.wid), timeout=WAIT,
                             what="the window hidden")

    def show(self):
        self.host.click(self.item, "Open Dashboard")
        harness.wait_for(lambda: harness.is_viewable(self.wid), timeout=WAIT,
                         what="the window shown again")

    def test_drawn_in_the_shown_window(self):
        self.assert_drawn(1, "shown")

    def test_drawn_again_after_the_window_stayed_hidden(self):
        self.assert_drawn(1, "before-hiding")
        self.hide()
        time.sleep(HIDDEN_WAIT)
        self.show()
        # What was drawn before hiding shows again, and the page draws anew.
        self.assert_drawn(1, "shown-again")
        (self.pages / "phase.txt").write_text("2")
        report = self.assert_drawn(2, "drawn-again")
        self.assertEqual(report["visibility"], "visible")


if __name__ == "__main__":
    skips.main()
