/*
 * Sets an application up, runs its main loop and ends the process. Builder fills a shared AppCore,
 * build opens the display and sets up the components, and App::run creates the windows and
 * dispatches the run events. An exit request records the exit code and stops the loop, after which
 * run sends the Exit event, cleans up, and restarts or exits without returning to its caller.
 */
#include "shell/event_loop.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/own_process.hpp"
#include "base/stderr_line.hpp"
#include "shell/display.hpp"
#include "shell/page_channel.hpp"
#include "shell/restart.hpp"
#include "shell/window_creation.hpp"

namespace rururav::shell {

AppCore::~AppCore() = default;

// Does nothing until run has created the loop. Components see the request before the run callback,
// and any of them may prevent it, except for a restart: kRestartExitCode goes through regardless.
// A prevented request leaves exit_code untouched.
void handle_exit_request(AppCore& core, std::optional<int> code) {
    if (!core.loop) return;
    RunEvent event(RunEventKind::ExitRequested, code);
    AppHandle app(core.shared_from_this());
    for (auto& component : core.components) component->on_run_event(app, event);
    if (core.run_callback) core.run_callback(app, event);
    const bool restart = code == kRestartExitCode;
    if (event.exit_prevented() && !restart) return;
    core.exit_code = code;
    core.restarting = restart;
    g_main_loop_quit(core.loop);
}

// Runs after the Exit event, so its handlers are called before the windows and the tray icon are
// torn down.
void clean_up(AppCore& core) {
    destroy_all_windows(core);
    core.tray.reset();
    remove_channel_extension();
}

void fatal(const std::string& message) {
    // Flushed first so that earlier output comes out ahead of the error message.
    std::fflush(stdout);
    stderr_line(stderr_tag::kNone, message);
    std::exit(101);
}

Builder::Builder() : m_core(std::make_shared<AppCore>()) {
    // The constructing thread is recorded as the main thread, so the builder must be created
    // there.
    m_core->main_thread = std::this_thread::get_id();
    // The file to start again on restart: the AppImage this process runs from, else its
    // executable.
    m_core->executable = program_file().value_or(std::filesystem::path());
    m_core->arguments = own_command_line();
}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::component(std::unique_ptr<Component> component) {
    // The order of adding is also the order of setup and of every run event.
    m_core->components.push_back(std::move(component));
    return *this;
}

Builder& Builder::setup(SetupAction action) {
    // There is one slot, so a second call replaces the first action.
    m_core->setup = std::move(action);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_core->window_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    m_core->context = std::move(context);
    // Must come before the components' setup, which may need the toolkit. The first failing
    // component ends the build, and those after it are not set up.
    RURURAV_TRY(open_display());
    AppHandle app(m_core);
    for (auto& component : m_core->components) {
        if (auto status = component->setup(app); !status) {
            return fail("component `" + std::string(component->name()) +
                        "` failed to set up: " + status.error().message);
        }
    }
    return App(m_core);
}

void App::run(RunEventCallback callback) {
    auto core = m_core;
    core->run_callback = std::move(callback);
    core->loop = g_main_loop_new(nullptr, FALSE);
    // Queued now but run once the loop turns, so an exit requested during setup finds a loop to
    // quit. The configured windows are created before the setup action, and Ready follows both.
    glib::post([core] {
        for (const auto& config : core->context.windows)
            if (config.create) create_window(*core, config);
        AppHandle app(core);
        if (core->setup) {
            auto status = core->setup(app);
            if (!status) fatal("Failed to setup app: " + status.error().message);
        }
        RunEvent ready(RunEventKind::Ready);
        for (auto& component : core->components) component->on_run_event(app, ready);
        if (core->run_callback) core->run_callback(app, ready);
    });
    g_main_loop_run(core->loop);

    core->loop_ended = true;
    core->main_gate.close();
    AppHandle app(core);
    RunEvent exit_event(RunEventKind::Exit);
    for (auto& component : core->components) component->on_run_event(app, exit_event);
    if (core->run_callback) core->run_callback(app, exit_event);
    clean_up(*core);
    if (core->restarting) start_again_and_exit(*core);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips static destructors and stdio flushing, hence the explicit flushes above. A
    // request without a code ends the process with 0.
    _exit(core->exit_code.value_or(0));
}

}  // namespace rururav::shell
