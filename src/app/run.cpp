#include "app/run.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/components.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "base/engine_environment.hpp"
#include "base/private_place.hpp"
#include "base/user_dirs.hpp"
#include "base/working_directory.hpp"
#include "shell/context.hpp"
#include "shell/display.hpp"
#include "shell/grant_check.hpp"
#include "shell/page_channel.hpp"

namespace rururav::app {

namespace {

// The private directories of earlier runs that were killed before they could remove their own:
// the web extension's, the tray icons', an update's download, and the AppImage runtime's
// extracted copy. Only directories of the user whose process has ended go.
void remove_what_ended_runs_left() {
    std::vector<std::filesystem::path> places = temporary_places();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        places.emplace_back(runtime);
    if (auto cache = user_cache_directory()) places.push_back(*cache / "rururav-bridge");
    // The last place an AppImage's update tries is the image's own directory.
    if (const auto image = running_appimage()) places.push_back(image->parent_path());
    std::vector<std::string> names = {shell::kChannelExtensionDirectoryPrefix,
                                      std::string(kTrayDirectoryPrefix),
                                      std::string(kExtractedImagePrefix)};
    for (const char* kind : {"appimage-", "deb-", "rpm-"})
        names.push_back(std::string(kUpdateDirectoryPrefix) + kind);
    const std::vector<std::string_view> prefixes(names.begin(), names.end());
    rururav::remove_left_over_directories(places, prefixes);
}

}  // namespace

void run() {
    // First, while this is the only thread: what the web engine alone gets from the environment.
    set_engine_environment();
    // A write to a closed pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    remove_what_ended_runs_left();

    auto slot = std::make_shared<ServerSlot>();
    auto exit_slot = slot;
    auto updater_config = std::make_shared<KeptUpdaterConfig>();

    shell::Builder builder;
    builder.component(make_launcher_component())
        .component(make_opener_component())
        .component(make_updater_component(updater_config))
        .component(make_single_instance_component());
    builder.setup([slot, updater_config](shell::AppHandle& app) {
        return setup_action(app, slot, updater_config->config);
    });
    builder.on_window_event(on_window_event);

    auto context = shell::create_context_on_thread();
    if (!context) shell::fatal(context.error().message);
    // A start page on the bridge server's address would load whatever answers there before the
    // server has been proven to be ours (another user's program may hold one of the addresses
    // `localhost` names): such a window starts blank, and the readiness thread navigates it once
    // it has checked who holds the port.
    for (auto& window : context->windows) {
        const auto start = shell::resolve_start_page(context->frontend_location, window.url);
        if (shell::is_local_page(start, context->frontend_location)) window.url = "about:blank";
    }

    // Without a display nothing can be shown: said in plain words, before anything starts.
    if (auto display = shell::open_display(); !display) shell::fatal(display.error().message);

    auto app = builder.build(std::move(*context));
    if (!app) shell::fatal("error while building the application: " + app.error().message);

    app->run([exit_slot](shell::AppHandle&, shell::RunEvent& event) {
        on_run_event(*exit_slot, event);
    });
}

}  // namespace rururav::app
