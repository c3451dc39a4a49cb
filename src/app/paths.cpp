#include "app/paths.hpp"

#include <system_error>

#include "base/text.hpp"
#include "base/user_dirs.hpp"

namespace rururav::app {

namespace {

std::string as_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

}  // namespace

DataPaths resolve_data_paths(ShellPort& shell) {
    std::filesystem::path dir;
    if (auto resolved = shell.app_data_dir()) dir = std::move(*resolved);
    if (!dir.empty()) {
        // Mode 0777 before the umask; an existing directory is no error, other failures show up
        // later when the server or the log cannot use the directory.
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
    }
    return DataPaths{as_text(dir / "config.json"), as_text(dir / "bridge.log")};
}

std::filesystem::path resolve_resource_dir(ShellPort& shell) {
    auto resolved = shell.resource_dir();
    return resolved ? std::move(*resolved) : std::filesystem::path();
}

std::vector<std::pair<std::string, std::string>> launch_environment(std::string_view config_path) {
    return {
        {"MODE", "web"},
        {"PORT", std::to_string(kBridgePort)},
        {"CONFIG_PATH", std::string(config_path)},
        {std::string(kShellMarker), "true"},
    };
}

Result<std::filesystem::path> default_app_data_dir(std::string_view identifier) {
    return RURURAV_TRY(user_data_directory()) / identifier;
}

}  // namespace rururav::app
