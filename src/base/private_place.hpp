#pragma once

// Private directories on disk: the one way this program picks a place for files of its own (tray
// icons, update downloads, the web process's extension) and makes a directory there that no other
// user can read, change or swap. The places come from the environment (TMPDIR, XDG_RUNTIME_DIR,
// XDG_CACHE_HOME), which a program inherits from whatever started it, so every candidate is
// checked before it is used and the next one is tried when it does not qualify.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace rururav {

// What a place must be, beyond a directory this process can create entries in, all the way from
// the root (every directory along the path is owned by root or the user, and one that others may
// write carries the sticky bit, so no other user can rename what lies below it).
enum class PlaceRule {
    // Also a shared directory such as /tmp: root's, writable by all, sticky.
    shared,
    // Owned by the user and writable by nobody else (what the runtime directory must be).
    own,
};

// The candidates for temporary files, in the order they are tried: $TMPDIR when it is an absolute
// path (else /tmp), then the user's cache directory.
[[nodiscard]] std::vector<std::filesystem::path> temporary_places();

// The place `dir` names, without links, when it qualifies under `rule`; otherwise the reason.
[[nodiscard]] Result<std::filesystem::path> checked_place(const std::filesystem::path& dir,
                                                          PlaceRule rule);

// A directory of mode 0700 made by this process, open as `fd()`; removed with all it holds when
// the owner goes, unless released.
class PrivateDirectory {
public:
    PrivateDirectory() = default;
    PrivateDirectory(std::filesystem::path path, UniqueFd fd) noexcept
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    PrivateDirectory(PrivateDirectory&& other) noexcept;
    PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory() { remove(); }

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
    // Leaves the directory on disk and hands its path to the caller, who removes it.
    [[nodiscard]] std::filesystem::path release() noexcept;
    void remove() noexcept;

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

struct PlaceOptions {
    PlaceRule rule = PlaceRule::shared;
    // The file system must allow running code from the place.
    bool executable = false;
    // The place must lie on this device (a file made there is renamed to a path on it).
    std::optional<dev_t> device;
};

// Makes <place>/<prefix><pid>-XXXXXX in the first of `places` that qualifies (empty and relative
// ones are passed over), with mkdtemp, and checks what was made through its descriptor: a
// directory (not a link put in its place), the user's own, mode 0700. A place refused because
// others could change it is named on standard error, once per place and process. The error
// names every place tried and why it was not used.
[[nodiscard]] Result<PrivateDirectory> make_private_directory(
    std::span<const std::filesystem::path> places, std::string_view prefix,
    const PlaceOptions& options = {});

// The names of this program's private directories start with one of these, then "<pid>-".
inline constexpr std::string_view kTrayDirectoryPrefix = "rururav-tray-";
// Followed by the package kind: "rururav-bridge-update-appimage-<pid>-...".
inline constexpr std::string_view kUpdateDirectoryPrefix = "rururav-bridge-update-";
// The AppImage runtime's extracted copy when it runs without FUSE (packaging/appimage/runtime.c).
inline constexpr std::string_view kExtractedImagePrefix = ".extracted_rururav-";

// Removes, in each of `places`, the directories named <prefix><pid>-... (for each of `prefixes`)
// that the user owns and whose process has ended: the pid no longer runs, or now belongs to a
// process started after the directory last changed. A directory that holds the executable of a
// running process is left alone, and so is everything else.
void remove_left_over_directories(std::span<const std::filesystem::path> places,
                                  std::span<const std::string_view> prefixes);

}  // namespace rururav
