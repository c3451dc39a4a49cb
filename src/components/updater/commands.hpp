#pragma once

// The updater's commands for pages: plugin:updater|check, download, install and
// download_and_install, and plugin:app|bundle_type (the package kind is the updater's to know).

#include <memory>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "components/updater/config.hpp"

namespace rururav::updater {

// The handlers, checking with config (parsed once, at set-up) for the program at version. The
// page cannot change the endpoints, the key or any other setting: the arguments of a check are
// not read. The network and disk work runs on the task run time; answers come from the main
// thread.
[[nodiscard]] std::vector<command::NamedHandler> command_handlers(
    std::shared_ptr<const UpdaterConfig> config, std::string version);

}  // namespace rururav::updater
