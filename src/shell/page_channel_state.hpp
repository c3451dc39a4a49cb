#pragma once

// The state of one window's page channel, as the shell's channel files share it (page_channel.cpp:
// the calls, the listeners and the page's resource table; window_events.cpp: the window's own
// events for the page). Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "glib/object_ptr.hpp"
#include "glib/signal_connection.hpp"
#include "shell/app_core.hpp"
#include "shell/page_resources.hpp"

namespace rururav::shell {

struct Listener {
    std::string event;
    std::int64_t handler = 0;
};

// The channel of one window. Owned by the window object (object data), so it lives exactly as
// long as the window; it holds its own reference to the web view and disconnects from it when it
// goes, so no signal reaches a freed channel.
struct PageChannel {
    static constexpr const char* kKey = "rururav-command-channel";

    std::weak_ptr<AppCore> core;
    std::string label;
    glib::ObjectPtr<WebKitWebView> view;
    // Declared after the view: they go first, while the view is still ours.
    glib::SignalConnection message_handler;
    glib::SignalConnection load_handler;
    glib::SignalConnection policy_handler;
    glib::SignalConnection drag_handler;
    glib::SignalConnection theme_handler;  // of the toolkit's settings, which outlive the channel
    glib::SignalConnection dark_handler;
    // The token of the document the view shows, as announced by the channel's extension; empty
    // while no document of the frontend's origin is shown.
    std::string document;
    // A load has started and not yet committed or ended.
    bool loading = false;
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_listener = 1;
    ResourceTable resources;
    std::string theme;  // the theme last told to the page
    // The last geometry told to the page, so only real changes become events.
    int width = -1, height = -1, x = INT32_MIN, y = INT32_MIN;
};

inline PageChannel* channel_of(WindowState& state) {
    return state.window ? static_cast<PageChannel*>(
                              g_object_get_data(G_OBJECT(state.window), PageChannel::kKey))
                        : nullptr;
}

// Connects the window's own events (size, position, focus, theme, dropped files) to the page's
// listeners (window_events.cpp). The window's signals end with the window, which also ends the
// channel; the others are the channel's connections.
void connect_window_events(PageChannel& channel, WindowState& state);

}  // namespace rururav::shell
