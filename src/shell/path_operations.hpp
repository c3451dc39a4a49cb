#pragma once

// The pure path operations behind the path commands (POSIX paths, as text; nothing is looked up
// on the file system). Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace rururav::shell {

[[nodiscard]] std::string path_normalize(std::string_view path);
[[nodiscard]] std::string path_join(const std::vector<std::string>& parts);
[[nodiscard]] std::string path_dirname(std::string_view path);
[[nodiscard]] std::string path_basename(std::string_view path, std::string_view ext = {});
[[nodiscard]] std::string path_extname(std::string_view path);

}  // namespace rururav::shell
