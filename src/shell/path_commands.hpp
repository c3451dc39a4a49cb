#pragma once

// The path commands: the text operations of path_operations.hpp, resolution against the working
// directory, and the well-known directories by name. Main thread.

#include <vector>

#include "command/command.hpp"

namespace rururav::shell {

[[nodiscard]] std::vector<command::NamedHandler> path_command_handlers();

}  // namespace rururav::shell
