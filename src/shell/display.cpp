/*
 * Opens the display, explains in words why that failed, and fits a new window's size to a monitor.
 * The message and the placement are computed from their arguments alone; only open_display touches
 * the toolkit and the environment.
 */
#include "shell/display.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

namespace rururav::shell {

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// An empty variable counts as unset. With only DISPLAY=":0" the text is: the X display ":0" could
// not be opened. With both set, the Wayland display is named first.
std::string no_display_reason(const char* x_display, const char* wayland_display) {
    const bool x = is_set(x_display);
    const bool wayland = is_set(wayland_display);
    if (!x && !wayland)
        return "neither DISPLAY nor WAYLAND_DISPLAY is set; Rururav Bridge needs a graphical "
               "desktop session";
    std::string named;
    if (wayland) named = "the Wayland display \"" + std::string(wayland_display) + "\"";
    if (x) {
        if (!named.empty()) named += " and ";
        named += "the X display \"" + std::string(x_display) + "\"";
    }
    return named + " could not be opened";
}

Status open_display() {
    // gtk_init_check reports failure, where gtk_init would end the process, so the caller can show
    // the reason.
    if (gtk_init_check(nullptr, nullptr)) return {};
    return fail("cannot open a display: " +
                no_display_reason(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
}

WindowPlacement fit_to_work_area(int width, int height, int min_width, int min_height,
                                 Rect work_area) {
    WindowPlacement placement{width, height, min_width, min_height, std::nullopt};
    if (work_area.width <= 0 || work_area.height <= 0) return placement;
    if (width <= work_area.width && height <= work_area.height &&
        min_width <= work_area.width && min_height <= work_area.height)
        return placement;
    placement.width = std::min(width, work_area.width);
    placement.height = std::min(height, work_area.height);
    placement.min_width = std::min(min_width, work_area.width);
    placement.min_height = std::min(min_height, work_area.height);
    // A wanted size below the minimum is raised to it, here only: a window that fits returned
    // above unchanged. The minimum is already cut, so the result still fits.
    placement.width = std::max(placement.width, placement.min_width);
    placement.height = std::max(placement.height, placement.min_height);
    // For 800x600 in a work area of 1366x500 at (0, 30), the size becomes 800x500 and the corner
    // (283, 30).
    placement.origin = WindowPlacement::Point{
        work_area.x + (work_area.width - placement.width) / 2,
        work_area.y + (work_area.height - placement.height) / 2};
    return placement;
}

}  // namespace rururav::shell
