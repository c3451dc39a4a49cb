#pragma once

// The event commands (listen, unlisten, emit, emit_to) and the delivery of an event to the pages
// listening for it. Main thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"

namespace rururav::shell {

struct AppCore;

[[nodiscard]] std::vector<command::NamedHandler> event_command_handlers();

// Sends event with payload to the pages listening for it: in every window, or only in the window
// labelled target. Main thread.
void emit_event(AppCore& core, const std::string* target, const std::string& event,
                const nlohmann::json& payload);

}  // namespace rururav::shell
