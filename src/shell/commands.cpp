#include "shell/commands.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/task_runtime.hpp"
#include "base/working_directory.hpp"
#include "components/opener/opener.hpp"
#include "components/updater/check.hpp"
#include "components/updater/config.hpp"
#include "components/updater/download.hpp"
#include "components/updater/install.hpp"
#include "components/updater/package_kind.hpp"
#include "glib/main_loop.hpp"
#include "shell/app_core.hpp"
#include "shell/command_args.hpp"
#include "shell/ipc.hpp"
#include "shell/ipc_message.hpp"

namespace rururav::shell {

using nlohmann::json;

Result<std::string> string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return fail(std::string("invalid args: `") + name + "` must be a string");
    return it->get<std::string>();
}

Result<std::vector<std::string>> strings_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_array())
        return fail(std::string("invalid args: `") + name + "` must be an array of strings");
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string())
            return fail(std::string("invalid args: `") + name + "` must be an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<bool> bool_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_boolean())
        return fail(std::string("invalid args: `") + name + "` must be true or false");
    return it->get<bool>();
}

Result<std::uint32_t> rid_value(const json& value, const char* name) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
        value.get<std::uint64_t>() > UINT32_MAX)
        return fail(std::string("invalid args: `") + name + "` must be a resource id");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

Result<std::uint32_t> rid_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end()) return fail(std::string("invalid args: `") + name + "` must be a resource id");
    return rid_value(*it, name);
}

namespace {

// The version of this desktop shell, reported by plugin:app|app_shell_version. It moves with the
// shell's own interface, not with the product.
constexpr std::string_view kShellVersion = "1.0.0";

constexpr std::string_view kNoProgramText = "no program is in the launcher's scope";

// The window whose page made the call, or the one named by a "label" argument.
Result<WindowState*> target_window(const CommandCall& call) {
    std::string label = call.window_label;
    if (const auto it = call.args.find("label"); it != call.args.end() && it->is_string())
        label = it->get<std::string>();
    WindowState* state = call.core->find_window(label);
    if (!state) return fail("window not found: " + label);
    return state;
}

GdkWindowState gdk_state(const WindowState& state) {
    GdkWindow* gdk = gtk_widget_get_window(state.window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", geometry.x}, {"y", geometry.y}}},
            {"size", {{"width", geometry.width}, {"height", geometry.height}}},
            {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
}

using SyncHandler = SyncCommandHandler;
using AsyncHandler = void (*)(const CommandCall&, Responder);

// --- app -----------------------------------------------------------------------------------

Result<json> app_name(const CommandCall& c) { return json(c.core->context.product_name); }
Result<json> app_version(const CommandCall& c) { return json(c.core->context.version); }
Result<json> app_identifier(const CommandCall& c) { return json(c.core->context.identifier); }
Result<json> app_bundle_type(const CommandCall&) {
    return json(std::string(updater::package_kind_name(updater::current_package_kind())));
}
Result<json> app_shell_version(const CommandCall&) { return json(std::string(kShellVersion)); }
Result<json> app_ack(const CommandCall&) { return json(nullptr); }

// --- path ----------------------------------------------------------------------------------

Result<json> path_cmd_normalize(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    return json(path_normalize(*path));
}

Result<json> path_cmd_join(const CommandCall& c) {
    auto paths = strings_arg(c.args, "paths");
    if (!paths) return fail(paths.error());
    return json(path_join(*paths));
}

Result<json> path_cmd_resolve(const CommandCall& c) {
    auto paths = strings_arg(c.args, "paths");
    if (!paths) return fail(paths.error());
    std::string resolved;
    for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (it->front() == '/') break;
    }
    if (resolved.empty() || resolved.front() != '/') {
        std::error_code ec;
        auto cwd = appimage_user_directory();
        if (cwd.empty()) cwd = std::filesystem::current_path(ec);
        if (ec) return fail(Error::from_errno("the working directory", ec.value()));
        resolved = resolved.empty() ? cwd.string() : cwd.string() + "/" + resolved;
    }
    return json(path_normalize(resolved));
}

Result<json> path_cmd_dirname(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    return json(path_dirname(*path));
}

Result<json> path_cmd_basename(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    std::string ext;
    if (const auto it = c.args.find("ext"); it != c.args.end() && it->is_string())
        ext = it->get<std::string>();
    return json(path_basename(*path, ext));
}

Result<json> path_cmd_extname(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    return json(path_extname(*path));
}

Result<json> path_cmd_is_absolute(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    return json(!path->empty() && path->front() == '/');
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : fallback;
}

// The well-known directories by name; the application's own ones end in the identifier.
Result<std::string> well_known_directory(const CommandCall& c, const std::string& name) {
    const std::string home = g_get_home_dir();
    const std::string& id = c.core->context.identifier;
    auto user_dir = [](GUserDirectory which) -> Result<std::string> {
        const char* dir = g_get_user_special_dir(which);
        if (!dir) return fail("the directory is not known on this system");
        return std::string(dir);
    };
    if (name == "home") return home;
    if (name == "data" || name == "local_data") return std::string(g_get_user_data_dir());
    if (name == "config") return std::string(g_get_user_config_dir());
    if (name == "cache") return std::string(g_get_user_cache_dir());
    if (name == "runtime") return std::string(g_get_user_runtime_dir());
    if (name == "temp") return std::string(g_get_tmp_dir());
    if (name == "fonts") return std::string(g_get_user_data_dir()) + "/fonts";
    if (name == "state") return env_or("XDG_STATE_HOME", home + "/.local/state");
    if (name == "app_data" || name == "app_local_data")
        return std::string(g_get_user_data_dir()) + "/" + id;
    if (name == "app_config") return std::string(g_get_user_config_dir()) + "/" + id;
    if (name == "app_cache") return std::string(g_get_user_cache_dir()) + "/" + id;
    if (name == "app_log") return std::string(g_get_user_data_dir()) + "/" + id + "/logs";
    if (name == "executable") return c.core->executable.parent_path().string();
    if (name == "resources") {
        auto dir = AppHandle(c.core).resource_dir();
        if (!dir) return fail(dir.error());
        return dir->string();
    }
    if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
    if (name == "documents") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "downloads") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "music") return user_dir(G_USER_DIRECTORY_MUSIC);
    if (name == "pictures") return user_dir(G_USER_DIRECTORY_PICTURES);
    if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "templates") return user_dir(G_USER_DIRECTORY_TEMPLATES);
    if (name == "videos") return user_dir(G_USER_DIRECTORY_VIDEOS);
    return fail("unknown directory: " + name);
}

