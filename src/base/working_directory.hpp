#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rururav {

// The AppImage file this process runs from, if any. APPIMAGE is inherited by every program an
// AppImage starts (a terminal or an editor that runs as one passes it on to whatever is started
// from it), so it is believed only when this process really is that image's program: APPIMAGE
// and APPDIR are absolute, APPIMAGE names a regular file, this process's executable lies inside
// APPDIR (the image's mount or extracted copy), and the parent process (the image's runtime, which
// set both variables and started this program) runs from that very file. Worked out once, at the
// first call: the update replaces the file at that path later, and the restart runs the new one.
[[nodiscard]] std::optional<std::filesystem::path> running_appimage();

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

// `entries` (NAME=value) with `changes` made, in the form appimage_host_environment gives them: a
// value replaces the variable (or adds it at the end), no value removes it.
[[nodiscard]] std::vector<std::string> with_changes(
    std::vector<std::string> entries,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace rururav
