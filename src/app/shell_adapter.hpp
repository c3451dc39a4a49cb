/*
 * Implements ShellPort on top of the application handle: window requests find their target by
 * label at each call, while the two directory queries go straight to the handle.
 */
#pragma once

#include "app/shell_port.hpp"
#include "shell/app.hpp"

namespace rururav::app {

// The product's view of the desktop shell, over the shell's application handle. Any thread.
class ShellAdapter final : public ShellPort {
public:
    explicit ShellAdapter(shell::AppHandle app) : m_app(std::move(app)) {}

    bool has_window(std::string_view label) override;
    Status navigate(std::string_view label, const std::string& url) override;
    Status wait_for_load(std::string_view label, std::chrono::milliseconds limit) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status focus(std::string_view label) override;
    Result<std::filesystem::path> app_data_dir() override { return m_app.app_data_dir(); }
    Result<std::filesystem::path> resource_dir() override { return m_app.resource_dir(); }

private:
    [[nodiscard]] shell::Window window(std::string_view label) const;

    // Held by value, not as a reference to the caller's variable, because setup_action hands the
    // adapter on to the readiness thread.
    shell::AppHandle m_app;
};

}  // namespace rururav::app
