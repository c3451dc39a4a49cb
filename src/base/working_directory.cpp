#include "base/working_directory.hpp"

#include <cstdlib>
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

}  // namespace rururav
