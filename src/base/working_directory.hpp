#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rururav {

// Inside an AppImage the program runs with a directory of the image as its working directory (its
// bundled web engine finds its helper programs relative to it), and the image's runtime passes the
// directory the user started it from in OWD. Returns that directory when this process runs from
// an AppImage (APPDIR is set and this process's executable lies inside it) and OWD is an absolute
// path; otherwise an empty path: the process's own working directory is then the user's.
[[nodiscard]] std::filesystem::path appimage_user_directory();

// The environment changes that give a program this one opens (a browser, a file manager) the
// desktop's environment rather than the image's: inside an AppImage, each variable the image's
// AppRun changed goes back to its value outside the image (no value: unset), and the image's own
// variables (APPDIR, APPIMAGE, OWD and AppRun's records) are unset. Empty outside an AppImage.
[[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>>
appimage_host_environment();

}  // namespace rururav
