#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "command/command.hpp"
#include "shell/context.hpp"

namespace rururav::shell {

// The exit code of the exit request that a restart issues; such a request cannot be refused.
inline constexpr int kRestartExitCode = 2147483647;

struct AppCore;

enum class RunEventKind { Ready, ExitRequested, Exit };

// One event of the event loop, delivered on the main thread.
class RunEvent {
public:
    RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt)
        : m_kind(kind), m_code(code) {}
    [[nodiscard]] RunEventKind kind() const noexcept { return m_kind; }
    // ExitRequested: the requested exit code, if any.
    [[nodiscard]] std::optional<int> exit_code() const noexcept { return m_code; }
    // ExitRequested: refuse the exit. Has no effect on a restart request.
    void prevent_exit() noexcept { m_prevented = true; }
    [[nodiscard]] bool exit_prevented() const noexcept { return m_prevented; }

private:
    RunEventKind m_kind;
    std::optional<int> m_code;
    bool m_prevented = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Resized, Moved };

// One event of one window, delivered on the main thread.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}
    [[nodiscard]] WindowEventKind kind() const noexcept { return m_kind; }
    // CloseRequested: keep the window.
    void prevent_close() noexcept { m_prevented = true; }
    [[nodiscard]] bool close_prevented() const noexcept { return m_prevented; }

private:
    WindowEventKind m_kind;
    bool m_prevented = false;
};

class AppHandle;

// A window of the application, by label. Copyable; every request may come from any thread and is
// carried out on the main thread; a window that is gone gives an error.
class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label);
    [[nodiscard]] const std::string& label() const noexcept { return m_label; }
    Status show() const;
    Status hide() const;
    Status set_focus() const;
    Status navigate(const std::string& url) const;
    // Waits (on the calling thread, never the main thread) until the load that the last navigate()
    // started has ended, loaded or failed; an error when it has not ended within `limit`.
    Status wait_for_load(std::chrono::milliseconds limit) const;
    [[nodiscard]] Result<std::string> url() const;
    [[nodiscard]] Result<bool> is_visible() const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_label;
};

// A tray-menu entry whose text can be changed from any thread.
class MenuItem {
public:
    MenuItem(std::shared_ptr<AppCore> core, std::string id);
    [[nodiscard]] const std::string& id() const noexcept { return m_id; }
    Status set_text(const std::string& text) const;
    [[nodiscard]] Result<std::string> text() const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_id;
};

struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;

    static MenuEntry item(std::string id, std::string text, bool enabled) {
        return {Kind::Item, std::move(id), std::move(text), enabled};
    }
    static MenuEntry separator() { return {Kind::Separator, {}, {}, true}; }
};

using MenuEventHandler = std::function<void(AppHandle& app, const std::string& id)>;

struct TrayOptions {
    Image icon;
    bool icon_is_template = false;
    std::vector<MenuEntry> menu;
    std::string tooltip;
    MenuEventHandler on_menu_event;
};

// The running application's copyable, thread-safe handle.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    [[nodiscard]] const Context& context() const;
    // The window with that label, if it exists.
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // A tray-menu entry by id (it need not exist yet: set_text then fails).
    [[nodiscard]] MenuItem menu_item(std::string id) const;

    // Builds the tray icon with its menu (main thread only).
    Status build_tray(TrayOptions options);

    // $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
    // The directory holding the packaged resources of this installation.
    [[nodiscard]] Result<std::filesystem::path> resource_dir() const;
    // The executable the process was started from (recorded at start; the AppImage when running
    // as one) and the command-line arguments, program path first.
    [[nodiscard]] const std::filesystem::path& executable() const;
    [[nodiscard]] const std::vector<std::string>& arguments() const;

    // Adds a component's commands to the command table (main thread, while the application is
    // set up); a name already in the table keeps its handler.
    void add_commands(std::vector<command::NamedHandler> handlers) const;

    // Runs fn on the main thread (always queued).
    void post(std::function<void()> fn) const;

    // Asks the event loop to exit. The run-event callback may refuse it.
    void request_exit(std::optional<int> code) const;

    // Ends the event loop by the normal exit path (exit event, clean-up), starts the executable
    // again with the same arguments and ends the process with status 0. From another thread this
    // issues an exit request with kRestartExitCode and blocks for good; on the main thread it
    // restarts at once, without an exit request or exit event.
    [[noreturn]] void restart() const;

    // Ends the process at once with the given status, without the orderly exit (only the shell's
    // private temporary files are removed).
    [[noreturn]] void exit_now(int status) const;

    [[nodiscard]] const std::shared_ptr<AppCore>& core() const noexcept { return m_core; }

private:
    std::shared_ptr<AppCore> m_core;
};

// An extension of the shell with a job of its own. Set up in registration order while the
// application is built; told of every run event on the main thread.
class Component {
public:
    virtual ~Component() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual Status setup(AppHandle& app) = 0;
    virtual void on_run_event(AppHandle& /*app*/, const RunEvent& /*event*/) {}
};

using SetupAction = std::function<Status(AppHandle& app)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventCallback = std::function<void(AppHandle& app, RunEvent& event)>;

class App;

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();
    Builder& component(std::unique_ptr<Component> component);
    Builder& setup(SetupAction action);
    Builder& on_window_event(WindowEventHandler handler);
    // Starts the windowing toolkit and sets the components up in order.
    [[nodiscard]] Result<App> build(Context context);

private:
    std::shared_ptr<AppCore> m_core;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    [[nodiscard]] AppHandle handle() const { return AppHandle(m_core); }
    // Runs the event loop on this (the main) thread. Never returns: when the loop ends the process
    // exits (status 0, or the restart path).
    [[noreturn]] void run(RunEventCallback callback);

private:
    std::shared_ptr<AppCore> m_core;
};

// Prints the message to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace rururav::shell
