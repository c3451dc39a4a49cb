#pragma once

#include "app/server_slot.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// The label of the application's only window.
inline constexpr std::string_view kMainWindow = "main";

// Every close request of every window becomes a hide: the application lives in the tray.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// Refuses every exit request (a restart cannot be refused: the shell ignores the refusal); on the
// exit event empties the server slot and kills the process that was in it.
void on_run_event(ServerSlot& slot, shell::RunEvent& event);

}  // namespace rururav::app
