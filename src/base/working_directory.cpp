#include "base/working_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace rururav {

namespace {

// The identity of the file a path names, following symbolic links.
std::optional<std::pair<dev_t, ino_t>> file_identity(const char* path, bool regular_only) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    if (regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

// Whether this process's executable lies inside APPDIR (an absolute path): the program is one
// of the image's, from its mount or its extracted copy, or from an AppRun run by hand.
bool runs_inside_appdir() {
    const char* appdir = std::getenv("APPDIR");
    if (appdir == nullptr || *appdir != '/') return false;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    const auto inside = std::filesystem::path(appdir).lexically_normal();
    const auto relative = exe.lexically_normal().lexically_relative(inside);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

std::optional<std::filesystem::path> find_running_appimage() {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr || *appimage != '/' || !runs_inside_appdir()) return {};
    const auto image = file_identity(appimage, true);
    if (!image) return {};
    // The image is the one that started it: the runtime that set APPIMAGE and APPDIR waits
    // for its program as the parent, running from the image file itself.
    const std::string parent_exe = "/proc/" + std::to_string(::getppid()) + "/exe";
    if (file_identity(parent_exe.c_str(), false) != image) return {};
    return std::filesystem::path(appimage);
}

}  // namespace

std::optional<std::filesystem::path> running_appimage() {
    static const std::optional<std::filesystem::path> found = [] {
        try {
            return find_running_appimage();
        } catch (...) {
            return std::optional<std::filesystem::path>();
        }
    }();
    return found;
}

std::filesystem::path appimage_user_directory() {
    // OWD left in the environment by an AppImage that started this program does not count: only
    // the image this executable came from.
    const char* owd = std::getenv("OWD");
    if (owd == nullptr || *owd != '/' || !runs_inside_appdir()) return {};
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

std::vector<std::string> with_changes(
    std::vector<std::string> entries,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    for (const auto& [name, value] : changes) {
        const auto named = [&name](const std::string& entry) {
            return entry.size() > name.size() && entry[name.size()] == '=' &&
                   entry.starts_with(name);
        };
        std::erase_if(entries, named);
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

}  // namespace rururav
