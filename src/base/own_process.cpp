/*
 * Reads this process's executable path and arguments from /proc/self, with the path of a running
 * AppImage taking precedence over the executable's.
 */
#include "base/own_process.hpp"

#include <system_error>

#include "base/process_table.hpp"
#include "base/working_directory.hpp"

namespace rururav {

Result<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(Error::from_system(error.value()));
    return path;
}

Result<std::filesystem::path> program_file() {
    if (auto appimage = running_appimage()) return std::move(*appimage);
    return own_executable();
}

std::vector<std::string> split_command_line(std::string_view raw) {
    std::vector<std::string> arguments;
    // Each pass cuts at the first NUL, so "a\0\0b" gives "a", "" and "b". Input that ends in NUL
    // leaves raw empty, and no extra argument follows.
    while (!raw.empty()) {
        const auto end = raw.find('\0');
        arguments.emplace_back(raw.substr(0, end));
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return arguments;
}

std::vector<std::string> own_command_line() {
    const auto raw = read_proc_file("/proc/self/cmdline");
    if (!raw) return {};
    return split_command_line(*raw);
}

}  // namespace rururav
