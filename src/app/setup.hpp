#pragma once

#include <memory>

#include "app/server_slot.hpp"
#include "components/updater/config.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// The one-shot setup action (main thread): tray, data paths, launch of bridge-server, output log
// and readiness thread. Fails only when the tray cannot be built or the companion executable
// cannot be located. The update task checks with updater_config.
[[nodiscard]] Status setup_action(shell::AppHandle& app, std::shared_ptr<ServerSlot> slot,
                                  std::shared_ptr<const updater::UpdaterConfig> updater_config);

}  // namespace rururav::app
