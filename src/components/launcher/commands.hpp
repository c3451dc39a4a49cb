#pragma once

// The launcher's commands for pages (plugin:shell|execute, spawn, open and stdin_write). The
// launcher's program scope is empty: a page may start no program, and its commands say so.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "command/command.hpp"

namespace rururav::launcher {

// Hands a path or address to the desktop as the opener's scope allows (plugin:shell|open opens
// what the opener would, and nothing with a chosen program). The application passes the opener's.
using OpenInScope = std::function<Status(const std::string& path)>;

// The handlers of the launcher's commands.
[[nodiscard]] std::vector<command::NamedHandler> command_handlers(OpenInScope open);

}  // namespace rururav::launcher
