#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell_port.hpp"
#include "base/error.hpp"

namespace rururav::app {

// The TCP port bridge-server listens on; written out as "9876".
inline constexpr std::uint16_t kBridgePort = 9876;

// The companion executable packaged beside the application.
inline constexpr std::string_view kServerExecutable = "bridge-server";

// The variable by which bridge-server can tell that the desktop application started it.
inline constexpr std::string_view kShellMarker = "RURURAV_DESKTOP";

// Paths in the application data directory, as text (invalid UTF-8 replaced by U+FFFD).
struct DataPaths {
    std::string config_path;
    std::string log_path;
};

// Asks the shell for the application data directory (the empty path when it cannot say), creates it
// with its parents (failures ignored) and builds the paths of config.json and bridge.log in it.
// Main thread, during setup.
[[nodiscard]] DataPaths resolve_data_paths(ShellPort& shell);

// The installation's resource directory, or the empty path when the shell cannot resolve it.
[[nodiscard]] std::filesystem::path resolve_resource_dir(ShellPort& shell);

// MODE, PORT, CONFIG_PATH and the shell marker, in the order they are added to the launch.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> launch_environment(
    std::string_view config_path);

// The per-user data directory joined with `identifier`: $XDG_DATA_HOME when it is set to an
// absolute path, else ~/.local/share with the home directory from $HOME (when not empty) or the
// password database. Fails when no home directory can be found.
[[nodiscard]] Result<std::filesystem::path> default_app_data_dir(std::string_view identifier);

}  // namespace rururav::app