Result<json> path_cmd_resolve_directory(const CommandCall& c) {
    auto name = string_arg(c.args, "directory");
    if (!name) return fail(name.error());
    auto dir = well_known_directory(c, *name);
    if (!dir) return fail(dir.error());
    std::string path;
    if (const auto it = c.args.find("path"); it != c.args.end() && it->is_string())
        path = it->get<std::string>();
    if (path.empty()) return json(path_normalize(*dir));
    if (path.front() == '/') return fail("invalid args: `path` must be relative");
    return json(path_join({*dir, path}));
}

// --- window --------------------------------------------------------------------------------

#define WINDOW_QUERY(fn_name, ...)                               \
    Result<json> fn_name(const CommandCall& c) {                 \
        auto found = target_window(c);                           \
        if (!found) return fail(found.error());                  \
        [[maybe_unused]] WindowState& s = **found;               \
        [[maybe_unused]] GtkWindow* w = GTK_WINDOW(s.window);    \
        __VA_ARGS__                                              \
    }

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

Result<json> window_get_all(const CommandCall& c) {
    json labels = json::array();
    for (const auto& [label, _] : c.core->windows) labels.push_back(label);
    return labels;
}

Result<json> window_available_monitors(const CommandCall&) {
    json out = json::array();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return out;
}

Result<json> window_primary_monitor(const CommandCall&) {
    GdkDisplay* display = gdk_display_get_default();
    return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
}

