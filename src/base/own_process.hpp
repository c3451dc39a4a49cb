#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rururav {

// The file this process runs from, as /proc/self/exe names it (the file itself, even when its
// path now holds another). Fails with the system's text when the link cannot be read.
[[nodiscard]] Result<std::filesystem::path> own_executable();

// The program's file as the user installed it: the AppImage this process runs from
// (running_appimage), else own_executable(). The file an update replaces and a restart starts.
[[nodiscard]] Result<std::filesystem::path> program_file();

// Splits the contents of a /proc/<pid>/cmdline file (each argument ended by a NUL byte) into the
// arguments, program path first, bytes as they are. A missing final NUL (a process that rewrote
// its argument area) still leaves a last argument; empty arguments are kept; an empty input gives
// no arguments.
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view raw);

// This process's command line from /proc/self/cmdline, split as above; empty when the file cannot
// be read.
[[nodiscard]] std::vector<std::string> own_command_line();

}  // namespace rururav
