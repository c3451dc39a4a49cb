/*
 * Serves HTTP on a loopback address from one thread that owns the client connections and waits in
 * poll(). bind() prepares the listening socket and a wake descriptor, start() runs serve() on a
 * thread, and stop() wakes and joins it. Bytes read are added to a connection's received buffer;
 * answer_requests() cuts whole requests from it, calls the handler and appends the responses to
 * sent, which the loop writes out as the socket takes it. The handler runs on the serving thread,
 * so a slow one holds up the other connections too.
 */
#include "http_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <list>
#include <optional>

namespace rururav::demo {

namespace {

using Clock = std::chrono::steady_clock;

// Measured without the empty line that closes the head.
constexpr std::size_t kMaxHead = 16 * 1024;
// Compared with the declared Content-Length, so a larger body is refused before it has arrived.
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::size_t kMaxConnections = 128;
// Responses waiting to be sent beyond which no further request of that connection is read.
constexpr std::size_t kMaxPending = 1024 * 1024;
// Counted from the last byte received or sent, so a slow transfer that still moves is kept.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// Wakes the loop without any traffic, so that idle connections are noticed. With the timeout of 5
// seconds, a silent one goes within about 6.
constexpr int kPollMs = 1000;

// A handler may return a status that is not listed; it goes out with "Unknown", and clients go by
// the number.
std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), which folds ASCII letters without using the
// locale. The sizes are compared first because std::equal reads as many characters from b as a
// has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// text without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The result points into the caller's characters and is valid only as long as they are. Blanks
    // alone give an empty view.
    return text;
}

// Whether the comma-separated header value holds token (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    // For "keep-alive, Close" the first round compares "keep-alive" and the second "Close".
    // Without a comma, substr() takes the whole rest and the loop ends after it.
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Content-Length gives the size of the body even when head_only leaves it out, as a HEAD answer
// describes what GET would send. On a connection that stays open, this length is how the client
// finds the end of the response. Names and values from the handler are written as they are, so
// they must not hold line breaks.
void append_response(std::string& sent, const HttpResponse& response, bool head_only,
                     bool keep_alive) {
    sent += "HTTP/1.1 " + std::to_string(response.status) + " ";
    sent += reason(response.status);
    sent += "\r\nCache-Control: no-store\r\n";
    if (!response.content_type.empty()) sent += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) sent += name + ": " + value + "\r\n";
    sent += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    sent += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) sent += response.body;
}

// Statuses other than 404 share one body, so a client tells 400, 413, 431 and 501 apart by the
// status line.
HttpResponse error_response(int status) {
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = status == 404 ? R"({"error":"not found"})" : R"({"error":"bad request"})";
    return response;
}

// The defaults are those of an HTTP/1.1 request without further headers: the connection stays
// open, and the request ends with its head.
struct Head {
    HttpRequest request;
    bool keep_alive = true;
    std::size_t body_length = 0;
};

// Reads a request head (without its closing empty line); an error status when it is malformed.
std::optional<Head> parse_head(std::string_view text, int& error_status) {
    // Stands for each malformed case below; the refusals with another status set it just before
    // they return.
    error_status = 400;
    const auto line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    // "GET /a?x=1 HTTP/1.1" has its first space at 3 and its last at 10, so the target is the 6
    // characters from 4. With a single space both positions are equal and the line is refused.
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space || first_space == 0) {
        return std::nullopt;
    }
    Head head;
    head.request.method = std::string(line.substr(0, first_space));
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    // The line was split at its outer spaces, so a surplus one ends up inside the target and is
    // caught here. Targets such as "*" or a full URL are refused too, as they do not start with a
    // slash.
    if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    if (version == "HTTP/1.0") {
        head.keep_alive = false;
    } else if (version != "HTTP/1.1") {
        return std::nullopt;
    }
    // Without a query, find() gives npos and the whole target is kept. Percent escapes are not
    // decoded: "/a%20b" reaches the handler as it is.
    head.request.path = std::string(target.substr(0, target.find('?')));

    std::string_view rest = line_end == std::string_view::npos ? "" : text.substr(line_end + 2);
    bool has_length = false;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = trim_blanks(field.substr(colon + 1));
        if (equals_ignoring_case(name, "Content-Length")) {
            std::size_t length = 0;
            const auto [end_ptr, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            // The number must fill the whole value: "12x", "-1", an empty value and one too large
            // for size_t are refused. A repeated Content-Length passes only with the same number,
            // since two different ones would leave the start of the next request unclear.
            if (error != std::errc() || end_ptr != value.data() + value.size() || value.empty() ||
                (has_length && length != head.body_length)) {
                return std::nullopt;
            }
            if (length > kMaxBody) {
                error_status = 413;
                return std::nullopt;
            }
            has_length = true;
            head.body_length = length;
        } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
            // Request bodies here are short and sent with a length; chunked ones are refused.
            error_status = 501;
            return std::nullopt;
        } else if (equals_ignoring_case(name, "Connection")) {
            if (has_token(value, "close")) head.keep_alive = false;
            if (has_token(value, "keep-alive")) head.keep_alive = true;
        }
    }
    return head;
}

