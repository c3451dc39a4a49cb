#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/failure_page.hpp"
#include "app/readiness.hpp"
#include "app/server_status.hpp"
#include "app/urlencoding.hpp"
#include "base/unique_fd.hpp"

namespace rururav::app {
namespace {

using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 and a free port, serving one connection at a time on its own thread.
class TestServer {
public:
    enum class Mode {
        Answer,       // the status from status_for(n) for the n-th request (from 1), empty body
        Silent,       // reads the request and never answers
        EndlessBody,  // 200 with a body announced but never finished
    };

    // The callback runs on the server's thread, not on the test's, so whatever it captures must
    // outlive the server and be usable from another thread.
    explicit TestServer(Mode mode, std::function<int(int)> status_for = [](int) { return 200; })
        : m_mode(mode), m_status_for(std::move(status_for)) {
        m_listener = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays zero here, so bind picks a free one. getsockname then overwrites the
        // address with the port really taken, which m_port keeps in host byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!m_listener ||
            bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listener.get(), 16) != 0 ||
            getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        m_port = ntohs(address.sin_port);
        int stop[2];
        if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_stop_read = UniqueFd(stop[0]);
        m_stop_write = UniqueFd(stop[1]);
        // Started last, since serve() uses the listener and the read end of the stop pipe straight
        // away. The throws above happen before there is a thread that would need joining.
        m_thread = std::thread([this] { serve(); });
    }

    // The byte is never read, so the pipe stays readable and each later wait_readable() also
    // reports the stop. The join must come before the members go, because serve() uses them until
    // it returns.
    ~TestServer() {
        (void)!write(m_stop_write.get(), "x", 1);
        m_thread.join();
    }

