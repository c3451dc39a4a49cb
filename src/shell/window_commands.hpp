#pragma once

// The window and web-view commands: queries of a window's size, place, state and monitor, the
// web views, and the one change a page may make (maximize or restore). Main thread.

#include <vector>

#include "command/command.hpp"

namespace rururav::shell {

struct WindowState;

[[nodiscard]] std::vector<command::NamedHandler> window_command_handlers();

// Maximizes the window, or restores it when it is maximized; a window that cannot be maximized
// stays as it is. Main thread.
void toggle_maximize(WindowState& state);

}  // namespace rururav::shell
