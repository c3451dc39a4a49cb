#pragma once

#include <memory>

#include "app/server_slot.hpp"
#include "app/server_status.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// Builds the tray icon and its menu (main thread). Returns the server's status, which the status
// entry of the menu says from then on.
[[nodiscard]] Result<std::shared_ptr<ServerStatus>> build_tray(shell::AppHandle& app,
                                                               std::shared_ptr<ServerSlot> slot);

// The tray's menu-event handler (main thread).
void on_menu_event(shell::AppHandle& app, ServerSlot& slot, const std::string& id);

}  // namespace rururav::app