    [[nodiscard]] std::string url(std::string_view path = "/api/auth/status") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Counts accepted connections, not complete requests. The count rises before the request is
    // read, so once a client has its answer, its connection is already included.
    [[nodiscard]] int connections() const { return m_connections.load(); }
    // Connections the client gave up on may still wait in the backlog: give the server time.
    [[nodiscard]] int connections_once_at_least(int expected) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (m_connections.load() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return m_connections.load();
    }
    // Returns a copy made under the lock, so the caller can keep views into it while the server
    // thread goes on appending.
    [[nodiscard]] std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Waits for fd to become readable; false when the server is being stopped.
    bool wait_readable(int fd) {
        // The stop pipe is watched next to fd, so a thread blocked on an idle client or an empty
        // backlog can still be ended.
        pollfd polled[2] = {{fd, POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
        // A poll interrupted by a signal returns -1 and is simply repeated. The timeout of -1
        // means it otherwise returns only when there is an event.
        while (poll(polled, 2, -1) < 0) {
        }
        // A stop wins even if fd is readable too. A hang-up or error on fd also gives true, and
        // the read or accept that follows then finds out about it.
        return (polled[1].revents & POLLIN) == 0;
    }

    void serve() {
        std::vector<UniqueFd> held;  // connections that are never answered
        while (wait_readable(m_listener.get())) {
            UniqueFd connection(accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            const int n = ++m_connections;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers, which may take several reads. A
            // stop in the middle abandons the request, but a client that closes early only ends
            // the loop, and what it sent is still recorded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (!wait_readable(connection.get())) return;
                const ssize_t got = read(connection.get(), buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            if (m_mode == Mode::Silent) {
                // Keeping the descriptor open is what makes the server silent. If it were closed
                // here, the client would see the connection end at once instead of waiting for its
                // time limit.
                held.push_back(std::move(connection));
                continue;
            }
            std::string response;
            if (m_mode == Mode::EndlessBody) {
                // Announces 100000000 bytes and sends 1000, so a client that reads the body to its
                // end would wait for the rest as long as the connection is held.
                response =
                    "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'x');
                // Moved before the write, so the answer is sent through held.back(), as connection
                // no longer owns the descriptor.
                held.push_back(std::move(connection));
                (void)!write(held.back().get(), response.data(), response.size());
                continue;
            }
            // The connection closes at the end of this round and the header says so. Each probe
            // therefore needs a new connection, which lets the tests use the connection count as
            // the number of probes.
            response = "HTTP/1.1 " + std::to_string(m_status_for(n)) +
                       " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(connection.get(), response.data(), response.size());
        }
    }

    Mode m_mode;
    std::function<int(int)> m_status_for;
    UniqueFd m_listener;
    UniqueFd m_stop_read;
    UniqueFd m_stop_write;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections{0};
    // Guards m_requests, which the server thread fills and the test thread copies.
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// Records every window and status request, and the start of the update task, in one sequence.
class Recorder {
public:
    void add(std::string call) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        m_changed.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Waits (generously) until `count` calls are recorded.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping as well, so calls recorded earlier count. False
        // means that 60 seconds passed with fewer than count calls.
        return m_changed.wait_for(lock, 60s, [&] { return m_calls.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

class FakeShell final : public ShellPort {
public:
    FakeShell(std::shared_ptr<Recorder> recorder, bool window)
        : m_recorder(std::move(recorder)), m_window(window) {}

    // Only "main" can exist. With m_window false there is no window at all, and the sequences
    // expected for that case hold no navigate, wait, show or focus.
    bool has_window(std::string_view label) override { return m_window && label == "main"; }
    // Requests fail, as they may: the readiness thread must go on with its next step regardless.
    Status navigate(std::string_view label, const std::string& url) override {
        m_recorder->add("navigate " + std::string(label) + " " + url);
        return fail("refused");
    }
    Status wait_for_load(std::string_view label, std::chrono::milliseconds limit) override {
        m_recorder->add("wait " + std::string(label) + " " + std::to_string(limit.count()) + " ms");
        return fail("refused");
    }
    Status show(std::string_view label) override {
        m_recorder->add("show " + std::string(label));
        return fail("refused");
    }
    Status hide(std::string_view label) override {
        m_recorder->add("hide " + std::string(label));
        return fail("refused");
    }
    Status focus(std::string_view label) override {
        m_recorder->add("focus " + std::string(label));
        return fail("refused");
    }
    Result<std::filesystem::path> app_data_dir() override { return fail("unused"); }
    Result<std::filesystem::path> resource_dir() override { return fail("unused"); }

private:
    std::shared_ptr<Recorder> m_recorder;
    bool m_window;
};

// A status whose texts are recorded as they are shown, each at once on the thread that changed it.
std::shared_ptr<ServerStatus> recorded_status(const std::shared_ptr<Recorder>& recorder) {
    // The first function is how the status gets a showing run. Here it calls it directly, so a
    // text lands in the recorder before the call that changed the status returns, and its place
    // among the shell calls is fixed.
    return ServerStatus::create([](std::function<void()> fn) { fn(); },
                                [recorder](const std::string& text) {
                                    recorder->add("status " + text);
                                });
}

// Holds each of the characters the page has to escape: an apostrophe, angle brackets, an ampersand
// and double quotes. It must be defined above kFailedCalls, whose initializer uses it, since
// objects in one source file are initialized in order of definition.
const std::string kLogPath = "/home/o'neil/<data> & \"more\"/bridge.log";
const std::string kHost = "help.rururav.test";

// Leaves attempts and request_timeout at their defaults. The table of status codes relies on that
// default being 30 attempts, and the short pause keeps those 30 rounds quick.
ReadinessInputs inputs_for(const std::shared_ptr<Recorder>& recorder, bool window,
                           std::string probe_url) {
    ReadinessInputs inputs;
    inputs.shell = std::make_shared<FakeShell>(recorder, window);
    inputs.log_path = kLogPath;
    inputs.status = recorded_status(recorder);
    inputs.start_update_task = [recorder] { recorder->add("update"); };
    inputs.troubleshooting_host = kHost;
    inputs.probe_url = std::move(probe_url);
    inputs.pause = 10ms;
    return inputs;
}

// The window is shown once its new page has loaded, or after a second at most.
const std::vector<std::string> kReadyCalls = {"navigate main http://localhost:9876",
                                              "wait main 1000 ms", "show main",
                                              "focus main", "status Running", "update"};
// No focus and no update here: after a failure the window is only shown, and the update task is
// not started. The status text comes before the window is touched.
const std::vector<std::string> kFailedCalls = {
    "status Failed to start", "navigate main " + failure_page_url(kLogPath, kHost),
    "wait main 1000 ms", "show main"};

TEST(SupervisionReadiness, StatusCodesDecideBetweenDashboardAndFailurePage) {
    struct Case {
        std::string name;
        std::vector<int> statuses;  // per request; the last one repeats
        bool window;
        int expected_requests;
        std::vector<std::string> expected_calls;
    };
    const std::vector<Case> cases = {
        {"200 at once", {200}, true, 1, kReadyCalls},
        {"204 is ready", {204}, true, 1, kReadyCalls},
        {"299 is ready", {299}, true, 1, kReadyCalls},
        {"ready on the third probe", {503, 404, 200}, true, 3, kReadyCalls},
        {"ready on the last probe", {503, 503, 503, 503, 503, 503, 503, 503, 503, 503,
                                     503, 503, 503, 503, 503, 503, 503, 503, 503, 503,
                                     503, 503, 503, 503, 503, 503, 503, 503, 503, 200},
         true, 30, kReadyCalls},
        {"503 for ever", {503}, true, 30, kFailedCalls},
        {"404 for ever", {404}, true, 30, kFailedCalls},
        {"redirect is not followed", {302}, true, 30, kFailedCalls},
        {"ready without a main window", {200}, false, 1, {"status Running", "update"}},
        {"failed without a main window", {500}, false, 30, {"status Failed to start"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The server is created anew for each case, so its count starts at zero, and it is joined
        // at the end of the round while k, captured by reference, is still valid.
        TestServer server(TestServer::Mode::Answer, [&](int n) {
            // Request numbers start at 1 and stop at the last entry. With {503, 404, 200}, request
            // 1 gives index 0 and 503, while request 5 gives min(5, 3) - 1 = 2 and 200. The list
            // must not be empty, or the index would wrap around.
            return k
                .statuses[std::min<std::size_t>(static_cast<std::size_t>(n), k.statuses.size()) -
                          1];
        });
        auto recorder = std::make_shared<Recorder>();
        run_readiness(inputs_for(recorder, k.window, server.url()));
        EXPECT_EQ(server.connections(), k.expected_requests);
        EXPECT_EQ(recorder->calls(), k.expected_calls);
    }
}

TEST(SupervisionReadiness, ProbeIsAPlainGetWithoutAddedHeaders) {
    TestServer server(TestServer::Mode::Answer);
    auto recorder = std::make_shared<Recorder>();
    run_readiness(inputs_for(recorder, true, server.url()));
    const auto requests = server.requests();
    // Must stop the test on failure, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1U);
    std::vector<std::string> header_names;
    std::string_view rest = requests[0];
    const std::string_view request_line = rest.substr(0, rest.find("\r\n"));
    EXPECT_EQ(request_line, "GET /api/auth/status HTTP/1.1");
    // The 2 is the line's "\r\n". Each round of the loop drops one header the same way, so the
    // blank line before the body shows up as a leading "\r\n" and ends it.
    rest.remove_prefix(request_line.size() + 2);
    while (!rest.starts_with("\r\n") && !rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find("\r\n"));
        header_names.emplace_back(line.substr(0, line.find(':')));
        rest.remove_prefix(line.size() + 2);
    }
    // The comparison is exact and ordered, so an added header such as User-Agent fails the test.
    EXPECT_EQ(header_names, (std::vector<std::string>{"Host", "Accept"}));
}

TEST(SupervisionReadiness, ABodyThatNeverEndsDoesNotDelayReadiness) {
    TestServer server(TestServer::Mode::EndlessBody);
    auto recorder = std::make_shared<Recorder>();
    auto inputs = inputs_for(recorder, true, server.url());
    inputs.request_timeout = 600s;  // reading the body would hang the test until its own limit
    run_readiness(std::move(inputs));
    EXPECT_EQ(recorder->calls(), kReadyCalls);
}

TEST(SupervisionReadiness, EachSilentAttemptEndsAtItsTimeLimit) {
    TestServer server(TestServer::Mode::Silent);
    auto recorder = std::make_shared<Recorder>();
    auto inputs = inputs_for(recorder, true, server.url());
    inputs.attempts = 3;
    inputs.request_timeout = 300ms;
    // Each of the three attempts has to run into its 300 ms limit, so this call takes about a
    // second.
    run_readiness(std::move(inputs));
    // Three separate connections: every request was given up and a new attempt made.
    EXPECT_EQ(server.connections_once_at_least(3), 3);
    EXPECT_EQ(recorder->calls(), kFailedCalls);
}

// localhost:port names [::1] first; there a socket takes connections and never answers. A probe
// pinned to 127.0.0.1 reaches only the server there; pinned to [::1] it never gets an answer.
TEST(SupervisionReadiness, APinnedProbeGoesToThatAddressOnly) {
    TestServer server(TestServer::Mode::Answer);
    // Listens but never accepts. The kernel completes the handshake for connections in the
    // backlog, so a client connects and then waits for an answer that does not come.
    UniqueFd silent(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The same port number as the IPv4 server, so one URL can lead to either socket and only the
    // pinned address decides which.
    address.sin6_port = htons(server.port());
    const int yes = 1;
    (void)setsockopt(silent.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (!silent || bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(silent.get(), 16) != 0) {
        GTEST_SKIP() << "[::1] on the test server's port is not available";
    }
    const std::string port = std::to_string(server.port());
    const std::string url = "http://localhost:" + port + "/api/auth/status";
    // The entry has the form host:port:address. The limit is generous here because an answer is
    // expected, and short in the second probe because that one has to wait it out.
    EXPECT_TRUE(probe_ready(url, 5s, {"localhost:" + port + ":127.0.0.1"}));
    EXPECT_EQ(server.connections_once_at_least(1), 1);
    EXPECT_FALSE(probe_ready(url, 1s, {"localhost:" + port + ":[::1]"}));
    EXPECT_EQ(server.connections(), 1);
}

TEST(SupervisionReadiness, RefusedConnectionsAreNotReady) {
    std::string url;
    {
        TestServer closed(TestServer::Mode::Answer);
        url = closed.url();
    }  // the port is free again: connections are refused
    auto recorder = std::make_shared<Recorder>();
    auto inputs = inputs_for(recorder, true, url);
    inputs.attempts = 3;
    run_readiness(std::move(inputs));
    EXPECT_EQ(recorder->calls(), kFailedCalls);
}

TEST(SupervisionReadiness, ThreadRunsOnItsOwnAndStartsTheUpdateTask) {
    // The first probe gets 503 and the second 200, so the thread has to go through a retry, which
    // gives the two connections expected below.
    TestServer server(TestServer::Mode::Answer, [](int n) { return n < 2 ? 503 : 200; });
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(start_readiness_thread(inputs_for(recorder, true, server.url())));
    // The update task is the last entry of kReadyCalls, so once that many calls are recorded the
    // thread has made all the calls the test compares.
    ASSERT_TRUE(recorder->wait_for(kReadyCalls.size()));
    EXPECT_EQ(recorder->calls(), kReadyCalls);
    EXPECT_EQ(server.connections(), 2);
}

TEST(SupervisionServerStatus, StatusTellsHowTheServerEndedOnceItWasRunning) {
    using launcher::Terminated;
    enum class Announce { Before, After, Never };
    struct Case {
        std::string name;
        Announce announce;
        // Each end is an exit code followed by a signal number, either of which may be absent: {3,
        // nullopt} is exit code 3, {nullopt, 9} is signal 9.
        std::vector<Terminated> ends;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"exit after running", Announce::Before, {{3, std::nullopt}},
         {"status Running", "status Stopped (exit code 3)"}},
        {"exit 0 after running", Announce::Before, {{0, std::nullopt}},
         {"status Running", "status Stopped (exit code 0)"}},
        {"signal after running", Announce::Before, {{std::nullopt, 9}},
         {"status Running", "status Stopped (signal 9)"}},
        {"nothing known", Announce::Before, {{std::nullopt, std::nullopt}},
         {"status Running", "status Stopped"}},
        {"only the first end counts", Announce::Before, {{std::nullopt, 11}, {0, std::nullopt}},
         {"status Running", "status Stopped (signal 11)"}},
        // Ended between its answer and the announcement: never "Running".
        {"ended before the announcement", Announce::After, {{std::nullopt, 9}},
         {"status Stopped (signal 9)"}},
        // Never running: the readiness thread decides, the end alone sets nothing.
        {"ended before running", Announce::Never, {{1, std::nullopt}}, {}},
        {"running until now", Announce::Before, {}, {"status Running"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto recorder = std::make_shared<Recorder>();
        auto life = recorded_status(recorder);
        EXPECT_FALSE(life->has_ended());
        // The announcement comes before the ends or after them, depending on the case. With Never
        // it is left out, and no text may be recorded although has_ended() turns true.
        if (k.announce == Announce::Before) life->announce_running();
        for (const auto& end : k.ends) life->ended(end);
        if (k.announce == Announce::After) life->announce_running();
        EXPECT_EQ(life->has_ended(), !k.ends.empty());
        EXPECT_EQ(recorder->calls(), k.expected);
    }
    EXPECT_EQ(stopped_text({std::nullopt, 15}), "Stopped (signal 15)");
}

TEST(SupervisionServerStatus, EachEventSequenceEndsInItsText) {
    using launcher::Terminated;
    enum class Event { Failed, Running, Exit3, Signal9 };
    struct Case {
        std::string name;
        std::vector<Event> events;
        std::string text;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"before anything", {}, "Starting...", {}},
        {"launch failed", {Event::Failed}, "Failed to start", {"Failed to start"}},
        {"never answered after it ended", {Event::Signal9, Event::Failed}, "Failed to start",
         {"Failed to start"}},
        {"running", {Event::Running}, "Running", {"Running"}},
        {"running, then exit", {Event::Running, Event::Exit3}, "Stopped (exit code 3)",
         {"Running", "Stopped (exit code 3)"}},
        {"ended, then the dashboard", {Event::Signal9, Event::Running}, "Stopped (signal 9)",
         {"Stopped (signal 9)"}},
        {"running twice", {Event::Running, Event::Running}, "Running", {"Running"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The texts are shown only when the queued showings run, as on the main loop.
        std::vector<std::function<void()>> queue;
        std::vector<std::string> shown;
        auto status = ServerStatus::create(
            [&queue](std::function<void()> fn) { queue.push_back(std::move(fn)); },
            [&shown](const std::string& text) { shown.push_back(text); });
        for (const Event event : k.events) {
            switch (event) {
                case Event::Failed: status->failed_to_start(); break;
                case Event::Running: status->announce_running(); break;
                case Event::Exit3: status->ended(Terminated{3, std::nullopt}); break;
                case Event::Signal9: status->ended(Terminated{std::nullopt, 9}); break;
            }
        }
        // text() changes with the event itself, while the showing still waits in the queue. That
        // is why shown must be empty at this point.
        EXPECT_EQ(status->text(), k.text);
        EXPECT_TRUE(shown.empty());
        // Each showing carries the text of its own event, not the one current when it runs. For
        // Running then Exit3 both texts appear, although text() already says "Stopped (exit code
        // 3)" before the first showing runs.
        for (auto& fn : queue) fn();
        EXPECT_EQ(shown, k.shown);
    }
}

// The text is shown on another thread (the main thread) while the thread that told the fact
// waits for it, and showing it asks the status again: it completes, since no lock of the status
// is held while a showing is posted or runs.
TEST(SupervisionServerStatus, NoLockIsHeldWhileTheTextIsShown) {
    using launcher::Terminated;
    // Shared with the showing threads, which outlive the test if a showing ever hangs.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> shown;
        int blocked = 0;
    };
    auto seen = std::make_shared<Seen>();
    // Filled in only after create() returns, because the show function is made before the status
    // exists. It is weak so that the status does not keep itself alive through its own callback.
    auto status_of_show = std::make_shared<std::weak_ptr<ServerStatus>>();
    auto status = ServerStatus::create(
        [seen](std::function<void()> fn) {
            // Shared with the detached thread, so set_value() still has a promise to act on if the
            // wait below has given up and returned.
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            std::thread([fn = std::move(fn), done] {
                fn();
                done->set_value();
            }).detach();
            // If the status held a lock while posting, the showing would block in text() and this
            // wait would run out. The limit turns such a deadlock into a count that the test can
            // check instead of a hang.
            if (finished.wait_for(10s) != std::future_status::ready) {
                std::lock_guard lock(seen->mutex);
                ++seen->blocked;
            }
        },
        [seen, status_of_show](const std::string& text) {
            auto self = status_of_show->lock();
            if (!self) return;
            // The status is asked before seen->mutex is taken, so the two locks are not nested
            // here.
            const std::string now = self->text();
            const bool ended = self->has_ended();
            std::lock_guard lock(seen->mutex);
            seen->shown.push_back(text + " / " + now + (ended ? " / ended" : ""));
        });
    *status_of_show = status;
    status->announce_running();
    status->ended(Terminated{3, std::nullopt});
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->blocked, 0);
    EXPECT_EQ(seen->shown, (std::vector<std::string>{
                               "Running / Running",
                               "Stopped (exit code 3) / Stopped (exit code 3) / ended"}));
}

// Takes the status from the caller, who can then report the server's end while the readiness steps
// are running.
ReadinessInputs inputs_with_life(const std::shared_ptr<Recorder>& recorder, std::string probe_url,
                                 const std::shared_ptr<ServerStatus>& life) {
    auto inputs = inputs_for(recorder, true, std::move(probe_url));
    inputs.status = life;
    return inputs;
}

TEST(SupervisionReadiness, AnAnswerCountsOnlyWhileOurServerIsAlive) {
    // Another program answers 200 on the port; ours has already ended, or ends while the probe
    // waits for the answer. Either way the failure page comes at once, without further probes.
    for (const bool ended_first : {true, false}) {
        SCOPED_TRACE(ended_first ? "ended before the probe" : "ended during the probe");
        auto recorder = std::make_shared<Recorder>();
        auto life = recorded_status(recorder);
        // Declared after life, so the server thread is joined before life, which its callback uses
        // by reference, is destroyed.
        TestServer other(TestServer::Mode::Answer, [&](int) {
            // Runs on the server thread before the answer is sent. The probe therefore does
            // receive a 200, and the readiness steps must look at the status again afterwards to
            // reject it.
            life->ended({1, std::nullopt});
            return 200;
        });
        if (ended_first) life->ended({1, std::nullopt});
        run_readiness(inputs_with_life(recorder, other.url(), life));
        EXPECT_EQ(other.connections(), ended_first ? 0 : 1);
        EXPECT_EQ(recorder->calls(), kFailedCalls);
    }
}

TEST(SupervisionReadiness, TheServersEndCutsThePauseShort) {
    // With a pause of ten minutes, only the end of the server can bring the failure page soon.
    TestServer silent(TestServer::Mode::Silent);
    auto recorder = std::make_shared<Recorder>();
    auto life = recorded_status(recorder);
    auto inputs = inputs_with_life(recorder, silent.url(), life);
    inputs.pause = 600s;
    ASSERT_TRUE(start_readiness_thread(std::move(inputs)));
    // Gives the thread time to enter its pause. If it has not got that far, the end is already
    // known when it starts, and the expected calls are the same.
    std::this_thread::sleep_for(50ms);
    life->ended({std::nullopt, 9});
    ASSERT_TRUE(recorder->wait_for(kFailedCalls.size()));
    EXPECT_EQ(recorder->calls(), kFailedCalls);
    // No connection at all shows that the pause comes before the first probe and that an end
    // during it leads straight to the failure page.
    EXPECT_EQ(silent.connections(), 0);
}

TEST(SupervisionReadiness, ARunningServerThatEndsIsReportedStopped) {
    TestServer server(TestServer::Mode::Answer);
    auto recorder = std::make_shared<Recorder>();
    auto life = recorded_status(recorder);
    run_readiness(inputs_with_life(recorder, server.url(), life));
    EXPECT_EQ(recorder->calls(), kReadyCalls);
    life->ended({3, std::nullopt});
    // The end adds one status text and nothing else: the window is not sent to the failure page
    // once the server was running.
    auto expected = kReadyCalls;
    expected.push_back("status Stopped (exit code 3)");
    EXPECT_EQ(recorder->calls(), expected);
}

// Compares the whole page, so any change to its wording or markup has to be made here too. The
// host goes into the link and the path into the code element.
TEST(SupervisionFailurePage, IsTheFixedPageWithPortAndLogPath) {
    EXPECT_EQ(failure_page("/home/u/.local/share/com.rururav.bridge/bridge.log", "rururav.com"),
              "<html><body style='font-family:system-ui;padding:40px;color:#1e293b;'>"
              "<h2>Rururav Bridge Failed to Start</h2>"
              "<p>The server did not respond within 30 seconds.</p>"
              "<h3>Troubleshooting:</h3>"
              "<ul style='color:#475569;line-height:1.8;'>"
              "<li>Try quitting and reopening the app</li>"
              "<li>Check if port 9876 is in use by another app</li>"
              "<li>Check the log file: "
              "<code>/home/u/.local/share/com.rururav.bridge/bridge.log</code></li>"
              "</ul>"
              "<p><a href='https://rururav.com/docs/troubleshooting' style='color:#16a34a;'>"
              "Troubleshooting Guide</a></p>"
              "</body></html>");
}

// The optional third argument replaces the time-out sentence. It is escaped like the path, and the
// page adds the closing full stop itself.
TEST(SupervisionFailurePage, ARefusalTakesThePlaceOfTheTimeOut) {
    const std::string page = failure_page("/log", "help.example", "[::1]:9876 is held by <x>");
    EXPECT_NE(page.find("<p>The dashboard was not shown: [::1]:9876 is held by &lt;x&gt;.</p>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("did not respond"), std::string::npos);
    EXPECT_NE(page.find("<li>Check if port 9876 is in use by another app</li>"), std::string::npos);
}

TEST(SupervisionFailurePage, LogPathIsEscapedSoItReadsCharacterForCharacter) {
    const std::string page = failure_page(kLogPath, kHost);
    EXPECT_NE(
        page.find("<code>/home/o&#39;neil/&lt;data&gt; &amp; &quot;more&quot;/bridge.log</code>"),
        std::string::npos);
    // Apart from the inserted path the markup is unchanged.
    EXPECT_EQ(page.find(kLogPath), std::string::npos);
    const std::string plain = failure_page("P", kHost);
    // "P" is one byte long and needs no escaping, so the two pages differ by the escaped path less
    // one byte. The path grows from 39 to 63 bytes, which makes the difference 62.
    EXPECT_EQ(page.size() - plain.size(), html_escape(kLogPath).size() - 1);
}

TEST(SupervisionFailurePage, PageUrlIsADataUrlOfThePercentEncodedPage) {
    const std::string url = failure_page_url(kLogPath, kHost);
    ASSERT_TRUE(url.starts_with("data:text/html,"));
    // 15 is the length of "data:text/html,".
    const std::string encoded = url.substr(15);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must lie inside the string, so a cut-off escape at the end fails here
            // instead of being decoded from one digit.
            ASSERT_LE(i + 2, encoded.size() - 1);
            const std::string digits = encoded.substr(i + 1, 2);
            ASSERT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digits;
            // "3C" becomes 60, which is '<'. The two digits are then skipped, and the loop's own
            // step passes the percent sign.
            decoded += static_cast<char>(std::stoi(digits, nullptr, 16));
            i += 2;
        } else {
            // Anything left unencoded must be a letter, a digit or one of the four unreserved
            // marks. The cast is needed because isalnum is undefined for negative char values.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                        c == '_' || c == '~')
                << c;
            decoded += c;
        }
    }
    EXPECT_EQ(decoded, failure_page(kLogPath, kHost));
}

TEST(SupervisionUrlencoding, KeepsUnreservedBytesAndEncodesEveryOther) {
    // Encoding goes byte by byte with uppercase digits, so a two-byte UTF-8 character gives two
    // escapes, and a space becomes %20, not a plus. The entry with a zero byte is built with an
    // explicit length, since a string made from the bare literal would end before it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"-._~", "-._~"},
        {" ", "%20"},
        {"<", "%3C"},
        {"/", "%2F"},
        {"%", "%25"},
        {"+", "%2B"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\xFF\x00", 2), "%FF%00"},
        {"a b/c", "a%20b%2Fc"},
        {"'\"#?&=", "%27%22%23%3F%26%3D"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(urlencoding(text), expected) << text;
}

}  // namespace
}  // namespace rururav::app
