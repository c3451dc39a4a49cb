// The demo bridge server: a stand-in for the real bridge server that the desktop application
// launches, probes and shows. It speaks the same contract (environment in, HTTP on localhost,
// diagnostics as lines on stdout and stderr) and serves a dashboard page, but drives no printers.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "bridge_server.hpp"
#include "config_file.hpp"
#include "settings.hpp"

namespace {

using namespace rururav;
using namespace rururav::demo;

// Each line goes out whole and at once: the reader is a pipe that records lines as they come.
void say(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}
void out(std::string_view line) {
    say(stdout, line);
}
void err(std::string_view line) {
    say(stderr, line);
}

// Checks the config file and returns its state as the dashboard shows it.
std::string prepare_config(const Settings& settings) {
    if (!settings.config_path) {
        err("notice: CONFIG_PATH is not set; running without a config file");
        return "none";
    }
    const std::string shown = to_valid_utf8(*settings.config_path);
    const auto state = ensure_config(*settings.config_path, settings.mode, settings.port);
    if (!state) {
        err("notice: " + state.error().message + "; running without a config file");
        return "unavailable";
    }
    switch (*state) {
        case ConfigState::Created:
            out("config: created " + shown);
            break;
        case ConfigState::Existing:
            out("config: using " + shown);
            break;
        case ConfigState::Invalid:
            err("notice: " + shown + " is not valid JSON; leaving it as it is");
            break;
    }
    return to_string(*state);
}

timespec to_timespec(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((span - seconds).count())};
}

}  // namespace

int main() {
    // Writes to a client that went away, or to a reader of our output that is gone, fail with
    // EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    // The stop signals are taken synchronously by the main thread; every thread started later
    // inherits the mask, so none of them is interrupted by these.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGUSR1);  // a listening thread stopped by itself
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    const auto started = std::chrono::steady_clock::now();

    auto settings = settings_from_env();
    if (!settings) {
        err("error: " + settings.error().message);
        return 1;
    }
    out("Rururav bridge server starting in " + to_valid_utf8(settings->mode) + " mode");
    if (settings->started_by_desktop) out("started by the Rururav Bridge desktop app");
    err("notice: this is the demo bridge server; printers are not driven");

    const std::string config_state = prepare_config(*settings);

    std::atomic<bool> listener_failed{false};
    auto server = BridgeServer::start(
        BridgeServer::Options{
            .mode = to_valid_utf8(settings->mode),
            .port = settings->port,
            .config_path = settings->config_path ? to_valid_utf8(*settings->config_path) : "",
            .config_state = config_state,
            .started_by_desktop = settings->started_by_desktop,
        },
        [&listener_failed] {
            listener_failed.store(true);
            ::kill(::getpid(), SIGUSR1);
        });
    if (!server) {
        err("error: " + server.error().message);
        return 1;
    }
    auto& bridge = **server;
    const std::string port = std::to_string(bridge.port());
    out("listening on http://localhost:" + port);
    if (!bridge.serves_ipv6()) err("notice: this machine has no IPv6 loopback; 127.0.0.1 only");

    bool ready = false;
    for (;;) {
        siginfo_t info{};
        int signal_number = -1;
        if (!ready) {
            const auto left = started + settings->ready_delay - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                bridge.mark_ready();
                ready = true;
                out("ready");
                continue;
            }
            const timespec timeout = to_timespec(left);
            signal_number = ::sigtimedwait(&waited, &info, &timeout);
        } else {
            signal_number = ::sigwaitinfo(&waited, &info);
        }
        if (signal_number < 0) continue;  // timeout or EINTR: look at the clock again
        if (signal_number == SIGUSR1) {
            if (!listener_failed.load()) continue;
            err("error: stopped listening on localhost port " + port);
            bridge.stop();
            return 1;
        }
        out(signal_number == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT");
        bridge.stop();
        out("stopped");
        return 0;
    }
}
