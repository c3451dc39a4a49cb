/*
 * Answers the calls by which a page asks about windows, web views, monitors and the pointer, and
 * lets it toggle a window's maximized state or the developer tools. Calls enter through the table
 * at the end, which pairs command names with functions. A function about one window first resolves
 * it with target_window, then reads GTK or GDK directly and returns JSON; the other monitor and
 * pointer functions start from the default display. Nothing is cached here, so an answer reflects
 * what GTK reports at that moment.
 */
#include "shell/window_commands.hpp"

#include "shell/app_core.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

// The window whose page made the call, or the one named by a "label" argument.
Result<WindowState*> target_window(const command::Call& call) {
    // The calling page's own window is the default, so a missing `label`, or one that is not a
    // string, is no error: {"label": 5} still answers for the caller's window.
    std::string label = call.host->window_label();
    if (const auto it = call.args.find("label"); it != call.args.end() && it->is_string())
        label = it->get<std::string>();
    // A string that names no window is an error and does not fall back to the caller, so a page
    // cannot mistake one window's data for another's.
    WindowState* state = page_host(call).core()->find_window(label);
    if (!state) return fail("window not found: " + label);
    return state;
}

// A window that is not realized has no GdkWindow. The zero state returned then makes each flag
// test built on this read as not set, so toggle_maximize treats such a window as not maximized.
GdkWindowState gdk_state(const WindowState& state) {
    GdkWindow* gdk = gtk_widget_get_window(state.window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

json monitor_json(GdkMonitor* monitor) {
    // Callers pass on whatever GDK gave them, and no monitor becomes JSON null here, so they need
    // no check of their own.
    if (!monitor) return nullptr;
    GdkRectangle geometry{};
    // GDK gives the geometry in application pixels, not device pixels: a 3840 by 2160 panel at
    // scale factor 2 is reported as 1920 by 1080. The scale factor is sent along so that a page
    // can convert.
    gdk_monitor_get_geometry(monitor, &geometry);
    // GDK may not know the model; "name" is then null, but the key stays present.
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", geometry.x}, {"y", geometry.y}}},
            {"size", {{"width", geometry.width}, {"height", geometry.height}}},
            {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
}

// --- window --------------------------------------------------------------------------------

#define WINDOW_QUERY(fn_name, ...)                            \
    Result<json> fn_name(const command::Call& c) {            \
        WindowState& s = *RURURAV_TRY(target_window(c));      \
        [[maybe_unused]] GtkWindow* w = GTK_WINDOW(s.window); \
        __VA_ARGS__                                           \
    }

// A web view that has not been laid out still has GTK's placeholder allocation, 1 by 1, which is
// no useful size. An unrealized view or a width of at most 1 is therefore answered with the
// window's size. The two can differ, since a menu bar takes height from the view: 30 pixels of bar
// in an 800 by 600 window leave 800 by 570.
WINDOW_QUERY(window_inner_size, {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(s.webview), &a);
    if (!gtk_widget_get_realized(GTK_WIDGET(s.webview)) || a.width <= 1) {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return json{{"width", width}, {"height", height}};
    }
    return json{{"width", a.width}, {"height", a.height}};
})
WINDOW_QUERY(window_outer_size, {
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    if (gdk) {
        // The frame extents include the title bar and borders drawn by the window manager. They
        // exist only for a realized window; the fallback after this block gives the size without
        // them.
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return json{{"width", frame.width}, {"height", frame.height}};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return json{{"width", width}, {"height", height}};
})
WINDOW_QUERY(window_inner_position, {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(s.window)) gdk_window_get_origin(gdk, &x, &y);
    return json{{"x", x}, {"y", y}};
})
WINDOW_QUERY(window_outer_position, {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(s.window)) gdk_window_get_frame_extents(gdk, &frame);
    return json{{"x", frame.x}, {"y", frame.y}};
})
WINDOW_QUERY(window_title, {
    const char* title = gtk_window_get_title(w);
    return json(title ? title : "");
})
WINDOW_QUERY(window_is_visible, { return json(gtk_widget_get_visible(s.window) != FALSE); })
WINDOW_QUERY(window_is_focused, { return json(gtk_window_is_active(w) != FALSE); })
WINDOW_QUERY(window_is_maximized,
             { return json((gdk_state(s) & GDK_WINDOW_STATE_MAXIMIZED) != 0); })
WINDOW_QUERY(window_is_minimized,
             { return json((gdk_state(s) & GDK_WINDOW_STATE_ICONIFIED) != 0); })
WINDOW_QUERY(window_is_fullscreen,
             { return json((gdk_state(s) & GDK_WINDOW_STATE_FULLSCREEN) != 0); })
WINDOW_QUERY(window_is_always_on_top,
             { return json((gdk_state(s) & GDK_WINDOW_STATE_ABOVE) != 0); })
WINDOW_QUERY(window_is_resizable, { return json(gtk_window_get_resizable(w) != FALSE); })
WINDOW_QUERY(window_is_decorated, { return json(gtk_window_get_decorated(w) != FALSE); })
WINDOW_QUERY(window_is_closable, { return json(gtk_window_get_deletable(w) != FALSE); })
WINDOW_QUERY(window_is_enabled, { return json(gtk_widget_is_sensitive(s.window) != FALSE); })
WINDOW_QUERY(window_is_maximizable,
             { return json(s.config.maximizable && gtk_window_get_resizable(w)); })
WINDOW_QUERY(window_is_minimizable, { return json(s.config.minimizable); })
WINDOW_QUERY(window_scale_factor, { return json(gtk_widget_get_scale_factor(s.window)); })
WINDOW_QUERY(window_theme, { return json(current_theme()); })
WINDOW_QUERY(window_current_monitor, {
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    GdkDisplay* display = gtk_widget_get_display(s.window);
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
})
// The one window change a page may make.
WINDOW_QUERY(window_toggle_maximize, {
    toggle_maximize(s);
    return json(nullptr);
})

#undef WINDOW_QUERY

Result<json> window_get_all(const command::Call& c) {
    // A page gets labels only and can hand one back as the `label` argument of the commands that
    // go through target_window.
    json labels = json::array();
    for (const auto& [label, _] : page_host(c).core()->windows) labels.push_back(label);
    return labels;
}

Result<json> window_available_monitors(const command::Call&) {
    json out = json::array();
    GdkDisplay* display = gdk_display_get_default();
    // No display gives an empty array rather than an error, so a page can loop over the answer in
    // either case.
    if (!display) return out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return out;
}

Result<json> window_primary_monitor(const command::Call&) {
    GdkDisplay* display = gdk_display_get_default();
    // The result is null without a display and also when no monitor is marked as primary, so a
    // page must expect null even with monitors attached.
    return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
}

Result<json> window_monitor_from_point(const command::Call& c) {
    const auto x = c.args.find("x");
    const auto y = c.args.find("y");
    // Both coordinates are required. Integers and fractions are both accepted, as both are read as
    // double below.
    if (x == c.args.end() || y == c.args.end() || !x->is_number() || !y->is_number())
        return fail("invalid args: `x` and `y` must be numbers");
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return json(nullptr);
    // A point outside the int range (or not finite) lies on no monitor; converting it would be
    // undefined.
    const double fx = x->get<double>();
    const double fy = y->get<double>();
    // The limit lies below the largest 32-bit int, 2147483647, so whatever passes this test can be
    // floored and cast. NaN needs the isfinite test, because a comparison with it is false and
    // would let it through.
    constexpr double kLimit = 1e9;
    if (!std::isfinite(fx) || !std::isfinite(fy) || std::fabs(fx) > kLimit ||
        std::fabs(fy) > kLimit)
        return json(nullptr);
    // Rounding goes down, not toward zero, so that points just left of or above the origin keep
    // their side: -0.5 becomes -1, where a plain cast would give 0 and pick the monitor that
    // starts at 0.
    const int px = static_cast<int>(std::floor(fx));
    const int py = static_cast<int>(std::floor(fy));
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        // The right and bottom edges are exclusive, so adjoining monitors never both claim a
        // point. With one monitor at x 0 and width 1920 and the next starting at 1920, a point at
        // x 1919 is on the first and 1920 on the second. Where monitors overlap, as when mirrored,
        // the lowest index wins.
        if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height)
            return monitor_json(monitor);
    }
    // A point in a gap between monitors, or beyond them, is a valid question with the answer null,
    // not an error.
    return json(nullptr);
}

