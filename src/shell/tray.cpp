// The tray icon: an application indicator (loaded at run time) with a GTK menu, built from the
// menu model by the same widget builder as page menus. Main thread only.

#include <unistd.h>

#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/indicator.hpp"
#include "shell/menu.hpp"

namespace rururav::shell {

namespace {

std::shared_ptr<MenuNode> menu_model(const std::vector<MenuEntry>& entries) {
    auto menu = std::make_shared<MenuNode>();
    menu->kind = MenuKind::Menu;
    for (const auto& entry : entries) {
        auto node = std::make_shared<MenuNode>();
        if (entry.kind == MenuEntry::Kind::Separator) {
            node->kind = MenuKind::Predefined;
            node->predefined = PredefinedItem::Separator;
        } else {
            node->kind = MenuKind::Item;
            node->id = entry.id;
            node->text = entry.text;
            node->enabled = entry.enabled;
        }
        menu->children.push_back(std::move(node));
    }
    return menu;
}

}  // namespace

struct Tray::Impl {
    std::unique_ptr<Indicator> indicator;
    std::shared_ptr<MenuNode> model;  // the items' activations refer to its nodes
    glib::ObjectPtr<GtkWidget> menu;
    MenuItemWidgets items;  // owned by the menu
    MenuEventHandler handler;
    MenuItemHandler on_item;
};

Result<std::unique_ptr<Tray>> Tray::create(AppHandle app, TrayOptions options) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_impl = std::make_unique<Impl>();
    Impl& impl = *tray->m_impl;
    impl.handler = std::move(options.on_menu_event);

    impl.model = menu_model(options.menu);
    MenuEventHandler* handler = &impl.handler;
    impl.on_item = [app, handler](const MenuNode& item) mutable {
        if (*handler) (*handler)(app, item.id);
    };
    impl.menu = glib::ObjectPtr<GtkWidget>::adopt_sink(
        build_app_menu_widget(*impl.model, impl.on_item, &impl.items));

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

// The item is replaced by a new one with the new text, at the same place, rather than relabelled:
// the host then drops its entry and makes a new one (the menu's layout changed). A host that
// relabels an entry in place keeps the entry's accessible name at the first text it was given,
// so a screen reader would go on reading out a stale status.
Status Tray::set_item_text(std::string_view id, const std::string& text) {
    Impl& impl = *m_impl;
    auto it = impl.items.find(id);
    auto node = find_menu_item(*impl.model, id);
    if (it == impl.items.end() || !node) return fail("no menu item " + std::string(id));
    GtkWidget* old = it->second;
    const gchar* current = gtk_menu_item_get_label(GTK_MENU_ITEM(old));
    if (current && text == current) return {};
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl.menu.get()));
    const gint place = g_list_index(children, old);
    g_list_free(children);
    if (place < 0) return fail("the menu item " + std::string(id) + " is not in the menu");
    node->text = text;
    GtkWidget* fresh = build_app_menu_item(node, impl.on_item);
    if (!fresh) return fail("the menu item " + std::string(id) + " could not be made");
    gtk_widget_destroy(old);
    gtk_menu_shell_insert(GTK_MENU_SHELL(impl.menu.get()), fresh, place);
    gtk_widget_show(fresh);
    it->second = fresh;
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
