/*
 * Keeps the application running through close and exit requests, and kills the server on the real
 * ways out. Quit and the ending signals share one path, while the shell's exit event empties the
 * same slot itself.
 */
#include "app/lifecycle.hpp"

#include <glib-unix.h>
#include <signal.h>

namespace rururav::app {

namespace {

struct EndingSignal {
    shell::AppHandle app;
    std::shared_ptr<ServerSlot> slot;
};

// GLib calls this from the main loop, not in signal context, so ordinary locking and allocation
// are allowed here. The return value only satisfies the signature, as quit does not return.
gboolean on_ending_signal(gpointer data) noexcept {
    auto* ending = static_cast<EndingSignal*>(data);
    quit(ending->app, *ending->slot);
    return G_SOURCE_REMOVE;
}

}  // namespace

void quit(const shell::AppHandle& app, ServerSlot& slot) {
    // Must come first: nothing after exit_now runs.
    slot.take_and_kill();
    app.exit_now(0);
}

void quit_on_ending_signals(const shell::AppHandle& app, std::shared_ptr<ServerSlot> slot) {
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        // The sources live as long as the process; each frees its closure if it is ever removed.
        g_unix_signal_add_full(
            G_PRIORITY_HIGH, signal_number, on_ending_signal, new EndingSignal{app, slot},
            [](gpointer data) noexcept { delete static_cast<EndingSignal*>(data); });
    }
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    event.prevent_close();
    (void)window.hide();
}

void on_run_event(ServerSlot& slot, shell::RunEvent& event) {
    switch (event.kind()) {
        case shell::RunEventKind::ExitRequested:
            event.prevent_exit();
            break;
        case shell::RunEventKind::Exit:
            slot.take_and_kill();
            break;
        case shell::RunEventKind::Ready:
            break;
    }
}

}  // namespace rururav::app
