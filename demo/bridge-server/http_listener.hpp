#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace rururav::demo {

struct HttpRequest {
    std::string method;  // as sent ("GET", "POST", ...)
    std::string path;    // the request target without its query
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the standard ones
};

// A small HTTP/1.1 server on one loopback address: one thread serves every connection of its
// listening socket with poll(), keeps connections alive between requests (closing those idle for
// a few seconds), and answers each whole request with what the handler returns. Enough for the
// demo server's few short routes; bodies of requests are read and dropped. Every answer carries
// Cache-Control: no-store, Content-Type and Content-Length.
class HttpListener {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Binds the loopback address of family (AF_INET or AF_INET6, the latter IPv6-only) at port
    // (0: any free port) and listens; serving starts with start(). The error's code is the errno
    // of the failed step.
    [[nodiscard]] static Result<std::unique_ptr<HttpListener>> bind(int family, std::uint16_t port,
                                                                    Handler handler);

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;
    ~HttpListener();

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    // Serves on a thread of its own; on_failed runs on that thread if it stops by itself (the
    // listening socket failed), never after stop().
    void start(std::function<void()> on_failed);
    // Closes the listening socket and every connection and waits for the thread. Idempotent.
    void stop() noexcept;

private:
    HttpListener(UniqueFd socket, UniqueFd wake, std::uint16_t port, Handler handler);
    // false when the listening socket failed.
    bool serve();

    UniqueFd m_socket;
    UniqueFd m_wake;  // an eventfd: stop() writes to it
    std::uint16_t m_port;
    Handler m_handler;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
};

namespace detail {

// The answer to the requests at the start of received, consumed from it: each whole request is
// removed from received and its response appended to sent. Yields false when the connection is to
// be closed after what was appended (a malformed or oversized request, "Connection: close", or
// HTTP/1.0 without keep-alive). A request not yet whole stays in received.
[[nodiscard]] bool answer_requests(std::string& received, std::string& sent,
                                   const HttpListener::Handler& handler);

}  // namespace detail

}  // namespace rururav::demo
