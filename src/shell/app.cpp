/*
 * Runs the GTK application from set-up to the end of the process. Builder collects components and
 * handlers in one shared AppCore and sets the components up; App::run then creates the windows
 * from inside the main loop. GTK signals arrive in C callbacks that carry a WindowState, find the
 * core through current_core() and pass window events to the application's handler. Window and
 * MenuItem hold just the core and a name, which is looked up on the main thread at each call. Exit
 * requests meet in handle_exit_request, whereas exit_now and a restart from the main thread bypass
 * it.
 */
#include "shell/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "base/spawn.hpp"
#include "base/user_dirs.hpp"
#include "base/working_directory.hpp"
#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/display.hpp"
#include "shell/indicator.hpp"
#include "shell/page_channel.hpp"

namespace rururav::shell {

namespace {

// The file to start again on restart: the AppImage this process runs from, else its executable.
std::filesystem::path read_executable_path() {
    if (auto appimage = running_appimage()) return std::move(*appimage);
    // With the error_code overload a failed read gives an empty path instead of an exception;
    // resource_dir reports that case.
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

// The kernel ends each argument with a NUL, so the text is cut at those bytes and empty arguments
// survive: "a\0\0b\0" gives "a", "" and "b". The program name comes first, as a restart needs it.
// An unreadable file gives an empty list.
std::vector<std::string> read_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

AppHandle handle_of(AppCore* core);

// The event is passed by reference so that the handler's veto of a close gets back to on_delete.
// Without a handler the event is left as it was.
void deliver_window_event(AppCore* core, const std::string& label, WindowEvent& event) {
    if (core->window_handler) core->window_handler(Window(handle_of(core).core(), label), event);
}

// The shared_ptr of a core is kept in a registry so that C callbacks holding a raw pointer can get
// a handle back. There is one application per process.
std::weak_ptr<AppCore>& current_core() {
    // Weak, so the registry does not prolong the core's life. Builder::build fills it; before
    // that, lock() gives null and the window callbacks do nothing useful.
    static std::weak_ptr<AppCore> core;
    return core;
}

// The handle is built from the registry, not from the argument: a raw pointer cannot yield the
// shared ownership a handle needs.
AppHandle handle_of(AppCore* core) {
    auto shared = current_core().lock();
    (void)core;
    return AppHandle(std::move(shared));
}

// Decides on an exit, on the main thread. Components see the request first, in the order they were
// added, then the run callback, and each may prevent it. With no code, as after the last window
// closes, a prevented request leaves the application running without windows.
void handle_exit_request(AppCore* core, std::optional<int> code) {
    // Before App::run has created the loop there is nothing to quit, so the request is dropped.
    if (!core->loop) return;
    RunEvent event(RunEventKind::ExitRequested, code);
    AppHandle app = handle_of(core);
    for (auto& component : core->components) component->on_run_event(app, event);
    if (core->run_callback) core->run_callback(app, event);
    // An absent code never equals the restart code. A restart goes ahead even when a component
    // prevented the exit, because the thread that called AppHandle::restart is already parked for
    // good.
    const bool restart = code == kRestartExitCode;
    if (event.exit_prevented() && !restart) return;
    core->exit_code = code;
    core->restarting = restart;
    // Quitting takes effect once the current callback returns; App::run then reads the exit code
    // and the restart flag stored above.
    g_main_loop_quit(core->loop);
}

// Asks the application whether the window may close. TRUE stops GTK from destroying it; FALSE lets
// the default handler do so, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    AppCore* core = current_core().lock().get();
    if (!core) return TRUE;
    const std::string label = state->config.label;
    WindowEvent event(WindowEventKind::CloseRequested);
    try {
        deliver_window_event(core, label, event);
    } catch (...) {
        // An exception must not leave a noexcept callback, as that would end the process. A
        // handler that throws keeps its window open.
        return TRUE;
    }
    if (event.close_prevented()) return TRUE;
    // Let it go: the destroy handler forgets it.
    return FALSE;
}

// Forgets a destroyed window and tells the application. The label is copied first because the
// state that holds it is released here.
void on_destroy(GtkWidget* widget, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    auto core = current_core().lock();
    if (!core || state->window != widget) return;
    const std::string label = state->config.label;
    try {
        auto it = core->windows.find(label);
        if (it == core->windows.end()) return;
        // The state leaves the map before the event goes out, so a handler that looks the label up
        // no longer finds the window, while the state itself lives on until this block ends.
        auto owned = std::move(it->second);
        core->windows.erase(it);
        WindowEvent event(WindowEventKind::Destroyed);
        deliver_window_event(core.get(), label, event);
        owned->window_owner.reset();
        // The last window to go requests an exit without a code. After the loop has ended the exit
        // is already under way and must not be requested again.
        if (core->windows.empty() && !core->loop_ended)
            handle_exit_request(core.get(), std::nullopt);
    } catch (...) {
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    if (auto core = current_core().lock()) {
        WindowEvent event(WindowEventKind::Focused);
        try {
            deliver_window_event(core.get(), state->config.label, event);
        } catch (...) {
        }
    }
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    if (auto core = current_core().lock()) {
        WindowEvent event(WindowEventKind::Blurred);
        try {
            deliver_window_event(core.get(), state->config.label, event);
        } catch (...) {
        }
    }
    return FALSE;
}

// Wraps straight RGBA pixels, 4 bytes each, as a pixbuf. An image with a zero side or a buffer of
// the wrong length gives an empty pointer, and the window then gets no icon; 32 by 32 pixels need
// exactly 4096 bytes.
glib::ObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return {};
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the image staying alive.
    // Rows are packed, hence a stride of width * 4.
    glib::BytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

// The work area of the monitor a new window appears on: the one under the pointer (where the
// toolkit centres windows), else the primary one, else the first.
std::optional<Rect> work_area_for_new_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    // GDK may report no primary monitor, which is why the first one is tried as well.
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
}

// The window manager's frame is known only once the window is shown for the first time. If the
// framed window then runs past the work area of its monitor, the frame is taken off the window's
// size (and minimum) as well, and the framed window is centred in the work area.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    // Runs once per window: later hiding and showing must not undo a size or position the user has
    // chosen since.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr) return FALSE;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return FALSE;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    // The frame's share is the outer size less the window's own: 810 by 640 around 800 by 600
    // gives 10 and 40. Negative differences count as no frame.
    const int frame_width = std::max(0, frame.width - width);
    const int frame_height = std::max(0, frame.height - height);
    // Without a frame, the placement made in create_window already holds.
    if (frame_width == 0 && frame_height == 0) return FALSE;
    const WindowConfig& config = state->config;
    // Starts again from the configured size rather than the current one, so the space taken by the
    // frame is counted once. A minimum of 0 means none and stays 0 instead of becoming the frame's
    // size.
    const WindowPlacement framed = fit_to_work_area(
        config.width + frame_width, config.height + frame_height,
        config.min_width > 0 ? config.min_width + frame_width : 0,
        config.min_height > 0 ? config.min_height + frame_height : 0,
        Rect{area.x, area.y, area.width, area.height});
    // No origin means that nothing has to be moved, so size and position stay as they are.
    if (!framed.origin) return FALSE;
    // GTK's sizes exclude the frame, so it is taken off again: a framed height of 700 with a frame
    // of 40 becomes 660.
    const int min_width = framed.min_width > 0 ? framed.min_width - frame_width : 0;
    const int min_height = framed.min_height > 0 ? framed.min_height - frame_height : 0;
    if (min_width > 0 || min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = min_width;
        hints.min_height = min_height;
        // The lowered minimum has to accompany the resize; under the old one GTK would not let the
        // window shrink far enough.
        gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_resize(GTK_WINDOW(widget), framed.width - frame_width,
                      framed.height - frame_height);
    // The reference point of a move is the frame's top-left corner.
    gtk_window_move(GTK_WINDOW(widget), framed.origin->x, framed.origin->y);
    return FALSE;
}

// Builds one window with its web view, on the main thread. Signals and the command channel are
// connected before the first page is requested, so that no load event or early command from the
// page is missed.
void create_window(AppCore& core, const WindowConfig& config) {
    auto state = std::make_unique<WindowState>();
    state->config = config;
    state->gate = core.main_gate;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The state holds its own reference, so the widget's memory outlives its destruction until
    // on_destroy or clean_up resets the owner.
    state->window_owner = glib::ObjectPtr<GtkWidget>::adopt_sink(window);
    state->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    // On a screen smaller than the window (or its minimum), the window takes the work area and is
    // centred in it instead of running past the screen's edges.
    WindowPlacement placement{config.width, config.height, config.min_width, config.min_height,
                              std::nullopt};
    if (auto area = work_area_for_new_window()) {
        placement = fit_to_work_area(config.width, config.height, config.min_width,
                                     config.min_height, *area);
    }
    gtk_window_set_default_size(w, placement.width, placement.height);
    if (placement.min_width > 0 || placement.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = placement.min_width;
        hints.min_height = placement.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A computed origin wins over centring. With neither, the window manager picks the place.
    if (placement.origin)
        gtk_window_move(w, placement.origin->x, placement.origin->y);
    else if (config.center)
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, config.focus);
    if (!config.maximizable || !config.minimizable) {
        // GTK 3 has no separate switch for these two buttons. The dialog hint asks the window
        // manager for a dialog's frame, so ruling out one button may remove both, and the window
        // manager has the last word.
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
    }
    if (const auto icon = pixbuf_from_image(core.context.icon)) gtk_window_set_icon(w, icon.get());

    prepare_channel_extension(core.context.frontend_location);
    // Null unless the window is incognito, and null selects the plain constructor below. An
    // ephemeral manager keeps website data in memory instead of on disk.
    const auto data_manager = glib::ObjectPtr<WebKitWebsiteDataManager>::adopt(
        config.incognito ? webkit_website_data_manager_new_ephemeral() : nullptr);
    GtkWidget* view = data_manager
                          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-data-manager",
                                                    data_manager.get(), nullptr))
                          : webkit_web_view_new();
    state->webview = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(state->webview);
    webkit_settings_set_enable_javascript(settings, config.javascript);
    // The page is drawn as the engine draws by default, through its compositor (on the GPU where
    // there is one): without it a 3D transform is drawn flat and every WebGL frame is read back
    // and painted on the CPU. The policy is not lowered while the window is hidden: this engine
    // keeps a compositor once it has one (turning the policy to "never" later frees nothing),
    // see docs/architecture.md.
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // The web view fills the window below the menu bar, which a page may add.
    state->layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), state->layout);
    // Packed from the end of the box, so that a menu bar packed from the start later lands above
    // the page.
    gtk_box_pack_end(GTK_BOX(state->layout), view, TRUE, TRUE, 0);
    gtk_widget_show(view);
    gtk_widget_show(state->layout);

    // The callbacks keep this raw address. It stays valid when the unique_ptr moves into the map
    // below, since moving the pointer does not move the state.
    WindowState* raw = state.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), raw);
    // A page never opens a second window: new-window requests (window.open, target=_blank) are
    // answered with no web view.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept
                                    -> GtkWidget* { return nullptr; }),
                     nullptr);

    // Tells Window::wait_for_load when the load of the last navigation has ended. A load that
    // started before that navigation (and is cancelled by it) ends without counting.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
                         auto* s = static_cast<WindowState*>(data);
                         // With navigations at 4, a running load has recorded 4. Window::navigate
                         // raises the count to 5, so the cancelled load ends with 4 against 5 and
                         // is ignored. The new load records 5 at its start, and its end sets
                         // settled to 5.
                         if (event == WEBKIT_LOAD_STARTED) s->started = s->navigations;
                         if (event == WEBKIT_LOAD_FINISHED && s->started == s->navigations) {
                             s->settled = s->navigations;
                             s->end_load_waits(false);
                         }
                     }),
                     raw);

    // The command channel is in place before the first page loads.
    attach_channel(current_core(), *state);

    const std::string start = resolve_start_page(core.context.frontend_location, config.url);
    webkit_web_view_load_uri(state->webview, start.c_str());
    // Realised at once so that the window exists on the display (unmapped) from the start.
    gtk_widget_realize(window);
    if (config.visible) gtk_widget_show(window);
    // Lookups by label find the window from here on, when it is complete.
    core.windows.emplace(config.label, std::move(state));
}

