// The tray icon: an application indicator (loaded at run time) with a GTK menu. Main thread only.

#include <unistd.h>

#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/indicator.hpp"

namespace rururav::shell {

namespace {

struct MenuActivation {
    AppHandle app;
    std::string id;
    MenuEventHandler* handler;
};

}  // namespace

struct Tray::Impl {
    std::unique_ptr<Indicator> indicator;
    glib::ObjectPtr<GtkWidget> menu;
    std::map<std::string, GtkWidget*, std::less<>> items;  // owned by the menu
    MenuEventHandler handler;
};

Result<std::unique_ptr<Tray>> Tray::create(AppHandle app, TrayOptions options) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_impl = std::make_unique<Impl>();
    Impl& impl = *tray->m_impl;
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

    const std::string id = app.context().package_name + "-" + std::to_string(getpid());
    auto indicator = Indicator::create(id, options.icon, options.tooltip);
    if (!indicator) return fail(indicator.error());
    impl.indicator = std::move(*indicator);
    impl.indicator->set_menu(GTK_MENU(impl.menu.get()));
    // The indicator protocol has no tooltip of its own; the accessible description of the icon
    // and the item's title carry the text. A template (monochrome) flag has no equivalent.
    impl.indicator->set_title(options.tooltip);
    return tray;
}

Tray::~Tray() = default;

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
    if (m_impl && m_impl->indicator) m_impl->indicator->remove_files();
}

}  // namespace rururav::shell