Result<json> window_monitor_from_point(const CommandCall& c) {
    const auto x = c.args.find("x");
    const auto y = c.args.find("y");
    if (x == c.args.end() || y == c.args.end() || !x->is_number() || !y->is_number())
        return fail("invalid args: `x` and `y` must be numbers");
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return json(nullptr);
    // A point outside the int range (or not finite) lies on no monitor; converting it would be
    // undefined.
    const double fx = x->get<double>();
    const double fy = y->get<double>();
    constexpr double kLimit = 1e9;
    if (!std::isfinite(fx) || !std::isfinite(fy) || std::fabs(fx) > kLimit || std::fabs(fy) > kLimit)
        return json(nullptr);
    const int px = static_cast<int>(std::floor(fx));
    const int py = static_cast<int>(std::floor(fy));
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height)
            return monitor_json(monitor);
    }
    return json(nullptr);
}

Result<json> window_cursor_position(const CommandCall&) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return json{{"x", x}, {"y", y}};
}

// --- webview -------------------------------------------------------------------------------

Result<json> webview_get_all(const CommandCall& c) {
    json out = json::array();
    for (const auto& [label, _] : c.core->windows)
        out.push_back({{"label", label}, {"window_label", label}});
    return out;
}

Result<json> webview_size(const CommandCall& c) {
    auto found = target_window(c);
    if (!found) return fail(found.error());
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET((*found)->webview), &a);
    return json{{"width", a.width}, {"height", a.height}};
}

Result<json> webview_position(const CommandCall& c) {
    auto found = target_window(c);
    if (!found) return fail(found.error());
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET((*found)->webview), &a);
    return json{{"x", a.x}, {"y", a.y}};
}

Result<json> webview_toggle_devtools(const CommandCall& c) {
    auto found = target_window(c);
    if (!found) return fail(found.error());
    WebKitWebView* view = (*found)->webview;
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        return fail("the developer tools are not available in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_is_attached(inspector) ||
        webkit_web_inspector_get_web_view(inspector) != nullptr)
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return json(nullptr);
}

// --- event ---------------------------------------------------------------------------------

Result<std::string> event_arg(const json& args) {
    auto name = string_arg(args, "event");
    if (!name) return fail(name.error());
    if (!valid_event_name(*name)) return fail("invalid event name: " + *name);
    return name;
}

Result<json> event_listen(const CommandCall& c) {
    auto name = event_arg(c.args);
    if (!name) return fail(name.error());
    const auto handler = c.args.find("handler");
    if (handler == c.args.end() || !handler->is_number_integer())
        return fail("invalid args: `handler` must be a callback id");
    WindowState* state = c.core->find_window(c.window_label);
    if (!state) return fail("window not found: " + c.window_label);
    auto id = add_listener(*state, *name, handler->get<std::int64_t>());
    if (!id) return fail(id.error());
    return json(*id);
}

Result<json> event_unlisten(const CommandCall& c) {
    auto name = event_arg(c.args);
    if (!name) return fail(name.error());
    const auto id = c.args.find("event_id");
    if (id == c.args.end() || !id->is_number_unsigned())
        return fail("invalid args: `event_id` must be a listener id");
    WindowState* state = c.core->find_window(c.window_label);
    if (!state) return fail("window not found: " + c.window_label);
    remove_listener(*state, *name, id->get<std::uint64_t>());
    return json(nullptr);
}

