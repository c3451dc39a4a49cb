/*
 * Binds one or two loopback listeners that share one request handler, which serves the dashboard
 * page, its status JSON and a page-load counter. start() settles the port on IPv4, tries the same
 * number on IPv6, and lets the first thread run only once both outcomes are acceptable. From then
 * on the listening threads call answer(), which reads m_options without a lock, so nothing may
 * change the options after that point. Readiness and the load count do change while serving, and
 * are atomics for that reason.
 */
#include "bridge_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace rururav::demo {

namespace {

constexpr const char* kJson = "application/json";

Error bind_error(int family, std::uint16_t port, int error) {
    const std::string where = "localhost port " + std::to_string(port);
    if (family == AF_INET6 && error == EADDRINUSE) {
        return Error("[::1]:" + std::to_string(port) + " is already in use by another program, " +
                         "so " + where + " cannot be held on every address localhost names",
                     error);
    }
    // Only IPv4 gets here with EADDRINUSE, as the IPv6 case has returned above.
    if (error == EADDRINUSE) {
        return Error(where + " is already in use (is another bridge server running?)", error);
    }
    const std::string what = family == AF_INET6 ? "[::1]:" + std::to_string(port) : where;
    if (error == 0) return Error("cannot listen on " + what);
    return Error::from_errno("cannot listen on " + what, error);
}

// The machine has no IPv6 loopback: then localhost names 127.0.0.1 alone.
bool no_ipv6_loopback(int error) {
    // EADDRNOTAVAIL means ::1 is not assigned to an interface, EAFNOSUPPORT that the system has no
    // IPv6 sockets at all.
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

HttpResponse json_response(std::string body, int status = 200) {
    HttpResponse response;
    response.status = status;
    response.content_type = kJson;
    response.body = std::move(body);
    return response;
}

}  // namespace

BridgeServer::BridgeServer(Options options) : m_options(std::move(options)) {}

BridgeServer::~BridgeServer() {
    // The handler holds a raw pointer to this object, so the threads must end before any member is
    // destroyed.
    stop();
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(
    Options options, std::function<void()> on_listener_failed) {
    std::unique_ptr<BridgeServer> self(new BridgeServer(std::move(options)));
    // The raw pointer stays good when the unique_ptr is returned, because moving it does not move
    // the object.
    const auto handler = [raw = self.get()](const HttpRequest& request) {
        return raw->answer(request);
    };
    auto v4 = HttpListener::bind(AF_INET, self->m_options.port, handler);
    if (!v4) return fail(bind_error(AF_INET, self->m_options.port, v4.error().code));
    // Port 0 becomes the number the system picked, say 40123, so that IPv6 and the status report
    // use the same one. This has to precede the first listener's start, since requests read it.
    self->m_options.port = (*v4)->port();
    // localhost names [::1] as well, and clients try it first: a server holding only 127.0.0.1
    // would leave [::1] to any other program, whose page those clients would then load.
    auto v6 = HttpListener::bind(AF_INET6, self->m_options.port, handler);
    if (!v6 && !no_ipv6_loopback(v6.error().code)) {
        return fail(bind_error(AF_INET6, self->m_options.port, v6.error().code));
    }
    self->m_ipv4 = std::move(*v4);
    // The callback is copied here because the IPv6 listener may still need it; it can therefore be
    // called from either thread.
    self->m_ipv4->start(on_listener_failed);
    if (v6) {
        self->m_ipv6 = std::move(*v6);
        self->m_ipv6->start(std::move(on_listener_failed));
    }
    return self;
}

bool BridgeServer::serves_ipv6() const noexcept {
    return m_ipv6 != nullptr;
}

StatusSnapshot BridgeServer::snapshot() const {
    StatusSnapshot status;
    status.mode = m_options.mode;
    status.port = m_options.port;
    // Whole seconds, rounded down: 59.9 s gives 59. The steady clock keeps changes to the system
    // time out of the result.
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

HttpResponse BridgeServer::answer(const HttpRequest& request) {
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    const std::string& path = request.path;

    if (get && path == "/api/auth/status") {
        // Only this route depends on readiness; the others answer as soon as the listeners run.
        if (!m_ready.load()) {
            auto response = json_response(R"({"ready":false})", 503);
            response.headers.emplace_back("Retry-After", "1");
            return response;
        }
        return json_response(R"({"ready":true,"authenticated":false})");
    }
    if (get && path == "/") {
        HttpResponse response;
        response.content_type = "text/html; charset=utf-8";
        response.body = dashboard_page(snapshot());
        return response;
    }
    if (get && path == "/api/status") return json_response(status_json(snapshot()));
    // The page reports each time it has finished loading; benchmarks read the count back.
    if ((get || post) && path == "/api/beacon/loaded") {
        // fetch_add returns the old value, so the first report gets 0 + 1 = 1, and two
        // simultaneous reports get different numbers.
        const auto count = m_page_loads.fetch_add(1) + 1;
        return json_response(nlohmann::json{{"loaded", count}}.dump());
    }
    if (get && path == "/api/beacon") {
        return json_response(nlohmann::json{{"loaded", m_page_loads.load()}}.dump());
    }
    // A known path with the wrong method ends here too: POST /api/status gets 404, not 405.
    return json_response(R"({"error":"not found"})", 404);
}

void BridgeServer::stop() noexcept {
    // Either pointer can be null: both when start() failed early, the second when there is no IPv6
    // loopback. The listeners are kept, so serves_ipv6() gives the same answer after a stop.
    for (auto* listener : {m_ipv4.get(), m_ipv6.get()}) {
        if (listener) listener->stop();
    }
}

}  // namespace rururav::demo