Result<json> window_cursor_position(const command::Call&) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A missing display, seat or pointer each ends up here as null. This is an error, since no
    // pair of coordinates could stand for "no pointer".
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return json{{"x", x}, {"y", y}};
}

// --- webview -------------------------------------------------------------------------------

Result<json> webview_get_all(const command::Call& c) {
    // A window holds one web view, which goes by the window's label, so both fields carry the same
    // value.
    json out = json::array();
    for (const auto& [label, _] : page_host(c).core()->windows)
        out.push_back({{"label", label}, {"window_label", label}});
    return out;
}

Result<json> webview_size(const command::Call& c) {
    auto found = RURURAV_TRY(target_window(c));
    GtkAllocation a{};
    // Unlike window_inner_size this has no fallback: before layout the page gets the placeholder
    // allocation as it is.
    gtk_widget_get_allocation(GTK_WIDGET((found)->webview), &a);
    return json{{"width", a.width}, {"height", a.height}};
}

Result<json> webview_position(const command::Call& c) {
    auto found = RURURAV_TRY(target_window(c));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET((found)->webview), &a);
    // This is the view's place inside its window, not on the screen; a menu bar above the view
    // shows up as a larger y.
    return json{{"x", a.x}, {"y", a.y}};
}

Result<json> webview_toggle_devtools(const command::Call& c) {
    auto found = RURURAV_TRY(target_window(c));
    WebKitWebView* view = (found)->webview;
    // create_window turns this setting on only when NDEBUG is not defined, so other builds
    // normally end here with the error.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        return fail("the developer tools are not available in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // An inspector can be open in a window of its own, where it is not attached but does have a
    // web view. Both tests are needed to recognise it as open and close it.
    if (webkit_web_inspector_is_attached(inspector) ||
        webkit_web_inspector_get_web_view(inspector) != nullptr)
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return json(nullptr);
}
}  // namespace