json payload_of(const json& args) {
    const auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

Result<json> event_emit(const CommandCall& c) {
    auto name = event_arg(c.args);
    if (!name) return fail(name.error());
    emit_event(*c.core, nullptr, *name, payload_of(c.args));
    return json(nullptr);
}

Result<json> event_emit_to(const CommandCall& c) {
    auto name = event_arg(c.args);
    if (!name) return fail(name.error());
    auto target = string_arg(c.args, "target");
    if (!target) return fail(target.error());
    emit_event(*c.core, &*target, *name, payload_of(c.args));
    return json(nullptr);
}

// --- opener and shell ----------------------------------------------------------------------

const UrlScope* opener_scope(const Context& context) {
    for (const auto& scope : context.url_scopes)
        if (scope.component == "opener") return &scope;
    return nullptr;
}

// Hands url to the default handler when the opener's URL scope allows it.
Result<json> open_in_scope(const CommandCall& c, const std::string& url) {
    if (!url_in_scope(url, opener_scope(c.core->context)))
        return fail("URL not allowed by the scope: " + url);
    if (auto opened = opener::open_url(url); !opened) return fail(opened.error());
    return json(nullptr);
}

Result<json> opener_open_url(const CommandCall& c) {
    auto url = string_arg(c.args, "url");
    if (!url) return fail(url.error());
    if (const auto with = c.args.find("with"); with != c.args.end() && !with->is_null())
        return fail("opening with a chosen program is not allowed");
    return open_in_scope(c, *url);
}

// Shows the item's folder in the file manager. Paths only, no URLs; the item must exist.
Result<json> opener_reveal_item_in_dir(const CommandCall& c) {
    std::vector<std::string> paths;
    if (auto many = strings_arg(c.args, "paths")) {
        paths = std::move(*many);
    } else if (auto one = string_arg(c.args, "path")) {
        paths.push_back(std::move(*one));
    } else {
        return fail("invalid args: `path` must be a string");
    }
    if (paths.empty()) return fail("invalid args: no path given");
    for (const auto& path : paths) {
        if (path.empty() || path.front() != '/') return fail("the path must be absolute: " + path);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return fail("no such file or directory: " + path);
        const auto dir = std::filesystem::path(path).lexically_normal().parent_path();
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &error);
        if (!uri) {
            std::string text = error ? error->message : "not a valid path";
            g_clear_error(&error);
            return fail(text);
        }
        const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (!ok) {
            std::string text = error ? error->message : "no program to show the folder";
            g_clear_error(&error);
            return fail(text);
        }
    }
    return json(nullptr);
}

// The launcher's program scope is empty: every program is refused before anything is started.
Result<json> shell_refuse_program(const CommandCall& c) {
    std::string program;
    if (const auto it = c.args.find("program"); it != c.args.end() && it->is_string())
        program = it->get<std::string>();
    return fail("Program " + (program.empty() ? std::string("(none)") : program) +
                " not allowed: " + std::string(kNoProgramText));
}

Result<json> shell_open(const CommandCall& c) {
    auto path = string_arg(c.args, "path");
    if (!path) return fail(path.error());
    if (const auto with = c.args.find("with"); with != c.args.end() && !with->is_null())
        return fail(std::string(kNoProgramText));
    return open_in_scope(c, *path);
}

Result<json> shell_stdin_write(const CommandCall& c) {
    std::string pid = "?";
    if (const auto it = c.args.find("pid"); it != c.args.end() && it->is_number_integer())
        pid = std::to_string(it->get<std::int64_t>());
    return fail("no started program with pid " + pid + ": no program is in the launcher's scope");
}

// --- resources and updater -----------------------------------------------------------------

Result<json> resources_close(const CommandCall& c) {
    auto rid = rid_arg(c.args);
    if (!rid) return fail(rid.error());
    WindowState* state = c.core->find_window(c.window_label);
    if (!state || !close_resource(*state, *rid))
        return fail("no resource with id " + std::to_string(*rid));
    return json(nullptr);
}

// An update found by plugin:updater|check, held by the page until it closes it. Main thread,
// except the record and the package, which a worker reads while the resource is busy (nobody
// changes them then).
struct UpdateResource final : Resource {
    explicit UpdateResource(updater::UpdateRecord r) : record(std::move(r)) {}
    const updater::UpdateRecord record;
    // The package as downloaded, not yet verified: the installation verifies it first.
    std::shared_ptr<const std::vector<std::uint8_t>> package;
    bool busy = false;  // a download or installation of this update is running
};

// Runs work on the task run time and answers on the main thread. Only a weak reference to the
// application crosses over to the worker.
void on_worker(std::function<Result<json>()> work, std::function<Result<json>(Result<json>)> finish,
               Responder respond) {
    TaskRuntime::shared().spawn([work = std::move(work), finish = std::move(finish),
                                 respond = std::move(respond)]() mutable {
        Result<json> outcome = fail("the command failed");
        try {
            outcome = work();
        } catch (const std::exception& e) {
            outcome = fail(std::string("the command failed: ") + e.what());
        }
        glib::post([finish = std::move(finish), respond = std::move(respond),
                    outcome = std::move(outcome)]() mutable {
            Result<json> answer = fail("the command failed");
            try {
                answer = finish(std::move(outcome));
            } catch (const std::exception& e) {
                answer = fail(std::string("the command failed: ") + e.what());
            }
            respond(std::move(answer));
        });
    });
}

