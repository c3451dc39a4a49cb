#pragma once

#include <filesystem>

namespace rururav {

// Inside an AppImage the program runs with a directory of the image as its working directory (its
// bundled web engine finds its helper programs relative to it), and the image's runtime passes the
// directory the user started it from in OWD. Returns that directory when this process runs from
// an AppImage (APPDIR is set and this process's executable lies inside it) and OWD is an absolute
// path; otherwise an empty path: the process's own working directory is then the user's.
[[nodiscard]] std::filesystem::path appimage_user_directory();

}  // namespace rururav
