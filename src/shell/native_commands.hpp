#pragma once

// The commands on native objects that pages create: images, menus and menu items, tray icons.

#include "shell/command_dispatch.hpp"

namespace rururav::shell {

[[nodiscard]] const SyncCommandList& native_object_handlers();

}  // namespace rururav::shell
