#pragma once

#include <memory>

#include "components/updater/config.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// The update task's body: obtains the updater (with the configuration parsed at set-up), checks
// once and, when a newer release exists, downloads, verifies and installs it and restarts.
// Failures are written to standard error as one line each; nothing is shown. Runs on a worker of
// the task run time.
void check_for_updates(shell::AppHandle app,
                       std::shared_ptr<const updater::UpdaterConfig> config);

// After 5 seconds (a timer of the main loop), starts check_for_updates on the task run time;
// nobody waits for it. Any thread.
void start_update_task(shell::AppHandle app,
                       std::shared_ptr<const updater::UpdaterConfig> config);

}  // namespace rururav::app
