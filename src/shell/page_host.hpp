#pragma once

// The Host given to every handler of a call from a window's page: the calling window, its page's
// resource table and the way to answer after work off the main thread. The shell's own commands
// also reach the application and the window's widgets through it. Main thread, except the work
// given to on_worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "command/command.hpp"

namespace rururav::shell {

struct AppCore;
struct WindowState;

class PageHost final : public command::Host {
public:
    PageHost(std::weak_ptr<AppCore> core, std::string label)
        : m_core(std::move(core)), m_label(std::move(label)) {}

    [[nodiscard]] const std::string& window_label() const noexcept override { return m_label; }
    [[nodiscard]] Result<std::uint32_t> hold(std::shared_ptr<command::PageObject> object) override;
    [[nodiscard]] std::shared_ptr<command::PageObject> find(std::uint32_t id) override;
    bool release(std::uint32_t id) override;
    void on_worker(std::function<Result<command::Json>()> work,
                   std::function<Result<command::Json>(Result<command::Json>)> finish,
                   command::Reply reply) override;

    // The application. The shell's own commands answer at once, while the channel that took the
    // call holds the application; later, it may be gone (std::logic_error).
    [[nodiscard]] std::shared_ptr<AppCore> core() const;
    // The window whose page made the call, found again by its label on every request, so that a
    // handler answering later never touches a closed window. Fails with "window not found:
    // <label>" once it is gone.
    [[nodiscard]] Result<WindowState*> window() const;

private:
    std::weak_ptr<AppCore> m_core;
    std::string m_label;
};

// The host of a call that came through a window's channel, as every call the shell's table runs
// does (std::logic_error otherwise, which the table answers as a failed command).
[[nodiscard]] PageHost& page_host(const command::Call& call);

}  // namespace rururav::shell