// Removes files and leaves the widgets alone. exit_now needs this because _exit runs no
// destructors that could do it.
void remove_private_files(AppCore& core) noexcept {
    if (core.tray) core.tray->remove_files();
    Indicator::remove_all_files();
    remove_channel_extension();
}

// Closes whatever windows are left, then the tray, on the main thread. Callers end the process or
// start a new instance straight afterwards.
void clean_up(AppCore& core) {
    while (!core.windows.empty()) {
        auto it = core.windows.begin();
        auto owned = std::move(it->second);
        core.windows.erase(it);
        // Disconnected before the destruction, so on_destroy does not run: no Destroyed events are
        // sent and no further exit is requested during shutdown.
        g_signal_handlers_disconnect_by_data(owned->window, owned.get());
        gtk_widget_destroy(owned->window);
        owned->window_owner.reset();
    }
    core.tray.reset();
    remove_channel_extension();
}

[[noreturn]] void start_again_and_exit(AppCore& core) {
    // The new instance is not waited for; a failure to start it is reported and still ends this
    // one with 0.
    SpawnRequest request;
    // The original arguments go along unchanged, program name included, so the new instance starts
    // the way this one did.
    request.program = core.executable;
    request.argv = core.arguments;
    if (auto started = spawn_process(request); !started) {
        std::cerr << ("Failed to restart the application: " + started.error().message + "\n");
    }
    // _exit skips the flushing of stdio buffers along with exit handlers and static destructors,
    // so buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace

AppCore::~AppCore() = default;

// Reports an error the application cannot go on from and ends the process with 101. Unlike the
// other ends in this code it uses std::exit, so exit handlers and static destructors do run.
void fatal(const std::string& message) {
    std::fflush(stdout);
    std::cerr << message << std::endl;
    std::exit(101);
}

// --- Window -------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

namespace {
// Runs fn on the main thread with the window's current state. The label is looked up there and not
// earlier, so a window closed in the meantime gives an error instead of a stale pointer. The
// captured core keeps the application's state alive until the call has run.
Status with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                   std::function<void(WindowState&)> fn) {
    return run_on_main<void>(core, [core, label, fn = std::move(fn)]() -> Status {
        WindowState* state = core->find_window(label);
        if (!state) return fail("window not found: " + label);
        fn(*state);
        return {};
    });
}
}  // namespace