// The updater is configured from the compiled-in manifest only: the page cannot change the
// endpoints, the key, the headers or the timeout, so its arguments are not read.
void updater_check(const CommandCall& c, Responder respond) {
    const auto section = json::parse(c.core->context.updater_config_json, nullptr, false);
    if (section.is_discarded()) {
        respond(fail("the updater configuration is not valid JSON"));
        return;
    }
    auto config = updater::parse_updater_config(section);
    if (!config) {
        respond(fail(config.error()));
        return;
    }
    config->max_package_bytes = c.core->context.update_package_limit;
    auto found = std::make_shared<std::optional<updater::UpdateRecord>>();
    auto work = [config = std::move(*config), version = c.core->context.version,
                 found]() mutable -> Result<json> {
        auto updater = updater::Updater::create(std::move(config), version);
        if (!updater) return fail(updater.error());
        auto record = updater->check();
        if (!record) return fail(record.error());
        *found = std::move(*record);
        return json(nullptr);
    };
    auto finish = [core = std::weak_ptr<AppCore>(c.core), label = c.window_label,
                   found](Result<json> outcome) -> Result<json> {
        if (!outcome) return outcome;
        if (!found->has_value()) return json(nullptr);
        auto strong = core.lock();
        WindowState* state = strong ? strong->find_window(label) : nullptr;
        if (!state) return fail("window not found: " + label);
        const updater::UpdateRecord& record = **found;
        json out{{"version", record.version},
                 {"current_version", record.current_version},
                 {"body", record.notes ? json(*record.notes) : json(nullptr)},
                 {"date", nullptr},
                 {"raw_json", record.raw_json}};
        if (const auto it = record.raw_json.find("pub_date");
            it != record.raw_json.end() && it->is_string())
            out["date"] = *it;
        auto rid = add_resource(*state, std::make_shared<UpdateResource>(std::move(**found)));
        if (!rid) return fail(rid.error());
        out["rid"] = *rid;
        return out;
    };
    on_worker(std::move(work), std::move(finish), std::move(respond));
}

// The update held under the call's "rid", claimed for one download or installation.
Result<std::shared_ptr<UpdateResource>> claim_update(const CommandCall& c) {
    auto rid = rid_arg(c.args);
    if (!rid) return fail(rid.error());
    WindowState* state = c.core->find_window(c.window_label);
    auto update = state ? std::dynamic_pointer_cast<UpdateResource>(find_resource(*state, *rid))
                        : nullptr;
    if (!update) return fail("no update with id " + std::to_string(*rid));
    if (update->busy) return fail("the update is already being downloaded or installed");
    update->busy = true;
    return update;
}

updater::InstallTarget install_target(const updater::UpdateRecord& record) {
    return {std::string(updater::package_kind_name(record.env.kind)), record.env.executable,
            record.version};
}

// Claims the call's update, runs work on a worker, and on the main thread releases the claim (and,
// when the work succeeded, runs on_success) before answering.
void run_claimed_update(const CommandCall& c, Responder respond,
                        std::function<Result<json>(const UpdateResource&)> work,
                        std::function<void(UpdateResource&)> on_success = nullptr) {
    auto update = claim_update(c);
    if (!update) {
        respond(fail(update.error()));
        return;
    }
    auto held = *update;
    on_worker([held, work = std::move(work)] { return work(*held); },
              [held, on_success = std::move(on_success)](Result<json> outcome) -> Result<json> {
                  held->busy = false;
                  if (outcome && on_success) on_success(*held);
                  return outcome;
              },
              std::move(respond));
}

