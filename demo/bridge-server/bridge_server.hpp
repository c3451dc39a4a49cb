#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "dashboard.hpp"
#include "http_listener.hpp"

namespace rururav::demo {

// The demo server's HTTP side: the same routes on 127.0.0.1 (required) and on ::1 (when the system
// has an IPv6 loopback and the port is free there), each served by its own listening thread.
// Requests are handled on those threads; they only read immutable settings and atomics. Created,
// marked ready and stopped on the main thread.
class BridgeServer {
public:
    struct Options {
        std::string mode;
        std::uint16_t port = 0;    // 0: any free port (the same one is then tried on ::1)
        std::string config_path;   // as shown on the dashboard (valid UTF-8)
        std::string config_state;  // see StatusSnapshot
        bool started_by_desktop = false;
    };

    // Binds and starts serving; /api/auth/status answers 503 until mark_ready().
    // Fails when 127.0.0.1 cannot be bound, or [::1] on a machine that has an IPv6 loopback (a
    // server on only one of the addresses localhost names is not started); the message says when
    // the port is in use.
    // `on_listener_failed` runs on a listening thread if that thread stops serving by itself.
    [[nodiscard]] static Result<std::unique_ptr<BridgeServer>> start(
        Options options, std::function<void()> on_listener_failed);

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;
    ~BridgeServer();

    [[nodiscard]] std::uint16_t port() const noexcept { return m_options.port; }
    [[nodiscard]] bool serves_ipv6() const noexcept;
    void mark_ready() noexcept { m_ready.store(true); }
    [[nodiscard]] StatusSnapshot snapshot() const;
    // Closes the listening sockets and waits for the threads. Idempotent.
    void stop() noexcept;

private:
    explicit BridgeServer(Options options);
    [[nodiscard]] HttpResponse answer(const HttpRequest& request);

    Options m_options;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::atomic<bool> m_ready{false};
    std::atomic<std::uint64_t> m_page_loads{0};
    std::unique_ptr<HttpListener> m_ipv4;
    std::unique_ptr<HttpListener> m_ipv6;
};

}  // namespace rururav::demo
