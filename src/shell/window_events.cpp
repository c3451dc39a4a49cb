/*
 * Turns GTK signals of a window, its web view and the desktop settings into named events with JSON
 * payloads for the page. connect_window_events attaches the handlers with the PageChannel as their
 * data, and they send through emit_window_event. The channel also remembers the last size,
 * position and theme, so that a signal that changes none of them sends nothing.
 */
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "shell/page_channel_state.hpp"

namespace rururav::shell {

using nlohmann::json;

std::string current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    // GTK has no default settings object without a display, and the theme then counts as light.
    if (!settings) return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands out a copy of the string, which has to be freed here; the name can also
    // be null.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const std::string theme = name ? name : "";
    g_free(name);
    // Either the preference or the theme name is enough: "Adwaita-dark" is dark even with the
    // preference off. The search is case-sensitive, hence the two spellings.
    const bool dark = prefer_dark || theme.find("dark") != std::string::npos ||
                      theme.find("Dark") != std::string::npos;
    return dark ? "dark" : "light";
}

namespace {

// The window is looked up by label for each event rather than kept as a pointer. Once the core is
// gone or has dropped the window, as on_destroy in window_creation.cpp does, the event is quietly
// discarded.
void emit_window_event(PageChannel* channel, const char* name, const json& payload) {
    auto core = channel->core.lock();
    if (!core) return;
    if (WindowState* state = core->find_window(channel->label))
        deliver_event(*state, name, payload);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) noexcept {
    auto* channel = static_cast<PageChannel*>(data);
    try {
        // GTK sends one signal for both moves and resizes. Going from 800 by 600 at (10, 10) to
        // the same size at (30, 10) sends only "window:moved". The new values are stored before
        // sending, so a repeated signal stays silent.
        if (event->width != channel->width || event->height != channel->height) {
            channel->width = event->width;
            channel->height = event->height;
            emit_window_event(channel, "window:resized",
                              {{"width", event->width}, {"height", event->height}});
        }
        if (event->x != channel->x || event->y != channel->y) {
            channel->x = event->x;
            channel->y = event->y;
            emit_window_event(channel, "window:moved", {{"x", event->x}, {"y", event->y}});
        }
    } catch (...) {
    }
    // FALSE lets GTK's own handling of the signal go on; TRUE would stop it and upset the window's
    // layout.
    return FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) noexcept {
    try {
        emit_window_event(static_cast<PageChannel*>(data),
                          event->in ? "window:focus" : "window:blur", nullptr);
    } catch (...) {
    }
    return FALSE;
}

void on_theme_setting(GObject*, GParamSpec*, gpointer data) noexcept {
    auto* channel = static_cast<PageChannel*>(data);
    try {
        std::string theme = current_theme();
        // Both watched settings lead here, and a change to one need not alter the result: with the
        // dark preference on, a new theme name still gives "dark", and no event is sent.
        if (theme == channel->theme) return;
        channel->theme = std::move(theme);
        emit_window_event(channel, "window:theme-changed", channel->theme);
    } catch (...) {
    }
}

// Files dropped on the web view: their paths go to listening pages. The drop itself is left to
// the web view.
void on_drag_data(GtkWidget*, GdkDragContext*, int x, int y, GtkSelectionData* data, guint, guint,
                  gpointer user_data) noexcept {
    try {
        gchar** uris = gtk_selection_data_get_uris(data);
        // A drag that carries no URIs, such as plain text, gives null.
        if (!uris) return;
        json paths = json::array();
        for (gchar** uri = uris; *uri; ++uri) {
            // A URI that is not a local file, such as a web address, yields null and is left out;
            // if none remains, no event is sent.
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.push_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
        if (!paths.empty())
            emit_window_event(static_cast<PageChannel*>(user_data), "window:drag-drop",
                              {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    } catch (...) {
    }
}

}  // namespace

void connect_window_events(PageChannel& channel, WindowState& state) {
    using glib::SignalConnection;
    PageChannel* data = &channel;
    channel.drag_handler = SignalConnection::connect(channel.view.get(), "drag-data-received",
                                                     G_CALLBACK(on_drag_data), data);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // The theme is recorded before the handlers are connected, so the first notification is
        // compared with a real value.
        channel.theme = current_theme();
        channel.theme_handler = SignalConnection::connect(settings, "notify::gtk-theme-name",
                                                          G_CALLBACK(on_theme_setting), data);
        channel.dark_handler =
            SignalConnection::connect(settings, "notify::gtk-application-prefer-dark-theme",
                                      G_CALLBACK(on_theme_setting), data);
    }
    g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure), data);
    g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_change), data);
    g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_change), data);
}

}  // namespace rururav::shell
