#pragma once

// Where a new window goes and how large it is: fitted to the work area of its monitor, first
// without and then (once the window manager has framed it) with its frame. Main thread.

#include <gtk/gtk.h>

#include "shell/app_core.hpp"

namespace rururav::shell {

// Gives a new, not yet shown window its default size, minimum size and position from its
// configuration. On a screen smaller than the window (or its minimum) the window takes the work
// area and is centred in it instead of running past the screen's edges.
void place_new_window(GtkWindow* window, const WindowConfig& config);

// The window manager's frame is known only once the window is shown for the first time. If the
// framed window then runs past the work area of its monitor, the frame is taken off the window's
// size (and minimum) as well, and the framed window is centred in the work area. The handler
// (given `state` as its data) goes with the returned connection.
[[nodiscard]] glib::SignalConnection fit_frame_on_first_map(WindowState& state);

}  // namespace rururav::shell
