#pragma once

// The making and unmaking of the application's windows: a toplevel with a web view, its own
// signal handlers and its command channel. Main thread.

#include "shell/app_core.hpp"

namespace rururav::shell {

// Creates the window of `config` (shown when the configuration says so), loads its start page and
// adds it to the core's windows. The window's close request, end and focus changes reach the
// window-event handler.
void create_window(AppCore& core, const WindowConfig& config);

// Destroys every window of the core without telling the window-event handler: the loop has ended
// or the process restarts.
void destroy_all_windows(AppCore& core);

}  // namespace rururav::shell
