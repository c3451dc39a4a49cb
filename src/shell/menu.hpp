#pragma once

// The widgets of the native menus that pages build (the model is in menu_model.hpp). GTK widgets
// are built from the model when a menu pops up, and kept in step with it while it is shown as a
// window's menu bar or a tray icon's menu. Main thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/context.hpp"
#include "shell/menu_model.hpp"
#include "shell/page_channel.hpp"

namespace rururav::shell {

struct AppCore;
struct WindowState;

// Reads "CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Plus", "F5": modifiers and one key joined by '+',
// as GDK key value and modifier mask.
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

// Tells every shown menu bar and tray menu that menus changed; they are rebuilt once, when the
// main loop is next idle.
void menu_changed();

// Something that shows a menu for as long as it exists and rebuilds it when menus change.
class MenuDisplay {
public:
    MenuDisplay();
    MenuDisplay(const MenuDisplay&) = delete;
    MenuDisplay& operator=(const MenuDisplay&) = delete;
    virtual ~MenuDisplay();
    virtual void rebuild() = 0;
};

// Builds the widgets of menu's items into a new GtkMenu (or GtkMenuBar), returned as a floating
// reference. Activating an item sends "menu:activated" with {id, rid} to the page that made it,
// or carries out a predefined item's job. With accel, page-defined accelerators are bound in that
// group as well as shown.
[[nodiscard]] GtkWidget* build_menu_widget(const MenuNode& menu, std::weak_ptr<AppCore> core,
                                           bool bar, GtkAccelGroup* accel);

// Carries out an item of a menu that the application builds for itself (not a page's).
using MenuItemHandler = std::function<void(const MenuNode& item)>;
// The widget of each item of a built menu by the item's id (the first one built for an id). The
// widgets belong to the menu.
using MenuItemWidgets = std::map<std::string, GtkWidget*, std::less<>>;

// Builds a menu of the application's own into a new GtkMenu, as a floating reference, as
// build_menu_widget does: activating an item calls on_item instead of sending a page event. With
// widgets, the item widgets are handed back by id, so that one item can be changed in place.
[[nodiscard]] GtkWidget* build_app_menu_widget(const MenuNode& menu, MenuItemHandler on_item,
                                               MenuItemWidgets* widgets);

// Builds the widget of one item of such a menu (not a submenu) on its own, as a floating
// reference, to take the place of the item's widget in a built menu.
[[nodiscard]] GtkWidget* build_app_menu_item(const std::shared_ptr<MenuNode>& item,
                                             MenuItemHandler on_item);

// Pops menu up over the window at (x, y) of the window's client area, or at the pointer.
[[nodiscard]] Status popup_menu(std::weak_ptr<AppCore> core, WindowState& state,
                                const MenuNode& menu, std::optional<std::pair<int, int>> at);

// Shows menu as the window's menu bar (null removes it). Returns the menu shown before, if any.
// The bar belongs to the page now shown and goes when another page is committed.
std::shared_ptr<MenuNode> set_window_menu(std::weak_ptr<AppCore> core, WindowState& state,
                                          std::shared_ptr<MenuNode> menu);

}  // namespace rururav::shell
