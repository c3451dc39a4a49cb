#include "shell/indicator.hpp"

#include <dlfcn.h>

#include <set>
#include <utility>
#include <vector>

#include "base/private_place.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"

namespace rururav::shell {

namespace {

using AppIndicator = struct AppIndicatorOpaque;
enum IndicatorCategory { kCategoryApplicationStatus = 0 };
enum IndicatorStatus { kStatusPassive = 0, kStatusActive = 1 };

}  // namespace

// The few functions of the indicator library that are used.
struct Indicator::Api {
    void* library = nullptr;
    AppIndicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(AppIndicator*, int) = nullptr;
    void (*set_menu)(AppIndicator*, GtkMenu*) = nullptr;
    void (*set_icon_theme_path)(AppIndicator*, const char*) = nullptr;
    void (*set_icon_full)(AppIndicator*, const char*, const char*) = nullptr;
    void (*set_title)(AppIndicator*, const char*) = nullptr;
    void (*set_label)(AppIndicator*, const char*, const char*) = nullptr;

    template <typename F>
    bool bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(dlsym(library, name));
        return fn != nullptr;
    }

    static Result<Api*> load() {
        static Api api;
        static bool loaded = false;
        static std::string failure;
        if (loaded) return &api;
        if (!failure.empty()) return fail(failure);
        for (const char* soname : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            api.library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
            if (api.library) break;
        }
        if (!api.library) {
            failure =
                "no application indicator library (libayatana-appindicator3 or libappindicator3)";
            return fail(failure);
        }
        if (!api.bind(api.create, "app_indicator_new") ||
            !api.bind(api.set_status, "app_indicator_set_status") ||
            !api.bind(api.set_menu, "app_indicator_set_menu") ||
            !api.bind(api.set_icon_theme_path, "app_indicator_set_icon_theme_path") ||
            !api.bind(api.set_icon_full, "app_indicator_set_icon_full")) {
            failure = "the application indicator library lacks a needed function";
            return fail(failure);
        }
        api.bind(api.set_title, "app_indicator_set_title");
        api.bind(api.set_label, "app_indicator_set_label");
        loaded = true;
        return &api;
    }
};

namespace {

// The item's icon directory: in the given parent, else in the first temporary place that is fit
// for private files. The pid in its name lets a later start remove it when this process is killed.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
    const auto places = parent.empty() ? temporary_places()
                                       : std::vector<std::filesystem::path>{parent};
    auto made = make_private_directory(places, kTrayDirectoryPrefix);
    if (!made) return fail("cannot create the tray icon directory: " + made.error().message);
    return made->release();
}

AppIndicator* raw(GObject* object) { return reinterpret_cast<AppIndicator*>(object); }

// While no tray host is present the indicator library shows the item through the toolkit's own
// status icon, and on the way looks for the item's icon directory in the toolkit's icon search
// path: when the directory is not there, that search reads past the end of the list. The
// directory is put there first, so the search ends where it should, and taken out again when the
// item goes.
void add_to_icon_search_path(const std::filesystem::path& dir) {
    if (GtkIconTheme* theme = gtk_icon_theme_get_default())
        gtk_icon_theme_append_search_path(theme, dir.c_str());
}

void remove_from_icon_search_path(const std::filesystem::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme || dir.empty()) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    std::vector<const gchar*> kept;
    for (gint i = 0; i < count; ++i)
        if (dir != paths[i]) kept.push_back(paths[i]);
    if (static_cast<gint>(kept.size()) != count)
        gtk_icon_theme_set_search_path(theme, kept.data(), static_cast<gint>(kept.size()));
    g_strfreev(paths);
}

// Every item that exists (main thread only), so that a process ending without clean-up can still
// remove their icon files.
std::set<Indicator*>& live_indicators() {
    static std::set<Indicator*> live;
    return live;
}

}  // namespace

namespace {

constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
// How long a present tray host is given to see the item before the item is made again, and how
// many times that is done while the host stays.
constexpr unsigned kRegistrationWaitSeconds = 3;
constexpr unsigned kMaxRemakes = 5;

}  // namespace

Result<std::unique_ptr<Indicator>> Indicator::create(const std::string& id, const Image& icon,
                                                     const std::string& description,
                                                     const std::filesystem::path& icon_parent) {
    auto api = Api::load();
    if (!api) return fail(api.error());
    std::unique_ptr<Indicator> indicator(new Indicator());
    indicator->m_api = *api;
    indicator->m_id = id;
    indicator->m_description = description;
    live_indicators().insert(indicator.get());
    auto dir = make_private_dir(icon_parent);
    if (!dir) return fail(dir.error());
    indicator->m_dir = std::move(*dir);
    add_to_icon_search_path(indicator->m_dir);
    if (auto written = indicator->write_icon(icon); !written) return fail(written.error());
    if (auto made = indicator->make_item(); !made) return fail(made.error());
    indicator->watch_host();
    return indicator;
}

