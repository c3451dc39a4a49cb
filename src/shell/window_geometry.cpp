/*
 * Fits a new window to its monitor's work area in two passes. place_new_window runs before the
 * window is shown and works from the configured size alone. The map-event handler then repeats the
 * calculation with the measured frame added, starting again from the configuration rather than
 * from the first result. In both passes an origin in the result of fit_to_work_area is what causes
 * a move.
 */
#include "shell/window_geometry.hpp"

#include <algorithm>
#include <optional>

#include "shell/display.hpp"

namespace rururav::shell {

namespace {

// The work area of the monitor a new window appears on: the one under the pointer (where the
// toolkit centres windows), else the primary one, else the first.
std::optional<Rect> work_area_for_new_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    // With no monitor to measure, place_new_window keeps the configured size and minimum.
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
}

// Returns FALSE on every path so that other map-event handlers still run.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    // Disconnecting comes before the early returns, so whatever happens below, hiding and showing
    // the window again does not refit it over a size the user has chosen.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr) return FALSE;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return FALSE;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    // The frame's share is the outer size less the window's own: 810 outside and 800 inside give
    // 10. The clamp keeps a smaller reported extent from turning it negative.
    const int frame_width = std::max(0, frame.width - width);
    const int frame_height = std::max(0, frame.height - height);
    if (frame_width == 0 && frame_height == 0) return FALSE;
    const WindowConfig& config = state->config;
    // The fit is done in outer sizes. A minimum of 0 means none and stays 0, since adding the
    // frame would turn it into a real minimum.
    const WindowPlacement framed = fit_to_work_area(
        config.width + frame_width, config.height + frame_height,
        config.min_width > 0 ? config.min_width + frame_width : 0,
        config.min_height > 0 ? config.min_height + frame_height : 0,
        Rect{area.x, area.y, area.width, area.height});
    // Without an origin, the size, minimum and position from the first pass stand.
    if (!framed.origin) return FALSE;
    // GTK sizes leave out the frame, so it comes off again: a framed width of 700 with a frame of
    // 10 becomes 690.
    const int min_width = framed.min_width > 0 ? framed.min_width - frame_width : 0;
    const int min_height = framed.min_height > 0 ? framed.min_height - frame_height : 0;
    if (min_width > 0 || min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = min_width;
        hints.min_height = min_height;
        // Replaces the first pass's minimum, which could otherwise hold the window above the size
        // requested next.
        gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_resize(GTK_WINDOW(widget), framed.width - frame_width,
                      framed.height - frame_height);
    // The reference point of a move is the frame's top-left corner.
    gtk_window_move(GTK_WINDOW(widget), framed.origin->x, framed.origin->y);
    return FALSE;
}

}  // namespace

void place_new_window(GtkWindow* window, const WindowConfig& config) {
    WindowPlacement placement{config.width, config.height, config.min_width, config.min_height,
                              std::nullopt};
    if (auto area = work_area_for_new_window()) {
        placement = fit_to_work_area(config.width, config.height, config.min_width,
                                     config.min_height, *area);
    }
    gtk_window_set_default_size(window, placement.width, placement.height);
    if (placement.min_width > 0 || placement.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = placement.min_width;
        hints.min_height = placement.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A fitted origin takes precedence over config.center, which counts only when there is none.
    if (placement.origin)
        gtk_window_move(window, placement.origin->x, placement.origin->y);
    else if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

// The handler keeps a plain pointer to the state, which must therefore stay at its address while
// connected. Connect before the window is first shown, or that map is missed.
glib::SignalConnection fit_frame_on_first_map(WindowState& state) {
    return glib::SignalConnection::connect(state.window, "map-event", G_CALLBACK(on_first_map),
                                           &state);
}

}  // namespace rururav::shell