void updater_download(const CommandCall& c, Responder respond) {
    auto package = std::make_shared<std::vector<std::uint8_t>>();
    run_claimed_update(
        c, std::move(respond),
        [package](const UpdateResource& update) -> Result<json> {
            auto bytes = updater::download(update.record, nullptr, nullptr);
            if (!bytes) return fail(bytes.error());
            *package = std::move(*bytes);
            return json(nullptr);
        },
        [package](UpdateResource& update) { update.package = package; });
}

// Installs a downloaded update; the package's signature is checked against the compiled-in key
// before anything is written. (The claim keeps a download from replacing the package meanwhile.)
void updater_install(const CommandCall& c, Responder respond) {
    run_claimed_update(c, std::move(respond), [](const UpdateResource& update) -> Result<json> {
        if (!update.package) return fail("the update has not been downloaded");
        const auto& record = update.record;
        if (auto installed = updater::verify_and_install(*update.package, record.signature,
                                                         record.config.pubkey,
                                                         install_target(record));
            !installed)
            return fail(installed.error());
        return json(nullptr);
    });
}

void updater_download_and_install(const CommandCall& c, Responder respond) {
    run_claimed_update(c, std::move(respond), [](const UpdateResource& update) -> Result<json> {
        if (auto installed = updater::download_and_install(update.record, nullptr, nullptr);
            !installed)
            return fail(installed.error());
        return json(nullptr);
    });
}

struct Entry {
    SyncHandler sync = nullptr;
    AsyncHandler async = nullptr;
};

const std::map<std::string, Entry, std::less<>>& handlers() {
    static std::map<std::string, Entry, std::less<>> table = {
        {"plugin:app|name", {app_name}},
        {"plugin:app|version", {app_version}},
        {"plugin:app|identifier", {app_identifier}},
        {"plugin:app|bundle_type", {app_bundle_type}},
        {"plugin:app|app_shell_version", {app_shell_version}},
        {"plugin:app|register_listener", {app_ack}},
        {"plugin:app|remove_listener", {app_ack}},
        {"plugin:path|join", {path_cmd_join}},
        {"plugin:path|normalize", {path_cmd_normalize}},
        {"plugin:path|resolve", {path_cmd_resolve}},
        {"plugin:path|dirname", {path_cmd_dirname}},
        {"plugin:path|basename", {path_cmd_basename}},
        {"plugin:path|extname", {path_cmd_extname}},
        {"plugin:path|is_absolute", {path_cmd_is_absolute}},
        {"plugin:path|resolve_directory", {path_cmd_resolve_directory}},
        {"plugin:window|available_monitors", {window_available_monitors}},
        {"plugin:window|current_monitor", {window_current_monitor}},
        {"plugin:window|cursor_position", {window_cursor_position}},
        {"plugin:window|get_all_windows", {window_get_all}},
        {"plugin:window|inner_position", {window_inner_position}},
        {"plugin:window|inner_size", {window_inner_size}},
        {"plugin:window|internal_toggle_maximize", {window_toggle_maximize}},
        {"plugin:window|is_always_on_top", {window_is_always_on_top}},
        {"plugin:window|is_closable", {window_is_closable}},
        {"plugin:window|is_decorated", {window_is_decorated}},
        {"plugin:window|is_enabled", {window_is_enabled}},
        {"plugin:window|is_focused", {window_is_focused}},
        {"plugin:window|is_fullscreen", {window_is_fullscreen}},
        {"plugin:window|is_maximizable", {window_is_maximizable}},
        {"plugin:window|is_maximized", {window_is_maximized}},
        {"plugin:window|is_minimizable", {window_is_minimizable}},
        {"plugin:window|is_minimized", {window_is_minimized}},
        {"plugin:window|is_resizable", {window_is_resizable}},
        {"plugin:window|is_visible", {window_is_visible}},
        {"plugin:window|monitor_from_point", {window_monitor_from_point}},
        {"plugin:window|outer_position", {window_outer_position}},
        {"plugin:window|outer_size", {window_outer_size}},
        {"plugin:window|primary_monitor", {window_primary_monitor}},
        {"plugin:window|scale_factor", {window_scale_factor}},
        {"plugin:window|theme", {window_theme}},
        {"plugin:window|title", {window_title}},
        {"plugin:webview|get_all_webviews", {webview_get_all}},
        {"plugin:webview|webview_size", {webview_size}},
        {"plugin:webview|webview_position", {webview_position}},
        {"plugin:webview|internal_toggle_devtools", {webview_toggle_devtools}},
        {"plugin:event|listen", {event_listen}},
        {"plugin:event|unlisten", {event_unlisten}},
        {"plugin:event|emit", {event_emit}},
        {"plugin:event|emit_to", {event_emit_to}},
        {"plugin:opener|open_url", {opener_open_url}},
        {"plugin:opener|reveal_item_in_dir", {opener_reveal_item_in_dir}},
        {"plugin:shell|execute", {shell_refuse_program}},
        {"plugin:shell|spawn", {shell_refuse_program}},
        {"plugin:shell|open", {shell_open}},
        {"plugin:shell|stdin_write", {shell_stdin_write}},
        {"plugin:updater|check", {nullptr, updater_check}},
        {"plugin:updater|download", {nullptr, updater_download}},
        {"plugin:updater|install", {nullptr, updater_install}},
        {"plugin:updater|download_and_install", {nullptr, updater_download_and_install}},
        {"plugin:resources|close", {resources_close}},
    };
    static const bool with_native = [] {
        for (const auto& [name, handler] : native_object_handlers())
            table.emplace(std::string(name), Entry{handler});
        return true;
    }();
    (void)with_native;
    return table;
}

}  // namespace

