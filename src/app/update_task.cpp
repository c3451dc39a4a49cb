#include "app/update_task.hpp"

#include <sstream>

#include "base/stderr_line.hpp"
#include "base/task_runtime.hpp"
#include "components/updater/check.hpp"
#include "components/updater/download.hpp"
#include "glib/main_loop.hpp"
#include "glib/source_id.hpp"

namespace rururav::app {

namespace {

// How long after the server is ready the update check starts.
constexpr guint kUpdateCheckDelayMs = 5000;

void report(const std::string& text) {
    stderr_line(stderr_tag::kUpdater, text);
}

Result<updater::Updater> obtain_updater(const shell::AppHandle& app,
                                        const updater::UpdaterConfig& config) {
    return updater::Updater::create(config, app.context().version);
}

}  // namespace

void check_for_updates(shell::AppHandle app,
                       std::shared_ptr<const updater::UpdaterConfig> config) {
    auto found_updater = obtain_updater(app, *config);
    if (!found_updater) {
        report("Updater not available: " + found_updater.error().message);
        return;
    }
    auto checked = found_updater->check();
    if (!checked) {
        report("Failed to check for updates: " + checked.error().message);
        return;
    }
    if (!*checked) return;

    auto installed = updater::download_and_install(
        **checked, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) {
        report("Failed to install update: " + installed.error().message);
        return;
    }
    app.restart();
}

void start_update_task(shell::AppHandle app,
                       std::shared_ptr<const updater::UpdaterConfig> config) {
    // The wait is a timer of the main loop; only the check itself takes a worker. A quit during
    // the wait ends the loop before the timer fires, so no request is sent.
    glib::add_timeout(kUpdateCheckDelayMs, [app = std::move(app), config = std::move(config)] {
        try {
            TaskRuntime::shared().spawn("update-task", [app, config]() mutable {
                check_for_updates(std::move(app), std::move(config));
            });
        } catch (const std::exception& e) {
            report(std::string("Failed to check for updates: ") + e.what());
        }
        return false;
    }).detach();
}

}  // namespace rururav::app