Status Window::show() const {
    return with_window(m_core, m_label, [](WindowState& s) { gtk_widget_show(s.window); });
}

Status Window::hide() const {
    return with_window(m_core, m_label, [](WindowState& s) { gtk_widget_hide(s.window); });
}

Status Window::set_focus() const {
    return with_window(m_core, m_label, [](WindowState& s) {
        gtk_window_present_with_time(GTK_WINDOW(s.window), GDK_CURRENT_TIME);
        // Presenting the window raises it; the web view also needs the keyboard focus inside it
        // for key presses to reach the page.
        gtk_widget_grab_focus(GTK_WIDGET(s.webview));
    });
}

Status Window::navigate(const std::string& url) const {
    return with_window(m_core, m_label, [url](WindowState& s) {
        // Counted before the load is requested, so a wait_for_load that follows at once sees an
        // unfinished navigation rather than the end of the previous page.
        ++s.navigations;
        webkit_web_view_load_uri(s.webview, url.c_str());
    });
}

// Blocks the calling thread until the latest navigation's load has ended, the window is gone, the
// application shuts down or the limit passes. An ended load is no proof of success: a page that
// failed to load finishes too.
Status Window::wait_for_load(std::chrono::milliseconds limit) const {
    auto core = m_core;
    auto label = m_label;
    // The main loop delivers the very signal being waited for, so waiting on its thread could end
    // no other way than by time-out.
    if (core->on_main_thread()) return fail("waiting for a page load would block the main loop");
    // Taken before the hop to the main thread, so the time spent getting there counts against the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Shared with the window's list of waits, so it remains valid there after this call has timed
    // out and returned.
    auto wait = std::make_shared<LoadWait>();
    auto settled = run_on_main<bool>(core, [core, label, wait]() -> Result<bool> {
        WindowState* state = core->find_window(label);
        if (!state) return fail("window not found: " + label);
        // The check and the registration share one main-thread callback. The load cannot finish
        // between them, which would leave this thread waiting for a signal already past.
        if (state->settled == state->navigations) return true;
        state->load_waits.push_back(wait);
        return false;
    });
    if (!settled) return fail(settled.error().message);
    if (*settled) return {};
    bool gone = false;
    const auto end = core->main_gate.wait_until(deadline, [&] {
        gone = wait->gone;
        return wait->settled || wait->gone;
    });
    switch (end) {
        // The condition is met by a finished load and by a vanished window alike; the copied flag
        // tells them apart.
        case glib::LoopGate::WaitEnd::Met:
            if (gone) return fail("window not found: " + label);
            return {};
        case glib::LoopGate::WaitEnd::Closed:
            return fail("the application is shutting down");
        case glib::LoopGate::WaitEnd::TimedOut:
            break;
    }
    return fail("the page of window " + label + " has not finished loading");
}

