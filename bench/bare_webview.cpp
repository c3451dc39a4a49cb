// The floor for "a window with the dashboard": GTK 3 and WebKitGTK 4.1 with nothing else. Opens a
// 1200x800 window on the URL given as the only argument and prints "page loaded" once the first
// load has finished (a failed load prints "load failed: <text>" and ends with status 1). SIGUSR1
// hides the window, so idle cost can be compared with the window hidden as well as shown; SIGUSR2
// shows it again, so the time to show a hidden window can be compared too.
//
// Deliberately the bare minimum: default web context and settings, no tray, no bus, no threads of
// its own. Everything lives for the whole process on the main thread.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

struct State {
    GtkWidget* window = nullptr;
    bool reported = false;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* state = static_cast<State*>(data);
    if (event != WEBKIT_LOAD_FINISHED || state->reported) return;
    state->reported = true;
    std::puts("page loaded");
    std::fflush(stdout);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer) noexcept {
    std::printf("load failed: %s: %s\n", uri, error->message);
    std::fflush(stdout);
    std::exit(1);
}

gboolean on_hide_signal(gpointer data) noexcept {
    gtk_widget_hide(static_cast<State*>(data)->window);
    return G_SOURCE_CONTINUE;
}

gboolean on_show_signal(gpointer data) noexcept {
    gtk_window_present(GTK_WINDOW(static_cast<State*>(data)->window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    State state;
    state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state.window), "Bench WebView");
    gtk_window_set_default_size(GTK_WINDOW(state.window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(state.window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(state.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGUSR1, on_hide_signal, &state);
    g_unix_signal_add(SIGUSR2, on_show_signal, &state);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(state.window);
    gtk_main();
    return 0;
}
