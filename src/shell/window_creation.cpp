#include "shell/window_creation.hpp"

#include "glib/object_ptr.hpp"
#include "shell/event_loop.hpp"
#include "shell/page_channel.hpp"
#include "shell/window_geometry.hpp"

namespace rururav::shell {

namespace {

void deliver_window_event(AppCore& core, const std::string& label, WindowEvent& event) {
    if (core.window_handler) core.window_handler(Window(core.shared_from_this(), label), event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    auto core = state->core.lock();
    if (!core) return TRUE;
    const std::string label = state->config.label;
    WindowEvent event(WindowEventKind::CloseRequested);
    try {
        deliver_window_event(*core, label, event);
    } catch (...) {
        return TRUE;
    }
    if (event.close_prevented()) return TRUE;
    // Let it go: the destroy handler forgets it.
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    auto core = state->core.lock();
    if (!core || state->window != widget) return;
    const std::string label = state->config.label;
    try {
        auto it = core->windows.find(label);
        if (it == core->windows.end()) return;
        // The state (and with it this handler's data) is freed at the end of this block.
        auto owned = std::move(it->second);
        core->windows.erase(it);
        WindowEvent event(WindowEventKind::Destroyed);
        deliver_window_event(*core, label, event);
        owned->window_owner.reset();
        if (core->windows.empty() && !core->loop_ended) handle_exit_request(*core, std::nullopt);
    } catch (...) {
    }
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    if (auto core = state->core.lock()) {
        WindowEvent event(focus->in ? WindowEventKind::Focused : WindowEventKind::Blurred);
        try {
            deliver_window_event(*core, state->config.label, event);
        } catch (...) {
        }
    }
    return FALSE;
}

// Tells Window::wait_for_load when the load of the last navigation has ended. A load that started
// before that navigation (and is cancelled by it) ends without counting.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* state = static_cast<WindowState*>(data);
    if (event == WEBKIT_LOAD_STARTED) state->started = state->navigations;
    if (event == WEBKIT_LOAD_FINISHED && state->started == state->navigations) {
        state->settled = state->navigations;
        state->end_load_waits(false);
    }
}

// A page never opens a second window: new-window requests (window.open, target=_blank) are
// answered with no web view.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept {
    return nullptr;
}

glib::ObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return {};
    glib::BytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

}  // namespace

void create_window(AppCore& core, const WindowConfig& config) {
    auto state = std::make_unique<WindowState>();
    state->config = config;
    state->core = core.weak_from_this();
    state->gate = core.main_gate;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window_owner = glib::ObjectPtr<GtkWidget>::adopt_sink(window);
    state->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    place_new_window(w, config);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, config.focus);
    if (!config.maximizable || !config.minimizable) {
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
    }
    if (const auto icon = pixbuf_from_image(core.context.icon)) gtk_window_set_icon(w, icon.get());

    prepare_channel_extension(core.context.frontend_location);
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
    gtk_box_pack_end(GTK_BOX(state->layout), view, TRUE, TRUE, 0);
    gtk_widget_show(view);
    gtk_widget_show(state->layout);

    using glib::SignalConnection;
    WindowState* data = state.get();
    auto& signals = state->signals;
    signals.push_back(
        SignalConnection::connect(window, "delete-event", G_CALLBACK(on_delete), data));
    signals.push_back(SignalConnection::connect(window, "destroy", G_CALLBACK(on_destroy), data));
    signals.push_back(
        SignalConnection::connect(window, "focus-in-event", G_CALLBACK(on_focus_change), data));
    signals.push_back(
        SignalConnection::connect(window, "focus-out-event", G_CALLBACK(on_focus_change), data));
    signals.push_back(fit_frame_on_first_map(*state));
    signals.push_back(
        SignalConnection::connect(view, "create", G_CALLBACK(refuse_new_window), nullptr));
    signals.push_back(
        SignalConnection::connect(view, "load-changed", G_CALLBACK(on_load_changed), data));

    // The command channel is in place before the first page loads.
    attach_channel(state->core, *state);

    const std::string start = resolve_start_page(core.context.frontend_location, config.url);
    webkit_web_view_load_uri(state->webview, start.c_str());
    // Realised at once so that the window exists on the display (unmapped) from the start.
    gtk_widget_realize(window);
    if (config.visible) gtk_widget_show(window);
    core.windows.emplace(config.label, std::move(state));
}

void destroy_all_windows(AppCore& core) {
    while (!core.windows.empty()) {
        auto it = core.windows.begin();
        auto owned = std::move(it->second);
        core.windows.erase(it);
        owned->signals.clear();
        gtk_widget_destroy(owned->window);
        owned->window_owner.reset();
    }
}

}  // namespace rururav::shell