Result<std::string> Window::url() const {
    auto core = m_core;
    auto label = m_label;
    return run_on_main<std::string>(core, [core, label]() -> Result<std::string> {
        WindowState* state = core->find_window(label);
        if (!state) return fail("window not found: " + label);
        // WebKit gives null while no address is set, which becomes an empty string.
        const char* uri = webkit_web_view_get_uri(state->webview);
        return std::string(uri ? uri : "");
    });
}

Result<bool> Window::is_visible() const {
    auto core = m_core;
    auto label = m_label;
    return run_on_main<bool>(core, [core, label]() -> Result<bool> {
        WindowState* state = core->find_window(label);
        if (!state) return fail("window not found: " + label);
        // GTK's visible flag tells shown from hidden. A minimised or covered window still counts
        // as visible.
        return gtk_widget_get_visible(state->window) != FALSE;
    });
}

// --- MenuItem -----------------------------------------------------------------------------

MenuItem::MenuItem(std::shared_ptr<AppCore> core, std::string id)
    : m_core(std::move(core)), m_id(std::move(id)) {}

// The id is resolved by the tray on the main thread, so a MenuItem can be made before there is a
// tray; using it then gives an error.
Status MenuItem::set_text(const std::string& text) const {
    auto core = m_core;
    auto id = m_id;
    return run_on_main<void>(core, [core, id, text]() -> Status {
        if (!core->tray) return fail("no tray menu");
        return core->tray->set_item_text(id, text);
    });
}

