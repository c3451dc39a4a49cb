#pragma once

// The path commands: the text operations of path_operations.hpp, resolution against the working
// directory, and the well-known directories by name. Main thread.

#include "shell/command_dispatch.hpp"

namespace rururav::shell {

[[nodiscard]] const SyncCommandList& path_command_handlers();

}  // namespace rururav::shell
