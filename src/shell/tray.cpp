// The tray icon: an application indicator (loaded at run time) with a GTK menu. Main thread only.

#include <dlfcn.h>

#include <filesystem>

#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"

namespace rururav::shell {

namespace {

// The few declarations of the indicator library that are used; it is loaded with dlopen so the
// application starts (without a tray) on a system that has neither library.
using AppIndicator = struct AppIndicatorOpaque;
enum IndicatorCategory { kCategoryApplicationStatus = 0 };
enum IndicatorStatus { kStatusPassive = 0, kStatusActive = 1 };

struct IndicatorApi {
    void* library = nullptr;
    AppIndicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(AppIndicator*, int) = nullptr;
    void (*set_menu)(AppIndicator*, GtkMenu*) = nullptr;
    void (*set_icon_theme_path)(AppIndicator*, const char*) = nullptr;
    void (*set_icon_full)(AppIndicator*, const char*, const char*) = nullptr;
    void (*set_title)(AppIndicator*, const char*) = nullptr;

    template <typename F>
    bool bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(dlsym(library, name));
        return fn != nullptr;
    }
};

Result<IndicatorApi*> indicator_api() {
    static IndicatorApi api;
    static bool loaded = false;
    static std::string failure;
    if (loaded) return &api;
    if (!failure.empty()) return fail(failure);
    for (const char* soname : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        api.library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (api.library) break;
    }
    if (!api.library) {
        failure = "no application indicator library (libayatana-appindicator3 or libappindicator3)";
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
    loaded = true;
    return &api;
}

struct MenuActivation {
    AppHandle app;
    std::string id;
    MenuEventHandler* handler;
};

}  // namespace

struct Tray::Impl {
    IndicatorApi* api = nullptr;
    glib::ObjectPtr<GObject> indicator;
    glib::ObjectPtr<GtkWidget> menu;
    std::map<std::string, GtkWidget*, std::less<>> items;  // owned by the menu
    std::filesystem::path icon_dir;
    MenuEventHandler handler;
};

Result<std::unique_ptr<Tray>> Tray::create(AppHandle app, TrayOptions options) {
    auto api = indicator_api();
    if (!api) return fail(api.error());
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_impl = std::make_unique<Impl>();
    Impl& impl = *tray->m_impl;
    impl.api = *api;
    impl.handler = std::move(options.on_menu_event);

    impl.menu = glib::ObjectPtr<GtkWidget>::adopt_sink(gtk_menu_new());
    for (const auto& entry : options.menu) {
        GtkWidget* widget = nullptr;
        if (entry.kind == MenuEntry::Kind::Separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled);
            auto* activation = new MenuActivation{app, entry.id, &impl.handler};
            g_signal_connect_data(
                widget, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) noexcept {
                    auto* a = static_cast<MenuActivation*>(data);
                    try {
                        if (*a->handler) (*a->handler)(a->app, a->id);
                    } catch (...) {
                    }
                }),
                activation,
                +[](gpointer data, GClosure*) noexcept { delete static_cast<MenuActivation*>(data); },
                GConnectFlags{});
            impl.items.emplace(entry.id, widget);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu.get()), widget);
        gtk_widget_show(widget);
    }

    // The indicator takes icons by name from a theme directory: write the image to a private
    // directory that is removed again on the way out.
    char dir_template[] = "rururav-tray-XXXXXX";
    GError* raw_error = nullptr;
    glib::CharPtr dir(g_dir_make_tmp(dir_template, &raw_error));
    glib::ErrorPtr error(raw_error);
    if (!dir) return fail(std::string("cannot create the tray icon directory: ") + error->message);
    impl.icon_dir = dir.get();
    const Image& image = options.icon;
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4 || image.width == 0)
        return fail("the tray icon image is invalid");
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto pixbuf = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4)));
    g_bytes_unref(bytes);
    const std::string icon_name = "rururav-tray";
    const auto icon_path = impl.icon_dir / (icon_name + ".png");
    raw_error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), icon_path.c_str(), "png", &raw_error, nullptr)) {
        glib::ErrorPtr save_error(raw_error);
        tray->remove_files();
        return fail(std::string("cannot write the tray icon: ") + save_error->message);
    }

    const std::string id = app.context().package_name + "-" + std::to_string(getpid());
    auto* indicator = impl.api->create(id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    if (!indicator) {
        tray->remove_files();
        return fail("the tray icon could not be created");
    }
    impl.indicator = glib::ObjectPtr<GObject>::adopt(reinterpret_cast<GObject*>(indicator));
    impl.api->set_icon_theme_path(indicator, impl.icon_dir.c_str());
    impl.api->set_icon_full(indicator, icon_name.c_str(), options.tooltip.c_str());
    impl.api->set_menu(indicator, GTK_MENU(impl.menu.get()));
    impl.api->set_status(indicator, kStatusActive);
    // The indicator protocol has no tooltip of its own; the accessible description of the icon
    // and the item's title carry the text. A template (monochrome) flag has no equivalent.
    if (impl.api->set_title) impl.api->set_title(indicator, options.tooltip.c_str());
    return tray;
}

Tray::~Tray() {
    if (m_impl && m_impl->indicator && m_impl->api)
        m_impl->api->set_status(reinterpret_cast<AppIndicator*>(m_impl->indicator.get()),
                                kStatusPassive);
    remove_files();
}

Status Tray::set_item_text(std::string_view id, const std::string& text) {
    auto it = m_impl->items.find(id);
    if (it == m_impl->items.end()) return fail("no menu item " + std::string(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
}

Result<std::string> Tray::item_text(std::string_view id) {
    auto it = m_impl->items.find(id);
    if (it == m_impl->items.end()) return fail("no menu item " + std::string(id));
    return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(it->second)));
}

void Tray::remove_files() noexcept {
    if (!m_impl || m_impl->icon_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_impl->icon_dir, ec);
    m_impl->icon_dir.clear();
}

}  // namespace rururav::shell
