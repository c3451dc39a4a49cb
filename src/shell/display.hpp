#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace rururav::shell {

// Starts the windowing toolkit on the session's display. Fails with "cannot open a display: ..."
// and the reason in plain words (no display named in the environment, or the named one could not
// be opened). Main thread; calling it again once it succeeded does nothing.
[[nodiscard]] Status open_display();

// The reason part of open_display's message, from the values of DISPLAY and WAYLAND_DISPLAY
// (null or empty when unset).
[[nodiscard]] std::string no_display_reason(const char* x_display, const char* wayland_display);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Size, minimum size and, when it must be placed by the program, the top-left corner of a new
// window.
struct WindowPlacement {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };
    std::optional<Point> origin;
    bool operator==(const WindowPlacement&) const = default;
};

// A window of the wanted size and minimum on a monitor with the given work area (the monitor less
// panels and docks). When it fits, it is left as it is (no origin: the toolkit places it). When
// not, each side is cut to the work area, the minimum never exceeds the work area either, and the
// window is centred in the work area. An empty work area changes nothing.
[[nodiscard]] WindowPlacement fit_to_work_area(int width, int height, int min_width,
                                               int min_height, Rect work_area);

}  // namespace rururav::shell
