#pragma once

#include <memory>

#include "app/server_slot.hpp"
#include "app/shell_port.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// Builds the tray icon and its menu (main thread). Returns the status item, whose text the launch
// failure path and the readiness thread change.
[[nodiscard]] Result<std::shared_ptr<MenuItemText>> build_tray(shell::AppHandle& app,
                                                               std::shared_ptr<ServerSlot> slot);

// The tray's menu-event handler (main thread).
void on_menu_event(shell::AppHandle& app, ServerSlot& slot, const std::string& id);

}  // namespace rururav::app
