#pragma once

#include "shell/app.hpp"

namespace rururav::app {

// The update task's body: obtains the updater, checks once and, when a newer
// release exists, downloads, verifies and installs it and restarts. Failures are written to
// standard error as one line each; nothing is shown. Runs on a worker of the task run time.
void check_for_updates(shell::AppHandle app);

// After 5 seconds (a timer of the main loop), starts check_for_updates on the task run time;
// nobody waits for it. Any thread.
void start_update_task(shell::AppHandle app);

}  // namespace rururav::app