// Makes the library's item from what this item holds: icon, menu, title, label and status. An
// item made again gets a new bus id: the library may keep the missed item alive (and its object
// on the bus) for good, and the same id would collide with it.
Status Indicator::make_item() {
    const std::string id = m_generation == 0 ? m_id : m_id + "-" + std::to_string(m_generation);
    ++m_generation;
    auto* made = m_api->create(id.c_str(), m_icon_name.c_str(), kCategoryApplicationStatus);
    if (!made) return fail("the tray icon could not be created");
    m_indicator = glib::ObjectPtr<GObject>::adopt(reinterpret_cast<GObject*>(made));
    m_registered = false;
    m_connection_changed = glib::SignalConnection::connect(m_indicator.get(), "connection-changed",
                                                           G_CALLBACK(on_connection_changed), this);
    m_api->set_icon_theme_path(made, m_dir.c_str());
    m_api->set_icon_full(made, m_icon_name.c_str(), m_description.c_str());
    if (m_menu) m_api->set_menu(made, m_menu.get());
    if (!m_title.empty() && m_api->set_title) m_api->set_title(made, m_title.c_str());
    if (!m_label.empty() && m_api->set_label)
        m_api->set_label(made, m_label.c_str(), m_label.c_str());
    m_api->set_status(made, m_visible ? kStatusActive : kStatusPassive);
    return {};
}

void Indicator::drop_item() noexcept {
    if (!m_indicator) return;
    m_connection_changed.disconnect();
    m_api->set_status(raw(m_indicator.get()), kStatusPassive);
    m_indicator.reset();
}

void Indicator::on_connection_changed(GObject*, gboolean connected, gpointer self) noexcept {
    auto* indicator = static_cast<Indicator*>(self);
    indicator->m_registered = connected != FALSE;
    if (indicator->m_registered) indicator->m_check_timer.reset();
}

void Indicator::watch_host() {
    m_host_watch = glib::BusNameWatch(g_bus_watch_name(
        G_BUS_TYPE_SESSION, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) noexcept {
            auto* indicator = static_cast<Indicator*>(self);
            indicator->m_host_present = true;
            indicator->m_remakes = 0;
            indicator->check_later();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) noexcept {
            auto* indicator = static_cast<Indicator*>(self);
            indicator->m_host_present = false;
            indicator->m_check_timer.reset();
        },
        this, nullptr));
}

// While a tray host is present and the item is not registered with it, the item is made again
// every few seconds, a bounded number of times.
void Indicator::check_later() {
    if (m_check_timer || m_registered) return;
    // The timer is ours: it goes with the item, so `this` outlives every run of it.
    m_check_timer = glib::add_timeout_seconds(kRegistrationWaitSeconds, [this] {
        m_check_timer.reset();
        if (!m_host_present || m_registered || m_remakes >= kMaxRemakes) return false;
        ++m_remakes;
        drop_item();
        if (make_item()) check_later();
        return false;
    });
}

Indicator::~Indicator() {
    live_indicators().erase(this);
    m_check_timer.reset();
    m_host_watch.reset();
    drop_item();
    m_menu.reset();
    remove_from_icon_search_path(m_dir);
    remove_files();
}

// Writes the image under a new name: hosts cache icons by name, so a changed image needs one.
Status Indicator::write_icon(const Image& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return fail("the tray icon image is invalid");
    glib::BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    auto pixbuf = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    if (!pixbuf) return fail("the tray icon image is invalid");
    const std::string name = "rururav-tray-" + std::to_string(m_icon_serial++);
    const auto path = m_dir / (name + ".png");
    glib::ErrorOut error;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", error.out(), nullptr))
        return fail(glib::to_error("cannot write the tray icon", error.get()));
    if (!m_icon_name.empty() && m_icon_name != name) {
        std::error_code ec;
        std::filesystem::remove(m_dir / (m_icon_name + ".png"), ec);
    }
    m_icon_name = name;
    if (&icon != &m_icon) m_icon = icon;
    return {};
}

Status Indicator::set_icon(const Image& icon, const std::string& description) {
    if (auto written = write_icon(icon); !written) return written;
    m_description = description;
    if (m_indicator)
        m_api->set_icon_full(raw(m_indicator.get()), m_icon_name.c_str(), m_description.c_str());
    return {};
}

void Indicator::set_menu(GtkMenu* menu) {
    m_menu = glib::ObjectPtr<GtkMenu>::retain(menu);
    if (m_indicator) m_api->set_menu(raw(m_indicator.get()), menu);
}

void Indicator::set_title(const std::string& title) {
    m_title = title;
    if (m_indicator && m_api->set_title) m_api->set_title(raw(m_indicator.get()), title.c_str());
}

bool Indicator::set_label(const std::string& label) {
    if (!m_api->set_label) return false;
    m_label = label;
    if (m_indicator) m_api->set_label(raw(m_indicator.get()), label.c_str(), label.c_str());
    return true;
}

void Indicator::set_visible(bool visible) {
    m_visible = visible;
    if (m_indicator)
        m_api->set_status(raw(m_indicator.get()), visible ? kStatusActive : kStatusPassive);
}

Status Indicator::set_icon_parent(const std::filesystem::path& parent) {
    auto dir = make_private_dir(parent);
    if (!dir) return fail(dir.error());
    const auto old_dir = std::exchange(m_dir, std::move(*dir));
    const auto old_name = std::exchange(m_icon_name, std::string());
    if (auto written = write_icon(m_icon); !written) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir = old_dir;
        m_icon_name = old_name;
        return written;
    }
    add_to_icon_search_path(m_dir);
    remove_from_icon_search_path(old_dir);
    if (m_indicator) {
        m_api->set_icon_theme_path(raw(m_indicator.get()), m_dir.c_str());
        m_api->set_icon_full(raw(m_indicator.get()), m_icon_name.c_str(), m_description.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(old_dir, ec);
    return {};
}

void Indicator::remove_files() noexcept {
    if (m_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
    m_dir.clear();
}

void Indicator::remove_all_files() noexcept {
    for (Indicator* indicator : live_indicators()) indicator->remove_files();
}

}  // namespace rururav::shell
