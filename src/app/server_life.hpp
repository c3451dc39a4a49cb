#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell_port.hpp"
#include "components/launcher/launcher.hpp"

namespace rururav::app {

// "Stopped (exit code 3)", "Stopped (signal 9)", or "Stopped" when neither is known.
[[nodiscard]] std::string stopped_text(const launcher::Terminated& how);

// What the program knows of its own bridge-server's life. Told of the server's end by whoever
// learns of it (the output-log task, on the launcher's Terminated event); asked by the readiness
// thread, which counts an answer on the bridge port as ready only while the server is alive, and
// which announces "Running". The status item's text is changed under the lock, so "Running" and
// "Stopped (...)" reach the tray in the order of the facts. Any thread; the lock is never held
// while another lock of the program is taken (the status change waits for the UI thread, which
// never takes this lock).
class ServerLife {
public:
    explicit ServerLife(std::shared_ptr<MenuItemText> status) : m_status(std::move(status)) {}

    // The server has ended. Once "Running" was announced the status item says how it ended.
    // Only the first call counts.
    void ended(const launcher::Terminated& how);

    [[nodiscard]] bool has_ended() const;

    // Waits up to `timeout` for the end; true as soon as the server has ended.
    [[nodiscard]] bool wait_for_end(std::chrono::milliseconds timeout) const;

    // The dashboard is shown: the status item says "Running", or how the server ended if it has
    // ended since it answered.
    void announce_running();

private:
    void set_status(const std::string& text);

    std::shared_ptr<MenuItemText> m_status;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<launcher::Terminated> m_end;
    bool m_running = false;
};

}  // namespace rururav::app