// The first sent_offset bytes of sent have gone out already; the offset returns to 0 only when the
// buffer is emptied. last_activity starts when the connection is accepted, so a client that never
// sends anything times out as well.
struct Connection {
    UniqueFd fd;
    std::string received;
    std::string sent;
    std::size_t sent_offset = 0;
    bool closing = false;  // close once sent is out
    Clock::time_point last_activity = Clock::now();
};

}  // namespace

namespace detail {

// Answers requests that arrived together one after another, so responses keep the order of the
// requests. The limit is tested between responses, so a single one may take sent beyond it. What
// is then left in received waits until serve() has sent everything and calls again.
bool answer_requests(std::string& received, std::string& sent,
                     const HttpListener::Handler& handler) {
    while (sent.size() < kMaxPending) {
        const auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            // A head still without its end may wait for more bytes up to the limit; beyond it, no
            // further byte could make it acceptable.
            if (received.size() > kMaxHead) {
                append_response(sent, error_response(431), false, false);
                return false;
            }
            return true;
        }
        // A head that is too long can also arrive complete, so the same limit is tested again.
        if (head_end > kMaxHead) {
            append_response(sent, error_response(431), false, false);
            return false;
        }
        int error_status = 400;
        const auto head = parse_head(std::string_view(received).substr(0, head_end), error_status);
        if (!head) {
            append_response(sent, error_response(error_status), false, false);
            return false;
        }
        // The 4 is the length of the closing "\r\n\r\n": a head of 100 bytes with a body of 20
        // makes 124. Until all of it is there nothing is removed, and the head is parsed again
        // after the next read.
        const std::size_t whole = head_end + 4 + head->body_length;
        if (received.size() < whole) return true;
        // The parsed head holds copies of its strings, so it outlives the erased text. The body
        // goes with it unread.
        received.erase(0, whole);
        const bool head_only = head->request.method == "HEAD";
        HttpRequest request = head->request;
        // The handler sees a plain GET and needs no case for HEAD; head_only then holds the body
        // back.
        if (head_only) request.method = "GET";
        append_response(sent, handler(request), head_only, head->keep_alive);
        if (!head->keep_alive) return false;
    }
    return true;
}

}  // namespace detail

HttpListener::HttpListener(UniqueFd socket, UniqueFd wake, std::uint16_t port, Handler handler)
    : m_socket(std::move(socket)),
      m_wake(std::move(wake)),
      m_port(port),
      m_handler(std::move(handler)) {}

// The thread uses the members, so it has to end before they are destroyed. Destroying a
// std::thread that is still joinable would end the program.
HttpListener::~HttpListener() {
    stop();
}

Result<std::unique_ptr<HttpListener>> HttpListener::bind(int family, std::uint16_t port,
                                                         Handler handler) {
    // The accept loop in serve() relies on the socket being non-blocking: it ends on EAGAIN, where
    // a blocking socket would halt the whole thread.
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return fail(Error::from_errno("socket", errno));
    // SO_REUSEADDR lets a restarted server take the port while old connections linger; not
    // SO_REUSEPORT, which would let a second server share the port silently.
    int yes = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (family == AF_INET6) {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) return fail(Error::from_errno("bind", errno));
    if (::listen(socket.get(), SOMAXCONN) != 0) return fail(Error::from_errno("listen", errno));
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // With port 0 the kernel picks the port, so the real number has to be asked for after bind().
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return fail(Error::from_errno("getsockname", errno));
    }
    const std::uint16_t actual =
        ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                 : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(Error::from_errno("eventfd", errno));
    return std::unique_ptr<HttpListener>(
        new HttpListener(std::move(socket), std::move(wake), actual, std::move(handler)));
}

