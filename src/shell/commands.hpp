#pragma once

// The shell's own commands and the table they start in. Every command, the shell's and the
// components', is a command::Handler on the one table (command/table.hpp); the components' are
// added by the application while it is set up (AppHandle::add_commands). Main thread only.

#include "command/table.hpp"

namespace rururav::shell {

// The table with the shell's own commands: app, event, path, resources, webview, window and those
// on the native objects that pages create.
[[nodiscard]] command::Table shell_command_table();

}  // namespace rururav::shell
