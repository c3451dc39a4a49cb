#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "shell/context.hpp"

namespace rururav::shell {

// Loads an image file (PNG, JPEG, ICO, ... as gdk-pixbuf reads them) as RGBA.
[[nodiscard]] Result<Image> load_image(const std::filesystem::path& path);

}  // namespace rururav::shell