Result<std::string> MenuItem::text() const {
    auto core = m_core;
    auto id = m_id;
    return run_on_main<std::string>(core, [core, id]() -> Result<std::string> {
        if (!core->tray) return fail("no tray menu");
        return core->tray->item_text(id);
    });
}

// --- AppHandle ----------------------------------------------------------------------------

const Context& AppHandle::context() const { return m_core->context; }

// The answer holds for the moment of the lookup. The window may close afterwards, and calls on the
// returned object then report that it was not found. A failed hop to the main thread also gives
// nullopt.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    auto core = m_core;
    std::string name(label);
    auto found = run_on_main<bool>(core, [core, name]() -> Result<bool> {
        return core->find_window(name) != nullptr;
    });
    if (!found || !*found) return std::nullopt;
    return Window(m_core, std::move(name));
}

std::vector<std::string> AppHandle::window_labels() const {
    auto core = m_core;
    auto labels = run_on_main<std::vector<std::string>>(
        core, [core]() -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            for (auto& [label, _] : core->windows) out.push_back(label);
            return out;
        });
    // An empty list can also mean that the main thread could not be reached.
    return labels ? *labels : std::vector<std::string>{};
}

MenuItem AppHandle::menu_item(std::string id) const { return MenuItem(m_core, std::move(id)); }

Status AppHandle::build_tray(TrayOptions options) {
    if (!m_core->on_main_thread()) return fail("the tray is built on the main thread");
    // A failure returns from this line before the assignment, so a tray that already exists stays
    // in place.
    m_core->tray = RURURAV_TRY(Tray::create(*this, std::move(options)));
    return {};
}

