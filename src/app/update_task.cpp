#include "app/update_task.hpp"

#include <iostream>
#include <sstream>

#include "base/task_runtime.hpp"
#include "components/updater/check.hpp"
#include "components/updater/download.hpp"
#include "glib/main_loop.hpp"
#include "glib/source_id.hpp"

namespace rururav::app {

namespace {

// How long after the server is ready the update check starts.
constexpr guint kUpdateCheckDelayMs = 5000;

void report(const std::string& line) {
    // One write for the whole line, so lines of different threads do not interleave.
    std::cerr << (line + "\n") << std::flush;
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
        report("[updater] Updater not available: " + found_updater.error().message);
        return;
    }
    auto checked = found_updater->check();
    if (!checked) {
        report("[updater] Failed to check for updates: " + checked.error().message);
        return;
    }
    if (!*checked) return;

    auto installed = updater::download_and_install(
        **checked, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) {
        report("[updater] Failed to install update: " + installed.error().message);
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
            TaskRuntime::shared().spawn([app, config]() mutable {
                check_for_updates(std::move(app), std::move(config));
            });
        } catch (const std::exception& e) {
            report(std::string("[updater] Failed to check for updates: ") + e.what());
        }
        return false;
    }).detach();
}

}  // namespace rururav::app
