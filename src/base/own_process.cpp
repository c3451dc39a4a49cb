#include "base/own_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unique_fd.hpp"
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
    while (!raw.empty()) {
        const auto end = raw.find('\0');
        arguments.emplace_back(raw.substr(0, end));
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return arguments;
}

std::vector<std::string> own_command_line() {
    UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string raw;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return split_command_line(raw);
}

}  // namespace rururav
