#pragma once

// Native menus that pages build. The page holds menus and items by id in its resource table; they
// form a model (a menu holds items, a submenu is an item that holds items, an item may sit in more
// than one menu). GTK widgets are built from the model when a menu pops up, and kept in step with
// it while it is shown as a window's menu bar or a tray icon's menu. Main thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace rururav::shell {

struct AppCore;
struct WindowState;

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };
[[nodiscard]] std::string_view menu_kind_name(MenuKind kind) noexcept;
[[nodiscard]] std::optional<MenuKind> parse_menu_kind(std::string_view name) noexcept;

// Items with a fixed job, carried out on the window whose page made them.
enum class PredefinedItem {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide,
    CloseWindow, About
};
// Fails with "not supported on this platform" for the items that only other desktops have.
[[nodiscard]] Result<PredefinedItem> parse_predefined_item(std::string_view name);
[[nodiscard]] std::string predefined_text(PredefinedItem item, const std::string& product);

// A key with modifiers, as GDK names them.
struct Accelerator {
    unsigned key = 0;        // GDK key value
    unsigned modifiers = 0;  // GdkModifierType
    bool operator==(const Accelerator&) const = default;
};
// Reads "CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Plus", "F5": modifiers and one key joined by '+'.
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

struct AboutInfo {
    std::string name, version, comments, copyright, website;
};

struct MenuNode : Resource {
    MenuKind kind = MenuKind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::optional<Image> icon;
    PredefinedItem predefined = PredefinedItem::Separator;
    AboutInfo about;
    std::vector<std::shared_ptr<MenuNode>> children;
    std::string window_label;  // the window whose page made it: its events go there
    std::uint32_t rid = 0;     // its id in that page's table (0: not handed out yet)

    [[nodiscard]] bool holds_items() const noexcept {
        return kind == MenuKind::Menu || kind == MenuKind::Submenu;
    }
};

inline constexpr std::size_t kMaxMenuDepth = 16;
inline constexpr std::size_t kMaxMenuChildren = 1024;
// Widgets built for one menu at most; a model that shares submenus many times over is cut off.
inline constexpr std::size_t kMaxMenuWidgets = 4096;

// Whether child may be put into parent: parent holds items, child is not a top-level menu, the
// nesting stays within kMaxMenuDepth and child does not hold parent (no cycle).
[[nodiscard]] Status can_insert(const MenuNode& parent, const MenuNode& child);
// The first item with that id in node's items and their submenus (depth first), or null.
[[nodiscard]] std::shared_ptr<MenuNode> find_menu_item(const MenuNode& node, std::string_view id);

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

// Pops menu up over the window at (x, y) of the window's client area, or at the pointer.
[[nodiscard]] Status popup_menu(std::weak_ptr<AppCore> core, WindowState& state,
                                const MenuNode& menu, std::optional<std::pair<int, int>> at);

// Shows menu as the window's menu bar (null removes it). Returns the menu shown before, if any.
// The bar belongs to the page now shown and goes when another page is committed.
std::shared_ptr<MenuNode> set_window_menu(std::weak_ptr<AppCore> core, WindowState& state,
                                          std::shared_ptr<MenuNode> menu);

}  // namespace rururav::shell
