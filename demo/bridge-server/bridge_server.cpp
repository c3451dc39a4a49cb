#include "bridge_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"

namespace rururav::demo {

struct BridgeServer::Listener {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> done{false};
};

namespace {

constexpr const char* kJson = "application/json";

// The library's default also sets SO_REUSEPORT, which would let a second server share the port
// silently instead of failing to start. The sockets must not leak into other programs either.
void socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

// Why binding the loopback address of `family` at port failed (errno 0 when a fresh socket binds
// it now); the library only reports that it did.
int bind_errno(int family, std::uint16_t port) {
    UniqueFd probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return errno;
    int yes = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (family == AF_INET6) {
        ::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    return bound == 0 ? 0 : errno;
}

Error bind_error(int family, std::uint16_t port) {
    const int error = bind_errno(family, port);
    const std::string where = "localhost port " + std::to_string(port);
    if (family == AF_INET6 && error == EADDRINUSE) {
        return Error("[::1]:" + std::to_string(port) + " is already in use by another program, " +
                         "so " + where + " cannot be held on every address localhost names",
                     error);
    }
    if (error == EADDRINUSE) {
        return Error(where + " is already in use (is another bridge server running?)", error);
    }
    const std::string what = family == AF_INET6 ? "[::1]:" + std::to_string(port) : where;
    if (error == 0) return Error("cannot listen on " + what);
    return Error::from_errno("cannot listen on " + what, error);
}

// The machine has no IPv6 loopback: then localhost names 127.0.0.1 alone.
bool no_ipv6_loopback(std::uint16_t port) {
    const int error = bind_errno(AF_INET6, port);
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

}  // namespace

BridgeServer::BridgeServer(Options options) : m_options(std::move(options)) {}

BridgeServer::~BridgeServer() {
    stop();
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(
    Options options, std::function<void()> on_listener_failed) {
    std::unique_ptr<BridgeServer> self(new BridgeServer(std::move(options)));
    if (auto v4 = self->listen_on("127.0.0.1", AF_INET, self->m_options.port, on_listener_failed);
        !v4) {
        return fail(v4.error());
    }
    // localhost names [::1] as well, and clients try it first: a server holding only 127.0.0.1
    // would leave [::1] to any other program, whose page those clients would then load.
    if (auto v6 = self->listen_on("::1", AF_INET6, self->m_options.port,
                                  std::move(on_listener_failed));
        !v6 && !no_ipv6_loopback(self->m_options.port)) {
        return fail(v6.error());
    }
    return self;
}

Status BridgeServer::listen_on(const char* host, int family, std::uint16_t port,
                               std::function<void()> on_failed) {
    auto listener = std::make_unique<Listener>();
    auto& server = listener->server;
    server.set_address_family(family);
    server.set_socket_options(socket_options);
    server.set_keep_alive_timeout(2);
    add_routes(server);

    if (port == 0) {
        const int bound = server.bind_to_any_port(host);
        if (bound <= 0) return fail(bind_error(family, 0));
        m_options.port = static_cast<std::uint16_t>(bound);
    } else if (!server.bind_to_port(host, port)) {
        return fail(bind_error(family, port));
    }

    Listener* raw = listener.get();
    raw->thread = std::thread([this, raw, on_failed = std::move(on_failed)] {
        raw->server.listen_after_bind();
        raw->done.store(true);
        if (!m_stopping.load() && on_failed) on_failed();
    });
    (family == AF_INET ? m_ipv4 : m_ipv6) = std::move(listener);
    return {};
}

bool BridgeServer::serves_ipv6() const noexcept {
    return m_ipv6 != nullptr;
}

StatusSnapshot BridgeServer::snapshot() const {
    StatusSnapshot status;
    status.mode = m_options.mode;
    status.port = m_options.port;
    status.uptime_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - m_started)
                                       .count());
    status.config_path = m_options.config_path;
    status.config_state = m_options.config_state;
    status.started_by_desktop = m_options.started_by_desktop;
    status.ready = m_ready.load();
    status.page_loads = m_page_loads.load();
    return status;
}

void BridgeServer::add_routes(httplib::Server& server) {
    server.set_default_headers({{"Cache-Control", "no-store"}});

    server.Get("/api/auth/status", [this](const httplib::Request&, httplib::Response& res) {
        if (!m_ready.load()) {
            res.status = 503;
            res.set_header("Retry-After", "1");
            res.set_content(R"({"ready":false})", kJson);
            return;
        }
        res.set_content(R"({"ready":true,"authenticated":false})", kJson);
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(dashboard_page(snapshot()), "text/html; charset=utf-8");
    });

    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(status_json(snapshot()), kJson);
    });

    // The page reports each time it has finished loading; benchmarks read the count back.
    const auto loaded = [this](const httplib::Request&, httplib::Response& res) {
        const auto count = m_page_loads.fetch_add(1) + 1;
        res.set_content(nlohmann::json{{"loaded", count}}.dump(), kJson);
    };
    server.Get("/api/beacon/loaded", loaded);
    server.Post("/api/beacon/loaded", loaded);
    server.Get("/api/beacon", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json{{"loaded", m_page_loads.load()}}.dump(), kJson);
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        res.set_content(
            res.status == 404 ? R"({"error":"not found"})" : R"({"error":"bad request"})", kJson);
    });
}

void BridgeServer::stop() noexcept {
    m_stopping.store(true);
    for (auto* listener : {m_ipv4.get(), m_ipv6.get()}) {
        if (!listener || !listener->thread.joinable()) continue;
        // stop() only acts on a running server: wait until the thread has started listening (or
        // given up), or the thread would start serving after the stop and never end.
        while (!listener->done.load() && !listener->server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        listener->server.stop();
        listener->thread.join();
    }
}

}  // namespace rururav::demo
