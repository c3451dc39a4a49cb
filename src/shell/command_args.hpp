#pragma once

// Readers of command arguments, shared by the command handlers. Each fails with a text that
// begins "invalid args:" and names the argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/commands.hpp"

namespace rururav::shell {

[[nodiscard]] Result<std::string> string_arg(const nlohmann::json& args, const char* name);
[[nodiscard]] Result<std::vector<std::string>> strings_arg(const nlohmann::json& args,
                                                           const char* name);
[[nodiscard]] Result<bool> bool_arg(const nlohmann::json& args, const char* name);
// A resource id: a whole number from 1 to 2^32 - 1.
[[nodiscard]] Result<std::uint32_t> rid_arg(const nlohmann::json& args, const char* name = "rid");
[[nodiscard]] Result<std::uint32_t> rid_value(const nlohmann::json& value, const char* name);

// The handlers of the commands on native objects that pages create (images, menus, tray icons).
using SyncCommandHandler = Result<nlohmann::json> (*)(const CommandCall&);
[[nodiscard]] const std::vector<std::pair<std::string_view, SyncCommandHandler>>&
native_object_handlers();

}  // namespace rururav::shell
