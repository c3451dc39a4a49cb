#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace rururav::updater {

// Upper bound of the AppImage unpacked from an update archive, so that a hostile or broken
// archive cannot fill the disk.
inline constexpr std::uint64_t kMaxUnpackedAppImageBytes = std::uint64_t{2} << 30;

// Replaces the AppImage at appimage with package: either the new AppImage itself (it gets the old
// file's permission bits) or a gzip-compressed tar archive whose first entry named *.AppImage, in
// any directory, is unpacked to appimage. Only that one path is written; entry names never decide
// where data goes. The old AppImage waits in a private directory on the same file system and is
// moved back on any failure. Blocks; call from a worker thread.
[[nodiscard]] Status install_appimage(std::span<const std::uint8_t> package,
                                      const std::filesystem::path& appimage,
                                      std::uint64_t max_unpacked_bytes = kMaxUnpackedAppImageBytes);

}  // namespace rururav::updater
