#include "app/run.hpp"

#include <csignal>

#include "app/components.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "shell/display.hpp"

namespace rururav::app {

void run() {
    // A write to a closed pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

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
