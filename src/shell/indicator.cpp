#include "shell/indicator.hpp"

#include <dlfcn.h>

#include <set>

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

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
    if (parent.empty()) {
        GError* raw_error = nullptr;
        glib::CharPtr dir(g_dir_make_tmp("rururav-tray-XXXXXX", &raw_error));
        glib::ErrorPtr error(raw_error);
        if (!dir) return fail(std::string("cannot create the tray icon directory: ") + error->message);
        return std::filesystem::path(dir.get());
    }
    std::string path = (parent / "rururav-tray-XXXXXX").string();
    if (!g_mkdtemp_full(path.data(), 0700))
        return fail(Error::from_errno("cannot create the tray icon directory in " + parent.string(),
                                      errno));
    return std::filesystem::path(path);
}

AppIndicator* raw(GObject* object) { return reinterpret_cast<AppIndicator*>(object); }

// Every item that exists (main thread only), so that a process ending without clean-up can still
// remove their icon files.
std::set<Indicator*>& live_indicators() {
    static std::set<Indicator*> live;
    return live;
}

}  // namespace

Result<std::unique_ptr<Indicator>> Indicator::create(const std::string& id, const Image& icon,
                                                     const std::string& description,
                                                     const std::filesystem::path& icon_parent) {
    auto api = Api::load();
    if (!api) return fail(api.error());
    std::unique_ptr<Indicator> indicator(new Indicator());
    indicator->m_api = *api;
    indicator->m_description = description;
    live_indicators().insert(indicator.get());
    auto dir = make_private_dir(icon_parent);
    if (!dir) return fail(dir.error());
    indicator->m_dir = std::move(*dir);
    if (auto written = indicator->write_icon(icon); !written) return fail(written.error());

    auto* made = indicator->m_api->create(id.c_str(), indicator->m_icon_name.c_str(),
                                          kCategoryApplicationStatus);
    if (!made) return fail("the tray icon could not be created");
    indicator->m_indicator = reinterpret_cast<GObject*>(made);
    Api& a = *indicator->m_api;
    a.set_icon_theme_path(made, indicator->m_dir.c_str());
    a.set_icon_full(made, indicator->m_icon_name.c_str(), description.c_str());
    a.set_status(made, kStatusActive);
    return indicator;
}

Indicator::~Indicator() {
    live_indicators().erase(this);
    if (m_indicator) {
        m_api->set_status(raw(m_indicator), kStatusPassive);
        g_object_unref(m_indicator);
    }
    remove_files();
}

// Writes the image under a new name: hosts cache icons by name, so a changed image needs one.
Status Indicator::write_icon(const Image& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return fail("the tray icon image is invalid");
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    if (!pixbuf) return fail("the tray icon image is invalid");
    const std::string name = "rururav-tray-" + std::to_string(m_icon_serial++);
    const auto path = m_dir / (name + ".png");
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw_error, nullptr)) {
        glib::ErrorPtr error(raw_error);
        return fail(std::string("cannot write the tray icon: ") + error->message);
    }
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
    m_api->set_icon_full(raw(m_indicator), m_icon_name.c_str(), m_description.c_str());
    return {};
}

void Indicator::set_menu(GtkMenu* menu) { m_api->set_menu(raw(m_indicator), menu); }

void Indicator::set_title(const std::string& title) {
    if (m_api->set_title) m_api->set_title(raw(m_indicator), title.c_str());
}

bool Indicator::set_label(const std::string& label) {
    if (!m_api->set_label) return false;
    m_api->set_label(raw(m_indicator), label.c_str(), label.c_str());
    return true;
}

void Indicator::set_visible(bool visible) {
    m_visible = visible;
    m_api->set_status(raw(m_indicator), visible ? kStatusActive : kStatusPassive);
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
    m_api->set_icon_theme_path(raw(m_indicator), m_dir.c_str());
    m_api->set_icon_full(raw(m_indicator), m_icon_name.c_str(), m_description.c_str());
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
