#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"
#include "shell/context.hpp"

namespace rururav::shell {

// The largest image taken from a page or a file for it: 16 MiB of RGBA (2048 by 2048 pixels),
// and an encoded file of at most 16 MiB.
inline constexpr std::size_t kMaxImageRgbaBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxEncodedImageBytes = std::size_t{16} << 20;

// Loads an image file (PNG, JPEG, ICO, ... as gdk-pixbuf reads them) as RGBA.
[[nodiscard]] Result<Image> load_image(const std::filesystem::path& path);

// The pixels of a pixbuf as RGBA rows, top to bottom.
[[nodiscard]] Result<Image> image_from_pixbuf(GdkPixbuf* pixbuf);

// Decodes encoded image bytes (PNG, JPEG, ICO, ...). An image larger than kMaxImageRgbaBytes is
// refused as soon as its header has been read, before its pixels are decoded.
[[nodiscard]] Result<Image> decode_image(std::span<const std::uint8_t> bytes);

// Reads and decodes a regular file of at most kMaxEncodedImageBytes; anything else (a directory,
// a device, a pipe) is refused without being read.
[[nodiscard]] Result<Image> read_image_file(const std::string& path);

}  // namespace rururav::shell
