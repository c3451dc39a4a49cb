#pragma once

// Internal state of the running application, shared by the shell's own files. Everything here is
// touched on the main thread only, except the fields marked otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "glib/main_loop.hpp"
#include "glib/object_ptr.hpp"
#include "glib/signal_connection.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/page_channel.hpp"

namespace rururav::shell {

class Tray;

// A thread waiting for the load of a window's last navigation to end; the fields are guarded by
// the window's gate.
struct LoadWait {
    bool settled = false;  // the load has ended (loaded or failed)
    bool gone = false;     // the window went first
};

struct WindowState {
    WindowConfig config;
    // The core that holds this window in its table: what the window's own signal handlers reach
    // the application through.
    std::weak_ptr<AppCore> core;
    GtkWidget* window = nullptr;     // held by window_owner; destroyed on close or clean-up
    glib::ObjectPtr<GtkWidget> window_owner;  // our reference to the window
    // The handlers of the window's and the web view's own signals, given this state as their
    // data: they go with it, before the window reference does.
    std::vector<glib::SignalConnection> signals;
    GtkWidget* layout = nullptr;     // owned by the window: the menu bar, if any, and the web view
    WebKitWebView* webview = nullptr;  // owned by the window
    // The menu bar that the page now shown has set, if any; it goes with the page.
    std::shared_ptr<Resource> menu_bar;
    // Navigations asked for through Window::navigate, the number of the last one whose load has
    // started, and of the last one whose load has ended (loaded or failed). Main thread.
    unsigned navigations = 0;
    unsigned started = 0;
    unsigned settled = 0;
    // The threads in Window::wait_for_load, woken through the application's gate when the load
    // of the last navigation has ended or the window goes. Main thread.
    glib::LoopGate gate;
    std::vector<std::shared_ptr<LoadWait>> load_waits;

    WindowState() = default;
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;
    ~WindowState() { end_load_waits(true); }

    // Wakes the threads waiting for the load: the load has ended, or the window is gone.
    void end_load_waits(bool gone) noexcept {
        if (load_waits.empty()) return;
        gate.notify([&] {
            for (const auto& wait : load_waits) (gone ? wait->gone : wait->settled) = true;
        });
        load_waits.clear();
    }
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;                        // read-only after build: any thread
    std::thread::id main_thread;            // set at construction: any thread
    std::filesystem::path executable;       // recorded at start: any thread
    std::vector<std::string> arguments;     // recorded at start: any thread
    std::atomic<bool> loop_ended{false};    // any thread
    glib::LoopGate main_gate;               // closed when the loop has ended: any thread

    std::vector<std::unique_ptr<Component>> components;
    command::Table commands = shell_command_table();
    SetupAction setup;
    WindowEventHandler window_handler;
    RunEventCallback run_callback;
    GMainLoop* loop = nullptr;
    std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
    std::unique_ptr<Tray> tray;
    std::optional<int> exit_code;
    bool restarting = false;

    ~AppCore();

    [[nodiscard]] bool on_main_thread() const noexcept {
        return std::this_thread::get_id() == main_thread;
    }
    WindowState* find_window(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
};

// Runs fn on the main thread and returns its result: directly when already there, otherwise
// queued onto the main loop while the caller waits, woken as soon as fn has returned. Fails once
// the loop has ended (also while waiting).
template <typename T>
Result<T> run_on_main(const std::shared_ptr<AppCore>& core, std::function<Result<T>()> fn) {
    if (core->on_main_thread()) return fn();
    if (core->loop_ended.load()) return fail("the application is shutting down");
    auto result = core->main_gate.invoke_and_wait<Result<T>>([fn = std::move(fn)]() -> Result<T> {
        try {
            return fn();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    });
    if (!result) return fail("the application is shutting down");
    return std::move(*result);
}

// Tray internals (tray.cpp).
class Tray {
public:
    static Result<std::unique_ptr<Tray>> create(AppHandle app, TrayOptions options);
    ~Tray();
    Status set_item_text(std::string_view id, const std::string& text);
    Result<std::string> item_text(std::string_view id);
    // Removes the private icon directory (also usable on the way out without clean-up).
    void remove_files() noexcept;

private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rururav::shell
