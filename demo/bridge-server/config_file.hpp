#pragma once

#include <string>

#include "base/error.hpp"

namespace rururav::demo {

enum class ConfigState {
    Created,   // the file was missing and has been written
    Existing,  // a valid JSON file was there and is used as it is
    Invalid,   // a file is there but is not JSON; it is left untouched
};

[[nodiscard]] const char* to_string(ConfigState state) noexcept;

// The config written when none exists yet.
[[nodiscard]] std::string default_config_text(const std::string& mode, unsigned port);

// Makes sure a config file exists at `path` (the directory must exist). A missing file is written
// whole under a temporary name and then linked into place, so no reader ever sees half a file and
// a file that appears meanwhile is never overwritten. An existing file is only read.
// Fails when the file can be neither read nor created.
[[nodiscard]] Result<ConfigState> ensure_config(const std::string& path, const std::string& mode,
                                                unsigned port);

}  // namespace rururav::demo
