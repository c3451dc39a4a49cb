#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace rururav {

// The user's directories, the one place they are worked out. Safe on any thread (the password
// database is read with getpwuid_r).

// $HOME when it is set and not empty, else the account's home directory in the password database.
// Fails when neither gives one.
[[nodiscard]] Result<std::filesystem::path> home_directory();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
[[nodiscard]] Result<std::filesystem::path> user_data_directory();

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
[[nodiscard]] Result<std::filesystem::path> user_cache_directory();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
[[nodiscard]] Result<std::filesystem::path> user_config_directory();

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
[[nodiscard]] Result<std::filesystem::path> user_state_directory();

// $XDG_RUNTIME_DIR when it is an absolute path, else the cache directory (as the desktop's own
// libraries fall back when the session has no runtime directory).
[[nodiscard]] Result<std::filesystem::path> user_runtime_directory();

}  // namespace rururav
