#pragma once

#include <memory>

#include "app/main_window.hpp"
#include "app/server_slot.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// Every close request of every window becomes a hide: the application lives in the tray.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// Refuses every exit request (a restart cannot be refused: the shell ignores the refusal); on the
// exit event empties the server slot and kills the process that was in it.
void on_run_event(ServerSlot& slot, shell::RunEvent& event);

// Quit: empties the server slot, kills the server's process group, lets the output log write the
// termination line, and ends the process at once with status 0 (the bus connection goes with it,
// and with it the bus name). Main thread.
[[noreturn]] void quit(const shell::AppHandle& app, ServerSlot& slot);

// From now on SIGTERM, SIGHUP (the session ends) and SIGINT end the application as Quit does,
// on the main thread. Called on the main thread before the server is started.
void quit_on_ending_signals(const shell::AppHandle& app, std::shared_ptr<ServerSlot> slot);

}  // namespace rururav::app