bool has_command_handler(std::string_view command) {
    return handlers().find(command) != handlers().end();
}

void run_command(CommandCall call, Responder respond) {
    const auto it = handlers().find(call.command);
    if (it == handlers().end()) {
        respond(fail("Command " + call.command + " not found"));
        return;
    }
    if (it->second.async) {
        // An async handler owns respond from here on; if it throws before passing it on, the
        // guard below answers instead, so the page's promise always settles.
        auto answered = std::make_shared<bool>(false);
        Responder once = [answered, respond](Result<json> result) {
            if (*answered) return;
            *answered = true;
            respond(std::move(result));
        };
        try {
            it->second.async(call, once);
        } catch (const std::exception& e) {
            once(fail(std::string("the command failed: ") + e.what()));
        }
        return;
    }
    Result<json> result = fail("the command failed");
    try {
        result = it->second.sync(call);
    } catch (const std::exception& e) {
        result = fail(std::string("the command failed: ") + e.what());
    }
    respond(std::move(result));
}

void toggle_maximize(WindowState& state) {
    GtkWindow* window = GTK_WINDOW(state.window);
    if (!state.config.maximizable || !gtk_window_get_resizable(window)) return;
    if ((gdk_state(state) & GDK_WINDOW_STATE_MAXIMIZED) != 0)
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

bool url_in_scope(const std::string& url, const UrlScope* scope) {
    if (!scope) return false;
    const bool plain =
        std::ranges::none_of(url, [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; });
    return plain && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr) &&
           opener::url_allowed(url, scope->allow, scope->deny);
}

void emit_event(AppCore& core, const std::string* target, const std::string& event,
                const json& payload) {
    for (auto& [label, state] : core.windows) {
        if (target && label != *target) continue;
        deliver_event(*state, event, payload);
    }
}

// --- pure path operations ------------------------------------------------------------------

std::string path_normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) return ".";
    if (trailing && out.back() != '/') out += '/';
    return out;
}

std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return path_normalize(joined);
}

namespace {
std::string_view strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}
}  // namespace

std::string path_dirname(std::string_view path) {
    if (path.empty()) return ".";
    path = strip_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    auto dir = strip_trailing_slashes(path.substr(0, slash));
    return dir.empty() ? "/" : std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
    path = strip_trailing_slashes(path);
    if (path == "/") return "";
    const auto slash = path.rfind('/');
    auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
        base.remove_suffix(ext.size());
    return std::string(base);
}

std::string path_extname(std::string_view path) {
    const std::string base = path_basename(path);
    const auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot);
}

}  // namespace rururav::shell
