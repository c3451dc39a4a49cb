#include "app/update_task.hpp"

#include <iostream>
#include <sstream>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/task_runtime.hpp"
#include "components/updater/check.hpp"
#include "components/updater/config.hpp"
#include "components/updater/download.hpp"

namespace rururav::app {

namespace {

// How long after the server is ready the update check starts.
constexpr guint kUpdateCheckDelayMs = 5000;

void report(const std::string& line) {
    // One write for the whole line, so lines of different threads do not interleave.
    std::cerr << (line + "\n") << std::flush;
}

Result<updater::Updater> obtain_updater(const shell::AppHandle& app) {
    const auto json = nlohmann::json::parse(app.context().updater_config_json, nullptr, false);
    if (json.is_discarded()) return fail("the updater configuration is not valid JSON");
    auto config = updater::parse_updater_config(json);
    if (!config) return fail(config.error());
    config->max_package_bytes = app.context().update_package_limit;
    return updater::Updater::create(std::move(*config), app.context().version);
}

}  // namespace

void check_for_updates(shell::AppHandle app) {
    auto found_updater = obtain_updater(app);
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

void start_update_task(shell::AppHandle app) {
    // The wait is a timer of the main loop; only the check itself takes a worker. A quit during
    // the wait ends the loop before the timer fires, so no request is sent.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kUpdateCheckDelayMs,
        +[](gpointer data) noexcept -> gboolean {
            try {
                TaskRuntime::shared().spawn(
                    [app = *static_cast<shell::AppHandle*>(data)]() mutable {
                        check_for_updates(std::move(app));
                    });
            } catch (const std::exception& e) {
                report(std::string("[updater] Failed to check for updates: ") + e.what());
            }
            return G_SOURCE_REMOVE;
        },
        new shell::AppHandle(std::move(app)),
        +[](gpointer data) noexcept { delete static_cast<shell::AppHandle*>(data); });
}

}  // namespace rururav::app