// Just puts the path together, as the user's data directory followed by the identifier; the
// directory is not created here.
Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return RURURAV_TRY(user_data_directory()) / m_core->context.identifier;
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
    const auto& exe = m_core->executable;
    if (exe.empty()) return fail("the executable's path is unknown");
    const auto dir = exe.parent_path();
    // Installed as <prefix>/bin/<exe>: resources under <prefix>/lib/<package>. Anywhere else (a
    // build tree), beside the executable.
    if (dir.filename() == "bin") return dir.parent_path() / "lib" / m_core->context.package_name;
    return dir;
}

const std::filesystem::path& AppHandle::executable() const { return m_core->executable; }
const std::vector<std::string>& AppHandle::arguments() const { return m_core->arguments; }

void AppHandle::post(std::function<void()> fn) const { glib::post(std::move(fn)); }

// Returns before anything is decided: the request is posted to the main loop, where components may
// still prevent it. The captured core lives until then.
void AppHandle::request_exit(std::optional<int> code) const {
    auto core = m_core;
    glib::post([core, code] { handle_exit_request(core.get(), code); });
}

// Does not return. On the main thread the windows are closed and the new instance started at once,
// without ExitRequested or Exit events; from another thread the request goes through the main
// loop, and those events are sent.
void AppHandle::restart() const {
    if (m_core->on_main_thread()) {
        clean_up(*m_core);
        start_again_and_exit(*m_core);
    }
    request_exit(kRestartExitCode);
    // pause() returns after each handled signal, hence the loop. The thread stays here until the
    // main thread ends the process.
    for (;;) pause();
}

// Ends the process at once: no events are sent, no window is closed and no destructor runs. Only
// the private files are removed and the output is flushed.
void AppHandle::exit_now(int status) const {
    remove_private_files(*m_core);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// --- Builder and App ----------------------------------------------------------------------

Builder::Builder() : m_core(std::make_shared<AppCore>()) {
    // The thread that creates the Builder counts as the main thread, so App::run has to be called
    // on that same thread.
    m_core->main_thread = std::this_thread::get_id();
    // Read at start, because Linux adds " (deleted)" to this link once the running file has been
    // removed or replaced.
    m_core->executable = read_executable_path();
    m_core->arguments = read_arguments();
}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

// The order of these calls is the order in which components are set up and receive run events.
Builder& Builder::component(std::unique_ptr<Component> component) {
    m_core->components.push_back(std::move(component));
    return *this;
}

Builder& Builder::setup(SetupAction action) {
    m_core->setup = std::move(action);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_core->window_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    m_core->context = std::move(context);
    RURURAV_TRY(open_display());
    // Registered before the components are set up, so that callbacks firing from then on can find
    // the core.
    current_core() = m_core;
    AppHandle app(m_core);
    for (auto& component : m_core->components) {
        // The first failure ends the build with the component's name in the error; components
        // after it are not set up.
        if (auto status = component->setup(app); !status) {
            return fail("component `" + std::string(component->name()) +
                        "` failed to set up: " + status.error().message);
        }
    }
    return App(m_core);
}

// Runs the application and does not return: the process ends below with the requested code, or 0
// if none was given.
void App::run(RunEventCallback callback) {
    auto core = m_core;
    core->run_callback = std::move(callback);
    core->loop = g_main_loop_new(nullptr, FALSE);
    // Posted so that it runs inside the loop. g_main_loop_run marks the loop as running, so a quit
    // made before it would be lost. Windows come first so that the setup action can look them up;
    // Ready follows once setup has succeeded.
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
    // Closed before the Exit event, so that threads blocked in wait_for_load are released with a
    // shutdown error while components handle it.
    core->main_gate.close();
    AppHandle app(core);
    RunEvent exit_event(RunEventKind::Exit);
    for (auto& component : core->components) component->on_run_event(app, exit_event);
    if (core->run_callback) core->run_callback(app, exit_event);
    // Comes after the Exit event, so handlers can still reach the remaining windows and the tray.
    clean_up(*core);
    // The old windows and tray are gone before the new instance starts. This path ends with 0, not
    // with the restart code.
    if (core->restarting) start_again_and_exit(*core);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(core->exit_code.value_or(0));
}

}  // namespace rururav::shell
