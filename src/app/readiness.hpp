#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/port_owner.hpp"
#include "app/server_status.hpp"
#include "app/shell_port.hpp"
#include "base/error.hpp"

namespace rururav::app {

// Where bridge-server answers, from kBridgePort: "http://localhost:9876".
inline const std::string kBridgeOrigin = "http://localhost:" + std::to_string(kBridgePort);

// What the readiness thread holds. The defaults are the product's; tests shorten them.
struct ReadinessInputs {
    std::shared_ptr<ShellPort> shell;
    std::string log_path;
    // The status of the server that was launched (required): an answer counts only while the
    // server is alive, and its end cuts the probing short. Told "Running" or "Failed to start".
    std::shared_ptr<ServerStatus> status;
    // Who holds the bridge port. With it, a probe goes only to an address our server holds, and
    // the dashboard is shown only when every address `localhost` names for the port is our
    // server's or reserved by this process; another program on one of them gets the failure page
    // saying so. Without it (tests of the probe alone) the probe URL is asked as it stands.
    std::shared_ptr<PortGuard> guard;
    // Starts the update task without waiting for it; called once, only when the server is ready.
    std::function<void()> start_update_task;
    // Host of the troubleshooting guide linked from the failure page (a build setting).
    std::string troubleshooting_host;

    std::string probe_url = kBridgeOrigin + "/api/auth/status";
    std::string dashboard_url = kBridgeOrigin;
    int attempts = 30;
    std::chrono::milliseconds pause{1000};            // before every attempt, the first included
    std::chrono::milliseconds request_timeout{30000};  // for the whole request
};

// One GET of `url`; true when a response with a status from 200 to 299 arrives within `timeout`.
// The body is never read. Blocks. `pinned` ("host:port:address" entries) makes the request go to
// that address only.
[[nodiscard]] bool probe_ready(const std::string& url, std::chrono::milliseconds timeout,
                               std::vector<std::string> pinned = {});

// Probes until the server is ready or the attempts are spent, then either shows the dashboard in
// the main window (navigate, show, focus), announces "Running" and starts the update task, or
// tells the status "Failed to start" and shows the failure page (navigate, show; no focus). When
// the server has ended, the failure branch is taken at once: whatever answers on the port then is
// another program. When the inputs' guard finds the port held by another program, the failure
// branch is taken at once, the failure page names the holder and a line on standard error says it
// too. Window failures are ignored. Blocks for the whole probing: run it on a thread of its own.
void run_readiness(ReadinessInputs inputs);

// Starts run_readiness as a task of the run time named "readiness", which nobody joins. Fails when
// no worker can be started for it.
[[nodiscard]] Status start_readiness_thread(ReadinessInputs inputs);

}  // namespace rururav::app
