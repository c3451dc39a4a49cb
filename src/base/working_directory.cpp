#include "base/working_directory.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>

namespace rururav {

std::filesystem::path appimage_user_directory() {
    const char* appdir = std::getenv("APPDIR");
    const char* owd = std::getenv("OWD");
    if (appdir == nullptr || *appdir != '/' || owd == nullptr || *owd != '/') return {};
    // OWD left in the environment by an AppImage that started this program does not count: only
    // the image this executable came from.
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto inside = std::filesystem::path(appdir).lexically_normal();
    const auto relative = exe.lexically_normal().lexically_relative(inside);
    if (relative.empty() || *relative.begin() == "..") return {};
    return std::filesystem::path(owd);
}

std::vector<std::pair<std::string, std::optional<std::string>>> appimage_host_environment() {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    if (appimage_user_directory().empty()) return changes;
    constexpr std::string_view kSaved = "RURURAV_APPIMAGE_HOST_";
    const char* changed = std::getenv("RURURAV_APPIMAGE_CHANGED");
    std::istringstream names(changed ? changed : "");
    for (std::string name; names >> name;) {
        const std::string saved = std::string(kSaved) + name;
        const char* value = std::getenv(saved.c_str());
        changes.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        changes.emplace_back(saved, std::nullopt);
    }
    for (const char* own : {"APPDIR", "APPIMAGE", "OWD", "RURURAV_APPIMAGE_CHANGED"})
        changes.emplace_back(own, std::nullopt);
    return changes;
}

}  // namespace rururav