std::vector<command::NamedHandler> window_command_handlers() {
    using command::answer_with;
    // The functions above are local to this file, so a new one is out of a page's reach until it
    // has an entry here. The names are the strings a page calls by, and changing one breaks its
    // callers.
    return {
        {"plugin:window|available_monitors", answer_with(window_available_monitors)},
        {"plugin:window|current_monitor", answer_with(window_current_monitor)},
        {"plugin:window|cursor_position", answer_with(window_cursor_position)},
        {"plugin:window|get_all_windows", answer_with(window_get_all)},
        {"plugin:window|inner_position", answer_with(window_inner_position)},
        {"plugin:window|inner_size", answer_with(window_inner_size)},
        {"plugin:window|internal_toggle_maximize", answer_with(window_toggle_maximize)},
        {"plugin:window|is_always_on_top", answer_with(window_is_always_on_top)},
        {"plugin:window|is_closable", answer_with(window_is_closable)},
        {"plugin:window|is_decorated", answer_with(window_is_decorated)},
        {"plugin:window|is_enabled", answer_with(window_is_enabled)},
        {"plugin:window|is_focused", answer_with(window_is_focused)},
        {"plugin:window|is_fullscreen", answer_with(window_is_fullscreen)},
        {"plugin:window|is_maximizable", answer_with(window_is_maximizable)},
        {"plugin:window|is_maximized", answer_with(window_is_maximized)},
        {"plugin:window|is_minimizable", answer_with(window_is_minimizable)},
        {"plugin:window|is_minimized", answer_with(window_is_minimized)},
        {"plugin:window|is_resizable", answer_with(window_is_resizable)},
        {"plugin:window|is_visible", answer_with(window_is_visible)},
        {"plugin:window|monitor_from_point", answer_with(window_monitor_from_point)},
        {"plugin:window|outer_position", answer_with(window_outer_position)},
        {"plugin:window|outer_size", answer_with(window_outer_size)},
        {"plugin:window|primary_monitor", answer_with(window_primary_monitor)},
        {"plugin:window|scale_factor", answer_with(window_scale_factor)},
        {"plugin:window|theme", answer_with(window_theme)},
        {"plugin:window|title", answer_with(window_title)},
        {"plugin:webview|get_all_webviews", answer_with(webview_get_all)},
        {"plugin:webview|webview_size", answer_with(webview_size)},
        {"plugin:webview|webview_position", answer_with(webview_position)},
        {"plugin:webview|internal_toggle_devtools", answer_with(webview_toggle_devtools)},
    };
}

void toggle_maximize(WindowState& state) {
    GtkWindow* window = GTK_WINDOW(state.window);
    // The toggle command answers null whether or not anything changed, so a page that needs the
    // outcome has to ask is_maximized.
    if (!state.config.maximizable || !gtk_window_get_resizable(window)) return;
    // The flag is read from GDK each time, so a window maximized by the user through the window
    // manager is restored as well. Both calls below are requests to the window manager, and the
    // flag changes only once it has acted.
    if ((gdk_state(state) & GDK_WINDOW_STATE_MAXIMIZED) != 0)
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

}  // namespace rururav::shell
