#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rururav::app {

// What the product code needs of the desktop shell. The real implementation wraps the shell's
// application handle; tests use a fake. Every method may be called from any thread: window and menu
// requests are carried out on the main thread and their outcome is reported back.
class ShellPort {
public:
    virtual ~ShellPort() = default;

    // True when a window with that label exists.
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    virtual Status navigate(std::string_view label, const std::string& url) = 0;
    // Waits until the load that the last navigate() of that window started has ended, loaded or
    // failed, at most `limit`; an error when it has not. Never called on the main thread.
    virtual Status wait_for_load(std::string_view label, std::chrono::milliseconds limit) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;

    // The per-user data directory: $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
    [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() = 0;
    // Where the packaged resources of the running installation lie.
    [[nodiscard]] virtual Result<std::filesystem::path> resource_dir() = 0;
};

}  // namespace rururav::app
