#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace rururav::app {

namespace {

std::string as_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

Result<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384U, '\0');
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) return fail(Error::from_errno("cannot read the password database", rc));
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return fail("no home directory for the current user");
    }
    return std::filesystem::path(found->pw_dir);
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
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else {
        auto home = home_dir();
        if (!home) return fail(home.error());
        base = *home / ".local" / "share";
    }
    return base / identifier;
}

}  // namespace rururav::app
