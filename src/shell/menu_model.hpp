#pragma once

// Native menus that pages build, as a model without the toolkit. The page holds menus and items by
// id in its resource table; they form a model (a menu holds items, a submenu is an item that holds
// items, an item may sit in more than one menu). The widgets are built from it in menu.cpp. Main
// thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/context.hpp"
#include "shell/page_resources.hpp"

namespace rururav::shell {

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

}  // namespace rururav::shell