void HttpListener::start(std::function<void()> on_failed) {
    // The thread keeps a pointer to this object, which therefore must stay at its address while it
    // runs. Call start() once: assigning over a running thread would end the program.
    m_thread = std::thread([this, on_failed = std::move(on_failed)] {
        if (!serve() && !m_stopping.load() && on_failed) on_failed();
    });
}

void HttpListener::stop() noexcept {
    // Set before the wake-up, so that a failure during the stop is not reported through on_failed.
    // stop() must not be called from the handler or on_failed, as both run on the thread it joins.
    m_stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    // The socket is closed only after the join, because until then the thread may still poll it,
    // and a freed descriptor number could be given to something else. The connections are local to
    // serve() and go when it returns.
    if (m_thread.joinable()) m_thread.join();
    m_socket.reset();
}

bool HttpListener::serve() {
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        // Rebuilt each round in a fixed order: the wake descriptor at 0, the listening socket at 1
        // and the connections from 2 on, in list order.
        fds.clear();
        fds.push_back({m_wake.get(), POLLIN, 0});
        fds.push_back({m_socket.get(), POLLIN, 0});
        for (auto& connection : connections) {
            const bool pending = connection.sent_offset < connection.sent.size();
            short events = 0;
            // Asked for only with data to send; an idle socket is nearly always writable and would
            // make poll() return at once, over and over.
            if (pending) events |= POLLOUT;
            // Leaving POLLIN out keeps unread input from waking the loop while responses pile up
            // or the connection is closing.
            if (!connection.closing && connection.sent.size() < kMaxPending) events |= POLLIN;
            fds.push_back({connection.fd.get(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), kPollMs) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents != 0 || m_stopping.load()) return true;
        if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return false;

        const auto now = Clock::now();
        // index and the iterator move in step, dropped entries included. New connections are
        // accepted after this loop because they have no entry in fds yet.
        std::size_t index = 2;
        for (auto it = connections.begin(); it != connections.end(); ++index) {
            auto& connection = *it;
            const short revents = fds[index].revents;
            bool drop = (revents & (POLLERR | POLLNVAL)) != 0;
            if (!drop && (revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[16 * 1024];
                const ssize_t count = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
                if (count > 0) {
                    connection.last_activity = now;
                    connection.received.append(buffer, static_cast<std::size_t>(count));
                    if (!detail::answer_requests(connection.received, connection.sent,
                                                 m_handler)) {
                        connection.closing = true;
                        connection.received.clear();
                    }
                } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                    drop = true;
                }
            }
            // Tried without waiting for POLLOUT, so a response made just above can leave in the
            // same round. What the socket does not take stays for the next one. MSG_NOSIGNAL turns
            // a write to a closed connection into an error instead of SIGPIPE.
            if (!drop && connection.sent_offset < connection.sent.size()) {
                const ssize_t count =
                    ::send(connection.fd.get(), connection.sent.data() + connection.sent_offset,
                           connection.sent.size() - connection.sent_offset, MSG_NOSIGNAL);
                if (count > 0) {
                    connection.last_activity = now;
                    connection.sent_offset += static_cast<std::size_t>(count);
                    if (connection.sent_offset == connection.sent.size()) {
                        connection.sent.clear();
                        connection.sent_offset = 0;
                        // Requests held back while the responses were piling up.
                        if (!connection.closing &&
                            !detail::answer_requests(connection.received, connection.sent,
                                                     m_handler)) {
                            connection.closing = true;
                        }
                    }
                } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
                    drop = true;
                }
            }
            // A last response, such as an error, goes out in full before the connection is
            // dropped.
            if (connection.closing && connection.sent.empty()) drop = true;
            if (now - connection.last_activity > kIdleTimeout) drop = true;
            it = drop ? connections.erase(it) : std::next(it);
        }

        if ((fds[1].revents & POLLIN) != 0) {
            // Takes all waiting clients at once, until accept4() reports EAGAIN.
            for (;;) {
                UniqueFd accepted(
                    ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!accepted) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // EAGAIN: none left; out of descriptors or memory: the next round retries.
                    if (errno == EAGAIN || errno == EMFILE || errno == ENFILE ||
                        errno == ENOBUFS || errno == ENOMEM) {
                        break;
                    }
                    return false;
                }
                // Beyond the limit, the oldest connection makes room for the new one.
                if (connections.size() >= kMaxConnections) connections.pop_front();
                // Added at the back, which keeps the list ordered by age, as pop_front() needs to
                // hit the oldest.
                connections.emplace_back().fd = std::move(accepted);
            }
        }
    }
}

}  // namespace rururav::demo
