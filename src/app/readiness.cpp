#include "app/readiness.hpp"

#include <system_error>

#include "app/failure_page.hpp"
#include "app/main_window.hpp"
#include "base/stderr_line.hpp"
#include "base/task_runtime.hpp"
#include "lib/curl/http.hpp"

namespace rururav::app {

namespace {

// How long the window stays hidden, at most, for the page it was just sent to. Shown while that
// navigation is still being decided, the web view's first draw after the map waits (up to half a
// second, in the engine) for a frame that the web process cannot produce before the main thread
// has answered the navigation's policy requests, which it cannot do while it waits: the dashboard
// then arrives half a second late. Shown once the page has loaded, the window comes up with it.
constexpr std::chrono::milliseconds kLoadWait{1000};

}  // namespace

bool probe_ready(const std::string& url, std::chrono::milliseconds timeout,
                 std::vector<std::string> pinned) {
    http::ClientOptions options;
    options.timeout_ms = static_cast<long>(timeout.count());
    options.pinned_addresses = std::move(pinned);
    auto client = http::Client::create(std::move(options));
    if (!client) return false;
    long status = 0;
    // Stop at the head: the answer's status is all that counts, and a body that never ends must
    // not keep the probe waiting. Stopping there makes the transfer report an abort, hence the
    // status is taken from the head rather than from the result.
    (void)client->get_streaming(
        url, {},
        [&status](const http::ResponseHead& head) {
            status = head.status;
            return false;
        },
        {});
    return status >= 200 && status <= 299;
}

void run_readiness(ReadinessInputs inputs) {
    ShellPort& shell = *inputs.shell;
    ServerStatus& server = *inputs.status;

    PortGuard* guard = inputs.guard.get();
    // Why the dashboard is not shown although the port is held: by whom; empty otherwise.
    std::string refusal;
    bool ready = false;
    for (int attempt = 0; attempt < inputs.attempts && !ready; ++attempt) {
        // Waits out the pause before a probe, or less when the server ends meanwhile.
        if (server.wait_for_end(inputs.pause)) break;
        std::vector<std::string> pinned;
        if (guard) {
            const auto view = guard->look();
            if (!view.foreign.empty()) {
                refusal = view.foreign;
                break;
            }
            // Not listening yet on an address `localhost` names: nothing to ask.
            if (!view.ours) continue;
            pinned.push_back("localhost:" + std::to_string(guard->port()) + ":" +
                             view.ours->text());
        }
        ready = probe_ready(inputs.probe_url, inputs.request_timeout, std::move(pinned));
        // An answer from the port after our server has ended came from another program.
        if (ready && server.has_ended()) {
            ready = false;
            break;
        }
        if (ready && guard) {
            // The addresses nobody holds are taken by this process before the window goes there,
            // so the web view is refused on them and falls back to our server's.
            const auto sealed = guard->seal();
            if (!sealed.view.foreign.empty()) {
                ready = false;
                refusal = sealed.view.foreign;
                break;
            }
            // An address that could not be reserved yet (a socket closing on it): ask again, and
            // say so if it stays that way.
            ready = sealed.sealed;
            if (!ready) refusal = sealed.blocked;
        }
    }

    if (ready) {
        if (shell.has_window(kMainWindow)) {
            (void)shell.navigate(kMainWindow, inputs.dashboard_url);
            (void)shell.wait_for_load(kMainWindow, kLoadWait);
            (void)shell.show(kMainWindow);
            (void)shell.focus(kMainWindow);
        }
        server.announce_running();
        if (inputs.start_update_task) inputs.start_update_task();
        return;
    }

    server.failed_to_start();
    if (!refusal.empty()) stderr_line(stderr_tag::kShell, "Not showing the dashboard: " + refusal);
    if (!shell.has_window(kMainWindow)) return;
    (void)shell.navigate(kMainWindow,
                         failure_page_url(inputs.log_path, inputs.troubleshooting_host, refusal));
    (void)shell.wait_for_load(kMainWindow, kLoadWait);
    (void)shell.show(kMainWindow);
}

Status start_readiness_thread(ReadinessInputs inputs) {
    try {
        // A task of the run time, which nobody joins: it owns its inputs (shared_ptrs and copies)
        // and touches no state that can be freed under it; it ends by itself after either branch.
        // It takes no name of its own: the probe runs under its worker's name.
        TaskRuntime::shared().spawn([inputs = std::move(inputs)]() mutable {
            run_readiness(std::move(inputs));
        });
    } catch (const std::system_error& e) {
        return fail(std::string("failed to start the readiness thread: ") + e.what());
    }
    return {};
}

}  // namespace rururav::app
