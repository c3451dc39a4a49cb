#include "app/setup.hpp"

#include "app/lifecycle.hpp"
#include "app/output_log.hpp"
#include "app/paths.hpp"
#include "app/port_owner.hpp"
#include "app/readiness.hpp"
#include "app/server_status.hpp"
#include "app/shell_adapter.hpp"
#include "app/tray_menu.hpp"
#include "app/update_task.hpp"
#include "base/stderr_line.hpp"
#include "components/launcher/launcher.hpp"

namespace rururav::app {

Status setup_action(shell::AppHandle& app, std::shared_ptr<ServerSlot> slot,
                    std::shared_ptr<const updater::UpdaterConfig> updater_config) {
    auto status = RURURAV_TRY(build_tray(app, slot));

    auto port = std::make_shared<ShellAdapter>(app);
    DataPaths paths = resolve_data_paths(*port);

    auto command = RURURAV_TRY(launcher::Command::sidecar("bridge-server"));
    for (auto& [name, value] : launch_environment(paths.config_path)) command.env(name, value);

    // Before the server exists, so no ending signal can leave it behind.
    quit_on_ending_signals(app, slot);
    auto spawned = command.spawn();
    if (!spawned) {
        stderr_line(stderr_tag::kShell, "Failed to spawn sidecar: " + spawned.error().message);
        status->failed_to_start();
        return {};
    }
    // The server's end, as the launcher reports it, reaches the readiness probe and the status.
    auto guard = std::make_shared<PortGuard>(spawned->child.pid(), kBridgePort);
    auto log_done =
        start_output_log(paths.log_path, std::move(spawned->events),
                         [status](const launcher::Terminated& how) { status->ended(how); });
    slot->store(std::move(spawned->child), std::move(log_done));

    ReadinessInputs inputs;
    inputs.shell = port;
    inputs.log_path = paths.log_path;
    inputs.status = status;
    inputs.guard = std::move(guard);
    inputs.troubleshooting_host = app.context().troubleshooting_host;
    inputs.start_update_task = [app, updater_config] { start_update_task(app, updater_config); };
    // A readiness thread that cannot be created is a fatal start-up error.
    return start_readiness_thread(std::move(inputs));
}

}  // namespace rururav::app
