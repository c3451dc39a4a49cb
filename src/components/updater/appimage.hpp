#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace rururav::updater {

// Upper bound of the AppImage unpacked from an update archive, so that a hostile or broken
// archive cannot fill the disk.
inline constexpr std::uint64_t kMaxUnpackedAppImageBytes = std::uint64_t{2} << 30;

// Checks a new program file before it takes the AppImage's place; an error refuses it.
using NewFileCheck = std::function<Status(const std::filesystem::path& new_file)>;

// Replaces the AppImage at appimage with package: either the new AppImage itself (it gets the old
// file's permission bits) or a gzip-compressed tar archive whose first entry named *.AppImage, in
// any directory, is unpacked (with the entry's permission bits). Only that one file is written,
// in a private directory on the AppImage's file system; entry names never decide where data
// goes. Once written, and accepted by check when one is given, it is renamed over the AppImage in
// one step, so the path never lacks a whole program; on any failure the old AppImage stays in
// place untouched. Blocks; call from a worker thread.
[[nodiscard]] Status install_appimage(std::span<const std::uint8_t> package,
                                      const std::filesystem::path& appimage,
                                      std::uint64_t max_unpacked_bytes = kMaxUnpackedAppImageBytes,
                                      const NewFileCheck& check = nullptr);

}  // namespace rururav::updater
