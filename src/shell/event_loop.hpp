#pragma once

// The application's run: building it, its main loop, the run events and the end of the loop.

#include <optional>

#include "shell/app_core.hpp"

namespace rururav::shell {

// Tells the components and the run-event callback of an exit request, then ends the loop with
// that code unless it was refused (a restart cannot be). Main thread.
void handle_exit_request(AppCore& core, std::optional<int> code);

// Destroys the windows and the tray and removes the channel's extension: the end of the run,
// also on the way to a restart. Main thread.
void clean_up(AppCore& core);

}  // namespace rururav::shell
